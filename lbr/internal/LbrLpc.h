// Linear-prediction coefficients of the low-bit-rate codec from reflection coefficients.
#pragma once

// Reflection coefficients k[0 .. p-1] to prediction coefficients a[0 .. p-1] by the step-up
// recursion (A[0] = 1 is implied). p = 0..32; larger orders are cut to 32.
void lbr_GetLPCByReflection(const float* k, float* a, int p);

// Quantised reflection indices of b bits (1..8) to prediction coefficients: v = index - 2^(b-1)
// as a signed 8-bit value, k = sin(v / D) with D = (2^(b-1) -+ 0.5) / (pi/2) for v >= 0 and
// v < 0, then the step-up recursion.
void lbr_GetLPC(const int* index, float* a, int p, int b);
