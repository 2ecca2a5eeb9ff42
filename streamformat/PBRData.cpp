/*
 * Turns the variable-rate bits of a stream's frames into amounts sent per frame period, then
 * answers questions about rate, buffer fill and transmit periods from them. Records are appended
 * in frame order; a scheduling step writes the bits sent, and in the late schedule the backlog
 * too; the transmit-period passes then compare running sums of sent and encoded bits. The queries
 * read these results through a frame lookup that relies on the frame order and a small cache. An
 * owner, when set, supplies the frame range and the treatment of its edges.
 */
#include "streamformat/PBRData.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "streamformat/PBRBuffer.h"
#include "streamformat/SfReport.h"

// ---------------------------------------------------------------------------------------------
// CPBRData

CPBRData::CPBRData(int32_t vbrBits, double frameDuration) {
    // The frame number stays 0 here, so whoever builds the record sets it before appending.
    empty();
    nVBRBits = vbrBits;
    rFrameDuration = frameDuration;
}

// The navigation fields use -1 for unset because 0 is a valid period and frame number.
void CPBRData::empty() {
    nFrame = 0;
    nVBRBits = 0;
    nXmitBits = 0;
    nBufferBits = 0;
    nXmitStartFrm = 0;
    nXmitEndFrm = 0;
    nCBRBits = 0;
    rFrameDuration = 0.0;
    nNavXmitEnd = -1;
    nNavLastXmitFrame = -1;
    nNavVBRLeftOver = 0;
    nSubStrmPos = 0;
    nXLLOffset = 0;
}

// At 1,000,000 bit/s and 0.01 s the period holds 10000 bits; with 100 reserved and no
// constant-rate bits, 9900 remain and the slot is 9888, that is 309 words of 32 bits. Clearing the
// low five bits rounds towards minus infinity, so a negative remainder moves further from zero.
int64_t CPBRData::Slot(int32_t rate, double duration, int32_t reserved) const {
    double bits = std::trunc((double)rate * duration);
    int64_t periodBits = 0;
    // Converting an infinite, NaN or oversized double to an integer is undefined, so the value is
    // tested and clamped first; a non-finite product counts as an empty period.
    if (std::isfinite(bits)) periodBits = (int64_t)std::clamp(bits, (double)INT32_MIN, (double)INT32_MAX);
    int64_t slot = periodBits - reserved - nCBRBits;
    return slot & ~(int64_t)31;
}

// The bits come in as an argument instead of from nVBRBits, so the caller decides which frame's
// bits this period carries. With a slot of 9888, 12000 new bits and a backlog of 500, the step
// sends 9888 and hands 2612 on to the next call through the reference.
int64_t CPBRData::ScheduleALAP(int32_t rate, int64_t& backlog, int32_t vbrBits, int32_t reserved) {
    int64_t slot = Slot(rate, rFrameDuration, reserved);
    int64_t total = (int64_t)vbrBits + backlog;
    int64_t sent = std::min(slot, total);
    backlog = total - sent;
    nXmitBits = (int32_t)sent;
    nBufferBits = backlog;
    return sent;
}

// Unlike the late step, this one takes the record's own bits and leaves nBufferBits as it was, so
// buffer figures still come from the last late schedule.
int64_t CPBRData::ScheduleASAP(int32_t rate, int32_t reserved, int64_t& backlog) {
    int64_t slot = Slot(rate, rFrameDuration, reserved);
    backlog += nVBRBits;
    int64_t sent = std::min(slot, backlog);
    backlog -= sent;
    nXmitBits = (int32_t)sent;
    if (backlog < 0) g_sfReport.Say("Got Error\n");
    return sent;
}

// ---------------------------------------------------------------------------------------------
// CPBRDataA storage

namespace {

// Zero-filled storage for n records. Large blocks come straight from the system as untouched
// zero pages, so reserved but unused records cost no memory.
CPBRData* AllocRecords(int n) {
    // No constructor runs on this storage: spare records are all zero, without the -1 markers, and
    // must be assigned before they are read. The block is released with std::free, and an empty
    // request yields null, which free accepts.
    if (n <= 0) return nullptr;
    void* p = std::calloc((size_t)n, sizeof(CPBRData));
    if (!p) throw std::bad_alloc();
    return static_cast<CPBRData*>(p);
}

} // namespace

CPBRDataA::CPBRDataA(int n)
    : pRecords(AllocRecords(n)), nNumRecords(0), nMaxRecords(n > 0 ? n : 0), pOwner(nullptr),
      nLastFoundIndex(-1), nLastFoundFrame(-1) {}

// The members start out empty because CopyFrom frees the current block. The copy has no owner, so
// its transmit range is its whole array.
CPBRDataA::CPBRDataA(const CPBRDataA& other)
    : pRecords(nullptr), nNumRecords(0), nMaxRecords(0), pOwner(nullptr), nLastFoundIndex(-1),
      nLastFoundFrame(-1) {
    CopyFrom(other);
}

// The target keeps its own owner. Assigning an array to itself returns early, which also keeps its
// spare capacity.
CPBRDataA& CPBRDataA::operator=(const CPBRDataA& other) {
    if (this != &other) CopyFrom(other);
    return *this;
}

CPBRDataA::~CPBRDataA() {
    std::free(pRecords);
}

// The new block is allocated before the old one is freed, so a failed allocation leaves the target
// unchanged. Capacity shrinks to the record count, and the cached position stays valid because the
// indices are the same.
void CPBRDataA::CopyFrom(const CPBRDataA& other) {
    CPBRData* p = AllocRecords(other.nNumRecords);
    if (other.nNumRecords > 0) std::memcpy(p, other.pRecords, sizeof(CPBRData) * (size_t)other.nNumRecords);
    std::free(pRecords);
    pRecords = p;
    nNumRecords = other.nNumRecords;
    nMaxRecords = other.nNumRecords;
    nLastFoundIndex = other.nLastFoundIndex;
    nLastFoundFrame = other.nLastFoundFrame;
}

void CPBRDataA::FreeData() {
    std::free(pRecords);
    pRecords = nullptr;
    nNumRecords = 0;
    nMaxRecords = 0;
    nLastFoundIndex = -1;
    nLastFoundFrame = -1;
}

// Only grows, or reallocates at equal size; a smaller request is ignored. The records move, so
// pointers and references into the old block become invalid.
void CPBRDataA::realloc(int n) {
    if (n < nMaxRecords || n <= 0) return;
    CPBRData* p = AllocRecords(n);
    if (nNumRecords > 0) std::memcpy(p, pRecords, sizeof(CPBRData) * (size_t)nNumRecords);
    std::free(pRecords);
    pRecords = p;
    nMaxRecords = n;
}

CPBRDataA& CPBRDataA::operator+=(const CPBRData& rec) {
    if (nNumRecords >= nMaxRecords) {
        // Keeps the sum on the next line within int. The large fixed step makes reallocation rare,
        // and unused zero pages cost little.
        if (nNumRecords > INT_MAX - 200001) throw std::bad_alloc();
        realloc(nNumRecords + 200001);
    }
    pRecords[nNumRecords++] = rec;
    return *this;
}

// Frame numbers are copied unchanged, so the appended records must continue the frame order for
// lookups to work.
CPBRDataA& CPBRDataA::operator+=(const CPBRDataA& other) {
    if (other.nNumRecords <= 0) return *this;
    if (nNumRecords > INT_MAX - 200000 - other.nNumRecords) throw std::bad_alloc();
    int needed = nNumRecords + other.nNumRecords;
    if (needed > nMaxRecords) realloc(needed + 200000);
    // The source may be this array itself: its count is read before the copy.
    std::memmove(pRecords + nNumRecords, other.pRecords, sizeof(CPBRData) * (size_t)other.nNumRecords);
    nNumRecords = needed;
    return *this;
}

CPBRDataA CPBRDataA::operator+(const CPBRData& rec) const {
    CPBRDataA sum(*this);
    sum += rec;
    return sum;
}

CPBRDataA CPBRDataA::operator+(const CPBRDataA& other) const {
    CPBRDataA sum(*this);
    sum += other;
    return sum;
}

// Indices are record positions, not frame numbers, and a last of -1 removes just one record.
// Removing 2 to 4 out of 10 keeps 7, with old records 5 to 9 now at 2 to 6. Frame numbers are not
// renumbered, so position and frame number may differ afterwards.
bool CPBRDataA::remove(int first, int last) {
    if (last == -1) last = first;
    if (last < first || first < 0 || last >= nNumRecords) return false;
    int keep = nNumRecords - (last - first + 1);
    CPBRData* p = AllocRecords(keep);
    if (first > 0) std::memcpy(p, pRecords, sizeof(CPBRData) * (size_t)first);
    if (last + 1 < nNumRecords)
        std::memcpy(p + first, pRecords + last + 1, sizeof(CPBRData) * (size_t)(nNumRecords - last - 1));
    std::free(pRecords);
    pRecords = p;
    nNumRecords = keep;
    nMaxRecords = keep;
    // Records behind the gap have shifted, so a cached index could point at another frame.
    nLastFoundIndex = -1;
    nLastFoundFrame = -1;
    return true;
}

// Keeps the storage, so a refill up to the same count needs no allocation; FreeData gives it back.
void CPBRDataA::ClearData() {
    for (int i = 0; i < nNumRecords; i++)
        pRecords[i].empty();
    nNumRecords = 0;
    nLastFoundIndex = -1;
    nLastFoundFrame = -1;
}

// Keeps records 0 to last, so -1 drops them all. The cache is reset only when it points into the
// dropped tail.
void CPBRDataA::ResetExtraLatencyFrames(int last) {
    if (last < -1 || last + 1 >= nNumRecords) return;
    for (int i = last + 1; i < nNumRecords; i++)
        pRecords[i].empty();
    nNumRecords = last + 1;
    if (nLastFoundIndex > last) {
        nLastFoundIndex = -1;
        nLastFoundFrame = -1;
    }
}

// ---------------------------------------------------------------------------------------------
// Searches

bool CPBRDataA::index(int frame, int& first, int& last, int hint) const {
    first = -1;
    last = -1;
    int i = hint < 0 ? 0 : hint;
    while (i < nNumRecords && pRecords[i].nFrame < frame)
        i++;
    if (i >= nNumRecords || pRecords[i].nFrame != frame) return false;
    first = i;
    while (i + 1 < nNumRecords && pRecords[i + 1].nFrame == frame)
        i++;
    last = i;
    return true;
}

// Caching the last hit lets queries in rising frame order continue where the previous one ended
// instead of rescanning from the start. A failed search leaves the cache alone.
bool CPBRDataA::FindRun(int frame, int& first, int& last) {
    first = -1;
    last = -1;
    if (nNumRecords <= 0 || frame < pRecords[0].nFrame || frame > pRecords[nNumRecords - 1].nFrame)
        return false;
    int hint = (nLastFoundFrame >= 0 && nLastFoundFrame <= frame && nLastFoundIndex < nNumRecords)
                   ? nLastFoundIndex
                   : 0;
    // Records are in frame order and the cache holds the first record of its frame, so a frame at
    // or after the cached one never lies before the cached record.
    if (!index(frame, first, last, hint)) return false;
    nLastFoundIndex = first;
    nLastFoundFrame = frame;
    return true;
}

int CPBRDataA::FindRecord(int frame) {
    if (nNumRecords <= 0 || frame < pRecords[0].nFrame || frame > pRecords[nNumRecords - 1].nFrame) return -1;
    // With one record per frame from 0 on, position equals frame number and no scan is needed;
    // this path does not touch the cache.
    if (frame >= 0 && frame < nNumRecords && pRecords[frame].nFrame == frame) return frame;
    int first, last;
    return FindRun(frame, first, last) ? first : -1;
}

// ---------------------------------------------------------------------------------------------
// Transmit periods

void CPBRDataA::GetFrameTransmitSchedule(int frame, int& start, int& end) {
    start = 0;
    end = 0;
    if (frame < 0 || frame >= nNumRecords) return;
    int i = FindRecord(frame);
    if (i < 0) return;
    start = pRecords[i].nXmitStartFrm;
    end = pRecords[i].nXmitEndFrm;
}

void CPBRDataA::XmitRange(int& b, int& n, bool& unsmoothedEdges) const {
    if (pOwner) {
        pOwner->XmitRange(b, n);
        unsmoothedEdges = pOwner->GetBufferState(PBR_STATE_UNSMOOTHED);
    } else {
        b = 0;
        n = nNumRecords;
        unsmoothedEdges = false;
    }
}

// Needs nXmitBits from a finished schedule. The two passes write separate fields and do not depend
// on each other.
void CPBRDataA::UpdateFrameTransmitSchedule() {
    UpdateStartFrameTransmitSchedule();
    UpdateEndFrameTransmitSchedule();
}

namespace {

// Frames sent in their own periods: those before the stream proper and, with unsmoothed edges,
// the two first and two last frames of the range.
template <typename Set> void MarkOwnPeriodFrames(CPBRDataA& a, int b, int n, bool unsmoothed, Set set) {
    // Record index and period number are the same thing here. For b = 0 and n = 10 with unsmoothed
    // edges, frames 0, 1, 8 and 9 are marked; in short ranges both ends may mark a frame twice
    // with the same value.
    const CPBRBuffer* owner = a.pOwner;
    bool regionFromNonZero = owner && owner->GetBufferState(PBR_STATE_REGION) && owner->nRegionFirst != 0;
    if (owner && !regionFromNonZero) {
        int upto = std::min(owner->nStartFrame, a.nNumRecords);
        for (int i = 0; i < upto; i++)
            set(a[i], i);
    }
    if (unsmoothed) {
        for (int i = b; i < b + 2 && i < n; i++)
            if (i >= 0) set(a[i], i);
        if (n >= 3)
            for (int i = n - 2; i < n; i++)
                if (i >= 0) set(a[i], i);
    }
}

} // namespace

template <typename Pass, typename Set> void CPBRDataA::TransmitPeriodPass(Pass pass, Set set) {
    int b, n;
    bool unsmoothed;
    XmitRange(b, n, unsmoothed);
    // With unsmoothed edges the two first and two last frames are left to MarkOwnPeriodFrames.
    const int sb = unsmoothed ? b + 2 : b;
    const int sn = unsmoothed ? n - 2 : n;
    // An empty inner range skips the pass, which reads record b at once, but the edge frames are
    // still marked.
    if (sb >= 0 && sb <= sn - 1) pass(sb, sn);
    MarkOwnPeriodFrames(*this, b, n, unsmoothed, set);
}

// For frames of 1000, 3000 and 500 bits with 1500 sent per period, the starts are 0, 0 and 2. The
// comparison is strict: when the sums are equal, the period has finished the frame exactly and the
// next frame's first bit goes later.
void CPBRDataA::UpdateStartFrameTransmitSchedule() {
    TransmitPeriodPass(
        [this](int b, int n) {
            // Bits sent through period j (S) poured into the frames in order; E = bits of the
            // frames up to the one in progress. The next frame starts in period j once S exceeds E.
            int f = b;
            pRecords[b].nXmitStartFrm = b;
            int64_t encoded = pRecords[b].nVBRBits;
            int64_t sent = 0;
            for (int j = b; j <= n - 1; j++) {
                sent += pRecords[j].nXmitBits;
                while (sent > encoded && f < n - 1) {
                    f++;
                    pRecords[f].nXmitStartFrm = j;
                    encoded += pRecords[f].nVBRBits;
                }
            }
        },
        [](CPBRData& r, int i) { r.nXmitStartFrm = i; });
}

// With the same 1000, 3000 and 500 bits and 1500 per period, the ends are 0, 2 and 2. Equality
// counts here, since a frame is complete once its last bit is sent. Frames the pass does not reach
// keep their earlier end value.
void CPBRDataA::UpdateEndFrameTransmitSchedule() {
    TransmitPeriodPass(
        [this](int b, int n) {
            // A frame ends in the first period whose running sum of sent bits covers the running
            // sum of the frame bits up to it. A frame without variable-rate bits ends the pass.
            int f = b;
            int64_t encoded = pRecords[b].nVBRBits;
            int64_t sent = 0;
            bool stop = false;
            for (int j = b; j <= n - 1 && !stop && f <= n - 1; j++) {
                sent += pRecords[j].nXmitBits;
                while (f <= n - 1) {
                    if (pRecords[f].nVBRBits == 0) {
                        stop = true;
                        break;
                    }
                    if (sent < encoded) break;
                    pRecords[f].nXmitEndFrm = j;
                    f++;
                    if (f <= n - 1) encoded += pRecords[f].nVBRBits;
                }
            }
        },
        [](CPBRData& r, int i) { r.nXmitEndFrm = i; });
}

// ---------------------------------------------------------------------------------------------
// Per-frame queries

int CPBRDataA::PerFrameRate(int frame, int mode, double frameDuration, int32_t reserved, bool multi,
                            bool xmit) {
    if (mode != 0 && mode != 1) return 0;
    // Frames ahead of the stream proper report the rate of its first frame.
    if (pOwner && frame < pOwner->nStartFrame) frame = pOwner->nStartFrame;
    if (!(frameDuration > 0.0)) return 0;
    int64_t bits = 0;
    if (!multi) {
        int i = FindRecord(frame);
        if (i < 0) return 0;
        bits = xmit ? pRecords[i].GetBitsXmit(true) : pRecords[i].GetBitsEncoded(true);
    } else {
        // Several records of one frame: mode 0 sums them, mode 1 takes the largest.
        int first, last;
        if (!FindRun(frame, first, last)) return 0;
        for (int i = first; i <= last; i++) {
            int64_t v = xmit ? pRecords[i].GetBitsXmit(true) : pRecords[i].GetBitsEncoded(true);
            bits = mode == 0 ? bits + v : std::max(bits, v);
        }
    }
    // Reserved bits are added once per frame, not per record. Records of 4000 and 6000 bits over
    // 0.5 s give 20000 bit/s in mode 0 and 12000 in mode 1. The result saturates because an
    // out-of-range conversion to int is undefined.
    double rate = std::trunc((double)((int64_t)reserved + bits) / frameDuration);
    if (!(rate < (double)INT_MAX)) return INT_MAX;
    if (!(rate > (double)INT_MIN)) return INT_MIN;
    return (int)rate;
}

// Uses the encoded bits, as if the frame had to leave within its own period.
int CPBRDataA::GetPeakBitRateWithOutBuffer(int frame, int mode, int, double frameDuration, int32_t reserved,
                                           bool multi) {
    return PerFrameRate(frame, mode, frameDuration, reserved, multi, false);
}

// Uses the bits the schedule sent in the frame's period, so a schedule must have run first.
int CPBRDataA::GetPeakBitRateWithBuffer(int frame, int mode, int, double frameDuration, int32_t reserved,
                                        bool multi) {
    return PerFrameRate(frame, mode, frameDuration, reserved, multi, true);
}

// Works in bits. Several records of one frame give their largest backlog, not the sum, because
// each backlog is already a running total and adding them would count waiting bits repeatedly.
int CPBRDataA::GetPeakDecBufferSize(int frame, bool multi) {
    int64_t bits = 0;
    if (!multi) {
        int i = FindRecord(frame);
        if (i < 0) return 0;
        bits = pRecords[i].nBufferBits;
    } else {
        int first, last;
        if (!FindRun(frame, first, last)) return 0;
        for (int i = first; i <= last; i++)
            bits = std::max(bits, pRecords[i].nBufferBits);
    }
    if (bits <= 0) return 0;
    return (int)std::min<int64_t>(bits, INT_MAX);
}

// ---------------------------------------------------------------------------------------------
// Debug dumps

void CPBRDataA::WriteDebugSchedule() {
    FILE* f = std::fopen("sched.dat", "w");
    if (!f) return;
    std::fprintf(f, "frame\tBuffer\tDecoded\tXmited\tDecBuffer\n");
    long long largest = 0;
    for (int i = 0; i < nNumRecords; i++) {
        const CPBRData& r = pRecords[i];
        long long buffer = (long long)(r.nBufferBits / 8);
        long long sent = r.nXmitBits / 8;
        long long sum = buffer + sent;
        largest = std::max(largest, sum);
        std::fprintf(f, "%d \t%lld \t%d", i, buffer, r.nVBRBits / 8);
        std::fprintf(f, " \t%lld \t%lld\n", sent, sum);
    }
    std::fprintf(f, "\nDecBuffer=%lld\n", largest);
    std::fclose(f);
}

// Dumps the scheduler's input in bits, not bytes, and replaces any earlier dump.
void CPBRDataA::WriteDebugInputData() {
    FILE* f = std::fopen("input.dat", "w");
    if (!f) return;
    std::fprintf(f, "frame\tVBRBits\tSSCBRBits\tXLLOffset\n");
    for (int i = 0; i < nNumRecords; i++) {
        const CPBRData& r = pRecords[i];
        std::fprintf(f, "%d \t%d \t%d \t%u", i, r.nVBRBits, r.nCBRBits, r.nXLLOffset);
        std::fprintf(f, " \t%llu", (unsigned long long)r.nSubStrmPos);
        std::fprintf(f, "\n");
    }
    std::fclose(f);
}
