// The real encserver program on port 4444, driven over real sockets.
#include "jobserver/tests/TestFiles.h"
#include "testsupport/ProtocolClient.h"
#include "testsupport/ServerProcess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ktltest::exitedCleanly;
using ktltest::FrameConnection;
using ktltest::ProtocolClient;
using ktltest::ServerProcess;

namespace {

constexpr uint16_t PORT = 4444;

// Starts the server and waits for its banner.
void startServer(ServerProcess& srv) {
    ASSERT_TRUE(srv.start(KTL_ENCSERVER));
    ASSERT_TRUE(srv.waitForOutput(" ******\n", 10s)) << srv.output();
}

TEST(EncServer, SessionsFramingEventsAndShutdown) {
    ServerProcess srv;
    startServer(srv);

    // Banner: version and the compiler's build date.
    std::string out = srv.output();
    std::string firstLine = out.substr(0, out.find('\n'));
    const std::string head = "****** KTL Job Queue 260.21 ";
    const std::string tail = " ******";
    ASSERT_EQ(firstLine.size(), head.size() + 11 + tail.size()) << firstLine;
    EXPECT_EQ(firstLine.substr(0, head.size()), head);
    EXPECT_EQ(firstLine.substr(firstLine.size() - tail.size()), tail);
    // The compiler's date form: "Mmm dd yyyy", the day padded with a blank.
    const std::string date = firstLine.substr(head.size(), 11);
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    EXPECT_NE(months.find(date.substr(0, 3)), std::string::npos) << date;
    EXPECT_TRUE(date[3] == ' ' && (date[4] == ' ' || isdigit(date[4])) && isdigit(date[5]) && date[6] == ' ')
        << date;
    EXPECT_TRUE(isdigit(date[7]) && isdigit(date[8]) && isdigit(date[9]) && isdigit(date[10])) << date;

    ProtocolClient client;
    ASSERT_TRUE(client.open(PORT));
    ASSERT_TRUE(srv.waitForOutput("client connected.\n", 5s, 2)) << srv.output();

    // A frame split at every byte is executed once, when its last byte arrives; the event goes
    // to the second connection only.
    const std::string wire = ktltest::frame("R 12");
    for (size_t cut = 1; cut < wire.size(); ++cut) {
        ASSERT_TRUE(client.cmd().sendRaw(wire.substr(0, cut)));
        EXPECT_TRUE(client.evt().silentFor(60ms)) << "cut " << cut;
        ASSERT_TRUE(client.cmd().sendRaw(wire.substr(cut)));
        auto f = client.evt().readFrameBytes(3s);
        ASSERT_TRUE(f) << "cut " << cut;
        EXPECT_EQ(*f, "0008r     12");
    }
    EXPECT_TRUE(client.cmd().silentFor(50ms));

    // Three frames in one write are executed in order.
    ASSERT_TRUE(
        client.cmd().sendRaw(ktltest::frame("R 21") + ktltest::frame("R 22") + ktltest::frame("R 23")));
    EXPECT_EQ(client.events(3, 3s), (std::vector<std::string>{"r     21", "r     22", "r     23"}));

    // Commands without an id, with the id 0, for a job that is not queued, or unknown: nothing is
    // sent. R for an id that does not exist still reports it.
    for (const char* payload : {"D 0", "D", "U", "R", "U 0", "R 0", "D 5", "U 5", "E C", "E C 0", "E c",
                                "E C 9", "E", "E Z", "Q", "Z 1", "I", "I Q x", "q C 1"})
        ASSERT_TRUE(client.send(payload)) << payload;
    EXPECT_TRUE(client.evt().silentFor(400ms));
    ASSERT_TRUE(client.send("R 77"));
    EXPECT_EQ(client.nextEvent(3s), std::optional<std::string>("r     77"));

    // An information request about a file that does not exist is answered with the letter
    // alone; the session goes on.
    ASSERT_TRUE(client.send("I A \"/no/such/file.wav\""));
    EXPECT_EQ(client.cmd().readFrameBytes(3s), std::optional<std::string>("0001A"));
    EXPECT_TRUE(client.cmd().silentFor(300ms));

    // With the count 0 nothing starts; raising it starts the waiting encode, whose configuration
    // file does not exist: J, then X with its error, on the event connection.
    ASSERT_TRUE(client.send("Q C 0"));
    ASSERT_TRUE(client.send("E E \"/in/a.wav\" -f\"/cfg/x.cfg\" -o\"/out/Mix\""));
    EXPECT_TRUE(client.evt().silentFor(500ms));
    ASSERT_TRUE(client.send("Q C 1"));
    auto j = client.evt().readFrameBytes(5s);
    auto x = client.evt().readFrameBytes(5s);
    ASSERT_TRUE(j && x);
    EXPECT_EQ(*j, "0009J      1 ");
    EXPECT_EQ(*x,
              "0085X      1    43 Error    43 - Job Queue: Unable to open configuration file for reading");
    // The job id counter moves by one per job.
    ASSERT_TRUE(client.send("E E \"/in/b.wav\""));
    EXPECT_EQ(client.nextEvent(5s), std::optional<std::string>("J      2 "));
    ASSERT_TRUE(client.nextEvent(5s));

    // A folder run takes a job id of its own even when it cannot run, as here.
    ASSERT_TRUE(client.send("E F \"/in/folder/\" -f\"/cfg/x.cfg\""));
    EXPECT_TRUE(srv.waitForOutput("SCB Folder Based Encoding Error\n", 3s));
    ASSERT_TRUE(client.send("E E \"/in/c.wav\""));
    EXPECT_EQ(client.nextEvent(5s), std::optional<std::string>("J      4 "));
    ASSERT_TRUE(client.nextEvent(5s));
    EXPECT_TRUE(client.evt().silentFor(200ms)); // no F event

    // X split in two: nothing happens until its last byte arrives.
    ASSERT_TRUE(client.cmd().sendRaw("00"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(srv.running());
    EXPECT_EQ(srv.count("JobQueue exit runCtrlThread"), 0u);
    ASSERT_TRUE(client.cmd().sendRaw("01X"));

    // The queue closes, every session is freed in order, and the process ends then: with its
    // last job and session gone it has nothing to wait for (the bound is far above a clean
    // exit and far below a pause of seconds).
    ASSERT_TRUE(srv.waitForOutput("scb 2 freed\n", 10s)) << srv.output();
    auto status = srv.waitExit(3s);
    EXPECT_TRUE(exitedCleanly(status)) << srv.output();
    out = srv.output();
    size_t q = out.find("JobQueue exit runCtrlThread");
    size_t s1 = out.find("scb 1 freed\n");
    size_t s2 = out.find("scb 2 freed\n");
    EXPECT_NE(q, std::string::npos);
    EXPECT_LT(q, s1);
    EXPECT_LT(s1, s2);
    EXPECT_TRUE(client.cmd().waitClosed(1s));
    EXPECT_TRUE(client.evt().waitClosed(1s));
}

// A socket listening on the server's port at a loopback address, or -1.
int listenOnPort(const char* host) {
    int sd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sd < 0) return -1;
    // Connections of earlier tests may linger in TIME_WAIT on the port.
    int on = 1;
    setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(PORT);
    inet_pton(AF_INET, host, &a.sin_addr);
    if (::bind(sd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(sd, 1) != 0) {
        ::close(sd);
        return -1;
    }
    return sd;
}

// True for the status of a process that ended normally with status 1.
bool exitedWithFailure(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1;
}

TEST(EncServer, PortInUseStopsTheServer) {
    const int sd = listenOnPort("127.0.0.1");
    ASSERT_GE(sd, 0) << "port 4444 busy";

    // Replay script arguments are handled before the server starts: each -s creates its file,
    // a later one replaces an earlier one, one that cannot be created is reported.
    char dirTmpl[] = "/tmp/ktl_script_test_XXXXXX";
    ASSERT_NE(mkdtemp(dirTmpl), nullptr);
    const std::string dir = dirTmpl;
    ServerProcess srv;
    ASSERT_TRUE(srv.start(KTL_ENCSERVER, {"-s" + dir + "/first.sh", "ignored", "-s" + dir + "/second.sh",
                                          "-s" + dir + "/missing/x.sh"}));
    auto status = srv.waitExit(15s);
    ::close(sd);
    EXPECT_TRUE(exitedCleanly(status));
    std::string out = srv.output();
    EXPECT_NE(out.find("Error: 3 - socket server failed to start\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("client connected."), std::string::npos);
    EXPECT_NE(out.find("Error creating script file " + dir + "/missing/x.sh\n"), std::string::npos) << out;
    for (const char* name : {"/first.sh", "/second.sh"}) {
        std::ifstream in(dir + name);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "#!/bin/bash\n") << name;
        unlink((dir + name).c_str());
    }
    rmdir(dir.c_str());
}

// Without -l the server can be reached at 127.0.0.1 only; with -l (the last one counts) at the
// given address only. The same port at another loopback address refuses connections.
TEST(EncServer, ListensOnLoopbackOnlyUnlessGivenAnAddress) {
    const struct {
        std::vector<std::string> args;
        const char* bound;
        std::vector<const char*> others;
    } cases[] = {
        {{}, "127.0.0.1", {"127.0.0.2"}},
        {{"-l127.0.0.3", "-l127.0.0.2"}, "127.0.0.2", {"127.0.0.1", "127.0.0.3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        ServerProcess srv;
        ASSERT_TRUE(srv.start(KTL_ENCSERVER, c.args));
        // The address the listening socket reports (getsockname).
        ASSERT_TRUE(srv.waitForOutput(std::string("listening on ") + c.bound + " port 4444\n", 10s))
            << srv.output();
        FrameConnection reached;
        ASSERT_TRUE(reached.connect(PORT, 10s, c.bound));
        ASSERT_TRUE(srv.waitForOutput("client connected.\n", 5s)) << srv.output();
        for (const char* other : c.others) {
            FrameConnection refused;
            EXPECT_FALSE(refused.connect(PORT, 0ms, other)) << other;
        }
        ASSERT_TRUE(reached.sendFrame("X"));
        EXPECT_TRUE(exitedCleanly(srv.waitExit(20s))) << srv.output();
        EXPECT_EQ(srv.count("client connected.\n"), 1u);
    }
}

// A listen address that is not an IPv4 address stops the server before it creates anything
// (not even its replay script); one it cannot listen on (here: the port is taken there) stops
// it once the socket server fails. Both end with status 1.
TEST(EncServer, AListenAddressThatCannotBeUsedFailsAtStart) {
    ktltest::TempDir dir("/tmp/ktl_listen_test_XXXXXX");
    ASSERT_FALSE(dir.path.empty());
    const std::string script = dir.path + "/replay.sh";
    for (const char* text : {"", "localhost", "127.0.0", "127.0.0.256", "::1", "127.0.0.1:4444"}) {
        SCOPED_TRACE(text);
        ServerProcess srv;
        ASSERT_TRUE(srv.start(KTL_ENCSERVER, {"-s" + script, std::string("-l") + text}));
        EXPECT_TRUE(exitedWithFailure(srv.waitExit(10s))) << srv.output();
        EXPECT_NE(
            srv.output().find("Error: listen address \"" + std::string(text) + "\" is not an IPv4 address\n"),
            std::string::npos)
            << srv.output();
        EXPECT_EQ(srv.count("listening on"), 0u);
        EXPECT_FALSE(ktltest::exists(script));
    }

    const int sd = listenOnPort("127.0.0.2");
    ASSERT_GE(sd, 0) << "port 4444 busy at 127.0.0.2";
    ServerProcess srv;
    ASSERT_TRUE(srv.start(KTL_ENCSERVER, {"-l127.0.0.2"}));
    auto status = srv.waitExit(15s);
    ::close(sd);
    EXPECT_TRUE(exitedWithFailure(status)) << srv.output();
    const std::string out = srv.output();
    EXPECT_NE(out.find("Error: 3 - socket server failed to start\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Error: cannot listen on 127.0.0.2 port 4444: Address already in use\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("listening on"), std::string::npos) << out;
}

TEST(EncServer, OneConnectionGetsNoEventsAndAnAbruptCloseEndsTheServerCleanly) {
    ServerProcess srv;
    startServer(srv);
    FrameConnection only;
    ASSERT_TRUE(only.connect(PORT));
    ASSERT_TRUE(srv.waitForOutput("client connected.\n", 5s));

    // Commands work, but with one session no event frame is sent at all; a finished job is
    // still released.
    ASSERT_TRUE(only.sendFrame("R 5"));
    ASSERT_TRUE(only.sendFrame("E E \"/in/a.wav\""));
    ASSERT_TRUE(srv.waitForOutput("Error    42 - Job Queue: Encode command has no configuration file", 5s))
        << srv.output();
    EXPECT_TRUE(only.silentFor(700ms));

    // A reset instead of an orderly close ends the session and, as the first to end, the server.
    only.closeAbrupt();
    ASSERT_TRUE(srv.waitForOutput("client disconnected.\n", 5s)) << srv.output();
    auto status = srv.waitExit(15s);
    EXPECT_TRUE(exitedCleanly(status)) << srv.output();
    EXPECT_NE(srv.output().find("scb 1 freed\n"), std::string::npos);
}

TEST(EncServer, InvalidFrameLengthEndsTheSessionNotTheProcess) {
    ServerProcess srv;
    startServer(srv);
    ProtocolClient client;
    ASSERT_TRUE(client.open(PORT));
    ASSERT_TRUE(srv.waitForOutput("client connected.\n", 5s, 2));
    // A length too large for the frame buffer, with more than the buffer behind it.
    std::string bad = "9999" + std::string(9999, 'E');
    client.cmd().sendRaw(bad);
    ASSERT_TRUE(srv.waitForOutput("invalid frame length", 5s)) << srv.output();
    EXPECT_TRUE(client.cmd().waitClosed(10s));
    auto status = srv.waitExit(15s);
    EXPECT_TRUE(exitedCleanly(status)) << srv.output();
}

TEST(EncServer, StalledEventClientIsNoLongerSentEventsAndTheServerGoesOn) {
    ServerProcess srv;
    startServer(srv);
    ProtocolClient client;
    // The event connection takes a small receive window and never reads.
    ASSERT_TRUE(client.open(PORT, 10s, 2048));
    ASSERT_TRUE(srv.waitForOutput("client connected.\n", 5s, 2));

    // Every R frame makes an event; flood until the server gives up sending to the event client.
    const char* const note = "client stopped reading, session 2 gets no more frames.\n";
    bool stalled = ktltest::floodUntil(
        client.cmd(), "R 4242", [&] { return srv.count(note) > 0; }, 60s);
    EXPECT_TRUE(stalled) << srv.output().substr(0, 2000);

    // The server still takes jobs (this one fails its checks: no configuration file) and stops
    // only by X.
    ASSERT_TRUE(client.send("E E \"/in/a.wav\""));
    EXPECT_TRUE(srv.waitForOutput("Error    42 - Job Queue: Encode command has no configuration file", 5s))
        << srv.output().substr(0, 2000);
    EXPECT_TRUE(srv.running());
    ASSERT_TRUE(client.send("X"));
    EXPECT_TRUE(exitedCleanly(srv.waitExit(20s)));
}

} // namespace
