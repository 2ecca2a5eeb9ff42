// The low-bit-rate encoder's 34-tap decimators (by 2 and 4) and interpolators (by 2 and 4) of the
// tonal-analysis copy. A multichannel block is a channel table; each converter keeps one history
// of twice the filter length per channel (up to eight) that grows downward from one shared write
// position, carried from call to call. Nothing is allocated. Calls return 0, or -2 for a table
// with more than eight channels or a negative count (nothing is then touched).
#pragma once

#include <cstdint>

#include "lbr/internal/LBRENC_Resample.h"

constexpr int kLbrEncFirTaps = 34;
constexpr int kLbrEncFirHistLength = 2 * kLbrEncFirTaps;        // 68 values per channel
constexpr int32_t kLbrEncFirStartPosition = kLbrEncFirTaps - 1; // 33

struct LbrEncChannelTable {
    int32_t channels = 0;              // 0..8
    int32_t samples = 0;               // samples per channel
    float* data[kLbrEncMaxSlots] = {}; // one sample pointer per channel
};

using LbrEncFirHistory = float[kLbrEncMaxSlots][kLbrEncFirHistLength];

// Steps the shared write position down by one; below 0 every channel's newest 33 values move up
// to 34..66 and the position returns to 33, so the newest 34 values always start at the position.
void lbrenc_FirHistoryRetreat(LbrEncFirHistory& hist, int channels, int32_t& pos);
// Whether a channel table is one the converters accept (0..8 channels, a count not below 0).
bool lbrenc_FirTableValid(const LbrEncChannelTable& in);

// Zero the histories and set the write position to 33; return 0.
int lbrenc_DownsampleInit(LbrEncFirHistory& hist, int32_t& pos);
int lbrenc_InterpolateInit(LbrEncFirHistory& hist, int32_t& pos);

// Decimate every channel of in into out (count / 2 or count / 4 outputs, integer division; a
// trailing incomplete group is not consumed). out receives the channel and sample counts.
int lbrenc_DownSampleBy2FIR(const LbrEncChannelTable& in, LbrEncChannelTable& out, LbrEncFirHistory& hist,
                            int32_t& pos);
int lbrenc_DownSampleBy4FIR(const LbrEncChannelTable& in, LbrEncChannelTable& out, LbrEncFirHistory& hist,
                            int32_t& pos);

// Interpolate every channel of in into out (2 or 4 outputs per input, unity gain).
int lbrenc_InterpolateBy2FIR(const LbrEncChannelTable& in, LbrEncChannelTable& out, LbrEncFirHistory& hist,
                             int32_t& pos);
int lbrenc_InterpolateBy4FIR(const LbrEncChannelTable& in, LbrEncChannelTable& out, LbrEncFirHistory& hist,
                             int32_t& pos);
