#include "lbr/internal/LbrMdct.h"

#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <numbers>

#include "streamformat/CpuFeatures.h"

namespace {

constexpr float kTwoPi = 6.283186f; // 2 pi as the twiddle tables take it

// Twiddles (c_k, s_k) of an N-point transform, given as arrays of N/4.
struct Twiddles {
    const float* cosine;
    const float* sine;
};

#if defined(__SSE2__)
// Entries j .. j + 3 of the input rotated by a quarter block (t[j] = -x[3N/4 + j] below a quarter,
// x[j - N/4] from there), j and N/4 multiples of four so the four lie on one side.
__attribute__((always_inline)) inline __m128 rotatedFour(const float* x, int j, int quarter) {
    if (j < quarter) {
        return _mm_xor_ps(_mm_loadu_ps(x + 3 * quarter + j), _mm_set1_ps(-0.0f));
    }
    return _mm_loadu_ps(x + j - quarter);
}

// half (t[2k] - t[N - 1 - 2k]) for k .. k + 3: the even entries of the eight from 2k and the odd
// entries of the eight below N - 2k, reversed. From k + N/4 it is the fold's second difference,
// t[N/2 + 2k] - t[N/2 - 1 - 2k].
__attribute__((always_inline)) inline __m128 foldedFour(const float* x, int k, int quarter, __m128 half) {
    const __m128 e0 = rotatedFour(x, 2 * k, quarter), e1 = rotatedFour(x, 2 * k + 4, quarter);
    const int below = 4 * quarter - 8 - 2 * k;
    const __m128 m0 = rotatedFour(x, below, quarter), m1 = rotatedFour(x, below + 4, quarter);
    const __m128 even = _mm_shuffle_ps(e0, e1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 mirrored = _mm_shuffle_ps(m1, m0, _MM_SHUFFLE(1, 3, 1, 3));
    return _mm_mul_ps(half, _mm_sub_ps(even, mirrored));
}
#endif

// Forward: rotate the input by a quarter block, fold it into N/4 complex values and pre-twiddle.
void foldForward(const float* x, float* t, float* z, int N, Twiddles w) {
    const int quarter = N / 4;
#if defined(__SSE2__)
    // Four values a register, the rotated entries read straight from x (negated where they wrap);
    // every lane the statements of the plain loop below.
    if (quarter % 4 == 0) {
        const __m128 half = _mm_set1_ps(0.5f), minusHalf = _mm_set1_ps(-0.5f);
        for (int k = 0; k < quarter; k += 4) {
            const __m128 a = foldedFour(x, k, quarter, half);
            const __m128 b = foldedFour(x, k + quarter, quarter, minusHalf);
            const __m128 c = _mm_loadu_ps(w.cosine + k), s = _mm_loadu_ps(w.sine + k);
            const __m128 re = _mm_add_ps(_mm_mul_ps(a, c), _mm_mul_ps(b, s));
            const __m128 im = _mm_sub_ps(_mm_mul_ps(b, c), _mm_mul_ps(a, s));
            _mm_storeu_ps(z + 2 * k, _mm_unpacklo_ps(re, im));
            _mm_storeu_ps(z + 2 * k + 4, _mm_unpackhi_ps(re, im));
        }
        return;
    }
#endif
    for (int i = 0; i < quarter; ++i) {
        t[i] = -x[3 * quarter + i];
    }
    for (int i = quarter; i < N; ++i) {
        t[i] = x[i - quarter];
    }
    for (int k = 0; k < quarter; ++k) {
        const float a = 0.5f * (t[2 * k] - t[N - 1 - 2 * k]);
        const float b = -0.5f * (t[N / 2 + 2 * k] - t[N / 2 - 1 - 2 * k]);
        z[2 * k] = a * w.cosine[k] + b * w.sine[k];
        z[2 * k + 1] = b * w.cosine[k] - a * w.sine[k];
    }
}

// Forward: post-twiddle the transformed values into the N/2 coefficients.
void unfoldForward(const float* z, float* X, int N, Twiddles w) {
    const int quarter = N / 4;
    const float scale = 2.0f / std::sqrt(static_cast<float>(N));
    int k = 0;
#if defined(__SSE2__)
    // Eight coefficients at a time: the even ones are re at k .. k + 3, the odd ones between them
    // -im at N/4 - 1 - k falling, worked as the four from N/4 - 4 - k and reversed; every value
    // the plain loop's product, sum or exact negation.
    if (quarter % 4 == 0) {
        const __m128 scaleBy = _mm_set1_ps(scale), sign = _mm_set1_ps(-0.0f);
        for (; k < quarter; k += 4) {
            const int m = quarter - 4 - k;
            const __m128 z0 = _mm_loadu_ps(z + 2 * k), z1 = _mm_loadu_ps(z + 2 * k + 4);
            const __m128 zr = _mm_shuffle_ps(z0, z1, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 zi = _mm_shuffle_ps(z0, z1, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128 c = _mm_loadu_ps(w.cosine + k), s = _mm_loadu_ps(w.sine + k);
            const __m128 re = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(zr, c), _mm_mul_ps(zi, s)), scaleBy);
            const __m128 y0 = _mm_loadu_ps(z + 2 * m), y1 = _mm_loadu_ps(z + 2 * m + 4);
            const __m128 yr = _mm_shuffle_ps(y0, y1, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 yi = _mm_shuffle_ps(y0, y1, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128 cm = _mm_loadu_ps(w.cosine + m), sm = _mm_loadu_ps(w.sine + m);
            const __m128 im = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(yi, cm), _mm_mul_ps(yr, sm)), scaleBy);
            const __m128 odd = _mm_xor_ps(_mm_shuffle_ps(im, im, _MM_SHUFFLE(0, 1, 2, 3)), sign);
            _mm_storeu_ps(X + 2 * k, _mm_unpacklo_ps(re, odd));
            _mm_storeu_ps(X + 2 * k + 4, _mm_unpackhi_ps(re, odd));
        }
    }
#endif
    for (; k < quarter; ++k) {
        const float re = (z[2 * k] * w.cosine[k] + z[2 * k + 1] * w.sine[k]) * scale;
        const float im = (z[2 * k + 1] * w.cosine[k] - z[2 * k] * w.sine[k]) * scale;
        X[2 * k] = re;
        X[N / 2 - 1 - 2 * k] = -im;
    }
}

#if defined(__x86_64__)
// Floats 0, 2, 4 .. 14 of the sixteen at p (the shuffle leaves the halves' 64-bit pieces in the
// order 0, 2, 1, 3).
__attribute__((target("avx2"), always_inline)) inline __m256 evenOfSixteen(const float* p) {
    const __m256 v = _mm256_shuffle_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Floats 1, 3, 5 .. 15 of the sixteen at p.
__attribute__((target("avx2"), always_inline)) inline __m256 oddOfSixteen(const float* p) {
    const __m256 v = _mm256_shuffle_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Floats 15, 13, 11 .. 1 of the sixteen at p: the odd ones in reverse.
__attribute__((target("avx2"), always_inline)) inline __m256 oddOfSixteenReversed(const float* p) {
    const __m256 v = _mm256_shuffle_ps(_mm256_loadu_ps(p + 8), _mm256_loadu_ps(p), _MM_SHUFFLE(1, 3, 1, 3));
    // Halves (p[11], p[9], p[3], p[1]) and (p[15], p[13], p[7], p[5]): 64-bit pieces 2, 0, 3, 1.
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(1, 3, 0, 2)));
}

// Stores re[i], im[i] interleaved as sixteen floats at p.
__attribute__((target("avx2"), always_inline)) inline void storeInterleaved(float* p, __m256 re, __m256 im) {
    const __m256 lo = _mm256_unpacklo_ps(re, im), hi = _mm256_unpackhi_ps(re, im);
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// foldInverse eight values to a register (N / 4 a multiple of 8): every lane the statements of
// the plain loop.
__attribute__((target("avx2"))) void foldInverseEights(const float* X, float* z, int N, Twiddles w) {
    const int quarter = N / 4;
    const __m256 halfOf = _mm256_set1_ps(0.5f);
    for (int k = 0; k < quarter; k += 8) {
        const __m256 a = _mm256_mul_ps(halfOf, evenOfSixteen(X + 2 * k));
        const __m256 b = _mm256_mul_ps(halfOf, oddOfSixteenReversed(X + N / 2 - 16 - 2 * k));
        const __m256 c = _mm256_loadu_ps(w.cosine + k), s = _mm256_loadu_ps(w.sine + k);
        const __m256 re = _mm256_add_ps(_mm256_mul_ps(a, c), _mm256_mul_ps(b, s));
        const __m256 im = _mm256_sub_ps(_mm256_mul_ps(b, c), _mm256_mul_ps(a, s));
        storeInterleaved(z + 2 * k, re, im);
    }
}
#endif

// Inverse: pair the coefficients into N/4 complex values and pre-twiddle.
void foldInverse(const float* X, float* z, int N, Twiddles w) {
    const int quarter = N / 4;
    int k = 0;
#if defined(__x86_64__)
    if (quarter % 8 == 0 && UseVectorForms()) {
        foldInverseEights(X, z, N, w);
        return;
    }
#endif
#if defined(__SSE2__)
    // Four values a register: the even entries X[2k .. 2k + 6] and their mirrors X[N/2 - 1 - 2k]
    // falling by two, read as the odd entries of the eight floats below them in reverse; every
    // lane the statements of the plain loop below.
    const __m128 halfOf = _mm_set1_ps(0.5f);
    for (; k + 4 <= quarter; k += 4) {
        const __m128 e0 = _mm_loadu_ps(X + 2 * k), e1 = _mm_loadu_ps(X + 2 * k + 4);
        const float* below = X + N / 2 - 8 - 2 * k;
        const __m128 m0 = _mm_loadu_ps(below), m1 = _mm_loadu_ps(below + 4);
        const __m128 a = _mm_mul_ps(halfOf, _mm_shuffle_ps(e0, e1, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128 b = _mm_mul_ps(halfOf, _mm_shuffle_ps(m1, m0, _MM_SHUFFLE(1, 3, 1, 3)));
        const __m128 c = _mm_loadu_ps(w.cosine + k), s = _mm_loadu_ps(w.sine + k);
        const __m128 re = _mm_add_ps(_mm_mul_ps(a, c), _mm_mul_ps(b, s));
        const __m128 im = _mm_sub_ps(_mm_mul_ps(b, c), _mm_mul_ps(a, s));
        _mm_storeu_ps(z + 2 * k, _mm_unpacklo_ps(re, im));
        _mm_storeu_ps(z + 2 * k + 4, _mm_unpackhi_ps(re, im));
    }
#endif
    for (; k < quarter; ++k) {
        const float a = 0.5f * X[2 * k];
        const float b = 0.5f * X[N / 2 - 1 - 2 * k];
        z[2 * k] = a * w.cosine[k] + b * w.sine[k];
        z[2 * k + 1] = b * w.cosine[k] - a * w.sine[k];
    }
}

#if defined(__SSE2__)
// unfoldInverse four values to a register (N / 4 a multiple of 8). The post-twiddled values
// A[k] = u[2k] and B[k] = u[N/2 + 2k] go to u[0 .. N/4) and u[N/4 .. N/2); every odd entry of u
// is the negated even entry it mirrors (u[2k + 1] = -B[N/4 - 1 - k], u[N/2 + 2k + 1] =
// -A[N/4 - 1 - k]), so each run of eight entries of u is interleaved from four of one and four
// reversed of the other, then stored rotated by a quarter as the plain loops do. Every value is
// the same product, sum or exact negation.
void unfoldInverseFours(const float* z, float* u, float* y, int N, float f, Twiddles w) {
    const int quarter = N / 4;
    float* A = u;
    float* B = u + quarter;
    const __m128 scale = _mm_set1_ps(f);
    for (int k = 0; k < quarter; k += 4) {
        const __m128 z0 = _mm_loadu_ps(z + 2 * k), z1 = _mm_loadu_ps(z + 2 * k + 4);
        const __m128 re = _mm_shuffle_ps(z0, z1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(z0, z1, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 c = _mm_loadu_ps(w.cosine + k), s = _mm_loadu_ps(w.sine + k);
        _mm_storeu_ps(A + k, _mm_mul_ps(_mm_add_ps(_mm_mul_ps(re, c), _mm_mul_ps(im, s)), scale));
        _mm_storeu_ps(B + k, _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(im, c), _mm_mul_ps(re, s)), scale));
    }
    const __m128 sign = _mm_set1_ps(-0.0f);
    for (int e = 0; e < N; e += 8) {
        const bool low = e < N / 2;
        const int k = (low ? e : e - N / 2) / 2;
        const __m128 even = _mm_loadu_ps((low ? A : B) + k);
        const __m128 mirrored = _mm_loadu_ps((low ? B : A) + quarter - 4 - k);
        const __m128 odd = _mm_xor_ps(_mm_shuffle_ps(mirrored, mirrored, _MM_SHUFFLE(0, 1, 2, 3)), sign);
        const __m128 v0 = _mm_unpacklo_ps(even, odd), v1 = _mm_unpackhi_ps(even, odd);
        if (e >= quarter) {
            _mm_storeu_ps(y + e - quarter, v0);
            _mm_storeu_ps(y + e - quarter + 4, v1);
        } else {
            _mm_storeu_ps(y + e + 3 * quarter, _mm_xor_ps(v0, sign));
            _mm_storeu_ps(y + e + 3 * quarter + 4, _mm_xor_ps(v1, sign));
        }
    }
}
#endif

#if defined(__x86_64__)
// unfoldInverseFours eight values to a register (N / 4 a multiple of 16): the same values, each run
// of sixteen entries of u interleaved from eight of one half and eight reversed of the other.
__attribute__((target("avx2"))) void unfoldInverseEights(const float* z, float* u, float* y, int N, float f,
                                                         Twiddles w) {
    const int quarter = N / 4;
    float* A = u;
    float* B = u + quarter;
    const __m256 scale = _mm256_set1_ps(f);
    for (int k = 0; k < quarter; k += 8) {
        const __m256 re = evenOfSixteen(z + 2 * k), im = oddOfSixteen(z + 2 * k);
        const __m256 c = _mm256_loadu_ps(w.cosine + k), s = _mm256_loadu_ps(w.sine + k);
        _mm256_storeu_ps(A + k,
                         _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(re, c), _mm256_mul_ps(im, s)), scale));
        _mm256_storeu_ps(B + k,
                         _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(im, c), _mm256_mul_ps(re, s)), scale));
    }
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    const auto run = [&](int e, __m256 flip) __attribute__((target("avx2"))) {
        const bool low = e < N / 2;
        const int k = (low ? e : e - N / 2) / 2;
        const __m256 even = _mm256_loadu_ps((low ? A : B) + k);
        const __m256 mirrored = _mm256_loadu_ps((low ? B : A) + quarter - 8 - k);
        const __m256 odd = _mm256_xor_ps(_mm256_permutevar8x32_ps(mirrored, reverse), sign);
        float* out = e >= quarter ? y + e - quarter : y + e + 3 * quarter;
        storeInterleaved(out, _mm256_xor_ps(even, flip), _mm256_xor_ps(odd, flip));
    };
    // The first quarter of u wraps to the end of y, negated.
    for (int e = 0; e < quarter; e += 16)
        run(e, sign);
    for (int e = quarter; e < N; e += 16)
        run(e, _mm256_setzero_ps());
}
#endif

// Inverse: post-twiddle into the even half of u, mirror the odd half, rotate back by a quarter.
// z may be y: all of z is read before y is written.
void unfoldInverse(const float* z, float* u, float* y, int N, float g, Twiddles w) {
    const int quarter = N / 4;
    const float f = 4.0f * 2.0f / std::sqrt(static_cast<float>(N) / g);
#if defined(__x86_64__)
    if (quarter % 16 == 0 && UseVectorForms()) {
        unfoldInverseEights(z, u, y, N, f, w);
        return;
    }
#endif
#if defined(__SSE2__)
    if (quarter % 8 == 0) {
        unfoldInverseFours(z, u, y, N, f, w);
        return;
    }
#endif
    for (int k = 0; k < quarter; ++k) {
        u[2 * k] = (z[2 * k] * w.cosine[k] + z[2 * k + 1] * w.sine[k]) * f;
        u[N / 2 + 2 * k] = (z[2 * k + 1] * w.cosine[k] - z[2 * k] * w.sine[k]) * f;
    }
    for (int i = 1; i < N; i += 2) {
        u[i] = -u[N - 1 - i];
    }
    for (int i = 0; i < 3 * quarter; ++i) {
        y[i] = u[quarter + i];
    }
    for (int i = 3 * quarter; i < N; ++i) {
        y[i] = -u[i - 3 * quarter];
    }
}

bool prepared(const LbrMdctTables& mdct, int m) {
    return m >= 2 && m <= kLbrMdctMaxOrder && !mdct.cosine[m].empty() &&
           mdct.scratch.size() >= static_cast<size_t>(3 << (m - 1));
}

} // namespace

int lbr_InitializeMDCT(LbrMdctTables& mdct, LbrFftTables& fft, int m) {
    if (m < 2 || m > kLbrMdctMaxOrder) {
        return -6;
    }
    const int status = lbr_InitializeFFT(fft, m - 1);
    if (status != 0) {
        return status;
    }
    const int N = 1 << m;
    if (mdct.cosine[m].empty()) {
        std::vector<float> cosine(N / 4), sine(N / 4);
        for (int i = 0; i < N / 4; ++i) {
            const double angle = static_cast<double>(kTwoPi) / N * (i + 0.125);
            cosine[i] = static_cast<float>(std::cos(angle));
            sine[i] = static_cast<float>(std::sin(angle));
        }
        mdct.cosine[m] = std::move(cosine);
        mdct.sine[m] = std::move(sine);
    }
    if (mdct.scratch.size() < static_cast<size_t>(N + N / 2)) {
        mdct.scratch.assign(N + N / 2, 0.0f);
    }
    return 0;
}

void lbr_FreeMDCT(LbrMdctTables& mdct) {
    for (int m = 0; m <= kLbrMdctMaxOrder; ++m) {
        mdct.cosine[m] = {};
        mdct.sine[m] = {};
    }
    mdct.scratch = {};
}

int lbr_MDCT(LbrMdctTables& mdct, const LbrFftTables& fft, float* data, int m) {
    if (data == nullptr || !prepared(mdct, m)) {
        return -6;
    }
    const int N = 1 << m;
    const Twiddles w{mdct.cosine[m].data(), mdct.sine[m].data()};
    float* t = mdct.scratch.data();
    float* z = t + N;
    foldForward(data, t, z, N, w);
    // The folded input is done with: the transform goes to its place.
    const int status = lbr_ComplexFFTFrom(fft, z, t, m - 2);
    if (status != 0) {
        return status;
    }
    unfoldForward(t, data, N, w);
    return 0;
}

int lbr_IMDCT(LbrMdctTables& mdct, const LbrFftTables& fft, float* data, int m, float g) {
    if (data == nullptr || !prepared(mdct, m)) {
        return -6;
    }
    const int N = 1 << m;
    const Twiddles w{mdct.cosine[m].data(), mdct.sine[m].data()};
    float* u = mdct.scratch.data();
    float* z = u + N;
    foldInverse(data, z, N, w);
    // The coefficients are done with: the transform goes to their place, and unfoldInverse reads
    // all of it into u before it writes the samples there.
    const int status = lbr_ComplexFFTFrom(fft, z, data, m - 2);
    if (status != 0) {
        return status;
    }
    unfoldInverse(data, u, data, N, g, w);
    return 0;
}

int lbr_IMDCT_non2N(LbrImdctState& state, float* data, int N, float g) {
    if (data == nullptr || N < 4 || N % 4 != 0 || 192 % (N / 4) != 0) {
        return -6;
    }
    const int quarter = N / 4;
    if (state.size != N) {
        state.scratch.assign(N + N / 2 + N / 2, 0.0f);
        state.size = N;
        float* cosine = state.scratch.data() + N + N / 2;
        float* sine = cosine + quarter;
        for (int k = 0; k < quarter; ++k) {
            const double angle = 2.0 * std::numbers::pi / N * (k + 0.125);
            cosine[k] = static_cast<float>(std::cos(angle));
            sine[k] = static_cast<float>(std::sin(angle));
        }
    }
    float* u = state.scratch.data();
    float* z = u + N;
    const float* cosine = z + N / 2;
    const float* sine = cosine + quarter;
    const Twiddles w{cosine, sine};
    foldInverse(data, z, N, w);
    const int status = lbr_ComplexFFT_non2N(state.fft, z, quarter);
    if (status != 0) {
        return status;
    }
    unfoldInverse(z, u, data, N, g, w);
    return 0;
}

void lbr_IMDCT3(float* data) {
    // y[n] = sqrt 2 sum_k X[k] cos(pi (2n + 5)(2k + 1) / 16): every angle is an odd multiple of
    // pi/16, so the four values sqrt 2 cos(j pi / 16), j = 1, 3, 5, 7, with their signs cover it.
    static const float cos16_sqrtN2 =
        static_cast<float>(std::cos(std::numbers::pi / 16) / std::numbers::sqrt2);
    static const float sin16_sqrtN2 =
        static_cast<float>(std::sin(std::numbers::pi / 16) / std::numbers::sqrt2);
    static const float cos516_sqrtN2 =
        static_cast<float>(std::cos(5 * std::numbers::pi / 16) / std::numbers::sqrt2);
    static const float sin516_sqrtN2 =
        static_cast<float>(std::sin(5 * std::numbers::pi / 16) / std::numbers::sqrt2);
    // sqrt 2 cos(j pi/16) = 2 (cos(j pi/16) / sqrt 2); cos 3pi/16 = sin 5pi/16, cos 7pi/16 = sin pi/16.
    const float odd[4] = {2.0f * cos16_sqrtN2, 2.0f * sin516_sqrtN2, 2.0f * cos516_sqrtN2,
                          2.0f * sin16_sqrtN2};
    const float X[4] = {data[0], data[1], data[2], data[3]};
    for (int n = 0; n < 8; ++n) {
        float y = 0.0f;
        for (int k = 0; k < 4; ++k) {
            int j = ((2 * n + 5) * (2 * k + 1)) % 32;
            if (j > 16) j = 32 - j;
            float sign = 1.0f;
            if (j > 8) {
                j = 16 - j;
                sign = -1.0f;
            }
            y += sign * odd[j / 2] * X[k];
        }
        data[n] = y;
    }
}
