// The trim and split jobs.
#include "toolserver/internal/TrimJob.h"

#include "toolserver/internal/KTLHDio.h"
#include "toolserver/internal/ToolErrors.h"

KTLHD_Trim::KTLHD_Trim(const std::string& input_, const std::string& in_, const std::string& out_,
                       const std::string& output_)
    : input(input_), in(in_), out(out_), output(output_) {
    TraceRecord("TRIM", {input, in, out, output});
}

// Takes an open file and no job object, so Split can plan both its parts on one reader. `tcOut`
// goes both ways: it comes back as the out time the copy must use.
int KTLHD_Trim::Plan(KTLHDio& io, const std::string& tcIn, std::string& tcOut, Range& range, bool bump) {
    if (const int code = io.HasTimecode()) return code;
    if (const int code = io.FrameOps()) return code;
    if (const int code = io.CheckTimes(tcIn, tcOut)) return code;
    // The out time is adjusted before its frame is calculated, so `range.end` and the returned
    // `tcOut` agree. Split plans its first part without this, which keeps that part's end at the
    // split time.
    if (bump) io.TimecodeBump(tcOut, false, true);
    range.first = io.TrimFirstFrame(tcIn);
    range.end = io.CalcFrame(tcOut, 2);
    return kToolOK;
}

int KTLHD_Trim::Prepare(KTLHDio& io, std::string& tcOut, Range& range) {
    if (const int code = io.Open(input)) return code;
    // Plan may change the out time, so it works on a copy and the member stays as the caller gave
    // it.
    tcOut = out;
    return Plan(io, in, tcOut, range, bump);
}

int KTLHD_Trim::Start() {
    JobOutput target;
    try {
        KTLHDio io(runFlag);
        std::string tcOut;
        Range range;
        if (const int code = Prepare(io, tcOut, range)) return code;
        // A path set by the caller means the caller owns the temporary file, as Split does. This
        // job then creates no target and leaves the commit to that owner.
        std::string path = writePath;
        if (path.empty()) {
            if (const int code = target.Create(output, {input})) return code;
            path = target.Temp();
        }
        // A cancelled copy is cut short and does not re-open; either is removed with the
        // temporary file.
        const int code = io.Save(in, tcOut, path);
        // Tested before `code`, so a cancelled copy is reported as canceled and not by the error
        // its short file caused.
        if (!Running()) return kToolCanceled;
        if (code) return code;
        io.Close();
        return writePath.empty() ? target.Commit() : kToolOK;
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

// Plans exactly as Start does, so a bad time or file gives the same code here, and writes nothing.
int KTLHD_Trim::CheckFit() {
    try {
        KTLHDio io(runFlag);
        std::string tcOut;
        Range range;
        if (const int code = Prepare(io, tcOut, range)) return code;
        const uint64_t estimate = io.EstimateSize(range.first, range.end);
        // Free space equal to the estimate is enough: 1000 bytes free pass for an estimate of
        // 1000, while 999 do not.
        return FreeSpace(StripQuotes(output)) >= estimate ? kToolOK : kToolOutOfSpace;
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

KTLHD_Split::KTLHD_Split(const std::string& input_, const std::string& split_, const std::string& output1_,
                         const std::string& output2_)
    : input(input_), split(split_), output1(output1_), output2(output2_) {
    TraceRecord("SPLIT", {input, split, output1, output2});
}

// Runs two trims that meet at the split time, each into a temporary file, and commits neither
// until both have succeeded.
int KTLHD_Split::Start() {
    try {
        std::string start, stop;
        {
            // This reader lives only long enough to check the split and fetch the file's own start
            // and stop; each trim opens the input for itself.
            KTLHDio io(runFlag);
            if (const int code = io.Open(input)) return code;
            if (const int code = io.HasTimecode()) return code;
            if (const int code = io.TimecodeValid(split)) return code;
            start = io.GetTimecodeStart();
            stop = io.GetTimecodeStop(false);
        }
        JobOutput first, second;
        if (const int code = first.Create(output1, {input})) return code;
        // The first output is listed beside the input, so the two parts cannot share a name. Both
        // targets are created before any copying, so a bad second name costs no long first trim.
        if (const int code = second.Create(output2, {input, output1})) return code;
        const struct {
            const std::string& in;
            const std::string& out;
            const std::string& output;
            JobOutput& target;
        } parts[] = {{start, split, output1, first}, {split, stop, output2, second}};
        for (const auto& part : parts) {
            KTLHD_Trim trim(input, part.in, part.out, part.output);
            trim.runFlag = runFlag;
            // The first part is recognized by its address, which works because the loop takes
            // references; looping over copies would never match.
            if (&part == &parts[0]) trim.KeepOut();
            trim.WriteTo(part.target.Temp());
            if (const int code = trim.Start()) return code;
        }
        if (!Running()) return kToolCanceled;
        if (const int code = first.Commit()) return code;
        return second.Commit();
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

int KTLHD_Split::CheckFit() {
    try {
        KTLHDio io(runFlag);
        if (const int code = io.Open(input)) return code;
        if (const int code = io.HasTimecode()) return code;
        // Plan may move the out time it is given, so both are copies. `split` itself must stay
        // unchanged, as it is the second part's in time.
        std::string tcSplit = split, tcStop = io.GetTimecodeStop(false);
        KTLHD_Trim::Range r1, r2;
        if (const int code = KTLHD_Trim::Plan(io, io.GetTimecodeStart(), tcSplit, r1, false)) return code;
        if (const int code = KTLHD_Trim::Plan(io, split, tcStop, r2)) return code;
        const uint64_t estimate1 = io.EstimateSize(r1.first, r1.end);
        const uint64_t estimate2 = io.EstimateSize(r2.first, r2.end);
        const std::string path1 = StripQuotes(output1), path2 = StripQuotes(output2);
        const uint64_t free1 = FreeSpace(path1);
        uint64_t free2 = FreeSpace(path2);
        if (isSameDiskDrive(path1, path2)) {
            // On a shared disk the second part gets only what the first leaves. With 10 GB free
            // and parts of 6 and 5 GB, each fits alone but 4 GB remain, so the split is refused.
            // This test also keeps the unsigned subtraction below from wrapping.
            if (free2 <= estimate1) return kToolOutOfSpace;
            free2 -= estimate1;
        }
        return free1 >= estimate1 && free2 >= estimate2 ? kToolOK : kToolOutOfSpace;
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}
