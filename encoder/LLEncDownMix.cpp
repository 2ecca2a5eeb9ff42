// The lossless encoder's share of the embedded downmix: the header fields each set carries,
// the per-frame coefficient arrays and their nesting, the mix of every embedded downmix into
// the frame's copies (all bands and the band-1 histories), the inverse row scaling of a
// decoded core, and the verification that undoes the mix with the coefficients the decoder
// read from the frame.
#include <algorithm>

#include "lossless/DecLossLessEngine.h"
#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/ChSetHierarchy.h"
#include "encoder/internal/KTLEncLossLess.h"
#include "encoder/internal/KTLEncTimeDProc.h"

namespace {

constexpr int kHist = CDecimate<int>::kHistory;

bool EmbedsDownMix(const CKTLEncChSetObj& s) {
    return !s.GetPrimaryChSetFlag() && s.GetDownMixFlag() && s.GetDownMixEmbeddedFlag();
}

std::vector<int*> RowPointers(std::vector<std::vector<int32_t>>& rows) {
    std::vector<int*> p;
    for (auto& r : rows)
        p.push_back(r.data());
    return p;
}

} // namespace

void CKTLEncLossLess::SetUpDownMixFields(const CKTLEncChSetObj& s, unsigned before, LLChSetInfo& info) {
    const char* name = s.m_sObjName.c_str();
    if (s.GetPrimaryChSetFlag()) {
        const KTLPrmDwnMixRecord& rec = m_Driver.m_PrmDwnMix;
        if (!rec.bEnabled || &s != m_ChSets[0]) return;
        info.dmixPresent = true;
        info.dmixType = unsigned(rec.nType);
        if (rec.nType < 0 || rec.nType > 6 || unsigned(rec.nCount) != LLDownMixCodeCount(info, before))
            m_Config.kERROR(
                "Lossless encoder: the primary downmix of channel set %s has %d codes of type %d; its header "
                "carries %u",
                name, rec.nCount, rec.nType, LLDownMixCodeCount(info, before));
        return;
    }
    if (!s.GetDownMixFlag() || s.m_pMatrix == nullptr) return;
    info.dmixPresent = true;
    info.dmixEmbedded = s.GetDownMixEmbeddedFlag();
    // A decoder gives a set's matrix one row per channel of the sets before it.
    const CMatrix& m = *s.m_pMatrix;
    if (!m.m_bScaleColumn || m.NumOutputs() != before || m.NumInputs() != s.m_Channels.size() ||
        m.m_nCodes.size() < LLDownMixCodeCount(info, before))
        m_Config.kERROR(
            "Lossless encoder: the downmix matrix of channel set %s must mix its %zu channels, with a scale "
            "per row, into the %u channels of the sets before it",
            name, s.m_Channels.size(), before);
}

bool CKTLEncLossLess::HasEmbeddedDownMix() const {
    return std::any_of(m_ChSets.begin(), m_ChSets.end(),
                       [](const CKTLEncChSetObj* s) { return EmbedsDownMix(*s); });
}

std::vector<unsigned> CKTLEncLossLess::DownMixCodes(const CKTLEncChSetObj& s) const {
    std::vector<unsigned> codes;
    if (s.GetPrimaryChSetFlag()) {
        const KTLPrmDwnMixRecord& rec = m_Driver.m_PrmDwnMix;
        for (int n = 0; n < rec.nCount; ++n)
            codes.push_back(unsigned(rec.nCodes[n]));
        return codes;
    }
    const size_t count = s.m_pMatrix->NumOutputs() * (s.m_Channels.size() + 1);
    for (size_t n = 0; n < count; ++n)
        codes.push_back(unsigned(s.GetDwnMixCodeCoeffByIndex(int(n))));
    return codes;
}

bool CKTLEncLossLess::InitLLDownMixCoefArray() {
    m_bPrepDone = false;
    for (CKTLEncChSetObj* s : m_ChSets)
        if (EmbedsDownMix(*s) && !s->CreateLLDownMixCoefArray()) return false;
    return true;
}

void CKTLEncLossLess::PrepForLLESEmbeddedDownMixing() {
    if (m_bPrepDone) return;
    m_bPrepDone = true;
    const auto first = std::find_if(m_ChSets.begin(), m_ChSets.end(),
                                    [](const CKTLEncChSetObj* s) { return EmbedsDownMix(*s); });
    if (first == m_ChSets.end()) return;
    size_t i = size_t(first - m_ChSets.begin());
    // A set whose channels are themselves mixed into by the next set mixes with coefficients
    // taken through the next set's row scales.
    while (i + 1 < m_ChSets.size() && m_ChSets[i + 1]->GetHierChSetFlag() &&
           EmbedsDownMix(*m_ChSets[i + 1])) {
        m_ChSets[i]->ScaleEmbedDownMixCoeffs(m_ChSets[i + 1]);
        ++i;
    }
    if (m_ChSets[i]->GetHierChSetFlag()) return;
    // Parallel sets all mix into the hierarchical sets before them. A decoder of those sets
    // alone scales them by the product of every parallel set's row scales, so each parallel set
    // mixes with its coefficients taken through the row scales of every later parallel set,
    // the last first; it leaves the parallel set's own channels alone (they are no rows of it).
    for (size_t p = i; p < m_ChSets.size(); ++p) {
        if (!EmbedsDownMix(*m_ChSets[p]) || m_ChSets[p]->GetHierChSetFlag()) continue;
        for (int q = GetLastParallelChSetIndex(); q > int(p); q = GetPrevParallelChSetIndex(unsigned(q)))
            if (EmbedsDownMix(*m_ChSets[size_t(q)]))
                m_ChSets[p]->ScaleEmbedDownMixCoeffs(m_ChSets[size_t(q)]);
    }
}

void CKTLEncLossLess::LLESDownMixing(int frame, int frameCounter) {
    if (!InitLLDownMixCoefArray()) m_Config.kERROR("Loss-less downmix matrix is invalid !\n");
    const int seconds = int(int64_t(frameCounter) * m_nN / m_ChSets[0]->m_nFsChSet);
    bool noSaturation = true;
    if (!LLESDownMixing(frame, m_nN / int(m_nBands), false, noSaturation)) {
        m_Config.m_bDownMixSaturated = true;
        m_Config.kERROR("Loss-less ES Down-mix saturation beyond recovery at %d seconds !\n", seconds);
    }
    if (!noSaturation) WarnDownMixSaturation(seconds, "a decoder of the down-mix channel sets alone");
}

// The stream carries the mixed channels whole; only a decoder that plays the down-mix clips
// them. Said once for every second in which it happens.
void CKTLEncLossLess::WarnDownMixSaturation(int seconds, const char* decoder) {
    m_Config.m_bDownMixSaturated = true;
    if (seconds == m_nLastSaturationSecond) return;
    m_nLastSaturationSecond = seconds;
    m_Config.kWARN("Saturation in ES down-mix at %d seconds !\n", seconds);
    m_Config.kWARN("Full loss-less decoder will be able to recreate all channels loss-lessly.\n");
    m_Config.kWARN("However %s will have saturated outputs.\n", decoder);
    m_Config.kWARN("If this is NOT your intent, consider reducing the overall ES down-mix level.\n");
}

bool CKTLEncLossLess::MixesIntoLossyInput() const {
    return m_nCoreDelay > 0 && m_Config.m_nExtendedChannels == 0 && HasEmbeddedDownMix();
}

void CKTLEncLossLess::LLESDownMixLossyInput(const std::vector<float*>& rows, int lfeRow, int lfeAhead,
                                            int len, int frameCounter) {
    if (rows.size() < size_t(m_nT) || len <= 0)
        m_Config.kERROR("Lossless encoder: the lossy input of the embedded downmix lacks rows");
    m_LossyRows.assign(rows.begin(), rows.end());
    m_nLossyLfeRow = lfeRow;
    m_nLossyLfeAhead = lfeRow >= 0 ? lfeAhead : 0;
    if (!InitLLDownMixCoefArray()) m_Config.kERROR("Loss-less downmix matrix is invalid !\n");
    const int seconds = int(int64_t(frameCounter) * m_nN / m_ChSets[0]->m_nFsChSet);
    bool noSaturation = true;
    if (!LLESDownMixing(0, len, true, noSaturation))
        m_Config.kERROR("Loss-less ES Down-mix saturation beyond recovery  at %d seconds!\n", seconds);
    if (!noSaturation) WarnDownMixSaturation(seconds, "the KTL lossy only decoder");
}

std::vector<size_t> CKTLEncLossLess::HierEmbeddingSets() const {
    std::vector<size_t> chain;
    for (int s = GetHighHierChSetWithESDownMix(); s > 0;) {
        const CKTLEncChSetObj& set = *m_ChSets[size_t(s)];
        if (set.GetPrimaryChSetFlag()) break;
        if (EmbedsDownMix(set)) chain.push_back(size_t(s));
        s = GetPrevHierChSetIndex(&set);
    }
    return chain;
}

// The float path: the hierarchical sets, the highest first, each mixed into the lossy input
// rows of the sets before it, which it then scales by its row scales. The core reads its rows
// at the frame's start, but the LFE's further on, so the LFE's row is mixed on its own first
// (MixChainIntoLfeRow), and the frame's own pass leaves it alone.
bool CKTLEncLossLess::MixChainIntoLossyInput(int len, bool& noSaturation) {
    const std::vector<size_t> chain = HierEmbeddingSets();
    for (size_t s : chain)
        if (GetNumChInPrevHierChSet(m_ChSets[s]) > GetLLChIndexFromChSet(m_ChSets[s], 0))
            return Fail("channel set " + m_ChSets[s]->m_sObjName + " mixes into channels it does not follow");
    if (chain.empty()) return true;
    const int lfe = m_nLossyLfeAhead > 0 ? m_nLossyLfeRow : -1;
    if (lfe >= 0 && !MixChainIntoLfeRow(chain, len, noSaturation)) return false;
    for (size_t s : chain) {
        CKTLEncChSetObj& set = *m_ChSets[s];
        const int first = GetLLChIndexFromChSet(&set, 0), rows = GetNumChInPrevHierChSet(&set);
        m_MixSrc.assign(m_LossyRows.begin() + first, m_LossyRows.begin() + first + int(set.m_nNumCh));
        m_MixDst.assign(m_LossyRows.begin(), m_LossyRows.begin() + rows);
        if (lfe >= 0 && lfe < rows) m_MixDst[size_t(lfe)] = nullptr;
        if (!set.LLESDownMixing(m_MixSrc.data(), m_MixDst.data(), rows, len, 0)) return false;
        if (!set.LLES_ScalePrmCh(m_Driver, m_MixDst.data(), rows, 0, len, 24, 0)) noSaturation = false;
    }
    return true;
}

// The LFE's row, the LFE delay on, mixed from the embedding sets' channels at that position as
// the sets above have mixed them: on copies of those channels, taken before the frame's own
// pass changes the first samples they cover.
bool CKTLEncLossLess::MixChainIntoLfeRow(const std::vector<size_t>& chain, int len, bool& noSaturation) {
    const int lfe = m_nLossyLfeRow, ahead = m_nLossyLfeAhead;
    // Rows from `low` on are the channels of the embedding sets, mixed into as well as from.
    const int low = GetLLChIndexFromChSet(m_ChSets[chain.back()], 0);
    if (low < 0 || low > m_nT) return Fail("the embedded downmix's channels are not lossless channels");
    if (lfe >= low) return true; // the LFE is no row mixed into
    m_LfeSources.resize(size_t(m_nT - low));
    for (int t = low; t < m_nT; ++t)
        m_LfeSources[size_t(t - low)].assign(m_LossyRows[size_t(t)] + ahead,
                                             m_LossyRows[size_t(t)] + ahead + len);
    for (size_t s : chain) {
        CKTLEncChSetObj& set = *m_ChSets[s];
        const int first = GetLLChIndexFromChSet(&set, 0), rows = GetNumChInPrevHierChSet(&set);
        m_MixSrc.clear();
        for (unsigned j = 0; j < set.m_nNumCh; ++j)
            m_MixSrc.push_back(m_LfeSources[size_t(first - low) + j].data());
        m_MixDst.assign(size_t(rows), nullptr);
        m_MixDst[size_t(lfe)] = m_LossyRows[size_t(lfe)] + ahead;
        for (int i = low; i < rows; ++i)
            m_MixDst[size_t(i)] = m_LfeSources[size_t(i - low)].data();
        if (!set.LLESDownMixing(m_MixSrc.data(), m_MixDst.data(), rows, len, 0)) return false;
        // The copies are scaled as the frame's pass scales them, without counting their
        // limited samples twice.
        for (int i = low; i < rows; ++i) {
            int cur = 0, prev = 0;
            unsigned uncounted = 0;
            set.GetRowScales(unsigned(i), cur, prev);
            set.LLES_ScalePrmCh(m_Driver, m_MixDst[size_t(i)], len, cur, prev, 24, 0, uncounted);
            m_MixDst[size_t(i)] = nullptr;
        }
        if (!set.LLES_ScalePrmCh(m_Driver, m_MixDst.data(), rows, 0, len, 24, 0)) noSaturation = false;
    }
    return true;
}

bool CKTLEncLossLess::LLESDownMixing(int /*frame*/, int len, bool floatPath, bool& noSaturation) {
    noSaturation = true;
    if (floatPath) return MixChainIntoLossyInput(len, noSaturation);
    if (len != m_nN / int(m_nBands)) return Fail("downmix frame length differs from the band frame");
    CKTLEncTimeDProc& drv = m_Driver;
    drv.m_bLLAvgESScale = false;
    drv.m_nLLAvgESScaleIndex = 240;
    PrepForLLESEmbeddedDownMixing();
    // Parallel sets mix into the hierarchical sets before them.
    for (int s = GetLowParallelChSetWithESDownMix(); s > 0 && size_t(s) < m_ChSets.size(); ++s) {
        CKTLEncChSetObj& set = *m_ChSets[size_t(s)];
        if (!EmbedsDownMix(set) || set.GetHierChSetFlag() || GetPrevHierChSetIndex(&set) < 0) continue;
        if (!MixSetIntoPrevious(size_t(s), GetNumChInPrevHierChSet(&set), noSaturation)) return false;
    }
    // Hierarchical sets, the highest first, so that a set's channels carry the mixes of the
    // sets above it before they are mixed further down.
    const bool legacy = m_Config.GetEncodeMode(KTLENC_MODE_LEGACY_ES_DMIX);
    std::vector<CKTLEncChSetObj*> mixed; // the sets mixed in so far, the highest first
    for (size_t s : HierEmbeddingSets()) {
        CKTLEncChSetObj& set = *m_ChSets[s];
        const int rows = GetNumChInPrevHierChSet(&set);
        if (!MixSetIntoPrevious(s, rows, noSaturation)) return false;
        mixed.push_back(&set);
        if (!MixesIntoLossyInput() && !PlayedWithoutClipping(mixed, rows)) noSaturation = false;
        unsigned index = 240;
        if (!set.ChSetHasCorePrmCh() && !legacy && set.GetLLAvgESDownMixScaleCoeff(rows, index)) {
            drv.m_bLLAvgESScale = true;
            drv.m_nLLAvgESScaleIndex = index;
        }
    }
    return true;
}

// A mixed sample may take its channel past the width of its set: the frame carries it whole
// and a full decoder subtracts the mix again. Only a sum that leaves 32 bits cannot be carried.
bool CKTLEncLossLess::MixSetIntoPrevious(size_t s, int rows, bool& noSaturation) {
    CKTLEncChSetObj& set = *m_ChSets[s];
    const int first = GetLLChIndexFromChSet(&set, 0);
    if (first < 0 || rows > first)
        return Fail("channel set " + set.m_sObjName + " mixes into channels it does not follow");
    const int L = m_nN / int(m_nBands);
    for (unsigned b = 0; b < m_nBands; ++b) {
        std::vector<int*> ch = RowPointers(m_pPrep->copy[b]);
        if (!set.LLESDownMixing(ch.data() + first, ch.data(), m_DstBits.data(), rows, L, 0))
            return Fail("the downmix of channel set " + set.m_sObjName + " leaves 32 bits");
    }
    if (m_nBands < 2) return true;
    // The full-rate picture of the mix, for the clipping check only: a sum that leaves 32 bits
    // there is clipped by any decoder of the down-mix sets.
    std::vector<int*> full = RowPointers(m_pPrep->fullRate);
    if (!set.LLESDownMixing(full.data() + first, full.data(), m_DstBits.data(), rows, m_nN, 0))
        noSaturation = false;
    return LLESDownMixFreqBandHistory(&set, rows, kHist);
}

// A decoder that keeps only the sets before mixed.back() plays their channels scaled by the
// product of the row scales of every set mixed in (Q23, formed from the lowest set up as the
// decoder forms it) and limited to the width of each channel's set, at most 24 bits.
bool CKTLEncLossLess::PlayedWithoutClipping(const std::vector<CKTLEncChSetObj*>& mixed, int rows) {
    const size_t n = static_cast<size_t>(rows);
    std::vector<int> scale(n, 1 << 23), prevScale(n, 1 << 23), bits(n, 0);
    std::vector<const int*> x(n, nullptr);
    for (int r = 0; r < rows; ++r) {
        for (auto s = mixed.rbegin(); s != mixed.rend(); ++s) {
            int cur = 0, prev = 0;
            (*s)->GetRowScales(unsigned(r), cur, prev);
            scale[size_t(r)] = int((int64_t(scale[size_t(r)]) * cur + 16384) >> 15);
            prevScale[size_t(r)] = int((int64_t(prevScale[size_t(r)]) * prev + 16384) >> 15);
        }
        bits[size_t(r)] = std::min(24, m_DstBits[size_t(r)]);
        x[size_t(r)] =
            m_nBands > 1 ? m_pPrep->fullRate[size_t(r)].data() : m_pPrep->copy[0][size_t(r)].data();
    }
    return mixed.back()->LLESCountPlayedSaturation(m_Driver, x.data(), rows, m_nN, scale.data(),
                                                   prevScale.data(), bits.data());
}

bool CKTLEncLossLess::LLESDownMixFreqBandHistory(CKTLEncChSetObj* set, int rows, int n) {
    if (m_ChSets[0]->m_nDecimationFactor < 2) return true;
    const int first = GetLLChIndexFromChSet(set, 0);
    if (first < 0 || rows > first || n > kHist) return false;
    std::vector<int*> h = RowPointers(m_pPrep->hist);
    if (!set->LLESDownMixing(h.data() + first, h.data(), m_DstBits.data(), rows, n, 0))
        return Fail("the downmix of channel set " + set->m_sObjName + " leaves 32 bits in the band history");
    return true;
}

bool CKTLEncLossLess::StorePrevFrameDownMixCoefData() {
    for (CKTLEncChSetObj* s : m_ChSets)
        if (EmbedsDownMix(*s)) s->StorePrevFrameDownMixCoefData();
    return true;
}

bool CKTLEncLossLess::LLES_InvScaleDecodedCoreCh(int** decodedCore, int len, int q, int bits) {
    int count = 0, es = -1;
    // A core beneath embedded stereo codes the embedded-stereo set itself (its two channels are
    // the core's), so it is brought back as a core of the primary group is.
    const bool stereoCore = m_nCoreDelay > 0 && m_Config.m_nNumCoreCh == 2;
    if (!m_ChSets[0]->GetMode(KTLCHSETOBJ_MODE_EMBED_STEREO_SET) || stereoCore) {
        int last = 0;
        count = GetNumChInPrimaryChSetGrp(last);
        if (!ChSetHasEmbeddedESData(last, es)) return true;
    } else {
        int n = -1;
        if (!GetLastNonPrmChSetWithCoreCh(n) || !ChSetHasEmbeddedESData(n, es)) return true;
        count = GetTotalNumLLChannels(-1);
    }
    CKTLEncChSetObj& set = *m_ChSets[size_t(es)];
    if (set.GetHierChSetFlag()) return set.LLES_InvScalePrmCh(decodedCore, count, len, q, bits, 0);
    for (int p = GetLastParallelChSetIndex(); p >= 1; p = GetPrevParallelChSetIndex(unsigned(p))) {
        CKTLEncChSetObj& par = *m_ChSets[size_t(p)];
        if (par.GetDownMixEmbeddedFlag() && !par.GetHierChSetFlag())
            par.LLES_InvScalePrmCh(decodedCore, count, len, q, bits, 0);
    }
    return true;
}

// The decoded core plays the down-mix with each row scaled; the lossless channels carry it with
// the row scales taken out. The frame's copy of the core is brought to their level before the
// residual is formed against it, as a decoder brings the core before it adds the residual.
void CKTLEncLossLess::InvScaleSlotCore(FrameSlot& slot) {
    std::vector<int*> rows = RowPointers(slot.core);
    if (!LLES_InvScaleDecodedCoreCh(rows.data(), m_nN / int(m_nBands), 16, 32))
        m_Config.kERROR(
            "Lossless encoder: the decoded core cannot be brought to the level of the embedded downmix");
}

// The decoder's coefficients, nested as the encoder nests them, undo the mixes on copies of
// the decoded frame, the lowest embedding set first; every channel must then equal the input
// (per band for one band, at the full rate after joining for two).
bool CKTLEncLossLess::VerifyDownMixInversion(FrameSlot& slot, CDecLossLessEngine& d,
                                             std::string& failures) const {
    const auto fail = [&slot](const std::string& text) {
        slot.error = text;
        return false;
    };
    std::vector<CKTLLLChSetDecoder*> dec;
    for (size_t s = 0; s < m_ChSets.size(); ++s)
        dec.push_back(d.m_pChSetDecoders[s].get());
    size_t es = dec.size();
    for (size_t s = 0; s < dec.size(); ++s) {
        if (!dec[s]->m_bDmixEmbedded) continue;
        if (!dec[s]->LookUpLLESDownMixCoefArray())
            return fail("the embedded downmix coefficients of channel set " + std::to_string(s) +
                        " do not decode");
        es = std::min(es, s);
    }
    if (es == dec.size()) return fail("the frame carries no embedded downmix");
    size_t end = es; // past the chain of hierarchical embedding sets
    while (end < dec.size() && dec[end]->m_bHierarchical && dec[end]->m_bDmixEmbedded)
        ++end;
    for (size_t i = es; i + 1 < end; ++i)
        if (!dec[i]->ScaleEmbedDownMixCoeffs(*dec[i + 1]))
            return fail("nested downmix coefficients do not decode");
    // Parallel sets: each taken through every later one, the last first, as they were mixed.
    std::vector<size_t> parallel;
    for (size_t s = end; s < dec.size(); ++s)
        if (dec[s]->m_bDmixEmbedded && !dec[s]->m_bHierarchical) parallel.push_back(s);
    for (size_t p = 0; p < parallel.size(); ++p)
        for (size_t q = parallel.size(); q-- > p + 1;)
            if (!dec[parallel[p]]->ScaleEmbedDownMixCoeffs(*dec[parallel[q]]))
                return fail("parallel downmix coefficients do not decode");
    // The first frame of a downmix has no previous coefficients: it is mixed without a ramp.
    for (CKTLLLChSetDecoder* s : dec)
        if (s->m_bDmixEmbedded && !s->m_bPrevDmix) s->StorePrevFrameDownMixCoefData();

    const int L = m_nN / int(m_nBands);
    std::vector<std::vector<std::vector<int32_t>>> x(m_nBands);
    std::vector<std::vector<int32_t>> hist(size_t(m_nT), std::vector<int32_t>(kHist, 0));
    for (unsigned b = 0; b < m_nBands; ++b)
        for (int t = 0; t < m_nT; ++t)
            x[b].emplace_back(d.m_pnMsbCh[b][t], d.m_pnMsbCh[b][t] + L);
    if (m_nBands == 2)
        for (int t = 0; t < m_nT; ++t) {
            int* h = nullptr;
            if (!d.GetDecHistoryFreqBand1(t, h)) return fail("the frame has no band-1 history");
            std::copy(h, h + kHist, hist[size_t(t)].begin());
        }
    std::vector<size_t> undo; // the chain, the lowest first, then the parallel sets
    for (size_t s = es; s < end; ++s)
        undo.push_back(s);
    undo.insert(undo.end(), parallel.begin(), parallel.end());
    for (size_t s : undo) {
        const int rows = int(dec[s]->m_nDmixRows);
        for (unsigned b = 0; b < m_nBands; ++b) {
            std::vector<int*> p = RowPointers(x[b]);
            if (!dec[s]->InvLLESDownMixing(p.data(), rows, L))
                return fail("the embedded downmix cannot be undone");
        }
        std::vector<int*> h = RowPointers(hist);
        if (m_nBands == 2 && !dec[s]->InvLLESDownMixing(h.data(), rows, kHist))
            return fail("the embedded downmix cannot be undone in the band history");
    }
    for (int t = 0; t < m_nT; ++t) {
        if (m_nBands == 2) {
            if (!CompareFullRate(slot, t, x[0][size_t(t)].data(), x[1][size_t(t)].data(),
                                 hist[size_t(t)].data()))
                failures +=
                    "channel " + std::to_string(t) + " differs at the full rate once the downmix is undone; ";
            continue;
        }
        const int n = CountDecodedDiffering(d, t, x[0][size_t(t)].data(), slot.orig[0][size_t(t)].data(), L);
        if (n > 0) {
            slot.messages.push_back("Down-mix inversion failed in frame # " +
                                    std::to_string(slot.frameCounter) + "\n");
            slot.messages.push_back("Failed in Channel " + std::to_string(t) + ", " + std::to_string(n) +
                                    " samples differ\n");
            failures += "channel " + std::to_string(t) + ": " + std::to_string(n) +
                        " samples differ once the downmix is undone; ";
        }
    }
    return true;
}

// ---- channel-set queries of the embedded downmix ----

bool CKTLEncLossLess::ChSetHasEmbeddedESData(int n, int& m) const {
    m = -1;
    if (n < 0 || size_t(n) >= m_ChSets.size()) return false;
    for (size_t s = size_t(n) + 1; s < m_ChSets.size(); ++s) {
        if (m_ChSets[s]->GetDownMixEmbeddedFlag()) {
            m = int(s);
            return true;
        }
        if (m_ChSets[s]->GetHierChSetFlag()) break; // a later set would lie beyond a hierarchical one
    }
    return false;
}

bool CKTLEncLossLess::GetLastNonPrmChSetWithCoreCh(int& n) const {
    for (n = int(m_ChSets.size()) - 1; n >= 1; --n)
        if (!m_ChSets[size_t(n)]->GetPrimaryChSetFlag() && m_ChSets[size_t(n)]->ChSetHasCorePrmCh())
            return true;
    n = -1;
    return false;
}

int CKTLEncLossLess::GetHighHierChSetWithESDownMix() const {
    return chsets::GetHighHierChSetWithESDownMix(m_ChSets);
}

int CKTLEncLossLess::GetLowParallelChSetWithESDownMix() const {
    for (size_t s = 0; s < m_ChSets.size(); ++s) {
        const CKTLEncChSetObj& set = *m_ChSets[s];
        if (!set.GetPrimaryChSetFlag() && !set.GetHierChSetFlag() && set.GetDownMixFlag() &&
            set.GetDownMixEmbeddedFlag())
            return int(s);
    }
    return -1;
}
