// Engine queries: what the substream and stream decoders ask an asset engine about the frame it
// has just decoded. The asset descriptor answers when it carries the value and the stream is not
// decoded from its core alone; otherwise the lossless frame or the core frame answers, by the
// decode-mode bits of the frame.
#include <algorithm>
#include <cmath>

#include "decoder/engine/DecEngine.h"
#include "streamformat/AssetMixQuery.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmHdr.h"

namespace {

// Stream-mode bits the engine reads through its stream link.
constexpr uint32_t kSModeCoreOnly = 0x100;          // only the core of the core substream
constexpr uint32_t kSModeCoreSubstreamOnly = 0x200; // only the core substream
constexpr uint32_t kSModeMixerCore = 0x20000;       // the mixer asks for the core only
// Tested apart from the three core-only bits: it rules out the lossless source, yet the descriptor
// queries below still let the asset descriptor answer under it.
constexpr uint32_t kSModeMixerCoreSubstream = 0x40000;
constexpr uint32_t kSModeDecode96kFrom192 = 0x80; // band 0 of a two-band lossless stream only

// True when at least one of the given bits is set. An engine without a stream link, or whose link
// has no mode word, reads as having no bit set, so it behaves as in a full decode.
bool StreamMode(const CKTLDecEngine& e, uint32_t bits) {
    return e.pStreamLink != nullptr && e.pStreamLink->pDecStreamMode != nullptr &&
           (*e.pStreamLink->pDecStreamMode & bits) != 0;
}

// The core frame of this frame: an asset with a core that is not an extension-substream asset,
// once the core decoder has read a frame; null otherwise.
CFrame* FrameCore(const CKTLDecEngine& e) {
    const CDecLossyEngine& lossy = *e.m_pLossyEngine;
    if (lossy.GetDecodeMode(KTLDEC_DMODE_NO_CORE) || lossy.GetDecodeMode(KTLDEC_DMODE_IN_EXT_SUBSTREAM))
        return nullptr;
    return e.m_pLossyEngine->CoreFrame();
}

// The lossless frame is the source of the answer: lossless data decoded in this frame and the
// stream not decoded from its core.
bool LosslessSource(const CKTLDecEngine& e) {
    const CDecLossyEngine& lossy = *e.m_pLossyEngine;
    return !e.IsDecodeCoreOnlyMode() && !e.IsMixDecodeCoreSubtreamOnlyMode() &&
           lossy.GetDecodeMode(KTLDEC_DMODE_LOSSLESS) && !lossy.GetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA);
}
// Neither source: a core-less lossless asset whose lossless data are missing.
bool NoSource(const CKTLDecEngine& e) {
    const CDecLossyEngine& lossy = *e.m_pLossyEngine;
    // A lossless asset whose data are missing but which has a core fails both this test and
    // LosslessSource, so callers fall through to the core frame.
    return !e.IsDecodeCoreOnlyMode() && !e.IsMixDecodeCoreSubtreamOnlyMode() &&
           lossy.GetDecodeMode(KTLDEC_DMODE_LOSSLESS) && lossy.GetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA) &&
           lossy.GetDecodeMode(KTLDEC_DMODE_NO_CORE);
}

} // namespace

// One of the three bits is enough. The mixer's core-substream bit is kept out and has its own
// query below, because the descriptor stays valid under it.
bool CKTLDecEngine::IsDecodeCoreOnlyMode() const {
    return StreamMode(*this, kSModeCoreOnly | kSModeCoreSubstreamOnly | kSModeMixerCore);
}

bool CKTLDecEngine::IsMixDecodeCoreSubtreamOnlyMode() const {
    return StreamMode(*this, kSModeMixerCoreSubstream);
}

bool CKTLDecEngine::Is192Decode96kOnlyMode() const {
    return StreamMode(*this, kSModeDecode96kFrom192);
}

// The result is null only when the engine holds a core frame and m_pFrameAsset is not set; the
// engine's own header always has an address. Callers therefore test for null before they read a
// flag.
const CKTLAssetHeader* CKTLDecEngine::FrameDescriptor() const {
    if (bHoldsCoreFrame) return m_pFrameAsset;
    return &m_AssetHdr;
}

bool CKTLDecEngine::GetDecodedAudioBuffer(CBufferAudioCh** p) const {
    return p != nullptr && m_pLossyEngine->GetAudioBuffer(p);
}

// Once the descriptor carries a DRC coefficient its answer is final, even a false one; the core is
// asked only when the descriptor is absent, has no coefficient or is bypassed by a core-only mode.
bool CKTLDecEngine::GetDRCdB(float& dB) const {
    dB = 0.0f;
    const CKTLAssetHeader* a = FrameDescriptor();
    if (a != nullptr && a->bDRCCoefPresent && !IsDecodeCoreOnlyMode()) return a->GetDRCdB(dB);
    const CFrame* core = FrameCore(*this);
    if (core == nullptr || core->m_Hdr.nDYNF != 1) return false;
    // The core keeps a linear gain, hence 20 log10: a gain of 1.0 gives 0 dB and 2.0 gives about
    // 6.02 dB.
    dB = float(20.0 * std::log10(double(core->m_Sub.fDynRange)));
    return true;
}

// There is no core fallback here: without a descriptor that carries both DRC and an embedded
// stereo down-mix the answer is false and dB stays 0.
bool CKTLDecEngine::GetDRC2ChDMixdB(float& dB) const {
    dB = 0.0f;
    const CKTLAssetHeader* a = FrameDescriptor();
    if (a != nullptr && a->bDRCCoefPresent && a->bEmbeddedStereoFlag && !IsDecodeCoreOnlyMode())
        return a->GetDRC2ChDMixdB(dB);
    return false;
}

bool CKTLDecEngine::GetDialNormdB(float& dB) const {
    dB = 0.0f;
    const CKTLAssetHeader* a = FrameDescriptor();
    if (a != nullptr && a->bDialNormPresent && !IsDecodeCoreOnlyMode()) return a->GetDialNormdB(dB);
    const CFrame* core = FrameCore(*this);
    if (core == nullptr) return false;
    // Same linear-to-dB step as for the DRC: a gain of 0.5 becomes about -6.02 dB.
    dB = float(20.0 * std::log10(double(core->m_Hdr.fDialNormGain)));
    return true;
}

// Unlike the dB queries this one does not preset its output: when a condition before the last
// fails, v keeps the caller's value, so the return value must be checked first.
bool CKTLDecEngine::GetControlMixerDRC(unsigned& v) const {
    const CKTLAssetHeader* a = FrameDescriptor();
    return a != nullptr && a->bMixMetadataPresent && !IsDecodeCoreOnlyMode() && a->GetControlMixerDRC(v);
}

bool CKTLDecEngine::GetLimitEmbededDRCRatio(float& r) const {
    r = 0.0f;
    float percent = 0.0f;
    const CKTLAssetHeader* a = FrameDescriptor();
    if (a == nullptr || !a->bMixMetadataPresent || IsDecodeCoreOnlyMode() ||
        !a->GetLimit4EmbededScaleDRCPercent(percent))
        return false;
    // The descriptor gives a percentage and callers get a ratio, so 50 becomes 0.5. The percentage
    // is read into a local, which keeps r at 0 when the descriptor refuses.
    r = percent / 100.0f;
    return true;
}

bool CKTLDecEngine::GetCustomDRCdB(float& dB) const {
    dB = 0.0f;
    const CKTLAssetHeader* a = FrameDescriptor();
    return a != nullptr && a->bMixMetadataPresent && !IsDecodeCoreOnlyMode() && a->GetCustomDRCdB(dB);
}

// Needs pOwner set besides the mixing metadata; the short-circuit keeps the descriptor from being
// asked without it. As with the mixer control, g is untouched when an earlier condition fails.
bool CKTLDecEngine::GetPostMixGainAdjustCoeff(unsigned& g) const {
    const CKTLAssetHeader* a = FrameDescriptor();
    return a != nullptr && a->bMixMetadataPresent && a->pOwner != nullptr && !IsDecodeCoreOnlyMode() &&
           a->GetPostMixGainCoeff(g);
}

// The return value says whether the flag could be read, es what it is. With bCheckLayout the flag
// counts only for a core with nAMODE above 7 and no input XCh channels: nAMODE 9 passes, nAMODE 7
// returns false with es at 0.
bool CKTLDecEngine::GetCoreESFlag(int& es, bool bCheckLayout) const {
    es = 0;
    const CFrame* core = FrameCore(*this);
    if (core == nullptr) return false;
    if (bCheckLayout && (m_pLossyEngine->m_nNumInputXCh > 0 || core->m_Hdr.nAMODE <= 7)) return false;
    es = core->m_Hdr.bES ? 1 : 0;
    return true;
}

int CKTLDecEngine::DeriveNumInputXChannels() const {
    const CDecLossLessEngine& ll = *m_pLossLessEngine;
    const int last = ll.GetLastPrimaryGrpChSet();
    // The embedded stereo set follows the primary group but repeats its content as a mix, so its
    // channels must not count as extra ones. Without such a set the index is -1.
    const int excluded = ll.HaveEmbeddedStereo() ? ll.GetNextChSetIndex(last, true) : -1;
    int count = 0;
    // Bits 0 to 5 are left out, so a channel with one of those masks is not counted even in a
    // later set. With last = 0 and the stereo in set 1, a bit found in set 2 counts, one found in
    // set 1 or 0 does not.
    for (int bit = 6; bit < 32; ++bit) {
        int ch = -1, set = -1;
        if (ll.GetLLChannelIndex(1u << bit, ch, set) && set > last && set != excluded) ++count;
    }
    return count;
}

// Takes the core straight from the lossy engine instead of through FrameCore, so a core carried in
// an extension substream answers here too.
bool CKTLDecEngine::GetADPCMFlag() const {
    const CDecLossyEngine& lossy = *m_pLossyEngine;
    if (lossy.GetDecodeMode(KTLDEC_DMODE_LBR) || lossy.GetDecodeMode(KTLDEC_DMODE_NO_CORE)) return false;
    const CFrame* core = m_pLossyEngine->CoreFrame();
    return core != nullptr && core->m_Sub.bADPCMUsed;
}

bool CKTLDecEngine::GetEmbeddedStereoDmixFlag() const {
    const CKTLAssetHeader* a = FrameDescriptor();
    return HasExtSubStream() && a != nullptr && a->bOne2OneMapChannels2Speakers && a->bEmbeddedStereoFlag;
}

// With an extension substream the descriptor alone decides, and a missing one means false; the
// core is consulted only for a stream without that substream.
bool CKTLDecEngine::GetEmbeddedSixChDmixFlag() const {
    const CKTLAssetHeader* a = FrameDescriptor();
    if (HasExtSubStream()) return a != nullptr && a->bOne2OneMapChannels2Speakers && a->bEmbeddedSixChFlag;
    const CFrame* core = m_pLossyEngine->CoreFrame();
    return core != nullptr && core->GetEmbeddedSixChDmixFlag();
}

bool CKTLDecEngine::GetEmbeddedStereoDmixCoeffFlag() const {
    const CKTLAssetHeader* a = FrameDescriptor();
    if (!HasExtSubStream()) {
        const CFrame* core = m_pLossyEngine->CoreFrame();
        return core != nullptr && core->m_bDynDmixPresent;
    }
    if (a == nullptr) return false;
    // A down-mix declared by the descriptor settles the answer here, so the lossless set is not
    // looked at even when the result is false for an extension-substream asset.
    if (a->bOne2OneMapChannels2Speakers && a->bEmbeddedStereoFlag)
        return !m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_IN_EXT_SUBSTREAM);
    // Otherwise the coefficients may come with the lossless set itself. LosslessSource has to be
    // tested as well, since the embedded down-mix queries do not look at the stream mode.
    return LosslessSource(*this) && GetEmbedPrmDownMixCoeffFlag() && GetEmbedPrmDownMixType() == 1;
}

bool CKTLDecEngine::GetEmbeddedSixChDmixCoeffFlag() const {
    const CKTLAssetHeader* a = FrameDescriptor();
    if (!HasExtSubStream()) {
        const CFrame* core = m_pLossyEngine->CoreFrame();
        return core != nullptr && core->GetEmbeddedSixChDmixCoeffFlag();
    }
    if (a == nullptr) return false;
    if (a->bOne2OneMapChannels2Speakers && a->bEmbeddedSixChFlag) return true;
    if (!LosslessSource(*this) || !m_pLossLessEngine->IsFrameFilled()) return false;
    int last = -1, next = -1;
    // The call also fills in last, which the tests below depend on. The last set of a primary
    // group of 5 or 6 channels is then checked for embedded ES coefficients.
    const unsigned n = m_pLossLessEngine->GetNumChInPrimaryChSetGrp(last);
    return (n == 5 || n == 6) && last >= 0 && m_pLossLessEngine->ChSetHasEmbeddedESCoeff(last, next);
}

// Shared lookup of the two mix table queries: it turns the primary layout into the group and
// config indices they read with. It works on the engine's own header rather than on
// FrameDescriptor, and the flag the search returns is dropped.
bool CKTLDecEngine::FindEmbeddedMixConfig(unsigned prmMask, unsigned& group, unsigned& config) const {
    if (m_AssetHdr.pOwner == nullptr || !m_AssetHdr.bMixMetadataPresent) return false;
    bool flag = false;
    return CKTLAssetMixQuery::FindPrmSecMixConfig(m_AssetHdr, prmMask, KTLChMaskHasAltSrrd(prmMask),
                                                  NumDescribedChannels(), flag, group, config);
}

// The main audio scales depend on the config alone, so the group found is not used; the
// coefficient table below needs both.
bool CKTLDecEngine::GetEmbeddedMixMainAudioScaleTable(unsigned prmMask, unsigned (*table)[2]) const {
    unsigned group = 0, config = 0;
    return FindEmbeddedMixConfig(prmMask, group, config) && m_AssetHdr.GetMainAudioScaleTable(config, table);
}

bool CKTLDecEngine::GetEmbeddedMixCoeffTable(unsigned prmMask, unsigned& channels,
                                             unsigned (*table)[9]) const {
    unsigned group = 0, config = 0;
    return FindEmbeddedMixConfig(prmMask, group, config) &&
           m_AssetHdr.GetMixCoeffTable(config, group, channels, table);
}

bool CKTLDecEngine::GetEmbeddedSpkrRemapTable(unsigned remapMask, unsigned (*table)[9]) const {
    // The mixer's core-only bit does not block this query, which is why the mask is spelled out
    // instead of calling IsDecodeCoreOnlyMode.
    if (StreamMode(*this, kSModeCoreOnly | kSModeCoreSubstreamOnly) || !HasExtSubStream()) return false;
    const CKTLAssetHeader* a = FrameDescriptor();
    if (a == nullptr || a->pOwner == nullptr || !a->bOne2OneMapChannels2Speakers) return false;
    unsigned set = 0;
    // The mask is resolved to a remap set index first; the table is read by that index, so the
    // order of the two calls matters.
    return a->GetSpkrRemapFromSpkrRemapMask(remapMask, set) && a->GetSpkrRemapTable(set, table);
}

bool CKTLDecEngine::GetLtRtFlag() const {
    // When the engine holds a core frame the core's arrangement decides, even if the answer is
    // false; the descriptor is reached only if no core frame exists.
    if (bHoldsCoreFrame) {
        const CFrame* core = m_pLossyEngine->CoreFrame();
        if (core != nullptr) return core->m_Hdr.nAMODE == 4;
    }
    const CKTLAssetHeader* a = FrameDescriptor();
    return HasExtSubStream() && a != nullptr && !a->bOne2OneMapChannels2Speakers &&
           a->nuRepresentationType == 2;
}

namespace {

// Arrangement of an embedded down-mix type 0..6 as the primary down-mix table counts it.
constexpr unsigned kPrmDmixTypeAMODE[7] = {0, 2, 2, 5, 6, 8, 7};

// The last decoded primary channel set of a lossless frame, when the frame is lossless and its
// data is there; null otherwise.
CKTLLLChSetDecoder* PrmDmixSource(const CKTLDecEngine& e) {
    const CDecLossyEngine& lossy = *e.m_pLossyEngine;
    // Stream-mode bits are not tested, unlike in LosslessSource, so a caller that must respect a
    // core-only mode has to test that itself, as GetPrmDownMixMatrix does.
    if (!lossy.GetDecodeMode(KTLDEC_DMODE_LOSSLESS) || lossy.GetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA))
        return nullptr;
    return e.LastPrimaryChSet();
}

} // namespace

bool CKTLDecEngine::GetEmbedPrmDownMixCoeffFlag() const {
    const CKTLLLChSetDecoder* s = PrmDmixSource(*this);
    return s != nullptr && s->m_bDmixCoeffsEmbedded;
}

// Runs the lookup once per set: m_bDmixLookedUp skips it afterwards. Call this before
// GetEmbedPrmDwnMixCoeffByIndex, which answers 0 until that flag is set. Though const here, it
// works on the channel set through a mutable pointer.
bool CKTLDecEngine::LookUpEmbedPrmDownMixCoeff() const {
    CKTLLLChSetDecoder* s = PrmDmixSource(*this);
    return s != nullptr && s->m_bDmixCoeffsEmbedded &&
           (s->m_bDmixLookedUp || s->LookUpLLPCMDownMixCoefArray());
}

int CKTLDecEngine::GetEmbedPrmDwnMixCoeffByIndex(unsigned i) const {
    const CKTLLLChSetDecoder* s = PrmDmixSource(*this);
    return s != nullptr && s->m_bDmixLookedUp ? s->GetDwnMixCoeffByIndex(i) : 0;
}

// 0 means either down-mix type 0 or no embedded coefficients; GetEmbedPrmDownMixCoeffFlag tells
// the two apart.
int CKTLDecEngine::GetEmbedPrmDownMixType() const {
    const CKTLLLChSetDecoder* s = PrmDmixSource(*this);
    return s != nullptr && s->m_bDmixCoeffsEmbedded ? int(s->m_nDmixType) : 0;
}

bool CKTLDecEngine::GetLLPrmDownMixCoeffTable(unsigned& nSrcAMODE, unsigned& nType, unsigned (*m)[8]) const {
    nType = 0;
    CKTLLLChSetDecoder* s = PrmDmixSource(*this);
    if (s == nullptr || !s->m_bDmixCoeffsEmbedded || !LookUpEmbedPrmDownMixCoeff()) return false;
    nType = s->m_nDmixType;
    // The arrangement table has entries 0 to 6, so a larger type must stop here, before it is used
    // as an index.
    if (nType > 6) return false;
    const unsigned target = kPrmDmixTypeAMODE[nType];
    int lastSet = 0, ch = -1, set = -1;
    int amode = m_pLossLessEngine->DeriveLLAMODE(lastSet, false);
    bool lfe = m_pLossLessEngine->GetLLChannelIndex(KTL_CH_LFE1, ch, set);
    // A down-mix derived from an embedded stereo set runs over the frame's whole layout, of
    // which only the stereo may be decoded.
    if (m_pLossLessEngine->m_nEmbStereoAMODE >= 0) {
        amode = m_pLossLessEngine->m_nEmbStereoAMODE;
        lfe = m_pLossLessEngine->m_nEmbStereoLFE != 0;
    }
    nSrcAMODE = unsigned(amode);
    // Source and target arrangement are equal, so there is nothing to mix down.
    if (target == nSrcAMODE) return false;
    const unsigned rows = unsigned(ChannelsOfAMODE(int(target)));
    // The LFE adds a source column but no target row. A two-channel target fed by five channels
    // and an LFE gives 2 rows of 6 columns, so 12 coefficients must be present.
    const unsigned cols = unsigned(ChannelsOfAMODE(amode)) + (lfe ? 1u : 0u);
    // Every cell must lie inside the 8-column table and among the coefficients carried.
    if (cols > 8 || size_t(rows) * cols > s->m_DmixCoeffs.size()) return false;
    // Coefficients are stored row by row: with 6 columns, row 1 column 2 is coefficient 8. Cells
    // beyond rows and cols are not written and keep the zeros GetPrmDownMixMatrix put there.
    for (unsigned r = 0; r < rows; ++r)
        for (unsigned c = 0; c < cols; ++c)
            m[r][c] = unsigned(s->GetDwnMixCoeffByIndex(r * cols + c));
    return true;
}

bool CKTLDecEngine::GetPrmDownMixMatrix(unsigned& nSrcAMODE, unsigned& nType, unsigned (*m)[8]) const {
    for (unsigned r = 0; r < 8; ++r)
        std::fill(m[r], m[r] + 8, 0u);
    if (m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_IN_EXT_SUBSTREAM) || NoSource(*this)) return false;
    // A lossless frame without a usable matrix returns false; its core is not tried instead.
    if (LosslessSource(*this)) return GetLLPrmDownMixCoeffTable(nSrcAMODE, nType, m);
    CFrame* core = FrameCore(*this);
    return core != nullptr && core->GetCoreDownMixCoeffTable(nSrcAMODE, nType, m);
}

unsigned CKTLDecEngine::GetStereoPrmDownMixScaleCoeff() const {
    if (m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_IN_EXT_SUBSTREAM) ||
        !m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_DOWNMIX_REQUESTED) || nDwnMixAMODE != 2)
        return 32768;
    unsigned src = 0, type = 0, m[8][8] = {};
    if (!GetPrmDownMixMatrix(src, type, m) || type != 1) return 23170;
    // Picks the first of the two source columns to average: for arrangements 5, 7 and 9 the cells
    // are m[0][1] and m[1][2], otherwise m[0][0] and m[1][1].
    const unsigned s = (src == 5 || src == 7 || src == 9) ? 1 : 0;
    // The table holds signed coefficients in unsigned cells, so each is read back as signed, and
    // the sum is formed in double so it cannot overflow. The mean is rounded half up: 100 and 103
    // give 101.5, returned as 102.
    const double sum = static_cast<double>(static_cast<int32_t>(m[0][s])) + static_cast<int32_t>(m[1][s + 1]);
    return unsigned(std::floor(sum * 0.5 + 0.5));
}

unsigned CKTLDecEngine::GetESDownMixScaleCoeff() const {
    const unsigned unity = CKTLSubStrmHdr::nDmixCoeffTable[CKTLSubStrmHdr::nDmixCoeffTableSize - 1];
    const CDecLossyEngine& lossy = *m_pLossyEngine;
    if (lossy.GetDecodeMode(KTLDEC_DMODE_IN_EXT_SUBSTREAM)) return unity;
    CFrame* core = m_pLossyEngine->CoreFrame();
    // The scale the core's Rev2 auxiliary data carry, else unity.
    auto rev2 = [&]() {
        unsigned scale = 0;
        return core != nullptr && !lossy.GetDecodeMode(KTLDEC_DMODE_NO_CORE) &&
                       core->GetESPrimaryScaleFromRev2AUX(scale)
                   ? scale
                   : unity;
    };
    auto primary = [&]() { return core != nullptr ? core->GetESPrimaryScale() : unity; };
    // The stream-mode cases come before the test for a requested down-mix, so under these modes
    // the scale applies whether or not a down-mix was asked for.
    if (StreamMode(*this, kSModeCoreOnly | kSModeMixerCore)) return rev2();
    if (StreamMode(*this, kSModeCoreSubstreamOnly)) {
        if (lossy.m_nNumInputXCh > 0) return unity;
        // With XXCh present the number of decoded sets chooses the source: up to 4 take the core's
        // primary scale, 5 or more the Rev2 one. XXCh is tested before XCh, so it wins when both
        // are present.
        if (core != nullptr && core->m_bXXChPresent)
            return core->GetNumXXCHChSetsDecode() <= 4 ? primary() : rev2();
        if (core != nullptr && core->m_bXChPresent) return unity;
        return rev2();
    }
    if (!lossy.GetDecodeMode(KTLDEC_DMODE_DOWNMIX_REQUESTED)) return unity;
    // The three core-only bits have already returned above, so it is the mixer's core-substream
    // bit that leads to the core's primary scale here.
    if (IsDecodeCoreOnlyMode() || IsMixDecodeCoreSubtreamOnlyMode()) return primary();
    if (NoSource(*this)) return unity;
    unsigned scale = 0;
    // The averaged lossless scale needs a filled frame; if one of these tests fails, the core's
    // primary scale is used, or unity without a core.
    if (LosslessSource(*this) && m_pLossLessEngine->IsFrameFilled() &&
        m_pLossLessEngine->GetLLAvgESDownMixScaleCoeff(scale))
        return scale;
    return primary();
}
