// The XBR extension decoder: header with its CRC, channel-set headers, subframe data (bit
// allocation, scale factors, block and linear codes, DSYNC) and the residuals added to the
// core's or X96's subband samples.
#include "core/internal/XBRDecoder.h"

#include <algorithm>
#include <cstdio>

#include "core/CoreCodeTables.h"
#include "core/CoreReport.h"
#include "core/Frame.h"
#include "streamformat/CmpCh.h"
#include "streamformat/ScalarTable.h"

namespace {

// Failures in the XBR methods below return this value; there is no count of tolerated errors as in
// X96.
constexpr int kUnusable = 5;

// Sign extension of a bits-wide two's complement code.
int32_t SignExtend(uint32_t code, int bits) {
    // Flipping the sign bit and subtracting it again maps the upper half of the codes to negative
    // numbers: with 3 bits, code 5 becomes 1 - 4 = -3. The width must be at least 1.
    const uint32_t sign = 1u << (bits - 1);
    return int32_t((code ^ sign) - sign);
}

// CRC-16 over bytes [first, end) of big-endian words.
int CrcOfBytes(const uint32_t* words, int first, int end) {
    // The bytes are shifted out of the words, highest first, so the result does not depend on the
    // host's byte order. The range is not checked here; the caller must keep it inside the words.
    std::vector<unsigned char> bytes;
    for (int i = first; i < end; ++i)
        bytes.push_back((unsigned char)(words[i / 4] >> (24 - 8 * (i % 4))));
    return crc16(bytes.data(), int(bytes.size()));
}

} // namespace

// ---- channel set ----

void CKTLDecXBRChSet::SetDecBuffer(uint32_t* words, int count) {
    m_Reader.SetReadBuffer(words, count);
}

// Takes over the other reader's buffer, position and limit but starts with a clear overrun flag;
// reading here does not move the other reader.
void CKTLDecXBRChSet::SetDecBuffer(const CKTLDecFrameBuffer* reader) {
    m_Reader.m_pnReadBuf = reader->m_pnReadBuf;
    m_Reader.m_nBitPos = reader->m_nBitPos;
    m_Reader.m_nReadLimitBits = reader->m_nReadLimitBits;
    m_Reader.m_bReadOverrun = false;
}

// The arrays grow when the set has more channels than they hold and are not shrunk. New entries
// are zero, and keep decides whether the old ones are carried over.
void CKTLDecXBRChSet::ReallocDataArrays(bool keep) {
    if (m_nNumCh != 0 && m_nCapacity >= m_nNumCh) return;
    const size_t n = size_t(std::max(m_nNumCh, 0));
    const auto regrow = [&](auto& a) {
        using V = typename std::decay_t<decltype(a)>::value_type;
        std::decay_t<decltype(a)> b(n, V{});
        if (keep) std::copy_n(a.begin(), std::min(a.size(), n), b.begin());
        a.swap(b);
    };
    regrow(m_Scale);
    regrow(m_BitAlloc);
    regrow(m_Codes);
    m_nCapacity = m_nNumCh;
}

int CKTLDecXBRChSet::UnpackXBRChSetHeader(CKTLDecFrameBuffer* reader, unsigned int firstChannel) {
    m_nNumCh = int(reader->ExtractBits(3)) + 1;
    // The field width is 5 to 8 bits, so a count can reach 256 although the arrays stop at 64;
    // hence the check in the loop.
    const int width = int(reader->ExtractBits(2)) + 5;
    ReallocDataArrays(false);
    // Band counts are kept per channel of the frame: only a set inside its eight channels has
    // room for them (a set past them is never decoded).
    const bool fits = firstChannel + unsigned(m_nNumCh) <= unsigned(CKTLDecXBREngine::kMaxCh);
    int result = 0;
    for (int c = 0; c < m_nNumCh; ++c) {
        const int bands = int(reader->ExtractBits(width)) + 1;
        if (bands > kMaxBands)
            result = kUnusable; // the arrays hold 64 bands
        else if (fits)
            m_pEngine->m_nXBRBands[firstChannel + unsigned(c)] = bands;
    }
    return result;
}

// Reads one subframe of this set into m_BitAlloc, m_Scale and m_Codes, where
// AssembleXBRChSetSubbands picks them up. The set's own reader continues where the previous
// subframe ended, so subframes must be read in order.
int CKTLDecXBRChSet::UnpackXBRChSetSubframe(int subframe, int frame, int firstChannel) {
    CFrame& f = *m_pFrame;
    CKTLDecFrameBuffer& r = m_Reader;
    const int n = m_nNumCh;
    const int* bands = m_pEngine->m_nXBRBands + firstChannel;
    const int subSubframes = std::clamp(f.m_Sub.nSubSubframes, 1, kMaxSamples / 8);
    int allocBits[CKTLDecXBREngine::kMaxCh];
    // Allocation fields are 2 to 5 bits wide, which limits an allocation to 31.
    for (int c = 0; c < n; ++c)
        allocBits[c] = int(r.ExtractBits(2)) + 2;
    for (int c = 0; c < n; ++c)
        for (int b = 0; b < bands[c]; ++b)
            m_BitAlloc[size_t(c)][size_t(b)] = uint8_t(r.ExtractBits(allocBits[c]));
    int scaleBits[CKTLDecXBREngine::kMaxCh];
    for (int c = 0; c < n; ++c) {
        scaleBits[c] = int(r.ExtractBits(3));
        if (scaleBits[c] == 0) return kUnusable;
    }
    for (int c = 0; c < n; ++c) {
        const int ch = firstChannel + c;
        // The scale table follows the core's nSHUFF for the channel, while the width of the index
        // comes from XBR. The two are independent, so each index is checked against the table's
        // size.
        const bool sevenBit = f.m_Hdr.nSHUFF[ch] == 6;
        const int* table = sevenBit ? kCoreDecScaleFactor7Bit : kCoreDecScaleFactor6Bit;
        const int size = sevenBit ? ScaleFactor7BitInit.nSize : kCoreScaleFactor6BitInit.nSize;
        for (int b = 0; b < bands[c]; ++b) {
            std::array<int32_t, 2>& scale = m_Scale[size_t(c)][size_t(b)];
            scale = {0, 0};
            if (m_BitAlloc[size_t(c)][size_t(b)] == 0) continue;
            // A second scale is transmitted only if the XBR header announces transients and the
            // core has one in this band. The assembly must apply a matching test.
            const bool second = m_pEngine->m_bTransient && f.m_Sub.nTMODE[ch][b] > 0;
            for (int k = 0; k < (second ? 2 : 1); ++k) {
                const int index = int(r.ExtractBits(scaleBits[c]));
                if (index >= size) {
                    corereport::Say("XBR SCALES: RMS lookup failure in:");
                    corereport::Say("\tFrame = %d, Subframe = %d, Channel = %d, Subband = %d, Scale %d.\n",
                                    frame, subframe, ch, b, k + 1);
                    return kUnusable;
                }
                scale[size_t(k)] = table[index];
            }
        }
    }
    // Bands without allocation are passed over below, so their codes must be zero here for them to
    // add nothing.
    for (int c = 0; c < n; ++c)
        m_Codes[size_t(c)].fill(0);
    for (int ss = 0; ss < subSubframes; ++ss) {
        for (int c = 0; c < n; ++c)
            for (int b = 0; b < bands[c]; ++b) {
                const int alloc = m_BitAlloc[size_t(c)][size_t(b)];
                // A channel's codes lie band after band, kMaxSamples apart, with eight per
                // subsubframe: subsubframe 2 of a band starts at its sample 16.
                int32_t* out = m_Codes[size_t(c)].data() + b * kMaxSamples + 8 * ss;
                if (alloc == 0) continue;
                // From allocation 8 on, samples are plain signed numbers of alloc - 3 bits: 5 bits
                // at 8 and 28 bits at 31.
                if (alloc >= 8) {
                    for (int i = 0; i < 8; ++i)
                        out[i] = SignExtend(r.ExtractBits(alloc - 3), alloc - 3);
                    continue;
                }
                // Allocations 1 to 7 pack four samples into one block code, so two codes make up
                // the eight samples.
                const int codeBits = kCoreBlockCodeInit[alloc - 1].nCodeBits;
                for (int half = 0; half < 2; ++half) {
                    const int code = int(r.ExtractBits(codeBits));
                    if (f.m_Tables.m_BlockQ[alloc - 1].LookUp(code, out + 4 * half) != 0) {
                        corereport::Say("XBR AUDIO: Block code error");
                        corereport::Say("\tChannel=%d, suframe=%d, subsubframe=%d, subband=%d\n",
                                        firstChannel + c, subframe, ss, b);
                        return kUnusable;
                    }
                }
            }
        // The sync word shows whether the reader is still in step. It follows the last
        // subsubframe, or each one if nASPF is 1.
        if (ss == subSubframes - 1 || f.m_Hdr.nASPF == 1) {
            const unsigned dsync = r.ExtractBits(16);
            if (dsync != 0xFFFF) {
                corereport::Say("Wrong XBR_DSYNC %x detected at end of subframe %d subsubframe %d\n\n", dsync,
                                subframe, ss);
                return kUnusable;
            }
        }
    }
    return r.m_bReadOverrun ? kUnusable : 0;
}

// Adds the scaled residuals to samples already in place, so the core or X96 assembly of the
// subframe must come first, and a second call would add them twice. More than 32 bands selects the
// X96 arrays, otherwise the core's.
void CKTLDecXBRChSet::AssembleXBRChSetSubbands(unsigned int bands, int firstChannel) {
    CFrame& f = *m_pFrame;
    const bool x96 = bands > 32;
    const int samples = std::clamp(f.m_nBandSamples, 0, kMaxSamples);
    for (int c = 0; c < m_nNumCh; ++c) {
        const int ch = firstChannel + c;
        const int top = std::min(int(bands), m_pEngine->m_nXBRBands[ch]);
        for (int b = 0; b < top; ++b) {
            int32_t* target = x96 ? m_pEngine->X96Samples(ch, b) : f.m_PrmCh[ch].m_Subband[b].nCore + 4;
            // Without X96 channels there is nothing to refine, and the band is left out.
            if (target == nullptr) continue;
            const int alloc = m_BitAlloc[size_t(c)][size_t(b)];
            int step = 0;
            if (!CCoreDecTables::StepSize(alloc, true, step))
                corereport::Say("ERROR: StepSize lookup failure --- ABITS=%d", alloc);
            const int tmode = f.m_Sub.nTMODE[ch][b];
            // The first scale applies up to the transient and the second after it: with tmode 2,
            // samples 0 to 15 take the first. Without a transient the split lies at the end, so
            // the first scale covers all samples.
            const int split = m_pEngine->m_bTransient && tmode != 0 ? 8 * tmode : samples;
            const int32_t* codes = m_Codes[size_t(c)].data() + b * kMaxSamples;
            const std::array<int32_t, 2>& scale = m_Scale[size_t(c)][size_t(b)];
            // The core's dequantisation with a unit adjustment: the 64-bit product of step and
            // scale normalised to 23 bits, rounded, saturated to 24 bits.
            for (int i = 0; i < samples; ++i)
                target[i] += CFrame::Dequantize(codes[i], scale[i < split ? 0 : 1], 1 << 22, step);
        }
    }
}

// ---- engine ----

CKTLDecXBREngine::CKTLDecXBREngine(CFrame* frame) : m_pFrame(frame) {
    // The engine owns the sets and deletes them in its destructor. They exist for its whole life,
    // whatever number a header uses.
    for (CKTLDecXBRChSet*& set : m_pChSet)
        set = new CKTLDecXBRChSet(this, frame);
}

CKTLDecXBREngine::~CKTLDecXBREngine() {
    for (CKTLDecXBRChSet*& set : m_pChSet) {
        delete set;
        set = nullptr;
    }
}

// The sets keep their own frame pointer, so it must be changed together with the engine's.
void CKTLDecXBREngine::SetCoreDec(CFrame* frame) {
    m_pFrame = frame;
    for (CKTLDecXBRChSet* set : m_pChSet)
        set->m_pFrame = frame;
}

// Only the pointer is kept, so the words must stay valid while headers and subframes are read.
// Null gives a count of zero, which UnpackHeaderXBR refuses.
void CKTLDecXBREngine::SetComponentWords(uint32_t* words, int count) {
    m_pnStart = words;
    m_nWords = words != nullptr ? std::max(count, 0) : 0;
}

int32_t* CKTLDecXBREngine::X96Samples(int ch, int band) const {
    if (m_pX96Ch == nullptr || ch < 0 || ch >= kMaxCh || band < 0 || band >= 64) return nullptr;
    return m_pX96Ch[ch].m_Subband[band].nX96 + 4;
}

// Reads the common header and all set headers with one reader, then gives each set to be decoded a
// reader limited to its own data.
int CKTLDecXBREngine::UnpackHeaderXBR(int) {
    // The count stays zero until the header has been accepted, so after a failure DecodedChSets
    // returns 0 and the subframe calls do nothing.
    m_nNumChSets = 0;
    if (m_pnStart == nullptr || m_nWords < 1) return kUnusable;
    CKTLDecFrameBuffer& r = m_Reader;
    r.SetReadBuffer(m_pnStart, m_nWords);
    const int64_t componentBytes = int64_t(m_nWords) * 4;
    if (r.ExtractBits(32) != kSync) return kUnusable;
    m_nHeaderBytes = int(r.ExtractBits(6)) + 1;
    // The size is tested first because CrcOfBytes does no range check of its own. The CRC starts
    // behind the four sync bytes.
    if (m_nHeaderBytes <= 3 || m_nHeaderBytes > componentBytes ||
        CrcOfBytes(m_pnStart, 4, m_nHeaderBytes) != 0) {
        corereport::Say("Error with XBR header CRC!\n");
        return kUnusable;
    }
    const int sets = int(r.ExtractBits(2)) + 1;
    for (int s = 0; s < sets; ++s)
        m_nChSetBytes[size_t(s)] = int(r.ExtractBits(14)) + 1;
    m_bTransient = r.ExtractBits(1) != 0;
    unsigned first = 0;
    for (int s = 0; s < sets; ++s) {
        if (m_pChSet[s]->UnpackXBRChSetHeader(&r, first) != 0) return kUnusable;
        first += unsigned(m_pChSet[s]->m_nNumCh);
    }
    // The fields must lie inside the header the size field gives.
    if (r.m_bReadOverrun || r.m_nBitPos > 8 * m_nHeaderBytes) return kUnusable;
    // Must be set before the calls that follow: ManageNumChSetDecode and GetChSetOffset both
    // depend on it.
    m_nNumChSets = sets;
    ManageNumChSetDecode();
    for (int s = 0; s < sets; ++s) {
        CKTLDecXBRChSet& set = *m_pChSet[s];
        if (set.m_bSkip) continue;
        unsigned offset = 0;
        if (!GetChSetOffset(unsigned(s), offset) ||
            int64_t(offset) + m_nChSetBytes[size_t(s)] > componentBytes) {
            m_nNumChSets = 0;
            return kUnusable;
        }
        // The set's reader sees its own bytes only.
        set.SetDecBuffer(m_pnStart, m_nWords);
        set.m_Reader.m_nBitPos = int32_t(8 * offset);
        // The limit is an absolute bit position: a set of 100 bytes at offset 40 is read from bit
        // 320 up to bit 1120.
        set.m_Reader.m_nReadLimitBits = int32_t(8 * (int64_t(offset) + m_nChSetBytes[size_t(s)]));
    }
    return 0;
}

bool CKTLDecXBREngine::GetChSetOffset(unsigned int set, unsigned int& bytes) const {
    if (set >= unsigned(m_nNumChSets)) return false;
    bytes = unsigned(m_nHeaderBytes);
    for (unsigned s = 0; s < set; ++s)
        bytes += unsigned(m_nChSetBytes[s]);
    return true;
}

// Channels add up over the sets, with one more for nLFF above 0, and sets that go past the limit
// are skipped. A negative m_nXXChSetsDecoded lifts the XXCH restriction; a value of 1 admits sets
// 0 and 1.
void CKTLDecXBREngine::ManageNumChSetDecode() {
    int channels = m_pFrame->m_Hdr.nLFF > 0 ? 1 : 0;
    for (int s = 0; s < kMaxChSets; ++s) {
        channels += s < m_nNumChSets ? m_pChSet[s]->m_nNumCh : 0;
        // XBR sets beyond the core's and the decoded XXCH sets' have no channels to refine.
        const bool beyondXXCh = m_nXXChSetsDecoded >= 0 && s >= m_nXXChSetsDecoded + 1;
        m_pChSet[s]->m_bSkip = s >= m_nNumChSets || channels > kMaxCh || beyondXXCh;
    }
}

// Counting up to the first skipped set is enough, because every reason for skipping a set also
// holds for those behind it.
int CKTLDecXBREngine::DecodedChSets() const {
    int n = 0;
    while (n < m_nNumChSets && !m_pChSet[n]->m_bSkip)
        ++n;
    return n;
}

// A failed set does not stop the others, since each has its own reader. The results are added, so
// the sum can exceed kUnusable and zero alone means success.
int CKTLDecXBREngine::UnpackXBRSubframe(int subframe, int frame) {
    int result = 0;
    int first = 0;
    for (int s = 0; s < DecodedChSets(); ++s) {
        result += m_pChSet[s]->UnpackXBRChSetSubframe(subframe, frame, first);
        first += m_pChSet[s]->m_nNumCh;
    }
    return result;
}

// Walks the sets in the same order as UnpackXBRSubframe, so that first gives each set the channels
// it was read for.
void CKTLDecXBREngine::AssembleXBRSubbands(unsigned int bands) {
    int first = 0;
    for (int s = 0; s < DecodedChSets(); ++s) {
        m_pChSet[s]->AssembleXBRChSetSubbands(bands, first);
        first += m_pChSet[s]->m_nNumCh;
    }
}
