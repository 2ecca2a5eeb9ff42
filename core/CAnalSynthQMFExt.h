// The 64-band polyphase filter bank of the core encoder, used when the core input rate is above
// 48 kHz: float analysis of every channel's full-rate input into 64 subband rows per channel,
// and the bit-exact 24-bit synthesis of the decoded 64-band subbands into the reconstruction
// buffer (the decoder's step, QmfSynthesis.h). Buffers come from the aligned allocator at
// construction and are freed by the destructor. Failures print their message and throw the C
// string "RunTimeError".
#pragma once

#include "core/internal/FixPointFastDCT.h"
#include "core/CoreBankConfig.h"

class CAnalSynthQMFExt {
  public:
    explicit CAnalSynthQMFExt(CoreBankConfig& config);
    ~CAnalSynthQMFExt();
    CAnalSynthQMFExt(const CAnalSynthQMFExt&) = delete;
    CAnalSynthQMFExt& operator=(const CAnalSynthQMFExt&) = delete;

    int AnalQMFExtAllCh(int nBlocks);
    void ExtQMF(int nBlocks, float* in, float* history, float* out);
    void ExtQMFSynthAllCh(int nBlocks, int offset);
    void ExtQMFSynth(int nBlocks, int* subbands, int* out, int* history, int* overlap, int* index);

    static constexpr double kInputGain = 7.99888; // bits 0x401FFEDA66128390

    CoreBankConfig& m_Config;
    float* m_pPrototype = nullptr;   // 1024, Q in single precision
    float* m_pAnalHistory = nullptr; // 1024 per channel, newest 64 at 960..1023
    CFixPointFastDCT64Band* m_pFixDCT = nullptr;
    int* m_pSynthWindow = nullptr;  // 2048
    int* m_pSynthHistory = nullptr; // 1024 per channel
    int* m_pSynthOverlap = nullptr; // 128 per channel, 0..63 used
    int* m_pHistoryIndex = nullptr; // per channel: 0, 960, ..., 64
    int m_nChannels = 0;

  private:
    void InitExtQMFSynth();
    void ReleaseSynth();
};
