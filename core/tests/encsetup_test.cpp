// Per-encode choices of the core encoder: frame geometry, limits by rate per channel and
// switches, and the minimum-ABITS table rows.
#include <gtest/gtest.h>

#include <string>

#include "core/CoreCodeTables.h"
#include "core/internal/EncCoreSetup.h"
#include "core/internal/EncPrmCh.h"
#include "core/tests/EncTestFrames.h"

namespace {

using namespace coreenc;

// The accepted lengths are 256 x SSC x subframes samples: 3840 = 256 x 3 x 5. Matching that
// product is not enough, since 768 = 256 x 3 x 1 is refused, and so is a length of zero.
TEST(EncSetup, FrameGeometry) {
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
        // On refusal only the return value is checked, so a caller must not rely on the two
        // outputs then.
        if (c.ok) {
            EXPECT_EQ(ssc, c.ssc) << c.n;
            EXPECT_EQ(subframes, c.subframes) << c.n;
        }
    }
    EXPECT_EQ(std::string(kUndeterminedSubframes),
              "Encoder::Encoder(): Undetermined subframe and subsubframe sizes.");
}

// The rate passed in is the total over the channels, so each row multiplies the per-channel rate
// by the channel count. The low-rate limit lies between 153 and 154 kbit/s per channel; below it
// the largest ABITS is 15 and both 7-bit scales and ABITS books stay off, whatever the Huffman
// switch asks.
TEST(EncSetup, LimitsByRatePerChannelAndSwitches) {
    struct Case {
        int rate, channels;
        bool reduced, huffScales, huffAbits;
        bool low;
        int largest, width;
        bool sevenBit, abitsBooks;
    } cases[] = {
        {153000 * 6, 6, false, false, false, true, 15, 4, false, false}, // 153 kbit/s
        {154000 * 6, 6, false, false, false, false, 24, 5, true, false}, // 154 kbit/s
        {154999 * 2, 2, false, false, false, false, 24, 5, true, false},
        {300000 * 2, 2, false, true, false, false, 24, 5, false, false}, // Huffman scales: 6-bit
        {300000 * 2, 2, true, false, true, false, 12, 4, true, true},    // reduced: ABITS books
        {300000 * 2, 2, false, false, true, false, 24, 5, true, false},  // books cannot carry 24
        {100000 * 2, 2, false, false, true, true, 15, 4, false, false},
    };
    for (const Case& c : cases) {
        const EncCoreLimits l = CoreLimits(c.rate, c.channels, c.reduced, c.huffScales, c.huffAbits);
        EXPECT_EQ(l.bLowRate, c.low) << c.rate;
        EXPECT_EQ(l.nLargestAbits, c.largest) << c.rate;
        // ABITS 0 has a cost entry too, hence one more than the largest index: 15 gives 16
        // entries, 24 gives 25.
        EXPECT_EQ(l.nActiveCosts, c.largest + 1) << c.rate;
        // The linear width has to hold the largest index: 12 and 15 fit in 4 bits, 24 needs 5.
        EXPECT_EQ(l.nLinearAbitsBits, c.width) << c.rate;
        EXPECT_EQ(l.b7BitScales, c.sevenBit) << c.rate;
        EXPECT_EQ(l.bHuffAbits, c.abitsBooks) << c.rate;
    }
}

// The two selectors run in opposite directions. The core row rises as its argument falls, with
// steps at 256 and 128; the X96 row rises with its argument, with steps at 1500, 2500 and 3500.
// Values on both sides of each step catch a comparison that is off by one.
TEST(EncSetup, MinimumTableRows) {
    const int core[][2] = {{256, 0}, {255, 1}, {128, 1}, {127, 2}, {0, 2}};
    for (const auto& c : core)
        EXPECT_EQ(CoreMinAbitsRow(c[0]), c[1]) << c[0];
    const int x96[][2] = {{0, 0}, {1499, 0}, {1500, 1}, {2499, 1}, {2500, 2}, {3499, 2}, {3500, 3}};
    for (const auto& c : x96)
        EXPECT_EQ(X96MinAbitsRow(c[0]), c[1]) << c[0];
}

// A 5.1 layout: AMODE 9 (centre, front pair, surround pair), defaults 29, centre 20/16,
// surround 24/20, no joint coding unless a case sets it.
EncLayoutSettings FiveOne() {
    // Fields not set here keep the struct's own defaults, and the cases below change only what
    // they test.
    EncLayoutSettings s;
    s.nAMODE = 9;
    s.nPrimary = 5;
    s.nSubs = s.nVqsub = 29;
    s.nCentreSubs = 20;
    s.nCentreVqsub = 16;
    s.nSurroundSubs = 24;
    s.nSurroundVqsub = 20;
    return s;
}

TEST(EncSetup, LayoutOfFiveOne) {
    EncLayout l;
    EncLayoutSettings s = FiveOne();
    s.nSurroundJoint = 14;
    ASSERT_EQ(LayoutSubbands(s, l), nullptr);
    // Channels are indexed centre 0, front pair 1 and 2, surround pair 3 and 4. A join value is
    // the source index plus one, so that 0 can mean not joined: the right surround's 4 names
    // channel 3. The joined channel's SUBS and VQSUB both drop to the joint start, 14.
    const int subs[5] = {20, 29, 29, 24, 14}, vqsub[5] = {16, 29, 29, 20, 14}, joinx[5] = {0, 0, 0, 0, 4};
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(l.nSubs[c], subs[c]) << c;
        EXPECT_EQ(l.nVqsub[c], vqsub[c]) << c;
        EXPECT_EQ(l.nJoinx[c], joinx[c]) << c;
        EXPECT_FALSE(l.bX96Joint[c]);
    }
    EXPECT_EQ(l.nSurroundFirst, 3);
    // 64 stands for no X96 joint coding; it becomes 32 when the budget forces joining.
    EXPECT_EQ(l.nX96JointStart, 64);
    // Overrides above 31 select the defaults; a front joint start of 32 or more joins nothing.
    s = FiveOne();
    // Each override falls back on its own: surround VQSUB is left at 20 here and stays 20, while
    // surround SUBS returns to 29.
    s.nCentreSubs = s.nCentreVqsub = s.nSurroundSubs = 32;
    s.nFrontJoint = 32;
    ASSERT_EQ(LayoutSubbands(s, l), nullptr);
    EXPECT_EQ(l.nSubs[0], 29);
    EXPECT_EQ(l.nVqsub[0], 29);
    EXPECT_EQ(l.nSubs[4], 29);
    EXPECT_EQ(l.nVqsub[4], 20);
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(l.nJoinx[c], 0);
    // A front joint start below 32: the right front channel joins the left from there.
    s.nFrontJoint = 12;
    ASSERT_EQ(LayoutSubbands(s, l), nullptr);
    EXPECT_EQ(l.nJoinx[2], 2);
    EXPECT_EQ(l.nSubs[2], 12);
    EXPECT_EQ(l.nVqsub[2], 12);
}

TEST(EncSetup, LayoutOfExtendedChannelsAndX96) {
    EncLayout l;
    EncLayoutSettings s = FiveOne();
    s.nExtChannels = 1; // XCh: joins the left surround channel
    s.nExtJoint = 10;
    ASSERT_EQ(LayoutSubbands(s, l), nullptr);
    // The extended channels follow the five primary ones, so the first has index 5; its source is
    // again index 3 plus one.
    EXPECT_EQ(l.nJoinx[5], 4);
    EXPECT_EQ(l.nSubs[5], 10);
    s.bXXCh = true; // XXCh: not joined
    ASSERT_EQ(LayoutSubbands(s, l), nullptr);
    EXPECT_EQ(l.nJoinx[5], 0);
    s.nExtChannels = 2; // the second joins the first
    ASSERT_EQ(LayoutSubbands(s, l), nullptr);
    EXPECT_EQ(l.nJoinx[6], 6);
    EXPECT_EQ(l.nJoinx[5], 0);
    // X96: threshold 1024 x 160000 x 64 / (96000 x 64) = 1706.7 bits per channel.
    EncLayoutSettings x = FiveOne();
    x.nSamplesAtInputRate = 1024;
    x.nInputRate = 96000;
    // The budget covers all five channels: 5 x 1706 = 8530 is under the limit of about 8533, 5 x
    // 1707 = 8535 is over it. Only the right channel of each pair is joined.
    x.dX96Budget = 5 * 1706.0;
    ASSERT_EQ(LayoutSubbands(x, l), nullptr);
    EXPECT_TRUE(l.bX96Joint[2]);
    EXPECT_TRUE(l.bX96Joint[4]);
    EXPECT_FALSE(l.bX96Joint[1]);
    EXPECT_EQ(l.nX96JointStart, 32);
    x.dX96Budget = 5 * 1707.0;
    ASSERT_EQ(LayoutSubbands(x, l), nullptr);
    EXPECT_FALSE(l.bX96Joint[2]);
    EXPECT_EQ(l.nX96JointStart, 64);
}

// Refusals come in two forms: conflicting settings return a text, where success returns null,
// while a source channel with too few bands prints its details to stdout and throws a string.
TEST(EncSetup, LayoutRefusals) {
    EncLayout l;
    EncLayoutSettings amode3;
    amode3.nAMODE = 3;
    amode3.nSUMF = 1;
    EncLayoutSettings front = FiveOne();
    front.nSUMF = 1;
    front.nFrontJoint = 10;
    EncLayoutSettings surround = FiveOne();
    surround.nSUMS = 1;
    surround.nSurroundJoint = 10;
    struct Case {
        const EncLayoutSettings* settings;
        const char* text;
    } cases[] = {
        {&amode3, "CEncoder::CEncode(): When AMODE=3, the left and right channels are already "
                  "sum/difference encoded, so can not turn the front sum/difference mode on."},
        {&front, "CEncoder::CEncode(): ERROR in configuration of FRONT channels, sum/diff and "
                 "joint intensity coding do not mix."},
        {&surround, "CEncoder::CEncode(): ERROR in configuration of SURROUNDING channels: "
                    "sum/diff and joint intensity coding do not mix."},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(LayoutSubbands(*c.settings, l), c.text);
    EncLayoutSettings s;
    // A joint channel with as many active bands as its source.
    s = FiveOne();
    s.nSubs = 16;
    s.nFrontJoint = 20;
    // Capture has to start before the call, and the exception has to be caught here so that the
    // captured text is still collected below.
    testing::internal::CaptureStdout();
    std::string thrown;
    try {
        LayoutSubbands(s, l);
    } catch (const char* text) {
        thrown = text;
    }
    EXPECT_EQ(thrown, "EncoderConfigError");
    // The channel numbers in this message are plain indexes, 1 and 2 for the front pair, unlike
    // the join values, which are one higher.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CEncoder::CEncoder() --- Joint intensity coding set up error:\n"
              "Number of active subbands in source channel #1 = 16 is smaller than that (20) in "
              "the joint channel #2");
}

TEST(EncSetup, PrimaryChannelRecordAndDefaults) {
    struc_KTLPrmChs_IO prm;
    CPrmCh_Init_PrmChs_IO(&prm, 96000, 20250, 24000, 0);
    // The expected band counts follow frequency x 128 / sample rate: 20250 x 128 / 96000 = 27 and
    // 24000 x 128 / 96000 = 32. At 48000 the latter doubles to 64.
    EXPECT_EQ(prm.nCoreBands64, 27);
    EXPECT_EQ(prm.nX96Top, 32);
    EXPECT_EQ(prm.pMinAbits[1], kCoreMinAbits[1]);
    EXPECT_EQ(prm.pMinAbitsD[0], 7);
    EXPECT_EQ(prm.pX96MinAbits[3], kCoreX96MinAbits[3]);
    EXPECT_EQ(prm.fShapingWeight[19], 1.0f);
    EXPECT_FLOAT_EQ(prm.fShapingWeight[20], 0.63f);
    // The record keeps this 48000 setup for the loop below, where 64 is also the value CPrmCh
    // returns.
    CPrmCh_Init_PrmChs_IO(&prm, 48000, 20250, 24000, 0);
    EXPECT_EQ(prm.nX96Top, 64);

    enctest::BookStore bs(2, 3, 32, 2);
    std::vector<int> configSubs(3, 0);
    std::vector<float> thresholds(3 * 32, 0.0f);
    struct Case {
        bool sevenBit;
        int width, shuff, bhuff;
    } cases[] = {{true, 5, 6, 6}, {false, 4, 5, 5}};
    for (const Case& c : cases) {
        bs.f.b7BitScales = c.sevenBit;
        bs.f.nAbitsLinearBits = c.width;
        // Values that differ from the expected ones are planted before each pass, so the checks
        // prove that the call resets them.
        bs.subs[1] = bs.vqsub[1] = 7;
        bs.joinx[1] = 2;
        EXPECT_EQ(CPrmCh(&prm, bs.f, configSubs.data(), thresholds.data(), 2.0f, 1), 64);
        EXPECT_EQ(bs.subs[1], 32);
        EXPECT_EQ(bs.vqsub[1], 32);
        EXPECT_EQ(configSubs[1], 32);
        EXPECT_EQ(bs.joinx[1], 0);
        EXPECT_EQ(bs.thuff[1], 3);
        EXPECT_EQ(bs.shuff[1], c.shuff);
        EXPECT_EQ(bs.bhuff[1], c.bhuff);
        // One row per subframe, three channels wide; both subframes must get the channel's scale
        // book.
        EXPECT_EQ(bs.joinShuff[0 * 3 + 1], c.shuff);
        EXPECT_EQ(bs.joinShuff[1 * 3 + 1], c.shuff);
        // Ten entries per channel, so channel 1 starts at 10. Each is the highest value of its
        // field: one of 1 bit, four of 2 and five of 3, 24 bits in all.
        const int sel[10] = {1, 3, 3, 3, 3, 7, 7, 7, 7, 7};
        for (int a = 0; a < 10; ++a)
            EXPECT_EQ(bs.sel[10 + a], sel[a]);
        EXPECT_EQ(bs.thuff[0], -1); // other channels untouched
        // Thresholds lie in rows of 32 bands per channel. Both passes expect the same numbers, so
        // the call must overwrite them, not add to them.
        EXPECT_FLOAT_EQ(thresholds[32 + 0], 8.0f);
        EXPECT_FLOAT_EQ(thresholds[32 + 19], 16.0f);
        EXPECT_EQ(thresholds[0], 0.0f);
    }
}

} // namespace
