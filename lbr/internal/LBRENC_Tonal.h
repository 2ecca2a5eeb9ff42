// The low-bit-rate encoder's tonal chunk coder: the tonal scale factors, each group's payload
// (slot advances, frequency steps, main channel, amplitude and phase, the other channels'
// differences) in the tonal pool with a segment per group, the bits the chunks take, the fitting
// that drops the least important tones until the payload fits the frame's grant, and the chunks
// themselves: 0x0E scale factors then 0x1B .. 0x17 (0x15 .. 0x11 without scale factors) per group,
// or one 0x16 (0x10) chunk. Statuses: a pool or coding failure gives -13 and fails the frame.
#pragma once

#include <cstdint>

#include "lbr/internal/LBRENC_DigiSort.h"
#include "lbr/internal/LBRENC_Sound.h"
#include "lbr/internal/LbrHuffman.h"

constexpr int kLbrEncTonalSegments = 6; // groups 0..4, then the scale factors
constexpr int kLbrEncTonalBuilds = 30;  // fitting attempts before the tones are given up
constexpr int32_t kLbrEncNoScaleFactor = 1000;

struct LbrEncTonalSegment {
    int32_t first = 0; // first pool entry
    int32_t end = 0;   // entry after the last
    int32_t bits = 0;
};

struct LbrEncTonalCoder {
    int32_t frameClass = 0;                // 0..4
    int32_t codedChannels = 1;             // 1..8
    bool perGroup = true;                  // one chunk per group (option bit 0x1), else a single chunk
    bool scaleFactors = true;              // amplitudes relative to the band scale factors (option bit 0x10)
    const LbrHuffmanTree* trees = nullptr; // the 17 code trees
    LbrEncToneLists lists;                 // current tones of the frame
    int32_t scaleFactor[6] = {};           // per band 0..5: lowest level, or 1000 without tones
    LbrEncTonalSegment segments[kLbrEncTonalSegments];
};

// Lowest amplitude level per band over the channels of every tone with a present channel.
void lbrenc_CalculateTonalScf(LbrEncTonalCoder& coder);
// Group g's part of it over the given lists: lowers the coder's six scale factors (not reset
// first) to the amplitude levels of the group's tones.
void lbrenc_CalculateTonalScfSize(LbrEncTonalCoder& coder, int g, const LbrEncToneLists& lists);

// Appends group g's payload (slots = 16 >> g) to the pool. 0 or -13.
int lbrenc_Drop1TonalSize(LbrEncTonalCoder& coder, int group, int slots, LbrChunkPool& pool);

// Payload bits of the chunks, each rounded up to whole bytes, headers excluded.
int32_t lbrenc_GetTonalBitsUsed(const LbrEncTonalCoder& coder, const LbrChunkPool& pool);

// Builds the pool and segments, dropping the lowest-ranked of the first toneCount priority entries
// (nodes linked from head) until the payload is below budgetBits; after 30 builds it gives up:
// segments of 0 bits and the pool as it was. Returns the pool's bits, or -13.
int32_t lbrenc_DropTonal(LbrEncTonalCoder& coder, LbrChunkPool& pool, int32_t budgetBits, int32_t toneCount,
                         int32_t head, const LbrEncSortNode* nodes, const LbrEncPriorityEntry* entries);

// Writes the tonal chunk or chunks at the cursor (byte aligned); returns the bytes written,
// headers included, or -13 (a payload over 65535 bytes or beyond the cursor's buffer).
int lbrenc_MakeTonalChunk(const LbrEncTonalCoder& coder, const LbrChunkPool& pool, LbrBitCursor& out);
// Its two forms: the whole pool as one chunk (the single form), or the scale-factor segment's
// chunk when scale factors are on, then one chunk per group from group 4 down (the per-group form).
int lbrenc_MakeSingleTonalChunk(const LbrEncTonalCoder& coder, const LbrChunkPool& pool, LbrBitCursor& out);
int lbrenc_MakeMultipleTonalChunks(const LbrEncTonalCoder& coder, const LbrChunkPool& pool,
                                   LbrBitCursor& out);

// The frame writer's callback form; context is the LbrEncTonalCoder.
int lbrenc_TonalChunkWriter(void* context, const LbrChunkPool& tonal, LbrBitCursor& out);
