// The process-wide job queue behind the queue interface functions.
#include "jobserver/internal/JobQueue.h"
#include "jobserver/internal/SessionCtrlBlk.h"
#include "graph/AutomParse.h"
#include "graph/KtlHDEncoder.h"
#include "jobserver/JobReport.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <string>

namespace {
std::atomic<JobQueue*> pQueue{nullptr};
pthread_t queueCtrlThreadId;
// Result of a queue command when no queue is open.
const int NO_QUEUE = 5;
} // namespace

int queueIfOpen() {
    int rc = KtlHDEncoder::mutexInitialize();
    if (rc != 0) return rc;
    rc = AutomParse::mutexInitialize();
    if (rc != 0) {
        KtlHDEncoder::mutexUninitialize();
        return rc;
    }
    JobQueue* q = nullptr;
    try {
        // The semaphore's name carries the process id: two servers on one host (each on its own
        // listen address) would otherwise share one semaphore, and a wake-up meant for one
        // queue could be taken by the other's control thread, leaving a job that never starts.
        const std::string semName = std::string(JOB_QUEUE_SEM_NAME) + "." + std::to_string(getpid());
        q = new JobQueue(semName.c_str());
    } catch (const std::bad_alloc& e) {
        JobReport().Say("Error: job queue allocation %s\n", e.what());
        rc = 5;
    } catch (long e) {
        rc = int(e);
    }
    if (rc == 0) {
        q->setEventCallback(queueIfCallback);
        rc = q->start();
        if (rc == 0) {
            queueCtrlThreadId = q->getCtrlThread();
            pQueue = q;
            return 0;
        }
        delete q;
    }
    AutomParse::mutexUninitialize();
    KtlHDEncoder::mutexUninitialize();
    return rc;
}

int queueIfClose() {
    if (JobQueue* q = pQueue.exchange(nullptr)) {
        q->stop();
        q->join();
        delete q;
    }
    AutomParse::mutexUninitialize();
    KtlHDEncoder::mutexUninitialize();
    return 0;
}

int queueIfSetConcurrentJobCnt(uint32_t count) {
    JobQueue* q = pQueue;
    return q ? q->setConcurrentJobCnt(count) : NO_QUEUE;
}

int queueIfAddJob(Job* job) {
    JobQueue* q = pQueue;
    return q ? q->addJob(job) : NO_QUEUE;
}

int queueIfCancelJob(uint64_t id) {
    JobQueue* q = pQueue;
    return q ? q->cancelJob(id) : NO_QUEUE;
}

int queueIfRemoveJob(uint64_t id, Job*& job) {
    job = nullptr;
    JobQueue* q = pQueue;
    return q ? q->deleteJob(id, job) : NO_QUEUE;
}

int queueIfRemoveJobReverse(uint64_t id, Job*& job) {
    job = nullptr;
    JobQueue* q = pQueue;
    return q ? q->deleteJobReverse(id, job) : NO_QUEUE;
}

int queueIfMoveJobUp(uint64_t id) {
    JobQueue* q = pQueue;
    return q ? q->moveJobUp(id) : NO_QUEUE;
}

int queueIfMoveJobDown(uint64_t id) {
    JobQueue* q = pQueue;
    return q ? q->moveJobDown(id) : NO_QUEUE;
}
