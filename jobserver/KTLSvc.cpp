#include "jobserver/KTLSvc.h"

#include <atomic>
#include <cstring>

int KTLSvc::msgFn(int type, int letter, const char* text) {
    if (replyCb == nullptr) return -1;
    return replyCb(boundId, type, letter, text, text ? int(strlen(text)) : 0);
}

namespace {

// The file-information service needs the audio file input module; until it is part of the
// server, 'I' requests find no service and get no reply.
KTLSvc* builtinService() {
    return nullptr;
}

std::atomic<SvcFactory> svcFactory{builtinService};

} // namespace

KTLSvc* ktlSvcCreate() {
    return svcFactory.load()();
}

void ktlSvcSetFactory(SvcFactory factory) {
    svcFactory = factory ? factory : builtinService;
}
