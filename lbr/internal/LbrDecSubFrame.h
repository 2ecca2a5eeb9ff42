// The low-bit-rate decoder's per-sub-frame stages that join the instance's parts: the wave
// channel of a coded channel, one half sub-frame of a channel through the filter bank with its
// tonal waves, and the synthesis of every coded channel.
#pragma once

#include <cstdint>

#include "lbr/LbrDec.h"

// The wave channel that coded channel ch reads: the main channels are counted with the embedded
// pair first when it is coded but not decoded; in stereo-only decoding the coded channel itself.
int lbrdec_WaveChannel(const LbrDecInstance& instance, int ch);
// The channels a wave carries: nMainCh, or nCodedCh in stereo-only decoding.
LbrDecToneLayout lbrdec_ToneLayout(const LbrDecInstance& instance);

// Half `half` (0 or 4) of coded channel ch: samples half .. half + 3 of its residual subbands and
// its tonal waves into samples[ch] at 0 (half 0) or Mr (half 4). 0 or -6.
int16_t lbrdec_FilterBank128(LbrDecInstance& instance, int ch, int half);
// Both halves of every coded channel. 0 or -6.
int16_t lbrdec_SynthResidual(LbrDecInstance& instance);
