// Peak-bit-rate queries: averages, peaks, buffer sizes, rate searches, accessors, debug files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "streamformat/PBRBuffer.h"
#include "testsupport/pbr_test_util.h"

using pbrtest::Fill;
using pbrtest::kDur;

namespace {

TEST(PBRQuery, AverageRate) {
    struct Case {
        std::vector<int> bits;
        int fixed;
        int startFrame;
        bool withReserved;
        bool kbps;
        int expected;
    } cases[] = {
        {{1000, 1000, 1000, 1000, 1000}, 0, 0, false, false, 1000},
        {{1000, 1000, 1000, 1000, 1000}, 0, 0, false, true, 2},   // ceil((1000 + 500) / 1000)
        {{1000, 1000, 1000, 1000, 997}, 0, 0, false, false, 999}, // 999.4
        {{1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 995}, 0, 0, false, false, 1000}, // 999.5
        {{1000, 1000, 1000, 1000, 997}, 0, 0, false, true, 2},
        {{1500, 1500, 1499, 1500, 1500}, 0, 0, false, true, 2}, // 1,499.8: ceil(1.9998)
        {{900, 900, 900, 900, 900}, 100, 0, true, false, 1000},
        {{900, 900, 900, 900, 900}, 100, 0, false, false, 900},
        {{99999, 99999, 500, 500, 500, 500, 500}, 0, 2, false, false, 500}, // frames 0, 1 skipped
    };
    for (const auto& c : cases) {
        CPBRBuffer b;
        Fill(b, c.bits, 1.0);
        b.nFixedBitsPerFrame = c.fixed;
        b.nStartFrame = c.startFrame;
        EXPECT_EQ(b.GetAvgPBR(c.withReserved, c.kbps), c.expected)
            << "case with " << c.bits.size() << " frames";
    }
}

TEST(PBRQuery, TotalsUse64Bits) {
    CPBRBuffer b;
    Fill(b, {INT_MAX, INT_MAX, INT_MAX}, 1.0);
    for (int i = 0; i < 3; i++)
        b.records[i].nCBRBits = 1000000000;
    b.nFixedBitsPerFrame = 2000000000;
    EXPECT_EQ(b.GetTotalLLEncodedBits(false), 3ull * INT_MAX + 3000000000ull);
    EXPECT_EQ(b.GetTotalLLEncodedBits(true), 3ull * INT_MAX + 3000000000ull + 6000000000ull);
}

TEST(PBRQuery, SingleFrameStreamHasRates) {
    // One record numbered 0 counts as 0 frames; the average is still that frame's rate.
    CPBRBuffer b;
    Fill(b, {800}, 0.5);
    EXPECT_EQ(b.GetNumFrames(true), 0);
    EXPECT_EQ(b.GetAvgPBR(false, false), 1600);
    EXPECT_EQ(b.GetAvgPBR(false, true), 3);
    EXPECT_EQ(b.GetPBR(false, false, 0, false), 0); // frame 0 is not part of the peak

    // Without the analyser's frame duration the records' own is used.
    CPBRBuffer c;
    Fill(c, {800}, 0.5);
    c.rFrameDuration = 0.0;
    EXPECT_EQ(c.GetAvgPBR(false, false), 1600);
    EXPECT_EQ(c.GetPBR(false, false, 0, true), 0);
    c.records[0].rFrameDuration = 0.0;
    EXPECT_EQ(c.GetAvgPBR(false, false), 0);
    EXPECT_EQ(c.GetPBR(true, true, 0, false), 0);

    CPBRBuffer none;
    EXPECT_EQ(none.GetAvgPBR(true, true), 0);
    EXPECT_EQ(none.GetPBR(false, false, 0, true), 0);
}

TEST(PBRQuery, PeakRateSkipsFrameZero) {
    CPBRBuffer b;
    std::vector<int> bits(20, 100);
    bits[0] = 10000;
    Fill(b, bits, 0.25);
    EXPECT_EQ(b.GetPBR(false, false, 0, false), 400);
    bits[0] = 100;
    bits[13] = 5000;
    CPBRBuffer c;
    Fill(c, bits, 0.25);
    EXPECT_EQ(c.GetPBR(false, false, 0, false), 20000);
    EXPECT_EQ(c.GetPBR(false, false, 0, true), 20);
    c.nFixedBitsPerFrame = 250;
    EXPECT_EQ(c.GetPBR(false, true, 0, false), 21000);
    EXPECT_EQ(c.GetPeakBitRate(13, false, true, 1, 0), 21000);
    EXPECT_EQ(c.GetPeakBitRate(13, false, true, 2, 0), 0);  // only modes 0 and 1
    EXPECT_EQ(c.GetPeakBitRate(30, false, false, 0, 0), 0); // no record
}

TEST(PBRQuery, PeakRateWithBufferFollowsTheSchedule) {
    CPBRBuffer b;
    Fill(b, {1600, 1600, 4800, 1600});
    ASSERT_TRUE(b.ScheduleBuffer(150000, false, true));
    EXPECT_EQ(b.GetPeakBitRate(2, true, false, 0, 0), 150000);
    EXPECT_EQ(b.GetPeakBitRate(2, false, false, 0, 0), 225000);
    EXPECT_EQ(b.GetPeakBitRate(3, true, false, 0, 0), 75000);
}

TEST(PBRQuery, SeveralRecordsPerFrame) {
    CPBRBuffer b;
    for (int f : {0, 1, 1, 2}) {
        CPBRData r(f == 1 ? 300 : 100, 1.0);
        r.nFrame = f;
        b.AddPBRData(r);
    }
    b.rFrameDuration = 1.0;
    b.bMultiRecFrames = true;
    EXPECT_EQ(b.GetPeakBitRate(1, false, false, 0, 0), 600); // sum
    EXPECT_EQ(b.GetPeakBitRate(1, false, false, 1, 0), 300); // largest
    EXPECT_EQ(b.GetPeakBitRate(2, false, false, 0, 0), 100);
}

TEST(PBRQuery, BufferSizeInKilobytes) {
    struct Case {
        int bits;
        int kb;
    } cases[] = {{1048576, 128}, {1048577, 129}, {8192, 1}, {8193, 2}};
    for (const auto& c : cases) {
        CPBRBuffer b;
        Fill(b, {32, c.bits}, 1.0);
        int kb = -1;
        uint32_t latency = 99;
        EXPECT_TRUE(b.ExecuteTransmit(1049, false, kb, latency));
        EXPECT_EQ(b.nPeakBufferBits, c.bits);
        EXPECT_EQ(kb, c.kb) << c.bits;
        EXPECT_EQ(latency, 0u);
        EXPECT_EQ(b.nXmitRate, 1049000);
    }
}

TEST(PBRQuery, BisectionOfAdjacentRatesTestsNothing) {
    CPBRBuffer b;
    Fill(b, {3200, 3200, 3200});
    b.nXmitRate = 12345;
    EXPECT_EQ(b.SearchForMinXmitWithZeroLatency(0, 100, 101, false), 101);
    EXPECT_EQ(b.SearchForMaxXmitWithFixedBuffer(0, 100, 101, 1, false), 101);
    EXPECT_EQ(b.GetMinXmitWithZeroLatency(1, 100, 100, false), 100);
    EXPECT_EQ(b.nXmitRate, 12345); // no schedule was run
    EXPECT_FALSE(b.GetBufferState(PBR_STATE_SCHEDULED));
}

TEST(PBRQuery, MinimumRateWithoutLatency) {
    CPBRBuffer b;
    Fill(b, std::vector<int>(50, 3200));
    EXPECT_EQ(b.GetMinXmitWithZeroLatency(0, 100, 200, false), 150);
    int kb;
    uint32_t latency;
    EXPECT_FALSE(b.ExecuteTransmit(149, false, kb, latency));
    EXPECT_TRUE(b.ExecuteTransmit(150, false, kb, latency));
    // Average 150 kbit/s schedules at once with a 1 kB buffer: the average is published.
    EXPECT_EQ(b.GetAvgPBR(false, false), 150000);
    EXPECT_EQ(b.GetMaxPBRWithFixedBuffer(0, 128, false), 150);
}

// A burst of large frames after a long quiet run: the average rate cannot schedule it, and the
// lowest rate that can needs a large buffer.
std::vector<int> BurstStream() {
    std::vector<int> bits(100, 1000);
    for (int i = 90; i < 95; i++)
        bits[i] = 50000;
    return bits;
}

struct Outcome {
    bool ok;
    int kb;
    uint32_t latency;
};

Outcome Try(CPBRBuffer& b, int kbps) {
    Outcome o;
    o.ok = b.ExecuteTransmit(kbps, false, o.kb, o.latency);
    return o;
}

TEST(PBRQuery, MaxRateWithFixedBufferMatchesALinearScan) {
    CPBRBuffer b;
    Fill(b, BurstStream(), 1.0);
    int peak = b.GetPBR(false, false, 0, false) / 1000;
    int avg = b.GetAvgPBR(false, false) / 1000;
    ASSERT_EQ(peak, 50);
    ASSERT_EQ(avg, 3);
    ASSERT_FALSE(Try(b, avg).ok);

    // The lowest rate without latency, by scanning every rate.
    int minRate = -1;
    for (int r = avg + 1; r <= peak && minRate < 0; r++)
        if (Outcome o = Try(b, r); o.ok && o.latency == 0) minRate = r;
    ASSERT_GT(minRate, avg);
    EXPECT_EQ(b.GetMinXmitWithZeroLatency(0, avg, peak, false), minRate);
    int kbAtMin = Try(b, minRate).kb;

    // A buffer that the lowest rate fits: that rate is published.
    EXPECT_EQ(b.GetMaxPBRWithFixedBuffer(0, kbAtMin, false), minRate);

    // A smaller buffer: the lowest rate whose schedule fits it.
    int maxKB = kbAtMin / 2;
    int expected = -1;
    for (int r = minRate + 1; r <= peak && expected < 0; r++)
        if (Outcome o = Try(b, r); o.ok && o.kb <= maxKB) expected = r;
    ASSERT_GT(expected, minRate);
    int got = b.GetMaxPBRWithFixedBuffer(0, maxKB, false);
    EXPECT_EQ(got, expected);
    Outcome o = Try(b, got);
    EXPECT_TRUE(o.ok);
    EXPECT_LE(o.kb, maxKB);
    EXPECT_EQ(b.SearchForMaxXmitWithFixedBuffer(0, minRate, peak, maxKB, false), expected);
}

// A stream whose average rate (128 kbit/s, a whole slot of 128,000 bits) schedules at once
// without latency: quiet frames, then a loud passage that the buffer absorbs.
std::vector<int> BalancedStream() {
    return {128000, 64000, 64000, 64000, 192000, 192000, 192000, 128000};
}

TEST(PBRQuery, MaxRateWithFixedBufferWhenTheAverageSchedules) {
    CPBRBuffer b;
    Fill(b, BalancedStream(), 1.0);
    const int peak = b.GetPBR(false, false, 0, false) / 1000;
    const int avg = b.GetAvgPBR(false, false) / 1000;
    ASSERT_EQ(avg, 128);
    ASSERT_EQ(peak, 192);
    const Outcome atAvg = Try(b, avg);
    ASSERT_TRUE(atAvg.ok);
    ASSERT_EQ(atAvg.latency, 0u);
    ASSERT_EQ(atAvg.kb, 40); // 320,000 bits
    ASSERT_FALSE(Try(b, avg - 1).ok);

    // A buffer larger than the average's: the average is published.
    EXPECT_EQ(b.GetMaxPBRWithFixedBuffer(0, atAvg.kb + 1, false), avg);

    // Exactly the average's buffer: the search starts above the lowest zero-latency rate (the
    // average itself), so the next rate whose buffer fits is published.
    int next = -1;
    for (int r = avg + 1; r <= peak && next < 0; r++)
        if (Outcome o = Try(b, r); o.ok && o.kb <= atAvg.kb) next = r;
    ASSERT_EQ(next, avg + 1);
    EXPECT_EQ(b.GetMaxPBRWithFixedBuffer(0, atAvg.kb, false), next);

    // A buffer smaller than the average's: the lowest rate whose schedule fits it.
    const int maxKB = 32;
    int expected = -1;
    for (int r = avg + 1; r <= peak && expected < 0; r++)
        if (Outcome o = Try(b, r); o.ok && o.kb <= maxKB) expected = r;
    ASSERT_GT(expected, avg + 1);
    ASSERT_LT(expected, peak);
    EXPECT_EQ(b.GetMaxPBRWithFixedBuffer(0, maxKB, false), expected);
    EXPECT_LE(Try(b, expected).kb, maxKB);
    EXPECT_GT(Try(b, expected - 1).kb, maxKB);
}

TEST(PBRQuery, MaxRateWithFixedBufferPublishesTheAverageNotTheSearchedRate) {
    // The same stream at a quarter of the rate: the search for the lowest zero-latency rate runs
    // from 100 kbit/s down to the 32 kbit/s average and stops at a rate other than the average.
    CPBRBuffer b;
    std::vector<int> bits = BalancedStream();
    for (int& v : bits)
        v /= 4;
    Fill(b, bits, 1.0);
    const int avg = b.GetAvgPBR(false, false) / 1000;
    ASSERT_EQ(avg, 32);
    const Outcome atAvg = Try(b, avg);
    ASSERT_TRUE(atAvg.ok);
    ASSERT_EQ(atAvg.latency, 0u);
    const int r = b.GetMinXmitWithZeroLatency(0, 100, avg, false);
    ASSERT_NE(r, avg);
    const Outcome atR = Try(b, r);
    ASSERT_LT(atR.kb, atAvg.kb + 1);
    EXPECT_EQ(b.GetMaxPBRWithFixedBuffer(0, atAvg.kb + 1, false), avg);
}

TEST(PBRQuery, BufferSearchWithZeroLatency) {
    CPBRBuffer b;
    Fill(b, BurstStream(), 1.0);
    int kb = b.GetMaxPBRWithZeroLatency(0, 64, false);
    EXPECT_GE(kb, 0);
    EXPECT_LE(kb, 64);
    // Every rate found for a buffer schedules without latency, so the search rises to the top.
    EXPECT_EQ(kb, 63);
}

TEST(PBRQuery, RecordAccessorsStopAtTheLastFrame) {
    CPBRBuffer b;
    Fill(b, {100, 200, 300, 400, 500});
    for (int i = 0; i < 5; i++) {
        b.records[i].nCBRBits = 10 * i;
        b.records[i].nXLLOffset = 1000 + i;
        b.records[i].nSubStrmPos = 5000000000LL + i;
    }
    // Before the last frame is established only frame 0 is answered.
    EXPECT_EQ(b.GetBitsEncoded(3, true), 0);
    EXPECT_EQ(b.GetBitsEncoded(0, true), 100);
    EXPECT_EQ(b.GetNumFrames(false), 5);
    EXPECT_EQ(b.nLastFrame, 4);
    EXPECT_EQ(b.GetBitsEncoded(3, true), 430);
    EXPECT_EQ(b.GetBitsEncoded(3, false), 400);
    EXPECT_EQ(b.GetSubStrmCBRBitsEncoded(4), 40);
    EXPECT_EQ(b.GetSubStrmCBRBitsEncoded(5), 0);
    long long pos = 0;
    EXPECT_TRUE(b.GetSubStrmPos(4, pos));
    EXPECT_EQ(pos, 5000000004LL);
    EXPECT_FALSE(b.GetSubStrmPos(5, pos));
    unsigned off = 7;
    EXPECT_TRUE(b.GetXLLOffset(2, off));
    EXPECT_EQ(off, 1002u);
    off = 7;
    EXPECT_FALSE(b.GetXLLOffset(5, off));
    EXPECT_EQ(off, 0u);
    EXPECT_FALSE(b.GetXLLOffset(-1, off));

    EXPECT_EQ(b.GetBitsXmit(1, true), 0); // no schedule
    ASSERT_TRUE(b.ScheduleBuffer(150000, false, false));
    EXPECT_EQ(b.GetBitsXmit(1, true), 210);
    EXPECT_EQ(b.GetBitsXmit(5, true), 0);
}

TEST(PBRQuery, NavigationValues) {
    CPBRBuffer b;
    Fill(b, {100, 200, 300, 400, 500});
    b.GetNumFrames(false); // last frame 4
    b.SetNavXmitEnd(4, 9);
    EXPECT_EQ(b.GetNavXmitEnd(4), -1);
    b.SetNavXmitEnd(2, 7);
    b.SetNavLastXmitFrame(2, 11);
    b.SetNavVBRLeftOverLastXmitFrm(2, 5);
    EXPECT_EQ(b.GetNavXmitEnd(2), 7);
    EXPECT_EQ(b.GetNavLastXmitFrame(2), 11);
    EXPECT_EQ(b.GetNavVBRLeftOverLastXmitFrm(2), 5u);
    EXPECT_EQ(b.GetNavXmitEnd(1), -1);
    EXPECT_EQ(b.GetNavLastXmitFrame(1), -1);
    EXPECT_EQ(b.GetNavVBRLeftOverLastXmitFrm(1), 0u);
    b.SetNavVBRLeftOverLastXmitFrm(4, 3);
    EXPECT_EQ(b.GetNavVBRLeftOverLastXmitFrm(4), 0u);
    EXPECT_EQ(b.GetNavLastXmitFrame(-1), -1);
    EXPECT_EQ(b.GetNavLastXmitFrame(100), -1);
}

std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(PBRQuery, DebugFilesInTheWorkingDirectory) {
    char tmpl[] = "/tmp/pbr_debug_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::filesystem::path dir(tmpl);
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir);

    CPBRBuffer b;
    Fill(b, {1600, 1600, 4800, 1600});
    b.records[0].nCBRBits = 96;
    b.records[2].nXLLOffset = 12;
    b.records[3].nSubStrmPos = 6000000000LL;
    ASSERT_TRUE(b.ScheduleBuffer(150000, false, false));
    b.records.WriteDebugSchedule();
    b.records.WriteDebugInputData();
    std::string sched = ReadFile(dir / "sched.dat");
    std::string input = ReadFile(dir / "input.dat");

    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);

    EXPECT_EQ(sched, "frame\tBuffer\tDecoded\tXmited\tDecBuffer\n"
                     "0 \t0 \t200 \t200 \t200\n"
                     "1 \t0 \t200 \t400 \t400\n"
                     "2 \t200 \t600 \t400 \t600\n"
                     "3 \t0 \t200 \t200 \t200\n"
                     "\nDecBuffer=600\n");
    EXPECT_EQ(input, "frame\tVBRBits\tSSCBRBits\tXLLOffset\n"
                     "0 \t1600 \t96 \t0 \t0\n"
                     "1 \t1600 \t0 \t0 \t0\n"
                     "2 \t4800 \t0 \t12 \t0\n"
                     "3 \t1600 \t0 \t0 \t6000000000\n");
}

} // namespace
