// Small edits of container files, run at once on the caller's thread, and the console log.
// Paths may be given in double quotes. Each returns 0 or a tool error code (ToolErrors.h).
#pragma once

#include <cstdint>
#include <string>

// Gives the file codec delay `delay`, keeping sample count + delay the same: the file's Open
// code; 36 when the delay does not fit its field or exceeds sample count + old delay (nothing
// written); else 0.
int setdelay(const std::string& file, uint64_t delay);

// setdelay(file, 0), then writes the four bytes 62 CA A2 45 at byte 2012 of the stream data:
// the file's Open code, 5 when the stream data is shorter than 2016 bytes, 38 for a short
// write, else 0.
int setxss(const std::string& file);

// Writes a copy of frames first-1 .. first-1+count-1 (first counts from 1; 0 means the first
// frame; count 0 or past the end means to the end). The copy's codec delay w is the source
// delay's whole frames, or 0 with keepDelay; its frame count is the frames copied, its sample
// count those frames' samples less w (a range that reaches the end stops at the source's last
// sample); a copy that does not start at frame 0 starts at the source's start + s x spf -
// delay + w. Codes: Open's; 30 when the navigation cannot address every frame; 8 when the
// first frame lies past the end or the copy would start before midnight; the output rules
// (3); errors while writing (the output then removed).
int tidyup(const std::string& file, uint64_t first, uint64_t count, const std::string& output,
           bool keepDelay);

// Splits a file in two at the frame that holds `split` (k, counting the delay): output1 holds
// frames 0 .. k-1 (with keepDelay, from the delay's whole frames), output2 frames k-1 to the
// end, each by tidyup. The file's Open code, the split's check code (9-13), the first failing
// tidyup's code (its output not written; the other output of a failed split removed), else 0.
int layersplit(const std::string& file, const std::string& split, const std::string& output1,
               const std::string& output2, bool keepDelay);

// Formats at most 4,093 characters, drops trailing white space, adds "\r\n", sends the text
// as an informational system-log message (as data, never as a format) and writes it with a
// newline to standard output; returns that write's result.
int odprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
