// The X96 extension: header state, the X96 frame and channel-set headers, the X96 subframes and
// the packing of the X96 frame with its false-sync recodes and budget.
#include "core/internal/EncX96.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/CoreCodeTables.h"
#include "core/CoreReport.h"
#include "core/EncCoreEncoder.h"
#include "core/internal/EncJointCoding.h"
#include "core/EncPack.h"
#include "streamformat/CmpCh.h"

namespace coreenc {

namespace {

const char* const kRunTimeError = "RunTimeError";
// PackChSetHeaderX96k writes either the first six classes, 12 bits per channel, or all ten, 24
// bits.
constexpr int kSelWidth[10] = {1, 2, 2, 2, 2, 3, 3, 3, 3, 3}; // SEL by ABITS class
constexpr int kPvqBits = 12;
constexpr int kJoinBookBits = 3;

} // namespace

// The fixed fields make 45 bits, and adding 7 before the division rounds up to whole bytes. One
// set gives 67 / 8 = 8 bytes plus 2 for the CRC, 10 in all; four sets give 16.
int X96ExtHeaderBytes(int sets) {
    // SYNC 32, size 6, REVNO 4, CRC flag 1, sets 2, then 12 + 3 bits per set; whole bytes and CRC.
    return ((15 * sets + 52) / 8 * 8 + 16) / 8;
}

// Inside the core there is one set holding the given channel count, and setChannels and lfe are
// not looked at. Otherwise the set list is checked and an unusable layout throws before anything
// is packed.
EncX96Header InitX96kHeader(bool inCore, int revNo, int channels, const std::vector<int>& setChannels,
                            bool lfe) {
    EncX96Header h;
    h.bInCore = inCore;
    h.nRevNo = revNo;
    // This flag governs the CRC of the set headers. The frame header's own CRC is counted by
    // X96ExtHeaderBytes and written by PackX96FrmHeader without looking at it.
    h.nCRCFlag = 1;
    if (inCore) {
        h.nSets = 1;
        h.nHeaderBytes = kX96CoreHeaderBytes;
        h.nChannels[0] = channels;
    } else {
        if (setChannels.empty() || setChannels.size() > size_t(kX96MaxSets))
            throw EncSetupError("X96: " + std::to_string(setChannels.size()) +
                                " channel sets; the X96 header carries 1 to 4");
        h.nSets = int(setChannels.size());
        h.nHeaderBytes = X96ExtHeaderBytes(h.nSets);
        for (int i = 0; i < h.nSets; ++i) {
            int n = setChannels[size_t(i)];
            // Only the first set can hold the LFE. Eight channels with an LFE are cut to 6 and
            // then to 5 coded ones; a first set of the LFE alone drops to 0 and is refused below.
            if (i == 0) {
                n = std::min(n, lfe ? 6 : 5);
                if (lfe) --n; // the LFE is not coded in X96
            }
            if (n < 1 || n > 8)
                throw EncSetupError("X96: channel set " + std::to_string(i) + " of " + std::to_string(n) +
                                    " channels; a set carries 1 to 8");
            h.nChannels[i] = n;
        }
    }
    return h;
}

void CCorePacker::PackX96FrmHeader() {
    EncX96Header& x = *m_pX96;
    m_Packer.Pack1Word(32, kX96Sync);
    if (x.bInCore) {
        // Sizes and counts are stored less one, so a slot of 4096 bytes still fits 12 bits as
        // 4095.
        Field(12, x.nSlotBytes - 1, "FSIZE96");
        Field(4, x.nRevNo, "X96 REVNO");
        return;
    }
    // The sizes are checked before they are packed, since a value beyond its field could not be
    // read back.
    if (x.nHeaderBytes > kX96MaxHeaderBytes)
        ExtSizeFailure("\tThe Size of the X96k frame header (%d)\n\t is out of the range (nX96kFSize<%d).",
                       x.nHeaderBytes, kX96MaxHeaderBytes);
    for (int i = 0; i < x.nSets; ++i)
        if (x.nSetBytes[i] > kX96MaxSetBytes || x.nSetBytes[i] < 1)
            ExtSizeFailure(
                "\tThe Size of the X96k ChSet  (%d)\n\t is out of the range (nuChSetFsizeX96k<%d).",
                x.nSetBytes[i], kX96MaxSetBytes);
    // The sync is already packed, so stepping back 32 bits gives the header's first bit.
    const int start = m_Packer.BitsUsed() - 32;
    Field(6, x.nHeaderBytes - 1, "X96 header size");
    Field(4, x.nRevNo, "X96 REVNO");
    Field(1, x.nCRCFlag, "X96 CRC flag");
    Field(2, x.nSets - 1, "X96 channel sets");
    for (int i = 0; i < x.nSets; ++i)
        Field(12, x.nSetBytes[i] - 1, "X96 set size");
    for (int i = 0; i < x.nSets; ++i)
        Field(3, x.nChannels[i] - 1, "X96 set channels");
    // With one set the fields end at bit 60 and are padded to 64; the 16-bit CRC then makes the 10
    // bytes that X96ExtHeaderBytes predicts.
    m_Packer.AlignByte();
    // The CRC leaves out the four sync bytes and covers the rest of the header with its padding.
    Field(16, PackedCrc16(m_Packer, start / 8 + 4, m_Packer.BitsUsed() / 8), "X96 header CRC");
}

// Writes the header of the set made of channels first to end - 1. In the extension substream the
// header begins with its own size, so it is packed once to measure it, rewound and packed again
// with the real value.
void CCorePacker::PackChSetHeaderX96k(unsigned setIndex, int first, int end) {
    const EncX96Header& x = *m_pX96;
    for (int c = first; c < end; ++c) {
        const int j = m_B.pJoinx[c];
        if (setIndex > 0 && j > 0 && (j < first || j - first + 1 > end))
            throw EncSetupError("X96k_JIC is only allowed between the channel in the same channel set.");
    }
    const int start = m_Packer.BitsUsed();
    int saved[5];
    m_Packer.SavePackerState(saved);
    // A largest ABITS above 7 needs the four extra SEL classes. PackX96SubFrames picks its ABITS
    // books at the same threshold, so the two must be changed together.
    const int sels = m_Q.pCore != nullptr && m_B.nX96LargestAbits > 7 ? 10 : 6;
    auto body = [&](int sizeField) {
        if (!x.bInCore) Field(7, sizeField, "X96 set header size");
        Field(1, sels == 10 ? 1 : 0, "X96 resolution flag");
        // Later revisions leave the first band out because X96FirstBand then returns the fixed
        // value 32. Where it is sent, its limit of 27 fits the 5 bits.
        if (x.nRevNo <= kX96CoreResidualRevNo) Field(5, m_B.nFirstBand, "X96 first band");
        // The band count is stored less one, so 64 bands fit 6 bits as 63.
        for (int c = first; c < end; ++c)
            Field(6, m_B.pSubs[c] - 1, "X96 SUBS");
        for (int c = first; c < end; ++c) {
            const int j = m_B.pJoinx[c];
            Field(3, setIndex == 0 || j == 0 ? j : j - first + 1, "X96 JOINX");
        }
        for (int c = first; c < end; ++c)
            Field(3, m_B.pSHuff[c], "X96 SHUFF");
        for (int c = first; c < end; ++c)
            Field(3, m_B.pBHuff[c], "X96 BHUFF");
        // The outer loop is the class and the inner one the channel, so the SEL values of one
        // class lie together across the set.
        for (int a = 0; a < sels; ++a)
            for (int c = first; c < end; ++c)
                Field(kSelWidth[a], m_B.pSel[10 * c + a], "X96 SEL");
        // The core form has no size field and no padding, so there is no length to report; its
        // 16-bit check field holds a constant.
        if (x.bInCore) {
            if (m_Hdr.nCPF == 1) Field(16, 0xFFFF, "X96 set header CRC");
            return 0;
        }
        m_Packer.AlignByte();
        // The two CRC bytes are counted although they are written only after body has returned,
        // because the size field covers them.
        return (m_Packer.BitsUsed() - start) / 8 + (x.nCRCFlag != 0 ? 2 : 0);
    };
    if (x.bInCore) {
        body(0);
        return;
    }
    // The size and the CRC range are counted in whole bytes from the start, so a set beginning
    // inside a byte would give wrong values for both.
    if (start % 8 != 0)
        ExtSizeFailure("\nCEncoder::PackChSetHeaderX96k(): the set starts at bit %d, not on a byte (%d).\n",
                       start, 8);
    // This first pass only measures. The second has the same length because the size field takes 7
    // bits whatever its value.
    const int bytes = body(0);
    m_Packer.RecallPackerState(saved);
    if (bytes > kX96MaxSetHeaderBytes)
        ExtSizeFailure(
            "\tThe Size of the X96k ChSet header (%d)\n\t is out of the range (nuChSetFsizeX96k<%d).", bytes,
            kX96MaxSetHeaderBytes);
    body(bytes - 1);
    if (x.nCRCFlag != 0)
        Field(16, PackedCrc16(m_Packer, start / 8, m_Packer.BitsUsed() / 8), "X96 set header CRC");
}

// Packs the side information, vector indices and audio of one set, subframe by subframe; the order
// of the loops is the order of the stream. The local bits count is handed only to PackPModes and
// then returned, and PackX96kStream adds the packing result to its remaining bits.
int CCorePacker::PackX96SubFrames(unsigned /*setIndex*/, int first, int end) {
    const EncX96Header& x = *m_pX96;
    const int nssc = m_F.nSubsubframes;
    const int L = m_F.SamplesPerSubframe();
    // This must equal the number of 16-sample vectors CSB_VQ96 makes from 8 x nssc samples: 3
    // subsubframes give 2 vectors and 1 gives 1.
    const int vectors = nssc < 2 ? 1 : (nssc + 1) / 2;
    const CHuff& abitsBooks = m_B.nX96LargestAbits < 8 ? m_Q.pBooks->x96Abits17 : m_Q.pBooks->x96Abits33;
    int bits = 0;
    for (int s = 0; s < m_F.nSubframes; ++s) {
        PackPModes(s, first, end, x.bInCore ? kX96Sync : 0u, bits);
        for (int c = first; c < end; ++c)
            for (int k = m_B.nFirstBand; k < m_B.pSubs[c]; ++k) {
                const int at = m_F.ParamAt(s, c, k);
                if (m_F.pPMode[at] == 1) Field(kPvqBits, m_F.pPVQ[at], "PVQ");
            }
        for (int c = first; c < end; ++c) {
            const int bhuff = m_B.pBHuff[c];
            // The differences start again from 0 in each channel and subframe, so ABITS of 5, 5, 3
            // are sent as 5, 0, -2.
            int previous = 0;
            for (int k = m_B.nFirstBand; k < m_B.pVqsub[c]; ++k) {
                const int a = m_B.pAbits[m_F.ParamAt(s, c, k)];
                // BHUFF 7 means plain values of nX96AbitsLinearBits bits; lower numbers select a
                // Huffman book for the differences.
                if (bhuff < 7)
                    PutHuff(abitsBooks, bhuff, CHuff::SignedSymbol(a - previous));
                else
                    Field(m_B.nX96AbitsLinearBits, a, "X96 ABITS");
                previous = a;
            }
        }
        for (int c = first; c < end; ++c) {
            const int shuff = m_B.pSHuff[c];
            int previous = 0;
            for (int k = m_B.nFirstBand; k < m_B.pVqsub[c]; ++k) {
                // Only slot 0 is sent. Encode96III clears the transient modes of the X96 bands, so
                // slot 1 is not used by the quantiser.
                const int index = m_F.pScaleIndex[2 * m_F.ParamAt(s, c, k)];
                // SHUFF 5 sends the index itself in 6 bits and SHUFF 6 in 7 bits; lower numbers
                // code the difference from the previous band.
                if (shuff >= 5)
                    Field(shuff + 1, index, "X96 scale index");
                else
                    PutHuff(m_Q.pBooks->scales, shuff, CHuff::SignedSymbol(index - previous));
                previous = index;
            }
        }
        for (int c = first; c < end; ++c)
            if (m_B.pJoinx[c] > 0)
                Field(kJoinBookBits, m_B.pJoinShuff[s * m_F.nParamChannels + c], "JOIN_SHUFF");
        for (int c = first; c < end; ++c) {
            if (m_B.pJoinx[c] == 0) continue;
            const int source = m_B.pJoinx[c] - 1;
            const int book = m_B.pJoinShuff[s * m_F.nParamChannels + c];
            // A joint channel sends scales only for the bands it takes from its source: with SUBS
            // 40 and a source of 56 these are bands 40 to 55. Each index is coded on its own, not
            // as a difference.
            for (int k = m_B.pSubs[c]; k < m_B.pSubs[source]; ++k)
                PutHuff(m_Q.pBooks->scales, book, CHuff::SignedSymbol(m_F.pJointIndex[m_F.ParamAt(s, c, k)]));
        }
        if (m_Hdr.nCPF == 1) Field(16, 0xFFFF, "SICRC");
        for (int c = first; c < end; ++c)
            for (int k = m_B.nFirstBand; k < m_B.pVqsub[c]; ++k) {
                const int at = m_F.ParamAt(s, c, k);
                // ABITS 1 marks a band held as vector indices. They are sent together here, ahead
                // of the audio of the subsubframes.
                if (m_B.pAbits[at] != 1) continue;
                for (int v = 0; v < vectors; ++v)
                    Field(kCoreHighFreqVQIndexBits, m_B.pIndex[at * L + v], "X96 VQ index");
            }
        for (int ss = 0; ss < nssc; ++ss) {
            for (int c = first; c < end; ++c)
                PackAudio(s, ss, c, false, 1);
            // The sync word closes each subframe; with nASPF set it follows every subsubframe as
            // well.
            if (ss == nssc - 1 || m_Hdr.nASPF == 1) Field(16, 0xFFFF, "DSYNC");
        }
    }
    // The extension substream gives set sizes in bytes, so the set has to end on a byte there.
    if (!x.bInCore) m_Packer.AlignByte();
    m_Packer.PackLastWord();
    return bits;
}

// Packs the X96 frame, looks for sync words imitated by its data and, if one is found, lowers an
// allocation and packs again. It returns the number of bytes taken and fails if the result is
// larger than its budget. The allocation and quantised samples must be ready beforehand, and a
// recode changes both.
int CCorePacker::PackX96kStream(int frameIndex, int bitsLeft, int budgetBits, int frameBytes, int slotWord) {
    EncX96Header& x = *m_pX96;
    if (x.bInCore && x.nSets > 1)
        throw EncSetupError("For bitrates <= 1.5Mbps only one channel set is allowed in X96k extension.");
    m_Packer.PackLastWord();
    if (x.bInCore) {
        AlignExtensionStart();
        // In the core the slot is whatever the frame has left after alignment: 2013 bytes with
        // 1500 used leave 513. This must be known before the header is packed, because FSIZE96
        // carries it.
        x.nSlotBytes = frameBytes - m_Packer.BitsUsed() / 8;
        if (x.nSlotBytes < kX96MinSlotBytes || x.nSlotBytes > kX96MaxSlotBytes) {
            corereport::Say("\tSize of the X96k extension stream is out of the range (94<X96kFSIZE<4096).");
            corereport::Flush();
            corereport::Fail(kRunTimeError);
        }
    } else {
        m_Packer.SetWordPtr(slotWord);
    }
    // The start position and packer state are kept so that each recode writes over the previous
    // attempt instead of behind it.
    const int u0 = m_Packer.BitsUsed();
    const int syncWord = m_Packer.nWordPtr;
    int start[5];
    m_Packer.SavePackerState(start);
    // In the core substream the header (sync, size, revision) goes first; in the extension
    // substream it holds the sets' sizes and its CRC, so it is written after them.
    const ExtensionSets sets{x.nSets,     0,           x.bInCore ? 0 : x.nHeaderBytes,
                             x.nChannels, x.nSetStart, x.nSetBytes};
    auto pack = [&]() {
        return PackExtensionSets(
            u0, start, sets, [this] { PackX96FrmHeader(); },
            [this](unsigned i, int c, int end) { PackChSetHeaderX96k(i, c, end); },
            [this](unsigned i, int c, int end) { return PackX96SubFrames(i, c, end); });
    };
    bitsLeft += pack();
    auto detect = [&]() {
        // A word that has already taken some bits counts as well, so that a pattern ending in the
        // last partial word is within the search.
        const int words = m_Packer.nWordPtr + (m_Packer.nBitsEmpty < m_Packer.nStrmType ? 1 : 0);
        return m_Packer.DetectAliasSync(syncWord, words + 2, kX96Sync, !x.bInCore || m_Hdr.bExtSubstream);
    };
    int f = detect();
    // At most two recodes are tried. If an alias is still there afterwards the frame is kept and
    // only a warning is reported.
    for (int recodes = 0; f != 0 && recodes < 2; ++recodes) {
        corereport::Say(
            f == 2   ? "\n Alias X96k Sync Word Detected in Frame #%d of the X96k Stream\n"
            : f == 3 ? "\n Alias Extension Sub-stream Sync Word Detected in Frame #%d of the X96k Stream\n"
                     : "\n Alias Core Sync Word Detected in Frame #%d of the X96k Stream\n",
            frameIndex);
        // From the last channel back, a channel coded on its own: its highest band with bits and
        // no prediction goes one ABITS step down.
        int end = 0;
        for (int i = 0; i < x.nSets; ++i)
            end += x.nChannels[i];
        bool lowered = false;
        for (int c = end - 1; c >= 0 && !lowered; --c) {
            if (m_B.pJoinx[c] != 0) continue;
            // Starting from the top band places the loss at the highest frequencies. Among the
            // subframes of a band the earliest suitable one is taken, and a single step is lowered
            // per recode.
            for (int k = m_B.pVqsub[c] - 1; k >= m_B.nFirstBand && !lowered; --k)
                for (int s = 0; s < m_F.nSubframes && !lowered; ++s) {
                    const int at = m_F.ParamAt(s, c, k);
                    if (m_B.pAbits[at] >= 1 && m_F.pPMode[at] == 0) {
                        --m_B.pAbits[at];
                        EncBandFrame band = BandView(m_Q, c, k);
                        // The whole band is quantised again, not just subframe s, because later
                        // predicted subframes may build on the reconstruction that has just
                        // changed.
                        CSB_Quantize(m_Q.pIO, band, m_Q.nEntropyLimit);
                        if (m_B.pAudioCache != nullptr) m_B.pAudioCache->Invalidate(at);
                        lowered = true;
                    }
                }
        }
        // When nothing can be lowered, another packing would produce the same bits, so the search
        // ends with f still set and the warning follows.
        if (!lowered) break;
        // The remainder is worked out afresh from the budget less the side bits, because the old
        // figure belongs to the allocation before the step down.
        bitsLeft = BitsLeft(*m_Q.pBooks, *m_Q.pAlloc, budgetBits - m_Q.SideBits(end, 0), end, 0) + pack();
        f = detect();
    }
    if (f != 0) {
        corereport::Say(f == 2 ? "\nWarning: Encoder can not remove an alias X96k sync word \n"
                        : f == 3
                            ? "\nWarning: Encoder can not remove an alias Extension Sub-stream sync word \n"
                            : "\nWarning: Encoder can not remove an alias core sync word \n");
        corereport::Say("\t in the frame #%d of the X96k stream!\n", frameIndex);
    }
    corereport::Flush();
    const int used = m_Packer.BitsUsed() - u0;
    // In the core the limit is the bits accounted for: a budget of 4000 with 100 left allows 3900.
    // The extension substream is held to the whole budget.
    if (x.bInCore ? budgetBits - bitsLeft < used : budgetBits < used) {
        corereport::Say("\nCEncoder::PackX96kStream(): ");
        corereport::Say("Bits used for X96k exceed the allocated bit-pool !\n");
        corereport::Flush();
        corereport::Fail(kRunTimeError);
    }
    return m_Packer.BitsUsed() / 8 - u0 / 8;
}

} // namespace coreenc

namespace coreenc {

namespace {

// Everything Encode96III lends to X96, put back when it ends, however it ends.
class X96Loan {
  public:
    // The copies are taken here, so the loan must be made before Encode96III changes any of these
    // values.
    X96Loan(struc_KTLEncSB_IO& sb, struc_KTLPrmChs_IO& prm, EncCoreFrame& frame, EncBookFrame& books,
            EncAllocFrame& alloc, EncCoreSettings& s, int& primary, std::vector<int>* arrays[6],
            std::vector<const int*>& minTable)
        : m_sb(sb), m_prm(prm), m_frame(frame), m_books(books), m_alloc(alloc), m_s(s), m_primary(primary),
          m_minTable(minTable), m_savedFrame(frame), m_savedBooks(books), m_savedMin(minTable),
          m_mode(sb.nCodingMode), m_threshold(sb.fPredGainThreshold), m_first(prm.nFirstBand),
          m_reduced(s.bReducedAlloc), m_sixBit(s.b6BitScales), m_entropy(s.nEntropyLimit),
          m_adpcm(s.nAdpcmLimit), m_primaryCount(primary) {
        for (int i = 0; i < 6; ++i) {
            m_arrays[i] = arrays[i];
            m_saved[i] = *arrays[i];
        }
    }
    // Running the restore in a destructor covers the exceptions that header setup and packing can
    // throw, so the core does not go on with X96 settings.
    ~X96Loan() {
        m_sb.nCodingMode = m_mode;
        m_sb.fPredGainThreshold = m_threshold;
        m_prm.nFirstBand = m_first;
        // This brings back the frame's pointers and sizes. Samples written through those pointers
        // in the meantime stay as they are.
        m_frame = m_savedFrame;
        m_books = m_savedBooks;
        m_minTable = m_savedMin;
        // Assigning the vector may move its storage, so the pointer into it is set again after the
        // assignment.
        m_alloc.pMinTable = m_minTable.data();
        m_s.bReducedAlloc = m_reduced;
        m_s.b6BitScales = m_sixBit;
        m_s.nEntropyLimit = m_entropy;
        m_s.nAdpcmLimit = m_adpcm;
        m_primary = m_primaryCount;
        for (int i = 0; i < 6; ++i)
            *m_arrays[i] = m_saved[i];
    }
    // A copy would restore the same values a second time, at the end of its own life.
    X96Loan(const X96Loan&) = delete;
    X96Loan& operator=(const X96Loan&) = delete;

  private:
    struc_KTLEncSB_IO& m_sb;
    struc_KTLPrmChs_IO& m_prm;
    EncCoreFrame& m_frame;
    EncBookFrame& m_books;
    EncAllocFrame& m_alloc;
    EncCoreSettings& m_s;
    int& m_primary;
    std::vector<const int*>& m_minTable;
    EncCoreFrame m_savedFrame;
    EncBookFrame m_savedBooks;
    std::vector<const int*> m_savedMin;
    int m_mode;
    float m_threshold;
    int m_first;
    bool m_reduced, m_sixBit;
    int m_entropy, m_adpcm, m_primaryCount;
    std::vector<int>* m_arrays[6] = {};
    std::vector<int> m_saved[6];
};

} // namespace

// Up to the residual revision X96 may begin inside the core's range, but no higher than band 27: a
// core of 30 bands gives 27. Later revisions start at 32, just above the core's bands.
int CEncoder::X96FirstBand() const {
    return m_s.nX96RevNo <= kX96CoreResidualRevNo ? std::clamp(m_prm.nCoreBands64, 0, 27) : 32;
}

// The rows are borrowed, not copied, and must stay valid through Encode96III, which writes to
// both. A null input makes X96 work on the frame's own rows.
void CEncoder::AttachX96Subbands(float* in, int* recon, int rowLength) {
    m_pX96In = in;
    m_pX96Recon = recon;
    m_nX96RowLength = rowLength;
}

void CEncoder::InitX96k() {
    std::vector<int> sets = m_x96SetChannels;
    // Without a configured layout the channels form a single set.
    if (sets.empty()) sets.push_back(TotalChannels());
    m_x96Header = InitX96kHeader(m_s.bX96InCore, m_s.nX96RevNo, Channels(), sets, m_s.bLFE);
    EncSideBitsSettings& side = m_s.side;
    // The side-bit settings repeat the header's choices so that the budget counts the same fields
    // the packer writes. X96Loan does not cover them, so they stay in place after the frame.
    side.bX96InCore = m_x96Header.bInCore;
    side.nX96RevNo = m_x96Header.nRevNo;
    side.nX96HeaderBytes = m_x96Header.bInCore ? 0 : m_x96Header.nHeaderBytes;
    side.nX96Sets = m_x96Header.nSets;
    side.bX96CRC = m_x96Header.nCRCFlag != 0;
    side.nX96SelCount = m_nX96Sel;
    const std::size_t ch = std::size_t(std::max(TotalChannels(), 1));
    // Encode96III comes through here for each frame, so the history and noise states are reset
    // only when the channel count changes. Clearing them each time would break the prediction and
    // the noise sequence between frames. The history holds four samples for each of 64 bands.
    if (m_x96History.size() != ch * 64 * 4) m_x96History.assign(ch * 64 * 4, 0);
    if (m_x96Noise.size() != ch * 64) {
        m_x96Noise.resize(ch * 64);
        for (std::size_t c = 0; c < ch; ++c)
            for (int k = 0; k < 64; ++k)
                m_x96Noise[c * 64 + std::size_t(k)] = X96NoiseSeed(k);
    }
}

// Codes the X96 part of a frame with the core's own tools: it lends them X96 settings and rows,
// runs prediction, scales, allocation and packing in that order, then leaves the decoder's signal
// in the reconstruction rows. It returns the bytes packed. The core must already be reconstructed,
// since X96 may code what the core left over.
int CEncoder::Encode96III(int frameIndex, int budgetBits, int frameBytes, int slotWord) {
    const int all = Channels();
    const int first = X96FirstBand();
    // The core's 32-band reconstruction, before X96 takes the frame's rows.
    const EncCoreFrame core = m_frame;
    std::vector<int>* arrays[6] = {&m_subs, &m_vqsub, &m_joinx, &m_shuff, &m_bhuff, &m_sel};
    X96Loan loan(m_sb, m_prm, m_frame, m_bookFrame, m_alloc, m_s, m_nPrimaryNow, arrays, m_minTable);
    InitX96k();

    // 1 to 3: coding mode 96 over every channel, from the first X96 band to each top band.
    m_sb.nCodingMode = 96;
    m_nPrimaryNow = all;
    m_prm.nFirstBand = first;
    m_bookFrame.nFirstBand = first;
    m_bookFrame.bX96 = true;
    m_bookFrame.nHuffClasses = m_s.nX96EntropyLimit;
    for (int c = 0; c < all; ++c) {
        // Equal SUBS and VQSUB mean no separate vector-quantised region at the top: each coded
        // band gets an ABITS value, and vector quantisation is chosen by ABITS 1.
        m_subs[c] = m_vqsub[c] = m_x96Top[c];
        m_joinx[c] = m_x96Joinx[c];
        // The starting books are the plain ones, 6-bit scale indices and linear ABITS.
        m_shuff[c] = 5;
        m_bhuff[c] = 7;
    }
    // An X96 threshold of zero or less counts as not set, and the core's value from
    // CSB_Init_SBs_IO is used.
    m_sb.fPredGainThreshold =
        m_sb.fX96PredGainThreshold > 0.0f ? m_sb.fX96PredGainThreshold : m_sb.fCorePredGainThreshold;
    // The four values with an X96 counterpart: reduced allocation (none in X96), 6-bit scales
    // (X96 scales always are), the entropy limit and the ADPCM band limit.
    m_s.bReducedAlloc = false;
    m_s.b6BitScales = true;
    m_s.nEntropyLimit = m_s.nX96EntropyLimit;
    // A negative limit means no limit of its own, so prediction may use the full number of X96
    // bands.
    m_s.nAdpcmLimit = m_s.nX96AdpcmLimit < 0 ? m_s.nX96Bands : m_s.nX96AdpcmLimit;

    // 4: the X96 rows and history, the X96 minimum table by bits per band.
    if (m_pX96In != nullptr) {
        m_frame.pIn = m_pX96In;
        m_frame.pRecon = m_pX96Recon;
        m_frame.nRowLength = m_nX96RowLength;
    }
    m_frame.nBands = 64;
    m_frame.pHistory = m_x96History.data();
    // The table row is chosen by bits per second for one band of one channel. A budget of 12288
    // bits at 96000 Hz with 1024 samples, 2 channels and 64 bands gives 9000. The products are
    // formed in 64 bits because 12288 x 96000 is already over a billion and larger budgets would
    // overflow an int.
    const long long denominator = static_cast<long long>(m_s.nSamplesAtInputRate) * all * m_s.nX96Bands;
    const int perBand =
        denominator > 0 ? static_cast<int>(static_cast<long long>(budgetBits) * m_s.nInputRate / denominator)
                        : 0;
    for (int c = 0; c < all; ++c)
        m_minTable[std::size_t(c)] = m_prm.pX96MinAbits[X96MinAbitsRow(perBand)];
    m_alloc.pMinTable = m_minTable.data();

    // 5: below revision 8 X96 codes the core's error in the core's bands.
    const bool ownRows = m_pX96In != nullptr && m_pX96In != core.pIn;
    const int L = m_frame.SamplesPerFrame();
    if (m_s.nX96RevNo <= kX96CoreResidualRevNo && ownRows)
        for (int c = 0; c < all; ++c)
            for (int k = 0; k < 32; ++k) {
                // The difference is stored in the attached input rows themselves, so after this
                // they no longer hold the original signal in bands 0 to 31.
                float* x = m_frame.InRow(c, k);
                const int* y = core.ReconRow(c, k);
                for (int n = 0; n < L; ++n)
                    x[n] -= static_cast<float>(y[n]);
            }

    // 6 to 9: power, joint intensity, prediction, no transients, scales and shaped power.
    m_fX96Power = 0.0f;
    std::fill(m_subframePower.begin(), m_subframePower.end(), 0.0f);
    for (int c = 0; c < all; ++c)
        m_fX96Power += CPrmCh_Sigma(m_frame, m_subs[c], first, c);
    EncJICSettings jic;
    jic.bX96 = true;
    jic.nX96StartBand = m_layout.nX96JointStart;
    JIC(m_frame, jic);
    // Prediction is chosen after the core has been subtracted, because the predictor has to match
    // the signal that is really quantised.
    if (m_s.nAdpcmLimit > 0) {
        EncAdpcmSettings a;
        a.nFirstBand = first;
        a.nLimit = m_s.nAdpcmLimit;
        a.bCarryHistory = m_s.bCarryHistory;
        ADPCM(&m_sb, m_frame, m_x96AdpcmState, a);
    }
    // With mode 0 the quantiser uses scale slot 0 for the whole subframe, which is the only slot
    // PackX96SubFrames sends.
    for (int s = 0; s < m_nSubframes; ++s)
        for (int c = 0; c < all; ++c)
            for (int k = first; k < 64; ++k)
                m_frame.pTMode[m_frame.ParamAt(s, c, k)] = 0;
    // The view is taken after the settings above have been switched, and the fields that differ
    // for X96 are then replaced in it.
    EncQuantizeFrame q = CoreQuantizeView();
    q.tables = m_x96Tables;
    q.fX96Power = m_fX96Power;
    q.nX96MaxBudget = m_s.nX96Budget;
    q.fX96Feedback = m_s.fX96Feedback;
    q.pNoiseState = m_x96Noise.data();
    q.nEntropyLimit = m_s.nX96EntropyLimit;
    q.bReducedAlloc = false;
    for (int c = 0; c < all; ++c) {
        for (int k = first; k < m_subs[c]; ++k) {
            EncBandFrame band = BandView(q, c, k);
            // Scales are rounded to their table values before Quantize runs, so that the samples
            // are divided by what a decoder will multiply with.
            CSB_QuantizeScales(&m_sb, band);
        }
        CPrmCh_ShapeSigma(m_frame, m_prm.fShapingWeight, m_subs[c], first, c);
    }

    // 10: quantisation within the slot and the packing.
    EncQuantizeState state;
    // The allocation factor is carried from frame to frame, so each search starts from the value
    // the last one ended with.
    state.fAllocFactor = m_fX96AllocFactor;
    const int bitsLeft = Quantize(q, state, all, 0, budgetBits);
    m_fX96AllocFactor = state.fAllocFactor;
    m_fX96Smoothed += static_cast<float>(state.nX96BudgetRaise);
    CCorePacker packer(*m_pPacker, q, m_header, EncCoreExtras{}, *m_pAux);
    // PackX96kStream reads the header through this pointer at once, so it must be set first.
    packer.SetX96(&m_x96Header);
    const int bytes = packer.PackX96kStream(frameIndex, bitsLeft, budgetBits, frameBytes, slotWord);

    // 11: the reconstruction as a decoder holds it.
    for (int c = 0; c < all; ++c)
        CPrmCh_ClearUnusedBands(m_frame, c);
    // Joint bands are rebuilt from their source after the unused bands have been cleared; the
    // other way round the clearing could wipe what was rebuilt.
    JICReverse(m_frame, all);
    if (ownRows) // a decoder's X96 bands below the first are silent
        for (int c = 0; c < all; ++c)
            for (int k = 0; k < first; ++k)
                std::fill(m_frame.ReconRow(c, k), m_frame.ReconRow(c, k) + L, 0);
    // The history is taken before the core is added below, because the X96 predictor works on the
    // X96 signal alone.
    UpdateADPCMHistory(m_frame, 0, all, first);

    // 12: the core's bands joined in, as a decoder adds them (beneath a lossless stream a decoder
    // leaves X96 out, so the core alone).
    if (!ownRows && m_s.bCoreResidual) // the core's bands are the frame's own rows 0..31
        for (int c = 0; c < all; ++c)
            for (int k = 32; k < 64; ++k)
                std::fill(m_frame.ReconRow(c, k), m_frame.ReconRow(c, k) + L, 0);
    // Bands 0 to 31 become core plus X96: a core sample of 500 and a residual of -3 give 497. The
    // core has no rows from band 32 up, so 0 stands in for it there.
    if (ownRows)
        for (int c = 0; c < all; ++c)
            for (int k = 0; k < 64; ++k) {
                int* x = m_frame.ReconRow(c, k);
                for (int n = 0; n < L; ++n) {
                    const int y = k < 32 ? core.ReconRow(c, k)[n] : 0;
                    x[n] = m_s.bCoreResidual ? y : x[n] + y;
                }
            }
    return bytes;
}

} // namespace coreenc
