// Client sessions of the job server with jobs of controllable length (FakeJobs.h) on port 4444:
// new connections served from their first byte, and a front end that stops reading events.
#include "jobserver/tests/TestFiles.h"
#include "testsupport/ProtocolClient.h"
#include "testsupport/ServerProcess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using ktltest::exitedCleanly;
using ktltest::FrameConnection;
using ktltest::ProtocolClient;
using ktltest::readFile;
using ktltest::ServerProcess;

namespace {

constexpr uint16_t PORT = 4444;
const char* const STALL_NOTE = "client stopped reading, session 2 gets no more frames.\n";

TEST(Sessions, AFreshConnectionIsServedFromItsFirstFrame) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start(KTL_ENCSERVER_FAKEJOBS));
    FrameConnection first;
    ASSERT_TRUE(first.connect(PORT));
    ASSERT_TRUE(srv.waitForOutput("client connected.\n", 5s)) << srv.output();

    // The second connection is the event session: the event of a command it sends at once
    // reaches it.
    FrameConnection second;
    ASSERT_TRUE(second.connect(PORT));
    ASSERT_TRUE(second.sendFrame("R 7"));
    EXPECT_EQ(second.readFrame(3s), std::optional<std::string>("r      7"));

    // 100 more connections, each sending a request the moment it is connected and kept open
    // (a session that closes stops the server): every one is answered on its own connection.
    std::vector<std::unique_ptr<FrameConnection>> fresh;
    for (int i = 0; i < 100; ++i) {
        fresh.push_back(std::make_unique<FrameConnection>());
        FrameConnection& c = *fresh.back();
        ASSERT_TRUE(c.connect(PORT)) << i;
        const std::string request = "I A ping" + std::to_string(i);
        ASSERT_TRUE(c.sendFrame(request)) << i;
        EXPECT_EQ(c.readFrame(3s), std::optional<std::string>("A ping" + std::to_string(i)))
            << "connection " << i;
    }
    EXPECT_TRUE(first.silentFor(100ms));
    EXPECT_TRUE(second.silentFor(100ms));

    ASSERT_TRUE(first.sendFrame("X"));
    EXPECT_TRUE(exitedCleanly(srv.waitExit(20s))) << srv.output();
    EXPECT_NE(srv.output().find("scb 102 freed\n"), std::string::npos);
}

TEST(Sessions, AStalledEventClientCostsNoJobAndTheServerGoesOn) {
    ktltest::TempDir dir("/tmp/ktl_stall_test_XXXXXX");
    ASSERT_FALSE(dir.path.empty());
    const std::string out1 = dir.path + "/long.ktlhd";
    const std::string out2 = dir.path + "/later.ktlhd";

    ServerProcess srv;
    ASSERT_TRUE(srv.start(KTL_ENCSERVER_FAKEJOBS));
    ProtocolClient client;
    // The event connection takes a small receive window.
    ASSERT_TRUE(client.open(PORT, 10s, 2048));
    ASSERT_TRUE(srv.waitForOutput("client connected.\n", 5s, 2)) << srv.output();

    // An encode that runs for a while starts; then the event client stops reading.
    ASSERT_TRUE(client.send("E E 4000 " + out1));
    EXPECT_EQ(client.nextEvent(3s), std::optional<std::string>("J      1 "));

    // Every R frame makes an event: flood until the server gives up sending to the event client.
    bool stalled = ktltest::floodUntil(
        client.cmd(), "R 4242", [&] { return srv.count(STALL_NOTE) > 0; }, 30s);
    ASSERT_TRUE(stalled) << srv.output().substr(0, 2000);
    ASSERT_TRUE(srv.running());
    EXPECT_EQ(srv.count("job 1 complete"), 0u) << "the encode should still be running";

    // The running encode completes whole; the server still answers and still runs new jobs.
    EXPECT_TRUE(srv.waitForOutput("job 1 complete 0\n", 10s)) << srv.output().substr(0, 2000);
    EXPECT_EQ(readFile(out1), "job 1\n");
    ASSERT_TRUE(client.send("I A still here"));
    EXPECT_EQ(client.reply(3s), std::optional<std::string>("A still here"));
    ASSERT_TRUE(client.send("E E 0 " + out2));
    EXPECT_TRUE(srv.waitForOutput("job 2 complete 0\n", 5s)) << srv.output().substr(0, 2000);
    EXPECT_EQ(readFile(out2), "job 2\n");
    EXPECT_TRUE(srv.running());
    EXPECT_EQ(srv.count(STALL_NOTE), 1u);
    EXPECT_EQ(srv.count("client disconnected"), 0u);

    // When the client reads again it gets whole frames up to where the events were dropped,
    // and none after.
    size_t frames = 0;
    bool seenJob2 = false;
    while (auto f = client.nextEvent(500ms)) {
        ++frames;
        if (f->find("     2 ") != std::string::npos) seenJob2 = true;
    }
    EXPECT_GT(frames, 100u);
    EXPECT_EQ(client.evt().buffered(), 0u) << "a frame arrived in part";
    EXPECT_FALSE(seenJob2);

    // X stops the server.
    ASSERT_TRUE(client.send("X"));
    EXPECT_TRUE(exitedCleanly(srv.waitExit(20s))) << srv.output().substr(0, 2000);
}

} // namespace
