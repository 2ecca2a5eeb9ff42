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

} // namespace

void CLFECh::InterpolationIIR(int mode) {
    const int outputs = mode == 1 ? 128 : 64;
    int o = 0;
    if (m_nIIRSectionCount == 3) {
        // The three sections with their state in locals for the whole subframe: the same
        // operations in the same order as IIRStep, without a call and a state round trip per
        // output.
        double s[6];
        for (int i = 0; i < 6; ++i)
            s[i] = m_pIIRState[i];
        for (int b = 8; b < m_nNumSamples + 8; ++b)
            for (int i = 0; i < outputs; ++i) {
                double x = i == 0 ? m_nSamples[b] * m_rIIRGain : 0.0;
                for (int sec = 0; sec < 3; ++sec) {
                    const double* k = kIIRSections + 4 * sec;
                    const double w = x + k[0] * s[2 * sec] + k[1] * s[2 * sec + 1];
                    x = w + k[2] * s[2 * sec] + k[3] * s[2 * sec + 1];
                    s[2 * sec] = s[2 * sec + 1];
                    s[2 * sec + 1] = w;
                }
                m_nOutput[o++] = ktl_q23::Clamp(FloorToInt(x + 0.5));
            }
        for (int i = 0; i < 6; ++i)
            m_pIIRState[i] = s[i];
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
