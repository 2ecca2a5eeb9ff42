// The low-bit-rate decoder's synthesis filter bank.
#include "lbr/internal/LbrDecSynthesis.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#include "lbr/internal/LbrTables.h"

const float sin16_sqrtN = 0.068974845f;
const float cos16_sqrtN = 0.34675997f;
const float sin516_sqrtN = 0.29396889f;
const float cos516_sqrtN = 0.19642374f;

namespace {

constexpr int kLongWindow = kLbrDecMaxLines;
constexpr float kAlias1 = 0.03806023f; // (1 - cos(pi/8)) / 2
constexpr float kAlias2 = 0.30865827f; // (1 - cos(3 pi/8)) / 2

// Constant tables of the 256-sample inverse transform: pre/post twiddles 0.5 cos and 0.5 sin of
// (8k + 1) pi / 1024, and the 64-point FFT's cos and sin of pi k / 64 for k < 32.
struct Imdct8Tables {
    float cosineMDCT8[64], sineMDCT8[64];
    float cosineFFT7[32], sineFFT7[32];
    uint8_t reverse[64]; // 6-bit bit reversal
    Imdct8Tables() {
        for (int k = 0; k < 64; ++k) {
            const double a = (8 * k + 1) * std::numbers::pi / 1024;
            cosineMDCT8[k] = static_cast<float>(0.5 * std::cos(a));
            sineMDCT8[k] = static_cast<float>(0.5 * std::sin(a));
            int r = 0;
            for (int b = 0; b < 6; ++b)
                r |= ((k >> b) & 1) << (5 - b);
            reverse[k] = static_cast<uint8_t>(r);
        }
        for (int k = 0; k < 32; ++k) {
            cosineFFT7[k] = static_cast<float>(std::cos(std::numbers::pi * k / 64));
            sineFFT7[k] = static_cast<float>(std::sin(std::numbers::pi * k / 64));
        }
    }
};

const Imdct8Tables& imdct8Tables() {
    static const Imdct8Tables tables;
    return tables;
}

// The 64-point forward FFT of z (bit-reversed input order), radix 2 in place. The twiddle of
// angle 2 pi t / 64 is read from the quarter-wave tables at index 2t, or 2t - 32 turned by pi/2.
void fft64(float* z, const Imdct8Tables& t) {
    for (int half = 1; half < 64; half *= 2) {
        const int stride = 32 / half; // twiddle t = m * stride
        for (int start = 0; start < 64; start += 2 * half) {
            for (int m = 0; m < half; ++m) {
                const int k = 2 * m * stride;
                const float c = k < 32 ? t.cosineFFT7[k] : -t.sineFFT7[k - 32];
                const float s = k < 32 ? t.sineFFT7[k] : t.cosineFFT7[k - 32];
                float* a = z + 2 * (start + m);
                float* b = z + 2 * (start + m + half);
                const float re = b[0] * c + b[1] * s; // b e^(-i angle)
                const float im = b[1] * c - b[0] * s;
                b[0] = a[0] - re;
                b[1] = a[1] - im;
                a[0] += re;
                a[1] += im;
            }
        }
    }
}

} // namespace

int lbrdec_FilterbankInit(LbrDecFilterBank& bank, LbrFftTables& fft, int n) {
    if (n < 0 || n > 4) {
        return -6;
    }
    std::memset(bank.state, 0, sizeof bank.state);
    if (n == 2) {
        return 0;
    }
    try {
        return lbr_InitializeMDCT(bank.mdct, fft, n + 6);
    } catch (const std::bad_alloc&) {
        return -6;
    }
}

void lbrdec_FilterbankFree(LbrDecFilterBank& bank) {
    lbr_FreeMDCT(bank.mdct);
}

void lbr_MDCT3(float x[8]) {
    const float a = x[6] + x[5];
    const float b = x[1] - x[2];
    const float c = x[0] - x[3];
    const float d = x[7] + x[4];
    x[0] = b * sin16_sqrtN - a * cos16_sqrtN + c * cos516_sqrtN - d * sin516_sqrtN;
    x[1] = -b * cos516_sqrtN - a * sin516_sqrtN - c * cos16_sqrtN + d * sin16_sqrtN;
    x[2] = b * sin516_sqrtN - a * cos516_sqrtN + c * sin16_sqrtN + d * cos16_sqrtN;
    x[3] = c * sin516_sqrtN - b * cos16_sqrtN - a * sin16_sqrtN + d * cos516_sqrtN;
}

void lbr_IMDCT8(float* X, float scale) {
    const Imdct8Tables& t = imdct8Tables();
    float z[128];
    // Pre-twiddle of the pairs (X[2k], X[127 - 2k]) into bit-reversed order.
    for (int k = 0; k < 64; ++k) {
        const float a = X[2 * k], b = X[127 - 2 * k];
        float* w = z + 2 * t.reverse[k];
        w[0] = a * t.cosineMDCT8[k] + b * t.sineMDCT8[k];
        w[1] = b * t.cosineMDCT8[k] - a * t.sineMDCT8[k];
    }
    fft64(z, t);
    float f = 1.0f; // 4 / sqrt(256 / s) with the post-twiddle's factor 2
    if (scale == 2.0f) f = std::numbers::sqrt2_v<float>;
    if (scale == 4.0f) f = 2.0f;
    if (scale == 8.0f) f = 2.0f * std::numbers::sqrt2_v<float>;
    // Post-twiddle, each value written straight to its two output places.
    for (int k = 0; k < 64; ++k) {
        const float re = z[2 * k], im = z[2 * k + 1];
        const float a = (re * t.cosineMDCT8[k] + im * t.sineMDCT8[k]) * f;
        const float b = (im * t.cosineMDCT8[k] - re * t.sineMDCT8[k]) * f;
        if (k < 32) {
            X[2 * k + 192] = -a;
            X[63 - 2 * k] = -b;
        } else {
            X[2 * k - 64] = a;
            X[319 - 2 * k] = b;
        }
        X[191 - 2 * k] = -a;
        X[64 + 2 * k] = b;
    }
}

void lbrdec_FilterBankSpectrum(LbrDecFilterBank& bank, int ch, const float* residual, int half, int subbands,
                               int ratio) {
    const int m = 4 * subbands;
    const int mr = m * ratio;
    float* s = bank.state[ch];
    float* x = bank.spectrum;
    const float* w = lbrdec_ShortWin;
    for (int sb = 0; sb < subbands; ++sb) {
        float p[8];
        for (int i = 0; i < 4; ++i)
            p[i] = s[mr + 4 * sb + i] * w[i];
        for (int j = 0; j < 4; ++j)
            p[4 + j] = residual[8 * sb + half + j] * w[3 - j];
        lbr_MDCT3(p);
        std::copy(p, p + 4, x + 4 * sb);
        for (int j = 0; j < 4; ++j)
            s[mr + 4 * sb + j] = residual[8 * sb + half + j];
    }
    for (int j = 12; j <= subbands - 2; ++j) {
        float* q = x + 4 * j + 2;
        const float a = q[0], b = q[1], c = q[2], d = q[3];
        q[0] = a + (d * kAlias1 - a * kAlias1);
        q[3] = d - (a * kAlias1 + d * kAlias1);
        q[1] = b + (c * kAlias2 - b * kAlias2);
        q[2] = c - (b * kAlias2 + c * kAlias2);
    }
    std::fill(x + m, x + mr, 0.0f);
}

int lbrdec_FilterBankSynthesize(LbrDecFilterBank& bank, const LbrFftTables& fft, int ch, float* out,
                                int subbands, int ratio) {
    const int mr = 4 * subbands * ratio;
    if (mr > kLbrDecMaxLines || 4 * subbands > 512 || mr <= 0) {
        return -6;
    }
    const int order = std::countr_zero(static_cast<unsigned>(2 * mr));
    float* x = bank.spectrum;
    if (order == 8) {
        lbr_IMDCT8(x, static_cast<float>(ratio));
    } else {
        const int status = lbr_IMDCT(bank.mdct, fft, x, order, static_cast<float>(ratio));
        if (status != 0) return status;
    }
    float* s = bank.state[ch];
    // The 768-point window serves every transform length that divides it. 512 lines (class 4,
    // or class 3 played at twice its rate) do not: a stride of 768 / 512 taken as 1 would read
    // only the first two thirds of the rising half, and the halves of successive blocks would
    // no longer add up to the signal. Those take the 512-point window of the same rule, which
    // the encoder's analysis uses.
    const bool whole = kLongWindow % mr == 0;
    const float* l = whole ? lbrdec_LongWin : lbrenc_LongWin;
    const int length = whole ? kLongWindow : 512;
    const int t = length / mr;
    for (int i = 0; i < mr; ++i) {
        out[i] = x[i] * l[i * t] + s[i];
        s[i] = x[mr + i] * l[length - t - i * t];
    }
    return 0;
}
