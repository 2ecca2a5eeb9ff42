// Side-information estimates of the core encoder.
#include "core/internal/EncSideBits.h"

#include <algorithm>
#include <bit>

#include "core/CoreCodeTables.h"

namespace coreenc {

namespace {

// Positions in the estimate field table.
enum Field {
    kSync = 0,
    kDialnorm = 27,
    kSubfs = 28,
    kPchs = 29,
    kSubs = 30,
    kBhuff = 35,
    kSel1 = 36,
    kAhcrc = 47,
    kSsc = 48,
    kPsc = 49,
    kPmode = 50,
    kPvq = 51,
    kDownmix = 53,
    kDynrng = 54,
    kJoinBook = 52,
    kSicrc = 55
};

int W(int field) {
    return kCoreEstimateFieldWidths[field];
}

// Frame header of an XXCh extension: its bytes, then per channel set its mask and CRC fields
// and either its embedded down-mix description or the 5 bits that say it has none.
int XXChHeaderBits(const EncSideBitsSettings& s) {
    int bits = 8 * s.nXXChHeaderBytes;
    const int w = s.nXXChMaskBits;
    for (int i = 0; i < s.nXXChSets && i < 4; ++i) {
        const EncXXChSetSide& set = s.xxchSets[i];
        bits += w + (s.bXXChCRC ? 32 : 16);
        if (!set.bDownmix) {
            bits += 5;
            continue;
        }
        bits += 12 + w * set.nChannels;
        for (int c = 0; c < set.nChannels && c < 8; ++c)
            bits += 7 * std::popcount(set.nDownmixMask[c]);
    }
    return bits;
}

// Frame header of X96: the core-carried form (49 bits, 54 with the first-band field below
// revision 8), or the extension-substream form with its channel-set headers.
int X96HeaderBits(const EncSideBitsSettings& s) {
    if (s.bX96InCore) return s.nX96RevNo < 8 ? 54 : 49;
    const int perSet = 24 + (s.nX96BandLayout == 32 ? 5 : 0) + (s.bX96CRC ? 16 : 0);
    return 8 * s.nX96HeaderBytes + s.nX96Sets * perSet;
}

int FrameLevelBits(const EncSideBitsSettings& s, bool x96, int first) {
    int bits = 0;
    if (x96) {
        bits += X96HeaderBits(s);
    } else if (first == 0) {
        for (int f = kSync; f <= kDialnorm; ++f)
            bits += W(f);
        // HCRC is among the header's fields; with CRCs the audio header's AHCRC follows.
        bits += W(kSubfs) + W(kPchs);
        if (!s.bCRC)
            bits -= 16;
        else
            bits += W(kAhcrc);
    } else if (s.bXXCh) {
        bits += XXChHeaderBits(s);
    } else {
        bits += W(kPchs) + 46; // XCh header
        if (s.bCRC) bits += W(kAhcrc);
    }
    if (s.bTimeStamps) bits += 32;
    if (s.bAuxData) bits += 6;
    return bits;
}

// SUBS, VQSUB, JOINX, THUFF, SHUFF and BHUFF of a channel (15 bits in X96), then the SEL fields
// of its ABITS classes.
int ChannelHeaderBits(bool x96, int selCount) {
    int bits = 0;
    if (x96) {
        bits = 15;
    } else {
        for (int f = kSubs; f <= kBhuff; ++f)
            bits += W(f);
    }
    for (int a = 0; a < selCount; ++a)
        bits += W(kSel1 + a);
    return bits;
}

// Sync words a subframe ends with: one per channel set.
int DsyncCount(const EncSideBitsSettings& s, bool x96, int first) {
    if (x96) return s.bX96InCore ? 1 : std::max(s.nX96Sets, 1);
    if (first > 0 && s.bXXCh) return std::max(s.nXXChSets, 1);
    return 1;
}

} // namespace

int GuessFixedBitUsage(const EncAllocFrame& a, const EncSideBitsSettings& s, int end, int first) {
    const EncBookFrame& f = *a.pBooks;
    const bool x96 = f.bX96;
    const bool core = !x96;
    int bits =
        FrameLevelBits(s, x96, first) + (end - first) * ChannelHeaderBits(x96, x96 ? s.nX96SelCount : 10);
    const int dsync = DsyncCount(s, x96, first);
    for (int sf = 0; sf < f.nSubframes; ++sf) {
        if (first == 0 && core) bits += W(kSsc) + W(kPsc);
        for (int c = first; c < end; ++c) {
            for (int k = f.nFirstBand; k < f.pSubs[c]; ++k)
                bits += W(kPmode) + (a.pPMode[f.ParamAt(sf, c, k)] == 1 ? W(kPvq) : 0);
            if (f.pJoinx[c] > 0) bits += W(kJoinBook);
            if (core && s.bDownmix && end - first > 2) bits += 2 * W(kDownmix);
            if (core) bits += 10 * (f.pSubs[c] - f.pVqsub[c]);
        }
        if (core && s.bDynRange && s.nMediaType != 3) bits += W(kDynrng);
        if (s.bCRC) bits += W(kSicrc);
        if (core && first == 0 && s.nLFF > 0) bits += (2 * s.nLFF * f.nSubsubframes + 1) * 8;
        bits += 16 * dsync * (s.bASPF ? f.nSubsubframes : 1);
    }
    return bits;
}

int GuessSideBits(const EncBooks& books, EncAllocFrame& a, const EncSideBitsSettings& s, int end, int first) {
    if (a.pBooks->bX96) return GuessFixedBitUsage(a, s, end, first) + GuessScalesBits(books, a, end, first);
    const int core = end - s.nExtChannels;
    auto part = [&](int e, int b) {
        return GuessFixedBitUsage(a, s, e, b) + GuessTModeBits(books, a, e, b) +
               GuessScalesBits(books, a, e, b);
    };
    int bits = 0;
    if (first == 0) bits += part(core, 0);
    if ((s.nExtChannels > 0 && first == 0) || first == core) bits += part(end, core);
    return bits;
}

} // namespace coreenc
