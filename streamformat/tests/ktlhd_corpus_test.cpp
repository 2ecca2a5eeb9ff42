// The seed corpus of the container reader's fuzz target: small containers made by the
// writer. The test checks that the stored seeds are exactly what the writer makes now and
// that each reads back completely. With KTL_REGEN_KTLHD_CORPUS=1 in the environment it
// (re)writes the seed files instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "streamformat/KTLHDFile.h"
#include "testsupport/ktlhd_test_util.h"

using ktlhdtest::Bytes;

namespace {

struct Seed {
    std::string name;
    Bytes bytes;
};

// The result must be the same on every run, since the test compares it byte for byte with the
// stored files. Changing a seed or the writer's output means regenerating the corpus.
std::vector<Seed> MakeSeeds() {
    std::vector<Seed> seeds;
    {
        CKTLHDFile f;
        ktlhdtest::FillFullModel(f);
        seeds.push_back({"full.ktlhd", ktlhdtest::WriteContainer(f, 64)});
    }
    {
        CKTLHDFile f;
        f.SetHDHeaderMode(CKTLHDMetaHdr::kCoreSubStream, true);
        f.SetHDHeaderMode(CKTLHDMetaHdr::kExtSubStream, true);
        f.SetNumAudioPresentations(1);
        f.SetCoreSSMaxSampleRate(48000);
        f.SetCoreSSBitRate(768);
        f.SetCoreSSChMask(0x7);
        f.SetCoreSSFramePayload(1024);
        f.SetExtSSAvgBitRate(1000);
        // Without the VBR flag the extension chunk carries a frame payload instead of a peak rate
        // and buffer size.
        f.SetExtSSFramePayload(2000);
        f.GetAudioPresHdr(0)->nMaxSampleRate = 48000;
        f.GetAudioPresHdr(0)->nNumFrames = 2;
        seeds.push_back({"core_ext_cbr.ktlhd", ktlhdtest::WriteContainer(f, 16)});
    }
    {
        CKTLHDFile f;
        seeds.push_back({"minimal.ktlhd", ktlhdtest::WriteContainer(f, 8)});
    }
    {
        CKTLHDFile f;
        // Eight is the highest count the reader accepts; a header declaring nine fails to read.
        f.SetNumAudioPresentations(8);
        for (unsigned i = 0; i < 8; ++i) {
            f.GetAudioPresHdr(i)->nIndex = static_cast<uint8_t>(i);
            f.GetAudioPresHdr(i)->nMetaDataMask = static_cast<uint16_t>(i & 0xF);
        }
        f.SetMode(KTLHD_MODE_TIMECODE, true);
        f.GetTimeCodeHdr()->SetTimeCode(48000, "29.97 DROP", "00:10:00;00", "00:00:00;00");
        seeds.push_back({"eight_presentations.ktlhd", ktlhdtest::WriteContainer(f, 4)});
    }
    {
        CKTLHDFile f;
        ktlhdtest::FillFullModel(f);
        f.LimitToCoreSubStream();
        f.GetAudioPresHdr(0)->nNumFrames = 1;
        // One frame of 32 bytes agrees with the 32 bytes of stream data written below.
        f.SetCoreSSFramePayload(32);
        f.LimitToCoreSubStream();
        f.SetMode(KTLHD_MODE_NAVI, true);
        seeds.push_back({"core_only.ktlhd", ktlhdtest::WriteContainer(f, 32)});
    }
    {
        CKTLHDFile f;
        f.SetHDHeaderMode(CKTLHDMetaHdr::kVBRNavTable, true);
        f.SetNumAudioPresentations(1);
        f.GetAudioPresHdr(0)->nNumFrames = 40;
        f.GetNavTable()->nFrameInterval = 4;
        for (unsigned frame = 1; frame <= 40; ++frame)
            f.AddSeekData(frame, uint64_t{frame} * 300);
        f.SetMode(KTLHD_MODE_ASSET_MD, true);
        for (const char* name : {"a", "bb", "ccc", "dddd", "eeeee"})
            f.GetAssetTable()->AddAssetName(name);
        for (unsigned k = 0; k < 5; ++k)
            f.GetAssetTable()->AddFrameOffsetEntry(k * 1000, k);
        // This repeats the offset of the loop's last step, 4 x 1000, with a different asset.
        f.GetAssetTable()->AddFrameOffsetEntry(4000, 0);
        seeds.push_back({"vbr_navigation_assets.ktlhd", ktlhdtest::WriteContainer(f, 12)});
    }
    return seeds;
}

std::string CorpusDir() {
    return std::string(KTL_SOURCE_DIR) + "/streamformat/fuzz/corpus_ktlhd";
}

} // namespace

TEST(KtlhdCorpus, SeedsAreWriterOutputAndReadBack) {
    // Only the variable's presence counts, so even an empty value or 0 rewrites the files. They
    // lie in the source tree, not in the build directory.
    const bool regenerate = std::getenv("KTL_REGEN_KTLHD_CORPUS") != nullptr;
    size_t total = 0;
    for (const Seed& seed : MakeSeeds()) {
        const std::string path = CorpusDir() + "/" + seed.name;
        total += seed.bytes.size();
        if (regenerate) {
            // The inner scope closes this stream, which flushes it, before the same path is opened
            // for reading.
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(seed.bytes.data()),
                      static_cast<std::streamsize>(seed.bytes.size()));
            ASSERT_TRUE(out.good()) << path;
        }
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in.good()) << path << " (run with KTL_REGEN_KTLHD_CORPUS=1 to write it)";
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(stored, seed.bytes) << seed.name;

        // The read-back uses the newly made bytes, not the stored file, so it still tests the
        // reader when the stored seed is out of date.
        FILE* file = ktlhdtest::TempFileWith(seed.bytes);
        ASSERT_NE(file, nullptr);
        CKTLHDFile f;
        EXPECT_TRUE(f.ReadFile(file)) << seed.name;
        fclose(file);
    }
    // The limit of 102400 bytes covers all seeds together and keeps the stored corpus small.
    EXPECT_LT(total, 100u * 1024);
}
