/*
 * Plain loops over n floats that work in place or, for the dot product, add in index order; with n
 * at zero nothing changes and the sum is 0.
 */
#include "lbr/internal/LbrVector.h"

#include <cmath>

void lbr_VectorZero(float* v, int n) {
    for (int i = 0; i < n; ++i)
        v[i] = 0.0f;
}

void lbr_VectorAdd(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i)
        dst[i] += src[i];
}

void lbr_VectorSquareRoot(float* v, int n) {
    for (int i = 0; i < n; ++i)
        v[i] = std::sqrt(v[i]);
}

float lbr_VectorDotProduct(const float* a, const float* b, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}
