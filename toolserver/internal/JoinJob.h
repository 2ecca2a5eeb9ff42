// The join job: one container out of two encodes of one timeline that overlap in time. The
// output holds the earlier file up to the first frame that both files hold byte for byte at
// the same time, then the later file; when the later file lies wholly inside the earlier one
// (an insert), the earlier file again from the last such frame near the later file's end.
//
// Checks in order, the first failure ending the job with nothing written: each input's Open
// code and 15 without timecode; 21 when the files do not match (timecode rate, clock and REF
// included); 34 for a low-bit-rate stream, 35 for an extension substream without core; 30 when
// either navigation cannot address every frame; 32 for two files of the same range, 14 when
// they do not overlap, 29 for an overlap shorter than a second of the later file less 10
// samples (not for an insert), 28 when no frame pair is identical; then the output rules of
// JobOutput (3). Errors while writing end the job with their code and no output.
#pragma once

#include <cstdint>
#include <string>

#include "toolserver/internal/Job.h"

class KTLHDio;

class KTLHD_Join : public Job {
  public:
    // Writes the "JOIN" record.
    KTLHD_Join(const std::string& output, const std::string& first, const std::string& second);
    int Start() override;
    // The checks, with a missing entry or exit pair taken half a second of the later file into
    // the overlap; the estimate is the stream data of the ranges the join would copy.
    int CheckFit() override;

  private:
    // The earlier file (A) and the later one (B), their positions and the frames where the
    // output switches between them.
    struct Plan {
        uint64_t a0 = 0, a1 = 0, b0 = 0, b1 = 0;
        bool insert = false;
        uint64_t entryA = 0, entryB = 0, endB = 0, resumeA = 0;
    };
    // Opens both inputs in time order and makes the plan; forFit takes a missing pair as the
    // space check does. 0 or the code of the first failed check.
    int MakePlan(KTLHDio& a, KTLHDio& b, Plan& plan, bool forFit);

    std::string output, first, second;
};
