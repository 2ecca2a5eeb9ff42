// One frame of decoded audio as PCM bytes ready for a file: one channel (mono) or two
// interleaved channels (stereo), little-endian, at a whole-byte width, with the description of
// the channels held (channel mask, speaker positions or mix-channel indices) and an Lt/Rt flag.
//
// The fills read decoder channel buffers (24-bit-scaled samples whatever their width); they can
// limit a channel to its width with rectangular dither (each channel keeps its own generator
// state) and keep every n-th sample of a decimated channel. The buffer owns its bytes and its
// speaker records; the byte block only grows. Nothing here throws.
#pragma once

#include <cstdint>

#include "streamformat/BufferAudioCh.h"

class CKTLPCMAudioBuffer {
  public:
    struct SpeakerDef {
        int32_t a, b, c;
    };

    uint8_t* m_pData = nullptr; // PCM bytes, owned
    int32_t m_nBufSize = 0;     // bytes allocated at m_pData
    int32_t m_nDataSize = 0;    // bytes the last fill produced
    int32_t m_nSampleRate = 0;  // Hz
    int32_t m_nNumSamples = 0;  // samples per channel of the source buffer, before decimation
    int32_t m_nNumCh = 0;       // 1 mono, 2 stereo
    int32_t m_nBitWidth = 0;    // bits per written sample: 8, 16, 24 or 32
    uint32_t m_nOutMode = 0;    // 1: every channel written at 24 bits (or wider), not requantised
    // Widest sample the caller wants written, 16 or 24 (0: the channel's own width); a wider
    // channel is requantised to it with dither, whether or not the fill limits. Set by the output
    // writer before each fill, from the decoder options' output bit depth.
    int32_t m_nOutBitDepth = 0;
    uint32_t m_nChType = 0;             // KTL_CHTYPE_*: none, channel mask, speakers, mix indices
    uint32_t m_nChMask = 0;             // channel mask of the channels held
    SpeakerDef* m_pSpkrDef = nullptr;   // one speaker position per channel, made on first use
    uint32_t m_nMixChIndex[2] = {0, 0}; // mix-channel index of channel 0 and channel 1
    bool m_bLtRt = false;               // a matrix-encoded Lt/Rt pair

    CKTLPCMAudioBuffer() = default;
    ~CKTLPCMAudioBuffer() { Empty(); }
    CKTLPCMAudioBuffer(const CKTLPCMAudioBuffer&) = delete;
    CKTLPCMAudioBuffer& operator=(const CKTLPCMAudioBuffer&) = delete;

    // Frees the bytes and the speaker records; every field zero, null or false.
    void Empty();

    void SetChTypeEnabled(unsigned type);
    bool GetChTypeEnabled(unsigned type) const { return m_nChType == type; }
    void SetChMaskEnabled() { SetChTypeEnabled(KTL_CHTYPE_CHMASK); }
    void SetSpkCfgEnabled() { SetChTypeEnabled(KTL_CHTYPE_SPKCFG); }
    void SetMixChEnabled() { SetChTypeEnabled(KTL_CHTYPE_MIXCH); }
    bool GetChMaskEnabled() const { return GetChTypeEnabled(KTL_CHTYPE_CHMASK); }
    bool GetSpkCfgEnabled() const { return GetChTypeEnabled(KTL_CHTYPE_SPKCFG); }
    bool GetMixChEnabled() const { return GetChTypeEnabled(KTL_CHTYPE_MIXCH); }

    // Kind channel mask with this mask; a mask of 0 also clears the Lt/Rt flag.
    void SetChMask(unsigned mask);
    bool GetChMask(unsigned& mask) const;
    // Speaker position of channel ch (below m_nNumCh, else false and nothing changed).
    bool SetSpeakerConfig(unsigned ch, int a, int b, int c);
    bool GetSpeakerConfig(int ch, int& a, int& b, int& c) const;
    // Mix-channel index 0 or 1; another index does nothing (Get: false).
    void SetMixChIndex(unsigned index, unsigned value);
    bool GetMixChIndex(unsigned index, unsigned& value) const;

    // Stored only while the description is channel mask 2 (L), 4 (R) or 6 (L R).
    void SetLtRtFlag(bool on);
    bool GetLtRtFlag() const;

    // Speaker records for m_nNumCh channels (grown when the channel count grew); false for a
    // negative channel count.
    bool AllocSpeakerDef();
    // Room for m_nNumSamples x m_nNumCh x m_nBitWidth / 8 bytes (or `bytes`), all zeroed.
    bool ReallocBuffer();
    bool ReallocBuffer(unsigned bytes);

    // One channel (or a pair, the first channel's samples first) into PCM bytes; with decimate
    // only every n-th sample of a channel decimated by n, with limit the channels are limited
    // and dithered to their width first (in place). True; false (no data) when the bytes of
    // the frame cannot be allocated.
    bool FillMono(CBufferAudioCh* ch, bool decimate, bool limit);
    bool FillStereo(CBufferAudioCh* first, CBufferAudioCh* second, bool decimate, bool limit);

    // Limits the channel's valid samples in place to its bit width (24 bits with output code 1,
    // at most m_nOutBitDepth), requantising below 24 bits with rectangular dither from the
    // channel's generator state. A sample that already lies on the output's grid (every sample of
    // a lossless channel written at least as wide as the stream carries it) keeps its value.
    void LimitandDitherAudioBuffer(CBufferAudioCh* ch);
    // The bits a channel of width `width` is written with: its width (24 with output code 1 when
    // it is narrower), at most m_nOutBitDepth.
    int OutputBits(int width) const;

  private:
    int32_t m_nSpkrDefCount = 0; // records allocated at m_pSpkrDef

    void TakeFormat(const CBufferAudioCh& ch, int channels, bool decimate);
    // m_nNumSamples x m_nNumCh x m_nBitWidth / 8.
    unsigned FrameBytes() const;
    // Room for bytes, not cleared: a fill writes every byte of its frame.
    bool GrowBuffer(unsigned bytes);
    // The PCM bytes of every step-th sample position of one or two channels; the positions taken.
    int Pack(const CBufferAudioCh* const* chans, int count, int step);
    // The channel is written narrower than its samples are (an asked-for output bit depth).
    bool Narrows(const CBufferAudioCh& ch) const;
};

// One sample requantised to 24 - shift bits with rectangular dither: the generator state advances
// (x 1103515245 + 12345), its low 31 bits scaled to [0, 1) and times 2^shift are added in single
// precision, the floor is shifted right by shift. A sample whose low shift bits are all zero
// already lies on the output's grid and is only shifted: that is what the dither gives it in
// exact arithmetic, while the single-precision sum can round up to the next step (near full
// scale, or when the scaled dither rounds to 1.0) and change a lossless sample. The generator
// advances either way, so every channel keeps its sequence.
int32_t KTLDitherSample(uint32_t& seed, int32_t x, int shift);

CKTLPCMAudioBuffer* KTL_Alloc_PCMAudioBuffer();
void KTL_DeAlloc_PCMAudioBuffer(CKTLPCMAudioBuffer* buffer);
