// The low-bit-rate encoder's frame resampler: turns one frame of a buffer slot's samples at the
// input rate into samples at the coding rate, in place, at the ratios 1/2, 1/3 and 2/3. Its state
// (a plain record the encoder instance holds) keeps the low-pass history of every slot and the
// position of the output grid from frame to frame; nothing is allocated.
//
// A 2/3 call takes at most kLbrEncResampleMaxBlock input samples (the size of its work buffer);
// set-up refuses configurations that would need more, and a larger call returns -9 untouched.
#pragma once

#include <cstdint>

constexpr int kLbrEncMaxSlots = 8;              // buffer slots of the encoder
constexpr int32_t kLbrEncResample_2_3 = 1024;   // coding rate 2/3 of the input rate
constexpr int32_t kLbrEncResample_1_2 = 2048;   // 1/2
constexpr int32_t kLbrEncResample_1_3 = 3072;   // 1/3
constexpr int32_t kLbrEncResampleNone = 5120;   // no conversion
constexpr int kLbrEncResampleHistLength = 1234; // two copies of the longest low-pass (617)
constexpr int kLbrEncResampleTailLength = 65;   // 2/3 interpolator length
constexpr int kLbrEncResampleDelay = 32;        // 2/3 interpolator centre
constexpr int kLbrEncResampleMaxBlock = 16384;  // largest 2/3 call, input samples

struct LbrEncResampler {
    int32_t resampleMode = kLbrEncResampleNone; // 1024, 2048, 3072 or 5120
    int32_t resampleOffset = 0;                 // position of the output grid in the next frame's input
    int32_t resamplePhase = 0;                  // 2/3 only: phase (0 or 1) of the next output
    float resampleHist[kLbrEncMaxSlots][kLbrEncResampleHistLength] = {}; // low-pass history per slot
    int32_t resampleHistPos[kLbrEncMaxSlots] = {}; // write position in resampleHist per slot
    float resampleTail[kLbrEncMaxSlots][kLbrEncResampleTailLength] = {}; // 2/3: last low-passed samples
    float resampleWork[kLbrEncResampleTailLength + kLbrEncResampleMaxBlock] = {}; // 2/3: tail + frame
    // 2/3 constants, installed by the set-up of that mode.
    const float* polyphaseFilter = nullptr; // LBRENC_Resample_Filter_2_3
    int32_t polyphaseLength = 0;            // 65
    int32_t polyphaseDelay = 0;             // 32
};

// Stores the mode (0 means none), clears the offsets, the work buffer, the tails and the histories,
// and sets the history position of the first `slots` slots (0..8) to the low-pass length of the
// mode (309 for 1/2 and 2/3, 617 for 1/3, else 0).
void LBRENC_ResamplerInit(LbrEncResampler& state, int32_t mode, int slots);

// Resamples buf[0 .. count - 1] of one slot in place. On return count holds the number of outputs
// and maxOut the number of inputs the first maxOut outputs consumed (0 when fewer were made).
// lastSlot nonzero (the last slot of a frame) moves the shared grid offset and phase on. Mode none
// (or any other value) leaves everything unchanged. Returns 0, or -9 for a 2/3 call above
// kLbrEncResampleMaxBlock samples.
int LBRENC_ResampleFrame(LbrEncResampler& state, float* buf, float* tail, int32_t& count, int32_t& maxOut,
                         float* hist, int32_t& histPos, int lastSlot);

// The 2/3 anti-alias low-pass alone, in place, through a slot's history.
void LBRENC_Lowpass_2_3_FIR(float* buf, int32_t count, float* hist, int32_t& histPos);
