/*
 * Implements two growable arrays, of 32-bit and 64-bit values, whose member functions mostly
 * forward to one shared set of static templates working on the public fields. The templates append
 * through the array's own +=, so growth is decided in each class. The functions keep nCount within
 * nAlloc, and pData is null while nAlloc is 0. Copying, prepending and removing trim the capacity
 * to the count, while appending adds spare room. The 64-bit array can also sort a range of itself
 * in place.
 */
#include "streamformat/KTLintA.h"

#include <algorithm>
#include <utility>

namespace {

// Shared implementation over the public fields of both array classes.
template <class A, class T> struct Ops {
    static void Free(A& a) {
        if (a.nAlloc > 0 || a.pData != nullptr) delete[] a.pData;
        a.pData = nullptr;
        a.nCount = 0;
        a.nAlloc = 0;
    }

    static void Init(A& a, int capacity, int growBy) {
        a.nCount = 0;
        a.nAlloc = capacity > 0 ? capacity : 0;
        a.nGrowBy = growBy > 0 ? growBy : 0;
        a.pData = a.nAlloc > 0 ? new T[a.nAlloc]() : nullptr;
    }

    // count = capacity = the source's count, values copied.
    static void CopyValues(A& a, const A& src) {
        // Overwrites pData without freeing it, so the array must be new or have gone through Free
        // first. nGrowBy is left to the caller. A source with 3 values and capacity 19 gives a
        // copy with capacity 3.
        a.nCount = src.nCount;
        a.nAlloc = src.nCount;
        a.pData = src.nCount > 0 ? new T[src.nCount]() : nullptr;
        std::copy(src.pData, src.pData + src.nCount, a.pData);
    }

    static void Realloc(A& a, int n) {
        if (a.nAlloc >= n) return;
        T* fresh = new T[n]();
        // Copies the whole old capacity, not just nCount values, so values an owner wrote by index
        // before raising the count survive.
        if (a.pData != nullptr) std::copy(a.pData, a.pData + a.nAlloc, fresh);
        delete[] a.pData;
        a.pData = fresh;
        a.nAlloc = n;
    }

    static void AppendAll(A& a, const A& other) {
        const int n = other.nCount; // read before growing: other may be a itself
        if (n <= 0) return;
        // When other is a itself, += may move the storage; other.pData is read again on each pass
        // and so follows the move.
        for (int i = 0; i < n; ++i)
            a += other.pData[i];
    }

    // temp comes in holding the new front values, and the old ones are appended behind them.
    // Assigning back copies into storage of exact size: prepending 4 to 5, 6 gives 4, 5, 6 with
    // count and capacity 3.
    static void PrependWith(A& a, A& temp) {
        AppendAll(temp, a);
        Free(a);
        a = temp;
    }

    static bool Remove(A& a, int first, int last) {
        if (last == -1) last = first;
        if (last < first || first < 0 || last >= a.nCount) return false;
        // Removing 1..2 from four values leaves 2: the one before first and the one after last are
        // copied together. Removing all of them leaves pData null.
        const int newCount = a.nCount - (last - first + 1);
        T* fresh = newCount > 0 ? new T[newCount]() : nullptr;
        if (fresh != nullptr) {
            std::copy(a.pData, a.pData + first, fresh);
            std::copy(a.pData + last + 1, a.pData + a.nCount, fresh + first);
        }
        delete[] a.pData;
        a.pData = fresh;
        a.nCount = newCount;
        a.nAlloc = newCount;
        return true;
    }

    static int Index(const A& a, const T& v, int start) {
        if (start < 0) return -1;
        for (int i = start; i < a.nCount; ++i)
            if (a.pData[i] == v) return i;
        return -1;
    }

    static bool Swap(A& a, int i, int j) {
        if (i < 0 || j < 0 || i >= a.nCount || j >= a.nCount) return false;
        std::swap(a.pData[i], a.pData[j]);
        return true;
    }

    // The storage stays for reuse; zeroing all of it keeps values beyond nCount zero for a later
    // SetSize.
    static void Clear(A& a) {
        if (a.pData != nullptr) std::fill(a.pData, a.pData + a.nAlloc, T(0));
        a.nCount = 0;
    }

    // Never allocates, so room has to be reserved with realloc first. Raising the count exposes
    // whatever the storage holds there.
    static bool SetSize(A& a, int n) {
        if (n < 0 || n > a.nAlloc) return false;
        a.nCount = n;
        return true;
    }

    static bool Compare(const A& a, const A& b) {
        if (a.nCount != b.nCount) return false;
        return std::equal(a.pData, a.pData + a.nCount, b.pData);
    }
};

using Ops32 = Ops<CKTLintA, uint32_t>;
using Ops64 = Ops<CKTLint64A, uint64_t>;

} // namespace

// ---------------------------------------------------------------- CKTLintA

CKTLintA::CKTLintA(int capacity, int growBy) {
    Ops32::Init(*this, capacity, growBy);
}

CKTLintA::CKTLintA(const CKTLintA& other) : nGrowBy(other.nGrowBy) {
    Ops32::CopyValues(*this, other);
}

CKTLintA::~CKTLintA() {
    Ops32::Free(*this);
}

CKTLintA& CKTLintA::operator=(const CKTLintA& other) {
    // Without this check Free would release the values about to be copied.
    if (this == &other) return *this;
    Ops32::Free(*this);
    Ops32::CopyValues(*this, other);
    return *this;
}

bool CKTLintA::realloc(int n) {
    Ops32::Realloc(*this, n);
    return true;
}

CKTLintA& CKTLintA::operator+=(const uint32_t& value) {
    const uint32_t v = value; // the reference may point into our own storage
    // An empty array with growth step 16 gets room for 17 values here, and the 18th append raises
    // that to 34.
    if (nCount + 1 > nAlloc) realloc(nCount + 1 + std::max(nGrowBy, 0));
    pData[nCount++] = v;
    return *this;
}

CKTLintA& CKTLintA::operator+=(const CKTLintA& other) {
    const int n = other.nCount;
    // Reserves once for all n values, so the single appends in AppendAll need no growth of their
    // own.
    if (n > 0 && nCount + n > nAlloc) realloc(nCount + n + std::max(nGrowBy, 0));
    Ops32::AppendAll(*this, other);
    return *this;
}

CKTLintA CKTLintA::operator+(const uint32_t& value) const {
    // The result has growth step 16, whatever step this array has.
    CKTLintA r(0, 16);
    r += *this;
    r += value;
    return r;
}

CKTLintA CKTLintA::operator+(const CKTLintA& other) const {
    CKTLintA r(0, 16);
    r += *this;
    r += other;
    return r;
}

CKTLintA& CKTLintA::prepend(const uint32_t& value) {
    CKTLintA temp(0, 16);
    temp += value;
    Ops32::PrependWith(*this, temp);
    return *this;
}

CKTLintA& CKTLintA::prepend(const CKTLintA& other) {
    CKTLintA temp(0, 16);
    temp += other;
    Ops32::PrependWith(*this, temp);
    return *this;
}

bool CKTLintA::remove(int first, int last) {
    return Ops32::Remove(*this, first, last);
}

int CKTLintA::index(const uint32_t& v, int start) const {
    return Ops32::Index(*this, v, start);
}

bool CKTLintA::swap(int i, int j) {
    return Ops32::Swap(*this, i, j);
}

void CKTLintA::clear() {
    Ops32::Clear(*this);
}

bool CKTLintA::SetSize(int n) {
    return Ops32::SetSize(*this, n);
}

bool CKTLintA::compare(const CKTLintA& other) const {
    return Ops32::Compare(*this, other);
}

// ---------------------------------------------------------------- CKTLint64A

CKTLint64A::CKTLint64A(int capacity, int growBy) {
    Ops64::Init(*this, capacity, growBy);
}

CKTLint64A::CKTLint64A(const CKTLint64A& other) : nGrowBy(other.nGrowBy) {
    Ops64::CopyValues(*this, other);
}

CKTLint64A::~CKTLint64A() {
    Ops64::Free(*this);
}

CKTLint64A& CKTLint64A::operator=(const CKTLint64A& other) {
    if (this == &other) return *this;
    Ops64::Free(*this);
    Ops64::CopyValues(*this, other);
    return *this;
}

bool CKTLint64A::realloc(int n, bool addGrowBy) {
    if (nAlloc < n) Ops64::Realloc(*this, addGrowBy ? n + std::max(nGrowBy, 0) : n);
    return true;
}

CKTLint64A& CKTLint64A::operator+=(const uint64_t& value) {
    const uint64_t v = value;
    // The growth step counts twice, here and inside realloc: an empty array with step 16 gets 1 +
    // 16 + 16 = 33.
    if (nCount + 1 > nAlloc) realloc(nCount + 1 + std::max(nGrowBy, 0), true);
    pData[nCount++] = v;
    return *this;
}

CKTLint64A& CKTLint64A::operator+=(const unsigned int& value) {
    return *this += static_cast<uint64_t>(value);
}

CKTLint64A& CKTLint64A::operator+=(const CKTLint64A& other) {
    const int n = other.nCount;
    if (n > 0 && nCount + n > nAlloc) realloc(nCount + n + std::max(nGrowBy, 0), true);
    Ops64::AppendAll(*this, other);
    return *this;
}

CKTLint64A CKTLint64A::operator+(const uint64_t& value) const {
    CKTLint64A r(0, 16);
    r += *this;
    r += value;
    return r;
}

CKTLint64A CKTLint64A::operator+(const unsigned int& value) const {
    return *this + static_cast<uint64_t>(value);
}

CKTLint64A CKTLint64A::operator+(const CKTLint64A& other) const {
    CKTLint64A r(0, 16);
    r += *this;
    r += other;
    return r;
}

CKTLint64A& CKTLint64A::prepend(const uint64_t& value) {
    CKTLint64A temp(0, 16);
    temp += value;
    Ops64::PrependWith(*this, temp);
    return *this;
}

CKTLint64A& CKTLint64A::prepend(const CKTLint64A& other) {
    CKTLint64A temp(0, 16);
    temp += other;
    Ops64::PrependWith(*this, temp);
    return *this;
}

bool CKTLint64A::remove(int first, int last) {
    return Ops64::Remove(*this, first, last);
}

int CKTLint64A::index(const uint64_t& v, int start) const {
    return Ops64::Index(*this, v, start);
}

bool CKTLint64A::swap(int i, int j) {
    return Ops64::Swap(*this, i, j);
}

void CKTLint64A::clear() {
    Ops64::Clear(*this);
}

bool CKTLint64A::SetSize(int n) {
    return Ops64::SetSize(*this, n);
}

bool CKTLint64A::compare(const CKTLint64A& other) const {
    return Ops64::Compare(*this, other);
}

int CKTLint64A::CompareFunc(unsigned long long a, unsigned long long b) {
    // Compared rather than subtracted, as a 64-bit difference would not fit the int result.
    if (a == b) return 0;
    return a > b ? 1 : -1;
}

int CKTLint64A::qsort(int first, int last, bool ascending) {
    const int direction = ascending ? 1 : -1;
    if (nCount < 2) return direction;
    // quick_sort does no range check of its own, so it relies on this one. The direction is
    // returned even when nothing was sorted.
    if (first < 0 || last >= nCount || first > last) return direction;
    quick_sort(first, last, direction);
    return direction;
}

// Sorts in place: two or three values by direct swaps, up to 10 by partitioning around the first
// value, more by partitioning around a median of three. Equal values are never out of order, so
// both scans stop at them. first and last must lie inside the array.
void CKTLint64A::quick_sort(int first, int last, int direction) {
    uint64_t* p = pData;
    // a standing before b is out of order when CompareFunc(a, b) == direction.
    auto outOfOrder = [direction](uint64_t a, uint64_t b) { return CompareFunc(a, b) == direction; };
    auto compareSwap = [&](int i, int j) {
        if (outOfOrder(p[i], p[j])) std::swap(p[i], p[j]);
    };

    while (last - first >= 1) {
        const int n = last - first + 1;
        if (n == 2) {
            compareSwap(first, last);
            return;
        }
        if (n == 3) {
            const int mid = first + 1;
            compareSwap(first, mid);
            compareSwap(first, last);
            compareSwap(mid, last);
            return;
        }

        int split;
        if (n <= 10) {
            // Partition around the value at first.
            const uint64_t pivot = p[first];
            // i needs the bound because the pivot may belong after all the others, while j stops
            // at first at the latest, where the pivot itself stands. Ascending, 4 7 2 9 becomes 4
            // 2 7 9, then the pivot swaps with j = 1 to give 2 4 7 9.
            int i = first;
            int j = last + 1;
            for (;;) {
                do {
                    ++i;
                } while (i <= last && outOfOrder(pivot, p[i]));
                do {
                    --j;
                } while (outOfOrder(p[j], pivot));
                if (i >= j) break;
                std::swap(p[i], p[j]);
            }
            std::swap(p[first], p[j]);
            split = j;
        } else {
            // Median of first, middle and last, kept at last - 1 while partitioning between.
            const int mid = (first + last) / 2;
            compareSwap(first, mid);
            compareSwap(first, last);
            compareSwap(mid, last);
            std::swap(p[mid], p[last - 1]);
            const uint64_t pivot = p[last - 1];
            // These scans need no bounds: the pivot at last - 1 stops i, and the value at first,
            // which does not belong after the pivot, stops j.
            int i = first;
            int j = last - 1;
            for (;;) {
                while (outOfOrder(pivot, p[++i])) {
                }
                while (outOfOrder(p[--j], pivot)) {
                }
                if (i >= j) break;
                std::swap(p[i], p[j]);
            }
            std::swap(p[i], p[last - 1]);
            split = i;
        }

        // Recurse into the smaller part and go on with the larger, so the stack stays shallow.
        if (split - first < last - split) {
            quick_sort(first, split - 1, direction);
            first = split + 1;
        } else {
            quick_sort(split + 1, last, direction);
            last = split - 1;
        }
    }
}
