// The core and extension (lossy) decoder of one asset: the start of CDecLossyEngine.
//
// What exists: its place in the decoder tree (kind 1, level 1), the decode-mode bit set that the
// front end and the asset engine set and test, the nine decoded channel buffers with their
// channel maps (mix map of nine entries, LBR map of eight, the LBR LFE buffer and the LFE
// buffer), the stream facts the front end hands it (word layout, core word count and byte count,
// total source samples and codec delay of a lossless stream) and the header-data query.
// A core frame of a lossy decode is decoded by the core's frame decoder (core/Frame.h, owned,
// made on the first core frame) from the words the front end hands over; its PCM fills the
// decoded buffers labelled by the frame's layout. What does not exist yet: the core as the base
// of a lossless decode and a core carried in the extension substream, which KTLDecodeFrame
// refuses with a message naming the core decoder.
// The engine owns its buffers; nothing here throws.
#ifndef KTL_DECODER_CORE_DECLOSSYENGINE_H
#define KTL_DECODER_CORE_DECLOSSYENGINE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "core/DecodeModes.h"
#include "core/Frame.h"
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
    // Decodes the core frame handed over with SetCoreFrameWords into the decoded buffers. False
    // for the core of a lossless decode and for a core without core frame words (a component of
    // the extension substream): both not built, refused by name; in stream-verify mode for a frame with an error (reported), and with parse-only
    // for a header that does not parse. An unusable frame otherwise decodes as silence.
    bool KTLDecodeFrame() override;
    // The current core frame: count words most significant byte first (copied).
    void SetCoreFrameWords(const uint32_t* words, size_t count);
    // Layout of the last core frame decoded: channels (LFE included), sample rate, source
    // resolution, channel mask; all 0 before the first core frame. The duration is left 0: it
    // comes from the stream's size (CoreStreamDuration).
    void GetDecodeHeaderData(const char* path, int& channels, int& sampleRate, int& bitsPerSample,
                             unsigned& channelMask, unsigned& durationMs) const override;
    // Frames and milliseconds of a plain core stream of `bytes` bytes whose frames have
    // frameBytes bytes and samplesPerFrame samples at `rate` Hz; false when a figure is 0.
    static bool CoreStreamDuration(uint64_t bytes, unsigned frameBytes, unsigned samplesPerFrame,
                                   unsigned rate, unsigned& frames, unsigned& durationMs);
    // The core frame decoder, null before the first core frame.
    const CFrame* CoreFrame() const { return m_pCore.get(); }
    // Channel mask of a core layout: AMODE 0 C; 1-4 L R; 5 C L R; 6 L R Cs; 7 C L R Cs;
    // 8 L R Ls Rs; 9 C L R Ls Rs; 10 and above (user layouts) none.
    static unsigned CoreChannelMask(int amode);
    bool IsSeekable() const override { return true; }
    void SetDecodeMode(unsigned bits, bool on) override;
    bool GetDecodeMode(unsigned bit) const { return (m_nDecodeMode & bit) != 0; }
    unsigned GetDecodeModeBits() const { return m_nDecodeMode; }
    // Copies the nine decoded buffers (samples and attributes) into p[0] .. p[8]; true.
    bool GetAudioBuffer(CBufferAudioCh** p) const;
    // Mutes the nine decoded buffers and clears their channel masks and that of the LBR LFE.
    void MuteDecodeBuffer();

private:
    // Copies the core frame's PCM into the decoded buffers with their channel masks.
    void FillDecodedBuffers(const CFrame& frame);

    uint32_t m_nDecodeMode = 0;
    std::unique_ptr<CFrame> m_pCore;
    std::vector<uint32_t> m_CoreWords;  // the frame's words, then one guard word
};

#endif
