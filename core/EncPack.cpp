// The core frame packer: header, subframes, the PMODE check and the recode of false syncs.
#include "core/EncPack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "core/internal/BlockCoder.h"
#include "core/CoreCodeTables.h"
#include "core/CoreReport.h"
#include "core/EncCoreEncoder.h"
#include "core/EncStatsHook.h"
#include "core/CoreFrameHeader.h"
#include "streamformat/CmpCh.h"

namespace coreenc {

namespace {

// Turns an already quantised frame into the bits of a core frame and of the XCh and XXCh
// extensions behind it. PackCore writes header, subframes and auxiliary data from an empty buffer;
// the extension streams then continue from the packer's position, so they have to come after it.
// One PackSubFrames serves these streams, with channel ranges telling them apart. After packing,
// the buffer is searched for false sync words; a hit changes one band's side information in the
// shared frame arrays and the stream is packed again, at most twice. Values that don't fit their
// field end the run through corereport.
const char* const kRunTimeError = "RunTimeError";

// Flushes before failing, so that the message naming the method, the field and the bad value is
// out before control leaves. It doesn't return, so callers can rely on the checked condition in
// the lines that follow.
[[noreturn]] void Fail(const char* what, const char* name, int value) {
    corereport::Say("\nCEncoder::%s: %s %d.\n", what, name, value);
    corereport::Flush();
    corereport::Fail(kRunTimeError);
}

// Bits of a 2's complement field holding the linear sample codes of ABITS a (8 and above).
int LinearSampleBits(int abits) {
    return abits - 3;
}

// Positions in the header's width table (CoreCodeTables.h) of the fields after DIALNORM, and in
// the subframe's.
enum HeaderWidth {
    // These are indices into kCoreHeaderFieldWidths, not widths. The gap between kSel1 and kAdj is
    // deliberate room for ten SEL entries, one for each ABITS from 1 to 10, reached as kSel1 + a
    // with a from 0 to 9.
    kSubfs = 28,
    kPchs = 29,
    kSubs = 30,
    kVqsub = 31,
    kJoinx = 32,
    kThuff = 33,
    kShuff = 34,
    kBhuff = 35,
    kSel1 = 36,
    kAdj = 46,
    kAhcrc = 47
};
enum SubframeWidth {
    kSsc = 0,
    kPsc = 1,
    kPmode = 2,
    kPvq = 3,
    kJoinBook = 4,
    kDownmix = 5,
    kDynrng = 6,
    kCrc16 = 7
};

// Takes a plain int rather than the enum because the SEL widths are addressed by arithmetic on
// kSel1.
int W(int f) {
    return kCoreHeaderFieldWidths[f];
}
int SW(SubframeWidth f) {
    return kCoreSubframeFieldWidths[f];
}

constexpr int kMinFrameBytes = 96;    // the smallest core frame a decoder accepts
constexpr int kMinXChBytes = 96;      // XCh data, sync to the end of the core frame
constexpr int kMaxXChBytes = 1024;    // its size field has 10 bits
constexpr int kMaxFrameBytes = 16384; // FSIZE is 14 bits

// PreventAliasSyncsInPMODES adds an extension sync to its patterns only if it is listed here. The
// core passes 0, which is not listed, so its PMODE check looks for no extension sync.
bool KnownExtensionSync(unsigned sync) {
    return sync == 0x47004A03u || sync == 0x5A5A5A5Au || sync == 0x1D95F262u;
}

} // namespace

// Valid for ABITS 1 to 7, stored at 0 to 6; there is no range check here, so the caller must have
// sorted out 0 and the larger values first. The coders are built once, on the first call, and the
// reference stays valid for the rest of the run.
const CBlockCoder& CoreBlockCoder(int abits) {
    static const CBlockCoder kBlock[kCoreBlockCoders] = {
        CBlockCoder(&kCoreBlockCodeInit[0]), CBlockCoder(&kCoreBlockCodeInit[1]),
        CBlockCoder(&kCoreBlockCodeInit[2]), CBlockCoder(&kCoreBlockCodeInit[3]),
        CBlockCoder(&kCoreBlockCodeInit[4]), CBlockCoder(&kCoreBlockCodeInit[5]),
        CBlockCoder(&kCoreBlockCodeInit[6])};
    return kBlock[abits - 1];
}

// The packer holds references, not copies, of the frame, its parameters, the code book choices and
// the auxiliary data. They must outlive it, and the recode steps write changes back into the same
// arrays.
CCorePacker::CCorePacker(CCmpCh& packer, EncQuantizeFrame& frame, const EncCoreHeader& header,
                         const EncCoreExtras& extras, CCoreAux& aux)
    : m_Packer(packer), m_Q(frame), m_F(*frame.pCore), m_B(*frame.pAlloc->pBooks), m_Hdr(header), m_X(extras),
      m_Aux(aux) {}

void CCorePacker::Field(int bits, int value, const char* name) {
    // The limit is tested only below 31 bits: shifting a 1 into the sign bit of an int must be
    // avoided, and a non-negative int fits 31 bits anyway. A 4-bit field takes 0 to 15, so 16
    // stops the run instead of spilling into neighbouring fields.
    if (value < 0 || (bits < 31 && value >= (1 << bits)))
        Fail("PackFrame(): value outside its field", name, value);
    m_Packer.Pack1Word(bits, static_cast<unsigned>(value));
}

void CCorePacker::PutHuff(const CHuff& set, int book, int symbol) {
    if (book < 0 || book >= set.nTables) Fail("PackFrame(): code book outside its set", "book", book);
    if (symbol < 0 || symbol >= set.nEntries)
        Fail("PackFrame(): symbol outside its code book", "symbol", symbol);
    // A book is stored as nEntries code lengths followed by nEntries codes, so it takes 2 *
    // nEntries ints. With 5 entries, book 2 starts at int 20, and symbol 3 has its length at 23
    // and its code at 28.
    const int* table = set.pBase + 2 * set.nEntries * book;
    m_Packer.Pack1Word(table[symbol], static_cast<unsigned>(table[set.nEntries + symbol]));
}

// Starts the frame afresh, so calling it again discards what was packed before. Fields up to
// DIALNORM come from one table checked against the width table; the per-channel part follows
// through PackCodingHeader. With headerOnly that part ends after VQSUB.
int CCorePacker::PackFrmHeader(bool headerOnly) {
    const EncCoreHeader& h = m_Hdr;
    if (h.nFrameBytes < kMinFrameBytes || h.nFrameBytes > kMaxFrameBytes)
        Fail("PackFrmHeader(): core frame bytes outside 96..16384 (FSIZE has 14 bits)", "bytes",
             h.nFrameBytes);
    if (h.nFrameSize % 32 != 0)
        Fail("PackFrmHeader(): frame size not a whole number of blocks", "samples", h.nFrameSize);
    if (h.nPrimary < 1 || h.nPrimary > 8)
        Fail("PackFrmHeader(): primary channels outside 1..8", "channels", h.nPrimary);
    // The reset lets PackCore repack a whole frame without saving any packer state, but it also
    // means that an extension can't be packed before the core.
    m_Packer.ResetBuffer();
    // SYNC to DIALNORM walk the one description of the header's fields, in its order.
    const uint32_t field[kCoreHeaderFieldCount] = {
        h.bCoreInSubstream ? kCoreSubstreamCoreSync : kCoreSyncWord, // SYNC
        1,
        31,
        uint32_t(h.nCPF),
        uint32_t(h.nFrameSize / 32 - 1), // FTYPE, SHORT, CPF, NBLKS
        uint32_t(h.nFrameBytes - 1),
        uint32_t(h.nAMODE),
        uint32_t(h.nSFREQ),
        uint32_t(h.nRATE),
        uint32_t(h.nMIX),
        uint32_t(h.nMediaType == 3 ? 0 : h.nDYNF),
        uint32_t(h.nTIMEF),
        m_Aux.AuxPresent() ? 1u : 0u,
        uint32_t(h.nHDCD),
        uint32_t(h.nEXT_AUDIO_ID),
        uint32_t(h.nEXT_AUDIO),
        uint32_t(h.nASPF),
        uint32_t(h.nLFF),
        uint32_t(h.nHFLAG),
        0xFFFF, // HCRC
        uint32_t(h.nFILTS),
        uint32_t(h.nVERNUM),
        uint32_t(h.nCHIST),
        uint32_t(h.nPCMR),
        uint32_t(h.nSUMF),
        uint32_t(h.nSUMS),
        uint32_t(h.nDialNorm >= 16 ? h.nDialNorm - 16 : h.nDialNorm)}; // DIALNORM
    // Values are stored reduced as the fields want them: 512 samples become 512 / 32 - 1 = 15, and
    // a nDialNorm of 20 becomes 4. A negative header value turns into a huge unsigned one and is
    // caught by the range test below, except in a 32-bit field.
    for (unsigned f = 0; f < kCoreHeaderFieldCount; ++f) {
        // The header CRC field exists only when CPF is 1; writing it otherwise would shift the
        // fields after it by its width.
        if (f == kCoreHCRC && h.nCPF != 1) continue;
        const int bits = int(kCoreHeaderFieldBits[f]);
        // A shift by 32 is undefined for a 32-bit value, so a full-width field skips the test;
        // nothing can exceed it.
        if (bits < 32 && field[f] >= (1u << bits))
            Fail("PackFrmHeader(): value outside its field", "header field", int(f));
        m_Packer.Pack1Word(bits, field[f]);
    }
    Field(W(kSubfs), m_F.nSubframes - 1, "SUBFS");
    Field(W(kPchs), h.nPrimary - 1, "PCHS");
    PackCodingHeader(0, h.nPrimary, headerOnly);
    return 0;
}

// Fields are grouped by kind, not by channel: SUBS of the whole range first, then VQSUB, and so
// on, which is why each has its own loop. The arrays are indexed by absolute channel, so an
// extension passes its own range. joinBase is subtracted from a non-zero JOINX to make the source
// relative to a channel set, while 0 stays 0 and means no joint coding.
void CCorePacker::PackCodingHeader(int first, int end, bool headerOnly, int joinBase, bool ahcrc) {
    for (int c = first; c < end; ++c)
        Field(W(kSubs), m_B.pSubs[c] - 2, "SUBS");
    for (int c = first; c < end; ++c)
        Field(W(kVqsub), m_B.pVqsub[c] - 1, "VQSUB");
    if (headerOnly) return;
    for (int c = first; c < end; ++c)
        Field(W(kJoinx), m_B.pJoinx[c] > 0 ? m_B.pJoinx[c] - joinBase : 0, "JOINX");
    for (int c = first; c < end; ++c)
        Field(W(kThuff), m_B.pTHuff[c], "THUFF");
    for (int c = first; c < end; ++c)
        Field(W(kShuff), m_B.pSHuff[c], "SHUFF");
    for (int c = first; c < end; ++c)
        Field(W(kBhuff), m_B.pBHuff[c], "BHUFF");
    // SEL runs over the ABITS values outside and the channels inside, though it is stored with ten
    // entries per channel: channel 2, ABITS 4 is at 10 * 2 + 3 = 23.
    for (int a = 0; a < 10; ++a)
        for (int c = first; c < end; ++c)
            Field(W(kSel1 + a), m_B.pSel[10 * c + a], "SEL");
    // An ADJ goes with a SEL that names a Huffman book. A SEL at or above the number of books for
    // that ABITS means a block or linear code, and then no ADJ field is written; PackAudio uses
    // the same comparison, so the two must stay in step.
    for (int a = 0; a < 10; ++a)
        for (int c = first; c < end; ++c)
            if (m_B.pSel[10 * c + a] < kCoreHuffBooksPerAbits[a])
                Field(W(kAdj), m_X.pAdj != nullptr ? m_X.pAdj[10 * c + a] : 0, "ADJ");
    if (ahcrc && m_Hdr.nCPF == 1) Field(W(kAhcrc), 0xFFFF, "AHCRC");
}

// Ends the current word, pads to the unit on which an extension may start, and returns the word
// index where its sync will stand. QuantizeandPackXXChStream and PackXChHeader rely on it before
// they write a sync.
int CCorePacker::AlignExtensionStart() {
    m_Packer.PackLastWord();
    const int width = m_Packer.nStrmType;
    int unit = m_Aux.Settings().nAlignBits;
    // The configured unit counts only if it is a positive multiple of both 32 bits and the word
    // width. Otherwise the least common multiple is taken: 32 bits for 16-bit words, 96 for 24-bit
    // words and 224 for 14-bit words.
    if (unit <= 0 || unit % 32 != 0 || width <= 0 || unit % width != 0)
        unit = std::lcm(32, std::max(width, 1));
    // The packer's own alignment setting is borrowed for this one call and put back, so later
    // alignments are not affected.
    const int kept = m_Packer.nAlignBits;
    m_Packer.nAlignBits = unit;
    m_Packer.Align32();
    m_Packer.nAlignBits = kept;
    return m_Packer.nWordPtr;
}

int CCorePacker::PackXChHeader(int channels) {
    // The XCh data run from their aligned sync to the end of the core frame.
    const int sync = AlignExtensionStart();
    // The size is what remains of the core frame, not what the XCh data turn out to need, so
    // nFrameBytes has to include them already. With 2012 frame bytes and 1500 used, 512 remain and
    // XChFSIZE holds 511.
    const int bytes = m_Hdr.nFrameBytes - m_Packer.BitsUsed() / 8;
    if (bytes < kMinXChBytes || bytes > kMaxXChBytes) {
        corereport::Say("\tThe Size of the XCh stream (%d) is out of the range (96<=nXChFSize+1<=1024).",
                        bytes);
        corereport::Flush();
        corereport::Fail(kRunTimeError);
    }
    if (channels < 1 || channels > 2)
        Fail("PackXChHeader(): XCh channels outside 1..2", "channels", channels);
    m_Packer.Pack1Word(32, kXChSync);
    Field(10, bytes - 1, "XChFSIZE");
    Field(4, channels, "XCh AMODE");
    Field(W(kPchs), channels - 1, "XCh PCHS");
    PackCodingHeader(kXChFirstChannel, kXChFirstChannel + channels, false);
    return sync;
}

// Tests whether the bits ending at the packer's position match a sync word and, if they do,
// switches off prediction for the given band in this subframe and requantises it. It changes the
// frame but not the bits already packed: on true the caller must write the PMODE flags again.
bool CCorePacker::PreventAliasSyncsInPMODES(unsigned sync, int subframe, int channel, int band,
                                            bool /*lastBit*/, int& bits) {
    const CCmpCh& p = m_Packer;
    const int width = p.nStrmType;
    if (width != 16 && width != 24 && width != 14) {
        corereport::Say("CCmpCh::PreventAliasSyncsInPMODES: Incorrect value for the nStrmType.\n");
        corereport::Flush();
        corereport::Fail(kRunTimeError);
    }
    // With no whole word before the position there is no earlier word to form the window with.
    if (p.nWordPtr < 1) return false;
    // The word-aligned window ending at the position: two whole words (16 bits), a word and the
    // next word's first byte (24 bits), two words' 28 data bits (14 bits).
    const uint32_t previous = static_cast<uint32_t>(p.pnBuffer[p.nWordPtr - 1]);
    const int written = width - p.nBitsEmpty;
    uint64_t window = 0;
    int windowBits = 32, valid = 0;
    if (width == 16) {
        window = uint64_t(previous & 0xFFFFu) << 16 | (p.nPendingWord & 0xFFFFu);
        valid = 16 + written;
    } else if (width == 24) {
        window = uint64_t(previous & 0xFFFFFFu) << 8 | ((p.nPendingWord >> 16) & 0xFFu);
        valid = 24 + std::min(written, 8);
    } else {
        window = uint64_t(previous & 0x3FFFu) << 14 | (p.nPendingWord & 0x3FFFu);
        windowBits = 28;
        valid = 14 + written;
    }
    // Only bits already written are compared, and they sit at the top of the window. With 16-bit
    // words and 12 bits in the pending one, valid is 28 and the lowest 4 bits are masked out, so a
    // matching beginning of a sync already counts as a hit.
    const uint64_t mask = ((uint64_t(1) << valid) - 1) << (windowBits - valid);
    uint32_t patterns[3] = {kCoreSyncWord, 0, 0};
    int count = 1;
    if (KnownExtensionSync(sync)) patterns[count++] = sync;
    if (m_Hdr.bExtSubstream && width != 14) patterns[count++] = kCoreSubstreamSync;
    bool alias = false;
    for (int i = 0; i < count; ++i) {
        // In 14-bit words the window has 28 bits, so the sync's top 28 bits are compared and its
        // last 4 are left out.
        const uint64_t pattern = width == 14 ? patterns[i] >> 4 : patterns[i];
        alias = alias || ((window ^ pattern) & mask) == 0;
    }
    if (!alias) return false;

    // The band is coded without prediction from this subframe on: its unpredicted scale back,
    // scales and samples quantised again over the subframes not yet packed (the ADPCM history
    // is the reconstruction before them).
    const int at = m_F.ParamAt(subframe, channel, band);
    m_F.pPMode[at] = 0;
    m_F.pScales[2 * at] = m_F.pUnpredScale[at];
    EncBandFrame view = BandView(m_Q, channel, band);
    const int L = m_F.SamplesPerSubframe();
    const int skip = subframe * view.nStride;
    int history[4];
    // pRecon begins with four history samples, so subframe n starts at pRecon + 4 + n * L. For
    // subframe 2 with L = 32 the four samples before it are at pRecon + 64 to 67, the end of
    // subframe 1. The first subframe takes them from the frame's stored history instead.
    const int* before = subframe == 0 ? m_F.History(channel, band) : view.pRecon + 4 + subframe * L - 4;
    // A copy is kept because the shifted view's reconstruction begins on these same samples.
    std::memcpy(history, before, sizeof(history));
    // The view is moved on to start at this subframe. Parameters advance by stride entries per
    // subframe, scales by twice that because they come in pairs, input and reconstruction by L
    // samples, and sample codes by L for each parameter entry. A new array in the view needs its
    // own matching step here.
    view.nSubframes -= subframe;
    view.pAbits += skip;
    view.pPMode += skip;
    view.pPVQ += skip;
    view.pTMode += skip;
    view.pScales += 2 * skip;
    view.pScaleIndex += 2 * skip;
    view.pIn += subframe * L;
    view.pRecon += subframe * L;
    view.pIndex += skip * L;
    view.pHistory = history;
    if (view.pVQIndex != nullptr) view.pVQIndex += skip;
    CSB_QuantizeScales(m_Q.pIO, view);
    CSB_Quantize(m_Q.pIO, view, m_Q.nEntropyLimit);
    // The band's sample codes may now differ from this subframe to the last, so what the cache
    // holds for them is dropped.
    if (m_B.pAudioCache != nullptr)
        for (int s = subframe; s < m_F.nSubframes; ++s)
            m_B.pAudioCache->Invalidate(m_F.ParamAt(s, channel, band));
    bits += 12;
    return true;
}

// Writes the PMODE flags of one subframe and looks for false syncs as they go in. It remembers the
// latest band with a flag of 1, because clearing that flag is what can break a match. Since a hit
// alters flags already packed, the whole set is then rewritten from the saved state.
void CCorePacker::PackPModes(int s, int first, int end, unsigned sync, int& bits) {
    int saved[5];
    m_Packer.SavePackerState(saved);
    int lastC = -1, lastK = -1;
    // Finds the last flag that will be written. Channels without bands from nFirstBand up write
    // none and must not be taken for the end, or the final partial window would go untested.
    for (int c = first; c < end; ++c)
        if (m_B.pSubs[c] > m_B.nFirstBand) {
            lastC = c;
            lastK = m_B.pSubs[c] - 1;
        }
    bool changed = false;
    int remC = -1, remK = -1;
    for (int c = first; c < end; ++c)
        for (int k = m_B.nFirstBand; k < m_B.pSubs[c]; ++k) {
            const int pm = m_F.pPMode[m_F.ParamAt(s, c, k)];
            Field(SW(kPmode), pm, "PMODE");
            if (pm == 1) {
                remC = c;
                remK = k;
            }
            // Without a flag of 1 since the last completed window there is no band whose
            // prediction could be switched off, so the test is skipped.
            if (remC < 0) continue;
            // A word-aligned sync ends where a 16- or 14-bit word is full, or where the first
            // byte of a 24-bit word is.
            const int written = m_Packer.nStrmType - m_Packer.nBitsEmpty;
            const bool complete = m_Packer.nStrmType == 24 ? written == 8 : m_Packer.nBitsEmpty == 0;
            const bool last = c == lastC && k == lastK;
            if (complete || last) {
                changed |= PreventAliasSyncsInPMODES(sync, s, remC, remK, last, bits);
                // A completed window has used up its candidate; the next one needs a new flag of
                // 1. After an incomplete last window the loops are over anyway.
                if (complete) remC = -1;
            }
        }
    if (!changed) return;
    // Flags are fixed-width, so the second pass takes the same number of bits and ends at the same
    // position. The PVQ entries are written later by PackSubFrames, which reads the changed flags
    // and leaves out the cleared bands.
    m_Packer.RecallPackerState(saved);
    for (int c = first; c < end; ++c)
        for (int k = m_B.nFirstBand; k < m_B.pSubs[c]; ++k)
            Field(SW(kPmode), m_F.pPMode[m_F.ParamAt(s, c, k)], "PMODE");
}

// Writes a channel's scale indices for one subframe. For SHUFF 0 to 4 each index is coded as the
// difference from the one before, starting from 0 in each call: 20, 23, 19 go out as 20, 3, -4.
// SHUFF 5 and 6 write the index itself in 6 or 7 bits.
void CCorePacker::PackScales(int s, int c, bool stats) {
    const int shuff = m_B.pSHuff[c];
    if (shuff > 6) Fail("PackSubFrames(): SHUFF outside 0..6", "SHUFF", shuff);
    int previous = 0, statsPrevious = 0;
    auto put = [&](int index) {
        // Statistics keep their own predecessor because the other one moves only in the
        // difference-coded case. A difference too large for the books is not recorded but still
        // becomes the next reference.
        if (stats && !m_B.b7BitScales) { // the difference a book would code, whatever the code
            const int symbol = CHuff::SignedSymbol(index - statsPrevious);
            if (symbol < m_Q.pBooks->scales.nEntries)
                g_pEncStatsHook->Symbol(EncStatsSet::kScales, c, s, 0, symbol);
            statsPrevious = index;
        }
        if (shuff >= 5) {
            Field(shuff + 1, index, "scale index");
        } else {
            PutHuff(m_Q.pBooks->scales, shuff, CHuff::SignedSymbol(index - previous));
            previous = index;
        }
    };
    for (int k = m_B.nFirstBand; k < m_B.pVqsub[c]; ++k) {
        const int at = m_F.ParamAt(s, c, k);
        if (m_B.pAbits[at] <= 0) continue;
        put(m_F.pScaleIndex[2 * at]);
        // A transient band has a second scale, written directly after its first and part of the
        // same chain of differences. The test on subsubframes matches the one that decides whether
        // TMODE is sent at all.
        if (m_F.nSubsubframes >= 2 && m_F.pTMode[at] > 0) put(m_F.pScaleIndex[2 * at + 1]);
    }
    // Bands from VQSUB up send one scale each without regard to their bit allocation, and go on
    // with the same chain of differences.
    for (int k = m_B.pVqsub[c]; k < m_B.pSubs[c]; ++k)
        put(m_F.pScaleIndex[2 * m_F.ParamAt(s, c, k)]);
}

// Writes the eight sample codes per band of one subsubframe. Each band takes one of three forms,
// chosen by its ABITS and SEL: Huffman codes, a linear field per sample, or two block codes of
// four samples. abitsOffset is subtracted from the allocation first, and a band with nothing left
// is skipped.
void CCorePacker::PackAudio(int s, int ss, int c, bool stats, int abitsOffset) {
    const int L = m_F.SamplesPerSubframe();
    for (int k = m_B.nFirstBand; k < m_B.pVqsub[c]; ++k) {
        const int at = m_F.ParamAt(s, c, k);
        const int a = m_B.pAbits[at] - abitsOffset;
        if (a <= 0 && abitsOffset > 0) continue;
        if (a == 0) continue;
        if (a < 0 || a > 26) Fail("PackSubFrames(): ABITS outside 0..26", "ABITS", a);
        const int* v = m_B.pIndex + at * L + 8 * ss;
        // SEL exists for ABITS 1 to 10 only. Above that the 0 is a filler, and the a <= 10 test
        // below keeps it from being taken as book 0.
        const int sel = a <= 10 ? m_B.pSel[10 * c + a - 1] : 0;
        if (stats && a <= 10)
            for (int i = 0; i < 8; ++i)
                if (CHuff::SignedSymbol(v[i]) < m_Q.pBooks->audio[size_t(a - 1)].nEntries)
                    g_pEncStatsHook->Symbol(EncStatsSet::kSamples, c, s, a, CHuff::SignedSymbol(v[i]));
        if (a <= 10 && sel < kCoreHuffBooksPerAbits[a - 1]) {
            for (int i = 0; i < 8; ++i)
                PutHuff(m_Q.pBooks->audio[size_t(a - 1)], sel, CHuff::SignedSymbol(v[i]));
        } else if (a >= 8) {
            // For ABITS 8 this is 5 bits and a range of -16 to 15. The mask keeps the low bits of
            // the 2's complement value, so -3 is written as 29.
            const int bitsPer = LinearSampleBits(a);
            const int half = 1 << (bitsPer - 1);
            for (int i = 0; i < 8; ++i) {
                if (v[i] < -half || v[i] >= half)
                    Fail("PackSubFrames(): sample code outside its linear field", "index", v[i]);
                m_Packer.Pack1Word(bitsPer, static_cast<unsigned>(v[i]) & ((1u << bitsPer) - 1u));
            }
        } else {
            const CBlockCoder& coder = CoreBlockCoder(a);
            // Levels lie evenly around zero: three levels allow -1 to 1. The whole group is
            // checked before encoding because one bad code would spoil the value shared by four
            // samples.
            const int half = (coder.nLevels - 1) / 2;
            for (int i = 0; i < 8; ++i)
                if (v[i] < -half || v[i] > half)
                    Fail("PackSubFrames(): sample code outside its block code", "index", v[i]);
            m_Packer.Pack1Word(coder.nCodeBits, static_cast<unsigned>(coder.Encode(v)));
            m_Packer.Pack1Word(coder.nCodeBits, static_cast<unsigned>(coder.Encode(v + 4)));
        }
    }
}

// Packs the subframes of the named stream for channels first to end - 1. The order of the loops is
// the order of the bitstream, so moving one breaks decoding. The return value is the sum of what
// PreventAliasSyncsInPMODES added, not the bits written; callers add it to their own totals.
int CCorePacker::PackSubFrames(const char* name, unsigned setIndex, int first, int end) {
    // Name and channel range must agree, since the name decides which fields are written and the
    // range which channels' data go in them.
    const bool core = std::strcmp(name, "core") == 0 && first == 0;
    const bool xch = std::strcmp(name, "XCh_") == 0 && first == kXChFirstChannel;
    const bool xxch = std::strcmp(name, "XXCh") == 0 && first >= m_Hdr.nPrimary && m_pXXCh != nullptr;
    if (std::strcmp(name, "X96k") == 0 && m_pX96 != nullptr && m_B.bX96)
        return PackX96SubFrames(setIndex, first, end);
    if (!core && !xch && !xxch) {
        corereport::Say(
            "\nCEncoder::PackSubFrames(): the \"%s\" form from channel %d is not built; only \"core\" "
            "from channel 0, \"XCh_\" from channel 5, \"XXCh\" behind the core and \"X96k\" in X96 mode.\n",
            name, first);
        corereport::Flush();
        corereport::Fail(kRunTimeError);
    }
    const EncCoreHeader& h = m_Hdr;
    const int nssc = m_F.nSubsubframes;
    // With nLFF 2 and four subsubframes this is 16 codes per subframe.
    const int lfeCodes = 2 * h.nLFF * nssc;
    const bool stats = core && g_pEncStatsHook != nullptr;
    int bits = 0;
    for (int s = 0; s < m_F.nSubframes; ++s) {
        if (core) { // the extension takes the core's subsubframes
            Field(SW(kSsc), nssc - 1, "SSC");
            Field(SW(kPsc), 0, "PSC");
        }
        PackPModes(s, first, end, core ? 0u : xxch ? kXXChSync : kXChSync, bits);
        for (int c = first; c < end; ++c)
            for (int k = m_B.nFirstBand; k < m_B.pSubs[c]; ++k) {
                const int at = m_F.ParamAt(s, c, k);
                if (m_F.pPMode[at] == 1) Field(SW(kPvq), m_F.pPVQ[at], "PVQ");
            }
        for (int c = first; c < end; ++c) {
            const int bhuff = m_B.pBHuff[c];
            if (bhuff > 6) Fail("PackSubFrames(): BHUFF outside 0..6", "BHUFF", bhuff);
            for (int k = m_B.nFirstBand; k < m_B.pVqsub[c]; ++k) {
                const int a = m_B.pAbits[m_F.ParamAt(s, c, k)];
                if (stats && a >= 1 && a <= m_Q.pBooks->abits.nEntries)
                    g_pEncStatsHook->Symbol(EncStatsSet::kAbits, c, s, 0, a - 1);
                // The books code ABITS 1 upwards as symbol a - 1, so an allocation of 0 would give
                // symbol -1 and stop in PutHuff. A channel holding zeros needs BHUFF 5 or 6, which
                // write the value itself in 4 or 5 bits.
                if (bhuff < 5)
                    PutHuff(m_Q.pBooks->abits, bhuff, a - 1);
                else
                    Field(bhuff == 5 ? 4 : 5, a, "ABITS");
            }
        }
        // With a single subsubframe there is no later one at which a transient could start, so
        // TMODE is left out for the whole subframe.
        if (nssc >= 2)
            for (int c = first; c < end; ++c) {
                const int thuff = m_B.pTHuff[c];
                for (int k = m_B.nFirstBand; k < m_B.pVqsub[c]; ++k) {
                    const int at = m_F.ParamAt(s, c, k);
                    if (m_B.pAbits[at] <= 0) continue;
                    if (thuff == 3)
                        Field(2, m_F.pTMode[at], "TMODE");
                    else
                        PutHuff(m_Q.pBooks->tmode, thuff, m_F.pTMode[at]);
                }
            }
        for (int c = first; c < end; ++c)
            PackScales(s, c, stats);
        for (int c = first; c < end; ++c)
            if (m_B.pJoinx[c] > 0)
                Field(SW(kJoinBook), m_B.pJoinShuff[s * m_F.nParamChannels + c], "JOIN_SHUFF");
        for (int c = first; c < end; ++c) {
            if (m_B.pJoinx[c] == 0) continue;
            const int source = m_B.pJoinx[c] - 1;
            const int book = m_B.pJoinShuff[s * m_F.nParamChannels + c];
            // Joint scales cover the bands between the channel's own SUBS and its source's, the
            // ones it takes from the source. Unlike normal scales they are coded one by one,
            // without differences. If the source has no more bands than the channel, nothing is
            // written.
            for (int k = m_B.pSubs[c]; k < m_B.pSubs[source]; ++k) {
                const int symbol = CHuff::SignedSymbol(m_F.pJointIndex[m_F.ParamAt(s, c, k)]);
                if (stats) g_pEncStatsHook->Symbol(EncStatsSet::kJointScales, c, s, 0, symbol);
                PutHuff(m_Q.pBooks->scales, book, symbol);
            }
        }
        if (core && h.nMIX == 1 && end - first > 2)
            for (int c = first; c < end; ++c) {
                Field(SW(kDownmix), m_X.pDownmix != nullptr ? m_X.pDownmix[2 * c] : 0, "downmix code");
                Field(SW(kDownmix), m_X.pDownmix != nullptr ? m_X.pDownmix[2 * c + 1] : 0, "downmix code");
            }
        // The condition mirrors the header, which writes DYNF as 0 for media type 3. If the two
        // differed, a decoder would read the rest of the subframe shifted.
        if (core && h.nDYNF == 1 && h.nMediaType != 3) Field(SW(kDynrng), m_Aux.DynRange(s), "DYNRNG");
        if (h.nCPF == 1) Field(SW(kCrc16), 0xFFFF, "SICRC");
        for (int c = first; c < end; ++c)
            for (int k = m_B.pVqsub[c]; k < m_B.pSubs[c]; ++k)
                Field(kCoreHighFreqVQIndexBits, m_Q.pVQIndex[m_F.ParamAt(s, c, k)], "VQ index");
        if (core && h.nLFF > 0) {
            for (int i = 0; i < lfeCodes; ++i) {
                const int v = m_X.pLfeCodes != nullptr ? int(m_X.pLfeCodes[s * lfeCodes + i]) : 0;
                if (v < -128 || v > 127) Fail("PackSubFrames(): LFE code outside -128..127", "code", v);
                // The low 8 bits carry the signed code, so -3 is stored as 253. The scale index
                // for these codes follows them.
                m_Packer.Pack1Word(kCoreLFESampleBits, static_cast<unsigned>(v) & 0xFFu);
            }
            Field(kCoreLFESampleBits, m_X.pLfeScale != nullptr ? m_X.pLfeScale[s] : 0, "LFE scale index");
        }
        for (int ss = 0; ss < nssc; ++ss) {
            for (int c = first; c < end; ++c)
                PackAudio(s, ss, c, stats);
            // The DSYNC word closes each subsubframe when ASPF is 1, otherwise just the last one
            // of the subframe.
            if (ss == nssc - 1 || h.nASPF == 1) Field(SW(kCrc16), 0xFFFF, "DSYNC");
        }
    }
    if (xxch) m_Packer.AlignByte(); // every XXCh set ends on a byte
    m_Packer.PackLastWord();
    return bits;
}

int CCorePacker::DetectAliasSyncs() {
    // The pending word counts as soon as it holds a bit. Zero means nothing was found; PackCore
    // reads 1 as a core sync and other values as a sub-stream sync.
    const int words = m_Packer.nWordPtr + (m_Packer.nBitsEmpty < m_Packer.nStrmType ? 1 : 0);
    // Windows that start in the last two packed words are examined too.
    return m_Packer.DetectAliasSync(0, words + 2, 0, m_Hdr.bExtSubstream);
}

// Looks in subframe 0 only and takes the first band that has bits and neither transient nor
// prediction. Channel and band are set only when the result is 1.
int CCorePacker::FindRecodeBand(int first, int end, int& channel, int& band) const {
    for (int c = first; c < end; ++c)
        for (int k = m_B.nFirstBand; k < m_B.pVqsub[c]; ++k) {
            const int at = m_F.ParamAt(0, c, k);
            // A band without bits carries no TMODE, so changing it would change nothing.
            if (m_F.pTMode[at] == 0 && m_F.pPMode[at] == 0 && m_B.pAbits[at] > 0) {
                channel = c;
                band = k;
                return 1;
            }
        }
    return 0;
}

bool CCorePacker::RecodeOneBand(int first, int end) {
    int c = 0, k = 0;
    if (m_F.nSubsubframes < 2 || !FindRecodeBand(first, end, c, k)) return false;
    const int at = m_F.ParamAt(0, c, k);
    // Marking the band transient adds bits early in the frame and so shifts what follows, which is
    // what can break a false sync. Both scales are equal, so the scaling is unchanged over the
    // subframe. As TMODE is no longer 0, the next search picks another band.
    m_F.pTMode[at] = 1;
    m_F.pScaleIndex[2 * at + 1] = m_F.pScaleIndex[2 * at];
    m_F.pScales[2 * at + 1] = m_F.pScales[2 * at];
    return true;
}

// Searches from the extension's sync word onwards and repacks after each recoded band, up to two
// times. Results are 1 for a core sync, 2 for the extension's own and 3 for a sub-stream sync. A
// sync that remains leads to a warning, not a failure. Returned is the change in bits, which the
// caller adds to bitsLeft.
int CCorePacker::RecodeExtensionSyncs(const char* name, int frameIndex, int syncWord, unsigned sync,
                                      int first, int end, bool reportAll,
                                      const std::function<int()>& repack) {
    auto detect = [&]() {
        const int words = m_Packer.nWordPtr + (m_Packer.nBitsEmpty < m_Packer.nStrmType ? 1 : 0);
        return m_Packer.DetectAliasSync(syncWord, words + 2, sync, m_Hdr.bExtSubstream);
    };
    int added = 0;
    int f = detect();
    int recodes = 0;
    while (f != 0 && recodes < 2) {
        if (f == 2)
            corereport::Say("\n Alias %s Sync Word Detected in Frame #%d of the %s Stream\n", name,
                            frameIndex, name);
        else
            corereport::Say(
                f == 3 ? "\n Alias Extension Sub-stream Sync Word Detected in Frame #%d of the %s Stream\n"
                       : "\n Alias Core Sync Word Detected in Frame #%d of the %s Stream\n",
                frameIndex, name);
        // No suitable band is left, or there is just one subsubframe; the loop ends with f still
        // set, so the warning below is given.
        if (!RecodeOneBand(first, end)) break;
        added += repack() - 7;
        ++recodes;
        f = detect();
    }
    // Without reportAll, a removed sync and a remaining extension sync go without a closing
    // report; remaining core and sub-stream syncs are reported in both cases.
    const bool reported = f == 1 || f == 3 || (reportAll && (f == 2 || recodes > 0));
    if (f == 0 && recodes > 0 && reportAll)
        corereport::Say("\nInfo: Encoder has removed the alias sync word \n");
    else if (f == 1)
        corereport::Say("\nWarning: Encoder can not remove an alias core sync word \n");
    else if (f == 2 && reportAll)
        corereport::Say("\nWarning: Encoder can not remove an alias %s sync word \n", name);
    else if (f == 3) // the XCh report keeps its own spelling
        corereport::Say(reportAll
                            ? "\nWarning: Encoder can not remove an alias Extesnion Sub-stream sync word \n"
                            : "\nWarning: Encoder can not remove an alias Extension Sub-stream sync word \n");
    if (reported) corereport::Say("\t in the frame #%d of the %s stream!\n", frameIndex, name);
    corereport::Flush();
    return added;
}

// Adds the XCh channels to a frame whose core is already packed. The state is saved before the
// header, and each repack goes back to it, so alignment, sync and header are rebuilt from the same
// position.
int CCorePacker::PackXChStream(int frameIndex, int bitsLeft, int channels, int budgetBits) {
    const int end = kXChFirstChannel + channels;
    int saved[5];
    m_Packer.PackLastWord();
    m_Packer.SavePackerState(saved);
    int sync = PackXChHeader(channels);
    bitsLeft += PackSubFrames("XCh_", 0, kXChFirstChannel, end);
    bitsLeft += RecodeExtensionSyncs("XCh", frameIndex, sync, kXChSync, kXChFirstChannel, end, true, [&]() {
        m_Packer.RecallPackerState(saved);
        sync = PackXChHeader(channels);
        return PackSubFrames("XCh_", 0, kXChFirstChannel, end);
    });
    const int used = m_Packer.BitsUsed();
    // BitsUsed counts from the start of the core frame, so the limit covers core and XCh together.
    // With a budget of 16000 and bitsLeft at 200, up to 15800 bits pass.
    if (budgetBits - bitsLeft < used) {
        corereport::Say("\nCEncoder::KTLEncoder():");
        corereport::Say("Bits used for core+XCh exceed the allocated bit-pool !\n");
        corereport::Flush();
        corereport::Fail(kRunTimeError);
    }
    return used;
}

// Packs the complete core frame, then recodes up to two bands while a false sync remains. Each
// pass begins with the header, whose reset clears the buffer. If the sync can't be removed the
// frame is kept and a warning given. The result is the accumulated change in bits, not the frame's
// size.
int CCorePacker::PackCore(int frameIndex) {
    auto pack = [this]() {
        // Announces each pass before its first symbol, including repeats, because the subframes
        // report their symbols again.
        if (g_pEncStatsHook != nullptr) g_pEncStatsHook->BeginCoreFrame();
        PackFrmHeader(false);
        const int m = PackSubFrames("core", 0, 0, m_Hdr.nPrimary);
        m_Aux.PackAUX(m_Packer);
        return m;
    };
    int result = pack();
    int u = DetectAliasSyncs();
    int recodes = 0;
    while (u != 0 && recodes < 2) {
        if (u == 1)
            corereport::Say("\n Alias Core Sync Word Detected in Frame #%d of the Core Stream\n", frameIndex);
        else
            corereport::Say(
                "\n Alias Extension Sub-stream Sync Word Detected in Frame #%d of the Core Stream\n",
                frameIndex);
        if (!RecodeOneBand(0, m_Hdr.nPrimary)) break;
        result += pack() - 7;
        ++recodes;
        u = DetectAliasSyncs();
    }
    if (u == 0 && recodes > 0)
        corereport::Say("\nInfo: Encoder has removed the alias core sync word \n"
                        "\t in the frame #%d of the core stream!\n",
                        frameIndex);
    if (u != 0) {
        corereport::Say(u == 1
                            ? "\nWarning: Encoder can not remove an alias core sync word \n"
                            : "\nWarning: Encoder can not remove an alias Extension Sub-stream sync word \n");
        corereport::Say("\t in the frame #%d of the core stream!\n", frameIndex);
    }
    corereport::Flush();
    return result;
}

} // namespace coreenc

namespace coreenc {

// from and to are byte offsets from the start of the buffer. The pending word is written out
// first, since the CRC is calculated over the buffer's words.
int PackedCrc16(CCmpCh& packer, int from, int to) {
    packer.PackLastWord();
    return KTLLLcrc16(packer.pnBuffer, packer.nPendingWord, ~0u, unsigned(from), unsigned(to),
                      unsigned(packer.nStrmType), true);
}

// The format has to take two ints, first the size found and then the limit.
void ExtSizeFailure(const char* format, int size, int limit) {
    corereport::Say(format, size, limit);
    corereport::Flush();
    corereport::Fail(kRunTimeError);
}

// Writes one channel set's header, which carries its own size in its first field. It is therefore
// packed twice from the same saved state: once to measure, once with the real size. The optional
// CRC comes last.
void CCorePacker::PackChSetHeaderXXCh(unsigned setIndex, int first, int end) {
    if (m_pXXCh == nullptr || setIndex >= unsigned(m_pXXCh->nSets))
        Fail("PackChSetHeaderXXCh(): no such XXCh channel set", "set", int(setIndex));
    const EncXXChState& x = *m_pXXCh;
    const EncXXChDownmix& d = x.downmix[setIndex];
    const int w = x.nMaskBits;
    if (end - first < 1 || end - first > kXXChMaxSetChannels)
        Fail("PackChSetHeaderXXCh(): channels outside 1..8", "channels", end - first);
    for (int c = first; c < end; ++c) {
        const int j = m_B.pJoinx[c];
        // JOINX names the source channel + 1; the set's header writes JOINX - first + 1, so 1
        // names the channel just before the set and the set's channel count its last but one
        // channel. A decoder takes no value above the channel count.
        if (j > 0 && (j < first || j - first + 1 > end - first))
            throw EncSetupError("XXCh_JIC is only allowed between the channel in the same channel set.");
    }
    const int start = m_Packer.BitsUsed();
    // Size and CRC are calculated in whole bytes from here, so an odd start would make both wrong.
    if (start % 8 != 0) Fail("PackChSetHeaderXXCh(): the set does not start on a byte", "bit", start);
    int saved[5];
    m_Packer.SavePackerState(saved);
    auto body = [&](int sizeField) {
        Field(7, sizeField, "XXCh set header size");
        Field(3, end - first - 1, "XXCh set channels");
        // The lowest six mask bits are not sent, hence the shift and the field six bits narrower
        // than the mask.
        Field(w - 6, int(x.masks[setIndex] >> 6), "XXCh set speaker mask");
        Field(1, d.bPresent ? 1 : 0, "XXCh down-mix present");
        if (d.bPresent) {
            Field(1, d.bEmbedded ? 1 : 0, "XXCh down-mix embedded");
            Field(6, d.nScale, "XXCh down-mix scale");
            for (int j = 0; j < end - first; ++j)
                m_Packer.Pack1Word(w, d.masks.empty() ? 0u : d.masks[size_t(j)]);
            // Coefficients follow only for speakers set in a channel's mask, from the lowest bit
            // up. They are stored by channel and target: with 5 targets, channel 1 and target 2
            // are at 7. A set bit that matches no target still gets a code, 0, so the number of
            // fields agrees with the mask.
            for (int j = 0; j < end - first && !d.masks.empty(); ++j)
                for (int b = 0; b < w; ++b) {
                    const uint32_t bit = uint32_t(1) << b;
                    if ((d.masks[size_t(j)] & bit) == 0) continue;
                    int code = 0;
                    for (int p = 0; p < d.nTargets; ++p)
                        if (d.targetMasks[size_t(p)] == bit) {
                            code = d.codes[size_t(j * d.nTargets + p)];
                            break;
                        }
                    Field(7, code, "XXCh down-mix code");
                }
        }
        // JOINX as JOINX - first + 1; no AHCRC (the set header has its own CRC).
        PackCodingHeader(first, end, false, first - 1, false);
        m_Packer.AlignByte();
        // The size includes the two CRC bytes, though they are written after the body.
        return (m_Packer.BitsUsed() - start) / 8 + (x.nCRCFlag != 0 ? 2 : 0);
    };
    // The size is known once the header is written: a measuring pass, then the real one.
    const int bytes = body(0);
    if (bytes > kXXChMaxSetHeaderBytes) {
        // The position is put back before the exception, so a caller that catches it finds the
        // packer where the set began.
        m_Packer.RecallPackerState(saved);
        char text[160];
        std::snprintf(text, sizeof(text),
                      "The Size of the XXCh ChSet header (%d) is out of the range (nuChSetFsizeXXCh<%d).",
                      bytes, kXXChMaxSetHeaderBytes);
        throw EncSetupError(text);
    }
    m_Packer.RecallPackerState(saved);
    body(bytes - 1);
    if (x.nCRCFlag != 0) {
        // Covers the set header from its first byte to its byte-aligned end; the CRC itself isn't
        // part of it.
        const int crc = PackedCrc16(m_Packer, start / 8, m_Packer.BitsUsed() / 8);
        Field(16, crc, "XXCh set header CRC");
    }
}

// Needs the byte size of each set, so it can run only once the sets are packed; PackExtensionSets
// calls it last for that reason. Sizes are checked before the first bit is written.
void CCorePacker::PackXXChHeader() {
    if (m_pXXCh == nullptr) Fail("PackXXChHeader(): no XXCh state", "sets", 0);
    const EncXXChState& x = *m_pXXCh;
    if (x.nHeaderBytes > kXXChMaxHeaderBytes)
        ExtSizeFailure("\tThe Size of the XXCh frame header (%d)\n\t is out of the range (nXXChFSize<%d).",
                       x.nHeaderBytes, kXXChMaxHeaderBytes);
    for (int i = 0; i < x.nSets; ++i)
        if (x.setBytes[size_t(i)] > kXXChMaxSetBytes || x.setBytes[size_t(i)] < 1)
            ExtSizeFailure(
                "\tThe Size of the XXCh ChSet  (%d)\n\t is out of the range (nuChSetFsizeXXCh<%d).",
                x.setBytes[size_t(i)], kXXChMaxSetBytes);
    const int start = m_Packer.BitsUsed();
    if (start % 8 != 0) Fail("PackXXChHeader(): the header does not start on a byte", "bit", start);
    m_Packer.Pack1Word(32, kXXChSync);
    Field(6, x.nHeaderBytes - 1, "XXCh header size");
    Field(1, x.nCRCFlag != 0 ? 1 : 0, "XXCh CRC flag");
    Field(5, x.nMaskBits - 1, "XXCh mask width");
    Field(2, x.nSets - 1, "XXCh channel sets");
    for (int i = 0; i < x.nSets; ++i)
        Field(14, x.setBytes[size_t(i)] - 1, "XXCh set size");
    m_Packer.Pack1Word(x.nMaskBits, x.nCoreMask);
    m_Packer.AlignByte();
    // The CRC leaves out the 4-byte sync: for a header starting at bit 8000, byte 1000, it begins
    // at byte 1004.
    Field(16, PackedCrc16(m_Packer, start / 8 + 4, m_Packer.BitsUsed() / 8), "XXCh header CRC");
}

// Packs channel sets behind a frame header that may depend on their sizes. A known header size
// reserves zero bytes, which are overwritten once the sets are done; size 0 writes the header
// straight away. u0 must be the bit position that start was saved at, since set offsets are
// counted from it. Returned is the sum of the subframe calls' results.
int CCorePacker::PackExtensionSets(int u0, int* start, const ExtensionSets& sets,
                                   const std::function<void()>& frameHeader,
                                   const std::function<void(unsigned, int, int)>& setHeader,
                                   const std::function<int(unsigned, int, int)>& subFrames) {
    // Going back to the start here makes the call repeatable, so recoding can run it again without
    // restoring anything itself.
    m_Packer.RecallPackerState(start);
    if (sets.nHeaderBytes == 0) frameHeader();
    // The reserved space must be exactly what frameHeader writes, because the first set begins
    // right behind it.
    for (int b = 0; b < 8 * sets.nHeaderBytes; b += 8)
        m_Packer.Pack1Word(8, 0);
    int gained = 0;
    int c = sets.nFirstChannel;
    for (int i = 0; i < sets.nSets; ++i) {
        const int end = c + sets.pChannels[i];
        sets.pSetStart[i] = (m_Packer.BitsUsed() - u0) / 8;
        setHeader(unsigned(i), c, end);
        gained += subFrames(unsigned(i), c, end);
        sets.pSetBytes[i] = (m_Packer.BitsUsed() - u0) / 8 - sets.pSetStart[i];
        c = end;
    }
    m_Packer.PackLastWord();
    if (sets.nHeaderBytes > 0) {
        int tail[5];
        // The end position is saved while the header is written at the front and then restored;
        // otherwise later data would go over the sets.
        m_Packer.SavePackerState(tail);
        m_Packer.RecallPackerState(start);
        frameHeader();
        m_Packer.PackLastWord();
        m_Packer.RecallPackerState(tail);
    }
    return gained;
}

// setStart and setBytes are filled in while the sets are packed, and PackXXChHeader then reads
// setBytes from the same state. Channels run on from the core's last primary channel.
int CCorePacker::PackXXChSets(int u0, int* start) {
    EncXXChState& x = *m_pXXCh;
    const ExtensionSets sets{x.nSets,           m_Hdr.nPrimary,    x.nHeaderBytes,
                             x.channels.data(), x.setStart.data(), x.setBytes.data()};
    return PackExtensionSets(
        u0, start, sets, [this] { PackXXChHeader(); },
        [this](unsigned i, int c, int end) { PackChSetHeaderXXCh(i, c, end); },
        [this](unsigned i, int c, int end) { return PackSubFrames("XXCh", i, c, end); });
}

// Packs the XXCh data into a slot with its own limit. Use is counted from the position on entry,
// unlike QuantizeandPackXXChStream, which counts from the start of the buffer. No search for false
// syncs is made here.
int CCorePacker::PackXXChSlotStream(int slotBits) {
    if (m_pXXCh == nullptr || m_pXXCh->nSets < 1)
        Fail("PackXXChSlotStream(): no XXCh channel set", "sets", 0);
    const int u0 = m_Packer.BitsUsed();
    int start[5];
    m_Packer.SavePackerState(start);
    PackXXChSets(u0, start);
    const int used = m_Packer.BitsUsed() - u0;
    if (used > slotBits) {
        corereport::Say("\nCEncoder::QuantizeandPackXXChStream(): ");
        corereport::Say("Bits used for XXCh exceed the allocated bit-pool !\n");
        corereport::Flush();
        corereport::Fail(kRunTimeError);
    }
    return used;
}

// Packs a single XXCh set behind the core within a shared budget, with the same recoding of false
// syncs as XCh. More than one set throws before anything is packed.
int CCorePacker::QuantizeandPackXXChStream(int frameIndex, int bitsLeft, int budgetBits) {
    if (m_pXXCh == nullptr || m_pXXCh->nSets < 1)
        Fail("QuantizeandPackXXChStream(): no XXCh channel set", "sets", 0);
    EncXXChState& x = *m_pXXCh;
    if (x.nSets > 1)
        throw EncSetupError("For bitrates <= 1.5Mbps only one channel set is allowed in XXCh extension.");
    const int f0 = m_Hdr.nPrimary;
    // Becomes the end of the channel range open to recoding: 6 primary channels and a set of 2
    // give channels 6 and 7.
    int all = f0;
    for (int n : x.channels)
        all += n;
    // The XXCh frame starts on an extension start, where a decoder looks for it.
    AlignExtensionStart();
    const int u0 = m_Packer.BitsUsed();
    const int syncWord = m_Packer.nWordPtr;
    int start[5];
    m_Packer.SavePackerState(start);
    auto pack = [&]() { return PackXXChSets(u0, start); };
    bitsLeft += pack();
    bitsLeft += RecodeExtensionSyncs("XXCh", frameIndex, syncWord, kXXChSync, f0, all, false, pack);
    corereport::Flush();
    const int used = m_Packer.BitsUsed();
    // As in PackXChStream, the limit applies to everything packed so far, core included, and
    // bitsLeft already contains the changes from recoding.
    if (budgetBits - bitsLeft < used) {
        corereport::Say("\nCEncoder::KTLEncoder():");
        corereport::Say("Bits used for core+XCh exceed the allocated bit-pool !\n");
        corereport::Flush();
        corereport::Fail(kRunTimeError);
    }
    return used;
}

} // namespace coreenc
