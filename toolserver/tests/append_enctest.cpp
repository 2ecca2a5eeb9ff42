// The append, list append and concatenation jobs. Our encodes are lossless only, without core
// substream, which these jobs refuse (35) before writing; their logic is proved on copies of
// the overlapping encodes (overA: programme seconds 0-20, overB: 10-30, one REF) whose header
// announces a core (flag 8), cleared again in the output before it is decoded, and on
// containers the stream library writes.
#include <gtest/gtest.h>

#include "toolserver/internal/AppendJobs.h"
#include "toolserver/internal/KTLHDio.h"
#include "toolserver/internal/ToolErrors.h"
#include "toolserver/tests/job_test_util.h"

using namespace jobtest;
using tooltest::ReadBytes;
using tooltest::TempDir;

namespace {

// One range of an append, worked from the source's header: frames [first, end), and `lead`,
// the samples of the first frame before `in` (a first range: the output's delay, as a trim's).
struct Range {
    std::string file;
    const char* in;
    const char* out;
    uint64_t first = 0, end = 0, lead = 0, inPos = 0, outPos = 0, spf = 0;
};

Range Work(const std::string& file, const char* in, const char* out, bool firstRange) {
    Model m(file);
    const CKTLHDAudioPresMetaHdr* p = m.file.GetAudioPresHdr(0);
    Range r{file, in, out};
    r.spf = p->nSamplesPerFrame;
    const uint64_t d = p->nCodecDelay;
    r.inPos = m.Pos(in);
    r.outPos = m.OutPos(out);
    const uint64_t raw = d + r.inPos - m.start; // in's sample in the decoded stream
    r.lead = raw % r.spf + (firstRange ? d / r.spf * r.spf : 0);
    r.first = (raw - r.lead) / r.spf;
    r.end = (r.outPos - m.start + d + r.spf - 1) / r.spf;
    return r;
}

struct Flagged {
    TempDir dir;
    std::string a = dir.File("a.ktlhd"), b = dir.File("b.ktlhd");
    Flagged() {
        CopyWithCoreFlag(Encode("overA"), a, true);
        CopyWithCoreFlag(Encode("overB"), b, true);
    }
};

constexpr uint64_t kProgrammeStart = 172800000; // 01:00:00:00 at 48 kHz, programme sample 0

} // namespace

// Refused before anything is written: inputs unchanged, no output, no temporary file.
TEST(AppendJobs, LosslessOnlyEncodesAreRefused) {
    TempDir dir;
    const std::string out = dir.File("out.ktlhd");
    const Bytes a = ReadBytes(Encode("overA")), b = ReadBytes(Encode("overB"));
    std::string message;
    EXPECT_EQ(Quietly([&] {
                  return RunAppend3(out, Encode("overA"), "01:00:01:00", "01:00:02:00", Encode("overB"),
                                    "01:00:12:00", "01:00:13:00", message);
              }),
              35);
    EXPECT_EQ(message, GetInterfaceMessage(35));
    EXPECT_EQ(Quietly([&] {
                  return append8({out, Encode("overA"), "01:00:01:00", "01:00:02:00", Encode("overB"),
                                  "01:00:12:00", "01:00:13:00", Encode("overA"), "01:00:03:00",
                                  "01:00:04:00"});
              }),
              35);
    KTLHD_Concat concat(out, Encode("overA"), Encode("overB"));
    EXPECT_EQ(Quietly([&] { return concat.Start(); }), 35);
    EXPECT_EQ(ReadBytes(Encode("overA")), a);
    EXPECT_EQ(ReadBytes(Encode("overB")), b);
    EXPECT_TRUE(Names(dir.path()).empty());
}

// A from 01:00:02:00 to 01:00:05:03, B from 01:00:21:07 to 01:00:24:11: A's frames from the one
// that holds in1 (delay as a trim's), then B's from the one that holds in2; the output starts
// at in1 and decodes to A from in1 to the end of its last frame, then B from the start of its
// first frame to out2.
TEST(AppendJobs, TwoRangesBackToBack) {
    Flagged f;
    const Bytes a = ReadBytes(f.a), b = ReadBytes(f.b);
    const std::string out = f.dir.File("out.ktlhd");
    const Range ra = Work(f.a, "01:00:02:00", "01:00:05:03", true);
    const Range rb = Work(f.b, "01:00:21:07", "01:00:24:11", false);
    ASSERT_EQ(Quietly([&] { return append3(out, f.a, ra.in, ra.out, f.b, rb.in, rb.out); }), 0);
    EXPECT_EQ(ReadBytes(f.a), a);
    EXPECT_EQ(ReadBytes(f.b), b);
    ExpectRanges(out, {{f.a, ra.first, ra.end}, {f.b, rb.first, rb.end}});
    CKTLHDFile m;
    ASSERT_TRUE(tooltest::ReadModel(out, m));
    const uint64_t nA = ra.end - ra.first, nB = rb.end - rb.first;
    EXPECT_EQ(m.GetAudioPresHdr(0)->nNumFrames, nA + nB);
    EXPECT_EQ(m.GetAudioPresHdr(0)->nCodecDelay, ra.lead);
    EXPECT_EQ(m.GetTimeCodeHdr()->nStartSamples, ra.inPos);
    EXPECT_EQ(m.GetMetaHdr()->nTCStart, ra.inPos);
    ExpectPieces(out, f.dir.File("plain.ktlhd"),
                 {{ra.inPos - kProgrammeStart, nA * ra.spf - ra.lead},
                  {rb.inPos - rb.lead - kProgrammeStart, rb.outPos - rb.inPos + rb.lead}});
    EXPECT_EQ(Names(f.dir.path()),
              (std::vector<std::string>{"a.ktlhd", "b.ktlhd", "out.ktlhd", "plain.ktlhd"}));
}

// overB starts 480,000 samples after REF, off its frame grid: the first range's frame and
// delay still agree (the trim's rule), so the output decodes from in1.
TEST(AppendJobs, OffGridFirstRange) {
    Flagged f;
    const std::string out = f.dir.File("out.ktlhd");
    const Range rb = Work(f.b, "01:00:10:01", "01:00:12:03", true);
    const Range ra = Work(f.a, "01:00:04:00", "01:00:05:00", false);
    ASSERT_EQ(Quietly([&] { return append3(out, f.b, rb.in, rb.out, f.a, ra.in, ra.out); }), 0);
    ExpectRanges(out, {{f.b, rb.first, rb.end}, {f.a, ra.first, ra.end}});
    ExpectPieces(out, f.dir.File("plain.ktlhd"),
                 {{rb.inPos - kProgrammeStart, (rb.end - rb.first) * rb.spf - rb.lead},
                  {ra.inPos - ra.lead - kProgrammeStart, ra.outPos - ra.inPos + ra.lead}});
}

// Three triples: two chained appends, the second taking the first's result whole (its frames
// in full). No temporary file stays.
TEST(AppendJobs, ListOfThreeRanges) {
    Flagged f;
    const std::string out = f.dir.File("out.ktlhd");
    const Range r1 = Work(f.a, "01:00:01:00", "01:00:02:00", true);
    const Range r2 = Work(f.b, "01:00:15:00", "01:00:16:05", false);
    const Range r3 = Work(f.a, "01:00:07:10", "01:00:08:00", false);
    std::string message;
    ASSERT_EQ(
        Quietly([&] {
            return RunAppend8({out, f.a, r1.in, r1.out, f.b, r2.in, r2.out, f.a, r3.in, r3.out}, message);
        }),
        0);
    EXPECT_EQ(message, "");
    ExpectRanges(out, {{f.a, r1.first, r1.end}, {f.b, r2.first, r2.end}, {f.a, r3.first, r3.end}});
    const uint64_t n1 = r1.end - r1.first, n2 = r2.end - r2.first;
    ExpectPieces(out, f.dir.File("plain.ktlhd"),
                 {{r1.inPos - kProgrammeStart, n1 * r1.spf - r1.lead},
                  {r2.inPos - r2.lead - kProgrammeStart, n2 * r2.spf},
                  {r3.inPos - r3.lead - kProgrammeStart, r3.outPos - r3.inPos + r3.lead}});
    EXPECT_EQ(Names(f.dir.path()),
              (std::vector<std::string>{"a.ktlhd", "b.ktlhd", "out.ktlhd", "plain.ktlhd"}));
}

// Seven strings after the output are two triples and one left over: the same file as the
// two-file append. One triple, or a list cut short by an empty file name: 33. An output that
// names a listed file: 3. Nothing written by any refusal.
TEST(AppendJobs, ListReading) {
    Flagged f;
    const std::string two = f.dir.File("two.ktlhd"), seven = f.dir.File("seven.ktlhd");
    ASSERT_EQ(Quietly([&] {
                  return append3(two, f.a, "01:00:01:00", "01:00:02:00", f.b, "01:00:12:00", "01:00:13:00");
              }),
              0);
    ASSERT_EQ(Quietly([&] {
                  return append8({seven, f.a, "01:00:01:00", "01:00:02:00", f.b, "01:00:12:00", "01:00:13:00",
                                  "left over"});
              }),
              0);
    EXPECT_EQ(ReadBytes(seven), ReadBytes(two));
    const Bytes a = ReadBytes(f.a);
    const std::string x = f.dir.File("x.ktlhd");
    const struct {
        std::vector<std::string> list;
        int code;
    } cases[] = {
        {{x, f.a, "01:00:01:00", "01:00:02:00"}, 33},
        {{x, f.a, "01:00:01:00", "01:00:02:00", "", "01:00:12:00", "01:00:13:00", f.b, "01:00:12:00",
          "01:00:13:00"},
         33},
        {{x}, 33},
        {{f.b, f.a, "01:00:01:00", "01:00:02:00", f.b, "01:00:12:00", "01:00:13:00"}, 39},
        {{x, f.a, "01:00:01:00", "01:00:02:00", f.b, "01:00:12:00", "01:00:13:00", f.a, "01:00:25:00",
          "01:00:26:00"},
         8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Quietly([&] { return append8(c.list); }), c.code);
        EXPECT_EQ(ReadBytes(f.a), a);
    }
    EXPECT_EQ(Names(f.dir.path()),
              (std::vector<std::string>{"a.ktlhd", "b.ktlhd", "seven.ktlhd", "two.ktlhd"}));
}

// Refusals and cancel of the two-file append: nothing written, inputs unchanged; the space
// check estimates the two ranges' stream data.
TEST(AppendJobs, RefusalsCancelAndSpaceCheck) {
    Flagged f;
    const Bytes a = ReadBytes(f.a);
    const std::string out = f.dir.File("out.ktlhd");
    const struct {
        const char *in1, *out1, *in2, *out2;
        int code;
    } cases[] = {
        {"01:00:01:00", "01:00:02:00", "01:00:05:00", "01:00:06:00", 8}, // B starts at 01:00:10:00
        {"01:00:01:00", "01:00:02:25", "01:00:12:00", "01:00:13:00", 12},
        {"01:00:01:00", "01:00:02:00", "01:00:12;00", "01:00:13:00", 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Quietly([&] { return append3(out, f.a, c.in1, c.out1, f.b, c.in2, c.out2); }), c.code);
    }
    EXPECT_EQ(Quietly([&] {
                  return append3(f.a, f.a, "01:00:01:00", "01:00:02:00", f.b, "01:00:12:00", "01:00:13:00");
              }),
              39);
    std::atomic<bool> flag{false};
    std::string message;
    EXPECT_EQ(Quietly([&] {
                  return RunAppend3(out, f.a, "01:00:01:00", "01:00:02:00", f.b, "01:00:12:00", "01:00:13:00",
                                    message, &flag);
              }),
              32);
    EXPECT_EQ(Quietly([&] {
                  return RunAppend8({out, f.a, "01:00:01:00", "01:00:02:00", f.b, "01:00:12:00",
                                     "01:00:13:00", f.a, "01:00:03:00", "01:00:04:00"},
                                    message, &flag);
              }),
              32);
    EXPECT_EQ(ReadBytes(f.a), a);
    EXPECT_EQ(Names(f.dir.path()), (std::vector<std::string>{"a.ktlhd", "b.ktlhd"}));

    ASSERT_EQ(Quietly([&] {
                  return append3(out, f.a, "01:00:01:00", "01:00:02:00", f.b, "01:00:12:00", "01:00:13:00");
              }),
              0);
    const uint64_t written = StreamBytesOf(out);
    FreeSpaceOverride free;
    KTLHD_Append3 fit(f.dir.File("fit.ktlhd"), f.a, "01:00:01:00", "01:00:02:00", f.b, "01:00:12:00",
                      "01:00:13:00");
    freeBytes = written;
    EXPECT_EQ(fit.CheckFit(), 0);
    freeBytes = written - 1;
    EXPECT_EQ(fit.CheckFit(), 38);
    KTLHD_Append list(
        {f.dir.File("fit.ktlhd"), f.a, "01:00:01:00", "01:00:02:00", f.b, "01:00:12:00", "01:00:13:00"});
    freeBytes = written;
    EXPECT_EQ(list.CheckFit(), 0);
    freeBytes = written - 1;
    EXPECT_EQ(list.CheckFit(), 38);
}

// Two containers of 8,192 samples, delay 2,048 and 1,024 samples per frame (10 frames of 400
// bytes): 20 frames and 10,240 - 2,048 + 2,048 + 8,192 = 18,432 samples; the first's delay and
// start stay.
TEST(ConcatJob, TenAndTenFrames) {
    TempDir dir;
    const std::string first = dir.File("first.ktlhd"), second = dir.File("second.ktlhd"),
                      out = dir.File("out.ktlhd");
    for (const std::string& path : {first, second}) {
        tooltest::FieldModel m;
        m.samples = 8192;
        m.frames = 10;
        for (uint64_t i = 0; i < 10; ++i)
            m.navi.push_back(i * 400);
        CKTLHDFile f;
        tooltest::FillFieldModel(f, m);
        f.GetAudioPresHdr(0)->nSamplesPerFrame = 1024;
        f.GetAudioPresHdr(0)->nCodecDelay = 2048;
        f.SetHDHeaderMode(CKTLHDMetaHdr::kCoreSubStream, true);
        Bytes b = ktlhdtest::WriteContainer(f, 4000);
        tooltest::WriteBytes(path, b);
        // Stream bytes of their own in each file.
        tooltest::Container c;
        ASSERT_TRUE(tooltest::ReadContainer(path, c));
        for (uint64_t i = 0; i < 4000; ++i)
            b[static_cast<size_t>(c.streamStart) + i] = static_cast<uint8_t>(i * 7 + path.size());
        tooltest::WriteBytes(path, b);
    }
    KTLHD_Concat job(out, first, second);
    ASSERT_EQ(Quietly([&] { return job.Start(); }), 0);
    ExpectRanges(out, {{first, 0, 10}, {second, 0, 10}});
    CKTLHDFile m;
    ASSERT_TRUE(tooltest::ReadModel(out, m));
    EXPECT_EQ(m.GetAudioPresHdr(0)->nNumFrames, 20u);
    EXPECT_EQ(m.GetAudioPresHdr(0)->nNumSourceSamples, 18432u);
    EXPECT_EQ(m.GetAudioPresHdr(0)->nCodecDelay, 2048u);
    EXPECT_EQ(m.GetTimeCodeHdr()->nStartSamples, 172800000u);
    KTLHD_Concat self(first, first, second);
    EXPECT_EQ(Quietly([&] { return self.Start(); }), 39);
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"first.ktlhd", "out.ktlhd", "second.ktlhd"}));
}
