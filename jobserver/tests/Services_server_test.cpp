// 'I A' and 'I T' requests answered by the real encserver over its socket, for files made here.
#include "jobserver/tests/TestFiles.h"
#include "jobserver/tests/WavFiles.h"
#include "testsupport/ProtocolClient.h"
#include "testsupport/ServerProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

using namespace std::chrono_literals;
using ktltest::exitedCleanly;
using ktltest::ProtocolClient;
using ktltest::ServerProcess;
using ktltest::TempDir;
using ktltest::WavSpec;

namespace {

TEST(RequestServicesServer, AudioFileAndTimecodeRequests) {
    TempDir dir("/tmp/ktl_svcsrv_XXXXXX");
    ASSERT_FALSE(dir.path.empty());
    // Six channels, 24 bits, 48 kHz, ten minutes, time reference 172800000 samples.
    WavSpec bwf;
    bwf.channels = 6;
    bwf.bits = 24;
    bwf.frames = 28800000;
    bwf.bext = true;
    bwf.timeReference = 172800000;
    const std::string bwfPath = dir.path + "/reel.wav";
    ASSERT_TRUE(ktltest::writeWav(bwfPath, bwf));
    // One second, mono: without and with a time reference of 02:00:00:00.
    WavSpec second;
    second.frames = 48000;
    const std::string plainPath = dir.path + "/plain.wav";
    ASSERT_TRUE(ktltest::writeWav(plainPath, second));
    second.bext = true;
    second.timeReference = 345600000;
    const std::string refPath = dir.path + "/ref.wav";
    ASSERT_TRUE(ktltest::writeWav(refPath, second));

    const std::string fifoPath = dir.path + "/pipe.wav";
    ASSERT_EQ(mkfifo(fifoPath.c_str(), 0600), 0);

    ServerProcess srv;
    ASSERT_TRUE(srv.start(KTL_ENCSERVER));
    ASSERT_TRUE(srv.waitForOutput(" ******\n", 10s)) << srv.output();
    ProtocolClient client;
    ASSERT_TRUE(client.open(4444));
    ASSERT_TRUE(srv.waitForOutput("client connected.\n", 5s, 2)) << srv.output();

    const std::string longPath(3000, 'x');
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {"I A \"" + bwfPath + "\"", "A 6 24 48000 00:10:00.000 1 172800000 28800000"},
        {"I A \"" + plainPath + "\"", "A 1 16 48000 00:00:01.000 0 0 48000"},
        {"I A \"" + dir.path + "/missing.wav\"", "A"},
        // A pipe is never opened: reading it would hold the session.
        {"I A \"" + fifoPath + "\"", "A"},
        {"I A \"" + dir.path + "\"", "A"},
        {"I T \"" + plainPath + "\" -s25 -t01:00:00:00", "T 01:00:00:00 01:00:01:00"},
        // The time reference counts only when the command says to use it.
        {"I T \"" + refPath + "\" -s25 -t01:00:00:00", "T 01:00:00:00 01:00:01:00"},
        {"I T \"" + refPath + "\" -s25 -t01:00:00:00 -b1", "T 02:00:00:00 02:00:01:00"},
        {"I T \"" + dir.path + "/missing.wav\" -s25 -t01:00:00:00", "T"},
        {"I T \"" + plainPath + "\" -t01:00:00:00", "T"}, // no rate
        // Too short to hold a path, or longer than the request area: the letter alone.
        {"I A", "A"},
        {"I A \"", "A"},
        {"I T", "T"},
        {"I A \"" + longPath + "\"", "A"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send(c.request));
        EXPECT_EQ(client.reply(10s), std::optional<std::string>(c.reply)) << c.request.substr(0, 80);
    }
    // The whole frame of the first answer: its length, then the reply.
    ASSERT_TRUE(client.send("I A \"" + bwfPath + "\""));
    EXPECT_EQ(client.cmd().readFrameBytes(10s),
              std::optional<std::string>("0046A 6 24 48000 00:10:00.000 1 172800000 28800000"));

    // An unknown letter gets no reply, and the session lives on.
    ASSERT_TRUE(client.send("I Z \"" + plainPath + "\""));
    EXPECT_TRUE(client.cmd().silentFor(500ms));
    ASSERT_TRUE(client.send("I A \"" + plainPath + "\""));
    EXPECT_EQ(client.reply(10s), std::optional<std::string>("A 1 16 48000 00:00:01.000 0 0 48000"));

    ASSERT_TRUE(client.send("X"));
    EXPECT_TRUE(exitedCleanly(srv.waitExit(20s))) << srv.output();
}

} // namespace
