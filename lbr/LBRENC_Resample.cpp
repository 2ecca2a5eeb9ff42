// Frame resampler of the low-bit-rate encoder: low-pass through a per-slot history, then keep
// every second or third output (1/2, 1/3), or interpolate 2 outputs per 3 inputs with a two-phase
// half-band filter (2/3).
#include "lbr/internal/LBRENC_Resample.h"

#include <cstring>

#include "lbr/LBRENC.h"
#include "lbr/internal/LBRENC_ResampleTables.h"

namespace {

constexpr int kLowpass12Length = 309; // odd lengths: a linear-phase filter's centre is a sample
constexpr int kLowpass13Length = 617;
constexpr int kLowpass23Length = 309;

// Writes one sample into a history of two copies of an n-tap filter: when the write position
// reaches 2n the newer half moves over the older one, so the newest n samples always sit below it.
inline void pushHistory(float* hist, int32_t& pos, int n, float x) {
    // pos must start at n or above, as LBRENC_ResamplerInit sets it; otherwise historyOutput would
    // read before the start of hist.
    hist[pos++] = x;
    // With n = 309 the position runs from 309 to 617; on reaching 618 samples 309 to 617 move to 0
    // to 308 and the position returns to 309. A block move once per n samples replaces a wrap test
    // on each filter tap.
    if (pos == 2 * n) {
        std::memcpy(hist, hist + n, sizeof(float) * static_cast<size_t>(n));
        pos = n;
    }
}

// Sum of h[k] times the k-th newest sample (k = 0 the sample just written).
inline float historyOutput(const float* hist, int32_t pos, const float* h, int n) {
    const float* newest = hist + pos - 1;
    float sum = 0.0f;
    for (int k = 0; k < n; ++k)
        sum += h[k] * newest[-k];
    return sum;
}

// Decimation by b after the low-pass h of n taps.
void decimate(LbrEncResampler& state, float* buf, int32_t& count, int32_t& maxOut, float* hist,
              int32_t& histPos, int lastSlot, int b, const float* h, int n) {
    // count goes in as the number of inputs and comes out as the number of outputs. maxOut goes in
    // as a wanted number of outputs and comes out as the inputs they used up, or 0 if that number
    // was not reached.
    const int32_t input = count;
    const int32_t wanted = maxOut;
    int32_t consumed = 0;
    int32_t j = 0;
    for (int32_t i = 0; i < input; ++i) {
        // Each input enters the history, even where no output is kept, because later outputs
        // filter over it. It is stored before buf[j] is written, and j never passes i, so working
        // in place loses nothing.
        pushHistory(hist, histPos, n, buf[i]);
        // Outputs fall at i = offset, offset + b and so on; adding b keeps the left side of the
        // remainder from going negative.
        if ((i + b - state.resampleOffset) % b == 0) {
            buf[j++] = historyOutput(hist, histPos, h, n);
            if (j == wanted) consumed = i + b - state.resampleOffset;
        }
    }
    count = j;
    maxOut = consumed;
    // The slots of a frame share one offset, so it moves on only after the last slot. With b = 3,
    // offset 0 and 128 inputs, outputs fall at 0, 3, ... 126, which makes 43, and the next frame
    // starts at 3 * 43 - 128 = 1.
    if (lastSlot != 0) state.resampleOffset = b * j + state.resampleOffset - input;
}

int twoThirds(LbrEncResampler& state, float* buf, float* tail, int32_t& count, int32_t& maxOut, float* hist,
              int32_t& histPos, int lastSlot) {
    const int32_t input = count;
    // Refused before buf, tail or the history is touched, because the work buffer has to hold the
    // tail plus the whole block.
    if (input > kLbrEncResampleMaxBlock) return -9;
    const int tailLength = kLbrEncResampleTailLength;
    LBRENC_Lowpass_2_3_FIR(buf, input, hist, histPos);

    float* work = state.resampleWork;
    std::memcpy(work, tail, sizeof(float) * tailLength);
    std::memcpy(work + tailLength, buf, sizeof(float) * static_cast<size_t>(input));
    // The new tail is taken from the joined samples, not from buf, so it is right even when the
    // block is shorter than the tail. The join also frees buf to receive the outputs.
    std::memcpy(tail, work + input, sizeof(float) * tailLength);

    const float* h = state.polyphaseFilter;
    const int32_t delay = state.polyphaseDelay;
    const int32_t length = state.polyphaseLength;
    const int32_t wanted = maxOut;
    int32_t consumed = 0;
    int32_t j = delay + state.resampleOffset;
    int32_t i = 0;
    int32_t phase = state.resamplePhase; // phase of the latest output
    while (j < delay + input) {
        // Phase 0 uses the even taps and phase 1 the odd ones. They alternate, and the alternation
        // continues from the frame before.
        phase = (i + state.resamplePhase) % 2;
        const float* x = work + (j - delay);
        float sum = 0.0f;
        for (int32_t u = phase; u < length; u += 2)
            sum += x[(u - phase) / 2] * h[u];
        buf[i++] = sum;
        // Stepping 2 and then 1 inputs spends 3 inputs on 2 outputs, an average of 1.5 per output.
        j += phase == 0 ? 2 : 1;
        if (i == wanted) consumed = j - (delay + state.resampleOffset);
    }
    count = i;
    maxOut = consumed;
    if (lastSlot != 0) {
        // Inputs already stepped over in the next block, 0 or 1. From offset 0 and phase 0, 127
        // inputs give 85 outputs, the last at input 126 with phase 0; the step to 128 leaves
        // offset 1, and the next frame starts in phase 1.
        state.resampleOffset = j - (delay + input);
        // Without an output, phase is still the stored one, and flipping it would break the
        // alternation.
        if (i > 0) state.resamplePhase = 1 - phase;
    }
    return 0;
}

} // namespace

void LBRENC_ResamplerInit(LbrEncResampler& state, int32_t mode, int slots) {
    state.resampleMode = mode == 0 ? kLbrEncResampleNone : mode;
    int32_t position = 0;
    switch (state.resampleMode) {
    case kLbrEncResample_1_2:
        position = kLowpass12Length;
        break;
    case kLbrEncResample_1_3:
        position = kLowpass13Length;
        break;
    case kLbrEncResample_2_3:
        // The history position starts one filter length in, so the first outputs see zeros as the
        // samples before the stream.
        position = kLowpass23Length;
        state.polyphaseFilter = LBRENC_Resample_Filter_2_3;
        state.polyphaseLength = kLbrEncResampleTailLength;
        state.polyphaseDelay = kLbrEncResampleDelay;
        break;
    default:
        break;
    }
    if (state.resampleMode == kLbrEncResample_1_2 || state.resampleMode == kLbrEncResample_1_3 ||
        state.resampleMode == kLbrEncResample_2_3) {
        state.resampleOffset = 0;
        state.resamplePhase = 0;
    }
    std::memset(state.resampleWork, 0, sizeof state.resampleWork);
    std::memset(state.resampleTail, 0, sizeof state.resampleTail);
    std::memset(state.resampleHist, 0, sizeof state.resampleHist);
    for (int s = 0; s < slots && s < kLbrEncMaxSlots; ++s)
        state.resampleHistPos[s] = position;
}

void LBRENC_Lowpass_2_3_FIR(float* buf, int32_t count, float* hist, int32_t& histPos) {
    // Runs in place at the full input rate; twoThirds drops samples only afterwards, in its
    // polyphase step.
    for (int32_t i = 0; i < count; ++i) {
        pushHistory(hist, histPos, kLowpass23Length, buf[i]);
        buf[i] = historyOutput(hist, histPos, LBRENC_Resample_Lowpass_Filter_2_3, kLowpass23Length);
    }
}

int LBRENC_ResampleFrame(LbrEncResampler& state, float* buf, float* tail, int32_t& count, int32_t& maxOut,
                         float* hist, int32_t& histPos, int lastSlot) {
    switch (state.resampleMode) {
    case kLbrEncResample_1_2:
        decimate(state, buf, count, maxOut, hist, histPos, lastSlot, 2, LBRENC_Resample_Lowpass_Filter_1_2,
                 kLowpass12Length);
        return 0;
    case kLbrEncResample_1_3:
        decimate(state, buf, count, maxOut, hist, histPos, lastSlot, 3, LBRENC_RESAMPLE_LOWPASS_FILTER_1_3,
                 kLowpass13Length);
        return 0;
    case kLbrEncResample_2_3:
        return twoThirds(state, buf, tail, count, maxOut, hist, histPos, lastSlot);
    // Without a resampling mode the samples, count and maxOut stay as the caller passed them.
    default:
        return 0;
    }
}

// The delay is half the filter length in input samples: (309 - 1) / 2 = 154 for 1/2 and (617 - 1)
// / 2 = 308 for 1/3. Rate flags not listed give -1, as a null record does.
int32_t LBRENC_GetResampleDelay(const LbrEncParams* params) {
    if (params == nullptr) return -1;
    switch (params->flags & kLbrEncRateMask) {
    case kLbrEncRate_1_2:
        return (kLowpass12Length - 1) / 2;
    case kLbrEncRate_1_3:
        return (kLowpass13Length - 1) / 2;
    case kLbrEncRateFull:
        return 0;
    default:
        return -1;
    }
}
