// The matrix-surround (ES) pre-processing of a lossy encode: the extended-surround channel(s)
// folded into the two surround channels at -3 dB, the surrounds first given opposite phase shifts
// (the left advanced, the right delayed by the construction angle) when phase shifting is on.
//
// CPhaseShifter owns its FFT buffers (window, two overlaps, two work buffers), which exist only
// when phase shifting is on; it works in place on the caller's block buffer: one row of
// nRowLength floats per channel in the core order (row 3 left surround, row 4 right surround, the
// LFE row when there is one, then the ES rows). Each phase-shift hop writes N/2 output samples and
// reads the N/2 after them as look-ahead. Construction refuses an FFT size that is not a power of
// two and an unknown nProcSIMDSupport value (EncSetupError, with the system's text); the
// destructor never throws. PreProcess4ES prints its message and throws the C string
// "RunTimeError" for an ES layout it cannot fold.
#pragma once

#include <vector>

namespace coreenc {

struct FCOMPLEX {
    float r;
    float i;
};

struct PhaseShifterSettings {
    bool bPhaseShift = false;   // ES_PHASE_SHIFT
    int nProcSIMDSupport = 0;   // 0, 1 or 100 (the same code runs for all three)
    int nCoreInputRate = 48000; // Hz
    int nExtendedChannels = 0;  // extended (XCh) channels: 0, 1 or 2
    int nExtraChannels = 0;     // channels in the sets after the first (the matrix ES channels)
    bool bLFE = false;          // the encode has an LFE row (after the surrounds)
    int nRowLength = 0;         // samples per row of the block buffer
    int nFramesPerBlock = 0;
    int nFrameLength = 0; // samples per frame at the core input rate
};

class CPhaseShifter {
  public:
    // angle in degrees; fftSize N, a power of two.
    CPhaseShifter(int angle, int fftSize, const PhaseShifterSettings& settings);
    ~CPhaseShifter();
    CPhaseShifter(const CPhaseShifter&) = delete;
    CPhaseShifter& operator=(const CPhaseShifter&) = delete;

    // One hop on N samples of each surround: the first N/2 of each replaced by the shifted output.
    void ESPhaseShift(float* left, float* right);
    // The per-block step on the block buffer (channel 0's row at block): the phase shift of both
    // surrounds over the block (two hops), then the fold-in frame by frame; a frame whose
    // surrounds leave the 24-bit range is scaled back into it (surrounds and ES rows by one gain).
    static void PreProcess4ES(CPhaseShifter* shifter, float* block);

    // In-place complex FFT of n points, data[1] the real part of point 0 (indexed from 1):
    // X[k] = sum x[j] e^(isign 2 pi i jk / n), unscaled.
    static void Fft(float* data, int n, int isign);
    // Real FFT of n samples in place: forward (isign 1) data[0] = X[0], data[1] = X[n/2], then
    // the real and imaginary parts of X[1 .. n/2-1]; inverse (isign -1) from that layout, times
    // scale (2/n gives back the samples).
    static void RealFft(float* data, unsigned n, int isign, float scale);
    // a[i] *= z.
    static void cScMpyArray(FCOMPLEX z, FCOMPLEX* a, int n);
    // Element-wise in groups of four (4 * (n / 4) elements): out = a * b, b = a * b, out = a + b,
    // b = a + b.
    static void fMpy2ArraysResin3rd(const float* a, const float* b, float* out, int n);
    static void fMpy2ArraysResin2nd(const float* a, float* b, int n);
    static void fAdd2ArraysResin3rd(const float* a, const float* b, float* out, int n);
    static void fAdd2ArraysResin2nd(const float* a, float* b, int n);

    int FftSize() const { return m_nN; }
    bool HasArrays() const { return !m_Window.empty(); }
    const PhaseShifterSettings& Settings() const { return m_s; }

  private:
    void Allocate_CPhaseShifter(int angle, int fftSize);
    void Create_CPhaseShifter(int angle, int fftSize);
    void Deconstr_CPhaseShifter();
    void ShiftOne(float* x, float* work, float* overlap, FCOMPLEX rotation);

    PhaseShifterSettings m_s;
    int m_nN = 0;    // FFT size
    int m_nHalf = 0; // N/2, the hop
    int m_nLog2N = 0;
    float m_rInvScale = 0.0f;   // 2/N
    std::vector<float> m_WorkL; // N + 2 each
    std::vector<float> m_WorkR;
    std::vector<float> m_Window;   // N
    std::vector<float> m_OverlapL; // N/2 each, the synthesis tail carried to the next hop
    std::vector<float> m_OverlapR;
    FCOMPLEX m_RotL{1.0f, 0.0f}; // (cos, -sin)
    FCOMPLEX m_RotR{1.0f, 0.0f}; // (cos, sin)
};

} // namespace coreenc
