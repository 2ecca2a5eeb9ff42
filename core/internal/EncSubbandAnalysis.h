// Per-frame analysis of the core encoder's subbands: power, scale and subsubframe energies of
// every band and subframe; transient detection (TMODE) with a second scale after the transient;
// the 4th-order backward-prediction decision (PMODE) with its coefficients vector-quantised to
// a "LPC_VQB" index (PVQ); shaping of the power that bit allocation sees; the ADPCM history
// carried from frame to frame; clearing of uncoded bands and the residual power of a channel.
// Also the per-channel set-up values: transient thresholds, shaping weights, band limits.
//
// The stages work on an EncCoreFrame (nothing owned) and take their settings as plain values.
// The prediction-state record EncAdpcmState is the caller's and lives for the whole encode.
#pragma once

#include "core/internal/EncCoreFrame.h"
#include "core/internal/EncSubbandQuant.h"

namespace coreenc {

// Transient thresholds of one channel (32 bands): factor x the band's base threshold (4.0 rising
// to 8.0 over bands 0..19, 999.0 above); factor 0.0 turns detection off (1.0e30 everywhere).
void CPrmCh_Thresholds(float factor, float thresholds[32]);

// Shaping weights of 64 bands at the sampling rate: 1.0 up to 15 kHz of audio bandwidth, then
// x 0.63 per band up to band 31 and x 0.75 per band above.
void CPrmCh_ShapingWeights(int rate, float weights[64]);

// Core band count in the 64-band layout and the top X96 band at the sampling rate.
void CPrmCh_BandLimits(int rate, int coreLimitHz, int x96LimitHz, int layoutValue, int& coreBands,
                       int& x96Top);

// Power, SCALES (slot 0 = RMS, slot 1 = 0, indices 0) and subsubframe energies of bands
// [firstBand, bandCount) of channel c in every subframe; adds to the subframe power totals when
// present. Returns the channel's summed power.
float CPrmCh_Sigma(EncCoreFrame& frame, int bandCount, int firstBand, int c);

// Peak variant: each subsubframe's largest magnitude is stored, and the largest of these in the
// subframe is the power and the scale (the subframe totals still add mean squares). Returns the
// sum of the band powers so measured. No setting of this system selects it.
float CPrmCh_Sigma_MaxAbs(EncCoreFrame& frame, int bandCount, int firstBand, int c);

// Transient detection over all channels: per subframe at most maxTransientBands bands (over all
// channels) get TMODE, bands [firstBand, min(vqStartLimit, VQSUB)).
void TMode(EncCoreFrame& frame, int firstBand, int vqStartLimit, int maxTransientBands);

// Peak variant on the peaks CPrmCh_Sigma_MaxAbs stored: the scales of the two parts are their
// largest peaks.
void TMode_MaxAbs(EncCoreFrame& frame, int firstBand, int vqStartLimit, int maxTransientBands);

// Prediction state carried from frame to frame: the branch-point hold-off counter.
struct EncAdpcmState {
    int nHoldOff = 0; // frames still without prediction after a branch point
};

struct EncAdpcmSettings {
    int nFirstBand = 0;        // first coded band
    int nLimit = 0;            // predicted bands per channel and subframe
    bool bBranchPoint = false; // this frame is a branch point
    bool bDisabled = false;    // the frame's metadata turns prediction off
    bool bCarryHistory = true; // off: the history is cleared at every frame
    bool bPeak = false;        // measure the residual by its largest magnitude
};

// The prediction decision for all channels of the frame.
void ADPCM(struc_KTLEncSB_IO* io, EncCoreFrame& frame, EncAdpcmState& state,
           const EncAdpcmSettings& settings);

// Order-4 Levinson-Durbin recursion on R[0..4] into a[1..4]; false (nothing to predict) when the
// error reaches 0 or a reflection coefficient reaches magnitude 1.
bool LevinsonDurbin4(const double R[5], double a[5]);

// power x weight for bands [firstBand, bandCount) of channel c; returns the band count.
int CPrmCh_ShapeSigma(EncCoreFrame& frame, const float weights[64], int bandCount, int firstBand, int c);

// Zeroes history slots and samples of the reconstructed bands from SUBS up; returns the count.
int CPrmCh_ClearUnusedBands(EncCoreFrame& frame, int c);

// History of bands [firstBand, nBands) of channels [first, end): the last 4 reconstructed
// samples of the frame; Reset sets it to 0.
void UpdateADPCMHistory(EncCoreFrame& frame, int first, int end, int firstBand);
void ResetADPCMHistory(EncCoreFrame& frame, int first, int end, int firstBand);

// Residual power of channels [first, end): the sum of (unquantised - reconstructed)^2 over
// bands [firstBand, VQSUB) and all samples.
void CalcCoreBandResPower(EncCoreFrame& frame, int first, int end, int firstBand);

// Sum of channel c's band powers in subframe s over its SUBS bands.
float CPrmCh_EstimatePower(const EncCoreFrame& frame, int s, int c);

} // namespace coreenc
