/*
 * Packs a group of small signed values into one integer as base-nLevels digits and unpacks it with
 * the same table.
 */
#include "core/internal/BlockCoder.h"

#include <algorithm>

#include "core/CoreReport.h"

CBlockCoder::CBlockCoder(const struct_BlockCodeTableInit* init) {
    InitTable(init);
}

void CBlockCoder::InitTable(const struct_BlockCodeTableInit* init) {
    nCount = init->nCount;
    nLevels = init->nLevels;
    nCodeBits = init->nCodeBits;
    vValues.assign(init->nValues, init->nValues + nCount * nLevels);
}

int CBlockCoder::Encode(const int* values) const {
    const int c = (nLevels - 1) / 2;
    int code = 0;
    // The last value goes in first, leaving values[0] as the lowest digit, which LookUp takes off
    // first: with three levels, {1, -1} gives 2.
    for (int p = nCount - 1; p >= 0; --p)
        code = code * nLevels + (std::clamp(values[p], -c, c) + c);
    return code;
}

int CBlockCoder::LookUp(int code, int* values) {
    const int c = (nLevels - 1) / 2;
    const bool negative = code < 0;
    for (int p = 0; p < nCount; ++p) {
        values[p] = negative ? 0 : code % nLevels - c;
        code = negative ? code : code / nLevels;
    }
    // Anything left over means the code was negative or too large for nCount digits.
    if (code == 0) return 1;
    corereport::SayErr("CBlockCoder::LookUp: block code look-up fail.\n");
    nLookUpFailed = 1;
    return 0;
}
