// The trim and split jobs. A trim cuts one timecode range out of a container into a new file
// (KTLHDio::Save); a split cuts a file in two at one timecode by running two trims.
//
// Checks in order, the first failure ending the job with its code and nothing written: the
// input's Open code, 15 without timecode, 30 when the navigation cannot address every frame,
// the range check (25 restriped, 9-13 timecode texts, 8 out of the file), then the output rules
// of JobOutput (3). Errors while writing end the job with their code and no output. A trim's
// out timecode moves a frame later when that later one lies at or after the end of the audio,
// except the first part of a split, which ends at the split so that the second part follows it.
#pragma once

#include <cstdint>
#include <string>

#include "toolserver/internal/Job.h"

class KTLHDio;

class KTLHD_Trim : public Job {
  public:
    // Writes the "TRIM" record.
    KTLHD_Trim(const std::string& input, const std::string& in, const std::string& out,
               const std::string& output);
    int Start() override;
    int CheckFit() override;

    // Frames a trim copies: from `first` up to, not including, `end`.
    struct Range {
        uint64_t first = 0;
        uint64_t end = 0;
    };
    // The checks of a trim of the opened file from in to out (out moved by the bump rule when
    // bump) and the frames it copies; 0 or the code of the first failed check.
    static int Plan(KTLHDio& io, const std::string& in, std::string& out, Range& range, bool bump = true);

    // For a parent job that owns the output: Start writes the finished file to this path (a
    // temporary file of the parent's) and neither checks nor renames it.
    void WriteTo(const std::string& path) { writePath = path; }
    // For the first part of a split: the out timecode stays where it is, even within a frame
    // of the end, so the part ends where the second begins.
    void KeepOut() { bump = false; }

  private:
    // Opens the input and plans the trim (tcOut: the out timecode after the bump rule).
    int Prepare(KTLHDio& io, std::string& tcOut, Range& range);

    std::string input, in, out, output;
    std::string writePath;
    bool bump = true;
};

class KTLHD_Split : public Job {
  public:
    // Writes the "SPLIT" record.
    KTLHD_Split(const std::string& input, const std::string& split, const std::string& output1,
                const std::string& output2);
    // Two trims (start to split, split to stop) into temporary files; both outputs appear
    // together or neither. 3 when an output names the input or both outputs name one file.
    // The first part ends at the split even when the split lies in the last timecode frame:
    // the parts never overlap.
    int Start() override;
    // The two trims' estimates against the free space; on one file system both must fit
    // together.
    int CheckFit() override;

  private:
    std::string input, split, output1, output2;
};
