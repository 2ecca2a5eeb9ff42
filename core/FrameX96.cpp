// The X96 extension in the frame driver: the decision per frame whether X96 is present and
// usable (with the loss counter that bridges up to 99 frames without it), and the X96 step of
// each subframe.
#include <cstdio>

#include "core/CoreReport.h"
#include "core/Frame.h"

void CFrame::ResolveX96(int& x96Retry) {
    m_bX96Present = false;
    m_nX96Status = 5;
    m_bX96Missing = false;
    m_bX96Fatal = false;
    SetDecodeMode(DECMODE_X96, false);
    // A registered component serves this frame only.
    uint32_t* const words = m_pnExtComponent[KTL_STREAM_X96K];
    const int count = m_nExtComponentWords[KTL_STREAM_X96K];
    m_pnExtComponent[KTL_STREAM_X96K] = nullptr;
    m_nExtComponentWords[KTL_STREAM_X96K] = 0;
    const bool component = words != nullptr && count > 0 && !GetDecodeMode(DECMODE_CORE_ONLY) &&
                           !GetDecodeMode(DECMODE_CORE_SUBSTREAM_ONLY);
    const bool announced =
        m_Hdr.nEXT_AUDIO == 1 && m_Hdr.nEXT_AUDIO_ID == 2 && !GetDecodeMode(DECMODE_CORE_ONLY);
    // A lost X96: the counter says whether the frame is bridged at twice the rate without X96
    // data, treated as without X96, or ends the decoding.
    const auto lost = [&]() {
        m_nX96Status = 5;
        m_bX96Missing = true;
        if (x96Retry <= 0) return;
        if (x96Retry == 1) {
            corereport::Say("ERROR: The decoder could not recover from the X96kSync Error; EXITING !\n");
            m_bX96Fatal = true;
            return;
        }
        --x96Retry;
        corereport::Say("WARNNING: X96kSyncError; The core audio will be interpolated 2x !\n");
        m_bX96Present = true;
    };
    // A component of the extension substream takes the place of X96 in the core frame.
    if (announced && !component) {
        int found = 0;
        // The frame is not handed to the search: an XXCH sync word met on the way ends it
        // without a find and leaves the frame's XXCH state alone, as X96 is lost either way.
        m_FrameBuffer.SearchXGenericSync(nullptr, CKTLDecX96kEngine::kSync, m_Hdr.nFrameBytes, found);
        if (found == 1) {
            x96Retry = 100;
            m_bX96Present = true;
            m_nX96Status = 0;
        } else {
            lost();
        }
        if (m_bX96Present && !GetDecodeMode(DECMODE_LOSSLESS)) SetDecodeMode(DECMODE_X96, true);
        if (GetDecodeMode(DECMODE_X96) && m_nX96Status == 0) {
            uint32_t* start = nullptr;
            int bit = 0;
            m_FrameBuffer.GetSavedStreamPtrs(KTL_STREAM_X96K, &start, bit);
            const int64_t at = start - m_FrameBuffer.FrameWords();
            m_X96Engine.SetX96Words(start, int(m_FrameBuffer.FrameWordCount() - at));
            m_nX96Status = m_X96Engine.UnpackHeader96kHz(0, true) <= 4 ? 0 : 5;
            m_bX96Missing = m_nX96Status > 4;
        }
        m_FrameBuffer.LoadStreamPtrs(KTL_STREAM_CORE);
    }
    if (component) {
        m_bX96Present = true;
        if (!GetDecodeMode(DECMODE_LOSSLESS)) SetDecodeMode(DECMODE_X96, true);
        if (GetDecodeMode(DECMODE_X96)) {
            m_X96Engine.SetX96Words(words, count);
            if (m_X96Engine.UnpackHeader96kHz(0, false) > 4) {
                m_bX96Present = false;
                lost();
            } else {
                m_nX96Status = 0;
                x96Retry = 100;
            }
        }
        m_FrameBuffer.LoadStreamPtrs(KTL_STREAM_CORE);
    }
    if (!m_bX96Present) SetDecodeMode(DECMODE_X96, false);
}

void CFrame::DecodeX96SubFrame(int subframe) {
    if (!GetDecodeMode(DECMODE_X96)) return;
    m_X96Engine.Unpack_Assemble_SbFrm96kHz(subframe, 0, m_nX96Status);
}
