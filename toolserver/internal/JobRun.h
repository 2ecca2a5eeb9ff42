// Runs a file job at once on the caller's thread, for the plain runner functions.
#pragma once

#include <atomic>
#include <string>

#include "toolserver/internal/Job.h"
#include "toolserver/internal/ToolErrors.h"

// Codes of the tool error table the time-frame and append jobs give by name.
constexpr int kToolRefBeforeMidnight = 17; // a move by more samples than REF holds
constexpr int kToolDelayAlreadyGone = 22;  // codec delay under one frame
constexpr int kToolNotTwoFrameDelay = 23;  // codec delay not exactly two frames
constexpr int kToolNullOperation = 33;     // nothing to do

// Gives the job the caller's run flag (when given), runs Start and returns its code, with
// `message` set to the code's text or emptied on success.
inline int RunJob(Job& job, std::string& message, std::atomic<bool>* runFlag) {
    if (runFlag) job.runFlag = runFlag;
    const int code = job.Start();
    message = code == 0 ? std::string() : GetInterfaceMessage(code);
    return code;
}
