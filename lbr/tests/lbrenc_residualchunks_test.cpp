// The first-grid chunk: envelopes coded as straight segments (worked by hand and read back by the
// decoder's scale-factor reader), the chunk read by a reader of the test's own written from the
// field list (envelopes, averages, stereo and spatial codes, the zero fill), the second-pass part,
// the budget and the estimate.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "lbr/internal/LBRENC_ResidualChunks.h"
#include "lbr/internal/LbrDecResidual.h"
#include "lbr/internal/LbrHuffmanTables.h"
#include "lbr/internal/LbrTables.h"
#include "lbr/tests/LbrDecTestFrames.h"
#include "lbr/tests/LbrEncTestPools.h"

namespace {

using lbrdectest::codeTrees;
using lbrenc_test::poolBytes;

uint32_t sym(const uint8_t* table, uint32_t size, LbrBitCursor& c) {
    return lbrdec_GetHuffmanCodeByTree(table, size, c);
}
#define SYM(table, cursor) sym(table, sizeof table, cursor)

TEST(LbrEncResidualChunks, EnvelopeSymbolsWorkedByHand) {
    struct Case {
        int8_t v[8];
        std::vector<uint32_t> symbols; // first, then (steps - 1, zigzag difference) pairs
    } cases[] = {
        {{30, 30, 30, 30, 30, 30, 30, 30}, {30, 6, 0}},
        // Down 4 over 4 steps (difference 4: code 8), then up 3 over 3 (difference -3: code 5).
        {{20, 19, 18, 17, 16, 17, 18, 19}, {20, 3, 8, 2, 5}},
        // 10, 12, 14 on one line (up 4: code 7); 14, 14, 13 (-1/2 truncates to 0; down 1: code 2);
        // 13, 13, 12, 11 (-2i/3 truncated: 0, -1, -2; down 2: code 4).
        {{10, 12, 14, 14, 13, 13, 12, 11}, {10, 1, 7, 1, 2, 2, 4}},
        // Nothing on a line beyond neighbours: seven one-step segments.
        {{0, 5, 1, 6, 2, 7, 3, 8}, {0, 0, 9, 0, 8, 0, 9, 0, 8, 0, 9, 0, 8, 0, 9}},
    };
    for (const auto& c : cases) {
        auto pool = std::make_unique<LbrChunkPool>();
        ASSERT_EQ(lbrenc_SaveAmplitude(codeTrees(), c.v, 10000, *pool), 0);
        ASSERT_EQ(pool->count, static_cast<int>(c.symbols.size()));
        const auto bytes = poolBytes(*pool);
        LbrBitCursor r = lbr_OpenReader(bytes.data(), static_cast<uint32_t>(bytes.size()), pool->bits);
        EXPECT_EQ(SYM(lbr_ResidualAmplitudeHuffmanTable, r), c.symbols[0]);
        for (size_t i = 1; i < c.symbols.size(); i += 2) {
            EXPECT_EQ(SYM(lbr_ResidualApproximationHuffmanTable, r), c.symbols[i]);
            EXPECT_EQ(SYM(lbr_ResidualAmplitudeDifferenceHuffmanTable, r), c.symbols[i + 1]);
        }
        EXPECT_EQ(r.remaining, 0);
    }
}

// Random envelopes read back exactly by the decoder's reader (20 spare bits after each).
TEST(LbrEncResidualChunks, EnvelopesReadBackByTheDecoder) {
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> start(0, 55), stepDist(-3, 3), kind(0, 2);
    for (int n = 0; n < 300; ++n) {
        int8_t v[8];
        v[0] = static_cast<int8_t>(start(rng));
        for (int i = 1; i < 8; ++i) {
            const int k = kind(rng);
            v[i] = static_cast<int8_t>(std::clamp(k == 0 ? v[i - 1] : v[i - 1] + stepDist(rng), 0, 55));
        }
        auto pool = std::make_unique<LbrChunkPool>();
        ASSERT_EQ(lbrenc_SaveAmplitude(codeTrees(), v, 10000, *pool), 0);
        ASSERT_EQ(lbrenc_FixedToPool(0, 16, *pool), 0);
        ASSERT_EQ(lbrenc_FixedToPool(0, 8, *pool), 0);
        const auto bytes = poolBytes(*pool);
        LbrBitCursor r = lbr_OpenReader(bytes.data(), static_cast<uint32_t>(bytes.size()), pool->bits);
        int16_t out[8] = {};
        LbrReadStatus read;
        lbrdec_ReadResidualScalefactors(out, r, read);
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(out[i], v[i]) << n << " " << i;
    }
}

TEST(LbrEncResidualChunks, EnvelopeStopsAtTheBudget) {
    const int8_t v[8] = {20, 19, 18, 17, 16, 17, 18, 19};
    auto pool = std::make_unique<LbrChunkPool>();
    EXPECT_EQ(lbrenc_SaveAmplitude(codeTrees(), v, 23, *pool), 0);
    EXPECT_EQ(pool->count, 0);
    EXPECT_EQ(lbrenc_SaveAmplitude(codeTrees(), v, 24, *pool), 0);
    EXPECT_EQ(pool->count, 1); // the first symbol at 0 bits; the next needs bits <= 0 again
}

struct ChunkData {
    std::unique_ptr<LbrEncResidual> residual = std::make_unique<LbrEncResidual>();
    std::unique_ptr<LbrEncGrids> grids = std::make_unique<LbrEncGrids>();
    ChunkData(int frameClass, int channels, int stereoLimit, unsigned seed) {
        EXPECT_EQ(lbrenc_InitializeResidual(*residual, frameClass, channels, stereoLimit, 48000), 0);
        const int nsub = residual->subbands;
        lbrenc_InitializeGrids(*grids, nsub, 3, nsub);
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> level(0, 55), average(-16, 20), code(2, 31);
        for (int c = 0; c < channels; ++c) {
            for (int b = 0; b < 15; ++b)
                for (int k = 0; k < 8; ++k)
                    grids->grid1[c][b][k] = static_cast<int8_t>(level(rng));
            for (int j = 0; j < 124; ++j)
                grids->grid3Average[c][j] = static_cast<int8_t>(average(rng));
            for (int j = 0; j < nsub; ++j)
                for (int q = 0; q < 4; ++q) {
                    residual->stereoCodes[c][j][q] = static_cast<int16_t>(code(rng));
                    residual->spatialCodes[c][j][q] = static_cast<int16_t>(code(rng));
                }
        }
    }
};

// A reader of the chunk from its field list.
struct Grid1Reader {
    const LbrEncResidual& residual;
    const LbrEncGrids& grids;
    LbrBitCursor r;
    void envelope(int c, int b) {
        int16_t out[8] = {};
        LbrReadStatus read;
        lbrdec_ReadResidualScalefactors(out, r, read);
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(out[k], grids.grid1[c][b][k]) << "channel " << c << " band " << b;
    }
    void average(int c, int j) {
        EXPECT_EQ(int(SYM(lbr_ResidualGrid3AverageHuffmanTable, r)) - 16, grids.grid3Average[c][j - 4])
            << c << " " << j;
    }
    void codes(const int16_t (*a)[4], const int16_t (*b)[4], int first) {
        const int nsub = residual.subbands;
        const int ma = int(lbr_GetBitStreamValue(r, 4));
        const int mb = b != nullptr ? int(lbr_GetBitStreamValue(r, 4)) : 0;
        int smallest = 15;
        for (int j = first; j < nsub; j += 4)
            for (int q = 0; q < 4; ++q)
                smallest = std::min<int>(smallest, a[j][q]);
        EXPECT_EQ(ma, smallest);
        for (int j = first; j < nsub; j += 4) {
            for (int q = 0; q < 4; ++q)
                EXPECT_EQ(int(SYM(lbr_ResidualStereoGridHuffmanTable, r)) + ma, a[j][q]);
            if (b != nullptr) {
                for (int q = 0; q < 4; ++q)
                    EXPECT_EQ(int(SYM(lbr_ResidualStereoGridHuffmanTable, r)) + mb, b[j][q]);
            }
        }
    }
};

TEST(LbrEncResidualChunks, FirstGridChunkOfEachPair) {
    // Four channels at 32 subbands (11 bands), stereo limit 4.
    ChunkData s(2, 4, 4, 9);
    const int nsub = 32, limit = 4;
    for (int p = 0; p < 2; ++p) {
        auto pool = std::make_unique<LbrChunkPool>();
        ASSERT_EQ(
            lbrenc_DropGrid1(codeTrees(), *s.residual, *s.grids, *pool, 100000, false, 2 * p, 2 * p + 2), 0);
        const auto bytes = poolBytes(*pool);
        Grid1Reader g{*s.residual, *s.grids,
                      lbr_OpenReader(bytes.data(), uint32_t(bytes.size()), pool->bits)};
        const int c = 2 * p, d = c + 1;
        for (int b = 2; b < 11; ++b) {
            g.envelope(c, b);
            if (lbr_Grid1ToLowRes[b] < limit) g.envelope(d, b);
        }
        for (int j = 4; j < nsub; ++j) {
            g.average(c, j);
            if (j < limit) g.average(d, j);
        }
        g.codes(s.residual->stereoCodes[c], s.residual->stereoCodes[d], limit);
        if (p == 0) {
            for (int ch = 2; ch < 4; ++ch)
                g.codes(s.residual->spatialCodes[ch], nullptr, 0);
        }
        EXPECT_EQ(g.r.remaining, 0) << "pair " << p; // only pair 0 carries spatial codes
    }
}

// One channel of eight subbands: envelopes of bands 2-5, four averages, no codes, and zero bits up
// to 20 after the envelopes: none when the averages take 20 or more, 20 when the budget leaves
// no room for them.
TEST(LbrEncResidualChunks, SingleChannelAndZeroFill) {
    ChunkData s(0, 1, 2, 3);
    auto envelopes = std::make_unique<LbrChunkPool>();
    for (int b = 2; b < 6; ++b)
        ASSERT_EQ(lbrenc_SaveAmplitude(codeTrees(), s.grids->grid1[0][b], 100000, *envelopes), 0);
    for (int budget : {100000, envelopes->bits + 23}) {
        auto pool = std::make_unique<LbrChunkPool>();
        ASSERT_EQ(lbrenc_DropGrid1(codeTrees(), *s.residual, *s.grids, *pool, budget, false, 0, 1), 0);
        const auto bytes = poolBytes(*pool);
        Grid1Reader g{*s.residual, *s.grids,
                      lbr_OpenReader(bytes.data(), uint32_t(bytes.size()), pool->bits)};
        for (int b = 2; b < 6; ++b)
            g.envelope(0, b);
        int averageBits = 0;
        if (budget == 100000) {
            averageBits = g.r.remaining;
            for (int j = 4; j < 8; ++j)
                g.average(0, j);
            averageBits -= g.r.remaining;
        }
        EXPECT_EQ(pool->bits, envelopes->bits + std::max(20, averageBits)) << budget;
        while (g.r.remaining > 0)
            EXPECT_EQ(lbr_GetBitStreamBit(g.r), 0u);
    }
}

// The second-pass part: the second channel's envelopes and averages from the stereo limit on.
TEST(LbrEncResidualChunks, SecondPassPart) {
    ChunkData s(2, 2, 4, 5);
    auto pool = std::make_unique<LbrChunkPool>();
    ASSERT_EQ(lbrenc_DropGrid1(codeTrees(), *s.residual, *s.grids, *pool, 100000, true, 0, 2), 0);
    const auto bytes = poolBytes(*pool);
    Grid1Reader g{*s.residual, *s.grids, lbr_OpenReader(bytes.data(), uint32_t(bytes.size()), pool->bits)};
    for (int b = 2; b < 11; ++b) {
        if (lbr_Grid1ToLowRes[b] >= 4) g.envelope(1, b);
    }
    for (int j = 4; j < 32; ++j)
        g.average(1, j);
    EXPECT_EQ(g.r.remaining, 0);
    // A single channel has no second pass.
    auto single = std::make_unique<LbrChunkPool>();
    ASSERT_EQ(lbrenc_DropGrid1(codeTrees(), *s.residual, *s.grids, *single, 100000, true, 0, 1), 0);
    EXPECT_EQ(single->bits, 0);
}

TEST(LbrEncResidualChunks, BudgetAndEstimate) {
    ChunkData s(2, 3, 4, 6);
    std::vector<LbrChunkPool> pools(4);
    for (int budget : {0, 23, 300, 100000}) {
        int expected = 0;
        for (int c = 0; c < 3; c += 2) {
            auto pool = std::make_unique<LbrChunkPool>();
            ASSERT_EQ(lbrenc_DropGrid1(codeTrees(), *s.residual, *s.grids, *pool, budget, false, c,
                                       std::min(c + 2, 3)),
                      0);
            // Only the zero fill goes past the budget's margin.
            if (budget >= 24) {
                EXPECT_LE(pool->bits, budget + 20);
            } else {
                EXPECT_EQ(pool->bits, 20);
            }
            expected += (pool->bits + 7) / 8 * 8;
        }
        EXPECT_EQ(lbrenc_GetGrid1BitsUsed(codeTrees(), *s.residual, *s.grids, pools.data(), budget),
                  expected);
        for (const auto& p : pools)
            EXPECT_EQ(p.count, 0);
    }
}

} // namespace
