// The core encoder's LFE channel: decimation of the LFE by 64 to the core stream's LFE rate, one
// scale factor per subframe, 8-bit quantisation, and (with a lossless stream) the bit-exact
// 24-bit rebuild of the LFE a decoder interpolates, which the lossless encoder subtracts.
//
// Two decimators: the 1152-tap FIR (a lossy and a lossless stream) and a three-section IIR
// (lossy only). Every array is owned and freed by the destructor. The FIR path advances 64
// input samples per LFE sample, so it refuses an LFE flag of 1 (decimation by 128) through
// CoreBankConfig::Fail at construction. InterpFIR96k throws "RunTimeError" when a frame needs
// more work area than it has.
#pragma once

#include <cstdint>
#include <fstream>

#include "core/internal/CCh.h"
#include "core/CoreBankConfig.h"
#include "streamformat/ScalarTable.h"

class CLFEch : public CCh, private access {
  public:
    explicit CLFEch(CoreBankConfig& config);
    ~CLFEch() override;

    void InitFIRDecimator();
    void InitFIRInterpolator();
    void InitIIRDecimator();
    // The delay of the IIR decimation filter at the lowest frequencies (its group delay at 0 Hz),
    // in input samples. The decoder's IIR interpolator has the same sections and so the same delay.
    static double IIRDelay();
    void DecimationFIR();
    void DecimationIIR();
    // 64 outputs per LFE sample of the frame, Q23, clamped to 24 bits.
    void InterpolationFIR(int* out);
    // The same followed by the 2-times stage: 128 outputs per LFE sample.
    void InterpFIR96k(int* out);
    void DumpParameters(std::ofstream& out);

    static constexpr int kFIRLength = 1152;
    static constexpr int kInterpLength = 512;
    static constexpr int kX2Length = 4;
    static constexpr int kX96WorkEntries = 5106;
    static const int32_t kX2Filter[4];        // {2097471, 6291137, 6291137, 2097471}, Q23
    static const double kIIRCoefficients[13]; // gain, then (c0, c1, c2, c3) per section

    CoreBankConfig* m_pConfig;
    CScalarTable<int>* m_pScaleTable = nullptr; // 125 entries, round(10^((2 + 1.1 i) / 20))
    uint8_t m_nDecimationFactor = 64;           // F: 128 when the LFE flag is 1, else 64
    int m_nSamplesPerSubframe = 0;              // n = S / F
    int m_nSubframes = 0;
    int m_nSubframeLength = 0;    // S = core frame size / subframes
    int* m_pScaleIndex = nullptr; // one per subframe
    int m_nIIRSections = 3;
    int* m_pInterpInput = nullptr;      // 8 carried reconstructed samples, then n * subframes
    int32_t* m_pInterpFilter = nullptr; // 512, Q23
    int32_t* m_pX2Filter = nullptr;     // 4, only above 48 kHz
    int32_t* m_pX2State = nullptr;      // 1, only above 48 kHz
    float* m_pQuantised = nullptr;      // n * subframes
    float* m_pInput = nullptr;          // this frame's S * subframes LFE samples, set by the caller
    float* m_pFIRHistory = nullptr;     // 1151 + S * subframes
    float* m_pFIRTaps = nullptr;        // 1152
    double* m_pIIRCoeff = nullptr;      // 13
    double* m_pIIRState = nullptr;      // 6: (w2, w1) per section

  private:
    int FrameLfeSamples() const { return m_nSamplesPerSubframe * m_nSubframes; }
};
