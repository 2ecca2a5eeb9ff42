/*
 * Keeps a timecode as four counters plus its text form. The rate code fixes the frames per second
 * and the drop mode, and parsing depends on both, so the rate is settled before any text is
 * validated. Stepping changes only the counters; the stored text catches up when getValue()
 * formats them.
 */
#include "serverlib/SmpteCounter.h"

#include <cstdio>
#include <utility>

SmpteCounter::SmpteCounter(int rateCode, std::string timecode)
    : m_timecode(std::move(timecode)), m_rateCode(rateCode) {
    // The length is tested first so that index 8 can be read; full validation follows once the
    // rate is known.
    if (m_timecode.size() < 9 || (m_timecode[8] != ':' && m_timecode[8] != ';')) throw kBadFormat;
    Error result = validateFrameRate();
    if (result != 0) throw result;
    result = validateFormat(m_timecode);
    if (result != 0) throw result;
}

SmpteCounter::~SmpteCounter() = default;

int SmpteCounter::validateFrameRate() {
    switch (m_rateCode) {
    case 1:
    case 2:
        m_fps = 24;
        m_drop = 0;
        break;
    case 3:
        m_fps = 25;
        m_drop = 0;
        break;
    case 4:
    case 6:
        m_fps = 30;
        m_drop = 1;
        break;
    case 5:
    case 7:
        m_fps = 30;
        m_drop = 0;
        break;
    case 8:
        m_fps = 50;
        m_drop = 0;
        break;
    case 9:
    case 11:
        m_fps = 60;
        m_drop = 1;
        break;
    case 10:
    case 12:
        m_fps = 60;
        m_drop = 0;
        break;
    default:
        return kBadRate;
    }
    // Makes the constructor's text agree with the rate, so "01:00:00:00" at rate 4 becomes
    // "01:00:00;00" and passes validateFormat.
    if (m_timecode.size() > 8) m_timecode[8] = m_drop ? ';' : ':';
    return 0;
}

int SmpteCounter::validateFormat(std::string t) {
    if (t.size() != 11 || t[2] != ':' || t[5] != ':' || t[8] != (m_drop ? ';' : ':')) return kBadFormat;
    // The separators are checked already; as zeros they let one loop test all 11 characters for
    // digits.
    t[2] = t[5] = t[8] = '0';
    for (char c : t) {
        if (c < '0' || c > '9') return kBadFormat;
    }
    auto field = [&t](size_t at) {
        return static_cast<unsigned>(t[at] - '0') * 10u + static_cast<unsigned>(t[at + 1] - '0');
    };
    // Fields go into the counters before the later checks run, so a refusal can leave them partly
    // changed; setValue restores them.
    m_frames = field(9);
    if (m_frames >= m_fps) return kBadFrames;
    m_seconds = field(6);
    if (m_seconds > 59) return kBadSeconds;
    m_minutes = field(3);
    if (m_minutes > 59) return kBadMinutes;
    m_hours = field(0);
    if (m_hours > 23) return kBadHours;
    // At rate 4, "00:01:00;01" is refused and "00:10:00;01" is accepted.
    if (m_drop && m_seconds == 0 && m_minutes % 10 != 0 && m_frames < 2) return kBadFrames;
    return 0;
}

int SmpteCounter::setValue(std::string timecode) {
    const unsigned hours = m_hours;
    const unsigned minutes = m_minutes;
    const unsigned seconds = m_seconds;
    const unsigned frames = m_frames;
    // Unlike in the constructor, the separator is not adapted: it must already match the rate.
    const int result = validateFormat(timecode);
    if (result != 0) {
        m_hours = hours;
        m_minutes = minutes;
        m_seconds = seconds;
        m_frames = frames;
        return result;
    }
    m_timecode = std::move(timecode);
    return 0;
}

std::string SmpteCounter::getValue() {
    char text[64];
    std::snprintf(text, sizeof text, "%2.2u:%2.2u:%2.2u%c%2.2u", m_hours, m_minutes, m_seconds,
                  m_drop ? ';' : ':', m_frames);
    m_timecode = text;
    return m_timecode;
}

void SmpteCounter::incHours() {
    m_hours = m_hours >= 23 ? 0 : m_hours + 1;
}

void SmpteCounter::incMinutes() {
    // Each step carries upward: at 25 fps, one frame after 01:59:59:24 is 02:00:00:00.
    if (++m_minutes >= 60) {
        m_minutes = 0;
        incHours();
    }
}

void SmpteCounter::incSeconds() {
    if (++m_seconds >= 60) {
        m_seconds = 0;
        incMinutes();
    }
}

void SmpteCounter::incFrames() {
    if (++m_frames >= m_fps) {
        m_frames = 0;
        incSeconds();
    }
}

void SmpteCounter::advanceToNextSecond() {
    m_frames = 0;
    incSeconds();
    // Runs after the carry, as it needs the new minute: at rate 4, 00:00:59;12 becomes
    // 00:01:00;02, but 00:09:59;12 becomes 00:10:00;00.
    if (m_drop) dropFrameAdjust();
}

void SmpteCounter::dropFrameAdjust() {
    if (m_seconds == 0 && m_minutes % 10 != 0 && m_frames < 2) m_frames = 2;
}
