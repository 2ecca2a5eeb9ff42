// One sound-field (speaker-out) configuration of a lossless channel set: the channels it maps,
// its speakers (a speaker channel mask or a list of speaker entries) and the channel-to-speaker
// map coefficients.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

// A speaker given by three values instead of a channel-mask bit.
struct KTLSpkrEntry {
    int32_t nValue[3];
};

class CKTLSndFieldCfg {
  public:
    uint32_t nChBitMaskLo; // channels of the set that this configuration uses, low 32 bits
    uint32_t nChBitMaskHi; // and high 32 bits
    uint32_t nNumSpeakers;
    bool bSpkrMaskMode; // speakers given by nSpkrChMask (else by pSpkrEntries)
    int32_t nSpkrChMask;
    std::vector<KTLSpkrEntry> pSpkrEntries;
    std::vector<int32_t> pCh2SpkrCoeffs;
    uint32_t nNumCoeffs; // coefficients allocated

    CKTLSndFieldCfg();

    bool ReallocCh2SpkerMapCoeffs(unsigned n);
    void DeallocCh2SpkerMapCoeffs();
    bool GetChMaskForCh(unsigned n, unsigned& mask) const;
    void DumpSpeakerInfo(FILE* f) const;
};
