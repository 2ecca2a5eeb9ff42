// Huffman coding of the low-bit-rate codec: code trees built from the node tables, chunk pools
// through which the encoder queues fixed-width and Huffman-coded values, rare numbers (the escape
// payload), and the decoder's readers of the same codes.
//
// Every table sets its bucket flag: a direct value v is coded as symbol v + 1; otherwise v falls
// in bucket b (lbr_HuffmanFirstNum[b] <= v < lbr_HuffmanFirstNum[b + 1]), coded as symbol b + 1
// followed by v - FirstNum[b] in b / 4 raw bits. Symbol 0 is the escape: a symbol the table has
// no code for is sent as the escape's code and then the rare number of symbol - 1.
//
// A pool is a fixed array (the caller owns it; nothing is allocated): it stores at most 32768
// entries and never writes past them. Statuses: 0, -1 (a malformed node table), -13 (a pool or
// chunk overflow, or a value the tables cannot code). Readers never fail: they return 0xFFFF when
// the bits run out or a code is invalid, and the safe forms return the caller's default.
#pragma once

#include <cstdint>

#include "lbr/internal/LbrBitStream.h"
#include "lbr/internal/LbrHuffmanTables.h"

constexpr int kLbrBuckets = 44;         // first values of buckets 0..43; 0..42 are usable
constexpr int kLbrPoolEntries = 32768;  // entries a pool holds
constexpr uint32_t kLbrDirect = 0x1000; // direct flag of a Huffman entry's code
constexpr uint32_t kLbrReadFailed = 0xFFFF;

// First value of each bucket: FirstNum[b + 1] = FirstNum[b] + 2^(b / 4).
extern const uint16_t lbr_HuffmanFirstNum[kLbrBuckets];

struct LbrHuffmanCode {
    bool present = false;
    uint8_t length = 0; // bits: 0..32
    uint32_t code = 0;  // branch bits, the first (depth 1) in bit 0
};

struct LbrHuffmanTree {
    LbrHuffmanCode symbols[256];
};

// Builds the code tree of one node table of `bytes` bytes: -1 when a node lies outside the table,
// a step is 0, or a code would exceed 32 bits.
int lbr_MakeHuffmanTree(const uint8_t* table, uint32_t bytes, LbrHuffmanTree& tree);
// Builds the 17 trees of lbrenc_HuffmanTables: 0 or -1.
int lbrenc_MakeHuffmanTrees(LbrHuffmanTree trees[kLbrHuffmanTableCount]);

// Rare number of v (0..255): n = 1 for v <= 1, else the bit length of v; n - 1 in 3 bits, then the
// low n bits of v.
void lbrenc_PutRareNum(LbrBitCursor& cursor, uint32_t v);
int lbrenc_GetRareNumBitsUsed(uint32_t v);

struct LbrChunkPool {
    int32_t bits = 0;  // bits the pool will write
    int32_t count = 0; // entries in use: 0..32768
    uint32_t value[kLbrPoolEntries];
    uint32_t code[kLbrPoolEntries]; // Huffman entries: the symbol index (value | 0x1000) or bucket
    int32_t kind[kLbrPoolEntries];  // negative: a fixed-width value of -kind bits; else the table id
};

void lbrenc_ClearPool(LbrChunkPool& pool);

// Appends a fixed-width value (width 1..16). The entry that fills the pool (its 32768th) is stored
// and counted, with its bits, and returns -13; a full pool stores nothing more and returns -13.
int lbrenc_FixedToPool(uint32_t value, int width, LbrChunkPool& pool);
// Appends a value to be coded with table `tableId` (0..16), directly (`direct` = kLbrDirect, the
// value 0..254) or through its bucket (the value 0..7163). The pool fills as above.
int lbrenc_HuffmanToPool(const LbrHuffmanTree trees[kLbrHuffmanTableCount], uint32_t value, int tableId,
                         uint32_t direct, LbrChunkPool& pool);
// Symbols written, per table: counts[t][s] is how often symbol s (value + 1, or bucket + 1; an
// uncoded symbol is counted as itself, not as the escape) went out with table t.
struct LbrSymbolCounts {
    uint64_t counts[kLbrHuffmanTableCount][256] = {};
};

// Measuring hook of the code-book design tools and their tests: while a record is set, the pool
// writer of the calling thread adds every Huffman symbol it writes to it. Null (the default) counts
// nothing; the bytes written are the same either way. Returns the record it replaces.
LbrSymbolCounts* lbrenc_SetSymbolCounter(LbrSymbolCounts* counter);

// Writes entries first .. last - 1 through the bit writer: -13 unless 0 <= first <= last <= count.
int lbrenc_PoolToStream(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const LbrChunkPool& pool,
                        int first, int last, LbrBitCursor& cursor);
// Writes a whole pool as one sub-chunk at the writer's byte position: header (id and 1 length byte,
// or id | 0x80 and 2, high first), payload, zero high bits in the last byte. Returns the bytes
// written, or -13 when the payload exceeds 65535 bytes or does not fit in the writer's buffer
// (nothing is then written).
int lbrenc_MakeAnyChunk(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const LbrChunkPool& pool,
                        LbrBitCursor& destination, uint8_t id);

// Strict-mode reading: an out-of-range value sets `error` when `strict` is set.
struct LbrReadStatus {
    bool strict = false;
    bool error = false;
};

// n bits (n <= 16) when the unit holds them; a value outside lo..hi, or too few bits, gives the
// default (out of range also flags an error).
uint32_t lbrdec_GetBitStreamValueSafe(LbrBitCursor& cursor, int n, LbrReadStatus& status, uint32_t lo,
                                      uint32_t hi, uint32_t fallback);
// One value decoded with a node table of `bytes` bytes: the leaf minus one, or the rare value that
// follows the escape leaf (bucket-flagged tables); 0xFFFF for an invalid code or when bits run out.
uint32_t lbrdec_GetHuffmanCodeByTree(const uint8_t* table, uint32_t bytes, LbrBitCursor& cursor);
uint32_t lbrdec_GetHuffmanCodeByTreeSafe(const uint8_t* table, uint32_t bytes, LbrBitCursor& cursor,
                                         LbrReadStatus& status, uint32_t lo, uint32_t hi, uint32_t fallback);
// A rare value: 3 length bits L, then L + 1 value bits; 0xFFFF when the bits run out.
uint32_t lbrdec_ReadRareValue(LbrBitCursor& cursor);

// The fixed codes of the residual quantisation (table 8, with 001111 read as 4 and nothing after
// it), grid-2 amplitude (table 14) and grid-3 amplitude (table 15); a rare value above 56 gives 0
// (grid 2) or 16 (grid 3). 0xFFFF when the bits run out.
uint32_t lbrdec_GetHuffmanCodeRQ30(LbrBitCursor& cursor);
uint32_t lbrdec_GetHuffmanCodeByTree_RGr2A(LbrBitCursor& cursor);
uint32_t lbrdec_GetHuffmanCodeByTree_RGr3A(LbrBitCursor& cursor);
