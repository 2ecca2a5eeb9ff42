// Huffman tables, trees, pools and readers: the designed tables against their listed properties,
// hand-worked pool entries, random pools through writer and reader, and the fixed-code readers
// against tree walks.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lbr/internal/LbrHuffman.h"
#include "lbr/tests/GeneratorCheck.h"

namespace {

// The byte size is that of the stored table with its zero padding, so it can exceed what the nodes
// need.
struct Listed {
    int symbols;
    int minLength, maxLength;
    int bytes;
};

// Symbol counts, code-length ranges and table sizes every table keeps.
const Listed kListed[kLbrHuffmanTableCount] = {
    {24, 3, 10, 96},  {33, 2, 13, 160}, {6, 1, 5, 48},   {28, 2, 13, 128}, {20, 3, 12, 96},  {7, 1, 6, 28},
    {9, 2, 6, 36},    {18, 2, 11, 96},  {9, 2, 6, 64},   {23, 1, 10, 96},  {28, 1, 11, 128}, {31, 2, 13, 128},
    {34, 3, 14, 160}, {37, 3, 15, 160}, {20, 2, 14, 80}, {13, 1, 12, 64},  {22, 1, 13, 96}};

// Codes are kept with their first stream bit in bit 0, so the string is built from the low end up
// and reads in stream order. A code value of 1 with length 2 gives "10".
std::string codeString(const LbrHuffmanCode& c) {
    std::string s;
    for (int d = 0; d < c.length; ++d)
        s += ((c.code >> d) & 1u) ? '1' : '0';
    return s;
}

class LbrHuffmanTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(lbrenc_MakeHuffmanTrees(trees), 0); }
    LbrHuffmanTree trees[kLbrHuffmanTableCount];
};

TEST(LbrHuffmanTables, TheGeneratorReproducesTheCommittedTables) {
    expectGeneratorReproduces("lbr/tables/design_huffman.py", "lbr/LbrHuffmanTables.cpp");
}

// Bucket b spans 2^(b/4) values, so widths double after every four buckets: 0 to 3 hold one value
// each, 4 to 7 two each, and bucket 8 starts at 12 with four. Buckets 0 to 39 cover 4 * 1023 =
// 4092 values, and three more of 1024 put the start of bucket 43 at 7164.
TEST(LbrHuffmanTables, FirstNumbersOfTheBuckets) {
    uint32_t first = 0;
    for (int b = 0; b < kLbrBuckets; ++b) {
        EXPECT_EQ(lbr_HuffmanFirstNum[b], first) << b;
        first += 1u << (b / 4);
    }
    EXPECT_EQ(lbr_HuffmanFirstNum[5], 6);
    EXPECT_EQ(lbr_HuffmanFirstNum[9], 16);
    EXPECT_EQ(lbr_HuffmanFirstNum[43], 7164);
}

TEST_F(LbrHuffmanTest, TablesKeepTheirListedShape) {
    for (int t = 0; t < kLbrHuffmanTableCount; ++t) {
        const uint8_t* table = lbrenc_HuffmanTables[t];
        EXPECT_EQ(lbrenc_HuffmanTableBytes[t], kListed[t].bytes) << t;
        // The first byte is the flag that makes the tree reader return a leaf's symbol less one,
        // which leaves symbol 0 free to act as the escape.
        EXPECT_EQ(table[0], 1) << t;
        EXPECT_EQ(table[1], 0) << t;
        int symbols = 0, shortest = 99, longest = 0;
        // Each code of length n adds 2^(32 - n), so lengths 1, 2 and 2 add 2^31 + 2^30 + 2^30 =
        // 2^32. Reaching exactly 2^32 means that no bit pattern is left without a symbol. The
        // total does not fit in 32 bits, hence the 64-bit type.
        uint64_t kraft = 0; // in units of 2^-32
        for (int s = 0; s < 256; ++s) {
            const LbrHuffmanCode& c = trees[t].symbols[s];
            if (!c.present) continue;
            ++symbols;
            shortest = std::min<int>(shortest, c.length);
            longest = std::max<int>(longest, c.length);
            kraft += uint64_t{1} << (32 - c.length);
        }
        EXPECT_EQ(symbols, kListed[t].symbols) << t;
        EXPECT_EQ(shortest, kListed[t].minLength) << t;
        EXPECT_EQ(longest, kListed[t].maxLength) << t;
        EXPECT_EQ(kraft, uint64_t{1} << 32) << t;
        // Symbol 0 is the escape. Without a code for it, a value whose own symbol has no code
        // could not be written.
        EXPECT_TRUE(trees[t].symbols[0].present) << t;
        // A full tree of S leaves has 2S - 1 nodes; the rest of the table is zero padding.
        const int used = 2 + 2 * (2 * symbols - 1);
        ASSERT_LE(used, kListed[t].bytes) << t;
        for (int i = used; i < kListed[t].bytes; ++i)
            EXPECT_EQ(table[i], 0) << t << " at " << i;
    }
}

TEST_F(LbrHuffmanTest, AmplitudeDifferenceTableLeavesFourSymbolsToTheEscape) {
    // Of the 37 symbols from 0 to 36 four are absent, which gives the 33 listed for this table.
    // Its longest code, 13 bits, belongs to the escape.
    const LbrHuffmanTree& tree = trees[kLbrResidualAmplitudeDifference];
    for (int s = 0; s <= 36; ++s) {
        const bool missing = s == 27 || s == 31 || s == 33 || s == 35;
        EXPECT_EQ(tree.symbols[s].present, !missing) << s;
    }
    EXPECT_EQ(tree.symbols[0].length, 13);
}

TEST_F(LbrHuffmanTest, FixedCodesOfTheFastReaders) {
    // The codes are written first stream bit first. The nine of table 8 are its complete set,
    // whereas tables 14 and 15 list only the short codes and leave one 5-bit prefix for the
    // remaining symbols.
    const struct {
        int table;
        int symbol;
        const char* code;
    } cases[] = {
        {8, 3, "10"},   {8, 4, "11"},    {8, 2, "000"},    {8, 5, "010"},    {8, 1, "011"},
        {8, 6, "0010"}, {8, 7, "00110"}, {8, 8, "001110"}, {8, 0, "001111"}, {14, 3, "00"},
        {14, 2, "01"},  {14, 1, "11"},   {14, 4, "100"},   {14, 5, "1010"},  {14, 6, "10110"},
        {15, 17, "1"},  {15, 16, "01"},  {15, 18, "000"},  {15, 15, "0010"}, {15, 19, "00110"},
    };
    // Remembers the pairs already compared in full, so that the prefix check below looks only at
    // the remaining symbols.
    std::set<std::pair<int, int>> listed;
    for (const auto& c : cases) {
        EXPECT_EQ(codeString(trees[c.table].symbols[c.symbol]), c.code) << c.table << " " << c.symbol;
        listed.insert({c.table, c.symbol});
    }
    // Every other code of tables 14 and 15 lies under 10111 and 00111.
    for (auto [table, prefix] : {std::pair{14, "10111"}, std::pair{15, "00111"}}) {
        for (int s = 0; s < 256; ++s) {
            if (!trees[table].symbols[s].present || listed.count({table, s})) continue;
            // A code shorter than five bits gives a shorter substring, which fails the comparison
            // and does not throw.
            EXPECT_EQ(codeString(trees[table].symbols[s]).substr(0, 5), prefix) << table << " " << s;
        }
    }
}

// The measured symbol counts the tables are designed from (the generator's counts file): per
// table, symbol -> count.
std::map<int, std::map<int, uint64_t>> measuredCounts() {
    // Reads lines of the form "table 3 5:120", which stores 120 under table 3, symbol 5. Text
    // after '#' is cut off first, and a line that doesn't start with "table" and a number is
    // skipped.
    std::map<int, std::map<int, uint64_t>> tables;
    std::istringstream file(readRepositoryFile("lbr/tables/huffman_counts.txt"));
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string word;
        int table = -1;
        if (!(words >> word) || word != "table" || !(words >> table)) continue;
        // stoi stops at the colon and so yields the symbol, while the count is taken from the text
        // behind the colon.
        while (words >> word)
            tables[table][std::stoi(word)] = std::stoull(word.substr(word.find(':') + 1));
    }
    return tables;
}

TEST_F(LbrHuffmanTest, CodesFollowTheMeasuredCounts) {
    const auto measured = measuredCounts();
    ASSERT_EQ(measured.size(), static_cast<size_t>(kLbrHuffmanTableCount));
    // Tables whose listed symbol count leaves open which symbols of the range get codes: the range.
    const std::map<int, int> openRange = {{7, 24}, {11, 32}, {12, 35}, {13, 38}, {16, 25}};
    for (const auto& [t, counts] : measured) {
        if (t == kLbrResidualQuantization30) continue; // every code fixed
        const LbrHuffmanTree& tree = trees[t];
        // A symbol that the file doesn't mention counts as zero. The lookup goes through count()
        // and at() because the map is const and operator[] would insert.
        auto count = [&](int s) { return counts.count(s) ? counts.at(s) : uint64_t{0}; };
        // What goes out as the escape: its own count and every symbol without a code.
        uint64_t escape = count(0);
        for (const auto& [s, n] : counts)
            if (!tree.symbols[s].present) escape += n;
        auto weight = [&](int s) { return s == 0 ? escape : count(s); };
        // Symbols whose length the design chose: not a fixed code, not table 1's 13-bit escape.
        std::vector<int> chosen;
        // In tables 14 and 15 the short codes are fixed, so only codes below the shared prefix can
        // be expected to follow the counts.
        const std::string prefix = t == 14 ? "10111" : t == 15 ? "00111" : "";
        for (int s = 0; s < 256; ++s) {
            if (!tree.symbols[s].present || (t == kLbrResidualAmplitudeDifference && s == 0)) continue;
            if (!prefix.empty() && codeString(tree.symbols[s]).substr(0, 5) != prefix) continue;
            chosen.push_back(s);
        }
        // A more frequent symbol never has a longer code than a rarer one.
        for (int a : chosen) {
            for (int b : chosen) {
                // Only strictly greater weights are compared. Symbols with equal weights may have
                // different lengths, since a full tree often can't give them the same one.
                if (weight(a) > weight(b)) {
                    EXPECT_LE(tree.symbols[a].length, tree.symbols[b].length) << t << ": " << a << " " << b;
                }
            }
        }
        // In an open range, a symbol left to the escape is never more frequent than a coded one.
        if (openRange.count(t)) {
            // Symbol 0 is left out because it is the escape and not a candidate for a code of its
            // own. The range end is exclusive, so 24 for table 7 means symbols 1 to 23, of which
            // the table codes fewer.
            for (int u = 1; u < openRange.at(t); ++u) {
                if (tree.symbols[u].present) continue;
                for (int c = 1; c < openRange.at(t); ++c) {
                    if (tree.symbols[c].present) {
                        EXPECT_LE(count(u), count(c)) << t << ": " << u << " " << c;
                    }
                }
            }
        }
    }
}

TEST(LbrHuffmanTrees, MalformedTablesAreRefused) {
    // Nodes are two bytes each and start after the two header bytes. An inner node holds two
    // forward steps counted in nodes from itself, and 0xFF marks a leaf followed by its symbol. A
    // step of 0 would therefore loop for ever, and a step of 9 leaves a table of two nodes.
    LbrHuffmanTree tree;
    const uint8_t outside[] = {1, 0, 1, 9, 0xFF, 1};  // second child beyond the table
    const uint8_t zeroStep[] = {1, 0, 0, 1, 0xFF, 1}; // a node that is its own child
    const uint8_t leafRoot[] = {1, 0, 0xFF, 7};       // a leaf root: symbol 7, length 0
    EXPECT_EQ(lbr_MakeHuffmanTree(outside, sizeof outside, tree), -1);
    EXPECT_EQ(lbr_MakeHuffmanTree(zeroStep, sizeof zeroStep, tree), -1);
    EXPECT_EQ(lbr_MakeHuffmanTree(nullptr, 4, tree), -1);
    ASSERT_EQ(lbr_MakeHuffmanTree(leafRoot, sizeof leafRoot, tree), 0);
    // With a leaf as root there is no branch to take, so the symbol is present with a code of no
    // bits. That is why presence is a separate flag and can't be told from a length of zero.
    EXPECT_TRUE(tree.symbols[7].present);
    EXPECT_EQ(tree.symbols[7].length, 0);
}

TEST(LbrHuffmanRare, BitsAndLayout) {
    // A rare number costs 3 bits for its width less one, plus the width itself, and 0 still takes
    // one value bit. So 0 costs 3 + 1 = 4, 127 costs 3 + 7 = 10 and 128 costs 3 + 8 = 11.
    const struct {
        uint32_t v;
        int bits;
    } cases[] = {{0, 4}, {1, 4}, {2, 5}, {3, 5}, {26, 8}, {127, 10}, {128, 11}, {255, 11}};
    for (const auto& c : cases)
        EXPECT_EQ(lbrenc_GetRareNumBitsUsed(c.v), c.bits) << c.v;
    // 26 = 11010b: n = 5, so 4 in 3 bits then 26 in 5 bits: stream bits 001 01011 -> 0xD4 after
    // LSB-first packing (bits 0..7 = 0,0,1,0,1,0,1,1).
    uint8_t out[2] = {};
    LbrBitCursor writer = lbr_OpenWriter(out, 2);
    lbrenc_PutRareNum(writer, 26);
    lbr_FlushBitStream(writer);
    EXPECT_EQ(writer.position, 1u);
    EXPECT_EQ(out[0], 0xD4);
    // The reader gets exactly the 8 bits written, so a remainder of 0 shows that the read used
    // neither more nor fewer bits than the writer counted.
    LbrBitCursor reader = lbr_OpenReader(out, 1, 8);
    EXPECT_EQ(lbrdec_ReadRareValue(reader), 26u);
    EXPECT_EQ(reader.remaining, 0);
    LbrBitCursor shortReader = lbr_OpenReader(out, 1, 7); // the unit ends a bit early
    EXPECT_EQ(lbrdec_ReadRareValue(shortReader), kLbrReadFailed);
}

TEST_F(LbrHuffmanTest, FiveInBucketModeIsSymbolFiveWithOneOffsetBit) {
    auto pool = std::make_unique<LbrChunkPool>();
    const int table = kLbrResidualAmplitude;
    ASSERT_EQ(lbrenc_HuffmanToPool(trees, 5, table, 0, *pool), 0);
    // The pool keeps the bucket number, not the symbol. The symbol is one higher, because symbol 0
    // is taken by the escape.
    EXPECT_EQ(pool->code[0], 4u); // bucket 4 holds 4 and 5
    const LbrHuffmanCode& symbol5 = trees[table].symbols[5];
    ASSERT_TRUE(symbol5.present);
    EXPECT_EQ(pool->bits, symbol5.length + 1);
    uint8_t out[4] = {};
    LbrBitCursor writer = lbr_OpenWriter(out, 4);
    ASSERT_EQ(lbrenc_PoolToStream(trees, *pool, 0, 1, writer), 0);
    lbr_FlushBitStream(writer);
    // The symbol's code comes first and the offset follows: 5 - 4 = 1 in a single bit, placed just
    // above the code. Codes of this table have at most 10 bits, so the two output bytes compared
    // below hold it all.
    const uint32_t expected = symbol5.code | (1u << symbol5.length);
    EXPECT_EQ(out[0] | (out[1] << 8), static_cast<int>(expected));
}

TEST_F(LbrHuffmanTest, BucketLimitsAndDirectLimits) {
    auto pool = std::make_unique<LbrChunkPool>();
    // 7163 is the last value of bucket 42, which starts at 6140 and spans 1024 values. The next
    // value would need bucket 43, which the pool refuses.
    EXPECT_EQ(lbrenc_HuffmanToPool(trees, 7163, 0, 0, *pool), 0);
    EXPECT_EQ(pool->code[0], 42u);
    EXPECT_EQ(lbrenc_HuffmanToPool(trees, 7164, 0, 0, *pool), -13);
    // A direct value v is coded as symbol v + 1, so 254 becomes symbol 255, the last that fits the
    // 256-entry symbol array.
    EXPECT_EQ(lbrenc_HuffmanToPool(trees, 254, 0, kLbrDirect, *pool), 0);
    EXPECT_EQ(lbrenc_HuffmanToPool(trees, 255, 0, kLbrDirect, *pool), -13);
    EXPECT_EQ(lbrenc_HuffmanToPool(trees, 1, 17, 0, *pool), -13);
    EXPECT_EQ(lbrenc_FixedToPool(1, 0, *pool), -13);
    EXPECT_EQ(lbrenc_FixedToPool(1, 17, *pool), -13);
    // Only the two accepted calls left an entry; a refused value, table or width changes nothing
    // in the pool.
    EXPECT_EQ(pool->count, 2);
}

TEST_F(LbrHuffmanTest, AnUncodedSymbolCostsTheEscapeAndARareNumber) {
    auto pool = std::make_unique<LbrChunkPool>();
    // Symbol 27 (value 26) of the amplitude-difference table: 13 + 3 + 5 bits.
    ASSERT_EQ(lbrenc_HuffmanToPool(trees, 26, kLbrResidualAmplitudeDifference, kLbrDirect, *pool), 0);
    EXPECT_EQ(pool->bits, 21);
    uint8_t out[3] = {};
    LbrBitCursor writer = lbr_OpenWriter(out, 3);
    ASSERT_EQ(lbrenc_PoolToStream(trees, *pool, 0, 1, writer), 0);
    lbr_FlushBitStream(writer);
    // The unit is cut to the 21 counted bits, so the read succeeds only if the pool's bit count
    // matches the stream. The rare number carries the value 26 itself, and the reader returns it
    // without taking one off.
    LbrBitCursor reader = lbr_OpenReader(out, 3, 21);
    EXPECT_EQ(lbrdec_GetHuffmanCodeByTree(lbr_ResidualAmplitudeDifferenceHuffmanTable,
                                          sizeof lbr_ResidualAmplitudeDifferenceHuffmanTable, reader),
              26u);
    EXPECT_EQ(reader.remaining, 0);
}

TEST_F(LbrHuffmanTest, TheSymbolCounterSeesWhatThePoolWriterWrites) {
    auto pool = std::make_unique<LbrChunkPool>();
    ASSERT_EQ(lbrenc_HuffmanToPool(trees, 3, kLbrResidualAmplitude, kLbrDirect, *pool), 0); // symbol 4
    ASSERT_EQ(lbrenc_FixedToPool(5, 3, *pool), 0);                                          // not counted
    ASSERT_EQ(lbrenc_HuffmanToPool(trees, 3, kLbrResidualAmplitude, kLbrDirect, *pool), 0);
    ASSERT_EQ(lbrenc_HuffmanToPool(trees, 26, kLbrResidualAmplitudeDifference, kLbrDirect, *pool),
              0); // escaped 27
    ASSERT_EQ(lbrenc_HuffmanToPool(trees, 5, kLbrTonalAmplitudeDifference, 0, *pool),
              0); // bucket 4: symbol 5
    // Each call starts again at the front of the buffer. The checks inside are EXPECTs, so after a
    // failure the test still goes on to the call that takes the counter out again.
    auto write = [&](uint8_t* out, int first, int last) {
        LbrBitCursor writer = lbr_OpenWriter(out, 16);
        EXPECT_EQ(lbrenc_PoolToStream(trees, *pool, first, last, writer), 0);
        lbr_FlushBitStream(writer);
    };
    uint8_t plain[16] = {}, counted[16] = {};
    write(plain, 0, pool->count);
    auto counts = std::make_unique<LbrSymbolCounts>();
    // Setting a counter returns the one that was in place before: null here, and this test's own
    // counter when it is removed. It must be removed before counts goes out of scope, or later
    // writes would add to freed memory.
    EXPECT_EQ(lbrenc_SetSymbolCounter(counts.get()), nullptr);
    write(counted, 0, pool->count);
    // The range is half-open: entry 1 is the fixed one and isn't counted, and entry 2 is the
    // second direct value 3.
    write(counted, 1, 3); // a range: one more symbol 4 of table 0
    EXPECT_EQ(lbrenc_SetSymbolCounter(nullptr), counts.get());
    write(counted, 0, pool->count); // no longer counted
    EXPECT_EQ(std::vector<uint8_t>(plain, plain + 16), std::vector<uint8_t>(counted, counted + 16));
    uint64_t total = 0;
    for (const auto& table : counts->counts)
        for (uint64_t n : table)
            total += n;
    // The full write counts four symbols, 4 twice, the escaped 27 and the bucket symbol 5, and the
    // range write adds one. An escaped value is recorded under its own symbol and not under 0, so
    // the counts show which symbols lack a code.
    EXPECT_EQ(total, 5u);
    EXPECT_EQ(counts->counts[kLbrResidualAmplitude][4], 3u);
    EXPECT_EQ(counts->counts[kLbrResidualAmplitudeDifference][27], 1u);
    EXPECT_EQ(counts->counts[kLbrResidualAmplitudeDifference][0], 0u);
    EXPECT_EQ(counts->counts[kLbrTonalAmplitudeDifference][5], 1u);
}

TEST_F(LbrHuffmanTest, APoolStopsAtItsLastEntry) {
    auto pool = std::make_unique<LbrChunkPool>();
    // Stops one short of the capacity, because the call that fills the last slot already returns
    // an error although its entry is kept.
    for (int i = 0; i < kLbrPoolEntries - 1; ++i)
        ASSERT_EQ(lbrenc_FixedToPool(1, 1, *pool), 0);
    EXPECT_EQ(lbrenc_FixedToPool(1, 16, *pool), -13); // the 32768th entry: stored and counted
    EXPECT_EQ(pool->count, kLbrPoolEntries);
    EXPECT_EQ(pool->bits, kLbrPoolEntries - 1 + 16);
    // A fixed entry stores its width as a negative kind, which keeps it apart from the Huffman
    // entries.
    EXPECT_EQ(pool->kind[kLbrPoolEntries - 1], -16);
    EXPECT_EQ(lbrenc_FixedToPool(1, 1, *pool), -13); // nothing more is stored
    EXPECT_EQ(lbrenc_HuffmanToPool(trees, 1, 0, 0, *pool), -13);
    EXPECT_EQ(pool->count, kLbrPoolEntries);
    EXPECT_EQ(pool->bits, kLbrPoolEntries - 1 + 16);
    // 32783 bits are 4098 bytes; 16-bit entries overflow a chunk's 65535 bytes.
    auto big = std::make_unique<LbrChunkPool>();
    for (int i = 0; i < kLbrPoolEntries - 1; ++i)
        ASSERT_EQ(lbrenc_FixedToPool(0xFFFF, 16, *big), 0);
    // This entry is stored despite the error, and the test depends on it: 32768 entries of 2 bytes
    // make 65536 bytes, one more than a chunk can hold, while 32767 entries would still fit.
    EXPECT_EQ(lbrenc_FixedToPool(0xFFFF, 16, *big), -13);
    // The buffer is larger than the payload, so the failure below must come from the chunk's
    // length limit and not from lack of room.
    std::vector<uint8_t> out(70000);
    LbrBitCursor writer = lbr_OpenWriter(out.data(), static_cast<uint32_t>(out.size()));
    EXPECT_EQ(lbrenc_MakeAnyChunk(trees, *big, writer, 0x50), -13);
    EXPECT_EQ(writer.position, 0u);
}

TEST_F(LbrHuffmanTest, PoolRanges) {
    auto pool = std::make_unique<LbrChunkPool>();
    ASSERT_EQ(lbrenc_FixedToPool(3, 2, *pool), 0);
    uint8_t out[2] = {0x77, 0x77};
    LbrBitCursor writer = lbr_OpenWriter(out, 2);
    // first and last form a half-open range, so 1 to 1 is empty and succeeds even though the pool
    // has just one entry. A range past the count, below zero or reversed is refused before a bit
    // reaches the writer.
    EXPECT_EQ(lbrenc_PoolToStream(trees, *pool, 1, 1, writer), 0);
    EXPECT_EQ(writer.held, 0);
    EXPECT_EQ(lbrenc_PoolToStream(trees, *pool, 0, 2, writer), -13);
    EXPECT_EQ(lbrenc_PoolToStream(trees, *pool, -1, 1, writer), -13);
    EXPECT_EQ(lbrenc_PoolToStream(trees, *pool, 1, 0, writer), -13);
    EXPECT_EQ(out[0], 0x77);
}

TEST_F(LbrHuffmanTest, ChunksFromPools) {
    auto pool = std::make_unique<LbrChunkPool>();
    // 3 bits then 5 bits, then 4: 12 bits in 2 payload bytes.
    lbrenc_FixedToPool(5, 3, *pool);
    lbrenc_FixedToPool(0x1F, 5, *pool);
    lbrenc_FixedToPool(0x9, 4, *pool);
    uint8_t out[6] = {0, 0, 0, 0, 0xEE, 0xEE};
    LbrBitCursor writer = lbr_OpenWriter(out, 6);
    // The return value is the size of the whole chunk: 2 header bytes and 2 payload bytes. The
    // four unused bits of the last payload byte are zero, which gives 0x09.
    ASSERT_EQ(lbrenc_MakeAnyChunk(trees, *pool, writer, 0x30), 4);
    EXPECT_EQ(out[0], 0x30);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[2], 0xFD); // 101 then 11111
    EXPECT_EQ(out[3], 0x09);
    EXPECT_EQ(out[4], 0xEE);
    // An empty pool is a 2-byte chunk of length 0.
    auto empty = std::make_unique<LbrChunkPool>();
    LbrBitCursor second = lbr_OpenWriter(out + 4, 2);
    ASSERT_EQ(lbrenc_MakeAnyChunk(trees, *empty, second, 0x31), 2);
    EXPECT_EQ(out[4], 0x31);
    EXPECT_EQ(out[5], 0);
    // 300 bytes take the long header; a destination too small gets nothing.
    auto large = std::make_unique<LbrChunkPool>();
    for (int i = 0; i < 150; ++i)
        lbrenc_FixedToPool(0xA55A, 16, *large);
    std::vector<uint8_t> bytes(303);
    // 300 payload bytes plus a 3-byte header need 303, so this destination is one byte short.
    LbrBitCursor tight = lbr_OpenWriter(bytes.data(), 302);
    EXPECT_EQ(lbrenc_MakeAnyChunk(trees, *large, tight, 0x50), -13);
    EXPECT_EQ(tight.position, 0u);
    LbrBitCursor room = lbr_OpenWriter(bytes.data(), 303);
    ASSERT_EQ(lbrenc_MakeAnyChunk(trees, *large, room, 0x50), 303);
    // The long header sets the top bit of the id, 0x50 | 0x80 = 0xD0, and then gives the length
    // high byte first: 0x012C = 300. The payload goes the other way, low byte first, so 0xA55A
    // appears as 5A A5.
    EXPECT_EQ(bytes[0], 0xD0);
    EXPECT_EQ(bytes[1], 0x01);
    EXPECT_EQ(bytes[2], 0x2C);
    EXPECT_EQ(bytes[3], 0x5A);
    EXPECT_EQ(bytes[4], 0xA5);
}

TEST_F(LbrHuffmanTest, RandomPoolsOfEveryTreeReadBackInTheirCountedBits) {
    // The fixed seed makes a failure repeatable. Fixed, direct and bucket entries share one stream
    // without separators, so a single wrong code length also upsets the entries after it.
    std::mt19937 rng(4949);
    for (int t = 0; t < kLbrHuffmanTableCount; ++t) {
        auto pool = std::make_unique<LbrChunkPool>();
        struct Entry {
            int kind; // 0 fixed, 1 direct, 2 bucket
            uint32_t value;
            int width;
        };
        std::vector<Entry> entries;
        for (int i = 0; i < 2000; ++i) {
            const int kind = static_cast<int>(rng() % 3);
            Entry e{kind, 0, 0};
            if (kind == 0) {
                e.width = 1 + static_cast<int>(rng() % 16);
                e.value = rng() & ((1u << e.width) - 1u);
                ASSERT_EQ(lbrenc_FixedToPool(e.value, e.width, *pool), 0);
            } else if (kind == 1) {
                // Mostly small values the table codes, sometimes any value up to 254 (escapes).
                e.value = rng() % 4 ? rng() % 40 : rng() % 255;
                ASSERT_EQ(lbrenc_HuffmanToPool(trees, e.value, t, kLbrDirect, *pool), 0);
            } else {
                // The remainder by 7164 keeps the value within the buckets the pool accepts, and
                // the smaller range makes buckets with short codes frequent.
                e.value = rng() % 3 ? rng() % 64 : rng() % 7164;
                ASSERT_EQ(lbrenc_HuffmanToPool(trees, e.value, t, 0, *pool), 0);
            }
            entries.push_back(e);
        }
        std::vector<uint8_t> bytes((pool->bits + 7) / 8 + 8, 0);
        LbrBitCursor writer = lbr_OpenWriter(bytes.data(), static_cast<uint32_t>(bytes.size()));
        ASSERT_EQ(lbrenc_PoolToStream(trees, *pool, 0, pool->count, writer), 0);
        lbr_FlushBitStream(writer);
        ASSERT_EQ(writer.position, static_cast<uint32_t>((pool->bits + 7) / 8)) << t;
        // Limiting the reader to the counted bits, not to whole bytes, lets the final check on the
        // remainder catch a miscount of even one bit.
        LbrBitCursor reader = lbr_OpenReader(bytes.data(), writer.position, pool->bits);
        const uint8_t* table = lbrenc_HuffmanTables[t];
        const uint32_t tableBytes = lbrenc_HuffmanTableBytes[t];
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            if (e.kind == 0) {
                ASSERT_EQ(lbr_GetBitStreamValue(reader, e.width), e.value) << t << " entry " << i;
            } else if (e.kind == 1) {
                ASSERT_EQ(lbrdec_GetHuffmanCodeByTree(table, tableBytes, reader), e.value)
                    << t << " entry " << i;
            } else {
                const uint32_t b = lbrdec_GetHuffmanCodeByTree(table, tableBytes, reader);
                // Besides checking the bucket, this stops a failed read, 0xFFFF, from being used
                // as an index into the bucket starts.
                ASSERT_LT(b, 43u) << t << " entry " << i;
                // The offset takes b / 4 bits, none for buckets 0 to 3. The value 100 lies in
                // bucket 18, which starts at 92, so its offset 8 is read from 4 bits.
                const uint32_t offset = lbr_GetBitStreamValue(reader, static_cast<int>(b / 4));
                ASSERT_EQ(lbr_HuffmanFirstNum[b] + offset, e.value) << t << " entry " << i;
            }
        }
        EXPECT_EQ(reader.remaining, 0) << t;
    }
}

TEST(LbrHuffmanReaders, EscapeLeavesAndRareValues) {
    // Root inner node (1, 2): bit 0 -> leaf symbol 1, bit 1 -> leaf symbol 0 (the escape).
    const uint8_t table[] = {1, 0, 1, 2, 0xFF, 1, 0xFF, 0};
    uint8_t bits[2] = {0x00, 0x00};
    LbrBitCursor reader = lbr_OpenReader(bits, 2, 16);
    EXPECT_EQ(lbrdec_GetHuffmanCodeByTree(table, sizeof table, reader), 0u); // leaf 1 -> 0
    // Escape bit 1, then the length bits 1, 0, 1 (L = 5), then 6 value bits 110010 (first bit
    // first: value 0b010011 = 19). Stream: 1 101 110010 -> bits 0..9.
    const char* stream = "1101110010";
    uint8_t packed[2] = {};
    for (int i = 0; stream[i]; ++i)
        packed[i / 8] |= (stream[i] - '0') << (i % 8);
    LbrBitCursor escape = lbr_OpenReader(packed, 2, 10);
    EXPECT_EQ(lbrdec_GetHuffmanCodeByTree(table, sizeof table, escape), 19u);
    EXPECT_EQ(escape.remaining, 0);
    // Without the flag a leaf is its symbol.
    const uint8_t plain[] = {0, 0, 1, 2, 0xFF, 1, 0xFF, 0};
    LbrBitCursor again = lbr_OpenReader(bits, 2, 16);
    EXPECT_EQ(lbrdec_GetHuffmanCodeByTree(plain, sizeof plain, again), 1u);
    // Out of bits, or a step of 0xFF, gives 0xFFFF.
    LbrBitCursor empty = lbr_OpenReader(bits, 2, 0);
    EXPECT_EQ(lbrdec_GetHuffmanCodeByTree(table, sizeof table, empty), kLbrReadFailed);
    const uint8_t invalid[] = {1, 0, 1, 0xFF, 0xFF, 1};
    // The packed stream begins with a 1 bit, so the walk takes the root's second step, the 0xFF,
    // and must fail there.
    LbrBitCursor ones = lbr_OpenReader(packed, 2, 16);
    EXPECT_EQ(lbrdec_GetHuffmanCodeByTree(invalid, sizeof invalid, ones), kLbrReadFailed);
}

TEST(LbrHuffmanReaders, SafeForms) {
    // A value outside the range gives the default and raises the flag in strict mode only. Running
    // out of bits also gives the default, but leaves the flag down even in strict mode.
    const struct {
        bool strict;
        uint32_t lo, hi;
        int remaining;
        uint32_t result;
        bool error;
    } cases[] = {
        {false, 0, 15, 8, 0xA, false}, // 4 bits of 0x5A: 0xA
        {true, 0, 15, 8, 0xA, false},
        {false, 0, 9, 8, 7, false}, // out of range: the default, no flag without strict mode
        {true, 0, 9, 8, 7, true},
        {true, 0, 15, 3, 7, false}, // too few bits: the default
        {true, 0, 15, 0, 7, false},
    };
    const uint8_t byte[1] = {0x5A};
    for (const auto& c : cases) {
        LbrBitCursor reader = lbr_OpenReader(byte, 1, c.remaining);
        LbrReadStatus status{c.strict, false};
        EXPECT_EQ(lbrdec_GetBitStreamValueSafe(reader, 4, status, c.lo, c.hi, 7), c.result);
        EXPECT_EQ(status.error, c.error);
    }
    const uint8_t table[] = {1, 0, 1, 2, 0xFF, 1, 0xFF, 2}; // bit 0 -> 0, bit 1 -> 1
    const uint8_t ones[1] = {0xFF};
    LbrBitCursor reader = lbr_OpenReader(ones, 1, 8);
    LbrReadStatus status{true, false};
    // The 1 bit leads to symbol 2, which the table's flag turns into 1. That lies outside 0 to 0,
    // so the default 9 comes back with the error flag set.
    EXPECT_EQ(lbrdec_GetHuffmanCodeByTreeSafe(table, sizeof table, reader, status, 0, 0, 9), 9u);
    EXPECT_TRUE(status.error);
    LbrBitCursor none = lbr_OpenReader(ones, 1, 0);
    LbrReadStatus quiet{false, false};
    EXPECT_EQ(lbrdec_GetHuffmanCodeByTreeSafe(table, sizeof table, none, quiet, 0, 1, 9), 9u);
    EXPECT_FALSE(quiet.error);
}

// The fixed-code readers against tree walks of the same tables over random bit streams.
TEST(LbrHuffmanReaders, FixedCodesAgreeWithTreeWalks) {
    // Pairs a reader that has its codes built in with the table it must agree with. If that table
    // changes, the reader has to change with it.
    struct Reader {
        uint32_t (*read)(LbrBitCursor&);
        const uint8_t* table;
        uint32_t bytes;
        uint32_t bigRare; // what a rare value above 56 gives; 0xFFFF: the escape itself differs
    };
    const Reader readers[] = {
        {lbrdec_GetHuffmanCodeRQ30, lbr_ResidualQuantization30HuffmanTable,
         sizeof lbr_ResidualQuantization30HuffmanTable, kLbrReadFailed},
        {lbrdec_GetHuffmanCodeByTree_RGr2A, lbr_ResidualGrid2AmplitudeHuffmanTable,
         sizeof lbr_ResidualGrid2AmplitudeHuffmanTable, 0},
        {lbrdec_GetHuffmanCodeByTree_RGr3A, lbr_ResidualGrid3AmplitudeHuffmanTable,
         sizeof lbr_ResidualGrid3AmplitudeHuffmanTable, 16},
    };
    std::mt19937 rng(30);
    int escapes = 0, bigRares = 0;
    for (const Reader& r : readers) {
        for (int round = 0; round < 20000; ++round) {
            uint8_t bytes[4];
            for (uint8_t& b : bytes)
                b = static_cast<uint8_t>(rng());
            // Units of 1 to 32 bits let many streams end in the middle of a code, so the failure
            // paths are compared as well. Both cursors start from the same bytes and the same
            // unit.
            const int unit = 1 + static_cast<int>(rng() % 32);
            LbrBitCursor fast = lbr_OpenReader(bytes, 4, unit);
            LbrBitCursor walk = lbr_OpenReader(bytes, 4, unit);
            const uint32_t a = r.read(fast);
            const uint32_t b = lbrdec_GetHuffmanCodeByTree(r.table, r.bytes, walk);
            // 0x3C holds 0,0,1,1,1,1 from the low bit up, the escape code of the first reader's
            // table. That reader returns 4 after these 6 bits, while the tree walk goes on to read
            // a rare number, so the two can't be compared here.
            if (r.bigRare == kLbrReadFailed && (bytes[0] & 0x3F) == 0x3C) { // 001111, first bit first
                if (unit >= 6) {
                    EXPECT_EQ(a, 4u);
                    EXPECT_EQ(fast.remaining, unit - 6);
                    ++escapes;
                }
                continue;
            }
            // The test for a failed walk is needed because 0xFFFF is also above 56. The two
            // readers give different values here but must still consume the same number of bits.
            if (b != kLbrReadFailed && b > 56 && a == r.bigRare) {
                ++bigRares;
                EXPECT_EQ(fast.remaining, walk.remaining);
                continue;
            }
            ASSERT_EQ(a, b) << "unit " << unit;
            if (a != kLbrReadFailed) { // a failed read may leave its cursor anywhere in the unit
                EXPECT_EQ(fast.remaining, walk.remaining);
            }
        }
    }
    // Both special cases leave the loop early, so these counts make sure that the random streams
    // really reached them.
    EXPECT_GT(escapes, 0);
    EXPECT_GT(bigRares, 0);
}

} // namespace
