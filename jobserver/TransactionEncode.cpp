#include "jobserver/internal/TransactionEncode.h"
#include "jobserver/internal/EncScriptFileOut.h"
#include "jobserver/internal/ErrorMsg.h"
#include "serverlib/FileUtil.h"
#include "jobserver/internal/OpEncode.h"
#include "jobserver/internal/OpPBR.h"
#include "graph/KtlBasicModule.h"
#include "jobserver/JobReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <new>
#include <vector>

namespace {

Operation* buildEncodeOperation(OperationData* data) {
    return new OpEncode(data);
}

Operation* buildPBROperation(OperationData* data) {
    return new OpPBR(data);
}

// Extension of the encoded file by media type.
const char* outputExtension(const std::string& mediaType) {
    if (mediaType == "DVDVideo") return ".cpt";
    if (mediaType == "CD") return ".wav";
    return ".ktlhd";
}

// Opens a log for appending, creating it when missing. Only a regular file is written: a pipe
// without a reader would block the job, and a pipe or device is no log. Null when it cannot be
// opened.
FILE* openLogForAppend(const std::string& path) {
    return openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, "a");
}

// A single-precision value truncated to an unsigned count, limited to 0..4294967295.
unsigned truncUnsigned(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967296.0f) return UINT_MAX;
    return unsigned(v);
}

} // namespace

TransactionEncode::TransactionEncode(const TransactionData* data, OperationBuilder encodeBuilder,
                                     OperationBuilder pbrBuilder)
    : Transaction(data ? data->id : 0), evnt(), logEnable(1), logFile(nullptr), parser(nullptr),
      downmixSatTest(0) {
    if (data == nullptr) throw 4L;
    try {
        command = data->command;
        parser = new CmdParser(command);

        operations.reserve(2);
        opEncodeData.owner = this;
        opEncodeData.msgCallback = opCallback;
        opEncodeData.parser = parser;
        Operation* op = (encodeBuilder ? encodeBuilder : buildEncodeOperation)(&opEncodeData);
        if (op == nullptr) throw std::bad_alloc();
        addOperation(op);

        if (!parser->pbrFile.empty()) {
            opPBRData.owner = this;
            opPBRData.msgCallback = opCallback;
            opPBRData.parser = parser;
            op = (pbrBuilder ? pbrBuilder : buildPBROperation)(&opPBRData);
            if (op == nullptr) throw std::bad_alloc();
            addOperation(op);
        }

        outputBase = parser->outputBase;
        const char* ext = outputExtension(parser->mediaType);
        logEnable = parser->logEnable;
        // A command the parser rejected writes no output: it has no output path. Its log, which
        // says what is wrong, is kept only for a configuration the scanner gave up on, the one
        // refusal whose cause needs the file's line to be understood; every other refused
        // command touches no file, so that the queue never holds it back as conflicting with a
        // running encode.
        if (parser->parseResult == 0) {
            if (logEnable == 1) logPath = outputBase + ext + "_log.txt";
            outputPath = outputBase + ext;
        } else if (parser->parseResult == CMDPARSE_CONFIG_SYNTAX && logEnable == 1) {
            logPath = outputBase + ext + "_log.txt";
        }
    } catch (const std::bad_alloc& e) {
        JobReport().Say("Error: encode transaction allocation %s\n", e.what());
        release();
        JobFail(6);
    } catch (...) {
        release();
        throw;
    }
}

TransactionEncode::~TransactionEncode() {
    if (logFile != nullptr) {
        fflush(logFile);
        fclose(logFile);
        logFile = nullptr;
    }
    if (state == JOB_WAITING) logFileDelete();
    release();
}

// Operations first: they may still refer to the parser.
void TransactionEncode::release() {
    for (Operation* op : operations)
        delete op;
    operations.clear();
    delete parser;
    parser = nullptr;
    opEncodeData.parser = nullptr;
    opPBRData.parser = nullptr;
}

bool TransactionEncode::pathNamesInput(const std::string& path) const {
    if (parser == nullptr || path.empty()) return false;
    std::vector<const std::string*> read;
    for (const std::string& in : parser->inputFiles)
        read.push_back(&in);
    for (const std::string* f : {&parser->configFile, &parser->aafFile, &parser->branchPtFile})
        if (!f->empty()) read.push_back(f);

    struct stat pathSt {};
    const bool pathExists = stat(path.c_str(), &pathSt) == 0;
    for (const std::string* in : read) {
        if (*in == path) return true;
        struct stat inSt {};
        if (pathExists && stat(in->c_str(), &inSt) == 0 && inSt.st_dev == pathSt.st_dev &&
            inSt.st_ino == pathSt.st_ino)
            return true;
    }
    return false;
}

int TransactionEncode::process() {
    int rc = parser ? parser->parseResult : CMDPARSE_NO_INPUT_FILES;
    if (rc == 0) {
        // A file the job would write must not be one it reads: the job is refused before
        // anything is opened. Whether the encode turns out to be a downmix-saturation test is
        // known only once the encoder has read its configuration, so the test's report path is
        // checked for every encode.
        const std::string reportPath = outputBase.empty() ? std::string() : outputBase + ".ktlhd_log.txt";
        // A music-disc encode with -d1 writes the bare stream under ".ktl" instead of ".wav".
        const std::string rawDiscPath =
            (parser->mediaType == "CD" && parser->rawStreamOut != 0) ? outputBase + ".ktl" : std::string();
        const struct {
            const std::string& path;
            int error;
        } written[] = {
            {outputPath, ENCODE_OUTPUT_NAMES_INPUT}, {rawDiscPath, ENCODE_OUTPUT_NAMES_INPUT},
            {logPath, ENCODE_OUTPUT_NAMES_INPUT},    {parser->pbrFile, ENCODE_PBR_NAMES_INPUT},
            {reportPath, ENCODE_REPORT_NAMES_INPUT},
        };
        for (const auto& w : written) {
            if (!pathNamesInput(w.path)) continue;
            JobReport().Say("Error: output file %s is a file the job reads\n", w.path.c_str());
            rc = w.error;
            break;
        }
        // The report is written after the encode: under the name of the job's stream or log it
        // would replace the finished file with the report, and the job would still succeed.
        const std::string* const own[] = {&outputPath, &rawDiscPath, &logPath, &reportPath};
        for (const std::string* path : own) {
            if (rc != 0 || !FileUtil::sameFile(parser->pbrFile, *path)) continue;
            JobReport().Say("Error: peak-bit-rate report %s is a file the job writes\n", path->c_str());
            rc = ENCODE_PBR_NAMES_INPUT;
        }
    }
    if (rc == 0) return Transaction::process();
    // The command cannot be encoded as given: fail at once, without writing any output. A
    // configuration the scanner gave up on is named with its line, in the job's log (never one
    // of the files it reads) and in the completion message.
    markJobStartTime();
    if (rc == CMDPARSE_CONFIG_SYNTAX && parser != nullptr && !parser->configFault.empty()) {
        refusalDetail = " (" + parser->configFault + ")";
        if (!logPath.empty() && !logNamesInput()) logFile = openLogForAppend(logPath);
        logFileWrite(("Error: configuration file " + parser->configFile + " has a syntax error at " +
                      parser->configFault + "\n")
                         .c_str());
    }
    JobReport().Say("%s\n", command.c_str());
    markJobEndTime();
    processComplete(rc);
    return rc;
}

void TransactionEncode::processStart() {
    // The log is appended to (an earlier log of the same output grows); a log that cannot be
    // opened is simply absent. A log path that names an input file is never written.
    if (logEnable == 1 && !logPath.empty() && !logNamesInput()) logFile = openLogForAppend(logPath);

    EncScriptFileOut* script = nullptr;
    if (getScriptFile(script) == 0 && script->writeCmd(command) != 0)
        JobReport().Say("Error: encode command not written to the replay script\n");

    JobReport().Say("%s\n", command.c_str());
}

void TransactionEncode::processComplete(int32_t result) {
    std::string msg;
    if (result != 0) {
        char head[32];
        snprintf(head, sizeof(head), "Error %5d - ", int(result));
        msg = std::string(head) + getErrorMsg(result) + refusalDetail;
        if (result == 1) logFileDelete();
    } else {
        msg = downmixSatTest ? "Downmix saturation check completed successfully."
                             : "Encode completed successfully.";
    }

    if (result != 1 && logFile != nullptr) {
        logFileWrite("\n");
        logFileWrite(msg.c_str());
        logFileWrite("\n");
        fclose(logFile);
        logFile = nullptr;
    }
    setCompletionMsg(msg);

    JobReport().Say("%s\n\n", msg.c_str());
    if (result == 0) writeJobProcessTime();
}

int TransactionEncode::logFileWrite(const char* text) {
    if (text == nullptr || logFile == nullptr) return -1;
    int rc = fputs(text, logFile);
    fflush(logFile);
    return rc;
}

int TransactionEncode::opCallback(void* owner, uint64_t, int32_t code, uint64_t, uint64_t text) {
    (void)code;
    if (owner != nullptr && text != 0)
        static_cast<TransactionEncode*>(static_cast<Transaction*>(owner))
            ->logFileWrite(reinterpret_cast<const char*>(uintptr_t(text)));
    return 0;
}

int TransactionEncode::logFileDelete() {
    if (logEnable == 0) return 0;
    if (logFile != nullptr) {
        fclose(logFile);
        logFile = nullptr;
    }
    if (logPath.empty() || logNamesInput()) return 0;
    return FileUtil::fdelete(logPath.c_str()) != 0 ? 10 : 0;
}

std::string TransactionEncode::formatJobProcessTime(uint64_t ms) {
    // Single precision throughout, as the job time has always been computed.
    float t = float(ms);
    t = t / 1000.0f;
    const unsigned hours = truncUnsigned(t / 3600.0f);
    t -= float(hours) * 3600.0f;
    const unsigned minutes = truncUnsigned(t / 60.0f);
    const float seconds = t - float(minutes) * 60.0f;
    char line[96];
    snprintf(line, sizeof(line), "Job process time: %02u:%02u:%06.3f\n\n", hours, minutes, double(seconds));
    return line;
}

void TransactionEncode::writeJobProcessTime() {
    JobReport().Say("%s", formatJobProcessTime(getJobProcessTime_ms()).c_str());
}
