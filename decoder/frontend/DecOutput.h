// The PCM output object of a stream decoder: it writes the decoded channels of a stream to PCM
// WAV files, one mono file per decoded channel or up to four stereo files that each carry a
// channel pair, named from a base path (the path less its extension) and the channels' labels.
// Each frame the decoded channels become PCM buffers (owned by the caller: nine for mono, four
// for stereo) that are written to their files; a file that gets nothing in a frame gets a frame
// of silence, so all files keep one length.
//
// Before they become PCM buffers the decoded channels are prepared. The fade-in raises the first 100 ms of
// output from -60 dB to full scale with a squared ramp (gains in Q15, 32768 unity), so a decode that starts
// mid-stream does not start with a click; the delay trimming drops, from a lossless decode, the samples
// before the codec delay and past the source sample count, so the output holds exactly the encoded source.
//
// The stream decoder (the parent, not owned) starts the fade with SetupFadeInFrames and advances
// it once per frame with AdvanceFadeIn. The decoder's own buffers are trimmed in place but never
// faded: the fade works on scratch copies. Every operation that takes a decoder handle works on
// the lossy decoder below it (an asset engine's, a substream decoder's first engine's, a stream
// decoder's core-substream first engine's). Failures return false (a file that cannot be created
// or written prints the writer's message); nothing here throws.
#pragma once

#include <cstdint>
#include <string>

#include "decoder/engine/DecBufferWriter.h"
#include "streamformat/BufferAudioCh.h"
#include "pcmfile/StereoFile.h"

class CDecLossyEngine;
class CKTLDecHdl;
class CKTLDecLLInput;
class CKTLDecStream;
class CKTLPCMAudioBuffer;

// Descriptions of the channel-mask bits 0-27, beside their labels pChMaskPrefixA.
extern const char* const pChMaskDescripA[28];

class CKTLDecOutput : public CKTLDecBufferWriter {
  public:
    // The input of the parent stream decoder gives the container's presentation facts (source
    // samples, codec delay, rate) to the trimming; null: only the decoder's own facts.
    explicit CKTLDecOutput(const CKTLDecLLInput* input = nullptr) : m_pInput(input) {}
    CKTLDecOutput(const CKTLDecOutput&) = delete;
    CKTLDecOutput& operator=(const CKTLDecOutput&) = delete;
    // The stream decoder whose input gives the container facts.
    void SetParent(CKTLDecStream* parent);
    // The widest sample the files are written with, 16 or 24 (the decoder options' output bit
    // depth; another value: each channel's own width). A wider channel is written at this width,
    // requantised with dither; a narrower one keeps its own.
    void SetOutBitDepth(int bits) { m_nOutBitDepth = (bits == 16 || bits == 24) ? bits : 0; }
    int OutBitDepth() const { return m_nOutBitDepth; }

    // Files named from path less its extension; with index above 0 the base becomes
    // "<base>-<index>" (stereo) or "<base>-<index>-" (mono). Base rate: decimated channels are
    // written at the rate they are thinned to. Code 1: every file at least 24 bits.
    bool OpenOutputFiles(CKTLDecHdl* decoder, const char* path, bool stereo, bool baseRate, unsigned code,
                         int index);
    // The same for a requested speaker-out layout (0: as OpenOutputFiles).
    bool OpenOutputFilesBySpkrOutActMask(CKTLDecHdl* decoder, const char* path, bool stereo, bool baseRate,
                                         unsigned code, unsigned spkrOutMask, int index);
    bool OpenMonoOutputFilesByChSet(CKTLDecHdl* decoder, const char* base, bool baseRate, unsigned code);
    bool OpenStereoOutputFilesByChSet(CKTLDecHdl* decoder, const char* base, bool baseRate, unsigned code);
    bool OpenStereoOutputFilesByChMask(CKTLDecHdl* decoder, const char* base, bool baseRate, unsigned code);
    bool OpenStereoOutputFilesByMixCh(CKTLDecHdl* decoder, const char* base, bool baseRate, unsigned code);
    bool OpenMonoOutputFilesBySpkrOutActMask(CKTLDecHdl* decoder, const char* base, bool baseRate,
                                             unsigned code, unsigned spkrOutMask);
    bool OpenStereoOutputFilesBySpkrOutActMask(CKTLDecHdl* decoder, const char* base, bool baseRate,
                                               unsigned code, unsigned spkrOutMask);
    // Files named by the decoded channel arrangement (AMODE): mono "<base>C.wav", "L", "R", "Cs",
    // "P", "Q", "B" for the LFE and "S1", "S2" for the extended-surround channels; stereo
    // "<base>Front.wav", "CntLFE", "Srrd" and "ES". No extended-surround file while the decoder
    // down-mixes.
    bool OpenMonoOutputFilesByAMODE(CKTLDecHdl* decoder, const char* base, bool baseRate, unsigned code);
    bool OpenStereoOutputFilesByAMODE(CKTLDecHdl* decoder, const char* base, bool baseRate, unsigned code);
    // The stereo WAV file of an IEC 61937 stream, "<path less extension>_<suffix>.wav", announced
    // with text. False when it cannot be created.
    bool OpenSPDIFOutputFile(const char* path, const char* suffix, const char* text, int rate, int bits);
    // The buffer's PCM bytes into that file; true for a missing buffer or no data, false when the
    // write failed.
    bool WriteSPDIFOutputFiles(const CKTLPCMAudioBuffer* buffer);
    const CStereo& SPDIFFile() const { return m_SPDIFFile; }
    // Closes the nine mono and four stereo files; true.
    bool CloseOutputFiles();
    // Bits of a one- or two-channel mask: count, lowest bit, next bit (0 for one); LFE1 always
    // second. False (first and second 0) for another count.
    static bool DecomposeStereoChMask(unsigned mask, unsigned& count, unsigned& first, unsigned& second);

    // Layout records for mono or stereo buffers.
    bool InitMonoOutputBuffer(CKTLDecHdl* decoder);
    bool InitStereoOutputBuffer(CKTLDecHdl* decoder);
    // One frame of the decoder's channels into nine mono PCM buffers (by each channel's
    // description) or four stereo ones (by the derived pairs, or by mix-channel index), trimmed
    // with the base-rate flag, limited with limit, faded while the fade runs; code goes into each
    // buffer's m_nOutMode.
    bool CreateDecodedMonoPCMAudioBuffer(CKTLDecHdl* decoder, CKTLPCMAudioBuffer** buffers, bool baseRate,
                                         bool limit, unsigned code);
    bool CreateDecodedStereoPCMAudioBufferByChMask(CKTLDecHdl* decoder, CKTLPCMAudioBuffer** buffers,
                                                   bool baseRate, bool limit, unsigned code);
    bool CreateDecodedStereoPCMAudioBufferByMixCh(CKTLDecHdl* decoder, CKTLPCMAudioBuffer** buffers,
                                                  bool baseRate, bool limit, unsigned code);
    // One frame by channel arrangement into the mono buffers (the code is not used: each buffer
    // keeps its own m_nOutMode), or into the front, centre/LFE, surround and extended-surround
    // buffers; no fade. The limit flag holds only for a lossless decode without decode mode
    // 2048, every other decode is limited. The four-buffer form sets bit 0..3 of filled for each
    // buffer filled and returns the front buffer's data size (centre/LFE for AMODE 0), -1 on
    // failure.
    bool CreateDecodedMonoPCMAudioBufferByAMODE(CKTLDecHdl* decoder, CKTLPCMAudioBuffer** buffers,
                                                bool baseRate, bool limit, unsigned code);
    int CreateDecodedStereoPCMAudioBuffer(CKTLDecHdl* decoder, CKTLPCMAudioBuffer* front,
                                          CKTLPCMAudioBuffer* cntLFE, CKTLPCMAudioBuffer* srrd,
                                          CKTLPCMAudioBuffer* es, bool baseRate, unsigned& filled,
                                          bool limit);
    // Limits the decoder's primary channels (with the XCh channels published behind them) and,
    // with an LFE, its LFE channel in place to decoded channel 0's width W (dithered below 24
    // bits), leaving them at W-bit scale. False without a decoded core frame.
    static bool LimitandDitherAudioBuffer(CDecLossyEngine* decoder);
    // File index (or -1) of each of nine mono buffers described by channel masks.
    void MapMonoPCMBufferToOutputFile(CKTLPCMAudioBuffer** buffers, int* fileIndex) const;
    // Writes one frame of nine mono or four stereo buffers; silence to the open files left out.
    // False when a file write failed.
    bool WriteMonoPCMOutputFiles(CKTLPCMAudioBuffer** buffers);
    bool WriteStereoPCMOutputFiles(CKTLPCMAudioBuffer** buffers);
    // Each present buffer with data to stereo slot 0..3, no silence fill; false when a write
    // failed.
    bool WriteStereoPCMOutputFiles(CKTLPCMAudioBuffer* s0, CKTLPCMAudioBuffer* s1, CKTLPCMAudioBuffer* s2,
                                   CKTLPCMAudioBuffer* s3);
    // n bytes from each non-null pointer to stereo slot 0..3 or mono file 0..7; false when a
    // write failed.
    bool WriteStereoPCMOutputFiles(const unsigned char* s0, const unsigned char* s1, const unsigned char* s2,
                                   const unsigned char* s3, int n);
    bool WriteMonoPCMOutputFiles(const unsigned char* m0, const unsigned char* m1, const unsigned char* m2,
                                 const unsigned char* m3, const unsigned char* m4, const unsigned char* m5,
                                 const unsigned char* m6, const unsigned char* m7, int n);
    // The byte writers WriteDecodedAudioStereoBuffer and WriteDecodedAudioMonoBuffer come from
    // CKTLDecBufferWriter.

    const CStereo& MonoFile(int k) const { return m_MonoFile[k]; }
    // The WAV size limit of every file writer (CStereo::SetMaxWavDataBytes).
    void SetMaxWavDataBytes(uint64_t n);
    const CStereo& StereoFile(int k) const { return m_StereoFile[k]; }

    // N = the frames in 100 ms at the first described channel's frame length (rounded to
    // nearest), k = 0; false (nothing changed) when no decoded channel is described.
    bool SetupFadeInFrames(const CDecLossyEngine* decoder);
    // True while frames of the fade remain.
    bool GetPerformFadeInFlag() const;
    // One frame of the fade done (k advances while below N).
    void AdvanceFadeIn();
    int FadeInFrames() const { return m_nFadeInFrames; }
    int FadeInFramesDone() const { return m_nFadeInFrameCount; }

    // Gain (Q15) at the end of fade step `step` for a channel of its frame length.
    void CalFadeInScale(const CBufferAudioCh* ch, int step, unsigned& gain) const;
    // Fades the current frame of a channel in place (the single-frame fade when N is 1).
    void CreateFadeInOutput(CBufferAudioCh* ch) const;
    // The whole fade in one frame: four quarters, each ramped to the gain of its step.
    void CreateFadeInOutputSingleFrame(CBufferAudioCh* ch) const;
    // Ramps count samples from sample `first` from gain `start` towards gain `target`; the
    // ramp spans the next power of two of count, so it reaches target only for a power of two.
    static void CreateFadeInOutput(CBufferAudioCh* ch, unsigned target, unsigned start, int count, int first);

    // With enable: drops from each channel's frame the samples before the codec delay and at or
    // past delay + source count (per channel once a frame), from the container presentation's
    // figures, or from the decoder's own when it decodes lossless without a container; a count
    // of 0 means nothing is known and nothing is trimmed.
    void HandleLLDelay(const CDecLossyEngine* decoder, CBufferAudioCh** channels, int count,
                       bool enable) const;

  private:
    CStereo m_MonoFile[9];
    CStereo m_StereoFile[4];
    CStereo m_SPDIFFile;        // declared last: completed and closed before the others
    int32_t m_nLFECount = 0;    // LFE channels of the decoded layout
    int32_t m_nAMODE = 0;       // channel arrangement of the decoded layout
    int32_t m_nESCount = 0;     // extended-surround channels beside the primary ones (0-2)
    bool m_bLayoutInit = false; // a file set was opened or the layout read
    int32_t m_nOutBitDepth = 0; // widest written sample, 16 or 24; 0 each channel's own
    uint32_t m_nStereoPairMask[4] = {0, 0, 0, 0};
    const CKTLDecLLInput* m_pInput;
    int32_t m_nFadeInFrames = 0;                      // N: frames over which the start is faded in
    int32_t m_nFadeInFrameCount = 0;                  // k: fade frames done
    double m_rFadeInStartGain = 0.031622776601683794; // 10^(-30/20): squared, the -60 dB start

    void ReadLayout(const CDecLossyEngine& lossy);
    bool OpenFile(CStereo& file, const std::string& name, const CBufferAudioCh& source, int channels,
                  bool baseRate, unsigned code);
    bool OpenPairFiles(CDecLossyEngine& lossy, const char* base, bool baseRate, unsigned code,
                       const unsigned* pairs, bool fromDecoder);
    // The nine decoded channels trimmed (HandleLLDelay with enable).
    void TrimDecoded(CDecLossyEngine& lossy, bool enable) const;
    bool WriteFrame(CStereo* files, int count, CKTLPCMAudioBuffer** buffers, const int* target);
    // The limit flag of the arrangement fills: the caller's only for a lossless decode without
    // decode mode 2048.
    static bool ArrangementLimit(const CDecLossyEngine& lossy, bool limit);
    // Layout and trimming before an arrangement fill; false without a decoder.
    CDecLossyEngine* PrepareArrangementFill(CKTLDecHdl* decoder, bool baseRate, bool mono);
    static bool WriteBytes(CStereo* files, const unsigned char* const* data, int count, int n);
};

// The lossy decoder a handle stands for; null for a handle of another level.
CDecLossyEngine* KTLDecResolveLossyEngine(CKTLDecHdl* decoder);
