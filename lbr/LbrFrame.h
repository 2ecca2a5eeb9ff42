// Chunk headers and the frame envelope of the low-bit-rate codec.
//
// A frame is a chunk (id 4 with a 16-bit byte-sum checksum, id 6 without) holding sub-chunks, each
// an id byte and a 1-byte length, or id | 0x80 and a 2-byte big-endian length, then its payload.
// A zero byte where an id is expected is a one-byte filler. The stored frame length counts the
// bytes after the frame's own header; the frame's size is that plus the header, rounded up to
// even (so a 258-byte frame stores 0xFF).
//
// Readers never leave the bytes they are given: a frame reader stops at a sub-chunk header that
// does not fit and clips a sub-chunk's payload to the frame. Statuses: 0 success, -5 a frame
// whose header or size does not fit its bytes, -6 no bytes, -8 a frame id neither 4 nor 6,
// -10 checksum mismatch, -13 a frame or sub-chunk too large for its length fields or buffer.
#pragma once

#include <cstdint>

#include "lbr/internal/LbrBitStream.h"

constexpr uint8_t kLbrFrameIdChecksum = 4; // frame with checksum
constexpr uint8_t kLbrFrameIdPlain = 6;    // frame without checksum
constexpr int kLbrMaxSubChunks = 88;       // sub-chunks a frame reader records

struct LbrChunk {
    uint8_t id = 0;                   // identifier with bit 7 removed
    uint8_t headerBytes = 0;          // 1 (filler, id 0), 2 or 3
    uint16_t length = 0;              // payload bytes
    const uint8_t* payload = nullptr; // first payload byte (null for a filler)
};

struct LbrFrameChunks {
    LbrChunk frame;                    // the frame chunk
    uint16_t checksum = 0;             // 16-bit byte sum computed while reading
    uint8_t count = 0;                 // sub-chunks recorded: 0..88
    LbrChunk chunks[kLbrMaxSubChunks]; // in frame order, fillers left out
};

// Writes a chunk header at the cursor (byte aligned): id and a 1-byte length (length <= 255), or
// id | 0x80 and the length high byte, low byte. Sets the chunk's header-byte count and its payload
// pointer to the cursor's next byte.
void lbr_WriteChunkHeader(LbrBitCursor& cursor, LbrChunk& chunk);

// Reads a chunk header at the cursor's byte position (bit buffer ignored): an id byte; id 0 gives a
// 1-byte filler; otherwise one length byte, two (high first) when bit 7 of the id is set, which is
// then cleared. The payload pointer is the byte after the header; the payload is not skipped.
// Returns false, leaving the cursor where it was, when the header does not fit in the buffer.
bool lbr_ReadChunkHeader(LbrBitCursor& cursor, LbrChunk& chunk);

// Reads the frame at the cursor's byte position: the frame chunk, its checksum for id 4, and the
// sub-chunk headers. Returns 0, -5 (the frame header or checksum field does not fit), -8 (frame
// id neither 4 nor 6) or -10 (checksum mismatch; the table is filled all the same).
int lbr_ReadFrame(LbrBitCursor& cursor, LbrFrameChunks& result);
// The same with cursor and table passed by address; -5 when either is null.
inline int lbr_ReadFrame(LbrBitCursor* cursor, LbrFrameChunks* result) {
    return cursor != nullptr && result != nullptr ? lbr_ReadFrame(*cursor, *result) : -5;
}

// A frame's first bytes and, on return, its total size in bytes.
struct LbrFrameSizeRecord {
    uint32_t length = 0;            // out: the frame's size in bytes
    const uint8_t* bytes = nullptr; // the frame's first byte
    uint32_t available = 0;         // bytes readable at `bytes`
};

// Sets record.length to the frame's total size from its header: 0 on success, -6 with no bytes or
// too few to hold the header, -5 when the id (bit 7 removed) is neither 4 nor 6.
int LBR_ReadActualFrameSize(LbrFrameSizeRecord& record);

// Frame-length class of a coding rate: 0 below 14000 Hz, 1 below 28000, 2 below 50000, 3 below
// 100000, else 4. A frame carries 1024 << class samples in 8 << class subbands.
int lbr_FrameLengthClass(int32_t rate);

// Frame bytes for a bit rate, in single precision as the common library computes it.
int32_t LBR_GetFrameSize(int32_t rate, int32_t bitRate);
// Frame bytes for a bit rate in integer arithmetic, as the encoder computes it (rounded down to
// even). 0 for a rate of 0.
uint32_t LBRENC_GetCompressedFrameSize(uint32_t rate, uint32_t bitRate);
// The bit rate of a frame of `frameBytes` bytes (its lowest bit dropped).
uint32_t LBRENC_GetBitratePerFrameSize(uint32_t rate, uint32_t frameBytes);

// Stores the checksum of a finished frame of n bytes: for id 4 the checksum field (byte 3 in the
// long form, byte 2 otherwise) is zeroed, the n bytes summed and the sum stored high byte first.
// Id 6: nothing to do. Returns 0, or -13 for any other id or a frame too short for its fields.
int LBRENC_FinalizeFrame(uint8_t frameId, uint8_t* frame, uint32_t n);

// Writes the frame header for a frame of `frameBytes` bytes at frame[0..]: the id and L - 2, 0xFF
// for a 258-byte frame, or id | 0x80 and L - 3 high first; for id 4 two zero checksum bytes
// follow. Returns the header bytes written (2..5), or -13 for a size outside 2..65538, an odd
// size, or an id neither 4 nor 6. The buffer holds frameBytes bytes.
int lbrenc_WriteFrameHeader(uint8_t frameId, uint8_t* frame, uint32_t frameBytes);
