// The residual coder's analysis filter bank: per half step a long windowed MDCT splits M input
// samples (with the M before them) into M coefficients, groups of four adjacent coefficients form
// one subband, subbands from 12 up are decoupled from their upper neighbour by fixed butterflies,
// and each group goes back to four time samples through a 4-coefficient inverse MDCT with a short
// window, overlapped by half with the previous half step. For class c there are 8 << c subbands
// of 8 samples per 64 << c input samples.
//
// Per channel a history of 1024 floats: [0, M) the previous M inputs, [M, 2M) the second halves of
// the short inverse transforms waiting to be overlapped. Nothing is allocated per call.
// Statuses: 0, or -6 for a size out of range or whose transform was not prepared.
#pragma once

#include "lbr/internal/LbrFft.h"
#include "lbr/internal/LbrMdct.h"

constexpr int kLbrEncFilterChannels = 8;
constexpr int kLbrEncFilterStride = 1024; // floats per channel in the input, output and history

struct LbrEncFilterBank {
    LbrMdctTables mdct;
    LbrFftTables fft;
};

// Zeroes 8 x 1024 history values and prepares the long transform of 2^(class + 6) points.
// -6 for a class outside 0..4.
int lbrenc_FilterbankInit(LbrEncFilterBank& bank, float* history, int frameClass);
// Releases the transform tables of every size.
void lbrenc_FilterbankFree(LbrEncFilterBank& bank);

// One half step of one channel: M = 4 << log2Sub inputs from `in`, four samples per subband j at
// out[8j .. 8j + 3]. log2Sub = class + 3 (3..7).
int lbrenc_Filter128(LbrEncFilterBank& bank, float* out, const float* in, float* history, int log2Sub);

// For each channel k < channels: 2M inputs from in + 1024k, 8 samples per subband j (in time
// order) at out + 1024k + 8j, history at history + 1024k.
int lbrenc_FilterBank(LbrEncFilterBank& bank, float* out, const float* in, float* history, int log2Sub,
                      int channels);
