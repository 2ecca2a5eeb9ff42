// Encode commands sent to the real encserver over its socket: the job each becomes, its events,
// its log and the replay script.
#include "jobserver/tests/TestFiles.h"
#include "testsupport/ProtocolClient.h"
#include "testsupport/ServerProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using namespace std::chrono_literals;
using ktltest::exists;
using ktltest::exitedCleanly;
using ktltest::ProtocolClient;
using ktltest::readFile;
using ktltest::ServerProcess;

namespace {

constexpr uint16_t PORT = 4444;

std::string startEvent(int id) {
    char b[32];
    snprintf(b, sizeof(b), "J %6d ", id);
    return b;
}

std::string finishEvent(int id, int error, const std::string& msg) {
    char b[32];
    snprintf(b, sizeof(b), "X %6d %5d ", id, error);
    return b + msg;
}

TEST(EncodeTransactionServer, EncodeJobsEventsLogsAndReplayScript) {
    char tmpl[] = "/tmp/ktl_encsrv_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string cfg = dir + "/dvd.cfg";
    std::ofstream(cfg)
        << "BEGIN CHSETOBJ core\n BITWIDTH = 24\n SAMPLERATE = 48000\n CHANNEL L KTL_CHCFG_LEFT\n"
           "END CHSETOBJ\nBEGIN PACKAGE\n MEDIA_TYPE = DVDVideo\nEND PACKAGE\n";
    const std::string first = dir + "/first.sh", second = dir + "/second.sh";

    ServerProcess srv;
    ASSERT_TRUE(srv.start(KTL_ENCSERVER, {"-s" + first, "-s" + second}));
    ASSERT_TRUE(srv.waitForOutput(" ******\n", 10s)) << srv.output();
    ProtocolClient client;
    ASSERT_TRUE(client.open(PORT));
    ASSERT_TRUE(srv.waitForOutput("client connected.\n", 5s, 2)) << srv.output();

    const std::string unavailable = "Error  3030 - Audio File Input: Unable to open file for reading";
    // A command that parses: the job starts (J), writes its command to the replay script and
    // its log, and fails because its input file does not exist (X), never a success.
    const std::string cmdA =
        "\"/in/a.wav\" \"/in/b.wav\" -f\"" + cfg + "\" -s25 -t10:00:00:00 -o\"" + dir + "/Mix\"";
    ASSERT_TRUE(client.send("E E " + cmdA));
    EXPECT_EQ(client.nextEvent(5s), std::optional<std::string>(startEvent(1)));
    EXPECT_EQ(client.nextEvent(5s), std::optional<std::string>(finishEvent(1, 3030, unavailable)));

    // Commands the parser rejects fail at once with the parse result and its text.
    const struct {
        std::string command;
        int error;
        std::string msg;
    } rejected[] = {
        {"\"/in/a.wav\" -f\"" + cfg + "\" -o\"" + dir + "/NoRate\"", 48,
         "Error    48 - Job Queue: SMPTE frame rate missing or invalid"},
        {"/in/a.wav -f\"" + cfg + "\" -s25", 41,
         "Error    41 - Job Queue: Encode command has no input files"},
        {"\"/in/a.wav\" -f\"" + dir + "/none.cfg\" -s25", 43,
         "Error    43 - Job Queue: Unable to open configuration file for reading"},
        {"\"/in/a.wav", 52, "Error    52 - Job Queue: Encode command input file has no closing quote"},
        // The encoded file would overwrite the input: refused before anything is written.
        {"\"" + dir + "/In.cpt\" -f\"" + cfg + "\" -s25 -o\"" + dir + "/In\"", 12019,
         "Error 12019 - Encoder File Output: Unable to open file for writing"},
    };
    std::ofstream(dir + "/In.cpt") << "PCM";
    int id = 2;
    for (const auto& r : rejected) {
        ASSERT_TRUE(client.send("E E " + r.command));
        EXPECT_EQ(client.nextEvent(5s), std::optional<std::string>(startEvent(id))) << r.command;
        EXPECT_EQ(client.nextEvent(5s), std::optional<std::string>(finishEvent(id, r.error, r.msg)))
            << r.command;
        ++id;
    }

    // -g0: no log.
    const std::string cmdB = "\"/in/c.wav\" -f\"" + cfg + "\" -s29.97_Drop -g0 -o\"" + dir + "/Quiet\"";
    ASSERT_TRUE(client.send("E E " + cmdB));
    EXPECT_EQ(client.nextEvent(5s), std::optional<std::string>(startEvent(id)));
    EXPECT_EQ(client.nextEvent(5s), std::optional<std::string>(finishEvent(id, 3030, unavailable)));

    // While the server still runs, the replay script (the last -s) holds the two jobs that
    // started their encode, line by line; the first script keeps only its header.
    EXPECT_EQ(readFile(second), "#!/bin/bash\n./KtlEncProcess " + cmdA + "\n./KtlEncProcess " + cmdB + "\n");
    EXPECT_EQ(readFile(first), "#!/bin/bash\n");
    // DVD-Video output base /.../Mix: the log is Mix.cpt_log.txt. It names the input at fault.
    EXPECT_EQ(readFile(dir + "/Mix.cpt_log.txt"), "Audio File Input: \"/in/a.wav\"\n\n" + unavailable + "\n");
    EXPECT_FALSE(exists(dir + "/Quiet.cpt_log.txt"));
    EXPECT_FALSE(exists(dir + "/NoRate.ktlhd_log.txt"));
    EXPECT_FALSE(exists(dir + "/NoRate.cpt_log.txt"));
    EXPECT_EQ(readFile(dir + "/In.cpt"), "PCM");
    EXPECT_FALSE(exists(dir + "/In.cpt_log.txt"));
    EXPECT_NE(srv.output().find(cmdA + "\n"), std::string::npos); // the command is printed

    ASSERT_TRUE(client.send("X"));
    auto status = srv.waitExit(20s);
    EXPECT_TRUE(exitedCleanly(status)) << srv.output();
    EXPECT_EQ(readFile(second), "#!/bin/bash\n./KtlEncProcess " + cmdA + "\n./KtlEncProcess " + cmdB + "\n");
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
