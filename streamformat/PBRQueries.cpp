// CPBRBuffer: average and peak rates, buffer sizes, rate searches and record accessors.
#include <algorithm>
#include <climits>
#include <cmath>

#include "streamformat/PBRBuffer.h"

namespace {

// Pins the value to the int range before truncating, since casting an out-of-range double to int
// is undefined. The negated tests also catch NaN, which yields INT_MAX.
int ClampToInt(double v) {
    if (!(v < (double)INT_MAX)) return INT_MAX;
    if (!(v > (double)INT_MIN)) return INT_MIN;
    return (int)v;
}

// Integer bisection over [lo, hi], hi taken as good: a good midpoint becomes hi, a bad one lo.
template <typename Good> int Bisect(int lo, int hi, Good good) {
    int mid = (int)(((int64_t)lo + hi) / 2);
    // Stops once the ends are equal or adjacent. With lo 100, hi 104 and good from 102 up, 102
    // passes, 101 fails and 102 is returned. Neither end is ever tested, so hi comes back when no
    // midpoint is good, and the result only means something if good holds from some point upward.
    while (mid != lo && mid != hi) {
        if (good(mid))
            hi = mid;
        else
            lo = mid;
        mid = (int)(((int64_t)lo + hi) / 2);
    }
    return hi;
}

} // namespace

double CPBRBuffer::StreamFrameDuration() const {
    // An analyser whose frame duration was never set takes that of its first record, so that no
    // rate is ever divided by a zero duration.
    if (rFrameDuration > 0.0) return rFrameDuration;
    if (records.nNumRecords > 0 && records[0].rFrameDuration > 0.0) return records[0].rFrameDuration;
    return 0.0;
}

// ---------------------------------------------------------------------------------------------
// Totals and averages

uint64_t CPBRBuffer::SumEncodedBits(int& analysedRecords) {
    analysedRecords = 0;
    int count = records.nNumRecords;
    // Has to come before nLastFrame is read as the upper bound.
    EstablishLastFrame();
    int lo = 0, hi = nLastFrame;
    if (GetBufferState(PBR_STATE_REGION)) {
        lo = nRegionFirst;
        hi = nRegionLast;
    }
    // A region replaces both bounds, but they are still cut to the start frame and to the existing
    // records. An empty range gives 0 bits and 0 records.
    lo = std::max(lo, std::max(nStartFrame, 0));
    hi = std::min(hi, count - 1);
    uint64_t total = 0;
    for (int i = lo; i <= hi; i++) {
        total += (uint64_t)records[i].GetBitsEncoded(true);
        analysedRecords++;
    }
    return total;
}

int CPBRBuffer::AnalysedFrameCount() {
    int frames = GetNumFrames(false);
    if (!RegionStartsAtNonZero()) frames -= nStartFrame;
    if (frames <= 0) {
        // A stream of one frame numbered 0 counts 0 frames above; it has one frame.
        int analysed;
        SumEncodedBits(analysed);
        frames = analysed;
    }
    return frames;
}

uint64_t CPBRBuffer::GetTotalLLEncodedBits(bool withReserved) {
    int analysed;
    uint64_t total = SumEncodedBits(analysed);
    // Multiplied in 64 bits because bits per frame times frames can exceed an int.
    if (withReserved) total += (uint64_t)((int64_t)nFixedBitsPerFrame * AnalysedFrameCount());
    return total;
}

int CPBRBuffer::GetAvgPBR(bool withReserved, bool kbps) {
    uint64_t total = GetTotalLLEncodedBits(withReserved);
    int frames = AnalysedFrameCount();
    double duration = StreamFrameDuration();
    if (frames <= 0 || !(duration > 0.0)) return 0;
    double avg = (double)total / ((double)frames * duration);
    // The half is added before rounding up: 999,500 gives 1000 and 1,000,000 gives 1001.
    if (kbps) return ClampToInt(std::ceil((avg + 500.0) / 1000.0));
    return ClampToInt(std::trunc(avg + 0.5));
}

// ---------------------------------------------------------------------------------------------
// Peak rates and buffer sizes

int CPBRBuffer::GetPeakBitRate(int frame, bool withBuffer, bool withReserved, int mode, int spare) {
    frame = std::max(frame, nStartFrame);
    int32_t reserved = withReserved ? nFixedBitsPerFrame : 0;
    double duration = StreamFrameDuration();
    if (withBuffer)
        return records.GetPeakBitRateWithBuffer(frame, mode, spare, duration, reserved, bMultiRecFrames);
    return records.GetPeakBitRateWithOutBuffer(frame, mode, spare, duration, reserved, bMultiRecFrames);
}

// Takes the highest result of the single-frame overload over the range. Both ends are raised to
// nStartFrame, so a range wholly before it shrinks to that one frame: 2 to 5 with a start of 10
// becomes 10 to 10. A range left empty by the region or the records returns 0.
int CPBRBuffer::GetPeakBitRate(int first, int last, bool withBuffer, bool withReserved, int mode, int spare) {
    if (records.nNumRecords <= 0) return 0;
    first = std::max(first, nStartFrame);
    last = std::max(last, nStartFrame);
    if (GetBufferState(PBR_STATE_REGION)) {
        first = std::max(first, nRegionFirst);
        last = std::min(last, nRegionLast);
    }
    // Frames past the last record have no rate.
    last = std::min(last, records[records.nNumRecords - 1].nFrame);
    int best = 0;
    for (int f = first; f <= last; f++)
        best = std::max(best, GetPeakBitRate(f, withBuffer, withReserved, mode, spare));
    return best;
}

int CPBRBuffer::GetPBR(bool withBuffer, bool withReserved, int mode, bool kbps) {
    double duration = StreamFrameDuration();
    if (!(duration > 0.0) || records.nNumRecords <= 0) return 0;
    int seconds = ClampToInt(std::floor(GetNumFrames(true) * duration + 0.5));
    int s0 = 0;
    if (GetBufferState(PBR_STATE_REGION)) {
        // Windows are numbered from the start of the stream, so a region shifts both the first and
        // the last one.
        s0 = ClampToInt(std::floor(nRegionFirst * duration + 0.5));
        seconds += s0;
    }
    int best = 0;
    // The inclusive end covers the part second lost when the length was rounded down. Windows past
    // the last record are cut by GetPeakBitRate.
    for (int s = s0; s <= seconds; s++) {
        // Window s ends one frame before window s + 1 begins, so neighbours share no frame: with
        // frames of 0.5 s, second 3 covers frames 6 and 7.
        int first = ClampToInt(std::trunc(s / duration));
        if (first == 0) first = 1;
        first = std::max(first, nStartFrame);
        int last = ClampToInt(std::trunc((s + 1) / duration)) - 1;
        best = std::max(best, GetPeakBitRate(first, last, withBuffer, withReserved, mode, 0));
    }
    if (kbps) return ClampToInt(std::ceil(best / 1000.0));
    return best;
}

int CPBRBuffer::GetPeakDecBufSize(int first, int last) {
    if (records.nNumRecords <= 0) return 0;
    if (GetBufferState(PBR_STATE_REGION)) {
        first = std::max(first, nRegionFirst);
        last = std::min(last, nRegionLast);
    }
    // Only the region and the records' own frame numbers limit this range; nStartFrame plays no
    // part, unlike in the bit-rate peaks.
    first = std::max(first, records[0].nFrame);
    last = std::min(last, records[records.nNumRecords - 1].nFrame);
    int best = 0;
    for (int f = first; f <= last; f++)
        best = std::max(best, records.GetPeakDecBufferSize(f, bMultiRecFrames));
    return best;
}

// Schedules at the given rate and reports the buffer and latency found. Both outputs are filled
// even when ScheduleBuffer returns false.
bool CPBRBuffer::ExecuteTransmit(int kbps, bool withReserved, int& bufferKB, uint32_t& latencyMs) {
    int64_t rate = std::clamp<int64_t>((int64_t)kbps * 1000, INT_MIN, INT_MAX);
    bool ok = ScheduleBuffer((int)rate, withReserved, true);
    // Rounds up to whole KB of 8192 bits, so 8193 bits give 2.
    int64_t kb = nPeakBufferBits > 0 ? (nPeakBufferBits + 8191) / 8192 : 0;
    bufferKB = (int)std::min<int64_t>(kb, INT_MAX);
    // Latency is the playing time of the frames by which GetNumFrames(true) exceeds
    // GetNumFrames(false).
    double ms = (double)(GetNumFrames(true) - GetNumFrames(false)) * StreamFrameDuration() * 1000.0;
    ms = std::clamp(ms, 0.0, 4294967295.0);
    latencyMs = (uint32_t)ms;
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Rate searches

int CPBRBuffer::GetMinXmitWithZeroLatency(int mode, int loKbps, int hiKbps, bool withReserved) {
    return SearchForMinXmitWithZeroLatency(mode, loKbps, hiKbps, withReserved);
}

// Closes in on the lowest rate that schedules without latency; the mode argument is ignored.
// hiKbps can come back untested, so a caller that needs certainty must run ExecuteTransmit on the
// result.
int CPBRBuffer::SearchForMinXmitWithZeroLatency(int, int loKbps, int hiKbps, bool withReserved) {
    return Bisect(loKbps, hiKbps, [&](int kbps) {
        int kb;
        uint32_t latency;
        return ExecuteTransmit(kbps, withReserved, kb, latency) && latency == 0;
    });
}

int CPBRBuffer::SearchForMaxXmitWithFixedBuffer(int, int loKbps, int hiKbps, int maxBufferKB,
                                                bool withReserved) {
    // A rate whose buffer fits becomes the new upper end, so the search moves towards the lowest
    // rate that stays within maxBufferKB.
    return Bisect(loKbps, hiKbps, [&](int kbps) {
        int kb;
        uint32_t latency;
        return ExecuteTransmit(kbps, withReserved, kb, latency) && kb <= maxBufferKB;
    });
}

int CPBRBuffer::GetMaxPBRWithFixedBuffer(int mode, int maxBufferKB, bool withReserved) {
    int peak = GetPBR(false, withReserved, mode, false) / 1000;
    int avg = GetAvgPBR(withReserved, false) / 1000;
    int kb;
    uint32_t latency;
    // The average rate is tried first, and the outcome picks the search. If it fails or adds
    // latency, the lowest zero-latency rate between average and peak is the candidate. If only its
    // buffer is too large, rates from average to peak are searched. If it fits, the average is
    // returned, unless even the lowest zero-latency rate from 100 up needs maxBufferKB or more.
    bool ok = ExecuteTransmit(avg, withReserved, kb, latency);
    if (!ok || latency != 0) {
        int r = GetMinXmitWithZeroLatency(mode, avg, peak, withReserved);
        // The search keeps its probes' figures to itself, so the chosen rate is scheduled again to
        // learn its buffer size.
        ExecuteTransmit(r, withReserved, kb, latency);
        if (kb <= maxBufferKB) return r;
        return SearchForMaxXmitWithFixedBuffer(mode, r, peak, maxBufferKB, withReserved);
    }
    if (kb > maxBufferKB) return SearchForMaxXmitWithFixedBuffer(mode, avg, peak, maxBufferKB, withReserved);
    int r = GetMinXmitWithZeroLatency(mode, 100, avg, withReserved);
    ExecuteTransmit(r, withReserved, kb, latency);
    if (maxBufferKB > kb) return avg;
    return SearchForMaxXmitWithFixedBuffer(mode, r, peak, maxBufferKB, withReserved);
}

int CPBRBuffer::GetMaxPBRWithZeroLatency(int mode, int maxBufferKB, bool withReserved) {
    // The result is a buffer size in KB, not a rate.
    return SearchForMaxBufWithZeroLatency(mode, 0, maxBufferKB, withReserved);
}

int CPBRBuffer::SearchForMaxBufWithZeroLatency(int mode, int loKB, int hiKB, bool withReserved) {
    int mid = (int)(((int64_t)loKB + hiKB) / 2);
    // Here a passing midpoint raises the lower end, the reverse of Bisect. From 0 to 8 KB with
    // sizes up to 5 passing, 4 passes, 6 fails, 5 passes and 5 is returned. Every step runs a
    // complete GetMaxPBRWithFixedBuffer, itself made of many schedules, so this is costly.
    while (mid != loKB && mid != hiKB) {
        int rate = GetMaxPBRWithFixedBuffer(mode, mid, withReserved);
        int kb;
        uint32_t latency;
        if (ExecuteTransmit(rate, withReserved, kb, latency) && latency == 0)
            loKB = mid;
        else
            hiKB = mid;
        mid = (int)(((int64_t)loKB + hiKB) / 2);
    }
    return mid;
}

// ---------------------------------------------------------------------------------------------
// Record accessors

int64_t CPBRBuffer::GetBitsXmit(int frame, bool withCBR) {
    // Without a schedule there are no transmitted bits to report. The limit here is the record
    // count, not nLastFrame.
    if (!PeriodsOfSchedule()) return 0;
    if (frame < 0 || frame >= records.nNumRecords) return 0;
    return records[frame].GetBitsXmit(withCBR);
}

namespace {

// Frames up to the last frame of the stream proper, as last established, that have a record.
bool UpToLastFrame(const CPBRBuffer& b, int frame) {
    return frame >= 0 && frame <= b.nLastFrame && frame < b.records.nNumRecords;
}

// Navigation values: frames below the last frame.
bool BelowLastFrame(const CPBRBuffer& b, int frame) {
    return frame >= 0 && frame < b.nLastFrame && frame < b.records.nNumRecords;
}

} // namespace

int64_t CPBRBuffer::GetBitsEncoded(int frame, bool withCBR) {
    return UpToLastFrame(*this, frame) ? records[frame].GetBitsEncoded(withCBR) : 0;
}

int32_t CPBRBuffer::GetSubStrmCBRBitsEncoded(int frame) {
    return UpToLastFrame(*this, frame) ? records[frame].nCBRBits : 0;
}

bool CPBRBuffer::GetSubStrmPos(int frame, long long& pos) {
    // On false pos keeps its old value, whereas GetXLLOffset zeroes its output first.
    if (!UpToLastFrame(*this, frame)) return false;
    records[frame].GetSubStrmPos(pos);
    return true;
}

bool CPBRBuffer::GetXLLOffset(int frame, unsigned& offset) {
    offset = 0;
    if (!UpToLastFrame(*this, frame)) return false;
    offset = records[frame].nXLLOffset;
    return true;
}

// Writes outside the range are dropped silently. The last frame itself is outside it, so its
// getters return their defaults.
void CPBRBuffer::SetNavXmitEnd(int frame, int value) {
    if (BelowLastFrame(*this, frame)) records[frame].nNavXmitEnd = value;
}

int CPBRBuffer::GetNavXmitEnd(int frame) {
    return BelowLastFrame(*this, frame) ? records[frame].nNavXmitEnd : -1;
}

void CPBRBuffer::SetNavLastXmitFrame(int frame, int value) {
    if (BelowLastFrame(*this, frame)) records[frame].nNavLastXmitFrame = value;
}

int CPBRBuffer::GetNavLastXmitFrame(int frame) {
    return BelowLastFrame(*this, frame) ? records[frame].nNavLastXmitFrame : -1;
}

void CPBRBuffer::SetNavVBRLeftOverLastXmitFrm(int frame, unsigned value) {
    if (BelowLastFrame(*this, frame)) records[frame].nNavVBRLeftOver = value;
}

unsigned CPBRBuffer::GetNavVBRLeftOverLastXmitFrm(int frame) {
    // The default is 0 rather than -1 because the value is unsigned, so it cannot be told from a
    // stored 0.
    return BelowLastFrame(*this, frame) ? records[frame].nNavVBRLeftOver : 0;
}
