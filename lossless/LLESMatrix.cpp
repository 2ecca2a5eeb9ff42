// The ES down-mix matrix of a lossless frame: how the channels of its first extension set fold
// into the channels of the sets before it (one Q15 scale per earlier channel and one Q15
// coefficient per extension channel), as the mixing of a larger mix-out into this asset asks.
#include "lossless/DecLossLessEngine.h"
#include "lossless/LLChSetDecoder.h"
#include "streamformat/SubStrmConv.h"

namespace {

constexpr unsigned kCoreChannels = KTL_CH_C | KTL_CH_L | KTL_CH_R | KTL_CH_LS | KTL_CH_RS | KTL_CH_LFE1;

} // namespace

bool CKTLLLChSetDecoder::GetLLESDownMixCoefArray(unsigned (*m)[9]) {
    if (m_bPrimary || !LookUpLLESDownMixCoefArray()) return false;
    const unsigned cols = m_nNumChannels + 1;
    if (m_nDmixRows > 8 || cols > 8 || m_DmixCoeffs.size() < size_t(m_nDmixRows) * cols) return false;
    for (unsigned i = 0; i < m_nDmixRows; ++i)
        for (unsigned j = 0; j < cols; ++j)
            m[i + 1][j + 1] = unsigned(m_DmixCoeffs[size_t(i) * cols + j]);
    return true;
}

bool CDecLossLessEngine::GetLLESDownMixCoefArray(unsigned (*m)[9]) {
    if (!GetOne2OneMapChs2SpkrsFlag()) return false;
    int es = -1;
    for (unsigned i = 0; i < m_nNumChSets && es < 0; ++i) {
        const CKTLLLChSetDecoder* s = GetChSetDecByIndex(int(i));
        if (s != nullptr && !s->m_bPrimary && !s->m_bSkipped && s->m_nChMask != 0 &&
            !(s->m_nChMask & kCoreChannels))
            es = int(i);
    }
    if (es < 0) return false;
    CKTLLLChSetDecoder& set = *GetChSetDecByIndex(es);
    unsigned rows = 0;
    for (int i = 0; i < es; ++i) {
        const CKTLLLChSetDecoder& s = *GetChSetDecByIndex(i);
        if (s.m_bSkipped) continue;
        for (unsigned j = 0; j < s.GetNumChannels(true); ++j) {
            unsigned mask = 0;
            if (++rows > 8 || !s.GetChMaskForCh(int(j), mask)) return false;
            m[rows][0] = mask;
        }
    }
    if (rows != set.m_nDmixRows || set.m_nNumChannels > 7) return false;
    for (unsigned j = 0; j < set.m_nNumChannels; ++j) {
        unsigned mask = 0;
        if (!set.GetChMaskForCh(int(j), mask)) return false;
        m[0][j + 2] = mask;
    }
    return set.GetLLESDownMixCoefArray(m);
}
