/*
 * Turns quantised reflection coefficients into direct-form prediction coefficients: indices are
 * dequantised through a sine, then a step-up recursion raises the order one at a time.
 */
#include "lbr/internal/LbrLpc.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {
constexpr int kMaxOrder = 32;
constexpr float kHalfPi = 1.5707964897155762f; // pi/2 as the quantiser takes it
} // namespace

void lbr_GetLPCByReflection(const float* k, float* a, int p) {
    p = std::clamp(p, 0, kMaxOrder);
    float A[kMaxOrder + 1] = {1.0f};
    float previous[kMaxOrder + 1];
    for (int m = 1; m <= p; ++m) {
        // A[j] and A[m - j] each need the other's value from order m - 1, so updating without this
        // copy would mix orders.
        std::copy(A, A + m, previous);
        for (int j = 1; j < m; ++j) {
            A[j] = previous[j] + k[m - 1] * previous[m - j];
        }
        A[m] = k[m - 1];
    }
    for (int i = 0; i < p; ++i) {
        a[i] = A[i + 1];
    }
}

void lbr_GetLPC(const int* index, float* a, int p, int b) {
    p = std::clamp(p, 0, kMaxOrder);
    b = std::clamp(b, 1, 8);
    const float half = static_cast<float>(1 << (b - 1));
    // For b = 4 the divisors come from 7.5 and 8.5, so indices 15 and 0 (v = 7 and -8) give about
    // 0.995 and -0.996, inside ±1.
    const float upper = (half - 0.5f) / kHalfPi;
    const float lower = (half + 0.5f) / kHalfPi;
    float k[kMaxOrder];
    for (int i = 0; i < p; ++i) {
        const int8_t v = static_cast<int8_t>(static_cast<uint8_t>(index[i] - (1 << (b - 1))));
        k[i] = std::sin(static_cast<float>(v) / (v >= 0 ? upper : lower));
    }
    lbr_GetLPCByReflection(k, a, p);
}
