// The sessions of docs/encserver.md replayed against the real encserver over its socket: every
// "transcript encserver" block in a fresh server, its input files made here (one second of
// mono 24-bit WAV at 48 kHz per channel, and the page's own configuration blocks).
#include "docs/tests/transcript.h"
#include "testsupport/ProtocolClient.h"
#include "testsupport/ServerProcess.h"
#include "docs/tests/session_inputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using ktltest::ProtocolClient;
using ktltest::ServerProcess;

namespace {

TEST(EncserverPage, EveryTranscriptReplaysAgainstTheServer) {
    auto session = [](const docstest::Block& block, const std::string& dir, const std::string& page) {
        docstest::makeInputs(dir, page);
        ServerProcess srv;
        ASSERT_TRUE(srv.start(KTL_ENCSERVER));
        ASSERT_TRUE(srv.waitForOutput("listening on 127.0.0.1 port 4444\n", 10s)) << srv.output();
        ProtocolClient client;
        ASSERT_TRUE(client.open(4444));
        ASSERT_TRUE(srv.waitForOutput("client connected.\n", 5s, 2)) << srv.output();
        docstest::Session lines;
        lines.senders["c>"] = [&](const std::string& p) { return client.send(p); };
        lines.receivers["c<"] = [&] { return client.reply(60s); };
        lines.receivers["e<"] = [&] { return client.nextEvent(120s); };
        docstest::replay(block, dir, lines);
        client.send("X");
        EXPECT_TRUE(ktltest::exitedCleanly(srv.waitExit(30s))) << srv.output();
    };
    docstest::forEachTranscript("encserver.md", "transcript encserver", 2, "/tmp/ktl_docs_enc_XXXXXX",
                                session);
}

TEST(TranscriptLines, PlaceholdersStandForAnyText) {
    struct Case {
        const char* expected;
        const char* reply;
        bool match;
    };
    const Case cases[] = {
        {"J      1", "J      1 ", true},
        {"J      1 ", "J      1", true},
        {"J      1", "J      2 ", false},
        {"D      1 {…}", "D      1  42%, 00:00:01", true},
        {"D      1 {…}", "D      2  42%", false},
        {"A {…} 48000 {…} 0", "A 1 24 48000 00:00:01.000 0 0", true},
        {"A {…} 48000 {…} 0", "A 1 24 44100 00:00:01.000 0 0", false},
        {"{…}", "", true},
        {"Z {…}:00", "Z 01:00:00:01", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(docstest::matches(c.expected, c.reply), c.match) << c.expected << " / " << c.reply;
    EXPECT_EQ(docstest::withFolder("\"{dir}/L.wav\" -o\"{dir}/Mix\"", "/tmp/x"),
              "\"/tmp/x/L.wav\" -o\"/tmp/x/Mix\"");
}

} // namespace
