// The core encoder's frame packer: the core frame header with the primary audio coding header,
// the subframes (side information, high-frequency VQ, LFE, sample codes, DSYNC), and the two
// guards that keep a false sync out of the core: the check inside the PMODE bits, which turns
// the prediction of a band off, and the recode of a frame whose packed words still hold a sync
// (a band's transient mode set with equal scales: same audio, other bits).
//
// CCorePacker packs from the stage outputs as they stand after the quantisation loop, through
// an EncQuantizeFrame (nothing copied or owned): the allocation view gives ABITS, quantisation
// indices, SUBS, VQSUB, JOINX and the chosen books (THUFF, SHUFF, BHUFF, SEL, joint books); the
// analysis view gives PMODE, PVQ, TMODE, scales and joint-scale indices. The header values are a
// plain record (EncCoreHeader), the per-channel extras (ADJ, down-mix codes, LFE codes) plain
// arrays in EncCoreExtras, the DYNRNG codes and the AUX blocks a CCoreAux. The packer writes into
// the caller's CCmpCh (word width 16, 14 or 24). The core and the XCh forms are built: the XCh
// channels (slots 5 and 6) follow the core in the same frame, from a word-aligned sync to the
// frame's end. XXCh carried in the core substream follows the same way: a word-aligned XXCh frame
// header (written last, once the set sizes are known) and per XXCh channel set its header with
// its CRC and the set's subframes, each set ending on a byte. X96 follows the core in the core
// substream or fills its own slot (EncX96.h).
//
// A value that does not fit its field, a core frame outside 96..16384 bytes (FSIZE has 14 bits),
// XCh data outside 96..1024 bytes (with the system's own text),
// a book or symbol outside the code tables, another word width and the packer's own limits print
// a line to standard output and throw the C string "RunTimeError"; nothing is wrapped.
#pragma once

#include <cstdint>
#include <functional>

#include "core/internal/EncAux.h"
#include "core/internal/EncQuantLoop.h"
#include "core/internal/EncX96.h"
#include "core/internal/EncXXCh.h"

class CBlockCoder;
class CCmpCh;

namespace coreenc {

// The block coder of ABITS 1..7 (four sample codes in one code word), shared by the core's
// and the XBR packers.
const CBlockCoder& CoreBlockCoder(int abits);

constexpr uint32_t kCoreSubstreamSync = 0x64582025u;     // extension substream
constexpr uint32_t kCoreSubstreamCoreSync = 0x02B09261u; // a core inside the substream
constexpr uint32_t kXChSync = 0x5A5A5A5Au;
constexpr int kXChFirstChannel = 5; // XCh channels follow a 5-channel core

// The frame header's values (field widths and order are the core frame's).
struct EncCoreHeader {
    bool bCoreInSubstream = false; // asset only in the extension substream, or secondary audio
                                   // on media type 7: SYNC 0x02B09261
    bool bExtSubstream = false;    // the encode has an extension substream (its sync is a
                                   // false sync in the core too)
    int nCPF = 0;                  // CRC-present flag: 0xFFFF in HCRC, AHCRC and each SICRC
    int nFrameSize = 512;          // N, samples per channel: NBLKS = N / 32 - 1
    int nFrameBytes = 0;           // core frame bytes: FSIZE + 1, 96..16384
    int nAMODE = 2, nSFREQ = 13, nRATE = 15;
    int nMIX = 0;  // embedded down-mix: 7 + 7 bit codes per channel (> 2 channels)
    int nDYNF = 0; // lossy dynamic range on (written 0 on media type 3)
    int nMediaType = 0;
    int nTIMEF = 0, nHDCD = 0;
    int nEXT_AUDIO_ID = 0, nEXT_AUDIO = 0;
    int nASPF = 0; // DSYNC after every subsubframe
    int nLFF = 0;  // 0 no LFE, 1 or 2
    int nHFLAG = 1, nFILTS = 0, nVERNUM = 7, nCHIST = 0, nPCMR = 0, nSUMF = 0, nSUMS = 0;
    int nDialNorm = 0; // d, 1..31: written d - 16 from 16 on, else d
    int nPrimary = 2;  // primary channels packed, 1..8
};

// Per-channel and LFE values beside the stages' arrays; null pointers count as zeros.
struct EncCoreExtras {
    const int* pAdj = nullptr;        // 10 per channel: 2-bit ADJ codes by ABITS class
    const int* pDownmix = nullptr;    // 2 per channel: the 7-bit embedded down-mix codes
    const float* pLfeCodes = nullptr; // per subframe 2 LFF nSSC codes, -128..127
    const int* pLfeScale = nullptr;   // per subframe the LFE scale index, 8 bits
};

// CRC-16 of bytes [from, to) of the frame being packed; every word up to the position is stored.
int PackedCrc16(CCmpCh& packer, int from, int to);
// Prints the size line of an extension header or set (format with the size and its limit) and
// throws "RunTimeError".
[[noreturn]] void ExtSizeFailure(const char* format, int size, int limit);

class CCorePacker {
  public:
    CCorePacker(CCmpCh& packer, EncQuantizeFrame& frame, const EncCoreHeader& header,
                const EncCoreExtras& extras, CCoreAux& aux);

    // Resets the packer and writes the frame header; with headerOnly the fields from JOINX on
    // (JOINX, THUFF, SHUFF, BHUFF, SEL, ADJ, AHCRC) are left out. Returns 0.
    int PackFrmHeader(bool headerOnly);
    // Writes every subframe of channels [first, end): name "core" from channel 0, or "XCh_" from
    // channel 5 (no SSC, PSC, down-mix codes, DYNRNG or LFE). Stores the last partial word.
    // Returns the bits the PMODE check saved (12 per prediction turned off).
    int PackSubFrames(const char* name, unsigned setIndex, int first, int end);
    // The PMODE check after a PMODE bit of subframe s: when the stream's last word-aligned
    // 32 bits (the bits not yet written masked out) equal the core sync, the extension sync
    // passed (0x47004A03, 0x5A5A5A5A or 0x1D95F262), or the substream sync when the encode has
    // one, band k of channel c loses its prediction (its unpredicted scale back, scales and
    // samples quantised again from subframe s on) and bits grows by 12. True on such a change.
    bool PreventAliasSyncsInPMODES(unsigned sync, int subframe, int channel, int band, bool lastBit,
                                   int& bits);
    // The core frame of EncodeCore: header, subframes, AUX block, then the full scan for false
    // syncs with up to two recodes (frames of two or more subsubframes per subframe), each
    // reported on standard output. Returns the PMODE savings, adjusted by 7 bits less per
    // recode.
    int PackCore(int frameIndex);

    // The XCh header after the packed core: word-aligned sync, XChFSIZE (the bytes from the sync
    // to the frame's end, less 1; those bytes must lie in 96..1024), AMODE (the channel count),
    // PCHS and the coding header of channels 5 .. 4 + channels. Returns the sync's word index.
    int PackXChHeader(int channels);
    // The XCh data after the core: header and subframes of the XCh channels, the scan for false
    // syncs with up to two recodes (reported on standard output), then the budget: bits used
    // beyond budgetBits - bitsLeft throw. bitsLeft comes in as the core's savings and gains the
    // XCh packing's (7 bits less per recode). Returns the bits used.
    int PackXChStream(int frameIndex, int bitsLeft, int channels, int budgetBits);

    // The XXCh state the XXCh packers write from and record the set sizes into (not owned).
    void SetXXCh(EncXXChState* state) { m_pXXCh = state; }
    // Header of XXCh channel set setIndex, channels [first, end) of the frame: size, channels,
    // speaker mask above bit 6, the down-mix rows when present, the coding header, then the
    // byte alignment and the CRC of the header. A header above 128 bytes or a joint channel
    // outside the set fails.
    void PackChSetHeaderXXCh(unsigned setIndex, int first, int end);
    // The XXCh frame header at the current position (a byte boundary): SYNC, size, CRC flag,
    // mask width, set count, each set's recorded size, the core's speaker mask, then the CRC of
    // the bytes after SYNC. A header above 64 bytes or a set above 16384 bytes fails.
    void PackXXChHeader();
    // XXCh in the core substream, after the core: the word-aligned XXCh frame of every XXCh set
    // (channels from the core's primary count on, already quantised with the core), the scan
    // for false syncs with up to two recodes, then the budget as for XCh. More than one XXCh set
    // is refused. Returns the bits used.
    int QuantizeandPackXXChStream(int frameIndex, int bitsLeft, int budgetBits);

    // The XXCh frame in an extension slot of its own, from the packer's position (the slot's
    // first word, empty): its header and sets as inside the core substream, without the
    // one-set limit and the false-sync guard of the core substream. More bits than slotBits
    // print a line and throw the C string "RunTimeError". Returns the bits used.
    int PackXXChSlotStream(int slotBits);

    // Word-aligned false syncs left in the packed core: 0 none, 1 core, 3 substream sync.
    int DetectAliasSyncs();

    // X96 (written in EncX96.cpp). The header state the X96 packers write from and record the
    // set starts and sizes into (not owned).
    void SetX96(EncX96Header* header) { m_pX96 = header; }
    // The X96 frame header at the current position: the core-substream form (SYNC, FSIZE96,
    // REVNO) or the extension-substream form with its set table and CRC.
    void PackX96FrmHeader();
    // Header of X96 channel set setIndex over channels [first, end), in the form of the header.
    void PackChSetHeaderX96k(unsigned setIndex, int first, int end);
    // The X96 subframes of channels [first, end) (the frame in X96 mode); outside the core
    // substream the set ends on a byte. Returns the bits the PMODE check saved.
    int PackX96SubFrames(unsigned setIndex, int first, int end);
    // The X96 frame: in the core substream from the word-aligned position after the core (the
    // slot's bytes, to the frame's end, must lie in 96..4096), otherwise from slotWord with an
    // empty word; the scan for false syncs with up to two recodes (one ABITS step lower in one
    // band, re-measured within budgetBits); then the budget. Returns the X96 bytes.
    int PackX96kStream(int frameIndex, int bitsLeft, int budgetBits, int frameBytes, int slotWord);

  private:
    // Puts the packer on the next start of an extension inside the core frame and returns its
    // word: the stream's alignment unit (224 bits for 14-bit words, 32 for 16-bit, 96 for
    // 24-bit), which is a whole number of stream words and of the 32-bit words a decoder
    // searches once the frame's bits are contiguous. A unit that is not both becomes the
    // smallest that is.
    int AlignExtensionStart();

    void Field(int bits, int value, const char* name);
    void PackPModes(int s, int first, int end, unsigned sync, int& bits);
    // SUBS to ADJ of channels [first, end), then AHCRC (with ahcrc); a JOINX above 0 is written
    // less joinBase.
    void PackCodingHeader(int first, int end, bool headerOnly, int joinBase = 0, bool ahcrc = true);
    // Turns the transient mode of one band of channels [first, end) on (same scales) so that the
    // bits change; false when no band can take it.
    bool RecodeOneBand(int first, int end);
    // stats: the values also go to the installed statistics hook.
    void PackScales(int s, int c, bool stats);
    // Sample codes of subframe s, subsubframe ss, channel c; ABITS less abitsOffset is the
    // quantiser (X96 codes ABITS a as the core's a - 1), nothing below 1.
    void PackAudio(int s, int ss, int c, bool stats, int abitsOffset = 0);
    void PutHuff(const CHuff& set, int book, int symbol);
    int FindRecodeBand(int first, int end, int& channel, int& band) const;
    // The XXCh frame from the saved state start (u0 bits used there): the header's bytes
    // skipped, each set's header and subframes, then the header written into its place. Returns
    // what PackSubFrames gave.
    int PackXXChSets(int u0, int* start);
    // An extension frame's channel sets from the saved state start (u0 bits used there): the
    // frame header first when headerBytes is 0, else headerBytes zero bytes that the header
    // (which holds the sets' sizes) replaces after the sets; each set's header and subframes from
    // channel firstChannel on, its start and bytes from u0 recorded. Returns what the subframe
    // packer gave.
    struct ExtensionSets {
        int nSets;
        int nFirstChannel;
        int nHeaderBytes;
        const int* pChannels;
        int* pSetStart;
        int* pSetBytes;
    };
    int PackExtensionSets(int u0, int* start, const ExtensionSets& sets,
                          const std::function<void()>& frameHeader,
                          const std::function<void(unsigned, int, int)>& setHeader,
                          const std::function<int(unsigned, int, int)>& subFrames);
    // The false-sync guard of an extension packed from word syncWord with sync value sync: up to
    // two recodes of a band of channels [first, end), each followed by repack() (which packs the
    // extension again from its start and returns its PackSubFrames result), and the report.
    // name is the stream's name in the messages ("XCh", "XXCh"); reportAll also reports a
    // removed false sync and one of the extension's own sync. Returns what the recodes add to
    // the bits left.
    int RecodeExtensionSyncs(const char* name, int frameIndex, int syncWord, unsigned sync, int first,
                             int end, bool reportAll, const std::function<int()>& repack);

    CCmpCh& m_Packer;
    EncQuantizeFrame& m_Q;
    EncCoreFrame& m_F;
    EncBookFrame& m_B;
    EncCoreHeader m_Hdr;
    EncCoreExtras m_X;
    CCoreAux& m_Aux;
    EncXXChState* m_pXXCh = nullptr;
    EncX96Header* m_pX96 = nullptr;
};

} // namespace coreenc
