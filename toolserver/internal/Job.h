// The file jobs' shared frame: the Job base class with its cancel flag, the operation trace
// file "DebugIF.txt", the rules for output files and the free-space query.
//
// A job is built from its parameters (writing its trace record), then either checked with
// CheckFit or run once with Start; both return 0 or a tool error code (ToolErrors.h) and never
// throw. Cancelling clears `running`; the job's KTLHDio objects stop copying after the 1 MiB
// piece under way, and the job then removes its outputs and returns 32.
//
// Outputs are written under a temporary name beside the final one and renamed only when
// complete (JobOutput): a failed or cancelled job leaves nothing under the output's name, an
// existing file there survives, and no temporary file stays behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

class Command; // the server command that created a job and receives its replies

class Job {
  public:
    Job();
    virtual ~Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Performs the job: 0 or a tool error code.
    virtual int Start() = 0;
    // The job's checks without writing: 0 when the estimated output fits, 38 when it does not,
    // or the code of a failed check.
    virtual int CheckFit() { return 0; }

    std::atomic<bool> running{true}; // cleared once, by a cancel
    std::atomic<bool>* runFlag;      // the flag the job's readers and inner jobs watch
    Command* owner = nullptr;        // set and cleared by the server

  protected:
    bool Running() const { return runFlag->load(); }
};

// Appends one piece and a blank to "DebugIF.txt" in the working directory; dropped quietly
// when the file cannot be opened.
void TDEBUG(const std::string& piece);
// A trace record: the keyword, each parameter, then the line's end, each piece by TDEBUG.
void TraceRecord(const char* keyword, std::initializer_list<std::string> params);

// True when both paths name one existing file, whatever their spelling or links.
bool sameFile(const std::string& a, const std::string& b);
// True when the folders of the two paths (the working directory for a path without one) lie on
// one file system.
bool isSameDiskDrive(const std::string& a, const std::string& b);

// Free bytes for a file at the path; KTLHDio::AvailableSize unless a test replaced it.
using FreeSpaceQuery = uint64_t (*)(const std::string& path);
uint64_t FreeSpace(const std::string& path);
// Replaces the query (null restores the file system's); returns the one it replaced.
FreeSpaceQuery SetFreeSpaceQuery(FreeSpaceQuery query);

// The program's journal of temporary outputs: RemoveStaleTemporaries, called once at start,
// removes every temporary output listed in the journal file that is still there (a job killed
// with its program), empties the journal and keeps it; each temporary output made after that
// is listed there. Returns the files removed. Without it nothing is journaled.
int RemoveStaleTemporaries(const std::string& journal);
void JournalTemporary(const std::string& temp);

// One output file of a job, written under a temporary name in the output's folder
// ("<folder>/.<name>.XXXXXX.ktlhd", made by mkstemps), flushed to disk and renamed when
// complete. The temporary file is removed when the object goes without Commit.
class JobOutput {
  public:
    JobOutput() = default;
    ~JobOutput() { Discard(); }
    JobOutput(const JobOutput&) = delete;
    JobOutput& operator=(const JobOutput&) = delete;

    // Takes the output path (one pair of enclosing quotes removed) and creates the temporary
    // file. With nothing created ("Open save file error: <reason> " printed): 1 for a name
    // without extension, 2 for one not ".ktlhd" or ".cpt" (either case), which the tools would
    // not open; 39 when the path names the file of one of `others` (inputs or another output
    // of the job, quotes removed; any spelling or link, existing or not); 40 when it names an
    // existing file that is not a regular file; 41 when the temporary file cannot be made.
    int Create(const std::string& path, const std::vector<std::string>& others);
    const std::string& Temp() const { return temp; }
    const std::string& Final() const { return final; }
    // Flushes the temporary file to disk and renames it to the output's name: 0, or 41 (38
    // when the disk is full), the temporary file removed.
    int Commit();
    // Removes the temporary file, if any.
    void Discard();

  private:
    std::string final;
    std::string temp;
};
