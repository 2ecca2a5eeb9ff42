// Growable arrays of unsigned 32-bit (CKTLintA) and unsigned 64-bit (CKTLint64A) values.
//
// Plain value types with public fields: owners read pData[0..nCount-1] directly and reserve room
// with realloc before writing by index. Storage handed out by the arrays is always zero-filled,
// so values beyond nCount read as zero until written.
#pragma once

#include <cstdint>

class CKTLintA {
  public:
    uint32_t* pData; // storage, null when none was ever reserved
    int nCount;      // values in use
    int nAlloc;      // capacity in values
    int nGrowBy;     // extra room added when an append needs more storage

    // Storage for `capacity` values (none when 0 or less); a negative growth step counts as 0.
    explicit CKTLintA(int capacity = 0, int growBy = 16);
    // Count and capacity = the source's count; the source's growth step is kept.
    CKTLintA(const CKTLintA& other);
    ~CKTLintA();

    // Frees its storage, then count = capacity = the source's count; the growth step is kept.
    CKTLintA& operator=(const CKTLintA& other);

    // Grows the storage to n values when the capacity is below n. Always true.
    bool realloc(int n);

    CKTLintA& operator+=(const uint32_t& value);
    CKTLintA& operator+=(const CKTLintA& other);
    CKTLintA operator+(const uint32_t& value) const;
    CKTLintA operator+(const CKTLintA& other) const;

    // Places the value(s) before the current ones; afterwards capacity == count.
    CKTLintA& prepend(const uint32_t& value);
    CKTLintA& prepend(const CKTLintA& other);

    // Removes values first..last inclusive (last -1: only first); capacity becomes the count.
    // False, and nothing changes, when the range is not inside 0..count-1.
    bool remove(int first, int last = -1);
    // First index >= start holding v; -1 when none, start >= count or start < 0.
    int index(const uint32_t& v, int start = 0) const;
    bool swap(int i, int j);
    // Zeroes the whole capacity; count 0.
    void clear();
    // count = n when 0 <= n <= capacity.
    bool SetSize(int n);
    bool compare(const CKTLintA& other) const;
};

class CKTLint64A {
  public:
    uint64_t* pData;
    int nCount;
    int nAlloc;
    int nGrowBy;

    explicit CKTLint64A(int capacity = 0, int growBy = 16);
    CKTLint64A(const CKTLint64A& other);
    ~CKTLint64A();

    CKTLint64A& operator=(const CKTLint64A& other);

    // Grows the storage to n values (n + nGrowBy with addGrowBy) when the capacity is below n.
    bool realloc(int n, bool addGrowBy = false);

    // An append into a full array grows it to (needed + 2 x nGrowBy).
    CKTLint64A& operator+=(const uint64_t& value);
    CKTLint64A& operator+=(const unsigned int& value);
    CKTLint64A& operator+=(const CKTLint64A& other);
    CKTLint64A operator+(const uint64_t& value) const;
    CKTLint64A operator+(const unsigned int& value) const;
    CKTLint64A operator+(const CKTLint64A& other) const;

    CKTLint64A& prepend(const uint64_t& value);
    CKTLint64A& prepend(const CKTLint64A& other);

    bool remove(int first, int last = -1);
    int index(const uint64_t& v, int start = 0) const;
    bool swap(int i, int j);
    void clear();
    bool SetSize(int n);
    bool compare(const CKTLint64A& other) const;

    // 0 when equal, 1 when a > b, -1 when a < b (unsigned).
    static int CompareFunc(unsigned long long a, unsigned long long b);
    // Sorts values first..last inclusive, ascending or descending; nothing when the array holds
    // fewer than 2 values or the range is not inside 0..count-1. Returns the direction (1 / -1).
    int qsort(int first, int last, bool ascending);
    // direction 1 ascending, -1 descending.
    void quick_sort(int first, int last, int direction);
};
