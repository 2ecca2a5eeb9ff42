// The fixed-point transforms against the straightforward stage-by-stage form they had when they
// were first written (kept here as the oracle), bit for bit, at both widths and both sizes, on
// inputs from silence to beyond full scale (headroom shift and every saturation reached). Any
// faster form of the transforms must give the very same integers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "streamformat/CpuFeatures.h"
#include "core/internal/FixPointFastDCT.h"
#include "core/internal/Q23.h"

namespace {

using ktl_q23::Mul;
using ktl_q23::ScaledCoeff;

struct Matrices {
    int32_t m8[64];
    int32_t lcu[56];
    Matrices() {
        for (int i = 0; i < 8; ++i) {
            for (int k = 0; k < 8; ++k)
                m8[8 * i + k] = static_cast<int32_t>(
                    std::lround(8388608.0 * std::cos(M_PI * (2 * i + 1) * (2 * k + 1) / 32.0)));
            for (int k = 1; k < 8; ++k)
                lcu[7 * i + k - 1] =
                    static_cast<int32_t>(std::lround(8388608.0 * std::cos(M_PI * (2 * i + 1) * k / 16.0)));
        }
    }
};
const Matrices kMatrices;

// Butterfly coefficients of one level in the R(x, c) form: T4 (c_i, scaled for the last level)
// and T2 (d_i).
struct LevelCoeffs {
    ScaledCoeff c[64];
    ScaledCoeff d[32];
    LevelCoeffs(int N, double scale) {
        for (int i = 0; i < N; ++i)
            c[i] = ktl_q23::MakeScaledCoeff(scale / (2.0 * std::cos((2 * i + 1) * M_PI / (4.0 * N))));
        for (int i = 0; i < N / 2; ++i)
            d[i] = ktl_q23::MakeScaledCoeff(1.0 / (2.0 * std::cos((2 * i + 1) * M_PI / (2.0 * N))));
    }
};

const LevelCoeffs& Coeffs(int N, int total) {
    static const LevelCoeffs l16(16, 1.0), l32(32, 1.0);
    static const LevelCoeffs last32(32, 0.25), last64(64, std::sqrt(2.0) / 8.0);
    if (N == total) return N == 32 ? last32 : last64;
    return N == 16 ? l16 : l32;
}

// Pre-sum at level N (patterns P4 on group 0, P2 on the others), saturated.
template <int total, int N, typename SatFn> void FixedPreSum(const int* x, int* y, SatFn sat) {
    const int h = N / 2;
    for (int i = 0; i < h; ++i)
        y[i] = sat(int64_t{x[2 * i]} + x[2 * i + 1]);
    y[h] = x[0];
    for (int i = 1; i < h; ++i)
        y[h + i] = sat(int64_t{x[2 * i - 1]} + x[2 * i]);
    for (int g = N; g < total; g += N) {
        const int* xg = x + g;
        int* yg = y + g;
        for (int i = 0; i < h; ++i)
            yg[i] = xg[2 * i];
        yg[h] = xg[1];
        for (int i = 1; i < h; ++i)
            yg[h + i] = sat(int64_t{xg[2 * i - 1]} + xg[2 * i + 1]);
    }
}

// Post-butterfly at level N: T4 on group 0 (sum or difference first, then R), T2 on the others
// (the product rounded first, then added and subtracted); saturated.
template <int total, int N, typename SatFn> void FixedButterfly(int* x, int* y, SatFn sat) {
    const LevelCoeffs& k = Coeffs(N, total);
    const int h = N / 2;
    for (int i = 0; i < h; ++i) {
        y[i] = sat(Mul(int64_t{x[i]} + x[h + i], k.c[i]));
        y[h + i] = sat(Mul(int64_t{x[N - 1 - i]} - x[h - 1 - i], k.c[h + i]));
    }
    for (int g = N; g < total; g += N) {
        int* xg = x + g;
        int* yg = y + g;
        for (int i = 0; i < h; ++i) {
            xg[h + i] = Mul(xg[h + i], k.d[i]);
            yg[i] = sat(int64_t{xg[i]} + xg[h + i]);
            yg[N - 1 - i] = sat(int64_t{xg[i]} - xg[h + i]);
        }
    }
}

// Pre-sums from level N down to 16, alternating between two arrays.
template <int total, int N, typename SatFn> void FixedPreSums(int*& a, int*& b, SatFn sat) {
    FixedPreSum<total, N>(a, b, sat);
    int* t = a;
    a = b;
    b = t;
    if constexpr (N > 16) FixedPreSums<total, N / 2>(a, b, sat);
}

// Butterflies from level N up to `total`, the last one into out.
template <int total, int N, typename SatFn> void FixedButterflies(int*& a, int*& b, int* out, SatFn sat) {
    if constexpr (N == total) {
        FixedButterfly<total, N>(a, out, sat);
    } else {
        FixedButterfly<total, N>(a, b, sat);
        int* t = a;
        a = b;
        b = t;
        FixedButterflies<total, 2 * N>(a, b, out, sat);
    }
}

// The whole transform: headroom pre-shift (width 24 only), pre-sums to level 16, the 8-point
// matrix stages, butterflies back up, final shift back and saturation.
template <int total> void ReferenceTransform(unsigned width, const int* input, int* out) {
    const int64_t hi = (int64_t{1} << (width - 1)) - 1;
    const int64_t lo = -(int64_t{1} << (width - 1));
    const auto sat = [hi, lo](int64_t v) { return static_cast<int32_t>(v < lo ? lo : (v > hi ? hi : v)); };
    int in[total];
    int t[total];
    int s = 0;
    if (width != 32) {
        int64_t sum = 0;
        for (int i = 0; i < 32; ++i)
            sum += std::llabs(static_cast<long long>(input[i]));
        if (sum > 0x400000) s = 2;
    }
    for (int i = 0; i < total; ++i)
        t[i] = s ? (input[i] + 2) >> 2 : input[i];
    int* a = t;
    int* b = in;
    FixedPreSums<total, total>(a, b, sat);
    for (int i = 0; i < 8; ++i) {
        int64_t acc = 0;
        for (int k = 0; k < 8; ++k)
            acc += static_cast<int64_t>(kMatrices.m8[8 * i + k]) * a[k];
        b[i] = sat((acc + (int64_t{1} << 22)) >> 23);
    }
    for (int g = 8; g < total; g += 8)
        for (int i = 0; i < 8; ++i) {
            int64_t acc = static_cast<int64_t>(a[g]) * (int64_t{1} << 23);
            for (int k = 1; k < 8; ++k)
                acc += static_cast<int64_t>(kMatrices.lcu[7 * i + k - 1]) * a[g + k];
            b[g + i] = sat((acc + (int64_t{1} << 22)) >> 23);
        }
    FixedButterflies<total, 16>(b, a, out, sat);
    for (int i = 0; i < total; ++i)
        out[i] = sat(static_cast<int64_t>(out[i]) * (int64_t{1} << s));
}

// The input of one trial: random magnitudes from a few steps to well beyond the width, or a
// full-scale pattern.
template <int total> void MakeInput(unsigned width, int trial, std::mt19937& rng, int* in) {
    // Magnitudes from a few steps to well beyond the width.
    const double scale = std::ldexp(1.0, 2 + trial % (static_cast<int>(width) + 2));
    std::uniform_real_distribution<double> u(-scale, scale);
    const int64_t max = (int64_t{1} << (width - 1)) - 1;
    for (int i = 0; i < total; ++i)
        in[i] = static_cast<int>(std::max<double>(-max - 1, std::min<double>(max, u(rng))));
    // Full-scale patterns: alternating extremes (either phase), all at one extreme, and
    // halves of opposite extremes, so that every pre-sum, product and butterfly meets the
    // saturation limits.
    const int top = static_cast<int>(max);
    const int bottom = static_cast<int>(-max - 1);
    switch (trial % 50) {
    case 7:
    case 8:
        for (int i = 0; i < total; ++i)
            in[i] = (i + trial) % 2 ? top : bottom;
        break;
    case 9:
    case 10:
        std::fill(in, in + total, trial % 2 ? top : bottom);
        break;
    case 11:
        for (int i = 0; i < total; ++i)
            in[i] = i < total / 2 ? top : bottom;
        break;
    default:
        break;
    }
}

template <int total, typename Dct>
void CompareWithReference(unsigned width, Dct& dct, int (Dct::*run)(int*, int*)) {
    std::mt19937 rng(total * 100 + width);
    for (int trial = 0; trial < 400; ++trial) {
        int in[total];
        MakeInput<total>(width, trial, rng, in);
        int want[total];
        int got[total];
        int copy[total];
        ReferenceTransform<total>(width, in, want);
        std::copy(in, in + total, copy);
        (dct.*run)(copy, got);
        for (int i = 0; i < total; ++i)
            ASSERT_EQ(got[i], want[i])
                << "size " << total << " width " << width << " trial " << trial << " output " << i;
    }
}

} // namespace

TEST(FixedDctBitExact, MatchesTheStageByStageForm) {
    // Both the portable form and, where the processor has it, the vector form of the matrix
    // stages.
    for (bool vector : {false, true}) {
        SetVectorFormsAllowed(vector);
        SCOPED_TRACE(UseVectorForms() ? "vector form" : "portable form");
        for (unsigned width : {24u, 32u}) {
            CFixPointFastDCT32Band d32(width);
            CompareWithReference<32>(width, d32, &CFixPointFastDCT32Band::FixedPointFastDCT32Bands);
            CFixPointFastDCT64Band d64(width);
            CompareWithReference<64>(width, d64, &CFixPointFastDCT64Band::FixedPointFastDCT64Bands);
        }
    }
    SetVectorFormsAllowed(true);
}

TEST(FixedDctBitExact, FourLanesAreFourSingleTransforms) {
    // Four consecutive trials side by side, so that lanes differ in magnitude (one lane takes the
    // headroom shift while the others do not) and in saturation; each lane must be its own
    // transform, in the vector form and in the portable one.
    for (bool vector : {false, true}) {
        SetVectorFormsAllowed(vector);
        SCOPED_TRACE(UseVectorForms() ? "vector form" : "portable form");
        for (unsigned width : {24u, 32u}) {
            CFixPointFastDCT32Band dct(width);
            std::mt19937 rng(7000 + width);
            for (int trial = 0; trial < 400; trial += 4) {
                int in[4][32];
                int lanes[4 * 32];
                for (int lane = 0; lane < 4; ++lane) {
                    MakeInput<32>(width, trial + lane, rng, in[lane]);
                    for (int k = 0; k < 32; ++k)
                        lanes[4 * k + lane] = in[lane][k];
                }
                int got[4 * 32];
                dct.FixedPointFastDCT32BandsLanes4(lanes, got);
                for (int lane = 0; lane < 4; ++lane) {
                    int want[32];
                    ReferenceTransform<32>(width, in[lane], want);
                    for (int k = 0; k < 32; ++k)
                        ASSERT_EQ(got[4 * k + lane], want[k])
                            << "width " << width << " trial " << trial << " lane " << lane << " output " << k;
                }
            }
        }
    }
    SetVectorFormsAllowed(true);
}

TEST(FixedDctBitExact, EightLanesInThirtyTwoBitsAreEightSingleTransforms) {
    // Eight consecutive trials side by side at width 24 (lanes differ in magnitude, headroom
    // shift and saturation), some lanes raised to inputs beyond the width up to the form's limit
    // of +-2^25 (both ends included): each lane must be its own transform. The form declines,
    // writing nothing, at width 32, without the vector forms, and for an input just beyond 2^25.
    std::mt19937 rng(8024);
    const int limit = 1 << 25;
    const int sentinel = 0x5EED;
    for (int trial = 0; trial < 400; trial += 8) {
        int in[8][32];
        int lanes[8 * 32];
        for (int lane = 0; lane < 8; ++lane) {
            MakeInput<32>(24, trial + lane, rng, in[lane]);
            if ((trial / 8 + lane) % 5 == 0) {
                std::uniform_int_distribution<int> wide(-limit, limit);
                for (int k = 0; k < 32; ++k)
                    in[lane][k] = wide(rng);
                in[lane][trial % 32] = trial % 16 ? limit : -limit;
            }
            for (int k = 0; k < 32; ++k)
                lanes[8 * k + lane] = in[lane][k];
        }
        CFixPointFastDCT32Band dct(24);
        int got[8 * 32];
        std::fill(got, got + 8 * 32, sentinel);
        const bool done = dct.FixedPointFastDCT32BandsLanes8(lanes, got);
        ASSERT_EQ(done, UseVectorForms());
        if (!done) {
            ASSERT_EQ(got[0], sentinel);
            continue;
        }
        for (int lane = 0; lane < 8; ++lane) {
            int want[32];
            ReferenceTransform<32>(24, in[lane], want);
            for (int k = 0; k < 32; ++k)
                ASSERT_EQ(got[8 * k + lane], want[k])
                    << "trial " << trial << " lane " << lane << " output " << k;
        }
        // One input beyond the limit, in any lane, or any width but 24: declined, nothing written.
        std::fill(got, got + 8 * 32, sentinel);
        int beyond[8 * 32];
        std::copy(lanes, lanes + 8 * 32, beyond);
        beyond[(trial * 7) % (8 * 32)] = trial % 16 ? limit + 1 : -limit - 1;
        EXPECT_FALSE(dct.FixedPointFastDCT32BandsLanes8(beyond, got));
        for (unsigned width : {16u, 20u, 23u, 25u, 28u, 31u, 32u}) {
            CFixPointFastDCT32Band other(width);
            EXPECT_FALSE(other.FixedPointFastDCT32BandsLanes8(lanes, got)) << "width " << width;
        }
        SetVectorFormsAllowed(false);
        EXPECT_FALSE(dct.FixedPointFastDCT32BandsLanes8(lanes, got));
        SetVectorFormsAllowed(true);
        EXPECT_TRUE(std::all_of(got, got + 8 * 32, [&](int v) { return v == sentinel; }));
    }
}
