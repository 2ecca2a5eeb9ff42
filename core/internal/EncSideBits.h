// Estimates of the core frame's side information that the bit allocation subtracts before it
// spends bits on samples: the fixed fields of the frame header, of each channel's coding header
// and of each subframe (GuessFixedBitUsage), and with them the TMODE and scale-factor codes of a
// call (GuessSideBits). Field widths come from the core's code tables.
//
// Covers the core call (channels from 0), the extension call of XCh or of XXCh channel sets,
// and the X96 call (the frame's EncBookFrame in X96 mode); the channels of a frame are the core
// channels followed by nExtChannels extension channels.
#pragma once

#include "core/internal/EncBitAlloc.h"

namespace coreenc {

// One XXCh channel set as its header is sized: its channels and, with an embedded down-mix, the
// down-mix mask of each of them.
struct EncXXChSetSide {
    int nChannels = 0;
    bool bDownmix = false;
    unsigned nDownmixMask[8] = {}; // per channel: speakers it mixes into
};

struct EncSideBitsSettings {
    bool bCRC = false;        // header, audio-header and subframe CRCs are present
    bool bDownmix = false;    // embedded down-mix codes are sent
    bool bDynRange = false;   // DYNRNG is sent
    int nMediaType = 0;       // 3 (broadcast) sends no DYNRNG
    int nLFF = 0;             // LFE flag: 0 none, 1 or 2
    bool bASPF = false;       // DSYNC once per subsubframe instead of per subframe
    bool bTimeStamps = false; // TIMEF
    bool bAuxData = false;    // AUXF
    int nExtChannels = 0;     // XCh channels at the end of the frame's channels
    // XXCh (the extension call when bXXCh).
    bool bXXCh = false;
    int nXXChHeaderBytes = 0; // XXCh frame header, bytes
    int nXXChMaskBits = 0;    // W: speaker-mask width
    bool bXXChCRC = false;    // channel-set header CRCs
    int nXXChSets = 0;        // 0..4
    EncXXChSetSide xxchSets[4] = {};
    // X96 (the call whose book frame is in X96 mode).
    bool bX96InCore = true;  // the core-carried X96 form
    int nX96RevNo = 0;       // below 8 the set header carries the first X96 band
    int nX96HeaderBytes = 0; // X96 frame header in the extension substream, bytes
    int nX96Sets = 1;        // X96 channel sets
    int nX96BandLayout = 64; // 32 adds 5 bits per set outside the core substream
    bool bX96CRC = false;    // the X96 CRC setting
    int nX96SelCount = 10;   // X96 ABITS classes with a SEL field (10, 6 or 0)
};

// Bits of the fields whose size does not depend on the allocation, for channels [first, end).
int GuessFixedBitUsage(const EncAllocFrame& a, const EncSideBitsSettings& s, int end, int first);

// Fixed bits plus the TMODE and scale-factor estimates of the call (core channels, then the
// extension channels when the call holds them); in X96 mode fixed and scale bits only.
int GuessSideBits(const EncBooks& books, EncAllocFrame& a, const EncSideBitsSettings& s, int end, int first);

} // namespace coreenc
