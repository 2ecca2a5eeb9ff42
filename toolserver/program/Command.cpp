/*
 * Holds what the tool commands share: cutting quoted parameters out of a request, forming the
 * reply prefix, sending through the callback and keeping an error text. The text has its own lock
 * because a job thread can write it and later read it back for the closing reply.
 */
#include "toolserver/internal/program/Command.h"
#include "toolserver/ToolReport.h"

#include <unistd.h>

#include <cstdio>

Command::Command(int letter) : cmdCode(letter) {}

Command::~Command() = default;

std::string Command::getErrString() {
    std::lock_guard<std::mutex> hold(errLock);
    return errString;
}

void Command::setErrString(std::string text) {
    std::lock_guard<std::mutex> hold(errLock);
    errString = std::move(text);
}

// Each parameter is the text between a pair of quotes; whatever lies outside the pairs is skipped.
// For T "a" "b" the result is a and b, firstQuote is 2 and endPos is 9, just past the last quote.
// Without quotes firstQuote is ~0 and endPos 1. An unmatched quote sets endPos to 0 but keeps the
// pairs found before it.
std::vector<std::string> Command::parseParameters(std::string text, unsigned long& firstQuote,
                                                  unsigned long& endPos) {
    std::vector<std::string> params;
    const size_t first = text.find('"');
    firstQuote = first == std::string::npos ? ~0ul : static_cast<unsigned long>(first);
    endPos = 1;
    size_t pos = 0;
    for (;;) {
        const size_t open = text.find('"', pos);
        if (open == std::string::npos) break;
        const size_t close = text.find('"', open + 1);
        if (close == std::string::npos) {
            ToolReport().Say("unmatched quote");
            ToolReport().Flush();
            endPos = 0;
            break;
        }
        params.push_back(text.substr(open + 1, close - open - 1));
        pos = close + 1;
        endPos = static_cast<unsigned long>(pos);
    }
    return params;
}

std::string Command::convertIntToString2(int n) {
    return std::to_string(n);
}

void Command::sendTo(void* handle, const std::string& text) const {
    if (sendMsgCallback != nullptr) sendMsgCallback(handle, text);
}

std::string Command::replyPrefix() const {
    return std::string("T ") + char(cmdCode) + " ";
}

// Blocks the calling thread for the second between the two replies.
void Command::sendFailureAndEnd(void* handle, const std::string& text) const {
    sendTo(handle, replyPrefix() + "C 1 " + text);
    pauseSeconds(1);
    sendTo(handle, replyPrefix() + "E");
}

void pauseSeconds(int seconds) {
    if (seconds > 0) sleep(static_cast<unsigned>(seconds));
}
