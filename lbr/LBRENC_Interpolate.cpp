// 34-tap interpolators of the low-bit-rate encoder: the tones removed from the decimated
// tonal-analysis copy are brought back to the coding rate by inserting N - 1 zeros after each
// sample and filtering, one polyphase branch per output.
#include "lbr/internal/LBRENC_DownSample.h"

#include "lbr/internal/LBRENC_ResampleTables.h"

namespace {

int interpolate(const LbrEncChannelTable& in, LbrEncChannelTable& out, LbrEncFirHistory& hist, int32_t& pos,
                int n, const float* h) {
    if (!lbrenc_FirTableValid(in)) return -2;
    const int channels = in.channels;
    for (int32_t t = 0; t < in.samples; ++t) {
        for (int p = 0; p < n; ++p) {
            // Branch p: taps p, p + n, p + 2n, ... against the real samples t, t - 1, t - 2, ...; the
            // real sample t sits p places above the write position.
            for (int c = 0; c < channels; ++c) {
                float* history = hist[c];
                history[pos] = p == 0 ? in.data[c][t] : 0.0f;
                float sum = 0.0f;
                for (int k = p; k < kLbrEncFirTaps; k += n)
                    sum += h[k] * history[pos + k];
                out.data[c][n * t + p] = sum;
            }
            lbrenc_FirHistoryRetreat(hist, channels, pos);
        }
    }
    out.channels = channels;
    out.samples = n * in.samples;
    return 0;
}

} // namespace

int lbrenc_InterpolateInit(LbrEncFirHistory& hist, int32_t& pos) {
    return lbrenc_DownsampleInit(hist, pos);
}

int lbrenc_InterpolateBy2FIR(const LbrEncChannelTable& in, LbrEncChannelTable& out, LbrEncFirHistory& hist,
                             int32_t& pos) {
    return interpolate(in, out, hist, pos, 2, lbrenc_InterpolateFIRFilter2);
}

int lbrenc_InterpolateBy4FIR(const LbrEncChannelTable& in, LbrEncChannelTable& out, LbrEncFirHistory& hist,
                             int32_t& pos) {
    return interpolate(in, out, hist, pos, 4, lbrenc_InterpolateFIRFilter4);
}
