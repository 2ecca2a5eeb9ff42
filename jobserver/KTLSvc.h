// Request services: small objects that answer one 'I' request on the asking session.
#pragma once

#include <cstdint>

// Reply sender a service is bound to: session id, type (29), reply letter, text, text length.
using SvcReplyCallback = int (*)(uint64_t sessionId, int type, int letter, const char* text, int length);

// Reply type accepted by the session's reply sender.
constexpr int SVC_REPLY_TYPE = 29;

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

// Creates the service that answers 'I' requests, or null when this server has none.
KTLSvc* ktlSvcCreate();

// Builds the request service of one 'I' request; null when it cannot.
using SvcFactory = KTLSvc* (*)();
// The factory ktlSvcCreate uses; null restores the built-in one.
void ktlSvcSetFactory(SvcFactory factory);
