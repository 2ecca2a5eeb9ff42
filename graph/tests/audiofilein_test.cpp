// The audio file input module over files that sox made from known samples.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "graph/KtlAudioBus.h"
#include "graph/KtlAudioFileIn.h"
#include "graph/KtlGraph.h"
#include "graph/ModuleFactory.h"
#include "graph/tests/test_modules.h"
#include "pcmfile/WaveIO.h"
#include "testsupport/pcm_test_util.h"

using namespace graphtest;

namespace {

// The input module on a ring bus; `next` delivers one block and hands it back to the ring.
struct Rig {
    KtlModule* module = nullptr;
    std::unique_ptr<KtlAudioBus> bus;
    int32_t createRc = 0;
    int32_t busRc = 0;

    Rig(const KtlAudioFileInInit& init, uint32_t busChannels, uint32_t type = 1632, uint32_t block = 1024) {
        KtlAudioFileInInit copy = init;
        createRc = moduleObjCreate(3000, module, &copy, nullptr);
        if (createRc != 0) return;
        bus = std::make_unique<KtlAudioBus>(busChannels, type, block, 2);
        busRc = module->assignBus(1, bus.get());
    }
    ~Rig() { moduleObjDestroy(module); }

    // Runs the block operation; returns the block (or null) and copies its channel samples.
    KtlAudioData* next(std::vector<std::vector<int32_t>>* samples = nullptr) {
        auto* blk = static_cast<KtlAudioData*>((*module)(nullptr));
        // The reader side takes whatever was written (also a block returned as null with size 0).
        KtlAudioData* r = nullptr;
        if (bus->getAudioData(1, r) == 0) {
            if (samples) {
                samples->clear();
                for (uint32_t c = 0; c < r->chCnt; ++c) {
                    auto* p = static_cast<int32_t*>(r->chBufs[c].pData);
                    samples->emplace_back(p, p + r->chBufs[c].nCapacity);
                }
            }
            r->metadata->valid = 0;
        }
        return blk;
    }
    KtlAudioFileInSettings settings() {
        KtlAudioFileInSettings s;
        EXPECT_EQ(module->getSettings(&s), 0);
        return s;
    }
};

int32_t expect16(uint32_t c, uint64_t i) {
    return genSample(c, i, 16);
}

TEST(AudioFileIn, ShorterFileZeroFilledAndBlockSequence) {
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "a.wav", 48000, 16, 1, 1000));
    ASSERT_TRUE(makeSoxFile(dir, "b.wav", 48000, 16, 1, 1500, 5000));
    KtlAudioFileInInit init;
    init.fileNames = {dir.file("a.wav"), dir.file("b.wav")};
    init.timeBase = 480000;
    Rig rig(init, 2);
    ASSERT_EQ(rig.createRc, 0);
    ASSERT_EQ(rig.busRc, 0);
    EXPECT_EQ(rig.module->getState(), 3u);
    auto s = rig.settings();
    EXPECT_EQ(s.channelCnt, 2u);
    EXPECT_EQ(s.bitDepth, 16u);
    EXPECT_EQ(s.sampleRate, 48000u);
    EXPECT_EQ(s.fileSampleCnt, 1500u);
    EXPECT_EQ(s.sampleCnt, 1500u);
    EXPECT_EQ(s.ssmValid, 0u);

    std::vector<std::vector<int32_t>> smp;
    KtlAudioData* b1 = rig.next(&smp);
    ASSERT_NE(b1, nullptr);
    EXPECT_EQ(b1->size, 1024u);
    EXPECT_EQ(b1->metadata->position, 480000u);
    EXPECT_EQ(b1->metadata->sampleRate, 48000u);
    EXPECT_EQ(b1->chBufs[0].nValid, 1000u);
    EXPECT_EQ(b1->chBufs[1].nValid, 1024u);
    for (uint64_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(smp[0][i], i < 1000 ? expect16(0, i) : 0) << i;
        ASSERT_EQ(smp[1][i], expect16(0, 5000 + i)) << i;
    }
    float delivered = 0;
    EXPECT_EQ(rig.module->getParameter(1, &delivered), 0);
    EXPECT_EQ(delivered, 1024.0f);

    KtlAudioData* b2 = rig.next(&smp);
    ASSERT_NE(b2, nullptr);
    EXPECT_EQ(b2->size, 476u);
    EXPECT_EQ(b2->metadata->position, 480000u + 1024);
    for (uint64_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(smp[0][i], 0);
        ASSERT_EQ(smp[1][i], i < 476 ? expect16(0, 5000 + 1024 + i) : 0);
    }
    EXPECT_EQ(rig.next(), nullptr);
    EXPECT_EQ(rig.next(), nullptr);
}

TEST(AudioFileIn, EndOffsetCutsOrKeepsTheLastBlock) {
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "l.wav", 44100, 16, 2, 4000));
    for (int whole : {0, 1}) {
        KtlAudioFileInInit init;
        init.fileNames = {dir.file("l.wav")};
        init.endOffset = 2500;
        init.wholeLastBlock = whole;
        Rig rig(init, 2);
        ASSERT_EQ(rig.createRc, 0);
        EXPECT_EQ(rig.settings().sampleCnt, 2500u);
        std::vector<std::vector<int32_t>> smp;
        ASSERT_NE(rig.next(), nullptr);
        ASSERT_NE(rig.next(), nullptr);
        KtlAudioData* b3 = rig.next(&smp);
        ASSERT_NE(b3, nullptr);
        EXPECT_EQ(b3->size, whole ? 1024u : 452u);
        for (uint64_t i = 0; i < 1024; ++i) {
            const bool kept = whole || i < 452;
            ASSERT_EQ(smp[0][i], kept ? expect16(0, 2048 + i) : 0) << i;
            ASSERT_EQ(smp[1][i], kept ? expect16(1, 2048 + i) : 0) << i;
        }
        EXPECT_EQ(rig.next(), nullptr);
    }
}

TEST(AudioFileIn, OffsetLimits) {
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "a.wav", 48000, 16, 1, 1500));
    ASSERT_TRUE(makeSoxFile(dir, "b.wav", 48000, 16, 1, 3000));
    struct Case {
        uint64_t start, end;
        int32_t rc;
    };
    const Case cases[] = {{0, 3001, 0}, {0, 3002, 3018},    {3001, 0, 3018},
                          {3000, 0, 0}, {2000, 1999, 3018}, {2000, 2000, 0}};
    for (const auto& c : cases) {
        KtlAudioFileInInit init;
        init.fileNames = {dir.file("a.wav"), dir.file("b.wav")};
        init.startOffset = c.start;
        init.endOffset = c.end;
        KtlModule* m = nullptr;
        EXPECT_EQ(moduleObjCreate(3000, m, &init, nullptr), c.rc) << c.start << " " << c.end;
        EXPECT_EQ(m == nullptr, c.rc != 0);
        moduleObjDestroy(m);
    }
    // The first file cannot be opened: its own error comes first, not the offset check.
    KtlAudioFileInInit init;
    init.fileNames = {dir.file("missing.wav"), dir.file("b.wav")};
    init.startOffset = 9999;
    KtlModule* m = nullptr;
    EXPECT_EQ(moduleObjCreate(3000, m, &init, nullptr), 3030);
    EXPECT_EQ(m, nullptr);
}

TEST(AudioFileIn, StreamedFilesCountTheFramesTheyHold) {
    // sox writing into a pipe leaves placeholder sizes; the frame counts, the offset checks and
    // the blocks follow the samples really there.
    TempDir dir;
    ASSERT_TRUE(makeSoxStreamedFile(dir, "st.wav", 48000, 16, 2, 1500));
    ASSERT_TRUE(makeSoxStreamedFile(dir, "st.aiff", 48000, 16, 1, 1200));
    struct Case {
        uint64_t end;
        int32_t rc;
    };
    for (const Case& c : {Case{0, 0}, Case{1501, 0}, Case{1502, 3018}, Case{99999, 3018}}) {
        KtlAudioFileInInit init;
        init.fileNames = {dir.file("st.wav"), dir.file("st.aiff")};
        init.endOffset = c.end;
        Rig rig(init, 3);
        ASSERT_EQ(rig.createRc, c.rc) << c.end;
        if (c.rc != 0) continue;
        auto s = rig.settings();
        EXPECT_EQ(s.fileSampleCnt, 1500u);
        EXPECT_EQ(s.sampleCnt, c.end ? c.end : 1500u);
        std::vector<std::vector<int32_t>> smp;
        ASSERT_NE(rig.next(&smp), nullptr);
        KtlAudioData* last = rig.next(&smp);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->size, 1500u - 1024u);
        for (uint64_t i = 0; i < 1500 - 1024; ++i) {
            ASSERT_EQ(smp[1][i], expect16(1, 1024 + i));
            ASSERT_EQ(smp[2][i], 1024 + i < 1200 ? expect16(0, 1024 + i) : 0);
        }
        EXPECT_EQ(rig.next(), nullptr);
    }
}

// A file cut while the encode reads it (rewritten by another program): the block that comes up
// short of the frames counted at open fails with the read error, and the module names the file.
TEST(AudioFileIn, FileCutDuringDeliveryFailsItsBlock) {
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "a.wav", 48000, 16, 1, 48000));
    ASSERT_TRUE(makeSoxFile(dir, "b.wav", 48000, 16, 1, 48000));
    KtlAudioFileInInit init;
    init.fileNames = {dir.file("a.wav"), dir.file("b.wav")};
    Rig rig(init, 2);
    ASSERT_EQ(rig.createRc, 0);
    ASSERT_NE(rig.next(), nullptr);
    auto* in = static_cast<KtlAudioFileIn*>(rig.module);
    EXPECT_EQ(in->getFaultFile(), "");
    // 2500 frames stay: the second block is whole, the third needs frames up to 3072.
    const uint64_t header = readFile(dir.file("b.wav")).size() - 48000 * 2;
    ASSERT_EQ(truncate(dir.file("b.wav").c_str(), off_t(header + 2500 * 2)), 0);
    ASSERT_NE(rig.next(), nullptr);
    try {
        rig.next();
        ADD_FAILURE() << "the cut file delivered a block";
    } catch (KtlError e) {
        EXPECT_EQ(e, 3042);
    }
    EXPECT_EQ(in->getFaultFile(), dir.file("b.wav"));
}

// The module reads the next block ahead while the caller works: every block still holds its
// own frames, and a seek between blocks drops the block read ahead.
TEST(AudioFileIn, BlocksReadAheadKeepTheirFramesAndASeekDropsThem) {
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "a.wav", 48000, 16, 1, 5000));
    ASSERT_TRUE(makeSoxFile(dir, "b.wav", 48000, 16, 1, 5000, 5000));
    KtlAudioFileInInit init;
    init.fileNames = {dir.file("a.wav"), dir.file("b.wav")};
    Rig rig(init, 2);
    ASSERT_EQ(rig.createRc, 0);
    auto* in = static_cast<KtlAudioFileIn*>(rig.module);
    std::vector<std::vector<int32_t>> smp;
    // Frames 0..1023, then 1024..2047; a seek back to 100 then gives 100..1123, then 1124..2147.
    const uint64_t firsts[] = {0, 1024, 100, 1124};
    for (int n = 0; n < 4; ++n) {
        if (n == 2) {
            ASSERT_EQ(in->seekSamples(100), 0);
        }
        KtlAudioData* b = rig.next(&smp);
        ASSERT_NE(b, nullptr) << "block " << n;
        ASSERT_EQ(smp.size(), 2u);
        for (uint64_t i = 0; i < 1024; i += 97) {
            EXPECT_EQ(smp[0][i], expect16(0, firsts[n] + i)) << "block " << n << " frame " << i;
            EXPECT_EQ(smp[1][i], genSample(0, firsts[n] + i + 5000, 16)) << "block " << n << " frame " << i;
        }
    }
}

TEST(AudioFileIn, StartBeyondOneFileDeliversItsZeros) {
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "a.wav", 48000, 16, 1, 1500));
    ASSERT_TRUE(makeSoxFile(dir, "b.wav", 48000, 16, 1, 3000));
    KtlAudioFileInInit init;
    init.fileNames = {dir.file("a.wav"), dir.file("b.wav")};
    init.startOffset = 2000;
    init.timeBase = 100;
    Rig rig(init, 2);
    ASSERT_EQ(rig.createRc, 0);
    EXPECT_EQ(rig.settings().sampleCnt, 1000u);
    std::vector<std::vector<int32_t>> smp;
    KtlAudioData* b = rig.next(&smp);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, 1000u);
    EXPECT_EQ(b->metadata->position, 2100u);
    for (uint64_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(smp[0][i], 0);
        ASSERT_EQ(smp[1][i], expect16(0, 2000 + i));
    }
    EXPECT_EQ(rig.next(), nullptr);
}

TEST(AudioFileIn, EndEqualToStart) {
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "a.wav", 48000, 16, 1, 3000));
    for (int whole : {0, 1}) {
        KtlAudioFileInInit init;
        init.fileNames = {dir.file("a.wav")};
        init.startOffset = 500;
        init.endOffset = 500;
        init.wholeLastBlock = whole;
        Rig rig(init, 1);
        ASSERT_EQ(rig.createRc, 0);
        EXPECT_EQ(rig.settings().sampleCnt, 0u);
        KtlAudioData* b = rig.next();
        if (whole) {
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->size, 1024u);
            EXPECT_EQ(rig.next(), nullptr);
        } else {
            EXPECT_EQ(b, nullptr);
        }
    }
}

TEST(AudioFileIn, InitialisationErrors) {
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "s16.wav", 48000, 16, 1, 100));
    ASSERT_TRUE(makeSoxFile(dir, "s24.wav", 48000, 24, 1, 100));
    ASSERT_TRUE(makeSoxFile(dir, "r44.wav", 44100, 16, 1, 100));
    ASSERT_TRUE(writeFile(dir.file("bad.aiff"), {'F', 'O', 'R', 'M', 0, 0, 0, 4, 'A', 'I', 'F', 'C'}));
    // Files sox writes that the readers refuse: a rate outside the AIFF table, 32-bit samples.
    ASSERT_TRUE(makeSoxFile(dir, "r32k.aiff", 32000, 16, 1, 100));
    ASSERT_TRUE(makeSoxFile(dir, "s32.wav", 48000, 32, 1, 100));
    // Companded samples sox writes (format tags 6 and 7) are not linear PCM: refused, never read
    // as 8-bit PCM.
    ASSERT_EQ(
        runProgram({"sox", "-D", "-V1", dir.file("s16.wav"), "-e", "a-law", "-b", "8", dir.file("alaw.wav")}),
        0);
    ASSERT_EQ(runProgram(
                  {"sox", "-D", "-V1", dir.file("s16.wav"), "-e", "mu-law", "-b", "8", dir.file("ulaw.wav")}),
              0);
    // A data size of 0 with samples after it.
    Bytes z;
    z.str("RIFF").le32(0).str("WAVE");
    wavFmt(z, 1, 48000, 16);
    z.str("data").le32(0).le16(1).le16(2);
    patchRiffSize(z);
    ASSERT_TRUE(writeFile(dir.file("zero.wav"), z.v));
    // A file that ends before the samples its header declares.
    std::vector<uint8_t> cut = readFile(dir.file("s16.wav"));
    cut.resize(cut.size() / 2 + 1);
    ASSERT_TRUE(writeFile(dir.file("cut.wav"), cut));
    // The file at fault, by its index in the names (-1: the failure is no one file's).
    struct Case {
        std::vector<std::string> names;
        int32_t rc;
        int fault;
    };
    const std::vector<Case> cases = {
        {{}, 3019, -1},
        {{dir.file("take.mp3")}, 3023, 0},
        {{dir.file("s16.wav"), dir.file("s24.wav")}, 3025, 1},
        {{dir.file("s16.wav"), dir.file("r44.wav")}, 3026, 1},
        {{dir.file("s16.wav"), dir.file("nothere.aif")}, 3030, 1},
        {{dir.file("bad.aiff")}, 3037, 0},
        {{dir.file("r32k.aiff")}, 3033, 0},
        {{dir.file("s32.wav")}, 3032, 0},
        {{dir.file("s16.wav"), dir.file("r32k.aiff")}, 3033, 1},
        {{dir.file("alaw.wav")}, 3038, 0},
        {{dir.file("ulaw.wav")}, 3038, 0},
        {{dir.file("s16.wav"), dir.file("zero.wav")}, 3038, 1},
        {{dir.file("s16.wav"), dir.file("cut.wav"), dir.file("s16.wav")}, 3042, 1},
        {{dir.file("s16.wav")}, 3018, -1}, // start offset beyond the file: the set's fault
    };
    for (const auto& c : cases) {
        KtlAudioFileInInit init;
        init.fileNames = c.names;
        if (c.rc == 3018) init.startOffset = 101;
        init.faultFile = "stale";
        KtlModule* m = nullptr;
        EXPECT_EQ(moduleObjCreate(3000, m, &init, nullptr), c.rc);
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(init.faultFile, c.fault < 0 ? "" : c.names[size_t(c.fault)]) << c.rc;
    }
    // Direct use: state errors and the fault index of the failing file.
    KtlAudioFileIn in;
    KtlAudioFileInInit init;
    init.fileNames = {dir.file("s16.wav"), dir.file("s24.wav")};
    EXPECT_EQ(in.initialize(&init), 3003); // not open
    KtlAudioFileInSettings s;
    EXPECT_EQ(in.getSettings(&s), 3003);
    float v = 0;
    EXPECT_EQ(in.getParameter(1, &v), 3003);
    EXPECT_EQ(in.setParameter(1, 1.0f), 3003);
    in.open(nullptr);
    EXPECT_EQ(in.initialize(nullptr), 3005);
    EXPECT_EQ(in.initialize(&init), 3025);
    EXPECT_EQ(in.getState(), 2u);
    EXPECT_EQ(in.getFaultIndex(), 1u);
    init.fileNames = {dir.file("s16.wav")};
    ASSERT_EQ(in.initialize(&init), 0);
    EXPECT_EQ(in.setParameter(1, 1.0f), 3006);
    EXPECT_EQ(in.getParameter(9, &v), 3006);
    EXPECT_EQ(in.getParameter(2, &v), 0);
    EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(in.setParameter(nullptr), 3001);
    EXPECT_EQ(in.getParameter(nullptr), 3001);
    EXPECT_EQ(in.unassignBus(nullptr), 3001);
    // Block calls need a bus.
    EXPECT_THROW(in(nullptr), KtlError);
    in.uninitialize();
    EXPECT_EQ(in.getState(), 2u);
    in.close();
}

TEST(AudioFileIn, BusAssignment) {
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "six.wav", 48000, 24, 6, 2000));
    ASSERT_TRUE(makeSoxFile(dir, "mono.wav", 48000, 24, 1, 2000, 777));
    KtlAudioFileInInit init;
    init.fileNames = {dir.file("six.wav"), dir.file("mono.wav")};
    KtlModule* m = nullptr;
    ASSERT_EQ(moduleObjCreate(3000, m, &init, nullptr), 0);
    KtlAudioBus five(5, 2432, 1024, 2), six(6, 2432, 1024, 2), seven(7, 2432, 1024, 2);
    KtlAudioBus wrongType(7, 102, 1024, 2);
    EXPECT_EQ(m->assignBus(1, nullptr), 3014);
    EXPECT_EQ(m->assignBus(2, &seven), 3013);
    EXPECT_EQ(m->assignBus(1, &five), 3016);
    EXPECT_EQ(m->assignBus(1, &wrongType), 3012);
    // Six bus channels for seven input channels: the surplus mono channel is read and dropped.
    ASSERT_EQ(m->assignBus(1, &six), 0);
    auto* b = static_cast<KtlAudioData*>((*m)(nullptr));
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->chCnt, 6u);
    for (uint32_t c = 0; c < 6; ++c) {
        auto* p = static_cast<int32_t*>(b->chBufs[c].pData);
        EXPECT_EQ(b->chBufs[c].nValid, 1024u);
        for (uint64_t i = 0; i < 1024; ++i)
            ASSERT_EQ(p[i], genSample(c, i, 24)) << c << " " << i;
    }
    moduleObjDestroy(m);
}

TEST(AudioFileIn, SurplusChannelOfAMultichannelFile) {
    // A 7-channel file on a 6-channel bus: its last channel is read and dropped; the bus block
    // keeps exactly its six descriptors and gets the first six channels.
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "seven.aiff", 96000, 24, 7, 1300));
    KtlAudioFileInInit init;
    init.fileNames = {dir.file("seven.aiff")};
    for (uint32_t busChannels : {5u, 6u, 7u, 8u}) {
        Rig rig(init, busChannels, 2432, 1024);
        ASSERT_EQ(rig.createRc, 0);
        EXPECT_EQ(rig.busRc, (busChannels == 6 || busChannels == 7) ? 0 : 3016) << busChannels;
        if (rig.busRc != 0) continue;
        std::vector<std::vector<int32_t>> smp;
        KtlAudioData* b = rig.next(&smp);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->chCnt, busChannels);
        for (uint32_t c = 0; c < busChannels; ++c) {
            EXPECT_EQ(b->chBufs[c].nValid, 1024u);
            for (uint64_t i = 0; i < 1024; ++i)
                ASSERT_EQ(smp[c][i], genSample(c, i, 24)) << c << " " << i;
        }
        b = rig.next(&smp);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->size, 276u);
        EXPECT_EQ(smp[busChannels - 1][275], genSample(busChannels - 1, 1299, 24));
        EXPECT_EQ(smp[busChannels - 1][276], 0);
        EXPECT_EQ(rig.next(), nullptr);
    }
}

TEST(AudioFileIn, ShiftFollowsTheBusType) {
    TempDir dir;
    // A 16-bit file whose first sample of channel 1 is -32768.
    ASSERT_TRUE(makeSoxFile(dir, "x.aiff", 96000, 16, 2, 10));
    struct Case {
        uint32_t type;
        int32_t expect;
    };
    const Case cases[] = {{2432, -8388608}, {1632, -32768}, {832, -128}, {18, INT32_MIN}};
    for (const auto& c : cases) {
        KtlAudioFileInInit init;
        init.fileNames = {dir.file("x.aiff")};
        Rig rig(init, 2, c.type, 16);
        ASSERT_EQ(rig.createRc, 0);
        ASSERT_EQ(rig.busRc, 0);
        std::vector<std::vector<int32_t>> smp;
        ASSERT_NE(rig.next(&smp), nullptr);
        EXPECT_EQ(smp[1][0], c.expect) << c.type;
    }
}

// Adds a "bext" chunk with the time reference `ssm` to a WAV image, after everything else.
std::vector<uint8_t> withBext(std::vector<uint8_t> wav, uint64_t ssm) {
    Bytes bext;
    bext.str("bext").le32(602 + 3).zeros(338).le32(uint32_t(ssm)).le32(uint32_t(ssm >> 32));
    bext.le16(1).zeros(64 + 190).str("abc").u8(0); // 3 bytes of coding history and the pad
    wav.insert(wav.end(), bext.v.begin(), bext.v.end());
    Bytes whole;
    whole.raw(wav);
    patchRiffSize(whole);
    return whole.v;
}

TEST(AudioFileIn, SoxWaveWithTimeReferenceAfterTheSamples) {
    // sox files (a plain and an extensible format chunk) given a "bext" chunk behind their data:
    // the chunk walk goes past "data" to find it, and the samples still read back exactly.
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "st.wav", 48000, 16, 2, 1500));
    ASSERT_TRUE(makeSoxFile(dir, "six.wav", 48000, 16, 6, 1500, 300));
    const uint64_t ssm = 0x123456789ull; // above 32 bits: both halves count
    ASSERT_TRUE(writeFile(dir.file("six.wav"), withBext(readFile(dir.file("six.wav")), ssm)));
    KtlAudioFileInInit init;
    init.fileNames = {dir.file("st.wav"), dir.file("six.wav")};
    Rig rig(init, 8);
    ASSERT_EQ(rig.createRc, 0);
    ASSERT_EQ(rig.busRc, 0);
    auto s = rig.settings();
    EXPECT_EQ(s.ssmValid, 1u);
    EXPECT_EQ(s.ssm, ssm);
    EXPECT_EQ(s.channelCnt, 8u);
    EXPECT_EQ(s.fileSampleCnt, 1500u);
    std::vector<std::vector<int32_t>> smp;
    for (uint64_t first : {0u, 1024u}) {
        ASSERT_NE(rig.next(&smp), nullptr);
        for (uint64_t i = 0; first + i < 1500 && i < 1024; ++i) {
            for (uint32_t c = 0; c < 2; ++c)
                ASSERT_EQ(smp[c][i], expect16(c, first + i));
            for (uint32_t c = 0; c < 6; ++c)
                ASSERT_EQ(smp[2 + c][i], expect16(c, 300 + first + i));
        }
    }
    EXPECT_EQ(rig.next(), nullptr);
}

TEST(AudioFileIn, TimeReferenceFromBroadcastWave) {
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "plain.wav", 48000, 16, 1, 10));
    Bytes f;
    f.str("RIFF").le32(0).str("WAVE");
    wavFmt(f, 1, 48000, 16);
    f.str("data").le32(4).le16(1).le16(2);
    f.str("bext").le32(602).zeros(338).le32(48000u * 3600u).le32(0).zeros(602 - 346);
    patchRiffSize(f);
    ASSERT_TRUE(writeFile(dir.file("bwf.wav"), f.v));
    KtlAudioFileInInit init;
    init.fileNames = {dir.file("plain.wav"), dir.file("bwf.wav")};
    Rig rig(init, 2);
    ASSERT_EQ(rig.createRc, 0);
    auto s = rig.settings();
    EXPECT_EQ(s.ssmValid, 1u);
    EXPECT_EQ(s.ssm, 172800000u);
}

TEST(AudioFileIn, RelayBusWritesIntoTheReadersBuffers) {
    // As in an encode: a bus without a ring, the reader hands its own block to the write side.
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "st.wav", 192000, 24, 2, 700));
    KtlAudioFileInInit init;
    init.fileNames = {dir.file("st.wav")};
    KtlModule* m = nullptr;
    ASSERT_EQ(moduleObjCreate(3000, m, &init, nullptr), 0);
    KtlAudioBus relay(2, 2432, 512, 0);
    ASSERT_EQ(m->assignBus(1, &relay), 0);
    std::vector<int32_t> left(512, -1), right(512, -1);
    KtlAudioMetadata meta;
    KtlAudioData mine(2);
    mine.chBufs[0] = {left.data(), 0, 512};
    mine.chBufs[1] = {right.data(), 0, 512};
    mine.metadata = &meta;
    KtlAudioData* p = &mine;
    ASSERT_EQ(relay.setAudioData(2, p), 0);
    ASSERT_EQ((*m)(nullptr), &mine);
    EXPECT_EQ(mine.size, 512u);
    EXPECT_EQ(meta.valid, 1u);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(right[i], genSample(1, i, 24));
    // Nothing handed over again: the bus's error ends the run.
    try {
        (*m)(nullptr);
        ADD_FAILURE() << "no error thrown";
    } catch (KtlError e) {
        EXPECT_EQ(e, 2027);
    }
    // A handed-over block too small for the bus's block size is refused, not overrun.
    std::vector<int32_t> small(100);
    mine.chBufs[0] = {small.data(), 0, 100};
    ASSERT_EQ(relay.setAudioData(2, p), 0);
    EXPECT_THROW((*m)(nullptr), KtlError);
    moduleObjDestroy(m);
}

// A consumer module that checks the blocks in a real graph run.
class Sink : public graphtest::StubModule {
  public:
    void* operator()(void* in) override {
        auto* b = static_cast<KtlAudioData*>(in);
        if (b == nullptr) {
            ++nulls;
            return nullptr;
        }
        auto* p = static_cast<int32_t*>(b->chBufs[0].pData);
        for (uint32_t i = 0; i < b->size; ++i)
            samples.push_back(p[i]);
        positions.push_back(b->metadata->position);
        b->metadata->valid = 0;
        return nullptr;
    }
    std::vector<int32_t> samples;
    std::vector<uint64_t> positions;
    int nulls = 0;
};

TEST(AudioFileIn, GraphRunDeliversTheWholeFile) {
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "g.aiff", 44100, 16, 1, 5000));
    KtlAudioFileInInit init;
    init.fileNames = {dir.file("g.aiff")};
    init.startOffset = 100;
    KtlModule* m = nullptr;
    ASSERT_EQ(moduleObjCreate(3000, m, &init, nullptr), 0);
    KtlAudioBus bus(1, 1632, 1024, 2);
    ASSERT_EQ(m->assignBus(1, &bus), 0);
    Sink sink;
    KtlGraph g;
    g.add_filter(m);
    g.add_filter(sink);
    EXPECT_EQ(g.run(), 0);
    ASSERT_EQ(sink.samples.size(), 4900u);
    for (uint64_t i = 0; i < 4900; ++i)
        ASSERT_EQ(sink.samples[i], expect16(0, 100 + i));
    EXPECT_EQ(sink.positions, (std::vector<uint64_t>{100, 1124, 2148, 3172, 4196}));
    EXPECT_EQ(sink.nulls, 1);
    float v = 0;
    EXPECT_EQ(m->getParameter(1, &v), 0);
    EXPECT_EQ(v, 4900.0f);
    moduleObjDestroy(m);
}

TEST(AudioFileIn, ProcessFillsACallerBlock) {
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "p.wav", 48000, 16, 1, 1500));
    KtlAudioFileInInit init;
    init.fileNames = {dir.file("p.wav")};
    KtlModule* m = nullptr;
    ASSERT_EQ(moduleObjCreate(3000, m, &init, nullptr), 0);
    KtlAudioBus relay(1, 1632, 1024, 0);
    ASSERT_EQ(m->assignBus(1, &relay), 0);
    std::vector<int32_t> buf(1024);
    KtlAudioMetadata meta;
    KtlAudioData blk(1);
    blk.chBufs[0] = {buf.data(), 0, 1024};
    blk.metadata = &meta;
    EXPECT_EQ(m->process(&blk), 0);
    EXPECT_EQ(blk.size, 1024u);
    EXPECT_EQ(m->process(&blk), -1);
    EXPECT_EQ(blk.size, 476u);
    EXPECT_EQ(buf[475], expect16(0, 1499));
    EXPECT_EQ(buf[476], 0);
    EXPECT_EQ(m->process(&blk), -1);
    EXPECT_EQ(blk.size, 0u);
    EXPECT_EQ(m->process(nullptr), 3010);
    moduleObjDestroy(m);
}

} // namespace
