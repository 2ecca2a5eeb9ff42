// Slots of a peak-bit-rate-controlled output (which lossless bytes each output frame carries
// and its XLL sync fields), the nominal buffer size, 90 kHz time stamps and access units.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "decoder/frontend/internal/PBRSlots.h"
#include "testsupport/pbr_test_util.h"

using pbrtest::Fill;

namespace {

const int kRateSlot3200 = 150000; // 3,200 bits per period of 1024 samples at 48 kHz

struct Piece {
    int frame;
    uint32_t offset, bytes;
    bool operator==(const Piece&) const = default;
};

std::vector<Piece> Pieces(const CPBRSlot& s) {
    std::vector<Piece> v;
    for (const CPBRSlotPiece& p : s.pieces)
        v.push_back({p.nSrcFrame, p.nOffset, p.nBytes});
    return v;
}

TEST(PBRSlots, SlotsOfAHandWorkedSchedule) {
    // Frames of 400, 100, 400, 600 and 200 bytes sent at 400 bytes a period, as late as
    // possible (frame 0 alone in the first period): periods carry 400, 300, 400, 400, 200
    // bytes; frame 2 goes out in periods 1 and 2, frame 3 in periods 2 and 3.
    CPBRBuffer b;
    Fill(b, {3200, 800, 3200, 4800, 1600});
    ASSERT_TRUE(b.ScheduleBuffer(kRateSlot3200, false, true));

    struct Want {
        uint32_t bytes;
        bool sync;
        uint32_t delay, offset;
        std::vector<Piece> pieces;
    };
    const std::vector<Want> want = {
        {400, true, 0, 0, {{0, 0, 400}}},
        // Frame 1 starts the slot and decodes at its end; frame 2 begins after it.
        {300, true, 0, 0, {{1, 0, 100}, {2, 0, 200}}},
        // 200 bytes finish frame 2, then frame 3 starts; it decodes one period later.
        {400, true, 1, 200, {{2, 200, 200}, {3, 0, 200}}},
        // Only frame 3 continues: no sync.
        {400, false, 0, 0, {{3, 200, 400}}},
        {200, true, 0, 0, {{4, 0, 200}}},
    };
    CPBRNavState nav;
    for (int n = 0; n < (int)want.size(); n++) {
        SCOPED_TRACE(n);
        CPBRSlot s;
        ASSERT_TRUE(PlanPBRSlot(b, n, nav, s));
        EXPECT_EQ(s.nXLLBytes, want[n].bytes);
        EXPECT_EQ(s.bSync, want[n].sync);
        EXPECT_EQ(s.nDelayFrames, want[n].delay);
        EXPECT_EQ(s.nSyncOffset, want[n].offset);
        EXPECT_EQ(Pieces(s), want[n].pieces);
        EXPECT_EQ(s.nUnfilled, 0u);
    }
    CPBRSlot s;
    EXPECT_FALSE(PlanPBRSlot(b, 5, nav, s));
}

TEST(PBRSlots, UnscheduledBufferIsRefused) {
    CPBRBuffer b;
    Fill(b, {1600, 1600});
    CPBRNavState nav;
    CPBRSlot s;
    EXPECT_FALSE(PlanPBRSlot(b, 0, nav, s));
    EXPECT_EQ(nav.nNavXmitEnd, -1);
    EXPECT_EQ(nav.nNavLastXmitFrm, -1);
}

// Walks a schedule of random frames and checks it against a plain model: the pieces rebuild
// every source frame's bytes in order, every slot is filled exactly, each sync points at the
// first byte of a source frame that decodes delay periods later, and a decoder buffer fed slot
// by slot and emptied of frame p at the end of period p never runs dry nor exceeds the
// schedule's peak.
TEST(PBRSlots, RandomSchedulesRebuildEveryFrame) {
    std::mt19937 rng(56);
    int finishingSyncs = 0, continuations = 0; // the two rarer kinds of slot must occur
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        std::uniform_int_distribution<int> bytes(10, 1200);
        // Two quiet frames lead in, so that the first period carries its own frame only.
        std::vector<int> bits = {400, 400};
        for (int i = 0; i < 120; i++)
            bits.push_back(bytes(rng) * 8);
        CPBRBuffer b;
        Fill(b, bits);
        // 900 bytes a period: well above the average frame of about 600 bytes, below the largest.
        ASSERT_TRUE(b.ScheduleBuffer(337500, false, true));

        std::vector<uint32_t> got(bits.size(), 0); // bytes of each frame rebuilt so far
        CPBRNavState nav;
        int64_t occupancy = 0, received = 0, needed = 0;
        for (int n = 0; n < b.records.nNumRecords; n++) {
            SCOPED_TRACE(n);
            CPBRSlot s;
            ASSERT_TRUE(PlanPBRSlot(b, n, nav, s));
            EXPECT_EQ(s.nUnfilled, 0u);
            uint32_t sum = 0, beforeStart = 0;
            bool started = false;
            for (const CPBRSlotPiece& p : s.pieces) {
                ASSERT_LT(p.nSrcFrame, (int)bits.size());
                EXPECT_EQ(p.nOffset, got[p.nSrcFrame]) << "pieces out of order";
                got[p.nSrcFrame] += p.nBytes;
                EXPECT_LE(got[p.nSrcFrame], (uint32_t)bits[p.nSrcFrame] / 8);
                if (p.nOffset == 0 && !started) {
                    started = true;
                    beforeStart = sum;
                    EXPECT_EQ((int)n + (int)s.nDelayFrames, b.GetDecodeSchedule(p.nSrcFrame));
                }
                sum += p.nBytes;
            }
            EXPECT_EQ(sum, s.nXLLBytes);
            EXPECT_EQ(s.bSync, started);
            if (started) {
                EXPECT_EQ(s.nSyncOffset, beforeStart);
                finishingSyncs += beforeStart > 0;
            } else {
                continuations++;
            }
            occupancy += sum;
            received += sum;
            EXPECT_LE(occupancy * 8, b.nPeakBufferBits);
            if (n < (int)bits.size()) {
                needed += bits[n] / 8;
                EXPECT_GE(received, needed) << "buffer ran dry";
                occupancy -= bits[n] / 8;
            }
        }
        for (size_t i = 0; i < bits.size(); i++)
            EXPECT_EQ(got[i], (uint32_t)bits[i] / 8) << "frame " << i;
    }
    EXPECT_GT(finishingSyncs, 0);
    EXPECT_GT(continuations, 0);
}

TEST(PBRSlots, NominalBufferSize) {
    struct Case {
        int64_t bits;
        unsigned kb;
    };
    const Case cases[] = {
        {0, 128},          {37 * 8192, 128},  {128 * 8192, 128}, {128 * 8192 + 1, 144},
        {130 * 8192, 144}, {144 * 8192, 144}, {145 * 8192, 160}, {200 * 8192 - 5, 208},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PBRNominalBufferKB(c.bits), c.kb) << c.bits;
}

TEST(PBRSlots, PresentationTimes) {
    const double d = 512.0 / 48000.0; // 960 ticks of 90 kHz
    EXPECT_EQ(PBRPresentationTime(0, d), 0u);
    EXPECT_EQ(PBRPresentationTime(1, d), 960u);
    EXPECT_EQ(PBRPresentationTime(100, d), 96000u);
    EXPECT_EQ(PBRPresentationTime(59999, d), 57599040u);
    // 1024 samples at 44.1 kHz: 2089.795... ticks a frame; frame 3 at 6269.38 -> 6269.
    EXPECT_EQ(PBRPresentationTime(3, 1024.0 / 44100.0), 6269u);
    EXPECT_EQ(PBRPresentationTime(5000000000LL, 1024.0 / 48000.0), 9600000000000ULL);
}

TEST(PBRSlots, AccessUnitSplit) {
    struct Case {
        unsigned core, ext;
        std::vector<uint32_t> sizes;
    };
    const Case cases[] = {
        {1006, 4100, {1006, 2013, 2013, 74}},
        {0, 500, {500}},
        {0, 0, {0}},
        {1006, 0, {1006}},
        {0, 2013, {2013}},
        {0, 2014, {2013, 1}},
        {2012, 4026, {2012, 2013, 2013}},
    };
    for (const Case& c : cases) {
        CKTLintA sizes(0, 1);
        int n = -1;
        ASSERT_TRUE(PBRSplitAccessUnits(c.core, c.ext, n, &sizes));
        ASSERT_EQ(n, (int)c.sizes.size()) << c.core << "+" << c.ext;
        ASSERT_EQ(sizes.nCount, n);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(sizes.pData[i], c.sizes[i]) << c.core << "+" << c.ext << " unit " << i;
    }
}

TEST(PBRSlots, AccessUnitsModelTheBufferOccupancy) {
    // Two frames of 1006 core and 4100 extension bytes. The first fills an empty buffer; in the
    // second each unit adds its bytes and then the first frame drains 2048, 2048 and 1010 bytes.
    CPBRAccessUnits au;
    au.Reset();
    struct Unit {
        int first;
        unsigned bytes, offset;
        int occupancy;
    };
    const std::vector<Unit> frame1 = {
        {0, 1006, 0, 1006}, {-1, 2013, 1006, 3019}, {-1, 2013, 3019, 5032}, {-1, 74, 5032, 5106}};
    const std::vector<Unit> frame2 = {
        {0, 1006, 0, 6112}, {-1, 2013, 1006, 6077}, {-1, 2013, 3019, 6042}, {-1, 74, 5032, 5106}};
    for (const auto* frame : {&frame1, &frame2}) {
        EXPECT_FALSE(au.HasUnit());
        au.StartFrame(1006, 4100);
        for (const Unit& w : *frame) {
            int first = 7, occ = 0;
            unsigned bytes = 0, offset = 0;
            ASSERT_TRUE(au.NextUnit(first, bytes, offset, occ));
            EXPECT_EQ(first, w.first);
            EXPECT_EQ(bytes, w.bytes);
            EXPECT_EQ(offset, w.offset);
            EXPECT_EQ(occ, w.occupancy);
        }
        int first;
        unsigned bytes, offset;
        int occ;
        EXPECT_FALSE(au.NextUnit(first, bytes, offset, occ));
    }
    // A third frame of 500 extension bytes: the second frame's 5106 bytes drain 2048 once,
    // then the remaining 3058 leave when the frame after it starts.
    au.StartFrame(0, 500);
    int first, occ;
    unsigned bytes, offset;
    ASSERT_TRUE(au.NextUnit(first, bytes, offset, occ));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(bytes, 500u);
    EXPECT_EQ(occ, 5606);
    au.StartFrame(0, 0);
    EXPECT_EQ(au.nAPAKBufOccupancy, 5606 - 2048 - 3058);
    EXPECT_EQ(au.nAPAKDrain, 500);
}

} // namespace
