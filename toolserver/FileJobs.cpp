// The file jobs as plain functions.
#include "toolserver/FileJobs.h"

#include "toolserver/JoinJob.h"
#include "toolserver/ToolErrors.h"
#include "toolserver/TrimJob.h"

namespace {

int Run(Job& job, std::string& message, std::atomic<bool>* runFlag) {
    if (runFlag) job.runFlag = runFlag;
    const int code = job.Start();
    message = code == 0 ? std::string() : GetInterfaceMessage(code);
    return code;
}

}  // namespace

int RunTrim(const std::string& input, const std::string& in, const std::string& out, const std::string& output,
            std::string& message, std::atomic<bool>* runFlag) {
    KTLHD_Trim job(input, in, out, output);
    return Run(job, message, runFlag);
}

int RunSplit(const std::string& input, const std::string& split, const std::string& output1,
             const std::string& output2, std::string& message, std::atomic<bool>* runFlag) {
    KTLHD_Split job(input, split, output1, output2);
    return Run(job, message, runFlag);
}

int RunJoin(const std::string& output, const std::string& first, const std::string& second, std::string& message,
            std::atomic<bool>* runFlag) {
    KTLHD_Join job(output, first, second);
    return Run(job, message, runFlag);
}

int trim(const std::string& input, const std::string& in, const std::string& out, const std::string& output) {
    std::string message;
    return RunTrim(input, in, out, output, message);
}

int split(const std::string& input, const std::string& splitAt, const std::string& output1, const std::string& output2) {
    std::string message;
    return RunSplit(input, splitAt, output1, output2, message);
}

int join(const std::string& output, const std::string& first, const std::string& second) {
    std::string message;
    return RunJoin(output, first, second, message);
}
