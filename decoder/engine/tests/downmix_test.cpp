// The engine's PCM-domain down-mix: Q15 matrix, the ramp from the previous frame's matrix,
// the LFE column, peak limiting of full-scale input and refusal of codes outside the tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decoder/engine/DecEngine.h"

namespace {

struct Channels {
    std::vector<std::vector<int>> data;
    std::vector<int*> ptr;
    Channels(size_t count, size_t n, int value) : data(count, std::vector<int>(n, value)) {
        for (auto& c : data)
            ptr.push_back(c.data());
    }
};

// A ramp from 0 to unity over 4 samples of a constant 4: the coefficient at sample n is
// (n * 32768 + 2) >> 2 = 0, 8192, 16384, 24576, giving 0, 1, 2, 3; without a stored previous
// matrix the frame uses its own matrix throughout.
TEST(EngineDownMix, RampsFromThePreviousMatrix) {
    CKTLDecEngine e;
    e.nDwnMixAMODE = 0;
    e.nDwnMixLimiterMode = 0;
    e.nLLDwnMixMtrx[0][0] = 32768;
    Channels first(1, 4, 4);
    ASSERT_TRUE(e.LLDownMixinPCMDomain(0, 0, 4, first.ptr.data()));
    EXPECT_EQ(first.data[0], (std::vector<int>{4, 4, 4, 4}));
    e.nLLDwnMixMtrx[0][0] = 0;
    e.StorePrevFrmLLDwnMixMtrx();
    e.nLLDwnMixMtrx[0][0] = 32768;
    e.StorePrevFrmLLDwnMixMtrx(); // previous = unity: no ramp
    Channels steady(1, 4, 4);
    ASSERT_TRUE(e.LLDownMixinPCMDomain(0, 0, 4, steady.ptr.data()));
    EXPECT_EQ(steady.data[0], (std::vector<int>{4, 4, 4, 4}));
    e.nLLDwnMixMtrx[0][0] = 0;
    e.StorePrevFrmLLDwnMixMtrx();
    e.nLLDwnMixMtrx[0][0] = 32768;
    Channels ramp(1, 4, 4);
    ASSERT_TRUE(e.LLDownMixinPCMDomain(0, 0, 4, ramp.ptr.data()));
    EXPECT_EQ(ramp.data[0], (std::vector<int>{0, 1, 2, 3}));
    e.Flush();
    EXPECT_FALSE(e.bPrevLLDwnMixMtrxValid);
}

// 5.1 (arrangement 9 and one LFE) to stereo (arrangement 2), LFE mixed through its column:
// L + 0.7071 C + 0.7071 Ls + LFE into the left output. Small input gives the exact sum
// (hand-worked: (23170 * 1000 + 16384) >> 15 = 707); full-scale input, in both signs, is
// limited to the 24-bit extremes, never wrapped; channels 2 to 5 are zeroed.
TEST(EngineDownMix, FiveOneToStereoIsExactThenLimited) {
    struct Case {
        int value, limiterMode, expectedLeft;
    };
    const Case cases[] = {{1000, 0, 1000 + 707 + 707 + 1000},
                          {8388607, 0, 8388607},
                          {-8388608, 0, -8388608},
                          {8388607, 1, 0},
                          {-8388608, 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " limiter " << c.limiterMode);
        CKTLDecEngine e;
        e.nDwnMixAMODE = 2;
        e.nDwnMixLimiterMode = c.limiterMode;
        // Inputs: C, L, R, Ls, Rs, LFE.
        const int32_t left[6] = {23170, 32768, 0, 23170, 0, 32768};
        const int32_t right[6] = {23170, 0, 32768, 0, 23170, 32768};
        for (int i = 0; i < 6; ++i) {
            e.nLLDwnMixMtrx[0][i] = left[i];
            e.nLLDwnMixMtrx[1][i] = right[i];
        }
        Channels ch(6, 16, c.value);
        ASSERT_TRUE(e.LLDownMixinPCMDomain(9, 1, 16, ch.ptr.data()));
        for (int o = 0; o < 2; ++o)
            for (int v : ch.data[size_t(o)]) {
                if (c.limiterMode == 0) {
                    EXPECT_EQ(v, c.expectedLeft);
                } else {
                    // Soft limiters: inside 24 bits, same sign as the input, near full scale.
                    EXPECT_LE(v, 8388607);
                    EXPECT_GE(v, -8388608);
                    EXPECT_EQ(v > 0, c.value > 0);
                    EXPECT_GT(int64_t(v) * (c.value > 0 ? 1 : -1), 6000000);
                }
            }
        for (size_t i = 2; i < 6; ++i)
            for (int v : ch.data[i])
                EXPECT_EQ(v, 0);
    }
}

// With a separate LFE output the LFE stays at its index after the main channels, scaled by
// row 0, column 7 (half: 1000 -> 500).
TEST(EngineDownMix, SeparateLfeOutputIsScaledInPlace) {
    CKTLDecEngine e;
    e.nDwnMixAMODE = 2;
    e.bDwnMixLFEOutput = true;
    e.nDwnMixLimiterMode = 0;
    e.nLLDwnMixMtrx[0][1] = 32768;
    e.nLLDwnMixMtrx[1][2] = 32768;
    e.nLLDwnMixMtrx[0][7] = 16384;
    Channels ch(6, 8, 1000);
    ASSERT_TRUE(e.LLDownMixinPCMDomain(9, 1, 8, ch.ptr.data()));
    EXPECT_EQ(ch.data[0], std::vector<int>(8, 1000));
    EXPECT_EQ(ch.data[5], std::vector<int>(8, 500));
    for (size_t i = 2; i < 5; ++i)
        EXPECT_EQ(ch.data[i], std::vector<int>(8, 0));
}

// Arrangement codes outside 0..9 and empty frames are refused without touching the samples.
TEST(EngineDownMix, CodesOutsideTheTablesAreRefused) {
    CKTLDecEngine e;
    e.nDwnMixAMODE = 2;
    Channels ch(8, 4, 7);
    EXPECT_FALSE(e.LLDownMixinPCMDomain(10, 0, 4, ch.ptr.data()));
    EXPECT_FALSE(e.LLDownMixinPCMDomain(-1, 0, 4, ch.ptr.data()));
    EXPECT_FALSE(e.LLDownMixinPCMDomain(9, 0, 0, ch.ptr.data()));
    e.nDwnMixAMODE = 12;
    EXPECT_FALSE(e.LLDownMixinPCMDomain(9, 0, 4, ch.ptr.data()));
    for (const auto& c : ch.data)
        EXPECT_EQ(c, std::vector<int>(4, 7));
}

} // namespace
