// The decoder's tonal waves: the envelope, pre-rotation worked by hand, waves read back from a
// chunk coded through the common pools, compaction and fading, envelope positions of a group-4
// wave, and the spectrum lines a wave adds at the low edge.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "lbr/internal/LbrDecParse.h"
#include "lbr/internal/LbrDecTonal.h"
#include "lbr/internal/LbrTables.h"
#include "lbr/tests/LbrDecTestFrames.h"

namespace {

using namespace lbrdectest;

TEST(LbrDecTonal, Envelope) {
    EXPECT_FLOAT_EQ(lbrdec_Envelope[0], static_cast<float>(std::pow(std::sin(std::numbers::pi / 64), 2)));
    EXPECT_FLOAT_EQ(lbrdec_Envelope[31], 1.0f);
    EXPECT_FLOAT_EQ(lbrdec_Envelope[15], 0.5f);
    EXPECT_FLOAT_EQ(lbrdec_Envelope[47], 0.5f);
    EXPECT_NEAR(lbrdec_Envelope[63], 0.0f, 1e-7);
    for (int e = 64; e < kLbrDecEnvelope; ++e)
        EXPECT_EQ(lbrdec_Envelope[e], 0.0f);
}

struct ChannelBytes {
    int ch, amp, phase;
};
void expectWave(const LbrDecWave& w, int bin, int frac, int rot, const std::vector<ChannelBytes>& channels) {
    EXPECT_EQ(w.bin, bin);
    EXPECT_EQ(w.frac, frac);
    EXPECT_EQ(w.rot, rot);
    for (const ChannelBytes& c : channels) {
        EXPECT_EQ(w.amp[c.ch], c.amp) << c.ch;
        EXPECT_EQ(w.phase[c.ch], c.phase) << c.ch;
    }
}

TEST(LbrDecTonal, PreRotationWorkedByHand) {
    // f = 13 at t = 4: bin 0, frac 13, rot 256 - 52 = 204; turn (204 - 204 * 32) mod 256 = 76;
    // offset O[1] = 96: phase 64 -> 76 - 64 + 96 + 128 = 236. amp 20 - 2 + 2.
    LbrDecWave w;
    w.amp[0] = 20;
    w.phase[0] = 64;
    w.phase[1] = 99; // silent channel: left alone
    lbrdec_preRotate(13, 4, w, 2, 2);
    expectWave(w, 0, 13, 204, {{0, 20, 236}, {1, 0, 99}});
    // f = 17 at t = 0: bin 8, frac 16, rot 192; turn (192 - 384) mod 256 = 64; O[1] = 96: phase 0
    // -> 64 + 96 + 128 = 288 mod 256 = 32. amp 10 - 2 + 0.
    LbrDecWave v;
    v.amp[1] = 10;
    lbrdec_preRotate(17, 0, v, 2, 0);
    expectWave(v, 8, 16, 192, {{1, 8, 32}});
}

// A tonal chunk of group 4 for two channels at class 2: position 1 holds one wave (f = 11), then
// d = 1 jumps to position 9, which is empty, and positions 10 .. 16 are empty.
std::unique_ptr<LbrChunkPool> groupFourChunk() {
    static LbrHuffmanTree trees[kLbrHuffmanTableCount];
    EXPECT_EQ(lbrenc_MakeHuffmanTrees(trees), 0);
    auto pool = std::make_unique<LbrChunkPool>();
    const int step = kLbrTonalFrequencyDifference0 + 0;            // t = 0
    EXPECT_EQ(lbrenc_HuffmanToPool(trees, 12, step, 0, *pool), 0); // f = 1 + 12 - 2 = 11
    EXPECT_EQ(lbrenc_FixedToPool(1, 1, *pool), 0);                 // main channel 1
    EXPECT_EQ(lbrenc_HuffmanToPool(trees, 20, kLbrTonalScalefactor, kLbrDirect, *pool), 0);
    EXPECT_EQ(lbrenc_FixedToPool(5, 3, *pool), 0); // phase 5
    EXPECT_EQ(lbrenc_FixedToPool(1, 1, *pool), 0); // channel 0 present
    EXPECT_EQ(lbrenc_HuffmanToPool(trees, 2, kLbrTonalAmplitudeDifference, kLbrDirect, *pool), 0);
    EXPECT_EQ(lbrenc_HuffmanToPool(trees, 3, kLbrTonalPhaseDifference, kLbrDirect, *pool), 0);
    EXPECT_EQ(lbrenc_HuffmanToPool(trees, 1, step, 0, *pool), 0); // end of position 1: to 9
    for (int pos = 9; pos <= 16; ++pos)
        EXPECT_EQ(lbrenc_HuffmanToPool(trees, 0, step, 0, *pool), 0);
    return pool;
}

TEST(LbrDecTonal, WavesReadBackFromACodedChunk) {
    auto pool = groupFourChunk();
    auto factors = fieldPool({{0, 6}, {4, 6}, {0, 6}, {0, 6}, {0, 6}, {56, 6}}); // 56 is out of range
    std::vector<uint8_t> frame = frameOf(6, 64, {{0x0E, factors.get()}, {0x11, pool.get()}});
    Instance d = initialized(params(2, 48000, 96000, kLbrDecOptStrict));
    setFrame(*d, frame);
    ASSERT_EQ(lbrdec_ParseFrame(*d, nullptr), 0);
    ASSERT_EQ(d->chunks.tonalCount, 1);
    const LbrDecToneLayout layout{2, 2};
    lbrdec_DecodeTonal(d->tonal, layout, d->chunks.tonalScaleFactors, d->chunks.tonal, d->chunks.tonalCount,
                       d->read);
    EXPECT_TRUE(d->read.error); // the sixth band offset
    EXPECT_EQ(d->tonal.scaleFactors[1], 4);
    EXPECT_EQ(d->tonal.scaleFactors[5], 0);
    ASSERT_EQ(d->tonal.count, 1);
    // f = 11 >> 3 = 1: band 1, offset 4: amp 24 on channel 1, 22 on channel 0; phases 5 and
    // (5 - 3) mod 8 = 2, times 32. Pre-rotation (t = 0, k = 2): bin 5, frac 16, rot 64, turn 192,
    // O[1 + 2] = 32: phase 160 -> 192 - 160 + 32 + 128 = 192; phase 64 -> 288 mod 256 = 32.
    expectWave(d->tonal.store[0], 5, 16, 64, {{1, 24, 192}, {0, 22, 32}});
    const int g4 = 4 * kLbrDecToneSlots;
    EXPECT_EQ(d->tonal.start[g4 + 1], 0);
    EXPECT_EQ(d->tonal.end[g4 + 1], 1);
    for (int q = 2; q <= 16; ++q)
        EXPECT_EQ(d->tonal.start[g4 + q], d->tonal.end[g4 + q]) << q;
    // Frame start lowers the offsets by 3, not below 0.
    lbrdec_TonalFrameStart(d->tonal);
    EXPECT_EQ(d->tonal.scaleFactors[1], 1);
    lbrdec_TonalFrameStart(d->tonal);
    EXPECT_EQ(d->tonal.scaleFactors[1], 0);
}

// A wave placed by hand in slot q of group g, with rot 0 so that its phase stays put.
void place(LbrDecTonal& tonal, int g, int q, int bin, int frac, int amp, int phase) {
    LbrDecWave w;
    w.bin = static_cast<int16_t>(bin);
    w.frac = static_cast<uint8_t>(frac);
    w.amp[0] = static_cast<uint8_t>(amp);
    w.phase[0] = static_cast<uint8_t>(phase);
    const int s = g * kLbrDecToneSlots + q;
    tonal.start[s] = static_cast<uint16_t>(tonal.count);
    tonal.store[tonal.count++] = w;
    tonal.end[s] = static_cast<uint16_t>(tonal.count);
}

// The 11 terms of a wave at envelope value e, from the tables.
std::vector<float> termsOf(int amp, int phase, int frac, float e) {
    const float a = lbr_xLawToLinear[amp] * e;
    const float re = a * lbr_Cosine[phase], im = a * lbr_Cosine[(phase + 64) & 255];
    const float* c = lbr_SynthCoefficientsMDCT[frac];
    return {-im * c[0], re * c[1],  im * c[2],  -re * c[3], -im * c[4], re * c[5],
            im * c[6],  -re * c[7], -im * c[8], re * c[9],  im * c[10]};
}

TEST(LbrDecTonal, GroupFourWaveEnvelopePositions) {
    // Position 6: j = 5 (sub-frame 0) gives E[15], E[31]; j = 6 (sub-frame 1) gives E[47] on the
    // first half only; no other half sub-frame touches it.
    auto tonal = std::make_unique<LbrDecTonal>();
    place(*tonal, 4, 6, 20, 0, 30, 10);
    for (int s = 0; s < 16; ++s) {
        for (int half = 0; half < 2; ++half) {
            float e = 0.0f;
            if (s == 0) e = lbrdec_Envelope[half == 0 ? 15 : 31];
            if (s == 1 && half == 0) e = lbrdec_Envelope[47];
            std::vector<float> X(128, 0.0f);
            lbrdec_AddTonalWavesToMDCT(*tonal, 0, X.data(), s, half, 2);
            const std::vector<float> t = termsOf(30, 10, 0, e);
            for (int i = 0; i < 11; ++i)
                EXPECT_FLOAT_EQ(X[15 + i], t[i]) << s << " " << half << " " << i;
            EXPECT_EQ(X[14], 0.0f);
            EXPECT_EQ(X[26], 0.0f);
        }
    }
}

TEST(LbrDecTonal, LowEdgeLines) {
    for (int bin : {0, 2}) {
        auto tonal = std::make_unique<LbrDecTonal>();
        place(*tonal, 4, 6, bin, 7, 40, 200);
        std::vector<float> X(128, 0.0f);
        lbrdec_AddTonalWavesToMDCT(*tonal, 0, X.data(), 0, 0, 2);
        const std::vector<float> t = termsOf(40, 200, 7, lbrdec_Envelope[15]);
        std::vector<float> expected(128, 0.0f);
        if (bin == 0) {
            for (int i = 5; i < 11; ++i)
                expected[i - 5] = t[i]; // six upper terms only
        } else {
            expected[2] = t[0] + t[5]; // lines -3, -2, -1 fold onto 2, 1, 0
            expected[1] = t[1] + t[4];
            expected[0] = t[2] + t[3];
            for (int i = 6; i < 11; ++i)
                expected[i - 3] = t[i];
        }
        for (int l = 0; l < 128; ++l)
            EXPECT_FLOAT_EQ(X[l], expected[l]) << bin << " line " << l;
    }
}

TEST(LbrDecTonal, SilentChannelsBandEdgeAndOtherChannels) {
    auto tonal = std::make_unique<LbrDecTonal>();
    place(*tonal, 4, 6, 123, 0, 30, 0); // 2^7 - 5 = 123: beyond the band at class 2
    place(*tonal, 4, 6, 40, 0, 0, 0);   // silent on channel 0
    std::vector<float> X(128, 0.0f);
    lbrdec_AddTonalWavesToMDCT(*tonal, 0, X.data(), 0, 0, 2);
    lbrdec_AddTonalWavesToMDCT(*tonal, 1, X.data(), 0, 0, 2);  // channel 1 silent in both
    lbrdec_AddTonalWavesToMDCT(*tonal, 10, X.data(), 0, 0, 2); // no such channel
    for (float x : X)
        EXPECT_EQ(x, 0.0f);
}

TEST(LbrDecTonal, CompactionCarriesTheLastPositionsOnly) {
    auto tonal = std::make_unique<LbrDecTonal>();
    place(*tonal, 0, 1, 10, 0, 30, 0);  // group 0's last position: carried
    place(*tonal, 4, 3, 11, 0, 30, 0);  // dropped
    place(*tonal, 4, 16, 12, 0, 30, 0); // carried
    place(*tonal, 2, 4, 13, 0, 30, 0);  // carried
    place(*tonal, 2, 1, 14, 0, 30, 0);  // dropped
    lbrdec_CompactWaves(*tonal);
    ASSERT_EQ(tonal->count, 3);
    const struct {
        int g, start, end, bin;
    } slots[] = {{0, 0, 1, 10}, {1, 1, 1, -1}, {2, 1, 2, 13}, {3, 2, 2, -1}, {4, 2, 3, 12}};
    for (const auto& s : slots) {
        EXPECT_EQ(tonal->start[s.g * kLbrDecToneSlots], s.start) << s.g;
        EXPECT_EQ(tonal->end[s.g * kLbrDecToneSlots], s.end) << s.g;
        if (s.bin >= 0) {
            EXPECT_EQ(tonal->store[s.start].bin, s.bin) << s.g;
        }
        for (int q = 1; q < kLbrDecToneSlots; ++q) {
            EXPECT_EQ(tonal->start[s.g * kLbrDecToneSlots + q], tonal->end[s.g * kLbrDecToneSlots + q]);
        }
    }
}

TEST(LbrDecTonal, WithoutTonalChunksCarriedWavesFadeOut) {
    // A group-0 wave of the last frame, carried in slot 0 by the decode on sub-frame 11, sounds
    // with E[32 + 2j + half] over the tonal frame's 16 sub-frames, falling; E[63] is not read.
    auto tonal = std::make_unique<LbrDecTonal>();
    place(*tonal, 0, 1, 30, 0, 30, 0);
    LbrReadStatus read;
    lbrdec_DecodeTonal(*tonal, LbrDecToneLayout{2, 1}, nullptr, nullptr, 0, read);
    ASSERT_EQ(tonal->count, 1);
    float previous = 2.0f;
    for (int j = 0; j < 16; ++j) {
        const int s = j < 5 ? j + 11 : j - 5;
        for (int half = 0; half < 2; ++half) {
            std::vector<float> X(128, 0.0f);
            lbrdec_AddTonalWavesToMDCT(*tonal, 0, X.data(), s, half, 2);
            const int index = 32 + 2 * j + half;
            const float e = index <= 62 ? lbrdec_Envelope[index] : 0.0f;
            EXPECT_FLOAT_EQ(X[30], termsOf(30, 0, 0, e)[5]) << j << " " << half;
            EXPECT_LT(e, previous);
            previous = e;
        }
    }
    // A second decode without chunks: the carried wave sat in slot 0, not in the last position.
    lbrdec_DecodeTonal(*tonal, LbrDecToneLayout{2, 1}, nullptr, nullptr, 0, read);
    EXPECT_EQ(tonal->count, 0);
}

TEST(LbrDecTonal, StoreHoldsAtMost360Waves) {
    // Group 4 position 1 with 400 waves of d = 2 each (f advances by 1 per wave).
    static LbrHuffmanTree trees[kLbrHuffmanTableCount];
    ASSERT_EQ(lbrenc_MakeHuffmanTrees(trees), 0);
    auto pool = std::make_unique<LbrChunkPool>();
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(lbrenc_HuffmanToPool(trees, 2, kLbrTonalFrequencyDifference0 + 0, 0, *pool), 0);
        ASSERT_EQ(lbrenc_HuffmanToPool(trees, 10, kLbrTonalScalefactor, kLbrDirect, *pool), 0);
        ASSERT_EQ(lbrenc_FixedToPool(0, 3, *pool), 0);
    }
    for (int pos = 1; pos <= 16; ++pos)
        ASSERT_EQ(lbrenc_HuffmanToPool(trees, 0, kLbrTonalFrequencyDifference0, 0, *pool), 0);
    std::vector<uint8_t> frame = frameOf(6, 4096, {{0x11, pool.get()}});
    Instance d = initialized(params(1, 192000, 256000)); // class 4: 507 bins, one channel
    setFrame(*d, frame);
    ASSERT_EQ(lbrdec_ParseFrame(*d, nullptr), 0);
    lbrdec_DecodeTonal(d->tonal, LbrDecToneLayout{4, 1}, nullptr, d->chunks.tonal, d->chunks.tonalCount,
                       d->read);
    EXPECT_EQ(d->tonal.count, kLbrDecMaxWaves);
    EXPECT_EQ(d->tonal.store[359].bin, 360 >> 1); // the 360th wave has f = 1 + 359: bin f >> 1
}

} // namespace

namespace {

TEST(LbrDecTonal, OneChunkForEveryGroupAndNineChannels) {
    // Chunk 0x10: groups 0 .. 4 in turn. Groups 0 - 2 end their positions with d = 0, group 3 jumps
    // past its 8 positions with d = 1, group 4 holds one wave for channel 8 of 9 (a 4-bit channel
    // number) at position 1, then jumps twice.
    static LbrHuffmanTree trees[kLbrHuffmanTableCount];
    ASSERT_EQ(lbrenc_MakeHuffmanTrees(trees), 0);
    auto pool = std::make_unique<LbrChunkPool>();
    auto step = [&](int t, uint32_t d) {
        ASSERT_EQ(lbrenc_HuffmanToPool(trees, d, kLbrTonalFrequencyDifference0 + t, 0, *pool), 0);
    };
    step(4, 0);
    for (int i = 0; i < 2; ++i)
        step(3, 0);
    for (int i = 0; i < 4; ++i)
        step(2, 0);
    step(1, 1);
    step(0, 40); // f = 39: bin 19
    ASSERT_EQ(lbrenc_FixedToPool(8, 4, *pool), 0);
    ASSERT_EQ(lbrenc_HuffmanToPool(trees, 12, kLbrTonalScalefactor, kLbrDirect, *pool), 0);
    ASSERT_EQ(lbrenc_FixedToPool(0, 3, *pool), 0);
    for (int c = 0; c < 8; ++c)
        ASSERT_EQ(lbrenc_FixedToPool(0, 1, *pool), 0); // others silent
    step(0, 1);
    step(0, 1);
    std::vector<uint8_t> frame = frameOf(6, 64, {{0x10, pool.get()}});
    Instance d = initialized(params(8, 48000, 8 * 16000, kLbrDecOptEmbeddedPair | kLbrDecOptLfe));
    ASSERT_EQ(d->mainCh, 9);
    setFrame(*d, frame);
    ASSERT_EQ(lbrdec_ParseFrame(*d, nullptr), 0);
    lbrdec_DecodeTonal(d->tonal, LbrDecToneLayout{d->frameClass, d->mainCh}, nullptr, d->chunks.tonal,
                       d->chunks.tonalCount, d->read);
    ASSERT_EQ(d->tonal.count, 1);
    const LbrDecWave& w = d->tonal.store[0];
    EXPECT_EQ(w.bin, 19);
    EXPECT_EQ(w.amp[8], 12); // 12 + offset 0, then - 2 + class 2
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(w.amp[c], 0) << c;
    EXPECT_EQ(d->tonal.end[4 * kLbrDecToneSlots + 1], 1);
}

} // namespace
