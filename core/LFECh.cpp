#include "core/internal/LFECh.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/CoreReport.h"
#include "core/internal/FirFilters.h"
#include "core/internal/Q23.h"
#include "streamformat/CpuFeatures.h"

#if defined(__x86_64__)
#include "core/internal/Avx2Int64.h"
#endif

const double CLFECh::kIIRSections[12] = {-0.9698530866436986,
                                         1.96960407249979,
                                         0.9999999999999996,
                                         -1.964335822149963,
                                         -0.9787938538720836,
                                         1.978554576467962,
                                         1.000000000000002,
                                         -1.995184724925547,
                                         -0.9925096137076496,
                                         1.99227870892631,
                                         1.0,
                                         -1.997418059349576};

CLFECh::CLFECh() {
    ClearInterpolationHistory();
    std::memcpy(m_nFIR, kLfeInterpolationFilter, sizeof m_nFIR);
    m_pIIRState = new double[2 * m_nIIRSectionCount]();
}

CLFECh::~CLFECh() {
    delete[] m_pIIRState;
}

void CLFECh::empty() {
    std::memset(m_nOutput, 0, sizeof m_nOutput);
    for (int i = 0; i < m_nX2HistLength; ++i)
        m_nX2History[i] = 0;
    ClearInterpolationHistory();
    for (int i = 0; i < 2 * m_nIIRSectionCount; ++i)
        m_pIIRState[i] = 0.0;
}

void CLFECh::Mute() {
    std::memset(m_nSamples + 8, 0, 16 * sizeof(int));
}

void CLFECh::ClearInterpolationHistory() {
    std::memset(m_nSamples, 0, 8 * sizeof(int));
}

void CLFECh::UpdateInterpolationHistory() {
    for (int i = 0; i < 8; ++i)
        m_nSamples[i] = m_nSamples[i + m_nNumSamples];
}

int CLFECh::FIROutput(int b, int p) const {
    return LfeInterpolationOutput(m_nFIR, m_nSamples + b, p);
}

namespace {

#if defined(__x86_64__)
// The 64 phases of one FIR output four phases at a time: every lane sums the products of its
// phase's eight taps (at most 2^23 * 2^31 each, so below 2^57 in all) exactly in 64 bits, and
// rounds and clamps to 24 bits as LfeInterpolationOutput does, so the results are its bits.
__attribute__((target("avx2"))) void FirPhasesAvx2(const int32_t* filter, const int* x, int* out) {
    for (int p = 0; p < 64; p += 4) {
        __m256i acc = _mm256_setzero_si256();
        for (int k = 0; k < 8; ++k)
            acc = _mm256_add_epi64(
                acc, _mm256_mul_epi32(ktl_avx2::Load4(filter + p + 64 * k), _mm256_set1_epi64x(x[-k])));
        ktl_avx2::StoreLow32(out + p, ktl_avx2::ClampLanes(ktl_avx2::RoundShift(acc, int64_t{1} << 22, 23),
                                                           -0x800000, 0x7FFFFF));
    }
}
#endif

} // namespace

void CLFECh::InterpolationFIR() {
#if defined(__x86_64__)
    if (UseVectorForms()) {
        for (int b = 8; b < m_nNumSamples + 8; ++b)
            FirPhasesAvx2(m_nFIR, m_nSamples + b, m_nOutput + 64 * (b - 8));
        return;
    }
#endif
    for (int b = 8; b < m_nNumSamples + 8; ++b)
        for (int p = 0; p < 64; ++p)
            m_nOutput[64 * (b - 8) + p] = FIROutput(b, p);
}

double CLFECh::IIRStep(double x) {
    return LfeIirSections(kIIRSections, m_pIIRState, m_nIIRSectionCount, x);
}

namespace {

// floor(v) as an integer: the truncation, stepped down where it went up. Exact for |v| < 2^62
// (below 2^53 the truncation converts back exactly; above it v is already an integer).
inline int64_t FloorToInt(double v) {
    constexpr double kLimit = 4611686018427387904.0; // 2^62
    if (!(v > -kLimit && v < kLimit)) return static_cast<int64_t>(std::floor(v));
    const int64_t t = static_cast<int64_t>(v);
    return static_cast<double>(t) > v ? t - 1 : t;
}

// out[i] = Clamp(FloorToInt(y[i] + 0.5)) for i < n, the plain loop.
void RoundOutputsPlain(const double* y, int n, int* out) {
    for (int i = 0; i < n; ++i)
        out[i] = ktl_q23::Clamp(FloorToInt(y[i] + 0.5));
}

#if defined(__x86_64__)
// The same four at a time: the same double-precision y + 0.5, its exact floor, limited to the
// 24-bit range while still a double (the floor is an integer there, so limiting before or after
// the conversion gives the same value) and converted. Sums of 2^62 or more in size (where the
// plain conversion departs from the floor) take the plain form; n is a multiple of 4.
__attribute__((target("avx2"))) void RoundOutputsAvx2(const double* y, int n, int* out) {
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d lo = _mm256_set1_pd(-8388608.0);
    const __m256d hi = _mm256_set1_pd(8388607.0);
    const __m256d limit = _mm256_set1_pd(4611686018427387904.0); // 2^62
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    for (int i = 0; i < n; i += 4) {
        const __m256d v = _mm256_add_pd(_mm256_loadu_pd(y + i), half);
        if (_mm256_movemask_pd(_mm256_cmp_pd(_mm256_and_pd(v, magnitude), limit, _CMP_LT_OQ)) != 0xF) {
            RoundOutputsPlain(y + i, 4, out + i);
            continue;
        }
        const __m256d f = _mm256_min_pd(_mm256_max_pd(_mm256_floor_pd(v), lo), hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvttpd_epi32(f));
    }
}
#endif

// Outputs of the IIR rounded and limited: n a multiple of 4.
void RoundOutputs(const double* y, int n, int* out, bool vector) {
#if defined(__x86_64__)
    if (vector) {
        RoundOutputsAvx2(y, n, out);
        return;
    }
#endif
    (void)vector;
    RoundOutputsPlain(y, n, out);
}

} // namespace

void CLFECh::InterpolationIIR(int mode) {
    const int outputs = mode == 1 ? 128 : 64;
    int o = 0;
    if (m_nIIRSectionCount == 3) {
        // The three sections with their state in named locals for the whole subframe, so that
        // the recurrences stay in registers: the same operations in the same order as IIRStep.
        // The outputs of one input sample are formed first and converted after, off the
        // recurrences' path.
        const double* k = kIIRSections;
        double a0 = m_pIIRState[0], a1 = m_pIIRState[1];
        double b0 = m_pIIRState[2], b1 = m_pIIRState[3];
        double c0 = m_pIIRState[4], c1 = m_pIIRState[5];
        double y[128];
        const bool vector = UseVectorForms();
        for (int b = 8; b < m_nNumSamples + 8; ++b) {
            for (int i = 0; i < outputs; ++i) {
                double x = i == 0 ? m_nSamples[b] * m_rIIRGain : 0.0;
                double w = x + k[0] * a0 + k[1] * a1;
                x = w + k[2] * a0 + k[3] * a1;
                a0 = a1;
                a1 = w;
                w = x + k[4] * b0 + k[5] * b1;
                x = w + k[6] * b0 + k[7] * b1;
                b0 = b1;
                b1 = w;
                w = x + k[8] * c0 + k[9] * c1;
                y[i] = w + k[10] * c0 + k[11] * c1;
                c0 = c1;
                c1 = w;
            }
            RoundOutputs(y, outputs, m_nOutput + o, vector);
            o += outputs;
        }
        const double state[6] = {a0, a1, b0, b1, c0, c1};
        for (int i = 0; i < 6; ++i)
            m_pIIRState[i] = state[i];
        return;
    }
    for (int b = 8; b < m_nNumSamples + 8; ++b)
        for (int i = 0; i < outputs; ++i) {
            const double y = IIRStep(i == 0 ? m_nSamples[b] * m_rIIRGain : 0.0);
            m_nOutput[o++] = ktl_q23::Clamp(static_cast<int64_t>(std::floor(y + 0.5)));
        }
}

void CLFECh::InterpFIR96k() {
    const int h = m_nX2HistLength;
    int m = 0;
    for (int b = 8; b < m_nNumSamples + 8; ++b)
        for (int p = 0; p < 64; ++p)
            m_nOutput[2 * (h + m++)] = FIROutput(b, p);
    X2Stage();
}

void CLFECh::InterpIIR96k() {
    const int h = m_nX2HistLength;
    int m = 0;
    for (int b = 8; b < m_nNumSamples + 8; ++b)
        for (int i = 0; i < 64; ++i) {
            const double y = IIRStep(i == 0 ? m_nSamples[b] * m_rIIRGain : 0.0);
            m_nOutput[2 * (h + m++)] = static_cast<int>(static_cast<float>(y));
        }
    X2Stage();
}

// In place over the even entries X(m) = entry 2m: outputs 2(j-h) and 2(j-h)+1 from X(j) and
// X(j-1), both computed before either is stored.
void CLFECh::X2Stage() {
    const int h = m_nX2HistLength;
    const int count = 64 * m_nNumSamples;
    for (int i = 0; i < h; ++i)
        m_nOutput[2 * i] = m_nX2History[i];
    for (int i = 0; i < h; ++i)
        m_nX2History[i] = m_nOutput[2 * (count + i)];
    for (int j = h; j < h + count; ++j) {
        const int64_t x0 = m_nOutput[2 * j];
        const int64_t x1 = m_nOutput[2 * (j - 1)];
        const int a = ktl_q23::Clamp((m_nX2Coeff[0] * x0 + m_nX2Coeff[1] * x1 + 0x400000) >> 23);
        const int b = ktl_q23::Clamp((m_nX2Coeff[2] * x0 + m_nX2Coeff[3] * x1 + 0x400000) >> 23);
        m_nOutput[2 * (j - h)] = a;
        m_nOutput[2 * (j - h) + 1] = b;
    }
}

void CLFECh::Interpolate(int lff, bool fixedPoint, bool band64) {
    if (lff == 2) {
        if (fixedPoint)
            band64 ? InterpFIR96k() : InterpolationFIR();
        else
            band64 ? InterpIIR96k() : InterpolationIIR(2);
    } else if (lff == 1) {
        if (fixedPoint || band64) {
            corereport::Say("ERROR: The LFE Decimation by 128 is not supported in this mode\n");
            corereport::Fail("DecoderConfigError");
        }
        InterpolationIIR(1);
    }
}
