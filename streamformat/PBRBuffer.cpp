// CPBRBuffer: records, state and the transmit schedules.
#include "streamformat/PBRBuffer.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "streamformat/SfReport.h"

// Plans in which frame period the bits of each variable-size frame are sent at the rate nXmitRate.
// ScheduleASAP runs forward over the records and appends latency frames for bits left at the end;
// ScheduleBuffer then runs ScheduleALAP backwards over the same records, and the number of latency
// frames decides how strict that pass is. The queries turn the per-frame bits into start and end
// periods when first needed. State bits tell whether a schedule and its periods are current, so a
// new schedule has to invalidate the periods before a query runs.
CPBRBuffer::CPBRBuffer()
    : records(0), nLastFrame(0), nXmitRate(0), nASAPBacklog(0), nALAPBacklog(0), nPeakBufferBits(0),
      rFrameDuration(0.0), bMultiRecFrames(false), nFixedBitsPerFrame(0), nState(0), nStartFrame(0),
      nRegionFirst(0), nRegionLast(0), nMaxSchedDelay(0), pDebugFile(nullptr) {
    records.pOwner = this;
}

CPBRBuffer::CPBRBuffer(const CPBRBuffer& other)
    : records(other.records), nLastFrame(other.nLastFrame), nXmitRate(other.nXmitRate),
      nASAPBacklog(other.nASAPBacklog), nALAPBacklog(other.nALAPBacklog),
      nPeakBufferBits(other.nPeakBufferBits), rFrameDuration(other.rFrameDuration),
      bMultiRecFrames(other.bMultiRecFrames), nFixedBitsPerFrame(other.nFixedBitsPerFrame),
      nState(other.nState), nStartFrame(other.nStartFrame), nRegionFirst(other.nRegionFirst),
      nRegionLast(other.nRegionLast), nMaxSchedDelay(other.nMaxSchedDelay), pDebugFile(nullptr) {
    // The copied records must point back to this object rather than to the one they came from;
    // assignment restores the pointer for the same reason.
    records.pOwner = this;
}

CPBRBuffer& CPBRBuffer::operator=(const CPBRBuffer& other) {
    if (this == &other) return *this;
    records = other.records;
    records.pOwner = this;
    nLastFrame = other.nLastFrame;
    nXmitRate = other.nXmitRate;
    nASAPBacklog = other.nASAPBacklog;
    nALAPBacklog = other.nALAPBacklog;
    nPeakBufferBits = other.nPeakBufferBits;
    rFrameDuration = other.rFrameDuration;
    bMultiRecFrames = other.bMultiRecFrames;
    nFixedBitsPerFrame = other.nFixedBitsPerFrame;
    nState = other.nState;
    nStartFrame = other.nStartFrame;
    nRegionFirst = other.nRegionFirst;
    nRegionLast = other.nRegionLast;
    nMaxSchedDelay = other.nMaxSchedDelay;
    // The trace file stays this object's own.
    return *this;
}

// Allocates and turns the unsmoothed state on only while no record storage is held. Calling it
// again therefore changes neither the records nor a state that was switched off since.
bool CPBRBuffer::Init() {
    if (records.pRecords == nullptr) {
        records.realloc(1000000);
        SetBufferState(PBR_STATE_UNSMOOTHED, true);
    }
    return true;
}

void CPBRBuffer::ClearData() {
    records.ClearData();
    nLastFrame = 0;
    nXmitRate = 0;
    nASAPBacklog = 0;
    nALAPBacklog = 0;
    nPeakBufferBits = 0;
    rFrameDuration = 0.0;
    bMultiRecFrames = false;
    nFixedBitsPerFrame = 0;
    // Only the two schedule bits are dropped; the other state bits survive, unlike in empty(),
    // which zeroes the whole state.
    nState &= ~(unsigned)(PBR_STATE_SCHEDULED | PBR_STATE_PERIODS_VALID);
    nStartFrame = 0;
    nRegionFirst = 0;
    nRegionLast = 0;
    nMaxSchedDelay = 0;
}

void CPBRBuffer::empty() {
    ClearData();
    records.FreeData();
    nState = 0;
}

namespace {

// Matches exactly one flag at a time. A mask of two flags joined together equals no case, so
// SetBufferState ignores it and GetBufferState answers false; this is why ResetBufferSchedState
// makes two calls.
bool IsStateBit(unsigned bit) {
    switch (bit) {
    case PBR_STATE_SCHEDULED:
    case PBR_STATE_PERIODS_VALID:
    case PBR_STATE_OWN_BUFSIZE:
    case PBR_STATE_UNSMOOTHED:
    case PBR_STATE_REGION:
    case PBR_STATE_NAV_STORED:
        return true;
    default:
        return false;
    }
}

} // namespace

void CPBRBuffer::SetBufferState(unsigned bit, bool on) {
    if (!IsStateBit(bit)) return;
    if (on)
        nState |= bit;
    else
        nState &= ~bit;
}

bool CPBRBuffer::GetBufferState(unsigned bit) const {
    return IsStateBit(bit) && (nState & bit) != 0;
}

void CPBRBuffer::ResetBufferSchedState() {
    SetBufferState(PBR_STATE_SCHEDULED, false);
    SetBufferState(PBR_STATE_PERIODS_VALID, false);
}

bool CPBRBuffer::RegionStartsAtNonZero() const {
    return GetBufferState(PBR_STATE_REGION) && nRegionFirst != 0;
}

// Gives a half-open range of records, b included and n excluded. With 100 records and a region of
// 10 to 19, b is 10 and n is 20. A region that starts at 0 takes its beginning from nStartFrame
// instead.
void CPBRBuffer::XmitRange(int& b, int& n) const {
    bool region = GetBufferState(PBR_STATE_REGION);
    b = RegionStartsAtNonZero() ? nRegionFirst : nStartFrame;
    n = region ? nRegionLast + 1 : records.nNumRecords;
    // A region or start frame outside the records never leads past them.
    b = std::max(b, 0);
    n = std::min(n, records.nNumRecords);
}

// ---------------------------------------------------------------------------------------------
// Frame counts

int CPBRBuffer::GetNumFrames(bool all) {
    int count = records.nNumRecords;
    if (count <= 0) return 0;
    if (GetBufferState(PBR_STATE_REGION)) {
        int first = std::clamp(nRegionFirst, 0, count - 1);
        int last = std::clamp(nRegionLast, 0, count - 1);
        return records[last].nFrame - records[first].nFrame + 1;
    }
    if (all) {
        int v = records[count - 1].nFrame;
        // The count is the last frame number plus one, so 99 gives 100, while a last frame number
        // of 0 gives 0.
        return v <= 0 ? v : v + 1;
    }
    EstablishLastFrame();
    int v = records[std::clamp(nLastFrame, 0, count - 1)].nFrame;
    return v == 0 ? 0 : v + 1;
}

// ---------------------------------------------------------------------------------------------
// Schedules

void CPBRBuffer::SendInOwnPeriod(int i) {
    // Replaces whatever the record held from an earlier pass: all its bits go out at once and
    // nothing is left waiting. The peak is only raised here, so it must have been reset at the
    // start of the pass.
    CPBRData& r = records[i];
    r.nXmitBits = r.nVBRBits;
    r.nBufferBits = 0;
    nPeakBufferBits = std::max<int64_t>(nPeakBufferBits, r.nVBRBits);
}

bool CPBRBuffer::FitsOwnSlot(int i, int32_t reserved) const {
    const CPBRData& r = records[i];
    return (int64_t)r.nVBRBits <= r.Slot(nXmitRate, rFrameDuration, reserved);
}

// Returns false when the bits can't be placed, and the records may then be partly rewritten.
// Latency is taken before the range is set up, since it later decides whether the first smoothed
// frame may carry a backlog.
bool CPBRBuffer::ScheduleALAP(bool withReserved) {
    int count = records.nNumRecords;
    if (count <= 0) return false;

    int latency = GetNumFrames(true) - GetNumFrames(false);
    nASAPBacklog = 0;
    nALAPBacklog = 0;
    nPeakBufferBits = 0;
    int32_t reserved = withReserved ? nFixedBitsPerFrame : 0;
    if (pDebugFile) {
        std::fprintf(pDebugFile, "frame\tBuffer\tDecoded\tXmited\n");
        g_sfReport.Say("frame\tBuffer\tDecoded\tXmited\n");
    }

    // Range of the pass.
    bool region = GetBufferState(PBR_STATE_REGION);
    bool firstFromRegion = false;
    int first = 0;
    // A region beyond the start frame begins one record early: a region from 10 with start frame 0
    // makes first 9. That record is part of the pass, and firstFromRegion later keeps the frames
    // before it untouched.
    if (region && nRegionFirst - 1 >= nStartFrame) {
        first = nRegionFirst - 1;
        firstFromRegion = true;
    }
    if (first < nStartFrame) first += nStartFrame;
    int last = region ? nRegionLast : count - 1;
    first = std::max(first, 0);
    last = std::min(last, count - 1);
    bool unsmoothed = GetBufferState(PBR_STATE_UNSMOOTHED);
    // Unsmoothed leaves two frames at either end out of the smoothing. A range of 0 to 9 smooths 2
    // to 7, and a range of 0 to 3 gives 2 and 1, which leaves nothing to smooth.
    int sFirst = unsmoothed ? first + 2 : first;
    int sLast = unsmoothed ? last - 2 : last;

    if (sFirst > sLast) {
        // Nothing to smooth: every frame of the range goes in its own period and must fit it.
        bool ok = true;
        // The loop goes on after a frame that doesn't fit, so that each record of the range still
        // gets its values.
        for (int i = first; i <= last; i++) {
            SendInOwnPeriod(i);
            if (!FitsOwnSlot(i, reserved)) ok = false;
        }
        return ok;
    }

    // Backwards over the smoothed range: every bit is sent as late as possible.
    for (int i = sLast; i >= sFirst; i--) {
        // nALAPBacklog is carried from each frame to the one before it, so the order must stay
        // descending. The peak counts what is sent in the period together with what still waits.
        CPBRData& r = records[i];
        if (pDebugFile) {
            std::fprintf(pDebugFile, "%d \t%lld \t%d", i, (long long)nALAPBacklog, r.nVBRBits);
            g_sfReport.Say("%d \t%lld \t%d", i, (long long)nALAPBacklog, r.nVBRBits);
        }
        int64_t sent = r.ScheduleALAP(nXmitRate, nALAPBacklog, r.nVBRBits, reserved);
        nPeakBufferBits = std::max(nPeakBufferBits, sent + nALAPBacklog);
        if (pDebugFile) {
            std::fprintf(pDebugFile, " \t%lld\n", (long long)sent);
            g_sfReport.Say(" \t%lld\n", (long long)sent);
        }
    }

    // Without latency frames the first frame of the smoothed range must be sent alone in its own
    // period: nothing of a later frame may have to go there, even when it would fit. No period
    // before it takes part in the schedule, so a backlog left there would be bits never sent;
    // the pass sends every bit of every frame or the schedule is refused.
    if (latency == 0) {
        const CPBRData& r = records[sFirst];
        if (r.nBufferBits != 0 || r.nXmitBits != r.nVBRBits) return false;
    }

    if (unsmoothed) {
        // The edge frames bypass the backlog, so each must fit its own period by itself; the first
        // that doesn't refuses the schedule.
        const int edges[4] = {first, first + 1, last - 1, last};
        for (int k = 0; k < 4; k++) {
            int i = edges[k];
            if (i < first || i > last || (i >= sFirst && i <= sLast)) continue;
            SendInOwnPeriod(i);
            if (!FitsOwnSlot(i, reserved)) return false;
        }
    }

    if (region && firstFromRegion) return true;

    bool ok = true;
    // Frames ahead of the start frame take no part in the smoothing. They are limited to 262143
    // bits each instead of being compared with the slot, and one that exceeds this makes the
    // result false without stopping the loop.
    int upto = std::min(nStartFrame, count);
    for (int i = 0; i < upto; i++) {
        SendInOwnPeriod(i);
        if (records[i].nVBRBits > 0x3FFFF) ok = false;
    }
    return ok;
}

void CPBRBuffer::ScheduleASAP(bool withReserved) {
    nASAPBacklog = 0;
    int32_t reserved = withReserved ? nFixedBitsPerFrame : 0;
    // Must come before the count is read, so that latency frames of an earlier pass aren't taken
    // for frames of the stream.
    if (nLastFrame > 0) records.ResetExtraLatencyFrames(nLastFrame);
    int count = records.nNumRecords;
    if (count <= 0) return;
    // Set before any latency frame is appended; the difference between the two frame counts
    // depends on it.
    nLastFrame = count - 1;
    if (pDebugFile) {
        std::fprintf(pDebugFile, "frame\tEncoded\tBuffer\n");
        g_sfReport.Say("frame\tEncoded\tBuffer\n");
    }

    bool firstLeftBacklog = false;
    for (int i = 0; i < count; i++) {
        CPBRData& r = records[i];
        r.ScheduleASAP(nXmitRate, reserved, nASAPBacklog);
        if (i == 0) firstLeftBacklog = nASAPBacklog > 0;
        if (pDebugFile) std::fprintf(pDebugFile, "%d \t%d \t%lld\n", i, r.nVBRBits, (long long)nASAPBacklog);
    }

    auto appendLatencyFrame = [this]() {
        CPBRData latencyFrame(0, rFrameDuration);
        // Numbering continues from the last record, because GetNumFrames derives its count from
        // that number.
        latencyFrame.nFrame = records[records.nNumRecords - 1].nFrame + 1;
        records += latencyFrame;
        return records.nNumRecords - 1;
    };
    // The first frame overran its own period although the backlog was drained later. One empty
    // latency frame makes the latency non-zero, so ScheduleALAP doesn't apply its test for a first
    // frame sent alone.
    if (nASAPBacklog <= 0 && firstLeftBacklog) appendLatencyFrame();
    // A latency frame that carries nothing (rate or frame duration of 0) would never drain the
    // backlog: stop instead of appending frames without end.
    CPBRData probe(0, rFrameDuration);
    if (probe.Slot(nXmitRate, rFrameDuration, reserved) <= 0) return;
    // Each round adds a frame without bits of its own, whose slot serves the backlog only. If 2500
    // bits are left and a slot takes 1000, three frames are added.
    while (nASAPBacklog > 0) {
        int i = appendLatencyFrame();
        CPBRData& r = records[i];
        r.ScheduleASAP(nXmitRate, reserved, nASAPBacklog);
        if (pDebugFile) std::fprintf(pDebugFile, "%d \t%d \t%lld\n", i, r.nVBRBits, (long long)nASAPBacklog);
    }
}

// Without checkDelay the periods are left to the first query, and nMaxSchedDelay keeps its former
// value. With it, a largest delay of 31 passes and 32 returns false, but the schedule then stays
// marked as present and can still be queried.
bool CPBRBuffer::ScheduleBuffer(int rate, bool withReserved, bool checkDelay) {
    SetBufferState(PBR_STATE_SCHEDULED, true);
    SetBufferState(PBR_STATE_PERIODS_VALID, false);
    nXmitRate = rate;
    if (!ScheduleALAP(withReserved)) {
        SetBufferState(PBR_STATE_SCHEDULED, false);
        return false;
    }
    if (!checkDelay) return true;
    UpdateFrameTransmitSchedule();
    nMaxSchedDelay = GetMaxSchedFrmDelay();
    return nMaxSchedDelay < 32;
}

bool CPBRBuffer::UpdateFrameTransmitSchedule() {
    if (!GetBufferState(PBR_STATE_SCHEDULED)) return false;
    records.UpdateFrameTransmitSchedule();
    SetBufferState(PBR_STATE_PERIODS_VALID, true);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Transmit periods

void CPBRBuffer::EstablishLastFrame() {
    // The last frame of the stream proper is taken when first needed (a region leaves it unset
    // in GetNumFrames).
    if (nLastFrame == 0) nLastFrame = std::max(records.nNumRecords - 1, 0);
}

// Gate for the period queries: fails without a schedule and otherwise computes stale periods on
// demand.
bool CPBRBuffer::PeriodsOfSchedule() {
    if (!GetBufferState(PBR_STATE_SCHEDULED)) return false;
    if (!GetBufferState(PBR_STATE_PERIODS_VALID)) UpdateFrameTransmitSchedule();
    return true;
}

// Each frame is decoded later than its own number by the latency: frame 10 with 3 latency frames
// gives period 13. The 0 returned for a missing schedule or a frame past the last one looks the
// same as a real period 0.
int CPBRBuffer::GetDecodeSchedule(int frame) {
    if (!PeriodsOfSchedule()) return 0;
    int latency = GetNumFrames(true) - GetNumFrames(false);
    EstablishLastFrame();
    if (frame > nLastFrame) return 0;
    return frame + latency;
}

void CPBRBuffer::GetTransmitSchedule(int frame, int& start, int& end) {
    start = 0;
    end = 0;
    if (!PeriodsOfSchedule()) return;
    EstablishLastFrame();
    if (frame > nLastFrame) return;
    records.GetFrameTransmitSchedule(frame, start, end);
}

// Counts periods from the first bit sent to decoding. Frame 10 decoded in period 13 and sent from
// period 8 on gives 5.
int CPBRBuffer::GetScheduleXmitDecodeLatency(int frame) {
    int start, end;
    GetTransmitSchedule(frame, start, end);
    return GetDecodeSchedule(frame) - start;
}

// Finds the run of neighbouring frames whose send periods include the given one. If frame 4 is
// sent in periods 3 to 5 and frame 5 in period 5, period 5 gives 4 and 5. A hint only shortens the
// search, but it must not lie past the first frame wanted: a hint of 5 here would give 5 as the
// first.
bool CPBRBuffer::GetFrmsXmittedDuringFrmIndex(int period, int& first, int& last, int hint) {
    first = -1;
    last = -1;
    if (!PeriodsOfSchedule()) return false;
    if (GetBufferState(PBR_STATE_REGION) && (period < nRegionFirst || period > nRegionLast)) return false;
    int b, n;
    XmitRange(b, n);
    auto holds = [&](int i) {
        return records[i].nXmitStartFrm <= period && period <= records[i].nXmitEndFrm;
    };
    // Start periods rise with the frame number, so a scan stops at the first frame that starts
    // after the period.
    auto scan = [&](int from) {
        for (int i = from; i < n; i++) {
            if (holds(i)) return i;
            if (records[i].nXmitStartFrm > period) break;
        }
        return -1;
    };
    int from = std::max(hint, b);
    int found = scan(from);
    // A hint too far ahead finds nothing, so the search is repeated from the beginning of the
    // range.
    if (found < 0 && from != b) found = scan(b);
    if (found < 0) return false;
    int end = found;
    while (end + 1 < n && holds(end + 1))
        end++;
    first = found;
    last = end;
    return true;
}

int CPBRBuffer::GetMaxSchedFrmDelay() {
    if (!PeriodsOfSchedule()) return 0;
    int b, n;
    XmitRange(b, n);
    int largest = 0;
    // No frame has index -1, so the first period found counts its first frame as new.
    int prevLast = -1;
    for (int p = b; p < n; p++) {
        int first, last;
        if (!GetFrmsXmittedDuringFrmIndex(p, first, last, prevLast)) continue;
        int delay;
        // A first frame equal to prevLast is still being sent from an earlier period and was dealt
        // with there. The next one, prevLast + 1, is measured instead, if this period has one.
        if (first != prevLast)
            delay = GetScheduleXmitDecodeLatency(first);
        else if (last > first)
            delay = GetScheduleXmitDecodeLatency(prevLast + 1);
        else
            delay = 0;
        largest = std::max(largest, delay);
        prevLast = last;
    }
    return largest;
}
