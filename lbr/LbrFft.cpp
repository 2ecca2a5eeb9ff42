#include "lbr/internal/LbrFft.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <numbers>
#include <utility>

#include "streamformat/CpuFeatures.h"

namespace {

constexpr float kTwoPi = 6.283186f; // 2 pi as the tables take it

// Twiddle of angle pi t / N read from tables of 2N points: (cos, sin) entry t for t <= N/2, else
// (-cos, sin) entry N - t.
void halfTurnTwiddle(const std::vector<float>& cosine, const std::vector<float>& sine, int t, int N, float& c,
                     float& s) {
    if (t <= N / 2) {
        c = cosine[t];
        s = sine[t];
    } else {
        c = -cosine[N - t];
        s = sine[N - t];
    }
}

bool prepared(const LbrFftTables& tables, int m) {
    return m >= 0 && m <= kLbrFftMaxOrder && !tables.bitReverse[m].empty();
}

// The twiddles of the complex FFT of N points, stage by stage (LbrFftTables::stageTwiddle), read
// from the half-turn tables of 4N points.
std::vector<float> stageTwiddles(const std::vector<float>& cosine, const std::vector<float>& sine, int N) {
    std::vector<float> out;
    for (int L = 2; L <= N; L <<= 1) {
        const int half = L / 2;
        const int step = 2 * N / L;
        const size_t at = out.size();
        out.resize(at + 4 * static_cast<size_t>(half));
        for (int k = 0; k < half; ++k) {
            float c, s;
            halfTurnTwiddle(cosine, sine, k * step, N, c, s);
            out[at + 2 * k] = c;
            out[at + 2 * k + 1] = c;
            out[at + 2 * half + 2 * k] = s;
            out[at + 2 * half + 2 * k + 1] = -s;
        }
    }
    return out;
}

// The butterflies of complex pairs k and k + 1 of a block: b twiddled by (c, s) is
// (br c + bi s, bi c - br s), then a' = a + bt, b' = a - bt. `c` holds (c, c) per pair, `s`
// (s, -s): bi c + br (-s) equals bi c - br s exactly, so every lane rounds as the plain sum does.
inline void butterflyTwo(float* a, float* b, const float* c, const float* s) {
#if defined(__SSE2__)
    const __m128 va = _mm_loadu_ps(a);
    const __m128 vb = _mm_loadu_ps(b);
    const __m128 swapped = _mm_shuffle_ps(vb, vb, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128 t = _mm_add_ps(_mm_mul_ps(vb, _mm_loadu_ps(c)), _mm_mul_ps(swapped, _mm_loadu_ps(s)));
    _mm_storeu_ps(b, _mm_sub_ps(va, t));
    _mm_storeu_ps(a, _mm_add_ps(va, t));
#else
    for (int p = 0; p < 4; p += 2) {
        const float re = b[p] * c[p] + b[p + 1] * s[p];
        const float im = b[p + 1] * c[p + 1] + b[p] * s[p + 1];
        b[p] = a[p] - re;
        b[p + 1] = a[p + 1] - im;
        a[p] = a[p] + re;
        a[p + 1] = a[p + 1] + im;
    }
#endif
}

// Two stages at once, spans L and 2L (half h = L/2 >= 2), on pairs k and k + 1 of the four
// quarters p0..p3 of a 2L block: the span-L butterflies (p0, p1) and (p2, p3) with twiddle k of
// their stage, then the span-2L ones (p0, p2) with twiddle k and (p1, p3) with twiddle k + h of
// theirs. The same butterflies as two passes, without storing between them.
inline void butterflyFour(float* p0, float* p1, float* p2, float* p3, const float* c1, const float* s1,
                          const float* c2, const float* s2, const float* c3, const float* s3) {
#if defined(__SSE2__)
    const auto twiddled = [](__m128 b, const float* c, const float* s) {
        const __m128 swapped = _mm_shuffle_ps(b, b, _MM_SHUFFLE(2, 3, 0, 1));
        return _mm_add_ps(_mm_mul_ps(b, _mm_loadu_ps(c)), _mm_mul_ps(swapped, _mm_loadu_ps(s)));
    };
    __m128 a0 = _mm_loadu_ps(p0), a1 = _mm_loadu_ps(p1), a2 = _mm_loadu_ps(p2), a3 = _mm_loadu_ps(p3);
    __m128 t = twiddled(a1, c1, s1);
    a1 = _mm_sub_ps(a0, t);
    a0 = _mm_add_ps(a0, t);
    t = twiddled(a3, c1, s1);
    a3 = _mm_sub_ps(a2, t);
    a2 = _mm_add_ps(a2, t);
    t = twiddled(a2, c2, s2);
    _mm_storeu_ps(p2, _mm_sub_ps(a0, t));
    _mm_storeu_ps(p0, _mm_add_ps(a0, t));
    t = twiddled(a3, c3, s3);
    _mm_storeu_ps(p3, _mm_sub_ps(a1, t));
    _mm_storeu_ps(p1, _mm_add_ps(a1, t));
#else
    butterflyTwo(p0, p1, c1, s1);
    butterflyTwo(p2, p3, c1, s1);
    butterflyTwo(p0, p2, c2, s2);
    butterflyTwo(p1, p3, c3, s3);
#endif
}

#if defined(__x86_64__)
// The 256-bit forms of butterflyTwo and butterflyFour: four complex pairs k .. k + 3 a register,
// every lane the same products, sum and differences.
__attribute__((target("avx2"))) inline __m256 twiddledEight(__m256 b, const float* c, const float* s) {
    const __m256 swapped = _mm256_permute_ps(b, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm256_add_ps(_mm256_mul_ps(b, _mm256_loadu_ps(c)), _mm256_mul_ps(swapped, _mm256_loadu_ps(s)));
}

__attribute__((target("avx2"))) inline void butterflyEight(float* a, float* b, const float* c,
                                                           const float* s) {
    const __m256 va = _mm256_loadu_ps(a);
    const __m256 t = twiddledEight(_mm256_loadu_ps(b), c, s);
    _mm256_storeu_ps(b, _mm256_sub_ps(va, t));
    _mm256_storeu_ps(a, _mm256_add_ps(va, t));
}

__attribute__((target("avx2"))) inline void butterflySixteen(float* p0, float* p1, float* p2, float* p3,
                                                             const float* c1, const float* s1,
                                                             const float* c2, const float* s2,
                                                             const float* c3, const float* s3) {
    __m256 a0 = _mm256_loadu_ps(p0), a1 = _mm256_loadu_ps(p1), a2 = _mm256_loadu_ps(p2),
           a3 = _mm256_loadu_ps(p3);
    __m256 t = twiddledEight(a1, c1, s1);
    a1 = _mm256_sub_ps(a0, t);
    a0 = _mm256_add_ps(a0, t);
    t = twiddledEight(a3, c1, s1);
    a3 = _mm256_sub_ps(a2, t);
    a2 = _mm256_add_ps(a2, t);
    t = twiddledEight(a2, c2, s2);
    _mm256_storeu_ps(p2, _mm256_sub_ps(a0, t));
    _mm256_storeu_ps(p0, _mm256_add_ps(a0, t));
    t = twiddledEight(a3, c3, s3);
    _mm256_storeu_ps(p3, _mm256_sub_ps(a1, t));
    _mm256_storeu_ps(p1, _mm256_add_ps(a1, t));
}

struct EightFloats {
    static constexpr int pairs = 4;
    __attribute__((target("avx2"))) static void two(float* a, float* b, const float* c, const float* s) {
        butterflyEight(a, b, c, s);
    }
    __attribute__((target("avx2"))) static void four(float* p0, float* p1, float* p2, float* p3,
                                                     const float* c1, const float* s1, const float* c2,
                                                     const float* s2, const float* c3, const float* s3) {
        butterflySixteen(p0, p1, p2, p3, c1, s1, c2, s2, c3, s3);
    }
};
#endif

struct FourFloats {
    static constexpr int pairs = 2;
    static void two(float* a, float* b, const float* c, const float* s) { butterflyTwo(a, b, c, s); }
    static void four(float* p0, float* p1, float* p2, float* p3, const float* c1, const float* s1,
                     const float* c2, const float* s2, const float* c3, const float* s3) {
        butterflyFour(p0, p1, p2, p3, c1, s1, c2, s2, c3, s3);
    }
};

// The radix-2 stages of span L (half L/2 a multiple of Kit::pairs) up to N, before span `until`:
// each stage and the next in one pass while both fit, Kit::pairs butterflies of a block at a time.
// Returns the span of the next stage.
template <class Kit>
__attribute__((always_inline)) inline int stagesFrom(float* data, const float* twiddle, int N, int L,
                                                     int until) {
    for (; L <= N && L < until; L <<= 1) {
        const int half = L / 2;
        const float* c = twiddle + 4 * (half - 1);
        const float* s = c + 2 * half;
        if (2 * L <= N) {
            // This stage and the next in one pass.
            const float* c2 = twiddle + 4 * (L - 1);
            const float* s2 = c2 + 2 * L;
            for (int start = 0; start < N; start += 2 * L) {
                float* p = data + 2 * start;
                for (int k = 0; k < half; k += Kit::pairs) {
                    Kit::four(p + 2 * k, p + 2 * (k + half), p + 2 * (k + L), p + 2 * (k + L + half),
                              c + 2 * k, s + 2 * k, c2 + 2 * k, s2 + 2 * k, c2 + 2 * (k + half),
                              s2 + 2 * (k + half));
                }
            }
            L <<= 1;
            continue;
        }
        for (int start = 0; start < N; start += L) {
            float* a = data + 2 * start;
            float* b = a + 2 * half;
            for (int k = 0; k < half; k += Kit::pairs)
                Kit::two(a + 2 * k, b + 2 * k, c + 2 * k, s + 2 * k);
        }
    }
    return L;
}

#if defined(__x86_64__)
// The stages of span 8 and up four pairs a register: the same stage pairing and butterflies as
// the 128-bit form.
__attribute__((target("avx2"))) void laterStagesEight(float* data, const float* twiddle, int N) {
    stagesFrom<EightFloats>(data, twiddle, N, 8, N + 1);
}
#endif

// One butterfly of the plain form: b twiddled by (c, s) is (br c + bi s, bi c - br s), then
// a' = a + bt, b' = a - bt.
inline void butterfly(float* a, float* b, float c, float s) {
    const float re = b[0] * c + b[1] * s;
    const float im = b[1] * c - b[0] * s;
    b[0] = a[0] - re;
    b[1] = a[1] - im;
    a[0] = a[0] + re;
    a[1] = a[1] + im;
}

#if defined(__SSE2__)
// The complex values at lo and hi in one register (each read as 8 bytes, 4-byte aligned will do).
inline __m128 pairAt(const float* lo, const float* hi) {
    double l, h;
    std::memcpy(&l, lo, sizeof l);
    std::memcpy(&h, hi, sizeof h);
    return _mm_castpd_ps(_mm_set_pd(h, l));
}
#endif

// Where the first two stages read quartet k's four values, positions 4k .. 4k + 3 once in
// bit-reversed order, from: `pairs` gives positions 4k, 4k + 2 in one register and 4k + 1, 4k + 3 in
// another, `values` all four as eight floats.
struct ReversedSource {
    // From the input in natural order: position 4k + j holds input r + N (j/2 + 2 (j & 1)) / 4, r
    // the reversal of 4k.
    const float* in;
    const int32_t* reverse;
    int quarter;
    int at(int k, int j) const { return reverse[4 * k] + quarter * ((j >> 1) + 2 * (j & 1)); }
#if defined(__SSE2__)
    void pairs(int k, __m128& a, __m128& b) const {
        a = pairAt(in + 2 * at(k, 0), in + 2 * at(k, 2));
        b = pairAt(in + 2 * at(k, 1), in + 2 * at(k, 3));
    }
#else
    void values(int k, float y[8]) const {
        for (int j = 0; j < 4; ++j) {
            y[2 * j] = in[2 * at(k, j)];
            y[2 * j + 1] = in[2 * at(k, j) + 1];
        }
    }
#endif
};

struct OrderedSource {
    // From data already in bit-reversed order.
    const float* in;
#if defined(__SSE2__)
    void pairs(int k, __m128& a, __m128& b) const {
        const float* p = in + 8 * k;
        a = pairAt(p, p + 4);
        b = pairAt(p + 2, p + 6);
    }
#else
    void values(int k, float y[8]) const {
        std::copy(in + 8 * k, in + 8 * k + 8, y);
    }
#endif
};

struct WindowedSource {
    // As ReversedSource, each float i of the input taken as (in[i] - mean) window[i].
    ReversedSource from;
    const float* window;
    float mean;
#if defined(__SSE2__)
    void pairs(int k, __m128& a, __m128& b) const {
        const __m128 m = _mm_set1_ps(mean);
        const auto windowed = [&](int lo, int hi) {
            return _mm_mul_ps(_mm_sub_ps(pairAt(from.in + 2 * lo, from.in + 2 * hi), m),
                              pairAt(window + 2 * lo, window + 2 * hi));
        };
        a = windowed(from.at(k, 0), from.at(k, 2));
        b = windowed(from.at(k, 1), from.at(k, 3));
    }
#else
    void values(int k, float y[8]) const {
        for (int j = 0; j < 4; ++j) {
            for (int f = 0; f < 2; ++f) {
                const int i = 2 * from.at(k, j) + f;
                y[2 * j + f] = (from.in[i] - mean) * window[i];
            }
        }
    }
#endif
};

// The first two stages, spans 2 and 4, of N >= 4 pairs into `out`, quartet k from `source`: the
// span-2 butterflies pair positions 4k, 4k + 1 and 4k + 2, 4k + 3, the span-4 ones pair their
// results 4k, 4k + 2 and 4k + 1, 4k + 3. Quartet k's values are all read before its outputs are
// written, so the ordered source may be `out` itself. Every output is the same products, sums and
// differences as the two stages apart.
template <class Source> void firstStages(const Source& source, const float* twiddle, float* out, int N) {
    const int quarter = N / 4;
    // Span 2: (c, c) at float 0, (s, -s) at 2. Span 4: (c0, c0, c1, c1) at 4, (s0, -s0, s1, -s1) at 8.
    const float* c2 = twiddle;
    const float* s2 = twiddle + 2;
    const float* c4 = twiddle + 4;
    const float* s4 = twiddle + 8;
#if defined(__SSE2__)
    const __m128 cc = _mm_castpd_ps(_mm_load1_pd(reinterpret_cast<const double*>(c2)));
    const __m128 ss = _mm_castpd_ps(_mm_load1_pd(reinterpret_cast<const double*>(s2)));
    const __m128 cq = _mm_loadu_ps(c4), sq = _mm_loadu_ps(s4);
    for (int k = 0; k < quarter; ++k) {
        // Positions 4k, 4k + 2 against 4k + 1, 4k + 3: the two span-2 butterflies.
        __m128 a, b;
        source.pairs(k, a, b);
        const __m128 swapped = _mm_shuffle_ps(b, b, _MM_SHUFFLE(2, 3, 0, 1));
        const __m128 t = _mm_add_ps(_mm_mul_ps(b, cc), _mm_mul_ps(swapped, ss));
        const __m128 sum = _mm_add_ps(a, t), dif = _mm_sub_ps(a, t);
        // Positions 4k, 4k + 1 against 4k + 2, 4k + 3: the two span-4 butterflies.
        const __m128 lo = _mm_movelh_ps(sum, dif);
        const __m128 hi = _mm_movehl_ps(dif, sum);
        const __m128 hiSwapped = _mm_shuffle_ps(hi, hi, _MM_SHUFFLE(2, 3, 0, 1));
        const __m128 u = _mm_add_ps(_mm_mul_ps(hi, cq), _mm_mul_ps(hiSwapped, sq));
        _mm_storeu_ps(out + 8 * k, _mm_add_ps(lo, u));
        _mm_storeu_ps(out + 8 * k + 4, _mm_sub_ps(lo, u));
    }
#else
    for (int k = 0; k < quarter; ++k) {
        float y[8];
        source.values(k, y);
        butterfly(y, y + 2, c2[0], s2[0]);
        butterfly(y + 4, y + 6, c2[0], s2[0]);
        butterfly(y, y + 4, c4[0], s4[0]);
        butterfly(y + 2, y + 6, c4[2], s4[2]);
        std::copy(y, y + 8, out + 8 * k);
    }
#endif
}

#if defined(__x86_64__)
// Each complex value's real and imaginary parts exchanged.
__attribute__((target("avx2"), always_inline)) inline __m256 swapPairs(__m256 v) {
    return _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));
}

// The first three stages, spans 2, 4 and 8, of N >= 8 pairs into `out`, two quartets a pass: the
// span-2 and span-4 butterflies of quartets 2j and 2j + 1 as firstStages does them, one quartet to
// each 128-bit half, then the span-8 butterflies between them (positions 8j + i against
// 8j + 4 + i with twiddle i of that stage) before anything is stored. Both quartets are read
// before positions 8j .. 8j + 7 are written, so the ordered source may be `out` itself. Every lane
// does the products, sums and differences of the stages apart.
template <class Source>
__attribute__((target("avx2"))) void firstThreeStagesEight(const Source& source, const float* twiddle,
                                                           float* out, int N) {
    const __m256 cc = _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(twiddle)));
    const __m256 ss = _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(twiddle + 2)));
    const __m256 cq = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(twiddle + 4));
    const __m256 sq = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(twiddle + 8));
    // Span 8: (c, c) of its four twiddles at float 12, (s, -s) at 20.
    const __m256 c8 = _mm256_loadu_ps(twiddle + 12), s8 = _mm256_loadu_ps(twiddle + 20);
    for (int j = 0; j < N / 8; ++j) {
        __m128 a0, b0, a1, b1;
        source.pairs(2 * j, a0, b0);
        source.pairs(2 * j + 1, a1, b1);
        const __m256 a = _mm256_set_m128(a1, a0), b = _mm256_set_m128(b1, b0);
        const __m256 t = _mm256_add_ps(_mm256_mul_ps(b, cc), _mm256_mul_ps(swapPairs(b), ss));
        const __m256d sum = _mm256_castps_pd(_mm256_add_ps(a, t)),
                      dif = _mm256_castps_pd(_mm256_sub_ps(a, t));
        const __m256 lo = _mm256_castpd_ps(_mm256_unpacklo_pd(sum, dif));
        const __m256 hi = _mm256_castpd_ps(_mm256_unpackhi_pd(sum, dif));
        const __m256 u = _mm256_add_ps(_mm256_mul_ps(hi, cq), _mm256_mul_ps(swapPairs(hi), sq));
        const __m256 plus = _mm256_add_ps(lo, u), minus = _mm256_sub_ps(lo, u);
        // Quartet 2j is (plus, minus) of the low halves, quartet 2j + 1 of the high ones.
        const __m256 q0 = _mm256_permute2f128_ps(plus, minus, 0x20);
        const __m256 q1 = _mm256_permute2f128_ps(plus, minus, 0x31);
        const __m256 v = _mm256_add_ps(_mm256_mul_ps(q1, c8), _mm256_mul_ps(swapPairs(q1), s8));
        _mm256_storeu_ps(out + 16 * j, _mm256_add_ps(q0, v));
        _mm256_storeu_ps(out + 16 * j + 8, _mm256_sub_ps(q0, v));
    }
}

// The stages of span 16 and up four pairs a register.
__attribute__((target("avx2"))) void stagesFromSixteenEight(float* data, const float* twiddle, int N) {
    stagesFrom<EightFloats>(data, twiddle, N, 16, N + 1);
}
#endif

// The complex FFT of N < 4 pairs in place: bit-reversal is the identity, and N = 2 has the one
// span-2 butterfly.
void smallTransform(const float* twiddle, float* data, int N) {
    if (N >= 2) butterfly(data, data + 2, twiddle[0], twiddle[2]);
}

// Puts the N complex values of data into bit-reversed order in place (the tables' reversal of
// their order), exchanging each pair once.
void bitReverseOrder(const int32_t* reverse, float* data, int N) {
    for (int i = 0; i < N; ++i) {
        const int j = reverse[i];
        if (j > i) {
            std::swap(data[2 * i], data[2 * j]);
            std::swap(data[2 * i + 1], data[2 * j + 1]);
        }
    }
}

// The stages of span 8 and up of N >= 4 pairs in place; the processor's 256-bit form where it has one.
void laterStages(const float* twiddle, float* data, int N) {
#if defined(__x86_64__)
    if (UseVectorForms()) {
        laterStagesEight(data, twiddle, N);
        return;
    }
#endif
    stagesFrom<FourFloats>(data, twiddle, N, 8, N + 1);
}

// All stages of N >= 4 pairs into `out`, the first two reading from `source`. Where the
// processor has the 256-bit forms (and N >= 8), the span-8 stage joins the first pass: one pass
// over the data fewer or a paired stage instead of a single one.
template <class Source> void allStages(const Source& source, const float* twiddle, float* out, int N) {
#if defined(__x86_64__) && defined(__SSE2__)
    if (N >= 8 && UseVectorForms()) {
        firstThreeStagesEight(source, twiddle, out, N);
        stagesFromSixteenEight(out, twiddle, N);
        return;
    }
#endif
    firstStages(source, twiddle, out, N);
    laterStages(twiddle, out, N);
}

} // namespace

int hasSSESupport() {
    return 0;
}

int lbr_InitializeFFT(LbrFftTables& tables, int m) {
    if (m < 0 || m > kLbrFftMaxOrder) {
        return -6;
    }
    if (prepared(tables, m)) {
        return 0;
    }
    const int n = 1 << m;
    const int quarter = n / 4;
    std::vector<float> cosine(quarter + 1);
    std::vector<float> sine(quarter + 1);
    for (int i = 0; i <= quarter; ++i) {
        const double angle = static_cast<double>(kTwoPi) * i / n;
        cosine[i] = static_cast<float>(std::cos(angle));
        sine[i] = static_cast<float>(std::sin(angle));
    }
    sine[0] = 0.0f;
    if (n >= 4) {
        cosine[quarter] = 0.0f; // exactly, though the 2 pi taken leaves a trace
    }
    const int half = n / 2;
    std::vector<int32_t> reverse(half + 2);
    const int bits = m - 1;
    for (int i = 0; i < half; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b) {
            r |= ((i >> b) & 1) << (bits - 1 - b);
        }
        reverse[i] = r;
    }
    reverse[half] = half;
    reverse[half + 1] = half + 1;
    tables.cosine[m] = std::move(cosine);
    tables.sine[m] = std::move(sine);
    tables.bitReverse[m] = std::move(reverse);
    tables.stageTwiddle[m] = stageTwiddles(tables.cosine[m], tables.sine[m], half);
    return 0;
}

void lbr_FreeFFT(LbrFftTables& tables) {
    for (int m = 0; m <= kLbrFftMaxOrder; ++m) {
        tables.cosine[m] = {};
        tables.sine[m] = {};
        tables.bitReverse[m] = {};
        tables.stageTwiddle[m] = {};
        tables.hann[m] = {};
        tables.hannSource[m] = nullptr;
    }
}

// Radix-2 decimation in time: a stage of span L combines pairs L/2 apart with the twiddle
// e^(-2 pi i k / L), that is the half-turn index t = 2kN / L. Every butterfly is independent of the
// others of its stage, so a block's are taken several at a time, and the first two stages read the
// input in bit-reversed order instead of reordering it first.
int lbr_ComplexFFTFrom(const LbrFftTables& tables, const float* in, float* out, int m) {
    if (m < 0 || !prepared(tables, m + 1) || in == nullptr || out == nullptr || in == out) {
        return -6;
    }
    const int N = 1 << m;
    const float* twiddle = tables.stageTwiddle[m + 1].data();
    if (N < 4) {
        std::copy(in, in + 2 * N, out);
        smallTransform(twiddle, out, N);
        return 0;
    }
    allStages(ReversedSource{in, tables.bitReverse[m + 1].data(), N / 4}, twiddle, out, N);
    return 0;
}

int lbr_ComplexFFT(const LbrFftTables& tables, float* data, int m) {
    if (m < 0 || !prepared(tables, m + 1) || data == nullptr) {
        return -6;
    }
    const int N = 1 << m;
    const float* twiddle = tables.stageTwiddle[m + 1].data();
    if (N < 4) {
        smallTransform(twiddle, data, N);
        return 0;
    }
    bitReverseOrder(tables.bitReverse[m + 1].data(), data, N);
    allStages(OrderedSource{data}, twiddle, data, N);
    return 0;
}

namespace {

#if defined(__x86_64__)
// The 64-bit pieces 0, 2, 1, 3 of v in the order 0, 1, 2, 3.
__attribute__((target("avx2"), always_inline)) inline __m256 piecesInOrder(__m256 v) {
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Floats 0, 2 .. 14 (even) and 1, 3 .. 15 (odd) of the sixteen at p, in order.
__attribute__((target("avx2"), always_inline)) inline void splitSixteen(const float* p, __m256& even,
                                                                        __m256& odd) {
    const __m256 lo = _mm256_loadu_ps(p), hi = _mm256_loadu_ps(p + 8);
    even = piecesInOrder(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
    odd = piecesInOrder(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
}

// re[i], im[i] interleaved as sixteen floats at p.
__attribute__((target("avx2"), always_inline)) inline void storeSixteen(float* p, __m256 re, __m256 im) {
    const __m256 lo = _mm256_unpacklo_ps(re, im), hi = _mm256_unpackhi_ps(re, im);
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// The split of splitReal eight bins k .. k + 7 and their partners j .. j - 7 at a time while all
// sixteen are distinct, from bin k on; returns the first bin left. Every lane does the statements
// of the four-bin loop.
template <bool kPacked>
__attribute__((target("avx2"))) int splitEight(float* data, const float* cosine, const float* sine, int half,
                                               float scale, int k) {
    const __m256 halfOf = _mm256_set1_ps(0.5f);
    const __m256 factor = _mm256_set1_ps(scale);
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    for (; 2 * k + 14 < half; k += 8) {
        const int j = half - k;
        __m256 are, aim, bre, bim;
        splitSixteen(data + 2 * k, are, aim);
        splitSixteen(data + 2 * (j - 7), bre, bim);
        // Partners in falling order: j, j - 1 .. j - 7.
        bre = _mm256_permutevar8x32_ps(bre, reverse);
        bim = _mm256_permutevar8x32_ps(bim, reverse);
        const __m256 c = _mm256_loadu_ps(cosine + k), s = _mm256_loadu_ps(sine + k);
        const __m256 sumRe = _mm256_mul_ps(halfOf, _mm256_add_ps(are, bre));
        const __m256 sumIm = _mm256_mul_ps(halfOf, _mm256_sub_ps(aim, bim));
        const __m256 difRe = _mm256_mul_ps(halfOf, _mm256_add_ps(aim, bim));
        const __m256 difIm = _mm256_mul_ps(halfOf, _mm256_sub_ps(bre, are));
        const __m256 rotRe = _mm256_add_ps(_mm256_mul_ps(difRe, c), _mm256_mul_ps(difIm, s));
        const __m256 rotIm = _mm256_sub_ps(_mm256_mul_ps(difIm, c), _mm256_mul_ps(difRe, s));
        __m256 kRe = _mm256_add_ps(sumRe, rotRe), kIm = _mm256_add_ps(sumIm, rotIm);
        __m256 jRe = _mm256_sub_ps(sumRe, rotRe), jIm = _mm256_sub_ps(rotIm, sumIm);
        if (kPacked) {
            kRe = _mm256_mul_ps(kRe, factor);
            kIm = _mm256_mul_ps(kIm, factor);
            jRe = _mm256_mul_ps(jRe, factor);
            jIm = _mm256_mul_ps(jIm, factor);
        }
        storeSixteen(data + 2 * k, kRe, kIm);
        // Back to rising order for bins j - 7 .. j.
        storeSixteen(data + 2 * (j - 7), _mm256_permutevar8x32_ps(jRe, reverse),
                     _mm256_permutevar8x32_ps(jIm, reverse));
    }
    return k;
}
#endif

// The real transform of n = 2^m samples from the complex one of their n/2 pairs, in place. Packed
// (the spectrum front end's form), every value below n is then multiplied by `scale` as it is
// stored, and float 1 is the scaled Nyquist value instead of 0.
template <bool kPacked> void splitReal(const LbrFftTables& tables, float* data, int m, float scale) {
    // Split the half-size transform Z of the pairs into the real transform:
    // X[k] = (Z[k] + conj Z[h-k]) / 2 - i e^(-2 pi i k / n) (Z[k] - conj Z[h-k]) / 2.
    const int n = 1 << m;
    const int half = n / 2;
    const float z0re = data[0];
    const float z0im = data[1];
    int k = 1;
#if defined(__SSE2__)
    // Bins k .. k + 3 and their partners j .. j - 3 (all distinct while k + 3 < j - 3), four bins to a
    // register: the twiddle index k <= half / 2 reads (cos, sin) entry k as halfTurnTwiddle does, and
    // every lane does the statements of the plain loop below; -sumIm + rotIm is rotIm - sumIm.
    const float* cosine = tables.cosine[m].data();
    const float* sine = tables.sine[m].data();
#if defined(__x86_64__)
    if (UseVectorForms()) k = splitEight<kPacked>(data, cosine, sine, half, scale, k);
#endif
    const __m128 halfOf = _mm_set1_ps(0.5f);
    const __m128 factor = _mm_set1_ps(scale);
    for (; 2 * k + 6 < half; k += 4) {
        const int j = half - k;
        const __m128 a0 = _mm_loadu_ps(data + 2 * k), a1 = _mm_loadu_ps(data + 2 * k + 4);
        const __m128 b0 = _mm_loadu_ps(data + 2 * (j - 3)), b1 = _mm_loadu_ps(data + 2 * (j - 1));
        const __m128 are = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 aim = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(3, 1, 3, 1));
        // Partners in falling order: j, j - 1, j - 2, j - 3.
        const __m128 bre = _mm_shuffle_ps(b1, b0, _MM_SHUFFLE(0, 2, 0, 2));
        const __m128 bim = _mm_shuffle_ps(b1, b0, _MM_SHUFFLE(1, 3, 1, 3));
        const __m128 c = _mm_loadu_ps(cosine + k), s = _mm_loadu_ps(sine + k);
        const __m128 sumRe = _mm_mul_ps(halfOf, _mm_add_ps(are, bre));
        const __m128 sumIm = _mm_mul_ps(halfOf, _mm_sub_ps(aim, bim));
        const __m128 difRe = _mm_mul_ps(halfOf, _mm_add_ps(aim, bim));
        const __m128 difIm = _mm_mul_ps(halfOf, _mm_sub_ps(bre, are));
        const __m128 rotRe = _mm_add_ps(_mm_mul_ps(difRe, c), _mm_mul_ps(difIm, s));
        const __m128 rotIm = _mm_sub_ps(_mm_mul_ps(difIm, c), _mm_mul_ps(difRe, s));
        const __m128 kRe = _mm_add_ps(sumRe, rotRe), kIm = _mm_add_ps(sumIm, rotIm);
        const __m128 jRe = _mm_sub_ps(sumRe, rotRe), jIm = _mm_sub_ps(rotIm, sumIm);
        const auto scaled = [&](__m128 v) { return kPacked ? _mm_mul_ps(v, factor) : v; };
        _mm_storeu_ps(data + 2 * k, scaled(_mm_unpacklo_ps(kRe, kIm)));
        _mm_storeu_ps(data + 2 * k + 4, scaled(_mm_unpackhi_ps(kRe, kIm)));
        // jRe/jIm lanes 0..3 are bins j .. j - 3: bins j - 1, j go to b1, bins j - 3, j - 2 to b0.
        const __m128 hi = scaled(_mm_unpacklo_ps(jRe, jIm)); // (j), (j - 1)
        const __m128 lo = scaled(_mm_unpackhi_ps(jRe, jIm)); // (j - 2), (j - 3)
        _mm_storeu_ps(data + 2 * (j - 1), _mm_shuffle_ps(hi, hi, _MM_SHUFFLE(1, 0, 3, 2)));
        _mm_storeu_ps(data + 2 * (j - 3), _mm_shuffle_ps(lo, lo, _MM_SHUFFLE(1, 0, 3, 2)));
    }
#endif
    for (; 2 * k <= half; ++k) {
        const int j = half - k;
        float c, s;
        halfTurnTwiddle(tables.cosine[m], tables.sine[m], k, half, c, s);
        const float are = data[2 * k], aim = data[2 * k + 1];
        const float bre = data[2 * j], bim = data[2 * j + 1];
        const float sumRe = 0.5f * (are + bre), sumIm = 0.5f * (aim - bim);
        const float difRe = 0.5f * (aim + bim), difIm = 0.5f * (bre - are);
        // -i (Z[k] - conj Z[j]) / 2 = (difRe, difIm); rotate by e^(-i theta) = (c, -s).
        const float rotRe = difRe * c + difIm * s;
        const float rotIm = difIm * c - difRe * s;
        const auto scaled = [&](float v) { return kPacked ? v * scale : v; };
        data[2 * k] = scaled(sumRe + rotRe);
        data[2 * k + 1] = scaled(sumIm + rotIm);
        if (j != k) {
            // Bin j: the same terms with Z[k], Z[j] exchanged, e^(-2 pi i j / n) = -(c, s) conjugated.
            data[2 * j] = scaled(sumRe - rotRe);
            data[2 * j + 1] = scaled(-sumIm + rotIm);
        }
    }
    const float nyquist = z0re - z0im;
    data[0] = kPacked ? (z0re + z0im) * scale : z0re + z0im;
    data[1] = kPacked ? scale * nyquist : 0.0f;
    data[n] = nyquist;
    data[n + 1] = 0.0f;
}

// Checks of a real transform of 2^m samples: 0, or -6.
int realChecks(const LbrFftTables& tables, const float* data, int m) {
    if (data == nullptr || m < 0 || m > kLbrFftMaxOrder) return -6;
    return m == 0 || prepared(tables, m) ? 0 : -6;
}

} // namespace

int lbr_RealFFT(const LbrFftTables& tables, float* data, int m) {
    if (realChecks(tables, data, m) != 0) {
        return -6;
    }
    if (m == 0) {
        data[1] = 0.0f;
        data[2] = 0.0f;
        return 0;
    }
    const int status = lbr_ComplexFFT(tables, data, m - 1);
    if (status != 0) {
        return status;
    }
    splitReal<false>(tables, data, m, 1.0f);
    return 0;
}

int lbr_RealFFTFrom(const LbrFftTables& tables, const float* in, float* out, int m) {
    if (realChecks(tables, out, m) != 0 || in == nullptr || in == out) {
        return -6;
    }
    if (m == 0) {
        out[0] = in[0];
        out[1] = 0.0f;
        out[2] = 0.0f;
        return 0;
    }
    const int status = lbr_ComplexFFTFrom(tables, in, out, m - 1);
    if (status != 0) {
        return status;
    }
    splitReal<false>(tables, out, m, 1.0f);
    return 0;
}

int lbr_PackedSpectrum(const LbrFftTables& tables, const float* in, float mean, const float* window,
                       float scale, float* out, int m) {
    if (realChecks(tables, out, m) != 0 || m < 1 || in == nullptr || window == nullptr || in == out) {
        return -6;
    }
    const int N = 1 << (m - 1);
    const float* twiddle = tables.stageTwiddle[m].data();
    if (N < 4) {
        for (int i = 0; i < 2 * N; ++i)
            out[i] = (in[i] - mean) * window[i];
        smallTransform(twiddle, out, N);
    } else {
        allStages(WindowedSource{{in, tables.bitReverse[m].data(), N / 4}, window, mean}, twiddle, out, N);
    }
    splitReal<true>(tables, out, m, scale);
    return 0;
}

const float* lbr_Cos192() {
    static const std::vector<float> table = [] {
        std::vector<float> t(192);
        for (int k = 0; k < 192; ++k) {
            t[k] = static_cast<float>(std::cos(2.0 * std::numbers::pi * k / 192.0));
        }
        return t;
    }();
    return table.data();
}

namespace {

constexpr float kSin60 = 0.8660254037844386f;

// One stage of the Stockham mixed-radix transform: the current length `length` at stride
// `stride` splits into `radix` interleaved parts; each output is multiplied by the conjugate
// twiddle of index (p u stride) of the n-point table.
void mixedRadixStage(const float* x, float* y, const std::vector<float>& twiddle, int n, int length,
                     int stride, int radix) {
    const int m = length / radix;
    for (int p = 0; p < m; ++p) {
        for (int q = 0; q < stride; ++q) {
            float are[3], aim[3];
            for (int r = 0; r < radix; ++r) {
                const int at = q + stride * (p + r * m);
                are[r] = x[2 * at];
                aim[r] = x[2 * at + 1];
            }
            float bre[3], bim[3];
            if (radix == 2) {
                bre[0] = are[0] + are[1];
                bim[0] = aim[0] + aim[1];
                bre[1] = are[0] - are[1];
                bim[1] = aim[0] - aim[1];
            } else {
                const float sre = are[1] + are[2], sim = aim[1] + aim[2];
                const float dre = kSin60 * (are[1] - are[2]), dim = kSin60 * (aim[1] - aim[2]);
                const float tre = are[0] - 0.5f * sre, tim = aim[0] - 0.5f * sim;
                bre[0] = are[0] + sre;
                bim[0] = aim[0] + sim;
                bre[1] = tre + dim; // t - i d
                bim[1] = tim - dre;
                bre[2] = tre - dim; // t + i d
                bim[2] = tim + dre;
            }
            for (int u = 0; u < radix; ++u) {
                const int index = (p * u * stride) % n;
                const float c = twiddle[2 * index];
                const float s = twiddle[2 * index + 1];
                const int at = q + stride * (radix * p + u);
                y[2 * at] = bre[u] * c + bim[u] * s;
                y[2 * at + 1] = bim[u] * c - bre[u] * s;
            }
        }
    }
}

} // namespace

int lbr_ComplexFFT_non2N(LbrMixedRadixState& state, float* data, int n) {
    if (data == nullptr || n <= 0 || 192 % n != 0) {
        return -6;
    }
    if (state.size != n) {
        const float* cos192 = lbr_Cos192();
        const int step = 192 / n;
        state.work.assign(2 * n, 0.0f);
        state.twiddle.resize(2 * n);
        for (int i = 0; i < n; ++i) {
            state.twiddle[2 * i] = cos192[i * step];
            state.twiddle[2 * i + 1] = cos192[(144 + i * step) % 192];
        }
        state.size = n;
    }
    int length = n;
    int stride = 1;
    while (length > 1) {
        const int radix = length % 3 == 0 ? 3 : 2;
        mixedRadixStage(data, state.work.data(), state.twiddle, n, length, stride, radix);
        std::copy(state.work.begin(), state.work.end(), data);
        length /= radix;
        stride *= radix;
    }
    return 0;
}
