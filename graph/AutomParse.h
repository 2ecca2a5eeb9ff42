// AutomParse: reader of mix-automation files for the AAF scaling module.
//
// This is the project's own automation reader. It does not read AAF files: it reads a small
// text format, described below, and any other file (AAF included) fails `parse`.
//
// File format (UTF-8/ASCII text, one item per line):
//
//   KTL-AUTOMATION 1
//   rate <code>
//   slot
//   <position> <gain dB>
//   <position> <gain dB>
//   ...
//   slot
//   <position> <gain dB>
//   ...
//
// - The first line is exactly "KTL-AUTOMATION 1" (trailing blanks and a CR are ignored).
// - Blank lines and lines whose first non-blank character is '#' are ignored anywhere after it.
// - "rate <code>": the timecode rate code of the automation (1 "23.976", 2 "24", 3 "25",
//   4 "29.97" drop frame, 5 "29.97", 6 "30" drop frame, 7 "30", 8 "50", 9 "59.94" drop frame,
//   10 "59.94", 11 "60" drop frame, 12 "60"). It must appear exactly once, before the first slot.
// - "slot" starts the next automation slot; slots are numbered 0, 1, 2 ... in file order.
// - A point line is an unsigned decimal timeline position in samples and a finite gain in dB
//   (a decimal number, e.g. "-6", "-3.5", "0"). Positions within a slot must strictly increase.
//   Every slot holds at least one point.
// - At most 4096 slots and 1,000,000 points in total; lines longer than 256 characters fail.
//
// Values: `GetValue(slot, pos)` is the slot's gain at `pos`: the first point's gain before the
// first point, the last point's gain after the last point, and the straight line between the
// two points around `pos` otherwise (computed in double precision, returned as float).
// A slot index out of range gives 0.0.
#pragma once

#include <cstdint>
#include <vector>

class AutomParse {
  public:
    AutomParse();
    virtual ~AutomParse();

    // Reads the automation file at `path`; 0 on success, nonzero on any failure (the object is
    // then empty: no slots and rate code 0).
    int parse(char* path);

    // Timecode rate code of the parsed file (1 to 12); 0 before a successful parse.
    int GetTimecodeRateCode();

    // Number of automation slots; valid indices are 0 to count - 1.
    unsigned int GetSlotCount();

    // Gain in dB of `slot` at timeline position `samplePos` (samples).
    float GetValue(unsigned int slot, unsigned long long samplePos);

    // The reader's process-wide lock, set up once around the server's whole run. While it exists,
    // `parse` runs under it.
    static int mutexInitialize();
    static int mutexUninitialize();

    // Limits of the format.
    static constexpr unsigned kMaxSlots = 4096;
    static constexpr unsigned kMaxPoints = 1000000;
    static constexpr unsigned kMaxLine = 256;

  private:
    struct Point {
        uint64_t pos;
        double value;
    };
    int parseLocked(const char* path);

    int m_nRateCode = 0;
    std::vector<std::vector<Point>> m_slots;
};
