// The lossless codec's report path: messages reach the sink the caller sets, a failure reaches
// the failure hook and then throws the C string callers catch (or the hook's own exception).
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "lossless/LLReport.h"
#include "lossless/SampleBin.h"

namespace {

// Keeps the messages and failures while it lives; puts the earlier functions back at its end.
struct Captured {
    Captured()
        : before(llreport::SetMessageSink([this](std::string_view t) { out += t; })),
          hookBefore(llreport::SetFailureHook([this](const char* t) { failures += t; })) {}
    ~Captured() {
        llreport::SetMessageSink(std::move(before));
        llreport::SetFailureHook(std::move(hookBefore));
    }
    std::string out, failures;
    llreport::MessageSink before;
    llreport::FailureHook hookBefore;
};

} // namespace

TEST(LosslessReport, MessagesReachTheSinkFormattedAsPrintfWould) {
    Captured c;
    llreport::Say("DecodeFrame for band %d failed\n", 1);
    llreport::Say("%s", std::string(300, 'x').c_str()); // past the formatter's small buffer
    EXPECT_EQ(c.out, "DecodeFrame for band 1 failed\n" + std::string(300, 'x'));
    EXPECT_EQ(c.failures, "");
}

TEST(LosslessReport, AnUnallocatedSampleBinFailsWithItsString) {
    Captured c;
    CSampleBin<int32_t> bin("label", "cfg");
    try {
        bin.MaintainHistory();
        ADD_FAILURE() << "no failure";
    } catch (const char* what) {
        EXPECT_STREQ(what, "CSampleBin buffer not allocated");
    }
    EXPECT_EQ(c.failures, "CSampleBin buffer not allocated");
    EXPECT_EQ(c.out, "");
}

TEST(LosslessReport, AHookMayEndAFailureWithItsOwnException) {
    llreport::FailureHook before = llreport::SetFailureHook(
        [](const char* t) { throw std::runtime_error(std::string("lossless: ") + t); });
    try {
        llreport::Fail("CSampleBin buffer not allocated");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "lossless: CSampleBin buffer not allocated");
    }
    llreport::SetFailureHook(std::move(before));
}
