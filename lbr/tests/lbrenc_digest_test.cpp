// Regression check of the low-bit-rate encoder's output bytes: whole encodes of fixed synthetic
// programmes (5.1 with LFE at two high rates, 5.1 with the embedded stereo pair at a low rate,
// stereo, mono, 44.1 and 96 kHz) through the encoder instance, the MD5 of every byte of every
// frame compared with a recorded digest.
//
// The digests are NOT derived independently: they were recorded from the encoder before its hot
// paths (filter bank, tonal analysis transforms, masking, quantisation loops) were rewritten for
// speed, and they pin those rewrites to the exact bytes of the plainer code. They were recorded
// again, from the same code, when the Huffman code books were redesigned from measured symbol
// counts (new books change the coded bytes). Correctness of the stream itself is proven by the
// field-reader and round-trip tests; a change that is meant to alter the coded bytes records new
// digests here and says why. The three 5.1 rows were recorded again when the LFE's delay was
// corrected to put it in time with the main channels (the LFE round-trip test measures that);
// the rows without an LFE kept their bytes. The stereo 192000 row was recorded again when channel
// pairs from 80000 bit/s a channel began to aim their quantisation code above their share of the
// residual budget (an allocation change, measured by lbrenc_quality); the other rows are below that
// rate or single channels and kept their bytes. The three 5.1 rows were recorded again when
// encodes of more than two coded channels began to keep 144 tone channels instead of 180, to aim
// their pairs' quantisation code below their share and to split the time-sample budget equally
// between pairs, with a fifth of a pair's quota for the single last channel (allocation changes,
// measured by lbrenc_quality); the stereo and mono rows kept their bytes. The stereo 96000 row
// was recorded again when two coded channels below 80000 bit/s a channel began to keep 144 tone
// channels and to aim their pair's code at 0.95 of its share (measured the same way); the stereo
// 192000 row is above that rate and kept its bytes.
#include <gtest/gtest.h>
#include <md5.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "lbr/LBRENC_Instance.h"

namespace {

struct InstanceDeleter {
    void operator()(LbrEncInstance* e) const { LBRENC_Free(&e); }
};

// The channels of a programme, on a full scale of +-1: per channel a chord whose notes differ, a
// part shared by every channel (so that pairs look alike and mid/side and the down-mix find
// something), a gliding tone, clicks every 0.3 s and white noise from a fixed linear congruential
// generator; a quarter second of silence from 1.0 s, and from 1.6 s for 0.3 s channel 1 is
// channel 0 in opposite phase.
std::vector<std::vector<double>> programme(int channels, int samples, int rate) {
    std::vector<std::vector<double>> x(static_cast<size_t>(channels),
                                       std::vector<double>(static_cast<size_t>(samples)));
    for (int c = 0; c < channels; ++c) {
        uint32_t seed = 12345u + 977u * static_cast<uint32_t>(c);
        for (int i = 0; i < samples; ++i) {
            const double t = static_cast<double>(i) / rate;
            double v = 0.15 * std::sin(2.0 * std::numbers::pi * 220.0 * t) +
                       0.05 * std::sin(2.0 * std::numbers::pi * 3520.0 * t + 0.3);
            for (int n = 0; n < 3; ++n) {
                v += 0.06 * std::sin(2.0 * std::numbers::pi * (110.0 * (c + 1) * (n + 2) / 2.0) * t + n);
            }
            v += 0.04 * std::sin(2.0 * std::numbers::pi * (300.0 + 3000.0 * t) * t * (1 + c % 3));
            if (i % (rate * 3 / 10) < 64) v += 0.1 * std::sin(2.0 * std::numbers::pi * 5000.0 * t);
            seed = seed * 1664525u + 1013904223u;
            v += 0.02 * (static_cast<double>(seed >> 8) / static_cast<double>(1u << 24) - 0.5);
            if (t >= 1.0 && t < 1.25) v = 0.0;
            if (c == 1 && t >= 1.6 && t < 1.9) v = -x[0][static_cast<size_t>(i)];
            x[static_cast<size_t>(c)][static_cast<size_t>(i)] = v;
        }
    }
    return x;
}

struct DigestCase {
    const char* name;
    uint16_t channels;
    uint32_t rate, bitRate, flags;
    int seconds10; // programme length in tenths of a second
    const char* md5;
};

// MD5 (hex) of every byte of every frame of the encode; empty when the set-up or a frame fails.
std::string encodeDigest(const DigestCase& k) {
    LbrEncInstance* raw = nullptr;
    if (LBRENC_Allocate(&raw) != 0) return "";
    std::unique_ptr<LbrEncInstance, InstanceDeleter> e(raw);
    LbrEncParams p;
    p.channels = k.channels;
    p.sampleRate = k.rate;
    p.bitRateA = k.bitRate;
    p.flags = k.flags | kLbrEncFlagPlanar;
    if (LBRENC_Initialize(e.get(), &p) != 0) return "";
    const int width = (k.flags & kLbrEncFlag24Bit) != 0 ? 3 : 2;
    const double full = width == 3 ? 8388607.0 : 32767.0;
    const int64_t perFrame = p.dataLength / p.channels / static_cast<uint32_t>(width);
    const int samples = static_cast<int>(k.rate) * k.seconds10 / 10;
    // Per channel: four frames of silence lead the programme, the window holds five frames.
    std::vector<std::vector<uint8_t>> planes;
    for (const std::vector<double>& channel : programme(k.channels, samples, static_cast<int>(k.rate))) {
        std::vector<uint8_t> plane(static_cast<size_t>(4 * perFrame * width), 0);
        for (double v : channel) {
            const auto s = static_cast<int32_t>(std::lround(v * full));
            for (int b = 0; b < width; ++b)
                plane.push_back(static_cast<uint8_t>((s >> (8 * b)) & 0xFF));
        }
        planes.push_back(std::move(plane));
    }
    MD5_CTX md5;
    MD5Init(&md5);
    std::vector<uint8_t> frame(p.frameSize);
    for (int64_t f = 0; f < samples / perFrame; ++f) {
        LbrEncInputWindow view;
        for (int c = 0; c < k.channels; ++c) {
            view.data[c] = planes[static_cast<size_t>(c)].data() + f * perFrame * width;
            view.bytes[c] = static_cast<int32_t>(5 * perFrame * width);
        }
        int32_t consumed = 0;
        if (LBRENC_EncodeFrame(e.get(), view, LbrEncOutput{p.frameSize, frame.data()}, nullptr, &consumed) !=
            0) {
            ADD_FAILURE() << "frame " << f;
            return "";
        }
        MD5Update(&md5, frame.data(), frame.size());
    }
    uint8_t digest[MD5_DIGEST_LENGTH];
    MD5Final(digest, &md5);
    std::string hex;
    char two[3];
    for (uint8_t b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

TEST(LbrEncDigest, EncodesKeepTheirRecordedBytes) {
    const DigestCase cases[] = {
        {"5.1/48/24 256000", 6, 48000, 256000, kLbrEncFlag24Bit | kLbrEncFlagLfe | kLbrEncRateFull, 30,
         "0e7be189f230f84a666f601d07273298"},
        {"5.1/48/24 192000", 6, 48000, 192000, kLbrEncFlag24Bit | kLbrEncFlagLfe | kLbrEncRateFull, 30,
         "f44687b2a98022323d7769343e09c073"},
        {"5.1/48/16 64000 embedded stereo", 6, 48000, 64000, kLbrEncFlagLfe | kLbrEncFlagEmbeddedStereo, 30,
         "53c9078376b55ce9fc790a21df016cbe"},
        {"2/48/24 96000", 2, 48000, 96000, kLbrEncFlag24Bit | kLbrEncRateFull, 30,
         "6184a4291ff2853450359495f87247f9"},
        {"2/44.1/16 192000", 2, 44100, 192000, kLbrEncRateFull, 25, "aba96bc1dd1782acb156523bc5ce1111"},
        {"1/48/16 48000", 1, 48000, 48000, 0, 30, "ac0c40027ae1117111648f3a6bd589cd"},
        {"1/96/24 128000", 1, 96000, 128000, kLbrEncFlag24Bit | kLbrEncRateFull, 25,
         "5cfd1923b94c898f2669999df73930f3"},
    };
    for (const DigestCase& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(encodeDigest(k), k.md5);
    }
}

} // namespace
