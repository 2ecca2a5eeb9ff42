// The earlier revision of the timecode arithmetic, kept beside the current one (TCmath.h) so
// that the two can be compared result by result. It is TCmath under other rules and differs
// from it in these points only:
// - rate code 11 and its alias 60 both mean 60 fps without drop frame; code 12 is unknown, and
//   the name "60" selects code 11 (there is no "60 DROP");
// - drop-frame timecode drops 2 frame numbers a minute (except every tenth minute) at every drop
//   rate, 59.94 included, in TimecodeToFrames, CheckTimecode and FramesToTimecode alike;
// - CheckTimecode takes 11 characters only (no trailing blank or '*') and refuses hours above 23;
// - there is no ReturnTimecodeRate and no asterisk flag.
// At 59.94 drop these counts are not the real frame counts (35,982 frame numbers in ten minutes
// of 35,964 frames): the programs of this suite use TCmath, never this class.
//
// Usage and failure as TCmath: set a rate and a clock, then convert; an unknown rate code or name
// throws "Timecode rate not recognized" (a const char*). One object serves one user at a time.
#pragma once

#include <cstdint>

#include "timecode/TCmath.h"

namespace tcearlier {

class TCmath : public ::TCmath {
  public:
    TCmath();

    uint8_t ReturnTimecodeRate() const = delete;
    bool GetAsterisk() const = delete;

  private:
    static const RateRow kEarlierRates[];
    static const RateName kEarlierNames[];
    static const RateAlias kEarlierAliases[];
    static const Rules kEarlierRules;
};

} // namespace tcearlier
