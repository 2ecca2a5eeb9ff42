// Engine queries: what the substream and stream decoders ask an asset engine about the frame it
// has just decoded. The asset descriptor answers when it carries the value; the core decoder's
// own values (DRC, dialogue normalisation, ADPCM, its arrangement) do not exist until the core
// frame decoder does, so frames with a core answer false for them.
#include <algorithm>
#include <cmath>

#include "decoder/engine/DecEngine.h"
#include "streamformat/AssetMixQuery.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmHdr.h"

bool CKTLDecEngine::GetDecodedAudioBuffer(CBufferAudioCh** p) const {
    return p != nullptr && m_pLossyEngine->GetAudioBuffer(p);
}

bool CKTLDecEngine::GetDRCdB(float& dB) const {
    dB = 0.0f;
    if (m_AssetHdr.bDRCCoefPresent) return m_AssetHdr.GetDRCdB(dB);
    return false;
}

bool CKTLDecEngine::GetDRC2ChDMixdB(float& dB) const {
    dB = 0.0f;
    if (m_AssetHdr.bDRCCoefPresent && m_AssetHdr.bEmbeddedStereoFlag) return m_AssetHdr.GetDRC2ChDMixdB(dB);
    return false;
}

bool CKTLDecEngine::GetDialNormdB(float& dB) const {
    dB = 0.0f;
    if (m_AssetHdr.bDialNormPresent) return m_AssetHdr.GetDialNormdB(dB);
    return false;
}

bool CKTLDecEngine::GetControlMixerDRC(unsigned& v) const {
    return m_AssetHdr.bMixMetadataPresent && m_AssetHdr.GetControlMixerDRC(v);
}

bool CKTLDecEngine::GetLimitEmbededDRCRatio(float& r) const {
    r = 0.0f;
    float percent = 0.0f;
    if (!m_AssetHdr.bMixMetadataPresent || !m_AssetHdr.GetLimit4EmbededScaleDRCPercent(percent)) return false;
    r = percent / 100.0f;
    return true;
}

bool CKTLDecEngine::GetCustomDRCdB(float& dB) const {
    dB = 0.0f;
    return m_AssetHdr.bMixMetadataPresent && m_AssetHdr.GetCustomDRCdB(dB);
}

bool CKTLDecEngine::GetPostMixGainAdjustCoeff(unsigned& g) const {
    return m_AssetHdr.bMixMetadataPresent && m_AssetHdr.pOwner != nullptr && m_AssetHdr.GetPostMixGainCoeff(g);
}

// Every asset this engine decodes comes from an extension substream (core-substream assets
// need the core frame decoder).
bool CKTLDecEngine::GetEmbeddedStereoDmixFlag() const {
    return m_AssetHdr.bOne2OneMapChannels2Speakers && m_AssetHdr.bEmbeddedStereoFlag;
}

bool CKTLDecEngine::GetEmbeddedSixChDmixFlag() const {
    return m_AssetHdr.bOne2OneMapChannels2Speakers && m_AssetHdr.bEmbeddedSixChFlag;
}

bool CKTLDecEngine::FindEmbeddedMixConfig(unsigned prmMask, unsigned& group, unsigned& config) const {
    if (m_AssetHdr.pOwner == nullptr || !m_AssetHdr.bMixMetadataPresent) return false;
    bool flag = false;
    return CKTLAssetMixQuery::FindPrmSecMixConfig(m_AssetHdr, prmMask, KTLChMaskHasAltSrrd(prmMask),
                                                  NumDescribedChannels(), flag, group, config);
}

bool CKTLDecEngine::GetEmbeddedMixMainAudioScaleTable(unsigned prmMask, unsigned (*table)[2]) const {
    unsigned group = 0, config = 0;
    return FindEmbeddedMixConfig(prmMask, group, config) && m_AssetHdr.GetMainAudioScaleTable(config, table);
}

bool CKTLDecEngine::GetEmbeddedMixCoeffTable(unsigned prmMask, unsigned& channels, unsigned (*table)[9]) const {
    unsigned group = 0, config = 0;
    return FindEmbeddedMixConfig(prmMask, group, config) && m_AssetHdr.GetMixCoeffTable(config, group, channels, table);
}

bool CKTLDecEngine::GetEmbeddedSpkrRemapTable(unsigned remapMask, unsigned (*table)[9]) const {
    constexpr uint32_t kCoreOnlyModes = 0x100 | 0x200;
    if (pStreamLink != nullptr && pStreamLink->pDecStreamMode != nullptr &&
        (*pStreamLink->pDecStreamMode & kCoreOnlyModes) != 0)
        return false;
    if (m_AssetHdr.pOwner == nullptr || !m_AssetHdr.bOne2OneMapChannels2Speakers) return false;
    unsigned set = 0;
    return m_AssetHdr.GetSpkrRemapFromSpkrRemapMask(remapMask, set) && m_AssetHdr.GetSpkrRemapTable(set, table);
}

bool CKTLDecEngine::GetLtRtFlag() const {
    return !m_AssetHdr.bOne2OneMapChannels2Speakers && m_AssetHdr.nuRepresentationType == 2;
}

namespace {

// Arrangement of an embedded down-mix type 0..6 as the primary down-mix table counts it.
constexpr unsigned kPrmDmixTypeAMODE[7] = {0, 2, 2, 5, 6, 8, 7};

// The last decoded primary channel set of a lossless frame, when the frame is lossless and its
// data is there; null otherwise.
CKTLLLChSetDecoder* PrmDmixSource(const CKTLDecEngine& e) {
    const CDecLossyEngine& lossy = *e.m_pLossyEngine;
    if (!lossy.GetDecodeMode(KTLDEC_DMODE_LOSSLESS) || lossy.GetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA)) return nullptr;
    return e.LastPrimaryChSet();
}

}  // namespace

bool CKTLDecEngine::GetEmbedPrmDownMixCoeffFlag() const {
    const CKTLLLChSetDecoder* s = PrmDmixSource(*this);
    return s != nullptr && s->m_bDmixCoeffsEmbedded;
}

bool CKTLDecEngine::LookUpEmbedPrmDownMixCoeff() const {
    CKTLLLChSetDecoder* s = PrmDmixSource(*this);
    return s != nullptr && s->m_bDmixCoeffsEmbedded && (s->m_bDmixLookedUp || s->LookUpLLPCMDownMixCoefArray());
}

int CKTLDecEngine::GetEmbedPrmDwnMixCoeffByIndex(unsigned i) const {
    const CKTLLLChSetDecoder* s = PrmDmixSource(*this);
    return s != nullptr && s->m_bDmixLookedUp ? s->GetDwnMixCoeffByIndex(i) : 0;
}

int CKTLDecEngine::GetEmbedPrmDownMixType() const {
    const CKTLLLChSetDecoder* s = PrmDmixSource(*this);
    return s != nullptr && s->m_bDmixCoeffsEmbedded ? int(s->m_nDmixType) : 0;
}

bool CKTLDecEngine::GetLLPrmDownMixCoeffTable(unsigned& nSrcAMODE, unsigned& nType, unsigned (*m)[8]) const {
    nType = 0;
    CKTLLLChSetDecoder* s = PrmDmixSource(*this);
    if (s == nullptr || !s->m_bDmixCoeffsEmbedded || !LookUpEmbedPrmDownMixCoeff()) return false;
    nType = s->m_nDmixType;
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
    if (target == nSrcAMODE) return false;
    const unsigned rows = unsigned(ChannelsOfAMODE(int(target)));
    const unsigned cols = unsigned(ChannelsOfAMODE(amode)) + (lfe ? 1u : 0u);
    // Every cell must lie inside the 8-column table and among the coefficients carried.
    if (cols > 8 || size_t(rows) * cols > s->m_DmixCoeffs.size()) return false;
    for (unsigned r = 0; r < rows; ++r)
        for (unsigned c = 0; c < cols; ++c) m[r][c] = unsigned(s->GetDwnMixCoeffByIndex(r * cols + c));
    return true;
}

bool CKTLDecEngine::GetPrmDownMixMatrix(unsigned& nSrcAMODE, unsigned& nType, unsigned (*m)[8]) const {
    for (unsigned r = 0; r < 8; ++r) std::fill(m[r], m[r] + 8, 0u);
    if (m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_IN_EXT_SUBSTREAM)) return false;
    // Only a lossless source exists; the core's table needs the core frame decoder.
    return GetLLPrmDownMixCoeffTable(nSrcAMODE, nType, m);
}

unsigned CKTLDecEngine::GetStereoPrmDownMixScaleCoeff() const {
    if (m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_IN_EXT_SUBSTREAM) ||
        !m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_DOWNMIX_REQUESTED) || nDwnMixAMODE != 2)
        return 32768;
    unsigned src = 0, type = 0, m[8][8] = {};
    if (!GetPrmDownMixMatrix(src, type, m) || type != 1) return 23170;
    const unsigned s = (src == 5 || src == 7 || src == 9) ? 1 : 0;
    const double sum = static_cast<double>(static_cast<int32_t>(m[0][s])) + static_cast<int32_t>(m[1][s + 1]);
    return unsigned(std::floor(sum * 0.5 + 0.5));
}

unsigned CKTLDecEngine::GetESDownMixScaleCoeff() const {
    // Unity (the coefficient table's last entry) unless a down-mix is asked for and the lossless
    // frame carries an ES matrix with scales to average; the core's scales need its decoder.
    const unsigned unity = CKTLSubStrmHdr::nDmixCoeffTable[CKTLSubStrmHdr::nDmixCoeffTableSize - 1];
    if (m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_IN_EXT_SUBSTREAM) ||
        !m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_DOWNMIX_REQUESTED) ||
        !m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_LOSSLESS) || m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA) ||
        !m_pLossLessEngine->IsFrameFilled())
        return unity;
    unsigned scale = 0;
    return m_pLossLessEngine->GetLLAvgESDownMixScaleCoeff(scale) ? scale : unity;
}
