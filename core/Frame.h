// The core frame decoder: its bit reader with the decode-mode bits, the frame header state, its
// primary channels and the synthesis tables it shares between them.
//
// UnpackHeader reads the frame header of the frame the reader points at; it returns 0 for a
// usable header and 5 for an unusable one, after printing the system's message where there is
// one. Nothing read from a stream throws.
//
// The frame owns eight primary channels, the synthesis windows (two 32-band windows, one per
// value of the header's filter flag, and one 64-band window, each in a float and an integer
// form), the two fixed-point transform objects and the flags saying which bank is set up. The
// windows are built from the prototypes of core/QmfPrototypes.h by the builders of
// core/QmfSynthesis.h, so decoder and encoder use the very same coefficients. The fixed-point
// set-up hands the frame's transform object to every channel in use (primary plus extension
// channels). Everything is freed by the destructor; the rest of the frame (bit reader, tables,
// headers, extensions) is not part of this class yet.
#ifndef KTL_DECODER_CORE_FRAME_H
#define KTL_DECODER_CORE_FRAME_H

#include <memory>
#include <vector>

#include "core/FixPointFastDCT.h"
#include "core/FrameBuffer.h"
#include "core/FrameHeader.h"
#include "core/FrameTables.h"
#include "core/Subframe.h"
#include "core/LFECh.h"
#include "core/PrmCh.h"

class CFrame {
public:
    static constexpr int kNumPrmCh = 8;

    // Seeds the generators: channel c with 3472584 + 237c, band b of every channel with
    // 5874587 + 137b, the LFE channel with 5237673; no subband samples in the subframe yet.
    CFrame();
    CFrame(const CFrame&) = delete;
    CFrame& operator=(const CFrame&) = delete;

    // Parses the frame header from the frame's first word: 0 usable, 5 unusable (bad sync, NBLKS
    // below 5, FSIZE below 95, more than 5 primary channels, SUBS above 30, VQSUB 0, JOINX above
    // 4, SHUFF or BHUFF 7, an encoder revision above 7, a header running past the frame). With
    // sizeOnly it stops after AMODE.
    int UnpackHeader(bool sizeOnly = false);

    // Reads subframe `subframe` of the frame: the count of soft errors (0 when clean) or 5 for an
    // unusable subframe (bad JOIN_SHUFF or DSYNC, LFF 3, more than 32 samples per band, reads
    // past the frame).
    int UnpackSubFrame(int subframe);
    // Dequantises the current subframe of the channels in use into their subbands; returns 1.
    int AssembleSubbands();
    // One dequantised sample: clip24((x M + r) >> S) with M and S the scale (times the Q22
    // adjustment) times the Q22 step normalised to 23 bits; saturates where S would be negative.
    static int Dequantize(int x, int scale, int adj, int step);
    // The LFE factor of an RMS value: (rms 0.56 in Q23 + 2^22) >> 23.
    static int LFEScaleFactor(int rms);

    // Synthesis of the channels in use and the LFE on the chosen path; false (after its message)
    // when the LFE decimation by 128 meets a path that cannot interpolate it.
    bool ReconstructPCM(bool floatingPoint);
    // Sum/difference of the front (and surround) pair undone on the PCM, then, unless decoding
    // the base of a lossless stream, limiting with dither to the output word length.
    void PostProcessing();
    void SumDiff();
    void LimitandDither();
    // After a core error (status above 4): mutes the channels in use and the LFE, clears their
    // ADPCM history and the reader's in-sync flag. The arguments are not used.
    void ErrorHandling(int subframe, int frameNumber);

    // Reads the header (unless a 512-sample call continues a frame) and decodes the frame, or
    // its next subframe in 512-sample mode; returns the core status (0 clean, 1-4 soft errors,
    // 5 unusable: the frame's output is silence).
    int DecodeCoreFrame(int frameNumber);
    // The subframe loop over a frame whose header has been read; returns the core status.
    int DecodeFrameBuffer(int frameNumber);
    // PCM samples per channel of a subframe (doubled for double-rate output), times the
    // subframes with wholeFrame; in 512-sample mode the per-subframe count.
    int GetNumSamples(bool wholeFrame) const;
    void PrepareNextSubFrame();
    // The optional information after the last subframe (time stamp, AUX bytes, DCRC); 1.
    int UnpackOptionalInfo();
    // Resets the decoding state: synthesis windows and transforms, channel and LFE state, the
    // 512-sample position.
    void flush();
    void DeleteQMFCoeffArrays();
    // In stream-verify mode prints the frame's first error ("Error found in Core for frame
    // %d.\n", or the extension this decoder cannot decode); true when one was printed.
    bool HandleStreamVerifyError(int frameNumber);

    void SetDecodeMode(unsigned bit, bool on) { m_FrameBuffer.SetDecodeMode(bit, on); }
    bool GetDecodeMode(unsigned bit) const { return m_FrameBuffer.GetDecodeMode(bit); }
    void ResetDecodeMode() { m_FrameBuffer.ResetDecodeMode(); }

    // 32-band float windows (both filter flags); sets the 32-band flag.
    bool InitializeQMF_FastFloat();
    // A 32-band transform of width m_nFixedWidth for the channels in use and the two 32-band
    // integer windows; sets the 32-band flag.
    bool InitializeQMF_FastFixed();
    // 64-band float window; sets the 64-band flag.
    bool InitializeQMF96k_FastFloat();
    // A 64-band transform for the channels in use and the 64-band integer window; sets the
    // 64-band flag.
    bool InitializeQMF96k_FastFixed();

    static constexpr int32_t kChannelSeed = 3472584;
    static constexpr int32_t kChannelSeedStep = 237;
    static constexpr int32_t kBandSeedStep = 137;
    static constexpr int32_t kLFESeed = 5237673;

    CFrameBuffer m_FrameBuffer;
    CCoreFrameHeader m_Hdr;
    CCoreSubframe m_Sub;
    CCoreDecTables m_Tables;
    int m_nPCMSamples = 0;    // PCM samples per channel of the current subframe
    int m_nOutputBits = 24;   // output word length: 16 or 24
    int m_nCoreStatus = 0;    // 0 clean, 1-4 soft errors, 5 unusable
    int m_nErrorMask = 0;
    bool m_bExtensionAnnounced = false;  // EXT_AUDIO set: an extension this decoder skips
    int m_nNextSubframe = 0;
    int m_nRemainingSamples = 0;         // of the frame, in 512-sample mode
    int32_t m_nTimeStamp = 0;
    int m_nAUXCT = 0;
    uint8_t m_nAuxBytes[63] = {};
    int m_nDCRC = 0;
    // The frame's output: per channel in use, then the LFE, the subframes' PCM one after another.
    std::vector<int32_t> m_OutputPCM[kNumPrmCh + 1];
    int m_nOutputChannels = 0;           // primary channels in m_OutputPCM (the LFE follows)
    int m_nOutputSubframes = 0;          // subframes saved
    int m_nOutputSamplesPerSubframe = 0;
    CPrmCh m_PrmCh[kNumPrmCh];
    CLFECh m_LFECh;
    int m_nNumPrmCh = 0;      // primary channels of the current frame (PCHS + 1)
    int m_nNumXChCh = 0;      // extension channels carried beside them
    int m_nFixedWidth = 24;   // fixed-point width: 24, or 32 without the lossless extension

    std::unique_ptr<float[]> m_pQMFWindowFloat[2];   // 32 bands, 1024 entries, by filter flag
    std::unique_ptr<int[]> m_pQMFWindowFixed[2];
    std::unique_ptr<float[]> m_pQMF96kWindowFloat;   // 64 bands, 2048 entries
    std::unique_ptr<int[]> m_pQMF96kWindowFixed;
    std::unique_ptr<CFixPointFastDCT32Band> m_pFixDCT32;
    std::unique_ptr<CFixPointFastDCT64Band> m_pFixDCT64;
    bool m_bQMFInitialized = false;      // 32-band synthesis set up
    bool m_bQMF96kInitialized = false;   // 64-band synthesis set up
    bool m_bBuiltFloat = false;          // the windows set up are the floating-point ones

private:
    // The primary audio coding header (channel fields, SEL, ADJ, AHCRC): 0 or 5.
    int UnpackCodingHeader();
    // The steps of UnpackSubFrame; each returns its count of soft errors or 5.
    void UnpackPrediction();
    int UnpackBitAllocation();
    int UnpackTransientModes();
    int UnpackScales(int subframe);
    int UnpackJointScales();
    void UnpackDownMixAndRange();
    void UnpackHighFreqVQ();
    int UnpackLFE();
    int UnpackAudio(int subframe);
    int UnpackBandSamples(int c, int b, int ss, int subframe);
    void AssembleBand(int c, int b, int n, bool lossless);
    void SetUpSynthesis(bool floatingPoint);
    void StartFrame();
    void SaveSubframe(int block);
    // PCM samples per channel of the subframe, doubled for double-rate output.
    int OutputSamples() const;
    int LimitSample(int x, int32_t& state) const;
    // Channels 0 .. primary + extension channels - 1 (at most eight).
    int ChannelsInUse() const;
};

#endif
