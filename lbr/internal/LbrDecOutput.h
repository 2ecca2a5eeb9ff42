// The low-bit-rate decoder's output stage: float channel samples to 16- or 24-bit little-endian
// PCM under a running limiter gain, interleaved or one buffer per channel.
//
// Writes never pass an output buffer's byte count: a sample that would is dropped (the limiter
// still sees it). Rounding is half away from zero; 16-bit samples lie in -32767 .. 32767 and
// 24-bit samples in -8388607 .. 8388607. Arithmetic is single precision in the stated order.
#pragma once

#include <cstdint>

#include "lbr/LbrDec.h"

// One limiter step after a sample instant whose largest magnitude was `peak`.
void lbrdec_UpdateLimiter(float peak, LbrDecLimiter& st);

// `samples` instants of `channelCount` channels, channels[c] the samples of output channel c.
// Interleaved forms write into out->bytes; the _NI forms write channel c into outs[c].
void lbrdec_LimitRange16Bit(const float* const* channels, LbrDecBuffer* out, LbrDecLimiter& st, int samples,
                            int channelCount);
void lbrdec_LimitRange16Bit_NI(const float* const* channels, LbrDecBuffer* outs, LbrDecLimiter& st,
                               int samples, int channelCount);
void lbrdec_LimitRange24Bit(const float* const* channels, LbrDecBuffer* out, LbrDecLimiter& st, int samples,
                            int channelCount);
void lbrdec_LimitRange24Bit_NI(const float* const* channels, LbrDecBuffer* outs, LbrDecLimiter& st,
                               int samples, int channelCount);

// Single samples: (1 + *g) * x rounded, clamped to +-32767 (magnitude after clamping in *peak), or
// to +-8388607 (magnitude before clamping, at most INT32_MAX, in *peak).
int32_t lbrdec_CompressSample16Bit(float x, const float* g, int32_t* peak);
int32_t lbrdec_CompressSample24Bit(float x, const float* g, int32_t* peak);
// x rounded half away from zero, held within the 32-bit range (NaN gives 0).
int32_t fast_ftol_nearest(float x);
