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

// Sync word that opens every lossless frame.
constexpr uint32_t kLLSyncWord = 0x41A29547;

// Decimator history values carried per channel in segment 0 of bands 1 and 3.
constexpr unsigned kLLHistoryValues = 7;

#endif
