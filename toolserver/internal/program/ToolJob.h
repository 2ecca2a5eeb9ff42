// What the tool server's job slot runs: one job at a time, on a thread of its own.
//
// A job is built by the command of its letter on the receive thread, with the reply handle of
// the connection that asked for it; the slot owns it from addJob on and deletes it when Start
// has returned. `running` is the single stop request (command Z, shutdown): cleared by another
// thread, read by the job between its steps. Start returns 0 on success, a tool error code
// (1 to 41) or, above 41, says that the job left its own text in its owner's error string.
#pragma once

#include <atomic>

class Command;

class ToolJob {
  public:
    ToolJob() = default;
    virtual ~ToolJob() = default;
    ToolJob(const ToolJob&) = delete;
    ToolJob& operator=(const ToolJob&) = delete;

    // Runs the whole job; see above for the result.
    virtual int Start() = 0;
    // Estimated output size against the free space of the output's volume: 0 fits, 38 does
    // not, another tool code when the estimate cannot be made. A job that writes no output fits.
    virtual int CheckFit() { return 0; }

    std::atomic<bool> running{true}; // cleared once to stop the job
    Command* owner = nullptr;        // the command that built the job (letter, replies, error text)
    void* replyHandle = nullptr;     // the connection the job's replies go to
};
