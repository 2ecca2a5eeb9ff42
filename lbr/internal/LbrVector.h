// Vector helpers of the low-bit-rate codec over n single-precision floats (portable path).
#pragma once

void lbr_VectorZero(float* v, int n);
// dst[i] += src[i]
void lbr_VectorAdd(const float* src, float* dst, int n);
// v[i] = sqrt(v[i]) in place
void lbr_VectorSquareRoot(float* v, int n);
// sum of a[i] * b[i], accumulated in order in single precision
float lbr_VectorDotProduct(const float* a, const float* b, int n);
