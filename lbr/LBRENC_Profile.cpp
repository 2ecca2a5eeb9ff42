#include "lbr/internal/LBRENC_Profile.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "lbr/internal/LbrParameters.h"

namespace {

constexpr int32_t kTypeCost[6] = {0, 128, 204, 299, 384, 512}; // 1/128 bit per sample

int pairCount(int codedChannels) {
    return (codedChannels + 1) / 2;
}

// The subband coded at pair slot u.
int slotSubband(int u, int sl, int hl) {
    if (u < 2 * sl || u >= 2 * hl) return u / 2;
    return u - sl < hl ? u - sl : u - hl;
}

int64_t costAt(const LbrEncProfile& p, bool pair, int profile, int column) {
    return pair ? p.pairCost[profile][column] : p.singleCost[profile][column];
}

} // namespace

void lbrenc_InitializeProfile(LbrEncProfile& profile, int subbands, int32_t codingRate, int stereoLimit,
                              int highLimit) {
    profile.subbands = std::clamp(subbands, 1, kLbrEncProfileSubbands);
    profile.codingRate = codingRate;
    profile.stereoLimit = stereoLimit;
    profile.highLimit = highLimit;
    lbrenc_SumProfileAllocation(profile);
}

void lbrenc_SumProfileAllocation(LbrEncProfile& profile) {
    for (int i = 0; i < kLbrEncProfiles; ++i) {
        uint8_t types[kLbrEncProfileSubbands] = {};
        lbr_CalculateQuantization(static_cast<uint8_t>(i * 8), types, profile.subbands, profile.codingRate);
        int32_t sum = 0;
        for (int u = 0; u < kLbrEncProfilePairColumns; ++u) {
            const int d = slotSubband(u, profile.stereoLimit, profile.highLimit);
            sum += kTypeCost[std::min<int>(types[std::clamp(d, 0, kLbrEncProfileSubbands - 1)], 5)];
            profile.pairCost[i][u] = sum;
        }
        sum = 0;
        for (int k = 0; k < kLbrEncProfileSingleColumns; ++k) {
            sum += kTypeCost[std::min<int>(types[k], 5)];
            profile.singleCost[i][k] = sum;
        }
    }
}

int lbrenc_HighGridSlots(const LbrEncProfile& profile, const LbrEncProfileFrame& frame) {
    const int64_t S = profile.subbands;
    const int64_t half = profile.codingRate / 2;
    const int64_t h = half > 0 ? std::min<int64_t>(S, S * 17500 / half) : S;
    const int64_t c = frame.currentBitRate / std::max(frame.codedChannels, 1);
    int64_t b0, G;
    if (frame.codedChannels == 1) {
        b0 = frame.embeddedMix ? 10 : 8;
        G = b0 + ((h - b0) * (c - 36000)) / 60000;
    } else {
        b0 = profile.stereoLimit + (frame.embeddedMix ? 12 : 10);
        G = b0 + ((2 * h - b0) * (c - 32000)) / 64000;
    }
    return static_cast<int>(std::clamp<int64_t>(G, b0, 2 * S - 1));
}

void lbrenc_EstimateProfile(LbrEncProfile& profile, const LbrEncProfileFrame& frame) {
    const int S = profile.subbands, sl = profile.stereoLimit;
    const int coded = std::max(frame.codedChannels, 1);
    const int pairs = std::min(pairCount(coded), kLbrEncProfileMaxPairs);
    const int64_t half = profile.codingRate / 2;
    const int h = half > 0 ? static_cast<int>(std::min<int64_t>(S, int64_t{S} * 17500 / half)) : S;
    const int64_t c = frame.currentBitRate / coded;
    const int G = lbrenc_HighGridSlots(profile, frame);
    profile.highGridCount = G - sl;
    profile.highGridFraction = static_cast<float>(G - sl) / static_cast<float>(G);
    const int64_t W = (int64_t{frame.budget} - frame.highGridBits) / pairs;
    for (int p = 0; p < pairs; ++p) {
        const bool pair = coded >= 2 * p + 2;
        const int g = pair ? std::min(G, kLbrEncProfilePairColumns - 1)
                           : std::min(coded == 1 ? G : G - sl, kLbrEncProfileSingleColumns - 1);
        // Energy shape of the pair.
        const float* E = frame.energy[p];
        double E8 = 0.0, EH = 0.0;
        if (E != nullptr) {
            for (int k = 0; k < std::min(8, S); ++k)
                E8 += E[k];
            E8 /= 8.0;
            if (S <= 8) {
                EH = E8 / 2.0;
            } else if (h > 8) {
                for (int k = 8; k < h; ++k)
                    EH += E[k];
                EH /= h - 8;
            }
        }
        const int family = E8 > 10000.0 * EH ? 3 : E8 > 100.0 * EH ? 2 : E8 > EH ? 1 : 0;
        profile.pairEnergy[p] = static_cast<float>(EH + E8);
        // Target.
        double T = static_cast<double>(W);
        // From 80000 bit/s a channel, a pair aims its code 45 % above its share: a finer quantiser in
        // the subbands that carry the energy is worth more there than the weakest subbands, which the
        // time-sample chunks then leave out when the budget runs short (measured on the corpus against
        // the noise-to-mask ratio; below this rate the coverage of the subbands counts for more).
        if (pair && c >= kLbrEncProfileRaisedRate) {
            T *= kLbrEncProfileRaise;
        } else if (pair && coded > 2 && !frame.embeddedMix) {
            // With more than two coded channels (5.1: the front pair, the surround pair and the centre)
            // the residual budget is short of covering the subbands of every channel: a pair aims below
            // its share, and the time-sample chunks reach more subbands of both of its channels
            // (measured on the corpus against the noise-to-mask ratio, at an SNR no lower).
            T *= kLbrEncProfileSeveralAim;
        } else if (pair && coded == 2) {
            // The same with two channels, a little less: the second channel of the pair, coded last
            // above the stereo limit, kept too few of its subbands (measured at 128 kbit/s).
            T *= kLbrEncProfileStereoAim;
        }
        if (frame.embeddedMix && coded > 1) T = T * coded / (coded - 1);
        if (!pair && coded > 1) T = std::trunc(T * profile.highGridFraction);
        // Search.
        int chosen = 0;
        double distance = 1000000.0;
        const bool wide = !(c - 7000 <= 39999 || (frame.weakMasking[p] & 2) == 0);
        for (int i = 0; i < kLbrEncProfiles; ++i) {
            const bool candidate = wide ? costAt(profile, pair, i, 0) == 512 : i / 8 == family;
            if (!candidate) continue;
            const double d = std::abs(static_cast<double>(costAt(profile, pair, i, g)) - T);
            if (d < distance) {
                distance = d;
                chosen = i;
            }
        }
        // Below the target: a closer profile that costs no less at any earlier column.
        if (static_cast<double>(costAt(profile, pair, chosen, g)) < T) {
            for (int i = 0; i < kLbrEncProfiles; ++i) {
                const int64_t cost = costAt(profile, pair, i, g);
                if (!(static_cast<double>(cost) < T) || cost <= costAt(profile, pair, chosen, g)) continue;
                bool noLess = true;
                for (int col = 0; col < g && noLess; ++col)
                    noLess = costAt(profile, pair, i, col) >= costAt(profile, pair, chosen, col);
                if (noLess) chosen = i;
            }
        }
        if (chosen == 8 || chosen == 16 || chosen == 24 || chosen == 25) chosen = 17;
        int pivot = 0;
        float largest = 0.0f;
        for (int k = 0; E != nullptr && k < std::min(8, S); ++k) {
            if (E[k] > largest) {
                largest = E[k];
                pivot = k;
            }
        }
        profile.code[p] = static_cast<uint8_t>(c - 7000 <= 13999 ? 0x88 : pivot + 8 * chosen);
        std::fill(profile.types[p], profile.types[p] + kLbrEncProfileSubbands, 0);
        lbr_CalculateQuantization(profile.code[p], profile.types[p], S, profile.codingRate);
    }
}

void lbrenc_EstimateQuotas(LbrEncProfile& profile, const LbrEncProfileFrame& frame) {
    const int coded = std::max(frame.codedChannels, 1);
    const int pairs = std::min(pairCount(coded), kLbrEncProfileMaxPairs);
    double total = 1e-10;
    for (int p = 0; p < pairs; ++p)
        total += profile.pairEnergy[p];
    const double mean = total / pairs;
    double q[kLbrEncProfileMaxPairs] = {};
    // With more than two coded channels and no embedded down-mix every pair gets the same quota: the
    // surround pair, quieter than the front one, lost its high subbands under an energy-weighted
    // split (measured on the corpus at 5.1, against the noise-to-mask ratio of every channel).
    const bool several = coded > 2 && !frame.embeddedMix;
    for (int p = 0; p < pairs; ++p)
        q[p] = several ? 1.0 : std::clamp(std::pow(profile.pairEnergy[p] / mean, 0.25), 0.7, 1.5);
    if (!frame.embeddedMix) {
        if (!several) q[0] *= 1.1;
    } else {
        double share = 0.0;
        for (int p = 0; p < pairs; ++p)
            share += frame.replacementShare[p];
        q[0] *= std::min(1.2, 1.0 + share / pairs);
    }
    // A single last channel beside pairs: scaled by the high-grid fraction, and without the embedded
    // down-mix by kLbrEncProfileSingleQuota besides. It codes its time samples last and takes what
    // the pairs leave of their shares anyway; a quota like a pair's left the pairs' second channels
    // without their high subbands.
    if (pairs >= 2 && coded % 2 == 1)
        q[pairs - 1] *= profile.highGridFraction * (several ? kLbrEncProfileSingleQuota : 1.0);
    double sum = 0.0;
    for (int p = 0; p < pairs; ++p) {
        q[p] *= std::max(0.7, 1.0 - frame.replacementShare[p]);
        sum += q[p];
    }
    for (int p = 0; p < kLbrEncProfileMaxPairs; ++p)
        profile.quota[p] = p < pairs ? static_cast<float>(q[p] / sum) : 0.0f;
}
