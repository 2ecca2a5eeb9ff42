// Side-information estimates of the core encoder against counts worked by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/CoreCodeTables.h"
#include "core/internal/EncSideBits.h"
#include "core/tests/EncTestFrames.h"

namespace {

using namespace coreenc;

// Two channels of 8 bands, 2 subframes of nSSC 2; SUBS 8 and 6, VQSUB 6 and 6; channel 1 joins
// channel 0; three predicted bands (two in channel 0, one in channel 1).
struct Frame : enctest::BookStore {
    Frame() : BookStore(2, 2, 8, 2) {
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

TEST(EncSideBits, FixedFieldsOfTheCoreCall) {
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
        // HCRC, the audio header's AHCRC (the packer writes it; without it a frame with CRCs
        // overruns its budget by 16 bits) and one SICRC per subframe.
        {"CRC", {.bCRC = true}, base + 16 + 16 + 2 * 16},
        {"DYNRNG", {.bDynRange = true}, base + 2 * 8},
        {"broadcast", {.bDynRange = true, .nMediaType = 3}, base},
        {"LFE", {.nLFF = 1}, base + 2 * (2 * 2 + 1) * 8},
        {"ASPF", {.bASPF = true}, base + 2 * 16},
        {"stamps and AUX", {.bTimeStamps = true, .bAuxData = true}, base + 32 + 6},
        {"down-mix of 2", {.bDownmix = true}, base},
    };
    for (const Case& c : cases) {
        Frame fr;
        EXPECT_EQ(GuessFixedBitUsage(fr.a, c.s, 2, 0), c.bits) << c.what;
    }
}

TEST(EncSideBits, FixedFieldsOfTheExtensionCall) {
    Frame fr;
    EncSideBitsSettings s;
    s.nLFF = 1; // the LFE belongs to the core call only
    s.bDownmix = true;
    // XCh header PCHS 3 + 46; one channel header 45; per subframe PMODE 6, joint book 3, DSYNC
    // 16; one predicted band.
    EXPECT_EQ(GuessFixedBitUsage(fr.a, s, 2, 1), 3 + 46 + 45 + 2 * (6 + 3 + 16) + 12);
    s.bCRC = true;
    EXPECT_EQ(GuessFixedBitUsage(fr.a, s, 2, 1), 3 + 46 + 16 + 45 + 2 * (6 + 3 + 16 + 16) + 12);
}

TEST(EncSideBits, SideBitsJoinCoreAndExtensionParts) {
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
    EXPECT_EQ(GuessSideBits(books, fr.a, s, 2, 0), fixed0 + tmode0 + scales0 + fixed1 + tmode1 + scales1);
    EXPECT_EQ(GuessSideBits(books, fr.a, s, 2, 1), fixed1 + tmode1 + scales1);
    s.nExtChannels = 0;
    EXPECT_EQ(GuessSideBits(books, fr.a, s, 2, 0),
              GuessFixedBitUsage(fr.a, s, 2, 0) + tmode0 + tmode1 + scales0 + scales1);
}

TEST(EncSideBits, FixedFieldsOfTheXXChCall) {
    // Channel 1 as the XXCh extension call: header of 10 bytes, mask width 6; set 0 of one
    // channel without down-mix (6 + 16 + 5), set 1 of two channels with down-mix masks 0x3 and
    // 0x5 (6 + 16 + 12 + 2 x 6 + 7 x 4): 80 + 27 + 74 = 181, no AHCRC. Channel header 45. Per
    // subframe PMODE 6, joint book 3 and one DSYNC per set (2 x 16); one predicted band.
    Frame fr;
    EncSideBitsSettings s;
    s.bXXCh = true;
    s.nXXChHeaderBytes = 10;
    s.nXXChMaskBits = 6;
    s.nXXChSets = 2;
    s.xxchSets[0].nChannels = 1;
    s.xxchSets[1].nChannels = 2;
    s.xxchSets[1].bDownmix = true;
    s.xxchSets[1].nDownmixMask[0] = 0x3;
    s.xxchSets[1].nDownmixMask[1] = 0x5;
    const int base = 181 + 45 + 2 * (6 + 3 + 32) + 12;
    EXPECT_EQ(GuessFixedBitUsage(fr.a, s, 2, 1), base);
    s.bXXChCRC = true; // 32 bits of set fields instead of 16
    EXPECT_EQ(GuessFixedBitUsage(fr.a, s, 2, 1), base + 2 * 16);
    s.bXXChCRC = false;
    s.bCRC = true; // SICRC per subframe, no AHCRC in the XXCh form
    EXPECT_EQ(GuessFixedBitUsage(fr.a, s, 2, 1), base + 2 * 16);
    s.bCRC = false;
    s.bASPF = true; // DSYNC per subsubframe
    EXPECT_EQ(GuessFixedBitUsage(fr.a, s, 2, 1), base + 2 * 32);
}

TEST(EncSideBits, FixedFieldsOfTheX96Call) {
    // Both channels in X96 mode, carried in the core substream: frame header 54 bits below
    // revision 8 (49 from 8 on); channel headers 15 + SEL widths of the X96 classes (24 for 10,
    // 12 for 6, none for 0); per subframe PMODE 8 + 6, joint book 3, DSYNC 16, no SSC/PSC, VQ,
    // down-mix, DYNRNG or LFE fields; three predicted bands.
    struct Case {
        const char* what;
        int revNo, selCount;
        int bits;
    } cases[] = {
        {"revision 3, 10 classes", 3, 10, 54 + 2 * 39 + 2 * (14 + 3 + 16) + 36},
        {"revision 8, 10 classes", 8, 10, 49 + 2 * 39 + 2 * (14 + 3 + 16) + 36},
        {"revision 3, 6 classes", 3, 6, 54 + 2 * 27 + 2 * (14 + 3 + 16) + 36},
        {"revision 3, no class", 3, 0, 54 + 2 * 15 + 2 * (14 + 3 + 16) + 36},
    };
    for (const Case& c : cases) {
        Frame fr;
        fr.f.bX96 = true;
        EncSideBitsSettings s;
        s.nX96RevNo = c.revNo;
        s.nX96SelCount = c.selCount;
        s.bDownmix = s.bDynRange = true; // core fields: not in X96
        s.nLFF = 2;
        s.nExtChannels = 1;
        EXPECT_EQ(GuessFixedBitUsage(fr.a, s, 2, 0), c.bits) << c.what;
    }
    // In the extension substream: header bytes, then 24 bits per set, 5 more at the 32-band
    // layout and 16 more with CRC; one DSYNC per set.
    Frame fr;
    fr.f.bX96 = true;
    EncSideBitsSettings s;
    s.bX96InCore = false;
    s.nX96HeaderBytes = 5;
    s.nX96Sets = 2;
    const int rest = 2 * 39 + 2 * (14 + 3 + 2 * 16) + 36;
    EXPECT_EQ(GuessFixedBitUsage(fr.a, s, 2, 0), 40 + 2 * 24 + rest);
    s.nX96BandLayout = 32;
    s.bX96CRC = true;
    EXPECT_EQ(GuessFixedBitUsage(fr.a, s, 2, 0), 40 + 2 * (24 + 5 + 16) + rest);
}

TEST(EncSideBits, SideBitsOfTheX96Call) {
    // X96 side bits are the fixed fields and one 6-bit scale per band below VQSUB (6 + 6 per
    // subframe), whatever ABITS and TMODE say; no TMODE codes. Without joint channels.
    const EncBooks books;
    Frame fr;
    fr.f.bX96 = true;
    fr.f.b7BitScales = true; // the core's table: X96 keeps its own 6-bit one
    fr.joinx[1] = 0;
    fr.tmode[fr.At(0, 0, 0)] = 2;
    fr.abits[fr.At(1, 1, 1)] = 0;
    EncSideBitsSettings s;
    const int fixed = 54 + 2 * 39 + 2 * (14 + 16) + 36;
    EXPECT_EQ(GuessFixedBitUsage(fr.a, s, 2, 0), fixed);
    EXPECT_EQ(GuessSideBits(books, fr.a, s, 2, 0), fixed + 2 * 12 * 6);
    EXPECT_EQ(fr.shuff[0], 5);
    EXPECT_EQ(fr.shuff[1], 5);
    // Linear X96 ABITS: the X96 width for every band below VQSUB, BHUFF 7.
    fr.f.nX96AbitsLinearBits = 3;
    EXPECT_EQ(LinearAbitsBits(fr.a, 2, 0), 2 * 12 * 3);
    EXPECT_EQ(fr.bhuff[0], 7);
    EXPECT_EQ(fr.bhuff[1], 7);
}

} // namespace
