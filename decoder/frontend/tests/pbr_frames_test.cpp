// Rescheduled frames of a peak-bit-rate-controlled output, rebuilt from a container of real
// lossless encodes: a plain model re-reads every rebuilt frame (header, lossless bytes, sync
// fields) and rebuilds the source frames from them; the rebuilt stream decodes like its source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoder/frontend/DecCInterface.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/tests/pbr_model.h"
#include "streamformat/DecFrameBuffer.h"
#include "testsupport/seek_streams.h"

namespace {

using namespace seekstreams;

using namespace pbrmodel;

class PBRFrames : public testing::Test {
  protected:
    void SetUp() override {
        file_ = std::make_unique<TempStream>(MakeContainer(0, 0), ".ktlhd");
        h_ = KTLDEC_SW_ALLOCATE_C_();
        ASSERT_EQ(KTLDEC_SW_INIT_PBR_C_(h_, file_->path().c_str(), 0), 1);
        while (KTLDEC_SW_PBR_LOAD_FRAME_C_(h_, nullptr, 0) == 1) {
        }
        ASSERT_EQ(Buf().records.nNumRecords, int(kFrames));
        // The lossless bytes of every source frame, where the analysis found them.
        for (unsigned k = 0; k < kFrames; ++k) {
            const CPBRData& rec = Buf().records[int(k)];
            const Bytes& f = Frames()[k];
            ASSERT_LE(rec.nXLLOffset + unsigned(rec.nVBRBits / 8), f.size());
            srcXll_.emplace_back(f.begin() + rec.nXLLOffset, f.begin() + rec.nXLLOffset + rec.nVBRBits / 8);
        }
    }
    void TearDown() override { KTLDEC_SW_FREE_C_(h_); }

    CKTLDecLLInputApps& In() { return KTLDecStreamFromHandle(h_)->Input(); }
    CPBRBuffer& Buf() { return *In().pPBRBuffer; }

    // Schedules at the lowest rate from just above the average frame upward that fits.
    void ScheduleTight() {
        uint64_t bits = 0;
        for (const Bytes& x : srcXll_)
            bits += x.size() * 8;
        const double avgRate = double(bits) / kFrames / (double(kLen) / kRate);
        for (double f = 1.02; f < 4.0; f += 0.02)
            if (In().KTLSchedulePBRBuffer(int(avgRate * f) + 20000, true)) return;
        FAIL() << "no schedule fits";
    }

    std::unique_ptr<TempStream> file_;
    void* h_ = nullptr;
    std::vector<Bytes> srcXll_;
};

TEST_F(PBRFrames, RebuiltFramesCarryTheScheduledBytesAndDecodeLikeTheSource) {
    ScheduleTight();
    In().m_Nav = CPBRNavState{};
    std::vector<Rebuilt> out;
    for (int n = 0; n <= Buf().nLastFrame; ++n) {
        unsigned core = 7, ext = 0;
        ASSERT_TRUE(In().KTLGeneratePBRScheduledFrame(0, n, core, ext, false)) << n;
        EXPECT_EQ(core, 0u); // no core substream
        CKTLDecRawFrameBuffer& eb = *In().pExtFrameBuf;
        ASSERT_EQ(unsigned(eb.m_nSize), ext);
        Rebuilt r;
        ASSERT_TRUE(ReadBack(Bytes(eb.m_pbBuffer, eb.m_pbBuffer + ext), r)) << n;
        out.push_back(r);
    }
    ASSERT_EQ(out.size(), size_t(kFrames));

    std::vector<size_t> firstSlot;
    int multi = 0;
    ExpectSourceRebuilt(out, srcXll_, 128, firstSlot, multi);
    EXPECT_GT(multi, 0) << "the schedule moved no data";

    // The rebuilt stream in a container decodes to the source's samples.
    Bytes stream;
    for (const Rebuilt& r : out)
        stream.insert(stream.end(), r.ext.begin(), r.ext.end());
    TempStream rebuilt(ContainerWith(stream, kFrames, kLen, kRate, 0, {}), ".ktlhd");
    Opened o(rebuilt.path());
    ASSERT_TRUE(o.ok);
    o.ExpectFramesFrom(1, kFrames);
}

TEST_F(PBRFrames, UnscheduledOrOutOfRangeFramesAreRefused) {
    unsigned core = 0, ext = 0;
    EXPECT_FALSE(In().KTLGeneratePBRScheduledFrame(0, 0, core, ext, false)); // no schedule yet
    ScheduleTight();
    EXPECT_FALSE(In().KTLGeneratePBRScheduledFrame(0, -1, core, ext, false));
    EXPECT_FALSE(In().KTLGeneratePBRScheduledFrame(0, int(kFrames), core, ext, false));
    EXPECT_FALSE(In().KTLGeneratePBRScheduledFrame(1, 0, core, ext, false)); // no asset 1
    EXPECT_EQ(ext, 0u);
    // Size only: the same sizes, nothing written.
    In().m_Nav = CPBRNavState{};
    ASSERT_TRUE(In().KTLGeneratePBRScheduledFrame(0, 0, core, ext, true));
    EXPECT_EQ(In().pExtFrameBuf->m_nSize, 0);
    const unsigned sized = ext;
    In().m_Nav = CPBRNavState{};
    ASSERT_TRUE(In().KTLGeneratePBRScheduledFrame(0, 0, core, ext, false));
    EXPECT_EQ(ext, sized);
    EXPECT_EQ(In().pExtFrameBuf->m_nSize, int(sized));
}

// The output frames handed out by the frame queries match the frames rebuilt one by one; time
// stamps step 960 ticks (512 samples at 48 kHz) from 0; the decoding time stamp stays 0.
TEST_F(PBRFrames, FrameQueriesWalkTheRebuiltOutput) {
    ScheduleTight();
    In().m_Nav = CPBRNavState{};
    std::vector<Bytes> direct;
    for (int n = 0; n <= Buf().nLastFrame; ++n) {
        unsigned core = 0, ext = 0;
        ASSERT_TRUE(In().KTLGeneratePBRScheduledFrame(0, n, core, ext, false));
        direct.emplace_back(In().pExtFrameBuf->m_pbBuffer, In().pExtFrameBuf->m_pbBuffer + ext);
    }

    ASSERT_TRUE(In().KTLPBR_Init_FrameNavigation());
    CKTLDecRawFrameBuffer frame;
    unsigned long long pts = 1, decodeStamp = 1;
    unsigned bytes = 0;
    size_t k = 0;
    while (In().KTLPBR_Get_Frame_Data(pts, decodeStamp, bytes, &frame)) {
        ASSERT_LT(k, direct.size());
        EXPECT_EQ(pts, 960ull * k);
        EXPECT_EQ(decodeStamp, 0ull);
        ASSERT_EQ(Bytes(frame.m_pbBuffer, frame.m_pbBuffer + bytes), direct[k]) << k;
        ++k;
    }
    EXPECT_EQ(k, direct.size());
    EXPECT_FALSE(In().KTLPBR_Get_Frame_Data(pts, decodeStamp, bytes, &frame)); // the end stays the end

    // Sizes only, core and extension apart.
    ASSERT_TRUE(In().KTLPBR_Init_FrameNavigation());
    unsigned core = 9, ext = 0;
    for (k = 0; k < 5; ++k) {
        ASSERT_TRUE(In().KTLPBR_Get_Frame_Schedule(pts, decodeStamp, core, ext));
        EXPECT_EQ(core, 0u);
        EXPECT_EQ(ext, direct[k].size());
        EXPECT_EQ(pts, 960ull * k);
    }
    // A word buffer is refused.
    CKTLDecFrameBuffer words;
    EXPECT_FALSE(In().KTLPBR_Get_Frame_Data(pts, decodeStamp, bytes,
                                            reinterpret_cast<CKTLDecRawFrameBuffer*>(&words)));
}

// Access units cut every output frame into pieces of at most 2013 bytes that rejoin to it (the
// frames of this stream fit one unit; the split of larger frames is worked by hand in the slot
// tests); the
// occupancy follows a plain model: each unit adds its bytes, then up to 2048 bytes of the frame
// before drain; what is left of that frame leaves when the next frame starts.
TEST_F(PBRFrames, AccessUnitsRejoinToTheFrames) {
    ScheduleTight();
    ASSERT_TRUE(In().KTLPBR_Init_FrameNavigation());
    std::vector<Bytes> frames;
    CKTLDecRawFrameBuffer frame;
    unsigned long long pts, decodeStamp;
    unsigned bytes;
    while (In().KTLPBR_Get_Frame_Data(pts, decodeStamp, bytes, &frame))
        frames.emplace_back(frame.m_pbBuffer, frame.m_pbBuffer + bytes);
    ASSERT_EQ(frames.size(), size_t(kFrames));

    ASSERT_TRUE(In().KTLPBR_Init_FrameNavigation());
    CKTLDecRawFrameBuffer au;
    int first = 0, occupancy = 0;
    long long model = 0, previous = 0, drainLeft = 0;
    size_t f = 0;
    Bytes joined;
    while (In().KTLPBR_Get_Frame_APAK_Data(first, pts, decodeStamp, bytes, &au, occupancy)) {
        if (first == 0) {
            if (f > 0) {
                ASSERT_EQ(joined, frames[f - 1]) << f - 1;
            }
            model -= drainLeft;
            drainLeft = previous;
            previous = 0;
            joined.clear();
            ++f;
        }
        ASSERT_LE(bytes, 2013u);
        EXPECT_EQ(pts, 960ull * (f - 1));
        EXPECT_EQ(decodeStamp, 0ull);
        joined.insert(joined.end(), au.m_pbBuffer, au.m_pbBuffer + bytes);
        previous += bytes;
        model += bytes;
        EXPECT_EQ(occupancy, model) << "frame " << f - 1;
        const long long step = std::min<long long>(drainLeft, 2048);
        model -= step;
        drainLeft -= step;
    }
    EXPECT_EQ(joined, frames.back());
    EXPECT_EQ(f, frames.size());
}

// A container already flagged peak-bit-rate scheduled passes through frame by frame as it is.
TEST(PBRFramesPassThrough, ScheduledContainerPassesThroughUnchanged) {
    std::vector<uint64_t> offsets;
    const Bytes stream = FramesOf(40, offsets);
    TempStream file(
        ContainerWith(stream, 40, kLen, kRate, 0,
                      [](CKTLHDFile& f) { f.SetHDHeaderMode(CKTLHDMetaHdr::kPBRScheduled, true); }),
        ".ktlhd");
    void* h = KTLDEC_SW_ALLOCATE_C_();
    ASSERT_EQ(KTLDEC_SW_INIT_PBR_C_(h, file.path().c_str(), 0), 1);
    CKTLDecLLInputApps& in = KTLDecStreamFromHandle(h)->Input();
    ASSERT_TRUE(in.KTLPBR_Init_FrameNavigation());
    CKTLDecRawFrameBuffer core, ext;
    unsigned long long pts, decodeStamp;
    unsigned nCore, nExt;
    unsigned k = 0;
    while (in.KTLPBR_Get_Frame_Data(pts, decodeStamp, nCore, nExt, &core, &ext)) {
        ASSERT_LT(k, 40u);
        EXPECT_EQ(nCore, 0u);
        EXPECT_EQ(Bytes(ext.m_pbBuffer, ext.m_pbBuffer + nExt), Frames()[k]) << k;
        EXPECT_EQ(pts, 960ull * k);
        ++k;
    }
    EXPECT_EQ(k, 40u);
    // Restarting gives the first frame again.
    ASSERT_TRUE(in.KTLPBR_Init_FrameNavigation());
    ASSERT_TRUE(in.KTLPBR_Get_Frame_Data(pts, decodeStamp, nCore, nExt, &core, &ext));
    EXPECT_EQ(Bytes(ext.m_pbBuffer, ext.m_pbBuffer + nExt), Frames()[0]);
    EXPECT_EQ(pts, 0ull);
    double d = 0;
    unsigned n = 0;
    ASSERT_TRUE(in.Get_Stream_Duration(d, n));
    EXPECT_DOUBLE_EQ(d, 512.0 / 48000.0);
    EXPECT_EQ(n, 40u);
    KTLDEC_SW_FREE_C_(h);
}

} // namespace
