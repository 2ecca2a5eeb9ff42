// The errors of the automation, branch-point and downmix-saturation modules as the job server
// reports them: each bad input gives its own number and text, and leaves no file behind.
#include <gtest/gtest.h>
#include <dirent.h>

#include <functional>
#include <set>
#include <string>

#include "graph/KtlAAFFile.h"
#include "graph/KtlBranchPt.h"
#include "graph/KtlDownmixSatFile.h"
#include "graph/ModuleFactory.h"
#include "jobserver/internal/ErrorMsg.h"
#include "jobserver/tests/TestFiles.h"

namespace {

// A folder that cannot be opened gives an empty set, just like an empty folder. Each name is
// copied into a string because a later readdir may overwrite the entry.
std::set<std::string> listFolder(const std::string& path) {
    std::set<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

// Creates a module through the factory; the module must not survive a failure.
int32_t create(uint32_t id, KtlModuleData& init) {
    KtlModule* m = nullptr;
    const int32_t rc = moduleObjCreate(id, m, &init, nullptr);
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function must return
    // rc. The destroy call below is unconditional, so a module from a case that unexpectedly
    // succeeds is released too.
    if (rc != 0) {
        EXPECT_EQ(m, nullptr);
    }
    moduleObjDestroy(m);
    return rc;
}

TEST(GraphModuleErrors, BadInputsGiveTheirNumberAndTextAndLeaveNoOutput) {
    ktltest::TempDir dir("/tmp/ktl_modErr_XXXXXX");
    ASSERT_FALSE(dir.path.empty());
    // The file has two slots, 0 and 1, and rate code 3, which the cases treat as 25 fps. Slot
    // index 2 is therefore the first one beyond the file, and an encode at rate code 2 does not
    // match.
    const std::string automation =
        dir.write("mix.auto", "KTL-AUTOMATION 1\nrate 3\nslot\n0 -6\nslot\n0 -3\n");
    const std::string notAutomation = dir.write("mix.aaf", "AAF binary stand-in\n");

    // Returns a function that makes the module only when its case runs. The inner lambda copies
    // its arguments, because the parameters of this call are gone by then.
    auto aaf = [&](int32_t flags, const std::string& path, int rate, std::vector<int32_t> prm,
                   std::vector<int32_t> mix) {
        return [=]() {
            KtlAAFFileInit init;
            init.scaleFlags = flags;
            init.aafPath = path;
            init.tcRateCode = rate;
            init.prmScaleSlots = prm;
            init.mixCoeffSlots = mix;
            return create(13000, init);
        };
    };
    // 25 fps at 48 kHz: 01:00:00:00 is 172,800,000 samples.
    const ktltest::TempDir* folder = &dir;
    // The inner lambda copies the folder pointer and not the TempDir, which outlives the cases.
    // The list is written when the case runs, after the first folder listing. An empty text stands
    // for a missing file, so the empty-list case passes a single newline instead.
    auto branch = [&](const std::string& text, int rate, uint32_t clock, uint64_t start) {
        return [=]() {
            KtlBranchPtInit init;
            init.listPath = text.empty() ? folder->path + "/none.txt" : folder->write("l.txt", text);
            init.tcRateCode = rate;
            init.tcClock = clock;
            init.encodeStart = start;
            init.encodeEnd = start + 48000 * 60;
            return create(14000, init);
        };
    };
    auto report = [&](const std::string& base, uint32_t rate) {
        return [=]() {
            KtlDownmixSatFileInit init;
            init.outputBase = base;
            init.blockLength = 1024;
            init.sampleRate = rate;
            return create(15000, init);
        };
    };
    // 3600 s times 48,000. The encode window is 60 s long and ends at 175,680,000, so 02:00:00:00,
    // sample 345,600,000, lies outside it.
    const uint64_t hour = 172800000;
    const struct {
        const char* name;
        // std::function lets the three kinds of lambda, each with its own type, share one table.
        std::function<int32_t()> run;
        int32_t rc;
        const char* text;
    } cases[] = {
        {"automation file missing", aaf(1, dir.path + "/none.auto", 3, {0}, {}), 13019,
         "AAF File: Unable to parse specified file"},
        {"not our automation format", aaf(1, notAutomation, 3, {0}, {}), 13019,
         "AAF File: Unable to parse specified file"},
        {"automation at 25 fps for a 24 fps encode", aaf(1, automation, 2, {0}, {}), 13022,
         "AAF File: Encode frame rate does not match AAF frame rate of 25"},
        {"two primary modes", aaf(3, automation, 3, {0}, {}), 13033,
         "AAF File: More than one primary scaling mode was defined"},
        {"five primary slots", aaf(2, automation, 3, {0, 1, 0, 1, 0}, {}), 13034,
         "AAF File: Insufficient number of primary scaling indices were specified"},
        {"primary slot beyond the file", aaf(1, automation, 3, {2}, {}), 13035,
         "AAF File: Invalid primary scaling slot index specified"},
        {"four mix slots", aaf(8, automation, 3, {}, {0, 1, 0, 1}), 13036,
         "AAF File: Insufficient number of panning indices were specified"},
        {"mix slot beyond the file", aaf(8, automation, 3, {}, {0, 1, 0, 1, 5}), 13037,
         "AAF File: Invalid panning slot index specified"},
        {"branch list missing", branch("", 3, 48000, hour), 14018,
         "Branch Point: Unable to open file for reading"},
        {"unknown timecode rate", branch("01:00:00:00\n", 13, 48000, hour), 14019,
         "Branch Point: Invalid SMPTE timecode or samplerate"},
        {"timecode clock 0", branch("01:00:00:00\n", 3, 0, hour), 14019,
         "Branch Point: Invalid SMPTE timecode or samplerate"},
        {"malformed timecode", branch("01:00:00:00;\n", 3, 48000, hour), 14025,
         "Branch Point: Branch point invalid"},
        {"a second column", branch("01:00:00:00,1\n", 3, 48000, hour), 14025,
         "Branch Point: Branch point invalid"},
        {"nothing within the encode", branch("02:00:00:00\n", 3, 48000, hour), 14022,
         "Branch Point: No valid entry within encode time frame found"},
        {"empty branch list", branch("\n", 3, 48000, hour), 14022,
         "Branch Point: No valid entry within encode time frame found"},
        {"report folder missing", report(dir.path + "/no/Mix", 48000), 15018,
         "Downmix Saturation File: Unable to open file for writing"},
        {"report at sample rate 0", report(dir.path + "/Mix", 0), 15005,
         "Downmix Saturation File: Module initialization object invalid"},
    };
    for (const auto& c : cases) {
        const auto before = listFolder(dir.path);
        const int32_t rc = c.run();
        // EXPECT lets the remaining cases run after a mismatch; the case name in the message tells
        // which one failed.
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(getErrorMsg(rc), c.text) << c.name;
        auto after = listFolder(dir.path);
        after.erase("l.txt"); // the list the case itself wrote
        // l.txt has to go from both sets: the first case that writes it adds it to after only,
        // while for later cases it is in before as well.
        auto expect = before;
        expect.erase("l.txt");
        EXPECT_EQ(after, expect) << c.name;
    }
}

TEST(GraphModuleErrors, BranchPointsOutOfSequenceDuringTheEncode) {
    ktltest::TempDir dir("/tmp/ktl_modErr_XXXXXX");
    KtlBranchPtInit init;
    // 00:00:00:22 and 00:00:00:23 (frames of 1,920 samples at 25 fps and 48 kHz: 42,240 and
    // 44,160) both fall into block 10 (40,960 to 45,055).
    init.listPath = dir.write("bp.txt", "00:00:00:22\n00:00:00:23\n");
    init.tcRateCode = 3;
    init.tcClock = 48000;
    // Ten seconds, 480,000 samples, so both points lie before the end of the encode.
    init.encodeEnd = 48000 * 10;
    KtlModule* m = nullptr;
    ASSERT_EQ(moduleObjCreate(14000, m, &init, nullptr), 0);
    KtlAudioMetadata md;
    KtlAudioData b;
    // b points at md, so the position set in the loop reaches the module without touching b again.
    b.metadata = &md;
    b.size = 4096;
    int32_t thrown = 0;
    try {
        // The step equals b.size, so block k starts at k * 4096: block 10 at 40,960 and block 11
        // at 45,056. The position is set before the call, so after a throw md still holds that of
        // the refused block.
        for (uint64_t pos = 0; pos < 48000 * 10; pos += 4096) {
            md.position = pos;
            (*m)(&b);
        }
    } catch (KtlError e) {
        // Without an exception thrown stays 0 and the check for 14026 fails, so a run that accepts
        // both points does not pass.
        thrown = e;
    }
    EXPECT_EQ(thrown, 14026);
    EXPECT_EQ(getErrorMsg(thrown), "Branch Point: Branch point out of time sequence");
    // Refused at the next block, 11.
    EXPECT_EQ(md.position, 45056u);
    // Creation succeeded here and the error came from a later call, so the module still exists and
    // has to be destroyed.
    moduleObjDestroy(m);
}

} // namespace
