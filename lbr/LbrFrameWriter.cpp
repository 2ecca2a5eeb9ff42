/*
 * Assembles one complete encoded frame from pools of queued symbols. The header goes first, then
 * the chunks in a fixed order through one shared cursor, then zero padding, and last the checksum.
 * A failure comes back as -13 and may leave the output partly written.
 */
#include "lbr/internal/LbrFrameWriter.h"

#include <cstring>

#include "lbr/LbrFrame.h"

namespace {

constexpr uint8_t kIdAncillary = 0x01;
constexpr uint8_t kIdLfe = 0x0A;
constexpr uint8_t kIdEmbedded = 0x0B;
// The pair index is added to this base and the three after it; they lie 16 apart, so the ids stay
// distinct for up to 16 pairs.
constexpr uint8_t kIdGrid1 = 0x30;
constexpr uint8_t kIdHighGrids = 0x40;
constexpr uint8_t kIdResidual1 = 0x50;
constexpr uint8_t kIdResidual2 = 0x60;

bool holdsBits(const LbrChunkPool* pool) {
    return pool != nullptr && pool->bits > 0;
}

int writeChunk(const LbrHuffmanTree trees[], const LbrChunkPool& pool, LbrBitCursor& out, uint8_t id) {
    return lbrenc_MakeAnyChunk(trees, pool, out, id) < 0 ? -13 : 0;
}

int writePairChunks(const LbrHuffmanTree trees[], const LbrChunkPool* pools, int pairs, LbrBitCursor& out,
                    uint8_t id) {
    for (int p = 0; p < pairs; ++p) {
        if (writeChunk(trees, pools[p], out, static_cast<uint8_t>(id + p)) != 0) {
            return -13;
        }
    }
    return 0;
}

} // namespace

int lbrenc_WriteFrame(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const LbrFramePools& pools,
                      LbrTonalChunkWriter tonalWriter, void* tonalContext, uint8_t frameId, uint8_t* out,
                      uint32_t frameBytes) {
    if (pools.pairs < 0 || pools.pairs > kLbrMaxPairs ||
        (pools.pairs > 0 && (!pools.grid1 || !pools.highGrids || !pools.residual1 || !pools.residual2))) {
        return -13;
    }
    const int header = lbrenc_WriteFrameHeader(frameId, out, frameBytes);
    if (header < 0) {
        return -13;
    }
    LbrBitCursor cursor = lbr_OpenWriter(out, frameBytes);
    cursor.position = static_cast<uint32_t>(header);
    if (pools.ancillary != nullptr && pools.ancillary->count > 0 &&
        writeChunk(trees, *pools.ancillary, cursor, kIdAncillary) != 0) {
        return -13;
    }
    if (holdsBits(pools.embedded) && writeChunk(trees, *pools.embedded, cursor, kIdEmbedded) != 0) {
        return -13;
    }
    if (holdsBits(pools.lfe) && writeChunk(trees, *pools.lfe, cursor, kIdLfe) != 0) {
        return -13;
    }
    // Pair chunks are written even for an empty pool, which yields a two-byte header with length
    // 0; the optional chunks are left out instead.
    if (writePairChunks(trees, pools.grid1, pools.pairs, cursor, kIdGrid1) != 0) {
        return -13;
    }
    if (holdsBits(pools.tonal)) {
        // The callback writes to the cursor itself, so the overflow flag is checked here;
        // lbrenc_MakeAnyChunk tests for room beforehand.
        if (tonalWriter == nullptr || tonalWriter(tonalContext, *pools.tonal, cursor) < 0 ||
            cursor.overflow) {
            return -13;
        }
    }
    if (writePairChunks(trees, pools.highGrids, pools.pairs, cursor, kIdHighGrids) != 0 ||
        writePairChunks(trees, pools.residual1, pools.pairs, cursor, kIdResidual1) != 0 ||
        writePairChunks(trees, pools.residual2, pools.pairs, cursor, kIdResidual2) != 0) {
        return -13;
    }
    // The unused tail becomes zero bytes, which a frame reader passes over as one-byte fillers. It
    // must be cleared before the checksum is taken, since that sum covers all frameBytes bytes.
    std::memset(out + cursor.position, 0, frameBytes - cursor.position);
    return LBRENC_FinalizeFrame(frameId, out, frameBytes);
}
