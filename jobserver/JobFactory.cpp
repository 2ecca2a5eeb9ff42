// Job ids and the job factory.
#include "jobserver/internal/Job.h"
#include "jobserver/internal/TransactionEncode.h"

#include <atomic>
#include <cstdio>
#include <new>

namespace {

std::atomic<uint64_t> idIdx{1};

// The job of one encode command: an encode transaction (it parses the command and fails at
// once, with the parser's result, when the command cannot be encoded as given).
Job* buildEncodeJob(const TransactionData& data) {
    return new TransactionEncode(&data);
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
