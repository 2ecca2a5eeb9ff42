// Stream parameters and quantisation types against hand-worked values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lbr/internal/LbrParameters.h"

namespace {

TEST(LbrParameters, VersionsAndNames) {
    EXPECT_EQ(LBR_GetLibraryVersion(), 0x301u);
    EXPECT_EQ(LBR_GetBitStreamVersion(), 0x800u);
    EXPECT_EQ(std::string(kLbrLibraryIdentification), "LBR version 3.01.02.07");
    EXPECT_EQ(std::string(kLbrEncoderIdentification), "LBRENC version 3.01.02.07");
}

TEST(LbrParameters, QualityClassAtTwoChannels) {
    // e = 250 * 2 + 500 = 1000: the steps are 88000, 100000, 144000, 176000, 224000, 320000.
    const struct {
        int32_t bitRate;
        int quality;
    } cases[] = {{87999, 0},  {88000, 1},  {99999, 1},  {100000, 2}, {144000, 3},
                 {176000, 4}, {224000, 5}, {319999, 5}, {320000, 6}};
    for (const auto& c : cases) {
        LbrStreamParameters p;
        ASSERT_EQ(lbr_InitializeParameters(48000, 2, c.bitRate, p), 0);
        EXPECT_EQ(p.quality, c.quality) << c.bitRate;
    }
}

TEST(LbrParameters, ClassAndSubbandLimits) {
    struct Case {
        int32_t rate, channels, bitRate;
        LbrStreamParameters expected;
    };
    const Case cases[] = {
        // 48 kHz, class 2, 32 subbands, quality 2: (18, 2, 14) kHz * 1000 * 32 / 24000.
        {48000, 2, 128000, {2, 2, 24, 2, 18}},
        // 8 kHz, class 0, 8 subbands, quality 6 (e = 750): every limit is cut to 8.
        {8000, 1, 240000, {0, 6, 8, 4, 8}},
        // 13999 Hz is still class 0; 14000 is class 1: 16 subbands, 16 * 14000 / 7000 = 32 -> 16.
        {13999, 1, 0, {0, 0, 8, 2, 8}},
        {14000, 1, 0, {1, 0, 16, 4, 16}},
        // 96 kHz, class 3, 64 subbands, quality 0: 16000 * 64 / 48000 = 21.3, 2000 * 64 / 48000 = 2.7.
        {96000, 6, 100000, {3, 0, 21, 2, 18}},
        {100000, 1, 0, {4, 0, 40, 5, 35}},
    };
    for (const Case& c : cases) {
        LbrStreamParameters p;
        ASSERT_EQ(lbr_InitializeParameters(c.rate, c.channels, c.bitRate, p), 0);
        EXPECT_EQ(p.frameClass, c.expected.frameClass) << c.rate;
        EXPECT_EQ(p.quality, c.expected.quality) << c.rate;
        EXPECT_EQ(p.grid3Limit, c.expected.grid3Limit) << c.rate;
        EXPECT_EQ(p.stereoLimit, c.expected.stereoLimit) << c.rate;
        EXPECT_EQ(p.highLimit, c.expected.highLimit) << c.rate;
    }
    LbrStreamParameters p;
    EXPECT_EQ(lbr_InitializeParameters(0, 2, 128000, p), -3);
    EXPECT_EQ(lbr_InitializeParameters(48000, 0, 128000, p), -2);
}

TEST(LbrParameters, QuantizationTypes) {
    struct Case {
        uint8_t code;
        int subbands;
        int32_t rate;
        std::vector<uint8_t> types;
    };
    const Case cases[] = {
        // Code 0 at 8000 Hz: V = 18000 / (12 i + 100) = 180, 160, 145, 132, 121, 112, 104, 97;
        // pivot 0 places s0..s6 at 0..6 and position 7 keeps its own.
        {0, 8, 8000, {3, 3, 3, 2, 2, 2, 2, 2}},
        // a = 1, b = 1: V = 18000 / (12 i + 140) + 20 = 148, 138, 129, 122, 115, 110, 104, 100.
        {0x48, 8, 8000, {3, 2, 2, 2, 2, 2, 2, 2}},
        // b = 7: V = 18000 / (72 i + 100) + 140 = 320, 244, 213, 196, 186, 179, 173, 169.
        {0x38, 8, 48000, {5, 5, 4, 4, 4, 3, 3, 3}},
        // At 48000 Hz code 0 gives s = 3, 2, 1, 1, 1, 1, 1, 1 before the reordering.
        {1, 8, 48000, {2, 3, 1, 1, 1, 1, 1, 1}}, // s1 at 0, s0 at the pivot 1, then 2 .. 6
        {4, 8, 48000, {2, 1, 1, 1, 3, 1, 1, 1}}, // s1, s2 at 0, 1; s0 at 4; 3, 5, 2, 6
        {7, 8, 48000, {2, 1, 1, 1, 1, 1, 3, 1}}, // s0 at 7, then 6 and 7 swap
        // 16 subbands at 48000 Hz (G = 36 i): V = 180, 132, 104, 86, ... -> 3, 2, 2, then 1 on.
        {0, 16, 48000, {3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> types(c.subbands + 1, 0xEE);
        lbr_CalculateQuantization(c.code, types.data(), c.subbands, c.rate);
        EXPECT_EQ(types.back(), 0xEE);
        types.pop_back();
        EXPECT_EQ(types, c.types) << int(c.code);
    }
}

TEST(LbrParameters, PivotThreeLeavesPositionSevenAlone) {
    // Distinct values show where each goes: rate 64000 at 8 subbands, code 3:
    // G = 96 i, V = 18000 / (96 i + 100): 180, 91, 61, ... -> 3, 1, 1, ...; b = 7 (+140) spreads
    // them: 320, 231, 201, 186, 177, 171, 166, 163 -> 5, 5, 4, 4, 3, 3, 3, 3.
    std::vector<uint8_t> types(8);
    lbr_CalculateQuantization(0x38 | 3, types.data(), 8, 64000);
    // s1, s2 at 0, 1; s0 at 3; s3 at 2, s4 at 4, s5 at 5 (1 is below the bound), s6 at 6.
    EXPECT_EQ(types, (std::vector<uint8_t>{5, 4, 4, 5, 3, 3, 3, 3}));
}

} // namespace
