/*
 * Checks how a transaction runs its operations, how a job's thread and duration behave, and how
 * the job factory creates, numbers and destroys jobs. Operations and transaction append to one
 * shared log, so the order of calls is compared along with the result. The thread test steers a
 * job through a callback that finds its data in a global, and reads the outcome after joining the
 * thread. The factory tests swap the encode builder and compare ids with a starting value, since
 * the counter carries over from test to test.
 */
#include "jobserver/internal/Job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// What an operation does in each step: 0 success, another number fails with it, and the
// special values throw.
constexpr int THROW_LONG = -1000;
constexpr int THROW_OTHER = -2000;

struct Step {
    int init = 0;
    int proc = 0;
};

class RecordingOp : public Operation {
  public:
    // The log is held by reference and shared with the transaction, so each test declares it first
    // and it outlives both.
    RecordingOp(std::string n, Step s, std::vector<std::string>& log)
        : name(std::move(n)), step(s), log(log) {}
    int initialize() override { return act("init", step.init); }
    int uninitialize() override { return act("uninit", 0); }
    int process(void*& context) override {
        // The context reaches the later operations.
        if (context == nullptr) context = this;
        // Shows that one context is handed along: the first operation finds null and logs "=self",
        // the second finds the first one's address and logs "=other".
        log.push_back(name + ".ctx" + (context == this ? "=self" : "=other"));
        return act("proc", step.proc);
    }
    int cancel() override {
        ++cancels;
        return act("cancel", 0);
    }
    int revert() override { return act("revert", 0); }

    int cancels = 0;

  private:
    int act(const char* what, int result) {
        // Logged before the throw, so that a step ending in an exception still leaves its entry.
        log.push_back(name + "." + what);
        if (result == THROW_LONG) throw 3005L;
        if (result == THROW_OTHER) throw std::runtime_error("boom");
        return result;
    }
    std::string name;
    Step step;
    std::vector<std::string>& log;
};

class RecordingTransaction : public Transaction {
  public:
    RecordingTransaction(std::vector<std::string>& log) : Transaction(7), log(log) {}
    void processStart() override { log.push_back("start"); }
    void processComplete(int32_t result) override { log.push_back("complete " + std::to_string(result)); }

  private:
    std::vector<std::string>& log;
};

// An operation that fails is itself reverted and uninitialized before the ones ahead of it, and
// one not yet reached gets no call: when a fails in process, nothing of b is logged. A thrown long
// becomes the result (3005), another exception becomes 18, and processComplete receives the value
// that process returns.
TEST(Transaction, OperationsRunInOrderAndUnwindInReverse) {
    struct Case {
        const char* name;
        Step first, second;
        int result;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"success",
         {},
         {},
         0,
         {"start", "a.init", "a.ctx=self", "a.proc", "b.init", "b.ctx=other", "b.proc", "b.uninit",
          "a.uninit", "complete 0"}},
        {"second fails in initialize",
         {},
         {8026, 0},
         8026,
         {"start", "a.init", "a.ctx=self", "a.proc", "b.init", "b.revert", "b.uninit", "a.revert", "a.uninit",
          "complete 8026"}},
        {"first fails in process",
         {0, 3030},
         {},
         3030,
         {"start", "a.init", "a.ctx=self", "a.proc", "a.revert", "a.uninit", "complete 3030"}},
        {"second throws a number",
         {},
         {0, THROW_LONG},
         3005,
         {"start", "a.init", "a.ctx=self", "a.proc", "b.init", "b.ctx=other", "b.proc", "b.revert",
          "b.uninit", "a.revert", "a.uninit", "complete 3005"}},
        {"first throws something else",
         {THROW_OTHER, 0},
         {},
         18,
         {"start", "a.init", "a.revert", "a.uninit", "complete 18"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> log;
        RecordingTransaction t(log);
        t.addOperation(new RecordingOp("a", c.first, log));
        t.addOperation(new RecordingOp("b", c.second, log));
        EXPECT_EQ(t.process(), c.result) << c.name;
        EXPECT_EQ(log, c.log) << c.name;
    }
}

// Cancelling needs no earlier process call and asks the operations in the order they were added.
TEST(Transaction, CancelAsksEveryOperationOnce) {
    std::vector<std::string> log;
    RecordingTransaction t(log);
    auto* a = new RecordingOp("a", {}, log);
    auto* b = new RecordingOp("b", {}, log);
    t.addOperation(a);
    t.addOperation(b);
    EXPECT_FALSE(t.isCanceled());
    EXPECT_EQ(t.cancel(), 0);
    EXPECT_TRUE(t.isCanceled());
    EXPECT_EQ(t.cancel(), 0); // already cancelled: nothing more happens
    EXPECT_EQ(a->cancels, 1);
    EXPECT_EQ(b->cancels, 1);
    EXPECT_EQ(log, (std::vector<std::string>{"a.cancel", "b.cancel"}));
}

class ThrowingCancelOp : public RecordingOp {
  public:
    using RecordingOp::RecordingOp;
    int cancel() override { throw 1018L; }
};

TEST(Transaction, NumberThrownByACancelIsReturned) {
    std::vector<std::string> log;
    RecordingTransaction t(log);
    t.addOperation(new ThrowingCancelOp("a", {}, log));
    t.addOperation(new RecordingOp("b", {}, log));
    EXPECT_EQ(t.cancel(), 1018);
    EXPECT_TRUE(log.empty()); // the loop ended at the first operation
}

class TimedJob : public Job {
  public:
    TimedJob() : Job(1) {}
    int process() override { return 0; }
    int cancel() override { return 0; }
    void setTimes(long s0, long us0, long s1, long us1) {
        startTime = {s0, us0};
        endTime = {s1, us1};
    }
};

// From 1.9 s to 3.1 s the microseconds differ by -800000, so a second is borrowed: 1 s and 200000
// us, 1200 ms. Fractions are cut, not rounded: 999999 us gives 999.
TEST(Job, ProcessTimeBorrowsASecond) {
    struct Case {
        long s0, us0, s1, us1;
        uint64_t ms;
    };
    for (const Case& c : std::vector<Case>{{1, 900000, 3, 100000, 1200},
                                           {10, 0, 10, 999999, 999},
                                           {5, 500000, 5, 500000, 0},
                                           {0, 999999, 3600, 0, 3599000}}) {
        TimedJob j;
        j.setTimes(c.s0, c.us0, c.s1, c.us1);
        EXPECT_EQ(j.getJobProcessTime_ms(), c.ms) << c.s0 << "." << c.us0 << " -> " << c.s1 << "." << c.us1;
    }
}

// Job thread: event 8, process unless refused, event 9.
struct ThreadProbe {
    std::vector<int> types;
    int refuseWith = 0;
    std::atomic<bool> done{false};
};
// The callback receives just the event, so it reaches the current case's probe through this
// global, which must be set before run and stay valid until the join.
ThreadProbe* probe = nullptr;

// The result written into the start event decides whether the job goes on: 0 lets process run,
// another value becomes the job's error. The types vector has no lock, so it is read after the
// join.
int probeCallback(JobEvnt* e) {
    probe->types.push_back(e->type);
    if (e->type == QEVNT_JOB_STARTED) e->result = probe->refuseWith;
    if (e->type == QEVNT_JOB_FINISHED) probe->done = true;
    return 0;
}

class ThreadJob : public Job {
  public:
    explicit ThreadJob(int action) : Job(3), action(action) {}
    int process() override {
        ++calls;
        if (action == THROW_LONG) throw 3005L;
        if (action == THROW_OTHER) throw std::runtime_error("x");
        return action;
    }
    int cancel() override { return 0; }
    int action;
    int calls = 0;
};

// A refused job skips process (calls stays 0) but still reports its end, so both events are
// expected in every case. An exception that is not a number gives 5 here, not the 18 of a
// transaction.
TEST(Job, ThreadReportsStartAndEndAndKeepsTheResult) {
    struct Case {
        const char* name;
        int refuse, action, error, calls;
    };
    for (const Case& c : std::vector<Case>{{"success", 0, 0, 0, 1},
                                           {"error", 0, 3026, 3026, 1},
                                           {"thrown number", 0, THROW_LONG, 3005, 1},
                                           {"other exception", 0, THROW_OTHER, 5, 1},
                                           {"conflict", 17, 0, 17, 0}}) {
        ThreadProbe p;
        p.refuseWith = c.refuse;
        probe = &p;
        ThreadJob job(c.action);
        job.setEventCallback(probeCallback);
        ASSERT_EQ(job.run(), 0);
        // The thread uses the locals p and job, so it must have ended before they are read or go
        // out of scope.
        pthread_join(job.getThread(), nullptr);
        EXPECT_TRUE(p.done) << c.name;
        EXPECT_EQ(p.types, (std::vector<int>{QEVNT_JOB_STARTED, QEVNT_JOB_FINISHED})) << c.name;
        EXPECT_EQ(job.getError(), c.error) << c.name;
        EXPECT_EQ(job.calls, c.calls) << c.name;
        probe = nullptr;
    }
}

TEST(JobFactory, CreateChecksTheLetterAndTakesIds) {
    jobSetEncodeBuilder(nullptr);
    // A non-null value that is not dereferenced; the null check below then proves that a refused
    // call resets the pointer.
    Job* job = reinterpret_cast<Job*>(1);
    uint64_t before = jobGetId();
    EXPECT_EQ(jobCreate("X E foo", job), 4);
    EXPECT_EQ(job, nullptr);
    EXPECT_EQ(jobGetId(), before); // the counter has not moved
    EXPECT_EQ(jobCreate("", job), 4);
    EXPECT_EQ(jobCreate(nullptr, job), 4);
    EXPECT_EQ(jobGetId(), before);

    ASSERT_EQ(jobCreate("E \"/in/a.wav\" -o\"/out/x\"", job), 0);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->getId(), before);
    EXPECT_EQ(jobGetId(), before + 1);
    // The built-in encode job is an encode transaction; this command names no configuration
    // file, so the job fails at once with the parser's result.
    EXPECT_EQ(job->process(), 42);
    EXPECT_EQ(job->getCompletionMsg(), "Error    42 - Job Queue: Encode command has no configuration file");
    // Destroying clears the caller's pointer, and a null pointer gives the same return value of 1.
    EXPECT_EQ(jobDestroy(job), 1);
    EXPECT_EQ(job, nullptr);
    EXPECT_EQ(jobDestroy(job), 1);

    ASSERT_EQ(jobCreateDBE("E cmd", job, 555), 0);
    EXPECT_EQ(job->getId(), 555u);
    EXPECT_EQ(jobGetId(), before + 1); // folder-run jobs reuse the run's id
    jobDestroy(job);
    EXPECT_EQ(jobCreateDBE("F cmd", job, 555), 4);
    jobIncrementId();
    EXPECT_EQ(jobGetId(), before + 2);
}

std::string lastCommand;
Job* builderThrowingNumber(const TransactionData& d) {
    lastCommand = d.command;
    throw 41L;
}
Job* builderThrowingOther(const TransactionData&) {
    throw std::runtime_error("x");
}
Job* builderOutOfMemory(const TransactionData&) {
    throw std::bad_alloc();
}

// From jobCreate a thrown long comes back as the return value and another exception as -1.
// jobCreateDBE returns 6 for bad_alloc but lets a thrown long through to its caller.
TEST(JobFactory, BuildFailuresBecomeResultCodes) {
    Job* job = nullptr;
    uint64_t before = jobGetId();
    jobSetEncodeBuilder(builderThrowingNumber);
    EXPECT_EQ(jobCreate("E \"/a.wav\" -g0", job), 41);
    EXPECT_EQ(lastCommand, "\"/a.wav\" -g0"); // the command starts at byte 2
    EXPECT_EQ(jobGetId(), before + 1);        // the id is taken also when building fails
    jobSetEncodeBuilder(builderThrowingOther);
    EXPECT_EQ(jobCreate("E x", job), -1);
    EXPECT_EQ(job, nullptr);
    // A folder run gets the number for memory and the exception otherwise.
    jobSetEncodeBuilder(builderOutOfMemory);
    EXPECT_EQ(jobCreateDBE("E x", job, 9), 6);
    jobSetEncodeBuilder(builderThrowingNumber);
    EXPECT_THROW(jobCreateDBE("E x", job, 9), long);
    // The builder setting outlasts this test, so it is put back for the jobs of later ones.
    jobSetEncodeBuilder(nullptr);
}

TEST(JobFactory, IdsAreUniqueAcrossThreads) {
    // Sized before the threads start: each thread fills its own vector without a lock, and the
    // references they hold stay valid.
    std::vector<std::vector<uint64_t>> got(8);
    std::vector<std::thread> threads;
    for (auto& v : got)
        threads.emplace_back([&v] {
            for (int i = 0; i < 2000; ++i)
                v.push_back(jobTakeId());
        });
    for (auto& t : threads)
        t.join();
    std::set<uint64_t> all;
    for (auto& v : got)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 8u * 2000u);
}

} // namespace
