// The X96 extension of the core encoder: the upper bands of the 64-band layout (and, below
// revision 8, the core's coding error in the lower bands) coded with the core's own stages in
// coding mode 96 and packed behind the core, inside the core substream or as a component of the
// extension substream.
//
// EncX96Header is the per-frame header state InitX96k derives (set count, channels per set, header
// bytes, and the set starts and sizes the packing records). The packing of the X96 frame, its
// channel-set headers and its subframes are members of CCorePacker (EncPack.h), written here; the
// per-frame encode (Encode96III) is a member of CEncoder.
//
// Sizes a decoder cannot read (a frame header above 64 bytes, a set above 4096 bytes, a set header
// above 128 bytes, a core-substream slot outside 96..4096 bytes) print their line and throw the C
// string "RunTimeError"; a configuration the form cannot carry (two sets in the core substream, a
// joint channel outside its set) throws EncSetupError with the system's text.
#pragma once

#include <cstdint>
#include <vector>

namespace coreenc {

constexpr uint32_t kX96Sync = 0x1D95F262u;
constexpr int kX96MaxSets = 4;             // the set count field has 2 bits
constexpr int kX96MaxHeaderBytes = 64;     // the header size field has 6 bits
constexpr int kX96MaxSetBytes = 4096;      // the set size field has 12 bits
constexpr int kX96MaxSetHeaderBytes = 128; // the set header size field has 7 bits
constexpr int kX96MinSlotBytes = 96;       // the core-substream slot, sync to the frame's end
constexpr int kX96MaxSlotBytes = 4096;     // FSIZE96 has 12 bits
constexpr int kX96CoreHeaderBytes = 6;     // SYNC, FSIZE96, REVNO
constexpr int kX96CoreResidualRevNo = 7;   // up to this revision X96 codes the core's error

struct EncX96Header {
    int nCRCFlag = 1;    // set headers carry a CRC (extension substream)
    bool bInCore = true; // the core-substream form
    int nRevNo = 0;
    int nSets = 1;
    int nHeaderBytes = kX96CoreHeaderBytes;
    int nChannels[kX96MaxSets] = {}; // channels packed per set (set 0 without the LFE)
    int nSetStart[kX96MaxSets] = {}; // bytes from the sync to the set
    int nSetBytes[kX96MaxSets] = {}; // the set's bytes, header and data
    int nSlotBytes = 0;              // core substream: bytes from the sync to the frame's end
};

// Bytes of the X96 frame header in the extension substream for `sets` channel sets: 45 + 15 sets
// bits rounded up to whole bytes, and 2 bytes of CRC.
int X96ExtHeaderBytes(int sets);

// The header state of a frame. inCore: one set of every coded channel (`channels`, the LFE not
// counted). Otherwise one set per channel set of the encode (setChannels, the LFE counted in set
// 0), the first limited to 5 channels (6 with an LFE). A set count outside 1..4 or a set of no
// or more than eight channels throws EncSetupError.
EncX96Header InitX96kHeader(bool inCore, int revNo, int channels, const std::vector<int>& setChannels,
                            bool lfe);

} // namespace coreenc
