// Lossless residuals completing core samples: each lossless channel coded as a residual is added
// to the core sample of its speaker, brought from the 24-bit scale down to the channel's coded
// resolution with rounding and clamped; channels coded as original audio ignore the core.
#include <algorithm>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/DecReport.h"

bool CKTLDecEngine::CombineLossyResidual(bool bFirstEmbDmixFrame) {
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    CDecLossyEngine& lossy = *m_pLossyEngine;
    const unsigned channels = ll.GetTotalNumChannels(false, -1);
    if (channels == 0 || channels > unsigned(CDecLossyEngine::kNumDecBuffers)) return false;
    // Core and lossless sample counts must agree, or the residual is not added.
    for (unsigned ch = 0; ch < channels; ++ch) {
        const unsigned m = ll.GetNumSamples(int(ch), false);
        if (m > ll.StoreSamples() || lossy.m_DecBuffer[ch].nNumSamples != m) {
            decreport::Say(
                "Lossless frame #%u: channel %u holds %u core samples and %u lossless samples; the "
                "residual is not added.\n",
                m_nFrameCounter, ch, lossy.m_DecBuffer[ch].nNumSamples, m);
            return false;
        }
    }
    int* arrays[CDecLossyEngine::kNumDecBuffers] = {};
    for (unsigned ch = 0; ch < channels; ++ch) {
        const int bits = int(ll.GetBitsPerSample(int(ch)));
        const int shift = std::clamp(int(ll.GetScalableLSBs(int(ch), 0)) - bits + 24, 0, 31);
        const int64_t bias = shift > 0 ? int64_t(1) << (shift - 1) : 0;
        CBufferAudioCh& b = lossy.m_DecBuffer[ch];
        unsigned mask = 0;
        int pa = 0, pb = 0, pc = 0;
        if (ll.GetChMaskForLLCh(int(ch), mask)) {
            b.SetChMaskEnabled();
            b.SetChMask(mask);
        } else if (ll.GetChSpeakerConfig(int(ch), pa, pb, pc)) {
            b.SetSpkCfgEnabled();
            b.SetSpeakerCfg(pa, pb, pc);
        }
        b.nBitWidth = int32_t(std::min(ll.GetOrigBitsPerSample(int(ch)), 24u));
        b.nSampleRate = int32_t(ll.GetSampleRate(int(ch)));
        arrays[ch] = b.pnSamples;
        if (bFirstEmbDmixFrame) continue;
        const bool residual = ll.IsResidualChEncoded(int(ch));
        const int* x = ll.m_pnMsbCh[0][ch];
        for (unsigned s = 0; s < b.nNumSamples; ++s) {
            const int64_t c = std::clamp<int64_t>((bias + b.pnSamples[s]) >> shift, -8388608, 8388607);
            const int64_t sum = residual ? int64_t(x[s]) + c : int64_t(x[s]);
            int64_t v = sum;
            if (nDebugMode == 3)
                v = x[s];
            else if (nDebugMode == 2)
                v = c;
            b.pnSamples[s] = int32_t(uint32_t(uint64_t(v)));
        }
    }
    if (bFirstEmbDmixFrame) return true;
    if (!ll.AssembleMsbLsbParts(arrays, int(channels), 0u)) return false;
    return ll.m_bDecode96kOnly || ll.m_nNumFreqBands < 2 || ll.AssembleMsbLsbParts(1u, int(channels));
}

bool CKTLDecEngine::InverseScaleLossy(int n) {
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    CDecLossyEngine& lossy = *m_pLossyEngine;
    const unsigned channels =
        std::min<unsigned>(ll.GetTotalNumChannels(false, -1), unsigned(CDecLossyEngine::kNumDecBuffers));
    for (unsigned ch = 0; ch < channels; ++ch) {
        CBufferAudioCh& b = lossy.m_DecBuffer[ch];
        if (b.pnSamples == nullptr || b.nNumSamples < unsigned(n)) continue;
        if (!ll.InverseScaleLossy(b.pnSamples, int(ch), n)) {
            decreport::Say(
                "Lossless frame #%u: the embedded down-mix coefficients over core channel %u do not "
                "decode.\n",
                m_nFrameCounter, ch);
            return false;
        }
    }
    return true;
}

bool CKTLDecEngine::ControlEmbeddedDownMixOverCore() {
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    CDecLossyEngine& lossy = *m_pLossyEngine;
    if (ll.m_nNumChSets < 2 || !ll.SetsEmbedDownMix(ll.m_nNumChSets - 1)) return true;
    // The choice of decoded sets says whether the mix is undone, as for a frame without core.
    // At two bands the combined band 0 is in the decoded buffers, band 1 and the band-1
    // histories in the lossless store.
    bInvEmbeddedDmixFrame = UndoesEmbeddedDownMix();
    int* rows[CDecLossyEngine::kNumDecBuffers] = {};
    for (int ch = 0; ch < CDecLossyEngine::kNumDecBuffers; ++ch)
        rows[ch] = lossy.m_DecBuffer[ch].pnSamples;
    return ControlEmbeddedDownMix(rows);
}
