// The earlier revision of the timecode arithmetic, kept beside the current one (TCmath.h) so
// that the two can be compared result by result. It converts between timecode strings, frame
// counts and sample counts like TCmath and differs from it in these points only:
// - rate code 11 and its alias 60 both mean 60 fps without drop frame; code 12 is unknown, and
//   the name "60" selects code 11 (there is no "60 DROP");
// - drop-frame timecode drops 2 frame numbers a minute (except every tenth minute) at every drop
//   rate, 59.94 included, in TimecodeToFrames, CheckTimecode and FramesToTimecode alike;
// - CheckTimecode takes 11 characters only (no trailing blank or '*') and refuses hours above 23;
// - SetDrop keeps the " DROP" suffix (or none) that GetTimecodeRate appends to the rate name;
// - there is no ReturnTimecodeRate.
// At 59.94 drop these counts are not the real frame counts (35,982 frame numbers in ten minutes
// of 35,964 frames): the programs of this suite use TCmath, never this class.
//
// Usage and failure as TCmath: set a rate and a clock, then convert; an unknown rate code or name
// throws "Timecode rate not recognized" (a const char*). One object serves one user at a time.
#pragma once

#include <cstdint>
#include <string>

#include "timecode/TCmath.h"

namespace tcearlier {

class TCmath {
  public:
    static constexpr const char* kRateNotRecognized = ::TCmath::kRateNotRecognized;

    TCmath();
    ~TCmath();

    // Rate codes 0-11 and the aliases 24, 25, 30, 50, 60 (60 is code 11).
    void SetTimecodeRate(int code);
    void SetTimecodeRate(int code, unsigned clock);
    // Names "23.976", "24", "25", "29.97 DROP", "29.97", "30 DROP", "30", "50", "59.94 DROP",
    // "59.94", "60" (the first two blank-separated words are matched).
    void SetTimecodeRate(std::string name);

    void SetTimecodeClock(unsigned samplesPerSecond);
    void SetSlowRate(bool slow);
    // Sets the drop flag and the suffix GetTimecodeRate appends.
    void SetDrop(bool drop);

    uint32_t GetTimecodeRateCode() const { return m_rateCode; }
    uint32_t GetTimecodeClock() const { return m_clock; }
    bool GetDrop() const { return m_drop; }
    // Rate name followed by the drop suffix.
    std::string GetTimecodeRate() const;

    // 0 valid; 1 wrong separator at index 8; 2 dropped frame number (frames 0 and 1 of a minute
    // not divisible by ten); 3 hours above 23, minutes or seconds of 60 or more; 4 frames not
    // below the nominal fps; 5 not 11 characters, or a non-digit.
    int CheckTimecode(std::string timecode);
    uint64_t TimecodeToFrames(std::string timecode);
    const Position& FramesToSamples(long long frames);
    const Position& TimecodeToSamples(std::string timecode);
    uint64_t SamplesToFrames(Position p) const;
    std::string FramesToTimecode(long long frames);
    std::string Add(long long frames);
    std::string SamplesToTimecode(Position p, bool nextFrame);
    std::string SamplesToTimecode(unsigned long long samples, bool nextFrame, unsigned long long remainder);
    uint64_t GetTimeMS() const;

  private:
    uint64_t m_ratioDenominator = 1000;
    uint64_t m_ratioNumerator = 1000;
    bool m_drop = false;
    std::string m_rateName;
    std::string m_dropSuffix;   // " DROP" or empty, as SetDrop left it
    uint32_t m_rateCode = 0;
    int32_t m_fps = 30;
    uint32_t m_clock = 48000;
    Position m_position;
    uint64_t m_hours = 0;
    uint64_t m_minutes = 0;
    uint64_t m_seconds = 0;
    uint64_t m_frames = 0;
};

}  // namespace tcearlier
