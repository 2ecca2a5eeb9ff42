// KTLHDio timecode and presentation fields: every setter read back by the stream library's
// container reader and by a fresh KTLHDio, refusals that leave the file unchanged, and the
// frame, delay, cut and silence arithmetic worked by hand.
//
// The container (tool_fixture.h): 48 kHz, 512 samples per frame, 50000 samples, codec delay
// 1000, 100 frames; timecode 25 fps, start 01:00:00:00 = 172800000 samples, end 172850000
// (80 samples into frame 90026 = 01:00:01:01), REF 00:59:59:00 = 172752000. One frame is
// 1920 samples.
#include <gtest/gtest.h>

#include "toolserver/internal/KTLHDio.h"
#include "toolserver/tests/tool_fixture.h"

using tooltest::Bytes;
using tooltest::FieldContainer;
using tooltest::FieldModel;
using tooltest::ReadBytes;
using tooltest::ReadModel;
using tooltest::TempDir;
using tooltest::WriteBytes;

namespace {

struct FieldFile {
    TempDir dir;
    std::string path;
    KTLHDio io;
    explicit FieldFile(const FieldModel& m = FieldModel(), const char* name = "f.ktlhd") {
        path = dir.File(name);
        WriteBytes(path, FieldContainer(m));
        EXPECT_EQ(io.SetOpen(path), 0);
    }
};

} // namespace

TEST(KtlhdioFields, GettersReadTheWrittenContainer) {
    FieldFile f;
    KTLHDio& io = f.io;
    EXPECT_EQ(io.GetTimecodeRate(), 3);
    EXPECT_EQ(io.GetTimecodeRefClock(), 48000u);
    EXPECT_EQ(io.GetSSM(false).samples, 172800000u);
    EXPECT_EQ(io.GetSSM(true).samples, 172850000u);
    EXPECT_EQ(io.GetREF().samples, 172752000u);
    EXPECT_EQ(io.GetSampleRate(), 48000u);
    EXPECT_EQ(io.GetNumFrames(), 100);
    EXPECT_EQ(io.GetSamplesPerFrame(), 512u);
    EXPECT_EQ(io.GetNumSamples(), 50000u);
    EXPECT_EQ(io.GetDelay(), 1000u);
    EXPECT_EQ(io.GetStartSamples(), 24u);  // 512 - 1000 mod 512
    EXPECT_EQ(io.GetEndSamples(), 312u);   // 51000 mod 512
    EXPECT_EQ(io.GetMinFrameReqd(), 100u); // ceil(51000 / 512)
    EXPECT_EQ(io.GetTimecodeStart(), "01:00:00:00");
    // The end lies 80 samples into frame 90026; only remainders decide a further frame.
    EXPECT_EQ(io.GetTimecodeStop(false), "01:00:01:01");
    EXPECT_EQ(io.GetTimecodeRange(false), "01:00:00:00 01:00:01:01");
    EXPECT_EQ(io.GetTimecodeString(true), "01:00:01:01");
    EXPECT_EQ(io.GetTimecodeDuration(), "00:00:01:01"); // 50000 samples = 26.04 frames
    EXPECT_EQ(io.GetTimecodeRateString(), "25");
    EXPECT_EQ(io.CheckDelay(), 36); // (48000 mod 512 = 384) differs from 1000 mod 512 = 488
}

TEST(KtlhdioFields, FrameIndexOfPositionsAndTimecodes) {
    FieldFile f;
    KTLHDio& io = f.io;
    const struct {
        const char* tc;
        int mode;
        uint32_t frame;
    } cases[] = {
        {"00:59:00:00", 0, 1},                           // before the start: the delay alone, 1000 / 512
        {"00:59:00:00", 1, 0},   {"01:00:01:00", 0, 95}, // 1000 + 48000 = 49000 -> 95
        {"01:00:01:00", 1, 93},                          // 48000 -> 93
        {"01:00:01:00", 2, 96},                          // 49511 -> 96
        {"01:00:01:02", 2, 100},                         // one frame past the end: the end, rounded up
        {"01:00:01:02", 0, 99},                          // 51000 -> 99
        {"01:00:00:00", 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(io.CalcFrame(c.tc, c.mode), c.frame) << c.tc << " mode " << c.mode;
    EXPECT_EQ(io.Timecode2Samples("01:00:01:02").samples, 172850000u);
    EXPECT_EQ(io.Timecode2Samples("00:00:00:00").samples, 172800000u);
    EXPECT_EQ(io.Timecode2Samples("01:00:00:10").samples, 172819200u);
    // 01:00:01:00 lies 96000 samples after REF: 96000 mod 512 = 256, plus one whole frame of delay.
    EXPECT_EQ(io.CalcDelay("01:00:01:00", 0), 256u);
    EXPECT_EQ(io.CalcDelay("01:00:01:00", 1), 768u);
}

// A copy's delay and first frame: the position's decoded sample (delay 1000 ahead of the
// start) lies some samples into its frame; the copy keeps those and the one whole frame of the
// old delay ahead of its first sample.
TEST(KtlhdioFields, DelayAndFirstFrameOfACopy) {
    FieldFile f;
    KTLHDio& io = f.io;
    const struct {
        const char* tc;
        uint32_t delay, first;
    } cases[] = {
        {"01:00:00:00", 1000, 0}, // 1000 = 488 into frame 1, + 512
        {"01:00:01:00", 872, 94}, // 49000 = 360 into frame 95, + 512; (49000 - 872) / 512
        {"01:00:00:10", 744, 38}, // 20200 = 232 into frame 39, + 512; CalcFrame mode 1 says 37
        {"01:00:00:01", 872, 4},  // 2920 = 360 into frame 5, + 512; (2920 - 872) / 512; mode 1: 3
    };
    for (const auto& c : cases) {
        EXPECT_EQ(io.TrimDelay(c.tc), c.delay) << c.tc;
        EXPECT_EQ(io.TrimFirstFrame(c.tc), c.first) << c.tc;
    }
}

TEST(KtlhdioFields, CutChecksAndBumps) {
    FieldFile f;
    KTLHDio& io = f.io;
    const struct {
        const char* in;
        const char* out;
        int code;
    } cases[] = {
        {"01:00:00:00", "01:00:00:00", 0},  {"01:00:00:10", "01:00:00:09", 8},
        {"01:00:00:00", "02:00:00:00", 0},  {"00:59:59:24", "01:00:00:05", 8},
        {"01:00:01:02", "01:00:01:03", 8},  {"01:00:00;00", "01:00:00:05", 10},
        {"01:00:00:00", "01:00:00:25", 12}, {"01:00:60:00", "01:00:00:05", 11},
        {"1:00", "01:00:00:05", 13},
    };
    for (const auto& c : cases)
        EXPECT_EQ(io.CheckTimes(c.in, c.out), c.code) << c.in << " " << c.out;

    std::string t = "01:00:00:10";
    io.TimecodeBump(t, false, true);
    EXPECT_EQ(t, "01:00:00:10"); // not at the end: unchanged
    io.TimecodeBump(t, true, true);
    EXPECT_EQ(t, "01:00:00:11");
    io.TimecodeBump(t, true, false);
    EXPECT_EQ(t, "01:00:00:10");
    t = "01:00:01:01"; // the next frame starts at 172851840, beyond the end
    io.TimecodeBump(t, false, true);
    EXPECT_EQ(t, "01:00:01:02");
    // F(stop) + F(x) + F(y) + F(z) - F(start) = 90026 + 25 + 5 + 90000 - 90000.
    EXPECT_EQ(
        io.GetSilenceRangeTime("00:00:01:00", "00:00:00:05", "01:00:00:00", "01:00:00:00", "01:00:01:01"),
        "01:00:02:06");
}

TEST(KtlhdioFields, RestripedFileRefusesCuts) {
    TempDir dir;
    Bytes b = FieldContainer(FieldModel());
    ktlhdtest::AppendRawChunk(b, "TIMEORIG", 4, {0, 0, 0, 0});
    WriteBytes(dir.File("r.ktlhd"), b);
    KTLHDio io;
    ASSERT_EQ(io.SetOpen(dir.File("r.ktlhd")), 0);
    EXPECT_EQ(io.CheckTimes("xx", "yy"), 25);
}

TEST(KtlhdioFields, SilenceAroundTheFile) {
    FieldFile f;
    _BLACKTIME lead;
    f.io.TCminusFrames("00:00:01:00", lead);
    // Start frame 90000 - 25; 172800000 - 1000 - 172752000 = 47000 samples; pad 512 - 408.
    EXPECT_EQ(lead.silenceStartFrame, 89975u);
    EXPECT_EQ(lead.silenceTimecode, "00:59:59:00");
    EXPECT_EQ(lead.silencePos, 172752000u);
    EXPECT_EQ(lead.silenceSamples, 47000u);
    EXPECT_EQ(lead.silenceFrames, 93u); // (104 + 47000 + 1000) / 512
    EXPECT_EQ(lead.silenceDelay, 616u); // 512 + 104
    _BLACKTIME trail;
    f.io.TCplusFrames("00:00:01:00", trail);
    // End frame 90026 + 25 = 90051 at 172897920; 47920 samples less the 200 of the last frame.
    EXPECT_EQ(trail.silenceEndFrame, 90051u);
    EXPECT_EQ(trail.silencePos, 172897920u);
    EXPECT_EQ(trail.silenceSamples, 47720u);
    EXPECT_EQ(trail.silenceFrames, 94u); // ceil(47720 / 512)
}

TEST(KtlhdioFields, LeadingSilenceOverMidnightAtDropFrame) {
    FieldModel m;
    m.rate = "29.97 DROP";
    m.start = "00:00:00;10";
    m.ref = "00:00:00;00";
    m.headerStart = 16016;
    FieldFile f(m);
    EXPECT_EQ(f.io.GetTimecodeRateString(), "29.97 DROP");
    EXPECT_EQ(f.io.GetTimecodeStart(), "00:00:00;10");
    _BLACKTIME lead;
    f.io.TCminusFrames("00:00:01;00", lead);
    // A day at 29.97 DROP holds 24 x 107892 = 2589408 frames; 10 - 30 reaches 20 frames back.
    EXPECT_EQ(lead.silenceStartFrame, 2589388u);
    EXPECT_EQ(lead.silenceTimecode, "23:59:59;10");
    // 30 frames are 30 x 1001 x 48000 / 30000 = 48048 samples; less the delay 47048;
    // 47048 mod 512 = 456, pad 56.
    EXPECT_EQ(lead.silenceSamples, 47048u);
    EXPECT_EQ(lead.silencePos, 0u);
    EXPECT_EQ(lead.silenceFrames, 93u); // (56 + 47048 + 1000) / 512
    EXPECT_EQ(lead.silenceDelay, 568u); // 512 + 56
}

// At 29.97 DROP and 48 kHz a frame is 48000 x 1001 / 30000 = 1601.6 samples and a day
// 2589408 frames = 4147195852.8 samples (remainders in 30000ths of a sample). A position a day
// or more on becomes its time of day with the day's 0.8 sample taken away too.
TEST(KtlhdioFields, TimeOfDayAtDropFrameTakesTheWholeDayAway) {
    FieldModel m;
    m.rate = "29.97 DROP";
    m.start = "00:00:00;10";
    m.ref = "00:00:00;00";
    m.headerStart = 16016;
    FieldFile f(m);
    const struct {
        Position in, out;
    } cases[] = {
        // Frame 2589409 (the next day's frame 1) starts at 2589409 x 1601.6 = 4147197454.4:
        // 4147197454, remainder 0.4 = 12000. On its own day frame 1 starts at 1601.6, rounded
        // up to 1602 with remainder 0.6 = 18000.
        {{4147197454, 12000}, {1602, 18000}},
        // 100 samples into that frame: 4147197554.4 - 4147195852.8 = 1701.6, rounded up to 1702
        // (taking the rounded day, 4147195853, away would give 1701).
        {{4147197554, 12000}, {1702, 18000}},
        // The next day's frame 5 plus 7 samples: 2589413 x 1601.6 + 7 = 4147203867.8 (rounded
        // 4147203868, remainder 24000); less the day 5 x 1601.6 + 7 = 8015.0: 8015, remainder 0.
        {{4147203868, 24000}, {8015, 0}},
        // Before the day's end: unchanged.
        {{1000, 12000}, {1000, 12000}},
    };
    for (const auto& c : cases) {
        const Position p = f.io.TimeOfDay(c.in);
        EXPECT_EQ(p.samples, c.out.samples) << c.in.samples;
        EXPECT_EQ(p.remainder, c.out.remainder) << c.in.samples;
    }
}

TEST(KtlhdioFields, SettersReadBackByTheContainerReaderAndAFreshObject) {
    FieldFile f;
    KTLHDio& io = f.io;
    EXPECT_EQ(io.SetTimecode("01:00:10:00"), 0);     // frame 90250 = 173280000 samples
    EXPECT_EQ(io.SetREF(Position{172761600, 0}), 0); // 00:59:59:05 at 25 fps
    EXPECT_EQ(io.SetDelay(2048), 0);
    EXPECT_EQ(io.SetNumFrames(123), 0);
    EXPECT_EQ(io.SetNumSamples((uint64_t{1} << 40) + 5), 0); // the low 40 bits: 5
    EXPECT_EQ(io.SetTimecodeRate("30"), 0);
    io.Close();

    CKTLHDFile model;
    ASSERT_TRUE(ReadModel(f.path, model));
    EXPECT_EQ(model.GetMetaHdr()->nTCStart, 173280000u);
    EXPECT_EQ(model.GetMetaHdr()->nFrameRateCode, 7u);
    EXPECT_EQ(model.GetTimeCodeHdr()->nStartSamples, 173280000u);
    EXPECT_EQ(model.GetTimeCodeHdr()->sRate, "30");
    const CKTLHDAudioPresMetaHdr* p = model.GetAudioPresHdr(0);
    EXPECT_EQ(p->nCodecDelay, 2048u);
    EXPECT_EQ(p->nNumFrames, 123u);
    EXPECT_EQ(p->nNumSourceSamples, 5u);
    EXPECT_EQ(p->nSpkrActChMask, 0x0Fu); // the field after the sample count is kept

    KTLHDio fresh;
    ASSERT_EQ(fresh.SetOpen(f.path), 0);
    EXPECT_EQ(fresh.GetSSM(false).samples, 173280000u);
    EXPECT_EQ(fresh.GetREF().samples, 172761600u);
    EXPECT_EQ(fresh.GetTimecodeRate(), 7);
    EXPECT_EQ(fresh.GetDelay(), 2048u);
    EXPECT_EQ(fresh.GetNumFrames(), 123);
    EXPECT_EQ(fresh.GetNumSamples(), 5u);
    // At 30 fps (1600 samples a frame), 173280000 samples are frame 108300 = 01:00:10:00 and
    // REF 172761600 is frame 107976 = 00:59:59:06.
    EXPECT_EQ(fresh.GetTimecodeStart(), "01:00:10:00");
    EXPECT_EQ(model.GetTimeCodeHdr()->sStart, "01:00:10:00");
    EXPECT_EQ(model.GetTimeCodeHdr()->sReference, "00:59:59:06");
}

TEST(KtlhdioFields, StartAtTheNinetySixKilohertzClockIsHalvedInTheHeader) {
    FieldModel m;
    m.clock = 96000;
    FieldFile f(m);
    EXPECT_EQ(f.io.GetSSM(false).samples, 345600000u);
    EXPECT_EQ(f.io.SetTimecode("01:00:10:00"), 0);
    f.io.Close();
    CKTLHDFile model;
    ASSERT_TRUE(ReadModel(f.path, model));
    EXPECT_EQ(model.GetMetaHdr()->nTCStart, 173280000u);
    EXPECT_EQ(model.GetMetaHdr()->nTCClockCode, 2u);
    EXPECT_EQ(model.GetTimeCodeHdr()->nStartSamples, 346560000u);
    EXPECT_EQ(model.GetTimeCodeHdr()->sStart, "01:00:10:00");
}

TEST(KtlhdioFields, ClockCodeReplacesTheTopBitsOnly) {
    FieldModel m;
    m.headerStart = (uint64_t{5} << 32) + 7; // six high bits of the 38-bit start: 000101
    FieldFile f(m);
    EXPECT_EQ(f.io.SetTimecodeRefClock(44100), 0);
    EXPECT_EQ(f.io.SetTimecodeRefClock("4x100"), 13);
    f.io.Close();
    const Bytes b = ReadBytes(f.path);
    EXPECT_EQ(b.at(16 + 4), 0x45); // 01 000101
    CKTLHDFile model;
    ASSERT_TRUE(ReadModel(f.path, model));
    EXPECT_EQ(model.GetMetaHdr()->nTCClockCode, 1u);
    EXPECT_EQ(model.GetMetaHdr()->nTCStart, (uint64_t{5} << 32) + 7);
    EXPECT_EQ(model.GetTimeCodeHdr()->nClock, 44100u);
}

TEST(KtlhdioFields, RefusedValuesLeaveTheFileUnchanged) {
    FieldFile f;
    const Bytes before = ReadBytes(f.path);
    EXPECT_EQ(f.io.SetDelay(65536), 36);
    EXPECT_EQ(f.io.SetTimecodeRate("31"), 13);
    EXPECT_EQ(f.io.SetTimecode(Position{uint64_t{1} << 32, 0}), 11); // does not fit the header at 48 kHz
    EXPECT_EQ(f.io.SetTimecode("01:00:00;00"), 10);
    EXPECT_EQ(f.io.SetTimecode("25:00:00:00"), 11);
    EXPECT_EQ(ReadBytes(f.path), before);
    EXPECT_EQ(f.io.GetDelay(), 1000u);
}

TEST(KtlhdioFields, WithoutTheChunksNothingIsReadOrWritten) {
    FieldModel m;
    m.timecode = false;
    FieldFile f(m);
    const Bytes before = ReadBytes(f.path);
    EXPECT_EQ(f.io.HasTimecode(), 15);
    EXPECT_EQ(f.io.GetTimecodeRange(false), "File contains no timecode");
    EXPECT_EQ(f.io.GetTimecodeStart(), "");
    EXPECT_EQ(f.io.SetTimecode("01:00:00:00"), 15);
    EXPECT_EQ(f.io.SetREF(Position{1, 0}), 15);
    EXPECT_EQ(f.io.SetTimecodeRefClock(48000), 15);
    EXPECT_EQ(f.io.SetTimecodeRate("25"), 15);
    EXPECT_EQ(f.io.CheckTimes("01:00:00:00", "01:00:00:00"), 13);
    EXPECT_EQ(ReadBytes(f.path), before);
}
