// The sessions of docs/encserver.md replayed against the real encserver over its socket: every
// "transcript encserver" block in a fresh server, its input files made here (one second of
// mono 24-bit WAV at 48 kHz per channel, and the page's own configuration blocks).
#include "docs/tests/transcript.h"
#include "testsupport/ProtocolClient.h"
#include "testsupport/ServerProcess.h"
#include "docs/tests/session_inputs.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <deque>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using ktltest::ProtocolClient;
using ktltest::ServerProcess;

namespace {

// Replays each transcript block of a documentation page against its own server process, and tests
// the replay helpers without a server. The server test fills a docstest::Session with functions
// that call a real client, while FakeSession supplies functions that record sends and hand out
// queued frames. docstest::replay drives both in the same way, so the helper tests cover code the
// server test relies on.
TEST(EncserverPage, EveryTranscriptReplaysAgainstTheServer) {
    auto session = [](const docstest::Block& block, const std::string& dir, const std::string& page) {
        docstest::makeInputs(dir, page);
        ServerProcess srv;
        ASSERT_TRUE(srv.start(KTL_ENCSERVER));
        // Connecting has to wait for this line, since the port accepts nobody before the server
        // listens.
        ASSERT_TRUE(srv.waitForOutput("listening on 127.0.0.1 port 4444\n", 10s)) << srv.output();
        ProtocolClient client;
        ASSERT_TRUE(client.open(4444));
        ASSERT_TRUE(srv.waitForOutput("client connected.\n", 5s, 2)) << srv.output();
        docstest::Session lines;
        lines.senders["c>"] = [&](const std::string& p) { return client.send(p); };
        lines.receivers["c<"] = [&] { return client.reply(60s); };
        lines.receivers["e<"] = [&] { return client.nextEvent(120s); };
        // A fatal assertion inside replay returns from replay only, so the server is still told to
        // stop and its exit is still checked.
        docstest::replay(block, dir, lines);
        client.send("X");
        EXPECT_TRUE(ktltest::exitedCleanly(srv.waitExit(30s))) << srv.output();
    };
    // At least two blocks must be found, so a changed info string fails the test instead of
    // passing with nothing replayed.
    docstest::forEachTranscript("encserver.md", "transcript encserver", 2, "/tmp/ktl_docs_enc_XXXXXX",
                                session);
}

TEST(TranscriptLines, PlaceholdersStandForAnyText) {
    struct Case {
        const char* expected;
        const char* reply;
        bool match;
    };
    // "A {…} 48000 {…} 0" splits into "A ", " 48000 " and " 0": the first must open the reply, the
    // last must close it, and the middle one is searched for between them. So ":00" inside "Z
    // 01:00:00:01" does not satisfy "Z {…}:00".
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

// A session of recorded sends and a queue of frames to receive.
struct FakeSession {
    std::vector<std::string> sent;
    std::deque<std::string> frames;
    // The functions keep a pointer to this object, so it must outlive the Session and stay where
    // it is.
    docstest::Session lines() {
        docstest::Session s;
        s.senders["c>"] = [this](const std::string& p) {
            sent.push_back(p);
            return true;
        };
        // An empty queue acts like a wait that ran out: replay then fails with "no frame".
        s.receivers["e<"] = [this]() -> std::optional<std::string> {
            if (frames.empty()) return std::nullopt;
            std::string f = frames.front();
            frames.pop_front();
            return f;
        };
        return s;
    }
};

TEST(TranscriptLines, ReplaySendsInOrderAndTakesRepeatedFrames) {
    const docstest::Block block{
        "transcript encserver",
        1,
        {"c> E E \"{dir}/L.wav\"", "e< J      1", "e<* D      1 {…}, {…}", "e< D      1 100%", "", "c> X"}};
    FakeSession fake;
    // The starred line takes the 0% and 50% frames. "D      1 100%" has no ", " and ends the run,
    // so replay holds it for the next "e<" line.
    fake.frames = {"J      1 ", "D      1   0%, 00:01", "D      1  50%, 00:00", "D      1 100%"};
    docstest::Session lines = fake.lines();
    docstest::replay(block, "/tmp/d", lines);
    EXPECT_EQ(fake.sent, (std::vector<std::string>{"E E \"/tmp/d/L.wav\"", "X"}));
    EXPECT_TRUE(fake.frames.empty());

    // No repeated frame at all passes too.
    FakeSession none;
    // Here the first frame read for the starred line already differs, and is held the same way.
    none.frames = {"J      1 ", "D      1 100%"};
    docstest::Session noneLines = none.lines();
    docstest::replay(block, "/tmp/d", noneLines);
    EXPECT_TRUE(none.frames.empty());
}

TEST(TranscriptLines, ReplayReportsAFrameThatDiffersOrIsLeftOver) {
    FakeSession fake;
    fake.frames = {"X      1     1 Error     1 - Job Queue: Job canceled"};
    docstest::Session lines = fake.lines();
    const docstest::Block differs{
        "transcript encserver", 1, {"e< X      1     0 Encode completed successfully."}};
    // The mismatch must be a nonfatal failure: this macro fails if the statement raises none, or a
    // fatal one.
    EXPECT_NONFATAL_FAILURE(docstest::replay(differs, "/tmp/d", lines), "got: X      1     1 Error");

    // A frame read past a repeated line and never taken by a later line.
    FakeSession left;
    // The second frame is needed to end the starred run; without it replay would stop with a fatal
    // "no frame after" instead of reporting a leftover.
    left.frames = {"D      1  10%, 00:01", "P      1 "};
    docstest::Session leftLines = left.lines();
    const docstest::Block repeated{"transcript encserver", 1, {"e<* D      1 {…}, {…}"}};
    EXPECT_NONFATAL_FAILURE(docstest::replay(repeated, "/tmp/d", leftLines), "frame not in the transcript");
}

} // namespace
