// The streamverify examples of docs/decoding.md run against the real programs: the stereo
// encode of docs/encserver.md made through encserver, a copy of it cut short, and each
// "run streamverify <file>" block's lines found in that order in the verifier's output, with
// the exit status its last line names.
#include "docs/tests/session_inputs.h"
#include "docs/tests/transcript.h"
#include "testsupport/ProtocolClient.h"
#include "testsupport/ServerProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using ktltest::ProtocolClient;
using ktltest::ServerProcess;

namespace {

// Encodes L.wav and R.wav of the folder with stereo.cfg into Mix.ktlhd through encserver.
void encodeMix(const std::string& dir) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start(KTL_ENCSERVER));
    ASSERT_TRUE(srv.waitForOutput("listening on 127.0.0.1 port 4444\n", 10s)) << srv.output();
    ProtocolClient client;
    ASSERT_TRUE(client.open(4444));
    ASSERT_TRUE(client.send("E E \"" + dir + "/L.wav\" \"" + dir + "/R.wav\" -f\"" + dir +
                            "/stereo.cfg\" -s25 -o\"" + dir + "/Mix\""));
    std::optional<std::string> e;
    while ((e = client.nextEvent(120s)) && (*e)[0] != 'X') {
    }
    EXPECT_EQ(e, std::optional<std::string>("X      1     0 Encode completed successfully."));
    client.send("X");
    EXPECT_TRUE(ktltest::exitedCleanly(srv.waitExit(30s))) << srv.output();
}

// The lines of a text.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

TEST(DecodingPage, StreamverifyExamplesMatchTheProgram) {
    const std::string page = docstest::readPage("decoding.md");
    ASSERT_FALSE(page.empty());
    std::vector<docstest::Block> runs;
    for (docstest::Block& b : docstest::fencedBlocks(page))
        if (b.info.rfind("run streamverify ", 0) == 0) runs.push_back(b);
    ASSERT_GE(runs.size(), 2u);

    docstest::Folder dir("/tmp/ktl_docs_dec_XXXXXX");
    ASSERT_FALSE(dir.path.empty());
    docstest::makeInputs(dir.path, docstest::readPage("encserver.md"));
    encodeMix(dir.path);
    // Short.ktlhd: the encode less its last 1000 bytes.
    const std::string mix = dir.path + "/Mix.ktlhd";
    ASSERT_TRUE(std::filesystem::exists(mix));
    std::filesystem::copy_file(mix, dir.path + "/Short.ktlhd");
    std::filesystem::resize_file(dir.path + "/Short.ktlhd", std::filesystem::file_size(mix) - 1000);

    for (const docstest::Block& block : runs) {
        SCOPED_TRACE("example at page line " + std::to_string(block.line));
        ASSERT_FALSE(block.lines.empty());
        const std::string status = "exit status ";
        ASSERT_EQ(block.lines.back().rfind(status, 0), 0u) << "the last line names the exit status";
        ServerProcess run;
        ASSERT_TRUE(run.start(KTL_STREAMVERIFY, {dir.path + "/" + block.info.substr(17)}));
        const auto ended = run.waitExit(120s);
        ASSERT_TRUE(ended && WIFEXITED(*ended)) << run.output();
        EXPECT_EQ(std::to_string(WEXITSTATUS(*ended)), block.lines.back().substr(status.size()));
        const std::vector<std::string> out = linesOf(run.output());
        size_t at = 0;
        for (size_t i = 0; i + 1 < block.lines.size(); ++i) {
            const std::string want = docstest::withFolder(block.lines[i], dir.path);
            while (at < out.size() && !docstest::matches(want, out[at]))
                ++at;
            EXPECT_LT(at, out.size()) << "not in the output, in this order: " << want << "\n" << run.output();
            if (at < out.size()) ++at;
        }
    }
}

} // namespace
