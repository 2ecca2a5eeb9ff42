// The frames a lossy seek decodes before its landing to prime the decoder are not the decode's
// own: after the seek the count of decoded frames and the start-up resynchronisation stand as a
// seek that decodes nothing leaves them, and a stream that ends before those frames are decoded
// fails the seek with a message instead of landing unprimed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "decoder/frontend/DecStream.h"
#include "encoder/tests/EncodeForDecoder.h"
#include "testsupport/stream_maker.h"

namespace {

using streammaker::Bytes;
using streammaker::TempStream;

constexpr unsigned kSamples = 48000;      // one second of input
constexpr unsigned kFrameBytes = 1024;    // 768 kbit/s x 512 / 48000 / 8
constexpr unsigned kPrimers = 8192 / 512; // frames decoded before a landing to prime the core

int32_t Sample(unsigned c, unsigned i) {
    const double t = double(i) / 48000.0;
    return int32_t(std::lround(2000000.0 * std::sin(2.0 * M_PI * ((300.0 + 200.0 * c) * t + 400.0 * t * t))));
}

const std::string kConfig =
    "BEGIN CHSETOBJ main\n    CHANNEL L KTL_CHCFG_LEFT\n    CHANNEL R KTL_CHCFG_RIGHT\n"
    "    BITWIDTH = 24\n    SAMPLERATE = 48000\n    BEGIN LOSSY\n        BITRATE = 768000\n"
    "    END LOSSY\nEND CHSETOBJ\nBEGIN PACKAGE\n    main\n    MEDIA_TYPE = BD\nEND PACKAGE\n";

struct Kind {
    const char* name;
    bool container; // the whole container, or the core stream alone as a raw file
};

const Kind kKinds[] = {{"core in a container", true}, {"raw core", false}};

// The file of kind k; with `cutFrom` the stream's bytes from that frame (0-based) on are zero,
// so that no frame is found there.
Bytes FileOf(const Kind& k, const encfordec::Encoded& e, unsigned cutFrom = ~0u) {
    Bytes stream = e.stream;
    for (size_t i = size_t(cutFrom) * kFrameBytes; cutFrom != ~0u && i < stream.size(); ++i)
        stream[i] = 0;
    Bytes bytes = k.container ? e.header : Bytes();
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    if (k.container) bytes.insert(bytes.end(), e.appendix.begin(), e.appendix.end());
    return bytes;
}

struct Decoder {
    CKTLDecStream s;
    CKTLDecConfig options;
    bool ok = false;
    explicit Decoder(const std::string& path) {
        testing::internal::CaptureStdout();
        ok = s.KTLDecodeInit(&options, path.c_str());
        testing::internal::GetCapturedStdout();
    }
    unsigned DecodeFrames(unsigned n) {
        unsigned done = 0;
        testing::internal::CaptureStdout();
        while (done < n && s.KTLDecodeFrame())
            ++done;
        testing::internal::GetCapturedStdout();
        return done;
    }
    // Seeks to frame `frame` (from 1); what the decoder printed goes to `text`.
    bool Seek(int frame, std::string& text) {
        int value = frame, ms = 0, reached = 0;
        testing::internal::CaptureStdout();
        const bool sought = s.KTLSeekDecoder(1, value, ms, reached);
        text = testing::internal::GetCapturedStdout();
        return sought;
    }
};

class SeekPreRoll : public ::testing::TestWithParam<Kind> {};

// Seeks first thing and after some frames, to the middle and to the last frame: each primes
// the decoder with 16 frames, none of which counts as decoded or touches the start-up
// resynchronisation: every seek, in a container as in a raw stream, flushes the whole decoder
// and begins it again.
TEST_P(SeekPreRoll, PrimingLeavesTheFrameCountAndTheResyncBudget) {
    const Kind& k = GetParam();
    const encfordec::Encoded e = encfordec::Encode(kConfig, 2, kSamples, Sample);
    ASSERT_EQ(e.stream.size() % kFrameBytes, 0u);
    const unsigned frames = unsigned(e.stream.size() / kFrameBytes);
    ASSERT_GT(frames, 2 * kPrimers);
    const TempStream file(FileOf(k, e), k.container ? ".ktlhd" : ".ktl");
    struct Case {
        unsigned before;  // frames decoded before the seek
        unsigned landing; // frame sought, from 1
    };
    const Case cases[] = {{0, frames / 2}, {3, frames / 2}, {5, frames}, {0, kPrimers + 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " then " << c.landing);
        Decoder d(file.path());
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.DecodeFrames(c.before), c.before);
        ASSERT_EQ(d.s.FramesDecoded(), c.before);
        std::string text;
        ASSERT_TRUE(d.Seek(int(c.landing), text)) << text;
        EXPECT_EQ(d.s.FramesDecoded(), c.before);
        EXPECT_TRUE(d.s.InStartUpResync());
        EXPECT_EQ(d.s.ResyncRetriesLeft(), CKTLDecStream::kStartUpResyncRetries);
        // The frames from the landing are decoded and counted after those before the seek.
        EXPECT_EQ(d.DecodeFrames(frames), frames - c.landing + 1);
        EXPECT_EQ(d.s.FramesDecoded(), c.before + frames - c.landing + 1);
    }
}

// The stream's frames from the first primer on are blank: the landing frame's place is in the
// file, but no frame before it can prime the decoder. The seek fails and says why.
TEST_P(SeekPreRoll, AStreamThatEndsBeforeThePrimersFailsTheSeek) {
    const Kind& k = GetParam();
    const encfordec::Encoded e = encfordec::Encode(kConfig, 2, kSamples, Sample);
    const unsigned frames = unsigned(e.stream.size() / kFrameBytes);
    ASSERT_GT(frames, 2 * kPrimers);
    const unsigned landing = frames / 2; // from 1; its primers are frames landing - 16 .. landing - 1
    const TempStream file(FileOf(k, e, landing - 1 - kPrimers), k.container ? ".ktlhd" : ".ktl");
    Decoder d(file.path());
    ASSERT_TRUE(d.ok);
    std::string text;
    EXPECT_FALSE(d.Seek(int(landing), text));
    EXPECT_NE(text.find("ends before"), std::string::npos) << text;
    // A seek that lands before the blank frames still succeeds.
    Decoder early(file.path());
    ASSERT_TRUE(early.ok);
    EXPECT_TRUE(early.Seek(int(landing - 1 - kPrimers), text)) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, SeekPreRoll, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (ch == ' ') ch = '_';
                             return n;
                         });

} // namespace
