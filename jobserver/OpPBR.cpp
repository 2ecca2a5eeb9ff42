/*
 * Writes the bit-rate report of a finished encode: totals and peak regions go to the job's log,
 * and a list with one line per second of timecode goes to the report file. initialize() opens that
 * file and prepares the timecode conversion; process() then reads the PBRFigures passed in as
 * context, which OpEncode::process() supplies and which must still be alive. cancel() sets a flag
 * that is looked at between intervals, and revert() deletes the report.
 */
#include "jobserver/internal/OpPBR.h"
#include "jobserver/internal/CmdParser.h"
#include "serverlib/FileUtil.h"
#include "jobserver/internal/TransactionEncode.h"
#include "jobserver/JobReport.h"

#include <algorithm>
#include <cmath>
#include <cstring>

OpPBR::OpPBR(OperationData* data)
    : result(0), cancelFlag(0), owner(nullptr), msgCallback(nullptr), parser(nullptr), smpteRate(0),
      sampleRate(0), pbrFile(nullptr), peak(0), average(0), lastRate(0), evntSent(0), textBuf() {
    if (data != nullptr) {
        // Gives null when the owner is another kind of transaction; msgFn() then returns -1
        // without logging.
        owner = dynamic_cast<TransactionEncode*>(data->owner);
        msgCallback = data->msgCallback;
        parser = data->parser;
        data->op = this;
    }
}

OpPBR::~OpPBR() {
    if (pbrFile != nullptr) fclose(pbrFile);
}

// Codes count from 1, so code 1 is "23.976" and code 4 is "29.97 Drop". A code outside 1 to 12
// gives an empty string.
std::string OpPBR::getSmpteFrameRateString(int rateCode) {
    static const char* const names[] = {"23.976", "24", "25",         "29.97 Drop", "29.97",   "30 Drop",
                                        "30",     "50", "59.94 Drop", "59.94",      "60 Drop", "60"};
    if (rateCode < 1 || rateCode > 12) return "";
    return names[rateCode - 1];
}

int OpPBR::initialize() {
    if (parser == nullptr) return PBR_OPEN_FAILED;
    pbrPath = parser->pbrFile;
    // Mode "w" empties an existing file at once, and from then on the file counts as this
    // operation's own, which pbrOpened records for revert().
    pbrFile = fopen(pbrPath.c_str(), "w");
    if (pbrFile == nullptr) return PBR_OPEN_FAILED;
    pbrOpened = true;
    smpteRate = parser->smpteRate;
    sampleRate = parser->chSet0SampleRate;
    // Whatever the timecode classes throw becomes one error code. The report file stays open then,
    // and is closed by revert(), uninitialize() or the destructor.
    try {
        tcCalc = std::make_unique<TCmath>();
        tcCalc->SetTimecodeRate(smpteRate);
        tcCalc->SetTimecodeClock(unsigned(sampleRate));
        tcStart = parser->tcEncStart;
        tcEnd = parser->tcEncEnd;
        counter = std::make_unique<SmpteCounter>(smpteRate, tcStart);
        if (tcCalc->CheckTimecode(tcEnd) != 0) return PBR_TIMECODE_FAILED;
    } catch (...) {
        return PBR_TIMECODE_FAILED;
    }
    // A range that ends before it starts (it would wrap midnight) has no seconds to report.
    if (tcCalc->TimecodeToSamples(tcEnd).samples <= tcCalc->TimecodeToSamples(tcStart).samples) {
        JobReport().Say("Error: PBR range %s to %s ends before it starts\n", tcStart.c_str(), tcEnd.c_str());
        return PBR_RANGE_INVALID;
    }
    return 0;
}

int OpPBR::uninitialize() {
    if (pbrFile != nullptr) fclose(pbrFile);
    pbrFile = nullptr;
    counter.reset();
    tcCalc.reset();
    return 0;
}

int OpPBR::cancel() {
    cancelFlag = 1;
    return 0;
}

int OpPBR::revert() {
    // Closed before the delete, and nulled so that uninitialize() and the destructor do not close
    // it again.
    if (pbrFile != nullptr) fclose(pbrFile);
    pbrFile = nullptr;
    // Only a report this operation wrote is deleted: a file it could not open is someone else's.
    if (pbrPath.empty() || !pbrOpened) return 0;
    return FileUtil::fdelete(pbrPath.c_str()) != 0 ? PBR_DELETE_FAILED : 0;
}

int OpPBR::msgFn(const char* text) {
    if (owner == nullptr) return -1;
    int rc = owner->logFileWrite(text);
    // The first message of the operation also tells the client that the report has begun; evntSent
    // keeps later messages from repeating that event.
    if (!evntSent) {
        evntSent = 1;
        JobEvnt& evnt = owner->getEvent();
        evnt.job = owner;
        evnt.type = SEVNT_PBR;
        evnt.id = owner->getId();
        snprintf(evnt.text, sizeof(evnt.text), "  %6llu ", static_cast<unsigned long long>(owner->getId()));
        if (JobEvntCallback cb = owner->getEventCallback()) cb(&evnt);
    }
    return rc;
}

// Rounds to the nearest millisecond: at 48000 Hz, 1000 samples are 20.83 ms and give 21, while
// 1024 samples are 21.33 ms and also give 21.
int OpPBR::milliseconds(uint64_t samples) const {
    const float k = float(sampleRate) / 1000.0f;
    return int(floorf(float(samples) / k + 0.5f));
}

void OpPBR::logMaxRegion(const std::string& from, const std::string& to) {
    snprintf(textBuf, sizeof(textBuf), "PBR max from %s to %s\n", from.c_str(), to.c_str());
    msgFn(textBuf);
}

// Steps through the range second by second and writes the rate at each step, while maxFrom
// remembers where a stretch at or above the peak began. An empty maxFrom means that no such
// stretch is open.
void OpPBR::writeIntervals(PBRFigures& figures) {
    fprintf(pbrFile, "%s\n", getSmpteFrameRateString(smpteRate).c_str());
    const uint64_t startSamples = tcCalc->TimecodeToSamples(tcStart).samples;
    const uint64_t endSamples = tcCalc->TimecodeToSamples(tcEnd).samples;
    // Interval ends are shifted by two input frames. With 512-sample frames at 48000 Hz the shift
    // is 1024 samples: the first figure covers 0 to 21 ms, and the next, one second of timecode
    // later, ends at 1021 ms.
    const uint64_t offset = 2 * uint64_t(figures.getInputFrameSize());

    // No interval ends past the stream: the figures would read such an interval as 0.
    const int totalMs = figures.getTotalEncodeTime();
    auto streamMs = [&](uint64_t samples) { return std::min(milliseconds(samples), totalMs); };

    std::string maxFrom;
    int from = 0;
    int to = streamMs(offset);
    // Divided by 1000 to get the unit of peak, with which it is compared below.
    lastRate = figures.getPBRByTimeInterval(from, to) / 1000;
    const std::string first = counter->getValue();
    fprintf(pbrFile, "%s,%d\n", first.c_str(), lastRate);
    if (lastRate >= peak) maxFrom = first;

    uint64_t position = startSamples;
    for (;;) {
        // Read before the counter moves: this is the start of the interval, and the timecode at
        // which a peak stretch opens or closes.
        const std::string current = counter->getValue();
        counter->advanceToNextSecond();
        std::string next = counter->getValue();
        const uint64_t nextSamples = tcCalc->TimecodeToSamples(next).samples;
        // The last interval ends at the end timecode; a counter that went round midnight has
        // passed it as well.
        const bool last = nextSamples >= endSamples || nextSamples <= position;
        // The last interval is cut at the end timecode, so it may be shorter than a second.
        position = last ? endSamples : nextSamples;
        if (last) next = tcEnd;

        to = streamMs(position - startSamples + offset);
        lastRate = figures.getPBRByTimeInterval(from, to) / 1000;
        fprintf(pbrFile, "%s,%d\n", next.c_str(), lastRate);

        if (!maxFrom.empty() && lastRate < peak) {
            logMaxRegion(maxFrom, current);
            maxFrom.clear();
        } else if (maxFrom.empty() && lastRate >= peak) {
            maxFrom = current;
        }
        // Tested after the line is written, so a cancelled report ends with a complete line.
        if (cancelFlag || last) break;
        from = to;
    }
    // A stretch still open at the end is closed with the end timecode. After a cancel it is left
    // out, as its true end is unknown.
    if (!cancelFlag && !maxFrom.empty()) logMaxRegion(maxFrom, tcEnd);
}

// Closes the report file on each path and returns 1 when cancelled, whatever the result was. An
// error text is kept in message and logged after the file is closed.
int OpPBR::process(void*& context) {
    auto* figures = static_cast<PBRFigures*>(context);
    if (figures == nullptr) {
        // A downmix-saturation test: no report.
        revert();
        return cancelFlag ? 1 : 0;
    }
    result = 0;
    try {
        if (!figures->getPBR(peak, average)) {
            message = "Error obtaining PBR information.";
        } else {
            snprintf(textBuf, sizeof(textBuf), "Avg  Bitrate CBR core + VBR Lossless ext (kbps): %d\n",
                     average);
            msgFn(textBuf);
            snprintf(textBuf, sizeof(textBuf), "Peak Bitrate CBR core + VBR Lossless ext (kbps): %d\n", peak);
            msgFn(textBuf);
            writeIntervals(*figures);
        }
    } catch (const char* text) {
        message = text ? text : "";
        result = PBR_LIBRARY_ERROR;
    }
    if (pbrFile != nullptr) fclose(pbrFile);
    pbrFile = nullptr;
    if (!message.empty()) msgFn(message.c_str());
    if (cancelFlag) return 1;
    return result;
}
