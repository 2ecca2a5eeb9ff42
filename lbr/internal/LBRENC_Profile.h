// The residual profile of a frame: per channel pair an 8-bit quantisation code (expanded, as the
// decoder does, into the quantisation types of the coding positions) chosen against a bit target
// with cost tables that price every code, the number of high scale-factor grid slots, and the
// pair quotas that split the time-sample budget.
#pragma once

#include <cstdint>

constexpr int kLbrEncProfiles = 32;
constexpr int kLbrEncProfilePairColumns = 64;
constexpr int kLbrEncProfileSingleColumns = 32;
constexpr int kLbrEncProfileMaxPairs = 4;
constexpr int kLbrEncProfileSubbands = 128;
// A channel pair's code target is its share of the residual budget times kLbrEncProfileRaise
// from kLbrEncProfileRaisedRate bit/s a coded channel.
constexpr int32_t kLbrEncProfileRaisedRate = 80000;
constexpr double kLbrEncProfileRaise = 1.45;
// Without the embedded down-mix and with more than two coded channels: below
// kLbrEncProfileRaisedRate a channel pair's code target is its share times
// kLbrEncProfileSeveralAim; the pair quotas are equal (no energy weight, no extra for the first
// pair) and a single last channel's quota is kLbrEncProfileSingleQuota of a pair's times the
// high-grid fraction.
constexpr double kLbrEncProfileSeveralAim = 0.875;
// With two coded channels below kLbrEncProfileRaisedRate the pair's code target is its share
// times kLbrEncProfileStereoAim.
constexpr double kLbrEncProfileStereoAim = 0.95;
constexpr double kLbrEncProfileSingleQuota = 0.2;

struct LbrEncProfile {
    // Geometry and rate, set by lbrenc_InitializeProfile.
    int32_t subbands = 8;
    int32_t codingRate = 0;
    int32_t stereoLimit = 0;
    int32_t highLimit = 0;
    // Cost in 1/128 bit per sample of the first j + 1 coding slots (pair) or subbands (single).
    int32_t pairCost[kLbrEncProfiles][kLbrEncProfilePairColumns] = {};
    int32_t singleCost[kLbrEncProfiles][kLbrEncProfileSingleColumns] = {};
    // Outputs.
    uint8_t code[kLbrEncProfileMaxPairs] = {};
    uint8_t types[kLbrEncProfileMaxPairs][kLbrEncProfileSubbands] = {};
    int32_t highGridCount = 0;
    float highGridFraction = 0.0f;
    float pairEnergy[kLbrEncProfileMaxPairs] = {};
    float quota[kLbrEncProfileMaxPairs] = {};
};

// What the profile choice reads of the frame.
struct LbrEncProfileFrame {
    int32_t currentBitRate = 0;
    int32_t codedChannels = 1;
    bool embeddedMix = false;
    int32_t budget = 0;       // bits for the residual
    int32_t highGridBits = 0; // bits the high grids of the chosen slot count will take
    const float* energy[kLbrEncProfileMaxPairs] = {}; // per pair, the subband energies in coding order
    uint8_t weakMasking[kLbrEncProfileMaxPairs] = {}; // the pair's weak-masking flags (bit 1: flag 2)
    float replacementShare[kLbrEncProfileMaxPairs] = {};
};

// Sets the geometry and builds the cost tables.
void lbrenc_InitializeProfile(LbrEncProfile& profile, int subbands, int32_t codingRate, int stereoLimit,
                              int highLimit);
// Rebuilds the cost tables.
void lbrenc_SumProfileAllocation(LbrEncProfile& profile);
// The number of high-grid slots G of a frame (before the per-pair choice).
int lbrenc_HighGridSlots(const LbrEncProfile& profile, const LbrEncProfileFrame& frame);
// Sets the high-grid count and fraction and, per pair, the code and its types.
void lbrenc_EstimateProfile(LbrEncProfile& profile, const LbrEncProfileFrame& frame);
// Sets the pair quotas (summing to 1) from the pair energies and replacement shares.
void lbrenc_EstimateQuotas(LbrEncProfile& profile, const LbrEncProfileFrame& frame);
