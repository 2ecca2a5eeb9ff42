// The core and extension (lossy) decoder of one asset: the start of CDecLossyEngine.
//
// What exists: its place in the decoder tree (kind 1, level 1), the decode-mode bit set that the
// front end and the asset engine set and test, the nine decoded channel buffers with their
// channel maps (mix map of nine entries, LBR map of eight, the LBR LFE buffer and the LFE
// buffer), the stream facts the front end hands it (word layout, core word count and byte count,
// total source samples and codec delay of a lossless stream) and the header-data query.
// What does not exist yet: the core frame decoder itself. KTLDecodeFrame therefore refuses every
// core frame with a message naming what is missing; it never reports a decoded frame.
// The engine owns its buffers; nothing here throws.
#ifndef KTL_DECODER_CORE_DECLOSSYENGINE_H
#define KTL_DECODER_CORE_DECLOSSYENGINE_H

#include <cstdint>

#include "core/DecodeModes.h"
#include "decoder/engine/DecHdl.h"
#include "streamformat/BufferAudioCh.h"

// The decoder's names for decode-mode bits; the values are those of the one list,
// DecodeModeFlags (core/DecodeModes.h).
enum : uint32_t {
    KTLDEC_DMODE_KEEP_RAW_FRAME = DECMODE_KEEP_RAW_FRAME,
    KTLDEC_DMODE_PARSE_ONLY = DECMODE_PARSE_ONLY,
    KTLDEC_DMODE_LOSSLESS = DECMODE_LOSSLESS,
    KTLDEC_DMODE_RAW_FILE = DECMODE_PLAIN_STREAM_FILE,
    KTLDEC_DMODE_NO_CORE = DECMODE_NO_CORE,
    KTLDEC_DMODE_NO_XLL_DATA = DECMODE_LOSSLESS_MISSING,  // no lossless data for this frame
    KTLDEC_DMODE_LBR = DECMODE_LBR,
    KTLDEC_DMODE_IN_EXT_SUBSTREAM = DECMODE_EXT_SUBSTREAM_ASSET,
    KTLDEC_DMODE_VERIFY_STOP = DECMODE_ANALYSIS,       // analysis: stop at the first failure
    KTLDEC_DMODE_VERIFY_ERRORS = DECMODE_STREAM_VERIFY,
    KTLDEC_DMODE_XLL_DATA_LOST = DECMODE_LOSSLESS_RESYNC,  // lossless data lost or damaged
};

class CDecLossyEngine : public CKTLDecHdl {
public:
    static constexpr int kNumDecBuffers = 9;

    CBufferAudioCh m_DecBuffer[kNumDecBuffers];  // decoded channels, decoder order
    CBufferAudioCh m_LFEBuffer;                  // separate LFE channel
    CBufferAudioCh m_LBRLFEBuffer;               // LFE of the LBR path
    int32_t m_nMixChMap[kNumDecBuffers];         // decoded buffer of each mix channel, -1 none
    int32_t m_nLBRChMap[8];                      // decoded buffer of each LBR channel, -1 none
    uint32_t m_nWordLayout = 1;                  // 1 big-endian, 0 little-endian 16-bit words
    uint32_t m_nCoreWords = 0;                   // 32-bit words of the current core frame
    uint32_t m_nCoreFrameBytes = 0;              // bytes of the current core frame
    uint64_t m_nTotalSourceSamples = 0;          // lossless stream: samples of the source
    uint32_t m_nCodecDelay = 0;                  // lossless stream: codec delay in samples
    uint32_t m_nFrameCounter = 0;                // frames handed to KTLDecodeFrame

    explicit CDecLossyEngine(const char* name = nullptr);
    ~CDecLossyEngine() override;

    bool KTLDecodeInit(CKTLDecConfig* config) override;
    // Refuses: the core frame decoder is not built (message on standard output).
    bool KTLDecodeFrame() override;
    bool IsSeekable() const override { return true; }
    void SetDecodeMode(unsigned bits, bool on) override;
    bool GetDecodeMode(unsigned bit) const { return (m_nDecodeMode & bit) != 0; }
    unsigned GetDecodeModeBits() const { return m_nDecodeMode; }
    // Copies the nine decoded buffers (samples and attributes) into p[0] .. p[8]; true.
    bool GetAudioBuffer(CBufferAudioCh** p) const;
    // Mutes the nine decoded buffers and clears their channel masks and that of the LBR LFE.
    void MuteDecodeBuffer();

private:
    uint32_t m_nDecodeMode = 0;
};

#endif
