// The encode transaction: the job that one encode command becomes.
//
// It parses the command (CmdParser), holds the encode operation and, when the command names a
// peak-bit-rate report (-p), the report operation, and runs them as a transaction. Around the
// operations it keeps the encode log (output base + extension + "_log.txt"), writes the command
// to the replay script, prints the command, the completion message and the job time on
// standard output, and leaves the completion message that the 'X' event carries.
//
// A command that the parser rejects (results 41 to 52) is never encoded: the job fails at once
// with the parse result, and its completion message says what is wrong.
#pragma once

#include "jobserver/internal/CmdParser.h"
#include "jobserver/internal/Job.h"

#include <cstdint>
#include <cstdio>
#include <string>

class TransactionEncode;

// The records the two operations are built from: owner, message callback, parser, operation.
struct OpEncodeData : OperationData {};
struct OpPBRData : OperationData {};
// The record an encode transaction is built from: job id and command text.
struct TransactionEncodeData : TransactionData {};

// Builds an operation from its record (and stores it in the record's op); throws a long, or
// std::bad_alloc, when it cannot.
using OperationBuilder = Operation* (*)(OperationData* data);

// Error numbers of a job refused because a file it would write is one of the files it reads
// (the input files, the configuration, the AAF or branch-point file): the encoded file (also
// the bare ".ktl" stream of a music-disc encode with -d1) or the log, "Encoder File Output: Unable to open
// file for writing"; the peak-bit-rate report, "Job Queue: Unable to open PBR output file" (also when the
// report would be the job's own stream, log or downmix report).
constexpr int32_t ENCODE_OUTPUT_NAMES_INPUT = 12019;
constexpr int32_t ENCODE_PBR_NAMES_INPUT = 11;
// The downmix-saturation report (<output base>.ktlhd_log.txt) would replace an input file:
// "Downmix Saturation File: Unable to open file for writing".
constexpr int32_t ENCODE_REPORT_NAMES_INPUT = 15018;

class TransactionEncode : public Transaction {
  public:
    // Parses the command and builds the operations. encodeBuilder and pbrBuilder replace the
    // built-in operations (null: built-in). Throws the long 6 when memory runs out, and passes
    // on a long thrown by a builder; what was built is released.
    explicit TransactionEncode(const TransactionData* data, OperationBuilder encodeBuilder = nullptr,
                               OperationBuilder pbrBuilder = nullptr);
    // Flushes and closes the log; a job that never started deletes the file at its log path.
    ~TransactionEncode() override;

    // Runs the operations, unless the command could not be parsed or a file it would write is
    // one of the files it reads: then the job fails at once (the parse result, or
    // ENCODE_OUTPUT_NAMES_INPUT / ENCODE_PBR_NAMES_INPUT / ENCODE_REPORT_NAMES_INPUT) and writes
    // nothing.
    int process() override;
    void processStart() override;
    void processComplete(int32_t result) override;

    // Writes the text to the log and flushes it; -1 when the text or the log is missing,
    // otherwise the result of the write.
    int logFileWrite(const char* text);
    // Message callback of the operations: writes the text (the last argument, a text pointer)
    // to the owner's log. The owner is the operation record's owner (a Transaction* of this
    // class). Always 0.
    static int opCallback(void* owner, uint64_t, int32_t code, uint64_t, uint64_t text);
    // Closes the log when open and deletes the log file: 0, or 10 when it cannot be deleted;
    // 0 at once when logging is off.
    int logFileDelete();
    // Prints "Job process time: hh:mm:ss.sss" with the job's process time.
    void writeJobProcessTime();
    // The job time text for a process time in milliseconds, computed in single precision.
    static std::string formatJobProcessTime(uint64_t ms);

    // Set by the encode operation when it ran the downmix-saturation test instead of an encode.
    void setDownmixSatTest(int on) { downmixSatTest = on; }

    // The event record in which the operations build their progress and report events.
    JobEvnt& getEvent() { return evnt; }
    // The job's event callback (null until queued): the operations send pass-through events.
    JobEvntCallback getEventCallback() const { return evntCallback; }
    const std::string& getCommand() const { return command; }
    const std::string& getOutputBase() const { return outputBase; }
    const std::string& getLogPath() const { return logPath; }
    int getLogEnable() const { return logEnable; }
    bool logIsOpen() const { return logFile != nullptr; }
    CmdParser* getParser() const { return parser; }

  private:
    void release();
    // True when the path names one of the files the command reads (the same text, or the same
    // file under another name).
    bool pathNamesInput(const std::string& path) const;
    bool logNamesInput() const { return pathNamesInput(logPath); }

    JobEvnt evnt;
    std::string command;
    std::string outputBase;
    int logEnable;
    std::string logPath;
    FILE* logFile;
    // What the completion message of a refused command adds to its error text: where in the
    // configuration the refusal was found; empty for every other ending.
    std::string refusalDetail;
    CmdParser* parser;
    OpEncodeData opEncodeData;
    OpPBRData opPBRData;
    int downmixSatTest;
};
