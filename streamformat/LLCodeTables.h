// Code tables and constants of the lossless frame format that its writer and its reader share.
#ifndef KTL_STREAMFORMAT_LLCODETABLES_H
#define KTL_STREAMFORMAT_LLCODETABLES_H

#include <cstdint>

// Q16 reflection coefficient of quantised index i (0..127); negative indices use -table[-i].
// Entry i > 0 is round(65536 * tanh((i + 0.5) / 32)); LLLARQTable.cpp is made by
// tools/gen_larq_table.py.
extern const int32_t kLARQTbl[128];

// Q16 value of a reflection-coefficient index (-127..127).
inline int LARQValue(int idx) { return idx >= 0 ? kLARQTbl[idx] : -kLARQTbl[-idx]; }

// An embedded down-mix coefficient c (Q15) of a set whose channels the next set also mixes into:
// taken through the next set's inverse row scale inv (Q16), then its row scale (Q15).
inline int32_t RescaleDmixCoeff(int64_t c, int64_t inv, int64_t scale)
{
    const int64_t t = (c * inv + 32768) >> 16;
    return int32_t((t * scale + 16384) >> 15);
}

// Rows of a primary set's down-mix by its down-mix type (0..6; 7 has none).
constexpr unsigned kLLPrimaryDmixRows[8] = {1, 2, 2, 3, 3, 4, 4, 0};

// Sync word that opens every lossless frame.
constexpr uint32_t kLLSyncWord = 0x41A29547;

// Decimator history values carried per channel in segment 0 of bands 1 and 3.
constexpr unsigned kLLHistoryValues = 7;

#endif
