#include "timecode/internal/TCmathEarlier.h"

namespace tcearlier {

// The rate table, indexed by code 0-11: code 11 is 60 fps without drop frame, and there is no 12.
const TCmath::RateRow TCmath::kEarlierRates[] = {
    {"not indicated, 30 assumed", 30, false, false},
    {"23.976", 24, false, true},
    {"24", 24, false, false},
    {"25", 25, false, false},
    {"29.97", 30, true, true},
    {"29.97", 30, false, true},
    {"30", 30, true, false},
    {"30", 30, false, false},
    {"50", 50, false, false},
    {"59.94", 60, true, true},
    {"59.94", 60, false, true},
    {"60", 60, false, false},
};

const TCmath::RateName TCmath::kEarlierNames[] = {
    {"23.976", 1}, {"24", 2}, {"25", 3},         {"29.97 DROP", 4}, {"29.97", 5}, {"30 DROP", 6},
    {"30", 7},     {"50", 8}, {"59.94 DROP", 9}, {"59.94", 10},     {"60", 11},
};

const TCmath::RateAlias TCmath::kEarlierAliases[] = {{24, 2}, {25, 3}, {30, 7}, {50, 8}, {60, 11}};

// 2 frame numbers dropped a minute at every drop rate; hours up to 23; 11 characters only.
const TCmath::Rules TCmath::kEarlierRules = {kEarlierRates, kEarlierNames, kEarlierAliases, false, 23, false};

TCmath::TCmath() : ::TCmath(kEarlierRules) {}

} // namespace tcearlier
