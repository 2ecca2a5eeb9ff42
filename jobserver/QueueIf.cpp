// The process-wide job queue behind the queue interface functions.
#include "jobserver/JobQueue.h"
#include "jobserver/SessionCtrlBlk.h"
#include "graph/AutomParse.h"
#include "graph/KtlHDEncoder.h"

#include <cstdio>
#include <new>

namespace {
JobQueue* pQueue = nullptr;
pthread_t queueCtrlThreadId;
} // namespace

int queueIfOpen() {
    int rc = KtlHDEncoder::mutexInitialize();
    if (rc != 0) return rc;
    rc = AutomParse::mutexInitialize();
    if (rc != 0) {
        KtlHDEncoder::mutexUninitialize();
        return rc;
    }
    try {
        pQueue = new JobQueue();
    } catch (const std::bad_alloc& e) {
        printf("Error: job queue allocation %s\n", e.what());
        rc = 5;
    } catch (long e) {
        rc = int(e);
    }
    if (rc == 0) {
        pQueue->setEventCallback(queueIfCallback);
        rc = pQueue->start();
        if (rc == 0) {
            queueCtrlThreadId = pQueue->getCtrlThread();
            return 0;
        }
        delete pQueue;
        pQueue = nullptr;
    }
    AutomParse::mutexUninitialize();
    KtlHDEncoder::mutexUninitialize();
    return rc;
}

int queueIfClose() {
    if (pQueue) {
        pQueue->stop();
        pQueue->join();
        delete pQueue;
        pQueue = nullptr;
    }
    AutomParse::mutexUninitialize();
    KtlHDEncoder::mutexUninitialize();
    return 0;
}

int queueIfSetConcurrentJobCnt(uint32_t count) {
    return pQueue ? pQueue->setConcurrentJobCnt(count) : -1;
}

int queueIfAddJob(Job* job) {
    return pQueue ? pQueue->addJob(job) : -1;
}

int queueIfCancelJob(uint64_t id) {
    return pQueue ? pQueue->cancelJob(id) : -1;
}

int queueIfRemoveJob(uint64_t id, Job*& job) {
    job = nullptr;
    return pQueue ? pQueue->deleteJob(id, job) : -1;
}

int queueIfRemoveJobReverse(uint64_t id, Job*& job) {
    job = nullptr;
    return pQueue ? pQueue->deleteJobReverse(id, job) : -1;
}

int queueIfMoveJobUp(uint64_t id) {
    return pQueue ? pQueue->moveJobUp(id) : -1;
}

int queueIfMoveJobDown(uint64_t id) {
    return pQueue ? pQueue->moveJobDown(id) : -1;
}
