// The tool server's commands: one object per command letter, each reading its parameters from
// the request text, sending its immediate replies through the server's reply function and, for
// the job commands, building the job that the job slot then runs.
//
// A command object lives for the whole run and is shared by the receive threads of every
// connection: the reply handle is passed into each request (it is also kept as the latest
// handle, for the job built by the request), the job under construction is handed over to the
// dispatcher at once (takeJob), and the error text a job leaves is guarded by a lock. Nothing
// here throws to the caller.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class ToolJob;

// The reply function: sends one reply text to the connection named by the handle.
using SendMsgFn = void (*)(void* handle, std::string text);

class Command {
  public:
    explicit Command(int letter);
    virtual ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Runs one request. payload: the whole request text ("T", a blank, the letter, ...);
    // request and length (the text from the letter on, and the payload length less 2) are
    // passed through as the dispatcher has them.
    virtual void process(std::string payload, char* request, int length) = 0;

    void setSendMsgCallback(SendMsgFn fn) { sendMsgCallback = fn; }
    void setSendMsgCallbackHandle(void* handle) { sendMsgCallbackHandle = handle; }
    std::string getErrString();
    void setErrString(std::string text);
    int getCmdCode() const { return cmdCode; }
    // Held by the dispatcher from setting the reply handle to taking the job, so that two
    // connections' requests of one letter do not mix their handles.
    std::mutex& requestLock() { return requestMutex; }

    // The texts between pairs of double quotes, in order. firstQuote: position of the first
    // quote, or all ones when there is none; endPos: position after the last closing quote,
    // 1 without quotes, 0 after an unmatched quote ("unmatched quote" is then printed and the
    // parameters before it are kept).
    static std::vector<std::string> parseParameters(std::string text, unsigned long& firstQuote,
                                                    unsigned long& endPos);
    // The decimal text of n.
    static std::string convertIntToString2(int n);

    // The job the latest request built, handed over once (null when none).
    ToolJob* takeJob() { return cmdJob.exchange(nullptr); }
    // Sends a reply to the handle through the reply function (nothing without one).
    void sendTo(void* handle, const std::string& text) const;
    // Sends a reply to the handle of the latest request.
    void send(const std::string& text) const { sendTo(sendMsgCallbackHandle, text); }
    // "T", a blank, the letter and a blank: the start of every job reply of this command.
    std::string replyPrefix() const;
    // The closing pair of a job that failed before it ran: failure text after "C 1 ", a
    // second's pause, the end reply.
    void sendFailureAndEnd(void* handle, const std::string& text) const;

  protected:
    std::atomic<ToolJob*> cmdJob{nullptr}; // the job built by the latest request, until taken
    int cmdCode;                           // the letter as its character code ('A' = 65)
    void* sendMsgCallbackHandle = nullptr; // connection of the latest request
    SendMsgFn sendMsgCallback = nullptr;

  private:
    std::mutex requestMutex;
    std::mutex errLock;
    std::string errString; // text a job leaves for its failure reply; never cleared
};

// Sleeps the protocol's pauses (whole seconds), which clients rely on between replies.
void pauseSeconds(int seconds);

// The texts of the refusals the server makes itself.
inline constexpr const char* kMissingParameters = "Error: missing parameters.";
inline constexpr const char* kAnotherJobRunning = "Error: another job is running.";
inline constexpr const char* kJobThreadFailed = "Error: the job thread could not be started.";
