// Lossy-only core encodes of the encoder decoded to WAV files through the stream decoder's PCM
// output. A 5.1 encode decoded with a stereo down-mix: the files' names, channel counts and
// console lines, and their samples against the down-mix computed here from the built-in stereo
// rows of a C L R Ls Rs source over the same stream decoded without a down-mix. A 6.1 encode (the
// centre surround in XCh behind the 5.1 core): the centre surround in files of its own by channel
// set and by arrangement, every file equal to its decoded channel, and no extended-surround file
// while the decoder down-mixes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "decoder/frontend/DecCmdLine.h"
#include "decoder/frontend/DecOutput.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/PCMAudioBuffer.h"
#include "encoder/KTLEnc.h"
#include "testsupport/core_downmix_reference.h"
#include "testsupport/stream_decode.h"
#include "testsupport/wav_files.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kFrame = 512;
constexpr unsigned kFrames = 24;
// Input tags and speakers in the encoder's configuration: 5.1, then the centre surround of 6.1.
// The tags are the names the legacy ES down-mix matrix uses.
const char* const kTags[7] = {"l", "r", "c", "lfe", "sl", "sr", "es"};
const char* const kSpeakers[7] = {"LEFT",      "RIGHT",      "CENTER",     "LFE_1",
                                  "SRRD_LEFT", "SRRD_RIGHT", "SRRD_CENTER"};

// Lossy-only 5.1 at 48 kHz, 24 bits on DVD-Video: a bare core stream of 512-sample frames. With
// sixOne the centre surround goes in a set of its own folded into the surrounds by the legacy
// ES matrix, so it travels in XCh behind the 5.1 core.
std::string ConfigText(bool sixOne) {
    std::string text = "BEGIN CHSETOBJ main\n";
    for (int c = 0; c < 6; ++c)
        text += std::string(" CHANNEL ") + kTags[c] + " KTL_CHCFG_" + kSpeakers[c] + "\n";
    text +=
        " BITWIDTH = 24\n SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = 1509750\n END LOSSY\nEND CHSETOBJ\n";
    if (sixOne)
        text += "BEGIN CHSETOBJ back\n CHANNEL es KTL_CHCFG_SRRD_CENTER\n DOWNMIX_MATRIX = "
                "KTLES_LEGACY_DM_MATRIX\n"
                " BITWIDTH = 24\n SAMPLERATE = 48000\nEND CHSETOBJ\n";
    return text + "BEGIN PACKAGE\n main\n" + (sixOne ? " back\n" : "") +
           " MEDIA_TYPE = DVDVideo\nEND PACKAGE\n";
}

void Ignore(void*, unsigned, char*) {}

// The bare core stream of a 5.1 (or 6.1) encode of tones at a fifth of full scale, one tone per
// channel (the LFE a low one).
std::vector<char> EncodeCore(bool sixOne) {
    std::vector<char> stream;
    const int channels = sixOne ? 7 : 6;
    CEnc* h = KTLEnc_CreateEncoder(&Ignore);
    std::istringstream cfg(ConfigText(sixOne));
    testing::internal::CaptureStdout();
    const bool ready = KTLEnc_ParseConfigStream(h, &cfg) == 0 && KTLEnc_ValidateConfigStream(h) == 0;
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ready) << KTLEnc_GetLastError(h);
    const double amp = 0.2 * 8388607.0;
    const double freq[7] = {440.0, 660.0, 330.0, 50.0, 880.0, 1210.0, 550.0};
    for (unsigned f = 0; ready && f < kFrames; ++f) {
        for (int c = 0; c < channels; ++c) {
            CSampleBin<int>* bin = KTLEnc_GetDataIn(h, std::string(c < 6 ? "main." : "back.") + kTags[c]);
            EXPECT_NE(bin, nullptr);
            if (bin == nullptr) return {};
            for (unsigned i = 0; i < kFrame; ++i) {
                const double t = double(f * kFrame + i) / 48000.0;
                bin->m_Window.m_pData[i] = int(std::lround(amp * std::sin(2 * M_PI * freq[c] * t)));
            }
        }
        const CBuffer<char>* out = KTLEnc_EncodeFrame(h, f + 1 == kFrames, kFrame);
        EXPECT_NE(out, nullptr) << KTLEnc_GetLastError(h);
        if (out == nullptr) break;
        stream.insert(stream.end(), out->m_pData, out->m_pData + out->m_nuBytesUsed);
    }
    KTLEnc_DestroyEncoder(h);
    return stream;
}

// A core stream of the encoder in a folder of its own, decoded to files.
class PcmCoreFiles : public testing::Test {
  protected:
    void Make(bool sixOne) {
        dir_ = fs::temp_directory_path() / ("ktl_pcmdmix_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        stream_ = (dir_ / "core.cpt").string();
        const std::vector<char> bytes = EncodeCore(sixOne);
        ASSERT_FALSE(bytes.empty());
        std::ofstream(stream_, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Decodes the stream with options cfg: the lines of the opening (by channel set with
    // byArrangement false, else by arrangement) and the frames.
    std::string Decode(const CKTLDecConfig& cfg, const std::string& out, bool stereo, bool byArrangement,
                       unsigned& frames) {
        CKTLDecStream s;
        CKTLDecConfig options = cfg;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(s.KTLDecodeInit(&options, stream_.c_str()));
        wavfiles::PcmBuffers buffers;
        CKTLPCMAudioBuffer** bufs = buffers.ptr;
        CKTLDecOutput output; // the arrangement forms, on the first active asset's decoder
        CKTLDecHdl* asset = nullptr;
        std::string opened;
        frames = 0;
        filled_ = 0;
        while (s.KTLDecodeFrame()) {
            if (frames++ == 0) {
                asset = s.GetFirstActiveAsset();
                testing::internal::GetCapturedStdout();
                testing::internal::CaptureStdout();
                if (!byArrangement)
                    EXPECT_TRUE(s.OpenOutputFiles(out.c_str(), stereo, true, 0, 0));
                else if (stereo)
                    EXPECT_TRUE(output.OpenStereoOutputFilesByAMODE(asset, out.c_str(), true, 0));
                else
                    EXPECT_TRUE(output.OpenMonoOutputFilesByAMODE(asset, out.c_str(), true, 0));
                opened = testing::internal::GetCapturedStdout();
                testing::internal::CaptureStdout();
            }
            if (byArrangement && stereo) {
                unsigned filled = 0;
                EXPECT_GT(output.CreateDecodedStereoPCMAudioBuffer(asset, bufs[0], bufs[1], bufs[2], bufs[3],
                                                                   true, filled, false),
                          0);
                filled_ |= filled;
                EXPECT_TRUE(output.WriteStereoPCMOutputFiles(bufs));
            } else if (byArrangement) {
                EXPECT_TRUE(output.CreateDecodedMonoPCMAudioBufferByAMODE(asset, bufs, true, false, 0));
                EXPECT_TRUE(output.WriteMonoPCMOutputFiles(bufs));
            } else if (stereo) {
                EXPECT_TRUE(s.CreateDecodedStereoPCMAudioBuffer(bufs, true, false, 0));
                EXPECT_TRUE(s.WriteStereoPCMOutputFiles(bufs));
            } else {
                EXPECT_TRUE(s.CreateDecodedMonoPCMAudioBuffer(bufs, true, false, 0));
                EXPECT_TRUE(s.WriteMonoPCMOutputFiles(bufs));
            }
        }
        s.CloseOutputFiles();
        output.CloseOutputFiles();
        testing::internal::GetCapturedStdout();
        return opened;
    }

    // The stereo down-mix of the stream decoded without one (dmixref::StereoOfThreeTwo): the
    // decoded channels of a C L R Ls Rs core are buffers 0..4, the LFE buffer 8; the level is
    // 0.5 when the LFE is mixed in.
    std::vector<std::vector<double>> ReferenceMix(int32_t level = dmixref::kLevelLFEMixed) {
        std::string out;
        const auto frames = streammaker::DecodeFrames(stream_, 9, out);
        return dmixref::StereoOfThreeTwo(frames, {0, 1, 2, 3, 4, 8}, level);
    }

    fs::path dir_;
    std::string stream_;
    unsigned filled_ = 0; // the stereo buffers the arrangement fills set, over all frames
};

class PcmDownMix : public PcmCoreFiles {
  protected:
    void SetUp() override { Make(false); }
};

void ExpectMix(const std::vector<int32_t>& got, const std::vector<double>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double peak = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(double(got[i]), want[i], 3.0) << what << " sample " << i;
        peak = std::max(peak, std::fabs(want[i]));
    }
    EXPECT_GT(peak, 0.1 * 8388608.0) << what << ": the mix carries the tones";
}

} // namespace

TEST_F(PcmDownMix, StereoDownMixOfAFiveOneCoreIsOnePairFromTheBuiltInRows) {
    const std::vector<std::vector<double>> mix = ReferenceMix();
    unsigned frames = 0;
    const std::string base = (dir_ / "out").string();
    const std::string lines = Decode(dmixref::StereoDownMixOptions(), base + ".wav", true, false, frames);
    EXPECT_GT(frames, kFrames / 2);
    EXPECT_EQ(mix[0].size(), size_t(frames) * kFrame);
    EXPECT_EQ(lines, "Decoded audio will be stored in the following files:\n\t" + base +
                         "_L_R.wav for front left channel and front right channel\n");
    const wavfiles::Wav w = wavfiles::ReadWav(base + "_L_R.wav");
    EXPECT_EQ(w.channels, 2u);
    EXPECT_EQ(w.rate, 48000u);
    EXPECT_EQ(w.bits, 24u);
    ASSERT_EQ(w.samples.size(), 2u);
    ExpectMix(w.samples[0], mix[0], "left");
    ExpectMix(w.samples[1], mix[1], "right");
    for (const char* gone : {"_C_LFE1.wav", "_Ls_Rs.wav"})
        EXPECT_FALSE(fs::exists(base + gone)) << gone;
}

TEST_F(PcmDownMix, MonoFilesOfTheDownMixAreItsTwoChannels) {
    const std::vector<std::vector<double>> mix = ReferenceMix();
    unsigned frames = 0;
    const std::string base = (dir_ / "song").string();
    const std::string lines = Decode(dmixref::StereoDownMixOptions(), base + ".wav", false, false, frames);
    EXPECT_EQ(lines, "Decoded audio will be stored in the following files:\n\t" + base +
                         "L.wav for front left channel\n\t" + base + "R.wav for front right channel\n");
    const char* const names[2] = {"L.wav", "R.wav"};
    for (int c = 0; c < 2; ++c) {
        const wavfiles::Wav w = wavfiles::ReadWav(base + names[c]);
        EXPECT_EQ(w.channels, 1u);
        ASSERT_EQ(w.samples.size(), 1u);
        ExpectMix(w.samples[0], mix[size_t(c)], names[c]);
    }
    for (const char* gone : {"C.wav", "Ls.wav", "Rs.wav", "LFE1.wav"})
        EXPECT_FALSE(fs::exists(base + gone)) << gone;
}

// The files named by arrangement carry "_DwnMix_" while the decoder down-mixes: the front pair
// of arrangement 2 (stereo), or its L and R (mono); without a down-mix the same stream opens
// the five-channel arrangement's files under the plain base.
TEST_F(PcmDownMix, FilesByArrangementAreNamedAsTheDownMix) {
    const std::vector<std::vector<double>> mix = ReferenceMix();
    unsigned frames = 0;
    const std::string base = (dir_ / "a").string();
    EXPECT_EQ(Decode(dmixref::StereoDownMixOptions(), base, true, true, frames),
              "Decoded audio will be stored in the following files:\n\t" + base +
                  "_DwnMix_Front.wav for front L/R channels\n");
    EXPECT_EQ(filled_, 1u); // the front pair only: no centre, LFE or surrounds remain
    const wavfiles::Wav front = wavfiles::ReadWav(base + "_DwnMix_Front.wav");
    EXPECT_EQ(front.channels, 2u);
    ASSERT_EQ(front.samples.size(), 2u);
    ExpectMix(front.samples[0], mix[0], "front left");
    ExpectMix(front.samples[1], mix[1], "front right");

    const std::string mono = (dir_ / "m").string();
    EXPECT_EQ(Decode(dmixref::StereoDownMixOptions(), mono, false, true, frames),
              "Decoded audio will be stored in the following files:\n\t" + mono +
                  "_DwnMix_L.wav for front L channel\n\t" + mono + "_DwnMix_R.wav for front R channel\n");
    const wavfiles::Wav right = wavfiles::ReadWav(mono + "_DwnMix_R.wav");
    ASSERT_EQ(right.samples.size(), 1u);
    ExpectMix(right.samples[0], mix[1], "mono right");

    const std::string plain = (dir_ / "p").string();
    EXPECT_EQ(Decode(CKTLDecConfig{}, plain, true, true, frames),
              "Decoded audio will be stored in the following files:\n\t" + plain +
                  "Front.wav for front L/R channels\n\t" + plain + "Srrd.wav for rear L/R channels\n\t" +
                  plain + "CntLFE.wav for center/LFE channels\n");
    EXPECT_EQ(filled_, 7u);
}

// With analog compensation ("--AnalogComp") a stereo down-mix of the 3/2 core takes the analog
// level of the table (13566 from 3/2 to stereo), scaled for the mixed-in LFE to
// (13566 x 23193 + 2^14) >> 15, in place of 0.5; the decoded pair follows the rows at that level.
TEST_F(PcmDownMix, AnalogCompensationTakesTheTableLevel) {
    const int32_t level = int32_t((int64_t(13566) * 23193 + (1 << 14)) >> 15);
    CKTLDecConfig cfg = dmixref::StereoDownMixOptions();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(KTLDecParseCmdLine("--AnalogComp", &cfg));
    testing::internal::GetCapturedStdout();
    dmixref::ExpectStereoDownMixOfTheFullDecode(stream_, 0, cfg, level);
}

namespace {

class PcmSixOne : public PcmCoreFiles {
  protected:
    void SetUp() override {
        Make(true);
        std::string out;
        frames_ = streammaker::DecodeFrames(stream_, 9, out);
        ASSERT_GT(frames_.size(), size_t(kFrames / 2));
    }

    // Decoded channel k (buffer k of the first asset's decoder) of the stream decoded alone, frame
    // after frame.
    std::vector<int32_t> Decoded(int k) const {
        std::vector<int32_t> v;
        for (const auto& f : frames_)
            v.insert(v.end(), f[size_t(k)].begin(), f[size_t(k)].end());
        return v;
    }

    // The files' contents: each named file (after the base) holds its decoded channels, left and
    // right for a stereo file (-1: silence), at 48 kHz and 24 bits.
    void ExpectFiles(const std::string& base, const std::vector<std::tuple<std::string, int, int>>& files,
                     bool stereo) const {
        for (const auto& [name, left, right] : files) {
            const wavfiles::Wav w = wavfiles::ReadWav(base + name);
            EXPECT_EQ(w.channels, stereo ? 2u : 1u) << name;
            EXPECT_EQ(w.rate, 48000u) << name;
            EXPECT_EQ(w.bits, 24u) << name;
            ASSERT_EQ(w.samples.size(), stereo ? 2u : 1u) << name;
            EXPECT_EQ(w.samples[0], Decoded(left)) << name;
            if (stereo) {
                const std::vector<int32_t> want =
                    right < 0 ? std::vector<int32_t>(w.samples[0].size(), 0) : Decoded(right);
                EXPECT_EQ(w.samples[1], want) << name;
            }
        }
    }

    std::vector<std::vector<std::vector<int32_t>>> frames_;
};

constexpr int kSilent = -1;

// Decoded buffers of the 6.1 core: C L R Ls Rs in 0..4, the centre surround (XCh) in 5, the LFE
// in 8.
constexpr int kCs = 5, kLFEBuffer = 8;

} // namespace

// The centre surround decoded from XCh is a seventh channel: a mono file of its own, and a stereo
// file beside silence after the three pairs of 5.1.
TEST_F(PcmSixOne, ChannelSetFilesCarryTheCentreSurround) {
    const std::vector<int32_t> cs = Decoded(kCs);
    ASSERT_EQ(cs.size(), frames_.size() * kFrame);
    EXPECT_GT(*std::max_element(cs.begin(), cs.end()), int32_t(0.1 * 8388608.0))
        << "the centre surround's tone";
    unsigned frames = 0;
    const std::string base = (dir_ / "song").string();
    EXPECT_EQ(Decode(CKTLDecConfig{}, base + ".wav", false, false, frames),
              "Decoded audio will be stored in the following files:\n\t" + base +
                  "C.wav for front center channel\n\t" + base + "L.wav for front left channel\n\t" + base +
                  "R.wav for front right channel\n\t" + base + "Ls.wav for left surround channel\n\t" + base +
                  "Rs.wav for right surround channel\n\t" + base + "Cs.wav for center surround channel\n\t" +
                  base + "LFE1.wav for low frequency effects 1 channel\n");
    EXPECT_EQ(frames, frames_.size());
    ExpectFiles(base,
                {{"C.wav", 0, 0},
                 {"L.wav", 1, 0},
                 {"R.wav", 2, 0},
                 {"Ls.wav", 3, 0},
                 {"Rs.wav", 4, 0},
                 {"Cs.wav", kCs, 0},
                 {"LFE1.wav", kLFEBuffer, 0}},
                false);

    EXPECT_EQ(Decode(CKTLDecConfig{}, base + ".cpt", true, false, frames),
              "Decoded audio will be stored in the following files:\n\t" + base +
                  "_L_R.wav for front left channel and front right channel\n\t" + base +
                  "_C_LFE1.wav for front center channel and low frequency effects 1 channel\n\t" + base +
                  "_Ls_Rs.wav for left surround channel and right surround channel\n\t" + base +
                  "_Cs_0.wav for center surround channel\n");
    ExpectFiles(base,
                {{"_L_R.wav", 1, 2},
                 {"_C_LFE1.wav", 0, kLFEBuffer},
                 {"_Ls_Rs.wav", 3, 4},
                 {"_Cs_0.wav", kCs, kSilent}},
                true);
}

// By arrangement (5.1 with an LFE, one extended-surround channel): the mono files of the
// arrangement, the LFE file, then the "S1" file from decoded 5; the stereo front, surround and
// centre/LFE files, then the "ES" file of decoded 5 and 6 (empty here: silence on the right).
TEST_F(PcmSixOne, ArrangementFilesAddTheExtendedSurround) {
    unsigned frames = 0;
    const std::string mono = (dir_ / "m").string();
    EXPECT_EQ(Decode(CKTLDecConfig{}, mono, false, true, frames),
              "Decoded audio will be stored in the following files:\n\t" + mono +
                  "L.wav for front L channel\n\t" + mono + "R.wav for front R channel\n\t" + mono +
                  "P.wav for rear L channel\n\t" + mono + "Q.wav for rear R channel\n\t" + mono +
                  "C.wav for center channel\n\t" + mono + "B.wav for LFE channel\n\t" + mono +
                  "S1.wav for ES S1 channel\n");
    ExpectFiles(mono,
                {{"L.wav", 1, 0},
                 {"R.wav", 2, 0},
                 {"P.wav", 3, 0},
                 {"Q.wav", 4, 0},
                 {"C.wav", 0, 0},
                 {"B.wav", kLFEBuffer, 0},
                 {"S1.wav", kCs, 0}},
                false);

    const std::string stereo = (dir_ / "s").string();
    EXPECT_EQ(Decode(CKTLDecConfig{}, stereo, true, true, frames),
              "Decoded audio will be stored in the following files:\n\t" + stereo +
                  "Front.wav for front L/R channels\n\t" + stereo + "Srrd.wav for rear L/R channels\n\t" +
                  stereo + "CntLFE.wav for center/LFE channels\n\t" + stereo +
                  "ES.wav      for ES    L/R channels\n");
    EXPECT_EQ(filled_, 15u);
    ExpectFiles(
        stereo,
        {{"Front.wav", 1, 2}, {"Srrd.wav", 3, 4}, {"CntLFE.wav", 0, kLFEBuffer}, {"ES.wav", kCs, kSilent}},
        true);
}

// While the decoder down-mixes there is no extended-surround file: a stereo down-mix of the 6.1
// stream opens the down-mix's front pair alone; the down-mix decode mode alone, on a frame decoded
// without a down-mix, names the files as a down-mix and leaves the S1 and ES files out.
TEST_F(PcmSixOne, NoExtendedSurroundFileWhileTheDecoderDownMixes) {
    unsigned frames = 0;
    const std::string a = (dir_ / "a").string();
    EXPECT_EQ(Decode(dmixref::StereoDownMixOptions(), a, true, true, frames),
              "Decoded audio will be stored in the following files:\n\t" + a +
                  "_DwnMix_Front.wav for front L/R channels\n");
    EXPECT_EQ(filled_, 1u);
    EXPECT_EQ(Decode(dmixref::StereoDownMixOptions(), a, false, true, frames),
              "Decoded audio will be stored in the following files:\n\t" + a +
                  "_DwnMix_L.wav for front L channel\n\t" + a + "_DwnMix_R.wav for front R channel\n");

    CKTLDecStream s;
    CKTLDecConfig cfg;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(s.KTLDecodeInit(&cfg, stream_.c_str()));
    ASSERT_TRUE(s.KTLDecodeFrame());
    testing::internal::GetCapturedStdout();
    CKTLDecEngine* asset = s.GetFirstActiveAsset();
    ASSERT_NE(asset, nullptr);
    asset->m_pLossyEngine->SetDecodeMode(DECMODE_DOWNMIX, true);
    const std::string b = (dir_ / "b").string();
    CKTLDecOutput out;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(out.OpenMonoOutputFilesByAMODE(asset, b.c_str(), false, 0));
    EXPECT_TRUE(out.OpenStereoOutputFilesByAMODE(asset, b.c_str(), false, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Decoded audio will be stored in the following files:\n\t" + b +
                  "_DwnMix_L.wav for front L channel\n\t" + b + "_DwnMix_R.wav for front R channel\n\t" + b +
                  "_DwnMix_P.wav for rear L channel\n\t" + b + "_DwnMix_Q.wav for rear R channel\n\t" + b +
                  "_DwnMix_C.wav for center channel\n\t" + b +
                  "_DwnMix_B.wav for LFE channel\n"
                  "Decoded audio will be stored in the following files:\n\t" +
                  b + "_DwnMix_Front.wav for front L/R channels\n\t" + b +
                  "_DwnMix_Srrd.wav for rear L/R channels\n\t" + b +
                  "_DwnMix_CntLFE.wav for center/LFE channels\n");
    wavfiles::PcmBuffers pcm;
    ASSERT_TRUE(out.CreateDecodedMonoPCMAudioBufferByAMODE(asset, pcm.ptr, false, false, 0));
    EXPECT_EQ(pcm.pcm[6].m_nDataSize, 0); // no S1 buffer after the LFE's
    CKTLPCMAudioBuffer four[4];
    unsigned filled = 0;
    EXPECT_GT(out.CreateDecodedStereoPCMAudioBuffer(asset, &four[0], &four[1], &four[2], &four[3], false,
                                                    filled, false),
              0);
    EXPECT_EQ(filled, 7u);
    EXPECT_EQ(four[3].m_nDataSize, 0);
    out.CloseOutputFiles();
    EXPECT_FALSE(fs::exists(b + "_DwnMix_S1.wav"));
    EXPECT_FALSE(fs::exists(b + "_DwnMix_ES.wav"));
}

// The lossy handle's interleavers write at the core's output word length (24 before a frame).
TEST(LossyHandleWriters, InterleaveAtTheOutputWordLength) {
    CDecLossyEngine handle;
    int left[2] = {0x123456, -2}, right[2] = {0x654321, 1};
    unsigned char out[12];
    EXPECT_EQ(handle.WriteDecodedAudioStereoBuffer(out, 2, left, right), 12);
    EXPECT_EQ(
        std::vector<unsigned char>(out, out + 12),
        (std::vector<unsigned char>{0x56, 0x34, 0x12, 0x21, 0x43, 0x65, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 0x00}));
    std::fill(out, out + 12, 0xAA);
    EXPECT_EQ(handle.WriteDecodedAudioMonoBuffer(out, 3, nullptr), 9);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 12),
              (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xAA, 0xAA}));
}
