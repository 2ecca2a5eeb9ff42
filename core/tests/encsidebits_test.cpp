// Side-information estimates of the core encoder against counts worked by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/CoreCodeTables.h"
#include "core/EncSideBits.h"
#include "core/tests/EncTestFrames.h"

namespace {

using namespace coreenc;

// Two channels of 8 bands, 2 subframes of nSSC 2; SUBS 8 and 6, VQSUB 6 and 6; channel 1 joins
// channel 0; three predicted bands (two in channel 0, one in channel 1).
struct Frame : enctest::BookStore {
    Frame() : BookStore(2, 2, 8, 2)
    {
        std::fill(abits.begin(), abits.end(), 2);
        std::fill(scale.begin(), scale.end(), 10);
        subs[1] = 6;
        vqsub[0] = vqsub[1] = 6;
        joinx[1] = 1;
        pmode[At(0, 0, 1)] = 1;
        pmode[At(1, 0, 7)] = 1;
        pmode[At(1, 1, 2)] = 1;
    }
};

TEST(EncSideBits, FixedFieldsOfTheCoreCall)
{
    // Header SYNC..DIALNORM 120 + SUBFS 4 + PCHS 3 - 16 without CRC = 111; channel headers
    // 2 x (21 + 24 SEL bits); per subframe SSC + PSC 5, PMODE 8 + 6, joint book 3, VQ bands
    // 10 x 2, DSYNC 16; 12 per predicted band.
    const int base = 111 + 90 + 2 * (5 + 14 + 3 + 20 + 16) + 3 * 12;
    struct Case {
        const char* what;
        EncSideBitsSettings s;
        int bits;
    } cases[] = {
        {"plain", {}, base},
        {"CRC", {true, false, false, 0, 0, false, false, false, 0}, base + 16 + 2 * 16},
        {"DYNRNG", {false, false, true, 0, 0, false, false, false, 0}, base + 2 * 8},
        {"broadcast", {false, false, true, 3, 0, false, false, false, 0}, base},
        {"LFE", {false, false, false, 0, 1, false, false, false, 0}, base + 2 * (2 * 2 + 1) * 8},
        {"ASPF", {false, false, false, 0, 0, true, false, false, 0}, base + 2 * 16},
        {"stamps and AUX", {false, false, false, 0, 0, false, true, true, 0}, base + 32 + 6},
        {"down-mix of 2", {false, true, false, 0, 0, false, false, false, 0}, base},
    };
    for (const Case& c : cases) {
        Frame fr;
        EXPECT_EQ(GuessFixedBitUsage(fr.a, c.s, 2, 0), c.bits) << c.what;
    }
}

TEST(EncSideBits, FixedFieldsOfTheExtensionCall)
{
    Frame fr;
    EncSideBitsSettings s;
    s.nLFF = 1;  // the LFE belongs to the core call only
    s.bDownmix = true;
    // XCh header PCHS 3 + 46; one channel header 45; per subframe PMODE 6, joint book 3, DSYNC
    // 16; one predicted band.
    EXPECT_EQ(GuessFixedBitUsage(fr.a, s, 2, 1), 3 + 46 + 45 + 2 * (6 + 3 + 16) + 12);
    s.bCRC = true;
    EXPECT_EQ(GuessFixedBitUsage(fr.a, s, 2, 1), 3 + 46 + 16 + 45 + 2 * (6 + 3 + 16 + 16) + 12);
}

TEST(EncSideBits, SideBitsJoinCoreAndExtensionParts)
{
    const EncBooks books;
    Frame fr;
    EncSideBitsSettings s;
    s.nExtChannels = 1;
    // Linear codes: TMODE 2 bits per coded band with bits (nSSC 2), scales 6 bits each.
    const int tmode0 = 2 * 2 * 6, scales0 = 6 * (2 * 6 + 2 * 2);
    // Channel 1's joint scales: bands 6 and 7 of each subframe, index 0, each at the shortest
    // code of symbol 0 among the scale books.
    const CoreHuffSetInit& set = kCoreHuffSets[kHuffSetScale];
    int shortest = set.pSet[0];
    for (int j = 1; j < set.nTables; ++j)
        shortest = std::min(shortest, set.pSet[2 * set.nEntries * j]);
    const int tmode1 = 2 * 2 * 6, scales1 = 6 * (2 * 6) + 2 * 2 * shortest;
    const int fixed0 = GuessFixedBitUsage(fr.a, s, 1, 0);
    const int fixed1 = GuessFixedBitUsage(fr.a, s, 2, 1);
    EXPECT_EQ(GuessSideBits(books, fr.a, s, 2, 0), fixed0 + tmode0 + scales0 + fixed1 + tmode1 +
                                                      scales1);
    EXPECT_EQ(GuessSideBits(books, fr.a, s, 2, 1), fixed1 + tmode1 + scales1);
    s.nExtChannels = 0;
    EXPECT_EQ(GuessSideBits(books, fr.a, s, 2, 0),
              GuessFixedBitUsage(fr.a, s, 2, 0) + tmode0 + tmode1 + scales0 + scales1);
}

}  // namespace
