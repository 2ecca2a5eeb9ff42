// Sorted tables of quantisation values: exact search, nearest value (rounding), ceiling and
// lookup by index. Rounding keeps the sums of neighbouring values, so "nearest" is decided by
// comparing twice the number with a sum.
#pragma once

#include <cmath>
#include <climits>
#include <iostream>
#include <sstream>

#include "streamformat/SfReport.h"

// Static initialiser of a table: the value count, then the values in increasing order (the
// first nSize of the 129 are used).
struct struct_ScalarTableInit {
    int nSize;
    double dValues[129];
};

// For i = 0..63: the first index of the 125-value scale-factor table whose neighbour sum is at
// least i. QuickRound answers small numbers from it.
extern const int rmsarray[64];

// The 125-value 7-bit scale-factor table: entry i = round(10^((2 + 1.1 i) / 20)),
// 1, 1, 2, 2, 2, 2, 3, ... 7328245, 8317638.
extern const struct_ScalarTableInit ScaleFactor7BitInit;

template <typename T> class CScalarTable {
  public:
    int nSize;   // number of values (an owner may lower it to limit the active entries)
    int nError;  // 1 after a failed Search, until ClearError
    T tMaxValue; // the last (largest) value
    T* ptValues; // the values
    T* ptSums;   // nSize - 1 neighbour sums: ptSums[i] = ptValues[i] + ptValues[i + 1]

    CScalarTable() : nSize(0), nError(0), tMaxValue(T(0)), ptValues(nullptr), ptSums(nullptr) {}

    explicit CScalarTable(const struct_ScalarTableInit* init)
        : nSize(0), nError(0), tMaxValue(T(0)), ptValues(nullptr), ptSums(nullptr) {
        ClearError();
        InitTable(init);
        tMaxValue = nSize > 0 ? ptValues[nSize - 1] : T(0);
    }

    CScalarTable(const CScalarTable&) = delete;
    CScalarTable& operator=(const CScalarTable&) = delete;

    ~CScalarTable() { Free(); }

    // nSize = the count (0 to 129); values converted from double (int: truncated toward zero);
    // the neighbour sums. Returns nSize - 1.
    int InitTable(const struct_ScalarTableInit* init) {
        Free();
        int count = init != nullptr ? init->nSize : 0;
        if (count < 0) count = 0;
        if (count > 129) count = 129;
        nSize = count;
        nCapacity = count;
        if (count > 0) {
            ptValues = new T[count];
            for (int i = 0; i < count; ++i)
                ptValues[i] = static_cast<T>(init->dValues[i]);
        }
        if (count > 1) {
            ptSums = new T[count - 1];
            for (int i = 0; i < count - 1; ++i)
                ptSums[i] = ptValues[i] + ptValues[i + 1];
        }
        return nSize - 1;
    }

    // The first index whose value equals key; a miss sets nError and returns 0.
    int Search(T key) {
        for (int i = 0; i < ActiveSize(); ++i)
            if (ptValues[i] == key) return i;
        nError = 1;
        return 0;
    }

    // The index of the value nearest to x; halfway gives the lower index (125-value tables:
    // QuickRound).
    int Round(float x) {
        if (nSize == 125) return QuickRound(x);
        return LinearRound(x);
    }

    // Rounding for the 125-value table: small numbers from rmsarray, larger ones by binary search
    // over the sums of indices 24..123; halfway gives the upper index.
    int QuickRound(float x) {
        if (nCapacity < 125) return LinearRound(x); // the fast path needs the whole 125-value table
        const float f = (0.5f + x) * 2.0f;
        int i;
        if (!(f >= 0.0f))
            i = 0; // negative numbers and NaN round to the first value
        else if (f >= 2147483648.0f)
            i = INT_MAX;
        else
            i = static_cast<int>(f);
        if (i <= 63) return rmsarray[i];
        int lo = 24;
        int hi = 123;
        while (hi != lo + 1) {
            const int mid = (lo + hi) / 2;
            const double sum = static_cast<double>(ptSums[mid]);
            if (sum == static_cast<double>(i)) return mid;
            if (static_cast<double>(i) < sum)
                hi = mid;
            else
                lo = mid;
        }
        return hi;
    }

    // The first index whose value is not below x; nSize - 1 when x is above every value.
    int Ceil(float x) {
        const int n = ActiveSize();
        for (int i = 0; i < n - 1; ++i)
            if (static_cast<double>(ptValues[i]) >= static_cast<double>(x)) return i;
        return nSize - 1;
    }

    // ptValues[i]; an index outside the table reads 0.
    T LookUp(int i) const {
        if (i < 0 || i >= nCapacity) return T(0);
        return ptValues[i];
    }
    int GetMaxIndex() const { return nSize - 1; }
    T GetMaxValue() const { return tMaxValue; }
    int CheckError() const { return nError; }
    void ClearError() { nError = 0; }

    // The values, then the sums, as a message on the library's report channel (SfReport.h).
    void ShowTable() const {
        std::ostringstream text;
        text << "Number of items = " << nSize << "\n";
        for (int i = 0; i < ActiveSize(); ++i)
            text << ptValues[i] << " ";
        text << "\n";
        text << "Number of items = " << nSize - 1 << "\n";
        for (int i = 0; i < ActiveSize() - 1; ++i)
            text << ptSums[i] << " ";
        text << "\n";
        g_sfReport.Put(ktlreport::Stream::Out, text.str());
    }

  private:
    int nCapacity = 0; // values actually held (nSize may be lowered by the owner)

    int ActiveSize() const { return nSize < nCapacity ? (nSize > 0 ? nSize : 0) : nCapacity; }

    int LinearRound(float x) const {
        const int n = ActiveSize();
        if (n < 2) return nSize - 1;
        const double twice = 2.0 * static_cast<double>(x);
        for (int i = 0; i < n - 1; ++i)
            if (twice <= static_cast<double>(ptSums[i])) return i;
        return n - 1;
    }

    void Free() {
        delete[] ptValues;
        delete[] ptSums;
        ptValues = nullptr;
        ptSums = nullptr;
        nSize = 0;
        nCapacity = 0;
    }
};

extern template class CScalarTable<int>;
extern template class CScalarTable<float>;
