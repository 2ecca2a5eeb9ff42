/*
 * Runs encode jobs, each on its own thread, from an ordered list in which running jobs stand ahead
 * of waiting ones. Client calls and job callbacks fill a JobEvnt and pass it to evntHandler(),
 * which changes the list with the mutex held. A control thread sleeps on a named semaphore; each
 * wake-up joins finished threads and starts at most one waiting job if a slot is free. Shutdown
 * goes in order: stop(), join(), then the destructor.
 */
#include "jobserver/internal/JobQueue.h"
#include "jobserver/internal/ErrorMsg.h"
#include "serverlib/FileUtil.h"
#include "jobserver/JobReport.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

// Queues built without a name open this same semaphore, so queues alive at the same time need
// names of their own, or one would take the other's wake-ups.
const char* const JOB_QUEUE_SEM_NAME = "/KTL_semJobQueue";

namespace {
// Error of a job that never ran because its thread could not be started: "Queue allocation".
// (The thread-creation result itself is an errno value, not a number of the error table.)
const int ERROR_QUEUE_ALLOCATION = 5;
} // namespace

JobQueue::JobQueue(const char* name)
    : handlers{}, scanPos(queue.end()), thCtrl(), ctrlStarted(false), sem(SEM_FAILED),
      semName(name ? name : JOB_QUEUE_SEM_NAME), runningCount(0), concurrentJobCnt(1), startCount(0),
      runFlag(1), evntCallback(nullptr) {
    // The cast picks the overload that takes an event; the other one takes a Job. Slots left unset
    // stay null, and evntHandler() answers those with -3.
    handlers[QEVNT_DELETE_JOB] = static_cast<Handler>(&JobQueue::_deleteJob);
    handlers[QEVNT_DELETE_JOB_REVERSE] = &JobQueue::_deleteJobReverse;
    handlers[QEVNT_CANCEL_JOB] = &JobQueue::_cancelJob;
    handlers[QEVNT_MOVE_JOB_UP] = &JobQueue::_moveJobUp;
    handlers[QEVNT_MOVE_JOB_DOWN] = &JobQueue::_moveJobDown;
    handlers[QEVNT_ADD_JOB] = &JobQueue::_addJob;

    // An existing semaphore (for example one left by a server that crashed) is opened with the
    // value it has; a surplus count only costs the control thread empty passes.
    sem = sem_open(semName.c_str(), O_CREAT, 0600, 1);
    if (sem == SEM_FAILED) {
        JobReport().SayErrno("sem_open");
        JobFail(-1);
    }
    int rc = pthread_mutexattr_init(&mutexAttr);
    if (rc != 0) {
        // The pthread calls return their error instead of setting errno, so it is stored there
        // before SayErrno() reports it.
        errno = rc;
        JobReport().SayErrno("pthread_mutexattr_init");
    } else {
        rc = pthread_mutex_init(&mutex, &mutexAttr);
        if (rc != 0) {
            errno = rc;
            JobReport().SayErrno("pthread_mutex_init");
            pthread_mutexattr_destroy(&mutexAttr);
        }
    }
    // JobFail() throws, and a destructor does not run for an object whose constructor threw, so
    // the semaphore is closed and unlinked by hand first.
    if (rc != 0) {
        sem_close(sem);
        sem_unlink(semName.c_str());
        JobFail(rc);
    }
}

// The control thread uses the semaphore and the mutex until it ends, so it must have been joined
// before this runs. Clearing the list drops only the pointers; no job is destroyed here.
JobQueue::~JobQueue() {
    if (sem_close(sem) != 0) JobReport().SayErrno("sem_close");
    if (sem_unlink(semName.c_str()) != 0) JobReport().SayErrno("sem_unlink");
    pthread_mutex_destroy(&mutex);
    pthread_mutexattr_destroy(&mutexAttr);
    queue.clear();
}

int JobQueue::start() {
    int rc = pthread_create(&thCtrl, nullptr, runCtrlThread, this);
    ctrlStarted = rc == 0;
    return rc;
}

// The flag is cleared before joining because a thread may be joined only once; a second call, or
// one after a failed start(), returns 0. The wait ends only after stop() has cleared runFlag.
int JobQueue::join() {
    if (!ctrlStarted) return 0;
    ctrlStarted = false;
    return pthread_join(thCtrl, nullptr);
}

// Destroys the jobs that are not running and cancels the rest without waiting for them. The
// threads of running jobs are recorded here because their finish events no longer record them once
// runFlag is 0; the control thread joins them in waitForCanceledJobs().
int JobQueue::stop() {
    pthread_mutex_lock(&mutex);
    for (auto it = queue.begin(); it != queue.end();) {
        Job* job = *it;
        if (job->getState() != JOB_RUNNING) {
            it = queue.erase(it);
            jobDestroy(job);
            continue;
        }
        canceledThreads.push_back(job->getThread());
        if (!job->isCanceled()) job->cancel();
        ++it;
    }
    scanPos = queue.end();
    runFlag = 0;
    // Wakes the control thread if it is blocked in sem_wait, so that it sees runFlag at 0 and
    // leaves its loop.
    postSem(1);
    pthread_mutex_unlock(&mutex);
    return 0;
}

// The callback and the queue are set before the job is listed, because the control thread may
// start it as soon as the event has been handled.
int JobQueue::addJob(Job* job) {
    if (job == nullptr) return -1;
    job->setEventCallback(&JobQueue::queueCallback);
    job->setQueue(this);
    JobEvnt evnt;
    evnt.job = job;
    evnt.type = QEVNT_ADD_JOB;
    return evntHandler(&evnt);
}

// On success the job has left the list and belongs to the caller; otherwise job is null and the
// result is 1 (running) or 2 (not found).
int JobQueue::deleteJob(uint64_t id, Job*& job) {
    JobEvnt evnt;
    evnt.type = QEVNT_DELETE_JOB;
    evnt.id = id;
    int rc = evntHandler(&evnt);
    job = rc == 0 ? evnt.removedJob : nullptr;
    return rc;
}

int JobQueue::deleteJobReverse(uint64_t id, Job*& job) {
    JobEvnt evnt;
    evnt.type = QEVNT_DELETE_JOB_REVERSE;
    evnt.id = id;
    int rc = evntHandler(&evnt);
    job = rc == 0 ? evnt.removedJob : nullptr;
    return rc;
}

int JobQueue::cancelJob(uint64_t id) {
    JobEvnt evnt;
    evnt.type = QEVNT_CANCEL_JOB;
    evnt.id = id;
    return evntHandler(&evnt);
}

int JobQueue::moveJobUp(uint64_t id) {
    JobEvnt evnt;
    evnt.type = QEVNT_MOVE_JOB_UP;
    evnt.id = id;
    return evntHandler(&evnt);
}

int JobQueue::moveJobDown(uint64_t id) {
    JobEvnt evnt;
    evnt.type = QEVNT_MOVE_JOB_DOWN;
    evnt.id = id;
    return evntHandler(&evnt);
}

// The count travels in the event's id field. Lowering it stops no running job; new ones start only
// after runningCount has dropped below it.
int JobQueue::setConcurrentJobCnt(uint32_t count) {
    JobEvnt evnt;
    evnt.type = QEVNT_SET_CONCURRENT;
    evnt.id = count;
    return evntHandler(&evnt);
}

uint32_t JobQueue::getRunningCount() {
    pthread_mutex_lock(&mutex);
    uint32_t n = runningCount;
    pthread_mutex_unlock(&mutex);
    return n;
}

uint32_t JobQueue::getConcurrentJobCnt() {
    pthread_mutex_lock(&mutex);
    uint32_t n = concurrentJobCnt;
    pthread_mutex_unlock(&mutex);
    return n;
}

size_t JobQueue::getQueuedCount() {
    pthread_mutex_lock(&mutex);
    size_t n = queue.size();
    pthread_mutex_unlock(&mutex);
    return n;
}

void JobQueue::postSem(uint32_t times) {
    for (uint32_t i = 0; i < times; ++i)
        sem_post(sem);
}

// The mutex is held for the whole event, evntCallback included, so that callback must not call a
// method of this queue that locks it again.
int JobQueue::evntHandler(JobEvnt* evnt) {
    if (evnt == nullptr) return -2;
    pthread_mutex_lock(&mutex);
    evnt->result = 0;
    int rc = 0;
    switch (evnt->type) {
    case QEVNT_SET_CONCURRENT: {
        uint32_t count = uint32_t(evnt->id);
        uint32_t old = concurrentJobCnt;
        concurrentJobCnt = count;
        if (count > old) {
            uint32_t waiting = uint32_t(std::count_if(queue.begin(), queue.end(),
                                                      [](Job* j) { return j->getState() == JOB_WAITING; }));
            // One post for each job that can now start: going from 1 to 4 with two jobs waiting
            // gives min(3, 2) = 2 posts.
            postSem(std::min(count - old, waiting));
        }
        break;
    }
    case QEVNT_ADD_JOB:
        rc = _addJob(evnt);
        // With no free slot no post is needed, since the next job to finish posts one.
        if (rc == 0 && runningCount < concurrentJobCnt) postSem(1);
        break;
    case QEVNT_DELETE_JOB:
    case QEVNT_DELETE_JOB_REVERSE:
    case QEVNT_CANCEL_JOB:
    case QEVNT_MOVE_JOB_UP:
    case QEVNT_MOVE_JOB_DOWN: {
        Handler h = handlers[evnt->type];
        rc = h ? (this->*h)(evnt) : -3;
        break;
    }
    case QEVNT_JOB_STARTED: {
        Job* job = evnt->job;
        if (evntCallback) evntCallback(evnt);
        // The refusal reaches the starting thread through evnt->result, while the return code
        // stays 0. Marking the job refused keeps it from blocking later jobs that write the same
        // file.
        if (job && checkConflictRunningJobs(job)) {
            evnt->result = 17;
            job->setRefused();
        }
        break;
    }
    case QEVNT_JOB_FINISHED: {
        Job* job = evnt->job;
        if (job == nullptr) {
            rc = -1;
            break;
        }
        // The state must change first, because _deleteJob() refuses a running job with 1 and would
        // leave it in the list. The id and thread are read now, since the job may be destroyed
        // below.
        job->setState(JOB_FINISHED);
        evnt->id = job->getId();
        pthread_t thread = job->getThread();
        _deleteJob(job);
        if (runFlag) {
            // The thread is joined by the control thread once it has ended.
            finishedThreads.push_back(thread);
            if (runningCount > 0) --runningCount;
            // The session side destroys the job; it is not touched after this call.
            if (evntCallback)
                evntCallback(evnt);
            else
                jobDestroy(job);
            // One wake-up both starts the next waiting job (when a slot is free) and lets the
            // control thread reap the finished thread.
            postSem(1);
        } else {
            // Stopping: the thread is in the cancelled list already.
            jobDestroy(job);
        }
        break;
    }
    default:
        evnt->result = -3;
        JobReport().Say("Invalid ctrl event\n");
        rc = -3;
        break;
    }
    pthread_mutex_unlock(&mutex);
    return rc;
}

// Types below QEVNT_PASS_THROUGH change the queue and go through evntHandler(); the others go
// straight to evntCallback, without the mutex. An event lacking a job or a queue is ignored with
// 0.
int JobQueue::queueCallback(JobEvnt* evnt) {
    if (evnt == nullptr || evnt->job == nullptr || evnt->job->getQueue() == nullptr) return 0;
    JobQueue* q = evnt->job->getQueue();
    if (evnt->type < QEVNT_PASS_THROUGH) return q->evntHandler(evnt);
    if (q->evntCallback) return q->evntCallback(evnt);
    return 0;
}

int JobQueue::_addJob(JobEvnt* evnt) {
    if (evnt->job == nullptr) return -1;
    queue.push_back(evnt->job);
    return 0;
}

// Looks only at the first job with this id: if that one runs, the answer is 1 even when a later
// duplicate is waiting. scanPos is reset because it may point at the erased entry.
int JobQueue::_deleteJob(JobEvnt* evnt) {
    auto it = std::find_if(queue.begin(), queue.end(), [&](Job* j) { return j->getId() == evnt->id; });
    if (it == queue.end()) return 2;
    if ((*it)->getState() == JOB_RUNNING) return 1;
    evnt->removedJob = *it;
    queue.erase(it);
    scanPos = queue.end();
    return 0;
}

int JobQueue::_deleteJob(Job* job) {
    auto it = std::find(queue.begin(), queue.end(), job);
    if (it == queue.end()) return 2;
    if (job->getState() == JOB_RUNNING) return 1;
    queue.erase(it);
    scanPos = queue.end();
    return 0;
}

// Searches from the back and passes over running jobs, so of several jobs with one id the last one
// not running is removed. The result is 1 if only running ones matched and 2 if none did.
int JobQueue::_deleteJobReverse(JobEvnt* evnt) {
    bool runningMatch = false;
    for (auto it = queue.end(); it != queue.begin();) {
        --it;
        Job* job = *it;
        if (job->getId() != evnt->id) continue;
        if (job->getState() == JOB_RUNNING) {
            runningMatch = true;
            continue;
        }
        evnt->removedJob = job;
        queue.erase(it);
        scanPos = queue.end();
        return 0;
    }
    return runningMatch ? 1 : 2;
}

// Cancels each running job with this id; a waiting one does not count and gives 2. A canceled job
// stays listed until its finish event arrives.
int JobQueue::_cancelJob(JobEvnt* evnt) {
    int cancelled = 0;
    for (Job* job : queue) {
        if (job->getId() == evnt->id && job->getState() == JOB_RUNNING) {
            job->cancel();
            ++cancelled;
        }
    }
    return cancelled ? 0 : 2;
}

// Only two waiting neighbours are swapped, which keeps running jobs at the front, as
// checkConflictRunningJobs() relies on. With A running and B, C waiting, moving C up gives A, C,
// B, while moving B up returns 1. A job already first returns 3.
int JobQueue::_moveJobUp(JobEvnt* evnt) {
    if (queue.empty()) return 2;
    auto it = std::find_if(queue.begin(), queue.end(), [&](Job* j) { return j->getId() == evnt->id; });
    if (it == queue.end()) return 2;
    if (it == queue.begin()) return 3;
    auto prev = std::prev(it);
    if ((*it)->getState() != JOB_WAITING || (*prev)->getState() != JOB_WAITING) return 1;
    std::iter_swap(it, prev);
    return 0;
}

int JobQueue::_moveJobDown(JobEvnt* evnt) {
    if (queue.empty()) return 2;
    auto it = std::find_if(queue.begin(), queue.end(), [&](Job* j) { return j->getId() == evnt->id; });
    if (it == queue.end()) return 2;
    auto next = std::next(it);
    if (next == queue.end()) return 3;
    if ((*it)->getState() != JOB_WAITING || (*next)->getState() != JOB_WAITING) return 1;
    std::iter_swap(it, next);
    return 0;
}

// The scan may stop at the first job that is not running, since running ones stand at the front.
// If jobs with start numbers 4 and 5 write the same file, 5 is in conflict and 4 is not; jobs
// sharing an id never conflict.
bool JobQueue::checkConflictRunningJobs(Job* job) {
    const std::string& path = job->getOutputPath();
    // A job that writes no output cannot be in conflict.
    if (path.empty()) return false;
    // Jobs started later do not count: of several jobs started together (whose threads report
    // their start in any order) the one started first keeps the file, and only it. A refused job
    // writes nothing, so it blocks nobody. Two spellings of one file are one output.
    for (scanPos = queue.begin(); scanPos != queue.end() && (*scanPos)->getState() == JOB_RUNNING;
         ++scanPos) {
        Job* other = *scanPos;
        if (other->getId() != job->getId() && !other->isRefused() &&
            other->getStartSeq() < job->getStartSeq() && FileUtil::sameFile(other->getOutputPath(), path))
            return true;
    }
    return false;
}

// The caller holds the mutex and has checked that a slot is free.
void JobQueue::startNextJob() {
    for (scanPos = queue.begin(); scanPos != queue.end(); ++scanPos)
        if ((*scanPos)->getState() == JOB_WAITING) break;
    if (scanPos == queue.end()) return;
    Job* job = *scanPos;
    // The new thread needs the queue mutex (held here) before it can report anything.
    job->setState(JOB_RUNNING);
    job->setStartSeq(++startCount);
    ++runningCount;
    if (job->run() == 0) return;

    // The thread could not be started: the job leaves the queue and its client is told.
    --runningCount;
    job->setState(JOB_FINISHED);
    queue.erase(scanPos);
    scanPos = queue.end();
    job->setError(ERROR_QUEUE_ALLOCATION);
    char head[32];
    snprintf(head, sizeof(head), "Error %5d - ", ERROR_QUEUE_ALLOCATION);
    job->setCompletionMsg(std::string(head) + getErrorMsg(ERROR_QUEUE_ALLOCATION));
    JobReport().Say("Error: job thread could not be started\n");
    // The event goes straight to the callback because evntHandler() would lock the mutex that is
    // already held.
    JobEvnt evnt;
    evnt.job = job;
    evnt.type = QEVNT_JOB_FINISHED;
    evnt.id = job->getId();
    if (evntCallback)
        evntCallback(&evnt);
    else
        jobDestroy(job);
    bool waiting =
        std::any_of(queue.begin(), queue.end(), [](Job* j) { return j->getState() == JOB_WAITING; });
    // The failed start used up its wake-up, so another is posted; otherwise a waiting job could
    // stay idle with a slot free.
    if (waiting && runningCount < concurrentJobCnt) postSem(1);
}

// The list is taken over under the mutex but joined without it, so jobs and clients can use the
// queue while a thread winds down.
void JobQueue::reapFinishedJobs() {
    pthread_mutex_lock(&mutex);
    std::list<pthread_t> done;
    done.swap(finishedThreads);
    pthread_mutex_unlock(&mutex);
    for (pthread_t t : done)
        pthread_join(t, nullptr);
}

// Also takes threads that finished before stop() but were not yet reaped. The mutex must be free
// during the joins, because canceled jobs need it to report their finish.
void JobQueue::waitForCanceledJobs() {
    pthread_mutex_lock(&mutex);
    std::list<pthread_t> threads;
    threads.swap(canceledThreads);
    threads.splice(threads.end(), finishedThreads);
    pthread_mutex_unlock(&mutex);
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
}

void* JobQueue::runCtrlThread(void* arg) {
    JobQueue* self = static_cast<JobQueue*>(arg);
    for (;;) {
        if (sem_wait(self->sem) != 0 && errno != EINTR) {
            JobReport().SayErrno("sem_wait");
            // The pause keeps a lasting semaphore error from turning the loop into a busy one. An
            // interrupted wait simply makes an extra pass.
            usleep(10000);
        }
        self->reapFinishedJobs();
        pthread_mutex_lock(&self->mutex);
        if (!self->runFlag) {
            pthread_mutex_unlock(&self->mutex);
            break;
        }
        if (self->runningCount < self->concurrentJobCnt) self->startNextJob();
        pthread_mutex_unlock(&self->mutex);
    }
    // Job threads are joined before this thread ends, so once join() returns none of them uses the
    // queue any more.
    self->waitForCanceledJobs();
    JobReport().Say("JobQueue exit runCtrlThread\n");
    return nullptr;
}
