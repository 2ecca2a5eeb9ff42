// Seeking of the stream decoder: containers with and without a navigation table, by frame, by
// time, by sample position and by timecode; constant-frame-size containers by their payloads;
// padded raw files and their WAV-wrapped form by their frame distance. Each landing is checked
// by decoding from it against a decode from the start and against the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "streamformat/KTLHDFile.h"
#include "testsupport/seek_streams.h"

namespace {

using namespace streammaker;
using namespace seekstreams;

class ContainerSeek : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        everyFrame = new TempStream(MakeContainer(1, 0), ".ktlhd");
        everyTen = new TempStream(MakeContainer(10, 0), ".ktlhd");
        delayed = new TempStream(MakeContainer(1, 1024), ".ktlhd");
        noTable = new TempStream(MakeContainer(0, 0), ".ktlhd");
    }
    static void TearDownTestSuite() {
        delete everyFrame;
        delete everyTen;
        delete delayed;
        delete noTable;
    }
    static TempStream* everyFrame;
    static TempStream* everyTen;
    static TempStream* delayed;
    static TempStream* noTable;
};
TempStream* ContainerSeek::everyFrame = nullptr;
TempStream* ContainerSeek::everyTen = nullptr;
TempStream* ContainerSeek::delayed = nullptr;
TempStream* ContainerSeek::noTable = nullptr;

TEST_F(ContainerSeek, FirstFramesDecodeToTheInput) {
    Opened o(everyFrame->path());
    ASSERT_TRUE(o.ok);
    o.ExpectFramesFrom(1, 3);
}

TEST_F(ContainerSeek, SamplePositionLandsOnTheFrameNearestOrAfter) {
    // 480,300 samples after the start are 938.09 frames: frame 1 + 938 to nearest, 1 + 939 up.
    struct Case {
        bool roundUp;
        int frame;
    };
    for (const Case& c : {Case{false, 939}, Case{true, 940}}) {
        Opened o(everyFrame->path());
        ASSERT_TRUE(o.ok);
        EXPECT_TRUE(o.s.IsSeekable());
        unsigned long long samples = kStartSamples + 480300;
        int frame = 0;
        ASSERT_TRUE(o.s.KTLSeekDecoder(samples, frame, c.roundUp, 0));
        EXPECT_EQ(frame, c.frame);
        EXPECT_EQ(samples, kStartSamples + (unsigned long long)(c.frame - 1) * kLen);
        o.ExpectFramesFrom(unsigned(c.frame), 3);
    }
}

TEST_F(ContainerSeek, StartIsTheTimecodeLessTheCodecDelay) {
    Opened o(delayed->path());
    ASSERT_TRUE(o.ok);
    const unsigned long long start = kStartSamples - 1024;
    unsigned long long samples = start + 480300;
    int frame = 0;
    ASSERT_TRUE(o.s.KTLSeekDecoder(samples, frame, false, 0));
    EXPECT_EQ(frame, 939);
    EXPECT_EQ(samples, start + 938ull * kLen);
    // At 96 kHz the frame is 1024 samples and the delay 2048: the same place.
    unsigned long long at96 = (kStartSamples * 2 - 2048) + 2 * 480300;
    ASSERT_TRUE(o.s.KTLSeekDecoder(at96, frame, false, 96000));
    EXPECT_EQ(frame, 939);
    EXPECT_EQ(at96, kStartSamples * 2 - 2048 + 938ull * 1024);
    o.ExpectFramesFrom(939, 2);
}

TEST_F(ContainerSeek, TimecodeLandsOnItsWholeFrameCount) {
    Opened o(everyFrame->path());
    ASSERT_TRUE(o.ok);
    // Sample 480,300 after the start is within 01:00:10:00 (480,000 samples at 25 fps): 937.5
    // frames of 512, 938 to nearest, and frame 938 starts at 937 x 512 = 479,744 samples,
    // 9.99467 s: 01:00:09:24.
    std::string tc = "01:00:10:00";
    unsigned long long samples = 0;
    int frame = 0;
    ASSERT_TRUE(o.s.KTLSeekDecoder(tc, samples, frame));
    EXPECT_EQ(frame, 938);
    EXPECT_EQ(samples, kStartSamples + 937ull * kLen);
    EXPECT_EQ(tc, "01:00:09:24");
    o.ExpectFramesFrom(938, 2);

    std::string before = "00:59:59:00";
    ASSERT_TRUE(o.s.KTLSeekDecoder(before, samples, frame));
    EXPECT_EQ(frame, 1);
    EXPECT_EQ(samples, kStartSamples);
    EXPECT_EQ(before, "01:00:00:00");
    o.ExpectFramesFrom(1, 2);

    std::string bad = "01:00:99:00";
    EXPECT_FALSE(o.s.KTLSeekDecoder(bad, samples, frame));
}

TEST_F(ContainerSeek, TimeAndFrameNumberLand) {
    Opened o(everyFrame->path());
    ASSERT_TRUE(o.ok);
    // 10,000 ms / 10.667 ms = 937.5: frame 938, whose start is 937 x 10.667 = 9994.67 ms.
    int value = 10000, ms = 0, frame = 0;
    ASSERT_TRUE(o.s.KTLSeekDecoder(0, value, ms, frame));
    EXPECT_EQ(frame, 938);
    EXPECT_EQ(ms, 9994);
    EXPECT_EQ(value, 9994);
    o.ExpectFramesFrom(938, 2);
    value = 17;
    ASSERT_TRUE(o.s.KTLSeekDecoder(1, value, ms, frame));
    EXPECT_EQ(value, 17);
    EXPECT_EQ(ms, 170); // 16 x 10.667
    o.ExpectFramesFrom(17, 2);
    value = 5;
    ASSERT_TRUE(o.s.KTLSeekDecoder(1, value)); // the handle's form
    o.ExpectFramesFrom(5, 1);
}

// The seeks are the stream input's: called on the input, they position it and place the
// decoder that owns it, as the decoder's own forms do. An input no decoder owns does not seek.
TEST_F(ContainerSeek, TheInputSeeksTheDecoderThatOwnsIt) {
    Opened o(everyFrame->path());
    ASSERT_TRUE(o.ok);
    CKTLDecLLInput& in = o.s.Input();
    int value = 17, ms = 0, frame = 0;
    ASSERT_TRUE(in.KTLSeekDecoder(1, value, ms, frame));
    EXPECT_EQ(frame, 17);
    EXPECT_EQ(ms, 170); // 16 x 10.667
    o.ExpectFramesFrom(17, 2);
    // 480,300 samples after the start: frame 1 + 938 to nearest.
    unsigned long long samples = kStartSamples + 480300;
    ASSERT_TRUE(in.KTLSeekDecoder(samples, frame, false, 0));
    EXPECT_EQ(frame, 939);
    EXPECT_EQ(samples, kStartSamples + 938ull * kLen);
    o.ExpectFramesFrom(939, 2);

    CKTLDecLLInput bare;
    testing::internal::CaptureStdout();
    const bool opened = bare.Open(everyFrame->path().c_str(), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened);
    const long long before = bare.Tell();
    value = 17;
    EXPECT_FALSE(bare.KTLSeekDecoder(1, value, ms, frame));
    EXPECT_FALSE(bare.KTLSeekLossy(1, value, ms, frame));
    EXPECT_EQ(bare.Tell(), before);
}

TEST_F(ContainerSeek, TableEveryTenFramesLandsOnTheEntryBefore) {
    Opened o(everyTen->path());
    ASSERT_TRUE(o.ok);
    unsigned long long samples = kStartSamples + 480300;
    int frame = 0;
    ASSERT_TRUE(o.s.KTLSeekDecoder(samples, frame, false, 0));
    EXPECT_EQ(frame, 931);
    EXPECT_EQ(samples, kStartSamples + 930ull * kLen);
    o.ExpectFramesFrom(931, 3);
}

TEST_F(ContainerSeek, WithoutTableNothingMoves) {
    Opened o(noTable->path());
    ASSERT_TRUE(o.ok);
    EXPECT_FALSE(o.s.IsSeekable());
    o.ExpectFramesFrom(1, 2);
    const long long before = o.s.Input().Tell();
    int value = 100, ms = 5, frame = 0;
    EXPECT_FALSE(o.s.KTLSeekDecoder(1, value, ms, frame));
    unsigned long long samples = kStartSamples + 480300;
    EXPECT_FALSE(o.s.KTLSeekDecoder(samples, frame, false, 0));
    EXPECT_EQ(o.s.Input().Tell(), before);
    o.ExpectFramesFrom(3, 2);
}

// A constant-frame-size container model: positions by the payloads, in 64 bits.
TEST(ContainerSeekModel, ConstantFrameSizePositionsPastFourGiB) {
    CKTLDecLLInput in;
    in.m_nStreamMode = KTLDEC_SMODE_CONTAINER;
    in.m_pHDFile = std::make_unique<CKTLHDFile>();
    CKTLHDFile& f = *in.m_pHDFile;
    f.SetHDHeaderMode(CKTLHDMetaHdr::kCoreSubStream, true);
    f.SetHDHeaderMode(CKTLHDMetaHdr::kExtSubStream, true);
    f.SetNumAudioPresentations(1);
    f.SetCoreSSFramePayload(2013);
    f.SetExtSSFramePayload(6000);
    f.GetAudioPresHdr(0)->nNumFrames = 1000000;
    f.GetAudioPresHdr(0)->nSamplesPerFrame = 512;
    f.GetAudioPresHdr(0)->nMaxSampleRate = 48000;
    in.m_nStreamDataStart = 100;
    in.m_nStreamDataEnd = 100 + 8013ll * 1000000;
    struct Case {
        int mode, value;
        bool ok;
        long long pos;
        int frame;
    };
    const Case cases[] = {
        {1, 0, true, 100, 1},
        {1, 1, true, 100, 1},
        {1, 2, true, 100 + 8013, 2},
        {1, 600000, true, 100 + 8013ll * 599999, 600000}, // 4.8 GB
        // The last frame starts one frame's payload before the end of the stream data.
        {1, 1000000, true, 100 + 8013ll * 999999, 1000000},
        {1, 1000001, false, 0, 0},
        {1, 2000000, false, 0, 0},
        {0, 0, true, 100, 1},
        {0, 10000, true, 100 + 8013ll * 937, 938},
        // 10,666,666 ms / 10.667 ms = 999,999.94: frame 1,000,000; 10,666,680 ms = 1,000,001.25.
        {0, 10666666, true, 100 + 8013ll * 999999, 1000000},
        {0, 10666680, false, 0, 0},
    };
    for (const Case& c : cases) {
        long long pos = 0;
        int frame = 0;
        ASSERT_EQ(in.KTLIndexSeekTable(c.mode, c.value, pos, frame), c.ok) << c.value;
        if (!c.ok) continue;
        EXPECT_EQ(pos, c.pos) << c.value;
        EXPECT_EQ(frame, c.frame) << c.value;
    }
    // A VBR stream needs its navigation table.
    f.SetHDHeaderMode(CKTLHDMetaHdr::kVBR, true);
    long long pos = 0;
    int frame = 0;
    EXPECT_FALSE(in.KTLIndexSeekTable(1, 5, pos, frame));
}

// Raw stream files whose frames are padded to one distance seek by that distance from the first
// frame, and a WAV-wrapped stream from the position of its first sync word.
Bytes Padded(unsigned distance, unsigned frames) {
    Bytes out;
    for (unsigned k = 0; k < frames; ++k) {
        Bytes f = Frames()[k];
        EXPECT_LE(f.size(), distance);
        f.resize(distance, 0);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

TEST(RawSeek, PaddedFilesSeekByTheirFrameDistance) {
    unsigned largest = 0;
    for (unsigned k = 0; k < 40; ++k)
        largest = std::max(largest, unsigned(Frames()[k].size()));
    const unsigned distance = (largest + 64 + 15) & ~15u;
    const Bytes stream = Padded(distance, 40);
    for (const bool wav : {false, true}) {
        SCOPED_TRACE(wav);
        TempStream file(wav ? WavWrap(stream) : stream, wav ? ".wav" : ".ktl");
        Opened o(file.path());
        ASSERT_TRUE(o.ok);
        ASSERT_TRUE(o.s.IsSeekable());
        int value = 21, ms = 0, frame = 0;
        ASSERT_TRUE(o.s.KTLSeekLossy(1, value, ms, frame));
        EXPECT_EQ(frame, 20); // the 0-based frame counter
        EXPECT_EQ(value, 21);
        EXPECT_EQ(ms, 213); // 20 x 10.667
        EXPECT_EQ(o.s.Input().Tell(), (wav ? 44 : 0) + 20ll * distance);
        o.ExpectFramesFrom(21, 2);
        value = 100; // 9.375 frames: frame counter 9
        ASSERT_TRUE(o.s.KTLSeekDecoder(0, value, ms, frame));
        EXPECT_EQ(frame, 9);
        EXPECT_EQ(value, 96);
        o.ExpectFramesFrom(10, 1);
        const long long at = o.s.Input().Tell();
        value = 41; // beyond the 40 frames
        EXPECT_FALSE(o.s.KTLSeekDecoder(1, value, ms, frame));
        value = 1000;
        EXPECT_FALSE(o.s.KTLSeekDecoder(0, value, ms, frame));
        EXPECT_EQ(o.s.Input().Tell(), at);
    }
}

} // namespace

namespace {

using namespace streammaker;
using namespace seekstreams;

// A programme starting at 23:00:00:00 at 192 kHz lies 15.9 billion samples from midnight: the
// start, the offset and the sample of the frame reached are 64-bit values.
TEST(ContainerSeekModel, SamplePositionsPastFourBillion) {
    std::vector<uint64_t> offsets;
    const Bytes stream = FramesOf(50, offsets);
    // The header says 2048 samples at 192 kHz per frame (the seek reads only the header).
    TempStream file(
        ContainerWith(stream, 50, 2048, 192000, 0,
                      [&](CKTLHDFile& f) { TimecodeAndTable(f, 192000, "23:00:00:00", 1, offsets); }),
        ".ktlhd");
    Opened o(file.path());
    ASSERT_TRUE(o.ok);
    const unsigned long long start = 23ull * 3600 * 192000; // 15,897,600,000
    unsigned long long samples = start + 30 * 2048 + 700;   // 30.34 frames after the start
    int frame = 0;
    ASSERT_TRUE(o.s.KTLSeekDecoder(samples, frame, false, 0));
    EXPECT_EQ(frame, 31);
    EXPECT_EQ(samples, start + 30ull * 2048);
    std::string tc = "23:00:00:05"; // 5 x 7680 samples = 18.75 frames: frame 19
    ASSERT_TRUE(o.s.KTLSeekDecoder(tc, samples, frame));
    EXPECT_EQ(frame, 19);
    EXPECT_EQ(samples, start + 18ull * 2048);
    o.ExpectFramesFrom(19, 1);
}

} // namespace
