// A damaged lossless frame in the middle of a stream: the decode goes on, the frame comes out as
// silence of its length in its place, every other frame decodes to its input, and the damaged
// frame is reported. In stream-verify mode the decode still stops at it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "streamformat/SubStrmConv.h"
#include "testsupport/seek_streams.h"
#include "testsupport/wav_files.h"

namespace {

using namespace streammaker;
using namespace seekstreams;

constexpr unsigned kStreamFrames = 24;
constexpr unsigned kDamaged = 9; // frame number, from 1

// Byte offset of the lossless frame's sync word within substream frame f.
size_t LosslessStart(const Bytes& f) {
    for (size_t i = 0; i + 4 <= f.size(); ++i)
        if ((uint32_t(f[i]) << 24 | uint32_t(f[i + 1]) << 16 | uint32_t(f[i + 2]) << 8 | f[i + 3]) ==
            kXLLSync)
            return i;
    ADD_FAILURE() << "no lossless sync word in the frame";
    return f.size();
}

// The stream's first frames in a container; frame kDamaged gets `damage` applied to its
// lossless frame (bytes from its sync word on).
Bytes DamagedContainer(void (*damage)(Bytes& frame, size_t xll)) {
    Bytes stream;
    for (unsigned k = 0; k < kStreamFrames; ++k) {
        Bytes f = Frames()[k];
        if (k + 1 == kDamaged) damage(f, LosslessStart(f));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    return ContainerWith(stream, kStreamFrames, kLen, kRate, 0, {});
}

struct Damage {
    const char* what;
    void (*apply)(Bytes& frame, size_t xll);
};

const Damage kDamages[] = {
    // The asset says its lossless frame starts with a sync word: a broken one fails the frame.
    {"sync word cleared", [](Bytes& f, size_t at) { f[at] = f[at + 1] = f[at + 2] = f[at + 3] = 0; }},
    // The lossless frame's header after the sync word, all its bits flipped.
    {"header bytes flipped",
     [](Bytes& f, size_t at) {
         for (size_t i = at + 4; i < at + 16 && i < f.size(); ++i)
             f[i] = uint8_t(~f[i]);
     }},
};

struct Decoded {
    std::vector<Frame> frames;
    std::vector<bool> errors; // the frame error flag after each frame
    std::string out;
};

Decoded DecodeAll(const std::string& path, bool verify) {
    Decoded d;
    CKTLDecStream s;
    CKTLDecConfig options;
    options.bStreamVerify = verify;
    testing::internal::CaptureStdout();
    if (s.KTLDecodeInit(&options, path.c_str())) {
        // A caller's loop, as every user of the decoder writes it: on until false.
        while (s.KTLDecodeFrame()) {
            d.frames.push_back(Output(s));
            d.errors.push_back(s.bFrameErrorFlag);
        }
    }
    d.out = testing::internal::GetCapturedStdout();
    return d;
}

TEST(LosslessConcealment, DamagedFrameBecomesSilenceInItsPlace) {
    for (const Damage& damage : kDamages) {
        SCOPED_TRACE(damage.what);
        TempStream file(DamagedContainer(damage.apply), ".ktlhd");
        const Decoded d = DecodeAll(file.path(), false);
        ASSERT_EQ(d.frames.size(), kStreamFrames) << d.out;
        for (unsigned k = 0; k < kStreamFrames; ++k) {
            if (k + 1 == kDamaged) {
                EXPECT_EQ(d.frames[k], Frame(2, std::vector<int32_t>(kLen, 0))) << "frame " << k + 1;
                EXPECT_TRUE(d.errors[k]) << "frame " << k + 1;
            } else {
                EXPECT_EQ(d.frames[k], Input()[k]) << "frame " << k + 1;
                EXPECT_FALSE(d.errors[k]) << "frame " << k + 1;
            }
        }
        EXPECT_NE(d.out.find("Lossless frame #9 does not decode: 512 samples of silence stand in for it."),
                  std::string::npos)
            << d.out;
    }
}

TEST(LosslessConcealment, StreamVerifyStillStopsAtTheDamagedFrame) {
    for (const Damage& damage : kDamages) {
        SCOPED_TRACE(damage.what);
        TempStream file(DamagedContainer(damage.apply), ".ktlhd");
        const Decoded d = DecodeAll(file.path(), true);
        EXPECT_EQ(d.frames.size(), kDamaged - 1) << d.out;
    }
}

TEST(LosslessConcealment, WrittenFilesKeepEverySampleInPlace) {
    // The PCM files of the damaged stream: as long as the input, the damaged frame's samples
    // silent, every other sample the input's.
    TempStream file(DamagedContainer(kDamages[0].apply), ".ktlhd");
    char dir[] = "/tmp/ktl_conceal_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out";
    unsigned frames = 0;
    wavfiles::DecodeToFiles(file.path(), out, true, 0, 0, frames);
    EXPECT_EQ(frames, kStreamFrames);
    std::vector<std::filesystem::path> wavs;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        wavs.push_back(e.path());
    ASSERT_EQ(wavs.size(), 1u);
    const wavfiles::Wav w = wavfiles::ReadWav(wavs[0]);
    ASSERT_EQ(w.channels, 2u);
    for (unsigned c = 0; c < 2; ++c) {
        ASSERT_EQ(w.samples[c].size(), size_t(kStreamFrames) * kLen);
        for (unsigned k = 0; k < kStreamFrames; ++k)
            for (unsigned i = 0; i < kLen; ++i) {
                const int32_t want = k + 1 == kDamaged ? 0 : Input()[k][c][i];
                ASSERT_EQ(w.samples[c][size_t(k) * kLen + i], want) << "frame " << k + 1 << " sample " << i;
            }
    }
    std::filesystem::remove_all(dir);
}

} // namespace
