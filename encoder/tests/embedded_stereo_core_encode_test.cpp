// Lossless 5.1 with its stereo down-mix embedded (EMBED_STEREO: L R in the first set, C Ls Rs
// LFE in the second, mixed into the pair) over a lossy core that codes the stereo set alone,
// and 6.1 ES with a third set (the centre surround) nested over those, encoded through the
// encoder interface and decoded by our own decoder: the whole decode is the input exactly after
// the container's codec delay, and the stream verifies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "decoder/engine/DecConfig.h"
#include "encoder/tests/EncodeForDecoder.h"
#include "streamformat/KTLHDFile.h"
#include "testsupport/CoreFrameReader.h"
#include "testsupport/CoreLosslessStream.h"
#include "testsupport/stream_decode.h"
#include "testsupport/stream_maker.h"
#include "testsupport/verify_run.h"

namespace {

using streammaker::Bytes;
using streammaker::TempStream;

constexpr unsigned kRate = 48000, kSamples = 24 * 512 + 77;
// Input channel order: L R (the stereo set), C Ls Rs LFE (the set mixed into it).
constexpr double kHz[6] = {500, 700, 1100, 1300, 1700, 60};

int32_t Tone(unsigned c, unsigned i) {
    return int32_t(std::lround(0.2 * 8388607.0 * std::sin(2 * M_PI * kHz[c] * double(i) / kRate)));
}

// L takes L, C and Ls; R takes R, C and Rs; each at -3 dB with its row scaled by -3 dB.
std::string EmbeddedStereoConfig(const std::string& bitRate) {
    return "BEGIN CHSETOBJ front\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n BITWIDTH = 24\n"
           " SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = " +
           bitRate +
           "\n END LOSSY\n BEGIN LOSSLESS\n  EMBED_STEREO\n END LOSSLESS\nEND CHSETOBJ\n"
           "BEGIN CHSETOBJ back\n CHANNEL C KTL_CHCFG_CENTER\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n"
           " CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n CHANNEL LFE KTL_CHCFG_LFE_1\n BITWIDTH = 24\n SAMPLERATE = "
           "48000\n"
           " DOWNMIX_MATRIX = Stereo\nEND CHSETOBJ\n"
           "BEGIN MATRIX Stereo\nINPUT C Ls Rs LFE\nL = 3.0 3.0 3.0 INF INF\nR = 3.0 3.0 INF 3.0 INF\nEND "
           "MATRIX\n"
           "BEGIN PACKAGE\n front\n back\n MEDIA_TYPE = BD\nEND PACKAGE\n";
}

uint32_t CodecDelay(const std::string& path) {
    CKTLHDFile hd;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    const bool ok = hd.ReadFile(f);
    std::fclose(f);
    return ok && hd.GetAudioPresHdr(0) != nullptr ? hd.GetAudioPresHdr(0)->nCodecDelay : 0;
}

// The PCMR field of the core frame at `at`: 6 is 24 bits, 5 is 24 bits with the ES flag.
int CorePcmr(const Bytes& stream, size_t at) {
    std::vector<uint8_t> bits;
    for (size_t i = at; i < stream.size() && i < at + 4096; ++i)
        for (int b = 7; b >= 0; --b)
            bits.push_back(uint8_t((stream[i] >> b) & 1));
    return packtest::ReadCoreFrame(bits, 0).pcmr;
}

struct StereoCoreCase {
    const char* name;
    const char* bitRate;
    unsigned coreBytes; // bytes of each core frame, worked from the rate
};

class EmbeddedStereoCore : public ::testing::TestWithParam<StereoCoreCase> {};

// The core's rate is divided over the two channels it codes: 384 kbit/s is 192 kbit/s a
// channel, above the 126 kbit/s floor of a Blu-ray core at up to 768 kbit/s (76 + 50); over the
// five channels of the asset's 3/2 layout it would be 76.8, below that layout's 151 (76 + 75),
// and the encode would be refused. Each core frame is rate x 512 / 48000 / 8 bytes, a multiple of
// 4 and at most 2013: 512 at 384 kbit/s; 1509750 takes the rate group of 1536 kbit/s, 2048 bytes,
// capped to 2012. The pair is coded against the core in the lossless frames from the third on
// (the first two hold the input's start behind the core's delay), the other four channels as
// original audio.
TEST_P(EmbeddedStereoCore, EncodesAtTheStereoRateAndDecodesExactly) {
    const StereoCoreCase& k = GetParam();
    const encfordec::Encoded e = encfordec::Encode(EmbeddedStereoConfig(k.bitRate), 6, kSamples, Tone);
    ASSERT_FALSE(e.stream.empty());
    const std::vector<size_t> cores = corell::CoreFrameOffsets(e.stream, k.coreBytes);
    ASSERT_GE(cores.size(), size_t(kSamples / 512));
    EXPECT_EQ(CorePcmr(e.stream, cores[0]), 6); // 24 bits; no centre surround, no ES flag
    const std::vector<uint32_t> original = corell::OriginalChannelsPerFrame(e.stream, k.coreBytes, 6);
    ASSERT_GE(original.size(), cores.size() - 2);
    for (size_t f = 2; f + 1 < original.size(); ++f)
        EXPECT_EQ(original[f], 0x3Cu) << "frame " << f;

    TempStream file(e.Container(), ".ktlhd");
    const uint32_t delay = CodecDelay(file.path());
    EXPECT_GT(delay, 0u);
    std::string log;
    const auto frames = streammaker::DecodeFrames(file.path(), 6, log);
    ASSERT_EQ(frames.size(), cores.size()) << log;
    // The decoder's buffers are the lossless channels in their order: L R C Ls Rs LFE.
    for (unsigned c = 0; c < 6; ++c) {
        size_t i = 0;
        for (const auto& f : frames)
            for (int32_t v : f[c]) {
                const int32_t want = i < delay || i >= delay + kSamples ? 0 : Tone(c, unsigned(i - delay));
                ASSERT_EQ(v, want) << "channel " << c << " sample " << i;
                ++i;
            }
        EXPECT_GE(i, size_t(kSamples + delay));
    }
    const VerifyRun verified = RunStreamVerify(file.path());
    EXPECT_EQ(verified.status, 0) << verified.out;
}

INSTANTIATE_TEST_SUITE_P(Table, EmbeddedStereoCore,
                         ::testing::Values(StereoCoreCase{"At384", "384000", 512},
                                           StereoCoreCase{"At1509", "1509750", 2012}),
                         [](const ::testing::TestParamInfo<StereoCoreCase>& i) {
                             return std::string(i.param.name);
                         });

// 6.1 ES carried as an embedded stereo: L R in the first set (the core's pair), C Ls Rs LFE in
// the second, mixed into the pair by its matrix, and the centre surround in a third set with the
// legacy ES matrix (at -3 dB into both surrounds, every row scale 0 dB). XCh follows a 3/2 core
// only, and the core beneath embedded stereo codes the stereo set: the centre surround travels
// in the lossless stream, and its down-mix is embedded through the second set into the pair.
// Input channel order: l r (first set), c sl sr lfe (second), es (third).
constexpr double kSixOneHz[7] = {500, 700, 1100, 1300, 1700, 60, 1900};

int32_t SixOneTone(unsigned c, unsigned i) {
    return int32_t(std::lround(0.15 * 8388607.0 * std::sin(2 * M_PI * kSixOneHz[c] * double(i) / kRate)));
}

std::string SixOneEmbeddedStereoConfig() {
    return "BEGIN CHSETOBJ front\n CHANNEL l KTL_CHCFG_LEFT\n CHANNEL r KTL_CHCFG_RIGHT\n BITWIDTH = 24\n"
           " SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = 1509750\n END LOSSY\n BEGIN LOSSLESS\n  "
           "EMBED_STEREO\n"
           " END LOSSLESS\nEND CHSETOBJ\n"
           "BEGIN CHSETOBJ back\n CHANNEL c KTL_CHCFG_CENTER\n CHANNEL sl KTL_CHCFG_SRRD_LEFT\n"
           " CHANNEL sr KTL_CHCFG_SRRD_RIGHT\n CHANNEL lfe KTL_CHCFG_LFE_1\n BITWIDTH = 24\n SAMPLERATE = "
           "48000\n"
           " DOWNMIX_MATRIX = Stereo\nEND CHSETOBJ\n"
           "BEGIN CHSETOBJ es\n CHANNEL es KTL_CHCFG_SRRD_CENTER\n BITWIDTH = 24\n SAMPLERATE = 48000\n"
           " DOWNMIX_MATRIX = KTLES_LEGACY_DM_MATRIX\nEND CHSETOBJ\n"
           "BEGIN MATRIX Stereo\nINPUT c sl sr lfe\nl = 3.0 3.0 3.0 INF INF\nr = 3.0 3.0 INF 3.0 INF\nEND "
           "MATRIX\n"
           "BEGIN PACKAGE\n front\n back\n es\n MEDIA_TYPE = BD\nEND PACKAGE\n";
}

// Amplitude of the tone of `hz` in x[from, from + n) (n a whole number of its periods).
double ToneAmplitude(const std::vector<int32_t>& x, size_t from, size_t n, double hz) {
    double s = 0, c = 0;
    for (size_t i = 0; i < n; ++i) {
        const double w = 2 * M_PI * hz * double(i) / kRate;
        s += double(x[from + i]) * std::sin(w);
        c += double(x[from + i]) * std::cos(w);
    }
    return 2.0 * std::sqrt(s * s + c * c) / double(n);
}

// The whole decode is the input exactly, and the stream verifies. The core alone is two
// channels: the down-mix as the matrices nest it, worked from them: L' = sL (L + gC + gLs') with
// Ls' = Ls + e Cs, each gain and row scale -3 dB (0.708) and e the legacy -3 dB, so L, C and Ls
// at 0.708 and Cs at 0.708 x 0.708 = 0.501 of their input in L, likewise R, C, Rs and Cs in R,
// the LFE and the other side in neither.
TEST(EmbeddedStereoCoreSixOne, TheCentreSurroundsDownMixReachesTheStereoCoreThroughTheSecondSet) {
    constexpr unsigned samples = 48000;
    const encfordec::Encoded e = encfordec::Encode(SixOneEmbeddedStereoConfig(), 7, samples, SixOneTone);
    ASSERT_FALSE(e.stream.empty());
    // The ES flag follows the centre-surround set coded discretely beside the core (in the
    // lossless stream), whatever layout the core itself codes: the stereo core says PCMR 5, 24
    // bits with ES, where the 5.1 encode above says 6.
    const std::vector<size_t> cores = corell::CoreFrameOffsets(e.stream, 2012);
    ASSERT_FALSE(cores.empty());
    EXPECT_EQ(CorePcmr(e.stream, cores[0]), 5);
    TempStream file(e.Container(), ".ktlhd");
    const uint32_t delay = CodecDelay(file.path());
    EXPECT_GT(delay, 0u);
    std::string log;
    const auto frames = streammaker::DecodeFrames(file.path(), 7, log);
    ASSERT_GE(frames.size(), size_t(samples / 512)) << log;
    for (unsigned c = 0; c < 7; ++c) {
        size_t i = 0;
        for (const auto& f : frames)
            for (int32_t v : f[c]) {
                const int32_t want =
                    i < delay || i >= delay + samples ? 0 : SixOneTone(c, unsigned(i - delay));
                ASSERT_EQ(v, want) << "channel " << c << " sample " << i;
                ++i;
            }
        EXPECT_GE(i, size_t(samples + delay));
    }
    const VerifyRun verified = RunStreamVerify(file.path());
    EXPECT_EQ(verified.status, 0) << verified.out;

    CKTLDecConfig coreOnly;
    coreOnly.SetSpecialDecodeMode(KTLDEC_SPECIAL_ONLY_CORE, true);
    const auto decoded = streammaker::DecodeFrames(file.path(), 3, log, &coreOnly);
    ASSERT_GE(decoded.size(), size_t(samples / 512)) << log;
    std::vector<int32_t> core[2];
    for (const auto& f : decoded)
        for (unsigned o = 0; o < 2; ++o)
            core[o].insert(core[o].end(), f[o].begin(), f[o].end());
    for (const auto& f : decoded)
        for (int32_t v : f[2])
            ASSERT_EQ(v, 0) << "a third core channel";
    const double g = std::pow(10.0, -3.0 / 20.0), amp = 0.15 * 8388607.0;
    // Gain of input c (l r c sl sr lfe es) in output o (L, R).
    const double want[2][7] = {{g, 0, g, g, 0, 0, g * g}, {0, g, g, 0, g, 0, g * g}};
    for (unsigned o = 0; o < 2; ++o)
        for (unsigned c = 0; c < 7; ++c) {
            // A stretch of 9600 samples (whole periods of every tone) well past the delay.
            const double got = ToneAmplitude(core[o], 24000, 9600, kSixOneHz[c]) / amp;
            if (want[o][c] > 0)
                EXPECT_NEAR(got / want[o][c], 1.0, 0.03) << "input " << c << " in output " << o;
            else
                EXPECT_LT(got, 0.001) << "input " << c << " in output " << o;
        }
}

} // namespace
