// Embedded down-mixes and alternate surrounds of a lossless frame: which set embeds a down-mix
// into which, the embedded stereo set and the primary down-mix it carries, alternate surround
// pairs, the LFE channel, and the first frame of an embedded down-mix.
#include <cmath>

#include "lossless/DecLossLessEngine.h"
#include "streamformat/SubStrmHdr.h"
#include "streamformat/SubStrmConv.h"

// Skipped sets are passed over, and so are further primary sets when starting from a primary one:
// in primary, primary, extension, index 0 leads to 2. A negative start gives -1, so the result of
// a failed search can be passed straight in.
int CDecLossLessEngine::GetNextChSetIndex(int i, bool bDecodedOnly) const {
    const unsigned limit = bDecodedOnly ? m_nNumChSetsDecoded : m_nNumChSets;
    if (i < 0 || unsigned(i) >= limit || unsigned(i) >= m_pChSetDecoders.size()) return -1;
    const bool primary = m_pChSetDecoders[size_t(i)]->m_bPrimary;
    for (unsigned k = unsigned(i) + 1; k < limit && k < m_pChSetDecoders.size(); ++k) {
        const CKTLLLChSetDecoder& s = *m_pChSetDecoders[k];
        if (!s.m_bSkipped && !(primary && s.m_bPrimary)) return int(k);
    }
    return -1;
}

// Use j only when this returns true: on failure it may be -1 or the index of a set that embeds
// nothing.
bool CDecLossLessEngine::ChSetHasEmbeddedESData(int i, int& j) const {
    j = GetNextChSetIndex(i, false);
    if (j < 0) return false;
    const CKTLLLChSetDecoder& next = *m_pChSetDecoders[size_t(j)];
    if (next.m_bDmixEmbedded) return true;
    // A hierarchical set without a down-mix ends the search, as the look-ahead below applies to
    // parallel sets only.
    if (next.m_bHierarchical) return false;
    // A parallel set without a down-mix: a later parallel set before the next hierarchical one
    // may embed one into the same channels.
    const int k = FindParallelSetBeforeNextHierarchical(unsigned(j), &CKTLLLChSetDecoder::m_bDmixEmbedded);
    if (k < 0) return false;
    j = k;
    return true;
}

// The flag is a member pointer, so the caller chooses which property to look for. Skipped sets
// neither match nor stop the scan; the next hierarchical set ends it even when it has the flag.
int CDecLossLessEngine::FindParallelSetBeforeNextHierarchical(unsigned j,
                                                              bool CKTLLLChSetDecoder::*flag) const {
    for (unsigned k = j + 1; k < m_nNumChSets && k < m_pChSetDecoders.size(); ++k) {
        const CKTLLLChSetDecoder& s = *m_pChSetDecoders[k];
        if (s.m_bSkipped) continue;
        if (s.m_bHierarchical) break;
        if (s.*flag) return int(k);
    }
    return -1;
}

// Covers only the leading run of primary sets, ignoring skipped ones. The result is -1 when the
// first set that isn't skipped is no primary set.
int CDecLossLessEngine::GetLastPrimaryGrpChSet() const {
    int last = -1;
    for (unsigned i = 0; i < m_nNumChSets && i < m_pChSetDecoders.size(); ++i) {
        const CKTLLLChSetDecoder& s = *m_pChSetDecoders[i];
        if (s.m_bSkipped) continue;
        if (!s.m_bPrimary) break;
        last = int(i);
    }
    return last;
}

bool CDecLossLessEngine::HaveEmbeddedStereo() const {
    const int first = GetFirstDecodedChSet();
    // The first decoded set being also the last primary one means that it makes up the primary
    // group alone.
    if (GetNumDecodableChSet() < 2 || first < 0 || first != GetLastPrimaryGrpChSet()) return false;
    if (m_pChSetDecoders[size_t(first)]->m_nNumChannels != 2) return false;
    int ch = -1, set = -1;
    // Only the presence of L and R matters here; the indices are overwritten by later look-ups.
    if (!GetLLChannelIndex(KTL_CH_L, ch, set) || !GetLLChannelIndex(KTL_CH_R, ch, set)) return false;
    int j = -1;
    if (!ChSetHasEmbeddedESData(first, j)) return false;
    // A centre or LFE channel may be absent, but if present it has to belong to the set that
    // embeds the down-mix, since only that set's matrix folds it into the stereo pair.
    for (unsigned bit : {unsigned(KTL_CH_C), kLFEBit})
        if (GetLLChannelIndex(bit, ch, set) && set != j) return false;
    return true;
}

bool CDecLossLessEngine::ChSetHasAltSrrd(int i, unsigned& mask) const {
    if (!IsChSetDecoded(i) || unsigned(i) >= m_pChSetDecoders.size()) return false;
    const CKTLLLChSetDecoder& s = *m_pChSetDecoders[size_t(i)];
    return !s.m_bSkipped && s.GetChMaskEnabledFlag() && KTLPrmChMaskHasAltSrrd(s.GetChannelMask(), mask);
}

// Primary sets take precedence. The set embedding a stereo down-mix is considered only when none
// of them has alternate surrounds and the caller allows it, and it has to be decoded as well.
bool CDecLossLessEngine::GetAltSrrdChSet(int& set, bool bEmbedded) const {
    unsigned mask = 0;
    for (unsigned i = 0; i < m_nNumChSetsDecoded && i < m_pChSetDecoders.size(); ++i)
        if (m_pChSetDecoders[i]->m_bPrimary && ChSetHasAltSrrd(int(i), mask)) {
            set = int(i);
            return true;
        }
    int j = -1;
    if (bEmbedded && HaveEmbeddedStereo() && ChSetHasEmbeddedESData(GetFirstDecodedChSet(), j) &&
        ChSetHasAltSrrd(j, mask)) {
        set = j;
        return true;
    }
    set = -1;
    return false;
}

// The search returns only the set, so its mask is fetched by a second query, which runs only if a
// set was found.
bool CDecLossLessEngine::GetAltSrrdChMask(unsigned& mask, bool bEmbedded) const {
    int set = -1;
    return GetAltSrrdChSet(set, bEmbedded) && ChSetHasAltSrrd(set, mask);
}

bool CDecLossLessEngine::HaveAltSrrd(bool bEmbedded) const {
    int set = -1;
    return GetAltSrrdChSet(set, bEmbedded);
}

bool CDecLossLessEngine::GetLFEChannelIndex(int& ch) const {
    int set = -1;
    return GetLFEChannelIndex(ch, set);
}

bool CDecLossLessEngine::LLPrimaryGrpHasLFE() const {
    int ch = -1, set = -1;
    // The set index is valid only after a successful look-up, so the order of the two conditions
    // matters.
    return GetLFEChannelIndex(ch, set) && m_pChSetDecoders[size_t(set)]->m_bPrimary;
}

// Afterwards InvLLESDownMixing leaves the next frame uninverted, and the other mixing steps use
// constant gains until StorePrevFrameDownMixCoefData has run again.
void CDecLossLessEngine::ResetPrevFrmDownMixCoeffFlag() {
    for (auto& s : m_pChSetDecoders)
        s->m_bPrevDmix = false;
}

bool CDecLossLessEngine::IsXLLEmbDmixFirstFrame() const {
    if (m_nOwnerDebugMode == 2 || m_nOwnerDebugMode == 3) return false;
    int chInSet = 0;
    const int set = GetObjectByChIndex(0, chInSet);
    // Runs before set is checked, which is fine because a negative index comes back as -1.
    const int next = GetNextChSetIndex(set, false);
    if (set < 0 || next < 0) return false;
    const CKTLLLChSetDecoder& s = *m_pChSetDecoders[size_t(next)];
    return s.m_bDmixEmbedded && !s.m_bPrevDmix;
}

// Returns true on each path: a frame without a usable embedded stereo down-mix is no error.
// Callers can tell by m_nEmbStereoAMODE, which stays -1 unless the coefficients were handed over.
bool CDecLossLessEngine::DeriveEmbeddedStereoPrmDownMixCoeff() {
    m_nEmbStereoAMODE = -1;
    m_nEmbStereoLFE = 0;
    const int first = GetFirstDecodedChSet();
    int j = -1;
    // A primary set that already has down-mix coefficients keeps them; they are derived only where
    // it has none.
    if (!HaveEmbeddedStereo() || first != GetLastPrimaryGrpChSet() || GetNumDecodedChSet() < 2 ||
        m_pChSetDecoders[size_t(first)]->m_bDmixCoeffsEmbedded || !ChSetHasEmbeddedESData(first, j))
        return true;
    int32_t v[2][6] = {};
    unsigned setAmode = 0;
    if (!m_pChSetDecoders[size_t(j)]->DeriveEmbeddedStereoPrmDownMix(v, setAmode)) return true;
    int lastSet = 0, ch = -1;
    const int amode = DeriveLLAMODE(lastSet, false);
    const bool lfe = GetLFEChannelIndex(ch);
    // A primary down-mix runs over the channels of its source layout in their order, then the
    // LFE: the columns of the layout are taken out of C L R Ls Rs LFE. Layouts with a centre
    // surround have no column here.
    static const int kColumns[10][5] = {{0, -1},          {1, 2, -1},     {1, 2, -1}, {1, 2, -1},
                                        {1, 2, -1},       {0, 1, 2, -1},  {-1},       {-1},
                                        {1, 2, 3, 4, -1}, {0, 1, 2, 3, 4}};
    // Layouts outside the table, or with an empty column list, leave the primary set unchanged.
    if (amode < 0 || amode > 9 || kColumns[amode][0] < 0) return true;
    int32_t packed[2][6] = {};
    unsigned cols = 0;
    // The bound of 5 matters for the last layout, whose list is full and has no -1 to end it.
    for (unsigned k = 0; k < 5 && kColumns[amode][k] >= 0; ++k, ++cols)
        for (unsigned r = 0; r < 2; ++r)
            packed[r][cols] = v[r][kColumns[amode][k]];
    if (lfe) {
        for (unsigned r = 0; r < 2; ++r)
            packed[r][cols] = v[r][5];
        ++cols;
    }
    // The count covers both rows. Layout 8 with an LFE has 5 columns and passes 10; layout 9 with
    // an LFE passes 12, the most SetPrmDownMixCoeff accepts.
    m_pChSetDecoders[size_t(first)]->SetPrmDownMixCoeff(packed, 2 * cols);
    m_nEmbStereoAMODE = amode;
    m_nEmbStereoLFE = lfe ? 2 : 0;
    return true;
}

// Averages the row scales of the ES matrix, leaving out those well below the largest. Row 0 of m
// holds the extension channels' masks, so the scans start at 1; in the other rows column 0 is the
// channel mask, 0 for an unused row, and column 1 the scale.
bool CDecLossLessEngine::GetLLAvgESDownMixScaleCoeff(unsigned& scale) {
    unsigned m[9][9] = {};
    if (!GetLLESDownMixCoefArray(m)) return false;
    const int32_t floor = int32_t(CKTLSubStrmHdr::nDmixCoeffTable[100]);
    int32_t largest = 0;
    for (unsigned r = 1; r < 9; ++r) {
        const int32_t s = int32_t(m[r][1]);
        if (m[r][0] != 0 && s >= floor && s > largest) largest = s;
    }
    // Without a scale that reaches the floor there is nothing to average, and the logarithm below
    // would be taken of 0.
    if (largest == 0) return false;
    unsigned code = 0;
    // The cut-off lies 9 dB under the largest scale: a largest value of 32768 is 0 dB and asks for
    // the code of -9 dB. Testing code < 1 first keeps the unsigned code - 1 from wrapping.
    if (!KTLConvertMixCoeffToCode(float(20.0 * std::log10(double(largest) / 32768.0) - 9.0), code) ||
        code < 1 || 4 * (code - 1) >= CKTLSubStrmHdr::nDmixCoeffTableSize)
        return false;
    // Successive codes are four table entries apart, with code 1 at entry 0.
    const int32_t threshold = int32_t(CKTLSubStrmHdr::nDmixCoeffTable[4 * (code - 1)]);
    int64_t sum = 0;
    int64_t count = 0;
    for (unsigned r = 1; r < 9; ++r) {
        const int32_t s = int32_t(m[r][1]);
        if (m[r][0] != 0 && s >= threshold) {
            sum += s;
            ++count;
        }
    }
    if (count == 0) return false;
    // The integer division truncates: if 32768 and 23170 both pass the threshold, the result is
    // 27969.
    scale = unsigned(sum / count);
    return true;
}
