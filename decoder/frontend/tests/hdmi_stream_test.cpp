// HDMI captures made by a test writer from the layouts of the HDMI frame: 8 zero bytes, the
// preamble, the audio chunk holding a whole frame, command chunks packed by the command list,
// metadata chunks, frames at a fixed distance or back to back, in both word layouts. Read by
// the sync search they give the plain stream's frames; their commands steer the decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/HDMIFrame.h"
#include "decoder/frontend/tests/sync_reader.h"
#include "testsupport/core_streams.h"
#include "testsupport/hdmi_capture.h"
#include "testsupport/stream_decode.h"
#include "testsupport/stream_maker.h"

namespace {

using namespace streammaker;

struct Reader {
    TempStream file;
    CKTLDecStream d;
    std::string out;
    explicit Reader(const Bytes& bytes, bool verify = false) : file(bytes, ".ktl") {
        CKTLDecConfig options;
        testing::internal::CaptureStdout();
        const bool ok = d.KTLDecodeInit(&options, file.path().c_str());
        out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok);
        if (verify) d.SetDecodeMode(KTLDEC_DMODE_VERIFY_STOP, true);
    }
    bool Next() {
        testing::internal::CaptureStdout();
        const bool ok = d.KTLFillSingleFrame(false);
        out += testing::internal::GetCapturedStdout();
        return ok;
    }
};

std::vector<Bytes> SubStreamFrames(const std::vector<unsigned>& xll) {
    std::vector<Bytes> out;
    for (size_t k = 0; k < xll.size(); ++k)
        out.push_back(LosslessFrame(xll[k], unsigned(k + 1)));
    return out;
}

TEST(HDMIStream, FramesAsInThePlainStreamInBothLayouts) {
    const std::vector<Bytes> plain = SubStreamFrames({500, 700, 300});
    for (bool little : {false, true}) {
        SCOPED_TRACE(little);
        std::vector<HdmiFrameLayout> layouts;
        for (const Bytes& f : plain)
            layouts.push_back({f, {}, {}, 1});
        Reader r(Capture(layouts, 1024, little));
        for (size_t k = 0; k < plain.size(); ++k) {
            ASSERT_TRUE(r.Next()) << k << r.out;
            const CKTLDecFrame& f = r.d.LastFrame();
            EXPECT_TRUE(f.bHDMI);
            EXPECT_EQ(f.nPos, int64_t(8 + 1024 * k));
            ASSERT_EQ(f.subStreams.size(), 1u);
            EXPECT_EQ(f.subStreams[0].bytes, plain[k]);
            EXPECT_FALSE(f.hdmi.bCommand);
        }
        EXPECT_FALSE(r.Next());
        EXPECT_FALSE(r.d.bFrameErrorFlag);
        EXPECT_NE(r.out.find("Find sync word: f8724e1f\n"), std::string::npos) << r.out;
    }
}

// Captures of core frames alone: Blu-ray cores of 2012 bytes and DVD-size cores of 2013 and 1006
// bytes (an odd size, and one that is no multiple of 4), at a fixed frame distance and back to
// back, in both word layouts. Each frame gives the core's own words (big-endian words of its
// bytes, the last one zero-padded) and its own byte count; the stream ends cleanly.
TEST(HDMIStream, CoresOfEverySizeAreReadWhole) {
    for (unsigned size : {2012u, 2013u, 1006u}) {
        const std::vector<Bytes> cores = Cores({size, size, size});
        for (unsigned distance : {0u, 2048u + 32u})
            for (bool little : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << size << " bytes, distance " << distance << ", little " << little);
                std::vector<HdmiFrameLayout> layouts;
                for (const Bytes& c : cores)
                    layouts.push_back({c, {}, {}, 1});
                Reader r(Capture(layouts, distance, little));
                for (size_t k = 0; k < cores.size(); ++k) {
                    ASSERT_TRUE(r.Next()) << k << r.out;
                    const CKTLDecFrame& f = r.d.LastFrame();
                    EXPECT_TRUE(f.bHDMI);
                    EXPECT_TRUE(f.subStreams.empty());
                    EXPECT_EQ(f.nCoreBytes, size);
                    std::vector<uint32_t> words((size + 3) / 4, 0);
                    for (size_t i = 0; i < size; ++i)
                        words[i / 4] |= uint32_t(cores[k][i]) << (24 - 8 * (i % 4));
                    EXPECT_EQ(f.coreWords, words) << k;
                }
                EXPECT_FALSE(r.Next());
                EXPECT_FALSE(r.d.bFrameErrorFlag) << r.out;
            }
    }
}

TEST(HDMIStream, OneThousandBytePayloadPutsTheNextPreambleAt1024) {
    const unsigned header = unsigned(LosslessFrame(400, 0).size()) - 400u;
    const std::vector<Bytes> plain = SubStreamFrames({1000 - header, 1000 - header, 1000 - header});
    ASSERT_EQ(plain[0].size(), 1000u);
    std::vector<HdmiFrameLayout> layouts;
    for (const Bytes& f : plain)
        layouts.push_back({f, {}, {}, 1});
    Reader r(Capture(layouts, 0, false));
    for (size_t k = 0; k < 3; ++k) {
        ASSERT_TRUE(r.Next()) << k << r.out;
        EXPECT_EQ(r.d.LastFrame().nPos, int64_t(8 + 1024 * k));
        EXPECT_EQ(r.d.LastFrame().subStreams[0].bytes, plain[k]);
    }
    EXPECT_FALSE(r.Next());
}

TEST(HDMIStream, RefusesFirstStreamByteThreeAndChunksPastTheDistance) {
    const std::vector<Bytes> plain = SubStreamFrames({500, 500, 500});
    {
        std::vector<HdmiFrameLayout> layouts = {
            {plain[0], {}, {}, 1}, {plain[1], {}, {}, 3}, {plain[2], {}, {}, 1}};
        Reader r(Capture(layouts, 1024, false), true);
        ASSERT_TRUE(r.Next());
        EXPECT_FALSE(r.Next());
        EXPECT_TRUE(r.d.bFrameErrorFlag);
    }
    {
        // Frame 2's metadata chunk claims 2,000 bytes: more than the 1,024-byte frame distance.
        std::vector<HdmiFrameLayout> layouts = {
            {plain[0], {}, {}, 1}, {plain[1], {}, Bytes(8, 0x11), 1}, {plain[2], {}, {}, 1}};
        Bytes capture = Capture(layouts, 1024, false);
        const size_t meta = 8 + 1024 + 16 + KTL_HDMIChunkSpan(528); // the metadata chunk's header in frame 2
        ASSERT_EQ(capture[meta], 0xFD);
        capture[meta + 2] = 0x07; // size 0x07D0 = 2,000
        capture[meta + 3] = 0xD0;
        Reader r(capture, true);
        ASSERT_TRUE(r.Next());
        EXPECT_FALSE(r.Next());
        EXPECT_NE(r.out.find("passes the frame distance"), std::string::npos) << r.out;
    }
}

// Outside verification, a frame whose preamble is refused is passed over: the search goes on
// after its sync word (not from the preamble ahead of it, which would find the same frame again
// for ever) and reads the frames after it.
TEST(HDMIStream, ARefusedFrameIsPassedOverAndTheSearchGoesOn) {
    const std::vector<Bytes> plain = SubStreamFrames({500, 500, 500});
    std::vector<HdmiFrameLayout> layouts = {
        {plain[0], {}, {}, 3}, {plain[1], {}, {}, 1}, {plain[2], {}, {}, 1}};
    Reader r(Capture(layouts, 1024, false));
    ASSERT_TRUE(r.Next());
    ASSERT_TRUE(r.Next());
    EXPECT_FALSE(r.Next());
    EXPECT_NE(r.out.find("its preamble is not one this decoder reads"), std::string::npos) << r.out;
}

// Frames of the same bytes read from memory and from a raw stream file: they must agree frame
// for frame, and in the status that ends them.
struct BothReadings {
    std::vector<CKTLDecFrame> memory, file;
    KTLDecFrameStatus memoryLast = KTLDEC_FRAME_ERROR, fileLast = KTLDEC_FRAME_ERROR;
    std::string out;
};

BothReadings ReadFromMemoryAndFile(const Bytes& bytes, bool verify) {
    BothReadings r;
    CKTLDecLLInput input;
    EXPECT_TRUE(input.OpenMemory(bytes.data(), bytes.size()));
    input.m_nStreamMode |= KTLDEC_SMODE_RAW_FILE;
    CKTLDecSyncSearch search(input);
    r.memoryLast = ReadAllQuietly(search, r.memory, verify, &r.out);
    r.file = FramesOfFile(bytes, ".ktl", verify, r.fileLast);
    EXPECT_EQ(r.fileLast, r.memoryLast);
    EXPECT_EQ(r.file.size(), r.memory.size());
    for (size_t k = 0; k < std::min(r.file.size(), r.memory.size()); ++k) {
        EXPECT_EQ(r.file[k].nPos, r.memory[k].nPos) << k;
        EXPECT_EQ(r.file[k].bHDMI, r.memory[k].bHDMI) << k;
        EXPECT_EQ(r.file[k].subStreams.size(), r.memory[k].subStreams.size()) << k;
    }
    return r;
}

// A chunk that declares more bytes than the input holds cuts its frame short, also a chunk the
// decoder skips unread: the frame is refused and the search goes on after its sync word, from
// a file as from memory. (The sizes were bounded by the frame distance only: with no distance
// known, the input was to be placed past its end, which a file answered with its end and
// memory by staying inside the skipped chunk, so that memory alone found a frame in it.)
TEST(HDMIStream, AChunkPastTheEndOfTheInputCutsTheFrameShortFromAFileAsFromMemory) {
    const Bytes audio = LosslessFrame(200, 1), inside = LosslessFrame(200, 2);
    Bytes capture(8, 0);
    Bytes pre = {0xF8, 0x72, 0x4E, 0x1F, 0, 0};
    Put16(pre, unsigned(audio.size()));
    pre.insert(pre.end(), {1, 1, 0, 0, 0}); // two chunks: the audio chunk and one more
    pre.resize(16, 0);
    capture.insert(capture.end(), pre.begin(), pre.end());
    const Bytes chunk = Chunk(KTL_HDMI_CHUNK_AUDIO, audio, false, false);
    capture.insert(capture.end(), chunk.begin(), chunk.end());
    Bytes skipped;
    Put16(skipped, 0x1234); // an id the decoder skips
    Put16(skipped, 2048);   // more than the rest of the input
    skipped.resize(skipped.size() + 60, 0);
    skipped.insert(skipped.end(), inside.begin(), inside.end()); // a frame inside its payload
    capture.insert(capture.end(), skipped.begin(), skipped.end());
    ASSERT_LT(capture.size(), 8 + 16 + chunk.size() + 2048);
    const int64_t insideAt = int64_t(capture.size() - inside.size());

    const BothReadings r = ReadFromMemoryAndFile(capture, false);
    EXPECT_EQ(r.memoryLast, KTLDEC_FRAME_END);
    ASSERT_EQ(r.memory.size(), 1u) << r.out;
    EXPECT_FALSE(r.memory[0].bHDMI);
    EXPECT_EQ(r.memory[0].nPos, insideAt);
    ASSERT_EQ(r.memory[0].subStreams.size(), 1u);
    EXPECT_EQ(r.memory[0].subStreams[0].bytes, inside);
    EXPECT_NE(r.out.find("HDMI frame at byte 8: a chunk of 2048 bytes passes the end of the input"),
              std::string::npos)
        << r.out;
    const BothReadings v = ReadFromMemoryAndFile(capture, true);
    EXPECT_EQ(v.memoryLast, KTLDEC_FRAME_ERROR);
    EXPECT_TRUE(v.memory.empty());
}

// The rounding of the last chunk to 16 bytes may be cut by the end of the input: its payload is
// whole, the frame is read and the stream ends cleanly, from a file as from memory.
TEST(HDMIStream, TheLastChunksRoundingCutByTheEndIsNoDamage) {
    const std::vector<Bytes> plain = SubStreamFrames({500, 501});
    std::vector<HdmiFrameLayout> layouts = {{plain[0], {}, {}, 1}, {plain[1], {}, {}, 1}};
    Bytes capture = Capture(layouts, 0, false);
    const size_t rounding = KTL_HDMIChunkSpan(unsigned(plain[1].size())) - 4 - plain[1].size();
    ASSERT_GT(rounding, 0u);
    capture.resize(capture.size() - rounding);
    const BothReadings r = ReadFromMemoryAndFile(capture, true);
    EXPECT_EQ(r.memoryLast, KTLDEC_FRAME_END) << r.out;
    ASSERT_EQ(r.memory.size(), 2u) << r.out;
    EXPECT_TRUE(r.memory[1].bHDMI);
    EXPECT_EQ(r.memory[1].subStreams[0].bytes, plain[1]);
}

// Substream frames with two presentations, each holding the one asset.
std::vector<Bytes> TwoPresentationFrames(unsigned n) {
    std::vector<Bytes> out;
    for (unsigned k = 0; k < n; ++k) {
        CKTLSubStrmFrm f;
        CKTLAssetHeader* a = OneAssetSubStream(f, 0, 48000, 512);
        Describe51(a);
        a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
        a->SetCompFsize(KTL_EXSUBSTREAM_XLL, 400);
        f.SetNumAudioPresentations(2);
        f.SetActiveExSubStrmMask(1, 1);
        f.SetActiveAssetMask(1, 0, 1);
        out.push_back(PackWithFiller(f, k));
        EXPECT_FALSE(out.back().empty());
    }
    return out;
}

TEST(HDMIStream, PresentationSelectSwitchesAndFlushesOnce) {
    const std::vector<Bytes> plain = TwoPresentationFrames(4);
    const Bytes select = CommandPayload([](CKTLDecHDMICmd& c) { c.SetPresentationSelect(0u, 1u); });
    for (bool little : {false, true}) {
        SCOPED_TRACE(little);
        std::vector<HdmiFrameLayout> layouts = {{plain[0], {}, {}, 1},
                                                {plain[1], select, {}, 1},
                                                {plain[2], select, {}, 1},
                                                {plain[3], {}, {}, 1}};
        Reader r(Capture(layouts, 1024, little));
        ASSERT_TRUE(r.Next()) << r.out;
        r.d.UpdateReSyncOrNavFlag();
        EXPECT_EQ(r.d.Options().nAudioPresentIndex, 0);
        ASSERT_TRUE(r.Next());
        EXPECT_TRUE(r.d.LastFrame().hdmi.bPresSelect);
        EXPECT_EQ(r.d.Options().nAudioPresentIndex, 1);
        EXPECT_EQ(r.d.Options().nExtSSIndex, 0);
        r.d.UpdateReSyncOrNavFlag();
        EXPECT_TRUE(r.d.GetReSyncOrNavFlag()); // flushed
        ASSERT_TRUE(r.Next());
        r.d.UpdateReSyncOrNavFlag();
        EXPECT_FALSE(r.d.GetReSyncOrNavFlag()); // the same selection again changes nothing
        EXPECT_EQ(r.d.Options().nAudioPresentIndex, 1);
        ASSERT_TRUE(r.Next());
        EXPECT_EQ(r.d.Options().nAudioPresentIndex, 1);
    }
}

TEST(HDMIStream, CommandsTheStreamCannotHonourAreRefused) {
    const std::vector<Bytes> plain = TwoPresentationFrames(4);
    const Bytes noSubStream = CommandPayload([](CKTLDecHDMICmd& c) { c.SetPresentationSelect(1u, 0u); });
    const Bytes noPresentation = CommandPayload([](CKTLDecHDMICmd& c) { c.SetPresentationSelect(0u, 2u); });
    const Bytes badGroup = {0x00, 0x00, 0xF0, 0x02, 0x00, 0x04, 0x00, 0x01};
    std::vector<HdmiFrameLayout> layouts = {{plain[0], noSubStream, {}, 1},
                                            {plain[1], noPresentation, {}, 1},
                                            {plain[2], badGroup, {}, 1},
                                            {plain[3], {}, {}, 1}};
    Reader r(Capture(layouts, 1024, false));
    for (int k = 0; k < 4; ++k) {
        ASSERT_TRUE(r.Next()) << k;
        EXPECT_EQ(r.d.Options().nAudioPresentIndex, 0) << k;
        EXPECT_EQ(r.d.Options().nExtSSIndex, -1) << k;
    }
    EXPECT_NE(r.out.find("no audio presentation 0 in extension substream 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no audio presentation 2 in extension substream 0"), std::string::npos);
    EXPECT_NE(r.out.find("a replacement group outside 1 to 3"), std::string::npos);
    int index[3] = {7, 7, 7};
    r.d.GetDesiredActiveReplacementChSetIndex(index);
    EXPECT_EQ(index[0], -1);
    EXPECT_EQ(index[1], -1);
    EXPECT_EQ(index[2], -1);
}

TEST(HDMIStream, ReplacementIndexZeroTakesBackADesignatedSet) {
    const std::vector<Bytes> plain = SubStreamFrames({500, 500, 500});
    const Bytes three =
        CommandPayload([](CKTLDecHDMICmd& c) { c.SetDesiredActiveReplacementChSetIndex(2, 3); });
    const Bytes zero =
        CommandPayload([](CKTLDecHDMICmd& c) { c.SetDesiredActiveReplacementChSetIndex(2, 0); });
    std::vector<HdmiFrameLayout> layouts = {
        {plain[0], three, {}, 1}, {plain[1], zero, {}, 1}, {plain[2], zero, {}, 1}};
    Reader r(Capture(layouts, 1024, false));
    int index[3] = {};
    ASSERT_TRUE(r.Next());
    r.d.GetDesiredActiveReplacementChSetIndex(index);
    EXPECT_EQ(index[1], 3);
    r.d.UpdateReSyncOrNavFlag();
    ASSERT_TRUE(r.Next());
    r.d.GetDesiredActiveReplacementChSetIndex(index);
    EXPECT_EQ(index[0], -1);
    EXPECT_EQ(index[1], -1);
    EXPECT_EQ(index[2], -1);
    r.d.UpdateReSyncOrNavFlag();
    EXPECT_TRUE(r.d.GetReSyncOrNavFlag());
    ASSERT_TRUE(r.Next());
    r.d.UpdateReSyncOrNavFlag();
    EXPECT_FALSE(r.d.GetReSyncOrNavFlag());
}

TEST(HDMIStream, MetadataChunkIsKeptAndMarksTheStream) {
    const std::vector<Bytes> plain = SubStreamFrames({500, 500});
    const Bytes meta = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    for (bool little : {false, true}) {
        std::vector<HdmiFrameLayout> layouts = {{plain[0], {}, {}, 1}, {plain[1], {}, meta, 1}};
        Reader r(Capture(layouts, 1024, little));
        ASSERT_TRUE(r.Next());
        EXPECT_FALSE(r.d.GetDecStreamMode(KTLDEC_SMODE_HDMI_METADATA));
        ASSERT_TRUE(r.Next());
        EXPECT_TRUE(r.d.LastFrame().hdmi.bMetadata);
        EXPECT_EQ(r.d.LastFrame().hdmi.metadata, meta); // as stored, in either layout
        EXPECT_TRUE(r.d.GetDecStreamMode(KTLDEC_SMODE_HDMI_METADATA));
    }
}

TEST(HDMIStream, DecodesSampleForSampleLikeThePlainStream) {
    std::vector<std::vector<std::vector<int32_t>>> pcm;
    const std::vector<Bytes> frames = LosslessToneFrames(pcm);
    std::vector<HdmiFrameLayout> layouts;
    unsigned largest = 0;
    for (const Bytes& f : frames) {
        layouts.push_back({f, {}, {}, 1});
        largest = std::max(largest, unsigned(f.size()));
    }
    const unsigned distance = (largest + 16 + 16 + 8 + 15) / 16 * 16;
    TempStream plainFile(Concat(frames), ".ktl");
    std::string out;
    const auto plain = DecodeFrames(plainFile.path(), 6, out);
    ASSERT_EQ(plain.size(), 3u) << out;
    for (bool little : {false, true}) {
        TempStream capture(Capture(layouts, distance, little), ".ktl");
        const auto hdmi = DecodeFrames(capture.path(), 6, out);
        EXPECT_EQ(hdmi, plain) << little << out;
    }
    // Every input sample comes back, in some channel order of the decoder's.
    for (unsigned f = 0; f < 3; ++f)
        for (const auto& ch : pcm[f])
            EXPECT_NE(std::find(plain[f].begin(), plain[f].end(), ch), plain[f].end()) << f;
}

} // namespace
