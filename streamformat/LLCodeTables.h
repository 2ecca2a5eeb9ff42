// Code tables and constants of the lossless frame format that its writer and its reader share.
#pragma once

#include <cstdint>

// Q16 reflection coefficient of quantised index i (0..127); negative indices use -table[-i].
// Entry i > 0 is round(65536 * tanh((i + 0.5) / 32)); LLLARQTable.cpp is made by
// tools/gen_larq_table.py.
extern const int32_t kLARQTbl[128];

// Q16 value of a reflection-coefficient index (-127..127).
inline int LARQValue(int idx) {
    return idx >= 0 ? kLARQTbl[idx] : -kLARQTbl[-idx];
}

// An embedded down-mix coefficient c (Q15) of a set whose channels the next set also mixes into:
// taken through the next set's inverse row scale inv (Q16), then its row scale (Q15).
inline int32_t RescaleDmixCoeff(int64_t c, int64_t inv, int64_t scale) {
    const int64_t t = (c * inv + 32768) >> 16;
    return int32_t((t * scale + 16384) >> 15);
}

// The scale with which a later embedding set takes the channel of an earlier embedding set that
// is its row `row`: that row's scale when the later set has `upperRows` rows covering it (a
// hierarchical set over the earlier one), unity (32768) when it does not (a parallel set mixes
// only into the hierarchical sets before it, never into another parallel set's channels).
inline int32_t UpperColumnScale(unsigned row, unsigned upperRows, int32_t rowScale) {
    return row < upperRows ? rowScale : 32768;
}

// Embedded down-mix codes, 9 bits: bit 8 the sign (set = positive), bits 0-7 a level. Level 0
// is a zero coefficient, 1..241 the signed gain nDmixCoeffTable[level - 1] (Q15), 242 lies past
// the table and is zero too; a higher level, or a code wider than 9 bits, does not decode.
// A row scale has level 41..241 (-40 dB to 0 dB) or 242, a silent row (scale and inverse 0);
// a scale of level 0..40 does not decode. Writer and reader decode codes only through these.
constexpr unsigned kLLDmixMaxLevel = 242;
constexpr unsigned kLLDmixFirstScaleLevel = 41;
bool LLDmixCodeGain(uint32_t code, int32_t& gain);
// One row of a non-primary set: codes[0] the row scale, codes[1..n] one per channel of the set.
// out[0] := the signed Q15 scale, out[1..n] := each channel's gain divided by the scale,
// sign x ((gain x |inv| + 32768) >> 16) in 64 bits; inv := the scale's signed Q16 inverse.
bool LLDmixDecodeRow(const uint32_t* codes, unsigned n, int32_t* out, int32_t& inv);

// Rows of a primary set's down-mix by its down-mix type (0..6; 7 has none).
constexpr unsigned kLLPrimaryDmixRows[8] = {1, 2, 2, 3, 3, 4, 4, 0};

// Sync word that opens every lossless frame.
constexpr uint32_t kLLSyncWord = 0x41A29547;

// Decimator history values carried per channel in segment 0 of bands 1 and 3.
constexpr unsigned kLLHistoryValues = 7;
