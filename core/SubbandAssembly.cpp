// CFrame::AssembleSubbands: the quantised values of the current subframe become subband samples
// (scaled steps, ADPCM, high-frequency vectors, joint intensity), in 24-bit integers.
#include <algorithm>
#include <bit>
#include <cstdio>

#include "core/CoreCodeTables.h"
#include "core/CoreReport.h"
#include "core/Frame.h"
#include "core/internal/Q23.h"
#include "streamformat/CpuFeatures.h"

#if defined(__x86_64__)
#include "core/internal/Avx2Int64.h"
#include "core/internal/Avx512Diagnostics.h"
#endif

CFrame::DequantStep::DequantStep(int scale, int adj, int step) {
    const int64_t scaled = std::min<int64_t>((int64_t(scale) * adj) >> 22, 8388607);
    const int64_t p = scaled * step;
    nM = p;
    nShift = 22;
    const int n = p > 0 ? int(std::bit_width(uint64_t(p))) : 0;
    if (n > 23) {
        nM = p >> (n - 23);
        nShift = 45 - n;
    }
    nRound = nShift >= 1 ? int64_t(1) << (nShift - 1) : 0;
}

int CFrame::DequantStep::Apply(int x) const {
    const int64_t product = int64_t(x) * nM;
    if (nShift < 0) // the scaled step exceeds the 24-bit range: any non-zero sample saturates
        return product == 0 ? 0 : product > 0 ? 8388607 : -8388608;
    return ktl_q23::Clamp((product + nRound) >> nShift);
}

namespace {

#if defined(__x86_64__)
// x[i] = step.Apply(codes[i]) for i < n, four at a time: the product of any int code and a
// multiplier below 2^24 is exact in a 64-bit lane and stays below 2^55 in size, inside the range
// of the rounding shift; the clamp is the 24-bit one. The last n mod 4 samples take the plain
// form.
__attribute__((target("avx2"))) void DequantizeRunAvx2(const CFrame::DequantStep& step, const int* codes,
                                                       int* x, int n) {
    const __m256i m = _mm256_set1_epi64x(step.nM);
    // The step's rounding and shift as locals: the stores to x cannot change them, so their
    // vector constants are formed once, not for every four samples.
    const int64_t round = step.nRound;
    const int shift = step.nShift;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i product = _mm256_mul_epi32(ktl_avx2::Load4(codes + i), m);
        ktl_avx2::StoreLow32(
            x + i, ktl_avx2::ClampLanes(ktl_avx2::RoundShift(product, round, shift), -0x800000, 0x7FFFFF));
    }
    for (; i < n; ++i)
        x[i] = step.Apply(codes[i]);
}

KTL_AVX512_CODE_BEGIN
// DequantizeRunAvx2 eight samples at a time in 512-bit registers, which have the arithmetic
// 64-bit shift and the 64-bit minimum and maximum themselves; the last n mod 8 samples take the
// 256-bit form.
__attribute__((target("avx512f"))) void DequantizeRunAvx512(const CFrame::DequantStep& step, const int* codes,
                                                            int* x, int n) {
    const __m512i m = _mm512_set1_epi64(step.nM);
    const __m512i round = _mm512_set1_epi64(step.nRound);
    const __m128i shift = _mm_cvtsi32_si128(step.nShift);
    const __m512i lo = _mm512_set1_epi64(-0x800000);
    const __m512i hi = _mm512_set1_epi64(0x7FFFFF);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512i c =
            _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + i)));
        const __m512i v = _mm512_sra_epi64(_mm512_add_epi64(_mm512_mul_epi32(c, m), round), shift);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + i),
                            _mm512_cvtepi64_epi32(_mm512_min_epi64(_mm512_max_epi64(v, lo), hi)));
    }
    if (i < n) DequantizeRunAvx2(step, codes + i, x + i, n - i);
}
KTL_AVX512_CODE_END
#endif

// x[i] = step.Apply(codes[i]) for i < n.
inline __attribute__((always_inline)) void DequantizeRun(const CFrame::DequantStep& step, const int* codes,
                                                         int* x, int n, bool vector) {
#if defined(__x86_64__)
    if (vector && step.nShift >= 0 && step.nM >= 0 && step.nM < (int64_t(1) << 24)) {
        if (UseAvx512Forms())
            DequantizeRunAvx512(step, codes, x, n);
        else
            DequantizeRunAvx2(step, codes, x, n);
        return;
    }
#endif
    (void)vector;
    for (int i = 0; i < n; ++i)
        x[i] = step.Apply(codes[i]);
}

// The step whose Apply(x) is Clamp((x * m + 2^(shift - 1)) >> shift), shift 1 to 62: the scaling
// of the high-frequency vectors and of the joint intensity bands.
CFrame::DequantStep ScalingStep(int m, int shift) {
    CFrame::DequantStep step(0, 0, 0);
    step.nM = m;
    step.nShift = shift;
    step.nRound = int64_t(1) << (shift - 1);
    return step;
}

} // namespace

int CFrame::Dequantize(int x, int scale, int adj, int step) {
    return DequantStep(scale, adj, step).Apply(x);
}

// Inline: called once per band of every subframe, and only from AssembleSubbands.
inline void CFrame::AssembleBand(int c, int b, int n, bool lossless) {
    CSubband& band = m_PrmCh[c].m_Subband[b];
    int* x = band.pnSample + 4;
    const int abits = m_Sub.nABITS[c][b];
    if (abits <= 0) {
        // A band without bits rebuilds as zeros, predicted or not, as the encoder assumes.
        for (int i = 0; i < n; ++i)
            x[i] = 0;
        return;
    }
    int step = 0;
    if (!CCoreDecTables::StepSize(abits, lossless, step))
        corereport::Say("ERROR: StepSize lookup failure --- ABITS=%d", abits);
    const int adj = m_Hdr.nADJ[c][abits - 1];
    const int tmode = m_Sub.nTMODE[c][b];
    const int first = tmode != 0 ? std::min(8 * tmode, n) : n;
    const int* codes = m_Sub.nAudio[c][b];
    const bool vector = UseVectorForms();
    DequantizeRun(DequantStep(m_Sub.nScale[c][b][0], adj, step), codes, x, first, vector);
    if (first < n)
        DequantizeRun(DequantStep(m_Sub.nScale[c][b][1], adj, step), codes + first, x + first, n - first,
                      vector);
    // A predicted band (PMODE 1) is finished by AssembleSubbands' inverse ADPCM.
}

int CFrame::AssembleSubbands() {
    const int chans = ChannelsInUse();
    const int n = std::clamp(m_nBandSamples, 0, CCoreSubframe::kMaxSamples);
    const bool lossless = m_Hdr.nRATE == 31;
    const bool vector = UseVectorForms();
    // The predicted bands of every channel are collected and run through the inverse ADPCM
    // together once their samples are in place (before the joint intensity reads any of them).
    CSubband* predicted[kNumPrmCh * 32];
    int count = 0;
    for (int c = 0; c < chans; ++c) {
        for (int b = 0; b < m_Hdr.nVQSUB[c] + 1; ++b) {
            AssembleBand(c, b, n, lossless);
            CSubband& band = m_PrmCh[c].m_Subband[b];
            if (m_Sub.nABITS[c][b] <= 0 || m_Sub.nPMODE[c][b] != 1) continue;
            if (count < kNumPrmCh * 32)
                predicted[count++] = &band;
            else
                band.InverseADPCM(n);
        }
        for (int b = m_Hdr.nVQSUB[c] + 1; b < m_Hdr.nSUBS[c] + 2; ++b)
            DequantizeRun(ScalingStep(m_Sub.nScale[c][b][0], 4), m_Sub.nVQSample[c][b],
                          m_PrmCh[c].m_Subband[b].pnSample + 4, n, vector);
    }
    CSubband::InverseADPCM(predicted, count, n);
    for (int c = 0; c < chans; ++c) {
        const int top = m_Hdr.nJOINX[c] > 0 ? m_Hdr.nSUBS[m_Hdr.nJOINX[c] - 1] + 2 : m_Hdr.nSUBS[c] + 2;
        for (int b = m_Hdr.nSUBS[c] + 2; b < top && b < 32; ++b) {
            const int* y = m_PrmCh[m_Hdr.nJOINX[c] - 1].m_Subband[b].pnSample + 4;
            DequantizeRun(ScalingStep(m_Sub.nJointScale[c][b], 17), y, m_PrmCh[c].m_Subband[b].pnSample + 4,
                          n, vector);
        }
        for (int b = std::max(top, m_Hdr.nSUBS[c] + 2); b < 32; ++b)
            m_PrmCh[c].m_Subband[b].Mute();
    }
    for (int c = 0; c < chans; ++c)
        for (int b = 0; b < 32; ++b)
            m_PrmCh[c].m_Subband[b].UpdateADPCMHistory(m_nBandSamples);
    return 1;
}
