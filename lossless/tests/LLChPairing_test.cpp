// Channel pairing: pair choice, coefficient, joint-difference channel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "lossless/internal/LLChPairing.h"
#include "streamformat/CpuFeatures.h"

namespace {

std::vector<int> Tone(unsigned L, double amp, double f, double phase = 0) {
    std::vector<int> x(L);
    for (unsigned j = 0; j < L; ++j)
        x[j] = static_cast<int>(std::lround(amp * std::sin(2 * M_PI * f * j + phase)));
    return x;
}

} // namespace

TEST(LLChPairing, IdenticalChannelsGiveCoefficientEightAndZeroDifference) {
    const unsigned L = 256;
    const std::vector<int> a = Tone(L, 100000, 0.01);
    const int* ch[] = {a.data(), a.data()};
    const LLPairing p = EstOptChPairs(ch, 2, L);
    ASSERT_EQ(p.coef.size(), 1u);
    EXPECT_EQ(p.coef[0], 8);
    // Equal energy: the channel with the larger index goes first.
    EXPECT_EQ(p.order, (std::vector<unsigned>{1, 0}));
    std::vector<int> d(L, 7);
    ASSERT_TRUE(GenerateJointDiffResidual(a.data(), a.data(), 8, 3, d.data(), L));
    for (int v : d)
        EXPECT_EQ(v, 0);
}

TEST(LLChPairing, QuieterChannelFirstAndCoefficientFromCorrelation) {
    const unsigned L = 256;
    const std::vector<int> a = Tone(L, 1000, 0.02);
    std::vector<int> b(L);
    for (unsigned j = 0; j < L; ++j)
        b[j] = -2 * a[j]; // c[0][1] / E[0] = -2: coefficient floor(-16 + 0.5) = -16
    const int* ch[] = {b.data(), a.data()};
    const LLPairing p = EstOptChPairs(ch, 2, L);
    EXPECT_EQ(p.order, (std::vector<unsigned>{1, 0}));
    EXPECT_EQ(p.coef[0], -16);
    std::vector<int> d(L);
    ASSERT_TRUE(GenerateJointDiffResidual(a.data(), b.data(), -16, 3, d.data(), L));
    for (int v : d)
        EXPECT_EQ(v, 0);
}

TEST(LLChPairing, MostCorrelatedChannelsPairAndTheOddOneGoesLast) {
    const unsigned L = 512;
    const std::vector<int> a = Tone(L, 20000, 0.013);
    const std::vector<int> u = Tone(L, 30000, 0.071, 1.0);
    std::vector<int> a2(L);
    for (unsigned j = 0; j < L; ++j)
        a2[j] = a[j] / 2 + (j % 3) - 1; // nearly a scaled copy of channel 0
    const int* ch[] = {a.data(), u.data(), a2.data()};
    const LLPairing p = EstOptChPairs(ch, 3, L);
    ASSERT_EQ(p.order.size(), 3u);
    EXPECT_EQ(p.order[0], 2u); // quieter of the pair first
    EXPECT_EQ(p.order[1], 0u);
    EXPECT_EQ(p.order[2], 1u);
    EXPECT_EQ(p.coef[0], 16); // channel 0 is about twice channel 2
}

TEST(LLChPairing, CoefficientIsClampedAndOverflowRefusesThePair) {
    const unsigned L = 64;
    std::vector<int> a(L, 1), b(L, 1000);
    const int* ch[] = {a.data(), b.data()};
    const LLPairing p = EstOptChPairs(ch, 2, L);
    EXPECT_EQ(p.coef[0], 63); // 8 * 1000 would not fit -64..63
    std::vector<int> big(L, 8388607), neg(L, -8388608), d(L);
    EXPECT_FALSE(GenerateJointDiffResidual(big.data(), neg.data(), 8, 3, d.data(), L));
}

TEST(LLChPairing, SilentChannelsStillPair) {
    const unsigned L = 64;
    std::vector<int> z(L, 0);
    const int* ch[] = {z.data(), z.data()};
    const LLPairing p = EstOptChPairs(ch, 2, L);
    EXPECT_EQ(p.coef[0], 0); // 0 / 0.001
    EXPECT_EQ(p.order.size(), 2u);
}

TEST(LLChPairing, BothFormsPairFullScaleChannelsAlike) {
    // Six full-scale channels, each a mix of two shared tones and its own noise: sums of
    // products near 2^56, where the order of the additions shows in the rounding. The vector
    // form keeps the four running sums of the plain one; the pairs and coefficients agree, at
    // lengths that leave 0 to 3 samples after the last group of four.
    for (unsigned L : {1024u, 1025u, 1026u, 1027u, 37u}) {
        std::vector<std::vector<int>> ch;
        uint32_t seed = 99 + L;
        for (unsigned c = 0; c < 6; ++c) {
            const std::vector<int> t1 = Tone(L, 4.0e6, 0.013, 0.3 * c);
            const std::vector<int> t2 = Tone(L, 3.0e6, 0.071, 1.1 * c);
            std::vector<int> x(L);
            for (unsigned j = 0; j < L; ++j) {
                seed = seed * 1664525u + 1013904223u;
                x[j] = t1[j] * (c % 3 + 1) / 3 + t2[j] * ((c + 1) % 2) + (static_cast<int32_t>(seed) >> 10);
            }
            ch.push_back(x);
        }
        std::vector<const int*> p;
        for (const auto& x : ch)
            p.push_back(x.data());
        SetVectorFormsAllowed(false);
        const LLPairing plain = EstOptChPairs(p.data(), 6, L);
        SetVectorFormsAllowed(true);
        const LLPairing vector = EstOptChPairs(p.data(), 6, L);
        EXPECT_EQ(vector.order, plain.order) << "L " << L;
        EXPECT_EQ(vector.coef, plain.coef) << "L " << L;
        EXPECT_EQ(plain.order.size(), 6u);
    }
}
