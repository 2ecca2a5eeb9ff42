// Mixing an asset into the primary asset's decoded channels: the per-frame Q15 mixing
// coefficients and main-audio scales of one mix-out configuration (looked up from the asset
// descriptor and its substream header), the per-sample mix with frame-to-frame interpolation,
// the scaling of primary channels that receive nothing, the Q20 post-mix gain and the final
// peak limiting. Every product is formed in 64 bits and every result saturated to 32 bits, so
// full-scale input never wraps; the peak limiter brings the mix back to 24 bits.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/CoreDownMix.h"
#include "decoder/engine/DecEngine.h"
#include "decoder/engine/DecReport.h"
#include "lossless/LLChSetDecoder.h"
#include "streamformat/AssetMixQuery.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmHdr.h"

namespace {

int32_t Sat32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Smallest L with 2^L >= n.
int Log2Ceil(int64_t n) {
    // Values of n at or below 1 give 0. 512 gives 9, and 1000 gives 10, because 2^9 is too small.
    int l = 0;
    while ((int64_t(1) << l) < n)
        ++l;
    return l;
}

// Value at sample n of a ramp from w0 to w1 over 2^L samples (64-bit step).
int64_t Ramp(int64_t w0, int64_t w1, int64_t n, int L) {
    const int64_t d = w1 - w0;
    // Equal ends return at once, which is the usual case while the coefficients do not change from
    // frame to frame.
    if (d == 0) return w1;
    // Half a step makes the shift below round to nearest. L = 0 has no half step and would
    // otherwise shift by -1.
    const int64_t half = L > 0 ? int64_t(1) << (L - 1) : 0;
    // From 0 to 32768 with L = 9, sample 256 gives (256 * 32768 + 256) >> 9 = 16384. When the
    // length is not a power of two the ramp runs over the next larger one: 1000 samples use L =
    // 10, so the last sample lies 999/1024 of the way.
    return w0 + ((n * d + half) >> L);
}

void Resize(CKTLintA& a, int n) {
    a.clear();
    a.realloc(n);
    a.SetSize(n);
}

// An index outside the array reads as 0, which the mixing code takes as a zero gain instead of
// failing.
uint32_t At(const CKTLintA& a, int i) {
    return i >= 0 && i < a.nCount ? a.pData[i] : 0;
}

// Channels of mix-out configuration c of the descriptor's substream header; 0 when the header
// does not have that configuration.
unsigned MixOutChannels(const CKTLAssetHeader& a, unsigned c) {
    if (a.pOwner == nullptr) return 0;
    const CKTLSubStrmHdr& ss = *a.pOwner;
    // The smallest of the two array sizes and the declared count is the limit.
    // LookUpAssetMixCoefArray relies on this: after a non-zero answer it indexes nuMixOutChMask
    // with the same configuration and makes no further range check.
    const int have =
        std::min<int>(std::min(ss.nuNumMixOutCh.nCount, ss.nuMixOutChMask.nCount), ss.nuNumMixOutConfigs);
    return int(c) < have ? ss.nuNumMixOutCh.pData[c] : 0;
}

} // namespace

// Joins the masks of the buffers that are labelled by speaker. Buffers that only carry a mix
// channel add nothing, so the result describes real speaker positions and can be matched against a
// mix-out mask.
uint32_t CKTLDecEngine::DecodedChMask() const {
    uint32_t m = 0;
    for (const CBufferAudioCh& b : m_pLossyEngine->m_DecBuffer)
        if (b.GetChMaskEnabled()) m |= b.nChMask;
    return m;
}

// Counts a buffer once if it has a speaker mask or a mix channel, unlike DecodedChMask, which sees
// speakers only. The count is used to find the down-mix group and the mix configuration that fit
// what was actually decoded.
unsigned CKTLDecEngine::NumDescribedChannels() const {
    unsigned n = 0;
    for (const CBufferAudioCh& b : m_pLossyEngine->m_DecBuffer)
        if ((b.GetChMaskEnabled() && b.nChMask != 0) || b.GetMixChEnabled()) ++n;
    return n;
}

// Coefficients lie row by row, nNumMixCh to a row: with 3 columns, row 2 and column 1 is entry 7.
// The dimensions, nNumMixCoeff and the array size must therefore be set before the first call. A
// position outside them is refused and nothing is written.
bool CKTLDecEngine::SetMixCoeffs(int row, int col, int32_t v) {
    if (row < 0 || col < 0 || row >= nNumMixOutCh || col >= nNumMixCh) return false;
    const int i = row * nNumMixCh + col;
    if (i >= nNumMixCoeff || i >= nMixCoeff.nCount) return false;
    nMixCoeff.pData[i] = uint32_t(v);
    return true;
}

// Uses the same layout as SetMixCoeffs. A position outside the matrix reads as 0, so a missing row
// or column counts as silence.
int32_t CKTLDecEngine::GetMixCoeffs(int row, int col) const {
    if (row < 0 || col < 0 || row >= nNumMixOutCh || col >= nNumMixCh) return 0;
    const int i = row * nNumMixCh + col;
    return i < nNumMixCoeff ? int32_t(At(nMixCoeff, i)) : 0;
}

// The index uses the previous frame's column count, because the stored array keeps the layout it
// had then. If the current count were used, a change in the number of mix channels would pair
// samples with the wrong coefficients.
int32_t CKTLDecEngine::GetPrevMixCoeffs(int row, int col) const {
    if (row < 0 || col < 0 || row >= nPrevNumMixOutCh || col >= nPrevNumMixCh) return 0;
    return int32_t(At(nPrevMixCoeff, row * nPrevNumMixCh + col));
}

// Keeps the finished values of the last frame as the start of this frame's ramps. The two previous
// dimensions are not set here: MixMappedChannels records them once a frame has been mixed, and
// they belong to the array copied here.
void CKTLDecEngine::StorePrevFrameAssetMixCoefData() {
    nPrevMainAudioScale = nMainAudioScale;
    nPrevMixMapMask = nMixMapMask;
    nPrevMixCoeff = nMixCoeff;
    nPrevPostMixGain = nPostMixGain;
    nPrevMixOutChMask = nMixOutChMask;
    bPrevMixCoefValid = true;
}

// Fills one Q15 scale for each mix-out row, from either a code per channel or the single code at
// index 0 shared by the rows. A missing or unconvertible code fails the lookup.
bool CKTLDecEngine::LookupMainAudioScale(unsigned nMixOutIdx) {
    const CKTLAssetHeader& a = m_AssetHdr;
    const unsigned rows = MixOutChannels(a, nMixOutIdx);
    // Rows are addressed by bits of a 32-bit mask, so more than 32 cannot be represented.
    if (rows == 0 || rows > 32) return false;
    Resize(nMainAudioScale, int(rows));
    unsigned code0 = 0;
    if (!a.bEnblPerChMainAudioScale && !a.GetMainAudioScaleCode(nMixOutIdx, 0, code0)) return false;
    for (unsigned r = 0; r < rows; ++r) {
        unsigned code = code0;
        if (a.bEnblPerChMainAudioScale && !a.GetMainAudioScaleCode(nMixOutIdx, r, code)) return false;
        uint32_t v = 0;
        if (!CKTLAssetMixQuery::MixCodeToCoeff(code, v)) return false;
        nMainAudioScale.pData[r] = v;
    }
    return true;
}

// Loads the coefficients of one configuration exactly as the stream gives them, before any folding
// to the primary's layout. The overload that takes the primary calls this first and then adapts
// the result.
bool CKTLDecEngine::LookUpAssetMixCoefArray(unsigned nMixOutIdx) {
    // This has to come before anything below overwrites the current values. On the first frame
    // nothing is valid yet, so no history is stored and the ramps stay flat.
    if (bMixCoefValid) StorePrevFrameAssetMixCoefData();
    const CKTLAssetHeader& a = m_AssetHdr;
    const unsigned rows = MixOutChannels(a, nMixOutIdx);
    if (rows == 0) return false;
    const CKTLSubStrmHdr& ss = *a.pOwner;
    uint32_t chMask = 0;
    if (!KTLConvertSpkrActChMaskToChMask(ss.nuMixOutChMask.pData[nMixOutIdx], chMask)) return false;
    // The rows are the mask's channels: a count the mask cannot hold is refused, not read past.
    if (rows != unsigned(__builtin_popcount(chMask))) {
        decreport::Say("Mix-out configuration %u: %u channels for channel mask 0x%X.\n", nMixOutIdx, rows,
                       chMask);
        return false;
    }
    nMixOutChMask = chMask;
    nNumMixOutCh = int32_t(rows);
    if (a.bMixMetadataPresent) {
        unsigned g = 0;
        if (!a.GetPostMixGainCoeff(g)) return false;
        nPostMixGain = int32_t(g);
        if (!LookupMainAudioScale(nMixOutIdx)) return false;
        // Group 0 is the default. When a down-mix was requested, the group whose channel count
        // equals the number of decoded channels is taken, and the last match wins. With groups of
        // 6 and 2 channels and 2 decoded channels, group 1 is chosen.
        nMixChGroup = 0;
        if (m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_DOWNMIX_REQUESTED)) {
            const unsigned count = NumDescribedChannels();
            for (unsigned k = 0; k < a.GetNumEmbeddedDmixGroups(); ++k)
                if (a.GetEmbeddedDmixGroupChs(k) == count) nMixChGroup = k;
        }
        const unsigned cols = a.GetEmbeddedDmixGroupChs(nMixChGroup);
        // One mix column per decoded buffer at most.
        if (cols == 0 || cols > unsigned(CDecLossyEngine::kNumDecBuffers)) return false;
        // The dimensions come before the Resize and SetMixCoeffs calls, which depend on them.
        nNumMixCh = int32_t(cols);
        nNumMixCoeff = nNumMixCh * nNumMixOutCh;
        Resize(nMixMapMask, nNumMixCh);
        Resize(nMixCoeff, nNumMixCoeff);
        for (unsigned i = 0; i < cols; ++i) {
            unsigned m = 0;
            // A column without a map mask gets 0 and so feeds no row.
            if (!a.GetMixMapMask(nMixOutIdx, nMixChGroup, i, m)) m = 0;
            nMixMapMask.pData[i] = m;
            // Counts the coefficients read for this column. The stream holds one for each set bit
            // of the map mask, not one for each row: with mask 5, row 0 takes coefficient 0 and
            // row 2 takes coefficient 1.
            unsigned k = 0;
            for (int r = 0; r < nNumMixOutCh; ++r) {
                if (!(m & (1u << r))) continue;
                unsigned code = 0;
                uint32_t v = 0;
                // A coefficient that is not there leaves v at 0, while a code that is there but
                // cannot be converted fails the whole lookup. k advances in both cases.
                if (a.GetMixCoeff(nMixOutIdx, nMixChGroup, i, k++, code)) {
                    if (!CKTLAssetMixQuery::MixCodeToCoeff(code, v)) return false;
                }
                SetMixCoeffs(r, int(i), int32_t(v));
            }
        }
    } else {
        // Without mix metadata only the one-to-one case is accepted. It loads just the mask and
        // the main-audio scales here; MixOneToOnePrimaryAndSecondary builds the coefficient matrix
        // afterwards.
        if (!a.bOne2OneMapChannels2Speakers || !ss.bMixMetadataEnbl || !a.bOne2OneMixingFlag ||
            !LookupMainAudioScale(nMixOutIdx))
            return false;
    }
    bMixCoefValid = true;
    return true;
}

// Loads the coefficients and then folds their rows until the mix-out fits the primary's speaker
// layout. Two folds may follow each other: first extension channels into the main channels, then
// the main arrangement into a smaller or different one.
bool CKTLDecEngine::LookUpAssetMixCoefArray(CKTLDecEngine* pPrimary, unsigned nMixOutIdx) {
    if (pPrimary == nullptr || !LookUpAssetMixCoefArray(nMixOutIdx)) return false;
    if (m_AssetHdr.bMixMetadataPresent) {
        unsigned mixAMODE = 0, prmAMODE = 0;
        const uint32_t prmMask = pPrimary->DecodedChMask();
        if (!KTLDeriveAMODEFromChMask(nMixOutChMask, mixAMODE, false) ||
            !KTLDeriveAMODEFromChMask(prmMask, prmAMODE, false))
            return false;
        // The functions below only test the LFE values for zero or non-zero.
        const int prmLFE = (prmMask & KTL_CH_LFE1) ? 2 : 0;
        const int mixMain = __builtin_popcount(nMixOutChMask & ~uint32_t(KTL_CH_LFE1));
        const int prmMain = __builtin_popcount(prmMask & ~uint32_t(KTL_CH_LFE1));
        // Extension channels of a larger mix-out fold into the primary's main channels first.
        if (mixMain > 5 && prmMain < 6) {
            // The fold may have replaced the mix-out mask, so the arrangement is derived again
            // from the new one.
            if (!ESDownMix_MixCoeff(pPrimary) || !KTLDeriveAMODEFromChMask(nMixOutChMask, mixAMODE, false))
                return false;
        }
        // Read only now for the same reason: RemapES_MixCoeff leaves a mask that includes LFE1
        // even if the stream's mask did not.
        const int mixLFE = (nMixOutChMask & KTL_CH_LFE1) ? 2 : 0;
        bool needDmix = false;
        if (!InitMixCoeffDwnMixCoeffs(pPrimary, int(prmAMODE), prmLFE, int(mixAMODE), mixLFE, needDmix))
            return false;
        if (needDmix && !DMixAssetMixingCoeff(int(prmAMODE), prmLFE, int(mixAMODE), mixLFE)) return false;
    }
    // With another mask the same row number means another speaker, so a ramp from the old row
    // would blend unrelated gains. The history is dropped and the new coefficients apply from the
    // first sample. Both masks are the ones left after folding.
    if (bPrevMixCoefValid && nPrevMixOutChMask != nMixOutChMask) bPrevMixCoefValid = false;
    return true;
}

namespace {

// Built-in rows folding a mix-out arrangement into a primary arrangement: one row per primary
// channel (primary order), one Q15 column per mix-out channel (mix-out order).
struct MixFoldRows {
    // Both ranges include their ends. Arrangements 1 to 4 share the L R mask, so one entry serves
    // them together.
    int mixFirst, mixLast; // mix-out arrangements covered
    int prmFirst, prmLast; // primary arrangements covered
    int rows, cols;
    int32_t v[5][5];
};
// For example, mix-out 7 (C L R Cs) into primaries 1 to 4 has the first row 23193, 32768, 0,
// 16384: L receives C at about 0.708, L at unity, nothing from R, and Cs at one half. These are
// raw gains; InitMixCoeffDwnMixCoeffs scales them down afterwards.
constexpr MixFoldRows kMixFold[] = {
    {1, 4, 0, 0, 1, 2, {{23193, 23193}}},
    {5, 5, 0, 0, 1, 3, {{32768, 23193, 23193}}},
    {5, 5, 1, 4, 2, 3, {{23193, 32768, 0}, {23193, 0, 32768}}},
    {5, 5, 6, 6, 3, 3, {{23193, 32768, 0}, {23193, 0, 32768}, {0, 0, 0}}},
    {6, 6, 0, 0, 1, 3, {{23193, 23193, 16384}}},
    {6, 6, 1, 4, 2, 3, {{32768, 0, 16384}, {0, 32768, 16384}}},
    {6, 6, 5, 5, 3, 3, {{18937, 18937, 0}, {26755, 0, 16384}, {0, 26755, 16384}}},
    {7, 7, 0, 0, 1, 4, {{32768, 23193, 23193, 16384}}},
    {7, 7, 1, 4, 2, 4, {{23193, 32768, 0, 16384}, {23193, 0, 32768, 16384}}},
    {7, 7, 5, 5, 3, 4, {{32768, 0, 0, 0}, {0, 32768, 0, 16384}, {0, 0, 32768, 16384}}},
    {7, 7, 6, 6, 3, 4, {{23193, 32768, 0, 0}, {23193, 0, 32768, 0}, {0, 0, 0, 32768}}},
    {7, 7, 8, 8, 4, 4, {{23193, 32768, 0, 0}, {23193, 0, 32768, 0}, {0, 0, 0, 23193}, {0, 0, 0, 23193}}},
    {8, 8, 0, 0, 1, 4, {{23193, 23193, 16384, 16384}}},
    {8, 8, 1, 4, 2, 4, {{32768, 0, 23193, 0}, {0, 32768, 0, 23193}}},
    {8, 8, 5, 5, 3, 4, {{18937, 18937, 0, 0}, {26755, 0, 23193, 0}, {0, 26755, 0, 23193}}},
    {8, 8, 6, 6, 3, 4, {{32768, 0, 0, 0}, {0, 32768, 0, 0}, {0, 0, 23193, 23193}}},
    {8, 8, 7, 7, 4, 4, {{18937, 18937, 0, 0}, {26755, 0, 0, 0}, {0, 26755, 0, 0}, {0, 0, 23193, 23193}}},
    {9, 9, 0, 0, 1, 5, {{32768, 23193, 23193, 16384, 16384}}},
    {9, 9, 1, 4, 2, 5, {{23193, 32768, 0, 23193, 0}, {23193, 0, 32768, 0, 23193}}},
    {9, 9, 5, 5, 3, 5, {{32768, 0, 0, 0, 0}, {0, 32768, 0, 23193, 0}, {0, 0, 32768, 0, 23193}}},
    {9, 9, 6, 6, 3, 5, {{23193, 32768, 0, 0, 0}, {23193, 0, 32768, 0, 0}, {0, 0, 0, 23193, 23193}}},
    {9,
     9,
     7,
     7,
     4,
     5,
     {{32768, 0, 0, 0, 0}, {0, 32768, 0, 0, 0}, {0, 0, 32768, 0, 0}, {0, 0, 0, 23193, 23193}}},
    {9,
     9,
     8,
     8,
     4,
     5,
     {{23193, 32768, 0, 0, 0}, {23193, 0, 32768, 0, 0}, {0, 0, 0, 32768, 0}, {0, 0, 0, 0, 32768}}},
};

// Channel mask of each arrangement's channels in bit order.
constexpr uint32_t kAMODEChMask[10] = {KTL_CH_C,
                                       KTL_CH_L | KTL_CH_R,
                                       KTL_CH_L | KTL_CH_R,
                                       KTL_CH_L | KTL_CH_R,
                                       KTL_CH_L | KTL_CH_R,
                                       KTL_CH_C | KTL_CH_L | KTL_CH_R,
                                       KTL_CH_L | KTL_CH_R | KTL_CH_CS,
                                       KTL_CH_C | KTL_CH_L | KTL_CH_R | KTL_CH_CS,
                                       KTL_CH_L | KTL_CH_R | KTL_CH_LS | KTL_CH_RS,
                                       KTL_CH_C | KTL_CH_L | KTL_CH_R | KTL_CH_LS | KTL_CH_RS};

// Tells whether C comes before L and R in the arrangement's channel order. Arrangement 0, which is
// C alone, answers false, and the caller handles a mono primary separately.
bool HasCentre(int amode) {
    return amode == 5 || amode == 7 || amode == 9;
}

} // namespace

// Decides whether the mix-out has to be folded and, if so, fills nMixDwnMixMtrx with one row per
// primary channel and one column per mix-out channel. DMixAssetMixingCoeff then multiplies the
// coefficients by it. When bNeedDmix is false the matrix is left as it was and must not be used.
bool CKTLDecEngine::InitMixCoeffDwnMixCoeffs(CKTLDecEngine* pPrimary, int nPrmAMODE, int nPrmLFE,
                                             int nMixAMODE, int nMixLFE, bool& bNeedDmix) {
    const int prm = ChannelsOfAMODE(nPrmAMODE), mix = ChannelsOfAMODE(nMixAMODE);
    // A fold needs at least as many mix-out main channels as the primary has, and a different
    // arrangement. A smaller mix-out, such as L R for a C L R primary, needs none: its rows find
    // their buffers by mask, and the remaining primary channels get the mean scale.
    bNeedDmix = prm > 0 && mix >= prm &&
                ((nMixAMODE >= 1 && nMixAMODE <= 4 && nPrmAMODE == 0) ||
                 (nMixAMODE >= 5 && nMixAMODE <= 9 && nMixAMODE != nPrmAMODE));
    if (!bNeedDmix) return true;
    if (nMixLFE == 0) nPrmLFE = 0;
    // LFE fold gain: the mix-out's LFE into a primary that has none.
    int32_t g = 0;
    bool lfeRow[5] = {};
    if (nMixLFE > 0 && nPrmLFE == 0) {
        // Rounded to Q15: a gain of 0.5 gives 16384.
        const int32_t G = int32_t(std::floor(32768.0f * rLFEMixGain + 0.5f));
        if (nPrmAMODE == 1) {
            decreport::SayErr("The DwnMixAMODE=%d is not a valid down-mix mode !\n", 1);
            return false;
        }
        if (nPrmAMODE == 0) {
            g = G;
            lfeRow[0] = true;
        } else {
            // The LFE goes into two channels here, so each gets the gain times 5937457 / 2^23,
            // about 0.708. A gain of 32768 becomes 23193.
            g = int32_t((int64_t(G) * 5937457 + 4194304) >> 23);
            // Finds the row of L: row 0 in arrangements 2, 6 and 8, and row 1, behind C, in 5, 7
            // and 9. R follows directly.
            const int first = (nPrmAMODE == 2 || nPrmAMODE == 6 || nPrmAMODE == 8) ? 0 : 1;
            lfeRow[first] = true;
            if (first + 1 < prm) lfeRow[first + 1] = true;
        }
    }
    const MixFoldRows* t = nullptr;
    for (const MixFoldRows& r : kMixFold)
        if (nMixAMODE >= r.mixFirst && nMixAMODE <= r.mixLast && nPrmAMODE >= r.prmFirst &&
            nPrmAMODE <= r.prmLast)
            t = &r;
    // The sizes are compared as well as the arrangements, so a table entry can never be read with
    // another shape than it was written for.
    if (t == nullptr || t->rows != prm || t->cols != mix) {
        decreport::SayErr("ERROR: The downmixing is not supported for mixoutAMODE=%d\n", nMixAMODE);
        return false;
    }
    // Clears old columns first, because a fold with fewer channels than the last one would
    // otherwise leave some of them behind.
    for (auto& row : nMixDwnMixMtrx)
        std::fill(row, row + 8, 0);
    const int carried = CarriedPrmDownMixColumns(pPrimary, nPrmAMODE);
    if (carried > 0) {
        // The primary's own down-mix, carried for exactly this layout, folds the mix-out as it
        // folds the primary: its coefficients stand unscaled.
        for (int r = 0; r < prm; ++r)
            for (int c = 0; c < carried; ++c)
                nMixDwnMixMtrx[r][c] = pPrimary->GetEmbedPrmDwnMixCoeffByIndex(unsigned(r * carried + c));
    } else {
        // The folded LFE takes the column right after the mix-out channels. DMixAssetMixingCoeff
        // appends the LFE row last to its inputs, so the two orders must stay the same.
        const int cols = mix + (g > 0 ? 1 : 0);
        for (int r = 0; r < prm; ++r) {
            for (int c = 0; c < mix; ++c)
                nMixDwnMixMtrx[r][c] = t->v[r][c];
            if (g > 0) nMixDwnMixMtrx[r][mix] = lfeRow[r] ? g : 0;
        }
        // Normalising scale: -3 dB, or -6 dB with an LFE folded in. With analog compensation the
        // analog-domain level of the primary's layout stands in, asked with the layout of the
        // primary's embedded down-mix (0 without one) as the entry; with an LFE folded in it is
        // taken a further -3 dB down.
        int64_t scale = g > 0 ? 16384 : 23193;
        int level = 0;
        if (bAnalogComp && KTLDecGetDwnMixLevel4AnalogDomain(
                               unsigned(nPrmAMODE), unsigned(EmbeddedPrmDownMixAMODE(pPrimary)), level))
            scale = g > 0 ? (int64_t(level) * 23193 + 16384) >> 15 : level;
        // Applied in Q15 with rounding. With a scale of 23193, a table gain of 32768 becomes 23193
        // and one of 23193 becomes (23193 * 23193 + 16384) >> 15 = 16416.
        for (int r = 0; r < prm; ++r)
            for (int c = 0; c < cols; ++c)
                nMixDwnMixMtrx[r][c] = int32_t((scale * nMixDwnMixMtrx[r][c] + 16384) >> 15);
    }
    if (nPrmAMODE == 0) {
        nMixDwnMixMtrx[0][7] = nMixDwnMixMtrx[0][0];
    } else {
        // Steps over C on either side, so the two gains averaged are L into L and R into R. The
        // mean is kept in column 7 of row 0, beyond the columns used for folding; this is why a
        // carried down-mix may have no more than 7.
        const int r = HasCentre(nPrmAMODE) ? 1 : 0, c = HasCentre(nMixAMODE) ? 1 : 0;
        nMixDwnMixMtrx[0][7] =
            int32_t(std::floor((double(nMixDwnMixMtrx[r][c]) + nMixDwnMixMtrx[r + 1][c + 1]) * 0.5 + 0.5));
    }
    return true;
}

namespace {

// Arrangement of each primary down-mix type 0 .. 6.
constexpr int kTypeAMODE[7] = {0, 2, 4, 5, 6, 8, 7};

} // namespace

// Answers 0 both for down-mix type 0 and when there is no usable embedded down-mix, so the result
// alone does not tell whether one exists.
int CKTLDecEngine::EmbeddedPrmDownMixAMODE(const CKTLDecEngine* pPrimary) {
    if (pPrimary == nullptr || !pPrimary->GetEmbedPrmDownMixCoeffFlag()) return 0;
    const int type = pPrimary->GetEmbedPrmDownMixType();
    return type >= 0 && type <= 6 ? kTypeAMODE[type] : 0;
}

// Returns the number of columns of the primary's own down-mix when it leads to exactly the
// arrangement nPrmAMODE. 0 means that the built-in table must be used.
int CKTLDecEngine::CarriedPrmDownMixColumns(const CKTLDecEngine* pPrimary, int nPrmAMODE) {
    if (pPrimary == nullptr || !pPrimary->GetEmbedPrmDownMixCoeffFlag()) return 0;
    const int type = pPrimary->GetEmbedPrmDownMixType();
    const CKTLLLChSetDecoder* s = pPrimary->LastPrimaryChSet();
    if (type < 0 || type > 6 || kTypeAMODE[type] != nPrmAMODE || s == nullptr) return 0;
    // The coefficients run over the primary set's channels, row after row; the matrix holds 7
    // columns beside its LFE-to-LFE gain, and every row must be there.
    const int cols = int(s->m_nNumChannels);
    const int rows = ChannelsOfAMODE(nPrmAMODE);
    // Checked against the full matrix: 3 rows of 5 columns need at least 15 coefficients.
    if (cols < 1 || cols > 7 || !pPrimary->LookUpEmbedPrmDownMixCoeff() ||
        s->m_DmixCoeffs.size() < size_t(rows) * size_t(cols))
        return 0;
    return cols;
}

// Multiplies the fold matrix by the mixing coefficients, so the rows become the primary's channels
// while the columns remain the asset's mix channels. The mask and dimensions are then changed to
// match the new rows.
bool CKTLDecEngine::DMixAssetMixingCoeff(int nPrmAMODE, int nPrmLFE, int nMixAMODE, int nMixLFE) {
    const int prm = ChannelsOfAMODE(nPrmAMODE), mix = ChannelsOfAMODE(nMixAMODE);
    if (prm == 0 || mix == 0) return false;
    // Inputs: the mix-out arrangement's channels in bit order, then the mix-out LFE when it is
    // folded into a primary without one; each read from the row of its mask.
    std::vector<int> inRow;
    // A channel the mix-out does not have gives -1 and counts as a zero input in the sum.
    auto rowOf = [&](uint32_t mask) {
        unsigned r = 0;
        return GetMixOutIndexFromMixOutChMask(mask, r) ? int(r) : -1;
    };
    // A mix-out may carry Lss and Rss in place of Ls and Rs. The arrangement only names Ls and Rs,
    // so their rows are then looked up under the side masks; otherwise the surrounds would be lost
    // from the fold.
    const bool altSrrd = (nMixOutChMask & (KTL_CH_LSS | KTL_CH_RSS)) == (KTL_CH_LSS | KTL_CH_RSS) &&
                         !(nMixOutChMask & (KTL_CH_LS | KTL_CH_RS));
    for (int k = 0; k < mix; ++k) {
        uint32_t m = GetChMaskFromMixOutChIndex(kAMODEChMask[nMixAMODE], k);
        if (altSrrd && m == KTL_CH_LS) m = KTL_CH_LSS;
        if (altSrrd && m == KTL_CH_RS) m = KTL_CH_RSS;
        inRow.push_back(rowOf(m));
    }
    // The LFE is treated in one of three ways: folded as an extra input when only the mix-out has
    // it, kept as an extra output row when both have it, or left out when the mix-out has none.
    const bool lfeFold = nMixLFE > 0 && nPrmLFE == 0;
    const bool lfeBoth = nMixLFE > 0 && nPrmLFE > 0;
    if (lfeFold) inRow.push_back(rowOf(KTL_CH_LFE1));
    const int outs = prm + (lfeBoth ? 1 : 0);
    CKTLintA folded;
    // Built in a separate array, because GetMixCoeffs still reads the old coefficients with the
    // old dimensions while the loop runs.
    Resize(folded, outs * nNumMixCh);
    for (int col = 0; col < nNumMixCh; ++col) {
        for (int p = 0; p < prm; ++p) {
            int64_t sum = 0;
            for (size_t k = 0; k < inRow.size(); ++k) {
                const int64_t m = nMixDwnMixMtrx[p][k];
                const int64_t c = inRow[k] >= 0 ? GetMixCoeffs(inRow[k], col) : 0;
                if (m != 0 && c != 0) sum += m * c;
            }
            // The products are summed at full precision and rounded once. A sum that is zero or
            // negative becomes 0, in line with MixAsset, which gives such coefficients no output.
            folded.pData[p * nNumMixCh + col] = uint32_t(sum > 0 ? Sat32((sum + 16384) >> 15) : 0);
        }
        if (lfeBoth) {
            const int r = rowOf(KTL_CH_LFE1);
            // The LFE row is copied unscaled.
            folded.pData[prm * nNumMixCh + col] = uint32_t(r >= 0 ? GetMixCoeffs(r, col) : 0);
        }
    }
    // Changed only after the last lookup, since rowOf and GetMixCoeffs depend on the old mask and
    // row count.
    nMixOutChMask = kAMODEChMask[nPrmAMODE] | (lfeBoth ? uint32_t(KTL_CH_LFE1) : 0u);
    nNumMixOutCh = outs;
    nNumMixCoeff = outs * nNumMixCh;
    nMixCoeff = folded;
    return true;
}

namespace {

// Gains (Q15) of each extension channel into C, L, R, Ls, Rs.
struct RemapRow {
    uint32_t mask;
    int32_t g[5];
};
// The gains keep the power of a channel when it is spread: Cs goes to Ls and Rs at 23170 / 32768 =
// 0.707 each, and the two squares add up to 1. The other rows follow the same rule except LFE2,
// whose gains are zero.
constexpr RemapRow kRemapES[] = {
    {KTL_CH_CS, {0, 0, 0, 23170, 23170}},  {KTL_CH_LSR, {0, 0, 0, 27440, 17911}},
    {KTL_CH_RSR, {0, 0, 0, 17911, 27440}}, {KTL_CH_LSS, {0, 12036, 0, 30478, 0}},
    {KTL_CH_RSS, {0, 0, 12036, 0, 30478}}, {KTL_CH_LC, {23170, 23170, 0, 0, 0}},
    {KTL_CH_RC, {23170, 0, 23170, 0, 0}},  {KTL_CH_LH, {0, 32768, 0, 0, 0}},
    {KTL_CH_RH, {0, 0, 32768, 0, 0}},      {KTL_CH_CH, {32768, 0, 0, 0, 0}},
    {KTL_CH_LFE2, {0, 0, 0, 0, 0}},        {KTL_CH_LW, {0, 32768, 0, 0, 0}},
    {KTL_CH_RW, {0, 0, 32768, 0, 0}},      {KTL_CH_OH, {14267, 0, 0, 20857, 20857}},
    {KTL_CH_LHS, {0, 0, 0, 32768, 0}},     {KTL_CH_RHS, {0, 0, 0, 0, 32768}},
    {KTL_CH_CHR, {0, 0, 0, 23170, 23170}}, {KTL_CH_LHR, {0, 0, 0, 32768, 0}},
    {KTL_CH_RHR, {0, 0, 0, 0, 32768}}};
// Extra channels exactly Lsr Rsr Lss Rss: each pair to its own side at -3 dB.
constexpr RemapRow kRemapSurrounds[] = {{KTL_CH_LSR, {0, 0, 0, 23170, 0}},
                                        {KTL_CH_RSR, {0, 0, 0, 0, 23170}},
                                        {KTL_CH_LSS, {0, 0, 0, 23170, 0}},
                                        {KTL_CH_RSS, {0, 0, 0, 0, 23170}}};
// The first five entries must stay in the order of RemapRow's gains. The six together are also the
// row order of the remapped matrix, which is described by mask 63.
constexpr uint32_t kFiveOne[6] = {KTL_CH_C, KTL_CH_L, KTL_CH_R, KTL_CH_LS, KTL_CH_RS, KTL_CH_LFE1};

} // namespace

// Folds extension channels into 5.1 with built-in gains. ESDownMix_MixCoeff uses it when the
// primary gives no matrix of its own.
bool CKTLDecEngine::RemapES_MixCoeff() {
    uint32_t extra = 0;
    bool fed = false;
    for (int r = 0; r < nNumMixOutCh; ++r) {
        const uint32_t m = GetChMaskFromMixOutChIndex(nMixOutChMask, r);
        if (std::find(kFiveOne, kFiveOne + 6, m) != kFiveOne + 6) continue;
        extra |= m;
        fed = fed || IsChannelInMixOut(m);
    }
    // If the asset feeds no extension channel there is nothing to fold, and the coefficients and
    // mask stay unchanged.
    if (!fed) return true;
    const int cols = nNumMixCh;
    std::vector<int64_t> remap(size_t(6) * size_t(cols), 0);
    // Starts from the 5.1 rows already present. A channel the mix-out lacks starts at zero and can
    // still receive extension channels.
    for (int t = 0; t < 6; ++t)
        for (int r = 0; r < nNumMixOutCh; ++r)
            if (GetChMaskFromMixOutChIndex(nMixOutChMask, r) == kFiveOne[t])
                for (int c = 0; c < cols; ++c)
                    remap[size_t(t) * cols + c] = GetMixCoeffs(r, c);
    const bool surrounds = extra == (KTL_CH_LSR | KTL_CH_RSR | KTL_CH_LSS | KTL_CH_RSS);
    const RemapRow* first = surrounds ? std::begin(kRemapSurrounds) : std::begin(kRemapES);
    const RemapRow* last = surrounds ? std::end(kRemapSurrounds) : std::end(kRemapES);
    for (int r = 0; r < nNumMixOutCh; ++r) {
        const uint32_t m = GetChMaskFromMixOutChIndex(nMixOutChMask, r);
        if (!(extra & m)) continue;
        const RemapRow* row = std::find_if(first, last, [&](const RemapRow& k) { return k.mask == m; });
        if (row == last) continue; // channels without a remap row are dropped
        for (int t = 0; t < 5; ++t)
            for (int c = 0; c < cols; ++c) {
                const int64_t v = GetMixCoeffs(r, c);
                if (row->g[t] != 0 && v != 0)
                    remap[size_t(t) * cols + c] += (int64_t(row->g[t]) * v + 16384) >> 15;
            }
    }
    Resize(nMixCoeff, 6 * cols);
    // The factor 23198 / 32768, about 0.708, leaves room for the added channels, and the result is
    // held to the signed 24-bit range. For L and Lh both at 32768 in one column the sum is 65536,
    // which becomes 46396.
    for (size_t i = 0; i < remap.size(); ++i)
        nMixCoeff.pData[i] =
            uint32_t(std::clamp<int64_t>((remap[i] * 23198 + 16384) >> 15, -8388608, 8388607));
    // The result has six rows, one for each of the low six mask bits, even if the original mix-out
    // had fewer of these channels.
    nMixOutChMask = 63;
    nNumMixOutCh = 6;
    nNumMixCoeff = 6 * cols;
    return true;
}

// Multiplies one row by a Q15 factor with rounding, so 32768 scaled by 23170 gives 23170. The
// caller must apply it only once per frame, because the row is changed in place.
bool CKTLDecEngine::ScaleMixCoeff(int row, int32_t scale) {
    if (row < 0 || row >= nNumMixOutCh) return false;
    for (int c = 0; c < nNumMixCh; ++c)
        SetMixCoeffs(row, c, Sat32((int64_t(scale) * GetMixCoeffs(row, c) + 16384) >> 15));
    return true;
}

// Applies the user's gain to the asset's coefficients only; the main-audio scales are not touched.
// The scaled values are the ones stored for the next frame, so a changed user gain is also ramped
// instead of jumping.
bool CKTLDecEngine::ScaleMixAssetCoeffByUserDefScale() {
    if (!bMixCoefValid) return true;
    for (int r = 0; r < nNumMixOutCh; ++r)
        ScaleMixCoeff(r, nUserMixScale);
    return true;
}

// Maps a row to its speaker: row n belongs to the n-th set bit, counted from the lowest. In mask
// 0x27, row 3 is 0x20. A row beyond the set bits gives 0.
uint32_t CKTLDecEngine::GetChMaskFromMixOutChIndex(uint32_t mask, int n) {
    for (unsigned b = 0; b < 32; ++b)
        if (mask & (1u << b)) {
            if (n == 0) return 1u << b;
            --n;
        }
    return 0;
}

// The reverse of GetChMaskFromMixOutChIndex. The mask must be a single channel, since a
// combination of several bits matches no row.
bool CKTLDecEngine::GetMixOutIndexFromMixOutChMask(unsigned mask, unsigned& row) const {
    for (int r = 0; r < nNumMixOutCh; ++r)
        if (GetChMaskFromMixOutChIndex(nMixOutChMask, r) == mask) {
            row = unsigned(r);
            return true;
        }
    return false;
}

// Being in the mask is not enough: the channel's row must hold a positive coefficient, so that the
// asset really sends something to it.
bool CKTLDecEngine::IsChannelInMixOut(unsigned mask) const {
    if (!m_AssetHdr.bMixMetadataPresent) return false;
    for (int r = 0; r < nNumMixOutCh; ++r)
        if (GetChMaskFromMixOutChIndex(nMixOutChMask, r) == mask)
            for (int c = 0; c < nNumMixCh; ++c)
                if (GetMixCoeffs(r, c) > 0) return true;
    return false;
}

// True when the mix-out has side and rear surrounds without a full Ls Rs pair, and the asset feeds
// only the rear ones. MixMappedChannels then lets the rear rows, not the side rows, stand in for
// Ls and Rs.
bool CKTLDecEngine::IsMixOutAltSrrdRearOnly() const {
    const uint32_t m = nMixOutChMask;
    if (!m_AssetHdr.bMixMetadataPresent || (m & (KTL_CH_LS | KTL_CH_RS)) == (KTL_CH_LS | KTL_CH_RS) ||
        !(m & (KTL_CH_LSS | KTL_CH_RSS)) || !(m & (KTL_CH_LSR | KTL_CH_RSR)))
        return false;
    return (IsChannelInMixOut(KTL_CH_LSR) || IsChannelInMixOut(KTL_CH_RSR)) &&
           !IsChannelInMixOut(KTL_CH_LSS) && !IsChannelInMixOut(KTL_CH_RSS);
}

bool CKTLDecEngine::GetPrimaryAndSecondaryMixOutConfig(CKTLDecEngine* pPrimary, bool& bAltSrrd,
                                                       unsigned& nCfg, unsigned& nMixOutIdx) {
    if (pPrimary == nullptr || m_AssetHdr.pOwner == nullptr) return false;
    const uint32_t mask = pPrimary->DecodedChMask();
    bAltSrrd = KTLChMaskHasAltSrrd(mask);
    bool flag = false;
    return CKTLAssetMixQuery::FindPrmSecMixConfig(m_AssetHdr, mask, bAltSrrd, NumDescribedChannels(), flag,
                                                  nCfg, nMixOutIdx);
}

// Copies the current values together with the previous frame's, including both sets of dimensions,
// so the receiving engine continues the ramps where the source would. A new mixing field that must
// survive a sync has to be added here.
void CKTLDecEngine::CopyMixState(const CKTLDecEngine& s) {
    bMixCoefValid = s.bMixCoefValid;
    bPrevMixCoefValid = s.bPrevMixCoefValid;
    nNumMixCoeff = s.nNumMixCoeff;
    nNumMixCh = s.nNumMixCh;
    nNumMixOutCh = s.nNumMixOutCh;
    nPostMixGain = s.nPostMixGain;
    nMixOutChMask = s.nMixOutChMask;
    nMainAudioScale = s.nMainAudioScale;
    nMixMapMask = s.nMixMapMask;
    nMixCoeff = s.nMixCoeff;
    nPrevMainAudioScale = s.nPrevMainAudioScale;
    nPrevMixMapMask = s.nPrevMixMapMask;
    nPrevMixCoeff = s.nPrevMixCoeff;
    nPrevPostMixGain = s.nPrevPostMixGain;
    nPrevNumMixCh = s.nPrevNumMixCh;
    nPrevNumMixOutCh = s.nPrevNumMixOutCh;
    nPrevMixOutChMask = s.nPrevMixOutChMask;
    nMixChGroup = s.nMixChGroup;
    std::copy(&s.nMixDwnMixMtrx[0][0], &s.nMixDwnMixMtrx[0][0] + 64, &nMixDwnMixMtrx[0][0]);
    nUserMixScale = s.nUserMixScale;
}

// Transfers the mixing coefficients only. CopyMixAssetData also brings over the descriptor, decode
// modes, channel buffers and down-mix state.
bool CKTLDecEngine::SyncAssetMixData(const CKTLDecEngine& src) {
    CopyMixState(src);
    return true;
}

bool CKTLDecEngine::CopyMixAssetData(const CKTLDecEngine& src) {
    CKTLSubStrmHdr* owner = src.m_AssetHdr.pOwner;
    m_AssetHdr = src.m_AssetHdr;
    // The copied descriptor refers to the source's substream header, which must therefore stay
    // alive as long as this copy is used.
    m_AssetHdr.pOwner = owner;
    bStreamVerify = src.bStreamVerify;
    SetDebugMode(src.nDebugMode);
    CDecLossyEngine& d = *m_pLossyEngine;
    const CDecLossyEngine& s = *src.m_pLossyEngine;
    // All mode bits are cleared first, because setting the source's bits would not remove ones
    // that were set only here.
    d.SetDecodeMode(~0u, false);
    d.SetDecodeMode(s.GetDecodeModeBits(), true);
    for (int i = 0; i < CDecLossyEngine::kNumDecBuffers; ++i) {
        d.m_DecBuffer[i] = s.m_DecBuffer[i];
        d.m_nMixChMap[i] = s.m_nMixChMap[i];
    }
    std::copy(&src.nLLDwnMixMtrx[0][0], &src.nLLDwnMixMtrx[0][0] + 64, &nLLDwnMixMtrx[0][0]);
    std::copy(&src.nPrevLLDwnMixMtrx[0][0], &src.nPrevLLDwnMixMtrx[0][0] + 64, &nPrevLLDwnMixMtrx[0][0]);
    rDwnMixLevel = src.rDwnMixLevel;
    nDwnMixLevel = src.nDwnMixLevel;
    bInvEmbeddedDmix = src.bInvEmbeddedDmix;
    bPrevLLDwnMixMtrxValid = src.bPrevLLDwnMixMtrxValid;
    nDecChMaskB4DMix = src.nDecChMaskB4DMix;
    CopyMixState(src);
    return true;
}

// Gives the mean main-audio scale of the current and the previous frame for primary channels
// without a row of their own. Without valid coefficients both are unity, 32768. Scales of 32768,
// 32768 and 16384 give 27306.
bool CKTLDecEngine::GetAvgScaleCoeff(int& cur, int& prev) const {
    cur = prev = 32768;
    if (!bMixCoefValid || nNumMixOutCh <= 0) return true;
    int64_t sc = 0, sp = 0;
    for (int r = 0; r < nNumMixOutCh; ++r) {
        sc += int32_t(At(nMainAudioScale, r));
        // Without history the current scales serve as the previous ones, which makes the ramp
        // flat.
        sp += int32_t(At(bPrevMixCoefValid ? nPrevMainAudioScale : nMainAudioScale, r));
    }
    cur = int(sc / nNumMixOutCh);
    prev = int(sp / nNumMixOutCh);
    return true;
}

// Applies the Q20 gain to the primary's channels after the mix, ramped from the last frame's gain.
// Since it scales the finished sum, it has to run after both the asset and the main-audio scale
// have been applied.
bool CKTLDecEngine::PostMixGainAdjustPrmAndSecMix(CKTLDecEngine* pPrimary) {
    // 1048576 is 2^20, unity in Q20. It is set first so that an asset without mix metadata also
    // leaves a defined gain for the next frame to ramp from.
    nPostMixGain = 1048576;
    if (pPrimary == nullptr || m_AssetHdr.pOwner == nullptr) return false;
    if (!m_AssetHdr.bMixMetadataPresent) return true;
    unsigned g = 0;
    if (!m_AssetHdr.GetPostMixGainCoeff(g)) return false;
    nPostMixGain = int32_t(g);
    const int64_t g0 = bPrevMixCoefValid ? nPrevPostMixGain : nPostMixGain;
    for (CBufferAudioCh& b : pPrimary->m_pLossyEngine->m_DecBuffer) {
        if (!KTLDecBufferActive(b)) continue;
        const int L = Log2Ceil(b.nNumSamples);
        for (uint32_t n = 0; n < b.nNumSamples; ++n) {
            const int64_t gn = Ramp(g0, nPostMixGain, n, L);
            // Unity leaves the sample exactly as it is, so the multiplication is skipped.
            if (gn == 1048576) continue;
            // A gain of 524288 turns 1000 into 500. Zero and negative gains give silence.
            b.pnSamples[n] = gn <= 0 ? 0 : Sat32((gn * b.pnSamples[n] + 524288) >> 20);
        }
    }
    return true;
}

// Limits the active channels in place. Mode 0 is the hard limiter and mode 2 the spline one; any
// other value selects the linear one.
bool CKTLDecEngine::PeakLimitMixOut(CKTLDecEngine* pEngine, unsigned nLimiterMode) {
    if (pEngine == nullptr) return false;
    for (CBufferAudioCh& b : pEngine->m_pLossyEngine->m_DecBuffer) {
        if (!KTLDecBufferActive(b) || b.nNumSamples == 0) continue;
        const int n = int(b.nNumSamples);
        if (nLimiterMode == 0)
            PeakLmiter_Hard(b.pnSamples, b.pnSamples, n);
        else if (nLimiterMode == 2)
            PeakLmiter_SoftCSpline(b.pnSamples, b.pnSamples, n);
        else
            PeakLmiter_SoftLinear(b.pnSamples, b.pnSamples, n);
    }
    return true;
}

namespace {

// The primary's decoded buffer carrying a channel mask, or null.
CBufferAudioCh* BufferByMask(CDecLossyEngine& e, uint32_t mask) {
    for (CBufferAudioCh& b : e.m_DecBuffer)
        if (b.GetChMaskEnabled() && b.nChMask == mask) return &b;
    return nullptr;
}

} // namespace

// Mixes this asset into the primary but does not limit the result, which is left to the caller.
// The unnamed limiter argument is not used.
bool CKTLDecEngine::MixActiveAssets(CKTLDecEngine* P, unsigned nMixOutIdx, unsigned, bool bPrmFrameLen) {
    if (P == nullptr || m_AssetHdr.pOwner == nullptr) return false;
    // The coefficients must be complete, with the user gain applied, before the channels are
    // mapped and the samples mixed.
    if (!LookUpAssetMixCoefArray(P, nMixOutIdx) || !ScaleMixAssetCoeffByUserDefScale()) return false;
    MapDecMixChBuffer();
    return MixMappedChannels(P, bPrmFrameLen);
}

// Starts the sum for one output sample with the primary's share, still in Q15. Without valid
// coefficients it succeeds and leaves acc alone; a row outside the matrix fails and stops the mix.
bool CKTLDecEngine::ScaleAsset(int row, int64_t n, int L, int32_t x, int64_t& acc) const {
    if (row < 0 || row >= nNumMixOutCh) return false;
    if (!bMixCoefValid) return true;
    const int64_t s1 = int32_t(At(nMainAudioScale, row));
    const int64_t s0 = bPrevMixCoefValid ? int32_t(At(nPrevMainAudioScale, row)) : s1;
    const int64_t s = Ramp(s0, s1, n, L);
    acc = s > 0 ? s * x : 0;
    return true;
}

// Adds the asset's share to the Q15 sum started by ScaleAsset. Column i of the matrix is read from
// the buffer that m_nMixChMap names for it, and an unmapped column adds nothing.
bool CKTLDecEngine::MixAsset(int row, int64_t n, int L, int64_t& acc) const {
    if (!bMixCoefValid) return true;
    const CDecLossyEngine& own = *m_pLossyEngine;
    int64_t sum = 0;
    for (int i = 0; i < nNumMixCh && i < CDecLossyEngine::kNumDecBuffers; ++i) {
        const int in = own.m_nMixChMap[i];
        if (in < 0 || in >= CDecLossyEngine::kNumDecBuffers) continue;
        const CBufferAudioCh& x = own.m_DecBuffer[in];
        // An input too short for this sample fails the mix; its buffer is not read past the end.
        if (n < 0 || int64_t(x.nNumSamples) <= n) return false;
        const int64_t c1 = GetMixCoeffs(row, i);
        const int64_t c0 = bPrevMixCoefValid ? GetPrevMixCoeffs(row, i) : c1;
        const int64_t c = Ramp(c0, c1, n, L);
        if (c > 0) sum += c * x.pnSamples[n];
    }
    acc += sum;
    return true;
}

// Finds the primary buffer for each mix-out row, mixes sample by sample, and then scales the
// primary channels left over. It expects final coefficients and a filled m_nMixChMap, which its
// two callers prepare differently.
bool CKTLDecEngine::MixMappedChannels(CKTLDecEngine* P, bool bPrmFrameLen) {
    CDecLossyEngine& prm = *P->m_pLossyEngine;
    CDecLossyEngine& own = *m_pLossyEngine;

    // Rows and the primary buffer each one feeds (an alternate surround pair may stand in).
    const uint32_t prmMask = P->DecodedChMask();
    const bool altSrrd = KTLChMaskHasAltSrrd(prmMask) ||
                         ((nMixOutChMask & (KTL_CH_LSS | KTL_CH_RSS)) == (KTL_CH_LSS | KTL_CH_RSS) &&
                          !(nMixOutChMask & (KTL_CH_LS | KTL_CH_RS)));
    const bool rearOnly = IsMixOutAltSrrdRearOnly();
    // A 5.1 mix-out into C L R LFE1 Lsr Rsr Lss Rss: the surrounds feed both pairs at -3 dB.
    const bool split71 = altSrrd && (prmMask | KTL_CH_LFE1) == 1959 && (nMixOutChMask | KTL_CH_LFE1) == 63;
    struct Target {
        int row;
        CBufferAudioCh* buf;
    };
    std::vector<Target> targets;
    uint32_t mixed = 0;
    int lsRow = -1;
    for (int r = 0; r < nNumMixOutCh; ++r) {
        const uint32_t m = GetChMaskFromMixOutChIndex(nMixOutChMask, r);
        CBufferAudioCh* b = BufferByMask(prm, m);
        // An exact match comes first. Only when the primary lacks the row's channel may a surround
        // at a similar place take it, and rearOnly decides whether the rear or the side pair is
        // exchanged with Ls and Rs.
        if (b == nullptr && altSrrd) {
            uint32_t alt = 0;
            if (m == KTL_CH_LS)
                alt = rearOnly || !BufferByMask(prm, KTL_CH_LSS) ? KTL_CH_LSR : KTL_CH_LSS;
            else if (m == KTL_CH_RS)
                alt = rearOnly || !BufferByMask(prm, KTL_CH_RSS) ? KTL_CH_RSR : KTL_CH_RSS;
            else if (m == KTL_CH_LSR && rearOnly)
                alt = KTL_CH_LS;
            else if (m == KTL_CH_RSR && rearOnly)
                alt = KTL_CH_RS;
            else if (m == KTL_CH_LSS && !rearOnly)
                alt = KTL_CH_LS;
            else if (m == KTL_CH_RSS && !rearOnly)
                alt = KTL_CH_RS;
            b = alt != 0 ? BufferByMask(prm, alt) : nullptr;
            // Remembered only if Ls had to be replaced, which is the case the split below needs.
            if (b != nullptr && m == KTL_CH_LS) lsRow = r;
        }
        if (b == nullptr) continue;
        targets.push_back({r, b});
        mixed |= b->nChMask;
    }
    if (split71 && lsRow >= 0) {
        // In a 5.1 mask Rs is the bit after Ls, so its row follows directly.
        const int rsRow = lsRow + 1;
        for (const auto& [row, mask] :
             {std::pair{lsRow, uint32_t(KTL_CH_LSR)}, std::pair{rsRow, uint32_t(KTL_CH_RSR)}})
            if (CBufferAudioCh* b = BufferByMask(prm, mask)) {
                targets.push_back({row, b});
                mixed |= mask;
            }
        // The coefficients are reduced once for each row, and both targets of that row read the
        // same reduced values. At 0.707 into two speakers the power stays the same.
        ScaleMixCoeff(lsRow, 23170);
        ScaleMixCoeff(rsRow, 23170);
    }

    // Reference input: rate and length of the first mapped input.
    int R = 0;
    // With no mapped input M stays 0, and the mixing loop then skips its targets.
    int64_t M = 0;
    for (int i = 0; i < CDecLossyEngine::kNumDecBuffers; ++i) {
        const int b = own.m_nMixChMap[i];
        if (b < 0 || b >= CDecLossyEngine::kNumDecBuffers) continue;
        R = own.m_DecBuffer[b].GetSampleRate(false);
        M = own.m_DecBuffer[b].nNumSamples;
        break;
    }
    // Every mapped input must hold the samples a target reads.
    for (int i = 0; i < nNumMixCh && i < CDecLossyEngine::kNumDecBuffers; ++i) {
        const int in = own.m_nMixChMap[i];
        if (in >= 0 && in < CDecLossyEngine::kNumDecBuffers)
            M = std::min<int64_t>(M, own.m_DecBuffer[in].nNumSamples);
    }
    auto frameLen = [&](const CBufferAudioCh& b) {
        int64_t N = b.nNumSamples;
        if (bPrmFrameLen)
            N = std::min<int64_t>(N, KTLDecGetNumPrmSamplesPerFrame(unsigned(b.GetSampleRate(false))));
        return N;
    };
    for (const Target& t : targets) {
        CBufferAudioCh& b = *t.buf;
        const int64_t N = frameLen(b);
        // A target at another rate, or longer than the inputs, is passed over with its samples
        // unchanged. Its mask remains in mixed, so the mean scale further down does not touch it
        // either.
        if (b.GetSampleRate(false) != R || M == 0 || N > M) continue;
        const int L = Log2Ceil(N);
        for (int64_t n = 0; n < N; ++n) {
            int64_t acc = 0;
            // The order matters, since ScaleAsset assigns the sum and MixAsset adds to it.
            if (!ScaleAsset(t.row, n, L, b.pnSamples[n], acc) || !MixAsset(t.row, n, L, acc)) return false;
            // Both shares are rounded together, once. A primary sample of 1000 at scale 16384 plus
            // an asset sample of 2000 at 32768 gives 81920000, which becomes 2500.
            b.pnSamples[n] = Sat32((acc + 16384) >> 15);
        }
    }

    // Primary channels that no row reaches keep the mean main-audio scale.
    int cur = 32768, prev = 32768;
    GetAvgScaleCoeff(cur, prev);
    for (CBufferAudioCh& b : prm.m_DecBuffer) {
        // Passes over inactive buffers and those whose channel was a mixing target, as they would
        // otherwise be scaled twice.
        if (!KTLDecBufferActive(b) || (b.GetChMaskEnabled() && (b.nChMask & mixed) != 0)) continue;
        const int64_t N = frameLen(b);
        const int L = Log2Ceil(N);
        for (int64_t n = 0; n < N; ++n) {
            const int64_t s = Ramp(prev, cur, n, L);
            b.pnSamples[n] = s > 0 ? Sat32((s * b.pnSamples[n] + 16384) >> 15) : 0;
        }
    }
    PostMixGainAdjustPrmAndSecMix(P);
    for (CBufferAudioCh& b : prm.m_DecBuffer)
        b.nBitWidth = 24;
    // Recorded only after the samples are done, because GetPrevMixCoeffs needs the old dimensions
    // during the loop.
    nPrevNumMixCh = nNumMixCh;
    nPrevNumMixOutCh = nNumMixOutCh;
    // The history has now been used. It becomes valid again when the next lookup stores this
    // frame's values, so a frame cannot ramp from outdated coefficients.
    bPrevMixCoefValid = false;
    return true;
}

// Chooses between the one-to-one mix and the mix driven by metadata, then limits the peaks. The
// one-to-one conditions are the same ones under which LookUpAssetMixCoefArray accepts an asset
// without mix metadata.
bool CKTLDecEngine::MixPrimaryAndSecondary(CKTLDecEngine* P, unsigned nMixOutIdx, unsigned nLimiterMode) {
    if (P == nullptr || m_AssetHdr.pOwner == nullptr) return false;
    const CKTLAssetHeader& a = m_AssetHdr;
    if (!a.bMixMetadataPresent && a.bOne2OneMapChannels2Speakers && a.pOwner->bMixMetadataEnbl &&
        a.bOne2OneMixingFlag)
        return MixOneToOnePrimaryAndSecondary(P, nMixOutIdx, nLimiterMode);
    if (!MixActiveAssets(P, nMixOutIdx, nLimiterMode, false)) return false;
    return PeakLimitMixOut(P, nLimiterMode);
}

bool CKTLDecEngine::MixOneToOnePrimaryAndSecondary(CKTLDecEngine* P, unsigned nMixOutIdx,
                                                   unsigned nLimiterMode) {
    if (P == nullptr || m_AssetHdr.pOwner == nullptr) return false;
    if (!LookUpAssetMixCoefArray(P, nMixOutIdx)) return false;
    // Channel for channel: column c is this asset's channel of mix-out row c, fed into that row
    // at unity (then the user scale); a row whose channel the asset lacks has no input.
    const int rows = nNumMixOutCh;
    if (rows <= 0 || rows > CDecLossyEngine::kNumDecBuffers) return false;
    AvgAltSrrdMixPrmScaleCoeff();
    // The matrix is square with one column per row. The dimensions are set before SetMixCoeffs is
    // called, as it checks against them.
    nNumMixCh = rows;
    nNumMixCoeff = rows * rows;
    Resize(nMixMapMask, rows);
    Resize(nMixCoeff, nNumMixCoeff);
    CDecLossyEngine& own = *m_pLossyEngine;
    // Old entries are cleared, so a row whose channel is not found stays unmapped and adds
    // nothing.
    std::fill(own.m_nMixChMap, own.m_nMixChMap + CDecLossyEngine::kNumDecBuffers, -1);
    for (int r = 0; r < rows; ++r) {
        nMixMapMask.pData[r] = 1u << r;
        // 32768 is unity in Q15. Only the diagonal is set, which sends each channel to its own
        // row.
        SetMixCoeffs(r, r, 32768);
        const uint32_t m = GetChMaskFromMixOutChIndex(nMixOutChMask, r);
        for (int b = 0; b < CDecLossyEngine::kNumDecBuffers; ++b)
            if (KTLDecBufferActive(own.m_DecBuffer[b]) && own.m_DecBuffer[b].GetChMaskEnabled() &&
                own.m_DecBuffer[b].nChMask == m) {
                own.m_nMixChMap[r] = b;
                break;
            }
    }
    if (!ScaleMixAssetCoeffByUserDefScale() || !MixMappedChannels(P, false)) return false;
    return PeakLimitMixOut(P, nLimiterMode);
}

// Gives the side and rear surround of the same side one common main-audio scale when the mix-out
// has no full Ls Rs pair. The result tells whether any scale was changed, not whether an error
// occurred.
bool CKTLDecEngine::AvgAltSrrdMixPrmScaleCoeff() {
    const uint32_t m = nMixOutChMask;
    const bool rearPair = (m & (KTL_CH_LSR | KTL_CH_RSR)) == (KTL_CH_LSR | KTL_CH_RSR);
    const bool sidePair = (m & (KTL_CH_LSS | KTL_CH_RSS)) == (KTL_CH_LSS | KTL_CH_RSS);
    if ((!rearPair && !sidePair) || (m & (KTL_CH_LS | KTL_CH_RS)) == (KTL_CH_LS | KTL_CH_RS)) return false;
    auto rowOf = [&](uint32_t mask) {
        for (int r = 0; r < nNumMixOutCh && r < nMainAudioScale.nCount; ++r)
            if (GetChMaskFromMixOutChIndex(m, r) == mask) return r;
        return -1;
    };
    bool changed = false;
    for (const auto& [rear, side] : {std::pair{KTL_CH_LSR, KTL_CH_LSS}, std::pair{KTL_CH_RSR, KTL_CH_RSS}}) {
        const int a = rowOf(uint32_t(rear)), b = rowOf(uint32_t(side));
        // Averaging needs both rows; a side with only one of them keeps its scale.
        if (a < 0 || b < 0) continue;
        const int64_t half =
            (int64_t(int32_t(nMainAudioScale.pData[a])) + int32_t(nMainAudioScale.pData[b])) >> 1;
        // Scales of 32768 and 16384 both become 24576.
        nMainAudioScale.pData[a] = nMainAudioScale.pData[b] = uint32_t(Sat32(half));
        changed = true;
    }
    return changed;
}

// Multiplies this asset's scales and coefficients by another asset's main-audio scale for the same
// speaker. Rows are matched by channel mask, since the two mix-outs may number them differently.
bool CKTLDecEngine::MixScaleCoeffs(CKTLDecEngine* pOther) {
    if (pOther == nullptr || !bMixCoefValid || !pOther->bMixCoefValid) return false;
    auto product = [](int64_t a, int64_t b) { return a == 0 || b == 0 ? 0 : Sat32((a * b + 16384) >> 15); };
    for (int r = 0; r < nNumMixOutCh; ++r) {
        // The other asset's scale of this row's channel; a channel it does not have keeps its row.
        const uint32_t mask = GetChMaskFromMixOutChIndex(nMixOutChMask, r);
        int o = -1;
        for (int k = 0; k < pOther->nNumMixOutCh && o < 0; ++k)
            if (GetChMaskFromMixOutChIndex(pOther->nMixOutChMask, k) == mask) o = k;
        if (o < 0 || o >= pOther->nMainAudioScale.nCount || r >= nMainAudioScale.nCount) continue;
        const int64_t s = int32_t(pOther->nMainAudioScale.pData[o]);
        nMainAudioScale.pData[r] = uint32_t(product(int32_t(nMainAudioScale.pData[r]), s));
        // Only columns whose map mask names this row are changed. A coefficient of 16384 with a
        // scale of 16384 becomes 8192.
        for (int c = 0; c < nNumMixCh; ++c)
            if (At(nMixMapMask, c) & (1u << r)) SetMixCoeffs(r, c, product(GetMixCoeffs(r, c), s));
    }
    return true;
}

// Reports whether the lossless frame carries extension down-mix coefficients, without reading
// them. ESDownMix_MixCoeff uses this to tell a matrix that is absent from one that could not be
// obtained.
bool CKTLDecEngine::HasLLESDownMixMatrix() const {
    const CDecLossLessEngine& ll = *m_pLossLessEngine;
    if (!ll.IsFrameFilled() || !m_AssetHdr.bOne2OneMapChannels2Speakers) return false;
    for (int i = 0; const CKTLLLChSetDecoder* s = ll.GetChSetDecByIndex(i); ++i)
        if (!s->m_bPrimary && !s->m_bSkipped && s->m_bDmixCoeffsEmbedded) return true;
    return false;
}

// Fills the matrix read by ApplyESDownMixMatrix: row 0 holds extension channel masks from column 2
// on, column 0 holds primary channel masks from row 1 on, and column 1 holds each row's scale. It
// is cleared first, and a mask of 0 marks an unused row or column.
bool CKTLDecEngine::GetESDownMixMatrix(unsigned (*m)[9]) const {
    for (unsigned r = 0; r < 9; ++r)
        std::fill(m[r], m[r] + 9, 0u);
    const CDecLossyEngine& lossy = *m_pLossyEngine;
    if (lossy.GetDecodeMode(KTLDEC_DMODE_IN_EXT_SUBSTREAM)) return false;
    // A lossless frame decoded in this frame is the source; without its data, a core-less asset
    // has none; otherwise the core frame answers.
    if (lossy.GetDecodeMode(KTLDEC_DMODE_LOSSLESS) && !lossy.GetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA))
        return m_pLossLessEngine->IsFrameFilled() && m_pLossLessEngine->GetLLESDownMixCoefArray(m);
    if (lossy.GetDecodeMode(KTLDEC_DMODE_NO_CORE)) return false;
    const CFrame* core = m_pLossyEngine->CoreFrame();
    return core != nullptr && core->GetESDownMixMatrix(m);
}

// Folds the extension channels of a larger mix-out, with the primary's own matrix if there is one
// and the built-in gains otherwise. A primary with more than five main channels needs no fold.
bool CKTLDecEngine::ESDownMix_MixCoeff(CKTLDecEngine* pPrimary) {
    if (pPrimary == nullptr) return false;
    if (__builtin_popcount(pPrimary->DecodedChMask() & ~uint32_t(KTL_CH_LFE1)) > 5) return true;
    unsigned m[9][9];
    if (pPrimary->GetESDownMixMatrix(m)) return ApplyESDownMixMatrix(m);
    // A matrix the primary carries but that cannot be read: no mix rather than the wrong fold.
    if (pPrimary->HasLLESDownMixMatrix()) return false;
    return RemapES_MixCoeff();
}

// Adds the extension rows into the primary rows, clears them and then scales the primary rows. The
// mask and dimensions stay as they are, so the extension rows remain but are silent.
bool CKTLDecEngine::ApplyESDownMixMatrix(const unsigned (*m)[9]) {
    auto rowOf = [&](uint32_t mask) {
        unsigned r = 0;
        return GetMixOutIndexFromMixOutChMask(mask, r) ? int(r) : -1;
    };
    // Extension channels (header row) and primary rows, each with its mix-out row.
    struct Ext {
        int col, row;
    };
    std::vector<Ext> ext;
    uint32_t all = 0;
    bool fed = false;
    for (int k = 2; k < 9; ++k) {
        const uint32_t e = m[0][k];
        if (e == 0) continue;
        all |= e;
        // An entry naming several channels at once has no single row and gets -1, which adds
        // nothing.
        ext.push_back({k, __builtin_popcount(e) == 1 ? rowOf(e) : -1});
        fed = fed || IsChannelInMixOut(e);
    }
    std::vector<int> prmRow(9, -1);
    for (int p = 1; p < 9; ++p) {
        const uint32_t pm = m[p][0];
        if (pm == 0) continue;
        all |= pm;
        prmRow[size_t(p)] = __builtin_popcount(pm) == 1 ? rowOf(pm) : -1;
    }
    // The matrix is applied only if its channels are exactly those of the mix-out and the asset
    // feeds an extension channel. Otherwise the coefficients are left unchanged, and this still
    // counts as success.
    if (all != nMixOutChMask || !fed) return true;
    for (int c = 0; c < nNumMixCh; ++c) {
        for (int p = 1; p < 9; ++p) {
            const int rp = prmRow[size_t(p)];
            if (rp < 0) continue;
            int64_t sum = GetMixCoeffs(rp, c);
            for (const Ext& e : ext) {
                const int64_t k = int32_t(m[p][e.col]), v = e.row >= 0 ? GetMixCoeffs(e.row, c) : 0;
                if (k != 0 && v != 0) sum += (k * v + 16384) >> 15;
            }
            SetMixCoeffs(rp, c, Sat32(sum));
        }
    }
    // Cleared only after the sums are finished, because several primary rows may read the same
    // extension row.
    for (const Ext& e : ext)
        for (int c = 0; c < nNumMixCh; ++c)
            if (e.row >= 0) SetMixCoeffs(e.row, c, 0);
    for (int p = 1; p < 9; ++p) {
        const int rp = prmRow[size_t(p)];
        const int64_t s = int32_t(m[p][1]);
        // A scale of 32768 is unity and changes nothing.
        if (rp < 0 || s == 32768) continue;
        // For example, a primary coefficient of 32768 plus an extension one of 32768 at gain 23170
        // gives 55938. A row scale of 23170 then brings it to 39553, within the signed 24-bit
        // limits used here.
        for (int c = 0; c < nNumMixCh; ++c)
            SetMixCoeffs(
                rp, c,
                int32_t(std::clamp<int64_t>((s * GetMixCoeffs(rp, c) + 16384) >> 15, -8388608, 8388607)));
    }
    return true;
}
