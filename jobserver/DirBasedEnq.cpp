/*
 * Turns one command over a folder into one encode command per input set, passes each to a
 * callback, and follows the jobs on a summary page until the last has reported. The constructor
 * takes the settings from CmdParser; process() then lists the folder, and the enumeration callback
 * writes each set's log and queues its job. Job statuses come in through the static
 * jobStatusUpdate, which finds the run by id in a shared list guarded by vecMutex. So a run has to
 * be in that list before its jobs report, and processEnd has to follow process(), because statuses
 * are held until then.
 */
#include "jobserver/internal/DirBasedEnq.h"
#include "jobserver/internal/CmdParser.h"
#include "serverlib/FileUtil.h"
#include "jobserver/internal/KTLSvc.h"
#include "jobserver/internal/TransactionEncode.h"

#include "graph/KtlAudioFileIn.h"
#include "timecode/TCmath.h"
#include "jobserver/JobReport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

// Owns its runs: vecRemove and vecClear delete what they take out, and vecAdd deletes a run it
// cannot store.
std::vector<DirBasedEnq*> DirBasedEnq::vec;
// Pages of finished runs. They outlive their run and go when deleteSummaryFiles is called.
StringList DirBasedEnq::vecSummaryFile;
// Recursive because holders lock again: jobStatusUpdate calls vecGetDBEnq, and vecClear calls
// deleteSummaryFiles.
std::recursive_mutex DirBasedEnq::vecMutex;

namespace {

// Template lines are read in pieces of at most this many characters.
constexpr int kLineSize = 512;

bool startsWith(const char* line, const char* key) {
    return strncmp(line, key, strlen(key)) == 0;
}

// A log line: the key padded with blanks to 22 characters, "= " and the value.
std::string logLine(const std::string& key, const std::string& value) {
    std::string line = key;
    // "Filename" (8 characters) gets 14 blanks; a key of 22 or more is kept whole and pushes the
    // "= " to the right.
    if (line.size() < 22) line.append(22 - line.size(), ' ');
    return line + "= " + value + "\n";
}

} // namespace

// Reads the set's sample rate and length from its audio files and adds the length to the start
// timecode. On a non-zero return endTimecode keeps what the caller put in it.
int SmpteUtil::getEndTime(const StringList& paths, int rate, std::string startTimecode,
                          std::string& endTimecode) {
    KtlAudioFileInSettings s;
    int rc = readAudioFileSettings(paths, s);
    if (rc == SVC_NO_FILE_MODULE) return 1;
    if (rc != 0) return rc;
    try {
        TCmath tc;
        tc.SetTimecodeRate(rate);
        tc.SetTimecodeClock(s.sampleRate);
        rc = tc.CheckTimecode(startTimecode);
        if (rc != 0) return rc;
        Position end;
        // The extra sample matches CmdParser::setSampleEnd: a start at sample 0 and 48000 samples
        // of audio convert position 48001.
        end.samples = tc.TimecodeToSamples(startTimecode).samples + s.sampleCnt + 1;
        end.remainder = 0;
        endTimecode = tc.SamplesToTimecode(end, false);
    } catch (...) {
        return 1;
    }
    return 0;
}

DirBasedEnq::DirBasedEnq(const char* command, uint64_t runId)
    : inputSets(nullptr), id(runId), jobCount(0), chLayout(0), exactChCount(0), smpteRate(0), pbrEnable(0),
      summary(nullptr), enqueue(nullptr), handling(true) {
    try {
        // Parameters are processed in order and the last one wins, so the appended -b0 overrides a
        // -b1 in the command. It also stays in paramText and so reaches each set's command.
        CmdParser parser(std::string(command ? command : "") + " -b0");
        if (parser.parseResult != 0) {
            JobReport().Say("ERROR: DirBasedEnq cmd parser error: %d\n", parser.parseResult);
            JobFail(parser.parseResult);
        }
        chLayout = parser.chLayout;
        // True for just two pairs: layout 20 with 5 channels in the first set, or layout 21 with
        // 6.
        exactChCount =
            (chLayout == 20 && parser.chSet0Count == 5) || (chLayout == 21 && parser.chSet0Count == 6);
        smpteRate = parser.smpteRate;
        tcFileStart = parser.tcFileStart;
        paramText = parser.paramText;
        inputDir = parser.inputDir;
        outputDir = parser.outputDir;
        pbrEnable = parser.pbrFile.empty() ? 0 : 1;
        outExt = parser.mediaType == "DVDVideo" ? ".cpt" : parser.mediaType == "CD" ? ".wav" : ".ktlhd";
        logSuffix = outExt + "_log.txt";
        outputBase = parser.outputBase;
        // With -o"out/mix" and media type CD this is "out/mix.wav_log.txt", the log that
        // createLogFile copies for each set.
        templateLog = outputBase + logSuffix;
        inputSets = new KTLEncInputSet();
        JobReport().Say("base dir: %s\n", inputDir.c_str());
    } catch (long) {
        throw;
    } catch (...) {
        JobReport().Say("ERROR: DirBasedEnq constructor catch all\n");
        // A constructor that throws gets no destructor call, so the sets are freed here.
        delete inputSets;
        JobFail(-1);
    }
}

DirBasedEnq::~DirBasedEnq() {
    delete inputSets;
    delete summary;
    files.clear();
    pending.clear();
    notQueued.clear();
    // The path is still set unless applyStatus has handed the page to vecSummaryFile, so the page
    // of a run that did not finish that way goes with the run.
    if (!summaryPath.empty()) FileUtil::fdelete(summaryPath.c_str());
}

void DirBasedEnq::deleteTemplateLog() {
    FileUtil::fdelete(templateLog.c_str());
}

// Meant for one call per run, since it frees inputSets on the way. Each return deletes the
// template log, which must last until enumeration has copied it for the sets.
int DirBasedEnq::process(DirEnqueueCallback cb) {
    if (cb == nullptr) {
        deleteTemplateLog();
        return DBE_NO_CALLBACK;
    }
    enqueue = cb;
    summary = new (std::nothrow) JobSummaryFile();
    if (summary == nullptr) {
        deleteTemplateLog();
        return DBE_NO_SUMMARY;
    }
    int rc = summary->initialize(id, outputBase, inputDir);
    if (rc != 0) {
        deleteTemplateLog();
        return rc;
    }
    summaryPath = summary->getHtmlPath();

    if (FileUtil::listDirFiles(inputDir, files) != 0) {
        files.clear();
        // The summary is still updated below, with an empty file list, and this code is returned
        // at the end.
        rc = DBE_FOLDER_UNLISTABLE;
    } else {
        inputSets->setChLayout(chLayout, exactChCount);
        inputSets->enumerate(this, files, inputSetEnumCallback);
    }
    delete inputSets;
    inputSets = nullptr;

    summary->jobStatusUpdate("", "", pending, files, notQueued);
    if (summary->isFinished()) {
        delete summary;
        // A null summary is how applyStatus and processEnd recognise a run that is over.
        summary = nullptr;
    }
    deleteTemplateLog();
    return rc;
}

void DirBasedEnq::inputSetEnumCallback(void* owner, const StringList& setFiles, std::string setName) {
    auto* run = static_cast<DirBasedEnq*>(owner);
    StringList paths;
    std::string quoted;
    for (const std::string& name : setFiles) {
        paths.push_back(run->inputDir + name);
        quoted += "\"" + paths.back() + "\" ";
    }
    std::string end;
    SmpteUtil::getEndTime(paths, run->smpteRate, run->tcFileStart, end);
    std::string command = "E ";
    run->buildEncCmd(quoted, setName, " -w" + end, command);

    const std::string outputName = setName + run->outExt;
    // The log comes before the job is queued, so a set whose log cannot be made is never handed to
    // the callback.
    if (run->createLogFile(paths, setName, end) != 0) {
        run->notQueued.push_back(outputName);
        return;
    }
    // Listed as pending before its job can report; statuses that arrive while the run is being
    // handled are held until processEnd.
    if (run->enqueue(run, command) == 0) {
        run->pending.push_back(outputName);
        ++run->jobCount;
    } else {
        // The job will never report: the set is not queued, and its fresh log goes.
        FileUtil::fdelete((run->outputDir + setName + run->logSuffix).c_str());
        run->notQueued.push_back(outputName);
    }
}

// For set "mix" this appends the quoted files, paramText, -w with the end timecode,
// -p"out/mix.ktlpbr" if enabled, and -o"out/mix". The additions follow paramText because CmdParser
// lets the last value win, so they replace the folder command's own -w, -p and -o.
int DirBasedEnq::buildEncCmd(const std::string& quotedFiles, const std::string& setName,
                             const std::string& endArg, std::string& command) const {
    command += quotedFiles + paramText + endArg + " ";
    if (pbrEnable) command += "-p\"" + outputDir + setName + ".ktlpbr\" ";
    command += "-o\"" + outputDir + setName + "\"";
    return 0;
}

// Copies the template line by line, replacing the input file lines, the end time and the file
// name. It has to run during enumeration, while inputSets still exists to supply the channel
// names.
int DirBasedEnq::createLogFile(const StringList& paths, const std::string& setName,
                               const std::string& endTimecode) {
    const std::string logPath = outputDir + setName + logSuffix;
    if (FileUtil::fileExists(logPath.c_str())) return DBE_LOG_EXISTS;
    FILE* in = fopen(templateLog.c_str(), "r");
    if (in == nullptr) return DBE_TEMPLATE_UNREADABLE;
    // Created here and nowhere else: a log that appeared meanwhile is not written into.
    FILE* out = fopen(logPath.c_str(), "ax");
    if (out == nullptr) {
        fclose(in);
        return DBE_LOG_NOT_CREATED;
    }
    StringList names;
    const bool named = inputSets != nullptr && inputSets->getChIdNames(names) == 0;

    char line[kLineSize];
    bool timecodeSection = false, endDone = false, nameDone = false;
    while (fgets(line, sizeof(line), in) != nullptr) {
        if (startsWith(line, "INPUT FILES")) {
            fputs(line, out);
            if (fgets(line, sizeof(line), in) == nullptr) break;
            fputs(line, out);
            if (!named) continue;
            for (size_t i = 0; i < paths.size() && i < names.size(); ++i) {
                // Each path uses up one template line, which is dropped for the new one: three
                // paths with three names replace three lines.
                if (fgets(line, sizeof(line), in) == nullptr) break;
                fputs(logLine(names[i], paths[i]).c_str(), out);
            }
            continue;
        }
        // Matched only below the "TIME CODE SETTINGS" heading and only once; the same key
        // elsewhere is copied unchanged.
        if (timecodeSection && !endDone && startsWith(line, "End   Time")) {
            fputs(logLine("End   Time", endTimecode).c_str(), out);
            endDone = true;
            continue;
        }
        if (timecodeSection && !nameDone && startsWith(line, "Filename")) {
            fputs(logLine("Filename", setName + outExt).c_str(), out);
            nameDone = true;
            continue;
        }
        if (startsWith(line, "TIME CODE SETTINGS")) timecodeSection = true;
        fputs(line, out);
    }
    // Has to be read before fclose, after which the stream may not be used.
    const bool readFailed = ferror(in) != 0;
    fclose(in);
    const bool writeFailed = fclose(out) != 0;
    if (readFailed || writeFailed) {
        // A log cut short is no log: the set is not queued and nothing of it stays.
        FileUtil::fdelete(logPath.c_str());
        return DBE_TEMPLATE_READ_FAILED;
    }
    return 0;
}

// Returns true when the run is over, and the caller then removes it. Both callers hold vecMutex,
// which also guards vecSummaryFile.
bool DirBasedEnq::applyStatus(const std::string& outputName, const std::string& completion) {
    if (summary == nullptr) return true;
    summary->jobStatusUpdate(outputName, completion, pending, files, notQueued);
    if (!summary->isFinished()) return false;
    vecSummaryFile.push_back(summaryPath);
    // Cleared so that the destructor leaves the finished page on disk.
    summaryPath.clear();
    delete summary;
    summary = nullptr;
    return true;
}

int DirBasedEnq::jobStatusUpdate(Job* job, std::string completion) {
    auto* encode = dynamic_cast<TransactionEncode*>(job);
    if (encode == nullptr) return 1;
    std::lock_guard<std::recursive_mutex> lock(vecMutex);
    DirBasedEnq* run = nullptr;
    if (vecGetDBEnq(encode->getId(), run) != 0) return 1;
    const std::string& base = encode->getOutputBase();
    const size_t slash = base.find_last_of("/\\");
    // Has to equal the name inputSetEnumCallback listed: base "out/mix" with ".wav" gives
    // "mix.wav".
    const std::string outputName = (slash == std::string::npos ? base : base.substr(slash + 1)) + run->outExt;
    if (run->handling) {
        run->held.emplace_back(outputName, completion);
        return 0;
    }
    if (run->summary == nullptr) return 1;
    if (run->applyStatus(outputName, completion)) vecRemove(run);
    return 0;
}

// Takes ownership even on failure: after a return of 1 the run is already deleted.
int DirBasedEnq::vecAdd(DirBasedEnq* run) {
    std::lock_guard<std::recursive_mutex> lock(vecMutex);
    try {
        vec.push_back(run);
    } catch (...) {
        delete run;
        return 1;
    }
    return 0;
}

void DirBasedEnq::processEnd(DirBasedEnq* run) {
    std::lock_guard<std::recursive_mutex> lock(vecMutex);
    // Compares pointers without following them, so a run already removed from the list is ignored.
    if (std::find(vec.begin(), vec.end(), run) == vec.end()) return;
    run->handling = false;
    // The run may have finished inside process(), with no held status left to say so.
    bool over = run->summary == nullptr;
    for (const auto& status : run->held)
        if (run->summary != nullptr) over = run->applyStatus(status.first, status.second);
    run->held.clear();
    // A run that queued nothing stays until the server ends, as its page does.
    if (over && run->jobCount > 0) vecRemove(run);
}

// The pointer stays valid only while the caller itself holds vecMutex, since another thread could
// otherwise remove the run.
int DirBasedEnq::vecGetDBEnq(unsigned long long runId, DirBasedEnq*& run) {
    std::lock_guard<std::recursive_mutex> lock(vecMutex);
    run = nullptr;
    for (DirBasedEnq* r : vec) {
        if (r->id == runId) {
            run = r;
            return 0;
        }
    }
    return 1;
}

// Takes no lock itself, so callers must hold vecMutex, and they must not touch the run afterwards.
void DirBasedEnq::vecRemove(DirBasedEnq* run) {
    vec.erase(std::remove(vec.begin(), vec.end(), run), vec.end());
    delete run;
}

// Deleting the runs removes the pages they still own; deleteSummaryFiles then removes those of
// finished runs.
int DirBasedEnq::vecClear() {
    std::lock_guard<std::recursive_mutex> lock(vecMutex);
    for (DirBasedEnq* run : vec)
        delete run;
    vec.clear();
    return deleteSummaryFiles();
}

int DirBasedEnq::deleteSummaryFiles() {
    std::lock_guard<std::recursive_mutex> lock(vecMutex);
    for (const std::string& page : vecSummaryFile)
        FileUtil::fdelete(page.c_str());
    vecSummaryFile.clear();
    return 0;
}

size_t DirBasedEnq::vecCount() {
    std::lock_guard<std::recursive_mutex> lock(vecMutex);
    return vec.size();
}
