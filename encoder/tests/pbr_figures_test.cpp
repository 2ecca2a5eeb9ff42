// Peak-bit-rate figures of the driver over frame records made here.
//
// Every stream uses frames of 750 samples at 48 kHz, exactly 1/64 s, so rates are whole numbers:
// a frame of B bits runs at 64 x B bit/s. Each record carries 128 constant-rate bits (the
// substream header) beside its lossless bits, and the lossless sizes are multiples of 32 bits so
// that a schedule at the frames' own rate sends every frame in its own period. The codec delay of
// 1500 samples is 2 frames.
//
// Rates worked by hand from the analyser's rules:
//   average, kbit/s = ceil((bits / seconds + 500) / 1000) over the frames from the codec delay on;
//   peak per second, kbit/s = ceil(largest per-frame rate / 1000), the per-frame rate being
//   (reserved core bits + bits sent + constant-rate bits) / frame duration.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "TestHelpers.h"
#include "encoder/internal/DriverLink.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/NaviTable.h"
#include "streamformat/PBRBuffer.h"

namespace {

using chsettest::Quiet;

constexpr double kFrameSec = 750.0 / 48000.0; // 1/64 s
constexpr int32_t kHeaderBits = 128;
constexpr int32_t kLow = 16000 - kHeaderBits;  // lossless bits of a 1,024,000 bit/s frame
constexpr int32_t kHigh = 32000 - kHeaderBits; // lossless bits of a 2,048,000 bit/s frame
constexpr int kFrames = 128;                   // 2 s

const char* const kLosslessConfig = "BEGIN CHSETOBJ main\n"
                                    "    CHANNEL L KTL_CHCFG_LEFT\n"
                                    "    CHANNEL R KTL_CHCFG_RIGHT\n"
                                    "    BITWIDTH = 24\n"
                                    "    SAMPLERATE = 48000\n"
                                    "    BEGIN LOSSLESS\n"
                                    "    END LOSSLESS\n"
                                    "END CHSETOBJ\n"
                                    "BEGIN PACKAGE\n"
                                    "    main\n"
                                    "    MEDIA_TYPE = BD\n"
                                    "    TIMECODE RATE = 23.976\n"
                                    "    TIMECODE START = 00:59:58:00\n"
                                    "    TIMECODE REF = 01:00:00:00\n"
                                    "END PACKAGE\n";

std::vector<std::string> g_logged;

void Logged(void*, unsigned int code, char* text) {
    EXPECT_EQ(code, 0u);
    g_logged.push_back(text);
}

// A validated lossless-only encode whose driver has output the given frames (lossless bits per
// frame) and reached the flush.
struct Encode {
    explicit Encode(const std::vector<int32_t>& lossless, int32_t reservedBits = 0) {
        g_logged.clear();
        EXPECT_TRUE(q.Parse(kLosslessConfig)) << q.err.str();
        try {
            q->CheckConfigStream(q.driver());
            q->ValidateConfigStream(q.driver());
        } catch (const char*) {
            ADD_FAILURE() << q.err.str();
        }
        q->m_pCallback = &Logged;

        auto* pbr = new CPBRBuffer();
        pbr->Init();
        pbr->rFrameDuration = kFrameSec;
        pbr->nFixedBitsPerFrame = reservedBits;
        for (size_t i = 0; i < lossless.size(); ++i) {
            CPBRData r(lossless[i], kFrameSec);
            r.nFrame = static_cast<int32_t>(i);
            r.nCBRBits = kHeaderBits;
            pbr->AddPBRData(r);
        }
        d().m_pPBRBuffer = pbr;
        d().m_nOutputFrames = static_cast<int32_t>(lossless.size());
        d().m_bBlackoutPass = true;

        CKTLHDAudioPresMetaHdr& p = *file().GetAudioPresHdr(0);
        p.nSamplesPerFrame = 750;
        p.nMaxSampleRate = 48000;
        p.nNumFrames = static_cast<uint32_t>(lossless.size());
        p.nCodecDelay = 1500;
        file().SetHDHeaderMode(CKTLHDMetaHdr::kVBR, true);
        file().SetHDHeaderMode(CKTLHDMetaHdr::kExtSubStream, true);
    }
    CKTLEncTimeDProc& d() { return q.driver(); }
    CKTLHDFile& file() { return *q->m_pKTLHDFile; }
    void Branch(const std::vector<uint32_t>& frames) {
        file().SetMode(KTLHD_MODE_BRANCHPT, true);
        for (uint32_t f : frames)
            file().AddBranchData(f);
    }
    std::vector<uint32_t> Regions() {
        const CKTLintA& b = d().m_PBRRegions;
        EXPECT_EQ(d().m_nRegionCount, b.nCount);
        return std::vector<uint32_t>(b.pData, b.pData + b.nCount);
    }
    Quiet q;
};

std::vector<int32_t> Constant(int32_t bits, int frames = kFrames) {
    return std::vector<int32_t>(frames, bits);
}

// Frames 0-63 at 1,024,000 bit/s, frames 64-127 at 2,048,000 bit/s, a branch point at 64.
std::vector<int32_t> LowThenHigh() {
    std::vector<int32_t> v = Constant(kLow, 64);
    v.insert(v.end(), 64, kHigh);
    return v;
}

std::vector<std::string> RegionLines(int first, int last, int bufferKB, int peak, int average) {
    return {"Region Frame Start=" + std::to_string(first) + " End=" + std::to_string(last) + "\n",
            "Region Buffer size (kB): " + std::to_string(bufferKB) + "\n",
            "Region Peak Bitrate CBR core + VBR Lossless ext (kbps): " + std::to_string(peak) + "\n",
            "Region Avg Bitrate CBR core + VBR Lossless ext (kbps): " + std::to_string(average) + "\n"};
}

TEST(PBRRegions, WithoutBranchPointsOneRegionOverTheStream) {
    Encode e(Constant(kHigh));
    ASSERT_TRUE(e.d().InitCalPBR());
    EXPECT_EQ(e.Regions(), (std::vector<uint32_t>{0, 127}));
}

TEST(PBRRegions, BranchPoints) {
    // Codec delay 2 frames: a first branch point up to frame 4 starts no region; a last branch
    // point at the frame count (128) closes the list itself.
    struct Case {
        std::vector<uint32_t> points;
        std::vector<uint32_t> regions;
    };
    const Case cases[] = {
        {{64}, {0, 64, 127}},
        {{4, 64}, {0, 64, 127}},
        {{5, 64}, {0, 5, 64, 127}},
        {{3}, {0, 127}},
        {{64, 128}, {0, 64, 128}},
        {{4, 128}, {0, 128}},
        {{30, 64, 100}, {0, 30, 64, 100, 127}},
    };
    for (const Case& c : cases) {
        Encode e(Constant(kHigh));
        e.Branch(c.points);
        ASSERT_TRUE(e.d().InitCalPBR());
        EXPECT_EQ(e.Regions(), c.regions) << "first point " << c.points[0];
    }
}

TEST(PBRRegions, BuiltOnlyAtTheFlushOfALosslessEncodeAndOnce) {
    {
        Encode e(Constant(kHigh));
        e.d().m_bBlackoutPass = false;
        EXPECT_TRUE(e.d().InitCalPBR());
        EXPECT_EQ(e.d().m_nRegionCount, 0);
    }
    {
        Encode e(Constant(kHigh));
        e.d().m_nOutputFrames = 0;
        EXPECT_TRUE(e.d().InitCalPBR());
        EXPECT_EQ(e.d().m_nRegionCount, 0);
    }
    {
        Encode e(Constant(kHigh));
        e.q->m_bLossless = false;
        EXPECT_TRUE(e.d().InitCalPBR());
        EXPECT_EQ(e.d().m_nRegionCount, 0);
    }
    {
        Encode e(Constant(kHigh));
        ASSERT_TRUE(e.d().InitCalPBR());
        e.Branch({64});
        ASSERT_TRUE(e.d().InitCalPBR());
        EXPECT_EQ(e.Regions(), (std::vector<uint32_t>{0, 127}));
    }
}

TEST(PBRFigures, ConstantFramesPeakAndAverage) {
    // 32,000 bits every 1/64 s: 2,048,000 bit/s. Peak 2048 kbit/s; average
    // ceil((2,048,000 + 500) / 1000) = 2049. The largest buffer fill is one frame's 31,872
    // lossless bits: ceil(31,872 / 8192) = 4 kB.
    Encode e(Constant(kHigh));
    ASSERT_TRUE(e.d().InitCalPBR());
    ASSERT_TRUE(e.d().CalPBR());
    EXPECT_EQ(e.file().GetExtSSHdr()->nPeakBitRate, 2048u);
    EXPECT_EQ(e.file().GetExtSSHdr()->nAvgBitRate, 2049u);
    EXPECT_EQ(g_logged, RegionLines(0, 127, 4, 2048, 2049));
    EXPECT_EQ(e.q.info.str(), g_logged[0] + g_logged[1] + g_logged[2] + g_logged[3]);

    int peak = 0, average = 0;
    EXPECT_TRUE(ktldrv::KTLGetPBR(e.q.driver(), peak, average));
    EXPECT_EQ(peak, 2048);
    EXPECT_EQ(average, 2049);
    // One region: every interval inside the stream peaks at the frames' own rate, in bit/s.
    EXPECT_EQ(ktldrv::KTLGetPBRByTimeInterval(e.q.driver(), 0, 1000), 2048000);
    EXPECT_EQ(ktldrv::KTLGetPBRByFrameIndex(e.q.driver(), 100), 2048000);
}

TEST(PBRFigures, TwoRegionsEachScheduledOnItsOwn) {
    // Average over frames 2-127: (62 x 16,000 + 64 x 32,000) bits / (126 / 64 s)
    // = 1,544,126.98 bit/s -> ceil(1544.627) = 1545 kbit/s. Region peaks 1024 and 2048; the
    // buffers hold one frame: ceil(15,872 / 8192) = 2 kB and ceil(31,872 / 8192) = 4 kB.
    Encode e(LowThenHigh());
    e.Branch({64});
    ASSERT_TRUE(e.d().InitCalPBR());
    ASSERT_EQ(e.Regions(), (std::vector<uint32_t>{0, 64, 127}));
    ASSERT_TRUE(e.d().CalPBR());
    EXPECT_EQ(e.file().GetExtSSHdr()->nPeakBitRate, 2048u);
    EXPECT_EQ(e.file().GetExtSSHdr()->nAvgBitRate, 1545u);
    std::vector<std::string> lines = RegionLines(0, 63, 2, 1024, 1545);
    const std::vector<std::string> second = RegionLines(64, 127, 4, 2048, 1545);
    lines.insert(lines.end(), second.begin(), second.end());
    EXPECT_EQ(g_logged, lines);

    int peak = 0, average = 0;
    EXPECT_TRUE(e.d().KTLGetPBR(peak, average));
    EXPECT_EQ(peak, 2048);
    EXPECT_EQ(average, 1545);
}

TEST(PBRFigures, IntervalAndFrameQueriesFollowTheRegions) {
    Encode e(LowThenHigh());
    e.Branch({64});
    ASSERT_TRUE(e.d().InitCalPBR());
    ASSERT_TRUE(e.d().CalPBR());
    CKTLEncTimeDProc& d = e.d();

    // Milliseconds to frames at 64 frames per second: [start x 64 / 1000 (0 counts as 1),
    // end x 64 / 1000 - 1]. The stream lasts 128 / 64 = 2 s.
    struct Case {
        int startMs, endMs, expected;
    };
    const Case cases[] = {
        {0, 1000, 1024000},    // frames 1-63: the first region
        {500, 1500, 2048000},  // frames 32-95: both regions, the larger peak
        {1000, 2000, 2048000}, // frames 64-127: the second region
        {500, 999, 1024000},   // frames 32-62
        {1999, 2000, 2048000}, // frame 127
        {250, 500, 1024000},   // back into the first region after the second was scheduled
        {2000, 2100, 0},       // starts at the end of the stream
        {700, 600, 0},         // ends before it starts
    };
    for (const Case& c : cases)
        EXPECT_EQ(d.KTLGetPBRByTimeInterval(c.startMs, c.endMs), c.expected) << c.startMs << "-" << c.endMs;

    EXPECT_EQ(d.KTLGetPBRByFrameIndex(10), 1024000);
    EXPECT_EQ(d.KTLGetPBRByFrameIndex(100), 2048000);
    EXPECT_EQ(d.KTLGetPBRByFrameIndex(63), 1024000);
    EXPECT_EQ(d.KTLGetPBRByFrameIndex(128), 0); // no region holds it
    EXPECT_EQ(d.KTLGetPBRByFrameIndex(129), 0); // beyond the frame count

    EXPECT_EQ(d.KTLGetVBRPeakBitRate(32, 95), 2048000);
    EXPECT_EQ(d.KTLGetVBRPeakBitRate(129, 140), 0);
}

TEST(PBRFigures, CoreRateLeftOutOfTheExtensionSubstreamFigures) {
    // A constant-rate core of 16,000 bits per frame (1024 kbit/s) beside the substream: every
    // frame carries 48,000 bits, 3,072,000 bit/s. The analyser counts 3072 peak and
    // ceil(3072.5) = 3073 average; the container's extension figures leave out the core.
    Encode e(Constant(kHigh), 16000);
    e.file().SetHDHeaderMode(CKTLHDMetaHdr::kCoreSubStream, true);
    e.file().SetCoreSSBitRate(1024);
    ASSERT_TRUE(e.d().InitCalPBR());
    ASSERT_TRUE(e.d().CalPBR());
    EXPECT_EQ(e.file().GetExtSSHdr()->nPeakBitRate, 2048u);
    EXPECT_EQ(e.file().GetExtSSHdr()->nAvgBitRate, 2049u);
    EXPECT_EQ(g_logged, RegionLines(0, 127, 4, 3072, 3073));

    // The stream's figures add the core back.
    int peak = 0, average = 0;
    EXPECT_TRUE(e.d().KTLGetPBR(peak, average));
    EXPECT_EQ(peak, 3072);
    EXPECT_EQ(average, 3073);
}

TEST(PBRFigures, NoFiguresWithoutOutputOrLossless) {
    {
        Encode e(Constant(kHigh));
        e.d().m_nOutputFrames = 0;
        EXPECT_FALSE(e.d().CalPBR());
        int peak = 7, average = 7;
        EXPECT_FALSE(e.d().KTLGetPBR(peak, average));
        EXPECT_EQ(peak, 0);
        EXPECT_EQ(average, 0);
    }
    {
        Encode e(Constant(kHigh));
        e.q->m_bLossless = false;
        EXPECT_FALSE(e.d().CalPBR());
        EXPECT_EQ(e.d().KTLGetPBRByFrameIndex(10), 0);
        EXPECT_EQ(e.d().KTLGetPBRByTimeInterval(0, 1000), 0);
    }
    EXPECT_TRUE(g_logged.empty());
}

TEST(PBRFigures, ConstantRateStreams) {
    // Without the variable-rate flag the answers are the constant rates, per interval and frame
    // in bit/s: core 1509 kbit/s plus the extension substream's 255 on the container media, the
    // core rate alone on other media.
    struct Case {
        int media;
        bool core, ext;
        int peak, average, perSecond;
    };
    const Case cases[] = {
        {7, true, true, 1764, 1764, 1764000}, {7, true, false, 1509, 1509, 1509000},
        {7, false, true, 255, 255, 255000},   {2, true, false, 1509, 1509, 1509000},
        {2, false, false, 0, 0, 1509000},
    };
    for (const Case& c : cases) {
        Encode e(Constant(kHigh));
        e.q->m_nMediaType = c.media;
        e.file().SetHDHeaderMode(CKTLHDMetaHdr::kVBR, false);
        e.file().SetHDHeaderMode(CKTLHDMetaHdr::kCoreSubStream, c.core);
        e.file().SetHDHeaderMode(CKTLHDMetaHdr::kExtSubStream, c.ext);
        e.file().SetCoreSSBitRate(1509);
        e.file().SetExtSSAvgBitRate(255);
        e.file().SetExtSSPBR(4000); // a peak figure is not read without the variable-rate flag
        int peak = 0, average = 0;
        EXPECT_TRUE(e.d().KTLGetPBR(peak, average));
        EXPECT_EQ(peak, c.peak) << c.media << c.core << c.ext;
        EXPECT_EQ(average, c.average) << c.media << c.core << c.ext;
        EXPECT_EQ(e.d().KTLGetPBRByTimeInterval(0, 500), c.perSecond);
        EXPECT_EQ(e.d().KTLGetPBRByFrameIndex(10), c.perSecond);
        EXPECT_EQ(e.d().KTLGetPBRByTimeInterval(2000, 2500), 0); // outside the stream
        EXPECT_EQ(e.d().KTLGetPBRByFrameIndex(129), 0);
        EXPECT_TRUE(g_logged.empty());
    }
}

TEST(PBRFigures, TotalTimeAndFrames) {
    Encode e(Constant(kHigh));
    EXPECT_EQ(e.d().KTLGetTotalEncodeTime(), 2000u); // 128 frames of 1/64 s
    EXPECT_EQ(e.d().KTLGetTotalEncodeFrame(), 128);
    EXPECT_EQ(ktldrv::KTLGetTotalEncodeTime(e.q.driver()), 2000);
    EXPECT_EQ(ktldrv::KTLGetTotalEncodeFrame(e.q.driver()), 128);

    // 65,535 s per frame over 65,536 frames: beyond 32 bits of milliseconds.
    CKTLHDAudioPresMetaHdr& p = *e.file().GetAudioPresHdr(0);
    p.nSamplesPerFrame = 65535;
    p.nMaxSampleRate = 1;
    p.nNumFrames = 65536;
    EXPECT_EQ(e.d().KTLGetTotalEncodeTime(), 4294967295u);
    EXPECT_EQ(ktldrv::KTLGetTotalEncodeTime(e.q.driver()), INT_MAX);
    // 3 frames of 2.5 ms: 7.5 ms, truncated.
    p.nSamplesPerFrame = 120;
    p.nMaxSampleRate = 48000;
    p.nNumFrames = 3;
    EXPECT_EQ(e.d().KTLGetTotalEncodeTime(), 7u);
    p.nMaxSampleRate = 0; // no rate: no duration
    EXPECT_EQ(e.d().KTLGetTotalEncodeTime(), 0u);
}

} // namespace
