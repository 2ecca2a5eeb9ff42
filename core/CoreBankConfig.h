// The geometry and buffers the core's filter banks, decimator and LFE channel work on: a plain
// record, so the core depends on nothing of the encoder's configuration. The encoder's
// configuration derives from it and fills it during set-up; tests fill it by hand.
//
// The record owns none of its buffers. A bank, the decimator or the LFE channel that meets a
// setting it cannot work with reports it through Fail, which never returns: by default it
// reports the text on the core's report path (CoreReport.h: standard error unless a sink is set)
// and throws "PROGRAM TERMINATED"; the encoder's configuration replaces it with its own error
// report, which writes the same text to the same stream and throws the same exception.
#pragma once

#include <cstdint>
#include <iosfwd>

class CoreBankConfig {
  public:
    CoreBankConfig();
    CoreBankConfig(const CoreBankConfig&) = delete;
    CoreBankConfig& operator=(const CoreBankConfig&) = delete;
    virtual ~CoreBankConfig() = default;

    [[noreturn]] virtual void Fail(const char* text);

    std::ostream* m_pErrStream; // where the encoder's configuration writes its failures; never null

    // ---- settings the banks read ----
    bool m_bLossy = false;
    bool m_bLossless = false;
    int32_t m_nLFE = 0; // LFE flag: 0 none, 1 (LFE rate / 128) or 2 (LFE rate / 64)
    int32_t m_nExtendedChannels = 0;

    // ---- core encoder geometry and buffers (filter banks, decimator, LFE channel) ----
    int32_t nProcSIMDSupport = 0;        // 0, 1 and 100 valid, behaving alike
    int32_t m_nCoreInputRate = 0;        // encode rate brought down to at most 96000 Hz
    int32_t m_nNumCoreCh = 0;            // core channels, LFE not counted
    int32_t m_nCoreFilterType = 0;       // core header filter-type bit: 1 selects prototype P1
    int32_t m_nHighRateMode = 1;         // 1 at 48 kHz and below; below 8 the core is decimated
    int32_t m_nCoreInputFrameLength = 0; // samples per frame at the core input rate
    int32_t m_nCoreFrameSize = 0;        // core frame size in samples
    int32_t m_nNumSubframes = 0;         // subframes per core frame
    // Per-channel input pointers in the order core channels, LFE, extended channels: [0] at the
    // core input rate, [1] the decimated copies (each buffer holds the decimator's history first).
    float* m_pCoreInput[2][8] = {};
    float* m_pSubbandBuf = nullptr;    // float 32-band subbands, 32 rows of R per channel
    int* m_pDecSubbandBuf = nullptr;   // decoded (quantised) 32-band subbands, same layout
    float* m_pSubband64Buf = nullptr;  // float 64-band subbands, 64 rows of R per channel
    int* m_pDecSubband64Buf = nullptr; // decoded 64-band subbands
    int32_t m_nSubbandRowLength = 0;   // R: sample n of band k at row k, position 4 + n
    int* m_pCoreRecon = nullptr;       // core reconstruction, one row per channel slot
    int32_t m_nCoreReconStride = 0;    // ints between two channel slots of m_pCoreRecon
    // Written by the decimator and the LFE channel.
    int32_t m_nLFEDecimOrder = 0;
    int32_t m_nCoreDecimOrder = 0;
    int32_t m_nHighRateAnalysisDelay = 0;
    int32_t m_nLFEDelay = 0;
};
