#include "jobserver/KTLSvc.h"

#include <cstring>

int KTLSvc::msgFn(int type, int letter, const char* text)
{
    if (replyCb == nullptr)
        return -1;
    return replyCb(boundId, type, letter, text, text ? int(strlen(text)) : 0);
}

// The file-information service needs the audio file input module; until it is part of the
// server, 'I' requests find no service and get no reply.
KTLSvc* ktlSvcCreate()
{
    return nullptr;
}
