/*
 * Checks and stores decoder options and converts between speaker-out masks, whose bits each name a
 * speaker group, and channel masks, whose bits name single channels. The conversions and speaker
 * counts walk tables indexed by speaker-out bit. Choosing a layout resets the down-mix, validates
 * the mask, stores both mask forms and then applies the down-mix string derived from it. The
 * setters for modes and replacement sets refuse values outside their range and leave the stored
 * options as they were.
 */
#include "decoder/engine/DecConfig.h"

#include <bit>

namespace {

// Indexed by speaker-out bit; each value holds the channel bits of that group. The number of bits
// set must match the same entry of KTL_nSpkrOutNumChTbl, so the two tables change together.
constexpr uint32_t kSpkrOutChannels[19] = {
    0x1,     0x6,   0x18,    0x20,     0x40,     0xA000,    0x180,     0x4000,    0x80000, 0x1800,
    0x60000, 0x600, 0x10000, 0x300000, 0x400000, 0x1800000, 0x2000000, 0xC000000, 0x60,
};

// Supported speaker-out layouts, each with LFE1 (bit 3) forced on.
constexpr uint32_t kValidSpkrOut[] = {9,  10, 11,  14,  15,   26,   27,   31,
                                      47, 79, 159, 287, 1039, 2123, 8207, 0x40008};

} // namespace

const unsigned KTL_nSpkrOutNumChTbl[24] = {1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 2,
                                           1, 2, 1, 2, 1, 2, 2, 0, 0, 0, 0, 0};
const unsigned KTL_nSpkrOutMaskTbl[24] = {
    1u << 0,  1u << 1,  1u << 2,  1u << 3,  1u << 4,  1u << 5,  1u << 6,  1u << 7,
    1u << 8,  1u << 9,  1u << 10, 1u << 11, 1u << 12, 1u << 13, 1u << 14, 1u << 15,
    1u << 16, 1u << 17, 1u << 18, 1u << 19, 1u << 20, 1u << 21, 1u << 22, 1u << 23,
};

void CKTLDecConfig::SetSpecialDecodeMode(unsigned bit, bool on) {
    // Exactly one bit up to 0x4000 is accepted, so a combination such as 3 is ignored rather than
    // setting two modes.
    if (bit == 0 || bit > 0x4000u || !std::has_single_bit(bit)) return;
    if (on) {
        nuSpecialDecodeMode |= bit;
    } else {
        nuSpecialDecodeMode &= ~bit;
    }
}

bool CKTLDecConfig::GetSpecialDecodeMode(unsigned bit) const {
    if (bit == 0 || bit > 0x4000u || !std::has_single_bit(bit)) return false;
    return (nuSpecialDecodeMode & bit) != 0;
}

bool CKTLDecConfig::SetDesiredActiveReplacementChSetIndex(unsigned group, int index) {
    // The unsigned cast also refuses negative indices, so a stored choice cannot be put back to -1
    // through this method.
    if (group < 1 || group > 3 || unsigned(index) > 15u) return false;
    nDesiredActiveReplacementChSetIndex[group - 1] = index;
    return true;
}

bool CKTLDecConfig::GetDesiredActiveReplacementChSetIndex(unsigned group, int& index) const {
    if (group < 1 || group > 3) return false;
    // For a valid group the output is written even when the result is false; it is then -1.
    index = nDesiredActiveReplacementChSetIndex[group - 1];
    return index >= 0;
}

bool CKTLDecConfig::IsValidSpkrOut(unsigned mask) {
    if (mask == 0) return true;
    // The LFE bit is forced on for the comparison alone, so a layout passes with or without it: 7
    // becomes 15 and is found, 5 becomes 13 and is not.
    const unsigned withLfe = mask | 0x8u;
    for (uint32_t v : kValidSpkrOut)
        if (v == withLfe) return true;
    return false;
}

// Bits from 19 up are ignored and the result is true for any input; mask 15 gives 0x1 | 0x6 | 0x18
// | 0x20 = 0x3F.
bool KTLConvertSpkrOutChMaskToChMask(unsigned spkrOutMask, unsigned& chMask) {
    chMask = 0;
    for (unsigned bit = 0; bit < 19; ++bit)
        if (spkrOutMask & (1u << bit)) chMask |= kSpkrOutChannels[bit];
    return true;
}

bool KTLConvertChMaskToSpkrOutChMask(unsigned chMask, unsigned& spkrOutMask) {
    spkrOutMask = 0;
    // Entry 18 is left out because its value 0x60 shares bits with entries 3 and 4, so channel
    // 0x20 alone would set it too. One channel of a pair sets the whole group: 0x2 gives bit 1,
    // which converts back to 0x6.
    for (unsigned bit = 0; bit < 18; ++bit)
        if (chMask & kSpkrOutChannels[bit]) spkrOutMask |= 1u << bit;
    return true;
}

unsigned KTLGetNumSpkrOutFromSpkrOutMask(unsigned spkrOutMask) {
    unsigned n = 0;
    for (unsigned bit = 0; bit < 19; ++bit)
        if (spkrOutMask & (1u << bit)) n += KTL_nSpkrOutNumChTbl[bit];
    return n;
}

void CKTLDecConfig::SetDecInputMode(unsigned bit, bool on) {
    if (bit != 1 && bit != 2) return;
    if (on) {
        nuDecInputMode |= bit;
    } else {
        nuDecInputMode &= ~bit;
    }
}

bool CKTLDecConfig::GetDecInputMode(unsigned bit) const {
    return (bit == 1 || bit == 2) && (nuDecInputMode & bit) != 0;
}

int CKTLDecConfig::SetUpSampleRate(int rate) {
    nUpSampleRate = rate;
    // Overwrites the flag in both directions: 96000 sets it, 48000 or less clears it.
    bUpSample = rate > 48000;
    return rate;
}

bool CKTLDecConfig::SetSpkrOut(unsigned mask) {
    // The reset precedes the check, so a refused mask also discards the earlier layout and
    // down-mix.
    ResetDownMixParams(false);
    if (!IsValidSpkrOut(mask)) return false;
    if (mask == 0) return true;
    // Stored as given, without the LFE bit the check forces on.
    nuSpkrOutMask = mask;
    KTLConvertSpkrOutChMaskToChMask(mask, nuSpkrOutChMask);
    std::string s;
    KTLDecDeriveDownmixStringFromSpkrOut(mask, s);
    if (!s.empty()) initDownMix(s.c_str());
    return true;
}

void CKTLDecConfig::ResetDownMixParams(bool keepSpkrOut) {
    bDwnMixFlag = false;
    bLtRtDwnMix = false;
    nDwnMixAMODE = 9;
    nDwnMixLFE = 0;
    nDwnMixParam = 2;
    bNoDwnMix = 1;
    if (!keepSpkrOut) nuSpkrOutMask = nuSpkrOutChMask = 0;
}

// Sets the channel mask from the arrangement code and leaves nuSpkrOutMask alone. Each mask has as
// many bits as CKTLDecEngine::ChannelsOfAMODE gives for its code; code 6 with the LFE kept gives
// 0x46 | 0x20 = 0x66.
void CKTLDecConfig::DeriveOutSpkrMaskFromDownMixParams() {
    uint32_t mask = 0x1F; // C L R Ls Rs
    switch (nDwnMixAMODE) {
    case 0:
        mask = 0x1;
        break;
    case 1:
    case 2:
    case 3:
    case 4:
        mask = 0x6;
        break;
    case 5:
        mask = 0x7;
        break;
    case 6:
        mask = 0x46;
        break;
    case 7:
        mask = 0x47;
        break;
    case 8:
        mask = 0x1E;
        break;
    default:
        break;
    }
    nuSpkrOutChMask = (nDwnMixLFE != 0 ? 0x20u : 0u) | mask;
}
