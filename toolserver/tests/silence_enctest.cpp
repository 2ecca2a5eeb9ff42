// The silence job. Our encodes are lossless only, without core substream, which it refuses
// (35) before writing; its logic is proved on copies whose header announces a core (flag 8),
// cleared again in the output before it is decoded. Expected counts are worked from the
// source's header and the timecode arithmetic; decoded, an output is zeros for exactly the
// lead, the source's input, and zeros to the new end.
#include <gtest/gtest.h>

#include <filesystem>

#include "timecode/TCmath.h"
#include "toolserver/internal/KTLHDio.h"
#include "toolserver/internal/SilenceJob.h"
#include "toolserver/internal/TimeJobs.h"
#include "toolserver/internal/ToolErrors.h"
#include "toolserver/tests/job_test_util.h"

using namespace jobtest;
using tooltest::ReadBytes;
using tooltest::TempDir;

namespace {

// The stream's frame layout and header an output must have, from the source alone.
struct Expect {
    int64_t lead = 0, trail = 0, k = 0, m = 0, delay = 0;
    uint64_t start = 0;
};

// Lead and trail as samples at the file's rate and clock; k silent frames before (at least one
// when there is a lead, enough that k x spf + delay reaches over the lead), m after (only what
// the input's last frame does not cover).
Expect Work(const std::string& file, const std::string& lead, const std::string& trail) {
    Model m(file);
    const CKTLHDAudioPresMetaHdr* p = m.file.GetAudioPresHdr(0);
    const CKTLHDTimeCodeHdr* t = m.file.GetTimeCodeHdr();
    TCmath tc;
    tc.SetTimecodeRate(t->sRate);
    tc.SetTimecodeClock(t->nClock);
    const int64_t spf = p->nSamplesPerFrame, d = p->nCodecDelay,
                  n = static_cast<int64_t>(p->nNumSourceSamples);
    const int64_t frames = (n + d + spf - 1) / spf;
    Expect e;
    e.start = m.start;
    e.delay = d;
    if (!KTLHD_Silence::isztc(lead)) {
        // Over midnight the input's start lies a day of frames later: its frame's position there
        // (a drop-frame day is no whole number of samples).
        const int64_t dayFrames =
            static_cast<int64_t>(tc.TimecodeToFrames(tc.GetDrop() ? "24:00:00;00" : "24:00:00:00"));
        const int64_t startFrames = static_cast<int64_t>(tc.TimecodeToFrames(t->sStart));
        const int64_t leadFrames = static_cast<int64_t>(tc.TimecodeToFrames(lead));
        const int64_t at = startFrames - leadFrames;
        e.start = tc.FramesToSamples(at >= 0 ? at : at + dayFrames).samples;
        const int64_t inputStart =
            at >= 0 ? static_cast<int64_t>(m.start)
                    : static_cast<int64_t>(tc.FramesToSamples(startFrames + dayFrames).samples);
        e.lead = inputStart - static_cast<int64_t>(e.start);
        e.k = 1;
        while (e.k * spf + d < e.lead)
            ++e.k;
        e.delay = e.k * spf + d - e.lead;
    }
    if (!KTLHD_Silence::isztc(trail)) e.trail = static_cast<int64_t>(tc.TimecodeToSamples(trail).samples);
    const int64_t raw = e.delay + e.lead + n + e.trail;
    e.m = std::max<int64_t>(0, (raw + spf - 1) / spf - e.k - frames);
    return e;
}

// The output's stream data is k silent frames, the source's stream, m silent frames; its
// navigation lists each; its header holds the counts; decoded it is zeros, the source's
// input (the programme), zeros.
void ExpectSilence(const std::string& source, const std::string& output, const Expect& e,
                   const std::string& decodable, uint64_t programmeAt) {
    tooltest::Container src, dst;
    ASSERT_TRUE(tooltest::ReadContainer(source, src));
    ASSERT_TRUE(tooltest::ReadContainer(output, dst));
    const Bytes file = ReadBytes(source);
    // The silent frame: the "BLACKOUT" chunk's payload.
    uint64_t size = 0;
    const size_t blackAt = ChunkPayload(file, "BLACKOUT", &size);
    ASSERT_NE(blackAt, std::string::npos);
    const Bytes black(file.begin() + static_cast<long>(blackAt),
                      file.begin() + static_cast<long>(blackAt + size));
    ASSERT_FALSE(black.empty());
    const uint64_t b = black.size(), leadBytes = static_cast<uint64_t>(e.k) * b;
    ASSERT_EQ(dst.streamSize, leadBytes + src.streamSize + static_cast<uint64_t>(e.m) * b);
    for (int64_t i = 0; i < e.k; ++i)
        EXPECT_TRUE(tooltest::StreamBytes(dst, static_cast<uint64_t>(i) * b,
                                          static_cast<uint64_t>(i + 1) * b) == black);
    EXPECT_TRUE(tooltest::StreamBytes(dst, leadBytes, leadBytes + src.streamSize) ==
                tooltest::StreamBytes(src, 0, src.streamSize));
    for (int64_t i = 0; i < e.m; ++i) {
        const uint64_t at = leadBytes + src.streamSize + static_cast<uint64_t>(i) * b;
        EXPECT_TRUE(tooltest::StreamBytes(dst, at, at + b) == black);
    }
    std::vector<uint64_t> navi;
    for (int64_t i = 0; i < e.k; ++i)
        navi.push_back(static_cast<uint64_t>(i) * b);
    for (uint64_t v : src.navi)
        navi.push_back(leadBytes + v);
    for (int64_t i = 0; i < e.m; ++i)
        navi.push_back(leadBytes + src.streamSize + static_cast<uint64_t>(i) * b);
    EXPECT_EQ(dst.navi, navi);
    const CKTLHDAudioPresMetaHdr* ps = src.model.GetAudioPresHdr(0);
    const CKTLHDAudioPresMetaHdr* p = dst.model.GetAudioPresHdr(0);
    const uint64_t n = ps->nNumSourceSamples;
    EXPECT_EQ(p->nNumFrames, static_cast<uint64_t>(e.k + e.m) + src.navi.size());
    EXPECT_EQ(p->nCodecDelay, static_cast<uint64_t>(e.delay));
    EXPECT_EQ(p->nNumSourceSamples, static_cast<uint64_t>(e.lead + e.trail) + n);
    EXPECT_EQ(dst.model.GetTimeCodeHdr()->nStartSamples, e.start);
    // Decoded: zeros for the lead, the programme, zeros for the trail.
    ExpectPieces(output, decodable,
                 {{kSilence, static_cast<uint64_t>(e.lead)},
                  {programmeAt, n},
                  {kSilence, static_cast<uint64_t>(e.trail)}});
}

} // namespace

TEST(SilenceJob, LosslessOnlyEncodesAreRefused) {
    TempDir dir;
    const Bytes before = ReadBytes(Encode("overA"));
    std::string message;
    EXPECT_EQ(Quietly([&] {
                  return RunGensil(Encode("overA"), "00:00:01:00", "00:00:01:00", dir.File("o.ktlhd"),
                                   message);
              }),
              35);
    EXPECT_EQ(message, GetInterfaceMessage(35));
    KTLHD_Silence fit(Encode("overA"), "00:00:01:00", "00:00:00:00", dir.File("o.ktlhd"));
    EXPECT_EQ(fit.CheckFit(), 35);
    EXPECT_EQ(ReadBytes(Encode("overA")), before);
    EXPECT_TRUE(Names(dir.path()).empty());
}

// Both lengths zero is refused with 33 before the input is looked at: a lossless-only input
// (otherwise 35) and a missing one (otherwise an open failure) give 33 alike, and nothing is written.
TEST(SilenceJob, ZeroLengthsRefusedBeforeTheInputIsOpened) {
    TempDir dir;
    const Bytes before = ReadBytes(Encode("overA"));
    for (const std::string& in : {Encode("overA"), dir.File("missing.ktlhd")}) {
        SCOPED_TRACE(in);
        std::string message;
        EXPECT_EQ(Quietly([&] {
                      return RunGensil(in, "00:00:00:00", "00:00:00;00", dir.File("o.ktlhd"), message);
                  }),
                  33);
        EXPECT_EQ(message, GetInterfaceMessage(33));
    }
    EXPECT_EQ(ReadBytes(Encode("overA")), before);
    EXPECT_TRUE(Names(dir.path()).empty());
}

// overA (25 fps, 2048 samples per frame, delay 1024): lead, trail, both, and a new start;
// and on a copy restriped to 60 fps, one-frame (800-sample) leads and trails: a lead shorter
// than the delay, a trail the last frame's unused 1536 samples already cover.
TEST(SilenceJob, LeadsAndTrails) {
    const struct {
        bool sixty;
        const char* lead;
        const char* trail;
        const char* start;
    } cases[] = {
        {false, "00:00:01:00", "00:00:00:00", ""}, {false, "00:00:00:00", "00:00:00:10", ""},
        {false, "00:00:02:03", "00:00:01:07", ""}, {false, "00:00:01:00", "00:00:01:00", "02:00:00:00"},
        {true, "00:00:00:01", "00:00:00:00", ""},  {true, "00:00:00:00", "00:00:00:01", ""},
        {true, "00:00:00:01", "00:00:00:01", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lead) + " " + c.trail + " " + c.start + (c.sixty ? " at 60" : ""));
        TempDir dir;
        const std::string in = dir.File("in.ktlhd"), out = dir.File("out.ktlhd");
        CopyWithCoreFlag(Encode("overA"), in, true);
        if (c.sixty) {
            ASSERT_EQ(Quietly([&] { return restripe(in, "01:00:00:00", "60"); }), 0);
        }
        const Bytes before = ReadBytes(in);
        Expect e = Work(in, c.lead, c.trail);
        int code;
        if (*c.start) {
            KTLHD_Silence job(in, c.lead, c.trail, out, c.start);
            code = Quietly([&] { return job.Start(); });
            e.start = 345600000; // 02:00:00:00 at 48 kHz
        } else {
            code = Quietly([&] { return gensil(in, c.lead, c.trail, out); });
        }
        ASSERT_EQ(code, 0);
        EXPECT_EQ(ReadBytes(in), before);
        ExpectSilence(in, out, e, dir.File("plain.ktlhd"), 0);
        EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"in.ktlhd", "out.ktlhd", "plain.ktlhd"}));
    }
}

// drop44 starts at 00:59:59;28 (29.97 DROP, 44.1 kHz): a lead of 01:00:00;00 reaches back over
// midnight and the output starts at 23:59:59;28.
TEST(SilenceJob, LeadAcrossMidnight) {
    TempDir dir;
    const std::string in = dir.File("in.ktlhd"), out = dir.File("out.ktlhd");
    CopyWithCoreFlag(Encode("drop44"), in, true);
    const Expect e = Work(in, "01:00:00;00", "00:00:00:00");
    ASSERT_EQ(Quietly([&] { return gensil(in, "01:00:00;00", "00:00:00;00", out); }), 0);
    CKTLHDFile m;
    ASSERT_TRUE(tooltest::ReadModel(out, m));
    EXPECT_EQ(m.GetTimeCodeHdr()->sStart, "23:59:59;28");
    EXPECT_EQ(m.GetTimeCodeHdr()->nStartSamples, e.start);
    EXPECT_EQ(m.GetAudioPresHdr(0)->nCodecDelay, static_cast<uint64_t>(e.delay));
    EXPECT_EQ(m.GetAudioPresHdr(0)->nNumFrames, static_cast<uint64_t>(e.k) + 66);
}

// The same input restarted at 00:00:00;10. At 44.1 kHz a frame is 44100 x 1001 / 30000 =
// 1471.47 samples and a day 2589408 frames = 3810236189.76 samples. A lead of 30 frames starts
// the output at frame 2589388 = 3810206760.36 (3810206760) and ends it the next day at frame
// 2589418 = 3810250904.46 (3810250904): 44144 samples of silence, as 30 x 1471.47 = 44144.1.
// Adding the rounded day (3810236190) to the rounded start (14715) would give 44145.
TEST(SilenceJob, LeadAcrossMidnightCountsTheDaysFraction) {
    TempDir dir;
    const std::string in = dir.File("in.ktlhd"), out = dir.File("out.ktlhd");
    CopyWithCoreFlag(Encode("drop44"), in, true);
    {
        KTLHDio io;
        ASSERT_EQ(io.SetOpen(in), 0);
        ASSERT_EQ(io.SetTimecode("00:00:00;10"), 0);
        io.Close();
    }
    CKTLHDFile src;
    ASSERT_TRUE(tooltest::ReadModel(in, src));
    ASSERT_EQ(src.GetTimeCodeHdr()->nStartSamples, 14715u);
    const uint64_t n = src.GetAudioPresHdr(0)->nNumSourceSamples;
    const Expect e = Work(in, "00:00:01;00", "00:00:00;00");
    EXPECT_EQ(e.lead, 44144);
    ASSERT_EQ(Quietly([&] { return gensil(in, "00:00:01;00", "00:00:00;00", out); }), 0);
    CKTLHDFile m;
    ASSERT_TRUE(tooltest::ReadModel(out, m));
    EXPECT_EQ(m.GetTimeCodeHdr()->sStart, "23:59:59;10");
    EXPECT_EQ(m.GetTimeCodeHdr()->nStartSamples, 3810206760u);
    EXPECT_EQ(m.GetAudioPresHdr(0)->nNumSourceSamples, 44144u + n);
    EXPECT_EQ(m.GetAudioPresHdr(0)->nCodecDelay, static_cast<uint64_t>(e.delay));
}

// Both lengths zero: 33 from Start; CheckFit weighs the input alone. Bad lengths, a cancel:
// nothing written, input unchanged. The space check counts exactly the bytes written.
TEST(SilenceJob, RefusalsCancelAndSpaceCheck) {
    TempDir dir;
    const std::string in = dir.File("in.ktlhd"), out = dir.File("out.ktlhd");
    CopyWithCoreFlag(Encode("overA"), in, true);
    const Bytes before = ReadBytes(in);
    EXPECT_EQ(Quietly([&] { return gensil(in, "00:00:00:00", "00:00:00;00", out); }), 33);
    EXPECT_EQ(Quietly([&] { return gensil(in, "00:00:00:25", "00:00:00:00", out); }), 12);
    EXPECT_EQ(Quietly([&] { return gensil(in, "00:00:01:00", "0:0", out); }), 13);
    EXPECT_EQ(Quietly([&] { return gensil(in, "00:00:01:00", "00:00:00:00", in); }), 39);
    // Without a "BLACKOUT" chunk (its id renamed in a copy): 16.
    const std::string dark = dir.File("dark.ktlhd");
    Bytes b = before;
    const size_t black = ChunkPayload(b, "BLACKOUT");
    ASSERT_NE(black, std::string::npos);
    b[black - 16 + 7] = 'X';
    tooltest::WriteBytes(dark, b);
    EXPECT_EQ(Quietly([&] { return gensil(dark, "00:00:01:00", "00:00:00:00", out); }), 16);
    EXPECT_EQ(ReadBytes(dark), b);
    std::filesystem::remove(dark);
    std::atomic<bool> flag{false};
    std::string message;
    EXPECT_EQ(Quietly([&] { return RunGensil(in, "00:00:01:00", "00:00:01:00", out, message, &flag); }), 32);
    EXPECT_EQ(ReadBytes(in), before);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"in.ktlhd"});

    FreeSpaceOverride free;
    const uint64_t inputBytes = StreamBytesOf(in);
    KTLHD_Silence none(in, "00:00:00:00", "00:00:00:00", out);
    freeBytes = inputBytes;
    EXPECT_EQ(none.CheckFit(), 0);
    freeBytes = inputBytes - 1;
    EXPECT_EQ(none.CheckFit(), 38);
    ASSERT_EQ(Quietly([&] { return gensil(in, "00:00:01:00", "00:00:01:00", out); }), 0);
    KTLHD_Silence both(in, "00:00:01:00", "00:00:01:00", dir.File("fit.ktlhd"));
    freeBytes = StreamBytesOf(out);
    EXPECT_EQ(both.CheckFit(), 0);
    freeBytes = StreamBytesOf(out) - 1;
    EXPECT_EQ(both.CheckFit(), 38);
    EXPECT_TRUE(KTLHD_Silence::isztc("00:00:00;00"));
    EXPECT_FALSE(KTLHD_Silence::isztc("00:00:01:00"));
}
