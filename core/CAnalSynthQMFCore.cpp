/*
 * Splits each channel's samples into 32 float subbands and rebuilds integer samples from decoded
 * subbands. Both directions work block by block: analysis scales, windows, folds and transforms 32
 * inputs, while synthesis transforms 32 bands and hands them to the shared windowing step. The
 * constructor builds the tables and buffers from the configuration, which is held by reference and
 * has to outlive the object. Each channel has its own history, so its blocks must arrive in time
 * order without gaps.
 */
#include "core/CAnalSynthQMFCore.h"

#include <cstdio>
#include <new>

#include "core/CoreReport.h"
#include "core/internal/FastDCT.h"
#include "core/internal/QmfPrototypes.h"
#include "core/internal/QmfSynthesis.h"
#include "streamformat/AlignedMem.h"

namespace {
bool ValidSimdFlag(int flag) {
    return flag == 0 || flag == 1 || flag == 100;
}
} // namespace

CAnalSynthQMFCore::CAnalSynthQMFCore(CoreBankConfig& config) : m_Config(config) {
    // A destructor does not run when its constructor throws, so whatever was allocated before the
    // failure has to be released in the catch block.
    try {
        m_nChannels = config.m_nNumCoreCh + config.m_nExtendedChannels;
        m_pPrototype0 = static_cast<float*>(AssignMemChar(512 * sizeof(float)));
        m_pPrototype1 = static_cast<float*>(AssignMemChar(512 * sizeof(float)));
        if (!ValidSimdFlag(config.nProcSIMDSupport))
            config.Fail("CAnalSynthQMFCore::CAnalSynthQMFCore: Invalid nProcSIMDSupport flag!");
        for (int n = 0; n < 512; ++n) {
            m_pPrototype0[n] = static_cast<float>(kQmfPrototypeP0[n]);
            m_pPrototype1[n] = static_cast<float>(kQmfPrototypeP1[n]);
        }
        m_pPrototype = config.m_nCoreFilterType != 0 ? m_pPrototype1 : m_pPrototype0;
        Allocate();
        int w[512];
        // The filter flag picks the same prototype here as for the float analysis above; the two
        // selections must stay paired. The fixed-point copy w is needed only while the window is
        // built.
        BuildFixedPrototype(config.m_nCoreFilterType != 0 ? kQmfPrototypeP1 : kQmfPrototypeP0, 512,
                            kQmf32FixedScale, w);
        BuildFixedSynthesisWindow(w, 512, 32, m_pSynthWindow);
    } catch (...) {
        Release();
        corereport::Say("\t\tKTLEncTimeProcess: CAnalSynthQMFCore Constuctor failed !\n");
        corereport::Fail("RunTimeError");
    }
}

CAnalSynthQMFCore::~CAnalSynthQMFCore() {
    Release();
}

void CAnalSynthQMFCore::Allocate() {
    const unsigned c = static_cast<unsigned>(m_nChannels);
    m_pAnalHistory = static_cast<float*>(AssignMemChar(512 * c * sizeof(float) + 4));
    m_pAnalWork = static_cast<float*>(AssignMemChar(128 * sizeof(float)));
    m_pFixDCT = new CFixPointFastDCT32Band();
    m_pSynthHistory = AssignMem(512 * c + 1);
    m_pSynthOverlap = AssignMem(64 * c + 1);
    m_pSynthWindow = AssignMem(1024);
    m_pHistoryIndex = AssignMem(c + 1);
}

void CAnalSynthQMFCore::Release() {
    ReclaimMem(m_pPrototype0);
    ReclaimMem(m_pPrototype1);
    ReclaimMem(m_pAnalHistory);
    ReclaimMem(m_pAnalWork);
    ReclaimMem(m_pSynthHistory);
    ReclaimMem(m_pSynthOverlap);
    ReclaimMem(m_pSynthWindow);
    ReclaimMem(m_pHistoryIndex);
    delete m_pFixDCT;
    m_pPrototype0 = m_pPrototype1 = m_pAnalHistory = m_pAnalWork = nullptr;
    m_pSynthHistory = m_pSynthOverlap = m_pSynthWindow = m_pHistoryIndex = nullptr;
    m_pFixDCT = nullptr;
}

int CAnalSynthQMFCore::AnalQMFCoreAllCh(int nBlocks) {
    if (!ValidSimdFlag(m_Config.nProcSIMDSupport)) {
        corereport::Say("\t\tCAnalSynthQMFCore::AnalQMFCoreAllCh: Invalid nProcSIMDSupport flag! \n");
        corereport::Fail("RunTimeError");
    }
    // Above 48 kHz this bank reads input set 1, which CDecimator halves in rate in place when
    // m_nHighRateMode is at most 7, so in that case decimation must come first.
    float* const* inputs = m_Config.m_pCoreInput[m_Config.m_nCoreInputRate <= 48000 ? 0 : 1];
    const int rows = 32 * m_Config.m_nSubbandRowLength;
    const int core = m_Config.m_nNumCoreCh;
    for (int ch = 0; ch < m_nChannels; ++ch) {
        // Extended channels follow the LFE's input slot when the encode has one.
        const int slot = ch < core ? ch : ch + (m_Config.m_nLFE != 0 ? 1 : 0);
        QMF(nBlocks, inputs[slot], m_pAnalHistory + 512 * ch, m_Config.m_pSubbandBuf + rows * ch);
    }
    return 0;
}

void CAnalSynthQMFCore::QMF(int nBlocks, float* in, float* history, float* out) {
    float* acc = m_pAnalWork;
    float* u = m_pAnalWork + 64;
    float* s = m_pAnalWork + 96;
    const float* p = m_pPrototype;
    const int R = m_Config.m_nSubbandRowLength;
    for (int b = 0; b < nBlocks; ++b) {
        for (int i = 0; i < 32; ++i)
            history[480 + i] = m_rInputGain * in[32 * b + i];
        // Folds 512 windowed products into 64 sums, each over eight positions 64 apart: acc[0]
        // takes 0, 64, ..., 448.
        for (int m = 0; m < 64; ++m) {
            float a = 0.0f;
            for (int j = 0; j < 8; ++j)
                a += p[64 * j + m] * history[64 * j + m];
            acc[m] = a;
        }
        for (int n = 0; n < 32; ++n)
            u[n] = (acc[n] - acc[31 - n]) + (-acc[32 + n] - acc[63 - n]);
        FastDCT32Bands(u, s);
        // Rows are R apart and block b lands at position 4 + b, so nBlocks may not exceed R - 4 or
        // a band would spill into the next row.
        for (int k = 0; k < 32; ++k)
            out[k * R + 4 + b] = s[k];
        // Copying upwards is what makes the overlapping move work: every source lies 32 places
        // ahead of its target and is read before it is overwritten.
        for (int i = 0; i < 480; i += 32)
            for (int j = 0; j < 32; ++j)
                history[i + j] = history[i + 32 + j];
    }
}

void CAnalSynthQMFCore::AnalQMFSynthCoreAllCh(int nBlocks, int offset) {
    if (m_Config.m_nCoreInputRate > 48000) return;
    const int rows = 32 * m_Config.m_nSubbandRowLength;
    const int core = m_Config.m_nNumCoreCh;
    for (int ch = 0; ch < m_nChannels; ++ch) {
        // Subband rows are packed without a gap for the LFE, but the reconstruction buffer keeps
        // one: with five core channels and an LFE, channel 5 reads row group 5 and writes slot 6.
        const int slot = ch < core ? ch : ch + (m_Config.m_nLFE != 0 ? 1 : 0);
        QMFSynth(nBlocks, m_Config.m_pDecSubbandBuf + rows * ch,
                 m_Config.m_pCoreRecon + offset + slot * m_Config.m_nCoreReconStride,
                 m_pSynthHistory + 512 * ch, m_pSynthOverlap + 64 * ch, m_pHistoryIndex + ch);
    }
}

void CAnalSynthQMFCore::QMFSynth(int nBlocks, int* subbands, int* out, int* history, int* overlap,
                                 int* index) {
    const int R = m_Config.m_nSubbandRowLength;
    int c[32];
    int y[32];
    for (int b = 0; b < nBlocks; ++b) {
        for (int k = 0; k < 32; ++k)
            c[k] = subbands[k * R + 4 + b];
        m_pFixDCT->FixedPointFastDCT32Bands(c, y);
        SynthesizeFixedBlock(32, y, history, overlap, *index, m_pSynthWindow, 0, 24, out + 32 * b);
    }
}
