// Whole encodes through the encoder's C interface: a configuration file written here, input
// handed over frame by frame as the encoder module does (full frames, then a last call with
// the remainder), the stream wrapped in its container header and appendix, read back by the
// container reader and decoded by our own decoder, and compared with the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/CoreCodeTables.h"
#include "core/Frame.h"
#include "testsupport/CoreFrameReader.h"
#include "testsupport/XXChReader.h"
#include "decoder/frontend/DecCInterface.h"
#include "decoder/frontend/DecCmdLine.h"
#include "decoder/engine/DecConfig.h"
#include "testsupport/core_downmix_reference.h"
#include "testsupport/hdmi_capture.h"
#include "testsupport/stream_decode.h"
#include "testsupport/stream_maker.h"
#include "encoder/internal/ConfigType.h"
#include "encoder/internal/CoreEncoderSetup.h"
#include "encoder/internal/DriverLink.h"
#include "encoder/internal/KTLEncHandle.h"
#include "encoder/bench/SevenOneConfig.h"
#include "testsupport/CoreLosslessStream.h"
#include "encoder/internal/Matrix.h"
#include "lossless/Decimate.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "encoder/tests/StreamBits.h"
#include "lbr/LbrDec.h"
#include "lbr/LbrStreamHeader.h"
#include "encoder/internal/FramePool.h"
#include "encoder/internal/KTLEncLossLess.h"
#include "testsupport/verify_run.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/PBRBuffer.h"
#include "core/EncCoreEncoder.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmFrm.h"

namespace {

using corell::CoreFrameOffsets;
using corell::LosslessFrameAfter;
using corell::OriginalChannelsPerFrame;
using streammaker::Bytes;
using streammaker::TempStream;

enum class Content { Music, Silence, Noise, Square };

struct Speaker {
    const char* tag;
    const char* cfg;
};
const Speaker kL{"L", "KTL_CHCFG_LEFT"}, kR{"R", "KTL_CHCFG_RIGHT"}, kC{"C", "KTL_CHCFG_CENTER"},
    kLFE{"LFE", "KTL_CHCFG_LFE_1"}, kLs{"Ls", "KTL_CHCFG_SRRD_LEFT"}, kRs{"Rs", "KTL_CHCFG_SRRD_RIGHT"},
    kLsr{"Lsr", "KTL_CHCFG_REAR_SRRD_LEFT"}, kRsr{"Rsr", "KTL_CHCFG_REAR_SRRD_RIGHT"};

struct Layout {
    const char* name;
    int rate;
    int bits;
    std::vector<std::vector<Speaker>> sets;
    Content content;
    unsigned samples;    // per channel
    unsigned frame;      // samples per call (frame at the encode rate), worked out by hand
    unsigned delay;      // codec delay in samples, worked out by hand
    double scale = 1.0;  // of full scale
    std::string package; // extra PACKAGE lines
};

// The configuration file of a layout: one CHSETOBJ per set, lossless, Blu-ray media.
std::string ConfigText(const Layout& l, const std::string& extraLossless = "") {
    std::ostringstream o;
    for (size_t s = 0; s < l.sets.size(); ++s) {
        o << "BEGIN CHSETOBJ set" << s << "\n";
        for (const Speaker& sp : l.sets[s])
            o << "    CHANNEL " << sp.tag << " " << sp.cfg << "\n";
        o << "    BITWIDTH = " << l.bits << "\n    SAMPLERATE = " << l.rate << "\n";
        if (s == 0) o << "    BEGIN LOSSLESS\n" << extraLossless << "    END LOSSLESS\n";
        o << "END CHSETOBJ\n\n";
    }
    o << "BEGIN PACKAGE\n";
    for (size_t s = 0; s < l.sets.size(); ++s)
        o << "    set" << s << "\n";
    o << "    MEDIA_TYPE = BD\n" << l.package << "END PACKAGE\n";
    return o.str();
}

// Channel t's input: the layout's content at its width (sign-extended in the low bits).
std::vector<std::vector<int32_t>> MakeInput(const Layout& l) {
    unsigned channels = 0;
    for (const auto& s : l.sets)
        channels += unsigned(s.size());
    const int32_t hi = int32_t(double((1 << (l.bits - 1)) - 1) * l.scale), lo = -hi - 1;
    std::mt19937 rng(11);
    std::vector<std::vector<int32_t>> in(channels, std::vector<int32_t>(l.samples));
    for (unsigned c = 0; c < channels; ++c)
        for (unsigned i = 0; i < l.samples; ++i) {
            int32_t v = 0;
            switch (l.content) {
            case Content::Silence:
                v = 0;
                break;
            case Content::Noise:
                v = std::uniform_int_distribution<int32_t>(lo, hi)(rng);
                break;
            case Content::Square:
                v = (i / (29 + c)) % 2 ? hi : lo;
                break;
            case Content::Music:
                v = int32_t(hi * (0.5 * std::sin(0.011 * i * (c + 1)) + 0.3 * std::sin(0.0007 * i + c)) +
                            std::uniform_int_distribution<int32_t>(-40, 40)(rng));
                v = std::max(lo, std::min(hi, v));
                break;
            }
            in[c][i] = v;
        }
    return in;
}

struct Encoder {
    CEnc* h = nullptr;
    std::vector<std::string> warnings;
    std::vector<unsigned> codes; // the code given with each warning
    static void Callback(void* owner, unsigned, char* text);
    Encoder() : h(KTLEnc_CreateEncoder(&Callback)) { Live() = this; }
    ~Encoder() {
        KTLEnc_DestroyEncoder(h);
        Live() = nullptr;
    }
    static Encoder*& Live() {
        static Encoder* e = nullptr;
        return e;
    }
    // Writes the configuration file, parses it and validates; the result of the validation.
    int Configure(const std::string& text) {
        TempStream file(Bytes(text.begin(), text.end()), ".cfg");
        std::ifstream in(file.path());
        if (KTLEnc_ParseConfigStream(h, &in) != 0) return -2;
        testing::internal::CaptureStdout();
        const int r = KTLEnc_ValidateConfigStream(h);
        log = testing::internal::GetCapturedStdout();
        return r;
    }
    std::string Error() { return KTLEnc_GetLastError(h); }
    std::string log; // what validation wrote to the encode log
    Config_type& Cfg() { return *h->m_pConfig; }
    CKTLEncTimeDProc& Drv() { return *h->m_pEncTimeDProc; }
};
void Encoder::Callback(void*, unsigned code, char* text) {
    if (Live() != nullptr) {
        Live()->warnings.emplace_back(text);
        Live()->codes.push_back(code);
    }
}

struct Encoded {
    Bytes stream;              // what the calls returned, in order
    std::vector<size_t> calls; // bytes each call returned
    Bytes header, appendix;
};

Bytes Take(const CBuffer<char>* b) {
    if (b == nullptr || b->m_nuBytesUsed == 0) return {};
    return Bytes(b->m_pData, b->m_pData + b->m_nuBytesUsed);
}

// Hands the input over as the encoder module does: full frames with the end flag clear, then
// one call with the end flag and the rest (possibly none). `before` runs before each call with
// the call's index (dynamic metadata of that frame).
Encoded EncodeAll(Encoder& e, const std::vector<std::vector<int32_t>>& in, unsigned frame,
                  const std::function<void(unsigned)>& before = {}) {
    Encoded out;
    const unsigned total = unsigned(in[0].size());
    unsigned pos = 0;
    for (unsigned call = 0;; ++call) {
        if (before) before(call);
        const unsigned n = std::min(frame, total - pos);
        const bool last = n < frame;
        for (unsigned t = 0; t < in.size(); ++t) {
            CSampleBin<int>* bin = KTLEnc_GetDataInByChIndex(e.h, t);
            EXPECT_NE(bin, nullptr);
            if (bin == nullptr) return out;
            EXPECT_EQ(bin->m_Window.m_nuNumElements, frame);
            for (unsigned i = 0; i < n; ++i)
                bin->m_Window.m_pData[i] = in[t][pos + i];
        }
        const CBuffer<char>* b = KTLEnc_EncodeFrame(e.h, last, n);
        EXPECT_NE(b, nullptr) << e.Error();
        const Bytes bytes = Take(b);
        out.calls.push_back(bytes.size());
        out.stream.insert(out.stream.end(), bytes.begin(), bytes.end());
        pos += n;
        if (last) break;
    }
    out.header = Take(KTLEnc_GetKTLHDHeader(e.h));
    out.appendix = Take(KTLEnc_GetKTLHDAppendix(e.h));
    return out;
}

// Decodes a file: per channel, the samples of every decoded frame in order.
std::vector<std::vector<int32_t>> Decode(const std::string& path, unsigned channels, unsigned& frames) {
    std::string out;
    const auto decoded = streammaker::DecodeFrames(path, channels, out);
    frames = unsigned(decoded.size());
    std::vector<std::vector<int32_t>> all(channels);
    for (const auto& frame : decoded)
        for (unsigned c = 0; c < channels; ++c)
            all[c].insert(all[c].end(), frame[c].begin(), frame[c].end());
    return all;
}

Bytes Container(const Encoded& e) {
    Bytes all = e.header;
    all.insert(all.end(), e.stream.begin(), e.stream.end());
    all.insert(all.end(), e.appendix.begin(), e.appendix.end());
    return all;
}

// Reads the container header and appendix of the file at path into hd.
bool ReadContainer(const std::string& path, CKTLHDFile& hd) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    const bool ok = hd.ReadFile(f);
    std::fclose(f);
    return ok;
}

// The container file at path read back: its codec delay, and its stream decoded (per channel,
// the samples of every decoded frame in order). False when the container does not read.
bool DecodeContainer(const std::string& path, unsigned channels, unsigned& delay, unsigned& frames,
                     std::vector<std::vector<int32_t>>& out) {
    CKTLHDFile hd;
    if (!ReadContainer(path, hd) || hd.GetAudioPresHdr(0) == nullptr) return false;
    delay = hd.GetAudioPresHdr(0)->nCodecDelay;
    out = Decode(path, channels, frames);
    return true;
}

// Every decoded channel is its input after `delay` samples of zeros, then silence, `length`
// samples in all; and the stream at path passes the verifier.
void ExpectInputAfterDelay(const std::vector<std::vector<int32_t>>& out,
                           const std::vector<std::vector<int32_t>>& in, unsigned delay, size_t length) {
    for (size_t t = 0; t < in.size(); ++t) {
        ASSERT_EQ(out[t].size(), length) << "channel " << t;
        for (size_t i = 0; i < length; ++i) {
            const int32_t want = i < delay || i >= delay + in[t].size() ? 0 : in[t][i - delay];
            ASSERT_EQ(out[t][i], want) << "channel " << t << " sample " << i;
        }
    }
}

void ExpectStreamVerifies(const std::string& path) {
    const VerifyRun verified = RunStreamVerify(path);
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_NE(verified.out.find("Stream passes verification with no errors."), std::string::npos)
        << verified.out;
}

// Byte `at` of the stream changed by `mask` in its container: the verifier fails the container
// and says `message`.
void ExpectChangedByteFailsVerification(const Encoded& enc, size_t at, uint8_t mask,
                                        const std::string& message) {
    Bytes damaged = Container(enc);
    damaged[enc.header.size() + at] ^= mask;
    TempStream bad(damaged, ".ktlhd");
    const VerifyRun verified = RunStreamVerify(bad.path());
    EXPECT_NE(verified.status, 0) << verified.out;
    EXPECT_NE(verified.out.find(message), std::string::npos) << verified.out;
}

class EncodeRoundTrip : public ::testing::TestWithParam<Layout> {};

// The decoded stream is the input delayed by the codec delay: zeros first, then every input
// sample, then silence up to the end of the last frame. The container says so: its codec
// delay, sample count, frame count, frame length and rate.
TEST_P(EncodeRoundTrip, DecodesToTheInputAfterTheCodecDelay) {
    const Layout& l = GetParam();
    Encoder e;
    ASSERT_EQ(e.Configure(ConfigText(l)), 0) << e.Error();
    const auto in = MakeInput(l);
    const Encoded enc = EncodeAll(e, in, l.frame);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    // The configuration's own advice on the core bit rate is the only warning expected; the
    // peak-bit-rate region lines are information for the log.
    for (const std::string& w : e.warnings)
        if (w.find("Please Specify Desired Bit-rate") == std::string::npos && w.rfind("Region ", 0) != 0)
            ADD_FAILURE() << "warning: " << w;

    const unsigned frames = (l.samples + l.delay + l.frame - 1) / l.frame;
    TempStream file(Container(enc), ".ktlhd");
    CKTLHDFile hd;
    ASSERT_TRUE(ReadContainer(file.path(), hd));
    const CKTLHDAudioPresMetaHdr& pres = *hd.GetAudioPresHdr(0);
    EXPECT_EQ(pres.nCodecDelay, l.delay);
    EXPECT_EQ(pres.nNumSourceSamples, l.samples);
    EXPECT_EQ(pres.nNumFrames, frames);
    EXPECT_EQ(pres.nSamplesPerFrame, l.frame);
    EXPECT_EQ(pres.nMaxSampleRate, unsigned(l.rate));
    EXPECT_EQ(hd.GetStreamChunk()->nStreamSize, enc.stream.size());

    unsigned decodedFrames = 0;
    const auto out = Decode(file.path(), unsigned(in.size()), decodedFrames);
    EXPECT_EQ(decodedFrames, frames);
    for (size_t t = 0; t < in.size(); ++t) {
        ASSERT_EQ(out[t].size(), size_t(frames) * l.frame) << "channel " << t;
        for (size_t i = 0; i < out[t].size(); ++i) {
            const int32_t want = i < l.delay || i >= l.delay + l.samples ? 0 : in[t][i - l.delay];
            ASSERT_EQ(out[t][i], want) << "channel " << t << " sample " << i;
        }
    }
}

const std::vector<Speaker> k51{kL, kR, kC, kLFE, kLs, kRs};

INSTANTIATE_TEST_SUITE_P(
    Table, EncodeRoundTrip,
    ::testing::Values(
        // Frames of a lossless-only encode: 2048 samples at 48 kHz for up to two channels, 1024
        // for more, doubled per rate octave (two channels at 192 kHz: 1024 doubled twice). The
        // delay is 1024 samples at 44.1/48 kHz and one frame of 4096 at 96 and 192 kHz.
        Layout{"FiveOne48k24Music", 48000, 24, {k51}, Content::Music, 3 * 4096 + 700, 1024, 1024, 1.0, ""},
        Layout{"Stereo44k16Music", 44100, 16, {{kL, kR}}, Content::Music, 5 * 4096 + 1, 2048, 1024, 1.0, ""},
        Layout{"Stereo96k24Noise", 96000, 24, {{kL, kR}}, Content::Noise, 20000, 4096, 4096, 1.0, ""},
        // 192 kHz: two bands, the split's 14-sample lag inside the 4096 samples of delay.
        Layout{"Stereo192k24HalfScale", 192000, 24, {{kL, kR}}, Content::Music, 40000, 4096, 4096, 0.5, ""},
        Layout{"Mono48k24Square", 48000, 24, {{kC}}, Content::Square, 4096 * 2, 2048, 1024, 1.0, ""},
        // 5.1 at 96 kHz: 1024-sample frames doubled; one long frame (2048) of delay.
        Layout{"FiveOne96k24Noise", 96000, 24, {k51}, Content::Noise, 9000, 2048, 2048, 1.0, ""},
        // 7.1 and 7.0 in one set: no core layout, every channel coded by the lossless encoder
        // in 1024-sample frames (more than two channels at 48 kHz).
        Layout{"SevenOne48k24Music",
               48000,
               24,
               {{kL, kR, kC, kLFE, kLs, kRs, kLsr, kRsr}},
               Content::Music,
               3 * 4096 + 300,
               1024,
               1024,
               1.0,
               ""},
        Layout{"SevenZero48k24Noise",
               48000,
               24,
               {{kC, kL, kR, kLs, kRs, kLsr, kRsr}},
               Content::Noise,
               5000,
               1024,
               1024,
               1.0,
               ""},
        Layout{"FiveOneRear48k24Square",
               48000,
               24,
               {{kL, kR, kC, kLFE, kLsr, kRsr}},
               Content::Square,
               5000,
               1024,
               1024,
               1.0,
               ""},
        Layout{"FiveOne48k24Silence", 48000, 24, {k51}, Content::Silence, 6000, 1024, 1024, 1.0, ""},
        Layout{"FiveOne48k16Square", 48000, 16, {k51}, Content::Square, 5000, 1024, 1024, 1.0, ""},
        // Start 00:59:58:00 against reference 01:00:00:00 at 23.976: -96096 samples, which is
        // 160 modulo 2048 (96096 = 46 x 2048 + 1888), so the stream starts 160 samples later.
        Layout{"Stereo48k24StartOffset",
               48000,
               24,
               {{kL, kR}},
               Content::Music,
               7000,
               2048,
               1024 + 160,
               1.0,
               "    TIMECODE RATE = 23.976\n    TIMECODE START = 00:59:58:00\n    TIMECODE REF = "
               "01:00:00:00\n"}),
    [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

} // namespace

namespace {

// Plain most-significant-bit-first reader over stream bytes.
using streambits::BE32;
using streambits::Bits;

struct FrameAt {
    size_t offset, headerSize, size;
};

// Walks the extension-substream frames of a lossless-only stream: each starts on a 4-byte
// boundary with the substream sync word, its header sizes itself and the frame, and the
// lossless frame (its own sync word) follows the header directly.
std::vector<FrameAt> WalkFrames(const Bytes& s) {
    std::vector<FrameAt> frames;
    size_t pos = 0;
    while (pos + 16 <= s.size()) {
        EXPECT_EQ(pos % 4, 0u);
        EXPECT_EQ(BE32(s, pos), 0x64582025u) << "at " << pos;
        Bits r{s, pos * 8 + 32 + 8 + 2};
        const bool wide = r.Get(1) != 0;
        const size_t header = r.Get(wide ? 12 : 8) + 1;
        const size_t size = r.Get(wide ? 20 : 16) + 1;
        EXPECT_EQ(header % 4, 0u);
        EXPECT_EQ(size % 4, 0u);
        if (pos + size > s.size() || size <= header) {
            ADD_FAILURE() << "frame at " << pos << " runs past the stream";
            break;
        }
        EXPECT_EQ(BE32(s, pos + header), 0x41A29547u) << "lossless sync at " << pos + header;
        frames.push_back({pos, header, size});
        pos += size;
    }
    EXPECT_EQ(pos, s.size());
    return frames;
}

// Chunk identifiers of container bytes, in order (8-character id, 8-byte size of the rest).
std::vector<std::string> Chunks(const Bytes& b, std::vector<Bytes>* payloads = nullptr) {
    std::vector<std::string> ids;
    size_t pos = 0;
    while (pos + 16 <= b.size()) {
        ids.emplace_back(b.begin() + long(pos), b.begin() + long(pos) + 8);
        uint64_t size = 0;
        for (int i = 0; i < 8; ++i)
            size = size << 8 | b[pos + 8 + size_t(i)];
        if (pos + 16 + size > b.size()) {
            ADD_FAILURE() << "chunk " << ids.back() << " runs past the end";
            break;
        }
        if (payloads != nullptr)
            payloads->emplace_back(b.begin() + long(pos) + 16, b.begin() + long(pos + 16 + size));
        pos += 16 + size;
    }
    EXPECT_EQ(pos, b.size());
    return ids;
}

Layout FiveOne48k(unsigned samples) {
    return Layout{"5.1", 48000, 24, {k51}, Content::Music, samples, 1024, 1024, 1.0, ""};
}

// A lossless-only stream is substream header + lossless frame per frame, 4-byte aligned; every
// frame has a navigation entry at its header; the stream size is what was returned; the
// appendix holds its chunks in the fixed order, the blackout frame among them and not in the
// stream.
TEST(EncodeDriverLayout, FramesNavigationAndAppendix) {
    const Layout l = FiveOne48k(10 * 1024 + 300);
    Encoder e;
    std::string text = ConfigText(l) + "\nBEGIN FILEINFO\nTest reel\nEND FILEINFO\n";
    ASSERT_EQ(e.Configure(text), 0) << e.Error();
    const Encoded enc = EncodeAll(e, MakeInput(l), l.frame);
    const std::vector<FrameAt> frames = WalkFrames(enc.stream);
    // 10 * 1024 + 300 input samples and 1024 of delay: 11 frames and a part, so 12.
    ASSERT_EQ(frames.size(), 12u);

    TempStream file(Container(enc), ".ktlhd");
    FILE* f = std::fopen(file.path().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    CKTLHDFile hd;
    ASSERT_TRUE(hd.ReadFile(f));
    EXPECT_EQ(hd.GetStreamChunk()->nStreamSize, enc.stream.size());
    EXPECT_TRUE(hd.GetMetaHdr()->GetMetaDataMode(CKTLHDMetaHdr::kExtSubStream));
    EXPECT_TRUE(hd.GetMetaHdr()->GetMetaDataMode(CKTLHDMetaHdr::kVBR));
    EXPECT_TRUE(hd.GetAudioPresHdr(0)->GetMetaDataMask(CKTLHDAudioPresMetaHdr::kLosslessVBR));
    EXPECT_FALSE(hd.GetAudioPresHdr(0)->GetMetaDataMask(CKTLHDAudioPresMetaHdr::kBcCoreDesignated));
    CKTLHDNavTable& nav = *hd.GetNavTable();
    EXPECT_EQ(nav.nFrameInterval, 1u);
    for (unsigned k = 1; k <= frames.size(); ++k) {
        uint64_t pos = 0;
        unsigned first = 0;
        ASSERT_TRUE(nav.GetSeekPosByFrame(k, pos, first)) << "frame " << k;
        EXPECT_EQ(first, k);
        EXPECT_EQ(pos - uint64_t(hd.GetStreamChunk()->nStreamStartPos), frames[k - 1].offset)
            << "frame " << k;
    }
    std::fclose(f);

    std::vector<Bytes> payloads;
    const std::vector<std::string> ids = Chunks(enc.appendix, &payloads);
    EXPECT_EQ(ids, (std::vector<std::string>{"NAVI-TBL", "TIMECODE", "BUILDVER", "FILEINFO", "BLACKOUT"}));
    ASSERT_EQ(payloads.size(), 5u);
    // The blackout chunk holds one whole substream frame of its own, not one of the stream's.
    const Bytes& blackout = payloads[4];
    ASSERT_GE(blackout.size(), 16u);
    EXPECT_EQ(BE32(blackout, 0), 0x64582025u);
    EXPECT_EQ(WalkFrames(blackout).size(), 1u);
    // It is the frame after the last one returned: the input and its delay are all out, so it
    // decodes to one frame of silence.
    TempStream black(blackout, ".ktl");
    unsigned blackFrames = 0;
    const auto silence = Decode(black.path(), 6, blackFrames);
    EXPECT_EQ(blackFrames, 1u);
    for (const auto& ch : silence) {
        EXPECT_EQ(ch.size(), 1024u);
        for (int32_t v : ch)
            ASSERT_EQ(v, 0);
    }
    // The header's chunks end with the head of the stream chunk, whose size is the stream's.
    ASSERT_GE(enc.header.size(), 16u);
    const size_t at = enc.header.size() - 16;
    EXPECT_EQ(std::string(enc.header.begin() + long(at), enc.header.begin() + long(at) + 8), "STRMDATA");
    uint64_t size = 0;
    for (size_t i = 0; i < 8; ++i)
        size = size << 8 | enc.header[at + 8 + i];
    EXPECT_EQ(size, enc.stream.size());
    const std::vector<std::string> head = Chunks(Bytes(enc.header.begin(), enc.header.begin() + long(at)));
    ASSERT_FALSE(head.empty());
    EXPECT_EQ(head.front(), "KTLHDHDR");
}

// A navigation interval of 500 ms with frames of 10.67 ms (2048 samples at 192 kHz, the same
// time as 512 at 48 kHz) is 500 / 1000 / 0.010667 + 0.5 = 47.4, so every 47th frame.
TEST(EncodeDriverLayout, NavigationIntervalInMilliseconds) {
    Layout l{"5.1 192k", 192000, 24, {k51}, Content::Music, 100 * 2048, 2048, 4096, 0.5, ""};
    Encoder e;
    ASSERT_EQ(e.Configure(ConfigText(l, "        NAV_TABLE_TIME_INTERVAL = 500\n")), 0) << e.Error();
    const Encoded enc = EncodeAll(e, MakeInput(l), l.frame);
    const std::vector<FrameAt> frames = WalkFrames(enc.stream);
    ASSERT_EQ(frames.size(), 102u); // (204800 + 4096) / 2048
    TempStream file(Container(enc), ".ktlhd");
    FILE* f = std::fopen(file.path().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    CKTLHDFile hd;
    ASSERT_TRUE(hd.ReadFile(f));
    CKTLHDNavTable& nav = *hd.GetNavTable();
    EXPECT_EQ(nav.nFrameInterval, 47u);
    for (unsigned k : {1u, 48u, 95u}) {
        uint64_t pos = 0;
        unsigned first = 0;
        ASSERT_TRUE(nav.GetSeekPosByFrame(k, pos, first));
        EXPECT_EQ(first, k);
        EXPECT_EQ(pos - uint64_t(hd.GetStreamChunk()->nStreamStartPos), frames[k - 1].offset);
    }
    std::fclose(f);
}

// 5.1 at 192 kHz codes 512-sample core frames, 8 to a block, 2048 samples each at 192 kHz.
Layout FiveOne192k(unsigned samples) {
    return Layout{"5.1 192k", 192000, 24, {k51}, Content::Music, samples, 2048, 4096, 0.5, ""};
}

// Media type 7 with an exact number of blocks: the two full blocks come back at calls 8 and
// 16, and the last call (no samples) still flushes the 4096 samples of delay, two frames.
TEST(EncodeDriverFlush, ExactBlocksOnMediaType7StillFlushTheDelay) {
    const Layout l = FiveOne192k(16 * 2048);
    Encoder e;
    ASSERT_EQ(e.Configure(ConfigText(l)), 0) << e.Error();
    const Encoded enc = EncodeAll(e, MakeInput(l), l.frame);
    ASSERT_EQ(enc.calls.size(), 17u);
    for (size_t c = 0; c < 17; ++c)
        EXPECT_EQ(enc.calls[c] != 0, c == 7 || c == 15 || c == 16) << "call " << c + 1;
    EXPECT_EQ(WalkFrames(enc.stream).size(), 18u);
    CKTLEncTimeDProc& d = e.Drv();
    EXPECT_EQ(d.m_nFrameCounter, 18);
    EXPECT_EQ(d.m_nOutputFrames, 18);
    EXPECT_NE(e.Cfg().m_BlackoutBuf.m_nuBytesUsed, 0u);
}

// A last call with no input at all is refused: the stream would be a frame of silence under a
// header whose source sample count of 0 means "unknown". One sample is an encode.
TEST(EncodeDriverFlush, NoInputAtAllIsRefused) {
    for (unsigned samples : {0u, 1u}) {
        SCOPED_TRACE(samples);
        const Layout l = FiveOne192k(samples);
        Encoder e;
        ASSERT_EQ(e.Configure(ConfigText(l)), 0) << e.Error();
        const CBuffer<char>* b = KTLEnc_EncodeFrame(e.h, true, samples);
        if (samples == 0) {
            EXPECT_EQ(b, nullptr);
            EXPECT_EQ(e.Error(), "No input samples to encode\n\n");
        } else {
            ASSERT_NE(b, nullptr) << e.Error();
            EXPECT_NE(b->m_nuBytesUsed, 0u);
            const Bytes header = Take(KTLEnc_GetKTLHDHeader(e.h));
            EXPECT_FALSE(header.empty());
        }
    }
}

// Another media type: 20 frames, 8 to a block: calls 8 and 16 return a block each; the last
// call flushes the 4 frames left, with no delay frames; the blackout frame is made but not
// returned or counted. The stream decodes to the input, 14 samples late (the band split).
TEST(EncodeDriverFlush, TwentyFramesOnAnotherMediaType) {
    const Layout l = FiveOne192k(20 * 2048);
    Encoder e;
    const std::string text = ConfigText(l);
    TempStream cfgFile(Bytes(text.begin(), text.end()), ".cfg");
    std::ifstream in(cfgFile.path());
    ASSERT_EQ(KTLEnc_ParseConfigStream(e.h, &in), 0);
    Config_type& c = e.Cfg();
    testing::internal::CaptureStdout();
    try {
        c.ValidateConfigStream(e.Drv());
        c.SetEncodingParameters(e.Drv());
        c.m_nMediaType = 3; // the driver's own arithmetic for a media type without a container
        ktldrv::Init(e.Drv());
    } catch (const char*) {
        ADD_FAILURE() << c.GetLastMessage();
    }
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(c.m_bReady);
    ASSERT_EQ(e.Drv().GetFrmsPerBlock(), 8u);
    const auto input = MakeInput(l);
    const Encoded enc = EncodeAll(e, input, l.frame);
    ASSERT_EQ(enc.calls.size(), 21u);
    for (size_t k = 0; k < 21; ++k)
        EXPECT_EQ(enc.calls[k] != 0, k == 7 || k == 15 || k == 20) << "call " << k + 1;
    EXPECT_EQ(WalkFrames(enc.stream).size(), 20u);
    EXPECT_EQ(e.Drv().m_nFrameCounter, 20);
    EXPECT_EQ(e.Drv().m_nOutputFrames, 20);
    EXPECT_NE(c.m_BlackoutBuf.m_nuBytesUsed, 0u);
    EXPECT_TRUE(enc.header.empty());
    EXPECT_TRUE(enc.appendix.empty());

    TempStream raw(enc.stream, ".ktl");
    unsigned frames = 0;
    const auto out = Decode(raw.path(), 6, frames);
    EXPECT_EQ(frames, 20u);
    for (size_t t = 0; t < 6; ++t) {
        ASSERT_EQ(out[t].size(), 20u * 2048) << "channel " << t;
        for (size_t i = 0; i < out[t].size(); ++i)
            ASSERT_EQ(out[t][i], i < 14 ? 0 : input[t][i - 14]) << "channel " << t << " sample " << i;
    }
}

// ---- low-bit-rate encodes ----

const std::string kLbrStereo = " CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n";
const std::string kLbrFiveOne =
    " CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n CHANNEL C KTL_CHCFG_CENTER\n"
    " CHANNEL LFE KTL_CHCFG_LFE_1\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n"
    " CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n";

std::string LbrConfig(const std::string& channels, int bits, int rate, const std::string& media, int bitRate,
                      const std::string& lbrExtra = "", const std::string& blocks = "") {
    return "BEGIN CHSETOBJ main\n" + channels + " BITWIDTH = " + std::to_string(bits) +
           "\n SAMPLERATE = " + std::to_string(rate) +
           "\nEND CHSETOBJ\nBEGIN LBR\n BITRATE = " + std::to_string(bitRate) + "\n" + lbrExtra +
           "END LBR\n" + blocks + "BEGIN PACKAGE\n main\n MEDIA_TYPE = " + media + "\nEND PACKAGE\n";
}

// Tones of a few hundred Hz per channel at 16-bit level.
std::vector<std::vector<int32_t>> LbrInput(unsigned channels, unsigned samples, int rate) {
    std::vector<std::vector<int32_t>> in(channels, std::vector<int32_t>(samples));
    for (unsigned c = 0; c < channels; ++c)
        for (unsigned i = 0; i < samples; ++i)
            in[c][i] = int32_t(std::lround(8000.0 * std::sin(2.0 * M_PI * (300.0 + 70.0 * c) * i / rate)));
    return in;
}

// Linear chirps at 16-bit level, one range per channel (200 + 100c to 1200 + 100c Hz): nothing
// repeats, so a decode lines up with the input at one lag only. An LFE channel carries tones at
// 37, 50 and 63 Hz (a period of a second, beyond the lags searched), the middle of its band, where
// its low-pass path is aligned with the other channels.
std::vector<std::vector<int32_t>> LbrChirps(const std::vector<bool>& lfe, unsigned samples, int rate) {
    std::vector<std::vector<int32_t>> in(lfe.size(), std::vector<int32_t>(samples));
    const double T = double(samples) / rate;
    for (unsigned c = 0; c < lfe.size(); ++c) {
        const double f0 = 200.0 + 100.0 * c, f1 = 1200.0 + 100.0 * c;
        for (unsigned i = 0; i < samples; ++i) {
            const double t = double(i) / rate;
            const double x =
                lfe[c] ? 2700.0 * (std::sin(2.0 * M_PI * 37.0 * t) + std::sin(2.0 * M_PI * 50.0 * t + 1.0) +
                                   std::sin(2.0 * M_PI * 63.0 * t + 2.0))
                       : 8000.0 * std::sin(2.0 * M_PI * (f0 * t + (f1 - f0) * t * t / (2.0 * T)));
            in[c][i] = int32_t(std::lround(x));
        }
    }
    return in;
}

// A caller that lets output lag gets the same stream, header and appendix as one whose calls
// return every block at once; each block's bytes come back at most two block calls after the
// call that completed it, and with worker threads the first block is not back at once.
TEST(EncodeDriverFlush, LaggingOutputIsTheSameStreamAtMostTwoBlocksLate) {
    const Layout l = FiveOne192k(40 * 2048 + 500);
    const auto input = MakeInput(l);
    Encoded a, b;
    {
        Encoder now;
        ASSERT_EQ(now.Configure(ConfigText(l)), 0) << now.Error();
        a = EncodeAll(now, input, l.frame);
    }
    size_t F = 0;
    {
        Encoder late;
        ASSERT_EQ(late.Configure(ConfigText(l)), 0) << late.Error();
        ASSERT_TRUE(KTLEnc_SetOutputMayLag(late.h, true));
        b = EncodeAll(late, input, l.frame);
        F = late.Drv().GetFrmsPerBlock();
        // Once encoding has started the setting is fixed: a change is refused, the same one kept.
        EXPECT_FALSE(KTLEnc_SetOutputMayLag(late.h, false));
        EXPECT_TRUE(KTLEnc_SetOutputMayLag(late.h, true));
        EXPECT_TRUE(late.Cfg().m_bOutputMayLag);
    }
    EXPECT_TRUE(a.stream == b.stream);
    EXPECT_EQ(a.header, b.header);
    EXPECT_EQ(a.appendix, b.appendix);
    ASSERT_EQ(a.calls.size(), b.calls.size());
    ASSERT_EQ(F, 8u);
    size_t sumA = 0, sumB = 0;
    std::vector<size_t> byA;
    for (size_t c = 0; c < a.calls.size(); ++c) {
        sumA += a.calls[c];
        sumB += b.calls[c];
        byA.push_back(sumA);
        EXPECT_LE(sumB, sumA) << "call " << c + 1;
        if (c >= 2 * F) {
            EXPECT_GE(sumB, byA[c - 2 * F]) << "call " << c + 1;
        }
    }
    EXPECT_EQ(sumB, sumA);
    ASSERT_GT(a.calls[F - 1], 0u);
    if (CFramePool::EncodeThreads() >= 2) {
        EXPECT_EQ(b.calls[F - 1], 0u);
    }
}

// Bits [first, first + n) of a byte string, most significant bit first.
uint32_t BitsAt(const Bytes& b, size_t at, unsigned first, unsigned n) {
    uint32_t v = 0;
    for (unsigned k = first; k < first + n; ++k)
        v = v << 1 | ((b[at + k / 8] >> (7 - k % 8)) & 1u);
    return v;
}

// Stereo 48 kHz Blu-ray at 96000 bit/s: a frame of 4096 samples, payloads of 1024 bytes
// (96000 × 4096 / 48000 / 8), four calls of lead-in, and the last call coding its samples and
// the look-ahead. Every payload is one extension-substream frame: its header, the 16-byte
// low-bit-rate stream header and the coded frame.
TEST(EncodeDriverLBR, StereoAt96kbitPayloadsHeadersAndContainer) {
    constexpr unsigned F = 4096, kPayload = 1024;
    for (unsigned total : {3 * F + 1000, 6 * F, 9 * F + 1}) {
        SCOPED_TRACE(total);
        Encoder e;
        ASSERT_EQ(e.Configure(LbrConfig(kLbrStereo, 16, 48000, "BD", 96000)), 0) << e.Error() << e.log;
        const Encoded out = EncodeAll(e, LbrInput(2, total, 48000), F);
        ASSERT_FALSE(out.calls.empty());
        // Full calls 1-4 only fill the engine; the last call of n samples runs
        // ceil((n + 4F) / F) frames, the lead-in frames among them giving nothing.
        const unsigned full = unsigned(out.calls.size()) - 1, n = total - full * F;
        for (unsigned c = 0; c < full; ++c)
            EXPECT_EQ(out.calls[c], c < 4 ? 0u : kPayload) << "call " << c;
        const unsigned lastRuns = (n + 4 * F + F - 1) / F;
        const unsigned leadInLeft = full < 4 ? 4 - full : 0;
        EXPECT_EQ(out.calls.back(), (lastRuns - leadInLeft) * kPayload);
        const unsigned frames = (total + F - 1) / F;
        ASSERT_EQ(out.stream.size(), size_t(frames) * kPayload);

        for (unsigned f = 0; f < frames; ++f) {
            SCOPED_TRACE(f);
            const size_t at = size_t(f) * kPayload;
            ASSERT_EQ(BE32(out.stream, at), 0x64582025u);
            ASSERT_EQ(BitsAt(out.stream, at, 42, 1), 0u); // 8-bit header size, 16-bit frame size
            const unsigned H = BitsAt(out.stream, at, 43, 8) + 1;
            EXPECT_EQ(BitsAt(out.stream, at, 51, 16) + 1, kPayload);
            const Bytes lbr(out.stream.begin() + long(at + H), out.stream.begin() + long(at + H + 16));
            const Bytes fixed = {0x0A, 0x80, 0x19, 0x21, 0x02, 0x0C, 0x02, 0x00, 0x00, 0x08, 0x14};
            EXPECT_EQ(Bytes(lbr.begin(), lbr.begin() + 11), fixed);
            // Bit rate of a frame of payload - H - 16 bytes: ((bytes / 2) * 2 * rate / F) * 8.
            const uint32_t A = ((kPayload - H - 16) / 2 * 2 * 48000u / F) * 8u;
            if (H == 20) {
                EXPECT_EQ(A, 92624u);
            }
            const uint8_t nibble = uint8_t((A >> 16) & 0xF);
            EXPECT_EQ(lbr[11], uint8_t(nibble | nibble << 4));
            EXPECT_EQ(lbr[12] | lbr[13] << 8, int(A & 0xFFFF));
            EXPECT_EQ(lbr[14] | lbr[15] << 8, int(A & 0xFFFF));
        }

        TempStream file(Container(out), ".ktlhd");
        CKTLHDFile hd;
        ASSERT_TRUE(ReadContainer(file.path(), hd));
        const CKTLHDAudioPresMetaHdr& pres = *hd.GetAudioPresHdr(0);
        EXPECT_TRUE(pres.GetMetaDataMask(CKTLHDAudioPresMetaHdr::kLBR));
        EXPECT_EQ(pres.nMaxSampleRate, 48000u);
        EXPECT_EQ(pres.nSamplesPerFrame, F);
        EXPECT_EQ(pres.nSpkrActChMask, 0x2);
        EXPECT_EQ(pres.nCodecDelay, 0);
        EXPECT_EQ(pres.nNumFrames, frames);
        EXPECT_EQ(pres.nNumSourceSamples, total);
        EXPECT_EQ(hd.GetExtSSHdr()->nFramePayload, kPayload);
        EXPECT_EQ(hd.GetExtSSHdr()->nAvgBitRate, 96u);
    }
}

struct LbrCase {
    const char* name;
    std::string channels;
    unsigned count; // channels
    int bits, rate;
    const char* media;
    int bitRate;
    std::string extra;
    unsigned payload;        // bytes: bit rate × frame / coding rate / 8, down to a multiple of 4
    unsigned frame;          // input samples per frame
    std::string blocks = ""; // further blocks of the configuration (matrices)
};

class LbrEncodeDecode : public ::testing::TestWithParam<LbrCase> {};

// An encode of a case's chirps: the input, which input channel is decoded as which channel,
// and what the calls returned.
struct LbrEncode {
    unsigned total = 0, frames = 0; // input samples per channel; frames of the stream
    std::vector<bool> lfe;
    // Input channel t is decoded as channel slot[t]: the place of its low-bit-rate mask bit
    // among those of the layout (left, right, centre, LFE, surrounds, ...).
    std::vector<unsigned> slot;
    std::vector<std::vector<int32_t>> in;
    Encoded out;
};

void EncodeLbrCase(const LbrCase& k, LbrEncode& r) {
    Encoder e;
    ASSERT_EQ(e.Configure(LbrConfig(k.channels, k.bits, k.rate, k.media, k.bitRate, k.extra, k.blocks)), 0)
        << e.Error() << e.log;
    r.total = 14 * k.frame + k.frame / 3;
    r.lfe.assign(k.count, false);
    r.slot.assign(k.count, 0);
    std::vector<unsigned> lbrBit(k.count);
    unsigned lbrMask = 0;
    for (unsigned t = 0; t < k.count; ++t) {
        const CSampleBin<int>* bin = KTLEnc_GetDataInByChIndex(e.h, t);
        ASSERT_NE(bin, nullptr);
        r.lfe[t] = bin->m_nChMask == 0x20;
        ASSERT_TRUE(KTLGetLBRChMaskFromChMask(bin->m_nChMask, lbrBit[t]));
        lbrMask |= lbrBit[t];
    }
    for (unsigned t = 0; t < k.count; ++t)
        r.slot[t] = unsigned(std::popcount(lbrMask & (lbrBit[t] - 1)));
    r.in = LbrChirps(r.lfe, r.total, k.rate);
    if (k.bits == 24)
        for (auto& c : r.in)
            for (int32_t& x : c)
                x *= 256;
    r.out = EncodeAll(e, r.in, k.frame);
    r.frames = (r.total + k.frame - 1) / k.frame;
    ASSERT_EQ(r.out.stream.size(), size_t(r.frames) * k.payload);
}

// The lag that fits channels `channels` of dec (slot order) to in best over input samples
// [from, to), searched up to `most` samples.
unsigned BestLag(const std::vector<std::vector<double>>& dec, const LbrEncode& r,
                 const std::vector<unsigned>& channels, size_t from, size_t to, unsigned most) {
    double best = 1e300;
    unsigned lag = 0;
    for (unsigned l = 0; l <= most; ++l) {
        double err = 0;
        for (unsigned c : channels)
            for (size_t i = from; i < to && i + l < dec[r.slot[c]].size(); i += 37)
                err += std::pow(dec[r.slot[c]][i + l] - r.in[c][i], 2);
        if (err < best) best = err, lag = l;
    }
    return lag;
}

// One lag for the full-band channels (the same over both halves of the programme) and the
// LFE's own, which is coded on its own low-pass path and lines up with them within a sample; per
// channel, the SNR after its lag, printed, and above 10 dB for the full-band channels. The
// full-band lag is stored in *lagOut.
void ExpectInputAfterAConstantLag(const LbrCase& k, const LbrEncode& r,
                                  const std::vector<std::vector<double>>& dec, const char* road,
                                  unsigned* lagOut = nullptr) {
    const auto bestLag = [&](const std::vector<unsigned>& channels, size_t from, size_t to) {
        return BestLag(dec, r, channels, from, to, 5 * k.frame);
    };
    std::vector<unsigned> full, lfeOnly;
    for (unsigned c = 0; c < k.count; ++c)
        (r.lfe[c] ? lfeOnly : full).push_back(c);
    const unsigned lag = bestLag(full, k.frame, 5 * k.frame);
    EXPECT_EQ(bestLag(full, 5 * k.frame, 9 * k.frame), lag);
    const unsigned lfeLag = lfeOnly.empty() ? lag : bestLag(lfeOnly, k.frame, 9 * k.frame);
    EXPECT_NEAR(double(lfeLag), double(lag), 1.0) << k.name << ": the LFE against the other channels";
    if (lagOut != nullptr) *lagOut = lag;
    for (unsigned c = 0; c < k.count; ++c) {
        const unsigned at = r.lfe[c] ? lfeLag : lag;
        double signal = 0, noise = 0;
        const std::vector<double>& d = dec[r.slot[c]];
        for (size_t i = k.frame; i + at < d.size() && i < r.total; ++i) {
            signal += double(r.in[c][i]) * r.in[c][i];
            noise += std::pow(d[i + at] - r.in[c][i], 2);
        }
        const double snr = 10.0 * std::log10(signal / std::max(noise, 1.0));
        std::printf("%s (%s) channel %u%s: lag %u samples, SNR %.1f dB\n", k.name, road, c,
                    r.lfe[c] ? " (LFE)" : "", at, snr);
        // The LFE's own coding is not judged here: its figures are only reported.
        if (!r.lfe[c]) {
            EXPECT_GT(snr, 10.0) << k.name << " channel " << c;
        }
    }
}

// Every payload of an encode is taken apart by hand (substream header size, then the 16-byte
// stream header) and its frame decoded by the low-bit-rate decoder library: the decoded
// programme is the input after one constant lag, with the tones well above the coding noise.
TEST_P(LbrEncodeDecode, PayloadsDecodeToTheInputAfterAConstantLag) {
    const LbrCase& k = GetParam();
    LbrEncode r;
    ASSERT_NO_FATAL_FAILURE(EncodeLbrCase(k, r));
    const Encoded& out = r.out;
    const unsigned frames = r.frames;

    LbrDecInstance* d = nullptr;
    ASSERT_EQ(LBRDEC_Allocate(&d), 0);
    std::vector<std::vector<double>> dec(k.count);
    const int width = k.bits == 24 ? 3 : 2;
    for (unsigned f = 0; f < frames; ++f) {
        const size_t at = size_t(f) * k.payload;
        ASSERT_EQ(BE32(out.stream, at), 0x64582025u);
        const unsigned H = BitsAt(out.stream, at, 43, 8) + 1;
        ASSERT_EQ(BitsAt(out.stream, at, 51, 16) + 1, k.payload);
        LbrStreamHeader h;
        ASSERT_EQ(lbr_UnpackStreamHeader(out.stream.data() + at + H, 16, h), 16u) << f;
        ASSERT_EQ(lbr_SampleRates[h.rateIndex], unsigned(k.rate));
        if (f == 0) {
            LbrDecParams p;
            p.nVersion = uint16_t(h.version);
            p.nChannels = uint16_t(k.count);
            p.nSampleRate = lbr_SampleRates[h.rateIndex];
            p.nBitRate = h.bitRateA;
            p.nFrameBitRate = h.bitRateB;
            p.nOptions = (h.flags & 0x3F) << 8;
            ASSERT_EQ(LBRDEC_Initialize(d, &p), 0);
            ASSERT_LE(p.nMaxFrameBytes, k.payload - H - 16);
            ASSERT_EQ(p.nOutFrameBytes, k.frame * k.count * unsigned(width));
        }
        std::vector<uint8_t> bytes(out.stream.begin() + long(at + H + 16),
                                   out.stream.begin() + long(at + k.payload));
        std::vector<uint8_t> pcm(size_t(k.frame) * k.count * size_t(width));
        LbrDecBuffer fb{uint32_t(bytes.size()), bytes.data()};
        LbrDecBuffer ob{uint32_t(pcm.size()), pcm.data()};
        ASSERT_EQ(LBRDEC_DecodeFrame(d, &fb, &ob, nullptr), 0) << "frame " << f;
        for (unsigned i = 0; i < k.frame; ++i)
            for (unsigned c = 0; c < k.count; ++c) {
                const uint8_t* s = &pcm[(size_t(i) * k.count + c) * size_t(width)];
                int32_t v =
                    width == 3
                        ? int32_t(uint32_t(s[0]) << 8 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 24) >> 8
                        : int16_t(s[0] | s[1] << 8);
                dec[c].push_back(double(v));
            }
    }
    LBRDEC_Free(&d);

    ExpectInputAfterAConstantLag(k, r, dec, "library");
}

// Container, stream decoder and verification program: the container of the encode passes
// streamverify with as many frames verified as it holds, and the stream decoder's output (the
// decoded buffers at the 24-bit scale) is the input after one constant lag.
TEST_P(LbrEncodeDecode, ContainerVerifiesAndTheStreamDecoderDeliversTheInput) {
    const LbrCase& k = GetParam();
    LbrEncode r;
    ASSERT_NO_FATAL_FAILURE(EncodeLbrCase(k, r));
    TempStream file(Container(r.out), ".ktlhd");
    const VerifyRun v = RunStreamVerify(file.path());
    EXPECT_EQ(v.status, 0) << v.out;
    const std::string counted = std::to_string(r.frames) + " out of " + std::to_string(r.frames) + " frames";
    EXPECT_NE(v.out.find(counted + " verified successfully\n"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("\nStream passes verification with no errors.\n"), std::string::npos) << v.out;

    std::string text;
    const auto decoded = streammaker::DecodeFrames(file.path(), k.count, text);
    ASSERT_EQ(decoded.size(), size_t(r.frames)) << text;
    std::vector<std::vector<double>> dec(k.count);
    const double scale = k.bits == 16 ? 256.0 : 1.0; // 16-bit samples arrive x 256
    for (const auto& frame : decoded)
        for (unsigned c = 0; c < k.count; ++c) {
            ASSERT_EQ(frame[c].size(), size_t(k.frame));
            for (int32_t x : frame[c])
                dec[c].push_back(double(x) / scale);
        }
    unsigned lag = 0;
    ExpectInputAfterAConstantLag(k, r, dec, "stream decoder", &lag);
    // The container declares the delay the decode really has, so a player's trim gives back the
    // input's timing.
    CKTLHDFile hd;
    ASSERT_TRUE(ReadContainer(file.path(), hd));
    EXPECT_EQ(unsigned(hd.GetAudioPresHdr(0)->nCodecDelay), lag);
}

const std::string kLbrMono = " CHANNEL C KTL_CHCFG_CENTER\n";
const std::string kLbrThree = kLbrStereo + " CHANNEL C KTL_CHCFG_CENTER\n";
const std::string kLbrFour =
    kLbrStereo + " CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n";

INSTANTIATE_TEST_SUITE_P(
    Configurations, LbrEncodeDecode,
    ::testing::Values(
        // Blu-ray at 48 kHz: frames of 4096 samples, payload = rate / 8 × 4096 / 48000.
        LbrCase{"BD51At256k", kLbrFiveOne, 6, 24, 48000, "BD", 256000, "", 2728, 4096},
        LbrCase{"BDStereoAt64k", kLbrStereo, 2, 16, 48000, "BD", 64000, "", 680, 4096},
        LbrCase{"BDStereoAt192k", kLbrStereo, 2, 16, 48000, "BD", 192000, "", 2048, 4096},
        LbrCase{"BDMonoAt64k", kLbrMono, 1, 16, 48000, "BD", 64000, "", 680, 4096},
        LbrCase{"BDThreeAt144k", kLbrThree, 3, 16, 48000, "BD", 144000, "", 1536, 4096},
        LbrCase{"BDFourAt192k", kLbrFour, 4, 16, 48000, "BD", 192000, "", 2048, 4096},
        // HD-DVD: 44.1 kHz and 22.05 kHz stereo, 12 kHz mono (frames of 2048 at 22.05, 1024 at 12).
        LbrCase{"HDDVDStereo44k", kLbrStereo, 2, 16, 44100, "HD-DVD", 128000, "", 1484, 4096},
        LbrCase{"HDDVDStereo22k", kLbrStereo, 2, 16, 22050, "HD-DVD", 64000, "", 740, 2048},
        LbrCase{"HDDVDMono12kAt24k", kLbrMono, 1, 16, 12000, "HD-DVD", 24000, "", 256, 1024},
        // The internal target: stereo coded at 24 kHz (frames of 2048 there, 4096 at the input
        // rate), stereo 96 kHz 24-bit (frames of 8192).
        LbrCase{"InternalStereoHalfRate", kLbrStereo, 2, 16, 48000, "KTLHD_INTERNAL_TEST", 64000,
                " BAND_LIMIT_RATIO = 0.5\n", 680, 4096},
        LbrCase{"InternalStereo96k24", kLbrStereo, 2, 24, 96000, "KTLHD_INTERNAL_TEST", 192000, "", 2048,
                8192},
        // 5.1 on the internal target at every frame length and at half rate (coded at 24 kHz).
        LbrCase{"Internal51At24k", kLbrFiveOne, 6, 16, 24000, "KTLHD_INTERNAL_TEST", 128000, "", 1364, 2048},
        LbrCase{"Internal51At44k", kLbrFiveOne, 6, 16, 44100, "KTLHD_INTERNAL_TEST", 192000, "", 2228, 4096},
        // (at 96 kHz 256000 bit/s the band limit codes 5.1 at 48 kHz)
        LbrCase{"Internal51At96k", kLbrFiveOne, 6, 24, 96000, "KTLHD_INTERNAL_TEST", 256000, "", 2728, 8192},
        LbrCase{"Internal51HalfRate", kLbrFiveOne, 6, 16, 48000, "KTLHD_INTERNAL_TEST", 128000,
                " BAND_LIMIT_RATIO = 0.5\n", 1364, 4096}),
    [](const ::testing::TestParamInfo<LbrCase>& i) { return std::string(i.param.name); });

// A damaged low-bit-rate container: one flipped byte inside the coded frame of the fourth payload
// fails that frame's checksum, and verification fails there (three frames verified cleanly
// before it); a container that lost its last two payloads verifies the frames it holds and
// says how many were expected.
TEST(EncodeDriverLBR, DamagedAndCutContainersFailVerification) {
    constexpr unsigned F = 4096, kPayload = 1024, total = 10 * F;
    Encoder e;
    ASSERT_EQ(e.Configure(LbrConfig(kLbrStereo, 16, 48000, "BD", 96000)), 0) << e.Error() << e.log;
    const Encoded enc = EncodeAll(e, LbrInput(2, total, 48000), F);
    ASSERT_EQ(enc.stream.size(), size_t(10) * kPayload);
    {
        Encoded flipped = enc;
        const size_t at = 3 * size_t(kPayload);
        const unsigned H = BitsAt(flipped.stream, at, 43, 8) + 1;
        flipped.stream[at + H + 16 + 300] ^= 0x5A; // inside the coded frame, past its header
        TempStream file(Container(flipped), ".ktlhd");
        const VerifyRun r = RunStreamVerify(file.path());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("\nChecksum failure at frame 4.\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nStream fails verification at frame#: 3.\n"), std::string::npos) << r.out;
    }
    {
        Encoded cut = enc;
        cut.stream.resize(8 * size_t(kPayload));
        TempStream file(Container(cut), ".ktlhd");
        const VerifyRun r = RunStreamVerify(file.path());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("Only 8 out of 10 frames verified successfully\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nStream fails verification at frame#: 8.\n"), std::string::npos) << r.out;
    }
    // Cut inside the chunks after the stream data: the last byte, a chunk's 16-byte head, half
    // of the appendix, all of it but 4 bytes. The whole container passes; each cut one fails:
    // as unreadable when a chunk the reader needs is cut, else naming the cut chunk's position
    // (every chunk before the cut is whole, so it lies in the appendix).
    const Bytes whole = Container(enc);
    {
        TempStream file(whole, ".ktlhd");
        EXPECT_EQ(RunStreamVerify(file.path()).status, 0);
    }
    const size_t appendixAt = whole.size() - enc.appendix.size();
    ASSERT_GT(enc.appendix.size(), 16u);
    for (size_t cut : {size_t(1), size_t(8), enc.appendix.size() / 2, enc.appendix.size() - 4}) {
        SCOPED_TRACE(cut);
        TempStream file(Bytes(whole.begin(), whole.end() - long(cut)), ".ktlhd");
        const VerifyRun r = RunStreamVerify(file.path());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out.find("Stream passes verification"), std::string::npos) << r.out;
        const size_t text = r.out.find("The container is truncated: its chunk at byte ");
        if (text == std::string::npos) {
            EXPECT_NE(r.out.find("is not a readable KTLHD container."), std::string::npos) << r.out;
            continue;
        }
        EXPECT_GE(std::stoull(r.out.substr(text + 46)), appendixAt) << r.out;
        EXPECT_NE(r.out.find("\nStream fails verification at frame#: 10.\n"), std::string::npos) << r.out;
    }
}

// Damaged 16-byte low-bit-rate stream headers, in the fourth frame alone and in every frame:
// each fails verification with a text naming the field; a later header is held to the first
// frame's, the first to the asset's sample rate, speaker layout and sample width.
TEST(EncodeDriverLBR, DamagedStreamHeadersFailVerificationNamingTheField) {
    constexpr unsigned F = 4096, kPayload = 1024, total = 8 * F;
    Encoder e;
    ASSERT_EQ(e.Configure(LbrConfig(kLbrStereo, 16, 48000, "BD", 96000)), 0) << e.Error() << e.log;
    const Encoded enc = EncodeAll(e, LbrInput(2, total, 48000), F);
    ASSERT_EQ(enc.stream.size(), size_t(8) * kPayload);
    // Header bytes (after the substream header): 5 rate index (12 = 48000 Hz), 6-7 speaker
    // mask (0x0002, the L/R pair), 8-9 version, 10 flags (0x14, coded at the input rate),
    // 11 bit-rate nibbles, 12-13 and 14-15 the bit rates' low bits.
    const struct {
        const char* name;
        size_t at;
        uint8_t value;
        bool everyFrame;
        const char* text;
    } cases[] = {
        {"flags, one frame", 10, 0x15, false, "the flags does not match the first frame's"},
        {"24-bit flag, every frame", 10, 0x15, true, "the flags does not match the asset's sample width"},
        {"LFE flag, every frame", 10, 0x16, true, "the flags does not match the speaker-activity mask's LFE"},
        {"embedded pair flag, every frame", 10, 0x34, true,
         "the flags does not match the speaker-activity mask's channel count"},
        {"unused flag bit, every frame", 10, 0x94, true, "the flags does not match the defined flag bits"},
        {"rate reduction, every frame", 10, 0x04, true,
         "the flags does not match a rate reduction the decoder runs"},
        {"speaker mask zeroed, one frame", 6, 0x00, false,
         "the speaker-activity mask does not match the first frame's"},
        {"speaker mask zeroed, every frame", 6, 0x00, true,
         "the speaker-activity mask does not match any speaker"},
        {"speaker mask, every frame", 6, 0x03, true,
         "the speaker-activity mask does not match the stream's asset"},
        {"rate 64000 Hz, one frame", 5, 3, false, "the sample rate does not match the first frame's"},
        {"rate 64000 Hz, every frame", 5, 3, true, "the sample rate does not match the stream's asset"},
        {"rate 176400 Hz, every frame", 5, 8, true, "the sample rate does not match the stream's asset"},
        {"version, one frame", 9, 0x09, false, "the version does not match the first frame's"},
        {"bit rate, one frame", 12, 0x00, false, "the bit rate does not match the first frame's"},
        {"frame bit rate, one frame", 14, 0x00, false, "the frame bit rate does not match the first frame's"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Encoded damaged = enc;
        for (unsigned f = k.everyFrame ? 0 : 3; f < (k.everyFrame ? 8u : 4u); ++f) {
            const size_t at = size_t(f) * kPayload;
            const unsigned H = BitsAt(damaged.stream, at, 43, 8) + 1;
            ASSERT_NE(damaged.stream[at + H + k.at], k.value);
            damaged.stream[at + H + k.at] = k.value;
        }
        TempStream file(Container(damaged), ".ktlhd");
        const VerifyRun r = RunStreamVerify(file.path());
        EXPECT_EQ(r.status, 1) << r.out;
        const std::string frame = k.everyFrame ? "1" : "4";
        EXPECT_NE(r.out.find("\nLBR stream header of frame " + frame + ": " + k.text + ".\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Stream passes verification"), std::string::npos) << r.out;
    }
}

// A 5.1 encode that embeds its stereo down-mix (LBR_EMBED_STEREO), decoded with a stereo
// down-mix asked for: the decoder delivers the embedded pair alone, sample for sample the LBR
// library's stereo-only decode of the frames (x 256), and that pair is the down-mix of the input
// by the configuration's Lo/Ro matrix (or, without one, by the encoder's default 5-to-2 table:
// Lo = L + C and Ls at -3 dB, Ro = R + C and Rs at -3 dB), computed here from those gains.
struct EmbeddedStereoCase {
    const char* name;
    std::string chsetLines, blocks;
    // dB gains of the slots L, R, C, Ls, Rs (LFE excluded) into Lo, then into Ro; -200 = off
    double gain[2][5];
};

void CheckEmbeddedStereo(const EmbeddedStereoCase& m) {
    constexpr unsigned F = 4096;
    const LbrCase k{"BD51Embedded", kLbrFiveOne + m.chsetLines, 6,    16, 48000,   "BD",
                    256000,         " LBR_EMBED_STEREO\n",      2728, F,  m.blocks};
    LbrEncode r;
    ASSERT_NO_FATAL_FAILURE(EncodeLbrCase(k, r));
    TempStream file(Container(r.out), ".ktlhd");
    CKTLDecConfig options;
    options.nDwnMixAMODE = 2;
    options.bNoDwnMix = 0;
    std::string text;
    const auto decoded = streammaker::DecodeFrames(file.path(), 3, text, &options);
    ASSERT_EQ(decoded.size(), size_t(r.frames)) << text;

    LbrDecInstance* d = nullptr;
    ASSERT_EQ(LBRDEC_Allocate(&d), 0);
    std::vector<std::vector<double>> dec(2);
    for (unsigned f = 0; f < r.frames; ++f) {
        const size_t at = size_t(f) * k.payload;
        const unsigned H = BitsAt(r.out.stream, at, 43, 8) + 1;
        LbrStreamHeader h;
        ASSERT_EQ(lbr_UnpackStreamHeader(r.out.stream.data() + at + H, 16, h), 16u);
        ASSERT_NE(h.flags & kLbrFlagEmbeddedStereo, 0u);
        if (f == 0) {
            LbrDecParams p;
            p.nVersion = uint16_t(h.version);
            p.nChannels = 6;
            p.nSampleRate = 48000;
            p.nBitRate = h.bitRateA;
            p.nFrameBitRate = h.bitRateB;
            p.nOptions = (h.flags & 0x3F) << 8 | kLbrDecOptNonInterleaved | kLbrDecOptStereoOnly;
            ASSERT_EQ(LBRDEC_Initialize(d, &p), 0);
            ASSERT_EQ(p.nChannels, 2);
        }
        Bytes bytes(r.out.stream.begin() + long(at + H + 16), r.out.stream.begin() + long(at + k.payload));
        Bytes pcm[2] = {Bytes(2 * F), Bytes(2 * F)};
        LbrDecBuffer fb{uint32_t(bytes.size()), bytes.data()};
        LbrDecBuffer ob[2] = {{2 * F, pcm[0].data()}, {2 * F, pcm[1].data()}};
        ASSERT_EQ(LBRDEC_DecodeFrame(d, &fb, ob, nullptr), 0) << "frame " << f;
        const auto& frame = decoded[f];
        ASSERT_EQ(frame[0].size(), size_t(F));
        for (unsigned c = 0; c < 2; ++c)
            for (unsigned i = 0; i < F; ++i) {
                const int32_t v = int16_t(pcm[c][2 * i] | pcm[c][2 * i + 1] << 8);
                ASSERT_EQ(frame[c][i], v * 256) << "frame " << f << " channel " << c << " sample " << i;
                dec[c].push_back(v);
            }
        // Only the pair is delivered: the third buffer stays muted.
        EXPECT_TRUE(std::all_of(frame[2].begin(), frame[2].end(), [](int32_t x) { return x == 0; }));
    }
    LBRDEC_Free(&d);

    // Input channel of each slot L, R, C, Ls, Rs (slots 0, 1, 2, 4, 5; 3 is the LFE).
    const unsigned slots[5] = {0, 1, 2, 4, 5};
    unsigned input[5] = {};
    for (unsigned s = 0; s < 5; ++s)
        input[s] = unsigned(std::find(r.slot.begin(), r.slot.end(), slots[s]) - r.slot.begin());
    for (unsigned c = 0; c < 2; ++c) {
        double signal = 0, noise = 0;
        for (size_t i = F; i < r.total && i < dec[c].size(); ++i) {
            double want = 0;
            for (unsigned s = 0; s < 5; ++s)
                if (m.gain[c][s] > -200) want += std::pow(10.0, m.gain[c][s] / 20.0) * r.in[input[s]][i];
            signal += want * want;
            noise += std::pow(dec[c][i] - want, 2);
        }
        const double snr = 10.0 * std::log10(signal / std::max(noise, 1.0));
        std::printf("%s: embedded pair channel %u: SNR %.1f dB against the down-mix\n", m.name, c, snr);
        // Measured 19.2 to 21.8 dB; the floor of 16 dB is above the about 11 dB the default table
        // would give against the matrix's gains, and far above a pair that is not the down-mix.
        EXPECT_GT(snr, 16.0) << "channel " << c;
    }
}

TEST(EncodeDriverLBR, EmbeddedStereoIsDeliveredForAStereoDownMix) {
    const EmbeddedStereoCase cases[] = {
        {"default table", "", "", {{0, -200, -3, -3, -200}, {-200, 0, -3, -200, -3}}},
        {"Lo/Ro matrix",
         " DOWNMIX_MATRIX = DmxLoRo\n",
         "BEGIN MATRIX DmxLoRo\nINPUT L R C LFE Ls Rs\n"
         "Lo = 1.5 INF 4.5 INF 6.0 INF\nRo = INF 1.5 4.5 INF INF 6.0\nEND MATRIX\n",
         {{-1.5, -200, -4.5, -6, -200}, {-200, -1.5, -4.5, -200, -6}}},
    };
    for (const EmbeddedStereoCase& m : cases) {
        SCOPED_TRACE(m.name);
        CheckEmbeddedStereo(m);
    }
}

// Level codes of a sequence of analysis blocks, each given by its largest channel power (mean
// square at the 24-bit scale), worked out in double precision from the definition: the power
// enters a 300-block history weighted 1/300 each and a 3-block one weighted 3/6, 2/6, 1/6; the
// code is floor(4 (20 log10 2^23 - 10 log10((Sl + Ss) / 2)) + 0.5) quarter decibels, limited to
// 0-255, and 255 while both histories hold nothing. Each unlimited value lies clear of a rounding
// step, so the encoder's single-precision sums cannot round it the other way.
std::vector<int> LevelCodesOf(const std::vector<double>& power) {
    const double A = 20.0 * std::log10(8388608.0);
    std::vector<int> codes;
    for (size_t j = 0; j < power.size(); ++j) {
        double sl = 0.0;
        for (size_t i = 0; i <= j && i < 300; ++i)
            sl += power[j - i] / 300.0;
        const double w[3] = {3.0 / 6.0, 2.0 / 6.0, 1.0 / 6.0};
        double ss = 0.0;
        for (size_t i = 0; i <= j && i < 3; ++i)
            ss += w[i] * power[j - i];
        if (sl + ss == 0.0) {
            codes.push_back(255);
            continue;
        }
        const double x = 4.0 * (A - 10.0 * std::log10((sl + ss) * 0.5));
        if (x > 0.0 && x < 255.5) {
            EXPECT_GT(std::fabs(x - std::floor(x) - 0.5), 0.01)
                << "block " << j << " lies on a rounding step";
        }
        codes.push_back(int(std::clamp(std::floor(x + 0.5), 0.0, 255.0)));
    }
    return codes;
}

// ENABLE_DRC on a low-bit-rate encode: each input frame is a square wave (8 samples up, 8 down)
// whose level changes from frame to frame (a silent first frame, then powers of two), loudest on
// a channel that moves from frame to frame, the others 12 dB down. The level code measured on
// input frame j rides in the substream header of the frame the engine codes four calls later,
// which is output frame j (the engine's look-ahead and the metadata ring are the same four
// frames), so our decoder reads back, frame by frame, the codes of the input's levels; with
// LBR_EMBED_STEREO the stereo pair's code is the same 3 dB (12 codes) lower, never below 0.
// A 16-bit input is measured at the 24-bit scale: the same levels at 16 and 24 bits give the
// same codes. The stream passes verification.
TEST(EncodeDriverLBR, DynamicRangeCodesOfEachInputFrameRideInItsCodedFrame) {
    const struct {
        LbrCase k;
        bool stereoPair;
    } cases[] = {
        {{"BDStereo16", kLbrStereo, 2, 16, 48000, "BD", 96000, " ENABLE_DRC\n", 1024, 4096}, false},
        {{"BD51EmbeddedStereo16", kLbrFiveOne, 6, 16, 48000, "BD", 256000, " ENABLE_DRC\n LBR_EMBED_STEREO\n",
          2728, 4096},
         true},
        {{"InternalStereo96k24", kLbrStereo, 2, 24, 96000, "KTLHD_INTERNAL_TEST", 192000, " ENABLE_DRC\n",
          2048, 8192},
         false},
    };
    // Peak of the loudest channel of each frame, at the 16-bit scale.
    const int32_t peak[] = {0, 4096, 4096, 16384, 1024, 0, 256, 8192, 8192, 1024, 32, 16384, 512, 512};
    const unsigned frames = sizeof peak / sizeof peak[0];
    std::vector<double> power;
    for (int32_t a : peak)
        power.push_back(std::pow(double(a) * 256.0, 2));
    const std::vector<int> expected = LevelCodesOf(power);
    // Worked by hand for the first frames: silence gives 255; a square of 4096 (2^20 at 24 bits)
    // after it gives 4 (138.47 - 10 log10(2^40 (1/300 + 1/2) / 2)) = 95.9, so 96.
    ASSERT_EQ(expected[0], 255);
    ASSERT_EQ(expected[1], 96);

    for (const auto& c : cases) {
        const LbrCase& k = c.k;
        SCOPED_TRACE(k.name);
        Encoder e;
        ASSERT_EQ(e.Configure(LbrConfig(k.channels, k.bits, k.rate, k.media, k.bitRate, k.extra)), 0)
            << e.Error() << e.log;
        const int32_t scale = k.bits == 24 ? 256 : 1;
        std::vector<std::vector<int32_t>> in(k.count, std::vector<int32_t>(size_t(frames) * k.frame));
        for (unsigned f = 0; f < frames; ++f)
            for (unsigned t = 0; t < k.count; ++t) {
                const int32_t a = (t == f % k.count ? peak[f] : peak[f] / 4) * scale;
                for (unsigned i = 0; i < k.frame; ++i)
                    in[t][size_t(f) * k.frame + i] = (i / 8) % 2 == 0 ? a : -a;
            }
        const Encoded out = EncodeAll(e, in, k.frame);
        ASSERT_EQ(out.stream.size(), size_t(frames) * k.payload);
        TempStream file(Container(out), ".ktlhd");
        const VerifyRun v = RunStreamVerify(file.path());
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_NE(v.out.find("\nStream passes verification with no errors.\n"), std::string::npos) << v.out;

        std::vector<int> codes, pairCodes;
        unsigned withoutPair = 0;
        const auto code = [](float dB) { return int(std::lround((double(dB) + 32.0) * 4.0 - 1.0)); };
        std::string text;
        const auto decoded =
            streammaker::DecodeFrames(file.path(), k.count, text, nullptr, [&](CKTLDecStream& s) {
                float dB = 0.0f;
                codes.push_back(s.GetDRCdB(dB) ? code(dB) : -1);
                if (s.GetDRC2ChDMixdB(dB))
                    pairCodes.push_back(code(dB));
                else
                    ++withoutPair;
            });
        ASSERT_EQ(decoded.size(), size_t(frames)) << text;
        ASSERT_EQ(codes.size(), size_t(frames));
        for (unsigned f = 0; f < frames; ++f)
            EXPECT_EQ(codes[f], expected[f]) << "frame " << f + 1;
        if (!c.stereoPair) {
            EXPECT_EQ(withoutPair, frames);
            continue;
        }
        ASSERT_EQ(pairCodes.size(), size_t(frames));
        for (unsigned f = 0; f < frames; ++f)
            EXPECT_EQ(pairCodes[f], std::max(expected[f] - 12, 0)) << "frame " << f + 1;
    }
}

// Low-bit-rate configurations the targets do not admit are refused at validation with the
// reason in the encode's error text (which the job's log receives), and nothing is encoded.
TEST(EncodeDriverLBR, RefusalsWithTheirTexts) {
    const std::string seven = kLbrFiveOne + " CHANNEL Cs KTL_CHCFG_SRRD_CENTER\n";
    struct {
        const char* name;
        std::string config;
        std::vector<std::string> texts; // in the error
    } cases[] = {
        {"BluRayAt44100",
         LbrConfig(kLbrStereo, 16, 44100, "BD", 96000),
         {"\n*** An input file has an unsupported 44100 Hz sample rate.\n*** Supported sample rates: 48000 "
          "Hz\n",
          "\nEncoding a file with 96000 bitrate at 44100 Hz samplerate is not supported in this version\nfor "
          "the "
          "Bluray target format.\n",
          "Error initializing XLBR encoder!"}},
        {"HDDVDFiveChannels",
         LbrConfig(kLbrStereo + " CHANNEL C KTL_CHCFG_CENTER\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n"
                                " CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n",
                   16, 48000, "HD-DVD", 192000),
         {"\n*** Only mono and stereo recording supported for HD DVD in this version:\n",
          "for the HD-DVD target format.\n", "Error initializing XLBR encoder!"}},
        // Above 96 kHz: the Blu-ray table names the input's own rate; the internal target, which
        // admits every rate, leaves rates above 192 kHz to the coder, which refuses them.
        {"BluRayAt192000",
         LbrConfig(kLbrStereo, 24, 192000, "BD", 192000),
         {"\n*** An input file has an unsupported 192000 Hz sample rate.\n",
          "\nEncoding a file with 192000 bitrate at 192000 Hz samplerate is not supported in this version\n",
          "Error initializing XLBR encoder!"}},
        {"InternalAt384000",
         LbrConfig(kLbrStereo, 24, 384000, "KTLHD_INTERNAL_TEST", 384000),
         {"\nError -3 initializing the encoder instance:\nInvalid sample rate 384000: must be 8000 <= "
          "samplerate <= 192000\n",
          "Error initializing XLBR encoder!"}},
        {"InternalAt352800",
         LbrConfig(kLbrStereo, 16, 352800, "KTLHD_INTERNAL_TEST", 384000),
         {"Invalid sample rate 352800: must be 8000 <= samplerate <= 192000",
          "Error initializing XLBR encoder!"}},
        {"TwentyBitInput",
         LbrConfig(kLbrStereo, 20, 48000, "BD", 96000),
         {"LBR only supports 16bit or 24bit encodes"}},
        {"Broadcast",
         LbrConfig(kLbrStereo, 16, 48000, "BROADCAST", 128000),
         {"LBR encodes require the HD-DVD or BD media type specification"}},
        {"SevenChannels",
         LbrConfig(seven, 16, 48000, "KTLHD_INTERNAL_TEST", 256000),
         {"Invalid number of channels 7", "Error initializing XLBR encoder!"}},
        {"BitRate4000",
         LbrConfig(kLbrStereo, 16, 48000, "BD", 4000),
         {"\nEncoding a file with 4000 bitrate at 48000 Hz samplerate is not supported in this version\nfor "
          "the "
          "Bluray target format.\n",
          "Error initializing XLBR encoder!"}},
        {"BitRate19000",
         LbrConfig(kLbrStereo, 16, 48000, "BD", 19000),
         {"\nEncoding a file with 19000 bitrate at 48000 Hz samplerate is not supported in this version\n",
          "Error initializing XLBR encoder!"}},
        {"BitRate100000",
         LbrConfig(kLbrStereo, 16, 48000, "BD", 100000),
         {"\nEncoding a file with 100000 bitrate at 48000 Hz samplerate is not supported in this version\n",
          "Error initializing XLBR encoder!"}},
        {"BitRate1000000000",
         LbrConfig(kLbrStereo, 16, 48000, "BD", 1000000000),
         {"\nEncoding a file with 1000000000 bitrate at 48000 Hz samplerate is not supported in this "
          "version\n",
          "Error initializing XLBR encoder!"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Encoder e;
        EXPECT_EQ(e.Configure(k.config), -1);
        const std::string error = e.Error();
        for (const std::string& t : k.texts)
            EXPECT_NE(error.find(t), std::string::npos) << error;
        EXPECT_FALSE(e.Cfg().m_bReady);
        const CBuffer<char>* b = KTLEnc_EncodeFrame(e.h, true, 0);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->m_nuBytesUsed, 0u);
    }
}

// The byte offset of the first chunk with sync word `sync` on a 32-bit boundary of the frame
// [at, at + bytes); 0 when there is none.
size_t ChunkAt(const Bytes& s, size_t at, size_t bytes, uint32_t sync) {
    for (size_t i = 4; i + 4 <= bytes; i += 4)
        if (BE32(s, at + i) == sync) return at + i;
    return 0;
}

// Lossless with a lossy core, stereo at 48 kHz: every frame is a core frame followed by the
// extension substream with the lossless frame of the residual against the decoded core; every
// frame verified itself (a failure ends the encode); channels that follow their core are coded
// as residuals; the codec delay grows by the decoded core's lag.
TEST(EncodeDriverCore, StereoLosslessWithACoreCodesResidualsBesideCoreFrames) {
    Layout l{"stereo", 48000, 24, {{kL, kR}}, Content::Music, 48000, 512, 0, 1.0, ""};
    std::string text = ConfigText(l);
    text.insert(text.find("    BEGIN LOSSLESS"),
                "    BEGIN LOSSY\n        BITRATE = 1536000\n    END LOSSY\n");
    Encoder e;
    ASSERT_EQ(e.Configure(text), 0) << e.Error();
    Config_type& c = e.Cfg();
    ASSERT_TRUE(c.m_bReady);
    CKTLEncTimeDProc& d = e.Drv();
    ASSERT_NE(d.m_pCoreEncoder, nullptr);
    ASSERT_NE(d.m_pLossLess, nullptr);
    EXPECT_EQ(d.m_nCoreDelay, 480);
    const auto input = MakeInput(l);
    // The residual of music that the core follows closely pays: every channel (the LFE too) is a
    // residual in the last frame of every block of the music (checked before each call that
    // follows one).
    unsigned residualBlocks = 0;
    const Encoded enc = EncodeAll(e, input, l.frame, [&](unsigned call) {
        if (call > 8 && (call - 1) % 8 == 0) residualBlocks += (d.m_pLossLess->ResidualType(0) & 3u) == 0;
    });
    ASSERT_FALSE(enc.stream.empty());
    EXPECT_EQ(residualBlocks, 11u);
    // Each frame: the core frame with its sync, then the substream's sync at the next word.
    const unsigned coreBytes = unsigned(d.m_nCoreFrameBytes);
    ASSERT_GT(coreBytes, 0u);
    ASSERT_EQ(coreBytes % 4, 0u);
    EXPECT_GE(CoreFrameOffsets(enc.stream, coreBytes).size(), 47u);
    // BD's load delay is the codec delay: the decoded core's lag is taken out of it.
    EXPECT_EQ(d.ReportCodecDelay(), 1024u);
}

// Lossless with a lossy core, the LFE included: the decode of the whole stream is the input
// after the codec delay, bit for bit; the core alone, decoded in fixed point as a decoder of the
// lossless stream decodes it, lines up with the input at that same delay in every channel.
struct CoreLosslessCase {
    const char* name;
    int rate, bits, bitRate;
    std::vector<Speaker> speakers; // in speaker order, the LFE last
    unsigned samples;              // per channel
};

// Music-like input: per full-band channel three partials whose levels drift against each other
// plus a little noise, at about a third of full scale; on an LFE channel a 30-90 Hz chirp under
// a steady 45 Hz tone. Nothing repeats, so a decode lines up with the input at one lag only.
std::vector<std::vector<int32_t>> CoreMusic(const CoreLosslessCase& k) {
    const double top = std::ldexp(1.0, k.bits - 1) / 3.0, T = double(k.samples) / k.rate;
    std::mt19937 rng(23);
    std::normal_distribution<double> noise(0.0, top * 1e-4);
    std::vector<std::vector<int32_t>> in(k.speakers.size(), std::vector<int32_t>(k.samples));
    for (size_t c = 0; c < in.size(); ++c) {
        const bool lfe = std::string(k.speakers[c].tag) == "LFE";
        for (unsigned i = 0; i < k.samples; ++i) {
            const double t = double(i) / k.rate;
            double v = 0.0;
            if (lfe) {
                v = 0.6 * std::sin(2 * M_PI * (30.0 * t + 60.0 * t * t / (2 * T))) +
                    0.3 * std::sin(2 * M_PI * 45.0 * t);
            } else {
                const double f = 110.0 * (c + 2), drift = 0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t + c);
                v = 0.5 * drift * std::sin(2 * M_PI * f * t) +
                    0.3 * (1 - drift) * std::sin(2 * M_PI * 2.51 * f * t) +
                    0.15 * std::sin(2 * M_PI * (4.3 * f + 300.0 * t) * t);
            }
            in[c][i] = int32_t(std::lround(top * v + noise(rng)));
        }
    }
    return in;
}

// The squared difference between in (scaled) and out at a lag over the input's middle half,
// weighted by a Hann window so that the signal's level where the span starts and ends does not
// favour one lag over its neighbours.
double LagError(const std::vector<int32_t>& in, const std::vector<int32_t>& out, double scale, unsigned lag) {
    const size_t first = in.size() / 4, count = in.size() / 2;
    double e = 0.0;
    for (size_t j = 0; j < count && first + j + lag < out.size(); ++j) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(j) / double(count));
        const double d = double(in[first + j]) * scale - double(out[first + j + lag]);
        e += w * d * d;
    }
    return e;
}

// The lag within `around` ± span at which `out` matches `in` best.
unsigned BestLag(const std::vector<int32_t>& in, const std::vector<int32_t>& out, double scale,
                 unsigned around, unsigned span) {
    unsigned best = 0;
    double least = -1.0;
    for (unsigned lag = around - span; lag <= around + span; ++lag) {
        const double e = LagError(in, out, scale, lag);
        if (least < 0.0 || e < least) least = e, best = lag;
    }
    return best;
}

// A lossless encode of `in` whole: its container decodes to the input after the codec delay it
// declares, bit for bit, and verifies; the stream, that delay and the frames decoded.
struct ExactRun {
    Encoded enc;
    unsigned codecDelay = 0, frames = 0;
    std::function<void(unsigned)> before; // called before each encode call
};

void EncodeDecodeExactly(Encoder& e, const std::vector<std::vector<int32_t>>& in, unsigned frame,
                         ExactRun& r) {
    r.enc = EncodeAll(e, in, frame, r.before);
    ASSERT_FALSE(r.enc.stream.empty()) << e.Error();
    TempStream file(Container(r.enc), ".ktlhd");
    std::vector<std::vector<int32_t>> out;
    ASSERT_TRUE(DecodeContainer(file.path(), unsigned(in.size()), r.codecDelay, r.frames, out));
    ExpectInputAfterDelay(out, in, r.codecDelay, size_t(r.frames) * frame);
    ExpectStreamVerifies(file.path());
}

// The configuration of a lossless encode of the case with its lossy core on BD.
std::string CoreLosslessConfig(const CoreLosslessCase& k, unsigned frame, unsigned delay) {
    Layout l{k.name, k.rate, k.bits, {k.speakers}, Content::Music, k.samples, frame, delay, 1.0, ""};
    std::string text = ConfigText(l);
    text.insert(text.find("    BEGIN LOSSLESS"),
                "    BEGIN LOSSY\n        BITRATE = " + std::to_string(k.bitRate) + "\n    END LOSSY\n");
    return text;
}

// The core frames of a stream alone (nine buffers: the core channels first, the LFE last),
// decoded in fixed point on the 24-bit scale as a decoder of the lossless stream decodes them.
std::vector<std::vector<std::vector<int32_t>>> DecodeCoreFramesAlone(const Bytes& stream, unsigned coreBytes,
                                                                     std::string& log) {
    Bytes core;
    for (size_t at : CoreFrameOffsets(stream, coreBytes))
        core.insert(core.end(), stream.begin() + long(at), stream.begin() + long(at + coreBytes));
    TempStream coreFile(core, ".cpt");
    CKTLDecConfig fixed;
    fixed.bForceFixedPointSynthesis = true;
    return streammaker::DecodeFrames(coreFile.path(), 9, log, &fixed);
}

class CoreLosslessRoundTrip : public ::testing::TestWithParam<CoreLosslessCase> {};

TEST_P(CoreLosslessRoundTrip, DecodesExactlyVerifiesAndTheCoreLinesUpWithTheInput) {
    const CoreLosslessCase& k = GetParam();
    // Frames of 512 samples beside a core on BD; the codec delay is BD's load delay, 1024.
    const unsigned frame = 512, delay = 1024;
    Encoder e;
    ASSERT_EQ(e.Configure(CoreLosslessConfig(k, frame, delay)), 0) << e.Error();
    CKTLEncTimeDProc& d = e.Drv();
    ASSERT_NE(d.m_pCoreEncoder, nullptr);
    ASSERT_NE(d.m_pLossLess, nullptr);
    // The decoded core lags the input by the bank's 480 samples; an LFE is read 351 samples
    // ahead of the other channels (its 1152-tap decimator and 512-tap interpolator delay it by
    // (1151 + 511) / 2 = 831 = 480 + 351), so with one the core channels are read 351 later.
    const bool lfe = std::string(k.speakers.back().tag) == "LFE";
    EXPECT_EQ(d.m_nCoreDelay, lfe ? 831 : 480);

    const auto in = CoreMusic(k);
    ExactRun run;
    ASSERT_NO_FATAL_FAILURE(EncodeDecodeExactly(e, in, frame, run));
    const Encoded& enc = run.enc;
    const unsigned frames = run.frames;
    EXPECT_EQ(run.codecDelay, delay);
    EXPECT_EQ(frames, (k.samples + delay + frame - 1) / frame);

    // The core frames alone, decoded in fixed point on the 24-bit scale: the core channels in
    // the first buffers, the LFE in the last of the nine.
    const unsigned coreBytes = unsigned(d.m_nCoreFrameBytes);
    std::string log;
    const auto decoded = DecodeCoreFramesAlone(enc.stream, coreBytes, log);
    ASSERT_EQ(decoded.size(), size_t(frames)) << log;
    for (size_t t = 0; t < in.size(); ++t) {
        const size_t buffer = lfe && t + 1 == in.size() ? 8 : t;
        std::vector<int32_t> y;
        for (const auto& f : decoded)
            y.insert(y.end(), f[buffer].begin(), f[buffer].end());
        // The LFE's samples, 8 bits each at a 64th of the rate, carry a coding noise that moves
        // the best match of a signal this low by a sample or two; a misplaced LFE is hundreds off.
        const unsigned lag = BestLag(in[t], y, std::ldexp(1.0, 24 - k.bits), delay, 64);
        if (buffer == 8)
            EXPECT_NEAR(double(lag), double(delay), 4.0) << "LFE";
        else
            EXPECT_EQ(lag, delay) << "channel " << t;
    }
}

const std::vector<Speaker> k51Ordered{kC, kL, kR, kLs, kRs, kLFE};

INSTANTIATE_TEST_SUITE_P(
    Table, CoreLosslessRoundTrip,
    ::testing::Values(CoreLosslessCase{"FiveOne48k24", 48000, 24, 1509750, k51Ordered, 30 * 512 + 77},
                      CoreLosslessCase{"FiveOne48k16", 48000, 16, 1509750, k51Ordered, 20 * 512 + 300},
                      CoreLosslessCase{"FiveOne44k24", 44100, 24, 1344000, k51Ordered, 20 * 512 + 5},
                      CoreLosslessCase{"TwoOne48k24", 48000, 24, 768000, {kL, kR, kLFE}, 20 * 512 + 1},
                      CoreLosslessCase{"Stereo48k24", 48000, 24, 1536000, {kL, kR}, 20 * 512 + 9}),
    [](const ::testing::TestParamInfo<CoreLosslessCase>& i) { return std::string(i.param.name); });

// Lossless with a lossy core at 192 and 176.4 kHz, stereo and 5.1 24 bit on BD: the core is coded
// from band 0 of the two-band set decimated to 48 (44.1) kHz, and band 0 is coded as its residual
// against the core as a decoder outputs it at 96 (88.2) kHz (the LFE too: its core channel
// interpolated to the core rate and doubled, as the decoder rebuilds it). The container decodes to the input
// exactly after its codec delay (BD's load delay: 1024 samples at 48 or 44.1 kHz, 4096 at the
// full rate) and verifies. With the lossless data of
// the later frames damaged, the decoder carries on with the core alone rebuilt to the full rate:
// frames of the full length that follow the input (all of it far below 20 kHz) at that delay.
struct TwoBandCoreCase {
    const char* name;
    int rate;
    unsigned frame;                // a core frame of 512 samples at four times the core rate
    int bitRate;                   // the core's (at most 1344 kbit/s at 44.1 kHz on BD)
    std::vector<Speaker> speakers; // in speaker order, the LFE last
};

// The encode of the run with a byte in the middle of every lossless frame from frame `first`
// on flipped: those frames fail their checks, and a decoder plays the core for them.
void DamageLosslessFrom(const ExactRun& run, unsigned coreBytes, unsigned first, Encoded& cut) {
    cut = run.enc;
    Bytes& damaged = cut.stream;
    const std::vector<size_t> offsets = CoreFrameOffsets(damaged, coreBytes);
    ASSERT_EQ(offsets.size(), size_t(run.frames));
    for (size_t f = first; f < offsets.size(); ++f) {
        const size_t end = f + 1 < offsets.size() ? offsets[f + 1] : damaged.size();
        const size_t xll =
            ChunkAt(damaged, offsets[f] + coreBytes, end - offsets[f] - coreBytes, KTL_XLL_SYNC);
        ASSERT_NE(xll, 0u) << "frame " << f;
        damaged[(xll + end) / 2] ^= 0x10;
    }
}

// A changed byte in the header of the middle core frame of the run's container fails
// verification.
void ExpectChangedCoreByteFailsVerification(const ExactRun& run, unsigned coreBytes) {
    const std::vector<size_t> cores = CoreFrameOffsets(run.enc.stream, coreBytes);
    ASSERT_EQ(cores.size(), size_t(run.frames));
    ExpectChangedByteFailsVerification(run.enc, cores[run.frames / 2] + 5, 0x5A, "Stream fails verification");
}

// A core channel's output y against its row of the mix (unscaled, at the input's rate) scaled by
// the row's table gain s, over the output samples [first, end) (input sample i - delay): within
// 30 dB of it; a row that is mixed into (a surround) also far from its own input (under 10 dB),
// so that the mix is really in the core.
void ExpectCoreFollowsScaledMix(const std::vector<int32_t>& y, const std::vector<int32_t>& in,
                                const std::vector<int64_t>& mix, double s, size_t delay, size_t first,
                                size_t end, bool mixed, const std::string& name) {
    double signal = 0.0, noise = 0.0, plainNoise = 0.0;
    for (size_t i = first; i < end && i < y.size(); ++i) {
        const double x = s * double(mix[i - delay]), out = y[i], plain = in[i - delay];
        signal += x * x;
        noise += (x - out) * (x - out);
        plainNoise += (plain - out) * (plain - out);
    }
    ASSERT_GT(signal, 0.0) << name;
    const double snr = 10.0 * std::log10(signal / std::max(noise, 1.0));
    EXPECT_GT(snr, 30.0) << name;
    if (mixed) {
        EXPECT_LT(10.0 * std::log10(signal / std::max(plainNoise, 1.0)), 10.0)
            << name << ": the core carries the input unmixed";
    }
    std::printf("%s: the core alone at %.1f dB SNR against the scaled down-mix\n", name.c_str(), snr);
}

class TwoBandCoreLossless : public ::testing::TestWithParam<TwoBandCoreCase> {};

TEST_P(TwoBandCoreLossless, DecodesExactlyAndItsCoreAloneKeepsTheRate) {
    const unsigned frame = GetParam().frame, delay = 4096;
    const CoreLosslessCase k{GetParam().name,    GetParam().rate,     24,
                             GetParam().bitRate, GetParam().speakers, 20 * frame + 33};
    const unsigned channels = unsigned(k.speakers.size());
    Encoder e;
    ASSERT_EQ(e.Configure(CoreLosslessConfig(k, frame, delay)), 0) << e.Error();
    CKTLEncTimeDProc& d = e.Drv();
    ASSERT_NE(d.m_pCoreEncoder, nullptr);
    ASSERT_NE(d.m_pLossLess, nullptr);
    // In band samples (96 kHz): the 32-band bank's 480 at 48 kHz is 960, and the decimator's
    // 256-tap filter adds (255 - 1023) / 2 + 512 = 128. With an LFE every row is read the LFE
    // delay later (the LFE that much ahead of them), and the decoded core lags by as much more.
    const bool lfe = std::string(k.speakers.back().tag) == "LFE";
    EXPECT_EQ(d.m_nCoreDelay, 1088 + (lfe ? e.Cfg().m_nLFEDelay : 0));
    const auto in = CoreMusic(k);
    ExactRun run;
    // The residual of music that the core follows closely pays: every channel (the LFE too) is a
    // residual in the last frame of every block of the music (checked before each call that
    // follows one).
    const unsigned perBlock = unsigned(e.Drv().GetFrmsPerBlock());
    unsigned residualBlocks = 0, blocks = 0;
    run.before = [&](unsigned call) {
        if (call > perBlock && (call - 1) % perBlock == 0 && call * frame < k.samples) {
            ++blocks;
            residualBlocks += (d.m_pLossLess->ResidualType(0) & ((1u << channels) - 1u)) == 0;
        }
    };
    ASSERT_NO_FATAL_FAILURE(EncodeDecodeExactly(e, in, frame, run));
    EXPECT_EQ(run.codecDelay, delay);
    EXPECT_EQ(run.frames, (k.samples + delay + frame - 1) / frame);
    EXPECT_GE(blocks, 2u);
    EXPECT_EQ(residualBlocks, blocks);

    // A byte in the middle of every lossless frame from frame 12 on flipped: those frames fail
    // their checks and the core stands in for them.
    const unsigned firstDamaged = 12;
    Encoded cut;
    ASSERT_NO_FATAL_FAILURE(DamageLosslessFrom(run, unsigned(d.m_nCoreFrameBytes), firstDamaged, cut));
    TempStream file(Container(cut), ".ktlhd");
    std::string log;
    const auto decoded = streammaker::DecodeFrames(file.path(), channels, log);
    ASSERT_EQ(decoded.size(), size_t(run.frames)) << log;
    for (size_t f = 0; f < decoded.size(); ++f)
        for (unsigned c = 0; c < channels; ++c)
            ASSERT_EQ(decoded[f][c].size(), size_t(frame)) << "frame " << f;
    for (unsigned c = 0; c < channels; ++c) {
        std::vector<int32_t> out;
        for (const auto& f : decoded)
            out.insert(out.end(), f[c].begin(), f[c].end());
        // Before the damage: the input exactly.
        for (size_t i = delay; i < size_t(firstDamaged) * frame; ++i)
            ASSERT_EQ(out[i], in[c][i - delay]) << "channel " << c << " sample " << i;
        // From two frames after it on (the concealment settled) to the input's end: the core,
        // rebuilt, within 30 dB of the input.
        double signal = 0.0, noise = 0.0;
        for (size_t i = size_t(firstDamaged + 2) * frame; i < delay + in[c].size(); ++i) {
            const double x = in[c][i - delay], y = out[i];
            signal += x * x;
            noise += (x - y) * (x - y);
        }
        ASSERT_GT(signal, 0.0);
        const double snr = 10.0 * std::log10(signal / std::max(noise, 1.0));
        // The core alone follows the input at the container's delay, the LFE too (read the LFE
        // delay ahead of the other rows as at the core rate; read with them, it would lag by that
        // delay at the band rate, twice as many samples at the full rate). The lag searched is
        // the one whose difference is least, over the damaged span less the search's reach.
        const long reach = 3000;
        double least = -1.0;
        long lag = 0;
        for (long l = -reach; l <= reach; ++l) {
            double e = 0.0;
            for (size_t i = size_t(firstDamaged + 2) * frame + size_t(reach);
                 i + size_t(reach) < delay + in[c].size(); i += 7) {
                const double y = double(out[i]) - in[c][size_t(long(i - delay) - l)];
                e += y * y;
            }
            if (least < 0.0 || e < least) least = e, lag = l;
        }
        // The LFE's coding noise (8-bit codes at a 64th of the core rate) may move its best
        // match by a sample.
        EXPECT_LE(std::labs(lag), c + 1 == channels && lfe ? 1L : 0L) << "channel " << c;
        // The LFE's 8-bit codes leave it less: above 20 dB (misplaced it is below 0 dB).
        EXPECT_GT(snr, c + 1 == channels && lfe ? 20.0 : 30.0) << "channel " << c;
        std::printf("channel %u: the core alone, rebuilt to the full rate, at %.1f dB SNR\n", c, snr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TwoBandCoreLossless,
    ::testing::Values(TwoBandCoreCase{"Stereo192k24", 192000, 2048, 1536000, {kL, kR}},
                      TwoBandCoreCase{"Stereo176k24", 176400, 2048, 1344000, {kL, kR}},
                      TwoBandCoreCase{"FiveOne192k24", 192000, 2048, 1536000, k51Ordered},
                      TwoBandCoreCase{"FiveOne176k24", 176400, 2048, 1344000, k51Ordered}),
    [](const ::testing::TestParamInfo<TwoBandCoreCase>& i) { return std::string(i.param.name); });

// A loud input beneath a core at 192 kHz: stereo 24 bit, a 250 Hz sine at twice full scale
// clipped to the 24-bit range. Band 0 of the split, which the core codes, rings past the range
// after every clipped corner for more than 5 samples in a row (worked out with the split
// below): the core's input is limited to 24 bits and the encode warns, once, in second 0.
// The whole stream still decodes to the input exactly, and the core alone follows the input
// (every fourth sample at the core's lag; the core codes the clipped corners coarsely, some
// 20 dB) without a sample turned over to the other end of the range.
TEST(EncodeDriverCore, LoudTwoBandInputIsLimitedForTheCoreWithAWarning) {
    const unsigned frame = 2048, delay = 4096;
    const CoreLosslessCase k{"LoudStereo192k24", 192000, 24, 1536000, {kL, kR}, 20 * frame + 33};
    std::vector<std::vector<int32_t>> in(2, std::vector<int32_t>(k.samples));
    for (size_t c = 0; c < in.size(); ++c)
        for (unsigned i = 0; i < k.samples; ++i) {
            const double v = 2.0 * 8388608.0 * std::sin(2 * M_PI * (250.0 + 50.0 * double(c)) * i / k.rate);
            in[c][i] = int32_t(std::clamp(std::lround(v), -8388608L, 8388607L));
        }
    // Band 0 of each channel: the longest run of samples outside the 24-bit range.
    for (const auto& x : in) {
        CDecimate<int> split;
        const int L = int(x.size() / 2) - 16;
        std::vector<int> state(7, 0), snapshot(7, 0), band0(L, 0), band1(L, 0);
        split.Split(x.data(), L, state.data(), snapshot.data(), 0, band0.data(), band1.data());
        int run = 0, longest = 0;
        for (int v : band0) {
            run = v > 8388607 || v < -8388608 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        ASSERT_GT(longest, 5);
    }
    Encoder e;
    ASSERT_EQ(e.Configure(CoreLosslessConfig(k, frame, delay)), 0) << e.Error();
    CKTLEncTimeDProc& d = e.Drv();
    ASSERT_NE(d.m_pCoreEncoder, nullptr);
    e.warnings.clear();
    ExactRun run;
    ASSERT_NO_FATAL_FAILURE(EncodeDecodeExactly(e, in, frame, run));
    const std::vector<std::string> want = {
        "Saturation in 192/384 kHz filter bank at 0 seconds !\n",
        "Full loss-less decoder will be able to recreate all channels loss-lessly.\n",
        "However the KTL lossy only decoder will have saturated outputs.\n",
        "If this is NOT your intent, consider reducing the overall signal level.\n"};
    const auto first = std::find(e.warnings.begin(), e.warnings.end(), want[0]);
    ASSERT_NE(first, e.warnings.end());
    ASSERT_GE(size_t(e.warnings.end() - first), want.size());
    EXPECT_EQ(std::vector<std::string>(first, first + long(want.size())), want);
    EXPECT_EQ(std::count(e.warnings.begin(), e.warnings.end(), want[0]), 1);

    std::string log;
    const auto core = DecodeCoreFramesAlone(run.enc.stream, unsigned(d.m_nCoreFrameBytes), log);
    ASSERT_FALSE(core.empty()) << log;
    for (unsigned c = 0; c < 2; ++c) {
        std::vector<int32_t> y;
        for (const auto& f : core)
            y.insert(y.end(), f[c].begin(), f[c].end());
        // The input at the core's rate: every fourth sample, at the lag (in input samples) that
        // fits best; the span checked lies well inside the input at any lag searched.
        const size_t from = 2048, to = in[c].size() / 4 - 1536 + 1024;
        ASSERT_GT(y.size(), to);
        // A sample turned over would step by about the whole range; the clipped sine steps by
        // at most a twentieth of it (2 pi 300 / 48000 of twice the range), the bound is a quarter.
        for (size_t i = from; i < to; ++i)
            ASSERT_LT(std::llabs(int64_t(y[i]) - int64_t(y[i - 1])), int64_t(1) << 22)
                << "channel " << c << " at " << i;
        double best = -1.0, signal = 0.0;
        size_t bestLag = 0;
        for (size_t lag = 3600; lag <= 4600; ++lag) {
            double s = 0.0, n = 0.0;
            for (size_t i = from; i < to; ++i) {
                const double x = in[c][4 * i - lag], err = double(y[i]) - x;
                s += x * x;
                n += err * err;
            }
            if (best < 0.0 || n < best) best = n, signal = s, bestLag = lag;
        }
        const double snr = 10.0 * std::log10(signal / std::max(best, 1.0));
        EXPECT_GT(snr, 15.0) << "channel " << c;
        std::printf("channel %u: the core alone at %.1f dB SNR against the input (lag %zu)\n", c, snr,
                    bestLag);
    }
}

// The core's LFE beneath a lossless stream keeps its level: 5.1/48/24 with a 1509.75 kbit/s core
// and a 40 Hz tone at -12 dBFS on the LFE. The whole decode is the input exactly; the core alone
// (its frames decoded in fixed point) and the lossy part of the whole stream (debug mode 2) give
// the LFE back at unity gain: the decimation taps sum to 1, each phase of the interpolator sums
// to 1 and a code times its step (0.035 of the subframe's RMS) is the sample. The gain is the
// least-squares fit of the output to the input at the codec delay; an LFE rebuilt at a fraction
// of its level fails the 0.5 dB bound.
TEST(EncodeDriverCore, LfeBeneathTheLosslessStreamKeepsItsLevel) {
    const unsigned frame = 512, delay = 1024;
    const CoreLosslessCase k{"FiveOneLfeTone", 48000, 24, 1509750, k51Ordered, 24 * 512 + 33};
    Layout l{k.name, k.rate, k.bits, {k.speakers}, Content::Music, k.samples, frame, delay, 1.0, ""};
    std::string text = ConfigText(l);
    text.insert(text.find("    BEGIN LOSSLESS"),
                "    BEGIN LOSSY\n        BITRATE = " + std::to_string(k.bitRate) + "\n    END LOSSY\n");
    Encoder e;
    ASSERT_EQ(e.Configure(text), 0) << e.Error();
    CKTLEncTimeDProc& d = e.Drv();
    ASSERT_NE(d.m_pCoreEncoder, nullptr);
    auto in = CoreMusic(k);
    const size_t lfe = in.size() - 1;
    const double amplitude = std::ldexp(1.0, 23) * std::pow(10.0, -12.0 / 20.0); // 2107018.9
    for (unsigned i = 0; i < k.samples; ++i)
        in[lfe][i] = int32_t(std::lround(amplitude * std::sin(2 * M_PI * 40.0 * i / k.rate)));
    ExactRun run;
    ASSERT_NO_FATAL_FAILURE(EncodeDecodeExactly(e, in, frame, run));
    ASSERT_EQ(run.codecDelay, delay);

    // Gain of the decoded LFE y against the input at the codec delay, from the second frame past
    // the delay (the filters' histories filled) to the end of the input.
    auto gainDb = [&](const std::vector<int32_t>& y) {
        double xx = 0.0, xy = 0.0;
        for (size_t i = delay + 2 * frame; i < delay + in[lfe].size() && i < y.size(); ++i) {
            const double x = in[lfe][i - delay];
            xx += x * x;
            xy += x * double(y[i]);
        }
        EXPECT_GT(xx, 0.0);
        return 20.0 * std::log10(std::max(xy, 1e-30) / std::max(xx, 1e-30));
    };
    const unsigned coreBytes = unsigned(d.m_nCoreFrameBytes);
    std::string log;
    const auto alone = DecodeCoreFramesAlone(run.enc.stream, coreBytes, log);
    ASSERT_EQ(alone.size(), size_t(run.frames)) << log;
    std::vector<int32_t> y;
    for (const auto& f : alone)
        y.insert(y.end(), f[8].begin(), f[8].end());
    const double coreGain = gainDb(y);
    EXPECT_NEAR(coreGain, 0.0, 0.5) << "core frames decoded alone";

    TempStream whole(Container(run.enc), ".ktlhd");
    CKTLDecConfig lossyPart;
    lossyPart.nuSpecialDecodeMode = 16u; // debug mode 2: the lossy part of the lossless asset
    const auto part = streammaker::DecodeFrames(whole.path(), unsigned(in.size()), log, &lossyPart);
    ASSERT_EQ(part.size(), size_t(run.frames)) << log;
    y.clear();
    for (const auto& f : part)
        y.insert(y.end(), f[lfe].begin(), f[lfe].end());
    const double partGain = gainDb(y);
    EXPECT_NEAR(partGain, 0.0, 0.5) << "lossy part of the whole stream";
    std::printf("LFE 40 Hz at -12 dBFS beneath the lossless stream: gain %.3f dB (core alone), %.3f dB "
                "(lossy part)\n",
                coreGain, partGain);
}

// XBR beneath a lossless stream: the derivation never gives it a slot (the CoreParams tests), so
// the driver's set-up refuses it, naming why it cannot arise, when a slot is put there all the
// same, and sets up the same encode without one.
TEST(EncodeDriverCore, XbrBeneathALosslessStreamIsRefusedByName) {
    const CoreLosslessCase k{"FiveOneXbrLossless", 48000, 24, 1536000, k51Ordered, 4 * 512};
    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "XBR slot forced" : "as derived");
        Encoder e;
        const std::string text = CoreLosslessConfig(k, 512, 1024);
        TempStream cfgFile(Bytes(text.begin(), text.end()), ".cfg");
        std::ifstream in(cfgFile.path());
        ASSERT_EQ(KTLEnc_ParseConfigStream(e.h, &in), 0);
        Config_type& c = e.Cfg();
        std::string refusal;
        testing::internal::CaptureStdout();
        try {
            c.ValidateConfigStream(e.Drv());
            c.SetEncodingParameters(e.Drv());
            EXPECT_EQ(c.Plan().m_Core.nXBRSlot, 0);
            if (forced) c.AmendPlan().m_Core.nXBRSlot = 1;
            ktldrv::Init(e.Drv());
        } catch (const char*) {
            refusal = c.GetLastMessage();
        }
        testing::internal::GetCapturedStdout();
        if (forced) {
            EXPECT_NE(
                refusal.find("XBR cannot lie beneath a lossless stream: XBR takes a slot only beside a core "
                             "capped from a nominal rate above 1536000 bps (1386000 at 44.1/88.2 kHz)"),
                std::string::npos)
                << refusal;
            EXPECT_FALSE(c.m_bReady);
        } else {
            EXPECT_EQ(refusal, "");
            EXPECT_TRUE(c.m_bReady);
        }
    }
}

// 5.1 asking 3072 kbit/s on BD: the derivation puts a core of fixed size in the core substream and
// the rest of every frame in XBR in the extension substream. Each frame is the core, the
// substream header and the XBR component filling the frame to its nominal size. Decoded whole
// (fixed point), the output lines up with the input at the same lag as the core frames decoded
// alone, and much nearer to it; the stream verifies, and a changed byte of an XBR header fails
// verification in XBR.
TEST(EncodeDriverCore, FiveOneWithXbrDecodesNearerTheInputThanItsCore) {
    const unsigned frame = 512, samples = 24 * 512 + 77;
    const CoreLosslessCase k{"FiveOneXbr", 48000, 24, 3072000, k51Ordered, samples};
    Layout l{k.name, k.rate, k.bits, {k.speakers}, Content::Music, k.samples, frame, 0, 1.0, ""};
    std::string text = ConfigText(l);
    const std::string lossless = "    BEGIN LOSSLESS\n    END LOSSLESS\n";
    text.replace(text.find(lossless), lossless.size(),
                 "    BEGIN LOSSY\n        BITRATE = 3072000\n    END LOSSY\n");
    Encoder e;
    ASSERT_EQ(e.Configure(text), 0) << e.Error();
    ASSERT_NE(e.Cfg().Plan().m_Core.nXBRSlot, 0);
    CKTLEncTimeDProc& d = e.Drv();
    ASSERT_NE(d.m_pCoreEncoder, nullptr);
    const unsigned coreBytes = unsigned(d.m_nCoreFrameBytes);
    // The derivation holds the rate to 3018 kbit/s: 4024 bytes per frame.
    EXPECT_EQ(e.Cfg().Plan().m_nCodedBitRate, 3018000);
    const unsigned frameBytes = unsigned(e.Cfg().Plan().m_nCodedBitRate) / 8u * frame / 48000u;
    EXPECT_EQ(frameBytes, 4024u);
    EXPECT_EQ(coreBytes, 2012u);

    // The music with broadband noise 30 dB below it: a residual the core leaves in every band.
    auto in = CoreMusic(k);
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, std::ldexp(1.0, 23) / 100.0);
    for (auto& channel : in)
        for (int32_t& v : channel)
            v = int32_t(std::clamp(double(v) + noise(rng), -8388608.0, 8388607.0));
    const Encoded enc = EncodeAll(e, in, frame);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    ASSERT_EQ(enc.stream.size() % frameBytes, 0u);
    const std::vector<size_t> offsets = CoreFrameOffsets(enc.stream, coreBytes);
    ASSERT_EQ(offsets.size(), enc.stream.size() / frameBytes);
    Bytes core;
    size_t firstXbr = 0;
    for (size_t at : offsets) {
        EXPECT_EQ(at % frameBytes, 0u);
        const size_t xbr = ChunkAt(enc.stream, at + coreBytes, frameBytes - coreBytes, 0x655E315E);
        ASSERT_NE(xbr, 0u) << "frame at " << at;
        if (firstXbr == 0) firstXbr = xbr;
        core.insert(core.end(), enc.stream.begin() + long(at), enc.stream.begin() + long(at + coreBytes));
    }
    TempStream file(Container(enc), ".ktlhd");
    TempStream coreFile(core, ".cpt");
    CKTLDecConfig fixed;
    fixed.bForceFixedPointSynthesis = true;
    std::string log;
    const auto whole = streammaker::DecodeFrames(file.path(), 9, log, &fixed);
    const auto alone = streammaker::DecodeFrames(coreFile.path(), 9, log, &fixed);
    ASSERT_EQ(whole.size(), offsets.size()) << log;
    ASSERT_EQ(alone.size(), offsets.size()) << log;
    for (size_t t = 0; t + 1 < in.size(); ++t) {
        std::vector<int32_t> x, y;
        for (const auto& f : whole)
            x.insert(x.end(), f[t].begin(), f[t].end());
        for (const auto& f : alone)
            y.insert(y.end(), f[t].begin(), f[t].end());
        const unsigned lag = BestLag(in[t], y, 1.0, 1024, 1000);
        EXPECT_EQ(BestLag(in[t], x, 1.0, lag, 64), lag) << "channel " << t;
        const double withXbr = LagError(in[t], x, 1.0, lag), coreOnly = LagError(in[t], y, 1.0, lag);
        // XBR takes at least 20 dB off the core's error.
        EXPECT_LT(withXbr * 100.0, coreOnly) << "channel " << t << ": " << withXbr << " against " << coreOnly;
    }
    ExpectStreamVerifies(file.path());
    // A changed byte of the first frame's XBR header (inside its CRC).
    ExpectChangedByteFailsVerification(enc, firstXbr + 6, 0x10, "Error found in XBR extension for frame");
}

// A lossless encode with a stereo core at 48 kHz, 24 bits, of `frames` frames of 512 samples:
// the stream and the byte size of its core frames.
struct CoreLosslessStream {
    Encoded enc;
    unsigned coreBytes = 0;
    std::vector<std::vector<int32_t>> in;
};

void EncodeStereoCoreLossless(unsigned samples, CoreLosslessStream& out) {
    const CoreLosslessCase k{"Stereo48k24", 48000, 24, 1536000, {kL, kR}, samples};
    Layout l{k.name, k.rate, k.bits, {k.speakers}, Content::Music, k.samples, 512, 1024, 1.0, ""};
    std::string text = ConfigText(l);
    text.insert(text.find("    BEGIN LOSSLESS"),
                "    BEGIN LOSSY\n        BITRATE = " + std::to_string(k.bitRate) + "\n    END LOSSY\n");
    Encoder e;
    ASSERT_EQ(e.Configure(text), 0) << e.Error();
    out.in = CoreMusic(k);
    out.enc = EncodeAll(e, out.in, 512);
    ASSERT_FALSE(out.enc.stream.empty()) << e.Error();
    out.coreBytes = unsigned(e.Drv().m_nCoreFrameBytes);
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Lossless data lost outside stream-verify mode: the frames decode from their core alone, the
// first starting a countdown of 100 frames, each later one saying that only the core is decoded,
// and the 101st in a row fails because the decoder cannot recover. Each concealed frame is the
// core's own decode, as a decode of the core frames alone in fixed point gives it; the frames
// before the loss are the input. The verifier fails the stream at the first lost frame.
TEST(EncodeDriverCoreConcealment, LostLosslessDataFallsBackToTheCoreForAHundredFrames) {
    CoreLosslessStream c;
    ASSERT_NO_FATAL_FAILURE(EncodeStereoCoreLossless(108 * 512, c));
    Bytes damaged = c.enc.stream;
    const std::vector<size_t> cores = CoreFrameOffsets(damaged, c.coreBytes);
    ASSERT_GE(cores.size(), 108u);
    constexpr size_t kFirstLost = 6;
    for (size_t f = kFirstLost; f < cores.size(); ++f) {
        const size_t xll = LosslessFrameAfter(damaged, cores[f], c.coreBytes);
        ASSERT_NE(xll, 0u) << "frame " << f;
        damaged[xll + 5] ^= 0x5A;
    }
    Encoded e = c.enc;
    e.stream = damaged;
    TempStream file(Container(e), ".ktlhd");
    std::string log;
    const auto decoded = streammaker::DecodeFrames(file.path(), 2, log);
    // Frames kFirstLost to kFirstLost + 99 are concealed; the next one fails and ends decoding.
    ASSERT_EQ(decoded.size(), kFirstLost + 100) << log;
    EXPECT_EQ(Count(log, "WARNING: Missing Ext SubStream Error; Only core audio will be decoded !\n"), 99u);
    EXPECT_EQ(
        Count(log, "ERROR: The decoder could not recover from the missing Extension Substream Error !\n"),
        1u);
    EXPECT_EQ(Count(log, "interpolated 2x"), 0u);
    // Before the loss: the input after the codec delay of two frames.
    for (size_t f = 0; f < kFirstLost; ++f)
        for (unsigned t = 0; t < 2; ++t) {
            ASSERT_EQ(decoded[f][t].size(), 512u);
            for (unsigned i = 0; i < 512; ++i)
                ASSERT_EQ(decoded[f][t][i], f < 2 ? 0 : c.in[t][(f - 2) * 512 + i])
                    << f << " " << t << " " << i;
        }
    // The concealed frames: the core part of the intact stream's frames (its lossy-part debug
    // output; at 24 bits the core sample is taken as it is).
    TempStream intact(Container(c.enc), ".ktlhd");
    CKTLDecConfig lossyPart;
    lossyPart.nuSpecialDecodeMode = 16;
    std::string coreLog;
    const auto coreOnly = streammaker::DecodeFrames(intact.path(), 2, coreLog, &lossyPart);
    ASSERT_EQ(coreOnly.size(), cores.size()) << coreLog;
    for (size_t f = kFirstLost; f < decoded.size(); ++f)
        ASSERT_EQ(decoded[f], coreOnly[f]) << "frame " << f;
    // The verifier fails the stream at the first lost frame; asked to verify only the core
    // substream, or only the core that presentation 0 designates (substream 0, asset 0: the
    // core's own asset), it passes the stream, whose core frames are intact.
    const VerifyRun verified = RunStreamVerify(file.path());
    EXPECT_NE(verified.status, 0) << verified.out;
    EXPECT_NE(verified.out.find("Error found in XLL for frame #"), std::string::npos) << verified.out;
    const VerifyRun core = RunStreamVerify(file.path(), {"--VerifyOnlyCoreSubStream"});
    EXPECT_EQ(core.status, 0) << core.out;
    EXPECT_NE(core.out.find("Stream passes verification with no errors."), std::string::npos) << core.out;
    EXPECT_EQ(core.out.find("XLL"), std::string::npos) << core.out;
    const VerifyRun designated = RunStreamVerify(file.path(), {"--VerifyOnlyCore"});
    EXPECT_EQ(designated.status, 0) << designated.out;
    EXPECT_NE(designated.out.find("Stream passes verification with no errors."), std::string::npos)
        << designated.out;
    EXPECT_EQ(designated.out.find("XLL"), std::string::npos) << designated.out;
    EXPECT_EQ(designated.out.find("designates no backward-compatible core"), std::string::npos)
        << designated.out;
}

// The debug outputs of a lossless stream with a core: the lossy part (the core on the channel's
// coded scale) and the residual alone, whose sum, sample for sample, is the whole decode, which
// is the input after the codec delay (frames whose lossless data is not there yet have no
// residual); the residual of music the core follows is small.
TEST(EncodeDriverCoreConcealment, LossyPartAndResidualSumToTheDecode) {
    CoreLosslessStream c;
    ASSERT_NO_FATAL_FAILURE(EncodeStereoCoreLossless(12 * 512, c));
    TempStream file(Container(c.enc), ".ktlhd");
    std::string log;
    const auto whole = streammaker::DecodeFrames(file.path(), 2, log);
    CKTLDecConfig options;
    options.nuSpecialDecodeMode = 16; // the lossy part only
    const auto lossy = streammaker::DecodeFrames(file.path(), 2, log, &options);
    options.nuSpecialDecodeMode = 8; // the residual only
    const auto residual = streammaker::DecodeFrames(file.path(), 2, log, &options);
    ASSERT_EQ(whole.size(), 14u) << log;
    ASSERT_EQ(lossy.size(), whole.size());
    ASSERT_EQ(residual.size(), whole.size());
    int64_t residualPeak = 0, corePeak = 0;
    for (size_t f = 0; f < whole.size(); ++f)
        for (unsigned t = 0; t < 2; ++t) {
            ASSERT_EQ(whole[f][t].size(), 512u);
            ASSERT_EQ(lossy[f][t].size(), 512u);
            ASSERT_EQ(residual[f][t].size(), 512u);
            for (unsigned i = 0; i < 512; ++i) {
                const size_t at = f * 512 + i;
                const int32_t input = at < 1024 || at - 1024 >= c.in[t].size() ? 0 : c.in[t][at - 1024];
                ASSERT_EQ(whole[f][t][i], input) << f << " " << t << " " << i;
                // Music frames, where the encoder codes both channels as residuals of their core
                // (the silent lead-in may be coded as original audio, which ignores the core).
                if (f >= 2 && f < 12) {
                    ASSERT_EQ(int64_t(lossy[f][t][i]) + residual[f][t][i], whole[f][t][i])
                        << f << " " << t << " " << i;
                }
                residualPeak = std::max<int64_t>(residualPeak, std::abs(int64_t(residual[f][t][i])));
                corePeak = std::max<int64_t>(corePeak, std::abs(int64_t(lossy[f][t][i])));
            }
        }
    EXPECT_GT(corePeak, 1000000);
    EXPECT_LT(residualPeak * 50, corePeak);
}

// Time stamps (TIMESTAMP of the lossless block) put an AUX block into every core frame of a
// lossless encode with a 5.1 core: each core frame sets AUXF (bit 78 of the frame) and holds the
// AUX sync on a 32-bit boundary. The stream decodes to the input exactly and verifies; its core
// frames, decoded alone, each give the decoder an AUX block with a time code and no down-mix
// codes, and their stereo down-mix is the 3/2 rows over their full decode.
TEST(EncodeDriverCoreAux, TimeStampsPutAnAuxBlockIntoEveryCoreFrame) {
    const CoreLosslessCase k{"FiveOne48k24Aux", 48000, 24, 1509750, k51Ordered, 12 * 512 + 77};
    const unsigned frame = 512, delay = 1024;
    Layout l{k.name, k.rate, k.bits, {k.speakers}, Content::Music, k.samples, frame, delay, 1.0, ""};
    std::string text = ConfigText(l, "        TIMESTAMP\n");
    text.insert(text.find("    BEGIN LOSSLESS"),
                "    BEGIN LOSSY\n        BITRATE = " + std::to_string(k.bitRate) + "\n    END LOSSY\n");
    Encoder e;
    ASSERT_EQ(e.Configure(text), 0) << e.Error();
    ASSERT_TRUE(e.Cfg().GetEncodeMode(KTLENC_MODE_TIMESTAMP));
    CKTLEncTimeDProc& d = e.Drv();
    ExactRun run;
    ASSERT_NO_FATAL_FAILURE(EncodeDecodeExactly(e, CoreMusic(k), frame, run));
    const Encoded& enc = run.enc;
    const unsigned frames = run.frames;

    const unsigned coreBytes = unsigned(d.m_nCoreFrameBytes);
    Bytes core;
    for (size_t at : CoreFrameOffsets(enc.stream, coreBytes)) {
        EXPECT_EQ((enc.stream[at + 78 / 8] >> (7 - 78 % 8)) & 1, 1) << "AUXF, frame at " << at;
        EXPECT_NE(ChunkAt(enc.stream, at, coreBytes, 0x9A1105A0u), 0u) << "AUX sync, frame at " << at;
        core.insert(core.end(), enc.stream.begin() + long(at), enc.stream.begin() + long(at + coreBytes));
    }
    ASSERT_EQ(core.size(), size_t(frames) * coreBytes);
    TempStream coreFile(core, ".cpt");
    std::string log;
    unsigned withAux = 0;
    const auto decoded = streammaker::DecodeFrames(coreFile.path(), 1, log, nullptr, [&](CKTLDecStream& s) {
        const CKTLDecEngine* first = s.GetFirstActiveAsset();
        const CFrame* frame =
            first != nullptr ? first->m_pLossyEngine->CoreFrame() : s.LossyEngine().CoreFrame();
        ASSERT_NE(frame, nullptr);
        EXPECT_FALSE(frame->m_bDynDmixPresent);
        if (frame->m_bAUXTimeCodePresent) ++withAux;
    });
    ASSERT_EQ(decoded.size(), size_t(frames)) << log;
    EXPECT_EQ(withAux, frames);
    dmixref::ExpectStereoDownMixOfTheFullDecode(coreFile.path(), 0);
}

// What the core road does not code is refused by name at validation, before anything is
// encoded: input above 48 kHz other than X96 in the core substream or a core beneath a two-band
// lossless set, an LFE beneath such a set, extended channels, a core in the extension substream
// off media type 7 or (as secondary audio) above the core's cap.
TEST(EncodeDriverRefusal, CoreRoadRefusalsByName) {
    const auto text = [](const std::string& channels, int rate, const std::string& package,
                         const std::string& lossy = "", const std::string& media = "BD",
                         int bitRate = 1509750) {
        return "BEGIN CHSETOBJ main\n" + channels + " BITWIDTH = 24\n SAMPLERATE = " + std::to_string(rate) +
               "\n BEGIN LOSSY\n  BITRATE = " + std::to_string(bitRate) + "\n" + lossy +
               " END LOSSY\nEND CHSETOBJ\nBEGIN PACKAGE\n main\n MEDIA_TYPE = " + media + "\n" + package +
               "END PACKAGE\n";
    };
    const std::string stereo = " CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n";
    const std::string seven =
        " CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n CHANNEL C KTL_CHCFG_CENTER\n"
        " CHANNEL LFE KTL_CHCFG_LFE_1\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n"
        " CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n CHANNEL Cs KTL_CHCFG_SRRD_CENTER\n";
    const std::string fiveOne = seven.substr(0, seven.find(" CHANNEL Cs"));
    // A core layout and a further set with the down-mix matrix of that set on DVD-Video, where
    // extended channels travel in XCh: XCh follows a 3/2 core, and its layout code (its channel
    // count) says centre surround for one channel and rear surround pair for two.
    const auto extendedOver = [&](const std::string& core, const std::string& channels,
                                  const std::string& matrix, const std::string& media) {
        std::string config = text(core, 48000, "", "", media);
        config.replace(config.find("BEGIN PACKAGE\n main\n"), 21,
                       "BEGIN CHSETOBJ back\n" + channels +
                           " BITWIDTH = 24\n SAMPLERATE = 48000\n"
                           " DOWNMIX_MATRIX = Back\nEND CHSETOBJ\nBEGIN MATRIX Back\n" +
                           matrix + "END MATRIX\nBEGIN PACKAGE\n main\n back\n");
        return config;
    };
    const auto extended = [&](const std::string& channels, const std::string& matrix,
                              const std::string& media) {
        return extendedOver(fiveOne, channels, matrix, media);
    };
    const std::string rearLeft = " CHANNEL Lsr KTL_CHCFG_REAR_SRRD_LEFT\n";
    const std::string rearLeftMix =
        "INPUT Lsr\nL = 0.0 INF\nR = 0.0 INF\nC = 0.0 INF\nLFE = 0.0 INF\nLs = 0.0 3.0\n"
        "Rs = 0.0 INF\n";
    // 2/2.1 (no centre) and the centre surround in a set of its own.
    const std::string quadOne =
        " CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n CHANNEL LFE KTL_CHCFG_LFE_1\n"
        " CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n";
    const std::string centreSurround = " CHANNEL Cs KTL_CHCFG_SRRD_CENTER\n";
    const std::string centreSurroundMix = "INPUT Cs\nL = 0.0 INF\nR = 0.0 INF\nLFE = 0.0 INF\nLs = 0.0 3.0\n"
                                          "Rs = 0.0 3.0\n";
    struct {
        std::string config;
        const char* message;
    } cases[] = {
        {text(seven, 96000, ""),
         "Lossy core input above 48 kHz is available only with X96 in the core substream"},
        // A lone left rear surround would decode on the centre surround's speaker.
        {extended(rearLeft, rearLeftMix, "DVDVideo"),
         "XCh has no field for the speakers of its channels: its layout code is its channel count, which a "
         "decoder "
         "reads as the centre surround (one channel) or the rear surround pair (two), so this channel would "
         "decode "
         "on the centre surround's speaker"},
        // XCh's channel is channel 5, behind the five channels of a 3/2 core.
        {extendedOver(quadOne, centreSurround, centreSurroundMix, "DVDVideo"),
         "XCh cannot follow this lossy core: XCh codes its channels from channel 5 on, behind the five "
         "channels of "
         "a 3/2 core"},
        // A core in the extension substream exists on media type 7 only; secondary audio, whose
        // core always travels there, is held within the core's cap, so no secondary core has
        // components behind it.
        {text(fiveOne, 48000, "", "  EMBED_PRIMARY_IN_EXTSS\n", "DVDVideo"), "MEDIA_TYPE is incorrect"},
        {text(fiveOne, 48000, "", "  SECONDARY_AUDIO\n", "BD", 2046000),
         "Secondary audio encoder restricts encode bit rate maximum to 1536kbps!"},
    };
    for (const auto& k : cases) {
        Encoder e;
        EXPECT_EQ(e.Configure(k.config), -1);
        EXPECT_NE(e.Error().find(k.message), std::string::npos) << e.Error();
        EXPECT_FALSE(e.Cfg().m_bReady);
        const CBuffer<char>* b = KTLEnc_EncodeFrame(e.h, true, 0);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->m_nuBytesUsed, 0u);
    }
    // One set of 6.1 (the centre surround beside the 5.1) is a matrix ES encode, accepted now;
    // MatrixES codes it.
    Encoder e;
    EXPECT_EQ(e.Configure(text(seven, 48000, "")), 0) << e.Error();
    EXPECT_EQ(e.Cfg().m_nExtendedChannels, 0);
}

// Above 192 kHz the lossless encoder codes four bands, but nothing in the encode splits a set
// into them: the set's decimator refuses the factor, so a whole 352.8 or 384 kHz encode fails
// validation by that message and encodes nothing (were the split there, the configuration's
// block input would refuse bands 2 and 3 next).
TEST(EncodeDriverRefusal, SetsAbove192kHzAreRefusedAtValidation) {
    for (int rate : {352800, 384000}) {
        SCOPED_TRACE(rate);
        const Layout l{"Stereo", rate, 24, {{kL, kR}}, Content::Music, 8192, 0, 0, 1.0, ""};
        Encoder e;
        EXPECT_EQ(e.Configure(ConfigText(l)), -1);
        EXPECT_EQ(e.Error(), "Decimation factor not covered\n\n");
        EXPECT_FALSE(e.Cfg().m_bReady);
        const CBuffer<char>* b = KTLEnc_EncodeFrame(e.h, true, 0);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->m_nuBytesUsed, 0u);
    }
}

} // namespace

namespace {

// Embedded stereo downmixes, whole encodes: every set after the first is mixed by its matrix
// into the channels of the sets before it. Decoded with every set the downmixes are undone and
// the output is the input; decoded as stereo, only the first set is decoded and it carries the
// downmix, brought back to its level by the row scales.

struct DmixSet {
    std::vector<Speaker> speakers;
    int bits;
    // Matrix rows, one per channel of the sets before: row scale then one attenuation per
    // channel of the set, in dB; a negative value is INF (no contribution).
    std::vector<std::vector<double>> rows;
};

// What the channels of a down-mix case carry.
enum class DmixContent {
    Quiet,     // a fifth of full scale: every mix stays inside the width of its set
    Squares,   // full-scale squares, each channel with a period of its own
    Programme, // a loud programme peaking at -1.6 dBFS whose mixes pass 24 bits
    Noise,     // full-scale white noise
};

struct DmixCase {
    const char* name;
    std::vector<DmixSet> sets;
    unsigned samples;
    // (call index, matrix of set s, input, output, dB): coefficients changed before that call.
    struct Change {
        unsigned call;
        unsigned set;
        const char* input;
        const char* output;
        float dB;
    };
    std::vector<Change> changes;
    // Rate and, worked out by hand, the frame (from the first set's two channels) and delay.
    int rate = 48000;
    unsigned frame = 2048;
    unsigned delay = 1024;
    DmixContent content = DmixContent::Quiet;
    // A decoder of the first set alone clips a run of its samples (worked out from the content
    // and the matrices; the test checks it against its own model).
    bool stereoClips = false;
    int coreBitRate = 0; // a lossy core beneath the first set at this rate; 0: none
};

std::string DmixConfigText(const DmixCase& k) {
    std::ostringstream o;
    std::vector<std::string> before;
    for (size_t s = 0; s < k.sets.size(); ++s) {
        o << "BEGIN CHSETOBJ set" << s << "\n";
        for (const Speaker& sp : k.sets[s].speakers)
            o << " CHANNEL " << sp.tag << " " << sp.cfg << "\n";
        o << " BITWIDTH = " << k.sets[s].bits << "\n SAMPLERATE = " << k.rate << "\n";
        if (s == 0 && k.coreBitRate != 0)
            o << " BEGIN LOSSY\n  BITRATE = " << k.coreBitRate << "\n END LOSSY\n";
        if (s == 0)
            o << " BEGIN LOSSLESS\n END LOSSLESS\n";
        else
            o << " DOWNMIX_MATRIX = Mix" << s << "\n";
        o << "END CHSETOBJ\n";
    }
    for (size_t s = 1; s < k.sets.size(); ++s) {
        o << "BEGIN MATRIX Mix" << s << "\nINPUT";
        for (const Speaker& sp : k.sets[s].speakers)
            o << " " << sp.tag;
        o << "\n";
        size_t row = 0;
        for (size_t p = 0; p < s; ++p)
            for (const Speaker& sp : k.sets[p].speakers) {
                o << sp.tag << " =";
                for (double v : k.sets[s].rows[row]) {
                    if (v < 0)
                        o << " INF";
                    else
                        o << " " << std::fixed << std::setprecision(1) << v;
                }
                o << "\n";
                ++row;
            }
        o << "END MATRIX\n";
    }
    o << "BEGIN PACKAGE\n";
    for (size_t s = 0; s < k.sets.size(); ++s)
        o << " set" << s << "\n";
    o << " MEDIA_TYPE = BD\nEND PACKAGE\n";
    return o.str();
}

// The Q15 gain of an attenuation in the coefficient table: round(32768 x 10^(-dB/20)), with
// -3 dB held as 1/sqrt 2 (23170). Its Q16 inverse: round(65536 x 10^(dB/20)), 3 dB as sqrt 2
// (92682).
int64_t TableGain(double dB) {
    return dB == 3.0 ? 23170 : std::llround(32768.0 * std::pow(10.0, -dB / 20.0));
}
int64_t TableInverse(double dB) {
    return dB == 3.0 ? 92682 : std::llround(65536.0 * std::pow(10.0, dB / 20.0));
}

// The channels of the first `kept` sets after the sets above them were mixed in, computed from
// the matrices: each set from the highest down to set `kept` is mixed into the channels before
// it with coefficients (gain x inverse row scale), the channels of a set mixed into by the next
// set taken through that set's row scales. A 16-bit set's samples are shifted up by 8 where
// mixed into 24-bit rows. Works on any run of samples of the channels: whole signals or bands.
void MixSetsDown(const DmixCase& k, std::vector<std::vector<int64_t>>& x, size_t kept) {
    const size_t S = k.sets.size();
    std::vector<size_t> first(S + 1, 0);
    for (size_t s = 0; s < S; ++s)
        first[s + 1] = first[s] + k.sets[s].speakers.size();
    const size_t n = x[0].size();
    // Coefficient of row j, column c of set s.
    const auto coeff = [&](size_t s, size_t j, size_t c) -> int64_t {
        const double a = k.sets[s].rows[j][c + 1];
        if (a < 0) return 0;
        int64_t v = (TableGain(a) * TableInverse(k.sets[s].rows[j][0]) + 32768) >> 16;
        if (s + 1 < S) { // taken through the next set's scales of row j and of the column's channel
            v = (TableInverse(k.sets[s + 1].rows[j][0]) * v + 32768) >> 16;
            v = (v * TableGain(k.sets[s + 1].rows[first[s] + c][0]) + 16384) >> 15;
        }
        return v;
    };
    for (size_t s = S - 1; s >= kept; --s) {
        for (size_t j = 0; j < first[s]; ++j)
            for (size_t c = 0; c < k.sets[s].speakers.size(); ++c) {
                const int64_t v = coeff(s, j, c);
                if (v == 0) continue;
                size_t p = 0; // the set of row j
                while (first[p + 1] <= j)
                    ++p;
                const int shift = std::max(0, k.sets[p].bits - k.sets[s].bits);
                for (size_t i = 0; i < n; ++i)
                    x[j][i] += (v * (x[first[s] + c][i] << shift) + 16384) >> 15;
            }
    }
}

// Q23 product of the row scales of row j over the sets from `kept` up.
int64_t TotalRowScale(const DmixCase& k, size_t j, size_t kept) {
    int64_t total = 8388608;
    for (size_t s = kept; s < k.sets.size(); ++s)
        total = (total * TableGain(k.sets[s].rows[j][0]) + 16384) >> 15;
    return total;
}

int64_t ScaleQ23(int64_t total, int64_t x) {
    return (total * x + (int64_t(1) << 22)) >> 23;
}

std::vector<std::vector<int64_t>> Widen(const std::vector<std::vector<int32_t>>& in) {
    std::vector<std::vector<int64_t>> x;
    for (const auto& ch : in)
        x.emplace_back(ch.begin(), ch.end());
    return x;
}

// The downmix the first `kept` sets carry: the sets above mixed in, then each row brought back
// by the product of those sets' row scales and limited to 24 bits.
std::vector<std::vector<int32_t>> ExpectedDownmix(const DmixCase& k,
                                                  const std::vector<std::vector<int32_t>>& in, size_t kept) {
    std::vector<std::vector<int64_t>> x = Widen(in);
    MixSetsDown(k, x, kept);
    size_t rows = 0;
    for (size_t s = 0; s < kept; ++s)
        rows += k.sets[s].speakers.size();
    std::vector<std::vector<int32_t>> out(rows, std::vector<int32_t>(x[0].size()));
    for (size_t j = 0; j < rows; ++j) {
        const int64_t total = TotalRowScale(k, j, kept);
        for (size_t i = 0; i < x[j].size(); ++i)
            out[j][i] = int32_t(std::clamp<int64_t>(ScaleQ23(total, x[j][i]), -8388608, 8388607));
    }
    return out;
}

// The same downmix of a two-band stream (176.4 and 192 kHz), worked in the bands the way the
// stream carries it, as the whole decoded output (delay included). Each channel, preceded by
// the codec delay less the 14 samples the band join lags by, is split into its two bands frame
// by frame (the encoder's splitter, proved lossless by the round trips); the histories a frame
// joins with are what joining the previous frame left. The sets above are mixed into both
// bands and into each frame's histories; the bands are scaled by the Q23 product of the row
// scales, the histories set by set (highest first) by each set's Q15 row scale without
// limiting; the bands are joined (the encoder's own join) and the output limited to 24 bits.
// `model` receives the unmixed bands joined the same way: the decoded full layout.
std::vector<std::vector<int32_t>> ExpectedTwoBandDownmix(const DmixCase& k,
                                                         const std::vector<std::vector<int32_t>>& in,
                                                         size_t kept, unsigned frames,
                                                         std::vector<std::vector<int32_t>>& model) {
    constexpr int kHist = CDecimate<int>::kHistory;
    const int L = int(k.frame / 2);
    const size_t T = in.size(), total = size_t(frames) * k.frame;
    CDecimate<int> d;
    // Bands of every channel over the whole output.
    std::vector<std::vector<int64_t>> band0(T), band1(T);
    for (size_t t = 0; t < T; ++t) {
        std::vector<int> x(total, 0);
        for (size_t i = 0; i < in[t].size() && k.delay - 14 + i < total; ++i)
            x[k.delay - 14 + i] = in[t][i];
        std::vector<int> state(kHist, 0), snapshot(kHist, 0), b0(static_cast<size_t>(L)),
            b1(static_cast<size_t>(L));
        for (unsigned f = 0; f < frames; ++f) {
            d.Split(x.data() + size_t(f) * k.frame, L, state.data(), snapshot.data(), 0, b0.data(),
                    b1.data());
            band0[t].insert(band0[t].end(), b0.begin(), b0.end());
            band1[t].insert(band1[t].end(), b1.begin(), b1.end());
        }
    }
    // Joins frame f of bands (b0, b1) with history h (7 values, replaced by what the join leaves).
    const auto join = [&](const std::vector<int64_t>& b0, const std::vector<int64_t>& b1, unsigned f,
                          std::vector<int>& h, std::vector<int32_t>& out) {
        std::vector<int> l0(b0.begin() + f * L, b0.begin() + (f + 1) * L),
            l1(b1.begin() + f * L, b1.begin() + (f + 1) * L);
        std::vector<int> even(static_cast<size_t>(L)), odd(static_cast<size_t>(L));
        d.Join(l0.data(), l1.data(), L, h.data(), even.data(), odd.data());
        for (int j = 0; j < kHist; ++j)
            h[size_t(j)] = d.m_pEvenBin->m_pHistoryEnd[L - kHist + j];
        for (int i = 0; i < L; ++i) {
            out.push_back(std::clamp(even[size_t(i)], -8388608, 8388607));
            out.push_back(std::clamp(odd[size_t(i)], -8388608, 8388607));
        }
    };
    // Unmixed: the full layout, and the histories each frame carries.
    model.assign(T, {});
    std::vector<std::vector<std::vector<int64_t>>> hist(frames, std::vector<std::vector<int64_t>>(T));
    for (size_t t = 0; t < T; ++t) {
        std::vector<int> h(kHist, 0);
        for (unsigned f = 0; f < frames; ++f) {
            hist[f][t].assign(h.begin(), h.end());
            join(band0[t], band1[t], f, h, model[t]);
        }
    }
    MixSetsDown(k, band0, kept);
    MixSetsDown(k, band1, kept);
    size_t rows = 0;
    for (size_t s = 0; s < kept; ++s)
        rows += k.sets[s].speakers.size();
    std::vector<std::vector<int32_t>> out(rows);
    for (unsigned f = 0; f < frames; ++f)
        MixSetsDown(k, hist[f], kept);
    for (size_t j = 0; j < rows; ++j) {
        const int64_t totalScale = TotalRowScale(k, j, kept);
        for (auto* b : {&band0[j], &band1[j]})
            for (int64_t& v : *b)
                v = ScaleQ23(totalScale, v);
        for (unsigned f = 0; f < frames; ++f) {
            std::vector<int> h;
            for (int64_t v : hist[f][j]) {
                for (size_t s = k.sets.size(); s-- > kept;) {
                    const int64_t g = TableGain(k.sets[s].rows[j][0]);
                    if (g != 32768) v = (g * v + 16384) >> 15;
                }
                h.push_back(int(v));
            }
            join(band0[j], band1[j], f, h, out[j]);
        }
    }
    return out;
}

// A loud programme for channel t: a kick every 100 ms that every channel carries (as a mix of
// drums would), a chord of the channel's own and a noise bed, peaking at -1.6 dBFS.
std::vector<int32_t> LoudProgramme(size_t t, unsigned samples, int rate, int bits, std::mt19937& rng) {
    std::vector<double> v(samples);
    double peak = 0;
    for (unsigned i = 0; i < samples; ++i) {
        const double s = double(i) / rate, beat = std::fmod(s, 0.1);
        const double kick = std::sin(2 * M_PI * 55.0 * beat) * std::exp(-25.0 * beat);
        const double f = 196.0 * (1.0 + 0.2 * double(t));
        const double chord = std::sin(2 * M_PI * f * s) + 0.6 * std::sin(2 * M_PI * f * 1.26 * s) +
                             0.4 * std::sin(2 * M_PI * f * 1.5 * s + double(t));
        v[i] = 0.7 * kick + 0.12 * chord + std::uniform_real_distribution<double>(-0.03, 0.03)(rng);
        peak = std::max(peak, std::fabs(v[i]));
    }
    const double top = double((int64_t(1) << (bits - 1)) - 1) * std::pow(10.0, -1.6 / 20.0);
    std::vector<int32_t> out(samples);
    for (unsigned i = 0; i < samples; ++i)
        out[i] = int32_t(std::lround(v[i] / peak * top));
    return out;
}

std::vector<std::vector<int32_t>> DmixInput(const DmixCase& k) {
    std::vector<std::vector<int32_t>> in;
    std::mt19937 rng(5);
    for (const DmixSet& set : k.sets)
        for (size_t c = 0; c < set.speakers.size(); ++c) {
            const int32_t top = int32_t((int64_t(1) << (set.bits - 1)) - 1), bottom = -top - 1;
            const size_t t = in.size();
            std::vector<int32_t> ch(k.samples);
            switch (k.content) {
            case DmixContent::Quiet: {
                const double hi = double(top) * 0.2;
                for (unsigned i = 0; i < k.samples; ++i)
                    ch[i] = int32_t(hi * (0.6 * std::sin(0.013 * i * double(t + 1)) +
                                          0.3 * std::sin(0.0009 * i + double(t)))) +
                            std::uniform_int_distribution<int32_t>(-20, 20)(rng);
                break;
            }
            case DmixContent::Squares:
                for (unsigned i = 0; i < k.samples; ++i)
                    ch[i] = (i / (40 + 7 * t)) % 2 ? bottom : top;
                break;
            case DmixContent::Programme:
                ch = LoudProgramme(t, k.samples, k.rate, set.bits, rng);
                break;
            case DmixContent::Noise:
                for (int32_t& v : ch)
                    v = std::uniform_int_distribution<int32_t>(bottom, top)(rng);
                break;
            }
            in.push_back(std::move(ch));
        }
    return in;
}

// Whether a decoder of the first set alone (fixed coefficients) clips a run of more than 2
// consecutive samples of a channel (5 above 96 kHz, where the band rate passes 48 kHz): the
// full-rate mix of every set above, scaled by the product of their row scales, against the
// width the set plays at (its own, at most 24 bits).
bool StereoClipsARun(const DmixCase& k, const std::vector<std::vector<int32_t>>& in) {
    std::vector<std::vector<int64_t>> x = Widen(in);
    MixSetsDown(k, x, 1);
    const unsigned limit = k.rate > 96000 ? 5 : 2;
    const int64_t hi = (int64_t(1) << (std::min(24, k.sets[0].bits) - 1)) - 1;
    for (size_t j = 0; j < k.sets[0].speakers.size(); ++j) {
        const int64_t total = TotalRowScale(k, j, 1);
        unsigned run = 0;
        for (int64_t v : x[j]) {
            const int64_t y = ScaleQ23(total, v);
            run = y < -hi - 1 || y > hi ? run + 1 : 0;
            if (run > limit) return true;
        }
    }
    return false;
}

// The warnings an encode gives where a decoder of the down-mix sets alone would clip: the
// first line names the second it happens in.
std::vector<std::string> ClippingWarnings(int seconds) {
    return {"Saturation in ES down-mix at " + std::to_string(seconds) + " seconds !\n",
            "Full loss-less decoder will be able to recreate all channels loss-lessly.\n",
            "However a decoder of the down-mix channel sets alone will have saturated outputs.\n",
            "If this is NOT your intent, consider reducing the overall ES down-mix level.\n"};
}

// The warnings of an encode that are about down-mix clipping.
std::vector<std::string> ClippingWarningsGiven(const Encoder& e) {
    const std::vector<std::string> texts = ClippingWarnings(0);
    std::vector<std::string> got;
    for (const std::string& w : e.warnings)
        if (w.rfind("Saturation", 0) == 0 || std::find(texts.begin() + 1, texts.end(), w) != texts.end())
            got.push_back(w);
    return got;
}

// Like EncodeAll, with the case's coefficient changes made through the interface before their
// calls.
std::function<void(unsigned)> ChangesBeforeCalls(Encoder& e, const DmixCase& k) {
    return [&e, &k](unsigned call) {
        for (const DmixCase::Change& c : k.changes)
            if (c.call == call) {
                std::string matrix = "Mix" + std::to_string(c.set), input = c.input, output = c.output;
                EXPECT_TRUE(KTLEnc_UpdateMatrixMixCoeff(e.h, matrix, input, output, c.dB));
            }
    };
}

Encoded EncodeWithChanges(Encoder& e, const DmixCase& k, const std::vector<std::vector<int32_t>>& in,
                          unsigned frame) {
    return EncodeAll(e, in, frame, ChangesBeforeCalls(e, k));
}

class EmbeddedDownmixRoundTrip : public ::testing::TestWithParam<DmixCase> {};

TEST_P(EmbeddedDownmixRoundTrip, FullLayoutIsTheInputAndStereoIsTheDownmix) {
    const DmixCase& k = GetParam();
    const unsigned kFrame = k.frame, kDelay = k.delay;
    Encoder e;
    ASSERT_EQ(e.Configure(DmixConfigText(k)), 0) << e.Error() << "\n" << DmixConfigText(k);
    const auto in = DmixInput(k);
    const Encoded enc = EncodeWithChanges(e, k, in, kFrame);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    TempStream file(Container(enc), ".ktlhd");
    const unsigned frames = (k.samples + kDelay + kFrame - 1) / kFrame;
    // Clipping of the down-mix is said once (every case lasts less than a second), and only
    // when a decoder of the first set alone would clip.
    if (k.changes.empty()) {
        ASSERT_EQ(StereoClipsARun(k, in), k.stereoClips);
        EXPECT_EQ(ClippingWarningsGiven(e), k.stereoClips ? ClippingWarnings(0) : std::vector<std::string>{});
        EXPECT_EQ(KTLEnc_GetDownMixSaturateFlag(e.h), k.stereoClips);
    }

    // Every set decoded: the downmixes are undone, the output is the input after the delay.
    std::string decodeLog;
    const auto pcm = streammaker::DecodeFrames(file.path(), unsigned(in.size()), decodeLog);
    ASSERT_EQ(pcm.size(), frames) << decodeLog;
    std::vector<std::vector<int32_t>> all(in.size());
    for (const auto& f : pcm)
        for (size_t t = 0; t < in.size(); ++t)
            all[t].insert(all[t].end(), f[t].begin(), f[t].end());
    for (size_t t = 0; t < in.size(); ++t) {
        ASSERT_EQ(all[t].size(), size_t(frames) * kFrame);
        for (size_t i = 0; i < all[t].size(); ++i) {
            const int32_t want = i < kDelay || i >= kDelay + k.samples ? 0 : in[t][i - kDelay];
            ASSERT_EQ(all[t][i], want) << "channel " << t << " sample " << i;
        }
    }

    // The stream verifier passes it.
    const VerifyRun verified = RunStreamVerify(file.path());
    EXPECT_EQ(verified.status, 0) << verified.out;

    if (!k.changes.empty()) return; // the stereo check below holds for fixed coefficients
    // Stereo asked for: the first set alone, carrying the downmix of all the sets above it.
    {
        const int amode = 2;
        const size_t kept = 1;
        CKTLDecConfig options;
        options.nDwnMixAMODE = amode;
        options.bNoDwnMix = 0;
        const size_t channels = kept == 1 ? 2 : 6;
        std::string log;
        const auto decoded = streammaker::DecodeFrames(file.path(), unsigned(channels), log, &options);
        ASSERT_EQ(decoded.size(), frames) << log;
        const bool twoBands = k.rate > 96000;
        std::vector<std::vector<int32_t>> model;
        const auto want =
            twoBands ? ExpectedTwoBandDownmix(k, in, kept, frames, model) : ExpectedDownmix(k, in, kept);
        // The band model joins the unmixed bands to the decoded full layout.
        for (size_t t = 0; t < model.size(); ++t)
            ASSERT_EQ(model[t], all[t]) << "band model of channel " << t;
        for (size_t j = 0; j < channels; ++j) {
            std::vector<int32_t> got;
            for (const auto& f : decoded)
                got.insert(got.end(), f[j].begin(), f[j].end());
            ASSERT_EQ(got.size(), size_t(frames) * kFrame);
            for (size_t i = 0; i < got.size(); ++i) {
                const int32_t w = twoBands                                ? want[j][i]
                                  : i < kDelay || i >= kDelay + k.samples ? 0
                                                                          : want[j][i - kDelay];
                ASSERT_EQ(got[i], w) << "arrangement " << amode << " channel " << j << " sample " << i << "\n"
                                     << log;
            }
        }
    }
}

// A coefficient changed through the interface for a frame reaches the set's matrix at its own
// input and output, also when the configuration wrote the set's channels out of channel-mask
// order (the set and its matrix are put in mask order). Lossless codes: bit 8 the sign, level
// (dB + 15) x 8 + 121 from -15 dB up: -9.5 dB is 165, -3 dB 217, none 0.
TEST(EncodeDriverDownmix, ChangedCoefficientReachesItsChannelInWrittenOrder) {
    DmixCase k{
        "Written",
        {{{kL, kR}, 24, {}}, {{kC, kLFE, kLs, kRs}, 24, {{3.0, 3.0, -1, 3.0, -1}, {3.0, 3.0, -1, -1, 3.0}}}},
        3 * 2048,
        {{1, 1, "Ls", "L", 9.5f}},
        48000,
        2048,
        1024};
    Encoder e;
    ASSERT_EQ(e.Configure(DmixConfigText(k)), 0) << e.Error();
    const auto in = DmixInput(k);
    const Encoded enc = EncodeWithChanges(e, k, in, 2048);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    const CMatrix& m = *e.Cfg().m_ChSetObjs[1]->m_pMatrix;
    ASSERT_EQ(m.m_InputTags, (std::vector<std::string>{"C", "Ls", "Rs", "LFE"}));
    ASSERT_EQ(m.m_OutputTags, (std::vector<std::string>{"L", "R"}));
    const std::vector<int32_t> want = {0x100 | 217, 0x100 | 217, 0x100 | 165, 0x100,       0x100,
                                       0x100 | 217, 0x100 | 217, 0x100,       0x100 | 217, 0x100};
    EXPECT_EQ(m.m_nCodes, want);
}

// 5.1 into stereo: -3 dB row scales, C and the own-side surround at -3 dB, LFE left out.
// Channels are written in channel-mask order (C Ls Rs LFE), the order a set keeps them in.
const std::vector<std::vector<double>> kFiveOneRows = {{3.0, 3.0, 3.0, -1, -1}, {3.0, 3.0, -1, 3.0, -1}};
const std::vector<Speaker> kSurround51{kC, kLs, kRs, kLFE};
// 7.1: the back pair into the 5.1 channels (rows L R at -3 dB, its own side at -6 dB and the
// side surrounds at -3 dB), the 5.1 set into the front pair.
const std::vector<DmixSet> kSevenOneNested = {
    {{kL, kR}, 24, {}},
    {kSurround51, 24, kFiveOneRows},
    {{kLsr, kRsr},
     24,
     {{3.0, 6.0, -1}, {3.0, -1, 6.0}, {0.0, -1, -1}, {0.0, 3.0, -1}, {0.0, -1, 3.0}, {0.0, -1, -1}}}};

INSTANTIATE_TEST_SUITE_P(
    Table, EmbeddedDownmixRoundTrip,
    ::testing::Values(
        DmixCase{"FiveOne", {{{kL, kR}, 24, {}}, {kSurround51, 24, kFiveOneRows}}, 5 * 1024 + 300, {}},
        // The surround set at 16 bits mixed into 24-bit front channels.
        DmixCase{"FiveOneSixteenIntoTwentyFour",
                 {{{kL, kR}, 24, {}}, {kSurround51, 16, kFiveOneRows}},
                 4 * 1024,
                 {}},
        DmixCase{"SevenOneNested", kSevenOneNested, 4 * 1024 + 77, {}},
        // Coefficients changed between frames through the interface: the ramps are undone too.
        DmixCase{"FiveOneChangingCoefficients",
                 {{{kL, kR}, 24, {}}, {kSurround51, 24, kFiveOneRows}},
                 6 * 1024,
                 {{2, 1, "C", "L", 6.0f}, {3, 1, "Ls", "L", 9.5f}, {4, 1, "C", "*", 3.0f}}},
        // 192 kHz: two bands, the downmix undone in both and in the band-1 histories, or kept
        // and scaled in both; frames of 4096 samples and 4096 of delay.
        DmixCase{"FiveOne192k",
                 {{{kL, kR}, 24, {}}, {kSurround51, 24, kFiveOneRows}},
                 3 * 4096 + 5,
                 {},
                 192000,
                 4096,
                 4096},
        // 7.1 nested at 176.4 kHz: two embedding sets kept over two bands.
        DmixCase{"SevenOneNested176k", kSevenOneNested, 3 * 4096 + 77, {}, 176400, 4096, 4096},
        // Full-scale squares and a loud programme: the front mix L + C + Ls (each -3 dB, under a
        // -3 dB row scale) reaches 25 to 26 bits. The stream carries it and decodes exactly;
        // as stereo it is clipped at 24 bits.
        DmixCase{"FiveOneSquares",
                 {{{kL, kR}, 24, {}}, {kSurround51, 24, kFiveOneRows}},
                 5 * 1024 + 300,
                 {},
                 48000,
                 2048,
                 1024,
                 DmixContent::Squares,
                 true},
        DmixCase{"FiveOneSquares192k",
                 {{{kL, kR}, 24, {}}, {kSurround51, 24, kFiveOneRows}},
                 3 * 4096 + 5,
                 {},
                 192000,
                 4096,
                 4096,
                 DmixContent::Squares,
                 true},
        DmixCase{"FiveOneLoudProgramme",
                 {{{kL, kR}, 24, {}}, {kSurround51, 24, kFiveOneRows}},
                 12000,
                 {},
                 48000,
                 2048,
                 1024,
                 DmixContent::Programme,
                 true},
        DmixCase{"FiveOneLoudProgramme192k",
                 {{{kL, kR}, 24, {}}, {kSurround51, 24, kFiveOneRows}},
                 24000,
                 {},
                 192000,
                 4096,
                 4096,
                 DmixContent::Programme,
                 true},
        // 16-bit squares mixed at 0 dB into 16-bit fronts: 18-bit channels.
        DmixCase{"StereoSquares16",
                 {{{kL, kR}, 16, {}}, {{kLs, kRs}, 16, {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}}},
                 4 * 1024,
                 {},
                 48000,
                 2048,
                 1024,
                 DmixContent::Squares,
                 true}),
    [](const ::testing::TestParamInfo<DmixCase>& i) { return std::string(i.param.name); });

// 7.1 carried as an embedded stereo (L R; C Ls Rs LFE mixed into it; Lsr Rsr mixed into those
// six), decoded as stereo with the LFE kept a channel of its own: the LFE lies in the second
// set, so the first two sets are decoded with the rear pair's down-mix kept in them, and the
// frame's primary down-mix is the one the second set carries for the stereo set (row scales on
// L and R, the coded gains of C Ls Rs LFE in their columns). Worked independently: the six
// channels with the rear pair mixed in (as the rows of the 5.1 sets carry them), then
// L' = [C L Ls] x [g 23170, s 23170, g 23170] and R' likewise, each term rounded, limited to 24
// bits; the LFE at the mean of the L-to-L and R-to-R gains, as a separate LFE output is.
TEST(EncodeDriverDownmix, SevenOneEmbeddedStereoToStereoWithTheLFEApartTakesTheDerivedPrimaryDownMix) {
    const DmixCase k{"SevenOneNested", kSevenOneNested, 4 * 1024 + 77, {}};
    Encoder e;
    ASSERT_EQ(e.Configure(DmixConfigText(k)), 0) << e.Error();
    const auto in = DmixInput(k);
    const Encoded enc = EncodeWithChanges(e, k, in, k.frame);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    TempStream file(Container(enc), ".ktlhd");
    const unsigned frames = (k.samples + k.delay + k.frame - 1) / k.frame;

    // The six channels of the first two sets, rear pair mixed in: L R C Ls Rs LFE.
    const auto six = ExpectedDownmix(k, in, 2);
    ASSERT_EQ(six.size(), 6u);
    const int64_t g = TableGain(3.0), s = TableGain(3.0);
    const auto term = [](int64_t c, int64_t x) { return (c * x + 16384) >> 15; };
    const auto limit = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, -8388608, 8388607)); };
    // The separate LFE output's gain: the mean of the L-to-L and R-to-R gains.
    const int64_t lfeGain = int64_t(std::floor(double(s + s) * 0.5 + 0.5));

    CKTLDecConfig options;
    options.nDwnMixAMODE = 2;
    options.nDwnMixLFE = 2;
    options.bNoDwnMix = 0;
    testing::internal::CaptureStdout();
    void* handle = KTLDEC_SW_ALLOCATE_C_();
    CKTLDecStream* stream = KTLDecStreamFromHandle(handle);
    ASSERT_NE(stream, nullptr);
    std::vector<int32_t> got[3]; // L R LFE
    unsigned decodedFrames = 0;
    bool queried = false;
    unsigned src = 0, type = 0, m[8][8] = {};
    if (static_cast<CKTLDecHdl*>(handle)->KTLDecodeInit(&options, file.path().c_str())) {
        while (static_cast<CKTLDecHdl*>(handle)->KTLDecodeFrame()) {
            ++decodedFrames;
            const CKTLDecEngine* first = stream->GetFirstActiveAsset();
            if (first == nullptr) break;
            if (!queried) queried = first->GetPrmDownMixMatrix(src, type, m);
            const uint32_t masks[3] = {KTL_CH_L, KTL_CH_R, KTL_CH_LFE1};
            for (unsigned o = 0; o < 3; ++o)
                for (const CBufferAudioCh& b : first->m_pLossyEngine->m_DecBuffer)
                    if (b.GetChMaskEnabled() && b.nChMask == masks[o])
                        got[o].insert(got[o].end(), b.pnSamples, b.pnSamples + b.nNumSamples);
        }
    }
    KTLDEC_SW_FREE_C_(handle);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(decodedFrames, frames) << log;
    // The primary down-mix the frame reports: from C L R Ls Rs with its LFE, type 1.
    ASSERT_TRUE(queried) << log;
    EXPECT_EQ(src, 9u);
    EXPECT_EQ(type, 1u);
    const int64_t want[2][6] = {{g, s, 0, g, 0, 0}, {g, 0, s, 0, g, 0}}; // C L R Ls Rs LFE
    for (unsigned r = 0; r < 2; ++r)
        for (unsigned c = 0; c < 6; ++c)
            EXPECT_EQ(int64_t(int32_t(m[r][c])), want[r][c]) << r << "," << c;
    // The stereo and the LFE.
    for (unsigned o = 0; o < 3; ++o)
        ASSERT_EQ(got[o].size(), size_t(frames) * k.frame) << o << "\n" << log;
    for (size_t i = 0; i < got[0].size(); ++i) {
        const bool inside = i >= k.delay && i < k.delay + k.samples;
        const size_t t = i - k.delay;
        const int32_t l = inside ? limit(term(g, six[2][t]) + term(s, six[0][t]) + term(g, six[3][t])) : 0;
        const int32_t r = inside ? limit(term(g, six[2][t]) + term(s, six[1][t]) + term(g, six[4][t])) : 0;
        const int32_t lfe = inside ? int32_t(term(lfeGain, six[5][t])) : 0;
        ASSERT_EQ(got[0][i], l) << "L sample " << i;
        ASSERT_EQ(got[1][i], r) << "R sample " << i;
        ASSERT_EQ(got[2][i], lfe) << "LFE sample " << i;
    }
    // The verifier passes the stream, and fails it with one byte of the third frame's lossless
    // common header changed (the header's CRC guards it).
    EXPECT_EQ(RunStreamVerify(file.path()).status, 0);
    Encoded damaged = enc;
    const uint8_t sync[4] = {0x41, 0xA2, 0x95, 0x47};
    auto at = damaged.stream.begin();
    for (int found = 0; found < 3; ++found) {
        at = std::search(found == 0 ? damaged.stream.begin() : at + 4, damaged.stream.end(), sync, sync + 4);
        ASSERT_NE(at, damaged.stream.end()) << found;
    }
    at[4] ^= 0x10;
    TempStream bad(Container(damaged), ".ktlhd");
    const VerifyRun r = RunStreamVerify(bad.path());
    EXPECT_NE(r.status, 0) << r.out;
}

// What the decoder gives for the container at path with the options: per wanted channel mask
// (in the order given), the samples of the active decoded buffers carrying it, frame after
// frame; the frames decoded, the other active buffers counted, and the decoder's log.
struct MaskedDecode {
    std::vector<std::vector<int32_t>> got;
    unsigned frames = 0, others = 0;
    std::string log;
};

MaskedDecode DecodeByMask(const std::string& path, CKTLDecConfig options,
                          const std::vector<uint32_t>& masks) {
    MaskedDecode r;
    r.got.resize(masks.size());
    testing::internal::CaptureStdout();
    void* handle = KTLDEC_SW_ALLOCATE_C_();
    CKTLDecStream* stream = KTLDecStreamFromHandle(handle);
    if (stream != nullptr && static_cast<CKTLDecHdl*>(handle)->KTLDecodeInit(&options, path.c_str())) {
        while (static_cast<CKTLDecHdl*>(handle)->KTLDecodeFrame()) {
            ++r.frames;
            const CKTLDecEngine* first = stream->GetFirstActiveAsset();
            if (first == nullptr) break;
            for (const CBufferAudioCh& b : first->m_pLossyEngine->m_DecBuffer) {
                if (!KTLDecBufferActive(b)) continue;
                const auto at =
                    b.GetChMaskEnabled() ? std::find(masks.begin(), masks.end(), b.nChMask) : masks.end();
                if (at == masks.end()) {
                    ++r.others;
                    continue;
                }
                std::vector<int32_t>& g = r.got[size_t(at - masks.begin())];
                g.insert(g.end(), b.pnSamples, b.pnSamples + b.nNumSamples);
            }
        }
    }
    KTLDEC_SW_FREE_C_(handle);
    r.log = testing::internal::GetCapturedStdout();
    return r;
}

// 5.1 carried as an embedded stereo (L R; C Ls Rs LFE mixed into it), decoded with every
// channel wanted (the options' no-down-mix flag set) and a stereo down-mix configured all the
// same: no set is left out, so the frame header chooses nothing; every set is decoded, the
// embedded mix undone, and the whole 5.1 is down-mixed in the PCM domain by the primary down-mix
// the 5.1 set carries for the stereo set (row scales on L and R, the coded gains of C, Ls and Rs),
// limited to 24 bits. With the flag clear the same stereo is the carried mix itself: the stereo
// set alone, its rows scaled back. Worked from the input and the configuration's coefficients.
TEST(EncodeDriverDownmix, AllChannelsWantedWithAStereoDownMixUndoesTheMixThenTakesTheCarriedRows) {
    const DmixCase k{"FiveOne", {{{kL, kR}, 24, {}}, {kSurround51, 24, kFiveOneRows}}, 3 * 1024 + 300, {}};
    Encoder e;
    ASSERT_EQ(e.Configure(DmixConfigText(k)), 0) << e.Error();
    const auto in = DmixInput(k); // L R C Ls Rs LFE
    const Encoded enc = EncodeWithChanges(e, k, in, k.frame);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    TempStream file(Container(enc), ".ktlhd");
    const unsigned frames = (k.samples + k.delay + k.frame - 1) / k.frame;
    const int64_t g = TableGain(3.0), s = TableGain(3.0);
    const auto term = [](int64_t c, int64_t x) { return (c * x + 16384) >> 15; };
    const auto limit = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, -8388608, 8388607)); };
    const auto carried = ExpectedDownmix(k, in, 1); // the stereo set with the 5.1 set mixed in

    for (const int noDwnMix : {1, 0}) {
        SCOPED_TRACE(noDwnMix ? "every channel wanted" : "down-mix sets only");
        CKTLDecConfig options;
        options.nDwnMixAMODE = 2;
        options.bNoDwnMix = noDwnMix;
        const MaskedDecode d = DecodeByMask(file.path(), options, {KTL_CH_L, KTL_CH_R});
        const std::vector<std::vector<int32_t>>& got = d.got; // L R
        const std::string& log = d.log;
        ASSERT_EQ(d.frames, frames) << log;
        EXPECT_EQ(d.others, 0u) << "only L and R leave";
        for (unsigned o = 0; o < 2; ++o)
            ASSERT_EQ(got[o].size(), size_t(frames) * k.frame) << o << "\n" << log;
        for (size_t i = 0; i < got[0].size(); ++i) {
            const bool inside = i >= k.delay && i < k.delay + k.samples;
            const size_t t = i - k.delay;
            int32_t want[2] = {0, 0};
            if (inside && noDwnMix)
                for (unsigned o = 0; o < 2; ++o)
                    want[o] = limit(term(g, in[2][t]) + term(s, in[o][t]) + term(g, in[3 + o][t]));
            else if (inside)
                for (unsigned o = 0; o < 2; ++o)
                    want[o] = carried[o][t];
            ASSERT_EQ(got[0][i], want[0]) << "L sample " << i;
            ASSERT_EQ(got[1][i], want[1]) << "R sample " << i;
        }
    }
}

// A -40 dB row scale divides the row by a hundredth: each 0 dB coefficient becomes a hundredfold
// gain, and three channels of full-scale noise mixed so pass 32 bits (checked here on the
// input: L + 100 (C + Ls + Rs)), which no stream can carry. The encode ends with the saturation
// error, dated to its second, and gives no more output.
// The 5.1 set alone (2/2 asked for) of the container at path is the down-mix the matrix
// embeds, worked from it (in the bands at two bands, the band model checked against the full
// decode); the rear pair is not output.
void ExpectFiveOneAloneIsTheDownMix(const DmixCase& k, const std::vector<std::vector<int32_t>>& in,
                                    const ExactRun& run, const std::string& path) {
    const size_t length = size_t(run.frames) * k.frame;
    const uint32_t masks[6] = {KTL_CH_C, KTL_CH_L, KTL_CH_R, KTL_CH_LS, KTL_CH_RS, KTL_CH_LFE1};
    CKTLDecConfig options;
    options.nDwnMixAMODE = 8;
    options.bNoDwnMix = 0;
    const MaskedDecode alone = DecodeByMask(path, options, {masks, masks + 6});
    ASSERT_EQ(alone.frames, run.frames) << alone.log;
    EXPECT_EQ(alone.others, 0u) << "the rear pair is not output\n" << alone.log;
    const bool twoBands = k.rate > 96000;
    std::vector<std::vector<int32_t>> model;
    const auto want =
        twoBands ? ExpectedTwoBandDownmix(k, in, 1, run.frames, model) : ExpectedDownmix(k, in, 1);
    if (twoBands) {
        unsigned frames = 0;
        const auto all = Decode(path, unsigned(in.size()), frames);
        for (size_t t = 0; t < model.size(); ++t)
            ASSERT_EQ(model[t], all[t]) << "band model of channel " << t;
    }
    for (size_t j = 0; j < 6; ++j) {
        ASSERT_EQ(alone.got[j].size(), length) << "channel " << j;
        for (size_t i = 0; i < length; ++i) {
            const int32_t w = twoBands                                  ? want[j][i]
                              : i < k.delay || i >= k.delay + k.samples ? 0
                                                                        : want[j][i - k.delay];
            ASSERT_EQ(alone.got[j][i], w) << "channel " << j << " sample " << i << "\n" << alone.log;
        }
    }
}

// Lossless over a lossy core, the rear pair's down-mix embedded in the 5.1 set (the surround
// rows at -3 dB, each rear surround at 0 dB into its own side), at 48 kHz and over two bands at
// 192 and 176.4 kHz. The core codes the 5.1 down-mix scaled by the row scales; the 5.1 set is
// coded against the core brought back to the mix's level. Every channel decodes to its input
// after the codec delay and the stream verifies; the 5.1 set alone (2/2 asked for) is the
// down-mix worked from the matrix (in the bands at two bands, as the stream carries it); with
// the lossless frames damaged from the middle on, the decoder plays the core, and each core
// channel follows its row of the mix scaled by the row's table gain within 30 dB, the rows mixed
// into far from their own inputs; a changed byte of a core frame fails verification. With a
// silent matrix nothing is embedded and the core codes the 5.1 as it is. With coefficients
// changed between frames the decode stays exact and verifies.
class CoreEmbeddedDownmix : public ::testing::TestWithParam<DmixCase> {};

TEST_P(CoreEmbeddedDownmix, DecodesExactlyTheFirstSetIsTheDownMixAndTheCoreItsScaledMix) {
    const DmixCase& k = GetParam();
    Encoder e;
    ASSERT_EQ(e.Configure(DmixConfigText(k)), 0) << e.Error() << "\n" << DmixConfigText(k);
    CKTLEncTimeDProc& d = e.Drv();
    ASSERT_NE(d.m_pCoreEncoder, nullptr);
    EXPECT_EQ(e.Cfg().m_nExtendedChannels, 0);
    const auto in = DmixInput(k);
    ExactRun run;
    run.before = ChangesBeforeCalls(e, k);
    ASSERT_NO_FATAL_FAILURE(EncodeDecodeExactly(e, in, k.frame, run));
    EXPECT_EQ(run.codecDelay, k.delay);
    EXPECT_TRUE(ClippingWarningsGiven(e).empty());
    TempStream file(Container(run.enc), ".ktlhd");
    const size_t length = size_t(run.frames) * k.frame;
    ASSERT_NO_FATAL_FAILURE(ExpectChangedCoreByteFailsVerification(run, unsigned(d.m_nCoreFrameBytes)));
    if (!k.changes.empty()) return; // the checks below hold for fixed coefficients

    const uint32_t masks[6] = {KTL_CH_C, KTL_CH_L, KTL_CH_R, KTL_CH_LS, KTL_CH_RS, KTL_CH_LFE1};
    if (e.Cfg().m_ChSetObjs[1]->GetDownMixEmbeddedFlag()) {
        ASSERT_NO_FATAL_FAILURE(ExpectFiveOneAloneIsTheDownMix(k, in, run, file.path()));
    }

    // The core alone, from two frames after the damage starts to the input's end.
    const unsigned firstDamaged = run.frames / 2;
    Encoded cut;
    ASSERT_NO_FATAL_FAILURE(DamageLosslessFrom(run, unsigned(d.m_nCoreFrameBytes), firstDamaged, cut));
    TempStream damaged(Container(cut), ".ktlhd");
    const MaskedDecode core = DecodeByMask(damaged.path(), CKTLDecConfig{}, {masks, masks + 6});
    ASSERT_EQ(core.frames, run.frames) << core.log;
    std::vector<std::vector<int64_t>> mix = Widen(in);
    MixSetsDown(k, mix, 1);
    for (size_t j = 0; j < 5; ++j) {
        ASSERT_EQ(core.got[j].size(), length) << "channel " << j;
        bool mixed = false;
        for (size_t s = 1; s < k.sets.size(); ++s) {
            const std::vector<double>& row = k.sets[s].rows[j];
            mixed = mixed || std::any_of(row.begin() + 1, row.end(), [](double v) { return v >= 0; });
        }
        ExpectCoreFollowsScaledMix(core.got[j], in[j], mix[j], double(TotalRowScale(k, j, 1)) / 8388608.0,
                                   k.delay, size_t(firstDamaged + 2) * k.frame, k.delay + k.samples, mixed,
                                   "channel " + std::to_string(j));
    }
}

const std::vector<DmixSet> kSevenOneOverCore = {
    {{kC, kL, kR, kLs, kRs, kLFE}, 24, {}},
    {{kLsr, kRsr},
     24,
     {{0.0, -1, -1}, {0.0, -1, -1}, {0.0, -1, -1}, {3.0, 0.0, -1}, {3.0, -1, 0.0}, {0.0, -1, -1}}}};
// The rear pair apart: a silent matrix embeds nothing, the rear pair travels in the lossless
// stream alone and the core codes the 5.1 as it is.
const std::vector<DmixSet> kSevenOneApartOverCore = {
    {{kC, kL, kR, kLs, kRs, kLFE}, 24, {}},
    {{kLsr, kRsr},
     24,
     {{0.0, -1, -1}, {0.0, -1, -1}, {0.0, -1, -1}, {0.0, -1, -1}, {0.0, -1, -1}, {0.0, -1, -1}}}};
// The same with both rear surrounds into the LFE at -6 dB, its row at -3 dB: the LFE is read
// ahead of the other rows of the core's input and mixed there from the rear rows at its position.
const std::vector<DmixSet> kSevenOneIntoTheLFEOverCore = {
    {{kC, kL, kR, kLs, kRs, kLFE}, 24, {}},
    {{kLsr, kRsr},
     24,
     {{0.0, -1, -1}, {0.0, -1, -1}, {0.0, -1, -1}, {3.0, 0.0, -1}, {3.0, -1, 0.0}, {3.0, 6.0, 6.0}}}};

// Nested over the core: a top centre mixed into the 5.1 and a centre surround (C and the
// surrounds at -6 dB, their rows at -3 dB, the centre surround's row at 0 dB), the centre
// surround into both surrounds at -3 dB, their rows at -3 dB. The core codes the 5.1 with both
// mixes in, each row scaled by both sets' row scales.
const Speaker kTs{"Ts", "KTL_CHCFG_TOP_CENTER_SRRD"}, kCs{"Cs", "KTL_CHCFG_SRRD_CENTER"};
const std::vector<DmixSet> kNestedOverCore = {
    {{kC, kL, kR, kLs, kRs, kLFE}, 24, {}},
    {{kCs}, 24, {{0.0, -1}, {0.0, -1}, {0.0, -1}, {3.0, 3.0}, {3.0, 3.0}, {0.0, -1}}},
    {{kTs}, 24, {{3.0, 6.0}, {0.0, -1}, {0.0, -1}, {3.0, 6.0}, {3.0, 6.0}, {0.0, -1}, {0.0, 6.0}}}};
// A silent centre surround (it embeds nothing) under the same top centre: the top centre is
// mixed into the 5.1 and the centre surround; the core codes the 5.1 with it in.
const std::vector<DmixSet> kNestedOverASilentSetOverCore = {
    kNestedOverCore[0],
    {{kCs}, 24, {{0.0, -1}, {0.0, -1}, {0.0, -1}, {0.0, -1}, {0.0, -1}, {0.0, -1}}},
    kNestedOverCore[2]};
// The same with the centre surround and the top centre into the LFE at -6 dB as well, the
// LFE's rows at -3 dB in both, and the centre surround's row at -3 dB: the LFE, read ahead of
// the other rows, takes the centre surround with the top centre already in it, scaled, at its
// own position.
const std::vector<DmixSet> kNestedIntoTheLFEOverCore = {
    {{kC, kL, kR, kLs, kRs, kLFE}, 24, {}},
    {{kCs}, 24, {{0.0, -1}, {0.0, -1}, {0.0, -1}, {3.0, 3.0}, {3.0, 3.0}, {3.0, 6.0}}},
    {{kTs}, 24, {{3.0, 6.0}, {0.0, -1}, {0.0, -1}, {3.0, 6.0}, {3.0, 6.0}, {3.0, 6.0}, {3.0, 6.0}}}};

INSTANTIATE_TEST_SUITE_P(
    Table, CoreEmbeddedDownmix,
    ::testing::Values(DmixCase{"SevenOne48k",
                               kSevenOneOverCore,
                               24 * 512 + 33,
                               {},
                               48000,
                               512,
                               1024,
                               DmixContent::Quiet,
                               false,
                               1509750},
                      DmixCase{"SevenOne192k",
                               kSevenOneOverCore,
                               14 * 2048 + 33,
                               {},
                               192000,
                               2048,
                               4096,
                               DmixContent::Quiet,
                               false,
                               1536000},
                      DmixCase{"SevenOne176k",
                               kSevenOneOverCore,
                               14 * 2048 + 33,
                               {},
                               176400,
                               2048,
                               4096,
                               DmixContent::Quiet,
                               false,
                               1344000},
                      DmixCase{"SevenOneApart192k",
                               kSevenOneApartOverCore,
                               14 * 2048 + 33,
                               {},
                               192000,
                               2048,
                               4096,
                               DmixContent::Quiet,
                               false,
                               1536000},
                      // Coefficients changed between frames through the interface: the decode
                      // stays exact and verifies (the core's share is not compared here).
                      DmixCase{
                          "SevenOneChangingCoefficients48k",
                          kSevenOneOverCore,
                          24 * 512 + 33,
                          {{4, 1, "Lsr", "Ls", 6.0f}, {9, 1, "Rsr", "Rs", 9.5f}, {13, 1, "Lsr", "LFE", 3.0f}},
                          48000,
                          512,
                          1024,
                          DmixContent::Quiet,
                          false,
                          1509750},
                      DmixCase{"SevenOneIntoTheLFE48k",
                               kSevenOneIntoTheLFEOverCore,
                               24 * 512 + 33,
                               {},
                               48000,
                               512,
                               1024,
                               DmixContent::Quiet,
                               false,
                               1509750},
                      DmixCase{"SevenOneIntoTheLFE192k",
                               kSevenOneIntoTheLFEOverCore,
                               14 * 2048 + 33,
                               {},
                               192000,
                               2048,
                               4096,
                               DmixContent::Quiet,
                               false,
                               1536000},
                      DmixCase{"Nested48k",
                               kNestedOverCore,
                               24 * 512 + 33,
                               {},
                               48000,
                               512,
                               1024,
                               DmixContent::Quiet,
                               false,
                               1509750},
                      DmixCase{"NestedOverASilentSet48k",
                               kNestedOverASilentSetOverCore,
                               24 * 512 + 33,
                               {},
                               48000,
                               512,
                               1024,
                               DmixContent::Quiet,
                               false,
                               1509750},
                      DmixCase{"NestedIntoTheLFE48k",
                               kNestedIntoTheLFEOverCore,
                               24 * 512 + 33,
                               {},
                               48000,
                               512,
                               1024,
                               DmixContent::Quiet,
                               false,
                               1509750},
                      DmixCase{"NestedIntoTheLFE192k",
                               kNestedIntoTheLFEOverCore,
                               14 * 2048 + 33,
                               {},
                               192000,
                               2048,
                               4096,
                               DmixContent::Quiet,
                               false,
                               1536000}),
    [](const ::testing::TestParamInfo<DmixCase>& i) { return std::string(i.param.name); });

TEST(EncodeDriverDownmix, MixPast32BitsEndsTheEncode) {
    const std::vector<double> row = {40.0, 0.0, 0.0, 0.0, -1};
    const DmixCase k{"Hundredfold", {{{kL, kR}, 24, {}}, {kSurround51, 24, {row, row}}},
                     4 * 2048,      {},
                     48000,         2048,
                     1024,          DmixContent::Noise};
    Encoder e;
    ASSERT_EQ(e.Configure(DmixConfigText(k)), 0) << e.Error();
    const auto in = DmixInput(k);
    bool past32 = false;
    for (size_t i = 0; i < k.samples; ++i) {
        const int64_t y = in[0][i] + 100 * (int64_t(in[2][i]) + in[3][i] + in[4][i]);
        past32 = past32 || y < INT32_MIN || y > INT32_MAX;
    }
    ASSERT_TRUE(past32);
    bool failed = false;
    for (unsigned pos = 0; pos < k.samples && !failed; pos += k.frame) {
        for (unsigned t = 0; t < in.size(); ++t) {
            CSampleBin<int>* bin = KTLEnc_GetDataInByChIndex(e.h, t);
            ASSERT_NE(bin, nullptr);
            std::copy(in[t].begin() + pos, in[t].begin() + pos + k.frame, bin->m_Window.m_pData);
        }
        failed = KTLEnc_EncodeFrame(e.h, false, k.frame) == nullptr;
    }
    ASSERT_TRUE(failed);
    EXPECT_NE(e.Error().find("Loss-less ES Down-mix saturation beyond recovery at 0 seconds !"),
              std::string::npos)
        << e.Error();
    EXPECT_TRUE(KTLEnc_GetDownMixSaturateFlag(e.h));
}

} // namespace

namespace {

// The verifier holds a container's presentation chunk to the frames it decodes: one field of a
// real encode's chunk changed at a time, written at its place in the chunk's payload (maximum
// sample rate 3 bytes at 3, source sample count 5 bytes at 12, codec delay 2 bytes at 19).
// Stereo 48 kHz: 2048-sample frames, 1024 samples of delay, 7000 samples of source, so
// ceil(8024 / 2048) = 4 frames carry 8192 samples, of which the delay and the source take 8024.
TEST(EncodeDriverVerify, PresentationChunkFieldsAgainstTheDecodedFrames) {
    const Layout l{"stereo", 48000, 24, {{kL, kR}}, Content::Music, 7000, 2048, 1024, 1.0, ""};
    Encoder e;
    ASSERT_EQ(e.Configure(ConfigText(l)), 0) << e.Error();
    const Encoded enc = EncodeAll(e, MakeInput(l), l.frame);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    const Bytes original = Container(enc);
    const std::string aupr = "AUPR-HDR";
    const auto chunk = std::search(original.begin(), original.end(), aupr.begin(), aupr.end());
    ASSERT_NE(chunk, original.end());
    const size_t payload = size_t(chunk - original.begin()) + 16;
    struct Field {
        unsigned offset, width;
    };
    const Field kNone{0, 0}, kRate{3, 3}, kCount{12, 5}, kDelay{19, 2};
    // The chunk as written: the layout's figures.
    const auto read = [&](Field f) {
        uint64_t v = 0;
        for (unsigned i = 0; i < f.width; ++i)
            v = v << 8 | original[payload + f.offset + i];
        return v;
    };
    ASSERT_EQ(read(kRate), 48000u);
    ASSERT_EQ(read(kCount), 7000u);
    ASSERT_EQ(read(kDelay), 1024u);
    struct Case {
        const char* name;
        Field field;
        uint64_t value;
        const char* failure; // a line of the report; nullptr: the stream passes
    };
    const Case cases[] = {
        {"as written", kNone, 0, nullptr},
        {"source count 0: unknown, not trimmed", kCount, 0, nullptr},
        {"delay and count fill the four frames", kCount, 8192 - 1024, nullptr},
        {"count one sample beyond the frames", kCount, 8192 - 1024 + 1,
         "Audio presentation chunk 0: Total Number of samples in original=7169 after Codec delay in "
         "samples=1024 "
         "exceeds the 8192 samples at 48000 Hz that the 4 decoded frames carry.\n"},
        {"source count 2^35", kCount, uint64_t(1) << 35,
         "Audio presentation chunk 0: Total Number of samples in original=34359738368 after Codec delay in "
         "samples=1024 exceeds the 8192 samples at 48000 Hz that the 4 decoded frames carry.\n"},
        {"delay beyond every frame", kDelay, 0x8400,
         "Audio presentation chunk 0: Codec delay in samples=33792 exceeds the 8192 samples at 48000 Hz that "
         "the "
         "4 decoded frames carry.\n"},
        // 48000 is 0xBB80; bit 12 cleared gives 0xAB80.
        {"rate with a flipped bit", kRate, 0xAB80,
         "Audio presentation chunk 0: Max SampleRate=43904 is not a sample rate of the stream format.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = original;
        for (unsigned i = 0; i < c.field.width; ++i)
            bytes[payload + c.field.offset + i] = uint8_t(c.value >> (8 * (c.field.width - 1 - i)));
        TempStream file(bytes, ".ktlhd");
        const VerifyRun r = RunStreamVerify(file.path());
        EXPECT_NE(r.out.find("4 out of 4 frames verified successfully\n"), std::string::npos) << r.out;
        if (c.failure == nullptr) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_NE(r.out.find("\nStream passes verification with no errors.\n"), std::string::npos)
                << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.failure), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nStream fails verification at frame#: 4.\n"), std::string::npos) << r.out;
    }
}

// A lossless frame whose recorded size disagrees with what the block holds ends the encode:
// the warning still reaches the client's callback, then the error stops the encode.
TEST(EncodeDriverVerify, SizeMismatchEndsTheEncodeAndIsReported) {
    const Layout l = FiveOne48k(8 * 1024);
    Encoder e;
    ASSERT_EQ(e.Configure(ConfigText(l)), 0) << e.Error();
    const auto in = MakeInput(l);
    const Encoded enc = EncodeAll(e, std::vector<std::vector<int32_t>>(in), l.frame);
    ASSERT_FALSE(enc.stream.empty());
    CKTLEncTimeDProc& d = e.Drv();
    // The last block's first frame as recorded, with a lossless size one word larger.
    std::vector<int> sizes = d.m_LLFrameSizes;
    sizes[0] += 4;
    d.m_bBlackoutPass = false;
    d.m_nFirstFrmInBlock = 0;
    e.warnings.clear();
    try {
        d.CreateEncodedOutBuffer(0, sizes.data(), nullptr, e.Cfg().m_pEncSubStream, 32, false, 1);
        ADD_FAILURE() << "a size mismatch did not end the encode";
    } catch (const char* text) {
        EXPECT_STREQ(text, "PROGRAM TERMINATED");
        EXPECT_NE(std::string(e.Cfg().GetLastMessage()).find("KTP lossless frame size mis-match"),
                  std::string::npos)
            << e.Cfg().GetLastMessage();
    }
    EXPECT_EQ(e.warnings, std::vector<std::string>{"mis-match\n"});
}

} // namespace

namespace {

// Sizes of the lossy parts of a frame's substream, and their copy into the output: the core
// carried in the substream is padded with zeros to 4 bytes, the extensions follow from their
// offsets in the frame's core image.
TEST(EncodeDriverOutput, LossyPartsOfTheSubstream) {
    const Layout l = FiveOne48k(4096);
    Encoder e;
    ASSERT_EQ(e.Configure(ConfigText(l)), 0) << e.Error();
    CKTLEncTimeDProc& d = e.Drv();
    CKTLEncSubStream& sub = *e.Cfg().m_pEncSubStream;
    CKTLSubStrmBlock& b = *sub.m_Blocks[0];
    b.ClearBlockData();
    b.nCoreBytes += 6u; // frame 0: core 6 bytes, XBR 4 bytes at 8, XXCH 2 at 12, X96 none
    b.nXBRBytes += 4u;
    b.nXBROffset += 8u;
    b.nXXCHBytes += 2u;
    b.nXXCHOffset += 12u;
    b.nX96Bytes += 0u;
    b.nX96Offset += 0u;
    sub.m_HeaderSizes.clear();
    sub.m_HeaderSizes += 20u;
    // 4 XBR + (6 rounded up to 8) + 2 XXCH + 0 X96 = 14; with the 20-byte header, 34.
    EXPECT_EQ(d.GetNumBytesLossySubStream(0, &sub), 14);
    EXPECT_EQ(d.CalCBRExtSubStreamSize(&sub, true), 34u);
    EXPECT_EQ(d.CalCBRExtSubStreamSize(&sub, false), 14u);

    std::vector<unsigned char> core(16);
    for (unsigned i = 0; i < 16; ++i)
        core[i] = static_cast<unsigned char>(0xA0 + i);
    e.Cfg().ReallocEncodeOutBuffer(32);
    unsigned pos = 4, length = 0;
    ASSERT_TRUE(d.CreateLossySubStream(pos, core.data(), 0, 16, &sub, length));
    EXPECT_EQ(pos, 4u + 14u);
    EXPECT_EQ(length, 14u);
    const Bytes expected = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0, 0, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD};
    const CBuffer<char>& out = e.Cfg().m_EncOutBuf;
    EXPECT_EQ(Bytes(out.m_pData + 4, out.m_pData + 18), expected);
    // No room for the parts: refused.
    e.Cfg().ReallocEncodeOutBuffer(8);
    pos = 0;
    length = 0;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d.CreateLossySubStream(pos, core.data(), 0, 16, &sub, length));
    testing::internal::GetCapturedStdout();
}

} // namespace

namespace {

// Every layout the configuration accepts encodes (self-verified frame by frame) and decodes to
// its input after the container's codec delay; the others are refused at validation. Frame
// length and delay are taken from the configured encoder and the container, so the table can
// cover rates, widths, set splits and input whose low bits are empty alike (such frames are
// coded at a lower resolution and shifted back by the decoder, set by set).
struct SweepCase {
    const char* name;
    int rate;
    std::vector<int> bits; // per set
    std::vector<std::vector<Speaker>> sets;
    std::vector<int> emptyLowBits = {}; // per set: low bits every sample leaves zero
    const char* refusal = nullptr;      // the validation's text when the layout is refused
};

class AcceptedLayoutRoundTrip : public ::testing::TestWithParam<SweepCase> {};

TEST_P(AcceptedLayoutRoundTrip, EncodesAndDecodesBitExactly) {
    const SweepCase& k = GetParam();
    // Set s > 0 mixes its channel (r mod its count) into row r of the sets before it at -6 dB,
    // every row scaled by -3 dB.
    DmixCase d{k.name, {}, 0, {}, k.rate};
    unsigned before = 0;
    for (size_t s = 0; s < k.sets.size(); ++s) {
        DmixSet set{k.sets[s], k.bits[s], {}};
        for (unsigned row = 0; s > 0 && row < before; ++row) {
            set.rows.push_back({3.0});
            for (size_t c = 0; c < k.sets[s].size(); ++c)
                set.rows.back().push_back(c == row % k.sets[s].size() ? 6.0 : -1);
        }
        before += unsigned(k.sets[s].size());
        d.sets.push_back(set);
    }
    Encoder e;
    const int r = e.Configure(DmixConfigText(d));
    if (k.refusal != nullptr) {
        EXPECT_NE(r, 0);
        EXPECT_NE(e.Error().find(k.refusal), std::string::npos) << e.Error();
        return;
    }
    ASSERT_EQ(r, 0) << e.Error();
    CSampleBin<int>* bin = KTLEnc_GetDataInByChIndex(e.h, 0);
    ASSERT_NE(bin, nullptr);
    const unsigned frame = bin->m_Window.m_nuNumElements;
    // Music at each set's own width, three frames and a bit.
    std::vector<std::vector<int32_t>> in;
    std::mt19937 rng(5);
    for (size_t s = 0; s < k.sets.size(); ++s) {
        const int32_t hi = int32_t((int64_t(1) << (k.bits[s] - 1)) - 1), lo = -hi - 1;
        for (size_t c = 0; c < k.sets[s].size(); ++c) {
            std::vector<int32_t> x(3 * frame + 123);
            for (size_t i = 0; i < x.size(); ++i) {
                const double v = hi * 0.4 *
                                 (0.6 * std::sin(0.013 * double(i) * double(in.size() + 1)) +
                                  0.3 * std::sin(0.0009 * double(i) + double(c)));
                x[i] = std::clamp<int32_t>(int32_t(v) + std::uniform_int_distribution<int32_t>(-3, 3)(rng),
                                           lo, hi);
                if (s < k.emptyLowBits.size())
                    x[i] = int32_t(uint32_t(x[i] >> k.emptyLowBits[s]) << k.emptyLowBits[s]);
            }
            in.push_back(std::move(x));
        }
    }
    const Encoded enc = EncodeAll(e, in, frame);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    TempStream file(Container(enc), ".ktlhd");
    unsigned delay = 0, frames = 0;
    std::vector<std::vector<int32_t>> out;
    ASSERT_TRUE(DecodeContainer(file.path(), unsigned(in.size()), delay, frames, out));
    EXPECT_EQ(frames, (unsigned(in[0].size()) + delay + frame - 1) / frame);
    for (size_t t = 0; t < in.size(); ++t) {
        ASSERT_GE(out[t].size(), in[t].size() + delay) << "channel " << t;
        for (size_t i = 0; i < in[t].size(); ++i)
            ASSERT_EQ(out[t][i + delay], in[t][i]) << "channel " << t << " sample " << i;
    }
    ExpectStreamVerifies(file.path());
}

const std::vector<Speaker> kFront{kL, kR}, kBacks{kLsr, kRsr};
const std::vector<Speaker> kSixOneBackSet{{"Cs", "KTL_CHCFG_SRRD_CENTER"}};
const Speaker kLss{"Lss", "KTL_CHCFG_SIDE_SRRD_LEFT"}, kRss{"Rss", "KTL_CHCFG_SIDE_SRRD_RIGHT"},
    kLw{"Lw", "KTL_CHCFG_LEFT_WIDE"}, kRw{"Rw", "KTL_CHCFG_RIGHT_WIDE"};

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedLayoutRoundTrip,
    ::testing::Values(
        SweepCase{"Split26at48k", 48000, {24, 24}, {kFront, {kC, kLFE, kLs, kRs, kLsr, kRsr}}},
        SweepCase{"Split62at96k", 96000, {24, 24}, {k51, kBacks}},
        SweepCase{"Split62at192k", 192000, {24, 24}, {k51, kBacks}},
        SweepCase{"Split44at176k", 176400, {24, 24}, {{kL, kR, kC, kLFE}, {kLs, kRs, kLsr, kRsr}}},
        SweepCase{"Split62at32k", 32000, {24, 24}, {k51, kBacks}},
        SweepCase{"Split22at44k20", 44100, {20, 20}, {kFront, kBacks}},
        SweepCase{"Split24at192k24and16", 192000, {24, 16}, {kFront, {kC, kLFE, kLs, kRs}}},
        SweepCase{"Eight71at192k", 192000, {24}, {{kL, kR, kC, kLFE, kLs, kRs, kLsr, kRsr}}},
        SweepCase{"Eight71at176k16", 176400, {16}, {{kL, kR, kC, kLFE, kLs, kRs, kLsr, kRsr}}},
        // Every single-set layout the encoder accepts without a core.
        SweepCase{"Mono48k", 48000, {24}, {{kC}}}, SweepCase{"Stereo48k", 48000, {24}, {kFront}},
        SweepCase{"FiveOne48k", 48000, {24}, {k51}},
        SweepCase{"FiveOneRear48k", 48000, {24}, {{kL, kR, kC, kLFE, kLsr, kRsr}}},
        SweepCase{"SevenZero48k", 48000, {24}, {{kC, kL, kR, kLs, kRs, kLsr, kRsr}}},
        SweepCase{"SevenOneSides48k", 48000, {24}, {{kL, kR, kC, kLFE, kLss, kRss, kLsr, kRsr}}},
        SweepCase{"WidePair48k", 48000, {24}, {{kLw, kRw}}},
        // 6.1: a 5.1 set and a centre-surround set mixed into it.
        SweepCase{"SixOne48k", 48000, {24, 24}, {k51, kSixOneBackSet}},
        SweepCase{"SixOne96k", 96000, {24, 24}, {k51, kSixOneBackSet}},
        SweepCase{"SixOne192k", 192000, {24, 24}, {k51, kSixOneBackSet}},
        // Empty low bits: in one set of 24 or 16 bits, in one or both of two sets, and in a
        // 16-bit set mixed into a 24-bit one.
        SweepCase{"EmptyLow1Stereo24", 48000, {24}, {kFront}, {1}},
        SweepCase{"EmptyLow8FiveOne24", 48000, {24}, {k51}, {8}},
        SweepCase{"EmptyLow8FiveOne16", 48000, {16}, {k51}, {8}},
        SweepCase{"EmptyLow4And6", 48000, {24, 24}, {kFront, {kC, kLFE, kLs, kRs}}, {4, 6}},
        SweepCase{"EmptyLowSecondOnly", 48000, {24, 24}, {kFront, {kC, kLFE, kLs, kRs}}, {0, 8}},
        SweepCase{"EmptyLow8Of24And8Of16", 48000, {24, 16}, {kFront, {kC, kLFE, kLs, kRs}}, {8, 8}},
        SweepCase{"EmptyLow8Of24Only", 48000, {24, 16}, {kFront, {kC, kLFE, kLs, kRs}}, {8, 0}},
        SweepCase{"EmptyLow8Of16Only", 48000, {24, 16}, {kFront, {kC, kLFE, kLs, kRs}}, {0, 8}},
        // Refused at validation.
        SweepCase{"WiderSetMixedIn",
                  48000,
                  {16, 24},
                  {kFront, {kC, kLFE, kLs, kRs}},
                  {},
                  "Downmixed channels sets must have equal or lesser bitwidth"},
        SweepCase{
            "EightBits", 88200, {8}, {k51}, {}, "PCM resolution of 8 bits per sample is not supported"}),
    [](const ::testing::TestParamInfo<SweepCase>& i) { return std::string(i.param.name); });

} // namespace

namespace {

// Assets whose channels do not map one to one to speakers: an Lt/Rt pair (representation type
// 2) and a mixing asset of undefined channels (representation type 0). Asset descriptor 0
// says so, and every channel-set header takes the short form that follows from it: after the
// replacement group a single speaker-configuration flag of 0 where a mapped set writes its
// primary flag (1), downmix fields and channel mask; then, above 96 kHz, the extra-bands flag
// (0: two bands), and the band-0 part, which opens with the pairwise-decorrelation flag (1 for
// two channels). The encode decodes to its input sample for sample and passes the verifier.
struct UnmappedCase {
    const char* name;
    int rate;
    std::vector<Speaker> channels;
    std::string package;     // extra PACKAGE lines
    unsigned representation; // the descriptor's representation type
};

class UnmappedAssetRoundTrip : public ::testing::TestWithParam<UnmappedCase> {};

TEST_P(UnmappedAssetRoundTrip, ShortSetHeaderDecodesExactlyAndVerifies) {
    const UnmappedCase& k = GetParam();
    const Layout l{k.name, k.rate, 24, {k.channels}, Content::Music, 0, 0, 0, 1.0, k.package};
    Encoder e;
    ASSERT_EQ(e.Configure(ConfigText(l)), 0) << e.Error() << "\n" << ConfigText(l);
    CSampleBin<int>* bin = KTLEnc_GetDataInByChIndex(e.h, 0);
    ASSERT_NE(bin, nullptr);
    const unsigned frame = bin->m_Window.m_nuNumElements;
    Layout sized = l;
    sized.samples = 3 * frame + 321;
    const auto in = MakeInput(sized);
    const Encoded enc = EncodeAll(e, in, frame);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();

    const CKTLAssetHeader* asset = e.Cfg().m_pEncSubStream->GetAssetHdrByIndex(0);
    ASSERT_NE(asset, nullptr);
    EXPECT_FALSE(asset->bOne2OneMapChannels2Speakers);
    EXPECT_EQ(asset->nuRepresentationType, k.representation);

    // The channel-set header of every frame, read with a plain bit reader.
    const std::vector<FrameAt> frames = WalkFrames(enc.stream);
    ASSERT_FALSE(frames.empty());
    for (const FrameAt& f : frames) {
        const size_t ll = f.offset + f.headerSize;
        Bits r{enc.stream, (ll + 4) * 8 + 4};
        const size_t commonBytes = r.Get(8) + 1;
        r.bit = (ll + commonBytes) * 8 + 10;
        EXPECT_EQ(r.Get(4) + 1, k.channels.size()) << "frame at " << f.offset;
        r.Get(unsigned(k.channels.size()) + 5 + 5 + 4 + 2); // residual types, widths, rate, interpolation
        EXPECT_EQ(r.Get(2), 0u) << "replacement group, frame at " << f.offset;
        EXPECT_EQ(r.Get(1), 0u) << "speaker-configuration flag, frame at " << f.offset;
        if (k.rate > 96000) {
            EXPECT_EQ(r.Get(1), 0u) << "extra-bands flag, frame at " << f.offset;
        }
        EXPECT_EQ(r.Get(1), 1u) << "pairwise decorrelation, frame at " << f.offset;
    }

    TempStream file(Container(enc), ".ktlhd");
    unsigned delay = 0, decodedFrames = 0;
    std::vector<std::vector<int32_t>> out;
    ASSERT_TRUE(DecodeContainer(file.path(), unsigned(in.size()), delay, decodedFrames, out));
    EXPECT_EQ(decodedFrames, frames.size());
    EXPECT_EQ(decodedFrames, (sized.samples + delay + frame - 1) / frame);
    ExpectInputAfterDelay(out, in, delay, size_t(decodedFrames) * frame);
    ExpectStreamVerifies(file.path());
}

const Speaker kLt{"Lt", "KTL_CHCFG_LT"}, kRt{"Rt", "KTL_CHCFG_RT"}, kX1{"X1", "KTL_CHCFG_UNDEFINED"},
    kX2{"X2", "KTL_CHCFG_UNDEFINED"};

INSTANTIATE_TEST_SUITE_P(
    Table, UnmappedAssetRoundTrip,
    ::testing::Values(UnmappedCase{"LtRt44k", 44100, {kLt, kRt}, "", 2},
                      UnmappedCase{"LtRt48k", 48000, {kLt, kRt}, "", 2},
                      UnmappedCase{"LtRt96k", 96000, {kLt, kRt}, "", 2},
                      UnmappedCase{"LtRt192k", 192000, {kLt, kRt}, "", 2},
                      UnmappedCase{"MixingAssetUndefined48k", 48000, {kX1, kX2}, "    MIXING_ASSET\n", 0}),
    [](const ::testing::TestParamInfo<UnmappedCase>& i) { return std::string(i.param.name); });

} // namespace

namespace {

// Lossy-only encodes through the core road: every frame of the stream a core frame of the
// media's size, the stream decoded by our core decoder and lined up with the input after the
// reported codec delay.
struct LossyCase {
    const char* name;
    std::vector<Speaker> speakers;
    int rate, bits, bitRate;
    const char* media;
    unsigned frameBytes; // bytes of each frame in the stream
    unsigned frame;      // samples per frame
    const char* ext;     // the stream file's type
    double minSnr;       // dB, against the input after the codec delay
};

std::string LossyConfig(const LossyCase& k) {
    std::ostringstream o;
    o << "BEGIN CHSETOBJ main\n";
    for (const Speaker& sp : k.speakers)
        o << "    CHANNEL " << sp.tag << " " << sp.cfg << "\n";
    o << "    BITWIDTH = " << k.bits << "\n    SAMPLERATE = " << k.rate << "\n";
    o << "    BEGIN LOSSY\n        BITRATE = " << k.bitRate << "\n    END LOSSY\nEND CHSETOBJ\n";
    o << "BEGIN PACKAGE\n    main\n    MEDIA_TYPE = " << k.media << "\nEND PACKAGE\n";
    return o.str();
}

// SNR in dB of a decoded channel against its input of the given width, after the codec delay.
double DelayedSnr(const std::vector<int32_t>& in, const std::vector<int32_t>& out, unsigned samples,
                  unsigned delay, int bits) {
    double signal = 0, noise = 0;
    const double scale = std::ldexp(1.0, 24 - bits);
    for (unsigned i = 0; i < samples && i + delay < out.size(); ++i) {
        const double x = double(in[i]) * scale;
        const double y = double(out[i + delay]);
        signal += x * x;
        noise += (x - y) * (x - y);
    }
    return 10 * std::log10(signal / std::max(noise, 1.0));
}

// Each pair {input channel, decoded buffer}: the buffer holds `decoded` samples and follows its
// input after the codec delay with an SNR above the case's floor.
void ExpectChannelsFollowTheirInputs(const LossyCase& k, const std::vector<std::vector<int32_t>>& in,
                                     const std::vector<std::vector<int32_t>>& out,
                                     const std::vector<std::pair<unsigned, unsigned>>& pairs,
                                     unsigned samples, unsigned delay, size_t decoded) {
    for (const auto& [t, d] : pairs) {
        ASSERT_EQ(out[d].size(), decoded) << t;
        const double snr = DelayedSnr(in[t], out[d], samples, delay, k.bits);
        std::printf("%s input channel %u: SNR %.1f dB\n", k.name, t, snr);
        EXPECT_GT(snr, k.minSnr) << "channel " << t;
    }
}

class LossyRoundTrip : public ::testing::TestWithParam<LossyCase> {};

TEST_P(LossyRoundTrip, CoreFramesDecodeToTheInputAfterTheCodecDelay) {
    const LossyCase& k = GetParam();
    Encoder e;
    ASSERT_EQ(e.Configure(LossyConfig(k)), 0) << e.Error();
    const Layout l{k.name, k.rate, k.bits, {k.speakers}, Content::Music, 40 * k.frame + 100, k.frame,
                   0,      0.5,    ""};
    const auto in = MakeInput(l);
    const Encoded enc = EncodeAll(e, in, k.frame);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    const unsigned delay = e.Drv().ReportCodecDelay();
    ASSERT_EQ(e.Cfg().Plan().m_Core.nOutBytesPerFrame, int(k.frameBytes));
    ASSERT_EQ(enc.stream.size() % k.frameBytes, 0u);
    const unsigned frames = unsigned(enc.stream.size() / k.frameBytes);
    // Blu-ray, DVD-Video and CD flush what the codec delay holds back: the stream carries the
    // whole input. Broadcast codes whole frames of input only.
    EXPECT_EQ(frames, k.media == std::string("BROADCAST") ? l.samples / k.frame
                                                          : (l.samples + delay + k.frame - 1) / k.frame);
    TempStream file(Container(enc), k.ext);
    unsigned decodedFrames = 0;
    const auto out = Decode(file.path(), unsigned(in.size()), decodedFrames);
    EXPECT_EQ(decodedFrames, frames);
    // Channels in index order (speaker-bit order): the LFE, last, carries only the lowest band
    // of the test's tones and is left out of the comparison.
    const bool lfe = std::any_of(k.speakers.begin(), k.speakers.end(),
                                 [](const Speaker& sp) { return std::string(sp.tag) == "LFE"; });
    for (size_t t = 0; t < in.size() - (lfe ? 1 : 0); ++t) {
        ASSERT_EQ(out[t].size(), size_t(frames) * k.frame);
        EXPECT_GT(DelayedSnr(in[t], out[t], l.samples, delay, k.bits), k.minSnr) << "channel " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LossyRoundTrip,
    ::testing::Values(
        // 5.1/48/24 at 1509.75 kbit/s on DVD-Video: every frame 2013 bytes; on BD (2012 bytes of 512)
        // and broadcast (4064 bytes of 1024) near 1.5 Mbit/s; stereo at 768 and 1536 kbit/s; stereo 44.1/16
        // on CD in 14-bit words (the 16-bit PCM carrier of 1024 samples, 4096 bytes); mono. At 1536 kbit/s
        // the core stays within its cap of 2012 bytes.
        LossyCase{"FiveOne48k24DVD",
                  {kL, kR, kC, kLFE, kLs, kRs},
                  48000,
                  24,
                  1509750,
                  "DVDVideo",
                  2013,
                  512,
                  ".cpt",
                  60},
        LossyCase{"FiveOne48k24BD",
                  {kL, kR, kC, kLFE, kLs, kRs},
                  48000,
                  24,
                  1509750,
                  "BD",
                  2012,
                  512,
                  ".ktlhd",
                  60},
        LossyCase{"FiveOne48k24Broadcast",
                  {kL, kR, kC, kLFE, kLs, kRs},
                  48000,
                  24,
                  1509750,
                  "BROADCAST",
                  4064,
                  1024,
                  ".cpt",
                  60},
        LossyCase{"Stereo48k24BD768", {kL, kR}, 48000, 24, 768000, "BD", 1024, 512, ".ktlhd", 60},
        LossyCase{"Stereo48k24BD1536", {kL, kR}, 48000, 24, 1536000, "BD", 2012, 512, ".ktlhd", 60},
        LossyCase{"Stereo44k16CD", {kL, kR}, 44100, 16, 1411200, "CD", 4096, 1024, ".cpt", 60},
        LossyCase{"Mono48k24BD", {kC}, 48000, 24, 384000, "BD", 512, 512, ".ktlhd", 50}),
    [](const ::testing::TestParamInfo<LossyCase>& i) { return std::string(i.param.name); });

// A core stream whose every frame is followed by a stand-alone extension substream that carries
// its asset under id 0, the core's own id: the core frames of a 5.1 Blu-ray core encode, each
// followed by one substream frame of a lossless-only stereo encode of silence (frames of one
// size). The verifier reports the conflict and fails the stream with status 1; it does not take
// the substreams alone for the stream.
TEST(EncodeDriverVerify, ACoreFollowedByAStandAloneAssetUnderIdZeroFails) {
    const LossyCase core{"core", {kL, kR, kC, kLFE, kLs, kRs}, 48000, 24, 1509750, "BD", 2012, 512, ".ktlhd",
                         0};
    Encoder coreEncoder;
    ASSERT_EQ(coreEncoder.Configure(LossyConfig(core)), 0) << coreEncoder.Error();
    const Layout music{"core", 48000, 24, {core.speakers}, Content::Music, 24 * 512, 512, 0, 0.5, ""};
    const Encoded cores = EncodeAll(coreEncoder, MakeInput(music), 512);
    ASSERT_EQ(coreEncoder.Cfg().Plan().m_Core.nOutBytesPerFrame, 2012);
    ASSERT_EQ(cores.stream.size() % 2012, 0u);

    const Layout silence{"lossless", 48000, 24, {{kL, kR}}, Content::Silence, 24 * 2048, 0, 0, 1.0, ""};
    Encoder llEncoder;
    ASSERT_EQ(llEncoder.Configure(ConfigText(silence)), 0) << llEncoder.Error();
    const unsigned frame = KTLEnc_GetDataInByChIndex(llEncoder.h, 0)->m_Window.m_nuNumElements;
    const Encoded lossless = EncodeAll(llEncoder, MakeInput(silence), frame);
    ASSERT_FALSE(lossless.stream.empty()) << llEncoder.Error();
    // The substream frames: from each substream sync to the next.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 <= lossless.stream.size(); ++i)
        if (lossless.stream[i] == 0x64 && lossless.stream[i + 1] == 0x58 && lossless.stream[i + 2] == 0x20 &&
            lossless.stream[i + 3] == 0x25)
            starts.push_back(i);
    ASSERT_GE(starts.size(), 8u);
    ASSERT_EQ(starts[0], 0u);
    starts.push_back(lossless.stream.size());

    Bytes mixed;
    const size_t frames = std::min(cores.stream.size() / 2012, starts.size() - 1);
    for (size_t f = 0; f < frames; ++f) {
        mixed.insert(mixed.end(), cores.stream.begin() + long(f * 2012),
                     cores.stream.begin() + long((f + 1) * 2012));
        mixed.insert(mixed.end(), lossless.stream.begin() + long(starts[f]),
                     lossless.stream.begin() + long(starts[f + 1]));
    }
    TempStream file(mixed, ".ktl");
    const VerifyRun v = RunStreamVerify(file.path());
    EXPECT_EQ(v.status, 1) << v.out;
    EXPECT_NE(v.out.find("Standalone Extension substream asset ID==0 conflicts w/ core stream"),
              std::string::npos)
        << v.out;
    EXPECT_NE(v.out.find("\nStream fails verification at frame#: 0.\n"), std::string::npos) << v.out;
    EXPECT_EQ(v.out.find("Stream passes verification"), std::string::npos) << v.out;
}

// HDMI captures of core-only encodes with DVD-size frames (2013 bytes for 5.1 at 1509.75 kbit/s,
// 1006 bytes for stereo at 754.5 kbit/s) and of a Blu-ray-size one (2012 bytes): each frame in
// the audio chunk of its own HDMI frame, back to back. The capture decodes to the samples of the
// plain stream, frame for frame, and passes the verifier.
TEST(EncodeDriverHDMI, CoreCapturesOfEveryFrameSizeDecodeLikeThePlainStream) {
    struct Case {
        const char* name;
        std::vector<Speaker> speakers;
        int bitRate;
        const char* media;
        unsigned frameBytes;
    } cases[] = {
        {"5.1 on DVD-Video", {kL, kR, kC, kLFE, kLs, kRs}, 1509750, "DVDVideo", 2013},
        {"stereo on DVD-Video", {kL, kR}, 754500, "DVDVideo", 1006},
        {"5.1 on Blu-ray", {kL, kR, kC, kLFE, kLs, kRs}, 1509750, "BD", 2012},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LossyCase k{c.name, c.speakers, 48000, 24, c.bitRate, c.media, c.frameBytes, 512, ".cpt", 0};
        Encoder e;
        ASSERT_EQ(e.Configure(LossyConfig(k)), 0) << e.Error();
        const Layout l{c.name, 48000, 24, {c.speakers}, Content::Music, 12 * 512 + 100, 512, 0, 0.5, ""};
        const Encoded enc = EncodeAll(e, MakeInput(l), 512);
        ASSERT_EQ(e.Cfg().Plan().m_Core.nOutBytesPerFrame, int(c.frameBytes));
        ASSERT_FALSE(enc.stream.empty()) << e.Error();
        ASSERT_EQ(enc.stream.size() % c.frameBytes, 0u);
        std::vector<streammaker::HdmiFrameLayout> layouts;
        for (size_t at = 0; at < enc.stream.size(); at += c.frameBytes)
            layouts.push_back(
                {Bytes(enc.stream.begin() + long(at), enc.stream.begin() + long(at + c.frameBytes)),
                 {},
                 {},
                 1});
        TempStream plain(enc.stream, ".ktl");
        TempStream capture(streammaker::Capture(layouts, 0, false), ".ktl");
        const unsigned channels = unsigned(c.speakers.size());
        unsigned plainFrames = 0, captureFrames = 0;
        const auto want = Decode(plain.path(), channels, plainFrames);
        const auto got = Decode(capture.path(), channels, captureFrames);
        EXPECT_EQ(plainFrames, unsigned(layouts.size()));
        EXPECT_EQ(captureFrames, plainFrames);
        EXPECT_EQ(got, want);
        ExpectStreamVerifies(capture.path());
    }
}

// The decoder's C interface asked for the lossy decoder's header data after a whole decode of a
// 5.1 encode: six channels (five primary and the LFE), the output word length (24), the
// channel-pair mask of 3/2 with an LFE (front 1 + centre and LFE 2 + surround 4 = 7, never the
// speaker mask 63), the rate of the core or, without one, of the asset; the duration of a
// lossless asset is its source samples at that rate (10000 samples at 48 kHz: 208 ms), of a
// core stream without a file path none.
TEST(EncodeDriverHeaderData, TheLossyDecodersPairMaskForCoreLosslessAndBoth) {
    const std::vector<Speaker> speakers{kL, kR, kC, kLFE, kLs, kRs};
    const std::string lossy = "    BEGIN LOSSY\n        BITRATE = 1509750\n    END LOSSY\n";
    const std::string lossless = "    BEGIN LOSSLESS\n    END LOSSLESS\n";
    struct Case {
        const char* name;
        std::string blocks;
        const char* media;
        const char* ext;
        unsigned durationMs;
    } cases[] = {
        {"core only on DVD-Video", lossy, "DVDVideo", ".cpt", 0},
        {"lossless only", lossless, "BD", ".ktlhd", 208},
        {"lossless with a core", lossy + lossless, "BD", ".ktlhd", 208},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream o;
        o << "BEGIN CHSETOBJ main\n";
        for (const Speaker& sp : speakers)
            o << "    CHANNEL " << sp.tag << " " << sp.cfg << "\n";
        o << "    BITWIDTH = 24\n    SAMPLERATE = 48000\n" << c.blocks << "END CHSETOBJ\n";
        o << "BEGIN PACKAGE\n    main\n    MEDIA_TYPE = " << c.media << "\nEND PACKAGE\n";
        Encoder e;
        ASSERT_EQ(e.Configure(o.str()), 0) << e.Error();
        const unsigned frame = KTLEnc_GetDataInByChIndex(e.h, 0)->m_Window.m_nuNumElements;
        const Layout l{c.name, 48000, 24, {speakers}, Content::Music, 10000, frame, 0, 0.5, ""};
        const Encoded enc = EncodeAll(e, MakeInput(l), frame);
        ASSERT_FALSE(enc.stream.empty()) << e.Error();
        TempStream file(Container(enc), c.ext);

        void* h = KTLDEC_SW_ALLOCATE_C_();
        ASSERT_NE(h, nullptr);
        CKTLDecConfig options;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(static_cast<CKTLDecHdl*>(h)->KTLDecodeInit(&options, file.path().c_str()));
        unsigned frames = 0;
        while (static_cast<CKTLDecHdl*>(h)->KTLDecodeFrame())
            ++frames;
        testing::internal::GetCapturedStdout();
        EXPECT_GT(frames, 0u);
        int channels = -1, rate = -1, bits = -1;
        unsigned mask = 12345, ms = 12345;
        KTLDEC_SW_GetDecodeHeaderData(h, nullptr, channels, rate, bits, mask, ms);
        EXPECT_EQ(channels, 6);
        EXPECT_EQ(rate, 48000);
        EXPECT_EQ(bits, 24);
        EXPECT_EQ(mask, 7u);
        EXPECT_EQ(ms, c.durationMs);
        // Over a core, the core channels' sample arrays listed by lossless channel are the
        // decoded buffers the core was placed in, one per channel of the 5.1, none beyond it.
        if (std::string(c.name) == "lossless with a core") {
            CKTLDecEngine& engine = KTLDecStreamFromHandle(h)->Engine();
            int* listed[CDecLossyEngine::kNumDecBuffers];
            ASSERT_TRUE(engine.MapCoreChToLossLessCh(listed));
            for (int i = 0; i < CDecLossyEngine::kNumDecBuffers; ++i)
                EXPECT_EQ(listed[i], i < 6 ? engine.m_pLossyEngine->m_DecBuffer[i].pnSamples : nullptr) << i;
        }
        KTLDEC_SW_FREE_C_(h);
    }
}

// 6.1 ES on DVD-Video and broadcast media: the centre surround travels in XCh behind the 5.1
// core and is folded into its surrounds at -3 dB. Decoded, the five primary channels and the
// centre surround (the sixth buffer; the LFE keeps its own) follow the
// input after the codec delay, the surrounds once the decoder has taken the folded-in centre
// surround out again. Measured on this material: 63 to 78 dB for the core channels, 71 dB (DVD)
// and 69 dB (broadcast) for the centre surround; the floor is set below all of them.
class SixOneXCh : public ::testing::TestWithParam<LossyCase> {};

// The 5.1 set, then the centre surround in a set of its own with the ES down-mix matrix (into
// both surrounds at -3 dB).
std::string SixOneConfig(const LossyCase& k) {
    LossyCase front = k;
    front.speakers.pop_back();
    std::string config = LossyConfig(front);
    config.replace(config.find("BEGIN PACKAGE\n    main\n"), 22,
                   "BEGIN CHSETOBJ back\n    CHANNEL es KTL_CHCFG_SRRD_CENTER\n"
                   "    DOWNMIX_MATRIX = KTLES_LEGACY_DM_MATRIX\n    BITWIDTH = " +
                       std::to_string(k.bits) + "\n    SAMPLERATE = " + std::to_string(k.rate) +
                       "\nEND CHSETOBJ\nBEGIN PACKAGE\n    main\n    back\n");
    return config;
}

TEST_P(SixOneXCh, DecodesTheCentreSurroundFromXCh) {
    const LossyCase& k = GetParam();
    Encoder e;
    ASSERT_EQ(e.Configure(SixOneConfig(k)), 0) << e.Error();
    ASSERT_EQ(e.Cfg().m_nExtendedChannels, 1);
    ASSERT_FALSE(e.Cfg().Plan().m_Core.bXXCH);
    const Layout l{k.name, k.rate, k.bits, {k.speakers}, Content::Music, 40 * k.frame + 100, k.frame,
                   0,      0.5,    ""};
    const auto in = MakeInput(l);
    const Encoded enc = EncodeAll(e, in, k.frame);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    const unsigned delay = e.Drv().ReportCodecDelay();
    ASSERT_EQ(enc.stream.size() % k.frameBytes, 0u);
    const unsigned frames = unsigned(enc.stream.size() / k.frameBytes);
    // Every frame announces XCh (EXT_AUDIO_ID 0 and EXT_AUDIO 1 are bits 80 to 83 of the frame)
    // and the ES matrix (PCMR 5: 24 bits with ES, bits 95 to 97, 16 later with CPF).
    for (unsigned f = 0; f < frames; ++f) {
        const size_t at = size_t(f) * k.frameBytes;
        const auto bit = [&](size_t i) { return (enc.stream[at + i / 8] >> (7 - i % 8)) & 1; };
        ASSERT_EQ(enc.stream[at + 10] >> 4, 0x1) << f;
        const size_t pcmr = bit(38) ? 111 : 95;
        EXPECT_EQ(bit(pcmr) << 2 | bit(pcmr + 1) << 1 | bit(pcmr + 2), 5) << f;
    }
    TempStream file(Container(enc), k.ext);
    unsigned decodedFrames = 0;
    const auto out = Decode(file.path(), 6, decodedFrames);
    EXPECT_EQ(decodedFrames, frames);
    // Input in speaker-bit order: C, L, R, Ls, Rs, LFE, Cs; decoded buffers 0-4 the core's, 5 Cs.
    ExpectChannelsFollowTheirInputs(k, in, out, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {6, 5}}, l.samples,
                                    delay, size_t(frames) * k.frame);
    // The stream verifier passes it, XCh included.
    ExpectStreamVerifies(file.path());
}

// A stereo down-mix of a 6.1 ES stream drops XCh: the pair is the 3/2 rows over the core's
// surrounds as coded (the centre surround in them at -3 dB). Input at 0.4 of full scale keeps
// the mix below the limiter's knee.
TEST_P(SixOneXCh, AStereoDownMixDropsXChAndMixesTheSurroundsAsCoded) {
    const LossyCase& k = GetParam();
    Encoder e;
    ASSERT_EQ(e.Configure(SixOneConfig(k)), 0) << e.Error();
    const Layout l{k.name, k.rate, k.bits, {k.speakers}, Content::Music, 12 * k.frame + 100, k.frame,
                   0,      0.4,    ""};
    const Encoded enc = EncodeAll(e, MakeInput(l), k.frame);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    TempStream file(Container(enc), k.ext);
    dmixref::ExpectStereoDownMixOfTheFullDecode(file.path(), 1);
}

// The labels the ES down-mix matrix names.
const Speaker kEsL{"l", "KTL_CHCFG_LEFT"}, kEsR{"r", "KTL_CHCFG_RIGHT"}, kEsC{"c", "KTL_CHCFG_CENTER"},
    kEsLFE{"lfe", "KTL_CHCFG_LFE_1"}, kEsLs{"sl", "KTL_CHCFG_SRRD_LEFT"}, kEsRs{"sr", "KTL_CHCFG_SRRD_RIGHT"},
    kEsCs{"es", "KTL_CHCFG_SRRD_CENTER"};

INSTANTIATE_TEST_SUITE_P(Table, SixOneXCh,
                         ::testing::Values(LossyCase{"SixOne48k24DVD",
                                                     {kEsL, kEsR, kEsC, kEsLFE, kEsLs, kEsRs, kEsCs},
                                                     48000,
                                                     24,
                                                     1509750,
                                                     "DVDVideo",
                                                     2013,
                                                     512,
                                                     ".cpt",
                                                     55},
                                           LossyCase{"SixOne48k24Broadcast",
                                                     {kEsL, kEsR, kEsC, kEsLFE, kEsLs, kEsRs, kEsCs},
                                                     48000,
                                                     24,
                                                     1509750,
                                                     "BROADCAST",
                                                     4064,
                                                     1024,
                                                     ".cpt",
                                                     55}),
                         [](const ::testing::TestParamInfo<LossyCase>& i) {
                             return std::string(i.param.name);
                         });

// 7.1 on DVD-Video media: the rear surround pair travels in XCh behind the 5.1 core (the medium
// has no XXCh), Lsr folded into Ls and Rsr into Rs at the gain our decoder takes them out with
// (5931520 / 2^23). Every core header announces XCh (EXT_AUDIO 1, EXT_AUDIO_ID 0) and the ES
// matrix (PCMR 5); the tests' own reader finds the XCh sync on the first 32-bit boundary after the
// core, its size field reaching the frame's end, AMODE 2 and PCHS 1 (two channels) and a coding
// header for both. Decoded whole, all eight channels follow their inputs after the codec delay
// (the surrounds once the decoder has taken the rear pair out again) and the stream verifier
// passes the stream.
TEST(EncodeDriverXCh, SevenOneOnDVDVideoCarriesTheRearPairInXCh) {
    const LossyCase k{"SevenOne48k24DVD",
                      {kL, kR, kC, kLFE, kLs, kRs, kLsr, kRsr},
                      48000,
                      24,
                      1509750,
                      "DVDVideo",
                      2013,
                      512,
                      ".cpt",
                      45};
    std::string config = encbench::SevenOneConfig("Ls = 0.0 3.0 INF\nRs = 0.0 INF 3.0\n", "1509750");
    config.replace(config.find("MEDIA_TYPE = BD"), 15, "MEDIA_TYPE = DVDVideo");
    Encoder e;
    ASSERT_EQ(e.Configure(config), 0) << e.Error();
    ASSERT_EQ(e.Cfg().m_nExtendedChannels, 2);
    ASSERT_FALSE(e.Cfg().Plan().m_Core.bXXCH);
    // Quiet enough that the folded surrounds stay inside 24 bits.
    const Layout l{k.name, k.rate, k.bits, {k.speakers}, Content::Music, 40 * k.frame + 100, k.frame,
                   0,      0.3,    ""};
    auto in = MakeInput(l);
    // The LFE carries a 60 Hz tone, inside the band it is coded in.
    for (size_t i = 0; i < in[5].size(); ++i)
        in[5][i] = int32_t(std::lround(2.0e6 * std::sin(2 * 3.14159265358979 * 60 * double(i) / 48000)));
    const Encoded enc = EncodeAll(e, in, k.frame);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    ASSERT_EQ(enc.stream.size() % k.frameBytes, 0u);
    const unsigned frames = unsigned(enc.stream.size() / k.frameBytes);
    // The whole input and the codec delay behind it.
    ASSERT_EQ(frames, (l.samples + e.Drv().ReportCodecDelay() + k.frame - 1) / k.frame);
    for (unsigned f = 0; f < frames; ++f) {
        SCOPED_TRACE(f);
        const size_t at = size_t(f) * k.frameBytes;
        std::vector<uint8_t> bits;
        for (unsigned i = 0; i < k.frameBytes; ++i)
            for (int b = 7; b >= 0; --b)
                bits.push_back(uint8_t((enc.stream[at + i] >> b) & 1));
        const packtest::ReadFrame core = packtest::ReadCoreFrame(bits, 0);
        ASSERT_EQ(core.fsize + 1, int(k.frameBytes));
        EXPECT_EQ(core.amode, 9);
        EXPECT_EQ(core.pchs + 1, 5);
        EXPECT_EQ(core.ext, 1);
        EXPECT_EQ(core.extId, 0);
        EXPECT_EQ(core.pcmr, 5);
        size_t sync = (core.end + 31) / 32 * 32;
        const auto word = [&](size_t p) {
            uint32_t v = 0;
            for (size_t i = 0; i < 32; ++i)
                v = v << 1 | bits[p + i];
            return v;
        };
        // The Rev2 AUX block may sit between the core's subframes and the XCh data.
        while (sync + 32 <= bits.size() && word(sync) != 0x5A5A5A5Au)
            sync += 32;
        ASSERT_LT(sync + 64, bits.size());
        packtest::BitReader r(bits, sync + 32);
        EXPECT_EQ(int(r.Read(10)) + 1, int(k.frameBytes - sync / 8)); // XChFSIZE: to the frame's end
        EXPECT_EQ(r.Read(4), 2u);                                     // AMODE: the XCh channel count
        EXPECT_EQ(r.Read(3), 1u);                                     // PCHS: two channels
        packtest::ReadFrame x;
        packtest::ReadCodingHeader(r, x, 2);
        for (int c = 0; c < 2; ++c) {
            EXPECT_GE(x.subs[c], 2);
            EXPECT_LE(x.subs[c], 32);
            EXPECT_LE(x.vqsub[c], x.subs[c]);
            EXPECT_LE(x.joinx[c], 2); // 0, or joined with the other XCh channel
        }
    }
    const unsigned delay = e.Drv().ReportCodecDelay();
    TempStream file(Container(enc), k.ext);
    unsigned decodedFrames = 0;
    const auto out = Decode(file.path(), 9, decodedFrames);
    EXPECT_EQ(decodedFrames, frames);
    // Input in speaker-bit order C, L, R, Ls, Rs, LFE, Lsr, Rsr; decoded buffers 0-4 the core's,
    // 5 and 6 the XCh pair, the LFE in the last of nine.
    ExpectChannelsFollowTheirInputs(k, in, out, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {6, 5}, {7, 6}},
                                    l.samples, delay, size_t(frames) * k.frame);
    // The LFE's tone comes back too. The LFE's lowest frequencies leave the decoder with the other
    // channels; its IIR sections delay a 60 Hz tone some 21 samples more (their phase is not
    // linear), so it is measured at its best lag within 64 samples of the codec delay.
    ASSERT_EQ(out[8].size(), size_t(frames) * k.frame);
    double lfeSnr = -1e9;
    int lfeLag = 0;
    for (int d = -64; d <= 64; ++d) {
        const double snr = DelayedSnr(in[5], out[8], l.samples - 200, unsigned(int(delay) + d), k.bits);
        if (snr > lfeSnr) lfeSnr = snr, lfeLag = d;
    }
    std::printf("%s LFE: SNR %.1f dB at %d samples from the codec delay\n", k.name, lfeSnr, lfeLag);
    EXPECT_GT(lfeSnr, 25.0);
    ExpectStreamVerifies(file.path());
}

// The LFE's timing in lossy-only encodes. The C channel and the LFE carry the same
// low-frequency signal (tones of 5 to 16 Hz at pseudo-random phases); the other channels are
// silent. Each decoded channel's lag is the shift that best correlates it with its input: the
// core channels lag by the banks' 480 samples (the codec delay on the media other than BD). The
// LFE's IIR decimator and the decoder's IIR interpolator (the same three sections) delay it at
// these frequencies by 2 x 242.1 - 63 = 421.3 to 422 samples (the sections' phase delay, worked
// out from their coefficients), so the encoder holds it back by 59 and it lags as the C channel
// does, within a sample.
struct LfeTimingCase {
    const char* name;
    bool sevenOne; // 7.1 with the rear pair in XCh, else 5.1
    const char* media;
};

// The shift in [from, to] at which y best matches x (largest normalised correlation).
int BestCorrelationLag(const std::vector<int32_t>& x, const std::vector<int32_t>& y, size_t first,
                       size_t count, int from, int to) {
    double best = -1e300;
    int lag = from;
    for (int d = from; d <= to; ++d) {
        double xy = 0, yy = 0;
        for (size_t i = first; i < first + count && i + size_t(d) < y.size(); ++i) {
            const double v = double(y[i + size_t(d)]);
            xy += double(x[i]) * v;
            yy += v * v;
        }
        const double c = xy / std::sqrt(std::max(yy, 1.0));
        if (c > best) best = c, lag = d;
    }
    return lag;
}

class LfeTiming : public ::testing::TestWithParam<LfeTimingCase> {};

TEST_P(LfeTiming, DecodedLfeLagsTheInputAsTheCoreChannelsDo) {
    const LfeTimingCase& k = GetParam();
    std::string config;
    if (k.sevenOne) {
        config = encbench::SevenOneConfig("Ls = 0.0 3.0 INF\nRs = 0.0 INF 3.0\n", "1509750");
        config.replace(config.find("MEDIA_TYPE = BD"), 15, std::string("MEDIA_TYPE = ") + k.media);
    } else {
        config = LossyConfig(
            LossyCase{k.name, {kL, kR, kC, kLFE, kLs, kRs}, 48000, 24, 1509750, k.media, 0, 512, "", 0});
    }
    Encoder e;
    ASSERT_EQ(e.Configure(config), 0) << e.Error();
    const unsigned frame = 512, samples = 60 * frame;
    // Speaker-bit order: C first, the LFE sixth.
    std::vector<std::vector<int32_t>> in(k.sevenOne ? 8 : 6, std::vector<int32_t>(samples, 0));
    uint32_t seed = 12345;
    std::vector<double> phase;
    for (int f = 5; f <= 16; ++f) {
        seed = seed * 1664525u + 1013904223u;
        phase.push_back(double(seed >> 8) / double(1u << 24) * 2 * 3.14159265358979);
    }
    for (unsigned i = 0; i < samples; ++i) {
        double v = 0;
        for (int f = 5; f <= 16; ++f)
            v += std::sin(2 * 3.14159265358979 * f * double(i) / 48000 + phase[size_t(f - 5)]);
        in[0][i] = in[5][i] = int32_t(std::lround(5.0e5 * v));
    }
    const Encoded enc = EncodeAll(e, in, frame);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    const unsigned delay = e.Drv().ReportCodecDelay();
    EXPECT_EQ(delay, std::string(k.media) == "BD" ? 1024u : 480u);
    TempStream file(Container(enc), std::string(k.media) == "BD" ? ".ktlhd" : ".cpt");
    unsigned frames = 0;
    const auto out = Decode(file.path(), 9, frames);
    ASSERT_GT(frames, 50u);
    // Past the first frames, over 40 frames of signal; C in the first buffer, the LFE in the last.
    const size_t first = 6 * frame, count = 40 * frame;
    const int cLag = BestCorrelationLag(in[0], out[0], first, count, 0, 1200);
    const int lfeLag = BestCorrelationLag(in[5], out[8], first, count, 0, 1200);
    std::printf("%s: codec delay %u, C lag %d, LFE lag %d\n", k.name, delay, cLag, lfeLag);
    EXPECT_EQ(cLag, int(delay));
    EXPECT_NEAR(lfeLag, cLag, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, LfeTiming,
                         ::testing::Values(LfeTimingCase{"FiveOneBD", false, "BD"},
                                           LfeTimingCase{"FiveOneDVD", false, "DVDVideo"},
                                           LfeTimingCase{"SevenOneDVD", true, "DVDVideo"}),
                         [](const ::testing::TestParamInfo<LfeTimingCase>& i) {
                             return std::string(i.param.name);
                         });

// The 7.1 configuration of the XXCh tests with the given rows of the rear set's matrix.
std::string SevenOneConfig(const std::string& rows, const std::string& bitRate = "1509750") {
    return encbench::SevenOneConfig(rows, bitRate);
}

// The 7.1 input of the XXCh tests (the case's speakers, then Lsr and Rsr; 40 frames and 100
// samples of music at the given share of full scale) and its encode by e.
struct SevenOneRun {
    Layout l;
    std::vector<std::vector<int32_t>> in;
    Encoded enc;
};
SevenOneRun EncodeSevenOne(Encoder& e, const LossyCase& k, double scale) {
    std::vector<Speaker> all = k.speakers;
    all.push_back(kLsr);
    all.push_back(kRsr);
    SevenOneRun run{
        {k.name, k.rate, k.bits, {all}, Content::Music, 40 * k.frame + 100, k.frame, 0, scale, ""}, {}, {}};
    run.in = MakeInput(run.l);
    run.enc = EncodeAll(e, run.in, k.frame);
    return run;
}

// A 7.1 XXCh encode decoded whole: the core's five channels, then the XXCh set's Lsr and Rsr
// (input in speaker-bit order C, L, R, Ls, Rs, LFE, Lsr, Rsr) follow their inputs after the codec
// delay, every frame decodes, and the stream verifier passes the stream.
void ExpectSevenOneDecodesWhole(Encoder& e, const LossyCase& k, const Layout& l, const Encoded& enc,
                                const std::vector<std::vector<int32_t>>& in, unsigned frames) {
    const unsigned delay = e.Drv().ReportCodecDelay();
    TempStream file(Container(enc), k.ext);
    unsigned decodedFrames = 0;
    const auto out = Decode(file.path(), 7, decodedFrames);
    EXPECT_EQ(decodedFrames, frames);
    ExpectChannelsFollowTheirInputs(k, in, out, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {6, 5}, {7, 6}},
                                    l.samples, delay, size_t(frames) * k.frame);
    ExpectStreamVerifies(file.path());
}

// 7.1 on Blu-ray media: the rear surrounds in a channel set of their own (no down-mix) travel in
// XXCh inside the core substream, behind the 5.1 core. Every frame announces XXCh (EXT_AUDIO_ID
// 6, EXT_AUDIO 1); the tests' own reader walks its core, then from the next 32-bit boundary the
// XXCh frame header and its one channel set, recomputing both CRCs and checking every size
// field; the set carries the two rear channels with their speaker bits. Our decoder decodes the
// core's five channels and the set's two, which follow their inputs after the codec delay, and
// the stream verifier passes the stream.
TEST(EncodeDriverXXCh, SevenOneOnBluRayCarriesTheRearSurroundsInXXCh) {
    const LossyCase k{
        "SevenOne48k24BD", {kL, kR, kC, kLFE, kLs, kRs}, 48000, 24, 1509750, "BD", 2012, 512, ".ktlhd", 50};
    Encoder e;
    // A silent matrix: the set mixes into nothing, so it carries no down-mix.
    ASSERT_EQ(e.Configure(SevenOneConfig("Ls = 0.0 INF INF\nRs = 0.0 INF INF\n")), 0) << e.Error();
    ASSERT_TRUE(e.Cfg().Plan().m_Core.bXXCH);
    ASSERT_EQ(e.Cfg().m_nExtendedChannels, 2);
    const SevenOneRun run = EncodeSevenOne(e, k, 0.5);
    const Layout& l = run.l;
    const auto& in = run.in;
    const Encoded& enc = run.enc;
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    const unsigned frameBytes = unsigned(e.Cfg().Plan().m_Core.nOutBytesPerFrame);
    ASSERT_EQ(enc.stream.size() % frameBytes, 0u);
    const unsigned frames = unsigned(enc.stream.size() / frameBytes);
    for (unsigned f = 0; f < frames; ++f) {
        SCOPED_TRACE(f);
        const size_t at = size_t(f) * frameBytes;
        std::vector<uint8_t> bits;
        for (unsigned i = 0; i < frameBytes; ++i)
            for (int b = 7; b >= 0; --b)
                bits.push_back(uint8_t((enc.stream[at + i] >> b) & 1));
        const packtest::ReadFrame core = packtest::ReadCoreFrame(bits, 0);
        ASSERT_EQ(core.extId, 6);
        ASSERT_EQ(core.ext, 1);
        ASSERT_EQ(core.pchs + 1, 5);
        const size_t sync = (core.end + 31) / 32 * 32;
        packtest::ReadXXCh x;
        ASSERT_NO_THROW(x = packtest::ReadXXChFrame(bits, sync, core));
        EXPECT_EQ(x.headerBytes, 11); // 46 + 14 + 9 bits, then the CRC
        EXPECT_EQ(x.maskBits, 9);
        EXPECT_EQ(x.coreMask, 0x3Fu);
        ASSERT_EQ(x.sets, 1);
        EXPECT_EQ(x.set[0].channels, 2);
        EXPECT_EQ(x.set[0].mask, 0x180u);
        EXPECT_EQ(x.set[0].dmixPresent, 0);
        EXPECT_LE(x.end, size_t(8) * frameBytes);
    }
    ExpectSevenOneDecodesWhole(e, k, l, enc, in, frames);
    TempStream file(Container(enc), k.ext);
    // The stream information of every frame: eight channels, the pair mask of 7.1 (front pair 1,
    // centre and LFE 2, surrounds 4, the extension pair 8) and buffers labelled C L R Ls Rs Lsr
    // Rsr and the LFE.
    std::string log;
    unsigned informed = 0;
    streammaker::DecodeFrames(file.path(), 0, log, nullptr, [&](CKTLDecStream& s) {
        const CKTLDecEngine* first = s.GetFirstActiveAsset();
        const CDecLossyEngine& lossy = first != nullptr ? *first->m_pLossyEngine : s.LossyEngine();
        int channels = 0, rate = 0, bits = 0;
        unsigned pairs = 0, ms = 0;
        lossy.GetDecodeHeaderData(nullptr, channels, rate, bits, pairs, ms);
        EXPECT_EQ(channels, 8);
        EXPECT_EQ(pairs, 15u);
        EXPECT_EQ(lossy.GetChannelMask(), 15u);
        EXPECT_EQ(lossy.DeriveDecChMask(), 0x1BFu);
        ++informed;
    });
    EXPECT_EQ(informed, frames);
    // One changed byte inside the XXCh header of frame 3 (covered by its CRC): the verifier fails
    // the stream with the header's text and the extension's report.
    Encoded damaged = enc;
    {
        const size_t at = size_t(3) * frameBytes;
        std::vector<uint8_t> bits;
        for (unsigned i = 0; i < frameBytes; ++i)
            for (int b = 7; b >= 0; --b)
                bits.push_back(uint8_t((enc.stream[at + i] >> b) & 1));
        const packtest::ReadFrame core = packtest::ReadCoreFrame(bits, 0);
        const size_t sync = (core.end + 31) / 32 * 32 / 8;
        damaged.stream[at + sync + 6] ^= 0x10;
    }
    TempStream bad(Container(damaged), k.ext);
    const VerifyRun failed = RunStreamVerify(bad.path());
    EXPECT_NE(failed.status, 0) << failed.out;
    EXPECT_NE(failed.out.find("Error with XXCh header CRC!"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("Error found in XXCH extension for frame"), std::string::npos) << failed.out;
}

// 7.1 on Blu-ray media at 2046 kb/s: the core is capped at 1536 kb/s (2012 bytes, no extension
// announced in its header) and the rear surrounds travel in XXCh as a component of the extension
// substream that follows each core frame. The frame is 2046000 x 512 / 48000 / 8 = 2728 bytes
// (292 kb/s per channel: no XBR). The tests' own reader walks each core frame, the substream
// header (sync, sizes) and from its end the XXCh frame header and its one set, recomputing both
// CRCs. Our decoder decodes all seven channels after the codec delay; the verifier passes.
TEST(EncodeDriverXXCh, SevenOneAboveTheCappedCoreCarriesXXChInTheExtensionSubstream) {
    const LossyCase k{"SevenOne48k24BD2046",
                      {kL, kR, kC, kLFE, kLs, kRs},
                      48000,
                      24,
                      2046000,
                      "BD",
                      2728,
                      512,
                      ".ktlhd",
                      50};
    Encoder e;
    ASSERT_EQ(e.Configure(SevenOneConfig("Ls = 0.0 INF INF\nRs = 0.0 INF INF\n", "2046000")), 0) << e.Error();
    ASSERT_TRUE(e.Cfg().Plan().m_Core.bXXCH);
    ASSERT_EQ(e.Cfg().Plan().m_Core.nCoreParts, 2);
    const SevenOneRun run = EncodeSevenOne(e, k, 0.5);
    const Layout& l = run.l;
    const auto& in = run.in;
    const Encoded& enc = run.enc;
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    size_t pos = 0;
    unsigned frames = 0;
    size_t xxchAt3 = 0; // byte offset of frame 3's XXCh frame header
    while (pos < enc.stream.size()) {
        SCOPED_TRACE(frames);
        ASSERT_LE(pos + 2012 + 16, enc.stream.size());
        std::vector<uint8_t> bits;
        for (size_t i = pos; i < enc.stream.size(); ++i)
            for (int b = 7; b >= 0; --b)
                bits.push_back(uint8_t((enc.stream[i] >> b) & 1));
        const packtest::ReadFrame core = packtest::ReadCoreFrame(bits, 0);
        ASSERT_EQ(core.fsize + 1, 2012);
        EXPECT_EQ(core.ext, 0);
        EXPECT_EQ(core.pchs + 1, 5);
        const size_t ss = pos + 2012;
        ASSERT_EQ(BE32(enc.stream, ss), 0x64582025u);
        Bits r{enc.stream, ss * 8 + 32 + 8 + 2};
        const bool wide = r.Get(1) != 0;
        const size_t header = r.Get(wide ? 12 : 8) + 1;
        const size_t size = r.Get(wide ? 20 : 16) + 1;
        EXPECT_EQ(2012 + size, size_t(k.frameBytes));
        packtest::ReadXXCh x;
        ASSERT_NO_THROW(x = packtest::ReadXXChFrame(bits, (2012 + header) * 8, core));
        EXPECT_EQ(x.headerBytes, 11);
        EXPECT_EQ(x.coreMask, 0x3Fu);
        ASSERT_EQ(x.sets, 1);
        EXPECT_EQ(x.set[0].channels, 2);
        EXPECT_EQ(x.set[0].mask, 0x180u);
        EXPECT_LE(x.end, (2012 + size) * 8);
        if (frames == 3) xxchAt3 = pos + 2012 + header;
        pos += 2012 + size;
        ++frames;
    }
    ExpectSevenOneDecodesWhole(e, k, l, enc, in, frames);
    // One changed byte inside the XXCh header of frame 3 (its byte 6 of 11, covered by the XXCh
    // header CRC and not by the substream header's): the verifier fails the stream with the XXCh
    // header's text and the extension's report.
    ASSERT_GT(frames, 3u);
    ASSERT_NE(xxchAt3, 0u);
    Encoded damaged = enc;
    damaged.stream[xxchAt3 + 6] ^= 0x10;
    TempStream bad(Container(damaged), k.ext);
    const VerifyRun failed = RunStreamVerify(bad.path());
    EXPECT_NE(failed.status, 0) << failed.out;
    EXPECT_NE(failed.out.find("Error with XXCh header CRC!"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("Error found in XXCH extension for frame"), std::string::npos) << failed.out;
}

// 7.1 on Blu-ray media at 3018 kb/s (431 kb/s per channel): the core stays capped at 2012 bytes,
// the rear surrounds travel in XXCh in the first extension slot and XBR fills the second, the
// rest of each 4024-byte frame (3018000 x 512 / 48000 / 8). Each substream header declares both
// components and their sizes fill the frame. Our decoder decodes all seven channels, the verifier
// passes the stream, and against the same input coded at 2046 kb/s (the same capped core, no
// XBR) every core channel comes out nearer its input.
TEST(EncodeDriverXXCh, SevenOneWithXbrBesideTheXXChSlotDecodesNearerThanTheCappedCore) {
    auto run = [](const char* rate, const LossyCase& k, Encoder& e) {
        EXPECT_EQ(e.Configure(SevenOneConfig("Ls = 0.0 INF INF\nRs = 0.0 INF INF\n", rate)), 0) << e.Error();
        return EncodeSevenOne(e, k, 0.5);
    };
    const LossyCase plain{"SevenOne48k24BD2046",
                          {kL, kR, kC, kLFE, kLs, kRs},
                          48000,
                          24,
                          2046000,
                          "BD",
                          2728,
                          512,
                          ".ktlhd",
                          50};
    const LossyCase k{"SevenOne48k24BD3018",
                      {kL, kR, kC, kLFE, kLs, kRs},
                      48000,
                      24,
                      3018000,
                      "BD",
                      4024,
                      512,
                      ".ktlhd",
                      50};
    Encoder e;
    const SevenOneRun withXbr = run("3018000", k, e);
    ASSERT_NE(e.Cfg().Plan().m_Core.nXBRSlot, 0);
    ASSERT_EQ(e.Cfg().Plan().m_Core.nCoreParts, 2);
    const Encoded& enc = withXbr.enc;
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    size_t pos = 0;
    unsigned frames = 0;
    while (pos < enc.stream.size()) {
        SCOPED_TRACE(frames);
        ASSERT_LE(pos + 2012 + 16, enc.stream.size());
        std::vector<uint8_t> bits;
        for (size_t i = pos; i < pos + 2012; ++i)
            for (int b = 7; b >= 0; --b)
                bits.push_back(uint8_t((enc.stream[i] >> b) & 1));
        const packtest::ReadFrame core = packtest::ReadCoreFrame(bits, 0);
        ASSERT_EQ(core.fsize + 1, 2012);
        EXPECT_EQ(core.ext, 0);
        const size_t ss = pos + 2012;
        ASSERT_EQ(BE32(enc.stream, ss), 0x64582025u);
        Bits r{enc.stream, ss * 8 + 32 + 8 + 2};
        const bool wide = r.Get(1) != 0;
        r.Get(wide ? 12 : 8);
        const size_t size = r.Get(wide ? 20 : 16) + 1;
        EXPECT_EQ(2012 + size, size_t(k.frameBytes));
        pos += 2012 + size;
        ++frames;
    }
    ASSERT_GT(frames, 10u);
    ExpectSevenOneDecodesWhole(e, k, withXbr.l, enc, withXbr.in, frames);
    Encoder p;
    const SevenOneRun without = run("2046000", plain, p);
    ASSERT_EQ(p.Cfg().Plan().m_Core.nXBRSlot, 0);
    ASSERT_FALSE(without.enc.stream.empty()) << p.Error();
    unsigned plainFrames = 0, xbrFrames = 0;
    TempStream a(Container(enc), k.ext), b(Container(without.enc), plain.ext);
    const auto outXbr = Decode(a.path(), 7, xbrFrames);
    const auto outPlain = Decode(b.path(), 7, plainFrames);
    const unsigned delay = e.Drv().ReportCodecDelay();
    ASSERT_EQ(delay, p.Drv().ReportCodecDelay());
    for (unsigned c = 0; c < 5; ++c) {
        const double x = DelayedSnr(withXbr.in[c], outXbr[c], withXbr.l.samples, delay, k.bits);
        const double y = DelayedSnr(without.in[c], outPlain[c], without.l.samples, delay, k.bits);
        std::printf("channel %u: SNR %.1f dB with XBR, %.1f dB with the capped core alone\n", c, x, y);
        EXPECT_GT(x, y) << "channel " << c;
    }
}

// The XXCh frame of every frame of a 7.1 encode, read by the tests' own reader (both CRCs
// recomputed): inside the core substream from the first 32-bit boundary after the core, or, in
// the extension substream, from the end of the substream header that follows each core frame of
// coreBytes bytes.
std::vector<packtest::ReadXXCh> ReadXXChOfEveryFrame(const Bytes& stream, bool inCore, unsigned frameBytes,
                                                     unsigned coreBytes) {
    std::vector<packtest::ReadXXCh> all;
    size_t pos = 0;
    while (pos < stream.size()) {
        SCOPED_TRACE(all.size());
        std::vector<uint8_t> bits;
        for (size_t i = pos; i < std::min(stream.size(), pos + frameBytes); ++i)
            for (int b = 7; b >= 0; --b)
                bits.push_back(uint8_t((stream[i] >> b) & 1));
        const packtest::ReadFrame core = packtest::ReadCoreFrame(bits, 0);
        size_t at = (core.end + 31) / 32 * 32;
        size_t size = frameBytes;
        if (!inCore) {
            EXPECT_EQ(core.ext, 0);
            EXPECT_EQ(BE32(stream, pos + coreBytes), 0x64582025u);
            Bits r{stream, (pos + coreBytes) * 8 + 32 + 8 + 2};
            const bool wide = r.Get(1) != 0;
            const size_t header = r.Get(wide ? 12 : 8) + 1;
            size = coreBytes + r.Get(wide ? 20 : 16) + 1;
            at = (coreBytes + header) * 8;
        } else {
            EXPECT_EQ(core.extId, 6);
            EXPECT_EQ(core.ext, 1);
        }
        packtest::ReadXXCh x;
        try {
            x = packtest::ReadXXChFrame(bits, at, core);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "frame " << all.size() << ": " << error.what();
            return all;
        }
        EXPECT_LE(x.end, size * 8);
        all.push_back(x);
        pos += size;
    }
    return all;
}

// 7.1 on Blu-ray media with the rear surrounds mixed into the surrounds at -3 dB (an embedded
// down-mix), with XXCh inside the core substream (1509.75 kbit/s) and in its own slot of the
// extension substream behind the capped core (2046 kbit/s, frames of 2728 bytes): the core
// carries the mix, so a core-only decode plays Ls + 0.708 Lsr and Rs + 0.708 Rsr, and the XXCh
// set header carries the down-mix rows: each rear channel's mask holds its surround's speaker bit
// and one 7-bit code. A whole decode takes the mix out again: Ls, Rs, Lsr and Rsr each follow
// their own input, and the stream verifier passes the stream.
struct EmbeddedMixCase {
    const char* name;
    const char* bitRate;
    unsigned frameBytes;
    bool inCore;
};
class EmbeddedRearMix : public ::testing::TestWithParam<EmbeddedMixCase> {};

TEST_P(EmbeddedRearMix, TheCoreCarriesTheMixAndTheWholeDecodeUndoesIt) {
    const EmbeddedMixCase& m = GetParam();
    const LossyCase k{m.name,
                      {kL, kR, kC, kLFE, kLs, kRs},
                      48000,
                      24,
                      std::stoi(m.bitRate),
                      "BD",
                      m.frameBytes,
                      512,
                      ".ktlhd",
                      45};
    Encoder e;
    ASSERT_EQ(e.Configure(SevenOneConfig("Ls = 0.0 3.0 INF\nRs = 0.0 INF 3.0\n", m.bitRate)), 0) << e.Error();
    ASSERT_TRUE(e.Cfg().Plan().m_Core.bXXCH);
    ASSERT_EQ(e.Cfg().Plan().m_Core.nCoreParts >= 2, !m.inCore);
    ASSERT_TRUE(e.Cfg().m_ChSetObjs[1]->GetDownMixEmbeddedFlag());
    ASSERT_TRUE(e.Cfg().m_ChSetObjs[1]->GetHierChSetFlag());
    // Quiet enough that the mixed surrounds stay inside 24 bits.
    const SevenOneRun run = EncodeSevenOne(e, k, 0.3);
    const Layout& l = run.l;
    const auto& in = run.in;
    const Encoded& enc = run.enc;
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    const auto xxch =
        ReadXXChOfEveryFrame(enc.stream, m.inCore, m.frameBytes, m.inCore ? m.frameBytes : 2012);
    const unsigned frames = unsigned(xxch.size());
    ASSERT_GT(frames, 30u);
    for (unsigned f = 0; f < frames; ++f) {
        SCOPED_TRACE(f);
        ASSERT_EQ(xxch[f].sets, 1);
        const packtest::ReadXXChSet& set = xxch[f].set[0];
        EXPECT_EQ(set.channels, 2);
        ASSERT_EQ(set.dmixPresent, 1);
        EXPECT_EQ(set.dmixEmbedded, 1);
        ASSERT_EQ(set.dmixMask.size(), 2u);
        EXPECT_EQ(set.dmixMask[0], 0x8u);  // Lsr into Ls
        EXPECT_EQ(set.dmixMask[1], 0x10u); // Rsr into Rs
        ASSERT_EQ(set.dmixCodes[0].size(), 1u);
        ASSERT_EQ(set.dmixCodes[1].size(), 1u);
        EXPECT_EQ(set.dmixCodes[0][0], set.dmixCodes[1][0]);
        EXPECT_NE(set.dmixCodes[0][0] & 0x3F, 0);
    }
    const unsigned delay = e.Drv().ReportCodecDelay();
    TempStream file(Container(enc), k.ext);
    // Input in speaker-bit order C, L, R, Ls, Rs, LFE, Lsr, Rsr.
    const double g = std::pow(10.0, -3.0 / 20.0);
    // The core alone (stream mode 1: only the core, no extension searched; with XXCh in the
    // extension substream, mode 2: only the core substream): the surrounds with the rear
    // surrounds mixed in.
    std::string log;
    const unsigned mode = m.inCore ? 1 : 2;
    const auto coreFrames = streammaker::DecodeFrames(file.path(), 5, log, nullptr, {},
                                                      [mode](CKTLDecStream& d) { d.SetStreamMode(mode); });
    ASSERT_EQ(coreFrames.size(), size_t(frames));
    for (unsigned s = 0; s < 2; ++s) {
        std::vector<int32_t> decoded, mixed(in[3 + s].size());
        for (const auto& frame : coreFrames)
            decoded.insert(decoded.end(), frame[3 + s].begin(), frame[3 + s].end());
        for (size_t i = 0; i < mixed.size(); ++i)
            mixed[i] = int32_t(std::lround(in[3 + s][i] + g * in[6 + s][i]));
        const double withMix = DelayedSnr(mixed, decoded, l.samples, delay, k.bits);
        const double alone = DelayedSnr(in[3 + s], decoded, l.samples, delay, k.bits);
        std::printf(
            "%s core only, surround %u: SNR %.1f dB against the mix, %.1f dB against the surround alone\n",
            k.name, s, withMix, alone);
        EXPECT_GT(withMix, k.minSnr);
        EXPECT_LT(alone, 10.0);
    }
    // The decoder's core-only option gives the same core with the mix kept, and no rear channels,
    // also when the rear channels travel in an extension substream after each core frame.
    CKTLDecConfig coreOnly;
    coreOnly.SetSpecialDecodeMode(KTLDEC_SPECIAL_ONLY_CORE, true);
    const auto optionFrames = streammaker::DecodeFrames(file.path(), 7, log, &coreOnly);
    ASSERT_EQ(optionFrames.size(), size_t(frames));
    for (size_t f = 0; f < optionFrames.size(); ++f) {
        for (unsigned c = 0; c < 5; ++c)
            ASSERT_EQ(optionFrames[f][c], coreFrames[f][c]) << f << " " << c;
        for (unsigned c = 5; c < 7; ++c)
            for (int32_t v : optionFrames[f][c])
                ASSERT_EQ(v, 0) << f << " " << c;
    }
    // The whole decode: the core's five channels, then the XXCh set's Lsr and Rsr, each against
    // its own input.
    unsigned decodedFrames = 0;
    const auto out = Decode(file.path(), 7, decodedFrames);
    ASSERT_EQ(decodedFrames, frames);
    ExpectChannelsFollowTheirInputs(k, in, out, {{3, 3}, {4, 4}, {6, 5}, {7, 6}}, l.samples, delay,
                                    size_t(frames) * k.frame);
    ExpectStreamVerifies(file.path());
}

INSTANTIATE_TEST_SUITE_P(Table, EmbeddedRearMix,
                         ::testing::Values(EmbeddedMixCase{"InTheCoreSubstream", "1509750", 2012, true},
                                           EmbeddedMixCase{"InItsOwnSlot", "2046000", 2728, false}),
                         [](const ::testing::TestParamInfo<EmbeddedMixCase>& i) {
                             return std::string(i.param.name);
                         });

// Streams whose core frames are each followed by an extension substream: 7.1 with XXCh in its own
// extension slot, 7.1 with XBR beside that slot, and 5.1 lossless with a core. Asked for the core
// alone (the core-only option, or stream mode 1), the decoder skips each extension substream and
// decodes every frame; each frame's channels equal, sample for sample, those of the decode of the
// core substream alone (stream mode 2), in which the extension substream is not decoded either.
struct CoreBeforeSubStreamCase {
    const char* name;
    std::function<Encoded(Encoder&)> encode;
};

// The checks of the table below on one file.
void ExpectCoreOnlyDecodesAsTheCoreSubstream(const TempStream& file) {
    const unsigned channels = 9;
    std::string log;
    const auto whole = streammaker::DecodeFrames(file.path(), channels, log);
    const size_t frames = whole.size();
    ASSERT_GT(frames, 15u);
    auto withMode = [&](unsigned mode) {
        return streammaker::DecodeFrames(file.path(), channels, log, nullptr, {},
                                         [mode](CKTLDecStream& d) { d.SetStreamMode(mode); });
    };
    const auto coreSubStream = withMode(2);
    ASSERT_EQ(coreSubStream.size(), frames) << log;
    // The core carries the signal: a frame in the middle is not silent.
    const auto& middle = coreSubStream[frames / 2][0];
    ASSERT_NE(std::count(middle.begin(), middle.end(), 0), std::ptrdiff_t(middle.size()));
    // The extension substream changes the whole decode, so a mode that decoded it would show.
    EXPECT_NE(whole, coreSubStream);
    CKTLDecConfig coreOnly;
    coreOnly.SetSpecialDecodeMode(KTLDEC_SPECIAL_ONLY_CORE, true);
    const auto option = streammaker::DecodeFrames(file.path(), channels, log, &coreOnly);
    const auto modeOne = withMode(1);
    for (const auto* decoded : {&option, &modeOne}) {
        SCOPED_TRACE(decoded == &option ? "core-only option" : "stream mode 1");
        ASSERT_EQ(decoded->size(), frames) << log;
        for (size_t f = 0; f < frames; ++f)
            for (unsigned c = 0; c < channels; ++c)
                ASSERT_EQ((*decoded)[f][c], coreSubStream[f][c]) << "frame " << f << " channel " << c;
    }
}

// The 7.1 encode of the XXCh tests (rear surrounds in a set without a down-mix) at a bit rate
// whose core frames take the given bytes.
std::function<Encoded(Encoder&)> SevenOneAt(const char* bitRate, unsigned frameBytes) {
    return [bitRate, frameBytes](Encoder& e) {
        const LossyCase k{"SevenOne",
                          {kL, kR, kC, kLFE, kLs, kRs},
                          48000,
                          24,
                          std::stoi(bitRate),
                          "BD",
                          frameBytes,
                          512,
                          ".ktlhd",
                          50};
        EXPECT_EQ(e.Configure(SevenOneConfig("Ls = 0.0 INF INF\nRs = 0.0 INF INF\n", bitRate)), 0)
            << e.Error();
        return EncodeSevenOne(e, k, 0.5).enc;
    };
}

class CoreBeforeSubStream : public ::testing::TestWithParam<CoreBeforeSubStreamCase> {};

TEST_P(CoreBeforeSubStream, CoreOnlyDecodesEveryFrameAsTheCoreSubstream) {
    Encoder e;
    const Encoded enc = GetParam().encode(e);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    // In the container and as a bare stream file.
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "stream file" : "container");
        ExpectCoreOnlyDecodesAsTheCoreSubstream(raw ? TempStream(enc.stream, ".ktl")
                                                    : TempStream(Container(enc), ".ktlhd"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CoreBeforeSubStream,
    ::testing::Values(
        CoreBeforeSubStreamCase{"SevenOneXXChSlot", SevenOneAt("2046000", 2728)},
        CoreBeforeSubStreamCase{"SevenOneXbr", SevenOneAt("3018000", 4024)},
        CoreBeforeSubStreamCase{
            "FiveOneLosslessWithCore",
            [](Encoder& e) {
                const CoreLosslessCase k{
                    "FiveOneLosslessWithCore", 48000, 24, 1509750, k51Ordered, 20 * 512 + 77};
                EXPECT_EQ(e.Configure(CoreLosslessConfig(k, 512, 1024)), 0) << e.Error();
                return EncodeAll(e, CoreMusic(k), 512);
            }},
        // Stereo 96/24 on Blu-ray at 2304 kbit/s: the core is capped at 2012 bytes a frame and
        // X96 travels in the extension substream behind it.
        CoreBeforeSubStreamCase{
            "StereoX96InTheExtensionSubstream",
            [](Encoder& e) {
                const LossyCase k{"StereoX96", {kL, kR}, 96000, 24, 2304000, "BD", 3072, 1024, ".ktlhd", 0};
                EXPECT_EQ(e.Configure(LossyConfig(k)), 0) << e.Error();
                const Layout l{
                    k.name, k.rate, k.bits, {k.speakers}, Content::Music, 24 * k.frame + 100, k.frame,
                    0,      0.5,    ""};
                Encoded enc = EncodeAll(e, MakeInput(l), k.frame);
                // Every frame: the capped core, then the extension substream's
                // sync, to the frame's 2304000 x 1024 / 96000 / 8 bytes.
                EXPECT_EQ(enc.stream.size() % k.frameBytes, 0u);
                for (size_t f = 0; f + k.frameBytes <= enc.stream.size(); f += k.frameBytes)
                    EXPECT_EQ(streambits::BE32(enc.stream, f + 2012), 0x64582025u) << f;
                return enc;
            }}),
    [](const ::testing::TestParamInfo<CoreBeforeSubStreamCase>& i) { return std::string(i.param.name); });

// 6.1 on Blu-ray media with the centre surround in a channel set of its own (a matrix of its own
// into both surrounds at -3 dB; the legacy ES matrix would ask for XCh): XXCh with one channel
// whose down-mix is in the core.
TEST(EncodeDriverXXCh, SixOneOnBluRayCarriesTheCentreSurroundInXXCh) {
    const LossyCase k{"SixOne48k24BD",
                      {kEsL, kEsR, kEsC, kEsLFE, kEsLs, kEsRs, kEsCs},
                      48000,
                      24,
                      1509750,
                      "BD",
                      2012,
                      512,
                      ".ktlhd",
                      45};
    std::string config = SixOneConfig(k);
    config.replace(config.find("KTLES_LEGACY_DM_MATRIX"), 22, "Back");
    config.replace(config.find("BEGIN PACKAGE"), 13,
                   "BEGIN MATRIX Back\nINPUT es\nl = 0.0 INF\nr = 0.0 INF\nc = 0.0 INF\nlfe = 0.0 INF\n"
                   "sl = 0.0 3.0\nsr = 0.0 3.0\nEND MATRIX\nBEGIN PACKAGE");
    Encoder e;
    ASSERT_EQ(e.Configure(config), 0) << e.Error();
    ASSERT_TRUE(e.Cfg().Plan().m_Core.bXXCH);
    const Layout l{k.name, k.rate, k.bits, {k.speakers}, Content::Music, 30 * k.frame + 100, k.frame,
                   0,      0.3,    ""};
    const auto in = MakeInput(l);
    const Encoded enc = EncodeAll(e, in, k.frame);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    const unsigned frameBytes = unsigned(e.Cfg().Plan().m_Core.nOutBytesPerFrame);
    const unsigned frames = unsigned(enc.stream.size() / frameBytes);
    for (unsigned f = 0; f < frames; ++f) {
        SCOPED_TRACE(f);
        std::vector<uint8_t> bits;
        for (unsigned i = 0; i < frameBytes; ++i)
            for (int b = 7; b >= 0; --b)
                bits.push_back(uint8_t((enc.stream[size_t(f) * frameBytes + i] >> b) & 1));
        const packtest::ReadFrame core = packtest::ReadCoreFrame(bits, 0);
        ASSERT_EQ(core.extId, 6);
        packtest::ReadXXCh x;
        ASSERT_NO_THROW(x = packtest::ReadXXChFrame(bits, (core.end + 31) / 32 * 32, core));
        EXPECT_EQ(x.maskBits, 7);
        ASSERT_EQ(x.set[0].channels, 1);
        EXPECT_EQ(x.set[0].mask, 0x40u);
        ASSERT_EQ(x.set[0].dmixPresent, 1);
        EXPECT_EQ(x.set[0].dmixMask[0], 0x18u); // into Ls and Rs
    }
    const unsigned delay = e.Drv().ReportCodecDelay();
    TempStream file(Container(enc), k.ext);
    unsigned decodedFrames = 0;
    const auto out = Decode(file.path(), 6, decodedFrames);
    ASSERT_EQ(decodedFrames, frames);
    // Input in speaker-bit order C, L, R, Ls, Rs, LFE, Cs.
    const double g = std::pow(10.0, -3.0 / 20.0);
    for (unsigned s = 0; s < 2; ++s) {
        std::vector<int32_t> mixed(in[3 + s].size());
        for (size_t i = 0; i < mixed.size(); ++i)
            mixed[i] = int32_t(std::lround(in[3 + s][i] + g * in[6][i]));
        const double withMix = DelayedSnr(mixed, out[3 + s], l.samples, delay, k.bits);
        const double alone = DelayedSnr(in[3 + s], out[3 + s], l.samples, delay, k.bits);
        std::printf("%s surround %u: SNR %.1f dB against the surround alone, %.1f dB against the mix\n",
                    k.name, s, alone, withMix);
        // The decoder undoes the embedded down-mix: the surrounds come back without the centre
        // surround.
        EXPECT_GT(alone, k.minSnr);
        EXPECT_LT(withMix, 10.0);
    }
}

// Without a hierarchical set whose down-mix is embedded the ES down-mix only resets the
// lossless-average scale flag and code and returns 1; the samples stay as they were.
TEST(EncodeDriverXXCh, TheESDownMixWithoutAnEmbeddedSetOnlyResetsTheScale) {
    Encoder e;
    ASSERT_EQ(e.Configure(SevenOneConfig("Ls = 0.0 INF INF\nRs = 0.0 INF INF\n")), 0) << e.Error();
    CKTLEncTimeDProc& d = e.Drv();
    ASSERT_EQ(d.GetHighHierChSetWithESDownMix(), -1);
    d.InitAllSamplesForLossyDownMix();
    ASSERT_EQ(d.m_ESPlanes.size(), 8u);
    for (size_t r = 0; r < 8; ++r)
        for (int i = 0; i < 512; ++i)
            d.m_ESPlanes[r][i] = float(1000 * int(r) + i);
    d.m_bLLAvgESScale = true;
    d.m_nLLAvgESScaleIndex = 77;
    bool ok = false;
    EXPECT_EQ(d.ESDownMixingXXCh(512, 0, ok), 1);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(d.m_bLLAvgESScale);
    EXPECT_EQ(d.m_nLLAvgESScaleIndex, 240u);
    for (size_t r = 0; r < 8; ++r)
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ(d.m_ESPlanes[r][i], float(1000 * int(r) + i)) << r << " " << i;
}

// A rear surround at full scale mixed into a surround at full scale leaves 24 bits: the scaling
// of the primary channels clips and reports it. At frame counter 94 of 512-sample frames at
// 48 kHz that is second 1 (94 x 512 / 48000 = 1.003): three warnings, then the coded 0x20000.
TEST(EncodeDriverXXCh, ASaturatingESDownMixIsReportedWithItsSecond) {
    Encoder e;
    ASSERT_EQ(e.Configure(SevenOneConfig("Ls = 0.0 3.0 INF\nRs = 0.0 INF 3.0\n")), 0) << e.Error();
    CKTLEncTimeDProc& d = e.Drv();
    ASSERT_EQ(d.GetHighHierChSetWithESDownMix(), 1);
    EXPECT_EQ(d.GetPrevHierChSetIndex(e.Cfg().m_ChSetObjs[1]), 0);
    EXPECT_EQ(d.GetNumChInPrevHierChSet(e.Cfg().m_ChSetObjs[1]), 6);
    EXPECT_EQ(d.GetChIndexFromChSet(e.Cfg().m_ChSetObjs[1], 1), 7);
    EXPECT_EQ(d.GetChIndexFromChSet(e.Cfg().m_ChSetObjs[1], 2), -1);
    EXPECT_EQ(d.GetChIndexFromChSet(nullptr, 0), -1);
    d.InitAllSamplesForLossyDownMix();
    for (size_t r = 0; r < 8; ++r)
        for (int i = 0; i < 512; ++i)
            d.m_ESPlanes[r][i] = r == 3 || r == 6 ? 8388607.0f : 0.0f;
    bool ok = true;
    EXPECT_EQ(d.ESDownMixingXXCh(512, 0, ok), 1);
    EXPECT_FALSE(ok);
    EXPECT_EQ(d.m_ESPlanes[3][0], 8388607.0f); // clipped to 24 bits
    e.warnings.clear();
    e.codes.clear();
    d.ReportESDownMixSaturation(94);
    EXPECT_TRUE(e.Cfg().m_bDownMixSaturated);
    ASSERT_EQ(e.warnings.size(), 4u);
    EXPECT_NE(e.warnings[0].find("Saturation in ES down-mix at 1 seconds."), std::string::npos)
        << e.warnings[0];
    EXPECT_NE(e.warnings[1].find("However the decoder will have saturated outputs."), std::string::npos);
    EXPECT_NE(
        e.warnings[2].find("If this is NOT your intent, consider reducing the overall ES down-mix level."),
        std::string::npos);
    EXPECT_EQ(e.codes[3], 0x20000u);
    EXPECT_NE(e.warnings[3].find("Saturation in ES down-mix"), std::string::npos);
}

// The Rev2 AUX block of a broadcast 6.1 ES encode: a dialogue normalisation of -20 dB makes
// every frame carry one with broadcast metadata, before the XCh channel. Read by hand from the
// frame's bytes: sync, 7-bit size, ES flag 0, then broadcast present 1, DRC 0, dialogue
// normalisation 1, zero bits to the chunk's next byte and the 5-bit value. With broadcast
// decoding ("--BCastDecode") the stream decoder's report gives exactly those fields on standard
// error; without it nothing. The stream verifies and down-mixes as its full decode gives it.
// (A 5.1 broadcast encode with the block is refused by the core's budget check, which counts the
// block against a budget it was already taken from; the 6.1 frame's XCh channel is checked
// against its own budget instead.)
TEST(EncodeDriverCoreRev2Aux, BroadcastDialogueNormalisationIsReportedByTheDecoder) {
    const LossyCase k{"SixOne48k24Broadcast",
                      {kEsL, kEsR, kEsC, kEsLFE, kEsLs, kEsRs, kEsCs},
                      48000,
                      24,
                      1509750,
                      "BROADCAST",
                      4064,
                      1024,
                      ".cpt",
                      55};
    std::string config = SixOneConfig(k);
    config.replace(config.find("END PACKAGE"), 11, "    DIALOGNORM = -20\nEND PACKAGE");
    Encoder e;
    ASSERT_EQ(e.Configure(config), 0) << e.Error();
    const Layout l{k.name, k.rate, k.bits, {k.speakers}, Content::Music, 8 * k.frame + 100, k.frame,
                   0,      0.4,    ""};
    const Encoded enc = EncodeAll(e, MakeInput(l), k.frame);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    ASSERT_EQ(enc.stream.size() % k.frameBytes, 0u);
    const unsigned frames = unsigned(enc.stream.size() / k.frameBytes);
    std::vector<std::string> want;
    for (unsigned f = 0; f < frames; ++f) {
        const size_t at = ChunkAt(enc.stream, size_t(f) * k.frameBytes, k.frameBytes, 0x7004C070u);
        ASSERT_NE(at, 0u) << "frame " << f;
        const uint8_t b4 = enc.stream[at + 4], b5 = enc.stream[at + 5];
        EXPECT_EQ(b4 & 1, 0) << "ES flag, frame " << f;
        EXPECT_EQ(b5 >> 5, 0b101) << "broadcast, DRC and dialogue-normalisation flags, frame " << f;
        const int dialnorm = enc.stream[at + 6] >> 3;
        want.push_back(
            "\nStart BCast Rev2AUX\n\tm_bBCastMetadataPresent = true\n\tm_bDRCMetadataPresent = false\n"
            "\tm_bDialNormMetadata = true\n\tm_nDynDialNorm = " +
            std::to_string(dialnorm) + "\nEnd BCast Rev2AUX\n\n");
    }
    TempStream file(Container(enc), k.ext);
    for (const bool bcast : {false, true}) {
        SCOPED_TRACE(bcast ? "--BCastDecode" : "no option");
        CKTLDecConfig options;
        if (bcast) {
            testing::internal::CaptureStdout();
            EXPECT_TRUE(KTLDecParseCmdLine("--BCastDecode", &options));
            testing::internal::GetCapturedStdout();
        }
        std::vector<std::string> reports;
        std::string out;
        const auto decoded = streammaker::DecodeFrames(file.path(), 1, out, &options, [&](CKTLDecStream& s) {
            testing::internal::CaptureStderr();
            const bool written = s.DumpBCastRev2Aux();
            reports.push_back(testing::internal::GetCapturedStderr());
            EXPECT_EQ(written, bcast);
        });
        ASSERT_EQ(decoded.size(), frames);
        ASSERT_EQ(reports.size(), frames);
        for (unsigned f = 0; f < frames; ++f)
            EXPECT_EQ(reports[f], bcast ? want[f] : "") << "frame " << f;
    }
    ExpectStreamVerifies(file.path());
    dmixref::ExpectStereoDownMixOfTheFullDecode(file.path(), 1);
}

} // namespace

namespace {

// What our core decoder reads of one core frame's dynamic range: the header's DYNF, the DYNRNG
// gain of its (single) subframe, and the broadcast DRC bytes of its Rev2 AUX block.
struct FrameRange {
    int dynf = 0;
    float gain = 0.0f;
    bool drc = false;
    int codes[4] = {};
};

std::vector<FrameRange> DecodeFrameRanges(const Bytes& stream, unsigned frameBytes) {
    std::vector<FrameRange> out;
    CFrame decoder;
    decoder.SetDecodeMode(DECMODE_LOSSLESS, true);
    decoder.m_bBCastMetadataEnabled = true;
    for (size_t at = 0; at + frameBytes <= stream.size(); at += frameBytes) {
        std::vector<uint32_t> words(frameBytes / 4 + 2, 0);
        for (unsigned i = 0; i < frameBytes; ++i)
            words[i / 4] |= uint32_t(uint8_t(stream[at + i])) << (24 - 8 * (i % 4));
        decoder.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
        decoder.m_FrameBuffer.m_bInSync = true;
        EXPECT_EQ(decoder.DecodeCoreFrame(int(out.size())), 0) << out.size();
        FrameRange r;
        r.dynf = decoder.m_Hdr.nDYNF;
        r.gain = decoder.m_Sub.fDynRange;
        r.drc = decoder.m_bDRCMetadataPresent;
        for (int t = 0; t < 4; ++t)
            r.codes[t] = decoder.m_nDRCCodes[0][t];
        out.push_back(r);
    }
    return out;
}

float RangeGain(int code) {
    return float(kCoreDynamicRangeGain[code]);
}

std::string WithLossyItems(std::string config, const std::string& items) {
    const std::string bitrate = "        BITRATE = ";
    config.insert(config.find(bitrate), items);
    return config;
}

// A lossy encode of `frames` frames of silence with the given LOSSY lines; the stream is empty
// when the configuration or the encode fails (the test reports e.Error()).
Encoded EncodeSilence(Encoder& e, const LossyCase& k, const std::string& items, unsigned frames) {
    if (e.Configure(WithLossyItems(LossyConfig(k), items)) != 0) return {};
    const Layout l{"s", k.rate, k.bits, {k.speakers}, Content::Silence, frames * k.frame, k.frame,
                   0,   1.0,    ""};
    return EncodeAll(e, MakeInput(l), k.frame);
}

// ENABLE_DRC on Blu-ray media: every frame's subframe carries the level code of the input
// measured two frames before (512-sample frames), the first two the codes the rings start with
// (127); silence measures 255. Without ENABLE_DRC the frames carry no code.
TEST(EncodeDriverDRC, SilenceOnBluRayCarriesTheRingDelay) {
    for (bool drc : {true, false}) {
        SCOPED_TRACE(drc ? "ENABLE_DRC" : "no DRC");
        const LossyCase k{"FiveOne", k51, 48000, 24, 1509750, "BD", 2012, 512, ".ktlhd", 0};
        Encoder e;
        const Encoded enc = EncodeSilence(e, k, drc ? "        ENABLE_DRC\n" : "", 12);
        ASSERT_FALSE(enc.stream.empty()) << e.Error();
        const std::vector<FrameRange> frames = DecodeFrameRanges(enc.stream, k.frameBytes);
        ASSERT_GE(frames.size(), 12u);
        for (size_t f = 0; f < frames.size(); ++f) {
            EXPECT_EQ(frames[f].dynf, drc ? 1 : 0) << f;
            EXPECT_FLOAT_EQ(frames[f].gain, drc ? RangeGain(f < 2 ? 127 : 255) : 1.0f) << f;
        }
        TempStream file(Container(enc), ".ktlhd");
        ExpectStreamVerifies(file.path());
    }
}

// A square 20 dB below full scale on every channel: the codes fall as the 300-block history
// fills and settle at 80 quarter decibels.
TEST(EncodeDriverDRC, SteadyLevelSettlesAtItsCode) {
    const LossyCase k{"Stereo", {kL, kR}, 48000, 24, 768000, "BD", 1024, 512, ".ktlhd", 0};
    Encoder e;
    ASSERT_EQ(e.Configure(WithLossyItems(LossyConfig(k), "        ENABLE_DRC\n")), 0) << e.Error();
    const Layout l{"q", 48000, 24, {k.speakers}, Content::Square, 320 * 512, 512, 0, 0.1, ""};
    const Encoded enc = EncodeAll(e, MakeInput(l), 512);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    const std::vector<FrameRange> frames = DecodeFrameRanges(enc.stream, k.frameBytes);
    ASSERT_GE(frames.size(), 320u);
    const auto codeOf = [](float gain) {
        for (int c = 0; c < 256; ++c)
            if (RangeGain(c) == gain) return c;
        return -1;
    };
    int previous = 255;
    for (size_t f = 2; f < 318; ++f) {
        const int code = codeOf(frames[f].gain);
        ASSERT_GE(code, 0) << f;
        EXPECT_LE(code, previous) << f;
        previous = code;
    }
    EXPECT_EQ(codeOf(frames[310].gain), 80);
    EXPECT_EQ(codeOf(frames[317].gain), 80);
}

// Broadcast media: no DYNRNG in the subframes; the Rev2 AUX block carries a gain code per
// sub-subframe (four per 1024-sample frame) measured two blocks before. With film light on
// silence each is the curve's full boost, 6 dB (code 31); the first frame's first two are the
// ring's empty entries (0).
TEST(EncodeDriverDRC, BroadcastProfileBytesReachTheRev2AuxBlock) {
    const LossyCase k{"FiveOne", k51, 48000, 24, 1509750, "BROADCAST", 4064, 1024, ".cpt", 0};
    Encoder e;
    const Encoded enc =
        EncodeSilence(e, k, "        ENABLE_DRC\n        DRC_PROFILE = DRC_PROFILE_FILM_LIGHT\n", 8);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    const std::vector<FrameRange> frames = DecodeFrameRanges(enc.stream, k.frameBytes);
    ASSERT_GE(frames.size(), 8u);
    for (size_t f = 0; f < frames.size(); ++f) {
        const int want[4] = {f == 0 ? 0 : 31, f == 0 ? 0 : 31, 31, 31};
        // By hand: the Rev2 AUX sync on a 4-byte boundary of the frame, then 7 bits of size, the
        // embedded-scale flag (0), the broadcast, DRC and dialnorm flags, 4 bits of 1, a byte
        // boundary, and the four DRC bytes.
        const size_t at = f * k.frameBytes;
        size_t sync = 0;
        for (size_t i = 0; i + 4 <= k.frameBytes && sync == 0; i += 4)
            if (uint8_t(enc.stream[at + i]) == 0x70 && uint8_t(enc.stream[at + i + 1]) == 0x04 &&
                uint8_t(enc.stream[at + i + 2]) == 0xC0 && uint8_t(enc.stream[at + i + 3]) == 0x70)
                sync = i;
        ASSERT_NE(sync, 0u) << f;
        const uint16_t flags =
            uint16_t(uint8_t(enc.stream[at + sync + 4]) << 8 | uint8_t(enc.stream[at + sync + 5]));
        EXPECT_EQ(flags & 0x1FF, 0b0110'0001'0u) << f; // ES 0, broadcast 1, DRC 1, dialnorm 0, 0001, pad
        for (int t = 0; t < 4; ++t)
            EXPECT_EQ(uint8_t(enc.stream[at + sync + 6 + size_t(t)]), want[t]) << f << " " << t;
        // Our decoder reads them too (from the second frame: it learns the sub-subframe count of
        // a frame from its subframes, after the Rev2 AUX block).
        EXPECT_EQ(frames[f].dynf, 0) << f;
        EXPECT_TRUE(frames[f].drc) << f;
        for (int t = 0; t < 4 && f > 0; ++t)
            EXPECT_EQ(frames[f].codes[t], want[t]) << f << " " << t;
    }
    TempStream file(Container(enc), k.ext);
    ExpectStreamVerifies(file.path());
}

// ATTENUATE_REAR_CH on a 3/2 layout: the surrounds are coded 3 dB down (x 0.70710677), the
// other channels as they are; on layouts without surrounds the flag changes nothing.
TEST(EncodeDriverRearAttenuation, SurroundsOfAThreeTwoLayoutAreCodedThreeDecibelsDown) {
    const LossyCase k{"FiveOne", k51, 48000, 24, 1509750, "DVDVideo", 2013, 512, ".cpt", 0};
    Encoder e;
    ASSERT_EQ(e.Configure(WithLossyItems(LossyConfig(k), "        ATTENUATE_REAR_CH\n")), 0) << e.Error();
    const Layout l{"m", 48000, 24, {k.speakers}, Content::Music, 40 * 512 + 100, 512, 0, 0.5, ""};
    const auto in = MakeInput(l);
    const Encoded enc = EncodeAll(e, in, 512);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    const unsigned delay = e.Drv().ReportCodecDelay();
    TempStream file(Container(enc), k.ext);
    unsigned frames = 0;
    const auto out = Decode(file.path(), 6, frames);
    // Input in speaker-bit order C, L, R, Ls, Rs (the LFE, index 5, is left out).
    for (unsigned t = 0; t < 5; ++t) {
        const bool surround = t >= 3;
        std::vector<int32_t> down(in[t].size());
        for (size_t i = 0; i < down.size(); ++i)
            down[i] = int32_t(std::lround(double(in[t][i]) * 0.70710677));
        const double asIs = DelayedSnr(in[t], out[t], l.samples, delay, 24);
        const double lowered = DelayedSnr(down, out[t], l.samples, delay, 24);
        EXPECT_GT(surround ? lowered : asIs, 55) << t;
        EXPECT_LT(surround ? asIs : lowered, 20) << t; // a 3 dB error leaves about 10.7 dB
    }
    ExpectStreamVerifies(file.path());

    // Stereo: the same bytes with and without the flag.
    const LossyCase s{"Stereo", {kL, kR}, 48000, 24, 768000, "BD", 1024, 512, ".ktlhd", 0};
    const Layout ls{"m", 48000, 24, {s.speakers}, Content::Music, 20 * 512, 512, 0, 0.5, ""};
    Bytes streams[2];
    for (int with = 0; with < 2; ++with) {
        Encoder x;
        ASSERT_EQ(x.Configure(WithLossyItems(LossyConfig(s), with ? "        ATTENUATE_REAR_CH\n" : "")), 0)
            << x.Error();
        streams[with] = EncodeAll(x, MakeInput(ls), 512).stream;
    }
    EXPECT_FALSE(streams[0].empty());
    EXPECT_EQ(streams[0], streams[1]);
}

TEST(EncodeDriverRearAttenuation, FixedPointTwinRoundsInQ23) {
    // (x * 5931642 + 2^22) >> 23, worked by hand.
    int32_t left[] = {8388607, -8388608, 1, -1, 3, 1000000};
    int32_t right[] = {0, 2, -3, 8388607, 5, -1000000};
    CKTLEncTimeDProc::AttenuateRearCh(left, right, 6);
    const int32_t wantLeft[] = {5931641, -5931642, 1, -1, 2, 707107};
    const int32_t wantRight[] = {0, 1, -2, 5931641, 4, -707107};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(left[i], wantLeft[i]) << i;
        EXPECT_EQ(right[i], wantRight[i]) << i;
    }
}

// Matrix 6.1 ES: one channel set of 3/2 with LFE and the centre surround. The centre surround is
// coded nowhere but folded into both surrounds (x 0.70709228515625); with ES_PHASE_SHIFT the
// surrounds are first shifted 45 degrees apart each way (the left advanced), and the first frames
// of the shifter's look-ahead give no bytes, so the stream keeps the frames and the codec delay of
// an encode without it. With ATTENUATE_REAR_CH the surrounds and the centre surround are 3 dB
// down before the fold-in. Surrounds and centre surround are sines here, so the decoded
// surrounds are worked out exactly: k Cs + g (sine shifted by +45 or -45 degrees, or not at all).
struct MatrixESCase {
    const char* name;
    const char* items;
    bool shift;
    bool attenuate;
    bool xch = false; // 6.1 ES with the centre surround in XCh (a set of its own), which a
                      // decoder takes out of the surrounds again
};

class MatrixES : public ::testing::TestWithParam<MatrixESCase> {};

TEST_P(MatrixES, SurroundsCarryTheFoldedCentreSurround) {
    const MatrixESCase& m = GetParam();
    const LossyCase k{"SixOne", {kEsL, kEsR, kEsC, kEsLFE, kEsLs, kEsRs, kEsCs},
                      48000,    24,
                      1509750,  "DVDVideo",
                      2013,     512,
                      ".cpt",   0};
    std::string config = WithLossyItems(LossyConfig(k), m.items);
    if (m.xch) {
        LossyCase front = k;
        front.speakers.pop_back();
        config = WithLossyItems(LossyConfig(front), m.items);
        config.replace(
            config.find("BEGIN PACKAGE\n    main\n"), 22,
            "BEGIN CHSETOBJ back\n    CHANNEL es KTL_CHCFG_SRRD_CENTER\n"
            "    DOWNMIX_MATRIX = KTLES_LEGACY_DM_MATRIX\n    BITWIDTH = 24\n    SAMPLERATE = 48000\n"
            "END CHSETOBJ\nBEGIN PACKAGE\n    main\n    back\n");
    }
    Encoder e;
    ASSERT_EQ(e.Configure(config), 0) << e.Error();
    EXPECT_EQ(e.Cfg().m_nExtendedChannels, m.xch ? 1 : 0);
    EXPECT_EQ(e.Cfg().m_nExtraChannels, 1);
    // Speaker-bit order: C, L, R, Ls, Rs, LFE, Cs.
    const unsigned samples = 40 * 512 + 100;
    const double ws = 2 * 3.14159265358979 * 1000 / 48000, wc = 2 * 3.14159265358979 * 437 / 48000;
    const double As = 2.0e6, Ac = 1.5e6;
    Layout l{"m", 48000, 24, {k.speakers}, Content::Music, samples, 512, 0, 0.4, ""};
    auto in = MakeInput(l);
    for (unsigned i = 0; i < samples; ++i) {
        in[3][i] = in[4][i] = int32_t(std::lround(As * std::sin(ws * i)));
        in[6][i] = int32_t(std::lround(Ac * std::sin(wc * i)));
    }
    const Encoded enc = EncodeAll(e, in, 512);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    const unsigned delay = e.Drv().ReportCodecDelay();
    ASSERT_EQ(enc.stream.size() % k.frameBytes, 0u);
    // The whole input and the codec delay behind it.
    EXPECT_EQ(enc.stream.size() / k.frameBytes, (samples + delay + 511) / 512);
    // The first block's bytes: with the phase shift only its last four frames (2048 samples of
    // look-ahead are held back).
    const auto firstBytes = std::find_if(enc.calls.begin(), enc.calls.end(), [](size_t c) { return c != 0; });
    ASSERT_NE(firstBytes, enc.calls.end());
    EXPECT_EQ(*firstBytes, (m.shift ? 4u : 8u) * k.frameBytes);
    TempStream file(Container(enc), k.ext);
    unsigned frames = 0;
    const auto out = Decode(file.path(), 6, frames);
    // Front channels as they came in, after the same delay as ever.
    for (unsigned t = 0; t < 3; ++t)
        EXPECT_GT(DelayedSnr(in[t], out[t], samples, delay, 24), 55) << t;
    // The surrounds, away from the onset and the end (the shifter spreads an edge over its FFT).
    const double g = m.attenuate ? 0.70710677 : 1.0, kf = 0.70709228515625;
    for (unsigned t = 3; t < 5; ++t) {
        const double phase = m.shift ? (t == 3 ? 3.14159265358979 / 4 : -3.14159265358979 / 4) : 0.0;
        double signal = 0, noise = 0;
        for (unsigned i = 4096; i + 4096 < samples; ++i) {
            const double want =
                g * (As * std::sin(ws * i + phase) + (m.xch ? 0.0 : kf * Ac * std::sin(wc * i)));
            const double got = out[t][i + delay];
            signal += want * want;
            noise += (want - got) * (want - got);
        }
        const double snr = 10 * std::log10(signal / noise);
        std::printf("%s surround %u: %.1f dB\n", m.name, t, snr);
        EXPECT_GT(snr, 40) << t;
    }
    // XCh: the centre surround decodes as coded (the sixth buffer).
    if (m.xch) {
        std::vector<int32_t> cs(samples);
        for (unsigned i = 0; i < samples; ++i)
            cs[i] = int32_t(std::lround(g * in[6][i]));
        EXPECT_GT(DelayedSnr(cs, out[5], samples, delay, 24), 50);
    }
    ExpectStreamVerifies(file.path());
}

INSTANTIATE_TEST_SUITE_P(
    Table, MatrixES,
    ::testing::Values(MatrixESCase{"FoldIn", "", false, false},
                      MatrixESCase{"PhaseShift", "        ES_PHASE_SHIFT\n", true, false},
                      MatrixESCase{"PhaseShiftAttenuated",
                                   "        ES_PHASE_SHIFT\n        ATTENUATE_REAR_CH\n", true, true},
                      MatrixESCase{"XChPhaseShift", "        ES_PHASE_SHIFT\n", true, false, true},
                      MatrixESCase{"XChAttenuated", "        ATTENUATE_REAR_CH\n", false, true, true}),
    [](const ::testing::TestParamInfo<MatrixESCase>& i) { return std::string(i.param.name); });

// Lossless beneath a core that carries extended channels: the 5.1 set with its core, then the
// extension set (the centre surround with the ES matrix, or the rear pair).
std::string ExtendedCoreLosslessConfig(const std::string& back, const std::string& backLines,
                                       const std::string& bitRate, const std::string& tail) {
    return "BEGIN CHSETOBJ main\n CHANNEL c KTL_CHCFG_CENTER\n CHANNEL l KTL_CHCFG_LEFT\n CHANNEL r "
           "KTL_CHCFG_RIGHT\n"
           " CHANNEL sl KTL_CHCFG_SRRD_LEFT\n CHANNEL sr KTL_CHCFG_SRRD_RIGHT\n CHANNEL lfe KTL_CHCFG_LFE_1\n"
           " BITWIDTH = 24\n SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = " +
           bitRate + "\n END LOSSY\n BEGIN LOSSLESS\n END LOSSLESS\nEND CHSETOBJ\nBEGIN CHSETOBJ back\n" +
           back + " BITWIDTH = 24\n SAMPLERATE = 48000\n" + backLines + "END CHSETOBJ\n" + tail;
}

// Lossless beneath a core whose layout has more than 5.1: 6.1 ES carries the centre surround in
// XCh behind the 5.1 core (folded into the core's surrounds) and, as a set of its own, in the
// lossless stream, coded as its residual against the decoded XCh channel; the lossless 5.1 set
// carries the same fold embedded (its surrounds with the centre surround mixed in), coded
// against the core's folded surrounds; 7.1 has a 5.1 core and the rear pair in the lossless
// stream alone, coded as original audio.
// Both decode to the input exactly after the codec delay and verify; a changed core byte fails
// verification.
struct ExtendedCoreCase {
    const char* name;
    std::string back, backLines, tail;
    int extended;         // channels the core carries beyond its 5.1
    uint32_t residualSet; // lossless channels that must be coded as residuals (C, L, R, Ls, Rs, LFE = 0-5)
    // Ls and Rs near silence (a few steps of 24 bits of noise) beside a loud centre surround:
    // the lossless surrounds carry the centre surround's fold as the core's do, so their core
    // pays all the same.
    bool quietSurrounds = false;
};

class ExtendedCoreLossless : public ::testing::TestWithParam<ExtendedCoreCase> {};

TEST_P(ExtendedCoreLossless, DecodesExactlyAndVerifies) {
    const ExtendedCoreCase& k = GetParam();
    Encoder e;
    ASSERT_EQ(e.Configure(ExtendedCoreLosslessConfig(k.back, k.backLines, "1509750", k.tail)), 0)
        << e.Error();
    EXPECT_EQ(e.Cfg().m_nExtendedChannels, k.extended);
    EXPECT_FALSE(e.Cfg().Plan().m_Core.bXXCH);
    CKTLEncTimeDProc& d = e.Drv();
    unsigned channels = 6; // and one per CHANNEL line of the further set
    for (size_t at = k.back.find("CHANNEL"); at != std::string::npos; at = k.back.find("CHANNEL", at + 1))
        ++channels;
    CoreLosslessCase music{k.name,       48000, 24, 1509750, {kC, kL, kR, kLs, kRs, kLFE, kLsr, kRsr},
                           24 * 512 + 33};
    music.speakers.resize(channels);
    auto in = CoreMusic(music);
    if (k.quietSurrounds) {
        std::mt19937 rng(5);
        for (unsigned t : {3u, 4u})
            for (int32_t& x : in[t])
                x = std::uniform_int_distribution<int32_t>(-3, 3)(rng);
    }
    ExactRun run;
    ASSERT_NO_FATAL_FAILURE(EncodeDecodeExactly(e, in, 512, run));
    // Every core frame announces XCh (EXT_AUDIO_ID 0, EXT_AUDIO 1 in byte 10) exactly when the
    // core carries the extended channel.
    const unsigned coreBytes = unsigned(d.m_nCoreFrameBytes);
    const std::vector<size_t> cores = CoreFrameOffsets(run.enc.stream, coreBytes);
    ASSERT_EQ(cores.size(), size_t(run.frames));
    for (size_t at : cores)
        ASSERT_EQ(run.enc.stream[at + 10] >> 4, k.extended == 1 ? 0x1 : 0x0) << at;
    // The channel-set headers: the 5.1 and the channels the core carries are residuals (this
    // material pays for its core), the others original audio.
    const std::vector<uint32_t> original = OriginalChannelsPerFrame(run.enc.stream, coreBytes, channels);
    ASSERT_GE(original.size(), size_t(run.frames) - 2);
    // The first two frames hold the start of the input behind the core's delay (in the first, the
    // LFE's decoded core rings where the input is still silent): from the third on every frame
    // codes the same channels as residuals.
    for (size_t f = 2; f < original.size(); ++f)
        EXPECT_EQ(original[f], ((1u << channels) - 1) & ~k.residualSet) << "frame " << f;

    ASSERT_NO_FATAL_FAILURE(ExpectChangedCoreByteFailsVerification(run, coreBytes));
}

const std::string kSilentRearMatrix =
    "BEGIN MATRIX Back\nINPUT Lsr Rsr\nl = 0.0 INF INF\nr = 0.0 INF INF\nc = 0.0 INF INF\nlfe = 0.0 INF INF\n"
    "sl = 0.0 INF INF\nsr = 0.0 INF INF\nEND MATRIX\n";
const std::string kBluRayPackage = "BEGIN PACKAGE\n main\n back\n MEDIA_TYPE = BD\nEND PACKAGE\n";
const std::string kRearPair =
    " CHANNEL Lsr KTL_CHCFG_REAR_SRRD_LEFT\n CHANNEL Rsr KTL_CHCFG_REAR_SRRD_RIGHT\n";
const std::string kCentreSurround = " CHANNEL es KTL_CHCFG_SRRD_CENTER\n";
// The rear pair mixed into the surrounds at 0 dB, each surround row scaled by -3 dB.
const std::string kRearMixMatrix =
    "BEGIN MATRIX Back\nINPUT Lsr Rsr\nl = 0.0 INF INF\nr = 0.0 INF INF\nc = 0.0 INF INF\nlfe = 0.0 INF INF\n"
    "sl = 3.0 0.0 INF\nsr = 3.0 INF 0.0\nEND MATRIX\n";
// A centre surround with a matrix of its own: at -3 dB into both surrounds, their rows at -3 dB.
const std::string kCentreSurroundRows =
    "BEGIN MATRIX EsRows\nINPUT es\nr = 0.0 INF\nl = 0.0 INF\nsr = 3.0 3.0\n"
    "sl = 3.0 3.0\nlfe = 0.0 INF\nc = 0.0 INF\nEND MATRIX\n";

// A core that folds its centre surround into XCh itself (the legacy ES matrix) takes no further
// set's down-mix. The configuration never makes one: the legacy matrix beside more than the one
// channel is refused there (LosslessKeepsFurtherSetsOutOfTheCoreButTheLegacyCentreSurround). The
// lossless encoder still refuses it by name: here a nested layout is marked by hand as carrying
// an extended channel before its buffers are made.
TEST(EncodeDriverCoreExtended, ACoreFoldingItsExtendedChannelTakesNoFurtherDownMix) {
    const DmixCase k{"Nested", kNestedOverCore,    512,   {},     48000, 512,
                     1024,     DmixContent::Quiet, false, 1509750};
    Encoder e;
    ASSERT_EQ(e.Configure(DmixConfigText(k)), 0) << e.Error();
    Config_type& c = e.Cfg();
    ASSERT_EQ(c.m_nExtendedChannels, 0);
    c.m_nExtendedChannels = 1;
    const char* thrown = nullptr;
    try {
        e.Drv().m_pLossLess->CreateBuffer(512, 8);
    } catch (const char* text) {
        thrown = text;
    }
    ASSERT_NE(thrown, nullptr);
    EXPECT_NE(c.m_sLastMessage.find(
                  "over a lossy core that folds its extended channels only the second channel set may "
                  "embed a downmix (into the core's set); channel set set2 embeds one"),
              std::string::npos)
        << c.m_sLastMessage;
}

// Parallel channel sets: the configuration marks every set hierarchical (and the frames say so),
// so no encode reaches an embedded down-mix of a parallel set over a core. The lossless encoder
// still refuses one by name: here set 1's flag is cleared by hand before its buffers are made.
TEST(EncodeDriverCoreExtended, NoConfigurationMakesAParallelSetOverACore) {
    Encoder e;
    ASSERT_EQ(e.Configure(ExtendedCoreLosslessConfig(kRearPair, " DOWNMIX_MATRIX = Back\n", "1509750",
                                                     kRearMixMatrix + kBluRayPackage)),
              0)
        << e.Error();
    Config_type& c = e.Cfg();
    ASSERT_EQ(c.m_ChSetObjs.size(), 2u);
    for (const CKTLEncChSetObj* s : c.m_ChSetObjs)
        EXPECT_TRUE(s->GetHierChSetFlag()) << s->m_sObjName;
    EXPECT_TRUE(c.m_ChSetObjs[1]->GetDownMixEmbeddedFlag());
    CKTLEncLossLess& ll = *e.Drv().m_pLossLess;
    EXPECT_EQ(ll.GetLowParallelChSetWithESDownMix(), -1);
    EXPECT_EQ(ll.GetHighHierChSetWithESDownMix(), 1);
    c.m_ChSetObjs[1]->SetHierChSetFlag(false);
    const char* thrown = nullptr;
    try {
        ll.CreateBuffer(512, 8);
    } catch (const char* text) {
        thrown = text;
    }
    ASSERT_NE(thrown, nullptr);
    EXPECT_NE(
        c.m_sLastMessage.find("the embedded downmix of a parallel channel set cannot reach a lossy core"),
        std::string::npos)
        << c.m_sLastMessage;
}

// Which channels the core carries beyond its 5.1 is the configuration's choice: without a lossless
// stream every further channel is an extended channel and, on Blu-ray, travels in XXCh; beneath
// one a further set is an extended channel only when it is the lone centre surround mixed by the
// legacy ES matrix (coded in XCh), and any other further set travels in the lossless stream
// alone. So the core never carries XXCh, nor a rear pair in XCh, beneath a lossless stream, and
// the legacy matrix beside more than that one channel is refused.
TEST(EncodeDriverCoreExtended, LosslessKeepsFurtherSetsOutOfTheCoreButTheLegacyCentreSurround) {
    const std::string rear =
        " CHANNEL Lsr KTL_CHCFG_REAR_SRRD_LEFT\n CHANNEL Rsr KTL_CHCFG_REAR_SRRD_RIGHT\n";
    const std::string cs = " CHANNEL es KTL_CHCFG_SRRD_CENTER\n";
    const std::string silentCs = "BEGIN MATRIX Back\nINPUT es\nl = 0.0 INF\nr = 0.0 INF\nc = 0.0 INF\n"
                                 "lfe = 0.0 INF\nsl = 0.0 INF\nsr = 0.0 INF\nEND MATRIX\n";
    const std::string legacy = " DOWNMIX_MATRIX = KTLES_LEGACY_DM_MATRIX\n";
    const std::string back = " DOWNMIX_MATRIX = Back\n";
    const auto lossy = [](std::string config) {
        const std::string block = " BEGIN LOSSLESS\n END LOSSLESS\n";
        return config.erase(config.find(block), block.size());
    };
    // 5.1, the legacy centre surround, and a pair (named Lsr and Rsr) as a third set.
    const std::string silentRearOverSixOne =
        kSilentRearMatrix.substr(0, kSilentRearMatrix.find("END MATRIX")) + "es = 0.0 INF INF\nEND MATRIX\n";
    const auto withThird = [&](const std::string& left, const std::string& right) {
        std::string config =
            ExtendedCoreLosslessConfig(cs, legacy, "1509750", silentRearOverSixOne + kBluRayPackage);
        config.replace(config.find("BEGIN MATRIX"), 0,
                       "BEGIN CHSETOBJ rear\n CHANNEL Lsr " + left + "\n CHANNEL Rsr " + right +
                           "\n BITWIDTH = 24\n SAMPLERATE = 48000\n DOWNMIX_MATRIX = Back\nEND CHSETOBJ\n");
        return config.replace(config.find(" main\n back\n"), 12, " main\n back\n rear\n");
    };
    const struct {
        const char* name;
        std::string config;
        int extended; // -1: refused with the message
        bool xxch;
        const char* message;
    } cases[] = {
        {"RearPairLossy",
         lossy(ExtendedCoreLosslessConfig(rear, back, "1509750", kSilentRearMatrix + kBluRayPackage)), 2,
         true, ""},
        {"RearPairLossless",
         ExtendedCoreLosslessConfig(rear, back, "1509750", kSilentRearMatrix + kBluRayPackage), 0, false, ""},
        {"CentreSurroundLossy",
         lossy(ExtendedCoreLosslessConfig(cs, back, "1509750", silentCs + kBluRayPackage)), 1, true, ""},
        {"CentreSurroundLossless", ExtendedCoreLosslessConfig(cs, back, "1509750", silentCs + kBluRayPackage),
         0, false, ""},
        {"LegacyCentreSurroundLossless", ExtendedCoreLosslessConfig(cs, legacy, "1509750", kBluRayPackage), 1,
         false, ""},
        // The rear pair is an ES set of its own beside the centre surround's.
        {"LegacyCentreSurroundAndRearPairLossless",
         withThird("KTL_CHCFG_REAR_SRRD_LEFT", "KTL_CHCFG_REAR_SRRD_RIGHT"), -1, false,
         "ES channels defined in more than one channel set"},
        {"LegacyCentreSurroundAndHeightPairLossless",
         withThird("KTL_CHCFG_HIGH_LEFT", "KTL_CHCFG_HIGH_RIGHT"), -1, false,
         "Loss-less 6.1ES with 6.1ES core requires -x1 -s1 setting!"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Encoder e;
        if (k.extended < 0) {
            EXPECT_EQ(e.Configure(k.config), -1);
            EXPECT_NE(e.Error().find(k.message), std::string::npos) << e.Error();
            continue;
        }
        ASSERT_EQ(e.Configure(k.config), 0) << e.Error();
        EXPECT_EQ(e.Cfg().m_nExtendedChannels, k.extended);
        EXPECT_EQ(e.Cfg().Plan().m_Core.bXXCH, k.xxch);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtendedCoreLossless,
    ::testing::Values(
        ExtendedCoreCase{"SixOneXCh", " CHANNEL es KTL_CHCFG_SRRD_CENTER\n",
                         " DOWNMIX_MATRIX = KTLES_LEGACY_DM_MATRIX\n", kBluRayPackage, 1, 0x7F},
        ExtendedCoreCase{"SixOneXChQuietSurrounds", " CHANNEL es KTL_CHCFG_SRRD_CENTER\n",
                         " DOWNMIX_MATRIX = KTLES_LEGACY_DM_MATRIX\n", kBluRayPackage, 1, 0x7F, true},
        ExtendedCoreCase{"SevenOne",
                         " CHANNEL Lsr KTL_CHCFG_REAR_SRRD_LEFT\n CHANNEL Rsr KTL_CHCFG_REAR_SRRD_RIGHT\n",
                         " DOWNMIX_MATRIX = Back\n", kSilentRearMatrix + kBluRayPackage, 0, 0x3F},
        // The rear pair's down-mix embedded: the core codes the 5.1 down-mix.
        ExtendedCoreCase{"SevenOneEmbedded", kRearPair, " DOWNMIX_MATRIX = Back\n",
                         kRearMixMatrix + kBluRayPackage, 0, 0x3F},
        // A centre surround with its own matrix: in the lossless stream alone, its
        // down-mix embedded and coded by the 5.1 core.
        ExtendedCoreCase{"SixOneOwnMatrix", kCentreSurround, " DOWNMIX_MATRIX = EsRows\n",
                         kCentreSurroundRows + kBluRayPackage, 0, 0x3F}),
    [](const ::testing::TestParamInfo<ExtendedCoreCase>& i) { return std::string(i.param.name); });

// Lossless beneath a 5.1 core whose further set embeds its down-mix into the 5.1 set, asked for
// fewer channels (2/2, the down-mix sets only): the decoder takes the lossless 5.1 set alone,
// which carries the down-mix. Each surround is its input plus its source (the centre surround,
// or its side's rear surround) at the coefficient's table gain divided by the row's scale
// (the gain times the row's Q16 inverse, rounded to Q15), that sum played at the row's scale
// (Q23, rounded) and limited to 24 bits; the other channels are their inputs; the further set is
// not output. A core carries the centre surround in XCh beneath a lossless stream only with the
// fixed ES matrix (0 dB rows, the core's own fold): the sum stands as it is. Any other down-mix is
// mixed into the core's input and scaled there by the row scales: the core frames alone, decoded
// in fixed point, give each channel within 30 dB of that scaled mix at the codec delay, and the
// surrounds far from their own inputs (the mix is really in the core). Worked from the input and
// the matrix's coefficients.
struct FirstSetAloneCase {
    const char* name;
    std::string back, backLines, matrices;
    std::vector<Speaker> speakers;    // C L R Ls Rs LFE, then the further set's
    double rowDB, coeffDB;            // the surround rows' scale and their source's coefficient (dB down)
    unsigned leftSource, rightSource; // input channels mixed into Ls and Rs
    bool coreCarriesMix;              // the core's input is the scaled down-mix (no XCh fold)
};

class FirstSetAlone : public ::testing::TestWithParam<FirstSetAloneCase> {};

TEST_P(FirstSetAlone, IsTheEmbeddedDownMixAndTheCoreItsScaledMix) {
    const FirstSetAloneCase& k = GetParam();
    Encoder e;
    ASSERT_EQ(
        e.Configure(ExtendedCoreLosslessConfig(k.back, k.backLines, "1509750", k.matrices + kBluRayPackage)),
        0)
        << e.Error();
    CKTLEncTimeDProc& d = e.Drv();
    EXPECT_EQ(e.Cfg().m_nExtendedChannels, k.coreCarriesMix ? 0 : 1);
    CoreLosslessCase music{k.name, 48000, 24, 1509750, k.speakers, 12 * 512 + 33};
    const auto in = CoreMusic(music);
    ExactRun run;
    ASSERT_NO_FATAL_FAILURE(EncodeDecodeExactly(e, in, 512, run));
    TempStream file(Container(run.enc), ".ktlhd");

    const int64_t coeff = (TableGain(k.coeffDB) * TableInverse(k.rowDB) + 32768) >> 16;
    const int64_t scale = ((int64_t(1) << 23) * TableGain(k.rowDB) + 16384) >> 15;
    const auto limit = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, -8388608, 8388607)); };
    const uint32_t masks[6] = {KTL_CH_C, KTL_CH_L, KTL_CH_R, KTL_CH_LS, KTL_CH_RS, KTL_CH_LFE1};
    const unsigned sources[6] = {0, 0, 0, k.leftSource, k.rightSource, 0};
    // The surrounds' mix, unscaled, and the down-mix as played.
    std::vector<int64_t> mix[6];
    std::vector<int32_t> want[6];
    for (unsigned c = 0; c < 6; ++c) {
        want[c].assign(size_t(run.frames) * 512, 0);
        mix[c].assign(in[c].size(), 0);
        for (size_t t = 0; t < in[c].size(); ++t) {
            int64_t v = in[c][t];
            if (c == 3 || c == 4) {
                mix[c][t] = v + ((int64_t(in[sources[c]][t]) * coeff + 16384) >> 15);
                v = (scale * mix[c][t] + (1 << 22)) >> 23;
            } else {
                mix[c][t] = v;
            }
            want[c][run.codecDelay + t] = limit(v);
        }
    }
    CKTLDecConfig options;
    options.nDwnMixAMODE = 8;
    options.bNoDwnMix = 0;
    const MaskedDecode got = DecodeByMask(file.path(), options, {masks, masks + 6});
    ASSERT_EQ(got.frames, run.frames) << got.log;
    EXPECT_EQ(got.others, 0u) << "the further set is not output\n" << got.log;
    for (unsigned c = 0; c < 6; ++c) {
        ASSERT_EQ(got.got[c].size(), want[c].size()) << "channel " << c << "\n" << got.log;
        for (size_t i = 0; i < got.got[c].size(); ++i)
            ASSERT_EQ(got.got[c][i], want[c][i]) << "channel " << c << " sample " << i;
    }
    // The further set is loud enough that the mix really moves the surrounds.
    int64_t moved = 0;
    for (size_t t = 0; t < in[3].size(); ++t)
        moved = std::max<int64_t>(moved, std::abs(int64_t(want[3][run.codecDelay + t]) - in[3][t]));
    EXPECT_GT(moved, 1000);
    EXPECT_TRUE(ClippingWarningsGiven(e).empty());
    if (!k.coreCarriesMix) return;

    // The core frames alone, in fixed point on the 24-bit scale (C L R Ls Rs in the first five
    // buffers), against the scaled mix of the core channels, the rows' scales from the table.
    const unsigned coreBytes = unsigned(d.m_nCoreFrameBytes);
    std::string log;
    const auto decoded = DecodeCoreFramesAlone(run.enc.stream, coreBytes, log);
    ASSERT_EQ(decoded.size(), size_t(run.frames)) << log;
    for (unsigned c = 0; c < 5; ++c) {
        std::vector<int32_t> y;
        for (const auto& f : decoded)
            y.insert(y.end(), f[c].begin(), f[c].end());
        const bool mixed = c == 3 || c == 4;
        ExpectCoreFollowsScaledMix(y, in[c], mix[c], mixed ? double(TableGain(k.rowDB)) / 32768.0 : 1.0,
                                   run.codecDelay, run.codecDelay + in[c].size() / 8,
                                   run.codecDelay + in[c].size(), mixed, "channel " + std::to_string(c));
    }
}

// 7.1 lossless over a 5.1 core on BD, the rear pair mixed into the 5.1 by the matrix whose rows
// of the front channels are silent at 0 dB, then the given rows of lfe, sl and sr.
std::string RearMixOverCoreConfig(const std::string& rows) {
    return ExtendedCoreLosslessConfig(kRearPair, " DOWNMIX_MATRIX = Back\n", "1509750",
                                      "BEGIN MATRIX Back\nINPUT Lsr Rsr\nl = 0.0 INF INF\nr = 0.0 INF INF\n"
                                      "c = 0.0 INF INF\n" +
                                          rows + "END MATRIX\n" + kBluRayPackage);
}

// `count` rows of len + ahead random integers (within +-range) through the float path of the
// lossless encoder, the LFE's row (5) read ahead samples on: the rows before and after.
struct FloatPathRun {
    std::vector<std::vector<float>> in, out;
};
FloatPathRun MixThroughTheFloatPath(CKTLEncLossLess& ll, size_t count, int len, int ahead, unsigned seed,
                                    int range) {
    FloatPathRun r;
    r.out.assign(count, std::vector<float>(size_t(len + ahead)));
    std::mt19937 rng(seed);
    for (auto& row : r.out)
        for (float& x : row)
            x = float(std::uniform_int_distribution<int>(-range, range)(rng));
    r.in = r.out;
    std::vector<float*> p;
    for (auto& row : r.out)
        p.push_back(row.data());
    ll.LLESDownMixLossyInput(p, 5, ahead, len, 1);
    return r;
}

// The rows C L R Ls Rs LFE Cs Ts of one input position after the nested mixes of k (5.1, a
// centre surround (6) and a top centre (7), coefficients constant): the top centre into rows
// 0-6, each scaled by its row scale; then the centre surround as the top centre left it into
// rows 0-5, each scaled. A term is (x c + 16384) >> 15 with c = (table gain x the row's Q16
// inverse + 32768) >> 16, a scaling (y s + 16384) >> 15.
std::vector<int64_t> NestedMixAt(const DmixCase& k, std::vector<int64_t> x) {
    const auto coeff = [&](size_t s, size_t j) -> int64_t {
        const double a = k.sets[s].rows[j][1];
        return a < 0 ? 0 : (TableGain(a) * TableInverse(k.sets[s].rows[j][0]) + 32768) >> 16;
    };
    const auto scale = [&](size_t s, size_t j, int64_t y) {
        return (y * TableGain(k.sets[s].rows[j][0]) + 16384) >> 15;
    };
    for (size_t j = 0; j < 7; ++j)
        x[j] = scale(2, j, x[j] + ((x[7] * coeff(2, j) + 16384) >> 15));
    for (size_t j = 0; j < 6; ++j)
        x[j] = scale(1, j, x[j] + ((x[6] * coeff(1, j) + 16384) >> 15));
    return x;
}

// The float path on rows of its own, worked sample by sample: Lsr and Rsr at 0 dB into Ls and Rs
// and at -6 dB into the LFE, those three rows at -3 dB. Over a frame of 512 samples the rows are
// mixed and scaled from their start, the LFE's row 7 samples on (where the core reads it) from
// the rear rows at that same position; everything else stays. Without previous coefficients the
// gains are constant: y = x + ((s x c + 16384) >> 15) per source, then (y x 23170 + 16384) >> 15,
// with c = (table gain x 92682 + 32768) >> 16 (the row's inverse).
TEST(EncodeDriverCoreExtended, TheCoresInputIsMixedWithTheLFEAtItsReadPosition) {
    Encoder e;
    ASSERT_EQ(e.Configure(RearMixOverCoreConfig("lfe = 3.0 6.0 6.0\nsl = 3.0 0.0 INF\nsr = 3.0 INF 0.0\n")),
              0)
        << e.Error();
    CKTLEncLossLess& ll = *e.Drv().m_pLossLess;
    ASSERT_TRUE(ll.MixesIntoLossyInput());
    const int len = 512, ahead = 7;
    const FloatPathRun run = MixThroughTheFloatPath(ll, 8, len, ahead, 3, 3000000);
    const std::vector<std::vector<float>>& in = run.in;
    const std::vector<std::vector<float>>& rows = run.out;

    const int64_t toSide = (TableGain(0.0) * TableInverse(3.0) + 32768) >> 16;
    const int64_t toLfe = (TableGain(6.0) * TableInverse(3.0) + 32768) >> 16;
    const auto term = [](float x, int64_t c) { return (int64_t(x) * c + 16384) >> 15; };
    const auto scaled = [](int64_t y) { return float((y * TableGain(3.0) + 16384) >> 15); };
    for (size_t r = 0; r < 8; ++r)
        for (size_t i = 0; i < size_t(len + ahead); ++i) {
            float want = in[r][i];
            if ((r == 3 || r == 4) && i < size_t(len))
                want = scaled(int64_t(in[r][i]) + term(in[r + 3][i], toSide));
            if (r == 5 && i >= size_t(ahead))
                want = scaled(int64_t(in[5][i]) + term(in[6][i], toLfe) + term(in[7][i], toLfe));
            ASSERT_EQ(rows[r][i], want) << "row " << r << " sample " << i;
        }
}

// The float path over nested sets, worked sample by sample on rows of its own (NestedMixAt):
// the top centre (row 7) mixes first into the 5.1 and the centre surround, each row then scaled
// by its scale; the centre surround (row 6) then mixes into the 5.1, those rows scaled by
// theirs. The LFE's row (5) is read 7 samples on: at each of its positions it takes the centre
// surround as the top centre left it at that same position, though the frame's own pass has not
// reached those samples yet. Without previous coefficients every gain is constant.
TEST(EncodeDriverCoreExtended, NestedMixesReachTheLFEAtItsReadPosition) {
    const DmixCase k{"NestedIntoTheLFE",
                     kNestedIntoTheLFEOverCore,
                     512,
                     {},
                     48000,
                     512,
                     1024,
                     DmixContent::Quiet,
                     false,
                     1509750};
    Encoder e;
    ASSERT_EQ(e.Configure(DmixConfigText(k)), 0) << e.Error();
    CKTLEncLossLess& ll = *e.Drv().m_pLossLess;
    ASSERT_TRUE(ll.MixesIntoLossyInput());
    const int len = 512, ahead = 7;
    const FloatPathRun run = MixThroughTheFloatPath(ll, 8, len, ahead, 4, 2000000);
    const std::vector<std::vector<float>>& in = run.in;
    const std::vector<std::vector<float>>& rows = run.out;
    for (size_t i = 0; i < size_t(len + ahead); ++i) {
        std::vector<int64_t> x(8);
        for (size_t r = 0; r < 8; ++r)
            x[r] = int64_t(in[r][i]);
        const std::vector<int64_t> at = NestedMixAt(k, x);
        for (size_t r = 0; r < 8; ++r) {
            float want = in[r][i];
            if (r == 5 && i >= size_t(ahead)) want = float(at[5]);
            if (r != 5 && r != 7 && i < size_t(len)) want = float(at[r]);
            ASSERT_EQ(rows[r][i], want) << "row " << r << " sample " << i;
        }
    }
}

// The same nested mix through a whole encode of four blocks (eight frames of 512 samples each):
// after every block the core's input rows of its last frame are read where the core read them.
// L, which nothing mixes into, fixes the rows' position in the input; Ls and Rs there, and the
// LFE's row the LFE delay further on, must be the nested mix of the input at those positions,
// worked from the table gains as above. The LFE's last samples of a block lie in the look-ahead
// the next block carries to its front, so the LFE must be mixed there once, at its position.
TEST(EncodeDriverCoreExtended, EveryBlocksCoreInputCarriesTheNestedMixWithTheLFEAtItsReadPosition) {
    const DmixCase k{"NestedIntoTheLFE",
                     kNestedIntoTheLFEOverCore,
                     4 * 4096 + 33,
                     {},
                     48000,
                     512,
                     1024,
                     DmixContent::Quiet,
                     false,
                     1509750};
    Encoder e;
    ASSERT_EQ(e.Configure(DmixConfigText(k)), 0) << e.Error();
    Config_type& cfg = e.Cfg();
    const CKTLEncTimeDProc& d = e.Drv();
    ASSERT_EQ(cfg.m_nNumCoreCh, 5);
    const int ahead = cfg.m_nLFEDelay, len = 512;
    ASSERT_GT(ahead, 0);
    const auto in = DmixInput(k);
    const auto x = [&](size_t r, long i) {
        return i < 0 || i >= long(k.samples) ? int64_t(0) : int64_t(in[r][size_t(i)]);
    };
    // Row j of the core's input for input position i.
    const auto mixed = [&](size_t j, long i) {
        std::vector<int64_t> at(8);
        for (size_t r = 0; r < 8; ++r)
            at[r] = x(r, i);
        return float(NestedMixAt(k, at)[j]);
    };
    int checked = 0, lastCounter = 0;
    const auto check = [&](unsigned) {
        if (d.m_nFrameCounter == lastCounter || d.m_nFrameCounter == 0) return;
        lastCounter = d.m_nFrameCounter;
        const float* l = cfg.m_pCoreInput[0][1];
        ASSERT_NE(l, nullptr);
        long at = -1; // the input position of the frame's first L sample
        for (long o = -2 * len; o < long(k.samples) && at < 0; ++o) {
            bool same = true;
            for (int i = 0; i < 64 && same; ++i)
                same = l[i] == float(x(1, o + i));
            if (same) at = o;
        }
        ASSERT_GE(at, 0) << "frame " << d.m_nFrameCounter << ": L is not the input";
        for (int i = 0; i < len; ++i) {
            ASSERT_EQ(l[i], float(x(1, at + i))) << "L, frame " << d.m_nFrameCounter << " sample " << i;
            for (size_t j : {3u, 4u})
                ASSERT_EQ(cfg.m_pCoreInput[0][j][i], mixed(j, at + i))
                    << "row " << j << " frame " << d.m_nFrameCounter << " sample " << i;
            ASSERT_EQ(cfg.m_pCoreInput[0][5][i], mixed(5, at + ahead + i))
                << "LFE, frame " << d.m_nFrameCounter << " sample " << i;
        }
        ++checked;
    };
    const Encoded enc = EncodeAll(e, in, 512, check);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    EXPECT_GE(checked, 3);
}

// A rear surround mixed at 0 dB into a surround, both rows at 0 dB, with both playing the same
// 1 kHz tone at 0.8 of full scale: their sum (1.6) leaves the 24 bits of the core's input, which
// is limited there, runs of far more than 2 samples. The encode warns, once for second 0 (the
// whole encode lies in it): the lossless decoder recreates every channel, a decoder of the core
// alone plays the limited mix. The stream still decodes to the input exactly and verifies.
TEST(EncodeDriverCoreExtended, AMixPastTheCoresInputWarnsAndStaysLossless) {
    Encoder e;
    ASSERT_EQ(e.Configure(RearMixOverCoreConfig("lfe = 0.0 INF INF\nsl = 0.0 0.0 INF\nsr = 0.0 INF 0.0\n")),
              0)
        << e.Error();
    CoreLosslessCase music{"SevenOneLoud", 48000, 24, 1509750, {kC, kL, kR, kLs, kRs, kLFE, kLsr, kRsr},
                           12 * 512 + 33};
    auto in = CoreMusic(music);
    for (unsigned c : {3u, 6u})
        for (size_t t = 0; t < in[c].size(); ++t)
            in[c][t] =
                int32_t(std::lround(0.8 * 8388607.0 * std::sin(2 * M_PI * 1000.0 * double(t) / 48000.0)));
    e.warnings.clear();
    ExactRun run;
    ASSERT_NO_FATAL_FAILURE(EncodeDecodeExactly(e, in, 512, run));
    EXPECT_TRUE(KTLEnc_GetDownMixSaturateFlag(e.h));
    const std::vector<std::string> want = {
        "Saturation in ES down-mix at 0 seconds !\n",
        "Full loss-less decoder will be able to recreate all channels loss-lessly.\n",
        "However the KTL lossy only decoder will have saturated outputs.\n",
        "If this is NOT your intent, consider reducing the overall ES down-mix level.\n"};
    std::vector<std::string> got;
    for (size_t i = 0; i < e.warnings.size(); ++i)
        if (e.warnings[i].rfind("Saturation", 0) == 0)
            got.assign(e.warnings.begin() + long(i),
                       e.warnings.begin() + long(std::min(i + 4, e.warnings.size())));
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::count_if(e.warnings.begin(), e.warnings.end(),
                            [](const std::string& w) { return w.rfind("Saturation", 0) == 0; }),
              1);
}

INSTANTIATE_TEST_SUITE_P(Table, FirstSetAlone,
                         ::testing::Values(FirstSetAloneCase{"SixOneLegacy",
                                                             kCentreSurround,
                                                             " DOWNMIX_MATRIX = KTLES_LEGACY_DM_MATRIX\n",
                                                             "",
                                                             {kC, kL, kR, kLs, kRs, kLFE, kLsr},
                                                             0.0,
                                                             3.0,
                                                             6,
                                                             6,
                                                             false},
                                           FirstSetAloneCase{"SixOneOwnMatrix",
                                                             kCentreSurround,
                                                             " DOWNMIX_MATRIX = EsRows\n",
                                                             kCentreSurroundRows,
                                                             {kC, kL, kR, kLs, kRs, kLFE, kLsr},
                                                             3.0,
                                                             3.0,
                                                             6,
                                                             6,
                                                             true},
                                           FirstSetAloneCase{"SevenOne",
                                                             kRearPair,
                                                             " DOWNMIX_MATRIX = Back\n",
                                                             kRearMixMatrix,
                                                             {kC, kL, kR, kLs, kRs, kLFE, kLsr, kRsr},
                                                             3.0,
                                                             0.0,
                                                             6,
                                                             7,
                                                             true}),
                         [](const ::testing::TestParamInfo<FirstSetAloneCase>& i) {
                             return std::string(i.param.name);
                         });

} // namespace

namespace {

// ---- A lossy core carried as a component of the extension substream's asset ----

// Reads fields most significant bit first from a byte array.
struct BitReader {
    const Bytes& b;
    size_t bit;
    bool over = false;
    uint32_t Get(unsigned n) {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i, ++bit) {
            if (bit / 8 >= b.size()) {
                over = true;
                return 0;
            }
            v = v << 1 | ((b[bit / 8] >> (7 - bit % 8)) & 1u);
        }
        return v;
    }
};

// CRC-16 with polynomial 0x1021, initial value 0xFFFF, bit by bit, no final inversion.
unsigned Crc16(const Bytes& b, size_t first, size_t end) {
    unsigned crc = 0xFFFF;
    for (size_t i = first; i < end; ++i) {
        crc ^= unsigned(b[i]) << 8;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return crc;
}

// What the walk of one extension-substream header found: its index, its size and the frame's,
// the one asset's descriptor (coding mode, component mask, the core's and the lossless
// component's sizes), and whether the CRC over the header from its fifth byte on (the stored
// CRC included) comes out 0.
struct SubStreamWalk {
    unsigned index = 0, headerBytes = 0, frameBytes = 0, assets = 0, assetBytes = 0;
    unsigned codingMode = 9, mask = 0, coreBytes = 0, xllBytes = 0;
    unsigned xbrBytes = 0, xxchBytes = 0, x96Bytes = 0; // the components behind the core
    bool crcZero = false;
};

// Walks the header at `at` field by field (a frame of one presentation and one asset, without
// mixing metadata: what these encodes write); false when it does not read.
bool WalkSubStream(const Bytes& s, size_t at, SubStreamWalk& w) {
    BitReader r{s, at * 8};
    if (r.Get(32) != 0x64582025u) return false;
    r.Get(8);
    w.index = r.Get(2);
    const bool wide = r.Get(1) != 0;
    const unsigned H = wide ? 12 : 8, W = wide ? 20 : 16;
    w.headerBytes = r.Get(H) + 1;
    w.frameBytes = r.Get(W) + 1;
    const bool statics = r.Get(1) != 0;
    unsigned presentations = 1;
    w.assets = 1;
    if (statics) {
        r.Get(2);
        r.Get(3);
        if (r.Get(1) != 0) r.Get(36);
        presentations = r.Get(3) + 1;
        w.assets = r.Get(3) + 1;
        std::vector<uint32_t> active(presentations);
        for (unsigned p = 0; p < presentations; ++p)
            active[p] = r.Get(w.index + 1);
        for (unsigned p = 0; p < presentations; ++p)
            for (unsigned k = 0; k <= w.index; ++k)
                if ((active[p] >> k) & 1u) r.Get(8);
        if (r.Get(1) != 0) return false; // mixing metadata: not in these encodes
    }
    if (w.assets != 1) return false;
    w.assetBytes = r.Get(W) + 1;
    // The asset's descriptor.
    const size_t start = r.bit;
    const unsigned descriptor = r.Get(9) + 1;
    r.Get(3);
    bool stereo = false;
    if (statics) {
        if (r.Get(1) != 0) r.Get(4);
        if (r.Get(1) != 0) r.Get(24);
        if (r.Get(1) != 0) r.Get(8 * (r.Get(10) + 1));
        r.Get(5);
        r.Get(4);
        const unsigned channels = r.Get(8) + 1;
        if (r.Get(1) != 0) {
            if (channels > 2) stereo = r.Get(1) != 0;
            if (channels > 6) r.Get(1);
            unsigned bits = 0;
            if (r.Get(1) != 0) {
                bits = (r.Get(2) + 1) * 4;
                r.Get(bits);
            }
            if (r.Get(3) != 0) return false; // speaker remapping: not in these encodes
        } else {
            r.Get(3);
        }
    }
    const bool drc = r.Get(1) != 0;
    if (drc) r.Get(8);
    if (r.Get(1) != 0) r.Get(5);
    if (drc && stereo) r.Get(8);
    w.codingMode = r.Get(2);
    if (w.codingMode != 0) return false;
    w.mask = r.Get(12);
    if (w.mask & 0x010) {
        w.coreBytes = r.Get(14) + 1;
        if (r.Get(1) != 0) r.Get(2);
    }
    if (w.mask & 0x020) w.xbrBytes = r.Get(14) + 1;
    if (w.mask & 0x040) w.xxchBytes = r.Get(14) + 1;
    if (w.mask & 0x080) w.x96Bytes = r.Get(12) + 1;
    if (w.mask & 0x100) {
        r.Get(14);
        if (r.Get(1) != 0) r.Get(2);
    }
    if (w.mask & 0x200) {
        w.xllBytes = r.Get(W) + 1;
        if (r.Get(1) != 0) {
            r.Get(4);
            r.Get(r.Get(5) + 1);
            r.Get(W);
        }
        r.Get(3);
    }
    r.Get(1);
    if (r.bit - start > size_t(descriptor) * 8) return false;
    w.crcZero = at + w.headerBytes <= s.size() && Crc16(s, at + 5, at + w.headerBytes) == 0;
    return !r.over;
}

// The frames of a stream whose every frame is one extension substream with the core as its
// asset's first component (and the components of the mask after it): each header walked, its
// CRC recomputed, the component sizes adding up to the frame; each frame's walk and the offset
// of its core.
struct CoreComponent {
    SubStreamWalk walk;
    size_t at;
};
std::vector<CoreComponent> CoreComponents(const Bytes& stream, unsigned mask) {
    std::vector<CoreComponent> cores;
    size_t at = 0;
    while (at < stream.size()) {
        SubStreamWalk w;
        EXPECT_TRUE(WalkSubStream(stream, at, w)) << "frame " << cores.size();
        if (!w.crcZero || w.codingMode != 0) {
            ADD_FAILURE() << "frame " << cores.size() << ": header CRC or coding mode";
            break;
        }
        EXPECT_EQ(w.mask, mask) << "frame " << cores.size();
        EXPECT_EQ(w.headerBytes % 4, 0u);
        EXPECT_EQ(w.coreBytes % 4, 0u);
        EXPECT_EQ(w.assetBytes, w.coreBytes + w.xbrBytes + w.xxchBytes + w.x96Bytes + w.xllBytes);
        EXPECT_EQ(w.frameBytes, w.headerBytes + w.assetBytes);
        const size_t core = at + w.headerBytes;
        // The core component starts with the substream core's sync word.
        EXPECT_TRUE(core + 4 <= stream.size() && stream[core] == 0x02 && stream[core + 1] == 0xB0 &&
                    stream[core + 2] == 0x92 && stream[core + 3] == 0x61)
            << "frame " << cores.size();
        cores.push_back({w, core});
        at += w.frameBytes;
    }
    EXPECT_EQ(at, stream.size());
    return cores;
}

struct CoreInSubStreamCase {
    const char* name;
    const char* mode; // the LOSSY block's line that puts the core in the extension substream
    bool lossless;
    std::vector<Speaker> speakers;
    int bitRate;
    unsigned frame, delay; // samples per call and codec delay, worked out by hand
    bool designated;       // the core is the presentation's backward-compatible core
};

class CoreInSubStream : public ::testing::TestWithParam<CoreInSubStreamCase> {};

// The core as the first component of the extension substream's asset, alone or beneath the
// lossless component, 48 kHz 24 bit on BD. Every frame is one extension substream: its header
// walked and its CRC recomputed here, the core after it in whole words. Beneath lossless the
// stream decodes exactly to the input after the codec delay; alone, its decode lines up with
// the input at that delay. The core extracted from the stream as a core stream decodes to the
// same samples as the whole stream's core; the stream verifies, and a changed core byte fails
// verification in the core.
TEST_P(CoreInSubStream, WalksDecodesExtractsAndVerifies) {
    const CoreInSubStreamCase& k = GetParam();
    const unsigned frame = k.frame, delay = k.delay, samples = 24 * 512 + 77;
    const CoreLosslessCase music{k.name, 48000, 24, k.bitRate, k.speakers, samples};
    Layout l{k.name, 48000, 24, {k.speakers}, Content::Music, samples, frame, delay, 1.0, ""};
    std::string text = ConfigText(l);
    const std::string lossy =
        "    BEGIN LOSSY\n        BITRATE = " + std::to_string(k.bitRate) + "\n" + k.mode + "    END LOSSY\n";
    const std::string lossless = "    BEGIN LOSSLESS\n    END LOSSLESS\n";
    if (k.lossless)
        text.insert(text.find(lossless), lossy);
    else
        text.replace(text.find(lossless), lossless.size(), lossy);
    Encoder e;
    ASSERT_EQ(e.Configure(text), 0) << e.Error();
    CKTLEncTimeDProc& d = e.Drv();
    ASSERT_NE(d.m_pCoreEncoder, nullptr);
    EXPECT_EQ(d.m_pLossLess != nullptr, k.lossless);
    const auto in = CoreMusic(music);
    const Encoded enc = EncodeAll(e, in, frame);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();

    EXPECT_EQ(d.ReportCodecDelay(), delay);
    const std::vector<CoreComponent> cores = CoreComponents(enc.stream, k.lossless ? 0x210u : 0x010u);
    const unsigned frames = (samples + delay + frame - 1) / frame;
    ASSERT_EQ(cores.size(), size_t(frames));
    if (!k.lossless) {
        // Alone, every frame has the frame's nominal size: header and core share its bytes.
        const size_t nominal = size_t(e.Cfg().Plan().m_Core.nProjFSIZE);
        EXPECT_LE(enc.stream.size(), nominal * frames);
        EXPECT_GT(enc.stream.size() + 4 * frames, nominal * frames);
    }
    TempStream file(Container(enc), ".ktlhd");
    const bool lfe = std::string(k.speakers.back().tag) == "LFE";
    if (k.lossless) {
        std::vector<std::vector<int32_t>> out;
        unsigned codecDelay = 0, decoded = 0;
        ASSERT_TRUE(DecodeContainer(file.path(), unsigned(in.size()), codecDelay, decoded, out));
        EXPECT_EQ(codecDelay, delay);
        EXPECT_EQ(decoded, frames);
        ExpectInputAfterDelay(out, in, codecDelay, size_t(frames) * frame);
    }
    // The core stream the extraction writes: every frame's core component with the core frame's
    // sync word in place of the substream core's, nothing else. Decoded (fixed point, as beneath
    // lossless) it lines up with the input at the codec delay; alone in the stream, the core
    // decodes from the substream to the same samples.
    CKTLDecStream x;
    testing::internal::CaptureStderr();
    const bool extracted = x.Input().KTLGetBackwardCompCore(file.path().c_str(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    CKTLDecConfig fixed;
    fixed.bForceFixedPointSynthesis = true;
    std::string log;
    if (!k.designated) {
        // Secondary audio designates no backward-compatible core: none is extracted; the
        // stream's own decode lines up with the input at the delay.
        EXPECT_FALSE(extracted);
        EXPECT_NE(err.find("No backward compatible core designated for audio presentation index = 0\n"),
                  std::string::npos)
            << err;
        const auto whole = streammaker::DecodeFrames(file.path(), 9, log, &fixed);
        ASSERT_EQ(whole.size(), size_t(frames)) << log;
        for (size_t t = 0; t < in.size(); ++t) {
            std::vector<int32_t> y;
            for (const auto& fr : whole)
                y.insert(y.end(), fr[t].begin(), fr[t].end());
            EXPECT_EQ(BestLag(in[t], y, 1.0, delay, 64), delay) << "channel " << t;
        }
    }
    if (k.designated) {
        ASSERT_TRUE(extracted) << err;
        const std::string bc = file.path().substr(0, file.path().size() - 6) + "BCCore.cpt";
        std::ifstream f(bc, std::ios::binary);
        const Bytes bcBytes((std::istreambuf_iterator<char>(f)), {});
        f.close();
        std::remove(bc.c_str());
        Bytes expected;
        for (const CoreComponent& c : cores) {
            expected.insert(expected.end(), {0x7F, 0xFE, 0x80, 0x01});
            expected.insert(expected.end(), enc.stream.begin() + long(c.at + 4),
                            enc.stream.begin() + long(c.at + c.walk.coreBytes));
        }
        EXPECT_EQ(bcBytes, expected);
        TempStream coreFile(bcBytes, ".cpt");
        const auto alone = streammaker::DecodeFrames(coreFile.path(), 9, log, &fixed);
        ASSERT_EQ(alone.size(), size_t(frames)) << log;
        std::vector<std::vector<std::vector<int32_t>>> whole;
        if (!k.lossless) {
            whole = streammaker::DecodeFrames(file.path(), 9, log, &fixed);
            ASSERT_EQ(whole.size(), size_t(frames)) << log;
        }
        for (size_t t = 0; t < in.size(); ++t) {
            const size_t buffer = lfe && t + 1 == in.size() ? 8 : t;
            std::vector<int32_t> y1;
            for (const auto& fr : alone)
                y1.insert(y1.end(), fr[buffer].begin(), fr[buffer].end());
            if (buffer != 8) {
                EXPECT_EQ(BestLag(in[t], y1, 1.0, delay, 64), delay) << "channel " << t;
            }
            if (k.lossless) continue;
            std::vector<int32_t> x1;
            for (const auto& fr : whole)
                x1.insert(x1.end(), fr[buffer].begin(), fr[buffer].end());
            EXPECT_EQ(x1, y1) << "channel " << t;
        }
    }
    ExpectStreamVerifies(file.path());
    // The routes that take the core: one asset per substream, and substream 0's presentation 0
    // named, decode what the default route decodes; the verifier passes the stream taking one
    // asset per substream. Asked to verify only the core of the core substream, it finds none and
    // says where the designated core is, or that there is none (secondary audio).
    {
        const auto reference = streammaker::DecodeFrames(file.path(), unsigned(in.size()), log);
        ASSERT_EQ(reference.size(), size_t(frames)) << log;
        CKTLDecConfig multiple;
        multiple.bMultipleAssetDecode = true;
        CKTLDecConfig named;
        named.nExtSSIndex = k.designated ? 0 : 2; // secondary audio travels in substream 2
        for (const CKTLDecConfig& options : {multiple, named}) {
            const auto routed = streammaker::DecodeFrames(file.path(), unsigned(in.size()), log, &options);
            EXPECT_EQ(routed, reference) << log;
        }
        const VerifyRun routed = RunStreamVerify(file.path(), {"--MultipleAssetDecode"});
        EXPECT_EQ(routed.status, 0) << routed.out;
        EXPECT_NE(routed.out.find("Stream passes verification with no errors."), std::string::npos)
            << routed.out;
        const VerifyRun coreOnly = RunStreamVerify(file.path(), {"--VerifyOnlyCore"});
        EXPECT_NE(coreOnly.status, 0) << coreOnly.out;
        const std::string where = k.designated
                                      ? "a backward-compatible core inside extension substream 0 (asset 0), "
                                        "which only its asset's decode takes.\n"
                                      : "no backward-compatible core.\n";
        EXPECT_NE(coreOnly.out.find(
                      "Only the core is asked for, and audio presentation 0 of frame #1 designates " + where),
                  std::string::npos)
            << coreOnly.out;
    }
    // A changed byte inside the second frame's core (its header, under the core's CRC-free
    // fields): the verifier fails the stream in the core.
    ExpectChangedByteFailsVerification(enc, cores[1].at + 5, 0x5A, "Error found in Core for frame ");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CoreInSubStream,
    ::testing::Values(
        CoreInSubStreamCase{"FiveOneLossless", "        EMBED_PRIMARY_IN_EXTSS\n", true, k51Ordered, 1509750,
                            512, 1024, true},
        CoreInSubStreamCase{
            "StereoLossless", "        EMBED_PRIMARY_IN_EXTSS\n", true, {kL, kR}, 1536000, 512, 1024, true},
        CoreInSubStreamCase{"FiveOneAlone", "        EMBED_PRIMARY_IN_EXTSS\n", false, k51Ordered, 1509750,
                            512, 1024, true},
        CoreInSubStreamCase{
            "StereoAlone", "        EMBED_PRIMARY_IN_EXTSS\n", false, {kL, kR}, 768000, 512, 1024, true},
        // Secondary audio at 127.5 kbit/s per channel codes frames of 2048 samples; the delay is
        // still BD's load delay.
        CoreInSubStreamCase{
            "StereoSecondary", "        SECONDARY_AUDIO\n", false, {kL, kR}, 255000, 2048, 1024, false}),
    [](const ::testing::TestParamInfo<CoreInSubStreamCase>& i) { return std::string(i.param.name); });

// Primary audio in the extension substream with a lossy core alone: validation (media type 7
// only) marks the asset as only in the extension substream, so the core is the asset's
// component in every frame (each frame one substream: its header walked, its CRC recomputed,
// the core behind it), with or without the core designated as backward compatible. A lossy-only
// core beside an extension substream that is neither such a component nor followed by extension
// slots is a state no configuration leaves: the output refuses it by name (the state made here
// by clearing the mark after validation).
TEST(EncodeDriverRefusal, PrimaryAudioInTheExtensionSubstreamTakesTheCoreIntoTheSubstream) {
    const std::string fiveOne =
        " CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n CHANNEL C KTL_CHCFG_CENTER\n"
        " CHANNEL LFE KTL_CHCFG_LFE_1\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n"
        " CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n";
    const auto text = [&](const std::string& lossy, const std::string& media) {
        return "BEGIN CHSETOBJ main\n" + fiveOne +
               " BITWIDTH = 24\n SAMPLERATE = 48000\n BEGIN LOSSY\n"
               "  BITRATE = 1509750\n" +
               lossy + " END LOSSY\nEND CHSETOBJ\nBEGIN PACKAGE\n main\n MEDIA_TYPE = " + media +
               "\nEND PACKAGE\n";
    };
    // 6 frames of 512 samples behind BD's codec delay of 1024: 8 frames.
    const unsigned frame = 512, samples = 6 * 512, frames = (samples + 1024) / frame;
    const std::vector<std::vector<int32_t>> in(6, std::vector<int32_t>(samples, 40000));
    for (const char* lossy : {"  EMBED_PRIMARY_IN_EXTSS\n", "  EMBED_PRIMARY_IN_EXTSS\n  DISABLE_BCCORE\n"}) {
        Encoder e;
        ASSERT_EQ(e.Configure(text(lossy, "BD")), 0) << e.Error();
        EXPECT_TRUE(e.Cfg().GetEncodeMode(KTLENC_MODE_EXTSS_ONLY)) << lossy;
        EXPECT_TRUE(CoreOutsideCoreSubstream(e.Cfg())) << lossy;
        const Encoded enc = EncodeAll(e, in, frame);
        ASSERT_FALSE(enc.stream.empty()) << e.Error();
        EXPECT_EQ(CoreComponents(enc.stream, 0x010u).size(), size_t(frames)) << lossy;
    }
    // Off media type 7 it is refused at validation.
    {
        Encoder e;
        EXPECT_EQ(e.Configure(text("  EMBED_PRIMARY_IN_EXTSS\n", "DVDVideo")), -1);
        EXPECT_NE(e.Error().find("MEDIA_TYPE is incorrect"), std::string::npos) << e.Error();
    }
    Encoder e;
    ASSERT_EQ(e.Configure(text("  EMBED_PRIMARY_IN_EXTSS\n", "BD")), 0) << e.Error();
    Config_type& cfg = e.Cfg();
    cfg.SetEncodeMode(KTLENC_MODE_EXTSS_ONLY, false);
    ASSERT_TRUE(cfg.HaveExtSubStream());
    ASSERT_FALSE(CoreOutsideCoreSubstream(cfg));
    CKTLEncTimeDProc& d = e.Drv();
    ASSERT_NE(d.m_pCoreEncoder, nullptr);
    // No extension slot: no XBR slot, and the core not capped (XXCh and X96 slots need a capped core).
    ASSERT_EQ(cfg.Plan().m_Core.nXBRSlot, 0);
    ASSERT_LT(cfg.Plan().m_Core.nCoreParts, 2);
    const int sizes[1] = {0};
    EXPECT_ANY_THROW(d.CreateEncodedOutBuffer(unsigned(d.m_nCoreFrameBytes), sizes, nullptr,
                                              cfg.m_pEncSubStream, 32, true, 1));
    EXPECT_NE(
        e.Error().find("A lossy core beside an extension substream has no place in it: the core is "
                       "neither the component of an asset only in the extension substream (primary audio in "
                       "the extension substream or secondary audio, media type 7) nor followed by extension "
                       "slots"),
        std::string::npos)
        << e.Error();
}

// A lossy core in the extension substream with its extensions inside its own frame: the core
// frame with the XCh, XXCh or X96 data behind it is the whole core component of the substream's
// asset (secondary audio, or an asset only in the extension substream), the core taking what the
// substream header and the extensions leave of the frame.
struct CoreFrameInSubStreamCase {
    const char* name;
    std::string config;
    bool lossless;
    int rate;
    unsigned frame;                                   // samples per call at the encode rate
    unsigned channels;                                // input channels, in speaker-bit order
    std::vector<std::pair<unsigned, unsigned>> pairs; // input channel, decoded buffer
    int extId;               // EXT_AUDIO_ID of the core header, -1 without an extension
    uint32_t extSync;        // the extension's sync word, on the 32-bit boundary after the core
    int pcmr;                // the core header's PCMR (5: 24 bits with ES), -1 not checked
    double minSnr;           // dB per decoded channel against its input after the codec delay
    unsigned components = 0; // above the core's cap: the XBR, XXCh and X96 bits of the asset's mask
};

class CoreFrameInSubStream : public ::testing::TestWithParam<CoreFrameInSubStreamCase> {};

// Per channel c tones at 300 (c + 1) Hz and 2.3 kHz, a little noise and, above 48 kHz, a tone at
// 30 + c kHz at 0.08 of full scale (the band X96 carries).
std::vector<std::vector<int32_t>> WideInput(int rate, unsigned channels, unsigned samples) {
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 200.0);
    std::vector<std::vector<int32_t>> in(channels, std::vector<int32_t>(samples));
    for (unsigned c = 0; c < channels; ++c)
        for (unsigned i = 0; i < samples; ++i) {
            const double t = double(i) / rate;
            double v =
                0.25 * std::sin(2 * M_PI * 300.0 * (c + 1) * t) + 0.1 * std::sin(2 * M_PI * 2300.0 * t + c);
            if (rate > 48000) v += 0.08 * std::sin(2 * M_PI * (30000.0 + 1000.0 * c) * t);
            in[c][i] = int32_t(std::lround(8388607.0 * v + noise(rng)));
        }
    return in;
}

// Amplitude (of full scale) of the tone at f in x[first, first + n) at the given rate.
double ToneLevel(const std::vector<int32_t>& x, size_t first, size_t n, double f, int rate) {
    double re = 0.0, im = 0.0;
    for (size_t i = 0; i < n && first + i < x.size(); ++i) {
        const double w = 2 * M_PI * f * double(i) / rate;
        re += x[first + i] * std::cos(w);
        im += x[first + i] * std::sin(w);
    }
    return 2.0 * std::hypot(re, im) / double(n) / 8388607.0;
}

// The 64 bands of every channel our decoder rebuilds from the core and X96 (the core's bands plus
// X96's below 32, X96's alone above) equal, sample for sample, the bands the encoder reconstructed
// for the frame (`log`, channel-major rows of 4 history and 16 new samples), in every frame.
void ExpectX96BandsAsReconstructed(const std::string& path, const std::vector<std::vector<int>>& log) {
    const size_t rowLength = 4 + 512 / 32, samples = 16;
    ASSERT_FALSE(log.empty());
    const size_t channels = log[0].size() / (64 * rowLength);
    std::string text;
    size_t frames = 0, x96Frames = 0, upper = 0;
    streammaker::DecodeFrames(path, 1, text, nullptr, [&](CKTLDecStream& s) {
        const CKTLDecEngine* asset = s.GetFirstActiveAsset();
        const CFrame* frame =
            asset != nullptr ? asset->m_pLossyEngine->CoreFrame() : s.LossyEngine().CoreFrame();
        ASSERT_NE(frame, nullptr);
        ASSERT_LT(frames, log.size());
        x96Frames += frame->m_bX96Present && frame->m_nX96Status == 0 ? 1 : 0;
        const std::vector<int>& y = log[frames++];
        for (size_t c = 0; c < channels; ++c)
            for (size_t b = 0; b < 64; ++b) {
                const CSubband& band = frame->m_PrmCh[c].m_Subband[b];
                for (size_t i = 0; i < samples; ++i) {
                    const int x = b < 32 ? band.nCore[4 + i] + band.nX96[4 + i] : band.nX96[4 + i];
                    upper += b >= 32 && x != 0;
                    ASSERT_EQ(x, y[(c * 64 + b) * rowLength + 4 + i])
                        << "frame " << frames - 1 << " channel " << c << " band " << b << " sample " << i;
                }
            }
    });
    EXPECT_EQ(frames, log.size()) << text.substr(0, 2000);
    EXPECT_EQ(x96Frames, frames);
    EXPECT_GT(upper, 1000u * channels); // the upper bands carried signal
}

// Every frame is one extension substream: its header walked and its CRC recomputed, the core
// component after it in whole words starting with the substream core's sync, the core header
// announcing the extension, whose sync sits on the first 32-bit boundary after the core's
// subframes and whose size (XCh) reaches the core component's end, or whose header and set
// (XXCh) read back with their CRCs. Decoded by our decoder, every channel follows its input after
// the codec delay (beneath lossless: is its input exactly), the tones above 24 kHz come through
// X96 at their level and the decoder's bands are the encoder's reconstruction; the stream
// verifies, and a changed core byte fails verification in the core.
TEST_P(CoreFrameInSubStream, CarriesItsExtensionsInsideTheCoreComponent) {
    const CoreFrameInSubStreamCase& k = GetParam();
    Encoder e;
    ASSERT_EQ(e.Configure(k.config), 0) << e.Error();
    CKTLEncTimeDProc& d = e.Drv();
    ASSERT_NE(d.m_pCoreEncoder, nullptr);
    ASSERT_EQ(d.m_pLossLess != nullptr, k.lossless);
    const unsigned samples = 40 * k.frame + 77;
    const auto in = WideInput(k.rate, k.channels, samples);
    std::vector<std::vector<int>> x96Log; // the encoder's 64-band reconstruction of every frame
    if (k.rate > 48000) d.m_pX96ReconLog = &x96Log;
    const Encoded enc = EncodeAll(e, in, k.frame);
    d.m_pX96ReconLog = nullptr;
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    const unsigned delay = d.ReportCodecDelay();
    const std::vector<CoreComponent> cores =
        CoreComponents(enc.stream, 0x010u | k.components | (k.lossless ? 0x200u : 0u));
    const unsigned frames = (samples + delay + k.frame - 1) / k.frame;
    ASSERT_EQ(cores.size(), size_t(frames));
    for (size_t f = 0; f < cores.size(); ++f) {
        SCOPED_TRACE(f);
        const size_t at = cores[f].at, bytes = cores[f].walk.coreBytes;
        // Above the cap the core has its fixed 2012 bytes and its frame's components follow it,
        // each starting with its sync: XBR, then XXCh, then X96.
        size_t next = at + bytes;
        const SubStreamWalk& w = cores[f].walk;
        for (const auto& [size, sync] :
             {std::pair{w.xbrBytes, 0x655E315Eu}, std::pair{w.xxchBytes, 0x47004A03u},
              std::pair{w.x96Bytes, 0x1D95F262u}}) {
            if (size == 0) continue;
            EXPECT_EQ(bytes, 2012u);
            ASSERT_LE(next + size, enc.stream.size());
            EXPECT_EQ(streambits::BE32(enc.stream, next), sync);
            next += size;
        }
        std::vector<uint8_t> bits;
        for (size_t i = at; i < at + bytes; ++i)
            for (int b = 7; b >= 0; --b)
                bits.push_back(uint8_t((enc.stream[i] >> b) & 1));
        packtest::ReadFrame core;
        ASSERT_NO_THROW(core = packtest::ReadCoreFrame(bits, 0));
        EXPECT_EQ(core.sync, 0x02B09261u);
        EXPECT_EQ(size_t(core.fsize) + 1, bytes);
        if (k.pcmr >= 0) {
            EXPECT_EQ(core.pcmr, k.pcmr);
        }
        if (k.extId < 0) {
            EXPECT_EQ(core.ext, 0);
            continue;
        }
        ASSERT_EQ(core.ext, 1);
        ASSERT_EQ(core.extId, k.extId);
        const size_t sync = (core.end + 31) / 32 * 32;
        ASSERT_LE(sync + 64, bits.size());
        uint32_t word = 0;
        for (size_t i = sync; i < sync + 32; ++i)
            word = word << 1 | bits[i];
        ASSERT_EQ(word, k.extSync);
        if (k.extSync == 0x5A5A5A5Au) {
            uint32_t size = 0;
            for (size_t i = sync + 32; i < sync + 42; ++i)
                size = size << 1 | bits[i];
            EXPECT_EQ(sync / 8 + size + 1, bytes);
        } else if (k.extSync == 0x47004A03u) {
            packtest::ReadXXCh x;
            ASSERT_NO_THROW(x = packtest::ReadXXChFrame(bits, sync, core));
            EXPECT_EQ(x.sets, 1);
            EXPECT_LE(x.end, bits.size());
        }
    }
    TempStream file(Container(enc), ".ktlhd");
    if (k.lossless) {
        std::vector<std::vector<int32_t>> out;
        unsigned codecDelay = 0, decoded = 0;
        ASSERT_TRUE(DecodeContainer(file.path(), k.channels, codecDelay, decoded, out));
        EXPECT_EQ(codecDelay, delay);
        EXPECT_EQ(decoded, frames);
        ExpectInputAfterDelay(out, in, codecDelay, size_t(frames) * k.frame);
    } else {
        unsigned buffers = 0;
        for (const auto& p : k.pairs)
            buffers = std::max(buffers, p.second + 1);
        std::string log;
        const auto decoded = streammaker::DecodeFrames(file.path(), buffers, log);
        ASSERT_EQ(decoded.size(), size_t(frames)) << log;
        EXPECT_EQ(log.find("SyncError"), std::string::npos) << log.substr(0, 2000);
        std::vector<std::vector<int32_t>> out(buffers);
        for (const auto& fr : decoded)
            for (unsigned c = 0; c < buffers; ++c)
                out[c].insert(out[c].end(), fr[c].begin(), fr[c].end());
        for (const auto& [t, b] : k.pairs) {
            ASSERT_EQ(out[b].size(), size_t(frames) * k.frame) << t;
            const double snr = DelayedSnr(in[t], out[b], samples, delay, 24);
            std::printf("%s input channel %u: SNR %.1f dB\n", k.name, t, snr);
            EXPECT_GT(snr, k.minSnr) << "channel " << t;
            if (k.rate > 48000) {
                // The tone above 24 kHz at its level (0.08 of full scale).
                const double f = 30000.0 + 1000.0 * t;
                const double level = ToneLevel(out[b], samples / 4 + delay, samples / 2, f, k.rate);
                std::printf("%s input channel %u: %.0f Hz at %.4f (0.08)\n", k.name, t, f, level);
                EXPECT_NEAR(level, 0.08, 0.008) << "channel " << t;
            }
        }
    }
    if (k.rate > 48000 && !k.lossless) ExpectX96BandsAsReconstructed(file.path(), x96Log);
    ExpectStreamVerifies(file.path());
    // A changed byte inside the second frame's core header: the verifier fails it in the core.
    ExpectChangedByteFailsVerification(enc, cores[1].at + 5, 0x5A, "Error found in Core for frame ");
}

// The LOSSY block's line that puts the core in the extension substream, added to a configuration.
std::string InExtSubStream(std::string config, const std::string& line = "  EMBED_PRIMARY_IN_EXTSS\n") {
    const size_t at = config.find("BITRATE = ");
    config.insert(config.rfind('\n', at) + 1, line);
    return config;
}

// A lossless stream beside the lossy core of a configuration of one set.
std::string WithLossless(std::string config) {
    config.insert(config.find("END CHSETOBJ"), "    BEGIN LOSSLESS\n    END LOSSLESS\n");
    return config;
}

// 7.1 at 96 kHz: the rear pair in a set of its own without a down-mix.
std::string SevenOneAt96(const std::string& bitRate) {
    std::string text = SevenOneConfig("Ls = 0.0 INF INF\nRs = 0.0 INF INF\n", bitRate);
    for (size_t at; (at = text.find("SAMPLERATE = 48000")) != std::string::npos;)
        text.replace(at, 18, "SAMPLERATE = 96000");
    return text;
}

// 6.1 on Blu-ray media with the centre surround in a set of its own whose own down-mix matrix
// (not the legacy ES matrix) mixes it at -3 dB into Ls and Rs, every row at -3 dB: XXCh carries it.
std::string SixOneOwnMatrixConfig(const std::string& bitRate) {
    return "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n CHANNEL C "
           "KTL_CHCFG_CENTER\n"
           " CHANNEL LFE KTL_CHCFG_LFE_1\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n"
           " BITWIDTH = 24\n SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = " +
           bitRate +
           "\n END LOSSY\nEND CHSETOBJ\n"
           "BEGIN CHSETOBJ back\n CHANNEL Cs KTL_CHCFG_SRRD_CENTER\n BITWIDTH = 24\n SAMPLERATE = 48000\n"
           " DOWNMIX_MATRIX = Back\nEND CHSETOBJ\n"
           "BEGIN MATRIX Back\nINPUT Cs\nL = 3.0 INF\nR = 3.0 INF\nC = 3.0 INF\nLFE = 3.0 INF\nLs = 3.0 3.0\n"
           "Rs = 3.0 3.0\nEND MATRIX\nBEGIN PACKAGE\n main\n back\n MEDIA_TYPE = BD\nEND PACKAGE\n";
}

const LossyCase kSixOneBD{
    "SixOneBD", {kEsL, kEsR, kEsC, kEsLFE, kEsLs, kEsRs, kEsCs}, 48000, 24, 1509750, "BD", 0, 512, ".ktlhd",
    0};
const LossyCase kStereo96BD{"Stereo96", {kL, kR}, 96000, 24, 1536000, "BD", 0, 1024, ".ktlhd", 0};
const LossyCase kFiveOneCappedBD{
    "FiveOneCapped", {kC, kL, kR, kLs, kRs, kLFE}, 48000, 24, 2046000, "BD", 0, 512, ".ktlhd", 0};
const LossyCase kSixOneCappedBD{"SixOneCapped",
                                {kEsL, kEsR, kEsC, kEsLFE, kEsLs, kEsRs, kEsCs},
                                48000,
                                24,
                                2046000,
                                "BD",
                                0,
                                512,
                                ".ktlhd",
                                0};
const LossyCase kStereo96CappedBD{"Stereo96Capped", {kL, kR}, 96000, 24, 2304000, "BD", 0, 1024, ".ktlhd", 0};

INSTANTIATE_TEST_SUITE_P(
    Table, CoreFrameInSubStream,
    ::testing::Values(
        // 6.1 ES with the legacy ES matrix: the centre surround in XCh behind the 5.1 core
        // (input C L R Ls Rs LFE Cs; the sixth buffer is XCh's).
        CoreFrameInSubStreamCase{"SixOneXCh",
                                 InExtSubStream(SixOneConfig(kSixOneBD)),
                                 false,
                                 48000,
                                 512,
                                 7,
                                 {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {6, 5}},
                                 0,
                                 0x5A5A5A5Au,
                                 5,
                                 45},
        // Beneath lossless the legacy matrix's centre surround is the one extended channel.
        CoreFrameInSubStreamCase{
            "SixOneXChLossless",
            InExtSubStream(ExtendedCoreLosslessConfig(" CHANNEL es KTL_CHCFG_SRRD_CENTER\n",
                                                      " DOWNMIX_MATRIX = KTLES_LEGACY_DM_MATRIX\n", "1509750",
                                                      kBluRayPackage)),
            true,
            48000,
            512,
            7,
            {},
            0,
            0x5A5A5A5Au,
            5,
            0},
        // 7.1: the rear pair in XXCh inside the core frame (input C L R Ls Rs LFE Lsr Rsr).
        CoreFrameInSubStreamCase{"SevenOneXXCh",
                                 InExtSubStream(SevenOneConfig("Ls = 0.0 INF INF\nRs = 0.0 INF INF\n")),
                                 false,
                                 48000,
                                 512,
                                 8,
                                 {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {6, 5}, {7, 6}},
                                 6,
                                 0x47004A03u,
                                 -1,
                                 45},
        // Matrix 6.1 ES in one set: nothing behind the core, the header says ES.
        CoreFrameInSubStreamCase{"SixOneMatrixES",
                                 InExtSubStream(LossyConfig(kSixOneBD)),
                                 false,
                                 48000,
                                 512,
                                 7,
                                 {{0, 0}, {1, 1}, {2, 2}},
                                 -1,
                                 0,
                                 5,
                                 45},
        // Stereo at 96 kHz and 1536 kbit/s: X96 inside the core frame, also as secondary audio
        // (frames of 512 samples at 48 kHz: 768 kbit/s per channel).
        CoreFrameInSubStreamCase{"StereoX96",
                                 InExtSubStream(LossyConfig(kStereo96BD)),
                                 false,
                                 96000,
                                 1024,
                                 2,
                                 {{0, 0}, {1, 1}},
                                 2,
                                 0x1D95F262u,
                                 -1,
                                 25},
        CoreFrameInSubStreamCase{"StereoX96Secondary",
                                 InExtSubStream(LossyConfig(kStereo96BD), "  SECONDARY_AUDIO\n"),
                                 false,
                                 96000,
                                 1024,
                                 2,
                                 {{0, 0}, {1, 1}},
                                 2,
                                 0x1D95F262u,
                                 -1,
                                 25},
        // Beneath lossless at 96 kHz with ENABLE_CORE_X96_XLL_COMBO.
        CoreFrameInSubStreamCase{
            "StereoX96Lossless",
            WithLossless(InExtSubStream(LossyConfig(kStereo96BD), "  EMBED_PRIMARY_IN_EXTSS\n"
                                                                  "  ENABLE_CORE_X96_XLL_COMBO\n")),
            true,
            96000,
            1024,
            2,
            {},
            2,
            0x1D95F262u,
            -1,
            0},
        // Above the core's cap (an asset only in the extension substream): the core of 2012 bytes,
        // then 5.1 at 2046 kbit/s (409 kbit/s per channel) fills the frame with XBR;
        CoreFrameInSubStreamCase{"FiveOneXBR",
                                 InExtSubStream(LossyConfig(kFiveOneCappedBD)),
                                 false,
                                 48000,
                                 512,
                                 6,
                                 {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}},
                                 -1,
                                 0,
                                 -1,
                                 45,
                                 0x020},
        // 6.1 ES keeps its centre surround in XCh inside the capped core, XBR behind it;
        CoreFrameInSubStreamCase{"SixOneXChXBR",
                                 InExtSubStream(SixOneConfig(kSixOneCappedBD)),
                                 false,
                                 48000,
                                 512,
                                 7,
                                 {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {6, 5}},
                                 0,
                                 0x5A5A5A5Au,
                                 5,
                                 45,
                                 0x020},
        // 7.1 at 2046 kbit/s (292 kbit/s per channel: no XBR) carries the rear pair in an XXCh
        // component, at 3018 kbit/s with XBR beside it;
        CoreFrameInSubStreamCase{
            "SevenOneXXChSlot",
            InExtSubStream(SevenOneConfig("Ls = 0.0 INF INF\nRs = 0.0 INF INF\n", "2046000")),
            false,
            48000,
            512,
            8,
            {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {6, 5}, {7, 6}},
            -1,
            0,
            -1,
            45,
            0x040},
        CoreFrameInSubStreamCase{
            "SevenOneXXChXBR",
            InExtSubStream(SevenOneConfig("Ls = 0.0 INF INF\nRs = 0.0 INF INF\n", "3018000")),
            false,
            48000,
            512,
            8,
            {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {6, 5}, {7, 6}},
            -1,
            0,
            -1,
            45,
            0x060},
        // 6.1 with the centre surround in a set of its own (its own down-mix matrix) carries it in
        // an XXCh component beside XBR at both rates (input C L R Ls Rs LFE Cs);
        CoreFrameInSubStreamCase{"SixOneXXChXBR2046",
                                 InExtSubStream(SixOneOwnMatrixConfig("2046000")),
                                 false,
                                 48000,
                                 512,
                                 7,
                                 {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {6, 5}},
                                 -1,
                                 0,
                                 -1,
                                 45,
                                 0x060},
        CoreFrameInSubStreamCase{"SixOneXXChXBR3018",
                                 InExtSubStream(SixOneOwnMatrixConfig("3018000")),
                                 false,
                                 48000,
                                 512,
                                 7,
                                 {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {6, 5}},
                                 -1,
                                 0,
                                 -1,
                                 45,
                                 0x060},
        // stereo at 96 kHz and 2304 kbit/s carries X96 as a component, 7.1 at 96 kHz and
        // 4608 kbit/s the XXCh component and X96 after it.
        CoreFrameInSubStreamCase{"StereoX96Slot",
                                 InExtSubStream(LossyConfig(kStereo96CappedBD)),
                                 false,
                                 96000,
                                 1024,
                                 2,
                                 {{0, 0}, {1, 1}},
                                 -1,
                                 0,
                                 -1,
                                 30,
                                 0x080},
        CoreFrameInSubStreamCase{"SevenOneXXChX96",
                                 InExtSubStream(SevenOneAt96("4608000")),
                                 false,
                                 96000,
                                 1024,
                                 8,
                                 {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {6, 5}, {7, 6}},
                                 -1,
                                 0,
                                 -1,
                                 30,
                                 0x0C0}),
    [](const ::testing::TestParamInfo<CoreFrameInSubStreamCase>& i) { return std::string(i.param.name); });

// 6.1 with the centre surround in a set of its own (its own down-mix matrix) above the core's cap,
// the core in the core substream: the single extended channel travels in XXCh beside XBR, with
// the XXCh budgets of the derivation for one channel (lower 2048 bits, upper the rate per channel
// x 0.00960003, the rate shared by the five core channels and the centre surround, the LFE not
// counted). Every frame is the core of 2012 bytes, then an extension substream whose header
// declares the core in the core substream, XBR and XXCh, each component starting with its sync,
// the two filling the frame (the bit rate x 512 / 48000 / 8 bytes). Our decoder decodes every frame, the
// core's five channels and the centre surround follow their inputs, and the verifier passes the stream.
struct SixOneXXChCappedCase {
    const char* name;
    const char* bitRate;
    unsigned frameBytes;
    int xxchUpper; // bits: (int)(bit rate / 6 x 0.00960003)
};

class SixOneXXChAboveTheCap : public ::testing::TestWithParam<SixOneXXChCappedCase> {};

TEST_P(SixOneXXChAboveTheCap, CarriesTheCentreSurroundInXXChBesideXbr) {
    const SixOneXXChCappedCase& k = GetParam();
    Encoder e;
    ASSERT_EQ(e.Configure(SixOneOwnMatrixConfig(k.bitRate)), 0) << e.Error();
    const KTLCoreParams& p = e.Cfg().Plan().m_Core;
    ASSERT_TRUE(p.bXXCH);
    ASSERT_EQ(e.Cfg().m_nExtendedChannels, 1);
    ASSERT_EQ(p.nCoreParts, 2);
    EXPECT_NE(p.nXBRSlot, 0);
    EXPECT_EQ(p.nXChLower, 2048);
    EXPECT_EQ(p.nXChUpper, k.xxchUpper);
    const unsigned frame = 512, samples = 40 * frame + 77;
    const auto in = WideInput(48000, 7, samples);
    const Encoded enc = EncodeAll(e, in, frame);
    ASSERT_FALSE(enc.stream.empty()) << e.Error();
    const unsigned delay = e.Drv().ReportCodecDelay();
    unsigned frames = 0;
    for (size_t pos = 0; pos < enc.stream.size(); pos += k.frameBytes, ++frames) {
        SCOPED_TRACE(frames);
        ASSERT_LE(pos + k.frameBytes, enc.stream.size());
        std::vector<uint8_t> bits;
        for (size_t i = pos; i < pos + 2012; ++i)
            for (int b = 7; b >= 0; --b)
                bits.push_back(uint8_t((enc.stream[i] >> b) & 1));
        packtest::ReadFrame core;
        ASSERT_NO_THROW(core = packtest::ReadCoreFrame(bits, 0));
        EXPECT_EQ(core.fsize + 1, 2012);
        SubStreamWalk w;
        ASSERT_TRUE(WalkSubStream(enc.stream, pos + 2012, w));
        EXPECT_TRUE(w.crcZero);
        EXPECT_EQ(w.mask, 0x061u);
        EXPECT_EQ(2012 + w.frameBytes, k.frameBytes);
        EXPECT_EQ(w.frameBytes, w.headerBytes + w.xbrBytes + w.xxchBytes);
        const size_t xbr = pos + 2012 + w.headerBytes, xxch = xbr + w.xbrBytes;
        EXPECT_EQ(streambits::BE32(enc.stream, xbr), 0x655E315Eu);
        EXPECT_EQ(streambits::BE32(enc.stream, xxch), 0x47004A03u);
    }
    EXPECT_EQ(frames, (samples + delay + frame - 1) / frame);
    TempStream file(Container(enc), ".ktlhd");
    std::vector<std::vector<int32_t>> out;
    unsigned codecDelay = 0, decoded = 0;
    ASSERT_TRUE(DecodeContainer(file.path(), 6, codecDelay, decoded, out));
    EXPECT_EQ(codecDelay, delay);
    EXPECT_EQ(decoded, frames);
    // Input in speaker-bit order C L R Ls Rs LFE Cs; the sixth buffer is the centre surround's.
    for (const auto& [t, b] :
         std::vector<std::pair<unsigned, unsigned>>{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {6, 5}}) {
        ASSERT_EQ(out[b].size(), size_t(frames) * frame) << t;
        const double snr = DelayedSnr(in[t], out[b], samples, delay, 24);
        std::printf("%s input channel %u: SNR %.1f dB\n", k.name, t, snr);
        EXPECT_GT(snr, 45.0) << "channel " << t;
    }
    ExpectStreamVerifies(file.path());
}

INSTANTIATE_TEST_SUITE_P(Table, SixOneXXChAboveTheCap,
                         ::testing::Values(SixOneXXChCappedCase{"SixOne2046", "2046000", 2728, 3273},
                                           SixOneXXChCappedCase{"SixOne3018", "3018000", 4024, 4828}),
                         [](const ::testing::TestParamInfo<SixOneXXChCappedCase>& i) {
                             return std::string(i.param.name);
                         });

// 6.1 ES as secondary audio: its frames are 1024 samples, and XCh, which takes what the core
// leaves of the frame, would pass the 1024 bytes its header can say on a quiet frame (the last
// frame of the test's input, 4096 bytes, left it 1140): refused before anything is written.
TEST(CoreFrameInSubStreamRefusal, XChInFramesLongerThan512SamplesIsRefusedByName) {
    Encoder e;
    EXPECT_EQ(e.Configure(InExtSubStream(SixOneConfig(kSixOneBD), "  SECONDARY_AUDIO\n")), -1);
    EXPECT_NE(
        e.Error().find("XCh inside a core in the extension substream is available in frames of up to 512 "
                       "samples: in frames of 1024 samples"),
        std::string::npos)
        << e.Error();
    EXPECT_FALSE(e.Cfg().m_bReady);
    const CBuffer<char>* b = KTLEnc_EncodeFrame(e.h, true, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->m_nuBytesUsed, 0u);
}

} // namespace
