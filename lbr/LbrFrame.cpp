/*
 * Converts between frame bytes and a table of chunks, and between bit rates and frame sizes. When
 * writing, lbrenc_WriteFrameHeader comes first and leaves the checksum field zero, and
 * LBRENC_FinalizeFrame comes last because its sum runs over the finished bytes. When reading,
 * lbr_ReadFrame parses the header, sums the bytes and lets readSubChunks fill the table. The
 * payload pointers in that table refer into the caller's buffer, so the buffer must outlive it.
 */
#include "lbr/LbrFrame.h"

#include <algorithm>

namespace {

constexpr uint32_t kShortFormLimit = 256; // L - 2 above this takes the long form
constexpr uint32_t kLargestFrame = 65537; // L - 2 must stay within 16 bits

// Keeps the low 16 bits of the sum; 2^32 is a multiple of 2^16, so a wrap of the 32-bit
// accumulator would not change them.
uint16_t byteSum(const uint8_t* bytes, uint32_t n) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
        sum += bytes[i];
    }
    return static_cast<uint16_t>(sum);
}

bool isFrameId(uint8_t id) {
    return id == kLbrFrameIdChecksum || id == kLbrFrameIdPlain;
}

// Frame size from the stored length: the header bytes plus the length, rounded up to even.
uint32_t frameSizeFromStored(uint32_t stored, bool longForm) {
    // A 258-byte frame stores 255, and 255 + 2 = 257 rounds up to 258; a 260-byte frame stores 257
    // in long form, and 257 + 3 is already 260.
    const uint32_t size = stored + (longForm ? 3u : 2u);
    return size + (size & 1u);
}

// Walks the sub-chunk headers of an area of `area` bytes starting at the cursor's position.
void readSubChunks(LbrBitCursor& cursor, uint32_t area, LbrFrameChunks& result) {
    const uint32_t savedSize = cursor.size;
    cursor.size = cursor.position + area; // a sub-chunk header must fit inside the frame
    int64_t remaining = area;
    while (remaining > 0 && result.count < kLbrMaxSubChunks) {
        // The header is parsed straight into the next free slot; when the id is 0 the count stays
        // put and the following header overwrites the slot.
        LbrChunk& chunk = result.chunks[result.count];
        if (!lbr_ReadChunkHeader(cursor, chunk)) {
            break;
        }
        remaining -= chunk.headerBytes;
        if (remaining < 0) {
            break; // cannot happen while the cursor's size is the area's end; kept as a guard
        }
        if (chunk.length > remaining) {
            chunk.length = static_cast<uint16_t>(remaining); // clipped to the frame
        }
        remaining -= chunk.length;
        // The skip moves by whole bytes, so bits buffered before it would not belong to the new
        // position.
        cursor.bits = 0;
        cursor.held = 0;
        // A payload is skipped whatever its id, so that the walk stays on the bytes it counts; an id
        // of 0 (a filler, or a zero id in long form) is not recorded.
        cursor.position += chunk.length;
        if (chunk.id != 0) {
            ++result.count;
        }
    }
    cursor.size = savedSize;
}

} // namespace

void lbr_WriteChunkHeader(LbrBitCursor& cursor, LbrChunk& chunk) {
    if (chunk.length <= 255) {
        lbr_PutBitStreamValue(cursor, chunk.id, 8);
        lbr_PutBitStreamValue(cursor, chunk.length, 8);
        chunk.headerBytes = 2;
    } else {
        lbr_PutBitStreamValue(cursor, chunk.id | 0x80u, 8);
        lbr_PutBitStreamValue(cursor, chunk.length >> 8, 8);
        lbr_PutBitStreamValue(cursor, chunk.length & 0xFFu, 8);
        chunk.headerBytes = 3;
    }
    chunk.payload = cursor.position < cursor.size ? cursor.buffer + cursor.position : nullptr;
}

bool lbr_ReadChunkHeader(LbrBitCursor& cursor, LbrChunk& chunk) {
    if (cursor.position >= cursor.size) {
        return false;
    }
    const uint8_t* at = cursor.buffer + cursor.position;
    const uint32_t left = cursor.size - cursor.position;
    const uint8_t id = at[0];
    if (id == 0) {
        chunk = LbrChunk{0, 1, 0, nullptr};
        cursor.position += 1;
        return true;
    }
    const uint8_t headerBytes = (id & 0x80u) ? 3 : 2;
    if (left < headerBytes) {
        return false;
    }
    // Bytes 0x84 0x01 0x02 give id 4, three header bytes and a length of 258. The length is not
    // compared with the bytes left, so the frame readers clip it themselves.
    chunk.id = static_cast<uint8_t>(id & 0x7Fu);
    chunk.headerBytes = headerBytes;
    chunk.length = headerBytes == 3 ? static_cast<uint16_t>((at[1] << 8) | at[2]) : at[1];
    cursor.position += headerBytes;
    chunk.payload = cursor.buffer + cursor.position;
    return true;
}

int lbr_ReadFrame(LbrBitCursor& cursor, LbrFrameChunks& result) {
    result.count = 0;
    result.checksum = 0;
    const uint32_t start = cursor.position;
    if (!lbr_ReadChunkHeader(cursor, result.frame)) {
        return -5;
    }
    const uint8_t id = result.frame.id;
    if (!isFrameId(id)) {
        return -8;
    }
    // The stored length may claim more than the buffer holds; only what is there is read.
    const uint32_t covered = std::min<uint32_t>(result.frame.length, cursor.size - cursor.position);
    const uint8_t* body = cursor.buffer + cursor.position;
    uint32_t skip = 0;
    uint16_t stored = 0;
    if (id == kLbrFrameIdChecksum) {
        if (covered < 2) {
            return -5;
        }
        stored = static_cast<uint16_t>((body[0] << 8) | body[1]);
        skip = 2;
    }
    // Header and body are summed around the checksum field, which matches LBRENC_FinalizeFrame
    // summing with that field at zero. The sum is reported for id 6 too, where there is nothing to
    // compare it with.
    result.checksum = static_cast<uint16_t>(byteSum(cursor.buffer + start, result.frame.headerBytes) +
                                            byteSum(body + skip, covered - skip));
    cursor.position += skip;
    readSubChunks(cursor, covered - skip, result);
    if (id == kLbrFrameIdChecksum && stored != result.checksum) {
        return -10;
    }
    return 0;
}

int LBR_ReadActualFrameSize(LbrFrameSizeRecord& record) {
    record.length = 0;
    if (record.bytes == nullptr || record.available < 2) {
        return -6;
    }
    const uint8_t first = record.bytes[0];
    if (!isFrameId(first & 0x7Fu)) {
        return -5;
    }
    const bool longForm = (first & 0x80u) != 0;
    if (longForm && record.available < 3) {
        return -6;
    }
    const uint32_t stored =
        longForm ? (static_cast<uint32_t>(record.bytes[1]) << 8) | record.bytes[2] : record.bytes[1];
    // The result is not checked against record.available, so a caller can learn a frame's size
    // from its first two or three bytes.
    record.length = frameSizeFromStored(stored, longForm);
    return 0;
}

int lbr_FrameLengthClass(int32_t rate) {
    if (rate <= 13999) return 0;
    if (rate <= 27999) return 1;
    if (rate <= 49999) return 2;
    if (rate <= 99999) return 3;
    return 4;
}

int32_t LBR_GetFrameSize(int32_t rate, int32_t bitRate) {
    if (rate <= 0) {
        return 0;
    }
    // At 44100 Hz and 64000 bit/s: class 2, 4096 samples, 5944 bits, 743 bytes, and 742 once the
    // lowest bit is cleared.
    const float samples = static_cast<float>(1024 << lbr_FrameLengthClass(rate));
    const int32_t bits =
        static_cast<int32_t>(samples * static_cast<float>(bitRate) / static_cast<float>(rate));
    return (bits >> 3) & ~1;
}

uint32_t LBRENC_GetCompressedFrameSize(uint32_t rate, uint32_t bitRate) {
    if (rate == 0) {
        return 0;
    }
    // The clamp keeps a rate above 0x7FFFFFFF from turning negative in the cast, which would pick
    // class 0 instead of 4.
    const uint64_t samples =
        1024u << lbr_FrameLengthClass(static_cast<int32_t>(std::min<uint32_t>(rate, 0x7FFFFFFF)));
    return static_cast<uint32_t>((uint64_t{bitRate / 8} * samples / rate) & ~uint64_t{1});
}

uint32_t LBRENC_GetBitratePerFrameSize(uint32_t rate, uint32_t frameBytes) {
    const uint64_t samples =
        1024u << lbr_FrameLengthClass(static_cast<int32_t>(std::min<uint32_t>(rate, 0x7FFFFFFF)));
    // 742 bytes at 44100 Hz give 742 * 44100 / 4096 = 7988 bytes per second, hence 63904 bit/s;
    // the truncation makes this no exact inverse of LBRENC_GetCompressedFrameSize.
    return static_cast<uint32_t>((uint64_t{frameBytes / 2} * 2 * rate / samples) * 8);
}

int LBRENC_FinalizeFrame(uint8_t frameId, uint8_t* frame, uint32_t n) {
    if (frameId == kLbrFrameIdPlain) {
        return 0;
    }
    if (frameId != kLbrFrameIdChecksum || frame == nullptr || n < 1) {
        return -13;
    }
    // The field's place is taken from the frame's first byte, so the header must already be
    // written.
    const uint32_t at = (frame[0] & 0x80u) ? 3 : 2;
    if (n < at + 2) {
        return -13;
    }
    // Zeroing first keeps an earlier checksum out of the sum, so a second call gives the same
    // result.
    frame[at] = 0;
    frame[at + 1] = 0;
    const uint16_t sum = byteSum(frame, n);
    frame[at] = static_cast<uint8_t>(sum >> 8);
    frame[at + 1] = static_cast<uint8_t>(sum & 0xFFu);
    return 0;
}

int lbrenc_WriteFrameHeader(uint8_t frameId, uint8_t* frame, uint32_t frameBytes) {
    if (!isFrameId(frameId) || frame == nullptr || frameBytes < 2 || frameBytes > kLargestFrame ||
        (frameBytes & 1u) != 0) {
        return -13;
    }
    const uint32_t stored = frameBytes - 2;
    int n = 0;
    if (stored < kShortFormLimit) {
        frame[n++] = frameId;
        frame[n++] = static_cast<uint8_t>(stored);
    } else if (stored == kShortFormLimit) {
        // 256 does not fit in one byte, so 255 is stored and the reader's rounding to even
        // restores the size. No 257-byte frame can be confused with it, as odd sizes are refused
        // above.
        frame[n++] = frameId;
        frame[n++] = 0xFF;
    } else {
        frame[n++] = static_cast<uint8_t>(frameId | 0x80u);
        frame[n++] = static_cast<uint8_t>((frameBytes - 3) >> 8);
        frame[n++] = static_cast<uint8_t>((frameBytes - 3) & 0xFFu);
    }
    if (frameId == kLbrFrameIdChecksum) {
        // A checksum frame needs at least 4 bytes; with 2 the call fails after the id and length
        // are already stored.
        if (static_cast<uint32_t>(n) + 2 > frameBytes) {
            return -13;
        }
        frame[n++] = 0;
        frame[n++] = 0;
    }
    return n;
}
