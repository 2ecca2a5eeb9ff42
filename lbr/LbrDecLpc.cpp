// The low-bit-rate decoder's linear prediction of the lowest residual subbands.
#include "lbr/internal/LbrDecLpc.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "lbr/internal/LbrLpc.h"

namespace {

constexpr int32_t kSetBits = 32; // 8 indices of 4 bits
constexpr int kIndexBits = 4;
constexpr uint32_t kDefaultIndex = 8;

bool validChannel(int ch) {
    return ch >= 0 && ch < kLbrDecLpcChannels;
}

} // namespace

// Starts a frame: the sets read for the last frame become the previous ones and the set counter
// returns to 0. It must run once per frame, before lbrdec_ProcessLPCData; a second run without new
// sets would mark the previous ones invalid.
void lbrdec_InitializeLPCData(LbrDecLpc& lpc, int channels) {
    for (int ch = 0; ch < std::min(channels, kLbrDecLpcChannels); ++ch) {
        LbrDecLpcChannel& c = lpc.channel[ch];
        c.sets = 0;
        std::memcpy(c.previous, c.current, sizeof c.previous);
        std::memcpy(c.previousValid, c.currentValid, sizeof c.previousValid);
        std::fill(std::begin(c.currentValid), std::end(c.currentValid), false);
    }
}

// Fills a channel's sets in bitstream order, two for subbands 0 and 1 and one above them. The
// counter carries over between calls, so reading subbands 0 and 1 first and subband 2 later gives
// sets 0 to 3, then set 4.
void lbrdec_ProcessLPCData(LbrDecLpc& lpc, LbrBitCursor& cursor, int from, int to, int c, int d,
                           LbrReadStatus& read) {
    for (int sb = std::max(from, 0); sb < std::min(to, kLbrDecLpcSubbands); ++sb) {
        const int setsOfSubband = sb < 2 ? 2 : 1;
        for (int ch = std::max(c, 0); ch <= std::min(d, kLbrDecLpcChannels - 1); ++ch) {
            LbrDecLpcChannel& state = lpc.channel[ch];
            for (int k = 0; k < setsOfSubband && state.sets < kLbrDecLpcSets; ++k) {
                // The slot is taken before the bits are checked, so a set that cannot be read
                // still leaves the later ones at their own numbers.
                const int set = state.sets++;
                if (cursor.remaining < kSetBits) {
                    lbr_EmptyBitStream(cursor);
                    state.currentValid[set] = false;
                    continue;
                }
                int values[kLbrDecLpcOrder];
                for (int& v : values) {
                    v = static_cast<int>(
                        lbrdec_GetBitStreamValueSafe(cursor, kIndexBits, read, 0, 15, kDefaultIndex));
                }
                lbr_GetLPC(values, state.current[set], kLbrDecLpcOrder, kIndexBits);
                state.currentValid[set] = true;
            }
        }
    }
}

void lbrdec_LPCRestoreSubframeSubband(LbrDecLpc& lpc, int sb, int ch, int subFrame, float* x) {
    if (!validChannel(ch) || sb < 0 || sb >= kLbrDecLpcSubbands) return;
    LbrDecLpcChannel& c = lpc.channel[ch];
    // For subband 1, sub-frames 0 and 1 use the previous frame's set 3, sub-frames 2 to 9 this
    // frame's set 2, and those from 10 on its set 3.
    const bool fromPrevious = subFrame <= 1;
    int set = 4;
    if (sb < 2) {
        const int late = subFrame <= 1 || subFrame >= 10 ? 1 : 0; // the previous frame's second set
        set = 2 * sb + late;
    }
    const bool valid = fromPrevious ? c.previousValid[set] : c.currentValid[set];
    // Without a valid set the samples pass through unfiltered.
    if (!valid) return;
    lbrdec_LPCSynth(lpc, fromPrevious ? c.previous[set] : c.current[set], kLbrDecLpcOrder, ch, sb, x);
}

// For the usual order, each output is the input minus the weighted sum of the outputs before it,
// starting from the subband's stored history. A call takes exactly kLbrDecLpcOrder samples, so its
// outputs form the whole new history and sub-frames must come in time order.
void lbrdec_LPCSynth(LbrDecLpc& lpc, const float* a, int order, int ch, int sb, float* x) {
    if (order != kLbrDecLpcOrder) {
        lbrdec_LPCSynthDecoder(x, kLbrDecLpcOrder, a, order);
        return;
    }
    if (!validChannel(ch) || sb < 0 || sb >= kLbrDecLpcSubbands) return;
    float* h = lpc.channel[ch].history[sb];
    float y[2 * kLbrDecLpcOrder]; // the history, then this sub-frame's outputs
    std::copy(h, h + kLbrDecLpcOrder, y);
    for (int n = 0; n < kLbrDecLpcOrder; ++n) {
        float sum = 0.0f;
        for (int i = 1; i <= kLbrDecLpcOrder; ++i)
            sum += a[i - 1] * y[kLbrDecLpcOrder + n - i];
        y[kLbrDecLpcOrder + n] = x[n] - sum;
    }
    std::copy(y + kLbrDecLpcOrder, y + 2 * kLbrDecLpcOrder, x);
    std::copy(y + kLbrDecLpcOrder, y + 2 * kLbrDecLpcOrder, h);
}

// Filters in place with nothing before x[0]; x[j - i] is already an output when x[j] is formed.
// With order 1 and a[0] = -0.5, the input 1, 0, 0 becomes 1, 0.5, 0.25.
void lbrdec_LPCSynthDecoder(float* x, int n, const float* a, int order) {
    for (int j = 0; j < n; ++j) {
        float sum = 0.0f;
        for (int i = 1; i <= std::min(order, j); ++i)
            sum += a[i - 1] * x[j - i];
        x[j] -= sum;
    }
}

// Clears the filter memory; the coefficient sets and their valid flags stay.
void lbrdec_ResetLPC(LbrDecLpc& lpc, int c, int d) {
    for (int ch = std::max(c, 0); ch <= std::min(d, kLbrDecLpcChannels - 1); ++ch) {
        std::memset(lpc.channel[ch].history, 0, sizeof lpc.channel[ch].history);
    }
}
