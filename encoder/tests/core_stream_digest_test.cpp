// Regression check of the core encoder's output bytes: lossy-only encodes of fixed synthetic
// programmes (5.1, stereo, CD stereo, mono) through the encoder's C interface, the MD5 of every
// byte the frames return compared with a recorded digest. Lossless encodes with a core (5.1 and
// stereo, their frames coded by 1, 2 and 8 threads) are held to their digests the same way.
//
// The digests are NOT derived independently: they were recorded from the encoder before its
// hot loops (water-filling, vector searches, quantisation) were rewritten for speed, and they
// pin those rewrites to the exact bytes of the plainer code. Correctness of the stream itself is
// proven by the round-trip and field-reader tests; a change that is meant to alter the coded
// bytes records new digests here and says why. Recorded again when the core's Huffman books
// and vector codebooks were redesigned from the encoder's own statistics (every core byte
// changed; the encoder's code was not touched), and again when they were designed anew from
// statistics that take in every corpus item and nine times as many high-frequency vectors.
// The DVD-Video and CD digests were recorded again when those core streams began to end with
// the frames that carry the input's last samples out past the codec delay (the frames before
// them are unchanged).
#include <gtest/gtest.h>
#include <md5.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/KTLEnc.h"

namespace {

struct DigestCase {
    const char* name;
    std::vector<std::string> channels; // "TAG KTL_CHCFG_..." lines, in input order
    int rate, bits, bitRate;
    const char* media;
    int seconds10; // programme length in tenths of a second
    const char* md5;
    bool lossless = false; // a lossless stream beside the core
    unsigned threads = 0;  // KTLENC_THREADS for the encode (0: as the environment has it)
    bool lag = false;      // the encode may return a block's bytes in a later call
};

std::string ConfigText(const DigestCase& k) {
    std::string s = "BEGIN CHSETOBJ main\n";
    for (const std::string& c : k.channels)
        s += " CHANNEL " + c + "\n";
    return s + " BITWIDTH = " + std::to_string(k.bits) + "\n SAMPLERATE = " + std::to_string(k.rate) +
           "\n BEGIN LOSSY\n  BITRATE = " + std::to_string(k.bitRate) + "\n END LOSSY\n" +
           (k.lossless ? " BEGIN LOSSLESS\n END LOSSLESS\n" : "") + "END CHSETOBJ\n" +
           "BEGIN PACKAGE\n main\n MEDIA_TYPE = " + k.media + "\nEND PACKAGE\n";
}

// Channel c of a programme: a chord whose notes differ per channel, a tone gliding upwards,
// clicks every 0.3 s and white noise from a fixed linear congruential generator, at about
// -12 dB of full scale in `bits`.
std::vector<int32_t> Programme(int c, int samples, int rate, int bits) {
    std::vector<int32_t> x(size_t(samples), 0);
    uint32_t seed = 12345u + 977u * uint32_t(c);
    const double full = std::ldexp(1.0, bits - 1) - 1.0;
    for (int i = 0; i < samples; ++i) {
        const double t = double(i) / rate;
        double v = 0.0;
        for (int n = 0; n < 3; ++n)
            v += 0.08 * std::sin(2.0 * M_PI * (110.0 * (c + 1) * (n + 2) / 2.0) * t + n);
        v += 0.05 * std::sin(2.0 * M_PI * (300.0 + 4000.0 * t) * t * (1 + c % 3));
        if (i % (rate * 3 / 10) < 64) v += 0.1 * std::sin(2.0 * M_PI * 5000.0 * t);
        seed = seed * 1664525u + 1013904223u;
        v += 0.01 * (double(seed >> 8) / double(1u << 24) - 0.5);
        x[size_t(i)] = int32_t(std::lround(v * full));
    }
    return x;
}

void Quiet(void*, unsigned, char*) {}

// MD5 (hex) of the bytes every frame of the encode returned; empty when the encode fails.
std::string EncodeDigest(const DigestCase& k) {
    // The worker count is read when the encoder sets up its frame coding.
    if (k.threads > 0) setenv("KTLENC_THREADS", std::to_string(k.threads).c_str(), 1);
    CEnc* h = KTLEnc_CreateEncoder(&Quiet);
    std::istringstream config(ConfigText(k));
    if (KTLEnc_ParseConfigStream(h, &config) != 0 || KTLEnc_ValidateConfigStream(h) != 0 ||
        !KTLEnc_SetOutputMayLag(h, k.lag)) {
        ADD_FAILURE() << "set-up: " << KTLEnc_GetLastError(h);
        KTLEnc_DestroyEncoder(h);
        return "";
    }
    const int samples = k.rate * k.seconds10 / 10;
    std::vector<std::vector<int32_t>> in;
    for (size_t c = 0; c < k.channels.size(); ++c)
        in.push_back(Programme(int(c), samples, k.rate, k.bits));
    MD5_CTX md5;
    MD5Init(&md5);
    bool ok = true;
    for (int pos = 0; ok;) {
        const int frame = int(KTLEnc_GetDataInByChIndex(h, 0)->m_Window.m_nuNumElements);
        const int n = std::min(frame, samples - pos);
        for (size_t c = 0; c < in.size(); ++c) {
            const std::string label = "main." + k.channels[c].substr(0, k.channels[c].find(' '));
            CSampleBin<int>* bin = KTLEnc_GetDataIn(h, label);
            if (bin == nullptr) {
                ADD_FAILURE() << "no input " << label;
                ok = false;
                break;
            }
            std::copy(in[c].begin() + pos, in[c].begin() + pos + n, bin->m_Window.m_pData);
        }
        if (!ok) break;
        const CBuffer<char>* b = KTLEnc_EncodeFrame(h, n < frame, unsigned(n));
        if (b == nullptr) {
            ADD_FAILURE() << "frame at " << pos << ": " << KTLEnc_GetLastError(h);
            ok = false;
            break;
        }
        MD5Update(&md5, reinterpret_cast<const uint8_t*>(b->m_pData), b->m_nuBytesUsed);
        pos += n;
        if (n < frame) break;
    }
    KTLEnc_DestroyEncoder(h);
    if (k.threads > 0) unsetenv("KTLENC_THREADS");
    char hex[MD5_DIGEST_STRING_LENGTH];
    MD5End(&md5, hex);
    return ok ? std::string(hex) : "";
}

const std::vector<std::string> kFiveOne = {"L KTL_CHCFG_LEFT",       "R KTL_CHCFG_RIGHT",
                                           "C KTL_CHCFG_CENTER",     "LFE KTL_CHCFG_LFE_1",
                                           "Ls KTL_CHCFG_SRRD_LEFT", "Rs KTL_CHCFG_SRRD_RIGHT"};
const std::vector<std::string> kStereo = {"L KTL_CHCFG_LEFT", "R KTL_CHCFG_RIGHT"};
const std::vector<std::string> kMono = {"C KTL_CHCFG_CENTER"};

void PrintTo(const DigestCase& k, std::ostream* os) {
    *os << k.name;
}

class CoreStreamDigest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(CoreStreamDigest, CodedBytesMatchTheRecordedDigest) {
    const DigestCase& k = GetParam();
    EXPECT_EQ(EncodeDigest(k), k.md5) << k.name;
}

INSTANTIATE_TEST_SUITE_P(
    Encodes, CoreStreamDigest,
    ::testing::Values(
        DigestCase{"FiveOne1509DVD", kFiveOne, 48000, 24, 1509750, "DVDVideo", 15,
                   "26504903d11206d36bc9696e1beda71d"},
        DigestCase{"FiveOne1509BD", kFiveOne, 48000, 24, 1509750, "BD", 15,
                   "69a075a3a4ae9dc08ecce5c970b4f8d6"},
        DigestCase{"Stereo256BD", kStereo, 48000, 24, 256000, "BD", 20, "6dfe4ac5a88140b1a5cdf05752333d7b"},
        DigestCase{"Stereo384BD", kStereo, 48000, 24, 384000, "BD", 20, "b1e9b360e62b01417cb59f7df0b7eb50"},
        DigestCase{"StereoCD", kStereo, 44100, 16, 1411200, "CD", 15, "b2b502cd6673d4db8d3f9753967082e8"},
        DigestCase{"MonoSpeech", kMono, 48000, 24, 384000, "BD", 15, "5e6bd8ae9446eef3a70e76204afc35e1"}),
    [](const ::testing::TestParamInfo<DigestCase>& i) { return std::string(i.param.name); });

// Lossless with a core: the digests were recorded from the encoder that still coded these
// frames one after the other on the driver's thread, before the core and the lossless frames
// were overlapped; every thread count, with blocks returned at once or in later calls, must give
// those same bytes.
INSTANTIATE_TEST_SUITE_P(
    LosslessWithCore, CoreStreamDigest,
    ::testing::Values(DigestCase{"FiveOne1509Threads1", kFiveOne, 48000, 24, 1509750, "BD", 30,
                                 "370033d30c07839f5d81a9bea5ca6593", true, 1},
                      DigestCase{"FiveOne1509Threads2", kFiveOne, 48000, 24, 1509750, "BD", 30,
                                 "370033d30c07839f5d81a9bea5ca6593", true, 2, true},
                      DigestCase{"FiveOne1509Threads8", kFiveOne, 48000, 24, 1509750, "BD", 30,
                                 "370033d30c07839f5d81a9bea5ca6593", true, 8, true},
                      DigestCase{"FiveOne1509Threads8InTurn", kFiveOne, 48000, 24, 1509750, "BD", 30,
                                 "370033d30c07839f5d81a9bea5ca6593", true, 8, false},
                      DigestCase{"Stereo768Threads1", kStereo, 48000, 24, 768000, "BD", 30,
                                 "a6513839669af6ef0f9bec2210e6615e", true, 1},
                      DigestCase{"Stereo768Threads8", kStereo, 48000, 24, 768000, "BD", 30,
                                 "a6513839669af6ef0f9bec2210e6615e", true, 8, true}),
    [](const ::testing::TestParamInfo<DigestCase>& i) { return std::string(i.param.name); });

} // namespace
