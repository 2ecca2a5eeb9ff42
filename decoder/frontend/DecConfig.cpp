/*
 * Range-checks the decoder options and translates speaker-out masks into channel masks. Conversion
 * does not validate the layout, so a caller that cares must ask IsValidSpkrOut separately.
 */
#include "decoder/frontend/DecConfig.h"

#include <bit>

namespace {

// Indexed by speaker-out bit number: mask 15 gives 0x1 | 0x6 | 0x18 | 0x20 = 0x3F.
constexpr uint32_t kSpkrOutChannels[19] = {
    0x1, 0x6, 0x18, 0x20, 0x40, 0xA000, 0x180, 0x4000, 0x80000, 0x1800,
    0x60000, 0x600, 0x10000, 0x300000, 0x400000, 0x1800000, 0x2000000, 0xC000000, 0x60,
};

// Supported speaker-out layouts, each with LFE1 (bit 3) forced on.
constexpr uint32_t kValidSpkrOut[] = {9, 10, 11, 14, 15, 26, 27, 31, 47, 79, 159, 287, 1039, 2123, 8207, 0x40008};

}  // namespace

void CKTLDecConfig::SetSpecialDecodeMode(unsigned bit, bool on) {
    // Combined values such as 6 are ignored whole.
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
    // The unsigned cast makes negative indices huge, so -1 is refused too.
    if (group < 1 || group > 3 || unsigned(index) > 15u) return false;
    nDesiredActiveReplacementChSetIndex[group - 1] = index;
    return true;
}

bool CKTLDecConfig::GetDesiredActiveReplacementChSetIndex(unsigned group, int& index) const {
    if (group < 1 || group > 3) return false;
    // An unset group still writes -1 to index before returning false.
    index = nDesiredActiveReplacementChSetIndex[group - 1];
    return index >= 0;
}

bool CKTLDecConfig::IsValidSpkrOut(unsigned mask) {
    // Zero needs its own test, as forcing LFE1 would make it 8, which is unlisted. Mask 7 passes
    // as 15.
    if (mask == 0) return true;
    const unsigned withLfe = mask | 0x8u;
    for (uint32_t v : kValidSpkrOut)
        if (v == withLfe) return true;
    return false;
}

bool KTLConvertSpkrOutChMaskToChMask(unsigned spkrOutMask, unsigned& chMask) {
    chMask = 0;
    for (unsigned bit = 0; bit < 19; ++bit)
        if (spkrOutMask & (1u << bit)) chMask |= kSpkrOutChannels[bit];
    return true;
}
