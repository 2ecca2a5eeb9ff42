// Matrix-surround pre-processing: overlap-add FFT phase shifting of the surrounds and the fold-in
// of the extended-surround channels.
#include "core/PhaseShifter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "core/CoreReport.h"
#include "core/EncCoreEncoder.h"

namespace coreenc {

namespace {

bool KnownSIMD(int v) {
    return v == 0 || v == 1 || v == 100;
}

// The complex FFT on 0-based interleaved data (x[0] the real part of point 0).
void ComplexFft(float* x, int nn, int isign) {
    const int n = nn << 1;
    int j = 0;
    for (int i = 0; i < n; i += 2) {
        // j is the bit-reversed partner of i. Swapping only when j > i exchanges each pair once;
        // with nn = 4, only points 1 and 2 change places.
        if (j > i) {
            std::swap(x[j], x[i]);
            std::swap(x[j + 1], x[i + 1]);
        }
        int m = nn;
        while (m >= 2 && j >= m) {
            j -= m;
            m >>= 1;
        }
        j += m;
    }
    int mmax = 2;
    while (n > mmax) {
        const int istep = mmax << 1;
        const double theta = isign * (6.28318530717959 / mmax);
        double wtemp = std::sin(0.5 * theta);
        // This is cos(theta) - 1 in a form that keeps its precision for the small angles of the
        // long passes.
        const double wpr = -2.0 * wtemp * wtemp;
        const double wpi = std::sin(theta);
        double wr = 1.0, wi = 0.0;
        for (int m = 0; m < mmax; m += 2) {
            for (int i = m; i < n; i += istep) {
                const int k = i + mmax;
                const float tempr = float(wr * x[k] - wi * x[k + 1]);
                const float tempi = float(wr * x[k + 1] + wi * x[k]);
                x[k] = x[i] - tempr;
                x[k + 1] = x[i + 1] - tempi;
                x[i] += tempr;
                x[i + 1] += tempi;
            }
            wtemp = wr;
            wr = wtemp * wpr - wi * wpi + wr;
            wi = wi * wpr + wtemp * wpi + wi;
        }
        mmax = istep;
    }
}

} // namespace

CPhaseShifter::CPhaseShifter(int angle, int fftSize, const PhaseShifterSettings& settings) : m_s(settings) {
    Allocate_CPhaseShifter(angle, fftSize);
}

// Frees only: the SIMD value was checked when the object was built.
CPhaseShifter::~CPhaseShifter() {
    Deconstr_CPhaseShifter();
}

// With phase shifting off it returns before looking at the angle, size or SIMD value, so the
// buffers stay empty and HasArrays() is false.
void CPhaseShifter::Allocate_CPhaseShifter(int angle, int fftSize) {
    if (!m_s.bPhaseShift) return;
    if (!KnownSIMD(m_s.nProcSIMDSupport))
        throw EncSetupError("CAnalSynthQMFCore::CAnalSynthQMFCore: Invalid nProcSIMDSupport flag!");
    Create_CPhaseShifter(angle, fftSize);
}

void CPhaseShifter::Create_CPhaseShifter(int angle, int fftSize) {
    int exponent = 0;
    // For positive sizes frexp returns exactly 0.5 only at powers of two: 4096 is 0.5 * 2^13, so
    // exponent is 13 and log2 N is 12.
    if (fftSize < 2 || std::frexp(double(fftSize), &exponent) != 0.5)
        throw EncSetupError("InitPhaseShift: FFT Size = " + std::to_string(fftSize) + " is invalid.");
    const int N = fftSize;
    m_nN = N;
    m_nHalf = N / 2;
    m_nLog2N = exponent - 1;
    m_rInvScale = 2.0f / float(N);
    m_Window.assign(size_t(N), 0.0f);
    m_OverlapL.assign(size_t(m_nHalf), 0.0f);
    m_OverlapR.assign(size_t(m_nHalf), 0.0f);
    m_WorkL.assign(size_t(N) + 2, 0.0f);
    m_WorkR.assign(size_t(N) + 2, 0.0f);
    const float theta = float(angle) * 0.017453292f;
    // The forward transform uses e^(+i), so a factor (cos, -sin) advances the phase: at 90 degrees
    // a cosine becomes -sin on the left and +sin on the right.
    m_RotL = {std::cos(theta), -std::sin(theta)};
    m_RotR = {std::cos(theta), std::sin(theta)};
    // A half sine, mirrored about the middle. It is applied before and after the transform, so two
    // overlapping hops weigh a sample by squared sines that add up to nearly one.
    const float step = float(3.14159265358979323846 / double(N - 1));
    float a = 0.0f;
    for (int i = 0; i < m_nHalf; ++i) {
        m_Window[size_t(i)] = std::sin(a);
        m_Window[size_t(N - 1 - i)] = m_Window[size_t(i)];
        a += step;
    }
}

void CPhaseShifter::Deconstr_CPhaseShifter() {
    m_Window.clear();
    m_OverlapL.clear();
    m_OverlapR.clear();
    m_WorkL.clear();
    m_WorkR.clear();
}

// Windows N samples, rotates their spectrum, windows the result again and overlap-adds it. Only
// x[0 .. N/2) is overwritten: the second half must stay unshifted, as the next hop takes it as
// input.
void CPhaseShifter::ShiftOne(float* x, float* work, float* overlap, FCOMPLEX rotation) {
    const int N = m_nN, half = m_nHalf;
    fMpy2ArraysResin3rd(m_Window.data(), x, work, N);
    RealFft(work, unsigned(N), 1, 1.0f);
    // N/2 + 1 bins: bin 0 and bin N/2 are real.
    std::vector<FCOMPLEX> bins(size_t(half) + 1);
    bins[0] = {work[0], 0.0f};
    for (int k = 1; k < half; ++k)
        bins[size_t(k)] = {work[2 * k], work[2 * k + 1]};
    bins[size_t(half)] = {work[1], 0.0f};
    cScMpyArray(rotation, bins.data(), half + 1);
    // The packed layout holds only real parts for bins 0 and N/2, so their rotated imaginary parts
    // are dropped and both bins are just scaled by cos(angle).
    work[0] = bins[0].r;
    work[1] = bins[size_t(half)].r;
    for (int k = 1; k < half; ++k) {
        work[2 * k] = bins[size_t(k)].r;
        work[2 * k + 1] = bins[size_t(k)].i;
    }
    RealFft(work, unsigned(N), -1, m_rInvScale);
    fMpy2ArraysResin2nd(m_Window.data(), work, half);
    // The previous hop's tail must be added before this hop's tail replaces it, so calls have to
    // follow the signal in steps of N/2.
    fAdd2ArraysResin3rd(work, overlap, x, half);
    fMpy2ArraysResin3rd(m_Window.data() + half, work + half, overlap, half);
}

void CPhaseShifter::ESPhaseShift(float* left, float* right) {
    if (!HasArrays()) return;
    ShiftOne(left, m_WorkL.data(), m_OverlapL.data(), m_RotL);
    ShiftOne(right, m_WorkR.data(), m_OverlapR.data(), m_RotR);
}

void CPhaseShifter::PreProcess4ES(CPhaseShifter* shifter, float* block) {
    const PhaseShifterSettings& s = shifter->m_s;
    int es = s.nExtendedChannels;
    if (es != 0 && es != 1 && es != 2) {
        corereport::Say("PreProcess4ES():\n\tInvalid XMode.\n");
        corereport::Fail("RunTimeError");
    }
    if (es == 0) {
        es = s.nExtraChannels;
        if (es != 1 && es != 2) {
            corereport::Say("PreProcess4ES():\n\tUp to two channels can be processed for matrix ES.\n");
            corereport::Fail("RunTimeError");
        }
    }
    const size_t R = size_t(s.nRowLength);
    const size_t e1 = 5 + (s.bLFE ? 1 : 0);
    // A single ES channel feeds both surrounds, so both indices name one row. With an LFE row and
    // two ES channels they are 6 and 7.
    const size_t e2 = es == 1 ? e1 : e1 + 1;
    float* ls = block + 3 * R;
    float* rs = block + 4 * R;
    if (s.bPhaseShift) {
        if (!KnownSIMD(s.nProcSIMDSupport)) {
            corereport::Say("\t\tCKTLEncTimeDProc::ES: Invalid nProcSIMDSupport flag! \n");
            corereport::Fail("RunTimeError");
        }
        // h has to equal the shifter's N/2, so that the second hop starts where the first one's
        // output ends. With h = 2048 and N = 4096 it reads up to sample 6143 of the row.
        const size_t h = s.nCoreInputRate < 48001 ? 2048 : 4096;
        shifter->ESPhaseShift(ls, rs);
        shifter->ESPhaseShift(ls + h, rs + h);
    }
    const size_t n = size_t(s.nFrameLength);
    for (size_t f = 0; f < size_t(s.nFramesPerBlock); ++f) {
        float* a = block + e1 * R + f * n;
        float* b = block + e2 * R + f * n;
        float* l = ls + f * n;
        float* r = rs + f * n;
        float lo = 8388607.0f, hi = -8388608.0f;
        for (size_t i = 0; i < n; ++i) {
            l[i] = a[i] * 0.70709228515625f + l[i];
            r[i] = b[i] * 0.70709228515625f + r[i];
            lo = std::min({lo, l[i], r[i]});
            hi = std::max({hi, l[i], r[i]});
        }
        if (lo >= -8388608.0f && hi <= 8388607.0f) continue;
        // The extreme further from zero sets the gain: hi = 10000000 with lo = -9000000 gives
        // 0.8388607, which brings lo to about -7549746.
        const float g = std::fabs(hi) > std::fabs(lo) ? 8388607.0f / hi : -8388608.0f / lo;
        for (size_t i = 0; i < n; ++i) {
            a[i] *= g;
            // When a and b are the same row, a second multiply would apply the gain twice.
            if (e2 != e1) b[i] *= g;
            l[i] *= g;
            r[i] *= g;
        }
    }
}

// data[0] is never touched, so the buffer needs 2n + 1 floats.
void CPhaseShifter::Fft(float* data, int n, int isign) {
    ComplexFft(data + 1, n, isign);
}

// Treats the n samples as n/2 complex points, even samples real and odd ones imaginary. Forward
// transforms first and then separates the two spectra; inverse merges them first and transforms
// last.
void CPhaseShifter::RealFft(float* data, unsigned n, int isign, float scale) {
    const double c1 = 0.5;
    double c2;
    double theta = 3.141592653589793 / double(n >> 1);
    if (isign == 1) {
        c2 = -0.5;
        ComplexFft(data, int(n >> 1), 1);
    } else {
        c2 = 0.5;
        theta = -theta;
    }
    double wtemp = std::sin(0.5 * theta);
    const double wpr = -2.0 * wtemp * wtemp;
    const double wpi = std::sin(theta);
    double wr = 1.0 + wpr, wi = wpi;
    // 1-based indices of the textbook form, read through x(i) = data[i - 1].
    const auto x = [data](unsigned i) -> float& { return data[i - 1]; };
    const unsigned np3 = n + 3;
    // Handles bins i - 1 and n/2 - i + 1 together, since each result needs both old values. For n
    // = 8 that is bins 1 and 3; bin n/4 is its own partner and would come out unchanged.
    for (unsigned i = 2; i <= (n >> 2); ++i) {
        const unsigned i1 = i + i - 1, i2 = 1 + i1, i3 = np3 - i2, i4 = 1 + i3;
        const double h1r = c1 * (x(i1) + x(i3));
        const double h1i = c1 * (x(i2) - x(i4));
        const double h2r = -c2 * (x(i2) + x(i4));
        const double h2i = c2 * (x(i1) - x(i3));
        x(i1) = float(h1r + wr * h2r - wi * h2i);
        x(i2) = float(h1i + wr * h2i + wi * h2r);
        x(i3) = float(h1r - wr * h2r + wi * h2i);
        x(i4) = float(-h1i + wr * h2i + wi * h2r);
        wtemp = wr;
        wr = wtemp * wpr - wi * wpi + wr;
        wi = wi * wpr + wtemp * wpi + wi;
    }
    if (isign == 1) {
        // Even and odd samples totalling 10 and 6 give bin 0 = 16 and bin n/2 = 4; the inverse
        // branch halves sum and difference to get 10 and 6 back.
        const float h1r = data[0];
        data[0] = h1r + data[1];
        data[1] = h1r - data[1];
    } else {
        const float h1r = data[0];
        data[0] = float(c1 * (h1r + data[1]));
        data[1] = float(c1 * (h1r - data[1]));
        ComplexFft(data, int(n >> 1), -1);
        for (unsigned i = 0; i < n; ++i)
            data[i] *= scale;
    }
}

void CPhaseShifter::cScMpyArray(FCOMPLEX z, FCOMPLEX* a, int n) {
    for (int k = 0; k < n; ++k) {
        const float r = a[k].r * z.r - a[k].i * z.i;
        const float i = a[k].r * z.i + a[k].i * z.r;
        a[k] = {r, i};
    }
}

// A remainder is left alone: n = 10 writes 8 elements.
void CPhaseShifter::fMpy2ArraysResin3rd(const float* a, const float* b, float* out, int n) {
    for (int k = 0; k < 4 * (n / 4); ++k)
        out[k] = a[k] * b[k];
}

void CPhaseShifter::fMpy2ArraysResin2nd(const float* a, float* b, int n) {
    for (int k = 0; k < 4 * (n / 4); ++k)
        b[k] = a[k] * b[k];
}

void CPhaseShifter::fAdd2ArraysResin3rd(const float* a, const float* b, float* out, int n) {
    for (int k = 0; k < 4 * (n / 4); ++k)
        out[k] = a[k] + b[k];
}

void CPhaseShifter::fAdd2ArraysResin2nd(const float* a, float* b, int n) {
    for (int k = 0; k < 4 * (n / 4); ++k)
        b[k] = a[k] + b[k];
}

} // namespace coreenc
