// The XXCH extension in the frame: the backward search for extension sync words, the driver's
// per-frame set-up of XXCH (inside the core frame or from the extension substream), the labels
// of the XXCH channels and the look-up of channels by speaker mask that the mixing steps use.
#include <algorithm>
#include <bit>
#include <cstdio>

#include "core/Frame.h"

namespace {

// Size-field width and the smallest size that is not accepted, by sync word; false for others.
bool ExtSizeField(unsigned int sync, int& bits, int& minimum) {
    switch (sync) {
    case 0x47004A03u: // XXCH
    case 0x655E315Eu: // XBR
        bits = 14;
        minimum = 39;
        return true;
    case 0x1D95F262u: // X96
        bits = 12;
        minimum = 95;
        return true;
    default:
        return false;
    }
}

} // namespace

int CFrameBuffer::SearchXGenericSync(CFrame* frame, unsigned int sync, int frameBytes, int& found) {
    int bits = 0, minimum = 0;
    if (!ExtSizeField(sync, bits, minimum)) return 0;
    SaveStreamPtrs(KTL_STREAM_CORE);
    found = 0;
    if (GetDecodeMode(DECMODE_CORE_ONLY) || frameBytes <= 0) return 0;
    const int64_t n = frameBytes / 4;
    // Only words inside the frame's valid words, with the size field's word after them.
    for (int64_t i = std::min<int64_t>(n, m_nNumWords - 1) - 1; i >= 1; --i) {
        const uint32_t w = m_pnWords[i];
        const int64_t d = int64_t(frameBytes) - 4 * i;
        if (w == CKTLDecXXChEngine::kSync) {
            // An XXCH sync word ends the search, whichever extension is sought.
            if (frame != nullptr &&
                frame->m_XXCh.UnpackXXChHeader(m_pnWords, m_nNumWords, m_pnWords + i, 0, true) == 0) {
                found = 1;
                frame->m_nXXChSyncWord = int(i);
                SetPosition(i, 0);
                return int(frame->m_XXCh.GetFSIZE());
            }
            LoadStreamPtrs(KTL_STREAM_CORE);
            return 0;
        }
        if (w != sync) continue;
        if (sync == 0x1D95F262u) {
            SetPosition(i, 0);
            SaveStreamPtrs(KTL_STREAM_X96K);
        }
        const int64_t size = int64_t(m_pnWords[i + 1] >> (32 - bits)) + 1;
        if (size > minimum && size < (int64_t(1) << bits) && size == d) {
            found = 1;
            SetPosition(i + 1, bits);
            return int(size);
        }
    }
    LoadStreamPtrs(KTL_STREAM_CORE);
    return 0;
}

int CFrameBuffer::PeekExtInSubStream2(KTL_StreamTypes type, uint32_t* word, int, int& found) {
    SaveStreamPtrs(KTL_STREAM_CORE);
    found = 0;
    static constexpr uint32_t kSyncs[5] = {0, 0, 0x1D95F262u, 0x655E315Eu, 0x47004A03u};
    const int bits = type == KTL_STREAM_X96K ? 12 : 14;
    const int64_t i = word == nullptr || m_pnWords == nullptr ? -1 : word - m_pnWords;
    if (type < KTL_STREAM_X96K || type > KTL_STREAM_XXCH || i < 0 || i + 1 >= m_nNumWords ||
        m_pnWords[i] != kSyncs[type]) {
        LoadStreamPtrs(KTL_STREAM_CORE);
        return 0;
    }
    found = 1;
    SetPosition(i + 1, bits);
    return int(m_pnWords[i + 1] >> (32 - bits)) + 1;
}

void CFrame::FindXXCh(bool announced) {
    // The extension substream's component takes the place of XXCH data inside the core frame.
    uint32_t* const words = m_pnExtComponent[KTL_STREAM_XXCH];
    const int count = m_nExtComponentWords[KTL_STREAM_XXCH];
    const bool component = words != nullptr && count > 0 && !GetDecodeMode(DECMODE_CORE_ONLY) &&
                           !GetDecodeMode(DECMODE_CORE_SUBSTREAM_ONLY);
    if (component) {
        m_nXXChStatus = m_XXCh.UnpackXXChHeader(words, count, words, 0, false) == 0 ? 0 : 5;
        m_bXXChPresent = m_nXXChStatus == 0;
        if (!m_bXXChPresent) m_bExtMissing = true;
    } else if (announced && m_Hdr.nEXT_AUDIO_ID == 6) {
        int found = 0;
        m_FrameBuffer.SearchXGenericSync(this, kXXChSync, m_Hdr.nFrameBytes, found);
        if (found == 0) {
            m_nErrorMask |= 2;
            m_bExtMissing = true;
            m_nXXChStatus = 5;
        } else {
            m_bXXChPresent = true;
            const int status =
                m_XXCh.UnpackXXChHeader(m_FrameBuffer.FrameWords(), m_FrameBuffer.FrameWordCount(),
                                        m_FrameBuffer.FrameWords() + m_nXXChSyncWord, 0, false);
            m_nXXChStatus = status <= 4 ? 0 : 5;
        }
    } else {
        return;
    }
    if (m_nXXChStatus == 5) {
        m_XXCh.Reset();
        if (!m_bXChPresent) m_nNumXChCh = 0;
    } else {
        m_nNumXChCh = int(m_XXCh.GetNumXXCh());
    }
    m_FrameBuffer.LoadStreamPtrs(KTL_STREAM_CORE);
}

void CFrame::LabelXXChBuffers(int core) {
    const unsigned d = m_XXCh.CoreSpkrMask();
    const unsigned m = DeriveChMask(true) | (m_Hdr.nLFF > 0 ? 32u : 0u);
    // A core whose speakers differ from the layout's (surrounds at the sides) takes the XXCH
    // core mask's labels; a channel outside the first seven speakers is an alternative surround.
    if (d != m && std::popcount(d) == std::popcount(m)) {
        int next = 0;
        for (unsigned b = 0; b < m_XXCh.NumSpkrBits() && b < 32 && next < core; ++b)
            if (b != 5 && ((d >> b) & 1u)) {
                m_bOutputAltSrrd[next] = ((1u << b) & 0x7Fu) == 0;
                m_nOutputChMask[next++] = 1u << b;
            }
    }
    m_XXCh.SetChMaskForDecodedAudioBuffer(unsigned(core));
}

int CFrame::GetPrmChIndexByChMask(unsigned mask) const {
    if (mask == 0 || mask == 32) return -1;
    const unsigned bit = mask & (0u - mask);
    const auto slotIn = [bit](unsigned layout) {
        layout &= ~32u;
        return (layout & bit) ? std::popcount(layout & (bit | (bit - 1))) - 1 : -1;
    };
    if (m_bXXChPresent && m_nXXChStatus <= 4) {
        const int slot = slotIn(m_XXCh.CoreSpkrMask());
        if (slot >= 0) return slot < m_nNumPrmCh ? slot : -1;
        unsigned index = 0, set = 0, position = 0;
        if (m_XXCh.GetChByChMask(mask, index, set, position)) return m_nNumPrmCh + int(index) - 1;
        return -1;
    }
    const int slot = slotIn(DeriveChMask(true) & 0x7Fu);
    if (slot >= 0) return slot < m_nNumPrmCh ? slot : -1;
    if (m_bXChPresent && m_nXChAMODE == 1 && mask == 64) return m_nNumPrmCh;
    return -1;
}

int* CFrame::GetPCMAudioBufferByChMask(unsigned mask, int below) {
    if (mask == 32) return m_Hdr.nLFF > 0 ? m_LFECh.m_nOutput : nullptr;
    const int slot = GetPrmChIndexByChMask(mask);
    if (slot < 0 || slot >= std::min(below, ChannelsInUse())) return nullptr;
    return m_PrmCh[slot].m_nPCM;
}

int CFrame::GetNumXXCHChSetsDecode() const {
    return m_bXXChPresent && m_nXXChStatus <= 4 ? m_XXCh.m_nNumChSetsDecoded : 0;
}

bool CFrame::GetXXChCoreSubStrmAltSrrdEmbeddedSixChFlag() const {
    if (!m_bXXChPresent || m_nXXChStatus > 4 || m_XXCh.NumChSets() == 0) return false;
    const CKTLDecXXChChSet& s0 = m_XXCh.m_ChSet[0];
    return (m_XXCh.CoreSpkrMask() | 32u) == 1575u && s0.m_bDmixPresent && s0.m_bDmixEmbedded &&
           s0.m_nChMask == 384u;
}
