// Channel-set header and segments of a lossless frame.
#include <algorithm>
#include <cstdio>

#include "lossless/DecLossLessEngine.h"
#include "lossless/LLChSetDecoder.h"
#include "lossless/LLReport.h"
#include "streamformat/AssetHeader.h"
#include "streamformat/CmpCh.h"

namespace {

// ceil(log2(n)), 0 for n <= 1.
unsigned CeilLog2(unsigned n) {
    // Counts up until 2^b reaches n: n = 6 stops at b = 3, n = 512 at b = 9. The b < 31 limit
    // keeps the shift within 32 bits for very large n.
    unsigned b = 0;
    while ((1u << b) < n && b < 31)
        ++b;
    return b;
}

} // namespace

bool CKTLLLChSetDecoder::InitializeDecoder(int wordWidth) {
    return InitDecoderParms(wordWidth);
}

bool CKTLLLChSetDecoder::InitDecoderParms(int) {
    m_bInitialised = true;
    return true;
}

// This and the getters below take frame-wide values from the engine and answer false or 0 while no
// engine is attached.
bool CKTLLLChSetDecoder::One2One() const {
    return m_pEngine != nullptr && m_pEngine->GetOne2OneMapChs2SpkrsFlag();
}

unsigned CKTLLLChSetDecoder::RepresentationType() const {
    return m_pEngine != nullptr ? m_pEngine->GetRepresentationType() : 0;
}

unsigned CKTLLLChSetDecoder::GetNumSegmentsInFrame() const {
    return m_pEngine != nullptr ? m_pEngine->m_nNumSegments : 0;
}

unsigned CKTLLLChSetDecoder::GetNumBits4SegSize() const {
    return m_pEngine != nullptr ? m_pEngine->m_nBits4SegSize : 0;
}

unsigned CKTLLLChSetDecoder::GetNumBits4ChMask() const {
    return m_pEngine != nullptr ? m_pEngine->m_nBits4ChMask : 0;
}

bool CKTLLLChSetDecoder::GetScalableLSBsFlag() const {
    return m_pEngine != nullptr && m_pEngine->m_bScalableLSBs;
}

// bytePos moves to the header's end as soon as the size is accepted, so a caller finds it advanced
// even if the CRC or a later field fails. With bSizeOnly nothing but the size is read; with
// bPrimaryOnly reading stops once m_bPrimary is known, and the members after it that come from the
// stream keep their older values.
bool CKTLLLChSetDecoder::UnpackObjHeader(const int* words, unsigned& bytePos, unsigned setIndex,
                                         bool bPrimaryOnly, bool bSizeOnly) {
    if (m_pEngine == nullptr || words == nullptr) return false;
    CLLBitCursor& cur = m_pEngine->m_Cursor;
    const unsigned start = bytePos;
    cur.SeekByte(start);
    m_nHeaderSize = cur.ReadBits(10) + 1;
    if (cur.m_bOverrun) return false;
    const uint64_t end = uint64_t(start) + m_nHeaderSize;
    // The sum is 64-bit, so a large start cannot wrap past the limit test. Four bytes is the least
    // that holds the 10-bit size and the two CRC bytes.
    if (end > cur.m_nLimitBits / 8 || m_nHeaderSize < 4) return false;
    bytePos = unsigned(end);
    if (bSizeOnly) return true;
    // The range includes the stored CRC itself, so an intact header gives 0.
    if (KTLLLcrc16(words, start, unsigned(end), false) != 0) {
        llreport::Say("Error with channel set header CRC!\n");
        return false;
    }
    // The fields read below must end before the header's own CRC.
    cur.m_nLimitBits = (end - 2) * 8;
    // UnpackSegment adds each segment's size to this list, so it starts afresh with each full
    // header.
    m_SegmentSizes.nCount = 0;

    m_nNumChannels = cur.ReadBits(4) + 1;
    // Must precede the loops below, which index arrays of kMaxChannels entries by channel.
    if (m_nNumChannels > kMaxChannels) return false;
    m_nResidualEncMask = cur.ReadBits(m_nNumChannels);
    m_nBitResolution = cur.ReadBits(5) + 1;
    m_nStorageWidth = cur.ReadBits(5) + 1;
    m_nSampleRate = KTLLL_nFsTbl[cur.ReadBits(4)];
    m_nInterpolation = 1u << cur.ReadBits(2);
    m_nReplacementGroup = cur.ReadBits(2);
    m_bSkipped = false;
    m_bActiveReplacement = false;
    // Group 0 means the set replaces nothing and is not skipped. Otherwise a choice held by the
    // engine wins over the stream: only the set with the desired index is kept. Without such a
    // choice the stream's own active bit decides.
    if (m_nReplacementGroup != 0) {
        m_bActiveReplacement = cur.ReadBits(1) != 0;
        int desired = -1;
        if (m_pEngine->HasDesiredActiveReplacementChSet(m_nReplacementGroup, desired))
            m_bSkipped = int(setIndex) != desired;
        else
            m_bSkipped = !m_bActiveReplacement;
    }

    if (One2One()) {
        m_bPrimary = cur.ReadBits(1) != 0;
        if (bPrimaryOnly) return !cur.m_bOverrun;
        m_bDmixCoeffsEmbedded = cur.ReadBits(1) != 0;
        // The second bit is in the stream only when the first is set. The short circuit keeps the
        // cursor in step, so the operands must stay in this order.
        m_bDmixEmbedded = m_bDmixCoeffsEmbedded && cur.ReadBits(1) != 0;
        if (m_bDmixCoeffsEmbedded && m_bPrimary) m_nDmixType = cur.ReadBits(3);
        m_bHierarchical = cur.ReadBits(1) != 0;
        if (m_bDmixCoeffsEmbedded) {
            // Called before m_DmixCodes is overwritten, while it still holds the codes of an
            // earlier header.
            StorePrevFrameDownMixCoefData();
            m_bDmixLookedUp = false;
            const unsigned n = DeriveNumDwnMixCodeCoeffs();
            // Keeps a damaged count from causing a huge allocation. The bound is loose, because
            // m_nLimitBits counts from the start of the buffer; codes that run past the header are
            // caught by the overrun flag at the end.
            if (n > cur.m_nLimitBits / 9) return false;
            m_DmixCodes.assign(n, 0);
            for (unsigned i = 0; i < n; ++i)
                m_DmixCodes[i] = cur.ReadBits(9);
        } else if (m_bPrevDmix && !VerifyPrevDwnMixCodeCoeffs()) {
            m_bPrevDmix = false;
            m_bDmixLookedUp = false;
        }
        m_bChMaskEnabled = cur.ReadBits(1) != 0;
        m_SpkrPositions.clear();
        if (m_bChMaskEnabled) {
            m_nChMask = cur.ReadBits(GetNumBits4ChMask());
        } else {
            // Without a mask each channel carries its own position, 9 + 9 + 7 = 25 bits.
            m_nChMask = 0;
            m_SpkrPositions.resize(m_nNumChannels);
            for (KTLSpkrEntry& p : m_SpkrPositions) {
                p.nValue[0] = int32_t(cur.ReadBits(9));
                p.nValue[1] = int32_t(cur.ReadBits(9));
                p.nValue[2] = int32_t(cur.ReadBits(7));
            }
        }
    } else {
        // With no one-to-one speaker map these fields are not in the stream. They get fixed
        // values, and the codes are cleared so that none from an earlier header remain.
        m_bPrimary = true;
        m_bHierarchical = true;
        m_bDmixCoeffsEmbedded = false;
        m_bDmixEmbedded = false;
        m_DmixCodes.clear();
        m_bChMaskEnabled = false;
        m_nChMask = 0;
        if (bPrimaryOnly) return !cur.m_bOverrun;
        if (!UnpackSndFieldCfgs(GetNumBits4ChMask())) return false;
    }

    // Up to 96000 there is one band and no bit is read; above it one bit chooses between 2 and 4
    // bands.
    m_nNumFreqBands = 1;
    if (m_nSampleRate > 96000) m_nNumFreqBands = cur.ReadBits(1) != 0 ? 4 : 2;
    // Width of the coding parameters read per segment. Storage of 16 bits gives 4, raised to 5
    // when the frame has several sets or the rate is above 96000; storage of 24 bits gives 5,
    // which is the ceiling.
    m_nCodingParmWidth = m_nStorageWidth <= 8 ? 3 : m_nStorageWidth <= 16 ? 4 : 5;
    if ((m_pEngine->m_nNumChSets > 1 || m_nSampleRate > 96000) && m_nCodingParmWidth < 5)
        ++m_nCodingParmWidth;

    const unsigned lsbSizeBits = GetNumBits4SegSize();
    for (unsigned b = 0; b < m_nNumFreqBands; ++b)
        if (!UnpackBandHeader(b, lsbSizeBits)) return false;
    return !cur.m_bOverrun;
}

// Reads one band's header in stream order: channel order and pair coefficients, prediction orders,
// reflection indexes, then LSB sizes and widths. Each field's presence or width depends on those
// before it, so no read can be moved.
bool CKTLLLChSetDecoder::UnpackBandHeader(unsigned band, unsigned lsbSizeBits) {
    CLLBitCursor& cur = m_pEngine->m_Cursor;
    const unsigned n = m_nNumChannels;
    m_bDecorrelation[band] = cur.ReadBits(1) != 0;
    // A pair without a coded coefficient stays 0, which InverseJChDecorrelation skips.
    for (unsigned c = 0; c < kMaxChannels / 2; ++c)
        m_nPairCoeff[band][c] = 0;
    if (m_bDecorrelation[band]) {
        const unsigned bits = CeilLog2(n);
        // Bit pos is set once that position is taken. InverseJChDecorrelation stores channel
        // pointers through this order, so a duplicate would overwrite one pointer and lose
        // another. The range test matters too: 6 channels use 3-bit codes, which can also say 6 or
        // 7.
        unsigned seen = 0;
        for (unsigned c = 0; c < n; ++c) {
            const unsigned pos = cur.ReadBits(bits);
            // The channel order must be a permutation of the set's channels.
            if (pos >= n || (seen & (1u << pos)) != 0) return false;
            seen |= 1u << pos;
            m_nChOrder[band][c] = uint8_t(pos);
        }
        // With an odd count the last channel has no partner: 5 channels make 2 pairs.
        for (unsigned p = 0; p < n / 2; ++p)
            if (cur.ReadBits(1) != 0) m_nPairCoeff[band][p] = LLSignedFromCode(cur.ReadBits(7));
    } else {
        for (unsigned c = 0; c < n; ++c)
            m_nChOrder[band][c] = uint8_t(c);
    }
    // The highest order in the band becomes the warm-up length in ReadCodingParms when the
    // channels share their parameters.
    m_nMaxAdaptOrder[band] = 0;
    unsigned total = 0;
    for (unsigned c = 0; c < n; ++c) {
        // Four bits give orders 0..15, the range of the 16-entry prediction tables.
        m_nAdaptOrder[band][c] = uint8_t(cur.ReadBits(4));
        total += m_nAdaptOrder[band][c];
        if (m_nAdaptOrder[band][c] > m_nMaxAdaptOrder[band]) m_nMaxAdaptOrder[band] = m_nAdaptOrder[band][c];
    }
    // Has to come before the indexes are stored, since total is the number of entries written to
    // m_nRefCoeffIdx.
    if (total > kMaxRefCoeffs) return false;
    // A fixed order is coded only where the adaptive order is 0, so a channel uses at most one of
    // the two predictors. Its range 0..3 matches the three running sums in InverseFixedPrediction.
    for (unsigned c = 0; c < n; ++c)
        m_nFixedOrder[band][c] = m_nAdaptOrder[band][c] == 0 ? uint8_t(cur.ReadBits(2)) : 0;
    // The indexes lie channel after channel without gaps, and InverseAdaptivePrediction walks them
    // with the same running offset. Orders 2, 0, 3 put the third channel's indexes at 2..4.
    for (unsigned i = 0; i < total; ++i) {
        m_nRefCoeffIdx[band][i] = LLSignedFromCode(cur.ReadBits(8));
        // Index -128 has no reflection coefficient.
        if (m_nRefCoeffIdx[band][i] < -127) return false;
    }
    // AssembleMsbLsbParts reads these even when the stream codes none, so values from an earlier
    // header must not survive.
    for (unsigned c = 0; c < kMaxChannels; ++c) {
        m_nScalableLSBs[band][c] = 0;
        m_nBitWidthAdjust[band][c] = 0;
    }
    m_nLSBFSize[band] = 0;
    // In band 0 the engine's scalable flag decides whether the LSB fields are present; the higher
    // bands carry a bit of their own for each group.
    if (band == 0) {
        if (GetScalableLSBsFlag()) {
            m_nLSBFSize[0] = cur.ReadBits(lsbSizeBits);
            for (unsigned c = 0; c < n; ++c)
                m_nScalableLSBs[0][c] = uint8_t(cur.ReadBits(4));
            for (unsigned c = 0; c < n; ++c)
                m_nBitWidthAdjust[0][c] = uint8_t(cur.ReadBits(4));
        }
        return true;
    }
    m_bBandDmixEmbedded[band] = m_bDmixEmbedded && cur.ReadBits(1) != 0;
    if (cur.ReadBits(1) != 0) {
        m_nLSBFSize[band] = cur.ReadBits(lsbSizeBits);
        for (unsigned c = 0; c < n; ++c)
            m_nScalableLSBs[band][c] = uint8_t(cur.ReadBits(4));
    }
    if (cur.ReadBits(1) != 0)
        for (unsigned c = 0; c < n; ++c)
            m_nBitWidthAdjust[band][c] = uint8_t(cur.ReadBits(4));
    return true;
}

unsigned CKTLLLChSetDecoder::CalulateFrameSize(unsigned) {
    // Every set shares the frame's segment length in samples of one band, whatever its rate:
    // the frame writer's rule, chosen for writer and reader alike.
    m_nSamplesPerSegment = m_pEngine != nullptr ? m_pEngine->m_nSegmentSize : 0;
    // For example, 16 segments of 512 samples make 8192 per frame and band. Without an engine the
    // result is 0, and UnpackSegment refuses a segment length of 0.
    m_nSamplesPerFrame = GetNumSegmentsInFrame() * m_nSamplesPerSegment;
    return GetNumSegmentsInFrame();
}

bool CKTLLLChSetDecoder::GetNaviData(unsigned seg, unsigned band, unsigned& offset, unsigned& size) const {
    return m_pEngine != nullptr && m_pEngine->GetNaviData(seg, this, band, offset, size);
}

bool CKTLLLChSetDecoder::CheckSegmentCrcs(unsigned band, unsigned offset, unsigned size, unsigned lsbStart,
                                          bool hasLsb) {
    // Mode 1 checks the MSB part of band 0, mode 2 its LSB part as well, and mode 3 both parts of
    // every band.
    const unsigned mode = m_pEngine->m_nBandCrcMode;
    const bool msbChecked = band == 0 ? mode >= 1 : mode == 3;
    const bool lsbChecked = hasLsb && (band == 0 ? mode >= 2 : mode == 3);
    const unsigned msbEnd = GetScalableLSBsFlag() && hasLsb ? lsbStart : offset + size;
    const int* words = m_pEngine->m_Cursor.m_pnWords;
    // A part shorter than two bytes cannot hold its CRC and fails before the checksum is run.
    if (msbChecked && (msbEnd < offset + 2 || KTLLLcrc16(words, offset, msbEnd, false) != 0)) {
        llreport::Say("Error with MSB SEG CRC!\n");
        return false;
    }
    // The difference is the LSB part's length. It cannot wrap, because UnpackSegment has already
    // refused an LSB size larger than the segment.
    if (lsbChecked &&
        (size - (lsbStart - offset) < 2 || KTLLLcrc16(words, lsbStart, offset + size, false) != 0)) {
        llreport::Say("Error with LSB SEG CRC!\n");
        return false;
    }
    return true;
}

// Call for one band at a time, segments in order from 0: the write position restarts at segment 0
// and advances only after a full decode, and later segments may reuse the coding parameters of the
// one before. CalulateFrameSize must have set the segment length first. With bCrcOnly the call
// ends after the checks and the write position does not advance.
bool CKTLLLChSetDecoder::UnpackSegment(unsigned seg, unsigned band, const int* words, int** msb,
                                       unsigned** lsb, int** history, bool bCrcOnly) {
    if (m_pEngine == nullptr || words == nullptr || band >= m_nNumFreqBands) return false;
    unsigned offset = 0, size = 0;
    if (!GetNaviData(seg, band, offset, size)) return false;
    CLLBitCursor& cur = m_pEngine->m_Cursor;
    // The previous header or segment left the limit narrowed to its own data, so it is widened
    // again before the seek.
    cur.m_nLimitBits = m_pEngine->ReadableBytes() * 8;
    if (uint64_t(offset) + size > cur.m_nLimitBits / 8) return false;
    if (seg == 0) m_nSegSampleOffset = 0;
    cur.SeekByte(offset);
    m_SegmentSizes += size;

    const unsigned lsbBytes = m_nLSBFSize[band];
    const bool hasLsb = GetScalableLSBsFlag() && lsbBytes != 0;
    if (hasLsb && lsbBytes > size) return false;
    // The LSB part is the tail of the segment: offset 100, size 50 and 10 LSB bytes put it at 140,
    // with the MSB part in 100..139.
    const unsigned lsbStart = hasLsb ? offset + size - lsbBytes : 0;
    if (!CheckSegmentCrcs(band, offset, size, lsbStart, hasLsb)) return false;
    if (bCrcOnly) return true;

    // The segment's reads stay inside its own data.
    cur.m_nLimitBits = uint64_t(hasLsb ? lsbStart : offset + size) * 8;
    // Keeps the writes of the residual and LSB readers within the sample store.
    if (m_nSamplesPerSegment == 0 || m_nSegSampleOffset + m_nSamplesPerSegment > m_pEngine->StoreSamples())
        return false;
    if (!ReadCodingParms(seg, band)) return false;
    if (!ReadResiduals(band, CeilLog2(m_nSamplesPerSegment), msb)) return false;
    if (seg == 0 && (band == 1 || band == 3) && !ReadHistories(history)) return false;
    // Tested before the limit is raised for the LSB part, so an MSB read past lsbStart counts as a
    // failure.
    if (cur.m_bOverrun) return false;
    if (hasLsb) {
        // The LSB part is found from the segment's end, not from where the MSB reads stopped, so
        // bytes left between them are passed over.
        cur.m_nLimitBits = uint64_t(offset + size) * 8;
        cur.SeekByte(lsbStart);
    }
    if (!ReadLsbParts(band, lsb)) return false;
    m_nSegSampleOffset += m_nSamplesPerSegment;
    return true;
}

bool CKTLLLChSetDecoder::ReadCodingParms(unsigned seg, unsigned band) {
    CLLBitCursor& cur = m_pEngine->m_Cursor;
    // A set bit in a later segment keeps the previous segment's parameters. Only the warm-up is
    // cleared, since it applies to the start of the frame alone. Segment 0 has no such bit.
    if (seg != 0 && cur.ReadBits(1) != 0) {
        for (unsigned c = 0; c < kMaxChannels; ++c)
            m_nWarmUp[c] = 0;
        return true;
    }
    m_bCommonParms = cur.ReadBits(1) != 0;
    const unsigned sets = m_bCommonParms ? 1 : m_nNumChannels;
    const unsigned w = m_nCodingParmWidth;
    for (unsigned p = 0; p < sets; ++p) {
        m_bRice[p] = cur.ReadBits(1) != 0;
        m_nIsolatedWidth[p] = 0;
        // Stored less one, so that 0 can stand for a channel without isolated samples.
        if (!m_bCommonParms && m_bRice[p] && cur.ReadBits(1) != 0) m_nIsolatedWidth[p] = cur.ReadBits(w) + 1;
    }
    for (unsigned p = 0; p < sets; ++p) {
        if (seg == 0) {
            m_nFirstParm[p] = cur.ReadBits(w);
            // Shared parameters need one warm-up that covers each channel: orders 2, 8 and 4 give
            // 8.
            m_nWarmUp[p] = m_bCommonParms ? m_nMaxAdaptOrder[band] : m_nAdaptOrder[band][p];
        } else {
            m_nFirstParm[p] = 0;
            m_nWarmUp[p] = 0;
        }
        m_nSecondParm[p] = cur.ReadBits(w);
        // For plain binary codes the parameter is a bit width, where 0 stays 0 and other values
        // count one more: 5 means 6 bits. Width 1 therefore does not occur. Rice parameters are
        // used as read.
        if (!m_bRice[p]) {
            if (m_nFirstParm[p] != 0) ++m_nFirstParm[p];
            if (m_nSecondParm[p] != 0) ++m_nSecondParm[p];
        }
    }
    return !cur.m_bOverrun;
}

bool CKTLLLChSetDecoder::ReadResiduals(unsigned band, unsigned nBits, int** msb) {
    (void)band;
    CLLBitCursor& cur = m_pEngine->m_Cursor;
    const unsigned len = m_nSamplesPerSegment;
    std::vector<bool> isolated;
    for (unsigned c = 0; c < m_nNumChannels; ++c) {
        const unsigned p = m_bCommonParms ? 0 : c;
        int* x = msb[c] + m_nSegSampleOffset;
        // Clamped so that a segment shorter than the prediction order is not overrun and len -
        // warm cannot wrap.
        const unsigned warm = m_nWarmUp[p] < len ? m_nWarmUp[p] : len;
        if (m_bRice[p]) {
            for (unsigned i = 0; i < warm; ++i)
                x[i] = LLSignedFromCode(cur.ReadRice(m_nFirstParm[p]));
            if (m_nIsolatedWidth[p] == 0) {
                // Plain Rice: no isolated samples to look up.
                cur.ReadRiceRun(m_nSecondParm[p], x + warm, len - warm);
                if (cur.m_bOverrun) return false;
                continue;
            }
            isolated.assign(len, false);
            const unsigned count = cur.ReadBits(nBits);
            for (unsigned k = 0; k < count && !cur.m_bOverrun; ++k) {
                // Positions count from the end of the warm-up: with a warm-up of 8, code 5 marks
                // sample 13. The sum can pass the segment's end, hence the test.
                const unsigned pos = cur.ReadBits(nBits) + warm;
                if (pos >= len) return false;
                isolated[pos] = true;
            }
            for (unsigned i = warm; i < len; ++i) {
                const uint32_t v =
                    isolated[i] ? cur.ReadBits(m_nIsolatedWidth[p]) : cur.ReadRice(m_nSecondParm[p]);
                x[i] = LLSignedFromCode(v);
                if (cur.m_bOverrun) return false;
            }
        } else {
            for (unsigned i = 0; i < len; ++i)
                x[i] = LLSignedFromCode(cur.ReadBits(i < warm ? m_nFirstParm[p] : m_nSecondParm[p]));
        }
        if (cur.m_bOverrun) return false;
    }
    return true;
}

// The values are read even when there is nowhere to store them, so the cursor moves by the same
// amount either way.
bool CKTLLLChSetDecoder::ReadHistories(int** history) {
    CLLBitCursor& cur = m_pEngine->m_Cursor;
    const unsigned w = cur.ReadBits(5) + 1;
    for (unsigned c = 0; c < m_nNumChannels; ++c)
        for (unsigned i = 0; i < kHistoryLen; ++i) {
            const uint32_t v = cur.ReadBits(w);
            if (history != nullptr && history[c] != nullptr) history[c][i] = int(v);
        }
    return !cur.m_bOverrun;
}

// Runs for segments without an LSB part too: AssembleMsbLsbParts adds these values whenever it
// shifts a channel, so stale ones would alter the samples.
bool CKTLLLChSetDecoder::ReadLsbParts(unsigned band, unsigned** lsb) {
    CLLBitCursor& cur = m_pEngine->m_Cursor;
    const bool hasLsb = GetScalableLSBsFlag() && m_nLSBFSize[band] != 0;
    for (unsigned c = 0; c < m_nNumChannels; ++c) {
        unsigned* y = lsb[c] + m_nSegSampleOffset;
        const unsigned bits = hasLsb ? m_nScalableLSBs[band][c] : 0;
        if (bits == 0) {
            // No bits coded for the channel's LSB parts: every part is zero.
            std::fill(y, y + m_nSamplesPerSegment, 0u);
            continue;
        }
        for (unsigned i = 0; i < m_nSamplesPerSegment; ++i)
            y[i] = cur.ReadBits(bits);
    }
    return !cur.m_bOverrun;
}
