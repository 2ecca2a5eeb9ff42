// The job queue, its control thread and the procedural queue interface.
#pragma once

#include "jobserver/internal/Job.h"

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>

// Name of the queue's named semaphore.
extern const char* const JOB_QUEUE_SEM_NAME;

// Holds the jobs in submission order and starts them on job threads, never more at once than
// the concurrency count. Every change and every job start and end is an event executed under
// the queue mutex; a control thread waits on a named semaphore and starts the next waiting job.
//
// Handler results: 0 done; 1 refused (a job involved is not waiting, or only running jobs
// match); 2 no such job or an empty queue; 3 already first (up) or last (down); -1 no job;
// -2 no event; -3 invalid type.
class JobQueue {
  public:
    // Opens (creates, mode 0600, initial value 1) the named semaphore and the mutex. Throws a
    // long on failure. The name may be changed for a queue that must not meet a running server.
    explicit JobQueue(const char* semName = JOB_QUEUE_SEM_NAME);
    // Closes and unlinks the semaphore; the jobs themselves have been dealt with by stop().
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Starts the control thread; the thread-creation result.
    int start();
    // Destroys the waiting jobs, cancels the running ones and lets the control thread end once
    // it has joined their threads. 0.
    int stop();
    // Joins the control thread (after stop). 0, or the join result.
    int join();

    int addJob(Job* job);
    int deleteJob(uint64_t id, Job*& job);
    int deleteJobReverse(uint64_t id, Job*& job);
    int cancelJob(uint64_t id);
    int moveJobUp(uint64_t id);
    int moveJobDown(uint64_t id);
    int setConcurrentJobCnt(uint32_t count);

    int evntHandler(JobEvnt* evnt);
    // The callback every job calls: types below 10 go to its queue's evntHandler, 10 and up
    // straight to the queue's event callback without the queue mutex.
    static int queueCallback(JobEvnt* evnt);

    void setEventCallback(JobEvntCallback cb) { evntCallback = cb; }
    pthread_t getCtrlThread() const { return thCtrl; }

    // Snapshot for diagnostics and tests.
    uint32_t getRunningCount();
    uint32_t getConcurrentJobCnt();
    size_t getQueuedCount();

  private:
    using Handler = int (JobQueue::*)(JobEvnt*);

    int _addJob(JobEvnt* evnt);
    int _deleteJob(JobEvnt* evnt);
    int _deleteJob(Job* job);
    int _deleteJobReverse(JobEvnt* evnt);
    int _cancelJob(JobEvnt* evnt);
    int _moveJobUp(JobEvnt* evnt);
    int _moveJobDown(JobEvnt* evnt);

    // True when a running job of another id, started before this one and not refused itself,
    // writes the same output file.
    bool checkConflictRunningJobs(Job* job);
    void waitForCanceledJobs();
    void reapFinishedJobs();
    void postSem(uint32_t times);
    void startNextJob();
    static void* runCtrlThread(void* arg);

    Handler handlers[16];
    std::deque<Job*> queue;
    std::deque<Job*>::iterator scanPos;
    std::list<pthread_t> canceledThreads;
    std::list<pthread_t> finishedThreads;
    pthread_t thCtrl;
    bool ctrlStarted;
    sem_t* sem;
    std::string semName;
    pthread_mutex_t mutex;
    pthread_mutexattr_t mutexAttr;
    uint32_t runningCount;
    uint32_t concurrentJobCnt;
    uint64_t startCount; // jobs started so far: the start order of the next job less one
    std::atomic<int> runFlag;
    JobEvntCallback evntCallback;
};

// Process-wide queue interface. All return 0 on success.
int queueIfOpen();
int queueIfClose();
int queueIfSetConcurrentJobCnt(uint32_t count);
int queueIfAddJob(Job* job);
int queueIfCancelJob(uint64_t id);
int queueIfRemoveJob(uint64_t id, Job*& job);
int queueIfRemoveJobReverse(uint64_t id, Job*& job);
int queueIfMoveJobUp(uint64_t id);
int queueIfMoveJobDown(uint64_t id);
