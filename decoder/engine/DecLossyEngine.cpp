#include "decoder/engine/DecLossyEngine.h"

#include <cstdio>
#include <algorithm>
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
    // Not built: the core as the base of a lossless decode, and a core carried as a component of
    // the extension substream (no core frame words were handed over).
    if (GetDecodeMode(KTLDEC_DMODE_LOSSLESS) || m_CoreWords.size() < 2) {
        printf("Core decoder (CDecLossyEngine core frame decode) is not built: core of frame #%u not decoded.\n",
               m_nFrameCounter);
        return false;
    }
    if (!m_pCore) m_pCore = std::make_unique<CFrame>();
    CFrame& f = *m_pCore;
    f.ResetDecodeMode();
    for (uint32_t bit = 1; bit != 0 && bit <= 0x8000000u; bit <<= 1)
        if ((m_nDecodeMode & bit) != 0) f.SetDecodeMode(bit, true);
    f.m_FrameBuffer.SetFrameWords(m_CoreWords.data(), int(m_CoreWords.size()) - 1);
    f.m_FrameBuffer.m_bInSync = true;
    const int frameNumber = int(m_nFrameCounter) - 1;
    if (GetDecodeMode(KTLDEC_DMODE_PARSE_ONLY)) return f.UnpackHeader() == 0;
    const int status = f.DecodeCoreFrame(frameNumber);
    if (f.HandleStreamVerifyError(frameNumber)) return false;
    if (status > 4) {
        MuteDecodeBuffer();
        return true;
    }
    FillDecodedBuffers(f);
    return true;
}

void CDecLossyEngine::SetCoreFrameWords(const uint32_t* words, size_t count) {
    m_CoreWords.assign(words, words + count);
    m_CoreWords.push_back(0);  // guard: never read, the reader stops at the frame's words
}

void CDecLossyEngine::GetDecodeHeaderData(const char*, int& channels, int& sampleRate, int& bitsPerSample,
                                          unsigned& channelMask, unsigned& durationMs) const {
    channels = sampleRate = bitsPerSample = 0;
    channelMask = durationMs = 0;
    if (!m_pCore) return;
    const CCoreFrameHeader& h = m_pCore->m_Hdr;
    channelMask = CoreChannelMask(h.nAMODE) | (h.nLFF > 0 ? 32u : 0u);
    channels = __builtin_popcount(channelMask);
    sampleRate = h.nSampleRate;
    bitsPerSample = h.nSourcePCMRes;
}

bool CDecLossyEngine::CoreStreamDuration(uint64_t bytes, unsigned frameBytes, unsigned samplesPerFrame,
                                         unsigned rate, unsigned& frames, unsigned& durationMs) {
    frames = durationMs = 0;
    if (bytes == 0 || frameBytes == 0 || samplesPerFrame == 0 || rate == 0) return false;
    frames = unsigned(bytes / frameBytes);
    durationMs = unsigned(uint64_t(frames) * samplesPerFrame * 1000u / rate);
    return true;
}

unsigned CDecLossyEngine::CoreChannelMask(int amode) {
    static const unsigned kMasks[10] = {1, 6, 6, 6, 6, 7, 70, 71, 30, 31};
    return amode >= 0 && amode < 10 ? kMasks[amode] : 0;
}

void CDecLossyEngine::FillDecodedBuffers(const CFrame& f) {
    const int perSubframe = f.m_nOutputSamplesPerSubframe;
    const int samples = perSubframe * f.m_nOutputSubframes;
    const int blocks = (samples + CBufferAudioCh::kBlockSamples - 1) / CBufferAudioCh::kBlockSamples;
    auto fill = [&](CBufferAudioCh& b, const std::vector<int32_t>& pcm, unsigned mask) {
        b.CreateArray(std::max(blocks, 1));
        const size_t n = std::min(size_t(samples), pcm.size());
        if (n > 0) std::memcpy(b.pnSamples, pcm.data(), n * sizeof(int32_t));
        b.nNumSamples = uint32_t(n);
        b.nSampleRate = f.m_Hdr.nSampleRate;
        b.nBitWidth = 24;
        b.SetChMask(mask);
    };
    MuteDecodeBuffer();
    const unsigned mask = CoreChannelMask(f.m_Hdr.nAMODE);
    int next = 0;
    for (int bit = 0; bit < 7 && next < f.m_nOutputChannels && next < kNumDecBuffers - 1; ++bit) {
        if (bit == 5 || (mask & (1u << bit)) == 0) continue;
        fill(m_DecBuffer[next], f.m_OutputPCM[next], 1u << bit);
        ++next;
    }
    if (f.m_Hdr.nLFF > 0) fill(m_DecBuffer[kNumDecBuffers - 1], f.m_OutputPCM[f.m_nOutputChannels], 32);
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
    // Muting also opens each buffer's new contents to the lossless delay trimming.
    for (CBufferAudioCh& b : m_DecBuffer) {
        b.Mute();
        b.nChMask = 0;
    }
    m_LBRLFEBuffer.nChMask = 0;
}
