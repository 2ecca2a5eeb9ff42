// The encode operation: the first operation of every encode transaction.
//
// initialize builds the encode's module graph from the parsed command: audio file input, then
// the automation scaling module (-a) and the branch-point module (-y) when asked for, the
// encoder module, and the encoded-file output (or, when the configuration asks for the
// downmix-saturation test, the saturation report), joined by a PCM bus and an encoded bus.
// process runs the graph on the job thread while a progress thread sends a 'D' event (event 26)
// whenever the percentage or the time-left text changes, checked once a second and woken at
// once when the run ends; it then finishes the output, writes the "MD5: " line to the log and
// hands the encode's peak-bit-rate figures to the report operation after it. cancel stops the
// run after the block under way; revert deletes what the output module wrote. Inputs that hold
// no samples are refused (19) before any output is opened; when one input file fails (to open,
// or to deliver the samples its header declares), the log names it before the error.
//
// Errors: the graph's modules return or throw their error numbers (KtlError), the job server
// uses long; both are the same numbers and come back from here as the int result. The operation
// owns its buses, modules and progress thread; the parser and the transaction are borrowed.
#pragma once

#include "jobserver/internal/Job.h"
#include "jobserver/internal/OpPBR.h"

#include "graph/KtlAudioBus.h"
#include "graph/KtlAudioFileIn.h"
#include "graph/KtlGraph.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class TransactionEncode;
class KtlHDEncoder;
class KtlEncFileOut;
class KtlDownmixSatFile;

// Results of the operation's own checks (job server numbers).
enum : int {
    OPENC_CANCELED = 1,          // "Job canceled"
    OPENC_INPUT_CHANNELS = 2,    // "Insufficient input channels provided"
    OPENC_BUS_ALLOC = 3,         // "Audio bus allocation"
    OPENC_AAF_TOO_SHORT = 9,     // the encode is too short for the static attenuation's fades
    OPENC_INPUT_BITDEPTH = 15,   // "Input file bitdepth does not match config file"
    OPENC_INPUT_SAMPLERATE = 16, // "Input file samplerate does not match config file"
    OPENC_NO_SAMPLES = 19,       // "No input samples to encode"
};

class OpEncode : public Operation {
  public:
    // Takes owner, callback and parser from the record and stores itself in its op.
    explicit OpEncode(OperationData* data);
    ~OpEncode() override;

    int initialize() override;
    int uninitialize() override;
    // context: set to the encode's PBRFigures after a successful encode (null in the test).
    int process(void*& context) override;
    int cancel() override;
    int revert() override;

    // Writes "\nMD5: <text>\n\n" to the owner's log.
    int writeMD5();
    // The graph's message callback: relays a module message to the transaction's log.
    static int graphCallback(void* owner, uint64_t a, int32_t code, uint64_t b, uint64_t text);

    // The progress text of one check: "%3lu%%, <time left>" for `delivered` of `total` samples
    // after `elapsed` seconds (elapsed counts from 1). While nothing can be estimated (0 %, or
    // nothing to encode) the time left reads "estimating time left".
    static std::string progressText(uint64_t delivered, uint64_t total, uint32_t elapsed, unsigned& percent);
    // "%u hr %u min left", "%u min left" or "under 1 min" for a number of seconds (a remainder
    // above 30 seconds counts as a minute).
    static std::string timeLeftText(uint32_t seconds);

    bool isTestRun() const { return testFlag != 0; }

  private:
    int setupAudioFileInput();
    int setupAAFFile();
    int setupBranchPt();
    int setupEncoder();
    int setupEncFileOutput();
    int setupDownmixSatFile();
    int setupBuses();
    // Creates a module through the factory and appends it to the graph.
    int createModule(uint32_t id, KtlModule*& slot, KtlModuleData* init);
    // The text goes to the log through the graph callback.
    void logText(const char* text);
    // Names the input file at fault in the log, beside the error that follows; nothing for an
    // empty path.
    void logInputFault(const std::string& path);

    static void* progressThread(void* op);
    void runProgress();
    void sendProgress(const char* text);

    class Figures;

    int result;
    std::atomic<int> cancelFlag;
    TransactionEncode* owner;
    OpMsgCallback msgCallback;
    KtlGraph graph;
    CmdParser* parser;
    KtlAudioFileIn* fileIn;
    KtlModule* aafFile;
    KtlModule* branchPt;
    KtlHDEncoder* encoder;
    KtlEncFileOut* fileOut;
    KtlDownmixSatFile* dmixSatFile;
    KtlAudioBus* pcmBus;
    KtlAudioBus* encodedBus;
    int testFlag;
    uint32_t encChannelCnt;
    uint32_t encFrameSize;
    uint32_t encodedBusFrameSize;
    KtlAudioFileInSettings inputSettings;
    std::unique_ptr<Figures> figures;

    pthread_t progress;
    bool progressStarted;
    // The running flag and the condition the progress thread waits on between its checks.
    std::mutex runLock;
    std::condition_variable runEnded;
    bool running;
};
