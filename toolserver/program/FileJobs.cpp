#include "toolserver/internal/program/FileJobs.h"

#include <memory>

#include "toolserver/internal/AppendJobs.h"
#include "toolserver/internal/JoinJob.h"
#include "toolserver/internal/SilenceJob.h"
#include "toolserver/internal/TimeJobs.h"
#include "toolserver/internal/TrimJob.h"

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

} // namespace

ToolJob* buildFileJob(char letter, const std::vector<std::string>& params, std::string& missing) {
    // Parameters in the wire order (the commands have checked their count): T file, in, out,
    // output; S file, split, output 1, output 2; J output, first input, second input; A output
    // and two (file, in, out) ranges, or with 8 or more the list of ranges; N output, input,
    // lead, trail, start; R file, start, rate.
    const auto& p = params;
    std::unique_ptr<Job> job;
    switch (letter) {
    case 'T':
        job = std::make_unique<KTLHD_Trim>(p[0], p[1], p[2], p[3]);
        break;
    case 'S':
        job = std::make_unique<KTLHD_Split>(p[0], p[1], p[2], p[3]);
        break;
    case 'J':
        job = std::make_unique<KTLHD_Join>(p[0], p[1], p[2]);
        break;
    case 'A':
        if (p.size() >= 8)
            job = std::make_unique<KTLHD_Append>(p);
        else
            job = std::make_unique<KTLHD_Append3>(p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
        break;
    case 'N':
        job = std::make_unique<KTLHD_Silence>(p[1], p[2], p[3], p[0], p[4]);
        break;
    case 'R':
        job = std::make_unique<KTLHD_Restripe>(p[0], p[1], p[2]);
        break;
    default:
        missing = "Error: no job has the letter " + std::string(1, letter) + ".";
        return nullptr;
    }
    return new FileToolJob(std::move(job));
}

int queryRestripeMetadata(const std::string& file, std::string& text, std::string&) {
    // The restripe job of the file with no start and no rate writes its trace record; its
    // query answers.
    KTLHD_Restripe job(file, "", "");
    return KTLHD_Restripe::Query(file, text);
}
