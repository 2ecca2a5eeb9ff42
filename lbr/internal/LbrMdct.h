// Modified discrete cosine transforms of the low-bit-rate codec, in place on single-precision
// floats, computed through an N/4-point complex FFT:
//   forward  X[k] = (1/sqrt N) sum_{n<N} x[n] cos((2 pi/N)(n + 1/2 + N/4)(k + 1/2)), k < N/2
//   inverse  y[n] = 4 sqrt(g/N) sum_{k<N/2} X[k] cos((2 pi/N)(n + 1/2 + N/4)(k + 1/2)), n < N
// With the sine window applied before the forward and after the inverse (g = 1) and blocks
// overlapped by N/2, the inverse restores the input. Twiddles and scratch are built once per size;
// the transforms allocate nothing. Statuses: 0, or -6 for a size out of range or not prepared.
#pragma once

#include <vector>

#include "lbr/internal/LbrFft.h"

constexpr int kLbrMdctMaxOrder = 10; // N = 2^2 .. 2^10

struct LbrMdctTables {
    // Per order m (N = 2^m): cos and sin of (2 pi / N)(i + 1/8), i < N/4.
    std::vector<float> cosine[kLbrMdctMaxOrder + 1];
    std::vector<float> sine[kLbrMdctMaxOrder + 1];
    std::vector<float> scratch; // N + N/2 floats of the largest order prepared
};

// Builds the twiddles of N = 2^m and prepares the N/4-point FFT. -6 for m outside 2..10.
int lbr_InitializeMDCT(LbrMdctTables& mdct, LbrFftTables& fft, int m);
// Releases the tables of every size.
void lbr_FreeMDCT(LbrMdctTables& mdct);

// N = 2^m samples in data[0 .. N-1] -> N/2 coefficients in data[0 .. N/2 - 1].
int lbr_MDCT(LbrMdctTables& mdct, const LbrFftTables& fft, float* data, int m);
// N/2 coefficients in data[0 .. N/2 - 1] -> N samples in data[0 .. N-1], gain g.
int lbr_IMDCT(LbrMdctTables& mdct, const LbrFftTables& fft, float* data, int m, float g);

struct LbrImdctState {
    int size = 0;               // N the buffers were built for
    std::vector<float> scratch; // u (N), z (N/2), then cos and sin (N/4 each)
    LbrMixedRadixState fft;     // the N/4-point transform
};

// The inverse for N a multiple of 4 whose quarter divides 192 (3 * 2^k among them), twiddles in
// double precision. -6 for any other N.
int lbr_IMDCT_non2N(LbrImdctState& state, float* data, int N, float g);

// The inverse for N = 8 and g = 1: 4 coefficients in, 8 samples out.
void lbr_IMDCT3(float* data);
