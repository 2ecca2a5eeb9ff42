// Decoded streams written to WAV files through the stream decoder's PCM output: a 5.1 lossless
// container (frames of the real lossless frame encoder) decoded to mono and to stereo files,
// named from the output path, trimmed to the container's source samples after its codec delay,
// and read back here from the bytes of the files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/PCMAudioBuffer.h"
#include "testsupport/lossless_frames.h"
#include "testsupport/stream_maker.h"
#include "testsupport/wav_files.h"

namespace {

using namespace streammaker;
namespace fs = std::filesystem;
using namespace wavfiles;
using Pcm = std::vector<std::vector<std::vector<int32_t>>>;

constexpr unsigned kRate = 48000, kLen = 512, kFrames = 6, kChannels = 6;
constexpr unsigned kDelay = 100;                             // codec delay of the container
constexpr uint64_t kSource = uint64_t(kFrames) * kLen - 300; // source samples after it
// Decoded buffer order of a 5.1 lossless set: C, L, R, Ls, Rs, LFE1.
const char* const kMonoNames[kChannels] = {"C", "L", "R", "Ls", "Rs", "LFE1"};

Pcm MakePcm() {
    Pcm pcm(kFrames, std::vector<std::vector<int32_t>>(kChannels, std::vector<int32_t>(kLen)));
    for (unsigned f = 0; f < kFrames; ++f)
        for (unsigned c = 0; c < kChannels; ++c)
            for (unsigned i = 0; i < kLen; ++i)
                pcm[f][c][i] =
                    int32_t(std::lround(3e6 * std::sin(0.01 * (c + 1) * double(f * kLen + i) + c)));
    return pcm;
}

Bytes SubStream(const Bytes& xll) {
    CKTLSubStrmFrm f;
    CKTLAssetHeader* a = OneAssetSubStream(f, 0, kRate, kLen);
    a->nuAssetIndex = 0;
    a->nuBitResolution = 24;
    a->nuMaxSampleRate = kRate;
    a->nuTotalNumChs = kChannels;
    a->bOne2OneMapChannels2Speakers = true;
    a->bSpkrMaskEnabled = true;
    a->nuSpkrActivityMask = 0xF;
    a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
    a->SetCompFsize(KTL_EXSUBSTREAM_XLL, unsigned(xll.size()));
    a->SetCompSync(KTL_EXSUBSTREAM_XLL, true, 0, 0, 0);
    return PackSubStream(f, xll);
}

class PcmFiles : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ktl_pcmfiles_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        pcm_ = MakePcm();
        std::vector<Bytes> frames;
        for (const Bytes& x : EncodeLosslessFrames(pcm_, 0x3F, kRate))
            frames.push_back(SubStream(x));
        const Bytes file = Container(Concat(frames), kFrames, kLen, kRate, kDelay, {}, kSource);
        path_ = (dir_ / "song.ktlhd").string();
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), long(file.size()));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Input channel c from sample `from` for n samples.
    std::vector<int32_t> Input(unsigned c, uint64_t from, uint64_t n) const {
        std::vector<int32_t> v;
        for (uint64_t s = from; s < from + n; ++s)
            v.push_back(pcm_[s / kLen][c][s % kLen]);
        return v;
    }

    // Decodes the container to files named from `out`; the console text of the opening.
    std::string Decode(bool stereo, int index, const std::string& out, unsigned code = 0) {
        unsigned frames = 0;
        return DecodeToFiles(path_, out, stereo, code, index, frames);
    }

    fs::path dir_;
    std::string path_;
    Pcm pcm_;
};

TEST_F(PcmFiles, MonoFilesHoldEachChannelTrimmedToTheSource) {
    const std::string base = (dir_ / "song").string();
    const std::string opened = Decode(false, 0, base + ".wav");
    std::string expected = "Decoded audio will be stored in the following files:\n";
    const char* const descriptions[kChannels] = {"front center channel",   "front left channel",
                                                 "front right channel",    "left surround channel",
                                                 "right surround channel", "low frequency effects 1 channel"};
    for (unsigned c = 0; c < kChannels; ++c)
        expected += "\t" + base + kMonoNames[c] + ".wav for " + descriptions[c] + "\n";
    EXPECT_EQ(opened, expected);
    for (unsigned c = 0; c < kChannels; ++c) {
        const Wav w = ReadWav(base + kMonoNames[c] + ".wav");
        EXPECT_EQ(w.channels, 1u);
        EXPECT_EQ(w.rate, kRate);
        EXPECT_EQ(w.bits, 24u);
        ASSERT_EQ(w.samples.size(), 1u);
        const std::vector<int32_t> want = Input(c, kDelay, kSource);
        ASSERT_EQ(w.samples[0].size(), want.size()) << kMonoNames[c];
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(w.samples[0][i], want[i]) << kMonoNames[c] << " " << i;
    }
}

TEST_F(PcmFiles, StereoPairsAndMonoFilesWithAnIndex) {
    const std::string base = (dir_ / "song").string();
    const std::string opened = Decode(true, 2, base + ".ktlhd");
    EXPECT_EQ(opened, "Decoded audio will be stored in the following files:\n\t" + base +
                          "-2_L_R.wav for front left channel and front right channel\n\t" + base +
                          "-2_C_LFE1.wav for front center channel and low frequency effects 1 channel\n\t" +
                          base + "-2_Ls_Rs.wav for left surround channel and right surround channel\n");
    const struct {
        const char* name;
        unsigned left, right;
    } pairs[] = {{"-2_L_R.wav", 1, 2}, {"-2_C_LFE1.wav", 0, 5}, {"-2_Ls_Rs.wav", 3, 4}};
    for (const auto& p : pairs) {
        const Wav w = ReadWav(base + p.name);
        EXPECT_EQ(w.channels, 2u) << p.name;
        EXPECT_EQ(w.bits, 24u);
        ASSERT_EQ(w.samples.size(), 2u);
        EXPECT_EQ(w.samples[0], Input(p.left, kDelay, kSource)) << p.name;
        EXPECT_EQ(w.samples[1], Input(p.right, kDelay, kSource)) << p.name;
    }
    // Mono with an index: "<base>-2-" before each label.
    Decode(false, 2, base);
    EXPECT_TRUE(fs::exists(base + "-2-C.wav"));
    EXPECT_TRUE(fs::exists(base + "-2-LFE1.wav"));
}

// A seek-like restart: after EnableFadeInStart the next frames are the fade over the unfaded
// decode, 9 frames of 512 at 48 kHz; a decode from the start is never faded.
TEST_F(PcmFiles, FadeInAfterEnableFadeInStartOnly) {
    CKTLDecStream s;
    CKTLDecConfig cfg;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(s.KTLDecodeInit(&cfg, path_.c_str()));
    PcmBuffers buffers;
    CKTLPCMAudioBuffer** bufs = buffers.ptr;
    ASSERT_TRUE(s.KTLDecodeFrame());
    ASSERT_TRUE(s.CreateDecodedMonoPCMAudioBuffer(bufs, false, false, 0));
    EXPECT_FALSE(s.Output().GetPerformFadeInFlag());
    // Unfaded: channel L (buffer 1) is the input's first frame.
    std::vector<int32_t> first;
    for (int i = 0; i < buffers.pcm[1].m_nDataSize / 3; ++i)
        first.push_back(buffers.Sample(1, unsigned(i)));
    EXPECT_EQ(first, Input(1, 0, kLen));
    ASSERT_TRUE(s.EnableFadeInStart(false));
    ASSERT_TRUE(s.KTLDecodeFrame());
    EXPECT_EQ(s.Output().FadeInFrames(), 9);
    EXPECT_EQ(s.Output().FadeInFramesDone(), 0);
    ASSERT_TRUE(s.CreateDecodedMonoPCMAudioBuffer(bufs, false, false, 0));
    // Frame 1 ramps from 33 to the gain of step 0 over 512 samples.
    const double g0 = std::pow(10.0, -1.5);
    const double r = 1.0 / 9 + (1 - 1.0 / 9) * g0;
    const long long target = (long long)(r * r * 32768 + 0.5);
    const std::vector<int32_t> in = Input(1, kLen, kLen);
    for (unsigned i = 0; i < kLen; ++i) {
        const long long g = 33 + ((i * (target - 33) + 256) >> 9);
        ASSERT_EQ(buffers.Sample(1, i), int32_t((g * in[i] + 16384) >> 15)) << i;
    }
    ASSERT_TRUE(s.KTLDecodeFrame());
    EXPECT_EQ(s.Output().FadeInFramesDone(), 1);
    testing::internal::GetCapturedStdout();
}

} // namespace

namespace {

// The arrangement services of the stream decoder on the lossless 5.1 decode: a lossless decode
// reads no arrangement for mono output (arrangement 0: buffer 0 from decoded 0, the centre), while
// the stereo layout read gives arrangement 0 with an LFE (the centre beside the LFE1 channel),
// both trimmed to the source, unlimited as asked.
TEST_F(PcmFiles, ArrangementServicesOnALosslessDecode) {
    CKTLDecStream s;
    CKTLDecConfig cfg;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(s.KTLDecodeInit(&cfg, path_.c_str()));
    CKTLPCMAudioBuffer four[4];
    PcmBuffers mono;
    std::vector<int32_t> centre, lfe, monoCentre;
    unsigned filled = 0;
    CKTLDecStream m;
    ASSERT_TRUE(m.KTLDecodeInit(&cfg, path_.c_str()));
    while (s.KTLDecodeFrame()) {
        ASSERT_TRUE(m.KTLDecodeFrame());
        const int size = s.CreateDecodedStereoPCMAudioBuffer(&four[0], &four[1], &four[2], &four[3], true,
                                                             &filled, false, 0);
        EXPECT_EQ(filled, 2u);
        EXPECT_EQ(size, four[1].m_nDataSize);
        unsigned mask = 0;
        EXPECT_TRUE(four[1].GetChMask(mask));
        EXPECT_EQ(mask, 33u);
        for (int i = 0; i < four[1].m_nDataSize / 6; ++i) {
            const uint8_t* d = four[1].m_pData + 6 * i;
            centre.push_back(int32_t(uint32_t(d[0] | d[1] << 8 | d[2] << 16) << 8) >> 8);
            lfe.push_back(int32_t(uint32_t(d[3] | d[4] << 8 | d[5] << 16) << 8) >> 8);
        }
        ASSERT_TRUE(m.CreateDecodedMonoPCMAudioBufferByAMODE(mono.ptr, true, false, 0));
        EXPECT_TRUE(mono.pcm[0].GetChMask(mask));
        EXPECT_EQ(mask, 1u);
        for (int k = 1; k < 9; ++k)
            EXPECT_EQ(mono.pcm[size_t(k)].m_nDataSize, 0) << k;
        for (int i = 0; i < mono.pcm[0].m_nDataSize / 3; ++i)
            monoCentre.push_back(mono.Sample(0, unsigned(i)));
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(centre, Input(0, kDelay, kSource));
    EXPECT_EQ(lfe, Input(5, kDelay, kSource));
    EXPECT_EQ(monoCentre, Input(0, kDelay, kSource));
    // No active asset: nothing filled.
    CKTLDecStream idle;
    EXPECT_EQ(
        idle.CreateDecodedStereoPCMAudioBuffer(&four[0], nullptr, nullptr, nullptr, true, &filled, false, 0),
        -1);
    EXPECT_EQ(filled, 0u);
    EXPECT_FALSE(idle.CreateDecodedMonoPCMAudioBufferByAMODE(mono.ptr, true, false, 0));
}

} // namespace

namespace {

// Containers of 512-sample frames at 48 kHz with codec delay 100 and source counts T worked by
// hand: ceil((T + 100) / 512) frames; the mono files hold exactly T samples from the source's
// first sample (stream sample 100).
TEST_F(PcmFiles, TrimmingByTheContainersCountAndDelay) {
    const struct {
        uint64_t source;
        unsigned frames;
    } cases[] = {{48100, 95}, {300, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("T = " + std::to_string(c.source));
        Pcm pcm(c.frames, std::vector<std::vector<int32_t>>(kChannels, std::vector<int32_t>(kLen)));
        for (unsigned f = 0; f < c.frames; ++f)
            for (unsigned ch = 0; ch < kChannels; ++ch)
                for (unsigned i = 0; i < kLen; ++i)
                    pcm[f][ch][i] = int32_t((ch + 1) * 100000 + (f * kLen + i) % 99991) - 300000;
        std::vector<Bytes> frames;
        for (const Bytes& x : EncodeLosslessFrames(pcm, 0x3F, kRate))
            frames.push_back(SubStream(x));
        const Bytes file = Container(Concat(frames), c.frames, kLen, kRate, kDelay, {}, c.source);
        path_ = (dir_ / "trim.ktlhd").string();
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), long(file.size()));
        const std::string base = (dir_ / "trim").string();
        Decode(false, 0, base + ".wav");
        const uint64_t from = kDelay, count = c.source;
        for (unsigned ch = 0; ch < kChannels; ++ch) {
            const Wav w = ReadWav(base + kMonoNames[ch] + ".wav");
            ASSERT_EQ(w.samples.size(), 1u);
            ASSERT_EQ(w.samples[0].size(), count) << kMonoNames[ch];
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t s = from + i;
                ASSERT_EQ(w.samples[0][i], pcm[s / kLen][ch][s % kLen]) << kMonoNames[ch] << " " << i;
            }
        }
    }
}

} // namespace
