#include "jobserver/internal/JobQueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// What the jobs and the queue's event callback report to the test.
struct Probe {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint64_t> started; // ids in order of process() entry
    std::set<uint64_t> released;   // ids allowed to finish
    int running = 0;
    int maxRunning = 0;
    struct Ev {
        int type;
        uint64_t id;
        int error;
        std::string msg;
    };
    std::vector<Ev> events;
    std::vector<uint64_t> destroyed;

    template <typename P> bool waitUntil(P pred, std::chrono::milliseconds t = 5000ms) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, t, pred);
    }
    void release(uint64_t id) {
        std::lock_guard<std::mutex> l(m);
        released.insert(id);
        cv.notify_all();
    }
    size_t count(int type) {
        std::lock_guard<std::mutex> l(m);
        return size_t(
            std::count_if(events.begin(), events.end(), [&](const Ev& e) { return e.type == type; }));
    }
};
Probe* P = nullptr;

// A job that runs until the test releases it or it is cancelled.
class GateJob : public Job {
  public:
    GateJob(uint64_t id, std::string out = "", bool failThread = false) : Job(id), failThread(failThread) {
        outputPath = std::move(out);
    }
    ~GateJob() override {
        std::lock_guard<std::mutex> l(P->m);
        P->destroyed.push_back(id);
        P->cv.notify_all();
    }
    int process() override {
        std::unique_lock<std::mutex> l(P->m);
        P->started.push_back(id);
        P->maxRunning = std::max(P->maxRunning, ++P->running);
        P->cv.notify_all();
        P->cv.wait(l, [&] { return cancelFlag || P->released.count(id); });
        --P->running;
        P->cv.notify_all();
        return cancelFlag ? 1 : 0;
    }
    int cancel() override {
        std::lock_guard<std::mutex> l(P->m);
        cancelFlag = 1;
        P->cv.notify_all();
        return 0;
    }
    int run() override {
        if (failThread) {
            error = EAGAIN;
            return EAGAIN;
        }
        return Job::run();
    }

  private:
    bool failThread;
};

// Plays the session side: records the event, destroys a finished job.
int sessionSide(JobEvnt* e) {
    {
        std::lock_guard<std::mutex> l(P->m);
        P->events.push_back({e->type, e->job ? e->job->getId() : e->id, e->job ? e->job->getError() : 0,
                             e->job ? e->job->getCompletionMsg() : ""});
        P->cv.notify_all();
    }
    if (e->type == QEVNT_JOB_FINISHED) jobDestroy(e->job);
    return 0;
}

std::string semName() {
    return "/KTL_semJobQueue_test_" + std::to_string(getpid());
}

class JobQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        P = &probe;
        q = new JobQueue(semName().c_str());
        q->setEventCallback(sessionSide);
        ASSERT_EQ(q->start(), 0);
    }
    void TearDown() override {
        if (q) {
            // Let everything end: released jobs finish, the rest are cancelled by stop.
            q->stop();
            q->join();
            delete q;
        }
        P = nullptr;
    }
    void add(uint64_t id, const std::string& out = "", bool failThread = false) {
        ASSERT_EQ(q->addJob(new GateJob(id, out, failThread)), 0);
    }
    bool startedCount(size_t n, std::chrono::milliseconds t = 5000ms) {
        return probe.waitUntil([&] { return probe.started.size() >= n; }, t);
    }
    bool finishedCount(size_t n) {
        return probe.waitUntil([&] {
            return size_t(std::count_if(probe.events.begin(), probe.events.end(), [](const Probe::Ev& e) {
                       return e.type == QEVNT_JOB_FINISHED;
                   })) >= n;
        });
    }
    std::vector<uint64_t> started() {
        std::lock_guard<std::mutex> l(probe.m);
        return probe.started;
    }
    Probe probe;
    JobQueue* q = nullptr;
};

TEST_F(JobQueueTest, CountOneRunsJobsOneAfterAnotherAndRaisingItStartsTheRest) {
    add(1);
    add(2);
    add(3);
    add(4);
    ASSERT_TRUE(startedCount(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(started(), (std::vector<uint64_t>{1}));
    probe.release(1);
    ASSERT_TRUE(startedCount(2));
    EXPECT_EQ(started(), (std::vector<uint64_t>{1, 2}));
    // Raising the count to 3 while job 2 runs starts 3 and 4 at once.
    EXPECT_EQ(q->setConcurrentJobCnt(3), 0);
    ASSERT_TRUE(startedCount(4));
    EXPECT_EQ(probe.maxRunning, 3);
    EXPECT_EQ(q->getRunningCount(), 3u);
    // Lowering the count stops nothing; with 0 nothing new starts.
    EXPECT_EQ(q->setConcurrentJobCnt(0), 0);
    add(5);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(started().size(), 4u);
    EXPECT_EQ(q->getRunningCount(), 3u);
    probe.release(2);
    probe.release(3);
    probe.release(4);
    ASSERT_TRUE(finishedCount(4));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(started().size(), 4u);
    EXPECT_EQ(q->setConcurrentJobCnt(1), 0);
    ASSERT_TRUE(startedCount(5));
    probe.release(5);
    ASSERT_TRUE(finishedCount(5));
    ASSERT_TRUE(probe.waitUntil([&] { return probe.destroyed.size() >= 5; }));
    // Every job reported its start and its end, in that order, and was destroyed by the
    // session side.
    std::lock_guard<std::mutex> l(probe.m);
    for (uint64_t id = 1; id <= 5; ++id) {
        auto s = std::find_if(probe.events.begin(), probe.events.end(),
                              [&](auto& e) { return e.id == id && e.type == QEVNT_JOB_STARTED; });
        auto f = std::find_if(probe.events.begin(), probe.events.end(),
                              [&](auto& e) { return e.id == id && e.type == QEVNT_JOB_FINISHED; });
        ASSERT_TRUE(s != probe.events.end() && f != probe.events.end()) << id;
        EXPECT_LT(s, f);
        EXPECT_EQ(f->error, 0);
    }
    EXPECT_EQ(probe.destroyed.size(), 5u);
}

TEST_F(JobQueueTest, MoveDeleteAndCancelResults) {
    EXPECT_EQ(q->moveJobUp(1), 2); // empty queue
    EXPECT_EQ(q->moveJobDown(1), 2);
    Job* out = nullptr;
    EXPECT_EQ(q->deleteJob(1, out), 2);
    add(1); // runs
    ASSERT_TRUE(startedCount(1));
    add(2);
    add(3);
    add(4);
    add(3); // a second job with id 3 (folder runs share ids)
    struct Case {
        const char* name;
        int op; // 0 up, 1 down
        uint64_t id;
        int result;
    };
    for (const Case& c : std::vector<Case>{{"up first", 0, 1, 3},
                                           {"up across running", 0, 2, 1},
                                           {"down running", 1, 1, 1},
                                           {"down last", 1, 3, 0}, // first match: the first job 3
                                           {"up not queued", 0, 9, 2},
                                           {"down not queued", 1, 9, 2}}) {
        int r = c.op == 0 ? q->moveJobUp(c.id) : q->moveJobDown(c.id);
        EXPECT_EQ(r, c.result) << c.name;
    }
    // Order is now 1, 2, 4, 3, 3.
    EXPECT_EQ(q->moveJobUp(4), 0);   // 1, 4, 2, 3, 3
    EXPECT_EQ(q->moveJobUp(4), 1);   // would pass the running job
    EXPECT_EQ(q->moveJobDown(2), 0); // 1, 4, 3, 2, 3
    // Cancelling an id whose jobs all wait answers 2 and changes nothing.
    EXPECT_EQ(q->cancelJob(4), 2);
    // Deleting: running only gives 1, none 2; reverse takes the last waiting match.
    EXPECT_EQ(q->deleteJob(1, out), 1);
    EXPECT_EQ(q->deleteJobReverse(1, out), 1);
    EXPECT_EQ(q->deleteJobReverse(8, out), 2);
    ASSERT_EQ(q->deleteJobReverse(3, out), 0);
    EXPECT_EQ(out->getId(), 3u);
    jobDestroy(out);
    EXPECT_EQ(q->getQueuedCount(), 4u); // 1, 4, 3, 2
    // Cancel the running job: it ends with 1 and the next waiting one (4) starts.
    EXPECT_EQ(q->cancelJob(1), 0);
    ASSERT_TRUE(startedCount(2));
    probe.release(4);
    ASSERT_TRUE(startedCount(3));
    probe.release(3);
    ASSERT_TRUE(startedCount(4));
    probe.release(2);
    ASSERT_TRUE(finishedCount(4));
    EXPECT_EQ(started(), (std::vector<uint64_t>{1, 4, 3, 2}));
    std::lock_guard<std::mutex> l(probe.m);
    EXPECT_EQ(probe.events[1].type, QEVNT_JOB_FINISHED);
    EXPECT_EQ(probe.events[1].id, 1u);
    EXPECT_EQ(probe.events[1].error, 1);
}

TEST_F(JobQueueTest, SameOutputPathConflictsWithARunningJobOfAnotherId) {
    ASSERT_EQ(q->setConcurrentJobCnt(3), 0);
    add(1, "/out/mix.ktlhd");
    ASSERT_TRUE(startedCount(1));
    add(2, "/out/mix.ktlhd"); // same output: refused with 17, never processed
    ASSERT_TRUE(finishedCount(1));
    add(1, "/out/mix.ktlhd"); // same id (one folder run): no conflict
    add(3, "/out/other.ktlhd");
    ASSERT_TRUE(startedCount(3));
    std::vector<uint64_t> s = started();
    std::sort(s.begin(), s.end());
    EXPECT_EQ(s, (std::vector<uint64_t>{1, 1, 3}));
    {
        std::lock_guard<std::mutex> l(probe.m);
        ASSERT_GE(probe.events.size(), 3u);
        EXPECT_EQ(probe.events[1].type, QEVNT_JOB_STARTED);
        EXPECT_EQ(probe.events[1].id, 2u);
        EXPECT_EQ(probe.events[2].type, QEVNT_JOB_FINISHED);
        EXPECT_EQ(probe.events[2].id, 2u);
        EXPECT_EQ(probe.events[2].error, 17);
    }
    probe.release(1);
    probe.release(3);
    ASSERT_TRUE(finishedCount(4));
}

TEST_F(JobQueueTest, OfSameOutputJobsStartedTogetherOnlyTheFirstStartedRuns) {
    // Jobs held back with the count 0 start together when it is raised; their threads report
    // their starts in any order. Every round, exactly the job started first (the first in the
    // queue) runs and the others are refused with 17.
    uint64_t nextId = 100;
    for (size_t together : {2u, 3u}) {
        for (int round = 0; round < 15; ++round) {
            ASSERT_EQ(q->setConcurrentJobCnt(0), 0);
            const uint64_t first = nextId;
            const size_t startedBefore = started().size();
            const size_t finishedBefore = probe.count(QEVNT_JOB_FINISHED);
            for (size_t i = 0; i < together; ++i)
                add(nextId++, "/out/same.ktlhd");
            ASSERT_EQ(q->setConcurrentJobCnt(uint32_t(together)), 0);
            ASSERT_TRUE(startedCount(startedBefore + 1));
            ASSERT_TRUE(finishedCount(finishedBefore + together - 1));
            std::this_thread::sleep_for(20ms);
            std::vector<uint64_t> s = started();
            ASSERT_EQ(s.size(), startedBefore + 1) << "round " << round;
            EXPECT_EQ(s.back(), first) << "round " << round;
            probe.release(first);
            ASSERT_TRUE(finishedCount(finishedBefore + together));
            std::lock_guard<std::mutex> l(probe.m);
            for (const Probe::Ev& e : probe.events) {
                if (e.type != QEVNT_JOB_FINISHED || e.id < first || e.id >= nextId) continue;
                EXPECT_EQ(e.error, e.id == first ? 0 : 17) << "job " << e.id << " round " << round;
            }
        }
    }
}

TEST_F(JobQueueTest, StopDestroysWaitingJobsCancelsAndJoinsRunningOnes) {
    add(1);
    ASSERT_TRUE(startedCount(1));
    add(2);
    add(3);
    size_t eventsBefore = probe.events.size();
    q->stop();
    EXPECT_EQ(q->join(), 0);
    // The waiting jobs were destroyed without events; the running one was cancelled and, once
    // its thread ended, destroyed by the queue itself; its thread has been joined.
    std::lock_guard<std::mutex> l(probe.m);
    EXPECT_EQ(probe.events.size(), eventsBefore);
    EXPECT_EQ(probe.running, 0);
    std::vector<uint64_t> d = probe.destroyed;
    std::sort(d.begin(), d.end());
    EXPECT_EQ(d, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(probe.started, (std::vector<uint64_t>{1}));
}

TEST_F(JobQueueTest, JobWhoseThreadCannotStartIsReportedAndLeavesTheQueue) {
    add(1, "", true);
    add(2);
    ASSERT_TRUE(finishedCount(1));
    {
        std::lock_guard<std::mutex> l(probe.m);
        EXPECT_EQ(probe.events[0].type, QEVNT_JOB_FINISHED);
        EXPECT_EQ(probe.events[0].id, 1u);
        EXPECT_EQ(probe.events[0].error, 5);
        EXPECT_EQ(probe.events[0].msg, "Error     5 - Job Queue: Queue allocation");
    }
    // The queue goes on with the next job.
    ASSERT_TRUE(startedCount(1));
    EXPECT_EQ(started(), (std::vector<uint64_t>{2}));
    probe.release(2);
    ASSERT_TRUE(finishedCount(2));
    EXPECT_EQ(q->getQueuedCount(), 0u);
}

size_t threadCount() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

TEST_F(JobQueueTest, FinishedJobThreadsAreReaped) {
    ASSERT_EQ(q->setConcurrentJobCnt(4), 0);
    size_t before = threadCount();
    for (uint64_t id = 1; id <= 300; ++id) {
        probe.release(id);
        add(id);
    }
    ASSERT_TRUE(finishedCount(300));
    // Joined threads leave no trace; allow a few that are still being reaped.
    bool settled = false;
    for (int i = 0; i < 100 && !settled; ++i) {
        settled = threadCount() <= before + 1;
        if (!settled) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(settled) << threadCount() << " threads, " << before << " before";
}

// Job whose progress event the callback below sends from another thread.
Job* progressJob = nullptr;
std::atomic<int> passedWhileLocked{-1};

// Session side that, while it handles the start of job 2 (under the queue mutex), has another
// thread send a progress event (type 26) of the running job 1. That event must not wait for the
// queue mutex.
int progressWhileLocked(JobEvnt* e) {
    if (e->type == QEVNT_JOB_STARTED && e->job->getId() == 2) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        Job* job = progressJob;
        std::thread t([done, job] {
            JobEvnt p;
            p.job = job;
            p.type = SEVNT_PROGRESS;
            JobQueue::queueCallback(&p);
            *done = true;
        });
        auto deadline = std::chrono::steady_clock::now() + 3s;
        while (!*done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        passedWhileLocked = *done ? 1 : 0;
        // A thread stuck on the mutex gets it once this call returns.
        if (*done)
            t.join();
        else
            t.detach();
    }
    return sessionSide(e);
}

TEST_F(JobQueueTest, EventsFrom10UpPassTheQueueMutexBy) {
    q->setEventCallback(progressWhileLocked);
    ASSERT_EQ(q->setConcurrentJobCnt(2), 0);
    auto* first = new GateJob(1);
    progressJob = first;
    ASSERT_EQ(q->addJob(first), 0);
    ASSERT_TRUE(startedCount(1));
    add(2);
    ASSERT_TRUE(startedCount(2));
    EXPECT_EQ(passedWhileLocked, 1);
    // The progress event reached the session side, between the start of 2 and its own.
    EXPECT_EQ(probe.count(SEVNT_PROGRESS), 1u);
    {
        std::lock_guard<std::mutex> l(probe.m);
        ASSERT_EQ(probe.events.size(), 3u);
        EXPECT_EQ(probe.events[1].type, SEVNT_PROGRESS);
        EXPECT_EQ(probe.events[1].id, 1u);
        EXPECT_EQ(probe.events[2].type, QEVNT_JOB_STARTED);
        EXPECT_EQ(probe.events[2].id, 2u);
    }
    probe.release(1);
    probe.release(2);
    ASSERT_TRUE(finishedCount(2));
    progressJob = nullptr;
}

TEST_F(JobQueueTest, InvalidEvents) {
    EXPECT_EQ(q->evntHandler(nullptr), -2);
    JobEvnt e;
    e.type = 0;
    EXPECT_EQ(q->evntHandler(&e), -3);
    EXPECT_EQ(e.result, -3);
    e.type = 12;
    EXPECT_EQ(q->evntHandler(&e), -3);
    e.type = QEVNT_JOB_FINISHED;
    EXPECT_EQ(q->evntHandler(&e), -1);
    EXPECT_EQ(q->addJob(nullptr), -1);
    EXPECT_EQ(JobQueue::queueCallback(nullptr), 0);
}

TEST(JobQueueSemaphore, StaleSemaphoreDoesNotStopAQueueAndIsUnlinkedAfter) {
    std::string name = semName() + "_stale";
    // Left behind by a server that crashed, with a surplus count.
    sem_t* stale = sem_open(name.c_str(), O_CREAT, 0600, 7);
    ASSERT_NE(stale, SEM_FAILED);
    sem_close(stale);
    Probe probe;
    P = &probe;
    {
        JobQueue q(name.c_str());
        q.setEventCallback(sessionSide);
        ASSERT_EQ(q.start(), 0);
        ASSERT_EQ(q.addJob(new GateJob(1)), 0);
        ASSERT_EQ(q.addJob(new GateJob(2)), 0);
        ASSERT_TRUE(probe.waitUntil([&] { return probe.started.size() >= 1; }));
        // The surplus wake-ups start nothing beyond the count.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(probe.maxRunning, 1);
        probe.release(1);
        probe.release(2);
        ASSERT_TRUE(probe.waitUntil([&] { return probe.destroyed.size() >= 2; }));
        q.stop();
        q.join();
    }
    P = nullptr;
    EXPECT_EQ(sem_open(name.c_str(), 0), SEM_FAILED);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
