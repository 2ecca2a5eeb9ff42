// Per-encode choices of the core encoder: frame geometry, limits by rate per channel and
// switches, and the minimum-ABITS table rows.
#include <gtest/gtest.h>

#include <string>

#include "core/EncCoreSetup.h"

namespace {

TEST(EncSetup, FrameGeometry)
{
    struct Case {
        int n, ssc, subframes;
        bool ok;
    } cases[] = {
        {256, 1, 1, true},  {512, 2, 1, true},  {1024, 4, 1, true}, {2048, 4, 2, true},
        {4096, 4, 4, true}, {3840, 3, 5, true}, {768, 0, 0, false}, {0, 0, 0, false},
    };
    for (const Case& c : cases) {
        int ssc = 0;
        int subframes = 0;
        EXPECT_EQ(CoreFrameGeometry(c.n, ssc, subframes), c.ok) << c.n;
        if (c.ok) {
            EXPECT_EQ(ssc, c.ssc) << c.n;
            EXPECT_EQ(subframes, c.subframes) << c.n;
        }
    }
    EXPECT_EQ(std::string(kUndeterminedSubframes),
              "Encoder::Encoder(): Undetermined subframe and subsubframe sizes.");
}

TEST(EncSetup, LimitsByRatePerChannelAndSwitches)
{
    struct Case {
        int rate, channels;
        bool reduced, huffScales, huffAbits;
        bool low;
        int largest, width;
        bool sevenBit, abitsBooks;
    } cases[] = {
        {153000 * 6, 6, false, false, false, true, 15, 4, false, false},   // 153 kbit/s
        {154000 * 6, 6, false, false, false, false, 24, 5, true, false},   // 154 kbit/s
        {154999 * 2, 2, false, false, false, false, 24, 5, true, false},
        {300000 * 2, 2, false, true, false, false, 24, 5, false, false},   // Huffman scales: 6-bit
        {300000 * 2, 2, true, false, true, false, 12, 4, true, true},      // reduced: ABITS books
        {300000 * 2, 2, false, false, true, false, 24, 5, true, false},    // books cannot carry 24
        {100000 * 2, 2, false, false, true, true, 15, 4, false, false},
    };
    for (const Case& c : cases) {
        const EncCoreLimits l = CoreLimits(c.rate, c.channels, c.reduced, c.huffScales, c.huffAbits);
        EXPECT_EQ(l.bLowRate, c.low) << c.rate;
        EXPECT_EQ(l.nLargestAbits, c.largest) << c.rate;
        EXPECT_EQ(l.nActiveCosts, c.largest + 1) << c.rate;
        EXPECT_EQ(l.nLinearAbitsBits, c.width) << c.rate;
        EXPECT_EQ(l.b7BitScales, c.sevenBit) << c.rate;
        EXPECT_EQ(l.bHuffAbits, c.abitsBooks) << c.rate;
    }
}

TEST(EncSetup, MinimumTableRows)
{
    const int core[][2] = {{256, 0}, {255, 1}, {128, 1}, {127, 2}, {0, 2}};
    for (const auto& c : core)
        EXPECT_EQ(CoreMinAbitsRow(c[0]), c[1]) << c[0];
    const int x96[][2] = {{0, 0}, {1499, 0}, {1500, 1}, {2499, 1}, {2500, 2}, {3499, 2}, {3500, 3}};
    for (const auto& c : x96)
        EXPECT_EQ(X96MinAbitsRow(c[0]), c[1]) << c[0];
}

}  // namespace
