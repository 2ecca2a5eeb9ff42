// The core parser and the core-only S/PDIF file on the encoder's own lossless-with-core encode
// (stereo, 48 kHz, 24 bits, a 1,536 kbit/s core): the container reduced to its core substream
// holds every core frame of the encode and passes the verifier; the WAV target carries the same
// frames in bursts that soxi reads as 16-bit stereo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "decoder/frontend/DecStream.h"
#include "encoder/tests/EncodeForDecoder.h"
#include "streamformat/KTLHDFile.h"
#include "testsupport/core_streams.h"
#include "testsupport/verify_run.h"

namespace {

using streammaker::Bytes;

constexpr unsigned kSamples = 48000;

// One second of two tones through the encoder, lossless with a lossy core beneath it.
encfordec::Encoded LosslessWithCore() {
    const std::string config =
        "BEGIN CHSETOBJ main\n    CHANNEL L KTL_CHCFG_LEFT\n    CHANNEL R KTL_CHCFG_RIGHT\n"
        "    BITWIDTH = 24\n    SAMPLERATE = 48000\n    BEGIN LOSSY\n        BITRATE = 1536000\n    END "
        "LOSSY\n"
        "    BEGIN LOSSLESS\n    END LOSSLESS\nEND CHSETOBJ\n\nBEGIN PACKAGE\n    main\n    MEDIA_TYPE = BD\n"
        "    TIMECODE RATE = 25\n    TIMECODE START = 01:00:00:00\nEND PACKAGE\n";
    return encfordec::Encode(config, 2, kSamples, [](unsigned c, unsigned i) {
        return int32_t(std::lround(3000000.0 * std::sin(0.031 * (c + 1) * i)));
    });
}

// The core frames of a stream of core frames each followed by its extension substream: from
// each core sync word up to the substream's sync word.
std::vector<Bytes> CoreFrames(const Bytes& s) {
    auto at = [&](size_t i, uint32_t w) {
        return i + 4 <= s.size() &&
               (uint32_t(s[i]) << 24 | uint32_t(s[i + 1]) << 16 | uint32_t(s[i + 2]) << 8 | s[i + 3]) == w;
    };
    std::vector<Bytes> cores;
    for (size_t i = 0; i + 4 <= s.size(); i += 4) {
        if (!at(i, 0x7FFE8001u)) continue;
        size_t j = i + 4;
        while (j + 4 <= s.size() && !at(j, 0x64582025u))
            j += 4;
        cores.emplace_back(s.begin() + long(i), s.begin() + long(j));
        i = j;
    }
    return cores;
}

class CoreExtractEncode : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        char name[] = "/tmp/ktl.coreenc.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        encode_ = new encfordec::Encoded(LosslessWithCore());
        cores_ = new std::vector<Bytes>(CoreFrames(encode_->stream));
        movie_ = dir_ + "/movie.ktlhd";
        std::FILE* f = std::fopen(movie_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const Bytes file = encode_->Container();
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    static void TearDownTestSuite() {
        std::system(("rm -rf " + dir_).c_str());
        delete encode_;
        delete cores_;
    }
    static bool Parse(const std::string& target, std::string& out) {
        std::string a0 = "coreparser", a1 = movie_, a2 = target;
        char* argv[] = {a0.data(), a1.data(), a2.data()};
        CKTLDecStream d;
        testing::internal::CaptureStdout();
        const bool ok = d.KTLExtractLossy(3, argv);
        out = testing::internal::GetCapturedStdout();
        return ok;
    }
    static std::string dir_, movie_;
    static encfordec::Encoded* encode_;
    static std::vector<Bytes>* cores_;
};

std::string CoreExtractEncode::dir_, CoreExtractEncode::movie_;
encfordec::Encoded* CoreExtractEncode::encode_ = nullptr;
std::vector<Bytes>* CoreExtractEncode::cores_ = nullptr;

TEST_F(CoreExtractEncode, ContainerTargetHoldsEveryCoreFrameAndVerifies) {
    ASSERT_GE(cores_->size(), 90u);
    std::string out;
    ASSERT_TRUE(Parse("-t3", out)) << out;
    const std::string core = dir_ + "/movieCore.ktlhd";
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
    CKTLHDFile hd;
    int64_t start = 0;
    ASSERT_TRUE(streammaker::ReadContainer(core, hd, start));
    EXPECT_TRUE(hd.GetMode(KTLHD_MODE_CORESS));
    EXPECT_FALSE(hd.GetMode(KTLHD_MODE_EXTSS));
    const Bytes want = streammaker::Concat(*cores_);
    ASSERT_EQ(hd.GetStreamChunk()->nStreamSize, want.size());
    const Bytes file = streammaker::ReadAll(core);
    ASSERT_GE(file.size(), size_t(start) + want.size());
    EXPECT_EQ(Bytes(file.begin() + start, file.begin() + start + long(want.size())), want);
    const VerifyRun v = RunStreamVerify(core);
    EXPECT_EQ(v.status, 0) << v.out;
}

TEST_F(CoreExtractEncode, WavTargetAndTheCoreOnlySpdifFileCarryTheCoreFrames) {
    std::string out;
    ASSERT_TRUE(Parse("-t2", out)) << out;
    const std::string wav = dir_ + "/movie.wav";
    const unsigned bytes = unsigned(cores_->front().size());
    ASSERT_LE(bytes, 2048u);
    EXPECT_EQ(streammaker::Soxi(wav), "2 48000 16 ");
    const Bytes file = streammaker::ReadAll(wav);
    ASSERT_EQ(file.size(), 44u + cores_->size() * 2048u);
    for (size_t k = 0; k < cores_->size(); ++k) {
        Bytes burst = (*cores_)[k];
        burst.resize(2048, 0);
        EXPECT_EQ(Bytes(file.begin() + 44 + long(2048 * k), file.begin() + 44 + long(2048 * (k + 1))),
                  streammaker::ToLE16(burst))
            << k;
    }
    std::remove(wav.c_str());
    // With the preamble a 2,048-byte frame needs the next rate's 4,096-byte bursts.
    CKTLDecStream d;
    testing::internal::CaptureStdout();
    const bool ok = d.KTLHD_CoreToSPDIF(movie_.c_str(), true);
    out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << out;
    const unsigned rate = bytes + 8 <= 2048 ? 48000 : 96000;
    EXPECT_EQ(streammaker::Soxi(wav), "2 " + std::to_string(rate) + " 16 ");
    const Bytes spdif = streammaker::ReadAll(wav);
    ASSERT_GT(spdif.size(), 52u);
    EXPECT_EQ(Bytes(spdif.begin() + 44, spdif.begin() + 48), (Bytes{0x72, 0xF8, 0x1F, 0x4E}));
}

} // namespace
