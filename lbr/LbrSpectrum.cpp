#include "lbr/internal/LbrSpectrum.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void lbr_FillSineTable(float* table) {
    for (int i = 0; i < kLbrSineTableSize; ++i) {
        table[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * i / kLbrSineTableSize));
    }
}

void lbrenc_Magnitudes(const float* spectrum, float* mag, int first, int end, bool floored) {
    int k = first;
#if defined(__SSE2__)
    // Four bins a register: the same products, sum, maximum (a NaN sum takes the floor, as
    // std::max(0.01f, sum) does) and correctly rounded square root per lane.
    const __m128 floor = _mm_set1_ps(0.01f);
    for (; k + 4 <= end; k += 4) {
        const __m128 a = _mm_loadu_ps(spectrum + 2 * k);
        const __m128 b = _mm_loadu_ps(spectrum + 2 * k + 4);
        const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        __m128 sum = _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im));
        if (floored) sum = _mm_max_ps(sum, floor);
        _mm_storeu_ps(mag + k, _mm_sqrt_ps(sum));
    }
#endif
    for (; k < end; ++k) {
        const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
        const float sum = re * re + im * im;
        mag[k] = std::sqrt(floored ? std::max(0.01f, sum) : sum);
    }
}

namespace {

constexpr int kMaxInputs = 8;

// The Hann window 0.5 (1 - cos(2 pi i / n)) of n = 2^m points, the cosine read a quarter turn
// on in the sine table; kept in the FFT tables.
const float* hannWindow(LbrFftTables& tables, const float* sineTable, int m) {
    std::vector<float>& w = tables.hann[m];
    const int n = 1 << m;
    if (tables.hannSource[m] != sineTable || static_cast<int>(w.size()) != n) {
        w.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const float cosine = sineTable[((i << (14 - m)) + 4096) % kLbrSineTableSize];
            w[i] = 0.5f * (1.0f - cosine);
        }
        tables.hannSource[m] = sineTable;
    }
    return w.data();
}

#if defined(__SSE2__)
// Samples i .. i + 3 of inputs p[0 .. 3] added to their lanes of `sum` in sample order.
inline __m128 addFourSamples(__m128 sum, const float* const* p, int i) {
    __m128 r0 = _mm_loadu_ps(p[0] + i), r1 = _mm_loadu_ps(p[1] + i);
    __m128 r2 = _mm_loadu_ps(p[2] + i), r3 = _mm_loadu_ps(p[3] + i);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    sum = _mm_add_ps(sum, r0);
    sum = _mm_add_ps(sum, r1);
    sum = _mm_add_ps(sum, r2);
    return _mm_add_ps(sum, r3);
}
#endif

// Checks, prepares the FFT tables of 2^m points and returns the window; null on failure.
const float* prepare(LbrFftTables& tables, const float* sineTable, int m, int* status) {
    if (m < 1 || m > 14 || sineTable == nullptr) {
        *status = -6;
        return nullptr;
    }
    *status = lbr_InitializeFFT(tables, m);
    return *status == 0 ? hannWindow(tables, sineTable, m) : nullptr;
}

} // namespace

int lbrenc_MakeFFT(LbrFftTables& tables, const float* sineTable, const float* in, float* out, int m) {
    return lbrenc_MakeFFTs(tables, sineTable, &in, &out, 1, m);
}

int lbrenc_MakeFFTs(LbrFftTables& tables, const float* sineTable, const float* const* in, float* const* out,
                    int count, int m) {
    if (in == nullptr || out == nullptr || count < 1 || count > kMaxInputs) {
        return -6;
    }
    for (int c = 0; c < count; ++c) {
        if (in[c] == nullptr || out[c] == nullptr) return -6;
    }
    int status = 0;
    const float* window = prepare(tables, sineTable, m, &status);
    if (window == nullptr) {
        return status;
    }
    // Each input's mean is its own sum in sample order; the inputs' sums run side by side.
    const int n = 1 << m;
    float mean[kMaxInputs] = {};
    int first = 0;
#if defined(__SSE2__)
    // Four inputs a register, one lane each, and up to two registers a pass so that their chains of
    // additions run side by side (a group of fewer repeats its last input in the spare lanes, whose
    // sums are not kept): four samples of each are read and transposed, then added to the lanes
    // sample by sample, so every lane's sum is the plain one.
    for (; count - first >= 2; first += 8) {
        const int live = std::min(8, count - first);
        const float* p[8];
        for (int l = 0; l < 8; ++l)
            p[l] = in[first + std::min(l, live - 1)];
        __m128 sums[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
        int i = 0;
        if (live > 4) {
            for (; i + 4 <= n; i += 4) {
                sums[0] = addFourSamples(sums[0], p, i);
                sums[1] = addFourSamples(sums[1], p + 4, i);
            }
        } else {
            for (; i + 4 <= n; i += 4)
                sums[0] = addFourSamples(sums[0], p, i);
        }
        for (; i < n; ++i) {
            sums[0] = _mm_add_ps(sums[0], _mm_setr_ps(p[0][i], p[1][i], p[2][i], p[3][i]));
            sums[1] = _mm_add_ps(sums[1], _mm_setr_ps(p[4][i], p[5][i], p[6][i], p[7][i]));
        }
        float lanes[8];
        _mm_storeu_ps(lanes, sums[0]);
        _mm_storeu_ps(lanes + 4, sums[1]);
        for (int l = 0; l < live; ++l)
            mean[first + l] = lanes[l];
    }
#endif
    for (int i = 0; i < n; ++i) {
        for (int c = first; c < count; ++c)
            mean[c] += in[c][i];
    }
    for (int c = 0; c < count; ++c) {
        // The mean-free, windowed input is read and the spectrum scaled in the transform's passes.
        status = lbr_PackedSpectrum(tables, in[c], mean[c] / static_cast<float>(n), window,
                                    4.0f / static_cast<float>(n), out[c], m);
        if (status != 0) {
            return status;
        }
    }
    return 0;
}
