// The width of the decoded PCM files: a 16-bit lossless stream written to 16-bit files, limited,
// gives back its input sample for sample; an asked-for 16-bit output of a 24-bit stream holds,
// its samples requantised with the rectangular dither (never truncated); and a file writer that
// reaches its WAV size limit refuses the write rather than let the header's sizes wrap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "decoder/frontend/DecCmdLine.h"
#include "decoder/engine/DecConfig.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/PCMAudioBuffer.h"
#include "testsupport/core_streams.h"
#include "testsupport/lossless_frames.h"
#include "testsupport/stream_maker.h"
#include "testsupport/wav_files.h"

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
        for (const Bytes& x : EncodeLosslessFrames(pcm, 0x6, kRate, bits))
            frames.push_back(SubStream(x, bits));
        const Bytes file = Container(Concat(frames), kFrames, kLen, kRate, 0, {}, 0, 0x2);
        std::ofstream((dir_ / name).string(), std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), long(file.size()));
        return pcm;
    }

    // Channel c of the whole input.
    static std::vector<int32_t> Channel(const Pcm& pcm, unsigned c) {
        std::vector<int32_t> v;
        for (const auto& frame : pcm)
            v.insert(v.end(), frame[c].begin(), frame[c].end());
        return v;
    }

    fs::path dir_;
};

// Limited or not, mono or stereo: 16-bit files of a 16-bit stream hold the input exactly.
TEST_F(PcmDepth, SixteenBitStreamToSixteenBitFilesIsTheInput) {
    const Pcm pcm = Write(16, "s16.ktlhd");
    for (const bool stereo : {false, true})
        for (const bool limit : {true, false}) {
            const std::string base =
                (dir_ / (std::string("o") + (stereo ? "s" : "m") + (limit ? "l" : "u"))).string();
            unsigned frames = 0;
            DecodeToFiles((dir_ / "s16.ktlhd").string(), base + ".wav", stereo, 0, 0, frames, nullptr,
                          nullptr, limit);
            EXPECT_EQ(frames, kFrames);
            if (stereo) {
                const Wav w = ReadWav(base + "_L_R.wav");
                EXPECT_EQ(w.bits, 16u);
                ASSERT_EQ(w.samples.size(), 2u);
                for (unsigned c = 0; c < kChannels; ++c)
                    EXPECT_EQ(w.samples[c], Channel(pcm, c))
                        << "stereo, limit " << limit << ", " << kNames[c];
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

// "-b16" on the decoder's command line, a 24-bit stream: 16-bit files (format fields and samples),
// each sample the input requantised by rectangular dither: floor((x + d) / 256) for a d in
// [0, 256), so x / 256 rounded down or up, exactly x / 256 where x is a multiple of 256, and on
// average no bias (a truncation would be 127.5 steps of 1/256 low). A 16-bit stream with "-b16"
// is the input; "-b24" leaves a 24-bit stream 24-bit and exact.
TEST_F(PcmDepth, AskedForSixteenBitOutputHolds) {
    const Pcm pcm24 = Write(24, "s24.ktlhd");
    const Pcm pcm16 = Write(16, "s16.ktlhd");
    auto config = [](const char* option) {
        std::string prog = "prog", song = "x.ktlhd", opt = option;
        char* argv[] = {prog.data(), song.data(), opt.data()};
        CKTLDecConfig cfg;
        testing::internal::CaptureStdout();
        KTLDecCmdLineInit(3, argv, &cfg);
        testing::internal::GetCapturedStdout();
        return cfg;
    };
    const CKTLDecConfig b16 = config("-b16"), b24 = config("-b24");
    ASSERT_EQ(b16.nOutBitDepth, 16);
    for (const bool stereo : {false, true})
        for (const bool limit : {false, true}) {
            const std::string base =
                (dir_ / (std::string("d") + (stereo ? "s" : "m") + (limit ? "l" : "u"))).string();
            unsigned frames = 0;
            DecodeToFiles((dir_ / "s24.ktlhd").string(), base + ".wav", stereo, 0, 0, frames, &b16, nullptr,
                          limit);
            std::vector<std::vector<int32_t>> got;
            if (stereo) {
                const Wav w = ReadWav(base + "_L_R.wav");
                EXPECT_EQ(w.bits, 16u);
                got = w.samples;
            } else {
                for (unsigned c = 0; c < kChannels; ++c) {
                    const Wav w = ReadWav(base + kNames[c] + ".wav");
                    EXPECT_EQ(w.bits, 16u);
                    got.push_back(w.samples.empty() ? std::vector<int32_t>() : w.samples[0]);
                }
            }
            ASSERT_EQ(got.size(), size_t(kChannels));
            for (unsigned c = 0; c < kChannels; ++c) {
                const std::vector<int32_t> in = Channel(pcm24, c);
                ASSERT_EQ(got[c].size(), in.size());
                long long error = 0; // in 1/256 steps of the 16-bit output
                unsigned onGrid = 0;
                for (size_t i = 0; i < in.size(); ++i) {
                    const int32_t down = in[i] >> 8;
                    const int32_t up = std::min(down + 1, 32767);
                    ASSERT_TRUE(got[c][i] == down || got[c][i] == up)
                        << i << ": " << in[i] << " -> " << got[c][i];
                    if ((in[i] & 255) == 0) {
                        ++onGrid;
                        ASSERT_EQ(got[c][i], down) << i;
                    }
                    error += (long long)got[c][i] * 256 - in[i];
                }
                EXPECT_GT(onGrid, 0u);
                const double mean = double(error) / double(in.size());
                EXPECT_LT(std::abs(mean), 8.0) << "mean error " << mean << " of 256";
            }
        }
    // A 16-bit stream at "-b16", a 24-bit stream at "-b24": their own widths, exact.
    const struct {
        const char* stream;
        const Pcm* pcm;
        const CKTLDecConfig* cfg;
        unsigned bits;
    } exact[] = {{"s16.ktlhd", &pcm16, &b16, 16}, {"s24.ktlhd", &pcm24, &b24, 24}};
    for (const auto& e : exact) {
        const std::string base = (dir_ / (std::string("e") + std::to_string(e.bits))).string();
        unsigned frames = 0;
        DecodeToFiles((dir_ / e.stream).string(), base + ".wav", false, 0, 0, frames, e.cfg, nullptr, true);
        for (unsigned c = 0; c < kChannels; ++c) {
            const Wav w = ReadWav(base + kNames[c] + ".wav");
            EXPECT_EQ(w.bits, e.bits);
            ASSERT_EQ(w.samples.size(), 1u);
            EXPECT_EQ(w.samples[0], Channel(*e.pcm, c)) << e.stream << " " << kNames[c];
        }
    }
}

// The PCM writer's sizes: a file limited to 3 frames of 16-bit mono (3 x 2048 bytes) takes three
// frames and refuses the fourth with its text; the file stays a valid WAV file whose header gives
// exactly the bytes it holds.
TEST_F(PcmDepth, WavFilePastItsSizeLimitIsRefusedNotWrapped) {
    Write(16, "s16.ktlhd");
    CKTLDecStream s;
    CKTLDecConfig cfg;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(s.KTLDecodeInit(&cfg, (dir_ / "s16.ktlhd").string().c_str()));
    s.Output().SetMaxWavDataBytes(3 * 2048);
    PcmBuffers buffers;
    std::vector<bool> results;
    for (bool first = true; s.KTLDecodeFrame(); first = false) {
        if (first) {
            EXPECT_TRUE(s.OpenOutputFiles((dir_ / "lim.wav").string().c_str(), false, true, 0, 0));
        }
        EXPECT_TRUE(s.CreateDecodedMonoPCMAudioBuffer(buffers.ptr, true, false, 0));
        results.push_back(s.WriteMonoPCMOutputFiles(buffers.ptr));
    }
    s.CloseOutputFiles();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(results.size(), size_t(kFrames));
    for (unsigned f = 0; f < kFrames; ++f)
        EXPECT_EQ(results[f], f < 3) << "frame " << f;
    const std::string path = (dir_ / "limL.wav").string();
    EXPECT_NE(out.find("ERROR: WAV file " + path +
                       " would pass the 4 GiB its size fields can hold; write refused."),
              std::string::npos)
        << out;
    const Bytes file = ReadAll(path);
    ASSERT_EQ(file.size(), 44u + 3u * 2048u);
    EXPECT_EQ(LE32(file, 4), 36u + 3u * 2048u);
    EXPECT_EQ(LE32(file, 40), 3u * 2048u);
}

// The S/PDIF file's writer under the same limit: a five-frame stream whose bursts pass it fails
// with the text, and leaves no file behind.
TEST_F(PcmDepth, SpdifFilePastItsSizeLimitFails) {
    TempStream in(Concat(Cores({2013, 2013, 2013, 2013, 2013})), ".cpt");
    const std::string wav = in.path().substr(0, in.path().size() - 4) + ".wav";
    for (const uint64_t limit : {uint64_t(3 * 2048), uint64_t(5 * 2048)}) {
        CKTLDecStream d;
        d.Input().m_Stereo.SetMaxWavDataBytes(limit);
        testing::internal::CaptureStdout();
        const bool ok = d.Input().KTLGenKTLHD_SPDIF(in.path().c_str(), true, false, false);
        const std::string out = testing::internal::GetCapturedStdout();
        const bool fits = limit == 5 * 2048;
        EXPECT_EQ(ok, fits) << out;
        EXPECT_EQ(out.find("would pass the 4 GiB its size fields can hold") == std::string::npos, fits)
            << out;
        EXPECT_EQ(Exists(wav), fits);
        if (fits) {
            EXPECT_EQ(ReadAll(wav).size(), 44u + 5u * 2048u);
        }
        std::remove(wav.c_str());
    }
}

} // namespace
