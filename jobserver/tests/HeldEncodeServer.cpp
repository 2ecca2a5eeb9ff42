// The job server with one difference for tests: an encode whose first input file's name begins
// with "held" stops once it has opened its output and waits there until it is cancelled, after
// printing "encode <id> held". A cancel therefore always finds it under way, however fast the
// encoder is. Every other encode runs exactly as in encserver.
#include "jobserver/internal/CmdParser.h"
#include "jobserver/internal/EncServer.h"
#include "jobserver/internal/OpEncode.h"
#include "jobserver/internal/TransactionEncode.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

bool isHeldInput(const CmdParser* parser) {
    if (parser == nullptr || parser->inputFiles.empty()) return false;
    const std::string& path = parser->inputFiles.front();
    const size_t slash = path.rfind('/');
    return path.compare(slash == std::string::npos ? 0 : slash + 1, 4, "held") == 0;
}

class HeldEncode : public OpEncode {
  public:
    explicit HeldEncode(OperationData* data)
        : OpEncode(data), held(isHeldInput(data->parser)), id(data->owner ? data->owner->getId() : 0) {}

    int initialize() override {
        const int rc = OpEncode::initialize();
        if (rc != 0 || !held) return rc;
        printf("encode %llu held\n", static_cast<unsigned long long>(id));
        std::unique_lock<std::mutex> hold(lock);
        released.wait(hold, [this] { return cancelled; });
        return rc;
    }

    // The encode is cancelled first, so that once released it stops before its first block.
    int cancel() override {
        const int rc = OpEncode::cancel();
        {
            std::lock_guard<std::mutex> hold(lock);
            cancelled = true;
        }
        released.notify_all();
        return rc;
    }

  private:
    const bool held;
    const uint64_t id;
    std::mutex lock;
    std::condition_variable released;
    bool cancelled = false;
};

Operation* buildHeldEncode(OperationData* data) {
    return new HeldEncode(data);
}

Job* buildEncodeJob(const TransactionData& data) {
    return new TransactionEncode(&data, buildHeldEncode);
}

} // namespace

int main(int argc, char** argv) {
    jobSetEncodeBuilder(buildEncodeJob);
    return encserverMain(argc, argv);
}
