// The append and concatenation jobs.
#include "toolserver/internal/AppendJobs.h"

#include <cerrno>
#include <cstring>

#include "toolserver/internal/JobRun.h"
#include "toolserver/internal/KTLHDio.h"
#include "toolserver/internal/ToolErrors.h"
#include "toolserver/ToolReport.h"

namespace {

// Opens a range's file: its Open code, 15 without timecode, its range check.
int OpenRange(KTLHDio& io, const std::string& file, const std::string& in, const std::string& out) {
    // Tool codes are 0 for success, so each step returns its own failure at once. The file must be
    // open before its timecode and range can be looked at.
    if (const int code = io.Open(file)) return code;
    if (const int code = io.HasTimecode()) return code;
    return io.CheckTimes(in, out);
}

// 21, 34 or 35 for two files whose stream data cannot follow one another, then 30.
int CheckPair(KTLHDio& a, KTLHDio& b) {
    // The order decides which code a caller sees when several reasons apply: a mismatch wins over
    // the LBR and SACA refusals, and A's FrameOps code over B's.
    if (a.Match(b, false) != 0) return kToolNotCompatible;
    if (a.IsLBR() || b.IsLBR()) return kToolLBRNotSupported;
    if (a.IsSACA() || b.IsSACA()) return kToolSACANotSupported;
    if (const int code = a.FrameOps()) return code;
    return b.FrameOps();
}

// Writes A's header chunks, the stream data of A's frames a0..a1-1 then B's b0..b1-1, and
// their navigation to the path. Both ranges hold frames, so an end is never 0 ("to the end").
int WriteTwoRanges(KTLHDio& a, uint64_t a0, uint64_t a1, KTLHDio& b, uint64_t b0, uint64_t b1,
                   const std::string& path) {
    kstream o;
    if (!o.open(path, "wb")) {
        ToolReport().Say("Open save file error: %s \n", strerror(errno));
        return kToolCannotOpen;
    }
    a.CheckNaviWidth(a, b);
    a.SaveChunks(o);
    // One header is opened and closed around both exports, so the two parts lie in a single chunk
    // with B's frames directly after A's.
    a.OpenHeader("STRMDATA", o);
    a.ExportData(a0, a1, o);
    b.ExportData(b0, b1, o);
    a.CloseHeader(o);
    a.OpenNaviHeader(o);
    // The navigation must follow the same ranges in the same order as the stream data. A is passed
    // to both calls, so B's entries are written with reference to A as well.
    a.ExportNavi(a0, a1, a, o);
    b.ExportNavi(b0, b1, a, o);
    a.CloseNaviHeader(o);
    return kToolOK;
}

} // namespace

struct KTLHD_Append3::Plan {
    // Half-open frame ranges: a1 and b1 are the first frames not taken, so a1 - a0 is a count.
    uint64_t a0 = 0, a1 = 0, b0 = 0, b1 = 0;
    // Delay and sample count of the joined result, not of either input.
    uint64_t delay = 0, samples = 0;
    // Position of in1 in A, from which the start timecode of the result is set.
    Position in;
};

KTLHD_Append3::KTLHD_Append3(const std::string& output_, const std::string& file1_, const std::string& in1_,
                             const std::string& out1_, const std::string& file2_, const std::string& in2_,
                             const std::string& out2_)
    : output(output_), file1(file1_), file2(file2_), in1(in1_), in2(in2_), out1(out1_), out2(out2_) {
    TraceRecord("APPEND3", {output, file1, in1, out1, file2, in2, out2});
}

// Opens both inputs and works out the ranges for Start and CheckFit alike. With forFit the pair
// check is skipped, so a size estimate does not refuse files that cannot be joined. The plan
// counts only when 0 is returned.
int KTLHD_Append3::MakePlan(KTLHDio& a, KTLHDio& b, Plan& p, bool forFit) {
    if (const int code = OpenRange(a, file1, in1, out1)) return code;
    if (const int code = OpenRange(b, file2, in2, out2)) return code;
    if (!forFit) {
        if (const int code = CheckPair(a, b)) return code;
    }
    // The bump works on copies, so out1 and out2 keep the text the caller gave.
    std::string o1 = out1, o2 = out2;
    a.TimecodeBump(o1, false, true);
    b.TimecodeBump(o2, false, true);
    // A's first frame and the output's delay agree as a trim's do; B's range starts with the
    // frame that holds in2, counted with B's delay.
    p.a0 = a.TrimFirstFrame(in1);
    p.a1 = a.CalcFrame(o1, 2);
    p.b0 = b.CalcFrame(in2, 0);
    p.b1 = b.CalcFrame(o2, 2);
    // Empty or reversed ranges stop here. Past this point the differences are unsigned and would
    // wrap, and the writer relies on an end that is never 0.
    if (p.a1 <= p.a0 || p.b1 <= p.b0) return kToolOutOfRange;
    p.delay = a.TrimDelay(in1);
    p.in = a.Timecode2Samples(in1);
    // A frame size of 0 in B would make the modulo below divide by zero, so lead is then taken as
    // 0.
    const uint64_t spfA = a.GetSamplesPerFrame(), spfB = b.GetSamplesPerFrame();
    // B's part begins at the start of frame b0: in2's offset within it earlier.
    const uint64_t lead = spfB ? b.TrimDelay(in2) % spfB : 0;
    // A counts in whole frames less the delay, B from in2 to its bumped end plus lead. With 100
    // frames of 512 samples, a delay of 100, 48000 samples in B and a lead of 200 this gives 51200
    // - 100 + 48000 + 200 = 99300.
    p.samples = (p.a1 - p.a0) * spfA - p.delay + b.Timecode2Samples(o2).samples -
                b.Timecode2Samples(in2).samples + lead;
    return kToolOK;
}

int KTLHD_Append3::Start() {
    // Declared outside the try block, so both inputs are destroyed before the target is, even when
    // an exception unwinds.
    JobOutput target;
    try {
        KTLHDio a(runFlag), b(runFlag);
        Plan p;
        if (const int code = MakePlan(a, b, p, false)) return code;
        // A path set beforehand is written directly, with no temporary file and no commit here;
        // KTLHD_Append uses this for its steps.
        std::string path = writePath;
        if (path.empty()) {
            if (const int code = target.Create(output, {file1, file2})) return code;
            path = target.Temp();
        }
        if (const int code = WriteTwoRanges(a, p.a0, p.a1, b, p.b0, p.b1, path)) return code;
        a.Close();
        b.Close();
        // A cancel during the export ends the job before the header is patched or the target
        // committed.
        if (!Running()) return kToolCanceled;
        // The new file carries A's header chunks, so frame count, sample count, timecode and delay
        // describe A's file until they are replaced here.
        KTLHDio fix;
        if (const int code = fix.Open(path)) return code;
        fix.SetNumFrames(static_cast<uint32_t>(p.a1 - p.a0 + p.b1 - p.b0));
        fix.SetNumSamples(p.samples);
        if (const int code = fix.SetTimecode(fix.TimeOfDay(p.in))) return code;
        if (const int code = fix.SetDelay(p.delay)) return code;
        fix.Close();
        return writePath.empty() ? target.Commit() : kToolOK;
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

int KTLHD_Append3::CheckFit() {
    try {
        KTLHDio a(runFlag), b(runFlag);
        Plan p;
        if (const int code = MakePlan(a, b, p, true)) return code;
        const uint64_t estimate = a.EstimateSize(p.a0, p.a1) + b.EstimateSize(p.b0, p.b1);
        // Creates no output; an exact fit counts as enough.
        return FreeSpace(StripQuotes(output)) >= estimate ? kToolOK : kToolOutOfSpace;
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

KTLHD_Append::KTLHD_Append(const std::vector<std::string>& list) {
    if (!list.empty()) output = list[0];
    // The list is the output followed by triples of file, in and out. An incomplete triple at the
    // end is ignored: nine items give two entries and leave two unused. An empty file name ends
    // the list even if more follows.
    for (size_t i = 1; i + 3 <= list.size(); i += 3) {
        if (list[i].empty()) break;
        entries.push_back({list[i], list[i + 1], list[i + 2]});
    }
}

int KTLHD_Append::Start() {
    if (entries.size() < 2) return kToolNullOperation;
    // Two temporary files beside the output take the results so far in turn; the last append
    // writes the output's own temporary file. Each is removed when the job ends.
    JobOutput target, temps[2];
    std::vector<std::string> files;
    for (const FileTC& e : entries)
        files.push_back(e.file);
    if (const int code = target.Create(output, files)) return code;
    // With two entries the only step writes the target itself, so no intermediate files are
    // needed.
    if (entries.size() > 2) {
        for (JobOutput& t : temps)
            if (const int code = t.Create(output, files)) return code;
    }
    try {
        FileTC current = entries[0];
        for (size_t i = 1; i < entries.size(); ++i) {
            // For four entries the steps write temps[1], temps[0] and then the target. Each step
            // reads what the one before wrote, so alternating keeps input and output apart.
            const std::string& path = i + 1 == entries.size() ? target.Temp() : temps[i % 2].Temp();
            const FileTC& e = entries[i];
            KTLHD_Append3 step(path, current.file, current.in, current.out, e.file, e.in, e.out);
            step.runFlag = runFlag;
            step.WriteTo(path);
            if (const int code = step.Start()) return code;
            if (!Running()) return kToolCanceled;
            // The joined file has its own start and stop timecode, so they are read back to form
            // the range of the next step. The handle ends with this pass, before the file is used
            // again.
            KTLHDio io;
            if (const int code = io.Open(path)) return code;
            if (const int code = io.HasTimecode()) return code;
            current = {path, io.GetTimecodeStart(), io.GetTimecodeStop(false)};
        }
        return target.Commit();
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

int KTLHD_Append::CheckFit() {
    try {
        uint64_t estimate = 0;
        for (const FileTC& e : entries) {
            // Opened and released one at a time, since only the size of each range is added up and
            // the files are not compared.
            KTLHDio io(runFlag);
            if (const int code = OpenRange(io, e.file, e.in, e.out)) return code;
            std::string out = e.out;
            io.TimecodeBump(out, false, true);
            estimate += io.EstimateSize(io.TrimFirstFrame(e.in), io.CalcFrame(out, 2));
        }
        return FreeSpace(StripQuotes(output)) >= estimate ? kToolOK : kToolOutOfSpace;
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

KTLHD_Concat::KTLHD_Concat(const std::string& output_, const std::string& first_, const std::string& second_)
    : output(output_), first(first_), second(second_) {
    TraceRecord("CONCAT", {output, first, second});
}

int KTLHD_Concat::Start() {
    JobOutput target;
    try {
        KTLHDio a(runFlag), b(runFlag);
        if (const int code = a.Open(first)) return code;
        if (const int code = b.Open(second)) return code;
        if (const int code = CheckPair(a, b)) return code;
        const uint64_t fA = a.GetMinFrameReqd(), fB = b.GetMinFrameReqd();
        // An end of 0 would mean "to the end" in the writer, so a file without frames is refused
        // first.
        if (fA == 0 || fB == 0) return kToolOutOfRange;
        // A's frames count in full; B's delay samples become audio inside the result.
        const uint64_t samples =
            fA * a.GetSamplesPerFrame() - a.GetDelay() + b.GetDelay() + b.GetNumSamples();
        // Comes after the checks, so a refused pair never gets as far as creating an output.
        if (const int code = target.Create(output, {first, second})) return code;
        if (const int code = WriteTwoRanges(a, 0, fA, b, 0, fB, target.Temp())) return code;
        a.Close();
        b.Close();
        if (!Running()) return kToolCanceled;
        KTLHDio fix;
        if (const int code = fix.Open(target.Temp())) return code;
        fix.SetNumFrames(static_cast<uint32_t>(fA + fB));
        // With 100 frames of 512 samples, delays of 100 and 200 and 50000 samples in B, the count
        // is 51200 - 100 + 200 + 50000 = 101300. Timecode and delay are not set again, because the
        // result starts with A's first frame and already has A's values.
        fix.SetNumSamples(samples);
        fix.Close();
        return target.Commit();
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

int RunAppend3(const std::string& output, const std::string& file1, const std::string& in1,
               const std::string& out1, const std::string& file2, const std::string& in2,
               const std::string& out2, std::string& message, std::atomic<bool>* runFlag) {
    KTLHD_Append3 job(output, file1, in1, out1, file2, in2, out2);
    return RunJob(job, message, runFlag);
}

int RunAppend8(const std::vector<std::string>& list, std::string& message, std::atomic<bool>* runFlag) {
    KTLHD_Append job(list);
    return RunJob(job, message, runFlag);
}

int append3(const std::string& output, const std::string& file1, const std::string& in1,
            const std::string& out1, const std::string& file2, const std::string& in2,
            const std::string& out2) {
    // Only the code is returned; the message text is dropped, and no run flag is passed, so
    // callers who need either use RunAppend3.
    std::string message;
    return RunAppend3(output, file1, in1, out1, file2, in2, out2, message);
}

int append8(const std::vector<std::string>& list) {
    std::string message;
    return RunAppend8(list, message);
}
