// The low-bit-rate decoder's tonal waves: a store of up to 360 waves read from a frame's tonal
// chunks on sub-frame 11, each filed under one of five time groups and a position of its group,
// and their synthesis into the spectrum of every half sub-frame.
//
// Group g has 2^g positions a frame; slot 0 of a group carries the waves of its last position
// into the next frame so that they fade out. Every index taken from a frame is bounded: codes
// outside their tables read as 0, bands and channel numbers stay within their tables, the store
// never takes more than 360 waves, and a wave's lines stay within the frame's spectrum.
#pragma once

#include <cstdint>

#include "lbr/internal/LbrBitStream.h"
#include "lbr/LbrFrame.h"
#include "lbr/internal/LbrHuffman.h"

constexpr int kLbrDecMaxWaves = 360;
constexpr int kLbrDecToneGroups = 5;
constexpr int kLbrDecToneSlots = 17;    // slot 0 and positions 1 .. 16
constexpr int kLbrDecToneBands = 6;     // tonal scale-factor bands
constexpr int kLbrDecWaveChannels = 10; // 8 stream channels plus the embedded pair
constexpr int kLbrDecEnvelope = 72;

// Envelope[e] = sin^2(pi (e + 1) / 64) for e < 64, then 0.
extern const float* const lbrdec_Envelope;

struct LbrDecWave {
    int16_t bin = 0;                         // spectrum line
    uint8_t frac = 0;                        // row of the tone synthesis table: 0..31
    uint8_t rot = 0;                         // phase advance per half sub-frame, 1/256 turns
    uint8_t amp[kLbrDecWaveChannels] = {};   // x-law amplitude index per channel (0: silent)
    uint8_t phase[kLbrDecWaveChannels] = {}; // phase per channel, 1/256 turns
};

struct LbrDecTonal {
    LbrDecWave store[kLbrDecMaxWaves];
    int count = 0;                                             // waves in the store: 0..360
    uint16_t start[kLbrDecToneGroups * kLbrDecToneSlots] = {}; // slot (g, q) at g * 17 + q:
    uint16_t end[kLbrDecToneGroups * kLbrDecToneSlots] = {};   //   waves start .. end - 1
    int16_t scaleFactors[kLbrDecToneBands] = {};               // band offsets: 0..55
};

// What the tonal stage needs of the stream.
struct LbrDecToneLayout {
    int frameClass = 0; // k: 0..4
    int channels = 1;   // channels a wave carries: 1..10
};

// Frame start: every band offset lowered by 3, not below 0.
void lbrdec_TonalFrameStart(LbrDecTonal& tonal);
// Sub-frame 11: compaction, then the scale-factor chunk (when given, not empty) and every tonal
// chunk in order. `chunks` holds `count` chunk references.
void lbrdec_DecodeTonal(LbrDecTonal& tonal, const LbrDecToneLayout& layout, const LbrChunk* scaleFactorChunk,
                        const LbrChunk* const* chunks, int count, LbrReadStatus& read);
// Compaction alone: each group's last position becomes its slot 0; every other slot is emptied.
void lbrdec_CompactWaves(LbrDecTonal& tonal);
// The waves of group g, position after position, from the cursor.
void lbrdec_ReadWaves(LbrDecTonal& tonal, const LbrDecToneLayout& layout, LbrBitCursor& cursor, int g,
                      LbrReadStatus& read);
// Bin, frac and rot of a wave at fine frequency f of time resolution t = 4 - g, and its amplitudes
// and phases turned to the synthesis' reference.
void lbrdec_preRotate(int f, int t, LbrDecWave& wave, int channels, int frameClass);
// Adds the live waves of wave channel `waveCh` to the spectrum X (at least 4 << (class + 3) lines)
// of half `half` (0 or 1) of sub-frame `subFrame`, advancing their phases.
void lbrdec_AddTonalWavesToMDCT(LbrDecTonal& tonal, int waveCh, float* X, int subFrame, int half,
                                int frameClass);
