// Prediction kernels of the lossless channel-set engine.
#include "lossless/LLPrediction.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

std::vector<double> MakeAnalysisWindow(int L)
{
    std::vector<double> w(static_cast<size_t>(std::max(L, 0)));
    for (int j = 0; j < L; ++j)
        w[j] = L > 1 ? 0.5 - 0.5 * std::cos(2.0 * M_PI * j / (L - 1)) : 1.0;
    return w;
}

void CalculateNormalizedRxx(const int* x, const double* window, float* r, int L, int P)
{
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

void CalcReflCoefs(const float* r, float* k, float* err, int P)
{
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

float est_bits_per_res_sample(float e, double scale)
{
    if (e > 0.0f)
        return static_cast<float>(std::max(0.0, 0.5 * std::log2(scale * e)));
    if (e == 0.0f)
        return 0.0f;
    return 1e32f;
}

int compute_best_order(const float* err, int P, int L)
{
    const float b0 = est_bits_per_res_sample(err[0], 0.75);
    float best = static_cast<float>(L) * b0;
    int order = 0;
    for (int i = 1; i <= P; ++i) {
        const float cost = 8.0f * i + i * b0 + (L - i) * est_bits_per_res_sample(err[i], 0.75);
        if (cost < best) {
            best = cost;
            order = i;
        }
    }
    return order;
}

int QuantizeReflCoef(float k)
{
    double g;
    if (k >= 0.999f)
        g = 1.999 / 0.001;
    else
        g = (1.0 + k) / (1.0 - k);
    if (!(g > 0.0))
        return -127;  // k at or below -1: the most negative index
    const double d = std::log(g);
    double q = d >= 0.0 ? std::floor(16.0 * d) : -std::floor(-16.0 * d);
    q = std::clamp(q, -127.0, 127.0);
    return static_cast<int>(q);
}

// Rounded Q16 product and its 24-bit check.
static bool RoundedQ16(int64_t K, int64_t a, int64_t& out)
{
    out = (K * a + (1 << 15)) >> 16;
    return out >= kLLSampleMin && out <= kLLSampleMax;
}

bool RC2Coefs(int* a, const int* refl, int order)
{
    for (int i = 1; i <= order; ++i) {
        const int64_t K = refl[i - 1];
        for (int j = 1; j <= i / 2; ++j) {
            int64_t pj = 0, pij = 0;
            if (!RoundedQ16(K, a[i - j], pj) || !RoundedQ16(K, a[j], pij))
                return false;
            const int64_t newIj = a[i - j] + pij;
            const int64_t newJ = a[j] + pj;
            if (newIj < kLLSampleMin || newIj > kLLSampleMax || newJ < kLLSampleMin
                || newJ > kLLSampleMax)
                return false;
            a[i - j] = static_cast<int>(newIj);
            a[j] = static_cast<int>(newJ);
        }
        a[i] = static_cast<int>(K);
    }
    return true;
}

bool Calc_LPC_Coefs(const float* k, int order, int* coefs, int* idx)
{
    int refl[kLLMaxAdaptiveOrder] = {};
    for (int i = 0; i < order; ++i) {
        const int q = QuantizeReflCoef(k[i + 1]);
        idx[i] = q;
        refl[i] = q >= 0 ? kLARQTbl[q] : -kLARQTbl[-q];
    }
    int a[kLLMaxAdaptiveOrder + 1] = {};
    if (!RC2Coefs(a, refl, order))
        return false;
    for (int m = 0; m < order; ++m)
        coefs[m] = a[order - m];
    return true;
}

bool AdaptivePrediction(int* x, int L, int Q, const int* coefs)
{
    if (Q <= 0 || Q >= L)
        return false;
    std::vector<int> e(static_cast<size_t>(L));
    int64_t sumE = 0, sumX = 0;
    for (int j = Q; j < L; ++j) {
        int64_t s = 1 << 15;
        for (int m = 0; m < Q; ++m)
            s += static_cast<int64_t>(coefs[m]) * x[j - Q + m];
        int p = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s) >> 16));
        p = std::clamp(p, kLLSampleMin, kLLSampleMax);
        const int64_t ej = static_cast<int64_t>(x[j]) + p;
        if (ej < kLLSampleMin || ej > kLLSampleMax)
            return false;
        e[j] = static_cast<int>(ej);
        sumE += ej * ej;
        sumX += static_cast<int64_t>(x[j]) * x[j];
    }
    if (!(sumE + 16 * Q < sumX))
        return false;
    for (int j = Q; j < L; ++j)
        x[j] = e[j];
    return true;
}

void ApplyFixedPrediction(int* x, int L, int F)
{
    for (int pass = 0; pass < F; ++pass) {
        int prev = 0;
        for (int j = 0; j < L; ++j) {
            const int cur = x[j];
            x[j] = cur - prev;
            prev = cur;
        }
    }
}

int CalcOptResidualSet(int* x, int L)
{
    int64_t sum[kLLMaxFixedOrder + 1] = {};
    int64_t hist[kLLMaxFixedOrder] = {};  // previous difference of orders 0..2
    for (int j = 0; j < L; ++j) {
        int64_t d[kLLMaxFixedOrder + 1];
        d[0] = x[j];
        for (int o = 1; o <= kLLMaxFixedOrder; ++o)
            d[o] = d[o - 1] - hist[o - 1];
        for (int o = 0; o < kLLMaxFixedOrder; ++o)
            hist[o] = d[o];
        for (int o = 0; o <= kLLMaxFixedOrder; ++o) {
            if (o > 0 && (d[o] < kLLSampleMin || d[o] > kLLSampleMax))
                return 0;
            sum[o] += d[o] < 0 ? -d[o] : d[o];
        }
    }
    int order = 0;
    for (int o = 1; o <= kLLMaxFixedOrder; ++o) {
        if (sum[o] < static_cast<int64_t>(0.9 * static_cast<double>(sum[order])))
            order = o;
    }
    ApplyFixedPrediction(x, L, order);
    return order;
}

LLPredictorChoice PredictChannel(int* x, int L, int maxOrder, const double* window)
{
    LLPredictorChoice c;
    const int P = std::clamp(std::min(maxOrder, L - 1), 0, kLLMaxAdaptiveOrder);
    if (P > 0) {
        float r[kLLMaxAdaptiveOrder + 1], k[kLLMaxAdaptiveOrder + 1] = {};
        float err[kLLMaxAdaptiveOrder + 1];
        CalculateNormalizedRxx(x, window, r, L, P);
        CalcReflCoefs(r, k, err, P);
        int order = compute_best_order(err, P, L);
        if (order > 0 && !Calc_LPC_Coefs(k, order, c.coefs, c.indices))
            order = 0;
        if (order > 0 && !AdaptivePrediction(x, L, order, c.coefs))
            order = 0;
        c.order = order;
    }
    if (c.order == 0) {
        for (int& v : c.indices)
            v = 0;
        for (int& v : c.coefs)
            v = 0;
        c.fixedOrder = CalcOptResidualSet(x, L);
    }
    return c;
}
