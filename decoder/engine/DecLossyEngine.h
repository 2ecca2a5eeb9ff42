// The core and extension (lossy) decoder of one asset: the start of CDecLossyEngine.
//
// What exists: its place in the decoder tree (kind 1, level 1), the decode-mode bit set that the
// front end and the asset engine set and test, the nine decoded channel buffers with their
// channel maps (mix map of nine entries, LBR map of eight, the LBR LFE buffer and the LFE
// buffer), the stream facts the front end hands it (word layout, core word count and byte count,
// total source samples and codec delay of a lossless stream) and the header-data query.
// A core frame of a lossy decode (from the core substream or a core component of the extension
// substream) is decoded by the core's frame decoder (core/Frame.h, owned, made on the first core
// frame) from the words the front end or the asset engine hands over; its PCM fills the decoded
// buffers through the primary channel mapping, labelled by the frame's layout. The first frame
// after construction or Flush is the reference of the extension check. With KTLDEC_DMODE_LOSSLESS
// the core is decoded as the base of a lossless decode (fixed point, 24 bits, no dither). Any
// other core decode is down-mixed by the core frame decoder as SetCoreDownMixConfig says (the
// asset engine hands on the options' down-mix); the decoded buffers then hold the down-mix's
// channels, labelled by its layout, and the LFE only when it is kept apart. Four stereo file
// writers (CStereo) write the decoded frame by layout (WriteDecodedAudioBuffer). The XCh channels
// behind the core, and the XXCH channel sets (inside the core frame or registered from the
// extension substream), are decoded by the core frame decoder and published after the core's;
// X96 (in the core frame, or registered as a component) doubles the output rate, and an X96
// lost for 100 frames in a row ends decoding (false); the XBR component registered for a frame
// is decoded with the core (its residuals added to the X96 bands when X96 is decoded).
// The engine owns its buffers; nothing here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/DecodeModes.h"
#include "core/Frame.h"
#include "decoder/engine/DecHdl.h"
#include "streamformat/BufferAudioCh.h"
#include "pcmfile/StereoFile.h"

// The decoder's names for decode-mode bits; the values are those of the one list,
// DecodeModeFlags (core/DecodeModes.h).
enum : uint32_t {
    KTLDEC_DMODE_KEEP_RAW_FRAME = DECMODE_KEEP_RAW_FRAME,
    KTLDEC_DMODE_PARSE_ONLY = DECMODE_PARSE_ONLY,
    KTLDEC_DMODE_LOSSLESS = DECMODE_LOSSLESS,
    KTLDEC_DMODE_RAW_FILE = DECMODE_PLAIN_STREAM_FILE,
    KTLDEC_DMODE_NO_CORE = DECMODE_NO_CORE,
    KTLDEC_DMODE_NO_XLL_DATA = DECMODE_LOSSLESS_MISSING, // no lossless data for this frame
    KTLDEC_DMODE_LBR = DECMODE_LBR,
    KTLDEC_DMODE_IN_EXT_SUBSTREAM = DECMODE_EXT_SUBSTREAM_ASSET,
    KTLDEC_DMODE_VERIFY_STOP = DECMODE_ANALYSIS, // analysis: stop at the first failure
    KTLDEC_DMODE_VERIFY_ERRORS = DECMODE_STREAM_VERIFY,
    KTLDEC_DMODE_XLL_DATA_LOST = DECMODE_LOSSLESS_RESYNC, // lossless data lost or damaged
};

class CDecLossyEngine : public CKTLDecHdl {
  public:
    static constexpr int kNumDecBuffers = 9;

    CBufferAudioCh m_DecBuffer[kNumDecBuffers]; // decoded channels, decoder order
    CBufferAudioCh m_LFEBuffer;                 // separate LFE channel
    CBufferAudioCh m_LBRLFEBuffer;              // LFE of the LBR path
    int32_t m_nMixChMap[kNumDecBuffers];        // decoded buffer of each mix channel, -1 none
    int32_t m_nLBRChMap[8];                     // decoded buffer of each LBR channel, -1 none
    uint32_t m_nWordLayout = 1;                 // 1 big-endian, 0 little-endian 16-bit words
    uint32_t m_nCoreWords = 0;                  // 32-bit words of the current core frame
    uint32_t m_nCoreFrameBytes = 0;             // bytes of the current core frame
    uint64_t m_nTotalSourceSamples = 0;         // lossless stream: samples of the source
    uint32_t m_nCodecDelay = 0;                 // lossless stream: codec delay in samples
    uint32_t m_nFrameCounter = 0;               // core frames whose header was read since init
    int32_t m_nPrmChMap[8];                     // decoded buffer of each primary channel
    int32_t m_nLFEChMap = 8;                    // decoded buffer of the LFE
    unsigned m_nDecChMaskB4DMix = 0;            // channel mask of the frame before down-mix
    uint32_t m_nDecodedSamples = 0;             // samples per channel of the current frame
    int m_nNumInputXCh = 0;                     // channels a lossless asset adds beyond the core's
    int32_t m_nNoCoreSampleRate = 0; // sample rate of an asset without core, Hz (set by the engine)

    explicit CDecLossyEngine(const char* name = nullptr);
    ~CDecLossyEngine() override;

    // Resets the frame counter; with options, sets stream-verify mode from them, broadcast
    // decoding when they ask for it (special decode mode 8192), and the decode mode of the first
    // core-only option set (special modes 2 and 64: DECMODE_CORE_ONLY; 4 and 128:
    // DECMODE_CORE_SUBSTREAM_ONLY); nothing is cleared here. The options' progress flag makes
    // every frame print "Frame #%d: " and its words unpacked per stream. Always true.
    bool KTLDecodeInit(CKTLDecConfig* config) override;
    // Decodes the core frame handed over with SetCoreFrameWords into the decoded buffers (with
    // KTLDEC_DMODE_LOSSLESS as the base of a lossless decode: undithered, not down-mixed). No frame
    // words: "Total Frames %d\n " and false (the end of decoding). False in stream-verify mode
    // for a frame with an error (reported), and with parse-only for a header that does not
    // parse. An unusable frame otherwise decodes as silence. A completed frame runs the
    // extension check.
    bool KTLDecodeFrame() override;
    // The current core frame: count words most significant byte first (copied).
    void SetCoreFrameWords(const uint32_t* words, size_t count);
    // The same from the bytes of a core component (big-endian words, the last one zero-padded).
    void SetCoreFrameBytes(const unsigned char* bytes, size_t count);
    // The words of the core frame handed over last, without the guard word (null, count 0,
    // before any).
    uint32_t* HeldCoreWords(int& count);
    // The core frame decoder, made at first use.
    CFrame& CoreFrameDecoder();
    // An extension component of the extension substream for the next frame (type 2 X96, 3 XBR,
    // 4 XXCH): count words from `words`, not owned (valid until the frame is decoded). The next
    // KTLDecodeFrame hands it to the core frame decoder and forgets it. False, nothing recorded,
    // for any other type.
    bool SetLossyDecSubStreamExtBufferPtr(unsigned* words, KTL_StreamTypes type, unsigned count);
    // The same from the component's bytes, copied into words the handle keeps (big-endian, the
    // last one zero-padded).
    bool SetExtComponentBytes(KTL_StreamTypes type, const unsigned char* bytes, size_t count);
    // The asset of the next frame's core: its channels are (one2one) or are not mapped one to one
    // to speakers, with representation type repType. The next KTLDecodeFrame hands it to the core
    // frame decoder and forgets it (a frame without a call has no asset).
    void SetFrameAssetMapping(bool one2one, unsigned repType);
    // The X96 loss counter (100 after a frame with X96, counting down while it is lost).
    int X96Retry() const { return m_nX96Retry; }
    // A first word equal to the extension substream's core sync (0x02B09261) becomes the core
    // frame's sync word (0x7FFE8001).
    void ReplaceCoreSubstreamSync();
    static constexpr uint32_t kSubstreamCoreSync = 0x02B09261u;
    // Stream facts of the asset. Without a core (a lossless asset alone): the asset's rate
    // (m_nNoCoreSampleRate), the decoded channels (their speakers, the LFE among them), the
    // output word length, the pair mask of the decoded layout and the duration of the stream's
    // total sample count (m_nTotalSourceSamples) at that rate. Otherwise the layout of the last
    // core frame decoded: channels (primary channels and the LFE), sample rate (doubled for
    // 96 kHz output or X96), the output word length, channel-pair mask (GetChannelMask); all 0
    // before the first core frame. The duration of a lossless asset is its total sample count
    // at that rate; of a core stream it comes from the size of the file at `path`: frames of
    // FSIZE + 1 bytes, or, for a plain stream file (DECMODE_PLAIN_STREAM_FILE), frames of the
    // fixed size the bit-rate code gives (FixedFrameBytes); 0 without a path or a readable size.
    void GetDecodeHeaderData(const char* path, int& channels, int& sampleRate, int& bitsPerSample,
                             unsigned& channelMask, unsigned& durationMs) const override;
    // Frames and milliseconds of a plain core stream of `bytes` bytes whose frames have
    // frameBytes bytes and samplesPerFrame samples at `rate` Hz; false when a figure is 0.
    static bool CoreStreamDuration(uint64_t bytes, unsigned frameBytes, unsigned samplesPerFrame,
                                   unsigned rate, unsigned& frames, unsigned& durationMs);
    // Bytes of a frame of a plain stream file: blocks x 64 x (3 for RATE 25 and over, else 2)
    // x (2 for RATE above 26, else 1).
    static unsigned FixedFrameBytes(int blocks, int rate);
    // Channel-pair mask: 1 front pair, 2 centre and LFE, 4 surround pair, 8 extension pair, by
    // the layout (AMODE), the LFE flag and the published extension channels (counted only
    // without a down-mix).
    static unsigned ChannelPairMask(int amode, int lff, int extChannels, bool downMix);
    // The pair mask of the last core frame; 0 before the first.
    unsigned GetChannelMask() const;
    // Writes the defaults of the stand-alone tools into the options: 24-bit output, no progress
    // report, no 96 kHz output, no down-mix (AMODE 9, no-down-mix flag 1, no LFE kept, LFE mix
    // gain 3.16, 0 dB, no Lt/Rt). Returns config (null: nothing written).
    static CKTLDecConfig* GenericCmdInit(CKTLDecConfig* config);
    // Records the extension fields of the first frame after construction or Flush; later frames
    // in stream-verify mode print a warning for each field that differs. True.
    bool VerifyCoreExt();
    // Whether the core's extensions failed or changed in the current frame: a frame announcing
    // an extension this decoder cannot decode, or EXT_AUDIO / EXT_AUDIO_ID differing from the
    // reference frame's. `all` also counts an XBR extension that failed or whose presence differs
    // from the reference frame's.
    bool GetExtErrorFlag(bool all) const;
    // The next frame is the first of a stream: the core decoder's state and the primary channel
    // mapping are reset.
    void Flush() override;
    // The core frame decoder, null before the first core frame.
    const CFrame* CoreFrame() const { return m_pCore.get(); }
    CFrame* CoreFrame() { return m_pCore.get(); }
    // The down-mix the core frame decoder applies to every later frame (target AMODE 9: none).
    // False for a target the core cannot mix to (1, or out of 0..9) or a dual-mono selection
    // out of 0..2; the configuration in force is kept then.
    bool SetCoreDownMixConfig(const CoreDownMixConfig& config);
    const CoreDownMixConfig& CoreDownMix() const { return m_CoreDmixCfg; }
    // Broadcast decoding: every core frame from then on reads the broadcast metadata of its
    // Rev2 AUX chunk.
    bool BCastDecode() const { return m_bBCastDecode; }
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
    // Set by a caller that has just muted the buffers (MuteDecodeBuffer) and calls KTLDecodeFrame
    // next, with nothing written to the buffers in between: the frame's own muting then clears
    // the labels only, the samples being zeros already. KTLDecodeFrame takes and clears it.
    bool m_bBuffersJustMuted = false;

    // Decoded-buffer labels and look-ups.
    // Gives each of the nine decoded buffers room for at least `samples` samples, in blocks of
    // 4096 (zeroed when allocated), and records the block count; false when an array cannot be
    // made.
    bool CreateSaveDecodedAudioBuffer(int samples);
    int m_nDecBlocks = 0; // blocks of 4096 samples the decoded buffers were last given
    // Primary channel i writes decoded buffer i, the LFE buffer 8.
    void ResetPrmChBufferMapping();
    // Points the core's channels at other decoded buffers (primary channel i at prm[i], the LFE,
    // when the frame has one, at lfe) and fills them again from the core frame last decoded, as
    // a lossless stream beside the core numbers its channels. False, with the mapping left as it
    // was, when an entry the frame uses lies outside the buffers or two share one.
    bool PlaceCoreChannels(const int32_t prm[8], int32_t lfe);
    void ResetChMaskForDecodedAudioBuffer();
    // OR of the channel masks of the labelled buffers; the B4DMix form also records it.
    unsigned DeriveDecChMask() const;
    unsigned DeriveDecChMaskB4DMix();
    // The first buffer whose channel mask shares a bit with mask; null for none.
    CBufferAudioCh* GetAudioBufferByChMask(unsigned mask);
    bool GetLLAudioBufferIndexByChMask(unsigned mask, unsigned& index) const;
    // The frame's channel slot carrying the lowest channel of mask: its position among the
    // channels of the core layout; -1 for the LFE, for a channel the layout lacks and before the
    // first core frame.
    int GetPrmChIndexByChMask(unsigned mask) const;
    // Lss/Rss without Ls/Rs (with rear, Lsr/Rsr count too); only Lsr/Rsr as surrounds.
    bool HasAltSrrd(bool rear) const;
    bool HasAltSrrdRearOnly() const;
    // The core layout (AMODE) of the buffers' channels; false when there is none.
    bool DeriveAMODEByChMask(unsigned& amode) const;
    // A decoded buffer is active when it has samples, a description (a channel mask when it is
    // described by one), a bit width and a sample rate.
    static bool IsDecChBufferActive(const CBufferAudioCh& b) {
        return b.pnSamples != nullptr && (b.nChTypeEnabled != KTL_CHTYPE_CHMASK || b.nChMask != 0) &&
               b.nBitWidth != 0 && b.nSampleRate != 0;
    }
    // The description kind (KTL_CHTYPE_*) of the first active buffer that has one; 0 when none.
    unsigned GetFirstDecChBufferType() const;
    // For kinds 1 to 3: false when an active buffer has another non-zero kind; true otherwise
    // and for any other value of type.
    bool IsDecChBufferSameType(unsigned type) const;
    // The stereo file writers, opened by the caller: [0] the front pair, [1] the surrounds (a
    // single surround in both channels), [2] the centre and the LFE, [3] the extension pair.
    static constexpr int kNumStereoWriters = 4;
    CStereo m_Stereo[kNumStereoWriters];
    // Writes the decoded frame (or sub-frame) through the writers, as pairs of mapped buffers by
    // the frame's layout (after a down-mix, the down-mix layout), at the output word length (16
    // or 24 bits). Layout: 0 [2] (C, LFE); 1-4 [0] (ch0, ch1) and, with an LFE, [2] (ch4, LFE);
    // 5 [0] (L, R), [2] (C, LFE); 6 [0] (ch0, ch1), [1] (Cs, Cs), with an LFE [2] (ch4, LFE);
    // 7 [0] (L, R), [1] (Cs, Cs), [2] (C, LFE); 8 [0] (ch0, ch1), [1] (ch2, ch3), with an LFE
    // [2] (ch4, LFE); 9 and above [0] (L, R), [1] (Ls, Rs), [2] (C, LFE); then, with XCh channels
    // published and no down-mix, [3] (ch5, ch6). A writer that is not open is passed over. False
    // before the first core frame, when no writer of the layout is open or on a failed write.
    bool WriteDecodedAudioBuffer();
    // n samples of a pair (or one channel) interleaved into out at the core's output word length
    // W: 24-bit-scaled samples shifted right by 24 - W below 24 bits, W / 8 bytes each, least
    // significant first, a missing channel as zeros; the bytes written. The PCM output's writers
    // of the same names do the work.
    int WriteDecodedAudioStereoBuffer(unsigned char* out, int n, int* left, int* right) const;
    int WriteDecodedAudioMonoBuffer(unsigned char* out, int n, int* values) const;
    // Stereo pairs of the decoded frame by layout (AMODE): writer k (0 front, 1 surround, 2 centre
    // and LFE, 3 extension) and its left and right primary channels (kPairLFE the LFE), as
    // WriteDecodedAudioBuffer lists them; the extension pair (5, 6) when `extension`.
    static constexpr int kPairLFE = -1;
    struct DecodedPair {
        int writer, left, right;
    };
    static std::vector<DecodedPair> DecodedPairs(int amode, bool lfe, bool extension);
    // Mask of the channels a mono-file output writes, by the frame's layout after a down-mix: 0x1
    // and 0x2 the front pair, 0x4 the centre, 0x8 the LFE, 0x10 and 0x20 the surrounds, 0x40 and
    // 0x80 the extension channels (when the pair mask carries the extension pair). 0 before the
    // first core frame.
    unsigned GetMonoChannelMask() const;
    // The decoded frame as interleaved little-endian PCM at the output word length, pair by
    // pair (DecodedPairs) into the buffer of each pair's writer (a null buffer is passed over);
    // pairMask gets the pairs written (1 front, 2 centre and LFE, 4 surround, 8 extension). The
    // samples: the frame's, or with a lossless decode the decoded count. Returns the bytes of the
    // first pair written; 0 before the first core frame. With `limit` the decoded buffers are
    // limited and dithered first (LimitandDitherAudioBuffer).
    int CreateDecodedAudioBuffer(unsigned char* front, unsigned char* centreLfe, unsigned char* surround,
                                 unsigned char* extension, unsigned& pairMask, bool limit);
    // Channels 0 and 1 as one pair into out; its byte count.
    int CreateDecodedAudioBuffer(unsigned char* out, bool limit);
    // Buffer facilities of the handle, none of them used by the decode itself.
    // Takes from `other` its frame header up to the header CRC (the time-stamp flag TIMEF stays
    // the handle's own), PCHS and the primary channel count, SUBFS and the subframe count, the
    // XCh, X96 and XBR present flags, the samples of a subframe and the XCh layout with its
    // announced and published channel counts. Makes the handle's core frame when it has none.
    void CopyHeader(const CFrame& other);
    // Zeroes a subframe's PCM (GetNumSamples(false) samples) of the core frame's first c primary
    // channels: while down-mixing, c is the channels of the down-mix layout plus the published
    // XCh channels of a frame that is not ES; otherwise PCHS + 1. Nothing before the first frame.
    void ClearDecodedAudioData();
    // Drops `offset` samples from the front of the first `channels` mapped channel buffers (one
    // fewer when the frame has an LFE) and then of the mapped LFE buffer (frames with an LFE).
    void ShiftAudioBufferByOffset(int channels, int offset);
    // Limits the frame's samples (GetNumSamples(true)) of the first GetLocalPCHS(false) mapped
    // channel buffers, then of the mapped LFE buffer when the frame has an LFE, to the output word
    // length W by the core frame's rule: below 24 bits dithered with the buffer's own generator
    // (nDitherSeed, advanced per sample), cut to W bits and clipped, then put back on the 24-bit
    // scale; at 24 bits only clipped. Nothing before the first core frame.
    void LimitandDitherAudioBuffer();
    // Word `index` of the frame's words written or read; false, with nothing touched, for an
    // index at or past the frame's word count (the guard word behind them is not one of them).
    bool AddWord2DecBuffer(unsigned index, unsigned word);
    bool GetWordFromDecBuffer(unsigned index, unsigned& word) const;
    // Down-mix option text into the options: tokens of at most the first 79 characters; a token
    // "-dF/R/.L" (or "-D...") gives the target from the characters at positions 2 (F), 4 (R, or
    // for F = 2 'O' or 'T': no rear channels, Lt/Rt off or on) and 7 ('1' keeps the LFE): arrangement
    // 2R for F = 1, 2R + 5 for F = 3, otherwise 2R + 4 (2 when R is 0), and a down-mix is
    // configured; "-vX" gives the level X in dB. A position past the token's end reads as no
    // character (R = 0, the LFE not kept). The options then take the level (0.0 without "-v"),
    // the arrangement (9 without "-d"), the LFE flag and the Lt/Rt flag, which is returned. A null
    // text (or options) changes nothing and returns false.
    static bool initDownMix(const char* options, CKTLDecConfig* config);
    // The core's output word length: 16 or 24 (24 before the first core frame).
    int OutputWordLength() const { return m_pCore ? m_pCore->m_nOutputBits : 24; }

  private:
    // Copies the core frame's PCM into the mapped decoded buffers, then labels them; a
    // down-mixed frame fills and labels only the channels of the down-mix's layout.
    // `muted`: the buffers hold zeros already (m_bBuffersJustMuted).
    void SaveDecodedAudioBuffer(const CFrame& frame, bool muted = false);
    // MuteDecodeBuffer without zeroing the samples: the labels and flags it clears.
    void ClearDecodeBufferLabels();
    // Labels the mapped buffers with the layout's channels in mask order (the LFE 32); a
    // stereo-total layout (AMODE 4) marks L and R as Lt/Rt.
    void SetChMaskForDecodedAudioBuffer(const CFrame& frame);
    // How many primary buffers an undown-mixed frame fills: the core's channels and the XCh
    // channels behind them, capped by the frame's output and the buffers (the LFE apart).
    static int DecodedChannelCount(const CFrame& frame);
    // Writes n samples of a pair of buffers at bits (24-bit values shifted down), a missing or
    // short channel as zeros, through scratch kept between writes.
    bool WritePair(CStereo& writer, const CBufferAudioCh& left, const CBufferAudioCh& right, int n, int bits);
    unsigned BufferMaskOR() const;
    // The frame publishes the extension pair: XCh channels and no down-mix.
    bool PublishesExtensionPair() const;
    // The decoded buffer of primary channel ch (kPairLFE the LFE) through the channel maps.
    const CBufferAudioCh& PairBuffer(int ch) const;
    // The same, null for a channel or map entry outside the buffers.
    CBufferAudioCh* MappedBuffer(int ch);
    // Samples of a packed pair: the frame's, or the decoded count of a lossless decode.
    int PairSamples() const;
    // n samples of the pair (left, right) packed into out; the bytes written.
    int WritePairBytes(unsigned char* out, int n, int left, int right) const;
    // The stream types an extension component may have: 2 X96, 3 XBR, 4 XXCH.
    static bool IsExtComponentType(KTL_StreamTypes type);

    uint32_t m_nDecodeMode = 0;
    bool m_bFirstFrame = true;   // no frame completed since construction or Flush
    bool m_bCoreFilled = false;  // the last core frame filled the buffers (not muted)
    bool m_bBCastDecode = false; // broadcast metadata are read (handed to each frame)
    bool m_bProgressReport = false;
    bool m_bAssetChannelsUnmapped = false; // the next frame's asset (SetFrameAssetMapping)  // "Frame #%d: "
                                           // and the frame's words unpacked per stream
    int m_nPrevEXT_AUDIO = 0;              // the reference frame's extension fields
    int m_nPrevEXT_AUDIO_ID = 0;
    bool m_bPrevX96Present = false;
    int m_nX96Retry = 0; // X96 loss counter handed to every frame (0 at init)
    std::unique_ptr<CFrame> m_pCore;
    uint64_t m_nHandedFrames = 0;          // frames (and extension components) handed over so far
    CoreDownMixConfig m_CoreDmixCfg;       // handed to the core frame decoder before each frame
    std::vector<uint32_t> m_CoreWords;     // the frame's words, then one guard word
    std::vector<int32_t> m_PairScratch[2]; // WritePair's left and right samples
    // Extension components registered for the next frame, by stream type; the copied ones.
    unsigned* m_pnExtWords[CFrameBuffer::kNumStreamTypes] = {};
    unsigned m_nExtWords[CFrameBuffer::kNumStreamTypes] = {};
    std::vector<uint32_t> m_ExtWords[CFrameBuffer::kNumStreamTypes];
    bool m_bPrevXBRPresent = false; // the reference frame's XBR present flag
};
