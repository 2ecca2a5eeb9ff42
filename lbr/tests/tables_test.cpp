// The shared tables against their lists and rules, computed independently here.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "lbr/internal/LbrTables.h"
#include "lbr/tests/GeneratorCheck.h"

namespace {

// Recomputes the codec's constant tables from closed formulas, numeric integration or short
// literal lists, and compares them entry by entry. The fifteen band centres here drive the grid
// map checks, while the integral of sin^5 below supplies the expected decoder and encoder windows
// and the window behind the synthesis coefficients. Exact comparison is used where the stored
// float is pinned bit for bit, and a tolerance where the value comes from the integration. The
// tests share no changing state, so their order does not matter.
const int kCentres[15] = {0, 1, 2, 3, 4, 6, 9, 13, 18, 24, 31, 43, 63, 95, 127};

// H(x) = (15 pi / 16) * integral of sin^5(pi t) from 0 to x, by Simpson's rule in long double.
double integralH(double x) {
    // Simpson's rule needs an even number of intervals; the weights then run 1, 4, 2, 4, ..., 4,
    // 1.
    const int steps = 400;
    const long double h = x / steps;
    long double sum = 0;
    for (int i = 0; i <= steps; ++i) {
        const long double s = std::sin(std::numbers::pi_v<long double> * h * i);
        const long double f = s * s * s * s * s;
        sum += f * (i == 0 || i == steps ? 1 : (i % 2 ? 4 : 2));
    }
    // The factor 15 pi / 16 makes H(1) = 1. As sin^5 is symmetric about 1/2, H(x) + H(1 - x) = 1,
    // so the square roots of H at mirrored points have squares that add up to 1.
    return static_cast<double>(sum * h / 3 * 15 * std::numbers::pi_v<long double> / 16);
}

TEST(LbrTables, TheGeneratorReproducesTheCommittedTables) {
    expectGeneratorReproduces("lbr/tables/make_tables.py", "lbr/LbrTables.cpp");
}

TEST(LbrTables, XLawPair) {
    EXPECT_EQ(lbr_xLawToLinear[0], 1.0f / 2048);
    EXPECT_EQ(lbr_xLawToLinear[1], 3.0f / 2048);
    EXPECT_EQ(lbrenc_xLawToLinearReciprocal[0], 2048.0f);
    EXPECT_EQ(lbrenc_xLawToLinearReciprocal[1], static_cast<float>(2048.0 / 3));
    // From entry 3 to 55 two steps double the level: entry 19 is 2^-0.25 and entry 21 is 2^0.75.
    // Entries 0 and 1 lie off this curve and are checked on their own.
    for (int k = 3; k < 56; ++k) {
        EXPECT_EQ(lbr_xLawToLinear[k], static_cast<float>(std::pow(2.0, (k - 19.5) / 2))) << k;
        EXPECT_EQ(lbrenc_xLawToLinearReciprocal[k], static_cast<float>(std::pow(2.0, -(k - 19.5) / 2))) << k;
    }
    // Entry 2 is kept one unit in the last place off the correctly rounded value.
    const float level2 = static_cast<float>(std::pow(2.0, -8.75));
    const float reciprocal2 = static_cast<float>(std::pow(2.0, 8.75));
    EXPECT_EQ(lbr_xLawToLinear[2], 0.0023226703f);
    EXPECT_NE(lbr_xLawToLinear[2], level2);
    EXPECT_TRUE(lbr_xLawToLinear[2] == std::nextafter(level2, 1.0f) ||
                lbr_xLawToLinear[2] == std::nextafter(level2, 0.0f));
    EXPECT_EQ(lbrenc_xLawToLinearReciprocal[2], 430.53894f);
    EXPECT_NE(lbrenc_xLawToLinearReciprocal[2], reciprocal2);
    EXPECT_TRUE(lbrenc_xLawToLinearReciprocal[2] == std::nextafter(reciprocal2, 1e4f) ||
                lbrenc_xLawToLinearReciprocal[2] == std::nextafter(reciprocal2, 0.0f));
    for (int k = 56; k < 64; ++k)
        EXPECT_EQ(lbr_xLawToLinear[k], 0.0f) << k;
    EXPECT_NEAR(kLbrXLawNegativeLevel, 1 / (2048 * std::sqrt(2.0)), 1e-9);
    EXPECT_NEAR(kLbrXLawNegativeReciprocal, 2048 * std::sqrt(2.0), 1e-3);
}

// Main term of a windowed unit cosine's MDCT line: the window's transform at the distance between
// the tone (u + r/32 lines) and line u - 5 + j, over 2 sqrt N, signs alternating with j.
double synthCoefficient(int r, int j) {
    const int N = 256;
    // One line is pi / 128 radians per sample apart, and the 0.5 is there because MDCT lines sit
    // at half-integer frequencies. For r = 0, lines j = 4 and j = 5 are +0.5 and -0.5 away, hence
    // equal in size and opposite in sign.
    const double delta = std::numbers::pi / 128 * (r / 32.0 - (j - 5) - 0.5);
    double sum = 0;
    for (int n = 0; n < N; ++n) {
        const int i = n < 128 ? n : N - 1 - n;
        // The second half of the window mirrors the first. Measuring the phase from the middle,
        // 127.5, cancels the sine part, so a sum of cosines is enough.
        sum += std::sqrt(integralH((i + 0.5) / 128)) * std::cos(delta * (n - 127.5));
    }
    return (j % 2 ? 1.0 : -1.0) * sum / (2 * std::sqrt(static_cast<double>(N)));
}

TEST(LbrTables, SynthesisCoefficients) {
    const float row0[11] = {-0.0117875f, 0.0428124f, 0.467117f,   0.463449f,  -3.94525f,   3.94525f,
                            -0.463449f,  -0.467117f, -0.0428124f, 0.0117875f, -0.00299083f};
    for (int j = 0; j < 11; ++j)
        EXPECT_EQ(lbr_SynthCoefficientsMDCT[0][j], row0[j]) << j;
    // At r = 16 and j = 5 the distance is zero, so every cosine is 1 and the coefficient peaks.
    EXPECT_NEAR(lbr_SynthCoefficientsMDCT[16][5], 4.70120, 1e-5);
    for (int r = 0; r < 32; ++r) {
        for (int j = 0; j < 11; ++j) {
            EXPECT_NEAR(lbr_SynthCoefficientsMDCT[r][j], synthCoefficient(r, j), 1e-5) << r << " " << j;
        }
    }
    // Replacing r by 32 - r and j by 10 - j only flips the sign of the distance, and j keeps its
    // parity. Row 0 is left out because its partner would be row 32.
    for (int r = 1; r < 32; ++r) {
        for (int j = 0; j < 11; ++j) {
            EXPECT_NEAR(lbr_SynthCoefficientsMDCT[32 - r][j], lbr_SynthCoefficientsMDCT[r][10 - j], 1e-6)
                << r << " " << j;
        }
    }
}

TEST(LbrTables, TonalTables) {
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(lbr_Cosine[i], static_cast<float>(std::cos(2 * std::numbers::pi * i / 256))) << i;
    }
    // Octave bands: 0, 1, 2-3, 4-7, 8-15, 16-31.
    for (int i = 0; i < 32; ++i) {
        // Zero is handled apart because its logarithm is minus infinity. For i = 6, floor(2.58) +
        // 1 = 3.
        const int band = i == 0 ? 0 : static_cast<int>(std::floor(std::log2(i))) + 1;
        EXPECT_EQ(lbr_FrequencyToScalefactor[i], band) << i;
    }
    for (int channels = 1; channels <= 8; ++channels) {
        EXPECT_EQ(lbr_BitsForChNum[channels - 1], static_cast<int>(std::ceil(std::log2(channels))))
            << channels;
    }
}

TEST(LbrTables, Grid1Shapes) {
    const struct {
        int band, subband, weight;
    } cases[] = {
        {0, 0, 128},  {0, 1, 0},     {3, 3, 128}, {4, 4, 128},   {4, 5, 128},    {4, 6, 0},
        {5, 5, 0},    {5, 6, 128},   {5, 7, 85},  {5, 8, 43},    {5, 9, 0},      {6, 7, 43},
        {6, 8, 85},   {6, 9, 128},   {6, 10, 96}, {6, 11, 64},   {6, 12, 32},    {6, 13, 0},
        {13, 79, 64}, {13, 96, 124}, {14, 95, 0}, {14, 111, 64}, {14, 127, 128},
    };
    // Weights ramp linearly between centres. Band 5 has its centre at 6 and the next is 9, giving
    // 128, 85, 43, 0 for subbands 6 to 9. Subband 5 has no ramp and belongs wholly to band 4.
    for (const auto& c : cases) {
        EXPECT_EQ(lbr_Grid1Shapes[c.band][c.subband], c.weight) << c.band << " " << c.subband;
    }
    // Between two centres from subband 6 on the two neighbouring bands share the full weight.
    for (int j = 6; j < 128; ++j) {
        const int b = lbr_LowResMapping[j];
        // For j = 7 the band is 5, and 85 + 43 = 128. A rounding change in one ramp must therefore
        // be matched in its neighbour.
        const int total = lbr_Grid1Shapes[b][j] + (b < 14 ? lbr_Grid1Shapes[b + 1][j] : 0);
        EXPECT_EQ(total, 128) << j;
    }
    // From band 1 on, an entry is the previous centre plus one, as in 6 + 1 = 7 for band 6, except
    // for bands 5 and 10 with 6 and 26. That is why the list is written out.
    const uint8_t lowRes[15] = {0, 1, 2, 3, 4, 6, 7, 10, 14, 19, 26, 32, 44, 64, 96};
    for (int b = 0; b < 15; ++b)
        EXPECT_EQ(lbr_Grid1ToLowRes[b], lowRes[b]) << b;
}

TEST(LbrTables, GridMaps) {
    for (int j = 0; j < 128; ++j) {
        int largest = 0;
        for (int b = 0; b < 15; ++b) {
            if (kCentres[b] <= j) largest = b;
        }
        EXPECT_EQ(lbr_ScalefactorToGrid1[j], largest) << j;
        // The cap at 13 leaves every subband a right-hand neighbour band: subband 127 maps to 13
        // here but to 14 in the map above.
        EXPECT_EQ(lbr_LowResMapping[j], std::min(largest, 13)) << j;
    }
    const struct {
        int nsub, grid1Bands, grid2Groups;
    } counts[] = {{8, 6, 1}, {16, 8, 2}, {32, 11, 3}, {64, 13, 4}, {128, 15, 5}};
    for (const auto& c : counts) {
        // The group of the last subband plus one is the number of groups in use: with 8 subbands,
        // subband 7 lies in band 5, so there are 6.
        EXPECT_EQ(lbr_ScalefactorToGrid1[c.nsub - 1] + 1, c.grid1Bands) << c.nsub;
        EXPECT_EQ(lbr_ScalefactorToGrid2[c.nsub - 1] + 1, c.grid2Groups) << c.nsub;
    }
    const int last[5] = {9, 17, 31, 63, 127};
    for (int g = 0; g < 5; ++g) {
        EXPECT_EQ(lbr_Grid2Mapping[g] + lbrenc_Grid2Width[g] - 1, last[g]) << g;
        for (int j = lbr_Grid2Mapping[g]; j <= last[g]; ++j)
            EXPECT_EQ(lbr_ScalefactorToGrid2[j], g) << j;
    }
    // Group 0 starts at subband 4, so the loop above does not look at subbands 0 to 3.
    EXPECT_EQ(lbr_Grid2Mapping[0], 4);
}

TEST(LbrTables, QuantiserAndProfile) {
    const float five[5] = {-0.875f, -0.375f, 0.0f, 0.375f, 0.875f};
    const float eight[8] = {-1.0f, -0.625f, -0.2916667f, 0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(lbr_ResidualLevels5[i], five[i]);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(lbr_ResidualLevels8[i], eight[i]);
    // The sixteen levels are symmetric and have no zero; the two innermost are -0.0875 and 0.0875.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(lbr_ResidualLevels16[i], static_cast<float>((i - 7.5) * 0.175)) << i;
    const float factor[7] = {1.2f, 1.15f, 1.08f, 1.02f, 1.0f, 1.0f, 1.0f};
    const int threshold[7] = {4, 4, 4, 3, 3, 3, 3};
    for (int q = 0; q < 7; ++q) {
        EXPECT_EQ(lbrenc_ResidualProfile[q].errorFactor, factor[q]);
        EXPECT_EQ(lbrenc_ResidualProfile[q].grid2Threshold, threshold[q]);
    }
}

TEST(LbrTables, LfeSteps) {
    EXPECT_EQ(lbr_lfeadpcm_StepSizeTable16[0], 7.0f / 32767);
    EXPECT_EQ(lbr_lfeadpcm_StepSizeTable16[50], 837.0f / 32767);
    EXPECT_EQ(lbr_lfeadpcm_StepSizeTable16[100], 3.0f);
    EXPECT_EQ(lbr_lfeadpcm_StepSizeTable24[0], static_cast<float>(30.0 / 8388607));
    EXPECT_EQ(lbr_lfeadpcm_StepSizeTable24[143], static_cast<float>(25165819.0 / 8388607));
    // Neighbours may be equal in the 16-bit table, whereas the 24-bit table must rise strictly.
    for (int i = 1; i < 101; ++i)
        EXPECT_GE(lbr_lfeadpcm_StepSizeTable16[i], lbr_lfeadpcm_StepSizeTable16[i - 1]);
    for (int i = 1; i < 144; ++i)
        EXPECT_GT(lbr_lfeadpcm_StepSizeTable24[i], lbr_lfeadpcm_StepSizeTable24[i - 1]);
    const int8_t index16[8] = {-4, -3, -2, -1, 2, 4, 6, 8};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(lbr_lfeadpcm_StepIndexTable16[i], index16[i]);
    // Pairs of equal steps, -8 .. -1 then 1 .. 8.
    for (int i = 0; i < 32; ++i) {
        // The step of 0 is skipped: i = 15 gives pair 7 and -1, i = 16 gives pair 8 and +1.
        const int pair = i / 2;
        EXPECT_EQ(lbr_lfeadpcm_StepIndexTable24[i], pair < 8 ? pair - 8 : pair - 7) << i;
    }
}

TEST(LbrTables, DecoderWindows) {
    const float head[10] = {0.0f,          9.160636e-8f, 4.2280405e-7f, 1.1600014e-6f, 2.4652973e-6f,
                            4.5008615e-6f, 7.428824e-6f, 1.1411221e-5f, 1.6609963e-5f, 2.3186856e-5f};
    for (int n = 0; n < 10; ++n)
        EXPECT_EQ(lbrdec_LongWin[n], head[n]) << n;
    for (int n = 10; n < 768; ++n) {
        EXPECT_NEAR(lbrdec_LongWin[n], std::sqrt(integralH((n + 0.5) / 768)), 2e-7) << n;
    }
    for (int n = 747; n < 768; ++n)
        EXPECT_EQ(lbrdec_LongWin[n], 1.0f) << n;
    const struct {
        int n;
        float w;
    } samples[] = {{64, 0.0071040094f}, {128, 0.052653865f}, {256, 0.32319105f},
                   {384, 0.70846134f},  {512, 0.9473203f},   {640, 0.99867284f}};
    for (const auto& s : samples)
        EXPECT_NEAR(lbrdec_LongWin[s.n], s.w, 1e-7) << s.n;
    // The range 10 to 757 maps onto itself under 767 - n, which keeps the ten separately pinned
    // head values out of the sum.
    for (int n = 10; n < 758; ++n) {
        const double a = lbrdec_LongWin[n], b = lbrdec_LongWin[767 - n];
        EXPECT_NEAR(a * a + b * b, 1.0, 1e-7) << n;
    }
    const float shortWin[8] = {0.022810893f, 0.41799772f, 0.9084481f, 0.99973983f, 0, 0, 0, 0};
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(lbrdec_ShortWin[n], shortWin[n]) << n;
    for (int n = 0; n < 4; ++n)
        EXPECT_NEAR(lbrdec_ShortWin[n], std::sqrt(integralH((n + 0.5) / 4)), 1e-7) << n;
}

TEST(LbrTables, EncoderWindows) {
    EXPECT_EQ(lbrenc_LongWin[0], 1.1406e-8f);
    for (int n = 1; n < 512; ++n) {
        const double expected = std::sqrt(integralH((n + 0.5) / 512));
        // The absolute part, 1e-8, dominates while the window is below 0.01, where a purely
        // relative bound would be too tight.
        EXPECT_NEAR(lbrenc_LongWin[n], expected, expected * 1e-6 + 1e-8) << n;
    }
    EXPECT_NEAR(lbrenc_LongWin[210], 0.5, 0.005);
    // Entry 256 is sampled at 256.5 / 512, half a step past the middle, so it lies about 0.002
    // above sqrt(0.5).
    EXPECT_NEAR(lbrenc_LongWin[256], std::sqrt(0.5), 0.003);
    EXPECT_EQ(lbrenc_LongWin[511], 1.0f);
    for (int n = 0; n < 512; ++n) {
        const double a = lbrenc_LongWin[n], b = lbrenc_LongWin[511 - n];
        EXPECT_NEAR(a * a + b * b, 1.0, 1e-7) << n;
    }
    for (int n = 0; n < 4; ++n)
        EXPECT_EQ(lbrenc_ShortWin[n], lbrdec_ShortWin[n]);
}

} // namespace
