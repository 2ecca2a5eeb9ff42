/*
 * Analyses the bit rate of an encoded file and writes a per-second report, as a state machine
 * driven by Start. The normal path is states 0 to 4 and then 6; a failure or a cancel goes through
 * state 5, which removes the unfinished report, and then 6. States choose their successor through
 * pbrState and record failure in errText, which also decides the result. The decoder must have
 * loaded the frames before the schedule asks it for rates.
 */
#include "toolserver/internal/program/KTLHD_PBR.h"

#include "toolserver/internal/program/Command.h"

#include "decoder/frontend/DecCInterface.h"
#include "serverlib/FileUtil.h"
#include "serverlib/SmpteCounter.h"
#include "timecode/TCmath.h"
#include "toolserver/internal/KTLHDio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

constexpr uint32_t kLosslessMaskBit = 4;  // the presentation's lossless bit
constexpr uint64_t kPresentationMask = 1; // offset of the mask in the presentation payload

const char* const kErrAllocHeader = "Error: unable to allocate file header object.";
const char* const kErrOpenHeader = "Error: unable to open file header object.";
const char* const kErrLossy = "Error: PBR analysis cannot be performed on lossy encodes.";
const char* const kErrReport = "Error: unable to open PBR data file.";
const char* const kErrEncoded = "Error: unable to open encoded file.";
const char* const kErrDecoder = "Error: unable to allocate decoder object.";
const char* const kErrAnalysis = "Error: unable to perform PBR analysis.";
const char* const kErrCancelled = "Error: processing cancelled.";
const char* const kErrState = "Error: invalid internal state.";

// The timecode values of the encoded file that the report needs.
struct ReportTiming {
    int rateCode = 0;
    std::string start, stop;
    uint32_t sampleRate = 0;
    uint64_t offset = 0; // the start timecode lies two frames into the stream, in samples
};

// False also for a sample rate of zero, because writeSchedule scales samples to milliseconds by
// it.
bool readTiming(const std::string& path, ReportTiming& t) {
    KTLHDio io;
    if (io.Open(path) != 0) return false;
    t.rateCode = io.GetTimecodeRate();
    t.start = io.GetTimecodeStart();
    t.stop = io.GetTimecodeStop(false);
    t.sampleRate = io.GetSampleRate();
    t.offset = 2 * uint64_t(io.GetSamplesPerFrame());
    io.Close();
    return t.sampleRate != 0;
}

} // namespace

// The order is fixed: the states assign these indexes to pbrState as plain numbers, with 5 for
// cancel and 6 for final.
const KTLHD_PBR::StateFn KTLHD_PBR::pbrStateTable[7] = {
    &KTLHD_PBR::pbrStateFnVerifyLossless, &KTLHD_PBR::pbrStateFnFileOpen, &KTLHD_PBR::pbrStateFnDecInit,
    &KTLHD_PBR::pbrStateFnPreProcess,     &KTLHD_PBR::pbrStateFnSchedule, &KTLHD_PBR::pbrStateFnCancel,
    &KTLHD_PBR::pbrStateFnFinal,
};

KTLHD_PBR::KTLHD_PBR(std::string enc, std::string pbr) : encFile(std::move(enc)), pbrFile(std::move(pbr)) {}

// Covers a job that was never started or whose Start ended in an exception. After a normal run the
// final state has already released everything and nothing is left to do here.
KTLHD_PBR::~KTLHD_PBR() {
    closeReport();
    if (!tempFile.empty()) unlink(tempFile.c_str());
    if (decHandle != nullptr) KTLDEC_SW_FREE_C_(decHandle);
}

int KTLHD_PBR::Start() {
    while (pbrActive != 0) {
        if (pbrState < 0 || pbrState > 6) {
            errText = kErrState;
            pbrState = 5;
        }
        const StateFn state = pbrStateTable[pbrState];
        (this->*state)();
        // A stop request is turned into a failure between states. It is ignored when the next
        // state is 6, since the report then has its final name or the cleanup is done, and when an
        // earlier error is recorded, so that the first cause is the one reported.
        if (!running && pbrState != 6 && pbrActive != 0 && errText.empty()) {
            errText = kErrCancelled;
            pbrState = 5;
        }
    }
    if (errText.empty()) {
        pbrResult = 0;
    } else {
        setErrMessage(errText);
        // Any value above 41 makes the job thread send the owner's error string instead of a
        // standard message.
        pbrResult = 42;
    }
    return pbrResult;
}

void KTLHD_PBR::sendMessage(int pause) {
    if (owner != nullptr) owner->sendTo(replyHandle, msgText);
    if (pause != 0) pauseSeconds(1);
}

void KTLHD_PBR::setErrMessage(std::string text) {
    if (owner != nullptr) owner->setErrString(std::move(text));
}

void KTLHD_PBR::sendProgress(const std::string& text, int pause) {
    // Longer text is cut to 127 characters and a zero byte.
    snprintf(msgText, sizeof(msgText), "%s", text.c_str());
    sendMessage(pause);
}

void KTLHD_PBR::closeReport() {
    if (pbrFp != nullptr) fclose(pbrFp);
    pbrFp = nullptr;
}

int KTLHD_PBR::pbrStateFnVerifyLossless() {
    // The nothrow form returns null when memory runs out, which gives this state its own error
    // text instead of an exception.
    std::unique_ptr<KTLHDio> io(new (std::nothrow) KTLHDio());
    if (!io) {
        errText = kErrAllocHeader;
    } else if (io->Open(encFile) != 0) {
        errText = kErrOpenHeader;
    } else if (io->Locate("AUPR-HDR", kPresentationMask) == nullptr ||
               (io->ExtractBits(16) & kLosslessMaskBit) == 0) {
        errText = kErrLossy;
    }
    pbrState = errText.empty() ? 1 : 5;
    return 0;
}

int KTLHD_PBR::pbrStateFnFileOpen() {
    // Failure is the default, so each early return below leads to the cancel state; only the last
    // step selects state 2.
    pbrState = 5;
    // The report is created beside its final name and takes it once complete; a path that
    // names the encoded file (any spelling or link) would overwrite what is being read.
    if (pbrFile.empty() || FileUtil::sameFile(pbrFile, encFile)) {
        errText = kErrReport;
        return 0;
    }
    // mkstemp replaces the six X characters in place with a unique ending. Staying in the report's
    // directory keeps the later rename within one file system.
    std::string name = pbrFile + ".XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        errText = kErrReport;
        return 0;
    }
    // Recorded as soon as the file exists, so that later failures can remove it.
    tempFile = name;
    // mkstemp creates a file only its owner can access. The umask can be read only by setting it,
    // so it is set and put back; with a umask of 022 the report gets mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    pbrFp = fdopen(fd, "w");
    if (pbrFp == nullptr) {
        // No stream owns the descriptor yet, so closeReport would not close it.
        close(fd);
        errText = kErrReport;
        return 0;
    }
    FILE* enc = fopen(encFile.c_str(), "rb");
    if (enc == nullptr) {
        closeReport();
        errText = kErrEncoded;
        return 0;
    }
    // If the size cannot be found, fileSize stays negative and the analysis runs without
    // percentage replies.
    if (fseeko(enc, 0, SEEK_END) == 0) fileSize = ftello(enc);
    fclose(enc);
    pbrState = 2;
    return 0;
}

int KTLHD_PBR::pbrStateFnDecInit() {
    decHandle = KTLDEC_SW_ALLOCATE_C_();
    if (decHandle == nullptr) {
        errText = kErrDecoder;
        pbrState = 5;
    } else if (KTLDEC_SW_INIT_PBR_C_(decHandle, encFile.c_str(), 0) == 0) {
        KTLDEC_SW_FREE_C_(decHandle);
        // Cleared so that the final state and the destructor do not free the handle again.
        decHandle = nullptr;
        errText = "Error: unable to initialize encoded file " + encFile + ".";
        pbrState = 5;
    } else {
        pbrState = 3;
    }
    return 0;
}

int KTLHD_PBR::pbrStateFnPreProcess() {
    sendProgress("T P M Pre-processing encoded file", 0);
    bool cancelled = false;
    while (moreFrames) {
        // Checked before each frame so that a cancel need not wait for the whole file. errText
        // stays empty here; Start fills in the cancel text when this state returns.
        if (!running) {
            cancelled = true;
            break;
        }
        moreFrames = KTLDEC_SW_PBR_LOAD_FRAME_C_(decHandle, nullptr, 0) != 0;
        if (!moreFrames) break;
        if (++frameCount % 20 == 0) continue;
        filePos = int64_t(KTLDEC_SW_GetEncodedFilePos_C_(decHandle));
        // Avoids dividing by an unknown or zero size.
        if (fileSize <= 0) continue;
        curPercent = filePos * 100 / fileSize;
        if (curPercent >= lastPercent + 10) {
            // Rounded down to a ten: at 37 percent the reply says 30, and the next one is due at
            // 40.
            lastPercent = (curPercent / 10) * 10;
            sendProgress("T P M " + std::to_string(lastPercent) + " percent complete", 0);
        }
    }
    sendProgress("T P M Pre-processing complete", 1);
    pbrState = cancelled ? 5 : 4;
    return 0;
}

int KTLHD_PBR::pbrStateFnSchedule() {
    if (!writeSchedule()) {
        // A text already set, such as the one for a cancel, is kept; other failures of
        // writeSchedule get the general one.
        if (errText.empty()) errText = kErrAnalysis;
        pbrState = 5;
        return 0;
    }
    // The report is whole: it takes its name now.
    const bool flushed = fflush(pbrFp) == 0 && fsync(fileno(pbrFp)) == 0;
    // Flushing has to come before this, because closing clears the stream pointer. If the flush or
    // the rename fails, tempFile is still set and the cancel state deletes the file.
    closeReport();
    if (!flushed || rename(tempFile.c_str(), pbrFile.c_str()) != 0) {
        errText = kErrReport;
        pbrState = 5;
        return 0;
    }
    // The temporary name no longer belongs to this job, so the destructor must not unlink it.
    tempFile.clear();
    pbrState = 6;
    return 0;
}

// Walks the stream in steps of one timecode second, writing one line per step and joining
// neighbouring seconds at or above the peak into runs. False leaves an incomplete report for the
// caller to discard.
bool KTLHD_PBR::writeSchedule() {
    ReportTiming t;
    TCmath tc;
    std::unique_ptr<SmpteCounter> counter;
    try {
        if (!readTiming(encFile, t)) return false;
        tc.SetTimecodeRate(t.rateCode);
        tc.SetTimecodeClock(t.sampleRate);
        counter = std::make_unique<SmpteCounter>(t.rateCode, t.start);
    } catch (...) { // a rate code or timecode refused by TCmath (text) or the counter (long)
        return false;
    }
    // Supplies the whole-file average and peak. The peak is the threshold for the runs below, so
    // this comes before the loop.
    if (KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(decHandle, nullptr, &peakKbps, &avgKbps, false) == 0)
        return false;
    sendProgress("T P M Avg  Bitrate CBR core + VBR Lossless ext (kbps):  " + std::to_string(avgKbps), 1);
    sendProgress("T P M Peak Bitrate CBR core + VBR Lossless ext (kbps):  " + std::to_string(peakKbps), 1);
    fprintf(pbrFp, "%s\n", tc.GetTimecodeRate().c_str());

    const uint64_t startSamples = tc.TimecodeToSamples(t.start).samples;
    const uint64_t stopSamples = tc.TimecodeToSamples(t.stop).samples;
    // An interval may not end past the stream: the analysis reads such an interval as 0.
    const int totalMs = KTLDEC_SW_PBR_GetTotalEncTime_C_(decHandle);
    const float msScale = float(t.sampleRate) / 1000.0f;
    auto streamMs = [&](uint64_t samples) {
        // Converts a timecode position to stream milliseconds, rounded to the nearest. At 48000 Hz
        // with an offset of 80 samples, the start gives 80 / 48 = 1.67, so 2 ms, and one second
        // later gives 1002 ms.
        const int ms = int(floorf(float(samples - startSamples + t.offset) / msScale + 0.5f));
        return std::min(ms, totalMs);
    };
    auto runReply = [&](const std::string& from, const std::string& to) {
        sendProgress("T P M PBR max from  " + from + "  to  " + to, 1);
    };

    // Empty means that no run at the peak is open.
    std::string runStart;
    std::string first = counter->getValue();
    int from = streamMs(startSamples);
    // The first line covers the stretch from the beginning of the stream to the start timecode,
    // which the offset places two frames in.
    intervalKbps = KTLDEC_SW_PBR_GetPBRByTimeInterval_C_(decHandle, 0, from) / 1000;
    fprintf(pbrFp, "%s,%d\n", first.c_str(), intervalKbps);
    if (intervalKbps >= peakKbps) runStart = first;
    uint64_t position = startSamples;
    for (;;) {
        const std::string cur = counter->getValue();
        counter->advanceToNextSecond();
        std::string next = counter->getValue();
        uint64_t nextSamples = tc.TimecodeToSamples(next).samples;
        // A counter that went round midnight has passed the stop timecode as well.
        const bool last = nextSamples >= stopSamples || nextSamples <= position;
        // The last step ends exactly at the stop timecode, so it may be shorter than a second.
        if (last) {
            next = t.stop;
            nextSamples = stopSamples;
        }
        position = nextSamples;
        const int to = streamMs(nextSamples);
        intervalKbps = KTLDEC_SW_PBR_GetPBRByTimeInterval_C_(decHandle, from, to) / 1000;
        // Each line carries the timecode at which its interval ends, whereas runs are reported
        // from the start of their first interval.
        fprintf(pbrFp, "%s,%d\n", next.c_str(), intervalKbps);
        // The next interval starts at the very millisecond where this one ended, so rounding
        // leaves no gap or overlap.
        from = to;
        if (!runStart.empty() && intervalKbps < peakKbps) {
            // The interval that fell below the peak began at cur, so the run ended there.
            runReply(runStart, cur);
            runStart.clear();
        } else if (runStart.empty() && intervalKbps >= peakKbps) {
            runStart = cur;
        }
        if (!running) {
            // A cancelled report is not whole: it fails and its lines are removed.
            errText = kErrCancelled;
            return false;
        }
        if (last) {
            // A run still open at the stop timecode has no lower interval after it to close it, so
            // it is sent here.
            if (!runStart.empty()) runReply(runStart, t.stop);
            break;
        }
    }
    // The fprintf results are not checked one by one; the stream's error flag remembers a failed
    // write.
    return ferror(pbrFp) == 0;
}

int KTLHD_PBR::pbrStateFnCancel() {
    // Reached after failures as well as cancels. The stream is closed before its file is deleted.
    closeReport();
    if (!tempFile.empty()) FileUtil::fdelete(tempFile.c_str());
    tempFile.clear();
    pbrState = 6;
    return 0;
}

int KTLHD_PBR::pbrStateFnFinal() {
    // Ends the loop in Start, for successful and failed runs alike; errText is left for Start to
    // judge.
    pbrActive = 0;
    closeReport();
    if (decHandle != nullptr) KTLDEC_SW_FREE_C_(decHandle);
    decHandle = nullptr;
    return 0;
}
