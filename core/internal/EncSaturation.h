// The quantiser-saturation report of the core encoder: a frame whose samples had to be limited
// before quantisation reports its time on the core's channel (core/CoreReport.h, standard output
// by default), at most one line per 10 seconds of audio, under a heading before the first line.
//
// The report time is one value for the whole process (ProcessSaturationTime), starting at -20.0
// seconds; two encodes that run at the same time share it, which changes only which lines are
// printed. It is an atomic float: a line is printed by the one caller that moves it forward.
#pragma once

#include <atomic>

namespace coreenc {

constexpr float kSaturationReportStart = -20.0f; // seconds: the first saturated frame prints
constexpr float kSaturationReportGap = 10.0f;    // seconds of audio between two time lines

// The report time of this process.
std::atomic<float>& ProcessSaturationTime();

// A saturated frame at t seconds (frame index x samples per frame / rate, as a float): when t
// lies more than 10 seconds after the report time, moves it to t and prints "\t\th:m:s\n" (s the
// remaining seconds with fraction), after the heading when the report time was below 0 (the
// first line of the process), and flushes. Returns the number of time lines reported (0 or 1).
int ReportSaturation(std::atomic<float>& reportTime, float t);

// The time of frame frameIndex in seconds, in float as the report computes it.
float SaturationTime(int frameIndex, int samplesPerFrame, int rate);

} // namespace coreenc
