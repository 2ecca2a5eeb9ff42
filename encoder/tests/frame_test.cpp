// Per-frame input services of a channel set: bin regions, delays, buffering, windows, frame
// advance, history, truncation of wide input, fade-in ramps and the dump.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "TestHelpers.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/Interpolate.h"

namespace {

using chsettest::ExpectError;
using chsettest::Quiet;

// The configuration's fade-in gain of a step for frames of `length` samples.
unsigned Gain(Config_type& cfg, unsigned length, int step) {
    unsigned gain = 0;
    cfg.CalFadeInScale(length, step, gain);
    return gain;
}

// Guard words around a bin's buffer are not available (the allocator owns it); the regions are
// checked by position instead.
TEST(SampleBin, RegionsAndHistory) {
    CSampleBin<int> b("L", "KTL_CHCFG_LEFT");
    EXPECT_EQ(b.m_pStart, nullptr);
    EXPECT_THROW(b.MaintainHistory(), const char*);
    b.Resize(8, 3, 2);
    EXPECT_EQ(b.GetTotal(), 13u);
    EXPECT_EQ(b.m_pHistoryEnd, b.m_pStart + 3);
    EXPECT_EQ(b.m_pFrame, b.m_pStart + 5);
    for (int i = 0; i < 13; ++i)
        b.m_pStart[i] = i + 1;
    b.MaintainHistory();
    // The last 5 samples move to the front; the block region is cleared.
    EXPECT_EQ(std::vector<int>(b.m_pStart, b.m_pStart + 13),
              (std::vector<int>{9, 10, 11, 12, 13, 0, 0, 0, 0, 0, 0, 0, 0}));
    b.SetHistory(1); // reallocation keeps the other two counts
    EXPECT_EQ(b.GetFrame(), 8u);
    EXPECT_EQ(b.GetLoadDelay(), 2);
    EXPECT_EQ(b.GetTotal(), 11u);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(b.m_pStart[i], 0);
}

TEST(ChSetFrame, FrameSizeByRate) {
    Quiet q;
    CKTLEncChSetObj& s = q.AddSet("m", {{"L", "KTL_CHCFG_LEFT"}});
    for (auto [rate, size] : {std::pair{48000, 512}, {96000, 1024}, {192000, 2048}, {384000, 4096}}) {
        s.m_nFsChSet = rate;
        s.SetFrmSizeInObj(512);
        EXPECT_EQ(s.m_nFrmSize, size) << rate;
    }
}

TEST(ChSetFrame, BufferSizeAndDelays) {
    Quiet q;
    CKTLEncChSetObj& s = q.AddSet("m", {{"L", "KTL_CHCFG_LEFT"}, {"R", "KTL_CHCFG_RIGHT"}});
    ExpectError(
        *q, [&] { s.ChangeBufferSize(-0.1f); }, "Cannot buffer by negative time");
    s.ChangeBufferSize(4096.0f / 48000.0f);
    EXPECT_EQ(s.m_Channels[1]->GetFrame(), 4096u);
    s.ChangeDelay(q.driver(), 0.01f, 0.0f); // 480 samples of history; not media type 7: no load delay
    EXPECT_EQ(s.m_nSampleDelay, 480);
    EXPECT_EQ(s.m_Channels[0]->GetHistory(), 480);
    EXPECT_EQ(s.m_Channels[0]->GetLoadDelay(), 0);
    EXPECT_EQ(s.m_Channels[0]->GetFrame(), 4096u);

    // Blu-ray: 1024 samples of the 48 kHz family plus the start offset, less the load delay.
    q->m_nMediaType = 7;
    q->AmendPlan().m_nFrameSize = 512;
    q->m_nEncSampleRate = 48000;
    q.driver().m_rStartOffsetSec = 0.001f;
    s.ChangeDelay(q.driver(), 0.0f, 0.0f);
    EXPECT_EQ(s.m_Channels[0]->GetLoadDelay(), 1024 + 48);
    EXPECT_EQ(s.m_Channels[0]->GetHistory(), 0);
    ExpectError(
        *q, [&] { s.ChangeDelay(q.driver(), 0.5f, 0.5f); }, "Cannot have load delay with negative time");
    s.m_nProcessDelay = 0.2f;
    ExpectError(
        *q, [&] { s.ChangeDelay(q.driver(), 0.1f, 0.0f); },
        "Processing delays exceed the requested channel set delay");
}

TEST(ChSetFrame, WindowsAdvanceThroughTheBlock) {
    Quiet q;
    q.driver().m_nFrmsPerBlock = 4;
    CKTLEncChSetObj& s = q.AddSet("m", {{"L", "KTL_CHCFG_LEFT"}, {"R", "KTL_CHCFG_RIGHT"}});
    s.ChangeBufferSize(64.0f / 48000.0f);
    EXPECT_EQ(s.GetDataIn(q.driver(), 2u), nullptr);
    EXPECT_EQ(s.GetDataIn(q.driver(), std::string("X")), nullptr);
    CBuffer<int>* w = s.GetDataIn(q.driver(), std::string("R"));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->m_nuNumElements, 16u);
    EXPECT_EQ(w->m_nuByteLength, 256u);
    EXPECT_EQ(w->m_pData, s.m_Channels[1]->m_pFrame);
    for (int f = 0; f < 4; ++f) {
        EXPECT_EQ(s.GetDataIn(q.driver(), 1u)->m_pData, s.m_Channels[1]->m_pFrame + 16 * f);
        EXPECT_EQ(s.FrameAdvance(q.driver()), f == 3);
    }
    EXPECT_TRUE(q.err.str().empty());
    // One channel advanced alone: a warning, and the result still says whether all wrapped.
    s.m_Channels[0]->m_nBlock = 1;
    EXPECT_FALSE(s.FrameAdvance(q.driver()));
    EXPECT_NE(q.err.str().find("Sample bins have been advanced by varying amounts"), std::string::npos);
}

// 32-bit input is rounded to 24 significant bits; the largest values stay within 24 bits.
TEST(ChSetFrame, TruncateRoundsWideInputTo24Bits) {
    Quiet q;
    CKTLEncChSetObj& s = q.AddSet("m", {{"L", "KTL_CHCFG_LEFT"}}, 48000, 32);
    s.CheckChSetObjs(0);
    ASSERT_EQ(s.m_nTruncateBits, 8);
    s.ChangeBufferSize(6.0f / 48000.0f);
    int* x = s.m_Channels[0]->m_pStart;
    const int in[6] = {0x7FFFFFFF, INT32_MIN, 0x180, 0x17F, -0x180, -0x181};
    std::copy(in, in + 6, x);
    s.Truncate();
    EXPECT_EQ(std::vector<int>(x, x + 6), (std::vector<int>{0x7FFFFF, -0x800000, 2, 1, -1, -2}));
}

TEST(ChSetFrame, FadeInRamp) {
    struct Case {
        std::vector<int> in;
        unsigned bits, end, start;
        std::vector<int> out;
    };
    const Case cases[] = {
        // Equal gains scale every sample by that gain (half: rounded).
        {{1000, -1000, 3, 8388607}, 24, 16384, 16384, {500, -500, 2, 4194304}},
        // One sample: the start gain.
        {{1000}, 24, 32768, 16384, {500}},
        // Four samples from 0 to 32768: s = 2, gains 0, 8192, 16384, 24576.
        {{4000, 4000, 4000, 4000}, 24, 32768, 0, {0, 1000, 2000, 3000}},
        // Clipped to the width.
        {{30000, -30000}, 16, 65536, 65536, {32767, -32768}},
    };
    for (const Case& c : cases) {
        std::vector<int> x = c.in;
        x.insert(x.begin(), 77); // offset 1: the sample before is not touched
        EXPECT_EQ(KTLEnc_CreateFadeInOutput(x.data(), c.bits, c.end, c.start, int(c.in.size()), 1), 1);
        EXPECT_EQ(x[0], 77);
        EXPECT_EQ(std::vector<int>(x.begin() + 1, x.end()), c.out);
    }
}

// A one-frame fade-in ramps the frame in four quarters from 33 up to unity.
TEST(ChSetFrame, SingleFrameFadeInUsesQuarters) {
    Quiet q;
    q->m_nNumFadeInFrames = 1;
    CKTLEncChSetObj& s = q.AddSet("m", {{"L", "KTL_CHCFG_LEFT"}}, 48000, 24);
    s.ChangeBufferSize(10.0f / 48000.0f);
    int* x = s.m_Channels[0]->m_pFrame;
    for (int i = 0; i < 10; ++i)
        x[i] = 1 << 20;
    ASSERT_TRUE(q->GetPerformFadeInFlag());
    s.ProcessFadeIn(q.driver());
    // Quarters of 2, 2, 2 and 4 samples; the first sample of each quarter takes the gain
    // before it, the last quarter ends at unity.
    EXPECT_EQ(x[0], int((int64_t(33) * (1 << 20) + 16384) >> 15));
    const unsigned g0 = Gain(*q, 10, 0), g2 = Gain(*q, 10, 2);
    EXPECT_EQ(x[2], int((int64_t(g0) * (1 << 20) + 16384) >> 15));
    EXPECT_EQ(x[6], int((int64_t(g2) * (1 << 20) + 16384) >> 15));
    EXPECT_LT(x[9], 1 << 20);
    EXPECT_GT(x[9], x[6]);
    EXPECT_EQ(Gain(*q, 10, 3), 32768u);
}

// A four-frame fade-in, second frame: ramps from the gain of step 0 to that of step 1
// ((r + (1 - r) x 0.0316227766)^2 x 32768 with r = 1/4 and 2/4: 2455 and 8718) over 8 samples.
TEST(ChSetFrame, MultiFrameFadeInRampsBetweenSteps) {
    Quiet q;
    q->m_nNumFadeInFrames = 4;
    q->m_nNumFadeInFramesDone = 1;
    CKTLEncChSetObj& s = q.AddSet("m", {{"L", "KTL_CHCFG_LEFT"}}, 48000, 24);
    s.ChangeBufferSize(8.0f / 48000.0f);
    EXPECT_EQ(Gain(*q, 8, 0), 2455u);
    EXPECT_EQ(Gain(*q, 8, 1), 8718u);
    EXPECT_EQ(Gain(*q, 8, 3), 32768u);
    int* x = s.m_Channels[0]->m_pFrame;
    for (int i = 0; i < 8; ++i)
        x[i] = 1000000;
    s.ProcessFadeIn(q.driver());
    EXPECT_EQ(std::vector<int>(x, x + 8),
              (std::vector<int>{74921, 98816, 122711, 146606, 170502, 194366, 218262, 242157}));
    q->m_nNumFadeInFramesDone = 4;
    EXPECT_FALSE(q->GetPerformFadeInFlag());
    s.ProcessFadeIn(q.driver()); // over: nothing changes
    EXPECT_EQ(x[0], 74921);
}

TEST(ChSetFrame, DumpInfo) {
    Quiet q;
    CKTLEncChSetObj& s = q.AddSet("main", {{"L", "KTL_CHCFG_LEFT"}, {"R", "KTL_CHCFG_RIGHT"}}, 192000, 24);
    s.CheckChSetObjs(0);
    s.SetPrimaryChSetFlag(true);
    s.m_nProcessFactor = -2;
    s.m_nSampleDelay = 3;
    s.DumpInfo();
    const std::string text = q.info.str();
    EXPECT_NE(text.find("m_sObjName             : main\n"), std::string::npos);
    EXPECT_NE(text.find("m_szTags               : L R\n"), std::string::npos);
    EXPECT_NE(text.find("m_nProcessFactor       : /2\n"), std::string::npos);
    EXPECT_NE(text.find("m_nSampleDelay         : 3 - realignment with other channel set objects.\n"),
              std::string::npos);
    EXPECT_NE(text.find("m_nMode\n                       : KTLCHSETOBJ_MODE_PRIMARY\n"
                        "                       : KTLCHSETOBJ_MODE_CHMASK_ENABLED\n\n"),
              std::string::npos);
    ExpectError(
        *q, [&] { s.InitDwnMixCodeCoeff(nullptr, 0); }, "Don't call InitDwnMixCodeCoeff()");
}

TEST(ChSetFrame, InterpolationIsRefusedUnlessNothingIsMixed) {
    Quiet q;
    CKTLEncChSetObj& s = q.AddSet("m", {{"L", "KTL_CHCFG_LEFT"}}, 48000, 24);
    s.CheckChSetObjs(0);
    ExpectError(
        *q, [&] { s.SetProcess(q.driver(), 96000); }, "Problem with set process and matrix pointer");
    CMatrix m("mx");
    s.m_pMatrix = &m;
    ExpectError(
        *q, [&] { s.SetProcess(q.driver(), 96000); }, "Interplolation is disabled in this build");
    ExpectError(
        *q, [&] { s.SetProcess(q.driver(), 48000 * 3); }, "Interpolation factor not covered");
    ExpectError(
        *q, [&] { s.SetProcess(q.driver(), 72000); }, "Rational interplolation factor not expected");
    m.m_bSilent = true;
    s.SetProcess(q.driver(), 96000);
    EXPECT_EQ(s.m_nProcessFactor, 1);
    EXPECT_EQ(s.m_vBandBins[0], s.m_Channels);
}

// The dormant interpolator: a chain of x2 and x4 doubles twice, passes every other sample
// through, and clips to 24 bits.
TEST(Interpolate, ChainDoublesAndPassesSamplesThrough) {
    EXPECT_THROW(CInterpolate(nullptr, 3, nullptr), const char*);
    CSampleBin<int> in("in", "Not Specified");
    in.Resize(64, 0, 0);
    CInterpolate head(&in);
    head.BuildChain(&in, 4);
    ASSERT_NE(head.m_pStage2, nullptr);
    ASSERT_NE(head.m_pStage4, nullptr);
    EXPECT_EQ(head.m_pStage8, nullptr);
    EXPECT_EQ(head.m_pOut->GetFrame(), 256u);
    EXPECT_EQ(head.m_nDelay, 14u + 2u * 62u + 2u);
    for (int i = 0; i < 64; ++i)
        in.m_pStart[i] = 1000;
    head.Run();
    const int* y2 = head.m_pStage2->m_pOut->m_pStart;
    // After the x2 stage's history has filled, constant input stays constant (taps sum to 1,
    // each product truncated toward zero).
    for (int k = 0; k < 64 - 60; ++k) {
        EXPECT_EQ(y2[120 + 2 * k], 1000);
        EXPECT_NEAR(y2[120 + 2 * k + 1], 1000, 60); // each of 60 products truncated
    }
    for (int i = 0; i < 64; ++i)
        in.m_pStart[i] = 8388607;
    head.Run();
    for (uint32_t i = 0; i < head.m_pOut->GetFrame(); ++i)
        ASSERT_LE(head.m_pOut->m_pStart[i], 8388607);
}

} // namespace
