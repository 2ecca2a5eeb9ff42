// PCM output by channel arrangement: core frames of the core tests' writer decoded by the lossy
// handle, opened as mono and stereo files named by their arrangement (console lines exact), filled
// into PCM buffers by the arrangement tables, written and read back; the handle's own limiting;
// the byte-pointer writers and the S/PDIF file. Expected sources, names and masks are the
// arrangement tables'; dithered values are recomputed here from the generator's definition.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "decoder/engine/DecLossyEngine.h"
#include "decoder/engine/tests/EngineCoreFrames.h"
#include "decoder/frontend/DecOutput.h"
#include "decoder/frontend/PCMAudioBuffer.h"
#include "testsupport/wav_files.h"

namespace {

namespace fs = std::filesystem;
using namespace wavfiles;

constexpr int kLFE = -1;  // the handle's LFE channel (decoded buffer 8 of a core decode)
constexpr int kNone = -2; // no channel: silence
constexpr unsigned kLen = 1024;

// A core frame of the arrangement decoded into the handle's buffers.
void DecodeCore(CDecLossyEngine& handle, int amode, int channels, int lff, uint32_t seed) {
    coretest::HeaderFields h = coretest::Header(channels, 16, 13);
    h.amode = amode;
    h.lff = lff;
    h.nblks = 31; // 1024 samples
    const std::vector<uint32_t> words = enginetest::WriterCoreFrame(h, seed);
    handle.SetCoreFrameWords(words.data(), words.size());
    ASSERT_TRUE(handle.KTLDecodeFrame());
}

int Buffer(int decoded) {
    return decoded == kLFE ? 8 : decoded;
}

// Sample i of a channel as the fills take it: 0 without samples.
int32_t At(const CBufferAudioCh& ch, unsigned i) {
    return ch.pnSamples != nullptr && i < ch.nNumSamples ? ch.pnSamples[i] : 0;
}

// The generator's next value scaled to [0, 1), as the dither defines it.
float NextUniform(uint32_t& g) {
    g = g * 1103515245u + 12345u;
    return float(g & 0x7FFFFFFFu) / 2147483648.0f;
}

// A 24-bit-scaled sample requantised to 16 bits with the rectangular dither and clipped: the
// single-precision floor of the sample plus the scaled generator value, shifted by 8; a sample
// already on the 16-bit grid is that sample (the exact result, which the single-precision sum
// can miss by a step). The generator advances either way.
int32_t Dithered16(int32_t x, uint32_t& g) {
    const float u = NextUniform(g);
    const int32_t y = (x & 255) == 0 ? x >> 8 : int32_t(std::floor(float(x) + u * 256.0f)) >> 8;
    return std::clamp(y, -32768, 32767);
}

class Arrangement : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ktl_pcmamode_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        base_ = (dir_ / "song").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    std::string base_;
};

struct MonoCase {
    int amode, channels, lff;
    struct File {
        int index;
        const char* letters;
        const char* text;
        int decoded;
        unsigned mask;
    };
    std::vector<File> files; // in the order opened
};

const MonoCase kMonoCases[] = {
    {0, 1, 0, {{0, "C", "center channel", 0, 1}}},
    // Dual mono: the second channel takes its file's mask (4), so it reaches that file; the LFE
    // keeps its own.
    {1,
     2,
     2,
     {{0, "L", "front L channel", 0, 2},
      {1, "R", "front R channel", 1, 4},
      {2, "B", "LFE channel", kLFE, 32}}},
    {2,
     2,
     2,
     {{0, "L", "front L channel", 0, 2},
      {1, "R", "front R channel", 1, 4},
      {2, "B", "LFE channel", kLFE, 32}}},
    {5,
     3,
     0,
     {{1, "L", "front L channel", 1, 2},
      {2, "R", "front R channel", 2, 4},
      {0, "C", "center channel", 0, 1}}},
    {6,
     3,
     0,
     {{0, "L", "front L channel", 0, 2},
      {1, "R", "front R channel", 1, 4},
      {2, "Cs", "center surround channel", 2, 64}}},
    {7,
     4,
     2,
     {{1, "L", "front L channel", 1, 2},
      {2, "R", "front R channel", 2, 4},
      {3, "Cs", "center surround channel", 3, 64},
      {0, "C", "center channel", 0, 1},
      {4, "B", "LFE channel", kLFE, 32}}},
    {8,
     4,
     0,
     {{0, "L", "front L channel", 0, 2},
      {1, "R", "front R channel", 1, 4},
      {2, "P", "rear L channel", 2, 8},
      {3, "Q", "rear R channel", 3, 16}}},
    {9,
     5,
     2,
     {{1, "L", "front L channel", 1, 2},
      {2, "R", "front R channel", 2, 4},
      {3, "P", "rear L channel", 3, 8},
      {4, "Q", "rear R channel", 4, 16},
      {0, "C", "center channel", 0, 1},
      {5, "B", "LFE channel", kLFE, 32}}},
};

} // namespace

// Each arrangement opens its mono files in table order with the table's names and lines, fills
// buffer k from its decoded channel under the table's mask, limited and dithered to the 16-bit
// width although the caller asked for no limiting (a decode without the lossless part is always
// limited), and the files read back those samples.
TEST_F(Arrangement, MonoFilesAndBuffersFollowTheArrangementTable) {
    for (const MonoCase& c : kMonoCases) {
        SCOPED_TRACE("AMODE " + std::to_string(c.amode));
        CDecLossyEngine handle;
        DecodeCore(handle, c.amode, c.channels, c.lff, 7 + unsigned(c.amode));
        std::vector<std::vector<int32_t>> original(9);
        std::vector<uint32_t> seeds(9);
        for (int k = 0; k < 9; ++k) {
            CBufferAudioCh& ch = handle.m_DecBuffer[k];
            ch.nBitWidth = 16;
            ch.nDitherSeed = 100u + unsigned(k);
            seeds[size_t(k)] = ch.nDitherSeed;
            for (unsigned i = 0; i < ch.nNumSamples; ++i)
                original[size_t(k)].push_back(ch.pnSamples[i]);
        }
        std::string expected = "Decoded audio will be stored in the following files:\n";
        for (const MonoCase::File& f : c.files)
            expected += "\t" + base_ + f.letters + ".wav for " + f.text + "\n";
        {
            CKTLDecOutput out;
            testing::internal::CaptureStdout();
            const bool opened = out.OpenMonoOutputFilesByAMODE(&handle, base_.c_str(), false, 0);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
            ASSERT_TRUE(opened);
            for (const MonoCase::File& f : c.files) {
                EXPECT_TRUE(out.MonoFile(f.index).IsOpen()) << f.letters;
                EXPECT_EQ(out.MonoFile(f.index).GetSampleRate(), 48000);
            }
            PcmBuffers pcm;
            ASSERT_TRUE(out.CreateDecodedMonoPCMAudioBufferByAMODE(&handle, pcm.ptr, false, false, 1));
            for (const MonoCase::File& f : c.files) {
                const CKTLPCMAudioBuffer& b = pcm.pcm[size_t(f.index)];
                unsigned mask = 0;
                EXPECT_TRUE(b.GetChMask(mask));
                EXPECT_EQ(mask, f.mask) << f.letters;
                EXPECT_EQ(b.m_nOutMode, 0u); // the code is not used
                ASSERT_EQ(b.m_nBitWidth, 16);
                ASSERT_EQ(b.m_nDataSize, int(2 * kLen));
                uint32_t g = seeds[size_t(Buffer(f.decoded))];
                const std::vector<int32_t>& x = original[size_t(Buffer(f.decoded))];
                for (unsigned i = 0; i < kLen; ++i) {
                    const int32_t want = Dithered16(x[i], g);
                    const int32_t got = int16_t(b.m_pData[2 * i] | b.m_pData[2 * i + 1] << 8);
                    ASSERT_EQ(got, want) << f.letters << " " << i;
                }
            }
            ASSERT_TRUE(out.WriteMonoPCMOutputFiles(pcm.ptr));
            out.CloseOutputFiles();
            for (const MonoCase::File& f : c.files) {
                const Wav w = ReadWav(base_ + f.letters + ".wav");
                ASSERT_EQ(w.channels, 1u);
                EXPECT_EQ(w.bits, 16u);
                ASSERT_EQ(w.samples[0].size(), kLen) << f.letters;
                const CKTLPCMAudioBuffer& b = pcm.pcm[size_t(f.index)];
                for (unsigned i = 0; i < kLen; ++i)
                    ASSERT_EQ(w.samples[0][i], int16_t(b.m_pData[2 * i] | b.m_pData[2 * i + 1] << 8))
                        << f.letters;
            }
        }
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
}

namespace {

struct StereoCase {
    int amode, channels, lff;
    struct Slot {
        int slot;
        const char* name;
        const char* text;
        int left, right;
        unsigned mask;
    };
    std::vector<Slot> slots; // in the order opened
    unsigned filled;
};

const StereoCase kStereoCases[] = {
    {0, 1, 0, {{1, "CntLFE", "center/LFE channels", 0, kNone, 33}}, 2},
    {2, 2, 0, {{0, "Front", "front L/R channels", 0, 1, 6}}, 1},
    {5,
     3,
     2,
     {{0, "Front", "front L/R channels", 1, 2, 6}, {1, "CntLFE", "center/LFE channels", 0, kLFE, 33}},
     3},
    {8, 4, 0, {{0, "Front", "front L/R channels", 0, 1, 6}, {2, "Srrd", "rear L/R channels", 2, 3, 24}}, 5},
    // 5.1: front = decoded 1 and 2, surround = decoded 3 and 4, centre/LFE = decoded 0 and the LFE.
    {9,
     5,
     2,
     {{0, "Front", "front L/R channels", 1, 2, 6},
      {2, "Srrd", "rear L/R channels", 3, 4, 24},
      {1, "CntLFE", "center/LFE channels", 0, kLFE, 33}},
     7},
    {7,
     4,
     2,
     {{0, "Front", "front L/R channels", 1, 2, 6},
      {2, "Srrd", "rear L/R channels", 3, 4, 64},
      {1, "CntLFE", "center/LFE channels", 0, kLFE, 33}},
     7},
};

} // namespace

// Stereo files by arrangement, the four-buffer fill with its filled set and result, and the
// four-buffer write read back: left and right from the table's decoded channels, silence for a
// centre without LFE.
TEST_F(Arrangement, StereoFilesAndFourBuffersFollowTheArrangementTable) {
    for (const StereoCase& c : kStereoCases) {
        SCOPED_TRACE("AMODE " + std::to_string(c.amode));
        CDecLossyEngine handle;
        DecodeCore(handle, c.amode, c.channels, c.lff, 30 + unsigned(c.amode));
        for (CBufferAudioCh& ch : handle.m_DecBuffer)
            ch.nBitWidth = 24; // clipped only, not requantised
        std::string expected = "Decoded audio will be stored in the following files:\n";
        for (const StereoCase::Slot& s : c.slots)
            expected += "\t" + base_ + s.name + ".wav for " + s.text + "\n";
        CKTLDecOutput out;
        testing::internal::CaptureStdout();
        const bool opened = out.OpenStereoOutputFilesByAMODE(&handle, base_.c_str(), false, 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
        ASSERT_TRUE(opened);
        CKTLPCMAudioBuffer bufs[4];
        unsigned filled = 99;
        const int size = out.CreateDecodedStereoPCMAudioBuffer(&handle, &bufs[0], &bufs[1], &bufs[2],
                                                               &bufs[3], false, filled, false);
        EXPECT_EQ(filled, c.filled);
        EXPECT_EQ(size, int(kLen * 2 * 3)); // the front buffer's (centre/LFE for AMODE 0)
        EXPECT_EQ(bufs[3].m_nDataSize, 0);  // no extended surround
        for (const StereoCase::Slot& s : c.slots) {
            unsigned mask = 0;
            EXPECT_TRUE(bufs[s.slot].GetChMask(mask));
            EXPECT_EQ(mask, s.mask) << s.name;
            EXPECT_TRUE(out.StereoFile(s.slot).IsOpen()) << s.name;
        }
        ASSERT_TRUE(out.WriteStereoPCMOutputFiles(&bufs[0], &bufs[1], &bufs[2], &bufs[3]));
        out.CloseOutputFiles();
        for (const StereoCase::Slot& s : c.slots) {
            const Wav w = ReadWav(base_ + s.name + ".wav");
            ASSERT_EQ(w.channels, 2u) << s.name;
            EXPECT_EQ(w.bits, 24u);
            EXPECT_EQ(w.rate, 48000u);
            ASSERT_EQ(w.samples[0].size(), kLen) << s.name;
            for (unsigned i = 0; i < kLen; ++i) {
                ASSERT_EQ(w.samples[0][i], At(handle.m_DecBuffer[Buffer(s.left)], i)) << s.name << " " << i;
                const int32_t right = s.right == kNone ? 0 : At(handle.m_DecBuffer[Buffer(s.right)], i);
                ASSERT_EQ(w.samples[1][i], right) << s.name << " " << i;
            }
        }
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
}

// The handle's own limiting: primary channels and the LFE dithered to decoded 0's 16 bits and
// left at 16-bit scale, each from its own generator; channels past the primaries untouched; a
// handle without a decoded frame refuses.
TEST(ArrangementLimit, HandleChannelsStayAtTheirWidthsScale) {
    CDecLossyEngine none;
    EXPECT_FALSE(CKTLDecOutput::LimitandDitherAudioBuffer(&none));
    EXPECT_FALSE(CKTLDecOutput::LimitandDitherAudioBuffer(nullptr));

    CDecLossyEngine handle;
    DecodeCore(handle, 9, 5, 2, 77);
    std::vector<std::vector<int32_t>> before(9);
    for (int k = 0; k < 9; ++k) {
        CBufferAudioCh& ch = handle.m_DecBuffer[k];
        ch.nBitWidth = 16;
        ch.nDitherSeed = 5u * unsigned(k) + 1u;
        if (k == 1) ch.pnSamples[0] = 8388607, ch.pnSamples[1] = -8388608; // clipped at 16 bits
        if (k == 6 && ch.pnSamples == nullptr) ch.ReallocBuffer(kLen), ch.nNumSamples = kLen;
        for (unsigned i = 0; i < ch.nNumSamples; ++i)
            before[size_t(k)].push_back(ch.pnSamples[i] = ch.pnSamples[i] | 1);
    }
    ASSERT_TRUE(CKTLDecOutput::LimitandDitherAudioBuffer(&handle));
    for (int k : {0, 1, 2, 3, 4, 8}) {
        uint32_t g = 5u * unsigned(k) + 1u;
        const CBufferAudioCh& ch = handle.m_DecBuffer[k];
        ASSERT_EQ(ch.nNumSamples, kLen);
        for (unsigned i = 0; i < kLen; ++i) {
            const int32_t want = Dithered16(before[size_t(k)][i], g);
            ASSERT_EQ(ch.pnSamples[i], want) << k << " " << i;
        }
    }
    EXPECT_EQ(handle.m_DecBuffer[1].pnSamples[0], 32767);
    EXPECT_EQ(handle.m_DecBuffer[1].pnSamples[1], -32768);
    const CBufferAudioCh& past = handle.m_DecBuffer[6];
    for (unsigned i = 0; i < past.nNumSamples; ++i)
        ASSERT_EQ(past.pnSamples[i], before[6][i]);
}

// The byte-pointer writers put n bytes from each given pointer into their file and nothing into
// the others; the S/PDIF file is announced, named from the path less its extension and the
// suffix, and holds the buffer's bytes once the output object is gone.
TEST_F(Arrangement, BytePointerWritersAndTheSPDIFFile) {
    CDecLossyEngine handle;
    DecodeCore(handle, 9, 5, 2, 3);
    for (CBufferAudioCh& ch : handle.m_DecBuffer)
        ch.nBitWidth = 16;
    const std::vector<unsigned char> a = {1, 2, 3, 4, 5, 6, 7, 8},
                                     b = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7};
    const std::string spdif = (dir_ / "disc.ktl").string();
    {
        CKTLDecOutput out;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(out.OpenMonoOutputFilesByAMODE(&handle, base_.c_str(), false, 0));
        ASSERT_TRUE(out.OpenStereoOutputFilesByAMODE(&handle, (base_ + "-st").c_str(), false, 0));
        ASSERT_TRUE(out.OpenSPDIFOutputFile(spdif.c_str(), "core", "IEC 61937 core stream", 48000, 16));
        const std::string lines = testing::internal::GetCapturedStdout();
        EXPECT_NE(lines.find("IEC 61937 core stream will be stored in the following file:\n\t" +
                             (dir_ / "disc_core.wav").string() + "\n"),
                  std::string::npos)
            << lines;
        // Mono 1 (L) and 4 (Q); stereo slot 2 (surround).
        ASSERT_TRUE(out.WriteMonoPCMOutputFiles(nullptr, a.data(), nullptr, nullptr, b.data(), nullptr,
                                                nullptr, nullptr, 8));
        ASSERT_TRUE(out.WriteStereoPCMOutputFiles(nullptr, nullptr, b.data(), nullptr, 8));
        CKTLPCMAudioBuffer burst;
        burst.m_nDataSize = 8;
        burst.ReallocBuffer(8u);
        std::copy(a.begin(), a.end(), burst.m_pData);
        EXPECT_TRUE(out.WriteSPDIFOutputFiles(nullptr)); // nothing to write
        ASSERT_TRUE(out.WriteSPDIFOutputFiles(&burst));
        EXPECT_EQ(out.SPDIFFile().GetLastWriteLength(), 8);
    }
    auto samples = [](const std::vector<unsigned char>& v) {
        std::vector<int32_t> s;
        for (size_t i = 0; i < v.size(); i += 2)
            s.push_back(int16_t(v[i] | v[i + 1] << 8));
        return s;
    };
    EXPECT_EQ(ReadWav(base_ + "L.wav").samples[0], samples(a));
    EXPECT_EQ(ReadWav(base_ + "Q.wav").samples[0], samples(b));
    EXPECT_TRUE(ReadWav(base_ + "C.wav").samples[0].empty());
    EXPECT_TRUE(ReadWav(base_ + "B.wav").samples[0].empty());
    const Wav srrd = ReadWav(base_ + "-stSrrd.wav");
    ASSERT_EQ(srrd.channels, 2u);
    EXPECT_EQ(srrd.samples[0], (std::vector<int32_t>{int16_t(0xF1F0), int16_t(0xF5F4)}));
    EXPECT_EQ(srrd.samples[1], (std::vector<int32_t>{int16_t(0xF3F2), int16_t(0xF7F6)}));
    EXPECT_TRUE(ReadWav(base_ + "-stFront.wav").samples[0].empty());
    const Wav burst = ReadWav(dir_ / "disc_core.wav");
    EXPECT_EQ(burst.channels, 2u);
    EXPECT_EQ(burst.rate, 48000u);
    EXPECT_EQ(burst.samples[0], (std::vector<int32_t>{0x0201, 0x0605}));
    EXPECT_EQ(burst.samples[1], (std::vector<int32_t>{0x0403, 0x0807}));

    // A file that cannot be created: false, nothing thrown.
    CKTLDecOutput out;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(
        out.OpenSPDIFOutputFile((dir_ / "missing" / "x.ktl").string().c_str(), "core", "text", 48000, 16));
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(out.SPDIFFile().IsOpen());
}

// A buffer whose rate differs from its file's, and a channel missing for one frame: those mono
// files get silence of the frame length in that frame, so every file keeps one length; the other
// frames hold the decoded samples.
TEST_F(Arrangement, RateMismatchAndMissingChannelGiveSilenceOfTheFrameLength) {
    const char* const labels[6] = {"C", "L", "R", "Ls", "Rs", "LFE1"};
    const int decodedOf[6] = {0, 1, 2, 3, 4, 8};
    std::vector<std::vector<int32_t>> want(6);
    CKTLDecOutput out;
    CDecLossyEngine handle;
    PcmBuffers pcm;
    for (unsigned frame = 0; frame < 3; ++frame) {
        DecodeCore(handle, 9, 5, 2, 50 + frame);
        for (CBufferAudioCh& ch : handle.m_DecBuffer)
            ch.nBitWidth = 24;
        if (frame == 0) {
            testing::internal::CaptureStdout();
            const bool opened = out.OpenMonoOutputFilesByChSet(&handle, base_.c_str(), false, 0);
            testing::internal::GetCapturedStdout();
            ASSERT_TRUE(opened);
        }
        if (frame == 1) {
            handle.m_DecBuffer[2].nSampleRate = 44100; // R: not its file's rate
            handle.m_DecBuffer[3].SetChMask(0);        // Ls: missing
        }
        for (int c = 0; c < 6; ++c) {
            const bool silent = frame == 1 && (c == 2 || c == 3);
            for (unsigned i = 0; i < kLen; ++i)
                want[size_t(c)].push_back(silent ? 0 : At(handle.m_DecBuffer[decodedOf[c]], i));
        }
        ASSERT_TRUE(out.CreateDecodedMonoPCMAudioBuffer(&handle, pcm.ptr, false, false, 0));
        ASSERT_TRUE(out.WriteMonoPCMOutputFiles(pcm.ptr));
    }
    out.CloseOutputFiles();
    for (int c = 0; c < 6; ++c) {
        const Wav w = ReadWav(base_ + labels[c] + ".wav");
        ASSERT_EQ(w.samples.size(), 1u) << labels[c];
        EXPECT_EQ(w.samples[0].size(), 3 * kLen) << labels[c];
        EXPECT_EQ(w.samples[0], want[size_t(c)]) << labels[c];
    }
}

namespace {

// A decoded channel set by hand: a mask (kind 1), a mix index (kind 3) or a speaker position
// (kind 2); sample i of channel k is (k + 1) x 1000 + i.
struct HandChannel {
    unsigned kind, value;
    bool ltRt = false;
};

struct NamingCase {
    const char* name;
    std::vector<HandChannel> channels;
    bool stereo;
    std::string lines; // after the first line; "@" stands for the base
    // Files: name after the base, then the decoded channel of each side (kNone: silence).
    std::vector<std::tuple<std::string, int, int>> files;
};

std::string Expand(const std::string& text, const std::string& base) {
    std::string out;
    for (char c : text)
        out += c == '@' ? base : std::string(1, c);
    return out;
}

constexpr unsigned kHandLen = 16;

const NamingCase kNamingCases[] = {
    {"LtRtPair",
     {{1, 2, true}, {1, 4, true}},
     true,
     "\t@_Lt_Rt.wav for left total channel and right total channel\n",
     {{"_Lt_Rt.wav", 0, 1}}},
    {"LtRtMono",
     {{1, 2, true}, {1, 4, true}},
     false,
     "\t@Lt.wav for left total channel\n\t@Rt.wav for right total channel\n",
     {{"Lt.wav", 0, kNone}, {"Rt.wav", 1, kNone}}},
    // Without a centre the LFE takes a pair of its own, on the right.
    {"LfeAlone",
     {{1, 2}, {1, 4}, {1, 32}},
     true,
     "\t@_L_R.wav for front left channel and front right channel\n"
     "\t@_0_LFE1.wav for low frequency effects 1 channel\n",
     {{"_L_R.wav", 0, 1}, {"_0_LFE1.wav", kNone, 2}}},
    // An odd count of mix channels leaves the last one beside silence.
    {"MixChannels",
     {{3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}},
     true,
     "\t@_0_1.wav for asset mixing ch index (0) and (1)\n\t@_2_3.wav for asset mixing ch index (2) and (3)\n"
     "\t@_4_Empty.wav for asset mixing ch index (4)\n",
     {{"_0_1.wav", 0, 1}, {"_2_3.wav", 2, 3}, {"_4_Empty.wav", 4, kNone}}},
    {"MixChannelsMono",
     {{3, 7}, {3, 9}},
     false,
     "\t@_7.wav for asset mixing ch index (7)\n\t@_9.wav for asset mixing ch index (9)\n",
     {{"_7.wav", 0, kNone}, {"_9.wav", 1, kNone}}},
    {"SpeakerPositionsMono",
     {{2, 30}, {2, 110}},
     false,
     "\t@_30_0_1.wav for speaker channel at (30, 0, 1)\n\t@_110_0_1.wav for speaker channel at (110, 0, 1)\n",
     {{"_30_0_1.wav", 0, kNone}, {"_110_0_1.wav", 1, kNone}}},
};

} // namespace

// Names, console lines and contents of the files of hand-made layouts: an Lt/Rt pair, an LFE
// without a centre, mix channels (an odd count), speaker positions; one frame written and read
// back.
TEST_F(Arrangement, FileNamesLinesAndContentsByDescription) {
    for (const NamingCase& c : kNamingCases) {
        SCOPED_TRACE(c.name);
        CDecLossyEngine handle;
        for (size_t k = 0; k < c.channels.size(); ++k) {
            CBufferAudioCh& ch = handle.m_DecBuffer[k];
            ch.ReallocBuffer(kHandLen);
            ch.nNumSamples = kHandLen;
            ch.nBitWidth = 24;
            ch.nSampleRate = 48000;
            for (unsigned i = 0; i < kHandLen; ++i)
                ch.pnSamples[i] = int32_t((k + 1) * 1000 + i);
            const HandChannel& h = c.channels[k];
            if (h.kind == 1) ch.SetChMask(h.value), ch.SetLtRtFlag(h.ltRt);
            if (h.kind == 2) ch.SetSpeakerCfg(int(h.value), 0, 1);
            if (h.kind == 3) ch.SetMixChIndex(h.value);
        }
        {
            CKTLDecOutput out;
            testing::internal::CaptureStdout();
            const bool opened =
                out.OpenOutputFiles(&handle, (base_ + ".ktlhd").c_str(), c.stereo, false, 0, 0);
            const std::string lines = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(opened);
            EXPECT_EQ(lines,
                      "Decoded audio will be stored in the following files:\n" + Expand(c.lines, base_));
            PcmBuffers pcm;
            if (c.stereo) {
                ASSERT_TRUE(out.CreateDecodedStereoPCMAudioBufferByChMask(&handle, pcm.ptr, false, false, 0));
                ASSERT_TRUE(out.WriteStereoPCMOutputFiles(pcm.ptr));
            } else {
                ASSERT_TRUE(out.CreateDecodedMonoPCMAudioBuffer(&handle, pcm.ptr, false, false, 0));
                ASSERT_TRUE(out.WriteMonoPCMOutputFiles(pcm.ptr));
            }
        }
        for (const auto& [name, left, right] : c.files) {
            const Wav w = ReadWav(base_ + name);
            ASSERT_EQ(w.channels, c.stereo ? 2u : 1u) << name;
            for (unsigned side = 0; side < w.channels; ++side) {
                const int k = side == 0 ? left : right;
                std::vector<int32_t> want(kHandLen, 0);
                if (k != kNone)
                    for (unsigned i = 0; i < kHandLen; ++i)
                        want[i] = int32_t((k + 1) * 1000 + int(i));
                EXPECT_EQ(w.samples[side], want) << name << " side " << side;
            }
        }
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
}

namespace {

// A 5.1 core frame with an XCh rear pair behind it (layout 2, two channels) decoded into the
// handle: C L R Ls Rs in decoded 0..4, the rear pair in decoded 5 and 6 (Lsr 128, Rsr 256), the
// LFE in 8.
void DecodeRearPairXCh(CDecLossyEngine& handle) {
    coretest::HeaderFields h = coretest::FivePointOneHeader(16, 13, 31);
    h.pcmr = 2;
    for (int c : {5, 6})
        h.subs[c] = 8, h.vqsub[c] = 6;
    h.extAudio = 1;
    coretest::HeaderFields all = h;
    all.pchs = 6;
    coretest::Lcg g{33};
    const std::vector<coretest::SubframeFields> subs = {coretest::RandomSubframe(all, g, 3, 6)};
    std::vector<uint8_t> xch = coretest::XChBytes(h, subs, 0, 2, 2);
    const int size = std::max<int>(int(xch.size()), 96);
    xch = coretest::XChBytes(h, subs, size - 1, 2, 2);
    xch.resize(size_t(size), 0);
    std::vector<uint32_t> words = coretest::BuildFrameEndingWith(h, subs, xch);
    words.pop_back(); // the guard word
    handle.SetCoreFrameWords(words.data(), words.size());
    ASSERT_TRUE(handle.KTLDecodeFrame());
}

} // namespace

// Two extended-surround channels beside 5.1: by arrangement the mono "S1" and "S2" files follow
// the LFE file (files and buffers 6 and 7, masks 128 and 256, the masks of their decoded
// channels), and the stereo "ES" file (slot 3, filled bit 3) carries decoded 5 and 6 under both
// masks together.
TEST_F(Arrangement, RearPairOfExtendedSurroundByArrangement) {
    CDecLossyEngine handle;
    DecodeRearPairXCh(handle);
    unsigned mask = 0;
    ASSERT_TRUE(handle.m_DecBuffer[5].GetChMask(mask));
    ASSERT_EQ(mask, 128u);
    ASSERT_TRUE(handle.m_DecBuffer[6].GetChMask(mask));
    ASSERT_EQ(mask, 256u);
    for (CBufferAudioCh& ch : handle.m_DecBuffer)
        ch.nBitWidth = 24; // clipped only, not requantised
    {
        CKTLDecOutput out;
        testing::internal::CaptureStdout();
        const bool mono = out.OpenMonoOutputFilesByAMODE(&handle, base_.c_str(), false, 0);
        const bool stereo = out.OpenStereoOutputFilesByAMODE(&handle, (base_ + "-").c_str(), false, 0);
        const std::string b = base_, s = base_ + "-";
        EXPECT_EQ(
            testing::internal::GetCapturedStdout(),
            "Decoded audio will be stored in the following files:\n\t" + b + "L.wav for front L channel\n\t" +
                b + "R.wav for front R channel\n\t" + b + "P.wav for rear L channel\n\t" + b +
                "Q.wav for rear R channel\n\t" + b + "C.wav for center channel\n\t" + b +
                "B.wav for LFE channel\n\t" + b + "S1.wav for ES S1 channel\n\t" + b +
                "S2.wav for ES S2 channel\n"
                "Decoded audio will be stored in the following files:\n\t" +
                s + "Front.wav for front L/R channels\n\t" + s + "Srrd.wav for rear L/R channels\n\t" + s +
                "CntLFE.wav for center/LFE channels\n\t" + s + "ES.wav      for ES    L/R channels\n");
        ASSERT_TRUE(mono);
        ASSERT_TRUE(stereo);
        for (int k : {6, 7}) {
            ASSERT_TRUE(out.MonoFile(k).GetChMask(mask));
            EXPECT_EQ(mask, k == 6 ? 128u : 256u);
        }
        ASSERT_TRUE(out.StereoFile(3).GetChMask(mask));
        EXPECT_EQ(mask, 384u);

        PcmBuffers pcm;
        ASSERT_TRUE(out.CreateDecodedMonoPCMAudioBufferByAMODE(&handle, pcm.ptr, false, false, 0));
        for (int k : {6, 7}) {
            ASSERT_TRUE(pcm.pcm[size_t(k)].GetChMask(mask));
            EXPECT_EQ(mask, k == 6 ? 128u : 256u);
            ASSERT_EQ(pcm.pcm[size_t(k)].m_nDataSize, int(3 * kLen));
        }
        ASSERT_TRUE(out.WriteMonoPCMOutputFiles(pcm.ptr));
        CKTLPCMAudioBuffer four[4];
        unsigned filled = 0;
        EXPECT_EQ(out.CreateDecodedStereoPCMAudioBuffer(&handle, &four[0], &four[1], &four[2], &four[3],
                                                        false, filled, false),
                  int(6 * kLen));
        EXPECT_EQ(filled, 15u);
        ASSERT_TRUE(four[3].GetChMask(mask));
        EXPECT_EQ(mask, 384u);
        CKTLPCMAudioBuffer* slots[4] = {&four[0], &four[1], &four[2], &four[3]};
        ASSERT_TRUE(out.WriteStereoPCMOutputFiles(slots)); // buffer k into slot k, masks agreeing
    }
    const struct {
        const char* name;
        int left, right;
    } files[] = {{"L.wav", 1, kNone},  {"P.wav", 3, kNone}, {"B.wav", kLFE, kNone}, {"S1.wav", 5, kNone},
                 {"S2.wav", 6, kNone}, {"-Srrd.wav", 3, 4}, {"-ES.wav", 5, 6}};
    for (const auto& f : files) {
        const Wav w = ReadWav(base_ + f.name);
        ASSERT_EQ(w.channels, f.right == kNone ? 1u : 2u) << f.name;
        ASSERT_EQ(w.samples[0].size(), kLen) << f.name;
        for (unsigned i = 0; i < kLen; ++i) {
            ASSERT_EQ(w.samples[0][i], At(handle.m_DecBuffer[Buffer(f.left)], i)) << f.name << " " << i;
            if (f.right != kNone) {
                ASSERT_EQ(w.samples[1][i], At(handle.m_DecBuffer[Buffer(f.right)], i)) << f.name;
            }
        }
    }
    // The rear pair carries the XCh channels' decoded audio, not silence.
    bool sound = false;
    for (int k : {5, 6})
        for (unsigned i = 0; i < kLen; ++i)
            sound = sound || At(handle.m_DecBuffer[k], i) != 0;
    EXPECT_TRUE(sound);

    // The handle's own limiting takes the XCh channels with the core's: 16-bit scale, each from
    // its own generator.
    std::vector<std::vector<int32_t>> before(9);
    for (int k = 0; k < 9; ++k) {
        CBufferAudioCh& ch = handle.m_DecBuffer[k];
        ch.nBitWidth = 16;
        ch.nDitherSeed = 3u * unsigned(k) + 2u;
        for (unsigned i = 0; i < ch.nNumSamples; ++i)
            before[size_t(k)].push_back(ch.pnSamples[i]);
    }
    ASSERT_TRUE(CKTLDecOutput::LimitandDitherAudioBuffer(&handle));
    for (int k : {0, 1, 2, 3, 4, 5, 6, 8}) {
        uint32_t g = 3u * unsigned(k) + 2u;
        const CBufferAudioCh& ch = handle.m_DecBuffer[k];
        ASSERT_EQ(ch.nNumSamples, kLen) << k;
        for (unsigned i = 0; i < kLen; ++i) {
            const int32_t want = Dithered16(before[size_t(k)][i], g);
            ASSERT_EQ(ch.pnSamples[i], want) << k << " " << i;
        }
    }
}

namespace {

// Files opened for a requested speaker layout on a decoded 5.1 core (C L R Ls Rs in decoded 0..4,
// the LFE in 8). Speaker-out bits: C 1, L R 2, Ls Rs 4, LFE1 8, Cs 16. "@" stands for the base.
struct SpkrOutCase {
    const char* name;
    unsigned spkrOut;
    bool stereo;
    int index;
    std::string lines; // after the first line
};

const std::string kFiveOneMono =
    "\t@C.wav for front center channel\n\t@L.wav for front left channel\n\t@R.wav for front right channel\n"
    "\t@Ls.wav for left surround channel\n\t@Rs.wav for right surround channel\n"
    "\t@LFE1.wav for low frequency effects 1 channel\n";

const SpkrOutCase kSpkrOutCases[] = {
    // Another layout than the decoded one: one file per channel of the request, in bit order.
    {"CentreAndFrontMono", 3, false, 0,
     "\t@C.wav for front center channel\n\t@L.wav for front left channel\n\t@R.wav for front right "
     "channel\n"},
    // Its pairs: L R, then the centre alone; "-2" after the base with an index.
    {"CentreAndFrontStereo", 3, true, 2,
     "\t@-2_L_R.wav for front left channel and front right channel\n\t@-2_C_0.wav for front center "
     "channel\n"},
    {"FrontAndSurroundsStereo", 6, true, 0,
     "\t@_L_R.wav for front left channel and front right channel\n"
     "\t@_Ls_Rs.wav for left surround channel and right surround channel\n"},
    // The decoded layout itself, and a surround-only request with Cs: opened as decoded.
    {"AsDecoded", 15, false, 0, kFiveOneMono},
    {"SurroundsAndCs", 4 | 16, false, 0, kFiveOneMono},
    // No request: the decoded channels.
    {"NoRequest", 0, false, 0, kFiveOneMono},
    {"NoRequestStereo", 0, true, 0,
     "\t@_L_R.wav for front left channel and front right channel\n"
     "\t@_C_LFE1.wav for front center channel and low frequency effects 1 channel\n"
     "\t@_Ls_Rs.wav for left surround channel and right surround channel\n"},
};

} // namespace

// The files of a requested speaker layout: names and lines by the request (or by the decoded
// channels when the request is the decoded layout or surround-only with Cs), each at decoded 0's
// rate and width. A mono frame written by channel set reaches the requested files of its masks.
TEST_F(Arrangement, FilesOfARequestedSpeakerLayout) {
    for (const SpkrOutCase& c : kSpkrOutCases) {
        SCOPED_TRACE(c.name);
        CDecLossyEngine handle;
        DecodeCore(handle, 9, 5, 2, 90);
        for (CBufferAudioCh& ch : handle.m_DecBuffer)
            ch.nBitWidth = 24;
        {
            CKTLDecOutput out;
            testing::internal::CaptureStdout();
            const bool opened = out.OpenOutputFilesBySpkrOutActMask(&handle, (base_ + ".ktlhd").c_str(),
                                                                    c.stereo, false, 0, c.spkrOut, c.index);
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      "Decoded audio will be stored in the following files:\n" + Expand(c.lines, base_));
            ASSERT_TRUE(opened);
            for (int k = 0; k < (c.stereo ? 4 : 9); ++k) {
                const CStereo& f = c.stereo ? out.StereoFile(k) : out.MonoFile(k);
                if (!f.IsOpen()) continue;
                EXPECT_EQ(f.GetSampleRate(), 48000) << k;
            }
            if (c.spkrOut == 3 && !c.stereo) {
                PcmBuffers pcm;
                ASSERT_TRUE(out.CreateDecodedMonoPCMAudioBuffer(&handle, pcm.ptr, false, false, 0));
                ASSERT_TRUE(out.WriteMonoPCMOutputFiles(pcm.ptr));
            }
        }
        if (c.spkrOut == 3 && !c.stereo) {
            const char* const labels[3] = {"C", "L", "R"};
            for (int k = 0; k < 3; ++k) {
                const Wav w = ReadWav(base_ + labels[k] + ".wav");
                ASSERT_EQ(w.samples.size(), 1u);
                ASSERT_EQ(w.samples[0].size(), kLen) << labels[k];
                for (unsigned i = 0; i < kLen; ++i)
                    ASSERT_EQ(w.samples[0][i], At(handle.m_DecBuffer[k], i)) << labels[k];
            }
        }
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
}

// The split of a pair mask: its bit count, the lowest bit first, the LFE always second.
TEST(ArrangementPairs, DecomposeStereoChMask) {
    const struct {
        unsigned mask;
        bool ok;
        unsigned count, first, second;
    } cases[] = {{6, true, 2, 2, 4},       {0x21, true, 2, 1, 0x20}, {0x60, true, 2, 0x40, 0x20},
                 {0x20, true, 1, 0, 0x20}, {0x40, true, 1, 0x40, 0}, {0, false, 0, 0, 0},
                 {7, false, 3, 0, 0}};
    for (const auto& c : cases) {
        unsigned count = 9, first = 9, second = 9;
        EXPECT_EQ(CKTLDecOutput::DecomposeStereoChMask(c.mask, count, first, second), c.ok) << c.mask;
        EXPECT_EQ(count, c.count) << c.mask;
        EXPECT_EQ(first, c.first) << c.mask;
        EXPECT_EQ(second, c.second) << c.mask;
    }
    CKTLPCMAudioBuffer* b = KTL_Alloc_PCMAudioBuffer();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->m_pData, nullptr);
    EXPECT_EQ(b->m_nDataSize, 0);
    b->m_nNumSamples = 4, b->m_nNumCh = 2, b->m_nBitWidth = 16;
    EXPECT_TRUE(b->ReallocBuffer());
    EXPECT_EQ(b->m_nBufSize, 16);
    KTL_DeAlloc_PCMAudioBuffer(b);
    KTL_DeAlloc_PCMAudioBuffer(nullptr);
}

namespace {

// Files may grow to `bytes` bytes while the object lives; writes past that fail (EFBIG) instead of
// raising SIGXFSZ.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit r = old_;
        r.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &r) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

  private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
    bool ok_ = false;
};

} // namespace

// Failures return false and throw nothing: no decoder, a layout that does not pair (stereo not
// allowed: nothing opened), a stream decoder without an active asset, a file that cannot be
// created (the writer's message), a write cut short.
TEST_F(Arrangement, FailuresReturnFalseAndThrowNothing) {
    PcmBuffers pcm;
    CKTLPCMAudioBuffer four[4];
    unsigned filled = 0;
    const auto services = [&] {
        CKTLDecOutput out;
        EXPECT_FALSE(out.OpenOutputFiles(nullptr, base_.c_str(), false, false, 0, 0));
        EXPECT_FALSE(out.OpenOutputFilesBySpkrOutActMask(nullptr, base_.c_str(), true, false, 0, 3, 0));
        EXPECT_FALSE(out.OpenMonoOutputFilesByAMODE(nullptr, base_.c_str(), false, 0));
        EXPECT_FALSE(out.CreateDecodedMonoPCMAudioBuffer(nullptr, pcm.ptr, false, false, 0));
        EXPECT_FALSE(out.CreateDecodedStereoPCMAudioBufferByChMask(nullptr, pcm.ptr, false, false, 0));
        EXPECT_EQ(out.CreateDecodedStereoPCMAudioBuffer(nullptr, &four[0], &four[1], &four[2], &four[3],
                                                        false, filled, false),
                  -1);

        // L without R: no stereo output; nothing is opened.
        CDecLossyEngine half;
        for (unsigned k = 0; k < 2; ++k) {
            CBufferAudioCh& ch = half.m_DecBuffer[k];
            ch.ReallocBuffer(kHandLen);
            ch.nNumSamples = kHandLen, ch.nBitWidth = 24, ch.nSampleRate = 48000;
            ch.SetChMask(k == 0 ? 1u : 2u);
        }
        testing::internal::CaptureStdout();
        EXPECT_FALSE(out.OpenOutputFiles(&half, base_.c_str(), true, false, 0, 0));
        EXPECT_FALSE(out.CreateDecodedStereoPCMAudioBufferByChMask(&half, pcm.ptr, false, false, 0));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        for (int k = 0; k < 4; ++k)
            EXPECT_FALSE(out.StereoFile(k).IsOpen());
        EXPECT_TRUE(fs::is_empty(dir_));

        // No active asset: every service of the stream decoder refuses.
        CKTLDecStream idle;
        CBufferAudioCh copies[9];
        CBufferAudioCh* dec[9];
        for (int k = 0; k < 9; ++k)
            dec[k] = &copies[k];
        EXPECT_FALSE(idle.OpenOutputFiles(base_.c_str(), false, false, 0, 0));
        EXPECT_FALSE(idle.OpenOutputFilesBySpkrOutActMask(base_.c_str(), true, false, 0, 3, 0));
        EXPECT_FALSE(idle.GetDecodedAudioBuffer(dec));
        EXPECT_FALSE(idle.CreateDecodedMonoPCMAudioBuffer(pcm.ptr, false, false, 0));
        EXPECT_FALSE(idle.CreateDecodedStereoPCMAudioBuffer(pcm.ptr, false, false, 0));
        EXPECT_FALSE(idle.CreateDecodedMonoPCMAudioBufferByAMODE(pcm.ptr, false, false, 0));

        // A file that cannot be created: the writer's message, false.
        CDecLossyEngine handle;
        DecodeCore(handle, 9, 5, 2, 4);
        const std::string missing = (dir_ / "missing" / "song").string();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(out.OpenOutputFiles(&handle, (missing + ".wav").c_str(), false, false, 0, 0));
        EXPECT_EQ(
            testing::internal::GetCapturedStdout(),
            "Decoded audio will be stored in the following files:\nCStereo::OpenFile: Can not open file " +
                missing + "C.wav.\n");

        // A write cut short: the frame's write fails.
        for (CBufferAudioCh& ch : handle.m_DecBuffer)
            ch.nBitWidth = 24;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(out.OpenOutputFiles(&handle, (base_ + ".wav").c_str(), false, false, 0, 0));
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(out.CreateDecodedMonoPCMAudioBuffer(&handle, pcm.ptr, false, false, 0));
        std::fflush(stdout);
        bool written = true;
        {
            FileSizeLimit limit(1000); // the 44-byte headers fit, a frame of 3072 bytes does not
            ASSERT_TRUE(limit.ok());
            written = out.WriteMonoPCMOutputFiles(pcm.ptr);
        }
        EXPECT_FALSE(written);
        out.CloseOutputFiles();
    };
    EXPECT_NO_THROW(services());
}

// A channel decimated by 2 (96 kHz samples thinned to 48 kHz): with the base-rate flag its file
// opens at 48 kHz and every frame reaches it as every second sample (the buffer carries the rate
// of what it holds); without the flag the file is at 96 kHz with every sample.
TEST_F(Arrangement, DecimatedChannelsReachTheirFilesAtTheBaseRate) {
    for (bool baseRate : {true, false}) {
        SCOPED_TRACE(baseRate ? "base rate" : "full rate");
        CDecLossyEngine handle;
        for (unsigned k = 0; k < 2; ++k) {
            CBufferAudioCh& ch = handle.m_DecBuffer[k];
            ch.ReallocBuffer(kHandLen);
            ch.nNumSamples = kHandLen, ch.nBitWidth = 24, ch.nSampleRate = 96000, ch.nDecimation = 2;
            ch.SetChMask(k == 0 ? 2u : 4u);
        }
        std::vector<int32_t> want[2];
        {
            CKTLDecOutput out;
            testing::internal::CaptureStdout();
            const bool opened = out.OpenOutputFiles(&handle, (base_ + ".wav").c_str(), false, baseRate, 0, 0);
            testing::internal::GetCapturedStdout();
            ASSERT_TRUE(opened);
            EXPECT_EQ(out.MonoFile(0).GetSampleRate(), baseRate ? 48000 : 96000);
            PcmBuffers pcm;
            for (int frame = 0; frame < 2; ++frame) {
                for (unsigned k = 0; k < 2; ++k) {
                    CBufferAudioCh& ch = handle.m_DecBuffer[k];
                    for (unsigned i = 0; i < kHandLen; ++i) {
                        ch.pnSamples[i] = int32_t((k + 1) * 100000 + frame * 1000 + int(i));
                        if (!baseRate || i % 2 == 0) want[k].push_back(ch.pnSamples[i]);
                    }
                }
                ASSERT_TRUE(out.CreateDecodedMonoPCMAudioBuffer(&handle, pcm.ptr, baseRate, false, 0));
                EXPECT_EQ(pcm.pcm[0].m_nSampleRate, baseRate ? 48000 : 96000);
                ASSERT_TRUE(out.WriteMonoPCMOutputFiles(pcm.ptr));
            }
        }
        for (unsigned k = 0; k < 2; ++k) {
            const Wav w = ReadWav(base_ + (k == 0 ? "L.wav" : "R.wav"));
            EXPECT_EQ(w.rate, baseRate ? 48000u : 96000u);
            ASSERT_EQ(w.samples.size(), 1u);
            EXPECT_EQ(w.samples[0], want[k]) << k;
        }
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
}

// Output code 1 opens every file of a 16-bit decode as 24-bit, the first file of arrangement 8
// included, by arrangement and by channel set, mono and stereo.
TEST_F(Arrangement, OutputCodeOneOpensSixteenBitDecodesAsTwentyFourBitFiles) {
    CDecLossyEngine handle;
    DecodeCore(handle, 8, 4, 0, 12);
    for (CBufferAudioCh& ch : handle.m_DecBuffer)
        ch.nBitWidth = 16;
    CKTLDecOutput byArrangement, mono, stereo;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(byArrangement.OpenMonoOutputFilesByAMODE(&handle, (base_ + "a").c_str(), false, 1));
    ASSERT_TRUE(byArrangement.OpenStereoOutputFilesByAMODE(&handle, (base_ + "b").c_str(), false, 1));
    ASSERT_TRUE(mono.OpenOutputFiles(&handle, (base_ + "c.wav").c_str(), false, false, 1, 0));
    ASSERT_TRUE(stereo.OpenOutputFiles(&handle, (base_ + "d.wav").c_str(), true, false, 1, 0));
    testing::internal::GetCapturedStdout();
    int files = 0;
    for (const CKTLDecOutput* out : {&byArrangement, &mono, &stereo}) {
        for (int k = 0; k < 9; ++k) {
            if (out->MonoFile(k).IsOpen()) {
                EXPECT_EQ(out->MonoFile(k).GetBitsPerSample(), 24) << k;
                ++files;
            }
            if (k < 4 && out->StereoFile(k).IsOpen()) {
                EXPECT_EQ(out->StereoFile(k).GetBitsPerSample(), 24) << k;
                ++files;
            }
        }
    }
    EXPECT_EQ(files, 4 + 2 + 4 + 2);                 // L R P Q, Front Srrd, L R Ls Rs, L_R Ls_Rs
    EXPECT_TRUE(byArrangement.MonoFile(0).IsOpen()); // arrangement 8's front left
}
