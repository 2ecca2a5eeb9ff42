// Slots of a peak-bit-rate-controlled output, its time stamps and its access units.
#include "decoder/frontend/internal/PBRSlots.h"

#include <algorithm>
#include <cmath>

namespace {

uint32_t LosslessBytes(CPBRBuffer& buf, int frame) {
    return (uint32_t)(buf.GetBitsEncoded(frame, false) / 8);
}

// XLL sync fields of the slot from the source frames first..last that it carries.
void SyncFields(CPBRBuffer& buf, int first, int last, const CPBRNavState& nav, CPBRSlot& slot) {
    if (first < 0) {
        return; // nothing is sent in this period
    }
    if (first != nav.nNavLastXmitFrm) {
        // A new source frame starts at the slot's first byte.
        slot.bSync = true;
        slot.nDelayFrames = (uint32_t)std::max(0, buf.GetScheduleXmitDecodeLatency(first));
        slot.nSyncOffset = 0;
    } else if (last > first) {
        // The slot finishes frame first, then frame first + 1 starts: the sync point lies after
        // the bytes that finish frame first, and the delay is frame first + 1's.
        slot.bSync = true;
        slot.nDelayFrames = (uint32_t)std::max(0, buf.GetScheduleXmitDecodeLatency(first + 1));
        slot.nSyncOffset = nav.nNavVBRLeftOver;
    }
}

} // namespace

bool PlanPBRSlot(CPBRBuffer& buf, int nFrm, CPBRNavState& nav, CPBRSlot& slot) {
    slot = CPBRSlot{};
    if (!buf.GetBufferState(PBR_STATE_SCHEDULED) || nFrm < 0 || nFrm >= buf.records.nNumRecords) return false;
    int64_t xmit = buf.GetBitsXmit(nFrm, false);
    if (xmit < 0 || xmit % 8 != 0) return false;
    slot.nXLLBytes = (uint32_t)(xmit / 8);

    int first = -1, last = -1;
    bool any = buf.GetFrmsXmittedDuringFrmIndex(nFrm, first, last, nav.nNavXmitEnd);
    if (!any) {
        first = last = -1;
        // Frames before the analysed range (the codec-delay frames) are sent in their own
        // periods, which the search over the range does not see.
        int b = 0, n = 0, start = 0, end = 0;
        buf.XmitRange(b, n);
        if (nFrm < b) {
            buf.GetTransmitSchedule(nFrm, start, end);
            if (start == nFrm && end == nFrm) {
                first = last = nFrm;
                any = true;
            }
        }
    }
    SyncFields(buf, first, last, nav, slot);

    CPBRNavState next = nav;
    uint32_t room = slot.nXLLBytes;
    for (int i = first; any && i <= last; i++) {
        uint32_t size = LosslessBytes(buf, i);
        CPBRSlotPiece piece{i, 0, 0};
        if (i == nav.nNavLastXmitFrm) {
            // The rest of a frame begun in an earlier slot.
            uint32_t left = std::min(next.nNavVBRLeftOver, size);
            piece.nBytes = std::min(left, room);
            piece.nOffset = size - left;
            next.nNavVBRLeftOver = left - piece.nBytes;
        } else {
            piece.nBytes = std::min(size, room);
            next.nNavVBRLeftOver = size - piece.nBytes;
        }
        room -= piece.nBytes;
        if (piece.nBytes > 0) slot.pieces.push_back(piece);
    }
    if (any) {
        next.nNavXmitEnd = last;
        next.nNavLastXmitFrm = last;
    }
    slot.nUnfilled = room;
    nav = next;
    return true;
}

unsigned PBRNominalBufferKB(int64_t peakBufferBits) {
    int64_t kb = peakBufferBits <= 0 ? 0 : (peakBufferBits + 8191) / 8192;
    kb = (kb + 15) / 16 * 16;
    return (unsigned)std::max<int64_t>(kb, 128);
}

uint64_t PBRPresentationTime(int64_t k, double frameDurationSec) {
    if (k <= 0) return 0;
    return (uint64_t)std::floor((double)k * frameDurationSec * 90000.0 + 0.5);
}

bool PBRSplitAccessUnits(unsigned nCore, unsigned nExt, int& nCount, CKTLintA* pSizes) {
    if (pSizes) pSizes->SetSize(0);
    nCount = 0;
    auto add = [&](unsigned n) {
        if (pSizes) *pSizes += (uint32_t)n;
        nCount++;
    };
    if (PBRHasCoreUnit(nCore, nExt)) add(nCore);
    while (nExt > kPBRMaxAccessUnitBytes) {
        add(kPBRMaxAccessUnitBytes);
        nExt -= kPBRMaxAccessUnitBytes;
    }
    if (nExt > 0) add(nExt);
    return true;
}

void CPBRAccessUnits::Reset() {
    nAPAKCount = 0;
    nAPAKIndex = 0;
    naAPAKSizes.SetSize(0);
    nAPAKBufOccupancy = 0;
    nAPAKDrain = 0;
}

void CPBRAccessUnits::StartFrame(unsigned nCore, unsigned nExt) {
    int finished = 0;
    for (int i = 0; i < nAPAKCount && i < naAPAKSizes.nCount; i++)
        finished += (int)naAPAKSizes.pData[i];
    nAPAKBufOccupancy -= nAPAKDrain;
    nAPAKDrain = finished;
    PBRSplitAccessUnits(nCore, nExt, nAPAKCount, &naAPAKSizes);
    nAPAKIndex = 0;
}

bool CPBRAccessUnits::NextUnit(int& nFirst, unsigned& nBytes, unsigned& nOffset, int& nOccupancy) {
    if (!HasUnit()) return false;
    nOffset = 0;
    for (int i = 0; i < nAPAKIndex; i++)
        nOffset += naAPAKSizes.pData[i];
    nBytes = naAPAKSizes.pData[nAPAKIndex];
    nFirst = nAPAKIndex == 0 ? 0 : -1;
    nAPAKBufOccupancy += (int)nBytes;
    nOccupancy = nAPAKBufOccupancy;
    // One drain step per unit: a loop here would empty the previous frame at once.
    int step = std::min(nAPAKDrain, kPBRMaxDrainBytes);
    nAPAKBufOccupancy -= step;
    nAPAKDrain -= step;
    nAPAKIndex++;
    return true;
}
