// The low-bit-rate engine of an encode: adapts the configuration and the driver's per-frame
// input rows to the low-bit-rate encoder library and packages each coded frame as one
// extension-substream frame of a fixed payload: the substream header, the 16-byte low-bit-rate
// stream header, the coded frame and zero padding.
//
// One engine per low-bit-rate encode, owned by the encode driver. It owns the library instance
// (about 35 MB, made by the constructor), six channel windows of five frames each (oldest
// first; the library codes the newest frame with four frames of look-ahead history) and the
// output bytes of one payload. The configuration is not owned.
//
// Failures are reported by return value after the reason has gone to the configuration's log;
// nothing throws. A constructor that could not make the library instance leaves an engine
// whose every call fails. At most six channels are coded (one window per channel slot).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "encoder/internal/AudioPtrs.h"
#include "lbr/LBRENC.h"
#include "lbr/LbrStreamHeader.h"

class Config_type;
class CKTLEncChSetObj;
class CKTLEncTimeDProc;
class CKTLSubStrmFrm;
struct LbrEncInstance;

// The 16-byte low-bit-rate stream header in front of every coded frame.
using LBRSubStreamHeader = LbrStreamHeader;

class CKTLEncLBREngine {
  public:
    static constexpr unsigned kSlots = 6;        // channel windows
    static constexpr unsigned kWindowFrames = 5; // frames each window holds

    CKTLEncLBREngine(Config_type* config, CKTLEncTimeDProc* driver);
    ~CKTLEncLBREngine();
    CKTLEncLBREngine(const CKTLEncLBREngine&) = delete;
    CKTLEncLBREngine& operator=(const CKTLEncLBREngine&) = delete;

    // Sets the encode up from the configuration; false (reason logged) on any failure.
    bool Initialize();
    // Slides every window one frame and takes one frame of input rows (row c at c × stride).
    bool InitInputBuffer(const CAudioPtrs* block, int primaryChannels, int stride);
    // Samples per frame of one channel into the newest frame of a slot's window, each as its
    // low 2 or 3 bytes, least significant first. False for a slot beyond the channels.
    bool FillInputBuffer(const int* samples, unsigned slot);
    // Codes the newest window into one payload of output bytes.
    bool EncodeFrame(int frameNumber);
    // Hands the first channel set's stereo down-mix coefficients to the library.
    bool EmbedStereoDownMixCoeffs();

    // Packaging steps of EncodeFrame.
    bool SetupLBRSSHeader(unsigned& padding, bool verify, int& lbrBytes, LBRSubStreamHeader& header);
    int ComposeLBRStreamHeader(unsigned version, unsigned speakerMask, unsigned rate, unsigned bitRateA,
                               unsigned bitRateB, unsigned flags, LBRSubStreamHeader& header);
    bool WriteLBRStreamHeaderToBuffer(LBRSubStreamHeader& header);
    void WriteLBRStreamSync(LBRSubStreamHeader& header);
    bool CreateEncodedOutBuffer(unsigned headerBytes, unsigned padding, LBRSubStreamHeader& header);
    void ResetEncodedOutBuffer();

    // The output of the last EncodeFrame: exactly one payload.
    const std::vector<unsigned char>& GetOutput() const { return m_Output; }
    unsigned GetPayloadSize() const { return m_nPayloadSize; }
    unsigned GetSamplesPerFrame() const { return m_nSamplesPerFrame; }
    unsigned GetCodingRate() const { return m_nCodingRate; }
    // Input samples by which a decode lags the input: the rate reduction's low-pass (0 at the
    // input rate or before set-up).
    unsigned GetCodecDelay() const { return unsigned(std::max(LBRENC_GetResampleDelay(&m_Params), 0)); }
    unsigned GetChannels() const { return m_Params.channels; }
    const LbrEncParams& GetParams() const { return m_Params; }
    bool HasInstance() const { return m_pEncoder != nullptr; }
    // Every text the last Initialize logged: the reasons of a refusal, for the encode's error.
    const std::string& GetInitializeLog() const { return m_sInitializeLog; }

  private:
    // The delivery target of the configuration's media type (stored back in the configuration).
    int DeriveTarget() const;
    // Bytes of the substream header of a frame carrying one low-bit-rate component of size 0.
    bool MeasureHeaderSize(CKTLSubStrmFrm& frame, unsigned& bytes) const;
    void FillComponent(CKTLSubStrmFrm& frame) const;
    // Slot of encoder channel i: the position of its low-bit-rate mask bit among the set bits of
    // the mask; -1 when the channel has no channel-mask bit in the mask.
    int LBRSlotOfChannel(int channel, unsigned& chMaskBit) const;
    void LogLibraryError(const char* format, int code, const char* text);
    void Log(const std::string& text);

    Config_type* m_pConfig;
    CKTLEncTimeDProc* m_pDriver;                  // the encode driver that made this engine (not owned)
    std::vector<CKTLEncChSetObj*> m_ChSets;       // copy of the configuration's list
    LbrEncInstance* m_pEncoder = nullptr;         // owned
    uint32_t m_nWindowBytes = 0;                  // five frames of all channels: 5 × data length
    std::vector<unsigned char> m_Windows[kSlots]; // per slot, oldest frame first
    std::vector<unsigned char> m_OutFrame;        // the library's coded frame (compressed size)
    LbrEncParams m_Params;
    uint32_t m_nBitsPerSample = 16;  // 16 or 24
    uint32_t m_nCodingRate = 0;      // Hz: the input rate or half of it
    uint32_t m_nPayloadSize = 0;     // bytes of one extension-substream frame
    int32_t m_nLFEFlag = -1;         // -1 before Initialize; 1 with an LFE channel
    uint16_t m_nSpeakerMask = 0;     // speaker-activity mask of all sets
    uint32_t m_nLBRChMask = 0;       // low-bit-rate channel mask of all sets
    uint32_t m_nSamplesPerFrame = 0; // input samples per frame at the input rate
    int32_t m_nFrameDuration = 0;    // samples per frame at the coding rate
    int32_t m_nSyncDistance = 1;
    int32_t m_nBytesWritten = 0;    // fill level of the output bytes
    std::string m_sInitializeLog;   // what the last Initialize logged
    double m_rBandLimitRatio = 0.0; // 0: chosen from the bit rate
    uint8_t m_nStaticFields = 1;
    unsigned m_nHeaderBytesAtSetup = 0; // substream header bytes sized by Initialize
    bool m_bInitialized = false;
    std::vector<unsigned char> m_Output; // one payload
};
