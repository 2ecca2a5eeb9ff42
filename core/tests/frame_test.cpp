// The frame's synthesis set-up: windows from the prototypes by the stated scaling, doubling and
// sign rule, the transform objects handed to the channels in use only, the flags.
#include <gtest/gtest.h>

#include <cmath>

#include "core/internal/QmfPrototypes.h"
#include "core/Frame.h"

namespace {

// Sign of window entry n: negative where n mod 2M is M/2 or more.
int WindowSign(int n, int bands) {
    return (n % (2 * bands)) >= bands / 2 ? -1 : 1;
}

} // namespace

TEST(FrameQmfSetUp, FixedWindowsFollowTheScalingAndSignRule) {
    CFrame frame;
    EXPECT_FALSE(frame.m_bQMFInitialized);
    frame.InitializeQMF_FastFixed();
    EXPECT_TRUE(frame.m_bQMFInitialized);
    EXPECT_FALSE(frame.m_bQMF96kInitialized);
    const double* prototypes[2] = {kQmfPrototypeP0, kQmfPrototypeP1};
    for (int flag = 0; flag < 2; ++flag) {
        const int* w = frame.m_pQMFWindowFixed[flag].get();
        ASSERT_NE(w, nullptr);
        for (int n = 0; n < 1024; ++n) {
            const long want = std::lround(prototypes[flag][n % 512] * 379625056.0);
            ASSERT_EQ(w[n], WindowSign(n, 32) * want) << "flag " << flag << " entry " << n;
        }
    }
    // Given integer prototype entries: w0[0] = -53, w0[255] = -6790843 (entry 255 is negated
    // in the window, entry 0 is not), w1[2] = -3, w1[255] = -7183082.
    EXPECT_EQ(frame.m_pQMFWindowFixed[0][0], -53);
    EXPECT_EQ(frame.m_pQMFWindowFixed[0][512], -53);
    EXPECT_EQ(frame.m_pQMFWindowFixed[0][255], 6790843);
    EXPECT_EQ(frame.m_pQMFWindowFixed[0][767], 6790843);
    EXPECT_EQ(frame.m_pQMFWindowFixed[1][2], -3);
    EXPECT_EQ(frame.m_pQMFWindowFixed[1][255], 7183082);
    // Antisymmetric prototype: entry 256 is +6790843, and its index 256 mod 64 = 0 keeps the sign.
    EXPECT_EQ(frame.m_pQMFWindowFixed[0][256], 6790843);

    frame.InitializeQMF96k_FastFixed();
    EXPECT_TRUE(frame.m_bQMF96kInitialized);
    const int* v = frame.m_pQMF96kWindowFixed.get();
    ASSERT_NE(v, nullptr);
    for (int n = 0; n < 2048; ++n) {
        const long want = std::lround(kQmfPrototypeQ[n % 1024] * 536870912.0);
        ASSERT_EQ(v[n], WindowSign(n, 64) * want) << "entry " << n;
    }
    // Q[0] = -7.127938986604168e-08 -> round(-38.27) = -38.
    EXPECT_EQ(v[0], -38);
}

TEST(FrameQmfSetUp, FloatWindowsFollowTheScalingAndSignRule) {
    CFrame frame;
    frame.InitializeQMF_FastFloat();
    EXPECT_TRUE(frame.m_bQMFInitialized);
    EXPECT_FALSE(frame.m_bQMF96kInitialized);
    EXPECT_EQ(frame.m_pFixDCT32, nullptr); // the float set-up creates no transform object
    const double* prototypes[2] = {kQmfPrototypeP0, kQmfPrototypeP1};
    for (int flag = 0; flag < 2; ++flag)
        for (int n = 0; n < 1024; ++n) {
            const float want = static_cast<float>(prototypes[flag][n % 512] * 181.0193328857422);
            ASSERT_EQ(frame.m_pQMFWindowFloat[flag][n], WindowSign(n, 32) * want) << n;
        }
    frame.InitializeQMF96k_FastFloat();
    EXPECT_TRUE(frame.m_bQMF96kInitialized);
    for (int n = 0; n < 2048; ++n) {
        const float want = static_cast<float>(kQmfPrototypeQ[n % 1024]) * 512.0f;
        ASSERT_EQ(frame.m_pQMF96kWindowFloat[n], WindowSign(n, 64) * want) << n;
    }
}

TEST(FrameQmfSetUp, TransformObjectsGoToTheChannelsInUse) {
    struct Case {
        int primary, extension, width;
    };
    for (const Case c : {Case{5, 0, 24}, Case{2, 1, 32}, Case{6, 2, 24}, Case{1, 0, 32}}) {
        CFrame frame;
        frame.m_nNumPrmCh = c.primary;
        frame.m_nNumXChCh = c.extension;
        frame.m_nFixedWidth = c.width;
        frame.InitializeQMF_FastFixed();
        frame.InitializeQMF96k_FastFixed();
        ASSERT_NE(frame.m_pFixDCT32, nullptr);
        ASSERT_NE(frame.m_pFixDCT64, nullptr);
        EXPECT_EQ(frame.m_pFixDCT32->m_nuWidth, static_cast<unsigned>(c.width));
        EXPECT_EQ(frame.m_pFixDCT64->m_nuWidth, static_cast<unsigned>(c.width));
        EXPECT_TRUE(frame.m_pFixDCT32->m_bReady);
        const int used = c.primary + c.extension;
        for (int ch = 0; ch < CFrame::kNumPrmCh; ++ch) {
            EXPECT_EQ(frame.m_PrmCh[ch].m_pFixDCT32, ch < used ? frame.m_pFixDCT32.get() : nullptr)
                << "channel " << ch;
            EXPECT_EQ(frame.m_PrmCh[ch].m_pFixDCT64, ch < used ? frame.m_pFixDCT64.get() : nullptr)
                << "channel " << ch;
        }
    }
}

TEST(FrameQmfSetUp, FrameWindowsDriveTheChannelSynthesis) {
    // A constant in band 0 through the frame's width-24 set-up: the first samples come from the
    // window's leading taps; the output must be the same as a second frame's channel (state is
    // per channel, the tables are shared and immutable).
    CFrame frame;
    frame.m_nNumPrmCh = 2;
    frame.InitializeQMF_FastFixed();
    int out[2][32 * 8];
    for (int ch = 0; ch < 2; ++ch) {
        CPrmCh& p = frame.m_PrmCh[ch];
        for (int n = 4; n < 12; ++n)
            p.m_Subband[0].nCore[n] = 100000;
        p.AllocResources4QMFHist(false, false);
        p.SynthQMF_FastFixed(4, 12, out[ch], static_cast<int*>(p.m_pHist32),
                             static_cast<int*>(p.m_pPartial32), frame.m_pQMFWindowFixed[0].get(),
                             frame.m_nFixedWidth);
    }
    bool anyNonZero = false;
    for (int i = 0; i < 32 * 8; ++i) {
        ASSERT_EQ(out[0][i], out[1][i]) << i;
        anyNonZero = anyNonZero || out[0][i] != 0;
    }
    EXPECT_TRUE(anyNonZero);
}
