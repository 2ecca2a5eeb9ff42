// Lossless 5.1 with its stereo down-mix embedded (EMBED_STEREO: L R in the first set, C Ls Rs
// LFE in the second, mixed into the pair) over a lossy core that codes the stereo set alone,
// encoded through the encoder interface and decoded by our own decoder: the whole decode is the
// input exactly after the container's codec delay, and the stream verifies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "decoder/frontend/tests/stream_decode.h"
#include "decoder/frontend/tests/stream_maker.h"
#include "encoder/tests/CoreLosslessStream.h"
#include "encoder/tests/EncodeForDecoder.h"
#include "streamformat/KTLHDFile.h"
#include "streamverify/tests/verify_run.h"

namespace {

using streammaker::Bytes;
using streammaker::TempStream;

constexpr unsigned kRate = 48000, kSamples = 24 * 512 + 77;
// Input channel order: L R (the stereo set), C Ls Rs LFE (the set mixed into it).
constexpr double kHz[6] = {500, 700, 1100, 1300, 1700, 60};

int32_t Tone(unsigned c, unsigned i)
{
    return int32_t(std::lround(0.2 * 8388607.0 * std::sin(2 * M_PI * kHz[c] * double(i) / kRate)));
}

// L takes L, C and Ls; R takes R, C and Rs; each at -3 dB with its row scaled by -3 dB.
std::string EmbeddedStereoConfig(const std::string& bitRate)
{
    return "BEGIN CHSETOBJ front\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n BITWIDTH = 24\n"
           " SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = " +
           bitRate +
           "\n END LOSSY\n BEGIN LOSSLESS\n  EMBED_STEREO\n END LOSSLESS\nEND CHSETOBJ\n"
           "BEGIN CHSETOBJ back\n CHANNEL C KTL_CHCFG_CENTER\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n"
           " CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n CHANNEL LFE KTL_CHCFG_LFE_1\n BITWIDTH = 24\n SAMPLERATE = 48000\n"
           " DOWNMIX_MATRIX = Stereo\nEND CHSETOBJ\n"
           "BEGIN MATRIX Stereo\nINPUT C Ls Rs LFE\nL = 3.0 3.0 3.0 INF INF\nR = 3.0 3.0 INF 3.0 INF\nEND MATRIX\n"
           "BEGIN PACKAGE\n front\n back\n MEDIA_TYPE = BD\nEND PACKAGE\n";
}

uint32_t CodecDelay(const std::string& path)
{
    CKTLHDFile hd;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    const bool ok = hd.ReadFile(f);
    std::fclose(f);
    return ok && hd.GetAudioPresHdr(0) != nullptr ? hd.GetAudioPresHdr(0)->nCodecDelay : 0;
}

struct StereoCoreCase {
    const char* name;
    const char* bitRate;
    unsigned coreBytes;  // bytes of each core frame, worked from the rate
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
TEST_P(EmbeddedStereoCore, EncodesAtTheStereoRateAndDecodesExactly)
{
    const StereoCoreCase& k = GetParam();
    const encfordec::Encoded e = encfordec::Encode(EmbeddedStereoConfig(k.bitRate), 6, kSamples, Tone);
    ASSERT_FALSE(e.stream.empty());
    const std::vector<size_t> cores = corell::CoreFrameOffsets(e.stream, k.coreBytes);
    ASSERT_GE(cores.size(), size_t(kSamples / 512));
    const std::vector<uint32_t> original = corell::OriginalChannelsPerFrame(e.stream, k.coreBytes, 6);
    ASSERT_GE(original.size(), cores.size() - 2);
    for (size_t f = 2; f + 1 < original.size(); ++f) EXPECT_EQ(original[f], 0x3Cu) << "frame " << f;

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
                         [](const ::testing::TestParamInfo<StereoCoreCase>& i) { return std::string(i.param.name); });

}  // namespace
