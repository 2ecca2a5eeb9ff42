// Estimates of the core frame's side information that the bit allocation subtracts before it
// spends bits on samples: the fixed fields of the frame header, of each channel's coding header
// and of each subframe (GuessFixedBitUsage), and with them the TMODE and scale-factor codes of a
// call (GuessSideBits). Field widths come from the core's code tables.
//
// Covers the core call (channels from 0) and the XCh extension call; the channels of a frame
// are the core channels followed by nExtChannels extension channels.
#ifndef KTL_CORE_ENCSIDEBITS_H
#define KTL_CORE_ENCSIDEBITS_H

#include "core/EncBitAlloc.h"

namespace coreenc {

struct EncSideBitsSettings {
    bool bCRC = false;          // header, audio-header and subframe CRCs are present
    bool bDownmix = false;      // embedded down-mix codes are sent
    bool bDynRange = false;     // DYNRNG is sent
    int nMediaType = 0;         // 3 (broadcast) sends no DYNRNG
    int nLFF = 0;               // LFE flag: 0 none, 1 or 2
    bool bASPF = false;         // DSYNC once per subsubframe instead of per subframe
    bool bTimeStamps = false;   // TIMEF
    bool bAuxData = false;      // AUXF
    int nExtChannels = 0;       // XCh channels at the end of the frame's channels
};

// Bits of the fields whose size does not depend on the allocation, for channels [first, end).
int GuessFixedBitUsage(const EncAllocFrame& a, const EncSideBitsSettings& s, int end, int first);

// Fixed bits plus the TMODE and scale-factor estimates of the call (core channels, then the
// extension channels when the call holds them).
int GuessSideBits(const EncBooks& books, EncAllocFrame& a, const EncSideBitsSettings& s, int end,
                  int first);

}  // namespace coreenc

#endif
