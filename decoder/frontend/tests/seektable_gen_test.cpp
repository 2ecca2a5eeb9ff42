// Seek-table generation and embedding, and the navigation text file: a container without a
// table gets the navigation table a container written with one has, and seeks through it
// once embedded; a compact lossless stream gets a "Seek Table" chunk in a new compact file
// that reads back and seeks to the same frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "streamformat/KTLHDFile.h"
#include "pcmfile/StereoFile.h"
#include "testsupport/seek_streams.h"

namespace {

using namespace streammaker;
using namespace seekstreams;

// A file that cannot be opened gives an empty vector instead of an error, so the callers' size
// checks are what expose an output that was not written.
Bytes FileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Generates and embeds the table of the container at path; false when a step fails.
bool GenerateAndEmbed(CKTLDecStream& s, const std::string& path, int bFrames, int interval) {
    // GoogleTest allows one stdout capture at a time, so the result is kept in ok and the capture
    // is ended before returning. The three steps need this order and are chained with &&, so a
    // refused step keeps the later ones from running.
    testing::internal::CaptureStdout();
    // Through the stream decoder's forwarders.
    const bool ok = s.KTLInitGenSeekTable(path.c_str()) &&
                    s.KTLGenerateSeekTable(path.c_str(), bFrames, interval) && s.EmbedSeekTable(path.c_str());
    testing::internal::GetCapturedStdout();
    return ok;
}

// The table is embedded into the second file in place, so its bytes are read into before first.
// The first file, written with its table, supplies the expected entries.
TEST(SeekTableGen, EmbeddedTableEqualsTheOneWrittenWithTheStreamAndSeeks) {
    TempStream with(MakeContainer(10, 0), ".ktlhd");
    TempStream without(MakeContainer(0, 0), ".ktlhd");
    const Bytes before = FileBytes(without.path());
    CKTLDecStream s;
    ASSERT_TRUE(GenerateAndEmbed(s, without.path(), 1, 10));

    unsigned wantInterval = 0, gotInterval = 0;
    const std::vector<uint64_t> want = NavEntries(with.path(), wantInterval);
    const std::vector<uint64_t> got = NavEntries(without.path(), gotInterval);
    // (945 - 1) / 10 gives 94 whole steps after frame 1, so the entries stand for frames 1, 11,
    // and so on up to 941.
    EXPECT_EQ(want.size(), 95u); // 945 frames, every tenth
    EXPECT_EQ(got, want);
    EXPECT_EQ(gotInterval, 10u);
    // Only the header's flags and the appended table differ from the file before.
    const Bytes after = FileBytes(without.path());
    ASSERT_GT(after.size(), before.size());
    // std::equal with three iterators reads as many bytes of after as before holds, which is why
    // the size check has to come first. The appended table lies beyond that range, and the header
    // lies in front of it.
    EXPECT_TRUE(std::equal(before.begin() + long(s.Input().m_nStreamDataStart), before.end(),
                           after.begin() + long(s.Input().m_nStreamDataStart)));

    // The input that generated the table stays usable, and seeks through it.
    ASSERT_TRUE(s.IsSeekable());
    Opened o(without.path());
    ASSERT_TRUE(o.ok);
    ASSERT_TRUE(o.s.IsSeekable());
    // At 512 samples a frame, 480,300 / 512 = 938.08 puts the sample in frame 939. With an entry
    // at each tenth frame, the one at or before it is number (939 - 1) / 10 = 93, which is frame
    // 931, so the seek lands there and not on 939.
    unsigned long long samples = kStartSamples + 480300;
    int frame = 0;
    ASSERT_TRUE(o.s.KTLSeekDecoder(samples, frame, false, 0));
    EXPECT_EQ(frame, 931);
    o.ExpectFramesFrom(931, 2);
}

// Frames of filler (parsed, never decoded) make long streams cheap.
Bytes FillerContainer(unsigned frames, unsigned declared) {
    Bytes stream;
    for (unsigned k = 0; k < frames; ++k) {
        const Bytes f = LosslessFrame(200 + k % 7, k);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // The declared count goes into the header independently of the frames appended above, so a
    // case can hold 1,001 frames and declare 950.
    return Container(stream, declared, 512, 48000);
}

// With bFrames set, interval counts frames; with 0 it is in milliseconds and is converted to whole
// frames. The name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique in the suite.
struct GenCase {
    const char* name;
    unsigned frames, declared;
    int bFrames, interval;
    std::vector<unsigned> entryFrames; // frames that must have an entry at their position
    size_t entries;
};

class SeekTableGenCount : public ::testing::TestWithParam<GenCase> {};

// The expected count is (declared - 1) / interval + 1 in whole numbers: 1,001 frames at 100 give
// 11, 950 declared at 100 give 10, and 200 at 47 give 4 + 1 = 5, for frames 1, 48, 95, 142 and
// 189.
TEST_P(SeekTableGenCount, EntriesOfTheInterval) {
    const GenCase& c = GetParam();
    TempStream file(FillerContainer(c.frames, c.declared), ".ktlhd");
    CKTLDecStream s;
    ASSERT_TRUE(GenerateAndEmbed(s, file.path(), c.bFrames, c.interval));
    unsigned interval = 0;
    const std::vector<uint64_t> got = NavEntries(file.path(), interval);
    EXPECT_EQ(got.size(), c.entries);
    // Each entry is the position of its frame: the frames are walked again by hand.
    std::vector<uint64_t> starts;
    {
        Opened o(file.path());
        ASSERT_TRUE(o.ok);
        testing::internal::CaptureStdout();
        // This walk reads the frames one after another and doesn't use the table, so starts is an
        // independent reference for the entries.
        while (o.s.KTLFillSingleFrame(false))
            starts.push_back(uint64_t(o.s.LastFrame().nPos));
        testing::internal::GetCapturedStdout();
    }
    // The walk goes on past the declared count: with 950 declared it still finds all 1,001 frames.
    ASSERT_EQ(starts.size(), c.frames);
    // The interval read from the file divides below, so zero has to stop the test here.
    ASSERT_NE(interval, 0u);
    for (unsigned frame : c.entryFrames) {
        ASSERT_EQ((frame - 1) % interval, 0u) << frame;
        // Frames count from 1 and entries from 0: frame 101 at interval 100 is entry 1, and its
        // position is starts[100].
        const size_t k = (frame - 1) / interval;
        ASSERT_LT(k, got.size()) << frame;
        EXPECT_EQ(got[k], starts[frame - 1]) << "frame " << frame;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SeekTableGenCount,
    ::testing::Values(GenCase{"Frames1001Every100", 1001, 1001, 1, 100, {1, 101, 201, 1001}, 11},
                      // 500 ms of 10.667 ms frames: 46.875, every 47th frame.
                      GenCase{"HalfSecond", 200, 200, 0, 500, {1, 48, 95}, 5},
                      // More frames than the header declares: no entry past the declared ones.
                      GenCase{"MoreFramesThanDeclared", 1001, 950, 1, 100, {1, 101, 901}, 10}),
    [](const ::testing::TestParamInfo<GenCase>& i) { return std::string(i.param.name); });

// Refusal comes at two stages. A container that already has a table fails at the init; one without
// a table passes the init and fails at the generation when the interval is unusable.
TEST(SeekTableGen, RefusesTablesItCannotMake) {
    TempStream with(MakeContainer(10, 0), ".ktlhd");
    CKTLDecStream a;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(a.Input().KTLInitGenSeekTable(with.path().c_str()));
    testing::internal::GetCapturedStdout();

    TempStream without(FillerContainer(50, 50), ".ktlhd");
    const Bytes before = FileBytes(without.path());
    // The pair {0, 5} is refused although 5 is positive: 5 ms / 10.667 ms = 0.47 frames, which
    // rounds to an interval of no frames.
    for (const auto& [bFrames, interval] :
         std::vector<std::pair<int, int>>{{1, 0}, {0, 0}, {1, -3}, {0, 5}}) {
        CKTLDecStream s;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(s.Input().KTLInitGenSeekTable(without.path().c_str()));
        EXPECT_FALSE(s.Input().KTLGenerateSeekTable(without.path().c_str(), bFrames, interval)) << interval;
        // After a failed generation there is no table to write, so embedding has to fail too and
        // leave the container's bytes alone.
        EXPECT_FALSE(s.Input().EmbedSeekTable(without.path().c_str()));
        testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(FileBytes(without.path()), before);
}

// A compact lossless file: "CPTL HDR" (24 bytes, no table) and the stream's frames.
Bytes CompactFile(unsigned frames) {
    // The last four bytes here are the header size, big-endian: 8 for the name, 4 for this size, 8
    // for the sample count and 4 zero bytes make 24.
    Bytes out = {'C', 'P', 'T', 'L', ' ', 'H', 'D', 'R', 0, 0, 0, 24};
    const unsigned long long samples = 512ull * frames;
    // The sample count is written high byte first. For 200 frames it is 102,400 = 0x19000, so the
    // last four bytes are 00 01 90 00.
    for (int s = 56; s >= 0; s -= 8)
        out.push_back(uint8_t(samples >> s));
    out.insert(out.end(), {0, 0, 0, 0});
    for (unsigned k = 0; k < frames; ++k)
        out.insert(out.end(), Frames()[k].begin(), Frames()[k].end());
    return out;
}

TEST(SeekTableGenCompact, TableReadsBackAndSeeksToTheSameFrames) {
    TempStream file(CompactFile(200), ".cptl");
    // The 5 is the length of ".cptl". A compact stream is not changed in place: the table goes
    // into a second file with NAV added to the name.
    const std::string nav = file.path().substr(0, file.path().size() - 5) + "NAV.cptl";
    CKTLDecStream s;
    // The flag is set before the init, which has to accept a compact stream.
    s.Input().m_bAcceptCompactLL = true;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(s.Input().KTLInitGenSeekTable(file.path().c_str()));
    ASSERT_TRUE(s.Input().KTLGenerateSeekTable(file.path().c_str(), 0, 500));
    const std::string printed = testing::internal::GetCapturedStdout();
    const CSeekTable& t = *s.Input().m_pSeekTable;
    // Entry m at floor(m x 46.875 + 0.5).
    const std::vector<int> frames = {1, 47, 94, 141, 188};
    // The sixth entry would fall at 5 x 46.875 = 234.4, past the 200 frames. Each entry is rounded
    // from its own multiple, giving 47, 94, 141, where the container's fixed step of 47 gives 48,
    // 95, 142.
    ASSERT_EQ(t.GetNumEntries(), 5);
    long long offset = 0;
    std::vector<long long> frameOffsets;
    for (unsigned k = 0; k < 200; ++k) {
        frameOffsets.push_back(offset);
        offset += static_cast<long long>(Frames()[k].size());
    }
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(t.GetEntry(k).nFrame, frames[size_t(k)]);
        EXPECT_EQ(t.GetEntry(k).nPos,
                  uint64_t(frameOffsets[size_t(frames[size_t(k)] - 1)])); // from the first stream byte
    }
    // An interval given in milliseconds stays in milliseconds here, and the frame interval stays
    // 0.
    EXPECT_EQ(t.nInterval, 500u);
    EXPECT_EQ(t.nFrameInterval, 0);
    EXPECT_EQ(s.Input().CalFileHeaderFSize(false), 24u);
    // With the table the header grows by the 10 characters of its name, 10 more fixed bytes and 12
    // bytes an entry: 24 + 20 + 60 = 104.
    EXPECT_EQ(s.Input().CalFileHeaderFSize(true), 24u + 10 + 10 + 5 * 12);

    testing::internal::CaptureStdout();
    ASSERT_TRUE(s.Input().EmbedSeekTable(file.path().c_str()));
    testing::internal::GetCapturedStdout();
    const Bytes out = FileBytes(nav);
    const unsigned h = 24 + 20 + 60;
    ASSERT_EQ(out.size(), h + (CompactFile(200).size() - 24));
    // The size field is checked through its lowest byte alone, which holds as long as h is at most
    // 255, or 17 entries.
    const Bytes head = {'C', 'P', 'T', 'L', ' ', 'H', 'D', 'R', 0, 0, 0, uint8_t(h)};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
    EXPECT_EQ(std::string(out.begin() + 24, out.begin() + 34), "Seek Table");

    {
        Opened o(nav, true);
        ASSERT_TRUE(o.ok);
        ASSERT_NE(o.s.Input().m_pSeekTable, nullptr);
        const CSeekTable& back = *o.s.Input().m_pSeekTable;
        ASSERT_EQ(back.GetNumEntries(), 5);
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(back.GetEntry(k).nFrame, frames[size_t(k)]);
            // Once the file is opened, positions count from the start of the file. The generated
            // ones counted from the first stream byte, so the new header's size h is added.
            EXPECT_EQ(back.GetEntry(k).nPos, uint64_t(frameOffsets[size_t(frames[size_t(k)] - 1)] + h));
        }
        EXPECT_EQ(o.s.Input().m_nStreamDataStart, h);
        EXPECT_EQ(o.s.LossyEngine().m_nTotalSourceSamples, 512ull * 200);
        ASSERT_TRUE(o.s.IsSeekable());
        // 1,000 ms is two intervals: 93.75 frames, 94 to nearest, an entry of its own.
        int value = 1000, ms = 0, frame = 0;
        ASSERT_TRUE(o.s.KTLSeekDecoder(0, value, ms, frame));
        EXPECT_EQ(frame, 94);
        o.ExpectFramesFrom(94, 2);
        value = 141;
        ASSERT_TRUE(o.s.KTLSeekDecoder(1, value, ms, frame));
        EXPECT_EQ(frame, 141);
        o.ExpectFramesFrom(141, 2);
    }
    // The NAV file is a second output beside the temporary input, so the test removes it itself.
    std::remove(nav.c_str());
}

TEST(SeekTableGenCompact, FailedEmbedLeavesNoOutput) {
    TempStream file(CompactFile(30), ".cptl");
    CKTLDecStream s;
    s.Input().m_bAcceptCompactLL = true;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(s.Input().KTLInitGenSeekTable(file.path().c_str()));
    ASSERT_TRUE(s.Input().KTLGenerateSeekTable(file.path().c_str(), 1, 10));
    // The output name comes from the path given here, not from the file opened at the init, so a
    // missing folder makes the creation fail.
    EXPECT_FALSE(s.Input().EmbedSeekTable("/nonexistent-folder/x.cptl"));
    testing::internal::GetCapturedStdout();
    struct stat info {};
    EXPECT_NE(stat("/nonexistent-folder/xNAV.cptl", &info), 0);
    // The failed embedding leaves the table in memory intact: 30 frames at every tenth give frames
    // 1, 11 and 21.
    EXPECT_EQ(s.Input().m_pSeekTable->GetNumEntries(), 3);
}

TEST(SeekTableGenCompact, RewriteGoesBackToTheTable) {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a string
    // literal.
    char dir[] = "/tmp/seekgen_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/t.bin";
    CKTLDecLLInputApps in;
    // With no table set, a first write fails, while a rewrite, asked for by the second argument,
    // succeeds.
    EXPECT_FALSE(in.WriteSeekTable(false, false));
    EXPECT_TRUE(in.WriteSeekTable(false, true));
    in.m_nStreamMode = KTLDEC_SMODE_COMPACT_LL;
    in.m_pSeekTable = std::make_unique<CSeekTable>();
    in.m_pSeekTable->AddSeekData(CSeekData(1, 0));
    in.m_pSeekTable->AddSeekData(CSeekData(11, 500));
    ASSERT_TRUE(in.m_Stereo.OpenFileMot(out.c_str()));
    // The header goes first because the table follows it. The first write records where the table
    // starts, 24, and the rewrite returns to that position.
    ASSERT_TRUE(in.m_Stereo.WriteLossLessHeader(0, 0, 0));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(in.WriteSeekTable(false, false));
    EXPECT_EQ(in.m_nSeekTablePos, 24);
    EXPECT_TRUE(in.UpdateSeekTableEntry(11, 0x1234ull));
    // An update needs an entry of exactly that frame; frame 12 does not fall back to the entry of
    // frame 11.
    EXPECT_FALSE(in.UpdateSeekTableEntry(12, 0x1234ull));
    ASSERT_TRUE(in.WriteSeekTable(false, true));
    testing::internal::GetCapturedStdout();
    // The file is closed before it is read, so that buffered bytes are on disk.
    in.m_Stereo.CloseFile();
    const Bytes b = FileBytes(out);
    // A rewrite that appended a second table would add 44 bytes; the size stays at 24 + 20 + 2 x
    // 12 = 68.
    ASSERT_EQ(b.size(), 24u + 20u + 24u);
    // Entry 1's position: the last 8 bytes.
    EXPECT_EQ(b[b.size() - 2], 0x12);
    EXPECT_EQ(b[b.size() - 1], 0x34);
    std::remove(out.c_str());
    rmdir(dir);
}

// Header and rows are refused while no file is open, both before the opening and after the
// closing. The four rounds reuse one path, so the exact comparison also shows that opening
// replaces the earlier contents.
TEST(NavText, HeaderAndRowsByteExact) {
    char dir[] = "/tmp/navtext_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/n.txt";
    // The index is the family passed to the header; family 3 gets an empty line in place of a
    // clock line.
    const char* const first[] = {"RefClock\t32000\n", "RefClock\t44100\n", "RefClock\t48000\n", "\n"};
    for (unsigned family = 0; family < 4; ++family) {
        CKTLDecLLInputApps in;
        EXPECT_FALSE(in.WriteNavTblHeader(1, family));
        ASSERT_TRUE(in.OpenNavFile(path.c_str()));
        ASSERT_TRUE(in.WriteNavTblHeader(123456789012ull, family));
        // The position 0x123456789 is 4,886,718,345, more than 32 bits hold, so a narrowed value
        // would show. The two rows also pass their arguments in different integer widths.
        ASSERT_TRUE(in.WriteNavFileEntry(512ull, 0x123456789ull, 1000u, 2000u));
        ASSERT_TRUE(in.WriteNavFileEntry(1u, 2u, 3ull, 4ull));
        in.CloseNavFile();
        EXPECT_FALSE(in.WriteNavFileEntry(1ull, 2ull, 3u, 4u));
        const Bytes b = FileBytes(path);
        const std::string want =
            std::string(first[family]) +
            "Total_Num_"
            "Samples\t123456789012\n\nSampleOffset\tFilePos\tCoreSubStreamBytes\tExtSubStreamBytes\n"
            "\t512\t4886718345\t1000\t2000\n\t1\t2\t3\t4\n";
        EXPECT_EQ(std::string(b.begin(), b.end()), want) << family;
    }
    std::remove(path.c_str());
    rmdir(dir);
}

} // namespace
