/*
 * Looks up bit lengths and codes in a set of equal-sized tables; Select picks the one that Encode
 * and GetBitConsumption read.
 */
#include "core/internal/Huff.h"

#include <cstdio>

#include "core/CoreReport.h"

// Keeps the pointer without copying, so the set must outlive its use here; table 0 is current
// until Select.
CHuff::CHuff(int tables, int entries, const int* set)
    : nEntries(entries), pBase(set), pCurrent(set), nTables(tables) {}

void CHuff::Select(int j) {
    if (j < 0 || j >= nTables) {
        corereport::Say("CHuff::Select: table %d outside the set of %d tables.\n", j, nTables);
        corereport::Fail("RunTimeError");
    }
    // Each table holds nEntries lengths, then nEntries codes: with 5 entries, table 2 starts at
    // 20.
    pCurrent = pBase + 2 * nEntries * j;
}

// Symbols are table indices from 0, not the signed values ShowTbl prints.
void CHuff::CheckSymbol(const char* op, int symbol) const {
    if (symbol < 0 || symbol >= nEntries) {
        corereport::Say("CHuff::%s: symbol %d outside the table's %d entries.\n", op, symbol, nEntries);
        corereport::Fail("RunTimeError");
    }
}

// Writes length and code pairs, so out needs 2 * count ints.
void CHuff::Encode(int count, const int* symbols, int* out) const {
    for (int i = 0; i < count; ++i) {
        CheckSymbol("Encode", symbols[i]);
        out[2 * i] = pCurrent[symbols[i]];
        out[2 * i + 1] = pCurrent[nEntries + symbols[i]];
    }
}

int CHuff::GetBitConsumption(const int* symbols, int count) const {
    int bits = 0;
    for (int i = 0; i < count; ++i) {
        CheckSymbol("GetBitConsumption", symbols[i]);
        bits += pCurrent[symbols[i]];
    }
    return bits;
}

bool CHuff::ShowTbl() const {
    std::FILE* f = std::fopen("HuffmanTable.dat", "w");
    if (f == nullptr) return false;
    for (int t = 0; t < nTables; ++t) {
        const int* table = pBase + 2 * nEntries * t;
        std::fprintf(f, "\nTable #%d\n", t);
        for (int i = 0; i < nEntries; ++i)
            std::fprintf(f, "%d\t%d\t%d\n", SignedValue(i), table[i], table[nEntries + i]);
    }
    // Closing flushes buffered text, so a late write failure returns false.
    return std::fclose(f) == 0;
}
