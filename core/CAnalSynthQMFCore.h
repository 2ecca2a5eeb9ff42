// The 32-band polyphase filter bank of the core encoder.
//
// Analysis: single-precision PCM of every core and extended channel into 32 float subband rows
// per channel (sample n of band k at row k, position 4 + n of the configuration's subband
// buffer). Synthesis: the decoded subbands back into 24-bit PCM, bit-exactly as the decoder
// does (shared step in QmfSynthesis.h), into the configuration's reconstruction buffer; only at
// core input rates up to 48 kHz. Every buffer is allocated at construction from the aligned
// allocator and freed by the destructor; histories carry over for the whole encode.
// Failures (invalid nProcSIMDSupport, no memory) print their message and throw the C string
// "RunTimeError".
#pragma once

#include "core/internal/FixPointFastDCT.h"
#include "core/CoreBankConfig.h"

class CAnalSynthQMFCore {
  public:
    explicit CAnalSynthQMFCore(CoreBankConfig& config);
    ~CAnalSynthQMFCore();
    CAnalSynthQMFCore(const CAnalSynthQMFCore&) = delete;
    CAnalSynthQMFCore& operator=(const CAnalSynthQMFCore&) = delete;

    // Analyses nBlocks blocks of 32 samples of every channel; the result carries no meaning.
    int AnalQMFCoreAllCh(int nBlocks);
    // Analysis of one channel: nBlocks blocks from `in`, rows of `out` (R apart).
    void QMF(int nBlocks, float* in, float* history, float* out);
    // Synthesis of every channel into the reconstruction buffer at sample `offset`.
    void AnalQMFSynthCoreAllCh(int nBlocks, int offset);
    // Synthesis of one channel: 32 rows of decoded subbands into nBlocks * 32 samples.
    void QMFSynth(int nBlocks, int* subbands, int* out, int* history, int* overlap, int* index);

    static constexpr float kInputGain = 5.65685415f; // 4 sqrt(2), bits 0x40B504F3

    CoreBankConfig& m_Config;
    float* m_pPrototype0 = nullptr;      // 512, P0 in single precision
    float* m_pPrototype1 = nullptr;      // 512, P1 in single precision
    const float* m_pPrototype = nullptr; // P1 when the core filter flag is set, else P0
    float m_rInputGain = kInputGain;
    float* m_pAnalHistory = nullptr; // 512 per channel, newest 32 at 480..511
    float* m_pAnalWork = nullptr;    // 64 accumulators, 32 transform inputs, 32 outputs
    CFixPointFastDCT32Band* m_pFixDCT = nullptr;
    int* m_pSynthWindow = nullptr;  // 1024
    int* m_pSynthHistory = nullptr; // 512 per channel
    int* m_pSynthOverlap = nullptr; // 64 per channel, 0..31 used
    int* m_pHistoryIndex = nullptr; // per channel: 0, 480, 448, ..., 32
    int m_nChannels = 0;            // core channels + extended channels

  private:
    void Allocate();
    void Release();
};
