// Decoder options proven by what they do to the decoded audio of our own encodes.
// - The LFE mix gain (-l0, the default, and -l1) in a stereo down-mix (--SpkrOut2) of a 5.1 core
//   and of a 5.1 lossless stream: each output channel is fitted by least squares against the
//   six channels of the same stream decoded in full, and the fitted gains must be those worked
//   here from the built-in stereo rows of a C L R Ls Rs source (C and the surround at 23193, the
//   front at 32768, Q15), the LFE's mix gain floor(32768 g + 0.5) lowered by 5937457 / 2^23 for a
//   stereo target, and the level, 0.7078 without the LFE and 0.5 with it, each coefficient scaled
//   by the level in Q15 with rounding. A gain of 0 leaves the LFE out.
// - The 2x interpolation (-i, and an up-sample rate of 96000): a 48 kHz core decodes at 96 kHz
//   with twice the samples, its tone at its own frequency and level, no image above 24 kHz.
// - Only 96 kHz from a 192 kHz lossless stream (--DecodeOnly96KFrom192), with and without a
//   core: half the samples at 96 kHz, the input's tones below 48 kHz at their level, the tone
//   above 48 kHz gone (no alias of it at 96 kHz - its frequency).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "encoder/tests/EncodeForDecoder.h"
#include "encoder/tests/LeastSquares.h"
#include "testsupport/stream_decode.h"
#include "testsupport/stream_maker.h"

namespace {

using streammaker::OptionsOf;

using Signal = std::vector<double>;

struct Decode {
    std::vector<Signal> buffers; // the nine decoded buffers, every frame one after the other
    int rate = 0;                // the decoded buffers' sample rate (last frame)
};

Decode DecodeAll(const std::string& path, const CKTLDecConfig& options) {
    Decode d;
    std::string out;
    const auto frames = streammaker::DecodeFrames(path, 9, out, &options, [&](CKTLDecStream& s) {
        const CKTLDecEngine* e = s.GetFirstActiveAsset();
        if (e != nullptr) d.rate = int(e->m_pLossyEngine->m_DecBuffer[0].nSampleRate);
    });
    d.buffers.assign(9, {});
    for (const auto& f : frames)
        for (size_t c = 0; c < 9; ++c)
            d.buffers[c].insert(d.buffers[c].end(), f[c].begin(), f[c].end());
    return d;
}

double Energy(const Signal& x) {
    double e = 0;
    for (double v : x)
        e += v * v;
    return e;
}

// Amplitude of the tone at hz in x (sampled at rate) over samples [from, x.size()), under a
// Hann window so that other tones do not leak into it.
double ToneAmplitude(const Signal& x, double hz, int rate, size_t from) {
    std::complex<double> acc = 0;
    double weight = 0;
    const double n = double(x.size() - from);
    for (size_t i = from; i < x.size(); ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i - from) / n);
        acc += w * x[i] * std::polar(1.0, -2.0 * M_PI * hz * double(i) / rate);
        weight += w;
    }
    return 2.0 * std::abs(acc) / weight;
}

// Least-squares gains of y against the regressors (normal equations, Gaussian elimination).
std::vector<double> Fit(const Signal& y, const std::vector<const Signal*>& xs) {
    return lstest::LeastSquaresGains(
        xs.size(), y.size(), [&](size_t i, size_t s) { return double((*xs[i])[s]); },
        [&](size_t s) { return double(y[s]); });
}

// ---- The LFE mix gain ----

// Input channels by the encoder's channel index (channel-mask order C L R Ls Rs LFE), one tone
// each at a tenth of full scale.
enum Speaker { kC, kL, kR, kLs, kRs, kLFE, kSpeakers };
constexpr double kToneHz[kSpeakers] = {600.0, 900.0, 1300.0, 1700.0, 2300.0, 60.0};
constexpr unsigned kFiveOneSamples = 24 * 512;

int32_t FiveOneSample(unsigned c, unsigned i) {
    return int32_t(std::lround(0.1 * 8388607.0 * std::sin(2.0 * M_PI * kToneHz[c] * double(i) / 48000.0)));
}

int32_t Q15(double x) {
    return int32_t(std::floor(32768.0 * x + 0.5));
}
int32_t MulQ15(int64_t a, int64_t b) {
    return int32_t((a * b + (int64_t(1) << 14)) >> 15);
}

// Gains of the left output of a stereo down-mix of a 5.1 source per input speaker, at LFE mix
// gain lfeGain: the built-in stereo row (C 23193, L 32768, Ls 23193), the LFE at
// floor(32768 g + 0.5) lowered by 5937457 / 2^23, all scaled by the level (0.5 with the LFE in,
// 0.7078 without) in Q15.
std::vector<double> ExpectedLeftGains(double lfeGain) {
    const int32_t lfe = int32_t((int64_t(Q15(lfeGain)) * 5937457 + (int64_t(1) << 22)) >> 23);
    const int32_t level = Q15(lfe > 0 ? 0.5 : 0.7078);
    std::vector<double> g(kSpeakers, 0.0);
    g[kL] = MulQ15(32768, level) / 32768.0;
    g[kC] = MulQ15(23193, level) / 32768.0;
    g[kLs] = MulQ15(23193, level) / 32768.0;
    g[kLFE] = MulQ15(lfe, level) / 32768.0;
    return g;
}

struct MixCase {
    const char* name;
    std::string config;
    const char* extension;
};

class LfeMixGain : public testing::TestWithParam<MixCase> {};

TEST_P(LfeMixGain, StereoDownMixGainsFollowTheOption) {
    const MixCase& k = GetParam();
    const encfordec::Encoded e = encfordec::Encode(k.config, kSpeakers, kFiveOneSamples, FiveOneSample);
    ASSERT_FALSE(e.stream.empty());
    const std::string ext = k.extension;
    streammaker::TempStream file(ext == ".ktlhd" ? e.Container() : e.stream, ext);

    // The full decode: which buffer carries which speaker, by its tone.
    const Decode full = DecodeAll(file.path(), OptionsOf({}));
    double loudest = 0;
    for (const Signal& b : full.buffers)
        loudest = std::max(loudest, Energy(b));
    ASSERT_GT(loudest, 0.0);
    std::vector<const Signal*> bySpeaker(kSpeakers, nullptr);
    for (const Signal& b : full.buffers) {
        if (Energy(b) < 1e-6 * loudest) continue;
        int best = 0;
        double top = 0;
        for (int s = 0; s < kSpeakers; ++s) {
            const double a = ToneAmplitude(b, kToneHz[s], 48000, b.size() / 2);
            if (a > top) top = a, best = s;
        }
        EXPECT_EQ(bySpeaker[size_t(best)], nullptr) << "two buffers carry speaker " << best;
        bySpeaker[size_t(best)] = &b;
    }
    for (int s = 0; s < kSpeakers; ++s)
        ASSERT_NE(bySpeaker[size_t(s)], nullptr) << "speaker " << s << " not decoded";

    for (const double lfeGain : {0.0, 3.16}) {
        SCOPED_TRACE(lfeGain == 0 ? "-l0" : "-l1");
        // The default is -l0: the same decode without the word.
        std::vector<std::vector<const char*>> forms = {{"--SpkrOut2", lfeGain == 0 ? "-l0" : "-l1"}};
        if (lfeGain == 0) forms.push_back({"--SpkrOut2"});
        for (const auto& words : forms) {
            const Decode mix = DecodeAll(file.path(), OptionsOf(words));
            std::vector<const Signal*> outs;
            for (const Signal& b : mix.buffers)
                if (Energy(b) > 1e-6 * loudest) outs.push_back(&b);
            ASSERT_EQ(outs.size(), 2u) << "a stereo down-mix";
            ASSERT_EQ(outs[0]->size(), bySpeaker[0]->size());
            std::vector<double> a = Fit(*outs[0], bySpeaker), b = Fit(*outs[1], bySpeaker);
            if (a[kL] < b[kL]) std::swap(a, b); // a: the left output
            const std::vector<double> want = ExpectedLeftGains(lfeGain);
            for (int s = 0; s < kSpeakers; ++s) {
                // The right output mirrors the left: R for L, Rs for Ls.
                const int m = s == kL ? kR : s == kR ? kL : s == kLs ? kRs : s == kRs ? kLs : s;
                EXPECT_NEAR(a[size_t(s)], want[size_t(s)], 0.002) << "left output, speaker " << s;
                EXPECT_NEAR(b[size_t(m)], want[size_t(s)], 0.002) << "right output, speaker " << m;
            }
            std::printf("[ %s %s ] Lo = %.4f L + %.4f C + %.4f Ls + %.4f LFE (+ %.4f R + %.4f Rs)\n", k.name,
                        words.size() > 1 ? words[1] : "(default)", a[kL], a[kC], a[kLs], a[kLFE], a[kR],
                        a[kRs]);
        }
    }
}

const std::string kFiveOneSet = "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n"
                                " CHANNEL C KTL_CHCFG_CENTER\n CHANNEL LFE KTL_CHCFG_LFE_1\n"
                                " CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n"
                                " BITWIDTH = 24\n SAMPLERATE = 48000\n";

INSTANTIATE_TEST_SUITE_P(FiveOne, LfeMixGain,
                         testing::Values(MixCase{"Core", encfordec::CoreFiveOneConfig(), ".cpt"},
                                         MixCase{"Lossless",
                                                 kFiveOneSet +
                                                     " BEGIN LOSSLESS\n END LOSSLESS\nEND CHSETOBJ\n"
                                                     "BEGIN PACKAGE\n main\n MEDIA_TYPE = BD\nEND PACKAGE\n",
                                                 ".ktlhd"}),
                         [](const testing::TestParamInfo<MixCase>& i) { return std::string(i.param.name); });

// ---- 2x interpolation of a core ----

TEST(CoreUpSample, TwiceTheRateAndTheSamplesWithTheToneInPlace) {
    // Channel c at 300 + 70c Hz, a quarter of full scale: C (index 0) at 300 Hz, the core's
    // buffer 0 (C L R Ls Rs).
    const encfordec::Encoded e = encfordec::Encode(encfordec::CoreFiveOneConfig(), 6, 16 * 512, 24);
    ASSERT_FALSE(e.stream.empty());
    streammaker::TempStream file(e.stream, ".cpt");
    const Decode plain = DecodeAll(file.path(), OptionsOf({}));
    ASSERT_EQ(plain.rate, 48000);
    const double level = 8388608.0 / 4.0;
    EXPECT_NEAR(ToneAmplitude(plain.buffers[0], 300.0, 48000, plain.buffers[0].size() / 2), level,
                0.02 * level);
    for (const char* word : {"-i", "--UpSampleRate96000"}) {
        SCOPED_TRACE(word);
        const Decode up = DecodeAll(file.path(), OptionsOf({word}));
        EXPECT_EQ(up.rate, 96000);
        ASSERT_EQ(up.buffers[0].size(), 2 * plain.buffers[0].size());
        const Signal& l = up.buffers[0];
        const size_t from = l.size() / 2;
        const double tone = ToneAmplitude(l, 300.0, 96000, from);
        EXPECT_NEAR(tone, level, 0.02 * level) << "the tone keeps its frequency and level";
        // Nothing of it where the 48 kHz samples would put it if they were merely stretched, and
        // no image above 24 kHz.
        EXPECT_LT(ToneAmplitude(l, 150.0, 96000, from), 0.01 * level);
        EXPECT_LT(ToneAmplitude(l, 48000.0 - 300.0, 96000, from), 0.01 * level);
        std::printf("[ -i %s ] %d Hz, %zu samples (48 kHz: %zu); 300 Hz tone %.4f of the input's\n", word,
                    up.rate, l.size(), plain.buffers[0].size(), tone / level);
    }
}

// ---- Only 96 kHz from 192 kHz ----

constexpr double kBand0Hz[2] = {1000.0, 30000.0}; // within 0 .. 48 kHz
constexpr double kBand1Hz = 70000.0;              // above 48 kHz

int32_t HighRateSample(unsigned c, unsigned i) {
    const double t = double(i) / 192000.0;
    const double shift = c == 0 ? 1.0 : 1.5; // the right channel's tones a half above the left's
    const double v = 0.2 * std::sin(2.0 * M_PI * kBand0Hz[0] * shift * t) +
                     0.1 * std::sin(2.0 * M_PI * kBand0Hz[1] * t + c) +
                     0.1 * std::sin(2.0 * M_PI * kBand1Hz * t);
    return int32_t(std::lround(v * 8388607.0));
}

struct HighRateCase {
    const char* name;
    const char* coding;
};

class DecodeOnly96kFrom192 : public testing::TestWithParam<HighRateCase> {};

TEST_P(DecodeOnly96kFrom192, HalfTheRateAndSamplesWithBandZeroKept) {
    const std::string config = std::string("BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R "
                                           "KTL_CHCFG_RIGHT\n BITWIDTH = 24\n SAMPLERATE = 192000\n") +
                               GetParam().coding +
                               "END CHSETOBJ\nBEGIN PACKAGE\n main\n MEDIA_TYPE = BD\nEND PACKAGE\n";
    const encfordec::Encoded e = encfordec::Encode(config, 2, 12 * 2048, HighRateSample);
    ASSERT_FALSE(e.stream.empty());
    streammaker::TempStream file(e.Container(), ".ktlhd");
    const Decode full = DecodeAll(file.path(), OptionsOf({}));
    EXPECT_EQ(full.rate, 192000);
    const Decode half = DecodeAll(file.path(), OptionsOf({"--DecodeOnly96KFrom192"}));
    EXPECT_EQ(half.rate, 96000);
    int channels = 0;
    for (size_t c = 0; c < 9; ++c) {
        if (Energy(full.buffers[c]) == 0) continue;
        ++channels;
        const Signal& x = half.buffers[c];
        ASSERT_EQ(2 * x.size(), full.buffers[c].size()) << "buffer " << c;
        const size_t from = x.size() / 2;
        // Which channel: the left one's low tone is at 1 kHz, the right one's at 1.5 kHz.
        const bool left =
            ToneAmplitude(x, kBand0Hz[0], 96000, from) > ToneAmplitude(x, 1.5 * kBand0Hz[0], 96000, from);
        const double low = ToneAmplitude(x, kBand0Hz[0] * (left ? 1.0 : 1.5), 96000, from) / 8388607.0;
        const double mid = ToneAmplitude(x, kBand0Hz[1], 96000, from) / 8388607.0;
        const double alias = ToneAmplitude(x, 96000.0 - kBand1Hz, 96000, from) / 8388607.0;
        EXPECT_NEAR(low, 0.2, 0.004) << "buffer " << c;
        EXPECT_NEAR(mid, 0.1, 0.004) << "buffer " << c;
        EXPECT_LT(alias, 0.002) << "buffer " << c; // at least 34 dB below the tone
        std::printf("[ %s ] buffer %zu: %d Hz, %zu samples (192 kHz: %zu); tones %.4f (0.2) %.4f (0.1), "
                    "70 kHz alias %.6f\n",
                    GetParam().name, c, half.rate, x.size(), full.buffers[c].size(), low, mid, alias);
    }
    EXPECT_EQ(channels, 2);
}

INSTANTIATE_TEST_SUITE_P(Lossless192k, DecodeOnly96kFrom192,
                         testing::Values(HighRateCase{"WithoutCore", " BEGIN LOSSLESS\n END LOSSLESS\n"},
                                         HighRateCase{"WithCore", " BEGIN LOSSY\n  BITRATE = 768000\n END "
                                                                  "LOSSY\n BEGIN LOSSLESS\n END LOSSLESS\n"}),
                         [](const testing::TestParamInfo<HighRateCase>& i) {
                             return std::string(i.param.name);
                         });

} // namespace
