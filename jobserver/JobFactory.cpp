// Job ids and the job factory.
#include "jobserver/Job.h"
#include "jobserver/ErrorMsg.h"

#include <atomic>
#include <cstdio>
#include <new>

namespace {

std::atomic<uint64_t> idIdx{1};

// An encode job of a server built without the encoder: it reports its start and then fails
// with "Encoder: Function not implemented", so that the client is never left waiting.
class EncodeNotAvailable : public Transaction {
  public:
    explicit EncodeNotAvailable(const TransactionData& data) : Transaction(data.id), command(data.command) {}

    int process() override {
        markJobStartTime();
        markJobEndTime();
        processComplete(ERROR_ENCODER_UNAVAILABLE);
        return ERROR_ENCODER_UNAVAILABLE;
    }

    void processComplete(int32_t result) override {
        char head[32];
        snprintf(head, sizeof(head), "Error %5d - ", int(result));
        completionMsg = std::string(head) + getErrorMsg(result);
        printf("%s\n%s\n\n", command.c_str(), completionMsg.c_str());
    }

    static constexpr int ERROR_ENCODER_UNAVAILABLE = 8001;

  private:
    std::string command;
};

Job* buildEncodeJob(const TransactionData& data) {
    return new EncodeNotAvailable(data);
}

std::atomic<EncodeJobBuilder> encodeBuilder{buildEncodeJob};

} // namespace

uint64_t jobGetId() {
    return idIdx.load();
}

void jobIncrementId() {
    idIdx.fetch_add(1);
}

uint64_t jobTakeId() {
    return idIdx.fetch_add(1);
}

void jobSetEncodeBuilder(EncodeJobBuilder builder) {
    encodeBuilder = builder ? builder : buildEncodeJob;
}

int jobCreate(const char* text, Job*& job) {
    job = nullptr;
    if (text == nullptr || text[0] != 'E') return 4;
    TransactionData data;
    data.id = jobTakeId();
    try {
        data.command = text[1] ? text + 2 : "";
        job = encodeBuilder.load()(data);
    } catch (long e) {
        return int(e);
    } catch (int e) {
        return e;
    } catch (...) {
        return -1;
    }
    return job ? 0 : -1;
}

int jobCreateDBE(const char* text, Job*& job, uint64_t id) {
    job = nullptr;
    if (text == nullptr || text[0] != 'E') return 4;
    TransactionData data;
    data.id = id;
    try {
        data.command = text[1] ? text + 2 : "";
        job = encodeBuilder.load()(data);
    } catch (const std::bad_alloc&) {
        return 6;
    }
    return job ? 0 : 6;
}

int jobDestroy(Job*& job) {
    delete job;
    job = nullptr;
    return 1;
}
