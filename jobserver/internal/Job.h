// Jobs, transactions of operations, and the job factory.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class Job;
class JobQueue;
class Transaction;
class CmdParser;

// Size of the text area of a job event record: big enough for the longest 'X' event payload
// (id, error number and a completion message with the longest error text).
constexpr int JOB_EVNT_TEXT_SIZE = 256;

// The event record that jobs, the queue and the sessions exchange.
// Types 1 to 9 are queue events, 21 to 28 session events, 10 and up pass the queue mutex by.
struct JobEvnt {
    Job* job = nullptr;
    int type = 0;
    uint64_t id = 0;           // job id (types 3-7, set at 9); type 1: the new count
    Job* removedJob = nullptr; // out: the job taken out by types 3 and 4
    int result = 0;            // set by the handler
    char text[JOB_EVNT_TEXT_SIZE] = {};
};

using JobEvntCallback = int (*)(JobEvnt* evnt);

// Queue event types.
enum : int {
    QEVNT_SET_CONCURRENT = 1,
    QEVNT_ADD_JOB = 2,
    QEVNT_DELETE_JOB = 3,
    QEVNT_DELETE_JOB_REVERSE = 4,
    QEVNT_CANCEL_JOB = 5,
    QEVNT_MOVE_JOB_UP = 6,
    QEVNT_MOVE_JOB_DOWN = 7,
    QEVNT_JOB_STARTED = 8,
    QEVNT_JOB_FINISHED = 9,
    QEVNT_PASS_THROUGH = 10,
};

// Session event types.
enum : int {
    SEVNT_FOLDER = 21,   // F
    SEVNT_START = 22,    // J
    SEVNT_UP = 23,       // u
    SEVNT_DOWN = 24,     // d
    SEVNT_REMOVE = 25,   // r
    SEVNT_PROGRESS = 26, // D
    SEVNT_FINISH = 27,   // X
    SEVNT_PBR = 28,      // P
};

// Job states.
enum : int { JOB_WAITING = 0, JOB_RUNNING = 1, JOB_FINISHED = 2 };

// A queued unit of work with its own thread and 64-bit id.
class Job {
  public:
    explicit Job(uint64_t id);
    // A job still running is joined first.
    virtual ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    virtual int process() = 0;
    virtual int cancel() = 0;

    // Starts the job thread; a failure is kept as the job's error and returned.
    virtual int run();

    void markJobStartTime();
    void markJobEndTime();
    uint64_t getJobProcessTime_ms();

    uint64_t getId() const { return id; }
    int getError() const { return error; }
    void setError(int e) { error = e; }
    int getState() const { return state; }
    void setState(int s) { state = s; }
    pthread_t getThread() const { return thread; }
    bool isCanceled() const { return cancelFlag != 0; }
    const std::string& getOutputPath() const { return outputPath; }
    // Place of the job in the order of starts (1 for the first job the queue started), 0 while
    // it has not been started. Set and read by the queue under its mutex.
    uint64_t getStartSeq() const { return startSeq; }
    void setStartSeq(uint64_t seq) { startSeq = seq; }
    // True once the queue has refused the job at its start (its output is in use): such a job
    // runs nothing and never blocks another. Set and read by the queue under its mutex.
    bool isRefused() const { return refused; }
    void setRefused() { refused = true; }
    // The text of the job's 'X' event, left by the job before it reports its end.
    const std::string& getCompletionMsg() const { return completionMsg; }
    void setCompletionMsg(const std::string& msg) { completionMsg = msg; }

    // Set by the queue when the job is added.
    void setEventCallback(JobEvntCallback cb) { evntCallback = cb; }
    void setQueue(JobQueue* q) { queue = q; }
    JobQueue* getQueue() const { return queue; }

    // Thread entry: event 8, process, event 9. The job may be destroyed inside event 9.
    static void* jobThread(void* job);

  protected:
    JobEvntCallback evntCallback;
    uint64_t id;
    std::atomic<int> error;
    pthread_t thread;
    std::atomic<int> cancelFlag;
    JobQueue* queue;
    std::atomic<int> state;
    timeval startTime;
    timeval endTime;
    uint64_t processTime;
    std::string outputPath;
    std::string completionMsg;
    uint64_t startSeq;
    bool refused;
};

using OpMsgCallback = int (*)(void* owner, uint64_t, int32_t code, uint64_t, uint64_t text);

// One step of a transaction. All results are 0 for success or an error number.
class Operation {
  public:
    virtual ~Operation() = default;
    virtual int initialize() = 0;
    virtual int uninitialize() = 0;
    virtual int process(void*& context) = 0;
    virtual int cancel() = 0;
    virtual int revert() = 0;
};

// The record an operation is built from.
struct OperationData {
    Transaction* owner = nullptr;
    OpMsgCallback msgCallback = nullptr;
    CmdParser* parser = nullptr;
    Operation* op = nullptr;
};

// The record a transaction is built from.
struct TransactionData {
    uint64_t id = 0;
    std::string command;
};

// A job made of an ordered list of operations: initialised and processed in order, reverted
// and uninitialised in reverse order. Owns its operations.
class Transaction : public Job {
  public:
    explicit Transaction(uint64_t id);
    ~Transaction() override;

    int process() override;
    int cancel() override;

    virtual void processStart() {}
    virtual void processComplete(int32_t result) { (void)result; }

    // Appends an operation; the transaction owns it from now on.
    void addOperation(Operation* op) { operations.push_back(op); }
    size_t operationCount() const { return operations.size(); }

  protected:
    std::vector<Operation*> operations;
    size_t current;
};

// Job ids: one process-wide counter starting at 1.
uint64_t jobGetId();
void jobIncrementId();
// Reads the counter and advances it in one atomic step.
uint64_t jobTakeId();

// Builds the job of one encode command ("E <command>"). 4 unless text starts with 'E'; takes
// the next id (also when the rest fails). 0 with the job, the long that building throws, or -1.
int jobCreate(const char* text, Job*& job);
// As jobCreate with a given id (folder runs); 6 when memory runs out; other exceptions pass.
int jobCreateDBE(const char* text, Job*& job, uint64_t id);
// Deletes a job (null is allowed) and clears the pointer; returns 1.
int jobDestroy(Job*& job);

// Builds the job that runs one encode command; throws a long when it cannot.
using EncodeJobBuilder = Job* (*)(const TransactionData& data);
// The builder that jobCreate and jobCreateDBE use; null restores the built-in one.
void jobSetEncodeBuilder(EncodeJobBuilder builder);
