/*
 * Scales real coefficients to integers with a shift, and computes LFE samples with an eight-tap
 * integer interpolator or a cascade of second-order floating-point sections whose state the caller
 * keeps.
 */
#include "core/internal/Q23.h"

#include "core/internal/FirFilters.h"

#include <cmath>

namespace ktl_q23 {

ScaledCoeff MakeScaledCoeff(double c) {
    int k = 0;
    // 1.5 gives k = 1 and the value 6291456 (1.5 * 2^22).
    while (!(c < std::ldexp(1.0, k)))
        ++k;
    return ScaledCoeff{k, static_cast<int32_t>(std::lround(c * std::ldexp(1.0, 23 - k)))};
}

} // namespace ktl_q23

int LfeInterpolationOutput(const int32_t* filter, const int* x, int phase) {
    int64_t acc = 0;
    for (int k = 0; k < 8; ++k)
        acc += int64_t{filter[phase + 64 * k]} * x[-k];
    return ktl_q23::Clamp((acc + (int64_t{1} << 22)) >> 23);
}

double LfeIirSections(const double* coefficients, double* state, int sections, double x) {
    for (int s = 0; s < sections; ++s) {
        const double* k = coefficients + 4 * s;
        double& s1 = state[2 * s];
        double& s2 = state[2 * s + 1];
        const double w = x + k[0] * s1 + k[1] * s2;
        x = w + k[2] * s1 + k[3] * s2;
        // s2 keeps the newest w, s1 the one before.
        s1 = s2;
        s2 = w;
    }
    return x;
}
