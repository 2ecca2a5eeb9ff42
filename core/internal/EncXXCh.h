// The XXCh extension's per-frame state: what its frame header and channel-set headers carry,
// built from a plain description of the encode's channel sets (set 0 carries the core channels,
// every later set is one XXCh channel set behind the core).
//
// InitXXCh derives the header geometry (set count n, speaker-mask width w, header bytes
// ceil((46 + 14n + w) / 8) + 2) and, for every set whose down-mix is embedded, the down-mix data
// of InitXXChDmix: the scale code and, per channel of the set, a w-bit mask of the earlier
// channels it mixes into with one 7-bit code per mask bit. The data are sized from the
// description (channels of the set times channels before it), never from fixed tables.
//
// A description the frame format cannot carry (no sets, more than four XXCh sets, a set of no or
// more than eight channels, a mask width outside 6..32, a set mask or down-mix code that does not
// fit its field, a down-mix code list too short for its set) throws EncSetupError naming it.
#pragma once

#include <cstdint>
#include <vector>

namespace coreenc {

constexpr uint32_t kXXChSync = 0x47004A03u;
constexpr unsigned kXXChModeDownmix = 2;  // the set carries down-mix coefficients
constexpr unsigned kXXChModeEmbedded = 4; // ... and the down-mix is embedded
constexpr int kXXChMaxHeaderBytes = 64;
constexpr int kXXChMaxSetBytes = 16384;
constexpr int kXXChMaxSetHeaderBytes = 128;
constexpr int kXXChMaxSets = 4;        // the set count field has 2 bits
constexpr int kXXChMaxSetChannels = 8; // the channel field has 3 bits

// One channel set as the encoder's configuration describes it.
struct EncXXChChSet {
    int nNumCh = 0;        // channels of the set (the LFE counted in set 0)
    uint32_t nChMask1 = 0; // the set's speaker mask
    int nBitsChMask = 0;   // width of the set's speaker mask in bits
    unsigned nMode = 0;    // kXXChModeDownmix and kXXChModeEmbedded bits
    bool bPrimary = false, bHierarchical = false;
    // The set's down-mix code list: per target channel, the row scale followed by one code per
    // channel of the set (index 1 + p * (channels + 1) + j for target p, channel j; index 0 is
    // the scale code).
    std::vector<int> downmixCodes;
};

struct EncXXChSettings {
    std::vector<EncXXChChSet> sets; // set 0 first
    std::vector<uint32_t> chMasks;  // speaker bit of every channel of the sets, in set order
};

// Down-mix data of one XXCh set.
struct EncXXChDownmix {
    bool bPresent = false;             // mode bit 2: the header carries the rows below
    bool bEmbedded = false;            // mode bit 4
    int nScale = 0;                    // 6-bit scale code
    int nTargets = 0;                  // channels of the sets before it
    std::vector<uint32_t> targetMasks; // per target: its speaker bit
    std::vector<uint32_t> masks;       // per channel: speaker bits of its targets
    std::vector<int> codes;            // [channel * nTargets + target]: 7-bit codes
};

struct EncXXChState {
    int nCRCFlag = 1;            // channel-set headers carry a CRC
    int nSets = 0;               // XXCh channel sets n
    int nMaskBits = 0;           // w
    int nHeaderBytes = 0;        // frame header with its CRC
    uint32_t nCoreMask = 0;      // set 0's speaker mask
    std::vector<int> channels;   // per XXCh set
    std::vector<uint32_t> masks; // per XXCh set: its speaker mask
    std::vector<int> setStart;   // per XXCh set: byte of its header from the frame header
    std::vector<int> setBytes;   // per XXCh set: header and data bytes
    std::vector<EncXXChDownmix> downmix;
};

// Bytes of the XXCh frame header of n sets and mask width w: ceil((46 + 14n + w) / 8) + 2.
int XXChHeaderBytes(int sets, int maskBits);

// The frame's XXCh state from the description (every frame); then InitXXChDmix for each set.
void InitXXCh(const EncXXChSettings& settings, EncXXChState& state);
// Down-mix data of XXCh set i (description set i + 1); nothing when its down-mix is not
// embedded. A code whose low 6 bits are 0 sets no mask bit and is not kept.
void InitXXChDmix(const EncXXChSettings& settings, unsigned i, EncXXChState& state);

} // namespace coreenc
