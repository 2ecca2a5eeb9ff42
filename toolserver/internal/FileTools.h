// The tools' file questions as plain functions: each opens the file with a KTLHDio of its own
// (with the information pass), asks one question and closes it again. A file that does not open
// gives Open's code, or the text stated. Texts go back in std::string, whatever their length.
#pragma once

#include <string>

// Open's code: 0 when the file opens as a container or raw stream.
int CheckForKTLHDHeader(const std::string& file);
// The file's timecode rate code, or Open's code (the two kinds of value share one integer).
int GetTimecodeRate(const std::string& file);
// "start stop", "File contains no timecode", or "File open failed".
std::string GetTimecodeRange(const std::string& file, bool flag);
// The sample count as a timecode, or "File open failed".
std::string GetTimecodeDuration(const std::string& file);
// The file information report, or GetInterfaceMessage of Open's code.
std::string GetProperties(const std::string& file);
// Open's code; on success the report, replaced by "STRING BUFFER EXCEEDED\n" when it is longer
// than 10000 characters.
int GetProperties2(const std::string& file, std::string& text);
// Open's code, 15 without timecode; on success the range or the duration text.
int GetTimecodeRange2(const std::string& file, bool flag, std::string& text);
int GetTimecodeDuration2(const std::string& file, std::string& text);
// Open's code, 15 without timecode, 9 to 13 for a lead, trail or new start (checked in this
// order) that is not a valid timecode; on success the new end timecode: lead + trail + new
// start + the file's length, counted in frames of its rate.
int GetSilenceRangeTime2(const std::string& file, const std::string& lead, const std::string& trail,
                         const std::string& newStart, std::string& text);
// Open's code; on success the navigation report is written (KTLHDio::VeriyNavi, NaviSum,
// NaviDelta).
int verifynavi(const std::string& file);
int navisum(const std::string& file);
int navidelta(const std::string& file);
// Open's code, else 0 after the chunk's payload has been written to the output file.
int my_export(const std::string& chunk, const std::string& file, const std::string& output);
// Open's code, else the code of rewriting the file's timecode rate (13 for a name outside the
// rate list, nothing written).
int timecodesetfps(const std::string& file, const std::string& rateName);
