/*
 * Halves the sample rate with FIR filters, in place for the core and extended channels and into a
 * separate buffer for the LFE. InitDecimate4Core chooses the filter orders from the rate and mode,
 * stores them in the shared configuration and allocates the filters that are needed.
 * Decimate4CoreAllCh then filters one frame and relies on those pointers, so it needs a
 * configuration above 48 kHz with lossy coding on.
 */
#include "core/CDecimator.h"

#include <cstdio>

#include "core/CoreReport.h"
#include "core/internal/FirFilters.h"
#include "streamformat/AlignedMem.h"

namespace {
bool ValidSimdFlag(int flag) {
    return flag == 0 || flag == 1 || flag == 100;
}
} // namespace

// The taps are symmetric and add up to about 1, so the filter delays all frequencies equally and
// keeps the level at 0 Hz.
const float CDecimator::kLfeX2Filter[16] = {
    0.00032782f, 0.00245964f, 0.00984106f, 0.02727273f, 0.05783347f, 0.09863275f, 0.13906527f, 0.16456725f,
    0.16456725f, 0.13906527f, 0.09863275f, 0.05783347f, 0.02727273f, 0.00984106f, 0.00245964f, 0.00032782f};

CDecimator::CDecimator(CoreBankConfig& config) : m_Config(config) {
    InitDecimate4Core();
}

CDecimator::~CDecimator() {
    ReclaimMemoryfromDecimate4Core();
}

void CDecimator::InitDecimate4Core() {
    CoreBankConfig& c = m_Config;
    if (c.m_nCoreInputRate > 48000 && c.m_bLossy) {
        c.m_nLFEDecimOrder = 15;
        if (c.m_nHighRateMode <= 7) {
            c.m_nCoreDecimOrder = 255;
            // Works out to -384 + 512 = 128; the other mode gives 7.
            c.m_nHighRateAnalysisDelay = ((255 - 1023) >> 1) + 512;
        } else {
            c.m_nCoreDecimOrder = 15;
            c.m_nHighRateAnalysisDelay = 15 >> 1;
        }
    } else {
        c.m_nLFEDecimOrder = c.m_nCoreDecimOrder = c.m_nHighRateAnalysisDelay = 0;
    }
    if (c.m_nLFEDecimOrder > 0) {
        m_pLFEFilter = static_cast<float*>(AssignMemChar(16 * sizeof(float)));
        for (int k = 0; k < 16; ++k)
            m_pLFEFilter[k] = kLfeX2Filter[k];
    }
    // In modes above 7 the core order is 15 but no core filter is allocated; Decimate_x2_LFE still
    // uses the order to align the LFE.
    if (c.m_nHighRateMode <= 7 && c.m_nCoreDecimOrder > 0) {
        if (!ValidSimdFlag(c.nProcSIMDSupport)) c.Fail("InitDecimate4Core: Invalid nProcSIMDSupport flag!");
        m_pCoreFilter = static_cast<float*>(AssignMemChar(256 * sizeof(float)));
        for (int k = 0; k < 256; ++k)
            m_pCoreFilter[k] = static_cast<float>(kCoreDecimationFilter[k]);
    }
}

void CDecimator::ReclaimMemoryfromDecimate4Core() {
    ReclaimMem(m_pCoreFilter);
    ReclaimMem(m_pLFEFilter);
    m_pCoreFilter = m_pLFEFilter = nullptr;
}

float CDecimator::Filter(const float* h, const float* x, int taps) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < taps; ++k)
        s[k & 3] += static_cast<double>(h[k] * x[k]);
    return static_cast<float>(((s[0] + s[1]) + s[2]) + s[3]);
}

int CDecimator::Decimation(float* x, int count) {
    const int taps = m_Config.m_nCoreDecimOrder + 1;
    // Output i is written only after reading from 2i onwards, and later outputs start further on,
    // so no unread input is lost.
    for (int i = 0; i < count / 2; ++i)
        x[i] = Filter(m_pCoreFilter, x + 2 * i, taps);
    return count / 2;
}

void CDecimator::Decimate_x2_LFE(float* out, float* in, int count) {
    const int lfe = m_Config.m_nLFEDecimOrder;
    // Puts the centres of both filters on the same input instant: with orders 15 and 255 the start
    // is 135 - 15 = 120, and 120 + 7.5 equals 127.5, the core filter's centre.
    const float* start = in + ((lfe + m_Config.m_nCoreDecimOrder) >> 1) - lfe;
    for (int i = 0; i < count / 2; ++i)
        out[i] = Filter(m_pLFEFilter, start + 2 * i, 16);
}

void CDecimator::Decimate4CoreAllCh(float* lfeOut) {
    CoreBankConfig& c = m_Config;
    const int count = c.m_nCoreInputFrameLength;
    const int lfeSlots = c.m_nLFE != 0 ? 1 : 0;
    if (c.m_nHighRateMode <= 7) {
        if (!ValidSimdFlag(c.nProcSIMDSupport)) {
            corereport::Say("\t\tCKTLEncTimeDProc::KTLEncodeBlock: Invalid nProcSIMDSupport flag! \n");
            corereport::Fail("RunTimeError");
        }
        for (int ch = 0; ch < c.m_nNumCoreCh; ++ch)
            Decimation(c.m_pCoreInput[1][ch], count);
        for (int j = 0; j < c.m_nExtendedChannels; ++j)
            Decimation(c.m_pCoreInput[1][c.m_nNumCoreCh + lfeSlots + j], count);
    }
    if (c.m_nLFE != 0) Decimate_x2_LFE(lfeOut, c.m_pCoreInput[1][c.m_nNumCoreCh], count);
}
