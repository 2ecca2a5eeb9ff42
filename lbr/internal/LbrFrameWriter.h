// The encoder's frame writer: one frame of L bytes from the chunk pools the coding stages filled.
//
// Order of sub-chunks: 0x01 ancillary (when its pool holds entries), 0x0B embedded-mix map and 0x0A
// LFE (when their pools hold bits), 0x30 + p first grid of every pair (always), the tonal chunks
// (when the tonal pool holds bits; written by the tonal coder through a callback), then 0x40 + p,
// 0x50 + p and 0x60 + p of every pair, then zero padding. A checksummed frame (id 4) gets its byte
// sum last. Nothing is written beyond the L bytes: content that does not fit fails with -13.
#pragma once

#include <cstdint>

#include "lbr/internal/LbrBitStream.h"
#include "lbr/internal/LbrHuffman.h"

constexpr int kLbrMaxPairs = 16; // pair sub-chunk ids run 0x30 + 0 .. 0x30 + 15

// Writes the tonal chunks of the tonal pool at the writer's byte position; returns the bytes
// written or -13. `context` is the tonal coder's own record.
using LbrTonalChunkWriter = int (*)(void* context, const LbrChunkPool& tonal, LbrBitCursor& out);

struct LbrFramePools {
    const LbrChunkPool* ancillary = nullptr; // the caller's bytes as 8-bit entries; may be null
    const LbrChunkPool* embedded = nullptr;  // embedded stereo down-mix map; may be null
    const LbrChunkPool* lfe = nullptr;       // LFE ADPCM; may be null
    const LbrChunkPool* tonal = nullptr;     // tonal components; may be null
    int pairs = 0;                           // channel pairs: 0..16
    const LbrChunkPool* grid1 = nullptr;     // `pairs` pools each: first scale-factor grids,
    const LbrChunkPool* highGrids = nullptr; //   high grids,
    const LbrChunkPool* residual1 = nullptr; //   residual time samples, first part,
    const LbrChunkPool* residual2 = nullptr; //   and second part
};

// Writes one frame of `frameBytes` bytes (even, 2..65536) with id 4 or 6 into `out`. Returns 0, or
// -13 (unknown id, bad size, missing pair pools, content beyond the frame, a tonal writer failure).
int lbrenc_WriteFrame(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const LbrFramePools& pools,
                      LbrTonalChunkWriter tonalWriter, void* tonalContext, uint8_t frameId, uint8_t* out,
                      uint32_t frameBytes);
