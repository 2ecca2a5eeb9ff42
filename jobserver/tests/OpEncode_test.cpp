// The encode operation's progress texts: percentage and time left as the 'D' event shows them.
#include "jobserver/internal/OpEncode.h"

#include <gtest/gtest.h>

namespace {

TEST(OpEncodeProgress, TimeLeftRoundsAHalfMinuteDown) {
    const struct {
        uint32_t seconds;
        const char* text;
    } cases[] = {
        {90, "1 min left"}, // a remainder of 30 s is not rounded up
        {91, "2 min left"},
        {25, "under 1 min"},
        {30, "under 1 min"},
        {31, "1 min left"},
        {3660, "1 hr 1 min left"},
        {3599, "1 hr 0 min left"}, // 59 min 59 s rounds up into the hour
        {4294967295u, "1193046 hr 28 min left"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OpEncode::timeLeftText(c.seconds), c.text) << c.seconds;
}

TEST(OpEncodeProgress, PercentageAndTimeLeftFromTheSamplesDelivered) {
    const struct {
        uint64_t delivered, total;
        uint32_t elapsed;
        unsigned percent;
        const char* text;
    } cases[] = {
        // 25 % after 30 s: 30 / 25 x 75 = 90 s left.
        {1, 4, 30, 25, " 25%, 1 min left"},
        // 50 % after 10 s: 10 s left.
        {480000, 960000, 10, 50, " 50%, under 1 min"},
        // 1 % after 1 s: 99 s left, one minute and 39 seconds.
        {1, 100, 1, 1, "  1%, 2 min left"},
        // Nothing done yet: no estimate (never a division by 0).
        {0, 960000, 3, 0, "  0%, estimating time left"},
        // Nothing to encode at all.
        {0, 0, 1, 0, "  0%, estimating time left"},
        {960000, 960000, 7, 100, "100%, under 1 min"},
    };
    for (const auto& c : cases) {
        unsigned percent = 999;
        EXPECT_EQ(OpEncode::progressText(c.delivered, c.total, c.elapsed, percent), c.text)
            << c.delivered << "/" << c.total;
        EXPECT_EQ(percent, c.percent);
    }
}

} // namespace
