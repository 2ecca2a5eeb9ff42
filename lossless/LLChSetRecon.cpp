// Reconstruction of a lossless channel set: inverse fixed and adaptive prediction, pairwise
// decorrelation and the joining of MSB and LSB parts. Integer arithmetic throughout; sums that
// can leave 32 bits wrap as 32-bit values, the prediction is clipped to 24 bits.
#include <algorithm>
#include <array>
#include <utility>

#include "lossless/LLChSetDecoder.h"

namespace {

int32_t Wrap32(int64_t v)
{
    return int32_t(uint32_t(uint64_t(v)));
}

int32_t Round16(int64_t x)
{
    return Wrap32((x + 32768) >> 16);
}

// Inverse adaptive prediction of order P over samples P..n-1, in place. The sum is kept in
// unsigned 64-bit arithmetic, so a damaged stream's coefficients wrap instead of overflowing;
// every sum that fits in 64 bits gives the plain signed result.
// Each sample waits on the one before it, so the step from one to the next is kept short: the
// product of the previous sample is added last, and the clipping, which real streams almost
// never need, is a branch rather than two dependent selects.
template <unsigned P>
void InversePredict(int* x, unsigned n, const int* c)
{
    if constexpr (P == 0)
        return;
    for (unsigned j = P; j < n; ++j) {
        uint64_t acc = 32768;
        for (unsigned i = 0; i + 1 < P; ++i)
            acc += uint64_t(int64_t(c[i]) * x[j - P + i]);
        acc += uint64_t(int64_t(c[P - 1]) * x[j - 1]);
        int32_t pred = Wrap32(int64_t(acc) >> 16);
        if (__builtin_expect(uint32_t(pred) + 8388608u > 16777215u, 0))
            pred = pred < 0 ? -8388608 : 8388607;
        x[j] = int32_t(uint32_t(x[j]) - uint32_t(pred));
    }
}

using InversePredictFn = void (*)(int*, unsigned, const int*);

// One loop per order, so that each is unrolled with its order known.
template <unsigned... P>
constexpr auto MakeInversePredictTable(std::integer_sequence<unsigned, P...>)
{
    return std::array<InversePredictFn, sizeof...(P)>{&InversePredict<P>...};
}

constexpr auto kInversePredict = MakeInversePredictTable(std::make_integer_sequence<unsigned, 16>{});

}  // namespace

bool CKTLLLChSetDecoder::DecodeFrame(unsigned band, int** msb, unsigned**)
{
    if (band >= m_nNumFreqBands)
        return false;
    if (!InverseFixedPrediction(msb, band) || !InverseAdaptivePrediction(msb, band))
        return false;
    if (m_bDecorrelation[band])
        return InverseJChDecorrelation(msb, m_nPairCoeff[band], m_nChOrder[band], 3);
    return true;
}

bool CKTLLLChSetDecoder::InverseFixedPrediction(int** ch, unsigned band)
{
    for (unsigned c = 0; c < m_nNumChannels; ++c) {
        const unsigned p = m_nFixedOrder[band][c];
        if (p == 0)
            continue;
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

bool CKTLLLChSetDecoder::RCInd2Coeffs(int order, const int* indexes, int* coeffs)
{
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

bool CKTLLLChSetDecoder::InverseAdaptivePrediction(int** ch, unsigned band)
{
    unsigned first = 0;
    for (unsigned c = 0; c < m_nNumChannels; ++c) {
        const unsigned p = m_nAdaptOrder[band][c];
        if (p == 0)
            continue;
        int coeffs[16];
        RCInd2Coeffs(int(p), &m_nRefCoeffIdx[band][first], coeffs);
        first += p;
        kInversePredict[p](ch[c], m_nSamplesPerFrame, coeffs);
    }
    return true;
}

bool CKTLLLChSetDecoder::InverseJChDecorrelation(int** ch, const int* coeffs,
                                                 const unsigned char* order, unsigned char shift)
{
    const int64_t half = int64_t(1) << (shift - 1);
    for (unsigned j = 0; j < m_nNumChannels / 2; ++j) {
        const int64_t c = coeffs[j];
        if (c == 0)
            continue;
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

unsigned CKTLLLChSetDecoder::LsbShift(unsigned fixedWidth, unsigned adjust, unsigned lsbs)
{
    if (fixedWidth != 0)
        return fixedWidth;
    const unsigned s = adjust + lsbs;
    return adjust != 0 && lsbs != 0 ? s - 1 : s;
}

bool CKTLLLChSetDecoder::AssembleMsbLsbParts(int** msb, unsigned** lsb, unsigned channels,
                                             unsigned fixedWidth, unsigned band)
{
    if (band >= kMaxBands)
        return false;
    channels = std::min(channels, m_nNumChannels);
    for (unsigned c = 0; c < channels; ++c) {
        const unsigned adj = m_nBitWidthAdjust[band][c];
        const unsigned s = LsbShift(fixedWidth, adj, m_nScalableLSBs[band][c]);
        if (s == 0)
            continue;
        int* x = msb[c];
        const unsigned* y = lsb[c];
        for (unsigned n = 0; n < m_nSamplesPerFrame; ++n)
            x[n] = int32_t((y[n] << adj) + (uint32_t(x[n]) << s));
    }
    return true;
}
