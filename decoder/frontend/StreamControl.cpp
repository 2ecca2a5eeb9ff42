// Stream-level control over every asset engine of every substream decoder: down-mix and
// speaker-out settings, the primary down-mix of mixer mode, up-sampling, replacement channel
// sets, the core-only stream modes; and the stream-level answers that depend on them (extension
// error, stereo output, backward-compatible core designation, audio presentation contents).
#include <cstdio>

#include "decoder/frontend/DecStream.h"

namespace {

// Passes stream-level settings on to the asset engines of the substream decoders and answers
// stream-level questions from those engines and the substream headers. Decoder index 0 is the core
// substream's decoder, and 1 to kNumExtSubStreamDecoders are the extension ones. Options live in
// m_Config, while m_OrigDmix and m_MixerDmix hold the two down-mix states the engines can be
// switched between. The engines get a pointer to the shared m_StreamLink, renewed before such a
// switch, and several changes also flush the decoders.
constexpr unsigned kDecodeOnlyCore = 0x200000;          // decode mode: only the core
constexpr unsigned kDecodeOnlyCoreSubStream = 0x400000; // decode mode: only the core substream

} // namespace

// Inactive engines are included. The asset loop runs up to and including NumFurtherAssetDecoders()
// because asset 0 is not counted there. Decoder 0's first engine leads the list, which
// SetUpSampleRate() relies on. The pointers stay owned by the decoders.
std::vector<CKTLDecEngine*> CKTLDecStreamEngine::AllAssetEngines() const {
    std::vector<CKTLDecEngine*> all;
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n) {
        const CKTLDecSubStream* d = GetSubStreamDecoderByIndex(n);
        for (int i = 0; i <= d->NumFurtherAssetDecoders(); ++i)
            all.push_back(d->GetAssetDecoderByIndex(i));
    }
    return all;
}

void CKTLDecStreamEngine::LinkAssetEngines() {
    // Every frame: the engines of AllAssetEngines() walked in place, without building its vector.
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n) {
        const CKTLDecSubStream* d = GetSubStreamDecoderByIndex(n);
        for (int i = 0; i <= d->NumFurtherAssetDecoders(); ++i)
            d->GetAssetDecoderByIndex(i)->pStreamLink = &m_StreamLink;
    }
}

// Has to run before InitPrmDMixSettingForMixerMode(), which starts from a copy of m_OrigDmix.
void CKTLDecStreamEngine::StoreOrigInitDownMixSetting(const CKTLDecConfig* config) {
    m_OrigDmix = CKTLDecEngine::DownMixSettingsOf(config);
    LinkAssetEngines();
}

bool CKTLDecStreamEngine::InitPrmDMixSettingForMixerMode(const char* dmix) {
    if (dmix == nullptr) return true;
    int amode = 9, lfe = 0;
    bool ltrt = false, noDwnMix = true;
    // Parsed into locals first, so a malformed string leaves m_MixerDmix untouched. A null string
    // also changes nothing but counts as success.
    if (!CKTLDecConfig::ParseDownMixStr(dmix, amode, ltrt, noDwnMix, lfe)) return false;
    // Attenuation and LFE gain are not part of a down-mix string: they stay the options'.
    m_MixerDmix = m_OrigDmix;
    m_MixerDmix.nDwnMixAMODE = amode;
    // Only a parsed value of 2 turns LFE output on; any other leaves it off.
    m_MixerDmix.bLFEOutput = lfe == 2;
    m_MixerDmix.bLtRtDwnMix = ltrt;
    m_MixerDmix.bNoDwnMix = noDwnMix;
    return true;
}

bool CKTLDecStreamEngine::SetPrimaryDownMixConfig(const char* dmix) {
    // The old down-mix options are cleared before parsing, so nothing of them mixes with the new
    // string. A null string therefore applies the reset state.
    m_Config.ResetDownMixParams(false);
    if (dmix != nullptr && !m_Config.initDownMix(dmix)) return false;
    ResetDownMixConfig();
    Flush();
    return true;
}

void CKTLDecStreamEngine::ResetDownMixConfig() {
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n)
        GetSubStreamDecoderByIndex(n)->ResetDownMixConfig(&m_Config);
}

bool CKTLDecStreamEngine::ResetSpkrOutConfig() {
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n)
        GetSubStreamDecoderByIndex(n)->ResetSpkrOutConfig(&m_Config);
    return true;
}

bool CKTLDecStreamEngine::ResetSpkrOutConfig(unsigned mask) {
    // The mask must be in m_Config first, since the decoders are reconfigured from there. The
    // flush then drops any unmixed rest of a frame begun under the old setting.
    m_Config.SetSpkrOut(mask);
    ResetSpkrOutConfig();
    Flush();
    return true;
}

// One engine answers for all, which holds because the switches below are applied to all engines
// together.
bool CKTLDecStreamEngine::IsCurPrmDmixStateMatchOrigInitState() const {
    return GetSubStreamDecoderByIndex(0)->GetAssetDecoderByIndex(0)->IsCurPrmDmixStateMatchOrigInitState();
}

bool CKTLDecStreamEngine::IsCurPrmDmixStateMatchMixrDmixState() const {
    return GetSubStreamDecoderByIndex(0)->GetAssetDecoderByIndex(0)->IsCurPrmDmixStateMatchMixrDmixState();
}

void CKTLDecStreamEngine::ResetPrmDmixToOrigInitState() {
    LinkAssetEngines();
    // Returns early when the state already matches; the links have been renewed even then.
    if (IsCurPrmDmixStateMatchOrigInitState()) return;
    for (CKTLDecEngine* e : AllAssetEngines())
        e->ResetPrmDmixToOrigInitState();
}

void CKTLDecStreamEngine::SetPrmDmixForMixerMode() {
    LinkAssetEngines();
    if (IsCurPrmDmixStateMatchMixrDmixState()) return;
    // Reached only on a real change, so repeated calls in mixer mode do not flush each time.
    Flush();
    for (CKTLDecEngine* e : AllAssetEngines())
        e->SetPrmDmixForMixerMode();
}

bool CKTLDecStreamEngine::SetUpSampleRate(int rate) {
    const std::vector<CKTLDecEngine*> all = AllAssetEngines();
    // The first engine serves as the test: if it refuses the rate, neither the other engines nor
    // m_Config are changed.
    if (!all.front()->SetUpSampleRate(rate)) return false;
    for (size_t i = 1; i < all.size(); ++i)
        all[i]->SetUpSampleRate(rate);
    m_Config.nUpSampleRate = rate;
    return true;
}

bool CKTLDecStreamEngine::SetDesiredActiveReplacementChSetIndex(const int* three) {
    for (CKTLDecEngine* e : AllAssetEngines())
        e->SetDesiredActiveReplacementChSetIndex(three);
    return true;
}

bool CKTLDecStreamEngine::GetDesiredActiveReplacementChSetIndex(int* three) const {
    return GetSubStreamDecoderByIndex(0)->GetAssetDecoderByIndex(0)->GetDesiredActiveReplacementChSetIndex(
        three);
}

// Answers from the options in m_Config, which the setter above does not touch, so the default
// remains available after another choice was made. three must hold three values.
bool CKTLDecStreamEngine::GetDefaultActiveReplacementChSetIndex(int* three) const {
    for (int g = 0; g < 3; ++g)
        three[g] = m_Config.nDesiredActiveReplacementChSetIndex[g];
    return true;
}

bool CKTLDecStreamEngine::AllowStereoOuput(bool derivePairs, unsigned allowMixedWidths) const {
    const CKTLDecEngine* e = GetFirstActiveAsset();
    return e != nullptr && e->AllowStereoOuput(derivePairs, allowMixedWidths);
}

bool CKTLDecStreamEngine::GetExtErrorFlag(bool) const {
    const CKTLDecEngine* e = GetFirstActiveAsset();
    // When only the core is decoded, an extension error has no bearing on the output.
    if (e == nullptr || e->m_pLossyEngine->GetDecodeMode(kDecodeOnlyCore)) return false;
    // A lost extension substream counts as an error unless only the core substream is wanted. With
    // bExtSubStreamLost set, normal decoding returns true, while core-substream mode returns the
    // engine's own flag.
    if (e->m_pLossyEngine->GetDecodeMode(kDecodeOnlyCoreSubStream) || !bExtSubStreamLost)
        return e->GetExtErrorFlag(false);
    return true;
}

bool CKTLDecStreamEngine::PrepMixActiveAssets(unsigned mixOutIndex) {
    GenActiveAssetVector();
    const std::vector<CKTLDecEngine*>& assets = m_Mixer.m_MixAssets;
    // With fewer than two assets there is nothing to mix, which counts as success.
    if (assets.size() < 2) return true;
    // Starts at 1 because the first asset is the one the others are mixed into, while the buffers
    // below are mapped for all. The coefficients must be looked up before the chain scales them.
    for (size_t i = 1; i < assets.size(); ++i)
        assets[i]->LookUpAssetMixCoefArray(mixOutIndex);
    for (CKTLDecEngine* e : assets)
        e->MapDecMixChBuffer();
    ScaleMixCoeffChain(assets);
    return true;
}

void CKTLDecStreamEngine::ScaleMixCoeffChain(const std::vector<CKTLDecEngine*>& assets) {
    // Guards the unsigned start index below, which would wrap for fewer than two assets; with
    // exactly two there is no pair to chain.
    if (assets.size() < 3) return;
    CKTLDecEngine* r = assets.back();
    // Runs from back to front, each asset scaled with the nearest later one whose coefficients are
    // valid, or else the last. With four assets, 2 is scaled with 3, then 1 with 2, or with 3 if
    // asset 2 has no valid coefficients. Asset 0 is left alone.
    for (size_t i = assets.size() - 2; i >= 1; --i) {
        assets[i]->MixScaleCoeffs(r);
        if (assets[i]->bMixCoefValid) r = assets[i];
    }
}

void CKTLDecStreamEngine::DeactivateNonBcCoreExtSS(int id) {
    CKTLDecSubStream& d0 = *m_pCoreSubStream;
    // A decoder 0 holding just a core has no extension header to give an index, so it counts as
    // index 0.
    const bool coreOnly =
        d0.GetDecSubStreamMode(KTLDEC_SSMODE_CORE) && !d0.GetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM);
    const bool ownExtSS = d0.GetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM) && d0.Header() != nullptr &&
                          int(d0.Header()->nExtSSIndex) == id;
    if ((id == 0 && coreOnly) || ownExtSS) {
        for (auto& d : m_pExtSubStreams)
            d->bActive = false;
        return;
    }
    // The wanted substream is not in decoder 0, so only an extension decoder with that index stays
    // as it was. If none matches, all end up inactive.
    d0.bActive = false;
    for (auto& d : m_pExtSubStreams)
        if (d->Header() == nullptr || int(d->Header()->nExtSSIndex) != id) d->bActive = false;
}

bool CKTLDecStreamEngine::IsBcCoreDesignated(const CKTLDecSubStream* d, unsigned pres, unsigned& extSSID,
                                             unsigned& asset) const {
    if (d == nullptr || !d->GetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM) || d->Header() == nullptr)
        return false;
    // Being named in the header is not enough: the substream must also be active in this frame.
    // extSSID and asset are meaningful only when true is returned.
    return d->Header()->GetBackwardCompatCoreIndex(pres, extSSID, asset) &&
           GetSubStreamByExtSSIndex(int(extSSID)) != nullptr;
}

void CKTLDecStream::SetStreamMode(unsigned mode) {
    // Both restrictions are cleared in all three places, stream mode, options and engines, before
    // one is set, so they can never be on together. A mode other than 1 or 2 thus returns to full
    // decoding.
    SetDecStreamMode(KTLDEC_SMODE_CORE_ONLY | KTLDEC_SMODE_CORE_SUBSTREAM_ONLY, false);
    m_Config.SetSpecialDecodeMode(KTLDEC_SPECIAL_ONLY_CORE, false);
    m_Config.SetSpecialDecodeMode(KTLDEC_SPECIAL_ONLY_CORE_SUBSTREAM, false);
    SetDecodeModeAll(kDecodeOnlyCore | kDecodeOnlyCoreSubStream, false);
    Flush();
    if (mode == 1) {
        SetDecStreamMode(KTLDEC_SMODE_CORE_ONLY, true);
        m_Config.SetSpecialDecodeMode(KTLDEC_SPECIAL_ONLY_CORE, true);
        SetDecodeModeAll(kDecodeOnlyCore, true);
    } else if (mode == 2) {
        SetDecStreamMode(KTLDEC_SMODE_CORE_SUBSTREAM_ONLY, true);
        m_Config.SetSpecialDecodeMode(KTLDEC_SPECIAL_ONLY_CORE_SUBSTREAM, true);
        SetDecodeModeAll(kDecodeOnlyCoreSubStream, true);
    }
}

unsigned CKTLDecStream::AudioPresentationAssetMaskNotBcCoreInExtSS(unsigned pres, int n,
                                                                   const CKTLSubStrmHdr* designating) const {
    const CKTLDecSubStream* d = GetSubStreamDecoderByIndex(n);
    if (d == nullptr || m_pSubFrame[n] == nullptr || !d->GetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM) ||
        d->Header() == nullptr)
        return 0;
    const unsigned own = d->Header()->nExtSSIndex;
    // Bits 0 to 7 stand for up to eight assets.
    unsigned mask = unsigned(d->GetActiveAssetMaskFromPresntIndex(pres, int(own))) & 0xFFu;
    unsigned ss = 0, asset = 0;
    // The designation may come from another substream's header; without one the substream's own is
    // used.
    if (designating == nullptr) designating = d->Header();
    // The core's bit is dropped only if the core lies in this very substream. With mask 0b0111 and
    // asset 0 designated, 0b0110 remains.
    if (designating->GetBackwardCompatCoreIndex(pres, ss, asset) && ss == own && asset < 8)
        mask &= ~(1u << asset);
    return mask;
}

bool CKTLDecStream::AudioPresentationHaveSubStrmTypeNotBcCoreInExtSS(unsigned pres, int n, unsigned decType,
                                                                     bool bCoreLessOnly) const {
    const unsigned mask = AudioPresentationAssetMaskNotBcCoreInExtSS(pres, n);
    if (mask == 0) return false;
    const CKTLDecSubStream& d = *GetSubStreamDecoderByIndex(n);
    for (unsigned a = 0; a < 8; ++a) {
        if ((mask & (1u << a)) == 0) continue;
        if (d.bCoreIsAsset0 && a == 0) continue; // the core itself is no asset of the header
        // With the core as asset 0 the header's assets start one bit later: bit 3 is header asset
        // 2.
        const unsigned index = d.bCoreIsAsset0 ? a - 1 : a;
        if (!d.Header()->GetSubStrmDecEnabled(index, decType)) continue;
        if (!bCoreLessOnly) return true;
        // Here the first asset enabled for decType settles the answer; it must be coded as
        // lossless or LBR, the modes that come without a core.
        const CKTLAssetHeader* h = d.Header()->GetAssetHdrByIndex(index);
        return h != nullptr &&
               (h->nuCodingMode == KTL_CODING_MODE_LOSSLESS || h->nuCodingMode == KTL_CODING_MODE_LBR);
    }
    return false;
}

bool CKTLDecStream::AudioPresentationHaveSubStreamTypeNotBcCore(unsigned pres, unsigned decType,
                                                                bool bCoreLessOnly) const {
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n)
        if (AudioPresentationHaveSubStrmTypeNotBcCoreInExtSS(pres, n, decType, bCoreLessOnly)) return true;
    return false;
}

unsigned CKTLDecStream::AudioPresentationGetNumAssetsNotBcCoreInExtSS(unsigned pres, int n) const {
    return unsigned(__builtin_popcount(AudioPresentationAssetMaskNotBcCoreInExtSS(pres, n)));
}

// Each decoder is asked with its own header as the designating one, and decoders without a
// sub-frame add 0.
unsigned CKTLDecStream::AudioPresentationGetNumAssetsNotBcCore(unsigned pres) const {
    unsigned total = 0;
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n)
        total += AudioPresentationGetNumAssetsNotBcCoreInExtSS(pres, n);
    return total;
}
