// The front end's failures through the decoder's report sink: each, driven through the public
// calls, reaches the sink with the decoder's own text, and those the command line cannot go on
// from throw the C string its callers catch after the sink has seen it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "decoder/engine/DecConfig.h"
#include "decoder/frontend/DecCmdLine.h"
#include "decoder/frontend/StreamInput.h"
#include "testsupport/DecReportCapture.h"

namespace {

struct FailureCase {
    const char* name;
    std::function<void()> act;
    const char* out;    // the text on standard output, after the banner when `banner`
    const char* thrown; // the C string thrown, or null when the call goes on
    bool banner;        // the call starts with the decoder's banner line
};

void ParseOption(const char* arg) {
    CKTLDecConfig c;
    KTLDecParseCmdLine(arg, &c);
}

void InitWith(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    CKTLDecConfig c;
    KTLDecCmdLineInit(int(argv.size()), argv.data(), &c);
}

void OpenInput(const char* path) {
    CKTLDecLLInput input;
    EXPECT_FALSE(input.Open(path, 0)) << path;
}

const FailureCase kCases[] = {
    {"a bit depth other than 16 or 24", [] { ParseOption("-b20"); },
     "\n\tInvalid bitdepth 20 specified. Use either -b16 or -b24.\n", "DecoderConfigError", false},
    {"an upsample rate above 96 kHz", [] { ParseOption("--UpSampleRate96001"); },
     "\n\tInvalid upsample rate designated = 96001 (max=96000).\n", "DecoderConfigError", false},
    {"a speaker-out mask the decoder has no layout for", [] { ParseOption("--SpkrOut5"); },
     "SpkrOut=5 configuration is not supported by decoder\n", "DecoderConfigError", false},
    {"an argument that is no option",
     [] {
         InitWith({"prog", "song.ktlhd", "-b16", "bogus"});
     },
     "bogus is not decoder option\n", "DecoderConfigError", true},
    {"no stream named", [] { OpenInput(""); }, "Encoded stream file not defined.\n", nullptr, false},
    {"a stream that does not open", [] { OpenInput("/nonexistent/dir/x.ktlhd"); },
     "Can not open bit stream file: /nonexistent/dir/x.ktlhd\n", nullptr, false},
    {"a stream of another extension", [] { OpenInput("song.mp3"); },
     "Bit stream song.mp3 does not have a recognized KTL file extension.\n", nullptr, false},
    {"a compact lossless stream", [] { OpenInput("old.cptl"); },
     "Bit stream file old.cptl (with .cptl extension) is no longer supported.\n", nullptr, false},
};

// The banner line the command line starts with: its build date and time vary, its frame does not.
std::string AfterBanner(const std::string& out) {
    static const std::string kStart = "\n****** KTLHD Decoder Library Version 325.49 ";
    static const std::string kEnd = " ******\n";
    if (out.rfind(kStart, 0) != 0) return "no banner: " + out;
    const size_t end = out.find(kEnd, kStart.size());
    return end == std::string::npos ? "no banner end: " + out : out.substr(end + kEnd.size());
}

TEST(DecReportFrontEnd, EachFailureReachesTheSinkWithItsTextAndThrowsItsString) {
    for (const FailureCase& c : kCases) {
        DecReportCapture reports;
        const char* thrown = nullptr;
        try {
            c.act();
        } catch (const char* what) {
            thrown = what;
        }
        EXPECT_EQ(c.banner ? AfterBanner(reports.out) : reports.out, c.out) << c.name;
        EXPECT_EQ(reports.err, "") << c.name;
        if (c.thrown == nullptr) {
            EXPECT_EQ(thrown, nullptr) << c.name;
            EXPECT_TRUE(reports.failures.empty()) << c.name;
        } else {
            ASSERT_NE(thrown, nullptr) << c.name;
            EXPECT_STREQ(thrown, c.thrown) << c.name;
            EXPECT_EQ(reports.failures, std::vector<std::string>{c.thrown}) << c.name;
        }
    }
}

TEST(DecReportFrontEnd, TooManyArgumentsReportTheUsageThroughTheSinkBeforeTheFailure) {
    DecReportCapture usage;
    KTLDecDisplayCmdLine(true, usage);
    const std::string expected = usage.out;
    ASSERT_EQ(expected.rfind("Usage: KTLExecFileName ", 0), 0u);

    DecReportCapture reports;
    EXPECT_THROW(InitWith({"prog", "s", "-r", "-r", "-r", "-r", "-r", "-r"}), const char*);
    EXPECT_EQ(AfterBanner(reports.out), expected);
    EXPECT_EQ(reports.failures, std::vector<std::string>{"DecoderConfigError"});
}

} // namespace
