// Engine queries: what the substream and stream decoders ask an asset engine about the frame it
// has just decoded. The asset descriptor answers when it carries the value; the core decoder's
// own values (DRC, dialogue normalisation, ADPCM, its arrangement) do not exist until the core
// frame decoder does, so frames with a core answer false for them.
#include <cmath>

#include "decoder/engine/DecEngine.h"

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

bool CKTLDecEngine::GetLtRtFlag() const {
    return !m_AssetHdr.bOne2OneMapChannels2Speakers && m_AssetHdr.nuRepresentationType == 2;
}
