// The low-bit-rate decoder's output stage and limiter.
#include "lbr/internal/LbrDecOutput.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kLargest16 = 32767.0f;
constexpr float kLargest24 = 8388607.0f;
// The factor applied to a sample is 1 + gain, so this floor stands for about 0.708.
constexpr float kDeepestGain = -0.292f;

// |v| rounded half away from zero, as a float (no integer range to leave).
float roundedMagnitude(float v) {
    if (std::isnan(v)) return 0.0f;
    // For -2.5 this gives trunc(3.0) = 3; the sign is put back by the caller.
    return v >= 0.0f ? std::trunc(v + 0.5f) : std::trunc(0.5f - v);
}

// A rounded magnitude made a signed sample within +-largest.
int32_t signedSample(float magnitude, float v, float largest) {
    // The clamp comes before the cast because converting a float outside the int32_t range is
    // undefined; an infinite magnitude ends at largest.
    const int32_t m = static_cast<int32_t>(std::min(magnitude, largest));
    return v < 0.0f ? -m : m;
}

// Writes the low byte first. A sample that does not fit whole is dropped, and testing at against
// count first keeps the unsigned subtraction from wrapping.
void put(LbrDecBuffer& out, uint32_t at, int32_t sample, uint32_t bytes) {
    if (out.bytes == nullptr || at > out.count || out.count - at < bytes) return;
    for (uint32_t b = 0; b < bytes; ++b)
        out.bytes[at + b] = static_cast<uint8_t>(static_cast<uint32_t>(sample) >> (8 * b));
}

// One 16-bit sample of x under gain g; its peak is the magnitude after clamping.
int32_t sample16(float x, float g, float& peak) {
    const float v = (1.0f + g) * x;
    const int32_t s = signedSample(roundedMagnitude(v), v, kLargest16);
    peak = std::max(peak, static_cast<float>(s < 0 ? -s : s));
    return s;
}

// One 24-bit sample of x under gain g; its peak is the magnitude before clamping.
int32_t sample24(float x, float g, float& peak) {
    // The input is on the 16-bit scale: 1000 at gain 0 becomes 256000.
    const float t = 256.0f * x;
    const float v = g * t + t;
    const float m = roundedMagnitude(v);
    // The limiter compares this peak with its threshold, so for the 24-bit forms the threshold
    // counts in 24-bit steps.
    peak = std::max(peak, m);
    return signedSample(m, v, kLargest24);
}

using SampleFn = int32_t (*)(float, float, float&);

// The common walk of the four forms: instant by instant, channel by channel, then the limiter.
void limitRange(const float* const* channels, LbrDecBuffer* outs, bool interleaved, SampleFn convert,
                uint32_t bytes, LbrDecLimiter& st, int samples, int channelCount) {
    // The channels of one instant share one gain and one peak. The limiter runs after them, so a
    // peak acts on the gain from the next instant on.
    for (int i = 0; i < samples; ++i) {
        float peak = 0.0f;
        for (int c = 0; c < channelCount; ++c) {
            const int32_t s = convert(channels[c][i], st.gain, peak);
            if (interleaved) {
                // Instant 2, channel 1 of 2, at 3 bytes a sample: (2 * 2 + 1) * 3 = byte 15.
                put(outs[0],
                    (static_cast<uint32_t>(i) * static_cast<uint32_t>(channelCount) +
                     static_cast<uint32_t>(c)) *
                        bytes,
                    s, bytes);
            } else {
                put(outs[c], static_cast<uint32_t>(i) * bytes, s, bytes);
            }
        }
        lbrdec_UpdateLimiter(peak, st);
    }
}

} // namespace

// Lowers the gain along a ramp of count steps of size step, one step a call, while recovery pulls
// it back towards 0.
void lbrdec_UpdateLimiter(float peak, LbrDecLimiter& st) {
    if (peak > st.threshold) {
        // The share by which the peak must shrink to meet the threshold: 25000 against 20000 needs
        // 0.2.
        const float r = std::min(st.largestReduction, 1.0f - st.threshold / peak);
        // A ramp whose remaining steps already bring this reduction is left alone.
        if (r > st.count * st.step) {
            if (st.hold / 6.0f > st.count) st.count = st.hold;
            // Larger reductions get shorter ramps, and above 0.2 both cuts apply. With hold 64,
            // count 0 and r = 0.25, count goes 64, 16, 8 and step becomes 0.03125 unless
            // largestStep is smaller.
            if (r > 0.19999999f) st.count *= 0.25f;
            if (r > 0.10000002f) st.count *= 0.5f;
            st.step = std::min(r / st.count, st.largestStep);
        }
    }
    if (st.count > 0.0f) {
        st.gain -= st.step;
        st.count -= 1.0f;
    }
    // The floor comes before the recovery, so the gain is at or above the floor when the call
    // returns, if recovery is not negative.
    st.gain = std::max(st.gain, kDeepestGain);
    st.gain = std::min(st.gain + st.recovery, 0.0f);
}

void lbrdec_LimitRange16Bit(const float* const* channels, LbrDecBuffer* out, LbrDecLimiter& st, int samples,
                            int channelCount) {
    limitRange(channels, out, true, sample16, 2, st, samples, channelCount);
}

void lbrdec_LimitRange16Bit_NI(const float* const* channels, LbrDecBuffer* outs, LbrDecLimiter& st,
                               int samples, int channelCount) {
    limitRange(channels, outs, false, sample16, 2, st, samples, channelCount);
}

void lbrdec_LimitRange24Bit(const float* const* channels, LbrDecBuffer* out, LbrDecLimiter& st, int samples,
                            int channelCount) {
    limitRange(channels, out, true, sample24, 3, st, samples, channelCount);
}

void lbrdec_LimitRange24Bit_NI(const float* const* channels, LbrDecBuffer* outs, LbrDecLimiter& st,
                               int samples, int channelCount) {
    limitRange(channels, outs, false, sample24, 3, st, samples, channelCount);
}

int32_t lbrdec_CompressSample16Bit(float x, const float* g, int32_t* peak) {
    float p = 0.0f;
    const int32_t s = sample16(x, *g, p);
    *peak = static_cast<int32_t>(p);
    return s;
}

// Unlike sample24 this takes x on the 24-bit scale already. The peak is taken before the 24-bit
// clamp and cut just enough to fit an int32_t.
int32_t lbrdec_CompressSample24Bit(float x, const float* g, int32_t* peak) {
    const float v = (1.0f + *g) * x;
    const float m = roundedMagnitude(v);
    *peak = static_cast<int32_t>(std::min(m, 2147483520.0f)); // the largest float below 2^31
    return signedSample(m, v, kLargest24);
}

// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. NaN gives 0, and large values stop
// at 2147483520 of either sign.
int32_t fast_ftol_nearest(float x) {
    const float m = std::min(roundedMagnitude(x), 2147483520.0f);
    return x < 0.0f ? -static_cast<int32_t>(m) : static_cast<int32_t>(m);
}
