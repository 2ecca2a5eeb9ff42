// Scale-factor grids and quantisation: each quantiser at its thresholds, the x-law levels, grids
// of hand-made subbands against the rules written out in the test, the limits every grid keeps on
// noise, the trial correction never raising the quantisation error, and the type-2 coding flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "lbr/internal/LBRENC_Resample.h"
#include "lbr/internal/LBRENC_Scalefactors.h"
#include "lbr/internal/LbrLpc.h"
#include "lbr/internal/LbrTables.h"
#include "streamformat/CpuFeatures.h"

namespace {

struct Case {
    int type;
    float s;
    int index;
    float reconstruction;
};

TEST(LbrEncScalefactors, QuantisersAtTheirThresholds) {
    const Case cases[] = {
        {1, 0.0f, 1, 0.47f},
        {1, -1e-6f, 0, -0.47f},
        {1, 5.0f, 1, 0.47f},
        {2, 0.0f, 1, 0.0f},
        {2, 0.33f, 1, 0.0f},
        {2, 0.3301f, 2, 0.645f},
        {2, -0.33f, 0, -0.645f},
        {2, -0.3299f, 1, 0.0f},
        {3, 0.0f, 2, 0.0f},
        {3, 0.625f, 3, 0.375f},
        {3, 0.626f, 4, 0.875f},
        {3, 0.1875f, 2, 0.0f},
        {3, 0.188f, 3, 0.375f},
        {3, -0.1875f, 1, -0.375f},
        {3, -0.625f, 0, -0.875f},
        {3, -0.62f, 1, -0.375f},
        {4, 0.0f, 3, 0.0f},
        {4, 0.875f, 7, 1.0f},
        {4, 0.8749f, 6, 0.75f},
        {4, 0.625f, 6, 0.75f},
        {4, 0.375f, 5, 0.5f},
        {4, 0.125f, 4, 0.25f},
        {4, 0.1249f, 3, 0.0f},
        {4, -0.125f, 2, -0.2916667f},
        {4, -0.4583f, 2, -0.2916667f},
        {4, -0.4584f, 1, -0.625f},
        {4, -0.7916f, 1, -0.625f},
        {4, -0.7917f, 0, -1.0f},
        {5, 0.0f, 8, 0.0875f},
        {5, -0.0001f, 7, -0.0875f},
        {5, 1.3125f, 15, 1.3125f},
        {5, 9.0f, 15, 1.3125f},
        {5, -9.0f, 0, -1.3125f},
        {5, 0.175f, 9, 0.2625f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lbrenc_QuantizeSample(c.s, c.type), c.index) << "type " << c.type << " s " << c.s;
        EXPECT_NEAR(lbrenc_QuantizeDequantize(c.s, c.type), c.reconstruction, 1e-6)
            << "type " << c.type << " s " << c.s;
    }
    EXPECT_EQ(lbrenc_QuantizeDequantize(0.7f, 0), 0.0f);
    EXPECT_NEAR(lbrenc_QuantizeDequantize(0.7f, 6), 0.47f * 0.7f, 1e-7);
    // The weighted error: an under-estimate counts 2.25 times (2.1904 for type 1).
    EXPECT_NEAR(lbrenc_WeightedError(1.0f, 1.0f, 1.0f, 2), 2.25f * 0.355f * 0.355f, 1e-5);
    EXPECT_NEAR(lbrenc_WeightedError(1.0f, 1.0f, 1.0f, 1), 2.1904f * 0.53f * 0.53f, 1e-5);
    EXPECT_NEAR(lbrenc_WeightedError(0.5f, 1.0f, 1.0f, 2), 0.145f * 0.145f, 1e-6);
}

TEST(LbrEncScalefactors, XLawLevels) {
    float level, reciprocal;
    lbrenc_XLawToLinear(-3, &level, &reciprocal);
    EXPECT_EQ(level, 3.4526686e-4f);
    EXPECT_EQ(reciprocal, 2896.3103f);
    lbrenc_XLawToLinear(0, &level, &reciprocal);
    EXPECT_FLOAT_EQ(level, 1.0f / 2048);
    EXPECT_FLOAT_EQ(reciprocal, 2048.0f);
    lbrenc_XLawToLinear(21, &level, &reciprocal);
    EXPECT_FLOAT_EQ(level, std::pow(2.0f, 0.75f));
    lbrenc_XLawToLinear(80, &level, &reciprocal);
    EXPECT_FLOAT_EQ(level, std::pow(2.0f, (55 - 19.5f) / 2));
}

std::unique_ptr<LbrEncResidual> residualOf(int frameClass, int channels) {
    auto r = std::make_unique<LbrEncResidual>();
    EXPECT_EQ(lbrenc_InitializeResidual(*r, frameClass, channels, 2, 48000), 0);
    return r;
}

// Eight subbands, one channel: subband 0 at 1.0 (level 20), subband 1 silent, subbands 4-7 at 1.0
// (block rms 2: index 22), subbands 2-3 at 0.25 in block 3 only.
TEST(LbrEncScalefactors, GridsOfHandMadeSubbands) {
    auto r = residualOf(0, 1);
    for (int t = 0; t < 128; ++t) {
        r->samples[0][0][t] = t % 2 == 0 ? 1.0f : -1.0f;
        for (int j = 4; j < 8; ++j)
            r->samples[0][j][t] = 1.0f;
        if (t / 16 == 3) r->samples[0][2][t] = r->samples[0][3][t] = 0.25f;
    }
    auto g = std::make_unique<LbrEncGrids>();
    lbrenc_InitializeGrids(*g, 6, 3, 8);
    EXPECT_EQ(g->grid3Limit, 6);
    lbrenc_GetScalefactors(*g, *r);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(g->levels[0][0][i], 20);
        EXPECT_EQ(g->levels[0][1][i], 0);
        EXPECT_EQ(g->levels[0][2][i], i / 8 == 3 ? 16 : 0); // 256 x 0.25 = 64 = 2^6: 12 + 4
    }
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(g->grid1[0][0][k], 20);
        EXPECT_EQ(g->grid1[0][1][k], 0);
        EXPECT_EQ(g->grid1[0][2][k], k == 3 ? 16 : 0);
        EXPECT_EQ(g->grid1[0][4][k], 22);
        EXPECT_EQ(g->grid1[0][5][k], 22);
        for (int b = 6; b < 15; ++b)
            EXPECT_EQ(g->grid1[0][b][k], 0) << b;
        // The envelope by its rule from the shapes table.
        for (int j = 0; j < 8; ++j) {
            const int b = lbr_LowResMapping[j];
            const int expected = (g->grid1[0][b][k] * lbr_Grid1Shapes[b][j] +
                                  g->grid1[0][b + 1][k] * lbr_Grid1Shapes[b + 1][j]) /
                                 128;
            EXPECT_EQ(g->envelope[0][j][k], expected) << j;
        }
        // Grid 3: headroom of the envelope over level 20 of subbands 4-7.
        for (int j = 4; j < 8; ++j)
            EXPECT_EQ(g->grid3[0][j - 4][k], std::min(31, g->envelope[0][j][k] - 20));
    }
    // One grid-2 group (subbands 4-7): a flat level gives 0 everywhere; no other group is touched.
    for (int gr = 0; gr < 5; ++gr)
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ(g->grid2[0][gr][i], 0);
    // A silent subband's scale factor is 0 or below.
    lbrenc_CompileScalefactors(*g, 1, 8);
    for (int i = 0; i < 64; ++i) {
        EXPECT_LE(g->scale[0][1][i], 0);
        EXPECT_EQ(g->scale[0][0][i], g->envelope[0][0][i / 8]);
    }
}

std::unique_ptr<LbrEncResidual> noisyResidual(int frameClass, int channels, unsigned seed) {
    auto r = residualOf(frameClass, channels);
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::uniform_real_distribution<float> level(-3.0f, 3.0f);
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < r->subbands; ++j) {
            const float s = std::pow(10.0f, level(rng));
            for (int t = 0; t < 144; ++t)
                r->samples[c][j][t] = s * n(rng);
        }
    return r;
}

// On noise of levels over 60 dB: grid 2 within 0..18, grid-3 headroom at most 31, averages at
// least -16 and no block values from the grid-3 limit on; with the limit at the top (every
// per-block value kept) the trial correction lowers the error it measures.
TEST(LbrEncScalefactors, GridLimitsAndCorrection) {
    for (int frameClass : {0, 2}) {
        auto r = noisyResidual(frameClass, 2, 7 + frameClass);
        const int nsub = r->subbands;
        uint8_t types[kLbrEncResidualPairs][kLbrEncResidualSubbands];
        for (int k = 0; k < kLbrEncResidualSubbands; ++k)
            types[0][k] = uint8_t(1 + k % 5);
        auto g = std::make_unique<LbrEncGrids>();
        lbrenc_InitializeGrids(*g, nsub / 2, 2, nsub);
        lbrenc_GetScalefactors(*g, *r);
        for (int c = 0; c < 2; ++c) {
            for (int gr = 0; gr < 5; ++gr)
                for (int i = 0; i < 64; ++i) {
                    EXPECT_GE(g->grid2[c][gr][i], 0);
                    EXPECT_LE(g->grid2[c][gr][i], 18);
                }
            for (int j = 4; j < nsub; ++j)
                for (int k = 0; k < 8; ++k)
                    EXPECT_LE(g->grid3[c][j - 4][k], 31);
        }
        // The error of every subband from 4 with the uncorrected and the corrected scale factors.
        auto totalError = [&](LbrEncGrids& grids) {
            lbrenc_CompileScalefactors(grids, 2, nsub);
            double e = 0.0;
            for (int c = 0; c < 2; ++c)
                for (int j = 4; j < nsub; ++j)
                    for (int t = 0; t < 128; ++t) {
                        float level, reciprocal;
                        lbrenc_XLawToLinear(grids.scale[c][j][t / 2], &level, &reciprocal);
                        e += lbrenc_WeightedError(r->samples[c][j][t], level, reciprocal,
                                                  lbrenc_SubbandType(*r, types, c, j));
                    }
            return e;
        };
        auto plain = std::make_unique<LbrEncGrids>(*g);
        for (int c = 0; c < 2; ++c)
            for (int j = 4; j < nsub; ++j) {
                plain->grid3Average[c][j - 4] = 0;
                for (int gr = 0; gr < 5; ++gr)
                    for (int i = 0; i < 64; ++i)
                        plain->grid2[c][gr][i] = 0;
            }
        plain->grid3Limit = nsub;
        const double before = totalError(*plain);
        auto whole = std::make_unique<LbrEncGrids>(*g);
        whole->grid3Limit = nsub;
        lbrenc_CorrectHigherGrids(*whole, *r, types);
        const double after = totalError(*whole);
        lbrenc_CorrectHigherGrids(*g, *r, types);
        std::printf("class %d: weighted error %.4g before correction, %.4g after\n", frameClass, before,
                    after);
        EXPECT_LE(after, before);
        for (int c = 0; c < 2; ++c)
            for (int j = 4; j < nsub; ++j) {
                EXPECT_GE(g->grid3Average[c][j - 4], -16);
                if (j >= nsub / 2) {
                    for (int k = 0; k < 8; ++k)
                        EXPECT_EQ(g->grid3[c][j - 4][k], 0);
                }
            }
    }
}

// The grid-2 and grid-3 search with the vector forms allowed (eight blocks' errors in one
// register where the processor has them) against the same search with them forbidden: noise of
// levels over 60 dB in two channels, every quantiser type 0-6 on the subbands, both frame classes
// and several seeds; every grid, average and flag the same to the bit.
TEST(LbrEncScalefactors, GridSearchWithVectorFormsIsThePlainSearch) {
    struct AllowAtEnd {
        ~AllowAtEnd() { SetVectorFormsAllowed(true); }
    } allowAtEnd;
    for (int frameClass : {0, 2})
        for (unsigned seed : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(testing::Message() << "class " << frameClass << " seed " << seed);
            auto r = noisyResidual(frameClass, 2, 100 * seed + frameClass);
            const int nsub = r->subbands;
            uint8_t types[kLbrEncResidualPairs][kLbrEncResidualSubbands];
            for (int k = 0; k < kLbrEncResidualSubbands; ++k)
                types[0][k] = uint8_t((k + seed) % 7);
            auto start = std::make_unique<LbrEncGrids>();
            lbrenc_InitializeGrids(*start, nsub / 2 + static_cast<int>(seed), static_cast<int>(seed), nsub);
            lbrenc_GetScalefactors(*start, *r);
            auto vector = std::make_unique<LbrEncGrids>(*start);
            auto plain = std::make_unique<LbrEncGrids>(*start);
            SetVectorFormsAllowed(true);
            lbrenc_CorrectHigherGrids(*vector, *r, types);
            SetVectorFormsAllowed(false);
            lbrenc_CorrectHigherGrids(*plain, *r, types);
            SetVectorFormsAllowed(true);
            const auto same = [](const auto& a, const auto& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
            EXPECT_TRUE(same(vector->grid2, plain->grid2));
            EXPECT_TRUE(same(vector->grid2Present, plain->grid2Present));
            EXPECT_TRUE(same(vector->grid3, plain->grid3));
            EXPECT_TRUE(same(vector->grid3Average, plain->grid3Average));
            EXPECT_TRUE(same(vector->scale, plain->scale));
            // The search changed grids, so that the comparison covers its steps.
            EXPECT_FALSE(same(vector->grid3, start->grid3) && same(vector->grid2, start->grid2));
        }
}

// The grid-3 steps alone on hand-set values: the headroom of the envelope over the block's loudest
// pair (at most 31), then the averages (truncated toward zero, at least -16) with the deviations
// kept below the limit and cleared from it on.
TEST(LbrEncScalefactors, Grid3HeadroomAndAverages) {
    constexpr int nsub = 8;
    int8_t envelope[kLbrEncResidualSubbands][8] = {};
    uint8_t levels[kLbrEncResidualSubbands][64] = {};
    for (int k = 0; k < 8; ++k) {
        envelope[4][k] = 40;
        envelope[5][k] = 50;
        envelope[6][k] = 10;
        envelope[7][k] = 20;
        for (int i = 8 * k; i < 8 * k + 8; ++i) {
            levels[4][i] = 20;
            levels[5][i] = 0;              // headroom 50: capped at 31
            levels[6][i] = 30;             // headroom -20
            levels[7][i] = uint8_t(i % 8); // loudest pair 7: headroom 13
        }
        levels[4][8 * k + 3] = uint8_t(30 - k); // headroom 10 + k
    }
    int8_t grid3[kLbrEncGrid3Subbands][8] = {};
    lbrenc_Construct3rdGrid(envelope, levels, grid3, nsub);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(grid3[0][k], 10 + k) << k;
        EXPECT_EQ(grid3[1][k], 31) << k;
        EXPECT_EQ(grid3[2][k], -20) << k;
        EXPECT_EQ(grid3[3][k], 13) << k;
    }
    grid3[3][0] = -5; // subband 7: sum 7 * 13 - 5 = 86, average 10 (86 / 8 truncated)
    int8_t average[kLbrEncGrid3Subbands] = {};
    lbrenc_Average3rdGrid(grid3, average, 6, nsub); // limit 6: subbands 4 and 5 keep deviations
    EXPECT_EQ(average[0], 13);                      // (80 + 28) / 8 = 13.5
    EXPECT_EQ(average[1], 31);
    EXPECT_EQ(average[2], -16); // -20 limited
    EXPECT_EQ(average[3], 10);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(grid3[0][k], 10 + k - 13) << k;
        EXPECT_EQ(grid3[1][k], 0) << k;
        EXPECT_EQ(grid3[2][k], 0) << k;
        EXPECT_EQ(grid3[3][k], 0) << k;
    }
}

// Quantisation: type-5 samples come back within half a step of the scale; the coding flag of
// type 2 is set when index 1 dominates and clear for an even mix of 0 and 2.
TEST(LbrEncScalefactors, QuantisationAndCodingFlag) {
    auto r = residualOf(0, 2);
    uint8_t types[kLbrEncResidualPairs][kLbrEncResidualSubbands] = {};
    for (int k = 0; k < 8; ++k)
        types[0][k] = k < 4 ? 5 : 2;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> original(128);
    for (int t = 0; t < 128; ++t) {
        original[t] = u(rng);
        r->samples[0][0][t] = original[t];
        r->samples[0][5][t] = 0.001f * u(rng);           // far below the scale: all index 1
        r->samples[1][5][t] = t % 2 == 0 ? 1.0f : -1.0f; // all 0 or 2
    }
    auto g = std::make_unique<LbrEncGrids>();
    lbrenc_InitializeGrids(*g, 8, 3, 8);
    for (int c = 0; c < 2; ++c)
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 64; ++i)
                g->scale[c][j][i] = 20; // level 2^0.25
    lbrenc_QuantizeSubbandSamples(*g, *r, types);
    const float level = std::pow(2.0f, 0.25f);
    for (int t = 0; t < 128; ++t) {
        EXPECT_NEAR(r->samples[0][0][t], original[t] / level, 1e-6);
        EXPECT_LE(std::abs(lbrenc_DequantizeIndex(g->quantised[0][0][t], 5) * level - original[t]),
                  0.0875f * level + 1e-6);
        EXPECT_EQ(g->quantised[0][5][t], 1);
        EXPECT_EQ(g->quantised[1][5][t], t % 2 == 0 ? 2 : 0);
    }
    EXPECT_EQ(g->codingFlag[0][5], 1);
    EXPECT_EQ(g->codingFlag[1][5], 0);
    EXPECT_EQ(g->codingFlag[0][0], 0); // type 5
}

// The subband quantisation against the plain form pair by pair (lbrenc_XLawToLinear's reciprocal,
// then lbrenc_QuantizeTwoSbSamples): two channels, every quantiser type 0-6, scale indices below
// 0 and above the top level, random samples, and on every other pair scale index 0 (reciprocal
// 2048) with samples that land exactly on each threshold and on its neighbours. Scaled samples and indices
// match to the bit.
TEST(LbrEncScalefactors, SubbandQuantisationIsThePairwiseForm) {
    const float thresholds[] = {0.0f,   0.33f,       -0.33f,      0.625f,  -0.625f, 0.1875f, -0.1875f,
                                0.875f, 0.375f,      0.125f,      -0.125f, 0.7f,    -0.7f,   1.4f,
                                -1.4f,  -0.4583333f, -0.7916667f, 0.0875f, -0.0875f};
    auto r = residualOf(0, 2);
    uint8_t types[kLbrEncResidualPairs][kLbrEncResidualSubbands] = {};
    for (int k = 0; k < kLbrEncResidualSubbands; ++k)
        types[0][k] = uint8_t(k % 7);
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> index(-3, 60);
    std::uniform_real_distribution<float> u(-1.3f, 1.3f);
    auto g = std::make_unique<LbrEncGrids>();
    lbrenc_InitializeGrids(*g, 8, 3, r->subbands);
    for (int c = 0; c < 2; ++c)
        for (int j = 0; j < r->subbands; ++j) {
            size_t k = 0; // every threshold and its two neighbours in turn, on every other pair
            for (int i = 0; i < 64; ++i) {
                const bool edge = i % 2 == 0;
                g->scale[c][j][i] = int8_t(edge ? 0 : index(rng));
                float level, reciprocal;
                lbrenc_XLawToLinear(g->scale[c][j][i], &level, &reciprocal);
                for (int n = 2 * i; n < 2 * i + 2; ++n) {
                    if (!edge) {
                        r->samples[c][j][n] = u(rng) * level;
                        continue;
                    }
                    const float t = thresholds[(k / 3) % std::size(thresholds)];
                    const float near[3] = {t, std::nextafter(t, -2.0f), std::nextafter(t, 2.0f)};
                    r->samples[c][j][n] = near[k++ % 3] / 2048.0f;
                }
            }
        }
    auto plain = std::make_unique<LbrEncResidual>(*r);
    int16_t expected[2][kLbrEncResidualSubbands][128] = {};
    bool seen[7] = {};
    for (int c = 0; c < 2; ++c)
        for (int j = 0; j < r->subbands; ++j) {
            const int type = lbrenc_SubbandType(*r, types, c, j);
            seen[type] = true;
            for (int i = 0; i < 64; ++i) {
                float level, reciprocal;
                lbrenc_XLawToLinear(g->scale[c][j][i], &level, &reciprocal);
                lbrenc_QuantizeTwoSbSamples(plain->samples[c][j], expected[c][j], i, type, reciprocal);
            }
        }
    for (bool s : seen)
        EXPECT_TRUE(s);
    lbrenc_QuantizeSubbandSamples(*g, *r, types);
    for (int c = 0; c < 2; ++c)
        for (int j = 0; j < r->subbands; ++j) {
            SCOPED_TRACE(testing::Message() << "channel " << c << " subband " << j);
            EXPECT_EQ(std::memcmp(r->samples[c][j], plain->samples[c][j], sizeof r->samples[c][j]), 0);
            EXPECT_EQ(std::memcmp(g->quantised[c][j], expected[c][j], sizeof expected[c][j]), 0);
        }
}

// The closed loop of one block in update mode against the rule computed here in double
// precision: a single channel (subband 1, block 2: the first half's filter) and a mid/side pair
// (subband 0, block 0: the previous frame's second-half filter).
TEST(LbrEncScalefactors, ClosedLoopHistoryOfOneBlock) {
    for (int channels : {1, 2}) {
        const int sb = channels == 1 ? 1 : 0, block = channels == 1 ? 2 : 0;
        auto r = residualOf(0, channels); // stereo limit 2: subbands 0-1 are mid/side
        auto prediction = std::make_unique<LbrEncPrediction>();
        lbrenc_InitializePrediction(*prediction);
        auto g = std::make_unique<LbrEncGrids>();
        lbrenc_InitializeGrids(*g, 8, 3, 8);
        uint8_t types[kLbrEncResidualPairs][kLbrEncResidualSubbands] = {};
        types[0][sb] = 5;
        std::mt19937 rng(21 + channels);
        std::uniform_real_distribution<float> u(-3.0f, 3.0f);
        std::uniform_int_distribution<int> idx(4, 12);
        for (int c = 0; c < channels; ++c) {
            for (int i = 0; i < 8; ++i) {
                prediction->index[0][c][sb][i] = uint8_t(idx(rng));
                prediction->previous[1][c][sb][i] = uint8_t(idx(rng));
            }
            for (int t = 0; t < 16; ++t)
                g->synthesis[c][sb][t] = u(rng);
            for (int t = 0; t < 144; ++t)
                r->filterCopy[c][sb][t] = u(rng);
            for (int k = 0; k < 8; ++k)
                g->envelope[c][sb][k] = int8_t(20 + c);
        }
        if (channels == 2) r->midSide[0][sb][block] = 1;
        // The rule.
        std::vector<double> y[2], targets[2];
        double a[2][8];
        for (int c = 0; c < channels; ++c) {
            int q[8];
            for (int i = 0; i < 8; ++i)
                q[i] = block == 0 ? prediction->previous[1][c][sb][i] : prediction->index[0][c][sb][i];
            float af[8];
            lbr_GetLPC(q, af, 8, 4);
            for (int i = 0; i < 8; ++i)
                a[c][i] = af[i];
            y[c].assign(g->synthesis[c][sb], g->synthesis[c][sb] + 16);
        }
        auto quantise5 = [](double x, double level) {
            const double i = std::clamp(std::trunc(8.0 * (x / level) / 1.4 + 8.0), 0.0, 15.0);
            return (i - 7.5) * 0.175 * level;
        };
        for (int t = 0; t < 16; ++t) {
            double pred[2] = {0, 0}, x[2] = {0, 0}, target[2] = {0, 0};
            for (int c = 0; c < channels; ++c) {
                for (int k = 0; k < 8; ++k)
                    pred[c] += a[c][k] * y[c][16 + t - 1 - k];
                x[c] = r->filterCopy[c][sb][16 * block + t];
                target[c] = x[c] + pred[c];
            }
            double combined[2] = {target[0], target[1]};
            if (channels == 2) {
                combined[0] = target[0] + target[1];
                combined[1] = target[0] - target[1];
            }
            double rec[2];
            for (int c = 0; c < channels; ++c) {
                targets[c].push_back(combined[c]);
                rec[c] = quantise5(combined[c], std::pow(2.0, (20 + c - 19.5) / 2));
            }
            if (channels == 2) {
                const double r0 = rec[0];
                rec[0] = (r0 + rec[1]) / 2;
                rec[1] = (r0 - rec[1]) / 2;
            }
            for (int c = 0; c < channels; ++c)
                y[c].push_back(rec[c] - pred[c]);
        }
        lbrenc_Grid1QuantizationError(*g, *r, *prediction, types, nullptr, 0, sb, block, 0, 0, true);
        for (int c = 0; c < channels; ++c)
            for (int t = 0; t < 16; ++t) {
                EXPECT_NEAR(r->samples[c][sb][16 * block + t], targets[c][t], 1e-4)
                    << channels << " " << c << " " << t;
                EXPECT_NEAR(g->synthesis[c][sb][t], y[c][16 + t], 1e-3) << channels << " " << c << " " << t;
            }
    }
}

// The joint search never leaves a grid-1 value below 0: on silence the smallest trial scale errs
// least (type 5 reconstructs 0 as 0.0875 of the scale), so (-1, -1) wins from 0 and is clamped.
TEST(LbrEncScalefactors, JointSearchKeepsGrid1AtZeroOrAbove) {
    auto r = residualOf(0, 2);
    auto prediction = std::make_unique<LbrEncPrediction>();
    lbrenc_InitializePrediction(*prediction);
    auto g = std::make_unique<LbrEncGrids>();
    lbrenc_InitializeGrids(*g, 8, 3, 8);
    uint8_t types[kLbrEncResidualPairs][kLbrEncResidualSubbands] = {};
    for (int k = 0; k < 8; ++k)
        types[0][k] = 5;
    for (int c = 0; c < 2; ++c)
        for (int j = 0; j < 4; ++j)
            for (int t = 0; t < 144; ++t)
                r->filterCopy[c][j][t] = r->samples[c][j][t] = 0.0f;
    lbrenc_GetScalefactors(*g, *r); // all zero
    lbrenc_Correct1stGrid(*g, *r, *prediction, types, nullptr);
    for (int c = 0; c < 2; ++c)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 8; ++k) {
                EXPECT_GE(g->grid1[c][j][k], 0);
                EXPECT_EQ(g->grid1[c][j][k], g->envelope[c][j][k]);
            }
}

// The refinement step as the frame loop calls it: outside the warm-up pass the grid-1 correction
// and then the higher grids' (the same grids, scale factors and working samples as those two run
// in turn); in the warm-up pass the higher grids' alone, grid 1 left as built.
TEST(LbrEncScalefactors, CorrectScalefactorsIsGrid1ThenTheHigherGrids) {
    uint8_t types[kLbrEncResidualPairs][kLbrEncResidualSubbands] = {};
    for (int k = 0; k < kLbrEncResidualSubbands; ++k)
        types[0][k] = uint8_t(1 + k % 5);
    for (bool warmUp : {false, true}) {
        SCOPED_TRACE(warmUp);
        auto r = noisyResidual(0, 2, 11);
        for (int c = 0; c < 2; ++c)
            for (int j = 0; j < 4; ++j)
                for (int t = 0; t < 144; ++t)
                    r->filterCopy[c][j][t] = r->samples[c][j][t];
        auto prediction = std::make_unique<LbrEncPrediction>();
        lbrenc_InitializePrediction(*prediction);
        auto g = std::make_unique<LbrEncGrids>();
        lbrenc_InitializeGrids(*g, 4, 2, 8);
        lbrenc_GetScalefactors(*g, *r);
        auto r2 = std::make_unique<LbrEncResidual>(*r);
        auto g2 = std::make_unique<LbrEncGrids>(*g);
        auto p2 = std::make_unique<LbrEncPrediction>(*prediction);
        const auto built = std::make_unique<LbrEncGrids>(*g);
        lbrenc_CorrectScalefactors(*g, *r, *prediction, types, nullptr, warmUp);
        if (!warmUp) lbrenc_Correct1stGrid(*g2, *r2, *p2, types, nullptr);
        lbrenc_CorrectHigherGrids(*g2, *r2, types);
        EXPECT_EQ(std::memcmp(g->grid1, g2->grid1, sizeof g->grid1), 0);
        EXPECT_EQ(std::memcmp(g->grid2, g2->grid2, sizeof g->grid2), 0);
        EXPECT_EQ(std::memcmp(g->grid3, g2->grid3, sizeof g->grid3), 0);
        EXPECT_EQ(std::memcmp(g->scale, g2->scale, sizeof g->scale), 0);
        EXPECT_EQ(std::memcmp(r->samples, r2->samples, sizeof r->samples), 0);
        if (warmUp) {
            EXPECT_EQ(std::memcmp(g->grid1, built->grid1, sizeof g->grid1), 0);
        }
    }
}

// The joint search against the same search written out here over the single trials of
// lbrenc_Grid1QuantizationError: per pair, subband 0-3 and block, the first of the lowest errors of
// the nine offset pairs (three for the lone channel) is taken, grid 1 and the envelope clamped at
// 0, then the block re-run in update mode. A pair and a lone channel, every quantiser type, random
// filters, mid/side and swap flags (coupled and apart channels), with and without the weak mask,
// and a quiet case (even blocks at envelope 0 with near-silent samples and history, where an
// offset of -1 wins and the envelope is clamped back to 0): grids, working samples and histories
// must match to the bit.
TEST(LbrEncScalefactors, JointSearchIsTheLowestOfTheSingleTrials) {
    for (int variant : {0, 1, 2}) {
        SCOPED_TRACE(variant);
        const uint8_t weak = variant == 1 ? 1 : 0;
        const bool quiet = variant == 2;
        auto r = noisyResidual(0, 3, 31 + variant);
        std::mt19937 rng(41 + variant);
        std::uniform_int_distribution<int> bit(0, 1), idx(2, 13), type(1, 6);
        std::uniform_real_distribution<float> u(-2.0f, 2.0f);
        uint8_t types[kLbrEncResidualPairs][kLbrEncResidualSubbands] = {};
        for (int p = 0; p < 2; ++p)
            for (int k = 0; k < kLbrEncResidualSubbands; ++k)
                types[p][k] = uint8_t(type(rng));
        for (int j = 0; j < 4; ++j)
            for (int s = 0; s < kLbrEncFlagSlots; ++s) {
                r->midSide[0][j][s] = uint8_t(bit(rng));
                r->swap[0][j][s] = uint8_t(bit(rng));
            }
        for (int c = 0; c < 3; ++c)
            for (int j = 0; j < 4; ++j)
                for (int t = 0; t < 144; ++t)
                    r->filterCopy[c][j][t] = r->samples[c][j][t];
        auto prediction = std::make_unique<LbrEncPrediction>();
        lbrenc_InitializePrediction(*prediction);
        for (int h = 0; h < 2; ++h)
            for (int c = 0; c < 3; ++c)
                for (int j = 0; j < 3; ++j)
                    for (int i = 0; i < kLbrEncLpcOrder; ++i) {
                        prediction->index[h][c][j][i] = uint8_t(idx(rng));
                        prediction->previous[h][c][j][i] = uint8_t(idx(rng));
                    }
        auto g = std::make_unique<LbrEncGrids>();
        lbrenc_InitializeGrids(*g, 4, 2, 8);
        lbrenc_GetScalefactors(*g, *r);
        for (int c = 0; c < 3; ++c)
            for (int j = 0; j < 3; ++j)
                for (int t = 0; t < 16; ++t)
                    g->synthesis[c][j][t] = u(rng) * (quiet ? 1e-6f : 1.0f);
        if (quiet) {
            for (int c = 0; c < 3; ++c)
                for (int j = 0; j < 4; ++j)
                    for (int b = 0; b < 8; b += 2) {
                        g->envelope[c][j][b] = 0;
                        for (int t = 16 * b; t < 16 * b + 16; ++t) {
                            r->filterCopy[c][j][t] *= 1e-6f;
                            r->samples[c][j][t] *= 1e-6f;
                        }
                    }
        }
        auto r2 = std::make_unique<LbrEncResidual>(*r);
        auto g2 = std::make_unique<LbrEncGrids>(*g);
        const uint8_t weakMask[kLbrEncResidualPairs] = {weak, weak};
        lbrenc_Correct1stGrid(*g, *r, *prediction, types, weakMask);
        int clamped = 0; // blocks whose envelope the search took below 0
        for (int p = 0; p < 2; ++p) {
            const int c = 2 * p, channels = p == 0 ? 2 : 1;
            for (int j = 0; j < 4; ++j)
                for (int b = 0; b < 8; ++b) {
                    float best = 0.0f;
                    int chosen[2] = {0, 0};
                    bool first = true;
                    for (int d1 = -1; d1 <= 1; ++d1)
                        for (int d2 = -1; d2 <= 1; ++d2) {
                            if (channels == 1 && d2 != 0) continue;
                            const float e = lbrenc_Grid1QuantizationError(*g2, *r2, *prediction, types,
                                                                          weakMask, p, j, b, d1, d2, false);
                            if (first || e < best) {
                                best = e;
                                chosen[0] = d1;
                                chosen[1] = d2;
                                first = false;
                            }
                        }
                    for (int e = 0; e < channels; ++e) {
                        if (g2->envelope[c + e][j][b] + chosen[e] < 0) ++clamped;
                        g2->grid1[c + e][j][b] = int8_t(std::max(g2->grid1[c + e][j][b] + chosen[e], 0));
                        g2->envelope[c + e][j][b] =
                            int8_t(std::max(g2->envelope[c + e][j][b] + chosen[e], 0));
                    }
                    if (j < 3)
                        lbrenc_Grid1QuantizationError(*g2, *r2, *prediction, types, weakMask, p, j, b, 0, 0,
                                                      true);
                }
        }
        EXPECT_EQ(std::memcmp(g->grid1, g2->grid1, sizeof g->grid1), 0);
        EXPECT_EQ(std::memcmp(g->envelope, g2->envelope, sizeof g->envelope), 0);
        EXPECT_EQ(std::memcmp(g->synthesis, g2->synthesis, sizeof g->synthesis), 0);
        EXPECT_EQ(std::memcmp(r->samples, r2->samples, sizeof r->samples), 0);
        if (quiet) {
            EXPECT_GT(clamped, 0);
        }
    }
}

// Replacement by the embedded down-mix: five coded channels (the down-mix pair, a pair of type 3
// and a single channel of type 5). Each case puts one group of channel 2 at given differences d
// from down-mix channel 0; every other group lies 3 from channel 0 and 2 from channel 1, beyond
// twice either tolerance. The shares come from the expected flags.
TEST(LbrEncScalefactors, ReplacementFlagsAndShares) {
    auto r = residualOf(0, 5);
    uint8_t types[kLbrEncResidualPairs][kLbrEncResidualSubbands] = {};
    for (int k = 0; k < 8; ++k) {
        for (int p = 0; p < 3; ++p) {
            r->order[p][k] = uint8_t(k);
            r->position[p][k] = uint8_t(k);
        }
        types[0][k] = 4;
        types[1][k] = 3; // tolerance 0.5
        types[2][k] = 5; // tolerance 0.21875
    }
    for (int j = 0; j < 8; ++j)
        for (int t = 0; t < 128; ++t) {
            const float base = 0.3f * std::sin(0.37f * float(t + 11 * j));
            r->samples[0][j][t] = base;
            r->samples[1][j][t] = base + 5.0f;
            for (int c = 2; c < 5; ++c)
                r->samples[c][j][t] = base + 3.0f;
        }
    uint8_t expected[kLbrEncMaxSlots][kLbrEncResidualSubbands][4] = {};
    // Channel 2's group (j, g) at differences d[i] = value where i is in the list, else `rest`.
    const struct {
        int j, g;
        float rest;
        std::vector<int> at;
        float value;
        bool flagged;
    } cases[] = {
        {3, 0, 0.0f, {}, 0.0f, true},           // equal
        {3, 1, 0.45f, {}, 0.0f, true},          // -6.94 dB under -6.02 dB, nothing over 0.5
        {3, 2, 0.51f, {}, 0.0f, false},         // every sample over the tolerance
        {3, 3, 0.0f, {4, 20}, 0.95f, true},     // two samples over, apart, under twice
        {4, 0, 0.0f, {4, 20, 28}, 0.6f, false}, // three samples over
        {4, 1, 0.0f, {9, 10}, 0.95f, true},     // a run of two
        {4, 2, 0.0f, {7, 8, 9}, 0.6f, false},   // a run of three
        {4, 3, 0.0f, {15}, 1.05f, false},       // one sample over twice the tolerance
        {5, 0, 0.49f, {3, 30}, 0.9f, false},    // mean square 0.276 above 0.25 alone
        {2, 0, 0.0f, {}, 0.0f, false},          // subbands below 3 are never replaced
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 32; ++i) {
            const bool listed = std::find(c.at.begin(), c.at.end(), i) != c.at.end();
            r->samples[2][c.j][32 * c.g + i] = r->samples[0][c.j][32 * c.g + i] + (listed ? c.value : c.rest);
        }
        expected[0][c.j][c.g] = c.flagged ? 1 : 0;
    }
    // Channel 3: one group equal to both down-mix channels; channel 4: one group equal to channel 1
    // below the high-grid count and one above it.
    for (int i = 0; i < 32; ++i) {
        r->samples[1][6][64 + i] = r->samples[0][6][64 + i];
        r->samples[3][6][64 + i] = r->samples[0][6][64 + i];
        r->samples[4][3][32 + i] = r->samples[1][3][32 + i];
        r->samples[4][7][i] = r->samples[1][7][i];
    }
    expected[1][6][2] = 3;
    expected[2][3][1] = 2;
    expected[2][7][0] = 2;
    uint8_t flags[kLbrEncMaxSlots][kLbrEncResidualSubbands][4];
    std::memset(flags, 0xEE, sizeof flags);
    float shares[kLbrEncResidualPairs] = {9.0f, 9.0f, 9.0f, 9.0f};
    const int highGridCount = 7;
    lbrenc_CanReplaceSBSamples(*r, types, highGridCount, flags, shares);
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 8; ++j)
            for (int g = 0; g < 4; ++g)
                EXPECT_EQ(flags[c][j][g], expected[c][j][g]) << c + 2 << " " << j << " " << g;
    // Shares: flagged groups below the high-grid count, by cost (75 for type 3, 128 for type 5).
    const int cost[3] = {0, 75, 128}, channels[3] = {0, 2, 1};
    for (int p = 1; p < 3; ++p) {
        int saved = 0;
        for (int c = 2 * p; c < 2 * p + channels[p]; ++c)
            for (int j = 0; j < highGridCount; ++j)
                for (int g = 0; g < 4; ++g)
                    saved += expected[c - 2][j][g] != 0 ? cost[p] : 0;
        EXPECT_FLOAT_EQ(shares[p], float(saved) / float(cost[p] * highGridCount * 4 * channels[p])) << p;
    }
    EXPECT_EQ(shares[0], 0.0f);
}

} // namespace
