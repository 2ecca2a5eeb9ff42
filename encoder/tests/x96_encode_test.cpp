// Lossy encodes at 96 and 88.2 kHz through the encoder interface: stereo 96/24 on DVD-Video at
// 1536 kbit/s and 88.2/24 at 1411.2 kbit/s (14-bit words) code the core from the decimated input
// and X96 inside the core substream. The stream decodes with the project's decoder at the
// encode's rate: every frame carries X96, the output follows the input
// after the codec delay with a signal-to-noise ratio a lossy coder at this rate reaches, the tones
// above 24 kHz are in it at their level, and the stream passes the verifier (a changed X96 byte
// fails it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/frontend/tests/stream_decode.h"
#include "decoder/frontend/tests/stream_maker.h"
#include "encoder/KTLEnc.h"
#include "quality/Quality.h"
#include "streamverify/tests/verify_run.h"

namespace {

using streammaker::Bytes;
using streammaker::TempStream;

unsigned kRate = 96000;     // the encode's rate, set by each test
unsigned kSamples = 48000;  // half a second of it
unsigned kBitRate = 1536000;

void Ignore(void*, unsigned, char*) {}

// Channel c: tones at 1 and 3.2 kHz and, above the core's band, at 30 and 37 kHz, with white
// noise over the whole band 36 dB below full scale (which also makes the lag unambiguous).
std::vector<std::vector<int32_t>> Input()
{
    std::vector<std::vector<int32_t>> in(2, std::vector<int32_t>(kSamples));
    uint32_t noise = 2463534242u;
    for (unsigned c = 0; c < 2; ++c)
        for (unsigned i = 0; i < kSamples; ++i) {
            const double t = double(i) / kRate;
            const double v = 0.3 * std::sin(2 * M_PI * 1000.0 * (c + 1) * t) + 0.1 * std::sin(2 * M_PI * 3200.0 * t) +
                             0.08 * std::sin(2 * M_PI * 30000.0 * t + c) + 0.05 * std::sin(2 * M_PI * 37000.0 * t);
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            in[c][i] = int32_t(std::lround(8388607.0 * v)) + (int32_t(noise) >> 14);
        }
    return in;
}

// Amplitude of the tone at f in x[first, first + n).
double Tone(const std::vector<int32_t>& x, size_t first, size_t n, double f)
{
    double re = 0.0, im = 0.0;
    for (size_t i = 0; i < n && first + i < x.size(); ++i) {
        const double w = 2 * M_PI * f * double(i) / kRate;
        re += x[first + i] * std::cos(w);
        im += x[first + i] * std::sin(w);
    }
    return 2.0 * std::hypot(re, im) / double(n);
}

struct Encoded {
    Bytes stream;
    std::string error;
};

Encoded EncodeStereo96(const std::vector<std::vector<int32_t>>& in)
{
    const std::string rate = std::to_string(kRate);
    const std::string config =
        "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n BITWIDTH = 24\n"
        " SAMPLERATE = " + rate + "\n BEGIN LOSSY\n  BITRATE = " + std::to_string(kBitRate) + "\n END LOSSY\nEND CHSETOBJ\n"
        "BEGIN PACKAGE\n main\n MEDIA_TYPE = DVDVideo\nEND PACKAGE\n";
    Encoded e;
    CEnc* h = KTLEnc_CreateEncoder(&Ignore);
    std::istringstream cfg(config);
    testing::internal::CaptureStdout();
    const bool ready = KTLEnc_ParseConfigStream(h, &cfg) == 0 && KTLEnc_ValidateConfigStream(h) == 0;
    for (unsigned pos = 0; ready;) {
        const unsigned frame = KTLEnc_GetDataInByChIndex(h, 0)->m_Window.m_nuNumElements;
        const unsigned n = std::min(frame, kSamples - pos);
        for (unsigned c = 0; c < 2; ++c) {
            CSampleBin<int>* bin = KTLEnc_GetDataInByChIndex(h, c);
            for (unsigned i = 0; i < n; ++i) bin->m_Window.m_pData[i] = in[c][pos + i];
        }
        const CBuffer<char>* b = KTLEnc_EncodeFrame(h, n < frame, n);
        if (b == nullptr) break;
        e.stream.insert(e.stream.end(), b->m_pData, b->m_pData + b->m_nuBytesUsed);
        pos += n;
        if (n < frame) break;
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    e.error = std::string(KTLEnc_GetLastError(h)) + printed.substr(0, 2000);
    KTLEnc_DestroyEncoder(h);
    return e;
}

void StereoRoundTrip(unsigned rate, unsigned bitRate)
{
    kRate = rate;
    kBitRate = bitRate;
    kSamples = rate / 2;
    const auto in = Input();
    const Encoded e = EncodeStereo96(in);
    ASSERT_FALSE(e.stream.empty()) << e.error << " at " << rate;
    TempStream file(e.stream, ".cpt");
    std::string text;
    const auto frames = streammaker::DecodeFrames(file.path(), 2, text);
    ASSERT_FALSE(frames.empty()) << text;
    std::vector<std::vector<int32_t>> out(2);
    for (const auto& f : frames) {
        ASSERT_FALSE(f[0].empty());
        for (unsigned c = 0; c < 2; ++c) out[c].insert(out[c].end(), f[c].begin(), f[c].end());
    }
    // Decoded at the encode's rate; DVD flushes no partial block.
    ASSERT_GE(out[0].size(), size_t(kSamples) * 3 / 4 + 2000);
    EXPECT_EQ(text.find("Error found in X96"), std::string::npos) << text;
    // Every frame's X96 is found: a frame without it would be interpolated from the core.
    EXPECT_EQ(text.find("X96kSyncError"), std::string::npos) << text.substr(0, 2000);
    // The lag at which the output follows the input best, then its error there.
    const size_t first = kSamples / 4, n = kSamples / 2;
    unsigned lag = 0;
    double least = -1.0;
    for (unsigned d = 0; d < 3000; ++d) {
        double err = 0.0;
        for (size_t i = 0; i < n; i += 7) {
            const double x = double(in[0][first + i]) - double(out[0][first + i + d]);
            err += x * x;
        }
        if (least < 0.0 || err < least) least = err, lag = d;
    }
    // The codec delay: the 64-band bank's 960 samples and the decimator's 128.
    EXPECT_EQ(lag, 960u + 128u);
    for (unsigned c = 0; c < 2; ++c) {
        double signal = 0.0, noise = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double x = in[c][first + i], y = out[c][first + i + lag];
            signal += x * x;
            noise += (x - y) * (x - y);
        }
        const double snr = 10.0 * std::log10(signal / noise);
        std::printf("channel %u: lag %u samples, SNR %.1f dB\n", c, lag, snr);
        EXPECT_GT(snr, 30.0) << "channel " << c;
        // The tones above 24 kHz come through at their level (0.08 and 0.05 of full scale).
        const double t30 = Tone(out[c], first + lag, n, 30000.0) / 8388607.0;
        const double t37 = Tone(out[c], first + lag, n, 37000.0) / 8388607.0;
        std::printf("channel %u: 30 kHz at %.4f (0.08), 37 kHz at %.4f (0.05)\n", c, t30, t37);
        EXPECT_NEAR(t30, 0.08, 0.008);
        EXPECT_NEAR(t37, 0.05, 0.005);
    }
    // The quality tool on channel 0 against the input, and on the same output with everything
    // above 24 kHz taken out (what a decode without X96 would at best give): X96 must carry the
    // band, so the noise-to-mask ratio of the top critical band (15.5 to 48 kHz) is far lower.
    const size_t span = 16384;
    std::vector<double> ref(span), dec(span);
    for (size_t i = 0; i < span; ++i) {
        ref[i] = in[0][first + i] / 8388608.0;
        dec[i] = out[0][first + lag + i] / 8388608.0;
    }
    std::vector<std::complex<double>> spectrum(dec.begin(), dec.end());
    ktlquality::Fft(spectrum);
    for (size_t k = span / 4; k <= span - span / 4; ++k) spectrum[k] = 0.0;  // above a quarter of the rate
    for (auto& v : spectrum) v = std::conj(v);
    ktlquality::Fft(spectrum);
    std::vector<double> lowered(span);
    for (size_t i = 0; i < span; ++i) lowered[i] = spectrum[i].real() / double(span);
    const ktlquality::Measures with = ktlquality::Measure(ref, dec, int(kRate), 0);
    const ktlquality::Measures without = ktlquality::Measure(ref, lowered, int(kRate), 0);
    auto topBand = [](const ktlquality::Measures& m) {
        double sum = 0.0;
        int frames = 0;
        for (size_t f = 0; (f + 1) * ktlquality::kBands <= m.nmr.size(); ++f, ++frames)
            sum += std::pow(10.0, m.nmr[f * ktlquality::kBands + ktlquality::kBands - 1] / 10.0);
        return frames > 0 ? 10.0 * std::log10(sum / frames) : 0.0;
    };
    std::printf("quality with X96: SNR %.1f dB, segSNR %.1f dB, NMR mean %.1f dB, worst %.1f dB, top band %.1f dB\n",
                with.dSNR, with.dSegSNR, with.dNMRMean, with.dNMRWorst, topBand(with));
    std::printf("without the band above 24 kHz: SNR %.1f dB, NMR mean %.1f dB, top band %.1f dB\n", without.dSNR,
                without.dNMRMean, topBand(without));
    EXPECT_LT(topBand(with), topBand(without) - 20.0);
    EXPECT_LT(topBand(with), 0.0);

    const VerifyRun verified = RunStreamVerify(file.path());
    EXPECT_EQ(verified.status, 0) << verified.out;

    // A changed byte of an X96 frame: its size field no longer reaches the core frame's end, so
    // a decoder cannot find X96 there, and the verifier says so.
    // At 88.2 kHz the frames are 14-bit words, two bytes each with 14 data bits: the sync's
    // 32 bits are 0x0765 0x1F26 there, and the size field's top bits begin the next word.
    Bytes damaged = e.stream;
    const bool words14 = rate == 88200;
    const uint8_t pattern[4] = {uint8_t(words14 ? 0x07 : 0x1D), uint8_t(words14 ? 0x65 : 0x95),
                                uint8_t(words14 ? 0x1F : 0xF2), uint8_t(words14 ? 0x26 : 0x62)};
    size_t sync = 0;
    for (size_t i = 4 * 100; i + 8 <= damaged.size(); i += words14 ? 2 : 4)
        if (std::equal(pattern, pattern + 4, damaged.begin() + std::ptrdiff_t(i))) {
            sync = i;
            break;
        }
    ASSERT_NE(sync, 0u);
    damaged[sync + 4] ^= 0x10;
    TempStream bad(damaged, ".cpt");
    const VerifyRun failed = RunStreamVerify(bad.path());
    EXPECT_NE(failed.status, 0) << failed.out;
}

TEST(X96Encode, StereoAt96kHzOnDvdDecodesWithItsUpperBandAndVerifies)
{
    StereoRoundTrip(96000, 1536000);
}

// At 88.2 kHz DVD-Video carries the frames in 14-bit words, at most 1411.2 kbit/s.
TEST(X96Encode, StereoAt88kHzOnDvdIn14BitWordsDecodesWithItsUpperBandAndVerifies)
{
    StereoRoundTrip(88200, 1411200);
}

}  // namespace
