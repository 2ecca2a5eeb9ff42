// Seeks in the encoder's own streams: a core in a container, the same core as a raw stream file,
// a DVD-Video core file, a 96 kHz core with X96, a 5.1 core with XBR, a low-bit-rate stream in a
// container, a lossless stream with a core (decoded whole, and its core decoded alone) and a
// lossless stream without one (their containers have navigation tables). Each is decoded whole,
// then opened again and sought to a frame; what the decoder gives from the landing on is the
// whole decode sliced where the landing frame starts, to the same end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "encoder/KTLEnc.h"
#include "encoder/tests/EncodeForDecoder.h"
#include "streamformat/KTLHDFile.h"
#include "testsupport/stream_maker.h"
#include "testsupport/wav_files.h"

namespace {

using streammaker::Bytes;
using streammaker::TempStream;

constexpr unsigned kSamples = 48000; // one second of input

// Two chirping channels at a moderate level: no stretch of the decode repeats another.
int32_t Sample(unsigned c, unsigned i) {
    const double t = double(i) / 48000.0;
    return int32_t(std::lround(2000000.0 * std::sin(2.0 * M_PI * ((300.0 + 200.0 * c) * t + 400.0 * t * t))));
}

using encfordec::Encoded;

// A fixed hash of (c, i), uniform over [-1, 1): a noise floor under the chirps.
double Noise(unsigned c, unsigned i) {
    uint32_t h = i * 2654435761u ^ (c + 1) * 40503u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return double(h) / 2147483648.0 - 1.0;
}

// kSamples of input per channel through the encoder configured by `config`, with a noise floor
// of amplitude `noise` added.
Encoded Encode(const std::string& config, unsigned channels, double noise) {
    return encfordec::Encode(config, channels, kSamples, [noise](unsigned c, unsigned i) {
        return Sample(c, i) + int32_t(std::lround(noise * Noise(c, i)));
    });
}

const std::string kStereoChannels = "    CHANNEL L KTL_CHCFG_LEFT\n    CHANNEL R KTL_CHCFG_RIGHT\n";
const std::string kFiveOneChannels =
    kStereoChannels + "    CHANNEL C KTL_CHCFG_CENTER\n    CHANNEL LFE KTL_CHCFG_LFE_1\n"
                      "    CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n    CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n";

std::string StereoConfig(const std::string& block, const std::string& media, unsigned rate = 48000,
                         const std::string& channels = kStereoChannels) {
    return "BEGIN CHSETOBJ main\n" + channels +
           "    BITWIDTH = 24\n    SAMPLERATE = " + std::to_string(rate) + "\n" + block + "END CHSETOBJ\n" +
           "BEGIN PACKAGE\n    main\n    MEDIA_TYPE = " + media + "\nEND PACKAGE\n";
}

const std::string kCore = "    BEGIN LOSSY\n        BITRATE = 768000\n    END LOSSY\n";
const std::string kLossless = "    BEGIN LOSSLESS\n    END LOSSLESS\n";

std::string LbrConfig() {
    return "BEGIN CHSETOBJ main\n    CHANNEL L KTL_CHCFG_LEFT\n    CHANNEL R KTL_CHCFG_RIGHT\n"
           "    BITWIDTH = 16\n    SAMPLERATE = 48000\nEND CHSETOBJ\nBEGIN LBR\n    BITRATE = 96000\nEND "
           "LBR\n"
           "BEGIN PACKAGE\n    main\n    MEDIA_TYPE = BD\nEND PACKAGE\n";
}

// A decoder on a file whose trimmed left channel is collected frame by frame, as the PCM
// output gives it to the files.
struct Trimmed {
    CKTLDecStream s;
    CKTLDecConfig options;
    wavfiles::PcmBuffers pcm;
    std::vector<int32_t> left;
    bool ok = false;
    explicit Trimmed(const std::string& path, unsigned special = 0) {
        options.nuSpecialDecodeMode = special;
        testing::internal::CaptureStdout();
        ok = s.KTLDecodeInit(&options, path.c_str());
        testing::internal::GetCapturedStdout();
    }
    // Decodes every frame left; the frames decoded.
    unsigned Decode() {
        unsigned done = 0;
        testing::internal::CaptureStdout();
        while (s.KTLDecodeFrame()) {
            ++done;
            EXPECT_TRUE(s.CreateDecodedMonoPCMAudioBuffer(pcm.ptr, true, false, 0));
            // Little-endian samples of the output's width (16 bits for a 16-bit encode).
            const CKTLPCMAudioBuffer& b = *pcm.ptr[0];
            const unsigned width = unsigned(b.m_nBitWidth) / 8;
            EXPECT_TRUE(width == 2 || width == 3) << width;
            for (unsigned i = 0; width != 0 && i < unsigned(b.m_nDataSize) / width; ++i) {
                uint32_t v = 0;
                for (unsigned j = 0; j < width; ++j)
                    v |= uint32_t(b.m_pData[width * i + j]) << (8 * j);
                left.push_back(int32_t(v << (32 - 8 * width)) >> (32 - 8 * width));
            }
        }
        testing::internal::GetCapturedStdout();
        return done;
    }
    // Seeks to frame `frame` (counted from 1); true when the seek succeeds and says it landed there.
    bool Seek(int frame) {
        int value = frame, ms = 0, reached = 0;
        testing::internal::CaptureStdout();
        const bool sought = s.KTLSeekDecoder(1, value, ms, reached);
        testing::internal::GetCapturedStdout();
        left.clear();
        return sought && value == frame;
    }
};

struct Kind {
    const char* name;
    std::string config;
    const char* ext;
    bool container;        // the whole file, or the stream alone
    unsigned frameBytes;   // every frame of the stream is this long; 0: frames of varying length
    unsigned frame;        // samples per frame
    unsigned special = 0;  // the decoder's special decode modes
    unsigned channels = 2; // channels of the input
    double noise = 0;      // amplitude of a noise floor added to the input
};

std::vector<Kind> Kinds() {
    return {
        {"core in a container", StereoConfig(kCore, "BD"), ".ktlhd", true, 1024, 512},
        {"raw core", StereoConfig(kCore, "BD"), ".ktl", false, 1024, 512},
        {"DVD core", StereoConfig("    BEGIN LOSSY\n        BITRATE = 754500\n    END LOSSY\n", "DVDVideo"),
         ".cpt", false, 1006, 512},
        {"LBR in a container", LbrConfig(), ".ktlhd", true, 1024, 4096},
        // A lossless stream with a core: its frames vary in length and the container holds a
        // navigation table; the core decoded alone is lossy and primed like the others.
        {"core of lossless with core", StereoConfig(kCore + kLossless, "BD"), ".ktlhd", true, 0, 512,
         KTLDEC_SPECIAL_ONLY_CORE},
        // Decoded whole, its residuals complete the core's decode: the core must be primed too.
        {"lossless with core", StereoConfig(kCore + kLossless, "BD"), ".ktlhd", true, 0, 512},
        // Without a core the lossless frames are of 2048 samples.
        {"lossless without core", StereoConfig(kLossless, "BD"), ".ktlhd", true, 0, 2048},
        // 96 kHz: a 48 kHz core of 512 samples with X96 above it, 1024 samples a frame; the
        // DVD-Video rate above 1000000 is 1509750 bit/s, 1509750 x 1024 / 96000 / 8 = 2013 bytes.
        // A noise floor about 70 dB down leaves X96 bands coded by their scale alone, filled with
        // the decoder's noise.
        {"core with X96",
         StereoConfig("    BEGIN LOSSY\n        BITRATE = 754500\n    END LOSSY\n", "DVDVideo", 96000),
         ".cpt", false, 1006, 1024, 0, 2, 3000.0},
        // 5.1 at 3072 kbit/s on Blu-ray: a capped core and XBR beside it.
        {"core with XBR",
         StereoConfig("    BEGIN LOSSY\n        BITRATE = 3072000\n    END LOSSY\n", "BD", 48000,
                      kFiveOneChannels),
         ".ktlhd", true, 0, 512, 0, 6},
    };
}

// The file of kind k: the container's header, stream and appendix, or the stream alone.
Bytes FileOf(const Kind& k, const Encoded& e) {
    Bytes bytes = k.container ? e.header : Bytes();
    bytes.insert(bytes.end(), e.stream.begin(), e.stream.end());
    if (k.container) bytes.insert(bytes.end(), e.appendix.begin(), e.appendix.end());
    return bytes;
}

// The frame count of the container's first presentation (0 when it does not read).
unsigned ContainerFrames(const std::string& path) {
    CKTLHDFile hd;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    const bool read = hd.ReadFile(f);
    std::fclose(f);
    return read && hd.GetAudioPresHdr(0) != nullptr ? unsigned(hd.GetAudioPresHdr(0)->nNumFrames) : 0;
}

// The kind encoded and written to its file, with its frame count: the stream's length over the
// frame's, or for frames of varying length the count the container gives, which must hold the
// input (ceil(48000 / 512) = 94 frames) and a codec delay below two frames (at most 96).
struct Written {
    explicit Written(const Kind& k)
        : enc(Encode(k.config, k.channels, k.noise)),
          frames(k.frameBytes != 0 ? unsigned(enc.stream.size() / k.frameBytes) : 0),
          file(FileOf(k, enc), k.ext) {
        if (k.frameBytes == 0) {
            frames = ContainerFrames(file.path());
            EXPECT_GE(frames, (kSamples + k.frame - 1) / k.frame);
            EXPECT_LE(frames, (kSamples + k.frame - 1) / k.frame + 2);
        }
    }
    Encoded enc;
    unsigned frames;
    TempStream file;
};

class SeekLossyEncode : public ::testing::TestWithParam<Kind> {};

// A seek made first thing, before any frame was decoded, lands on every frame of the stream
// (the last included) and the frames from there decode; past the last frame nothing is sought
// and the decode starts at the beginning.
TEST_P(SeekLossyEncode, ASeekBeforeAnyDecodeLandsAndPastTheEndIsRefused) {
    const Kind& k = GetParam();
    const Written w(k);
    ASSERT_FALSE(w.enc.stream.empty());
    if (k.frameBytes != 0) {
        ASSERT_EQ(w.enc.stream.size() % k.frameBytes, 0u);
    }
    ASSERT_GE(w.frames, 10u);
    for (const unsigned landing : {1u, w.frames / 2, w.frames}) {
        SCOPED_TRACE(landing);
        Trimmed t(w.file.path(), k.special);
        ASSERT_TRUE(t.ok);
        ASSERT_TRUE(t.Seek(int(landing)));
        EXPECT_EQ(t.Decode(), w.frames - landing + 1);
    }
    Trimmed t(w.file.path(), k.special);
    ASSERT_TRUE(t.ok);
    for (const int past : {int(w.frames) + 1, int(w.frames) + 50}) {
        int value = past, ms = 0, reached = 0;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(t.s.KTLSeekDecoder(1, value, ms, reached)) << past;
        testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(t.Decode(), w.frames);
}

// Each landing against the whole decode sliced where the landing frame starts. No sample may
// differ: the tolerance after the landing is zero, because a seek in a lossy stream first
// decodes the frames before the landing (at least 8,192 samples of them, where the stream has
// them) without output, so the core's prediction and synthesis histories and the low-bit-rate
// decoder's transform overlap are those of the whole decode when the landing frame decodes.
TEST_P(SeekLossyEncode, FromTheLandingTheOutputIsTheWholeDecodeSlicedThere) {
    const Kind& k = GetParam();
    const Written w(k);
    ASSERT_GE(w.frames, 10u);
    // The output's start is trimmed by the container's codec delay; a stream file without a
    // container is given whole.
    unsigned delay = 0;
    if (k.container) {
        CKTLHDFile hd;
        std::FILE* f = std::fopen(w.file.path().c_str(), "rb");
        ASSERT_NE(f, nullptr);
        const bool read = hd.ReadFile(f);
        std::fclose(f);
        ASSERT_TRUE(read);
        ASSERT_NE(hd.GetAudioPresHdr(0), nullptr);
        delay = hd.GetAudioPresHdr(0)->nCodecDelay;
        EXPECT_EQ(hd.GetAudioPresHdr(0)->nNumSourceSamples, kSamples);
    }
    std::vector<int32_t> whole;
    {
        Trimmed t(w.file.path(), k.special);
        ASSERT_TRUE(t.ok);
        ASSERT_EQ(t.Decode(), w.frames);
        whole = t.left;
    }
    // A container gives the input's length; a stream file every sample of its frames.
    ASSERT_EQ(whole.size(), k.container ? size_t(kSamples) : size_t(w.frames) * k.frame);

    struct Case {
        const char* what;
        bool decodeFirst; // the whole stream is decoded before the seek
        unsigned landing; // frame number, from 1
    };
    const Case cases[] = {
        {"first thing to frame 1", false, 1},
        {"first thing to frame 2", false, 2},
        {"first thing to the middle", false, w.frames / 2},
        {"first thing to the last frame", false, w.frames},
        {"to the end, then back to the middle", true, w.frames / 2},
        {"to the end, then to frame 1", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trimmed t(w.file.path(), k.special);
        ASSERT_TRUE(t.ok);
        if (c.decodeFirst) t.Decode();
        ASSERT_TRUE(t.Seek(int(c.landing)));
        EXPECT_EQ(t.Decode(), w.frames - c.landing + 1);
        // The landing frame starts (landing - 1) frames into the stream, the codec delay
        // included; the output's sample there is that position less the delay.
        const size_t at = size_t(c.landing - 1) * k.frame;
        const size_t from = std::min(whole.size(), at > delay ? at - delay : 0);
        ASSERT_EQ(t.left.size(), whole.size() - from);
        size_t differ = 0, firstAt = 0;
        for (size_t i = 0; i < t.left.size(); ++i)
            if (t.left[i] != whole[from + i] && differ++ == 0) firstAt = from + i;
        EXPECT_EQ(differ, 0u) << "first at output sample " << firstAt << ", the landing at " << from;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SeekLossyEncode, ::testing::ValuesIn(Kinds()),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                             std::string n = i.param.name;
                             std::replace(n.begin(), n.end(), ' ', '_');
                             return n;
                         });

} // namespace
