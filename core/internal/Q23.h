// Q23 fixed-point helpers of the synthesis filter banks and the LFE path.
//
// Q23 numbers are 24-bit signed integers held in 32-bit words (-0x800000 .. 0x7FFFFF). Sums of
// products are formed in 64 bits; shifts are arithmetic. Clamping limits a value to a signed
// range of `bits` bits and never wraps.
#pragma once

#include <cstdint>

namespace ktl_q23 {

// Limits v to [-2^(bits-1), 2^(bits-1) - 1]; bits is 24 (the default) up to 32.
inline int32_t Clamp(int64_t v, unsigned bits = 24) {
    const int64_t hi = (int64_t{1} << (bits - 1)) - 1;
    const int64_t lo = -(int64_t{1} << (bits - 1));
    return static_cast<int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

// (a * b + 2^22) >> 23 in 64 bits: a Q23 product, rounded.
inline int64_t MulRound23(int64_t a, int64_t b) {
    return (a * b + (int64_t{1} << 22)) >> 23;
}

// A positive real coefficient c as a Q23 multiplier with a pre-shift: k is the smallest
// integer >= 0 with c < 2^k, C = round(c * 2^(23 - k)).
struct ScaledCoeff {
    int32_t nShift; // k, 0..7
    int32_t nC;     // C, below 2^23
};
ScaledCoeff MakeScaledCoeff(double c);

// R(x, c) = ((x << k) * C + 2^22) >> 23, taken as a 32-bit value.
inline int32_t Mul(int64_t x, const ScaledCoeff& c) {
    return static_cast<int32_t>(MulRound23(x * (int64_t{1} << c.nShift), c.nC));
}

} // namespace ktl_q23
