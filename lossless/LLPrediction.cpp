// Prediction kernels of the lossless channel-set engine.
#include "lossless/internal/LLPrediction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "streamformat/CpuFeatures.h"

std::vector<double> MakeAnalysisWindow(int L) {
    std::vector<double> w(static_cast<size_t>(std::max(L, 0)));
    for (int j = 0; j < L; ++j)
        w[j] = L > 1 ? 0.5 - 0.5 * std::cos(2.0 * M_PI * j / (L - 1)) : 1.0;
    return w;
}

void CalculateNormalizedRxx(const int* x, const double* window, float* r, int L, int P) {
    std::vector<float> y(static_cast<size_t>(L));
    for (int j = 0; j < L; ++j)
        y[j] = static_cast<float>(x[j] * window[j]);
    for (int i = 0; i <= P; ++i) {
        if (i >= L) {
            r[i] = 0.0f;
            continue;
        }
        double sum = 0.0;
        for (int j = 0; j < L - i; ++j)
            sum += static_cast<double>(y[j + i]) * static_cast<double>(y[j]);
        r[i] = static_cast<float>(sum / L);
    }
}

namespace {

#if defined(__x86_64__)
// Lags i .. i + 4G - 1 in one pass over the frame, each summed exactly as the four-lag pass
// that starts at its own group (i + 4g) sums it: the products of the first samples of the
// shorter lags (j < i + 4g + 3) in a head of their own, then from j = i + 4g + 3 on in sample
// order into a second sum, the two added at the end. Lane k of group g's vector holds lag
// i + 4g + 3 - k; each lane does the plain loop's multiplication and addition in its order
// (no fused forms), so the sums are bit for bit those of the scalar passes.
template <int G>
__attribute__((target("avx2"))) void AutocorrelationGroupsAvx2(const double* y, int L, int i, double* lag) {
    double head[G][3] = {};
    for (int g = 0; g < G; ++g) {
        const int b = i + 4 * g;
        for (int j = b; j < b + 3; ++j) {
            head[g][0] += y[j] * y[j - b];
            if (j >= b + 1) head[g][1] += y[j] * y[j - b - 1];
            if (j >= b + 2) head[g][2] += y[j] * y[j - b - 2];
        }
    }
    __m256d acc[G];
    for (int g = 0; g < G; ++g)
        acc[g] = _mm256_setzero_pd();
    // Groups that start earlier take the samples before the last group's start first.
    const int start = i + 4 * (G - 1) + 3;
    for (int g = 0; g + 1 < G; ++g) {
        for (int j = i + 4 * g + 3; j < start; ++j) {
            const __m256d v = _mm256_set1_pd(y[j]);
            acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(v, _mm256_loadu_pd(y + j - i - 4 * g - 3)));
        }
    }
    for (int j = start; j < L; ++j) {
        const __m256d v = _mm256_set1_pd(y[j]);
        for (int g = 0; g < G; ++g)
            acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(v, _mm256_loadu_pd(y + j - i - 4 * g - 3)));
    }
    for (int g = 0; g < G; ++g) {
        alignas(32) double s[4];
        _mm256_store_pd(s, acc[g]);
        lag[4 * g + 0] = head[g][0] + s[3];
        lag[4 * g + 1] = head[g][1] + s[2];
        lag[4 * g + 2] = head[g][2] + s[1];
        lag[4 * g + 3] = s[0];
    }
}
#endif

} // namespace

void CalcAutocorrelation(const int* x, const double* window, double* r, int L, int P) {
    thread_local std::vector<double> y;
    y.resize(static_cast<size_t>(L));
    for (int j = 0; j < L; ++j)
        y[j] = x[j] * window[j];
    for (int i = 0; i <= P; ++i)
        r[i] = 0.0;
    // Four lags per pass over the frame (the last pass may compute lags beyond P, which are
    // dropped); each lag is summed in sample order, the first samples of the shorter lags
    // (j < i + 3) before the rest.
    int i = 0;
#if defined(__x86_64__)
    if (UseVectorForms()) {
        // The vector form takes up to four such passes at once, as many as the lags up to P
        // need and the frame holds.
        while (i <= P && i + 3 < L) {
            int groups = 1;
            while (groups < 4 && i + 4 * groups <= P && i + 4 * groups + 3 < L)
                ++groups;
            double lag[16];
            switch (groups) {
            case 1:
                AutocorrelationGroupsAvx2<1>(y.data(), L, i, lag);
                break;
            case 2:
                AutocorrelationGroupsAvx2<2>(y.data(), L, i, lag);
                break;
            case 3:
                AutocorrelationGroupsAvx2<3>(y.data(), L, i, lag);
                break;
            default:
                AutocorrelationGroupsAvx2<4>(y.data(), L, i, lag);
                break;
            }
            for (int l = 0; l < 4 * groups && i + l <= P; ++l)
                r[i + l] = lag[l];
            i += 4 * groups;
        }
    }
#endif
    for (; i <= P && i + 3 < L; i += 4) {
        double h0 = 0.0, h1 = 0.0, h2 = 0.0;
        for (int j = i; j < i + 3; ++j) {
            h0 += y[j] * y[j - i];
            if (j >= i + 1) h1 += y[j] * y[j - i - 1];
            if (j >= i + 2) h2 += y[j] * y[j - i - 2];
        }
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (int j = i + 3; j < L; ++j) {
            const double v = y[j];
            s0 += v * y[j - i];
            s1 += v * y[j - i - 1];
            s2 += v * y[j - i - 2];
            s3 += v * y[j - i - 3];
        }
        const double lag[4] = {h0 + s0, h1 + s1, h2 + s2, s3};
        for (int l = 0; l < 4 && i + l <= P; ++l)
            r[i + l] = lag[l];
    }
    for (; i <= P && i < L; ++i) {
        double sum = 0.0;
        for (int j = i; j < L; ++j)
            sum += y[j] * y[j - i];
        r[i] = sum;
    }
}

void CalcReflCoefs(const float* r, float* k, float* err, int P) {
    float a[kLLMaxAdaptiveOrder + 1] = {};
    float E = r[0];
    for (int i = 1; i <= P; ++i) {
        err[i - 1] = E;
        if (!(E > 0.0f)) {
            // Nothing left to predict: a silent frame or an exhausted energy.
            for (int m = i; m <= P; ++m) {
                k[m] = 0.0f;
                err[m] = E;
            }
            return;
        }
        float acc = r[i];
        for (int j = 1; j < i; ++j)
            acc += a[j] * r[i - j];
        const float ki = -acc / E;
        k[i] = ki;
        for (int j = 1; j <= i / 2; ++j) {
            const float aj = a[j];
            const float aij = a[i - j];
            if (j == i - j) {
                a[j] = aj * (1.0f + ki);
            } else {
                a[j] = aj + ki * aij;
                a[i - j] = aij + ki * aj;
            }
        }
        a[i] = ki;
        E = E * (1.0f - ki * ki);
    }
    err[P] = E;
}

float est_bits_per_res_sample(float e, double scale) {
    if (e > 0.0f) return static_cast<float>(std::max(0.0, 0.5 * std::log2(scale * e)));
    if (e == 0.0f) return 0.0f;
    return 1e32f;
}

float BestOrderCost(const float* err, int P, int L, int& order) {
    const float b0 = est_bits_per_res_sample(err[0], 0.75);
    float best = static_cast<float>(L) * b0;
    order = 0;
    for (int i = 1; i <= P; ++i) {
        const float cost = 8.0f * i + i * b0 + (L - i) * est_bits_per_res_sample(err[i], 0.75);
        if (cost < best) {
            best = cost;
            order = i;
        }
    }
    return best;
}

int compute_best_order(const float* err, int P, int L) {
    int order = 0;
    BestOrderCost(err, P, L, order);
    return order;
}

int QuantizeReflCoef(float k) {
    double g;
    if (k >= 0.999f)
        g = 1.999 / 0.001;
    else
        g = (1.0 + k) / (1.0 - k);
    if (!(g > 0.0)) return -127; // k at or below -1: the most negative index
    const double d = std::log(g);
    double q = d >= 0.0 ? std::floor(16.0 * d) : -std::floor(-16.0 * d);
    q = std::clamp(q, -127.0, 127.0);
    return static_cast<int>(q);
}

// Rounded Q16 product and its 24-bit check.
static bool RoundedQ16(int64_t K, int64_t a, int64_t& out) {
    out = (K * a + (1 << 15)) >> 16;
    return out >= kLLSampleMin && out <= kLLSampleMax;
}

int RC2CoefsEachOrder(const int* refl, int order, int (*a)[kLLMaxAdaptiveOrder + 1]) {
    int cur[kLLMaxAdaptiveOrder + 1] = {};
    for (int i = 1; i <= order; ++i) {
        const int64_t K = refl[i - 1];
        for (int j = 1; j <= i / 2; ++j) {
            int64_t pj = 0, pij = 0;
            if (!RoundedQ16(K, cur[i - j], pj) || !RoundedQ16(K, cur[j], pij)) return i - 1;
            const int64_t newIj = cur[i - j] + pij;
            const int64_t newJ = cur[j] + pj;
            if (newIj < kLLSampleMin || newIj > kLLSampleMax || newJ < kLLSampleMin || newJ > kLLSampleMax)
                return i - 1;
            cur[i - j] = static_cast<int>(newIj);
            cur[j] = static_cast<int>(newJ);
        }
        cur[i] = static_cast<int>(K);
        std::copy(cur, cur + kLLMaxAdaptiveOrder + 1, a[i]);
    }
    return order;
}

bool RC2Coefs(int* a, const int* refl, int order) {
    int rows[kLLMaxAdaptiveOrder + 1][kLLMaxAdaptiveOrder + 1];
    if (RC2CoefsEachOrder(refl, order, rows) != order) return false;
    for (int i = 1; i <= order; ++i)
        a[i] = rows[order][i];
    return true;
}

bool IndicesToLPCCoefs(const int* idx, int order, int* coefs) {
    int refl[kLLMaxAdaptiveOrder] = {};
    for (int i = 0; i < order; ++i)
        refl[i] = LARQValue(idx[i]);
    int a[kLLMaxAdaptiveOrder + 1] = {};
    if (!RC2Coefs(a, refl, order)) return false;
    for (int m = 0; m < order; ++m)
        coefs[m] = a[order - m];
    return true;
}

bool Calc_LPC_Coefs(const float* k, int order, int* coefs, int* idx) {
    for (int i = 0; i < order; ++i)
        idx[i] = QuantizeReflCoef(k[i + 1]);
    return IndicesToLPCCoefs(idx, order, coefs);
}

// Energy of the error filter a[0..n-1] (a[0] = 1) over the autocorrelation r.
static double ErrorEnergy(const double* a, int n, const double* r) {
    double energy = 0.0;
    for (int j = 0; j < n; ++j) {
        double row = a[j] * r[0];
        for (int m = j + 1; m < n; ++m)
            row += 2.0 * a[m] * r[m - j];
        energy += a[j] * row;
    }
    return energy;
}

// Index whose table coefficient lies nearest k (-127..127), found on the table itself (the
// entries rise with the index); beyond is set when k lies past the bin of the last entry on
// either side (|32 atanh k| >= 128), where the table cannot follow it.
static int NearestIndex(double k, bool& beyond) {
    static const double kLastBin = std::tanh(4.0);
    const double m = std::fabs(k);
    beyond = m >= kLastBin;
    const double v = m * 65536.0;
    const int32_t* end = kLARQTbl + 128;
    int i = static_cast<int>(std::lower_bound(kLARQTbl, end, v, [](int32_t t, double x) { return t < x; }) -
                             kLARQTbl);
    if (i == 128 || (i > 0 && v - kLARQTbl[i - 1] <= kLARQTbl[i] - v)) --i;
    return k < 0.0 ? -i : i;
}

namespace {

constexpr int kLag0 = kLLMaxAdaptiveOrder; // position of lag 0 in ReflPrefix::u

// An index prefix of the quantised recursion after i stages.
struct ReflPrefix {
    double a[kLLMaxAdaptiveOrder + 1];     // error filter a[0..i], a[0] = 1
    double u[2 * kLLMaxAdaptiveOrder + 1]; // u[kLag0 + d] = sum_m a_m r[|d - m|]
    double E;                              // error energy: sum_m a_m u[kLag0 + m]
    int idx[kLLMaxAdaptiveOrder];          // indices of the stages
};

// A continuation of a kept prefix: its energy, the prefix, the index and when it was made.
struct ReflChild {
    double E;
    int parent, index, made;
};

// Appends stage i with coefficient kq to p (i stages before it, filter a[0..i-1]). The filter
// becomes A(z) + kq z^-i A(1/z), and u follows it: u'_d = u_d + kq u_(i-d), both updated in
// pairs (d, i - d) over the lags i - P .. P that later stages read.
void AppendStage(ReflPrefix& p, int i, int P, double kq) {
    for (int j = 1; j <= i / 2; ++j) {
        const double aj = p.a[j], aij = p.a[i - j];
        p.a[j] = aj + kq * aij;
        if (j != i - j) p.a[i - j] = aij + kq * aj;
    }
    p.a[i] = kq;
    for (int d = i - P; 2 * d <= i; ++d) {
        double& ud = p.u[kLag0 + d];
        if (2 * d == i) {
            ud += kq * ud;
        } else {
            double& uid = p.u[kLag0 + i - d];
            const double old = ud;
            ud += kq * uid;
            uid += kq * old;
        }
    }
}

// The first prefix: filter 1, u_d = r[|d|] for d = -P..P, energy r[0].
void StartPrefix(const double* r, int P, ReflPrefix& p) {
    p = ReflPrefix{{1.0}, {}, std::max(r[0], 0.0), {}};
    for (int d = -P; d <= P; ++d)
        p.u[kLag0 + d] = r[d < 0 ? -d : d];
}

// Cross term of the prefix's filter (i stages) with its reversal delayed by one sample. The
// error of the next stage is the parabola E + 2 k cross + k^2 E (the reversed filter has the
// same energy, r being symmetric), least at k = -cross / E.
double StageCross(const ReflPrefix& p, int i) {
    double cross = 0.0;
    for (int j = 0; j < i; ++j)
        cross += p.a[j] * p.u[kLag0 + i - j];
    return cross;
}

double StageEnergy(double E, double cross, double kq) {
    return std::max(E + 2.0 * kq * cross + kq * kq * E, 0.0);
}

} // namespace

bool CalcQuantizedReflCoefs(const double* r, int* idx, float* err, int P) {
    ReflPrefix p;
    StartPrefix(r, P, p);
    bool anyBeyond = false;
    for (int i = 1; i <= P; ++i) {
        err[i - 1] = static_cast<float>(p.E);
        if (!(p.E > 0.0)) {
            for (int m = i; m <= P; ++m) {
                idx[m - 1] = 0;
                err[m] = 0.0f;
            }
            return anyBeyond;
        }
        const double cross = StageCross(p, i);
        bool beyond = false;
        const int q = NearestIndex(-cross / p.E, beyond);
        anyBeyond = anyBeyond || beyond;
        idx[i - 1] = q;
        const double kq = LARQValue(q) / 65536.0;
        AppendStage(p, i, P, kq);
        p.E = StageEnergy(p.E, cross, kq);
    }
    err[P] = static_cast<float>(p.E);
    return anyBeyond;
}

bool SearchQuantizedReflCoefs(const double* r, int P, int width, int (*idx)[kLLMaxAdaptiveOrder],
                              float* err) {
    width = std::clamp(width, 1, kLLReflSearchWidth);
    // Indices tried per prefix: the nearest alone when one prefix is kept (the parabola is
    // least there), else nearest - 2 .. nearest + 2.
    const int spread = width > 1 ? 2 : 0;
    ReflPrefix beams[2][kLLReflSearchWidth];
    ReflChild children[kLLReflSearchWidth * 5];
    ReflPrefix* beam = beams[0];
    ReflPrefix* next = beams[1];
    StartPrefix(r, P, beam[0]);
    int kept = 1;
    bool anyBeyond = false;
    err[0] = static_cast<float>(beam[0].E);
    for (int i = 1; i <= P; ++i) {
        int made = 0;
        for (int b = 0; b < kept; ++b) {
            const ReflPrefix& p = beam[b];
            if (!(p.E > 0.0)) {
                // Nothing left to predict: the prefix carries on with index 0.
                children[made] = ReflChild{0.0, b, 0, made};
                ++made;
                continue;
            }
            const double cross = StageCross(p, i);
            bool beyond = false;
            const int q = NearestIndex(-cross / p.E, beyond);
            anyBeyond = anyBeyond || beyond;
            for (int c = std::max(q - spread, -127); c <= std::min(q + spread, 127); ++c) {
                const double kq = LARQValue(c) / 65536.0;
                children[made] = ReflChild{StageEnergy(p.E, cross, kq), b, c, made};
                ++made;
            }
        }
        // Lowest energies first; equal energies keep the order they were made in.
        if (made > 1) {
            std::sort(children, children + made, [](const ReflChild& x, const ReflChild& y) {
                return x.E < y.E || (x.E == y.E && x.made < y.made);
            });
        }
        kept = std::min(made, width);
        for (int b = 0; b < kept; ++b) {
            const ReflChild& c = children[b];
            next[b] = beam[c.parent];
            AppendStage(next[b], i, P, LARQValue(c.index) / 65536.0);
            next[b].idx[i - 1] = c.index;
            next[b].E = c.E;
        }
        std::swap(beam, next);
        std::copy(beam[0].idx, beam[0].idx + kLLMaxAdaptiveOrder, idx[i]);
        err[i] = static_cast<float>(beam[0].E);
    }
    return anyBeyond;
}

namespace {

// Residual of the order-Q predictor over samples from..L-1 (from >= Q) into e, adding the squared
// residuals and samples to the sums; false as soon as a residual leaves the 24-bit range.
template <int Q>
bool PredictResidualFrom(const int* x, int L, const int* coefs, int* e, int64_t& sumE, int64_t& sumX,
                         int from) {
    for (int j = from; j < L; ++j) {
        int64_t s = 1 << 15;
        for (int m = 0; m < Q; ++m)
            s += static_cast<int64_t>(coefs[m]) * x[j - Q + m];
        int p = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s) >> 16));
        p = std::clamp(p, kLLSampleMin, kLLSampleMax);
        const int64_t ej = static_cast<int64_t>(x[j]) + p;
        if (ej < kLLSampleMin || ej > kLLSampleMax) return false;
        e[j] = static_cast<int>(ej);
        sumE += ej * ej;
        sumX += static_cast<int64_t>(x[j]) * x[j];
    }
    return true;
}

// The same over samples Q..L-1.
template <int Q>
bool PredictResidual(const int* x, int L, const int* coefs, int* e, int64_t& sumE, int64_t& sumX) {
    return PredictResidualFrom<Q>(x, L, coefs, e, sumE, sumX, Q);
}

#if defined(__x86_64__)
// PredictResidual<Q> with the predictions of four samples at a time summed in 64-bit lanes:
// the same products and the same wrapping sums (integer addition in any order), so the same
// residuals and energies.
template <int Q>
__attribute__((target("avx2"))) bool PredictResidualAvx2(const int* x, int L, const int* coefs, int* e,
                                                         int64_t& sumE, int64_t& sumX) {
    __m256i c[Q > 0 ? Q : 1];
    for (int m = 0; m < Q; ++m)
        c[m] = _mm256_set1_epi64x(coefs[m]);
    const __m256i round = _mm256_set1_epi64x(int64_t{1} << 15);
    int j = Q;
    for (; j + 3 < L; j += 4) {
        __m256i s = round;
        for (int m = 0; m < Q; ++m) {
            const __m256i v =
                _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j - Q + m)));
            s = _mm256_add_epi64(s, _mm256_mul_epi32(v, c[m]));
        }
        alignas(32) uint64_t sum[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(sum), s);
        for (int l = 0; l < 4; ++l) {
            int p = static_cast<int32_t>(static_cast<uint32_t>(sum[l] >> 16));
            p = std::clamp(p, kLLSampleMin, kLLSampleMax);
            const int64_t ej = static_cast<int64_t>(x[j + l]) + p;
            if (ej < kLLSampleMin || ej > kLLSampleMax) return false;
            e[j + l] = static_cast<int>(ej);
            sumE += ej * ej;
            sumX += static_cast<int64_t>(x[j + l]) * x[j + l];
        }
    }
    // The samples after the last whole group of four, one at a time.
    return PredictResidualFrom<Q>(x, L, coefs, e, sumE, sumX, j);
}
#endif

using PredictResidualFn = bool (*)(const int*, int, const int*, int*, int64_t&, int64_t&);

// One loop per order, so that each is unrolled with its order known.
template <int... Q> constexpr auto MakePredictResidualTable(std::integer_sequence<int, Q...>) {
    return std::array<PredictResidualFn, sizeof...(Q)>{&PredictResidual<Q>...};
}

constexpr auto kPredictResidual =
    MakePredictResidualTable(std::make_integer_sequence<int, kLLMaxAdaptiveOrder + 1>{});

#if defined(__x86_64__)
template <int... Q> constexpr auto MakePredictResidualAvx2Table(std::integer_sequence<int, Q...>) {
    return std::array<PredictResidualFn, sizeof...(Q)>{&PredictResidualAvx2<Q>...};
}

constexpr auto kPredictResidualAvx2 =
    MakePredictResidualAvx2Table(std::make_integer_sequence<int, kLLMaxAdaptiveOrder + 1>{});
#endif

} // namespace

bool AdaptivePrediction(int* x, int L, int Q, const int* coefs) {
    if (Q <= 0 || Q >= L || Q > kLLMaxAdaptiveOrder) return false;
    thread_local std::vector<int> e;
    e.resize(static_cast<size_t>(L));
    int64_t sumE = 0, sumX = 0;
    PredictResidualFn predict = kPredictResidual[Q];
#if defined(__x86_64__)
    if (UseVectorForms()) predict = kPredictResidualAvx2[Q];
#endif
    if (!predict(x, L, coefs, e.data(), sumE, sumX)) return false;
    if (!(sumE + 16 * Q < sumX)) return false;
    std::copy(e.begin() + Q, e.begin() + L, x + Q);
    return true;
}

void ApplyFixedPrediction(int* x, int L, int F) {
    for (int pass = 0; pass < F; ++pass) {
        int prev = 0;
        for (int j = 0; j < L; ++j) {
            const int cur = x[j];
            x[j] = cur - prev;
            prev = cur;
        }
    }
}

int CalcOptResidualSet(int* x, int L) {
    int64_t sum[kLLMaxFixedOrder + 1] = {};
    int64_t hist[kLLMaxFixedOrder] = {}; // previous difference of orders 0..2
    for (int j = 0; j < L; ++j) {
        int64_t d[kLLMaxFixedOrder + 1];
        d[0] = x[j];
        for (int o = 1; o <= kLLMaxFixedOrder; ++o)
            d[o] = d[o - 1] - hist[o - 1];
        for (int o = 0; o < kLLMaxFixedOrder; ++o)
            hist[o] = d[o];
        for (int o = 0; o <= kLLMaxFixedOrder; ++o) {
            if (o > 0 && (d[o] < kLLSampleMin || d[o] > kLLSampleMax)) return 0;
            sum[o] += d[o] < 0 ? -d[o] : d[o];
        }
    }
    int order = 0;
    for (int o = 1; o <= kLLMaxFixedOrder; ++o) {
        if (sum[o] < static_cast<int64_t>(0.9 * static_cast<double>(sum[order]))) order = o;
    }
    ApplyFixedPrediction(x, L, order);
    return order;
}

int SentPredictorEnergies(const double* r, const int* idx, float* err, int P) {
    int refl[kLLMaxAdaptiveOrder] = {};
    for (int i = 0; i < P; ++i)
        refl[i] = LARQValue(idx[i]);
    int rows[kLLMaxAdaptiveOrder + 1][kLLMaxAdaptiveOrder + 1];
    const int limit = RC2CoefsEachOrder(refl, P, rows);
    for (int o = 1; o <= limit; ++o) {
        // Error filter 1, a_1 .. a_o in Q16.
        double a[kLLMaxAdaptiveOrder + 1] = {1.0};
        for (int i = 1; i <= o; ++i)
            a[i] = rows[o][i] / 65536.0;
        err[o] = static_cast<float>(std::max(ErrorEnergy(a, o + 1, r), 0.0));
    }
    return limit;
}

// A strongly low-passed channel wants reflection coefficients beyond the table's last entry
// (|k| > 0.9993), where the nearest entry of each stage leaves the later stages far from the
// best the table can give. A search that keeps several index prefixes per stage finds better
// ones; its predictor of the cheapest order replaces order and idx when its estimated cost
// (over the Q16 coefficients that are really applied) is below cost.
static void SearchBeyondTheTable(const double* r, int P, int L, float cost, int& order, int* idx) {
    int rows[kLLMaxAdaptiveOrder + 1][kLLMaxAdaptiveOrder] = {};
    float err[kLLMaxAdaptiveOrder + 1];
    SearchQuantizedReflCoefs(r, P, kLLReflSearchWidth, rows, err);
    int limit = 0;
    for (int o = 1; o <= P; ++o) {
        float sent[kLLMaxAdaptiveOrder + 1];
        if (SentPredictorEnergies(r, rows[o], sent, o) != o) break;
        err[o] = sent[o];
        limit = o;
    }
    int searched = 0;
    if (BestOrderCost(err, limit, L, searched) < cost) {
        order = searched;
        std::copy(rows[searched], rows[searched] + kLLMaxAdaptiveOrder, idx);
    }
}

int GetLPCOrderCoefs(const int* x, int L, int P, const double* window, LLPredictorChoice& c) {
    double r[kLLMaxAdaptiveOrder + 1];
    float err[kLLMaxAdaptiveOrder + 1];
    CalcAutocorrelation(x, window, r, L, P);
    for (int i = 0; i <= P; ++i)
        r[i] /= L;
    // The indices are chosen stage by stage, each against the quantised stages before
    // it, so the error energies are those of the predictor that is really sent.
    const bool beyond = CalcQuantizedReflCoefs(r, c.indices, err, P);
    // The order is chosen on the energies of the Q16 direct-form coefficients that are
    // really applied: their rounding weighs on strongly low-passed channels.
    const int limit = SentPredictorEnergies(r, c.indices, err, P);
    int order = 0;
    const float cost = BestOrderCost(err, limit, L, order);
    if (beyond) SearchBeyondTheTable(r, P, L, cost, order, c.indices);
    if (order > 0 && !IndicesToLPCCoefs(c.indices, order, c.coefs)) order = 0;
    return order;
}

LLPredictorChoice PredictChannel(int* x, int L, int maxOrder, const double* window) {
    LLPredictorChoice c;
    const int P = std::clamp(std::min(maxOrder, L - 1), 0, kLLMaxAdaptiveOrder);
    if (P > 0) {
        int order = GetLPCOrderCoefs(x, L, P, window, c);
        if (order > 0 && !AdaptivePrediction(x, L, order, c.coefs)) order = 0;
        c.order = order;
    }
    for (int i = c.order; i < kLLMaxAdaptiveOrder; ++i)
        c.indices[i] = c.coefs[i] = 0;
    if (c.order == 0) c.fixedOrder = CalcOptResidualSet(x, L);
    return c;
}
