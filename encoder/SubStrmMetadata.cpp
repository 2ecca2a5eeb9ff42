// Extension-substream header metadata from the configuration: the default descriptor of
// every frame, its DRC codes, the mixing and speaker-remap metadata, and the down-mix
// coefficient codes of dynamic updates.
#include <cmath>
#include <cstdio>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/MixConfig.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmFrm.h"
#include "encoder/EncReport.h"

namespace {
// Gives ReadSlotMixConfigs something to return by reference when the read slot has no entry;
// callers then simply loop over nothing.
const std::vector<CKTLEncMixConfig*> kNoMixConfigs;
} // namespace

const std::vector<CKTLEncMixConfig*>& Config_type::ReadSlotMixConfigs() const {
    if (m_nuReadSlot < m_FrmMixConfigs.size()) return m_FrmMixConfigs[m_nuReadSlot];
    return kNoMixConfigs;
}

// The static list serves only while there are no per-frame lists at all. Once there are, a read
// slot past their end yields an empty list, not the static one.
const std::vector<CKTLEncMixConfig*>& Config_type::CurrentMixConfigs() const {
    return m_FrmMixConfigs.empty() ? m_MixConfigs : ReadSlotMixConfigs();
}

// Every frame's header gives the core component the sync fields set here (as AddSubStrmFsize
// sets them for a frame); a scratch header measured without them would come out short.
bool Config_type::DeclareCoreComponent(CKTLSubStrmFrm& frame) {
    return frame.SetAssetCompFsize(0, KTL_EXSUBSTREAM_CORE, 0) &&
           frame.SetAssetCompSync(0, KTL_EXSUBSTREAM_CORE, true, 1, 0, 0);
}

// Fills the header in an order the later steps rely on: the layout sets the embedded stereo flag
// that the DRC step reads, and the one-to-one speaker flag that the mixing and remap steps test.
// Returns false for a null frame or when the mixing or remap step fails.
bool Config_type::SetupDefaultSubStreamHdr(const CKTLEncTimeDProc& driver, CKTLSubStrmFrm* frame,
                                           unsigned /*frameNumber*/, bool mixMapFlag) {
    if (frame == nullptr) return false;
    const bool secondary = GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO);
    const bool lbr = GetEncodeMode(KTLENC_MODE_LBR);

    // Step 1-2: one asset, one presentation, the substream and its masks.
    frame->ClearData();
    frame->SetNumAssets(1, true);
    CKTLAssetHeader* asset = frame->GetAssetHdrByIndex(0);
    asset->Empty();
    frame->nExtSSIndex = secondary ? 2 : 0;
    frame->SetNumAudioPresentations(1);
    frame->SetSubStrmFrmDuration(static_cast<unsigned>(m_nEncSampleRate),
                                 static_cast<unsigned>(Plan().m_nFrameSizeAtInputRate));
    if (secondary) {
        // Mask 5 has bits 0 and 2 set, which matches the two asset masks set for 0 and 2 and the
        // substream index 2 chosen above. A primary encode uses bit 0 alone.
        frame->SetActiveExSubStrmMask(0, 5);
        frame->SetActiveAssetMask(0, 0, 1);
        frame->SetActiveAssetMask(0, 2, 1);
    } else {
        frame->SetActiveExSubStrmMask(0, 1);
        frame->SetActiveAssetMask(0, 0, 1);
    }

    // Step 3: identity, info text and coding mode.
    asset->nuCoreExtensionMask = 0;
    asset->SetAssetIndexID(0);
    if (Request().m_bAssetInfoPresent) asset->SetInfoTextString(Request().m_sAssetInfo);
    // LBR takes precedence. The lossless mode is given only to a stream with no lossy part; lossy
    // streams and lossy-plus-lossless ones both go out as components.
    if (lbr)
        asset->nuCodingMode = KTL_CODING_MODE_LBR;
    else if (m_bLossless && !m_bLossy)
        asset->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
    else
        asset->nuCodingMode = KTL_CODING_MODE_COMPONENTS;

    SetupHdrLayout(driver, *asset);

    // Step 8: dialogue normalisation.
    asset->bDialNormPresent = Request().m_bDialNormEnabled;
    if (Request().m_bDialNormEnabled) asset->nuDialNormCode = static_cast<uint8_t>(Plan().m_nDialNormCode);

    SetupSubStreamHdrDRC(frame);

    // Step 10: backward-compatible core of an encode with a lossy core.
    const bool lossyCore = (!m_bLossless && !lbr) || m_bLossyLossless;
    if (lossyCore) {
        if (!secondary) frame->SetBackwardCompatCoreIndex(0, 0, 0, true);
        // Runs after the line above so that these two modes can withdraw the core it has just
        // declared.
        if (GetEncodeMode(KTLENC_MODE_NO_BCCORE) || GetEncodeMode(KTLENC_MODE_1TO1_MIXING_ASSET))
            frame->SetBackwardCompatCoreIndex(0, 0, 0, false);
    }

    // Mixing comes before remapping because it may clear bOne2OneMapChannels2Speakers, and the
    // remap step writes nothing once that flag is off.
    if (!AddMixConfigData2SubStreamHdr(driver, frame, 0, mixMapFlag)) return false;
    return AddSpkrRemapData2SubStreamHdr(frame, 0);
}

// Steps 4 to 7: embedded down-mixes, mixing flags and the speaker layout.
void Config_type::SetupHdrLayout(const CKTLEncTimeDProc& driver, CKTLAssetHeader& asset) const {
    const bool secondary = GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO);
    uint32_t mask = 0;
    uint32_t count = 0;
    for (const CKTLEncChSetObj* set : m_ChSetObjs) {
        mask |= set->m_nChMask1;
        count += set->m_nNumCh;
    }
    // Both conditions count: sets of 6 and 2 channels give 8 and qualify, while sets of 2 and 4
    // give just 6 and do not.
    const bool manySets = m_ChSetObjs.size() >= 2 && count > 6;
    if (m_bLossless) {
        const bool embStereo = GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO);
        const unsigned firstCount = m_ChSetObjs.empty() ? 0 : m_ChSetObjs[0]->m_nNumCh;
        asset.bEmbeddedStereoFlag = embStereo;
        // A lossless stream also needs a six-channel stage to stop at: sets of 6 and 2 qualify
        // through the first set, but 4 and 4 do so only with embedded stereo.
        asset.bEmbeddedSixChFlag = manySets && (embStereo || firstCount == 5 || firstCount == 6);
    } else if (GetEncodeMode(KTLENC_MODE_LBR)) {
        asset.bEmbeddedStereoFlag = GetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO);
    } else {
        // The stereo flag is not written on this path and keeps the value that Empty() left, just
        // as the LBR path leaves the six-channel flag alone.
        asset.bEmbeddedSixChFlag = manySets;
    }
    asset.bExternalMixFlag = secondary;
    asset.bDecodeAssetInSecondaryDecoder = secondary;

    // A matrixed surround-centre of a 6.1 core is not a channel of its own.
    if (!m_bLossless && m_nDiscreteES != 0 && m_nExtraChannels == 1 && m_nExtendedChannels == 0 &&
        m_ChSetObjs.size() == 1 && (mask & KTL_CH_CS) != 0) {
        // Bit and count change together so that the speaker mask and nuTotalNumChs agree: seven
        // channels with a matrixed centre are declared as six. manySets is unaffected, since it
        // needs at least two sets and this case exactly one.
        mask &= ~static_cast<uint32_t>(KTL_CH_CS);
        --count;
    }
    unsigned spkr = 0;
    ConvertChMaskToSpkrActChMask(mask, spkr);
    asset.nuSpkrActivityMask = spkr;
    asset.bSpkrMaskEnabled = true;
    asset.nuTotalNumChs = count;
    asset.nuBitResolution = static_cast<uint32_t>(m_nInputBitWidth);
    asset.nuMaxSampleRate = static_cast<uint32_t>(driver.m_nMaxFs);
    asset.bOne2OneMapChannels2Speakers = true;

    if (GetEncodeMode(KTLENC_MODE_LTRT)) {
        asset.bOne2OneMapChannels2Speakers = false;
        asset.nuRepresentationType = 2;
    }
    // Comes after the LtRt case, so its representation type wins if both modes are on, and
    // ambisonic in turn overrides the 0 set for mixing. With none of those modes the type stays as
    // it was, but the speaker mapping is still switched off.
    if (GetEncodeMode(KTLENC_MODE_UNDEFINED_CHCFG)) {
        asset.bOne2OneMapChannels2Speakers = false;
        if (secondary || GetEncodeMode(KTLENC_MODE_MIXING_ASSET)) asset.nuRepresentationType = 0;
        if (GetEncodeMode(KTLENC_MODE_AMBISONIC)) asset.nuRepresentationType = 1;
    }
}

// Decides whether this header is the place for DRC codes. Pure lossless and LBR qualify, a plain
// lossy encode does not, and lossy-plus-lossless does so only with DRC enabled and an embedded
// stereo mix. When it does not qualify, the asset's DRC fields are left untouched.
bool Config_type::SetupSubStreamHdrDRC(CKTLSubStrmFrm* frame) {
    CKTLAssetHeader* asset = frame->GetAssetHdrByIndex(0);
    if (asset == nullptr) return true;
    const bool lbr = GetEncodeMode(KTLENC_MODE_LBR);
    bool carry = false;
    if (m_bLossless && !lbr)
        carry = !m_bLossyLossless || (Request().m_bDRCEnable && asset->bEmbeddedStereoFlag);
    else if (lbr)
        carry = true;
    if (!carry) return true;
    asset->bDRCCoefPresent = Request().m_bDRCEnable;
    if (asset->bDRCCoefPresent) {
        asset->nuDRCCode = static_cast<uint8_t>(m_nCurDRCCode);
        // The second code belongs to the embedded stereo mix, so SetupHdrLayout must have set that
        // flag before this runs.
        if (asset->bEmbeddedStereoFlag) asset->nuDRC2ChDmixCode = static_cast<uint8_t>(m_nCurDRC2ChCode);
    }
    return true;
}

// Decides whether mixing metadata belongs in this header; leaving it out counts as success. For
// disc kind 1, a secondary encode with two channels and no one-to-one mixing gets none, but with
// one channel it does. Disc kind 0 admits only the non-secondary mixing asset, and other kinds
// admit both.
bool Config_type::AddMixConfigData2SubStreamHdr(const CKTLEncTimeDProc& driver, CKTLSubStrmFrm* frame,
                                                unsigned asset, bool flag) {
    const bool secondary = GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO);
    if (!secondary && !GetEncodeMode(KTLENC_MODE_MIXING_ASSET)) return true;
    bool add = true;
    if (Request().m_nDiscKind == 1) {
        if (secondary) {
            bool oneMatrixEach = true;
            for (const CKTLEncMixConfig* mc : ReadSlotMixConfigs())
                if (mc->m_Matrices.size() > 1) oneMatrixEach = false;
            add = (!m_bOne2OneMixing && driver.m_nuTotalNumCh <= 1) || (m_bOne2OneMixing && oneMatrixEach);
        }
    } else if (Request().m_nDiscKind == 0) {
        add = !secondary;
    }
    return add ? AddMixingMetaData2SubStreamHdr(frame, asset, flag) : true;
}

// Steps 4 and 5 shared with the one-to-one form: the configurations and their scaling mode.
void Config_type::SetupMixOutConfigs(CKTLSubStrmFrm* frame, CKTLAssetHeader& asset, size_t configs,
                                     bool one2one) const {
    frame->SetMixMetadataEnable(true);
    frame->SetNumMixConfigurations(static_cast<unsigned>(configs));
    // The two flags are opposites: a header has either the full mix metadata or the one-to-one
    // form, which omits mix-map masks and coefficients.
    asset.bMixMetadataPresent = !one2one;
    asset.bOne2OneMixingFlag = one2one;
    if (Request().m_nPrmScaleMode == 1)
        asset.bEnblPerChMainAudioScale = false;
    else if (Request().m_nPrmScaleMode == 2)
        asset.bEnblPerChMainAudioScale = true;
    else
        asset.bEnblPerChMainAudioScale = GetMixingEnblPerChMainAudioScale();
}

// Main-audio scale of each configuration from its first matrix's row gains.
bool Config_type::SetMainAudioScales(CKTLAssetHeader& asset,
                                     const std::vector<CKTLEncMixConfig*>& list) const {
    asset.ReallocNumMainAudioScaleCode();
    for (size_t c = 0; c < list.size(); ++c) {
        if (list[c]->m_Matrices.empty()) continue;
        const CMatrix& m = *list[c]->m_Matrices[0];
        // bEnblPerChMainAudioScale must be settled before this point. For a six-row matrix it
        // means scales 0 to 5 are written, and without it just row 0 stands for the whole mix.
        const size_t rows = asset.bEnblPerChMainAudioScale ? m.NumOutputs() : 1;
        for (size_t e = 0; e < rows && e < m.NumOutputs(); ++e)
            if (!asset.SetMainAudioScaleCoeff(static_cast<unsigned>(c), static_cast<unsigned>(e), m.Scale(e)))
                return false;
    }
    return true;
}

// Writes the full mixing metadata in two passes, first the mix-map masks and then the coefficients
// those masks call for. An empty configuration list is a success with nothing written.
bool Config_type::AddMixingMetaData2SubStreamHdr(CKTLSubStrmFrm* frame, unsigned i, bool flag) {
    const std::vector<CKTLEncMixConfig*>& list = CurrentMixConfigs();
    if (list.empty()) return true;
    if (!VerifyMixingEnblPerChMainAudioScale())
        kERROR("Encoder configured for single primary scaling in mixing, but multiple primary scaling "
               "designated for current frame!\n");
    CKTLAssetHeader* asset = frame->GetAssetHdrByIndex(i);
    if (asset == nullptr) return false;
    // The short form needs both flags. If the channels do not map straight to speakers, even a
    // one-to-one mix is written with masks and coefficients.
    if (m_bOne2OneMixing && asset->bOne2OneMapChannels2Speakers)
        return AddOne2OneMixingMetaData2SubStreamHdr(frame, i);

    SetupMixOutConfigs(frame, *asset, list.size(), false);
    // The gains sit in a ring of kDynSlots entries, so the read slot is wrapped to find this
    // frame's value.
    asset->SetPostMixGain(m_rDynPostMixGain[m_nuReadSlot % kDynSlots]);
    asset->nuControlMixerDRC = static_cast<uint8_t>(Request().m_nCtrlMixerDRC);
    asset->SetLimit4EmbededScaleDRCPercent(static_cast<float>(Request().m_nLimitDRCPercent));
    if (Request().m_nCtrlMixerDRC == 3) asset->SetCustomDRCdB(Request().m_rCustomDRCdB);

    asset->ReallocNumMixMapMask();
    // Refreshes m_nuMixMapMasks from the current coefficients, so it has to precede both passes
    // below; otherwise the header could describe an earlier frame's routing.
    if (!UpdatePanMixing(flag)) return false;
    if (Request().m_nDiscKind == 1 && GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO)) {
        asset->bOne2OneMapChannels2Speakers = false;
        asset->nuRepresentationType = 0;
    }
    for (size_t c = 0; c < list.size(); ++c) {
        for (size_t g = 0; g < list[c]->m_Matrices.size(); ++g) {
            const CMatrix& m = *list[c]->m_Matrices[g];
            for (size_t k = 0; k < m.NumInputs(); ++k) {
                // An input without a derived mask is written as feeding no output, and the second
                // pass then gives it no coefficients.
                const uint32_t mask = k < m.m_nuMixMapMasks.size() ? m.m_nuMixMapMasks[k] : 0;
                if (!frame->SetAssetMixMapMask(i, static_cast<unsigned>(c), static_cast<unsigned>(g),
                                               static_cast<unsigned>(k), mask))
                    return false;
            }
            frame->SetMixOutChMaskByChMask(static_cast<unsigned>(c), m.m_nuOutChMask);
        }
    }
    // Placed after the mask pass because the number of coefficients per input follows from the
    // bits in its mask.
    asset->ReallocNumMixCoeffs(false);
    asset->ClearMixCoeffs();
    if (!SetMainAudioScales(*asset, list)) return false;
    for (size_t c = 0; c < list.size(); ++c) {
        for (size_t g = 0; g < list[c]->m_Matrices.size(); ++g) {
            const CMatrix& m = *list[c]->m_Matrices[g];
            for (size_t in = 0; in < m.NumInputs(); ++in) {
                const uint32_t mask = in < m.m_nuMixMapMasks.size() ? m.m_nuMixMapMasks[in] : 0;
                // An input carries one coefficient per output it feeds, in the order of the
                // outputs' bits in its mix-map mask: output e is its n-th, n the set bits below e.
                unsigned n = 0;
                // With mask 0x26, outputs 1, 2 and 5 become coefficients 0, 1 and 2. The bound of
                // 32 keeps the shift within the mask's width.
                for (size_t e = 0; e < m.NumOutputs() && e < 32; ++e) {
                    if ((mask >> e & 1u) == 0) continue;
                    if (!frame->SetAssetMixCoeff(i, static_cast<unsigned>(c), static_cast<unsigned>(g),
                                                 static_cast<unsigned>(in), n++, m.Coeff(e, in)))
                        return false;
                }
            }
        }
    }
    return true;
}

// Writes only the output layout and the main-audio scales, since each input goes unchanged to its
// own channel and needs no coefficients. It reads the per-frame lists alone and succeeds with
// nothing written when the read slot has none.
bool Config_type::AddOne2OneMixingMetaData2SubStreamHdr(CKTLSubStrmFrm* frame, unsigned i) {
    const std::vector<CKTLEncMixConfig*>& list = ReadSlotMixConfigs();
    if (list.empty()) return true;
    if (!m_bOne2OneMixing) return false;
    CKTLAssetHeader* asset = frame->GetAssetHdrByIndex(i);
    if (asset == nullptr) return false;
    SetupMixOutConfigs(frame, *asset, list.size(), true);
    for (size_t c = 0; c < list.size(); ++c) {
        // This form describes one mix per configuration, so further matrices for embedded
        // down-mixes have no place in it and the call fails.
        if (list[c]->m_Matrices.size() > 1) {
            g_encReport.Put(
                ktlreport::Stream::Out,
                "bOneToOneMixingFlag==true can NOT have bEmbeddedStereo or bEmbeddedSixCh Mix Config");
            return false;
        }
        if (!list[c]->m_Matrices.empty())
            frame->SetMixOutChMaskByChMask(static_cast<unsigned>(c), list[c]->m_Matrices[0]->m_nuOutChMask);
    }
    return SetMainAudioScales(*asset, list);
}

// Describes how decoded channels are spread over other speaker layouts, one set per matrix in
// m_pSpkrRemap. Returning true early means that no remap applies; false is kept for a missing
// asset, a null matrix or a value the asset refuses.
bool Config_type::AddSpkrRemapData2SubStreamHdr(CKTLSubStrmFrm* frame, unsigned i) {
    CKTLAssetHeader* asset = frame->GetAssetHdrByIndex(i);
    if (asset == nullptr) return false;
    if (!asset->bOne2OneMapChannels2Speakers || !asset->bSpkrMaskEnabled) return true;
    if (GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO) || GetEncodeMode(KTLENC_MODE_MIXING_ASSET)) return true;
    if (m_pSpkrRemap == nullptr || m_pSpkrRemap->m_Matrices.empty()) return true;
    const std::vector<CMatrix*>& remaps = m_pSpkrRemap->m_Matrices;
    if (!asset->SetNumSpkrRemapSets(static_cast<unsigned>(remaps.size()))) return false;
    // The first pass gives every set its layout and channel count before the masks are allocated.
    // It also rejects null entries, which is why the second pass can dereference without a test.
    for (size_t s = 0; s < remaps.size(); ++s) {
        if (remaps[s] == nullptr) return false;
        unsigned spkr = 0;
        ConvertChMaskToSpkrActChMask(remaps[s]->m_nuOutChMask, spkr);
        if (!asset->SetStndrSpkrLayoutMask(static_cast<unsigned>(s), spkr)) return false;
        if (!asset->SetNumDecCh4Remap(static_cast<unsigned>(s),
                                      static_cast<unsigned>(remaps[s]->NumInputs())))
            return false;
    }
    if (!asset->ReallocRemapDecChMask(false)) return false;
    for (size_t s = 0; s < remaps.size(); ++s) {
        const CMatrix& m = *remaps[s];
        for (size_t j = 0; j < m.NumOutputs(); ++j) {
            // The direction is the reverse of the mix-map masks: here each output row has a mask
            // whose bits are the inputs feeding it. Mask 0x5 makes inputs 0 and 2 the row's codes
            // 0 and 1.
            const uint32_t mask = j < m.m_nuDecChMasks.size() ? m.m_nuDecChMasks[j] : 0;
            if (!asset->SetRemapDecChMask(static_cast<unsigned>(s), static_cast<unsigned>(j), mask))
                return false;
            if (!asset->ReallocSpkrRemapCode(true)) return false;
            unsigned n = 0;
            for (size_t k = 0; k < m.NumInputs() && k < 32; ++k) {
                if ((mask >> k & 1u) == 0) continue;
                if (!asset->SetSpkrRemapCode(static_cast<unsigned>(s), static_cast<unsigned>(j), n++,
                                             m.Coeff(j, k)))
                    return false;
            }
        }
    }
    return true;
}

// One configuration that is not one-to-one is enough for false; an empty list gives true.
bool Config_type::DeriveOne2OneMixingFlag(bool staticList) const {
    for (const CKTLEncMixConfig* mc : staticList ? m_MixConfigs : ReadSlotMixConfigs())
        if (!mc->m_bOne2One) return false;
    return true;
}

bool Config_type::GetMixingEnblPerChMainAudioScale() const {
    for (const CKTLEncMixConfig* mc : CurrentMixConfigs())
        if (!mc->m_bPerChScale) return false;
    return true;
}

// Single scaling is acceptable only if a matrix's rows share one scale, because SetMainAudioScales
// then writes row 0 alone and differing rows would be lost.
bool Config_type::VerifyMixingEnblPerChMainAudioScale() {
    if (GetMixingEnblPerChMainAudioScale()) return true;
    for (CKTLEncMixConfig* mc : ReadSlotMixConfigs()) {
        bool constant = false;
        // A configuration without matrices makes the call return false and is passed over, so
        // constant is read only after it has been set.
        if (mc->DeriveMatrixConstantScaleFactor(constant) && !constant) return false;
    }
    return true;
}

bool Config_type::UpdatePanMixing(bool flag) {
    // The one-to-one form writes no masks, so there is nothing to refresh.
    if (m_bOne2OneMixing) return true;
    // Only the read slot's configurations are re-derived; the static list keeps the masks it
    // already has.
    for (CKTLEncMixConfig* mc : ReadSlotMixConfigs())
        for (CMatrix* m : mc->m_Matrices)
            if (mc->ReDeriveMixMapMask(this, m, flag) == 0) return false;
    return true;
}

bool Config_type::VerifyOne2OneMixing() {
    if (!m_bOne2OneMixing) return true;
    for (CKTLEncMixConfig* mc : ReadSlotMixConfigs()) {
        if (mc->m_bOne2One) continue;
        for (CMatrix* m : mc->m_Matrices)
            if (mc->ReDeriveMixMapMask(this, m, false) != 0) return false;
    }
    return true;
}

// Turns a dB gain into a down-mix code made of a magnitude and one flag bit. With a set and b
// clear the result is the short form with its flag at 0x40; otherwise it is the full form with its
// flag at 0x100. c matters only for the short form, where it leaves the flag out.
bool Config_type::KTLConvertDownMixCoeffToCode(bool a, bool b, bool c, bool /*d*/, float dB, unsigned& code) {
    const unsigned signBit = (b || !a) ? 0x100u : 0x40u;
    const float m = -std::fabs(dB);
    unsigned full = 0;
    // Steps get finer towards 0 dB: 0.5 dB up to -30, 0.25 up to -15, then 0.125. The pieces meet
    // at 61 and 121 and end at 241 for 0 dB, so the value stays below 0x100. Below -60 dB the code
    // is 0. The cast drops fractions, so -6.1 dB becomes 192, the code of -6.125.
    if (m < -60.0f)
        full = 0;
    else if (m <= -30.0f)
        full = static_cast<unsigned>((m + 60.0f) * 2.0f + 1.0f);
    else if (m <= -15.0f)
        full = static_cast<unsigned>((m + 30.0f) * 4.0f + 61.0f);
    else
        full = static_cast<unsigned>((m + 15.0f) * 8.0f + 121.0f);
    code = full;
    if (a && !b) {
        // Code 0 is kept apart so that silence stays 0. The largest value, 241, becomes 241 / 4 +
        // 1 = 61, which still fits below the 0x40 flag.
        if (code != 0) code = code / 4 + 1;
        if (c) return true;
    }
    // The magnitude ignores the sign of dB, so this bit alone tells -6 from +6: both give 193, and
    // -6 in the full form becomes 193 + 256 = 449. In the short form it is 49 + 64 = 113.
    if (dB <= 0.0f) code |= signBit;
    return true;
}
