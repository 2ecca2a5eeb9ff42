// The low-bit-rate decoder's LFE channel: an ADPCM stream of four values per sub-frame, up-sampled
// to the output rate by zero stuffing and a three-section low-pass filter.
//
// The state persists through the stream; a frame without an LFE chunk leaves it alone. Reads
// never leave the LFE chunk: a value the chunk no longer holds reads as 0.
#pragma once

#include <cstdint>

#include "lbr/internal/LbrBitStream.h"
#include "lbr/internal/LbrHuffman.h"

constexpr int kLbrDecLfeValues = 4;       // ADPCM values per sub-frame
constexpr int kLbrDecLfeSections = 3;     // low-pass sections
constexpr int kLbrDecLfeFilterRates = 11; // filter sets, by rate

// Filter set f of the up-sampler: 3 sections of (c0, c1, c2, c3), then four zeros.
extern const uint32_t lbrdec_lfeadpcm_FilterRates[kLbrDecLfeFilterRates]; // 8000 .. 192000 Hz
extern const float lbrdec_lfeadpcm_LFE_IIR_Coefs[kLbrDecLfeFilterRates][16];

struct LbrDecLfe {
    float last = 0;                          // L: the last decoded value, -1.3 .. 1.3 of full scale
    int stepIndex = 0;                       // 0..100 (16-bit mode) or 0..143 (24-bit mode)
    bool mode24 = false;                     // the frame's chunk holds more than 415 bits
    int factor = 0;                          // M: output samples per ADPCM value, 16 .. 2048
    float gain = 0;                          // G = M * 32767
    int filter = 0;                          // index of the filter set
    float state[kLbrDecLfeSections][2] = {}; // w1, w2 of each section
    LbrBitCursor cursor;                     // the current frame's LFE chunk
};

// Sets the decoder up for a coded rate (Hz) and an output ratio (1, 2, 4 or 8).
void lbrdec_LfeAdpcm_Initialize(LbrDecLfe& lfe, uint32_t codedRate, int ratio);
// Frame start: keeps the chunk's cursor, reads the starting value and step index.
void lbrdec_LfeAdpcm_DecodeFrameInitial(LbrDecLfe& lfe, const LbrBitCursor& chunk, LbrReadStatus& read);
// One sub-frame: 4 ADPCM values into values[4] (L x G), then 4 x M up-sampled samples into out.
void lbrdec_LfeAdpcm_DecodeSubFrame(LbrDecLfe& lfe, LbrReadStatus& read, float* out,
                                    float values[kLbrDecLfeValues]);
// Up-samples `count` values into count x M samples through the filter.
void lbrdec_LfeAdpcm_Interpolate(LbrDecLfe& lfe, const float* in, float* out, int count);
