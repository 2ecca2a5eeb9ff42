// The embedded down-mix's total scale applied to one channel: a Q23 factor ramped from the
// previous frame's total to this frame's over the frame, then the 24-bit limiter (or none).
// Expected values worked by hand: factor at i = prev + ((i x (cur - prev) + 2^(L-1)) >> L),
// sample (factor x x + 2^22) >> 23.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decoder/engine/DecEngine.h"

namespace {

struct TotalScaleCase {
    const char* name;
    std::vector<int> in;
    int cur, prev;
    bool noLimit;
    std::vector<int> out;
};

TEST(LLESTotalScale, RampedQ23FactorThenTheLimiter) {
    const TotalScaleCase cases[] = {
        // 1.0 down to 0.5 over 4 samples (L = 2): factors 1.0, 0.875, 0.75, 0.625, each product
        // plus one half rounded down.
        {"ramp from unity to one half",
         {1000, 1000, 1000, 1000},
         4194304,
         8388608,
         false,
         {1000, 875, 750, 625}},
        // A steady 2.0: 3 x 2 + 0.5 rounds down to 6; the large samples hit the 24-bit limits.
        {"steady gain, limited", {8000000, -8000000, 3}, 16777216, 16777216, false, {8388607, -8388608, 6}},
        {"steady gain, not limited",
         {8000000, -8000000, 3},
         16777216,
         16777216,
         true,
         {16000000, -16000000, 6}},
        // Unity at both ends: the samples stay as they are, even beyond 24 bits.
        {"unity", {5, 9000000, -7}, 8388608, 8388608, false, {5, 9000000, -7}},
    };
    for (const TotalScaleCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> x = c.in;
        CKTLDecEngine::LLES_ScalePrmCh_UseTotalScaleCoeff(x.data(), int(x.size()), c.cur, c.prev, c.noLimit);
        EXPECT_EQ(x, c.out);
    }
}

} // namespace
