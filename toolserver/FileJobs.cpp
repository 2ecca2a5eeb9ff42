// The file jobs as plain functions.
#include "toolserver/internal/FileJobs.h"

#include "toolserver/internal/JobRun.h"
#include "toolserver/internal/JoinJob.h"
#include "toolserver/internal/TrimJob.h"

// Only builds the job; running it is left to RunJob, which also gets the message and the run flag.
int RunTrim(const std::string& input, const std::string& in, const std::string& out,
            const std::string& output, std::string& message, std::atomic<bool>* runFlag) {
    KTLHD_Trim job(input, in, out, output);
    return RunJob(job, message, runFlag);
}

int RunSplit(const std::string& input, const std::string& split, const std::string& output1,
             const std::string& output2, std::string& message, std::atomic<bool>* runFlag) {
    KTLHD_Split job(input, split, output1, output2);
    return RunJob(job, message, runFlag);
}

// The inputs may come in either order: the job swaps them when second starts earlier, or when both
// start together and second is shorter. Two inputs with the same start and stop end in
// kToolCanceled.
int RunJoin(const std::string& output, const std::string& first, const std::string& second,
            std::string& message, std::atomic<bool>* runFlag) {
    // Building the job already writes the JOIN trace record, before RunJob gets it.
    KTLHD_Join job(output, first, second);
    return RunJob(job, message, runFlag);
}

int trim(const std::string& input, const std::string& in, const std::string& out, const std::string& output) {
    std::string message;
    // No run flag is given and the message is dropped, so the caller gets the code alone.
    return RunTrim(input, in, out, output, message);
}

int split(const std::string& input, const std::string& splitAt, const std::string& output1,
          const std::string& output2) {
    std::string message;
    return RunSplit(input, splitAt, output1, output2, message);
}

int join(const std::string& output, const std::string& first, const std::string& second) {
    std::string message;
    return RunJoin(output, first, second, message);
}
