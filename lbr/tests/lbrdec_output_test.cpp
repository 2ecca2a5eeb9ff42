// The decoder's output stage: rounding and clamping of both depths, byte layout of the four
// forms, bounded writes, and the limiter's reaction to peaks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "lbr/internal/LbrDecOutput.h"
#include "lbr/tests/LbrDecTestFrames.h"

namespace {

using namespace lbrdectest;

// Takes the limiter the library's own set-up works out for these parameters. It is returned by
// value, so it outlives the instance made here.
LbrDecLimiter limiterOf(uint32_t options, uint16_t channels = 2, uint32_t bitRate = 128000) {
    Instance d = initialized(params(channels, 48000, bitRate, options));
    return d->limiter;
}

// `i` counts samples, not bytes. The cast to int16_t restores the sign: bytes 01 80 make 0x8001,
// which is -32767.
int32_t le16(const std::vector<uint8_t>& b, size_t i) {
    return static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
}
// There is no 24-bit type to cast to, so the sign is restored by subtracting 2^24 when bit 23 is
// set: 0xFFFF00 becomes -256.
int32_t le24(const std::vector<uint8_t>& b, size_t i) {
    const int32_t v = b[3 * i] | (b[3 * i + 1] << 8) | (b[3 * i + 2] << 16);
    return v & 0x800000 ? v - 0x1000000 : v;
}

TEST(LbrDecOutput, SixteenBitRoundingAndClamping) {
    // Halves round away from zero on both sides (0.5 to 1, -2.5 to -3), and the clamp is
    // symmetric, so -32768 is not produced even for -1e30.
    const struct {
        float x;
        int32_t sample, peak;
    } cases[] = {{0.5f, 1, 1},
                 {-0.5f, -1, 1},
                 {1.49f, 1, 1},
                 {-2.5f, -3, 3},
                 {32766.4f, 32766, 32766},
                 {32767.4f, 32767, 32767},
                 {40000.0f, 32767, 32767},
                 {-40000.0f, -32767, 32767},
                 {-1e30f, -32767, 32767},
                 {0.0f, 0, 0}};
    // The gain is kept as an offset from 1, so 0 means unchanged and -0.25 means three quarters.
    const float g = 0.0f;
    for (const auto& c : cases) {
        // Starts below any magnitude, so the row with a zero sample also proves that the peak is
        // written.
        int32_t peak = -1;
        EXPECT_EQ(lbrdec_CompressSample16Bit(c.x, &g, &peak), c.sample) << c.x;
        EXPECT_EQ(peak, c.peak) << c.x;
    }
    const float reduced = -0.25f;
    int32_t peak = 0;
    EXPECT_EQ(lbrdec_CompressSample16Bit(1001.0f, &reduced, &peak), 751); // 750.75
}

TEST(LbrDecOutput, TwentyFourBitSamplesAndHelpers) {
    const float g = 0.0f;
    int32_t peak = 0;
    EXPECT_EQ(lbrdec_CompressSample24Bit(-9000000.4f, &g, &peak), -8388607);
    // The 24-bit peak is taken before the clamp, whereas the 16-bit one above stops at 32767.
    EXPECT_EQ(peak, 9000000);
    EXPECT_EQ(lbrdec_CompressSample24Bit(2.5f, &g, &peak), 3);
    // The call replaces the peak and does not keep a maximum: the 9000000 from the call before is
    // gone.
    EXPECT_EQ(peak, 3);
    EXPECT_EQ(fast_ftol_nearest(2.5f), 3);
    EXPECT_EQ(fast_ftol_nearest(-2.5f), -3);
    EXPECT_EQ(fast_ftol_nearest(2.4999f), 2);
    // 2147483520 is 2^31 - 128, the largest float below 2^31, so a huge input still fits an
    // int32_t. NaN, which has no integer value, gives 0.
    EXPECT_EQ(fast_ftol_nearest(1e20f), 2147483520);
    EXPECT_EQ(fast_ftol_nearest(NAN), 0);
}

TEST(LbrDecOutput, InterleavedSixteenBitLayout) {
    // Three channels, two instants: -40000 is written as -32767 (bytes 01 80).
    const std::vector<float> a = {1.0f, -40000.0f}, b = {-2.6f, 300.5f}, c = {255.0f, 256.0f};
    const float* channels[] = {a.data(), b.data(), c.data()};
    // 2 instants x 3 channels x 2 bytes, plus two guard bytes.
    std::vector<uint8_t> bytes(12 + 2, 0xEE);
    LbrDecBuffer out{12, bytes.data()};
    LbrDecLimiter st = limiterOf(0);
    lbrdec_LimitRange16Bit(channels, &out, st, 2, 3);
    // Ordered by instant, then by channel. 300.5 follows the clamped -40000 within the same
    // instant and still comes out as 301: a peak does not reduce the other channels of its own
    // instant.
    const int32_t expected[] = {1, -3, 255, -32767, 301, 256};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(le16(bytes, i), expected[i]) << i;
    EXPECT_EQ(bytes[6], 0x01);
    EXPECT_EQ(bytes[7], 0x80);
    EXPECT_EQ(bytes[12], 0xEE); // nothing beyond the frame's bytes
    EXPECT_EQ(bytes[13], 0xEE);
}

TEST(LbrDecOutput, PerChannelTwentyFourBitLayout) {
    const std::vector<float> a = {1.0f, -1.0f, 40000.0f}, b = {-0.001f, 0.5f, 100.25f};
    const float* channels[] = {a.data(), b.data()};
    std::vector<uint8_t> left(9 + 1, 0xEE), right(9 + 1, 0xEE);
    // The per-channel form has one buffer, with its own byte count, for each channel: 3 samples x
    // 3 bytes = 9.
    LbrDecBuffer outs[] = {{9, left.data()}, {9, right.data()}};
    LbrDecLimiter st = limiterOf(kLbrDecOpt24Bit);
    lbrdec_LimitRange24Bit_NI(channels, outs, st, 3, 2);
    // Input is on the 16-bit scale also for 24-bit output, so samples are multiplied by 256: 1.0
    // becomes 256 and 100.25 becomes 25664. The loud sample stands last so that no later one is
    // reduced.
    EXPECT_EQ(le24(left, 0), 256);
    EXPECT_EQ(le24(left, 1), -256);
    EXPECT_EQ(le24(left, 2), 8388607); // 10240000 clamped
    EXPECT_EQ(le24(right, 0), 0);      // -0.256 rounds to 0
    EXPECT_EQ(le24(right, 1), 128);
    EXPECT_EQ(le24(right, 2), 25664);
    EXPECT_EQ(left[9], 0xEE);
    EXPECT_EQ(right[9], 0xEE);
    EXPECT_EQ(right[3], 0x80); // 128 = 80 00 00, little-endian
}

TEST(LbrDecOutput, ShortBuffersAreNeverOverrun) {
    const std::vector<float> a(8, 1000.0f);
    const float* channels[] = {a.data(), a.data()};
    for (bool perChannel : {false, true}) {
        for (uint32_t count : {0u, 1u, 5u, 7u}) {
            std::vector<uint8_t> one(16, 0xEE), two(16, 0xEE);
            LbrDecBuffer outs[] = {{count, one.data()}, {count, two.data()}};
            LbrDecLimiter st = limiterOf(kLbrDecOpt24Bit);
            if (perChannel) {
                lbrdec_LimitRange24Bit_NI(channels, outs, st, 8, 2);
            } else {
                lbrdec_LimitRange24Bit(channels, outs, st, 8, 2);
            }
            // A sample that does not fit whole is dropped, not split: 7 bytes take two samples (6
            // bytes), 5 take one, and 1 takes none.
            const uint32_t whole = count / 3 * 3; // whole samples only
            for (uint32_t i = 0; i < 16; ++i) {
                // Checks both directions at once: bytes below `whole` must have changed and the
                // rest must not. This works because 1000 x 256 = 0x03E800 has no byte equal to the
                // 0xEE filler.
                EXPECT_EQ(one[i] == 0xEE, i >= whole) << count << " " << i;
                // The interleaved form writes to the first buffer alone, even when a second one
                // follows it in the array.
                if (!perChannel) {
                    EXPECT_EQ(two[i], 0xEE);
                }
            }
        }
    }
}

TEST(LbrDecOutput, SilenceGivesZerosAndKeepsTheGain) {
    const std::vector<float> zero(256, 0.0f);
    const float* channels[] = {zero.data(), zero.data()};
    for (bool deep : {false, true}) {
        std::vector<uint8_t> bytes(256 * 2 * 3, 0xEE);
        LbrDecBuffer out{static_cast<uint32_t>(bytes.size()), bytes.data()};
        LbrDecLimiter st = limiterOf(deep ? kLbrDecOpt24Bit : 0);
        if (deep) {
            lbrdec_LimitRange24Bit(channels, &out, st, 256, 2);
        } else {
            lbrdec_LimitRange16Bit(channels, &out, st, 256, 2);
        }
        // The buffer is sized for 24-bit samples; the 16-bit form fills 1024 of its 1536 bytes.
        const size_t used = 256 * 2 * (deep ? 3 : 2);
        for (size_t i = 0; i < used; ++i)
            ASSERT_EQ(bytes[i], 0) << i;
        EXPECT_EQ(st.gain, 0.0f);
        EXPECT_EQ(st.count, 0.0f);
    }
}

TEST(LbrDecOutput, LimiterAtTwiceTheThreshold) {
    // R by the set-up for three loads; the first update at 2T reduces by min(R / count, largest).
    const struct {
        uint16_t channels;
        uint32_t bitRate;
    } cases[] = {{2, 128000}, {6, 48000}, {8, 64000}, {1, 256000}, {2, 60000}};
    for (const auto& c : cases) {
        LbrDecLimiter st = limiterOf(0, c.channels, c.bitRate);
        const float r = st.largestReduction;
        ASSERT_GT(r, 0.0169f); // R lies within 0.5 (1 - 10^(-0.3/20)) .. 0.5 (1 - 10^(-3/20))
        ASSERT_LT(r, 0.147f);
        // A larger reduction is spread over 35 updates, a smaller one over 70. With R below 0.147
        // the step stays under 0.0042, so the bound 0.013486572 never decides in these rows; the
        // next test forces it.
        const float count = r > 0.10000002f ? 35.0f : 70.0f;
        const float step = std::min(r / count, 0.013486572f);
        lbrdec_UpdateLimiter(2.0f * st.threshold, st);
        EXPECT_EQ(st.step, step) << c.channels;
        // The update that starts a reduction already counts as its first, and the recovery is
        // added in that same call.
        EXPECT_EQ(st.count, count - 1.0f) << c.channels;
        EXPECT_FLOAT_EQ(st.gain, -step + st.recovery) << c.channels;
    }
}

TEST(LbrDecOutput, LimiterStepBoundAndFloor) {
    LbrDecLimiter st = limiterOf(0);
    // 0.5 / 35 = 0.0143 lies just above the bound of 0.0135.
    st.largestReduction = 0.5f; // beyond any set-up: the step bound decides
    lbrdec_UpdateLimiter(2.0f * st.threshold, st);
    EXPECT_EQ(st.step, 0.013486572f);
    for (int i = 0; i < 200; ++i)
        lbrdec_UpdateLimiter(100.0f * st.threshold, st);
    // The gain is held at -0.292 or above, a factor of 0.708. The recovery is added after that
    // floor, so the gain may rest one recovery step higher; the 1.0001 allows for float rounding.
    EXPECT_GE(st.gain, -0.292f);
    EXPECT_LE(st.gain, -0.292f + st.recovery * 1.0001f);
}

TEST(LbrDecOutput, ReductionStartsWithTheNextSampleAndRecovers) {
    // 40000 clamps to 32767 > T: the sample itself is written at full gain, the next is reduced.
    const std::vector<float> x = {40000.0f, 20000.0f, 20000.0f};
    const float* channels[] = {x.data()};
    std::vector<uint8_t> bytes(6);
    LbrDecBuffer out{6, bytes.data()};
    LbrDecLimiter st = limiterOf(0);
    const float t = st.threshold;
    // The limiter sees the clamped 16-bit peak, so the reduction asked for is 1 - T / 32767 and
    // not 1 - T / 40000, again capped by the largest reduction.
    const float r = std::min(st.largestReduction, 1.0f - t / 32767.0f);
    const float step = std::min(r / 70.0f, 0.013486572f);
    const float g1 = -step + st.recovery;
    lbrdec_LimitRange16Bit(channels, &out, st, 3, 1);
    EXPECT_EQ(le16(bytes, 0), 32767);
    // Adding 0.5 and truncating repeats the stage's rounding for a positive sample.
    EXPECT_EQ(le16(bytes, 1), static_cast<int32_t>(std::trunc((1.0f + g1) * 20000.0f + 0.5f)));
    EXPECT_LT(le16(bytes, 1), 20000);
    EXPECT_LT(le16(bytes, 2), le16(bytes, 1)); // still counting down
}

} // namespace
