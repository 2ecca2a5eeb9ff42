// The branch-point module: the list reader, the blocks marked, the BRANCH POINTS report and the
// refused lists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "graph/KtlBranchPt.h"
#include "graph/ModuleFactory.h"
#include "graph/tests/chain_rig.h"
#include "testsupport/pcm_test_util.h"

using namespace graphtest;

namespace {

// 25 frames per second (rate code 3) at a clock of 8,000 samples per second: one second is
// 8,000 samples, one frame 320, and 01:00:00:00 is 3,600 x 8,000 = 28,800,000.
constexpr int kRate25 = 3;
constexpr uint32_t kClock = 8000;
constexpr uint64_t kOneHour = 28800000;
constexpr uint32_t kBlock = 1024;

// The two notes come together, after the branch times, when the run ends with list entries left
// unused, for example 01:00:20:00 in an encode that stops at 01:00:15:00.
const char* const kNote1 =
    "\nNote: One or more branch points specified within the CSV file were not used during "
    "encoding.\n";
const char* const kNote2 =
    "Please refer to the CSV File Import Supplement within the VRO User Manual for additional "
    "information.\n";

// The text goes out as raw bytes, so CR, LF and CR LF line ends reach the list reader exactly as a
// test spells them.
std::string writeList(const TempDir& dir, const std::string& name, const std::string& text) {
    writeFile(dir.file(name), std::vector<uint8_t>(text.begin(), text.end()));
    return dir.file(name);
}

// start and end are absolute sample counts from timecode zero, not offsets into the file. An entry
// equal to end already counts as outside: with kOneHour + 15 x 8,000 = 28,920,000 as end,
// 01:00:15:00 is refused as an only entry.
KtlBranchPtInit listInit(const std::string& path, uint64_t start, uint64_t end) {
    KtlBranchPtInit init;
    init.listPath = path;
    init.tcRateCode = kRate25;
    init.tcClock = kClock;
    init.encodeStart = start;
    init.encodeEnd = end;
    return init;
}

struct ListRun {
    // Holds -1 or a creation code if the run never started; runRc, seen and messages then keep
    // their defaults.
    int32_t createRc = 0;
    int32_t runRc = 0;
    std::vector<SeenBlock> seen;
    std::vector<Message> messages;
};

// Runs a mono 8 kHz file of `seconds` starting at `start` through the branch-point module.
ListRun runList(const TempDir& dir, const KtlBranchPtInit& init, uint64_t start, uint32_t seconds) {
    ListRun r;
    const std::string wav = "in" + std::to_string(seconds) + ".wav";
    if (!makeSoxFile(dir, wav, kClock, 16, 1, uint64_t(seconds) * kClock)) {
        r.createRc = -1;
        return r;
    }
    ChainRig rig({dir.file(wav)}, start, 1, kBlock);
    KtlBranchPtInit copy = init;
    KtlModule* bp = nullptr;
    // A failed input setup takes precedence, and the module under test is then not created, so
    // there is nothing to destroy on the early return.
    r.createRc = rig.createRc != 0 ? rig.createRc : moduleObjCreate(14000, bp, &copy, nullptr);
    if (r.createRc != 0) return r;
    r.runRc = rig.run({bp});
    r.seen = rig.sink->seen;
    r.messages = rig.messages;
    // The graph was given a plain pointer to bp, so it is emptied before bp is destroyed; the
    // rig's destructor clears it again only later, when bp is gone.
    rig.graph.clear();
    moduleObjDestroy(bp);
    return r;
}

std::vector<std::string> texts(const std::vector<Message>& messages) {
    std::vector<std::string> t;
    for (const auto& m : messages) {
        EXPECT_EQ(m.code, 0);
        t.push_back(m.text);
    }
    return t;
}

// The blocks carrying a branch point (flag 4 and field 1).
std::vector<size_t> marked(const std::vector<SeenBlock>& seen) {
    std::vector<size_t> idx;
    // Both conditions are needed. While entries are pending the flag is set on every block, and
    // field 1 singles out those where a branch point falls.
    for (size_t i = 0; i < seen.size(); ++i)
        if ((seen[i].md.flags & KTL_META_BRANCH_POINT) && seen[i].md.branchPoint == 1) idx.push_back(i);
    return idx;
}

TEST(BranchPt, MarksTheBlocksOfTheListAndReports) {
    TempDir dir;
    // The same list with LF, CR, CR LF line ends, without a final line end and with trailing blanks.
    const std::vector<std::string> lists = {
        "01:00:00:00\n01:00:10:00\n01:00:20:00\n",           "01:00:00:00\r01:00:10:00\r01:00:20:00\r",
        "01:00:00:00\r\n01:00:10:00\r\n\r\n01:00:20:00\r\n", "\n01:00:00:00\n01:00:10:00\n01:00:20:00",
        "01:00:00:00 \t\n01:00:10:00  \n01:00:20:00\t\n",
    };
    for (size_t i = 0; i < lists.size(); ++i) {
        const std::string path = writeList(dir, "bp" + std::to_string(i) + ".txt", lists[i]);
        // Encode from 01:00:00:00 to 01:00:15:00: 120,000 samples, 118 blocks of 1,024.
        const ListRun r = runList(dir, listInit(path, kOneHour, kOneHour + 15 * kClock), kOneHour, 15);
        ASSERT_EQ(r.createRc, 0) << i;
        EXPECT_EQ(r.runRc, 0) << i;
        // 120,000 / 1,024 is 117.19: 117 full blocks and a last one with the remaining 192
        // samples.
        ASSERT_EQ(r.seen.size(), 118u) << i;
        // The flag stays on to the last block because 01:00:20:00 is still pending when the encode
        // ends.
        for (const auto& s : r.seen)
            EXPECT_EQ(s.md.flags, KTL_META_BRANCH_POINT);
        // 01:00:10:00 lies 80,000 samples in: block 78 holds samples 79,872 to 80,895.
        EXPECT_EQ(marked(r.seen), (std::vector<size_t>{0, 78})) << i;
        EXPECT_EQ(texts(r.messages),
                  (std::vector<std::string>{"\nBRANCH POINTS\n",
                                            "------------------------------------------------------\n",
                                            "01:00:00:00\n", "01:00:10:00\n", kNote1, kNote2,
                                            "\nCSV File used = " + path + "\n\n"}))
            << i;
    }
}

TEST(BranchPt, EncodeStartingAfterTheFirstEntry) {
    TempDir dir;
    const std::string path = writeList(dir, "bp.txt", "01:00:00:00\n01:00:10:00\n01:00:20:00\n");
    // Encode from 01:00:05:00 (40,000 samples after the hour) for 10 s.
    const uint64_t start = kOneHour + 5 * kClock;
    const ListRun r = runList(dir, listInit(path, start, start + 10 * kClock), start, 10);
    ASSERT_EQ(r.createRc, 0);
    EXPECT_EQ(r.runRc, 0);
    // The first block is marked; 01:00:10:00 is 40,000 samples in: block 39 (39,936 to 40,959).
    EXPECT_EQ(marked(r.seen), (std::vector<size_t>{0, 39}));
    // The first time reported is the encode start, 01:00:05:00, not the list's 01:00:00:00, which
    // lies before it. The entry 01:00:20:00 lies past the end at 01:00:15:00, hence the notes.
    EXPECT_EQ(texts(r.messages),
              (std::vector<std::string>{
                  "\nBRANCH POINTS\n", "------------------------------------------------------\n",
                  "01:00:05:00\n", "01:00:10:00\n", kNote1, kNote2, "\nCSV File used = " + path + "\n\n"}));
}

TEST(BranchPt, RepeatedEntriesCountOnceAndAUsedUpListHasNoNote) {
    TempDir dir;
    // The second 01:00:10:00 is dropped as a repeat; unlike 01:00:10:01 in the next test, it does
    // not stop the run with 14026.
    const std::string path = writeList(dir, "bp.txt", "01:00:00:00\n01:00:10:00\n01:00:10:00\n");
    const ListRun r = runList(dir, listInit(path, kOneHour, kOneHour + 15 * kClock), kOneHour, 15);
    ASSERT_EQ(r.createRc, 0);
    EXPECT_EQ(r.runRc, 0);
    EXPECT_EQ(marked(r.seen), (std::vector<size_t>{0, 78}));
    // Once the list is used up nothing more is written into the blocks.
    for (size_t i = 79; i < r.seen.size(); ++i)
        EXPECT_EQ(r.seen[i].md.flags, 0u) << i;
    EXPECT_EQ(texts(r.messages),
              (std::vector<std::string>{
                  "\nBRANCH POINTS\n", "------------------------------------------------------\n",
                  "01:00:00:00\n", "01:00:10:00\n", "\nCSV File used = " + path + "\n\n"}));
}

TEST(BranchPt, EntriesOutOfSequenceStopTheEncode) {
    TempDir dir;
    const struct {
        const char* name;
        std::string list;
    } cases[] = {
        // 01:00:10:01 is one frame (320 samples) after 01:00:10:00: both fall into block 78.
        {"two entries in one block", "01:00:00:00\n01:00:10:00\n01:00:10:01\n"},
        {"an entry going back", "01:00:00:00\n01:00:10:00\n01:00:05:00\n"},
    };
    for (const auto& c : cases) {
        const std::string path = writeList(dir, "bp.txt", c.list);
        const ListRun r = runList(dir, listInit(path, kOneHour, kOneHour + 15 * kClock), kOneHour, 15);
        // Creation accepts the list, since the faulty entry is found only while blocks run: once
        // 01:00:10:00 is used for block 78, the next entry has to lie in a later block.
        ASSERT_EQ(r.createRc, 0) << c.name;
        EXPECT_EQ(r.runRc, 14026) << c.name;
        EXPECT_EQ(r.seen.size(), 79u) << c.name; // block 79 never reaches the end of the chain
        EXPECT_EQ(marked(r.seen), (std::vector<size_t>{0, 78})) << c.name;
    }
}

TEST(BranchPt, SingleClipMode) {
    TempDir dir;
    const ListRun r = runList(dir, listInit("", kOneHour, kOneHour + 3 * kClock), kOneHour, 3);
    ASSERT_EQ(r.createRc, 0);
    EXPECT_EQ(r.runRc, 0);
    ASSERT_EQ(r.seen.size(), 24u);
    EXPECT_EQ(r.seen[0].md.flags, KTL_META_BRANCH_POINT);
    EXPECT_EQ(r.seen[0].md.branchPoint, 1u);
    // With one clip there is no further entry to wait for, so the flag is set on the first block
    // alone.
    for (size_t i = 1; i < r.seen.size(); ++i)
        EXPECT_EQ(r.seen[i].md.flags, 0u);
    EXPECT_EQ(texts(r.messages),
              (std::vector<std::string>{"\nBRANCH POINTS\n",
                                        "------------------------------------------------------\n",
                                        "Seamless Branching Single Clip\n\n"}));
}

TEST(BranchPt, RefusedLists) {
    TempDir dir;
    const uint64_t end = kOneHour + 15 * kClock;
    // Opening a pipe for reading normally waits for a writer, and none ever comes here, so the
    // module has to refuse it without hanging.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string list; // written to a file unless `path` is given
        int32_t rc;
        std::string path = "";
        int rate = kRate25;
        uint32_t clock = kClock;
    };
    // The codes separate the causes: 14022 for no entry inside the encode, 14025 for a malformed
    // line, 14018 for a path that is missing or not a regular file, 14019 for a bad rate code or
    // clock. 00:59:59:24 is the last frame before the start, at 28,800,000 - 320 = 28,799,680. The
    // row with skipped entries shows that reading goes on past entries that are too early.
    const std::vector<Case> cases = {
        {"only entry at the encode end", "01:00:15:00\n", 14022},
        {"only entry after the encode end", "01:00:20:00\n", 14022},
        {"every entry before the start", "00:59:00:00\n00:59:59:24\n", 14022},
        {"empty list", "", 14022},
        {"only empty lines", "\n\r\n\n", 14022},
        {"blank before the timecode", " 01:00:00:00\n", 14025},
        {"tab before the timecode", "\t01:00:00:00\n", 14025},
        {"a second column", "01:00:00:00,x\n", 14025},
        {"text after a blank", "01:00:00:00 x\n", 14025},
        {"short hours", "1:00:00:00\n", 14025},
        {"twelve characters", "01:00:00:000\n", 14025},
        {"long line", "01:00:00:00000000000000000000\n", 14025},
        {"frame beyond the rate", "01:00:00:25\n", 14025},
        {"drop separator at a non-drop rate", "01:00:00;00\n", 14025},
        {"minutes out of range", "01:60:00:00\n", 14025},
        {"malformed entry after skipped ones", "00:59:00:00\n01:0:00:00\n", 14025},
        {"missing file", "", 14018, dir.file("none.txt")},
        {"a folder", "", 14018, dir.path()},
        {"a pipe", "", 14018, dir.file("fifo")},
        {"unknown rate code", "01:00:00:00\n", 14019, "", 13},
        {"clock 0", "01:00:00:00\n", 14019, "", kRate25, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string path =
            c.path.empty() ? writeList(dir, "l" + std::to_string(i) + ".txt", c.list) : c.path;
        KtlBranchPtInit init = listInit(path, kOneHour, end);
        init.tcRateCode = c.rate;
        init.tcClock = c.clock;
        // A non-null dummy value shows that the factory resets the pointer on failure; it is never
        // dereferenced here.
        KtlModule* m = reinterpret_cast<KtlModule*>(0x1);
        EXPECT_EQ(moduleObjCreate(14000, m, &init, nullptr), c.rc) << c.name;
        EXPECT_EQ(m, nullptr) << c.name;
    }
}

TEST(BranchPt, DropFrameList) {
    TempDir dir;
    // 29.97 drop frame (rate code 4): 00:01:00;02 is frame 1,800 (frames 0 and 1 of the minute
    // are dropped), at 30000/1001 frames per second: 1,800 x 1001 x 8,000 / 30,000 = 480,480.
    const std::string path = writeList(dir, "df.txt", "00:00:00;00\n00:01:00;02\n");
    // 70 s x 8,000 = 560,000 samples, so the entry at 480,480 lies inside the encode.
    KtlBranchPtInit init = listInit(path, 0, 70 * kClock);
    init.tcRateCode = 4;
    KtlBranchPt m;
    ASSERT_EQ(m.open(nullptr), 0);
    ASSERT_EQ(m.initialize(&init), 0);
    EXPECT_EQ(m.getCurrentBranchPt(), 0u);
    KtlAudioMetadata md;
    KtlAudioData b;
    b.metadata = &md;
    b.size = kBlock;
    // Block 0 covers samples 0 to 1,023 and so uses up the entry at 0; the module hands the same
    // block on and moves to the next entry, 480,480.
    ASSERT_EQ(m(&b), &b);
    EXPECT_EQ(m.getCurrentBranchPt(), 480480u);
    EXPECT_EQ(m.uninitialize(), 0);
    EXPECT_EQ(m.getState(), 2u);
}

TEST(BranchPt, StatesAndBuses) {
    KtlBranchPt m;
    EXPECT_EQ(m.getId(), 14000u);
    EXPECT_EQ(m.getName(), "KTL Branch Point Module");
    KtlBranchPtInit init;
    // Before open the module refuses to initialise with 14003; after open a null record gives
    // another code, 14005.
    EXPECT_EQ(m.initialize(&init), 14003);
    ASSERT_EQ(m.open(nullptr), 0);
    EXPECT_EQ(m.initialize(nullptr), 14005);
    KtlAudioBus bus(1, 1632, 64, 0);
    EXPECT_EQ(m.assignBus(1, &bus), 0);
    EXPECT_EQ(m.assignBus(2, &bus), 0);
    // Numbers 1 and 2 take a bus and 5 does not; a refused number and a null bus are reported with
    // separate codes.
    EXPECT_EQ(m.assignBus(5, &bus), 14013);
    EXPECT_EQ(m.assignBus(1, nullptr), 14014);
    EXPECT_EQ(m.process(nullptr), 14001);
    EXPECT_EQ(m.setParameter(1, 0.0f), 14001);
}

} // namespace
