// Prediction kernels: quantisation table, Levinson, step-up, order choice, fixed orders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "lossless/LLPrediction.h"

namespace {

// Deterministic full-scale white noise (a 32-bit linear congruential generator).
std::vector<int> Noise(int L, uint32_t seed, int bits)
{
    std::vector<int> x(L);
    for (int& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<int32_t>(seed) >> (32 - bits);
    }
    return x;
}

std::vector<int> Sine(int L, double amp, double cyclesPerSample)
{
    std::vector<int> x(L);
    for (int j = 0; j < L; ++j)
        x[j] = static_cast<int>(std::lround(amp * std::sin(2 * M_PI * cyclesPerSample * j)));
    return x;
}

// Plain decoder of the adaptive predictor, written from the stream description: each
// prediction uses the already reconstructed samples.
std::vector<int> UndoAdaptive(const std::vector<int>& e, int Q, const int* coefs)
{
    std::vector<int> x(e);
    for (size_t j = Q; j < x.size(); ++j) {
        int64_t s = 32768;
        for (int m = 0; m < Q; ++m)
            s += static_cast<int64_t>(coefs[m]) * x[j - Q + m];
        int64_t p = static_cast<int32_t>(static_cast<uint64_t>(s) >> 16);
        p = std::min<int64_t>(std::max<int64_t>(p, -8388608), 8388607);
        x[j] = static_cast<int>(e[j] - p);
    }
    return x;
}

std::vector<int> UndoFixed(std::vector<int> d, int F)
{
    for (int pass = 0; pass < F; ++pass) {
        int acc = 0;
        for (int& v : d) {
            acc += v;
            v = acc;
        }
    }
    return d;
}

}  // namespace

TEST(LLPrediction, QuantisationTableFollowsItsFormula)
{
    EXPECT_EQ(kLARQTbl[0], 0);
    const int first[] = {0, 3070, 5110, 7140, 9156};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(kLARQTbl[i], first[i]);
    EXPECT_EQ(kLARQTbl[126], 65488);
    EXPECT_EQ(kLARQTbl[127], 65491);
    for (int i = 1; i < 128; ++i)
        EXPECT_EQ(kLARQTbl[i], static_cast<int>(std::floor(65536.0 * std::tanh((i + 0.5) / 32) + 0.5)))
            << i;
}

TEST(LLPrediction, ReflectionCoefficientIndices)
{
    struct Case { float k; int idx; };
    // 16 ln((1+k)/(1-k)) truncated toward zero; 0.999 and above use the cap 1999.
    const Case cases[] = {{0.9995f, 121}, {-0.9999f, -127}, {0.0f, 0}, {0.5f, 17},
                          {-0.5f, -17},   {1.0f, 121},      {-1.0f, -127}, {0.1f, 3}};
    for (const Case& c : cases)
        EXPECT_EQ(QuantizeReflCoef(c.k), c.idx) << c.k;
}

TEST(LLPrediction, LevinsonOnFirstOrderProcess)
{
    // Autocorrelation of an AR(1) process with pole 0.5: r[i] = 0.5^i.
    const float r[] = {1.0f, 0.5f, 0.25f, 0.125f};
    float k[4] = {}, err[4] = {};
    CalcReflCoefs(r, k, err, 3);
    EXPECT_FLOAT_EQ(k[1], -0.5f);
    EXPECT_NEAR(k[2], 0.0f, 1e-7);
    EXPECT_NEAR(k[3], 0.0f, 1e-7);
    EXPECT_FLOAT_EQ(err[0], 1.0f);
    EXPECT_FLOAT_EQ(err[1], 0.75f);
    EXPECT_FLOAT_EQ(err[3], 0.75f);
}

TEST(LLPrediction, SilentChannelGivesOrderZeroWithoutNaN)
{
    const int L = 512;
    std::vector<int> x(L, 0);
    const std::vector<double> w = MakeAnalysisWindow(L);
    float r[15], k[15], err[15];
    CalculateNormalizedRxx(x.data(), w.data(), r, L, 14);
    CalcReflCoefs(r, k, err, 14);
    for (int i = 1; i <= 14; ++i)
        EXPECT_FALSE(std::isnan(k[i]));
    EXPECT_EQ(compute_best_order(err, 14, L), 0);
    const LLPredictorChoice c = PredictChannel(x.data(), L, 14, w.data());
    EXPECT_EQ(c.order, 0);
    EXPECT_EQ(c.fixedOrder, 0);
    for (int v : x)
        EXPECT_EQ(v, 0);
}

TEST(LLPrediction, StepUpByHand)
{
    // Order 2, K1 = 0.5, K2 = 0.25: a1 = 32768 + round(16384 * 32768 / 65536) = 40960, a2 = 16384.
    const int refl[] = {32768, 16384};
    int a[3] = {};
    ASSERT_TRUE(RC2Coefs(a, refl, 2));
    EXPECT_EQ(a[1], 40960);
    EXPECT_EQ(a[2], 16384);
    // Order 3 adds K3 = -0.5: a1 += round(-0.5 * 16384), a2 += round(-0.5 * 40960), a3 = K3.
    const int refl3[] = {32768, 16384, -32768};
    int b[4] = {};
    ASSERT_TRUE(RC2Coefs(b, refl3, 3));
    EXPECT_EQ(b[1], 40960 - 8192);
    EXPECT_EQ(b[2], 16384 - 20480);
    EXPECT_EQ(b[3], -32768);
}

TEST(LLPrediction, StepUpOverflowFailsAndLeavesFixedPrediction)
{
    // Fifteen coefficients near +1 make direct-form values of about C(15,7) * 65536 > 2^23.
    int refl[15];
    for (int& v : refl)
        v = kLARQTbl[127];
    int a[16] = {};
    EXPECT_FALSE(RC2Coefs(a, refl, 15));
    float k[16];
    for (float& v : k)
        v = 0.9999f;
    int coefs[15], idx[15];
    EXPECT_FALSE(Calc_LPC_Coefs(k, 15, coefs, idx));
}

TEST(LLPrediction, SineKeepsAdaptivePredictorAndInverts)
{
    const int L = 1024;
    std::vector<int> x = Sine(L, 3000000.0, 0.0123);
    const std::vector<int> orig = x;
    const std::vector<double> w = MakeAnalysisWindow(L);
    const LLPredictorChoice c = PredictChannel(x.data(), L, 10, w.data());
    ASSERT_GT(c.order, 0);
    EXPECT_LE(c.order, 10);
    int64_t ex = 0, ee = 0;
    for (int j = c.order; j < L; ++j) {
        ex += static_cast<int64_t>(orig[j]) * orig[j];
        ee += static_cast<int64_t>(x[j]) * x[j];
    }
    EXPECT_LT(ee * 1000, ex);  // more than 30 dB of prediction gain
    EXPECT_EQ(UndoAdaptive(x, c.order, c.coefs), orig);
}

TEST(LLPrediction, OrderStaysWithinMaximumAndEveryResidualInverts)
{
    const int L = 512;
    const std::vector<double> w = MakeAnalysisWindow(L);
    for (int maxOrder : {6, 10, 14}) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            // Noise through a two-pole resonator: correlated, but not trivially so.
            std::vector<int> n = Noise(L, seed, 16), x(L);
            double y1 = 0, y2 = 0;
            for (int j = 0; j < L; ++j) {
                const double y = n[j] + 1.6 * y1 - 0.8 * y2;
                y2 = y1;
                y1 = y;
                x[j] = static_cast<int>(std::lround(y));
            }
            const std::vector<int> orig = x;
            const LLPredictorChoice c = PredictChannel(x.data(), L, maxOrder, w.data());
            EXPECT_LE(c.order, maxOrder);
            const std::vector<int> back = c.order > 0 ? UndoAdaptive(x, c.order, c.coefs)
                                                      : UndoFixed(x, c.fixedOrder);
            EXPECT_EQ(back, orig);
        }
    }
}

TEST(LLPrediction, FixedOrderOfRampIsTwo)
{
    // A ramp of step 100: order-1 sum 100 (L-1), order-2 sum 100, order-3 sum 200.
    std::vector<int> x(64);
    for (int j = 0; j < 64; ++j)
        x[j] = 100 * j;
    EXPECT_EQ(CalcOptResidualSet(x.data(), 64), 2);
    EXPECT_EQ(x[0], 0);
    EXPECT_EQ(x[1], 100);
    for (int j = 2; j < 64; ++j)
        EXPECT_EQ(x[j], 0);
}

TEST(LLPrediction, FixedDifferencesOutOfRangeFallBackToOrderZero)
{
    std::vector<int> x = {8388607, -8388608, 8388607, -8388608};
    const std::vector<int> orig = x;
    EXPECT_EQ(CalcOptResidualSet(x.data(), 4), 0);
    EXPECT_EQ(x, orig);
}
