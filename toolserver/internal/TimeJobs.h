// The jobs that change a container's time frame rather than cut it:
//   - KTLHD_Restripe gives a file a new start timecode and timecode rate, in place;
//   - KTLHD_Moveto moves a file's start timecode, in place, and its REF position by the same
//     number of samples;
//   - KTLHD_Deletedelay writes a copy of a file without its two-frame codec delay.
// Each writes its trace record when built. The in-place jobs make every check before their
// first write, so a refused job leaves the file byte-identical; a cancel noticed before the
// first write gives 32 with the file unchanged. Once the restripe's or move's few bytes are
// written the job reports 0. Rate names are those of the timecode arithmetic ("25",
// "29.97 DROP", ...); an unknown name gives 13.
#pragma once

#include <atomic>
#include <string>

#include "toolserver/internal/JobRun.h"

class KTLHD_Restripe : public Job {
  public:
    // Writes the "RESTRIPE" record.
    KTLHD_Restripe(const std::string& file, const std::string& start, const std::string& rate);
    // Checks in order: the file's Open code, 15 without timecode, 13 for an unknown rate name,
    // the start's check at that rate (9-13), 11 when the start overflows the header's 32-bit
    // copy at the new clock (the file's sample rate). Then writes the rate, the clock and the
    // start.
    int Start() override;
    // "<start> <rate name> " with the rate name's first blank turned into "_": the file's Open
    // code, 2 without "KTLHDHDR", 15 without timecode, else 0.
    static int Query(const std::string& file, std::string& text);

  private:
    std::string file, start, rate;
};

// Runs a restripe job of the three parameters and returns its code.
int KTLHD_RestripeRun(const std::string& file, const std::string& start, const std::string& rate);

class KTLHD_Moveto : public Job {
  public:
    // Writes the "MOVETO" record.
    KTLHD_Moveto(const std::string& file, const std::string& start, const std::string& rate);
    // Checks in order: Open code, 15, 13 for the rate name, 9-13 for the start at that rate on
    // the file's timecode clock, 17 when the start moves by more samples than REF holds, 11
    // when the start overflows the header's copy. Then writes start, REF (grown or shrunk by
    // the move, its remainder kept) and rate.
    int Start() override;

  private:
    std::string file, start, rate;
};

class KTLHD_Deletedelay : public Job {
  public:
    // Writes the "DELETEDELAY" record.
    KTLHD_Deletedelay(const std::string& input, const std::string& output);
    // 22 for a delay under one frame, 23 for one that is not exactly two frames; then the
    // output rules (3); the copy holds frames 2 to the end with codec delay 0 and the frame
    // count its samples need.
    int Start() override;

  private:
    std::string input, output;
};

// Runners in the manner of RunTrim (FileJobs.h): build the job, run Start, return its code
// with `message` its text (empty on success); `runFlag`, when given, cancels the job.
int RunRestripe(const std::string& file, const std::string& start, const std::string& rate,
                std::string& message, std::atomic<bool>* runFlag = nullptr);
int RunMoveto(const std::string& file, const std::string& start, const std::string& rate,
              std::string& message, std::atomic<bool>* runFlag = nullptr);
int RunDeletedelay(const std::string& input, const std::string& output, std::string& message,
                   std::atomic<bool>* runFlag = nullptr);

int restripe(const std::string& file, const std::string& start, const std::string& rate);
int moveto(const std::string& file, const std::string& start, const std::string& rate);
int deletedelay(const std::string& input, const std::string& output);
