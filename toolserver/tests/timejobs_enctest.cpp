// Restripe, move and delete-delay jobs and the file edits on our own encodes (made by
// make_encodes.sh). Expected fields come from the timecode rules worked by hand and from the
// source's header read with the stream library's reader; in-place edits change only their
// named bytes, refusals change nothing, copies hold the source's frames byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "toolserver/internal/AppendJobs.h"
#include "toolserver/internal/FileEdits.h"
#include "toolserver/internal/SilenceJob.h"
#include "toolserver/internal/TimeJobs.h"
#include "toolserver/internal/ToolErrors.h"
#include "toolserver/tests/job_checker.h"
#include "toolserver/tests/job_test_util.h"

using tooltest::BE;
using tooltest::Bytes;
using tooltest::ReadBytes;
using tooltest::TempDir;
using tooltest::WriteBytes;

namespace {

using namespace jobtest;

// Payload offset of the first chunk of the id (a failure when there is none).
size_t Payload(const Bytes& b, const std::string& id) {
    const size_t at = ChunkPayload(b, id);
    if (at != std::string::npos) return at;
    ADD_FAILURE() << id << " not found";
    return 0;
}

// Offsets where two files of one size differ.
std::set<size_t> Changed(const Bytes& a, const Bytes& b) {
    EXPECT_EQ(a.size(), b.size());
    std::set<size_t> out;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) out.insert(i);
    return out;
}

// Offsets from..from+n-1.
std::set<size_t> Span(size_t from, size_t n) {
    std::set<size_t> s;
    for (size_t i = 0; i < n; ++i)
        s.insert(from + i);
    return s;
}

bool Within(const std::set<size_t>& changed, const std::set<size_t>& allowed) {
    for (size_t i : changed)
        if (!allowed.count(i)) {
            ADD_FAILURE() << "byte " << i << " changed";
            return false;
        }
    return true;
}

// A copy of an encode in the folder.
std::string CopyOf(const TempDir& dir, const std::string& name, const std::string& as = "copy.ktlhd") {
    const std::string path = dir.File(as);
    WriteBytes(path, ReadBytes(Encode(name)));
    return path;
}

// TIMECODE payload: rate code at 4, start and its remainder at 5..16, REF at 17..24.
// KTLHDHDR payload: clock code and start's high bits at 4, start's low 32 bits at 5..8,
// frame-rate code at 9.
std::set<size_t> TimecodeFieldBytes(const Bytes& b, bool ref) {
    std::set<size_t> s = Span(Payload(b, "TIMECODE") + 4, ref ? 21 : 13);
    const std::set<size_t> h = Span(Payload(b, "KTLHDHDR") + 4, 6);
    s.insert(h.begin(), h.end());
    return s;
}

} // namespace

// 01:00:00;00 at 29.97 DROP is 3600 x 30 - 54 x 2 = 107,892 frames of 1601.6 samples at 48 kHz:
// 172,799,827.2 samples. The rate code of "29.97 DROP" is 4; the 48 kHz clock code is 2.
TEST(RestripeJob, NewStartAndRateChangeOnlyTheirFields) {
    TempDir dir;
    const std::string file = CopyOf(dir, "overA");
    const Bytes before = ReadBytes(file);
    std::string message;
    ASSERT_EQ(Quietly([&] { return RunRestripe(file, "01:00:00;00", "29.97 DROP", message); }), 0);
    EXPECT_EQ(message, "");
    const Bytes after = ReadBytes(file);
    EXPECT_TRUE(Within(Changed(before, after), TimecodeFieldBytes(before, false)));
    CKTLHDFile m;
    ASSERT_TRUE(tooltest::ReadModel(file, m));
    EXPECT_EQ(m.GetTimeCodeHdr()->sRate, "29.97 DROP");
    EXPECT_EQ(m.GetTimeCodeHdr()->nClock, 48000u);
    EXPECT_EQ(m.GetTimeCodeHdr()->nStartSamples, 172799827u);
    EXPECT_EQ(m.GetMetaHdr()->nTCStart, 172799827u);
    EXPECT_EQ(m.GetMetaHdr()->nTCClockCode, 2);
    EXPECT_EQ(m.GetMetaHdr()->nFrameRateCode, 4);
    std::string text;
    EXPECT_EQ(KTLHD_Restripe::Query(file, text), 0);
    EXPECT_EQ(text, "01:00:00;00 29.97_DROP ");
    // Back to the encode's own start and rate: the file is the encode again.
    EXPECT_EQ(Quietly([&] { return KTLHD_RestripeRun(file, "01:00:00:00", "25"); }), 0);
    EXPECT_EQ(ReadBytes(file), before);
}

// hi96 (96 kHz, 25 fps): 23:00:00:00 is 82,800 s x 96,000 = 7,948,800,000 samples, past 32
// bits, but the header stores it at the 48 kHz base rate, 3,974,400,000, which fits. The same
// file labelled 192 kHz (its presentation's rate, which the restripe takes as the clock): 82,800
// x 192,000 = 15,897,600,000 samples, a quarter of it at the base rate, 3,974,400,000.
TEST(RestripeJob, LateStartAtNinetySixAndOneHundredNinetyTwoKilohertz) {
    const struct {
        uint32_t rate;
        uint64_t samples, header;
    } cases[] = {{96000, 7948800000u, 3974400000u}, {192000, 15897600000u, 3974400000u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        TempDir dir;
        const std::string file = CopyOf(dir, "hi96");
        if (c.rate != 96000) {
            Bytes b = ReadBytes(file);
            const size_t at = Payload(b, "AUPR-HDR") + 3; // the presentation's rate, 24 bits big-endian
            ASSERT_EQ((uint32_t(b[at]) << 16) | (uint32_t(b[at + 1]) << 8) | b[at + 2], 96000u);
            b[at] = uint8_t(c.rate >> 16);
            b[at + 1] = uint8_t(c.rate >> 8);
            b[at + 2] = uint8_t(c.rate);
            WriteBytes(file, b);
        }
        ASSERT_EQ(Quietly([&] { return KTLHD_RestripeRun(file, "23:00:00:00", "25"); }), 0);
        CKTLHDFile m;
        ASSERT_TRUE(tooltest::ReadModel(file, m));
        EXPECT_EQ(m.GetAudioPresHdr(0)->nMaxSampleRate, c.rate);
        EXPECT_EQ(m.GetTimeCodeHdr()->nClock, c.rate);
        EXPECT_EQ(m.GetTimeCodeHdr()->nStartSamples, c.samples);
        EXPECT_EQ(m.GetMetaHdr()->nTCStart, c.header);
        std::string text;
        EXPECT_EQ(KTLHD_Restripe::Query(file, text), 0);
        EXPECT_EQ(text, "23:00:00:00 25 ");
    }
}

// Rate code 0 is named "not indicated, 30 assumed": only its first blank becomes "_". The
// start, 172,800,000 samples, is 01:00:00:00 at 30 frames per second.
TEST(RestripeJob, QueryOfRateCodeZero) {
    TempDir dir;
    const std::string file = CopyOf(dir, "overA");
    Bytes b = ReadBytes(file);
    b[Payload(b, "TIMECODE") + 4] = 0;
    WriteBytes(file, b);
    std::string text;
    EXPECT_EQ(KTLHD_Restripe::Query(file, text), 0);
    EXPECT_EQ(text, "01:00:00:00 not_indicated, 30 assumed ");
    EXPECT_EQ(KTLHD_Restripe::Query(dir.File("missing.ktlhd"), text), 3);
}

// Every refusal comes before the first write: the file stays byte-identical.
TEST(RestripeAndMove, RefusalsAndCancelsLeaveTheFileUnchanged) {
    TempDir dir;
    const std::string file = CopyOf(dir, "overA");
    const Bytes before = ReadBytes(file);
    const struct {
        bool move;
        const char* start;
        const char* rate;
        int code;
    } cases[] = {
        {false, "01:00:00:00", "31", 13},         // unknown rate name
        {false, "01:00:00:00", "29.97 DROP", 10}, // ':' before the frames at a drop rate
        {false, "01:01:00;00", "29.97 DROP", 9},  // a dropped frame number
        {false, "01:60:00:00", "25", 11},
        {false, "24:59:59:24", "25", 11}, // 4,319,998,080 samples: past the header's 32 bits
        {false, "01:00:00:25", "25", 12},
        {false, "1:00:00", "25", 13},
        {true, "01:00:00:00", "nonsense", 13},
        {true, "01:00:00:30", "29.97", 12},
        {true, "03:00:00:01", "25", 17}, // later by more samples than REF holds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " " + c.rate);
        std::string message;
        const int code = Quietly([&] {
            return c.move ? RunMoveto(file, c.start, c.rate, message)
                          : RunRestripe(file, c.start, c.rate, message);
        });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(message, GetInterfaceMessage(c.code));
        EXPECT_EQ(ReadBytes(file), before);
    }
    for (bool move : {false, true}) {
        std::atomic<bool> flag{false};
        std::string message;
        EXPECT_EQ(Quietly([&] {
                      return move ? RunMoveto(file, "01:00:01:00", "25", message, &flag)
                                  : RunRestripe(file, "01:00:01:00", "25", message, &flag);
                  }),
                  32);
        EXPECT_EQ(ReadBytes(file), before);
    }
    EXPECT_EQ(restripe(dir.File("noext"), "01:00:00:00", "25"), 1);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"copy.ktlhd"});
}

// overA starts at 01:00:00:00 with REF there too, 172,800,000 samples at 48 kHz: a move one
// second later adds 48,000 samples to both, one second earlier takes 48,000 from both; a
// move to midnight takes all of REF's samples.
TEST(MoveJob, StartAndRefMoveByTheSameSamples) {
    const struct {
        const char* start;
        uint64_t samples;
    } cases[] = {{"01:00:01:00", 172848000}, {"00:59:59:00", 172752000}, {"00:00:00:00", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        TempDir dir;
        const std::string file = CopyOf(dir, "overA");
        const Bytes before = ReadBytes(file);
        ASSERT_EQ(Quietly([&] { return moveto(file, c.start, "25"); }), 0);
        const Bytes after = ReadBytes(file);
        EXPECT_TRUE(Within(Changed(before, after), TimecodeFieldBytes(before, true)));
        const size_t tc = Payload(after, "TIMECODE");
        EXPECT_EQ(BE(after, tc + 5, 8), c.samples);
        EXPECT_EQ(BE(after, tc + 17, 8), c.samples);
        EXPECT_EQ(BE(after, tc + 25, 4), BE(before, tc + 25, 4)); // REF's remainder kept
        CKTLHDFile m;
        ASSERT_TRUE(tooltest::ReadModel(file, m));
        EXPECT_EQ(m.GetMetaHdr()->nTCStart, c.samples);
        EXPECT_EQ(m.GetTimeCodeHdr()->sStart, c.start);
    }
}

// grid51 has 1024 samples per frame and a delay of 1024, one frame: 23. overA's delay, 1024
// of 2048, is under a frame: 22. Neither writes anything.
TEST(DeletedelayJob, DelaysNotOfTwoFramesAreRefused) {
    TempDir dir;
    for (const auto& c : {std::pair<const char*, int>{"grid51", 23}, {"overA", 22}}) {
        const Bytes before = ReadBytes(Encode(c.first));
        std::string message;
        EXPECT_EQ(Quietly([&] { return RunDeletedelay(Encode(c.first), dir.File("out.ktlhd"), message); }),
                  c.second);
        EXPECT_EQ(message, GetInterfaceMessage(c.second));
        EXPECT_EQ(ReadBytes(Encode(c.first)), before);
    }
    // A delay of three frames.
    const std::string three = CopyOf(dir, "grid51", "three.ktlhd");
    ASSERT_EQ(setdelay(three, 3 * 1024), 0);
    const Bytes before = ReadBytes(three);
    EXPECT_EQ(Quietly([&] { return deletedelay(three, dir.File("out.ktlhd")); }), 23);
    EXPECT_EQ(ReadBytes(three), before);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"three.ktlhd"});
}

// A copy of grid51 whose delay field says two frames (sample count 144,000 + 1024 - 2048 =
// 142,976): the output holds frames 2 to the end, delay 0, the same sample count and the
// frames it needs, ceil(142,976 / 1024) = 140. Running it on its own output: 22.
TEST(DeletedelayJob, TwoFrameDelayIsCutAway) {
    TempDir dir;
    const std::string two = CopyOf(dir, "grid51", "two.ktlhd");
    ASSERT_EQ(setdelay(two, 2048), 0);
    const Bytes before = ReadBytes(two);
    const std::string out = dir.File("out.ktlhd");
    ASSERT_EQ(Quietly([&] { return deletedelay(two, out); }), 0);
    EXPECT_EQ(ReadBytes(two), before);
    ExpectRanges(out, {{two, 2, 142}});
    CKTLHDFile m;
    ASSERT_TRUE(tooltest::ReadModel(out, m));
    EXPECT_EQ(m.GetAudioPresHdr(0)->nCodecDelay, 0u);
    EXPECT_EQ(m.GetAudioPresHdr(0)->nNumSourceSamples, 142976u);
    EXPECT_EQ(m.GetAudioPresHdr(0)->nNumFrames, 140u);
    EXPECT_EQ(m.GetTimeCodeHdr()->nStartSamples, 172800000u);
    EXPECT_EQ(Quietly([&] { return deletedelay(out, dir.File("again.ktlhd")); }), 22);
    // Cancelled: 32, nothing written.
    std::atomic<bool> flag{false};
    std::string message;
    EXPECT_EQ(Quietly([&] { return RunDeletedelay(two, dir.File("cancel.ktlhd"), message, &flag); }), 32);
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"out.ktlhd", "two.ktlhd"}));
    EXPECT_EQ(ReadBytes(two), before);
}

// setxss on overA (delay 1024, 960,000 samples): delay 0, 961,024 samples, and 62 CA A2 45 at
// byte 2012 of the stream data; nothing else changes.
TEST(FileEdits, SetxssWritesItsFourBytes) {
    TempDir dir;
    const std::string file = CopyOf(dir, "overA");
    const Bytes before = ReadBytes(file);
    ASSERT_EQ(setxss(file), 0);
    const Bytes after = ReadBytes(file);
    const size_t strm = Payload(before, "STRMDATA"), aupr = Payload(before, "AUPR-HDR");
    std::set<size_t> allowed = Span(strm + 2012, 4);
    for (size_t i : Span(aupr + 12, 5))
        allowed.insert(i); // sample count
    for (size_t i : Span(aupr + 19, 2))
        allowed.insert(i); // codec delay
    EXPECT_TRUE(Within(Changed(before, after), allowed));
    EXPECT_EQ(BE(after, strm + 2012, 4), 0x62CAA245u);
    EXPECT_EQ(BE(after, aupr + 12, 5), 961024u);
    EXPECT_EQ(BE(after, aupr + 19, 2), 0u);
}

// tidyup of overA (2048 samples per frame, delay 1024, 960,000 samples, 470 frames from
// 172,800,000): w = 0 (the delay's whole frames; keepDelay also 0), so each copy starts
// at the source's start + s x 2048 - 1024. Frames s..e-1 are copied; a range that reaches
// the end stops at the last sample: 960,000 + 1024 - s x 2048.
TEST(FileEdits, TidyupCopiesFrameRangesWithTheirCounts) {
    const struct {
        uint64_t first, count, s, e, samples;
    } cases[] = {
        {11, 20, 10, 30, 20 * 2048},
        {1, 5, 0, 5, 5 * 2048},
        {0, 0, 0, 470, 961024},
        {400, 0, 399, 470, 961024 - 399 * 2048},
        {400, 1000, 399, 470, 961024 - 399 * 2048}, // count past the end: to the end
    };
    const auto pcm = InputOf("overA");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.count));
        TempDir dir;
        const std::string out = dir.File("tidy.ktlhd");
        ASSERT_EQ(Quietly([&] { return tidyup(Encode("overA"), c.first, c.count, out, false); }), 0);
        ExpectRanges(out, {{Encode("overA"), c.s, c.e}});
        CKTLHDFile m;
        ASSERT_TRUE(tooltest::ReadModel(out, m));
        EXPECT_EQ(m.GetAudioPresHdr(0)->nNumFrames, c.e - c.s);
        EXPECT_EQ(m.GetAudioPresHdr(0)->nNumSourceSamples, c.samples);
        EXPECT_EQ(m.GetAudioPresHdr(0)->nCodecDelay, 0u);
        EXPECT_EQ(m.GetTimeCodeHdr()->nStartSamples, 172800000u + c.s * 2048 - 1024);
        EXPECT_EQ(std::system((std::string(KTL_STREAMVERIFY) + " \"" + out + "\" > /dev/null 2>&1").c_str()),
                  0);
        // Decoded from its first sample: the source's raw samples from s x 2048, i.e. input
        // sample s x 2048 - 1024 on (the delay's zeros before input sample 0 are not checked).
        std::string printed;
        size_t frames = 0;
        const auto decoded = DecodedChannels(out, 2, frames, printed);
        ASSERT_EQ(frames, c.e - c.s) << printed;
        if (c.s == 0) continue;
        const size_t skip = c.s * 2048 - 1024;
        const std::vector<int32_t>& got = decoded[0];
        const size_t n = std::min<size_t>(c.samples, pcm[0].size() - skip);
        ASSERT_GE(got.size(), n);
        bool found = false;
        for (const auto& ch : pcm)
            found = found || std::equal(got.begin(), got.begin() + static_cast<long>(n),
                                        ch.begin() + static_cast<long>(skip));
        EXPECT_TRUE(found);
    }
}

TEST(FileEdits, TidyupRefusalsWriteNothing) {
    TempDir dir;
    const std::string file = CopyOf(dir, "overA");
    const Bytes before = ReadBytes(file);
    EXPECT_EQ(Quietly([&] { return tidyup(file, 471, 0, dir.File("o.ktlhd"), false); }), 8); // past the end
    EXPECT_EQ(Quietly([&] { return tidyup(file, 2, 3, file, false); }), 39); // the input itself
    EXPECT_EQ(Quietly([&] { return tidyup(Encode("nav47"), 2, 3, dir.File("o.ktlhd"), false); }), 30);
    EXPECT_EQ(ReadBytes(file), before);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"copy.ktlhd"});
}

// grid51: 1024 samples per frame, delay 1024, 142 frames from 172,800,000. 01:00:02:03 is 53
// frames of 1920 samples after the start, 101,760 samples: in frame (1024 + 101,760) / 1024 =
// 100. The parts hold frames 0-99 and 99-141.
TEST(FileEdits, LayersplitAtFrameHundred) {
    TempDir dir;
    const Bytes before = ReadBytes(Encode("grid51"));
    const std::string o1 = dir.File("one.ktlhd"), o2 = dir.File("two.ktlhd");
    ASSERT_EQ(Quietly([&] { return layersplit(Encode("grid51"), "01:00:02:03", o1, o2, false); }), 0);
    EXPECT_EQ(ReadBytes(Encode("grid51")), before);
    ExpectRanges(o1, {{Encode("grid51"), 0, 100}});
    ExpectRanges(o2, {{Encode("grid51"), 99, 142}});
    CKTLHDFile m1, m2;
    ASSERT_TRUE(tooltest::ReadModel(o1, m1));
    ASSERT_TRUE(tooltest::ReadModel(o2, m2));
    // w = 1024, the delay's whole frame: part one keeps the start and holds 100 x 1024 - 1024
    // samples; part two starts at 172,800,000 + 99 x 1024 and holds 144,000 + 1024 - 99 x 1024
    // - 1024.
    EXPECT_EQ(m1.GetAudioPresHdr(0)->nNumFrames, 100u);
    EXPECT_EQ(m1.GetAudioPresHdr(0)->nNumSourceSamples, 99u * 1024);
    EXPECT_EQ(m1.GetAudioPresHdr(0)->nCodecDelay, 1024u);
    EXPECT_EQ(m1.GetTimeCodeHdr()->nStartSamples, 172800000u);
    EXPECT_EQ(m2.GetAudioPresHdr(0)->nNumFrames, 43u);
    EXPECT_EQ(m2.GetAudioPresHdr(0)->nNumSourceSamples, 144000u - 99 * 1024);
    EXPECT_EQ(m2.GetAudioPresHdr(0)->nCodecDelay, 1024u);
    EXPECT_EQ(m2.GetTimeCodeHdr()->nStartSamples, 172800000u + 99 * 1024);
    // Refused: both outputs one file; a bad split timecode. Nothing more is written.
    EXPECT_EQ(Quietly([&] {
                  return layersplit(Encode("grid51"), "01:00:02:03", dir.File("x.ktlhd"), dir.File("x.ktlhd"),
                                    false);
              }),
              39);
    EXPECT_EQ(Quietly([&] {
                  return layersplit(Encode("grid51"), "01:00:02:30", dir.File("x.ktlhd"), dir.File("y.ktlhd"),
                                    false);
              }),
              12);
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"one.ktlhd", "two.ktlhd"}));
}

// Each job writes its record when built: the keyword and its parameters in the constructor's
// order, each followed by a blank, then the line's end and a blank.
TEST(TraceRecords, OneRecordPerJobBuilt) {
    TempDir dir;
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        KTLHD_Restripe r("f.ktlhd", "01:00:00;00", "29.97 DROP");
        KTLHD_Moveto m("f.ktlhd", "02:00:00:00", "25");
        KTLHD_Deletedelay d("f.ktlhd", "g.ktlhd");
        KTLHD_Append3 a("o.ktlhd", "a.ktlhd", "01:00:00:00", "01:00:01:00", "b.ktlhd", "01:00:02:00",
                        "01:00:03:00");
        KTLHD_Append list({"o.ktlhd", "a.ktlhd", "01:00:00:00", "01:00:01:00"});
        KTLHD_Concat c("o.ktlhd", "a.ktlhd", "b.ktlhd");
        KTLHD_Silence s5("f.ktlhd", "00:00:01:00", "00:00:00:00", "o.ktlhd", "02:00:00:00");
        KTLHD_Silence s4("f.ktlhd", "00:00:00:00", "00:00:02:00", "o.ktlhd");
    }
    std::filesystem::current_path(cwd);
    const Bytes text = ReadBytes(dir.File("DebugIF.txt"));
    EXPECT_EQ(std::string(text.begin(), text.end()),
              "RESTRIPE f.ktlhd 01:00:00;00 29.97 DROP \n "
              "MOVETO f.ktlhd 02:00:00:00 25 \n "
              "DELETEDELAY f.ktlhd g.ktlhd \n "
              "APPEND3 o.ktlhd a.ktlhd 01:00:00:00 01:00:01:00 b.ktlhd 01:00:02:00 01:00:03:00 \n "
              "CONCAT o.ktlhd a.ktlhd b.ktlhd \n "
              "GENSIL f.ktlhd 00:00:01:00 00:00:00:00 o.ktlhd 02:00:00:00 \n "
              "GENSIL f.ktlhd 00:00:00:00 00:00:02:00 o.ktlhd \n ");
}
