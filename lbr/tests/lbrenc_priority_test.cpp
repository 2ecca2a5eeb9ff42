// The tonal priority pass: the kept-tone count, the ranking by masking level, and what happens to
// the dropped channels (put back into the analysis signal, taken out of their tones, main channel
// passed on), against counts and rankings worked by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "lbr/internal/LBRENC_Priority.h"
#include "lbr/internal/LbrSpectrum.h"

namespace {

TEST(LbrEncPriority, KeptToneCount) {
    struct Case {
        int32_t bitRate, codingRate, frame, coded, kept;
    } cases[] = {
        {64000, 48000, 4096, 1, 180},
        {160000, 48000, 4096, 2, 180}, // two coded channels from 80000 bit/s a
                                       // channel: 180
        {159998, 48000, 4096, 2, 144}, // below: 144
        {48000, 48000, 4096, 2, 144},
        {48000, 48000, 4096, 3, 144}, // more than two coded channels: 144
        {256000, 48000, 4096, 5, 144},
        {23999, 24000, 2048, 5, 144},
        {23999, 24000, 2048, 1, 180},
        {24000, 24000, 2048, 1, 38},  // (6000 / 11) / 14 = 545 / 14
        {32000, 24000, 2048, 2, 66},  // (14000 / 11) / 19 = 1272 / 19
        {47999, 48000, 4096, 8, 55},  // (29999 / 11) / 49 = 2727 / 49
        {30000, 8000, 16384, 1, 857}, // 8000 / 16384 is 0, taken as 1: 12000 / 14
    };
    for (const Case& c : cases)
        EXPECT_EQ(lbrenc_KeptToneCount(c.bitRate, c.codingRate, c.frame, c.coded), c.kept) << c.bitRate;
}

struct PassFixture {
    std::vector<float> sine = std::vector<float>(kLbrSineTableSize);
    std::unique_ptr<LbrEncMasking> masking = std::make_unique<LbrEncMasking>();
    std::unique_ptr<LbrEncSynthesis> synth = std::make_unique<LbrEncSynthesis>();
    std::unique_ptr<LbrEncInputStage> stage = std::make_unique<LbrEncInputStage>();
    std::unique_ptr<LbrEncPrioritySort> sort = std::make_unique<LbrEncPrioritySort>();
    std::vector<LbrEncTone> group0;
    LbrEncToneLists lists;

    explicit PassFixture(int inputs) {
        lbr_FillSineTable(sine.data());
        lbrenc_InitializeMasking(*masking, 1, sine.data());
        EXPECT_EQ(lbrenc_InitializeSubtractionPool(*synth, 1, 0, sine.data()), 0);
        EXPECT_EQ(lbrenc_InitializeInputStage(*stage, 1, 0, inputs, kLbrEncInputPlanar, kLbrEncResampleNone,
                                              5 * 2048 - 512),
                  0);
        // A flat neighbourhood: the masking level is then proportional to the amplitude in a group.
        for (int c = 0; c < 8; ++c)
            for (int t = 0; t < kLbrEncMaskColumns; ++t)
                for (int b = 0; b < 128; ++b)
                    masking->maskAvgMap[c][t][b] = 1.0f;
    }
    LbrEncTone& add(int position, int bin, int main, std::vector<int> levels) {
        LbrEncTone t;
        t.position = static_cast<uint16_t>(position);
        t.bin = static_cast<int16_t>(bin);
        t.mainChannel = static_cast<int16_t>(main);
        for (size_t c = 0; c < levels.size() && c < 8; ++c) {
            if (levels[c] < 0) continue;
            t.channelMask |= 1u << c;
            t.channel[c].amplitude = static_cast<uint8_t>(levels[c]);
            t.channel[c].state = static_cast<uint8_t>((kLbrEncTonePresent << 4) | 2);
        }
        group0.push_back(t);
        return group0.back();
    }
    int run(int32_t bitRate) {
        lists.tones[0] = group0.data();
        lists.count[0] = static_cast<int32_t>(group0.size());
        return lbrenc_KillSupflTonals(lists, *sort, *masking, sine.data(), *synth, *stage, bitRate, 24000);
    }
};

// 50 mono tones of levels 1 .. 50 at 24000 bit/s: K = 38, so levels 1 .. 12 go.
TEST(LbrEncPriority, TheQuietestTonesBeyondKAreDropped) {
    PassFixture f(1);
    for (int i = 0; i < 50; ++i)
        f.add(128 * (i % 16), 20 + 4 * (i / 16), 0, {1 + (i * 7) % 50});
    ASSERT_EQ(f.run(24000), 0);
    EXPECT_EQ(f.sort->kept, 38);
    EXPECT_EQ(f.sort->count, 50);
    for (const LbrEncTone& t : f.group0) {
        const bool kept = t.channel[0].amplitude > 12;
        EXPECT_EQ(t.channel[0].channelState(), kept ? kLbrEncTonePresent : kLbrEncToneAbsent)
            << int(t.channel[0].amplitude);
        EXPECT_EQ(t.channelMask, kept ? 1u : 0u);
    }
    // The list is in bin + position order and the ranking runs from the loudest down.
    for (size_t i = 1; i < f.group0.size(); ++i)
        EXPECT_LE(f.group0[i - 1].bin + f.group0[i - 1].position, f.group0[i].bin + f.group0[i].position);
    int previous = 99, rank = 0;
    for (int32_t n = f.sort->head; n >= 0; n = f.sort->nodes[n].next, ++rank) {
        const LbrEncPriorityEntry& e = f.sort->entries[n];
        const int level = f.group0[static_cast<size_t>(e.tone)].channel[0].amplitude;
        if (rank < 38) {
            EXPECT_LE(level, previous);
            previous = level;
        }
    }
    EXPECT_EQ(rank, 50);
    // The dropped tones were put back into the analysis signal and written back.
    float energy = 0.0f;
    for (int j = 0; j < kLbrEncTonalBufLength; ++j)
        energy += std::fabs(f.stage->tonalBuf[0][j]);
    EXPECT_GT(energy, 0.0f);
}

TEST(LbrEncPriority, AtFullRateNothingIsDropped) {
    PassFixture f(1);
    for (int i = 0; i < 50; ++i)
        f.add(128 * (i % 16), 20 + 4 * (i / 16), 0, {10 + i % 40});
    ASSERT_EQ(f.run(48000), 0);
    EXPECT_EQ(f.sort->kept, 50);
    for (const LbrEncTone& t : f.group0)
        EXPECT_EQ(t.channel[0].channelState(), kLbrEncTonePresent);
    for (int j = 0; j < kLbrEncTonalBufLength; ++j)
        ASSERT_EQ(f.stage->tonalBuf[0][j], 0.0f);
}

// Three coded channels at 24000 bit/s: K = (6000 / 11) / 24 = 22 of 24 entries. The two quietest
// are the target tone's main channel (level 5) and channel 2 (level 39); its main passes to channel 1.
TEST(LbrEncPriority, ADroppedMainChannelPassesToTheLoudestRemaining) {
    PassFixture f(3);
    f.add(0, 40, 0, {5, 40, 39});
    for (int i = 0; i < 21; ++i)
        f.add(128 * (1 + i % 15), 20 + 4 * (i / 15), 0, {41 + i % 15});
    ASSERT_EQ(f.run(24000), 0);
    EXPECT_EQ(f.sort->kept, 22);
    const LbrEncTone* target = nullptr;
    for (const LbrEncTone& t : f.group0)
        if (t.bin == 40 && t.position == 0) target = &t;
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->channelMask, 2u);
    EXPECT_EQ(target->mainChannel, 1);
    EXPECT_EQ(target->channel[0].channelState(), kLbrEncToneAbsent);
    EXPECT_EQ(target->channel[2].channelState(), kLbrEncToneAbsent);
    EXPECT_EQ(target->channel[1].channelState(), kLbrEncTonePresent);
    // Only channels 0 and 2 received the put-back tone.
    float put[3] = {};
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < kLbrEncTonalBufLength; ++j)
            put[c] += std::fabs(f.stage->tonalBuf[c][j]);
    EXPECT_GT(put[0], 0.0f);
    EXPECT_EQ(put[1], 0.0f);
    EXPECT_GT(put[2], 0.0f);
}

// Step 6 alone for one group: only the marked channels go back to the pool and out of the tone.
TEST(LbrEncPriority, MoveToNoiseOfOneGroup) {
    std::vector<float> sine(kLbrSineTableSize);
    lbr_FillSineTable(sine.data());
    auto synth = std::make_unique<LbrEncSynthesis>();
    ASSERT_EQ(lbrenc_InitializeSubtractionPool(*synth, 0, 0, sine.data()), 0);
    std::vector<LbrEncTone> tones(2);
    for (LbrEncTone& t : tones) {
        t.bin = 30;
        t.mainChannel = 1;
        t.channelMask = 3;
        t.channel[0] = {30, static_cast<uint8_t>(kLbrEncTonePresent << 4)};
        t.channel[1] = {35, static_cast<uint8_t>((kLbrEncToneDropped << 4) | 2)};
    }
    tones[1].position = 512;
    tones[1].channel[1].state = static_cast<uint8_t>(kLbrEncTonePresent << 4);
    LbrEncToneLists lists;
    lists.tones[1] = tones.data();
    lists.count[1] = 2;
    EXPECT_EQ(lbrenc_MoveToNoise(lists, 5, *synth), -2);
    ASSERT_EQ(lbrenc_MoveToNoise(lists, 0, *synth), 0); // group 0 holds nothing
    ASSERT_EQ(lbrenc_MoveToNoise(lists, 1, *synth), 0);
    EXPECT_EQ(tones[0].channelMask, 1u);
    EXPECT_EQ(tones[0].mainChannel, 0);
    EXPECT_EQ(tones[0].channel[1].channelState(), kLbrEncToneAbsent);
    EXPECT_EQ(tones[1].channelMask, 3u);
    // Group 1 spreads over 7 blocks of 32 samples from position 0: those blocks of channel 1 only.
    for (int b = 0; b < kLbrEncSynthBlocks; ++b) {
        EXPECT_EQ(synth->synthFlag[0][b], 0) << b;
        EXPECT_EQ(synth->synthFlag[1][b], b < 7 ? 1 : 0) << b;
    }
}

} // namespace
