// Embedded stereo down-mix tables: defaults by channel count, dB conversion and the ramps set up
// when a table replaces another, against the ramp rules worked in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lbr/internal/LBRENC_DownMix.h"

namespace {

double dbGain(double v) {
    return v > 0 || v <= -200 ? 0.0 : std::pow(10.0, v / 20.0);
}

TEST(LbrEncDownMix, DefaultTablesByChannelCount) {
    struct Case {
        int inputs;
        bool lfe;
        int status;
        std::vector<double> dB; // left row then right row
    } cases[] = {
        {6, true, 0, {0, -200, -3, -3, -200, -200, 0, -3, -200, -3}}, // 5.1: five full-band channels
        {3, false, 0, {0, -200, -3, -200, 0, -3}},
        {5, true, 0, {0, -200, -3, -200, -200, 0, -200, -3}}, // 4 + LFE: 2+2
        {6, false, 0, {0, -200, -3, -6, -3, -200, -200, 0, -3, -6, -200, -3}},
        {8, true, 0, {0, -200, -3, -3, -200, -6, -200, -200, 0, -3, -200, -3, -200, -6}},
        {2, false, -2, {}},
        {1, false, -2, {}},
        {8, false, -2, {}},
    };
    for (const Case& c : cases) {
        LbrEncDownMix mix;
        EXPECT_EQ(LBRENC_ReplaceDownMixTable(mix, c.inputs, c.lfe, true, 1024, nullptr, 1), c.status)
            << c.inputs;
        for (size_t k = 0; k < c.dB.size(); ++k) {
            EXPECT_FLOAT_EQ(mix.mixCoef[k], static_cast<float>(dbGain(c.dB[k]))) << c.inputs << " " << k;
            EXPECT_EQ(mix.mixCoefOld[k], mix.mixCoef[k]);
        }
        EXPECT_EQ(mix.mixRamp, 0);
    }
    LbrEncDownMix mix;
    const float table[16] = {};
    EXPECT_EQ(LBRENC_ReplaceDownMixTable(mix, 9, false, true, 1024, table, 0), -2);
    EXPECT_EQ(LBRENC_ReplaceDownMixTable(mix, 1, true, true, 1024, table, 0), -2);
}

TEST(LbrEncDownMix, DecibelsAboveZeroAndAtMinus200AreOff) {
    LbrEncDownMix mix;
    const float table[4] = {3.0f, -200.0f, -250.0f, -6.0f};
    ASSERT_EQ(LBRENC_ReplaceDownMixTable(mix, 2, false, true, 1024, table, 1), 0);
    EXPECT_EQ(mix.mixCoef[0], 0.0f);
    EXPECT_EQ(mix.mixCoef[1], 0.0f);
    EXPECT_EQ(mix.mixCoef[2], 0.0f);
    EXPECT_FLOAT_EQ(mix.mixCoef[3], static_cast<float>(std::pow(10.0, -0.3)));
}

// One gain changing from `from` to `to` (gain mode) over N = 2048 samples.
TEST(LbrEncDownMix, RampsBetweenGains) {
    const double e = static_cast<double>(1e-10f), n = 2048;
    struct Case {
        double from, to;
        double coefOld, coef, ratioOld, ratio;
    } cases[] = {
        {0.5, 0.25, 0.25, 0.25, std::pow(2.0, 1 / n), std::pow(2.0, 1 / n)}, // same sign
        {-0.5, -0.125, -0.125, -0.125, std::pow(4.0, 1 / n), std::pow(4.0, 1 / n)},
        {0.5, 0.0, e, e, std::pow(0.5 / e, 1 / n), std::pow(0.5 / e, 1 / n)}, // to zero
        {-0.5, 0.0, -e, -e, std::pow(0.5 / e, 1 / n), std::pow(0.5 / e, 1 / n)},
        {0.0, 0.25, 0.25, 0.25, std::pow(e / 0.25, 1 / n), std::pow(e / 0.25, 1 / n)}, // from zero
        {0.0, -0.25, -0.25, -0.25, std::pow(e / 0.25, 1 / n), std::pow(e / 0.25, 1 / n)},
        {0.5, -0.25, e, -0.25, std::pow(0.5 / e, 2 / n), std::pow(e / 0.25, 2 / n)}, // sign changes
        {-0.5, 0.25, -e, 0.25, std::pow(0.5 / e, 2 / n), std::pow(e / 0.25, 2 / n)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        SCOPED_TRACE(c.to);
        LbrEncDownMix mix;
        const float first[2] = {static_cast<float>(c.from), 0.75f};
        ASSERT_EQ(LBRENC_ReplaceDownMixTable(mix, 1, false, true, 2048, first, 0), 0);
        const float second[2] = {static_cast<float>(c.to), 0.75f};
        ASSERT_EQ(LBRENC_ReplaceDownMixTable(mix, 1, false, false, 2048, second, 0), 0);
        EXPECT_EQ(mix.mixRamp, 1);
        EXPECT_FLOAT_EQ(mix.mixCoefOld[0], static_cast<float>(c.coefOld));
        EXPECT_FLOAT_EQ(mix.mixCoef[0], static_cast<float>(c.coef));
        EXPECT_NEAR(mix.mixRatioOld[0], c.ratioOld, 2e-7 * c.ratioOld);
        EXPECT_NEAR(mix.mixRatio[0], c.ratio, 2e-7 * c.ratio);
        // The unchanged gain is held.
        EXPECT_EQ(mix.mixCoef[1], 0.75f);
        EXPECT_EQ(mix.mixCoefOld[1], 0.75f);
        EXPECT_EQ(mix.mixRatio[1], 1.0f);
        EXPECT_EQ(mix.mixRatioOld[1], 1.0f);
    }
}

// -3 dB to -200 dB: the gain ramps from 10^(-3/20) down to +1e-10 over the frame (gain times ratio
// to the power of the samples left), where the input stage then sets it to 0.
TEST(LbrEncDownMix, MinusThreeToMinus200RampsToEpsilon) {
    LbrEncDownMix mix;
    const float first[2] = {-3.0f, -3.0f};
    const float second[2] = {-200.0f, -3.0f};
    ASSERT_EQ(LBRENC_ReplaceDownMixTable(mix, 1, false, true, 1024, first, 1), 0);
    ASSERT_EQ(LBRENC_ReplaceDownMixTable(mix, 1, false, false, 1024, second, 1), 0);
    EXPECT_EQ(mix.mixRamp, 1);
    EXPECT_EQ(mix.mixCoef[0], 1e-10f);
    const double start =
        static_cast<double>(mix.mixCoefOld[0]) * std::pow(static_cast<double>(mix.mixRatioOld[0]), 1024.0);
    EXPECT_NEAR(start, std::pow(10.0, -3.0 / 20.0), 1e-4);
    EXPECT_EQ(mix.mixRatio[1], 1.0f);
    // Replayed while the gain still holds 1e-10, the table sets up a flat ramp (ratio 1) ...
    ASSERT_EQ(LBRENC_ReplaceDownMixTable(mix, 1, false, false, 1024, second, 1), 0);
    EXPECT_EQ(mix.mixRamp, 1);
    EXPECT_EQ(mix.mixRatio[0], 1.0f);
    // ... and once the input stage has set the gain to 0 it changes nothing.
    mix.mixCoef[0] = 0.0f;
    ASSERT_EQ(LBRENC_ReplaceDownMixTable(mix, 1, false, false, 1024, second, 1), 0);
    EXPECT_EQ(mix.mixRamp, 0);
}

} // namespace
