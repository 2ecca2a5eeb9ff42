// The header state of a core frame as the frame decoder reads it: the frame header with the
// primary audio coding header. Every field is a 32-bit integer holding the value read (or the
// count derived from it, as named); fields not present in a frame (HCRC, AHCRC without CPF) are
// 0. The failed look-ups of SFREQ and PCMR keep the previous frame's values.
#pragma once

#include <cstdint>

struct CCoreFrameHeader {
    static constexpr int kMaxCh = 8;
    static constexpr int kNumQIndex = 27;          // quantiser indices 1 .. 27
    static constexpr int32_t kUnityAdj = 0x400000; // 1.0 in Q22

    int32_t nFTYPE = 0, nSHORT = 0, nCPF = 0;
    int32_t nNumBlocks = 0;  // NBLKS + 1: blocks of 32 samples per channel (6 .. 128)
    int32_t nFrameBytes = 0; // FSIZE + 1 (96 .. 16384)
    int32_t nAMODE = 0;
    int32_t nSFREQ = 0;
    int32_t nSampleRate = 0; // Hz, from SFREQ; the previous value when SFREQ has no rate
    int32_t nRATE = 0;       // 31 selects the lossless step sizes
    int32_t nDMIX = 0, nDYNF = 0, nTIMEF = 0, nAUXF = 0, nHDCD = 0; // 1-bit flags
    int32_t nEXT_AUDIO_ID = 0, nEXT_AUDIO = 0, nASPF = 0;
    int32_t nLFF = 0; // 0 none, 1 decimation by 128, 2 by 64, 3 invalid
    int32_t nHFLAG = 0, nHCRC = 0;
    int32_t nFILTS = 0, nVERNUM = 0, nCHIST = 0;
    int32_t nPCMR = 0;
    int32_t nSourcePCMRes = 0; // bits: 16, 20 or 24
    bool bES = false;          // extended-surround matrix, from PCMR
    int32_t nSUMF = 0, nSUMS = 0;
    int32_t nDIALNORM = 0;
    float fDialNormGain = 1.0f;            // linear gain
    int32_t nSUBFS = 0, nNumSubframes = 0; // SUBFS + 1
    int32_t nPCHS = 0;
    int32_t nSUBS[kMaxCh] = {};  // SUBS; SUBS + 2 subbands are coded
    int32_t nVQSUB[kMaxCh] = {}; // VQSUB; subbands from VQSUB + 1 on are coded by VQ
    int32_t nJOINX[kMaxCh] = {}, nTHUFF[kMaxCh] = {}, nSHUFF[kMaxCh] = {}, nBHUFF[kMaxCh] = {};
    int32_t nSEL[kMaxCh][kNumQIndex] = {}; // by quantiser index - 1
    int32_t nADJ[kMaxCh][kNumQIndex] = {}; // Q22 scale adjustment by quantiser index - 1
    int32_t nAHCRC = 0;
    int32_t nFirstCh = 0; // first channel the coding-header readers fill: 0, 5 for XCh
};
