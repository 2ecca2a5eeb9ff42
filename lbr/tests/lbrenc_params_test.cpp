// The encoder library's parameter helpers: coding-rate choice, option word, tonal shift and the
// x-law amplitude index, against hand-worked cases and plain recomputations.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lbr/LBRENC.h"
#include "lbr/internal/LbrTables.h"

namespace {

TEST(LbrEncBandlimit, KnownConfigurations) {
    struct Case {
        uint32_t rate, bitRate;
        uint16_t channels;
        uint32_t flags;
        uint32_t codingRate, rateBits;
    } cases[] = {
        {48000, 96000, 2, 0, 48000, kLbrEncRateFull},              // t = 1
        {48000, 64000, 6, kLbrEncFlagLfe, 24000, kLbrEncRate_1_2}, // 5 coded: t = 12800 / 48000
        {48000, 64000, 1, kLbrEncFlagLfe, 48000, kLbrEncRateFull}, // one channel keeps it: t = 1.33
        {44100, 24000, 2, 0, 22050, kLbrEncRate_1_2},              // t = 12000 / 44100 = 0.27
        {96000, 48000, 1, 0, 48000, kLbrEncRate_1_2},              // t = 0.5
        {96000, 64000, 1, 0, 96000, kLbrEncRateFull},              // t = 0.667
        {48000, 9600, 1, 0, 24000, kLbrEncRate_1_2},               // t = 0.2: nearest 1/3
        {48000, 96000, 0, 0, 48000, kLbrEncRateFull},              // no channels: nothing divided
        {0, 96000, 2, 0, 0, kLbrEncRateFull},                      // no rate: nothing divided
    };
    for (const Case& c : cases) {
        LbrEncParams p;
        p.sampleRate = c.rate;
        p.bitRateA = c.bitRate;
        p.channels = c.channels;
        p.flags = c.flags;
        EXPECT_EQ(LBRENC_InitBandlimitThreshold(&p, 0.0), c.codingRate) << c.rate << " " << c.bitRate;
        EXPECT_EQ(p.flags, c.flags | c.rateBits);
    }
}

// Around the choice between 1/2 and 2/3: |2t - 1| = |t / (2/3) - 1| with 2/3 in single precision,
// i.e. t* = 2 / (2 + 1 / (2/3)). Below it the half rate wins, above it the full rate.
TEST(LbrEncBandlimit, RatioChoicesAroundTheSinglePrecisionBoundaries) {
    const double twoThirds = static_cast<double>(2.0f / 3.0f);
    const double third = static_cast<double>(1.0f / 3.0f);
    const double boundary = 2.0 / (2.0 + 1.0 / twoThirds);
    struct Case {
        double t;
        bool half;
    } cases[] = {{boundary * (1 - 1e-12), true},
                 {boundary * (1 + 1e-12), false},
                 {0.999999, false},
                 {1.0, false},
                 {7.0, false},
                 {1e-6, true}};
    for (const Case& c : cases) {
        LbrEncParams p;
        p.sampleRate = 44100;
        p.channels = 2;
        EXPECT_EQ(LBRENC_InitBandlimitThreshold(&p, c.t), c.half ? 22050u : 44100u) << c.t;
        EXPECT_EQ(p.flags, c.half ? kLbrEncRate_1_2 : kLbrEncRateFull);
    }
    // A sweep against the plain rule: half rate when 1/2 or 1/3 is relatively closer than 1 and
    // than 2/3 (ties go to the full rate only when 2/3 is strictly closer).
    for (double t = 0.001; t < 1.2; t += 0.0007) {
        const double d0 = std::fabs(t - 1), d1 = std::fabs(t / third - 1), d2 = std::fabs(2 * t - 1),
                     d3 = std::fabs(t / twoThirds - 1);
        const double low = std::min(d1, d2);
        const bool half = t < 1.0 && low < d0 && !(d3 < low);
        LbrEncParams p;
        p.sampleRate = 32000;
        p.channels = 1;
        EXPECT_EQ(LBRENC_InitBandlimitThreshold(&p, t), half ? 16000u : 32000u) << t;
    }
}

TEST(LbrEncMode, OptionWordFromFlags) {
    struct Case {
        uint32_t flags;
        int32_t mode;
    } cases[] = {
        {0, 0x13},
        {kLbrEncFlagSingleTonalChunk, 0x12},
        {kLbrEncFlagToggleTonalScale, 0x03},
        {kLbrEncFlagSingleTonalChunk | kLbrEncFlagToggleTonalScale, 0x02},
        {kLbrEncFlag24Bit, 0x413},
        {kLbrEncFlagLfe, 0x213},
        {kLbrEncFlagEmbeddedStereo, 0x813},
        {kLbrEncFlagPlanar, 0x1013},
        {kLbrEncFlag24Bit | kLbrEncFlagLfe | kLbrEncFlagEmbeddedStereo | kLbrEncFlagPlanar | kLbrEncRate_1_2,
         0x1E13}};
    for (const Case& c : cases)
        EXPECT_EQ(lbrenc_SetMode(c.flags), c.mode) << std::hex << c.flags;
}

TEST(LbrEncMode, TonalShiftByRate) {
    const int32_t rates[] = {8000, 49999, 50000, 99999, 100000, 192000};
    const int32_t shifts[] = {0, 0, 1, 1, 2, 2};
    for (int i = 0; i < 6; ++i) {
        int32_t shift = -1;
        EXPECT_EQ(lbrenc_InitializeParameters(rates[i], &shift), shifts[i]);
        EXPECT_EQ(shift, shifts[i]);
    }
}

TEST(LbrEncXLaw, LowLevels) {
    // Thresholds on b = 256 x: 0.25, 0.5, 0.70710653, 1 and 1.414214 (x scaled exactly by 1/256).
    struct Case {
        float b;
        int32_t index;
    } cases[] = {{0.0f, 0},
                 {-3.0f, 0},
                 {std::nextafter(0.25f, 0.0f), 0},
                 {0.25f, 1},
                 {std::nextafter(0.5f, 0.0f), 1},
                 {0.5f, 2},
                 {std::nextafter(0.70710653f, 0.0f), 2},
                 {0.70710653f, 3},
                 {std::nextafter(1.0f, 0.0f), 3},
                 {1.0f, 4},
                 {std::nextafter(1.414214f, 0.0f), 4},
                 {1.414214f, 5}};
    for (const Case& c : cases)
        EXPECT_EQ(lbrenc_LinearToXLaw(c.b / 256.0f), c.index) << c.b;
}

TEST(LbrEncXLaw, EveryOctaveAndHalfOctaveBoundary) {
    // From 1.414214: b = m 2^e with m in [1, 2) gives 4 + 2e, plus 1 when m >= 1.414214.
    for (int e = 1; e <= 31; ++e) {
        const float octave = std::ldexp(1.0f, e);
        const float half = std::ldexp(1.414214f, e);
        EXPECT_EQ(lbrenc_LinearToXLaw(octave / 256.0f), 4 + 2 * e) << e;
        EXPECT_EQ(lbrenc_LinearToXLaw(std::nextafter(octave, 0.0f) / 256.0f), 4 + 2 * e - 1) << e;
        EXPECT_EQ(lbrenc_LinearToXLaw(half / 256.0f), 4 + 2 * e + 1) << e;
        EXPECT_EQ(lbrenc_LinearToXLaw(std::nextafter(half, 0.0f) / 256.0f), 4 + 2 * e) << e;
    }
    EXPECT_EQ(lbrenc_LinearToXLaw(std::nextafter(2.0f, 0.0f) / 256.0f), 5);
}

TEST(LbrEncXLaw, EveryTableLevelGivesItsOwnIndex) {
    for (int k = 0; k < 56; ++k)
        EXPECT_EQ(lbrenc_LinearToXLaw(lbr_xLawToLinear[k]), k) << k;
}

} // namespace
