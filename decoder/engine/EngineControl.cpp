// Settings the stream decoder hands each asset engine after initialisation and the answers it
// asks back: the primary down-mix state against the stream's two stored settings, the up-sample
// rate, the replacement channel sets, whether the decoded buffers can leave as stereo files and
// the frame's extension error.
#include <algorithm>
#include <cstdio>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/StereoPairs.h"

namespace {

constexpr uint32_t kStreamModeCoreOnly = 0x100;  // stream mode: decode only the core
constexpr uint32_t kDecodeMode96kOutput = 0x200; // decode mode: core output at twice its rate

// Modes 0 to 8 count as a request; 9, the value a DownMixTarget starts with, and negative values
// do not.
bool DownMixRequested(const KTLDecDownMixSettings& s) {
    return s.nDwnMixAMODE >= 0 && s.nDwnMixAMODE < 9;
}

} // namespace

// The gains are compared exactly, so a value that was recomputed and differs in its last bit is a
// mismatch. Equal fields are not enough either: the lossy engine's own request flag must agree
// with the mode in s.
bool CKTLDecEngine::IsCurPrmDmixStateMatch(const KTLDecDownMixSettings& s) const {
    return nDwnMixAMODE == s.nDwnMixAMODE && bDwnMixLFEOutput == s.bLFEOutput &&
           rDwnMixAttendB == s.rDwnMixAttendB && rLFEMixGain == s.rLFEMixGain &&
           bLtRtDwnMix == s.bLtRtDwnMix && bInvEmbeddedDmix == s.bNoDwnMix &&
           m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_DOWNMIX_REQUESTED) == DownMixRequested(s);
}

// A missing link or setting counts as a match, whereas ResetPrmDmixToOrigInitState returns false
// for it.
bool CKTLDecEngine::IsCurPrmDmixStateMatchOrigInitState() const {
    return pStreamLink == nullptr || pStreamLink->pOrigDmix == nullptr ||
           IsCurPrmDmixStateMatch(*pStreamLink->pOrigDmix);
}

bool CKTLDecEngine::IsCurPrmDmixStateMatchMixrDmixState() const {
    return pStreamLink == nullptr || pStreamLink->pMixerDmix == nullptr ||
           IsCurPrmDmixStateMatch(*pStreamLink->pMixerDmix);
}

namespace {

// The stored setting s made current in e; what belongs to neither setting stays.
bool ApplyPrmDmix(CKTLDecEngine& e, const KTLDecDownMixSettings* s) {
    if (s == nullptr) return false;
    // The match ignores nDualMonoSel and bAnalogComp, so a difference in those two alone causes no
    // reset.
    if (e.IsCurPrmDmixStateMatch(*s)) return true;
    // Working on a copy leaves the stream's stored setting unchanged when the engine's two current
    // values are filled in.
    KTLDecDownMixSettings next = *s;
    next.nDualMonoSel = e.nDualMonoSel;
    next.bAnalogComp = e.bAnalogComp;
    e.ResetDownMixConfig(next);
    return true;
}

} // namespace

bool CKTLDecEngine::ResetPrmDmixToOrigInitState() {
    return pStreamLink != nullptr && ApplyPrmDmix(*this, pStreamLink->pOrigDmix);
}

bool CKTLDecEngine::SetPrmDmixForMixerMode() {
    return pStreamLink != nullptr && ApplyPrmDmix(*this, pStreamLink->pMixerDmix);
}

bool CKTLDecEngine::SetUpSampleRate(int rate) {
    if (!bUpSample) return false;
    // The cap comes first, so both engines see the limited rate: 192000 becomes 96000 and turns
    // the double-rate mode on, while 48000 turns it off.
    rate = std::min(rate, 96000);
    m_pLossyEngine->SetDecodeMode(kDecodeMode96kOutput, rate > 48000);
    nLBRUpSampleRate = rate;
    // The field is unsigned; without the clamp a negative rate would wrap to a huge one.
    m_pLBREngine->m_nUpSampleRate = uint32_t(std::max(rate, 0));
    return true;
}

bool CKTLDecEngine::AllowStereoOuput(bool derivePairs, unsigned allowMixedWidths) const {
    return KTLDecAllowStereoOutput(*m_pLossyEngine, derivePairs, allowMixedWidths);
}

bool KTLDecAllowStereoOutput(const CDecLossyEngine& lossy, bool derivePairs, unsigned allowMixedWidths) {
    // Inactive buffers are tested here too, unlike in the loop below.
    for (const CBufferAudioCh& b : lossy.m_DecBuffer)
        if (b.nDecimation > 1) return false;
    const CBufferAudioCh& ref = lossy.m_DecBuffer[0];
    for (const CBufferAudioCh& b : lossy.m_DecBuffer) {
        if (!CDecLossyEngine::IsDecChBufferActive(b)) continue;
        // A nonzero allowMixedWidths lifts only the width test: 16 and 24 bits at 48000 pass, but
        // 48000 beside 96000 is still refused.
        if (b.nSampleRate != ref.nSampleRate || (allowMixedWidths == 0 && b.nBitWidth != ref.nBitWidth))
            return false;
    }
    const unsigned kind = lossy.GetFirstDecChBufferType();
    if (!lossy.IsDecChBufferSameType(kind)) return false;
    if (kind == KTL_CHTYPE_SPKCFG) return false;
    if (kind == KTL_CHTYPE_MIXCH) return true;
    // Pairs are derived only for types not settled above; the pairs themselves are dropped and
    // just the success is returned.
    if (derivePairs) {
        unsigned pairs[4];
        return KTL_Derive_Stereo_Output(&lossy, pairs);
    }
    return true;
}

bool CKTLDecEngine::GetExtErrorFlag(bool) const {
    const CDecLossyEngine& lossy = *m_pLossyEngine;
    if (pStreamLink != nullptr && pStreamLink->pDecStreamMode != nullptr &&
        (*pStreamLink->pDecStreamMode & kStreamModeCoreOnly) != 0)
        return false;
    if (lossy.GetDecodeMode(KTLDEC_DMODE_IN_EXT_SUBSTREAM)) return false;
    // With no core, lost XLL data alone decides and the lossy engine's own flag is not consulted.
    if (lossy.GetDecodeMode(KTLDEC_DMODE_NO_CORE)) return lossy.GetDecodeMode(KTLDEC_DMODE_XLL_DATA_LOST);
    if (lossy.GetDecodeMode(KTLDEC_DMODE_LOSSLESS) && lossy.GetDecodeMode(KTLDEC_DMODE_XLL_DATA_LOST))
        return true;
    return lossy.GetExtErrorFlag(false);
}

bool CKTLDecEngine::DumpBCastRev2Aux() const {
    const CDecLossyEngine& lossy = *m_pLossyEngine;
    const CFrame* frame = lossy.CoreFrame();
    // The null test must stay first, since later terms read through frame.
    if (frame == nullptr || !frame->m_bBCastMetadataEnabled || lossy.GetDecodeMode(KTLDEC_DMODE_NO_CORE) ||
        lossy.GetDecodeMode(KTLDEC_DMODE_IN_EXT_SUBSTREAM) || !frame->m_bRev2AUXFound)
        return false;
    return frame->DumpBCastRev2AUX();
}

// The array must hold three entries; group g, counted from 1, uses entry g - 1.
bool CKTLDecEngine::SetDesiredActiveReplacementChSetIndex(const int* three) {
    for (unsigned g = 1; g <= 3; ++g)
        m_pLossLessEngine->SetDesiredActiveReplacementChSetIndex(g, three[g - 1]);
    return true;
}

bool CKTLDecEngine::GetDesiredActiveReplacementChSetIndex(int* three) const {
    for (unsigned g = 1; g <= 3; ++g) {
        // Reset for each group, and a failed query stores -1 whatever it left in i.
        int i = -1;
        three[g - 1] = m_pLossLessEngine->GetDesiredActiveReplacementChSetIndex(g, i) ? i : -1;
    }
    return true;
}
