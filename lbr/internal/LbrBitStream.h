// The low-bit-rate codec's bit cursor: one record serves as reader and writer.
//
// Bits are packed least significant bit first: the first bit written into a byte is its bit 0, and
// an n-bit value is written with its bit 0 first. A writer stores each byte as soon as it is
// complete; a reader fetches a byte whenever it holds fewer bits than it is asked for.
//
// The cursor never leaves its buffer: `size` is the number of bytes the buffer holds. A reader
// that runs past them reads zero bits; a writer that runs past them stores nothing more and sets
// `overflow`. The caller owns the buffer.
#pragma once

#include <cstdint>

struct LbrBitCursor {
    uint8_t* buffer = nullptr; // first byte read or written
    uint32_t size = 0;         // bytes the buffer holds
    uint32_t position = 0;     // index of the next byte to fetch (reader) or store (writer)
    uint8_t held = 0;          // valid bits in `bits`: 0..23
    uint32_t bits = 0;         // bit buffer; the next bit read, or the first bit not yet stored, is bit 0
    int32_t remaining = 0;     // reader only: bits left in the unit being read, decreased by every read
    bool overflow = false;     // writer only: a byte fell beyond `size` and was not stored
};

// A writer over `size` bytes at `buffer`.
LbrBitCursor lbr_OpenWriter(uint8_t* buffer, uint32_t size);
// A reader over `size` bytes at `buffer` whose unit holds `remainingBits` bits. Readers never
// write through the cursor.
LbrBitCursor lbr_OpenReader(const uint8_t* buffer, uint32_t size, int32_t remainingBits);

// Appends the low n bits of value (n = 0..16; the value is first reduced to 16 bits) and stores
// every completed byte.
void lbr_PutBitStreamValue(LbrBitCursor& cursor, uint32_t value, int n);
// When bits are held, stores one more byte made of them (high bits zero) and clears the bit buffer.
void lbr_FlushBitStream(LbrBitCursor& cursor);

// The next n bits (n = 0..16) as an unsigned value; the remaining count decreases by n.
uint32_t lbr_GetBitStreamValue(LbrBitCursor& cursor, int n);
// The next bit; the remaining count decreases by 1.
uint32_t lbr_GetBitStreamBit(LbrBitCursor& cursor);
// The next n bits (n = 0..16) without consuming them: bytes are fetched as needed, the remaining
// count is left alone.
uint32_t lbr_PeekBitStreamValue(LbrBitCursor& cursor, int n);

// Drops the held bits, moves the byte position on by remaining / 8 (at most to the end of the
// buffer, never before its start) and sets the remaining count to 0; returns the bytes skipped.
int32_t lbr_EmptyBitStream(LbrBitCursor& cursor);

// The same calls with the cursor passed by address; a null cursor reads as an empty stream (0)
// and takes no writes.
inline void lbr_PutBitStreamValue(LbrBitCursor* cursor, uint32_t value, int n) {
    if (cursor != nullptr) lbr_PutBitStreamValue(*cursor, value, n);
}
inline void lbr_FlushBitStream(LbrBitCursor* cursor) {
    if (cursor != nullptr) lbr_FlushBitStream(*cursor);
}
inline uint32_t lbr_GetBitStreamValue(LbrBitCursor* cursor, int n) {
    return cursor != nullptr ? lbr_GetBitStreamValue(*cursor, n) : 0u;
}
inline uint32_t lbr_GetBitStreamBit(LbrBitCursor* cursor) {
    return cursor != nullptr ? lbr_GetBitStreamBit(*cursor) : 0u;
}
inline uint32_t lbr_PeekBitStreamValue(LbrBitCursor* cursor, int n) {
    return cursor != nullptr ? lbr_PeekBitStreamValue(*cursor, n) : 0u;
}
inline int32_t lbr_EmptyBitStream(LbrBitCursor* cursor) {
    return cursor != nullptr ? lbr_EmptyBitStream(*cursor) : 0;
}
