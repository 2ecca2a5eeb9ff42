// The width of the decoded PCM files: a 16-bit lossless stream written to 16-bit files, limited
// or not, gives back its input sample for sample.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/PCMAudioBuffer.h"
#include "decoder/frontend/tests/lossless_frames.h"
#include "decoder/frontend/tests/stream_maker.h"
#include "decoder/frontend/tests/wav_files.h"

namespace {

using namespace streammaker;
using namespace wavfiles;
namespace fs = std::filesystem;
using Pcm = std::vector<std::vector<std::vector<int32_t>>>;

constexpr unsigned kRate = 48000, kLen = 1024, kFrames = 8, kChannels = 2;
const char* const kNames[kChannels] = {"L", "R"};

// Samples of `bits` bits that stay near full scale, where the single-precision sum of a sample
// and its dither has the coarsest steps: a pseudo-random level in the upper half of the range,
// its sign alternating from sample to sample, the two channels in opposite phase.
Pcm LoudPcm(int bits) {
    Pcm pcm(kFrames, std::vector<std::vector<int32_t>>(kChannels, std::vector<int32_t>(kLen)));
    const int32_t top = (int32_t(1) << (bits - 1)) - 1;
    uint32_t g = 12345;
    for (unsigned f = 0; f < kFrames; ++f)
        for (unsigned c = 0; c < kChannels; ++c)
            for (unsigned i = 0; i < kLen; ++i) {
                g = g * 1664525u + 1013904223u;
                const int32_t level = top / 2 + int32_t((g >> 8) % uint32_t(top / 2));
                const bool negative = ((f * kLen + i + c) & 1u) != 0;
                pcm[f][c][i] = negative ? -level - 1 : level;
            }
    return pcm;
}

Bytes SubStream(const Bytes& xll, int bits) {
    CKTLSubStrmFrm f;
    CKTLAssetHeader* a = OneAssetSubStream(f, 0, kRate, kLen);
    a->nuAssetIndex = 0;
    a->nuBitResolution = unsigned(bits);
    a->nuMaxSampleRate = kRate;
    a->nuTotalNumChs = kChannels;
    a->bOne2OneMapChannels2Speakers = true;
    a->bSpkrMaskEnabled = true;
    a->nuSpkrActivityMask = 0x2;
    a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
    a->SetCompFsize(KTL_EXSUBSTREAM_XLL, unsigned(xll.size()));
    a->SetCompSync(KTL_EXSUBSTREAM_XLL, true, 0, 0, 0);
    return PackSubStream(f, xll);
}

class PcmDepth : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ktl_pcmdepth_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A lossless container of `bits`-bit L R; the input it was made from.
    Pcm Write(int bits, const std::string& name) {
        const Pcm pcm = LoudPcm(bits);
        std::vector<Bytes> frames;
        for (const Bytes& x : EncodeLosslessFrames(pcm, 0x6, kRate, bits)) frames.push_back(SubStream(x, bits));
        const Bytes file = Container(Concat(frames), kFrames, kLen, kRate, 0, {}, 0, 0x2);
        std::ofstream((dir_ / name).string(), std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                                    long(file.size()));
        return pcm;
    }

    // Channel c of the whole input.
    static std::vector<int32_t> Channel(const Pcm& pcm, unsigned c) {
        std::vector<int32_t> v;
        for (const auto& frame : pcm) v.insert(v.end(), frame[c].begin(), frame[c].end());
        return v;
    }

    fs::path dir_;
};

// Limited or not, mono or stereo: 16-bit files of a 16-bit stream hold the input exactly.
TEST_F(PcmDepth, SixteenBitStreamToSixteenBitFilesIsTheInput) {
    const Pcm pcm = Write(16, "s16.ktlhd");
    for (const bool stereo : {false, true})
        for (const bool limit : {true, false}) {
            const std::string base = (dir_ / (std::string("o") + (stereo ? "s" : "m") + (limit ? "l" : "u"))).string();
            unsigned frames = 0;
            DecodeToFiles((dir_ / "s16.ktlhd").string(), base + ".wav", stereo, 0, 0, frames, nullptr, nullptr, limit);
            EXPECT_EQ(frames, kFrames);
            if (stereo) {
                const Wav w = ReadWav(base + "_L_R.wav");
                EXPECT_EQ(w.bits, 16u);
                ASSERT_EQ(w.samples.size(), 2u);
                for (unsigned c = 0; c < kChannels; ++c)
                    EXPECT_EQ(w.samples[c], Channel(pcm, c)) << "stereo, limit " << limit << ", " << kNames[c];
            } else {
                for (unsigned c = 0; c < kChannels; ++c) {
                    const Wav w = ReadWav(base + kNames[c] + ".wav");
                    EXPECT_EQ(w.bits, 16u);
                    ASSERT_EQ(w.samples.size(), 1u);
                    EXPECT_EQ(w.samples[0], Channel(pcm, c)) << "mono, limit " << limit << ", " << kNames[c];
                }
            }
        }
}

}  // namespace
