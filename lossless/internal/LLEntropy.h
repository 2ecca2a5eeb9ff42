// Entropy coding stage of the lossless channel-set engine: Rice, hybrid Rice and linear codes
// of residual samples, their exact bit costs, and the writers of the coded samples.
//
// The cost functions return the exact number of bits the writers produce for the same choice,
// so the segmentation can compare codings without packing them. Parameters are bounded by the
// coding-parameter width A of the channel set (3, 4 or 5 bits). Nothing here allocates or owns.
#pragma once

#include <cstdint>

#include "lossless/internal/LLBitWriter.h"

// Cost given to a linear code whose width does not fit the parameter field.
constexpr uint64_t kLLNoFit = 1ull << 30;

// The coding of one channel (or of every channel, with common parameters) in one segment.
struct LLCoding {
    bool rice = false;       // Rice (true) or linear (false)
    uint8_t paramA = 0;      // segment 0: part-A Rice parameter or linear width
    uint8_t paramB = 0;      // part-B Rice parameter or linear width
    uint8_t hybridWidth = 0; // hybrid Rice isolated-sample width, 0 for plain Rice
};

// Sum of the magnitudes |v| (the smallest int's is 2^31), 0 for no samples.
uint64_t LLMagnitudeSum(const int* x, unsigned count);
// Rounded mean magnitude ((sum |v| + count/2) / count), 0 for no samples.
uint32_t LLMeanMagnitude(const int* x, unsigned count);
// Largest magnitude, 0 for no samples.
uint32_t LLMaxMagnitude(const int* x, unsigned count);
// Linear width of a part whose largest magnitude is m: bl(m) + 1, 0 for m = 0.
unsigned LLLinearWidth(uint32_t m);
// Whether a linear or isolated-sample width w fits a parameter field of A bits (written w - 1).
inline bool LLWidthFits(unsigned w, unsigned A) {
    return w <= (1u << A);
}

// Rice parameter for a mean magnitude: ceil(log2 mean) for mean > 1, else 0, capped at 2^A - 1.
unsigned LLRiceParam(uint32_t mean, unsigned A);

// Bits of plain Rice codes with parameter k of count samples.
uint64_t LLRiceBits(const int* x, unsigned count, unsigned k);

// Adds to sums[d] the sum of (zigzag(x) >> (lo + d)) over count samples, d = 0, 1, 2.
void LLRiceSums(const int* x, unsigned count, unsigned lo, uint64_t sums[3]);
// From such sums over count samples: the cheapest parameter k in lo..min(hi, lo + 2) (the
// lowest on a tie) and its bits.
uint64_t LLPickRiceParam(const uint64_t sums[3], uint64_t count, unsigned lo, unsigned hi, unsigned& k);

// The cheapest plain Rice coding of count samples among the parameters kHint - 1, kHint and
// kHint + 1 (within 0..2^A - 1): sets k and returns its bits (the lowest parameter on a tie).
uint64_t LLBestRiceBits(const int* x, unsigned count, unsigned kHint, unsigned A, unsigned& k);

// Rice cost of a part, trying hybrid Rice when allowed with isolated width w and position
// width Lp. Sets k and the isolated width (0 when plain Rice wins); returns the bits, hybrid
// side information (Lp count bits and the A-bit width) included.
uint64_t GetRiceConsumption(uint32_t mean, unsigned w, unsigned Lp, unsigned A, const int* x, unsigned count,
                            bool hybridAllowed, uint8_t& k, uint8_t& hybridWidth);

// Writes count samples with the given code: Rice (k), hybrid Rice (k, isolated width w,
// positions in Lp bits) or linear (width w, nothing for 0).
void WriteRice(LLBitWriter& out, const int* x, unsigned count, unsigned k);
void WriteHybridRice(LLBitWriter& out, const int* x, unsigned count, unsigned k, unsigned w, unsigned Lp);
void WriteLinear(LLBitWriter& out, const int* x, unsigned count, unsigned w);
// The head of a hybrid Rice part: the number of samples whose Rice code with parameter k would
// take more than w + Lp bits, then each one's index, in Lp bits each.
void IsolateMaxSamples4HybridRice(LLBitWriter& out, const int* x, unsigned count, unsigned k, unsigned w,
                                  unsigned Lp);

// A coding parameter as written: a Rice parameter unchanged, a linear width w as w - 1 (0 for 0).
inline unsigned LLParamCode(bool rice, unsigned p) {
    return rice || p == 0 ? p : p - 1;
}
