// Side-information estimates of the core encoder.
#include "core/EncSideBits.h"

#include "core/CoreCodeTables.h"

namespace coreenc {

namespace {

// Positions in the estimate field table.
enum Field {
    kSync = 0, kDialnorm = 27, kSubfs = 28, kPchs = 29, kSubs = 30, kBhuff = 35, kSel1 = 36,
    kAhcrc = 47, kSsc = 48, kPsc = 49, kPmode = 50, kPvq = 51, kDownmix = 53, kDynrng = 54,
    kJoinBook = 52, kSicrc = 55
};

int W(int field)
{
    return kCoreEstimateFieldWidths[field];
}

int FrameLevelBits(const EncSideBitsSettings& s, int first)
{
    int bits = 0;
    if (first == 0) {
        for (int f = kSync; f <= kDialnorm; ++f)
            bits += W(f);
        bits += W(kSubfs) + W(kPchs);
        if (!s.bCRC)
            bits -= 16;
    } else {
        bits += W(kPchs) + 46;  // XCh header
        if (s.bCRC)
            bits += W(kAhcrc);
    }
    if (s.bTimeStamps)
        bits += 32;
    if (s.bAuxData)
        bits += 6;
    return bits;
}

int ChannelHeaderBits()
{
    int bits = 0;
    for (int f = kSubs; f <= kBhuff; ++f)
        bits += W(f);
    for (int a = 0; a < 10; ++a)
        bits += W(kSel1 + a);
    return bits;
}

}  // namespace

int GuessFixedBitUsage(const EncAllocFrame& a, const EncSideBitsSettings& s, int end, int first)
{
    const EncBookFrame& f = *a.pBooks;
    int bits = FrameLevelBits(s, first) + (end - first) * ChannelHeaderBits();
    for (int sf = 0; sf < f.nSubframes; ++sf) {
        if (first == 0)
            bits += W(kSsc) + W(kPsc);
        for (int c = first; c < end; ++c) {
            for (int k = f.nFirstBand; k < f.pSubs[c]; ++k)
                bits += W(kPmode) + (a.pPMode[f.ParamAt(sf, c, k)] == 1 ? W(kPvq) : 0);
            if (f.pJoinx[c] > 0)
                bits += W(kJoinBook);
            if (s.bDownmix && end - first > 2)
                bits += 2 * W(kDownmix);
            bits += 10 * (f.pSubs[c] - f.pVqsub[c]);
        }
        if (s.bDynRange && s.nMediaType != 3)
            bits += W(kDynrng);
        if (s.bCRC)
            bits += W(kSicrc);
        if (first == 0 && s.nLFF > 0)
            bits += (2 * s.nLFF * f.nSubsubframes + 1) * 8;
        bits += 16 * (s.bASPF ? f.nSubsubframes : 1);
    }
    return bits;
}

int GuessSideBits(const EncBooks& books, EncAllocFrame& a, const EncSideBitsSettings& s, int end,
                  int first)
{
    const int core = end - s.nExtChannels;
    auto part = [&](int e, int b) {
        return GuessFixedBitUsage(a, s, e, b) + GuessTModeBits(books, a, e, b) +
               GuessScalesBits(books, a, e, b);
    };
    int bits = 0;
    if (first == 0)
        bits += part(core, 0);
    if ((s.nExtChannels > 0 && first == 0) || first == core)
        bits += part(end, core);
    return bits;
}

}  // namespace coreenc
