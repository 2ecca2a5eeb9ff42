// The core's code tables: the given values exactly, every Huffman book a complete prefix code in
// both its forms, read back by a plain bit-serial decoder, the codebooks' given vectors and
// packing, and the generators reproducing the committed files byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/CoreCodeTables.h"
#include "core/internal/VQ.h"

namespace {

// Two parallel lists describing one Huffman book: entry i of both belongs to the same code. In the
// encoder's form i is the symbol itself; in the decoder's form i is only a position in the table,
// and the value is kept beside it.
struct Book {
    std::vector<int> lengths;
    std::vector<int> codes;
};

// A set is one flat array in which each book takes 2 * e ints, its e lengths first and then its e
// codes. With 4 entries, book 1 starts at int 8: lengths at 8..11, codes at 12..15. j must be
// below set.nTables, as nothing here checks it.
Book EncoderBook(const CoreHuffSetInit& set, int j) {
    const int e = set.nEntries;
    const int* t = set.pSet + 2 * e * j;
    return {std::vector<int>(t, t + e), std::vector<int>(t + e, t + 2 * e)};
}

// "" when the book is a complete prefix code of codes 1..20 bits long, else what is wrong.
std::string CheckBook(const Book& b) {
    const size_t e = b.lengths.size();
    if (b.codes.size() != e || e == 0) return "count";
    // A code of length L fills 2^(20-L) of these units, so 20-bit codes still count as whole
    // numbers and the final comparison is exact.
    uint64_t kraft = 0; // in units of 2^-20
    for (size_t i = 0; i < e; ++i) {
        // The range has to be tested before the shifts below: a length above 20 would make 20 -
        // length negative, and a shift by a negative count is undefined.
        if (b.lengths[i] < 1 || b.lengths[i] > 20) return "length of symbol " + std::to_string(i);
        if (b.codes[i] < 0 || b.codes[i] >= (1 << b.lengths[i]))
            return "code of symbol " + std::to_string(i) + " wider than its length";
        // For lengths {1,2,3,3} this adds 524288 + 262144 + 131072 + 131072 = 1048576, exactly
        // 2^20.
        kraft += uint64_t(1) << (20 - b.lengths[i]);
    }
    for (size_t i = 0; i < e; ++i)
        for (size_t j = 0; j < e; ++j) {
            // Only a code at least as long as code i can begin with it. Equal lengths stay in,
            // where the shift below is 0 and the test finds duplicate codes.
            if (i == j || b.lengths[i] > b.lengths[j]) continue;
            // Dropping the low bits of the longer code leaves its first lengths[i] bits. Code 100
            // (4) shifted right by 1 gives 10 (2), so it clashes with a 2-bit code 2.
            if ((b.codes[j] >> (b.lengths[j] - b.lengths[i])) == b.codes[i])
                return "code of symbol " + std::to_string(i) + " is a prefix of symbol " + std::to_string(j);
        }
    // Comes last because the sum alone proves nothing about clashes. With prefixes ruled out, a
    // different sum means some bit strings lead to no symbol.
    if (kraft != (uint64_t(1) << 20)) return "Kraft sum " + std::to_string(double(kraft) / double(1 << 20));
    return "";
}

// Writes the highest bit first, so length 3 and code 6 give 1, 1, 0. DecodeSerial shifts bits in
// from the right in the same order, and the two must agree.
void PutCode(std::vector<int>& bits, int length, int code) {
    for (int k = length - 1; k >= 0; --k)
        bits.push_back((code >> k) & 1);
}

// Plain bit-serial decoding: one bit at a time, each length looked up among all codes.
std::vector<int> DecodeSerial(const std::vector<int>& bits, const Book& b) {
    // Works on either form of book and returns indices into b, so a caller with a decoder book
    // still has to map them to values.
    std::vector<int> out;
    size_t pos = 0;
    while (pos < bits.size()) {
        int length = 0, word = 0, found = -1;
        // Stops at a match, after 20 bits (the longest length CheckBook accepts) or at the end of
        // the stream, which keeps a broken book from looping or reading past the bits.
        while (found < 0 && length < 20 && pos < bits.size()) {
            word = (word << 1) | bits[pos++];
            ++length;
            // The length must match as well as the number, since 0 and 00 are different codes with
            // the same value. In a prefix code at most one entry can match, so the search order
            // has no effect.
            for (size_t s = 0; s < b.lengths.size(); ++s)
                if (b.lengths[s] == length && b.codes[s] == word) found = int(s);
        }
        // Bits that match no code end the decoding with the symbols read so far; the tests see
        // this as a list that differs from the expected one.
        if (found < 0) return out;
        out.push_back(found);
    }
    return out;
}

// Unfolds symbols 0, 1, 2, 3, 4 to 0, +1, -1, +2, -2. Symbol 3 gives (4 / 2) * 1 = 2 and symbol 4
// gives (5 / 2) * -1 = -2, the halving being integer division.
int SignedValue(int s) {
    return ((s + 1) / 2) * ((s & 1) ? 1 : -1);
}

// The decoder's value of symbol s of set `set`.
int DecoderValue(int set, int s) {
    // Signed sets fold positive and negative values into the symbol number. Of the unsigned ones,
    // bit allocation counts from 1, so symbol 0 stands for value 1, while transient modes are used
    // as they are.
    if (kCoreHuffSets[set].bSigned) return SignedValue(s);
    return set == kHuffSetBitAlloc ? s + 1 : s;
}

// Decoder book index of book j of encoder set `set` (sets 0..12 hold the decoder's books in
// order; the transient-mode group has one more book at its end).
int DecoderIndex(int set, int j) {
    // Sums the books of the sets before this one. For set 4 that is (3 + 1) + 5 + 5 + 1 = 15;
    // without the extra transient-mode book every index after set 0 would be one too low.
    int index = 0;
    for (int s = 0; s < set; ++s)
        index += kCoreHuffSets[s].nTables + (s == kHuffSetTMode ? 1 : 0);
    return index + j;
}

// Binary mode keeps the bytes as stored, which the byte-for-byte comparisons need. A file that
// cannot be opened gives an empty string, so the comparison fails instead of the read.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Collects the command's standard output only; callers that expect an error message send standard
// error to /dev/null themselves.
std::string RunCapture(const std::string& command) {
    std::string out;
    std::FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    size_t n;
    // The pipe is read to its end before pclose, which waits for the command; a command still
    // writing to a full pipe could not finish.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // A non-zero exit status is put in front of the text, so failed output cannot equal a
    // committed file, and tests of bad input look for this prefix at position 0.
    if (pclose(p) != 0) out = "(command failed) " + out;
    return out;
}

} // namespace

TEST(CoreCodeTables, SetsHaveTheirCounts) {
    // Each pair is {books, entries per book}. Sets 3 to 12 are the ten quantiser sets from 3 to
    // 129 levels, and the last two repeat the shapes of sets 8 and 10.
    const int expect[kCoreHuffSetCount][2] = {{3, 4},  {5, 12}, {5, 129}, {1, 3},  {3, 5},
                                              {3, 7},  {3, 9},  {3, 13},  {7, 17}, {7, 25},
                                              {7, 33}, {7, 65}, {7, 129}, {7, 17}, {7, 33}};
    for (int s = 0; s < kCoreHuffSetCount; ++s) {
        EXPECT_EQ(kCoreHuffSets[s].nTables, expect[s][0]) << s;
        EXPECT_EQ(kCoreHuffSets[s].nEntries, expect[s][1]) << s;
    }
    // DecoderValue depends on these two flags: a signed transient-mode or bit-allocation set would
    // have its symbols unfolded to negative values.
    EXPECT_FALSE(kCoreHuffSets[kHuffSetTMode].bSigned);
    EXPECT_FALSE(kCoreHuffSets[kHuffSetBitAlloc].bSigned);
    // The X96 sets are the 17- and 33-level sets themselves.
    EXPECT_EQ(kCoreHuffSets[kHuffSetX96Level17].pSet, kCoreHuffSets[8].pSet);
    EXPECT_EQ(kCoreHuffSets[kHuffSetX96Level33].pSet, kCoreHuffSets[10].pSet);
    const int perAbits[10] = {1, 3, 3, 3, 3, 7, 7, 7, 7, 7};
    const int levels[10] = {3, 5, 7, 9, 13, 17, 25, 33, 65, 129};
    // Ties the separate per-ABITS count table to the sets themselves, so that the two cannot drift
    // apart; index a belongs to ABITS a + 1.
    for (int a = 0; a < 10; ++a) {
        EXPECT_EQ(kCoreHuffBooksPerAbits[a], perAbits[a]);
        EXPECT_EQ(kCoreHuffSets[kHuffSetAbits1 + a].nTables, perAbits[a]);
        EXPECT_EQ(kCoreHuffSets[kHuffSetAbits1 + a].nEntries, levels[a]);
    }
}

TEST(CoreCodeTables, EveryBookIsACompletePrefixCode) {
    for (int s = 0; s < kCoreHuffSetCount; ++s)
        for (int j = 0; j < kCoreHuffSets[s].nTables; ++j)
            EXPECT_EQ(CheckBook(EncoderBook(kCoreHuffSets[s], j)), "") << "set " << s << " book " << j;
}

// Each broken copy changes one thing so that a particular check must catch it, and the searched
// word shows that it was this check and not another.
TEST(CoreCodeTables, CheckerRejectsBrokenBooks) {
    const Book good = EncoderBook(kCoreHuffSets[kHuffSetTMode], 0); // {1,2,3,3} {0,2,6,7}
    ASSERT_EQ(CheckBook(good), "");
    Book notPrefix = good;
    notPrefix.codes[2] = 4; // 100: begins with symbol 0's code 0? no: with symbol 1's 10
    // The lengths are unchanged, so the Kraft sum is still full and only the prefix comparison can
    // notice the clash.
    EXPECT_NE(CheckBook(notPrefix).find("prefix"), std::string::npos) << CheckBook(notPrefix);
    Book incomplete = good;
    // Code 1110 clashes with nothing, but the sum is now 1/2 + 1/4 + 1/8 + 1/16 = 15/16, and the
    // string 1111 leads nowhere.
    incomplete.lengths[3] = 4;
    incomplete.codes[3] = 14;
    EXPECT_NE(CheckBook(incomplete).find("Kraft"), std::string::npos);
    Book tooLong = good;
    tooLong.lengths[0] = 21;
    EXPECT_NE(CheckBook(tooLong).find("length"), std::string::npos);
    Book wide = good;
    // A 1-bit code must be below 1 << 1 = 2, so 2 is the smallest value that is too wide.
    wide.codes[0] = 2;
    EXPECT_NE(CheckBook(wide).find("wider"), std::string::npos);
}

TEST(CoreCodeTables, BitSerialDecoderReadsEveryCodeOfBothForms) {
    // Stops at set 12 because the decoder table ends there: DecoderIndex(13, 0) equals
    // kCoreDecBookCount. Sets 13 and 14 share the arrays of sets 8 and 10, so their codes are read
    // here too.
    for (int s = 0; s < 13; ++s) {
        const CoreHuffSetInit& set = kCoreHuffSets[s];
        for (int j = 0; j < set.nTables; ++j) {
            const Book enc = EncoderBook(set, j);
            // Every symbol in turn, then backwards, in one stream.
            std::vector<int> symbols;
            for (int i = 0; i < set.nEntries; ++i)
                symbols.push_back(i);
            for (int i = set.nEntries - 1; i >= 0; --i)
                symbols.push_back(i);
            // One stream encoded with the encoder's book is decoded twice, once with each form, so
            // agreement shows that both forms hold the same code for the same value.
            std::vector<int> bits;
            for (int sym : symbols)
                PutCode(bits, enc.lengths[sym], enc.codes[sym]);
            EXPECT_EQ(DecodeSerial(bits, enc), symbols) << "set " << s << " book " << j;

            // The decoder's form: a book of values, searched in its own order.
            const int* t = kCoreDecBooks[DecoderIndex(s, j)].pTriples;
            // The first int is the entry count and the rest are triples of value, length and code.
            // The assertion stops the test before a wrong count sets how far the loop reads.
            ASSERT_EQ(t[0], set.nEntries) << "set " << s << " book " << j;
            Book dec;
            std::vector<int> values;
            for (int k = 0; k < t[0]; ++k) {
                values.push_back(t[1 + 3 * k]);
                dec.lengths.push_back(t[2 + 3 * k]);
                dec.codes.push_back(t[3 + 3 * k]);
                // Entries must be in order of non-decreasing length; equal lengths may follow each
                // other.
                if (k > 0) {
                    EXPECT_LE(t[2 + 3 * (k - 1)], t[2 + 3 * k]) << "length order, set " << s;
                }
            }
            EXPECT_EQ(CheckBook(dec), "");
            std::vector<int> expect;
            for (int sym : symbols)
                expect.push_back(DecoderValue(s, sym));
            std::vector<int> got;
            // The decoder book is sorted by length and not by symbol, so each k is a table
            // position that has to be turned into a value before comparing.
            for (int k : DecodeSerial(bits, dec))
                got.push_back(values[k]);
            EXPECT_EQ(got, expect) << "set " << s << " book " << j;
        }
    }
}

TEST(CoreCodeTables, GivenBooks) {
    const int tmode[3][2][4] = {
        {{1, 2, 3, 3}, {0, 2, 6, 7}}, {{2, 3, 3, 1}, {2, 6, 7, 0}}, {{3, 3, 1, 2}, {6, 7, 0, 2}}};
    for (int j = 0; j < 3; ++j) {
        const Book b = EncoderBook(kCoreHuffSets[kHuffSetTMode], j);
        EXPECT_EQ(b.lengths, std::vector<int>(tmode[j][0], tmode[j][0] + 4));
        EXPECT_EQ(b.codes, std::vector<int>(tmode[j][1], tmode[j][1] + 4));
    }
    const Book ba = EncoderBook(kCoreHuffSets[kHuffSetBitAlloc], 0);
    EXPECT_EQ(ba.lengths, (std::vector<int>{1, 2, 3, 4, 5, 6, 8, 8, 9, 9, 9, 9}));
    // The first six codes leave 1/64 of the code space. Two 8-bit codes and four 9-bit codes fill
    // it exactly: 2/256 + 4/512 = 1/64.
    EXPECT_EQ(ba.codes, (std::vector<int>{0, 2, 6, 14, 30, 62, 255, 254, 507, 506, 505, 504}));
    const Book q3 = EncoderBook(kCoreHuffSets[kHuffSetAbits1], 0);
    EXPECT_EQ(q3.lengths, (std::vector<int>{1, 2, 2}));
    EXPECT_EQ(q3.codes, (std::vector<int>{0, 2, 3}));

    // The decoder's triples of the books built from constants, as listed.
    const std::vector<std::vector<int>> given = {{4, 0, 1, 0, 1, 2, 2, 2, 3, 6, 3, 3, 7},
                                                 {4, 3, 1, 0, 0, 2, 2, 1, 3, 6, 2, 3, 7},
                                                 {4, 2, 1, 0, 3, 2, 2, 0, 3, 6, 1, 3, 7},
                                                 {4, 0, 2, 0, 1, 2, 1, 2, 2, 2, 3, 2, 3},
                                                 {3, 0, 1, 0, 1, 2, 2, -1, 2, 3},
                                                 {5, 0, 1, 0, 1, 2, 2, -1, 3, 6, 2, 4, 14, -2, 4, 15},
                                                 {5, 0, 2, 2, 1, 2, 0, -1, 2, 1, 2, 3, 6, -2, 3, 7},
                                                 {5, 0, 1, 0, 1, 3, 4, -1, 3, 5, 2, 3, 6, -2, 3, 7}};
    // Positions in the decoder's table, in step with the rows above. Index 3 is the additional
    // transient-mode book, four codes of 2 bits each, which has no counterpart in the encoder's
    // set.
    const int where[8] = {0,
                          1,
                          2,
                          3,
                          DecoderIndex(kHuffSetAbits1, 0),
                          DecoderIndex(4, 0),
                          DecoderIndex(4, 1),
                          DecoderIndex(4, 2)};
    for (int g = 0; g < 8; ++g) {
        const int* t = kCoreDecBooks[where[g]].pTriples;
        // The length of the comparison comes from the table's own count: 4 entries make 1 + 3 * 4
        // = 13 ints.
        EXPECT_EQ(std::vector<int>(t, t + 1 + 3 * t[0]), given[g]) << g;
        EXPECT_STREQ(kCoreDecBooks[where[g]].pName, "");
    }
}

TEST(CoreCodeTables, DecoderBookOrderAndNames) {
    // The order is part of the data: Prob2_12 comes before Prob1_12, so a book's index cannot be
    // worked out from the number in its name. The list starts at index 4, after the four
    // transient-mode books.
    const char* names[] = {"Tables/Prob2_12.huf", "Tables/Prob1_12.huf", "Tables/Prob3_12.huf",
                           "Tables/Prob4_12.huf", "Tables/Prob5_12.huf", "Tables/ExpA_129.huf",
                           "Tables/ExpB_129.huf", "Tables/ExpC_129.huf", "Tables/ExpD_129.huf",
                           "Tables/ExpE_129.huf"};
    for (int k = 0; k < 10; ++k)
        EXPECT_STREQ(kCoreDecBooks[4 + k].pName, names[k]);
    const char* small[3][3] = {{"Prob3_7", "Prob1_7", "Prob4_7"},
                               {"Prob3_9", "Prob1_9", "Prob2_9"},
                               {"Prob3_13", "Prob1_13", "Prob2_13"}};
    for (int a = 0; a < 3; ++a)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(std::string(kCoreDecBooks[DecoderIndex(5 + a, j)].pName),
                      std::string("Tables/") + small[a][j] + ".huf");
    const char* fam[7] = {"Gau", "Exp3", "Exp6", "Exp", "Gam", "Gau2", "Lap"};
    // At 129 levels Gam and Gau change places compared with the smaller sets; the other five names
    // keep their positions.
    const char* fam129[7] = {"Gam", "Exp3", "Exp6", "Exp", "Gau", "Gau2", "Lap"};
    const int levels[5] = {17, 25, 33, 65, 129};
    for (int a = 0; a < 5; ++a)
        for (int j = 0; j < 7; ++j) {
            EXPECT_EQ(std::string(kCoreDecBooks[DecoderIndex(8 + a, j)].pName),
                      std::string("Tables/") + (a == 4 ? fam129 : fam)[j] + "_" + std::to_string(levels[a]) +
                          ".huf");
            EXPECT_EQ(kCoreDecBooks[DecoderIndex(8 + a, j)].pTriples[0], levels[a]);
        }
    // One past the last set must be the total, 61 encoder books plus the extra one, which shows
    // that DecoderIndex covers the table without a gap or overlap.
    EXPECT_EQ(DecoderIndex(13, 0), kCoreDecBookCount);
}

TEST(CoreCodeTables, FieldWidths) {
    const int header[48] = {16, 16, 1, 5, 1, 7, 14, 6, 4, 5, 1, 1, 1, 1, 1, 3, 1, 1, 2, 1, 16, 1, 4, 2,
                            3,  1,  1, 4, 4, 3, 5,  5, 3, 2, 3, 3, 1, 2, 2, 2, 2, 3, 3, 3, 3,  3, 2, 16};
    const int sub[8] = {2, 3, 1, 12, 3, 7, 8, 16};
    for (int i = 0; i < 48; ++i) {
        EXPECT_EQ(kCoreHeaderFieldWidths[i], header[i]) << i;
        // The estimate table is the header widths followed by the subframe widths, 48 + 8 entries,
        // so a change to either source table has to be repeated there.
        EXPECT_EQ(kCoreEstimateFieldWidths[i], header[i]) << i;
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(kCoreSubframeFieldWidths[i], sub[i]) << i;
        EXPECT_EQ(kCoreEstimateFieldWidths[48 + i], sub[i]) << i;
    }
}

TEST(CoreCodeTables, StepSizesAndScaleFactors) {
    const int lossy[27] = {0,      6710886, 4194304, 3355443, 2474639, 2097152, 1761608, 1426063, 796918,
                           461373, 251658,  146801,  79692,   46137,   27263,   16777,   10486,   5872,
                           3355,   1887,    1258,    713,     336,     168,     84,      42,      21};
    const int lossless[27] = {0,      4194304, 2097152, 1384120, 1048576, 696254, 524288, 348127, 262144,
                              131072, 65431,   33026,   16450,   8208,    4100,   2049,   1024,   512,
                              256,    128,     64,      32,      16,      8,      4,      2,      1};
    // The sizes are asserted first, since a wrong size would make the loops below read the wrong
    // number of values.
    ASSERT_EQ(kCoreLossyStepSizeInit.nSize, 27);
    ASSERT_EQ(kCoreLosslessStepSizeInit.nSize, 27);
    for (int i = 0; i < 27; ++i) {
        EXPECT_EQ(kCoreLossyStepSizeInit.dValues[i], lossy[i]);
        EXPECT_EQ(kCoreLosslessStepSizeInit.dValues[i], lossless[i]);
    }
    const int six[63] = {1,       2,       2,       3,       3,       4,       6,       7,       10,
                         12,      16,      20,      26,      34,      44,      56,      72,      93,
                         120,     155,     200,     257,     331,     427,     550,     708,     912,
                         1175,    1514,    1950,    2512,    3236,    4169,    5370,    6918,    8913,
                         11482,   14791,   19055,   24547,   31623,   40738,   52481,   67608,   87096,
                         112202,  144544,  186209,  239883,  309030,  398107,  512861,  660693,  851138,
                         1096478, 1412538, 1819701, 2344229, 3019952, 3890451, 5011872, 6456542, 8317638};
    ASSERT_EQ(kCoreScaleFactor6BitInit.nSize, 63);
    for (int i = 0; i < 63; ++i) {
        EXPECT_EQ(kCoreScaleFactor6BitInit.dValues[i], six[i]) << i;
        EXPECT_EQ(kCoreDecScaleFactor6Bit[i], six[i]) << i;
        EXPECT_EQ(kCoreDecScaleFactor7Bit[2 * i], six[i]) << i; // even entries of the 7-bit table
    }
    // The 6-bit initialiser has 63 values but the decoder's table has 64 slots; the last index is
    // filled with 0, as are 125 to 127 of the 7-bit table.
    EXPECT_EQ(kCoreDecScaleFactor6Bit[63], 0);
    const int first[10] = {1, 1, 2, 2, 2, 2, 3, 3, 3, 4};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(kCoreDecScaleFactor7Bit[i], first[i]);
    EXPECT_EQ(kCoreDecScaleFactor7Bit[122], 6456542);
    EXPECT_EQ(kCoreDecScaleFactor7Bit[123], 7328245);
    EXPECT_EQ(kCoreDecScaleFactor7Bit[124], 8317638);
    for (int i = 125; i < 128; ++i)
        EXPECT_EQ(kCoreDecScaleFactor7Bit[i], 0);
    // The encoder's 7-bit table (streamformat's, shared with the LFE channel) is the same.
    ASSERT_EQ(ScaleFactor7BitInit.nSize, 125);
    for (int i = 0; i < 125; ++i) {
        EXPECT_EQ(ScaleFactor7BitInit.dValues[i], kCoreDecScaleFactor7Bit[i]) << i;
        // Steps of 1.1 dB starting at 2 dB, rounded to integers. Index 10 gives 10^(13 / 20) =
        // 4.47, stored as 4, which is also entry 5 of the 6-bit table with its 2.2 dB steps.
        EXPECT_EQ(kCoreDecScaleFactor7Bit[i], std::round(std::pow(10.0, (2.0 + 1.1 * i) / 20.0))) << i;
    }
}

TEST(CoreCodeTables, JointScalesAsListedNotComputed) {
    ASSERT_EQ(kCoreJointScaleInit.nSize, 129);
    EXPECT_EQ(kCoreJointScaleInit.dValues[0], 3288);
    EXPECT_EQ(kCoreJointScaleInit.dValues[64], 131072);
    EXPECT_EQ(kCoreJointScaleInit.dValues[128], 5218066);
    const int start[5] = {3288, 3490, 3691, 3909, 4144};
    const int end[3] = {4650611, 4926176, 5218066};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(kCoreJointScaleInit.dValues[i], start[i]);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kCoreJointScaleInit.dValues[126 + i], end[i]);
    // Counts how many listed values differ from the computed ones. The exact total matters:
    // regenerating the table from the formula would bring it to 0 and fail the test.
    int differ = 0;
    for (int i = 0; i < 129; ++i) {
        if (i > 0) {
            EXPECT_GT(kCoreJointScaleInit.dValues[i], kCoreJointScaleInit.dValues[i - 1]);
        }
        // Half-decibel steps around 131072 at index 64. Index 0 computes to 3292 while the table
        // lists 3288, a ratio of 0.9988 and inside the 0.4 percent allowed below.
        const double exact = std::floor(131072.0 * std::pow(10.0, (i - 64) / 40.0) + 0.5);
        differ += kCoreJointScaleInit.dValues[i] != exact;
        EXPECT_NEAR(kCoreJointScaleInit.dValues[i] / exact, 1.0, 0.004) << i;
    }
    EXPECT_EQ(differ, 110);
}

TEST(CoreCodeTables, AllocationTables) {
    ASSERT_EQ(kCoreAllocCostInit.nSize, 27);
    const int head[9] = {0, 7, 10, 12, 13, 15, 17, 19, 20};
    // Nine listed values, then 4 more for each step: index 9 is 24 and index 26 is 20 + 4 * 18 =
    // 92.
    for (int i = 0; i < 27; ++i)
        EXPECT_EQ(kCoreAllocCostInit.dValues[i], i < 9 ? head[i] : 20 + 4 * (i - 8)) << i;
    EXPECT_EQ(kCoreAllocCostInit.dValues[26], 92);
    // Each step cost is twice the rise between neighbouring allocation costs: 2 * (7 - 0) = 14, 2
    // * (10 - 7) = 6, and 2 * 4 = 8 from index 8 on. A change to one table therefore needs the
    // same change in the other.
    const int cost[8] = {14, 6, 4, 2, 4, 4, 4, 2};
    // Each factor equals 2^(-cost / 4) for the cost above: cost 14 gives 2^-3.5 = 0.0884, cost 4
    // gives 0.5 and the later cost 8 gives 0.25.
    const double power[8] = {0.08838834764831845, 0.3535533905932738, 0.5, 0.7071067811865476, 0.5, 0.5, 0.5,
                             0.7071067811865476};
    for (int i = 0; i < 26; ++i) {
        EXPECT_EQ(kCoreStepCost[i], i < 8 ? cost[i] : 8) << i;
        EXPECT_EQ(kCorePowerFactor[i], i < 8 ? power[i] : 0.25) << i;
    }
    EXPECT_EQ(kCoreX96FirstPowerFactor, 0.35439715335448);
    const int heads[3][5] = {{7, 6, 5, 3, 2}, {5, 4, 3, 2, 1}, {3, 2, 2, 1, 1}};
    for (int t = 0; t < 3; ++t)
        for (int b = 0; b < 32; ++b)
            EXPECT_EQ(kCoreMinAbits[t][b], b < 5 ? heads[t][b] : 1) << t << " " << b;
    for (int b = 0; b < 64; ++b) {
        // Row 0 is the only one that reaches 0, from index 35 on; the other three rows stay at 1
        // or more across all 64 entries.
        EXPECT_EQ(kCoreX96MinAbits[0][b], b < 35 ? 1 : 0);
        EXPECT_EQ(kCoreX96MinAbits[1][b], b < 3 ? 2 : 1);
        EXPECT_EQ(kCoreX96MinAbits[2][b], b < 4 ? 3 : b < 18 ? 2 : 1);
        const int fourth[10] = {5, 5, 4, 4, 4, 3, 3, 3, 3, 3};
        EXPECT_EQ(kCoreX96MinAbits[3][b], b < 10 ? fourth[b] : b < 24 ? 2 : 1);
    }
    const int largest[10] = {1, 2, 3, 4, 6, 8, 12, 16, 32, 64};
    for (int a = 0; a < 10; ++a) {
        EXPECT_EQ(kCoreLargestIndex[a], largest[a]);
        // A range of -m..m has 2m + 1 levels, so the largest index 6 at a = 4 needs the 13-entry
        // set.
        if (a < 5) { // Huffman levels of ABITS 1..5 cover -m..m
            EXPECT_EQ(2 * largest[a] + 1, kCoreHuffSets[kHuffSetAbits1 + a].nEntries);
        }
    }
    // Entry 0 holds 0 in place of an infinite reciprocal, so multiplying by it yields 0 for finite
    // values. The others must equal the float division exactly, with no tolerance.
    EXPECT_EQ(kCoreReciprocal[0], 0.0f);
    for (int n = 1; n < 16; ++n)
        EXPECT_EQ(kCoreReciprocal[n], 1.0f / float(n));
}

TEST(CoreCodeTables, BlockCodeInitialisers) {
    const int levels[7] = {3, 5, 7, 9, 13, 17, 25};
    for (int k = 0; k < kCoreBlockCoders; ++k) {
        const struct_BlockCodeTableInit& b = kCoreBlockCodeInit[k];
        EXPECT_EQ(b.nCount, 4);
        EXPECT_EQ(b.nLevels, levels[k]);
        // The narrowest width holding every code: ceil(log2 L^4).
        const long long codes = 1LL * levels[k] * levels[k] * levels[k] * levels[k];
        int width = 0;
        // Finds the smallest width by doubling: 3^4 = 81 codes need 7 bits (128), and 25^4 =
        // 390625 need 19 (524288).
        while ((1LL << width) < codes)
            ++width;
        EXPECT_EQ(b.nCodeBits, width);
        long long power = 1;
        // The table is four rows of L values, row p holding v * L^p, so a code is the sum of one
        // entry from each row. For L = 5, p = 2 and v = 3, entry 13 is 75.
        for (int p = 0; p < 4; ++p, power *= levels[k])
            for (int v = 0; v < levels[k]; ++v)
                EXPECT_EQ(b.nValues[p * levels[k] + v], v * power);
    }
    // These are also entries 1 to 7 of the allocation cost table, so the block-code widths and the
    // costs have to change together.
    const int widths[7] = {7, 10, 12, 13, 15, 17, 19};
    for (int k = 0; k < 7; ++k)
        EXPECT_EQ(kCoreBlockCodeInit[k].nCodeBits, widths[k]);
}

TEST(CoreCodeTables, CodebooksGivenVectorsPackingAndStems) {
    const int lpc0[4] = {9928, -2618, -1093, -1263};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(kLPC_QBCodebook[k], lpc0[k]);
    // Vector 0 of this codebook is all zeros. A vector has 32 signed bytes packed two to an int,
    // so vector 1 starts at unpacked index 32, or int 16.
    for (int k = 0; k < 32; ++k)
        EXPECT_EQ(UnpackSignedByte(kHIF_IBCodebook, k), 0);
    const int hif1[8] = {-4, -2, 2, 1, -16, -10, 1, 3};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(UnpackSignedByte(kHIF_IBCodebook, 32 + k), hif1[k]);
    for (int i = 0; i < 1024 * 16; ++i) {
        EXPECT_GE(kHIF_IBCodebook[i], 0) << i; // two bytes, nothing above them
        EXPECT_LE(kHIF_IBCodebook[i], 0xFFFF) << i;
    }
    // The other codebook is not packed: one value to an int, 4 to a vector, and each must fit a
    // signed 16-bit number.
    for (int i = 0; i < 4096 * 4; ++i) {
        EXPECT_GE(kLPC_QBCodebook[i], -32768);
        EXPECT_LE(kLPC_QBCodebook[i], 32767);
    }
    // Each stem is its group's centroid, rounded.
    struct Case {
        const struct_VQStemTableInit& stems;
        int size, dim;
        bool packed;
        const int* book;
    } cases[2] = {{kLPC_QBStemInit, 4096, 4, false, kLPC_QBCodebook},
                  {kHIF_IBStemInit, 1024, 32, true, kHIF_IBCodebook}};
    for (const Case& c : cases) {
        const int s = 1 << c.stems.nLog2Stems;
        EXPECT_EQ(c.stems.nDim, c.dim);
        // The codebook is divided evenly into runs of neighbouring vectors, one run to a stem:
        // 4096 / 64 = 64 vectors and 1024 / 32 = 32 vectors. Reordering the vectors would break
        // the link to the stems.
        const int g = c.size / s;
        for (int k = 0; k < s; ++k)
            for (int d = 0; d < c.dim; ++d) {
                long long sum = 0;
                for (int j = 0; j < g; ++j) {
                    const int i = (k * g + j) * c.dim + d;
                    sum += c.packed ? UnpackSignedByte(c.book, i) : c.book[i];
                }
                const int stem =
                    c.packed ? UnpackSignedByte(c.stems.pData, k * c.dim + d) : c.stems.pData[k * c.dim + d];
                // The mean is taken in double because integer division would cut towards zero.
                // Halves round upwards, so -2.5 becomes -2, and the generator has to round in the
                // same way.
                EXPECT_EQ(stem, int(std::floor(double(sum) / g + 0.5))) << k << " " << d;
            }
    }
    EXPECT_EQ(kLPC_QBStemInit.nLog2Stems, 6);
    EXPECT_EQ(kLPC_QBStemInit.nPacking, 1);
    EXPECT_EQ(kLPC_QBStemInit.nShift, 13);
    EXPECT_EQ(kHIF_IBStemInit.nLog2Stems, 5);
    EXPECT_EQ(kHIF_IBStemInit.nPacking, 2);
    EXPECT_EQ(kHIF_IBStemInit.nShift, 4);
}

TEST(CoreCodeTables, GeneratorsReproduceTheCommittedFiles) {
    const std::string src = KTL_SOURCE_DIR "/core/";
    // The committed tables come from the measured inputs committed beside the generators.
    const std::string measured = src + "tables/measured/";
    // The generator's whole output is compared, so a manual edit to the committed file fails here
    // until the script or its measured input gives the same text.
    EXPECT_EQ(
        RunCapture("python3 " + src + "tables/design_codes.py --counts " + measured + "book_counts.txt"),
        ReadFile(src + "CoreCodeTables.cpp"));
    // This generator is a compiled program, so it must have been built into the binary directory
    // before the test runs.
    EXPECT_EQ(RunCapture(KTL_BINARY_DIR "/core/core_design_codebooks --lpc " + measured +
                         "lpc_vectors.txt --hif " + measured + "hif_vectors.txt"),
              ReadFile(src + "CoreCodebooks.cpp"));
}

TEST(CoreCodeTables, BooksRebuildFromMeasuredCounts) {
    // Counts that make value -3 the commonest of the 7-level book "Prob1_7" and leave two
    // symbols unseen: the rebuilt book still codes every symbol and gives -3 the shortest code.
    const std::string path = "codetables_counts.txt";
    {
        std::ofstream f(path);
        f << "# measured\nProb1_7 10 20 20 5 5 0 0\n"; // symbols 0, +1, -1, +2, -2, +3, -3
        // A name with no counts after it. The script has to exit with an error on such a line
        // instead of passing over it.
        f << "Prob1_7_unused\n";
    }
    const std::string script = "python3 " KTL_SOURCE_DIR "/core/tables/design_codes.py --counts ";
    EXPECT_EQ(RunCapture(script + path + " 2>/dev/null").rfind("(command failed)", 0), 0u);
    {
        std::ofstream f(path);
        // All seven symbols now have counts, and symbol 6, value -3, has 400 of the 415, enough
        // for a 1-bit code.
        f << "# measured\nProb1_7 1 2 2 3 3 4 400\n";
    }
    const std::string out = RunCapture(script + path);
    std::remove(path.c_str());
    // Must match the generated text exactly, line break included, because the numbers are read
    // from directly behind it. The 42 ints are 3 books of 7 lengths and 7 codes.
    const std::string key = "const int kCoreHuffLevel7[42] = {\n";
    const size_t at = out.find(key);
    ASSERT_NE(at, std::string::npos);
    std::istringstream values(out.substr(at + key.size()));
    std::vector<int> set;
    std::string tok;
    // Tokens are split at white space, and stoi stops at the trailing comma. The size is tested
    // first so that the closing brace is not read as a number.
    while (set.size() < 42 && values >> tok)
        set.push_back(std::stoi(tok));
    ASSERT_EQ(set.size(), 42u);
    Book b{std::vector<int>(set.begin() + 14, set.begin() + 21),
           std::vector<int>(set.begin() + 21, set.begin() + 28)}; // book 1 ("Prob1_7")
    EXPECT_EQ(CheckBook(b), "");
    EXPECT_EQ(b.lengths[6], 1);
    // Different output shows that the counts file was really used; the check on the 1-bit length
    // alone could pass with a committed book that happened to have it.
    EXPECT_NE(out, ReadFile(KTL_SOURCE_DIR "/core/CoreCodeTables.cpp"));
}

TEST(CoreCodeTables, BooksClusterOnCodeLength) {
    // Coding units of the 9-level set in two kinds: 40 units of mostly zeros and 40 units
    // spread evenly over -4..4. Clustered, one designed book codes the first kind with a 1-bit
    // zero and another codes the second with lengths of 3 and 4 bits (nine symbols: at best
    // seven of 3 bits and two of 4, 3.22 bits each against log2 9 = 3.17), and every unit goes to
    // the book that suits it: the judge's figure is what those lengths give by hand.
    // Narrow unit: 14 zeros, one +1 and one -1 (symbols 0, 1, 2).
    // Wide unit: two of each of the nine symbols.
    const std::string path = "codetables_lists.txt";
    {
        std::ofstream f(path);
        // Each line gives the set, the number of units and the counts within one unit; symbols
        // that are not listed count as zero.
        f << "# set units symbol:count ...\nLevel9 40 0:14 1:1 2:1\nLevel9 40";
        for (int s = 0; s < 9; ++s)
            f << " " << s << ":2";
        f << "\n";
    }
    const std::string script = "python3 " KTL_SOURCE_DIR "/core/tables/design_codes.py --lists " + path;
    const std::string counts = RunCapture(script + " --write-counts");
    const std::string judged = RunCapture(script + " --judge " + path);
    std::remove(path.c_str());
    // Each kind's summed counts become one book's counts: 40 units of each.
    EXPECT_NE(counts.find(" 560 40 40 0 0 0 0 0 0\n"), std::string::npos) << counts;
    EXPECT_NE(counts.find(" 80 80 80 80 80 80 80 80 80\n"), std::string::npos) << counts;
    // Narrow units: zero 1 bit, +1 and -1 at most 3 bits each (the +0.5 floor leaves the other
    // symbols at most 8 bits): 14 + 2 * 3 = 20 bits at most; wide units 2 * (7 * 3 + 2 * 4) = 58.
    // 80 units, 40 * 16 + 40 * 18 = 1360 symbols, at most (40 * 20 + 40 * 58) / 1360 = 2.2941
    // bits a symbol.
    const std::string key = "| Level9 | 3 | 80 | 1360 |";
    // The row is found by its set, 3 books, 80 units and 1360 symbols, so wrong totals fail here
    // before any bit figure is read.
    const size_t row = judged.find(key);
    ASSERT_NE(row, std::string::npos) << judged;
    std::istringstream cells(judged.substr(row + key.size()));
    double entropy = 0, spent = 0;
    char bar = 0;
    // Reads two numbers with the column bar between them. If the cells do not parse, spent keeps
    // its 0 and the last check fails.
    cells >> entropy >> bar >> spent;
    // The bound is 3120 / 1360 = 2.29412 with a little room for the rounding of the printed
    // figure.
    EXPECT_LE(spent, 2.2942);
    EXPECT_GT(spent, 0.0);
}

TEST(CoreCodeTables, CodebooksTrainOnGivenVectors) {
    // Small training files in the documented formats: predictors near two resonances and
    // high-frequency vectors of every length. The given vectors stay in place.
    const std::string lpcPath = "codetables_lpc.txt", hifPath = "codetables_hif.txt";
    {
        std::ofstream lpc(lpcPath), hif(hifPath);
        lpc << "# a1 a2 a3 a4\n";
        for (int i = 0; i < 600; ++i)
            lpc << (i % 2 ? 1.5 : -0.5) + 0.001 * (i % 37) << " " << -0.7 + 0.002 * (i % 11) << " "
                << 0.01 * (i % 5) << " " << -0.01 * (i % 3) << "\n";
        for (int i = 0; i < 400; ++i) {
            // Lengths run through 8, 16, 24 and 32, so three of four vectors are shorter than the
            // codebook's 32 values and the generator has to cope with partial ones.
            const int n = 8 * (1 + i % 4);
            hif << n;
            for (int k = 0; k < n; ++k)
                hif << " " << ((i * 7 + k * 3) % 17 - 8) * 0.25;
            hif << "\n";
        }
    }
    const std::string gen = KTL_BINARY_DIR "/core/core_design_codebooks";
    const std::string out = RunCapture(gen + " --lpc " + lpcPath + " --hif " + hifPath);
    EXPECT_EQ(out.rfind("// Generated by", 0), 0u) << out.substr(0, 200);
    EXPECT_NE(out.find("const int kLPC_QBCodebook[4096 * 4] = {\n    9928, -2618, -1093, -1263,"),
              std::string::npos);
    // HIF vector 1 begins -4, -2, 2, 1: packed low byte first, (byte & 0xFF) | next << 8.
    const int first = (-4 & 0xFF) | ((-2 & 0xFF) << 8);
    EXPECT_NE(out.find("const int kHIF_IBCodebook[1024 * 16] = {\n    0, 0, 0, 0, 0, 0, 0, 0,\n"
                       "    0, 0, 0, 0, 0, 0, 0, 0,\n    " +
                       std::to_string(first) + ","),
              std::string::npos);
    // Output equal to the committed file would mean that the small training files had no effect on
    // the codebooks.
    EXPECT_NE(out, ReadFile(KTL_SOURCE_DIR "/core/CoreCodebooks.cpp"));
    // A re-run gives the same file; a training file that does not read stops the generator.
    EXPECT_EQ(RunCapture(gen + " --lpc " + lpcPath + " --hif " + hifPath), out);
    {
        std::ofstream bad(hifPath);
        bad << "40 1 2 3\n"; // more values than a vector holds
    }
    // Only the exit status matters here, so the error text is dropped. The good file was
    // overwritten just before, which is why the repeat run has to come first.
    EXPECT_EQ(RunCapture(gen + " --hif " + hifPath + " 2>/dev/null").rfind("(command failed)", 0), 0u);
    std::remove(lpcPath.c_str());
    std::remove(hifPath.c_str());
}
