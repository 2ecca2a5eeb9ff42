/*
 * Holds a sound-field configuration's growable coefficient store and reads its speaker channel
 * mask. The constructor starts with no speakers and mask mode off, so the two mask readers give
 * nothing until a caller fills the public fields. Both walk nSpkrChMask from bit 0 upward, which
 * makes bit order the speaker order. nNumCoeffs has to follow the vector's size, because the
 * reallocation decides from it whether to grow.
 */
#include "streamformat/SndFieldCfg.h"

namespace {

// Names of the channel-mask bits 0 to 27, each with its trailing blank.
const char* const kSpeakerNames[28] = {"Ctr ",
                                       "L ",
                                       "R ",
                                       "Ls ",
                                       "Rs ",
                                       "LFE ",
                                       "Cs ",
                                       "LeftRearSrrd ",
                                       "RightRearSrrd ",
                                       "Lss ",
                                       "Rss ",
                                       "LeftCtr ",
                                       "RightCtr ",
                                       "HiLeft ",
                                       "HiCtr ",
                                       "HiRight ",
                                       "LFE2 ",
                                       "LWide ",
                                       "RWide ",
                                       "TopCtrSrrd ",
                                       "HiSideLeft ",
                                       "HiSideRight ",
                                       "HiRearCtr ",
                                       "HiRearLeft ",
                                       "HiRearRight ",
                                       "LoCtr ",
                                       "LoLeft ",
                                       "LoRight "};

} // namespace

CKTLSndFieldCfg::CKTLSndFieldCfg()
    : nChBitMaskLo(0), nChBitMaskHi(0), nNumSpeakers(0), bSpkrMaskMode(false), nSpkrChMask(0), nNumCoeffs(0) {
}

// Grows but never shrinks: a smaller n keeps the larger block, so the vector may hold more than n
// entries. All of them are zeroed either way.
bool CKTLSndFieldCfg::ReallocCh2SpkerMapCoeffs(unsigned n) {
    if (nNumCoeffs < n) {
        // Frees the old block before the new one is allocated; its values are not needed.
        std::vector<int32_t>().swap(pCh2SpkrCoeffs);
        pCh2SpkrCoeffs.resize(n);
        nNumCoeffs = n;
    }
    for (auto& c : pCh2SpkrCoeffs)
        c = 0;
    return true;
}

void CKTLSndFieldCfg::DeallocCh2SpkerMapCoeffs() {
    std::vector<int32_t>().swap(pCh2SpkrCoeffs);
    nNumCoeffs = 0;
}

// Finds the n-th set bit, counting from 0: with mask 0xB and n = 2 the result is 0x8. On false,
// mask is left untouched.
bool CKTLSndFieldCfg::GetChMaskForCh(unsigned n, unsigned& mask) const {
    if (!bSpkrMaskMode || n >= nNumSpeakers) return false;
    uint32_t bits = (uint32_t)nSpkrChMask;
    unsigned seen = 0;
    for (unsigned bit = 0; bit < 32; bit++) {
        if (!(bits & (1u << bit))) continue;
        if (seen == n) {
            mask = 1u << bit;
            return true;
        }
        seen++;
    }
    // Fewer speakers in the mask than the configuration claims.
    return false;
}

void CKTLSndFieldCfg::DumpSpeakerInfo(FILE* f) const {
    if (!f || !bSpkrMaskMode) return;
    uint32_t bits = (uint32_t)nSpkrChMask;
    // Stops at 28, the number of names; higher bits print nothing.
    for (unsigned bit = 0; bit < 28; bit++)
        if (bits & (1u << bit)) std::fputs(kSpeakerNames[bit], f);
}
