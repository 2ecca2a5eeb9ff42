// 34-tap decimators of the low-bit-rate encoder's tonal-analysis copy: each output is the
// convolution of the newest 34 inputs at the moment it is formed.
#include "lbr/internal/LBRENC_DownSample.h"

#include <cstring>

#include "lbr/internal/LBRENC_ResampleTables.h"

namespace {

// Filters each channel with a 34-tap FIR and keeps one output for every b inputs. The history is
// filled backwards, so the newest sample is at pos and older ones follow it. The channels share
// pos, which therefore moves only after each has stored its sample. The caller must pass the same
// history and pos from block to block. Inputs beyond the last whole group of b are not read.
int downSample(const LbrEncChannelTable& in, LbrEncChannelTable& out, LbrEncFirHistory& hist, int32_t& pos,
               int b, const float* h) {
    if (!lbrenc_FirTableValid(in)) return -2;
    const int channels = in.channels;
    const int32_t outputs = in.samples / b;
    for (int32_t o = 0; o < outputs; ++o) {
        const int32_t t = o * b;
        for (int c = 0; c < channels; ++c) {
            float* history = hist[c];
            history[pos] = in.data[c][t];
            float sum = 0.0f;
            for (int k = 0; k < kLbrEncFirTaps; ++k)
                sum += history[pos + k] * h[k];
            out.data[c][o] = sum;
        }
        lbrenc_FirHistoryRetreat(hist, channels, pos);
        // The other b - 1 inputs produce no output but must enter the history, since later sums
        // reach back over them.
        for (int s = 1; s < b; ++s) {
            for (int c = 0; c < channels; ++c)
                hist[c][pos] = in.data[c][t + s];
            lbrenc_FirHistoryRetreat(hist, channels, pos);
        }
    }
    out.channels = channels;
    out.samples = outputs;
    return 0;
}

} // namespace

void lbrenc_FirHistoryRetreat(LbrEncFirHistory& hist, int channels, int32_t& pos) {
    if (--pos >= 0) return;
    // When pos runs out the newest sample is at index 0. The newest samples move up behind the
    // restart position, so the next sum still finds them in order; memmove allows the ranges to
    // overlap.
    for (int c = 0; c < channels; ++c)
        std::memmove(hist[c] + kLbrEncFirTaps, hist[c], sizeof(float) * kLbrEncFirStartPosition);
    pos = kLbrEncFirStartPosition;
}

bool lbrenc_FirTableValid(const LbrEncChannelTable& in) {
    return in.channels >= 0 && in.channels <= kLbrEncMaxSlots && in.samples >= 0;
}

// A zeroed history makes the first outputs treat the time before the stream as silence. Clearing
// it between blocks would break the filter's continuity.
int lbrenc_DownsampleInit(LbrEncFirHistory& hist, int32_t& pos) {
    std::memset(hist, 0, sizeof hist);
    pos = kLbrEncFirStartPosition;
    return 0;
}

int lbrenc_DownSampleBy2FIR(const LbrEncChannelTable& in, LbrEncChannelTable& out, LbrEncFirHistory& hist,
                            int32_t& pos) {
    return downSample(in, out, hist, pos, 2, lbrenc_DownSampleFIRFilter2);
}

int lbrenc_DownSampleBy4FIR(const LbrEncChannelTable& in, LbrEncChannelTable& out, LbrEncFirHistory& hist,
                            int32_t& pos) {
    return downSample(in, out, hist, pos, 4, lbrenc_DownSampleFIRFilter4);
}
