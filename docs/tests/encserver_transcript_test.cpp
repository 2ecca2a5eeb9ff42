// The sessions of docs/encserver.md replayed against the real encserver over its socket: every
// "transcript encserver" block in a fresh server, its input files made here (one second of
// mono 24-bit WAV at 48 kHz per channel, and the page's own configuration blocks).
#include "docs/tests/transcript.h"
#include "testsupport/ProtocolClient.h"
#include "testsupport/ServerProcess.h"
#include "testsupport/pcm_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using ktltest::ProtocolClient;
using ktltest::ServerProcess;

namespace {

// One second of the test generator's samples as a mono 24-bit WAV file at 48 kHz; channel
// selects the generator's channel, so that each file differs.
bool writeSecond(const std::string& path, uint32_t channel) {
    std::vector<uint8_t> raw;
    for (uint64_t i = 0; i < 48000; ++i) {
        const uint32_t v = uint32_t(graphtest::genSample(channel, i, 24));
        for (int k = 0; k < 3; ++k)
            raw.push_back(uint8_t(v >> (8 * k)));
    }
    graphtest::Bytes b;
    b.str("RIFF").le32(0).str("WAVE");
    graphtest::wavFmt(b, 1, 48000, 24);
    b.str("data").le32(uint32_t(raw.size())).raw(raw);
    graphtest::patchRiffSize(b);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.v.data()), std::streamsize(b.v.size()));
    return bool(out);
}

// The inputs every session of the page may name: L.wav and R.wav, and each configuration
// block under its file name.
void makeInputs(const std::string& dir, const std::string& page) {
    ASSERT_TRUE(writeSecond(dir + "/L.wav", 0));
    ASSERT_TRUE(writeSecond(dir + "/R.wav", 1));
    for (const auto& [name, text] : docstest::configFiles(page)) {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out << text;
        ASSERT_TRUE(bool(out)) << name;
    }
}

TEST(EncserverPage, EveryTranscriptReplaysAgainstTheServer) {
    const std::string page = docstest::readPage("encserver.md");
    ASSERT_FALSE(page.empty());
    const auto blocks = docstest::blocksOf(page, "transcript encserver");
    ASSERT_GE(blocks.size(), 2u);
    for (const docstest::Block& block : blocks) {
        SCOPED_TRACE("transcript at page line " + std::to_string(block.line));
        docstest::Folder dir("/tmp/ktl_docs_enc_XXXXXX");
        ASSERT_FALSE(dir.path.empty());
        makeInputs(dir.path, page);
        ServerProcess srv;
        ASSERT_TRUE(srv.start(KTL_ENCSERVER));
        ASSERT_TRUE(srv.waitForOutput("listening on 127.0.0.1 port 4444\n", 10s)) << srv.output();
        ProtocolClient client;
        ASSERT_TRUE(client.open(4444));
        ASSERT_TRUE(srv.waitForOutput("client connected.\n", 5s, 2)) << srv.output();
        docstest::Session session;
        session.senders["c>"] = [&](const std::string& p) { return client.send(p); };
        session.receivers["c<"] = [&] { return client.reply(60s); };
        session.receivers["e<"] = [&] { return client.nextEvent(120s); };
        docstest::replay(block, dir.path, session);
        client.send("X");
        EXPECT_TRUE(ktltest::exitedCleanly(srv.waitExit(30s))) << srv.output();
    }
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
    EXPECT_EQ(docstest::withFolder("\"{dir}/L.wav\" -o\"{dir}/Mix\"", "/tmp/x"), "\"/tmp/x/L.wav\" -o\"/tmp/x/Mix\"");
}

} // namespace
