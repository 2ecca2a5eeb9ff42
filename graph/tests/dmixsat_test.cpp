// The downmix-saturation report module: report lines at the right times, heading and closing
// line, appending, refused paths and rates, deletion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "graph/KtlDownmixSatFile.h"
#include "graph/ModuleFactory.h"
#include "graph/tests/chain_rig.h"
#include "testsupport/pcm_test_util.h"

using namespace graphtest;

namespace {

const std::string kHeading = "\nDOWNMIX SATURATION CHECK (NO ENCODING GENERATED)\n"
                             "----------------------------------------------------\n";
const std::string kNone = "No saturation was encountered within the analyzed downmixes.\n";

std::string readText(const std::string& path) {
    auto b = readFile(path);
    return std::string(b.begin(), b.end());
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Stands in for the encoder module: marks the blocks of the given indices as saturated.
class SaturationMarker : public StubModule {
  public:
    explicit SaturationMarker(std::set<uint64_t> marks) : marks_(std::move(marks)) {}
    void* operator()(void* in) override {
        if (in == nullptr) return nullptr;
        auto* b = static_cast<KtlAudioData*>(in);
        // The index grows with every block and is never reset, so one marker serves a single run.
        // The flag is also written as 0, so a mark cannot linger in metadata that is used again.
        b->metadata->dmixSaturation = marks_.count(index_++) ? 1 : 0;
        return in;
    }

  private:
    std::set<uint64_t> marks_;
    uint64_t index_ = 0;
};

// Feeds `blocks` blocks straight to the module, marking the given indices, then the end.
void feed(KtlModule* m, uint64_t blocks, const std::set<uint64_t>& marks) {
    // One block and one metadata record serve for the whole stream. The block gets no samples and
    // no size here, so the report times can come only from the number of calls and the block
    // length and rate given at initialisation.
    KtlAudioMetadata md;
    KtlAudioData b;
    b.metadata = &md;
    for (uint64_t i = 0; i < blocks; ++i) {
        md.dmixSaturation = marks.count(i) ? 1 : 0;
        // A failed ASSERT_EQ returns from this function only; the caller's checks still run
        // afterwards.
        ASSERT_EQ((*m)(&b), &b);
    }
    EXPECT_EQ((*m)(nullptr), nullptr);
    EXPECT_EQ((*m)(nullptr), nullptr); // a second end of stream writes nothing more
}

TEST(DownmixSatFile, ReportLinesAtTheRightTimes) {
    // Start times worked by hand: block index x block length / rate.
    const struct {
        const char* name;
        uint32_t blockLength, rate;
        uint64_t blocks;
        std::set<uint64_t> marks;
        std::string lines;
    } cases[] = {
        // 5625 x 512 = 2,880,000 samples = 60 s; block 5626 starts in the same second.
        {"one minute", 512, 48000, 5700, {5625, 5626}, "Down-mix saturation at 00:01:00.000\n"},
        // Every block that starts within second 2 (blocks 188 to 281), then block 400 at
        // 204,800 / 48,000 = 4.2667 s; block 188 starts at 96,256 / 48,000 = 2.00533 s.
        {"a whole second, then a later one", 512, 48000, 500,
         [] {
             // Block 187 starts at 95,744 / 48,000 = 1.995 s and block 282 at 3.008 s, so these 94
             // blocks fill second 2. Only the first of them gives a line.
             std::set<uint64_t> s;
             for (uint64_t i = 188; i <= 281; ++i)
                 s.insert(i);
             s.insert(400);
             return s;
         }(),
         "Down-mix saturation at 00:00:02.005\nDown-mix saturation at 00:00:04.267\n"},
        // 100,000 x 1024 / 48,000 = 2133.333 s = 35 min 33.333 s.
        {"after half an hour", 1024, 48000, 100001, {100000}, "Down-mix saturation at 00:35:33.333\n"},
        // 900,000 x 4800 = 4,320,000,000 samples (beyond a 32-bit count) = 90,000 s = 25 h.
        {"after 25 hours", 4800, 48000, 900001, {900000}, "Down-mix saturation at 25:00:00.000\n"},
        {"no saturation", 1024, 48000, 50, {}, kNone},
    };
    for (const auto& c : cases) {
        // The module appends to an existing report, so each case needs a folder of its own; in a
        // shared one the earlier case's text would come first.
        TempDir dir;
        KtlDownmixSatFileInit init;
        init.outputBase = dir.file("Mix");
        init.blockLength = c.blockLength;
        init.sampleRate = c.rate;
        KtlModule* m = nullptr;
        ASSERT_EQ(moduleObjCreate(15000, m, &init, nullptr), 0) << c.name;
        feed(m, c.blocks, c.marks);
        // The report is read while the module still exists, so the text has to be in the file by
        // the end of the stream. Times are rounded to the millisecond: 4.2667 becomes 4.267, and
        // 2.00533 becomes 2.005.
        EXPECT_EQ(readText(dir.file("Mix.ktlhd_log.txt")), kHeading + c.lines) << c.name;
        moduleObjDestroy(m);
    }
}

TEST(DownmixSatFile, InAGraphAfterTheAudioInput) {
    TempDir dir;
    // 8,000 Hz, blocks of 1,000 samples (1/8 s), 30 blocks; marks on blocks 3, 9, 10 and 17:
    // 0.375 s, 1.125 s (second 1), 1.25 s (also second 1, no line), 2.125 s.
    ASSERT_TRUE(makeSoxFile(dir, "in.wav", 8000, 16, 2, 30000));
    ChainRig rig({dir.file("in.wav")}, 0, 2, 1000);
    ASSERT_EQ(rig.createRc, 0);
    KtlDownmixSatFileInit init;
    init.outputBase = dir.file("Out");
    // This has to match the block size given to the rig: the module counts blocks, so mark 3 gives
    // 3 x 1,000 / 8,000 = 0.375 s.
    init.blockLength = 1000;
    init.sampleRate = 8000;
    KtlModule* report = nullptr;
    ASSERT_EQ(moduleObjCreate(15000, report, &init, nullptr), 0);
    SaturationMarker marker({3, 9, 10, 17});
    // The marker runs ahead of the report, because it sets the flag in the metadata that the
    // report reads when the same block arrives.
    EXPECT_EQ(rig.run({&marker, report}), 0);
    EXPECT_EQ(rig.sink->seen.size(), 30u); // every block passes on unchanged
    EXPECT_EQ(readText(dir.file("Out.ktlhd_log.txt")),
              kHeading + "Down-mix saturation at 00:00:00.375\nDown-mix saturation at 00:00:01.125\n"
                         "Down-mix saturation at 00:00:02.125\n");
    moduleObjDestroy(report);
}

TEST(DownmixSatFile, AppendsToAnExistingReport) {
    TempDir dir;
    const std::string path = dir.file("Mix.ktlhd_log.txt");
    ASSERT_TRUE(writeFile(path, {'o', 'l', 'd', '\n'}));
    KtlDownmixSatFileInit init;
    init.outputBase = dir.file("Mix");
    init.blockLength = 1024;
    init.sampleRate = 44100;
    KtlModule* m = nullptr;
    ASSERT_EQ(moduleObjCreate(15000, m, &init, nullptr), 0);
    EXPECT_EQ(static_cast<KtlDownmixSatFile*>(m)->getReportPath(), path);
    // Three unmarked blocks and the end of the stream: the closing line about no saturation
    // follows the heading, and the old text stays in front.
    feed(m, 3, {});
    EXPECT_EQ(readText(path), "old\n" + kHeading + kNone);
    moduleObjDestroy(m);
}

TEST(DownmixSatFile, RefusedInitialisationLeavesNoFile) {
    TempDir dir;
    // A pipe with no reader at the other end would normally block an open for writing, so the
    // refusal also has to come without waiting.
    ASSERT_EQ(mkfifo(dir.file("Fifo.ktlhd_log.txt").c_str(), 0600), 0);
    const struct {
        const char* name;
        std::string base;
        uint32_t rate;
        int32_t rc;
    } cases[] = {
        {"sample rate 0", dir.file("Zero"), 0, 15005},
        {"missing folder", dir.file("none/Mix"), 48000, 15018},
        {"not a regular file", dir.file("Fifo"), 48000, 15018},
    };
    for (const auto& c : cases) {
        KtlDownmixSatFileInit init;
        init.outputBase = c.base;
        init.blockLength = 1024;
        init.sampleRate = c.rate;
        KtlModule* m = reinterpret_cast<KtlModule*>(0x1);
        EXPECT_EQ(moduleObjCreate(15000, m, &init, nullptr), c.rc) << c.name;
        EXPECT_EQ(m, nullptr) << c.name;
    }
    // A rate of 0 is refused without leaving a report behind, and the missing folder is not made.
    EXPECT_FALSE(exists(dir.file("Zero.ktlhd_log.txt")));
    EXPECT_FALSE(exists(dir.file("none")));
    KtlModule* m = nullptr;
    EXPECT_EQ(moduleObjCreate(15000, m, nullptr, nullptr), 15005);
}

TEST(DownmixSatFile, StatesBusesAndDelete) {
    TempDir dir;
    KtlDownmixSatFile m;
    EXPECT_EQ(m.getId(), 15000u);
    EXPECT_EQ(m.getName(), "KTL Downmix Saturation File Module");
    KtlDownmixSatFileInit init;
    init.outputBase = dir.file("Mix");
    init.blockLength = 512;
    init.sampleRate = 48000;
    EXPECT_EQ(m.initialize(&init), 15003); // not open
    ASSERT_EQ(m.open(nullptr), 0);
    ASSERT_EQ(m.initialize(&init), 0);
    EXPECT_EQ(m.getState(), 3u);
    KtlAudioBus bus(1, 102, 64, 0);
    EXPECT_EQ(m.assignBus(2, &bus), 0);
    EXPECT_EQ(m.assignBus(1, &bus), 0);
    EXPECT_EQ(m.assignBus(3, &bus), 15013);
    EXPECT_EQ(m.assignBus(2, nullptr), 15014);
    EXPECT_EQ(m.getSettings(nullptr), 15001);
    EXPECT_EQ(m.process(nullptr), 15001);
    // The saturation flag travels in the metadata, so a block without it is answered with a thrown
    // KtlError, not a return code.
    KtlAudioData noMetadata;
    EXPECT_THROW(m(&noMetadata), KtlError);
    // No block has been accepted and the stream has not ended, so the file was created by
    // initialize.
    ASSERT_TRUE(exists(dir.file("Mix.ktlhd_log.txt")));
    EXPECT_EQ(m.deleteFile(), 0);
    EXPECT_FALSE(exists(dir.file("Mix.ktlhd_log.txt")));
    // The first call removed the file, so a repeat has nothing to delete and reports 15020;
    // uninitialising still succeeds after that.
    EXPECT_EQ(m.deleteFile(), 15020);
    EXPECT_EQ(m.uninitialize(), 0);
    EXPECT_EQ(m.getState(), 2u);
}

} // namespace
