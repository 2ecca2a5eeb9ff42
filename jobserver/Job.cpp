/*
 * Runs a job on a thread of its own and reports its start and finish through a callback. A
 * Transaction is a job made of operations, which it owns, runs in order and unwinds in reverse.
 */
#include "jobserver/internal/Job.h"

#include <cstdio>
#include <new>

Job::Job(uint64_t id_)
    : evntCallback(nullptr), id(id_), error(0), thread(), cancelFlag(0), queue(nullptr),
      state(JOB_WAITING), startTime{}, endTime{}, processTime(0), startSeq(0), refused(false) {}

Job::~Job() {
    // The thread works on this object, so a running job is waited for before its members go away.
    if (state == JOB_RUNNING) pthread_join(thread, nullptr);
}

int Job::run() {
    int rc = pthread_create(&thread, nullptr, jobThread, this);
    if (rc != 0) error = rc;
    return rc;
}

void Job::markJobStartTime() {
    gettimeofday(&startTime, nullptr);
}

void Job::markJobEndTime() {
    gettimeofday(&endTime, nullptr);
}

uint64_t Job::getJobProcessTime_ms() {
    int64_t sec = int64_t(endTime.tv_sec) - int64_t(startTime.tv_sec);
    int64_t usec = int64_t(endTime.tv_usec) - int64_t(startTime.tv_usec);
    // Borrows a second: from 10.9 s to 12.1 s the differences are 2 s and -800000 us, which become
    // 1 s and 200000 us, so 1200 ms.
    if (endTime.tv_usec < startTime.tv_usec) {
        sec -= 1;
        usec += 1000000;
    }
    processTime = uint64_t(sec * 1000 + usec / 1000);
    return processTime;
}

// A non-zero result from the started event skips process and becomes the job's error; the finished
// event is sent either way. Exceptions stop here, since one leaving a thread function would end
// the program.
void* Job::jobThread(void* arg) {
    Job* job = static_cast<Job*>(arg);
    JobEvntCallback cb = job->evntCallback;

    JobEvnt evnt;
    evnt.job = job;
    evnt.type = QEVNT_JOB_STARTED;
    if (cb) cb(&evnt);

    if (evnt.result != 0) {
        job->error = evnt.result;
    } else {
        try {
            job->error = job->process();
        } catch (long e) {
            job->error = int(e);
        } catch (int e) {
            job->error = e;
        } catch (...) {
            job->error = 5;
        }
    }

    JobEvnt done;
    done.job = job;
    done.type = QEVNT_JOB_FINISHED;
    // The job may be destroyed inside this call: nothing touches it afterwards.
    if (cb) cb(&done);
    return nullptr;
}

Transaction::Transaction(uint64_t id_) : Job(id_), current(0) {}

Transaction::~Transaction() {
    for (Operation* op : operations)
        delete op;
}

namespace {
// Runs one step of an operation; a thrown number is its result, anything else 18.
template <typename F> int guarded(F&& step) {
    try {
        return step();
    } catch (long e) {
        return int(e);
    } catch (int e) {
        return e;
    } catch (...) {
        return 18;
    }
}
} // namespace

// If the second of three operations fails, the second and then the first are reverted and
// uninitialized, and the third is not touched. On success there is no revert, only uninitialize.
int Transaction::process() {
    processStart();
    markJobStartTime();
    void* context = nullptr;
    int result = 0;
    size_t reached = 0;
    for (current = 0; current < operations.size(); ++current) {
        Operation* op = operations[current];
        reached = current + 1;
        result = guarded([&] { return op->initialize(); });
        if (result == 0) result = guarded([&] { return op->process(context); });
        if (result != 0) break;
    }
    // Unwind the operations reached, last first. A failure while unwinding does not replace
    // the result that caused it.
    for (size_t i = reached; i-- > 0;) {
        Operation* op = operations[i];
        if (result != 0) guarded([&] { return op->revert(); });
        guarded([&] { return op->uninitialize(); });
    }
    markJobEndTime();
    processComplete(result);
    return result;
}

// The exchange lets just the first call reach the operations; later ones return 0 at once.
int Transaction::cancel() {
    if (cancelFlag.exchange(1) != 0) return 0;
    return guarded([&] {
        for (Operation* op : operations)
            op->cancel();
        return 0;
    });
}
