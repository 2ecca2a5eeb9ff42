// Synthesis windows and the fixed-point synthesis step of the 32-band and 64-band banks, one
// implementation for the encoder's reconstruction and the decoder, so both are bit-identical.
//
// Window: the prototype scaled, stored twice (2N entries) and negated wherever the index modulo
// 2M is M/2 or more. Channel state: a history ring of N ints written M entries per block, M
// partial sums carried to the next block and the history write index (0, N-M, ..., M).
#pragma once

#include <cstdint>

// Scale of the 32-band fixed window: sqrt(2) in single precision times 2^28 (379625056).
constexpr double kQmf32FixedScale = 1.41421353816986083984375 * 268435456.0;
// Scale of the 64-band fixed window: 2^29.
constexpr double kQmf64FixedScale = 536870912.0;
// Scale of the 32-band float window: 2^7.5 in single precision.
constexpr double kQmf32FloatScale = 181.0193328857422;

// w[n] = round(prototype[n] * scale), n < taps (taps = 512 or 1024).
void BuildFixedPrototype(const double* prototype, int taps, double scale, int* w);
// window[n] = w[n mod taps] for n < 2 taps, negated where n mod 2M >= M/2.
void BuildFixedSynthesisWindow(const int* w, int taps, int bands, int* window);
// The float forms: float(prototype * 2^7.5f) (32 bands, 1024 entries) or float(prototype) * 512
// (64 bands, 2048 entries), doubled and negated as above.
void BuildFloatSynthesisWindow32(const double* prototype, float* window);
void BuildFloatSynthesisWindow64(const double* prototype, float* window);

// One fixed-point synthesis block of M = 32 or 64 bands from the transform output y[0..M-1]:
// writes M samples to out, updates history, partial sums and index. `shift` is the decoder's
// pre-shift s (0 in the encoder and at width 24); `historyBits` the clamp width of the history
// entries (24, or 32 at decoder width 32). Outputs are clamped to 24 bits.
void SynthesizeFixedBlock(int bands, const int* y, int* history, int* partial, int& index, const int* window,
                          int shift, unsigned historyBits, int* out);

// Eight 32-band blocks at width 24 (pre-shift 0, 24-bit history) whose transform outputs lie
// side by side, entry k of block j at t[8k + j], each within 24 bits as the eight-lane transform
// leaves them: the same as SynthesizeFixedBlock on blocks 0 .. 7 in turn, block j's samples at
// out + 32 j.
void SynthesizeFixedBlocks32Lanes8(const int* t, int* history, int* partial, int& index, const int* window,
                                   int* out);

// The float form (decoder): single-precision sums from the partial sums, outputs clamped to
// [-8388608.0, 8388607.0] and rounded as floor(v + 0.5).
void SynthesizeFloatBlock(int bands, const float* y, float* history, float* partial, int& index,
                          const float* window, int* out);

// Eight 32-band float blocks whose transform outputs lie side by side, entry k of block j at
// t[8k + j]: the same as SynthesizeFloatBlock on blocks 0 .. 7 in turn, block j's samples at
// out + 32 j.
void SynthesizeFloatBlocks32Lanes8(const float* t, float* history, float* partial, int& index,
                                   const float* window, int* out);
// Sixteen such blocks, entry k of block j at t[16k + j]: the same as SynthesizeFloatBlock on
// blocks 0 .. 15 in turn.
void SynthesizeFloatBlocks32Lanes16(const float* t, float* history, float* partial, int& index,
                                    const float* window, int* out);
