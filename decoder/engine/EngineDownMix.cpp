// The engine's down-mix set-up and control: the down-mix level from the options, the per-frame
// Q15 matrix of a lossless frame (the built-in default coefficients, the matrix-surround form
// or the coefficients the stream embeds), and the control that down-mixes the decoded buffers
// through LLDownMixinPCMDomain and relabels them for the target layout. Also the channel-buffer
// services around it: the core channel map, shifting, the mix channel map and the 24-bit clamp.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/CoreDownMix.h"
#include "decoder/engine/DecConfig.h"
#include "decoder/engine/DecEngine.h"
#include "decoder/engine/DecReport.h"
#include "streamformat/SubStrmConv.h"

namespace {

// Arrangement of an embedded down-mix type 0..6 (matrix set-up).
constexpr int kDmixTypeAMODE[7] = {0, 2, 4, 5, 6, 8, 7};
// 1 where the layout starts with a centre channel.
constexpr int kFrontCentre[10] = {0, 0, 0, 0, 0, 1, 0, 1, 0, 1};
// Channel masks of each arrangement in channel order.
constexpr uint32_t kAMODEMasks[10][5] = {{KTL_CH_C},
                                         {KTL_CH_L, KTL_CH_R},
                                         {KTL_CH_L, KTL_CH_R},
                                         {KTL_CH_L, KTL_CH_R},
                                         {KTL_CH_L, KTL_CH_R},
                                         {KTL_CH_C, KTL_CH_L, KTL_CH_R},
                                         {KTL_CH_L, KTL_CH_R, KTL_CH_CS},
                                         {KTL_CH_C, KTL_CH_L, KTL_CH_R, KTL_CH_CS},
                                         {KTL_CH_L, KTL_CH_R, KTL_CH_LS, KTL_CH_RS},
                                         {KTL_CH_C, KTL_CH_L, KTL_CH_R, KTL_CH_LS, KTL_CH_RS}};

int32_t MulQ15(int64_t a, int64_t b) {
    return int32_t((a * b + (int64_t(1) << 14)) >> 15);
}

} // namespace

void CKTLDecEngine::InitDwnMixLevel() {
    const double a = std::min<double>(rDwnMixAttendB, 12.0);
    rDwnMixLevel = float(std::pow(10.0, -a / 20.0));
    nDwnMixLevel = int32_t(std::floor(double(rDwnMixLevel) * 32768.0 + 0.5));
}

void CKTLDecEngine::ResetDownMixConfig(const KTLDecDownMixSettings& s) {
    nDwnMixAMODE = s.nDwnMixAMODE;
    bDwnMixLFEOutput = s.bLFEOutput;
    rLFEMixGain = s.rLFEMixGain;
    rDwnMixAttendB = s.rDwnMixAttendB;
    nDualMonoSel = s.nDualMonoSel;
    bLtRtDwnMix = s.bLtRtDwnMix;
    bAnalogComp = s.bAnalogComp;
    bInvEmbeddedDmix = s.bNoDwnMix;
    const bool wanted = !s.bNoDwnMix && s.nDwnMixAMODE >= 0 && s.nDwnMixAMODE < 9;
    m_pLossLessEngine->m_nDwnMixAMODE = wanted ? s.nDwnMixAMODE : -1;
    m_pLossLessEngine->m_bDwnMixLFESeparate = s.bLFEOutput;
    bDwnMixActive = false;
    const bool requested = s.nDwnMixAMODE >= 0 && s.nDwnMixAMODE < 9;
    m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_DOWNMIX_REQUESTED, requested);
    // The core frame decoder mixes a core decode itself, in the PCM domain after synthesis.
    CoreDownMixConfig core;
    core.nDwnMixAMODE = requested ? s.nDwnMixAMODE : 9;
    core.bLFESeparate = s.bLFEOutput;
    core.nDualMonoSel = s.nDualMonoSel;
    core.rLFEMixGain = s.rLFEMixGain;
    core.bLtRtDwnMix = s.bLtRtDwnMix;
    core.bAnalogComp = s.bAnalogComp;
    if (!m_pLossyEngine->SetCoreDownMixConfig(core))
        m_pLossyEngine->SetCoreDownMixConfig(CoreDownMixConfig{});
}

KTLDecDownMixSettings CKTLDecEngine::DownMixSettingsOf(const CKTLDecConfig* config) {
    KTLDecDownMixSettings s;
    if (config != nullptr) {
        s.nDwnMixAMODE = config->nDwnMixAMODE;
        s.bLFEOutput = config->nDwnMixLFE == 2;
        s.rLFEMixGain = config->rLFEMixGain;
        s.rDwnMixAttendB = config->rDwnMixAttendB;
        s.bLtRtDwnMix = config->bLtRtDwnMix;
        s.bNoDwnMix = config->bNoDwnMix != 0;
        s.bAnalogComp = config->GetSpecialDecodeMode(KTLDEC_SPECIAL_ANALOG_COMP);
    }
    return s;
}

void CKTLDecEngine::ResetDownMixConfig(const CKTLDecConfig* config) {
    ResetDownMixConfig(DownMixSettingsOf(config));
    nSpkrOutChMask = config != nullptr ? config->nuSpkrOutChMask : 0;
}

void CKTLDecEngine::ResetSpkrOutConfig(const CKTLDecConfig* config) {
    ResetDownMixConfig(config);
    if (config == nullptr) return;
    m_pLossLessEngine->m_nSelectedSndFldCfg = config->nSndFldSpkrOutIndex;
    m_pLossLessEngine->m_nuSpkrOutChMask = config->nuSpkrOutChMask;
}

CKTLLLChSetDecoder* CKTLDecEngine::LastPrimaryChSet() const {
    const CDecLossLessEngine& ll = *m_pLossLessEngine;
    CKTLLLChSetDecoder* last = nullptr;
    for (unsigned i = 0; i < ll.m_nNumChSetsDecoded && i < ll.m_pChSetDecoders.size(); ++i)
        if (ll.m_pChSetDecoders[i]->m_bPrimary && !ll.m_pChSetDecoders[i]->m_bSkipped)
            last = ll.m_pChSetDecoders[i].get();
    return last;
}

bool CKTLDecEngine::LFEDmixCoeff(float gain, int target, int32_t& coeff, bool (&rows)[8]) {
    coeff = DmixQ15Level(gain);
    if (target == 1) {
        decreport::Say("The DwnMixAMODE=%d is not a valid down-mix mode !\n", 1);
        return false;
    }
    if (target == 0) {
        rows[0] = true;
        return true;
    }
    coeff = int32_t((int64_t(5937457) * coeff + (int64_t(1) << 22)) >> 23); // x 0.7078
    const int first = (target == 2 || target == 6 || target == 8) ? 0 : 1;
    rows[first] = rows[first + 1] = true;
    return true;
}

bool CKTLDecEngine::InitLLDwnMixCoeffs(int nSrcAMODE, int nLFE, bool) {
    if (bLLDwnMixMtrxSetUp) StorePrevFrmLLDwnMixMtrx();
    rDwnMixLevel = 1.0f;
    const int D = nDwnMixAMODE;
    const int outs = ChannelsOfAMODE(D);
    // Step 2: does this frame down-mix? Only a wanted down-mix can be refused for its source
    // layout: without one, any layout the lossless sets carry (6.1, 7.1, wide pairs) passes.
    // A mono source is never down-mixed.
    if (D < 0 || D >= 9 || nSrcAMODE == 0) {
        SkipLLDownMix();
        return true;
    }
    if (nSrcAMODE < 0 || nSrcAMODE > 9) {
        decreport::Say("ERROR: The downmixing is not supported for AMODE=%d\n", nSrcAMODE);
        return false;
    }
    const int S = ChannelsOfAMODE(nSrcAMODE);
    bool apply = false;
    if (outs <= S) {
        if (nSrcAMODE == 1)
            apply = nDualMonoSel <= 1 || D == 0;
        else if (nSrcAMODE <= 4)
            apply = D == 0;
        else
            apply = D != nSrcAMODE;
    }
    if (!apply) {
        SkipLLDownMix();
        return true;
    }
    bDwnMixActive = true;
    nLLDwnMixSrcAMODE = nSrcAMODE;
    nLLDwnMixSrcLFE = nLFE > 0 ? 1 : 0;
    if (nLFE <= 0) bDwnMixLFEOutput = false;
    const bool lfeIn = nLFE > 0 && !bDwnMixLFEOutput;
    // Every column written must lie inside the 8x8 matrix (row 0, column 7 is the LFE output's).
    if (S + (nLFE > 0 ? 1 : 0) > 7) {
        decreport::Say("ERROR: The downmixing is not supported for AMODE=%d\n", nSrcAMODE);
        return false;
    }
    for (auto& row : nLLDwnMixMtrx)
        std::fill(row, row + 8, 0);

    // Step 4: LFE gain and the rows it feeds.
    int32_t g = 0;
    bool lfeRow[8] = {};
    if (lfeIn && !LFEDmixCoeff(rLFEMixGain, D, g, lfeRow)) return false;

    // Step 5: matrix-surround form or the default table.
    if (bLtRtDwnMix) {
        if (nSrcAMODE <= 4) {
            decreport::Say("Lt/Rt down-mix mode is not supported for this channel layout !\n");
            return false;
        }
        const bool centre = !(nSrcAMODE == 6 || nSrcAMODE == 8);
        const int left = centre ? 1 : 0;
        if (centre) nLLDwnMixMtrx[0][0] = nLLDwnMixMtrx[1][0] = 23193;
        nLLDwnMixMtrx[0][left] = 32768;
        nLLDwnMixMtrx[1][left + 1] = 32768;
        for (int j = left + 2; j < S; ++j) {
            nLLDwnMixMtrx[0][j] = -23193;
            nLLDwnMixMtrx[1][j] = 23193;
        }
        if (lfeIn) nLLDwnMixMtrx[0][S] = nLLDwnMixMtrx[1][S] = g;
    } else {
        const int first = CoreDmixTableBlockStart(nSrcAMODE, D, nDualMonoSel);
        if (first < 0) {
            decreport::Say("ERROR: The downmixing is not supported for AMODE=%d\n", nSrcAMODE);
            return false;
        }
        for (int r = 0; r < outs; ++r)
            for (int j = 0; j < S; ++j)
                nLLDwnMixMtrx[r][j] = kCoreDefaultDmixTable[first + r * S + j];
        if (lfeIn)
            for (int r = 0; r < outs; ++r)
                nLLDwnMixMtrx[r][S] = lfeRow[r] ? g : 0;
    }

    // Step 6: coefficients the stream embeds for this very target.
    CKTLLLChSetDecoder* set = LastPrimaryChSet();
    const int t = set != nullptr && set->m_bDmixCoeffsEmbedded ? int(set->m_nDmixType) : 0;
    const bool embedded = set != nullptr && set->m_bDmixCoeffsEmbedded && t < 7 && D == kDmixTypeAMODE[t];
    if (bAnalogComp) bAnalogLevelApplied = false;

    // Step 7: level and limiter; with analog compensation the analog-domain level of the
    // layouts replaces the level (at -3 dB when the LFE is mixed in) and the outputs are not
    // limited.
    if (embedded) {
        nDwnMixLevel = DmixQ15Level(rDwnMixLevel);
        nDwnMixLimiterMode = 0;
    } else {
        rDwnMixLevel = std::min(rDwnMixLevel, g <= 0 ? 0.7078f : 0.5f);
        nDwnMixLevel = DmixQ15Level(rDwnMixLevel);
        nDwnMixLimiterMode = 1;
        int level = 0;
        if (bAnalogComp && KTLDecGetDwnMixLevel4AnalogDomain(unsigned(nSrcAMODE), unsigned(D), level)) {
            if (g <= 0) {
                nDwnMixLevel = level;
            } else {
                rDwnMixLevel = 0.7078f;
                nDwnMixLevel = int32_t((int64_t(23193) * level + (1 << 14)) >> 15);
            }
            bAnalogLevelApplied = true;
        }
    }

    // Step 8: the embedded coefficients replace the matrix, or the level scales it.
    const int C = S + ((nLFE > 0 && (embedded || !bDwnMixLFEOutput)) ? 1 : 0);
    if (embedded) {
        CKTLLLChSetDecoder& s = *set;
        if (!s.m_bDmixLookedUp && !s.LookUpLLPCMDownMixCoefArray()) {
            decreport::Say("Embedded down-mix coefficients of frame #%u do not decode.\n", m_nFrameCounter);
            return false;
        }
        // The stream's coefficients must cover every cell the matrix reads.
        if (size_t(outs) * size_t(C) > s.m_DmixCoeffs.size()) {
            decreport::Say(
                "Embedded down-mix of frame #%u holds %zu coefficients; a %d x %d matrix needs %d.\n",
                m_nFrameCounter, s.m_DmixCoeffs.size(), outs, C, outs * C);
            return false;
        }
        for (int r = 0; r < outs; ++r)
            for (int j = 0; j < C; ++j)
                nLLDwnMixMtrx[r][j] = s.GetDwnMixCoeffByIndex(unsigned(r * C + j));
        bLtRtDwnMix = t == 2;
    } else {
        for (int r = 0; r < outs; ++r)
            for (int j = 0; j < C; ++j)
                nLLDwnMixMtrx[r][j] = MulQ15(nLLDwnMixMtrx[r][j], nDwnMixLevel);
    }

    // Step 9: gain of a separate LFE output.
    if (D == 0) {
        nLLDwnMixMtrx[0][7] = nLLDwnMixMtrx[0][0];
    } else {
        const int c = kFrontCentre[D], s = kFrontCentre[nSrcAMODE];
        nLLDwnMixMtrx[0][7] =
            int32_t(std::floor((double(nLLDwnMixMtrx[c][s]) + nLLDwnMixMtrx[c + 1][s + 1]) * 0.5 + 0.5));
    }
    bLLDwnMixMtrxSetUp = true;
    return true;
}

void CKTLDecEngine::SkipLLDownMix() {
    bDwnMixActive = false;
    nLLDwnMixSrcAMODE = -1;
    nLLDwnMixSrcLFE = 0;
    rDwnMixLevel = 1.0f;
    nDwnMixLevel = DmixQ15Level(rDwnMixLevel);
    // No matrix is written for this frame: the next frame that down-mixes starts with its own
    // matrix, never ramping from an unwritten (all-zero) or older one.
    bLLDwnMixMtrxSetUp = false;
    bPrevLLDwnMixMtrxValid = false;
}

bool CKTLDecEngine::MapCoreChBufferToLLChBuffer() {
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    std::fill(nLBRChMap, nLBRChMap + 8, -1);
    nLBRLFEChIndex = -1;
    int ch = -1, set = -1, highest = -1;
    if (ll.GetLLChannelIndex(KTL_CH_LFE1, ch, set)) nLBRLFEChIndex = highest = ch;
    int k = 0;
    for (uint32_t mask : {KTL_CH_C, KTL_CH_L, KTL_CH_R, KTL_CH_LS, KTL_CH_RS, KTL_CH_CS})
        if (ll.GetLLChannelIndex(mask, ch, set) && ch >= 0 && ch < CDecLossyEngine::kNumDecBuffers) {
            nLBRChMap[k++] = ch;
            highest = std::max(highest, ch);
        }
    for (int b = highest + 1; k < 8 && b < CDecLossyEngine::kNumDecBuffers; ++b)
        nLBRChMap[k++] = b;
    return true;
}

bool CKTLDecEngine::MapCoreChBufferToLLChBuffer4AMODE2Core(bool& bMapped) {
    bMapped = false;
    const CDecLossLessEngine& ll = *m_pLossLessEngine;
    const CFrame* core = m_pLossyEngine->CoreFrame();
    if (core == nullptr || ll.GetNumDecodedChSet() < 2) return true;
    const int first = ll.GetFirstDecodedChSet();
    const CKTLLLChSetDecoder* stereo = ll.GetChSetDecByIndex(first);
    if (stereo == nullptr || first != ll.GetLastPrimaryGrpChSet() || stereo->GetNumChannels(false) != 2)
        return true;
    int l = -1, r = -1, c = -1, lSet = -1, rSet = -1, cSet = -1;
    if (!ll.GetLLChannelIndex(KTL_CH_L, l, lSet) || !ll.GetLLChannelIndex(KTL_CH_R, r, rSet) ||
        lSet != first || rSet != first)
        return true;
    if (!ll.GetLLChannelIndex(KTL_CH_C, c, cSet) || cSet == first) return true;
    // The core's own header (decoded with the frame) gives its layout.
    if (core->m_Hdr.nAMODE < 1 || core->m_Hdr.nAMODE > 4) return true;
    if (l >= CDecLossyEngine::kNumDecBuffers || r >= CDecLossyEngine::kNumDecBuffers) return true;
    bMapped = true;
    std::fill(nLBRChMap, nLBRChMap + 8, -1);
    nLBRLFEChIndex = -1;
    int ch = -1, set = -1;
    if (ll.GetLLChannelIndex(KTL_CH_LFE1, ch, set) && ch >= 0 && ch < CDecLossyEngine::kNumDecBuffers)
        nLBRLFEChIndex = ch;
    nLBRChMap[0] = l;
    nLBRChMap[1] = r;
    const int highest = std::max({0, l, r});
    // The buffers after the pair fill the remaining slots; the slot at the LFE's lossless index
    // stays unwritten and its buffer unused, so that no buffer is named twice.
    for (int b = highest + 1, k = 2; k < 8 && b < CDecLossyEngine::kNumDecBuffers; ++b, ++k)
        if (k != nLBRLFEChIndex) nLBRChMap[k] = b;
    return true;
}

// Only the count of input X channels goes to the lossy engine: it keeps the layout of the core it
// decodes (its own frame header's), which no lossless layout overwrites.
void CKTLDecEngine::SetLLCoreParams() {
    m_pLossyEngine->m_nNumInputXCh = DeriveNumInputXChannels();
}

bool CKTLDecEngine::MapCoreChToLossLessCh(int** p) const {
    const CDecLossLessEngine& ll = *m_pLossLessEngine;
    CDecLossyEngine& lossy = *m_pLossyEngine;
    constexpr int kBuffers = CDecLossyEngine::kNumDecBuffers;
    std::fill(p, p + kBuffers, nullptr);
    int ch = -1, set = -1;
    if (ll.GetLLChannelIndex(KTL_CH_LFE1, ch, set) && ch >= 0 && ch < kBuffers && nLBRLFEChIndex >= 0 &&
        nLBRLFEChIndex < kBuffers)
        p[ch] = lossy.m_DecBuffer[nLBRLFEChIndex].pnSamples;
    int k = 0;
    for (uint32_t mask : {KTL_CH_C, KTL_CH_L, KTL_CH_R, KTL_CH_LS, KTL_CH_RS, KTL_CH_CS}) {
        if (!ll.GetLLChannelIndex(mask, ch, set) || ch < 0 || ch >= kBuffers || k >= 8) continue;
        const int b = nLBRChMap[k++];
        if (b >= 0 && b < kBuffers) p[ch] = lossy.m_DecBuffer[b].pnSamples;
    }
    return true;
}

bool CKTLDecEngine::MapArrangementBuffers(int amode, bool lfe, unsigned channels) {
    const CDecLossyEngine& lossy = *m_pLossyEngine;
    const int k = std::min(ChannelsOfAMODE(amode), 5);
    channels = std::min<unsigned>(channels, CDecLossyEngine::kNumDecBuffers);
    const auto find = [&](uint32_t mask) {
        for (unsigned b = 0; b < channels; ++b) {
            unsigned m = 0;
            if (KTLDecBufferActive(lossy.m_DecBuffer[b]) && lossy.m_DecBuffer[b].GetChMask(m) && m == mask)
                return int(b);
        }
        return -1;
    };
    std::fill(nLBRChMap, nLBRChMap + 8, -1);
    for (int i = 0; i < k; ++i) {
        nLBRChMap[i] = find(kAMODEMasks[amode][i]);
        if (nLBRChMap[i] < 0) {
            decreport::Say("Down-mix of frame #%u: channel %d of arrangement %d is not decoded.\n",
                           m_nFrameCounter, i, amode);
            return false;
        }
    }
    nLBRLFEChIndex = lfe ? find(KTL_CH_LFE1) : -1;
    if (lfe && nLBRLFEChIndex < 0) {
        decreport::Say("Down-mix of frame #%u: the LFE of arrangement %d is not decoded.\n", m_nFrameCounter,
                       amode);
        return false;
    }
    return true;
}

bool CKTLDecEngine::ControlDownMix(bool) {
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    CDecLossyEngine& lossy = *m_pLossyEngine;
    const bool one2one = ll.GetOne2OneMapChs2SpkrsFlag();
    if (!one2one && !(ll.GetRepresentationType() == 1 && ll.m_bSpkrOutSelect)) return true;
    const unsigned decoded = ll.GetTotalNumChannels(true, -1);
    // The sets the choice of decoded sets folds in by their carried coefficients, whether or not
    // a PCM-domain down-mix follows.
    unsigned folded = 0;
    if (bLLESDownMixOn && !LLESDownMixing(folded)) return false;
    if (!bDwnMixActive) return true;

    const int amode = nLLDwnMixSrcAMODE;
    const int lfe = nLLDwnMixSrcLFE;
    const int k = std::min(ChannelsOfAMODE(amode), 5);
    // Channels beyond the arrangement and its LFE (extension channels of further sets) are
    // folded into it first, by the down-mix coefficients their sets carry.
    if (!bLLESDownMixOn && decoded > unsigned(k + lfe) && !LLESDownMixing(folded)) return false;
    if (decoded - folded > unsigned(k + lfe)) {
        decreport::Say(
            "Down-mix of frame #%u: %u channels beyond arrangement %d carry no down-mix coefficients "
            "to fold them in with.\n",
            m_nFrameCounter, decoded - folded - unsigned(k + lfe), amode);
        return false;
    }
    if (!MapArrangementBuffers(amode, lfe > 0, decoded)) return false;
    int* arrays[8] = {};
    int n = -1;
    for (int i = 0; i < k + lfe; ++i) {
        CBufferAudioCh& buf = lossy.m_DecBuffer[i < k ? nLBRChMap[i] : nLBRLFEChIndex];
        if (n < 0) n = int(buf.nNumSamples);
        if (int(buf.nNumSamples) != n) return false;
        arrays[i] = buf.pnSamples;
    }
    if (n <= 0) return true;
    // The down-mix and its limiter work at the 24-bit scale: channels coded narrower are
    // aligned first.
    nDecChMaskB4DMix = 0;
    for (int i = 0; i < k + lfe; ++i) {
        CBufferAudioCh& buf = lossy.m_DecBuffer[i < k ? nLBRChMap[i] : nLBRLFEChIndex];
        const int bits = buf.nBitWidth;
        if (bits > 0 && bits < 24)
            for (int s = 0; s < n; ++s)
                buf.pnSamples[s] = int32_t(uint32_t(buf.pnSamples[s]) << (24 - bits));
        buf.nBitWidth = 24;
        unsigned mask = 0;
        if (buf.GetChMask(mask)) nDecChMaskB4DMix |= mask;
    }
    if (!LLDownMixinPCMDomain(amode, lfe, n, arrays)) {
        decreport::Say("Down-mix of frame #%u from arrangement %d to %d is refused.\n", m_nFrameCounter,
                       amode, nDwnMixAMODE);
        return false;
    }
    LabelDownMixOutputs(k, lfe);
    return true;
}

void CKTLDecEngine::LabelDownMixOutputs(int k, int lfe) {
    // The outputs now lie in the first buffers of the core map: label them for the target
    // layout; the inputs that were folded away carry nothing any more.
    CDecLossyEngine& lossy = *m_pLossyEngine;
    const int outs = ChannelsOfAMODE(nDwnMixAMODE);
    for (int i = 0; i < k + (bDwnMixLFEOutput ? 0 : lfe); ++i) {
        const int b = i < k ? nLBRChMap[i] : nLBRLFEChIndex;
        if (b < 0 || b >= CDecLossyEngine::kNumDecBuffers) continue;
        CBufferAudioCh& buf = lossy.m_DecBuffer[b];
        if (i < outs) {
            buf.SetChMaskEnabled();
            buf.SetChMask(kAMODEMasks[nDwnMixAMODE][i]);
        } else {
            buf.SetChMask(0);
            buf.SetChTypeEnabled(KTL_CHTYPE_NONE);
        }
    }
}

bool CKTLDecEngine::LLESDownMixing(unsigned& folded) {
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    CDecLossyEngine& lossy = *m_pLossyEngine;
    folded = 0;
    const unsigned channels =
        std::min<unsigned>(ll.GetTotalNumChannels(true, -1), CDecLossyEngine::kNumDecBuffers);
    int* x[CDecLossyEngine::kNumDecBuffers] = {};
    int n = -1;
    for (unsigned ch = 0; ch < channels; ++ch) {
        CBufferAudioCh& b = lossy.m_DecBuffer[ch];
        if (n < 0) n = int(b.nNumSamples);
        if (int(b.nNumSamples) != n) {
            decreport::Say("Down-mix of frame #%u: channel %u holds %u samples, channel 0 %d.\n",
                           m_nFrameCounter, ch, b.nNumSamples, n);
            return false;
        }
        x[ch] = b.pnSamples;
    }
    if (n <= 0) return true;
    // Every channel is mixed at the 24-bit scale.
    for (unsigned ch = 0; ch < channels; ++ch) {
        CBufferAudioCh& b = lossy.m_DecBuffer[ch];
        if (b.nBitWidth > 0 && b.nBitWidth < 24)
            for (int i = 0; i < n; ++i)
                b.pnSamples[i] = int32_t(uint32_t(b.pnSamples[i]) << (24 - b.nBitWidth));
        b.nBitWidth = std::max(b.nBitWidth, 24);
    }
    // From the last decoded set down: each hierarchical set that carries coefficients without
    // having mixed them in adds its channels into the channels before it, which its row
    // scales then bring to the down-mix's level (limited to 24 bits).
    const unsigned sets = std::min<unsigned>(ll.m_nNumChSetsDecoded, unsigned(ll.m_pChSetDecoders.size()));
    for (unsigned s = sets; s-- > 1 && int(s) > nLLESLastSet;) {
        CKTLLLChSetDecoder& set = *ll.m_pChSetDecoders[s];
        if (set.m_bSkipped) continue;
        if (set.m_bPrimary || !set.m_bHierarchical || !set.m_bDmixCoeffsEmbedded || set.m_bDmixEmbedded)
            break;
        const int rows = int(ll.GetNumChInPrevHierChSet(s));
        const int base = ll.GetLLChIndexFromChSet(&set, 0, false);
        if (!set.LookUpLLESDownMixCoefArray() || rows != int(set.m_nDmixRows) || base != rows ||
            base + int(set.m_nNumChannels) > int(channels)) {
            decreport::Say(
                "Down-mix of frame #%u: the down-mix coefficients of channel set %u do not decode for its "
                "%d rows.\n",
                m_nFrameCounter, s, rows);
            return false;
        }
        if (!set.LLESDownMixing(x, rows, n) || !set.LLES_ScalePrmCh(x, rows, n, false, false)) return false;
        for (unsigned j = 0; j < set.m_nNumChannels; ++j) {
            CBufferAudioCh& b = lossy.m_DecBuffer[unsigned(base) + j];
            b.SetChMask(0);
            b.SetChTypeEnabled(KTL_CHTYPE_NONE);
        }
        for (int i = 0; i < rows; ++i)
            lossy.m_DecBuffer[i].nBitWidth = 24;
        folded += set.m_nNumChannels;
    }
    return true;
}

bool CKTLDecEngine::ShiftDecodedData(unsigned n) {
    for (CBufferAudioCh& b : m_pLossyEngine->m_DecBuffer)
        if (KTLDecBufferActive(b)) b.ShiftArrayByOffset(int(std::min<unsigned>(n, INT_MAX)));
    return true;
}

bool CKTLDecEngine::MapDecMixChBufferByChMask() {
    CDecLossyEngine& lossy = *m_pLossyEngine;
    std::fill(lossy.m_nMixChMap, lossy.m_nMixChMap + CDecLossyEngine::kNumDecBuffers, -1);
    int k = 0;
    for (unsigned bit = 0; bit < 32 && k < CDecLossyEngine::kNumDecBuffers; ++bit)
        for (int b = 0; b < CDecLossyEngine::kNumDecBuffers; ++b) {
            unsigned mask = 0;
            if (lossy.m_DecBuffer[b].GetChMask(mask) && (mask & (1u << bit))) {
                lossy.m_nMixChMap[k++] = b;
                break;
            }
        }
    return true;
}

bool CKTLDecEngine::MapDecMixChBufferByChMaskB4DMix() {
    CDecLossyEngine& lossy = *m_pLossyEngine;
    std::fill(lossy.m_nMixChMap, lossy.m_nMixChMap + CDecLossyEngine::kNumDecBuffers, -1);
    int k = 0;
    for (unsigned bit = 0; bit < 32 && k < CDecLossyEngine::kNumDecBuffers; ++bit) {
        if (!(nDecChMaskB4DMix & (1u << bit))) continue;
        int found = -1;
        for (int b = 0; b < CDecLossyEngine::kNumDecBuffers && found < 0; ++b) {
            unsigned mask = 0;
            if (lossy.m_DecBuffer[b].GetChMask(mask) && (mask & (1u << bit))) found = b;
        }
        lossy.m_nMixChMap[k++] = found;
    }
    return true;
}

bool CKTLDecEngine::MapDecMixChBuffer() {
    if (m_AssetHdr.pOwner == nullptr) return false;
    CDecLossyEngine& lossy = *m_pLossyEngine;
    if (!m_AssetHdr.bOne2OneMapChannels2Speakers) {
        for (int i = 0; i < CDecLossyEngine::kNumDecBuffers; ++i)
            lossy.m_nMixChMap[i] = i;
        return true;
    }
    return nDecChMaskB4DMix != 0 ? MapDecMixChBufferByChMaskB4DMix() : MapDecMixChBufferByChMask();
}

namespace {

// The n samples limited to the signed 24-bit range. Taken by value through a local pointer so the
// loop compiles to vector min/max: it runs over every output sample of every frame.
void LimitTo24Bits(int32_t* x, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        x[i] = std::min(std::max(x[i], int32_t(-8388608)), int32_t(8388607));
}

} // namespace

void CKTLDecEngine::LimitLossLessOutput() {
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    const unsigned channels =
        std::min<unsigned>(ll.GetTotalNumChannels(true, -1), CDecLossyEngine::kNumDecBuffers);
    for (unsigned ch = 0; ch < channels; ++ch) {
        CBufferAudioCh& b = m_pLossyEngine->m_DecBuffer[ch];
        if (!KTLDecBufferActive(b) || ll.GetBitsPerSample(int(ch)) > 24) continue;
        LimitTo24Bits(b.pnSamples, std::min<unsigned>(ll.GetNumSamples(int(ch), false), b.nNumSamples));
    }
}

void CKTLDecEngine::RestrictLossLessOutputBitWidth() {
    for (CBufferAudioCh& b : m_pLossyEngine->m_DecBuffer)
        b.nBitWidth = std::min(b.nBitWidth, 24);
    LimitLossLessOutput();
}

void KTLDecLimitOutput(CDecLossyEngine* p) {
    if (p == nullptr) return;
    for (CBufferAudioCh& b : p->m_DecBuffer) {
        if (!KTLDecBufferActive(b) || b.nBitWidth > 24) continue;
        LimitTo24Bits(b.pnSamples, b.nNumSamples);
    }
}

unsigned KTLDecGetNumPrmSamplesPerFrame(unsigned rate) {
    return rate <= 48000 ? 512 : rate <= 96000 ? 1024 : 2048;
}

void CKTLDecEngine::LLES_ScalePrmCh_UseTotalScaleCoeff(int* x, int n, int cur, int prev, bool bNoLimit) {
    constexpr int32_t kUnity = 8388608;
    if (cur == kUnity && prev == kUnity) return;
    int l = 0;
    while ((1 << l) < n)
        ++l;
    const int64_t h = l > 0 ? int64_t(1) << (l - 1) : 0, delta = int64_t(cur) - prev;
    const int bits = bNoLimit ? 32 : 24;
    const int64_t hi = (int64_t(1) << (bits - 1)) - 1;
    for (int i = 0; i < n; ++i) {
        const int64_t f = delta != 0 ? prev + ((int64_t(i) * delta + h) >> l) : cur;
        x[i] = int32_t(std::clamp<int64_t>((f * x[i] + (int64_t(1) << 22)) >> 23, -hi - 1, hi));
    }
}

void CKTLDecEngine::LLES_AccumulateTotalScalePrmCh(const CKTLLLChSetDecoder& set, unsigned rows,
                                                   std::vector<int64_t>& cur, std::vector<int64_t>& prev) {
    for (unsigned ch = 0; ch < std::min<unsigned>(rows, set.m_nDmixRows); ++ch) {
        int32_t c = 0, p = 0;
        RowScales(set, ch, c, p);
        cur[ch] = (cur[ch] * c + 16384) >> 15;
        prev[ch] = (prev[ch] * p + 16384) >> 15;
    }
}

void CKTLDecEngine::InitTotalLLESScaleCoeff(const std::vector<unsigned>& kept, unsigned channels,
                                            std::vector<int64_t>& cur, std::vector<int64_t>& prev) const {
    cur.assign(channels, 8388608);
    prev.assign(channels, 8388608);
    for (unsigned s : kept)
        LLES_AccumulateTotalScalePrmCh(*m_pLossLessEngine->m_pChSetDecoders[s], channels, cur, prev);
}

bool CKTLDecEngine::ControlEmbeddedDownMix(int** band0) {
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    const auto store = [&](unsigned b) -> int** {
        return b == 0 && band0 != nullptr ? band0 : ll.m_pnMsbCh[b];
    };
    const unsigned sets = std::min<unsigned>(ll.m_nNumChSets, unsigned(ll.m_pChSetDecoders.size()));
    std::vector<CKTLLLChSetDecoder*> dec;
    for (unsigned i = 0; i < sets; ++i)
        dec.push_back(ll.m_pChSetDecoders[i].get());
    const auto embeds = [&](unsigned i) { return dec[i]->m_bDmixEmbedded && !dec[i]->m_bSkipped; };
    unsigned es = 1;
    while (es < sets && !embeds(es))
        ++es;
    if (es >= sets) return true;
    // A chain of hierarchical sets, each mixed into all the channels before it, then parallel
    // sets, each mixed into every hierarchical set before it (the chain's channels among them).
    // The parallel sets were mixed in first: the chain's channels carry their mixes.
    unsigned end = es;
    while (end < sets && dec[end]->m_bHierarchical && embeds(end))
        ++end;
    std::vector<unsigned> parallel;
    for (unsigned i = end; i < sets; ++i) {
        if (!embeds(i)) continue;
        if (dec[i]->m_bHierarchical) {
            decreport::Say(
                "Lossless frame #%u: channel set %u is hierarchical and embeds a down-mix after a set "
                "that does "
                "not; its down-mix cannot be undone.\n",
                m_nFrameCounter, i);
            return false;
        }
        parallel.push_back(i);
    }
    std::vector<unsigned> chain;
    for (unsigned i = es; i < end; ++i)
        chain.push_back(i);
    std::vector<unsigned> all = chain;
    all.insert(all.end(), parallel.begin(), parallel.end());
    const unsigned channels = ll.GetTotalNumChannels(false, -1);
    for (unsigned i : all) {
        // The set mixes only into channels before its own.
        const int base = ll.GetLLChIndexFromChSet(dec[i], 0, true);
        if (!dec[i]->LookUpLLESDownMixCoefArray() || base < int(dec[i]->m_nDmixRows) ||
            dec[i]->m_nDmixRows > CDecLossyEngine::kNumDecBuffers) {
            decreport::Say(
                "Lossless frame #%u: the embedded down-mix coefficients of channel set %u do not decode.\n",
                m_nFrameCounter, i);
            return false;
        }
    }
    // A set mixed into by the next one mixed in with coefficients taken through the next set's
    // row scales: the chain's highest set through those of every parallel set (each mixes into
    // its channels and the rows it mixes into), the last first; a parallel set through those of
    // every later parallel set, the last first.
    bool nested = true;
    for (size_t k = 0; k + 1 < chain.size(); ++k)
        nested = nested && dec[chain[k]]->ScaleEmbedDownMixCoeffs(*dec[chain[k + 1]]);
    if (!chain.empty())
        for (size_t q = parallel.size(); q-- > 0;)
            nested = nested && dec[chain.back()]->ScaleEmbedDownMixCoeffs(*dec[parallel[q]]);
    for (size_t p = 0; p < parallel.size(); ++p)
        for (size_t q = parallel.size(); q-- > p + 1;)
            nested = nested && dec[parallel[p]]->ScaleEmbedDownMixCoeffs(*dec[parallel[q]]);
    if (!nested) {
        decreport::Say("Lossless frame #%u: nested down-mix coefficients of channel set %u do not decode.\n",
                       m_nFrameCounter, es);
        return false;
    }
    // The first frame of a down-mix was mixed without a ramp: its own coefficients stand in
    // for the previous frame's.
    for (unsigned i : all)
        if (!dec[i]->m_bPrevDmix) dec[i]->StorePrevFrameDownMixCoefData();

    const unsigned decoded = ll.m_nNumChSetsDecoded;
    const unsigned bands = ll.m_bDecode96kOnly ? 1 : ll.m_nNumFreqBands;
    if (bands > 2) {
        decreport::Say("Lossless frame #%u: an embedded down-mix over four bands is not handled.\n",
                       m_nFrameCounter);
        return false;
    }
    // Bands of every lossless channel (of decoded sets or not) as decoded here, and of a set's
    // own channels.
    std::vector<unsigned> chBands;
    for (CKTLLLChSetDecoder* d : dec)
        if (!d->m_bSkipped)
            chBands.insert(chBands.end(), d->GetNumChannels(true), std::min(bands, d->m_nNumFreqBands));
    const auto bandsOf = [&](unsigned ch) { return ch < chBands.size() ? chBands[ch] : 0u; };
    const auto setBands = [&](unsigned s) { return std::min(bands, dec[s]->m_nNumFreqBands); };
    // A set is mixed into the bands it has: each channel it mixes into must have them too (a
    // set of one band mixes into band 0 of a two-band channel; the reverse cannot be carried).
    for (unsigned s : all)
        for (unsigned ch = 0; ch < dec[s]->m_nDmixRows; ++ch)
            if (bandsOf(ch) < setBands(s)) {
                decreport::Say(
                    "Lossless frame #%u: channel set %u of %u bands mixes into channel %u of fewer bands.\n",
                    m_nFrameCounter, s, setBands(s), ch);
                return false;
            }
    const int n = int(ll.GetNumSamples(0, false));
    if (n <= 0 || unsigned(n) > ll.StoreSamples()) return false;
    // The mixes of decoded sets are subtracted again, in every band and in the band-1 histories
    // the bands are joined with: the chain lowest set first (each set's channels carry the
    // mixes of the sets above it), then the parallel sets in any order (none is mixed into
    // another).
    std::vector<unsigned> kept; // the embedding sets that are not decoded: their mixes stay
    for (unsigned s : all) {
        if (s >= decoded) {
            kept.push_back(s);
            continue;
        }
        if (!bInvEmbeddedDmixFrame) {
            decreport::Say(
                "Lossless frame #%u: channel set %u is decoded, but this frame's choice of sets keeps the "
                "down-mix it embeds.\n",
                m_nFrameCounter, s);
            return false;
        }
        const int rows = int(dec[s]->m_nDmixRows);
        for (unsigned b = 0; b < setBands(s); ++b)
            if (!dec[s]->InvLLESDownMixing(store(b), rows, n)) return false;
        if (setBands(s) == 2) {
            std::vector<int*> hist(channels, nullptr);
            for (unsigned ch = 0; ch < channels; ++ch)
                if (!ll.GetDecHistoryFreqBand1(int(ch), hist[ch])) return false;
            if (!dec[s]->InvLLESDownMixing(hist.data(), rows, CDecimate<int>::kHistory)) return false;
        }
    }
    if (kept.empty()) return true;
    // The sets above the decoded ones stay mixed in: the decoded channels carry their down-mix
    // with each row's scale taken out; the product of those sets' scales puts it back, in every
    // band. Band samples carry the split's growth bits, so they are limited only to 32 bits
    // here: the full-rate output is limited to 24 bits once the bands are joined.
    std::vector<int64_t> cur, prev;
    InitTotalLLESScaleCoeff(kept, channels, cur, prev);
    for (unsigned ch = 0; ch < channels; ++ch)
        for (unsigned b = 0; b < bandsOf(ch); ++b)
            LLES_ScalePrmCh_UseTotalScaleCoeff(store(b)[ch], n, int32_t(cur[ch]), int32_t(prev[ch]),
                                               bandsOf(ch) == 2);
    if (bands == 2) return ScaleLastDecodedChSetFreqBandHistory(kept);
    return true;
}

void CKTLDecEngine::RowScales(const CKTLLLChSetDecoder& set, unsigned row, int32_t& cur, int32_t& prev) {
    const unsigned at = row * (set.m_nNumChannels + 1);
    cur = set.GetScaleCoeffByChIndex(row);
    prev = at < set.m_PrevDmixCoeffs.size() ? set.m_PrevDmixCoeffs[at] : cur;
}

bool CKTLDecEngine::ScaleLastDecodedChSetFreqBandHistory(const std::vector<unsigned>& kept) {
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    const unsigned channels = ll.GetTotalNumChannels(false, -1);
    // The band-1 histories the bands are joined with: each set that stays mixed in, the highest
    // first, scales the rows it mixed into with its own scales, without limiting.
    for (size_t k = kept.size(); k-- > 0;) {
        const CKTLLLChSetDecoder& set = *ll.m_pChSetDecoders[kept[k]];
        for (unsigned ch = 0; ch < std::min(channels, set.m_nDmixRows); ++ch) {
            if (ll.GetNumFreqBandsByChIndex(int(ch)) < 2) continue; // joined from no bands
            int* history = nullptr;
            if (!ll.GetDecHistoryFreqBand1(int(ch), history)) return false;
            int32_t c = 0, p = 0;
            RowScales(set, ch, c, p);
            CKTLLLChSetDecoder::LLES_ScalePrmCh(history, CDecimate<int>::kHistory, c, p, true);
        }
    }
    return true;
}
