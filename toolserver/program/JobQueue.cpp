/*
 * Runs one job at a time on a detached thread and sends its closing replies. A job enters the slot
 * through addJob, is executed by jobThread and leaves through removeJob, while cancel calls only
 * clear its running flag. The slot lock guards currentJob throughout, so a job cannot be deleted
 * while another thread is looking at it.
 */
#include "toolserver/internal/program/JobQueue.h"

#include "toolserver/internal/ToolErrors.h"
#include "toolserver/internal/program/Command.h"

#include <memory>

namespace {

// The job and its slot, handed to the job thread.
struct JobStart {
    JobQueue* slot;
    ToolJob* job;
};

} // namespace

int JobQueue::addJob(ToolJob* job) {
    if (job == nullptr) return 0;
    // Deletes the job on both refusal paths, after the replies that still read its owner and
    // handle. It is released only once the thread has taken over.
    std::unique_ptr<ToolJob> held(job);
    {
        std::lock_guard<std::mutex> hold(slotLock);
        if (currentJob == nullptr) {
            setCurrentJob(job);
            if (startCurrentJob() == 0) {
                held.release();
                return 0;
            }
            setCurrentJob(nullptr);
            if (job->owner != nullptr) job->owner->sendFailureAndEnd(job->replyHandle, kJobThreadFailed);
            return 2;
        }
    }
    // Sent after the lock is released, so the pause inside does not delay a cancel or the running
    // job's removal.
    if (job->owner != nullptr) job->owner->sendFailureAndEnd(job->replyHandle, kAnotherJobRunning);
    return 1;
}

int JobQueue::startCurrentJob() {
    // Allocated on the heap because the new thread may read it after this function has returned.
    // The thread frees it, or this function does when creation fails.
    auto* start = new JobStart{this, currentJob};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    jobThreadId = pthread_t{};
    const int rc = pthread_create(&jobThreadId, &attr, jobThread, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) delete start;
    return rc;
}

void JobQueue::cancelJob(unsigned) {
    std::lock_guard<std::mutex> hold(slotLock);
    if (currentJob != nullptr) currentJob->running = false;
}

void JobQueue::cancelJobOf(void* handle) {
    std::lock_guard<std::mutex> hold(slotLock);
    // The handle is compared under the lock, as the job could otherwise be deleted between the
    // test and the write.
    if (currentJob != nullptr && currentJob->replyHandle == handle) currentJob->running = false;
}

bool JobQueue::busy() {
    std::lock_guard<std::mutex> hold(slotLock);
    return currentJob != nullptr;
}

void JobQueue::removeJob(ToolJob* job) {
    std::lock_guard<std::mutex> hold(slotLock);
    if (currentJob == job) currentJob = nullptr;
    delete job;
}

void* JobQueue::jobThread(void* arg) {
    std::unique_ptr<JobStart> start(static_cast<JobStart*>(arg));
    ToolJob* job = start->job;
    // Owner and handle are copied now because the job is already deleted when the end reply is
    // sent.
    Command* owner = job->owner;
    void* handle = job->replyHandle;
    int result = 0;
    try {
        result = job->Start();
    } catch (const ErrorCodes& e) { // a tool code thrown past the job's own handling
        result = e.code;
    } catch (const std::exception& e) {
        if (owner != nullptr) owner->setErrString(std::string("Error: ") + e.what());
        result = kToolBadErrorNumber;
    }
    if (owner != nullptr) {
        std::string reply = owner->replyPrefix();
        // A result of 38, for example, is turned into its standard message, while 42 from the
        // analysis job sends the text stored in the owner. An exception caught above takes the
        // stored text as well.
        if (result == 0)
            reply += "C 0";
        else if (result > kToolBadErrorNumber - 1)
            reply += "C 1 " + owner->getErrString();
        else
            reply += "C 1 " + GetInterfaceMessage(result);
        owner->sendTo(handle, reply);
    }
    // The slot is emptied before the end reply, so a client that waits for that reply can send its
    // next job without being refused for this one.
    start->slot->removeJob(job);
    pauseSeconds(1);
    if (owner != nullptr) owner->sendTo(handle, owner->replyPrefix() + "E");
    return nullptr;
}
