/*
 * Exercises the TCP server and the socket wrapper on real kernel sockets: loopback connections for
 * SocketServer, local socket pairs for Socket. The server tests share the globals accepted and
 * acceptedFds, which keepCallback fills from the server's side, so a test that counts connections
 * resets both first. Control usually runs through start, boundPort, connectTo and waitFor, then
 * stop and wait; only after wait does a test walk the kept descriptors and close them. The trace
 * tests send through a TracedPair and compare the exact lines that reach a ServerReportCapture or
 * the captured standard output.
 */
#include "serverlib/Socket.h"
#include "testsupport/server_report_capture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

namespace {

// Raised by the callback while the test thread polls it in waitFor, hence atomic.
std::atomic<int> accepted{0};
// Has no lock: tests clear it before start and read it only after stop and wait have returned.
std::vector<int> acceptedFds;

// Keeps each accepted descriptor open instead of serving it, so the test that started the server
// has to close it.
void keepCallback(int sd, sockaddr_in, int len) {
    EXPECT_EQ(len, int(sizeof(sockaddr_in)));
    acceptedFds.push_back(sd);
    // Counted after the descriptor is stored, so a test that sees the new count knows that the
    // vector already holds it.
    ++accepted;
}

// A connection to the port at an IPv4 address (127.0.0.1 unless given), or -1 when refused.
int connectTo(int port, const char* host = "127.0.0.1") {
    int sd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    EXPECT_EQ(inet_pton(AF_INET, host, &a.sin_addr), 1) << host;
    if (::connect(sd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(sd);
        return -1;
    }
    return sd;
}

// Polls at most 500 times with 10 ms pauses, about 5 seconds, and leaves early once the value is
// reached. The final comparison decides the answer, so a count above the wanted value also passes.
bool waitFor(const std::atomic<int>& v, int value) {
    for (int i = 0; i < 500 && v < value; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return v >= value;
}

TEST(SocketServer, AcceptsThenStopsAndWaitReturns) {
    accepted = 0;
    acceptedFds.clear();
    // Port 0 lets the system pick a free port, which boundPort tells after start; tests therefore
    // need no fixed port number.
    SocketServer srv(0, 4, keepCallback);
    ASSERT_EQ(srv.start(), 0);
    int port = srv.boundPort();
    ASSERT_GT(port, 0);
    int c1 = connectTo(port);
    int c2 = connectTo(port);
    ASSERT_GE(c1, 0);
    ASSERT_GE(c2, 0);
    ASSERT_TRUE(waitFor(accepted, 2));
    EXPECT_EQ(srv.stop(), 0);
    srv.wait(); // returns because stop woke the blocked accept
    EXPECT_EQ(srv.listener().getDescriptor(), -1);
    // Only the first stop answers 0; a repeated one answers -1.
    EXPECT_EQ(srv.stop(), -1);
    EXPECT_LT(connectTo(port), 0);
    for (int fd : acceptedFds)
        ::close(fd);
    ::close(c1);
    ::close(c2);
}

// The server listens on the loopback address unless it is given another, and on that address
// alone: the same port at another loopback address refuses connections.
TEST(SocketServer, ListensOnLoopbackByDefaultAndOnlyOnTheGivenAddress) {
    // Each row gives the address to ask for, the address that must be bound, and a second loopback
    // address where the same port must refuse.
    const struct {
        const char* given; // null: the default
        const char* bound;
        const char* other;
    } cases[] = {
        {nullptr, "127.0.0.1", "127.0.0.2"},
        {"127.0.0.2", "127.0.0.2", "127.0.0.1"},
        {"127.45.6.7", "127.45.6.7", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        accepted = 0;
        acceptedFds.clear();
        in_addr address{};
        if (c.given != nullptr) {
            ASSERT_TRUE(parseListenAddress(c.given, address));
        }
        // Held by pointer because the two constructor calls differ: the null row must leave the
        // address argument out to exercise the default.
        std::unique_ptr<SocketServer> srv(c.given != nullptr ? new SocketServer(0, 4, keepCallback, address)
                                                             : new SocketServer(0, 4, keepCallback));
        ASSERT_EQ(srv->start(), 0);
        sockaddr_in bound{};
        ASSERT_EQ(srv->boundAddress(bound), 0);
        char text[INET_ADDRSTRLEN] = {};
        ASSERT_NE(inet_ntop(AF_INET, &bound.sin_addr, text, sizeof(text)), nullptr);
        EXPECT_STREQ(text, c.bound);
        EXPECT_EQ(addressText(bound.sin_addr), c.bound);
        const int port = ntohs(bound.sin_port);
        EXPECT_EQ(srv->boundPort(), port);
        // From here the checks are EXPECT, not ASSERT, so that a failure still reaches stop and
        // wait and the descriptors are closed.
        const int in = connectTo(port, c.bound);
        EXPECT_GE(in, 0);
        EXPECT_TRUE(waitFor(accepted, 1));
        EXPECT_LT(connectTo(port, c.other), 0);
        EXPECT_EQ(srv->stop(), 0);
        srv->wait();
        // Checked after wait, when no more callbacks can arrive: the attempt at the other address
        // must not have been counted.
        EXPECT_EQ(accepted, 1);
        for (int fd : acceptedFds)
            ::close(fd);
        if (in >= 0) ::close(in);
    }
}

TEST(SocketServer, ListenAddressesAreDottedDecimalIPv4Only) {
    in_addr a{};
    ASSERT_TRUE(parseListenAddress("127.0.0.2", a));
    EXPECT_EQ(ntohl(a.s_addr), 0x7F000002u);
    // This address has the same bits as INADDR_NONE, which inet_addr uses for failure, so success
    // has to be told by the bool and not by the value.
    ASSERT_TRUE(parseListenAddress("255.255.255.255", a));
    EXPECT_EQ(ntohl(a.s_addr), 0xFFFFFFFFu);
    EXPECT_EQ(ntohl(loopbackAddress().s_addr), 0x7F000001u);
    EXPECT_EQ(addressText(loopbackAddress()), "127.0.0.1");
    // Among these are short and hexadecimal forms such as "127.1" and "0x7f.0.0.1", which
    // inet_aton would accept.
    for (const char* bad : {"", "localhost", "127.0.0", "127.0.0.256", "127.0.0.1.5", "::1", " 127.0.0.1",
                            "127.0.0.1 ", "127.0.0.1:4444", "0x7f.0.0.1", "127.1"}) {
        in_addr out{};
        EXPECT_FALSE(parseListenAddress(bad, out)) << '"' << bad << '"';
    }
    EXPECT_FALSE(parseListenAddress(nullptr, a));
}

TEST(SocketServer, PortInUseAnswers3AndRestartAfterStopBinds) {
    SocketServer first(0, 4, keepCallback);
    ASSERT_EQ(first.start(), 0);
    int port = first.boundPort();
    SocketServer second(port, 4, keepCallback);
    // The first server still listens on this port, so binding fails; start answers 3 and the
    // listener keeps the system's error number.
    EXPECT_EQ(second.start(), 3);
    EXPECT_NE(second.listener().getError(), 0);
    EXPECT_EQ(first.stop(), 0);
    first.wait();
    // Address reuse: the port binds again at once.
    SocketServer third(port, 4, keepCallback);
    EXPECT_EQ(third.start(), 0);
    EXPECT_EQ(third.stop(), 0);
    third.wait();
}

// The lowest free descriptor number: every number below it is in use.
int lowestFreeDescriptor() {
    // dup returns the lowest free number by definition. It is closed again at once, so the answer
    // holds only until something else opens a descriptor.
    int fd = dup(0);
    ::close(fd);
    return fd;
}

TEST(SocketServer, RunningOutOfDescriptorsDoesNotStopTheServer) {
    accepted = 0;
    acceptedFds.clear();
    SocketServer srv(0, 4, keepCallback);
    ASSERT_EQ(srv.start(), 0);
    int port = srv.boundPort();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // No descriptor is left for accept: it fails with EMFILE while the connection waits. The
    // test takes every free number below the limit itself. A descriptor that the process (a
    // sanitizer's runtime, for example) holds only for a moment can still leave a number free
    // when it is closed; then the connection is accepted at once and the test tries again.
    std::vector<int> clients;
    // -1 means not tried yet; 0 is the wanted outcome and ends the loop, while a higher count
    // means a number was free and leads to another attempt.
    int acceptedWhileTight = -1;
    int errorWhileTight = 0;
    for (int attempt = 0; attempt < 5 && acceptedWhileTight != 0; ++attempt) {
        // Created before the limit is lowered, since connect needs no new descriptor but socket
        // does.
        int client = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(client, 0);
        clients.push_back(client);
        int before = accepted;
        rlimit tight = old;
        // The limit is one above the highest number allowed: with 10 as the lowest free number it
        // becomes 26, leaving at most 10 to 25 to fill. Only the soft limit changes, so it can be
        // raised again afterwards.
        tight.rlim_cur = rlim_t(lowestFreeDescriptor() + 16);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        std::vector<int> held;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
            held.push_back(fd);
        // Saved at once because the calls that follow may overwrite errno.
        int fillError = errno;
        // Succeeds although nothing can accept yet: the kernel completes the connection and queues
        // it on the listening socket.
        int rc = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        acceptedWhileTight = accepted - before;
        errorWhileTight = srv.listener().getError();
        // Restored before the results are asserted, so that a failed assertion does not leave the
        // whole test program short of descriptors.
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
        for (int fd : held)
            ::close(fd);
        ASSERT_EQ(fillError, EMFILE);
        ASSERT_EQ(rc, 0);
        // Once descriptors are free again the waiting connection is accepted.
        EXPECT_TRUE(waitFor(accepted, before + 1));
    }
    EXPECT_EQ(acceptedWhileTight, 0);
    EXPECT_EQ(errorWhileTight, EMFILE);
    EXPECT_EQ(srv.stop(), 0);
    srv.wait();
    for (int fd : acceptedFds)
        ::close(fd);
    for (int fd : clients)
        ::close(fd);
}

TEST(SocketServer, StopBeforeStartAnswers0ThenMinus1) {
    SocketServer srv(0, 4, keepCallback);
    EXPECT_EQ(srv.stop(), 0);
    EXPECT_EQ(srv.stop(), -1);
    // A stop that comes before start is final: start then refuses with -1, and wait returns
    // although nothing ran.
    EXPECT_EQ(srv.start(), -1);
    srv.wait();
}

TEST(Socket, ZeroByteReceiveIsSuccessAndClosedSocketFails) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Socket a(sv[0]);
    ::close(sv[1]);
    char buf[16];
    // A value no receive can give, so that the later 0 proves the call wrote the count.
    int count = -5;
    // The peer has closed, so the receive meets the end of the stream: that is success with a
    // count of 0, unlike the -1 after _close below.
    EXPECT_EQ(a._recv(buf, sizeof(buf), &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(a._close(), 0);
    EXPECT_EQ(a.getDescriptor(), -1);
    count = -5;
    EXPECT_EQ(a._recv(buf, sizeof(buf), &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(a._send("x", 1, &count), -1);
}

TEST(Socket, SendToVanishedPeerFailsWithoutSignal) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Socket a(sv[0]);
    ::close(sv[1]);
    // Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
    EXPECT_EQ(a._sendAll("0001X", 5), -1);
    EXPECT_EQ(a.getError(), EPIPE);
}

TEST(Socket, SendAllDeliversALargeFrameWhole) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Socket a(sv[0]);
    // One mebibyte, more than a socket buffer normally holds, so sending depends on the reader
    // thread draining the other end meanwhile.
    std::string big(1 << 20, 'z');
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(sv[1], buf, sizeof(buf), 0);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
    });
    EXPECT_EQ(a._sendAll(big.data(), int(big.size())), 0);
    // Gives the reader its end of stream; without it recv would keep blocking and join would never
    // return.
    a._shutdown();
    reader.join();
    ::close(sv[1]);
    EXPECT_EQ(got, big);
}

TEST(Socket, ShutdownWakesABlockedReceive) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Socket a(sv[0]);
    std::atomic<int> done{0};
    int count = -1;
    std::thread t([&] {
        char buf[16];
        // count is a plain int written by this thread; the test reads it only after join.
        a._recv(buf, sizeof(buf), &count);
        done = 1;
    });
    // Gives the thread time to block in the receive; done still being 0 then shows that it has not
    // returned by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done, 0);
    EXPECT_EQ(a._shutdown(), 0);
    t.join();
    EXPECT_EQ(count, 0);
    EXPECT_NE(a.getDescriptor(), -1); // still held until closed
    ::close(sv[1]);
}

} // namespace

namespace {

// A connected pair of sockets, the first traced.
struct TracedPair {
    // Only the first socket is traced, so traffic reported by the second never mixes into the
    // expected lines. A constructor cannot use ASSERT, which returns from the function, so the
    // pair is checked with EXPECT.
    TracedPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = std::make_unique<Socket>(fds[0]);
        b = std::make_unique<Socket>(fds[1]);
        a->setTrace(1);
    }
    std::unique_ptr<Socket> a, b;
};

TEST(SocketTrace, TracesReachTheServerLibrarysSinkAndTheDefaultPrintsThem) {
    // A traced socket reports what it sends (but no progress event, whose fifth byte is 'D')
    // and what it receives, one line each: "sd <descriptor> Tx: <bytes>".
    struct {
        const char* name;
        const char* sent;
        bool traced;
    } cases[] = {
        {"a request", "0012Sstart", true},
        {"a progress event", "0012D50%", false},
        {"four bytes", "0012", false},
    };
    for (const auto& c : cases) {
        TracedPair pair;
        const int d = pair.a->getDescriptor();
        const std::string text = c.sent;
        // Empty when nothing should be reported for sending. Four bytes have no fifth byte to
        // judge by and give no Tx line, yet the Rx line is expected in all three cases.
        const std::string tx = c.traced ? "sd " + std::to_string(d) + " Tx: " + text + "\n" : "";
        const std::string rx = "sd " + std::to_string(d) + " Rx: " + text + "\n";
        char buffer[64];
        int count = 0;
        {
            // Captures only within this block; when it ends, the default output tested below
            // applies again.
            ServerReportCapture reports(serverreport::ServerLibReport());
            ASSERT_EQ(pair.a->_send(text.data(), int(text.size()), &count), 0);
            ASSERT_EQ(count, int(text.size()));
            EXPECT_EQ(reports.out, tx) << c.name;
            ASSERT_EQ(pair.b->_sendAll(text.data(), int(text.size())), 0);
            ASSERT_EQ(pair.a->_recv(buffer, int(sizeof buffer), &count), 0);
            ASSERT_EQ(count, int(text.size()));
            EXPECT_EQ(reports.out, tx + rx) << c.name;
            EXPECT_EQ(reports.err, "") << c.name;
        }
        // Without a sink set, the same lines on standard output.
        testing::internal::CaptureStdout();
        ASSERT_EQ(pair.a->_send(text.data(), int(text.size()), &count), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), tx) << c.name;
        ASSERT_EQ(pair.b->_recv(buffer, int(sizeof buffer), &count), 0); // drains it
    }
}

TEST(SocketTrace, AnUntracedSocketReportsNothing) {
    TracedPair pair;
    pair.a->setTrace(0);
    ServerReportCapture reports(serverreport::ServerLibReport());
    int count = 0;
    ASSERT_EQ(pair.a->_send("0012Sstart", 10, &count), 0);
    char buffer[16];
    ASSERT_EQ(pair.b->_recv(buffer, int(sizeof buffer), &count), 0);
    EXPECT_EQ(count, 10);
    EXPECT_EQ(reports.out, "");
}

} // namespace
