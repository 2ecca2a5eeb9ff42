// Peak-bit-rate records and the record array.
#include <gtest/gtest.h>

#include <vector>

#include "streamformat/PBRBuffer.h"
#include "streamformat/PBRData.h"

namespace {

const double kDur1024At48k = 1024.0 / 48000.0;

// The constructor takes only bits and duration, so the frame number is set afterwards.
CPBRData Rec(int frame, int bits, double dur = kDur1024At48k) {
    CPBRData r(bits, dur);
    r.nFrame = frame;
    return r;
}

std::vector<int> Frames(const CPBRDataA& a) {
    std::vector<int> v;
    // Only records in use are listed; the array may have far more allocated.
    for (int i = 0; i < a.nNumRecords; i++)
        v.push_back(a[i].nFrame);
    return v;
}

TEST(PBRData, ConstructionAndAccessors) {
    CPBRData d;
    EXPECT_EQ(d.nFrame, 0);
    EXPECT_EQ(d.nVBRBits, 0);
    // Here -1 means that no frame is set, because 0 is a valid frame number.
    EXPECT_EQ(d.nNavXmitEnd, -1);
    EXPECT_EQ(d.nNavLastXmitFrame, -1);
    EXPECT_EQ(d.nNavVBRLeftOver, 0u);
    EXPECT_EQ(d.rFrameDuration, 0.0);

    CPBRData r(5000, 0.5);
    r.nCBRBits = 700;
    r.nXmitBits = 4000;
    EXPECT_EQ(r.nVBRBits, 5000);
    EXPECT_EQ(r.rFrameDuration, 0.5);
    EXPECT_EQ(r.GetBitsEncoded(false), 5000);
    EXPECT_EQ(r.GetBitsEncoded(true), 5700);
    EXPECT_EQ(r.GetBitsXmit(false), 4000);
    EXPECT_EQ(r.GetBitsXmit(true), 4700);
    // The value needs more than 32 bits, so a narrower field or parameter would lose its top
    // digit.
    long long pos = 0x123456789LL;
    r.SetSubStrmPos(pos);
    long long back = 0;
    r.GetSubStrmPos(back);
    EXPECT_EQ(back, 0x123456789LL);

    CPBRData copy = r;
    EXPECT_EQ(copy.nSubStrmPos, 0x123456789LL);
    EXPECT_EQ(copy.nCBRBits, 700);
    r.empty();
    EXPECT_EQ(r.nVBRBits, 0);
    EXPECT_EQ(r.nNavXmitEnd, -1);
    EXPECT_EQ(r.nSubStrmPos, 0);
}

TEST(PBRData, ScheduleSlots) {
    // The slot is rate times duration, less the reserved and constant-rate bits, rounded down to a
    // multiple of 32. For 4,800,000 that is 102,400 - 1,000 - 500 = 100,900, hence 100,896. A
    // negative result rounds down as well: 3,200 - 3,300 = -100 becomes -128, where truncation
    // toward zero would give -96.
    struct Case {
        int rate;
        int reserved;
        int cbr;
        int64_t slot;
    } cases[] = {
        {4800000, 0, 0, 102400},      {150000, 0, 0, 3200},
        {160000, 0, 0, 3392},         // 3,413 rounded down to a multiple of 32
        {4800000, 1000, 500, 100896}, // 100,900 rounded down
        {149000, 0, 0, 3168},         {0, 0, 0, 0},
        {150000, 0, 3300, -128}, // more constant-rate bits than the period holds
    };
    for (const auto& c : cases) {
        CPBRData r(0, kDur1024At48k);
        r.nCBRBits = c.cbr;
        EXPECT_EQ(r.Slot(c.rate, kDur1024At48k, c.reserved), c.slot) << "rate " << c.rate;
    }
}

TEST(PBRData, PerFrameScheduleSteps) {
    CPBRData r(4800, kDur1024At48k);
    // The backlog is passed by reference and updated. The frame's 4,800 bits and the 1,600 waiting
    // make 6,400; the slot takes 3,200 and 3,200 remain.
    int64_t backlog = 1600;
    EXPECT_EQ(r.ScheduleALAP(150000, backlog, r.nVBRBits, 0), 3200);
    EXPECT_EQ(backlog, 3200);
    EXPECT_EQ(r.nXmitBits, 3200);
    EXPECT_EQ(r.nBufferBits, 3200);

    CPBRData small(1000, kDur1024At48k);
    backlog = 0;
    // With fewer bits than the slot holds, exactly those 1,000 are sent; the multiple of 32
    // applies to the slot, not to the amount sent.
    EXPECT_EQ(small.ScheduleALAP(150000, backlog, small.nVBRBits, 0), 1000);
    EXPECT_EQ(backlog, 0);

    // As soon as possible: what the slot cannot take stays in the backlog.
    CPBRData a(5000, kDur1024At48k);
    // 100 waiting + 5,000 new - 3,200 sent leaves 1,900.
    backlog = 100;
    EXPECT_EQ(a.ScheduleASAP(150000, 0, backlog), 3200);
    EXPECT_EQ(backlog, 1900);
    EXPECT_EQ(a.nXmitBits, 3200);
}

TEST(PBRDataA, StorageAndGrowth) {
    CPBRDataA a(5);
    EXPECT_EQ(a.nNumRecords, 0);
    EXPECT_EQ(a.nMaxRecords, 5);
    EXPECT_EQ(a.pOwner, nullptr);
    EXPECT_EQ(a.nLastFoundIndex, -1);
    EXPECT_EQ(a.nLastFoundFrame, -1);
    // Five records fill the capacity exactly and must not trigger growth; the sixth does, to the 6
    // needed plus 200,000.
    for (int i = 0; i < 5; i++)
        a += Rec(i, 100 * i);
    EXPECT_EQ(a.nMaxRecords, 5);
    a += Rec(5, 500);
    EXPECT_EQ(a.nMaxRecords, 5 + 200001);
    EXPECT_EQ(a.nNumRecords, 6);
    EXPECT_EQ(a[5].nVBRBits, 500);
    EXPECT_EQ(a[2].nVBRBits, 200);

    CPBRDataA none(0);
    EXPECT_EQ(none.pRecords, nullptr);
    EXPECT_EQ(none.nMaxRecords, 0);
    CPBRDataA neg(-3);
    EXPECT_EQ(neg.nMaxRecords, 0);

    // Appending an array grows to the needed count + 200,000.
    CPBRDataA b(2);
    b += a;
    EXPECT_EQ(b.nNumRecords, 6);
    EXPECT_EQ(b.nMaxRecords, 6 + 200000);
    EXPECT_EQ(Frames(b), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // The source's own count rises during this append, so copying has to stop at the six records
    // held at the start.
    b += b; // an array appended to itself
    EXPECT_EQ(b.nNumRecords, 12);
    EXPECT_EQ(b[11].nVBRBits, 500);

    // realloc: never below the capacity, the records in use kept.
    CPBRDataA c(4);
    c += Rec(0, 7);
    // A request below the capacity is ignored rather than cutting off storage.
    c.realloc(2);
    EXPECT_EQ(c.nMaxRecords, 4);
    c.realloc(10);
    EXPECT_EQ(c.nMaxRecords, 10);
    EXPECT_EQ(c[0].nVBRBits, 7);
}

TEST(PBRDataA, CopyAndSum) {
    CPBRBuffer owner;
    CPBRDataA a(10);
    a.pOwner = &owner;
    a += Rec(0, 10);
    a += Rec(1, 11);
    a.nLastFoundIndex = 1;
    a.nLastFoundFrame = 1;

    CPBRDataA copy(a);
    EXPECT_EQ(copy.nNumRecords, 2);
    // The copy allocates for the records in use, 2, and not for the source's capacity of 10.
    EXPECT_EQ(copy.nMaxRecords, 2);
    // The owner is a link to the enclosing buffer, so neither copying nor assigning carries it
    // over; a target keeps its own.
    EXPECT_EQ(copy.pOwner, nullptr);
    EXPECT_EQ(copy.nLastFoundIndex, 1);
    EXPECT_EQ(copy[1].nVBRBits, 11);

    CPBRBuffer other;
    CPBRDataA assigned(0);
    assigned.pOwner = &other;
    assigned = a;
    EXPECT_EQ(assigned.pOwner, &other);
    EXPECT_EQ(assigned.nNumRecords, 2);

    CPBRDataA s1 = a + Rec(2, 12);
    EXPECT_EQ(Frames(s1), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(a.nNumRecords, 2);
    // Addition joins the arrays in order without sorting or merging, so frames 0 and 1 appear
    // twice.
    CPBRDataA s2 = a + s1;
    EXPECT_EQ(Frames(s2), (std::vector<int>{0, 1, 0, 1, 2}));
}

TEST(PBRDataA, Remove) {
    // The range is inclusive, and a last index of -1 removes just the first: {0, -1} drops record
    // 0 alone. Reversed ranges and indices outside the five records are refused.
    struct Case {
        int first, last;
        bool ok;
        std::vector<int> frames;
    } cases[] = {
        {1, 2, true, {0, 3, 4}},        {0, -1, true, {1, 2, 3, 4}},
        {4, 4, true, {0, 1, 2, 3}},     {0, 4, true, {}},
        {3, 1, false, {0, 1, 2, 3, 4}}, {-1, 2, false, {0, 1, 2, 3, 4}},
        {2, 5, false, {0, 1, 2, 3, 4}}, {5, -1, false, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        CPBRDataA a(8);
        for (int i = 0; i < 5; i++)
            a += Rec(i, i);
        EXPECT_EQ(a.remove(c.first, c.last), c.ok) << c.first << ".." << c.last;
        EXPECT_EQ(Frames(a), c.frames) << c.first << ".." << c.last;
        // A successful removal shrinks the capacity to the remaining count, while a refused one
        // leaves the 8 allocated.
        EXPECT_EQ(a.nMaxRecords, c.ok ? (int)c.frames.size() : 8);
    }
}

TEST(PBRDataA, IndexRunsAndCache) {
    CPBRDataA a(10);
    // Frame 1 occupies records 1 to 3, and frame 2 has none, so record index and frame number
    // differ from record 2 on.
    for (int f : {0, 1, 1, 1, 3, 4})
        a += Rec(f, 100 + f);
    int first = 0, last = 0;
    // The negative hint acts as a start at record 0.
    ASSERT_TRUE(a.index(1, first, last, -5));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 3);
    EXPECT_FALSE(a.index(2, first, last, 0));
    // A failed search overwrites both outputs with -1, so results of an earlier call do not
    // linger.
    EXPECT_EQ(first, -1);
    EXPECT_EQ(last, -1);
    ASSERT_TRUE(a.index(4, first, last, 2));
    EXPECT_EQ(first, 5);
    EXPECT_EQ(last, 5);
    EXPECT_FALSE(a.index(0, first, last, 1)); // the scan starts at the hint

    // Frame 3 is record 4: found through the search, which caches it.
    EXPECT_EQ(a.FindRecord(3), 4);
    EXPECT_EQ(a.nLastFoundIndex, 4);
    EXPECT_EQ(a.nLastFoundFrame, 3);
    EXPECT_EQ(a.FindRecord(4), 5);
    EXPECT_EQ(a.FindRecord(1), 1); // before the cache: searched from the start
    EXPECT_EQ(a.FindRecord(2), -1);
    EXPECT_EQ(a.FindRecord(99), -1);

    a[4].nXmitStartFrm = 2;
    a[4].nXmitEndFrm = 3;
    int s = -1, e = -1;
    // The argument is a frame number, not an index: frame 3 is found in record 4, whose fields
    // were set above.
    a.GetFrameTransmitSchedule(3, s, e);
    EXPECT_EQ(s, 2);
    EXPECT_EQ(e, 3);
    a.GetFrameTransmitSchedule(6, s, e); // beyond the count
    EXPECT_EQ(s, 0);
    EXPECT_EQ(e, 0);
}

TEST(PBRDataA, ClearAndResetLatencyFrames) {
    CPBRDataA a(10);
    for (int i = 0; i < 6; i++)
        a += Rec(i, 50);
    a[4].nNavXmitEnd = 9;
    a.ResetExtraLatencyFrames(3);
    // The argument is the last index kept, so 3 leaves four records.
    EXPECT_EQ(a.nNumRecords, 4);
    // The check goes through pRecords because record 4 now lies past the count, though its storage
    // is still allocated.
    EXPECT_EQ(a.pRecords[4].nVBRBits, 0);
    EXPECT_EQ(a.pRecords[4].nNavXmitEnd, -1);
    a.ResetExtraLatencyFrames(10); // nothing past the count
    EXPECT_EQ(a.nNumRecords, 4);
    a.ClearData();
    EXPECT_EQ(a.nNumRecords, 0);
    EXPECT_EQ(a.nMaxRecords, 10);
    EXPECT_EQ(a.pRecords[0].nVBRBits, 0);
}

TEST(PBRBuffer, InitReservesAMillionRecords) {
    CPBRBuffer b;
    EXPECT_EQ(b.records.pOwner, &b);
    EXPECT_EQ(b.records.nMaxRecords, 0);
    ASSERT_TRUE(b.Init());
    EXPECT_EQ(b.records.nMaxRecords, 1000000);
    EXPECT_EQ(b.records.nNumRecords, 0);
    EXPECT_TRUE(b.GetBufferState(PBR_STATE_UNSMOOTHED));
    // Clearing the bit that Init has set makes it possible to see that the second call does not
    // set it again.
    b.SetBufferState(PBR_STATE_UNSMOOTHED, false);
    ASSERT_TRUE(b.Init()); // storage exists: nothing changes
    EXPECT_FALSE(b.GetBufferState(PBR_STATE_UNSMOOTHED));
    for (int i = 0; i < 1000; i++)
        b.AddPBRData(Rec(i, i));
    EXPECT_EQ(b.records.nMaxRecords, 1000000);
    EXPECT_EQ(b.records[999].nVBRBits, 999);

    // Unlike ClearData, which keeps the allocation, this releases the record storage and clears
    // the state.
    b.empty();
    EXPECT_EQ(b.records.pRecords, nullptr);
    EXPECT_EQ(b.nState, 0u);
}

TEST(PBRBuffer, StateBits) {
    CPBRBuffer b;
    for (unsigned bit : {1u, 2u, 4u, 8u, 16u, 32u}) {
        b.SetBufferState(bit, true);
        EXPECT_TRUE(b.GetBufferState(bit));
    }
    EXPECT_EQ(b.nState, 63u);
    b.SetBufferState(64, true);
    // State calls accept one known bit at a time. 64 is unknown and 3 combines two bits, so both
    // are ignored, and reading 3 gives false although bits 1 and 2 are set.
    b.SetBufferState(3, true);
    EXPECT_EQ(b.nState, 63u);
    EXPECT_FALSE(b.GetBufferState(64));
    EXPECT_FALSE(b.GetBufferState(3));
    b.ResetBufferSchedState();
    // Bits 1 and 2 hold the schedule state: 63 - 3 = 60.
    EXPECT_EQ(b.nState, 60u);
    b.nStartFrame = 3;
    b.nFixedBitsPerFrame = 100;
    b.AddPBRData(Rec(0, 1));
    b.ClearData();
    EXPECT_EQ(b.nState, 60u); // only the schedule bits are cleared
    EXPECT_EQ(b.nStartFrame, 0);
    EXPECT_EQ(b.nFixedBitsPerFrame, 0);
    EXPECT_EQ(b.records.nNumRecords, 0);
}

TEST(PBRBuffer, CopyTakesRecordsAndFieldsButNotTheTraceFile) {
    CPBRBuffer b;
    b.Init();
    for (int i = 0; i < 4; i++)
        b.AddPBRData(Rec(i, 1000 + i));
    b.nStartFrame = 1;
    b.nFixedBitsPerFrame = 64;
    b.rFrameDuration = kDur1024At48k;
    b.pDebugFile = stderr;

    CPBRBuffer c(b);
    // The owner must be the new buffer; a pointer copied from the source would tie these records
    // to b.
    EXPECT_EQ(c.records.pOwner, &c);
    EXPECT_EQ(c.records.nNumRecords, 4);
    EXPECT_EQ(c.records[3].nVBRBits, 1003);
    EXPECT_EQ(c.nStartFrame, 1);
    EXPECT_EQ(c.nFixedBitsPerFrame, 64);
    EXPECT_EQ(c.nState, b.nState);
    EXPECT_EQ(c.pDebugFile, nullptr);

    CPBRBuffer d;
    d = b;
    EXPECT_EQ(d.records.pOwner, &d);
    EXPECT_EQ(d.records.nNumRecords, 4);
    EXPECT_EQ(d.pDebugFile, nullptr);
}

TEST(PBRBuffer, GetNumFrames) {
    CPBRBuffer b;
    EXPECT_EQ(b.GetNumFrames(true), 0);
    // Init was not called, so this relies on the record array growing from a capacity of 0.
    b.AddPBRData(Rec(0, 10));
    // A single record numbered 0 counts as no frames, so callers must not read 0 as an empty
    // buffer.
    EXPECT_EQ(b.GetNumFrames(true), 0);
    EXPECT_EQ(b.GetNumFrames(false), 0);
    for (int i = 1; i < 10; i++)
        b.AddPBRData(Rec(i, 10));
    EXPECT_EQ(b.GetNumFrames(true), 10);
    // With true the count is a plain query; with false it also stores the last frame number in
    // nLastFrame.
    EXPECT_EQ(b.nLastFrame, 0);
    EXPECT_EQ(b.GetNumFrames(false), 10);
    EXPECT_EQ(b.nLastFrame, 9);
    b.SetBufferState(PBR_STATE_REGION, true);
    b.nRegionFirst = 2;
    b.nRegionLast = 6;
    // Once the region bit is set, the count covers frames 2 to 6 inclusive, 6 - 2 + 1 = 5, instead
    // of the whole stream.
    EXPECT_EQ(b.GetNumFrames(true), 5);
    EXPECT_EQ(b.GetNumFrames(false), 5);
}

} // namespace
