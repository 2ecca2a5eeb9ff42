// Embedded down-mix coefficients of a lossless channel set: the 9-bit codes of the header as
// Q15 coefficients and Q16 inverse scales, kept with the previous frame's for interpolation,
// and the scaling and inverse down-mixing the asset engine applies to decoded samples.
#include <algorithm>
#include <climits>

#include "lossless/DecLossLessEngine.h"
#include "lossless/LLChSetDecoder.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmHdr.h"

namespace {

// ceil(log2(n)), 0 for n <= 1.
int CeilLog2(int n) {
    // The cap at 30 keeps 1 << l inside a signed int. For n = 1000 the loop stops at 10, as 1024
    // is the first power of two not below 1000.
    int l = 0;
    while (l < 30 && (1 << l) < n)
        ++l;
    return l;
}

} // namespace

bool CKTLLLChSetDecoder::DecodeDmixCode(unsigned code, int32_t& coeff) {
    return LLDmixCodeGain(code, coeff);
}

// A primary set takes its row count from a table by down-mix type, masked to three bits so the
// index stays in range. Another set has one row per channel of the hierarchy before it, found by
// searching the engine for this object's own index; a set the engine doesn't hold gets 0 rows.
unsigned CKTLLLChSetDecoder::ExpectedDmixRows() const {
    if (m_pEngine == nullptr) return 0;
    if (m_bPrimary) {
        return kLLPrimaryDmixRows[m_nDmixType & 7];
    }
    for (unsigned i = 0; i < m_pEngine->m_nNumChSets; ++i)
        if (m_pEngine->GetChSetDecByIndex(int(i)) == this) return m_pEngine->GetNumChInPrevHierChSet(i);
    return 0;
}

// Outside the primary group each row starts with a scale code ahead of its channel coefficients,
// hence the extra column. With 2 rows and 3 channels a primary set needs 6 codes and an extension
// set 8.
unsigned CKTLLLChSetDecoder::ExpectedDmixCodes(unsigned rows) const {
    return rows * (m_bPrimary ? m_nNumChannels : m_nNumChannels + 1);
}

// Besides returning the code count this stores the row count, which the look-up, the mixing and
// VerifyPrevDwnMixCodeCoeffs rely on later.
unsigned CKTLLLChSetDecoder::DeriveNumDwnMixCodeCoeffs() {
    m_nDmixRows = ExpectedDmixRows();
    return ExpectedDmixCodes(m_nDmixRows);
}

// Recomputes the dimensions from the present layout without storing them, so codes kept from an
// earlier header are accepted only while rows and channel count still match.
bool CKTLLLChSetDecoder::VerifyPrevDwnMixCodeCoeffs() const {
    const unsigned rows = ExpectedDmixRows();
    return rows == m_nDmixRows && ExpectedDmixCodes(rows) == m_DmixCodes.size();
}

// The coefficient arrays keep their old contents. Clearing the two flags is enough, because the
// getters return 0 while their flag is down.
void CKTLLLChSetDecoder::Reset() {
    m_bDmixLookedUp = false;
    m_nDmixRows = 0;
    m_DmixCodes.clear();
    m_bPrevDmix = false;
}

// Decodes the codes one for one, with no scale column and no inverse scales. The flag goes up only
// after the last code has decoded.
bool CKTLLLChSetDecoder::LookUpLLPCMDownMixCoefArray() {
    m_DmixCoeffs.assign(m_DmixCodes.size(), 0);
    for (size_t i = 0; i < m_DmixCodes.size(); ++i)
        if (!DecodeDmixCode(m_DmixCodes[i], m_DmixCoeffs[i])) return false;
    m_bDmixLookedUp = true;
    return true;
}

bool CKTLLLChSetDecoder::LookUpLLESDownMixCoefArray() {
    // Repeated calls within a frame cost nothing, but new codes take effect only after the flag
    // has been cleared, as Reset does.
    if (m_bDmixLookedUp) return true;
    if (!m_bDmixCoeffsEmbedded || m_DmixCodes.empty()) return false;
    const unsigned cols = m_nNumChannels + 1;
    // The loop below addresses whole rows by pointer, so a code count that isn't exactly rows
    // times columns has to be refused first.
    if (m_DmixCodes.size() != size_t(m_nDmixRows) * cols) return false;
    m_DmixCoeffs.assign(m_DmixCodes.size(), 0);
    m_InvDmixScales.assign(m_nDmixRows, 0);
    for (unsigned j = 0; j < m_nDmixRows; ++j)
        if (!LLDmixDecodeRow(&m_DmixCodes[size_t(j) * cols], m_nNumChannels, &m_DmixCoeffs[size_t(j) * cols],
                             m_InvDmixScales[j]))
            return false;
    m_bDmixLookedUp = true;
    return true;
}

// Has to run before the current coefficients are replaced, otherwise the interpolation would start
// from the new values. Without a finished look-up the older previous set stays in place.
void CKTLLLChSetDecoder::StorePrevFrameDownMixCoefData() {
    if (!m_bDmixLookedUp) return;
    m_PrevDmixCoeffs = m_DmixCoeffs;
    m_PrevInvDmixScales = m_InvDmixScales;
    m_bPrevDmix = true;
}

int32_t CKTLLLChSetDecoder::GetDwnMixCoeffByIndex(unsigned i) const {
    return m_bDmixLookedUp && i < m_DmixCoeffs.size() ? m_DmixCoeffs[i] : 0;
}

int32_t CKTLLLChSetDecoder::GetInvDwnMixCoeffByChIndex(unsigned i) const {
    return m_bDmixLookedUp && i < m_InvDmixScales.size() ? m_InvDmixScales[i] : 0;
}

// The scale is column 0 of its row: with 3 channels a row has 4 entries, so row 2 has its scale at
// index 8. This holds for extension sets only, as primary rows have no scale column.
int32_t CKTLLLChSetDecoder::GetScaleCoeffByChIndex(unsigned row) const {
    return GetDwnMixCoeffByIndex(row * (m_nNumChannels + 1));
}

int32_t CKTLLLChSetDecoder::GetPrevFrmDwnMixCoeffByIndex(unsigned i) const {
    return m_bPrevDmix && i < m_PrevDmixCoeffs.size() ? m_PrevDmixCoeffs[i] : 0;
}

int32_t CKTLLLChSetDecoder::GetPrevInvDwnMixCoeffByChIndex(unsigned i) const {
    return m_bPrevDmix && i < m_PrevInvDmixScales.size() ? m_PrevInvDmixScales[i] : 0;
}

// On failure the caller's scale is left untouched.
bool CKTLLLChSetDecoder::GetLLES_ScalePrmCh(unsigned row, int32_t& scale) const {
    if (m_bPrimary || !m_bDmixLookedUp || row >= m_nDmixRows) return false;
    scale = GetScaleCoeffByChIndex(row);
    return true;
}

// Takes ready Q15 values instead of codes. The count covers both rows together, so 12 is the most
// that two rows of six can supply.
bool CKTLLLChSetDecoder::SetPrmDownMixCoeff(const int32_t (*v)[6], unsigned count) {
    if (!m_bPrimary || count > 12) return false;
    // Saves the outgoing coefficients before the assignment below overwrites them.
    StorePrevFrameDownMixCoefData();
    m_bDmixCoeffsEmbedded = true;
    m_nDmixType = 1;
    m_nDmixRows = 2;
    const unsigned perRow = count / 2;
    m_DmixCoeffs.assign(size_t(perRow) * 2, 0);
    for (unsigned r = 0; r < 2; ++r)
        for (unsigned k = 0; k < perRow; ++k)
            m_DmixCoeffs[size_t(r) * perRow + k] = v[r][k];
    m_bDmixLookedUp = true;
    return true;
}

// Builds a 2 x 6 matrix with rows L and R and columns C L R Ls Rs LFE. L and R come from the
// stereo set itself, which leaves four columns for this set's channels and explains the limit of
// 4.
bool CKTLLLChSetDecoder::DeriveEmbeddedStereoPrmDownMix(int32_t (*v)[6], unsigned& amode) const {
    enum { kC, kL, kR, kLs, kRs, kLfe };
    if (m_pEngine == nullptr || !m_pEngine->HaveEmbeddedStereo() || m_nDmixRows != 2 || m_nNumChannels > 4 ||
        !m_bDmixCoeffsEmbedded || m_DmixCodes.size() != size_t(2) * (m_nNumChannels + 1))
        return false;
    const unsigned cols = m_nNumChannels + 1;
    for (unsigned r = 0; r < 2; ++r)
        for (unsigned k = 0; k < 6; ++k)
            v[r][k] = 0;
    // The leading scale of each row is the gain of the stereo channel itself, so it lands on L in
    // row 0 and on R in row 1.
    if (!DecodeDmixCode(m_DmixCodes[0], v[0][kL]) || !DecodeDmixCode(m_DmixCodes[cols], v[1][kR]))
        return false;
    // Columns of the channels that carry their own bit, then the free ones for the others.
    int column[kMaxChannels];
    // LFE counts as taken from the start, so a channel without a column of its own can never be
    // placed there; only a channel with the LFE bit gets it.
    bool taken[6] = {false, true, true, false, false, true};
    unsigned folded = KTL_CH_L | KTL_CH_R;
    for (unsigned c = 0; c < m_nNumChannels; ++c) {
        unsigned mask = 0;
        column[c] = -1;
        if (!GetChMaskForCh(int(c), mask)) continue;
        folded |= mask;
        const int byBit = mask == KTL_CH_C      ? kC
                          : mask == KTL_CH_LS   ? kLs
                          : mask == KTL_CH_RS   ? kRs
                          : mask == KTL_CH_LFE1 ? kLfe
                                                : -1;
        if (byBit >= 0) {
            column[c] = byBit;
            taken[byBit] = true;
        }
    }
    // Channels with other speaker bits take the free columns in the order C, Ls, Rs. If a set
    // holds C and two such channels, C keeps column 0 and the two go to Ls and Rs. A channel that
    // finds none free fails the derivation.
    for (unsigned c = 0; c < m_nNumChannels; ++c) {
        if (column[c] >= 0) continue;
        for (int k : {int(kC), int(kLs), int(kRs)})
            if (!taken[k]) {
                column[c] = k;
                taken[k] = true;
                break;
            }
        if (column[c] < 0) return false;
    }
    for (unsigned r = 0; r < 2; ++r)
        for (unsigned c = 0; c < m_nNumChannels; ++c)
            if (!DecodeDmixCode(m_DmixCodes[r * cols + 1 + c], v[r][column[c]])) return false;
    // LFE is taken out of the mask before the layout is derived from the remaining channels.
    return KTLDeriveAMODEFromChMask(folded & ~unsigned(KTL_CH_LFE1), amode, false);
}

// Ramps linearly from prev at i = 0 towards cur, dividing by the power of two at or above n with
// rounding. With n = 256, prev = 16384 and cur = 32768, sample 128 gets 24576. If n isn't a power
// of two, the ramp ends short of cur. Returning early for n <= 1 also avoids a shift by -1.
int32_t CKTLLLChSetDecoder::InterpolatedGain(int n, int i, int32_t cur, int32_t prev) {
    if (cur == prev || n <= 1) return cur;
    const int l = CeilLog2(n);
    return int32_t(prev + (((int64_t(1) << (l - 1)) + int64_t(i) * (int64_t(cur) - prev)) >> l));
}

void CKTLLLChSetDecoder::LLES_ScalePrmCh(int* x, int n, int32_t cur, int32_t prev, bool bNoLimit) {
    if (cur == 32768 || prev == 32768) return;
    for (int i = 0; i < n; ++i) {
        // Adding 16384, half of a Q15 unit, rounds the product to nearest. The 64-bit product
        // can't overflow.
        int64_t v = (int64_t(InterpolatedGain(n, i, cur, prev)) * x[i] + 16384) >> 15;
        // Limits the result to the signed 24-bit range; with bNoLimit it is instead reduced to its
        // low 32 bits.
        if (!bNoLimit) v = std::clamp<int64_t>(v, -8388608, 8388607);
        x[i] = int32_t(uint32_t(uint64_t(v)));
    }
}

void CKTLLLChSetDecoder::LLES_InvScalePrmCh(int* x, int n, int32_t cur, int32_t prev) {
    // Both ends have to be unity in Q16 before the work can be skipped, since a ramp into or out
    // of unity still changes samples.
    if (cur == 65536 && prev == 65536) return;
    for (int i = 0; i < n; ++i)
        x[i] = int32_t(uint32_t(uint64_t((int64_t(InterpolatedGain(n, i, cur, prev)) * x[i] + 32768) >> 16)));
}

bool CKTLLLChSetDecoder::InvLLESDownMixing(int** x, int rows, int n) {
    if (!m_bPrevDmix) return true; // the first frame of a down-mix is not inverted
    if (!m_bDmixLookedUp || m_pEngine == nullptr) return false;
    const int base = m_pEngine->GetLLChIndexFromChSet(this, 0, false);
    if (base < 0 || rows > int(m_nDmixRows)) return false;
    const unsigned cols = m_nNumChannels + 1;
    // Widths are capped at 24 bits on both sides, so the shift below is never more than the gap
    // between them.
    const int b = std::min<int>(int(m_nStorageWidth), 24);
    for (int i = 0; i < rows; ++i) {
        const int d = std::min<int>(int(m_pEngine->GetOrigBitsPerSample(i)), 24);
        // Brings the extension samples up to the width of the target channel: with 16-bit storage
        // and a 24-bit target, up is 8 and each sample is multiplied by 256.
        const int up = std::max(d - b, 0);
        for (unsigned j = 0; j < m_nNumChannels; ++j) {
            const size_t at = size_t(i) * cols + 1 + j;
            const int32_t c = m_DmixCoeffs[at];
            // Where the previous frame has no such entry, the current value serves for both ends
            // and the gain stays constant.
            const int32_t p = at < m_PrevDmixCoeffs.size() ? m_PrevDmixCoeffs[at] : c;
            if (c == 0 && p == 0) continue;
            const int* src = x[base + int(j)];
            // Subtracts the extension channel's rounded share from the target in place. The
            // unsigned conversions keep the low 32 bits of the difference, with no clamping.
            for (int k = 0; k < n; ++k) {
                const int64_t s = int64_t(src[k]) * (int64_t(1) << up);
                x[i][k] = int32_t(uint32_t(
                    uint64_t(int64_t(x[i][k]) - ((InterpolatedGain(n, k, c, p) * s + 16384) >> 15))));
            }
        }
    }
    return true;
}

bool CKTLLLChSetDecoder::LLESDownMixing(int** x, int rows, int n) {
    if (!m_bDmixLookedUp || m_pEngine == nullptr || m_bPrimary) return false;
    const int base = m_pEngine->GetLLChIndexFromChSet(this, 0, false);
    // The set's own channels must lie after all target rows; otherwise a row could be altered
    // while it still serves as a source.
    if (base < rows || rows > int(m_nDmixRows)) return false;
    const unsigned cols = m_nNumChannels + 1;
    for (int i = 0; i < rows; ++i)
        for (unsigned j = 0; j < m_nNumChannels; ++j) {
            const size_t at = size_t(i) * cols + 1 + j;
            const int32_t c = m_DmixCoeffs[at];
            const int32_t p = m_bPrevDmix && at < m_PrevDmixCoeffs.size() ? m_PrevDmixCoeffs[at] : c;
            if (c == 0 && p == 0) continue;
            const int* src = x[base + int(j)];
            for (int k = 0; k < n; ++k) {
                const int64_t v =
                    int64_t(x[i][k]) + ((int64_t(InterpolatedGain(n, k, c, p)) * src[k] + 16384) >> 15);
                // Unlike the inverse, this direction saturates at the 32-bit limits instead of
                // wrapping.
                x[i][k] = int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
            }
        }
    return true;
}

bool CKTLLLChSetDecoder::LLES_ScalePrmCh(int** x, int rows, int n, bool bOnlyWithPrev, bool bNoLimit) {
    if (!m_bDmixLookedUp || m_bPrimary || rows > int(m_nDmixRows)) return false;
    // With bOnlyWithPrev the first frame of a down-mix stays unscaled, matching InvLLESDownMixing,
    // which skips that frame too.
    if (bOnlyWithPrev && !m_bPrevDmix) return true;
    const unsigned cols = m_nNumChannels + 1;
    for (int i = 0; i < rows; ++i) {
        const size_t at = size_t(i) * cols;
        const int32_t cur = m_DmixCoeffs[at];
        const int32_t prev = m_bPrevDmix && at < m_PrevDmixCoeffs.size() ? m_PrevDmixCoeffs[at] : cur;
        LLES_ScalePrmCh(x[i], n, cur, prev, bNoLimit);
    }
    return true;
}

// Adapts this set's coefficients to the scaling that a later set's down-mix brings. They change in
// place while the looked-up flag stays up, so a second call in the same frame would rescale them
// again.
bool CKTLLLChSetDecoder::ScaleEmbedDownMixCoeffs(const CKTLLLChSetDecoder& next) {
    // Every row this set mixes into is a row of the later set too.
    if (!m_bDmixLookedUp || !next.m_bDmixLookedUp || m_bPrimary || next.m_nDmixRows < m_nDmixRows)
        return false;
    const unsigned cols = m_nNumChannels + 1;
    for (unsigned j = 0; j < m_nDmixRows; ++j)
        for (unsigned k = 1; k < cols; ++k) {
            int32_t& c = m_DmixCoeffs[size_t(j) * cols + k];
            if (c == 0) continue;
            // Channel k - 1 of this set follows its target rows in the later set's numbering: with
            // 2 rows, column 1 belongs to row 2 there. If the later set has no such row,
            // GetScaleCoeffByChIndex yields 0, so UpperColumnScale is also given the row count.
            const unsigned own = m_nDmixRows + k - 1;
            c = RescaleDmixCoeff(c, next.GetInvDwnMixCoeffByChIndex(j),
                                 UpperColumnScale(own, next.m_nDmixRows, next.GetScaleCoeffByChIndex(own)));
        }
    return true;
}

bool CDecLossLessEngine::InverseScaleLossy(int* samples, int ch, int n) {
    int inSet = 0;
    const int set = GetObjectByChIndex(ch, inSet);
    if (set < 0 || samples == nullptr || n < 0) return false;
    // Channels that aren't residual coded need no change and count as success.
    if (!IsResidualChEncoded(ch)) return true;
    const size_t next = size_t(set) + 1;
    if (next >= m_nNumChSets || next >= m_pChSetDecoders.size() || !m_pChSetDecoders[next]->m_bDmixEmbedded)
        return true;
    CKTLLLChSetDecoder& d = *m_pChSetDecoders[next];
    if (!d.LookUpLLESDownMixCoefArray() || unsigned(ch) >= d.m_nDmixRows) return false;
    // The channel index doubles as the row of the next set's matrix, which is why it was checked
    // against the row count.
    const int32_t cur = d.GetInvDwnMixCoeffByChIndex(unsigned(ch));
    const int32_t prev = d.m_bPrevDmix ? d.GetPrevInvDwnMixCoeffByChIndex(unsigned(ch)) : cur;
    CKTLLLChSetDecoder::LLES_InvScalePrmCh(samples, n, cur, prev);
    return true;
}
