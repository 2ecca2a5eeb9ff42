/*
 * Checks a timecode converter through its public calls, which turn timecode text, frame numbers
 * and sample positions into one another. A table of thirteen rate codes drives a walk through all
 * labels of a day, a round trip at several sample clocks and the checks of names and codes. The
 * remaining tests pin worked figures, rounding, result codes and the state left after a refused
 * rate. A converter needs its rate set before the figures mean anything, and its sample clock too
 * wherever samples or milliseconds are read. It also keeps the last position and a sticky asterisk
 * flag, so the order of calls within a test matters.
 */
#include "timecode/TCmath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Overwrites the digits of a fixed 11-character template, so each field must stay below 100. Only
// the separator at index 8 depends on the drop flag: format(1, 2, 3, 4, true) gives "01:02:03;04".
std::string format(unsigned h, unsigned m, unsigned s, unsigned f, bool drop) {
    std::string t = "00:00:00:00";
    t[0] = static_cast<char>('0' + h / 10);
    t[1] = static_cast<char>('0' + h % 10);
    t[3] = static_cast<char>('0' + m / 10);
    t[4] = static_cast<char>('0' + m % 10);
    t[6] = static_cast<char>('0' + s / 10);
    t[7] = static_cast<char>('0' + s % 10);
    t[9] = static_cast<char>('0' + f / 10);
    t[10] = static_cast<char>('0' + f % 10);
    if (drop) t[8] = ';';
    return t;
}

// Catches only a const char*; an exception of another type would escape and fail the calling test.
// The text is returned as a std::string, so callers compare characters and not pointers.
std::string thrownText(TCmath& tc, int code) {
    try {
        tc.SetTimecodeRate(code);
    } catch (const char* e) {
        return e;
    }
    return "(nothing thrown)";
}

std::string thrownText(TCmath& tc, const std::string& name) {
    try {
        tc.SetTimecodeRate(name);
    } catch (const char* e) {
        return e;
    }
    return "(nothing thrown)";
}

// One expected row per rate code. The nominal fps and the slow flag are separate: 29.97 is 30
// frames per second with the 1000/1001 ratio, and the ratio does not change how frames are
// numbered.
struct RateRow {
    int code;
    const char* rate; // GetTimecodeRate()
    int fps;          // nominal frames per second
    bool drop;
    bool slow; // 1000/1001
    // Number of valid labels between 00:00:00:00 and the end of hour 23, not the frames that fit
    // in 86400 real seconds. That is why 29.97 and 30 share a figure.
    uint64_t framesPerDay;
};

// Drop rates skip numbers in 54 of the 60 minutes of an hour. At 30 fps that is 54 * 2 = 108 an
// hour, so a day holds 2592000 - 2592 = 2589408 frames; at 60 fps it is 54 * 4 = 216 an hour,
// leaving 5184000 - 5184 = 5178816.
const RateRow kRows[] = {
    {0, "not indicated, 30 assumed", 30, false, false, 30ull * 86400},
    {1, "23.976", 24, false, true, 24ull * 86400},
    {2, "24", 24, false, false, 24ull * 86400},
    {3, "25", 25, false, false, 25ull * 86400},
    {4, "29.97 DROP", 30, true, true, 30ull * 86400 - 24 * 108},
    {5, "29.97", 30, false, true, 30ull * 86400},
    {6, "30 DROP", 30, true, false, 30ull * 86400 - 24 * 108},
    {7, "30", 30, false, false, 30ull * 86400},
    {8, "50", 50, false, false, 50ull * 86400},
    {9, "59.94 DROP", 60, true, true, 60ull * 86400 - 24 * 216},
    {10, "59.94", 60, false, true, 60ull * 86400},
    {11, "60 DROP", 60, true, false, 60ull * 86400 - 24 * 216},
    {12, "60", 60, false, false, 60ull * 86400},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of RateRow.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const RateRow& row, std::ostream* os) {
    *os << "rate code " << row.code;
}

class FullDay : public ::testing::TestWithParam<RateRow> {};

// Walks every timecode of a 24-hour day in order. The valid ones must get consecutive frame
// numbers, format back unchanged, and survive the samples round trip; the invalid ones at drop
// rates must be exactly the dropped frame numbers.
TEST_P(FullDay, EveryValidTimecodeRoundTrips) {
    const RateRow row = GetParam();
    TCmath tc;
    tc.SetTimecodeRate(row.code, 48000);
    const unsigned dropped = row.drop ? (row.fps > 30 ? 4u : 2u) : 0u;
    // Number the next valid label must have. It grows only at the end of the innermost loop, which
    // dropped labels never reach.
    uint64_t expected = 0;
    // Counts each mismatch, but only the first nine print a message, so a broken rate does not
    // flood the log with millions of lines. The check after the loops still fails on the full
    // count.
    uint64_t failures = 0;
    for (unsigned h = 0; h < 24; ++h) {
        for (unsigned m = 0; m < 60; ++m) {
            for (unsigned s = 0; s < 60; ++s) {
                for (unsigned f = 0; f < static_cast<unsigned>(row.fps); ++f) {
                    const std::string t = format(h, m, s, f, row.drop);
                    // Minutes 0, 10, 20, 30, 40 and 50 keep all their numbers. At code 4,
                    // 00:01:00;00 and 00:01:00;01 are dropped while 00:10:00;00 is valid.
                    const bool isDropped = s == 0 && m % 10 != 0 && f < dropped;
                    const int check = tc.CheckTimecode(t);
                    if (isDropped) {
                        if (check != 2 && ++failures < 10) ADD_FAILURE() << t << " checks as " << check;
                        // Leaves expected as it is, so the numbering closes over the gap: at code
                        // 4, 00:00:59;29 is frame 1799 and the next valid label, 00:01:00;02, is
                        // 1800.
                        continue;
                    }
                    if (check != 0 && ++failures < 10) ADD_FAILURE() << t << " checks as " << check;
                    const uint64_t frames = tc.TimecodeToFrames(t);
                    if (frames != expected && ++failures < 10)
                        ADD_FAILURE() << t << " is frame " << frames << ", expected " << expected;
                    const std::string back = tc.FramesToTimecode(static_cast<int64_t>(frames));
                    if (back != t && ++failures < 10) ADD_FAILURE() << t << " formats back as " << back;
                    // Taken by value, because the converter returns a reference to its own record
                    // and later conversions overwrite that.
                    const Position p = tc.FramesToSamples(static_cast<int64_t>(frames));
                    if (tc.SamplesToFrames(p) != frames && ++failures < 10)
                        ADD_FAILURE() << t << " does not survive the samples round trip";
                    ++expected;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0u);
    // Compares the walk with the closed formula in the table, which would also expose a wrong rule
    // for dropped labels in this loop.
    EXPECT_EQ(expected, row.framesPerDay);
    // One day later the count wraps to midnight.
    EXPECT_EQ(tc.FramesToTimecode(static_cast<int64_t>(row.framesPerDay)), format(0, 0, 0, 0, row.drop));
}

INSTANTIATE_TEST_SUITE_P(AllRateCodes, FullDay, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<RateRow>& info) {
                             // GoogleTest allows only letters, digits and underscores in this
                             // suffix, so the code is used and not a rate name such as "29.97
                             // DROP".
                             return "code" + std::to_string(info.param.code);
                         });

// Timecode to samples and back to a timecode, the path the container chunk takes.
TEST(TCmath, TimecodeSamplesRoundTripAtSeveralClocks) {
    const char* clocks[] = {"44100", "48000", "88200", "96000", "192000"};
    for (const RateRow& row : kRows) {
        for (const char* c : clocks) {
            TCmath tc;
            tc.SetTimecodeRate(row.code, static_cast<uint32_t>(std::stoul(c)));
            // The labels must be valid at all thirteen rates. Minute 19 drops numbers, and frame 4
            // is the first one that exists there at the 60 fps drop rates, where 0 to 3 are
            // skipped. The fourth label is the last frame of the day, such as 23:59:59;29 at code
            // 4.
            for (const std::string& t :
                 {format(0, 0, 0, 0, row.drop), format(1, 2, 3, 4, row.drop), format(10, 0, 0, 0, row.drop),
                  format(23, 59, 59, row.fps - 1, row.drop), format(12, 19, 0, 4, row.drop)}) {
                const Position p = tc.TimecodeToSamples(t);
                EXPECT_EQ(tc.SamplesToTimecode(p, false), t) << "code " << row.code << " clock " << c;
                // This overload takes the same position in pieces, with the remainder last, and
                // must agree with the one that takes a Position.
                EXPECT_EQ(tc.SamplesToTimecode(p.samples, false, p.remainder), t);
            }
        }
    }
}

// The expected figures follow from 1800 numbers a minute: ten minutes hold 18000 - 9 * 2 = 17982
// frames, and an hour holds six times that, 107892.
TEST(TCmath, Code4DropFrameFigures) {
    TCmath tc;
    tc.SetTimecodeRate(4, 48000);
    EXPECT_EQ(tc.CheckTimecode("00:01:00;00"), 2);
    EXPECT_EQ(tc.CheckTimecode("00:01:00;01"), 2);
    EXPECT_EQ(tc.CheckTimecode("00:01:00;02"), 0);
    EXPECT_EQ(tc.CheckTimecode("00:10:00;00"), 0);
    EXPECT_EQ(tc.TimecodeToFrames("00:01:00;02"), 1800u);
    EXPECT_EQ(tc.TimecodeToFrames("00:10:00;00"), 17982u);
    EXPECT_EQ(tc.TimecodeToFrames("01:00:00;00"), 107892u);
    EXPECT_EQ(tc.FramesToTimecode(1800), "00:01:00;02");
    EXPECT_EQ(tc.FramesToTimecode(1799), "00:00:59;29");
    EXPECT_EQ(tc.FramesToTimecode(17982), "00:10:00;00");
    EXPECT_EQ(tc.FramesToTimecode(107892), "01:00:00;00");
    // A dropped number reads as frame 0, like every invalid timecode.
    EXPECT_EQ(tc.TimecodeToFrames("00:01:00;00"), 0u);
}

// Same scheme with four numbers dropped: a full minute holds 3600 frames and ten minutes hold
// 36000 - 9 * 4 = 35964.
TEST(TCmath, Code9DropsFourNumbersPerMinute) {
    TCmath tc;
    tc.SetTimecodeRate(9, 48000);
    EXPECT_EQ(tc.CheckTimecode("00:01:00;02"), 2);
    EXPECT_EQ(tc.CheckTimecode("00:01:00;03"), 2);
    EXPECT_EQ(tc.CheckTimecode("00:01:00;04"), 0);
    EXPECT_EQ(tc.TimecodeToFrames("00:01:00;04"), 3600u);
    EXPECT_EQ(tc.FramesToTimecode(3599), "00:00:59;59");
    EXPECT_EQ(tc.FramesToTimecode(3600), "00:01:00;04");
    EXPECT_EQ(tc.TimecodeToFrames("00:10:00;00"), 35964u);
    EXPECT_EQ(tc.FramesToTimecode(35964), "00:10:00;00");
}

TEST(TCmath, Code5SamplesAt48k) {
    TCmath tc;
    tc.SetTimecodeRate(5, 48000);
    const Position p = tc.FramesToSamples(1);
    // One frame is 48000 * 1001 / 30000 = 1601.6 samples, so the count rounds up to 1602.
    EXPECT_EQ(p.samples, 1602u);
    // The remainder belongs to the unrounded division: 48048000 = 1601 * 30000 + 18000. It stays
    // 18000 although the sample count was rounded up.
    EXPECT_EQ(p.remainder, 18000u);
    EXPECT_EQ(tc.SamplesToFrames(p), 1u);
    // 1602 samples last 33.375 ms, which rounds down to 33.
    EXPECT_EQ(tc.GetTimeMS(), 33u);
    // 30 frames at 29.97 last 1.001 s.
    tc.FramesToSamples(30);
    EXPECT_EQ(tc.GetTimeMS(), 1001u);
}

TEST(TCmath, FramesToSamplesRoundsHalfUpAndKeepsRemainder) {
    TCmath tc;
    // 40 frames at 23.976 and 44100 Hz are exactly 73573.5 samples.
    tc.SetTimecodeRate(1, 44100);
    const Position half = tc.FramesToSamples(40);
    EXPECT_EQ(half.samples, 73574u);
    // The divisor at this rate is 24000, so 12000 is exactly one half, the smallest remainder that
    // rounds up.
    EXPECT_EQ(half.remainder, 12000u);
    EXPECT_EQ(tc.SamplesToFrames(half), 40u);
    // 1 frame: 1839.3375 samples, rounded down.
    const Position down = tc.FramesToSamples(1);
    EXPECT_EQ(down.samples, 1839u);
    // 44100 * 1001 = 1839 * 24000 + 8100, and 8100 is below the half of 12000, so the count stays
    // at 1839.
    EXPECT_EQ(down.remainder, 8100u);
    EXPECT_EQ(tc.SamplesToFrames(down), 1u);
    // The reference returned is the object's own record, overwritten by the next conversion.
    const Position& ref = tc.FramesToSamples(2);
    tc.FramesToSamples(3);
    EXPECT_EQ(ref.samples, 5518u);
}

// GetTimeMS: (samples x 1000 + clock / 2) / clock in unsigned 64-bit integers, half a millisecond
// rounded up.
TEST(TCmath, GetTimeMSRoundsHalfUpInIntegers) {
    TCmath tc;
    tc.SetTimecodeRate(7, 48000);
    // Called only for the position it stores, which GetTimeMS then reads. By the formula, 23 *
    // 1000 + 24000 = 47000 is below 48000 and gives 0, while 24 samples reach 48000 and give 1.
    tc.SamplesToTimecode(23, false, 0); // 0.479 ms
    EXPECT_EQ(tc.GetTimeMS(), 0u);
    tc.SamplesToTimecode(24, false, 0); // exactly 0.5 ms
    EXPECT_EQ(tc.GetTimeMS(), 1u);
    tc.SamplesToTimecode(72, false, 0); // exactly 1.5 ms
    EXPECT_EQ(tc.GetTimeMS(), 2u);
    // Changes only the clock. The rounding term becomes 22050, so 22 samples give 44050 / 44100 =
    // 0 and 23 give 45050 / 44100 = 1.
    tc.SetTimecodeClock(44100);
    tc.SamplesToTimecode(22, false, 0); // 0.4988 ms
    EXPECT_EQ(tc.GetTimeMS(), 0u);
    tc.SamplesToTimecode(23, false, 0); // 0.5215 ms
    EXPECT_EQ(tc.GetTimeMS(), 1u);
    // A sample count far beyond the precision of a float: 2^40 + 1 samples at 48 kHz.
    tc.SetTimecodeClock(48000);
    // The product with 1000 is about 1.1e15, beyond 32 bits but well inside 64.
    tc.SamplesToTimecode((1ull << 40) + 1, false, 0);
    EXPECT_EQ(tc.GetTimeMS(), 22906492245ull); // 22906492245.35 ms
}

TEST(TCmath, BareSampleCountGivesFloorOfFrames) {
    TCmath tc;
    tc.SetTimecodeRate(5, 48000);
    // floor(samples * 30000 / (1001 * 48000))
    EXPECT_EQ(tc.SamplesToFrames(Position{1601, 0}), 0u);
    // 1602 * 30000 = 48060000 just passes the divisor 48048000, while 1601 * 30000 = 48030000
    // falls short. With no remainder given, the first sample count inside a frame decides.
    EXPECT_EQ(tc.SamplesToFrames(Position{1602, 0}), 1u);
    EXPECT_EQ(tc.SamplesToFrames(Position{48048000, 0}), 30000u);
    EXPECT_EQ(tc.SamplesToFrames(Position{0, 0}), 0u);
    // A position from outside with a large remainder and no samples does not wrap around.
    EXPECT_EQ(tc.SamplesToFrames(Position{0, 29999}), 0u);
}

TEST(TCmath, SamplesToTimecodeNextFrameAndStoredPosition) {
    TCmath tc;
    tc.SetTimecodeRate(7, 48000);
    EXPECT_EQ(tc.SamplesToTimecode(Position{48000, 0}, false), "00:00:01:00");
    // The flag asks for the frame after the one that holds the position.
    EXPECT_EQ(tc.SamplesToTimecode(Position{48000, 0}, true), "00:00:01:01");
    EXPECT_EQ(tc.SamplesToTimecode(96000, true, 0), "00:00:02:01");
    // The stored position is the 96000 samples passed in, not the start of the next frame, so the
    // time is 2000 ms and not 2033.
    EXPECT_EQ(tc.GetTimeMS(), 2000u);
}

TEST(TCmath, FullDayFormatsAsMidnightAndHour24Checks) {
    TCmath tc;
    tc.SetTimecodeRate(7, 48000);
    // Hour 24 is accepted on input but not produced on output: the same frame number formats as
    // midnight, so this label does not survive a round trip.
    EXPECT_EQ(tc.CheckTimecode("24:00:00:00"), 0);
    EXPECT_EQ(tc.TimecodeToFrames("24:00:00:00"), 30u * 86400);
    EXPECT_EQ(tc.FramesToTimecode(30 * 86400), "00:00:00:00");
    // 31 frames past a full day wrap to frame 31, which is one second and one frame at 30 fps.
    EXPECT_EQ(tc.Add(30 * 86400 + 31), "00:00:01:01");
}

// Results as the cases show them: 0 valid, 1 frame separator does not fit the drop setting, 2
// dropped number, 3 hours, minutes or seconds out of range, 4 frame number out of range, 5 wrong
// length or a non-digit.
TEST(TCmath, CheckTimecodeRules) {
    struct Case {
        int code;
        const char* timecode;
        int result;
    };
    const Case cases[] = {
        {7, "01:00:00:00", 0},
        {7, "01:00:00:00 ", 0},
        {7, "01:00:00:00*", 0},
        {7, "01:00:00:00x", 5},
        {7, "01:00:00:00  ", 5},
        {7, "1:00:00:00", 5},
        {7, "", 5},
        {7, "01:00:00;00", 1},
        {4, "01:00:00:00", 1},
        {7, "0a:00:00:00", 5},
        {7, "01:00:00:0x", 5},
        {7, "01x00y00:00", 0}, // separators at 2 and 5 are not examined
        {7, "01:00:00.00", 1},
        {7, "24:00:00:00", 0},
        {7, "25:00:00:00", 3},
        {7, "99:00:00:00", 3},
        {7, "00:60:00:00", 3},
        {7, "00:00:60:00", 3},
        {7, "00:00:00:29", 0},
        {7, "00:00:00:30", 4},
        {2, "00:00:00:24", 4},
        {3, "00:00:00:24", 0},
        {3, "00:00:00:25", 4},
        {12, "00:00:00:59", 0},
        {12, "00:00:00:60", 4},
        {4, "00:02:00;01", 2},
        {4, "00:20:00;00", 0},
        {4, "00:02:01;00", 0},
        {11, "00:02:00;03", 2},
        {11, "00:02:00;04", 0},
        // the dropped-number check comes before the range checks
        {4, "00:61:00;00", 2},
        {4, "00:01:00;40", 4},
    };
    for (const Case& c : cases) {
        // A new converter for each case, since the asterisk flag set by one case would otherwise
        // carry into the next.
        TCmath tc;
        tc.SetTimecodeRate(c.code, 48000);
        EXPECT_EQ(tc.CheckTimecode(c.timecode), c.result) << "code " << c.code << " \"" << c.timecode << '"';
    }
}

TEST(TCmath, CheckTimecodeAsteriskFlagAndCallerStringUntouched) {
    TCmath tc;
    tc.SetTimecodeRate(7, 48000);
    std::string blank = "01:00:00:00 ";
    EXPECT_EQ(tc.CheckTimecode(blank), 0);
    EXPECT_EQ(blank, "01:00:00:00 ");
    EXPECT_FALSE(tc.GetAsterisk());
    EXPECT_EQ(tc.CheckTimecode("01:00:00:00*"), 0);
    EXPECT_TRUE(tc.GetAsterisk());
    // never cleared
    EXPECT_EQ(tc.CheckTimecode("01:00:00:00"), 0);
    EXPECT_TRUE(tc.GetAsterisk());
    // 12-character forms convert like the 11-character one
    EXPECT_EQ(tc.TimecodeToFrames("01:00:00:00*"), 108000u);
    EXPECT_EQ(tc.TimecodeToFrames("01:00:00:00 "), 108000u);
}

// Frame 0 is also the valid result for midnight, so a caller has to use CheckTimecode to tell the
// two apart.
TEST(TCmath, TimecodeToFramesInvalidIsZero) {
    TCmath tc;
    tc.SetTimecodeRate(7, 48000);
    EXPECT_EQ(tc.TimecodeToFrames("01:00:00;00"), 0u); // drop separator with drop off
    EXPECT_EQ(tc.TimecodeToFrames("01:00:00:30"), 0u);
    EXPECT_EQ(tc.TimecodeToFrames("garbage"), 0u);
    const Position p = tc.TimecodeToSamples("garbage");
    EXPECT_EQ(p.samples, 0u);
    EXPECT_EQ(p.remainder, 0u);
}

TEST(TCmath, RateCodesNamesAndReturnedCodes) {
    for (const RateRow& row : kRows) {
        TCmath tc;
        tc.SetTimecodeRate(row.code);
        EXPECT_EQ(tc.GetTimecodeRateCode(), static_cast<uint32_t>(row.code));
        EXPECT_EQ(tc.GetTimecodeRate(), row.rate);
        EXPECT_EQ(tc.GetDrop(), row.drop);
        // This code is worked out from frames per second, drop and ratio, not read from the stored
        // code. Code 0 has the same three settings as code 7 and so comes back as 7.
        EXPECT_EQ(tc.ReturnTimecodeRate(), row.code == 0 ? 7 : row.code);
        // Frames per second, drop and ratio show in the one-second figures.
        tc.SetTimecodeClock(48000);
        EXPECT_EQ(tc.GetTimecodeClock(), 48000u);
        // As many frames as the nominal rate last one second, or 1.001 seconds at a slow rate:
        // 48000 * 1001 / 1000 = 48048 samples.
        EXPECT_EQ(tc.FramesToSamples(row.fps).samples, row.slow ? 48048u : 48000u) << row.code;
    }
}

// An alias is the plain frame rate used as a code. It is kept as given, yet name, numbering and
// sample figures must equal those of the regular code.
TEST(TCmath, AliasesStayStoredAsGiven) {
    const struct {
        int alias;
        int code;
    } aliases[] = {{24, 2}, {25, 3}, {30, 7}, {50, 8}, {60, 12}};
    for (const auto& a : aliases) {
        TCmath byAlias;
        TCmath byCode;
        byAlias.SetTimecodeRate(a.alias, 48000);
        byCode.SetTimecodeRate(a.code, 48000);
        EXPECT_EQ(byAlias.GetTimecodeRateCode(), static_cast<uint32_t>(a.alias));
        EXPECT_EQ(byAlias.ReturnTimecodeRate(), a.code);
        EXPECT_EQ(byAlias.GetTimecodeRate(), byCode.GetTimecodeRate());
        EXPECT_EQ(byAlias.FramesToTimecode(123456), byCode.FramesToTimecode(123456));
        EXPECT_EQ(byAlias.FramesToSamples(1001).samples, byCode.FramesToSamples(1001).samples);
    }
}

TEST(TCmath, ReturnTimecodeRateWithoutMatchingRow) {
    TCmath tc;
    tc.SetTimecodeRate(3);
    // 25 fps with the 1000/1001 ratio matches no rate row, and the answer is then 0. The same
    // happens with drop at 25 fps below.
    tc.SetSlowRate(true);
    EXPECT_EQ(tc.ReturnTimecodeRate(), 0);
    tc.SetSlowRate(false);
    EXPECT_EQ(tc.ReturnTimecodeRate(), 3);
    tc.SetDrop(true);
    EXPECT_EQ(tc.ReturnTimecodeRate(), 0);
    EXPECT_EQ(tc.GetTimecodeRate(), "25 DROP");
}

// The name is read as words split by blanks or tabs: the first is the rate, the second may be
// DROP, and a third is ignored, as "30 DROP extra" shows.
TEST(TCmath, RateNames) {
    const struct {
        const char* name;
        int code;
    } names[] = {
        {"23.976", 1},   {"24", 2},          {"25", 3},          {"29.97 DROP", 4},   {"29.97", 5},
        {"30 DROP", 6},  {"30", 7},          {"50", 8},          {"59.94 DROP", 9},   {"59.94", 10},
        {"60 DROP", 11}, {"60", 12},         {"29.97  DROP", 4}, {"  29.97 DROP", 4}, {"30 DROP extra", 6},
        {"25 ", 3},      {"59.94\tDROP", 9},
    };
    for (const auto& n : names) {
        TCmath tc;
        tc.SetTimecodeRate(std::string(n.name));
        EXPECT_EQ(tc.GetTimecodeRateCode(), static_cast<uint32_t>(n.code)) << '"' << n.name << '"';
    }
    TCmath tc;
    tc.SetTimecodeRate(std::string("60 DROP"));
    EXPECT_EQ(tc.GetTimecodeRate(), "60 DROP");
}

// Words must match exactly as text, including case. "23.9760" fails although it is the same
// number, and "29.97DROP" fails because it is a single word.
TEST(TCmath, UnknownRateNamesThrow) {
    for (const char* bad : {"29.97 drop", "", "   ", "29", "29.97DROP", "DROP", "30 drop", "0", "23.9760",
                            "29.97 DROPPED", "29.97 D ROP"}) {
        TCmath tc;
        EXPECT_EQ(thrownText(tc, std::string(bad)), "Timecode rate not recognized") << '"' << bad << '"';
    }
}

// A refused name changes nothing; words are read up to 19 characters, so an overlong word
// matches no name.
TEST(TCmath, UnknownRateNameLeavesTheRate) {
    TCmath tc;
    tc.SetTimecodeRate(9, 48000);
    EXPECT_EQ(thrownText(tc, std::string("bogus")), "Timecode rate not recognized");
    EXPECT_EQ(thrownText(tc, std::string("29.97000000000000000000 DROP")), "Timecode rate not recognized");
    EXPECT_EQ(thrownText(tc, std::string("29.97 DROPDROPDROPDROPDROPDROP")), "Timecode rate not recognized");
    // Code, name and drop numbering must all still be those of code 9 after three refusals.
    EXPECT_EQ(tc.GetTimecodeRateCode(), 9u);
    EXPECT_EQ(tc.GetTimecodeRate(), "59.94 DROP");
    EXPECT_EQ(tc.FramesToTimecode(3600), "00:01:00;04");
}

TEST(TCmath, UnknownRateCodeThrowsAndLeavesDocumentedState) {
    TCmath tc;
    tc.SetTimecodeRate(9, 48000);
    EXPECT_EQ(thrownText(tc, 13), "Timecode rate not recognized");
    // Unlike a refused name, a refused code is stored before the throw, and drop and ratio are
    // reset.
    EXPECT_EQ(tc.GetTimecodeRateCode(), 13u);
    EXPECT_FALSE(tc.GetDrop());
    // fps and name keep their earlier values (60, "59.94"); the ratio is back to 1000/1000
    EXPECT_EQ(tc.GetTimecodeRate(), "59.94");
    // 60 fps without drop at the plain ratio matches code 12, although the name still reads
    // "59.94".
    EXPECT_EQ(tc.ReturnTimecodeRate(), 12);
    // These values lie just outside the accepted ones: below 0, below the alias 24 and above the
    // alias 60.
    EXPECT_EQ(thrownText(tc, -1), "Timecode rate not recognized");
    EXPECT_EQ(thrownText(tc, 23), "Timecode rate not recognized");
    EXPECT_EQ(thrownText(tc, 61), "Timecode rate not recognized");
}

} // namespace
