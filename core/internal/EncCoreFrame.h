// One frame of the core encoder as its stages see it: the subband buffers and the per-frame
// parameter arrays, all owned by the caller (the encoder allocates them once per encode).
//
// Buffers: channel c, band k is row c * nBands + k of nRowLength values, 4 history slots then
// the frame's N/32 samples (Row points at the first sample). Per-frame arrays: subframe s,
// channel c, band k at ParamAt(s, c, k) = (s * nParamChannels + c) * nParamBands + k; SCALES
// and scale indices hold two slots per entry (slot 1 is the part from a transient on); the
// subsubframe energies nSubsubframes per entry. Per-channel arrays are indexed by channel.
// The core encoder's stages and records live in namespace coreenc, apart from the decoder's.
#pragma once

namespace coreenc {

struct EncCoreFrame {
    int nChannels = 0; // primary channels of the frame (core and extension)
    int nSubframes = 0;
    int nSubsubframes = 0;         // nSSC; 8 nSSC samples per subframe
    int nBands = 32;               // rows per channel in the sample buffers (32 or 64)
    int nRowLength = 0;            // values per row, history slots included
    float* pIn = nullptr;          // unquantised samples
    int* pRecon = nullptr;         // reconstructed samples, 24-bit values
    int nParamChannels = 0;        // channel dimension of the per-frame arrays
    int nParamBands = 32;          // band dimension of the per-frame arrays
    float* pPower = nullptr;       // band power (mean square)
    float* pScales = nullptr;      // SCALES, two slots
    int* pScaleIndex = nullptr;    // scale-factor indices, two slots
    float* pSSEnergy = nullptr;    // subsubframe energies, nSubsubframes per entry
    float* pUnpredScale = nullptr; // SCALES slot 0 before prediction replaced it
    int* pTMode = nullptr;
    int* pPMode = nullptr;
    int* pPVQ = nullptr;
    int* pJointIndex = nullptr;        // joint-scale index, -64..61
    int* pJoinx = nullptr;             // per channel: 0, or the source channel + 1
    int* pSubs = nullptr;              // per channel: active bands
    int* pVqsub = nullptr;             // per channel: first VQ band
    const int* pConfigSubs = nullptr;  // per channel: SUBS the layout gave (joint start band)
    int* pX96Top = nullptr;            // per channel: top X96 band (X96 mode only)
    int* pHistory = nullptr;           // ADPCM history: channel c, band k at (c * nBands + k) * 4
    const float* pThreshold = nullptr; // transient thresholds, 32 per channel
    float* pSubframePower = nullptr;   // power total per subframe
    float* pResPower = nullptr;        // residual power per channel

    int ParamAt(int s, int c, int k) const { return (s * nParamChannels + c) * nParamBands + k; }
    int SamplesPerSubframe() const { return 8 * nSubsubframes; }
    int SamplesPerFrame() const { return nSubframes * 8 * nSubsubframes; }
    float* InRow(int c, int k) const { return pIn + (c * nBands + k) * nRowLength + 4; }
    int* ReconRow(int c, int k) const { return pRecon + (c * nBands + k) * nRowLength + 4; }
    int* History(int c, int k) const { return pHistory + (c * nBands + k) * 4; }
};

} // namespace coreenc
