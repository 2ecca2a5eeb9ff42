// The low-bit-rate decoder of one asset engine: CDecXLBREngine.
//
// Each call takes the LBR component of the asset (the 16- or 5-byte LBR stream header, then one
// coded frame), reads the header, (re)creates the LBR decoder library instance when the stream's
// parameters change, decodes the frame to 16- or 24-bit PCM and copies it into the owning
// engine's decoded buffers as 24-bit-aligned 32-bit samples with their channel descriptions;
// with a down-mix asked for it builds the Q15 matrix and has the engine apply it. Stereo-only
// decoding delivers the embedded stereo pair of a stream that carries one.
//
// Owns the library instance, the frame buffer and one PCM buffer per output channel; holds a
// plain pointer to its owning engine. Every fault is a false result with the decoder's text
// (header faults and short data are silent); nothing throws.
#pragma once

#include <cstdint>
#include <vector>

#include "lbr/LbrDec.h"

class CKTLDecEngine;
class CKTLDecConfig;
class CKTLAssetHeader;

// The built-in LBR down-mix coefficients (Q15): the core decoder's default table, whose blocks
// and rows are the same (one home: core/CoreDownMix.h).
extern const int32_t* const nLBRDmixCoeffTable;

class CDecXLBREngine {
  public:
    // Status of ReadLBRHeader.
    static constexpr int kHdrOk = 0;
    static constexpr int kHdrShort = -1;   // too few bytes, or an unknown header type
    static constexpr int kHdrBadRate = -5; // sample-rate index above 15
    static constexpr int kHdrBadSync = -7;
    // Sample rates addressed by the header's index.
    static const uint32_t ulPossSampleRates[16];

    CDecXLBREngine();
    ~CDecXLBREngine();
    CDecXLBREngine(const CDecXLBREngine&) = delete;
    CDecXLBREngine& operator=(const CDecXLBREngine&) = delete;

    // Header values, derived sizes, the previous initialisation and the counters cleared; the
    // instance and its buffers stay. True.
    bool Init();
    // Init, then the up-sample rate of the options (0 without options). True.
    bool KTLDecodeInit(const CKTLDecConfig* config);
    // The LBR component of this frame's asset (not owned; valid for the frame).
    void SetFrameBytes(const CKTLAssetHeader* asset, const uint8_t* bytes, uint32_t size);
    // Decodes the frame handed over (or, in 512-sample sub-frame mode, the next block of it).
    bool DecodeFrame();
    // m_nSubFramesPerBlock library sub-frames of the current frame.
    bool DecodeSubFrame();
    // Drops the instance: the next frame initialises a new one. True.
    bool flush();
    void DeallocateLBR();

    // Output rate (the up-sample rate when set), channels delivered, width, samples per call.
    uint32_t GetSampleRate() const { return m_nUpSampleRate != 0 ? m_nUpSampleRate : m_nSampleRate; }
    uint32_t GetTotalNumChannels() const { return m_nTotalNumCh; }
    uint32_t GetBitsPerSample() const { return m_nBitsPerSample; }
    uint32_t GetNumSamples() const;
    // The ch-th set bit of the LBR layout mask (from bit 0) as a one-bit mask.
    bool GetLBRChMaskForCh(int ch, unsigned& mask) const;
    // Place of a channel (shared channel-mask bit) among the LBR channels: the count of layout
    // bits below its LBR bit; false when the layout lacks it (index then counts every bit).
    bool GetLBRChannelIndex(unsigned chMask, unsigned& index) const;
    bool GetLFEChannelIndex(unsigned& index) const;
    // Lss/Rss without Ls/Rs.
    bool HasAltSrrd() const;
    // Core arrangement code (AMODE) of the layout; 4 for an Lt/Rt asset; false without fronts
    // or surrounds.
    bool DeriveAMODE(unsigned& amode) const;
    // Reads the LBR stream header at data[0 .. len - 1]: kHdrOk (types 0 and 1 leave the outputs
    // as they were), kHdrShort, kHdrBadRate or kHdrBadSync; pos = bytes consumed.
    int ReadLBRHeader(const uint8_t* data, unsigned long len, uint16_t& version, uint16_t& spkrMask,
                      unsigned long& rate, unsigned long& bitRate, unsigned long& frameBitRate,
                      unsigned long& options, unsigned long& pos);
    // Down-mix matrix of the owner for source arrangement src with lfe LFE channels. False, with
    // the decoder's text, for a layout or target that cannot be down-mixed.
    bool InitLLDwnMixCoeffs(int src, int lfe);

    // The owning engine (set by it).
    CKTLDecEngine* m_pDecEngine = nullptr;

    // Stream values of the last header read.
    uint16_t m_nVersion = 0;
    uint16_t m_nSpkrActMask = 0;
    uint32_t m_nSampleRate = 0;    // Hz
    uint32_t m_nBitsPerSample = 0; // 16, or 24 with option 0x100
    uint32_t m_nBitRate = 0;       // first bit rate, bit/s
    uint32_t m_nFrameBitRate = 0;  // second bit rate, bit/s
    uint32_t m_nOptions = 0;       // header flags bits 0-5 at bits 8-13
    uint32_t m_nDecOptions = 0;    // m_nOptions | non-interleaved (| stereo-only)
    uint32_t m_nNumCh = 0;         // channels of the asset
    uint32_t m_nTotalNumCh = 0;    // channels output: 2 in stereo-only decoding
    uint32_t m_nUpSampleRate = 0;  // Hz, 0 none
    bool m_bStereoDwnMix = false;  // stereo-only decoding of the embedded pair
    bool m_bMonoFromPair = false;  // options' special decode mode 4096
    uint32_t m_nSamplesPerFrame = 0;
    uint32_t m_nSamplesPerSubFrame = 0;
    uint16_t m_nNumSubFrames = 0; // 16
    uint32_t m_nSubFramesPerBlock = 0;
    uint32_t m_nFrameCount = 0;     // frames read since Init (numbers the messages)
    uint32_t m_nChMask = 0;         // layout, shared channel-mask bits
    uint32_t m_nLBRChMask = 0;      // layout, LBR channel mask
    uint32_t m_nBlockSamples = 0;   // sub-frame mode output block: 512, 1024 or 2048
    uint32_t m_nPendingSamples = 0; // samples of the current frame not yet delivered
    // Layout the engine down-mixes from (set with the decoder).
    int m_nCoreAMODE = 0;
    int m_nCoreLFE = 0; // 0, or 2 with an LFE channel

  private:
    // The values compared before re-creating the instance.
    struct Prev {
        uint16_t nVersion = 0, nSpkrActMask = 0;
        uint32_t nSampleRate = 0, nBitsPerSample = 0, nBitRate = 0, nFrameBitRate = 0, nOptions = 0,
                 nNumCh = 0, nUpSampleRate = 0;
        bool bStereoDwnMix = false;
    };

    bool InitLBRDecoder();
    // Verification of the full stream header just read (m_Hdr): the first one against the
    // asset's sample rate, speaker layout and sample width, and against its own fields' ranges;
    // every later one field by field against the first. Prints the failing field; false then.
    bool CheckStreamHeader();
    // 0: the instance decodes this frame as it is; 1: it must be made again.
    int ReInitLBRDecoder() const;
    // Stereo-only decoding, or the down-mix matrix; false when the matrix cannot be made.
    bool ManageNumChannelsDecoded();
    void SetLBRCoreParams(bool stereoOnly);
    // The owner's core channel map over the decoded buffers in LBR order.
    void MapCoreChBufferToLBRChBuffer();
    // Handles one library status; false when the frame fails.
    bool DecodeStatus(int16_t status);
    void BufferDecodedData(unsigned offset);
    bool ControlDownMix();
    void SetupStereoOnly();

    uint32_t m_nFrameBytes = 0;
    std::vector<uint8_t> m_FrameBuf;                   // nMaxFrameBytes
    std::vector<uint8_t> m_OutPCM[kLbrDecMaxChannels]; // one per output channel
    LbrDecBuffer m_OutCh[kLbrDecMaxChannels];
    LbrDecParams m_Params;
    uint8_t m_Hdr[16] = {}; // the LBR stream header bytes of the last frame, as read
    LbrDecInstance* m_pLBRDec = nullptr;
    Prev m_Prev;
    bool m_bFirstHdrSeen = false; // m_FirstHdr holds the stream's first full header
    uint8_t m_FirstHdr[16] = {};
    // This frame's component.
    const CKTLAssetHeader* m_pAsset = nullptr;
    const uint8_t* m_pRaw = nullptr;
    uint32_t m_nRawBytes = 0;
    uint32_t m_nRawReadPos = 0;
};
