/*
 * Mixes a frame's assets into the primary asset's decoded buffers. Since those buffers are both a
 * source and the destination, their contents are first copied into the mixer engine, which then
 * takes the primary's place as the first source. The setters store one scale per mix position, and
 * the run copies each into the engine it mixes. The metadata queries walk the same asset list, so
 * the list has to be set before a run or a query.
 */
#include "decoder/engine/StreamMix.h"

#include <algorithm>
#include <cmath>

// The scale array has no initializer of its own, so it must be filled here before a run can read
// it.
CKTLDecStreamMixer::CKTLDecStreamMixer() {
    ResetUserDefScaleMixActiveAssets();
}

bool CKTLDecStreamMixer::SetUserDefScaleMixActiveAssets(unsigned pos, unsigned q15) {
    if (pos >= kMaxMixPositions) return false;
    m_nUserDefScale[pos] = std::min(q15, 0x8000u);
    return true;
}

namespace {

// Q15 value of a user gain in dB: a positive value is taken as negative, below -60 dB 0.
unsigned UserDbToQ15(float dB) {
    // For example, -6 dB and +6 dB both give 0.50119 * 32768, cut to 16422, so a user gain can
    // only attenuate. -60 dB itself still gives 32, and a NaN fails the comparison and gives 0.
    if (dB > 0) dB = -dB;
    return dB >= -60.0f ? unsigned(std::trunc(float(std::pow(10.0, double(dB) / 20.0)) * 32768.0f)) : 0u;
}

} // namespace

bool CKTLDecStreamMixer::SetUserDefMixCoeffMixActiveAssets(unsigned, unsigned) {
    return false;
}

bool CKTLDecStreamMixer::SetUserDefMixCoeffMixActiveAssets(unsigned pos, float dB) {
    return SetUserDefMixCoeffMixActiveAssets(pos, UserDbToQ15(dB));
}

bool CKTLDecStreamMixer::GetAssetMixCoeff(unsigned, unsigned&) const {
    return false;
}

bool CKTLDecStreamMixer::SetUserDefScaleMixActiveAssets(unsigned pos, float dB) {
    // The converted value is unsigned, which selects the Q15 overload rather than calling this one
    // again.
    return SetUserDefScaleMixActiveAssets(pos, UserDbToQ15(dB));
}

void CKTLDecStreamMixer::ResetUserDefScaleMixActiveAssets() {
    std::fill(m_nUserDefScale, m_nUserDefScale + kMaxMixPositions, 0x8000u);
}

void CKTLDecStreamMixer::UpdateMixActiveAssetsUserDefScale() {
    if (m_MixAssets.size() >= 2 && m_MixAssets[0] != nullptr)
        m_MixAssets[0]->nUserMixScale = int32_t(m_nUserDefScale[0]);
}

void CKTLDecStreamMixer::RestorePrimary(CKTLDecEngine& P) const {
    for (int c = 0; c < CDecLossyEngine::kNumDecBuffers; ++c) {
        CBufferAudioCh& b = P.m_pLossyEngine->m_DecBuffer[c];
        const CBufferAudioCh& keep = m_Mixer.m_pLossyEngine->m_DecBuffer[c];
        // The whole capacity is noted as written, not just nNumSamples; a negative capacity counts
        // as 0.
        b.NoteWritten(uint64_t(std::max(b.nMaxSamples, 0)));
        for (int64_t s = 0; s < b.nMaxSamples && s < keep.nMaxSamples; ++s)
            b.pnSamples[s] = keep.pnSamples[s];
    }
}

bool CKTLDecStreamMixer::MixActiveAssets(bool bPieceMode, unsigned shift) {
    if (m_MixAssets.size() < 2 || m_MixAssets[0] == nullptr) return true;
    CKTLDecEngine& P = *m_MixAssets[0];
    CDecLossyEngine& prm = *P.m_pLossyEngine;
    if (bPieceMode) {
        // Every asset is shifted by the same amount, which keeps them aligned, and before the copy
        // below so that it starts at the same sample.
        if (shift != 0)
            for (CKTLDecEngine* e : m_MixAssets)
                if (e != nullptr) e->ShiftDecodedData(shift);
        for (CBufferAudioCh& b : prm.m_DecBuffer)
            b.bDelayHandled = false;
    }
    // The copy must come before the clearing, or the primary's own audio would be lost.
    m_Mixer.CopyMixAssetData(P);
    for (CBufferAudioCh& b : prm.m_DecBuffer)
        if (b.pnSamples != nullptr) std::fill(b.pnSamples, b.pnSamples + b.nMaxSamples, 0);
    // Assets past the eighth have no scale slot and are not mixed.
    for (size_t i = 0; i < m_MixAssets.size() && i < kMaxMixPositions; ++i) {
        CKTLDecEngine* E = i == 0 ? &m_Mixer : m_MixAssets[i];
        if (E == nullptr) continue;
        E->nUserMixScale = int32_t(m_nUserDefScale[i]);
        bool altSrrd = false;
        unsigned cfg = 0, mixOut = 0;
        // The mix is tried only when a configuration was found, as it needs mixOut from that call.
        const bool mixed = E->GetPrimaryAndSecondaryMixOutConfig(&P, altSrrd, cfg, mixOut) &&
                           E->MixActiveAssets(&P, mixOut, unsigned(P.nDwnMixLimiterMode), bPieceMode);
        // Position 0 is settled before any secondary is added: restoring later would overwrite
        // what they had mixed in.
        if (i == 0) {
            if (!mixed) RestorePrimary(P);
            P.SyncAssetMixData(m_Mixer);
        }
    }
    for (CBufferAudioCh& b : prm.m_DecBuffer)
        b.nBitWidth = 24;
    if (bPieceMode) {
        const unsigned n = KTLDecGetNumPrmSamplesPerFrame(unsigned(prm.m_DecBuffer[0].GetSampleRate(false)));
        // The part of the frame not mixed yet stays for the next piece: the whole rest of each
        // buffer, since a buffer already handed out as a piece counts only that piece's samples.
        for (int c = 0; c < CDecLossyEngine::kNumDecBuffers; ++c) {
            // With n = 512 and 2048 samples in both buffers, samples 512 to 2047 are copied back,
            // while nNumSamples says that 512 are ready.
            CBufferAudioCh& b = prm.m_DecBuffer[c];
            const CBufferAudioCh& keep = m_Mixer.m_pLossyEngine->m_DecBuffer[c];
            b.NoteWritten(uint64_t(std::max(b.nMaxSamples, 0)));
            b.nNumSamples = n;
            for (int64_t s = n; s < b.nMaxSamples && s < keep.nMaxSamples; ++s)
                b.pnSamples[s] = keep.pnSamples[s];
        }
        prm.m_nDecodedSamples = n;
    }
    // Limiting comes last, once all contributions are summed.
    P.PeakLimitMixOut(&P, unsigned(P.nDwnMixLimiterMode));
    return true;
}

namespace {

// Asks every asset in mix order; the last that answers sets out. False when none answers.
template <class T, class Query>
bool LastAnswer(const std::vector<CKTLDecEngine*>& assets, Query query, T& out) {
    bool any = false;
    for (const CKTLDecEngine* e : assets) {
        // Each query writes to a fresh local, so one that fails cannot disturb an earlier answer,
        // and out stays untouched when none answers.
        T v{};
        if (e != nullptr && query(*e, v)) {
            out = v;
            any = true;
        }
    }
    return any;
}

} // namespace

bool CKTLDecStreamMixer::GetDRCdB(float& dB) const {
    return LastAnswer(
        m_MixAssets, [](const CKTLDecEngine& e, float& v) { return e.GetDRCdB(v); }, dB);
}

bool CKTLDecStreamMixer::GetDRC2ChDMixdB(float& dB) const {
    return LastAnswer(
        m_MixAssets, [](const CKTLDecEngine& e, float& v) { return e.GetDRC2ChDMixdB(v); }, dB);
}

bool CKTLDecStreamMixer::GetDialNormdB(float& dB) const {
    return LastAnswer(
        m_MixAssets, [](const CKTLDecEngine& e, float& v) { return e.GetDialNormdB(v); }, dB);
}

bool CKTLDecStreamMixer::GetControlMixerDRC(unsigned& v) const {
    return LastAnswer(
        m_MixAssets, [](const CKTLDecEngine& e, unsigned& x) { return e.GetControlMixerDRC(x); }, v);
}

bool CKTLDecStreamMixer::GetLimitEmbededDRCRatio(float& r) const {
    return LastAnswer(
        m_MixAssets, [](const CKTLDecEngine& e, float& v) { return e.GetLimitEmbededDRCRatio(v); }, r);
}

bool CKTLDecStreamMixer::GetCustomDRCdB(float& dB) const {
    return LastAnswer(
        m_MixAssets, [](const CKTLDecEngine& e, float& v) { return e.GetCustomDRCdB(v); }, dB);
}

bool CKTLDecStreamMixer::GetESDownMixScaleCoeff(unsigned& s, bool withStereo) const {
    if (m_MixAssets.empty() || m_MixAssets[0] == nullptr) return false;
    s = m_MixAssets[0]->GetESDownMixScaleCoeff();
    // The product of two Q15 values is Q30; adding 0x4000 rounds it to nearest on the way back to
    // Q15.
    if (withStereo)
        s = unsigned((uint64_t(m_MixAssets[0]->GetStereoPrmDownMixScaleCoeff()) * s + 0x4000) >> 15);
    return true;
}

// Only the larger of the two attenuations is kept, as the part not yet covered by the other. With
// D = -4 dB and E = -3 dB, gaindB is -1 and gainQ15 stays 32768; with D = 0 and E = -3 dB, gaindB
// is 0 and gainQ15 is about 23198.
bool CKTLDecStreamMixer::GetSecGainControl(float& gaindB, unsigned& gainQ15, bool withStereo) const {
    gainQ15 = 32768;
    float D = 0.0f;
    if (!GetDialNormdB(D)) D = 0.0f;
    unsigned s = 0;
    float E = 0.0f;
    // A scale of 0 is left out because its logarithm is not finite; E then stays 0 and gaindB
    // becomes D.
    if (GetESDownMixScaleCoeff(s, withStereo) && s != 32768 && s != 0)
        E = 20.0f * std::log10(float(s) / 32768.0f);
    gaindB = 0.0f;
    if (std::fabs(D) >= std::fabs(E)) {
        gaindB = D - E;
        return true;
    }
    const float g = float(std::pow(10.0, double(E - D) / 20.0)) * 32768.0f;
    gainQ15 = g > 0.0f ? unsigned(std::trunc(g)) : 0u;
    return true;
}
