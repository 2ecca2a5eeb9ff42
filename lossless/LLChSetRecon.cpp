// Reconstruction of a lossless channel set: inverse fixed and adaptive prediction, pairwise
// decorrelation and the joining of MSB and LSB parts. Integer arithmetic throughout; sums that
// can leave 32 bits wrap as 32-bit values, the prediction is clipped to 24 bits.
#include <algorithm>
#include <array>
#include <utility>

#include "streamformat/CpuFeatures.h"
#include "lossless/LLChSetDecoder.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

int32_t Wrap32(int64_t v) {
    return int32_t(uint32_t(uint64_t(v)));
}

int32_t Round16(int64_t x) {
    return Wrap32((x + 32768) >> 16);
}

// Inverse adaptive prediction of order P over samples P..n-1, in place. The sum is kept in
// unsigned 64-bit arithmetic, so a damaged stream's coefficients wrap instead of overflowing;
// every sum that fits in 64 bits gives the plain signed result.
// Each sample waits on the one before it, so the step from one to the next is kept short: the
// product of the previous sample is added last, and the clipping, which real streams almost
// never need, is a branch rather than two dependent selects.
template <unsigned P> void InversePredict(int* x, unsigned n, const int* c) {
    if constexpr (P == 0) return;
    for (unsigned j = P; j < n; ++j) {
        uint64_t acc = 32768;
        for (unsigned i = 0; i + 1 < P; ++i)
            acc += uint64_t(int64_t(c[i]) * x[j - P + i]);
        acc += uint64_t(int64_t(c[P - 1]) * x[j - 1]);
        int32_t pred = Wrap32(int64_t(acc) >> 16);
        if (__builtin_expect(uint32_t(pred) + 8388608u > 16777215u, 0)) pred = pred < 0 ? -8388608 : 8388607;
        x[j] = int32_t(uint32_t(x[j]) - uint32_t(pred));
    }
}

using InversePredictFn = void (*)(int*, unsigned, const int*);

// One loop per order, so that each is unrolled with its order known.
template <unsigned... P> constexpr auto MakeInversePredictTable(std::integer_sequence<unsigned, P...>) {
    return std::array<InversePredictFn, sizeof...(P)>{&InversePredict<P>...};
}

constexpr auto kInversePredict = MakeInversePredictTable(std::make_integer_sequence<unsigned, 16>{});

#if defined(__x86_64__)
// The 512-bit form of InversePredict<P>, the same sums in the same 64-bit wrapping arithmetic,
// so the same samples. Sixteen lanes hold the sums of the next sixteen predictions (lane m the
// one of sample j + m) from every sample known except the newest; once a sample is known its
// products with all the coefficients are added to the lanes in two vector multiplications,
// while the prediction of the next sample adds only the newest sample's product in scalar.
// The scalar loop does one multiplication per coefficient and sample; here most of them leave
// the scalar path, which is what limits that loop at the higher orders.
// One channel's lanes: Start sets them up for an order p of 1..16 (below n), Step decodes sample
// j, from p on, one after another. Nothing in a step depends on the order.
struct PredictionLanes {
    __m512i a0, a1, s0, s1;
    int64_t newestCoeff, newest;
    int* x;

    __attribute__((target("avx512f,avx512dq"), always_inline)) inline void Start(int* samples, unsigned p,
                                                                                 const int* c) {
        x = samples;
        // Lane m gets coefficient c[p - 2 - m] of a new sample: its lag to sample j + 1 + m is m + 2.
        alignas(64) int64_t a[16] = {};
        for (unsigned m = 0; m + 2 <= p; ++m)
            a[m] = c[p - 2 - m];
        // The first window: the sums for samples p..p+15 from samples 0..p-2 (p-1 is the newest).
        alignas(64) uint64_t s[16];
        for (unsigned m = 0; m < 16; ++m) {
            s[m] = 32768;
            for (unsigned i = 0; i + 2 <= p; ++i) {
                const unsigned lag = p + m - i;
                if (lag <= p) s[m] += uint64_t(int64_t(c[p - lag]) * x[i]);
            }
        }
        a0 = _mm512_load_si512(a);
        a1 = _mm512_load_si512(a + 8);
        s0 = _mm512_load_si512(s);
        s1 = _mm512_load_si512(s + 8);
        newestCoeff = c[p - 1];
        newest = x[p - 1];
    }

    __attribute__((target("avx512f,avx512dq"), always_inline)) inline void Step(unsigned j) {
        // (The zero-masked forms with every lane kept are the plain instructions without the
        // undefined pass-through operand the unmasked intrinsics carry.)
        const __m128i low = _mm512_maskz_extracti64x2_epi64(0x3, s0, 0);
        const uint64_t acc = uint64_t(_mm_cvtsi128_si64(low)) + uint64_t(newestCoeff * newest);
        int32_t pred = Wrap32(int64_t(acc) >> 16);
        if (__builtin_expect(uint32_t(pred) + 8388608u > 16777215u, 0)) pred = pred < 0 ? -8388608 : 8388607;
        const int32_t v = int32_t(uint32_t(x[j]) - uint32_t(pred));
        x[j] = v;
        // Move the window on by one sample (the new last lane starts from the rounding term) and
        // add sample j - 1's products to the sums of samples j + 1 onwards.
        const __m512i b = _mm512_set1_epi64(newest);
        const __m512i round = _mm512_set1_epi64(32768);
        s0 = _mm512_add_epi64(_mm512_maskz_alignr_epi64(0xFF, s1, s0, 1), _mm512_mullo_epi64(b, a0));
        s1 = _mm512_add_epi64(_mm512_maskz_alignr_epi64(0xFF, round, s1, 1), _mm512_mullo_epi64(b, a1));
        newest = v;
    }
};

template <unsigned P>
__attribute__((target("avx512f,avx512dq"))) void InversePredictAvx512(int* x, unsigned n, const int* c) {
    static_assert(P >= 2 && P <= 16, "one sixteen-lane window holds every pending prediction");
    if (n <= P) return;
    PredictionLanes lanes;
    lanes.Start(x, P, c);
    for (unsigned j = P; j < n; ++j)
        lanes.Step(j);
}

// Up to N channels' inverse predictions at once: channel k of order p[k] (1..16, below n) with
// coefficients c[k], each exactly as InversePredictAvx512 decodes it. Each sample waits on the one
// before it in its channel, and that wait is what limits one channel's loop; the steps of the
// channels alternate, so each waits while the others work.
template <unsigned N>
__attribute__((target("avx512f,avx512dq"))) void InversePredictGroupAvx512(int* const* x, const unsigned* p,
                                                                           const int* const* c, unsigned n) {
    PredictionLanes lanes[N];
    unsigned common = n;
    for (unsigned k = 0; k < N; ++k) {
        lanes[k].Start(x[k], p[k], c[k]);
        common = std::min(common, n - p[k]);
    }
    for (unsigned t = 0; t < common; ++t)
        for (unsigned k = 0; k < N; ++k)
            lanes[k].Step(p[k] + t);
    for (unsigned k = 0; k < N; ++k)
        for (unsigned j = p[k] + common; j < n; ++j)
            lanes[k].Step(j);
}

// A channel decoded on its own runs the scalar loop below this order in either form: it is as
// fast there. Channels gathered into groups (InverseAdaptivePrediction) take the vector step at
// every order.
constexpr unsigned kVectorMinOrder = 8;

template <unsigned P> constexpr InversePredictFn InversePredictAvx512OrScalar() {
    if constexpr (P >= kVectorMinOrder)
        return &InversePredictAvx512<P>;
    else
        return &InversePredict<P>;
}

template <unsigned... P> constexpr auto MakeInversePredictAvx512Table(std::integer_sequence<unsigned, P...>) {
    return std::array<InversePredictFn, sizeof...(P)>{InversePredictAvx512OrScalar<P>()...};
}

constexpr auto kInversePredictAvx512 =
    MakeInversePredictAvx512Table(std::make_integer_sequence<unsigned, 16>{});
#endif

// The loop of order p: the 512-bit form where it runs, else the portable one.
InversePredictFn InversePredictFor(unsigned p) {
#if defined(__x86_64__)
    if (UseAvx512Forms()) return kInversePredictAvx512[p];
#endif
    return kInversePredict[p];
}

} // namespace

bool CKTLLLChSetDecoder::DecodeFrame(unsigned band, int** msb, unsigned**) {
    if (band >= m_nNumFreqBands) return false;
    if (!InverseFixedPrediction(msb, band) || !InverseAdaptivePrediction(msb, band)) return false;
    if (m_bDecorrelation[band]) return InverseJChDecorrelation(msb, m_nPairCoeff[band], m_nChOrder[band], 3);
    return true;
}

bool CKTLLLChSetDecoder::InverseFixedPrediction(int** ch, unsigned band) {
    for (unsigned c = 0; c < m_nNumChannels; ++c) {
        const unsigned p = m_nFixedOrder[band][c];
        if (p == 0) continue;
        uint32_t s[3] = {0, 0, 0};
        int* x = ch[c];
        for (unsigned n = 0; n < m_nSamplesPerFrame; ++n) {
            uint32_t v = uint32_t(x[n]);
            for (unsigned k = 0; k < p; ++k) {
                s[k] += v;
                v = s[k];
            }
            x[n] = int32_t(v);
        }
    }
    return true;
}

bool CKTLLLChSetDecoder::RCInd2Coeffs(int order, const int* indexes, int* coeffs) {
    int32_t a[16] = {};
    for (int m = 1; m <= order; ++m) {
        const int idx = indexes[m - 1];
        const int64_t k = LARQValue(idx);
        for (int i = 1; i <= m / 2; ++i) {
            const int32_t u = a[i - 1];
            const int32_t v = a[m - 1 - i];
            a[i - 1] = Wrap32(int64_t(u) + Round16(k * v));
            a[m - 1 - i] = Wrap32(int64_t(v) + Round16(int64_t(u) * k));
        }
        a[m - 1] = int32_t(k);
    }
    for (int i = 0; i < order; ++i)
        coeffs[i] = a[order - 1 - i];
    return true;
}

bool CKTLLLChSetDecoder::InverseAdaptivePrediction(int** ch, unsigned band) {
    unsigned first = 0;
    // With the 512-bit forms the channels are gathered and decoded three at a time (the fastest
    // group measured), then two, then one left over alone; each channel gives the same samples
    // in any group.
    int coeffs[kMaxChannels][16];
    int* groupCh[kMaxChannels];
    const int* groupCoeffs[kMaxChannels];
    unsigned groupOrder[kMaxChannels], gathered = 0;
    for (unsigned c = 0; c < m_nNumChannels; ++c) {
        const unsigned p = m_nAdaptOrder[band][c];
        if (p == 0) continue;
        RCInd2Coeffs(int(p), &m_nRefCoeffIdx[band][first], coeffs[c]);
        first += p;
#if defined(__x86_64__)
        if (UseAvx512Forms() && p < m_nSamplesPerFrame) {
            groupCh[gathered] = ch[c];
            groupOrder[gathered] = p;
            groupCoeffs[gathered] = coeffs[c];
            ++gathered;
            continue;
        }
#endif
        InversePredictFor(p)(ch[c], m_nSamplesPerFrame, coeffs[c]);
    }
    unsigned k = 0;
#if defined(__x86_64__)
    const unsigned n = m_nSamplesPerFrame;
    for (; k + 3 <= gathered; k += 3)
        InversePredictGroupAvx512<3>(groupCh + k, groupOrder + k, groupCoeffs + k, n);
    for (; k + 2 <= gathered; k += 2)
        InversePredictGroupAvx512<2>(groupCh + k, groupOrder + k, groupCoeffs + k, n);
#endif
    for (; k < gathered; ++k)
        InversePredictFor(groupOrder[k])(groupCh[k], m_nSamplesPerFrame, groupCoeffs[k]);
    return true;
}

bool CKTLLLChSetDecoder::InverseJChDecorrelation(int** ch, const int* coeffs, const unsigned char* order,
                                                 unsigned char shift) {
    const int64_t half = int64_t(1) << (shift - 1);
    for (unsigned j = 0; j < m_nNumChannels / 2; ++j) {
        const int64_t c = coeffs[j];
        if (c == 0) continue;
        const int* a = ch[2 * j];
        int* b = ch[2 * j + 1];
        for (unsigned n = 0; n < m_nSamplesPerFrame; ++n)
            b[n] = Wrap32(int64_t(b[n]) + ((c * a[n] + half) >> shift));
    }
    int* coded[kMaxChannels];
    for (unsigned j = 0; j < m_nNumChannels; ++j)
        coded[j] = ch[j];
    for (unsigned j = 0; j < m_nNumChannels; ++j)
        ch[order[j]] = coded[j];
    return true;
}

unsigned CKTLLLChSetDecoder::LsbShift(unsigned fixedWidth, unsigned adjust, unsigned lsbs) {
    if (fixedWidth != 0) return fixedWidth;
    const unsigned s = adjust + lsbs;
    return adjust != 0 && lsbs != 0 ? s - 1 : s;
}

bool CKTLLLChSetDecoder::AssembleMsbLsbParts(int** msb, unsigned** lsb, unsigned channels,
                                             unsigned fixedWidth, unsigned band) {
    if (band >= kMaxBands) return false;
    channels = std::min(channels, m_nNumChannels);
    for (unsigned c = 0; c < channels; ++c) {
        const unsigned adj = m_nBitWidthAdjust[band][c];
        const unsigned s = LsbShift(fixedWidth, adj, m_nScalableLSBs[band][c]);
        if (s == 0) continue;
        int* x = msb[c];
        const unsigned* y = lsb[c];
        for (unsigned n = 0; n < m_nSamplesPerFrame; ++n)
            x[n] = int32_t((y[n] << adj) + (uint32_t(x[n]) << s));
    }
    return true;
}
