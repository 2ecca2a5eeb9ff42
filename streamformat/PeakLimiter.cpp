/*
 * Keeps samples within the 24-bit range by one of three curves. The hard form only clips; the soft
 * forms pass magnitudes up to the knee unchanged, bend those above it and hold full scale beyond
 * the limit. Clip runs last in all of them, because positive full scale is one more than the
 * largest sample.
 */
#include "streamformat/PeakLimiter.h"

namespace {

constexpr int64_t kFullScale = 8388608; // 2^23
constexpr int64_t kKnee = 6710886;      // 0.8 of full scale
constexpr int64_t kLimit = 10485760;    // 1.25 of full scale

inline int Clip(int64_t v) {
    if (v > kFullScale - 1) return (int)(kFullScale - 1);
    if (v < -kFullScale) return (int)-kFullScale;
    return (int)v;
}

// Limits the magnitude of a sample with the given curve and restores its sign, then clips.
template <typename Curve> inline int Limit(int sample, Curve curve) {
    // Widened before negating, since -INT_MIN does not fit an int.
    int64_t x = sample;
    bool negative = x < 0;
    int64_t mag = negative ? -x : x;
    int64_t y;
    if (mag > kLimit)
        y = kFullScale;
    else if (mag > kKnee)
        y = curve((float)mag);
    else
        y = mag;
    return Clip(negative ? -y : y);
}

inline int64_t Linear(float x) {
    float y = x * 0.4444445f;
    y = y + 3728269.5f;
    y = y + 0.5f;
    return (int64_t)y;
}

// Computes x + d^3 / 2^24 - e^2 / 2^16 in steps whose order fixes the rounding. It leaves the knee
// with slope 1 and reaches about full scale at the limit.
inline int64_t CubicSpline(float x) {
    float c = x - 6710886.0f;
    float d = c * 0.0050764177f;
    float e = c * 0.10758285f;
    float y = d * d;
    y = y / 256.0f;
    y = y * d;
    y = y - e * e;
    y = y / 65536.0f;
    y = y + 6710886.0f;
    y = y + c;
    y = y + 0.5f;
    return (int64_t)y;
}

} // namespace

void CPeakLimiter::PeakLmiter_Hard(int* in, int* out, int n) {
    for (int i = 0; i < n; i++)
        out[i] = Clip(in[i]);
}

void CPeakLimiter::PeakLmiter_SoftLinear(int* in, int* out, int n) {
    for (int i = 0; i < n; i++)
        out[i] = Limit(in[i], Linear);
}

void CPeakLimiter::PeakLmiter_SoftCSpline(int* in, int* out, int n) {
    for (int i = 0; i < n; i++)
        out[i] = Limit(in[i], CubicSpline);
}
