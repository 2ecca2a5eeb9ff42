/*
 * Runs one encode as a graph of modules: audio file input, optional AAF and branch point modules,
 * the encoder and a file writer at the end. initialize() builds them in that order, because later
 * steps use the input settings and the encoder's frame sizes, and then joins input, encoder and
 * writer with a PCM bus and an encoded bus. process() runs the graph on the calling thread while a
 * second thread reports progress, and hands the bit-rate figures on through its context argument.
 * Those figures and the modules last until uninitialize().
 */
#include "jobserver/internal/OpEncode.h"

#include "jobserver/internal/CmdParser.h"
#include "serverlib/FileUtil.h"
#include "jobserver/internal/TransactionEncode.h"

#include "encoder/KTLEnc.h"
#include "graph/KtlAAFFile.h"
#include "graph/KtlBranchPt.h"
#include "graph/KtlDownmixSatFile.h"
#include "graph/KtlEncFileOut.h"
#include "graph/KtlHDEncoder.h"
#include "graph/ModuleFactory.h"
#include "jobserver/JobReport.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <new>

namespace {

// Data type of the PCM bus for an input bit depth.
uint32_t pcmDataType(uint32_t bits) {
    switch (bits) {
    case 16:
        return KTL_DATA_PCM16;
    case 24:
        return KTL_DATA_PCM24;
    case 8:
        return KTL_DATA_PCM8;
    default:
        return KTL_DATA_OTHER;
    }
}

// A double truncated to an unsigned count, limited to 0..4294967295.
uint32_t truncSeconds(double v) {
    // Written as a negated comparison so that NaN, which compares false with everything, also
    // gives 0.
    if (!(v > 0.0)) return 0;
    // Limited before the cast, because converting a double outside the target's range is undefined
    // behaviour.
    if (v >= 4294967295.0) return UINT_MAX;
    return uint32_t(v);
}

} // namespace

// The finished encode's peak-bit-rate figures, read from the encoder module's handle.
class OpEncode::Figures : public PBRFigures {
  public:
    // The module is borrowed, not owned: the figures must be gone before the encoder module is
    // destroyed.
    explicit Figures(KtlHDEncoder* m) : module(m) {}
    bool getPBR(int& peak, int& average) override {
        return KTLEnc_GetPBR(module->getEncoder(), &peak, &average);
    }
    int getPBRByTimeInterval(int startMs, int endMs) override {
        return KTLEnc_GetPBRByTimeInterval(module->getEncoder(), startMs, endMs);
    }
    int getTotalEncodeTime() override { return KTLEnc_GetTotalEncodeTime(module->getEncoder()); }
    uint32_t getInputFrameSize() const override { return module->getInputFrameSize(); }

  private:
    KtlHDEncoder* module;
};

// Registers itself in data->op, which is how the creator gets the object. With null data the
// parser stays null and initialize() refuses to run.
OpEncode::OpEncode(OperationData* data)
    : result(0), cancelFlag(0), owner(nullptr), msgCallback(nullptr), parser(nullptr), fileIn(nullptr),
      aafFile(nullptr), branchPt(nullptr), encoder(nullptr), fileOut(nullptr), dmixSatFile(nullptr),
      pcmBus(nullptr), encodedBus(nullptr), testFlag(0), encChannelCnt(0), encFrameSize(0),
      encodedBusFrameSize(0), progress(), progressStarted(false), running(true) {
    if (data != nullptr) {
        owner = static_cast<TransactionEncode*>(data->owner);
        msgCallback = data->msgCallback;
        parser = data->parser;
        data->op = this;
    }
}

OpEncode::~OpEncode() {
    // The qualified name fixes the call to this class's version. It may follow an explicit
    // uninitialize(), which is why that method nulls each pointer it releases.
    OpEncode::uninitialize();
}

// Static entry point given to the graph. It swaps the operation pointer for the owner before
// passing the message on, and answers 0 when there is nobody to tell.
int OpEncode::graphCallback(void* op, uint64_t a, int32_t code, uint64_t b, uint64_t text) {
    auto* self = static_cast<OpEncode*>(op);
    if (self == nullptr || self->msgCallback == nullptr) return 0;
    return self->msgCallback(self->owner, a, code, b, text);
}

void OpEncode::logText(const char* text) {
    // The text travels as a 64-bit integer holding its address, so the string has to stay alive
    // until the callback returns. Callers in this class pass locals or literals that do.
    graphCallback(this, 0, 0, 0, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text)));
}

void OpEncode::logInputFault(const std::string& path) {
    if (path.empty()) return;
    const std::string line = "Audio File Input: \"" + path + "\"\n";
    logText(line.c_str());
}

// Creates a module and adds it to the graph. The slot is filled before add_filter(), so a module
// the graph refuses is still found and released by uninitialize(). If creation itself fails, the
// slot is left as it was.
int OpEncode::createModule(uint32_t id, KtlModule*& slot, KtlModuleData* init) {
    KtlModule* m = nullptr;
    const int rc = moduleObjCreate(id, m, init, nullptr);
    if (rc != 0) return rc;
    slot = m;
    return graph.add_filter(m);
}

// Must run before the other setup steps: it fills inputSettings, from which they take sample rate,
// bit depth, channel count and length.
int OpEncode::setupAudioFileInput() {
    KtlAudioFileInInit init;
    init.fileNames = parser->inputFiles;
    init.timeBase = parser->posFileStart.samples;
    init.startOffset = parser->sampleStartOffset;
    init.endOffset = parser->sampleEndOffset;
    init.wholeLastBlock = parser->roundLastBlock;
    KtlModule* m = nullptr;
    int rc = moduleObjCreate(KTL_MODULE_AUDIOFILEIN, m, &init, nullptr);
    if (rc != 0) {
        logInputFault(init.faultFile);
        return rc;
    }
    // Stored before the checks below, so that uninitialize() releases the module when one of them
    // fails.
    fileIn = static_cast<KtlAudioFileIn*>(m);
    rc = fileIn->getSettings(&inputSettings);
    if (rc != 0) return rc;
    // An encode of nothing would still write a frame of silence, under a header whose source
    // sample count of 0 means "unknown" rather than "none".
    if (inputSettings.sampleCnt == 0) return OPENC_NO_SAMPLES;
    // The file has to agree with what the command announced: a 24-bit file under a chSet0BitWidth
    // of 16 ends with OPENC_INPUT_BITDEPTH.
    if (int(inputSettings.bitDepth) != parser->chSet0BitWidth) return OPENC_INPUT_BITDEPTH;
    if (int(inputSettings.sampleRate) != parser->chSet0SampleRate) return OPENC_INPUT_SAMPLERATE;
    return graph.add_filter(fileIn);
}

int OpEncode::setupAAFFile() {
    // A negative attenuation means that no fades were asked for. Without mode flags as well, the
    // step succeeds and aafFile stays null.
    if (parser->aafAttenuation < 0.0f && parser->aafModeFlags == 0) return 0;
    KtlAAFFileInit init;
    if (parser->aafAttenuation >= 0.0f) {
        const float rate = float(inputSettings.sampleRate);
        // Fade times are in seconds and become sample counts: 0.5 s at 48000 Hz is 24000 samples.
        init.fadeDownLength = uint64_t(rate * parser->aafFadeDown);
        init.fadeUpLength = uint64_t(rate * parser->aafFadeUp);
        // An end offset of 0 stands for the end of the file.
        const uint64_t end =
            parser->sampleEndOffset != 0 ? parser->sampleEndOffset : inputSettings.fileSampleCnt;
        init.encodeLength = end - parser->sampleStartOffset;
        // The two fades together must be shorter than the encoded stretch. With one second each at
        // 48000 Hz, a stretch of 96000 samples is refused and 96001 is accepted.
        if (init.fadeDownLength + init.fadeUpLength >= init.encodeLength) return OPENC_AAF_TOO_SHORT;
        init.attenuationDb = parser->aafAttenuation;
    }
    if (parser->aafModeFlags == 0) return 0;
    init.scaleFlags = int32_t(parser->aafModeFlags);
    init.aafPath = parser->aafFile;
    init.tcRateCode = parser->smpteRate;
    init.prmScaleSlots.assign(parser->aafPrmSlots, parser->aafPrmSlots + 6);
    init.mixCoeffSlots.assign(parser->aafMixSlots, parser->aafMixSlots + 5);
    return createModule(KTL_MODULE_AAFFILE, aafFile, &init);
}

int OpEncode::setupBranchPt() {
    if (parser->branchPtEnable == 0) return 0;
    KtlBranchPtInit init;
    init.listPath = parser->branchPtFile;
    // Timecode rate, clock and encode range are passed along with a list file; without one these
    // fields keep their defaults.
    if (!init.listPath.empty()) {
        init.tcRateCode = parser->smpteRate;
        init.tcClock = uint32_t(parser->chSet0SampleRate);
        init.encodeStart = parser->posEncStart.samples;
        init.encodeEnd = parser->posEncEnd.samples;
    }
    return createModule(KTL_MODULE_BRANCHPT, branchPt, &init);
}

// Creates the encoder and takes from it what the remaining steps need: testFlag chooses the module
// at the end of the chain, encFrameSize sizes the PCM bus and encodedBusFrameSize the encoded one.
int OpEncode::setupEncoder() {
    KtlHDEncoderInit init;
    init.configFile = parser->configFile;
    init.labels = parser->chTags;
    KtlModule* m = nullptr;
    const int rc = moduleObjCreate(KTL_MODULE_HDENCODER, m, &init, nullptr);
    if (rc != 0) {
        // The encoder's own explanation goes to the log beside the error number.
        if (!init.errorText.empty()) {
            const std::string line =
                "Encoder: " + init.errorText + (init.errorText.back() == '\n' ? "" : "\n");
            logText(line.c_str());
        }
        return rc;
    }
    encoder = static_cast<KtlHDEncoder*>(m);
    testFlag = encoder->isTestDownMix() ? 1 : 0;
    encChannelCnt = encoder->getChannelCnt();
    encFrameSize = encoder->getInputFrameSize();
    const uint32_t frameBytes = encoder->getMaxOutputSize();
    JobReport().Say("audio input frame size (samples):  %u\n", encFrameSize);
    JobReport().Say("max ktl output frame size (bytes): %u\n", frameBytes);
    encodedBusFrameSize = 8 * frameBytes;
    return graph.add_filter(encoder);
}

int OpEncode::setupEncFileOutput() {
    KtlHDEncoder::Mode mode = KtlHDEncoder::MODE_DVD;
    int rc = encoder->getMode(mode);
    if (rc != 0) return rc;
    KtlEncFileOutInit init;
    init.encoder = encoder;
    init.outputBase = parser->outputBase;
    init.outputMode = mode;
    // The sense is inverted: a request for raw output switches byte swapping off.
    init.byteSwap = parser->rawStreamOut != 0 ? 0 : 1;
    KtlModule* m = nullptr;
    rc = createModule(KTL_MODULE_ENCFILEOUT, m, &init);
    // Stored even when rc is an error. The pointer is then null if creation failed, or a module
    // the graph refused, which still has to be released.
    fileOut = static_cast<KtlEncFileOut*>(m);
    return rc;
}

int OpEncode::setupDownmixSatFile() {
    KtlDownmixSatFileInit init;
    init.outputBase = parser->outputBase;
    init.blockLength = encFrameSize;
    init.sampleRate = uint32_t(parser->chSet0SampleRate);
    KtlModule* m = nullptr;
    const int rc = createModule(KTL_MODULE_DMIXSATFILE, m, &init);
    dmixSatFile = static_cast<KtlDownmixSatFile*>(m);
    return rc;
}

// Connects the chain: the input shares the PCM bus with the encoder on number 1, and the encoder
// shares the encoded bus with the last module on number 2. If the second allocation throws, the
// first bus stays in pcmBus until uninitialize().
int OpEncode::setupBuses() {
    try {
        pcmBus = new KtlAudioBus(encChannelCnt, pcmDataType(inputSettings.bitDepth), encFrameSize, 0);
        encodedBus = new KtlAudioBus(1, KTL_DATA_BYTES, encodedBusFrameSize, 0);
    } catch (const std::bad_alloc& e) {
        JobReport().Say("Error: bus allocation\n%s\n", e.what());
        return OPENC_BUS_ALLOC;
    } catch (KtlError e) {
        return e;
    }
    // Must follow the same choice as initialize(), which created just one of these two modules.
    KtlModule* last = testFlag ? static_cast<KtlModule*>(dmixSatFile) : fileOut;
    int rc = fileIn->assignBus(1, pcmBus);
    if (rc == 0) rc = encoder->assignBus(1, pcmBus);
    if (rc == 0) rc = encoder->assignBus(2, encodedBus);
    if (rc == 0) rc = last->assignBus(2, encodedBus);
    return rc;
}

// Stops at the first step that fails and returns its code. Nothing is released here: what was
// built so far stays in the members for uninitialize().
int OpEncode::initialize() {
    graph.setOwner(this, graphCallback);
    if (parser == nullptr) return KtlHDEncoder::ERR_INIT_OBJECT;
    int rc = setupAudioFileInput();
    if (rc == 0) rc = setupAAFFile();
    if (rc == 0) rc = setupBranchPt();
    if (rc == 0) rc = setupEncoder();
    if (rc == 0) rc = testFlag ? setupDownmixSatFile() : setupEncFileOutput();
    if (rc != 0) return rc;
    // The encoder needs an input channel for each of its own. Six input channels for an
    // eight-channel encoder fail, while eight for a six-channel encoder go on with a note in the
    // log.
    if (inputSettings.channelCnt < encChannelCnt) return OPENC_INPUT_CHANNELS;
    if (inputSettings.channelCnt > encChannelCnt) logText("\nExtra input channel will be ignored\n");
    return setupBuses();
}

// Runs the encode to its end and leaves context null unless a real encode succeeded.
// OpPBR::process() takes a null context to mean that there is no report to write.
int OpEncode::process(void*& context) {
    context = nullptr;
    {
        std::lock_guard<std::mutex> hold(runLock);
        running = true;
    }
    // A thread that cannot be created costs the progress messages but not the encode; the flag
    // keeps the join below from touching an invalid thread id.
    progressStarted = pthread_create(&progress, nullptr, progressThread, this) == 0;

    int rc = graph.run();
    if (rc == 0) {
        // The last call finishes the output: closing part, header rewrite, MD5 proof.
        try {
            KtlModule* last = testFlag ? static_cast<KtlModule*>(dmixSatFile) : fileOut;
            (*last)(nullptr);
        } catch (KtlError e) {
            rc = e;
        } catch (long e) {
            rc = int(e);
        }
    }
    // The graph's own cancel code is turned into this operation's, so callers have one value to
    // look for.
    if (rc == KtlGraph::ERR_CANCELED) rc = OPENC_CANCELED;
    if (rc != 0 && fileIn != nullptr) logInputFault(fileIn->getFaultFile());
    // Set before running is cleared, because the progress thread reads it after its last wait to
    // decide whether to send "100%".
    result = rc;
    {
        // Cleared under the lock, so the change cannot fall between the progress thread's test of
        // running and its going to sleep, where the wake-up would be lost.
        std::lock_guard<std::mutex> hold(runLock);
        running = false;
    }
    runEnded.notify_all();
    // The thread uses this object and fileIn, so it has to be gone before the caller can go on to
    // uninitialize().
    if (progressStarted) pthread_join(progress, nullptr);
    progressStarted = false;

    if (owner != nullptr) owner->setDownmixSatTest(testFlag);
    if (result == 0 && !testFlag) {
        writeMD5();
        figures = std::make_unique<Figures>(encoder);
        context = figures.get();
    }
    return result;
}

// Asks the graph to stop and returns at once; process() reports the cancellation when run() comes
// back. A job that is not in the running state is left alone.
int OpEncode::cancel() {
    if (owner != nullptr && owner->getState() == JOB_RUNNING) {
        cancelFlag = 1;
        graph.cancel();
    }
    return 0;
}

// Deletes what the last module wrote, so it has to be called before uninitialize() releases that
// module. With no such module there is nothing to delete and the result is 0.
int OpEncode::revert() {
    if (testFlag) {
        if (dmixSatFile == nullptr) return 0;
        // The report is appended to the file that is also the job's log (an earlier log of the
        // output included). A failed test keeps its log, ending with the error, so the report is
        // not deleted with it; a cancelled job's log goes with the transaction.
        const std::string report =
            parser != nullptr ? parser->outputBase + KtlDownmixSatFile::kReportSuffix : "";
        if (owner != nullptr && owner->getLogEnable() == 1 && FileUtil::sameFile(report, owner->getLogPath()))
            return 0;
        return dmixSatFile->deleteFile();
    }
    return fileOut != nullptr ? fileOut->deleteFile() : 0;
}

int OpEncode::uninitialize() {
    delete encodedBus;
    encodedBus = nullptr;
    delete pcmBus;
    pcmBus = nullptr;
    // Dropped before the encoder they read from. A context pointer handed out by process() is
    // invalid from here on.
    figures.reset();
    moduleObjDestroy(dmixSatFile);
    dmixSatFile = nullptr;
    moduleObjDestroy(fileOut);
    fileOut = nullptr;
    moduleObjDestroy(branchPt);
    branchPt = nullptr;
    moduleObjDestroy(aafFile);
    aafFile = nullptr;
    moduleObjDestroy(fileIn);
    fileIn = nullptr;
    moduleObjDestroy(encoder);
    encoder = nullptr;
    graph.clear();
    return 0;
}

int OpEncode::writeMD5() {
    if (owner == nullptr || fileOut == nullptr) return -1;
    owner->logFileWrite("\nMD5: ");
    owner->logFileWrite(fileOut->getMD5Text());
    return owner->logFileWrite("\n\n");
}

// Rounds to whole minutes, with more than 30 seconds going up: 90 s gives 1 minute, 91 s gives 2,
// and 30 s reads "under 1 min". Rounding comes before the split into hours, so 3599 s becomes "1
// hr 0 min left" and not 60 minutes.
std::string OpEncode::timeLeftText(uint32_t seconds) {
    uint32_t minutes = seconds / 60;
    if (seconds % 60 > 30) ++minutes;
    const uint32_t hours = minutes / 60;
    minutes %= 60;
    char text[64];
    if (hours != 0)
        snprintf(text, sizeof(text), "%u hr %u min left", hours, minutes);
    else if (minutes != 0)
        snprintf(text, sizeof(text), "%u min left", minutes);
    else
        snprintf(text, sizeof(text), "under 1 min");
    return text;
}

// Estimates the time left by assuming the speed so far continues. With 25 of 100 samples after 60
// s, p is 25 and 60 / 25 * 75 gives 180 s, so the text is " 25%, 3 min left". The percentage is
// cut, not rounded, so 99.9 still shows 99.
std::string OpEncode::progressText(uint64_t delivered, uint64_t total, uint32_t elapsed, unsigned& percent) {
    // Single precision, as the percentage has always been computed.
    const float p = total == 0 ? 0.0f : float(delivered) / float(total) * 100.0f;
    percent = p > 0.0f ? unsigned(p) : 0;
    // Until some of the input is done the time left cannot be estimated (and would divide by 0).
    std::string left = "estimating time left";
    if (p > 0.0f) left = timeLeftText(truncSeconds(double(float(elapsed) / p) * double(100.0f - p)));
    char text[96];
    snprintf(text, sizeof(text), "%3u%%, %s", percent, left.c_str());
    return text;
}

// Fills the owner's single event object, so the callback has to take what it needs before it
// returns.
void OpEncode::sendProgress(const char* text) {
    JobEvntCallback cb = owner->getEventCallback();
    if (cb == nullptr) return;
    JobEvnt& evnt = owner->getEvent();
    evnt.job = owner;
    evnt.type = SEVNT_PROGRESS;
    evnt.id = owner->getId();
    // The leading blank is a place for the event letter, which SessionCtrlBlk::evntHandler()
    // writes over the first character.
    snprintf(evnt.text, sizeof(evnt.text), "  %6llu %s", static_cast<unsigned long long>(owner->getId()),
             text);
    cb(&evnt);
}

void* OpEncode::progressThread(void* op) {
    static_cast<OpEncode*>(op)->runProgress();
    return nullptr;
}

void OpEncode::runProgress() {
    if (owner == nullptr || owner->getEventCallback() == nullptr || fileIn == nullptr) return;
    // Waits a second, or less when the run ends; true while the run goes on.
    auto waitSecond = [this]() {
        // Returns running as read under the lock. The predicate is tested again after a spurious
        // wake-up, and a run that ended before the wait began returns at once.
        std::unique_lock<std::mutex> hold(runLock);
        runEnded.wait_for(hold, std::chrono::seconds(1), [this] { return !running; });
        return running;
    };
    bool goOn = waitSecond();
    const uint64_t total = inputSettings.sampleCnt;
    // 200 is a value no percentage reaches; it marks that nothing has been sent yet.
    unsigned lastPercent = 200;
    std::string lastText;
    // Counts passes of the loop as seconds. It starts at 1 because the first wait is already over.
    uint32_t elapsed = 1;
    while (goOn) {
        // Once 100 has been sent the loop just waits for the end, since the output may still have
        // to be finished.
        if (lastPercent <= 99 || lastPercent == 200) {
            unsigned percent = 0;
            const std::string text = progressText(fileIn->getSamplesDelivered(), total, elapsed, percent);
            // Sent on a change only, so a slow encode does not repeat the same line every second.
            if (text != lastText || percent != lastPercent) {
                sendProgress(text.c_str());
                lastText = text;
                lastPercent = percent;
            }
        }
        goOn = waitSecond();
        ++elapsed;
    }
    // Only a finished encode reaches 100 %: a cancelled or failed one ends at its last figure.
    if (cancelFlag == 0 && result == 0) sendProgress("100%");
}
