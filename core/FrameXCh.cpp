// The XCh extension inside a core frame: its search from the frame's end, its header (the
// coding header of channels 5 and 6), the removal of the extension channels matrixed into the
// surrounds of an ES frame, and the ES down-mix data the engine asks for.
#include <algorithm>

#include "core/Frame.h"
#include "streamformat/SubStrmHdr.h"

int CFrameBuffer::SearchXChSync(unsigned key, int frameBytes, int bitRate, int& found) {
    found = 0;
    if (GetDecodeMode(DECMODE_CORE_ONLY)) return 0;
    uint32_t* word = m_pnCurrent;
    const int bit = m_nBitPos;
    const int64_t W = frameBytes / 4, R = frameBytes - 4 * W;
    // The search stays inside the valid words; the size field is in the word after the key.
    for (int64_t w = std::min<int64_t>(W, m_nNumWords - 1) - 1; w >= 1; --w) {
        if (m_pnWords[w] != key) continue;
        const int64_t S = m_pnWords[w + 1] >> 22;
        int64_t D = 4 * (W - w) + R;
        int64_t E = -1;
        if (bitRate > 1536000) {
            D = 2013 - 4 * w;
            E = 2048 - 4 * w;
        }
        int64_t size = -1;
        if (D == S + 1 || D == S)
            size = D;
        else if (E >= 0 && (E == S + 1 || E == S))
            size = E;
        if (size < 0) continue;
        found = 1;
        SetPosition(w + 1, 10);
        return int(size);
    }
    m_pnCurrent = word;
    m_nBitPos = bit;
    return 0;
}

int CFrame::UnpackXChHeader(int, KTL_StreamTypes type) {
    CFrameBuffer& r = m_FrameBuffer;
    CCoreFrameHeader& h = m_Hdr;
    m_nXChSyncWord = int(r.CurrentWordIndex()) - 1;
    m_nXChAMODE = int(r.ExtractBits(4));
    m_nXChChannels = int(r.ExtractBits(3)) + 1;
    int result = 5;
    // Extension channels follow a five-channel core, in slots 5 and 6.
    if (m_nNumPrmCh == 5 && m_nXChChannels <= 2) {
        h.nFirstCh = 5;
        m_nNumPrmCh += m_nXChChannels;
        if (h.nHFLAG == 0)
            for (int c = 5; c < m_nNumPrmCh; ++c)
                m_PrmCh[c].ClearADPCMHistory();
        result = UnpackCodingHeader();
        if (r.ReadPastFrame()) result = 5;
    }
    h.nFirstCh = 0;
    m_nNumPrmCh = std::min(m_nNumPrmCh, 5);
    r.SaveStreamPtrs(type);
    r.LoadStreamPtrs(KTL_STREAM_CORE);
    return result;
}

void CFrame::DecodeES() {
    // Only channels decoded in this frame are taken out: an unusable XCh leaves none in use,
    // and their buffers would hold another frame's samples.
    if (!m_bXChPresent || m_nNumXChCh == 0) return;
    if (GetDecodeMode(DECMODE_DOWNMIX) && m_Hdr.nAMODE >= m_DmixCfg.nDwnMixAMODE) return;
    if (!m_Hdr.bES || m_bDwnMixActive || GetDecodeMode(DECMODE_LOSSLESS)) return;
    const auto g = [](int64_t x) { return (x * 5931520 + (int64_t(1) << 22)) >> 23; };
    const auto clip24 = [](int64_t x) { return int(std::clamp<int64_t>(x, -8388608, 8388607)); };
    const int n = std::min(OutputSamples(), 2048);
    int* ls = m_PrmCh[3].m_nPCM;
    int* rs = m_PrmCh[4].m_nPCM;
    const int* first = m_PrmCh[5].m_nPCM;
    const int* second = m_nXChAMODE == 2 ? m_PrmCh[6].m_nPCM : first;
    if (m_nXChAMODE != 1 && m_nXChAMODE != 2) return;
    for (int j = 0; j < n; ++j) {
        ls[j] = clip24(ls[j] - g(first[j]));
        rs[j] = clip24(rs[j] - g(second[j]));
    }
}

bool CFrame::GetXChESDownMixMatrix(unsigned m[][9]) const {
    if (!m_bXChPresent || !m_Hdr.bES || m_bDwnMixActive || GetDecodeMode(DECMODE_LOSSLESS)) return false;
    if (m_nXChAMODE != 1 && m_nXChAMODE != 2) return false;
    static constexpr unsigned kMasks[5] = {1, 2, 4, 8, 16};
    for (int r = 1; r <= 5; ++r) {
        m[r][0] = kMasks[r - 1];
        m[r][1] = CKTLSubStrmHdr::nDmixCoeffTable[240];
    }
    if (m_Hdr.nLFF > 0) {
        m[6][0] = 32;
        m[6][1] = 32768;
    }
    const unsigned c = unsigned(
        (uint64_t(CKTLSubStrmHdr::nInvDmixCoeffTable[200]) * CKTLSubStrmHdr::nDmixCoeffTable[216] + 0x8000) >>
        16);
    if (m_nXChAMODE == 1) {
        m[0][2] = 64;
        m[4][2] = c;
        m[5][2] = c;
    } else {
        m[0][2] = 128;
        m[0][3] = 256;
        m[4][2] = c;
        m[5][3] = c;
    }
    return true;
}

bool CFrame::GetESDownMixMatrix(unsigned m[][9]) const {
    if (GetDecodeMode(DECMODE_CORE_ONLY)) return false;
    if (m_bXXChPresent && m_nXXChStatus <= 4) return m_XXCh.GetESDownMixCoefArray(m);
    return m_bXChPresent && m_Hdr.bES && GetXChESDownMixMatrix(m);
}

unsigned CFrame::GetESPrimaryScale() const {
    unsigned scale = 32768;
    if (!GetDecodeMode(DECMODE_CORE_ONLY) && m_bXXChPresent && m_nXXChStatus <= 4 &&
        m_XXCh.GetESPrimaryScale(scale))
        return scale;
    return 32768;
}

bool CFrame::GetEmbeddedSixChDmixFlag() const {
    return (m_bXChPresent && m_Hdr.bES) ||
           (m_bXXChPresent && m_nXXChStatus <= 4 && m_XXCh.GetEmbeddedSixChDmixFlag());
}

bool CFrame::GetEmbeddedSixChDmixCoeffFlag() const {
    return (m_bXChPresent && m_Hdr.bES) ||
           (m_bXXChPresent && m_nXXChStatus <= 4 && m_XXCh.GetEmbeddedSixChDmixCoeffFlag());
}
