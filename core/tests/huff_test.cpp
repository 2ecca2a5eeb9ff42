// CHuff over the transient-mode set and every designed set, CBlockCoder against hand-worked codes
// and a plain base-L computation over every code word.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/internal/BlockCoder.h"
#include "core/CoreCodeTables.h"
#include "core/internal/Huff.h"
#include "core/tests/ReportCapture.h"

TEST(CHuff, TransientModeSetAsGiven) {
    const CoreHuffSetInit& init = kCoreHuffSets[kHuffSetTMode];
    CHuff h(init.nTables, init.nEntries, init.pSet);
    EXPECT_EQ(h.pCurrent, h.pBase);
    // One row for each table and one column for each symbol, for the lengths here and the codes
    // below.
    const int lengths[3][4] = {{1, 2, 3, 3}, {2, 3, 3, 1}, {3, 3, 1, 2}};
    const int codes[3][4] = {{0, 2, 6, 7}, {2, 6, 7, 0}, {6, 7, 0, 2}};
    const int symbols[6] = {0, 1, 2, 3, 3, 0};
    for (int t = 0; t < 3; ++t) {
        h.Select(t);
        // A table has 4 entries of two ints, length and code, so table t starts 8 * t ints into
        // the set.
        EXPECT_EQ(h.pCurrent, init.pSet + 8 * t);
        // Encode writes two ints for each symbol, the length and then the code, so 6 symbols need
        // 12.
        int out[12];
        h.Encode(6, symbols, out);
        int bits = 0;
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(out[2 * i], lengths[t][symbols[i]]);
            EXPECT_EQ(out[2 * i + 1], codes[t][symbols[i]]);
            bits += lengths[t][symbols[i]];
        }
        // The sum of the code lengths: table 0 takes 1 + 2 + 3 + 3 + 3 + 1 = 13 bits for these
        // symbols, table 1 takes 12 and table 2 takes 14.
        EXPECT_EQ(h.GetBitConsumption(symbols, 6), bits);
    }
    // A count of zero or less costs no bits and is not an error.
    EXPECT_EQ(h.GetBitConsumption(symbols, 0), 0);
    EXPECT_EQ(h.GetBitConsumption(symbols, -3), 0);
}

TEST(CHuff, SymbolOrTableOutsideTheSetFails) {
    const CoreHuffSetInit& init = kCoreHuffSets[kHuffSetAbits1]; // 3 symbols
    CHuff h(init.nTables, init.nEntries, init.pSet);
    int out[4];
    // The nearest bad symbol on each side of the valid 0 to 2, and one far outside.
    for (int bad : {-1, 3, 1000}) {
        const int symbols[2] = {0, bad};
        testing::internal::CaptureStdout();
        // EXPECT_THROW checks only the type, so the inner catch compares the text and then throws
        // again for the outer check.
        EXPECT_THROW(
            {
                try {
                    h.Encode(2, symbols, out);
                } catch (const char* e) {
                    EXPECT_STREQ(e, "RunTimeError");
                    throw;
                }
            },
            const char*);
        EXPECT_THROW(h.GetBitConsumption(symbols, 2), const char*);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find("symbol " + std::to_string(bad) + " outside the table's 3 entries"),
                  std::string::npos)
            << said;
    }
    testing::internal::CaptureStdout();
    // This set has a single table, so index 1 is already outside it.
    EXPECT_THROW(h.Select(1), const char*);
    testing::internal::GetCapturedStdout();
}

TEST(CHuff, SignedSymbolsMapBothWays) {
    // The position is the symbol: odd symbols are positive, (s + 1) / 2, and even ones are -s / 2,
    // so 5 stands for 3 and 6 for -3.
    const int values[7] = {0, 1, -1, 2, -2, 3, -3};
    for (int s = 0; s < 7; ++s) {
        EXPECT_EQ(CHuff::SignedValue(s), values[s]);
        EXPECT_EQ(CHuff::SignedSymbol(values[s]), s);
    }
    for (int v = -64; v <= 64; ++v)
        EXPECT_EQ(CHuff::SignedValue(CHuff::SignedSymbol(v)), v);
}

TEST(CHuff, ShowTblWritesEveryTable) {
    const CoreHuffSetInit& init = kCoreHuffSets[kHuffSetTMode];
    CHuff h(init.nTables, init.nEntries, init.pSet);
    ASSERT_TRUE(h.ShowTbl());
    std::ifstream in("HuffmanTable.dat");
    std::stringstream s;
    s << in.rdbuf();
    // Removed before the comparison, so that the file does not depend on how the check turns out.
    std::remove("HuffmanTable.dat");
    // Each line holds the signed value, the length and the code, which is why symbols 0 to 3
    // appear as 0, 1, -1 and 2.
    EXPECT_EQ(s.str(), "\nTable #0\n0\t1\t0\n1\t2\t2\n-1\t3\t6\n2\t3\t7\n"
                       "\nTable #1\n0\t2\t2\n1\t3\t6\n-1\t3\t7\n2\t1\t0\n"
                       "\nTable #2\n0\t3\t6\n1\t3\t7\n-1\t1\t0\n2\t2\t2\n");
}

TEST(CBlockCoder, HandWorkedCodes) {
    // Each value plus 1 is a base-3 digit, the first one least significant: {1, -1, 0, 1} has
    // digits 2, 0, 1, 2, so 2 + 0 + 9 + 54 = 65. Values beyond the levels are clamped: 5 counts as
    // 1, giving 2 + 3 + 9 + 27 = 41.
    CBlockCoder b(&kCoreBlockCodeInit[0]); // L = 3
    struct {
        int values[4];
        int code;
    } cases[] = {{{1, -1, 0, 1}, 65},
                 {{5, 0, 0, 0}, 41},
                 {{-1, -1, -1, -1}, 0},
                 {{1, 1, 1, 1}, 80},
                 {{-7, 9, -2, 2}, 0 + 2 * 3 + 0 * 9 + 2 * 27}};
    for (const auto& c : cases)
        EXPECT_EQ(b.Encode(c.values), c.code);
    int out[4];
    EXPECT_EQ(b.LookUp(65, out), 1);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{1, -1, 0, 1}));
    EXPECT_EQ(b.nLookUpFailed, 0);
}

TEST(CBlockCoder, LookUpOfAnOversizedCodeWarnsAndSetsTheFlag) {
    ReportCapture reports;
    CBlockCoder b(&kCoreBlockCodeInit[0]);
    int out[4];
    // Four base-3 digits make 81 codes, 0 to 80, so 81 is the first one too large.
    EXPECT_EQ(b.LookUp(81, out), 0);
    EXPECT_EQ(reports.err, "CBlockCoder::LookUp: block code look-up fail.\n");
    EXPECT_EQ(b.nLookUpFailed, 1);
    EXPECT_EQ(b.LookUp(80, out), 1); // the flag is never cleared
    EXPECT_EQ(b.nLookUpFailed, 1);
    EXPECT_EQ(b.LookUp(-1, out), 0);
    // The capture accumulates: the line from code 81 and the one from -1, with nothing added by
    // the good look-up of 80.
    EXPECT_EQ(reports.err, "CBlockCoder::LookUp: block code look-up fail.\n"
                           "CBlockCoder::LookUp: block code look-up fail.\n");
    EXPECT_EQ(reports.out, "");
}

TEST(CBlockCoder, EveryCodeOfEveryCoderRoundTrips) {
    for (int k = 0; k < kCoreBlockCoders; ++k) {
        ReportCapture reports;
        CBlockCoder b(&kCoreBlockCodeInit[k]);
        // c is the middle level; taking it off a digit from 0 to l - 1 gives values from -c to c.
        const int l = b.nLevels, c = (l - 1) / 2;
        EXPECT_EQ(b.nCount, 4);
        const int codes = l * l * l * l;
        EXPECT_LE(codes, 1 << b.nCodeBits);
        // Together with the check above, nCodeBits must be the smallest width that holds every
        // code: 3 levels give 81 codes, more than 64 and at most 128, hence 7 bits.
        EXPECT_GT(codes, 1 << (b.nCodeBits - 1));
        for (int code = 0; code < codes; ++code) {
            int v[4];
            ASSERT_EQ(b.LookUp(code, v), 1);
            int plain = code; // base-L digits, least significant first
            for (int p = 0; p < 4; ++p, plain /= l)
                ASSERT_EQ(v[p], plain % l - c) << l << " " << code;
            ASSERT_EQ(b.Encode(v), code);
        }
        int v[4];
        // codes is the first value past the range. The single message expected next also shows
        // that no look-up in the loop reported anything.
        EXPECT_EQ(b.LookUp(codes, v), 0);
        EXPECT_EQ(reports.err, "CBlockCoder::LookUp: block code look-up fail.\n"); // once, for the last
    }
}
