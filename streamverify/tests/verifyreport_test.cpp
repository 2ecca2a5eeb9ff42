// The verifier's report: everything the verifier itself prints (banner, usage, option errors,
// its verdict) reaches the report it is given, on the stream it is meant for, and nothing of it
// needs standard output to be captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/engine/DecConfig.h"
#include "streamverify/internal/StreamVerify.h"

namespace {

class KeptReport final : public KTLVerifyReport {
  public:
    void Write(Stream stream, std::string_view text) override { (stream == Err ? err : out) += text; }
    void Flush() override { ++flushes; }
    std::string out, err;
    int flushes = 0;
};

struct ReportCase {
    std::string name;
    std::vector<std::string> args; // after the program's name
    int status;
    std::string out; // after the banner
    std::string err; // its beginning: the usage has 11 lines
    int flushes;
};

const char* const kBanner = "\n****** KTLHD Verification Tool Version 325.47 ";

} // namespace

TEST(VerifyReport, EachTextOfTheVerifierReachesItsReport) {
    const std::string dir = testing::TempDir();
    const std::string missing = dir + "no_such_stream_for_the_report.ktl";
    const std::string empty = dir + "empty_stream_for_the_report.ktl";
    std::ofstream{empty};
    const ReportCase cases[] = {
        // The usage (its whole text: streamverify_test.cpp) to standard error.
        {"no file named", {}, 1, "", "Usage: fileName\n", 0},
        {"an extension substream index past 3",
         {"f.ktl", "--AudioPresentIndex4"},
         2,
         "\n\tInvalid ExtSSID index designated =4).\n",
         "",
         1},
        {"a presentation index past 7",
         {"f.ktl", "--AudioPresentIndex1/8"},
         2,
         "\n\tInvalid audio presentation index designated =8).\n",
         "",
         1},
        {"replacement group 0",
         {"f.ktl", "--ReplaceSet0/1"},
         2,
         "\n\tInvalid replacement group index designated =0).\n",
         "",
         1},
        {"a sound field output index past 3",
         {"f.ktl", "--SndFldSpkOutIndex4"},
         2,
         "\n\tInvalid sound field speaker out config index designated =4).\n",
         "",
         1},
        {"a negative speaker mask",
         {"f.ktl", "--SpkrOut-1"},
         2,
         "SpkrOut=-1 configuration is not supported by decoder\n",
         "",
         1},
        // The decoder's own line about the file is not the verifier's: it does not come here.
        {"a file that does not exist",
         {missing},
         1,
         "Error initializing verifier with encoded file " + missing + ".\n",
         "",
         1},
        // The line after the decoder's description of the stream, then the verdict.
        {"a stream file without a frame", {empty}, 1, "\n\nStream fails verification at frame#: 0.\n", "", 1},
    };
    for (const ReportCase& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "streamverify");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        KeptReport report;
        EXPECT_EQ(StreamVerifyMain(int(argv.size()), argv.data(), report), c.status) << c.name;
        ASSERT_EQ(report.out.rfind(kBanner, 0), 0u) << c.name << "\n" << report.out;
        const size_t end = report.out.find(" ******\n", 1);
        ASSERT_NE(end, std::string::npos) << c.name;
        EXPECT_EQ(report.out.substr(end + 8), c.out) << c.name;
        EXPECT_EQ(report.err.substr(0, c.err.size()), c.err) << c.name;
        EXPECT_EQ(std::count(report.err.begin(), report.err.end(), '\n'), c.err.empty() ? 0 : 11) << c.name;
        EXPECT_EQ(report.flushes, c.flushes) << c.name;
    }
    std::remove(empty.c_str());
}
