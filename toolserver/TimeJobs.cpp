// The restripe, move and delete-delay jobs.
#include "toolserver/internal/TimeJobs.h"

#include "timecode/TCmath.h"
#include "toolserver/internal/JobRun.h"
#include "toolserver/internal/KTLHDio.h"
#include "toolserver/internal/ToolErrors.h"

namespace {

// The header keeps the start at the clock's base rate in 32 bits: true when the position at
// that clock fits. Clocks of two, four or eight times a base rate store the start divided, by
// the same shift the header's writer uses (96000 is twice 48000, not three times 32000).
bool HeaderStartFits(uint64_t samples, uint32_t clock) {
    // A 96000 clock is shifted by one, so its position may reach 8589934591 samples, which is
    // stored as 4294967295. One sample more needs a 33rd bit and is refused.
    return (samples >> TimecodeBaseRateShift(clock)) <= 0xFFFFFFFFu;
}

// Arithmetic at a rate name and clock: 13 for a name the arithmetic does not know, else the
// start's check code (9-13) or 0 with `pos` its position.
int StartAt(const std::string& rate, uint32_t clock, const std::string& start, Position& pos) {
    // The rate and the clock are set before the check and the conversion, which work with both. On
    // a failure `pos` is left as the caller had it, so callers read it only after a 0.
    TCmath tc;
    try {
        tc.SetTimecodeRate(rate);
    } catch (...) {
        // Whatever the rate setter throws ends here as a code, so an unknown name needs no
        // separate lookup beforehand.
        return kToolUnrecognizedTimecode;
    }
    tc.SetTimecodeClock(clock);
    if (const int code = TimecodeCheckToToolCode(tc.CheckTimecode(start))) return code;
    pos = tc.TimecodeToSamples(start);
    return kToolOK;
}

} // namespace

KTLHD_Restripe::KTLHD_Restripe(const std::string& file_, const std::string& start_, const std::string& rate_)
    : file(file_), start(start_), rate(rate_) {
    TraceRecord("RESTRIPE", {file, start, rate});
}

// Edits the file in place, so every refusal comes before the first setter and leaves the file as
// it was. Codes thrown as ErrorCodes by the container access become the return value.
int KTLHD_Restripe::Start() {
    try {
        KTLHDio io(runFlag);
        if (const int code = io.Open(file)) return code;
        if (const int code = io.HasTimecode()) return code;
        // The start is measured at the audio's sample rate, and that rate is then written as the
        // timecode's clock. Moveto differs: it keeps the clock already in the file.
        const uint32_t clock = io.GetSampleRate();
        Position pos;
        if (const int code = StartAt(rate, clock, start, pos)) return code;
        if (!HeaderStartFits(pos.samples, clock)) return kToolNotValidTime;
        // This is the last look at the run flag. The three setters below follow without another,
        // so a cancellation cannot come between them and leave a new rate beside an old start.
        if (!Running()) return kToolCanceled;
        // Every check passed: the rate, the clock and the start, a few bytes in place.
        io.SetTimecodeRate(rate);
        io.SetTimecodeRefClock(clock);
        io.SetTimecode(pos);
        return kToolOK;
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

// Builds one line of start, blank, rate name and a closing blank. `text` is assigned only on
// success.
int KTLHD_Restripe::Query(const std::string& file, std::string& text) {
    KTLHDio io;
    if (const int code = io.Open(file)) return code;
    if (!io.Locate("KTLHDHDR", 0)) return kToolBadExtension;
    if (const int code = io.HasTimecode()) return code;
    std::string name = io.GetTimecodeRateString();
    // Only the first blank is replaced, so a name such as "A B" becomes "A_B" and stays one word
    // in the blank-separated line.
    if (const size_t blank = name.find(' '); blank != std::string::npos) name[blank] = '_';
    text = io.GetTimecodeStart() + " " + name + " ";
    return kToolOK;
}

// Runs the job directly instead of through RunJob, so the caller gets the code alone, with no
// message and no run flag of its own.
int KTLHD_RestripeRun(const std::string& file, const std::string& start, const std::string& rate) {
    KTLHD_Restripe job(file, start, rate);
    return job.Start();
}

KTLHD_Moveto::KTLHD_Moveto(const std::string& file_, const std::string& start_, const std::string& rate_)
    : file(file_), start(start_), rate(rate_) {
    TraceRecord("MOVETO", {file, start, rate});
}

int KTLHD_Moveto::Start() {
    try {
        KTLHDio io(runFlag);
        if (const int code = io.Open(file)) return code;
        if (const int code = io.HasTimecode()) return code;
        // The new start must be counted at the clock the file's positions already use, or its
        // distance from the old start would mix two units.
        const uint32_t clock = io.GetTimecodeRefClock();
        Position n;
        if (const int code = StartAt(rate, clock, start, n)) return code;
        const Position s0 = io.GetSSM(false);
        Position ref = io.GetREF();
        // REF moves with the start, by the same samples, and never by more than it holds.
        const uint64_t d = n.samples >= s0.samples ? n.samples - s0.samples : s0.samples - n.samples;
        // The distance is unsigned, hence larger minus smaller above. With the old start at 480000
        // and the new one at 96000 it is 384000: a REF of 400000 becomes 16000, and one of 300000
        // is refused because it would fall below zero. The limit holds for later starts too.
        if (d > ref.samples) return kToolRefBeforeMidnight;
        ref.samples = n.samples >= s0.samples ? ref.samples + d : ref.samples - d;
        if (!HeaderStartFits(n.samples, clock)) return kToolNotValidTime;
        if (!Running()) return kToolCanceled;
        // All values were worked out and checked before this first write, because the old start
        // and REF are needed to find the new REF.
        io.SetTimecode(n);
        io.SetREF(ref);
        io.SetTimecodeRate(rate);
        return kToolOK;
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

KTLHD_Deletedelay::KTLHD_Deletedelay(const std::string& input_, const std::string& output_)
    : input(input_), output(output_) {
    TraceRecord("DELETEDELAY", {input, output});
}

// The input is only read. The shortened copy goes to a temporary file, has its header corrected
// there, and takes the output's name only at Commit.
int KTLHD_Deletedelay::Start() {
    JobOutput target;
    try {
        KTLHDio io(runFlag);
        if (const int code = io.Open(input)) return code;
        const uint64_t delay = io.GetDelay(), spf = io.GetSamplesPerFrame();
        // With 512 samples per frame, a delay of 0 to 511 counts as already gone, 1024 is
        // accepted, and 512, 1100 or 1536 is refused as not being exactly two frames.
        if (delay < spf) return kToolDelayAlreadyGone;
        if (delay % spf != 0 || delay / spf != 2) return kToolNotTwoFrameDelay;
        if (const int code = io.FrameOps()) return code;
        if (const int code = target.Create(output, {input})) return code;
        {
            kstream out;
            if (!out.open(target.Temp(), "wb")) return kToolCannotOpen;
            io.CheckNaviWidth(io, io);
            io.SaveChunks(out);
            io.OpenHeader("STRMDATA", out);
            // Frame 2 is the first one kept, which is right only because the delay was found to be
            // exactly two frames. The navigation export below takes the same range, so that the
            // table describes the data written here.
            io.ExportData(2, 0, out);
            io.CloseHeader(out);
            io.OpenNaviHeader(out);
            io.ExportNavi(2, 0, io, out);
            io.CloseNaviHeader(out);
        }
        io.Close();
        // A cancelled export may have stopped early, so the flag is read before the copy is opened
        // again. Returning without Commit gives up the temporary file.
        if (!Running()) return kToolCanceled;
        KTLHDio copy;
        if (const int code = copy.Open(target.Temp())) return code;
        // The delay is cleared first, because the frame count below is worked out from what the
        // header then says.
        copy.SetDelay(0);
        // The samples stay; without the delay they need fewer frames.
        copy.SetNumFrames(static_cast<uint32_t>(copy.GetMinFrameReqd()));
        // The copy is closed before Commit, so the corrected header is finished with before the
        // file becomes the output.
        copy.Close();
        return target.Commit();
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

int RunRestripe(const std::string& file, const std::string& start, const std::string& rate,
                std::string& message, std::atomic<bool>* runFlag) {
    KTLHD_Restripe job(file, start, rate);
    return RunJob(job, message, runFlag);
}

int RunMoveto(const std::string& file, const std::string& start, const std::string& rate,
              std::string& message, std::atomic<bool>* runFlag) {
    KTLHD_Moveto job(file, start, rate);
    return RunJob(job, message, runFlag);
}

int RunDeletedelay(const std::string& input, const std::string& output, std::string& message,
                   std::atomic<bool>* runFlag) {
    KTLHD_Deletedelay job(input, output);
    return RunJob(job, message, runFlag);
}

// For callers who want just the code: the message is dropped and the run flag is left at its
// default.
int restripe(const std::string& file, const std::string& start, const std::string& rate) {
    std::string message;
    return RunRestripe(file, start, rate, message);
}

int moveto(const std::string& file, const std::string& start, const std::string& rate) {
    std::string message;
    return RunMoveto(file, start, rate, message);
}

int deletedelay(const std::string& input, const std::string& output) {
    std::string message;
    return RunDeletedelay(input, output, message);
}
