// Regression check of the encoder's whole output across its coding modes: a table of
// configurations (lossless alone, lossless with a core, the core at several rates on every kind
// of media, the core with X96, XXCh and XBR, low bit rate) is encoded through the encoder's C
// interface, and the MD5 of the file's bytes (header, frames and appendix) is compared with a
// recorded digest.
//
// The digests are NOT derived independently: they were recorded from the encoder before the
// configuration was reshaped into a request and the plan derived from it (who owns the bit
// rate, how the time-domain processor reaches its helpers). That reshaping must not change a
// single coded byte, so any change of these digests by it is a fault. Correctness of the
// streams themselves is proven by the round-trip and field-reader tests.
#include <gtest/gtest.h>
#include <md5.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/KTLEnc.h"
#include "encoder/bench/SevenOneConfig.h"

namespace {

const std::vector<std::string> kFiveOne = {"L KTL_CHCFG_LEFT",       "R KTL_CHCFG_RIGHT",
                                           "C KTL_CHCFG_CENTER",     "LFE KTL_CHCFG_LFE_1",
                                           "Ls KTL_CHCFG_SRRD_LEFT", "Rs KTL_CHCFG_SRRD_RIGHT"};
const std::vector<std::string> kStereo = {"L KTL_CHCFG_LEFT", "R KTL_CHCFG_RIGHT"};
const std::vector<std::string> kMono = {"C KTL_CHCFG_CENTER"};

// One channel set "main" of the channels, with the coding blocks given, and after it the
// top-level blocks given (an LBR block, for instance).
std::string SetConfig(const std::vector<std::string>& channels, int rate, int bits, const std::string& coding,
                      const std::string& media, const std::string& top = "") {
    std::string s = "BEGIN CHSETOBJ main\n";
    for (const std::string& c : channels)
        s += " CHANNEL " + c + "\n";
    return s + " BITWIDTH = " + std::to_string(bits) + "\n SAMPLERATE = " + std::to_string(rate) + "\n" +
           coding + "END CHSETOBJ\n" + top + "BEGIN PACKAGE\n main\n MEDIA_TYPE = " + media +
           "\nEND PACKAGE\n";
}

std::string Lossy(int bitRate) {
    return " BEGIN LOSSY\n  BITRATE = " + std::to_string(bitRate) + "\n END LOSSY\n";
}
const std::string kLossless = " BEGIN LOSSLESS\n END LOSSLESS\n";
std::string Lbr(int bitRate) {
    return "BEGIN LBR\n BITRATE = " + std::to_string(bitRate) + "\nEND LBR\n";
}

struct TableCase {
    const char* name;
    std::string config;
    unsigned channels;
    int rate, bits;
    const char* md5;
};

// Channel c: a chord whose notes differ per channel, a gliding tone, clicks every 0.3 s, a tone
// above 24 kHz at the high rates and noise from a fixed linear congruential generator, at about
// -12 dB of full scale in `bits`.
std::vector<int32_t> Programme(unsigned c, int samples, int rate, int bits) {
    std::vector<int32_t> x(size_t(samples), 0);
    uint32_t seed = 777u + 131u * c;
    const double full = std::ldexp(1.0, bits - 1) - 1.0;
    for (int i = 0; i < samples; ++i) {
        const double t = double(i) / rate;
        double v = 0.0;
        for (int n = 0; n < 3; ++n)
            v += 0.08 * std::sin(2.0 * M_PI * (130.0 * (c + 1) * (n + 2) / 2.0) * t + n);
        v += 0.05 * std::sin(2.0 * M_PI * (300.0 + 5000.0 * t) * t * (1 + c % 3));
        if (rate > 48000) v += 0.04 * std::sin(2.0 * M_PI * (30000.0 + 1000.0 * c) * t);
        if (i % (rate * 3 / 10) < 64) v += 0.1 * std::sin(2.0 * M_PI * 5000.0 * t);
        seed = seed * 1664525u + 1013904223u;
        v += 0.01 * (double(seed >> 8) / double(1u << 24) - 0.5);
        x[size_t(i)] = int32_t(std::lround(v * full));
    }
    return x;
}

void Quiet(void*, unsigned, char*) {}

// MD5 (hex) of the encoded file (header, every frame's bytes, appendix) of 0.4 s of the
// programme; empty when a step fails.
std::string FileDigest(const TableCase& k) {
    CEnc* h = KTLEnc_CreateEncoder(&Quiet);
    std::istringstream config(k.config);
    testing::internal::CaptureStdout();
    bool ok = KTLEnc_ParseConfigStream(h, &config) == 0 && KTLEnc_ValidateConfigStream(h) == 0;
    const int samples = k.rate * 4 / 10;
    std::vector<std::vector<int32_t>> in;
    for (unsigned c = 0; c < k.channels; ++c)
        in.push_back(Programme(c, samples, k.rate, k.bits));
    std::string stream;
    for (int pos = 0; ok;) {
        const int frame = int(KTLEnc_GetDataInByChIndex(h, 0)->m_Window.m_nuNumElements);
        const int n = std::min(frame, samples - pos);
        for (unsigned c = 0; c < k.channels; ++c) {
            CSampleBin<int>* bin = KTLEnc_GetDataInByChIndex(h, c);
            std::copy(in[c].begin() + pos, in[c].begin() + pos + n, bin->m_Window.m_pData);
        }
        const CBuffer<char>* b = KTLEnc_EncodeFrame(h, n < frame, unsigned(n));
        ok = b != nullptr;
        if (ok) stream.append(b->m_pData, b->m_nuBytesUsed);
        pos += n;
        if (n < frame) break;
    }
    std::string file;
    const auto append = [&](const CBuffer<char>* b) {
        if (b != nullptr) file.append(b->m_pData, b->m_nuBytesUsed);
    };
    append(KTLEnc_GetKTLHDHeader(h));
    file += stream;
    append(KTLEnc_GetKTLHDAppendix(h));
    const std::string printed = testing::internal::GetCapturedStdout();
    if (!ok) ADD_FAILURE() << k.name << ": " << KTLEnc_GetLastError(h) << printed.substr(0, 1000);
    KTLEnc_DestroyEncoder(h);
    if (!ok || stream.empty()) return "";
    MD5_CTX md5;
    MD5Init(&md5);
    MD5Update(&md5, reinterpret_cast<const uint8_t*>(file.data()), file.size());
    char hex[MD5_DIGEST_STRING_LENGTH];
    MD5End(&md5, hex);
    return hex;
}

void PrintTo(const TableCase& k, std::ostream* os) {
    *os << k.name;
}

class EncodeTableDigest : public ::testing::TestWithParam<TableCase> {};

TEST_P(EncodeTableDigest, FileBytesMatchTheDigestRecordedBeforeTheReshaping) {
    const TableCase& k = GetParam();
    EXPECT_EQ(FileDigest(k), k.md5) << k.name;
}

const int k48 = 48000;

INSTANTIATE_TEST_SUITE_P(
    Encodes, EncodeTableDigest,
    ::testing::Values(
        TableCase{"Lossless51", SetConfig(kFiveOne, k48, 24, kLossless, "BD"), 6, k48, 24,
                  "a0945e9f58d4bfe3e794f08316f3bd9f"},
        TableCase{"LosslessStereo96k", SetConfig(kStereo, 96000, 24, kLossless, "BD"), 2, 96000, 24,
                  "6af6103fa7d032e334b9bd3b8b641cfb"},
        TableCase{"LosslessWithCore51", SetConfig(kFiveOne, k48, 24, Lossy(1509750) + kLossless, "BD"), 6,
                  k48, 24, "bc666a9071d561d20bbb8e5e45bfcb89"},
        TableCase{"LosslessWithCoreStereo", SetConfig(kStereo, k48, 24, Lossy(768000) + kLossless, "BD"), 2,
                  k48, 24, "2e0a6ad5f7f66224ad6f204df774212e"},
        TableCase{"CoreDvd51Snapped", SetConfig(kFiveOne, k48, 24, Lossy(1200000), "DVDVideo"), 6, k48, 24,
                  "0c568cf34986cb04c79cc281c2da4dad"},
        TableCase{"CoreDvdStereoSnapped", SetConfig(kStereo, k48, 24, Lossy(600000), "DVDVideo"), 2, k48, 24,
                  "7f0f95d26cffe98a330707b44ca08e96"},
        TableCase{"CoreCdStereo", SetConfig(kStereo, 44100, 16, Lossy(1411200), "CD"), 2, 44100, 16,
                  "f54619f6685b3a2c458e463eca075d70"},
        TableCase{"CoreBd51At768k", SetConfig(kFiveOne, k48, 24, Lossy(768000), "BD"), 6, k48, 24,
                  "e22c59e1f63a271595ba7c973b59907e"},
        TableCase{"CoreBdMonoAt256k", SetConfig(kMono, k48, 24, Lossy(256000), "BD"), 1, k48, 24,
                  "673d6a35248d8520d680b4f6e07a5075"},
        TableCase{"CoreBd51NoRate", SetConfig(kFiveOne, k48, 24, " BEGIN LOSSY\n END LOSSY\n", "BD"), 6, k48,
                  24, "27ccca49ec838d0e00397977cf2e9c8f"},
        TableCase{"CoreDvd51NoRate", SetConfig(kFiveOne, k48, 24, " BEGIN LOSSY\n END LOSSY\n", "DVDVideo"),
                  6, k48, 24, "0c568cf34986cb04c79cc281c2da4dad"},
        TableCase{"CoreBdStereoOddRate", SetConfig(kStereo, k48, 24, Lossy(300000), "BD"), 2, k48, 24,
                  "40c1cc2e8cad8415be0fa6cc38195b48"},
        TableCase{"CoreBroadcast51", SetConfig(kFiveOne, k48, 24, Lossy(1509750), "BROADCAST"), 6, k48, 24,
                  "908eddb3afc7670b682257fe449d2f2a"},
        TableCase{"X96Stereo96k", SetConfig(kStereo, 96000, 24, Lossy(1536000), "DVDVideo"), 2, 96000, 24,
                  "f3f8d90d612140c395f03b6e0dc3877f"},
        TableCase{"XXChSevenOne", encbench::SevenOneConfig("Ls = 0.0 3.0 INF\nRs = 0.0 INF 3.0\n", "1509750"),
                  8, k48, 24, "a30c896f2ed8912fdd4bc0159672c870"},
        TableCase{"Xbr51", SetConfig(kFiveOne, k48, 24, Lossy(3072000), "BD"), 6, k48, 24,
                  "1dd3a9b04aef7c9ff581f7dfd87da8ea"},
        TableCase{"Lbr51At256k", SetConfig(kFiveOne, k48, 24, "", "BD", Lbr(256000)), 6, k48, 24,
                  "07757407c300f30f20ec1c7dbc0b772f"},
        TableCase{"LbrStereoAt96k", SetConfig(kStereo, k48, 24, "", "BD", Lbr(96000)), 2, k48, 24,
                  "fa22b5d7e48d2c04f7431cd1507d177a"}),
    [](const ::testing::TestParamInfo<TableCase>& i) { return std::string(i.param.name); });

} // namespace
