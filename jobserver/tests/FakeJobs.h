// Jobs of controllable length that stand in for encodes in the queue and server tests.
#pragma once

#include "jobserver/internal/ErrorMsg.h"
#include "jobserver/internal/Job.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

namespace ktltest {

// Works for a given time in small steps; a cancel ends it early with result 1. On success it
// appends "job <id>" to its output file, when it has one.
class TimedOperation : public Operation {
  public:
    TimedOperation(uint64_t id_, int ms_, std::string out_) : id(id_), ms(ms_), out(std::move(out_)) {}
    int initialize() override { return 0; }
    int uninitialize() override { return 0; }
    int process(void*& context) override {
        (void)context;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (cancelled) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (cancelled) return 1;
        if (!out.empty()) {
            FILE* f = fopen(out.c_str(), "a");
            if (!f) return 12019;
            fprintf(f, "job %llu\n", static_cast<unsigned long long>(id));
            fclose(f);
        }
        return 0;
    }
    int cancel() override {
        cancelled = true;
        return 0;
    }
    int revert() override { return 0; }

  private:
    uint64_t id;
    int ms;
    std::string out;
    std::atomic<bool> cancelled{false};
};

// The job of the command "<milliseconds> [<output path>] [nothread]": one timed operation.
// "nothread" makes the job's thread fail to start.
class FakeJob : public Transaction {
  public:
    explicit FakeJob(const TransactionData& data) : Transaction(data.id) {
        std::istringstream in(data.command);
        int ms = 0;
        in >> ms;
        std::string word;
        std::string out;
        while (in >> word) {
            if (word == "nothread")
                noThread = true;
            else
                out = word;
        }
        outputPath = out;
        addOperation(new TimedOperation(data.id, ms, out));
    }

    ~FakeJob() override { printf("job %llu released\n", static_cast<unsigned long long>(id)); }

    int run() override {
        if (noThread) {
            error = EAGAIN;
            return EAGAIN;
        }
        return Job::run();
    }

    void processComplete(int32_t result) override {
        if (result == 0) {
            completionMsg = "Encode completed successfully.";
        } else {
            char head[32];
            snprintf(head, sizeof(head), "Error %5d - ", int(result));
            completionMsg = head + getErrorMsg(result);
        }
        printf("job %llu complete %d\n", static_cast<unsigned long long>(id), int(result));
    }

  private:
    bool noThread = false;
};

inline Job* buildFakeJob(const TransactionData& data) {
    return new FakeJob(data);
}

} // namespace ktltest
