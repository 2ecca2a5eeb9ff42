// Lossy encodes at 96 and 88.2 kHz through the encoder interface: stereo 96/24 on DVD-Video at
// 1536 kbit/s and 88.2/24 at 1411.2 kbit/s (14-bit words) code the core from the decimated input
// and X96 inside the core substream; on Blu-ray above the core's cap the core keeps its capped
// size and X96 travels as a component of the extension substream behind each core frame. Each
// stream decodes with the project's decoder at the encode's rate: every frame carries X96, the
// output follows the input
// after the codec delay with a signal-to-noise ratio a lossy coder at this rate reaches, the tones
// above 24 kHz are in it at their level, and the stream passes the verifier (a changed X96 byte
// fails it). Lossless with a core at 96 kHz: the decoder's core output at 96 kHz is the
// encoder's decoded core (the residual completes it exactly), and lost lossless data leaves the
// core's output with the concealment message. 7.1 at 96 and 88.2 kHz on Blu-ray above the cap:
// the rear pair in XXCh and two X96 channel sets in the extension substream, decoded to eight
// channels at the encode's rate, the decoder's bands equal to the encoder's reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <sstream>
#include <string>
#include <vector>

#include "core/Frame.h"
#include "decoder/engine/DecEngine.h"
#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncHandle.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "encoder/bench/SevenOneConfig.h"
#include "encoder/tests/StreamBits.h"
#include "quality/Quality.h"
#include "streamformat/KTLHDFile.h"
#include "testsupport/CoreFrameReader.h"
#include "testsupport/stream_decode.h"
#include "testsupport/stream_maker.h"
#include "testsupport/verify_run.h"

namespace {

using streammaker::Bytes;
using streammaker::TempStream;

unsigned kRate = 96000;    // the encode's rate, set by each test
unsigned kSamples = 48000; // half a second of it
unsigned kBitRate = 1536000;

void Ignore(void*, unsigned, char*) {}

// Channel c: tones at 1 and 3.2 kHz and, above the core's band, at 30 and 37 kHz, with white
// noise over the whole band 36 dB below full scale (which also makes the lag unambiguous).
std::vector<std::vector<int32_t>> Input() {
    std::vector<std::vector<int32_t>> in(2, std::vector<int32_t>(kSamples));
    uint32_t noise = 2463534242u;
    for (unsigned c = 0; c < 2; ++c)
        for (unsigned i = 0; i < kSamples; ++i) {
            const double t = double(i) / kRate;
            const double v =
                0.3 * std::sin(2 * M_PI * 1000.0 * (c + 1) * t) + 0.1 * std::sin(2 * M_PI * 3200.0 * t) +
                0.08 * std::sin(2 * M_PI * 30000.0 * t + c) + 0.05 * std::sin(2 * M_PI * 37000.0 * t);
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            in[c][i] = int32_t(std::lround(8388607.0 * v)) + (int32_t(noise) >> 14);
        }
    return in;
}

// Amplitude of the tone at f in x[first, first + n).
double Tone(const std::vector<int32_t>& x, size_t first, size_t n, double f) {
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
    Bytes header, appendix; // the container's, on Blu-ray media
    std::string error;
};

Bytes Take(const CBuffer<char>* b) {
    return b == nullptr ? Bytes{} : Bytes(b->m_pData, b->m_pData + b->m_nuBytesUsed);
}

// The file a player reads: the stream alone (DVD-Video), or in its container (Blu-ray).
Bytes FileBytes(const Encoded& e, const Bytes& stream) {
    Bytes all = e.header;
    all.insert(all.end(), stream.begin(), stream.end());
    all.insert(all.end(), e.appendix.begin(), e.appendix.end());
    return all;
}

std::string kMedia = "DVDVideo"; // the encode's media, set by each test

// Encodes the stereo input with the configuration text through the encoder interface.
// With x96Log, each coded frame's 64-band reconstruction is appended to it.
Encoded EncodeWith(const std::string& config, const std::vector<std::vector<int32_t>>& in,
                   std::vector<std::vector<int>>* x96Log = nullptr) {
    const unsigned kSamples = unsigned(in[0].size());
    Encoded e;
    CEnc* h = KTLEnc_CreateEncoder(&Ignore);
    std::istringstream cfg(config);
    testing::internal::CaptureStdout();
    const bool ready = KTLEnc_ParseConfigStream(h, &cfg) == 0 && KTLEnc_ValidateConfigStream(h) == 0;
    if (ready && x96Log != nullptr) h->m_pEncTimeDProc->m_pX96ReconLog = x96Log;
    for (unsigned pos = 0; ready;) {
        const unsigned frame = KTLEnc_GetDataInByChIndex(h, 0)->m_Window.m_nuNumElements;
        const unsigned n = std::min(frame, kSamples - pos);
        for (unsigned c = 0; c < unsigned(in.size()); ++c) {
            CSampleBin<int>* bin = KTLEnc_GetDataInByChIndex(h, c);
            for (unsigned i = 0; i < n; ++i)
                bin->m_Window.m_pData[i] = in[c][pos + i];
        }
        const CBuffer<char>* b = KTLEnc_EncodeFrame(h, n < frame, n);
        if (b == nullptr) break;
        e.stream.insert(e.stream.end(), b->m_pData, b->m_pData + b->m_nuBytesUsed);
        pos += n;
        if (n < frame) break;
    }
    if (kMedia == "BD") {
        e.header = Take(KTLEnc_GetKTLHDHeader(h));
        e.appendix = Take(KTLEnc_GetKTLHDAppendix(h));
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    e.error = std::string(KTLEnc_GetLastError(h)) + printed.substr(0, 2000);
    KTLEnc_DestroyEncoder(h);
    return e;
}

Encoded EncodeStereo96(const std::vector<std::vector<int32_t>>& in) {
    const std::string rate = std::to_string(kRate);
    return EncodeWith(
        "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n BITWIDTH = 24\n"
        " SAMPLERATE = " +
            rate + "\n BEGIN LOSSY\n  BITRATE = " + std::to_string(kBitRate) +
            "\n END LOSSY\nEND CHSETOBJ\nBEGIN PACKAGE\n main\n MEDIA_TYPE = " + kMedia + "\nEND PACKAGE\n",
        in);
}

// The codec delay the container header of a Blu-ray encode states.
unsigned ContainerDelay(const Encoded& e) {
    TempStream file(FileBytes(e, e.stream), ".ktlhd");
    CKTLHDFile hd;
    FILE* f = std::fopen(file.path().c_str(), "rb");
    if (f == nullptr) return 0;
    const bool ok = hd.ReadFile(f);
    std::fclose(f);
    return ok && hd.GetAudioPresHdr(0) != nullptr ? unsigned(hd.GetAudioPresHdr(0)->nCodecDelay) : 0;
}

using streambits::BE32;
using streambits::Bits;

// Every frame of a stereo Blu-ray stream above the core's cap: a core frame of the capped 2012
// bytes (16096 bits) announcing no extension, then the extension substream (its sync, its header
// and sizes) to the frame's nominal bytes, kBitRate x 1024 / 96000 / 8, and right after the
// substream header the X96 frame: its sync, a header of ceil((45 + 15 x 1) / 8) + 2 = 10 bytes
// with one set of 2 channels, whose CRC over the header's bytes after the sync is recomputed here.
void ExpectX96InTheExtensionSubstream(const Bytes& stream) {
    const size_t frameBytes = size_t(kBitRate) * 1024 / 96000 / 8;
    size_t pos = 0;
    unsigned frames = 0;
    while (pos < stream.size()) {
        SCOPED_TRACE(frames);
        ASSERT_LE(pos + 2012 + 16, stream.size());
        std::vector<uint8_t> bits;
        for (size_t i = pos; i < pos + 2012; ++i)
            for (int b = 7; b >= 0; --b)
                bits.push_back(uint8_t((stream[i] >> b) & 1));
        const packtest::ReadFrame core = packtest::ReadCoreFrame(bits, 0);
        ASSERT_EQ(core.fsize + 1, 2012);
        EXPECT_EQ(core.ext, 0);
        const size_t ss = pos + 2012;
        ASSERT_EQ(BE32(stream, ss), 0x64582025u);
        Bits r{stream, ss * 8 + 32 + 8 + 2};
        const bool wide = r.Get(1) != 0;
        const size_t header = r.Get(wide ? 12 : 8) + 1;
        const size_t size = r.Get(wide ? 20 : 16) + 1;
        EXPECT_EQ(2012 + size, frameBytes);
        const size_t x96 = ss + header;
        ASSERT_LE(x96 + 10, stream.size());
        ASSERT_EQ(BE32(stream, x96), 0x1D95F262u);
        Bits h{stream, x96 * 8 + 32};
        EXPECT_EQ(h.Get(6) + 1, 10u); // header bytes
        h.Get(4);                     // revision
        EXPECT_EQ(h.Get(1), 1u);      // CRC present
        EXPECT_EQ(h.Get(2), 0u);      // one set
        const unsigned setBytes = h.Get(12) + 1;
        EXPECT_EQ(h.Get(3) + 1, 2u); // of two channels
        EXPECT_LE(10 + setBytes, size - header);
        const int crc = int(stream[x96 + 8]) << 8 | stream[x96 + 9];
        EXPECT_EQ(packtest::PlainCrc16(stream, x96 + 4, x96 + 8), crc);
        pos += 2012 + size;
        ++frames;
    }
    EXPECT_GE(frames, 40u);
}

void StereoRoundTrip(unsigned rate, unsigned bitRate, const std::string& media = "DVDVideo") {
    kRate = rate;
    kBitRate = bitRate;
    kSamples = rate / 2;
    kMedia = media;
    const bool bd = media == "BD";
    const char* ext = bd ? ".ktlhd" : ".cpt";
    const auto in = Input();
    const Encoded e = EncodeStereo96(in);
    ASSERT_FALSE(e.stream.empty()) << e.error << " at " << rate;
    if (bd) ExpectX96InTheExtensionSubstream(e.stream);
    TempStream file(FileBytes(e, e.stream), ext);
    std::string text;
    const auto frames = streammaker::DecodeFrames(file.path(), 2, text);
    ASSERT_FALSE(frames.empty()) << text;
    std::vector<std::vector<int32_t>> out(2);
    for (const auto& f : frames) {
        ASSERT_FALSE(f[0].empty());
        for (unsigned c = 0; c < 2; ++c)
            out[c].insert(out[c].end(), f[c].begin(), f[c].end());
    }
    // Decoded at the encode's rate.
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
    // The codec delay: the 64-band bank's 960 samples and the decimator's 128; in a container
    // the delay its header states (the stream is held back to it).
    EXPECT_EQ(lag, bd ? ContainerDelay(e) : 960u + 128u);
    if (bd) {
        EXPECT_GE(lag, 960u + 128u);
    }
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
    for (size_t k = span / 4; k <= span - span / 4; ++k)
        spectrum[k] = 0.0; // above a quarter of the rate
    for (auto& v : spectrum)
        v = std::conj(v);
    ktlquality::Fft(spectrum);
    std::vector<double> lowered(span);
    for (size_t i = 0; i < span; ++i)
        lowered[i] = spectrum[i].real() / double(span);
    const ktlquality::Measures with = ktlquality::Measure(ref, dec, int(kRate), 0);
    const ktlquality::Measures without = ktlquality::Measure(ref, lowered, int(kRate), 0);
    auto topBand = [](const ktlquality::Measures& m) {
        double sum = 0.0;
        int frames = 0;
        for (size_t f = 0; (f + 1) * ktlquality::kBands <= m.nmr.size(); ++f, ++frames)
            sum += std::pow(10.0, m.nmr[f * ktlquality::kBands + ktlquality::kBands - 1] / 10.0);
        return frames > 0 ? 10.0 * std::log10(sum / frames) : 0.0;
    };
    std::printf(
        "quality with X96: SNR %.1f dB, segSNR %.1f dB, NMR mean %.1f dB, worst %.1f dB, top band %.1f dB\n",
        with.dSNR, with.dSegSNR, with.dNMRMean, with.dNMRWorst, topBand(with));
    std::printf("without the band above 24 kHz: SNR %.1f dB, NMR mean %.1f dB, top band %.1f dB\n",
                without.dSNR, without.dNMRMean, topBand(without));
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
    TempStream bad(FileBytes(e, damaged), ext);
    const VerifyRun failed = RunStreamVerify(bad.path());
    EXPECT_NE(failed.status, 0) << failed.out;
}

TEST(X96Encode, StereoAt96kHzOnDvdDecodesWithItsUpperBandAndVerifies) {
    StereoRoundTrip(96000, 1536000);
}

// Stereo 96/24 on Blu-ray at 2304 kbit/s: the core is capped at 2012 bytes a frame and X96 fills
// the rest of each 3072-byte frame in the extension substream.
TEST(X96Encode, StereoAt96kHzOnBluRayAboveTheCapCarriesX96InTheExtensionSubstream) {
    StereoRoundTrip(96000, 2304000, "BD");
}

// At 88.2 kHz DVD-Video carries the frames in 14-bit words, at most 1411.2 kbit/s.
TEST(X96Encode, StereoAt88kHzOnDvdIn14BitWordsDecodesWithItsUpperBandAndVerifies) {
    StereoRoundTrip(88200, 1411200);
}

} // namespace

namespace {

// Stereo 24-bit lossless with a core on BD at `rate`, encoded in this process; the raw frames the
// encoder returns. With `x96` X96 is carried in the core frames (ENABLE_CORE_X96_XLL_COMBO);
// without it the core is the whole-band core over the lower half of the 64 bands, no X96.
Encoded EncodeLosslessWithCore96(const std::vector<std::vector<int32_t>>& in, bool x96 = true,
                                 int rate = 96000) {
    const std::string config =
        "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n BITWIDTH = 24\n"
        " SAMPLERATE = " +
        std::to_string(rate) + "\n BEGIN LOSSY\n  BITRATE = " + (rate == 96000 ? "1509750" : "1344000") +
        "\n" + (x96 ? "  ENABLE_CORE_X96_XLL_COMBO\n" : "") +
        " END LOSSY\n"
        " BEGIN LOSSLESS\n END LOSSLESS\nEND CHSETOBJ\n"
        "BEGIN PACKAGE\n main\n MEDIA_TYPE = BD\n TIMECODE RATE = 24\n TIMECODE START = 01:00:00:00\n"
        " TIMECODE REF = 01:00:00:00\nEND PACKAGE\n";
    return EncodeWith(config, in);
}

// Whether the raw frames hold the X96 sync word anywhere.
bool HoldsX96Sync(const Bytes& stream) {
    const uint8_t sync[4] = {0x1D, 0x95, 0xF2, 0x62};
    return std::search(stream.begin(), stream.end(), sync, sync + 4) != stream.end();
}

} // namespace

namespace {

using Pcm = std::vector<std::vector<int32_t>>;

// The decoded stream's first `channels` channels joined over frames; `special` selects the
// output (0 normal, 16 the scaled core alone, 8 the residual alone); the frame lengths and the
// decoder's text are returned too.
Pcm DecodeJoined(const std::string& path, unsigned special, std::vector<size_t>& lengths, std::string& text,
                 unsigned channels = 2) {
    CKTLDecConfig options;
    options.nuSpecialDecodeMode = special;
    const auto frames = streammaker::DecodeFrames(path, channels, text, &options);
    Pcm out(channels);
    lengths.clear();
    for (const auto& f : frames) {
        lengths.push_back(f[0].size());
        for (unsigned c = 0; c < channels; ++c)
            out[c].insert(out[c].end(), f[c].begin(), f[c].end());
    }
    return out;
}

double Energy(const std::vector<int32_t>& x, size_t from, size_t n) {
    double e = 0.0;
    for (size_t i = from; i < from + n && i < x.size(); ++i)
        e += double(x[i]) * double(x[i]);
    return e;
}

// The cores beneath a lossless stream above 48 kHz: X96 in the core frames at 96 kHz, or the
// whole-band core without X96 at 96 and 88.2 kHz.
struct CoreCase {
    const char* name;
    bool x96;
    int rate;
};
const CoreCase kCoreCases[] = {{"X96 in the core frames", true, 96000},
                               {"whole-band core at 96 kHz", false, 96000},
                               {"whole-band core at 88.2 kHz", false, 88200}};

void LosslessWithCoreDecoderCoreEqualsTheEncodersDecodedCore(bool x96, int rate);

// The core beneath the lossless stream at 96 kHz: the decoder outputs the core at twice its rate
// (1024 samples a frame), and the residual added to it gives the input exactly. The lossless
// stream codes the input less the encoder's decoded-core buffer without loss, so an exact output
// proves that buffer equal to the decoder's core output sample for sample in every frame; that
// the residual is far smaller than the input proves the core is subtracted (the channels are
// coded as residuals, and the buffer is aligned with the input).
// Without ENABLE_CORE_X96_XLL_COMBO the configuration leaves X96 out beneath a lossless stream:
// the core codes the lower 32 of the input's 64 bands itself (the whole-band core), and a decoder
// of the lossless stream outputs it the same way, at the input rate with the upper bands silent.
// At 88.2 kHz likewise, the tones at 30 and 37 kHz still above the core's 22.05 kHz.
TEST(X96Encode, LosslessWithCoreAt96kHzDecoderCoreEqualsTheEncodersDecodedCore) {
    for (const CoreCase& k : kCoreCases) {
        SCOPED_TRACE(k.name);
        kRate = k.rate;
        kSamples = 48000;
        LosslessWithCoreDecoderCoreEqualsTheEncodersDecodedCore(k.x96, k.rate);
    }
}

void LosslessWithCoreDecoderCoreEqualsTheEncodersDecodedCore(bool x96, int rate) {
    const Pcm in = Input();
    const Encoded e = EncodeLosslessWithCore96(in, x96, rate);
    ASSERT_FALSE(e.stream.empty()) << e.error;
    EXPECT_EQ(HoldsX96Sync(e.stream), x96);
    TempStream file(e.stream, ".cpt");
    std::vector<size_t> lengths, coreLengths, residualLengths;
    std::string text, coreText, residualText;
    const Pcm out = DecodeJoined(file.path(), 0, lengths, text);
    const Pcm core = DecodeJoined(file.path(), 16, coreLengths, coreText);
    const Pcm residual = DecodeJoined(file.path(), 8, residualLengths, residualText);
    // The raw frames pass the verifier as a core with lossless data, its core lines printed.
    const VerifyRun verified = RunStreamVerify(file.path());
    EXPECT_EQ(verified.status, 0) << verified.out;
    // A rate per channel above 256 kbit/s gives frames of 512 core samples: 1024 at the input rate.
    const size_t frame = 1024;
    EXPECT_NE(verified.out.find("Lossy + Lossless Encode\nSamples per frame: " + std::to_string(frame) +
                                "\nCore FSIZE (bytes): \t"),
              std::string::npos)
        << verified.out;
    EXPECT_NE(verified.out.find("Stream passes verification with no errors."), std::string::npos)
        << verified.out;
    ASSERT_GE(lengths.size(), 40u) << text;
    for (size_t f = 0; f < lengths.size(); ++f)
        ASSERT_EQ(lengths[f], frame) << "frame " << f;
    EXPECT_EQ(coreLengths, lengths);
    EXPECT_EQ(residualLengths, lengths);
    // The output is the input after one lag, the same in both channels.
    long lag = -1;
    for (size_t k = 0; k + kSamples <= out[0].size() && lag < 0; ++k)
        if (std::equal(in[0].begin(), in[0].end(), out[0].begin() + long(k))) lag = long(k);
    ASSERT_GE(lag, 0) << "the output holds the input";
    EXPECT_TRUE(std::equal(in[1].begin(), in[1].end(), out[1].begin() + lag));
    for (unsigned c = 0; c < 2; ++c) {
        ASSERT_EQ(core[c].size(), out[c].size());
        ASSERT_EQ(residual[c].size(), out[c].size());
        // From the lag on (before it the input is silence, a core does not pay and the frames
        // code the original): the output is the core plus the residual.
        for (size_t i = size_t(lag); i < out[c].size(); ++i)
            ASSERT_EQ(int64_t(core[c][i]) + residual[c][i], out[c][i]) << "channel " << c << " sample " << i;
        // Over the input's middle half the core carries all below 24 kHz; the residual holds the
        // tones at 30 and 37 kHz, (0.08^2 + 0.05^2) / (0.3^2 + 0.1^2 + 0.08^2 + 0.05^2) = 8.2% of
        // the power, and the core's noise. Coded as original it would hold all of it.
        const size_t from = size_t(lag) + kSamples / 4, n = kSamples / 2;
        EXPECT_LT(Energy(residual[c], from, n), 0.1 * Energy(out[c], from, n)) << "channel " << c;
        EXPECT_GT(Energy(residual[c], from, n), 0.07 * Energy(out[c], from, n)) << "channel " << c;
    }
}

// Lossless data lost in two frames running outside verification: both frames are the core's
// output at 96 kHz, and the second announces the concealment, the core interpolated 2x.
TEST(X96Encode, LostLosslessDataAt96kHzGivesTheCoreInterpolated) {
    kRate = 96000;
    kSamples = 48000;
    const Encoded e = EncodeLosslessWithCore96(Input());
    ASSERT_FALSE(e.stream.empty()) << e.error;
    std::vector<size_t> syncs;
    for (size_t i = 0; i + 4 <= e.stream.size(); ++i)
        if (e.stream[i] == 0x7F && e.stream[i + 1] == 0xFE && e.stream[i + 2] == 0x80 &&
            e.stream[i + 3] == 0x01)
            syncs.push_back(i);
    ASSERT_GE(syncs.size(), 20u);
    // A byte near the end of frames 10 and 11 (index 9 and 10): inside their lossless frames, the
    // last component of each.
    Bytes damaged = e.stream;
    for (size_t f : {9u, 10u})
        damaged[syncs[f + 1] - 40] ^= 0x5A;
    TempStream good(e.stream, ".cpt"), bad(damaged, ".cpt");
    std::vector<size_t> lengths, coreLengths;
    std::string text, coreText;
    const Pcm out = DecodeJoined(bad.path(), 0, lengths, text);
    const Pcm core = DecodeJoined(good.path(), 16, coreLengths, coreText);
    ASSERT_GE(lengths.size(), 20u) << text;
    EXPECT_NE(text.find("Error: No residual decoded at Frame#:"), std::string::npos) << text;
    EXPECT_NE(text.find("WARNING: Missing Ext SubStream Error; The core audio will be interpolated 2x !"),
              std::string::npos)
        << text;
    for (size_t f : {9u, 10u}) {
        ASSERT_EQ(lengths[f], 1024u);
        const size_t at = f * 1024;
        for (unsigned c = 0; c < 2; ++c)
            EXPECT_TRUE(std::equal(out[c].begin() + long(at), out[c].begin() + long(at + 1024),
                                   core[c].begin() + long(at)))
                << "frame " << f << " channel " << c;
    }
}

} // namespace

namespace {

// 5.1 at 96 kHz beneath lossless data, the LFE coded by the core's LFE channel: every channel,
// the LFE included, is the core's output at 96 kHz (the LFE through the FIR interpolator and the
// doubling stage) plus a residual, and the sum is the input exactly; in the main channels the
// residual is far smaller than the signal.
// Input: tones below 24 kHz in the five main channels, 50 and 80 Hz in the LFE, and white noise
// 42 dB below full scale whose part above 24 kHz (and above the LFE's band) the core leaves.
// The same with the whole-band core (no ENABLE_CORE_X96_XLL_COMBO) at 96 and 88.2 kHz: the stream
// carries no X96.
void FiveOneLosslessWithCoreAt96kHz(bool x96, int rate);

TEST(X96Encode, FiveOneLosslessWithCoreAt96kHzDecodesToItsInputThroughTheCore) {
    for (const CoreCase& k : kCoreCases) {
        SCOPED_TRACE(k.name);
        FiveOneLosslessWithCoreAt96kHz(k.x96, k.rate);
    }
}

void FiveOneLosslessWithCoreAt96kHz(bool x96, int rate) {
    const unsigned samples = 48000;
    Pcm in(6, std::vector<int32_t>(samples));
    uint32_t noise = 2463534242u;
    for (unsigned c = 0; c < 6; ++c)
        for (unsigned i = 0; i < samples; ++i) {
            const double t = double(i) / double(rate);
            const double v = c == 3
                                 ? 0.3 * std::sin(2 * M_PI * 50.0 * t) + 0.2 * std::sin(2 * M_PI * 80.0 * t)
                                 : 0.3 * std::sin(2 * M_PI * 700.0 * (c + 1) * t) +
                                       0.1 * std::sin(2 * M_PI * 3200.0 * t + c);
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            in[c][i] = int32_t(std::lround(8388607.0 * v)) + (int32_t(noise) >> 15);
        }
    const Encoded e = EncodeWith(
        "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n CHANNEL C "
        "KTL_CHCFG_CENTER\n"
        " CHANNEL LFE KTL_CHCFG_LFE_1\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n"
        " BITWIDTH = 24\n SAMPLERATE = " +
            std::to_string(rate) + "\n BEGIN LOSSY\n  BITRATE = " + (rate == 96000 ? "1509750" : "1344000") +
            "\n" + std::string(x96 ? "  ENABLE_CORE_X96_XLL_COMBO\n" : "") +
            " END LOSSY\n BEGIN LOSSLESS\n END LOSSLESS\nEND CHSETOBJ\n"
            "BEGIN PACKAGE\n main\n MEDIA_TYPE = BD\n TIMECODE RATE = 24\n TIMECODE START = 01:00:00:00\n"
            " TIMECODE REF = 01:00:00:00\nEND PACKAGE\n",
        in);
    ASSERT_FALSE(e.stream.empty()) << e.error;
    EXPECT_EQ(HoldsX96Sync(e.stream), x96);
    TempStream file(e.stream, ".cpt");
    std::vector<size_t> lengths, coreLengths, residualLengths;
    std::string text, coreText, residualText;
    const Pcm out = DecodeJoined(file.path(), 0, lengths, text, 6);
    const Pcm core = DecodeJoined(file.path(), 16, coreLengths, coreText, 6);
    const Pcm residual = DecodeJoined(file.path(), 8, residualLengths, residualText, 6);
    ASSERT_GE(lengths.size(), 40u) << text;
    for (size_t f = 0; f < lengths.size(); ++f)
        ASSERT_EQ(lengths[f], 1024u) << "frame " << f;
    EXPECT_EQ(coreLengths, lengths);
    EXPECT_EQ(residualLengths, lengths);
    // Each decoded channel holds one input channel after one lag (the decoder's channel order
    // is its own); the LFE's input must be among them.
    long lag = -1;
    std::vector<bool> used(6, false);
    for (unsigned d = 0; d < 6; ++d) {
        bool found = false;
        for (unsigned c = 0; c < 6 && !found; ++c) {
            if (used[c]) continue;
            for (size_t k = 0; k + samples <= out[d].size() && !found; ++k) {
                if (lag >= 0 && long(k) != lag) continue;
                if (std::equal(in[c].begin(), in[c].end(), out[d].begin() + long(k))) {
                    found = used[c] = true;
                    lag = long(k);
                }
            }
        }
        ASSERT_TRUE(found) << "decoded channel " << d << " holds no input channel";
        for (size_t i = size_t(lag); i < out[d].size(); ++i)
            ASSERT_EQ(int64_t(core[d][i]) + residual[d][i], out[d][i]) << "channel " << d << " sample " << i;
        // The five main channels (decoded first, the LFE last) are coded as residuals of a core
        // that carries them; the LFE's residual size is not asserted here.
        const size_t from = size_t(lag) + samples / 4, n = samples / 2;
        if (d < 5) {
            EXPECT_LT(Energy(residual[d], from, n), 0.05 * Energy(out[d], from, n)) << "channel " << d;
        }
    }
}

} // namespace

namespace {

// The whole-band core codes one channel set: lossless at 96 kHz with a second set beside the
// core's is refused by name, with nothing encoded.
TEST(X96Encode, LosslessWithTheWholeBandCoreBesideASecondSetIsRefusedByName) {
    kRate = 96000;
    kSamples = 48000;
    const Encoded e = EncodeWith(
        "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n BITWIDTH = 24\n"
        " SAMPLERATE = 96000\n BEGIN LOSSY\n  BITRATE = 1509750\n END LOSSY\n BEGIN LOSSLESS\n END LOSSLESS\n"
        "END CHSETOBJ\nBEGIN CHSETOBJ back\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n CHANNEL Rs "
        "KTL_CHCFG_SRRD_RIGHT\n"
        " BITWIDTH = 24\n SAMPLERATE = 96000\n DOWNMIX_MATRIX = Back\nEND CHSETOBJ\n"
        "BEGIN MATRIX Back\nINPUT Ls Rs\nL = 0.0 INF INF\nR = 0.0 INF INF\nEND MATRIX\nBEGIN PACKAGE\n "
        "main\n back\n MEDIA_TYPE = BD\n"
        " TIMECODE RATE = 24\n TIMECODE START = 01:00:00:00\n TIMECODE REF = 01:00:00:00\nEND PACKAGE\n",
        {Input()[0], Input()[1], Input()[0], Input()[1]});
    EXPECT_TRUE(e.stream.empty());
    EXPECT_NE(
        e.error.find("beneath one lossless set of at most 5.1 channels at 88.2 or 96 kHz (the whole-band "
                     "core, without X96)"),
        std::string::npos)
        << e.error;
}

} // namespace

namespace {

// 7.1 at 96 kHz: L R C LFE Ls Rs in the first set, the rear surrounds in a set of their own.
std::string SevenOne96(unsigned bitRate) {
    std::string text = encbench::SevenOneConfig(encbench::kSilentRearRows, std::to_string(bitRate));
    for (size_t at; (at = text.find("SAMPLERATE = 48000")) != std::string::npos;)
        text.replace(at, 18, "SAMPLERATE = " + std::to_string(kRate));
    return text;
}

// Eight channels in speaker order (C L R Ls Rs LFE Lsr Rsr): channel c carries a tone at
// 500 x (c + 1) Hz below the core's band and one at 26 + 0.8 c kHz above it, with the white noise
// of Input(); the LFE a 60 Hz tone alone.
double LowTone(unsigned c) {
    return 500.0 * (c + 1);
}
double HighTone(unsigned c) {
    return 26000.0 + 800.0 * c;
}
std::vector<std::vector<int32_t>> SevenOneInput() {
    std::vector<std::vector<int32_t>> in(8, std::vector<int32_t>(kSamples));
    uint32_t noise = 2463534242u;
    for (unsigned c = 0; c < 8; ++c)
        for (unsigned i = 0; i < kSamples; ++i) {
            const double t = double(i) / kRate;
            const double v = c == 5 ? 0.3 * std::sin(2 * M_PI * 60.0 * t)
                                    : 0.25 * std::sin(2 * M_PI * LowTone(c) * t) +
                                          0.08 * std::sin(2 * M_PI * HighTone(c) * t);
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            in[c][i] = int32_t(std::lround(8388607.0 * v)) + (c == 5 ? 0 : (int32_t(noise) >> 14));
        }
    return in;
}

// 6.1 at 96 kHz: the 7.1 configuration with the centre surround alone in the second set.
std::string SixOne96(unsigned bitRate) {
    std::string text = SevenOne96(bitRate);
    text.replace(text.find(" CHANNEL Lsr KTL_CHCFG_REAR_SRRD_LEFT\n CHANNEL Rsr KTL_CHCFG_REAR_SRRD_RIGHT\n"),
                 76, " CHANNEL Cs KTL_CHCFG_SRRD_CENTER\n");
    text.replace(text.find("INPUT Lsr Rsr"), 13, "INPUT Cs");
    for (size_t at; (at = text.find(" INF INF\n")) != std::string::npos;)
        text.replace(at, 9, " INF\n");
    return text;
}

// The X96 frame of each frame of a 7.1 (6.1) Blu-ray stream above the core's cap: the core frame
// of the capped 2012 bytes, then the extension substream, whose X96 component (after the XXCh
// one) opens with its sync and a header of ceil((45 + 15 x 2) / 8) + 2 = 12 bytes for two channel
// sets, the 5.1 set of 5 channels (its LFE not counted) and the extended set of `extended` (2, the
// rear pair; 1, the centre surround), whose set sizes fit in the component; the header CRC over
// its bytes after the sync is recomputed here. Returns the byte offsets of the X96 syncs.
std::vector<size_t> ExpectTwoX96SetsInTheExtensionSubstream(const Bytes& stream, unsigned extended) {
    std::vector<size_t> syncs;
    size_t pos = 0;
    while (pos + 2012 + 16 <= stream.size()) {
        SCOPED_TRACE(syncs.size());
        const size_t ss = pos + 2012;
        EXPECT_EQ(BE32(stream, ss), 0x64582025u);
        if (BE32(stream, ss) != 0x64582025u) break;
        Bits r{stream, ss * 8 + 32 + 8 + 2};
        const bool wide = r.Get(1) != 0;
        const size_t header = r.Get(wide ? 12 : 8) + 1;
        const size_t size = r.Get(wide ? 20 : 16) + 1;
        const size_t end = std::min(ss + size, stream.size());
        // The first place behind the substream header with the sync and a header whose CRC holds.
        size_t x96 = 0;
        for (size_t at = ss + header; at + 12 <= end && x96 == 0; ++at)
            if (BE32(stream, at) == 0x1D95F262u && packtest::PlainCrc16(stream, at + 4, at + 10) ==
                                                       (int(stream[at + 10]) << 8 | stream[at + 11]))
                x96 = at;
        EXPECT_NE(x96, 0u);
        if (x96 == 0) break;
        EXPECT_GT(x96, ss + header); // the XXCh component comes first
        Bits h{stream, x96 * 8 + 32};
        EXPECT_EQ(h.Get(6) + 1, 12u); // header bytes
        h.Get(4);                     // revision
        EXPECT_EQ(h.Get(1), 1u);      // set headers with a CRC
        EXPECT_EQ(h.Get(2) + 1, 2u);  // two sets
        const unsigned set0 = h.Get(12) + 1, set1 = h.Get(12) + 1;
        EXPECT_EQ(h.Get(3) + 1, 5u);       // the 5.1 set without its LFE
        EXPECT_EQ(h.Get(3) + 1, extended); // the extended set
        EXPECT_EQ(h.Get(3), 0u);           // zero bits to the byte boundary
        EXPECT_LE(x96 + 12 + set0 + set1, end);
        syncs.push_back(x96);
        pos = ss + size;
    }
    return syncs;
}

// 7.1 96/24 on Blu-ray at 4608 kbit/s (and 88.2/24 at 4233.6 kbit/s): the 5.1 core is capped at
// 2012 bytes a frame, the rear surrounds travel in an XXCh component and the band above the core's
// of all seven channels in an X96 component with one channel set per set of the encode. Decoded,
// the eight channels come out at the encode's rate, each channel's tones below and above the
// core's band at their levels (the rear pair's upper tones too), and the stream passes the
// verifier; a changed byte of an X96 header fails it.
// 6.1 likewise, its single extended channel (the centre surround) in the XXCh component beside
// X96: the input's first seven channels (C L R Ls Rs LFE, then the seventh as the centre
// surround).
void SevenOneRoundTrip(unsigned rate, unsigned bitRate, unsigned extended = 2) {
    kRate = rate;
    kSamples = rate / 2;
    kMedia = "BD";
    kBitRate = bitRate;
    auto in = SevenOneInput();
    in.resize(6 + extended);
    const Encoded e = EncodeWith(extended == 2 ? SevenOne96(kBitRate) : SixOne96(kBitRate), in);
    ASSERT_FALSE(e.stream.empty()) << e.error;
    const std::vector<size_t> syncs = ExpectTwoX96SetsInTheExtensionSubstream(e.stream, extended);
    EXPECT_GE(syncs.size(), 40u);
    TempStream file(FileBytes(e, e.stream), ".ktlhd");
    std::string text;
    const auto frames = streammaker::DecodeFrames(file.path(), 9, text);
    ASSERT_FALSE(frames.empty()) << text;
    EXPECT_EQ(text.find("Error found in X96"), std::string::npos) << text.substr(0, 2000);
    EXPECT_EQ(text.find("X96kSyncError"), std::string::npos) << text.substr(0, 2000);
    std::vector<std::vector<int32_t>> out(frames[0].size());
    for (const auto& f : frames) {
        ASSERT_EQ(f.size(), 9u);
        ASSERT_EQ(f[0].size(), 1024u); // 1024 samples a frame: the output is at 96 kHz
        for (size_t c = 0; c < f.size(); ++c)
            out[c].insert(out[c].end(), f[c].begin(), f[c].end());
    }
    ASSERT_GE(out[0].size(), size_t(kSamples) * 3 / 4);
    // The decoder's buffers 0-4 are the core's channels, 5 (and 6) the channels of the XXCh set.
    const unsigned source[7] = {0, 1, 2, 3, 4, 6, 7};
    const size_t first = kSamples / 4, n = 16384;
    for (unsigned k = 0; k < 5 + extended; ++k) {
        SCOPED_TRACE(k);
        const unsigned c = source[k];
        const double low = Tone(out[k], first, n, LowTone(c)) / 8388607.0;
        const double high = Tone(out[k], first, n, HighTone(c)) / 8388607.0;
        std::printf("output %u: %.0f Hz at %.4f (0.25), %.0f Hz at %.4f (0.08)\n", k, LowTone(c), low,
                    HighTone(c), high);
        EXPECT_NEAR(low, 0.25, 0.01);
        EXPECT_NEAR(high, 0.08, 0.008);
        // Another channel's upper tone is not in it.
        EXPECT_LT(Tone(out[k], first, n, HighTone(c + 1 == 6 + extended ? 0 : c + 1)) / 8388607.0, 0.004);
    }
    const VerifyRun verified = RunStreamVerify(file.path());
    EXPECT_EQ(verified.status, 0) << verified.out;
    // A changed byte of frame 3's X96 header (inside its CRC) fails the stream.
    ASSERT_GT(syncs.size(), 3u);
    Bytes damaged = e.stream;
    damaged[syncs[3] + 6] ^= 0x10;
    TempStream bad(FileBytes(e, damaged), ".ktlhd");
    const VerifyRun failed = RunStreamVerify(bad.path());
    EXPECT_NE(failed.status, 0) << failed.out;
}

TEST(X96Encode, SevenOneAt96kHzOnBluRayCarriesTwoX96SetsBesideXXCh) {
    SevenOneRoundTrip(96000, 4608000);
}

TEST(X96Encode, SevenOneAt88kHzOnBluRayCarriesTwoX96SetsBesideXXCh) {
    SevenOneRoundTrip(88200, 4233600);
}

// A single extended channel above the cap: 6.1 96/24 at 3072 kbit/s, frames of 4024 bytes
// (3072000 x 1024 / 96000 / 8 = 4096, capped to 4026 and a multiple of 4). The centre surround
// takes an XXCh slot budget of 2048 to 3400 bits beside X96, as two or more channels do per
// channel.
TEST(X96Encode, SixOneAt96kHzOnBluRayCarriesTwoX96SetsBesideASingleXXChChannel) {
    SevenOneRoundTrip(96000, 3072000, 1);
}

// The same 7.1 encode decoded frame by frame: the 64 bands of each of the seven channels that
// the decoder rebuilds from the core and the two X96 channel sets (the core's bands plus X96's
// below 32, X96's alone above) equal, sample for sample, the bands the encoder reconstructed for
// the frame, in every frame.
TEST(X96Encode, SevenOneAt96kHzDecodedX96SetsEqualTheEncodersReconstruction) {
    kRate = 96000;
    kSamples = 24000;
    kMedia = "BD";
    kBitRate = 4608000;
    std::vector<std::vector<int>> log;
    const Encoded e = EncodeWith(SevenOne96(kBitRate), SevenOneInput(), &log);
    ASSERT_FALSE(e.stream.empty()) << e.error;
    const int rowLength = 4 + 512 / 32, samples = 16;
    ASSERT_GE(log.size(), 20u);
    ASSERT_EQ(log[0].size(), size_t(7 * 64 * rowLength));
    TempStream file(FileBytes(e, e.stream), ".ktlhd");
    std::string text;
    std::vector<std::vector<int>> decoded; // per frame, channel-major, band, sample
    int x96Frames = 0;
    streammaker::DecodeFrames(file.path(), 9, text, nullptr, [&](CKTLDecStream& s) {
        const CKTLDecEngine* asset = s.GetFirstActiveAsset();
        const CFrame* frame =
            asset != nullptr ? asset->m_pLossyEngine->CoreFrame() : s.LossyEngine().CoreFrame();
        ASSERT_NE(frame, nullptr);
        x96Frames += frame->m_bX96Present && frame->m_nX96Status == 0 ? 1 : 0;
        std::vector<int> bands;
        for (int c = 0; c < 7; ++c)
            for (int b = 0; b < 64; ++b) {
                const CSubband& band = frame->m_PrmCh[c].m_Subband[b];
                for (int i = 0; i < samples; ++i)
                    bands.push_back(b < 32 ? band.nCore[4 + i] + band.nX96[4 + i] : band.nX96[4 + i]);
            }
        decoded.push_back(std::move(bands));
    });
    ASSERT_GE(decoded.size(), 20u) << text.substr(0, 2000);
    EXPECT_EQ(x96Frames, int(decoded.size()));
    // Decoded frame d is coded frame d.
    unsigned compared = 0;
    std::vector<int> upper(7, 0); // nonzero samples above band 32, per channel
    for (size_t d = 0; d < decoded.size() && d < log.size(); ++d, ++compared) {
        bool same = true;
        for (int c = 0; c < 7 && same; ++c)
            for (int b = 0; b < 64 && same; ++b)
                for (int i = 0; i < samples && same; ++i) {
                    const int y = log[d][(size_t(c) * 64 + size_t(b)) * size_t(rowLength) + 4 + size_t(i)];
                    const int x = decoded[d][(size_t(c) * 64 + size_t(b)) * samples + size_t(i)];
                    upper[size_t(c)] += b >= 32 && x != 0;
                    if (x != y) {
                        ADD_FAILURE() << "frame " << d << " channel " << c << " band " << b << " sample " << i
                                      << ": " << x << " against " << y;
                        same = false;
                    }
                }
        if (!same) break;
    }
    EXPECT_GE(compared, 20u);
    // Every channel's upper band was carried (the compared values are not silence).
    for (int c = 0; c < 7; ++c)
        EXPECT_GT(upper[size_t(c)], 1000) << c;
}

// X96 beside extended channels other than in an XXCh slot above the capped core is refused by
// name, with nothing encoded: a stereo core with a surround pair in XXCh at 1536 kbit/s (X96 and
// XXCh both in the core substream, where the core header's EXT_AUDIO_ID, 6 for XXCh, leaves X96
// unannounced).
TEST(X96Encode, OtherExtendedChannelsBesideX96AreRefusedByName) {
    kRate = 96000;
    kSamples = 24000;
    kMedia = "BD";
    const std::string stereoAndPair =
        "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n"
        " BITWIDTH = 24\n SAMPLERATE = 96000\n BEGIN LOSSY\n  BITRATE = 1536000\n END LOSSY\nEND CHSETOBJ\n"
        "BEGIN CHSETOBJ back\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n"
        " BITWIDTH = 24\n SAMPLERATE = 96000\n DOWNMIX_MATRIX = Back\nEND CHSETOBJ\n"
        "BEGIN MATRIX Back\nINPUT Ls Rs\nL = 0.0 0.0 INF\nR = 0.0 INF 0.0\nEND MATRIX\n"
        "BEGIN PACKAGE\n main\n back\n MEDIA_TYPE = BD\nEND PACKAGE\n";
    const struct {
        std::string config;
        unsigned channels;
        const char* message;
    } cases[] = {
        {stereoAndPair, 4,
         "X96 cannot travel in the core substream beside extended channels: the core header's EXT_AUDIO_ID "
         "names "
         "one extension, XXCh here, and a decoder looks for X96 in the core frame only when it names X96"},
    };
    for (const auto& k : cases) {
        const std::vector<std::vector<int32_t>> silence(k.channels, std::vector<int32_t>(kSamples, 0));
        const Encoded e = EncodeWith(k.config, silence);
        EXPECT_TRUE(e.stream.empty());
        EXPECT_NE(e.error.find(k.message), std::string::npos) << e.error;
    }
}

} // namespace
