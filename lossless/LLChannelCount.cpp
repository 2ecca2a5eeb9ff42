// How many channel sets of a lossless frame are decoded: the primary group's layout, the
// layout of the sets up to a given one, and the per-frame choice of the decoded sets for a
// wanted down-mix arrangement or channel count, with the down-mix decisions recorded for the
// owning asset engine.
#include "lossless/DecLossLessEngine.h"
#include "streamformat/SubStrmConv.h"

namespace {

// Main channels of arrangement 0..9 (the LFE aside).
constexpr unsigned kMainChannels[10] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5};

unsigned MainChannels(int amode) {
    return amode >= 0 && amode <= 9 ? kMainChannels[amode] : 0;
}

// Channel-mask bits of the core's primary layout: C L R Ls Rs LFE.
constexpr unsigned kCorePrimaryBits = 0x3F;

} // namespace

int CDecLossLessEngine::CountAMODE(int upToSet, bool bPrimaryOnly, bool bAltEmbedded, int& lastSet) const {
    lastSet = 0;
    unsigned fronts = 0, surrounds = 0;
    const unsigned bits[6] = {KTL_CH_C, KTL_CH_L, KTL_CH_R, KTL_CH_LS, KTL_CH_RS, KTL_CH_CS};
    for (int k = 0; k < 6; ++k) {
        int ch = -1, set = -1;
        if (!GetLLChannelIndex(bits[k], ch, set) || set > upToSet) continue;
        if (bPrimaryOnly && !m_pChSetDecoders[size_t(set)]->m_bPrimary) continue;
        (k < 3 ? fronts : surrounds) += 1;
        if (set > lastSet) lastSet = set;
    }
    int altSet = -1;
    if (surrounds == 0 && GetAltSrrdChSet(altSet, bAltEmbedded) && altSet <= upToSet) {
        surrounds = 2;
        if (altSet > lastSet) lastSet = altSet;
    }
    int amode;
    if (fronts == 0 && surrounds == 0) return 0;
    if (fronts == 0)
        amode = int(2 * surrounds + 4);
    else if (fronts == 1)
        amode = int(2 * surrounds);
    else if (fronts == 3)
        amode = int(5 + 2 * surrounds);
    else
        amode = surrounds == 0 ? 2 : int(2 * surrounds + 4);
    if (!GetOne2OneMapChs2SpkrsFlag() && GetRepresentationType() == 2) amode = 4;
    return amode;
}

int CDecLossLessEngine::DeriveLLAMODE(int& lastSet, bool bPrimaryOnly) const {
    return CountAMODE(int(kMaxChSets), bPrimaryOnly, !bPrimaryOnly, lastSet);
}

int CDecLossLessEngine::DerivePrimaryGrpAMODE(int& lastSet) const {
    return DeriveLLAMODE(lastSet, true);
}

unsigned CDecLossLessEngine::GetNumChInPrimaryChSetGrp(int& lastSet) const {
    lastSet = -1;
    unsigned n = 0;
    for (unsigned i = 0; i < m_nNumChSetsDecoded && i < m_pChSetDecoders.size(); ++i) {
        const CKTLLLChSetDecoder& s = *m_pChSetDecoders[i];
        if (s.m_bSkipped) continue;
        if (!s.m_bPrimary) break;
        n += s.GetNumChannels(true);
        lastSet = int(i);
    }
    return n;
}

bool CDecLossLessEngine::ChSetHasCorePrmCh(int i) const {
    const CKTLLLChSetDecoder* s = GetChSetDecByIndex(i);
    if (s == nullptr) return false;
    if (s->GetChMaskEnabledFlag() && (s->GetChannelMask() & kCorePrimaryBits) != 0) return true;
    int last = 0;
    return s->m_bPrimary && (unsigned(DerivePrimaryGrpAMODE(last)) & kCorePrimaryBits) != 0;
}

bool CDecLossLessEngine::DeriveChSetLLAMODE(int i, unsigned& amode) const {
    if (!IsChSetDecoded(i) || !m_pChSetDecoders[size_t(i)]->GetChMaskEnabledFlag()) return false;
    int last = 0;
    amode = unsigned(CountAMODE(i, false, true, last));
    return true;
}

bool CDecLossLessEngine::ChSetHasEmbeddedESCoeff(int i, int& j) const {
    j = GetNextChSetIndex(i, false);
    if (j < 0 || !m_pChSetDecoders[size_t(j)]->m_bHierarchical) return false;
    if (m_pChSetDecoders[size_t(j)]->m_bDmixCoeffsEmbedded) return true;
    const int k =
        FindParallelSetBeforeNextHierarchical(unsigned(j), &CKTLLLChSetDecoder::m_bDmixCoeffsEmbedded);
    if (k < 0) return false;
    j = k;
    return true;
}

void CDecLossLessEngine::ResetDownMixDecision() {
    m_DmixDecision = KTLLLDownMixDecision{};
}

bool CDecLossLessEngine::DecodeUpTo(unsigned i) {
    m_nNumChSetsDecoded = i + 1;
    return SetLastDecodedChSet(i);
}

bool CDecLossLessEngine::SetsEmbedDownMix(unsigned last) const {
    for (unsigned k = 1; k <= last && k < m_nNumChSets && k < m_pChSetDecoders.size(); ++k)
        if (!m_pChSetDecoders[k]->m_bSkipped && m_pChSetDecoders[k]->m_bDmixEmbedded) return true;
    return false;
}

void CDecLossLessEngine::ChooseDownMixSets(unsigned i, int r, int a, int lfe) {
    KTLLLDownMixDecision& d = m_DmixDecision;
    d = KTLLLDownMixDecision{};
    d.nDecodedAMODE = r;
    d.nDecodedLFE = lfe;
    d.nLastSet = int(i);
    int j = -1;
    if (ChSetHasEmbeddedESData(int(i), j)) {
        // The sets above carry their down-mix mixed into these: only these are decoded and the
        // down-mix they hold is kept.
        d.nBranch = KTLLLDownMixDecision::kEmbeddedData;
        d.bInvEmbeddedDmix = SetsEmbedDownMix(i);
        if (r > a) {
            d.nInitDmixAMODE = r;
            d.bInitDmixWithES = true;
        }
    } else if (ChSetHasEmbeddedESCoeff(int(i), j)) {
        // The sets above carry coefficients without having mixed them in: every set that fits
        // is decoded and those sets are folded in by their coefficients.
        d.nBranch = KTLLLDownMixDecision::kEmbeddedCoeffs;
        d.bInvEmbeddedDmix = true;
        d.bLLESDownMixOn = true;
        d.nESCoeffChSet = int(i);
        if (a < r) {
            d.nInitDmixAMODE = r;
            d.bInitDmixWithES = true;
        }
    } else {
        d.nBranch = KTLLLDownMixDecision::kNeither;
        d.nInitDmixAMODE = r;
        d.bInvEmbeddedDmix = SetsEmbedDownMix(i);
    }
}

bool CDecLossLessEngine::ApplyDownMixDecision() {
    const KTLLLDownMixDecision& d = m_DmixDecision;
    if (d.nBranch == KTLLLDownMixDecision::kEmbeddedCoeffs) return SetMaxChannelsDecoded(kMaxChannelsDecoded);
    return d.nLastSet >= 0 && DecodeUpTo(unsigned(d.nLastSet));
}

bool CDecLossLessEngine::ManageNumChannelsDecodedByAMODE(int a) {
    ResetDownMixDecision();
    KTLLLDownMixDecision& d = m_DmixDecision;
    int q = 0;
    int r = DerivePrimaryGrpAMODE(q);
    if (r == 0 || q < 0 || unsigned(q) >= m_nNumChSets || unsigned(q) >= m_pChSetDecoders.size())
        return false;
    const bool embStereo = HaveEmbeddedStereo();
    int lfeCh = -1, lfeSet = -1;
    const bool hasLfe = GetLFEChannelIndex(lfeCh, lfeSet);
    // The walk reads the layout of every set; the choice takes effect at its end.
    for (unsigned i = unsigned(q); i < m_nNumChSets && i < m_pChSetDecoders.size(); ++i) {
        const CKTLLLChSetDecoder& s = *m_pChSetDecoders[i];
        if (s.m_bSkipped) continue;
        if (!ChSetHasCorePrmCh(int(i))) break;
        if (!s.m_bPrimary) {
            unsigned setAmode = 0;
            if (DeriveChSetLLAMODE(int(i), setAmode)) r = int(setAmode);
        }
        const int lfe = hasLfe && lfeSet <= int(i) ? 2 : 0;
        if (r < a) {
            // A stereo primary asked for Lt Rt while an embedded stereo is present: the sets
            // above decide.
            if (r == 2 && a == 4 && embStereo) continue;
            // A primary set that has enough main channels is down-mixed by itself; another set
            // ends the decoded sets with its layout (unless the primary stereo is an embedded one).
            const bool enough = s.m_bPrimary && MainChannels(r) >= MainChannels(a);
            if (enough || !(s.m_bPrimary && embStereo)) {
                d = KTLLLDownMixDecision{};
                d.nBranch = KTLLLDownMixDecision::kNeither;
                d.nDecodedAMODE = r;
                d.nDecodedLFE = lfe;
                d.nLastSet = int(i);
                d.nInitDmixAMODE = enough ? r : -1;
                d.bInvEmbeddedDmix = enough ? SetsEmbedDownMix(i) : embStereo;
            }
            continue;
        }
        // The LFE of a later set is kept apart: its set must be decoded too.
        if (hasLfe && lfeSet > int(i) && m_bDwnMixLFESeparate) continue;
        ChooseDownMixSets(i, r, a, lfe);
        break;
    }
    if (d.nBranch == KTLLLDownMixDecision::kNone) return false;
    return ApplyDownMixDecision();
}

bool CDecLossLessEngine::ManageNumChannelsDecodedByDecCh(int n) {
    ResetDownMixDecision();
    if (n <= 0) return false;
    int last = -1;
    unsigned total = GetNumChInPrimaryChSetGrp(last);
    if (last < 0) return false;
    if (total >= unsigned(n)) return SetMaxChannelsDecoded(kMaxChannelsDecoded);
    int amodeLast = 0;
    for (unsigned i = unsigned(last) + 1; i < m_nNumChSets && i < m_pChSetDecoders.size(); ++i) {
        const CKTLLLChSetDecoder& s = *m_pChSetDecoders[i];
        if (s.m_bSkipped || s.m_bPrimary) continue;
        total += s.GetNumChannels(true);
        if (total < unsigned(n)) continue;
        unsigned amode = 0;
        const int r = DeriveChSetLLAMODE(int(i), amode) ? int(amode) : DeriveLLAMODE(amodeLast, false);
        int lfeCh = -1, lfeSet = -1;
        ChooseDownMixSets(i, r, r, GetLFEChannelIndex(lfeCh, lfeSet) && lfeSet <= int(i) ? 2 : 0);
        return ApplyDownMixDecision();
    }
    return false;
}

bool CDecLossLessEngine::ManageNumChannelsDecoded() {
    ResetDownMixDecision();
    if (m_nDwnMixAMODE >= 0 && m_nDwnMixAMODE <= 8 &&
        (GetOne2OneMapChs2SpkrsFlag() || GetRepresentationType() != 1) &&
        ManageNumChannelsDecodedByAMODE(m_nDwnMixAMODE)) {
        // Sets above the chosen ones that neither mixed their channels into them nor carry
        // coefficients to fold them in with would be left out of the down-mix unheard: they
        // are decoded, and the owner refuses a layout it cannot fold by name.
        const KTLLLDownMixDecision& d = m_DmixDecision;
        if (d.nBranch != KTLLLDownMixDecision::kNeither || GetNextDecodableChSet(unsigned(d.nLastSet)) < 0)
            return true;
        ResetDownMixDecision();
    }
    return SetMaxChannelsDecoded(kMaxChannelsDecoded);
}

int CDecLossLessEngine::GetNextDecodableChSet(unsigned i) const {
    for (unsigned k = i + 1; k < m_nNumChSets && k < m_pChSetDecoders.size(); ++k)
        if (!m_pChSetDecoders[k]->m_bSkipped) return int(k);
    return -1;
}
