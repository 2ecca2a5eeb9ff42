// Test harness: one configuration with B blocks per call for C channels, its subband and
// reconstruction buffers, and the round trip analysis -> integer subbands -> fixed synthesis.
#pragma once

#include <cmath>
#include <vector>

#include "core/CoreBankConfig.h"

struct BankHarness {
    BankHarness(int bands, int rate, int blocks, int channels = 1)
        : nBands(bands), nBlocks(blocks), subbands(static_cast<size_t>(channels) * bands * (blocks + 4)),
          decoded(subbands.size()), recon(static_cast<size_t>(channels) * bands * blocks) {
        config.m_nCoreInputRate = rate;
        config.m_nNumCoreCh = channels;
        config.m_nSubbandRowLength = blocks + 4;
        config.m_nCoreReconStride = bands * blocks;
        config.m_pCoreRecon = recon.data();
        if (bands == 32) {
            config.m_pSubbandBuf = subbands.data();
            config.m_pDecSubbandBuf = decoded.data();
        } else {
            config.m_pSubband64Buf = subbands.data();
            config.m_pDecSubband64Buf = decoded.data();
        }
    }
    // Decoded subbands: the analysis output rounded to integers.
    void Quantise() {
        for (size_t i = 0; i < subbands.size(); ++i)
            decoded[i] = static_cast<int>(std::lrint(subbands[i]));
    }
    // Sample n of band k of channel c.
    float& Sub(int c, int k, int n) {
        return subbands[static_cast<size_t>((c * nBands + k) * (nBlocks + 4) + 4 + n)];
    }
    int& Dec(int c, int k, int n) {
        return decoded[static_cast<size_t>((c * nBands + k) * (nBlocks + 4) + 4 + n)];
    }

    int nBands;
    int nBlocks;
    CoreBankConfig config;
    std::vector<float> subbands;
    std::vector<int> decoded;
    std::vector<int> recon;
};
