#include "serverlib/SmpteCounter.h"
#include "timecode/TCmath.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Code thrown by the constructor, or -1 when it did not throw. The peak-bit-rate report catches
// a long, so the code must be thrown as exactly that type; anything else counts as -2.
long constructionError(int rate, const std::string& timecode) {
    try {
        SmpteCounter counter(rate, timecode);
    } catch (long e) {
        return e;
    } catch (...) {
        return -2;
    }
    return -1;
}

TEST(SmpteCounter, AdvanceToNextSecond) {
    const struct {
        int rate;
        const char* start;
        const char* next;
    } cases[] = {
        {4, "00:00:59;29", "00:01:00;02"},
        {4, "00:09:59;00", "00:10:00;00"},
        {4, "00:01:00;02", "00:01:01;00"},
        {6, "00:00:59;10", "00:01:00;02"},
        // only two numbers are skipped at 60 fps too
        {9, "00:00:59;00", "00:01:00;02"},
        {11, "00:00:59;59", "00:01:00;02"},
        {9, "00:59:59;00", "01:00:00;00"},
        {7, "23:59:59:00", "00:00:00:00"},
        {7, "00:00:59:29", "00:01:00:00"},
        {5, "00:00:59:29", "00:01:00:00"},
        {2, "00:59:59:23", "01:00:00:00"},
        {3, "09:59:59:24", "10:00:00:00"},
        {12, "12:34:56:59", "12:34:57:00"},
        {4, "23:59:59;29", "00:00:00;00"},
    };
    for (const auto& c : cases) {
        SmpteCounter counter(c.rate, c.start);
        EXPECT_EQ(counter.getValue(), c.start);
        counter.advanceToNextSecond();
        EXPECT_EQ(counter.getValue(), c.next) << "rate " << c.rate << " from " << c.start;
    }
}

TEST(SmpteCounter, ConstructionMakesSeparatorMatchRate) {
    EXPECT_EQ(SmpteCounter(4, "01:00:00:00").getValue(), "01:00:00;00");
    EXPECT_EQ(SmpteCounter(7, "01:00:00;00").getValue(), "01:00:00:00");
    EXPECT_EQ(SmpteCounter(11, "01:00:00:00").getValue(), "01:00:00;00");
    EXPECT_EQ(SmpteCounter(10, "01:00:00;00").getValue(), "01:00:00:00");
}

// The checks run in a fixed order: separator, rate, format, frames, seconds, minutes, hours,
// dropped frame number.
TEST(SmpteCounter, ValidationCodesInOrder) {
    const struct {
        int rate;
        const char* timecode;
        long error;
    } cases[] = {
        {7, "01:00:00:00", -1}, {0, "01:00:00:00", 1},
        {13, "01:00:00:00", 1}, {-1, "01:00:00:00", 1},
        {24, "01:00:00:00", 1}, {25, "01:00:00:00", 1},
        {30, "01:00:00:00", 1}, {50, "01:00:00:00", 1},
        {60, "01:00:00:00", 1}, {0, "xx:99:99:99", 1}, // the rate is checked before the format
        {0, "01:00:00.00", 2},                         // the separator is checked before the rate
        {7, "01-00:00:00", 2},  {7, "01:00-00:00", 2},
        {7, "1:00:00:00", 2},   {7, "01:00:00:000", 2},
        {7, "01:00:00:", 2},    {7, "", 2},
        {7, "0a:00:00:00", 2},  {7, "01:00:00:0 ", 2},
        {7, "99:99:99:99", 6}, // frames before seconds
        {7, "99:99:99:00", 5}, // seconds before minutes
        {7, "99:99:00:00", 4}, // minutes before hours
        {7, "99:00:00:00", 3},  {7, "24:00:00:00", 3},
        {7, "23:59:59:29", -1}, {7, "00:00:00:30", 6},
        {3, "00:00:00:25", 6},  {3, "00:00:00:24", -1},
        {2, "00:00:00:24", 6},  {12, "00:00:00:59", -1},
        {8, "00:00:00:50", 6},  {4, "00:01:00;01", 6},
        {4, "00:01:00;00", 6},  {4, "00:01:00;02", -1},
        {4, "00:10:00;00", -1}, {9, "00:01:00;01", 6},
        {9, "00:01:00;02", -1}, // two numbers dropped at 60 fps, not four
        {4, "00:61:00;00", 4},  // range checks come before the dropped-number check
    };
    for (const auto& c : cases) {
        EXPECT_EQ(constructionError(c.rate, c.timecode), c.error)
            << "rate " << c.rate << " \"" << c.timecode << '"';
    }
}

TEST(SmpteCounter, SetValueKeepsCounterOnFailure) {
    SmpteCounter counter(4, "01:02:03;04");
    EXPECT_EQ(counter.setValue("01:00:00:00"), 2); // the separator is not adjusted here
    EXPECT_EQ(counter.setValue("01:00:00;30"), 6);
    EXPECT_EQ(counter.setValue("01:00:60;00"), 5);
    EXPECT_EQ(counter.setValue("01:60:00;10"), 4);
    EXPECT_EQ(counter.setValue("24:00:00;10"), 3);
    EXPECT_EQ(counter.setValue("00:01:00;00"), 6);
    EXPECT_EQ(counter.getValue(), "01:02:03;04");
    EXPECT_EQ(counter.setValue("02:03:04;05"), 0);
    EXPECT_EQ(counter.getValue(), "02:03:04;05");
    counter.advanceToNextSecond();
    EXPECT_EQ(counter.getValue(), "02:03:05;00");
}

TEST(SmpteCounter, ThrowsALong) {
    EXPECT_THROW(SmpteCounter(0, "01:00:00:00"), long);
    EXPECT_THROW(SmpteCounter(7, "01:00:00.00"), long);
    EXPECT_THROW(SmpteCounter(4, "00:01:00;01"), long);
}

// validateFormat stores each count as soon as it has read it, also when a later check fails;
// only setValue puts the counts back.
TEST(SmpteCounter, ValidateFormatStoresCountsReadBeforeAFailure) {
    SmpteCounter counter(7, "01:02:03:04");
    EXPECT_EQ(counter.validateFormat("05:06:60:07"), 5); // frames read, seconds read and refused
    EXPECT_EQ(counter.getValue(), "01:02:60:07");
    SmpteCounter other(7, "01:02:03:04");
    EXPECT_EQ(other.validateFormat("05:06:07:30"), 6); // frames read and refused
    EXPECT_EQ(other.getValue(), "01:02:03:30");
    EXPECT_EQ(other.validateFormat("1:00:00:00"), 2); // nothing read
    EXPECT_EQ(other.getValue(), "01:02:03:30");
}

TEST(SmpteCounter, IncFramesDoesNotSkipDroppedNumbers) {
    SmpteCounter counter(4, "00:00:59;29");
    counter.incFrames();
    EXPECT_EQ(counter.getValue(), "00:01:00;00");
    counter.incFrames();
    EXPECT_EQ(counter.getValue(), "00:01:00;01");
}

class CounterDay : public ::testing::TestWithParam<int> {};

// At every rate code: steps frame by frame from 22:00 across midnight to 01:00, checking every
// value against the timecode formatting of the timecode arithmetic (no frame number skipped),
// then a whole day second by second against the drop-frame rule, ending back at midnight.
TEST_P(CounterDay, WholeDay) {
    const int rate = GetParam();
    const bool drop = rate == 4 || rate == 6 || rate == 9 || rate == 11;
    const int64_t fps = rate <= 2 ? 24 : rate == 3 ? 25 : rate <= 7 ? 30 : rate == 8 ? 50 : 60;
    const std::string midnight = drop ? "00:00:00;00" : "00:00:00:00";

    TCmath reference;
    reference.SetTimecodeRate(rate, 48000);
    const int64_t first = 22 * 3600 * fps;
    const int64_t last = 25 * 3600 * fps;
    SmpteCounter byFrame(rate, reference.Add(first));
    int failures = 0;
    for (int64_t frame = first; frame < last; ++frame) {
        const std::string value = byFrame.getValue();
        if (value != reference.Add(frame) && ++failures < 10)
            ADD_FAILURE() << "frame " << frame << " reads " << value << ", expected " << reference.Add(frame);
        byFrame.incFrames();
    }
    EXPECT_EQ(byFrame.getValue(), drop ? "01:00:00;00" : "01:00:00:00");

    SmpteCounter bySecond(rate, midnight);
    for (unsigned second = 1; second <= 86400; ++second) {
        bySecond.advanceToNextSecond();
        const unsigned s = second % 60;
        const unsigned m = second / 60 % 60;
        const unsigned h = second / 3600 % 24;
        const unsigned f = drop && s == 0 && m % 10 != 0 ? 2 : 0;
        char expected[16];
        std::snprintf(expected, sizeof expected, "%02u:%02u:%02u%c%02u", h, m, s, drop ? ';' : ':', f);
        if (bySecond.getValue() != expected && ++failures < 10)
            ADD_FAILURE() << "second " << second << " reads " << bySecond.getValue() << ", expected "
                          << expected;
    }
    EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(AllRateCodes, CounterDay, ::testing::Range(1, 13),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "code" + std::to_string(info.param);
                         });

} // namespace
