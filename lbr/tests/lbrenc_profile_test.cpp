// The residual profile: cost tables against their rule, the high-grid slot count at the rates the
// rule's examples give, the code choice (fixed code at low rates, family and pivot from the
// energies, the profile whose cost meets the target), and the pair quotas.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "lbr/internal/LBRENC_Profile.h"
#include "lbr/internal/LbrParameters.h"

namespace {

const int kCost[6] = {0, 128, 204, 299, 384, 512};

std::unique_ptr<LbrEncProfile> make(int S, int rate, int sl, int hl) {
    auto p = std::make_unique<LbrEncProfile>();
    lbrenc_InitializeProfile(*p, S, rate, sl, hl);
    return p;
}

TEST(LbrEncProfile, CostTablesFollowTheSlotOrder) {
    const int S = 32, rate = 48000, sl = 2, hl = 18;
    auto p = make(S, rate, sl, hl);
    for (int i = 0; i < 32; ++i) {
        std::vector<uint8_t> q(128, 0);
        lbr_CalculateQuantization(uint8_t(i * 8), q.data(), S, rate);
        // Slots: both channels of subbands 0, 1; then 2..17 of the first channel, 2..17 of the second;
        // from slot 36 both channels per subband again (slot / 2).
        std::vector<int> subbandOfSlot;
        for (int u = 0; u < 4; ++u)
            subbandOfSlot.push_back(u / 2);
        for (int pass = 0; pass < 2; ++pass)
            for (int j = sl; j < hl; ++j)
                subbandOfSlot.push_back(j);
        for (int u = 2 * hl; u < 64; ++u)
            subbandOfSlot.push_back(u / 2);
        int sum = 0;
        for (int u = 0; u < 64; ++u) {
            sum += kCost[q[subbandOfSlot[u]]];
            EXPECT_EQ(p->pairCost[i][u], sum) << "profile " << i << " slot " << u;
        }
        sum = 0;
        for (int k = 0; k < 32; ++k) {
            sum += kCost[q[k]];
            EXPECT_EQ(p->singleCost[i][k], sum);
        }
    }
}

TEST(LbrEncProfile, HighGridSlots) {
    LbrEncProfileFrame f;
    f.codedChannels = 1;
    f.currentBitRate = 36000;
    auto p = make(32, 48000, 2, 18);
    EXPECT_EQ(lbrenc_HighGridSlots(*p, f), 8);
    f.embeddedMix = true;
    EXPECT_EQ(lbrenc_HighGridSlots(*p, f), 10);
    f.embeddedMix = false;
    f.currentBitRate = 96000; // h = 23: 8 + 15 x 60000 / 60000
    EXPECT_EQ(lbrenc_HighGridSlots(*p, f), 23);
    f.currentBitRate = 1000000; // limited to 2S - 1
    EXPECT_EQ(lbrenc_HighGridSlots(*p, f), 63);
    f.codedChannels = 2;
    f.currentBitRate = 128000; // c = 64000: 12 + (46 - 12) x 32000 / 64000
    EXPECT_EQ(lbrenc_HighGridSlots(*p, f), 29);
    f.currentBitRate = 20000; // below the base: b0
    EXPECT_EQ(lbrenc_HighGridSlots(*p, f), 12);
}

TEST(LbrEncProfile, CodeChoice) {
    const int S = 32, rate = 48000;
    auto p = make(S, rate, 2, 18);
    std::vector<float> energy(128, 1.0f);
    energy[3] = 50.0f; // pivot 3; E8 = 7.125 + 49/8 against EH = 1: family 1
    LbrEncProfileFrame f;
    f.codedChannels = 2;
    f.energy[0] = energy.data();
    // At 20999 bit/s per channel and below: 0x88 whatever the energies.
    for (int rateTotal : {40000, 41998}) {
        f.currentBitRate = rateTotal;
        f.budget = 5000;
        lbrenc_EstimateProfile(*p, f);
        EXPECT_EQ(p->code[0], 0x88);
        std::vector<uint8_t> q(128, 0);
        lbr_CalculateQuantization(0x88, q.data(), S, rate);
        for (int k = 0; k < S; ++k)
            EXPECT_EQ(p->types[0][k], q[k]);
    }
    // Above: the family-1 profile whose cost at column G equals the target, pivot 3 (two coded
    // channels below 80000 bit/s a channel: the target is 0.95 of the share).
    f.currentBitRate = 128000;
    const int G = lbrenc_HighGridSlots(*p, f);
    for (int target = 8; target < 16; ++target) {
        f.budget = int(std::lround(p->pairCost[target][G] / 0.95)) + 100;
        f.highGridBits = 100;
        lbrenc_EstimateProfile(*p, f);
        int expected = 8;
        while (p->pairCost[expected][G] != p->pairCost[target][G])
            ++expected; // the first of equal cost
        if (expected == 8) expected = 17;
        EXPECT_EQ(p->code[0], 3 + 8 * expected) << target;
    }
    EXPECT_EQ(p->highGridCount, G - 2);
    EXPECT_FLOAT_EQ(p->highGridFraction, float(G - 2) / G);
    // A silent pair: family 0, pivot 0.
    std::vector<float> silent(128, 0.0f);
    f.energy[0] = silent.data();
    f.budget = 3000;
    lbrenc_EstimateProfile(*p, f);
    EXPECT_EQ(p->code[0] % 8, 0);
    EXPECT_LT(p->code[0] / 8, 8);
    EXPECT_EQ(p->pairEnergy[0], 0.0f);
}

// From 80000 bit/s a channel, a pair's target is 1.45 times its share (budget less high grids):
// with a share of 1/1.45 of a family-1 profile's cost at column G, that profile is chosen, not
// the one nearest the share itself. At 79999 bit/s a channel the target is 0.95 of the share, and
// for a single channel the share.
TEST(LbrEncProfile, HighRatePairAimsAboveItsShare) {
    const int S = 32, rate = 48000;
    auto p = make(S, rate, 2, 18);
    std::vector<float> energy(128, 1.0f);
    energy[3] = 50.0f; // family 1, pivot 3
    LbrEncProfileFrame f;
    f.energy[0] = energy.data();
    f.highGridBits = 100;
    // The family-1 profile (8..15, 8 read as 17) whose cost at column g is nearest to t, the first
    // of equal cost.
    const auto nearest = [&](bool pair, int g, double t) {
        const auto cost = [&](int i) { return pair ? p->pairCost[i][g] : p->singleCost[i][g]; };
        int best = 8;
        for (int i = 9; i < 16; ++i)
            if (std::abs(cost(i) - t) < std::abs(cost(best) - t)) best = i;
        return best == 8 ? 17 : best;
    };
    int differ = 0;
    for (int target = 9; target < 16; ++target) {
        f.codedChannels = 2;
        f.currentBitRate = 160000; // 80000 a channel
        const int G = lbrenc_HighGridSlots(*p, f);
        const int share = int(std::lround(p->pairCost[target][G] / 1.45));
        f.budget = share + 100;
        lbrenc_EstimateProfile(*p, f);
        const int raised = nearest(true, G, p->pairCost[target][G]);
        EXPECT_EQ(p->code[0], 3 + 8 * raised) << target;
        differ += raised != nearest(true, G, share);
        // One bit/s a channel less: 0.95 of the share is the target.
        f.currentBitRate = 159998;
        const int G2 = lbrenc_HighGridSlots(*p, f);
        f.budget = int(std::lround(p->pairCost[target][G2] / 0.95)) + 100;
        lbrenc_EstimateProfile(*p, f);
        EXPECT_EQ(p->code[0], 3 + 8 * nearest(true, G2, p->pairCost[target][G2])) << target;
        // A single channel at 96000 bit/s: the share is the target.
        f.codedChannels = 1;
        f.currentBitRate = 96000;
        const int G1 = lbrenc_HighGridSlots(*p, f);
        f.budget = p->singleCost[target][G1] + 100;
        lbrenc_EstimateProfile(*p, f);
        EXPECT_EQ(p->code[0], 3 + 8 * nearest(false, G1, p->singleCost[target][G1])) << target;
    }
    EXPECT_GT(differ, 3);
}

// With more than two coded channels and no embedded down-mix, a pair's target is 0.875 times its
// share (budget less high grids, over the pairs and the single last channel): with a share of
// 1/0.875 of a family-1 profile's cost at column G, that profile is chosen, not the one nearest
// the share itself. With two coded channels at the same rate a channel the target is 0.95 of the
// share; with the embedded down-mix the share (widened by the channel count) is the target.
TEST(LbrEncProfile, PairsBesideMoreChannelsAimBelowTheirShare) {
    const int S = 32, rate = 48000;
    auto p = make(S, rate, 2, 18);
    std::vector<float> energy(128, 1.0f);
    energy[3] = 50.0f; // family 1, pivot 3
    LbrEncProfileFrame f;
    f.energy[0] = energy.data();
    f.highGridBits = 100;
    const auto nearest = [&](int g, double t) {
        int best = 8;
        for (int i = 9; i < 16; ++i)
            if (std::abs(p->pairCost[i][g] - t) < std::abs(p->pairCost[best][g] - t)) best = i;
        return best == 8 ? 17 : best;
    };
    int differ = 0;
    for (int target = 9; target < 16; ++target) {
        // 5.1 at 256000 bit/s: five coded channels, 51200 bit/s each, three pairs share the budget.
        f.codedChannels = 5;
        f.currentBitRate = 256000;
        f.embeddedMix = false;
        const int G = lbrenc_HighGridSlots(*p, f);
        const int share = int(std::lround(p->pairCost[target][G] / 0.875));
        f.budget = 3 * share + 100;
        lbrenc_EstimateProfile(*p, f);
        EXPECT_EQ(p->code[0], 3 + 8 * nearest(G, p->pairCost[target][G])) << target;
        differ += nearest(G, p->pairCost[target][G]) != nearest(G, share);
        // Two coded channels at the same 51200 bit/s a channel: 0.95 of the share is the target.
        f.codedChannels = 2;
        f.currentBitRate = 102400;
        const int G2 = lbrenc_HighGridSlots(*p, f);
        const int share2 = int(std::lround(p->pairCost[target][G2] / 0.95));
        f.budget = share2 + 100;
        lbrenc_EstimateProfile(*p, f);
        EXPECT_EQ(p->code[0], 3 + 8 * nearest(G2, p->pairCost[target][G2])) << target;
        // Four coded channels with the embedded down-mix: the share, widened by 4/3, is the target.
        f.codedChannels = 4;
        f.currentBitRate = 204800;
        f.embeddedMix = true;
        const int G3 = lbrenc_HighGridSlots(*p, f);
        const int part = int(std::lround(p->pairCost[target][G3] * 3.0 / 4.0));
        f.budget = 2 * part + 100;
        lbrenc_EstimateProfile(*p, f);
        EXPECT_EQ(p->code[0], 3 + 8 * nearest(G3, part * 4.0 / 3.0)) << target;
    }
    EXPECT_GT(differ, 3);
}

TEST(LbrEncProfile, Quotas) {
    auto p = make(32, 48000, 2, 18);
    LbrEncProfileFrame f;
    // Two pairs, no embedded down-mix: equal quotas whatever their energies.
    f.codedChannels = 4;
    p->pairEnergy[0] = 5.0f;
    p->pairEnergy[1] = 80.0f;
    lbrenc_EstimateQuotas(*p, f);
    EXPECT_NEAR(p->quota[0], 0.5, 1e-6);
    EXPECT_NEAR(p->quota[1], 0.5, 1e-6);
    // 5.1: two pairs and a single channel of a fifth of a pair's quota times the high-grid
    // fraction: 1, 1, 0.5 x 0.2 = 0.1.
    f.codedChannels = 5;
    p->pairEnergy[2] = 1.0f;
    p->highGridFraction = 0.5f;
    lbrenc_EstimateQuotas(*p, f);
    EXPECT_NEAR(p->quota[0], 1.0 / 2.1, 1e-6);
    EXPECT_NEAR(p->quota[1], 1.0 / 2.1, 1e-6);
    EXPECT_NEAR(p->quota[2], 0.1 / 2.1, 1e-6);
    // A replacement share lowers a pair's quota down to 0.7 of it.
    f.codedChannels = 4;
    f.replacementShare[1] = 0.5f;
    lbrenc_EstimateQuotas(*p, f);
    EXPECT_NEAR(p->quota[1], 0.7 / 1.7, 1e-6);
    // With the embedded down-mix the energies weigh: sixteen times the energy gives a fourth root
    // of 2, limited to 1.5; the other pair 0.7 at least. m = 42.5: pair 0 (5/42.5)^0.25 = 0.5857
    // -> 0.7, times min(1.2, 1 + mean share 0) = 1; pair 1 (80/42.5)^0.25 = 1.1713.
    f.embeddedMix = true;
    f.replacementShare[1] = 0.0f;
    lbrenc_EstimateQuotas(*p, f);
    const double q1 = std::pow(80.0 / 42.5, 0.25);
    EXPECT_NEAR(p->quota[0], 0.7 / (0.7 + q1), 1e-6);
    // Three coded channels with it: the last pair's quota scaled by the high-grid fraction only.
    f.codedChannels = 3;
    p->pairEnergy[1] = 5.0f;
    lbrenc_EstimateQuotas(*p, f);
    EXPECT_NEAR(p->quota[0], 1.0 / 1.5, 1e-6);
}

} // namespace
