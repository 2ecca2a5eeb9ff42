// Trim and split jobs on our own encodes (made by make_encodes.sh): every output passes the
// checker (job_checker.h), refusals write nothing, inputs never change, outputs appear whole
// or not at all, and the space checks estimate exactly the bytes the jobs write.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <filesystem>
#include <map>

#include "toolserver/internal/FileJobs.h"
#include "toolserver/internal/TimeJobs.h"
#include "toolserver/internal/ToolErrors.h"
#include "toolserver/internal/TrimJob.h"
#include "toolserver/tests/job_checker.h"
#include "toolserver/tests/job_test_util.h"
#include "toolserver/tests/sparse_fixture.h"

using tooltest::Bytes;
using tooltest::ReadBytes;
using tooltest::TempDir;

namespace {

using namespace jobtest;

tooltest::Cut MakeCut(const std::string& name, const std::string& output, uint64_t in, uint64_t out) {
    Model m(Encode(name));
    tooltest::Cut c;
    c.source = Encode(name);
    c.output = output;
    c.in = in;
    c.out = out;
    c.pcm = InputOf(name);
    c.pcmStart = m.start;
    c.verifier = KTL_STREAMVERIFY;
    return c;
}

} // namespace

// Trims at the start, at the end, one frame apart, equal, mid-file, out within a frame of the
// end; 25 and 29.97 DROP; starts on the REF grid (overA, drop44) and off it (overB, whose
// start lies 10 s after REF). Each output holds the source's frames and decodes to the input
// from in to out.
TEST(TrimJob, CutsDecodeToTheInputFromInToOut) {
    const struct {
        const char* name;
        const char* in;
        const char* out;
    } cases[] = {
        {"overA", "01:00:00:00", "01:00:01:00"}, // at the start
        {"overA", "01:00:19:00", "01:00:20:00"}, // at the end
        {"overA", "01:00:05:00", "01:00:05:01"}, // one frame apart
        {"overA", "01:00:05:00", "01:00:05:00"}, // equal
        {"overA", "01:00:03:07", "01:00:11:13"}, // mid-file
        {"overA", "01:00:10:00", "01:00:19:24"}, // out within a frame of the end: moved to it
        {"drop44", "00:59:59;28", "01:00:01;15"},
        {"drop44", "01:00:00;05", "01:00:02;10"},
        {"overB", "01:00:10:00", "01:00:12:00"},
        {"overB", "01:00:10:01", "01:00:12:03"}, // offset in frame + start's offset from REF >= a frame
        {"overB", "01:00:17:13", "01:00:29:24"},
    };
    TempDir dir;
    unsigned wraps = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.in + " " + c.out);
        const std::string output = dir.File("cut.ktlhd");
        const Bytes before = ReadBytes(Encode(c.name));
        ASSERT_EQ(Quietly([&] { return trim(Encode(c.name), c.in, c.out, output); }), 0);
        EXPECT_EQ(ReadBytes(Encode(c.name)), before);
        Model m(Encode(c.name));
        const uint64_t in = m.Pos(c.in), out = m.OutPos(c.out);
        const uint64_t spf = m.file.GetAudioPresHdr(0)->nSamplesPerFrame;
        wraps += (in - m.start) % spf + m.file.GetAudioPresHdr(0)->nCodecDelay % spf >= spf;
        tooltest::CheckCut(MakeCut(c.name, output, in, out));
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"cut.ktlhd"});
        std::filesystem::remove(output);
    }
    EXPECT_GE(wraps, 1u); // a cut whose in lies in the frame after the one mode 1 names
}

// Files whose trim must be refused, and how: nothing is written, an existing file under the
// output's name stays, the input does not change.
TEST(TrimJob, RefusalsWriteNothing) {
    TempDir dir;
    // A copy with a TIMEORIG chunk (restriped), one without TIMECODE, and a raw core stream.
    const Bytes a = ReadBytes(Encode("overA"));
    Bytes restriped = a;
    ktlhdtest::AppendRawChunk(restriped, "TIMEORIG", 8, Bytes(8, 0));
    tooltest::WriteBytes(dir.File("restriped.ktlhd"), restriped);
    Bytes untimed;
    for (size_t at = 0; at + 16 <= a.size();) {
        const size_t next = at + 16 + static_cast<size_t>(tooltest::BE(a, at + 8, 8));
        if (std::string(a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(at) + 8) !=
            "TIMECODE")
            untimed.insert(untimed.end(), a.begin() + static_cast<long>(at),
                           a.begin() + static_cast<long>(next));
        at = next;
    }
    tooltest::WriteBytes(dir.File("untimed.ktlhd"), untimed);
    Bytes raw;
    for (int i = 0; i < 4; ++i) {
        const Bytes f = tooltest::CoreFrame(tooltest::CoreFields{});
        raw.insert(raw.end(), f.begin(), f.end());
    }
    tooltest::WriteBytes(dir.File("raw.cpt"), raw);
    const struct {
        std::string input, in, out;
        int code;
    } cases[] = {
        {Encode("overA"), "00:59:59:00", "01:00:01:00", 8},   // in before the start
        {Encode("overA"), "01:00:05:00", "01:00:04:00", 8},   // out before in
        {Encode("overA"), "01:00:21:00", "01:00:22:00", 8},   // in after the end
        {Encode("drop44"), "01:01:00;00", "01:01:00;10", 9},  // a dropped frame number
        {Encode("overA"), "01:00:01;00", "01:00:02:00", 10},  // drop separator at 25
        {Encode("drop44"), "01:00:00:05", "01:00:01;00", 10}, // plain separator at 29.97 DROP
        {Encode("overA"), "01:00:61:00", "01:00:62:00", 11},
        {Encode("overA"), "01:00:01:25", "01:00:02:00", 12},
        {Encode("overA"), "one o'clock", "01:00:02:00", 13},
        {dir.File("raw.cpt"), "01:00:01:00", "01:00:02:00", 15},
        {dir.File("restriped.ktlhd"), "01:00:01:00", "01:00:02:00", 25},
        {Encode("nav47"), "01:00:01:00", "01:00:02:00", 30},
        {dir.File("untimed.ktlhd"), "01:00:01:00", "01:00:02:00", 37},
        {dir.File("missing.ktlhd"), "01:00:01:00", "01:00:02:00", 3},
    };
    const std::string output = dir.File("out.ktlhd");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " " + c.in + " " + c.out);
        tooltest::WriteBytes(output, Bytes{'k', 'e', 'e', 'p'});
        const std::vector<std::string> names = Names(dir.path());
        const Bytes before = ReadBytes(c.input);
        KTLHD_Trim job(c.input, c.in, c.out, output);
        EXPECT_EQ(Quietly([&] { return job.CheckFit(); }), c.code);
        EXPECT_EQ(Quietly([&] { return job.Start(); }), c.code);
        EXPECT_EQ(ReadBytes(c.input), before);
        EXPECT_EQ(ReadBytes(output), (Bytes{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(Names(dir.path()), names);
    }
}

// An output that names the input (by another spelling or a link), or a folder: 3, nothing
// written.
TEST(TrimJob, OutputsThatNameTheInputOrAFolderAreRefused) {
    TempDir dir;
    const std::string input = dir.File("in.ktlhd");
    tooltest::WriteBytes(input, ReadBytes(Encode("overA")));
    std::filesystem::create_symlink(input, dir.File("link.ktlhd"));
    std::filesystem::create_directory(dir.File("folder.ktlhd"));
    const Bytes before = ReadBytes(input);
    const struct {
        std::string output;
        int code;
    } outputs[] = {{input, 39},
                   {dir.path() + "/./in.ktlhd", 39},
                   {"\"" + input + "\"", 39},
                   {dir.File("link.ktlhd"), 39},
                   {dir.File("folder.ktlhd"), 40},
                   {dir.File("cut.wav"), 2},
                   {dir.File("cut"), 1}};
    for (const auto& [output, code] : outputs) {
        SCOPED_TRACE(output);
        const std::vector<std::string> names = Names(dir.path());
        std::string message;
        EXPECT_EQ(Quietly([&] { return RunTrim(input, "01:00:01:00", "01:00:02:00", output, message); }),
                  code);
        EXPECT_EQ(message, GetInterfaceMessage(code));
        EXPECT_EQ(ReadBytes(input), before);
        EXPECT_EQ(Names(dir.path()), names);
    }
    // A quoted output is written without its quotes and replaces an existing file.
    tooltest::WriteBytes(dir.File("cut.ktlhd"), Bytes{1, 2, 3});
    ASSERT_EQ(Quietly([&] {
                  return trim(input, "01:00:01:00", "01:00:02:00", "\"" + dir.File("cut.ktlhd") + "\"");
              }),
              0);
    Model m(input);
    tooltest::Cut c = MakeCut("overA", dir.File("cut.ktlhd"), m.Pos("01:00:01:00"), m.Pos("01:00:02:00"));
    c.source = input;
    tooltest::CheckCut(c);
}

// The plain runner gives the code's text; a cleared run flag cancels: 32, nothing written.
TEST(TrimJob, RunnerMessageAndCancel) {
    TempDir dir;
    const std::string output = dir.File("cut.ktlhd");
    std::string message = "x";
    EXPECT_EQ(
        Quietly([&] { return RunTrim(Encode("overA"), "01:00:01:00", "01:00:02:00", output, message); }), 0);
    EXPECT_EQ(message, "");
    EXPECT_EQ(
        Quietly([&] { return RunTrim(Encode("overA"), "01:00:21:00", "01:00:22:00", output, message); }), 8);
    EXPECT_EQ(message, "ERROR: Timecode is out of file range");
    std::filesystem::remove(output);
    std::atomic<bool> run{false};
    const Bytes before = ReadBytes(Encode("overA"));
    EXPECT_EQ(Quietly([&] {
                  return RunTrim(Encode("overA"), "01:00:00:00", "01:00:20:00", output, message, &run);
              }),
              32);
    EXPECT_EQ(message, "ERROR: Operation canceled");
    EXPECT_TRUE(Names(dir.path()).empty());
    EXPECT_EQ(ReadBytes(Encode("overA")), before);
}

// A write that fails (a file-size limit in a child process): 38, no output, the file that was
// under the output's name kept.
TEST(TrimJob, WriteFailureLeavesNoOutput) {
    TempDir dir;
    const std::string output = dir.File("cut.ktlhd");
    tooltest::WriteBytes(output, Bytes{'k', 'e', 'e', 'p'});
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{200000, 200000};
        setrlimit(RLIMIT_FSIZE, &limit);
        testing::internal::CaptureStdout();
        _exit(trim(Encode("overA"), "01:00:00:00", "01:00:20:00", output));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 38);
    EXPECT_EQ(ReadBytes(output), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"cut.ktlhd"});
}

// The space check's estimate is exactly the stream data a trim writes: with that many free
// bytes it fits, with one less it gives 38.
TEST(TrimJob, SpaceCheckEstimatesTheBytesWritten) {
    TempDir dir;
    const std::string output = dir.File("cut.ktlhd");
    for (const auto& [name, in, out] : {std::tuple{"overA", "01:00:03:07", "01:00:11:13"},
                                        std::tuple{"overB", "01:00:10:01", "01:00:29:24"},
                                        std::tuple{"drop44", "00:59:59;28", "01:00:01;15"}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(Quietly([&] { return trim(Encode(name), in, out, output); }), 0);
        const uint64_t written = StreamBytesOf(output);
        ASSERT_GT(written, 0u);
        FreeSpaceOverride fixed;
        KTLHD_Trim job(Encode(name), in, out, dir.File("other.ktlhd"));
        freeBytes = written;
        EXPECT_EQ(Quietly([&] { return job.CheckFit(); }), 0);
        freeBytes = written - 1;
        EXPECT_EQ(Quietly([&] { return job.CheckFit(); }), 38);
    }
}

// A split into two outputs that both pass the checker, with the trace records of the split and
// its two trims.
TEST(SplitJob, BothPartsPassTheCheckerAndTheTraceHoldsThreeRecords) {
    TempDir dir;
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const std::string o1 = dir.File("one.ktlhd"), o2 = dir.File("two.ktlhd");
    const Bytes before = ReadBytes(Encode("overA"));
    const int code = Quietly([&] { return split(Encode("overA"), "01:00:07:00", o1, o2); });
    std::filesystem::current_path(cwd);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(ReadBytes(Encode("overA")), before);
    const std::string in = Encode("overA");
    const std::string trace = "SPLIT " + in + " 01:00:07:00 " + o1 + " " + o2 + " \n TRIM " + in +
                              " 01:00:00:00 01:00:07:00 " + o1 + " \n TRIM " + in +
                              " 01:00:07:00 01:00:20:00 " + o2 + " \n ";
    const Bytes text = ReadBytes(dir.File("DebugIF.txt"));
    EXPECT_EQ(std::string(text.begin(), text.end()), trace);
    Model m(in);
    tooltest::CheckCut(MakeCut("overA", o1, m.start, m.Pos("01:00:07:00")));
    tooltest::CheckCut(MakeCut("overA", o2, m.Pos("01:00:07:00"), m.end));
}

// A split whose second trim fails (a file-size limit that the first part fits under) leaves
// neither output, and the files under both names before it survive; outputs naming the input
// or one file: 3.
TEST(SplitJob, FailuresLeaveNeitherOutput) {
    TempDir dir;
    const std::string o1 = dir.File("one.ktlhd"), o2 = dir.File("two.ktlhd");
    tooltest::WriteBytes(o1, Bytes{1});
    tooltest::WriteBytes(o2, Bytes{2});
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{150000, 150000}; // the first second fits (about 55 kB), the other 19 do not
        setrlimit(RLIMIT_FSIZE, &limit);
        testing::internal::CaptureStdout();
        _exit(split(Encode("overA"), "01:00:01:00", o1, o2));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 38);
    EXPECT_EQ(ReadBytes(o1), Bytes{1});
    EXPECT_EQ(ReadBytes(o2), Bytes{2});
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"one.ktlhd", "two.ktlhd"}));
    // A split outside the file fails in the first trim.
    EXPECT_EQ(Quietly([&] { return split(Encode("overA"), "02:00:00:00", o1, o2); }), 8);
    const std::string copy = dir.File("in.ktlhd");
    tooltest::WriteBytes(copy, ReadBytes(Encode("overA")));
    EXPECT_EQ(Quietly([&] { return split(copy, "01:00:02:00", o1, copy); }), 39);
    EXPECT_EQ(Quietly([&] { return split(copy, "01:00:02:00", o1, dir.path() + "/./one.ktlhd"); }), 39);
    EXPECT_EQ(
        Quietly([&] { return split(copy, "01:00:02:00", dir.File("new.ktlhd"), dir.File("new.ktlhd")); }),
        39);
    EXPECT_EQ(ReadBytes(o1), Bytes{1});
    EXPECT_EQ(ReadBytes(o2), Bytes{2});
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"in.ktlhd", "one.ktlhd", "two.ktlhd"}));
}

// The split's space check: its two estimates are the parts' stream data; on one file system
// the parts must fit together, on two each on its own.
TEST(SplitJob, SpaceCheckOfTwoParts) {
    TempDir dir;
    const std::string o1 = dir.File("one.ktlhd"), o2 = dir.File("two.ktlhd");
    ASSERT_EQ(Quietly([&] { return split(Encode("overA"), "01:00:07:00", o1, o2); }), 0);
    const uint64_t e1 = StreamBytesOf(o1), e2 = StreamBytesOf(o2);
    ASSERT_GT(e1, 0u);
    ASSERT_GT(e2, 0u);
    FreeSpaceOverride fixed;
    KTLHD_Split same(Encode("overA"), "01:00:07:00", dir.File("a.ktlhd"), dir.File("b.ktlhd"));
    freeBytes = e1 + e2;
    EXPECT_EQ(Quietly([&] { return same.CheckFit(); }), 0);
    freeBytes = e1 + e2 - 1; // each part fits alone, not both
    EXPECT_EQ(Quietly([&] { return same.CheckFit(); }), 38);
    if (isSameDiskDrive("/dev/shm/x", dir.File("x"))) GTEST_SKIP() << "no second file system";
    KTLHD_Split apart(Encode("overA"), "01:00:07:00", dir.File("a.ktlhd"), "/dev/shm/b.ktlhd");
    freeBytes = std::max(e1, e2);
    EXPECT_EQ(Quietly([&] { return apart.CheckFit(); }), 0);
    freeBytes = std::max(e1, e2) - 1;
    EXPECT_EQ(Quietly([&] { return apart.CheckFit(); }), 38);
}

// A split in the last timecode frame: overA (25 fps at 48 kHz, 20 s from 01:00:00:00) split at
// 01:00:19:24, 499 x 1,920 = 958,080 samples in. The first part ends there and the second
// holds the last 1,920 samples: the parts meet and do not overlap. The space check weighs the
// same two parts.
TEST(SplitJob, InTheLastTimecodeFrameThePartsMeet) {
    TempDir dir;
    const std::string o1 = dir.File("one.ktlhd"), o2 = dir.File("two.ktlhd");
    const Bytes before = ReadBytes(Encode("overA"));
    ASSERT_EQ(Quietly([&] { return split(Encode("overA"), "01:00:19:24", o1, o2); }), 0);
    EXPECT_EQ(ReadBytes(Encode("overA")), before);
    const uint64_t start = 3600ull * 48000, at = start + 958080, end = start + 960000;
    ASSERT_EQ(Model(Encode("overA")).end, end);
    tooltest::CheckCut(MakeCut("overA", o1, start, at));
    tooltest::CheckCut(MakeCut("overA", o2, at, end));
    const uint64_t e1 = StreamBytesOf(o1), e2 = StreamBytesOf(o2);
    FreeSpaceOverride fixed;
    KTLHD_Split job(Encode("overA"), "01:00:19:24", dir.File("a.ktlhd"), dir.File("b.ktlhd"));
    freeBytes = e1 + e2;
    EXPECT_EQ(Quietly([&] { return job.CheckFit(); }), 0);
    freeBytes = e1 + e2 - 1;
    EXPECT_EQ(Quietly([&] { return job.CheckFit(); }), 38);
}

// A file that crosses midnight, as a restripe makes it: a copy of overA (20 s) restriped to
// start at 23:59:50:00 ends at 00:00:10:00. Cuts after midnight, across it and up to its end,
// and splits on either side of it, each hold the programme from in to out. Positions at
// 48 kHz: the start 86,390 s = 4,146,720,000 samples, midnight a day of 86,400 s =
// 4,147,200,000, the end 960,000 samples after the start. A cut after midnight starts at its
// own time of day (00:00:02:00: 96,000 samples).
TEST(TrimJob, FilesThatCrossMidnightAreCutOnBothSides) {
    TempDir dir;
    const std::string in = dir.File("late.ktlhd");
    tooltest::WriteBytes(in, ReadBytes(Encode("overA")));
    ASSERT_EQ(Quietly([&] { return restripe(in, "23:59:50:00", "25"); }), 0);
    const Bytes before = ReadBytes(in);
    const uint64_t start = 4146720000ull, day = 4147200000ull, end = start + 960000;
    const uint64_t none = ~uint64_t{0};
    auto cutOf = [&](const std::string& output, uint64_t from, uint64_t to, uint64_t ownStart) {
        tooltest::Cut c = MakeCut("overA", output, from, to);
        c.source = in;
        c.pcmStart = start;
        c.start = ownStart;
        return c;
    };
    const struct {
        const char* in;
        const char* out;
        uint64_t from, to, ownStart;
    } trims[] = {
        {"00:00:02:00", "00:00:05:00", day + 96000, day + 240000, 96000},
        {"23:59:55:00", "00:00:03:00", start + 240000, day + 144000, none},
        {"00:00:05:00", "00:00:09:24", day + 240000, end, 240000}, // out within a frame of the end
        {"23:59:50:00", "00:00:10:00", start, end, none},
    };
    for (const auto& t : trims) {
        SCOPED_TRACE(std::string(t.in) + " " + t.out);
        const std::string output = dir.File("cut.ktlhd");
        ASSERT_EQ(Quietly([&] { return trim(in, t.in, t.out, output); }), 0);
        tooltest::CheckCut(cutOf(output, t.from, t.to, t.ownStart));
        std::filesystem::remove(output);
    }
    const struct {
        const char* at;
        uint64_t pos, ownStart;
    } splits[] = {{"00:00:04:00", day + 192000, 192000}, {"23:59:58:00", start + 384000, none}};
    for (const auto& s : splits) {
        SCOPED_TRACE(s.at);
        const std::string o1 = dir.File("one.ktlhd"), o2 = dir.File("two.ktlhd");
        ASSERT_EQ(Quietly([&] { return split(in, s.at, o1, o2); }), 0);
        tooltest::CheckCut(cutOf(o1, start, s.pos, none));
        tooltest::CheckCut(cutOf(o2, s.pos, end, s.ownStart));
        std::filesystem::remove(o1);
        std::filesystem::remove(o2);
    }
    // Past the end on the next day, and before the start on the same day: out of the file.
    EXPECT_EQ(Quietly([&] { return trim(in, "00:00:10:01", "00:00:11:00", dir.File("x.ktlhd")); }), 8);
    EXPECT_EQ(Quietly([&] { return trim(in, "23:59:49:00", "00:00:01:00", dir.File("x.ktlhd")); }), 8);
    EXPECT_EQ(ReadBytes(in), before);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"late.ktlhd"});
}

// A trim of the sparse copy whose frames lie past 4 GiB passes the checker.
TEST(TrimJob, PastFourGibibytes) {
    TempDir dir;
    const std::string sparse = dir.File("sparse.ktlhd");
    tooltest::SparseCopy info;
    ASSERT_TRUE(tooltest::MakeSparseCopy(Encode("overA"), sparse, (uint64_t{1} << 32) + 64, info));
    const std::string output = dir.File("cut.ktlhd");
    ASSERT_EQ(Quietly([&] { return trim(sparse, "01:00:02:00", "01:00:09:00", output); }), 0);
    Model m(sparse);
    tooltest::Cut c = MakeCut("overA", output, m.Pos("01:00:02:00"), m.Pos("01:00:09:00"));
    c.source = sparse;
    tooltest::CheckCut(c);
}

// A cancel while the copy runs: a trim over the sparse copy's 4 GiB hole is cancelled once its
// temporary file holds 1 MiB; it stops within a piece or two of 1 MiB, returns 32 and leaves
// neither output nor temporary file.
TEST(TrimJob, CancelDuringTheCopyStopsWithinAPiece) {
    TempDir dir;
    const std::string sparse = dir.File("sparse.ktlhd");
    tooltest::SparseCopy info;
    ASSERT_TRUE(tooltest::MakeSparseCopy(Encode("overA"), sparse, (uint64_t{1} << 32) + 64, info));
    const std::vector<std::string> names = Names(dir.path());
    const std::string output = dir.File("cut.ktlhd");
    std::atomic<bool> run{true}, done{false};
    uint64_t atCancel = 0, largest = 0;
    std::thread watcher([&] {
        while (!done.load()) {
            std::error_code ec;
            for (std::filesystem::directory_iterator it(dir.path(), ec), end; !ec && it != end;
                 it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (name.rfind(".cut.ktlhd.", 0) != 0) continue;
                std::error_code sizeError;
                const uint64_t size = std::filesystem::file_size(it->path(), sizeError);
                if (sizeError) continue;
                largest = std::max(largest, size);
                if (run.load() && size >= (uint64_t{1} << 20)) {
                    atCancel = size;
                    run = false;
                }
            }
        }
    });
    std::string message;
    const int code =
        Quietly([&] { return RunTrim(sparse, "01:00:00:00", "01:00:20:00", output, message, &run); });
    done = true;
    watcher.join();
    EXPECT_EQ(code, 32);
    EXPECT_FALSE(run.load());
    EXPECT_GE(atCancel, uint64_t{1} << 20);
    EXPECT_LE(largest, atCancel + (uint64_t{2} << 20));
    EXPECT_EQ(Names(dir.path()), names);
}
