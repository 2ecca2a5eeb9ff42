// The XXCh slot's smoothed budget and the reservation of the extension slots behind the core.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/internal/EncSlots.h"

namespace {

using coreenc::EncSlotFrame;
using coreenc::ReserveExtensionSlots;
using coreenc::SmoothXXChBudget;

// Expected values: 0.99 x previous + 0.01 x (min + primary x Rext x 0.25 / (Rcore x extended) x
// (max - min)), held in [min, max], truncated.
TEST(EncSlots, TheXXChBudgetMovesOnePercentTowardsTheResidualShare) {
    struct Case {
        const char* name;
        int previous;
        float rcore, rext;
        int expected;
    };
    const Case cases[] = {
        // 5 x 40 x 0.25 / (100 x 2) = 0.25: target 4096 + 1024; 4055.04 + 51.2.
        {"share", 4096, 100.0f, 40.0f, 4106},
        // Everything silent: both sums count as 1, share 0.625, target 6656; 4950 + 66.56.
        {"all silent", 5000, 0.0f, 0.0f, 5016},
        // Silent primaries under loud extended channels: the share is huge, the budget the maximum.
        {"silent primaries", 5000, 0.0f, 1.0e6f, 8192},
        // Silent extended channels under loud primaries: the target is the minimum.
        {"silent extended", 4096, 1.0e9f, 0.0f, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int smoothed = c.previous;
        const int b = SmoothXXChBudget(smoothed, 4096, 8192, 5, 2, c.rcore, c.rext);
        EXPECT_EQ(b, c.expected);
        EXPECT_EQ(smoothed, c.expected);
    }
}

struct PackerFixture {
    std::vector<int> words = std::vector<int>(256, 0);
    CCmpCh packer{16};
    PackerFixture() {
        packer.pnBuffer = words.data();
        packer.nBufSizeWords = int(words.size());
        packer.ResetBuffer();
    }
    void PackBits(int bits) {
        for (; bits > 0; bits -= 10)
            packer.Pack1Word(std::min(bits, 10), 0x155u & ((1u << std::min(bits, 10)) - 1));
    }
};

// A frame of 400 bytes whose XXCh takes slot 1, with the given core-budget mode, fixed core bits,
// substream header bits and place of XXCh.
EncSlotFrame Frame(int mode, int coreBits, int headerBits, bool xxchInCore) {
    EncSlotFrame f;
    f.nFrameBytes = 400;
    f.nSubstreamHeaderBits = headerBits;
    f.nCoreFrameBits = coreBits;
    f.nCoreBudgetMode = mode;
    f.nAlignBits = 32;
    f.nXXChSlot = 1;
    f.bXXChInCore = xxchInCore;
    return f;
}

// A slot of less than 1 bit is skipped with fill 0; the XXCh slot inside the core substream is
// reserved even with budget 0: aligned to 32 bits behind the core's 40 bits (24 zero bits),
// starting at word 4, the alignment unit then taken from its budget into its fill count.
TEST(EncSlots, ASlotBelowOneBitIsNotReservedExceptXXChInTheCoreSubstream) {
    PackerFixture t;
    t.PackBits(40);
    EncSlotFrame f = Frame(1, 3200, 0, true);
    f.slot[1].nBudget = 0;
    f.slot[2].nBudget = 0;
    f.slot[2].nFillBits = 99;
    ReserveExtensionSlots(t.packer, f);
    EXPECT_TRUE(f.slot[1].bReserved);
    EXPECT_EQ(f.slot[1].nStartWord, 4);
    EXPECT_EQ(f.slot[1].nFillBits, 24 + 32);
    EXPECT_EQ(f.slot[1].nBudget, -32);
    EXPECT_EQ(f.slot[1].nAvailBytes, 400 - 8);
    EXPECT_FALSE(f.slot[2].bReserved);
    EXPECT_EQ(f.slot[2].nFillBits, 0);
    EXPECT_EQ(t.packer.nWordPtr, 4);

    // The same budgets with XXCh in a slot of its own: nothing is reserved.
    PackerFixture u;
    u.PackBits(40);
    f.bXXChInCore = false;
    f.slot[1] = f.slot[2] = coreenc::EncSlot{};
    f.slot[1].nFillBits = 7;
    ReserveExtensionSlots(u.packer, f);
    EXPECT_FALSE(f.slot[1].bReserved);
    EXPECT_EQ(f.slot[1].nFillBits, 0);
    EXPECT_FALSE(f.slot[2].bReserved);
}

// Fixed core of 1600 bits (100 16-bit words): the core ended at 100 bits, yet slot 1 starts at
// word 1600 / 16 = 100. Fill: 28 bits to the first 32-bit boundary (128), then 92 skipped words;
// 1600 is already aligned. Its bytes: 400 - 200 - 64 / 8 = 192. It holds ceil(320 / 16) = 20
// words; slot 2 (64 bits) follows at word 120, aligned already.
TEST(EncSlots, InTheFixedCoreModeSlotOneStartsWhereTheFixedCoreEnds) {
    PackerFixture t;
    t.PackBits(100);
    EncSlotFrame f = Frame(2, 1600, 64, false);
    f.slot[1].nBudget = 320;
    f.slot[2].nBudget = 64;
    ReserveExtensionSlots(t.packer, f);
    ASSERT_TRUE(f.slot[1].bReserved);
    EXPECT_EQ(f.slot[1].nStartWord, 100);
    EXPECT_EQ(f.slot[1].nFillBits, 28 + 92 * 16 + 32);
    EXPECT_EQ(f.slot[1].nAvailBytes, 192);
    EXPECT_EQ(f.slot[1].nBudget, 288);
    ASSERT_TRUE(f.slot[2].bReserved);
    EXPECT_EQ(f.slot[2].nStartWord, 120);
    EXPECT_EQ(f.slot[2].nFillBits, 32);
    EXPECT_EQ(f.slot[2].nAvailBytes, 400 - 240 - 8);
    EXPECT_EQ(t.packer.nWordPtr, 124);
    // In mode 1 slot 1 follows the core at the next boundary (word 8).
    PackerFixture u;
    u.PackBits(100);
    f.nCoreBudgetMode = 1;
    f.slot[1] = f.slot[2] = coreenc::EncSlot{};
    f.slot[1].nBudget = 320;
    ReserveExtensionSlots(u.packer, f);
    EXPECT_EQ(f.slot[1].nStartWord, 8);
    EXPECT_EQ(f.slot[1].nFillBits, 28 + 32);
}

} // namespace
