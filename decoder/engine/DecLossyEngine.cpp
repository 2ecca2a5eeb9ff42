#include "decoder/engine/DecLossyEngine.h"

#include <cstdio>
#include <cstring>

#include "decoder/frontend/DecConfig.h"

CDecLossyEngine::CDecLossyEngine(const char*) : CKTLDecHdl(1, 1) {
    for (int32_t& m : m_nMixChMap) m = -1;
    for (int32_t& m : m_nLBRChMap) m = -1;
}

CDecLossyEngine::~CDecLossyEngine() = default;

bool CDecLossyEngine::KTLDecodeInit(CKTLDecConfig* config) {
    if (config != nullptr && config->bStreamVerify) SetDecodeMode(KTLDEC_DMODE_VERIFY_ERRORS, true);
    return true;
}

bool CDecLossyEngine::KTLDecodeFrame() {
    ++m_nFrameCounter;
    printf("Core decoder (CDecLossyEngine core frame decode) is not built: core of frame #%u not decoded.\n",
           m_nFrameCounter);
    return false;
}

void CDecLossyEngine::SetDecodeMode(unsigned bits, bool on) {
    if (on) {
        m_nDecodeMode |= bits;
    } else {
        m_nDecodeMode &= ~bits;
    }
}

bool CDecLossyEngine::GetAudioBuffer(CBufferAudioCh** p) const {
    for (int i = 0; i < kNumDecBuffers; ++i)
        if (p[i] != nullptr) *p[i] = m_DecBuffer[i];
    return true;
}

void CDecLossyEngine::MuteDecodeBuffer() {
    for (CBufferAudioCh& b : m_DecBuffer) {
        if (b.pnSamples != nullptr && b.nMaxSamples > 0)
            std::memset(b.pnSamples, 0, sizeof(int32_t) * size_t(b.nMaxSamples));
        b.nChMask = 0;
    }
    m_LBRLFEBuffer.nChMask = 0;
}
