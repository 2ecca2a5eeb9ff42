// Segmentation stage of the lossless channel-set engine: exact bit costs of every coding per
// segment and partition level, the joint-difference and common-parameter choices, and the
// sizes of the chosen partition.
#include "lossless/LLObjEncEngine.h"

#include <algorithm>

namespace {

constexpr uint64_t kHistoryBitsPerCh = kLLHistoryValues * kLLHistoryWidth;

// Rounds up to whole bytes: 17 bits take 3.
uint64_t Bytes(uint64_t bits) {
    return (bits + 7) / 8;
}

} // namespace

// A shared part A has one length for all channels, so it must cover the longest predictor among
// the slots that jointUsed selects.
unsigned CLLObjEncEngine::CommonQA(const std::vector<bool>& jointUsed) const {
    unsigned qa = 0;
    for (unsigned p = 0; p < m_nNumCh; ++p)
        qa = std::max(qa, static_cast<unsigned>(m_Pred[EffectiveSlot(p, jointUsed)].order));
    return qa;
}

// Prices one slot in one segment both ways, Rice and linear, and returns the cheaper cost with its
// parameters in out. Segment 0 is split: part A is the first q samples, q being the predictor
// order, and part B the rest. Later segments have q = 0 and so only a part B.
uint64_t CLLObjEncEngine::GetSegmBitConsumptionperCh(unsigned level, unsigned s, unsigned slot,
                                                     LLCoding& out) const {
    const unsigned A = m_nParamWidth;
    const unsigned Ls = m_Setup.segmentBase << level;
    const unsigned Lp = LLCeilLog2(Ls);
    const int* x = m_Slot[slot].data();
    const unsigned q = s == 0 ? static_cast<unsigned>(m_Pred[slot].order) : 0;
    const int* partB = s == 0 ? x + q : x + static_cast<size_t>(s) * Ls;
    const unsigned nB = Ls - q;

    const unsigned wA = LLLinearWidth(LLMaxMagnitude(x, q));
    // Part B of segment s is the union of finest segments s 2^level .. (s + 1) 2^level - 1.
    uint64_t sumB = 0;
    uint32_t maxB = 0;
    const size_t first = static_cast<size_t>(slot) * m_nFinest + (static_cast<size_t>(s) << level);
    for (size_t f = first; f < first + (size_t{1} << level); ++f) {
        sumB += m_FinestSum[f];
        maxB = std::max(maxB, m_FinestMax[f]);
    }
    // Mean rounded to nearest: a sum of 10 over 4 samples gives (10 + 2) / 4 = 3. An empty part B
    // gives 0 instead of dividing by zero.
    const uint32_t meanB = nB ? static_cast<uint32_t>((sumB + nB / 2) / nB) : 0;
    const unsigned wB = LLLinearWidth(maxB);

    LLCoding rice;
    rice.rice = true;
    uint64_t riceBits = 2 + A;
    // Segment 0 replaces the 2 + A bits of overhead, since it carries two parameters: with A = 5
    // it pays 12 bits plus part A, where later segments pay 7. The hybrid width of part A is
    // dropped; only part B's is kept in the coding.
    if (s == 0) {
        uint8_t hybridA = 0;
        riceBits = GetRiceConsumption(LLMeanMagnitude(x, q), wA, Lp, A, x, q, false, rice.paramA, hybridA) +
                   2 * A + 2;
    }
    riceBits += GetRiceConsumption(meanB, wB, Lp, A, partB, nB, true, rice.paramB, rice.hybridWidth);

    LLCoding lin;
    uint64_t linBits = 1;
    // A width that cannot be written in A bits is priced at kLLNoFit so that Rice wins. The
    // constant can be added twice in segment 0, with more bits on top, so it needs headroom below
    // the 64-bit limit.
    if (s == 0) linBits = LLWidthFits(wA, A) ? static_cast<uint64_t>(wA) * q + A + 1 : kLLNoFit;
    linBits += LLWidthFits(wB, A) ? A + static_cast<uint64_t>(wB) * nB : kLLNoFit;
    // In a linear coding these fields hold sample widths; in a Rice coding the same fields hold
    // Rice parameters.
    lin.paramA = static_cast<uint8_t>(wA);
    lin.paramB = static_cast<uint8_t>(wB);

    // Added to both sides, so the choice stays the same while the returned cost stays exact.
    if (s == 0 && HasHistory()) {
        riceBits += kHistoryBitsPerCh;
        linBits += kHistoryBitsPerCh;
    }
    // A tie goes to linear, here and in the common-parameter version.
    out = riceBits < linBits ? rice : lin;
    return std::min(riceBits, linBits);
}

// Gives the magnitude sum and maximum of part B over all channels, for a part B that starts at the
// common order QA.
void CLLObjEncEngine::CommonPartBStatistics(unsigned level, unsigned s, const std::vector<bool>& jointUsed,
                                            uint64_t& sum, uint32_t& max) const {
    const unsigned Ls = m_Setup.segmentBase << level;
    const unsigned QA = s == 0 ? CommonQA(jointUsed) : 0;
    const unsigned nB = Ls - QA;
    // Part B adds up the finest segments' sums and maxima; only in segment 0, whose part B
    // starts at QA rather than at the slot's own order, are the samples of the first finest
    // segment read again.
    const unsigned G = m_Setup.segmentBase;
    // The stored statistics serve only if the finest segments tile the frame exactly and, in
    // segment 0, QA ends inside the first of them; otherwise G - QA below would wrap. Failing
    // that, the samples are read directly.
    const bool finest = (s != 0 || QA <= G) && m_nFinest * G == m_Setup.frameLength;
    sum = 0;
    max = 0;
    for (unsigned p = 0; p < m_nNumCh; ++p) {
        const unsigned slot = EffectiveSlot(p, jointUsed);
        const int* x = m_Slot[slot].data();
        const int* partB = s == 0 ? x + QA : x + static_cast<size_t>(s) * Ls;
        if (!finest) {
            sum += LLMagnitudeSum(partB, nB);
            max = std::max(max, LLMaxMagnitude(partB, nB));
            continue;
        }
        size_t f = static_cast<size_t>(slot) * m_nFinest + (static_cast<size_t>(s) << level);
        const size_t last = f + (size_t{1} << level);
        // With G = 256, QA = 32 and level 2, this reads 224 samples and the loop below adds the
        // three remaining finest segments.
        if (s == 0) {
            sum += LLMagnitudeSum(partB, G - QA);
            max = std::max(max, LLMaxMagnitude(partB, G - QA));
            ++f;
        }
        for (; f < last; ++f) {
            sum += m_FinestSum[f];
            max = std::max(max, m_FinestMax[f]);
        }
    }
}

// Prices a segment in which all channels share one coding. The result includes the same
// per-segment overhead that SelectOptimalJRChScheme adds, so ConfigureObjInCurrentPartition can
// compare the two totals directly.
uint64_t CLLObjEncEngine::GetSingleParamSegmBitConsumption(unsigned level, unsigned s,
                                                           const std::vector<bool>& jointUsed,
                                                           LLCoding& out) const {
    const unsigned A = m_nParamWidth, n = m_nNumCh;
    const unsigned Ls = m_Setup.segmentBase << level;
    const unsigned QA = s == 0 ? CommonQA(jointUsed) : 0;
    const unsigned nB = Ls - QA;

    // Statistics over every channel's part A and part B.
    uint64_t sumA = 0, sumB = 0;
    uint32_t maxA = 0, maxB = 0;
    std::vector<const int*> partA(n), partB(n);
    for (unsigned p = 0; p < n; ++p) {
        const int* x = m_Slot[EffectiveSlot(p, jointUsed)].data();
        partA[p] = x;
        partB[p] = s == 0 ? x + QA : x + static_cast<size_t>(s) * Ls;
        sumA += LLMagnitudeSum(x, QA);
        maxA = std::max(maxA, LLMaxMagnitude(x, QA));
    }
    CommonPartBStatistics(level, s, jointUsed, sumB, maxB);
    const uint64_t cntA = static_cast<uint64_t>(n) * QA, cntB = static_cast<uint64_t>(n) * nB;
    const uint32_t meanA = cntA ? static_cast<uint32_t>((sumA + cntA / 2) / cntA) : 0;
    const uint32_t meanB = cntB ? static_cast<uint32_t>((sumB + cntB / 2) / cntB) : 0;
    const unsigned wA = LLLinearWidth(maxA), wB = LLLinearWidth(maxB);

    LLCoding lin;
    lin.paramA = static_cast<uint8_t>(wA);
    lin.paramB = static_cast<uint8_t>(wB);
    uint64_t linBits = 1;
    if (s == 0) linBits = LLWidthFits(wA, A) ? static_cast<uint64_t>(wA) * cntA + A + 1 : kLLNoFit;
    linBits += LLWidthFits(wB, A) ? A + static_cast<uint64_t>(wB) * cntB : kLLNoFit;

    LLCoding rice;
    rice.rice = true;
    // Part A takes the parameter its mean suggests without trying the neighbours.
    rice.paramA = static_cast<uint8_t>(LLRiceParam(meanA, A));
    uint64_t riceBits = A + 1 + (s == 0 ? A : 0);
    // Part B takes the cheapest of three parameters around the one its mean suggests.
    const unsigned hint = LLRiceParam(meanB, A);
    // With A = 5, a hint of 7 tries 6 to 8, a hint of 0 tries 0 and 1, and a hint of 31 tries 30
    // and 31, because a parameter must fit in A bits. The sums run over all channels, as one
    // parameter has to serve them all.
    const unsigned lo = hint > 0 ? hint - 1 : 0;
    uint64_t sumsB[3] = {};
    for (unsigned p = 0; p < n; ++p) {
        riceBits += LLRiceBits(partA[p], QA, rice.paramA);
        LLRiceSums(partB[p], nB, lo, sumsB);
    }
    unsigned kB = 0;
    riceBits += LLPickRiceParam(sumsB, cntB, lo, std::min(hint + 1, (1u << A) - 1), kB);
    rice.paramB = static_cast<uint8_t>(kB);

    if (s == 0 && HasHistory()) {
        riceBits += n * kHistoryBitsPerCh + 5;
        linBits += n * kHistoryBitsPerCh + 5;
    }
    out = riceBits < linBits ? rice : lin;
    // One bit in segment 0 and two in later ones; with the 5 added above for history, segment 0
    // reaches the 6 used for separate coding.
    return std::min(riceBits, linBits) + 1 + (s > 0 ? 1 : 0);
}

// The same for each segment of a level: counts of 2, 0 and 3 over 1024 samples give 5120 bits.
uint64_t CLLObjEncEngine::LsbBitsPerSegment(unsigned segLength) const {
    if (!m_Setup.lsbSplit) return 0;
    uint64_t sum = 0;
    for (unsigned c : m_LsbCount)
        sum += c;
    return sum * segLength;
}

// Fills m_Level for one partition level, overwriting what it held. The steps depend on their
// order: the joint choice needs the separate costs, and the common coding needs both the joint
// choice and the totals it left in msbBits. The clamp needs m_nLevels to be at least 1.
void CLLObjEncEngine::ConfigureObjInCurrentPartition(unsigned level) {
    const unsigned n = m_nNumCh, slots = NumSlots();
    level = std::min(level, m_nLevels - 1);
    Partition& P = m_Level;
    P.level = level;
    P.segments = m_nFinest >> level;
    P.coding.assign(static_cast<size_t>(P.segments) * slots, LLCoding{});
    P.bits.assign(static_cast<size_t>(P.segments) * slots, 0);
    P.common.assign(P.segments, false);
    P.commonCoding.assign(P.segments, LLCoding{});
    P.msbBits.assign(P.segments, 0);
    P.jointUsed.assign(n / 2, false);

    // 1. Every position and every joint-capable difference channel on its own.
    for (unsigned s = 0; s < P.segments; ++s) {
        for (unsigned c = 0; c < slots; ++c) {
            // A skipped slot keeps a cost of 0, so later steps must not read it as a cheap one.
            if (c >= n && !m_JointCapable[c - n]) continue;
            P.bits[s * slots + c] = GetSegmBitConsumptionperCh(level, s, c, P.coding[s * slots + c]);
        }
    }
    // 2. A pair codes its difference channel when that is cheaper over the whole frame.
    SelectOptimalJRChScheme(P);
    // 3. One parameter set for every channel when that is cheaper.
    for (unsigned s = 0; s < P.segments; ++s) {
        LLCoding cc;
        const uint64_t bits = GetSingleParamSegmBitConsumption(level, s, P.jointUsed, cc);
        // On a tie the separate codings stay.
        if (bits < P.msbBits[s]) {
            P.common[s] = true;
            P.commonCoding[s] = cc;
            P.msbBits[s] = bits;
        }
    }
    P.lsbBitsPerSegment = LsbBitsPerSegment(m_Setup.segmentBase << level);
}

void CLLObjEncEngine::SelectOptimalJRChScheme(Partition& P) const {
    const unsigned n = m_nNumCh, slots = NumSlots();
    for (unsigned q = 0; q < n / 2; ++q) {
        // Without this test the zero cost of an unpriced difference slot would always win.
        if (!m_JointCapable[q]) continue;
        uint64_t joint = 0, second = 0;
        for (unsigned s = 0; s < P.segments; ++s) {
            // With n = 6, pair 0 compares slot 6 with slot 1. The choice holds for the whole
            // frame, even in segments where the difference channel costs more.
            joint += P.bits[s * slots + n + q];
            second += P.bits[s * slots + 2 * q + 1];
        }
        P.jointUsed[q] = joint < second;
    }
    for (unsigned s = 0; s < P.segments; ++s) {
        uint64_t bits = s == 0 ? (HasHistory() ? 6 : 1) : 2;
        for (unsigned p = 0; p < n; ++p)
            bits += P.bits[s * slots + EffectiveSlot(p, P.jointUsed)];
        P.msbBits[s] = bits;
    }
}

// Applies to m_Level the sum that GetBandFsize applies to m_Chosen, so a change to one belongs in
// the other. For example, 1001 MSB bits, 40 LSB bytes and mode 2 give 126 + 40 + 2 + 2 = 170
// bytes.
uint64_t CLLObjEncEngine::EstObjFSIZEInSegment(unsigned s) const {
    const uint64_t lsb = Bytes(m_Level.lsbBitsPerSegment);
    const unsigned mode = m_Setup.bandCrcMode;
    return Bytes(m_Level.msbBits[s]) + lsb + (mode >= 1 ? 2 : 0) + (mode > 1 && lsb ? 2 : 0);
}

void CLLObjEncEngine::SaveCodingParamsInPartition(unsigned level) {
    // Only the level is compared, so a reused m_Level must already describe the current samples.
    if (m_Level.level != std::min(level, m_nLevels - 1) || m_Level.msbBits.empty())
        ConfigureObjInCurrentPartition(level);
    // A copy, so trying further levels in m_Level leaves the choice intact.
    m_Chosen = m_Level;
    m_nSegCount = m_Chosen.segments;
    m_nSegLength = m_Setup.segmentBase << m_Chosen.level;
}

// Call after SaveCodingParamsInPartition, since the joint flags and common order come from
// m_Chosen.
void CLLObjEncEngine::FinishSegmentationSetup(unsigned segSizeWidth) {
    m_nSegSizeWidth = segSizeWidth;
    m_JointUsed = m_Chosen.jointUsed;
    m_nCommonQA = CommonQA(m_JointUsed);
}

// Derives a value per channel from its smallest coding parameter over the frame, less one and not
// below 0. It reads m_JointUsed, so FinishSegmentationSetup comes first.
void CLLObjEncEngine::UpdateScalabilityStates() {
    const unsigned n = m_nNumCh;
    std::vector<unsigned> least(n, 255);
    for (unsigned s = 0; s < m_nSegCount; ++s) {
        for (unsigned p = 0; p < n; ++p) {
            const LLCoding& c = m_Chosen.common[s] ? m_Chosen.commonCoding[s] : ChosenCoding(s, p);
            // Part A exists only in segment 0, so paramA counts only there.
            if (s == 0) least[p] = std::min<unsigned>(least[p], c.paramA);
            least[p] = std::min<unsigned>(least[p], c.paramB);
        }
    }
    for (unsigned q = 0; q < n / 2; ++q) {
        // Jointly coded channels share the lower value: 7 and 5 become 5 and 5, and both store 4.
        if (m_JointUsed[q]) least[2 * q] = least[2 * q + 1] = std::min(least[2 * q], least[2 * q + 1]);
    }
    // Written through m_ChOrder, because the loops above count coding positions.
    for (unsigned p = 0; p < n; ++p)
        m_ScalState[m_ChOrder[p]] = least[p] > 0 ? least[p] - 1 : 0;
}

uint64_t CLLObjEncEngine::MsbBytes(unsigned s) const {
    return Bytes(m_Chosen.msbBits[s]) + (m_Setup.bandCrcMode >= 1 ? 2 : 0);
}

uint64_t CLLObjEncEngine::LsbBytes(unsigned /*segment*/) const {
    const uint64_t lsb = Bytes(m_Chosen.lsbBitsPerSegment);
    // An empty LSB part gets no check bytes either.
    return lsb ? lsb + (m_Setup.bandCrcMode >= 2 ? 2 : 0) : 0;
}

uint64_t CLLObjEncEngine::GetBandFsize(unsigned s) const {
    return MsbBytes(s) + LsbBytes(s);
}

uint64_t CLLObjEncEngine::GetObjectFsize() const {
    uint64_t sum = 0;
    for (unsigned s = 0; s < m_nSegCount; ++s)
        sum += GetBandFsize(s);
    return sum;
}
