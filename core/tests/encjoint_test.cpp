// Sum/difference and joint-intensity coding of the core encoder: which channels each pair
// covers, the butterflies both ways, where joint coding starts, the folded source's level, the
// joint-scale indices at their limits, and the rebuild of joint channels as a decoder makes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/internal/EncJointCoding.h"
#include "core/tests/EncTestFrames.h"

namespace {

using namespace coreenc;

// Six channels of 32 bands, 2 subframes of 2 subsubframes (32 samples per band and frame); every
// band at power 1 and scale 100.
struct Frame : enctest::CoreStore {
    static constexpr int kCh = 6, kBands = 32, kSubframes = 2, kSamples = 32, kRow = 4 + 32;
    Frame() : CoreStore(kSubframes, kCh, kBands, 2) {
        std::fill(power.begin(), power.end(), 1.0f);
        std::fill(scales.begin(), scales.end(), 100.0f);
        std::fill(joint.begin(), joint.end(), 99);
    }
};

TEST(EncJoint, SumDiffCoversThePairsOfTheArrangement) {
    struct Case {
        int amode, sumf, sums;
        std::vector<int> changed; // channels whose samples change
        int pairs;
    } cases[] = {
        {9, 1, 0, {1, 2}, 1},                                   // centre first: front pair 1, 2
        {9, 0, 1, {3, 4}, 1},                                   // surround pair follows the front pair
        {9, 1, 1, {1, 2, 3, 4}, 2}, {8, 1, 1, {0, 1, 2, 3}, 2}, // no centre
        {7, 0, 1, {}, 0},                                       // one surround channel: no surround pair
        {2, 1, 0, {0, 1}, 1},       {2, 0, 0, {}, 0},
    };
    for (const Case& cs : cases) {
        Frame fr;
        for (int c = 0; c < Frame::kCh; ++c)
            for (int k = 0; k < Frame::kBands; ++k)
                for (int n = 0; n < Frame::kSamples; ++n)
                    fr.In(c, k, n) = float(10 * c + 3 + (n % 5));
        EXPECT_EQ(SumDiff(fr.f, cs.amode, cs.sumf, cs.sums), cs.pairs) << cs.amode;
        for (int c = 0; c < Frame::kCh; ++c) {
            bool inPair = false;
            for (int x : cs.changed)
                inPair |= x == c;
            for (int k : {0, 31}) {
                const int n = 7;
                const float own = float(10 * c + 3 + (n % 5));
                if (!inPair) {
                    EXPECT_EQ(fr.In(c, k, n), own) << cs.amode << " ch " << c;
                    continue;
                }
                const bool first = (c - FrontPairFirst(cs.amode)) % 2 == 0;
                const float other = float(10 * (first ? c + 1 : c - 1) + 3 + (n % 5));
                EXPECT_EQ(fr.In(c, k, n), first ? (own + other) * 0.5f : (other - own) * 0.5f)
                    << cs.amode << " ch " << c;
            }
        }
    }
}

TEST(EncJoint, SumDiffReverseRestoresSumAndDifferenceWithoutLimitOrHistory) {
    Frame fr;
    fr.Rec(1, 3, 0) = 3;
    fr.Rec(2, 3, 0) = 1;
    fr.Rec(1, 5, 31) = 8388607;
    fr.Rec(2, 5, 31) = 8388607;
    fr.RecHistory(1, 3, 2) = 11;
    fr.RecHistory(2, 3, 2) = 5;
    EXPECT_EQ(SumDiff_Reverse(fr.f, 9, 1, 0), 1);
    EXPECT_EQ(fr.Rec(1, 3, 0), 4);
    EXPECT_EQ(fr.Rec(2, 3, 0), 2);
    EXPECT_EQ(fr.Rec(1, 5, 31), 16777214); // no limiting
    EXPECT_EQ(fr.Rec(2, 5, 31), 0);
    EXPECT_EQ(fr.RecHistory(1, 3, 2), 11);
    EXPECT_EQ(fr.RecHistory(2, 3, 2), 5);
}

TEST(EncJoint, JointStartIsTheBandWhereTheRatioTestFails) {
    struct Case {
        int channels; // more than 4 primary channels: ratio 100, else 1586
        int cfgSubs;  // the channel's start band
        int failBand; // band whose power ratio exceeds the limit (-1: none)
        float ratio;  // joint power / source power at that band (subframe 1)
        int limit1, limit2, overall;
        int expected;
    } cases[] = {
        {6, 12, -1, 1.0f, 32, 32, 32, 12},    // all bands pass: down to the start band
        {6, 12, 20, 101.0f, 32, 32, 32, 20},  // fails at 20: band 20 is coded jointly
        {6, 12, 20, 99.0f, 32, 32, 32, 12},   // within 100
        {4, 12, 20, 1000.0f, 32, 32, 32, 12}, // four channels: within 1586
        {4, 12, 20, 1.0f / 1600.0f, 32, 32, 32, 20},
        {6, 12, 26, 1000.0f, 28, 30, 25, 12}, // top band min(28, min(30, 25)) - 1: 26 unseen
        {6, 12, 24, 1000.0f, 28, 30, 25, 24}, // the top band itself fails
        {6, 30, -1, 1.0f, 28, 30, 32, 27},    // start at or above the top: the top
    };
    for (const Case& cs : cases) {
        Frame fr;
        fr.f.nChannels = cs.channels;
        fr.joinx[1] = 1; // channel 1 joins channel 0
        fr.cfgSubs[1] = cs.cfgSubs;
        if (cs.failBand >= 0) fr.power[fr.At(1, 1, cs.failBand)] = cs.ratio;
        EncJICSettings settings;
        settings.nGroupLimit1 = cs.limit1;
        settings.nGroupLimit2 = cs.limit2;
        settings.nBandLimit = cs.overall;
        EXPECT_EQ(JIC(fr.f, settings), 1);
        EXPECT_EQ(fr.subs[1], cs.expected) << cs.failBand << " " << cs.ratio;
        EXPECT_EQ(fr.vqsub[1], cs.expected);
        EXPECT_EQ(fr.subs[0], 32); // the source keeps its bands
    }
}

TEST(EncJoint, FoldingKeepsTheSourceLevelAndIndexesTheJointLevel) {
    Frame fr;
    fr.joinx[1] = 1;
    fr.cfgSubs[1] = 28; // bands 28..31 joint
    // Per band: the joint channel's level against the source's, and its samples.
    struct Band {
        int k;
        float jointScale, sourceScale;
        int index;
    } bands[] = {
        {28, 100.0f, 100.0f, 0}, // equal levels: gain 1.0
        {29, 0.0f, 100.0f, -64}, // silent joint channel
        {30, 1.0e9f, 1.0f, 61},  // far louder: the top index
        {31, 200.0f, 0.0f, 61},  // source level 0 counts as 1: 40 log10(200) = 92.04
    };
    for (const Band& b : bands)
        for (int s = 0; s < 2; ++s) {
            fr.scales[2 * fr.At(s, 1, b.k)] = b.jointScale;
            fr.scales[2 * fr.At(s, 0, b.k)] = b.sourceScale;
        }
    // Band 28: source and joint samples of a sine; band 30: they cancel in subframe 0.
    for (int n = 0; n < 32; ++n) {
        fr.In(0, 28, n) = float(300.0 * std::sin(0.3 * n));
        fr.In(1, 28, n) = float(100.0 * std::sin(0.3 * n + 1.0));
        fr.In(0, 30, n) = n < 16 ? float(n + 1) : 5.0f;
        fr.In(1, 30, n) = n < 16 ? -float(n + 1) : 7.0f;
    }
    JIC(fr.f, EncJICSettings{});
    EXPECT_EQ(fr.subs[1], 28);
    for (const Band& b : bands)
        for (int s = 0; s < 2; ++s)
            EXPECT_EQ(fr.joint[fr.At(s, 1, b.k)], b.index) << b.k;
    // Folded band 28 takes the source's level C = 100 in each subframe.
    for (int s = 0; s < 2; ++s) {
        double e = 0.0;
        for (int n = 16 * s; n < 16 * s + 16; ++n)
            e += double(fr.In(0, 28, n)) * fr.In(0, 28, n);
        EXPECT_NEAR(std::sqrt(e / 16.0), 100.0, 1e-3);
    }
    // Cancelled subframe: zeros; the other subframe: 12 scaled to RMS 1 (the source's scale).
    for (int n = 0; n < 16; ++n)
        EXPECT_EQ(fr.In(0, 30, n), 0.0f);
    for (int n = 16; n < 32; ++n)
        EXPECT_FLOAT_EQ(fr.In(0, 30, n), 1.0f);
    // Rounding to the nearest index: 40 log10(B/C) = 10.4 gives 10, -10.6 gives -11.
    Frame half;
    half.joinx[1] = 1;
    half.cfgSubs[1] = 31;
    const double db[2] = {10.4, -10.6};
    for (int s = 0; s < 2; ++s) {
        half.scales[2 * half.At(s, 1, 31)] = float(100.0 * std::pow(10.0, db[s] / 40.0));
        half.scales[2 * half.At(s, 0, 31)] = 100.0f;
    }
    JIC(half.f, EncJICSettings{});
    EXPECT_EQ(half.joint[half.At(0, 1, 31)], 10);
    EXPECT_EQ(half.joint[half.At(1, 1, 31)], -11);
}

TEST(EncJoint, ReverseRebuildsJointChannelsAsADecoderAndClearsUncodedBands) {
    Frame fr;
    fr.f.nChannels = 3;
    fr.joinx[1] = 1;
    fr.subs[0] = 30; // source codes bands below 30
    fr.subs[1] = 26; // joint bands 26..29
    fr.subs[2] = 20; // no joint coding: bands 20.. cleared
    const int index[4] = {0, -64, 61, 5};
    const int64_t gain[4] = {131072, 3288, 4390455, 174785}; // entries 64, 0, 125, 69
    for (int k = 26; k < 30; ++k)
        for (int s = 0; s < 2; ++s)
            fr.joint[fr.At(s, 1, k)] = index[k - 26];
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 32; ++k)
            for (int n = 0; n < 32; ++n)
                fr.Rec(c, k, n) = (n % 2 ? -1 : 1) * (1000 * k + 97 * n + 8388000 * (n == 5));
    std::vector<int> source(fr.recon);
    EXPECT_EQ(JICReverse(fr.f, 3), 3);
    for (int k = 0; k < 32; ++k)
        for (int n = 0; n < 32; ++n) {
            const int src = source[(0 * 32 + k) * Frame::kRow + 4 + n];
            EXPECT_EQ(fr.Rec(0, k, n), k < 30 ? src : 0) << k;
            int64_t want = source[(1 * 32 + k) * Frame::kRow + 4 + n];
            if (k >= 26 && k < 30) {
                want = (int64_t(src) * gain[k - 26] + 65536) >> 17;
                want = want > 8388607 ? 8388607 : (want < -8388608 ? -8388608 : want);
            } else if (k >= 30) {
                want = 0;
            }
            EXPECT_EQ(fr.Rec(1, k, n), want) << k << " " << n;
            EXPECT_EQ(fr.Rec(2, k, n), k < 20 ? source[(2 * 32 + k) * Frame::kRow + 4 + n] : 0);
        }
}

} // namespace
