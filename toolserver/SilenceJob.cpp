// The silence job.
#include "toolserver/internal/SilenceJob.h"

#include <algorithm>
#include <cstdio>

#include "timecode/TCmath.h"
#include "toolserver/internal/KTLHDio.h"
#include "toolserver/internal/ToolErrors.h"

// Filled by MakePlan() and then only read, so the size check and the actual write work from the
// same figures.
struct KTLHD_Silence::Plan {
    // The lead is in samples and the other three are frame counts. The silent frames need not
    // match the lead exactly; the delay takes up the difference.
    int64_t lead = 0, leadFrames = 0, inputFrames = 0, trailFrames = 0;
    uint64_t blackout = 0;   // bytes of one silent frame
    uint64_t inputBytes = 0; // stream data of the input's frames
    uint64_t delay = 0, samples = 0;
    Position start;
};

namespace {

// Expects a positive b. CeilDiv(1025, 512) is 1536 / 512 = 3, and a zero or negative a gives 0,
// which callers rely on when nothing has to be added.
int64_t CeilDiv(int64_t a, int64_t b) {
    return a <= 0 ? 0 : (a + b - 1) / b;
}

// Writes the navigation entry values big-endian in `width` bytes each; 38 on a short write.
void WriteEntries(kstream& out, uint64_t first, uint64_t step, int64_t count, unsigned width) {
    for (int64_t i = 0; i < count; ++i) {
        const uint64_t v = first + static_cast<uint64_t>(i) * step;
        uint8_t be[8];
        for (unsigned k = 0; k < width; ++k)
            be[k] = static_cast<uint8_t>(v >> (8 * (width - 1 - k)));
        if (fwrite(be, 1, width, out.get()) != width) throw ErrorCodes{kToolOutOfSpace};
    }
}

} // namespace

// A nonempty start replaces the start timecode that would be derived from the lead. It does not
// change how much silence is added.
KTLHD_Silence::KTLHD_Silence(const std::string& input_, const std::string& lead_, const std::string& trail_,
                             const std::string& output_, const std::string& start_)
    : input(input_), start(start_), lead(lead_), trail(trail_), output(output_) {
    TraceRecord("GENSIL", {input, lead, trail, output, start});
}

KTLHD_Silence::KTLHD_Silence(const std::string& input_, const std::string& lead_, const std::string& trail_,
                             const std::string& output_)
    : input(input_), lead(lead_), trail(trail_), output(output_) {
    TraceRecord("GENSIL", {input, lead, trail, output});
}

// Counts zeros instead of comparing text, so "00:00:00:00" and "00:00:00;00" both pass, while
// "00:00:01:00" has seven and does not.
bool KTLHD_Silence::isztc(const std::string& length) {
    return std::count(length.begin(), length.end(), '0') == 8;
}

// Opens the input, refuses what the job cannot handle and computes the frame counts, delay and
// start. It writes nothing, so CheckFit() can use it too, and it leaves io open for Write().
int KTLHD_Silence::MakePlan(KTLHDio& io, Plan& p) {
    if (const int code = io.Open(input)) return code;
    if (const int code = io.HasTimecode()) return code;
    if (const int code = io.HasBlackout()) return code;
    for (const CHUNKIDX& c : io.Chunks())
        if (c.chunkName == "BLACKOUT") p.blackout = c.chunkSize;
    // A silent frame of zero bytes would add entries to the table without adding stream data.
    if (p.blackout == 0) return kToolEmptyBlackout;
    if (io.IsLBR()) return kToolLBRNotSupported;
    if (io.IsSACA()) return kToolSACANotSupported;
    if (const int code = io.FrameOps()) return code;
    // A zero length is zero in either separator form, whatever the file's drop mode.
    for (const std::string* t : {&lead, &trail}) {
        if (isztc(*t)) continue;
        if (const int code = io.TimecodeValid(*t)) return code;
    }
    if (!start.empty()) {
        if (const int code = io.TimecodeValid(start)) return code;
    }
    TCmath tc;
    try {
        tc.SetTimecodeRate(io.GetTimecodeRate(), io.GetTimecodeRefClock());
    } catch (...) {
        return kToolUnrecognizedTimecode;
    }
    const int64_t spf = io.GetSamplesPerFrame(), d = io.GetDelay();
    const int64_t n = static_cast<int64_t>(io.GetNumSamples());
    // Tested before the frame counts are worked out, because CeilDiv() divides by it.
    if (spf == 0) return kToolCorrupt;
    p.inputFrames = static_cast<int64_t>(io.GetMinFrameReqd());
    // The same range Write() passes to ExportData(), so the trailing entries can be placed from
    // this byte count.
    p.inputBytes = io.EstimateSize(0, static_cast<uint64_t>(p.inputFrames));
    const Position s = io.GetSSM(false);
    // Stays in force when the lead is zero and no start was given.
    p.start = s;
    int64_t outDelay = d;
    if (!isztc(lead)) {
        // The new start is the input's start frame less the lead's frames, counted back from
        // midnight below zero; the lead is what lies between it and the input's start.
        const int64_t day =
            static_cast<int64_t>(tc.TimecodeToFrames(tc.GetDrop() ? "24:00:00;00" : "24:00:00:00"));
        const int64_t from = static_cast<int64_t>(tc.TimecodeToFrames(io.GetTimecodeStart()));
        const int64_t frames = static_cast<int64_t>(tc.TimecodeToFrames(lead));
        // At 25 frames per second, a start of 01:00:00:00 and a lead of ten seconds give 90000 -
        // 250 = 89750.
        int64_t at = from - frames;
        // The input's start on the new start's timeline: a day later when the lead reaches back
        // over midnight, its remainder counted (a drop-frame day is no whole number of samples).
        Position inputStart = s;
        // A start of 00:00:05:00 with the same lead gives -125, which becomes 2160000 - 125 =
        // 2159875 on the day before. If one day is not enough, the range check below refuses the
        // lead.
        if (at < 0) {
            at += day;
            const Position dayLength = tc.FramesToSamples(day);
            inputStart = KTLHDio::PositionSum(tc, s, dayLength);
        }
        if (at < 0) return kToolOutOfRange;
        p.start = tc.FramesToSamples(at);
        p.lead = static_cast<int64_t>(inputStart.samples) - static_cast<int64_t>(p.start.samples);
        // The fewest silent frames (at least one) whose samples, with the input's delay, reach
        // back over the whole lead; the rest becomes the output's delay.
        p.leadFrames = std::max<int64_t>(1, CeilDiv(p.lead - d, spf));
        outDelay = p.leadFrames * spf + d - p.lead;
        // The presentation chunk stores the delay in two bytes, so a larger value could not be
        // written.
        if (outDelay < 0 || outDelay > 0xFFFF) return kToolDelayIncorrect;
    }
    const int64_t trailSamples =
        isztc(trail) ? 0
                     : static_cast<int64_t>(
                           tc.FramesToSamples(static_cast<long long>(tc.TimecodeToFrames(trail))).samples);
    const int64_t samples = p.lead + n + trailSamples;
    // Silent frames after the input only for what its last frame does not already cover.
    p.trailFrames = std::max<int64_t>(0, CeilDiv(outDelay + samples, spf) - p.leadFrames - p.inputFrames);
    p.delay = static_cast<uint64_t>(outDelay);
    p.samples = static_cast<uint64_t>(samples);
    // Done last, so the lead and delay are still measured from the input's own start.
    if (!start.empty()) p.start = tc.TimecodeToSamples(start);
    return kToolOK;
}

// Writes silence, input and silence as one stream, then the matching table, and finally reopens
// the result to set the frame count, samples, delay and timecode.
int KTLHD_Silence::Write(KTLHDio& io, const Plan& p, const std::string& path) {
    {
        // The inner block ends this stream's lifetime before the same path is opened again below.
        kstream o;
        if (!o.open(path, "wb")) return kToolCannotOpen;
        io.SaveChunks(o);
        io.OpenHeader("STRMDATA", o);
        io.ExportBlackout(static_cast<uint64_t>(p.leadFrames), o);
        io.ExportData(0, static_cast<uint64_t>(p.inputFrames), o);
        io.ExportBlackout(static_cast<uint64_t>(p.trailFrames), o);
        io.CloseHeader(o);
        if (!io.NoNavi()) {
            const uint64_t leadBytes = static_cast<uint64_t>(p.leadFrames) * p.blackout;
            const uint64_t total =
                leadBytes + p.inputBytes + static_cast<uint64_t>(p.trailFrames) * p.blackout;
            // Sized for the whole output rather than the input, since added silence can push
            // offsets past what the input's width could hold.
            unsigned width = 1;
            while (width < 8 && (total >> (8 * width)) != 0)
                ++width;
            const std::vector<uint64_t>& starts = io.FrameStarts();
            // The input's list may be shorter than the frames the presentation needs; the limit
            // keeps the index within it, and the count below uses the same number.
            const int64_t inputEntries =
                std::min<int64_t>(p.inputFrames, static_cast<int64_t>(starts.size()));
            const uint64_t count = static_cast<uint64_t>(p.leadFrames + inputEntries + p.trailFrames);
            io.OpenHeader("NAVI-TBL", o);
            const uint8_t head[7] = {static_cast<uint8_t>(count >> 24),
                                     static_cast<uint8_t>(count >> 16),
                                     static_cast<uint8_t>(count >> 8),
                                     static_cast<uint8_t>(count),
                                     0,
                                     1,
                                     static_cast<uint8_t>(width)};
            if (fwrite(head, 1, sizeof head, o.get()) != sizeof head) throw ErrorCodes{kToolOutOfSpace};
            // With silent frames of 1000 bytes, two in front and one behind, and an input starting
            // at 0 and 1500 with 3000 bytes, the entries are 0, 1000, 2000, 3500 and 5000.
            WriteEntries(o, 0, p.blackout, p.leadFrames, width);
            for (int64_t i = 0; i < inputEntries; ++i)
                WriteEntries(o, leadBytes + starts[static_cast<size_t>(i)] - starts[0], 0, 1, width);
            WriteEntries(o, leadBytes + p.inputBytes, p.blackout, p.trailFrames, width);
            // Buffered writes can appear to succeed on a full disk; flushing brings the failure
            // out while it can still be reported.
            if (fflush(o.get()) != 0) throw ErrorCodes{kToolOutOfSpace};
            io.CloseHeader(o);
        }
    }
    io.Close();
    if (!Running()) return kToolCanceled;
    KTLHDio fix;
    if (const int code = fix.Open(path)) return code;
    fix.SetNumFrames(static_cast<uint32_t>(p.leadFrames + p.inputFrames + p.trailFrames));
    fix.SetNumSamples(p.samples);
    if (const int code = fix.SetDelay(p.delay)) return code;
    return fix.SetTimecode(p.start);
}

// Writes to a temporary path and commits at the end, so an error or a cancellation returns before
// the commit. Codes thrown by the stream helpers are turned into return values here.
int KTLHD_Silence::Start() {
    JobOutput target;
    try {
        // Nothing to add is refused before the input is opened or read.
        if (isztc(lead) && isztc(trail)) return kToolNullOperation;
        KTLHDio io(runFlag);
        Plan p;
        if (const int code = MakePlan(io, p)) return code;
        if (const int code = target.Create(output, {input})) return code;
        if (const int code = Write(io, p, target.Temp())) return code;
        // Last chance to stop: a cancellation during the final header changes still prevents the
        // commit.
        if (!Running()) return kToolCanceled;
        return target.Commit();
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

// Runs the same plan as Start() without writing, then compares the stream data of the result with
// the free space at the output.
int KTLHD_Silence::CheckFit() {
    try {
        KTLHDio io(runFlag);
        Plan p;
        if (const int code = MakePlan(io, p)) return code;
        const uint64_t estimate =
            p.inputBytes + static_cast<uint64_t>(p.leadFrames + p.trailFrames) * p.blackout;
        return FreeSpace(StripQuotes(output)) >= estimate ? kToolOK : kToolOutOfSpace;
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

// Uses the constructor without a start, so the output's timecode follows from the input's start
// and the lead.
int RunGensil(const std::string& input, const std::string& lead, const std::string& trail,
              const std::string& output, std::string& message, std::atomic<bool>* runFlag) {
    KTLHD_Silence job(input, lead, trail, output);
    return RunJob(job, message, runFlag);
}

// For callers that need just the result code; the message is discarded.
int gensil(const std::string& input, const std::string& lead, const std::string& trail,
           const std::string& output) {
    std::string message;
    return RunGensil(input, lead, trail, output, message);
}
