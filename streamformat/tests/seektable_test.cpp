/*
 * Checks the seek table, a list of frame and byte-position pairs, both as a chunk in a file and as
 * a structure in memory. The file tests compare written bytes with a chunk worked out by hand,
 * then feed that chunk, whole or altered, back to ReadTable and check the entries, the file
 * position and the printed report. A failed read has to leave the file where the chunk began. The
 * remaining tests cover frame lookups, position updates, and the growth, copying and removal rules
 * of the array that holds the entries.
 */
#include "streamformat/SeekTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "pcmfile/StereoFile.h"
#include "streamformat/tests/temp_dir_test_util.h"
#include "streamformat/SfReport.h"
#include "testsupport/report_capture.h"

namespace {

// Goes through AddSeekData, so entries keep the order given here; the lookup tests rely on rising
// frame numbers. A flag of 1 means the interval counts frames.
CSeekTable Table(std::initializer_list<std::pair<int, uint64_t>> entries, uint32_t interval = 10,
                 uint16_t flag = 1) {
    CSeekTable t;
    for (const auto& e : entries)
        t.AddSeekData(CSeekData(e.first, e.second));
    t.nInterval = interval;
    t.nFrameInterval = flag;
    return t;
}

class SeekTableFile : public TempDirTest {
  protected:
    static void Put(const std::string& path, const std::vector<unsigned char>& b) {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // The stream is a local, so it is destroyed before the caller looks at the file's bytes. What
    // WriteTable reported is kept in printed, because the capture ends here too.
    std::string WriteChunk(const CSeekTable& t, const std::string& name) {
        const std::string p = Path(name);
        CStereo out;
        EXPECT_TRUE(out.OpenFileMot(p.c_str()));
        testsupport::ReportCapture reports(g_sfReport);
        EXPECT_TRUE(t.WriteTable(out, p.c_str(), false));
        printed = reports.out;
        return p;
    }
    std::string printed;
};

// The chunk of entries (1, 0x10), (11, 0x1'0000'0020), (21, 0x30), interval 10 in frames, by hand.
const std::vector<unsigned char> kThreeEntryChunk = {
    'S', 'e', 'e', 'k', ' ', 'T',  'a', 'b', 'l', 'e', 0, 0,    0, 45, // 12 x 3 + 9
    0,   0,   0,   10,                                                 // interval
    0,   1,                                                            // counts frames
    0,   0,   0,   1,   0,   0,    0,   0,   0,   0,   0, 0x10, 0, 0,  0, 11, 0, 0,
    0,   1,   0,   0,   0,   0x20, 0,   0,   0,   21,  0, 0,    0, 0,  0, 0,  0, 0x30};

TEST_F(SeekTableFile, ThreeEntriesWriteTheHandWorkedChunk) {
    const CSeekTable t = Table({{1, 0x10}, {11, 0x100000020ull}, {21, 0x30}});
    // Size field 4, interval 4, flag 2 and three entries of 12 bytes make 46; the 10-byte key
    // brings it to 56.
    EXPECT_EQ(t.CalSeekTableFSize(false), 46u);
    EXPECT_EQ(t.CalSeekTableFSize(true), 56u);
    const std::string p = WriteChunk(t, "t.bin");
    EXPECT_EQ(Bytes(p), kThreeEntryChunk);
    // Frame 11 shows Loc=32, the low 32 bits of 0x100000020, while the chunk holds all eight bytes
    // of the position.
    EXPECT_EQ(printed, "Frame=1, Loc=16\nFrame=11, Loc=32\nFrame=21, Loc=48\n");
}

TEST_F(SeekTableFile, ChunkReadsBackWithItsEntries) {
    const std::string p = Path("r.bin");
    Put(p, kThreeEntryChunk);
    FILE* f = std::fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    CSeekTable t;
    testsupport::ReportCapture reports(g_sfReport);
    EXPECT_TRUE(t.ReadTable(f, true));
    const std::string out = reports.out;
    EXPECT_EQ(out, "\nRead Seek TableFrame=1, Loc=16\nFrame=11, Loc=32\nFrame=21, Loc=48\n");
    // 56 is the full chunk, key included, so a successful read stops right behind it.
    EXPECT_EQ(ftello(f), 56);
    std::fclose(f);
    ASSERT_EQ(t.GetNumEntries(), 3);
    EXPECT_EQ(t.GetEntry(1).nFrame, 11);
    EXPECT_EQ(t.GetEntry(1).nPos, 0x100000020ull);
    EXPECT_EQ(t.nInterval, 10u);
    EXPECT_EQ(t.nFrameInterval, 1);
}

TEST_F(SeekTableFile, EmptyTableRoundTrips) {
    const CSeekTable t = Table({}, 500, 0);
    const std::string p = WriteChunk(t, "e.bin");
    // With no entries the size field is 9, what 12 x n + 9 leaves at n = 0. The interval 500 is
    // 0x01F4.
    const std::vector<unsigned char> expect = {'S', 'e', 'e', 'k', ' ', 'T', 'a', 'b',  'l', 'e',
                                               0,   0,   0,   9,   0,   0,   1,   0xF4, 0,   0};
    EXPECT_EQ(Bytes(p), expect);
    FILE* f = std::fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Starts with an entry of its own, to show that reading replaces old entries instead of adding
    // to them.
    CSeekTable back = Table({{5, 5}});
    testsupport::ReportCapture reports(g_sfReport);
    EXPECT_TRUE(back.ReadTable(f, true));
    std::fclose(f);
    EXPECT_EQ(back.GetNumEntries(), 0);
    EXPECT_EQ(back.nInterval, 500u);
    EXPECT_EQ(back.nFrameInterval, 0);
}

TEST_F(SeekTableFile, OtherKeyLeavesThePositionWhereItWas) {
    const std::string p = Path("k.bin");
    // Two bytes ahead of the chunk make its start differ from the file's start, so a plain rewind
    // to 0 would not pass.
    std::vector<unsigned char> b = {0xAA, 0xBB};
    b.insert(b.end(), kThreeEntryChunk.begin(), kThreeEntryChunk.end());
    b[2 + 4] = 'X'; // "SeekXTable"
    Put(p, b);
    FILE* f = std::fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseeko(f, 2, SEEK_SET), 0);
    CSeekTable t;
    EXPECT_FALSE(t.ReadTable(f, true));
    EXPECT_EQ(ftello(f), 2);
    std::fclose(f);
}

// Damaged chunks fail, back at the chunk's start, keeping the entries read before the damage.
TEST_F(SeekTableFile, DamagedChunksFailKeepingWhatWasRead) {
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        int entries;
    };
    // Five bytes less leave 7 of the last entry's 12, so two entries are complete.
    std::vector<unsigned char> cut(kThreeEntryChunk.begin(), kThreeEntryChunk.end() - 5);
    // 0x78000009 = 12 x 0x0A000000 + 9: 167 million entries claimed, three present.
    std::vector<unsigned char> big = kThreeEntryChunk;
    big[10] = 0x78;
    big[13] = 0x09;
    // 44 is no size of whole entries.
    std::vector<unsigned char> odd = kThreeEntryChunk;
    // 44 - 9 = 35 is no multiple of 12, so the read fails before it takes an entry.
    odd[13] = 44;
    const Case cases[] = {
        {"cut in its last entry", cut, 2}, {"size beyond the file", big, 3}, {"size of no entries", odd, 0}};
    for (const Case& c : cases) {
        const std::string p = Path("damaged.bin");
        Put(p, c.bytes);
        FILE* f = std::fopen(p.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        CSeekTable t;
        testsupport::ReportCapture reports(g_sfReport);
        EXPECT_FALSE(t.ReadTable(f, true)) << c.name;
        EXPECT_EQ(ftello(f), 0) << c.name;
        std::fclose(f);
        ASSERT_EQ(t.GetNumEntries(), c.entries) << c.name;
        if (c.entries >= 2) {
            EXPECT_EQ(t.GetEntry(1).nFrame, 11);
        }
        // Matters for the oversized chunk: memory must grow with the entries really read, not with
        // the 167 million claimed.
        EXPECT_LT(t.seekData.GetCapacity(), 1000) << c.name;
    }
}

TEST_F(SeekTableFile, SideFileIsNamedFromTheLastComponentOnly) {
    // The extension is cut at the last dot of the last component, then ST.cptl is added. In the
    // second case the dot in the directory a.b must not be taken for an extension, and m.x.y loses
    // just its .y.
    EXPECT_EQ(CSeekTable::SideFileName("/x/a.b/music.cptl"), "/x/a.b/musicST.cptl");
    EXPECT_EQ(CSeekTable::SideFileName("/x/a.b/music"), "/x/a.b/musicST.cptl");
    EXPECT_EQ(CSeekTable::SideFileName("m.x.y"), "m.xST.cptl");

    const std::string side = Path("songST.cptl");
    Put(side, kThreeEntryChunk);
    CSeekTable t;
    testsupport::ReportCapture reports(g_sfReport);
    // This overload takes the bit stream's name and works out the side file itself: song.cpt leads
    // to songST.cptl.
    EXPECT_TRUE(t.ReadTable((dir + "/song.cpt").c_str()));
    EXPECT_EQ(t.GetNumEntries(), 3);

    // A second capture starts empty, so the text compared below holds the failure message alone.
    testsupport::ReportCapture reports2(g_sfReport);
    EXPECT_FALSE(t.ReadTable((dir + "/none.cpt").c_str()));
    EXPECT_EQ(reports2.out, "Can not open bit stream file: " + dir + "/noneST.cptl\n");
}

TEST(SeekTable, LookupsOverFramesOneElevenTwentyOne) {
    CSeekTable t = Table({{1, 100}, {11, 1100}, {21, 2100}});
    struct Case {
        int frame;
        bool exact;
        int expect; // entry index, -1 none
    };
    // Without exact, the first entry at or after the frame is chosen, so 15 gives frame 21, and a
    // frame beyond the last entry falls back to that last entry. With exact, anything but an equal
    // frame fails with -1.
    const Case cases[] = {
        {11, true, 1}, {11, false, 1}, {15, false, 2}, {30, false, 2}, {15, true, -1},
        {1, true, 0},  {0, false, 0},  {0, true, -1},  {21, true, 2},
    };
    for (const Case& c : cases) {
        // 7 is no valid index here, so an output left unwritten would show.
        int i = 7, j = 7;
        EXPECT_EQ(t.seekData.index(c.frame, i, j, 0, c.exact), c.expect >= 0) << c.frame << " " << c.exact;
        EXPECT_EQ(i, c.expect) << c.frame;
        EXPECT_EQ(j, c.expect) << c.frame;
    }
    long long pos = 0;
    int frame = 0;
    ASSERT_TRUE(t.GetSeekPosByFrame(15, pos, frame));
    EXPECT_EQ(pos, 2100);
    EXPECT_EQ(frame, 21);
    int i = 0, j = 0;
    EXPECT_TRUE(t.seekData.index(30, i, j, 5, false)); // a start past the entries, all below
    EXPECT_EQ(i, 2);
    // Frame 3 is not above the entries, so the fallback to the last one does not apply, and the
    // entries that would suit lie before the start.
    EXPECT_FALSE(t.seekData.index(3, i, j, 5, false));
    EXPECT_EQ(i, -1);
    EXPECT_FALSE(CSeekTable().GetSeekPosByFrame(1, pos, frame));
}

TEST(SeekTable, UpdateNeedsAnExactFrameAndOffsetsAre64Bit) {
    CSeekTable t = Table({{1, 100}, {11, 1100}});
    EXPECT_TRUE(t.UpdateSeekPosByFrame(11, 0x123456789ull));
    EXPECT_FALSE(t.UpdateSeekPosByFrame(12, 5ull));
    // A signed variable here and unsigned literals above, so both kinds of argument are covered.
    long long p = 0x200000000LL;
    EXPECT_TRUE(t.UpdateSeekPosByFrame(1, p));
    // The offset is added to all entries and may be negative. Entry 0 goes from 0x200000000 to
    // 0x300000000, then back down to 0x100000000.
    t.OffsetSeekPos(0x100000000LL);
    EXPECT_EQ(t.GetEntry(0).nPos, 0x300000000ull);
    EXPECT_EQ(t.GetEntry(1).nPos, 0x223456789ull);
    t.OffsetSeekPos(-0x200000000LL);
    EXPECT_EQ(t.GetEntry(0).nPos, 0x100000000ull);
}

TEST(SeekDataA, GrowthStepsAndDeepCopies) {
    CSeekDataA a(2);
    EXPECT_EQ(a.GetCapacity(), 2);
    EXPECT_EQ(a.GetCount(), 0);
    // Slots past the count but within the capacity can be read and start out zeroed.
    EXPECT_EQ(a[1].nFrame, 0);
    a += CSeekData(1, 10);
    a += CSeekData(2, 20);
    a += CSeekData(3, 30);
    // Growth adds the needed entries plus 100 spare: the third entry does not fit in 2, giving 2 +
    // 1 + 100. A copy is sized to the count instead, 3 rather than 103.
    EXPECT_EQ(a.GetCapacity(), 2 + 101);
    CSeekDataA b(a);
    EXPECT_EQ(b.GetCapacity(), 3);
    b += a; // 6 entries do not fit in 3
    EXPECT_EQ(b.GetCapacity(), 3 + 3 + 100);
    ASSERT_EQ(b.GetCount(), 6);
    EXPECT_EQ(b[5].nPos, 30u);
    a[0].nPos = 99;
    EXPECT_EQ(b[0].nPos, 10u); // deep copy

    const CSeekDataA c = a + CSeekData(4, 40);
    EXPECT_EQ(c.GetCount(), 4);
    EXPECT_EQ(a.GetCount(), 3);
    const CSeekDataA d = a + b;
    EXPECT_EQ(d.GetCount(), 9);
    // The left operand's three entries come first, so index 3 is the first entry of b.
    EXPECT_EQ(d[3].nFrame, 1);

    // Asking for less than the present capacity succeeds without shrinking.
    ASSERT_TRUE(a.realloc(1));
    EXPECT_EQ(a.GetCapacity(), 103);
}

TEST(SeekDataA, RemoveRebuildsToTheNewCount) {
    CSeekDataA a(10);
    for (int k = 1; k <= 5; ++k)
        a += CSeekData(k, static_cast<uint64_t>(k) * 100);
    // The arguments are the first and last index, both included. A reversed range is refused, and
    // so is 5, since five entries end at index 4.
    EXPECT_FALSE(a.remove(3, 2));
    EXPECT_FALSE(a.remove(3, 5));
    // Drops frames 2 and 3, leaving 1, 4 and 5. The array is rebuilt to fit, so the capacity falls
    // from 10 to 3.
    ASSERT_TRUE(a.remove(1, 2));
    ASSERT_EQ(a.GetCount(), 3);
    EXPECT_EQ(a.GetCapacity(), 3);
    EXPECT_EQ(a[1].nFrame, 4);
    ASSERT_TRUE(a.remove(0));
    EXPECT_EQ(a[0].nFrame, 4);
    EXPECT_EQ(a.GetCount(), 2);
}

TEST(SeekTable, InitReservesOnceAndEmptyClears) {
    CSeekTable t;
    EXPECT_TRUE(t.Init(1000));
    EXPECT_EQ(t.seekData.GetCapacity(), 1000);
    // A smaller request keeps the room already reserved.
    EXPECT_TRUE(t.Init(5));
    EXPECT_EQ(t.seekData.GetCapacity(), 1000);
    t.AddSeekData(CSeekData(1, 2));
    t.nInterval = 3;
    t.nFrameInterval = 1;
    // Taken before the table is emptied, to prove that the copy owns its entries and keeps its
    // settings.
    const CSeekTable copy(t);
    t.empty();
    EXPECT_EQ(t.GetNumEntries(), 0);
    EXPECT_EQ(t.nInterval, 0u);
    EXPECT_EQ(t.nFrameInterval, 0);
    EXPECT_EQ(copy.GetNumEntries(), 1);
    EXPECT_EQ(copy.nInterval, 3u);
    CSeekData e(4, 5);
    long long p = 77;
    e.SetPos(p);
    EXPECT_EQ(e.nPos, 77u);
    e.empty();
    EXPECT_EQ(e.nFrame, 0);
}

} // namespace
