// The earlier revision of the timecode arithmetic against the current one: at every rate code
// and alias the two give the same result for every conversion, except where the earlier one's
// rate table and drop-frame count differ; there each result is the hand-worked figure.
#include "timecode/internal/TCmathEarlier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "timecode/TCmath.h"

namespace {

// The thrown text of a rate selection, or "" when nothing is thrown.
template <typename Calc, typename Rate> std::string selectRate(Calc& tc, Rate rate) {
    try {
        tc.SetTimecodeRate(rate);
    } catch (const char* e) {
        return e;
    }
    return "";
}

// Frame counts compared: every count of the first 4,000 (the first drop-frame minutes), every
// 7th up to 40,000 (more than ten minutes at 60 fps, so every drop-frame cycle), then every
// 997th up to a day and one past it.
std::vector<long long> framesCompared() {
    std::vector<long long> f;
    for (long long i = 0; i < 4000; ++i)
        f.push_back(i);
    for (long long i = 4000; i < 40000; i += 7)
        f.push_back(i);
    for (long long i = 40000; i <= 60LL * 86400 + 997; i += 997)
        f.push_back(i);
    return f;
}

struct Row {
    int code;
    bool same; // every result equal to the current revision's
};

// Rate codes 0-12 and the aliases. 9 (59.94 drop) counts drop frames differently, 11 has no
// drop frame in the earlier revision and 12 does not exist there; the alias 60 is 60 fps
// without drop in both (code 12 now, 11 then).
const Row kRows[] = {{0, true},   {1, true},  {2, true},  {3, true},  {4, true},  {5, true},
                     {6, true},   {7, true},  {8, true},  {9, false}, {10, true}, {11, false},
                     {12, false}, {24, true}, {25, true}, {30, true}, {50, true}, {60, true}};

TEST(TCmathEarlier, EveryResultAtEveryRateCodeIsTheCurrentOneWhereTheRevisionsAgree) {
    const std::vector<long long> frames = framesCompared();
    for (const Row& r : kRows) {
        if (!r.same) continue;
        SCOPED_TRACE(r.code);
        TCmath now;
        tcearlier::TCmath then;
        ASSERT_EQ(selectRate(now, r.code), "");
        ASSERT_EQ(selectRate(then, r.code), "");
        EXPECT_EQ(then.GetTimecodeRateCode(), now.GetTimecodeRateCode());
        EXPECT_EQ(then.GetDrop(), now.GetDrop());
        EXPECT_EQ(then.GetTimecodeRate(), now.GetTimecodeRate());
        for (long long f : frames) {
            const std::string t = now.FramesToTimecode(f);
            ASSERT_EQ(then.FramesToTimecode(f), t) << "frame " << f;
            ASSERT_EQ(then.CheckTimecode(t), now.CheckTimecode(t)) << t;
            ASSERT_EQ(then.TimecodeToFrames(t), now.TimecodeToFrames(t)) << t;
        }
        // Samples do not depend on the drop rule: every 5th count at each clock.
        for (unsigned clock : {32000u, 44100u, 48000u, 96000u, 192000u}) {
            SCOPED_TRACE(clock);
            now.SetTimecodeClock(clock);
            then.SetTimecodeClock(clock);
            for (size_t i = 0; i < frames.size(); i += 5) {
                const long long f = frames[i];
                const Position a = now.FramesToSamples(f);
                const Position b = then.FramesToSamples(f);
                ASSERT_EQ(b.samples, a.samples) << "frame " << f;
                ASSERT_EQ(b.remainder, a.remainder) << "frame " << f;
                ASSERT_EQ(then.GetTimeMS(), now.GetTimeMS()) << "frame " << f;
                ASSERT_EQ(then.SamplesToFrames(b), now.SamplesToFrames(a)) << "frame " << f;
                ASSERT_EQ(then.SamplesToTimecode(a.samples, true, 0),
                          now.SamplesToTimecode(a.samples, true, 0));
            }
        }
        // The drop flag set by hand shows in the rate name the same way.
        now.SetDrop(!now.GetDrop());
        then.SetDrop(!then.GetDrop());
        EXPECT_EQ(then.GetTimecodeRate(), now.GetTimecodeRate());
    }
}

// Where the revisions part: figures worked from each revision's rules.
TEST(TCmathEarlier, WhereTheRevisionsDiffer) {
    // 59.94 drop: the earlier revision drops 2 numbers a minute as at 29.97. Ten minutes hold
    // 36,000 - (2 x 10 - 2) = 35,982 frames there, 36,000 - 4 x 9 = 35,964 now (the real count:
    // 600 s x 60000/1001 = 35,964.04).
    {
        TCmath now;
        tcearlier::TCmath then;
        now.SetTimecodeRate(9);
        then.SetTimecodeRate(9);
        EXPECT_EQ(then.TimecodeToFrames("00:10:00;00"), 35982u);
        EXPECT_EQ(now.TimecodeToFrames("00:10:00;00"), 35964u);
        // Frame numbers 2 and 3 of minute 1 are dropped now, kept then.
        EXPECT_EQ(then.CheckTimecode("00:01:00;02"), 0);
        EXPECT_EQ(now.CheckTimecode("00:01:00;02"), 2);
        EXPECT_EQ(then.TimecodeToFrames("00:01:00;02"), 3600u); // 3602 - 2
        // Frames to timecode: 2 numbers per 1,798 frames and 18 per 17,982 then, so 1800 frames
        // gain 2 numbers (00:00:30;02) and 17,982 frames gain 18 (18,000 = 00:05:00;00); now 4
        // per 3,596 and 36 per 35,964: 1800 stays 00:00:30;00 and 17,982 gains 4 x 4 = 16 (17,998
        // = 00:04:59;58).
        EXPECT_EQ(then.FramesToTimecode(1800), "00:00:30;02");
        EXPECT_EQ(now.FramesToTimecode(1800), "00:00:30;00");
        EXPECT_EQ(then.FramesToTimecode(17982), "00:05:00;00");
        EXPECT_EQ(now.FramesToTimecode(17982), "00:04:59;58");
        // So the earlier revision's two directions disagree at 59.94: the timecode it formats
        // for 17,982 frames is one its own check calls a dropped number (frame 0 of minute 5),
        // which reads back as frame 0.
        EXPECT_EQ(then.CheckTimecode("00:05:00;00"), 2);
        EXPECT_EQ(then.TimecodeToFrames("00:05:00;00"), 0u);
        // An hour: 216,000 - 108 frames then, 216,000 - 216 now.
        EXPECT_EQ(then.TimecodeToFrames("01:00:00;00"), 215892u);
        EXPECT_EQ(now.TimecodeToFrames("01:00:00;00"), 215784u);
    }
    // Code 11: 60 fps with drop now, without then.
    {
        TCmath now;
        tcearlier::TCmath then;
        now.SetTimecodeRate(11);
        then.SetTimecodeRate(11);
        EXPECT_TRUE(now.GetDrop());
        EXPECT_FALSE(then.GetDrop());
        EXPECT_EQ(now.GetTimecodeRate(), "60 DROP");
        EXPECT_EQ(then.GetTimecodeRate(), "60");
        EXPECT_EQ(then.TimecodeToFrames("00:01:00:00"), 3600u);
        EXPECT_EQ(now.TimecodeToFrames("00:01:00:00"), 0u); // separator ':' with drop on
        EXPECT_EQ(now.TimecodeToFrames("00:01:00;04"), 3600u);
    }
    // Code 12 and the name "60 DROP" do not exist then; "60" is code 11 then, 12 now.
    {
        TCmath now;
        tcearlier::TCmath then;
        EXPECT_EQ(selectRate(now, 12), "");
        EXPECT_EQ(selectRate(then, 12), "Timecode rate not recognized");
        EXPECT_EQ(then.GetTimecodeRateCode(), 12u);
        EXPECT_FALSE(then.GetDrop());
        EXPECT_EQ(selectRate(now, std::string("60 DROP")), "");
        EXPECT_EQ(now.GetTimecodeRateCode(), 11u);
        EXPECT_EQ(selectRate(then, std::string("60 DROP")), "Timecode rate not recognized");
        EXPECT_EQ(selectRate(now, std::string("60")), "");
        EXPECT_EQ(selectRate(then, std::string("60")), "");
        EXPECT_EQ(now.GetTimecodeRateCode(), 12u);
        EXPECT_EQ(then.GetTimecodeRateCode(), 11u);
        EXPECT_EQ(then.GetTimecodeRate(), now.GetTimecodeRate()); // "60" both
    }
    // Timecode checks at every rate code both revisions know: hour 24 and the 12-character forms
    // pass now and fail then; everything else checks alike.
    for (int code = 0; code <= 11; ++code) {
        SCOPED_TRACE(code);
        TCmath now;
        tcearlier::TCmath then;
        now.SetTimecodeRate(code);
        then.SetTimecodeRate(code);
        if (code == 11) now.SetDrop(false); // the same drop mode on both sides
        const char sep = then.GetDrop() ? ';' : ':';
        const std::string hour24 = std::string("24:00:00") + sep + "00";
        const std::string hour1 = std::string("01:00:00") + sep + "00";
        EXPECT_EQ(now.CheckTimecode(hour24), 0);
        EXPECT_EQ(then.CheckTimecode(hour24), 3);
        EXPECT_EQ(now.CheckTimecode(hour1 + " "), 0);
        EXPECT_EQ(then.CheckTimecode(hour1 + " "), 5);
        EXPECT_EQ(now.CheckTimecode(hour1 + "*"), 0);
        EXPECT_EQ(then.CheckTimecode(hour1 + "*"), 5);
        EXPECT_EQ(then.TimecodeToFrames(hour1 + " "), 0u);
        if (code != 9) {
            EXPECT_EQ(then.TimecodeToFrames(hour1), now.TimecodeToFrames(hour1));
        }
        EXPECT_EQ(then.CheckTimecode(std::string("23:59:59") + sep + "00"), 0);
        EXPECT_EQ(then.CheckTimecode("1:00:00:00"), 5);
    }
}

} // namespace
