// The decoder's report path: each message of the engine, driven through its public classes,
// reaches the sink with the decoder's own text on its own stream; a failure flushes, tells the
// sink and throws the C string callers catch; a sink may end a failure its own way; and a text
// whose writing is a function's job goes to the sink given, not to the current one.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "decoder/engine/DecConfig.h"
#include "decoder/engine/DecEngine.h"
#include "decoder/engine/DecReport.h"
#include "testsupport/DecReportCapture.h"

namespace {

struct MessageCase {
    const char* name;
    std::function<bool()> act; // the call's result
    bool result;
    const char* out; // the text meant for standard output
};

bool ParseDownMix(const char* text) {
    int amode = -1, lfe = -1;
    bool ltrt = false, none = false;
    return CKTLDecConfig::ParseDownMixStr(text, amode, ltrt, none, lfe);
}

const MessageCase kEngineCases[] = {
    {"a down-mix to no channel", [] { return ParseDownMix("-d0"); }, false,
     "\n\tInvalid down-mix channel configuration !\n"},
    {"a down-mix to more surrounds than channels", [] { return ParseDownMix("-d2/3"); }, false,
     "\n\tInvalid down-mix channel configuration.\n"},
    {"a down-mix to no arrangement", [] { return ParseDownMix("-d5/3"); }, false,
     "\n\tInvalid channel configuration (AMODE=10).\n"},
    {"a frame decoded with no asset", [] { return CKTLDecEngine().KTLDecodeFrame(); }, false,
     "Asset engine was given no asset to decode in this frame.\n"},
};

TEST(DecReport, EachEngineMessageReachesTheSinkWithItsText) {
    for (const MessageCase& c : kEngineCases) {
        DecReportCapture reports;
        EXPECT_EQ(c.act(), c.result) << c.name;
        EXPECT_EQ(reports.out, c.out) << c.name;
        EXPECT_EQ(reports.err, "") << c.name;
        EXPECT_TRUE(reports.failures.empty()) << c.name;
    }
}

TEST(DecReport, AFailureFlushesTellsTheSinkAndThrowsItsString) {
    static const char kThrown[] = "DecoderConfigError";
    DecReportCapture reports;
    decreport::Say("%s %d\n", "line", 1);
    decreport::SayErr("warn\n");
    const char* caught = nullptr;
    try {
        decreport::Fail(kThrown);
    } catch (const char* what) {
        caught = what;
    }
    EXPECT_EQ(caught, kThrown); // the same pointer, not a copy
    EXPECT_EQ(reports.out, "line 1\n");
    EXPECT_EQ(reports.err, "warn\n");
    EXPECT_EQ(reports.flushes, std::vector<decreport::Stream>{decreport::Stream::Out});
    EXPECT_EQ(reports.failures, std::vector<std::string>{kThrown});
}

TEST(DecReport, ASinkMayEndAFailureWithItsOwnException) {
    struct Refusing final : decreport::Sink {
        void Message(decreport::Stream, std::string_view text) override { seen += text; }
        void Failure(const char* thrown) override { throw std::runtime_error(seen + thrown); }
        std::string seen;
    } sink;
    decreport::Sink* before = decreport::SetSink(&sink);
    try {
        decreport::Say("Bad value.\n");
        decreport::Fail("DecoderConfigError");
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Bad value.\nDecoderConfigError");
    }
    EXPECT_EQ(decreport::SetSink(before), &sink);
}

TEST(DecReport, SettingNoSinkPutsTheDefaultBack) {
    DecReportCapture reports;
    EXPECT_EQ(&decreport::Current(), &reports);
    decreport::Sink* mine = decreport::SetSink(nullptr);
    EXPECT_EQ(mine, &reports);
    EXPECT_EQ(&decreport::Current(), &decreport::StdioSink());
    EXPECT_EQ(decreport::SetSink(mine), &decreport::StdioSink());
}

TEST(DecReport, PrintWritesToTheSinkGivenOnly) {
    DecReportCapture current;
    std::string given;
    struct Keep final : decreport::Sink {
        explicit Keep(std::string& to) : text(to) {}
        void Message(decreport::Stream stream, std::string_view t) override {
            if (stream == decreport::Stream::Out) text += t;
        }
        std::string& text;
    } keep(given);
    decreport::Print(keep, "%s=%d\n", "mask", 15);
    EXPECT_EQ(given, "mask=15\n");
    EXPECT_EQ(current.out, "");
}

} // namespace
