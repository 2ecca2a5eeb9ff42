// The low-bit-rate decoder's frame parse and embedded-level maps.
#include "lbr/internal/LbrDecParse.h"

#include <algorithm>
#include <cstring>

namespace {

bool inRange(uint8_t id, uint8_t first, uint8_t last) {
    return id >= first && id <= last;
}

// Bit 10 lies in byte 1 under mask 4; lbrdec_EmbedBit reads the same layout.
void setBit(uint8_t* map, int index) {
    map[index >> 3] = static_cast<uint8_t>(map[index >> 3] | (1u << (index & 7)));
}

// With nFrameBitRate 0: the bit rate the frame's size implies, and the noise scale for it.
void updateFrameBitRate(LbrDecInstance& d) {
    if (!d.frameBitRateFromFrame) {
        return;
    }
    // Bits per frame times rate over frame length: 512 bytes at 48000 with frameClass 1 give
    // 24576000 >> 8 = 96000. The product is formed in 64 bits because it can exceed 32.
    d.bitRate = static_cast<uint32_t>((uint64_t{d.frameBytes} * d.codedRate) >> (d.frameClass + 7));
    d.randomScale = lbrdec_GetRandomScale(d.bitRate, d.codedCh);
}

// On entry userData.count is the room in the buffer, on return the bytes copied; a longer payload
// is cut.
void copyUserData(const LbrChunk& chunk, LbrDecBuffer& userData) {
    const uint32_t n = std::min<uint32_t>(userData.count, chunk.length);
    if (n > 0) {
        std::memcpy(userData.bytes, chunk.payload, n);
    }
    userData.count = n;
}

} // namespace

bool lbrdec_EmbedBit(const uint8_t* map, int index) {
    return ((map[index >> 3] >> (index & 7)) & 1u) != 0;
}

// Sorts the frame's sub-chunks by id into pointers for the later stages. They point into
// d.chunks.table, so they hold until the next parse and do not follow a copy of the instance.
int16_t lbrdec_ParseFrame(LbrDecInstance& d, LbrDecBuffer* userData) {
    updateFrameBitRate(d);
    LbrDecChunks& c = d.chunks;
    c = LbrDecChunks();
    const bool deliverUserData = userData != nullptr && userData->bytes != nullptr;
    LbrBitCursor cursor =
        lbr_OpenReader(d.frame, d.frame == nullptr ? 0 : d.frameBytes,
                       static_cast<int32_t>(std::min<uint32_t>(d.frameBytes, 0x0FFFFFFF) * 8));
    int16_t status = static_cast<int16_t>(lbr_ReadFrame(cursor, c.table));
    // A failed checksum does not stop the parse here: the chunks are still sorted and the status
    // is handed back at the end.
    if (status != kLbrDecOk && status != kLbrDecChecksumFailed) {
        // Not a frame: its header does not fit or its id is neither frame kind.
        if (userData != nullptr) userData->count = 0;
        return kLbrDecBadDataLength;
    }
    // lbrdec_DecodeResidualSubFrame seeds its noise from this, so decoding the same frame again
    // starts from the same seeds.
    d.frameSeed = c.table.checksum;
    bool userDataCopied = false;
    for (int i = 0; i < c.table.count; ++i) {
        const LbrChunk& chunk = c.table.chunks[i];
        if (inRange(chunk.id, kLbrDecChunkResidualFirst, kLbrDecChunkResidualLast)) {
            c.residual[c.residualCount++] = &chunk;
        } else if (inRange(chunk.id, kLbrDecChunkTonalFirst, kLbrDecChunkTonalLast)) {
            c.tonal[c.tonalCount++] = &chunk;
        } else if (chunk.id == kLbrDecChunkLfe) {
            if (d.lfeDecoded) c.lfe = &chunk;
        } else if (chunk.id == kLbrDecChunkUserData) {
            // User data is delivered when it is the frame's first sub-chunk; elsewhere it is
            // recognised but not copied.
            if (i == 0 && deliverUserData) {
                copyUserData(chunk, *userData);
                userDataCopied = true;
            }
            c.userDataFirst = c.userDataFirst || i == 0;
        } else if (chunk.id == kLbrDecChunkEmbeddedLevels) {
            // If this id or the next one occurs twice, the later chunk wins.
            c.embeddedLevels = &chunk;
        } else if (chunk.id == kLbrDecChunkTonalScaleFactors) {
            c.tonalScaleFactors = &chunk;
        } else if (status == kLbrDecChecksumFailed) {
            // An unknown sub-chunk never hides a checksum failure.
            if (d.checksumStrict) return kLbrDecChecksumFailed;
        } else {
            status = kLbrDecUnknownChunk;
        }
    }
    if (userData != nullptr && !userDataCopied) {
        userData->count = 0;
    }
    return status;
}

// Rebuilds the two maps that say which quarters of the coded channels come from the embedded pair.
// Without the chunk they stay as they were.
void lbrdec_ReadEmbedLevels(LbrDecInstance& d) {
    const LbrChunk* chunk = d.chunks.embeddedLevels;
    if (chunk == nullptr) {
        return;
    }
    const int subbands = std::min(d.subbands, kLbrDecMaxSubbands);
    const int channels = std::clamp(d.codedCh, 0, kLbrDecMaxChannels);
    LbrBitCursor cursor = lbr_OpenReader(chunk->payload, chunk->length, int32_t{chunk->length} * 8);
    // The range runs from first up to but not including last. As last is held to first or more and
    // falls back to first, a bad value gives an empty range.
    const uint32_t first =
        lbrdec_GetBitStreamValueSafe(cursor, 7, d.read, 0, static_cast<uint32_t>(subbands), 0);
    const uint32_t last =
        lbrdec_GetBitStreamValueSafe(cursor, 7, d.read, first, static_cast<uint32_t>(subbands), first);
    std::memset(d.embed.replace, 0, sizeof d.embed.replace);
    std::memset(d.embed.which, 0, sizeof d.embed.which);
    for (int ch = 0; ch < channels; ++ch) {
        for (int sb = static_cast<int>(first); sb < static_cast<int>(last); ++sb) {
            for (int j = 0; j < 4; ++j) {
                // A 0 bit keeps the quarter. A 1 bit replaces it, and the bit after it picks the
                // first or second embedded channel.
                if (lbr_GetBitStreamBit(cursor) == 0) continue;
                // With 32 subbands, channel 1, subband 3, quarter 2 is bit (32 + 3) * 4 + 2 = 142.
                // The residual code computes the same index, so the layouts must change together.
                const int bit = (ch * subbands + sb) * 4 + j;
                setBit(d.embed.replace, bit);
                if (lbr_GetBitStreamBit(cursor) != 0) setBit(d.embed.which, bit);
            }
        }
    }
}
