// The job server with jobs of controllable length (FakeJobs.h) on port 4444: the queue over
// the real socket.
#include "jobserver/tests/TestFiles.h"
#include "testsupport/ProtocolClient.h"
#include "testsupport/ServerProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>

using namespace std::chrono_literals;
using ktltest::exitedCleanly;
using ktltest::ProtocolClient;
using ktltest::ServerProcess;

namespace {

// The id as it follows an event letter: a blank, then the id in six characters.
std::string job(unsigned id) {
    char b[16];
    snprintf(b, sizeof(b), " %6u", id);
    return b;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts the server with fake jobs and opens both connections of a front end to it.
void startWithClient(ServerProcess& srv, ProtocolClient& c) {
    ASSERT_TRUE(srv.start(KTL_ENCSERVER_FAKEJOBS));
    ASSERT_TRUE(c.open(4444));
    ASSERT_TRUE(srv.waitForOutput("client connected.\n", 5s, 2)) << srv.output();
}

TEST(JobQueueServer, QueueCommandsEventsConflictsAndShutdown) {
    // A semaphore of the bare name (left by a server of an earlier version) does not disturb the
    // start, and the server leaves it alone.
    sem_t* stale = sem_open("/KTL_semJobQueue", O_CREAT, 0600, 3);
    ASSERT_NE(stale, SEM_FAILED);
    sem_close(stale);

    char dirTmpl[] = "/tmp/ktl_queue_test_XXXXXX";
    ASSERT_NE(mkdtemp(dirTmpl), nullptr);
    const std::string dir = dirTmpl;

    ServerProcess srv;
    ProtocolClient c;
    startWithClient(srv, c);

    // Replies to 'I' go to the asking connection only; an empty answer is the letter alone; a
    // reply longer than the send buffer is cut, never overrun.
    ASSERT_TRUE(c.send("I A \"/in/a.wav\""));
    EXPECT_EQ(c.cmd().readFrameBytes(3s), std::optional<std::string>("0013A \"/in/a.wav\""));
    EXPECT_TRUE(c.evt().silentFor(200ms));
    ASSERT_TRUE(c.evt().sendFrame("I T -t01:00:00:00"));
    EXPECT_EQ(c.evt().readFrame(3s), std::optional<std::string>("T -t01:00:00:00"));
    ASSERT_TRUE(c.send("I A -"));
    EXPECT_EQ(c.cmd().readFrameBytes(3s), std::optional<std::string>("0001A"));
    ASSERT_TRUE(c.send("I A " + std::string(3000, 'p')));
    EXPECT_EQ(c.cmd().readFrame(3s), std::optional<std::string>("A " + std::string(1017, 'p')));
    ASSERT_TRUE(c.send("I Z x")); // no such request: no reply
    EXPECT_TRUE(c.cmd().silentFor(200ms));

    // Jobs 1 to 11 finish at once; job 12 shows the exact event bytes.
    for (int i = 1; i <= 11; ++i)
        ASSERT_TRUE(c.send("E E 0"));
    EXPECT_EQ(c.events(22, 10s).size(), 22u);
    ASSERT_TRUE(c.send("E E 0"));
    EXPECT_EQ(c.evt().readFrameBytes(5s), std::optional<std::string>("0009J     12 "));
    EXPECT_EQ(c.evt().readFrameBytes(5s),
              std::optional<std::string>("0045X     12     0 Encode completed successfully."));

    // Q C 3 while one job runs and two wait: two J events follow at once.
    ASSERT_TRUE(c.send("E E 20000"));
    ASSERT_TRUE(c.send("E E 20000"));
    ASSERT_TRUE(c.send("E E 20000"));
    EXPECT_EQ(c.nextEvent(5s), std::optional<std::string>("J" + job(13) + " "));
    EXPECT_TRUE(c.evt().silentFor(400ms));
    ASSERT_TRUE(c.send("Q C 3"));
    auto two = c.events(2, 2s);
    std::sort(two.begin(), two.end());
    EXPECT_EQ(two, (std::vector<std::string>{"J" + job(14) + " ", "J" + job(15) + " "}));
    // E C cancels a running job: X with 1.
    for (int id : {13, 14, 15})
        ASSERT_TRUE(c.send("E C " + std::to_string(id)));
    auto cancelled = c.events(3, 5s);
    std::sort(cancelled.begin(), cancelled.end());
    std::vector<std::string> want;
    for (int id : {13, 14, 15})
        want.push_back("X" + job(id) + "     1 Error     1 - Job Queue: Job canceled");
    EXPECT_EQ(cancelled, want);

    // Q C 0: nothing new starts. Moves among waiting jobs 16, 17, 18.
    ASSERT_TRUE(c.send("Q C 0"));
    ASSERT_TRUE(c.send("E E 20000"));
    ASSERT_TRUE(c.send("E E 0"));
    ASSERT_TRUE(c.send("E E 0"));
    EXPECT_TRUE(c.evt().silentFor(500ms));
    for (const char* cmd : {"U 16", "D 18", "D 0", "U", "R", "U 99", "E C 17"})
        ASSERT_TRUE(c.send(cmd));
    EXPECT_TRUE(c.evt().silentFor(400ms)); // first up, last down, no id, not queued, waiting only
    ASSERT_TRUE(c.send("D 17"));           // 16, 18, 17
    EXPECT_EQ(c.nextEvent(3s), std::optional<std::string>("d" + job(17)));
    ASSERT_TRUE(c.send("U 17")); // 16, 17, 18
    EXPECT_EQ(c.nextEvent(3s), std::optional<std::string>("u" + job(17)));
    ASSERT_TRUE(c.send("Q C 1"));
    EXPECT_EQ(c.nextEvent(3s), std::optional<std::string>("J" + job(16) + " "));
    // Across or of the running job: nothing.
    ASSERT_TRUE(c.send("U 17"));
    ASSERT_TRUE(c.send("D 16"));
    EXPECT_TRUE(c.evt().silentFor(400ms));
    // r for an id that does not exist; R of a waiting job removes it without J or X.
    ASSERT_TRUE(c.send("R 99"));
    EXPECT_EQ(c.nextEvent(3s), std::optional<std::string>("r" + job(99)));
    ASSERT_TRUE(c.send("R 18"));
    EXPECT_EQ(c.nextEvent(3s), std::optional<std::string>("r" + job(18)));
    ASSERT_TRUE(srv.waitForOutput("job 18 released", 3s));
    // R of the running job cancels it; then 17 runs. The r event is sent after the cancel, so
    // the cancelled job may report its end before or after it.
    ASSERT_TRUE(c.send("R 16"));
    auto ev = c.events(4, 5s);
    ASSERT_EQ(ev.size(), 4u);
    auto r16 = std::find(ev.begin(), ev.end(), "r" + job(16));
    EXPECT_NE(r16, ev.end());
    if (r16 != ev.end()) ev.erase(r16);
    EXPECT_EQ(ev, (std::vector<std::string>{"X" + job(16) + "     1 Error     1 - Job Queue: Job canceled",
                                            "J" + job(17) + " ",
                                            "X" + job(17) + "     0 Encode completed successfully."}));

    // Conflict: same output path, count 2.
    const std::string out = dir + "/mix.ktlhd";
    ASSERT_TRUE(c.send("Q C 2"));
    ASSERT_TRUE(c.send("E E 1500 " + out));
    EXPECT_EQ(c.nextEvent(3s), std::optional<std::string>("J" + job(19) + " "));
    ASSERT_TRUE(c.send("E E 0 " + out));
    EXPECT_EQ(c.nextEvent(3s), std::optional<std::string>("J" + job(20) + " "));
    EXPECT_EQ(c.nextEvent(3s),
              std::optional<std::string>(
                  "X" + job(20) + "    17 Job Queue: Job conflict - output file in use by another job"));
    EXPECT_EQ(c.nextEvent(5s),
              std::optional<std::string>("X" + job(19) + "     0 Encode completed successfully."));
    EXPECT_EQ(readFile(out), "job 19\n"); // the refused job wrote nothing

    // A job whose thread cannot start: X with an error, and it leaves the queue.
    ASSERT_TRUE(c.send("E E 0 nothread"));
    EXPECT_EQ(c.nextEvent(3s),
              std::optional<std::string>("X" + job(21) + "     5 Error     5 - Job Queue: Queue allocation"));
    ASSERT_TRUE(srv.waitForOutput("job 21 released", 3s));

    // E c removes a waiting job and cancels a running one, with no r event.
    ASSERT_TRUE(c.send("Q C 1"));
    ASSERT_TRUE(c.send("E E 60000"));
    EXPECT_EQ(c.nextEvent(3s), std::optional<std::string>("J" + job(22) + " "));
    ASSERT_TRUE(c.send("E E 0"));
    ASSERT_TRUE(c.send("E c 23"));
    ASSERT_TRUE(srv.waitForOutput("job 23 released", 3s));
    EXPECT_EQ(srv.count("job 23 complete"), 0u);
    EXPECT_TRUE(c.evt().silentFor(300ms));
    ASSERT_TRUE(c.send("E c 22"));
    EXPECT_EQ(c.nextEvent(3s),
              std::optional<std::string>("X" + job(22) + "     1 Error     1 - Job Queue: Job canceled"));
    EXPECT_TRUE(c.evt().silentFor(300ms));

    // Shutdown with one running and two waiting jobs.
    ASSERT_TRUE(c.send("E E 60000"));
    EXPECT_EQ(c.nextEvent(3s), std::optional<std::string>("J" + job(24) + " "));
    ASSERT_TRUE(c.send("E E 0"));
    ASSERT_TRUE(c.send("E E 0"));
    ASSERT_TRUE(c.evt().silentFor(300ms));
    auto sent = std::chrono::steady_clock::now();
    // X ends the server whichever connection sends it: here the event connection.
    ASSERT_TRUE(c.evt().sendFrame("X"));
    auto status = srv.waitExit(20s);
    auto elapsed = std::chrono::steady_clock::now() - sent;
    EXPECT_TRUE(exitedCleanly(status)) << srv.output();
    EXPECT_LT(elapsed, 15s); // the running job was cancelled, not waited for
    std::string log = srv.output();
    size_t running = log.find("job 24 complete 1\n");
    size_t w1 = log.find("job 25 released\n");
    size_t w2 = log.find("job 26 released\n");
    size_t ctrl = log.find("JobQueue exit runCtrlThread");
    EXPECT_NE(running, std::string::npos) << log;
    EXPECT_NE(w1, std::string::npos);
    EXPECT_NE(w2, std::string::npos);
    EXPECT_LT(running, ctrl); // joined before the control thread ended
    EXPECT_EQ(log.find("job 25 complete"), std::string::npos);
    EXPECT_EQ(log.find("job 26 complete"), std::string::npos);
    EXPECT_TRUE(c.evt().waitClosed(2s));
    EXPECT_TRUE(c.cmd().waitClosed(2s));
    EXPECT_NE(log.find("scb 2 freed\n"), std::string::npos);
    // The server's own semaphore, named after its process, is gone; the bare name's is not its own.
    const std::string own = "/KTL_semJobQueue." + std::to_string(srv.processId());
    EXPECT_EQ(sem_open(own.c_str(), 0), SEM_FAILED);
    sem_t* bare = sem_open("/KTL_semJobQueue", 0);
    EXPECT_NE(bare, SEM_FAILED);
    if (bare != SEM_FAILED) sem_close(bare);
    sem_unlink("/KTL_semJobQueue");
    unlink(out.c_str());
    rmdir(dir.c_str());
}

TEST(JobQueueServer, OfSameOutputJobsReleasedTogetherExactlyTheFirstStartedSucceeds) {
    ktltest::TempDir dir("/tmp/ktl_conflict_test_XXXXXX");
    ASSERT_FALSE(dir.path.empty());
    ServerProcess srv;
    ProtocolClient c;
    startWithClient(srv, c);

    // Held back with the count 0, the jobs start together when the count allows them all; they
    // start in queue order, so the first queued is the first started. It alone runs and writes;
    // every other one is refused with 17 and writes nothing. Every round, whichever order the
    // job threads report their starts in.
    const std::string refused = "    17 Job Queue: Job conflict - output file in use by another job";
    unsigned nextId = 1;
    int roundNo = 0;
    for (unsigned together : {2u, 3u}) {
        for (int round = 0; round < 10; ++round, ++roundNo) {
            const std::string out = dir.path + "/mix" + std::to_string(roundNo) + ".ktlhd";
            const unsigned first = nextId;
            ASSERT_TRUE(c.send("Q C 0"));
            for (unsigned i = 0; i < together; ++i, ++nextId)
                ASSERT_TRUE(c.send("E E 400 " + out));
            ASSERT_TRUE(c.send("Q C " + std::to_string(together)));
            auto ev = c.events(2 * together, 5s);
            std::sort(ev.begin(), ev.end());
            std::vector<std::string> want;
            for (unsigned id = first; id < nextId; ++id) {
                want.push_back("J" + job(id) + " ");
                want.push_back("X" + job(id) +
                               (id == first ? "     0 Encode completed successfully." : refused));
            }
            std::sort(want.begin(), want.end());
            EXPECT_EQ(ev, want) << together << " jobs, round " << round;
            EXPECT_EQ(readFile(out), "job " + std::to_string(first) + "\n")
                << together << " jobs, round " << round;
        }
    }
    ASSERT_TRUE(c.send("X"));
    EXPECT_TRUE(exitedCleanly(srv.waitExit(20s))) << srv.output();
}

// The output of a running job named another way (a "." step, a doubled slash, a linked folder)
// is still that job's output: the later job is refused and writes nothing.
TEST(JobQueueServer, AnOutputSpeltAnotherWayIsTheSameOutput) {
    ktltest::TempDir dir("/tmp/ktl_conflict_test_XXXXXX");
    ASSERT_FALSE(dir.path.empty());
    const std::string linked = dir.path + "-link";
    ASSERT_EQ(symlink(dir.path.c_str(), linked.c_str()), 0);
    ServerProcess srv;
    ProtocolClient c;
    startWithClient(srv, c);

    const std::string refused = "    17 Job Queue: Job conflict - output file in use by another job";
    unsigned nextId = 1;
    int roundNo = 0;
    for (const std::string& other : {std::string("/./"), std::string("//"), std::string("-link/")}) {
        const std::string name = "mix" + std::to_string(roundNo++) + ".ktlhd";
        const std::string out = dir.path + "/" + name;
        const unsigned first = nextId;
        nextId += 2;
        ASSERT_TRUE(c.send("Q C 0"));
        ASSERT_TRUE(c.send("E E 400 " + out));
        ASSERT_TRUE(c.send("E E 400 " + dir.path + other + name));
        ASSERT_TRUE(c.send("Q C 2"));
        auto ev = c.events(4, 5s);
        std::sort(ev.begin(), ev.end());
        std::vector<std::string> want = {"J" + job(first) + " ",
                                         "X" + job(first) + "     0 Encode completed successfully.",
                                         "J" + job(first + 1) + " ", "X" + job(first + 1) + refused};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(ev, want) << other;
        EXPECT_EQ(readFile(out), "job " + std::to_string(first) + "\n") << other;
        unlink(out.c_str());
    }
    ASSERT_TRUE(c.send("X"));
    EXPECT_TRUE(exitedCleanly(srv.waitExit(20s))) << srv.output();
    unlink(linked.c_str());
}

// Two servers on one host, each on its own listen address: every job given to one starts and
// completes while the other waits for work. With one semaphore for both, the idle server's control
// thread took about half the wake-ups, and the job it took one from never started.
TEST(JobQueueServer, TwoServersOnOneHostEachStartTheirOwnJobs) {
    ServerProcess idle;
    ASSERT_TRUE(idle.start(KTL_ENCSERVER_FAKEJOBS, {"-l127.0.0.2"}));
    ASSERT_TRUE(idle.waitForOutput("listening on 127.0.0.2 port 4444\n", 5s)) << idle.output();
    ServerProcess srv;
    ProtocolClient c;
    startWithClient(srv, c);
    for (unsigned id = 1; id <= 12; ++id) {
        ASSERT_TRUE(c.send("E E 0"));
        ASSERT_EQ(c.events(2, 5s),
                  (std::vector<std::string>{"J" + job(id) + " ",
                                            "X" + job(id) + "     0 Encode completed successfully."}))
            << "job " << id;
    }
    ASSERT_TRUE(c.send("X"));
    EXPECT_TRUE(exitedCleanly(srv.waitExit(20s))) << srv.output();
    // The idle server is killed, so its semaphore is removed here.
    sem_unlink(("/KTL_semJobQueue." + std::to_string(idle.processId())).c_str());
}

} // namespace
