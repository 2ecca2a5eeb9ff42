// The silence job: encoded silence before (lead) and/or after (trail) a container's audio,
// made from its "BLACKOUT" chunk (one encoded silent frame stored by the encoder) repeated, in
// a new file; optionally with a new start timecode.
//
// The output holds k silent frames, every frame of the input, then m silent frames, written in
// one pass under a temporary name beside the output. Its audio is exactly the lead's samples
// of silence, the input's samples, then the trail's samples of silence: with a lead the
// codec delay becomes k x spf + delay - lead (k the fewest frames, at least one, that make it
// no less than 0), so a lead shorter than the delay still puts the source exactly the lead in;
// a trail the rest of the input's last frame already covers adds no frame and only moves the
// end. All arithmetic is signed 64-bit and every count is checked before anything is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "toolserver/internal/JobRun.h"

class KTLHDio;

class KTLHD_Silence : public Job {
  public:
    // Write the "GENSIL" record with the parameters in the constructor's order. `start`, when
    // not empty, becomes the output's start timecode.
    KTLHD_Silence(const std::string& input, const std::string& lead, const std::string& trail,
                  const std::string& output, const std::string& start);
    KTLHD_Silence(const std::string& input, const std::string& lead, const std::string& trail,
                  const std::string& output);

    // Checks in order: the input's Open code, 15 without timecode, 16 without "BLACKOUT", 31
    // for an empty one, 34 LBR, 35 an extension substream without core, 30; the lengths' and
    // the new start's checks (9-13); 33 when both lengths are zero; 36 when the delay the lead
    // needs does not fit its field; the output rules (3). Then the output is written.
    int Start() override;
    // The same checks (zero lengths are no error here); 38 when the input's stream data and
    // the silent frames do not fit.
    int CheckFit() override;

    // True when the length text holds exactly eight '0' characters ("00:00:00:00",
    // "00:00:00;00").
    static bool isztc(const std::string& length);

  private:
    struct Plan;
    int MakePlan(KTLHDio& io, Plan& p);
    int Write(KTLHDio& io, const Plan& p, const std::string& path);

    std::string input, start, lead, trail, output;
};

// Runner in the manner of RunTrim (FileJobs.h): a silence job without new start timecode.
int RunGensil(const std::string& input, const std::string& lead, const std::string& trail,
              const std::string& output, std::string& message, std::atomic<bool>* runFlag = nullptr);
int gensil(const std::string& input, const std::string& lead, const std::string& trail,
           const std::string& output);
