/*
 * Does the 64-band work for high input rates: float analysis of input set 0, and fixed-point
 * synthesis that writes nothing at 48 kHz or below. Construction prepares the analysis tables
 * first and then calls InitExtQMFSynth for the synthesis half, which cleans up after itself on
 * failure. At run time each block of 64 samples passes through a per-channel history, a windowed
 * sum, a fold to 64 values and a transform. That history carries over between calls, so a
 * channel's blocks must be supplied in order.
 */
#include "core/CAnalSynthQMFExt.h"

#include <cstdio>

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

CAnalSynthQMFExt::CAnalSynthQMFExt(CoreBankConfig& config) : m_Config(config) {
    try {
        m_nChannels = config.m_nNumCoreCh + config.m_nExtendedChannels;
        if (!ValidSimdFlag(config.nProcSIMDSupport))
            config.Fail("CAnalSynthQMFExt::CAnalSynthQMFExt: Invalid nProcSIMDSupport flag!");
        m_pPrototype = static_cast<float*>(AssignMemChar(1024 * sizeof(float)));
        for (int n = 0; n < 1024; ++n)
            m_pPrototype[n] = static_cast<float>(kQmfPrototypeQ[n]);
        m_pAnalHistory =
            static_cast<float*>(AssignMemChar(1024 * static_cast<unsigned>(m_nChannels) * sizeof(float) + 4));
        InitExtQMFSynth();
    } catch (...) {
        // Only the analysis buffers are freed here. If InitExtQMFSynth was what failed, it has
        // already released its own half and thrown again, so both messages are printed.
        ReclaimMem(m_pPrototype);
        ReclaimMem(m_pAnalHistory);
        m_pPrototype = m_pAnalHistory = nullptr;
        corereport::Say("\t\tKTLEncTimeProcess: CAnalSynthQMFExt Constuctor failed !\n");
        corereport::Fail("RunTimeError");
    }
}

CAnalSynthQMFExt::~CAnalSynthQMFExt() {
    ReleaseSynth();
    ReclaimMem(m_pPrototype);
    ReclaimMem(m_pAnalHistory);
}

void CAnalSynthQMFExt::InitExtQMFSynth() {
    try {
        const unsigned c = static_cast<unsigned>(m_nChannels);
        m_pFixDCT = new CFixPointFastDCT64Band();
        m_pSynthHistory = AssignMem(1024 * c + 1);
        m_pSynthOverlap = AssignMem(128 * c + 1);
        m_pSynthWindow = AssignMem(2048);
        m_pHistoryIndex = AssignMem(c + 1);
        int v[1024];
        BuildFixedPrototype(kQmfPrototypeQ, 1024, kQmf64FixedScale, v);
        BuildFixedSynthesisWindow(v, 1024, 64, m_pSynthWindow);
    } catch (...) {
        ReleaseSynth();
        corereport::Say("\t\tCAnalSynthQMFExt::InitExtQMFSynth Constuctor failed !\n");
        corereport::Fail("RunTimeError");
    }
}

void CAnalSynthQMFExt::ReleaseSynth() {
    delete m_pFixDCT;
    ReclaimMem(m_pSynthHistory);
    ReclaimMem(m_pSynthOverlap);
    ReclaimMem(m_pSynthWindow);
    ReclaimMem(m_pHistoryIndex);
    m_pFixDCT = nullptr;
    m_pSynthHistory = m_pSynthOverlap = m_pSynthWindow = m_pHistoryIndex = nullptr;
}

int CAnalSynthQMFExt::AnalQMFExtAllCh(int nBlocks) {
    if (!ValidSimdFlag(m_Config.nProcSIMDSupport)) {
        corereport::Say("\t\tCAnalSynthQMFExt::AnalQMFExtAllCh: Invalid nProcSIMDSupport flag! \n");
        corereport::Fail("RunTimeError");
    }
    const int rows = 64 * m_Config.m_nSubbandRowLength;
    const int core = m_Config.m_nNumCoreCh;
    for (int ch = 0; ch < m_nChannels; ++ch) {
        const int slot = ch < core ? ch : ch + (m_Config.m_nLFE != 0 ? 1 : 0);
        // Input set 0 is the one CDecimator leaves alone; set 1 may already hold samples at half
        // the rate.
        ExtQMF(nBlocks, m_Config.m_pCoreInput[0][slot], m_pAnalHistory + 1024 * ch,
               m_Config.m_pSubband64Buf + rows * ch);
    }
    return 0;
}

void CAnalSynthQMFExt::ExtQMF(int nBlocks, float* in, float* history, float* out) {
    float acc[128];
    float u[64];
    float s[64];
    const int R = m_Config.m_nSubbandRowLength;
    for (int b = 0; b < nBlocks; ++b) {
        // The gain is a double here, so the product is formed in double and rounded to float once;
        // a float gain could change the low bits of the subbands.
        for (int i = 0; i < 64; ++i)
            history[960 + i] = static_cast<float>(static_cast<double>(in[64 * b + i]) * kInputGain);
        for (int m = 0; m < 128; ++m) {
            float a = 0.0f;
            for (int j = 0; j < 8; ++j)
                a += m_pPrototype[128 * j + m] * history[128 * j + m];
            acc[m] = a;
        }
        // Each transform input combines four sums, mirrored within each half: u[0] is acc[0] -
        // acc[63] - acc[64] - acc[127].
        for (int n = 0; n < 64; ++n)
            u[n] = (acc[n] - acc[63 - n]) + (-acc[64 + n] - acc[127 - n]);
        FastDCT64Bands(u, s);
        for (int k = 0; k < 64; ++k)
            out[k * R + 4 + b] = s[k];
        // Drops the oldest 64 samples. The loop must run upwards because source and target
        // overlap, and the last 64 places are refilled by the next block.
        for (int i = 0; i < 960; ++i)
            history[i] = history[i + 64];
    }
}

void CAnalSynthQMFExt::ExtQMFSynthAllCh(int nBlocks, int offset) {
    // Exact complement of the rate test in AnalQMFSynthCoreAllCh, so for a given rate only one of
    // the two banks writes m_pCoreRecon.
    if (m_Config.m_nCoreInputRate <= 48000) return;
    const int rows = 64 * m_Config.m_nSubbandRowLength;
    const int core = m_Config.m_nNumCoreCh;
    for (int ch = 0; ch < m_nChannels; ++ch) {
        const int slot = ch < core ? ch : ch + (m_Config.m_nLFE != 0 ? 1 : 0);
        ExtQMFSynth(nBlocks, m_Config.m_pDecSubband64Buf + rows * ch,
                    m_Config.m_pCoreRecon + offset + slot * m_Config.m_nCoreReconStride,
                    m_pSynthHistory + 1024 * ch, m_pSynthOverlap + 128 * ch, m_pHistoryIndex + ch);
    }
}

void CAnalSynthQMFExt::ExtQMFSynth(int nBlocks, int* subbands, int* out, int* history, int* overlap,
                                   int* index) {
    const int R = m_Config.m_nSubbandRowLength;
    int c[64];
    int y[64];
    for (int b = 0; b < nBlocks; ++b) {
        // Gathers one time slot across the 64 rows, since the transform takes its bands side by
        // side.
        for (int k = 0; k < 64; ++k)
            c[k] = subbands[k * R + 4 + b];
        m_pFixDCT->FixedPointFastDCT64Bands(c, y);
        SynthesizeFixedBlock(64, y, history, overlap, *index, m_pSynthWindow, 0, 24, out + 64 * b);
    }
}
