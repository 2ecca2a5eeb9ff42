// Low-bit-rate assets of the encoder's own encodes decoded in 512-sample sub-frame mode: the LBR
// decoder decodes one output block per call (512 samples up to 48 kHz, 1024 up to 96 kHz), a
// frame lasts its samples / block calls, and the blocks joined are the whole-frame decode
// sample for sample, in a raw file and in a container.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "encoder/tests/EncodeForDecoder.h"
#include "testsupport/stream_decode.h"
#include "testsupport/stream_maker.h"
#include "testsupport/verify_run.h"

namespace {

using encfordec::Bytes;
using streammaker::TempStream;
using Frame = std::vector<std::vector<int32_t>>; // [channel][sample]

const std::string kStereo = " CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n";
const std::string kFiveOne =
    " CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n CHANNEL C KTL_CHCFG_CENTER\n"
    " CHANNEL LFE KTL_CHCFG_LFE_1\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n"
    " CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n";
const std::string kMono = " CHANNEL C KTL_CHCFG_CENTER\n";

// The coding block sits outside the channel set, at the top level, and the set itself carries no
// lossy or lossless block, so LBR is the only coding asked for. `channels` must be whole CHANNEL
// lines, each ending in a newline, because it is pasted in unaltered.
std::string Config(const std::string& channels, int bits, int rate, const std::string& media, int bitRate) {
    return "BEGIN CHSETOBJ main\n" + channels + " BITWIDTH = " + std::to_string(bits) +
           "\n SAMPLERATE = " + std::to_string(rate) +
           "\nEND CHSETOBJ\nBEGIN LBR\n BITRATE = " + std::to_string(bitRate) +
           "\nEND LBR\nBEGIN PACKAGE\n main\n MEDIA_TYPE = " + media + "\nEND PACKAGE\n";
}

// Appends the calls' samples channel by channel, in call order. The channel count comes from the
// first call alone, so no later call may hold more channels than that one; an empty list gives an
// empty frame.
Frame Joined(const std::vector<Frame>& calls) {
    Frame out(calls.empty() ? 0 : calls[0].size());
    for (const Frame& call : calls)
        for (size_t c = 0; c < call.size(); ++c)
            out[c].insert(out[c].end(), call[c].begin(), call[c].end());
    return out;
}

// Sets the mode explicitly in both directions, so the two decodes compared below differ in this
// one setting.
CKTLDecConfig SubFrames(bool on) {
    CKTLDecConfig c;
    c.SetSpecialDecodeMode(KTLDEC_SPECIAL_SUBFRAME_512, on);
    return c;
}

// `block` must divide `frameSamples`, since the test takes their quotient as the number of calls
// per frame.
struct Case {
    const char* name;
    std::string config;
    unsigned channels, bits, samples; // input samples per channel
    unsigned frameSamples, block;     // of the stream; of one call
};

TEST(LBRSubFrames, BlocksJoinToTheWholeFrameDecode) {
    // The rows vary the calls per frame: 4096 / 512 = 8, 2048 / 512 = 4, 1024 / 512 = 2, and 8192
    // / 1024 = 8 at 96 kHz. The first row's 100 extra samples end the input partway through a
    // frame.
    const Case cases[] = {
        {"stereo 48 kHz", Config(kStereo, 16, 48000, "BD", 96000), 2, 16, 5 * 4096 + 100, 4096, 512},
        {"5.1 48 kHz 24-bit", Config(kFiveOne, 24, 48000, "BD", 256000), 6, 24, 3 * 4096, 4096, 512},
        {"stereo 22.05 kHz", Config(kStereo, 16, 22050, "HD-DVD", 64000), 2, 16, 4 * 2048, 2048, 512},
        {"mono 12 kHz", Config(kMono, 16, 12000, "HD-DVD", 24000), 1, 16, 6 * 1024, 1024, 512},
        {"stereo 96 kHz 24-bit", Config(kStereo, 24, 96000, "KTLHD_INTERNAL_TEST", 192000), 2, 24, 3 * 8192,
         8192, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const encfordec::Encoded e = encfordec::Encode(c.config, c.channels, c.samples, c.bits);
        ASSERT_FALSE(e.stream.empty());
        struct File {
            const char* ext;
            Bytes bytes;
        };
        const File files[] = {{".ktl", e.stream}, {".ktlhd", e.Container()}};
        for (const File& f : files) {
            SCOPED_TRACE(f.ext);
            TempStream file(f.bytes, f.ext);
            std::string outWhole, outSub;
            const CKTLDecConfig whole = SubFrames(false), sub = SubFrames(true);
            const std::vector<Frame> frames =
                streammaker::DecodeFrames(file.path(), c.channels, outWhole, &whole);
            // Holds the sub-frame counter as read in the callback. With 8 calls per frame the
            // expected run is 1, 2, ... 7, 0, then 1 again: entry 0 gives (0 + 1) % 8 = 1 and
            // entry 7 gives 8 % 8 = 0.
            std::vector<int> counter;
            const std::vector<Frame> pieces =
                streammaker::DecodeFrames(file.path(), c.channels, outSub, &sub, [&](CKTLDecStream& s) {
                    counter.push_back(s.Get512SubFrmCounter());
                });
            const unsigned perFrame = c.frameSamples / c.block;
            ASSERT_GE(frames.size(), 3u) << outWhole;
            for (const Frame& fr : frames)
                ASSERT_EQ(fr[0].size(), c.frameSamples);
            // Checked before the joined comparison, so a lost or surplus call shows up as a wrong
            // count: 5 whole frames of 4096 need exactly 40 pieces of 512.
            ASSERT_EQ(pieces.size(), frames.size() * perFrame) << outSub;
            for (const Frame& p : pieces)
                for (const std::vector<int32_t>& ch : p)
                    ASSERT_EQ(ch.size(), c.block);
            // The counter names the block the next call gives, 0 when the next call reads a frame.
            for (size_t k = 0; k < counter.size(); ++k)
                EXPECT_EQ(counter[k], int((k + 1) % perFrame)) << k;
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing the sample vectors.
            EXPECT_TRUE(Joined(frames) == Joined(pieces));
            EXPECT_EQ(outSub.find("not built"), std::string::npos) << outSub;
            // The verifier gets the same file without options, so this checks the encoded stream
            // itself, apart from sub-frame mode.
            const VerifyRun v = RunStreamVerify(file.path());
            EXPECT_EQ(v.status, 0) << v.out;
        }
    }
}

} // namespace
