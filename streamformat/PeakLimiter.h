// Peak limiters for 24-bit samples held in 32-bit integers: a hard clip, a linear soft knee and
// a cubic-spline soft knee above 0.8 of full scale. Computed in single precision; the results
// are part of the decoded output and must not change with the platform.
#pragma once

#include <cstdint>

class CPeakLimiter {
  public:
    // in and out may be the same array.
    void PeakLmiter_Hard(int* in, int* out, int n);
    void PeakLmiter_SoftLinear(int* in, int* out, int n);
    void PeakLmiter_SoftCSpline(int* in, int* out, int n);
};
