/*
 * Checks two growable integer arrays, one of 32-bit and one of 64-bit values. Typed tests run the
 * shared behaviour on both; separate tests cover what differs, namely how much spare room an
 * append reserves and, for the 64-bit array, widening and sorting. Many checks look at count,
 * capacity and growth step directly, because operations differ in which of these they change.
 * Expected contents are compared as plain vectors, and sorting is measured against std::sort.
 */
#include "streamformat/KTLintA.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Widens to 64 bits so that one expected vector serves both array types. Only the counted values
// are copied, not the reserved room behind them.
template <class A> std::vector<uint64_t> Values(const A& a) {
    return std::vector<uint64_t>(a.pData, a.pData + a.nCount);
}

// Appends one value at a time from zero capacity, so the result has spare room. With the default
// step of 4, five values leave a capacity of 5 in CKTLintA and 9 in CKTLint64A. The literal's type
// chooses the append overload: 1u takes the 32-bit one even for the 64-bit array.
template <class A, class T> A Make(std::initializer_list<T> values, int grow = 4) {
    A a(0, grow);
    for (T v : values)
        a += v;
    return a;
}

// Tests that hold for both array classes.
template <class A> class BothArrays : public ::testing::Test {};
using ArrayTypes = ::testing::Types<CKTLintA, CKTLint64A>;
TYPED_TEST_SUITE(BothArrays, ArrayTypes);

TYPED_TEST(BothArrays, ConstructorReservesWithoutCount) {
    TypeParam a(8, 3);
    EXPECT_EQ(a.nCount, 0);
    EXPECT_EQ(a.nAlloc, 8);
    EXPECT_EQ(a.nGrowBy, 3);
    ASSERT_NE(a.pData, nullptr);
    TypeParam none(0, 3);
    EXPECT_EQ(none.pData, nullptr);
    EXPECT_EQ(none.nAlloc, 0);
    // A negative capacity or step is refused: no storage, no shrinking growth.
    TypeParam neg(-5, -2);
    EXPECT_EQ(neg.pData, nullptr);
    EXPECT_EQ(neg.nAlloc, 0);
    EXPECT_EQ(neg.nGrowBy, 0);
    // With a growth step of 0 an append must still make room for the value itself.
    neg += 9u;
    EXPECT_EQ(neg.nCount, 1);
    EXPECT_GE(neg.nAlloc, 1);
}

TYPED_TEST(BothArrays, AppendsKeepOrderAndValues) {
    // The small step forces many reallocations, each of which must carry the earlier values over.
    // CKTLintA, for instance, grows to 3, then 6, then 9.
    TypeParam a(0, 2);
    for (unsigned i = 0; i < 100; ++i)
        a += static_cast<uint32_t>(i * 7 + 1);
    ASSERT_EQ(a.nCount, 100);
    EXPECT_LE(a.nCount, a.nAlloc);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(a.pData[i], static_cast<unsigned>(i * 7 + 1));
}

TYPED_TEST(BothArrays, RemoveRulesAndRefusals) {
    TypeParam a = Make<TypeParam>({1u, 2u, 3u, 4u, 5u});
    // One argument removes the value at that index; two give a range that includes both ends. With
    // 5 values the highest valid index is 4.
    EXPECT_FALSE(a.remove(5));    // remove(count)
    EXPECT_FALSE(a.remove(2, 1)); // last below first
    EXPECT_FALSE(a.remove(-1));
    EXPECT_FALSE(a.remove(3, 9));
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(a.remove(4)); // the last value
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{1, 2, 3, 4}));
    // A successful removal trims the capacity to the remaining count, so spare room is lost: 4
    // here, then 2, and 0 once the array is empty.
    EXPECT_EQ(a.nAlloc, 4);
    EXPECT_TRUE(a.remove(1, 2));
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{1, 4}));
    EXPECT_EQ(a.nAlloc, 2);
    EXPECT_TRUE(a.remove(0, 1));
    EXPECT_EQ(a.nCount, 0);
    EXPECT_EQ(a.nAlloc, 0);
    a += 8u; // usable again after becoming empty
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{8}));
}

TYPED_TEST(BothArrays, PrependValueAndArray) {
    TypeParam a = Make<TypeParam>({1u, 2u});
    a.prepend(7u);
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{7, 1, 2}));
    // Prepending makes the capacity exactly the new count, 2 + 1 = 3, without adding the growth
    // step.
    EXPECT_EQ(a.nAlloc, 3);
    EXPECT_EQ(a.nGrowBy, 4); // the growth step is kept

    TypeParam b = Make<TypeParam>({9u, 8u});
    a.prepend(b);
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{9, 8, 7, 1, 2}));
    EXPECT_EQ(a.nAlloc, 5);
    // Source and target are the same array here, so its values have to survive the reallocation
    // that makes room for them.
    a.prepend(a);
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{9, 8, 7, 1, 2, 9, 8, 7, 1, 2}));

    TypeParam empty(0, 4);
    empty.prepend(5u);
    EXPECT_EQ(Values(empty), (std::vector<uint64_t>{5}));
}

TYPED_TEST(BothArrays, IndexSwapSetSizeClear) {
    TypeParam a = Make<TypeParam>({5u, 6u, 5u});
    EXPECT_EQ(a.index(5u, 0), 0);
    // The search begins at the given index and returns a position in the whole array: looking for
    // 5 from index 1 skips the one at 0 and finds 2.
    EXPECT_EQ(a.index(5u, 1), 2);
    EXPECT_EQ(a.index(6u, 2), -1);
    EXPECT_EQ(a.index(5u, a.nCount), -1);
    EXPECT_EQ(a.index(5u, -1), -1);
    EXPECT_EQ(a.index(4u, 0), -1);

    EXPECT_TRUE(a.swap(0, 1));
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{6, 5, 5}));
    EXPECT_FALSE(a.swap(0, 3));
    EXPECT_FALSE(a.swap(-1, 0));
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{6, 5, 5}));

    const int cap = a.nAlloc;
    // SetSize is bounded by the capacity and does not allocate; more room has to come from realloc
    // first.
    EXPECT_FALSE(a.SetSize(cap + 1));
    EXPECT_FALSE(a.SetSize(-1));
    EXPECT_EQ(a.nCount, 3);
    EXPECT_TRUE(a.SetSize(0)); // empties without freeing
    EXPECT_EQ(a.nCount, 0);
    EXPECT_EQ(a.nAlloc, cap);
    EXPECT_TRUE(a.SetSize(2));
    // Only the count had changed, so raising it again brings the old values back into view.
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{6, 5}));

    a.clear();
    EXPECT_EQ(a.nCount, 0);
    EXPECT_EQ(a.nAlloc, cap);
    // Runs to the capacity, not the count, because clear zeroes the reserved room as well.
    for (int i = 0; i < cap; ++i)
        EXPECT_EQ(a.pData[i], 0u);
}

TYPED_TEST(BothArrays, CompareCopyAndAssign) {
    TypeParam a = Make<TypeParam>({5u, 6u});
    TypeParam b(10, 1);
    b += 5u;
    b += 6u;
    // Equality depends on count and values alone; the two arrays differ in capacity and growth
    // step.
    EXPECT_TRUE(a.compare(b));
    TypeParam c = Make<TypeParam>({6u, 5u});
    EXPECT_FALSE(a.compare(c));
    EXPECT_FALSE(a.compare(Make<TypeParam>({5u})));
    EXPECT_TRUE(TypeParam(0, 1).compare(TypeParam(5, 2)));

    // Copy construction: count and capacity = the source's count, growth step kept.
    TypeParam copy(b);
    EXPECT_EQ(copy.nCount, 2);
    // The source has room for 10, but the copy gets only the 2 places in use.
    EXPECT_EQ(copy.nAlloc, 2);
    EXPECT_EQ(copy.nGrowBy, 1);
    EXPECT_TRUE(copy.compare(b));
    EXPECT_NE(copy.pData, b.pData);
    const TypeParam reservedOnly(7, 3);
    TypeParam emptyCopy(reservedOnly);
    // A source with reserved room but no values gives a copy without any storage.
    EXPECT_EQ(emptyCopy.pData, nullptr);
    EXPECT_EQ(emptyCopy.nAlloc, 0);

    // Assignment keeps the target's growth step.
    TypeParam target(3, 9);
    target = b;
    EXPECT_EQ(target.nGrowBy, 9);
    // The capacity follows the source's count, even down from 3 to 2.
    EXPECT_EQ(target.nAlloc, 2);
    EXPECT_TRUE(target.compare(b));
    // An assignment that freed its old storage before reading the source would lose the values
    // here.
    target = target; // self-assignment changes nothing
    EXPECT_TRUE(target.compare(b));
}

TYPED_TEST(BothArrays, AppendArraysAndOperatorPlus) {
    TypeParam a = Make<TypeParam>({1u, 2u});
    TypeParam empty(0, 4);
    a += empty;
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{1, 2}));
    a += Make<TypeParam>({3u, 4u});
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{1, 2, 3, 4}));
    // The array being read may be reallocated by the very append that reads it, so the old values
    // must be kept until they are copied.
    a += a; // doubles its content in order
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{1, 2, 3, 4, 1, 2, 3, 4}));

    TypeParam s = Make<TypeParam>({1u}) + Make<TypeParam>({2u, 3u});
    EXPECT_EQ(Values(s), (std::vector<uint64_t>{1, 2, 3}));
    // The result of + has a growth step of 16, not the operands' 4.
    EXPECT_EQ(s.nGrowBy, 16);
    TypeParam t = s + 4u;
    EXPECT_EQ(Values(t), (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(t.nGrowBy, 16);
    EXPECT_EQ(Values(s), (std::vector<uint64_t>{1, 2, 3}));
}

TYPED_TEST(BothArrays, ReallocKeepsValuesAndNeverShrinks) {
    TypeParam a = Make<TypeParam>({4u, 5u, 6u});
    const int cap = a.nAlloc;
    // A request below the current capacity counts as success and changes nothing.
    EXPECT_TRUE(a.realloc(1));
    EXPECT_EQ(a.nAlloc, cap);
    EXPECT_TRUE(a.realloc(cap + 10));
    // With the second argument left out the capacity is exactly the number asked for, with no
    // growth step on top.
    EXPECT_EQ(a.nAlloc, cap + 10);
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{4, 5, 6}));
    // Reserved room is writable by index.
    a.pData[cap + 9] = 77;
    // Raising the count does not clear the newly counted places, so the 77 written beyond the old
    // count is kept.
    EXPECT_TRUE(a.SetSize(cap + 10));
    EXPECT_EQ(a.pData[cap + 9], 77u);
}

// ---------------------------------------------------------------- growth rules

TEST(KTLintA, GrowthAddsTheStepOnce) {
    CKTLintA a(0, 4);
    a += 1u;
    // The new capacity is the needed count plus the step, 1 + 4 = 5; the next four values fit
    // without growing.
    EXPECT_EQ(a.nAlloc, 5);
    for (uint32_t i = 0; i < 4; ++i)
        a += i;
    EXPECT_EQ(a.nAlloc, 5);
    a += 9u; // full array of 5: 5 + 1 + 4
    EXPECT_EQ(a.nAlloc, 10);
    CKTLintA b(0, 4);
    b += Make<CKTLintA>({1u, 2u, 3u});
    EXPECT_EQ(b.nAlloc, 7);
}

TEST(KTLint64A, GrowthAddsTwiceTheStep) {
    CKTLint64A a(0, 4);
    a += uint64_t{1};
    // The needed count plus twice the step: 1 + 2 x 4 = 9.
    EXPECT_EQ(a.nAlloc, 9);
    for (uint64_t i = 0; i < 8; ++i)
        a += i;
    EXPECT_EQ(a.nAlloc, 9);
    a += uint64_t{9}; // full array of 9: 9 + 1 + 8
    EXPECT_EQ(a.nAlloc, 18);
    EXPECT_TRUE(a.realloc(20, false));
    EXPECT_EQ(a.nAlloc, 20);
    // Passing true adds the step once, 21 + 4 = 25, unlike an append, which adds it twice. With
    // false, the capacity above is just the 20 asked for.
    EXPECT_TRUE(a.realloc(21, true));
    EXPECT_EQ(a.nAlloc, 25);
    // Appending an array also adds twice the step: 3 needed + 2 x 4.
    CKTLint64A b(0, 4);
    b += Make<CKTLint64A>({uint64_t{1}, uint64_t{2}, uint64_t{3}});
    EXPECT_EQ(b.nAlloc, 11);
    EXPECT_EQ(Values(b), (std::vector<uint64_t>{1, 2, 3}));
}

// The 32-bit inputs have their top bit set: sign extension would turn 0xFFFFFFFF into 64 one bits.
// Both += and + are covered.
TEST(KTLint64A, ThirtyTwoBitValuesAreZeroExtended) {
    CKTLint64A a(0, 4);
    a += 0xFFFFFFFFu;
    a += uint64_t{0x100000000ull};
    CKTLint64A b = a + 0x80000000u;
    EXPECT_EQ(Values(b), (std::vector<uint64_t>{0xFFFFFFFFull, 0x100000000ull, 0x80000000ull}));
}

// ---------------------------------------------------------------- sorting

TEST(KTLint64A, CompareFunc) {
    EXPECT_EQ(CKTLint64A::CompareFunc(3, 3), 0);
    EXPECT_EQ(CKTLint64A::CompareFunc(4, 3), 1);
    EXPECT_EQ(CKTLint64A::CompareFunc(3, 4), -1);
    // Catches two wrong ways of comparing: as signed numbers 1 << 63 is negative, and the
    // difference cut to a 32-bit int is -1.
    EXPECT_EQ(CKTLint64A::CompareFunc(1ull << 63, 1), 1);
}

TEST(KTLint64A, DescendingSortOfThreeValues) {
    CKTLint64A a = Make<CKTLint64A>({uint64_t{3}, uint64_t{10}, uint64_t{1}});
    // Both bounds are inclusive, hence nCount - 1. The return value reports the direction, -1 for
    // descending and 1 for ascending.
    EXPECT_EQ(a.qsort(0, a.nCount - 1, false), -1);
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{10, 3, 1}));
    EXPECT_EQ(a.qsort(0, a.nCount - 1, true), 1);
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{1, 3, 10}));
}

// Compared as signed numbers, the two values with the top bit set would come before 0.
TEST(KTLint64A, LargeUnsignedValuesSortAsLarge) {
    const uint64_t big = (1ull << 63) + 5;
    CKTLint64A a = Make<CKTLint64A>({big, uint64_t{2}, ~uint64_t{0}, uint64_t{0}});
    a.qsort(0, a.nCount - 1, true);
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{0, 2, big, ~uint64_t{0}}));
}

TEST(KTLint64A, SortIgnoresTinyArraysAndBadRanges) {
    CKTLint64A one = Make<CKTLint64A>({uint64_t{5}});
    EXPECT_EQ(one.qsort(0, 0, true), 1);
    EXPECT_EQ(Values(one), (std::vector<uint64_t>{5}));
    CKTLint64A a = Make<CKTLint64A>({uint64_t{3}, uint64_t{2}, uint64_t{1}});
    // A range that leaves the array is ignored as a whole, not clipped to fit, so the values stay
    // unsorted.
    a.qsort(0, 3, true); // last outside the array
    a.qsort(-1, 2, true);
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{3, 2, 1}));
    a.qsort(1, 2, true); // only the sub-range
    EXPECT_EQ(Values(a), (std::vector<uint64_t>{3, 1, 2}));
}

// Every size through the small-range, partition and median-of-three paths, both directions,
// with many duplicates and sub-ranges, against std::sort.
TEST(KTLint64A, SortMatchesReferenceForManySizes) {
    std::mt19937_64 rng(99);
    // Takes each size from 2 to 40, then steps of 17 up to 295, to reach every path without a long
    // run.
    for (int n = 2; n <= 300; n += (n < 40 ? 1 : 17)) {
        for (int pass = 0; pass < 6; ++pass) {
            CKTLint64A a(0, 4);
            // Odd passes draw from 0 to 3 only, which fills the array with duplicates; even passes
            // use the full 64-bit range.
            const uint64_t range = (pass % 2) ? 4 : ~uint64_t{0};
            for (int i = 0; i < n; ++i)
                a += (range == ~uint64_t{0}) ? rng() : rng() % range;
            if (pass == 4) std::sort(a.pData, a.pData + n); // already sorted input
            // Taken before the array's own sort so that the reference works on the same input,
            // including values outside the sorted range.
            std::vector<uint64_t> want = Values(a);
            // Passes 0 and 3 sort downwards, one with full-range values and one with duplicates.
            const bool ascending = pass % 3 != 0;
            // Pass 5 sorts an inner part only: for n = 12 that is index 4 to 8.
            const int first = pass == 5 ? n / 3 : 0;
            const int last = pass == 5 ? n - 1 - n / 4 : n - 1;
            if (first >= last) continue;
            if (ascending)
                std::sort(want.begin() + first, want.begin() + last + 1);
            else
                std::sort(want.begin() + first, want.begin() + last + 1, std::greater<uint64_t>());
            a.qsort(first, last, ascending);
            // Compares the whole array, so a sort that writes outside first to last fails too.
            ASSERT_EQ(Values(a), want) << "n " << n << " pass " << pass;
        }
    }
}

} // namespace
