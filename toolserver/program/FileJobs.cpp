#include "toolserver/program/FileJobs.h"

#include <memory>

#include "toolserver/JoinJob.h"
#include "toolserver/TrimJob.h"

namespace {

// A file job of the tool library run in the job slot: the slot's cancel flag is the one the
// job and its inner jobs watch.
class FileToolJob : public ToolJob {
  public:
    explicit FileToolJob(std::unique_ptr<Job> job) : job_(std::move(job)) { job_->runFlag = &running; }
    int Start() override { return job_->Start(); }
    int CheckFit() override { return job_->CheckFit(); }

  private:
    std::unique_ptr<Job> job_;
};

// The job kinds of the letters, as their failure texts name them.
const char* jobKind(char letter, size_t params) {
    switch (letter) {
    case 'A': return params >= 8 ? "list append" : "append";
    case 'J': return "join";
    case 'N': return "silence";
    case 'R': return "restripe";
    case 'S': return "split";
    case 'T': return "trim";
    default: return nullptr;
    }
}

std::string notBuilt(const char* kind) {
    return std::string("Error: the ") + kind + " job is not built in this server.";
}

}  // namespace

ToolJob* buildFileJob(char letter, const std::vector<std::string>& params, std::string& missing) {
    // Parameters in the wire order: T file, in, out, output; S file, split, output 1, output 2;
    // J output, first input, second input (the commands have checked their count).
    std::unique_ptr<Job> job;
    if (letter == 'T' && params.size() >= 4) job = std::make_unique<KTLHD_Trim>(params[0], params[1], params[2], params[3]);
    if (letter == 'S' && params.size() >= 4) job = std::make_unique<KTLHD_Split>(params[0], params[1], params[2], params[3]);
    if (letter == 'J' && params.size() >= 3) job = std::make_unique<KTLHD_Join>(params[0], params[1], params[2]);
    if (job) return new FileToolJob(std::move(job));
    const char* kind = jobKind(letter, params.size());
    missing = kind != nullptr ? notBuilt(kind) : "Error: no job has the letter " + std::string(1, letter) + ".";
    return nullptr;
}

int queryRestripeMetadata(const std::string&, std::string&, std::string& missing) {
    missing = notBuilt("restripe");
    return -1;
}
