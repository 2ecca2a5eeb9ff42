// Prediction kernels: quantisation table, Levinson, step-up, order choice, fixed orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "lossless/internal/LLPrediction.h"
#include "streamformat/CpuFeatures.h"

namespace {

// Deterministic full-scale white noise (a 32-bit linear congruential generator).
std::vector<int> Noise(int L, uint32_t seed, int bits) {
    std::vector<int> x(L);
    for (int& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<int32_t>(seed) >> (32 - bits);
    }
    return x;
}

std::vector<int> Sine(int L, double amp, double cyclesPerSample) {
    std::vector<int> x(L);
    for (int j = 0; j < L; ++j)
        x[j] = static_cast<int>(std::lround(amp * std::sin(2 * M_PI * cyclesPerSample * j)));
    return x;
}

// Plain decoder of the adaptive predictor, written from the stream description: each
// prediction uses the already reconstructed samples.
std::vector<int> UndoAdaptive(const std::vector<int>& e, int Q, const int* coefs) {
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

std::vector<int> UndoFixed(std::vector<int> d, int F) {
    for (int pass = 0; pass < F; ++pass) {
        int acc = 0;
        for (int& v : d) {
            acc += v;
            v = acc;
        }
    }
    return d;
}

} // namespace

TEST(LLPrediction, QuantisationTableFollowsItsFormula) {
    EXPECT_EQ(kLARQTbl[0], 0);
    const int first[] = {0, 3070, 5110, 7140, 9156};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(kLARQTbl[i], first[i]);
    EXPECT_EQ(kLARQTbl[126], 65488);
    EXPECT_EQ(kLARQTbl[127], 65491);
    for (int i = 1; i < 128; ++i)
        EXPECT_EQ(kLARQTbl[i], static_cast<int>(std::floor(65536.0 * std::tanh((i + 0.5) / 32) + 0.5))) << i;
}

TEST(LLPrediction, ReflectionCoefficientIndices) {
    struct Case {
        float k;
        int idx;
    };
    // 16 ln((1+k)/(1-k)) truncated toward zero; 0.999 and above use the cap 1999.
    const Case cases[] = {{0.9995f, 121}, {-0.9999f, -127}, {0.0f, 0},     {0.5f, 17},
                          {-0.5f, -17},   {1.0f, 121},      {-1.0f, -127}, {0.1f, 3}};
    for (const Case& c : cases)
        EXPECT_EQ(QuantizeReflCoef(c.k), c.idx) << c.k;
}

TEST(LLPrediction, LevinsonOnFirstOrderProcess) {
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

TEST(LLPrediction, SilentChannelGivesOrderZeroWithoutNaN) {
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

TEST(LLPrediction, StepUpByHand) {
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

TEST(LLPrediction, StepUpOverflowFailsAndLeavesFixedPrediction) {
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

TEST(LLPrediction, SineKeepsAdaptivePredictorAndInverts) {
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
    EXPECT_LT(ee * 1000, ex); // more than 30 dB of prediction gain
    EXPECT_EQ(UndoAdaptive(x, c.order, c.coefs), orig);
}

TEST(LLPrediction, OrderStaysWithinMaximumAndEveryResidualInverts) {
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
            const std::vector<int> back =
                c.order > 0 ? UndoAdaptive(x, c.order, c.coefs) : UndoFixed(x, c.fixedOrder);
            EXPECT_EQ(back, orig);
        }
    }
}

TEST(LLPrediction, FixedOrderOfRampIsTwo) {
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

TEST(LLPrediction, FixedDifferencesOutOfRangeFallBackToOrderZero) {
    std::vector<int> x = {8388607, -8388608, 8388607, -8388608};
    const std::vector<int> orig = x;
    EXPECT_EQ(CalcOptResidualSet(x.data(), 4), 0);
    EXPECT_EQ(x, orig);
}

namespace {

// Plain autocorrelation (divided by L, lags 0..P) of a sine plus white noise of the given width.
std::vector<double> NoisySineAutocorrelation(int L, int P, double amp, double freq, uint32_t seed,
                                             int noiseBits) {
    std::vector<int> x = Sine(L, amp, freq);
    const std::vector<int> n = Noise(L, seed, noiseBits);
    for (int j = 0; j < L; ++j)
        x[j] += n[j];
    std::vector<double> r(P + 1, 0.0);
    for (int i = 0; i <= P; ++i)
        for (int j = i; j < L; ++j)
            r[i] += static_cast<double>(x[j]) * x[j - i] / L;
    return r;
}

// Prediction-error energy over r of the lattice with the given indices, by a plain step-up in
// double precision and the quadratic form sum a_i a_j r|i-j|.
double LatticeEnergy(const std::vector<double>& r, const int* idx, int order) {
    std::vector<double> a(order + 1, 0.0);
    a[0] = 1.0;
    for (int i = 1; i <= order; ++i) {
        const double k = (idx[i - 1] >= 0 ? kLARQTbl[idx[i - 1]] : -kLARQTbl[-idx[i - 1]]) / 65536.0;
        std::vector<double> b(a);
        for (int j = 1; j < i; ++j)
            b[j] = a[j] + k * a[i - j];
        b[i] = k;
        a = b;
    }
    double e = 0.0;
    for (int i = 0; i <= order; ++i)
        for (int j = 0; j <= order; ++j)
            e += a[i] * a[j] * r[std::abs(i - j)];
    return e;
}

} // namespace

TEST(LLPrediction, QuantisedLevinsonOnFirstOrderProcess) {
    // r[i] = 0.5^i: the optimum -0.5 lies in bin -17 (32 atanh 0.5 = 17.58) and entry 17 of the
    // table (0.49817) is nearer to it than entry 18 (0.52133). With k1 = -32648/65536 the next
    // optimum is -(k1 + 0.5)^2 / E1, about -4.5e-6, which quantises to 0.
    const double r[] = {1.0, 0.5, 0.25, 0.125};
    int idx[3] = {9, 9, 9};
    float err[4] = {};
    CalcQuantizedReflCoefs(r, idx, err, 3);
    EXPECT_EQ(idx[0], -17);
    EXPECT_EQ(idx[1], 0);
    EXPECT_EQ(idx[2], 0);
    const double k1 = -32648.0 / 65536.0;
    EXPECT_FLOAT_EQ(err[0], 1.0f);
    EXPECT_NEAR(err[1], 1.0 + 2.0 * k1 * 0.5 + k1 * k1, 1e-6);
    EXPECT_NEAR(err[3], err[1], 1e-6);
}

TEST(LLPrediction, QuantisedLevinsonErrorsAreThoseOfTheSentLattice) {
    // Autocorrelations of a noisy resonance and of a slow sine (whose first coefficient lies
    // beyond the table): every err[i] is the energy of the first i quantised stages.
    for (double freq : {0.05, 0.0007}) {
        const int P = 12;
        const std::vector<double> r = NoisySineAutocorrelation(4096, P, 3e6, freq, 7, 8);
        int idx[P] = {};
        float err[P + 1] = {};
        CalcQuantizedReflCoefs(r.data(), idx, err, P);
        for (int i = 0; i <= P; ++i)
            EXPECT_NEAR(err[i], LatticeEnergy(r, idx, i), 1e-5 * r[0]) << "order " << i;
        EXPECT_LT(err[P], 1e-3 * r[0]) << "frequency " << freq;
        // Each stage takes the index nearest its optimum, so no neighbour of the last index
        // gives a lower energy.
        int other[P];
        std::copy(idx, idx + P, other);
        for (int d : {-1, 1}) {
            other[P - 1] = idx[P - 1] + d;
            if (std::abs(other[P - 1]) <= 127) {
                EXPECT_GE(LatticeEnergy(r, other, P), LatticeEnergy(r, idx, P));
            }
        }
    }
}

TEST(LLPrediction, AutocorrelationEqualsPlainSums) {
    const int L = 300, P = 14;
    const std::vector<int> x = Noise(L, 11, 24);
    const std::vector<double> w = MakeAnalysisWindow(L);
    double r[P + 1];
    CalcAutocorrelation(x.data(), w.data(), r, L, P);
    for (int i = 0; i <= P; ++i) {
        double sum = 0.0;
        for (int j = i; j < L; ++j)
            sum += (x[j] * w[j]) * (x[j - i] * w[j - i]);
        EXPECT_NEAR(r[i], sum, 1e-9 * std::fabs(r[0])) << "lag " << i;
    }
    // Lags at or beyond the frame length are 0.
    double s[6];
    CalcAutocorrelation(x.data(), w.data(), s, 3, 5);
    EXPECT_EQ(s[3], 0.0);
    EXPECT_EQ(s[5], 0.0);
}

// The lag sums in their fixed order, written out plainly: lag i belongs to the group of four
// that starts at b = i - i % 4; its products for j < b + 3 form one sum, those from b + 3 on a
// second, added at the end. Lags that a group of four cannot hold (b + 3 >= L) are summed in
// one run.
std::vector<double> OrderedLags(const std::vector<int>& x, const std::vector<double>& w, int P) {
    const int L = static_cast<int>(x.size());
    std::vector<double> y(L), r(P + 1, 0.0);
    for (int j = 0; j < L; ++j)
        y[j] = x[j] * w[j];
    for (int i = 0; i <= P && i < L; ++i) {
        const int b = i - i % 4;
        if (b + 3 >= L) {
            double sum = 0.0;
            for (int j = i; j < L; ++j)
                sum += y[j] * y[j - i];
            r[i] = sum;
            continue;
        }
        double head = 0.0, rest = 0.0;
        for (int j = i; j < b + 3; ++j)
            head += y[j] * y[j - i];
        for (int j = b + 3; j < L; ++j)
            rest += y[j] * y[j - i];
        r[i] = i % 4 == 3 ? rest : head + rest;
    }
    return r;
}

// Restores the vector forms when a test ends.
struct VectorForms {
    explicit VectorForms(bool allowed) { SetVectorFormsAllowed(allowed); }
    ~VectorForms() { SetVectorFormsAllowed(true); }
};

TEST(LLPrediction, AutocorrelationSumsEachLagInItsFixedOrderInBothForms) {
    const int lengths[] = {3, 4, 6, 7, 8, 11, 12, 15, 19, 64, 333, 1024};
    const int orders[] = {1, 2, 3, 4, 5, 7, 8, 11, 12, 15};
    for (bool vector : {false, true}) {
        const VectorForms forms(vector);
        for (int L : lengths) {
            const std::vector<int> x = Noise(L, 5u + static_cast<uint32_t>(L), 24);
            const std::vector<double> w = MakeAnalysisWindow(L);
            for (int P : orders) {
                const std::vector<double> want = OrderedLags(x, w, P);
                double r[kLLMaxAdaptiveOrder + 1];
                CalcAutocorrelation(x.data(), w.data(), r, L, P);
                for (int i = 0; i <= P; ++i)
                    EXPECT_EQ(r[i], want[i])
                        << "vector " << vector << " L " << L << " P " << P << " lag " << i;
            }
        }
    }
}

TEST(LLPrediction, AdaptiveResidualsEqualThePlainFormulaInBothForms) {
    // A predictor close to the second difference on a slow sine with noise, at every order and
    // at lengths around the four-sample blocks; then one whose residual leaves 24 bits.
    const int lengths[] = {17, 18, 19, 20, 21, 64, 257};
    for (bool vector : {false, true}) {
        const VectorForms forms(vector);
        for (int Q = 1; Q <= kLLMaxAdaptiveOrder; ++Q) {
            for (int L : lengths) {
                std::vector<int> x = Sine(L, 3.0e6, 0.01);
                const std::vector<int> n = Noise(L, 77u + static_cast<uint32_t>(Q), 12);
                for (int j = 0; j < L; ++j)
                    x[j] += n[j];
                // Minus the second difference's prediction (2 x[j-1] - x[j-2]; x[j-1] alone at
                // order 1) in Q16, with small weights on the older samples.
                int coefs[kLLMaxAdaptiveOrder] = {};
                for (int m = 0; m < Q; ++m)
                    coefs[m] = (m % 2 == 0 ? -1 : 1) * (37 + 11 * m);
                if (Q == 1) {
                    coefs[0] = -65536;
                } else {
                    coefs[Q - 1] = -2 * 65536;
                    coefs[Q - 2] = 65536 + 5;
                }
                // The residual as the plain formula gives it, and whether it stays in 24 bits
                // and beats the samples' energy.
                std::vector<int> want(x);
                bool fits = true;
                int64_t sumE = 0, sumX = 0;
                for (int j = Q; j < L; ++j) {
                    int64_t s = 32768;
                    for (int m = 0; m < Q; ++m)
                        s += static_cast<int64_t>(coefs[m]) * x[j - Q + m];
                    int64_t p = static_cast<int32_t>(static_cast<uint64_t>(s) >> 16);
                    p = std::min<int64_t>(std::max<int64_t>(p, -8388608), 8388607);
                    const int64_t e = x[j] + p;
                    if (e < -8388608 || e > 8388607) fits = false;
                    want[j] = static_cast<int>(e);
                    sumE += e * e;
                    sumX += static_cast<int64_t>(x[j]) * x[j];
                }
                const bool used = fits && sumE + 16 * Q < sumX;
                EXPECT_TRUE(used) << "Q " << Q << " L " << L;
                std::vector<int> got(x);
                EXPECT_EQ(AdaptivePrediction(got.data(), L, Q, coefs), used) << "Q " << Q << " L " << L;
                EXPECT_EQ(got, used ? want : x) << "vector " << vector << " Q " << Q << " L " << L;
            }
        }
        // A residual outside 24 bits late in the frame refuses the predictor and leaves x.
        std::vector<int> x(40, 0);
        x[37] = 8388607;
        x[38] = 8388607;
        int coefs[kLLMaxAdaptiveOrder] = {};
        coefs[0] = 65536; // residual x[j] + x[j - 1]: 2 * 8388607 at sample 38
        const std::vector<int> before = x;
        EXPECT_FALSE(AdaptivePrediction(x.data(), 40, 1, coefs));
        EXPECT_EQ(x, before);
    }
}

TEST(LLPrediction, StepUpKeepsEveryOrder) {
    // The rows after stages 1, 2 and 3 are the hand-worked step-ups of orders 1, 2 and 3.
    const int refl[] = {32768, 16384, -32768, 20000000};
    int rows[kLLMaxAdaptiveOrder + 1][kLLMaxAdaptiveOrder + 1] = {};
    // Stage 4 leaves the 24-bit range: round(K4 * a3 / 2^16) with a3 = -32768 is -10000000.
    EXPECT_EQ(RC2CoefsEachOrder(refl, 4, rows), 3);
    EXPECT_EQ(rows[1][1], 32768);
    EXPECT_EQ(rows[2][1], 40960);
    EXPECT_EQ(rows[2][2], 16384);
    EXPECT_EQ(rows[3][1], 40960 - 8192);
    EXPECT_EQ(rows[3][2], 16384 - 20480);
    EXPECT_EQ(rows[3][3], -32768);
}

TEST(LLPrediction, SentPredictorEnergiesUseTheRoundedCoefficients) {
    // A slow sine: its predictor's Q16 rounding is what separates the energies from those of
    // the exact lattice. Each err[o] is the quadratic form of 1, a_1/2^16 .. a_o/2^16 over r.
    const int P = 10;
    const std::vector<double> r = NoisySineAutocorrelation(2048, P, 2e6, 0.002, 3, 6);
    int idx[P] = {};
    float err[P + 1] = {};
    CalcQuantizedReflCoefs(r.data(), idx, err, P);
    ASSERT_EQ(SentPredictorEnergies(r.data(), idx, err, P), P);
    for (int o = 1; o <= P; ++o) {
        int coefs[kLLMaxAdaptiveOrder] = {};
        ASSERT_TRUE(IndicesToLPCCoefs(idx, o, coefs));
        std::vector<double> a(o + 1, 1.0);
        for (int i = 1; i <= o; ++i)
            a[i] = coefs[o - i] / 65536.0;
        double e = 0.0;
        for (int i = 0; i <= o; ++i)
            for (int k = 0; k <= o; ++k)
                e += a[i] * a[k] * r[std::abs(i - k)];
        EXPECT_NEAR(err[o], e, 1e-6 * r[0]) << "order " << o;
    }
}

TEST(LLPrediction, StagesBeyondTheTableAreReported) {
    // r[i] = 0.5^i: the optimum -0.5 (index -17.6) and then about 0 lie inside the table.
    // r[i] = 0.9999^i: the first optimum -0.9999 lies at 32 atanh 0.9999 = -158.5, beyond the
    // bin of the last entry (128).
    const double near[] = {1.0, 0.5, 0.25, 0.125};
    const double far[] = {1.0, 0.9999, 0.9999 * 0.9999, 0.9999 * 0.9999 * 0.9999};
    int idx[3];
    float err[4];
    EXPECT_FALSE(CalcQuantizedReflCoefs(near, idx, err, 3));
    EXPECT_TRUE(CalcQuantizedReflCoefs(far, idx, err, 3));
    EXPECT_EQ(idx[0], -127);
}

namespace {

// Noise of 16 bits through `poles` one-pole low-passes with pole p, scaled to a peak of 4e6,
// over a 2-bit floor: a strongly low-passed channel.
std::vector<int> LowPassedNoise(int L, double p, int poles) {
    const std::vector<int> w = Noise(L, 3, 16), floor = Noise(L, 7, 2);
    std::vector<double> y(w.begin(), w.end());
    for (int s = 0; s < poles; ++s) {
        double m = 0.0;
        for (double& v : y) {
            m = p * m + (1.0 - p) * v;
            v = m;
        }
    }
    double peak = 0.0;
    for (double v : y)
        peak = std::max(peak, std::fabs(v));
    std::vector<int> x(L);
    for (int j = 0; j < L; ++j)
        x[j] = static_cast<int>(std::lround(y[j] / peak * 4e6)) + floor[j];
    return x;
}

std::vector<double> PlainAutocorrelation(const std::vector<int>& x, int P) {
    const int L = static_cast<int>(x.size());
    std::vector<double> r(P + 1, 0.0);
    for (int i = 0; i <= P; ++i)
        for (int j = i; j < L; ++j)
            r[i] += static_cast<double>(x[j]) * x[j - i] / L;
    return r;
}

} // namespace

TEST(LLPrediction, IndexSearchOnLowPassedChannels) {
    // Low-passed channels whose first optima lie beyond the table. With one prefix kept the
    // search is the nearest-index recursion; with more, every energy is that of its own
    // indices and the last one is no higher than the nearest-index recursion's.
    const int P = 14;
    for (double p : {0.98, 0.99, 0.995}) {
        for (int poles : {2, 4}) {
            const std::vector<double> r = PlainAutocorrelation(LowPassedNoise(4096, p, poles), P);
            int greedy[P] = {};
            float greedyErr[P + 1] = {};
            ASSERT_TRUE(CalcQuantizedReflCoefs(r.data(), greedy, greedyErr, P));

            int rows[kLLMaxAdaptiveOrder + 1][kLLMaxAdaptiveOrder] = {};
            float err[kLLMaxAdaptiveOrder + 1] = {};
            SearchQuantizedReflCoefs(r.data(), P, 1, rows, err);
            for (int o = 1; o <= P; ++o) {
                EXPECT_TRUE(std::equal(rows[o], rows[o] + o, greedy)) << "order " << o;
                EXPECT_FLOAT_EQ(err[o], greedyErr[o]) << "order " << o;
            }

            EXPECT_TRUE(SearchQuantizedReflCoefs(r.data(), P, kLLReflSearchWidth, rows, err));
            EXPECT_FLOAT_EQ(err[0], static_cast<float>(r[0]));
            for (int o = 1; o <= P; ++o) {
                for (int i = 0; i < o; ++i)
                    EXPECT_LE(std::abs(rows[o][i]), 127);
                EXPECT_NEAR(err[o], LatticeEnergy(r, rows[o], o), 1e-6 * r[0]) << "order " << o;
            }
            EXPECT_LE(LatticeEnergy(r, rows[P], P), LatticeEnergy(r, greedy, P)) << p << " " << poles;
        }
    }
}

TEST(LLPrediction, LowPassedChannelTakesTheSearchedPredictor) {
    // The whole prediction of a low-passed channel leaves a smaller residual than the
    // nearest-index predictor of the order the same cost estimate picks, and it inverts.
    const int L = 4096, P = 14;
    const std::vector<int> x = LowPassedNoise(L, 0.99, 4);
    const std::vector<double> w = MakeAnalysisWindow(L);

    double r[P + 1];
    CalcAutocorrelation(x.data(), w.data(), r, L, P);
    for (double& v : r)
        v /= L;
    int idx[P] = {};
    float err[P + 1] = {};
    CalcQuantizedReflCoefs(r, idx, err, P);
    const int order = compute_best_order(err, SentPredictorEnergies(r, idx, err, P), L);
    ASSERT_GT(order, 0);
    int coefs[kLLMaxAdaptiveOrder] = {};
    ASSERT_TRUE(IndicesToLPCCoefs(idx, order, coefs));
    std::vector<int> nearest = x;
    ASSERT_TRUE(AdaptivePrediction(nearest.data(), L, order, coefs));

    std::vector<int> e = x;
    const LLPredictorChoice c = PredictChannel(e.data(), L, P, w.data());
    ASSERT_GT(c.order, 0);
    EXPECT_EQ(UndoAdaptive(e, c.order, c.coefs), x);
    int64_t sumNearest = 0, sumSearched = 0;
    for (int j = P; j < L; ++j) {
        sumNearest += std::abs(nearest[j]);
        sumSearched += std::abs(e[j]);
    }
    EXPECT_LT(sumSearched, sumNearest);
}
