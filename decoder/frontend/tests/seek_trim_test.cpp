// Seeks and the trimming of the output: after a seek, the codec delay at the start and the
// padding at the end are trimmed by the stream position reached, whatever was decoded before.
// Each landing is checked against the decode of the whole stream, sliced where the seek landed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "testsupport/seek_streams.h"
#include "testsupport/wav_files.h"

namespace {

using namespace streammaker;
using namespace seekstreams;

constexpr unsigned kTrimFrames = 40;
constexpr unsigned kDelay = 100;  // codec delay in samples
constexpr unsigned kPadding = 63; // samples after the programme in the last frame
constexpr uint64_t kSource = uint64_t(kTrimFrames) * kLen - kDelay - kPadding; // 20317

// 40 frames in a container with a navigation entry for every frame, the codec delay and the
// source sample count above.
Bytes TrimContainer() {
    std::vector<uint64_t> offsets;
    const Bytes stream = FramesOf(kTrimFrames, offsets);
    return Container(stream, kTrimFrames, kLen, kRate, kDelay, {}, kSource, 0x02,
                     [&](CKTLHDFile& f) { TimecodeAndTable(f, kRate, "01:00:00:00", 1, offsets); });
}

// The input's left channel as one run of samples.
std::vector<int32_t> InputLeft(unsigned frames) {
    std::vector<int32_t> out;
    for (unsigned k = 0; k < frames; ++k)
        out.insert(out.end(), Input()[k][0].begin(), Input()[k][0].end());
    return out;
}

// A decoder on a file whose trimmed left channel is collected frame by frame, as the PCM
// output gives it.
struct Trimmed {
    CKTLDecStream s;
    CKTLDecConfig options;
    wavfiles::PcmBuffers pcm;
    std::vector<int32_t> left;
    bool ok = false;
    explicit Trimmed(const std::string& path) {
        testing::internal::CaptureStdout();
        ok = s.KTLDecodeInit(&options, path.c_str());
        testing::internal::GetCapturedStdout();
    }
    // Decodes up to n frames (all when n is 0); the frames decoded.
    unsigned Decode(unsigned n = 0) {
        unsigned done = 0;
        testing::internal::CaptureStdout();
        while ((n == 0 || done < n) && s.KTLDecodeFrame()) {
            ++done;
            EXPECT_TRUE(s.CreateDecodedMonoPCMAudioBuffer(pcm.ptr, true, false, 0));
            for (unsigned i = 0; i < unsigned(pcm.ptr[0]->m_nDataSize) / 3; ++i)
                left.push_back(pcm.Sample(0, i));
        }
        testing::internal::GetCapturedStdout();
        return done;
    }
    bool Seek(int frame) {
        int value = frame, ms = 0, reached = 0;
        const bool sought = s.KTLSeekDecoder(1, value, ms, reached);
        left.clear();
        return sought && reached == frame;
    }
};

TEST(SeekTrim, WholeDecodeIsTheProgramme) {
    TempStream file(TrimContainer(), ".ktlhd");
    Trimmed t(file.path());
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.Decode(), kTrimFrames);
    const std::vector<int32_t> all = InputLeft(kTrimFrames);
    ASSERT_EQ(t.left.size(), kSource);
    EXPECT_EQ(t.left, std::vector<int32_t>(all.begin() + kDelay, all.begin() + kDelay + kSource));
}

TEST(SeekTrim, AfterASeekTheOutputIsTheWholeDecodeFromTheLanding) {
    TempStream file(TrimContainer(), ".ktlhd");
    std::vector<int32_t> whole;
    {
        Trimmed t(file.path());
        ASSERT_TRUE(t.ok);
        t.Decode();
        whole = t.left;
    }
    ASSERT_EQ(whole.size(), kSource);
    struct Case {
        const char* what;
        unsigned before; // frames decoded before the seek (0: all)
        bool fresh;      // nothing decoded before the seek
        int landing;     // frame number
    };
    const Case cases[] = {
        {"to the end, then back", 0, false, 10},
        {"to the end, then to the first frame", 0, false, 1},
        {"backward", 30, false, 5},
        {"forward to the last frame", 2, false, 40},
        {"forward from the start", 0, true, 20},
        {"first thing to the last frame", 0, true, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trimmed t(file.path());
        ASSERT_TRUE(t.ok);
        if (!c.fresh) t.Decode(c.before);
        ASSERT_TRUE(t.Seek(c.landing));
        const unsigned frames = t.Decode();
        EXPECT_EQ(frames, kTrimFrames - unsigned(c.landing) + 1);
        // The landing frame starts (landing - 1) x 512 samples into the stream, the codec delay
        // included; the programme's sample there is that position less the delay.
        const uint64_t at = uint64_t(c.landing - 1) * kLen;
        const uint64_t from = at > kDelay ? at - kDelay : 0;
        EXPECT_EQ(t.left, std::vector<int32_t>(whole.begin() + int64_t(from), whole.end()));
    }
}

TEST(SeekTrim, PositionsPastTheEndAreRefusedAndNothingMoves) {
    TempStream file(TrimContainer(), ".ktlhd");
    Trimmed t(file.path());
    ASSERT_TRUE(t.ok);
    t.Decode(3);
    const long long before = t.s.Input().Tell();
    struct Case {
        int mode, value;
    };
    // 40 frames of 10.667 ms: frame 41 starts at 426.67 ms; times round to the nearest frame
    // number, 440 ms giving frame 41.
    const Case past[] = {{1, 41}, {1, 1000}, {0, 440}, {0, 100000}};
    for (const Case& c : past) {
        int value = c.value, ms = 0, frame = 0;
        EXPECT_FALSE(t.s.KTLSeekDecoder(c.mode, value, ms, frame)) << c.mode << " " << c.value;
        EXPECT_EQ(t.s.Input().Tell(), before);
    }
    // The decode goes on from where it was.
    t.left.clear();
    EXPECT_EQ(t.Decode(), kTrimFrames - 3);
}

} // namespace
