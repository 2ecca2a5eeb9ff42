/*
 * Turns values into Huffman or fixed-width bits and back. Encoding has two stages: values are
 * queued in a pool that adds up their exact bit cost, then lbrenc_MakeAnyChunk derives the chunk's
 * length field from that total and has lbrenc_PoolToStream emit the bits. Both stages need the
 * same trees, or the bits written may not match the length announced. Decoding walks the byte
 * tables directly instead of the trees, and the grid readers try a list of short codes first. The
 * first bit of a code is its lowest.
 */
#include "lbr/internal/LbrHuffman.h"

#include <cstring>

// First value of each bucket. Four buckets in a row share a width of 1 << (b / 4) values, so the
// offset inside bucket b takes b / 4 bits: value 30 falls in bucket 12 (28 to 35) and leaves
// offset 2 in 3 bits.
const uint16_t lbr_HuffmanFirstNum[kLbrBuckets] = {
    0,   1,   2,    3,    4,    6,    8,    10,   12,   16,   20,   24,   28,   36,  44,
    52,  60,  76,   92,   108,  124,  156,  188,  220,  252,  316,  380,  444,  508, 636,
    764, 892, 1020, 1276, 1532, 1788, 2044, 2556, 3068, 3580, 4092, 5116, 6140, 7164};

namespace {

constexpr int kUsableBuckets = 43;
constexpr int kMaxCodeLength = 32;

// Node i of a table: bytes 2i and 2i + 1; false when they lie outside it.
bool nodeAt(const uint8_t* table, uint32_t bytes, uint32_t i, uint8_t& first, uint8_t& second) {
    // Index 0 is not a node, since byte 0 holds the table's flag; the root is node 1.
    if (i == 0 || 2 * i + 1 >= bytes) {
        return false;
    }
    first = table[2 * i];
    second = table[2 * i + 1];
    return true;
}

// Descends depth first and enters the code of each leaf in the tree. A node's two bytes are
// forward steps to its children for bit 0 and bit 1, unless the first is 0xFF, which marks a leaf
// with its symbol in the second. The bit chosen at depth d becomes bit d of the code.
int walk(const uint8_t* table, uint32_t bytes, uint32_t node, int depth, uint32_t code,
         LbrHuffmanTree& tree) {
    uint8_t a, b;
    if (!nodeAt(table, bytes, node, a, b)) {
        return -1;
    }
    if (a == 0xFF) {
        tree.symbols[b] = LbrHuffmanCode{true, static_cast<uint8_t>(depth), code};
        return 0;
    }
    // A zero step would lead back to the same node, and the depth limit keeps the shift below
    // within 32 bits. The leaf test comes first, so a leaf at depth 32 is still accepted.
    if (a == 0 || b == 0 || b == 0xFF || depth >= kMaxCodeLength) {
        return -1;
    }
    if (walk(table, bytes, node + a, depth + 1, code, tree) != 0) {
        return -1;
    }
    return walk(table, bytes, node + b, depth + 1, code | (1u << depth), tree);
}

void putCode(LbrBitCursor& cursor, uint32_t code, int length) {
    // The low half holds the earlier bits of the code, so it goes out before the rest.
    while (length > 16) {
        lbr_PutBitStreamValue(cursor, code & 0xFFFFu, 16);
        code >>= 16;
        length -= 16;
    }
    lbr_PutBitStreamValue(cursor, code, length);
}

int bucketOf(uint32_t value) {
    int b = 0;
    while (b + 1 < kLbrBuckets && lbr_HuffmanFirstNum[b + 1] <= value) {
        ++b;
    }
    return b;
}

int bitLength(uint32_t v) {
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Stores an entry, counts it with its bits: -13 when it fills the pool or the pool is full.
int appendEntry(LbrChunkPool& pool, uint32_t value, uint32_t code, int32_t kind, int bits) {
    if (pool.count >= kLbrPoolEntries) {
        return -13;
    }
    pool.value[pool.count] = value;
    pool.code[pool.count] = code;
    pool.kind[pool.count] = kind;
    ++pool.count;
    pool.bits += bits;
    // The entry that fills the last slot is stored and counted yet reported as -13, so a
    // successful call leaves at least one slot free.
    return pool.count >= kLbrPoolEntries ? -13 : 0;
}

// Bits of a symbol: its code, or the escape's code and the rare number of symbol - 1.
int symbolBits(const LbrHuffmanTree& tree, uint32_t symbol) {
    if (tree.symbols[symbol].present) {
        return tree.symbols[symbol].length;
    }
    if (!tree.symbols[0].present) {
        return -1;
    }
    return tree.symbols[0].length + lbrenc_GetRareNumBitsUsed(symbol - 1);
}

} // namespace

int lbr_MakeHuffmanTree(const uint8_t* table, uint32_t bytes, LbrHuffmanTree& tree) {
    tree = LbrHuffmanTree{};
    if (table == nullptr) {
        return -1;
    }
    return walk(table, bytes, 1, 0, 0, tree);
}

int lbrenc_MakeHuffmanTrees(LbrHuffmanTree trees[kLbrHuffmanTableCount]) {
    for (int t = 0; t < kLbrHuffmanTableCount; ++t) {
        if (lbr_MakeHuffmanTree(lbrenc_HuffmanTables[t], lbrenc_HuffmanTableBytes[t], trees[t]) != 0) {
            return -1;
        }
    }
    return 0;
}

int lbrenc_GetRareNumBitsUsed(uint32_t v) {
    // Three bits give the width less one, then the value follows in that width: 5 takes 3 + 3 = 6
    // bits. Masking to 8 bits keeps the width within 1 to 8, which is what three bits can express.
    v &= 0xFFu;
    const int n = v <= 1 ? 1 : bitLength(v);
    return 3 + n;
}

void lbrenc_PutRareNum(LbrBitCursor& cursor, uint32_t v) {
    v &= 0xFFu;
    const int n = v <= 1 ? 1 : bitLength(v);
    lbr_PutBitStreamValue(cursor, static_cast<uint32_t>(n - 1), 3);
    lbr_PutBitStreamValue(cursor, v, n);
}

void lbrenc_ClearPool(LbrChunkPool& pool) {
    // The entry arrays keep their old contents; the count decides which of them are valid.
    pool.bits = 0;
    pool.count = 0;
}

int lbrenc_FixedToPool(uint32_t value, int width, LbrChunkPool& pool) {
    if (width < 1 || width > 16) {
        return -13;
    }
    // The negated width tells a fixed entry from a table id, which is why width 0 is refused: it
    // would read as table 0.
    return appendEntry(pool, value, 0, -width, width);
}

int lbrenc_HuffmanToPool(const LbrHuffmanTree trees[kLbrHuffmanTableCount], uint32_t value, int tableId,
                         uint32_t direct, LbrChunkPool& pool) {
    if (tableId < 0 || tableId >= kLbrHuffmanTableCount) {
        return -13;
    }
    uint32_t symbol, code;
    int offsetBits = 0;
    if (direct & kLbrDirect) {
        if (value + 1 > 255) {
            return -13;
        }
        // Symbols are shifted up by one to leave 0 for the escape; the stored code keeps the
        // unshifted number and lbrenc_PoolToStream adds the one again.
        symbol = value + 1;
        code = value | kLbrDirect;
    } else {
        const int b = bucketOf(value);
        if (b >= kUsableBuckets) {
            return -13;
        }
        symbol = static_cast<uint32_t>(b + 1);
        code = static_cast<uint32_t>(b);
        offsetBits = b / 4;
    }
    const int bits = symbolBits(trees[tableId], symbol);
    if (bits < 0) {
        return -13;
    }
    return appendEntry(pool, value, code, tableId, bits + offsetBits);
}

namespace {
// Holds a separate pointer for each thread and does not own the counter, which must stay alive
// until it is replaced.
thread_local LbrSymbolCounts* symbolCounter = nullptr;
} // namespace

LbrSymbolCounts* lbrenc_SetSymbolCounter(LbrSymbolCounts* counter) {
    // Handing back the previous counter lets a nested user restore it.
    LbrSymbolCounts* previous = symbolCounter;
    symbolCounter = counter;
    return previous;
}

int lbrenc_PoolToStream(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const LbrChunkPool& pool,
                        int first, int last, LbrBitCursor& cursor) {
    if (first < 0 || first > last || last > pool.count) {
        return -13;
    }
    LbrSymbolCounts* const counter = symbolCounter;
    for (int i = first; i < last; ++i) {
        const int32_t kind = pool.kind[i];
        if (kind < 0) {
            lbr_PutBitStreamValue(cursor, pool.value[i] & 0xFFFFu, -kind);
            continue;
        }
        const LbrHuffmanTree& tree = trees[kind];
        const uint32_t code = pool.code[i];
        // The low 12 bits carry the bucket or the direct value, so kLbrDirect has to lie above
        // them.
        const uint32_t symbol = (code & 0xFFFu) + 1;
        if (counter != nullptr) {
            // A symbol is counted under its own number even when the escape is written for it
            // below.
            ++counter->counts[kind][symbol & 0xFFu];
        }
        if (tree.symbols[symbol].present) {
            putCode(cursor, tree.symbols[symbol].code, tree.symbols[symbol].length);
        } else {
            putCode(cursor, tree.symbols[0].code, tree.symbols[0].length);
            lbrenc_PutRareNum(cursor, symbol - 1);
        }
        if (!(code & kLbrDirect)) {
            const int b = static_cast<int>(code & 0xFFFu);
            lbr_PutBitStreamValue(cursor, pool.value[i] - lbr_HuffmanFirstNum[b], b / 4);
        }
    }
    return 0;
}

int lbrenc_MakeAnyChunk(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const LbrChunkPool& pool,
                        LbrBitCursor& destination, uint8_t id) {
    // The length field precedes the payload, so it must come from the pool's bit total before
    // anything is written. 2040 bits make 255 bytes and a 2-byte header, 2041 bits make 256 bytes
    // and a 3-byte one.
    const int64_t payload = (int64_t{pool.bits} + 7) / 8;
    if (payload > 65535) {
        return -13;
    }
    const int header = payload < 256 ? 2 : 3;
    // The first comparison keeps the unsigned subtraction in the second from wrapping.
    if (destination.position > destination.size ||
        destination.size - destination.position < header + payload) {
        return -13;
    }
    const uint32_t start = destination.position;
    if (header == 2) {
        lbr_PutBitStreamValue(destination, id, 8);
        lbr_PutBitStreamValue(destination, static_cast<uint32_t>(payload), 8);
    } else {
        lbr_PutBitStreamValue(destination, id | 0x80u, 8);
        lbr_PutBitStreamValue(destination, static_cast<uint32_t>(payload >> 8), 8);
        lbr_PutBitStreamValue(destination, static_cast<uint32_t>(payload & 0xFF), 8);
    }
    if (lbrenc_PoolToStream(trees, pool, 0, pool.count, destination) != 0) {
        return -13;
    }
    lbr_FlushBitStream(destination);
    const uint32_t written = destination.position - start;
    if (written != static_cast<uint32_t>(header + payload)) {
        return -13; // the pool's count of bits disagrees with what it wrote
    }
    return static_cast<int>(written);
}

// ---- Readers ----

uint32_t lbrdec_GetBitStreamValueSafe(LbrBitCursor& cursor, int n, LbrReadStatus& status, uint32_t lo,
                                      uint32_t hi, uint32_t fallback) {
    // Running out of bits gives the fallback without consuming anything or raising the error; a
    // value out of range has been consumed and raises it in strict mode.
    if (cursor.remaining < n || cursor.remaining <= 0) {
        return fallback;
    }
    const uint32_t value = lbr_GetBitStreamValue(cursor, n);
    if (value < lo || value > hi) {
        status.error = status.error || status.strict;
        return fallback;
    }
    return value;
}

namespace {

// Makes at least n bits held when the unit still has them.
bool holdBits(LbrBitCursor& cursor, int n) {
    if (cursor.remaining < n) {
        return false;
    }
    // The peek is made for its effect on the held bits, so its result is dropped.
    lbr_PeekBitStreamValue(cursor, n);
    return true;
}

// Walks from `node` one bit at a time to a leaf; false for an invalid code or when bits run out.
bool walkToLeaf(const uint8_t* table, uint32_t bytes, uint32_t node, LbrBitCursor& cursor, uint8_t& leaf) {
    for (;;) {
        uint8_t a, b;
        if (!nodeAt(table, bytes, node, a, b)) {
            return false;
        }
        // The leaf is recognised before the remaining bits are tested, so a code ending on the
        // unit's last bit still decodes. The loop ends because steps are at least 1 and nodeAt
        // stops at the table's end.
        if (a == 0xFF) {
            leaf = b;
            return true;
        }
        if (cursor.remaining <= 0) {
            return false;
        }
        const uint8_t step = lbr_GetBitStreamBit(cursor) ? b : a;
        if (step == 0xFF || step == 0) {
            return false;
        }
        node += step;
    }
}

// The value of a leaf of a bucket-flagged table: leaf - 1, or the rare value after the escape.
uint32_t leafValue(uint8_t leaf, LbrBitCursor& cursor) {
    return leaf != 0 ? leaf - 1u : lbrdec_ReadRareValue(cursor);
}

struct PrefixCode {
    const char* bits; // first bit first
    uint32_t value;
};

// Matches the held bits against a list of prefix codes; consumes and returns the match's value,
// or returns false (consuming nothing) when none matches or the unit is too short for it.
bool matchPrefix(LbrBitCursor& cursor, const PrefixCode* codes, int count, int lookup, uint32_t& value) {
    // Only bits of the unit are looked at: a code longer than what remains cannot match.
    const int available = cursor.remaining < lookup ? (cursor.remaining > 0 ? cursor.remaining : 0) : lookup;
    const uint32_t window = lbr_PeekBitStreamValue(cursor, available);
    // `lookup` must be at least the longest listed code, as longer ones are passed over. The order
    // of the list does not matter while no code is a prefix of another.
    for (int c = 0; c < count; ++c) {
        const int length = static_cast<int>(std::strlen(codes[c].bits));
        if (length > available) {
            continue;
        }
        bool same = true;
        for (int d = 0; d < length && same; ++d) {
            same = ((window >> d) & 1u) == static_cast<uint32_t>(codes[c].bits[d] - '0');
        }
        if (same) {
            lbr_GetBitStreamValue(cursor, length);
            value = codes[c].value;
            return true;
        }
    }
    return false;
}

// The node a prefix leads to from the root of a table; 0 when it leaves the tree.
uint32_t nodeAfter(const uint8_t* table, uint32_t bytes, const char* bits) {
    uint32_t node = 1;
    for (const char* p = bits; *p; ++p) {
        uint8_t a, b;
        if (!nodeAt(table, bytes, node, a, b) || a == 0xFF) {
            // nodeAt refuses node 0, so walkToLeaf then fails instead of starting at a wrong node.
            return 0;
        }
        node += *p == '1' ? b : a;
    }
    return node;
}

// A grid amplitude: the listed codes first, then the rest of the table's tree below `prefix`, a
// rare value above 56 giving `bigRare`.
uint32_t gridAmplitude(LbrBitCursor& cursor, const PrefixCode* codes, int count, const char* prefix,
                       const uint8_t* table, uint32_t bytes, uint32_t bigRare) {
    uint32_t value = 0;
    if (matchPrefix(cursor, codes, count, 5, value)) {
        return value;
    }
    const PrefixCode rest[1] = {{prefix, 0}};
    if (!matchPrefix(cursor, rest, 1, 5, value)) {
        return kLbrReadFailed;
    }
    uint8_t leaf;
    if (!walkToLeaf(table, bytes, nodeAfter(table, bytes, prefix), cursor, leaf)) {
        return kLbrReadFailed;
    }
    value = leafValue(leaf, cursor);
    // The failure mark is tested separately so that bigRare does not hide it; a rare value of
    // exactly 56 is kept.
    return leaf == 0 && value != kLbrReadFailed && value > 56 ? bigRare : value;
}

} // namespace

uint32_t lbrdec_ReadRareValue(LbrBitCursor& cursor) {
    if (!holdBits(cursor, 3)) {
        return kLbrReadFailed;
    }
    // The low 3 bits hold the width less one, so adding 4 covers both parts: for the value 5 they
    // read 2, which makes 6 bits, and the shift by 3 leaves 5. A failure consumes nothing.
    const int n = static_cast<int>(cursor.bits & 7u) + 4;
    if (!holdBits(cursor, n)) {
        return kLbrReadFailed;
    }
    return lbr_GetBitStreamValue(cursor, n) >> 3;
}

uint32_t lbrdec_GetHuffmanCodeByTree(const uint8_t* table, uint32_t bytes, LbrBitCursor& cursor) {
    if (table == nullptr || bytes < 4) {
        return kLbrReadFailed;
    }
    uint8_t leaf;
    if (!walkToLeaf(table, bytes, 1, cursor, leaf)) {
        return kLbrReadFailed;
    }
    // A nonzero first byte marks a table whose symbols are shifted by one, with 0 as the escape;
    // otherwise the leaf is the value itself.
    return table[0] ? leafValue(leaf, cursor) : leaf;
}

uint32_t lbrdec_GetHuffmanCodeByTreeSafe(const uint8_t* table, uint32_t bytes, LbrBitCursor& cursor,
                                         LbrReadStatus& status, uint32_t lo, uint32_t hi, uint32_t fallback) {
    // A failed read yields kLbrReadFailed and goes through the same range check, so lo to hi must
    // leave that mark out for the fallback to apply.
    const uint32_t value = lbrdec_GetHuffmanCodeByTree(table, bytes, cursor);
    if (value < lo || value > hi) {
        status.error = status.error || status.strict;
        return fallback;
    }
    return value;
}

uint32_t lbrdec_GetHuffmanCodeRQ30(LbrBitCursor& cursor) {
    // These codes fill the whole code space, so a failure means the unit ended inside a code.
    static const PrefixCode kCodes[] = {{"10", 2},   {"11", 3},    {"000", 1},    {"010", 4},   {"011", 0},
                                        {"0010", 5}, {"00110", 6}, {"001110", 7}, {"001111", 4}};
    uint32_t value = 0;
    return matchPrefix(cursor, kCodes, 9, 6, value) ? value : kLbrReadFailed;
}

uint32_t lbrdec_GetHuffmanCodeByTree_RGr2A(LbrBitCursor& cursor) {
    static const PrefixCode kCodes[] = {{"00", 2},  {"01", 1},   {"11", 0},
                                        {"100", 3}, {"1010", 4}, {"10110", 5}};
    // The listed codes and the prefix 10111 together cover the code space, so the table is entered
    // just for codes that begin with that prefix.
    return gridAmplitude(cursor, kCodes, 6, "10111", lbr_ResidualGrid2AmplitudeHuffmanTable,
                         sizeof(lbr_ResidualGrid2AmplitudeHuffmanTable), 0);
}

uint32_t lbrdec_GetHuffmanCodeByTree_RGr3A(LbrBitCursor& cursor) {
    // The one-bit code gives 16, the same value that replaces a rare value above 56 here.
    static const PrefixCode kCodes[] = {{"1", 16}, {"01", 15}, {"000", 17}, {"0010", 14}, {"00110", 18}};
    return gridAmplitude(cursor, kCodes, 5, "00111", lbr_ResidualGrid3AmplitudeHuffmanTable,
                         sizeof(lbr_ResidualGrid3AmplitudeHuffmanTable), 16);
}
