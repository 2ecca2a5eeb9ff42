// Stream facts of inputs without a container, on the encoder's own encodes: a 5.1 core stream
// of 2013-byte frames of 512 samples and a low-bit-rate stereo stream of 1024-byte frames of
// 4096 samples, each as a raw ".ktl" file, a compact ".cpt" file and a WAV-wrapped ".wav" file.
// Duration and rates are worked from the frame counts of the encodes and the sizes the bit
// rates give; the whole record also for the low-bit-rate encode's container.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "encoder/tests/EncodeForDecoder.h"
#include "testsupport/stream_maker.h"
#include "testsupport/verify_run.h"

namespace {

using encfordec::Bytes;
using streammaker::TempStream;

constexpr uint32_t kCoreSync = 0x7FFE8001u, kSubStreamSync = 0x64582025u;

struct Facts {
    bool ok = false;
    double frameDuration = -1.0;
    unsigned durationMs = 1, totalKbps = 1, coreKbps = 1;
    sKTLDecInfo info;
    bool infoOk = false;
    std::string out;
};

// Decodes the first two frames of the file, then asks for its facts.
Facts Ask(const std::string& path) {
    Facts f;
    CKTLDecStream s;
    CKTLDecConfig options;
    testing::internal::CaptureStdout();
    if (s.KTLDecodeInit(&options, path.c_str()) && s.KTLDecodeFrame() && s.KTLDecodeFrame()) {
        f.ok = s.GetNonKTLHDTotalTime(f.frameDuration, f.durationMs, f.totalKbps, f.coreKbps);
        f.infoOk = s.GetDecInfo(nullptr, &f.info);
    }
    f.out = testing::internal::GetCapturedStdout();
    return f;
}

struct Kind {
    const char* name;
    Bytes stream;
    unsigned frames;     // of the encode
    unsigned frameBytes; // of every frame
    unsigned samples;    // per frame, at 48 kHz
    unsigned kbps;       // frameBytes x 8 x 48000 / samples / 1000, truncated
    bool core;
    int channels;
    unsigned mask;
    int bits;
    int kind;
};

TEST(RawStreamFacts, DurationAndRatesOfKtlCptAndWavFiles) {
    const encfordec::Encoded core = encfordec::Encode(encfordec::CoreFiveOneConfig(), 6, 48000, 24);
    const encfordec::Encoded lbr = encfordec::Encode(encfordec::LbrStereoConfig(), 2, 3 * 48000, 16);
    // 2013 x 8 x 48000 / 512 / 1000 = 1509.75; 1024 x 8 x 48000 / 4096 / 1000 = 96.
    const Kind kinds[] = {
        {"5.1 core", core.stream, encfordec::FramesOf(core.stream, 2013, kCoreSync), 2013, 512, 1509, true, 6,
         0x3Fu, 24, 1},
        {"LBR stereo", lbr.stream, encfordec::FramesOf(lbr.stream, 1024, kSubStreamSync), 1024, 4096, 96,
         false, 2, 0x6u, 16, 128},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_GT(k.frames, 10u);
        struct File {
            const char* ext;
            Bytes bytes;
        };
        const File files[] = {
            {".ktl", k.stream}, {".cpt", k.stream}, {".wav", streammaker::WavWrap(k.stream)}};
        for (const File& file : files) {
            SCOPED_TRACE(file.ext);
            TempStream t(file.bytes, file.ext);
            const Facts f = Ask(t.path());
            ASSERT_TRUE(f.ok) << f.out;
            // The WAV header's 44 bytes are less than a frame: the count stays the encode's.
            EXPECT_EQ(f.durationMs, unsigned(uint64_t(k.frames) * 1000u * k.samples / 48000u));
            EXPECT_DOUBLE_EQ(f.frameDuration, double(k.samples) / 48000.0);
            EXPECT_EQ(f.totalKbps, k.kbps);
            EXPECT_EQ(f.coreKbps, k.core ? k.kbps : 0u);

            ASSERT_TRUE(f.infoOk) << f.out;
            const sKTLDecInfo& i = f.info;
            EXPECT_EQ(i.nTotalTimeMs, int(f.durationMs));
            EXPECT_DOUBLE_EQ(i.dFrameDuration, f.frameDuration);
            EXPECT_EQ(i.nTotalBitRate, int(k.kbps));
            EXPECT_EQ(i.nPeakBitRate, int(k.kbps));
            EXPECT_EQ(i.nAvgBitRate, int(k.kbps));
            EXPECT_EQ(i.nCoreBitRate, k.core ? int(k.kbps) : 0);
            EXPECT_EQ(i.nNumChannels, k.channels);
            EXPECT_EQ(i.nChMask, k.mask);
            EXPECT_EQ(i.nSampleRate, 48000);
            EXPECT_EQ(i.nStreamKind, k.kind);
            const VerifyRun v = RunStreamVerify(t.path());
            EXPECT_EQ(v.status, 0) << v.out;
        }
    }
}

// A container is not an input of GetNonKTLHDTotalTime; its record comes from its chunks: the
// presentation's 4096-sample frames and frame count, and the substream's average of 96 kbit/s
// as total, peak and average rate.
TEST(RawStreamFacts, ContainerRecordComesFromItsChunks) {
    const encfordec::Encoded lbr = encfordec::Encode(encfordec::LbrStereoConfig(), 2, 3 * 48000, 16);
    const unsigned frames = encfordec::FramesOf(lbr.stream, 1024, kSubStreamSync);
    ASSERT_EQ(frames, 36u); // ceil(144000 / 4096)
    TempStream t(lbr.Container(), ".ktlhd");
    const Facts f = Ask(t.path());
    EXPECT_FALSE(f.ok) << f.out;
    EXPECT_EQ(f.frameDuration, 0.0);
    EXPECT_EQ(f.durationMs, 0u);
    ASSERT_TRUE(f.infoOk) << f.out;
    // 36 x 4096 / 48000 s = 3072 ms.
    EXPECT_EQ(f.info.nTotalTimeMs, 3072);
    EXPECT_DOUBLE_EQ(f.info.dFrameDuration, 4096.0 / 48000.0);
    EXPECT_EQ(f.info.nTotalBitRate, 96);
    EXPECT_EQ(f.info.nPeakBitRate, 96);
    EXPECT_EQ(f.info.nAvgBitRate, 96);
    EXPECT_EQ(f.info.nCoreBitRate, 0);
    EXPECT_EQ(f.info.nStreamKind, 128);
    EXPECT_EQ(f.info.nNumChannels, 2);
}

// Before a frame is decoded there is no active asset: no facts, every output cleared.
TEST(RawStreamFacts, NothingBeforeAFrameIsDecoded) {
    const encfordec::Encoded lbr = encfordec::Encode(encfordec::LbrStereoConfig(), 2, 48000, 16);
    TempStream t(lbr.stream, ".ktl");
    CKTLDecStream s;
    CKTLDecConfig options;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(s.KTLDecodeInit(&options, t.path().c_str()));
    testing::internal::GetCapturedStdout();
    double d = 1.0;
    unsigned ms = 1, total = 1, core = 1;
    EXPECT_FALSE(s.GetNonKTLHDTotalTime(d, ms, total, core));
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(ms + total + core, 0u);
    sKTLDecInfo info;
    info.nNumChannels = 7;
    EXPECT_FALSE(s.GetDecInfo(nullptr, &info));
    EXPECT_EQ(info.nNumChannels, 0);
}

} // namespace
