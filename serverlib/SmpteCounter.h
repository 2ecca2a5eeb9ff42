// SMPTE timecode counter at one of the timecode rate codes 1 to 12: set from an 11-character
// timecode, stepped forward, read back as text. It counts frame numbers only (no samples,
// no 1000/1001 ratio).
#pragma once

#include <string>

class SmpteCounter {
  public:
    // Codes thrown by the constructor (as a long, which the peak-bit-rate report catches) and
    // returned by setValue / validateFormat.
    using Error = long;
    static constexpr Error kBadRate = 1;    // rate code outside 1 to 12
    static constexpr Error kBadFormat = 2;  // wrong separator, length or a non-digit
    static constexpr Error kBadHours = 3;   // hours above 23
    static constexpr Error kBadMinutes = 4; // minutes above 59
    static constexpr Error kBadSeconds = 5; // seconds above 59
    static constexpr Error kBadFrames = 6;  // frames not below fps, or a dropped frame number

    // Throws an SmpteCounter::Error (long) on a bad rate code or timecode. The separator
    // at index 8 must be ':' or ';'; it is made to match the rate's drop mode.
    SmpteCounter(int rateCode, std::string timecode);
    ~SmpteCounter();

    // The current count as HH:MM:SS:FF (';' before the frames at drop rates); also stored.
    std::string getValue();
    // Frames to 0, one second on; at drop rates frame numbers 0 and 1 are skipped at second 0
    // of every minute that is not a multiple of 10.
    void advanceToNextSecond();
    // One frame on, without skipping dropped frame numbers.
    void incFrames();
    // 0, or the code of the refused timecode (the counter is then left unchanged).
    int setValue(std::string timecode);

    void incSeconds();
    void incMinutes();
    void incHours();
    void dropFrameAdjust();
    int validateFrameRate();
    int validateFormat(std::string timecode);

  private:
    std::string m_timecode;
    int m_rateCode;
    unsigned m_fps = 30;
    int m_drop = 0;
    unsigned m_hours = 0;
    unsigned m_minutes = 0;
    unsigned m_seconds = 0;
    unsigned m_frames = 0;
};
