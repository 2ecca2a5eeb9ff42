// SMPTE timecode arithmetic: conversions between timecode strings, frame counts and sample
// counts at one of the twelve timecode rates, with the drop-frame rule and the 1000/1001
// slow-rate ratio.
//
// Usage: construct, select a rate (SetTimecodeRate by code or by name) and a clock
// (SetTimecodeClock, samples per second), then convert. A conversion that produces samples
// leaves its result in the object's Position record, so one object serves one user at a time.
// A revision of these rules (TCmathEarlier.h) is this class constructed with its own rate tables,
// drop-frame count and timecode check.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// A sample count together with the remainder of the division that produced it, so that the
// sample count converts back to the exact frame count. The remainder is in units of
// nominal fps x 1000.
struct Position {
    uint64_t samples = 0;
    uint64_t remainder = 0;
};

class TCmath {
  public:
    // Text thrown (as const char*) for an unknown rate code or rate name.
    static constexpr const char* kRateNotRecognized = "Timecode rate not recognized";

    TCmath();
    ~TCmath();

    // Rate codes 0-12 and the aliases 24, 25, 30, 50, 60. Unknown codes throw
    // kRateNotRecognized (ratio already 1000/1000, drop off and the code stored).
    void SetTimecodeRate(int code);
    void SetTimecodeRate(int code, unsigned clock);
    // Names "23.976", "24", "25", "29.97 DROP", "29.97", "30 DROP", "30", "50", "59.94 DROP",
    // "59.94", "60 DROP", "60" (the first two blank-separated words are matched). Unknown
    // names throw kRateNotRecognized.
    void SetTimecodeRate(std::string name);

    void SetTimecodeClock(unsigned samplesPerSecond);
    void SetSlowRate(bool slow);
    void SetDrop(bool drop);

    uint32_t GetTimecodeRateCode() const { return m_rateCode; }
    uint32_t GetTimecodeClock() const { return m_clock; }
    bool GetDrop() const { return m_drop; }
    // Rate name followed by " DROP" when drop frame is on.
    std::string GetTimecodeRate() const;
    // Code (1-12, no aliases) matching the current fps, drop flag and ratio; 0 when none does.
    uint8_t ReturnTimecodeRate() const;

    // 0 valid; 1 wrong separator at index 8 for the drop mode; 2 dropped frame number;
    // 3 hours, minutes or seconds out of range; 4 frames not below the nominal fps;
    // 5 wrong length or a non-digit. A 12th character ' ' is ignored, '*' sets the
    // asterisk flag.
    int CheckTimecode(std::string timecode);
    // Frame count of a timecode; 0 for an invalid timecode. Drop-frame counting is chosen
    // by a ';' at index 8.
    uint64_t TimecodeToFrames(std::string timecode);
    const Position& FramesToSamples(long long frames);
    const Position& TimecodeToSamples(std::string timecode);
    // Exact inverse of FramesToSamples.
    uint64_t SamplesToFrames(Position p) const;
    std::string FramesToTimecode(long long frames);
    // Timecode of a frame count taken without drop-frame adjustment.
    std::string Add(long long frames);
    std::string SamplesToTimecode(Position p, bool nextFrame);
    std::string SamplesToTimecode(unsigned long long samples, bool nextFrame, unsigned long long remainder);
    // Milliseconds of the object's Position, rounded half up.
    uint64_t GetTimeMS() const;

    // True once CheckTimecode has seen a timecode carrying a trailing '*'.
    bool GetAsterisk() const { return m_asterisk; }

  protected:
    // One row of a rate table, indexed by rate code.
    struct RateRow {
        const char* name; // rate name without " DROP"
        int32_t fps;      // nominal frames per second: 24, 25, 30, 50 or 60
        bool drop;        // drop-frame counting
        bool slow;        // 1000/1001 ratio
    };
    // A rate name ("59.94 DROP") and the rate code it selects.
    struct RateName {
        const char* name;
        int code;
    };
    // An alias code (60) and the rate code it selects.
    struct RateAlias {
        int alias;
        int code;
    };
    // The rules a revision of the timecode arithmetic follows: its rate table with names and
    // aliases, how many frame numbers drop-frame counting drops above 30 fps, and how strict
    // the timecode check is. The tables are static; the object keeps a pointer to them.
    struct Rules {
        std::span<const RateRow> rates; // indexed by code, 0 to size - 1
        std::span<const RateName> names;
        std::span<const RateAlias> aliases;
        bool doubleDropAboveThirty; // 4 frame numbers a minute dropped above 30 fps, else 2
        unsigned maxHours;          // highest hour CheckTimecode accepts: 24 or 23
        bool trailingMark;          // a 12th character ' ' (ignored) or '*' accepted
    };

    // The arithmetic under other rules, for a revision that differs only in them.
    explicit TCmath(const Rules& rules);

  private:
    static const RateRow kCurrentRates[];
    static const RateName kCurrentNames[];
    static const RateAlias kCurrentAliases[];
    static const Rules kCurrentRules;

    const RateRow* findRate(int code) const;
    // Frame numbers dropped per drop minute at the current fps: 2, or 4 above 30 fps when the
    // rules double it.
    uint64_t dropPerMinute() const;

    const Rules* m_rules;
    uint64_t m_ratioDenominator = 1000;
    uint64_t m_ratioNumerator = 1000;
    bool m_drop = false;
    bool m_asterisk = false;
    std::string m_rateName;
    uint32_t m_rateCode = 0;
    int32_t m_fps = 30;
    uint32_t m_clock = 48000;
    Position m_position;
    uint64_t m_hours = 0;
    uint64_t m_minutes = 0;
    uint64_t m_seconds = 0;
    uint64_t m_frames = 0;
};
