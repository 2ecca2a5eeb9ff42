// The high-grid and time-sample writers, read back by a reader of the test's own written from the
// field lists: every quantiser's packing (128 type-2 samples in 26 fields), the prefix code, the
// chunk 0x40 field order, the budget below the quantisation code, grid 3 sent once per frame, flag
// octets of pairs only, and the second pass of a single channel.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

#include "lbr/internal/LBRENC_ResidualChunks.h"
#include "lbr/LbrDec.h"
#include "lbr/internal/LbrDecResidual.h"
#include "lbr/internal/LbrHuffmanTables.h"
#include "lbr/internal/LbrTables.h"
#include "lbr/tests/LbrDecTestFrames.h"
#include "lbr/tests/LbrEncTestPools.h"

namespace {

using lbrdectest::codeTrees;
using lbrdectest::initialized;
using lbrdectest::params;
using lbrenc_test::poolBytes;

struct Writer {
    std::unique_ptr<LbrEncResidual> residual = std::make_unique<LbrEncResidual>();
    std::unique_ptr<LbrEncGrids> grids = std::make_unique<LbrEncGrids>();
    std::unique_ptr<LbrEncPrediction> prediction = std::make_unique<LbrEncPrediction>();
    uint8_t types[kLbrEncResidualPairs][kLbrEncResidualSubbands] = {};
    uint8_t codes[kLbrEncResidualPairs] = {0x5A, 0x33, 0, 0};
    LbrEncResidualWriter w;
    Writer(int frameClass, int channels, int stereoLimit, int highLimit, unsigned seed) {
        EXPECT_EQ(lbrenc_InitializeResidual(*residual, frameClass, channels, stereoLimit, 48000), 0);
        lbrenc_InitializeGrids(*grids, residual->subbands, 3, residual->subbands);
        lbrenc_InitializePrediction(*prediction);
        std::mt19937 rng(seed);
        for (int c = 0; c < channels; ++c)
            for (int h = 0; h < 2; ++h)
                for (int sb = 0; sb < 3; ++sb)
                    for (int i = 0; i < 8; ++i)
                        prediction->index[h][c][sb][i] = uint8_t(rng() % 16);
        for (int c = 0; c < channels; ++c)
            for (int b = 0; b < 15; ++b)
                for (int k = 0; k < 8; ++k)
                    grids->grid1[c][b][k] = int8_t(rng() % 40);
        w.trees = codeTrees();
        w.residual = residual.get();
        w.grids = grids.get();
        w.prediction = prediction.get();
        w.types = types;
        w.codes = codes;
        w.highLimit = highLimit;
    }
    // Random indices of the type's range for every channel and subband.
    void samples(int type, unsigned seed) {
        const int range[6] = {1, 2, 3, 5, 8, 16};
        std::mt19937 rng(seed);
        for (int c = 0; c < residual->codedChannels; ++c)
            for (int j = 0; j < residual->subbands; ++j)
                for (int t = 0; t < 128; ++t)
                    grids->quantised[c][j][t] = int16_t(rng() % range[type]);
    }
};

// One channel's coding flag, then its 128 samples.
std::vector<int> readChannel(LbrBitCursor& r, int type, int* flag) {
    *flag = int(lbr_GetBitStreamValue(r, 1));
    return lbrenc_test::readSamples(r, type, *flag);
}

TEST(LbrEncTimeSamples, EveryTypeReadsBack) {
    const struct {
        int type, flag, bits; // bits of the channel without the coding flag; -1: counted from the samples
    } cases[] = {{1, 0, 128}, {2, 0, 26 * 8}, {2, 1, -1}, {3, 0, 43 * 7}, {4, 0, -1}, {5, 0, 512}};
    for (const auto& c : cases) {
        Writer wr(0, 1, 2, 8, 1);
        wr.samples(c.type, 10 + c.type);
        wr.types[0][2] = uint8_t(c.type);
        wr.grids->codingFlag[0][2] = uint8_t(c.flag);
        auto pool = std::make_unique<LbrChunkPool>();
        ASSERT_EQ(lbrenc_DropTimeSamples(wr.w, 100000, *pool, 2, 3, false, 0, 1), 0);
        if (c.bits >= 0) {
            EXPECT_EQ(pool->bits, 1 + c.bits) << "type " << c.type;
        }
        if (c.type == 2 && c.flag == 1) {
            int expected = 1;
            for (int t = 0; t < 128; ++t)
                expected += wr.grids->quantised[0][2][t] == 1 ? 1 : 2;
            EXPECT_EQ(pool->bits, expected);
        }
        const auto bytes = poolBytes(*pool);
        LbrBitCursor r = lbr_OpenReader(bytes.data(), uint32_t(bytes.size()), pool->bits);
        int flag;
        const auto got = readChannel(r, c.type, &flag);
        EXPECT_EQ(flag, c.flag);
        for (int t = 0; t < 128; ++t)
            ASSERT_EQ(got[t], wr.grids->quantised[0][2][t]) << "type " << c.type << " t " << t;
        EXPECT_EQ(r.remaining, 0);
    }
}

// Chunk 0x40 of a single channel: code, four LPC groups, positions 0 and 1, grid 1 of bands 0
// and 1, 20 zero bits.
TEST(LbrEncTimeSamples, HighGridChunkFieldOrder) {
    Writer wr(0, 1, 2, 8, 2);
    wr.samples(5, 3);
    wr.types[0][0] = wr.types[0][1] = 5;
    auto pool = std::make_unique<LbrChunkPool>();
    ASSERT_EQ(lbrenc_DropHiGrids(wr.w, 100000, *pool, 0, 1), 0);
    const auto bytes = poolBytes(*pool);
    LbrBitCursor r = lbr_OpenReader(bytes.data(), uint32_t(bytes.size()), pool->bits);
    EXPECT_EQ(lbr_GetBitStreamValue(r, 8), 0x5Au);
    for (int sb = 0; sb < 2; ++sb)
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < 8; ++i)
                EXPECT_EQ(lbr_GetBitStreamValue(r, 4), wr.prediction->index[h][0][sb][i]);
    for (int pos = 0; pos < 2; ++pos) {
        int flag;
        const auto got = readChannel(r, 5, &flag);
        for (int t = 0; t < 128; ++t)
            ASSERT_EQ(got[t], wr.grids->quantised[0][pos][t]);
    }
    for (int b = 0; b < 2; ++b) {
        int16_t out[8];
        LbrReadStatus read;
        lbrdec_ReadResidualScalefactors(out, r, read);
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(out[k], wr.grids->grid1[0][b][k]);
    }
    EXPECT_EQ(r.remaining, 20);
    EXPECT_EQ(lbr_GetBitStreamValue(r, 20), 0u);
    // Under 8 bits of budget: nothing at all.
    auto empty = std::make_unique<LbrChunkPool>();
    ASSERT_EQ(lbrenc_DropHiGrids(wr.w, 7, *empty, 0, 1), 0);
    EXPECT_EQ(empty->bits, 0);
    ASSERT_EQ(lbrenc_DropHiGrids(wr.w, 8, *empty, 0, 1), 0);
    EXPECT_EQ(empty->bits, 8); // the code alone
}

// Flag octets for pairs only; both channels below the stereo limit.
TEST(LbrEncTimeSamples, FlagOctetsOfPairsOnly) {
    for (int channels : {1, 2}) {
        Writer wr(0, channels, 2, 8, 4);
        wr.samples(5, 5);
        wr.types[0][0] = wr.types[0][1] = 5;
        for (int k = 0; k < 9; ++k)
            wr.residual->midSide[0][1][k] = uint8_t(k % 2);
        auto pool = std::make_unique<LbrChunkPool>();
        ASSERT_EQ(lbrenc_DropTimeSamples(wr.w, 100000, *pool, 0, 2, false, 0, channels), 0);
        EXPECT_EQ(pool->bits, 2 * ((channels == 2 ? 8 : 0) + channels * 513));
        if (channels == 2) {
            const auto bytes = poolBytes(*pool);
            LbrBitCursor r = lbr_OpenReader(bytes.data(), uint32_t(bytes.size()), pool->bits);
            lbr_GetBitStreamValue(r, 8);
            int flag;
            readChannel(r, 5, &flag);
            readChannel(r, 5, &flag);
            EXPECT_EQ(lbr_GetBitStreamValue(r, 8), 0xAAu); // flag k in bit k
        }
    }
}

// A single channel's second pass codes only the positions from the high limit on.
TEST(LbrEncTimeSamples, SingleChannelSecondPass) {
    Writer wr(1, 1, 4, 12, 6);
    wr.samples(5, 7);
    for (int k = 0; k < 16; ++k)
        wr.types[0][k] = 5;
    for (int j = 0; j < 16; ++j)
        wr.residual->order[0][j] = uint8_t(j);
    auto pool = std::make_unique<LbrChunkPool>();
    ASSERT_EQ(lbrenc_DropTimeSamples(wr.w, 100000, *pool, 4, 16, true, 0, 1), 0);
    // Positions 12-15: subband number (4 bits), grid 3 of the first channel is not the second
    // pass's, then 513 bits each.
    EXPECT_EQ(pool->bits, 4 * (4 + 513));
}

// Grid 3 of a subband goes out once per frame and channel, by the pass rules.
TEST(LbrEncTimeSamples, Grid3OncePerFrame) {
    Writer wr(2, 2, 4, 24, 8);
    for (int k = 0; k < 32; ++k)
        wr.types[0][k] = 0;
    for (int j = 0; j < 32; ++j)
        wr.residual->order[0][j] = uint8_t(j < 6 ? j : 37 - j); // 6..31 reversed
    wr.grids->grid3Limit = 20;
    auto pool = std::make_unique<LbrChunkPool>();
    ASSERT_EQ(lbrenc_DropHiGrids(wr.w, 100000, *pool, 0, 2), 0); // clears the marks
    ASSERT_EQ(lbrenc_DropTimeSamples(wr.w, 100000, *pool, 2, 24, false, 0, 2), 0);
    ASSERT_EQ(lbrenc_DropTimeSamples(wr.w, 100000, *pool, 4, 32, true, 0, 2), 0);
    int grid3Symbols = 0;
    for (int i = 0; i < pool->count; ++i)
        grid3Symbols += pool->kind[i] == kLbrResidualGrid3Amplitude ? 1 : 0;
    // First pass: positions 4, 5 (subbands 4, 5), 6-11 (subbands 31..26) and 12 (subbands 4..19):
    // channel 0 has 4, 5, 26-31 and 6-19; channel 1 only below the stereo limit 4, so none.
    // Second pass: channel 1 for the same subbands from 4.
    std::set<int> first = {4, 5, 26, 27, 28, 29, 30, 31};
    for (int j = 4; j < 20; ++j)
        first.insert(j);
    EXPECT_EQ(grid3Symbols, 8 * 2 * int(first.size()));
    for (int j : first) {
        EXPECT_EQ(wr.w.grid3Sent[0][j - 4], 1);
        EXPECT_EQ(wr.w.grid3Sent[1][j - 4], 1);
    }
}

// The second time-sample chunk of a pair at every budget up to the whole chunk, read by the
// decoder in its order (grid 2, the first pass, the second-pass grid 1 and grid 2, the second
// pass): every subband number the writer leaves in the chunk is the one the decoder takes for its
// position. The coding order runs downwards, so a number the decoder passes over (it then takes
// the lowest subband not yet coded) shows as a different subband.
TEST(LbrEncTimeSamples, EverySubbandNumberWrittenIsTheOneTheDecoderReads) {
    for (const uint32_t bitRate : {32000u, 96000u}) {
        SCOPED_TRACE(bitRate);
        auto d = initialized(params(2, 48000, bitRate));
        const LbrStreamParameters limits = d->parameters;
        const int nsub = d->subbands, sl = limits.stereoLimit, hl = limits.highLimit;
        Writer wr(d->frameClass, 2, sl, hl, 9);
        ASSERT_EQ(wr.residual->subbands, nsub);
        wr.grids->grid3Limit = limits.grid3Limit;
        wr.samples(1, 11);
        // Type 1 packs bits right up to the budget; the last position (type 0) carries its number,
        // two flag octets and a coding-flag bit per channel: 23 bits with a 5-bit number.
        const uint8_t typeCycle[5] = {1, 0, 1, 5, 1};
        for (int pos = 0; pos < nsub; ++pos) {
            wr.types[0][pos] = typeCycle[pos % 5];
            wr.residual->order[0][pos] = uint8_t(pos < 6 ? pos : nsub + 5 - pos);
            for (int k = 0; k < 8; ++k)
                wr.residual->midSide[0][pos][k] = uint8_t((pos + k) & 1);
        }
        int fullNumbers = 0;
        auto pool = std::make_unique<LbrChunkPool>();
        for (int budget = 0; budget < 12000; budget += 3) {
            std::fill(&wr.w.grid3Sent[0][0], &wr.w.grid3Sent[0][0] + sizeof wr.w.grid3Sent, uint8_t{0});
            lbrenc_ClearPool(*pool);
            ASSERT_EQ(lbrenc_DropTimeSamples2(wr.w, budget, *pool, 0, 2), 0);
            const auto bytes = poolBytes(*pool);

            LbrDecResidualPair& pair = d->residualState.pair[0];
            for (int i = 0; i < nsub; ++i) {
                pair.band[i].position = kLbrDecNotCoded;
                pair.band[i].type = wr.types[0][i];
            }
            // Positions 0-5 are their own subbands; their types come from the earlier chunks.
            for (int ch = 0; ch < 2; ++ch) {
                LbrDecResidualChannel& channel = d->residualState.channel[ch];
                std::fill(std::begin(channel.grid3Present), std::end(channel.grid3Present), false);
                for (int sb = 0; sb < 6; ++sb)
                    std::fill_n(channel.type[sb], 4, wr.types[0][sb]);
            }
            uint8_t map[kLbrDecResidualSubbands];
            std::fill(std::begin(map), std::end(map), kLbrDecNotCoded);
            const uint32_t chunkBytes = uint32_t(pool->bits + 7) / 8; // the chunk's payload, whole bytes
            LbrBitCursor r = lbr_OpenReader(bytes.data(), chunkBytes, int32_t(8 * chunkBytes));
            lbrdec_GetGrid2(*d, r, 1, kLbrDecGrid2Bands, 0, 0, 1);
            lbrdec_PrepareTimeSamples(*d, r, 6, hl, 0, map, 0, 1);
            lbrdec_GetGrid1(*d, r, 1, 0, 1);
            lbrdec_GetGrid2(*d, r, 0, kLbrDecGrid2Bands, 1, 0, 1);
            lbrdec_PrepareTimeSamples(*d, r, sl, nsub, 1, map, 0, 1);

            for (int k = 0; k < wr.w.numbers; ++k) {
                const int pos = wr.w.numberPosition[k];
                ASSERT_EQ(int(map[pos]), int(wr.residual->order[0][pos]))
                    << "budget " << budget << " position " << pos;
            }
            fullNumbers = std::max(fullNumbers, int(wr.w.numbers));
        }
        // The largest budgets carry every position's number but the last: 23 bits are too few.
        EXPECT_EQ(fullNumbers, nsub - 7);
    }
}

// A group the embedded down-mix stands in for is left out and the packing starts again at the
// next group: type-2 samples of channel 2 (a channel of its own) with group 1 replaced give the
// coding flag, 7 fields for group 0 (samples 0-34), none for group 1, 7 for group 2 (64-98) and 6
// for group 3 (99-128). The decoder, told the same quarter is replaced, saves its cursors of
// quarters 0, 2 and 3 at those fields.
TEST(LbrEncTimeSamples, ReplacedGroupsAreLeftOutAndTheDecoderSkipsThem) {
    Writer wr(0, 3, 2, 8, 12);
    wr.samples(2, 13);
    wr.types[1][3] = 2;
    uint8_t replace[kLbrEncResidualChannels][kLbrEncResidualSubbands][4] = {};
    replace[0][3][1] = 1;
    wr.w.replace = replace;
    auto pool = std::make_unique<LbrChunkPool>();
    ASSERT_EQ(lbrenc_DropTimeSamples(wr.w, 100000, *pool, 3, 4, false, 2, 3), 0);
    ASSERT_EQ(pool->bits, 1 + 8 * (7 + 7 + 6));
    const auto bytes = poolBytes(*pool);
    LbrBitCursor r = lbr_OpenReader(bytes.data(), uint32_t(bytes.size()), pool->bits);
    EXPECT_EQ(int(lbr_GetBitStreamValue(r, 1)), int(wr.grids->codingFlag[2][3]));
    const int16_t* q = wr.grids->quantised[2][3];
    for (const auto& [start, fields] : {std::pair{0, 7}, std::pair{64, 7}, std::pair{99, 6}}) {
        for (int f = 0; f < fields; ++f) {
            const uint32_t v = lbr_GetBitStreamValue(r, 8);
            const int digits[5] = {int(v / 81), int(v / 27 % 3), int(v / 9 % 3), int(v / 3 % 3), int(v % 3)};
            for (int k = 0; k < 5; ++k) {
                const int t = start + 5 * f + k;
                ASSERT_EQ(digits[k], t < 128 ? q[t] : 0) << "sample " << t;
            }
        }
    }
    // The decoder's view: its channel 0 is the encoder's channel 2.
    auto d = initialized(params(1, 48000, 96000));
    ASSERT_GE(d->subbands, 8);
    d->skipEmbedded = true;
    const int bit = (0 * d->subbands + 3) * 4 + 1;
    d->embed.replace[bit >> 3] = uint8_t(d->embed.replace[bit >> 3] | (1 << (bit & 7)));
    d->residualState.pair[0].band[3].type = 2;
    uint8_t map[kLbrDecResidualSubbands];
    std::fill(std::begin(map), std::end(map), kLbrDecNotCoded);
    const int32_t total = int32_t(8 * ((pool->bits + 7) / 8));
    LbrBitCursor c = lbr_OpenReader(bytes.data(), uint32_t(total / 8), total);
    lbrdec_PrepareTimeSamples(*d, c, 3, 4, 0, map, 0, 0);
    const LbrDecResidualChannel& channel = d->residualState.channel[0];
    EXPECT_EQ(channel.cursor[3][0].remaining, total - 1);
    EXPECT_EQ(channel.cursor[3][2].remaining, total - 1 - 56);
    EXPECT_EQ(channel.cursor[3][3].remaining, total - 1 - 112);
}

} // namespace
