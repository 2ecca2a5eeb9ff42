// The frame driver's side of the XBR extension: the component registered for the frame, its
// header at the frame's start and its residuals after each subframe's core (and X96) samples.
#include "core/Frame.h"

bool CFrame::SetExtSubStreamComponent(KTL_StreamTypes type, uint32_t* words, int count) {
    if (type != KTL_STREAM_X96K && type != KTL_STREAM_XBR && type != KTL_STREAM_XXCH) return false;
    m_pnExtComponent[type] = words;
    m_nExtComponentWords[type] = words != nullptr ? count : 0;
    return true;
}

void CFrame::FindXBR() {
    m_bXBRPresent = false;
    m_nXBRStatus = 5;
    uint32_t* words = m_pnExtComponent[KTL_STREAM_XBR];
    const int count = m_nExtComponentWords[KTL_STREAM_XBR];
    m_pnExtComponent[KTL_STREAM_XBR] = nullptr;
    m_nExtComponentWords[KTL_STREAM_XBR] = 0;
    if (words == nullptr || GetDecodeMode(DECMODE_CORE_ONLY) || GetDecodeMode(DECMODE_CORE_SUBSTREAM_ONLY))
        return;
    if (!m_pXBR) m_pXBR = std::make_unique<CKTLDecXBREngine>(this);
    m_pXBR->SetComponentWords(words, count);
    // With XXCH present, XBR sets past the core's and the decoded XXCH sets' are skipped.
    m_pXBR->m_nXXChSetsDecoded = m_bXXChPresent && m_nXXChStatus <= 4 ? GetNumXXCHChSetsDecode() : -1;
    m_nXBRStatus = m_pXBR->UnpackHeaderXBR(0) == 0 ? 0 : 5;
    m_bXBRPresent = m_nXBRStatus == 0 || GetDecodeMode(DECMODE_STREAM_VERIFY);
}

void CFrame::DecodeXBRSubframe(int subframe, int frameNumber) {
    if (!m_bXBRPresent || m_nXBRStatus > 4) return;
    m_nXBRStatus = m_pXBR->UnpackXBRSubframe(subframe, frameNumber) == 0 ? 0 : 5;
    if (m_nXBRStatus != 0) return;
    // X96 data of this frame (DECMODE_X96, set only when they are usable, and a status still
    // usable in this subframe) take the residuals of all 64 bands in their own arrays; otherwise
    // the core's 32 bands take them.
    const bool x96 = GetDecodeMode(DECMODE_X96) && m_nX96Status <= 4;
    m_pXBR->SetX96Channels(x96 ? m_PrmCh : nullptr);
    m_pXBR->AssembleXBRSubbands(x96 ? 64 : 32);
}
