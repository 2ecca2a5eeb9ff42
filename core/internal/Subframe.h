// The state of the core subframe being decoded: side information and quantised audio of every
// channel, as CFrame::UnpackSubFrame reads it and CFrame::AssembleSubbands turns it into subband
// samples. All values are 32-bit integers except the dynamic-range gain.
#pragma once

#include <cstdint>

struct CCoreSubframe {
    static constexpr int kMaxCh = 8;
    static constexpr int kBands = 64;
    static constexpr int kMaxSamples = 32; // samples per subband in one subframe
    static constexpr int kMaxLFE = 16;     // LFE samples per subframe

    int32_t nSubSubframes = 0; // SSC + 1
    int32_t nPSC = 0;
    int32_t nPMODE[kMaxCh][kBands] = {};
    int32_t nPVQ[kMaxCh][kBands] = {}; // 12-bit predictor codebook index
    int32_t nABITS[kMaxCh][kBands] = {};
    int32_t nTMODE[kMaxCh][kBands] = {};    // first subsubframe of the second scale, 0 none
    int32_t nScale[kMaxCh][kBands][2] = {}; // RMS values
    int32_t nJOIN_SHUFF[kMaxCh] = {};
    int32_t nJointScale[kMaxCh][kBands] = {}; // Q17
    int32_t nDmixCode[kMaxCh][2] = {};
    float fDynRange = 1.0f;
    int32_t nSICRC = 0;
    int32_t nHFREQ[kMaxCh][kBands] = {}; // 10-bit vector index
    int32_t nVQSample[kMaxCh][kBands][kMaxSamples] = {};
    int32_t nAudio[kMaxCh][kBands][kMaxSamples] = {}; // quantised samples
    int32_t nLFECode[kMaxLFE] = {};
    int32_t nLFEScaleIndex = 0;
    int32_t nDSYNC = 0;
    bool bADPCMUsed = false;      // some band of the frame is predicted
    int32_t nFrameSamples = 0;    // PCM samples per channel of the whole frame
    int32_t nSubframeSamples = 0; // frame samples / subframes
};
