/*
 * Seeds the random states of a frame's channels and builds the 32- and 64-band synthesis windows
 * in float or fixed point. The fixed-point initializers also create one DCT object, which the
 * frame owns and the channels borrow as a raw pointer. The width and channel counts must therefore
 * be set before they run.
 */
#include "core/Frame.h"

#include <algorithm>

#include "core/internal/QmfPrototypes.h"
#include "core/internal/QmfSynthesis.h"

namespace {

// The scaled prototype w is scratch, freed on return; the window takes two ints per tap, so 512
// taps give 1024 entries.
std::unique_ptr<int[]> FixedWindow(const double* prototype, int taps, int bands, double scale) {
    std::unique_ptr<int[]> w(new int[taps]);
    BuildFixedPrototype(prototype, taps, scale, w.get());
    std::unique_ptr<int[]> window(new int[2 * taps]);
    BuildFixedSynthesisWindow(w.get(), taps, bands, window.get());
    return window;
}

} // namespace

CFrame::CFrame() {
    for (int c = 0; c < kNumPrmCh; ++c) {
        m_PrmCh[c].m_nRandState = kChannelSeed + kChannelSeedStep * c;
        // The seed depends on b alone, so band b starts alike in every channel.
        for (int b = 0; b < 64; ++b)
            m_PrmCh[c].m_Subband[b].nNoiseState = CSubband::kNoiseSeed + kBandSeedStep * b;
    }
    m_LFECh.m_nRandState = kLFESeed;
}

int CFrame::ChannelsInUse() const {
    // Clamping keeps loops over m_PrmCh in bounds; a negative sum gives 0.
    return std::clamp(m_nNumPrmCh + m_nNumXChCh, 0, kNumPrmCh);
}

bool CFrame::InitializeQMF_FastFloat() {
    const double* prototypes[2] = {kQmfPrototypeP0, kQmfPrototypeP1};
    for (int flag = 0; flag < 2; ++flag) {
        m_pQMFWindowFloat[flag].reset(new float[1024]);
        BuildFloatSynthesisWindow32(prototypes[flag], m_pQMFWindowFloat[flag].get());
    }
    // The fixed-point form sets this same flag, so it doesn't tell which windows exist.
    m_bQMFInitialized = true;
    return true;
}

bool CFrame::InitializeQMF_FastFixed() {
    m_pFixDCT32 = std::make_unique<CFixPointFastDCT32Band>(static_cast<unsigned>(m_nFixedWidth));
    for (int c = 0; c < ChannelsInUse(); ++c)
        m_PrmCh[c].m_pFixDCT32 = m_pFixDCT32.get();
    m_pQMFWindowFixed[0] = FixedWindow(kQmfPrototypeP0, 512, 32, kQmf32FixedScale);
    m_pQMFWindowFixed[1] = FixedWindow(kQmfPrototypeP1, 512, 32, kQmf32FixedScale);
    m_bQMFInitialized = true;
    return true;
}

bool CFrame::InitializeQMF96k_FastFloat() {
    m_pQMF96kWindowFloat.reset(new float[2048]);
    BuildFloatSynthesisWindow64(kQmfPrototypeQ, m_pQMF96kWindowFloat.get());
    m_bQMF96kInitialized = true;
    return true;
}

bool CFrame::InitializeQMF96k_FastFixed() {
    m_pFixDCT64 = std::make_unique<CFixPointFastDCT64Band>(static_cast<unsigned>(m_nFixedWidth));
    for (int c = 0; c < ChannelsInUse(); ++c)
        m_PrmCh[c].m_pFixDCT64 = m_pFixDCT64.get();
    m_pQMF96kWindowFixed = FixedWindow(kQmfPrototypeQ, 1024, 64, kQmf64FixedScale);
    m_bQMF96kInitialized = true;
    return true;
}
