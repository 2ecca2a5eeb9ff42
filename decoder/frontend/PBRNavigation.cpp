// The walk over a peak-bit-rate-controlled output: one output frame per query, rebuilt from the
// schedule for a lossless container not yet controlled, read as it is (through the frame
// filter) for every other stream; access units of at most 2013 bytes with the modelled buffer
// occupancy; the stream's duration.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/PBRAnalysis.h"

bool CKTLDecLLInputApps::PBRRescheduled() const
{
    return IsContainer() && (m_nStreamMode & KTLDEC_SMODE_VBR) != 0 &&
           (m_nStreamMode & KTLDEC_SMODE_PBR_SCHEDULED) == 0;
}

double CKTLDecLLInputApps::PBROutputFrameDuration() const
{
    if (IsContainer())
        return ContainerFrameDuration();
    return pPBRBuffer ? pPBRBuffer->rFrameDuration : 0.0;
}

bool CKTLDecLLInputApps::KTLPBR_Init_FrameNavigation()
{
    m_Nav = CPBRNavState{};
    bPBRCtrlAbort = false;
    m_nFrameCount = 0;
    m_AccessUnits.Reset();
    if (PBRRescheduled())
        return true;  // rebuilt frames read the file by their own positions
    // Streams read as they are start again at their first frame.
    return KTL_FileSetPos(IsContainer() ? m_nStreamDataStart : 0);
}

bool CKTLDecLLInputApps::PBRNextFrame(bool bSizeOnly, unsigned long long& nPTS, unsigned& nCore, unsigned& nExt)
{
    nPTS = 0;
    nCore = 0;
    nExt = 0;
    if (!pPBRBuffer || !pOutFrameBuf || !pCoreFrameBuf || !pExtFrameBuf)
        return false;
    if (PBRRescheduled()) {
        if (!pPBRBuffer->GetBufferState(PBR_STATE_SCHEDULED) || m_nFrameCount > pPBRBuffer->nLastFrame)
            return false;
        if (!KTLGeneratePBRScheduledFrame(0, m_nFrameCount, nCore, nExt, bSizeOnly))
            return false;
        ++m_nFrameCount;
    } else {
        if (m_pDecStream == nullptr)
            return false;
        // Keep the raw bytes of the frame and only parse it, for this one read.
        CDecLossyEngine& lossy = m_pDecStream->LossyEngine();
        const bool keepRaw = lossy.GetDecodeMode(KTLDEC_DMODE_KEEP_RAW_FRAME);
        const bool parseOnly = lossy.GetDecodeMode(KTLDEC_DMODE_PARSE_ONLY);
        m_pDecStream->SetDecodeMode(KTLDEC_DMODE_KEEP_RAW_FRAME, true);
        m_pDecStream->SetDecodeMode(KTLDEC_DMODE_PARSE_ONLY, true);
        const bool ok = KTLParseFrameFilter(pOutFrameBuf.get(), false);  // advances m_nFrameCount
        m_pDecStream->SetDecodeMode(KTLDEC_DMODE_KEEP_RAW_FRAME, keepRaw);
        m_pDecStream->SetDecodeMode(KTLDEC_DMODE_PARSE_ONLY, parseOnly);
        if (!ok)
            return false;
        const CKTLDecFrame& frame = m_pDecStream->LastFrame();
        const unsigned total = unsigned(pOutFrameBuf->m_nSize);
        nCore = frame.coreWords.empty() ? 0 : std::min<unsigned>(unsigned(frame.nCoreBytes), total);
        nExt = total - nCore;
        if (!bSizeOnly && (!pCoreFrameBuf->FillFrameRawBuffer(pOutFrameBuf->m_pbBuffer, nCore) ||
                           !pExtFrameBuf->FillFrameRawBuffer(pOutFrameBuf->m_pbBuffer + nCore, nExt)))
            return false;
    }
    nPTS = PBRPresentationTime(int64_t(m_nFrameCount) - 1, PBROutputFrameDuration());
    return true;
}

namespace {

// A buffer the caller hands in for frame bytes: a byte buffer, made growable, read from 0.
bool UsableOut(CKTLDecRawFrameBuffer* p)
{
    if (p == nullptr || p->m_nBufType != KTL_FRAMEBUFFER_BYTES)
        return false;
    p->m_bOwnBuffer = true;
    p->m_nReadPos = 0;
    return true;
}

}  // namespace

bool CKTLDecLLInputApps::KTLPBR_Get_Frame_Schedule(unsigned long long& nPTS, unsigned long long& nDecTS,
                                                   unsigned& nCoreBytes, unsigned& nExtBytes)
{
    nDecTS = 0;
    return PBRNextFrame(true, nPTS, nCoreBytes, nExtBytes);
}

bool CKTLDecLLInputApps::KTLPBR_Get_Frame_Schedule(unsigned long long& nPTS, unsigned long long& nDecTS,
                                                   unsigned& nBytes)
{
    unsigned core = 0, ext = 0;
    nDecTS = 0;
    nBytes = 0;
    if (!PBRNextFrame(true, nPTS, core, ext))
        return false;
    nBytes = core + ext;
    return true;
}

bool CKTLDecLLInputApps::KTLPBR_Get_Frame_Data(unsigned long long& nPTS, unsigned long long& nDecTS,
                                               unsigned& nCoreBytes, unsigned& nExtBytes,
                                               CKTLDecRawFrameBuffer* pCore, CKTLDecRawFrameBuffer* pExt)
{
    nPTS = nDecTS = 0;
    nCoreBytes = nExtBytes = 0;
    if (!UsableOut(pCore) || !UsableOut(pExt) || !PBRNextFrame(false, nPTS, nCoreBytes, nExtBytes))
        return false;
    return pCore->FillFrameRawBuffer(pCoreFrameBuf->m_pbBuffer, nCoreBytes) &&
           pExt->FillFrameRawBuffer(pExtFrameBuf->m_pbBuffer, nExtBytes);
}

bool CKTLDecLLInputApps::KTLPBR_Get_Frame_Data(unsigned long long& nPTS, unsigned long long& nDecTS,
                                               unsigned& nBytes, CKTLDecRawFrameBuffer* pFrame)
{
    unsigned core = 0, ext = 0;
    nPTS = nDecTS = 0;
    nBytes = 0;
    if (!UsableOut(pFrame) || !PBRNextFrame(false, nPTS, core, ext))
        return false;
    if (!pFrame->ReallocBuffer(int(core + ext), true))
        return false;
    if (core > 0)
        std::copy(pCoreFrameBuf->m_pbBuffer, pCoreFrameBuf->m_pbBuffer + core, pFrame->m_pbBuffer);
    if (ext > 0)
        std::copy(pExtFrameBuf->m_pbBuffer, pExtFrameBuf->m_pbBuffer + ext, pFrame->m_pbBuffer + core);
    nBytes = core + ext;
    return true;
}

bool CKTLDecLLInputApps::KTLPBR_Cal_Frame_APAK_Schedule(unsigned nCore, unsigned nExt, int& nCount,
                                                        CKTLintA* pSizes)
{
    return PBRSplitAccessUnits(nCore, nExt, nCount, pSizes);
}

bool CKTLDecLLInputApps::PBRNextAccessUnit(bool bData, int& nFirst, unsigned long long& nPTS,
                                           unsigned long long& nDecTS, unsigned& nAUBytes,
                                           CKTLDecRawFrameBuffer* pAU, int& nOccupancy)
{
    nFirst = 0;
    nDecTS = 0;
    nAUBytes = 0;
    nOccupancy = 0;
    if (bData && !UsableOut(pAU))
        return false;
    if (!m_AccessUnits.HasUnit()) {
        unsigned core = 0, ext = 0;
        if (!PBRNextFrame(!bData, m_nAUFramePTS, core, ext))
            return false;
        m_AccessUnits.StartFrame(core, ext);
    }
    nPTS = m_nAUFramePTS;
    unsigned offset = 0;
    if (!m_AccessUnits.NextUnit(nFirst, nAUBytes, offset, nOccupancy))
        return false;
    if (!bData)
        return true;
    // The unit's bytes from the frame: core bytes, then extension bytes.
    if (!pAU->ReallocBuffer(int(nAUBytes), true))
        return false;
    const unsigned core = unsigned(pCoreFrameBuf->m_nSize);
    for (unsigned i = 0; i < nAUBytes; ++i) {
        const unsigned at = offset + i;
        pAU->m_pbBuffer[i] = at < core ? pCoreFrameBuf->m_pbBuffer[at] : pExtFrameBuf->m_pbBuffer[at - core];
    }
    return true;
}

bool CKTLDecLLInputApps::KTLPBR_Get_Frame_APAK_Schedule(int& nFirst, unsigned long long& nPTS,
                                                        unsigned long long& nDecTS, unsigned& nAUBytes,
                                                        int& nOccupancy)
{
    return PBRNextAccessUnit(false, nFirst, nPTS, nDecTS, nAUBytes, nullptr, nOccupancy);
}

bool CKTLDecLLInputApps::KTLPBR_Get_Frame_APAK_Data(int& nFirst, unsigned long long& nPTS,
                                                    unsigned long long& nDecTS, unsigned& nAUBytes,
                                                    CKTLDecRawFrameBuffer* pAU, int& nOccupancy)
{
    return PBRNextAccessUnit(true, nFirst, nPTS, nDecTS, nAUBytes, pAU, nOccupancy);
}

bool CKTLDecLLInputApps::Get_Stream_Duration(double& rFrameDuration, unsigned& nFrames)
{
    rFrameDuration = 0.0;
    nFrames = 0;
    if (!IsContainer() || !m_pHDFile)
        return false;  // other inputs: the frame count needs a constant frame size, not measured here
    const CKTLHDAudioPresMetaHdr* pres = std::as_const(*m_pHDFile).GetAudioPresHdr(0);
    if (pres == nullptr)
        return false;
    rFrameDuration = ContainerFrameDuration();
    nFrames = pres->nNumFrames;
    return true;
}
