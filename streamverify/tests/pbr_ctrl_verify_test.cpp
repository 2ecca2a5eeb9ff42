// A peak-bit-rate-controlled file written from a container of real lossless encodes passes the
// verifier like its source: every frame of the rebuilt stream decodes without error.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "decoder/frontend/DecCInterface.h"
#include "decoder/frontend/tests/seek_streams.h"
#include "streamverify/tests/verify_run.h"

namespace {

using namespace seekstreams;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(PBRCtrlVerify, ControlledFilePassesVerificationLikeItsSource)
{
    TempStream source(MakeContainer(1, 0), ".ktlhd");
    ASSERT_FALSE(source.path().empty());
    const std::string controlled = source.path().substr(0, source.path().size() - 6) + "PBRCtrl.ktlhd";

    void* h = KTLDEC_SW_ALLOCATE_C_();
    int peak = 0, avg = 0;
    testing::internal::CaptureStdout();
    const int ok = KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, source.path().c_str(), &peak, &avg, true);
    const std::string said = testing::internal::GetCapturedStdout();
    KTLDEC_SW_FREE_C_(h);
    ASSERT_EQ(ok, 1) << said;

    for (const std::string& path : {source.path(), controlled}) {
        const VerifyRun r = RunStreamVerify(path);
        EXPECT_EQ(r.status, 0) << path << "\n" << r.out;
        EXPECT_TRUE(Has(r.out, "Stream passes verification with no errors.\n")) << path << "\n" << r.out;
        EXPECT_FALSE(Has(r.out, "Error")) << path << "\n" << r.out;
    }
    std::remove(controlled.c_str());
}

TEST(PBRCtrlVerify, FileWrittenSegmentBySegmentPassesVerification)
{
    // 300 frames with branch points at frames 100 and 200: three segments scheduled alone.
    TempStream source(MakeBranchedContainer(300, {100, 200}), ".ktlhd");
    ASSERT_FALSE(source.path().empty());
    const std::string controlled = source.path().substr(0, source.path().size() - 6) + "PBRCtrl.ktlhd";

    void* h = KTLDEC_SW_ALLOCATE_C_();
    KTLDEC_SW_PBR_Disable_Screen_Report_C_(h, true);
    testing::internal::CaptureStdout();
    bool ok = KTLDEC_SW_INIT_PBR_C_(h, source.path().c_str(), 0) == 1;
    while (ok && KTLDEC_SW_PBR_LOAD_FRAME_C_(h, nullptr, 0) == 1) {
    }
    ok = ok && KTLDEC_SW_PBR_GenWholePBRCtrlEncFile_C_(h, source.path().c_str(), false, false) == 1;
    const std::string said = testing::internal::GetCapturedStdout();
    KTLDEC_SW_FREE_C_(h);
    ASSERT_TRUE(ok) << said;

    const VerifyRun r = RunStreamVerify(controlled);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Has(r.out, "Stream passes verification with no errors.\n")) << r.out;
    EXPECT_FALSE(Has(r.out, "Error")) << r.out;
    std::remove(controlled.c_str());
}

}  // namespace
