// Muting a decoded channel buffer: an untracked buffer is cleared whole; a tracked one (started
// from zeros) only up to the larger of its written bound and its sample count, which every way
// of leaving non-zero samples behind must raise. After every muting the whole array is zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "streamformat/BufferAudioCh.h"

namespace {

constexpr int kSamples = 2 * CBufferAudioCh::kBlockSamples;

// Writes value v into samples [from, to).
void Write(CBufferAudioCh& b, int from, int to, int32_t v) {
    std::fill(b.pnSamples + from, b.pnSamples + to, v);
}

bool AllZero(const CBufferAudioCh& b) {
    return std::all_of(b.pnSamples, b.pnSamples + b.nMaxSamples, [](int32_t x) { return x == 0; });
}

struct MuteCase {
    const char* name;
    bool tracked;
    std::function<void(CBufferAudioCh&)> writes; // what happens between the two mutings
    int32_t bound;                               // WrittenBound() before the second muting
};

void PrintTo(const MuteCase& c, std::ostream* os) {
    *os << c.name;
}

class BufferMute : public ::testing::TestWithParam<MuteCase> {};

// 600 samples written, then the lossless delay handling at stream position `pos` of a stream of
// `total` samples after a delay of `delay`, which keeps `kept`: the bound stays 600.
MuteCase TrimCase(const char* name, uint64_t pos, unsigned long long total, unsigned delay, uint32_t kept) {
    return MuteCase{name, true,
                    [=](CBufferAudioCh& b) {
                        Write(b, 0, 600, 4);
                        b.nNumSamples = 600;
                        b.nStreamPos = pos;
                        b.HandleLLDelay(total, delay);
                        EXPECT_EQ(b.nNumSamples, kept);
                    },
                    600};
}

TEST_P(BufferMute, LeavesTheWholeArrayZero) {
    const MuteCase& c = GetParam();
    CBufferAudioCh b;
    ASSERT_TRUE(b.CreateArray(2));
    Write(b, 0, kSamples, 7); // history from before: the first muting clears it whole
    b.Mute();
    ASSERT_TRUE(AllZero(b));
    if (c.tracked) b.StartWriteTracking();
    c.writes(b);
    EXPECT_EQ(b.WrittenBound(), c.bound);
    b.Mute();
    EXPECT_TRUE(AllZero(b));
    EXPECT_EQ(b.WrittenBound(), kSamples); // untracked again after muting
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferMute,
    ::testing::Values(MuteCase{"UntrackedWriteAnywhere", false,
                               [](CBufferAudioCh& b) {
                                   b.nNumSamples = 10;
                                   Write(b, 8000, 8100, 3);
                               },
                               kSamples},
                      MuteCase{"TrackedWithinTheCount", true,
                               [](CBufferAudioCh& b) {
                                   Write(b, 0, 512, -5);
                                   b.nNumSamples = 512;
                               },
                               512},
                      MuteCase{"TrackedNotedPastTheCount", true,
                               [](CBufferAudioCh& b) {
                                   b.NoteWritten(5000);
                                   Write(b, 0, 5000, 9);
                                   b.nNumSamples = 100;
                               },
                               5000},
                      // Trimming the end of the stream lowers the count below the samples the array keeps.
                      TrimCase("TrackedCountTrimmedAtTheEnd", 1000, 1100, 0, 100),
                      // The start-up delay drops the frame's first samples: the rest moves to the front.
                      TrimCase("TrackedDelayShift", 0, 100000, 200, 400),
                      // A copy takes another buffer's array whole: it is untracked.
                      MuteCase{"TrackedThenCopied", true,
                               [](CBufferAudioCh& b) {
                                   CBufferAudioCh other;
                                   ASSERT_TRUE(other.CreateArray(2));
                                   Write(other, 0, kSamples, 2);
                                   other.nNumSamples = 16;
                                   b = other;
                               },
                               kSamples},
                      MuteCase{"TrackedNoteBeyondTheArray", true,
                               [](CBufferAudioCh& b) {
                                   b.NoteWritten(uint64_t(1) << 40);
                                   Write(b, 0, kSamples, 1);
                               },
                               kSamples}),
    [](const ::testing::TestParamInfo<MuteCase>& i) { return std::string(i.param.name); });

// A tracked muting clears no further than its bound: what lies past it (which a correct writer
// never leaves there) is not touched, so the muting costs only what was written.
TEST(BufferMuteBound, ClearsOnlyBelowTheBound) {
    CBufferAudioCh b;
    ASSERT_TRUE(b.CreateArray(1));
    b.StartWriteTracking();
    Write(b, 0, 300, 6);
    b.nNumSamples = 256;
    b.NoteWritten(300);
    b.pnSamples[4000] = 11; // outside the contract: left as it is
    b.Mute();
    EXPECT_TRUE(std::all_of(b.pnSamples, b.pnSamples + 300, [](int32_t x) { return x == 0; }));
    EXPECT_EQ(b.pnSamples[4000], 11);
}

} // namespace
