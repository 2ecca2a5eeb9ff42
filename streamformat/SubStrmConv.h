// Channel-mask and coefficient-code converters.
//
// Three ways of naming loudspeakers:
//  - channel mask, 28 bits, bit 0 upward: C, L, R, Ls, Rs, LFE1, Cs, Lsr, Rsr, Lss, Rss, Lc, Rc,
//    Lh, Ch, Rh, LFE2, Lw, Rw, Oh, Lhs, Rhs, Chr, Lhr, Rhr, Clf, Llf, Rlf;
//  - speaker-activity mask, 16 bits, one per speaker group: C, L R, Ls Rs, LFE1, Cs, Lh Rh,
//    Lsr Rsr, Ch, Oh, Lc Rc, Lw Rw, Lss Rss, LFE2, Lhs Rhs, Chr, Lhr Rhr;
//  - low-bit-rate channel mask, 25 bits: L, R, C, LFE1, Ls, Rs, Lc, Rc, Cs, Lss, Rss, Oh, Lh,
//    Ch, Rh, Lhr, Chr, Rhr, Lsr, Rsr, LFE2, Lw, Rw, Lhs, Rhs.
// And decibel values to the small codes the extension-substream header carries. The Q15
// down-mix coefficient table itself is CKTLSubStrmHdr::nDmixCoeffTable (SubStrmHdr.h).
#pragma once

#include <cstdint>

// Channel-mask bits.
enum : uint32_t {
    KTL_CH_C = 0x1,
    KTL_CH_L = 0x2,
    KTL_CH_R = 0x4,
    KTL_CH_LS = 0x8,
    KTL_CH_RS = 0x10,
    KTL_CH_LFE1 = 0x20,
    KTL_CH_CS = 0x40,
    KTL_CH_LSR = 0x80,
    KTL_CH_RSR = 0x100,
    KTL_CH_LSS = 0x200,
    KTL_CH_RSS = 0x400,
    KTL_CH_LC = 0x800,
    KTL_CH_RC = 0x1000,
    KTL_CH_LH = 0x2000,
    KTL_CH_CH = 0x4000,
    KTL_CH_RH = 0x8000,
    KTL_CH_LFE2 = 0x10000,
    KTL_CH_LW = 0x20000,
    KTL_CH_RW = 0x40000,
    KTL_CH_OH = 0x80000,
    KTL_CH_LHS = 0x100000,
    KTL_CH_RHS = 0x200000,
    KTL_CH_CHR = 0x400000,
    KTL_CH_LHR = 0x800000,
    KTL_CH_RHR = 0x1000000,
    KTL_CH_CLF = 0x2000000,
    KTL_CH_LLF = 0x4000000,
    KTL_CH_RLF = 0x8000000
};

extern const uint32_t KTL_nSpkrActMaskTbl[16];
extern const uint32_t KTL_nSpkrActChMaskTbl[16];
extern const uint32_t KTL_nSpkrActNumChTbl[16];
extern const uint32_t KTL_nSpkrActLBRChMaskTbl[16];
extern const uint32_t KTL_nChMaskToLBRChMaskTbl[32];
extern const uint32_t KTL_nLBRChMaskToChMaskTbl[32];
extern const uint32_t KTL_UnDefinedChMaskToChMaskTbl[27];

bool ConvertChMaskToSpkrActChMask(unsigned chMask, unsigned& spkrActMask);
bool KTLConvertSpkrActChMaskToChMask(unsigned spkrActMask, unsigned& chMask);
unsigned KTLGetNumSpkrFromSpkrActMask(unsigned spkrActMask);
bool KTLConvertSpkrActChMaskToLBRChMask(unsigned spkrActMask, unsigned& lbrMask);
bool KTLConvertChMaskToLBRChMask(unsigned chMask, unsigned& lbrMask);
bool KTLConvertLBRChMaskToChMask(unsigned lbrMask, unsigned& chMask);
bool KTLGetLBRChMaskFromChMask(unsigned chMask, unsigned& lbrBit);
bool KTLGetChMaskFromLBRChMask(unsigned lbrMask, unsigned& chBit);
bool KTLDeriveChMaskForUndefinedChMask(unsigned n, bool fixedLayouts, unsigned pos, unsigned& chMask);
bool KTLChMaskHasAltSrrd(unsigned chMask);
bool KTLPrmChMaskHasAltSrrd(unsigned chMask, unsigned& pair);
bool KTLDeriveAMODEFromChMask(unsigned chMask, unsigned& amode, bool noAltSurround);

// dB to code; the sign of dB is ignored except for the post-mix gain. Always true.
bool KTLConvertMixCoeffToCode(float dB, unsigned& code);
bool KTLConvertSpkrRemapCoeffToCode(float dB, unsigned& code);
bool KTLConvertPostMixGainCoeffToCode(float dB, unsigned& code);
