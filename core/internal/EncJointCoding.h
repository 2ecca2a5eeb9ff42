// The core encoder's two channel-pair tools on one frame of subbands:
// - sum/difference of the front pair (SUMF) and of the surround pair (SUMS): half-sum and
//   half-difference before analysis, sum and difference back on the reconstruction;
// - joint intensity (JOINX): where a joint channel's bands follow its source closely enough,
//   they are folded into the source's samples and coded as one joint scale per band and
//   subframe; after reconstruction the joint channel is rebuilt from the source as a decoder
//   rebuilds it, and its uncoded bands are cleared.
//
// The frame is an EncCoreFrame (EncCoreFrame.h); nothing is owned.
#pragma once

#include "core/internal/EncCoreFrame.h"

namespace coreenc {

// The front pair: channels 1 and 2 after a centre (AMODE 5, 7, 9), else 0 and 1; the surround
// pair follows it.
int FrontPairFirst(int amode);

// Forward butterflies (a, b) -> ((a + b) / 2, (a - b) / 2) over the frame's samples of every
// band of the front pair when sumf is 1 and of the surround pair when sums is 1 and AMODE >= 8.
// Returns the number of pairs converted.
int SumDiff(EncCoreFrame& frame, int amode, int sumf, int sums);

// Inverse butterflies (s, d) -> (s + d, s - d) on the reconstructed samples (not the history
// slots), without limiting; same pair rules. Returns the number of pairs converted.
int SumDiff_Reverse(EncCoreFrame& frame, int amode, int sumf, int sums);

struct EncJICSettings {
    bool bX96 = false;     // X96 mode: top band 63, start at nX96StartBand
    int nGroupLimit1 = 32; // the two channel-group band limits and the overall limit
    int nGroupLimit2 = 32;
    int nBandLimit = 32;
    int nX96StartBand = 64; // X96 joint-intensity start band
};

// Joint-intensity decision and folding for every channel with JOINX > 0; returns the number of
// joint channels.
int JIC(EncCoreFrame& frame, const EncJICSettings& settings);

// Rebuilds joint channels from their sources and clears uncoded bands, for the first n channels.
// Returns n.
int JICReverse(EncCoreFrame& frame, int n);

} // namespace coreenc
