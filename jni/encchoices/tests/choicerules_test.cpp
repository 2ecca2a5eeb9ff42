// The choice rules: list and membership operations, code conversions, the query dispatch and
// every row of the per-destination rule tables, with expected lists written from the rule tables.
#include "jni/encchoices/internal/EncChoices.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using List = std::vector<int>;

// Fills v[0], v[1], ... in the order given and leaves the rest zero, so {6, 9, 1, 8} reads as
// range 6-9 with one exclusion, code 8. There is no bounds check: at most the 20 values a record
// holds may be passed.
ChoiceFilter rec(std::initializer_list<int> v) {
    ChoiceFilter f{};
    int i = 0;
    for (int x : v)
        f.v[i++] = x;
    return f;
}

// Runs filter() on a buffer eight entries longer than the room callers must provide, then checks
// that those spare entries still hold the sentinel. A write just past the room therefore fails the
// test instead of silently corrupting the stack.
List listOf(ChoiceFilter f) {
    int values[kChoiceListRoom + 8];
    for (int& v : values)
        v = -7; // sentinel: nothing beyond the room may be written
    // Starts at a value that no list can have, since an empty range gives 0.
    int count = -1;
    EXPECT_EQ(filter(f, values, &count), 0);
    for (int i = kChoiceListRoom; i < kChoiceListRoom + 8; ++i)
        EXPECT_EQ(values[i], -7);
    return List(values, values + count);
}

// Both ends are included; lo above hi gives an empty list.
List range(int lo, int hi) {
    List l;
    for (int c = lo; c <= hi; ++c)
        l.push_back(c);
    return l;
}

// Joins the parts as they stand, without sorting or dropping duplicates. Since filter() lists
// codes ascending, the parts have to be passed in ascending order for the comparison to hold.
List concat(std::initializer_list<List> parts) {
    List l;
    for (const List& p : parts)
        l.insert(l.end(), p.begin(), p.end());
    return l;
}

TEST(ChoiceFilterTest, ListsRangeWithoutExclusions) {
    // Range 6-9 minus code 8 leaves 6, 7 and 9.
    EXPECT_EQ(listOf(rec({6, 9, 1, 8})), (List{6, 7, 9}));
    // A lowest code above the highest is an empty range, not one to be swapped.
    EXPECT_EQ(listOf(rec({9, 6, 0})), List{});
    // Exclusions may come in any order and may hit both ends: 1-5 without 5 and 1 leaves 2, 3, 4.
    EXPECT_EQ(listOf(rec({1, 5, 2, 5, 1})), (List{2, 3, 4}));
    // Code 0 is a code like the others here, so the range 0-0 has one entry. The bit-rate lists
    // that contain 0 depend on this.
    EXPECT_EQ(listOf(rec({0, 0, 0})), (List{0}));
}

TEST(ChoiceFilterTest, MalformedRecordsStayInBounds) {
    // Exclusion count beyond 17: only v[3..19] are read; range clamped to the codes 0-31.
    ChoiceFilter f = rec({0, 1000, 1000});
    // Fills all 17 exclusion slots, so a count of 1000 taken at face value would read past the end
    // of the record.
    for (int i = 3; i < 20; ++i)
        f.v[i] = i - 3; // excludes 0..16
    // 1000 is clamped to 31 and the exclusions remove 0-16, which leaves the 15 codes 17-31.
    EXPECT_EQ(listOf(f), range(17, 31));
    // The low side is clamped as well: -50 becomes 0, and a count of -3 becomes 0 exclusions.
    EXPECT_EQ(listOf(rec({-50, 2, -3})), (List{0, 1, 2}));
    EXPECT_EQ(inBand(5, f), 0);
    EXPECT_EQ(inBand(16, f), 0);
    EXPECT_EQ(inBand(17, f), 1);
    // Unlike filter(), inBand() compares with the range as it stands in the record: 1000 is inside
    // 0-1000 although filter() would not list it.
    EXPECT_EQ(inBand(1000, f), 1);
}

// Both ends of the range belong to it (6 and 9 are in, 5 and 10 are out), and an exclusion removes
// only its own code: with 8 excluded, 9 stays in.
TEST(ChoiceFilterTest, InBand) {
    EXPECT_EQ(inBand(8, rec({6, 9, 1, 8})), 0);
    EXPECT_EQ(inBand(10, rec({6, 9, 0})), 0);
    EXPECT_EQ(inBand(6, rec({6, 9, 0})), 1);
    EXPECT_EQ(inBand(5, rec({6, 9, 0})), 0);
    EXPECT_EQ(inBand(9, rec({6, 9, 1, 8})), 1);
}

TEST(CodeConversionTest, SampleRatesAndBitRates) {
    const int hz[] = {44100, 48000, 88200, 96000, 192000};
    for (int code = 1; code <= 5; ++code) {
        int v = hz[code - 1];
        // The conversions return the result and also store it in place, so v is carried from one
        // call to the next: 44100 becomes 1, then 44100 again.
        EXPECT_EQ(sampleRate2enum(&v), code);
        EXPECT_EQ(v, code);
        EXPECT_EQ(enum2sampleRate(&v), hz[code - 1]);
        EXPECT_EQ(v, hz[code - 1]);
    }
    // Listed in code order, so entry code - 1 belongs to the code; for example 1509 is at index 18
    // and has code 19.
    const int kbps[] = {48,   64,   96,   128,  192,  255,  256,  318,  384,  447,  510,
                        639,  754,  768,  960,  1152, 1234, 1344, 1509, 2046, 2304, 2559,
                        2814, 3018, 3456, 3840, 4224, 4608, 4992, 5376, 5760};
    for (int code = 1; code <= 31; ++code) {
        int v = kbps[code - 1];
        EXPECT_EQ(bitRate2enum(&v), code);
        EXPECT_EQ(enum2bitRate(&v), kbps[code - 1]);
    }
    // Only exact table values have a code. 176400 is twice 88200 but not in the table, so it gives
    // 0 like the others, and the stored value is overwritten with 0 too.
    for (int value : {0, 32000, 1, -48000, 176400}) {
        int v = value;
        EXPECT_EQ(sampleRate2enum(&v), 0) << value;
        EXPECT_EQ(v, 0);
    }
    // 1510 is one above the table value 1509; there is no rounding to the nearest rate.
    for (int value : {0, 100, 1510, 6}) {
        int v = value;
        EXPECT_EQ(bitRate2enum(&v), 0) << value;
    }
    // 0 and 6 are the first codes outside the valid 1-5 on either side.
    for (int code : {0, 6, -1, 1000}) {
        int v = code;
        EXPECT_EQ(enum2sampleRate(&v), 0);
        EXPECT_EQ(v, 0);
    }
    // The bit-rate table is longer, so its first code past the end is 32.
    for (int code : {0, 32, -1}) {
        int v = code;
        EXPECT_EQ(enum2bitRate(&v), 0);
    }
}

// The destination has to be checked before anything is converted. 32000 Hz and 100 kbps have no
// code, so converting first would bring both back as 0 even though the query fails with 1.
TEST(DispatchTest, UnknownDestinationLeavesEverythingUntouched) {
    using Query = int (*)(int*, int*, int*);
    for (Query q : {EncChoices_GetStreamTypes, EncChoices_GetSampleRates, EncChoices_GetChLayouts,
                    EncChoices_GetBitRates}) {
        for (int dest : {0, 6, -1}) {
            int sel[5] = {dest, 2, 32000, 19, 100};
            int values[kChoiceListRoom] = {42};
            // An arbitrary marker; finding it unchanged proves that the failing query did not
            // write the count.
            int count = 99;
            EXPECT_EQ(q(sel, values, &count), 1);
            EXPECT_EQ(count, 99);
            EXPECT_EQ(values[0], 42);
            EXPECT_EQ(sel[2], 32000);
            EXPECT_EQ(sel[4], 100);
        }
    }
}

TEST(DispatchTest, RateWithoutCodeComesBackAsZero) {
    // 32000 has no code and comes back as 0, while 1509 goes to code 19 and back unchanged. The
    // layout query itself still succeeds, because a missing rate is no reason for it to reject
    // stream type 2 here. The same record is then passed on, so the second query already starts
    // with a rate of 0.
    int sel[5] = {1, 2, 32000, 19, 1509};
    int values[kChoiceListRoom];
    int count = 0;
    EXPECT_EQ(EncChoices_GetChLayouts(sel, values, &count), 0);
    EXPECT_EQ(sel[2], 0);
    EXPECT_EQ(sel[4], 1509);
    // The rules saw rate code 0: the bit-rate rule for the core then rejects the rate.
    EXPECT_EQ(EncChoices_GetBitRates(sel, values, &count), 3);
}

TEST(DispatchTest, DestinationListAndRecordConversion) {
    // Destination 9 is not rejected by this query, which lists the destinations to choose from and
    // so cannot require a valid one. The record is still converted: 44100 survives, 333 has no
    // code and becomes 0.
    int sel[5] = {9, 0, 44100, 0, 333};
    int values[kChoiceListRoom];
    int count = 0;
    EXPECT_EQ(EncChoices_GetDestFormats(sel, values, &count), 0);
    EXPECT_EQ(List(values, values + count), (List{1, 2, 3, 4, 5}));
    EXPECT_EQ(sel[2], 44100);
    EXPECT_EQ(sel[4], 0);
}

// One query of one selection and what the rule tables say it answers.
struct RuleCase {
    // In the order of the selection record, with the rate in Hz. Cases are initialized by
    // position, so reordering these members would change the meaning of the rows below.
    int dest, type, rate, layout, kbps;
    int (*query)(int*, int*, int*);
    // Expected return value; for anything but 0 the expected list is not looked at and is left
    // empty in the rows.
    int result;
    List expected;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to name the case in
// failure messages. It has to stay in the namespace of RuleCase, otherwise the parameter would be
// printed as raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << "dest " << c.dest << " type " << c.type << " rate " << c.rate << " layout " << c.layout;
}

// Carries no state; it only gives the suites below a common parameter type, so that each row runs
// through the same test body.
class RuleTableTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleTableTest, AnswersAsTheTableSays) {
    const RuleCase& c = GetParam();
    // The flag is process-wide and changes the layout lists of stream types 5 and 6, so it is
    // cleared here to keep the rows independent of the order in which tests run.
    EncChoices_Filter7xChLayouts(0);
    int sel[5] = {c.dest, c.type, c.rate, c.layout, c.kbps};
    int values[kChoiceListRoom];
    int count = -1;
    // An assertion that ends the test: after an unexpected result the count may still be -1 and
    // the values uninitialized, so they must not be read.
    ASSERT_EQ(c.query(sel, values, &count), c.result);
    if (c.result == 0) {
        EXPECT_EQ(List(values, values + count), c.expected);
    } else {
        // A rejected selection must leave the count unwritten.
        EXPECT_EQ(count, -1);
    }
}

constexpr auto ST = EncChoices_GetStreamTypes;
constexpr auto SR = EncChoices_GetSampleRates;
constexpr auto CL = EncChoices_GetChLayouts;
constexpr auto BR = EncChoices_GetBitRates;

// Holds the codes 6, 7, 9 and 10-19; code 8 is left out, as it is in the other layout lists here.
const List k2to19 = concat({{6, 7, 9}, range(10, 19)});
// Not every table rate from 255 to 1509: 256, 754 and 1234 are missing, since the rules that use
// these lists skip them. The three lists below are the same sequence with a higher first entry.
const List kFrom255 = {255, 318, 384, 447, 510, 639, 768, 960, 1152, 1344, 1509};
const List kFrom384 = {384, 447, 510, 639, 768, 960, 1152, 1344, 1509};
const List kFrom510 = {510, 639, 768, 960, 1152, 1344, 1509};
const List kFrom768 = {768, 960, 1152, 1344, 1509};

// Type, rate and layout do not need to be valid yet: zeros are accepted, and type 6 does not stop
// destination 2 from answering {1}. Destinations 1 and 2 share their rules but differ in this
// list.
INSTANTIATE_TEST_SUITE_P(StreamTypes, RuleTableTest,
                         ::testing::Values(RuleCase{1, 0, 0, 0, 0, ST, 0, {2, 3, 4, 5, 6}},
                                           RuleCase{2, 6, 0, 0, 0, ST, 0, {1}},
                                           RuleCase{3, 0, 0, 0, 0, ST, 0, {2, 3, 4}},
                                           RuleCase{4, 0, 0, 0, 0, ST, 0, {2, 4}},
                                           RuleCase{5, 0, 0, 0, 0, ST, 0, {1, 2, 3, 4, 5, 6}}));

// Result 2 marks a stream type without rates for the destination. The rate rule for destinations 1
// and 2 is wider than their stream type lists: type 1 is answered for destination 1 and type 6 for
// destination 2, though neither list offers it. For type 6, destination 5 lacks the 192000 that
// destination 1 has.
INSTANTIATE_TEST_SUITE_P(
    SampleRates, RuleTableTest,
    ::testing::Values(RuleCase{1, 1, 0, 0, 0, SR, 0, {48000}}, RuleCase{1, 2, 0, 0, 0, SR, 0, {48000}},
                      RuleCase{1, 3, 0, 0, 0, SR, 0, {96000}}, RuleCase{1, 4, 0, 0, 0, SR, 0, {48000}},
                      RuleCase{1, 5, 0, 0, 0, SR, 0, {48000, 96000}},
                      RuleCase{1, 6, 0, 0, 0, SR, 0, {48000, 96000, 192000}},
                      RuleCase{2, 6, 0, 0, 0, SR, 0, {48000, 96000, 192000}},
                      RuleCase{1, 7, 0, 0, 0, SR, 2, {}}, RuleCase{1, 0, 0, 0, 0, SR, 2, {}},
                      RuleCase{3, 1, 0, 0, 0, SR, 2, {}}, RuleCase{3, 2, 0, 0, 0, SR, 0, {48000}},
                      RuleCase{3, 3, 0, 0, 0, SR, 0, {96000}}, RuleCase{3, 4, 0, 0, 0, SR, 0, {48000}},
                      RuleCase{3, 5, 0, 0, 0, SR, 2, {}}, RuleCase{3, 6, 0, 0, 0, SR, 2, {}},
                      RuleCase{4, 1, 0, 0, 0, SR, 2, {}}, RuleCase{4, 2, 0, 0, 0, SR, 0, {44100, 88200}},
                      RuleCase{4, 3, 0, 0, 0, SR, 2, {}}, RuleCase{4, 4, 0, 0, 0, SR, 0, {44100}},
                      RuleCase{4, 5, 0, 0, 0, SR, 2, {}}, RuleCase{4, 6, 0, 0, 0, SR, 2, {}},
                      RuleCase{5, 1, 0, 0, 0, SR, 0, {48000}}, RuleCase{5, 2, 0, 0, 0, SR, 0, {48000}},
                      RuleCase{5, 3, 0, 0, 0, SR, 0, {96000}}, RuleCase{5, 4, 0, 0, 0, SR, 0, {48000}},
                      RuleCase{5, 5, 0, 0, 0, SR, 0, {48000, 96000}},
                      RuleCase{5, 6, 0, 0, 0, SR, 0, {48000, 96000}}));

// The layout list can depend on the rate. For destination 1, type 5 gains 6, 7 and 9 at 96000, and
// type 6 shrinks to k2to19 at 192000, where destination 5 keeps the full list. For destination 4,
// type 2 is narrowed only at 88200; 32000, which has no code, gets the same list as 44100.
INSTANTIATE_TEST_SUITE_P(
    ChLayouts, RuleTableTest,
    ::testing::Values(
        RuleCase{1, 1, 48000, 0, 0, CL, 0, {1, 2, 3}}, RuleCase{1, 2, 48000, 0, 0, CL, 0, k2to19},
        RuleCase{1, 3, 96000, 0, 0, CL, 0, concat({{4, 6, 7, 9}, range(10, 21)})},
        RuleCase{1, 4, 48000, 0, 0, CL, 0, {20, 21, 22, 23}},
        RuleCase{1, 5, 48000, 0, 0, CL, 0, range(10, 31)},
        RuleCase{1, 5, 96000, 0, 0, CL, 0, concat({{6, 7, 9}, range(10, 31)})},
        RuleCase{1, 6, 192000, 0, 0, CL, 0, k2to19},
        RuleCase{1, 6, 48000, 0, 0, CL, 0, concat({{4, 6, 7, 9}, range(10, 31)})},
        RuleCase{2, 6, 96000, 0, 0, CL, 0, concat({{4, 6, 7, 9}, range(10, 31)})},
        RuleCase{1, 9, 48000, 0, 0, CL, 2, {}}, RuleCase{3, 1, 48000, 0, 0, CL, 2, {}},
        RuleCase{3, 2, 48000, 0, 0, CL, 0, concat({{4, 5, 6, 7, 9}, range(10, 19)})},
        RuleCase{3, 3, 96000, 0, 0, CL, 0, concat({{4, 5, 6, 7, 9}, range(10, 21)})},
        RuleCase{3, 4, 48000, 0, 0, CL, 0, {20, 21, 22, 23}}, RuleCase{3, 5, 48000, 0, 0, CL, 2, {}},
        RuleCase{3, 6, 48000, 0, 0, CL, 2, {}}, RuleCase{4, 1, 44100, 0, 0, CL, 2, {}},
        RuleCase{4, 2, 88200, 0, 0, CL, 0, {6, 7, 9}}, RuleCase{4, 2, 44100, 0, 0, CL, 0, k2to19},
        RuleCase{4, 2, 32000, 0, 0, CL, 0, k2to19}, RuleCase{4, 3, 96000, 0, 0, CL, 2, {}},
        RuleCase{4, 4, 44100, 0, 0, CL, 0, {20, 21, 22, 23}}, RuleCase{4, 5, 48000, 0, 0, CL, 2, {}},
        RuleCase{4, 6, 48000, 0, 0, CL, 2, {}}, RuleCase{5, 1, 48000, 0, 0, CL, 0, {1, 2, 3}},
        RuleCase{5, 2, 48000, 0, 0, CL, 0, k2to19},
        RuleCase{5, 3, 96000, 0, 0, CL, 0, concat({{4, 6, 7, 9}, range(10, 21)})},
        RuleCase{5, 4, 48000, 0, 0, CL, 0, {20, 21, 22, 23}},
        RuleCase{5, 5, 48000, 0, 0, CL, 0, range(10, 31)},
        RuleCase{5, 5, 96000, 0, 0, CL, 0, concat({{6, 7, 9}, range(10, 31)})},
        RuleCase{5, 6, 48000, 0, 0, CL, 0, concat({{4, 6, 7, 9}, range(10, 31)})},
        RuleCase{5, 6, 192000, 0, 0, CL, 0, concat({{4, 6, 7, 9}, range(10, 31)})}));

// Rows with both a bad rate and a bad layout pin down the order of the checks: 44100 with layout 8
// gives 3 for type 2 but 4 for type 5. Type 5 with layout 7 at 48000 gives 3, not 4, because that
// layout is allowed at 96000. For destination 5, type 6, some layouts (7, 18, 19, 24) also list 0,
// which is code 0 itself and not an error; the same layouts 19 and 24 show how the list differs
// from plain kFrom768.
INSTANTIATE_TEST_SUITE_P(
    BitRatesBluRayAndDECE, RuleTableTest,
    ::testing::Values(
        // Core: rate first, then layout.
        RuleCase{1, 2, 44100, 7, 0, BR, 3, {}}, RuleCase{1, 2, 44100, 8, 0, BR, 3, {}},
        RuleCase{1, 2, 48000, 8, 0, BR, 4, {}}, RuleCase{1, 2, 48000, 4, 0, BR, 4, {}},
        RuleCase{1, 2, 48000, 6, 0, BR, 0, kFrom255}, RuleCase{1, 2, 48000, 9, 0, BR, 0, kFrom255},
        RuleCase{1, 2, 48000, 11, 0, BR, 0, kFrom384}, RuleCase{1, 2, 48000, 16, 0, BR, 0, kFrom510},
        RuleCase{1, 2, 48000, 19, 0, BR, 0, kFrom768}, RuleCase{5, 2, 48000, 21, 0, BR, 0, kFrom768},
        RuleCase{1, 2, 48000, 22, 0, BR, 4, {}},
        // Core with 96 kHz extension.
        RuleCase{1, 3, 48000, 7, 0, BR, 3, {}}, RuleCase{1, 3, 96000, 8, 0, BR, 4, {}},
        RuleCase{1, 3, 96000, 4, 0, BR, 0, kFrom384}, RuleCase{5, 3, 96000, 5, 0, BR, 0, kFrom384},
        RuleCase{1, 3, 96000, 7, 0, BR, 0, kFrom768},
        RuleCase{1, 3, 96000, 12, 0, BR, 0, {960, 1152, 1344, 1509}},
        RuleCase{1, 3, 96000, 15, 0, BR, 0, {1344, 1509}}, RuleCase{1, 3, 96000, 20, 0, BR, 0, {1509}},
        RuleCase{1, 3, 96000, 23, 0, BR, 0, {1509}}, RuleCase{1, 3, 96000, 24, 0, BR, 4, {}},
        // Extended surround: layout first, then rate.
        RuleCase{1, 4, 44100, 19, 0, BR, 4, {}}, RuleCase{1, 4, 44100, 20, 0, BR, 3, {}},
        RuleCase{1, 4, 48000, 23, 0, BR, 0, kFrom768}, RuleCase{5, 4, 48000, 21, 0, BR, 0, kFrom768},
        // Lossy extensions.
        RuleCase{1, 5, 48000, 7, 0, BR, 3, {}}, RuleCase{1, 5, 48000, 8, 0, BR, 4, {}},
        RuleCase{1, 5, 44100, 8, 0, BR, 4, {}}, RuleCase{1, 5, 44100, 19, 0, BR, 3, {}},
        RuleCase{1, 5, 48000, 4, 0, BR, 4, {}}, RuleCase{1, 5, 48000, 10, 0, BR, 0, {2046, 2304}},
        RuleCase{1, 5, 48000, 17, 0, BR, 0, {2046, 2304, 2559, 2814, 3018}},
        RuleCase{1, 5, 48000, 18, 0, BR, 0, {2046, 2304, 2559, 2814, 3018, 3456, 3840}},
        RuleCase{1, 5, 48000, 22, 0, BR, 0, {2046, 2304, 2559, 2814, 3018, 3456, 3840, 4224, 4608}},
        RuleCase{
            5, 5, 48000, 31, 0, BR, 0, {2046, 2304, 2559, 2814, 3018, 3456, 3840, 4224, 4608, 4992, 5376}},
        RuleCase{1, 5, 96000, 9, 0, BR, 0, {2046}},
        RuleCase{1, 5, 96000, 13, 0, BR, 0, {2046, 2304, 2559, 2814, 3018}},
        RuleCase{1, 5, 96000, 14, 0, BR, 0, {2046, 2304, 2559, 2814, 3018, 3456, 3840, 4224}},
        RuleCase{1, 5, 96000, 21, 0, BR, 0, {2046, 2304, 2559, 2814, 3018, 3456, 3840, 4224}},
        RuleCase{1, 5, 96000, 23, 0, BR, 0, {2046, 2304, 2559, 2814, 3018, 3456, 3840, 4224}},
        RuleCase{1, 5, 96000, 24, 0, BR, 0, {2559, 2814, 3018, 3456, 3840, 4224, 4608, 4992, 5376, 5760}},
        // Low bit rate, any rate.
        RuleCase{1, 1, 0, 1, 0, BR, 0, {48, 64, 96}}, RuleCase{2, 1, 44100, 2, 0, BR, 0, {64, 96, 128, 192}},
        RuleCase{1, 1, 48000, 3, 0, BR, 0, {192, 256}}, RuleCase{1, 1, 48000, 4, 0, BR, 4, {}},
        RuleCase{5, 1, 48000, 1, 0, BR, 0, {48, 64, 96, 128}},
        RuleCase{5, 1, 48000, 2, 0, BR, 0, {64, 96, 128, 192, 256}},
        RuleCase{5, 1, 48000, 3, 0, BR, 0, {192, 256, 318, 384, 447, 510}},
        RuleCase{5, 1, 48000, 0, 0, BR, 4, {}},
        // Lossless, any rate.
        RuleCase{1, 6, 192000, 4, 0, BR, 0, {192, 255, 318, 384, 447, 510, 639, 768}},
        RuleCase{5, 6, 48000, 5, 0, BR, 0, {192, 255, 318, 384, 447, 510, 639, 768}},
        RuleCase{1, 6, 48000, 6, 0, BR, 0, kFrom255}, RuleCase{1, 6, 48000, 9, 0, BR, 0, kFrom255},
        RuleCase{5, 6, 48000, 7, 0, BR, 0, concat({{0}, kFrom255})},
        RuleCase{5, 6, 48000, 9, 0, BR, 0, kFrom255}, RuleCase{1, 6, 48000, 13, 0, BR, 0, kFrom384},
        RuleCase{5, 6, 48000, 10, 0, BR, 0, kFrom384}, RuleCase{1, 6, 48000, 14, 0, BR, 0, kFrom510},
        RuleCase{5, 6, 48000, 17, 0, BR, 0, kFrom510}, RuleCase{1, 6, 48000, 19, 0, BR, 0, kFrom768},
        RuleCase{5, 6, 48000, 19, 0, BR, 0, concat({{0}, kFrom768})},
        RuleCase{5, 6, 48000, 18, 0, BR, 0, concat({{0}, kFrom768})},
        RuleCase{5, 6, 48000, 20, 0, BR, 0, kFrom768}, RuleCase{1, 6, 48000, 23, 0, BR, 0, kFrom768},
        RuleCase{1, 6, 48000, 31, 0, BR, 0, kFrom768},
        RuleCase{5, 6, 48000, 24, 0, BR, 0, concat({{0}, kFrom768})}, RuleCase{1, 6, 48000, 8, 0, BR, 4, {}},
        RuleCase{1, 6, 48000, 1, 0, BR, 4, {}}, RuleCase{1, 7, 48000, 19, 0, BR, 2, {}},
        RuleCase{5, 0, 48000, 19, 0, BR, 2, {}}));

// Few settings are checked here. Destination 3 rejects types 1 and 6, but type 4 ignores the
// layout, so even 99 is answered. Destination 4 gives 1234 for each of its rows, including types 0
// and 6, for which a sample-rate query returns 2. The layout decides between one and two rates:
// with 19, type 2 gets both and type 3 only 1509.
INSTANTIATE_TEST_SUITE_P(
    BitRatesDVDAndMusicDisc, RuleTableTest,
    ::testing::Values(RuleCase{3, 2, 0, 19, 0, BR, 0, {754, 1509}}, RuleCase{3, 2, 0, 4, 0, BR, 0, {754}},
                      RuleCase{3, 2, 0, 5, 0, BR, 0, {754}}, RuleCase{3, 3, 0, 19, 0, BR, 0, {1509}},
                      RuleCase{3, 3, 0, 7, 0, BR, 0, {754, 1509}},
                      RuleCase{3, 3, 0, 5, 0, BR, 0, {754, 1509}},
                      RuleCase{3, 4, 0, 99, 0, BR, 0, {754, 1509}}, RuleCase{3, 1, 0, 2, 0, BR, 2, {}},
                      RuleCase{3, 6, 0, 19, 0, BR, 2, {}}, RuleCase{4, 6, 0, 0, 0, BR, 0, {1234}},
                      RuleCase{4, 2, 44100, 7, 0, BR, 0, {1234}}, RuleCase{4, 0, 1, 1, 1, BR, 0, {1234}}));

TEST(SevenXFilterTest, DropsSevenXLayoutsOfTypes5And6Only) {
    EncChoices_Filter7xChLayouts(1);
    EXPECT_EQ(filter7xChLayoutsEnabled(), 1);
    int values[kChoiceListRoom];
    int count = 0;
    int bd6[5] = {1, 6, 48000, 0, 0};
    ASSERT_EQ(EncChoices_GetChLayouts(bd6, values, &count), 0);
    // The list without the flag is 4, 6, 7, 9 and 10-31; taking out 24-27, 29 and 30 leaves 28 and
    // 31 as the only codes above 23.
    EXPECT_EQ(List(values, values + count), concat({{4, 6, 7, 9}, range(10, 23), {28, 31}}));
    int bd5[5] = {1, 5, 48000, 0, 0};
    ASSERT_EQ(EncChoices_GetChLayouts(bd5, values, &count), 0);
    EXPECT_EQ(List(values, values + count), concat({range(10, 23), {28, 31}}));
    int dece6[5] = {5, 6, 96000, 0, 0};
    ASSERT_EQ(EncChoices_GetChLayouts(dece6, values, &count), 0);
    EXPECT_EQ(List(values, values + count), concat({{4, 6, 7, 9}, range(10, 23), {28, 31}}));
    // Type 3 must give its usual list although the flag is still set.
    int bd3[5] = {1, 3, 96000, 0, 0};
    ASSERT_EQ(EncChoices_GetChLayouts(bd3, values, &count), 0);
    EXPECT_EQ(List(values, values + count), concat({{4, 6, 7, 9}, range(10, 21)}));
    // Puts the process-wide flag back to its value at load, so that later layout queries see
    // complete lists.
    EncChoices_Filter7xChLayouts(0);
    EXPECT_EQ(filter7xChLayoutsEnabled(), 0);
}

} // namespace
