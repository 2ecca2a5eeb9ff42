// CFrame::UnpackSubFrame: side information and quantised audio of one core subframe, and
// CFrame::UnpackXChSubFrame, the same fields for the XCh channels (slots 5 and 6) read from the
// XCh position with the core's subsubframe count and without LFE, down-mix or range codes. A soft
// error (a failed look-up) adds 1 to the result and parsing goes on with the value 0; a hard
// error returns 5 at once. Reads past the frame read zeros and make the subframe unusable.
#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "core/CoreCodeTables.h"
#include "core/CoreReport.h"
#include "core/Frame.h"
#include "core/internal/Q23.h"

namespace {

constexpr int kUnusable = 5;

// Scale-factor look-up in a decoder table with its zero entries; false outside it.
bool ScaleLookUp(const int* table, int size, int index, int& value) {
    if (index < 0 || index >= size) {
        value = 0;
        return false;
    }
    value = table[index];
    return true;
}

// Bit b set where v[b] > 0, for b below count (at most 64; v holds 64 values).
uint64_t PositiveMask(const int* v, int count) {
    count = std::clamp(count, 0, 64);
    uint64_t m = 0;
    for (int b = 0; b < count; b += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + b));
        const int lanes = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(x, _mm_setzero_si128())));
        m |= uint64_t(unsigned(lanes)) << b;
    }
    return count == 64 ? m : m & ((uint64_t(1) << count) - 1);
}

// The four 1-bit modes of 4 bits, the most significant first.
alignas(16) constexpr int32_t kFourModes[16][4] = {{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0, 1, 1},
                                                   {0, 1, 0, 0}, {0, 1, 0, 1}, {0, 1, 1, 0}, {0, 1, 1, 1},
                                                   {1, 0, 0, 0}, {1, 0, 0, 1}, {1, 0, 1, 0}, {1, 0, 1, 1},
                                                   {1, 1, 0, 0}, {1, 1, 0, 1}, {1, 1, 1, 0}, {1, 1, 1, 1}};

// One side-information code into v as q->InverseQ reads it; a plain field (every code accepted,
// no delta mode) is read in place.
bool ReadSideCode(CLinearQ* q, CFrameBuffer& reader, int& v) {
    if (q->PlainFields()) {
        v = int(reader.ExtractBits(q->m_nBits));
        return true;
    }
    return q->InverseQ(reader, v);
}

// The side-information codes of one step read through a register bit buffer while they lie
// well inside the frame. A code the buffer may not hold, or one its read leaves to the quantiser
// (a failed read with its message, a code the look-up tables do not resolve), is read from the
// reader as ReadSideCode reads it; Done() hands the position back to the reader, which must come
// before any other read of the reader.
class CSideCodes {
  public:
    explicit CSideCodes(CFrameBuffer& reader) : m_Reader(reader) {}
    bool Read(CLinearQ* q, int& v) {
        const auto span = uint64_t(q->MaxCodeBits());
        if (!m_bActive) m_bActive = m_Bits.Start(m_Reader, span);
        if (m_bActive) {
            if (m_Bits.Fits(span) && q->ReadCode(m_Bits, v)) return true;
            m_Bits.Finish(m_Reader);
            m_bActive = false;
        }
        return ReadSideCode(q, m_Reader, v);
    }
    // Up to n codes of q into v[0..n-1] through the buffer when all n fit in it, as n calls of
    // Read give them up to the first code the buffer's read leaves (not taken); returns the count
    // read, 0 where the n codes may not fit (the caller then reads one code with Read).
    int ReadRun(CLinearQ* q, int* v, int n) {
        const uint64_t span = uint64_t(n) * uint64_t(q->MaxCodeBits());
        if (!m_bActive) m_bActive = m_Bits.Start(m_Reader, span);
        if (!m_bActive || !m_Bits.Fits(span)) return 0;
        int i = 0;
        if (q->m_nBits >= 1 && q->m_nBits <= 32 && q->m_nDeltaMode <= 0) {
            // Linear codes (a Huffman quantiser's width stays 0), each checked against the level
            // count as ReadCodes checks it; the widths of the side information's fields with
            // their width fixed at compile time.
            const auto levels = unsigned(q->m_nLevels > 0 ? q->m_nLevels : 0);
            switch (q->m_nBits) {
            case 4:
                return ReadFields<4>(v, n, levels);
            case 5:
                return ReadFields<5>(v, n, levels);
            case 6:
                return ReadFields<6>(v, n, levels);
            case 7:
                return ReadFields<7>(v, n, levels);
            default:
                break;
            }
        }
        // A book of short codes: eight codes a look-up run at a time, as ReadCodes gives them; a
        // band of eight the run tables leave is read again by ReadCodes from its first code.
        const CHuffmanQ* book = q->TableBook();
        if (book != nullptr && book->ReadsCodeRuns()) {
            while (i + 8 <= n && book->ReadTableBand(m_Bits, v + i))
                i += 8;
            return book->ReadTableCodes(m_Bits, v, i, n);
        }
        return i + q->ReadCodes(m_Bits, v + i, n - i);
    }
    void Done() {
        if (m_bActive) m_Bits.Finish(m_Reader);
        m_bActive = false;
    }

  private:
    // Up to n linear codes of W bits below `levels` into v[0..n-1] (the buffer active and the n
    // codes inside it): as many as the 32 bits of each refill hold, with the buffer's state in
    // locals; stops at the first code at or above `levels`, which is not taken, and returns the
    // count read.
    template <int W> int ReadFields(int* v, int n, unsigned levels) {
        constexpr int kPerRefill = 32 / W;
        const uint32_t* w = m_Bits.w;
        uint64_t buf = m_Bits.buf, next = m_Bits.next;
        int avail = m_Bits.avail;
        int i = 0;
        while (i < n) {
            if (avail < 32) {
                buf |= uint64_t(w[next++]) << (32 - avail);
                avail += 32;
            }
            const int k = std::min(kPerRefill, n - i);
            int j = 0;
            for (; j < k; ++j) {
                const auto c = unsigned(buf >> (64 - W));
                if (c >= levels) break;
                v[i + j] = int(c);
                buf <<= W;
            }
            avail -= W * j;
            i += j;
            if (j < k) break;
        }
        m_Bits.buf = buf;
        m_Bits.next = next;
        m_Bits.avail = avail;
        return i;
    }

    CFrameBuffer& m_Reader;
    CTableBits m_Bits;
    bool m_bActive = false;
};

// How the shared-buffer path reads the 8 codes of one band and subsubframe.
enum class BandRead : uint8_t {
    kSilent, // no allocation: eight zeros, nothing read
    kTable,  // a Huffman book's look-up tables
    kFields, // plain fields of `bits` bits, sign-extended
    kBlock,  // two plain block codes of `bits` bits
    kOther   // anything else: the per-band path
};

// One band of a subframe's audio as every subsubframe reads it.
struct BandPlan {
    BandRead read;
    uint8_t c, b, abits;
    int sel;
    int bits;
    uint64_t span;         // the most bits its 8 codes can take
    const CHuffmanQ* book; // kTable
    const CBlockQ* block;  // kBlock
    int* out;              // the band's samples, nAudio[c][b]
};

// The codes of bands plan[from..count-1] of subsubframe ss from `bits`, as the per-band path
// reads them (values, block-code messages and their error count); stops at the first band that
// path must read (a kind it alone reads, a band that may not fit in the frame, or a code the
// tables do not resolve, `bits` then at that band's start) and returns its index.
int ReadPlannedBands(CTableBits& bits, const BandPlan* plan, int from, int count, int ss, int subframe,
                     int& errors) {
    for (int i = from; i < count; ++i) {
        const BandPlan& p = plan[i];
        int* out = p.out + 8 * ss;
        if (p.read == BandRead::kSilent) {
            for (int k = 0; k < 8; ++k)
                out[k] = 0;
            continue;
        }
        if (p.read == BandRead::kOther || !bits.Fits(p.span)) return i;
        if (p.read == BandRead::kTable) {
            if (!p.book->ReadTableBand(bits, out)) return i;
        } else if (p.read == BandRead::kFields) {
            // A field below 2^bits with its top bit set gets every bit above ORed in: its sign
            // spread.
            bits.SignedFields8(p.bits, out);
        } else {
            const int codes[2] = {int(bits.Field(p.bits)), int(bits.Field(p.bits))};
            for (int half = 0; half < 2; ++half) {
                const int residue = p.block->LookUp(codes[half], out + 4 * half);
                if (residue != 0)
                    errors += CFrame::BlockCodeError(p.abits, p.sel, codes[half], out + 4 * half, residue,
                                                     p.c, p.b, ss, subframe);
            }
        }
    }
    return count;
}

} // namespace

int CFrame::UnpackSubFrame(int subframe) {
    CCoreSubframe& s = m_Sub;
    CFrameBuffer& r = m_FrameBuffer;
    s.nSubSubframes = int(r.ExtractBits(2)) + 1;
    s.nPSC = int(r.ExtractBits(3));
    const int perBand = 8 * s.nSubSubframes + s.nPSC;
    if (perBand > CCoreSubframe::kMaxSamples) return kUnusable; // more samples per band than a subframe holds
    m_nBandSamples = perBand;
    m_nPCMSamples = 32 * perBand;
    if (subframe == 0) {
        s.nFrameSamples = 32 * m_Hdr.nNumBlocks;
        s.nSubframeSamples = s.nFrameSamples / m_Hdr.nNumSubframes;
    }
    return UnpackChannelFields(subframe, true, true);
}

int CFrame::UnpackXChSubFrame(int subframe, KTL_StreamTypes type) {
    CFrameBuffer& r = m_FrameBuffer;
    r.SaveStreamPtrs(KTL_STREAM_CORE);
    r.LoadStreamPtrs(type);
    const int core = m_nNumPrmCh;
    m_Hdr.nFirstCh = 5;
    m_nNumPrmCh = 5 + m_nXChChannels;
    int result = kUnusable;
    // The extension channels sit in slots 5 and 6 behind a five-channel core.
    if (core == 5 && m_nXChChannels >= 1 && m_nXChChannels <= 2)
        result = UnpackChannelFields(subframe, false, false);
    m_Hdr.nFirstCh = 0;
    m_nNumPrmCh = core;
    r.SaveStreamPtrs(type);
    r.LoadStreamPtrs(KTL_STREAM_CORE);
    return result;
}

int CFrame::UnpackChannelFields(int subframe, bool core, bool dsyncText) {
    int errors = 0;
    UnpackPrediction(core);
    errors += UnpackBitAllocation();
    errors += UnpackTransientModes();
    errors += UnpackScales(subframe);
    int result = UnpackJointScales();
    if (result > 4) return result;
    errors += result;
    if (core) {
        UnpackDownMixAndRange();
    } else {
        m_Sub.nSICRC = m_Hdr.nCPF == 1 ? int(m_FrameBuffer.ExtractBits(16)) : 0;
    }
    UnpackHighFreqVQ();
    if (core) {
        result = UnpackLFE();
        if (result > 4) return result;
        errors += result;
    }
    result = UnpackAudio(subframe, dsyncText);
    if (result > 4) return result;
    errors += result;
    if (m_FrameBuffer.ReadPastFrame()) return kUnusable;
    return errors;
}

void CFrame::UnpackPrediction(bool core) {
    CCoreSubframe& s = m_Sub;
    const int first = m_Hdr.nFirstCh;
    bool oneRead = first >= 0 && m_nNumPrmCh <= CCoreSubframe::kMaxCh;
    for (int c = first; c < m_nNumPrmCh && oneRead; ++c)
        oneRead = m_Hdr.nSUBS[c] + 2 >= 1 && m_Hdr.nSUBS[c] + 2 <= 32;
    if (oneRead) {
        // A channel's 1-bit modes as one field of at most 32 bits (the same bits, position and
        // read-past-frame flag as a read per bit), band b at bit bands - 1 - b; the predictor
        // indices then only for the bands whose bit is set, in the same order.
        uint32_t modes[CCoreSubframe::kMaxCh] = {};
        for (int c = first; c < m_nNumPrmCh; ++c) {
            const int bands = m_Hdr.nSUBS[c] + 2;
            const uint32_t m = m_FrameBuffer.ExtractBits(bands);
            // Band b at bit 31 - b: four bands' modes at a time from their 4 bits, then one by one.
            const uint32_t top = m << (32 - bands);
            int b = 0;
            for (; b + 4 <= bands; b += 4)
                std::memcpy(&s.nPMODE[c][b], kFourModes[(top >> (28 - b)) & 15u], sizeof kFourModes[0]);
            for (; b < bands; ++b)
                s.nPMODE[c][b] = int((top >> (31 - b)) & 1u);
            if (m != 0 && core) s.bADPCMUsed = true;
            modes[c] = m;
        }
        for (int c = first; c < m_nNumPrmCh; ++c) {
            const int bands = m_Hdr.nSUBS[c] + 2;
            for (uint32_t m = modes[c]; m != 0;) {
                const int top = 31 - __builtin_clz(m);
                m &= ~(1u << top);
                const int b = bands - 1 - top;
                s.nPVQ[c][b] = int(m_FrameBuffer.ExtractBits(12));
                ADPCMCoeffVQ_LookUp(s.nPVQ[c][b], m_PrmCh[c].m_Subband[b].nADPCMCoeff, 4);
            }
        }
        return;
    }
    for (int c = first; c < m_nNumPrmCh; ++c) {
        const int bands = m_Hdr.nSUBS[c] + 2;
        m_FrameBuffer.ExtractBitsRun(bands, 1, s.nPMODE[c]);
        for (int b = 0; b < bands; ++b)
            if (s.nPMODE[c][b] == 1 && core) s.bADPCMUsed = true;
    }
    for (int c = first; c < m_nNumPrmCh; ++c)
        for (int b = 0; b < m_Hdr.nSUBS[c] + 2; ++b) {
            if (s.nPMODE[c][b] == 0) continue;
            s.nPVQ[c][b] = int(m_FrameBuffer.ExtractBits(12));
            ADPCMCoeffVQ_LookUp(s.nPVQ[c][b], m_PrmCh[c].m_Subband[b].nADPCMCoeff, 4);
        }
}

int CFrame::UnpackBitAllocation() {
    CCoreSubframe& s = m_Sub;
    int errors = 0;
    CSideCodes side(m_FrameBuffer);
    for (int c = m_Hdr.nFirstCh; c < m_nNumPrmCh; ++c) {
        CLinearQ* q = m_Tables.m_BitAllocQ.At(m_Hdr.nBHUFF[c]);
        const int bands = m_Hdr.nVQSUB[c] + 1;
        // Runs of codes that read without a message, then one code on its own.
        for (int b = 0; b < bands; ++b) {
            b += side.ReadRun(q, s.nABITS[c] + b, bands - b);
            if (b >= bands) break;
            if (!side.Read(q, s.nABITS[c][b])) {
                corereport::Say("ERROR: ABITS quantizer look-up failure --- BHUFF=%d\n", m_Hdr.nBHUFF[c]);
                ++errors;
            }
        }
        // A band past the allocated ones carries nothing.
        for (int b = m_Hdr.nVQSUB[c] + 1; b < CCoreSubframe::kBands; ++b)
            s.nABITS[c][b] = 0;
    }
    side.Done();
    // Only the channels read here: an extension's read must not clear the core's modes, which
    // its dequantisation still needs.
    for (int c = m_Hdr.nFirstCh; c < std::min(m_nNumPrmCh, int(CCoreSubframe::kMaxCh)); ++c)
        for (int b = 0; b < 32; ++b)
            s.nTMODE[c][b] = 0;
    return errors;
}

int CFrame::UnpackTransientModes() {
    CCoreSubframe& s = m_Sub;
    if (s.nSubSubframes <= 1) return 0;
    int errors = 0;
    CSideCodes side(m_FrameBuffer);
    for (int c = m_Hdr.nFirstCh; c < m_nNumPrmCh; ++c) {
        CLinearQ* q = m_Tables.m_TModeQ.At(m_Hdr.nTHUFF[c]);
        // The codes of the allocated bands in band order: runs that read without a message, then
        // one code on its own; then each band its mode.
        const uint64_t allocated = PositiveMask(s.nABITS[c], m_Hdr.nVQSUB[c] + 1);
        const int n = std::popcount(allocated);
        int modes[CCoreSubframe::kBands];
        for (int j = 0; j < n; ++j) {
            j += side.ReadRun(q, modes + j, n - j);
            if (j >= n) break;
            if (!side.Read(q, modes[j])) {
                corereport::Say("TMODE: inverse quantization error --- quantizer = %d\n", m_Hdr.nTHUFF[c]);
                ++errors;
            }
        }
        int t = 0;
        for (uint64_t m = allocated; m != 0; m &= m - 1)
            s.nTMODE[c][std::countr_zero(m)] = modes[t++];
    }
    side.Done();
    return errors;
}

int CFrame::UnpackScales(int subframe) {
    CCoreSubframe& s = m_Sub;
    int errors = 0;
    CSideCodes side(m_FrameBuffer);
    for (int c = m_Hdr.nFirstCh; c < m_nNumPrmCh; ++c) {
        for (int b = 0; b < 32; ++b)
            s.nScale[c][b][0] = s.nScale[c][b][1] = 0;
        const int shuff = m_Hdr.nSHUFF[c];
        const int* table = shuff == 6 ? kCoreDecScaleFactor7Bit : kCoreDecScaleFactor6Bit;
        const int size = shuff == 6 ? 128 : 64;
        CLinearQ* q = m_Tables.m_ScaleQ.At(shuff);
        q->ClearDeltaSum();
        // Each scale in the order of the stream as 2 b + k (band b, which of its two scales k):
        // the allocated bands, the second scale after the first where the band has a transient,
        // then the VQ bands (those above VQSUB).
        const int allocatedEnd = m_Hdr.nVQSUB[c] + 1;
        const uint64_t allocated = PositiveMask(s.nABITS[c], allocatedEnd);
        const uint64_t second = allocated & PositiveMask(s.nTMODE[c], allocatedEnd);
        uint8_t slots[3 * CCoreSubframe::kBands];
        int n = 0;
        for (uint64_t m = allocated; m != 0; m &= m - 1) {
            const int b = std::countr_zero(m);
            slots[n] = uint8_t(2 * b);
            slots[n + 1] = uint8_t(2 * b + 1);
            n += 1 + int((second >> b) & 1);
        }
        for (int b = std::max(allocatedEnd, 0); b < m_Hdr.nSUBS[c] + 2; ++b)
            slots[n++] = uint8_t(2 * b);
        int* scales = &s.nScale[c][0][0];
        auto lookUp = [&](int slot, int index) {
            if (unsigned(index) < unsigned(size)) {
                scales[slot] = table[index];
                return;
            }
            scales[slot] = 0;
            const int b = slot >> 1, k = slot & 1;
            corereport::Say("SCALES: RMS lookup failure --- SHUFF=%d\n", shuff);
            if (b >= allocatedEnd)
                corereport::Say("\tSubframe = %d Channel = %d Subband = %d (VQ)\n", subframe, c, b);
            else
                corereport::Say("\tSubframe = %d Channel = %d Subband = %d Scale #%d\n", subframe, c, b,
                                k + 1);
            ++errors;
        };
        // Runs of codes that read without a message (their look-ups then in order), then one
        // code on its own.
        int indices[3 * CCoreSubframe::kBands];
        for (int j = 0; j < n; ++j) {
            const int run = side.ReadRun(q, indices + j, n - j);
            for (int t = j; t < j + run; ++t)
                lookUp(slots[t], indices[t]);
            j += run;
            if (j >= n) break;
            int index = 0;
            if (!side.Read(q, index)) {
                corereport::Say(slots[j] >= 2 * allocatedEnd
                                    ? "SCALES: quantizer look-up failure --- SHUFF=%d (VQ)\n"
                                    : "SCALES: quantizer look-up failure --- SHUFF=%d\n",
                                shuff);
                ++errors;
            }
            lookUp(slots[j], index);
        }
    }
    side.Done();
    return errors;
}

int CFrame::UnpackJointScales() {
    CCoreSubframe& s = m_Sub;
    for (int c = m_Hdr.nFirstCh; c < m_nNumPrmCh; ++c) {
        if (m_Hdr.nJOINX[c] <= 0) continue;
        s.nJOIN_SHUFF[c] = int(m_FrameBuffer.ExtractBits(3));
        if (s.nJOIN_SHUFF[c] == 7) return kUnusable;
    }
    int errors = 0;
    for (int c = m_Hdr.nFirstCh; c < m_nNumPrmCh; ++c) {
        if (m_Hdr.nJOINX[c] <= 0) continue;
        const int source = m_Hdr.nJOINX[c] - 1;
        CLinearQ* q = m_Tables.m_ScaleQ.At(s.nJOIN_SHUFF[c]);
        for (int b = m_Hdr.nSUBS[c] + 2; b < m_Hdr.nSUBS[source] + 2; ++b) {
            q->ClearDeltaSum();
            int index = 0;
            if (!q->InverseQ(m_FrameBuffer, index)) {
                corereport::Say("JOIN_SCALES: quantizer look-up failure --- JOIN_SHUFF=%d\n",
                                s.nJOIN_SHUFF[c]);
                ++errors;
            }
            index += 64;
            if (index < 0 || index >= kCoreJointScaleInit.nSize) {
                corereport::Say("JScale: Joint scale lookup failure --- Index=%d\n", index);
                s.nJointScale[c][b] = 0;
                ++errors;
            } else {
                s.nJointScale[c][b] = int(kCoreJointScaleInit.dValues[index]);
            }
        }
    }
    return errors;
}

void CFrame::UnpackDownMixAndRange() {
    CCoreSubframe& s = m_Sub;
    if (m_Hdr.nDMIX == 1 && m_nNumPrmCh > 2)
        for (int c = 0; c < m_nNumPrmCh; ++c) {
            s.nDmixCode[c][0] = int(m_FrameBuffer.ExtractBits(7));
            s.nDmixCode[c][1] = int(m_FrameBuffer.ExtractBits(7));
        }
    if (m_Hdr.nDYNF == 1) s.fDynRange = float(kCoreDynamicRangeGain[m_FrameBuffer.ExtractBits(8)]);
    s.nSICRC = m_Hdr.nCPF == 1 ? int(m_FrameBuffer.ExtractBits(16)) : 0;
}

void CFrame::UnpackHighFreqVQ() {
    CCoreSubframe& s = m_Sub;
    const int n = 8 * s.nSubSubframes;
    for (int c = m_Hdr.nFirstCh; c < m_nNumPrmCh; ++c)
        for (int b = m_Hdr.nVQSUB[c] + 1; b < m_Hdr.nSUBS[c] + 2; ++b) {
            s.nHFREQ[c][b] = int(m_FrameBuffer.ExtractBits(kCoreHighFreqVQIndexBits));
            HFreqVQ_LookUp(s.nHFREQ[c][b], s.nVQSample[c][b], n);
        }
}

int CFrame::UnpackLFE() {
    CCoreSubframe& s = m_Sub;
    m_LFECh.m_nNumSamples = 0;
    if (m_Hdr.nLFF == 0) return 0;
    if (m_Hdr.nLFF == 3) return kUnusable; // no such LFE decimation
    const int n = m_Hdr.nLFF * s.nSubSubframes * 2;
    for (int i = 0; i < n; ++i)
        s.nLFECode[i] = int(static_cast<int8_t>(m_FrameBuffer.ExtractBits(kCoreLFESampleBits)));
    s.nLFEScaleIndex = int(m_FrameBuffer.ExtractBits(8));
    int errors = 0;
    int rms = 0;
    if (!ScaleLookUp(kCoreDecScaleFactor7Bit, 128, s.nLFEScaleIndex, rms)) {
        corereport::Say("LFE: RMS lookup failure (index=%d, returned value=%d)\n", s.nLFEScaleIndex, 0);
        ++errors;
    }
    const int64_t f = LFEScaleFactor(rms);
    for (int i = 0; i < n; ++i)
        m_LFECh.m_nSamples[8 + i] = ktl_q23::Clamp((f * s.nLFECode[i]) >> 4);
    m_LFECh.m_nNumSamples = n;
    return errors;
}

int CFrame::LFEScaleFactor(int rms) {
    return int((int64_t(rms) * 4697620 + (int64_t(1) << 22)) >> 23); // 0.56 in Q23
}

int CFrame::UnpackAudio(int subframe, bool dsyncText) {
    CCoreSubframe& s = m_Sub;
    // Every subsubframe reads the bands of the subframe alike: how is decided once here.
    constexpr int kPlanBands = 32; // VQSUB is a 5-bit field
    BandPlan plan[CCoreSubframe::kMaxCh * kPlanBands];
    bool planned = m_nNumPrmCh <= CCoreSubframe::kMaxCh;
    for (int c = m_Hdr.nFirstCh; c < m_nNumPrmCh && planned; ++c)
        planned = m_Hdr.nVQSUB[c] >= 0 && m_Hdr.nVQSUB[c] < kPlanBands;
    // How a band of channel c with allocation abits (1 .. kAudioGroups) is read.
    auto bandRead = [&](int c, int abits) {
        BandPlan p{BandRead::kOther, uint8_t(c), 0, 0, 0, 0, 0, nullptr, nullptr, nullptr};
        const CQGroup& group = m_Tables.m_AudioQ[abits - 1];
        const int sel = m_Hdr.nSEL[c][abits - 1];
        const CLinearQ* q = group.At(sel);
        if (q == nullptr) return p;
        p.abits = uint8_t(abits);
        p.sel = sel;
        if (sel != group.Count() - 1) {
            p.book = q->TableBook();
            if (p.book == nullptr) return p;
            p.read = BandRead::kTable;
            p.span = 8 * uint64_t(p.book->m_nMaxLength);
        } else if (q->PlainFields()) {
            p.bits = q->m_nBits;
            if (abits > CCoreDecTables::kBlockCoded) {
                p.read = BandRead::kFields;
                p.span = 8 * uint64_t(p.bits);
            } else {
                p.read = BandRead::kBlock;
                p.span = 2 * uint64_t(p.bits);
                p.block = &m_Tables.m_BlockQ[abits - 1];
            }
        }
        return p;
    };
    int count = 0;
    for (int c = m_Hdr.nFirstCh; c < m_nNumPrmCh && planned; ++c) {
        // A channel's bands of the same allocation are read alike: each way worked out once.
        // Every way worked out before the bands copy them, so that no copy waits on the stores
        // that have just made its way.
        BandPlan byAbits[CCoreDecTables::kAudioGroups + 1];
        static_assert(CCoreDecTables::kAudioGroups < 32);
        uint32_t used = 0; // bit a: a band of allocation a
        for (int b = 0; b < m_Hdr.nVQSUB[c] + 1; ++b) {
            const int abits = s.nABITS[c][b];
            if (abits > 0 && abits <= CCoreDecTables::kAudioGroups) used |= 1u << abits;
        }
        for (uint32_t m = used; m != 0; m &= m - 1) {
            const int abits = std::countr_zero(m);
            byAbits[abits] = bandRead(c, abits);
        }
        for (int b = 0; b < m_Hdr.nVQSUB[c] + 1; ++b) {
            BandPlan& p = plan[count++];
            const int abits = s.nABITS[c][b];
            if (abits <= 0 || abits > CCoreDecTables::kAudioGroups) {
                // No allocation: silent; past the groups: the per-band path.
                p = BandPlan{BandRead::kOther, uint8_t(c), uint8_t(b),    0, 0, 0, 0,
                             nullptr,          nullptr,    s.nAudio[c][b]};
                if (abits <= 0) p.read = BandRead::kSilent;
                continue;
            }
            p = byAbits[abits];
            p.b = uint8_t(b);
            p.out = s.nAudio[c][b];
        }
    }
    int errors = 0;
    for (int ss = 0; ss < s.nSubSubframes; ++ss) {
        if (planned) {
            // Runs of bands share one register bit buffer; a band it leaves is read on its own.
            for (int i = 0; i < count;) {
                CTableBits bits;
                if (bits.Start(m_FrameBuffer, 0)) {
                    i = ReadPlannedBands(bits, plan, i, count, ss, subframe, errors);
                    bits.Finish(m_FrameBuffer);
                }
                if (i < count) {
                    errors += UnpackBandSamples(plan[i].c, plan[i].b, ss, subframe);
                    ++i;
                }
            }
        } else {
            for (int c = m_Hdr.nFirstCh; c < m_nNumPrmCh; ++c)
                for (int b = 0; b < m_Hdr.nVQSUB[c] + 1; ++b)
                    errors += UnpackBandSamples(c, b, ss, subframe);
        }
        if (ss == s.nSubSubframes - 1 || m_Hdr.nASPF == 1) {
            s.nDSYNC = int(m_FrameBuffer.ExtractBits(16));
            if (s.nDSYNC != 0xFFFF) {
                if (!dsyncText) return kUnusable; // XCh's bad DSYNC fails it without a message
                corereport::Say("Wrong DSYNC %x detected at end of subframe %d subsubframe %d\n\n",
                                unsigned(s.nDSYNC), subframe, ss);
                return kUnusable;
            }
        }
    }
    return errors;
}

int CFrame::UnpackBandSamples(int c, int b, int ss, int subframe) {
    CCoreSubframe& s = m_Sub;
    int* out = s.nAudio[c][b] + 8 * ss;
    const int abits = s.nABITS[c][b];
    for (int i = 0; i < 8; ++i)
        out[i] = 0;
    if (abits <= 0) return 0;
    return UnpackQuantCodes(m_FrameBuffer, abits, m_Hdr.nSEL[c][abits - 1], out, c, b, ss, subframe);
}

int CFrame::UnpackQuantCodes(CFrameBuffer& reader, int abits, int sel, int* out, int c, int b, int ss,
                             int subframe) {
    if (abits < 1 || abits > CCoreDecTables::kAudioGroups) return 1;
    const CQGroup& group = m_Tables.m_AudioQ[abits - 1];
    CLinearQ* q = group.At(sel);
    if (q == nullptr) return 1; // a selector outside the group: the band stays silent
    const bool last = sel == group.Count() - 1;
    // A failed audio read leaves its samples 0; in stream-verify mode it counts as an error, so
    // that verification never passes a frame whose audio could not be read.
    const int readFailure = GetDecodeMode(DECMODE_STREAM_VERIFY) ? 1 : 0;
    int errors = 0;
    if (last && q->PlainFields()) {
        // Plain fields (the groups' last members): read in place, no failure possible.
        const int bits = q->m_nBits;
        if (abits > CCoreDecTables::kBlockCoded) {
            reader.ExtractBitsRun(8, bits, out);
            for (int i = 0; i < 8; ++i)
                out[i] = q->SignExtension(out[i]);
            return 0;
        }
        const CBlockQ& block = m_Tables.m_BlockQ[abits - 1];
        int codes[2];
        reader.ExtractBitsRun(2, bits, codes);
        for (int half = 0; half < 2; ++half) {
            const int code = codes[half];
            const int residue = block.LookUp(code, out + 4 * half);
            if (residue != 0)
                errors += BlockCodeError(abits, sel, code, out + 4 * half, residue, c, b, ss, subframe);
        }
        return errors;
    }
    // One call per run of good codes; a failed read leaves its code 0 and is reported by kind.
    auto readRuns = [&](const char* kind) {
        int i = q->InverseQRun(reader, out, 8);
        while (i < 8) {
            corereport::Say("AUDIO: %s quantizer (%d,%d) failed --- code=%d.\n", kind, abits, sel, out[i]);
            errors += readFailure;
            ++i;
            i += q->InverseQRun(reader, out + i, 8 - i);
        }
    };
    if (last && abits > CCoreDecTables::kBlockCoded) {
        readRuns("Linear");
        for (int i = 0; i < 8; ++i)
            out[i] = q->SignExtension(out[i]);
        return errors;
    }
    if (last) {
        for (int half = 0; half < 2; ++half) {
            int code = 0;
            if (!q->InverseQ(reader, code)) {
                corereport::Say("AUDIO: Can't get block code (%d,%d)", abits, sel);
                errors += readFailure;
                continue;
            }
            int* v = out + 4 * half;
            const int residue = m_Tables.m_BlockQ[abits - 1].LookUp(code, v);
            if (residue != 0) errors += BlockCodeError(abits, sel, code, v, residue, c, b, ss, subframe);
        }
        return errors;
    }
    readRuns("Huffman");
    return errors;
}

int CFrame::BlockCodeError(int abits, int sel, int code, const int* v, int residue, int c, int b, int ss,
                           int subframe) {
    corereport::Say("AUDIO: Block code error");
    corereport::Say("\tChannel=%d, suframe=%d, subsubframe=%d, subband=%d\n", c, subframe, ss, b);
    corereport::Say("\tABITS=%d, SEL=%d, nCode=%d\n", abits, sel, code);
    corereport::Say("\tDecoded audio samples = ");
    for (int i = 0; i < 4; ++i)
        corereport::Say("%d, ", v[i]);
    corereport::Say("\n\tResidue = %d\n", residue);
    return 1;
}
