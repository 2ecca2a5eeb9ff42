// The 9-bit embedded down-mix codes of the lossless frame as gains: one reading for the
// encoder's coefficient arrays and the decoder's look-up, so that a code means the same on both
// sides.
#include <cstdlib>

#include "streamformat/LLCodeTables.h"
#include "streamformat/SubStrmHdr.h"

namespace {

// Table gain of level 1..242 (242 lies past the 241 entries: zero).
int32_t LevelGain(unsigned level) {
    return level - 1 < CKTLSubStrmHdr::nDmixCoeffTableSize
               ? int32_t(CKTLSubStrmHdr::nDmixCoeffTable[level - 1])
               : 0;
}

// Q16 inverse of a row-scale level 41..242 (242: zero).
int32_t LevelInverse(unsigned level) {
    const unsigned i = level - kLLDmixFirstScaleLevel;
    return i < CKTLSubStrmHdr::nInvDmixCoeffTableSize ? int32_t(CKTLSubStrmHdr::nInvDmixCoeffTable[i]) : 0;
}

int32_t Signed(uint32_t code, int32_t v) {
    return (code & 0x100) != 0 ? v : -v;
}

} // namespace

bool LLDmixCodeGain(uint32_t code, int32_t& gain) {
    const unsigned level = code & 0xFF;
    if (code > 0x1FF || level > kLLDmixMaxLevel) return false;
    gain = Signed(code, level == 0 ? 0 : LevelGain(level));
    return true;
}

bool LLDmixDecodeRow(const uint32_t* codes, unsigned n, int32_t* out, int32_t& inv) {
    const unsigned level = codes[0] & 0xFF;
    if (codes[0] > 0x1FF || level < kLLDmixFirstScaleLevel || level > kLLDmixMaxLevel) return false;
    out[0] = Signed(codes[0], LevelGain(level));
    inv = Signed(codes[0], LevelInverse(level));
    const int64_t magnitude = std::llabs(int64_t(inv));
    for (unsigned k = 1; k <= n; ++k) {
        int32_t gain = 0;
        if (!LLDmixCodeGain(codes[k], gain)) return false;
        out[k] = Signed(codes[k], int32_t((std::llabs(int64_t(gain)) * magnitude + 32768) >> 16));
    }
    return true;
}
