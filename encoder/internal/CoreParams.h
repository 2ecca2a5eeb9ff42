// The parameter block of the lossy core encoder that the configuration derives.
//
// Header fields carry the names of the core frame header; the others are bit budgets, subband
// limits and timing of the core and its extensions. Filled once per encode by
// Config_type::SetEncodingParameters; read by the core encoder. Plain data, no ownership.
#pragma once

#include <cstdint>

struct KTLCoreParams {
    // Core frame header fields (codes as packed).
    int32_t nSFREQ = 0;  // sample-rate code 0-15
    int32_t nRATE = 0;   // bit-rate code 0-31
    int32_t nPCMR = 0;   // source PCM resolution code
    int32_t nVERNUM = 0; // 7 when the dialnorm code is 15 or less, else 6
    int32_t nCPF = 0, nFixedBit = 0, nTIMEF = 0, nAUXF = 0, nHDCD = 0, nFILTS = 0;
    int32_t nHFLAG = 1, nCHIST = 1, nASPF = 0, nSUMF = 0, nSUMS = 0;
    int32_t nAuxCount = 0; // auxiliary data count

    // Extensions.
    bool bNoX96 = false;     // the core is coded without the 96-kHz extension
    bool bLowRate = false;   // raised for low rates per channel
    bool bCoreFlag1 = false; // set by every set-up
    bool bCoreFlag2 = false; // set by the broadcast and HD set-up only
    int32_t nX96Slot = 0;    // 0 absent, else position among extension components
    int32_t nXBRSlot = 0;
    bool bXXCH = false;       // extended channels go to XXCH rather than XCh
    bool bLargeFrame = false; // frame size above 512 samples

    // Sizes and budgets.
    int32_t nWordLength = 16;                     // stream word length: 14 (CD) or 16 bits
    int32_t nTotalBitsPerFrame = 0;               // bits
    int32_t nCoreBitsPerFrame = 0;                // bits
    int32_t nCoreBitRate = 0;                     // bits per second
    int32_t nProjFSIZE = 0;                       // bytes per core frame
    int32_t nOutBytesPerFrame = 0;                // bytes the output carries per frame
    int32_t nX96FrameSize[4] = {};                // bytes, one per extension position
    int32_t nX96Lower = -1, nX96Upper = -1;       // X96 budgets, bits per frame
    int32_t nXChLower = 0, nXChUpper = 0;         // extended-channel budgets, bits per frame
    int32_t nX96UpperCopy = 0, nXChLowerCopy = 0; // copies for the core encoder
    int32_t nX96SplitFreq = 0;                    // Hz
    int32_t nX96CoreRate = 0;                     // Hz
    int32_t nCoreParts = 1;                       // 2 when the core is capped at 1536 kbps
    int32_t nCoreSSFrameBytes = 2048;
    int32_t nExtPos = 0;          // extension position counter of the set-up
    int32_t nExtSSHeaderBits = 0; // capped core: the extension-substream header's bits

    // Subband limits.
    int32_t nActSB = 32, nVQ = 32, nJICf = 32, nJICs = 32, nHuffAu = 0;
    int32_t nActSBCap[2] = {32, 32}; // active-subband caps of the two channel groups
    int32_t nVQCap[2] = {32, 32};
    int32_t nSecLimit[2] = {20, 20};                     // the two secondary limits
    int32_t nExtChSBLimit = -1;                          // subbands of the extended channel; -1 not set
    bool bTuneA = false, bTuneB = false, bTuneC = false; // core tuning flags

    // Core settings whose values are fixed here and whose use is the core encoder's.
    int32_t nByteSetting = 32;
    int32_t nCoreSettings[4] = {1, 1, 1, 7};
    int32_t nPercentSetting = 100;
    int32_t nMinusOneSetting = -1;
    float rX96Gain = 0.0f;
    int32_t nBandSetting = 1;      // 1 up to 48 kHz, else 8 without X96
    int32_t nX96Setting = 0;       // 3 for rates per channel up to 427000, else 0
    int32_t nWordLengthConst = 32; // 224 for 14-bit words, 32 for 16, 96 otherwise
    int32_t nPCMWidth = 16;        // per-frame PCM width

    // Timing.
    int32_t nPrimaryChannels = 0; // PCHS: channels of the layout, without LFE at the end
    int32_t nFramesPerBlock = 0;
    int32_t nPhaseShiftDelay = 0; // frames
    uint32_t nCodecDelayFrames = 0;
    uint32_t nCoreCodecDelayFrames = 0; // codec delay the core uses (phase shifter added)
};
