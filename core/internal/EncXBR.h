// The XBR (extra bit resolution) layer of the core encoder: a second quantisation of what the
// core left of every band (the unquantised subband samples less the reconstruction), with its own
// allocation and scale factors, packed as an extension-substream component behind its own header.
// The residuals it codes are added to the encoder's reconstruction exactly as a decoder adds
// them, so the encoder's PCM after synthesis is what a decoder outputs with XBR.
//
// The stages are CEncoder members (XBR_* in EncCoreEncoder.h); this file holds their state and
// the component's fixed values. The state belongs to the encoder and goes with it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "streamformat/ScalarTable.h"

namespace coreenc {

constexpr uint32_t kXBRSync = 0x655E315E;
constexpr int kXBRMaxSets = 4;
constexpr int kXBRMaxBands = 64;
constexpr int kXBRDefaultBands = 32;
constexpr int kXBRMaxHeaderBytes = 64;
constexpr int kXBRMaxSetBytes = 16384;
// core ABITS + XBR ABITS stays below this (the step-size table ends at 26).
constexpr int kXBRAbitsLimit = 26;

extern const char* const kXBRBadBandCount; // "XBR_Initialization: Incorrect maximum number of sub-bands!"
extern const char* const kXBRWithX96;      // XBR and X96 in one encode: refused

// What the XBR layer takes from the encode, set before XBR_Initialization.
struct EncXBRSettings {
    bool bEnabled = false;
    int nMaxBands = kXBRDefaultBands; // the configured maximum XBR band count, 1..64
    // Channels of each of the encode's channel sets as the core counts them (the first set's
    // LFE included when there is one); empty: one set of every coded channel.
    std::vector<int> setChannels;
};

// Header size in bytes of a component with the given sets (channels without the LFE) and
// band-count width: ceil(g / 8) + 2, g = 41 + 14 sets + sum over sets (5 + channels * width).
int XBRHeaderBytes(const std::vector<int>& setChannels, int bandWidth);

struct EncXBRState {
    int nChannels = 0; // C: the coded channels (no LFE)
    int nSets = 0;
    std::vector<int> setChannels; // per set, without the LFE
    int nBandWidth = 5;           // band-count field width, 5 or 6
    std::vector<int> setBytes;    // per set: bytes of its data in the frame
    int nHeaderBytes = 0;
    int nMaxBands = kXBRDefaultBands;
    std::vector<uint8_t> bands; // per channel
    std::vector<float> bandsReciprocal;
    // Per subframe and channel.
    std::vector<int> budget;
    std::vector<float> powerSum;
    std::vector<uint8_t> abitsWidth; // 3 or 4
    std::vector<uint8_t> scaleWidth; // 1..7
    // Per subframe, channel and band (64 bands).
    std::vector<float> priority;
    std::vector<uint8_t> abits;
    std::vector<float> scales;   // two slots, as the core's SCALES
    std::vector<int> scaleIndex; // two slots
    std::vector<int> index;      // 8 nSSC quantisation indices per entry
    std::vector<int> zeroTMode;  // the transient switch is off: one scale per subframe
    float weight[kXBRMaxBands] = {};
    // Residual per channel and band row: 8 nSSC samples per subframe.
    std::vector<float> residual;
    std::unique_ptr<CScalarTable<int>> pStepTable;
    int nBudget = 0;       // the frame's XBR bits
    int nResidualFlag = 0; // a subframe had too little residual to code
    int nUnspent = 0;      // bits the allocation left
    int nFrameBytes = 0;   // bytes packed this frame

    int At(int s, int c) const { return s * nChannels + c; }
    int At(int s, int c, int k) const { return (s * nChannels + c) * kXBRMaxBands + k; }
};

} // namespace coreenc
