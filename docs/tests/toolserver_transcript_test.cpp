// The sessions of docs/toolserver.md replayed against the real toolserver over its socket:
// every "transcript toolserver" block in a fresh server, on a fresh copy of one of the encodes
// the tool tests make through encserver (three seconds of 5.1 at 48 kHz, 25 frames a second,
// from 01:00:00:00), named Feature.ktlhd in the session's folder.
#include "docs/tests/transcript.h"
#include "testsupport/ProtocolClient.h"
#include "testsupport/ServerProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace std::chrono_literals;
using ktltest::FrameConnection;
using ktltest::ServerProcess;

namespace {

TEST(ToolserverPage, EveryTranscriptReplaysAgainstTheServer) {
    auto session = [](const docstest::Block& block, const std::string& dir, const std::string&) {
        std::filesystem::copy_file(std::string(KTL_TOOL_ENCODES) + "/grid51.ktlhd", dir + "/Feature.ktlhd");
        // The server keeps its trace records and its journal of temporary outputs in its working
        // folder: the session's own.
        ServerProcess srv;
        const std::filesystem::path cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        const bool started = srv.start(KTL_TOOLSERVER);
        std::filesystem::current_path(cwd);
        ASSERT_TRUE(started);
        ASSERT_TRUE(srv.waitForOutput("listening on 127.0.0.1 port 4442\n", 60s)) << srv.output();
        FrameConnection c;
        ASSERT_TRUE(c.connect(4442));
        docstest::Session lines;
        lines.senders[">"] = [&](const std::string& p) { return c.sendFrame(p); };
        lines.receivers["<"] = [&] { return c.readFrame(60s); };
        docstest::replay(block, dir, lines);
        // The last connection to end stops the server.
        c.sendFrame("E");
        EXPECT_TRUE(ktltest::exitedCleanly(srv.waitExit(60s))) << srv.output();
    };
    docstest::forEachTranscript("toolserver.md", "transcript toolserver", 2, "/tmp/ktl_docs_tool_XXXXXX",
                                session);
}

} // namespace
