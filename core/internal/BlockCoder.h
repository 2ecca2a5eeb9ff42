// The block code that packs n quantiser levels into one code word: with L levels and
// c = (L - 1) / 2, values v[0..n-1] in -c..c become sum (v[p] + c) L^p.
//
// Built from a struct_BlockCodeTableInit (CoreCodeTables.h), whose value table it copies and
// owns. Encode clamps values outside -c..c. LookUp of a code that does not come from n values
// reports "CBlockCoder::LookUp: block code look-up fail." on standard error through the core's
// report path (CoreReport.h), sets the failure flag and returns 0.
#pragma once

#include <vector>

#include "core/CoreCodeTables.h"

class CBlockCoder {
  public:
    explicit CBlockCoder(const struct_BlockCodeTableInit* init);

    // Takes n, L, the code width and the value table from the initialiser.
    void InitTable(const struct_BlockCodeTableInit* init);
    // Code word of values[0..n-1], each clamped to -c..c.
    int Encode(const int* values) const;
    // values[p] = (code mod L) - c for p = 0..n-1, code divided by L each time; returns 1 when
    // nothing is left, else warns, sets the failure flag and returns 0 (also for a negative code).
    int LookUp(int code, int* values);

    int nLevels = 0;          // L
    int nCount = 0;           // n, values per code word
    int nCodeBits = 0;        // width of a code word in the stream
    std::vector<int> vValues; // n * L: entry p * L + v = v L^p (read by no operation)
    int nLookUpFailed = 0;    // 1 once a LookUp failed; never cleared
};
