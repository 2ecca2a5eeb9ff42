// A peak-bit-rate-controlled file written from a container of real lossless encodes passes the
// verifier like its source: every frame of the rebuilt stream decodes without error.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoder/frontend/DecCInterface.h"
#include "streamformat/KTLHDChunks.h"
#include "streamformat/KTLHDFile.h"
#include "testsupport/seek_streams.h"
#include "testsupport/verify_run.h"

namespace {

using namespace seekstreams;

// The match is case-sensitive and accepts the text at any position, so the same helper serves for
// checks that a message is present and checks that one is absent.
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(PBRCtrlVerify, ControlledFilePassesVerificationLikeItsSource) {
    TempStream source(MakeContainer(1, 0), ".ktlhd");
    // This must come before the suffix is cut off: on an empty path, size() - 6 would wrap round
    // to a huge value and the derived name would shrink to a bare "PBRCtrl.ktlhd".
    ASSERT_FALSE(source.path().empty());
    // The six characters dropped are ".ktlhd", so "a.ktlhd" becomes "aPBRCtrl.ktlhd". The
    // generator is given only the source path, so this name has to match the one it derives
    // itself.
    const std::string controlled = source.path().substr(0, source.path().size() - 6) + "PBRCtrl.ktlhd";

    void* h = KTLDEC_SW_ALLOCATE_C_();
    int peak = 0, avg = 0;
    testing::internal::CaptureStdout();
    const int ok = KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, source.path().c_str(), &peak, &avg, true);
    const std::string said = testing::internal::GetCapturedStdout();
    // The handle is freed before the assertion because a failing ASSERT returns from the test at
    // once and would skip the call.
    KTLDEC_SW_FREE_C_(h);
    ASSERT_EQ(ok, 1) << said;

    // The source runs through the same checks as a control: if it fails too, the fault lies in the
    // container or the verifier, not in the rewriting.
    for (const std::string& path : {source.path(), controlled}) {
        const VerifyRun r = RunStreamVerify(path);
        EXPECT_EQ(r.status, 0) << path << "\n" << r.out;
        EXPECT_TRUE(Has(r.out, "Stream passes verification with no errors.\n")) << path << "\n" << r.out;
        // The capital E matters: the success line itself contains "errors", which a
        // case-insensitive search would take for a failure.
        EXPECT_FALSE(Has(r.out, "Error")) << path << "\n" << r.out;
    }
    std::remove(controlled.c_str());
}

TEST(PBRCtrlVerify, FileWrittenSegmentBySegmentPassesVerification) {
    // 300 frames with branch points at frames 100 and 200: three segments scheduled alone.
    TempStream source(MakeBranchedContainer(300, {100, 200}), ".ktlhd");
    ASSERT_FALSE(source.path().empty());
    const std::string controlled = source.path().substr(0, source.path().size() - 6) + "PBRCtrl.ktlhd";

    void* h = KTLDEC_SW_ALLOCATE_C_();
    KTLDEC_SW_PBR_Disable_Screen_Report_C_(h, true);
    testing::internal::CaptureStdout();
    bool ok = KTLDEC_SW_INIT_PBR_C_(h, source.path().c_str(), 0) == 1;
    // The body is empty because the call itself advances through the stream. Any result other than
    // 1 ends the loop, so running out of frames and failing look alike here, and the generation
    // step and the verifier have to show whether the result is complete.
    while (ok && KTLDEC_SW_PBR_LOAD_FRAME_C_(h, nullptr, 0) == 1) {
    }
    // Short-circuiting skips generation when initialisation failed, and ok then carries the result
    // of both steps to the assertion.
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

// The appendix chunks of a controlled file: the whole-stream writer keeps the navigation table,
// timecode, spare frame and branch points of its input, the scheduled-file writer only the
// navigation table and timecode; a file-information chunk goes with neither. Each output still
// verifies and decodes like its source.
TEST(PBRCtrlVerify, ControlledFileCarriesOnlyItsAppendixChunks) {
    constexpr unsigned kN = 300;
    // FramesOf fills this while building the stream, and the lambda below captures it by
    // reference, so it has to be filled before the container is built.
    std::vector<uint64_t> offsets;
    const Bytes stream = FramesOf(kN, offsets);
    const Bytes container =
        Container(stream, kN, kLen, kRate, 0, {100, 200}, uint64_t(kN) * kLen, 0x02, [&](CKTLHDFile& f) {
            TimecodeAndTable(f, kRate, "01:00:00:00", 1, offsets);
            const Bytes& spare = Frames()[0];
            f.GetBlackoutHdr()->SetBlackout(reinterpret_cast<const char*>(spare.data()),
                                            unsigned(spare.size()));
            f.SetMode(KTLHD_MODE_BLACKOUT, true);
            f.GetFileInfoHdr()->SetFileInfo("take 3, room B");
            f.SetMode(KTLHD_MODE_FILEINFO, true);
        });
    ASSERT_FALSE(container.empty());
    // The order is significant: kept[i] in each case is the expectation for chunkBits[i], so
    // adding or moving an entry means changing both lists.
    const unsigned chunkBits[] = {KTLHD_MODE_NAVI, KTLHD_MODE_TIMECODE, KTLHD_MODE_BLACKOUT,
                                  KTLHD_MODE_BRANCHPT, KTLHD_MODE_FILEINFO};
    struct Case {
        bool whole;
        std::vector<bool> kept; // in the order of chunkBits
    };
    // For the scheduled case, {true, true, false, false, false} expects navigation table and
    // timecode to be present and the other three bits to be clear.
    for (const Case& c :
         {Case{false, {true, true, false, false, false}}, Case{true, {true, true, true, true, false}}}) {
        SCOPED_TRACE(c.whole ? "whole" : "scheduled");
        TempStream source(container, ".ktlhd");
        ASSERT_FALSE(source.path().empty());
        const std::string controlled = source.path().substr(0, source.path().size() - 6) + "PBRCtrl.ktlhd";
        void* h = KTLDEC_SW_ALLOCATE_C_();
        KTLDEC_SW_PBR_Disable_Screen_Report_C_(h, true);
        testing::internal::CaptureStdout();
        // This reference points into the decoder behind h, so it is valid only until the handle is
        // freed; the mode checks on the input therefore run before that.
        CKTLDecLLInputApps& in = KTLDecStreamFromHandle(h)->Input();
        int peak = 0, avg = 0;
        bool ok = false;
        if (c.whole) {
            ok = KTLDEC_SW_INIT_PBR_C_(h, source.path().c_str(), 0) == 1;
            while (ok && KTLDEC_SW_PBR_LOAD_FRAME_C_(h, nullptr, 0) == 1) {
            }
            ok = ok &&
                 in.KTLGenerateWholePBRScheduledEncFile(source.path().c_str(), &peak, &avg, false, false);
        } else {
            ok = KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, source.path().c_str(), &peak, &avg, true) == 1;
        }
        const std::string said = testing::internal::GetCapturedStdout();
        // The input's own model still has every chunk it was read with.
        for (const unsigned bit : chunkBits)
            EXPECT_TRUE(in.m_pHDFile->GetMode(bit)) << bit;
        KTLDEC_SW_FREE_C_(h);
        ASSERT_TRUE(ok) << said;

        CKTLHDFile hd;
        FILE* f = std::fopen(controlled.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // A non-fatal check is used so that a failed read still reaches fclose.
        EXPECT_TRUE(hd.ReadFile(f));
        std::fclose(f);
        for (size_t i = 0; i < std::size(chunkBits); ++i)
            EXPECT_EQ(hd.GetMode(chunkBits[i]), c.kept[i]) << chunkBits[i];
        EXPECT_TRUE(hd.GetHDHeaderMode(CKTLHDMetaHdr::kPBRScheduled));

        const VerifyRun r = RunStreamVerify(controlled);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Has(r.out, "Stream passes verification with no errors.\n")) << r.out;
        {
            // The inner scope destroys the reader before the file is removed, since some platforms
            // refuse to delete a file that is still open.
            Opened o(controlled);
            ASSERT_TRUE(o.ok);
            o.ExpectFramesFrom(1, kN);
        }
        std::remove(controlled.c_str());
    }
}

} // namespace
