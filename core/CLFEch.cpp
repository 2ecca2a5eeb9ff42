/*
 * Turns each frame of LFE input into low-rate samples plus one scale index per subframe, and can
 * rebuild the full-rate signal in integers from the quantised result. The constructor picks the
 * FIR or IIR path from the lossy and lossless flags and allocates only that path's filter arrays,
 * so callers must use the matching decimator. On the FIR path, m_pInput is set, DecimationFIR
 * runs, and then one interpolator follows: InterpolationFIR, or InterpFIR96k above 48 kHz, which
 * calls it internally. Filter state is carried between frames, so they must be processed in order.
 */
#include "core/CLFEch.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/CoreReport.h"
#include "core/internal/FirFilters.h"
#include "core/internal/Q23.h"

// Outputs alternate between two tap pairs, (0, 2) and (1, 3). Each pair adds up to 8388608, which
// is 1.0 in Q23, so a constant input keeps its level.
const int32_t CLFEch::kX2Filter[4] = {2097471, 6291137, 6291137, 2097471};

const double CLFEch::kIIRCoefficients[13] = {3.102837678156222e-05, -0.9698530866436986, 1.96960407249979,
                                             0.9999999999999996,    -1.964335822149963,  -0.9787938538720836,
                                             1.978554576467962,     1.000000000000002,   -1.995184724925547,
                                             -0.9925096137076496,   1.99227870892631,    1.0,
                                             -1.997418059349576};

CLFEch::CLFEch(CoreBankConfig& config) : m_pConfig(&config) {
    // The FIR decimator and the decoder's rebuild step through 64 input samples per LFE sample;
    // decimation by 128 would produce a stream the rebuild does not match.
    if (config.m_bLossy && config.m_bLossless && config.m_nLFE == 1)
        config.Fail("CLFEch::CLFEch: LFE decimation by 128 is not supported with a lossless "
                    "stream");
    m_nSubframes = config.m_nNumSubframes;
    m_nSubframeLength = m_nSubframes > 0 ? config.m_nCoreFrameSize / m_nSubframes : 0;
    m_pScaleTable = new CScalarTable<int>(&ScaleFactor7BitInit);
    m_nDecimationFactor = config.m_nLFE == 1 ? 128 : 64;
    m_nSamplesPerSubframe = m_nSubframeLength / m_nDecimationFactor;
    m_pQuantised = new float[FrameLfeSamples() + 1]();
    m_pScaleIndex = new int[m_nSubframes + 1]();
    if (config.m_bLossy && config.m_bLossless) {
        InitFIRDecimator();
        InitFIRInterpolator();
        // Gives 1662 / 2 - 480 = 351 samples. Above 48 kHz that base is doubled and the factor-2
        // stages add their share: with an LFE order of 15, 9 - 7 + 702 = 704. CDecimator sets that
        // order, so it must be initialised before this class is constructed.
        config.m_nLFEDelay = ((kFIRLength + kInterpLength - 2) >> 1) - 480;
        if (config.m_nCoreInputRate > 48000) {
            const int order = config.m_nLFEDecimOrder;
            config.m_nLFEDelay = ((order + kX2Length - 1) / 2 - (order >> 1)) + 2 * 351;
        }
    } else {
        InitIIRDecimator();
        config.m_nLFEDelay = 0;
    }
}

CLFEch::~CLFEch() {
    delete m_pScaleTable;
    delete[] m_pScaleIndex;
    delete[] m_pInterpInput;
    delete[] m_pInterpFilter;
    delete[] m_pX2Filter;
    delete[] m_pX2State;
    delete[] m_pQuantised;
    delete[] m_pFIRHistory;
    delete[] m_pFIRTaps;
    delete[] m_pIIRCoeff;
    delete[] m_pIIRState;
}

void CLFEch::InitFIRDecimator() {
    m_pFIRTaps = new float[kFIRLength];
    for (int k = 0; k < kFIRLength; ++k)
        m_pFIRTaps[k] = static_cast<float>(kLfeDecimationFilter[k]);
    m_pFIRHistory = new float[kFIRLength - 1 + m_nSubframeLength * m_nSubframes]();
}

void CLFEch::InitFIRInterpolator() {
    m_pInterpFilter = new int32_t[kInterpLength];
    std::memcpy(m_pInterpFilter, kLfeInterpolationFilter, sizeof(int32_t) * kInterpLength);
    m_pInterpInput = new int[8 + FrameLfeSamples()]();
    if (m_pConfig->m_nCoreInputRate > 48000) {
        m_pX2Filter = new int32_t[kX2Length];
        std::memcpy(m_pX2Filter, kX2Filter, sizeof kX2Filter);
        m_pX2State = new int32_t[1]();
    }
}

void CLFEch::InitIIRDecimator() {
    m_pIIRCoeff = new double[13];
    std::memcpy(m_pIIRCoeff, kIIRCoefficients, sizeof kIIRCoefficients);
    m_nIIRSections = 3;
    m_pIIRState = new double[6]();
}

double CLFEch::IIRDelay() {
    // A section is (1 + c3 z^-1 + c2 z^-2) / (1 - c1 z^-1 - c0 z^-2); at 0 Hz the group delay of
    // a polynomial sum(p_k z^-k) is sum(k p_k) / sum(p_k), the numerator's less the denominator's.
    double delay = 0.0;
    for (int s = 0; s < 3; ++s) {
        const double* c = kIIRCoefficients + 1 + 4 * s;
        delay += (c[3] + 2.0 * c[2]) / (1.0 + c[3] + c[2]) - (-c[1] - 2.0 * c[0]) / (1.0 - c[1] - c[0]);
    }
    return delay;
}

void CLFEch::DecimationFIR() {
    const int frame = m_nSubframeLength * m_nSubframes;
    const int n = m_nSamplesPerSubframe;
    const int total = FrameLfeSamples();
    std::memcpy(m_pFIRHistory + kFIRLength - 1, m_pInput, sizeof(float) * frame);
    // Moves the last eight rebuilt samples of the previous frame to the front before the loop
    // overwrites them, giving the interpolator its past.
    std::memmove(m_pInterpInput, m_pInterpInput + total, sizeof(int) * 8);
    for (int s = 0; s < m_nSubframes; ++s) {
        float energy = 0.0f;
        for (int t = 0; t < n; ++t) {
            const int m = s * n + t;
            const float* x = m_pFIRHistory + 64 * m;
            float y = 0.0f;
            for (int k = 0; k < kFIRLength; ++k)
                y += x[k] * m_pFIRTaps[k];
            m_pQuantised[m] = y;
            energy += y * y;
        }
        const float rms = std::sqrt(energy / static_cast<float>(n));
        const int index = m_pScaleTable->Round(rms);
        m_pScaleIndex[s] = index;
        const int v = m_pScaleTable->LookUp(index);
        const float inverseStep = static_cast<float>(1.0 / (v * 0.035));
        // The constant is 0.56 in Q23, sixteen times the 0.035 step, and the later shift by 4
        // takes the sixteen out again. With v = 100, d is 56, and q = 3 rebuilds as 168 >> 4 = 10.
        const int64_t d = (int64_t{v} * 4697620 + (int64_t{1} << 22)) >> 23;
        for (int t = 0; t < n; ++t) {
            const int m = s * n + t;
            float q = std::floor(static_cast<float>(inverseStep * m_pQuantised[m]) + 0.5f);
            if (q < -128.0f) q = -128.0f;
            if (q > 127.0f) q = 127.0f;
            m_pQuantised[m] = q;
            m_pInterpInput[8 + m] = ktl_q23::Clamp((d * static_cast<int64_t>(q)) >> 4);
        }
    }
    std::memmove(m_pFIRHistory, m_pFIRHistory + frame, sizeof(float) * (kFIRLength - 1));
}

void CLFEch::DecimationIIR() {
    const int F = m_nDecimationFactor;
    const int n = m_nSamplesPerSubframe;
    const double* c = m_pIIRCoeff;
    int in = 0;
    for (int s = 0; s < m_nSubframes; ++s) {
        float energy = 0.0f;
        for (int t = 0; t < n; ++t) {
            double y = 0.0;
            // The recursive filter has to see every input sample, although only the last of each F
            // outputs is kept.
            for (int k = 0; k < F; ++k) {
                y = LfeIirSections(c + 1, m_pIIRState, m_nIIRSections,
                                   static_cast<double>(m_pInput[in++]) * c[0]);
            }
            const float sample = static_cast<float>(y);
            m_pQuantised[s * n + t] = sample;
            energy += sample * sample;
        }
        const double rms = std::sqrt(energy / static_cast<float>(n));
        // The threshold is 2 dB, the level of index 0, and also keeps zero away from the
        // logarithm. An rms of 100 is 40 dB: 38 / 1.1 rounds to index 35, whose step comes back as
        // 106.
        const int index =
            rms < 1.258925412 ? 0 : static_cast<int>((20.0 * std::log10(rms) - 2.0) / 1.1 + 0.5);
        m_pScaleIndex[s] = index;
        const int step = static_cast<int>(std::pow(10.0, (1.1 * index + 2.0) * 0.05) + 0.5);
        for (int t = 0; t < n; ++t) {
            float& q = m_pQuantised[s * n + t];
            q = static_cast<float>(q / (step * 0.035));
            if (q < -128.0f) q = -128.0f;
            if (q > 127.0f) q = 127.0f;
        }
    }
}

void CLFEch::InterpolationFIR(int* out) {
    const int total = FrameLfeSamples();
    const int* x = m_pInterpInput;
    // Reads what DecimationFIR left in m_pInterpInput, starting at entry 8 so that even the first
    // sample has eight earlier ones behind it.
    for (int m = 0; m < total; ++m)
        for (int j = 0; j < 64; ++j)
            out[64 * m + j] = LfeInterpolationOutput(m_pInterpFilter, x + 8 + m, j);
}

void CLFEch::InterpFIR96k(int* out) {
    const int total = FrameLfeSamples();
    // Allows up to 39 LFE samples per frame: 39 needs 4994 entries, 40 would need 5122. The check
    // protects the fixed-size array u.
    if (2 * (64 * total + 1) > kX96WorkEntries) {
        corereport::Say("\nCLFEch::InterpFIR96k: Size of the working buffer is not sufficient !");
        corereport::Fail("RunTimeError");
    }
    int u[kX96WorkEntries / 2 + 1];
    // Slot 0 holds the previous frame's last interpolated sample, because every output pair mixes
    // two neighbours; without it the signal would break at each frame start.
    u[0] = *m_pX2State;
    InterpolationFIR(u + 1);
    *m_pX2State = u[64 * total];
    const int32_t* g = m_pX2Filter;
    const int64_t half = int64_t{1} << 22;
    for (int l = 0; l < 64 * total; ++l) {
        // Between a previous value of 0 and a new value of 100, the pair comes out as 25 and 75.
        out[2 * l] = ktl_q23::Clamp((int64_t{g[0]} * u[l + 1] + int64_t{g[2]} * u[l] + half) >> 23);
        out[2 * l + 1] = ktl_q23::Clamp((int64_t{g[1]} * u[l + 1] + int64_t{g[3]} * u[l] + half) >> 23);
    }
}

void CLFEch::DumpParameters(std::ofstream& out) {
    out << "LFE Samples in one frame\n  ";
    for (int m = 0; m < FrameLfeSamples(); ++m)
        out << static_cast<int>(m_pQuantised[m]) << " ";
    out << "\nLFE Scale\n  ";
    for (int s = 0; s < m_nSubframes; ++s)
        out << m_pScaleIndex[s] << " ";
    out << "\n";
}
