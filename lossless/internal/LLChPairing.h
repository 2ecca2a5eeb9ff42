// Channel pairing stage of the lossless channel-set engine: the choice of channel pairs and
// their coefficients from the frame's correlations, and the joint-difference channel.
#pragma once

#include <vector>

struct LLPairing {
    std::vector<unsigned> order; // [position] original channel index
    std::vector<int> coef;       // [pair] -64..63, pairs are positions 2p and 2p + 1
};

// Chooses the coded channel order and pair coefficients of n channel frames of L samples.
LLPairing EstOptChPairs(const int* const* channels, unsigned n, unsigned L);

// out[j] = second[j] - ((coef * first[j] + 4) >> shift) in 64 bits; false when a value leaves
// the 24-bit range (the pair then cannot be joint-coded this frame).
bool GenerateJointDiffResidual(const int* first, const int* second, int coef, unsigned shift, int* out,
                               unsigned L);
