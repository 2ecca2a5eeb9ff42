// A set of Huffman code tables of one alphabet size, one of which is current.
//
// The set is one array of T * 2 * E ints that its creator owns (CHuff frees nothing): table j
// starts at 2 * E * j and holds E code lengths in bits, then E code words right-aligned in
// their lengths (the encoder's form of CoreCodeTables.h). Users make table j current with
// Select(j) (or by setting pCurrent = pBase + 2 * E * j). Symbol i of a signed alphabet stands
// for the value 0, +1, -1, +2, -2, ...; the users map values to symbols. A symbol outside
// 0..E-1 (or a table outside the set) prints a line to standard output and throws the C string
// "RunTimeError", so nothing is read past the table.
#pragma once

class CHuff {
  public:
    CHuff(int tables, int entries, const int* set);
    virtual ~CHuff() = default;

    // Makes table j (0..T-1) current.
    void Select(int j);
    // For each i < count: out[2i] = code length and out[2i + 1] = code word of symbols[i].
    void Encode(int count, const int* symbols, int* out) const;
    // Sum of the code lengths of symbols[0..count-1] in the current table; 0 when count <= 0.
    int GetBitConsumption(const int* symbols, int count) const;
    // Writes the whole set to "HuffmanTable.dat": per table "\nTable #" t, then per symbol its
    // signed value, tab, length, tab, code word. Returns false when the file cannot be written.
    bool ShowTbl() const;

    // Value that symbol i of a signed alphabet stands for: 0, +1, -1, +2, -2, ...
    static int SignedValue(int symbol) { return ((symbol + 1) / 2) * ((symbol & 1) ? 1 : -1); }
    // Symbol of a signed value: v > 0 is 2v - 1, v <= 0 is -2v.
    static int SignedSymbol(int value) { return value > 0 ? 2 * value - 1 : -2 * value; }

    int nEntries;        // E, symbols per table
    const int* pBase;    // first table of the set
    const int* pCurrent; // table used by Encode and GetBitConsumption
    int nTables;         // T

  private:
    void CheckSymbol(const char* op, int symbol) const;
};
