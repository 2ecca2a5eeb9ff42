// Folder runs: the folder-based encode that an E F command asks for.
//
// One encode command stands for a whole folder of mono PCM files. The run lists the folder,
// finds its input sets by file name (KTLEncInputSet), gives each set an end timecode and a log
// of its own (made from the template log that the client wrote at the run's output base), and
// queues one encode job per set through a callback of the session code; the jobs carry the
// run's id. As they finish, the run keeps an HTML page and at the end a text summary
// (JobSummaryFile).
//
// Live runs stand in a static list, reached from the session thread of the E F frame and from
// the path that reports finished jobs; both go through one folder-run lock, which is never held
// while a job is queued. While its E F handling runs (from vecAdd to processEnd) a run is never
// finished or destroyed: statuses of its jobs that finish meanwhile are kept and applied by
// processEnd. A set whose job cannot be queued is listed as not queued.
#pragma once

#include "jobserver/internal/KTLEncInputSet.h"
#include "jobserver/internal/JobSummaryFile.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class Job;
class DirBasedEnq;

// Queues the encode command ("E " + command) of one input set for the run: 0, or the failure.
using DirEnqueueCallback = long (*)(void* run, std::string command);

// Results of a folder run and of making a set's log.
enum : int {
    DBE_NO_CALLBACK = 1,
    DBE_FOLDER_UNLISTABLE = 2,
    DBE_NO_SUMMARY = 8,
    DBE_LOG_EXISTS = 3,
    DBE_TEMPLATE_UNREADABLE = 4,
    DBE_LOG_NOT_CREATED = 5,
    DBE_TEMPLATE_READ_FAILED = 6,
};

class SmpteUtil {
  public:
    // End timecode of an input set: the timecode of the sample after its last, counted from
    // startTimecode at the rate code. 0; 1 when the file module cannot be made; the module's
    // error, or CheckTimecode's result for a bad start.
    static int getEndTime(const StringList& paths, int rate, std::string startTimecode,
                          std::string& endTimecode);
};

class DirBasedEnq {
  public:
    // Parses command + " -b0" and takes what the run needs. Prints "base dir: " and the folder.
    // Throws the parser's result (a long) when the command does not parse.
    DirBasedEnq(const char* command, uint64_t id);
    // Deletes the set finder, the summary and the run's page (when it was made).
    ~DirBasedEnq();
    DirBasedEnq(const DirBasedEnq&) = delete;
    DirBasedEnq& operator=(const DirBasedEnq&) = delete;

    // The run: finds the sets and queues their jobs. 0, 1 (no callback), 8 (no summary), the
    // summary's initialize result, or 2 (folder not listable).
    int process(DirEnqueueCallback enqueue);
    // The per-set step of the set finder.
    static void inputSetEnumCallback(void* run, const StringList& setFiles, std::string setName);
    // Builds the encode command of one set (command starts as "E "). Always 0.
    int buildEncCmd(const std::string& quotedFiles, const std::string& setName, const std::string& endArg,
                    std::string& command) const;
    // Makes the set's log from the template: 0, 3 (exists), 4, 5, 6.
    int createLogFile(const StringList& paths, const std::string& setName, const std::string& endTimecode);

    // Called for every finished job before it is destroyed: tells the run that owns it (same
    // id) the job's completion text. 1 when no run owns the job; else the page update's result.
    static int jobStatusUpdate(Job* job, std::string completion);

    // Adds a run to the list; its E F handling is running until processEnd. 0, or 1 when it
    // cannot be added (the run is then destroyed).
    static int vecAdd(DirBasedEnq* run);
    // Ends the E F handling of a run in the list: applies the statuses kept meanwhile and
    // destroys the run when it is over and queued something.
    static void processEnd(DirBasedEnq* run);
    // 0 with the run of this id, 1 when none.
    static int vecGetDBEnq(unsigned long long id, DirBasedEnq*& run);
    // Destroys every run, then deletes the pages of the finished runs. 0.
    static int vecClear();
    static int deleteSummaryFiles();
    // Number of live runs.
    static size_t vecCount();

    uint64_t getId() const { return id; }
    uint32_t getJobCount() const { return jobCount; }
    const std::string& getSummaryPath() const { return summaryPath; }

  private:
    // Records one finished job in the summary; a finished run leaves its page for the end of
    // the server and gives up its summary. Caller holds the lock. True when the run is over.
    bool applyStatus(const std::string& outputName, const std::string& completion);
    // Takes the run out of the list and destroys it. Caller holds the lock.
    static void vecRemove(DirBasedEnq* run);
    void deleteTemplateLog();

    KTLEncInputSet* inputSets;
    uint64_t id;
    uint32_t jobCount;
    int chLayout;
    int exactChCount;
    int smpteRate;
    std::string tcFileStart;
    std::string paramText;
    std::string inputDir;
    std::string outputDir;
    int pbrEnable;
    std::string templateLog;
    std::string outExt;
    std::string logSuffix;
    std::string outputBase;  // the command's -o
    std::string summaryPath; // the run's page, once made
    JobSummaryFile* summary;
    DirEnqueueCallback enqueue;
    StringList files;
    StringList pending;
    StringList notQueued;
    // E F handling still running; statuses that arrive meanwhile wait in `held`.
    bool handling;
    std::vector<std::pair<std::string, std::string>> held;

    static std::vector<DirBasedEnq*> vec;
    static StringList vecSummaryFile;
    static std::recursive_mutex vecMutex;
};
