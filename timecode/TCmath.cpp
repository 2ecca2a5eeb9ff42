/*
 * Converts between timecode text, frame counts and sample counts in integer arithmetic, with the
 * frame count as the middle step both ways. Text is checked and turned into frames, and frames are
 * scaled by the ratio and the clock into samples plus a remainder, which the way back uses to
 * recover the frame. The rate setters fill in the fps, drop flag and ratio that the conversions
 * read, so they come first. Tables and limits are reached through m_rules, so a revision can swap
 * them without new arithmetic.
 */
#include "timecode/TCmath.h"

#include <cctype>
#include <cstdio>
#include <sstream>

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Does no checking: both characters must exist and be digits, which CheckTimecode establishes
// first.
unsigned twoDigits(const std::string& t, size_t at) {
    return static_cast<unsigned>(t[at] - '0') * 10u + static_cast<unsigned>(t[at + 1] - '0');
}

} // namespace

// The current rules. The rate table, indexed by code.
const TCmath::RateRow TCmath::kCurrentRates[] = {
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
    {"60", 60, true, false},
    {"60", 60, false, false},
};

// Each code must be the index of the matching row in kCurrentRates. " DROP" is part of the name
// here, but not in the rate rows.
const TCmath::RateName TCmath::kCurrentNames[] = {
    {"23.976", 1}, {"24", 2}, {"25", 3},         {"29.97 DROP", 4}, {"29.97", 5},    {"30 DROP", 6},
    {"30", 7},     {"50", 8}, {"59.94 DROP", 9}, {"59.94", 10},     {"60 DROP", 11}, {"60", 12},
};

const TCmath::RateAlias TCmath::kCurrentAliases[] = {{24, 2}, {25, 3}, {30, 7}, {50, 8}, {60, 12}};

// 59.94 and 60 drop 4 frame numbers a minute; hour 24 and a trailing ' ' or '*' pass the check.
const TCmath::Rules TCmath::kCurrentRules = {kCurrentRates, kCurrentNames, kCurrentAliases, true, 24, true};

TCmath::TCmath() : TCmath(kCurrentRules) {}

TCmath::TCmath(const Rules& rules) : m_rules(&rules) {}

TCmath::~TCmath() = default;

void TCmath::SetTimecodeRate(int code) {
    SetSlowRate(false);
    SetDrop(false);
    m_rateCode = static_cast<uint32_t>(code);
    // m_rateCode keeps the code as passed, so alias 60 reads back as 60, not 12. If the lookup
    // fails, the fps and rate name of the previous selection remain.
    const RateRow* r = findRate(code);
    if (r == nullptr) throw kRateNotRecognized;
    SetDrop(r->drop);
    m_fps = r->fps;
    m_rateName = r->name;
    if (r->slow) SetSlowRate(true);
}

void TCmath::SetTimecodeRate(int code, unsigned clock) {
    SetTimecodeRate(code);
    SetTimecodeClock(clock);
}

void TCmath::SetTimecodeRate(std::string name) {
    // At most two whitespace-separated words, each of at most 19 characters, joined by one blank.
    std::istringstream in(name);
    std::string first;
    std::string second;
    in >> first >> second;
    if (first.size() > 19) first.resize(19);
    if (second.size() > 19) second.resize(19);
    std::string joined = second.empty() ? first : first + " " + second;
    for (const RateName& rn : m_rules->names) {
        if (joined == rn.name) {
            SetTimecodeRate(rn.code);
            return;
        }
    }
    // Nothing has been changed at this point, so an unknown name leaves the previous rate in
    // force.
    throw kRateNotRecognized;
}

void TCmath::SetTimecodeClock(unsigned samplesPerSecond) {
    m_clock = samplesPerSecond;
}

void TCmath::SetSlowRate(bool slow) {
    m_ratioDenominator = 1000;
    m_ratioNumerator = slow ? 1001 : 1000;
}

void TCmath::SetDrop(bool drop) {
    m_drop = drop;
}

std::string TCmath::GetTimecodeRate() const {
    return m_drop ? m_rateName + " DROP" : m_rateName;
}

uint8_t TCmath::ReturnTimecodeRate() const {
    const bool slow = m_ratioNumerator == 1001;
    // Starts at 1 because row 0 has the same fps, drop flag and ratio as row 7; plain 30 must
    // report 7.
    for (size_t code = 1; code < m_rules->rates.size(); ++code) {
        const RateRow& r = m_rules->rates[code];
        if (r.fps == m_fps && r.drop == m_drop && r.slow == slow) return static_cast<uint8_t>(code);
    }
    return 0;
}

int TCmath::CheckTimecode(std::string t) {
    if (t.size() == 12 && m_rules->trailingMark) {
        if (t[11] == ' ') {
            t.pop_back();
        } else if (t[11] == '*') {
            // The mark stays in t, as the checks below read indexes 0 to 10 only. The flag is set
            // even if one of them then fails.
            m_asterisk = true;
        } else {
            return 5;
        }
    } else if (t.size() != 11) {
        return 5;
    }
    for (size_t i : {0, 1, 3, 4, 6, 7, 9, 10}) {
        if (!isDigit(t[i])) return 5;
    }
    if (t[8] != (m_drop ? ';' : ':')) return 1;
    const unsigned hours = twoDigits(t, 0);
    const unsigned minutes = twoDigits(t, 3);
    const unsigned seconds = twoDigits(t, 6);
    const unsigned frames = twoDigits(t, 9);
    // Comes before the range check, so in drop mode "00:61:00;00" gives 2, not 3.
    if (m_drop && minutes % 10 != 0 && seconds == 0 && frames < dropPerMinute()) return 2;
    if (hours > m_rules->maxHours || minutes >= 60 || seconds >= 60) return 3;
    if (frames >= static_cast<unsigned>(m_fps)) return 4;
    return 0;
}

uint64_t TCmath::TimecodeToFrames(std::string t) {
    // A result of 0 is also the count of a valid "00:00:00:00"; call CheckTimecode to tell them
    // apart.
    if (CheckTimecode(t) != 0) return 0;
    const uint64_t fps = static_cast<uint64_t>(m_fps);
    const uint64_t hours = twoDigits(t, 0);
    const uint64_t minutes = twoDigits(t, 3);
    const uint64_t seconds = twoDigits(t, 6);
    const uint64_t frames = twoDigits(t, 9);
    uint64_t count = hours * fps * 3600 + minutes * fps * 60 + seconds * fps + frames;
    if (t[8] == ';') {
        // Per hour 54 drop minutes; per ten minutes 9.
        count -= dropPerMinute() / 2 * (108 * hours + 2 * minutes - 2 * (minutes / 10));
    }
    return count;
}

// Returns a reference to m_position, which the next conversion to samples overwrites. One frame at
// 29.97 and 48000 is 48,048,000 / 30,000 = 1601 remainder 18,000; that is at least 15,000, so
// samples becomes 1602 while the remainder stays 18,000.
const Position& TCmath::FramesToSamples(long long frames) {
    const uint64_t n = static_cast<uint64_t>(frames) * m_ratioNumerator * m_clock;
    const uint64_t d = static_cast<uint64_t>(m_fps) * m_ratioDenominator;
    uint64_t samples = n / d;
    const uint64_t remainder = n % d;
    if (remainder >= d / 2) ++samples;
    m_position.samples = samples;
    m_position.remainder = remainder;
    return m_position;
}

const Position& TCmath::TimecodeToSamples(std::string timecode) {
    return FramesToSamples(static_cast<long long>(TimecodeToFrames(timecode)));
}

uint64_t TCmath::SamplesToFrames(Position p) const {
    const uint64_t d = static_cast<uint64_t>(m_fps) * m_ratioDenominator;
    const uint64_t divisor = m_ratioNumerator * m_clock;
    // A position read from outside may carry a zero clock; it has no frame count.
    if (divisor == 0) return 0;
    uint64_t s = p.samples;
    // Undo the rounding of FramesToSamples; a zero sample count was never rounded up.
    if (p.remainder >= d / 2 && s > 0) s -= 1;
    // For 1602 with remainder 18,000, s is back at 1601 and (1601 x 30,000 + 18,000) / 48,048,000
    // is exactly 1.
    return (s * d + p.remainder) / divisor;
}

// Adds the skipped frame numbers to the count, then lets Add format it as if none were dropped.
// With k = 1, ten minutes hold 17,982 frames and skip 18 numbers, and a drop minute holds 1,798; k
// = 2 doubles these figures.
std::string TCmath::FramesToTimecode(long long frames) {
    if (!m_drop) return Add(frames);
    const uint64_t k = dropPerMinute() / 2;
    uint64_t f = static_cast<uint64_t>(frames);
    const uint64_t t = f / (17982 * k);
    const uint64_t m = f % (17982 * k);
    f += 18 * k * t;
    // The first minute of each ten drops nothing, hence the offset of 2k. At 29.97, frame 1799
    // gains 0, and frame 1800 gains 2 x (1798 / 1798) = 2, giving 1802, or "00:01:00;02".
    if (m >= 2 * k) f += 2 * k * ((m - 2 * k) / (1798 * k));
    return Add(static_cast<long long>(f));
}

std::string TCmath::Add(long long frames) {
    const uint64_t count = static_cast<uint64_t>(frames);
    const uint64_t fps = static_cast<uint64_t>(m_fps);
    m_hours = 0;
    m_minutes = 0;
    m_seconds = 0;
    const uint64_t totalSeconds = count / fps;
    const uint64_t totalMinutes = totalSeconds / 60;
    m_hours = totalMinutes / 60;
    // Hours wrap after a day, so the count of "24:00:00:00" formats as hour 00.
    m_hours %= 24;
    m_minutes = totalMinutes % 60;
    m_seconds = totalSeconds % 60;
    m_frames = count % fps;
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d:%02d", static_cast<int>(m_hours),
                  static_cast<int>(m_minutes), static_cast<int>(m_seconds), static_cast<int>(m_frames));
    std::string result(text);
    if (m_drop) result[8] = ';';
    return result;
}

std::string TCmath::SamplesToTimecode(Position p, bool nextFrame) {
    uint64_t frames = SamplesToFrames(p);
    if (nextFrame) frames += 1;
    return FramesToTimecode(static_cast<long long>(frames));
}

// Stores its arguments in m_position, so GetTimeMS afterwards reports this position; the Position
// overload leaves m_position alone. With remainder 0, a count inside a frame rounds down to that
// frame.
std::string TCmath::SamplesToTimecode(unsigned long long samples, bool nextFrame,
                                      unsigned long long remainder) {
    m_position.samples = samples;
    m_position.remainder = remainder;
    return SamplesToTimecode(m_position, nextFrame);
}

uint64_t TCmath::GetTimeMS() const {
    if (m_clock == 0) return 0;
    return (m_position.samples * 1000 + m_clock / 2) / m_clock;
}

const TCmath::RateRow* TCmath::findRate(int code) const {
    for (const RateAlias& a : m_rules->aliases) {
        if (code == a.alias) {
            code = a.code;
            break;
        }
    }
    // The sign is tested before the cast, which would turn a negative code into a huge index.
    if (code < 0 || static_cast<size_t>(code) >= m_rules->rates.size()) return nullptr;
    return &m_rules->rates[static_cast<size_t>(code)];
}

uint64_t TCmath::dropPerMinute() const {
    return m_rules->doubleDropAboveThirty && m_fps > 30 ? 4 : 2;
}
