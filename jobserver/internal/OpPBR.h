// The peak-bit-rate report of an encode (-p): runs after the encode operation.
//
// From the finished encoder's peak-bit-rate figures it writes a text report (rate-name line,
// then "HH:MM:SS:FF,kbps" per one-second interval from the encode start to its end), logs the
// average and peak rates and every region in which the one-second rate reached the peak, and
// sends one 'P' event (with its first log line, also when no figures can be obtained). The
// analysis belongs to the encoder: this operation only asks for numbers and formats them.
//
// Results: 11 report file cannot be created; 12 timecode objects cannot be made (rate code
// outside 1-12, bad timecode); 49 the encode range ends before it starts (a range that would
// wrap midnight is never looped over); 13 the figures interface threw a text (logged);
// 14 the report cannot be deleted on revert. Failing to obtain the figures is logged and still 0.
#pragma once

#include "jobserver/internal/Job.h"
#include "serverlib/SmpteCounter.h"

#include "timecode/TCmath.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class TransactionEncode;

// The peak-bit-rate figures of a finished encode, as the encoder module exposes them; the
// encode operation hands this over as the context of the report's process (null after a
// downmix-saturation test). A failure inside may be thrown as a text (const char*).
class PBRFigures {
  public:
    virtual ~PBRFigures() = default;
    // Peak and average rate of the encode in kbps; false when they cannot be obtained.
    virtual bool getPBR(int& peak, int& average) = 0;
    // Peak rate in bit/s over the frames between two times in ms from the encode start; an
    // interval that ends past the encode may read 0.
    virtual int getPBRByTimeInterval(int startMs, int endMs) = 0;
    // Length of the encoded stream in ms, as the figures count it.
    virtual int getTotalEncodeTime() = 0;
    // Samples per input frame of the encoder module.
    virtual uint32_t getInputFrameSize() const = 0;
};

// Error numbers of the report.
enum : int {
    PBR_OPEN_FAILED = 11,
    PBR_TIMECODE_FAILED = 12,
    PBR_LIBRARY_ERROR = 13,
    PBR_DELETE_FAILED = 14,
    PBR_RANGE_INVALID = 49, // "Encode start time ... not before encode end time"
};

class OpPBR : public Operation {
  public:
    // Takes owner, callback and parser from the record (and stores itself in its op).
    explicit OpPBR(OperationData* data);
    ~OpPBR() override;

    int initialize() override;
    int uninitialize() override;
    // context: the PBRFigures of the finished encode, or null.
    int process(void*& context) override;
    int cancel() override;
    int revert() override;

    // The report's first line for a rate code 1-12; empty for any other code.
    static std::string getSmpteFrameRateString(int rateCode);
    // Writes the text to the owner's log; the first call also sends the 'P' event.
    int msgFn(const char* text);

  private:
    // A sample distance in ms, rounded in single precision.
    int milliseconds(uint64_t samples) const;
    // Writes the per-second lines and the regions of peak rate (steps 4 to 7).
    void writeIntervals(PBRFigures& figures);
    void logMaxRegion(const std::string& from, const std::string& to);

    int result;
    std::atomic<int> cancelFlag;
    TransactionEncode* owner;
    OpMsgCallback msgCallback;
    CmdParser* parser;
    std::string pbrPath;
    int smpteRate;
    int sampleRate;
    std::string tcStart;
    std::string tcEnd;
    std::unique_ptr<TCmath> tcCalc;
    std::unique_ptr<SmpteCounter> counter;
    FILE* pbrFile;
    bool pbrOpened = false; // the report file was created (or emptied) by this operation
    int peak;
    int average;
    int lastRate;
    int evntSent;
    std::string message;
    char textBuf[1024];
};
