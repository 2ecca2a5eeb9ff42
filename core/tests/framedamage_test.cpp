// Damaged whole frames through the frame driver: every single flipped bit and every cut of a
// frame that uses most paths (books, transients, ADPCM, vectors, joint intensity, LFE, two
// subframes), on the floating-point path in stream-verify mode and as a lossless base. The
// frame's words sit in an allocation of exactly their size, so any read beyond them is an
// AddressSanitizer error. Each decode returns a status 0-5 without throwing; a status from 1 is
// reported in stream-verify mode, the subframe that makes a frame unusable (5) is muted (the
// lossy handle then mutes the whole frame), and every output sample stays within 24 bits (25 for
// a lossless base, which is not limited).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/Frame.h"
#include "testsupport/CoreFrameFixtures.h"

using namespace coretest;

namespace {

std::vector<uint32_t> PathsFrame() {
    Lcg g{91};
    HeaderFields h = Header(3, 6, 5);
    h.amode = 5;
    h.lff = 2;
    h.nblks = 2 * 16 - 1; // two subframes of two subsubframes
    h.bhuff[0] = 1;
    h.shuff[0] = 2;
    h.thuff[0] = 3;
    h.sel[0][5] = 2;
    h.subs[2] = 3;
    h.vqsub[2] = 4;
    h.joinx[2] = 1;
    std::vector<SubframeFields> subs;
    for (int k = 0; k < 2; ++k) {
        subs.push_back(RandomSubframe(h, g, 1, 9));
        SubframeFields& s = subs.back();
        s.pmode[1][2] = 1;
        s.pvq[1][2] = g.Next(0, 4095);
        s.joinShuff[2] = 1;
        for (int b = 5; b < 8; ++b)
            s.joint[2][b] = g.Next(-10, 10);
        for (int j = 0; j < 8; ++j)
            s.lfe[j] = g.Next(-100, 100);
        s.lfeScale = 70;
    }
    std::vector<uint32_t> words = BuildFrame(h, subs);
    words.pop_back(); // the guard word: the test's own allocation bounds the frame instead
    return words;
}

// One decoder per path, fed frame after frame as a stream of damaged frames would feed it.
struct Decoder {
    explicit Decoder(bool lossless) : verify(!lossless) {
        frame->SetDecodeMode(lossless ? DECMODE_LOSSLESS : DECMODE_STREAM_VERIFY, true);
    }
    // Decodes words[0 .. count-1] and checks the outcome; `what` names the damage.
    int Decode(const std::vector<uint32_t>& words, int count, const std::string& what) {
        auto exact = std::make_unique<uint32_t[]>(size_t(std::max(count, 1)));
        std::copy(words.begin(), words.begin() + count, exact.get());
        frame->m_FrameBuffer.SetFrameWords(exact.get(), count);
        frame->m_FrameBuffer.m_bInSync = true;
        testing::internal::CaptureStdout();
        int status = -1;
        bool reported = false;
        EXPECT_NO_THROW({
            status = frame->DecodeCoreFrame(0);
            reported = frame->HandleStreamVerifyError(0);
        }) << what;
        const std::string text = testing::internal::GetCapturedStdout();
        EXPECT_GE(status, 0) << what;
        EXPECT_LE(status, 5) << what;
        if (verify && status >= 1) {
            EXPECT_TRUE(reported) << what;
            EXPECT_NE(text.find("Error found in Core for frame 0.\n"), std::string::npos) << what << "\n"
                                                                                          << text;
        }
        if (status == 0 && reported) { // only an announced extension is reported on a clean frame:
            // one of an unknown id, or an XCh that is missing
            EXPECT_TRUE(text.find("a core extension of unknown id") != std::string::npos ||
                        text.find("Error found in XCH extension for frame 0.\n") != std::string::npos)
                << what << "\n"
                << text;
        }
        // The frame's output: the subframes saved, the one that failed (status 5) muted. Limited
        // to 24 bits on the lossy path; a lossless base is not limited, and sum/difference of two
        // 24-bit channels reaches 25 bits.
        const int32_t limit = verify ? 8388608 : 16777216;
        const int channels = frame->m_nOutputChannels;
        const size_t per = size_t(frame->m_nOutputSamplesPerSubframe);
        const size_t extent = per * size_t(frame->m_nOutputSubframes);
        for (int c = 0; c <= channels; ++c) {
            const std::vector<int32_t>& pcm = frame->m_OutputPCM[c];
            EXPECT_GE(pcm.size(), extent) << what;
            for (size_t i = 0; i < std::min(extent, pcm.size()); ++i) {
                const int32_t x = pcm[i];
                if (x < -limit || x > limit - 1 || (status == 5 && i + per >= extent && x != 0)) {
                    ADD_FAILURE() << what << " status " << status << " channel " << c << " sample " << i
                                  << ": " << x;
                    return status;
                }
            }
        }
        return status;
    }
    std::unique_ptr<CFrame> frame = std::make_unique<CFrame>();
    bool verify;
};

} // namespace

TEST(CoreFrameDamage, IntactFrameDecodesCleanOnBothPaths) {
    const std::vector<uint32_t> words = PathsFrame();
    for (bool lossless : {false, true}) {
        Decoder d(lossless);
        EXPECT_EQ(d.Decode(words, int(words.size()), "intact"), 0) << lossless;
        EXPECT_FALSE(d.frame->m_FrameBuffer.ReadPastFrame());
    }
}

TEST(CoreFrameDamage, EveryFlippedBitGivesAStatusAndAHarmlessOutput) {
    const std::vector<uint32_t> words = PathsFrame();
    const int bits = 32 * int(words.size());
    for (bool lossless : {false, true}) {
        Decoder d(lossless);
        int unusable = 0;
        for (int bit = 0; bit < bits; ++bit) {
            std::vector<uint32_t> damaged = words;
            damaged[size_t(bit / 32)] ^= 1u << (31 - bit % 32);
            unusable += d.Decode(damaged, int(damaged.size()), "bit " + std::to_string(bit)) == 5;
            if (HasFailure()) return;
        }
        EXPECT_GT(unusable, 32) << lossless; // at least the sync word's bits
    }
}

TEST(CoreFrameDamage, EveryCutFrameIsUnusable) {
    const std::vector<uint32_t> words = PathsFrame();
    // The last word may hold only padding (the writer pads FSIZE + 1 bytes beyond the fields).
    for (bool lossless : {false, true}) {
        Decoder d(lossless);
        for (int n = 0; n + 1 < int(words.size()); ++n) {
            EXPECT_EQ(d.Decode(words, n, "cut to " + std::to_string(n) + " words"), 5) << lossless;
            if (HasFailure()) return;
        }
    }
}

TEST(CoreFrameDamage, MoreThanFourSoftErrorsMakeTheFrameUnusable) {
    // Six allocations of ABITS 27-31 (codes without a quantiser): six soft errors in the subframe.
    Lcg g{17};
    HeaderFields h = Header(1, 8, 9);
    std::vector<SubframeFields> subs = {RandomSubframe(h, g, 0, 8)};
    for (int b = 0; b < 6; ++b)
        subs[0].abits[0][b] = 27 + b % 5;
    std::vector<uint32_t> words = BuildFrame(h, subs);
    CFrame parse;
    parse.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(parse.UnpackHeader(), 0);
    EXPECT_EQ(parse.UnpackSubFrame(0), 6); // the subframe's count
    testing::internal::GetCapturedStdout();
    words.pop_back();
    Decoder d(false);
    EXPECT_EQ(d.Decode(words, int(words.size()), "six soft errors"), 5); // the frame's status
}
