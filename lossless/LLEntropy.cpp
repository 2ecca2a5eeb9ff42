// Rice, hybrid Rice and linear codes of the lossless frame.
#include "lossless/internal/LLEntropy.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "streamformat/CpuFeatures.h"

static uint32_t Magnitude(int v) {
    return v < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(v)) : static_cast<uint32_t>(v);
}

#if defined(__x86_64__)
namespace {

// Eight samples at a time: the lanes' magnitudes (as unsigned 32-bit values, the smallest
// sample's 2^31 included) and their zigzag codes, whose sums and maximum are integer results,
// the same in any order.
constexpr unsigned kLanes = 8;

__attribute__((target("avx2"))) inline __m256i Load8(const int* x) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
}

// The sum of the eight unsigned 32-bit lanes of v added into the four 64-bit lanes of acc.
__attribute__((target("avx2"))) inline __m256i AddWide(__m256i acc, __m256i v) {
    const __m256i low = _mm256_and_si256(v, _mm256_set1_epi64x(0xFFFFFFFF));
    return _mm256_add_epi64(_mm256_add_epi64(acc, low), _mm256_srli_epi64(v, 32));
}

__attribute__((target("avx2"))) inline uint64_t Total(__m256i acc) {
    alignas(32) uint64_t s[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(s), acc);
    return s[0] + s[1] + s[2] + s[3];
}

__attribute__((target("avx2"))) inline __m256i Zigzag8(__m256i v) {
    return _mm256_xor_si256(_mm256_slli_epi32(v, 1), _mm256_srai_epi32(v, 31));
}

__attribute__((target("avx2"))) uint64_t MagnitudeSumAvx2(const int* x, unsigned count, unsigned& done) {
    __m256i acc = _mm256_setzero_si256();
    unsigned j = 0;
    for (; j + kLanes <= count; j += kLanes)
        acc = AddWide(acc, _mm256_abs_epi32(Load8(x + j)));
    done = j;
    return Total(acc);
}

__attribute__((target("avx2"))) uint32_t MagnitudeMaxAvx2(const int* x, unsigned count, unsigned& done) {
    __m256i m = _mm256_setzero_si256();
    unsigned j = 0;
    for (; j + kLanes <= count; j += kLanes)
        m = _mm256_max_epu32(m, _mm256_abs_epi32(Load8(x + j)));
    done = j;
    alignas(32) uint32_t l[kLanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), m);
    return *std::max_element(l, l + kLanes);
}

__attribute__((target("avx2"))) void RiceSumsAvx2(const int* x, unsigned count, unsigned lo, uint64_t s[3],
                                                  unsigned& done) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0;
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(lo));
    unsigned j = 0;
    for (; j + kLanes <= count; j += kLanes) {
        const __m256i z = _mm256_srl_epi32(Zigzag8(Load8(x + j)), shift);
        a0 = AddWide(a0, z);
        a1 = AddWide(a1, _mm256_srli_epi32(z, 1));
        a2 = AddWide(a2, _mm256_srli_epi32(z, 2));
    }
    done = j;
    s[0] = Total(a0);
    s[1] = Total(a1);
    s[2] = Total(a2);
}

// The lengths of the lanes' Rice codes of parameter k, (z >> k) + k + 1, in 32-bit lanes that
// wrap as the plain form's 32-bit sums do, and the lanes whose length exceeds the limit (all
// ones), compared as unsigned values.
__attribute__((target("avx2"))) inline __m256i RiceLengths8(__m256i v, __m128i shift, __m256i codeBits) {
    return _mm256_add_epi32(_mm256_srl_epi32(Zigzag8(v), shift), codeBits);
}

__attribute__((target("avx2"))) inline __m256i Exceeds8(__m256i lengths, __m256i limitBiased) {
    return _mm256_cmpgt_epi32(_mm256_xor_si256(lengths, _mm256_set1_epi32(INT32_MIN)), limitBiased);
}

__attribute__((target("avx2"))) inline unsigned Count8(__m256i negatives) {
    alignas(32) int32_t l[kLanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), negatives);
    int32_t n = 0;
    for (int32_t v : l)
        n -= v;
    return static_cast<unsigned>(n);
}

// The samples whose Rice code of parameter k is longer than `limit` bits: their magnitudes'
// sum and their count, over whole groups of eight (done: the samples taken).
__attribute__((target("avx2"))) void LongCodesAvx2(const int* x, unsigned count, unsigned k, uint32_t limit,
                                                   uint64_t& sum, unsigned& n, unsigned& done) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(k));
    const __m256i codeBits = _mm256_set1_epi32(static_cast<int>(k + 1));
    const __m256i t = _mm256_set1_epi32(static_cast<int>(limit ^ 0x80000000u));
    __m256i acc = _mm256_setzero_si256(), cnt = _mm256_setzero_si256();
    unsigned j = 0;
    for (; j + kLanes <= count; j += kLanes) {
        const __m256i v = Load8(x + j);
        const __m256i longer = Exceeds8(RiceLengths8(v, shift, codeBits), t);
        acc = AddWide(acc, _mm256_and_si256(_mm256_abs_epi32(v), longer));
        cnt = _mm256_add_epi32(cnt, longer);
    }
    done = j;
    sum = Total(acc);
    n = Count8(cnt);
}

// Hybrid Rice bits of whole groups of eight samples: each sample's Rice code of parameter k, or
// `limit` bits for a code longer than that; and the count of the latter.
__attribute__((target("avx2"))) uint64_t HybridBitsAvx2(const int* x, unsigned count, unsigned k,
                                                        uint32_t limit, unsigned& isolated, unsigned& done) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(k));
    const __m256i codeBits = _mm256_set1_epi32(static_cast<int>(k + 1));
    const __m256i lim = _mm256_set1_epi32(static_cast<int>(limit));
    const __m256i t = _mm256_set1_epi32(static_cast<int>(limit ^ 0x80000000u));
    __m256i acc = _mm256_setzero_si256(), cnt = _mm256_setzero_si256();
    unsigned j = 0;
    for (; j + kLanes <= count; j += kLanes) {
        const __m256i lengths = RiceLengths8(Load8(x + j), shift, codeBits);
        const __m256i longer = Exceeds8(lengths, t);
        acc = AddWide(acc, _mm256_blendv_epi8(lengths, lim, longer));
        cnt = _mm256_add_epi32(cnt, longer);
    }
    done = j;
    isolated = Count8(cnt);
    return Total(acc);
}

} // namespace
#endif

uint64_t LLMagnitudeSum(const int* x, unsigned count) {
    uint64_t sum = 0;
    unsigned j = 0;
#if defined(__x86_64__)
    if (UseVectorForms()) sum = MagnitudeSumAvx2(x, count, j);
#endif
    for (; j < count; ++j)
        sum += Magnitude(x[j]);
    return sum;
}

uint32_t LLMeanMagnitude(const int* x, unsigned count) {
    if (count == 0) return 0;
    const uint64_t sum = LLMagnitudeSum(x, count);
    return static_cast<uint32_t>((sum + count / 2) / count);
}

uint32_t LLMaxMagnitude(const int* x, unsigned count) {
    uint32_t m = 0;
    unsigned j = 0;
#if defined(__x86_64__)
    if (UseVectorForms()) m = MagnitudeMaxAvx2(x, count, j);
#endif
    for (; j < count; ++j)
        m = std::max(m, Magnitude(x[j]));
    return m;
}

unsigned LLLinearWidth(uint32_t m) {
    return m == 0 ? 0 : LLBitLength(m) + 1;
}

unsigned LLRiceParam(uint32_t mean, unsigned A) {
    const unsigned k = mean > 1 ? LLCeilLog2(mean) : 0;
    return std::min(k, (1u << A) - 1);
}

uint64_t LLRiceBits(const int* x, unsigned count, unsigned k) {
    uint64_t bits = static_cast<uint64_t>(count) * (k + 1);
    for (unsigned j = 0; j < count; ++j)
        bits += LLZigzag(x[j]) >> k;
    return bits;
}

void LLRiceSums(const int* x, unsigned count, unsigned lo, uint64_t sums[3]) {
    uint64_t s0 = 0, s1 = 0, s2 = 0;
    unsigned j = 0;
#if defined(__x86_64__)
    if (UseVectorForms() && lo < 32) {
        uint64_t v[3];
        RiceSumsAvx2(x, count, lo, v, j);
        s0 = v[0];
        s1 = v[1];
        s2 = v[2];
    }
#endif
    for (; j < count; ++j) {
        const uint32_t z = LLZigzag(x[j]) >> lo;
        s0 += z;
        s1 += z >> 1;
        s2 += z >> 2;
    }
    sums[0] += s0;
    sums[1] += s1;
    sums[2] += s2;
}

uint64_t LLPickRiceParam(const uint64_t sums[3], uint64_t count, unsigned lo, unsigned hi, unsigned& k) {
    k = lo;
    uint64_t best = sums[0] + count * (lo + 1);
    for (unsigned c = lo + 1; c <= hi && c <= lo + 2; ++c) {
        const uint64_t bits = sums[c - lo] + count * (c + 1);
        if (bits < best) {
            best = bits;
            k = c;
        }
    }
    return best;
}

uint64_t LLBestRiceBits(const int* x, unsigned count, unsigned kHint, unsigned A, unsigned& k) {
    const unsigned lo = kHint > 0 ? kHint - 1 : 0;
    const unsigned hi = std::min(kHint + 1, (1u << A) - 1);
    uint64_t sums[3] = {};
    LLRiceSums(x, count, lo, sums);
    return LLPickRiceParam(sums, count, lo, hi, k);
}

// Whether a sample's Rice code of parameter k is longer than an isolated sample.
static bool Isolated(int v, unsigned k, unsigned w, unsigned Lp) {
    return (LLZigzag(v) >> k) + k + 1 > static_cast<uint64_t>(w) + Lp;
}

uint64_t GetRiceConsumption(uint32_t mean, unsigned w, unsigned Lp, unsigned A, const int* x, unsigned count,
                            bool hybridAllowed, uint8_t& k, uint8_t& hybridWidth) {
    unsigned k0 = 0;
    const uint64_t plain = LLBestRiceBits(x, count, LLRiceParam(mean, A), A, k0);
    k = static_cast<uint8_t>(k0);
    hybridWidth = 0;
    if (!hybridAllowed || w == 0 || !LLWidthFits(w, A) || count == 0) return plain;
    // w is the linear width of the part's largest magnitude m, whose zigzag code is at most
    // 2m < 2^w: when that code is not isolated, no sample is.
    if ((((uint64_t{1} << w) - 1) >> k0) + k0 + 1 <= static_cast<uint64_t>(w) + Lp) return plain;

    // A sample is isolated when its Rice code is longer than w + Lp bits; the vector forms
    // take a limit that fits 32 bits.
    const uint64_t limit = static_cast<uint64_t>(w) + Lp;
    uint64_t outlierSum = 0;
    unsigned outliers = 0;
    unsigned j = 0;
#if defined(__x86_64__)
    const bool vector = UseVectorForms() && limit <= 0xFFFFFFFFu;
    if (vector) LongCodesAvx2(x, count, k0, static_cast<uint32_t>(limit), outlierSum, outliers, j);
#endif
    for (; j < count; ++j) {
        if (Isolated(x[j], k0, w, Lp)) {
            outlierSum += Magnitude(x[j]);
            ++outliers;
        }
    }
    if (outliers == 0) return plain; // hybrid would only add its side information
    const uint32_t m = static_cast<uint32_t>((outlierSum + count / 2) / count);
    unsigned k1 = 0;
    if (m < mean && mean - m != 1) k1 = std::min(LLCeilLog2(mean - m), (1u << A) - 1);

    uint64_t hybrid = Lp + A;
    unsigned isolated = 0;
    j = 0;
#if defined(__x86_64__)
    if (vector) hybrid += HybridBitsAvx2(x, count, k1, static_cast<uint32_t>(limit), isolated, j);
#endif
    for (; j < count; ++j) {
        const uint64_t rice = (LLZigzag(x[j]) >> k1) + k1 + 1;
        if (rice > static_cast<uint64_t>(w) + Lp) {
            hybrid += w + Lp;
            ++isolated;
        } else {
            hybrid += rice;
        }
    }
    // The isolated-sample count is written in Lp bits; a count that does not fit rules
    // hybrid Rice out.
    if (isolated >= (1ull << Lp)) return plain;
    if (hybrid < plain) {
        k = static_cast<uint8_t>(k1);
        hybridWidth = static_cast<uint8_t>(w);
        return hybrid;
    }
    return plain;
}

void WriteRice(LLBitWriter& out, const int* x, unsigned count, unsigned k) {
    out.PutRiceRun(x, count, k);
}

void IsolateMaxSamples4HybridRice(LLBitWriter& out, const int* x, unsigned count, unsigned k, unsigned w,
                                  unsigned Lp) {
    unsigned isolated = 0;
    for (unsigned j = 0; j < count; ++j)
        isolated += Isolated(x[j], k, w, Lp) ? 1 : 0;
    out.Put(Lp, isolated, "isolated-sample count");
    for (unsigned j = 0; j < count; ++j)
        if (Isolated(x[j], k, w, Lp)) out.Put(Lp, j, "isolated-sample position");
}

void WriteHybridRice(LLBitWriter& out, const int* x, unsigned count, unsigned k, unsigned w, unsigned Lp) {
    IsolateMaxSamples4HybridRice(out, x, count, k, w, Lp);
    for (unsigned j = 0; j < count; ++j) {
        if (Isolated(x[j], k, w, Lp))
            out.Put(w, LLZigzag(x[j]), "isolated sample");
        else
            WriteRice(out, x + j, 1, k);
    }
}

void WriteLinear(LLBitWriter& out, const int* x, unsigned count, unsigned w) {
    // A width of 0 writes nothing; Put refuses any sample that is not 0 then.
    for (unsigned j = 0; j < count; ++j)
        out.Put(w, LLZigzag(x[j]), "linear sample");
}
