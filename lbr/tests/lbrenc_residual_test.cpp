// The residual analysis of one frame: the subband buffers against the filter bank run directly,
// mid/side and primary-channel decisions on hand-made pairs, stereo and spatial level codes worked
// by hand from the level rule, and the coding order against a plain sort by prominence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "lbr/internal/LBRENC_Residual.h"

namespace {

std::unique_ptr<LbrEncResidual> makeResidual(int frameClass, int channels, int stereoLimit, int rate) {
    auto r = std::make_unique<LbrEncResidual>();
    EXPECT_EQ(lbrenc_InitializeResidual(*r, frameClass, channels, stereoLimit, rate), 0);
    return r;
}

std::vector<float> noise(int count, unsigned seed, float scale = 100.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, scale);
    std::vector<float> x(count);
    for (float& v : x)
        v = n(rng);
    return x;
}

// Sets the 128 new samples of (channel, subband) in both the working buffer and the copy.
void setNew(LbrEncResidual& r, int c, int j, const std::vector<float>& x) {
    std::copy(x.begin(), x.end(), r.samples[c][j] + 16);
    std::copy(x.begin(), x.end(), r.filterCopy[c][j] + 16);
}

// Channel `second` gets `gain` times noise that channel `first` gets, in subbands 0 .. subbands - 1.
void setScaledPair(LbrEncResidual& r, int first, int second, int subbands, float gain, unsigned seed) {
    for (int j = 0; j < subbands; ++j) {
        const auto x = noise(128, seed + j);
        std::vector<float> y(128);
        for (int i = 0; i < 128; ++i)
            y[i] = gain * x[i];
        setNew(r, first, j, x);
        setNew(r, second, j, y);
    }
}

TEST(LbrEncResidual, RefusesBadGeometry) {
    auto r = std::make_unique<LbrEncResidual>();
    EXPECT_EQ(lbrenc_InitializeResidual(*r, 5, 2, 2, 48000), -6);
    EXPECT_EQ(lbrenc_InitializeResidual(*r, 0, 9, 2, 48000), -6);
}

// The buffers hold the filter bank's output in time order after the 16 carried samples, and the
// next frame carries the last 16.
TEST(LbrEncResidual, SubbandBuffersFollowTheFilterBank) {
    const int c = 0, nsub = 8, step = 8 * nsub, channels = 2;
    auto r = makeResidual(c, channels, 2, 48000);
    auto bank = std::make_unique<LbrEncFilterBank>();
    std::vector<float> history(kLbrEncFilterChannels * kLbrEncFilterStride), in(history.size()),
        out(history.size());
    ASSERT_EQ(lbrenc_FilterbankInit(*bank, history.data(), c), 0);
    std::vector<float> previousTail(channels * nsub * 16, 0.0f);
    for (int frame = 0; frame < 2; ++frame) {
        std::vector<float> x[channels] = {noise(16 * step, 1 + frame), noise(16 * step, 11 + frame)};
        const float* inputs[channels] = {x[0].data(), x[1].data()};
        ASSERT_EQ(lbrenc_SubbandFilter(*r, inputs), 0);
        for (int k = 0; k < channels; ++k)
            for (int j = 0; j < nsub; ++j)
                for (int i = 0; i < 16; ++i)
                    EXPECT_EQ(r->samples[k][j][i], previousTail[(k * nsub + j) * 16 + i]);
        for (int b = 0; b < 16; ++b) {
            for (int k = 0; k < channels; ++k)
                std::copy_n(x[k].data() + b * step, step, in.data() + kLbrEncFilterStride * k);
            ASSERT_EQ(lbrenc_FilterBank(*bank, out.data(), in.data(), history.data(), c + 3, channels), 0);
            for (int k = 0; k < channels; ++k)
                for (int j = 0; j < nsub; ++j)
                    for (int i = 0; i < 8; ++i)
                        ASSERT_EQ(r->samples[k][j][16 + 8 * b + i], out[kLbrEncFilterStride * k + 8 * j + i]);
        }
        for (int k = 0; k < channels; ++k)
            for (int j = 0; j < nsub; ++j) {
                for (int i = 0; i < 144; ++i)
                    EXPECT_EQ(r->filterCopy[k][j][i], r->samples[k][j][i]);
                std::copy_n(r->samples[k][j] + 128, 16, previousTail.begin() + (k * nsub + j) * 16);
            }
    }
    lbrenc_FilterbankFree(*bank);
    lbrenc_FreeResidual(*r);
}

// Identical channels: mid/side below the stereo limit in every block with signal, not in a silent
// one; from the limit on the second channel is primary and the sign flag is clear.
TEST(LbrEncResidual, IdenticalChannels) {
    auto r = makeResidual(1, 2, 4, 48000);
    for (int j = 0; j < 16; ++j) {
        auto x = noise(128, 100 + j);
        if (j < 4) std::fill(x.begin() + 112, x.end(), 0.0f); // block 7 silent
        setNew(*r, 0, j, x);
        setNew(*r, 1, j, x);
    }
    r->midSide[0][0][8] = 1; // the frame before's last block moves to slot 0
    lbrenc_CheckMidSide(*r);
    EXPECT_EQ(r->midSide[0][0][0], 1);
    for (int j = 0; j < 16; ++j) {
        for (int b = 0; b < 8; ++b) {
            if (j < 4) {
                EXPECT_EQ(r->midSide[0][j][b + 1], b < 7 ? 1 : 0) << j << " " << b;
                EXPECT_EQ(r->swap[0][j][b + 1], 0);
            } else {
                EXPECT_EQ(r->swap[0][j][b + 1], 1) << j << " " << b;
                EXPECT_EQ(r->midSide[0][j][b + 1], 0) << j << " " << b;
            }
        }
        for (int i = 0; i < 112; ++i) {
            const float x = r->filterCopy[0][j][16 + i];
            if (j < 4) {
                EXPECT_EQ(r->samples[0][j][16 + i], x + x);
                EXPECT_EQ(r->samples[1][j][16 + i], 0.0f);
            } else {
                EXPECT_EQ(r->samples[0][j][16 + i], x);
                EXPECT_EQ(r->primary[0][j][16 + i], x);
            }
        }
    }
}

// Opposite phase from the stereo limit on sets the sign; with the first channel primary the
// samples are not negated, with the second they are.
TEST(LbrEncResidual, OppositePhase) {
    for (float gain : {-0.5f, -2.0f}) {
        auto r = makeResidual(0, 2, 2, 48000);
        setScaledPair(*r, 0, 1, 8, gain, 200);
        lbrenc_CheckMidSide(*r);
        const int primary = gain > -1.0f ? 0 : 1;
        for (int j = 2; j < 8; ++j) {
            for (int b = 0; b < 8; ++b) {
                EXPECT_EQ(r->midSide[0][j][b + 1], 1);
                EXPECT_EQ(r->swap[0][j][b + 1], primary) << gain << " " << j;
            }
            for (int i = 0; i < 128; ++i) {
                const float L = r->filterCopy[0][j][16 + i], R = r->filterCopy[1][j][16 + i];
                if (primary == 0) {
                    EXPECT_EQ(r->samples[0][j][16 + i], L);
                    EXPECT_EQ(r->samples[1][j][16 + i], R);
                    EXPECT_EQ(r->primary[0][j][16 + i], L);
                } else {
                    EXPECT_EQ(r->samples[0][j][16 + i], -R);
                    EXPECT_EQ(r->samples[1][j][16 + i], L);
                    EXPECT_EQ(r->primary[0][j][16 + i], -R);
                }
            }
        }
    }
}

// A pair of one channel (three coded) gets no flags and no stereo codes.
TEST(LbrEncResidual, SingleChannelPairHasNoStereo) {
    auto r = makeResidual(0, 3, 2, 48000);
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 8; ++j)
            setNew(*r, c, j, noise(128, 10 * c + j));
    lbrenc_CheckMidSide(*r);
    lbrenc_GetStereo(*r);
    for (int j = 0; j < 8; ++j) {
        for (int b = 0; b < 9; ++b) {
            EXPECT_EQ(r->midSide[1][j][b], 0);
            EXPECT_EQ(r->swap[1][j][b], 0);
        }
        for (int q = 0; q < 4; ++q)
            EXPECT_EQ(r->stereoCodes[2][j][q], 0);
    }
}

TEST(LbrEncResidual, LevelCodes) {
    // Within 1.12 either way: 0. Ratio 4: x-law index 24 (256 x 4 = 1024 = 2^10: 16 + 4 steps + 4),
    // code 5; the flag says the reference is the larger. Ratio 1e4: index 46, code 27, compressed
    // to 18, limited to 15.
    EXPECT_EQ(lbrenc_LevelCode(1.0f, 1.1f), 0);
    EXPECT_EQ(lbrenc_LevelCode(1.1f, 1.0f), 0);
    EXPECT_EQ(lbrenc_LevelCode(1.0f, 1.0f), 0);
    EXPECT_EQ(lbrenc_LevelCode(1.0f, 4.0f), 11);
    EXPECT_EQ(lbrenc_LevelCode(4.0f, 1.0f), 10);
    EXPECT_EQ(lbrenc_LevelCode(1.0f, 1e4f), 31);
    EXPECT_EQ(lbrenc_LevelCode(1e4f, 1.0f), 30);
    // Index 33 (ratio 2^6.75 just above 105): code 14, compressed to 12.
    EXPECT_EQ(lbrenc_LevelCode(1.0f, 108.0f), 2 * 12 + 1);
}

// Stereo codes of whole groups: equal channels give 0; a quiet second channel gives 31 and the
// primary (the first channel) 0; a channel at 0.3 of the primary: 256 / 0.3 = 853 lies between
// 2^9.5 and 2^10, index 23, code 4, stored 9.
TEST(LbrEncResidual, StereoCodes) {
    for (float gain : {1.05f, 1e-4f, 0.3f}) {
        auto r = makeResidual(1, 2, 4, 48000);
        setScaledPair(*r, 0, 1, 16, gain, 300);
        lbrenc_CheckMidSide(*r);
        lbrenc_GetStereo(*r);
        for (int j0 : {4, 8, 12})
            for (int q = 0; q < 4; ++q) {
                if (gain > 1.0f) {
                    EXPECT_EQ(r->stereoCodes[0][j0][q], 0);
                    EXPECT_EQ(r->stereoCodes[1][j0][q], 0);
                } else {
                    EXPECT_EQ(r->stereoCodes[0][j0][q], 0);
                    EXPECT_EQ(r->stereoCodes[1][j0][q], gain < 0.01f ? 31 : 9) << gain;
                }
            }
        for (int q = 0; q < 4; ++q)
            EXPECT_EQ(r->stereoCodes[0][5][q], 0); // not a group start
    }
}

// Spatial codes of the second pair against the first, channel for channel.
TEST(LbrEncResidual, SpatialCodes) {
    auto r = makeResidual(0, 4, 2, 48000);
    const float gains[2] = {1e-4f, 4.0f};
    for (int j = 0; j < 8; ++j)
        for (int e = 0; e < 2; ++e) {
            const auto x = noise(128, 400 + 2 * j + e);
            std::vector<float> y(128);
            for (int i = 0; i < 128; ++i)
                y[i] = gains[e] * x[i];
            setNew(*r, e, j, x);
            setNew(*r, 2 + e, j, y);
        }
    lbrenc_GetSpatial(*r);
    for (int j0 : {0, 4})
        for (int q = 0; q < 4; ++q) {
            EXPECT_EQ(r->spatialCodes[2][j0][q], 31);
            EXPECT_EQ(r->spatialCodes[3][j0][q], 10);
            EXPECT_EQ(r->spatialCodes[0][j0][q], 0);
        }
}

// The prominence measure written out, and a stable sort by it (highest first); with a high
// limit, the subbands below it first.
std::vector<int> expectedOrder(const std::vector<double>& E, int highLimit = 0) {
    const int nsub = int(E.size());
    std::vector<int> rest;
    std::vector<double> m(nsub, 0.0);
    for (int j = 6; j < nsub; ++j) {
        double A =
            0.2 * E[j - 3] + 0.4 * E[j - 2] + 0.6 * E[j - 1] + E[j] + (j + 1 < nsub ? 0.6 * E[j + 1] : 0.0);
        double v = A > 0.1 ? E[j] / std::pow(A, 0.75) : A;
        v = j <= 23 ? v * (1 + (24 - j) / 12.0) : v / ((j - 22) / 2.0);
        m[j] = v;
        rest.push_back(j);
    }
    std::stable_sort(rest.begin(), rest.end(), [&](int a, int b) {
        const bool highA = a >= highLimit, highB = b >= highLimit;
        return highA != highB ? highB : m[a] > m[b];
    });
    std::vector<int> order = {0, 1, 2, 3, 4, 5};
    order.insert(order.end(), rest.begin(), rest.end());
    return order;
}

TEST(LbrEncResidual, CodingOrder) {
    // 32 subbands at 48 kHz: the top is 17500 x 32 / 24000 = 23; subbands 24-31 have no energy and
    // come last.
    auto r = makeResidual(2, 2, 2, 48000);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> level(1.0f, 300.0f);
    for (int j = 0; j < 32; ++j) {
        const float s = level(rng);
        setNew(*r, 0, j, noise(128, 500 + j, s));
        setNew(*r, 1, j, noise(128, 600 + j, s));
    }
    lbrenc_ReorderSubbands(*r, 0, 2);
    std::vector<double> E(32, 0.0);
    for (int j = 0; j <= 23; ++j) {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 128; ++i)
                E[j] += double(r->samples[c][j][i]) * r->samples[c][j][i];
        E[j] /= 256.0;
        EXPECT_NEAR(r->energy[0][j], E[j], 1e-4 * E[j]);
    }
    for (int j = 24; j < 32; ++j)
        EXPECT_EQ(r->energy[0][j], 0.0f);
    const auto order = expectedOrder(E);
    for (int k = 0; k < 32; ++k) {
        EXPECT_EQ(r->order[0][k], order[k]) << k;
        EXPECT_EQ(r->position[0][r->order[0][k]], k);
    }
    for (int k = 24; k < 32; ++k)
        EXPECT_GE(r->order[0][k], 24);
    // Eight subbands at 12 kHz (all below 17.5 kHz): positions 6 and 7 by prominence.
    for (float loud6 : {1.0f, 100.0f}) {
        auto s = makeResidual(0, 1, 2, 12000);
        for (int j = 0; j < 8; ++j)
            setNew(*s, 0, j, noise(128, 700 + j, j == 6 ? loud6 : 10.0f));
        lbrenc_ReorderSubbands(*s, 0, 1);
        EXPECT_EQ(s->order[0][6], loud6 > 10.0f ? 6 : 7);
        EXPECT_EQ(s->order[0][7], loud6 > 10.0f ? 7 : 6);
    }
}

// With the high limit at 18 (14 kHz of 24), the subbands 6-17 take positions 6-17 by prominence
// and 18-31 the rest, the loudest subbands put at the top of the range.
TEST(LbrEncResidual, CodingOrderKeepsTheSubbandsBelowTheHighLimitFirst) {
    auto r = makeResidual(2, 2, 2, 48000);
    r->highLimit = 18;
    for (int j = 0; j < 32; ++j) {
        const float s = j >= 18 && j < 24 ? 300.0f : 5.0f + j;
        setNew(*r, 0, j, noise(128, 800 + j, s));
        setNew(*r, 1, j, noise(128, 900 + j, s));
    }
    lbrenc_ReorderSubbands(*r, 0, 2);
    std::vector<double> E(32, 0.0);
    for (int j = 0; j <= 23; ++j)
        E[j] = r->energy[0][j];
    const auto order = expectedOrder(E, 18);
    for (int k = 0; k < 32; ++k) {
        EXPECT_EQ(r->order[0][k], order[k]) << k;
        EXPECT_EQ(r->order[0][k] < 18, k < 18) << k;
    }
    // Without the limit the loud subbands 18-23 come before some below 18.
    EXPECT_NE(expectedOrder(E), order);
}

// The whole analysis: the warm-up pass leaves the prediction alone, the next frame predicts.
TEST(LbrEncResidual, PreProcessRunsEveryStep) {
    auto r = makeResidual(0, 4, 2, 48000);
    std::vector<float> x[4];
    const float* inputs[4];
    for (int frame = 0; frame < 2; ++frame) {
        for (int c = 0; c < 4; ++c) {
            x[c] = noise(16 * 64, 800 + 4 * frame + c, c < 2 ? 100.0f : 0.01f);
            inputs[c] = x[c].data();
        }
        ASSERT_EQ(lbrenc_PreProcessResidual(*r, inputs, frame == 0), 0);
        bool predicted = false;
        for (int i = 0; i < 8; ++i)
            predicted = predicted || r->prediction.index[0][0][0][i] != 8;
        EXPECT_EQ(predicted, frame == 1);
        EXPECT_EQ(r->spatialCodes[2][0][0], 31); // 80 dB quieter than channel 0
    }
    lbrenc_FreeResidual(*r);
}

} // namespace
