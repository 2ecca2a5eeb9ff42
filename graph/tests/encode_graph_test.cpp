// The encoder module with a real encoder: its block calls at the end of the stream (a short
// last block, an exact multiple of the block size), a label without an input window, and a
// whole graph (file input, encoder, file output) whose file decodes back to its input, for
// every input format the file input reads and for the lengths at the edges of a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "decoder/frontend/DecCInterface.h"
#include "decoder/frontend/DecStream.h"
#include "graph/KtlAudioBus.h"
#include "graph/KtlAudioFileIn.h"
#include "graph/KtlEncFileOut.h"
#include "graph/KtlGraph.h"
#include "graph/KtlHDEncoder.h"
#include "graph/ModuleFactory.h"
#include "streamformat/KTLHDFile.h"
#include "testsupport/pcm_test_util.h"

using graphtest::TempDir;

namespace {

// A lossless-only stereo Blu-ray encode of 48 kHz samples of `bits` bits.
std::string stereoConfig(unsigned bits) {
    return "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n"
           " BITWIDTH = " +
           std::to_string(bits) +
           "\n SAMPLERATE = 48000\n"
           " BEGIN LOSSLESS\n  NAV_TABLE_FRAME_INTERVAL = 1\n END LOSSLESS\nEND CHSETOBJ\n"
           "BEGIN PACKAGE\n main\n MEDIA_TYPE = BD\n TIMECODE RATE = 24\n"
           " TIMECODE START = 01:00:00:00\n TIMECODE REF = 01:00:00:00\nEND PACKAGE\n";
}

KtlHDEncoder* makeEncoder(const std::string& cfg, std::vector<std::string> labels, int32_t& rc) {
    KtlHDEncoderInit init;
    init.configFile = cfg;
    init.labels = std::move(labels);
    KtlModule* m = nullptr;
    rc = moduleObjCreate(KTL_MODULE_HDENCODER, m, &init, nullptr);
    return static_cast<KtlHDEncoder*>(m);
}

// Two channels of a decaying chord with a little noise, 16-bit.
int32_t sampleAt(unsigned c, uint64_t i) {
    const double t = double(i) / 48000.0;
    const double v = 9000.0 * std::exp(-2.0 * std::fmod(t, 0.25)) *
                     (std::sin(2 * M_PI * 220.0 * (c + 1) * t) + 0.5 * std::sin(2 * M_PI * 330.0 * t));
    return int32_t(std::lround(v)) + int32_t((i * 2654435761u + c * 97) % 31) - 15;
}

// Feeds `frames` samples per channel through the module in blocks of its input size; returns
// what each call gave back (true: a block, false: null) and the bytes of all blocks.
std::vector<bool> feed(KtlHDEncoder& enc, KtlAudioBus& pcm, uint64_t frames, std::vector<uint8_t>& bytes) {
    std::vector<bool> calls;
    const uint32_t n = enc.getInputFrameSize();
    uint64_t done = 0;
    KtlAudioMetadata meta;
    while (done < frames) {
        KtlAudioData* in = nullptr;
        EXPECT_EQ(pcm.getAudioData(KtlAudioBus::SIDE_WRITE, in), 0);
        if (in == nullptr) break;
        const uint32_t size = uint32_t(std::min<uint64_t>(n, frames - done));
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < size; ++i)
                static_cast<int32_t*>(in->chBufs[c].pData)[i] = sampleAt(c, done + i);
        in->size = size;
        in->metadata->sampleRate = 48000;
        in->metadata->position = done;
        auto* out = static_cast<KtlAudioData*>(enc(in));
        calls.push_back(out != nullptr);
        if (out != nullptr && out->size > 0)
            bytes.insert(bytes.end(), static_cast<uint8_t*>(out->chBufs[0].pData),
                         static_cast<uint8_t*>(out->chBufs[0].pData) + out->size);
        done += size;
    }
    for (int k = 0; k < 2; ++k) {
        auto* out = static_cast<KtlAudioData*>(enc(nullptr));
        calls.push_back(out != nullptr);
        if (out != nullptr && out->size > 0)
            bytes.insert(bytes.end(), static_cast<uint8_t*>(out->chBufs[0].pData),
                         static_cast<uint8_t*>(out->chBufs[0].pData) + out->size);
    }
    return calls;
}

TEST(EncodeGraph, EndOfStreamAfterAShortBlockAndAfterAnExactMultiple) {
    TempDir dir;
    const std::string cfg = dir.file("st.cfg");
    std::ofstream(cfg) << stereoConfig(16);
    for (const bool exact : {true, false}) {
        SCOPED_TRACE(exact ? "exact multiple" : "short last block");
        int32_t rc = 0;
        KtlHDEncoder* enc = makeEncoder(cfg, {"main.L", "main.R"}, rc);
        ASSERT_EQ(rc, 0);
        const uint32_t n = enc->getInputFrameSize();
        ASSERT_GT(n, 0u);
        KtlAudioBus pcm(2, KTL_DATA_PCM16, n, 0);
        KtlAudioBus encoded(1, KTL_DATA_BYTES, 8 * enc->getMaxOutputSize(), 0);
        ASSERT_EQ(enc->assignBus(1, &pcm), 0);
        ASSERT_EQ(enc->assignBus(2, &encoded), 0);
        const uint64_t frames = exact ? 20ull * n : 20ull * n + n / 3;
        std::vector<uint8_t> bytes;
        const std::vector<bool> calls = feed(*enc, pcm, frames, bytes);
        // Twenty full blocks (and the short one) each give a block. With an exact multiple the first
        // end-of-stream call flushes the encoder and still gives a block; after a short block the
        // last call has been made, and every end-of-stream call gives null.
        std::vector<bool> expected(20, true);
        if (exact) {
            expected.insert(expected.end(), {true, false});
        } else {
            expected.insert(expected.end(), {true, false, false});
        }
        EXPECT_EQ(calls, expected);
        EXPECT_FALSE(bytes.empty());
        moduleObjDestroy(enc);
    }
}

TEST(EncodeGraph, LabelWithoutAnInputWindowFailsInitialisation) {
    TempDir dir;
    const std::string cfg = dir.file("st.cfg");
    std::ofstream(cfg) << stereoConfig(16);
    int32_t rc = 0;
    KtlHDEncoder* enc = makeEncoder(cfg, {"main.L", "main.Ls"}, rc);
    EXPECT_EQ(rc, KtlHDEncoder::ERR_INPUT_BUFFER);
    EXPECT_EQ(enc, nullptr);
}

// The input reaches every channel at the one depth of the input files, the first set's: a
// second set (mixed into the first) of another width is refused when the module starts, by a
// text that names it; a second set of the first set's width is accepted.
TEST(EncodeGraph, ChannelSetOfAnotherWidthFailsInitialisation) {
    TempDir dir;
    const struct { unsigned main, rear; } cases[] = {{24, 16}, {24, 20}, {20, 16}, {24, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.main) + " and " + std::to_string(c.rear) + " bits");
        const std::string cfg = dir.file("two.cfg");
        std::ofstream(cfg)
            << "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n BITWIDTH = "
            << c.main << "\n SAMPLERATE = 48000\n BEGIN LOSSLESS\n END LOSSLESS\nEND CHSETOBJ\n"
            << "BEGIN CHSETOBJ rear\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n"
            << " BITWIDTH = " << c.rear << "\n SAMPLERATE = 48000\n DOWNMIX_MATRIX = Mix\nEND CHSETOBJ\n"
            << "BEGIN MATRIX Mix\nINPUT Ls Rs\nL = 3.0 3.0 INF\nR = 3.0 INF 3.0\nEND MATRIX\n"
            << "BEGIN PACKAGE\n main\n rear\n MEDIA_TYPE = BD\nEND PACKAGE\n";
        KtlHDEncoderInit init;
        init.configFile = cfg;
        init.labels = {"main.L", "main.R", "rear.Ls", "rear.Rs"};
        KtlModule* m = nullptr;
        const int32_t rc = moduleObjCreate(KTL_MODULE_HDENCODER, m, &init, nullptr);
        if (c.main == c.rear) {
            EXPECT_EQ(rc, 0) << init.errorText;
            EXPECT_NE(m, nullptr);
            moduleObjDestroy(m);
            continue;
        }
        EXPECT_EQ(rc, KtlHDEncoder::ERR_CONFIG_INVALID);
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(init.errorText, "Channel set rear has " + std::to_string(c.rear) +
                                      " bits per sample; the input reaches every channel set at the " +
                                      std::to_string(c.main) + " bits of the first channel set (main)");
    }
}

struct Logged {
    std::vector<std::string> texts;
    static int record(void* self, uint64_t, int32_t, uint64_t, uint64_t text) {
        static_cast<Logged*>(self)->texts.push_back(reinterpret_cast<const char*>(uintptr_t(text)));
        return 0;
    }
};

TEST(EncodeGraph, EveryEncoderWarningReachesTheLogAndAFrameFaultFailsTheEncode) {
    TempDir dir;
    const std::string cfg = dir.file("st.cfg");
    std::ofstream(cfg) << stereoConfig(16);
    int32_t rc = 0;
    KtlHDEncoder* enc = makeEncoder(cfg, {"main.L", "main.R"}, rc);
    ASSERT_EQ(rc, 0);
    Logged log;
    enc->setCallback(&log, &Logged::record);
    KtlAudioBus pcm(2, KTL_DATA_PCM16, enc->getInputFrameSize(), 0);
    KtlAudioBus encoded(1, KTL_DATA_BYTES, 8 * enc->getMaxOutputSize(), 0);
    ASSERT_EQ(enc->assignBus(1, &pcm), 0);
    ASSERT_EQ(enc->assignBus(2, &encoded), 0);
    // One block at 7,384,000 samples, so that saturation is placed in time.
    KtlAudioData* in = nullptr;
    ASSERT_EQ(pcm.getAudioData(KtlAudioBus::SIDE_WRITE, in), 0);
    in->size = enc->getInputFrameSize();
    in->metadata->sampleRate = 48000;
    in->metadata->position = 7384000;
    ASSERT_NE((*enc)(in), nullptr);

    char sat[] = "Saturation in ES down-mix";
    char other[] = "Buffer fill below its mark";
    CEnc* h = enc->getEncoder();
    KtlHDEncoder::encCallback(h, 0x20000, sat);
    KtlHDEncoder::encCallback(h, 0x20000, sat); // the same again: not repeated
    KtlHDEncoder::encCallback(h, 0, other);     // any other warning is logged as it is
    KtlHDEncoder::encCallback(reinterpret_cast<CEnc*>(&log), 0, other); // not this encoder's
    char saturation2[] = "Saturation in ES down-mix, frame 12";
    KtlHDEncoder::encCallback(h, 0x20000, saturation2);
    EXPECT_EQ(log.texts,
              (std::vector<std::string>{"Saturation in downmix at 00:02:33\n", "Buffer fill below its mark\n",
                                        "Saturation in downmix at 00:02:33\n"}));

    // A frame that failed its own check: logged, and the next block call fails the encode.
    char fault[] = "KTP frame check failed, frame 3";
    KtlHDEncoder::encCallback(h, 0, fault);
    EXPECT_EQ(log.texts.back(), "KTP frame check failed, frame 3\n");
    ASSERT_EQ(pcm.getAudioData(KtlAudioBus::SIDE_WRITE, in), 0);
    in->size = enc->getInputFrameSize();
    try {
        (*enc)(in);
        ADD_FAILURE() << "the encode went on";
    } catch (KtlError e) {
        EXPECT_EQ(e, KtlHDEncoder::ERR_ENCODE_FRAME);
    }
    EXPECT_EQ(enc->getErrorText(), "KTP frame check failed, frame 3");
    moduleObjDestroy(enc);
}

// Runs file input, encoder and file output over one input file; the output path on success,
// with the output's MD5 text in `md5` when asked for.
std::string encodeThroughGraph(const TempDir& dir, const std::string& input, uint32_t bits,
                               std::string* md5 = nullptr) {
    const std::string cfg = dir.file("st.cfg");
    std::ofstream(cfg) << stereoConfig(bits);
    KtlAudioFileInInit fileInit;
    fileInit.fileNames = {input};
    KtlModule* fileIn = nullptr;
    EXPECT_EQ(moduleObjCreate(KTL_MODULE_AUDIOFILEIN, fileIn, &fileInit, nullptr), 0);
    int32_t rc = 0;
    KtlHDEncoder* enc = makeEncoder(cfg, {"main.L", "main.R"}, rc);
    EXPECT_EQ(rc, 0);
    if (fileIn == nullptr || enc == nullptr) {
        moduleObjDestroy(fileIn);
        moduleObjDestroy(enc);
        return "";
    }
    KtlHDEncoder::Mode mode{};
    EXPECT_EQ(enc->getMode(mode), 0);
    EXPECT_EQ(mode, KtlHDEncoder::MODE_KTLHD);
    KtlEncFileOutInit outInit;
    outInit.encoder = enc;
    outInit.outputBase = dir.file("out");
    outInit.outputMode = mode;
    KtlModule* fileOut = nullptr;
    EXPECT_EQ(moduleObjCreate(KTL_MODULE_ENCFILEOUT, fileOut, &outInit, nullptr), 0);
    const uint32_t type = bits == 16 ? KTL_DATA_PCM16 : KTL_DATA_PCM24;
    KtlAudioBus pcm(2, type, enc->getInputFrameSize(), 0);
    KtlAudioBus encoded(1, KTL_DATA_BYTES, 8 * enc->getMaxOutputSize(), 0);
    std::string path;
    if (fileOut != nullptr && fileIn->assignBus(1, &pcm) == 0 && enc->assignBus(1, &pcm) == 0 &&
        enc->assignBus(2, &encoded) == 0 && fileOut->assignBus(2, &encoded) == 0) {
        KtlGraph graph;
        graph.add_filter(fileIn);
        graph.add_filter(enc);
        graph.add_filter(fileOut);
        EXPECT_EQ(graph.run(), 0) << enc->getErrorText();
        try {
            (*fileOut)(nullptr);
            path = static_cast<KtlEncFileOut*>(fileOut)->getOutputPath();
            if (md5 != nullptr) *md5 = static_cast<KtlEncFileOut*>(fileOut)->getMD5Text();
        } catch (KtlError e) {
            ADD_FAILURE() << "output not finished: " << e << " " << enc->getErrorText();
        }
        graph.clear();
    }
    moduleObjDestroy(fileOut);
    moduleObjDestroy(fileIn);
    moduleObjDestroy(enc);
    return path;
}

// Every decoded sample of both channels of a container, frame after frame.
void decodeContainer(const std::string& path, std::vector<int32_t> (&out)[2]) {
    void* handle = KTLDEC_SW_ALLOCATE_C_();
    CKTLDecStream* stream = KTLDecStreamFromHandle(handle);
    CKTLDecConfig options;
    testing::internal::CaptureStdout();
    if (stream != nullptr && static_cast<CKTLDecHdl*>(handle)->KTLDecodeInit(&options, path.c_str()))
        while (static_cast<CKTLDecHdl*>(handle)->KTLDecodeFrame())
            for (unsigned c = 0; c < 2; ++c) {
                const CBufferAudioCh& buf = stream->LossyEngine().m_DecBuffer[c];
                out[c].insert(out[c].end(), buf.pnSamples, buf.pnSamples + buf.nNumSamples);
            }
    KTLDEC_SW_FREE_C_(handle);
    testing::internal::GetCapturedStdout();
}

TEST(EncodeGraph, GraphWritesAContainerThatDecodesToTheInput) {
    TempDir dir;
    // 1.3 s of stereo 16-bit PCM.
    const uint64_t frames = 62400;
    std::vector<int32_t> in[2];
    std::vector<uint8_t> data;
    for (uint64_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < 2; ++c) {
            const int32_t s = sampleAt(c, i);
            in[c].push_back(s);
            data.push_back(uint8_t(s));
            data.push_back(uint8_t(s >> 8));
        }
    const std::string path = dir.file("in.wav");
    {
        std::vector<uint8_t> h(44);
        unsigned char* p = h.data();
        std::memcpy(p, "RIFF", 4);
        const uint32_t riff = uint32_t(36 + data.size()), rate = 48000, byteRate = 48000 * 4,
                       size = uint32_t(data.size());
        std::memcpy(p + 4, &riff, 4);
        std::memcpy(p + 8, "WAVEfmt ", 8);
        const uint8_t fmt[] = {16, 0, 0, 0, 1, 0, 2, 0};
        std::memcpy(p + 16, fmt, 8);
        std::memcpy(p + 24, &rate, 4);
        std::memcpy(p + 28, &byteRate, 4);
        const uint8_t align[] = {4, 0, 16, 0};
        std::memcpy(p + 32, align, 4);
        std::memcpy(p + 36, "data", 4);
        std::memcpy(p + 40, &size, 4);
        h.insert(h.end(), data.begin(), data.end());
        ASSERT_TRUE(graphtest::writeFile(path, h));
    }

    std::string md5;
    const std::string output = encodeThroughGraph(dir, path, 16, &md5);
    ASSERT_EQ(output, dir.file("out.ktlhd"));
    EXPECT_EQ(md5.size(), 32u) << md5;
    EXPECT_EQ(md5.find_first_not_of("0123456789abcdef"), std::string::npos) << md5;

    // Decode: each channel comes back whole, after the same codec delay in both.
    std::vector<int32_t> out[2];
    decodeContainer(output, out);
    ASSERT_GE(out[0].size(), frames);
    size_t delay = 0;
    while (delay + frames <= out[0].size() &&
           !std::equal(in[0].begin(), in[0].end(), out[0].begin() + long(delay)))
        ++delay;
    ASSERT_LE(delay + frames, out[0].size()) << "channel L is not in the decoded stream";
    EXPECT_TRUE(std::equal(in[1].begin(), in[1].end(), out[1].begin() + long(delay)));
}

// ---- input formats and lengths, end to end -------------------------------------------------

enum class InFormat { Wav, WavExtensible, Aiff };

struct InputCase {
    const char* name;
    InFormat format;
    uint32_t bits;
    int64_t framesBeyond; // samples per channel: `blocks` input blocks plus this (may be < 0)
    uint32_t blocks;
    bool oddChunkFirst; // an odd-sized chunk (with its pad byte) before the samples
    bool placeholder;   // the header holds a streaming writer's placeholder for its length
};

// Stereo samples of the file generator, as the file input must deliver them (sign-extended).
std::vector<int32_t> caseSamples(uint32_t c, uint64_t frames, uint32_t bits) {
    std::vector<int32_t> v;
    for (uint64_t i = 0; i < frames; ++i)
        v.push_back(graphtest::genSample(c, i, bits));
    return v;
}

// The file of a case, written byte by byte: WAV little-endian, AIFF big-endian.
std::vector<uint8_t> caseFile(const InputCase& k, uint64_t frames) {
    const uint32_t b = k.bits / 8, channels = 2, rate = 48000;
    const bool aiff = k.format == InFormat::Aiff;
    graphtest::Bytes samples;
    for (uint64_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) {
            const uint32_t v = uint32_t(graphtest::genSample(c, i, k.bits));
            for (uint32_t j = 0; j < b; ++j)
                samples.u8(v >> (8 * (aiff ? b - 1 - j : j)));
        }
    const uint32_t dataSize = uint32_t(samples.size());
    graphtest::Bytes f;
    if (aiff) {
        f.str("FORM").be32(0).str("AIFF");
        if (k.oddChunkFirst) f.str("ANNO").be32(3).str("abc").u8(0);
        // The placeholder count stands for 0x7F000000 bytes of whole frames.
        const uint32_t count = k.placeholder ? 0x7F000000u / (channels * b) : uint32_t(frames);
        f.str("COMM").be32(18).be16(channels).be32(count);
        f.be16(k.bits);
        graphtest::aiffRate(f, rate);
        f.str("SSND").be32(8 + (k.placeholder ? count * channels * b : dataSize)).be32(0).be32(0);
        f.raw(samples.v);
        graphtest::patchFormSize(f);
    } else {
        f.str("RIFF").le32(0).str("WAVE");
        if (k.oddChunkFirst) f.str("LIST").le32(3).str("abc").u8(0);
        if (k.format == InFormat::WavExtensible) {
            f.str("fmt ").le32(40).le16(0xFFFE).le16(channels).le32(rate).le32(rate * channels * b);
            f.le16(channels * b).le16(k.bits).le16(22).le16(k.bits).le32(0x3);
            graphtest::wavSubFormat(f, 1);
        } else {
            graphtest::wavFmt(f, channels, rate, k.bits);
        }
        f.str("data").le32(k.placeholder ? 0xFFFFFFFFu : dataSize).raw(samples.v);
        graphtest::patchRiffSize(f);
    }
    return f.v;
}

// WAV and AIFF of 16 and 24 bits (the encoder refuses 8-bit input), the extensible WAV header, an odd chunk
// before the samples and headers that hold a streaming writer's placeholder instead of their length, at the
// lengths where frames and blocks end: one sample, one block less one, exactly one and two blocks, one more.
// The container must count exactly the samples there are, and the decoded stream must be those samples after
// the container's codec delay, with nothing but silence around them.
TEST(EncodeGraph, EveryInputFormatAndLengthDecodesToTheVeryInput) {
    const InputCase cases[] = {
        {"wav16 one sample", InFormat::Wav, 16, 1, 0, false, false},
        {"aiff16 one block less one", InFormat::Aiff, 16, -1, 1, false, false},
        {"wav24 extensible exactly one block", InFormat::WavExtensible, 24, 0, 1, false, false},
        {"aiff24 exactly two blocks", InFormat::Aiff, 24, 0, 2, false, false},
        {"wav24 one block and one", InFormat::Wav, 24, 1, 1, false, false},
        {"aiff24 odd chunk first", InFormat::Aiff, 24, 7, 1, true, false},
        {"wav16 odd chunk first", InFormat::Wav, 16, 5, 0, true, false},
        {"wav24 streaming data size", InFormat::Wav, 24, 11, 1, false, true},
        {"aiff16 streaming frame count", InFormat::Aiff, 16, 3, 0, false, true},
    };
    for (const InputCase& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        // The encoder's block: the samples it takes per call.
        uint32_t block = 0;
        {
            const std::string cfg = dir.file("probe.cfg");
            std::ofstream(cfg) << stereoConfig(k.bits);
            int32_t rc = 0;
            KtlHDEncoder* enc = makeEncoder(cfg, {"main.L", "main.R"}, rc);
            ASSERT_EQ(rc, 0);
            block = enc->getInputFrameSize();
            moduleObjDestroy(enc);
        }
        ASSERT_GT(block, 8u);
        const uint64_t frames = uint64_t(int64_t(block) * k.blocks + k.framesBeyond);
        const std::string input = dir.file(k.format == InFormat::Aiff ? "in.aif" : "in.wav");
        ASSERT_TRUE(graphtest::writeFile(input, caseFile(k, frames)));
        const std::string out = encodeThroughGraph(dir, input, k.bits);
        ASSERT_FALSE(out.empty());

        FILE* f = std::fopen(out.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        CKTLHDFile hd;
        ASSERT_TRUE(hd.ReadFile(f));
        std::fclose(f);
        const CKTLHDAudioPresMetaHdr& pres = *hd.GetAudioPresHdr(0);
        EXPECT_EQ(pres.nNumSourceSamples, frames);
        const size_t delay = pres.nCodecDelay;

        std::vector<int32_t> decoded[2];
        decodeContainer(out, decoded);
        for (uint32_t c = 0; c < 2; ++c) {
            const std::vector<int32_t> in = caseSamples(c, frames, k.bits);
            ASSERT_GE(decoded[c].size(), delay + frames) << "channel " << c;
            for (size_t i = 0; i < decoded[c].size(); ++i) {
                const int32_t want = i < delay || i >= delay + frames ? 0 : in[i - delay];
                ASSERT_EQ(decoded[c][i], want) << "channel " << c << " sample " << i;
            }
        }
    }
}

} // namespace
