// The 13 tool commands, one class per letter, each overriding process only.
//
// Job commands (A, J, N, P, R, S, T) send their start reply, pause, and build their job from
// the parameters; the dispatcher hands it to the job slot, whose thread sends the closing
// replies. A job command whose parameters are too few, or whose job kind this server cannot
// build, closes at once with "C 1 " and the text, then the end reply. Queries (C, E, F, I, K)
// answer on the receive thread. Z is taken by the dispatcher itself.
#pragma once

#include "toolserver/internal/program/Command.h"

#include <string>
#include <vector>

// Base of the job commands: the sequence every one of them follows.
class JobAction : public Command {
  public:
    JobAction(int letter, size_t minParams, int startPause)
        : Command(letter), minParams(minParams), startPause(startPause) {}
    void process(std::string payload, char* request, int length) override;

  protected:
    // The job for the parameters (at least minParams of them), or null with the text naming
    // what is missing.
    virtual ToolJob* buildJob(const std::vector<std::string>& params, std::string& missing) = 0;

  private:
    size_t minParams;
    int startPause; // seconds between the start reply and the job
};

// The file jobs, built in one place (FileJobs.h).
class FileJobAction : public JobAction {
  public:
    using JobAction::JobAction;

  protected:
    ToolJob* buildJob(const std::vector<std::string>& params, std::string& missing) override;
};

class AppendAction : public FileJobAction {
  public:
    AppendAction() : FileJobAction('A', 7, 2) {}
};
class JoinAction : public FileJobAction {
  public:
    JoinAction() : FileJobAction('J', 3, 2) {}
};
class SilenceAction : public FileJobAction {
  public:
    SilenceAction() : FileJobAction('N', 5, 2) {}
};
class RestripeAction : public FileJobAction {
  public:
    RestripeAction() : FileJobAction('R', 3, 2) {}
};
class SplitAction : public FileJobAction {
  public:
    SplitAction() : FileJobAction('S', 4, 2) {}
};
class TrimAction : public FileJobAction {
  public:
    TrimAction() : FileJobAction('T', 4, 2) {}
};

// P: the peak-bit-rate analysis of an encoded file into a report file.
class PBRAction : public JobAction {
  public:
    PBRAction() : JobAction('P', 2, 1) {}

  protected:
    ToolJob* buildJob(const std::vector<std::string>& params, std::string& missing) override;
};

// C: "Z " and the file's timecode range, or "Z E".
class GetTimecodeAction : public Command {
  public:
    GetTimecodeAction() : Command('C') {}
    void process(std::string payload, char* request, int length) override;
};

// E: "Z D " and the end timecode after adding lead, trail and a new start; "Z E " and an
// error; "Z E" when the file does not open.
class GetNewEndTCAction : public Command {
  public:
    GetNewEndTCAction() : Command('E') {}
    void process(std::string payload, char* request, int length) override;
};

// F: the file's start timecode and rate, through the restripe job's metadata query.
class GetMetadataAction : public Command {
  public:
    GetMetadataAction() : Command('F') {}
    void process(std::string payload, char* request, int length) override;
};

// I: "I File Information for <file>:\n\n" and the report, as one reply.
class GetFileInfoAction : public Command {
  public:
    GetFileInfoAction() : Command('I') {}
    void process(std::string payload, char* request, int length) override;
};

// K: does the output of a planned job fit its volume.
class CheckSpaceAction : public Command {
  public:
    CheckSpaceAction() : Command('K') {}
    void process(std::string payload, char* request, int length) override;
};

// Z: the dispatcher cancels the running job; this does nothing.
class CancelJobAction : public Command {
  public:
    CancelJobAction() : Command('Z') {}
    void process(std::string, char*, int) override {}
};

// Reply texts the server sends: the largest reply a length field can count, and the text that
// replaces a file information report too long for it.
inline constexpr size_t kMaxReplyBytes = 9999;
inline constexpr const char* kReportTooLong = "STRING BUFFER EXCEEDED\n";
