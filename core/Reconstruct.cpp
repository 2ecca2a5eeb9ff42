// CFrame's reconstruction and output conditioning: synthesis of the channels in use and the LFE,
// sum/difference on the PCM, limiting with dither, and muting after errors.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/CoreReport.h"
#include "core/Frame.h"
#include "core/internal/Q23.h"
#include "core/internal/SumDiffPairs.h"
#include "streamformat/CpuFeatures.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

bool CFrame::ReconstructPCM(bool floatingPoint) {
    const bool band64 = Band64();
    // Bands of X96 data are added only when X96 was decoded in this frame.
    const bool coreOnly = !GetDecodeMode(DECMODE_X96);
    if (m_Hdr.nLFF == 1 && (!floatingPoint || band64)) {
        // The 128-times LFE exists only as the floating-point 32-band interpolator.
        corereport::Say("ERROR: The LFE Decimation by 128 is not supported in this mode\n");
        return false;
    }
    const int first = 4;
    const int end = 4 + std::clamp(m_nBandSamples, 0, CCoreSubframe::kMaxSamples);
    for (int c = 0; c < ChannelsInUse(); ++c) {
        CPrmCh& ch = m_PrmCh[c];
        ch.AllocResources4QMFHist(floatingPoint, band64);
        // A channel that came into use after the set-up takes the frame's transform too.
        ch.m_pFixDCT32 = m_pFixDCT32.get();
        ch.m_pFixDCT64 = m_pFixDCT64.get();
        if (band64 && floatingPoint)
            ch.SynthQMF96k_FastFloat(coreOnly, first, end, ch.m_nPCM, static_cast<float*>(ch.m_pHist64),
                                     static_cast<float*>(ch.m_pPartial64), m_pQMF96kWindowFloat.get());
        else if (band64)
            ch.SynthQMF96k_FastFixed(coreOnly, first, end, ch.m_nPCM, static_cast<int*>(ch.m_pHist64),
                                     static_cast<int*>(ch.m_pPartial64), m_pQMF96kWindowFixed.get(),
                                     m_nFixedWidth);
        else if (floatingPoint)
            ch.SynthQMF_FastFloat(first, end, ch.m_nPCM, static_cast<float*>(ch.m_pHist32),
                                  static_cast<float*>(ch.m_pPartial32),
                                  m_pQMFWindowFloat[m_Hdr.nFILTS].get());
        else
            ch.SynthQMF_FastFixed(first, end, ch.m_nPCM, static_cast<int*>(ch.m_pHist32),
                                  static_cast<int*>(ch.m_pPartial32), m_pQMFWindowFixed[m_Hdr.nFILTS].get(),
                                  m_nFixedWidth);
    }
    m_LFECh.Interpolate(m_Hdr.nLFF, !floatingPoint, band64);
    return true;
}

int CFrame::OutputSamples() const {
    return m_nPCMSamples * (Band64() ? 2 : 1);
}

void CFrame::SumDiff() {
    const int n = std::min(OutputSamples(), 2048);
    const coresumdiff::Pairs pairs = coresumdiff::PairsOf(m_Hdr.nAMODE, m_Hdr.nSUMF, m_Hdr.nSUMS);
    for (int first : {pairs.nFront, pairs.nSurround})
        if (first >= 0 && first + 1 < ChannelsInUse())
            coresumdiff::Undo(m_PrmCh[first].m_nPCM, m_PrmCh[first + 1].m_nPCM, n);
}

namespace {
void ClampRunPlain(int* x, int n) {
    for (int i = 0; i < n; ++i)
        x[i] = std::clamp(x[i], -0x800000, 0x7FFFFF);
}

#if defined(__x86_64__)
// The same limits eight samples at a time (32-bit minimum and maximum), the last n mod 8 plainly.
__attribute__((target("avx2"))) void ClampRunAvx2(int* x, int n) {
    const __m256i lo = _mm256_set1_epi32(-0x800000);
    const __m256i hi = _mm256_set1_epi32(0x7FFFFF);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i* p = reinterpret_cast<__m256i*>(x + i);
        _mm256_storeu_si256(p, _mm256_min_epi32(_mm256_max_epi32(_mm256_loadu_si256(p), lo), hi));
    }
    ClampRunPlain(x + i, n - i);
}
#endif

// Every sample of x[0..n) limited to the 24-bit range.
void ClampRun(int* x, int n) {
#if defined(__x86_64__)
    if (UseVectorForms()) {
        ClampRunAvx2(x, n);
        return;
    }
#endif
    ClampRunPlain(x, n);
}
} // namespace

int CFrame::LimitSample(int x, int32_t& state) const {
    const int w = m_nOutputBits;
    const int k = 24 - w;
    int64_t y = x;
    if (w < 24) {
        state = int32_t(uint32_t(state) * 1103515245u + 12345u);
        const float dither =
            float(uint32_t(state) & 0x7FFFFFFFu) * std::ldexp(1.0f, -31) * std::ldexp(1.0f, k);
        y = int64_t(std::floor(float(x) + dither)) >> k;
        const int64_t top = (int64_t(1) << (w - 1)) - 1;
        y = std::clamp<int64_t>(y, -top - 1, top);
        return int(y * (int64_t(1) << k));
    }
    return ktl_q23::Clamp(y);
}

void CFrame::LimitandDither() {
    const int n = std::min(OutputSamples(), 2048);
    if (m_nOutputBits >= 24) {
        // Full width: no dither and no generator step, each sample only limited to 24 bits (the
        // plain loop below, without its per-sample branch).
        for (int c = 0; c < ChannelsInUse(); ++c)
            ClampRun(m_PrmCh[c].m_nPCM, n);
        if (m_Hdr.nLFF > 0) ClampRun(m_LFECh.m_nOutput, n);
        return;
    }
    for (int c = 0; c < ChannelsInUse(); ++c)
        for (int i = 0; i < n; ++i)
            m_PrmCh[c].m_nPCM[i] = LimitSample(m_PrmCh[c].m_nPCM[i], m_PrmCh[c].m_nRandState);
    if (m_Hdr.nLFF > 0)
        for (int i = 0; i < n; ++i)
            m_LFECh.m_nOutput[i] = LimitSample(m_LFECh.m_nOutput[i], m_LFECh.m_nRandState);
}

void CFrame::PostProcessing() {
    DecodeES();
    if (m_bXXChPresent && m_nXXChStatus <= 4) m_XXCh.ControlDownMix();
    SumDiff();
    if (!GetDecodeMode(DECMODE_LOSSLESS)) LimitandDither();
}

void CFrame::ErrorHandling(int, int) {
    MuteFailedExtension();
    if (m_nCoreStatus <= 4) return;
    const int band64 = Band64() ? 1 : 0;
    for (int c = 0; c < ChannelsInUse(); ++c) {
        m_PrmCh[c].Mute(band64);
        m_PrmCh[c].ClearADPCMHistory();
    }
    m_LFECh.Mute();
    m_FrameBuffer.m_bInSync = false;
}

void CFrame::MuteFailedExtension() {
    const bool xchFailed = m_bXChPresent && m_nXChStatus > 4;
    const bool xxchFailed = m_bXXChPresent && m_nXXChStatus > 4;
    if ((!xchFailed && !xxchFailed) || m_nNumXChCh == 0) return;
    // The channels stay in the frame's output, silent, so that its layout does not change
    // between subframes.
    const int band64 = Band64() ? 1 : 0;
    for (int c = ChannelsInUse() - m_nNumXChCh; c < ChannelsInUse(); ++c) {
        m_PrmCh[c].Mute(band64);
        m_PrmCh[c].ClearADPCMHistory();
    }
}
