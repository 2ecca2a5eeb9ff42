// Start-up resynchronisation on the encoder's own 5.1 core stream (frames of 2013 bytes, 512
// samples): leading frames whose core frame cannot be decoded (its header names encoder
// revision 15, which no decoder of ours reads) are skipped, not output as silence, at most 99
// of them; a stream cut in the middle of a frame starts with the next whole one; a frame lost
// after the start is output in its place, from the stream's bytes in memory as from a file, and
// one whose sync word is damaged is output as silence in its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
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
using Frames = std::vector<std::vector<std::vector<int32_t>>>; // [frame][channel][sample]

constexpr unsigned kFrameBytes = 2013, kFrameSamples = 512;

// Over 100 frames: 56000 samples of 512-sample frames and the encoder's delay.
const Bytes& Stream() {
    static const Bytes s = encfordec::Encode(encfordec::CoreFiveOneConfig(), 6, 56000, 24).stream;
    return s;
}

// The core header's bit `bit` (0 = the most significant bit of the sync word) of frame f set.
void SetHeaderBit(Bytes& s, unsigned f, unsigned bit) {
    s[size_t(f) * kFrameBytes + bit / 8] |= uint8_t(0x80u >> (bit % 8));
}

// Frame f's encoder revision made 15: its four bits follow sync (32), FTYPE (1), SHORT (5),
// CPF (1), NBLKS (7), FSIZE (14), AMODE (6), SFREQ (4), RATE (5), five flags of one bit,
// EXT_AUDIO_ID (3), EXT_AUDIO (1), ASPF (1), LFF (2), HFLAG (1), the header CRC (16, only with
// CPF set) and FILTS (1): bit 89, or 105 with a CRC.
void Damage(Bytes& s, unsigned f) {
    const bool crc = (s[size_t(f) * kFrameBytes + 4] & 0x02u) != 0; // CPF: bit 38
    const unsigned first = crc ? 105 : 89;
    for (unsigned b = first; b < first + 4; ++b)
        SetHeaderBit(s, f, b);
}

Frames Decode(const Bytes& stream, std::string& out) {
    TempStream file(stream, ".ktl");
    return streammaker::DecodeFrames(file.path(), 6, out);
}

bool Silent(const std::vector<std::vector<int32_t>>& frame) {
    for (const auto& ch : frame)
        for (int32_t v : ch)
            if (v != 0) return false;
    return true;
}

TEST(StartUpResync, LeadingFramesOutOfSyncAreSkipped) {
    const unsigned total = encfordec::FramesOf(Stream(), kFrameBytes, 0x7FFE8001u);
    ASSERT_GE(total, 110u);
    struct Case {
        const char* name;
        unsigned damaged; // leading frames damaged
        unsigned cut;     // bytes cut off the start (into the first frame)
        unsigned decoded; // frames decoded
    };
    const Case cases[] = {
        {"intact", 0, 0, total},
        {"first frame damaged", 1, 0, total - 1},
        {"three frames damaged", 3, 0, total - 3},
        {"starts mid-frame", 0, 1000, total - 1},
        {"starts mid-frame, next two damaged", 3, 1000, total - 3},
        {"99 damaged: decodes from frame 100", 99, 0, total - 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes s = Stream();
        for (unsigned f = 0; f < c.damaged; ++f)
            Damage(s, f);
        s.erase(s.begin(), s.begin() + c.cut);
        std::string out;
        const Frames got = Decode(s, out);
        ASSERT_EQ(got.size(), c.decoded) << out;
        // No silent frame stands for a skipped one: the first frame decoded is the first good one.
        ASSERT_FALSE(got.empty());
        EXPECT_FALSE(Silent(got[0]));
        for (const auto& ch : got[0])
            EXPECT_EQ(ch.size(), kFrameSamples);
        // The same frames as a stream that starts with the first good frame.
        const unsigned firstGood = std::max(c.damaged, c.cut != 0 ? 1u : 0u);
        std::string outCut;
        const Frames cut =
            Decode(Bytes(Stream().begin() + long(firstGood) * kFrameBytes, Stream().end()), outCut);
        EXPECT_TRUE(got == cut) << out;
        const size_t skipped = firstGood - (c.cut != 0 ? 1u : 0u);
        size_t said = 0;
        for (size_t at = out.find("Frame skipped at the start"); at != std::string::npos;
             at = out.find("Frame skipped at the start", at + 1))
            ++said;
        EXPECT_EQ(said, skipped) << out;
    }
}

// The verifier passes the encode and fails it with its first frame damaged: it skips nothing.
TEST(StartUpResync, TheVerifierStopsAtADamagedFirstFrame) {
    Bytes s = Stream();
    TempStream intact(s, ".ktl");
    const VerifyRun good = RunStreamVerify(intact.path());
    EXPECT_EQ(good.status, 0) << good.out;
    Damage(s, 0);
    TempStream damaged(s, ".ktl");
    const VerifyRun bad = RunStreamVerify(damaged.path());
    EXPECT_NE(bad.status, 0) << bad.out;
}

// The hundredth frame out of sync ends decoding: nothing is decoded.
TEST(StartUpResync, TheHundredthFrameOutOfSyncEndsDecoding) {
    Bytes s = Stream();
    for (unsigned f = 0; f < 100; ++f)
        Damage(s, f);
    std::string out;
    const Frames got = Decode(s, out);
    EXPECT_TRUE(got.empty()) << got.size();
    EXPECT_NE(out.find("No frame of the main asset is in sync within the first 100 frames."),
              std::string::npos)
        << out;
}

// After the first frame in sync, a frame that loses sync is output silent in its place and
// decoding goes on; a flush starts the start-up resynchronisation again.
TEST(StartUpResync, SyncLostAfterTheStartKeepsTheFrame) {
    Bytes s = Stream();
    Damage(s, 5);
    Damage(s, 6);
    std::string out;
    std::vector<bool> startUp, outOfSync;
    const Frames got = streammaker::DecodeFrames(
        TempStream(s, ".ktl").path(), 6, out, nullptr,
        [&](CKTLDecStream& d) {
            startUp.push_back(d.InStartUpResync());
            outOfSync.push_back(d.InSyncErrForMainAsset());
        },
        [&](CKTLDecStream& d) {
            EXPECT_TRUE(d.InStartUpResync());
            EXPECT_EQ(d.ResyncRetriesLeft(), 100);
        });
    const unsigned total = encfordec::FramesOf(Stream(), kFrameBytes, 0x7FFE8001u);
    ASSERT_EQ(got.size(), total) << out;
    for (unsigned f = 0; f < total; ++f) {
        EXPECT_EQ(Silent(got[f]), f == 5 || f == 6) << f;
        EXPECT_EQ(outOfSync[f], f == 5 || f == 6) << f;
        EXPECT_FALSE(startUp[f]) << f;
    }
    EXPECT_EQ(out.find("Frame skipped at the start"), std::string::npos) << out;
}

// What a decode gave, frame by frame: the samples and whether the decoder flagged the frame.
struct Decoded {
    Frames frames;
    std::vector<bool> flagged;
    std::string out; // the decoder's standard output
};

// Decodes `stream` through the stream decoder, from the file `path` or, when `path` is empty, from
// the bytes in memory (input mode 1), until the decoder gives no further frame.
Decoded DecodeFrom(const Bytes& stream, const std::string& path) {
    Decoded d;
    CKTLDecConfig options;
    if (path.empty()) options.nuDecInputMode = 1;
    CKTLDecStream s;
    testing::internal::CaptureStdout();
    bool ready = s.KTLDecodeInit(&options, path.empty() ? nullptr : path.c_str());
    if (ready && path.empty()) ready = s.SetEncFrameBufferPtr(stream.data(), stream.size());
    while (ready && s.KTLDecodeFrame()) {
        d.frames.emplace_back();
        for (unsigned c = 0; c < 6; ++c) {
            const CBufferAudioCh& b = s.LossyEngine().m_DecBuffer[c];
            d.frames.back().emplace_back(b.pnSamples, b.pnSamples + b.nNumSamples);
        }
        d.flagged.push_back(s.bFrameErrorFlag);
    }
    d.out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ready) << d.out;
    return d;
}

// The largest difference between two frames' samples, channel by channel.
int64_t MaxDifference(const std::vector<std::vector<int32_t>>& a,
                      const std::vector<std::vector<int32_t>>& b) {
    int64_t most = 0;
    for (size_t c = 0; c < a.size() && c < b.size(); ++c)
        for (size_t i = 0; i < a[c].size() && i < b[c].size(); ++i)
            most = std::max(most, std::abs(int64_t(a[c][i]) - int64_t(b[c][i])));
    return most;
}

// A frame in the middle of the stream damaged, its sync word or its header: the decode from
// memory goes on past it exactly as the decode from a file does, frame for frame and sample for
// sample, and reports the damage the same way. The damaged frame keeps its place in the timeline:
// it is output silent, flagged, and every frame after it is where the intact stream has it.
TEST(MidStreamSyncLoss, MemoryInputDecodesAsAFileInputDoes) {
    const unsigned total = encfordec::FramesOf(Stream(), kFrameBytes, 0x7FFE8001u);
    ASSERT_GE(total, 110u);
    constexpr unsigned kDamaged = 50;
    constexpr unsigned kSettled = 13; // frames after which a damaged frame's effect is gone
    const Decoded intact = DecodeFrom(Stream(), "");
    ASSERT_EQ(intact.frames.size(), total) << intact.out;
    struct Case {
        const char* name;
        void (*damage)(Bytes&);
        const char* report; // the decoder's text that reports the damage
    };
    const Case cases[] = {
        // The search no longer finds the frame where the one before it ended: it searches on
        // and finds the next frame 2013 bytes (one frame) after the damaged one's place; the
        // frame between is lost and silence stands in for it.
        {"sync word", [](Bytes& s) { s[size_t(kDamaged) * kFrameBytes] ^= 0xFFu; },
         "Frame #51 is lost: the sync search passed over it; 512 samples of silence stand in for it."},
        // The header names an encoder revision no decoder of ours reads: the frame is read but
        // out of sync, and is output silent in its place.
        {"header", [](Bytes& s) { Damage(s, kDamaged); },
         "ERROR: This code supports only Core Encoder Revisions Numbers < 8."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes s = Stream();
        c.damage(s);
        TempStream file(s, ".ktl");
        const Decoded fromFile = DecodeFrom(s, file.path());
        const Decoded fromMemory = DecodeFrom(s, "");
        // Every frame is there, the damaged one included.
        ASSERT_EQ(fromFile.frames.size(), total) << fromFile.out;
        ASSERT_EQ(fromMemory.frames.size(), fromFile.frames.size()) << fromMemory.out;
        for (size_t f = 0; f < fromFile.frames.size(); ++f) {
            for (const auto& ch : fromMemory.frames[f])
                ASSERT_EQ(ch.size(), kFrameSamples) << f;
            ASSERT_TRUE(fromMemory.frames[f] == fromFile.frames[f]) << "frame " << f;
        }
        EXPECT_EQ(fromMemory.flagged, fromFile.flagged);
        for (const Decoded* d : {&fromFile, &fromMemory}) {
            // The damage is reported once: the lost frame, or the core's refusal of the frame.
            size_t said = 0;
            for (size_t at = d->out.find(c.report); at != std::string::npos;
                 at = d->out.find(c.report, at + 1))
                ++said;
            EXPECT_EQ(said, 1u) << d->out;
            // The damaged frame is silent.
            EXPECT_TRUE(Silent(d->frames[kDamaged]));
            // The frames before it are the intact stream's. After it the core's predictors start
            // from other samples than the intact decode's; what that changes fades (never grows
            // from frame to frame), and from kSettled frames after the damaged one on the decode
            // is the intact stream's again, sample for sample, each frame in its place (a frame
            // early, no frame would match: the signal's frames differ from one another).
            for (unsigned f = 0; f < kDamaged; ++f)
                EXPECT_TRUE(d->frames[f] == intact.frames[f]) << f;
            int64_t before = std::numeric_limits<int64_t>::max();
            for (unsigned f = kDamaged + 1; f < kDamaged + kSettled; ++f) {
                const int64_t now = MaxDifference(d->frames[f], intact.frames[f]);
                EXPECT_LE(now, before) << "frame " << f;
                before = now;
            }
            for (unsigned f = kDamaged + kSettled; f < total; ++f)
                EXPECT_TRUE(d->frames[f] == intact.frames[f]) << f;
        }
        // The frame lost to the search is flagged; the frame the core refuses is reported by the
        // core alone, as before.
        if (std::string(c.name) == "sync word") {
            for (unsigned f = 0; f < total; ++f)
                EXPECT_EQ(fromFile.flagged[f], f == kDamaged) << "frame " << f;
        }
    }
}

} // namespace
