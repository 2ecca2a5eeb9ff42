// Decimation by 2 of the core channels (core input rate above 48 kHz) and of the LFE channel.
//
// Owns the two filters in single precision (aligned memory; released by
// ReclaimMemoryfromDecimate4Core, which the destructor calls). The buffers it filters belong to
// the configuration; each must hold the filter's history (core order samples) before the block.
// An invalid nProcSIMDSupport reports through CoreBankConfig::Fail at construction and throws
// "RunTimeError" per block.
#pragma once

#include "core/CoreBankConfig.h"

class CDecimator {
  public:
    explicit CDecimator(CoreBankConfig& config);
    ~CDecimator();
    CDecimator(const CDecimator&) = delete;
    CDecimator& operator=(const CDecimator&) = delete;

    void InitDecimate4Core();
    void ReclaimMemoryfromDecimate4Core();
    // In place: x[i] = sum_k h[k] x[2i + k], i < count / 2; returns count / 2.
    int Decimation(float* x, int count);
    // out[i] = sum_{k<16} hLFE[k] in[start + 2i + k], start lining the LFE up with the core delay.
    void Decimate_x2_LFE(float* out, float* in, int count);
    void Decimate4CoreAllCh(float* lfeOut);

    // The 16-tap LFE filter as the single-precision words of its design.
    static const float kLfeX2Filter[16];

    CoreBankConfig& m_Config;
    float* m_pCoreFilter = nullptr; // core order + 1 taps
    float* m_pLFEFilter = nullptr;  // LFE order + 1 taps

  private:
    // Sum over `taps` products in single precision, accumulated in four double partial sums by
    // tap index mod 4 and combined as ((s0 + s1) + s2) + s3.
    static float Filter(const float* h, const float* x, int taps);
};
