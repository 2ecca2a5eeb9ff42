// The XXCH extension decoder: header and channel-set parsing, the choice of the sets decoded,
// their subframes, the down-mix coefficients and the mixing steps after synthesis.
#include "core/internal/XXChDecoder.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "core/CoreCodeTables.h"
#include "core/CoreReport.h"
#include "core/Frame.h"
#include "streamformat/CmpCh.h"
#include "streamformat/SubStrmHdr.h"

namespace {

// Decodes the XXCH channel sets that extend a core frame and mixes them into, or out of, the
// channels before them. UnpackXXChHeader checks the header, reads every set's size, lets
// ManageNumChSetDecode choose the sets, then reads the chosen sets in full; UnpackXXChSubFrame
// must follow for the subframes in order, since each set's reader keeps its place. ControlDownMix
// works on the finished samples afterwards. The sets write into the shared CFrame, behind its
// primary channels, and keep the last frame's coefficients so that gains can ramp. Status is 0 for
// success, and kUnusable or more stops the extension.
constexpr int kUnusable = 5;

// Width of the code book selector for quantizer index q, counted from 1: 1 bit for q = 1, 2 bits
// for 2 to 5, 3 bits from 6 on.
int SelBits(int q) {
    return q == 1 ? 1 : q <= 5 ? 2 : 3;
}

// True when the CRC-16 over bytes [first, end) of count words is 0 and they lie inside them.
bool CrcIsZero(const uint32_t* words, int count, int64_t first, int64_t end) {
    // The range includes the stored checksum, which is why a good block gives 0. An empty range
    // fails instead of passing without a check.
    if (words == nullptr || first < 0 || end <= first || end > int64_t(count) * 4) return false;
    return KTLLLcrc16(reinterpret_cast<const int*>(words), unsigned(first), unsigned(end), false) == 0;
}

// Clamps to the signed 24-bit range, so a scaled sample that overflows sticks at full scale
// instead of wrapping.
int32_t Sat24(int64_t x) {
    return int32_t(std::clamp<int64_t>(x, -8388608, 8388607));
}

} // namespace

// ---- channel set -------------------------------------------------------------------------

int CKTLDecXXChChSet::RampShift(int samples) {
    // Smallest k with 2^k >= samples, so that a ramp can divide by shifting: 512 gives 9, 500 also
    // gives 9, and 1 or less gives 0.
    int k = 0;
    while (k < 31 && (int64_t(1) << k) < samples)
        ++k;
    return k;
}

// Gain at sample i of a straight line from g0 towards g1 over 2^shift samples, rounded to nearest.
// With g0 = 0, g1 = 32768 and shift 9, sample 256 gets 16384 and sample 511 gets 32704. g1 itself
// is not reached inside the frame; the next frame starts from it.
int64_t CKTLDecXXChChSet::RampGain(int64_t g0, int64_t g1, int i, int shift) {
    if (g0 == g1) return g1;
    const int64_t half = shift > 0 ? int64_t(1) << (shift - 1) : 0;
    return g0 + ((int64_t(i) * (g1 - g0) + half) >> shift);
}

// Divides a table level by the set's scale, by multiplying with the scale's inverse, which has 16
// fraction bits. The index 4 * e - 4 needs e >= 1; the caller passes 2 to 61, which gives entries
// 4 to 240.
int32_t CKTLDecXXChChSet::CoefOfLevel(unsigned int e, uint32_t inverse) {
    const uint64_t t = CKTLSubStrmHdr::nDmixCoeffTable[4 * e - 4];
    return int32_t((t * inverse + 0x8000) >> 16);
}

// Points the set's own reader at a byte offset in the words. The position is split into a word and
// a bit: offset 10 becomes word 2, bit 16.
void CKTLDecXXChChSet::SetDecBuffer(uint32_t* words, int count, int64_t byteOffset) {
    m_Reader = m_pFrame->m_FrameBuffer; // the decode-mode bits go with the reader
    m_Reader.SetFrameWords(words, count);
    m_Reader.SetPosition(byteOffset / 4, int(8 * (byteOffset % 4)));
}

// Drops both the current coefficients and the ramp base, so nothing from before the reset can
// shape a later mix.
void CKTLDecXXChChSet::Reset() {
    m_bCoefConverted = false;
    m_bPrevFrameStored = false;
}

void CKTLDecXXChChSet::ReallocDownMixCoeffCodes(bool keep) {
    ReallocDownMixCoeffCodes(m_nNumCh * m_pEngine->NumSpkrBits(), keep);
}

// Sizes the code and coefficient arrays together, because both use the same flat index ch * width
// + bit. With keep the old values stay at their flat index, so they still belong to the same
// channel and speaker only while the speaker mask width is unchanged.
void CKTLDecXXChChSet::ReallocDownMixCoeffCodes(unsigned int capacity, bool keep) {
    if (!keep) {
        m_DmixCoefCode.assign(capacity, 0);
        m_DmixCoef.assign(capacity, 0);
    } else {
        m_DmixCoefCode.resize(capacity, 0);
        m_DmixCoef.resize(capacity, 0);
    }
    m_nCoefCapacity = capacity;
}

// Maps a channel and a speaker bit to the flat index. With 8 speaker bits, channel 2 and bit 3
// give 2 * 8 + 3 = 19. When it returns false, index is left untouched.
bool CKTLDecXXChChSet::GetDownMixCoeffCodeIndex(unsigned int ch, unsigned int bit,
                                                unsigned int& index) const {
    const unsigned int m = m_pEngine->NumSpkrBits();
    if (ch >= m_nNumCh || bit >= m) return false;
    index = ch * m + bit;
    return true;
}

bool CKTLDecXXChChSet::GetDownMixCoeffIndex(unsigned int ch, unsigned int bit, unsigned int& index) const {
    return GetDownMixCoeffCodeIndex(ch, bit, index);
}

// Uses the previous frame's mask width, since the stored coefficients were laid out with it; the
// current width would pick another channel's value after a change.
bool CKTLDecXXChChSet::GetPrevDownMixCoeffIndex(unsigned int ch, unsigned int bit,
                                                unsigned int& index) const {
    const unsigned int m = m_pEngine->PrevNumSpkrBits();
    if (ch >= m_nNumCh || bit >= m) return false;
    index = ch * m + bit;
    return true;
}

bool CKTLDecXXChChSet::SetDownMixCoeffCode(unsigned int index, unsigned int code) {
    if (index >= m_nCoefCapacity || index >= m_DmixCoefCode.size()) return false;
    m_DmixCoefCode[index] = code;
    return true;
}

bool CKTLDecXXChChSet::SetDownMixCoeff(unsigned int index, int32_t coeff) {
    if (index >= m_nCoefCapacity || index >= m_DmixCoef.size()) return false;
    m_DmixCoef[index] = coeff;
    return true;
}

// Must run before the new header overwrites the scale, masks and coefficients, as they become the
// start of the next ramps.
void CKTLDecXXChChSet::StorePrevFrameDownMixCoef() {
    // Only converted coefficients are a base for the next frame's ramps.
    m_bPrevFrameStored = m_bCoefConverted;
    if (m_bCoefConverted) {
        m_PrevDmixTargetMask = m_DmixTargetMask;
        m_PrevDmixCoef = m_DmixCoef;
        m_nPrevESPrimaryScale = m_nESPrimaryScale;
        m_nPrevESInvPrimaryScale = m_nESInvPrimaryScale;
    }
    // Cleared until the new codes are converted, so a header that fails halfway leaves no base for
    // the frame after it.
    m_bCoefConverted = false;
}

// Reads the coding parameters of the set's channels into the frame header at indices first and up.
// The stream stores one field for all channels before the next field, hence the separate loops,
// whose order must not change. Returns kUnusable at the first value out of range.
int CKTLDecXXChChSet::ReadCodingHeader(int first) {
    CFrameBuffer& r = m_Reader;
    CCoreFrameHeader& h = m_pFrame->m_Hdr;
    const int end = first + int(m_nNumCh);
    for (int c = first; c < end; ++c) {
        h.nSUBS[c] = int(r.ExtractBits(5));
        if (h.nSUBS[c] > 30) return kUnusable;
    }
    for (int c = first; c < end; ++c) {
        h.nVQSUB[c] = int(r.ExtractBits(5));
        if (h.nVQSUB[c] == 0) return kUnusable;
    }
    for (int c = first; c < end; ++c) {
        const int joinx = int(r.ExtractBits(3));
        if (joinx > int(m_nNumCh)) return kUnusable;
        // The code counts channels within the set, so it is moved to the frame's numbering; 0
        // stays 0. With first = 5, code 2 becomes 6.
        h.nJOINX[c] = joinx == 0 ? 0 : joinx + first - 1;
    }
    for (int c = first; c < end; ++c)
        h.nTHUFF[c] = int(r.ExtractBits(2));
    for (int c = first; c < end; ++c) {
        h.nSHUFF[c] = int(r.ExtractBits(3));
        if (h.nSHUFF[c] == 7) return kUnusable;
    }
    for (int c = first; c < end; ++c) {
        h.nBHUFF[c] = int(r.ExtractBits(3));
        if (h.nBHUFF[c] == 7) return kUnusable;
    }
    // Only the first ten quantizer indices have a selector in the stream; the rest get selector 0
    // and unity adjustment below.
    for (int q = 1; q <= 10; ++q)
        for (int c = first; c < end; ++c)
            h.nSEL[c][q - 1] = int(r.ExtractBits(SelBits(q)));
    for (int c = first; c < end; ++c) {
        for (int q = 11; q <= CCoreFrameHeader::kNumQIndex; ++q)
            h.nSEL[c][q - 1] = 0;
        for (int q = 0; q < CCoreFrameHeader::kNumQIndex; ++q)
            h.nADJ[c][q] = CCoreFrameHeader::kUnityAdj;
    }
    // An adjustment is stored only where the selector names one of the Huffman books for that
    // index. This needs all selectors to be read already, and reading 2 bits in any other case
    // would shift every later field.
    for (int q = 1; q <= 10; ++q)
        for (int c = first; c < end; ++c)
            if (h.nSEL[c][q - 1] < kCoreHuffBooksPerAbits[q - 1])
                h.nADJ[c][q - 1] = kCoreScaleAdjust[r.ExtractBits(2)];
    return 0;
}

// Called twice per frame. With sizeOnly it reads just the header size and channel count, checks
// the CRC and clears the skip mark, which is all the choice of sets needs. The full call starts
// again from the first bit and needs the set's first channel in the frame.
int CKTLDecXXChChSet::UnpackXXChChSetHeader(int, int first, unsigned int crcStart, bool sizeOnly) {
    CFrameBuffer& r = m_Reader;
    m_nHeaderBytes = r.ExtractBits(7) + 1;
    m_nNumCh = r.ExtractBits(3) + 1;
    // The per-set checksum is optional, announced by a flag in the main header.
    if (m_pEngine->CrcPresent() &&
        !CrcIsZero(r.FrameWords(), r.FrameWordCount(), crcStart, int64_t(crcStart) + m_nHeaderBytes)) {
        corereport::Say("Error with XXCh ChSet header CRC!\n");
        return kUnusable;
    }
    if (sizeOnly) {
        m_bSkip = false;
        return r.ReadPastFrame() ? kUnusable : 0;
    }
    const unsigned int m = m_pEngine->NumSpkrBits();
    // The channel mask has m - 6 bits: a width of 0 or less cannot be read.
    if (m <= 6 || first < 0 || first + int(m_nNumCh) > CKTLDecXXChEngine::kMaxChannels) return kUnusable;
    // The six lowest speaker bits are not sent and stay 0, so a set cannot claim one of them.
    m_nChMask = r.ExtractBits(int(m - 6)) << 6;
    m_bDmixPresent = r.ExtractBits(1) == 1;
    if (m_bDmixPresent) {
        // Only the full call gets here, so the coefficients move to the previous-frame store once
        // per frame, before anything below replaces them.
        StorePrevFrameDownMixCoef();
        m_bDmixEmbedded = r.ExtractBits(1) == 1;
        m_nESScaleCode = r.ExtractBits(6);
        // Codes 62 and 63 point past the coefficient table.
        if (m_nESScaleCode > 61) return kUnusable;
        ReallocDownMixCoeffCodes(false);
        m_DmixTargetMask.realloc(int(m_nNumCh));
        m_DmixTargetMask.clear();
        m_DmixTargetMask.SetSize(int(m_nNumCh));
        // Every channel's target mask first, then the codes: per channel in order, one per
        // target bit from the lowest.
        for (unsigned int c = 0; c < m_nNumCh; ++c)
            m_DmixTargetMask.pData[c] = r.ExtractBits(int(m));
        for (unsigned int c = 0; c < m_nNumCh; ++c) {
            const uint32_t mask = m_DmixTargetMask.pData[c];
            for (unsigned int b = 0; b < m; ++b)
                if ((mask >> b) & 1u) SetDownMixCoeffCode(c * m + b, r.ExtractBits(7));
        }
    } else {
        // Without a down-mix in this frame there is nothing to ramp from in the next one either.
        m_bDmixEmbedded = false;
        m_bCoefConverted = false;
        m_bPrevFrameStored = false;
    }
    const int result = ReadCodingHeader(first);
    if (result != 0) return result;
    // With the history flag at 0, prediction must not continue from the samples of an earlier
    // frame.
    if (m_pFrame->m_Hdr.nHFLAG == 0)
        for (int c = first; c < first + int(m_nNumCh); ++c)
            m_pFrame->m_PrmCh[c].ClearADPCMHistory();
    // The fields must lie inside the set header.
    if (r.ReadPastFrame() || r.BitsFromFrameStart() > 8 * (int64_t(crcStart) + m_nHeaderBytes))
        return kUnusable;
    // A failed conversion does not reject the set: m_bCoefConverted stays false, and the mixing
    // steps test it.
    if (m_bDmixPresent) LookUpXXChESDownMixCoefArray();
    return 0;
}

// Turns the codes into signed gains with 15 fraction bits, already divided by the set's scale. The
// converted flag is raised only at the very end, so an early return leaves the set without usable
// coefficients.
bool CKTLDecXXChChSet::LookUpXXChESDownMixCoefArray() {
    m_bCoefConverted = false;
    if (!m_bDmixPresent || m_nESScaleCode > 61) return false;
    const unsigned int s = m_nESScaleCode;
    if (s >= 2) {
        // Table entries below 40 (-40 dB) have no inverse.
        if (4 * s - 4 < 40) return false;
        m_nESPrimaryScale = int32_t(CKTLSubStrmHdr::nDmixCoeffTable[4 * s - 4]);
        // The inverse table starts at entry 40 of the coefficient table, so its index is 40 lower:
        // code 11 uses entry 40 there and entry 0 here.
        m_nESInvPrimaryScale = int32_t(CKTLSubStrmHdr::nInvDmixCoeffTable[4 * s - 44]);
    } else {
        m_nESPrimaryScale = 0;
        m_nESInvPrimaryScale = 0;
    }
    const unsigned int m = m_pEngine->NumSpkrBits();
    for (unsigned int c = 0; c < m_nNumCh; ++c)
        for (unsigned int b = 0; b < m; ++b) {
            const unsigned int i = c * m + b;
            if (i >= m_DmixCoef.size()) return false;
            // Cleared first, so speakers outside the target mask and codes whose level is 0 or 1
            // contribute nothing.
            m_DmixCoef[i] = 0;
            if (c >= unsigned(m_DmixTargetMask.nCount) || ((m_DmixTargetMask.pData[c] >> b) & 1u) == 0)
                continue;
            const unsigned int code = m_DmixCoefCode[i];
            const unsigned int e = code & 0x3F;
            if (e < 2) continue;
            if (e > 61) return false;
            const int32_t v = CoefOfLevel(e, uint32_t(m_nESInvPrimaryScale));
            // Bit 6 of the code is the sign, and set means positive; the low six bits hold the
            // level.
            m_DmixCoef[i] = (code & 0x40) ? v : -v;
        }
    m_bCoefConverted = true;
    return true;
}

bool CKTLDecXXChChSet::GetXXChESPrimaryScale(unsigned int& scale) const {
    if (!m_bCoefConverted) return false;
    scale = unsigned(m_nESPrimaryScale);
    return true;
}

// Fills rows from 1 up, one for each bit of targetMask from the lowest: the speaker bit, the
// scale, then one coefficient per channel. At most 8 targets and 7 channels fit the nine by nine
// layout. Row 0 belongs to the caller, and unused rows are not written.
bool CKTLDecXXChChSet::GetXXChESDownMixCoeffArray(unsigned int (*matrix)[9], unsigned int targetMask) const {
    if (!m_bCoefConverted) return false;
    const unsigned int m = m_pEngine->NumSpkrBits();
    int row = 1;
    for (unsigned int b = 0; b < 32 && row < 9; ++b) {
        if (((targetMask >> b) & 1u) == 0) continue;
        matrix[row][0] = 1u << b;
        matrix[row][1] = unsigned(m_nESPrimaryScale);
        for (unsigned int c = 0; c < m_nNumCh && c < 7; ++c) {
            unsigned int i = 0;
            // A target beyond the width of the speaker mask has no coefficient, so it gets 0.
            matrix[row][2 + c] = b < m && GetDownMixCoeffIndex(c, b, i) && i < m_DmixCoef.size()
                                     ? unsigned(m_DmixCoef[i])
                                     : 0u;
        }
        ++row;
    }
    return true;
}

bool CKTLDecXXChChSet::ES_ScalePrmCh(int* samples, int count) const {
    // Codes 0 and 1 carry no scale: the channels keep their level.
    const int64_t g1 = m_nESPrimaryScale > 0 ? m_nESPrimaryScale : kUnity;
    // The gain ramps from the previous frame's scale to avoid a step at the frame border. Without
    // a stored scale it stays constant at the current one.
    const int64_t g0 = m_bPrevFrameStored && m_nPrevESPrimaryScale > 0 ? m_nPrevESPrimaryScale : g1;
    if (g0 == kUnity && g1 == kUnity) return true;
    const int k = RampShift(count);
    for (int i = 0; i < count; ++i)
        samples[i] = Sat24((RampGain(g0, g1, i, k) * samples[i] + 0x4000) >> 15);
    return true;
}

// Counterpart of ES_ScalePrmCh for gains with 16 fraction bits. A scale of 0 or less counts as
// unity, and the caller supplies the ramp shift because the same one serves all channels.
void CKTLDecXXChChSet::ES_InvScalePrmCh(int* samples, int count, int current, int previous, int shift) {
    const int64_t g1 = current > 0 ? current : kInvUnity;
    const int64_t g0 = previous > 0 ? previous : kInvUnity;
    if (g0 == kInvUnity && g1 == kInvUnity) return;
    for (int i = 0; i < count; ++i)
        samples[i] = int(((RampGain(g0, g1, i, shift) * samples[i] + 0x8000) >> 16));
}

// Adds (sign 1) or subtracts (sign -1) the set's channels to or from their target speakers.
// Callers check m_bCoefConverted first, which implies that the target masks and coefficients of
// this frame are filled.
void CKTLDecXXChChSet::MixIntoTargets(int first, int samples, int sign) {
    const unsigned int m = m_pEngine->NumSpkrBits();
    const unsigned int pm = m_pEngine->PrevNumSpkrBits();
    const int k = RampShift(samples);
    for (unsigned int c = 0; c < m_nNumCh; ++c) {
        const int* src = m_pFrame->m_PrmCh[first + int(c)].m_nPCM;
        const uint32_t mask = m_DmixTargetMask.pData[c];
        for (unsigned int b = 0; b < m; ++b) {
            if (((mask >> b) & 1u) == 0) continue;
            // Only channels before the set receive it.
            int* target = m_pFrame->GetPCMAudioBufferByChMask(1u << b, first);
            if (target == nullptr) continue;
            const int64_t g1 = m_DmixCoef[c * m + b];
            int64_t g0 = g1;
            if (m_bPrevFrameStored) {
                // A target new in this frame ramps up from 0.
                const bool had = b < pm && c < unsigned(m_PrevDmixTargetMask.nCount) &&
                                 ((m_PrevDmixTargetMask.pData[c] >> b) & 1u) != 0 &&
                                 c * pm + b < m_PrevDmixCoef.size();
                // The old value is looked up with the previous mask width pm. With pm = 8 and m =
                // 10, channel 1 and bit 2 is entry 10 in the old array and 12 in the new one.
                g0 = had ? m_PrevDmixCoef[c * pm + b] : 0;
            }
            // The product is rounded before the sign is applied, so subtracting takes out exactly
            // the integer that adding put in for the same gains and source.
            for (int i = 0; i < samples; ++i)
                target[i] += sign * int((RampGain(g0, g1, i, k) * src[i] + 0x4000) >> 15);
        }
    }
}

bool CKTLDecXXChChSet::ESDownMixing(int first, int samples) {
    if (!m_bCoefConverted) return false;
    MixIntoTargets(first, samples, 1);
    return true;
}

// Takes the set's embedded contribution out of the channels before it. The test for stored
// coefficients comes first: without them the targets keep the mix and the set is muted, so its
// sound is not heard twice.
bool CKTLDecXXChChSet::InvESDownMixing(int first, int samples) {
    if (!m_bPrevFrameStored) {
        // Without the previous frame's coefficients the mix cannot be taken out exactly: the
        // set's channels are muted for this frame.
        for (unsigned int c = 0; c < m_nNumCh; ++c)
            std::fill(m_pFrame->m_PrmCh[first + int(c)].m_nPCM,
                      m_pFrame->m_PrmCh[first + int(c)].m_nPCM + samples, 0);
        return true;
    }
    if (!m_bCoefConverted) return false;
    MixIntoTargets(first, samples, -1);
    return true;
}

// Reads one subframe of the set's channels by running the frame's own channel reader over a
// temporary channel range. The channel limit is tested before any frame state changes, so that
// exit needs no clean-up.
int CKTLDecXXChChSet::UnpackXXChSubFrame(int subframe, unsigned int first) {
    CFrame& f = *m_pFrame;
    if (int(first) + int(m_nNumCh) > CKTLDecXXChEngine::kMaxChannels) return kUnusable;
    // The frame's subframe readers read through the frame's reader: this set's reader stands in
    // for it while the set's channels are read.
    CFrameBuffer core = f.m_FrameBuffer;
    const int prm = f.m_nNumPrmCh;
    const bool inSync = core.m_bInSync;
    f.m_FrameBuffer = m_Reader;
    // The sync state belongs to the frame, not to the set, so it is carried over into the borrowed
    // reader.
    f.m_FrameBuffer.m_bInSync = inSync;
    f.m_Hdr.nFirstCh = int(first);
    f.m_nNumPrmCh = int(first + m_nNumCh);
    int result = f.UnpackChannelFields(subframe, false, true);
    if (f.m_FrameBuffer.ReadPastFrame()) result = kUnusable;
    // Restored on failure too, as the frame and the next set rely on the primary channel count.
    // The set's reader is taken back before the core reader returns, so the next subframe
    // continues where this one ended.
    f.m_Hdr.nFirstCh = 0;
    f.m_nNumPrmCh = prm;
    m_Reader = f.m_FrameBuffer;
    f.m_FrameBuffer = core;
    return result;
}

// ---- engine ------------------------------------------------------------------------------

CKTLDecXXChEngine::CKTLDecXXChEngine(CFrame* frame) : m_pFrame(frame) {
    for (CKTLDecXXChChSet& s : m_ChSet)
        s.Link(this, frame);
}

// Every set holds its own frame pointer, so all must be linked again along with the engine.
void CKTLDecXXChEngine::SetCoreDec(CFrame* frame) {
    m_pFrame = frame;
    for (CKTLDecXXChChSet& s : m_ChSet)
        s.Link(this, frame);
}

// Parses the main header at syncWord and then, unless verifyOnly is set, the channel set headers.
// The sets are walked twice because the choice depends on the channel counts of all sets, while a
// full read needs to know which earlier sets take up channels.
int CKTLDecXXChEngine::UnpackXXChHeader(uint32_t* words, int count, uint32_t* syncWord, int subframe,
                                        bool verifyOnly) {
    // Cleared first, so a header rejected early leaves no sets of the last frame in use.
    m_nNumChSets = 0;
    m_nNumChSetsDecoded = 0;
    m_nLastDecodedChSet = -1;
    if (words == nullptr || syncWord == nullptr || count <= 0 || syncWord < words ||
        syncWord >= words + count)
        return kUnusable;
    m_pnWords = words;
    m_nNumWords = count;
    m_nFirstWordIndex = syncWord - words;
    m_pnFirstWord = syncWord;
    m_nFirstXXChCh = m_pFrame->m_nNumPrmCh;
    CFrameBuffer& r = m_Reader;
    r = m_pFrame->m_FrameBuffer;
    r.SetFrameWords(words, count);
    r.SetPosition(m_nFirstWordIndex, 0);
    if (r.ExtractBits(32) != kSync) return kUnusable;
    // Byte position of the sync word. The header size and all set offsets count from here, while
    // the checksum starts after the four sync bytes.
    const int64_t start = 4 * m_nFirstWordIndex;
    m_nHeaderBytes = r.ExtractBits(6) + 1;
    if (m_nHeaderBytes <= 3) return kUnusable;
    if (!CrcIsZero(words, count, start + 4, start + m_nHeaderBytes)) {
        corereport::Say("Error with XXCh header CRC!\n");
        return kUnusable;
    }
    m_bChSetCrcPresent = r.ExtractBits(1) == 1;
    const unsigned int previousM = m_nNumSpkrBits;
    m_nNumSpkrBits = r.ExtractBits(5) + 1;
    const int sets = int(r.ExtractBits(2)) + 1;
    for (int i = 0; i < sets; ++i)
        m_nChSetBytes[i] = r.ExtractBits(14) + 1;
    m_nCoreSpkrMask = r.ExtractBits(int(m_nNumSpkrBits));
    if (r.ReadPastFrame() || r.BitsFromFrameStart() > 8 * (start + m_nHeaderBytes)) return kUnusable;
    // Set only after the header has passed its checks, since the other methods loop up to this
    // count.
    m_nNumChSets = sets;
    if (verifyOnly) {
        // A check leaves the width that the next full read compares with.
        m_nNumSpkrBits = previousM;
        return 0;
    }
    // The previous width is kept because the stored coefficients are indexed with it.
    m_nPrevNumSpkrBits = previousM;
    // Every set must lie inside the words.
    if (start + GetFSIZE() > int64_t(count) * 4) {
        m_nNumChSets = 0;
        return kUnusable;
    }
    for (int i = 0; i < m_nNumChSets; ++i) {
        unsigned int offset = 0;
        GetChSetOffset(unsigned(i), offset);
        m_ChSet[i].SetDecBuffer(words, count, start + offset);
        const int result = m_ChSet[i].UnpackXXChChSetHeader(subframe, 0, unsigned(start + offset), true);
        if (result != 0) return result;
    }
    // The first call only drops sets that do not fit the channel limit, before their full headers
    // are read into the frame.
    ManageNumChSetDecode(true);
    int first = m_pFrame->m_nNumPrmCh;
    for (int i = 0; i < m_nNumChSets; ++i) {
        if (m_ChSet[i].m_bSkip) continue;
        unsigned int offset = 0;
        GetChSetOffset(unsigned(i), offset);
        m_ChSet[i].SetDecBuffer(words, count, start + offset);
        const int result = m_ChSet[i].UnpackXXChChSetHeader(subframe, first, unsigned(start + offset), false);
        if (result != 0) return result;
        // Only sets that are read take up channels, so the decoded channels stay contiguous.
        first += int(m_ChSet[i].m_nNumCh);
    }
    // The second call needs the down-mix flags, which only the full headers supply.
    ManageNumChSetDecode(false);
    for (int i = 0; i < m_nNumChSets; ++i) {
        if (m_ChSet[i].m_bSkip) continue;
        unsigned int offset = 0;
        if (!GetChSetOffset(unsigned(i), offset)) return kUnusable;
        // Moves each reader past its set header to the first subframe's data.
        m_ChSet[i].SetDecBuffer(words, count, start + offset + m_ChSet[i].m_nHeaderBytes);
    }
    return 0;
}

unsigned int CKTLDecXXChEngine::GetFSIZE() const {
    unsigned int bytes = m_nHeaderBytes;
    for (int i = 0; i < m_nNumChSets; ++i)
        bytes += m_nChSetBytes[i];
    return bytes;
}

unsigned int CKTLDecXXChEngine::GetNumXXCh() const {
    return GetNumXXCh(kMaxChSets);
}

// Counts the channels of decoded sets up to and including set k; skipped sets add nothing.
unsigned int CKTLDecXXChEngine::GetNumXXCh(unsigned int k) const {
    unsigned int n = 0;
    for (int i = 0; i < m_nNumChSets && unsigned(i) <= k; ++i)
        if (!m_ChSet[i].m_bSkip) n += m_ChSet[i].m_nNumCh;
    return n;
}

// Offset of a set from the sync word. With a 20-byte header and sets of 100 and 200 bytes, set 0
// starts at 20, set 1 at 120 and set 2 at 320. Skipped sets count too, as their bytes are still in
// the stream.
bool CKTLDecXXChEngine::GetChSetOffset(unsigned int set, unsigned int& bytes) const {
    if (set >= unsigned(m_nNumChSets)) return false;
    bytes = m_nHeaderBytes;
    for (unsigned int i = 0; i < set; ++i)
        bytes += m_nChSetBytes[i];
    return true;
}

// Must follow the same rule as the header and subframe loops, where skipped sets take no channels,
// or mixing would work on another set's samples.
int CKTLDecXXChEngine::FirstChannelOfSet(int k) const {
    int first = m_pFrame->m_nNumPrmCh;
    for (int i = 0; i < k && i < m_nNumChSets; ++i)
        if (!m_ChSet[i].m_bSkip) first += int(m_ChSet[i].m_nNumCh);
    return first;
}

// Marks the sets to skip. The first pass applies the channel limit alone; the second also counts
// the decoded sets and settles how the down-mix is handled.
void CKTLDecXXChEngine::ManageNumChSetDecode(bool firstPass) {
    CFrame& f = *m_pFrame;
    const int lfe = f.m_Hdr.nLFF > 0 ? 1 : 0;
    int channels = f.m_nNumPrmCh;
    for (int i = 0; i < m_nNumChSets; ++i) {
        // A skipped set still adds to the sum, so once one set does not fit, every later one is
        // skipped as well. The LFE takes one place in the limit.
        channels += int(m_ChSet[i].m_nNumCh);
        if (channels + lfe > kMaxChannels) m_ChSet[i].m_bSkip = true;
    }
    if (firstPass) return;
    m_bInvDmix = true;
    m_nNumChSetsDecoded = 0;
    m_nLastDecodedChSet = -1;
    for (int i = 0; i < m_nNumChSets; ++i)
        if (!m_ChSet[i].m_bSkip) {
            ++m_nNumChSetsDecoded;
            m_nLastDecodedChSet = i;
        }
    // Channels of an asset not mapped to speakers are not folded to a speaker layout.
    if (m_nNumChSets == 0 || f.m_bAssetChannelsUnmapped) return;
    const CKTLDecXXChChSet& s0 = m_ChSet[0];
    if (f.GetDecodeMode(DECMODE_DOWNMIX) && f.m_DmixCfg.nDwnMixAMODE <= f.m_Hdr.nAMODE) {
        // With -1, every set lies above the last decoded one, which is the condition ESDownMixing
        // tests before folding a set.
        m_nLastDecodedChSet = -1;
        const auto skipAll = [this] {
            for (int i = 0; i < m_nNumChSets; ++i)
                m_ChSet[i].m_bSkip = true;
            m_nNumChSetsDecoded = 0;
        };
        // The core channels already contain this mix, so the sets need not be decoded and the mix
        // must not be taken out.
        if (s0.m_bDmixEmbedded) {
            m_bInvDmix = false;
            skipAll();
            f.SetDecodeMode(DECMODE_XXCH_SETS_MANAGED, false);
        } else if (s0.m_bDmixPresent) {
            // The mix is not in the core channels yet: the sets are decoded and ESDownMixing folds
            // them in.
            m_bInvDmix = true;
            f.SetDecodeMode(DECMODE_XXCH_SETS_MANAGED, true);
        } else {
            // With no coefficients there is no way to fold the sets, so they are left out.
            skipAll();
        }
        return;
    }
    const int next = m_nLastDecodedChSet + 1;
    if (m_nNumChSetsDecoded < m_nNumChSets && next < m_nNumChSets && m_ChSet[next].m_bDmixEmbedded)
        m_bInvDmix = false;
}

int CKTLDecXXChEngine::UnpackXXChSubFrame(int subframe) {
    int first = m_pFrame->m_nNumPrmCh;
    int errors = 0;
    for (int i = 0; i < m_nNumChSets; ++i) {
        if (m_ChSet[i].m_bSkip) continue;
        const int result = m_ChSet[i].UnpackXXChSubFrame(subframe, unsigned(first));
        if (result >= kUnusable) return kUnusable;
        errors += result;
        first += int(m_ChSet[i].m_nNumCh);
    }
    // Lesser errors of the sets add up but are capped: results of 3 and 4 give 5.
    return std::min(errors, kUnusable);
}

int CKTLDecXXChEngine::MixSamples() const {
    return std::min(m_pFrame->OutputSamples(), 2048);
}

void CKTLDecXXChEngine::ControlDownMix() {
    const CFrame& f = *m_pFrame;
    // A lossless decode leaves the mix alone here unless its lossless part is missing.
    if (f.GetDecodeMode(DECMODE_LOSSLESS) && !f.GetDecodeMode(DECMODE_LOSSLESS_MISSING)) return;
    if (m_nNumChSetsDecoded == 0) return;
    // Embedded mixes come out before other sets are folded in, so the fold acts on the separated
    // channels.
    if (m_bInvDmix) InvESEmbeddedDownMixing();
    if (f.GetDecodeMode(DECMODE_XXCH_SETS_MANAGED)) ESDownMixing();
}

// Works upwards from set 0 and stops at the first set without an embedded mix.
void CKTLDecXXChEngine::InvESEmbeddedDownMixing() {
    const int n = MixSamples();
    for (int k = 0; k < m_nNumChSets; ++k) {
        CKTLDecXXChChSet& s = m_ChSet[k];
        if (s.m_bSkip || !s.m_bDmixPresent || !s.m_bDmixEmbedded) break;
        const int first = FirstChannelOfSet(k);
        // The scale is undone before the subtraction, the reverse of ESDownMixing, which adds
        // first and scales second. Without a previous frame the set is only muted, so the level
        // stays too.
        if (s.m_bPrevFrameStored) InverseScalePrimary(unsigned(k), first, n);
        s.InvESDownMixing(first, n);
    }
}

void CKTLDecXXChEngine::ESDownMixing() {
    const int n = MixSamples();
    const int start = GetStartChSetWithDwnMixCoefNoES();
    if (start < 0) return;
    for (int k = start; k > m_nLastDecodedChSet && k >= 0; --k) {
        CKTLDecXXChChSet& s = m_ChSet[k];
        if (s.m_bSkip || !s.m_bDmixPresent || s.m_bDmixEmbedded) break;
        const int first = FirstChannelOfSet(k);
        if (!s.ESDownMixing(first, n)) break;
        // The coefficients were divided by the scale, so scaling after the mix brings them back to
        // their coded level: (x + (c / s) * y) * s = s * x + c * y.
        ScalePrimary(n, first, k);
    }
}

// Applies one set's scale to all channels before that set and to the LFE, which is kept apart from
// them and would otherwise be too loud beside them.
void CKTLDecXXChEngine::ScalePrimary(int samples, int channels, int set) {
    if (set < 0 || set >= m_nNumChSets || !m_ChSet[set].m_bCoefConverted) return;
    CFrame& f = *m_pFrame;
    for (int c = 0; c < channels && c < kMaxChannels; ++c)
        m_ChSet[set].ES_ScalePrmCh(f.m_PrmCh[c].m_nPCM, samples);
    if (f.m_Hdr.nLFF > 0) m_ChSet[set].ES_ScalePrmCh(f.m_LFECh.m_nOutput, samples);
}

void CKTLDecXXChEngine::InverseScalePrimary(unsigned int set, int channels, int samples) {
    if (set >= unsigned(m_nNumChSets)) return;
    const CKTLDecXXChChSet& s = m_ChSet[set];
    // Needs both ends of the ramp; if either is absent, the levels stay as they are.
    if (!s.m_bPrevFrameStored || !s.m_bCoefConverted) return;
    CFrame& f = *m_pFrame;
    const int k = CKTLDecXXChChSet::RampShift(samples);
    for (int c = 0; c < channels && c < kMaxChannels; ++c)
        CKTLDecXXChChSet::ES_InvScalePrmCh(f.m_PrmCh[c].m_nPCM, samples, s.m_nESInvPrimaryScale,
                                           s.m_nPrevESInvPrimaryScale, k);
    if (f.m_Hdr.nLFF > 0)
        CKTLDecXXChChSet::ES_InvScalePrmCh(f.m_LFECh.m_nOutput, samples, s.m_nESInvPrimaryScale,
                                           s.m_nPrevESInvPrimaryScale, k);
}

// Early channels are scaled more than once: with lastSet 2 and set 1, the channels of set 0 get
// the scale of set 2 and then that of set 1.
void CKTLDecXXChEngine::ScaleESDownMix(int samples, int lastSet, int set) {
    // Scales the channels before `set` for every set from `lastSet` down to `set`.
    for (int k = std::min(lastSet, m_nNumChSets - 1); k >= set && k >= 0; --k)
        ScalePrimary(samples, FirstChannelOfSet(k), k);
}

// Finds the decoded channel for a speaker bit. position counts from 0 inside the set, index from 1
// across all decoded sets. When no set matches, the outputs are not written.
bool CKTLDecXXChEngine::GetChByChMask(unsigned int mask, unsigned int& index, unsigned int& set,
                                      unsigned int& position) const {
    if (mask == 0) return false;
    const unsigned int low = mask & (0u - mask);
    unsigned int before = 0;
    for (int k = 0; k < m_nNumChSets; ++k) {
        const CKTLDecXXChChSet& s = m_ChSet[k];
        if (s.m_bSkip) continue;
        if ((s.m_nChMask & mask) != 0) {
            // Channels are ordered by rising mask bit, so the place is the number of set bits up
            // to this one, less 1. For set mask 0x2C0 and speaker 0x200 that is 3 - 1 = 2; after
            // an earlier set of two channels, index is 5.
            position = unsigned(std::popcount(s.m_nChMask & (low | (low - 1)))) - 1;
            index = before + position + 1;
            set = unsigned(k);
            return true;
        }
        before += s.m_nNumCh;
    }
    return false;
}

// Labels the output buffers from firstBuffer on, in the order in which the sets were decoded. A
// folded set gets label 0 but still uses up its buffers, which keeps the labels of later sets on
// the right ones.
void CKTLDecXXChEngine::SetChMaskForDecodedAudioBuffer(unsigned int firstBuffer) {
    CFrame& f = *m_pFrame;
    unsigned int buffer = firstBuffer;
    int folded = -1; // sets from `folded` down are mixed away by ESDownMixing
    if (f.GetDecodeMode(DECMODE_XXCH_SETS_MANAGED)) folded = GetStartChSetWithDwnMixCoefNoES();
    for (int k = 0; k < m_nNumChSets; ++k) {
        const CKTLDecXXChChSet& s = m_ChSet[k];
        if (s.m_bSkip) continue;
        const bool gone =
            folded >= 0 && k <= folded && k > m_nLastDecodedChSet && s.m_bDmixPresent && !s.m_bDmixEmbedded;
        unsigned int c = 0;
        for (unsigned int b = 0; b < 32 && c < s.m_nNumCh; ++b) {
            if (((s.m_nChMask >> b) & 1u) == 0) continue;
            if (buffer < unsigned(CFrame::kNumPrmCh)) f.m_nOutputChMask[buffer] = gone ? 0u : 1u << b;
            ++buffer;
            ++c;
        }
        // Channels the mask does not name keep no label.
        for (; c < s.m_nNumCh; ++c, ++buffer)
            if (buffer < unsigned(CFrame::kNumPrmCh)) f.m_nOutputChMask[buffer] = 0;
    }
}

// Index of the first decoded set whose mix is present but not embedded, or -1 when there is none.
int CKTLDecXXChEngine::GetStartChSetWithDwnMixCoefNoES() const {
    for (int k = 0; k < m_nNumChSets; ++k) {
        const CKTLDecXXChChSet& s = m_ChSet[k];
        if (!s.m_bSkip && s.m_bDmixPresent && !s.m_bDmixEmbedded) return k;
    }
    return -1;
}

bool CKTLDecXXChEngine::GetEmbeddedSixChDmixCoeffFlag() const {
    for (int k = 0; k < m_nNumChSets; ++k)
        if (!m_ChSet[k].m_bSkip && m_ChSet[k].m_bDmixPresent) return true;
    return false;
}

// Stricter than the coefficient flag above: the mix must also be embedded in the channels before
// the set.
bool CKTLDecXXChEngine::GetEmbeddedSixChDmixFlag() const {
    for (int k = 0; k < m_nNumChSets; ++k)
        if (!m_ChSet[k].m_bSkip && m_ChSet[k].m_bDmixPresent && m_ChSet[k].m_bDmixEmbedded) return true;
    return false;
}

bool CKTLDecXXChEngine::GetESPrimaryScale(unsigned int& scale) const {
    return m_nNumChSets > 0 && m_ChSet[0].GetXXChESPrimaryScale(scale);
}

// Completes the matrix for set 0: row 0 gets the speaker bits of its channels from column 2 on, in
// the same order as the coefficients written beneath them.
bool CKTLDecXXChEngine::GetESDownMixCoefArray(unsigned int (*matrix)[9]) const {
    if (m_nNumChSets == 0 || !m_ChSet[0].m_bCoefConverted) return false;
    const CKTLDecXXChChSet& s0 = m_ChSet[0];
    unsigned int c = 0;
    for (unsigned int b = 0; b < 32 && c < s0.m_nNumCh && c < 7; ++b)
        if ((s0.m_nChMask >> b) & 1u) matrix[0][2 + c++] = 1u << b;
    const CFrame& f = *m_pFrame;
    const unsigned int frameMask = f.DeriveChMask(true) | (f.m_Hdr.nLFF > 0 ? 32u : 0u);
    // The core speaker mask from the header is used only if it names as many speakers as the frame
    // has, with the LFE counted as bit 5. Otherwise the frame's own layout picks the rows.
    const unsigned int target =
        std::popcount(m_nCoreSpkrMask) == std::popcount(frameMask) ? m_nCoreSpkrMask : frameMask;
    return s0.GetXXChESDownMixCoeffArray(matrix, target);
}

void CKTLDecXXChEngine::Reset() {
    for (CKTLDecXXChChSet& s : m_ChSet)
        s.Reset();
    m_nPrevNumSpkrBits = 0;
}

// Cuts the ramps without discarding the current coefficients: until a header stores a base again,
// folding uses constant gains and an embedded mix leads to muting.
void CKTLDecXXChEngine::ResetPrevFrameDownMixCoeffFlag() {
    for (CKTLDecXXChChSet& s : m_ChSet)
        s.m_bPrevFrameStored = false;
}
