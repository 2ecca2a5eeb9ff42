// The X96 extension in the frame driver: the backward search for an extension's sync word at the
// end of a core frame, the decision per frame whether X96 is present and usable (with the loss
// counter that bridges up to 99 frames without it), and the X96 step of each subframe.
#include <algorithm>
#include <cstdio>

#include "core/Frame.h"

namespace {

constexpr uint32_t kXBRSync = 0x655E315Eu;
constexpr uint32_t kXXChSync = 0x47004A03u;

// Width of the size field and the smallest size allowed after the sync; false for another sync.
bool SizeFieldOf(unsigned sync, int& bits, int& minimum)
{
    if (sync == CKTLDecX96kEngine::kSync) {
        bits = 12;
        minimum = 95;
        return true;
    }
    if (sync == kXBRSync || sync == kXXChSync) {
        bits = 14;
        minimum = 39;
        return true;
    }
    return false;
}

}  // namespace

int CFrameBuffer::SearchXGenericSync(unsigned sync, int frameBytes, int& found)
{
    int bits = 0, minimum = 0;
    if (!SizeFieldOf(sync, bits, minimum))
        return 0;
    uint32_t* word = m_pnCurrent;
    const int bit = m_nBitPos;
    found = 0;
    if (GetDecodeMode(DECMODE_CORE_ONLY) || frameBytes <= 0)
        return 0;
    const int64_t n = frameBytes / 4;
    // Words at or beyond the valid ones are never examined; the size field is in the next word.
    for (int64_t i = std::min<int64_t>(n, m_nNumWords - 1) - 1; i >= 1; --i) {
        const uint32_t w = m_pnWords[i];
        if (w == kXXChSync)
            break;  // ends any search; the XXCH header check is not built here
        if (w != sync)
            continue;
        SetPosition(i, 0);
        if (sync == CKTLDecX96kEngine::kSync)
            SaveStreamPtrs(KTL_STREAM_X96K);
        const int64_t size = int64_t(m_pnWords[i + 1] >> (32 - bits)) + 1;
        const int64_t distance = int64_t(frameBytes) - 4 * i;
        if (size > minimum && size < (int64_t(1) << bits) && size == distance) {
            found = 1;
            SetPosition(i + 1, bits);
            return int(size);
        }
    }
    m_pnCurrent = word;
    m_nBitPos = bit;
    return 0;
}

int CFrameBuffer::PeekExtInSubStream2(KTL_StreamTypes type, uint32_t* word, int, int& found)
{
    static const unsigned kSyncs[5] = {0, 0, CKTLDecX96kEngine::kSync, kXBRSync, kXXChSync};
    uint32_t* current = m_pnCurrent;
    const int bit = m_nBitPos;
    found = 0;
    int bits = 0, minimum = 0;
    const bool known = type >= KTL_STREAM_X96K && type <= KTL_STREAM_XXCH;
    const bool inside = word != nullptr && m_pnWords != nullptr && word >= m_pnWords &&
                        word + 1 < m_pnWords + m_nNumWords;
    if (known && inside && SizeFieldOf(kSyncs[type], bits, minimum) && *word == kSyncs[type]) {
        SetPosition(word - m_pnWords, 32);
        found = 1;
        return int(ExtractBits(bits)) + 1;
    }
    m_pnCurrent = current;
    m_nBitPos = bit;
    return 0;
}

void CFrame::SetX96ComponentWords(uint32_t* words, int count)
{
    m_pX96Component = count > 0 ? words : nullptr;
    m_nX96ComponentWords = count > 0 ? count : 0;
}

void CFrame::ResolveX96(int& x96Retry)
{
    m_bX96Present = false;
    m_nX96Status = 5;
    m_bX96Missing = false;
    m_bX96Fatal = false;
    SetDecodeMode(DECMODE_X96, false);
    const bool component = m_pX96Component != nullptr && !GetDecodeMode(DECMODE_CORE_ONLY) &&
                           !GetDecodeMode(DECMODE_CORE_SUBSTREAM_ONLY);
    const bool announced = m_Hdr.nEXT_AUDIO == 1 && m_Hdr.nEXT_AUDIO_ID == 2 &&
                           !GetDecodeMode(DECMODE_CORE_ONLY);
    // A lost X96: the counter says whether the frame is bridged at twice the rate without X96
    // data, treated as without X96, or ends the decoding.
    const auto lost = [&]() {
        m_nX96Status = 5;
        m_bX96Missing = true;
        if (x96Retry <= 0)
            return;
        if (x96Retry == 1) {
            printf("ERROR: The decoder could not recover from the X96kSync Error; EXITING !\n");
            m_bX96Fatal = true;
            return;
        }
        --x96Retry;
        printf("WARNNING: X96kSyncError; The core audio will be interpolated 2x !\n");
        m_bX96Present = true;
    };
    // A component of the extension substream takes the place of X96 in the core frame.
    if (announced && !component) {
        int found = 0;
        m_FrameBuffer.SearchXGenericSync(CKTLDecX96kEngine::kSync, m_Hdr.nFrameBytes, found);
        if (found == 1) {
            x96Retry = 100;
            m_bX96Present = true;
            m_nX96Status = 0;
        } else {
            lost();
        }
        if (m_bX96Present && !GetDecodeMode(DECMODE_LOSSLESS))
            SetDecodeMode(DECMODE_X96, true);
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
        if (!GetDecodeMode(DECMODE_LOSSLESS))
            SetDecodeMode(DECMODE_X96, true);
        if (GetDecodeMode(DECMODE_X96)) {
            m_X96Engine.SetX96Words(m_pX96Component, m_nX96ComponentWords);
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
    if (!m_bX96Present)
        SetDecodeMode(DECMODE_X96, false);
}

void CFrame::DecodeX96SubFrame(int subframe)
{
    if (!GetDecodeMode(DECMODE_X96))
        return;
    CPrmCh::NumSubband = 64;
    m_X96Engine.Unpack_Assemble_SbFrm96kHz(subframe, 0, m_nX96Status);
    CPrmCh::NumSubband = 32;
}
