// The report channel: what a library says reaches the sink set on its channel, and with none set
// the default sink writes the same bytes to standard output or standard error; a failure told by
// its error number (the servers' libraries) flushes standard output first and throws nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/ReportChannel.h"
#include "testsupport/report_capture.h"

namespace {

using ktlreport::Stream;

constinit ktlreport::Channel g_channel;

TEST(ReportChannel, MessagesReachTheSinkSetAndTheDefaultPrintsThemAsBefore) {
    struct {
        const char* name;
        void (*act)();
        const char* out;
        const char* err;
    } cases[] = {
        {"formatted, to standard output", [] { g_channel.Say("frame %d of %s\n", 7, "ten"); },
         "frame 7 of ten\n", ""},
        {"formatted, to standard error", [] { g_channel.SayErr("%05.1f%%\n", 12.3); }, "", "012.3%\n"},
        {"taken as it is", [] { g_channel.Put(Stream::Out, "100% done\n"); }, "100% done\n", ""},
        {"an empty text", [] { g_channel.Put(Stream::Err, ""); }, "", ""},
    };
    for (const auto& c : cases) {
        {
            testsupport::ReportCapture reports(g_channel);
            c.act();
            EXPECT_EQ(reports.out, c.out) << c.name;
            EXPECT_EQ(reports.err, c.err) << c.name;
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        c.act();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.name;
    }
}

TEST(ReportChannel, PutReturnsTheLengthOfTheText) {
    testsupport::ReportCapture reports(g_channel);
    EXPECT_EQ(g_channel.Put(Stream::Out, "abc\n"), 4);
    EXPECT_EQ(g_channel.Put(Stream::Out, ""), 0);
    EXPECT_EQ(reports.out, "abc\n");
}

TEST(ReportChannel, AFailureByNumberFlushesThenTellsTheSinkAndReturns) {
    testsupport::ReportCapture reports(g_channel);
    g_channel.Say("before\n");
    g_channel.Failure(-3L);
    g_channel.Failure(41L);
    EXPECT_EQ(reports.out, "before\n");
    EXPECT_EQ(reports.codes, (std::vector<long>{-3, 41}));
    EXPECT_EQ(reports.flushes, (std::vector<Stream>{Stream::Out, Stream::Out}));
    EXPECT_TRUE(reports.failures.empty()); // no failure by text was told
}

} // namespace
