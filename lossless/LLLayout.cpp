// Channel layout of a lossless frame: lossless channel numbering, per-channel and per-set
// queries, the AMODE of the decoded channels, and how many channel sets are decoded.
#include <cstdio>

#include "lossless/DecLossLessEngine.h"
#include "streamformat/AssetHeader.h"
#include "streamformat/SubStrmConv.h"

// Without an asset header the three queries here answer false, 0 and false, so the code below then
// treats the stream as having no lossy core and an ordinary channel layout.
bool CDecLossLessEngine::GetOne2OneMapChs2SpkrsFlag() const {
    return m_pAssetHdr != nullptr && m_pAssetHdr->bOne2OneMapChannels2Speakers;
}

unsigned CDecLossLessEngine::GetRepresentationType() const {
    return m_pAssetHdr != nullptr ? m_pAssetHdr->nuRepresentationType : 0;
}

bool CDecLossLessEngine::GetLossyResidualFlag() const {
    return m_pAssetHdr != nullptr && m_pAssetHdr->nuCodingMode == KTL_CODING_MODE_COMPONENTS;
}

// Lossless channel numbers run on through the decoded sets, and skipped sets take no numbers. With
// sets of 2, 2 (skipped) and 6 channels, channel 3 is channel 1 of set 2. On -1, chInSet keeps its
// old value.
int CDecLossLessEngine::GetObjectByChIndex(int ch, int& chInSet) const {
    if (ch < 0) return -1;
    int base = 0;
    for (unsigned i = 0; i < m_nNumChSetsDecoded && i < m_pChSetDecoders.size(); ++i) {
        const CKTLLLChSetDecoder& set = *m_pChSetDecoders[i];
        if (set.m_bSkipped) continue;
        const int n = int(set.GetNumChannels(true));
        if (ch < base + n) {
            chInSet = ch - base;
            return int(i);
        }
        base += n;
    }
    return -1;
}

namespace {

// The set decoder of lossless channel ch and the channel's index in it, or null.
const CKTLLLChSetDecoder* SetOf(const CDecLossLessEngine& e, int ch, int& chInSet) {
    // The decoder stays owned by m_pChSetDecoders, so the pointer must not outlive that entry.
    const int i = e.GetObjectByChIndex(ch, chInSet);
    return i < 0 ? nullptr : e.m_pChSetDecoders[size_t(i)].get();
}

} // namespace

// Like the other per-channel queries below, it answers 0 or false for a channel that no decoded
// set holds.
unsigned CDecLossLessEngine::GetSampleRate(int ch) const {
    int c = 0;
    const CKTLLLChSetDecoder* s = SetOf(*this, ch, c);
    return s != nullptr ? s->m_nSampleRate : 0;
}

unsigned CDecLossLessEngine::GetBitsPerSample(int ch) const {
    int c = 0;
    const CKTLLLChSetDecoder* s = SetOf(*this, ch, c);
    return s != nullptr ? s->m_nBitResolution : 0;
}

unsigned CDecLossLessEngine::GetOrigBitsPerSample(int ch) const {
    int c = 0;
    const CKTLLLChSetDecoder* s = SetOf(*this, ch, c);
    return s != nullptr ? s->m_nStorageWidth : 0;
}

unsigned CDecLossLessEngine::GetNumSamples(int ch, bool bFullBand) const {
    int c = 0;
    const CKTLLLChSetDecoder* s = SetOf(*this, ch, c);
    if (s == nullptr) return 0;
    // m_nSamplesPerFrame counts one band, so two bands of 512 samples give 1024. The member flag
    // forces the full count whatever the caller asks for.
    return bFullBand || m_bFullBandSamples ? s->m_nSamplesPerFrame * s->m_nNumFreqBands
                                           : s->m_nSamplesPerFrame;
}

unsigned CDecLossLessEngine::GetBlockSize(int ch) const {
    int c = 0;
    const CKTLLLChSetDecoder* s = SetOf(*this, ch, c);
    return s != nullptr ? s->m_nSamplesPerFrame : 0;
}

unsigned CDecLossLessEngine::GetSampleRateInterpolator(int ch) const {
    int c = 0;
    const CKTLLLChSetDecoder* s = SetOf(*this, ch, c);
    return s != nullptr ? s->m_nInterpolation : 0;
}

unsigned CDecLossLessEngine::GetNumFreqBandsByChIndex(int ch) const {
    int c = 0;
    const CKTLLLChSetDecoder* s = SetOf(*this, ch, c);
    return s != nullptr ? s->m_nNumFreqBands : 0;
}

unsigned CDecLossLessEngine::GetScalableLSBs(int ch, unsigned band) const {
    int c = 0;
    const CKTLLLChSetDecoder* s = SetOf(*this, ch, c);
    // The tables are indexed by band and by the channel's number in its set, so both are checked
    // before use.
    if (s == nullptr || band >= kBands || unsigned(c) >= CKTLLLChSetDecoder::kMaxChannels) return 0;
    return CKTLLLChSetDecoder::LsbShift(m_nFixedLSBWidth, s->m_nBitWidthAdjust[band][c],
                                        s->m_nScalableLSBs[band][c]);
}

bool CDecLossLessEngine::IsResidualChEncoded(int ch) const {
    int c = 0;
    const CKTLLLChSetDecoder* s = SetOf(*this, ch, c);
    // A clear mask bit means that the channel is coded as a difference to the lossy core.
    return s != nullptr && ((s->m_nResidualEncMask >> c) & 1) == 0;
}

bool CDecLossLessEngine::GetChSpeakerConfig(int ch, int& a, int& b, int& c) const {
    // e holds the channel's index in its set, because a, b and c are outputs here.
    int e = 0;
    const CKTLLLChSetDecoder* s = SetOf(*this, ch, e);
    return s != nullptr && s->GetChSpeakerConfig(e, a, b, c);
}

// Matters just for streams with a lossy core. The core can be left out when one set alone is
// decoded, it is a primary stereo set and the last of the primary group, no channel is a
// difference to the core, and this is no first frame with an embedded downmix. If no set is
// decoded, the core is used.
bool CDecLossLessEngine::UseLossyDecoder() const {
    if (!GetLossyResidualFlag()) return false;
    if (IsXLLEmbDmixFirstFrame() || HasResidualEncoded() || GetNumDecodedChSet() > 1) return true;
    const int first = GetFirstDecodedChSet();
    const CKTLLLChSetDecoder* s = GetChSetDecByIndex(first);
    return s == nullptr || !s->m_bPrimary || s->GetNumChannels(false) != 2 ||
           first != GetLastPrimaryGrpChSet();
}

bool CDecLossLessEngine::ChHasChMaskEnabled(int ch) const {
    int c = 0;
    const CKTLLLChSetDecoder* s = SetOf(*this, ch, c);
    return s != nullptr && s->GetChMaskEnabledFlag();
}

bool CDecLossLessEngine::GetChMaskForLLCh(int ch, unsigned& mask) const {
    int c = 0;
    const CKTLLLChSetDecoder* s = SetOf(*this, ch, c);
    return s != nullptr && s->GetChMaskForCh(c, mask);
}

// A negative nSets stands for the sets being decoded. Otherwise it counts places in the list: a
// skipped set uses up a place but adds no channels.
unsigned CDecLossLessEngine::GetTotalNumChannels(bool bOutput, int nSets) const {
    const unsigned limit = nSets < 0 ? m_nNumChSetsDecoded : unsigned(nSets);
    unsigned total = 0;
    for (unsigned i = 0; i < limit && i < m_nNumChSets && i < m_pChSetDecoders.size(); ++i)
        if (!m_pChSetDecoders[i]->m_bSkipped) total += m_pChSetDecoders[i]->GetNumChannels(bOutput);
    return total;
}

CKTLLLChSetDecoder* CDecLossLessEngine::GetChSetDecByIndex(int i) const {
    // The index is signed so that the -1 from GetFirstDecodedChSet gives null.
    if (i < 0 || unsigned(i) >= m_nNumChSets || unsigned(i) >= m_pChSetDecoders.size()) return nullptr;
    return m_pChSetDecoders[size_t(i)].get();
}

// The result is a position among all the sets, skipped ones included. As in the other loops
// without a size test, m_nNumChSetsDecoded must not exceed the number of decoders.
int CDecLossLessEngine::GetFirstDecodedChSet() const {
    for (unsigned i = 0; i < m_nNumChSetsDecoded; ++i)
        if (!m_pChSetDecoders[i]->m_bSkipped) return int(i);
    return -1;
}

unsigned CDecLossLessEngine::GetNumDecodedChSet() const {
    unsigned n = 0;
    for (unsigned i = 0; i < m_nNumChSetsDecoded; ++i)
        n += m_pChSetDecoders[i]->m_bSkipped ? 0 : 1;
    return n;
}

// Unlike GetNumDecodedChSet, this also counts sets beyond the decoding limit.
unsigned CDecLossLessEngine::GetNumDecodableChSet() const {
    unsigned n = 0;
    for (unsigned i = 0; i < m_nNumChSets; ++i)
        n += m_pChSetDecoders[i]->m_bSkipped ? 0 : 1;
    return n;
}

// With four sets, i = 1 leaves two not decoded. m_nNumChSetsDecoded is not touched, so callers set
// it themselves; an index out of range changes nothing.
bool CDecLossLessEngine::SetLastDecodedChSet(unsigned i) {
    if (i >= m_nNumChSets) return false;
    m_nLastDecodedChSet = i;
    m_nNumChSetsNotDecoded = m_nNumChSets - i - 1;
    return true;
}

// If some sets lie beyond the decoding limit, the answer is the last of those not skipped, or 0 if
// all of them are. With four sets, two decoded and set 3 skipped, it is 2.
unsigned CDecLossLessEngine::GetLastInverseLLChSet() const {
    if (m_nNumChSetsDecoded >= m_nNumChSets) return m_nNumChSetsDecoded > 0 ? m_nNumChSetsDecoded - 1 : 0;
    unsigned last = 0;
    for (unsigned i = m_nNumChSetsDecoded; i < m_nNumChSets; ++i)
        if (!m_pChSetDecoders[i]->m_bSkipped) last = i;
    return last;
}

// GetLSBFSize gives the size for one segment, hence the multiplication. Skipped and undecoded sets
// are counted as well.
unsigned CDecLossLessEngine::CalTotalLSBFSize() const {
    unsigned total = 0;
    for (unsigned i = 0; i < m_nNumChSets; ++i)
        for (unsigned b = 0; b < m_pChSetDecoders[i]->m_nNumFreqBands; ++b)
            total += m_nNumSegments * m_pChSetDecoders[i]->GetLSBFSize(b);
    return total;
}

bool CDecLossLessEngine::HasResidualEncoded() const {
    for (unsigned i = 0; i < m_nNumChSetsDecoded; ++i)
        if (!m_pChSetDecoders[i]->m_bSkipped && m_pChSetDecoders[i]->HasResidualEncCh()) return true;
    return false;
}

// The reverse of GetObjectByChIndex. Sets are compared by address, and -1 covers both an unknown
// set and a channel outside it.
int CDecLossLessEngine::GetLLChIndexFromChSet(const CKTLLLChSetDecoder* set, int ch, bool bAllSets) const {
    const unsigned limit = bAllSets ? m_nNumChSets : m_nNumChSetsDecoded;
    int base = 0;
    for (unsigned i = 0; i < limit && i < m_pChSetDecoders.size(); ++i) {
        const CKTLLLChSetDecoder* s = m_pChSetDecoders[i].get();
        if (s == set) return ch >= 0 && unsigned(ch) < s->GetNumChannels(true) ? base + ch : -1;
        if (!s->m_bSkipped) base += int(s->GetNumChannels(true));
    }
    return -1;
}

bool CDecLossLessEngine::HaveChSetMemberOfReplacementGroup(unsigned g) const {
    for (unsigned i = 0; i < m_nNumChSets; ++i)
        if (m_pChSetDecoders[i]->m_nReplacementGroup == g) return true;
    return false;
}

bool CDecLossLessEngine::SetDesiredActiveReplacementChSetIndex(unsigned g, int i) {
    // Groups are numbered 1 to 3 and stored from 0. A negative i is accepted and means that no set
    // is wanted, which the getter reports as false.
    if (g < 1 || g > 3 || i > 15) return false;
    m_nDesiredActiveReplacementChSetIndex[g - 1] = i;
    return true;
}

bool CDecLossLessEngine::GetDesiredActiveReplacementChSetIndex(unsigned g, int& i) const {
    if (g < 1 || g > 3) return false;
    i = m_nDesiredActiveReplacementChSetIndex[g - 1];
    return i >= 0;
}

bool CDecLossLessEngine::HasDesiredActiveReplacementChSet(unsigned g, int& i) const {
    return GetDesiredActiveReplacementChSetIndex(g, i);
}

// The channels of the earlier hierarchical sets, which a set that is not primary builds on.
// Primary sets and bad indices give 0.
unsigned CDecLossLessEngine::GetNumChInPrevHierChSet(unsigned set) const {
    if (set >= m_nNumChSets || m_pChSetDecoders[set]->m_bPrimary) return 0;
    unsigned n = 0;
    for (unsigned i = 0; i < set; ++i)
        if (!m_pChSetDecoders[i]->m_bSkipped && m_pChSetDecoders[i]->m_bHierarchical)
            n += m_pChSetDecoders[i]->GetNumChannels(true);
    return n;
}

bool CDecLossLessEngine::GetLLChannelIndex(unsigned mask, int& ch, int& set) const {
    int base = 0;
    for (unsigned i = 0; i < m_nNumChSetsDecoded; ++i) {
        const CKTLLLChSetDecoder& s = *m_pChSetDecoders[i];
        if (s.m_bSkipped) continue;
        // A set without a channel mask cannot match, but its channels still move the base on.
        const unsigned shared = s.GetChMaskEnabledFlag() ? s.GetChannelMask() & mask : 0;
        if (shared != 0) {
            // Isolates the lowest shared speaker bit. A set's channels follow the order of its
            // mask bits, so the bits below it give the channel's place: set mask 0x2B and wanted
            // mask 0x28 share 0x28, low is 8, and two set bits lie below, so the result is base +
            // 2.
            const unsigned low = shared & (0u - shared);
            ch = base + __builtin_popcount(s.GetChannelMask() & (low - 1));
            set = int(i);
            return true;
        }
        base += int(s.GetNumChannels(true));
    }
    ch = -1;
    set = -1;
    return false;
}

bool CDecLossLessEngine::SetMaxChannelsDecoded(unsigned max) {
    // For this representation the channels are not speaker feeds, so the first usable primary set
    // is taken alone as the last one decoded, whatever max says.
    if (!GetOne2OneMapChs2SpkrsFlag() && GetRepresentationType() == 1) {
        for (unsigned i = 0; i < m_nNumChSets; ++i)
            if (m_pChSetDecoders[i]->m_bPrimary && !m_pChSetDecoders[i]->m_bSkipped) {
                m_nNumChSetsDecoded = i + 1;
                return SetLastDecodedChSet(i);
            }
    }
    unsigned sum = 0;
    for (unsigned i = 0; i < m_nNumChSets; ++i) {
        const CKTLLLChSetDecoder& s = *m_pChSetDecoders[i];
        if (s.m_bSkipped) continue;
        sum += s.GetNumChannels(true);
        // Sets are taken whole. With sets of 2 and 6 channels and max = 6, the second would make
        // 8, so just the first is decoded. If the very first set is too large, the call fails and
        // changes nothing.
        if (sum > max) {
            if (i == 0) return false;
            m_nNumChSetsDecoded = i;
            return SetLastDecodedChSet(i - 1);
        }
        if (sum == max) {
            m_nNumChSetsDecoded = i + 1;
            return SetLastDecodedChSet(i);
        }
    }
    m_nNumChSetsDecoded = m_nNumChSets;
    // With no sets at all the subtraction wraps to a huge index, which SetLastDecodedChSet
    // refuses, so the result is false.
    return SetLastDecodedChSet(m_nNumChSets - 1);
}

bool CDecLossLessEngine::ManageCfgForNotOne2OneCh2Spker() {
    if (GetOne2OneMapChs2SpkrsFlag() || GetRepresentationType() != 1) return true;
    for (unsigned i = 0; i < m_nNumChSets; ++i) {
        CKTLLLChSetDecoder& s = *m_pChSetDecoders[i];
        if (!s.m_bPrimary || s.m_bSkipped) continue;
        bool downMix = false;
        unsigned amode = 0;
        int lfe = 0;
        // The first usable primary set decides alone. The values it fills in are dropped, and just
        // its success is passed on.
        return s.SelectSoundFieldCfg(downMix, 0, amode, lfe);
    }
    return true;
}

// The first distance found is absolute, and those after it, in later sets too, are offsets from
// it: 200 followed by 5 becomes 205. The positions are changed in place, so a second call on the
// same headers would add the reference again.
void CDecLossLessEngine::DeriveSpeakerDistance() {
    int d = 0;
    bool found = false;
    for (unsigned i = 0; i < m_nNumChSetsDecoded; ++i) {
        CKTLLLChSetDecoder& s = *m_pChSetDecoders[i];
        if (s.m_bSkipped || s.m_bChMaskEnabled || s.m_SpkrPositions.empty()) continue;
        for (size_t c = 0; c < s.m_SpkrPositions.size(); ++c) {
            if (!found) {
                d = s.m_SpkrPositions[0].nValue[0];
                found = true;
                continue;
            }
            s.m_SpkrPositions[c].nValue[0] += d;
        }
    }
}

// Computes one speaker signal as a weighted sum of all the channels of a set, using the
// coefficient row for llCh. Every early return leaves out as it was.
void CDecLossLessEngine::ConvertLLCh2Speaker(int** ch, int llCh, int n, int shift, int* out) {
    if (shift > 8 || shift < 0 || m_pChSetDecoders.empty() || GetOne2OneMapChs2SpkrsFlag()) return;
    int e = 0;
    const int i = GetObjectByChIndex(llCh, e);
    if (i < 0) return;
    CKTLLLChSetDecoder& set = *m_pChSetDecoders[size_t(i)];
    if (!set.InitSndFieldCoeff()) return;
    const unsigned channels = set.m_nNumChannels;
    // Row e must lie completely inside the coefficient table.
    if ((size_t(e) + 1) * channels > set.m_SndFieldCoeffs.size()) return;
    const int w = int(set.m_nSndFieldCoeffWidth);
    for (int k = 0; k < n; ++k) {
        // Coefficients have w - 4 fraction bits, and half a unit is added for rounding. With w =
        // 16 a coefficient of 4096 is a gain of 1: a sample of 100 gives (2048 + 409600) >> 12 =
        // 100. w must be at least 5 for the shift to be valid.
        int64_t acc = int64_t(1) << (w - 5);
        // ch is indexed by the channel's number in the set, so the caller passes that set's
        // buffers, not those of the whole frame.
        for (unsigned c = 0; c < channels; ++c)
            acc +=
                (int64_t(set.m_SndFieldCoeffs[size_t(e) * channels + c]) * (int64_t(1) << shift)) * ch[c][k];
        // The result keeps its low 32 bits, so an overflow wraps and is not clipped.
        out[k] = int32_t(uint32_t(uint64_t(acc >> (w - 4))));
    }
}
