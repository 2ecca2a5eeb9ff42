// Bit allocation of the core encoder: minimum ABITS, water-filling worked by hand (order,
// ties, saturation, budgets at and beyond the limit), the linear side-information counts and
// the bits left against plain counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/CoreCodeTables.h"
#include "core/internal/EncBitAlloc.h"
#include "core/tests/EncTestFrames.h"

namespace {

using namespace coreenc;

// Two channels of 8 bands, nSSC 1 unless changed, each channel with its minimum-ABITS table.
struct Frame : enctest::BookStore {
    int table[2][8] = {};
    const int* tables[2] = {table[0], table[1]};
    explicit Frame(int subframes, int nssc = 1) : BookStore(subframes, 2, 8, nssc) { a.pMinTable = tables; }
};

EncAllocTables CoreTables(int nssc, int highest) {
    EncAllocTables t;
    MakeCoreAllocTables(nssc, highest, t);
    return t;
}

TEST(EncAlloc, CoreTablesScaleTheCostsBySubsubframes) {
    const EncAllocTables t = CoreTables(4, 24);
    const int costs[8] = {14, 6, 4, 2, 4, 4, 4, 2};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(t.nStepCost[i], 4 * costs[i]);
    EXPECT_EQ(t.nStepCost[25], 32);
    EXPECT_DOUBLE_EQ(t.dPowerFactor[3], 0.7071067811865476);
}

TEST(EncAlloc, X96TablesAndMinimum) {
    EncAllocTables t;
    MakeX96AllocTables(4, 15, t); // nSSC 4: 2 vector indices per subframe
    EXPECT_EQ(t.nStepCost[0], 20);
    EXPECT_EQ(t.nStepCost[1], 14 * 4 - 20);
    EXPECT_EQ(t.nStepCost[2], 6 * 4);
    EXPECT_EQ(t.nStepCost[26], 32);
    EXPECT_DOUBLE_EQ(t.dPowerFactor[0], 0.35439715335448);
    EXPECT_DOUBLE_EQ(t.dPowerFactor[1], 0.08838834764831845);
    EXPECT_TRUE(t.bX96);
    MakeX96AllocTables(1, 15, t);
    EXPECT_EQ(t.nStepCost[0], 10);
    EXPECT_EQ(t.nStepCost[1], 4);
    // The minimum scales the power by the factors of its steps.
    Frame fr(1, 4);
    fr.vqsub[0] = 2;
    fr.vqsub[1] = 0;
    fr.table[0][0] = 2;
    fr.table[0][1] = 0;
    fr.power[fr.At(0, 0, 0)] = 1000.0f;
    fr.power[fr.At(0, 0, 1)] = 1000.0f;
    MakeX96AllocTables(4, 15, t);
    EXPECT_EQ(AllocMinBits(fr.a, t, 2, 0), 20 + 36);
    EXPECT_FLOAT_EQ(fr.power[fr.At(0, 0, 0)], float(float(1000.0f * 0.35439715335448) * 0.08838834764831845));
    EXPECT_EQ(fr.power[fr.At(0, 0, 1)], 1000.0f);
}

TEST(EncAlloc, MinimumTablesOfCoreAndExtensionChannels) {
    static const int core[32] = {}, d[32] = {};
    struct Case {
        const char* what;
        float extPower; // per band of the XCh channel (core channels 1 per band)
        int frameBytes;
        bool es;
        int extSubs; // the XCh channel's SUBS now (laid out with 8)
        const int* coreWant;
        const int* extWant;
    } cases[] = {
        {"loud XCh", 1000.0f, 2000, false, 8, d, core},
        {"small frame", 1000.0f, 1000, false, 8, core, core},
        {"ES", 1000.0f, 2000, true, 8, core, core},
        {"silent XCh", 0.0f, 2000, false, 8, core, d},
        {"silent XCh grown", 0.0f, 2000, false, 14, core, core},
        {"comparable", 1.0f, 2000, false, 8, core, core},
    };
    for (const Case& c : cases) {
        enctest::BookStore bs(1, 3, 8, 1);
        for (int ch = 0; ch < 3; ++ch)
            bs.vqsub[ch] = 4;
        bs.subs[2] = c.extSubs;
        for (int k = 0; k < 4; ++k) {
            bs.power[bs.At(0, 0, k)] = bs.power[bs.At(0, 1, k)] = 1.0f;
            bs.power[bs.At(0, 2, k)] = c.extPower;
        }
        EncMinTableChoice choice;
        choice.pCoreTable = core;
        choice.pTableD = d;
        choice.nExtChannels = 1;
        choice.nFrameBytes = c.frameBytes;
        choice.bES = c.es;
        choice.nLastConfigSubs = 8;
        const int* tables[3] = {};
        ChooseMinAbitsTables(bs.a, choice, 3, 0, tables);
        EXPECT_EQ(tables[0], c.coreWant) << c.what;
        EXPECT_EQ(tables[1], c.coreWant) << c.what;
        EXPECT_EQ(tables[2], c.extWant) << c.what;
    }
    // XXCh in its own substream: by its rate per channel, 4000 bits x 48000 / 512 = 375 kbit/s.
    enctest::BookStore bs(1, 3, 8, 1);
    EncMinTableChoice choice;
    choice.nExtChannels = 1;
    choice.bXXChOwnSubstream = true;
    choice.nFrameBits = 4000;
    const int* tables[3] = {};
    ChooseMinAbitsTables(bs.a, choice, 3, 2, tables);
    EXPECT_EQ(tables[2], kCoreMinAbits[0]);
    choice.nFrameBits = 2000; // 187 kbit/s
    ChooseMinAbitsTables(bs.a, choice, 3, 2, tables);
    EXPECT_EQ(tables[2], kCoreMinAbits[1]);
    choice.nFrameBits = 1000; // 93 kbit/s
    ChooseMinAbitsTables(bs.a, choice, 3, 2, tables);
    EXPECT_EQ(tables[2], kCoreMinAbits[2]);
    EXPECT_EQ(tables[0], nullptr);
}

TEST(EncAlloc, MinimumAllocationGivesPredictedBandsAtLeastOne) {
    Frame fr(2);
    fr.vqsub[0] = 4;
    fr.vqsub[1] = 2;
    const int entries[4] = {3, 0, 0, 1};
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 4; ++k)
            fr.table[c][k] = entries[k];
    fr.pmode[fr.At(0, 0, 1)] = 1; // entry 0 with PMODE 1: ABITS 1
    fr.abits[fr.At(0, 0, 6)] = 9; // above VQSUB: untouched
    const EncAllocTables t = CoreTables(1, 24);
    // Channel 0: 3 (14 + 6 + 4), 1 (14) in subframe 0, 0, 1 (14); channel 1: 3, 0 per subframe.
    const int expected = 2 * (24 + 14) + 14 + 2 * 24;
    EXPECT_EQ(AllocMinBits(fr.a, t, 2, 0), expected);
    EXPECT_EQ(fr.abits[fr.At(0, 0, 1)], 1);
    EXPECT_EQ(fr.abits[fr.At(1, 0, 1)], 0);
    EXPECT_EQ(fr.abits[fr.At(1, 0, 0)], 3);
    EXPECT_EQ(fr.abits[fr.At(0, 0, 6)], 9);
    EXPECT_EQ(fr.minCopy[(0 * 2 + 0) * 64 + 1], 1);
    EXPECT_EQ(fr.minCopy[(1 * 2 + 1) * 64 + 0], 3);
    EXPECT_EQ(fr.minCopy[(1 * 2 + 1) * 64 + 2], -1); // above VQSUB
}

TEST(EncAlloc, WaterFillingRaisesTheHighestPriorityUntilTheBudgetEnds) {
    // One subframe, bands A (power 100) and B (50) of channel 0 and two silent bands of
    // channel 1: A costs 14 (priority 8.84), B 14 (4.42), then A's next step (6) exceeds the
    // 2 bits left.
    Frame fr(1);
    fr.vqsub[0] = 2;
    fr.vqsub[1] = 2;
    fr.power[fr.At(0, 0, 0)] = 100.0f;
    fr.power[fr.At(0, 0, 1)] = 50.0f;
    const EncAllocTables t = CoreTables(1, 24);
    EXPECT_EQ(WaterFillSbFrm(fr.a, t, 2, 0, 30), 2);
    EXPECT_EQ(fr.abits[fr.At(0, 0, 0)], 1);
    EXPECT_EQ(fr.abits[fr.At(0, 0, 1)], 1);
    EXPECT_EQ(fr.abits[fr.At(0, 1, 0)], 0);
    // Equal priorities: the first in channel-then-band order is raised first.
    Frame tie(1);
    tie.vqsub[0] = 2;
    tie.vqsub[1] = 2;
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 2; ++k)
            tie.power[tie.At(0, c, k)] = 7.0f;
    EXPECT_EQ(WaterFillSbFrm(tie.a, t, 2, 0, 14 + 13), 13);
    EXPECT_EQ(tie.abits[tie.At(0, 0, 0)], 1);
    EXPECT_EQ(tie.abits[tie.At(0, 0, 1)], 0);
    EXPECT_EQ(tie.abits[tie.At(0, 1, 0)], 0);
}

// The water-filling as plainly as it can be said: per subframe, a scan of every coded band from
// the first for the strictly highest priority above -1000 (band 0 when none), raised one step at a
// time until a step does not fit, or marked -1 once at the highest ABITS.
int PlainWaterFill(enctest::BookStore& fr, const EncAllocTables& t, int end, int first, int budget) {
    if (budget < 1) return budget;
    int running = budget % fr.nSub;
    int saturated = 0;
    for (int s = 0; s < fr.nSub; ++s) {
        running += budget / fr.nSub;
        std::vector<int> at;
        std::vector<double> p;
        for (int c = first; c < end; ++c)
            for (int k = fr.f.nFirstBand; k < fr.vqsub[c]; ++k) {
                at.push_back(fr.At(s, c, k));
                p.push_back(fr.power[fr.At(s, c, k)]);
            }
        while (running >= 1 && saturated < int(at.size()) * fr.nSub - 3 && !at.empty()) {
            size_t best = 0;
            double top = -1000.0;
            for (size_t i = 0; i < p.size(); ++i)
                if (p[i] > top) top = p[i], best = i;
            int& abits = fr.abits[at[best]];
            if (abits >= t.nHighestAbits) {
                p[best] = -1.0;
                ++saturated;
            } else if (t.nStepCost[abits] > running) {
                break;
            } else {
                running -= t.nStepCost[abits];
                p[best] *= t.dPowerFactor[abits];
                ++abits;
            }
        }
    }
    return running;
}

TEST(EncAlloc, WaterFillingChoosesAsAPlainScanDoes) {
    // Random frames of 1 to 3 channels, 1 to 30 bands and 1 to 4 subframes: powers from a few
    // values (many exact ties), zeros, NaN and infinity now and then; starting ABITS up to
    // beyond the highest; budgets from a few bits to several times what the frame can take.
    uint32_t seed = 2024;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    const float values[] = {0.0f,
                            1.0f,
                            3.0f,
                            7.5f,
                            1e6f,
                            2e-3f,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity()};
    for (int trial = 0; trial < 300; ++trial) {
        const int subframes = 1 + int(next(4)), channels = 1 + int(next(3)), bands = 1 + int(next(30));
        const int highest = trial % 3 == 0 ? 3 : 24;
        const EncAllocTables t = CoreTables(1 + int(next(2)), highest);
        enctest::BookStore a(subframes, channels, bands, 1), b(subframes, channels, bands, 1);
        for (int c = 0; c < channels; ++c)
            a.vqsub[c] = b.vqsub[c] = int(next(uint32_t(bands + 1)));
        for (size_t i = 0; i < a.power.size(); ++i) {
            const uint32_t pick = next(100);
            a.power[i] = b.power[i] = pick < 2 ? values[6 + pick] : values[pick % 6] * float(1 + next(3));
            a.abits[i] = b.abits[i] = int(next(uint32_t(highest + 2)) / 2);
        }
        const int budget = int(next(20000)) - 10;
        const int first = channels > 1 ? int(next(2)) : 0;
        SCOPED_TRACE(trial);
        ASSERT_EQ(WaterFillSbFrm(a.a, t, channels, first, budget),
                  PlainWaterFill(b, t, channels, first, budget));
        ASSERT_EQ(a.abits, b.abits);
    }
}

TEST(EncAlloc, SaturationCountsOverTheWholeFrame) {
    // Channel 0 alone, 4 equal bands, highest ABITS 1, 2 subframes, 1000 bits (500 each).
    // Subframe 0 raises the 4 bands (56 bits), then meets each at the highest ABITS (counter
    // 1..4) and band 0 once more (5 = 4 x 2 - 3): it ends with 444 left. The counter is not
    // reset, so subframe 1 spends nothing: 944 come back.
    const EncAllocTables t = CoreTables(1, 1);
    for (int budget : {1000, 1001}) { // an odd bit starts the first subframe
        Frame fr(2);
        fr.vqsub[0] = 4;
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < 4; ++k)
                fr.power[fr.At(s, 0, k)] = 1.0f;
        EXPECT_EQ(WaterFillSbFrm(fr.a, t, 1, 0, budget), 944 + budget - 1000);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(fr.abits[fr.At(0, 0, k)], 1);
            EXPECT_EQ(fr.abits[fr.At(1, 0, k)], 0);
        }
    }
}

TEST(EncAlloc, BudgetsAtAndBeyondTheLimit) {
    const EncAllocTables t = CoreTables(1, 24);
    for (int budget : {0, -10000}) {
        Frame fr(1);
        fr.power[0] = 1.0e6f;
        EXPECT_EQ(WaterFillSbFrm(fr.a, t, 2, 0, budget), budget);
        EXPECT_EQ(fr.abits[0], 0);
    }
    const std::string head = "\n\nCEncoder::WaterFillSbFrm():\n\tBit rate too low to satisfy minimum bit "
                             "allocation.\n\tConsider turn on joint intensity coding\n\t\t and/or \n\tReduce "
                             "the number of active subbands.\n\tThis occured when encoding ";
    EncAllocTables x96;
    MakeX96AllocTables(2, 15, x96);
    struct Case {
        const EncAllocTables* tables;
        std::string tail;
    } cases[] = {
        {&t, "core audio (up to 48 kHz).\n"},
        {&x96, "the upper band (up to 48 kHz) of \n\textended audio (up to 96 kHz).\n"},
    };
    for (const Case& c : cases) {
        Frame fr(1);
        testing::internal::CaptureStdout();
        bool thrown = false;
        try {
            WaterFillSbFrm(fr.a, *c.tables, 2, 0, -10001);
        } catch (const char* text) {
            thrown = std::string(text) == "RunTimeError";
        }
        EXPECT_TRUE(thrown);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), head + c.tail);
    }
}

TEST(EncAlloc, LinearSideInformationAndBitsLeft) {
    const EncBooks books;
    Frame fr(2, 2); // nSSC 2: TMODE coded
    fr.vqsub[0] = 3;
    fr.subs[0] = 5; // two VQ bands
    fr.vqsub[1] = 1;
    fr.subs[1] = 1;
    fr.f.nAbitsLinearBits = 5;
    // ABITS of channel 0 bands 0..2 and channel 1 band 0, per subframe.
    const int abits[2][4] = {{0, 3, 9, 2}, {1, 0, 12, 7}};
    for (int s = 0; s < 2; ++s) {
        fr.abits[fr.At(s, 0, 0)] = abits[s][0];
        fr.abits[fr.At(s, 0, 1)] = abits[s][1];
        fr.abits[fr.At(s, 0, 2)] = abits[s][2];
        fr.abits[fr.At(s, 1, 0)] = abits[s][3];
    }
    fr.tmode[fr.At(1, 0, 2)] = 1;
    // 8 coded bands, 6 with bits, one with a second scale; 2 VQ bands per subframe.
    EXPECT_EQ(LinearAbitsBits(fr.a, 2, 0), 8 * 5);
    EXPECT_EQ(fr.bhuff[1], 6);
    EXPECT_EQ(LinearTModeBits(fr.a, 2, 0), 6 * 2);
    EXPECT_EQ(fr.thuff[0], 3);
    EXPECT_EQ(LinearScalesBits(fr.a, 2, 0), (6 + 1 + 2 * 2) * 6);
    EXPECT_EQ(fr.shuff[0], 5);
    fr.f.b7BitScales = true;
    EXPECT_EQ(LinearScalesBits(fr.a, 2, 0), (6 + 1 + 2 * 2) * 7);
    EXPECT_EQ(fr.shuff[1], 6);
    Frame one(1, 1);
    EXPECT_EQ(LinearTModeBits(one.a, 2, 0), 0); // nSSC 1: no TMODE
    // Bits left with no Huffman classes: linear ABITS (40) and fixed-width samples of 16 per
    // band and subframe: ABITS 3, 2, 1, 7 by block codes (16 / 4 words), 9 and 12 at 6 and 9
    // bits; every class keeps its default SEL, so no ADJ bits.
    for (int c = 0; c < 2; ++c)
        for (int cls = 0; cls < 10; ++cls)
            fr.sel[10 * c + cls] = DefaultSel(cls + 1);
    const int blocks = 4 * (kCoreBlockCodeInit[2].nCodeBits + kCoreBlockCodeInit[1].nCodeBits +
                            kCoreBlockCodeInit[0].nCodeBits + kCoreBlockCodeInit[6].nCodeBits);
    const int samples = blocks + 6 * 16 + 9 * 16;
    EXPECT_EQ(BitsLeft(books, fr.a, 5000, 2, 0), 5000 - 40 - samples);
    // With the Huffman switches on the estimates are the books' choices.
    fr.a.bHuffAbits = true;
    EXPECT_EQ(GuessAbitsBits(books, fr.a, 2, 0), SelectAbitsHuff(books, fr.f, 2, 0));
    fr.a.bHuffTMode = true;
    EXPECT_EQ(GuessTModeBits(books, fr.a, 2, 0), SelectTModeHuff(books, fr.f, 2, 0));
    fr.f.b7BitScales = false;
    fr.a.bHuffScales = true;
    EXPECT_EQ(GuessScalesBits(books, fr.a, 2, 0), SelectScalesHuff(books, fr.f, 2, 0));
}

} // namespace
