// Fourier transforms of the low-bit-rate codec: power-of-two complex and real FFTs, and a
// mixed-radix complex FFT for the divisors of 192. Forward transforms without scaling,
// X[k] = sum_j x[j] e^(-2 pi i jk / N), in place on single-precision (re, im) pairs.
//
// Only the portable path exists (hasSSESupport() is 0): it is the path that defines the results.
// Where the compiler targets SSE2 the power-of-two butterflies run two at a time in its
// registers, each lane doing exactly the scalar operations, so the results are the same.
// Tables are built once per size by lbr_InitializeFFT and kept in LbrFftTables; the transforms
// allocate nothing. The mixed-radix state reallocates only when its size changes. Statuses:
// 0, or -6 for a size out of range, tables not prepared or a failed allocation.
#pragma once

#include <cstdint>
#include <vector>

constexpr int kLbrFftMaxOrder = 15; // tables for 2^0 .. 2^15 points

// Processor probe of the platform path; this system always runs the portable path.
int hasSSESupport();

struct LbrFftTables {
    // Per order m (n = 2^m): cos(2 pi i / n) and sin(2 pi i / n) for i = 0 .. n/4, and the
    // bit-reversal of i over m - 1 bits for i < n/2 followed by n/2 and n/2 + 1.
    std::vector<float> cosine[kLbrFftMaxOrder + 1];
    std::vector<float> sine[kLbrFftMaxOrder + 1];
    std::vector<int32_t> bitReverse[kLbrFftMaxOrder + 1];
    // Per order m, the twiddles of the complex FFT of 2^(m-1) points stage by stage: the stage of
    // span L (half = L/2) starts at float 4 (half - 1) and holds (c, c) for each k < half, then
    // (s, -s) for each k, with (c, s) the twiddle of half-turn index 2kN / L.
    std::vector<float> stageTwiddle[kLbrFftMaxOrder + 1];
    // Per order m, the Hann window of 2^m points the spectrum front end multiplies by, and the
    // sine table it was read from (rebuilt when another table is given).
    std::vector<float> hann[kLbrFftMaxOrder + 1];
    const float* hannSource[kLbrFftMaxOrder + 1] = {};
};

// Prepares the tables of 2^m points (parts already prepared stay). -6 for m outside 0..15.
int lbr_InitializeFFT(LbrFftTables& tables, int m);
// Releases the tables of every size.
void lbr_FreeFFT(LbrFftTables& tables);

// Complex FFT of 2^m (re, im) pairs in data[0 .. 2^(m+1) - 1]; needs the tables of 2^(m+1).
int lbr_ComplexFFT(const LbrFftTables& tables, float* data, int m);
// The same transform of `in` into `out`, in left alone; the two must not overlap (-6 when they are
// the same buffer). The same results as lbr_ComplexFFT, without its copy of the input.
int lbr_ComplexFFTFrom(const LbrFftTables& tables, const float* in, float* out, int m);
// Real FFT of n = 2^m samples in a buffer of n + 2 floats: bins 0 .. n/2 as (re, im) pairs, the
// imaginary parts of bins 0 and n/2 exactly 0. Needs the tables of 2^m (m >= 1).
int lbr_RealFFT(const LbrFftTables& tables, float* data, int m);
// The same transform of the n samples of `in` into the n + 2 floats of `out`, in left alone; the two
// must not overlap (-6 when they are the same buffer).
int lbr_RealFFTFrom(const LbrFftTables& tables, const float* in, float* out, int m);
// The spectrum front end's transform of n = 2^m samples (m >= 1), in one pass over the input:
// X = the real FFT of x[i] = (in[i] - mean) window[i], each x[i] taken as it is read, into the
// n + 2 floats of out packed as out[i] = X[i] scale for i < n except out[1] = scale X[n/2] (the
// Nyquist value), then out[n] = X[n/2] and out[n + 1] = 0. The same values as windowing into a
// buffer, lbr_RealFFT and scaling. -6 for m = 0, unprepared tables or in the same buffer as out.
int lbr_PackedSpectrum(const LbrFftTables& tables, const float* in, float mean, const float* window,
                       float scale, float* out, int m);

// The 192 values cos(2 pi k / 192) the mixed-radix twiddles are read from.
const float* lbr_Cos192();

struct LbrMixedRadixState {
    int size = 0;               // points the twiddles were built for
    std::vector<float> work;    // size (re, im) pairs
    std::vector<float> twiddle; // size (cos, sin) pairs of 2 pi i / size
};

// Complex FFT of n (re, im) pairs, n a divisor of 192 (radix 3 and 2 stages). -6 for any other n.
int lbr_ComplexFFT_non2N(LbrMixedRadixState& state, float* data, int n);
