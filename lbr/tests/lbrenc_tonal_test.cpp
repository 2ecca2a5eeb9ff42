// The tonal chunk coder: chunks read back by the reader written from the field list (chunk
// header, scale factors, per group slot advances, frequency steps, main channel, amplitude, phase
// and the other channels' differences), and the fitting that drops the lowest-ranked tones.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lbr/internal/LBRENC_Tonal.h"
#include "lbr/internal/LbrHuffman.h"
#include "lbr/internal/LbrHuffmanTables.h"
#include "lbr/tests/LbrEncTonalReader.h"

namespace {

using lbrenc_test::ReadTone;
using lbrenc_test::TonalReader;

struct CoderSetup {
    std::unique_ptr<LbrHuffmanTree[]> trees = std::make_unique<LbrHuffmanTree[]>(kLbrHuffmanTableCount);
    std::unique_ptr<LbrChunkPool> pool = std::make_unique<LbrChunkPool>();
    std::vector<std::vector<LbrEncTone>> tones = std::vector<std::vector<LbrEncTone>>(5);
    LbrEncTonalCoder coder;

    CoderSetup(int frameClass, int coded, bool perGroup, bool scale) {
        EXPECT_EQ(lbrenc_MakeHuffmanTrees(trees.get()), 0);
        coder.frameClass = frameClass;
        coder.codedChannels = coded;
        coder.perGroup = perGroup;
        coder.scaleFactors = scale;
        coder.trees = trees.get();
        lbrenc_ClearPool(*pool);
    }
    void bind() {
        for (int g = 0; g < 5; ++g) {
            coder.lists.tones[g] = tones[static_cast<size_t>(g)].data();
            coder.lists.count[g] = static_cast<int32_t>(tones[static_cast<size_t>(g)].size());
        }
    }
    LbrEncTone& add(int g, int position, int bin, int main, std::vector<std::pair<int, int>> levelPhase) {
        LbrEncTone t;
        t.bin = static_cast<int16_t>(bin);
        t.position = static_cast<uint16_t>(position);
        t.mainChannel = static_cast<int16_t>(main);
        for (size_t c = 0; c < levelPhase.size() && c < static_cast<size_t>(kLbrEncToneChannels); ++c) {
            if (levelPhase[c].first < 0) continue;
            t.channelMask |= 1u << c;
            t.channel[c].amplitude = static_cast<uint8_t>(levelPhase[c].first);
            t.channel[c].state = static_cast<uint8_t>((kLbrEncTonePresent << 4) | levelPhase[c].second);
        }
        tones[static_cast<size_t>(g)].push_back(t);
        return tones[static_cast<size_t>(g)].back();
    }
    std::vector<uint8_t> chunks() {
        std::vector<uint8_t> out(4096, 0);
        LbrBitCursor w = lbr_OpenWriter(out.data(), 4096);
        const int n = lbrenc_MakeTonalChunk(coder, *pool, w);
        EXPECT_GT(n, 0);
        out.resize(static_cast<size_t>(std::max(n, 0)));
        return out;
    }
};

TEST(LbrEncTonal, NoTonesGivesScaleFactorsAndAdvancesOnly) {
    CoderSetup s(2, 2, true, true);
    s.bind();
    const int32_t bits = lbrenc_DropTonal(s.coder, *s.pool, 100000, 0, -1, nullptr, nullptr);
    EXPECT_EQ(bits, s.pool->bits);
    EXPECT_EQ(s.coder.segments[5].bits, 36);
    const std::vector<uint8_t> bytes = s.chunks();
    TonalReader r(2, true);
    r.read(bytes);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.chunks.size(), 6u);
    EXPECT_EQ(r.chunks[0].id, 0x0E);
    EXPECT_EQ(r.chunks[0].bytes, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(r.chunks[static_cast<size_t>(i + 1)].id, 0x1B - i);
    EXPECT_EQ(r.scaleFactors, std::vector<int>(6, 0));
    EXPECT_TRUE(r.tones.empty());
    EXPECT_EQ(r.advances[4], (std::vector<int>{0}));
    EXPECT_EQ(r.advances[3], (std::vector<int>{0, 0}));
    EXPECT_EQ(r.advances[2], (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(r.advances[1], (std::vector<int>{1}));
    EXPECT_EQ(r.advances[0], (std::vector<int>{1, 1}));
    // Bits used: each payload rounded up to bytes.
    int32_t expected = 40;
    for (int g = 0; g < 5; ++g)
        expected += (s.coder.segments[g].bits + 7) / 8 * 8;
    EXPECT_EQ(lbrenc_GetTonalBitsUsed(s.coder, *s.pool), expected);
    EXPECT_EQ(static_cast<int32_t>(bytes.size()), expected / 8 + 2 * 6);
}

TEST(LbrEncTonal, MonoToneOfGroupZeroAtSlotNine) {
    CoderSetup s(0, 1, true, true);
    s.add(0, 9 * 64, 20, 0, {{30, 5}}); // class 0, group 0: slots of 64 samples
    s.bind();
    ASSERT_GT(lbrenc_DropTonal(s.coder, *s.pool, 100000, 1, -1, nullptr, nullptr), 0);
    TonalReader r(1, true);
    r.read(s.chunks());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.advances[0], (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 0})); // 8 + 1, then 7 x 1
    ASSERT_EQ(r.tones.size(), 1u);
    EXPECT_EQ(r.tones[0].slot, 9);
    EXPECT_EQ(r.tones[0].bin, 20);
    EXPECT_EQ(r.tones[0].amplitude, 0); // its band's scale factor is its own level
    EXPECT_EQ(r.tones[0].phase, 5);
    EXPECT_TRUE(r.tones[0].others.empty());
    // Bin 20 >> 3 = 2: band 2 holds 30, the others nothing (0).
    EXPECT_EQ(r.scaleFactors, (std::vector<int>{0, 0, 30, 0, 0, 0}));
}

TEST(LbrEncTonal, MultichannelTonesReadBack) {
    struct Case {
        int coded;
        bool perGroup, scale;
    } cases[] = {{3, true, true}, {3, false, false}, {2, false, true}, {8, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.coded);
        CoderSetup s(1, c.coded, c.perGroup, c.scale); // class 1: group g slots of 128 << g samples
        std::vector<std::pair<int, int>> three = {{20, 1}, {25, 6}, {-1, 0}};
        three.resize(static_cast<size_t>(c.coded), {-1, 0});
        if (c.coded >= 3) three[2] = {-1, 0};
        s.add(2, 0, 40, 1, three);          // slot 0 of group 2
        s.add(2, 0, 44, 0, {{33, 2}});      // same slot: frequency step from bin 40
        s.add(2, 3 * 512, 9, 0, {{33, 7}}); // slot 3
        std::vector<std::pair<int, int>> wide(static_cast<size_t>(c.coded), {-1, 0});
        wide[0] = {18, 3};
        wide[static_cast<size_t>(c.coded - 1)] = {40, 0};
        s.add(4, 0, 100, c.coded - 1, wide); // group 4, one slot
        s.add(0, 15 * 128, 6, 0, {{12, 4}}); // last slot of group 0
        LbrEncTone& skipped = s.add(3, 128 * 8, 7, 0, {{12, 4}});
        skipped.channel[0].state = static_cast<uint8_t>((kLbrEncToneDropped << 4) | 4); // no present channel
        s.bind();
        ASSERT_GT(lbrenc_DropTonal(s.coder, *s.pool, 100000, 5, -1, nullptr, nullptr), 0);
        TonalReader r(c.coded, c.scale);
        r.read(s.chunks());
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.chunks.size(), c.perGroup ? (c.scale ? 6u : 5u) : 1u);
        EXPECT_EQ(r.chunks[0].id, !c.perGroup ? (c.scale ? 0x16 : 0x10) : (c.scale ? 0x0E : 0x15));
        ASSERT_EQ(r.tones.size(), 5u); // groups 4, 2, 2, 2, 0 in chunk order; the dropped one absent
        // Scale factors: group 4 bin 100 >> 7 = 0: band 0 min(18, 40) = 18; group 2 bins 40, 44 >> 5 = 1:
        // band 1 min(20, 25, 33) = 20; bin 9 >> 5 = 0: band 0 min(18, 33) = 18; group 0 bin 6 >> 3 = 0:
        // band 0 min(18, 12) = 12.
        const int sf0 = c.scale ? 12 : 0, sf1 = c.scale ? 20 : 0;
        const ReadTone& t4 = r.tones[0];
        EXPECT_EQ(t4.group, 4);
        EXPECT_EQ(t4.bin, 100);
        EXPECT_EQ(t4.main, c.coded - 1);
        EXPECT_EQ(t4.amplitude, 40 - sf0);
        EXPECT_EQ(t4.others[0], (40 - 18) * 8 + 0 - 3 + 8); // channel 0: difference 22, phase (0 - 3) mod 8
        for (size_t k = 1; k < t4.others.size(); ++k)
            EXPECT_EQ(t4.others[k], -1);
        const ReadTone& a = r.tones[1];
        EXPECT_EQ(a.slot, 0);
        EXPECT_EQ(a.bin, 40);
        EXPECT_EQ(a.main, 1);
        EXPECT_EQ(a.amplitude, 25 - sf1);
        EXPECT_EQ(a.phase, 6);
        EXPECT_EQ(a.others[0], 5 * 8 + 5); // channel 0: 25 - 20, (6 - 1) mod 8
        if (c.coded >= 3) {
            EXPECT_EQ(a.others[1], -1);
        }
        EXPECT_EQ(r.tones[2].bin, 44);
        EXPECT_EQ(r.tones[2].slot, 0);
        EXPECT_EQ(r.tones[2].amplitude, 33 - sf1);
        EXPECT_EQ(r.tones[3].bin, 9);
        EXPECT_EQ(r.tones[3].slot, 3);
        EXPECT_EQ(r.tones[3].amplitude, 33 - sf0);
        EXPECT_EQ(r.tones[3].phase, 7);
        EXPECT_EQ(r.tones[4].group, 0);
        EXPECT_EQ(r.tones[4].slot, 15);
        EXPECT_EQ(r.tones[4].amplitude, 12 - sf0);
        EXPECT_EQ(r.advances[3], (std::vector<int>{0, 0})); // the dropped tone left only advances
        // Slot 15 of group 0: 8 + 7 slots before the tone, 1 after it.
        EXPECT_EQ(r.advances[0], (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(r.scaleFactors, c.scale ? (std::vector<int>{12, 20, 0, 0, 0, 0}) : std::vector<int>{});
    }
}

TEST(LbrEncTonal, ImpossibleBudgetGivesUpAfterThirtyBuilds) {
    CoderSetup s(0, 1, true, true);
    s.add(1, 0, 30, 0, {{20, 0}});
    s.bind();
    LbrEncSortNode nodes[1] = {{-1, 5}};
    LbrEncPriorityEntry entries[1] = {{1, 0, 0}};
    EXPECT_EQ(lbrenc_DropTonal(s.coder, *s.pool, 8, 1, 0, nodes, entries), 0);
    EXPECT_EQ(s.pool->count, 0);
    EXPECT_EQ(s.pool->bits, 0);
    for (const LbrEncTonalSegment& seg : s.coder.segments)
        EXPECT_EQ(seg.bits, 0);
    EXPECT_EQ(s.tones[1][0].channel[0].channelState(), kLbrEncToneDropped);
    EXPECT_EQ(lbrenc_GetTonalBitsUsed(s.coder, *s.pool), 0);
    // Without any tone there is nothing to drop and nothing is divided by the tone count.
    CoderSetup e(0, 1, true, true);
    e.bind();
    EXPECT_EQ(lbrenc_DropTonal(e.coder, *e.pool, 0, 0, -1, nullptr, nullptr), 0);
}

TEST(LbrEncTonal, FittingDropsTheLowestRankedTones) {
    CoderSetup s(2, 1, true, true);
    const int count = 40;
    // Four tones in each of ten slots of group 0 (slots of 256 samples at class 2), bins rising.
    for (int i = 0; i < count; ++i)
        s.add(0, (i / 4) * 256, 8 + 5 * (i % 4), 0, {{20 + i % 9, i % 8}});
    s.bind();
    ASSERT_GT(lbrenc_DropTonal(s.coder, *s.pool, 1 << 20, count, -1, nullptr, nullptr), 0);
    const int32_t full = lbrenc_GetTonalBitsUsed(s.coder, *s.pool);
    // Rank: tone 7 i mod 40 at rank i (7 and 40 coprime), linked in rank order.
    std::vector<LbrEncSortNode> nodes(count);
    std::vector<LbrEncPriorityEntry> entries(count);
    for (int i = 0; i < count; ++i) {
        nodes[static_cast<size_t>(i)] = {i + 1 < count ? i + 1 : -1, 0};
        entries[static_cast<size_t>(i)] = {0, static_cast<int16_t>((7 * i) % count), 0};
    }
    lbrenc_ClearPool(*s.pool);
    const int32_t budget = full - 60;
    const int32_t bits = lbrenc_DropTonal(s.coder, *s.pool, budget, count, 0, nodes.data(), entries.data());
    ASSERT_GT(bits, 0);
    EXPECT_LT(lbrenc_GetTonalBitsUsed(s.coder, *s.pool), budget);
    // The dropped tones are exactly a tail of the ranking, at least one.
    int kept = 0;
    while (kept < count && s.tones[0][static_cast<size_t>((7 * kept) % count)].channel[0].channelState() ==
                               kLbrEncTonePresent)
        ++kept;
    EXPECT_LT(kept, count);
    EXPECT_GT(kept, count / 2);
    for (int i = kept; i < count; ++i)
        EXPECT_EQ(s.tones[0][static_cast<size_t>((7 * i) % count)].channel[0].channelState(),
                  kLbrEncToneDropped)
            << i;
    TonalReader r(1, true);
    r.read(s.chunks());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(static_cast<int>(r.tones.size()), kept);
}

TEST(LbrEncTonal, AnUncodableValueFailsTheFrame) {
    CoderSetup s(0, 2, true, false);
    s.add(2, 0, 30, 0, {{10, 0}, {20, 0}}); // main channel quieter than the other: negative difference
    s.bind();
    EXPECT_EQ(lbrenc_DropTonal(s.coder, *s.pool, 100000, 1, -1, nullptr, nullptr), -13);
}

} // namespace
