// Small edits of container files and the console log.
#include "toolserver/internal/FileEdits.h"

#include <syslog.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "toolserver/internal/Job.h"
#include "toolserver/internal/KTLHDio.h"
#include "toolserver/internal/ToolErrors.h"
#include "toolserver/ToolReport.h"

namespace {

// Byte of the stream data setxss writes at, and its bytes.
constexpr uint64_t kXssOffset = 2012;
constexpr uint8_t kXssBytes[4] = {0x62, 0xCA, 0xA2, 0x45};

// The frames and header fields of a tidyup copy, worked out before anything is written.
struct TidyPlan {
    uint64_t first = 0, end = 0; // frames copied: first .. end - 1
    // frames equals end - first; samples leaves the delay out, and delay is a whole number of
    // frames, or 0 when keepDelay is set.
    uint64_t frames = 0, samples = 0, delay = 0;
    bool moveStart = false; // the copy's start differs from the source's
    Position start;
};

// first counts from 1, with 0 taken as 1; a count of 0 means up to the end. With 512 samples per
// frame and a delay of 1300, first = 3 starts at frame 2 and carries a delay of 1024, so the audio
// starts at raw sample 1024 + 1024 = 2048 and the start time moves by 2048 - 1300 = 748 samples.
int PlanTidy(KTLHDio& io, uint64_t first, uint64_t count, bool keepDelay, TidyPlan& plan) {
    if (const int code = io.FrameOps()) return code;
    const uint64_t spf = io.GetSamplesPerFrame(), d = io.GetDelay(), n = io.GetNumSamples();
    const uint64_t total = io.GetMinFrameReqd();
    plan.first = first != 0 ? first - 1 : 0;
    if (spf == 0 || plan.first >= total) return kToolOutOfRange;
    // Compared with the frames that are left, so first + count cannot overflow: of 100 frames from
    // frame 10, a count of 95 is more than 90 and ends at 100.
    plan.end = count != 0 && count <= total - plan.first ? plan.first + count : total;
    plan.delay = keepDelay ? 0 : d / spf * spf;
    plan.frames = plan.end - plan.first;
    // The copy's raw stream starts at source raw sample first x spf; its audio starts w later.
    const uint64_t rawStart = plan.first * spf + plan.delay;
    // A copy that reaches the end stops at the source's last sample, not at its frame's end.
    const uint64_t rawEnd = plan.end == total ? n + d : plan.end * spf;
    // A piece shorter than the delay it would carry has no audio, and the unsigned difference
    // below would wrap.
    if (rawEnd < rawStart) return kToolOutOfRange;
    plan.samples = rawEnd - rawStart;
    if (io.HasTimecode() == 0 && rawStart != d) {
        const Position s0 = io.GetSSM(false);
        // rawStart may lie before d, which moves the start back; a start below zero is refused
        // here.
        if (s0.samples + rawStart < d) return kToolOutOfRange;
        plan.moveStart = true;
        plan.start = s0;
        plan.start.samples = s0.samples + rawStart - d;
    }
    return kToolOK;
}

// Writes the planned copy of the opened file to the path and sets its header fields.
int WriteTidy(KTLHDio& io, const TidyPlan& plan, const std::string& path) {
    {
        kstream out;
        if (!out.open(path, "wb")) return kToolCannotOpen;
        io.CheckNaviWidth(io, io);
        io.SaveChunks(out);
        io.OpenHeader("STRMDATA", out);
        io.ExportData(plan.first, plan.end, out);
        io.CloseHeader(out);
        io.OpenNaviHeader(out);
        io.ExportNavi(plan.first, plan.end, io, out);
        io.CloseNaviHeader(out);
    }
    KTLHDio copy;
    if (const int code = copy.SetOpen(path)) return code;
    // SaveChunks copied the source's own header chunks, so until these calls the counts, start and
    // delay are still the source's.
    copy.SetNumFrames(static_cast<uint32_t>(plan.frames));
    copy.SetNumSamples(plan.samples);
    if (plan.moveStart) {
        if (const int code = copy.SetTimecode(plan.start)) return code;
    }
    return copy.SetDelay(plan.delay);
}

} // namespace

// Moves the border between delay and audio in the file itself: delay plus samples stays the same.
// From a delay of 1024 and 1000000 samples, a new delay of 0 gives 1001024 samples.
int setdelay(const std::string& file, uint64_t delay) {
    try {
        KTLHDio io;
        if (const int code = io.Open(file)) return code;
        const uint64_t sum = io.GetNumSamples() + io.GetDelay();
        if (delay > 0xFFFF || delay > sum) return kToolDelayIncorrect;
        io.SetNumSamples(sum - delay);
        return io.SetDelay(delay);
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

int setxss(const std::string& file) {
    setdelay(file, 0);
    uint64_t at = 0;
    {
        KTLHDio io;
        if (const int code = io.Open(file)) return code;
        const CHUNKIDX* c = io.Locate("STRMDATA", 0);
        // Both sizes must hold 2012 + 4 = 2016 bytes, so the write stays inside the chunk's stated
        // size.
        if (!c || io.StreamDataSize() < kXssOffset + sizeof kXssBytes ||
            c->chunkSize < kXssOffset + sizeof kXssBytes)
            return kToolCorrupt;
        // c points into io's index and dies with io, so the position is copied out before the
        // block ends.
        at = c->chunkDataPos + kXssOffset;
    }
    kstream f;
    if (!f.open(StripQuotes(file), "r+b")) return kToolCannotOpen;
    if (fseeko(f.get(), static_cast<off_t>(at), SEEK_SET) != 0) return kToolCorrupt;
    if (fwrite(kXssBytes, 1, sizeof kXssBytes, f.get()) != sizeof kXssBytes || fflush(f.get()) != 0)
        return kToolOutOfSpace;
    return kToolOK;
}

int tidyup(const std::string& file, uint64_t first, uint64_t count, const std::string& output,
           bool keepDelay) {
    JobOutput target;
    try {
        KTLHDio io;
        if (const int code = io.Open(file)) return code;
        TidyPlan plan;
        // Planned before the output is created, so a refused range leaves no temporary file.
        if (const int code = PlanTidy(io, first, count, keepDelay, plan)) return code;
        if (const int code = target.Create(output, {file})) return code;
        if (const int code = WriteTidy(io, plan, target.Temp())) return code;
        return target.Commit();
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

int layersplit(const std::string& file, const std::string& split, const std::string& output1,
               const std::string& output2, bool keepDelay) {
    JobOutput target1, target2;
    try {
        KTLHDio io;
        if (const int code = io.Open(file)) return code;
        if (const int code = io.HasTimecode()) return code;
        if (const int code = io.TimecodeValid(split)) return code;
        const uint64_t spf = io.GetSamplesPerFrame();
        const uint64_t f0 = keepDelay && spf != 0 ? io.GetDelay() / spf : 0;
        // With k = 100 and no kept delay, the first part of a longer file is frames 0 to 99 and
        // the second starts at 99, so that frame is in both.
        const uint64_t k = io.CalcFrame(split, 0);
        // The second part counts its first frame from 1, so it starts at frame k - 1, the last
        // frame of the first part.
        TidyPlan plan1, plan2;
        if (const int code = PlanTidy(io, f0, k, keepDelay, plan1)) return code;
        if (const int code = PlanTidy(io, k, 0, keepDelay, plan2)) return code;
        if (const int code = target1.Create(output1, {file})) return code;
        // Listing output1 here refuses two outputs that name one file.
        if (const int code = target2.Create(output2, {file, output1})) return code;
        if (const int code = WriteTidy(io, plan1, target1.Temp())) return code;
        if (const int code = WriteTidy(io, plan2, target2.Temp())) return code;
        // Neither output gets its final name until both copies are written, so a failed write of
        // the second part does not leave the first part behind alone.
        if (const int code = target1.Commit()) return code;
        return target2.Commit();
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

int odprintf(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    // At most 4093 characters are written, which leaves room for the CR, LF and null byte in 4096.
    const int n = vsnprintf(text, 4094, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so the length of a cut text is
    // clamped to 4093; an error gives an empty line.
    size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < 4093 ? static_cast<size_t>(n) : 4093);
    while (len > 0 && isspace(static_cast<unsigned char>(text[len - 1])))
        --len;
    text[len++] = '\r';
    text[len++] = '\n';
    text[len] = '\0';
    syslog(LOG_INFO, "%s", text);
    return ToolReport().Put(serverreport::Stream::Out, std::string(text, len) + "\n");
}
