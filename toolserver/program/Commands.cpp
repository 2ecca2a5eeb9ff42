/*
 * Carries out the tool requests on the thread that received them. Job commands check their
 * parameters, build a job and leave it in cmdJob for the dispatcher to collect; queries work out
 * their answer and send it at once. Both kinds take their parameters from the quoted parts of the
 * payload and return without a reply when there are none. The pauses hold up the calling thread.
 */
#include "toolserver/internal/program/Commands.h"

#include "toolserver/internal/FileTools.h"
#include "toolserver/internal/ToolErrors.h"
#include "toolserver/internal/program/FileJobs.h"
#include "toolserver/internal/program/KTLHD_PBR.h"

namespace {

// The parameters of a request; empty when it has none (the command then does nothing).
std::vector<std::string> parametersOf(const std::string& payload) {
    unsigned long firstQuote = 0, endPos = 0;
    return Command::parseParameters(payload, firstQuote, endPos);
}

// Parameters a job command needs for the letter (A: the two-file form).
size_t jobParameters(char letter) {
    // Zero tells CheckSpaceAction that the letter has no space check. R gives zero too, although
    // it is a job letter.
    switch (letter) {
    case 'A':
        return 7;
    case 'J':
        return 3;
    case 'N':
        return 5;
    case 'S':
    case 'T':
        return 4;
    default:
        return 0;
    }
}

} // namespace

void JobAction::process(std::string payload, char*, int) {
    const std::vector<std::string> params = parametersOf(payload);
    if (params.empty()) return;
    // One copy of the handle serves the start reply, any failure and the job itself, so they all
    // go to the same connection.
    void* handle = sendMsgCallbackHandle;
    sendTo(handle, replyPrefix() + "S");
    pauseSeconds(startPause);
    // This count is what lets the buildJob overrides index params without checking it again.
    if (params.size() < minParams) {
        sendFailureAndEnd(handle, kMissingParameters);
        return;
    }
    std::string missing;
    ToolJob* job = buildJob(params, missing);
    if (job == nullptr) {
        sendFailureAndEnd(handle, missing);
        return;
    }
    // The job thread needs the owner for the reply letter and the error text, and the handle for
    // the destination, so both are set before the job is published in cmdJob.
    job->owner = this;
    job->replyHandle = handle;
    // The exchange hands over the new job and deletes one still waiting there, so an uncollected
    // job does not leak.
    delete cmdJob.exchange(job);
}

ToolJob* FileJobAction::buildJob(const std::vector<std::string>& params, std::string& missing) {
    return buildFileJob(char(cmdCode), params, missing);
}

ToolJob* PBRAction::buildJob(const std::vector<std::string>& params, std::string&) {
    return new KTLHD_PBR(params[0], params[1]);
}

void GetTimecodeAction::process(std::string payload, char*, int) {
    const std::vector<std::string> params = parametersOf(payload);
    if (params.empty()) return;
    if (CheckForKTLHDHeader(params[0]) != 0)
        send("Z E");
    else
        send("Z " + GetTimecodeRange(params[0], false));
    pauseSeconds(2);
}

void GetNewEndTCAction::process(std::string payload, char*, int) {
    const std::vector<std::string> params = parametersOf(payload);
    if (params.empty()) return;
    if (CheckForKTLHDHeader(params[0]) != 0) {
        send("Z E");
    } else if (params.size() < 4) {
        send(std::string("Z E ") + kMissingParameters);
    } else {
        std::string end;
        const int code = GetSilenceRangeTime2(params[0], params[1], params[2], params[3], end);
        // Eleven characters hold one timecode such as 01:00:00:00; anything after it is cut off.
        send(code != 0 ? "Z E " + GetInterfaceMessage(code) : "Z D " + end.substr(0, 11));
    }
    pauseSeconds(2);
}

void GetMetadataAction::process(std::string payload, char*, int) {
    const std::vector<std::string> params = parametersOf(payload);
    if (params.empty()) return;
    void* handle = sendMsgCallbackHandle;
    if (CheckForKTLHDHeader(params[0]) != 0) {
        sendTo(handle, "T F X \"Could not open file!\"");
        pauseSeconds(2);
        return;
    }
    std::string text, missing;
    const int code = queryRestripeMetadata(params[0], text, missing);
    if (code < 0) {
        sendTo(handle, replyPrefix() + "S");
        sendFailureAndEnd(handle, missing);
        return;
    }
    sendTo(handle, code != 0 ? "T F X " + GetInterfaceMessage(code) : "T F E " + text);
    pauseSeconds(2);
}

void GetFileInfoAction::process(std::string payload, char*, int) {
    const std::vector<std::string> params = parametersOf(payload);
    if (params.empty()) return;
    const std::string head = "I File Information for " + params[0] + ":\n\n";
    std::string report;
    // On an error code the message takes the place of the report, under the same heading.
    if (const int code = GetProperties2(params[0], report)) report = GetInterfaceMessage(code);
    // A reply's length field counts at most 9999 bytes: a longer report is replaced whole.
    if (head.size() + report.size() > kMaxReplyBytes) report = kReportTooLong;
    send(head + report);
    pauseSeconds(2);
}

void CheckSpaceAction::process(std::string payload, char*, int) {
    const std::vector<std::string> params = parametersOf(payload);
    if (params.empty()) return;
    void* handle = sendMsgCallbackHandle;
    // The reply repeats the first five characters of the request. With a payload that begins T K
    // S, op is S and a fitting job is answered T K S E 1. A shorter payload gives op zero and
    // takes the branch for letters without a check.
    const std::string five = payload.substr(0, 5);
    const char op = payload.size() > 4 ? payload[4] : '\0';
    const size_t needed = jobParameters(op);
    if (needed == 0) {
        sendTo(handle, five + " E 1");
        return;
    }
    if (params.size() < needed) {
        sendTo(handle, five + " X " + kMissingParameters);
        pauseSeconds(2);
        return;
    }
    std::string missing;
    // This job is built only to be asked for its estimate. It is never started or put in the slot,
    // so it is deleted here.
    ToolJob* job = buildFileJob(op, params, missing);
    if (job == nullptr) {
        sendTo(handle, replyPrefix() + "S");
        sendFailureAndEnd(handle, missing);
        return;
    }
    const int fit = job->CheckFit();
    delete job;
    // The digit after E is 1 for enough space and 0 for too little; any other code means no
    // estimate could be made and goes out as X with its message.
    if (fit == 0)
        sendTo(handle, five + " E 1");
    else if (fit == kToolOutOfSpace)
        sendTo(handle, five + " E 0");
    else
        sendTo(handle, five + " X " + GetInterfaceMessage(fit));
    pauseSeconds(2);
}
