// Transmit schedules: as late as possible, as soon as possible, transmit periods, delay limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "streamformat/PBRBuffer.h"
#include "testsupport/pbr_test_util.h"

using pbrtest::Fill;
using pbrtest::kDur;

namespace {

const int kRateSlot3200 = 150000; // 3,200 bits per frame period

std::vector<int> Xmit(const CPBRBuffer& b) {
    std::vector<int> v;
    for (int i = 0; i < b.records.nNumRecords; i++)
        v.push_back(b.records[i].nXmitBits);
    return v;
}

struct Periods {
    std::vector<int> start, end;
};

Periods GetPeriods(CPBRBuffer& b) {
    Periods p;
    for (int i = 0; i < b.records.nNumRecords; i++) {
        int s, e;
        b.GetTransmitSchedule(i, s, e);
        p.start.push_back(s);
        p.end.push_back(e);
    }
    return p;
}

TEST(PBRSchedule, LatestScheduleAcceptsFramesThatFit) {
    CPBRBuffer b;
    Fill(b, {1600, 1600, 4800, 1600});
    ASSERT_TRUE(b.ScheduleBuffer(kRateSlot3200, false, true));
    EXPECT_EQ(Xmit(b), (std::vector<int>{1600, 3200, 3200, 1600}));
    EXPECT_EQ(b.nPeakBufferBits, 4800);
    EXPECT_TRUE(b.GetBufferState(PBR_STATE_SCHEDULED));
    EXPECT_TRUE(b.GetBufferState(PBR_STATE_PERIODS_VALID));
    EXPECT_EQ(b.records[2].nBufferBits, 1600);
    EXPECT_EQ(b.GetPeakDecBufSize(0, 3), 1600);

    // Frame 2 starts in period 1 and ends in its own period.
    Periods p = GetPeriods(b);
    EXPECT_EQ(p.start, (std::vector<int>{0, 1, 1, 3}));
    EXPECT_EQ(p.end, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(b.GetDecodeSchedule(2), 2);
    EXPECT_EQ(b.GetScheduleXmitDecodeLatency(2), 1);
    int first, last;
    ASSERT_TRUE(b.GetFrmsXmittedDuringFrmIndex(1, first, last, 0));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 2);
    ASSERT_TRUE(b.GetFrmsXmittedDuringFrmIndex(2, first, last, 3)); // hint past it: searched again
    EXPECT_EQ(first, 2);
    EXPECT_EQ(last, 2);
    EXPECT_EQ(b.nMaxSchedDelay, 0);
    EXPECT_EQ(b.GetBitsXmit(2, false), 3200);
}

TEST(PBRSchedule, LatestScheduleRefusesBitsPushedIntoTheFirstPeriod) {
    // 1,600 bits of frame 1 would have to go in period 0. Period 0 has room for them, but the
    // first frame must be sent alone: the schedule is refused.
    CPBRBuffer b;
    Fill(b, {1600, 4800, 1600});
    EXPECT_FALSE(b.ScheduleBuffer(kRateSlot3200, false, true));
    EXPECT_FALSE(b.GetBufferState(PBR_STATE_SCHEDULED));
    int s = -1, e = -1;
    b.GetTransmitSchedule(1, s, e);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(b.GetBitsXmit(1, false), 0);
    // A rate that carries frame 1 in its own period is accepted.
    EXPECT_TRUE(b.ScheduleBuffer(225000, false, true)); // 4,800 bits per period
}

TEST(PBRSchedule, LatestScheduleSendsEveryBitOrIsRefused) {
    // Slot 3,200. A frame's bits never go into a period after its own, so whatever backlog
    // reaches the first period has nowhere to go: such a schedule is refused, also where the
    // first frame's share happens to equal that backlog.
    struct Case {
        const char* name;
        std::vector<int> bits;
        bool unsmoothed;
        bool accepted;
    };
    const Case cases[] = {
        {"1,600 + 6,400: periods send 6,400 of 8,000 bits", {1600, 6400}, false, false},
        {"2,400 + 4,800: periods send 6,400 of 7,200 bits", {2400, 4800}, false, false},
        {"unsmoothed edges, 1,600 + 6,400 in the middle", {100, 100, 1600, 6400, 100, 100}, true, false},
        {"1,600 + 3,200: every frame in its own period", {1600, 3200}, false, true},
        {"unsmoothed edges, 1,600 + 3,200 in the middle", {100, 100, 1600, 3200, 100, 100}, true, true},
    };
    for (const Case& c : cases) {
        CPBRBuffer b;
        if (c.unsmoothed) b.Init();
        Fill(b, c.bits);
        for (bool checkDelay : {false, true})
            EXPECT_EQ(b.ScheduleBuffer(kRateSlot3200, false, checkDelay), c.accepted) << c.name;
        EXPECT_EQ(b.GetBufferState(PBR_STATE_SCHEDULED), c.accepted) << c.name;
        if (!c.accepted) continue;
        long long sent = 0, encoded = 0;
        for (int i = 0; i < b.records.nNumRecords; i++) {
            sent += b.records[i].nXmitBits;
            encoded += b.records[i].nVBRBits;
        }
        EXPECT_EQ(sent, encoded) << c.name;
    }
}

TEST(PBRSchedule, UnsmoothedEdgeFrames) {
    CPBRBuffer b;
    b.Init();
    ASSERT_TRUE(b.GetBufferState(PBR_STATE_UNSMOOTHED));
    Fill(b, {3000, 3100, 1000, 1600, 4800, 1000, 3000, 2900});
    ASSERT_TRUE(b.ScheduleBuffer(kRateSlot3200, false, true));
    EXPECT_EQ(Xmit(b), (std::vector<int>{3000, 3100, 1000, 3200, 3200, 1000, 3000, 2900}));
    EXPECT_EQ(b.nPeakBufferBits, 4800);
    Periods p = GetPeriods(b);
    EXPECT_EQ(p.start, (std::vector<int>{0, 1, 2, 3, 3, 5, 6, 7}));
    EXPECT_EQ(p.end, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

    // An edge frame larger than its slot refuses the schedule.
    CPBRBuffer c;
    c.Init();
    Fill(c, {3000, 3100, 1000, 1600, 1000, 1000, 3000, 3300});
    EXPECT_FALSE(c.ScheduleBuffer(kRateSlot3200, false, false));

    // Too few frames to smooth: every frame in its own period.
    CPBRBuffer d;
    d.Init();
    Fill(d, {3000, 100, 3200});
    EXPECT_TRUE(d.ScheduleBuffer(kRateSlot3200, false, false));
    EXPECT_EQ(Xmit(d), (std::vector<int>{3000, 100, 3200}));
    EXPECT_EQ(d.nPeakBufferBits, 3200);
    CPBRBuffer e;
    e.Init();
    Fill(e, {3000, 3300, 100});
    EXPECT_FALSE(e.ScheduleBuffer(kRateSlot3200, false, false));
}

// Frames 0..32 carry 32 bits each, 33..37 a full slot, and the last frame a slot plus t slots'
// worth of room left by the small frames. Its excess is absorbed in periods 33-t..32, and from
// then on every period finishes one frame and starts the next one t periods before it is
// decoded: the largest delay is t.
std::vector<int> DelayStream(int t) {
    std::vector<int> bits(39, 3200);
    for (int i = 0; i <= 32; i++)
        bits[i] = 32;
    bits[38] = 3200 + t * (3200 - 32);
    return bits;
}

TEST(PBRSchedule, DelayLimitOf32Frames) {
    CPBRBuffer ok;
    Fill(ok, DelayStream(31));
    EXPECT_TRUE(ok.ScheduleBuffer(kRateSlot3200, false, true));
    EXPECT_EQ(ok.nMaxSchedDelay, 31);
    EXPECT_EQ(ok.GetMaxSchedFrmDelay(), 31);
    int s, e;
    ok.GetTransmitSchedule(38, s, e);
    EXPECT_EQ(s, 38 - 31);
    EXPECT_EQ(e, 38);

    CPBRBuffer refused;
    Fill(refused, DelayStream(32));
    EXPECT_FALSE(refused.ScheduleBuffer(kRateSlot3200, false, true));
    EXPECT_EQ(refused.nMaxSchedDelay, 32);
    // Without the delay check the same schedule is accepted.
    EXPECT_TRUE(refused.ScheduleBuffer(kRateSlot3200, false, false));

    int kb;
    uint32_t latency;
    EXPECT_TRUE(ok.ExecuteTransmit(150, false, kb, latency));
    EXPECT_FALSE(refused.ExecuteTransmit(150, false, kb, latency));
}

TEST(PBRSchedule, DelayLimitWithARegionFromTheStart) {
    // A region set before anything counted the frames: the delays are still measured.
    for (int t : {31, 32}) {
        CPBRBuffer b;
        Fill(b, DelayStream(t));
        b.SetBufferState(PBR_STATE_REGION, true);
        b.nRegionFirst = 0;
        b.nRegionLast = 38;
        EXPECT_EQ(b.ScheduleBuffer(kRateSlot3200, false, true), t < 32) << t;
        EXPECT_EQ(b.nMaxSchedDelay, t);
    }
}

TEST(PBRSchedule, ReservedBitsNarrowTheSlot) {
    CPBRBuffer b;
    Fill(b, {3000, 3000, 3000});
    b.nFixedBitsPerFrame = 300;
    EXPECT_TRUE(b.ScheduleBuffer(kRateSlot3200, false, false));
    EXPECT_FALSE(b.ScheduleBuffer(kRateSlot3200, true, false)); // slot 2,880
    b.records[1].nCBRBits = 300;
    EXPECT_FALSE(b.ScheduleBuffer(kRateSlot3200, false, false));
}

TEST(PBRSchedule, FramesBeforeTheStreamProper) {
    CPBRBuffer b;
    Fill(b, {0x3FFFF, 500, 1600, 1600});
    b.nStartFrame = 1;
    ASSERT_TRUE(b.ScheduleBuffer(kRateSlot3200, false, true));
    EXPECT_EQ(b.records[0].nXmitBits, 0x3FFFF);
    EXPECT_EQ(b.nPeakBufferBits, 0x3FFFF);
    int s, e;
    b.GetTransmitSchedule(0, s, e);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(e, 0);
    b.records[0].nVBRBits = 0x40000;
    EXPECT_FALSE(b.ScheduleBuffer(kRateSlot3200, false, true));
}

TEST(PBRSchedule, RegionLimitsTheSchedule) {
    CPBRBuffer b;
    Fill(b, {1600, 1600, 9000, 1600, 1600, 1600, 1600, 1600, 1600, 1600});
    EXPECT_FALSE(b.ScheduleBuffer(kRateSlot3200, false, true));
    b.SetBufferState(PBR_STATE_REGION, true);
    b.nRegionFirst = 5;
    b.nRegionLast = 9;
    EXPECT_TRUE(b.ScheduleBuffer(kRateSlot3200, false, true));
    EXPECT_EQ(b.GetPeakBitRate(0, 9, false, false, 0, 0), (int)(1600 / kDur));
    int first, last;
    EXPECT_FALSE(b.GetFrmsXmittedDuringFrmIndex(2, first, last, 0));
    ASSERT_TRUE(b.GetFrmsXmittedDuringFrmIndex(6, first, last, 0));
    EXPECT_EQ(first, 6);
    EXPECT_EQ(last, 6);
}

TEST(PBRSchedule, SoonestScheduleAppendsLatencyFrames) {
    CPBRBuffer b;
    Fill(b, {3200, 6400, 6400});
    b.nXmitRate = kRateSlot3200;
    b.ScheduleASAP(false);
    ASSERT_EQ(b.records.nNumRecords, 5);
    EXPECT_EQ(b.nLastFrame, 2);
    EXPECT_EQ(b.records[3].nFrame, 3);
    EXPECT_EQ(b.records[4].nFrame, 4);
    EXPECT_EQ(b.records[4].rFrameDuration, kDur);
    EXPECT_EQ(Xmit(b), (std::vector<int>{3200, 3200, 3200, 3200, 3200}));
    EXPECT_EQ(b.nASAPBacklog, 0);
    EXPECT_EQ(b.GetNumFrames(true), 5);
    EXPECT_EQ(b.GetNumFrames(false), 3);

    // A second run first drops the latency frames of the first.
    b.ScheduleASAP(false);
    EXPECT_EQ(b.records.nNumRecords, 5);

    // The latency shows in the figures of a schedule.
    int kb;
    uint32_t latency;
    b.ExecuteTransmit(150, false, kb, latency);
    EXPECT_EQ(latency, 42u); // 2 frames of 21.33 ms
    EXPECT_EQ(b.GetDecodeSchedule(1), 3);
    EXPECT_EQ(b.GetDecodeSchedule(3), 0); // past the stream proper
}

TEST(PBRSchedule, SoonestScheduleWithFirstFrameBacklog) {
    CPBRBuffer b;
    Fill(b, {4000, 100});
    b.nXmitRate = kRateSlot3200;
    b.ScheduleASAP(false);
    // The first frame left 800 bits; period 1 sends them with frame 1, then one latency frame.
    EXPECT_EQ(b.records.nNumRecords, 3);
    EXPECT_EQ(b.records[2].nVBRBits, 0);
}

TEST(PBRSchedule, SoonestScheduleAtRateZeroEnds) {
    CPBRBuffer b;
    Fill(b, {3200, 3200});
    b.nXmitRate = 0;
    b.ScheduleASAP(false);
    EXPECT_EQ(b.records.nNumRecords, 2);
    EXPECT_EQ(b.nASAPBacklog, 6400);
}

TEST(PBRSchedule, TraceOfTheLatestSchedule) {
    CPBRBuffer b;
    Fill(b, {1600, 1600, 4800, 1600});
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    b.pDebugFile = f;
    ASSERT_TRUE(b.ScheduleBuffer(kRateSlot3200, false, false));
    std::string text;
    rewind(f);
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    EXPECT_EQ(text, "frame\tBuffer\tDecoded\tXmited\n"
                    "3 \t0 \t1600 \t1600\n"
                    "2 \t0 \t4800 \t3200\n"
                    "1 \t1600 \t1600 \t3200\n"
                    "0 \t0 \t1600 \t1600\n");
}

TEST(PBRSchedule, BacklogBeyond32Bits) {
    // 1,000 frames of 3,000,000 bits at rate 0: the backlog reaches 3e9 bits.
    CPBRBuffer b;
    Fill(b, std::vector<int>(1000, 3000000), 1.0);
    int kb;
    uint32_t latency;
    EXPECT_FALSE(b.ExecuteTransmit(0, false, kb, latency));
    EXPECT_EQ(b.nPeakBufferBits, 3000000000LL);
    EXPECT_EQ(b.records[0].nBufferBits, 3000000000LL - 0);
    EXPECT_EQ(kb, 366211);
}

TEST(PBRSchedule, QueriesWithoutAScheduleGiveZero) {
    CPBRBuffer b;
    Fill(b, {1600, 1600});
    int s = 7, e = 7, first, last;
    b.GetTransmitSchedule(0, s, e);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(b.GetDecodeSchedule(1), 0);
    EXPECT_EQ(b.GetMaxSchedFrmDelay(), 0);
    EXPECT_FALSE(b.GetFrmsXmittedDuringFrmIndex(0, first, last, 0));
    EXPECT_FALSE(b.UpdateFrameTransmitSchedule());
    CPBRBuffer none;
    EXPECT_FALSE(none.ScheduleBuffer(kRateSlot3200, false, true));
}

} // namespace
