// Tonal synthesis of the low-bit-rate encoder: a found tone is removed from the tonal-analysis
// buffer by synthesising it as a decoder rebuilds it (bin, group, position, 3 dB level, 3-bit
// phase), inverted. Each tone is spread over 11 coefficients of a run of short MDCT blocks under
// a sin^2 envelope; the flagged blocks are then inverse-transformed, windowed and overlap-added
// into the buffer. The same pool puts a dropped tone back with its own phase. The pool is a plain
// record the encoder instance holds (about 400 kB; allocate it on the heap); the transform's tables
// are prepared at set-up, nothing is allocated per frame. Statuses: 0, -2 for a tone or block
// outside the pool, -6 from the transform.
#pragma once

#include <cstdint>

#include "lbr/internal/LBRENC_Resample.h"
#include "lbr/internal/LbrFft.h"
#include "lbr/internal/LbrMdct.h"

constexpr int kLbrEncSynthBlocks = 96;
constexpr int kLbrEncSynthBlockSize = 128; // coefficients of the largest block (cs = 2)

struct LbrEncSynthesis {
    int32_t frameClass = 0; // 0..4
    int32_t tonalShift = 0; // 0..2; cs = class - shift is 0..2
    float synthPool[kLbrEncMaxSlots][kLbrEncSynthBlocks][kLbrEncSynthBlockSize] = {}; // 32 << cs used
    uint8_t synthFlag[kLbrEncMaxSlots][kLbrEncSynthBlocks] = {}; // 1: the block holds a tone
    float toneEnvelope[5][63] = {}; // array k: sin^2(pi (i + 1) / 2^(6 - k)), 2^(6 - k) - 1 values
    float work[2 * kLbrEncSynthBlockSize] = {};
    LbrMdctTables mdct;
    LbrFftTables fft;
};

// Empties the pool, computes the envelopes from the sine table and prepares the transform of
// 2^(cs + 6) samples. 0, -2 for cs outside 0..2, or -6.
int lbrenc_InitializeSubtractionPool(LbrEncSynthesis& synth, int frameClass, int tonalShift,
                                     const float* sineTable);

// Adds a tone of group g (0..4) at `bin` found at `position` (0..L) on `channel` with x-law level
// `level` and phase `phase` (eighths of a cycle; the analysis passes phase + 4 to invert).
int lbrenc_AddToTonalMDCT(LbrEncSynthesis& synth, int32_t position, int bin, int group, int channel,
                          int level, int phase);

// Windows y[i] and y[n - 1 - i] of a block of n = 2^log2Size samples (64, 128 or 256) by the
// encoder's power-complementary half window.
void lbrenc_ApplyMDCTWindow(float* buffer, int log2Size);

// Inverse-transforms every flagged block of the first `channels` channels, windows it and adds it
// into tonalBuf[c] from entry (b * 32 * 2^class + 704 * 2^class) >> shift (entries beyond
// `length` are not written), then empties the block. 0, -2 or -6.
int lbrenc_SubtractTonalFromSampleBuffer(LbrEncSynthesis& synth, float* const* tonalBuf, int channels,
                                         int32_t length);
