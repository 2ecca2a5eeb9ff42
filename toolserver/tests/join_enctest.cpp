// The join job on our own encodes of one programme: overA (seconds 0-20), overB (10-30) and
// inside (5-8), all under one REF. Our encodes are lossless only, without core substream,
// which the join refuses (35); its logic is proved on copies whose header announces a core
// (flag 8), cleared again in the output before it is decoded.
#include <gtest/gtest.h>

#include "toolserver/internal/FileJobs.h"
#include "toolserver/internal/JoinJob.h"
#include "toolserver/internal/KTLHDio.h"
#include "toolserver/tests/job_test_util.h"

using namespace jobtest;
using tooltest::ReadBytes;
using tooltest::TempDir;

namespace {

// A copy of the flagged file whose start is moved to the position (the frames unchanged).
void MovedCopy(const std::string& from, const std::string& to, uint64_t start) {
    tooltest::WriteBytes(to, ReadBytes(from));
    KTLHDio io;
    ASSERT_EQ(io.SetOpen(to), 0);
    ASSERT_EQ(io.SetTimecode(Position{start, 0}), 0);
}

struct Files {
    TempDir dir;
    std::string a = dir.File("a.ktlhd"), b = dir.File("b.ktlhd"), in = dir.File("in.ktlhd");
    Files() {
        CopyWithCoreFlag(Encode("overA"), a, true);
        CopyWithCoreFlag(Encode("overB"), b, true);
        CopyWithCoreFlag(Encode("inside"), in, true);
    }
};

// The first pair of identical frames of A and B from the frames holding the position, A's and
// B's frames in step, searched forwards (step 1) or backwards (-1); worked from the container
// reader's tables and bytes (a file's last frame holds its padding too).
struct Pair {
    uint64_t a = 0, b = 0;
    bool found = false;
};

Bytes Frame(const tooltest::Container& c, uint64_t i) {
    return tooltest::StreamBytes(c, c.navi[i], i + 1 < c.navi.size() ? c.navi[i + 1] : c.streamSize);
}

uint64_t FrameOf(tooltest::Container& c, uint64_t position) {
    const CKTLHDAudioPresMetaHdr* p = c.model.GetAudioPresHdr(0);
    return (position - c.model.GetTimeCodeHdr()->nStartSamples + p->nCodecDelay) / p->nSamplesPerFrame;
}

Pair FirstIdentical(tooltest::Container& a, tooltest::Container& b, uint64_t at, int step) {
    Pair p;
    const int64_t na = static_cast<int64_t>(a.navi.size()), nb = static_cast<int64_t>(b.navi.size());
    for (int64_t fa = static_cast<int64_t>(FrameOf(a, at)), fb = static_cast<int64_t>(FrameOf(b, at));
         fa >= 0 && fb >= 0; fa += step, fb += step) {
        // Frames past a table (a position at the very end) hold nothing to compare.
        if (fa >= na || fb >= nb) {
            if (step > 0) break;
            continue;
        }
        if (Frame(a, static_cast<uint64_t>(fa)) == Frame(b, static_cast<uint64_t>(fb))) {
            p = {static_cast<uint64_t>(fa), static_cast<uint64_t>(fb), true};
            break;
        }
    }
    return p;
}

// The output decoded after its delay equals the programme over its range.
void ExpectProgramme(const std::string& output, const std::string& decodable) {
    CopyWithCoreFlag(output, decodable, false);
    tooltest::Container c;
    ASSERT_TRUE(tooltest::ReadContainer(decodable, c));
    const CKTLHDAudioPresMetaHdr* p = c.model.GetAudioPresHdr(0);
    const auto programme = InputOf("programme");
    Model a(Encode("overA"));
    const uint64_t from = c.model.GetTimeCodeHdr()->nStartSamples - a.start, n = p->nNumSourceSamples;
    std::string printed;
    const auto frames = streammaker::DecodeFrames(decodable, 2, printed);
    ASSERT_EQ(frames.size(), p->nNumFrames);
    for (unsigned ch = 0; ch < 2; ++ch) {
        std::vector<int32_t> d;
        for (const auto& f : frames)
            d.insert(d.end(), f[ch].begin(), f[ch].end());
        ASSERT_GE(d.size(), p->nCodecDelay + n);
        ASSERT_LE(from + n, programme[ch].size());
        EXPECT_TRUE(std::equal(d.begin() + p->nCodecDelay, d.begin() + static_cast<long>(p->nCodecDelay + n),
                               programme[ch].begin() + static_cast<long>(from)))
            << "channel " << ch;
    }
    EXPECT_EQ(
        std::system((std::string(KTL_STREAMVERIFY) + " \"" + decodable + "\" > /dev/null 2>&1").c_str()), 0);
}

} // namespace

// Our lossless-only encodes: 35 before anything is written.
TEST(JoinJob, ExtensionOnlyEncodesAreRefused) {
    TempDir dir;
    const std::string out = dir.File("j.ktlhd");
    KTLHD_Join job(out, Encode("overA"), Encode("overB"));
    EXPECT_EQ(Quietly([&] { return job.CheckFit(); }), 35);
    EXPECT_EQ(Quietly([&] { return job.Start(); }), 35);
    EXPECT_TRUE(Names(dir.path()).empty());
}

// A's frames up to the first identical pair, then B's to the end; either input order gives
// one file; counts b1 - a0 and A's frames plus B's from the pair; it decodes to the
// programme; the space check estimates its stream data exactly; the inputs do not change.
TEST(JoinJob, OverlappingFilesJoinAtTheFirstIdenticalFrame) {
    Files f;
    const Bytes before_a = ReadBytes(f.a), before_b = ReadBytes(f.b);
    const std::string out1 = f.dir.File("j1.ktlhd"), out2 = f.dir.File("j2.ktlhd");
    ASSERT_EQ(Quietly([&] { return join(out1, f.a, f.b); }), 0);
    ASSERT_EQ(Quietly([&] { return join(out2, f.b, f.a); }), 0);
    EXPECT_EQ(ReadBytes(out1), ReadBytes(out2));
    EXPECT_EQ(ReadBytes(f.a), before_a);
    EXPECT_EQ(ReadBytes(f.b), before_b);

    tooltest::Container a, b, j;
    ASSERT_TRUE(tooltest::ReadContainer(f.a, a));
    ASSERT_TRUE(tooltest::ReadContainer(f.b, b));
    ASSERT_TRUE(tooltest::ReadContainer(out1, j));
    const uint64_t a0 = a.model.GetTimeCodeHdr()->nStartSamples, b0 = b.model.GetTimeCodeHdr()->nStartSamples;
    const uint64_t b1 = b0 + b.model.GetAudioPresHdr(0)->nNumSourceSamples;
    const Pair entry = FirstIdentical(a, b, b0, 1);
    ASSERT_TRUE(entry.found);
    Bytes want = tooltest::StreamBytes(a, 0, a.navi[entry.a]);
    const Bytes tail = tooltest::StreamBytes(b, b.navi[entry.b], b.streamSize);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_TRUE(tooltest::StreamBytes(j, 0, j.streamSize) == want);
    std::vector<uint64_t> navi(a.navi.begin(), a.navi.begin() + static_cast<long>(entry.a));
    for (size_t i = entry.b; i < b.navi.size(); ++i)
        navi.push_back(a.navi[entry.a] + b.navi[i] - b.navi[entry.b]);
    EXPECT_EQ(j.navi, navi);
    EXPECT_EQ(j.model.GetAudioPresHdr(0)->nNumFrames,
              entry.a + b.model.GetAudioPresHdr(0)->nNumFrames - entry.b);
    EXPECT_EQ(j.model.GetAudioPresHdr(0)->nNumSourceSamples, b1 - a0);
    EXPECT_EQ(j.model.GetAudioPresHdr(0)->nCodecDelay, a.model.GetAudioPresHdr(0)->nCodecDelay);
    EXPECT_EQ(j.model.GetTimeCodeHdr()->nStartSamples, a0);
    ExpectProgramme(out1, f.dir.File("decodable.ktlhd"));

    FreeSpaceOverride fixed;
    KTLHD_Join check(f.dir.File("other.ktlhd"), f.b, f.a);
    freeBytes = j.streamSize;
    EXPECT_EQ(Quietly([&] { return check.CheckFit(); }), 0);
    freeBytes = j.streamSize - 1;
    EXPECT_EQ(Quietly([&] { return check.CheckFit(); }), 38);
}

// The inner encode's frames go between its entry and exit pairs; A's counts stay; the output
// decodes to the programme over A's range; the space check estimates its stream data.
TEST(JoinJob, AnInsertReplacesTheStretchBetweenTwoIdenticalPairs) {
    Files f;
    const std::string out = f.dir.File("ins.ktlhd");
    ASSERT_EQ(Quietly([&] { return join(out, f.in, f.a); }), 0);
    tooltest::Container a, in, j;
    ASSERT_TRUE(tooltest::ReadContainer(f.a, a));
    ASSERT_TRUE(tooltest::ReadContainer(f.in, in));
    ASSERT_TRUE(tooltest::ReadContainer(out, j));
    const uint64_t b0 = in.model.GetTimeCodeHdr()->nStartSamples;
    const uint64_t b1 = b0 + in.model.GetAudioPresHdr(0)->nNumSourceSamples;
    const Pair entry = FirstIdentical(a, in, b0, 1), exit = FirstIdentical(a, in, b1, -1);
    ASSERT_TRUE(entry.found);
    ASSERT_TRUE(exit.found);
    ASSERT_LE(entry.b, exit.b);
    Bytes want = tooltest::StreamBytes(a, 0, a.navi[entry.a]);
    const Bytes mid = tooltest::StreamBytes(in, in.navi[entry.b], in.navi[exit.b]);
    const Bytes rest = tooltest::StreamBytes(a, a.navi[exit.a], a.streamSize);
    want.insert(want.end(), mid.begin(), mid.end());
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_TRUE(tooltest::StreamBytes(j, 0, j.streamSize) == want);
    EXPECT_EQ(j.navi.size(), a.navi.size() - (exit.a - entry.a) + (exit.b - entry.b));
    EXPECT_EQ(j.model.GetAudioPresHdr(0)->nNumFrames, a.model.GetAudioPresHdr(0)->nNumFrames);
    EXPECT_EQ(j.model.GetAudioPresHdr(0)->nNumSourceSamples, a.model.GetAudioPresHdr(0)->nNumSourceSamples);
    ExpectProgramme(out, f.dir.File("decodable.ktlhd"));

    FreeSpaceOverride fixed;
    KTLHD_Join check(f.dir.File("other.ktlhd"), f.a, f.in);
    freeBytes = j.streamSize;
    EXPECT_EQ(Quietly([&] { return check.CheckFit(); }), 0);
    freeBytes = j.streamSize - 1;
    EXPECT_EQ(Quietly([&] { return check.CheckFit(); }), 38);
}

// Refusals, nothing written: the same range 32 (Start and CheckFit), a gap 14, an overlap a
// sample shorter than a second less 10 samples 29 (exactly that long passes the checks), no
// identical frame 28, incompatible files 21.
TEST(JoinJob, RefusalsWriteNothing) {
    Files f;
    Model a(f.a);
    const uint64_t rate = 48000;
    const std::string same = f.dir.File("same.ktlhd"), gap = f.dir.File("gap.ktlhd"),
                      tight = f.dir.File("tight.ktlhd"), short1 = f.dir.File("short.ktlhd"),
                      other = f.dir.File("other.ktlhd");
    tooltest::WriteBytes(same, ReadBytes(f.a));
    MovedCopy(f.b, gap, a.end + 1);
    MovedCopy(f.b, tight, a.end - (rate - 10));
    MovedCopy(f.b, short1, a.end - (rate - 11));
    CopyWithCoreFlag(Encode("hi96"), other, true);
    const std::vector<std::string> names = Names(f.dir.path());
    const std::string out = f.dir.File("j.ktlhd");
    FreeSpaceOverride fixed;
    freeBytes = uint64_t{1} << 40;
    const struct {
        std::string second;
        int start, fit;
    } cases[] = {
        {same, 32, 32}, {gap, 14, 14}, {short1, 29, 29}, {tight, 28, 0}, {other, 21, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        const Bytes before = ReadBytes(c.second);
        KTLHD_Join job(out, f.a, c.second);
        EXPECT_EQ(Quietly([&] { return job.CheckFit(); }), c.fit);
        EXPECT_EQ(Quietly([&] { return job.Start(); }), c.start);
        EXPECT_EQ(Names(f.dir.path()), names);
        EXPECT_EQ(ReadBytes(c.second), before);
    }
}

// A cleared run flag: 32 and no output; the runner's message.
TEST(JoinJob, CancelLeavesNoOutput) {
    Files f;
    const std::vector<std::string> names = Names(f.dir.path());
    std::atomic<bool> run{false};
    std::string message;
    EXPECT_EQ(Quietly([&] { return RunJoin(f.dir.File("j.ktlhd"), f.a, f.b, message, &run); }), 32);
    EXPECT_EQ(message, "ERROR: Operation canceled");
    EXPECT_EQ(Names(f.dir.path()), names);
}
