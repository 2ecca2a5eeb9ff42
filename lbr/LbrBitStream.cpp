/*
 * Packs and unpacks bit fields, least significant bit first, through one cursor record that serves
 * either as writer or as reader. Fields pass through an accumulator: the writer adds above the
 * held bits and stores whole bytes as they fill, the reader fetches bytes above the held bits and
 * takes fields from the bottom. A writer must be flushed at the end, or its last partial byte is
 * lost. Running out of buffer sets a flag when writing and yields zero bits when reading.
 */
#include "lbr/internal/LbrBitStream.h"

LbrBitCursor lbr_OpenWriter(uint8_t* buffer, uint32_t size) {
    LbrBitCursor cursor;
    cursor.buffer = buffer;
    cursor.size = buffer ? size : 0;
    return cursor;
}

LbrBitCursor lbr_OpenReader(const uint8_t* buffer, uint32_t size, int32_t remainingBits) {
    LbrBitCursor cursor;
    // The record is shared with the writer; the reader functions only ever read through it.
    cursor.buffer = const_cast<uint8_t*>(buffer);
    cursor.size = buffer ? size : 0;
    cursor.remaining = remainingBits;
    return cursor;
}

namespace {

void storeByte(LbrBitCursor& cursor, uint8_t byte) {
    if (cursor.position < cursor.size) {
        cursor.buffer[cursor.position++] = byte;
    } else {
        // The byte is dropped and position stays; the flag is not cleared here, so one check after
        // the last write is enough.
        cursor.overflow = true;
    }
}

// Places the next byte of the buffer above the held bits; past the end the byte is zero.
void fetchByte(LbrBitCursor& cursor) {
    uint32_t byte = 0;
    if (cursor.position < cursor.size) {
        byte = cursor.buffer[cursor.position++];
    }
    cursor.bits |= byte << cursor.held;
    cursor.held = static_cast<uint8_t>(cursor.held + 8);
}

uint32_t lowBits(uint32_t value, int n) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case.
    return n >= 32 ? value : (value & ((1u << n) - 1u));
}

} // namespace

void lbr_PutBitStreamValue(LbrBitCursor& cursor, uint32_t value, int n) {
    if (n <= 0) {
        return;
    }
    if (n > 16) {
        n = 16;
    }
    // Writing 5 in 3 bits, then 3 in 2 bits, holds 5 | 3 << 3 = 29.
    cursor.bits |= lowBits(value & 0xFFFFu, n) << cursor.held;
    cursor.held = static_cast<uint8_t>(cursor.held + n);
    while (cursor.held >= 8) {
        storeByte(cursor, static_cast<uint8_t>(cursor.bits & 0xFFu));
        cursor.bits >>= 8;
        cursor.held = static_cast<uint8_t>(cursor.held - 8);
    }
}

void lbr_FlushBitStream(LbrBitCursor& cursor) {
    if (cursor.held > 0) {
        storeByte(cursor, static_cast<uint8_t>(cursor.bits & 0xFFu));
    }
    cursor.bits = 0;
    cursor.held = 0;
}

// Consumes no bits, though position may move on as bytes are fetched into the accumulator.
uint32_t lbr_PeekBitStreamValue(LbrBitCursor& cursor, int n) {
    if (n <= 0) {
        return 0;
    }
    if (n > 16) {
        n = 16;
    }
    while (cursor.held < n) {
        fetchByte(cursor);
    }
    return lowBits(cursor.bits, n);
}

uint32_t lbr_GetBitStreamValue(LbrBitCursor& cursor, int n) {
    if (n <= 0) {
        return 0;
    }
    if (n > 16) {
        n = 16;
    }
    const uint32_t value = lbr_PeekBitStreamValue(cursor, n);
    cursor.bits >>= n;
    cursor.held = static_cast<uint8_t>(cursor.held - n);
    // May go negative, since reading is not stopped at the declared end.
    cursor.remaining -= n;
    return value;
}

uint32_t lbr_GetBitStreamBit(LbrBitCursor& cursor) {
    return lbr_GetBitStreamValue(cursor, 1);
}

int32_t lbr_EmptyBitStream(LbrBitCursor& cursor) {
    // With 20 bits remaining and 4 of them held, 2 bytes are skipped and the held bits discarded.
    // A negative count rounds down, so 3 bits read too many step back one byte.
    const int32_t skipped = cursor.remaining >> 3;
    int64_t position = static_cast<int64_t>(cursor.position) + skipped;
    if (position < 0) {
        position = 0;
    }
    if (position > cursor.size) {
        position = cursor.size;
    }
    cursor.position = static_cast<uint32_t>(position);
    cursor.bits = 0;
    cursor.held = 0;
    cursor.remaining = 0;
    // The count before clamping to the buffer, so it can differ from the distance moved.
    return skipped;
}
