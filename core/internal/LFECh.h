// The core decoder's LFE channel: the decimated LFE samples of one subframe turned into
// full-rate PCM by the 64-times FIR (the same Q23 table as the encoder's rebuild,
// core/FirFilters.h), a 64- or 128-times IIR, and for double-rate output a 2-times linear
// stage after either. Owns its IIR state array. Reports nothing; results are clamped to 24 bits
// except the double-rate IIR output.
#pragma once

#include <cstdint>

class CLFECh {
  public:
    CLFECh();
    ~CLFECh();
    CLFECh(const CLFECh&) = delete;
    CLFECh& operator=(const CLFECh&) = delete;

    void empty();
    void Mute();
    void ClearInterpolationHistory();
    void UpdateInterpolationHistory();
    void InterpolationFIR();
    void InterpolationIIR(int mode);
    void InterpFIR96k();
    void InterpIIR96k();
    // Runs the interpolator of the frame's LFE flag for the chosen synthesis: flag 2 runs the
    // FIR in fixed point and the IIR in floating point (their double-rate forms with 64-band
    // synthesis); flag 1 (128 times) exists only as the floating-point 32-band IIR and is
    // refused otherwise (message, then throws "DecoderConfigError"); any other flag means no
    // LFE and nothing runs.
    void Interpolate(int lff, bool fixedPoint, bool band64);

    static constexpr double kIIRGain = 0.001985816114019982;
    static const double kIIRSections[12]; // (a, b, c, d) per section

    int32_t m_nRandState = 0;
    int m_nOutput[2052] = {}; // interpolated PCM of one subframe
    int m_nX2History[2] = {}; // first m_nX2HistLength used
    int m_nNumSamples = 0;    // n, LFE samples of the current subframe (at most 16)
    int m_nSamples[24] = {};  // 0..7 history, 8..23 current
    int32_t m_nFIR[512] = {}; // Q23
    int m_nX2HistLength = 1;
    int m_nX2TapsPerPhase[2] = {2, 2};
    int32_t m_nX2Coeff[4] = {2097471, 6291137, 6291137, 2097471}; // phase-interleaved
    int m_nIIRSectionCount = 3;
    double* m_pIIRState = nullptr; // 2 per section
    double m_rIIRGain = kIIRGain;

  private:
    // One FIR output (phase p of current sample b), 24-bit.
    int FIROutput(int b, int p) const;
    double IIRStep(double x);
    void X2Stage();
};
