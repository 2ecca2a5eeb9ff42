// The low-bit-rate encoder's LFE coder: the LFE channel is low-passed just above 120 Hz,
// decimated to 64 samples a frame and coded by an adaptive differential coder into the LFE chunk
// pool (chunk 0x0A). Each frame's payload starts with the coder's state (prediction and step
// index) so a decoder can start at any frame. The state is a plain record the encoder instance
// holds; predictor, step and filter state persist from frame to frame until set-up.
//
// Payload per frame: 16-bit mode: prediction with sign (16), step index (8), codes of 4 bits;
// 24-bit mode: prediction bits 0-7 (8), bits 8-23 with sign at bit 23 (16), step index (8),
// codes of 6 bits.
#pragma once

#include <cstdint>

#include "lbr/internal/LbrHuffman.h"

constexpr int kLbrEncLfeSections = 5;

struct LbrEncLfeState {
    float prediction = 0.0f;                        // P: last reconstructed value, -1.0 .. 1.0
    uint8_t stepIndex = 0;                          // I: 0..100 (16-bit mode) or 0..143 (24-bit mode)
    float filterState[2 * kLbrEncLfeSections] = {}; // newer, then older delay word of each section
    int32_t sections = kLbrEncLfeSections;
    int32_t decimation = 0;              // D: 16, 32, 64, 128 or 256 input samples per coded sample
    const float* coefficients = nullptr; // the rate's set: gain, then b1 b2 a1 a2 per section
    float gain = 0.0f;                   // the set's first value
    int32_t delay = 0;                   // input samples after the frame start where the LFE is read
    bool mode24 = false;                 // 24-bit codes and steps
};

// Resets prediction, step index and filter, and chooses decimation, coefficient set and delay for
// the coding rate (Hz). Returns 0.
int lbrenc_LfeAdpcm_Initialize(LbrEncLfeState& state, int32_t rate, bool mode24);

// Filters samples[0 .. count - 1] and keeps the last output of every D inputs, in place; count
// becomes count / D. Returns 0, or -2 for a state that was never set up.
int lbrenc_LfeAdpcm_Filter_LFE(LbrEncLfeState& state, float* samples, int32_t& count);

// Empties the pool and codes one frame: the state header, then one code per D input samples
// (full scale +-1.0; the input is not modified). Returns 0, -13 when the pool fills, or -2 for a
// state that was never set up (the pool is then left empty).
int lbrenc_LfeAdpcm_EncodeFrame(LbrEncLfeState& state, const float* samples, int32_t count,
                                LbrChunkPool& pool);
