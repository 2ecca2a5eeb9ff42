// The append and concatenation jobs: stream data of several containers placed back to back in
// a new file, with a new navigation table and corrected header fields. No overlap is sought.
//   - KTLHD_Append3 takes a timecode range of each of two files;
//   - KTLHD_Append takes a range of each of any number of files, by two-file appends chained
//     through temporary files beside the output;
//   - KTLHD_Concat takes two files whole.
// The result carries the first file's header chunks. Every check comes before the output
// exists; outputs are written under a temporary name and renamed when complete (JobOutput),
// so a failed or cancelled job leaves no output and no temporary file.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "toolserver/internal/JobRun.h"

class KTLHDio;

class KTLHD_Append3 : public Job {
  public:
    // Writes the "APPEND3" record, parameters in this order.
    KTLHD_Append3(const std::string& output, const std::string& file1, const std::string& in1,
                  const std::string& out1, const std::string& file2, const std::string& in2,
                  const std::string& out2);
    // Checks in order: each file's Open code, 15 without timecode, its range check (25, 9-13,
    // 8); 21 for incompatible files, 34 LBR, 35 an extension substream without core; 30; 8
    // for a range without frames; then the output rules (3). The result starts at in1 with
    // file 1's frames from the one that holds in1 (its delay the same as a trim's) to the one
    // that holds out1, then file 2's frames from the one that holds in2 to the one that holds
    // out2; its sample count runs from in1 to the end of file 1's last frame, then from the
    // start of file 2's first frame to out2.
    int Start() override;
    // The same checks without compatibility and formats; 38 when the two ranges' stream
    // data does not fit.
    int CheckFit() override;

    // For a parent job that owns the output: Start writes the finished file to this path (a
    // temporary file of the parent's) and neither checks nor renames it.
    void WriteTo(const std::string& path) { writePath = path; }

  private:
    struct Plan;
    int MakePlan(KTLHDio& a, KTLHDio& b, Plan& p, bool forFit);

    std::string output, file1, file2, in1, in2, out1, out2;
    std::string writePath;
};

// One range of a list append.
struct FileTC {
    std::string file, in, out;
};

class KTLHD_Append : public Job {
  public:
    // The list's first string is the output; the strings after it are read as (file, in, out)
    // triples while three remain; a triple with an empty file name ends the list.
    explicit KTLHD_Append(const std::vector<std::string>& list);
    // 33 for fewer than two ranges; 3 when the output names a listed file; then two-file
    // appends, each taking the result so far whole and the next range.
    int Start() override;
    // Every range's checks; 38 when their stream data does not fit.
    int CheckFit() override;

    const std::vector<FileTC>& Entries() const { return entries; }

  private:
    std::vector<FileTC> entries;
    std::string output;
};

class KTLHD_Concat : public Job {
  public:
    // Writes the "CONCAT" record.
    KTLHD_Concat(const std::string& output, const std::string& first, const std::string& second);
    // Each file's Open code, 21, 34, 35, 30, the output rules (3). The result holds every frame
    // of both; its sample count is the first's frames whole, less its delay, plus the second's
    // delay and samples. The first file's header chunks, delay and timecode stay.
    int Start() override;

  private:
    std::string output, first, second;
};

// Runners in the manner of RunTrim (FileJobs.h).
int RunAppend3(const std::string& output, const std::string& file1, const std::string& in1,
               const std::string& out1, const std::string& file2, const std::string& in2,
               const std::string& out2, std::string& message, std::atomic<bool>* runFlag = nullptr);
int RunAppend8(const std::vector<std::string>& list, std::string& message,
               std::atomic<bool>* runFlag = nullptr);

int append3(const std::string& output, const std::string& file1, const std::string& in1,
            const std::string& out1, const std::string& file2, const std::string& in2,
            const std::string& out2);
int append8(const std::vector<std::string>& list);
