// The job of command P: the peak-bit-rate analysis of an encoded lossless container file.
//
// A machine of seven states, each a member function: verify that the file is lossless, create
// the report and measure the file, open the decoder's analysis, read every frame (progress
// replies at each ten percent), compute the schedule (average and peak replies, one report line
// per second of the file's timecode, one reply per run of seconds at the peak), cancel, final.
// The report is written under a temporary name beside it, flushed to disk and takes its name
// only when it is complete, so a failure or a cancel (also one in the per-second loop) leaves
// whatever file had that name untouched and no partial report. A report path that names the encoded
// file is refused. Start returns 0, or 42 with the failure text in the owner's error string.
#pragma once

#include "toolserver/internal/program/ToolJob.h"

#include <cstdint>
#include <cstdio>
#include <string>

class KTLHD_PBR : public ToolJob {
  public:
    KTLHD_PBR(std::string encFile, std::string pbrFile);
    ~KTLHD_PBR() override;

    int Start() override;
    // Sends msgText through the owner's reply function; a non-zero pause then waits a second.
    void sendMessage(int pause);
    // Stores the text as the owner's error string.
    void setErrMessage(std::string text);

    int pbrStateFnVerifyLossless();
    int pbrStateFnFileOpen();
    int pbrStateFnDecInit();
    int pbrStateFnPreProcess();
    int pbrStateFnSchedule();
    int pbrStateFnCancel();
    int pbrStateFnFinal();

  private:
    using StateFn = int (KTLHD_PBR::*)();
    // Writes the report lines and sends the peak runs; false when the set-up fails.
    bool writeSchedule();
    // Sends the text (at most 127 characters) as a progress reply.
    void sendProgress(const std::string& text, int pause);
    void closeReport();

    static const StateFn pbrStateTable[7];
    int pbrState = 0;          // current state, 0 to 6
    int pbrActive = 1;         // non-zero while the machine runs
    std::string encFile;       // the encoded file
    std::string pbrFile;       // the report file
    std::string tempFile;      // the report being written, renamed to pbrFile when done
    void* decHandle = nullptr; // decoder stream object
    int peakKbps = 0;          // whole file, kbps
    int avgKbps = 0;           // whole file, kbps
    int intervalKbps = 0;      // the current report interval, kbps
    bool moreFrames = true;    // the last frame read succeeded
    int frameCount = 0;        // frames read so far
    int64_t filePos = 0;       // decoder's latest read position, bytes
    int64_t fileSize = -1;     // encoded file size, bytes; -1 until measured
    int64_t lastPercent = 0;   // last reported percentage, a multiple of 10
    int64_t curPercent = 0;    // latest computed percentage
    FILE* pbrFp = nullptr;     // the open report
    std::string errText;       // empty: success
    int pbrResult = 0;
    char msgText[128] = {};
};
