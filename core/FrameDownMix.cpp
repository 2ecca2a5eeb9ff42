// CFrame's PCM-domain down-mix: the per-frame matrix (built-in table, Lt/Rt rule or the AUX
// block's dynamic coefficients, level, limiter, separate-LFE gain), the per-subframe mix of the
// saved output buffers with a ramp from the previous frame's matrix, the relabelling of those
// buffers and the layout they carry afterwards.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "core/CoreDownMix.h"
#include "core/CoreReport.h"
#include "core/Frame.h"

namespace {

// Layout of the AUX down-mix types 0..6 for the matrix builder, and for the engine's table.
constexpr int kDmixTypeAMODE[7] = {0, 2, 4, 5, 6, 8, 7};
constexpr int kDmixTypeAMODETable[7] = {0, 2, 2, 5, 6, 8, 7};
// 1 where the layout starts with a centre channel.
constexpr int kCentre[10] = {0, 0, 0, 0, 0, 1, 0, 1, 0, 1};
constexpr int32_t kLtRtSurround = 23193; // -3 dB, Q15

// Multiplies two Q15 values in 64 bits and rounds to nearest by adding half a unit before the
// shift: 23193 times 23193 gives 16416, and a level of 32768 leaves the coefficient unchanged.
int32_t MulQ15(int64_t c, int64_t level) {
    return int32_t((c * level + 0x4000) >> 15);
}

} // namespace

bool CFrame::SetDownMixConfig(const CoreDownMixConfig& config) {
    if (config.nDwnMixAMODE == 1) {
        corereport::Say("The DwnMixAMODE= %d is not a valid down-mix mode !\n", 1);
        return false;
    }
    if (config.nDwnMixAMODE < 0 || config.nDwnMixAMODE > 9 || config.nDualMonoSel < 0 ||
        config.nDualMonoSel > 2)
        return false;
    m_DmixCfg = config;
    SetDecodeMode(DECMODE_DOWNMIX, config.nDwnMixAMODE < 9);
    return true;
}

// Must run before BuildDwnMixRows clears the matrix, since this copy is the starting point of the
// ramp into the new one. Without a built matrix there is nothing to copy and the stored flag stays
// as it was.
void CFrame::StorePrevFrameCoreDownMix() {
    if (!m_bDwnMixMtrxBuilt) return;
    std::copy(&m_nDwnMixMtrx[0][0], &m_nDwnMixMtrx[0][0] + 64, &m_nPrevDwnMixMtrx[0][0]);
    m_bPrevDwnMixStored = true;
}

void CFrame::InitDwnMixLevel() {
    m_rDwnMixLevel = 1.0f;
    m_nDwnMixLevel = 0x8000;
}

// Returns 0 when the frame must fail and 1 otherwise, including when no down-mix is due. The rows
// are first built from table or Lt/Rt values, then either replaced by the dynamic coefficients or
// scaled by the level, and the separate-LFE gain is derived last from the finished rows.
int CFrame::InitCoreDwnMixCoeffs(int source, int lff, bool) {
    StorePrevFrameCoreDownMix();
    InitDwnMixLevel();
    const int t = m_DmixCfg.nDwnMixAMODE;
    const int n = CoreAMODEChannels(source);
    // The layouts above 9 have more channels than any target, so a down-mix would be due, but
    // no matrix of them exists: the frame fails (it is not passed on unmixed).
    if (source > 9 && t >= 0 && t < 9) {
        m_bDwnMixActive = false;
        corereport::Say("ERROR: The downmixing is not supported for AMODE=%d\n", source);
        return 0;
    }
    bool activate = false;
    // A target with more channels than the source is not a down-mix. Sources 2 to 4 mix only to
    // mono, sources from 5 up mix to any other layout that is no larger, and source 0 is passed
    // through.
    if (t >= 0 && t <= 9 && CoreAMODEChannels(t) <= n) {
        if (source == 1)
            activate = m_DmixCfg.nDualMonoSel <= 1 || t == 0;
        else if (source >= 2 && source <= 4)
            activate = t == 0;
        else if (source >= 5)
            activate = t != source;
    }
    // Decided per frame: a frame of a layout that needs no down-mix is output as it is.
    m_bDwnMixActive = activate;
    if (!activate) {
        m_nDwnMixLevel = DmixQ15Level(m_rDwnMixLevel);
        // Nothing was written: the next frame that down-mixes starts from its own matrix.
        m_bDwnMixMtrxBuilt = false;
        m_bPrevDwnMixStored = false;
        return 1;
    }
    if (lff == 0) m_DmixCfg.bLFESeparate = false;
    const bool lfeIn = lff > 0 && !m_DmixCfg.bLFESeparate;
    int32_t lfeCoeff = 0;
    if (lfeIn) {
        const int64_t u = DmixQ15Level(m_DmixCfg.rLFEMixGain);
        // 5937457 / 2^23 is about 0.7078, or -3 dB, because two output rows receive the LFE here:
        // a gain of 32768 becomes 23193. Mono has one row and takes the gain as it is.
        lfeCoeff = t == 0 ? int32_t(u) : int32_t((u * 5937457 + (int64_t(1) << 22)) >> 23);
    }
    if (t == 1) {
        corereport::Say("The DwnMixAMODE= %d is not a valid down-mix mode !\n", 1);
        return 0;
    }
    if (BuildDwnMixRows(source, n, lfeIn, lfeCoeff) == 0) return 0;

    // If a code cannot be converted, the dynamic set is dropped and the rows just built by
    // BuildDwnMixRows stay in use.
    if (m_bDynDmixPresent && !LookUpIntDynDownMixCoefArray()) m_bDynDmixPresent = false;
    // The dynamic coefficients fit only the layout they belong to, so the target must match the
    // AUX type: type 1 serves target 2, type 2 serves target 4. The range test comes first because
    // it guards the table index.
    const bool dynamic = m_bDynDmixPresent && m_nAUXDmixType < 7 && t == kDmixTypeAMODE[m_nAUXDmixType];
    SetDwnMixLevel(source, lfeCoeff > 0, dynamic);

    const int outs = CoreAMODEChannels(t);
    if (dynamic) {
        // The coefficient array has an LFE column whenever the frame has an LFE, even one kept
        // separate, so the row stride must count it. With 5 channels and LFE, row 1 starts at
        // index 6.
        const int inputs = n + (lff > 0 ? 1 : 0);
        for (int r = 0; r < outs; ++r)
            for (int i = 0; i < inputs; ++i)
                m_nDwnMixMtrx[r][i] = GetDynCoreDwnMixCoeffByIndex(i + inputs * r);
        m_DmixCfg.bLtRtDwnMix = m_nAUXDmixType == 2;
    } else {
        const int inputs = n + (lfeIn ? 1 : 0);
        for (int r = 0; r < outs; ++r)
            for (int i = 0; i < inputs; ++i)
                m_nDwnMixMtrx[r][i] = MulQ15(m_nDwnMixMtrx[r][i], m_nDwnMixLevel);
    }
    if (t == 0) {
        m_nDwnMixMtrx[0][7] = m_nDwnMixMtrx[0][0];
    } else {
        // The separate LFE follows the front pair: its gain is the rounded mean of left-to-left
        // and right-to-right, with kCentre stepping over a leading centre. From source 9 to target
        // 2 that is the mean of [0][1] and [1][2]. Column 7 is free for it because
        // DownMixinPCMDomain accepts at most 7 inputs, columns 0 to 6.
        const int f = kCentre[t], g = kCentre[source];
        m_nDwnMixMtrx[0][7] =
            int32_t(std::floor((double(m_nDwnMixMtrx[f][g]) + m_nDwnMixMtrx[f + 1][g + 1]) * 0.5 + 0.5));
    }
    m_bDwnMixMtrxBuilt = true;
    return 1;
}

int CFrame::BuildDwnMixRows(int source, int n, bool lfeIn, int32_t lfeCoeff) {
    const int t = m_DmixCfg.nDwnMixAMODE;
    for (auto& row : m_nDwnMixMtrx)
        std::fill(row, row + 8, 0);
    if (m_DmixCfg.bLtRtDwnMix) {
        if (source < 5) {
            corereport::Say("Lt/Rt down-mix mode is not supported for this channel layout !\n");
            return 0;
        }
        if (source > 9) {
            corereport::Say("ERROR: The downmixing is not supported for AMODE=%d\n", source);
            return 0;
        }
        const int left = kCentre[source];
        // Row 0 is the left output, row 1 the right. For source 9 the centre in column 0 goes to
        // both at 23193, columns 1 and 2 go straight through at 32768, and the surrounds in
        // columns 3 and 4 enter the two rows with opposite signs, which is what lets a matrix
        // decoder tell them from the front.
        if (left == 1) m_nDwnMixMtrx[0][0] = m_nDwnMixMtrx[1][0] = kLtRtSurround;
        m_nDwnMixMtrx[0][left] = 32768;
        m_nDwnMixMtrx[1][left + 1] = 32768;
        for (int i = left + 2; i < n; ++i) {
            m_nDwnMixMtrx[0][i] = -kLtRtSurround;
            m_nDwnMixMtrx[1][i] = kLtRtSurround;
        }
        if (lfeIn) m_nDwnMixMtrx[0][n] = m_nDwnMixMtrx[1][n] = lfeCoeff;
        return 1;
    }
    // The table block is read row by row with n entries per output, so with n = 5, row 1 and
    // column 2 is entry start + 7. A negative start is treated as no block for this pair of
    // layouts.
    const int start = CoreDmixTableBlockStart(source, t, m_DmixCfg.nDualMonoSel);
    if (source > 9 || start < 0) {
        corereport::Say("ERROR: The downmixing is not supported for AMODE=%d\n", source);
        return 0;
    }
    // The LFE feeds output row 0 for mono, rows 0 and 1 for layouts opening with L and R, rows 1
    // and 2 (the pair after the centre) otherwise.
    const int lfeRow = t == 0 ? 0 : (t == 2 || t == 6 || t == 8) ? 0 : 1;
    const int lfeRows = t == 0 ? 1 : 2;
    const int outs = CoreAMODEChannels(t);
    for (int r = 0; r < outs; ++r) {
        for (int i = 0; i < n; ++i)
            m_nDwnMixMtrx[r][i] = kCoreDefaultDmixTable[start + r * n + i];
        if (lfeIn) m_nDwnMixMtrx[r][n] = r >= lfeRow && r < lfeRow + lfeRows ? lfeCoeff : 0;
    }
    return 1;
}

void CFrame::SetDwnMixLevel(int source, bool lfeMixed, bool dynamic) {
    if (m_DmixCfg.bAnalogComp) m_bAnalogLevelApplied = false;
    if (dynamic) {
        m_nDwnMixLevel = DmixQ15Level(m_rDwnMixLevel);
        m_nDwnMixLimiterMode = 0;
        return;
    }
    // InitDwnMixLevel has just set the level to 1.0, so this cap becomes the level itself: 0.5
    // when the LFE is mixed in, 0.7078 when it is not.
    m_rDwnMixLevel = std::min(m_rDwnMixLevel, lfeMixed ? 0.5f : 0.7078f);
    m_nDwnMixLevel = DmixQ15Level(m_rDwnMixLevel);
    m_nDwnMixLimiterMode = 1;
    int level = 0;
    if (m_DmixCfg.bAnalogComp &&
        KTLDecGetDwnMixLevel4AnalogDomain(unsigned(source), unsigned(m_DmixCfg.nDwnMixAMODE), level)) {
        if (lfeMixed) {
            m_nDwnMixLevel = MulQ15(kLtRtSurround, level);
            m_rDwnMixLevel = 0.7078f;
        } else {
            m_nDwnMixLevel = level;
        }
        m_bAnalogLevelApplied = true;
    }
}

void CFrame::DownMixinPCMDomain(int source, int lff, int n, int** ch) {
    const int outs = CoreAMODEChannels(m_DmixCfg.nDwnMixAMODE);
    const bool lfeIn = lff > 0 && !m_DmixCfg.bLFESeparate;
    const bool lfeOut = lff > 0 && m_DmixCfg.bLFESeparate;
    const int inputs = CoreAMODEChannels(source) + (lfeIn ? 1 : 0);
    if (n <= 0 || ch == nullptr || outs == 0 || inputs == 0 || inputs > 7) return;
    // Every buffer the mix reads or writes must be there: a frame whose layout has fewer saved
    // channels than the matrix it meets (its layout changed since the matrix was built) is left
    // unmixed.
    for (int i = 0; i < std::max(outs, inputs) + (lfeOut ? 1 : 0); ++i)
        if (ch[i] == nullptr) return;
    // Sums are kept apart from the buffers because inputs and outputs share them: writing output 0
    // early would spoil channel 0 for output 1.
    std::vector<int64_t> acc(size_t(outs) * size_t(n), 0);
    for (int o = 0; o < outs; ++o)
        for (int i = 0; i < inputs; ++i)
            DmixAccumulate(&acc[size_t(o) * size_t(n)], ch[i], n, m_nDwnMixMtrx[o][i],
                           m_nPrevDwnMixMtrx[o][i], m_bPrevDwnMixStored);
    // Here inputs does not count the LFE, so ch[inputs] is the LFE buffer. It is scaled by the
    // gain in column 7 and saturated, but not limited.
    if (lfeOut) {
        std::vector<int64_t> lfe(size_t(n), 0);
        DmixAccumulate(lfe.data(), ch[inputs], n, m_nDwnMixMtrx[0][7], m_nPrevDwnMixMtrx[0][7],
                       m_bPrevDwnMixStored);
        for (int j = 0; j < n; ++j)
            ch[inputs][j] = int(std::clamp<int64_t>(lfe[size_t(j)], INT32_MIN, INT32_MAX));
    }
    // With the analogue level applied the limiter is skipped, and only the 32-bit saturation below
    // bounds the samples.
    const bool limit = !(m_DmixCfg.bAnalogComp && m_bAnalogLevelApplied);
    for (int o = 0; o < outs; ++o) {
        const int64_t* sum = &acc[size_t(o) * size_t(n)];
        // Saturated to 32 bits before the limiter: the sum of full-scale inputs cannot wrap.
        for (int j = 0; j < n; ++j)
            ch[o][j] = int(std::clamp<int64_t>(sum[j], INT32_MIN, INT32_MAX));
        if (!limit) continue;
        if (m_nDwnMixLimiterMode == 0)
            m_Limiter.PeakLmiter_Hard(ch[o], ch[o], n);
        else if (m_nDwnMixLimiterMode == 2)
            m_Limiter.PeakLmiter_SoftCSpline(ch[o], ch[o], n);
        else
            m_Limiter.PeakLmiter_SoftLinear(ch[o], ch[o], n);
    }
    // Buffers whose channels were folded into the outputs are silenced. Five channels with a
    // mixed-in LFE going to two outputs leave slots 2 to 5 at zero.
    for (int i = outs; i < inputs; ++i)
        std::fill(ch[i], ch[i] + n, 0);
}

void CFrame::ControlDownMix(int block) {
    m_nDecChMaskB4DMix = 0;
    const int n = m_nOutputSamplesPerSubframe;
    const int k = std::min(CoreAMODEChannels(m_Hdr.nAMODE), 5);
    // Only over buffers this frame saved: a layout with more channels than were coded is left
    // as it is.
    if (m_bDwnMixActive && k > 0 && k <= m_nOutputChannels && n > 0 && block >= 0) {
        int* ch[kNumPrmCh + 1] = {};
        const size_t at = size_t(block) * size_t(n);
        bool fits = true;
        for (int c = 0; c < k; ++c) {
            // Once one buffer is too short, fits stays false, the remaining pointers are null and
            // the block is left unmixed. Block 2 of 256 samples needs at least 768 in the buffer.
            fits = fits && m_OutputPCM[c].size() >= at + size_t(n);
            ch[c] = fits ? m_OutputPCM[c].data() + at : nullptr;
        }
        // The LFE is saved after all output channels, XCh ones included, but the mixer expects it
        // right after the k core channels. With k = 5 and one XCh channel, slot 6 is passed as
        // ch[5].
        std::vector<int32_t>& lfe = m_OutputPCM[m_nOutputChannels];
        if (m_Hdr.nLFF > 0) {
            fits = fits && lfe.size() >= at + size_t(n);
            ch[k] = fits ? lfe.data() + at : nullptr;
        }
        if (fits) {
            // Gathered before SetChBufferMaskByDmixAMODE relabels the buffers, which overwrites
            // the labels collected here.
            for (int c = 0; c <= m_nOutputChannels; ++c)
                m_nDecChMaskB4DMix |= m_nOutputChMask[c];
            DownMixinPCMDomain(m_Hdr.nAMODE, m_Hdr.nLFF, n, ch);
            SetChBufferMaskByDmixAMODE();
        }
    }
    // Cleared even when nothing was mixed, so the ramp from the previous matrix covers at most one
    // call until StorePrevFrameCoreDownMix sets the flag again.
    m_bPrevDwnMixStored = false;
}

void CFrame::SetChBufferMaskByDmixAMODE() {
    static constexpr unsigned kMasks[9][4] = {{1},       {2, 4},     {2, 4},        {2, 4},       {2, 4},
                                              {1, 2, 4}, {2, 4, 64}, {1, 2, 4, 64}, {2, 4, 8, 16}};
    const int t = m_DmixCfg.nDwnMixAMODE;
    if (t < 0 || t > 8) return;
    const int outs = CoreAMODEChannels(t);
    const int ins = std::min(CoreAMODEChannels(m_Hdr.nAMODE), m_nOutputChannels);
    for (int c = 0; c < outs && c < m_nOutputChannels; ++c) {
        m_nOutputChMask[c] = kMasks[t][c];
        m_bOutputLtRt[c] = t >= 1 && t <= 4 && m_DmixCfg.bLtRtDwnMix;
    }
    for (int c = outs; c < ins; ++c) {
        m_nOutputChMask[c] = 0;
        m_bOutputLtRt[c] = false;
    }
    if (m_Hdr.nLFF > 0 && !m_DmixCfg.bLFESeparate) m_nOutputChMask[m_nOutputChannels] = 0;
}

int CFrame::DmixTypeChannels(int type) {
    static constexpr int kOut[8] = {1, 2, 2, 3, 3, 4, 4, 0};
    return type >= 0 && type < 8 ? kOut[type] : 0;
}

// Does not shrink the array: when n fits, the present size stays and every entry is zeroed, so no
// coefficient from an earlier set survives.
void CFrame::ReallocCoreDwnMixCoeff(unsigned n) {
    if (n > m_DynDmixCoeffs.size())
        m_DynDmixCoeffs.assign(n, 0);
    else
        std::fill(m_DynDmixCoeffs.begin(), m_DynDmixCoeffs.end(), 0);
}

void CFrame::DeallocCoreDwnMixCoeff() {
    std::vector<int32_t>().swap(m_DynDmixCoeffs);
}

// Converts the codes once and remembers it. Bits 0 to 7 are a 1-based table index and bit 8 set
// means positive, so 0x101 gives the first entry and 0x001 its negative; index 0 keeps the zero
// left by the reallocation. An index above 242 returns false without marking the set converted.
bool CFrame::LookUpIntDynDownMixCoefArray() {
    if (!m_bDynDmixPresent || m_bDynDmixConverted) return true;
    ReallocCoreDwnMixCoeff(unsigned(m_nNumDmixCodes));
    for (int i = 0; i < m_nNumDmixCodes && size_t(i) < m_DmixCodes.size(); ++i) {
        const uint32_t code = m_DmixCodes[size_t(i)];
        const uint32_t index = code & 0xFF;
        if (index == 0) continue;
        if (index > 242) return false;
        const int32_t g = DmixCoeffTable[index - 1];
        m_DynDmixCoeffs[size_t(i)] = (code & 0x100) != 0 ? g : -g;
    }
    m_bDynDmixConverted = true;
    return true;
}

int32_t CFrame::GetDynCoreDwnMixCoeffByIndex(int i) const {
    return i >= 0 && size_t(i) < m_DynDmixCoeffs.size() ? m_DynDmixCoeffs[size_t(i)] : 0;
}

bool CFrame::GetCoreDownMixCoeffTable(unsigned& sourceAMODE, unsigned& dmixType, unsigned rows[][8]) {
    if (!m_bDynDmixPresent || m_nAUXDmixType > 6 || !LookUpIntDynDownMixCoefArray()) return false;
    const int outs = CoreAMODEChannels(kDmixTypeAMODETable[m_nAUXDmixType]);
    const int inputs = CoreAMODEChannels(m_Hdr.nAMODE) + (m_Hdr.nLFF > 0 ? 1 : 0);
    // Negative coefficients reach the caller as their two's complement bit patterns. Columns past
    // the frame's inputs are zeroed, so each row written has 8 defined entries.
    for (int r = 0; r < outs; ++r)
        for (int i = 0; i < 8; ++i)
            rows[r][i] = i < inputs ? unsigned(GetDynCoreDwnMixCoeffByIndex(i + inputs * r)) : 0u;
    sourceAMODE = unsigned(m_Hdr.nAMODE);
    dmixType = unsigned(m_nAUXDmixType);
    return true;
}

int CFrame::GetLocalAMODE(bool native) const {
    return m_bDwnMixActive && !native ? m_DmixCfg.nDwnMixAMODE : m_Hdr.nAMODE;
}

int CFrame::GetLocalLFF(bool native) const {
    return m_bDwnMixActive && !native ? (m_DmixCfg.bLFESeparate ? m_Hdr.nLFF : 0) : m_Hdr.nLFF;
}

int CFrame::GetLocalPCHS(bool native) const {
    if (m_bDwnMixActive && !native)
        return CoreAMODEChannels(GetLocalAMODE(false)) + (m_Hdr.bES ? 0 : m_nNumXChCh);
    return ChannelsInUse();
}

unsigned CFrame::DeriveChMask(bool native) const {
    switch (GetLocalAMODE(native)) {
    case 0:
        return 1;
    case 1:
    case 2:
    case 3:
    case 4:
        return 6;
    case 5:
        return 7;
    case 6:
        return 70;
    case 7:
        return 71;
    case 8:
        return 30;
    default:
        return 31;
    }
}

void CFrame::LabelOutputBuffers() {
    const unsigned mask = DeriveChMask(true);
    std::fill(m_nOutputChMask, m_nOutputChMask + kNumPrmCh + 1, 0u);
    std::fill(m_bOutputLtRt, m_bOutputLtRt + kNumPrmCh + 1, false);
    std::fill(m_bOutputAltSrrd, m_bOutputAltSrrd + kNumPrmCh + 1, false);
    int next = 0;
    const int core = std::max(m_nOutputChannels - m_nNumXChCh, 0);
    // Slots follow ascending mask bits, so a mask of 71 labels slots 0 to 3 with 1, 2, 4 and 64.
    // Bit 5 is passed over because the LFE has its own slot after the other channels.
    for (int bit = 0; bit < 7 && next < core; ++bit)
        if (bit != 5 && (mask & (1u << bit)) != 0) m_nOutputChMask[next++] = 1u << bit;
    // XCh channels in slots 5 and 6: the centre surround, or the rear pair; other layout codes
    // carry no label.
    static constexpr unsigned kXChMasks[3][2] = {{0, 0}, {64, 0}, {128, 256}};
    const int layout = m_nXChAMODE == 1 || m_nXChAMODE == 2 ? m_nXChAMODE : 0;
    for (int c = core; c < m_nOutputChannels; ++c)
        m_nOutputChMask[c] = c - core < 2 ? kXChMasks[layout][c - core] : 0u;
    if (m_bXXChPresent && m_nXXChStatus <= 4) LabelXXChBuffers(core);
    if (m_Hdr.nLFF > 0) m_nOutputChMask[m_nOutputChannels] = 32;
    if (m_Hdr.nAMODE == 4 && m_nOutputChMask[0] == 2 && m_nOutputChMask[1] == 4)
        m_bOutputLtRt[0] = m_bOutputLtRt[1] = true;
}
