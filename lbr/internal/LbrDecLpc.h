// The low-bit-rate decoder's linear prediction of the three lowest residual subbands: up to five
// reflection-coefficient sets per channel and frame (two for subband 0, two for subband 1, one for
// subband 2), read from the residual chunks, and the 8th-order all-pole synthesis of each
// subband's 8 samples per sub-frame with the set that covers the sub-frame.
//
// Histories persist through the stream. Channel numbers and set counts are bounded by the arrays.
#pragma once

#include <cstdint>

#include "lbr/internal/LbrBitStream.h"
#include "lbr/internal/LbrHuffman.h"

constexpr int kLbrDecLpcOrder = 8;
constexpr int kLbrDecLpcSets = 5;
constexpr int kLbrDecLpcSubbands = 3;
constexpr int kLbrDecLpcChannels = 10;

struct LbrDecLpcChannel {
    float current[kLbrDecLpcSets][kLbrDecLpcOrder] = {};  // this frame's coefficient sets
    float previous[kLbrDecLpcSets][kLbrDecLpcOrder] = {}; // the last frame's
    bool currentValid[kLbrDecLpcSets] = {};
    bool previousValid[kLbrDecLpcSets] = {};
    int sets = 0;                                            // sets read this frame: 0..5
    float history[kLbrDecLpcSubbands][kLbrDecLpcOrder] = {}; // last 8 outputs, oldest first
};

struct LbrDecLpc {
    LbrDecLpcChannel channel[kLbrDecLpcChannels];
};

// Frame start for channels 0 .. channels - 1: the current sets become the previous ones.
void lbrdec_InitializeLPCData(LbrDecLpc& lpc, int channels);
// Sets of subbands from .. to - 1 (each subband, then channels c .. d): a set needs 32 bits, else
// the cursor is emptied and the set is invalid; 8 indices of 4 bits (default 8) become the set.
void lbrdec_ProcessLPCData(LbrDecLpc& lpc, LbrBitCursor& cursor, int from, int to, int c, int d,
                           LbrReadStatus& read);
// Subband sb (< 3) of channel ch in sub-frame `subFrame`: when the covering set is valid, its
// 8 samples in x are replaced by the synthesis output.
void lbrdec_LPCRestoreSubframeSubband(LbrDecLpc& lpc, int sb, int ch, int subFrame, float* x);
// The all-pole synthesis of x[0..7] with coefficients a, the subband's history as its past.
void lbrdec_LPCSynth(LbrDecLpc& lpc, const float* a, int order, int ch, int sb, float* x);
// The general-order filter without history: y[n] = x[n] - sum_{i <= min(order, n)} a[i-1] y[n-i].
void lbrdec_LPCSynthDecoder(float* x, int n, const float* a, int order);
// Clears the histories of channels c .. d.
void lbrdec_ResetLPC(LbrDecLpc& lpc, int c, int d);
