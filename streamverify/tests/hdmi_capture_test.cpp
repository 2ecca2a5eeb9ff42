// HDMI captures of lossless streams pass verification like the plain stream, in both word
// layouts, with command and metadata chunks between the frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/hdmi_capture.h"
#include "testsupport/verify_run.h"

namespace {

using namespace streammaker;

// The plain concatenated stream is verified first as a baseline, then the same frames are verified
// from a capture in each word layout.
TEST(HDMICaptureVerify, PassesLikeThePlainStream) {
    std::vector<std::vector<std::vector<int32_t>>> pcm;
    const std::vector<Bytes> frames = LosslessToneFrames(pcm);
    const Bytes select = CommandPayload([](CKTLDecHDMICmd& c) { c.SetPresentationSelect(0u, 0u); });
    std::vector<HdmiFrameLayout> layouts;
    unsigned largest = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        // Frame 1 gets the select command and frame 2 the three bytes 9, 8, 7; the other frames
        // get empty payloads.
        layouts.push_back({frames[k], k == 1 ? select : Bytes{}, k == 2 ? Bytes{9, 8, 7} : Bytes{}, 1});
        largest = std::max(largest, unsigned(frames[k].size()));
    }
    // One spacing serves all frames, so it follows the largest: 72 bytes are added and the sum
    // rounded up to a multiple of 16, e.g. 1004 gives 1076, then 1088.
    const unsigned distance = (largest + 16 + 16 + 16 + 16 + 8 + 15) / 16 * 16;
    TempStream plain(Concat(frames), ".ktl");
    const VerifyRun reference = RunStreamVerify(plain.path());
    ASSERT_EQ(reference.status, 0);
    ASSERT_NE(reference.out.find("Stream passes verification with no errors.\n"), std::string::npos)
        << reference.out;
    for (bool little : {false, true}) {
        TempStream capture(Capture(layouts, distance, little), ".ktl");
        const VerifyRun r = RunStreamVerify(capture.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Stream passes verification with no errors.\n"), std::string::npos)
            << little << r.out;
    }
}

} // namespace
