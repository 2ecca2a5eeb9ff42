// The 32-point and 64-point transforms against a direct double-precision DCT-IV, the Q23
// matrices and coefficients against their formulas and given values, headroom and saturation.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <random>
#include <vector>

#include "core/internal/FastDCT.h"
#include "core/internal/FixPointFastDCT.h"
#include "core/internal/Q23.h"
#include "streamformat/CpuFeatures.h"

namespace {

// out[k] = scale * sum in[n] cos(pi (2k+1)(2n+1) / (4 size)).
std::vector<double> DirectDCT4(const std::vector<double>& in, double scale) {
    const size_t n = in.size();
    std::vector<double> out(n);
    for (size_t k = 0; k < n; ++k) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i)
            s += in[i] * std::cos(M_PI * (2.0 * k + 1) * (2.0 * i + 1) / (4.0 * n));
        out[k] = scale * s;
    }
    return out;
}

struct Size {
    int n;
    double scale;
};
const Size kSizes[] = {{32, 0.25}, {64, std::sqrt(2.0) / 8.0}};

void RunFloat(int n, float* in, float* out) {
    if (n == 32)
        FastDCT32Bands(in, out);
    else
        FastDCT64Bands(in, out);
}

template <typename Dct> void RunFixed(Dct& dct, int* in, int* out);
template <> void RunFixed(CFixPointFastDCT32Band& dct, int* in, int* out) {
    dct.FixedPointFastDCT32Bands(in, out);
}
template <> void RunFixed(CFixPointFastDCT64Band& dct, int* in, int* out) {
    dct.FixedPointFastDCT64Bands(in, out);
}

} // namespace

TEST(Q23Matrices, GivenAnchorsAndFormulas) {
    CFixPointFastDCT32Band d32;
    CFixPointFastDCT64Band d64(32);
    ASSERT_TRUE(d32.m_bReady);
    EXPECT_EQ(d32.m_p8x8Matrix[0], 8348215);
    EXPECT_EQ(d32.m_pLCUMatrix[0], 8227423);
    for (int i = 0; i < 8; ++i) {
        for (int k = 0; k < 8; ++k) {
            const double v = 8388608.0 * std::cos(M_PI * (2 * i + 1) * (2 * k + 1) / 32.0);
            EXPECT_LE(std::fabs(d32.m_p8x8Matrix[8 * i + k] - v), 0.5);
            EXPECT_EQ(d64.m_p8x8Matrix[8 * i + k], d32.m_p8x8Matrix[8 * i + k]);
        }
        for (int k = 1; k < 8; ++k) {
            const double v = 8388608.0 * std::cos(M_PI * (2 * i + 1) * k / 16.0);
            EXPECT_LE(std::fabs(d32.m_pLCUMatrix[7 * i + k - 1] - v), 0.5);
            EXPECT_EQ(d64.m_pLCUMatrix[7 * i + k - 1], d32.m_pLCUMatrix[7 * i + k - 1]);
        }
    }
    EXPECT_EQ(d64.m_nuWidth, 32u);
    EXPECT_EQ(d32.m_nuWidth, 24u);
}

TEST(Q23Coefficients, ButterflyExamples) {
    struct Case {
        double c;
        int k;
        int C;
    };
    const Case cases[] = {
        {1.0 / (2.0 * std::cos(M_PI / 64.0)), 0, 4199362},                  // c_0 at level 16
        {1.0 / (2.0 * std::cos(31.0 * M_PI / 64.0)), 4, 5342499},           // c_15 at level 16
        {std::sqrt(2.0) / 8.0 / (2.0 * std::cos(M_PI / 256.0)), 0, 741511}, // e_0 at level 64
    };
    for (const Case& c : cases) {
        const ktl_q23::ScaledCoeff s = ktl_q23::MakeScaledCoeff(c.c);
        EXPECT_EQ(s.nShift, c.k);
        EXPECT_EQ(s.nC, c.C);
    }
    EXPECT_EQ(ktl_q23::MakeScaledCoeff(std::sqrt(2.0) / 8.0 / (2.0 * std::cos(127.0 * M_PI / 256.0))).nShift,
              3);
    // The last three coefficients of the 32-point final stage take k = 1, 1, 3.
    for (int i = 0; i < 32; ++i) {
        const double e = 0.25 / (2.0 * std::cos((2 * i + 1) * M_PI / 128.0));
        const int want = i < 29 ? 0 : (i < 31 ? 1 : 3);
        EXPECT_EQ(ktl_q23::MakeScaledCoeff(e).nShift, want) << i;
    }
}

TEST(FastDCTFloat, MatchesDirectTransformOnRandomInput) {
    std::mt19937 rng(26);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (const Size& s : kSizes) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<double> x(s.n);
            float in[64], out[64];
            double magnitude = 0.0;
            for (int i = 0; i < s.n; ++i) {
                in[i] = static_cast<float>(u(rng) * 1000.0);
                x[i] = in[i];
                magnitude += std::fabs(x[i]);
            }
            RunFloat(s.n, in, out);
            const std::vector<double> ref = DirectDCT4(x, s.scale);
            // Single precision: a few rounding steps of the largest partial sums.
            for (int k = 0; k < s.n; ++k)
                EXPECT_NEAR(out[k], ref[k], 1e-6 * magnitude) << s.n << " " << k;
        }
    }
}

TEST(FastDCTFloat, UnitImpulse) {
    float in[64] = {1.0f};
    float out[64];
    FastDCT32Bands(in, out);
    EXPECT_NEAR(out[0], 0.249925, 1e-6);
    for (int k = 0; k < 32; ++k)
        EXPECT_NEAR(out[k], 0.25 * std::cos(M_PI * (2 * k + 1) / 128.0), 1e-6);
    float in64[64] = {1.0f};
    FastDCT64Bands(in64, out);
    EXPECT_NEAR(out[0], 0.176763, 1e-6);
}

template <typename Dct>
void CheckFixedAgainstDirect(int n, double scale, int64_t magnitudeSum, double relative) {
    const double tolerance = relative * static_cast<double>(magnitudeSum);
    double worst = 0.0;
    std::mt19937 rng(static_cast<unsigned>(n + magnitudeSum));
    Dct dct;
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<double> w(n);
        double total = 0.0;
        for (int i = 0; i < n; ++i) {
            w[i] = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
            total += std::fabs(w[i]);
        }
        int in[64], out[64];
        std::vector<double> x(n);
        for (int i = 0; i < n; ++i) {
            in[i] = static_cast<int>(w[i] / total * static_cast<double>(magnitudeSum));
            x[i] = in[i];
        }
        RunFixed(dct, in, out);
        const std::vector<double> ref = DirectDCT4(x, scale);
        for (int k = 0; k < n; ++k) {
            EXPECT_NEAR(out[k], ref[k], tolerance) << n << " " << k;
            worst = std::max(worst, std::fabs(out[k] - ref[k]));
        }
    }
    std::printf("%d-point fixed DCT, input magnitudes summing to %lld: worst error %.1f steps "
                "(%.2e of the sum)\n",
                n, static_cast<long long>(magnitudeSum), worst, worst / static_cast<double>(magnitudeSum));
}

TEST(FastDCTFixed, MatchesDirectTransformWithinFewSteps) {
    // Q23 coefficients (the largest secant near 10) and one rounding per stage bound the error
    // to a few millionths of the input magnitude sum, with or without the headroom shift.
    CheckFixedAgainstDirect<CFixPointFastDCT32Band>(32, 0.25, 0x3F0000, 4e-6);
    CheckFixedAgainstDirect<CFixPointFastDCT32Band>(32, 0.25, 0x1000000, 4e-6);
    CheckFixedAgainstDirect<CFixPointFastDCT64Band>(64, std::sqrt(2.0) / 8.0, 0x3F0000, 4e-6);
    CheckFixedAgainstDirect<CFixPointFastDCT64Band>(64, std::sqrt(2.0) / 8.0, 0x1000000, 4e-6);
}

TEST(FastDCTFixed, HeadroomShiftStartsAboveHalfFullScale) {
    CFixPointFastDCT32Band dct;
    int a[32] = {0x400000}, b[32] = {0x400001}, c[32] = {0x100000};
    int ya[32], yb[32], yc[32];
    dct.FixedPointFastDCT32Bands(a, ya);
    dct.FixedPointFastDCT32Bands(b, yb);
    dct.FixedPointFastDCT32Bands(c, yc);
    // 0x400000 is exact to the rounding of one product: no shift.
    for (int k = 0; k < 32; ++k)
        EXPECT_NEAR(ya[k], 0x400000 * 0.25 * std::cos(M_PI * (2 * k + 1) / 128.0), 2.0);
    // 0x400001 is shifted to 0x100000, transformed, and shifted back.
    for (int k = 0; k < 32; ++k)
        EXPECT_EQ(yb[k], yc[k] * 4) << k;
}

TEST(FastDCTFixed, SixtyFourPointTestsOnlyTheLowerHalf) {
    CFixPointFastDCT64Band dct;
    int lo[64] = {}, hi[64] = {}, ylo[64], yhi[64];
    lo[1] = 0x500001;
    hi[33] = 0x500001;
    dct.FixedPointFastDCT64Bands(lo, ylo);
    dct.FixedPointFastDCT64Bands(hi, yhi);
    int notMultipleOf4 = 0;
    for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(ylo[k] % 4, 0) << k; // shifted by 2 and back
        notMultipleOf4 += (yhi[k] % 4) != 0;
        EXPECT_LE(yhi[k], 0x7FFFFF);
        EXPECT_GE(yhi[k], -0x800000);
    }
    EXPECT_GT(notMultipleOf4, 0); // upper-half energy is never pre-shifted
}

TEST(FastDCTFixed, FullScaleSaturatesInsteadOfWrapping) {
    for (int sign : {1, -1}) {
        CFixPointFastDCT32Band dct;
        int in[32], out[32];
        for (int& v : in)
            v = sign > 0 ? 0x7FFFFF : -0x800000;
        dct.FixedPointFastDCT32Bands(in, out);
        // The DC-like first output is far beyond full scale and must stick at the rail.
        EXPECT_EQ(out[0], sign > 0 ? 0x7FFFFF : -0x800000);
        for (int k = 0; k < 32; ++k) {
            EXPECT_LE(out[k], 0x7FFFFF);
            EXPECT_GE(out[k], -0x800000);
        }
    }
}

TEST(FastDCTFixed, DecoderWidth32MakesNoPreShift) {
    CFixPointFastDCT32Band dct(32);
    int in[32] = {0x400001}, out[32];
    dct.FixedPointFastDCT32Bands(in, out);
    int notMultipleOf4 = 0;
    for (int k = 0; k < 32; ++k) {
        EXPECT_NEAR(out[k], 0x400001 * 0.25 * std::cos(M_PI * (2 * k + 1) / 128.0), 16.0);
        notMultipleOf4 += (out[k] % 4) != 0;
    }
    EXPECT_GT(notMultipleOf4, 0); // a pre-shift would leave every output a multiple of 4
    CFixPointFastDCT32Band big(32);
    int in2[32] = {0x10000000}, out2[32];
    big.FixedPointFastDCT32Bands(in2, out2);
    // Beyond 24 bits and not clamped at width 32.
    EXPECT_NEAR(out2[0], 0x10000000 * 0.25 * std::cos(M_PI / 128.0), 0x10000000 * 4e-6);
}

// Four transforms side by side: each lane against the single 32-point transform of its own
// input, bit for bit, and against the direct DCT-IV; inputs of very different size per lane so
// that any mixing of lanes shows.
TEST(FastDCTFloat, FourLanesAreFourSingleTransforms) {
    std::mt19937 rng(11);
    std::normal_distribution<double> g(0.0, 1.0);
    const float laneScale[4] = {1.0f, 3e6f, 1e-3f, 8388607.0f};
    for (int round = 0; round < 20; ++round) {
        float single[4][32];
        FloatLanes4 lanes[32];
        for (int n = 0; n < 32; ++n)
            for (int j = 0; j < 4; ++j) {
                single[j][n] = std::round(static_cast<float>(g(rng)) * laneScale[j]);
                lanes[n][j] = single[j][n];
            }
        std::vector<double> direct[4];
        for (int j = 0; j < 4; ++j)
            direct[j] = DirectDCT4(std::vector<double>(single[j], single[j] + 32), 0.25);
        FloatLanes4 out[32];
        FastDCT32BandsLanes(lanes, out);
        for (int j = 0; j < 4; ++j) {
            float expected[32];
            FastDCT32Bands(single[j], expected);
            for (int k = 0; k < 32; ++k) {
                const float got = out[k][j];
                ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(expected[k]))
                    << "round " << round << " lane " << j << " output " << k;
                EXPECT_NEAR(got, direct[j][size_t(k)], 1e-5 * laneScale[j] * 32 + 1e-6);
            }
        }
    }
}

namespace {

// W transforms side by side in the W-lane form `transform`: each lane bit for bit the single
// 32-point transform of its own input; inputs of very different size per lane so that any mixing
// of lanes shows.
template <typename Lanes, int W>
void ExpectLanesAreSingleTransforms(void (*transform)(Lanes*, Lanes*), unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    const float scales[8] = {1.0f, 3e6f, 1e-3f, 8388607.0f, 0.0f, 255.0f, 6e4f, 1e9f};
    for (int round = 0; round < 20; ++round) {
        float single[W][32];
        Lanes lanes[32];
        for (int n = 0; n < 32; ++n)
            for (int j = 0; j < W; ++j) {
                single[j][n] = std::round(static_cast<float>(g(rng)) * scales[(j * 5 + j / 8) % 8]);
                lanes[n][j] = single[j][n];
            }
        Lanes out[32];
        transform(lanes, out);
        for (int j = 0; j < W; ++j) {
            float expected[32];
            FastDCT32Bands(single[j], expected);
            for (int k = 0; k < 32; ++k)
                ASSERT_EQ(std::bit_cast<uint32_t>(out[k][j]), std::bit_cast<uint32_t>(expected[k]))
                    << "round " << round << " lane " << j << " output " << k;
        }
    }
}

} // namespace

// Eight transforms side by side in 256-bit lanes (where the vector forms run).
TEST(FastDCTFloat, EightLanesAreEightSingleTransforms) {
    if (!UseVectorForms()) GTEST_SKIP() << "no 256-bit vector forms on this processor";
    ExpectLanesAreSingleTransforms<FloatLanes8, 8>(FastDCT32BandsLanes8, 12);
}

// Sixteen in 512-bit lanes (where the 512-bit forms run).
TEST(FastDCTFloat, SixteenLanesAreSixteenSingleTransforms) {
    if (!UseAvx512Forms()) GTEST_SKIP() << "no 512-bit vector forms on this processor";
    ExpectLanesAreSingleTransforms<FloatLanes16, 16>(FastDCT32BandsLanes16, 13);
}
