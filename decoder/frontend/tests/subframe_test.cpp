// Decoding in 512-sample sub-frames: the sub-frame count and counter worked by hand for frames of
// 512 to 4096 samples; lossless encodes of the lossless frame encoder and core streams of the
// core tests' writer decoded in sub-frames join to exactly the whole-frame decode; a frame in
// memory is used up only after its last sub-frame; stream-verify mode decodes whole frames.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "decoder/engine/tests/EngineCoreFrames.h"
#include "decoder/frontend/DecStream.h"
#include "streamformat/SubStrmConv.h"
#include "testsupport/CoreFrameFixtures.h"
#include "testsupport/lossless_frames.h"
#include "testsupport/stream_decode.h"
#include "testsupport/stream_maker.h"

namespace {

using namespace streammaker;

using Frame = std::vector<std::vector<int32_t>>; // [channel][sample]

CKTLDecConfig SubFrameOptions(bool on, bool verify = false) {
    CKTLDecConfig c;
    c.SetSpecialDecodeMode(KTLDEC_SPECIAL_SUBFRAME_512, on);
    c.bStreamVerify = verify;
    return c;
}

// A stream decoder set up for frames in memory (no file is needed for the count).
struct MemoryStream {
    CKTLDecStream s;
    explicit MemoryStream(CKTLDecConfig c) {
        c.nuDecInputMode = 1;
        testing::internal::CaptureStdout();
        ok = s.KTLDecodeInit(&c, nullptr);
        testing::internal::GetCapturedStdout();
    }
    bool ok = false;
};

// Count and counter by hand: a frame of N samples has N / 512 sub-frames; the counter is 1 after
// the frame is read when there is more than one, then counts the sub-frames given and returns to
// 0 (the next call reads a frame) after the last.
TEST(SubFrames, CountAndCounterWorkedByHand) {
    struct Case {
        uint32_t samples;
        int count;
        std::vector<int> counter; // after the derivation, then after each advance
    };
    const Case cases[] = {
        {512, 1, {0, 0}},
        {1024, 2, {1, 0, 0}},
        {2048, 4, {1, 2, 3, 0}},
        {4096, 8, {1, 2, 3, 4, 5, 6, 7, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        MemoryStream m(SubFrameOptions(true));
        ASSERT_TRUE(m.ok);
        ASSERT_TRUE(m.s.DeriveTotal512SubFrm(c.samples));
        EXPECT_EQ(m.s.GetTotal512SubFrm(), c.count);
        std::vector<int> seen = {m.s.Get512SubFrmCounter()};
        for (size_t k = 1; k < c.counter.size(); ++k) {
            m.s.Advance512SubFrmCounter();
            seen.push_back(m.s.Get512SubFrmCounter());
        }
        EXPECT_EQ(seen, c.counter);
        // Sub-frame mode off, or cleared by stream-verify mode: one piece, the counter at 0.
        for (bool verify : {false, true}) {
            MemoryStream off(SubFrameOptions(verify, verify));
            ASSERT_TRUE(off.s.DeriveTotal512SubFrm(c.samples));
            EXPECT_EQ(off.s.GetTotal512SubFrm(), 1);
            EXPECT_EQ(off.s.Get512SubFrmCounter(), 0);
        }
    }
}

TEST(SubFrames, FramesThatDoNotSplitIntoWholeSubFramesAreErrors) {
    for (uint32_t samples : {0u, 256u, 1000u, 3840u}) {
        SCOPED_TRACE(samples);
        MemoryStream m(SubFrameOptions(true));
        ASSERT_TRUE(m.ok);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(m.s.DeriveTotal512SubFrm(samples));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("A frame of " + std::to_string(samples) +
                           " samples cannot be decoded in 512-sample sub-frames."),
                  std::string::npos)
            << out;
        EXPECT_EQ(m.s.Get512SubFrmCounter(), 0);
    }
}

// A stereo 48 kHz lossless stream of frames of `len` samples.
constexpr unsigned kRate = 48000;

std::vector<Frame> TonePcm(unsigned frames, unsigned len) {
    std::vector<Frame> p(frames, Frame(2, std::vector<int32_t>(len)));
    for (unsigned f = 0; f < frames; ++f)
        for (unsigned c = 0; c < 2; ++c)
            for (unsigned i = 0; i < len; ++i)
                p[f][c][i] = int32_t(std::lround(500000.0 * std::sin(0.011 * (c + 1) * double(f * len + i)) +
                                                 2000.0 * double(f % 5)));
    return p;
}

Bytes LosslessStream(const std::vector<Frame>& pcm) {
    const unsigned len = unsigned(pcm[0][0].size());
    std::vector<Bytes> frames;
    for (const Bytes& xll : EncodeLosslessFrames(pcm, KTL_CH_L | KTL_CH_R, kRate)) {
        frames.push_back(StereoLosslessSubStream(xll, kRate, len));
        EXPECT_FALSE(frames.back().empty());
    }
    return Concat(frames);
}

// A stereo core stream of the core tests' writer: frames of 1024 samples (one subframe of four
// subsubframes), or of 2048 (two such subframes).
Bytes CoreStream(unsigned frames, unsigned frameSamples = 1024) {
    std::vector<Bytes> out;
    for (unsigned k = 0; k < frames; ++k) {
        coretest::HeaderFields h = coretest::Header(2, 16, 13);
        h.nblks = int(frameSamples / 32) - 1;
        coretest::Lcg g{200 + k};
        std::vector<coretest::SubframeFields> subs;
        for (unsigned s = 0; s < frameSamples / 1024; ++s)
            subs.push_back(coretest::RandomSubframe(h, g, 3, 10));
        std::vector<uint32_t> words = coretest::BuildFrame(h, subs);
        words.pop_back(); // the guard word
        Bytes b(4 * words.size());
        for (size_t i = 0; i < words.size(); ++i)
            PutBE32(b, 4 * i, words[i]);
        out.push_back(b);
    }
    return Concat(out);
}

// Each channel of the decoded calls joined: [channel][sample].
Frame Joined(const std::vector<Frame>& calls) {
    Frame out(calls.empty() ? 0 : calls[0].size());
    for (const Frame& call : calls)
        for (size_t c = 0; c < call.size(); ++c)
            out[c].insert(out[c].end(), call[c].begin(), call[c].end());
    return out;
}

struct StreamCase {
    const char* name;
    Bytes stream;
    unsigned frames;
    unsigned frameSamples;
    const std::vector<Frame>* input; // the lossless encode's input; null for the core
};

// Whole frames and sub-frames of the same stream: every sub-frame call gives 512 samples per
// channel, there are frameSamples / 512 calls per frame, and the calls joined equal the whole
// frames joined sample for sample (the lossless ones also equal the input).
TEST(SubFrames, SubFramesJoinToTheWholeFrameDecode) {
    const std::vector<Frame> pcm2048 = TonePcm(5, 2048), pcm4096 = TonePcm(3, 4096);
    const StreamCase cases[] = {
        {"lossless, frames of 2048", LosslessStream(pcm2048), 5, 2048, &pcm2048},
        {"lossless, frames of 4096", LosslessStream(pcm4096), 3, 4096, &pcm4096},
        {"core, frames of 1024", CoreStream(6), 6, 1024, nullptr},
        {"core, frames of 2048", CoreStream(4, 2048), 4, 2048, nullptr},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempStream file(c.stream, ".ktl");
        std::string outWhole, outSub;
        const CKTLDecConfig whole = SubFrameOptions(false), sub = SubFrameOptions(true);
        const std::vector<Frame> frames = DecodeFrames(file.path(), 2, outWhole, &whole);
        const std::vector<Frame> pieces = DecodeFrames(file.path(), 2, outSub, &sub);
        ASSERT_EQ(frames.size(), c.frames) << outWhole;
        ASSERT_EQ(pieces.size(), c.frames * (c.frameSamples / 512)) << outSub;
        for (const Frame& p : pieces)
            for (const std::vector<int32_t>& ch : p)
                ASSERT_EQ(ch.size(), 512u);
        const Frame a = Joined(frames), b = Joined(pieces);
        ASSERT_EQ(a[0].size(), size_t(c.frames) * c.frameSamples);
        EXPECT_EQ(a, b);
        if (c.input != nullptr) {
            EXPECT_EQ(a, Joined(*c.input));
        }
    }
}

// In stream-verify mode the request is cleared: whole frames.
TEST(SubFrames, StreamVerifyModeDecodesWholeFrames) {
    TempStream file(LosslessStream(TonePcm(2, 2048)), ".ktl");
    const CKTLDecConfig verify = SubFrameOptions(true, true);
    std::string out;
    const std::vector<Frame> frames = DecodeFrames(file.path(), 2, out, &verify);
    ASSERT_EQ(frames.size(), 2u) << out;
    EXPECT_EQ(frames[0][0].size(), 2048u);
}

// Frames in memory: the frame is used up only after its last sub-frame; the calls that give
// sub-frames 1 to 3 read nothing. Outside sub-frame mode every frame is used up at once.
TEST(SubFrames, AFrameInMemoryIsUsedUpAfterItsLastSubFrame) {
    const Bytes stream = LosslessStream(TonePcm(2, 2048));
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        MemoryStream m(SubFrameOptions(on));
        ASSERT_TRUE(m.ok);
        ASSERT_TRUE(m.s.SetEncFrameBufferPtr(stream.data(), stream.size()));
        EXPECT_TRUE(m.s.IsEncFrameBufferPtrDecoded());
        std::vector<bool> usedUp;
        testing::internal::CaptureStdout();
        while (m.s.KTLDecodeFrame()) {
            EXPECT_EQ(m.s.KTLIsEncFrameBufferPtrDecoded(), m.s.IsEncFrameBufferPtrDecoded());
            usedUp.push_back(m.s.IsEncFrameBufferPtrDecoded());
        }
        const std::string out = testing::internal::GetCapturedStdout();
        const std::vector<bool> want =
            on ? std::vector<bool>{false, false, false, true, false, false, false, true}
               : std::vector<bool>{true, true};
        EXPECT_EQ(usedUp, want) << out;
        EXPECT_EQ(m.s.FramesDecoded(), 2u);
    }
}

// The single-pass read: the first call reads and routes a frame, the next three of a 2048-sample
// frame only count its sub-frames, the fifth reads the second frame; at the end, false.
TEST(SubFrames, SinglePassReadKeepsTheSubFrameShortCut) {
    TempStream file(LosslessStream(TonePcm(2, 2048)), ".ktl");
    CKTLDecStream s;
    CKTLDecConfig c = SubFrameOptions(true);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(s.KTLDecodeInit(&c, file.path().c_str()));
    std::vector<int> counter;
    while (s.KTLSynchSingleFrameSubAudio())
        counter.push_back(s.Get512SubFrmCounter());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(counter, (std::vector<int>{1, 2, 3, 0, 1, 2, 3, 0}));
}

} // namespace
