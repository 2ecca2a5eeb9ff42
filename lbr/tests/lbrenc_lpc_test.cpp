// Linear prediction of the lowest residual subbands: the recursion against a Levinson-Durbin
// solution of the test's own in double precision, the quantiser against the coefficient rule of
// the common library, blocks that stop the recursion, the prediction of a frame against a direct
// computation, and the index groups read back by the decoder's reader.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "lbr/internal/LBRENC_LinearPrediction.h"
#include "lbr/internal/LbrBitStream.h"
#include "lbr/internal/LbrDecLpc.h"
#include "lbr/internal/LbrLpc.h"

namespace {

constexpr int kOrder = 8;

// Levinson-Durbin on r[0 .. p]: reflection coefficients (sign as in A(z) = 1 + sum a z^-i) and the
// final error energy.
double levinson(const std::vector<double>& r, int p, std::vector<double>& k) {
    std::vector<double> a(p + 1, 0.0), prev;
    a[0] = 1.0;
    double E = r[0];
    k.assign(p, 0.0);
    for (int m = 1; m <= p; ++m) {
        double acc = r[m];
        for (int i = 1; i < m; ++i)
            acc += a[i] * r[m - i];
        const double km = -acc / E;
        prev = a;
        for (int i = 1; i < m; ++i)
            a[i] = prev[i] + km * prev[m - i];
        a[m] = km;
        k[m - 1] = km;
        E *= 1.0 - km * km;
    }
    return E;
}

std::vector<double> autocorrelation(const std::vector<float>& x, int lags) {
    std::vector<double> r(lags, 0.0);
    for (int i = 0; i < lags; ++i)
        for (size_t t = 0; t + i < x.size(); ++t)
            r[i] += double(x[t]) * x[t + i];
    return r;
}

// A stable AR(8) process from random reflection coefficients.
std::vector<float> arBlock(int length, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-0.85, 0.85);
    std::normal_distribution<double> noise(0.0, 100.0);
    std::vector<double> a(kOrder + 1, 0.0), prev;
    a[0] = 1.0;
    for (int m = 1; m <= kOrder; ++m) {
        const double km = u(rng);
        prev = a;
        for (int i = 1; i < m; ++i)
            a[i] = prev[i] + km * prev[m - i];
        a[m] = km;
    }
    std::vector<double> y(length + 200, 0.0);
    for (size_t t = 0; t < y.size(); ++t) {
        double v = noise(rng);
        for (int i = 1; i <= kOrder; ++i)
            if (t >= size_t(i)) v -= a[i] * y[t - i];
        y[t] = v;
    }
    return std::vector<float>(y.begin() + 200, y.end());
}

// The quantiser's rule written out: k -> index of `bits` bits.
int quantise(double k, int bits) {
    const double M = 1 << (bits - 1);
    k = std::clamp(k, -0.9999, 0.9999);
    const double q = std::asin(k) * (k >= 0 ? M - 0.5 : M + 0.5) / (std::numbers::pi / 2);
    return int(q >= 0 ? std::floor(q + 0.5) : std::ceil(q - 0.5)) + int(M);
}

TEST(LbrEncLpc, SchurEqualsLevinsonOnAutoregressiveBlocks) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        const auto x = arBlock(128, seed);
        const auto r = autocorrelation(x, kOrder + 1);
        std::vector<double> expected;
        const double E = levinson(r, kOrder, expected);
        std::vector<float> rf(r.begin(), r.end());
        float k[kOrder];
        const float error = lbrenc_Schur(rf.data(), k, kOrder);
        for (int i = 0; i < kOrder; ++i)
            EXPECT_NEAR(k[i], expected[i], 2e-4) << "seed " << seed << " k" << i;
        EXPECT_NEAR(error / r[0], E / r[0], 1e-4) << "seed " << seed;
        // The whole step: indices of the quantised coefficients and the normalised error.
        int indices[kOrder];
        EXPECT_NEAR(lbrenc_CalcLpc(x.data(), 128, indices, kOrder, 4), E / r[0], 1e-4);
        for (int i = 0; i < kOrder; ++i)
            EXPECT_EQ(indices[i], quantise(expected[i], 4)) << "seed " << seed << " k" << i;
        // The unused autocorrelation gives the same lags.
        float rr[kOrder];
        lbrenc_Autocorrelation(128, x.data(), kOrder, rr);
        for (int i = 0; i < kOrder; ++i)
            EXPECT_NEAR(rr[i], r[i], 1e-5 * r[0]);
    }
    float rr[4];
    const float three[3] = {1, 2, 3};
    lbrenc_Autocorrelation(3, three, 4, rr);
    EXPECT_FLOAT_EQ(rr[0], 14.0f);
    EXPECT_FLOAT_EQ(rr[1], 8.0f);
    EXPECT_FLOAT_EQ(rr[2], 3.0f);
    EXPECT_FLOAT_EQ(rr[3], 0.0f);
}

// Every index of 4 (and 3 and 5) bits: its coefficient by the common library quantises back to it.
TEST(LbrEncLpc, QuantiserInvertsTheCoefficientRule) {
    for (int bits : {3, 4, 5}) {
        const int M = 1 << (bits - 1);
        for (int index = 0; index < 2 * M; ++index) {
            float a;
            lbr_GetLPC(&index, &a, 1, bits); // order 1: a[0] is the reflection coefficient itself
            const int v = index - M;
            EXPECT_NEAR(a, std::sin(v * (std::numbers::pi / 2) / (v >= 0 ? M - 0.5 : M + 0.5)), 1e-6);
            int back;
            lbrenc_QuantizeLpc(&a, &back, 1, bits);
            EXPECT_EQ(back, index) << "bits " << bits;
        }
    }
    const float extremes[6] = {1.0f, 1.5f, 0.9999f, -1.0f, -2.0f, 0.0f};
    int q[6];
    lbrenc_QuantizeLpc(extremes, q, 6, 4);
    EXPECT_EQ(q[0], 15);
    EXPECT_EQ(q[1], 15);
    EXPECT_EQ(q[2], 15);
    EXPECT_EQ(q[3], 0);
    EXPECT_EQ(q[4], 0);
    EXPECT_EQ(q[5], 8);
}

// Blocks that the recursion cannot pass whole: silence, a fully predictable lag structure, a
// constant and pure sinusoids all give finite indices.
TEST(LbrEncLpc, RecursionStopsWhereTheErrorReachesZero) {
    float k[kOrder];
    const float silent[kOrder + 1] = {};
    EXPECT_EQ(lbrenc_Schur(silent, k, kOrder), 0.0f);
    for (float v : k)
        EXPECT_EQ(v, 0.0f);
    // r[i] = 1 for every lag: k[0] = -1 predicts it exactly; the rest stay 0.
    const float flat[kOrder + 1] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(lbrenc_Schur(flat, k, kOrder), 0.0f);
    EXPECT_EQ(k[0], -1.0f);
    for (int i = 1; i < kOrder; ++i)
        EXPECT_EQ(k[i], 0.0f) << i;
    std::vector<std::vector<float>> blocks;
    blocks.emplace_back(72, 250.0f);
    for (double w : {0.1, 0.5, std::numbers::pi / 2, 3.0}) {
        std::vector<float> s(72);
        for (int t = 0; t < 72; ++t)
            s[t] = float(1000 * std::sin(w * t));
        blocks.push_back(s);
    }
    for (const auto& b : blocks) {
        int indices[kOrder];
        const float e = lbrenc_CalcLpc(b.data(), 72, indices, kOrder, 4);
        EXPECT_TRUE(std::isfinite(e));
        EXPECT_GE(e, 0.0f);
        for (int i : indices) {
            EXPECT_GE(i, 0);
            EXPECT_LE(i, 15);
        }
    }
    std::vector<float> zero(72, 0.0f);
    int indices[kOrder];
    EXPECT_EQ(lbrenc_CalcLpc(zero.data(), 72, indices, kOrder, 4), 0.0f);
    for (int i : indices)
        EXPECT_EQ(i, 8);
}

// The error filter against the formula, and the synthesis undoing it from a zero state.
TEST(LbrEncLpc, FilterAndSynthesisAreInverse) {
    const auto x = arBlock(40, 5);
    const int indices[kOrder] = {3, 12, 7, 9, 8, 10, 5, 8};
    float a[kOrder];
    lbr_GetLPC(indices, a, kOrder, 4);
    std::vector<float> block(x); // first 8 serve as history
    lbrenc_LpcFilter(block.data() + kOrder, 32, indices, kOrder, 4);
    for (int t = kOrder; t < 40; ++t) {
        double e = x[t];
        for (int i = 0; i < kOrder; ++i)
            e += double(a[i]) * x[t - 1 - i];
        EXPECT_NEAR(block[t], e, 1e-3 * 100) << t;
    }
    for (int t = 0; t < kOrder; ++t)
        EXPECT_EQ(block[t], x[t]);
    // From a zero history, synthesis after filtering gives the input back.
    std::vector<float> padded(kOrder, 0.0f);
    padded.insert(padded.end(), x.begin(), x.begin() + 32);
    lbrenc_LpcFilter(padded.data() + kOrder, 32, indices, kOrder, 4);
    lbrenc_LpcSynthesis(padded.data() + kOrder, 32, indices, kOrder, 4);
    for (int t = 0; t < 32; ++t)
        EXPECT_NEAR(padded[kOrder + t], x[t], 0.05) << t;
}

constexpr int kBuffer = 144;

struct Frame {
    std::vector<float> buffers =
        std::vector<float>(size_t(kLbrEncLpcChannels) * kLbrEncLpcSubbands * kBuffer, 0.0f);
    float* subband(int ch, int sb) {
        return buffers.data() + (size_t(ch) * kLbrEncLpcSubbands + sb) * kBuffer;
    }
};

// Two frames of two channels: subbands 0-2 below a stereo limit of 3 are predicted per block from
// the unfiltered history, subband 3 is left alone with indices 8, a silent channel keeps 8s.
TEST(LbrEncLpc, FramePredictionMatchesDirectComputation) {
    auto prediction = std::make_unique<LbrEncPrediction>();
    lbrenc_InitializePrediction(*prediction);
    std::vector<float> history[3] = {std::vector<float>(kOrder, 0.0f), std::vector<float>(kOrder, 0.0f),
                                     std::vector<float>(kOrder, 0.0f)};
    std::vector<int> firstFrame;
    for (int frame = 0; frame < 2; ++frame) {
        Frame f;
        std::vector<float> input[4];
        for (int sb = 0; sb < 4; ++sb) {
            input[sb] = arBlock(128, 10 * frame + sb + 1);
            std::copy(input[sb].begin(), input[sb].end(), f.subband(0, sb) + 16);
        }
        lbrenc_LPCPredict(*prediction, f.buffers.data(), 2, 3);
        for (int sb = 0; sb < 3; ++sb) {
            const int halves = sb < 2 ? 2 : 1, count = 128 / halves;
            for (int h = 0; h < halves; ++h) {
                std::vector<float> block(history[sb]);
                block.insert(block.end(), input[sb].begin() + h * count, input[sb].begin() + (h + 1) * count);
                const auto r = autocorrelation(block, kOrder + 1);
                std::vector<double> k;
                levinson(r, kOrder, k);
                int expected[kOrder];
                for (int i = 0; i < kOrder; ++i) {
                    expected[i] = quantise(k[i], 4);
                    EXPECT_EQ(prediction->index[h][0][sb][i], expected[i])
                        << "frame " << frame << " sb " << sb << " h " << h;
                    if (frame == 1) {
                        EXPECT_EQ(prediction->previous[h][0][sb][i], firstFrame[(sb * 2 + h) * kOrder + i]);
                    } else {
                        firstFrame.push_back(prediction->index[h][0][sb][i]);
                    }
                }
                float a[kOrder];
                lbr_GetLPC(expected, a, kOrder, 4);
                for (int t = 0; t < count; ++t) {
                    double e = block[kOrder + t];
                    for (int i = 0; i < kOrder; ++i)
                        e += double(a[i]) * block[kOrder + t - 1 - i];
                    EXPECT_NEAR(f.subband(0, sb)[16 + h * count + t], e, 0.05) << "sb " << sb << " t " << t;
                }
                history[sb].assign(block.end() - kOrder, block.end());
            }
        }
        for (int t = 0; t < 128; ++t)
            EXPECT_EQ(f.subband(0, 3)[16 + t], input[3][t]);
        for (int i = 0; i < kOrder; ++i) {
            EXPECT_EQ(prediction->index[0][0][3][i], 8);
            for (int sb = 0; sb < 3; ++sb)
                EXPECT_EQ(prediction->index[0][1][sb][i], 8);
        }
    }
}

// At or above the stereo limit: indices 8, samples untouched, history still kept.
TEST(LbrEncLpc, SubbandAtStereoLimitIsNotPredicted) {
    auto prediction = std::make_unique<LbrEncPrediction>();
    lbrenc_InitializePrediction(*prediction);
    auto x = arBlock(128, 3);
    const auto original = x;
    uint8_t indices[kOrder] = {};
    EXPECT_EQ(lbrenc_DoPrediction(*prediction, indices, kOrder, 4, 128, 0, x.data(), 0, 2, 2, 1), 0.0f);
    for (uint8_t i : indices)
        EXPECT_EQ(i, 8);
    EXPECT_EQ(x, original);
    for (int i = 0; i < kOrder; ++i)
        EXPECT_EQ(prediction->history[0][2][i], original[120 + i]);
}

// Index groups read back by the decoder's reader, and the budget rules.
TEST(LbrEncLpc, IndexGroupsReadBackAndBudget) {
    auto prediction = std::make_unique<LbrEncPrediction>();
    lbrenc_InitializePrediction(*prediction);
    for (int h = 0; h < 2; ++h)
        for (int ch = 0; ch < 2; ++ch)
            for (int sb = 0; sb < 3; ++sb)
                for (int i = 0; i < kOrder; ++i)
                    prediction->index[h][ch][sb][i] = uint8_t((h * 7 + ch * 5 + sb * 3 + i) % 16);
    auto pool = std::make_unique<LbrChunkPool>();
    // Subbands 0 and 1 of both channels: eight groups, subband-major, both halves in turn.
    ASSERT_EQ(lbrenc_DropLPC(*prediction, 10000, *pool, 0, 2, 0, 2), 0);
    EXPECT_EQ(pool->bits, 8 * 32);
    std::vector<uint8_t> bytes(64, 0);
    LbrBitCursor w = lbr_OpenWriter(bytes.data(), 64);
    ASSERT_EQ(lbrenc_PoolToStream(nullptr, *pool, 0, pool->count, w), 0);
    lbr_FlushBitStream(w);
    // A plain reader: 4-bit fields, least significant bit first.
    auto field = [&](int n) {
        int v = 0;
        for (int b = 0; b < 4; ++b)
            v |= ((bytes[(4 * n + b) / 8] >> ((4 * n + b) % 8)) & 1) << b;
        return v;
    };
    int n = 0;
    for (int sb = 0; sb < 2; ++sb)
        for (int ch = 0; ch < 2; ++ch)
            for (int h = 0; h < 2; ++h)
                for (int i = 0; i < kOrder; ++i)
                    EXPECT_EQ(field(n++), prediction->index[h][ch][sb][i]);
    // The decoder's reader gives the same coefficient sets.
    auto lpc = std::make_unique<LbrDecLpc>();
    lbrdec_InitializeLPCData(*lpc, 2);
    LbrBitCursor r = lbr_OpenReader(bytes.data(), 64, 8 * 32);
    LbrReadStatus status;
    lbrdec_ProcessLPCData(*lpc, r, 0, 2, 0, 1, status);
    for (int ch = 0; ch < 2; ++ch)
        for (int set = 0; set < 4; ++set) {
            const int sb = set / 2, h = set % 2;
            int idx[kOrder];
            for (int i = 0; i < kOrder; ++i)
                idx[i] = prediction->index[h][ch][sb][i];
            float a[kOrder];
            lbr_GetLPC(idx, a, kOrder, 4);
            ASSERT_TRUE(lpc->channel[ch].currentValid[set]);
            for (int i = 0; i < kOrder; ++i)
                EXPECT_EQ(lpc->channel[ch].current[set][i], a[i]);
        }
    // Fewer than 32 bits of budget: nothing.
    lbrenc_ClearPool(*pool);
    EXPECT_EQ(lbrenc_DropLPC(*prediction, 31, *pool, 0, 3, 0, 2), 0);
    EXPECT_EQ(pool->bits, 0);
    // Budget for two groups of subband 0 (bits 0 and 32 are at most 80 - 32; 64 is not): channel 0
    // gets both halves, channel 1 none.
    EXPECT_EQ(lbrenc_DropLPC(*prediction, 80, *pool, 0, 1, 0, 2), 0);
    EXPECT_EQ(pool->bits, 64);
    // Subband 2 with room for one group: the first channel only.
    lbrenc_ClearPool(*pool);
    EXPECT_EQ(lbrenc_DropLPC(*prediction, 40, *pool, 2, 3, 0, 2), 0);
    EXPECT_EQ(pool->bits, 32);
    EXPECT_EQ(pool->value[0], prediction->index[0][0][2][0]);
}

} // namespace
