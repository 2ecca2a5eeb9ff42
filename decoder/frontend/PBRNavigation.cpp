// The walk over a peak-bit-rate-controlled output: one output frame per query, rebuilt from the
// schedule for a lossless container not yet controlled, read as it is (through the frame
// filter) for every other stream; access units of at most 2013 bytes with the modelled buffer
// occupancy; the stream's duration.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/PBRAnalysis.h"

// Hands out the stream one frame or access unit at a time. Loading classifies the stream and, for
// a variable-rate container without its own control, builds a schedule; this predicate then sends
// each query either to the frame rebuilder or to the plain parser. The walk's state is the
// transmit state in m_Nav, the zero-based m_nFrameCount, the count of leading empty frames handed
// out and the access-unit splitter, and it has to be reset together whenever the walk is moved.
// Entry at an arbitrary frame relies on transmit states stored by a full pass over the schedule
// beforehand.
bool CKTLDecLLInputApps::PBRRescheduled() const {
    return IsContainer() && (m_nStreamMode & KTLDEC_SMODE_VBR) != 0 &&
           (m_nStreamMode & KTLDEC_SMODE_PBR_SCHEDULED) == 0 && (m_nStreamMode & KTLDEC_SMODE_MIX_PASS) == 0;
}

double CKTLDecLLInputApps::PBROutputFrameDuration() const {
    if (IsContainer()) return ContainerFrameDuration();
    return pPBRBuffer ? pPBRBuffer->rFrameDuration : 0.0;
}

// Hands out one empty leading frame and fails once all have been given. The time comes from the
// index before it is incremented, so the first one has index 0. The decode time stays 0.
bool CKTLDecLLInputApps::KTLPBR_Create_2FrmCodecDelay(unsigned long long& nPTS, unsigned long long& nDecTS) {
    nPTS = nDecTS = 0;
    if (m_nLeadingHanded >= PBRLeadingEmptyFrames()) return false;
    nPTS = PBRPresentationTime(m_nLeadingHanded, PBROutputFrameDuration());
    ++m_nLeadingHanded;
    return true;
}

// Puts the whole walk back to its start, or to the region's first frame. bKeepAbort leaves a
// pending abort request standing.
bool CKTLDecLLInputApps::PBRRestartWalk(bool bKeepAbort) {
    m_Nav = CPBRNavState{};
    m_nLeadingHanded = 0;
    if (!bKeepAbort) bPBRCtrlAbort = false;
    const bool region = pPBRBuffer && pPBRBuffer->GetBufferState(PBR_STATE_REGION);
    m_nFrameCount = region ? pPBRBuffer->nRegionFirst : 0;
    m_AccessUnits.Reset();
    if (PBRRescheduled()) return true; // rebuilt frames read the file by their own positions
    // Region bounds count from 0 and seeking counts from 1, hence the + 1.
    if (region) return PBRSeekToFrame(m_nFrameCount + 1);
    // Streams read as they are start again at their first frame.
    return KTL_FileSetPos(IsContainer() ? m_nStreamDataStart : 0);
}

// nFrame counts from 1. The first frame is reached by file position alone, so it needs no decoder;
// later ones go through the decoder's seek.
bool CKTLDecLLInputApps::PBRSeekToFrame(int nFrame) {
    if (nFrame <= 1) return KTL_FileSetPos(IsContainer() ? m_nStreamDataStart : 0);
    int target = nFrame;
    return m_pDecStream != nullptr && m_pDecStream->KTLSeekDecoder(1, target);
}

bool CKTLDecLLInputApps::KTLPBR_Init_FrameNavigation() {
    return PBRRestartWalk(false);
}

// A negative start frame counts as no delay.
int CKTLDecLLInputApps::PBRCodecDelayFrames() const {
    return pPBRBuffer ? std::max(pPBRBuffer->nStartFrame, 0) : 0;
}

// Stores the state before planning, because PlanPBRSlot advances nav past frame n; storing
// afterwards would make a later entry at n start one frame too far on. Unfilled bytes are merely
// reported here, while KTLGeneratePBRScheduledFrame refuses such a frame.
bool CKTLDecLLInputApps::KTLGenRanNavPBRScheduledFrame(CPBRBuffer& buf, int n, CPBRNavState& nav) {
    // The walk as it stands before frame n is rebuilt.
    buf.SetNavXmitEnd(n, nav.nNavXmitEnd);
    buf.SetNavLastXmitFrame(n, nav.nNavLastXmitFrm);
    buf.SetNavVBRLeftOverLastXmitFrm(n, nav.nNavVBRLeftOver);
    CPBRSlot slot;
    if (!PlanPBRSlot(buf, n, nav, slot)) return false;
    if (slot.nUnfilled != 0) decreport::SayErr("nBytesVBR  nFrmIndex=%d\n", n);
    return true;
}

// Runs the plan over the schedule once, so that the walk can be entered at any frame of it. It has
// nothing to do when the states are already stored or the frames are not rebuilt.
bool CKTLDecLLInputApps::KTLGenRanNavPBRSchedule() {
    if (!pPBRBuffer) return false;
    CPBRBuffer& buf = *pPBRBuffer;
    if (buf.GetBufferState(PBR_STATE_NAV_STORED) || !PBRRescheduled()) return true;
    if (!buf.GetBufferState(PBR_STATE_SCHEDULED)) return false;
    const bool region = buf.GetBufferState(PBR_STATE_REGION);
    const int first = region ? buf.nRegionFirst : 0;
    const int last = std::min(region ? buf.nRegionLast : buf.nLastFrame, buf.records.nNumRecords - 1);
    CPBRNavState nav;
    // Each frame's state results from the one before, so the pass must start at the first
    // scheduled frame and go in order.
    for (int n = first; n <= last; ++n)
        if (!KTLGenRanNavPBRScheduledFrame(buf, n, nav)) return false;
    m_Nav = CPBRNavState{};
    bPBRCtrlAbort = false;
    // Set after the last frame has succeeded, so a pass that broke off is run again at the next
    // request.
    buf.SetBufferState(PBR_STATE_NAV_STORED, true);
    return true;
}

// Enters the walk at frame nFrame, counted from 1. The stored states are made first, since that
// pass clears m_Nav itself.
bool CKTLDecLLInputApps::KTLPBR_Init_FrameNavigation(unsigned nFrame) {
    if (!pPBRBuffer || !KTLGenRanNavPBRSchedule()) return false;
    CPBRBuffer& buf = *pPBRBuffer;
    m_Nav = CPBRNavState{};
    bPBRCtrlAbort = false;
    m_AccessUnits.Reset();
    m_nLeadingHanded = PBRLeadingEmptyFrames(); // a walk entered at a frame has them behind it
    int frame = int(std::min<unsigned>(nFrame, 0x7fffffff));
    // Numbers within the codec delay lead to the first frame. With a delay of 2, frame 2 gives
    // index 0 and frame 10 gives index 9.
    m_nFrameCount = frame <= PBRCodecDelayFrames() ? 0 : frame - 1;
    // A region confines the entry point. The inner max keeps the upper bound from falling below
    // the lower one, which std::clamp requires.
    if (buf.GetBufferState(PBR_STATE_REGION))
        m_nFrameCount =
            std::clamp(m_nFrameCount, buf.nRegionFirst, std::max(buf.nRegionFirst, buf.nRegionLast));
    if (PBRRescheduled()) {
        if (m_nFrameCount >= buf.records.nNumRecords) return false;
        // The walk as it stood before that frame, stored by the random-access walk.
        m_Nav.nNavXmitEnd = buf.GetNavXmitEnd(m_nFrameCount);
        m_Nav.nNavLastXmitFrm = buf.GetNavLastXmitFrame(m_nFrameCount);
        m_Nav.nNavVBRLeftOver = buf.GetNavVBRLeftOverLastXmitFrm(m_nFrameCount);
        return true;
    }
    return PBRSeekToFrame(m_nFrameCount + 1);
}

// Bounds the walk to frames nFirst..nLast, both included and counted from 1. A first frame within
// the codec delay means the start; a last frame that is not positive or lies within the delay
// means no upper bound. With a delay of 2, 10..20 becomes indices 9..19.
bool CKTLDecLLInputApps::KTLPBR_Set_Schedule_Region(int nFirst, int nLast) {
    if (!pPBRBuffer || m_pDecStream == nullptr) return false;
    CPBRBuffer& buf = *pPBRBuffer;
    // The old region and the stored transmit states belong to the previous schedule. Left set, the
    // second flag would make KTLGenRanNavPBRSchedule skip its pass and hand out stale states.
    buf.SetBufferState(PBR_STATE_REGION, false);
    buf.SetBufferState(PBR_STATE_NAV_STORED, false);
    m_Nav = CPBRNavState{};
    m_AccessUnits.Reset();
    m_nLeadingHanded = 0;
    const int delayFrames = PBRCodecDelayFrames();
    const int f = nFirst > delayFrames ? nFirst - 1 : 0;
    const bool bounded = nLast > 0 && nLast > delayFrames;
    const int l = bounded ? nLast - 1 : std::numeric_limits<int>::max();
    m_nFrameCount = 0;
    const bool vbrContainer = IsContainer() && (m_nStreamMode & KTLDEC_SMODE_VBR) != 0;
    if (!vbrContainer) {
        // Frames read as they are: a region only limits and positions the walk.
        if (m_pDecStream->LossyEngine().GetDecodeMode(KTLDEC_DMODE_LOSSLESS)) return false;
        const CKTLHDAudioPresMetaHdr* pres =
            IsContainer() && m_pHDFile ? std::as_const(*m_pHDFile).GetAudioPresHdr(0) : nullptr;
        // l counts from 0, so in a stream of 100 frames a last frame of 101 gives l = 100 and is
        // past the end. Such a bound is treated as none.
        const bool pastEnd = pres != nullptr && bounded && l >= int(pres->nNumFrames);
        if (f == 0 && (!bounded || pastEnd)) return true;
        buf.nRegionFirst = f;
        buf.nRegionLast = pastEnd ? std::numeric_limits<int>::max() : l;
        buf.SetBufferState(PBR_STATE_REGION, true);
        if (!PBRSeekToFrame(f + 1)) return false;
        m_nFrameCount = f;
        return true;
    }
    const int lastFrame = buf.GetNumFrames(false) - 1;
    if ((m_nStreamMode & KTLDEC_SMODE_PBR_SCHEDULED) != 0) {
        // Already controlled: only the whole stream, possibly without its codec-delay frames.
        if (f > delayFrames || (bounded && l < lastFrame)) return false;
        if (f == 0) return true;
        buf.nRegionFirst = f;
        if (!PBRSeekToFrame(f + 1)) return false;
        m_nFrameCount = f;
        return true;
    }
    // Bounds that take in the whole stream leave the region flag off, and the full stream is
    // scheduled.
    if (f > 0 || (bounded && l < lastFrame)) {
        if (f > lastFrame) {
            decreport::Say("Frame %d is past the last frame of the stream (%d).\n", nFirst, lastFrame + 1);
            return false;
        }
        buf.nRegionFirst = f;
        buf.nRegionLast = std::min(l, lastFrame);
        buf.SetBufferState(PBR_STATE_REGION, true);
        m_nFrameCount = f;
    }
    int peak = 0, avg = 0;
    // The bounds change what has to be transmitted, so the schedule is generated anew. The two
    // rates it returns are not used here.
    return KTLGeneratePBRSchedEncFileMain(nullptr, peak, avg, false, false);
}

// Rates come from the headers when the stream is already controlled or not variable, and from a
// scheduling run otherwise. Both are 0 when the stream is outside a container.
bool CKTLDecLLInputApps::KTLPBR_Get_Schedule_BitRate(int& nPeakKbps, int& nAvgKbps) {
    nPeakKbps = nAvgKbps = 0;
    if (!IsContainer() || !m_pHDFile) {
        decreport::Say("Bit rates of a stream outside a container are not computed here.\n");
        return false;
    }
    CKTLHDFile& hd = *m_pHDFile;
    const int core =
        hd.GetMode(KTLHD_MODE_CORESS) && hd.GetCoreSSHdr() ? int(hd.GetCoreSSHdr()->nBitRate) : 0;
    const CKTLHDExtSSMetaHdr* ext = hd.GetMode(KTLHD_MODE_EXTSS) ? hd.GetExtSSHdr() : nullptr;
    const bool vbr = (m_nStreamMode & KTLDEC_SMODE_VBR) != 0;
    if (vbr && (m_nStreamMode & KTLDEC_SMODE_PBR_SCHEDULED) != 0) {
        // The header keeps the extension's rates apart from the core's, so they are added: a core
        // of 1500 with an extension peak of 6000 and average of 4000 gives 7500 and 5500.
        nPeakKbps = core + (ext != nullptr ? int(ext->nPeakBitRate) : 0);
        nAvgKbps = core + (ext != nullptr ? int(ext->nAvgBitRate) : 0);
        return true;
    }
    if (vbr) {
        // A stream with its own buffer size is not scheduled here, so there is no rate to compute.
        if (!pPBRBuffer || pPBRBuffer->GetBufferState(PBR_STATE_OWN_BUFSIZE)) return false;
        return KTLGeneratePBRSchedEncFileMain(nullptr, nPeakKbps, nAvgKbps, false, false);
    }
    if (m_pDecStream != nullptr && m_pDecStream->LossyEngine().GetDecodeMode(KTLDEC_DMODE_LOSSLESS))
        return false;
    nAvgKbps = core + (ext != nullptr ? int(ext->nAvgBitRate) : 0);
    // The average serves as the peak too for streams that are not variable.
    nPeakKbps = nAvgKbps;
    return true;
}

// The single step behind all frame and access-unit queries: leading empty frames first, then
// rebuilt or parsed ones. A size-only call moves the walk on just as a data call does, but does
// not put the frame's bytes in the core and extension buffers.
bool CKTLDecLLInputApps::PBRNextFrame(bool bSizeOnly, unsigned long long& nPTS, unsigned& nCore,
                                      unsigned& nExt) {
    nPTS = 0;
    nCore = 0;
    nExt = 0;
    if (!pPBRBuffer || !pOutFrameBuf || !pCoreFrameBuf || !pExtFrameBuf) return false;
    if (m_nLeadingHanded < PBRLeadingEmptyFrames()) {
        // An empty leading frame of codec delay: no bytes.
        unsigned long long decodeTime = 0;
        pCoreFrameBuf->m_nSize = 0;
        pExtFrameBuf->m_nSize = 0;
        return KTLPBR_Create_2FrmCodecDelay(nPTS, decodeTime);
    }
    if (PBRRescheduled()) {
        // Frames cannot be rebuilt without a schedule; past the last one, false marks the end of
        // the walk.
        if (!pPBRBuffer->GetBufferState(PBR_STATE_SCHEDULED) || m_nFrameCount > pPBRBuffer->nLastFrame)
            return false;
        if (pPBRBuffer->GetBufferState(PBR_STATE_REGION) && m_nFrameCount > pPBRBuffer->nRegionLast)
            return false;
        if (!KTLGeneratePBRScheduledFrame(0, m_nFrameCount, nCore, nExt, bSizeOnly)) return false;
        // Counted after success, so a rebuild that failed is tried again at the same frame by the
        // next call.
        ++m_nFrameCount;
    } else {
        if (m_pDecStream == nullptr) return false;
        if (pPBRBuffer->GetBufferState(PBR_STATE_REGION) && m_nFrameCount > pPBRBuffer->nRegionLast)
            return false;
        // Keep the raw bytes of the frame and only parse it, for this one read.
        CDecLossyEngine& lossy = m_pDecStream->LossyEngine();
        const bool keepRaw = lossy.GetDecodeMode(KTLDEC_DMODE_KEEP_RAW_FRAME);
        const bool parseOnly = lossy.GetDecodeMode(KTLDEC_DMODE_PARSE_ONLY);
        m_pDecStream->SetDecodeMode(KTLDEC_DMODE_KEEP_RAW_FRAME, true);
        m_pDecStream->SetDecodeMode(KTLDEC_DMODE_PARSE_ONLY, true);
        const bool ok = KTLParseFrameFilter(pOutFrameBuf.get(), false); // advances m_nFrameCount
        // Restored before the result is tested, so a failed read does not leave the decoder in
        // parse-only mode.
        m_pDecStream->SetDecodeMode(KTLDEC_DMODE_KEEP_RAW_FRAME, keepRaw);
        m_pDecStream->SetDecodeMode(KTLDEC_DMODE_PARSE_ONLY, parseOnly);
        if (!ok) return false;
        const CKTLDecFrame& frame = m_pDecStream->LastFrame();
        const unsigned total = unsigned(pOutFrameBuf->m_nSize);
        // A frame without core words counts as extension alone. The limit to total keeps the
        // subtraction below from wrapping: 8000 bytes with a core of 2012 leave 5988.
        nCore = frame.coreWords.empty() ? 0 : std::min<unsigned>(unsigned(frame.nCoreBytes), total);
        nExt = total - nCore;
        if (!bSizeOnly && (!pCoreFrameBuf->FillFrameRawBuffer(pOutFrameBuf->m_pbBuffer, nCore) ||
                           !pExtFrameBuf->FillFrameRawBuffer(pOutFrameBuf->m_pbBuffer + nCore, nExt)))
            return false;
    }
    // Time stamps count from the region's first frame when a region is in force.
    int64_t k = int64_t(m_nFrameCount) - 1;
    // m_nFrameCount already points at the next frame, hence the - 1 above. In a region starting at
    // index 9, the first frame gives k = 9, which becomes 0 here and 2 after two leading frames
    // are added.
    if (pPBRBuffer->GetBufferState(PBR_STATE_REGION) && k >= pPBRBuffer->nRegionFirst)
        k -= pPBRBuffer->nRegionFirst;
    k += m_nLeadingHanded; // after the leading empty frames
    nPTS = PBRPresentationTime(k, PBROutputFrameDuration());
    return true;
}

namespace {

// A buffer the caller hands in for frame bytes: a byte buffer, made growable, read from 0.
bool UsableOut(CKTLDecRawFrameBuffer* p) {
    if (p == nullptr || p->m_nBufType != KTL_FRAMEBUFFER_BYTES) return false;
    p->m_bOwnBuffer = true;
    p->m_nReadPos = 0;
    return true;
}

} // namespace

// Sizes and time of the next frame, without its bytes. The frame is consumed: a data call
// afterwards returns the one that follows.
bool CKTLDecLLInputApps::KTLPBR_Get_Frame_Schedule(unsigned long long& nPTS, unsigned long long& nDecTS,
                                                   unsigned& nCoreBytes, unsigned& nExtBytes) {
    nDecTS = 0;
    return PBRNextFrame(true, nPTS, nCoreBytes, nExtBytes);
}

bool CKTLDecLLInputApps::KTLPBR_Get_Frame_Schedule(unsigned long long& nPTS, unsigned long long& nDecTS,
                                                   unsigned& nBytes) {
    unsigned core = 0, ext = 0;
    nDecTS = 0;
    nBytes = 0;
    if (!PBRNextFrame(true, nPTS, core, ext)) return false;
    nBytes = core + ext;
    return true;
}

bool CKTLDecLLInputApps::KTLPBR_Get_Frame_Data(unsigned long long& nPTS, unsigned long long& nDecTS,
                                               unsigned& nCoreBytes, unsigned& nExtBytes,
                                               CKTLDecRawFrameBuffer* pCore, CKTLDecRawFrameBuffer* pExt) {
    nPTS = nDecTS = 0;
    nCoreBytes = nExtBytes = 0;
    // The caller's buffers are tested first, so an unsuitable one costs no frame. If copying fails
    // later, the walk has already moved on.
    if (!UsableOut(pCore) || !UsableOut(pExt) || !PBRNextFrame(false, nPTS, nCoreBytes, nExtBytes))
        return false;
    return pCore->FillFrameRawBuffer(pCoreFrameBuf->m_pbBuffer, nCoreBytes) &&
           pExt->FillFrameRawBuffer(pExtFrameBuf->m_pbBuffer, nExtBytes);
}

// Core and extension joined in one buffer, core first. An empty leading frame succeeds with nBytes
// of 0.
bool CKTLDecLLInputApps::KTLPBR_Get_Frame_Data(unsigned long long& nPTS, unsigned long long& nDecTS,
                                               unsigned& nBytes, CKTLDecRawFrameBuffer* pFrame) {
    unsigned core = 0, ext = 0;
    nPTS = nDecTS = 0;
    nBytes = 0;
    if (!UsableOut(pFrame) || !PBRNextFrame(false, nPTS, core, ext)) return false;
    if (!pFrame->ReallocBuffer(int(core + ext), true)) return false;
    if (core > 0) std::copy(pCoreFrameBuf->m_pbBuffer, pCoreFrameBuf->m_pbBuffer + core, pFrame->m_pbBuffer);
    if (ext > 0)
        std::copy(pExtFrameBuf->m_pbBuffer, pExtFrameBuf->m_pbBuffer + ext, pFrame->m_pbBuffer + core);
    nBytes = core + ext;
    return true;
}

bool CKTLDecLLInputApps::KTLPBR_Cal_Frame_APAK_Schedule(unsigned nCore, unsigned nExt, int& nCount,
                                                        CKTLintA* pSizes) {
    return PBRSplitAccessUnits(nCore, nExt, nCount, pSizes);
}

// Steps by access unit and fetches a new frame when the current one is used up. A frame begun by a
// schedule call has no bytes in the frame buffers, so all units of a frame must be fetched with
// the same kind of call.
bool CKTLDecLLInputApps::PBRNextAccessUnit(bool bData, int& nFirst, unsigned long long& nPTS,
                                           unsigned long long& nDecTS, unsigned& nAUBytes,
                                           CKTLDecRawFrameBuffer* pAU, int& nOccupancy) {
    nFirst = 0;
    nDecTS = 0;
    nAUBytes = 0;
    nOccupancy = 0;
    if (bData && !UsableOut(pAU)) return false;
    if (!m_AccessUnits.HasUnit()) {
        unsigned core = 0, ext = 0;
        if (!PBRNextFrame(!bData, m_nAUFramePTS, core, ext)) return false;
        m_AccessUnits.StartFrame(core, ext);
    }
    // Units of one frame share its time, which is kept from the moment the frame was fetched.
    nPTS = m_nAUFramePTS;
    unsigned offset = 0;
    if (!m_AccessUnits.NextUnit(nFirst, nAUBytes, offset, nOccupancy)) return false;
    if (!bData) return true;
    // The unit's bytes from the frame: core bytes, then extension bytes.
    if (!pAU->ReallocBuffer(int(nAUBytes), true)) return false;
    const unsigned core = unsigned(pCoreFrameBuf->m_nSize);
    for (unsigned i = 0; i < nAUBytes; ++i) {
        const unsigned at = offset + i;
        // offset counts through the core and on into the extension, so a unit may span both. With
        // a core of 2012 bytes, position 2012 reads extension byte 0.
        pAU->m_pbBuffer[i] = at < core ? pCoreFrameBuf->m_pbBuffer[at] : pExtFrameBuf->m_pbBuffer[at - core];
    }
    return true;
}

bool CKTLDecLLInputApps::KTLPBR_Get_Frame_APAK_Schedule(int& nFirst, unsigned long long& nPTS,
                                                        unsigned long long& nDecTS, unsigned& nAUBytes,
                                                        int& nOccupancy) {
    return PBRNextAccessUnit(false, nFirst, nPTS, nDecTS, nAUBytes, nullptr, nOccupancy);
}

bool CKTLDecLLInputApps::KTLPBR_Get_Frame_APAK_Data(int& nFirst, unsigned long long& nPTS,
                                                    unsigned long long& nDecTS, unsigned& nAUBytes,
                                                    CKTLDecRawFrameBuffer* pAU, int& nOccupancy) {
    return PBRNextAccessUnit(true, nFirst, nPTS, nDecTS, nAUBytes, pAU, nOccupancy);
}

// Gives the length of a frame and their number; the stream's duration is the product. The count
// comes from the first presentation, so no frames are read.
bool CKTLDecLLInputApps::Get_Stream_Duration(double& rFrameDuration, unsigned& nFrames) {
    rFrameDuration = 0.0;
    nFrames = 0;
    if (!IsContainer() || !m_pHDFile)
        return false; // other inputs: the frame count needs a constant frame size, not measured here
    const CKTLHDAudioPresMetaHdr* pres = std::as_const(*m_pHDFile).GetAudioPresHdr(0);
    if (pres == nullptr) return false;
    rFrameDuration = ContainerFrameDuration();
    nFrames = pres->nNumFrames;
    return true;
}

// Sorts the stream into pass-through or rescheduled, and for the latter obtains records and
// schedule. A database that fits saves reading every frame; one that is refused is no error and
// leads to the full read.
bool CKTLDecLLInputApps::KTLPBR_Load_EncFile(const unsigned char* pDB, unsigned nDBLen) {
    if (!m_bInit || m_pDecStream == nullptr || !pPBRBuffer) return false;
    const long long start = IsContainer() ? m_nStreamDataStart : Tell();
    const bool vbrContainer = IsContainer() && (m_nStreamMode & KTLDEC_SMODE_VBR) != 0;
    if (vbrContainer && (m_nStreamMode & KTLDEC_SMODE_PBR_SCHEDULED) != 0) {
        nPBRProgress = 100;
        return true;
    }
    // The first frame, read and put back: its headers say what the stream carries.
    if (!KTL_FileSetPos(start) || !m_pDecStream->KTLFillSingleFrame(false) || !KTL_FileSetPos(start))
        return false;
    m_nFrameCount = 0;
    if (!vbrContainer) {
        nPBRProgress = 100;
        return true; // frames pass through
    }
    const CKTLDecFrame& frame = m_pDecStream->LastFrame();
    if (frame.subStreams.empty()) return false;
    const CKTLSubStrmHdr& hdr = m_pDecStream->SubStreamHeader(frame.subStreams[0].nIndex);
    if (hdr.nuNumAssets > 1) {
        // The rebuilder handles a single asset. This flag makes PBRRescheduled false, so such
        // frames are read as they are.
        m_nStreamMode |= KTLDEC_SMODE_MIX_PASS;
        return true;
    }
    const CKTLAssetHeader* asset = hdr.nuNumAssets > 0 ? hdr.GetAssetHdrByIndex(0) : nullptr;
    if (asset == nullptr) return false;
    CPBRBuffer& buf = *pPBRBuffer;
    auto loadEveryFrame = [&] {
        // The start frame is carried across ClearData, because codec delay and frame numbering
        // depend on it.
        const int32_t startFrame = buf.nStartFrame;
        buf.ClearData();
        buf.nStartFrame = startFrame;
        nPBRFrameCounter = 0;
        return KTL_FileSetPos(start) && KTLReadDataPBRBuffer(0, false, false, true) &&
               buf.records.nNumRecords > 0;
    };
    // A buffer size other than 0 in the first asset header marks a stream that is already
    // controlled.
    bool controlled = asset->nuPeakBRCntrlBuffSzkB != 0;
    if (controlled) {
        buf.SetBufferState(PBR_STATE_OWN_BUFSIZE, true);
    } else {
        bPBRDBLoaded =
            pDB != nullptr && nDBLen > 0 && ReadPBRDataBaseFromBuffer(&buf, pDB, nDBLen, true, false);
        if (!bPBRDBLoaded) {
            if (!loadEveryFrame()) return false;
            // Tested again, since the full read can also bring to light that the stream has its
            // own control.
            controlled = buf.GetBufferState(PBR_STATE_OWN_BUFSIZE);
        }
    }
    if (controlled) {
        // The stream carries its own control already: its frames pass through.
        if (m_pHDFile) m_pHDFile->SetHDHeaderMode(CKTLHDMetaHdr::kPBRScheduled, true);
        m_nStreamMode |= KTLDEC_SMODE_PBR_SCHEDULED;
        nPBRProgress = 100;
        return true;
    }
    // Records are complete from here on; the database export tests for this value.
    nPBRProgress = 100;
    int peak = 0, avg = 0;
    return KTLGeneratePBRSchedEncFileMain(nullptr, peak, avg, false, false);
}
