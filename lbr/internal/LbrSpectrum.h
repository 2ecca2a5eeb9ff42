// The encoder's spectrum front end: a Hann-windowed real FFT scaled so that a sinusoid centred
// on a bin shows its amplitude as that bin's magnitude.
#pragma once

#include "lbr/internal/LbrFft.h"

constexpr int kLbrSineTableSize = 16384;

// Fills table[0 .. 16383] with sin(2 pi i / 16384) in single precision.
void lbr_FillSineTable(float* table);

// (1 - cos(2 pi index / 16384)) / 2 read from the sine table: sin^2 of half that angle.
inline float lbr_SineSquared(const float* sineTable, int index) {
    return (1.0f - sineTable[(index + 4096) % kLbrSineTableSize]) * 0.5f;
}

// n = 2^m (1..14) samples of `in` -> out[0 .. n-1]: DC, Nyquist, then (re, im) of bins 1 .. n/2-1,
// each (4/n) times the DFT of the mean-free, Hann-windowed input. `in` is left alone; `out`
// holds n + 2 floats. The FFT tables of 2^m are prepared here. 0, or -6.
int lbrenc_MakeFFT(LbrFftTables& tables, const float* sineTable, const float* in, float* out, int m);

// Magnitudes of bins first .. end - 1 of a spectrum of (re, im) pairs (bin k at 2k):
// mag[k] = sqrt(re^2 + im^2), or with `floored` sqrt(max(0.01, re^2 + im^2)).
void lbrenc_Magnitudes(const float* spectrum, float* mag, int first, int end, bool floored);

// lbrenc_MakeFFT of `count` (1..8) inputs in[c] into out[c], with the same results.
int lbrenc_MakeFFTs(LbrFftTables& tables, const float* sineTable, const float* const* in, float* const* out,
                    int count, int m);
