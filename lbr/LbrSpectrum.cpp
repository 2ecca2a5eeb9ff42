#include "lbr/LbrSpectrum.h"

#include <cmath>
#include <numbers>

void lbr_FillSineTable(float* table) {
  for (int i = 0; i < kLbrSineTableSize; ++i) {
    table[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * i / kLbrSineTableSize));
  }
}

int lbrenc_MakeFFT(LbrFftTables& tables, const float* sineTable, const float* in, float* out, int m) {
  if (m < 1 || m > 14 || in == nullptr || out == nullptr || sineTable == nullptr) {
    return -6;
  }
  int status = lbr_InitializeFFT(tables, m);
  if (status != 0) {
    return status;
  }
  const int n = 1 << m;
  float mean = 0.0f;
  for (int i = 0; i < n; ++i) mean += in[i];
  mean /= static_cast<float>(n);
  // Hann window 0.5 (1 - cos(2 pi i / n)), the cosine read a quarter turn on in the sine table.
  for (int i = 0; i < n; ++i) {
    const float cosine = sineTable[((i << (14 - m)) + 4096) % kLbrSineTableSize];
    out[i] = (in[i] - mean) * (0.5f * (1.0f - cosine));
  }
  status = lbr_RealFFT(tables, out, m);
  if (status != 0) {
    return status;
  }
  const float scale = 4.0f / static_cast<float>(n);
  const float nyquist = out[n];
  for (int i = 0; i < n; ++i) out[i] *= scale;
  out[1] = scale * nyquist;
  return 0;
}
