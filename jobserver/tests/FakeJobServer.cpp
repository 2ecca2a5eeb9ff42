// The job server with jobs of controllable length in place of encodes (see FakeJobs.h), and
// a request service that echoes its request.
#include "jobserver/internal/EncServer.h"
#include "jobserver/internal/KTLSvc.h"
#include "jobserver/tests/FakeJobs.h"

#include <string>

namespace {

// Answers 'A' and 'T' with the request text after the sub-letter and its blank; a request
// "A -" gets the letter alone. Other letters: 81, no reply.
class EchoService : public KTLSvc {
  public:
    int open(void*) override { return 0; }
    int close() override { return 0; }
    int process(int letter, int, char* text, int length) override {
        if (letter != 'A' && letter != 'T') return 81;
        std::string req(text, size_t(length > 0 ? length : 0));
        std::string answer = req.size() > 2 ? req.substr(2) : "";
        if (answer == "-") answer.clear();
        msgFn(SVC_REPLY_TYPE, letter, answer.c_str());
        return 0;
    }
};

KTLSvc* echoService() {
    return new EchoService;
}

} // namespace

int main(int argc, char** argv) {
    jobSetEncodeBuilder(ktltest::buildFakeJob);
    ktlSvcSetFactory(echoService);
    return encserverMain(argc, argv);
}
