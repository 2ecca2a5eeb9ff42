// Coding engine of one channel set and band: construction, frame input, MSB/LSB split,
// and the frame's analysis (pairing, then prediction of every slot).
#include "lossless/LLObjEncEngine.h"

#include <algorithm>
#include <cmath>

#include "streamformat/LLCodeTables.h"

// Rates of zero or less match nothing, and -1 makes PackObjectHeader throw.
int LLSampleRateIndex(int rate) {
    for (int i = 0; i < 16; ++i)
        if (rate > 0 && KTLLL_nFsTbl[i] == uint32_t(rate)) return i;
    return -1;
}

unsigned LLBandCount(int rate) {
    return rate <= 96000 ? 1 : rate <= 192000 ? 2 : 4;
}

unsigned LLDownMixCodeCount(const LLChSetInfo& set, unsigned channelsBefore) {
    if (!set.dmixPresent) return 0;
    // A primary set needs one code per channel and output row. Other sets need one more than their
    // own channel count for each channel before them: 2 channels after 6 give 3 * 6 = 18.
    return set.primary ? set.numCh * kLLPrimaryDmixRows[set.dmixType & 7] : (set.numCh + 1) * channelsBefore;
}

CLLObjEncEngine::CLLObjEncEngine(const LLChSetInfo& set, const LLEngineSetup& setup)
    : m_Set(set), m_Setup(setup), m_nNumCh(set.numCh) {
    m_Setup.maxOrder = std::clamp(setup.maxOrder, 0, kLLMaxAdaptiveOrder);
    m_nParamWidth = set.bitWidth > 16 ? 5 : set.bitWidth < 9 ? 3 : 4;
    // Several sets or a high rate widen the parameter field by one bit, up to 5. A 16-bit set goes
    // from 4 to 5, a 24-bit set stays at 5.
    if (setup.channelSets > 1 || set.sampleRate > 96000) m_nParamWidth = std::min(m_nParamWidth + 1, 5u);
    m_nFinest = std::max(1u, setup.frameLength / std::max(1u, setup.segmentBase));
    m_nLevels = 1;
    // Each level halves the number of segments. Two finest segments allow two levels; four or more
    // allow three.
    while (m_nLevels < 3 && (m_nFinest >> m_nLevels) >= 1)
        ++m_nLevels;
    const unsigned n = m_nNumCh;
    m_In.assign(n, {});
    m_Lsb.assign(n, {});
    m_History.assign(n, std::vector<int32_t>(kLLHistoryValues, 0));
    m_LsbCount.assign(n, 0);
    m_ScalState.assign(n, 0);
    m_ChOrder.resize(n);
    for (unsigned c = 0; c < n; ++c)
        m_ChOrder[c] = c;
    m_PairCoef.assign(n / 2, 0);
    m_JointCapable.assign(n / 2, false);
    m_JointUsed.assign(n / 2, false);
    m_Slot.assign(NumSlots(), {});
    m_Pred.assign(NumSlots(), {});
    m_Window = MakeAnalysisWindow(static_cast<int>(setup.frameLength));
    m_nSegLength = setup.frameLength;
}

// The samples are copied first, because the split changes m_In in place and must leave the
// caller's buffers alone.
void CLLObjEncEngine::SetFrameInput(const int* const* channels, uint32_t residualType, unsigned pcmResolution,
                                    const int32_t* const* history, unsigned R) {
    SetUpChInputBuffers(channels, history);
    m_nuResidualType = residualType;
    m_nPcmResolution = pcmResolution;
    if (m_Setup.lsbSplit) MsbLsBSplitOfInSamples(R);
}

void CLLObjEncEngine::SetUpChInputBuffers(const int* const* channels, const int32_t* const* history) {
    const unsigned L = m_Setup.frameLength;
    for (unsigned c = 0; c < m_nNumCh; ++c) {
        m_In[c].assign(channels[c], channels[c] + L);
        m_Lsb[c].assign(L, 0);
        // No history given means zeros, never the previous frame's values.
        if (HasHistory() && history)
            m_History[c].assign(history[c], history[c] + kLLHistoryValues);
        else
            m_History[c].assign(kLLHistoryValues, 0);
    }
}

int32_t CLLObjEncEngine::ScaledCoreSample(int32_t core, unsigned lsbCount, unsigned R) {
    // Brings a 24-bit core sample to the scale of the input after its LSBs are removed. R = 16
    // with no LSBs gives s = 8, so the sample is rounded and shifted down by 8; the result is
    // clipped to 24 bits.
    const int s = 24 + int(lsbCount) - int(R);
    int64_t c = core;
    if (s > 0)
        c = (c + (int64_t{1} << (s - 1))) >> s;
    else if (s < 0)
        c = c * (int64_t{1} << -s);
    return int32_t(std::clamp<int64_t>(c, -8388608, 8388607));
}

// Has to run after SetFrameInput, as it needs the input samples and the LSB counts of this frame.
void CLLObjEncEngine::FormCoreResidual(const int32_t* const* core, unsigned R) {
    const unsigned L = m_Setup.frameLength;
    const int64_t lo = -(int64_t{1} << (R - 1)), hi = (int64_t{1} << (R - 1)) - 1;
    for (unsigned c = 0; c < m_nNumCh && c < 32; ++c) {
        if (core == nullptr || core[c] == nullptr || ((m_nuResidualType >> c) & 1u) != 0) continue;
        // The subtraction works in place, so a copy is kept for undoing it.
        const std::vector<int> kept = m_In[c];
        float coreEnergy = 0.0f, inputEnergy = 0.0f;
        bool inRange = true;
        for (unsigned j = 0; j < L && inRange; ++j) {
            const int32_t v = ScaledCoreSample(core[c][j], m_LsbCount[c], R);
            const int64_t d = int64_t(m_In[c][j]) - v;
            coreEnergy += float(double(v) * double(v));
            inputEnergy += float(double(m_In[c][j]) * double(m_In[c][j]));
            inRange = d >= lo && d <= hi;
            m_In[c][j] = int(d);
        }
        // The channel goes back to plain coding if a difference does not fit in R bits, or if the
        // core has more than ten times the input's energy. Setting the bit records this for the
        // header.
        if (!inRange || 0.1f * coreEnergy > inputEnergy) {
            m_In[c] = kept;
            m_nuResidualType |= 1u << c;
        }
    }
}

void CLLObjEncEngine::MsbLsBSplitOfInSamples(unsigned R) {
    const unsigned L = m_Setup.frameLength;
    if (R < 17) {
        std::fill(m_LsbCount.begin(), m_LsbCount.end(), 0u);
        return;
    }
    const bool band0 = m_Setup.band == 0;
    const unsigned largest = band0 ? 8 : 12;
    const unsigned t = m_Setup.scalableLsbSetting ? (band0 ? 4 : 2) : 24;
    for (unsigned k = 0; k < m_nNumCh; ++k) {
        uint32_t zmax = 0;
        double energy = 0.0;
        for (int v : m_In[k]) {
            zmax = std::max(zmax, LLZigzag(v));
            energy += static_cast<double>(v) * v;
        }
        const uint64_t rms = static_cast<uint64_t>(std::floor(std::sqrt(energy / L) + 0.5));
        const unsigned prev = m_LsbCount[k];
        // The count moves at most one step from the previous frame's, up when m_ScalState is above
        // the threshold and down otherwise.
        unsigned cand = t < m_ScalState[k] ? prev + 1 : (prev > 0 ? prev - 1 : 0);
        const unsigned blRms = LLBitLength(rms);
        // At least t bits of the RMS level stay in the MSB part: with t = 4 and an RMS of 200,
        // which has 8 bits, no more than 4 are removed.
        cand = t < blRms ? std::min(cand, blRms - t) : 0;
        const unsigned blZ = LLBitLength(zmax);
        // Peaks override the slow steps, so that the zigzag value left fits in 24 bits; the limit
        // on the next line still has the last word.
        if (blZ >= 25) cand = std::max(cand, blZ - 24);
        const unsigned C = std::min(cand, largest);
        m_LsbCount[k] = C;
        if (C == 0) continue;
        for (unsigned j = 0; j < L; ++j) {
            // The low bits must be saved before the shift drops them. For -5 and C = 2 they are 3
            // and the shifted sample is -2, and -2 * 4 + 3 is -5 again.
            m_Lsb[k][j] = static_cast<uint32_t>(m_In[k][j]) & ((1u << C) - 1);
            m_In[k][j] >>= C;
        }
    }
}

void CLLObjEncEngine::PreProcessFrame() {
    const unsigned n = m_nNumCh;
    JoinChannels();
    for (unsigned s = 0; s < NumSlots(); ++s) {
        m_Pred[s] = LLPredictorChoice{};
        // Slots past the channels belong to pairs. A pair that cannot be joined keeps the default
        // predictor and is not analysed.
        if (s >= n && !m_JointCapable[s - n]) continue;
        PreprocessChannel(s);
    }
}

void CLLObjEncEngine::PreprocessChannel(unsigned slot) {
    m_Pred[slot] = PredictChannel(m_Slot[slot].data(), static_cast<int>(m_Setup.frameLength),
                                  m_Setup.maxOrder, m_Window.data());
    // Must follow the prediction, since it reads the chosen order and the residual.
    CalculateMetric(slot);
}

// Magnitude sums and maxima of every finest segment of a slot's residual, part A left out, so
// that the costs of every partition level add them up instead of reading the samples again.
void CLLObjEncEngine::CalculateMetric(unsigned slot) {
    const unsigned G = m_Setup.segmentBase, L = m_Setup.frameLength;
    m_FinestSum.resize(static_cast<size_t>(NumSlots()) * m_nFinest);
    m_FinestMax.resize(static_cast<size_t>(NumSlots()) * m_nFinest);
    const int* x = m_Slot[slot].data();
    for (unsigned f = 0; f < m_nFinest; ++f) {
        // Part A covers the first samples, as many as the predictor's order, so the first segment
        // starts behind them. If the order reaches past that segment, the count becomes 0.
        const unsigned begin = f == 0 ? static_cast<unsigned>(m_Pred[slot].order) : f * G;
        const unsigned end = std::min((f + 1) * G, L);
        const unsigned n = end > begin ? end - begin : 0;
        m_FinestSum[static_cast<size_t>(slot) * m_nFinest + f] = LLMagnitudeSum(x + begin, n);
        m_FinestMax[static_cast<size_t>(slot) * m_nFinest + f] = LLMaxMagnitude(x + begin, n);
    }
}

// Even positions and an unpaired last channel keep their own slot. With six channels, position 3
// of a joint pair maps to slot 6 + 1 = 7.
unsigned CLLObjEncEngine::EffectiveSlot(unsigned p, const std::vector<bool>& jointUsed) const {
    if (p % 2 == 1 && p / 2 < jointUsed.size() && jointUsed[p / 2]) return m_nNumCh + p / 2;
    return p;
}

// Looks up the separate coding of the slot, even if the segment uses common parameters. The
// reference points into m_Chosen and lasts until that is replaced.
const LLCoding& CLLObjEncEngine::ChosenCoding(unsigned segment, unsigned position) const {
    return m_Chosen.coding[segment * NumSlots() + EffectiveSlot(position, m_Chosen.jointUsed)];
}
