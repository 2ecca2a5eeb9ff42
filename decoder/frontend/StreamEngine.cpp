// The stream engine's drive over its substream decoders: lookups of substreams and assets, the
// per-frame decode of the active substream decoders, the stream-level mix of the active assets
// and the metadata queries answered from them.
#include <algorithm>
#include <cstdio>

#include "decoder/frontend/DecStream.h"

// Runs the core substream decoder and the extension ones through a frame, then gathers their
// active assets in decoder order and hands them to m_Mixer. When mixing goes by pieces,
// DecodeSubStreamDecoders() mixes the first and MixNextPiece() the later ones, with
// m_nMixerSamplesLeft holding what remains. Queries go either to the first active asset or to the
// mixer, whose asset list must be refilled first because PostProcess() empties it. Setup fails
// only if the core decoder cannot start; the results of the extension decoders do not count.
bool CKTLDecStreamEngine::InitSubStreamDecoders() {
    if (!m_pCoreSubStream->KTLDecodeInit(&m_Config)) return false;
    for (auto& d : m_pExtSubStreams)
        d->KTLDecodeInit(&m_Config);
    return true;
}

bool CKTLDecStreamEngine::DumpBCastRev2Aux() const {
    return m_pCoreSubStream->DumpBCastRev2Aux();
}

void CKTLDecStreamEngine::SetDebugMode(unsigned mode) {
    m_pCoreSubStream->SetDebugMode(mode);
    for (auto& d : m_pExtSubStreams)
        d->SetDebugMode(mode);
}

void CKTLDecStreamEngine::Flush() {
    // The unmixed rest of the current frame is given up, so no later piece is mixed from flushed
    // buffers. Active flags and headers stay; Reset() clears those too.
    m_nMixerSamplesLeft = 0;
    m_pCoreSubStream->Flush();
    bExtSubStreamLost = false;
    for (auto& d : m_pExtSubStreams)
        d->Flush();
}

void CKTLDecStreamEngine::FlushForNoExtSubStream() {
    m_pCoreSubStream->FlushForNoExtSubStream();
    for (auto& d : m_pExtSubStreams)
        d->FlushForNoExtSubStream();
}

void CKTLDecStreamEngine::Reset() {
    Flush();
    ResetActiveSubStreams();
    SetDecStreamMode(KTLDEC_SMODE_MIX_PASS, false);
}

// Index 0 is the core decoder, so extension decoder i sits at i - 1. Outside the range the result
// is null; loops from 0 to kNumExtSubStreamDecoders can use it unchecked. Ownership stays with the
// stream engine.
CKTLDecSubStream* CKTLDecStreamEngine::GetSubStreamDecoderByIndex(int i) const {
    if (i == 0) return m_pCoreSubStream.get();
    if (i >= 1 && i <= kNumExtSubStreamDecoders) return m_pExtSubStreams[i - 1].get();
    return nullptr;
}

// Searches by the index carried in the stream, not by decoder position, and only among active
// decoders. The core decoder is tried first.
CKTLDecSubStream* CKTLDecStreamEngine::GetSubStreamByExtSSIndex(int id) const {
    const CKTLDecSubStream& d0 = *m_pCoreSubStream;
    const bool coreOnly =
        d0.GetDecSubStreamMode(KTLDEC_SSMODE_CORE) && !d0.GetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM);
    if (d0.bActive &&
        ((coreOnly && id == 0) || (d0.GetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM) &&
                                   d0.Header() != nullptr && int(d0.Header()->nExtSSIndex) == id)))
        return m_pCoreSubStream.get();
    for (const auto& d : m_pExtSubStreams)
        if (d->bActive && d->Header() != nullptr && int(d->Header()->nExtSSIndex) == id) return d.get();
    return nullptr;
}

// n counts active extension decoders only. If the first and third are active and the third
// matches, n is 2, so it equals the decoder index only while the active ones stand without a gap.
// On failure n is 0 as well, and only the return value tells the difference.
bool CKTLDecStreamEngine::GetSubStreamIndexByExtSSIndex(int extSSID, int& n) const {
    n = 0;
    if (!m_pCoreSubStream->bActive) return false;
    if (GetSubStreamByExtSSIndex(extSSID) == m_pCoreSubStream.get()) return true;
    int count = 0;
    for (const auto& d : m_pExtSubStreams) {
        if (!d->bActive) continue;
        ++count;
        if (d->Header() != nullptr && int(d->Header()->nExtSSIndex) == extSSID) {
            n = count;
            return true;
        }
    }
    return false;
}

// The reverse lookup, from decoder position to stream index, with -1 for none. Decoder 0 is
// answered without regard to its active flag, while an extension decoder must be active.
int CKTLDecStreamEngine::GetSubStreamID(unsigned n) const {
    if (n == 0) {
        const CKTLDecSubStream& d0 = *m_pCoreSubStream;
        if (d0.GetDecSubStreamMode(KTLDEC_SSMODE_CORE) &&
            !d0.GetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM))
            return 0;
        return d0.Header() != nullptr ? int(d0.Header()->nExtSSIndex) : -1;
    }
    if (n > unsigned(kNumExtSubStreamDecoders)) return -1;
    const CKTLDecSubStream& d = *m_pExtSubStreams[n - 1];
    return d.bActive && d.Header() != nullptr ? int(d.Header()->nExtSSIndex) : -1;
}

bool CKTLDecStreamEngine::GetLastActiveSubStreamIndex(int& n) const {
    n = 0;
    if (!m_pCoreSubStream->bActive) return false;
    // Stops at the first inactive decoder: with 1 and 2 active n is 2, with 1 and 3 it is 1.
    while (n < kNumExtSubStreamDecoders && m_pExtSubStreams[n]->bActive)
        ++n;
    return true;
}

CKTLDecSubStream* CKTLDecStreamEngine::GetFirstActiveSubStream() const {
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n) {
        CKTLDecSubStream* d = GetSubStreamDecoderByIndex(n);
        // An active decoder may still have no active asset, in which case the search moves on.
        if (d->bActive && d->GetFirstActiveAsset() != nullptr) return d;
    }
    return nullptr;
}

CKTLDecEngine* CKTLDecStreamEngine::GetFirstActiveAsset() const {
    const CKTLDecSubStream* d = GetFirstActiveSubStream();
    return d != nullptr ? d->GetFirstActiveAsset() : nullptr;
}

// Judges decoder 0 by its modes alone, not by its active flag.
bool CKTLDecStreamEngine::IsCoreSubStreamOnly() const {
    const CKTLDecSubStream& d0 = *m_pCoreSubStream;
    if (!d0.GetDecSubStreamMode(KTLDEC_SSMODE_CORE) || d0.GetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM))
        return false;
    for (const auto& d : m_pExtSubStreams)
        if (d->bActive) return false;
    return true;
}

void CKTLDecStreamEngine::DeactivateAllAssets() {
    m_pCoreSubStream->DeactivateAllAssets();
    for (auto& d : m_pExtSubStreams)
        if (d->bActive) d->DeactivateAllAssets();
}

void CKTLDecStreamEngine::ResetActiveSubStreams() {
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n) {
        CKTLDecSubStream* d = GetSubStreamDecoderByIndex(n);
        d->DeactivateAllAssets();
        d->bActive = false;
        d->bCoreIsAsset0 = false;
        d->ResetDecSubStreamMode();
        // Dropping the header keeps the index lookups from matching a substream of an earlier
        // frame.
        d->SetHeader(nullptr);
    }
}

bool CKTLDecStreamEngine::DecodeSubStreamDecoders() {
    // Stays true when the core decoder is inactive, and otherwise carries only the core's result.
    bool result = true;
    LinkAssetEngines(); // engines made for this frame's substreams included
    if (m_pCoreSubStream->bActive) result = m_pCoreSubStream->KTLDecodeFrame();
    // The decode call must stand before the bStreamVerify test, or normal playback would skip it.
    // A failing extension stops the frame only when verifying; otherwise decoding goes on without
    // changing the result.
    for (auto& d : m_pExtSubStreams)
        if (d->bActive && !d->KTLDecodeFrame() && m_Config.bStreamVerify) return false;
    // The verifier writes no audio: its frames are decoded, not mixed.
    m_nMixerSamplesLeft = 0;
    if (m_Config.bStreamVerify) return result;
    const CKTLDecEngine* first = GetFirstActiveAsset();
    unsigned active = 0;
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n) {
        const CKTLDecSubStream* d = GetSubStreamDecoderByIndex(n);
        // Decoder 0 is counted whatever its active flag says. The same rule appears in
        // GenActiveAssetVector() and the mix index lookups, and they have to agree.
        if (n == 0 || d->bActive) active += d->GetNumActiveAssets();
    }
    // Pieces are used only when at least two assets must be mixed; a single asset is processed as
    // a whole frame.
    if (MixPieceModeOn() && first != nullptr && active >= 2) {
        // The first piece now; the rest of the frame on the calls that follow.
        const CDecLossyEngine& lossy = *first->m_pLossyEngine;
        const int n =
            int(KTLDecGetNumPrmSamplesPerFrame(unsigned(lossy.m_DecBuffer[0].GetSampleRate(false))));
        int samples = 0;
        // The longest channel decides how much is left. For 4096 samples and a piece of 512, 3584
        // remain, which takes seven calls of MixNextPiece().
        for (const CBufferAudioCh& b : lossy.m_DecBuffer)
            samples = std::max(samples, int(b.nNumSamples));
        m_nMixerSamplesLeft = std::max(0, samples - n);
        PostProcess(true, 0);
    } else {
        PostProcess(false, 0);
    }
    return result;
}

bool CKTLDecStreamEngine::MixNextPiece() {
    const CKTLDecEngine* first = GetFirstActiveAsset();
    if (first == nullptr) {
        // Without an active asset the remainder can never be mixed, so it is cleared and no
        // further piece stays pending.
        m_nMixerSamplesLeft = 0;
        return false;
    }
    const unsigned n =
        KTLDecGetNumPrmSamplesPerFrame(unsigned(first->m_pLossyEngine->m_DecBuffer[0].GetSampleRate(false)));
    // The piece size is derived again from the first asset's sample rate, as for the first piece.
    // The lower bound of 0 covers a last piece shorter than n.
    m_nMixerSamplesLeft = std::max(0, m_nMixerSamplesLeft - int(n));
    // The first piece is mixed with shift 0, each later one with the piece length.
    return PostProcess(true, n);
}

// The order, core decoder first and extensions after it, defines the mix index that GetMixAsset()
// and GetMixAssetIndex() use.
void CKTLDecStreamEngine::GenActiveAssetVector() {
    std::vector<CKTLDecEngine*> assets;
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n) {
        const CKTLDecSubStream* d = GetSubStreamDecoderByIndex(n);
        if (n == 0 || d->bActive) d->GenActiveAssetVector(assets);
    }
    m_Mixer.SetMixAssets(assets);
}

CKTLDecEngine* CKTLDecStreamEngine::GetMixAsset(unsigned k) const {
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n) {
        const CKTLDecSubStream* d = GetSubStreamDecoderByIndex(n);
        if (n != 0 && !d->bActive) continue;
        const unsigned here = d->GetNumActiveAssets();
        if (k < here) return d->GetMixAsset(k);
        // Turns k into an index within the next decoder: if decoder 0 has two active assets, k = 3
        // asks the next active one for its asset 1.
        k -= here;
    }
    return nullptr;
}

bool CKTLDecStreamEngine::GetMixAssetIndex(const CKTLDecEngine* e, unsigned& k) const {
    unsigned before = 0;
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n) {
        const CKTLDecSubStream* d = GetSubStreamDecoderByIndex(n);
        if (n != 0 && !d->bActive) continue;
        if (d->GetMixAssetIndex(e, k)) {
            // The decoder reports a place within its own assets; those of the decoders before it
            // are added to get the stream-wide index.
            k += before;
            return true;
        }
        before += d->GetNumActiveAssets();
    }
    return false;
}

bool CKTLDecStreamEngine::MixActiveAssets(bool bPieceMode, unsigned shift) {
    GenActiveAssetVector();
    return m_Mixer.MixActiveAssets(bPieceMode, shift);
}

bool CKTLDecStreamEngine::PostProcess(bool bPieceMode, unsigned shift) {
    MixActiveAssets(bPieceMode, shift);
    // The list holds plain engine pointers, so it is emptied after each mix and none is kept into
    // the next frame.
    m_Mixer.SetMixAssets({});
    return true;
}

// Not const, because the mixer's list is rebuilt from the assets active at this moment. The list
// then stays filled until the next mix or query replaces it.
bool CKTLDecStreamEngine::GetDRCdB(float& dB) {
    GenActiveAssetVector();
    return m_Mixer.GetDRCdB(dB);
}

bool CKTLDecStreamEngine::GetDRC2ChDMixdB(float& dB) {
    GenActiveAssetVector();
    return m_Mixer.GetDRC2ChDMixdB(dB);
}

bool CKTLDecStreamEngine::GetDialNormdB(float& dB) {
    GenActiveAssetVector();
    return m_Mixer.GetDialNormdB(dB);
}

bool CKTLDecStreamEngine::GetControlMixerDRC(unsigned& v) {
    GenActiveAssetVector();
    return m_Mixer.GetControlMixerDRC(v);
}

bool CKTLDecStreamEngine::GetLimitEmbededDRCRatio(float& r) {
    GenActiveAssetVector();
    return m_Mixer.GetLimitEmbededDRCRatio(r);
}

bool CKTLDecStreamEngine::GetCustomDRCdB(float& dB) {
    GenActiveAssetVector();
    return m_Mixer.GetCustomDRCdB(dB);
}

// Asks the first active asset directly and leaves the mixer's list alone, hence const. Without an
// active asset it returns false and g keeps its old value.
bool CKTLDecStreamEngine::GetPostMixGainAdjustCoeff(unsigned& g) const {
    const CKTLDecEngine* e = GetFirstActiveAsset();
    return e != nullptr && e->GetPostMixGainAdjustCoeff(g);
}

bool CKTLDecStreamEngine::GetEmbeddedStereoDmixFlag() const {
    const CKTLDecEngine* e = GetFirstActiveAsset();
    return e != nullptr && e->GetEmbeddedStereoDmixFlag();
}

// The caller supplies the matrix, in rows of eight; it is not written when no asset is active.
bool CKTLDecStreamEngine::GetPrmDownMixMatrix(unsigned& nSrcAMODE, unsigned& nType, unsigned (*m)[8]) const {
    const CKTLDecEngine* e = GetFirstActiveAsset();
    return e != nullptr && e->GetPrmDownMixMatrix(nSrcAMODE, nType, m);
}

bool CKTLDecStreamEngine::GetESDownMixMatrix(unsigned (*m)[9]) const {
    const CKTLDecEngine* e = GetFirstActiveAsset();
    return e != nullptr && e->GetESDownMixMatrix(m);
}

bool CKTLDecStreamEngine::GetEmbeddedSixChDmixFlag() const {
    const CKTLDecEngine* e = GetFirstActiveAsset();
    return e != nullptr && e->GetEmbeddedSixChDmixFlag();
}

bool CKTLDecStreamEngine::GetEmbeddedMixCoeffTable(unsigned prmMask, unsigned& channels,
                                                   unsigned (*table)[9]) const {
    const CKTLDecEngine* e = GetFirstActiveAsset();
    return e != nullptr && e->GetEmbeddedMixCoeffTable(prmMask, channels, table);
}

bool CKTLDecStreamEngine::GetEmbeddedMixMainAudioScaleTable(unsigned prmMask, unsigned (*table)[2]) const {
    const CKTLDecEngine* e = GetFirstActiveAsset();
    return e != nullptr && e->GetEmbeddedMixMainAudioScaleTable(prmMask, table);
}

bool CKTLDecStreamEngine::GetEmbeddedSpkrRemapTable(unsigned remapMask, unsigned (*table)[9]) const {
    const CKTLDecEngine* e = GetFirstActiveAsset();
    return e != nullptr && e->GetEmbeddedSpkrRemapTable(remapMask, table);
}

// Goes back to the mixer, which has to see the whole list of active assets and not just the first
// one.
bool CKTLDecStreamEngine::GetESDownMixScaleCoeff(unsigned& s, bool withStereo) {
    GenActiveAssetVector();
    return m_Mixer.GetESDownMixScaleCoeff(s, withStereo);
}

bool CKTLDecStreamEngine::GetSecGainControl(float& gaindB, unsigned& gainQ15, bool withStereo) {
    GenActiveAssetVector();
    return m_Mixer.GetSecGainControl(gaindB, gainQ15, withStereo);
}

bool CKTLDecStreamEngine::GetFirstActiveAssetPBRBufferMaxFrmDelay(unsigned& n) const {
    // Cleared first, so a caller that ignores the result sees 0 when no asset is active.
    n = 0;
    const CKTLDecEngine* e = GetFirstActiveAsset();
    if (e == nullptr) return false;
    n = e->nXLLMaxInitDecDelay;
    return true;
}

bool CKTLDecStreamEngine::GetFirstActiveAssetPBRBufferFillSize(unsigned& n) const {
    n = 0;
    const CKTLDecEngine* e = GetFirstActiveAsset();
    if (e == nullptr) return false;
    // Read from the engine as it stands; the query does not reset the value.
    n = e->nXLLBufPeakFill;
    return true;
}
