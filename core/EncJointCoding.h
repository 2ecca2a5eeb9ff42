// The core encoder's two channel-pair tools on one frame of subbands:
// - sum/difference of the front pair (SUMF) and of the surround pair (SUMS): half-sum and
//   half-difference before analysis, sum and difference back on the reconstruction;
// - joint intensity (JOINX): where a joint channel's bands follow its source closely enough,
//   they are folded into the source's samples and coded as one joint scale per band and
//   subframe; after reconstruction the joint channel is rebuilt from the source as a decoder
//   rebuilds it, and its uncoded bands are cleared.
//
// EncJointFrame points into the caller's buffers and per-frame arrays; nothing is owned.
// Buffers: channel c, band k is row c * nBands + k of nRowLength values, sample n at 4 + n
// (4 history slots first). Per-frame arrays: subframe s, channel c, band k at
// (s * nParamChannels + c) * nParamBands + k; SCALES hold two slots per entry.
#ifndef KTL_CORE_ENCJOINTCODING_H
#define KTL_CORE_ENCJOINTCODING_H

struct EncJointFrame {
    int nChannels = 0;         // primary channels of the frame (core and extension)
    int nSubframes = 0;
    int nSubsubframes = 0;     // nSSC; 8 nSSC samples per subframe
    int nBands = 32;           // rows per channel in the sample buffers (32 or 64)
    int nRowLength = 0;        // values per row, history slots included
    float* pIn = nullptr;      // unquantised samples
    int* pRecon = nullptr;     // reconstructed samples
    int nParamChannels = 0;    // channel dimension of the per-frame arrays
    int nParamBands = 32;      // band dimension of the per-frame arrays
    const float* pPower = nullptr;  // band power
    const float* pScales = nullptr; // SCALES, slot 0 at 2 x entry (unquantised at JIC time)
    int* pJointIndex = nullptr;     // joint-scale index, -64..61
    int* pJoinx = nullptr;          // per channel: 0, or the source channel + 1
    int* pSubs = nullptr;           // per channel: active bands
    int* pVqsub = nullptr;          // per channel: first VQ band
    const int* pConfigSubs = nullptr;  // per channel: SUBS the layout gave (joint start band)
    int* pX96Top = nullptr;         // per channel: top X96 band (X96 mode only)
};

// The front pair: channels 1 and 2 after a centre (AMODE 5, 7, 9), else 0 and 1; the surround
// pair follows it.
int FrontPairFirst(int amode);

// Forward butterflies (a, b) -> ((a + b) / 2, (a - b) / 2) over the frame's samples of every
// band of the front pair when sumf is 1 and of the surround pair when sums is 1 and AMODE >= 8.
// Returns the number of pairs converted.
int SumDiff(EncJointFrame& frame, int amode, int sumf, int sums);

// Inverse butterflies (s, d) -> (s + d, s - d) on the reconstructed samples (not the history
// slots), without limiting; same pair rules. Returns the number of pairs converted.
int SumDiff_Reverse(EncJointFrame& frame, int amode, int sumf, int sums);

struct EncJICSettings {
    bool bX96 = false;          // X96 mode: top band 63, start at nX96StartBand
    int nGroupLimit1 = 32;      // the two channel-group band limits and the overall limit
    int nGroupLimit2 = 32;
    int nBandLimit = 32;
    int nX96StartBand = 64;     // X96 joint-intensity start band
};

// Joint-intensity decision and folding for every channel with JOINX > 0; returns the number of
// joint channels.
int JIC(EncJointFrame& frame, const EncJICSettings& settings);

// Rebuilds joint channels from their sources and clears uncoded bands, for the first n channels.
// Returns n.
int JICReverse(EncJointFrame& frame, int n);

#endif
