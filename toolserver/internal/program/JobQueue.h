// The tool server's job slot: one job at a time, run on a thread of its own, whose two closing
// replies (the result, then a second later the end) go to the connection that asked for it.
//
// The slot is locked: a job command while a job runs is refused ("C 1 Error: another job is
// running." and the end reply) and the running job is untouched; a cancel and the deletion of
// the finished job never meet. A job whose thread cannot be started is answered with a failure
// and end reply and deleted. The slot owns the job from addJob on.
#pragma once

#include "toolserver/internal/program/ToolJob.h"

#include <pthread.h>

#include <mutex>

class JobQueue {
  public:
    JobQueue() = default;
    ~JobQueue() = default;
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Takes the job (null is ignored) and starts its thread; refused as above when the slot
    // holds a job or the thread cannot start. 0 when the job's thread runs.
    int addJob(ToolJob* job);
    // Clears the running flag of the job in the slot, if any; the argument is not used.
    void cancelJob(unsigned = 0);
    // Clears the running flag of the job in the slot only when the connection named by the
    // handle started it: one client's cancel or end never stops another client's job.
    void cancelJobOf(void* handle);
    void stopCurrentJob() { cancelJob(0); }
    // True while a job is in the slot.
    bool busy();

  private:
    static void* jobThread(void* slot);
    // Both with the slot lock held. Puts the job (or null) into the slot.
    void setCurrentJob(ToolJob* job) { currentJob = job; }
    // Clears the thread id and starts a detached thread running the slot's job; the
    // thread-creation result (0 when it runs).
    int startCurrentJob();
    // Empties the slot of exactly that job and deletes it.
    void removeJob(ToolJob* job);

    std::mutex slotLock;
    pthread_t jobThreadId{};
    ToolJob* currentJob = nullptr;
};
