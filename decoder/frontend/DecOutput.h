// The PCM output object of a stream decoder: what prepares decoded channels before they become
// PCM buffers. The fade-in raises the first 100 ms of output from -60 dB to full scale with a
// squared ramp (gains in Q15, 32768 unity), so a decode that starts mid-stream does not start
// with a click; the delay trimming drops, from a lossless decode, the samples before the codec
// delay and past the source sample count, so the output holds exactly the encoded source.
//
// The stream decoder (the parent, not owned) starts the fade with SetupFadeInFrames and advances
// it once per frame with AdvanceFadeIn. Channels are faded and trimmed in place; nothing here
// throws.
#ifndef KTL_DECODER_FRONTEND_DECOUTPUT_H
#define KTL_DECODER_FRONTEND_DECOUTPUT_H

#include <cstdint>

#include "streamformat/BufferAudioCh.h"

class CDecLossyEngine;
class CKTLDecLLInput;

class CKTLDecOutput {
public:
    // The input of the parent stream decoder gives the container's presentation facts (source
    // samples, codec delay, rate) to the trimming; null: only the decoder's own facts.
    explicit CKTLDecOutput(const CKTLDecLLInput* input = nullptr) : m_pInput(input) {}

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
    void HandleLLDelay(const CDecLossyEngine* decoder, CBufferAudioCh** channels, int count, bool enable) const;

private:
    const CKTLDecLLInput* m_pInput;
    int32_t m_nFadeInFrames = 0;      // N: frames over which the start is faded in
    int32_t m_nFadeInFrameCount = 0;  // k: fade frames done
    double m_rFadeInStartGain = 0.031622776601683794;  // 10^(-30/20): squared, the -60 dB start
};

#endif
