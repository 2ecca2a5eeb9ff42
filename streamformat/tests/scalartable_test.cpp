/*
 * Checks the scalar lookup tables: the published 7-bit scale-factor values, the sums of
 * neighbouring values built from them, and the lookups that pick an index for a number. Rounding
 * is judged by comparing twice the input with those sums, since 2x against a + b is the same test
 * as x against their midpoint. A table of 125 values rounds through QuickRound, the shorter ones
 * here by a linear rule, and the two part at exact halfway points: QuickRound goes up, the linear
 * rule goes down. Search reports a miss through an error flag that stays set until it is cleared.
 */
#include "streamformat/ScalarTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "streamformat/SfReport.h"
#include "testsupport/report_capture.h"

namespace {

// The 6-bit scale-factor table as published: every second entry of the 7-bit table.
const int kSixBit[63] = {1,       2,       2,       3,       3,       4,       6,       7,       10,
                         12,      16,      20,      26,      34,      44,      56,      72,      93,
                         120,     155,     200,     257,     331,     427,     550,     708,     912,
                         1175,    1514,    1950,    2512,    3236,    4169,    5370,    6918,    8913,
                         11482,   14791,   19055,   24547,   31623,   40738,   52481,   67608,   87096,
                         112202,  144544,  186209,  239883,  309030,  398107,  512861,  660693,  851138,
                         1096478, 1412538, 1819701, 2344229, 3019952, 3890451, 5011872, 6456542, 8317638};

// Entry i is the first table index whose sum with its right neighbour is at least i. The values
// start 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, so the sums start 2, 3, 4, 4, 4, 5, 6, 6, 7: i = 4 gives
// index 2 and i = 7 gives index 8.
const int kRmsArray[64] = {0,  0,  0,  1,  2,  5,  6,  8,  9,  10, 11, 11, 12, 12, 13, 14,
                           15, 15, 15, 16, 16, 16, 17, 17, 18, 18, 18, 19, 19, 19, 19, 20,
                           20, 20, 20, 21, 21, 21, 21, 22, 22, 22, 22, 22, 23, 23, 23, 23,
                           23, 23, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25};

// The braces zero the slots after the given values. Nothing checks the count against the room in
// dValues, so keep the lists short.
struct_ScalarTableInit MakeInit(const std::vector<double>& values) {
    struct_ScalarTableInit init{};
    init.nSize = static_cast<int>(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        init.dValues[i] = values[i];
    return init;
}

TEST(ScaleFactorTable, MatchesFormulaAndEveryPublishedValue) {
    ASSERT_EQ(ScaleFactor7BitInit.nSize, 125);
    for (int i = 0; i < 125; ++i)
        EXPECT_EQ(ScaleFactor7BitInit.dValues[i], std::round(std::pow(10.0, (2.0 + 1.1 * i) / 20.0))) << i;
    const double first[10] = {1, 1, 2, 2, 2, 2, 3, 3, 3, 4};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ScaleFactor7BitInit.dValues[i], first[i]);
    EXPECT_EQ(ScaleFactor7BitInit.dValues[122], 6456542.0);
    EXPECT_EQ(ScaleFactor7BitInit.dValues[123], 7328245.0);
    EXPECT_EQ(ScaleFactor7BitInit.dValues[124], 8317638.0);
    // Entry 2j has the exponent (2 + 2.2j) / 20, so the even entries form the 6-bit table, from j
    // = 0 up to entry 124 at j = 62.
    for (int j = 0; j < 63; ++j)
        EXPECT_EQ(ScaleFactor7BitInit.dValues[2 * j], kSixBit[j]) << j;
}

TEST(ScaleFactorTable, RmsArrayIsTheFirstIndexWithSumAtLeastI) {
    CScalarTable<int> t(&ScaleFactor7BitInit);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(rmsarray[i], kRmsArray[i]) << i;
        int first = 0;
        // Ends for all 64 inputs because the sums climb into the millions, far above 63.
        while (t.ptSums[first] < i)
            ++first;
        EXPECT_EQ(rmsarray[i], first) << i;
    }
}

TEST(ScalarTable, InitTableBuildsValuesSumsAndMax) {
    // Sums are taken from the stored values, after truncation: -2 + 1 gives -1, where the raw -2.7
    // + 1.9 = -0.8 would truncate to 0.
    const auto init = MakeInit({-2.7, 1.9, 3.0, 10.5});
    CScalarTable<int> t(&init);
    EXPECT_EQ(t.nSize, 4);
    EXPECT_EQ(t.GetMaxIndex(), 3);
    EXPECT_EQ(t.LookUp(0), -2); // truncated toward zero
    EXPECT_EQ(t.LookUp(1), 1);
    EXPECT_EQ(t.LookUp(3), 10);
    EXPECT_EQ(t.GetMaxValue(), 10);
    EXPECT_EQ(t.ptSums[0], -1);
    EXPECT_EQ(t.ptSums[2], 13);
    EXPECT_EQ(t.LookUp(4), 0); // outside: no read past the values
    EXPECT_EQ(t.LookUp(-1), 0);

    CScalarTable<float> f(&init);
    EXPECT_FLOAT_EQ(f.LookUp(0), -2.7f);
    EXPECT_FLOAT_EQ(f.GetMaxValue(), 10.5f);
    // Filling a table again returns its last index, 3, not the count of 4.
    EXPECT_EQ(f.InitTable(&init), 3);

    CScalarTable<int> empty;
    EXPECT_EQ(empty.nSize, 0);
    EXPECT_EQ(empty.ptValues, nullptr);
    EXPECT_EQ(empty.ptSums, nullptr);
    EXPECT_EQ(empty.CheckError(), 0);
}

// A miss returns 0, which is also a valid index, so a caller has to ask CheckError to tell them
// apart. Of two equal values the first is found: 2 stands at 1 and 2 and gives 1.
TEST(ScalarTable, SearchMissSetsErrorUntilCleared) {
    const auto init = MakeInit({1, 2, 2, 5});
    CScalarTable<int> t(&init);
    EXPECT_EQ(t.Search(2), 1);
    EXPECT_EQ(t.CheckError(), 0);
    EXPECT_EQ(t.Search(3), 0);
    EXPECT_EQ(t.CheckError(), 1);
    EXPECT_EQ(t.Search(5), 3);
    EXPECT_EQ(t.CheckError(), 1); // stays set
    t.ClearError();
    EXPECT_EQ(t.CheckError(), 0);
}

TEST(ScalarTable, RoundAndCeilOnATenValueTable) {
    const auto init = MakeInit({0, 1, 2, 4, 8, 16, 32, 64, 128, 256});
    CScalarTable<float> t(&init);
    struct Case {
        float x;
        int round;
        int ceil;
    };
    // A halfway number rounds down: 3.0 lies midway between 2 and 4 and gives index 2, while 3.1
    // gives 3. Ceil takes the first value not below the number, and both stop at the last index
    // for numbers above the table.
    const std::vector<Case> cases = {
        {-5.0f, 0, 0}, {0.0f, 0, 0},   {0.5f, 0, 1},   {0.6f, 1, 1},   {3.0f, 2, 3},   {3.1f, 3, 3},
        {6.0f, 3, 4},  {100.0f, 8, 8}, {192.0f, 8, 9}, {192.5f, 9, 9}, {300.0f, 9, 9}, {256.0f, 9, 9},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.Round(c.x), c.round) << c.x;
        EXPECT_EQ(t.Ceil(c.x), c.ceil) << c.x;
    }
    CScalarTable<int> ti(&init);
    EXPECT_EQ(ti.Round(193.0f), 9);
    EXPECT_EQ(ti.Ceil(1000.0f), 9);

    // Fewer than two values: nSize - 1.
    const auto one = MakeInit({7});
    CScalarTable<int> t1(&one);
    EXPECT_EQ(t1.Round(100.0f), 0);
    EXPECT_EQ(t1.Ceil(100.0f), 0);
}

TEST(ScalarTable, LoweredCountLimitsTheActiveEntries) {
    const auto init = MakeInit({0, 1, 2, 4, 8, 16, 32, 64, 128, 256});
    CScalarTable<int> t(&init);
    // The values past the new count are still stored but no longer take part: 64 sits at index 7,
    // yet Search misses it.
    t.nSize = 5;
    EXPECT_EQ(t.Round(1000.0f), 4);
    EXPECT_EQ(t.Ceil(1000.0f), 4);
    EXPECT_EQ(t.GetMaxIndex(), 4);
    EXPECT_EQ(t.Search(64), 0);
    EXPECT_EQ(t.CheckError(), 1);
}

TEST(QuickRound, HalfwayCasesAroundSum56) {
    CScalarTable<int> t(&ScaleFactor7BitInit);
    // Entries 24 and 25 are 26 and 30, sum 56. Twice 27.9 is 55.8, still below the sum, so the
    // lower index wins.
    EXPECT_EQ(t.QuickRound(27.9f), 24);
    EXPECT_EQ(t.QuickRound(28.0f), 25); // 2x equals the sum of entries 24 and 25
    EXPECT_EQ(t.Round(28.0f), 25);      // 125 values: Round goes through QuickRound
    // The linear rule would give the lower index at the exact halfway point.
    const auto copy = ScaleFactor7BitInit;
    auto shorter = copy;
    // One entry fewer takes Round off the QuickRound path while entries 24 and 25 stay the same.
    shorter.nSize = 124;
    CScalarTable<int> linear(&shorter);
    EXPECT_EQ(linear.Round(28.0f), 24);
}

TEST(QuickRound, AboveTheLastMidpointGives123) {
    CScalarTable<int> t(&ScaleFactor7BitInit);
    // The last two values add up to 15645883, so their midpoint is 7822941.5 and this number lies
    // just above it. The result is still 123, not 124. Doubling 3.0e9 below gives 6e9, more than a
    // 32-bit int can hold.
    EXPECT_EQ(t.QuickRound(7822942.0f), 123);
    EXPECT_EQ(t.QuickRound(9.0e6f), 123);
    EXPECT_EQ(t.QuickRound(3.0e9f), 123);
    EXPECT_EQ(t.QuickRound(7328245.0f), 123);
    EXPECT_EQ(t.QuickRound(-3.0f), 0); // negative numbers round to the first value
    EXPECT_EQ(t.QuickRound(0.0f), 0);
}

// Away from exact halfway points, QuickRound agrees with the linear rule everywhere below the
// last midpoint: through rmsarray for small numbers and the binary search above.
TEST(QuickRound, AgreesWithTheLinearRuleAwayFromHalfwayPoints) {
    CScalarTable<int> t(&ScaleFactor7BitInit);
    // The first index whose sum is at least twoX, else the last index.
    auto linear = [&](double twoX) {
        for (int i = 0; i < 124; ++i)
            if (twoX <= t.ptSums[i]) return i;
        return 124;
    };
    // The fixed seed gives the same numbers on each run.
    std::mt19937 rng(3);
    for (int n = 0; n < 20000; ++n) {
        // The first 2,000 rounds sweep 0 to 39, where rmsarray is used; the rest reach into the
        // range of the binary search. Twice a number ending in .25 or .75 ends in .5, so it can
        // never equal a whole sum. Below 900,000 a float holds such quarters exactly.
        const int whole = (n < 2000) ? n % 40 : static_cast<int>(rng() % 900000);
        const float x = static_cast<float>(whole) + ((n & 1) ? 0.25f : 0.75f);
        EXPECT_EQ(t.QuickRound(x), linear(2.0 * x)) << x;
    }
    // Exactly halfway (2x equal to a sum) gives the upper index, up to the last midpoint.
    for (int i = 0; i < 123; ++i) {
        // The largest sum used, 13784787, is below 2^24, so the float and its half are exact and
        // 2x hits the sum precisely. Adding 0.5 makes the linear rule pass that sum and name the
        // upper index.
        const float x = static_cast<float>(t.ptSums[i]) / 2.0f;
        EXPECT_EQ(t.QuickRound(x), linear(t.ptSums[i] + 0.5)) << i;
    }
}

TEST(ScalarTable, ShowTablePrintsValuesThenSums) {
    const auto init = MakeInit({1, 2, 4});
    CScalarTable<int> t(&init);
    testsupport::ReportCapture reports(g_sfReport);
    t.ShowTable();
    // Three values have two neighbour sums, 1 + 2 and 2 + 4, hence the second count of 2. Each row
    // ends with a space before its newline.
    EXPECT_EQ(reports.out, "Number of items = 3\n1 2 4 \nNumber of items = 2\n3 6 \n");
}

} // namespace
