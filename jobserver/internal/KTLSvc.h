// Request services: small objects that answer one 'I' request on the asking session.
//
// A session creates a service for one request, binds it to its reply sender, runs it and
// deletes it, all on its receive thread. KTLSvcAudioFileInfo answers 'A' (format, length and
// time reference of one audio file) and 'T' (start and end timecode of the input of an encode
// command). A request that fails is answered with the reply letter alone; nothing a client
// sends ends the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class KtlAudioFileInSettings;

// Reply sender a service is bound to: session id, type (29), reply letter, text, text length.
using SvcReplyCallback = int (*)(uint64_t sessionId, int type, int letter, const char* text, int length);

// Reply type accepted by the session's reply sender.
constexpr int SVC_REPLY_TYPE = 29;

// Results of a request (never sent to the client).
enum : int {
    SVC_NOT_CREATED = 80,       // the service cannot be created
    SVC_UNKNOWN_REQUEST = 81,   // a letter other than A and T
    SVC_NO_FILE_MODULE = 82,    // the audio file input module cannot be created
    SVC_NO_PARSER = 40,         // the command parser cannot be created
    SVC_REQUEST_TOO_LONG = 83,  // the request text does not fit the request area
    SVC_REQUEST_TOO_SHORT = 84, // an 'A' request too short to hold a path
};

class KTLSvc {
  public:
    KTLSvc() = default;
    virtual ~KTLSvc() = default;
    KTLSvc(const KTLSvc&) = delete;
    KTLSvc& operator=(const KTLSvc&) = delete;

    virtual int open(void* data) = 0;
    virtual int close() = 0;
    // letter: the request's sub-letter; text: the request from its sub-letter on.
    virtual int process(int letter, int reserved, char* text, int length) = 0;

    void bind(uint64_t sessionId, SvcReplyCallback cb) {
        boundId = sessionId;
        replyCb = cb;
    }
    int unbind() {
        boundId = 0;
        replyCb = nullptr;
        return 0;
    }

  protected:
    // Sends a reply through the bound callback (nothing when unbound).
    int msgFn(int type, int letter, const char* text);

  private:
    uint64_t boundId = 0;
    SvcReplyCallback replyCb = nullptr;
};

// Answers 'A' and 'T' requests from the audio file input module.
class KTLSvcAudioFileInfo : public KTLSvc {
  public:
    // Bytes of the request area: the request text and its terminating zero.
    static constexpr int REQUEST_AREA_SIZE = 2560;

    KTLSvcAudioFileInfo() = default;
    int open(void*) override { return 0; }
    int close() override { return 0; }
    // Copies the request into the request area, answers 'A' or 'T' (also on failure, then with
    // the letter alone) and returns the request's result; 81 and no reply for other letters.
    int process(int letter, int reserved, char* text, int length) override;

    // Leave the answer in the reply text; on failure the reply text is empty.
    int getFileInformation();
    int getTCInformation();

    const std::string& getReply() const { return reply; }

  private:
    std::string request; // the request text (at most REQUEST_AREA_SIZE - 1 bytes)
    std::string reply;   // the reply text after the letter and its blank
};

// Opens the files with an audio file input module of their own (all other settings at their
// defaults), reads its settings and releases it: 0, 82 when the module cannot be made, the
// module's "File type unsupported" for a path that is no regular file (a pipe or a device is
// never opened), or the module's error number.
int readAudioFileSettings(const std::vector<std::string>& paths, KtlAudioFileInSettings& settings);

// Creates the service that answers 'I' requests, or null when it cannot be made.
KTLSvc* ktlSvcCreate();

// Builds the request service of one 'I' request; null when it cannot.
using SvcFactory = KTLSvc* (*)();
// The factory ktlSvcCreate uses; null restores the built-in one.
void ktlSvcSetFactory(SvcFactory factory);
