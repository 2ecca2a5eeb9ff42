// CKTLDecX96kEngine and CKTLDecX96kChSet: the X96 header in its two forms, the channel-set
// headers, each subframe's side information, vectors, noise and quantised samples, and their
// assembly into the X96 sample arrays.
#include "core/internal/X96Decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/CoreCodeTables.h"
#include "core/CoreReport.h"
#include "core/Frame.h"
#include "core/internal/Q23.h"
#include "streamformat/CmpCh.h"

namespace {

// A status of 5 or more means no usable X96 data. Values from 1 to 4 count soft errors, such as a
// failed table lookup, and still allow assembly.
constexpr int kUnusable = 5;

int Clip24(int64_t x) {
    return ktl_q23::Clamp(x);
}

// Channels the frame decodes: primary channels and the extension channels behind them.
int DecodedChannels(const CFrame& f) {
    // A sum of zero passes through the clamp; UnpackX96kChSetHeader then refuses the empty channel
    // range.
    return std::clamp(f.m_nNumPrmCh + f.m_nNumXChCh, 0, CFrame::kNumPrmCh);
}

} // namespace

// ---- CKTLDecX96kEngine ----

CKTLDecX96kEngine::CKTLDecX96kEngine(CFrame* frame) {
    SetCoreDec(frame);
}

// The sets use their own frame pointer, so they are linked again whenever the engine's frame
// changes.
void CKTLDecX96kEngine::SetCoreDec(CFrame* frame) {
    m_pFrame = frame;
    for (CKTLDecX96kChSet& s : m_ChSet)
        s.Link(this, frame);
}

// Samples start at index 4; the four entries in front are the history for the four-coefficient
// ADPCM prediction. Channel and band are clamped, so an index out of range yields the nearest
// valid array and not null.
int* CKTLDecX96kEngine::X96Samples(CFrame& frame, int ch, int band) {
    return frame.m_PrmCh[std::clamp(ch, 0, CFrame::kNumPrmCh - 1)].m_Subband[std::clamp(band, 0, 63)].nX96 +
           4;
}

// Checks bytes [first, end), counted from the start of the component. The range includes the
// stored CRC, which brings an intact block's remainder to zero. An empty range, or one past the
// component, counts as a failed check.
bool CKTLDecX96kEngine::CrcIsZero(int64_t first, int64_t end) const {
    if (m_pnStart == nullptr || first < 0 || end <= first || end > int64_t(m_nNumWords) * 4) return false;
    return KTLLLcrc16(reinterpret_cast<const int*>(m_pnStart), unsigned(first), unsigned(end), false) == 0;
}

// Clears the set count and marks all sets skipped before anything is read, so a return before the
// sets are counted leaves no set from the previous frame in use.
int CKTLDecX96kEngine::UnpackHeader96kHz(int, bool inCore) {
    m_bInCore = inCore;
    m_nNumChSets = 0;
    for (CKTLDecX96kChSet& s : m_ChSet)
        s.m_bSkip = true;
    if (m_pnStart == nullptr || m_nNumWords < 2) return kUnusable;
    m_Reader.SetFrameWords(m_pnStart, m_nNumWords);
    m_Reader.ResetDecodeMode();
    return inCore ? UnpackHeaderBCCORE() : UnpackHeaderEXSUBSTREAM();
}

// Returns 0, not an error, so that the core still decodes. The set count is still zero at this
// point, which makes the later subframe calls clear the X96 samples.
int CKTLDecX96kEngine::RevisionTooHigh() {
    m_pFrame->m_bX96Present = false;
    corereport::Say(
        " Warning: This decoder does not comply with this version of 96 kHz extension encoder software \n");
    corereport::Say("\t Only the core portion of the stream will be decoded !\n");
    m_pFrame->m_FrameBuffer.LoadStreamPtrs(KTL_STREAM_CORE);
    return 0;
}

// This form carries neither a channel count nor set sizes: one set covers the channels the frame
// decodes, and its header follows directly at the engine reader's position.
int CKTLDecX96kEngine::UnpackHeaderBCCORE() {
    if (m_Reader.ExtractBits(32) != kSync) return kUnusable;
    m_nFsize = int(m_Reader.ExtractBits(12)) + 1;
    m_nRevNo = int(m_Reader.ExtractBits(4));
    if (m_nRevNo > kMaxRevNo) return RevisionTooHigh();
    m_bHeaderCRC = false;
    m_nNumChSets = 1;
    m_nChSetChannels[0] = DecodedChannels(*m_pFrame);
    CKTLDecX96kChSet& set = m_ChSet[0];
    set.m_bSkip = false;
    set.SetDecBuffer(&m_Reader);
    const int result = set.UnpackX96kChSetHeader(0, 0, m_nChSetChannels[0], 0);
    return set.m_Reader.ReadPastFrame() ? kUnusable : result;
}

// This form lists up to four sets with their sizes and channel counts. The first pass over them
// reads their headers, the second places their readers on the subframe data.
int CKTLDecX96kEngine::UnpackHeaderEXSUBSTREAM() {
    if (m_Reader.ExtractBits(32) != kSync) return kUnusable;
    m_nHeaderBytes = int(m_Reader.ExtractBits(6)) + 1;
    // The size includes the four sync bytes, which the CRC leaves out. A size of exactly 4 is
    // refused as well, because the checked range is then empty.
    if (m_nHeaderBytes <= 3 || !CrcIsZero(4, m_nHeaderBytes)) {
        corereport::Say("Error with X96 header CRC!\n");
        return kUnusable;
    }
    m_nRevNo = int(m_Reader.ExtractBits(4));
    if (m_nRevNo > kMaxRevNo) return RevisionTooHigh();
    m_bHeaderCRC = m_Reader.ExtractBits(1) == 1;
    m_nNumChSets = int(m_Reader.ExtractBits(2)) + 1;
    // Fields are grouped by kind: the sizes of all sets (1 to 4096 bytes) come before the channel
    // counts (1 to 8), so the two loops can't be merged.
    for (int i = 0; i < m_nNumChSets; ++i)
        m_nChSetBytes[i] = int(m_Reader.ExtractBits(12)) + 1;
    for (int i = 0; i < m_nNumChSets; ++i)
        m_nChSetChannels[i] = int(m_Reader.ExtractBits(3)) + 1;
    if (m_Reader.ReadPastFrame()) return kUnusable;
    // Needs the channel counts just read, and must run before the loop below, which relies on
    // m_bSkip.
    ManageNumChSetDecode();
    int first = 0;
    // A skipped set still advances first, so the sets after it keep their channel numbers in the
    // frame. Its offset must also lie inside the component.
    for (int i = 0; i < m_nNumChSets; ++i) {
        CKTLDecX96kChSet& set = m_ChSet[i];
        const int end = first + m_nChSetChannels[i];
        unsigned offset = 0;
        if (!GetChSetOffset(unsigned(i), offset) || int64_t(offset) >= int64_t(m_nNumWords) * 4)
            return kUnusable;
        // A set starts on a byte; the reader is placed on its word and moved to its byte.
        set.SetDecBuffer(m_pnStart, m_nNumWords);
        // Example: offset 13 gives word 3 and bit 8, the second byte of that word.
        set.m_Reader.SetPosition(offset / 4, int(8 * (offset % 4)));
        if (!set.m_bSkip) {
            const int result = set.UnpackX96kChSetHeader(0, first, end, offset);
            if (result != 0) return result;
        }
        first = end;
    }
    for (int i = 0; i < m_nNumChSets; ++i) {
        CKTLDecX96kChSet& set = m_ChSet[i];
        if (set.m_bSkip) continue;
        unsigned offset = 0;
        if (!GetChSetOffset(unsigned(i), offset)) return kUnusable;
        // The data start is taken from the header's size field and not from where parsing stopped,
        // so bytes the header parser did not read are passed over. With offset 20 and a 9-byte
        // header, data starts at byte 29: word 7, bit 8.
        const int64_t at = int64_t(offset) + set.m_nHeaderBytes;
        if (at >= int64_t(m_nNumWords) * 4) return kUnusable;
        set.m_Reader.SetPosition(at / 4, int(8 * (at % 4)));
    }
    return 0;
}

// Sets lie back to back behind the common header. With a 12-byte header and sets of 100 and 80
// bytes, set 2 starts at byte 192. On failure bytes is left unchanged.
bool CKTLDecX96kEngine::GetChSetOffset(unsigned set, unsigned& bytes) const {
    if (set >= unsigned(m_nNumChSets)) return false;
    unsigned total = unsigned(m_nHeaderBytes);
    for (unsigned i = 0; i < set; ++i)
        total += unsigned(m_nChSetBytes[i]);
    bytes = total;
    return true;
}

// The channel count accumulates over the sets, skipped ones included, so once it passes eight all
// later sets are skipped too. With nLFF above 0 and sets of 5 and 3 channels it runs 6, then 9:
// the second set is skipped.
void CKTLDecX96kEngine::ManageNumChSetDecode() {
    const CFrame& f = *m_pFrame;
    int channels = f.m_Hdr.nLFF > 0 ? 1 : 0;
    const bool dmixToCore =
        f.m_bXChPresent && f.GetDecodeMode(DECMODE_DOWNMIX) && f.m_Hdr.nAMODE >= f.m_DmixCfg.nDwnMixAMODE;
    // Runs over all set slots, not just those in the header, so unused slots are marked skipped as
    // well.
    for (int i = 0; i < kMaxChSets; ++i) {
        channels += i < m_nNumChSets ? m_nChSetChannels[i] : 0;
        m_ChSet[i].m_bSkip = i >= m_nNumChSets || channels > 8 || (dmixToCore && i > 0);
    }
}

// The status is both input and output: a value of 5 or more on entry suppresses unpacking for this
// subframe, and the result is left there for the caller.
int CKTLDecX96kEngine::Unpack_Assemble_SbFrm96kHz(int subframe, int unused, int& status) {
    if (status >= kUnusable || m_nNumChSets == 0) {
        // No usable header in this frame (an X96 lost and bridged): no X96 data at all.
        status = kUnusable;
        m_ChSet[0].Unpack_Assemble_SbFrm96kHz(subframe, unused, status, 0, CFrame::kNumPrmCh);
        return status;
    }
    if (m_bInCore) {
        m_ChSet[0].Unpack_Assemble_SbFrm96kHz(subframe, unused, status, 0, m_nChSetChannels[0]);
        return status;
    }
    // The sets share the status: after a set's soft errors the later ones are assembled from
    // the values they last read, after its failure they are zeroed.
    int first = 0;
    for (int i = 0; i < m_nNumChSets; ++i) {
        const int end = first + m_nChSetChannels[i];
        if (m_ChSet[i].m_bSkip) {
            // A separate variable is passed because the call would otherwise leave its failure in
            // the shared status and silence the sets that follow.
            int skipped = kUnusable; // channels of a skipped set keep no X96 data
            m_ChSet[i].Unpack_Assemble_SbFrm96kHz(subframe, unused, skipped, std::min(first, 8), end);
        } else {
            m_ChSet[i].Unpack_Assemble_SbFrm96kHz(subframe, unused, status, first, end);
        }
        first = end;
    }
    return status;
}

// ---- CKTLDecX96kChSet ----

void CKTLDecX96kChSet::SetDecBuffer(uint32_t* words, int count) {
    m_Reader.SetFrameWords(words, count);
    m_Reader.ResetDecodeMode();
}

// Channels are frame indices in [first, end). The fields go into the engine's per-channel table
// and not into the set, since a channel may be joined to one of an earlier set. Each field is
// stored for all channels before the next field begins, so the order of the loops is the order of
// the bits.
int CKTLDecX96kChSet::UnpackX96kChSetHeader(int, int first, int end, unsigned crcStart) {
    CKTLDecX96kEngine& e = *m_pEngine;
    CFrame& f = *m_pFrame;
    CFrameBuffer& r = m_Reader;
    if (first < 0 || end > CFrame::kNumPrmCh || end <= first) return kUnusable;
    if (!e.m_bInCore) {
        m_nHeaderBytes = int(r.ExtractBits(7)) + 1;
        // The checked range starts at the set's first byte and so includes the size field itself.
        if (e.m_bHeaderCRC && !e.CrcIsZero(crcStart, int64_t(crcStart) + m_nHeaderBytes)) {
            corereport::Say("Error with X96k header CRC!\n");
            return kUnusable;
        }
    }
    m_bHighRes = r.ExtractBits(1) == 1;
    // Revisions above 7 start at band 32. Up to 7 the start is transmitted, at most 27, and X96
    // bands may then overlap the core's.
    m_nStartSubband = 32;
    if (e.m_nRevNo <= 7) {
        m_nStartSubband = int(r.ExtractBits(5));
        if (m_nStartSubband > 27) return kUnusable;
    }
    const int n = end - first;
    for (int c = first; c < end; ++c) {
        e.m_Ch[c].nNSUBS96 = int(r.ExtractBits(6)) + 1;
        // The count runs from 32 to 64. The lower limit keeps it at or above the start band; the
        // upper one matches the 64 bands of a channel.
        if (e.m_Ch[c].nNSUBS96 < 32) return kUnusable;
    }
    for (int c = first; c < end; ++c) {
        const int v = int(r.ExtractBits(3));
        int& j = e.m_Ch[c].nJOINX96;
        // nJOINX96 is the source channel's frame index plus one, and 0 means not joined. In the
        // first set the code already has this form.
        if (first == 0) {
            if (v >= n) return kUnusable;
            j = v;
        } else {
            if (v > n + 1) return kUnusable;
            // Later sets count from the channel just before them. With first = 5, code 1 gives 5,
            // which is channel index 4, and code 2 gives index 5, the set's own first channel.
            j = v > 0 ? v + first - 1 : 0;
        }
        // The source must be one of the frame's channels.
        if (j > 0 && j - 1 >= CFrame::kNumPrmCh) return kUnusable;
    }
    for (int c = first; c < end; ++c) {
        // Scale indices are looked up in the 6-bit table alone, so selectors above 5 are refused.
        e.m_Ch[c].nSHUFF96 = int(r.ExtractBits(3));
        if (e.m_Ch[c].nSHUFF96 > 5) return kUnusable;
    }
    for (int c = first; c < end; ++c)
        e.m_Ch[c].nBHUFF96 = int(r.ExtractBits(3));
    // The low-resolution form transmits 6 of the selectors and the high-resolution form 10.
    // Clearing keeps an earlier header's values out of the rest.
    for (int c = first; c < end; ++c)
        std::fill(std::begin(e.m_Ch[c].nSEL96), std::end(e.m_Ch[c].nSEL96), 0);
    const int sels = m_bHighRes ? 10 : 6;
    for (int j = 0; j < sels; ++j)
        for (int c = first; c < end; ++c)
            e.m_Ch[c].nSEL96[j] = int(r.ExtractBits(CFrame::nWidethSEL[j]));
    // The 16 bits are read and dropped so that the reader stands on the first subframe's data.
    if (e.m_bInCore && f.m_Hdr.nCPF == 1) r.ExtractBits(16);
    return r.ReadPastFrame() ? kUnusable : 0;
}

// Clears the 32 samples of all 64 bands but leaves the four history entries in front of them.
void CKTLDecX96kChSet::ZeroX96(int first, int end) {
    for (int c = std::max(first, 0); c < std::min(end, int(CFrame::kNumPrmCh)); ++c)
        for (CSubband& b : m_pFrame->m_PrmCh[c].m_Subband)
            std::memset(b.nX96 + 4, 0, 32 * sizeof(int));
}

int CKTLDecX96kChSet::Unpack_Assemble_SbFrm96kHz(int subframe, int, int& status, int first, int end) {
    CFrame& f = *m_pFrame;
    end = std::min(end, int(CFrame::kNumPrmCh));
    // The band routines work through pnSample, which is pointed at the X96 arrays for the length
    // of this call. It starts at channel 0, not first, because a joined channel may read its
    // source from an earlier set.
    for (int c = 0; c < end; ++c)
        for (CSubband& b : f.m_PrmCh[c].m_Subband)
            b.pnSample = b.nX96;
    // Soft errors add up and are capped at 5, so 3 from the side information and 2 from the
    // samples already make the subframe unusable. A status of 1 to 4 on entry skips the reading
    // but not the assembly.
    if (status == 0) status = std::min(UnpackSbFrm96kHz(subframe, first, end), kUnusable);
    if (status < kUnusable) {
        AssembleSubbands96kHz(first, end);
        // Must follow the assembly, whose prediction still needs the previous subframe's history.
        for (int c = first; c < end; ++c)
            f.m_PrmCh[c].UpdateADPCMHistory(64, f.m_nBandSamples);
    } else {
        ZeroX96(first, end);
    }
    // The core's code expects pnSample on nCore, so both branches above must come through here; an
    // early return would leave the core working on X96 samples.
    for (int c = 0; c < end; ++c)
        for (CSubband& b : f.m_PrmCh[c].m_Subband)
            b.pnSample = b.nCore;
    return status;
}

// The three steps share one reader and must run in stream order: side information, vectors, then
// quantised samples.
int CKTLDecX96kChSet::UnpackSbFrm96kHz(int subframe, int first, int end) {
    CFrame& f = *m_pFrame;
    const int nssc = std::clamp(int(f.m_Sub.nSubSubframes), 1, 4);
    int errors = UnpackSideInfo(subframe, first, end);
    if (errors >= kUnusable) return kUnusable;
    FillNoiseAndVectors(first, end, nssc);
    const int audio = UnpackAudio96(subframe, first, end, nssc);
    // Overrun is tested once at the end; values read past the frame are discarded because the
    // caller then zeroes the channels.
    if (audio >= kUnusable || m_Reader.ReadPastFrame()) return kUnusable;
    return errors + audio;
}

// Returns the number of soft errors, or kUnusable where the later steps could not go on. The parts
// follow one another for all channels: prediction modes, coefficient indices, bit allocations,
// scale factors, joint selectors and joint scales.
int CKTLDecX96kChSet::UnpackSideInfo(int subframe, int first, int end) {
    CKTLDecX96kEngine& e = *m_pEngine;
    CFrame& f = *m_pFrame;
    CFrameBuffer& r = m_Reader;
    const int start = m_nStartSubband;
    for (int c = first; c < end; ++c)
        for (int b = start; b < e.m_Ch[c].nNSUBS96; ++b)
            e.m_Ch[c].nPMODE[b] = int(r.ExtractBits(1));
    for (int c = first; c < end; ++c)
        for (int b = start; b < e.m_Ch[c].nNSUBS96; ++b) {
            CX96ChFields& ch = e.m_Ch[c];
            if (ch.nPMODE[b] == 0) continue;
            ch.nPVQ[b] = int(r.ExtractBits(12));
            if (!f.ADPCMCoeffVQ_LookUp(ch.nPVQ[b], ch.nADPCMCoeff[b], 4)) {
                corereport::Say("ERROR: ADPCM prediction coefficient VQ look up failure.");
                return kUnusable;
            }
        }
    int errors = 0;
    for (int c = first; c < end; ++c) {
        CX96ChFields& ch = e.m_Ch[c];
        // Bands outside the coded range must read as unallocated, not as the previous subframe
        // left them.
        std::fill(std::begin(ch.nABITS96), std::end(ch.nABITS96), 0);
        CLinearQ* q = f.m_Tables.m_X96BitAllocQ[m_bHighRes ? 1 : 0].At(ch.nBHUFF96);
        if (q == nullptr) return kUnusable;
        // The quantisers are shared by the channels and may code differences, so the running sum
        // starts afresh for each channel.
        q->ClearDeltaSum();
        for (int b = start; b < ch.nNSUBS96; ++b) {
            if (!q->InverseQ(r, ch.nABITS96[b])) {
                corereport::Say("ERROR: ABITS96 quantizer look-up failure --- BHUFF96=%d\n", ch.nBHUFF96);
                ++errors;
            }
            // Unlike a failed lookup this is not a soft error: the allocation selects quantisers
            // and indexes tables later on.
            if (ch.nABITS96[b] < 0 || ch.nABITS96[b] > MaxAbits()) return kUnusable;
        }
    }
    for (int c = first; c < end; ++c) {
        CX96ChFields& ch = e.m_Ch[c];
        std::fill(std::begin(ch.nScale), std::end(ch.nScale), 0);
        CLinearQ* q = f.m_Tables.m_ScaleQ.At(ch.nSHUFF96);
        if (q == nullptr) return kUnusable;
        q->ClearDeltaSum();
        for (int b = start; b < ch.nNSUBS96; ++b) {
            int index = 0;
            if (!q->InverseQ(r, index)) {
                corereport::Say("SCALES: quantizer look-up failure --- SHUFF=%d\n", ch.nSHUFF96);
                ++errors;
            }
            // The band keeps the zero scale set above, and reading goes on with the next band.
            if (index < 0 || index >= 64) {
                corereport::Say("SCALES: RMS lookup failure --- SHUFF=%d\n", ch.nSHUFF96);
                corereport::Say("\tSubframe = %d Channel = %d Subband = %d Scale #1\n", subframe, c, b);
                ++errors;
                continue;
            }
            ch.nScale[b] = kCoreDecScaleFactor6Bit[index];
        }
    }
    for (int c = first; c < end; ++c) {
        if (e.m_Ch[c].nJOINX96 <= 0) continue;
        e.m_Ch[c].nJOIN_SHUFF = int(r.ExtractBits(3));
        if (e.m_Ch[c].nJOIN_SHUFF == 7) return kUnusable;
    }
    for (int c = first; c < end; ++c) {
        CX96ChFields& ch = e.m_Ch[c];
        if (ch.nJOINX96 <= 0) continue;
        CLinearQ* q = f.m_Tables.m_ScaleQ.At(ch.nJOIN_SHUFF);
        if (q == nullptr) return kUnusable;
        // Joint scales cover the bands the source has and this channel lacks. With 40 bands here
        // and 48 in the source, eight scales are read for bands 40 to 47; a source that is no
        // wider gives none.
        const int top = e.m_Ch[ch.nJOINX96 - 1].nNSUBS96;
        for (int b = ch.nNSUBS96; b < top; ++b) {
            // The sum is cleared for every band, so joint scales are coded independently, unlike
            // the scale factors above.
            q->ClearDeltaSum();
            int index = 0;
            if (!q->InverseQ(r, index)) {
                corereport::Say("JOIN_SCALES: quantizer look-up failure --- JOIN_SHUFF=%d\n", ch.nJOIN_SHUFF);
                ++errors;
            }
            // The decoded value is signed around the middle of the table: -3 becomes index 61.
            index += 64;
            if (index < 0 || index >= kCoreJointScaleInit.nSize) {
                corereport::Say("JScale: Joint scale lookup failure --- Index=%d\n", index);
                ch.nJointScale[b] = 0;
                ++errors;
            } else {
                ch.nJointScale[b] = int(kCoreJointScaleInit.dValues[index]);
            }
        }
    }
    if (f.m_Hdr.nCPF == 1) r.ExtractBits(16); // side-information CRC, not checked
    return errors;
}

// Fills the bands that have no quantised samples: allocation 0 gets noise or silence and uses no
// bits, allocation 1 gets vectors from the stream. It must therefore run between the side
// information and the samples.
void CKTLDecX96kChSet::FillNoiseAndVectors(int first, int end, int nssc) {
    CKTLDecX96kEngine& e = *m_pEngine;
    CFrame& f = *m_pFrame;
    const int n = 8 * nssc;
    for (int c = first; c < end; ++c) {
        CX96ChFields& ch = e.m_Ch[c];
        for (int b = m_nStartSubband; b < ch.nNSUBS96; ++b) {
            CSubband& band = f.m_PrmCh[c].m_Subband[b];
            if (ch.nABITS96[b] == 0) {
                if (ch.nScale[b] < 2)
                    std::memset(band.pnSample + 4, 0, size_t(n) * sizeof(int));
                else
                    band.GenRandomSamples(n, ch.nScale[b]);
            }
        }
    }
    // The vectors follow all side information; (subsubframes + 1) / 2 of 16 values cover the
    // band's 8 values per subsubframe.
    for (int c = first; c < end; ++c) {
        CX96ChFields& ch = e.m_Ch[c];
        for (int b = m_nStartSubband; b < ch.nNSUBS96; ++b) {
            if (ch.nABITS96[b] != 1) continue;
            int* x = f.m_PrmCh[c].m_Subband[b].pnSample + 4;
            for (int k = 0; k < (nssc + 1) / 2; ++k) {
                const int index = int(m_Reader.ExtractBits(kCoreHighFreqVQIndexBits));
                // With three subsubframes the band needs 24 values: the first vector gives 16, the
                // second is cut to 8.
                const int count = std::min(16, n - 16 * k);
                int v[16] = {};
                if (!f.HFreqVQ_LookUp(index, v, count)) corereport::Say("VQ96: VQ look up failure.");
                // The product is divided by 16 with rounding, then limited to 24 bits: value 5 at
                // scale 100 gives (500 + 8) >> 4 = 31.
                for (int i = 0; i < count; ++i)
                    x[16 * k + i] = Clip24((int64_t(v[i]) * ch.nScale[b] + 8) >> 4);
            }
        }
    }
}

// Samples are interleaved by subsubframe, then channel, then band, eight to a band. The codes are
// kept in nAudio and scaled only during assembly.
int CKTLDecX96kChSet::UnpackAudio96(int subframe, int first, int end, int nssc) {
    CKTLDecX96kEngine& e = *m_pEngine;
    CFrame& f = *m_pFrame;
    int errors = 0;
    for (int ss = 0; ss < nssc; ++ss) {
        for (int c = first; c < end; ++c) {
            CX96ChFields& ch = e.m_Ch[c];
            for (int b = m_nStartSubband; b < ch.nNSUBS96; ++b) {
                const int v = ch.nABITS96[b];
                int* out = ch.nAudio[b] + 8 * ss;
                std::fill(out, out + 8, 0);
                if (v < 2) continue;
                // Allocations 0 and 1 are already dealt with, so allocation 2 is the first real
                // quantiser: number 1, with selector nSEL96[0].
                errors += f.UnpackQuantCodes(m_Reader, v - 1, ch.nSEL96[v - 2], out, c, b, ss, subframe);
            }
        }
        // The sync word follows the last subsubframe, and every one if nASPF is 1. A mismatch
        // means the reader has lost its place, so the whole subframe is given up.
        if (ss == nssc - 1 || f.m_Hdr.nASPF == 1) {
            const unsigned dsync = m_Reader.ExtractBits(16);
            if (dsync != 0xFFFF) {
                corereport::Say("Wrong DSYNC %x detected at end of subframe %d subsubframe %d\n\n", dsync,
                                subframe, ss);
                return kUnusable;
            }
        }
    }
    return errors;
}

// Works in two passes: the first scales and predicts each channel's own bands, the second fills
// the joined bands and silences the others.
void CKTLDecX96kChSet::AssembleSubbands96kHz(int first, int end) {
    CKTLDecX96kEngine& e = *m_pEngine;
    CFrame& f = *m_pFrame;
    const bool lossless = f.m_Hdr.nRATE == 31;
    const int n = 8 * std::clamp(int(f.m_Sub.nSubSubframes), 1, 4);
    for (int c = first; c < end; ++c) {
        CX96ChFields& ch = e.m_Ch[c];
        for (int b = m_nStartSubband; b < ch.nNSUBS96; ++b) {
            const int v = ch.nABITS96[b];
            // FillNoiseAndVectors has already written these bands' final samples; scaling nAudio
            // here would overwrite them.
            if (v < 2) continue;
            CSubband& band = f.m_PrmCh[c].m_Subband[b];
            int step = 0;
            if (!CCoreDecTables::StepSize(v - 1, lossless, step))
                corereport::Say("ERROR: StepSize lookup failure --- ABITS=%d", v - 1);
            for (int i = 0; i < n; ++i)
                band.pnSample[4 + i] =
                    CFrame::Dequantize(ch.nAudio[b][i], ch.nScale[b], CCoreFrameHeader::kUnityAdj, step);
            if (ch.nPMODE[b] == 1) {
                // The band's coefficients are the core's; X96 lends them its own for the
                // prediction and gives them back.
                int core[4];
                std::memcpy(core, band.nADPCMCoeff, sizeof core);
                std::memcpy(band.nADPCMCoeff, ch.nADPCMCoeff[b], sizeof core);
                band.InverseADPCM(f.m_nBandSamples);
                std::memcpy(band.nADPCMCoeff, core, sizeof core);
            }
        }
    }
    // A separate pass, because a source channel may have a higher index than the channel joined to
    // it and its bands must be finished first.
    for (int c = first; c < end; ++c) {
        CX96ChFields& ch = e.m_Ch[c];
        int top = ch.nNSUBS96;
        if (ch.nJOINX96 > 0) {
            const int src = ch.nJOINX96 - 1;
            top = std::max(top, e.m_Ch[src].nNSUBS96);
            for (int b = ch.nNSUBS96; b < top; ++b) {
                const int* y = f.m_PrmCh[src].m_Subband[b].pnSample + 4;
                int* x = f.m_PrmCh[c].m_Subband[b].pnSample + 4;
                // Joint scales have 17 fractional bits, so 65536 stands for one half: a sample of
                // 3 becomes (196608 + 65536) >> 17 = 2.
                for (int i = 0; i < n; ++i)
                    x[i] = Clip24((int64_t(y[i]) * ch.nJointScale[b] + 0x10000) >> 17);
            }
        }
        // Bands above the coded and joined range, and below the start band, would otherwise still
        // hold an earlier subframe's samples.
        for (int b = top; b < 64; ++b)
            f.m_PrmCh[c].m_Subband[b].Mute();
        for (int b = 0; b < m_nStartSubband; ++b)
            f.m_PrmCh[c].m_Subband[b].Mute();
        // Samples past the subsubframes (a core subframe with PSC) carry no X96 data.
        for (int b = 0; b < 64; ++b)
            std::memset(f.m_PrmCh[c].m_Subband[b].pnSample + 4 + n, 0, size_t(32 - n) * sizeof(int));
    }
}
