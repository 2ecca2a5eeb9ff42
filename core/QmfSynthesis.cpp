#include "core/internal/QmfSynthesis.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include "core/internal/Avx2Int64.h"
#include "core/internal/Avx512Diagnostics.h"
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "streamformat/CpuFeatures.h"
#include "core/internal/Q23.h"

void BuildFixedPrototype(const double* prototype, int taps, double scale, int* w) {
    for (int n = 0; n < taps; ++n)
        w[n] = static_cast<int>(std::lround(prototype[n] * scale));
}

void BuildFixedSynthesisWindow(const int* w, int taps, int bands, int* window) {
    for (int n = 0; n < 2 * taps; ++n) {
        const int v = w[n % taps];
        window[n] = (n % (2 * bands)) >= bands / 2 ? -v : v;
    }
}

namespace {
void NegateFloatWindow(int taps, int bands, float* window) {
    for (int n = 0; n < taps; ++n)
        window[taps + n] = window[n];
    for (int n = 0; n < 2 * taps; ++n)
        if ((n % (2 * bands)) >= bands / 2) window[n] = -window[n];
}
} // namespace

void BuildFloatSynthesisWindow32(const double* prototype, float* window) {
    for (int n = 0; n < 512; ++n)
        window[n] = static_cast<float>(prototype[n] * kQmf32FloatScale);
    NegateFloatWindow(512, 32, window);
}

void BuildFloatSynthesisWindow64(const double* prototype, float* window) {
    for (int n = 0; n < 1024; ++n)
        window[n] = static_cast<float>(prototype[n]) * 512.0f;
    NegateFloatWindow(1024, 64, window);
}

// Ring positions: a = index AND M selects the half of the history pair, f the window phase
// ((N - index) AND the 2M-aligned mask, plus 2a); the overlap uses f' = (f + M) AND (N - 1).
//
// The eight-tap sums of a block, without the carried partial sums: s[0..M/2) and s[M/2..M) the
// two output halves, s[M..3M/2) and s[3M/2..2M) the two new partial-sum halves. They are exact
// 64-bit integer sums, so the order of the additions cannot change them: the portable form and
// the vector form give the same bits.
namespace {

template <int M> void FixedSumsPortable(const int* history, const int* window, int a, int f, int64_t* s) {
    const int N = 16 * M;
    const int h = M / 2;
    const int step = 2 * M;
    const int f2 = (f + M) & (N - 1);
    for (int j = 0; j < h; ++j) {
        int64_t lo = 0;
        int64_t hi = 0;
        int64_t plo = 0;
        int64_t phi = 0;
        for (int m = 0; m < 8 * step; m += step) {
            lo += static_cast<int64_t>(history[a + j + m]) * window[f + j + m];
            hi += static_cast<int64_t>(history[a + h - 1 - j + m]) * window[f + h + j + m];
            plo += static_cast<int64_t>(history[a + h + j + m]) * window[f2 + j + m];
            phi += static_cast<int64_t>(history[a + M - 1 - j + m]) * window[f2 + h + j + m];
        }
        s[j] = lo;
        s[h + j] = hi;
        s[M + j] = plo;
        s[M + h + j] = phi;
    }
}

#if defined(__x86_64__)
// Eight 32-bit entries as they lie.
__attribute__((target("avx2"))) inline __m256i Load8(const int* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// p[7], p[6], .. p[0].
__attribute__((target("avx2"))) inline __m256i Reversed8(const int* p) {
    return _mm256_permutevar8x32_epi32(Load8(p), _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// Adds the products of the even 32-bit entries of x and w to even, those of the odd entries to
// odd: signed 32 x 32 -> 64-bit products, 64-bit additions. xOdd is x shifted down by 32.
__attribute__((target("avx2"))) inline void AddProducts(__m256i x, __m256i xOdd, __m256i w, __m256i& even,
                                                        __m256i& odd) {
    even = _mm256_add_epi64(even, _mm256_mul_epi32(x, w));
    odd = _mm256_add_epi64(odd, _mm256_mul_epi32(xOdd, _mm256_srli_epi64(w, 32)));
}

// Even and odd lanes rejoined: the sums of entries 0..3 and 4..7, in entry order.
__attribute__((target("avx2"))) inline void Rejoin(__m256i even, __m256i odd, __m256i& first,
                                                   __m256i& second) {
    const __m256i a = _mm256_unpacklo_epi64(even, odd); // 0 1 4 5
    const __m256i b = _mm256_unpackhi_epi64(even, odd); // 2 3 6 7
    first = _mm256_permute2x128_si256(a, b, 0x20);
    second = _mm256_permute2x128_si256(a, b, 0x31);
}

__attribute__((target("avx2"))) inline void Store4x64(int64_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Four 64-bit lanes stored at p[3], p[2], p[1], p[0].
__attribute__((target("avx2"))) inline void Store4x64Reversed(int64_t* p, __m256i v) {
    Store4x64(p, _mm256_permute4x64_epi64(v, _MM_SHUFFLE(0, 1, 2, 3)));
}

// The sums eight history entries i = g .. g+7 at a time. The upper-half sums run down the
// history (s[h + j] takes history[a + h - 1 - j]), so with i = h - 1 - j they share the lower
// half's history entries and take the window in reverse: s[M - 1 - i] sums history[a + i + m]
// times window[f + M - 1 - i + m], and s[2M - 1 - i] sums history[a + h + i + m] times
// window[f2 + M - 1 - i + m]. Eight entries load as they lie (no widening), multiplied as even
// and odd lanes; only the reversed window needs a permutation.
template <int M>
__attribute__((target("avx2"))) void FixedSumsAvx2(const int* history, const int* window, int a, int f,
                                                   int64_t* s) {
    const int N = 16 * M;
    const int h = M / 2;
    const int step = 2 * M;
    const int f2 = (f + M) & (N - 1);
    for (int g = 0; g < h; g += 8) {
        __m256i lo[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
        __m256i hi[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
        __m256i plo[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
        __m256i phi[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
        for (int m = 0; m < 8 * step; m += step) {
            const __m256i x = Load8(history + a + g + m);
            const __m256i xOdd = _mm256_srli_epi64(x, 32);
            AddProducts(x, xOdd, Load8(window + f + g + m), lo[0], lo[1]);
            AddProducts(x, xOdd, Reversed8(window + f + M - 8 - g + m), hi[0], hi[1]);
            const __m256i y = Load8(history + a + h + g + m);
            const __m256i yOdd = _mm256_srli_epi64(y, 32);
            AddProducts(y, yOdd, Load8(window + f2 + g + m), plo[0], plo[1]);
            AddProducts(y, yOdd, Reversed8(window + f2 + M - 8 - g + m), phi[0], phi[1]);
        }
        __m256i first;
        __m256i second;
        Rejoin(lo[0], lo[1], first, second);
        Store4x64(s + g, first);
        Store4x64(s + g + 4, second);
        Rejoin(plo[0], plo[1], first, second);
        Store4x64(s + M + g, first);
        Store4x64(s + M + g + 4, second);
        // Entries i = g .. g+7 of the reversed sums land at M - 1 - i (and 2M - 1 - i) downwards.
        Rejoin(hi[0], hi[1], first, second);
        Store4x64Reversed(s + M - 4 - g, first);
        Store4x64Reversed(s + M - 8 - g, second);
        Rejoin(phi[0], phi[1], first, second);
        Store4x64Reversed(s + 2 * M - 4 - g, first);
        Store4x64Reversed(s + 2 * M - 8 - g, second);
    }
}

// The block's history entries four at a time: differences and sums of the transform outputs
// y[n] and y[M-1-n] in 64 bits, clamped to the history width as the plain loop does.
template <int M>
__attribute__((target("avx2"))) void HistoryAvx2(const int* y, int* history, unsigned historyBits) {
    const int h = M / 2;
    const int64_t hi = (int64_t{1} << (historyBits - 1)) - 1;
    for (int n = 0; n < h; n += 4) {
        const __m256i a = ktl_avx2::Load4(y + n);
        const __m256i b = ktl_avx2::Load4Reversed(y + M - 4 - n);
        ktl_avx2::StoreLow32(history + n, ktl_avx2::ClampLanes(_mm256_sub_epi64(a, b), -hi - 1, hi));
        ktl_avx2::StoreLow32(history + h + n, ktl_avx2::ClampLanes(_mm256_add_epi64(a, b), -hi - 1, hi));
    }
}

// Outputs and new partial sums from the sums, four at a time: the carried partial sum times
// 2^frac plus the output sum stays below 2^31 * 2^21 + 2^49 < 2^53, well inside the range of
// the shift.
template <int M>
__attribute__((target("avx2"))) void FinishAvx2(const int64_t* s, int shift, int* partial, int* out) {
    const int frac = M == 32 ? 21 : 20;
    const int64_t outRound = int64_t{1} << (frac - 1 + shift);
    for (int j = 0; j < M; j += 4) {
        const __m256i acc = _mm256_add_epi64(_mm256_slli_epi64(ktl_avx2::Load4(partial + j), frac),
                                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j)));
        ktl_avx2::StoreLow32(out + j, ktl_avx2::ClampLanes(ktl_avx2::RoundShift(acc, outRound, frac + shift),
                                                           -0x800000, 0x7FFFFF));
    }
    const int64_t round = int64_t{1} << (frac - 1);
    for (int j = 0; j < M; j += 4)
        ktl_avx2::StoreLow32(
            partial + j, ktl_avx2::RoundShift(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + M + j)),
                                              round, frac));
}
#endif

template <int M>
void FixedBlock(const int* y, int* history, int* partial, int& index, const int* window, int shift,
                unsigned historyBits, int* out, bool vector) {
    const int N = 16 * M;
    const int h = M / 2;
    const int step = 2 * M;
    const int frac = M == 32 ? 21 : 20; // window fraction bits beyond Q23
    const int e = index;
    const int a = e & M;
    const int f = ((N - e) & (0x1000 - step)) + 2 * a;
    index = (e - M) & (N - 1);
    int64_t s[2 * M];
#if defined(__x86_64__)
    if (vector) {
        HistoryAvx2<M>(y, history + e, historyBits);
        FixedSumsAvx2<M>(history, window, a, f, s);
        FinishAvx2<M>(s, shift, partial, out);
        return;
    }
#endif
    (void)vector;
    for (int n = 0; n < h; ++n) {
        history[e + n] = ktl_q23::Clamp(int64_t{y[n]} - y[M - 1 - n], historyBits);
        history[e + h + n] = ktl_q23::Clamp(int64_t{y[n]} + y[M - 1 - n], historyBits);
    }
    FixedSumsPortable<M>(history, window, a, f, s);
    const int64_t outRound = int64_t{1} << (frac - 1 + shift);
    for (int j = 0; j < M; ++j) {
        const int64_t acc = static_cast<int64_t>(partial[j]) * (int64_t{1} << frac) + s[j];
        out[j] = ktl_q23::Clamp((acc + outRound) >> (frac + shift));
    }
    const int64_t round = int64_t{1} << (frac - 1);
    for (int j = 0; j < M; ++j)
        partial[j] = static_cast<int32_t>(static_cast<uint32_t>((s[M + j] + round) >> frac));
}

// One 32-band block's step around the 512-entry ring: the entry its history row goes to (returned),
// the history offset a and window offset f of its sums; the index moves back one block.
inline int NextRingBlock32(int& index, int& a, int& f) {
    const int e = index;
    a = e & 32;
    f = ((512 - e) & (0x1000 - 64)) + 2 * a;
    index = (e - 32) & 511;
    return e;
}

#if defined(__x86_64__)
// Transposes eight rows of eight 32-bit entries: afterwards v[i] holds entry i of every former
// row, row r's at position r.
__attribute__((target("avx2"))) inline void Transpose8x8(__m256i* v) {
    __m256i t[8];
    for (int r = 0; r < 8; r += 2) {
        t[r] = _mm256_unpacklo_epi32(v[r], v[r + 1]);     // entries 0 1 | 4 5 of rows r, r+1
        t[r + 1] = _mm256_unpackhi_epi32(v[r], v[r + 1]); // entries 2 3 | 6 7
    }
    __m256i u[8];
    for (int q = 0; q < 8; q += 4) {
        u[q] = _mm256_unpacklo_epi64(t[q], t[q + 2]);         // entry 0 | 4 of rows q .. q+3
        u[q + 1] = _mm256_unpackhi_epi64(t[q], t[q + 2]);     // entry 1 | 5
        u[q + 2] = _mm256_unpacklo_epi64(t[q + 1], t[q + 3]); // entry 2 | 6
        u[q + 3] = _mm256_unpackhi_epi64(t[q + 1], t[q + 3]); // entry 3 | 7
    }
    for (int i = 0; i < 4; ++i) {
        v[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
        v[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
}

// Eight 32-band blocks from their side-by-side transform outputs. The history entries of all
// eight are formed at once across the lanes (every output within 24 bits, so the 32-bit sums
// and differences are exact) and transposed into block rows; each block's row then goes into
// the ring just before that block's sums, because later blocks overwrite entries that earlier
// blocks still read.
__attribute__((target("avx2"))) void FixedBlocks32Lanes8Avx2(const int* t, int* history, int* partial,
                                                             int& index, const int* window, int* out) {
    const __m256i lo = _mm256_set1_epi32(-0x800000);
    const __m256i hi = _mm256_set1_epi32(0x7FFFFF);
    alignas(32) int rows[8][32];
    for (int half = 0; half < 16; half += 8) {
        __m256i d[8];
        __m256i s[8];
        for (int i = 0; i < 8; ++i) {
            const __m256i x = Load8(t + 8 * (half + i));
            const __m256i y = Load8(t + 8 * (31 - half - i));
            d[i] = _mm256_min_epi32(_mm256_max_epi32(_mm256_sub_epi32(x, y), lo), hi);
            s[i] = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(x, y), lo), hi);
        }
        Transpose8x8(d);
        Transpose8x8(s);
        for (int j = 0; j < 8; ++j) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(rows[j] + half), d[j]);
            _mm256_store_si256(reinterpret_cast<__m256i*>(rows[j] + 16 + half), s[j]);
        }
    }
    for (int j = 0; j < 8; ++j) {
        int a, f;
        const int e = NextRingBlock32(index, a, f);
        std::memcpy(history + e, rows[j], sizeof rows[j]);
        int64_t sums[64];
        FixedSumsAvx2<32>(history, window, a, f, sums);
        FinishAvx2<32>(sums, 0, partial, out + 32 * j);
    }
}
#endif

} // namespace

void SynthesizeFixedBlock(int bands, const int* y, int* history, int* partial, int& index, const int* window,
                          int shift, unsigned historyBits, int* out) {
    const bool vector = UseVectorForms();
    if (bands == 32)
        FixedBlock<32>(y, history, partial, index, window, shift, historyBits, out, vector);
    else
        FixedBlock<64>(y, history, partial, index, window, shift, historyBits, out, vector);
}

void SynthesizeFixedBlocks32Lanes8(const int* t, int* history, int* partial, int& index, const int* window,
                                   int* out) {
#if defined(__x86_64__)
    if (UseVectorForms()) {
        FixedBlocks32Lanes8Avx2(t, history, partial, index, window, out);
        return;
    }
#endif
    int y[32];
    for (int j = 0; j < 8; ++j) {
        for (int k = 0; k < 32; ++k)
            y[k] = t[8 * k + j];
        FixedBlock<32>(y, history, partial, index, window, 0, 24, out + 32 * j, false);
    }
}

namespace {

inline int FloatToPcm(float v) {
    if (v < -8388608.0f) v = -8388608.0f;
    if (v > 8388607.0f) v = 8388607.0f;
    return static_cast<int>(std::floor(v + 0.5f));
}

#if defined(__SSE2__)
// FloatToPcm of four lanes: the same clamp, the same single-precision v + 0.5, and floor formed
// from the truncated value (exact: every clamped value lies within +-2^23 + 1), stepped down by
// one where truncation went up.
inline __m128i FloatToPcm4(__m128 v) {
    v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-8388608.0f)), _mm_set1_ps(8388607.0f));
    const __m128 t = _mm_add_ps(v, _mm_set1_ps(0.5f));
    const __m128i i = _mm_cvttps_epi32(t);
    const __m128 up = _mm_cmpgt_ps(_mm_cvtepi32_ps(i), t);
    return _mm_add_epi32(i, _mm_castps_si128(up));
}

// The eight-tap sums of the float bank four outputs at a time. Each lane adds its own products in
// the order the plain loops add them (the carried partial sum, then m = 0, 1, .. 7), in single
// precision without fused multiply-adds, so every lane's result is bit for bit the plain one.
// The descending history of the upper halves is loaded four at a time and reversed.
void FloatSumsSse(int M, const float* history, const float* window, int a, int f, float* partial, int* out) {
    const int N = 16 * M;
    const int h = M / 2;
    const int step = 2 * M;
    const auto reversed = [](const float* p) {
        const __m128 v = _mm_loadu_ps(p);
        return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
    };
    for (int j = 0; j < h; j += 4) {
        __m128 l = _mm_loadu_ps(partial + j);
        __m128 u = _mm_loadu_ps(partial + h + j);
        for (int m = 0; m < 8 * step; m += step) {
            l = _mm_add_ps(l,
                           _mm_mul_ps(_mm_loadu_ps(window + f + j + m), _mm_loadu_ps(history + a + j + m)));
            u = _mm_add_ps(
                u, _mm_mul_ps(_mm_loadu_ps(window + f + h + j + m), reversed(history + a + h - 4 - j + m)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), FloatToPcm4(l));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + h + j), FloatToPcm4(u));
    }
    const int f2 = (f + M) & (N - 1);
    for (int j = 0; j < h; j += 4) {
        __m128 l = _mm_setzero_ps();
        __m128 u = _mm_setzero_ps();
        for (int m = 0; m < 8 * step; m += step) {
            l = _mm_add_ps(
                l, _mm_mul_ps(_mm_loadu_ps(window + f2 + j + m), _mm_loadu_ps(history + a + h + j + m)));
            u = _mm_add_ps(
                u, _mm_mul_ps(_mm_loadu_ps(window + f2 + h + j + m), reversed(history + a + M - 4 - j + m)));
        }
        _mm_storeu_ps(partial + j, l);
        _mm_storeu_ps(partial + h + j, u);
    }
}
#endif

#if defined(__x86_64__)
// FloatToPcm of eight lanes, as FloatToPcm4 forms it.
__attribute__((target("avx2"))) inline __m256i FloatToPcm8(__m256 v) {
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-8388608.0f)), _mm256_set1_ps(8388607.0f));
    const __m256 t = _mm256_add_ps(v, _mm256_set1_ps(0.5f));
    const __m256i i = _mm256_cvttps_epi32(t);
    const __m256 up = _mm256_cmp_ps(_mm256_cvtepi32_ps(i), t, _CMP_GT_OQ);
    return _mm256_add_epi32(i, _mm256_castps_si256(up));
}

// p[7], p[6], .. p[0].
__attribute__((target("avx2"))) inline __m256 Reversed8(const float* p) {
    return _mm256_permutevar8x32_ps(_mm256_loadu_ps(p), _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// The float bank's sums eight outputs at a time, each lane adding its products in the plain
// loops' order (the carried partial sum, then m = 0, 1, .. 7) with separate single-precision
// multiplies and adds, so every lane gives the plain loops' bits. Needs M / 2 a multiple of 8.
template <int M>
__attribute__((target("avx2"))) void FloatSumsAvx2(const float* history, const float* window, int a, int f,
                                                   float* partial, int* out) {
    const int N = 16 * M;
    const int h = M / 2;
    const int step = 2 * M;
    for (int j = 0; j < h; j += 8) {
        __m256 l = _mm256_loadu_ps(partial + j);
        __m256 u = _mm256_loadu_ps(partial + h + j);
        for (int m = 0; m < 8 * step; m += step) {
            l = _mm256_add_ps(
                l, _mm256_mul_ps(_mm256_loadu_ps(window + f + j + m), _mm256_loadu_ps(history + a + j + m)));
            u = _mm256_add_ps(u, _mm256_mul_ps(_mm256_loadu_ps(window + f + h + j + m),
                                               Reversed8(history + a + h - 8 - j + m)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), FloatToPcm8(l));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + h + j), FloatToPcm8(u));
    }
    const int f2 = (f + M) & (N - 1);
    for (int j = 0; j < h; j += 8) {
        __m256 l = _mm256_setzero_ps();
        __m256 u = _mm256_setzero_ps();
        for (int m = 0; m < 8 * step; m += step) {
            l = _mm256_add_ps(l, _mm256_mul_ps(_mm256_loadu_ps(window + f2 + j + m),
                                               _mm256_loadu_ps(history + a + h + j + m)));
            u = _mm256_add_ps(u, _mm256_mul_ps(_mm256_loadu_ps(window + f2 + h + j + m),
                                               Reversed8(history + a + M - 8 - j + m)));
        }
        _mm256_storeu_ps(partial + j, l);
        _mm256_storeu_ps(partial + h + j, u);
    }
}

// The history rows of eight 32-band float blocks from their side-by-side transform outputs (entry
// k of block j at t[stride k + j]): the entries y[n] - y[31-n] and y[n] + y[31-n] of all eight
// formed at once across the lanes (the plain step's single-precision subtraction and addition in
// every lane), transposed into block rows.
__attribute__((target("avx2"))) inline void FloatBlockRows8(const float* t, int stride, float (*rows)[32]) {
    for (int half = 0; half < 16; half += 8) {
        __m256i d[8];
        __m256i s[8];
        for (int i = 0; i < 8; ++i) {
            const __m256 x = _mm256_loadu_ps(t + stride * (half + i));
            const __m256 y = _mm256_loadu_ps(t + stride * (31 - half - i));
            d[i] = _mm256_castps_si256(_mm256_sub_ps(x, y));
            s[i] = _mm256_castps_si256(_mm256_add_ps(x, y));
        }
        Transpose8x8(d);
        Transpose8x8(s);
        for (int j = 0; j < 8; ++j) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(rows[j] + half), d[j]);
            _mm256_store_si256(reinterpret_cast<__m256i*>(rows[j] + 16 + half), s[j]);
        }
    }
}

// Eight 32-band float blocks: each block's history row goes into the ring just before that
// block's sums, because later blocks overwrite entries that earlier blocks still read.
__attribute__((target("avx2"))) void FloatBlocks32Lanes8Avx2(const float* t, float* history, float* partial,
                                                             int& index, const float* window, int* out) {
    alignas(32) float rows[8][32];
    FloatBlockRows8(t, 8, rows);
    for (int j = 0; j < 8; ++j) {
        int a, f;
        const int e = NextRingBlock32(index, a, f);
        std::memcpy(history + e, rows[j], sizeof rows[j]);
        FloatSumsAvx2<32>(history, window, a, f, partial, out + 32 * j);
    }
}

KTL_AVX512_CODE_BEGIN

// FloatToPcm of sixteen lanes, as FloatToPcm4 forms it (one less where truncation went up).
__attribute__((target("avx512f,avx512dq"))) inline __m512i FloatToPcm16(__m512 v) {
    v = _mm512_min_ps(_mm512_max_ps(v, _mm512_set1_ps(-8388608.0f)), _mm512_set1_ps(8388607.0f));
    const __m512 t = _mm512_add_ps(v, _mm512_set1_ps(0.5f));
    const __m512i i = _mm512_cvttps_epi32(t);
    const __mmask16 up = _mm512_cmp_ps_mask(_mm512_cvtepi32_ps(i), t, _CMP_GT_OQ);
    return _mm512_mask_sub_epi32(i, up, i, _mm512_set1_epi32(1));
}

// p[15], p[14], .. p[0].
__attribute__((target("avx512f,avx512dq"))) inline __m512 Reversed16(const float* p) {
    return _mm512_permutexvar_ps(_mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                 _mm512_loadu_ps(p));
}

// The 32-band float sums sixteen outputs at a time: each half of the block in one register, every
// lane adding its products in the plain loops' order (the carried partial sum, then m = 0, 1,
// .. 7) with separate single-precision multiplies and adds, so every lane gives the plain loops'
// bits.
__attribute__((target("avx512f,avx512dq"))) inline void
FloatSums32Avx512(const float* history, const float* window, int a, int f, float* partial, int* out) {
    constexpr int h = 16;
    constexpr int step = 64;
    __m512 l = _mm512_loadu_ps(partial);
    __m512 u = _mm512_loadu_ps(partial + h);
    const int f2 = (f + 32) & 511;
    __m512 l2 = _mm512_setzero_ps();
    __m512 u2 = _mm512_setzero_ps();
    for (int m = 0; m < 8 * step; m += step) {
        l = _mm512_add_ps(l,
                          _mm512_mul_ps(_mm512_loadu_ps(window + f + m), _mm512_loadu_ps(history + a + m)));
        u = _mm512_add_ps(u, _mm512_mul_ps(_mm512_loadu_ps(window + f + h + m), Reversed16(history + a + m)));
        l2 = _mm512_add_ps(
            l2, _mm512_mul_ps(_mm512_loadu_ps(window + f2 + m), _mm512_loadu_ps(history + a + h + m)));
        u2 = _mm512_add_ps(
            u2, _mm512_mul_ps(_mm512_loadu_ps(window + f2 + h + m), Reversed16(history + a + h + m)));
    }
    _mm512_storeu_si512(out, FloatToPcm16(l));
    _mm512_storeu_si512(out + h, FloatToPcm16(u));
    _mm512_storeu_ps(partial, l2);
    _mm512_storeu_ps(partial + h, u2);
}

// FloatBlocks32Lanes8Avx2 with the sums in 512-bit registers, entry k of block j at
// t[stride k + j].
__attribute__((target("avx512f,avx512dq"))) void FloatBlocks32Lanes8Avx512(const float* t, int stride,
                                                                           float* history, float* partial,
                                                                           int& index, const float* window,
                                                                           int* out) {
    alignas(32) float rows[8][32];
    FloatBlockRows8(t, stride, rows);
    for (int j = 0; j < 8; ++j) {
        int a, f;
        const int e = NextRingBlock32(index, a, f);
        std::memcpy(history + e, rows[j], sizeof rows[j]);
        FloatSums32Avx512(history, window, a, f, partial, out + 32 * j);
    }
}
KTL_AVX512_CODE_END
#endif

} // namespace

void SynthesizeFloatBlock(int bands, const float* y, float* history, float* partial, int& index,
                          const float* window, int* out) {
    const int M = bands;
    const int N = 16 * M;
    const int h = M / 2;
    const int step = 2 * M;
    const int e = index;
    const int a = e & M;
    const int f = ((N - e) & (0x1000 - step)) + 2 * a;
    index = (e - M) & (N - 1);
    for (int n = 0; n < h; ++n) {
        history[e + n] = y[n] - y[M - 1 - n];
        history[e + h + n] = y[n] + y[M - 1 - n];
    }
#if defined(__x86_64__)
    if (M == 32 && UseAvx512Forms()) {
        FloatSums32Avx512(history, window, a, f, partial, out);
        return;
    }
    if (UseVectorForms() && (M == 32 || M == 64)) {
        if (M == 32)
            FloatSumsAvx2<32>(history, window, a, f, partial, out);
        else
            FloatSumsAvx2<64>(history, window, a, f, partial, out);
        return;
    }
#endif
#if defined(__SSE2__)
    if (h % 4 == 0) {
        FloatSumsSse(M, history, window, a, f, partial, out);
        return;
    }
#endif
    for (int j = 0; j < h; ++j) {
        float lo = partial[j];
        float hi = partial[h + j];
        for (int m = 0; m < 8 * step; m += step) {
            lo += window[f + j + m] * history[a + j + m];
            hi += window[f + h + j + m] * history[a + h - 1 - j + m];
        }
        out[j] = FloatToPcm(lo);
        out[h + j] = FloatToPcm(hi);
    }
    const int f2 = (f + M) & (N - 1);
    for (int j = 0; j < h; ++j) {
        float lo = 0.0f;
        float hi = 0.0f;
        for (int m = 0; m < 8 * step; m += step) {
            lo += window[f2 + j + m] * history[a + h + j + m];
            hi += window[f2 + h + j + m] * history[a + M - 1 - j + m];
        }
        partial[j] = lo;
        partial[h + j] = hi;
    }
}

namespace {
// W 32-band float blocks whose transform outputs lie side by side (entry k of block j at
// t[W k + j]), gathered and synthesised one block at a time.
void FloatBlocksOneByOne(int W, const float* t, float* history, float* partial, int& index,
                         const float* window, int* out) {
    float y[32];
    for (int j = 0; j < W; ++j) {
        for (int k = 0; k < 32; ++k)
            y[k] = t[W * k + j];
        SynthesizeFloatBlock(32, y, history, partial, index, window, out + 32 * j);
    }
}
} // namespace

void SynthesizeFloatBlocks32Lanes8(const float* t, float* history, float* partial, int& index,
                                   const float* window, int* out) {
#if defined(__x86_64__)
    if (UseAvx512Forms()) {
        FloatBlocks32Lanes8Avx512(t, 8, history, partial, index, window, out);
        return;
    }
    if (UseVectorForms()) {
        FloatBlocks32Lanes8Avx2(t, history, partial, index, window, out);
        return;
    }
#endif
    FloatBlocksOneByOne(8, t, history, partial, index, window, out);
}

void SynthesizeFloatBlocks32Lanes16(const float* t, float* history, float* partial, int& index,
                                    const float* window, int* out) {
#if defined(__x86_64__)
    if (UseAvx512Forms()) {
        // Blocks 0 .. 7 from lanes 0 .. 7, then blocks 8 .. 15 from lanes 8 .. 15.
        FloatBlocks32Lanes8Avx512(t, 16, history, partial, index, window, out);
        FloatBlocks32Lanes8Avx512(t + 8, 16, history, partial, index, window, out + 32 * 8);
        return;
    }
#endif
    FloatBlocksOneByOne(16, t, history, partial, index, window, out);
}
