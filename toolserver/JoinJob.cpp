// The join job.
#include "toolserver/internal/JoinJob.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "toolserver/internal/KTLHDio.h"
#include "toolserver/internal/ToolErrors.h"
#include "toolserver/ToolReport.h"

namespace {

constexpr uint64_t kOverlapSlack = 10; // samples a join's overlap may fall short of a second

int OpenInput(KTLHDio& io, const std::string& path) {
    if (const int code = io.Open(path)) return code;
    return io.HasTimecode();
}

} // namespace

KTLHD_Join::KTLHD_Join(const std::string& output_, const std::string& first_, const std::string& second_)
    : output(output_), first(first_), second(second_) {
    TraceRecord("JOIN", {output, first, second});
}

int KTLHD_Join::MakePlan(KTLHDio& a, KTLHDio& b, Plan& p, bool forFit) {
    if (const int code = OpenInput(a, first)) return code;
    if (const int code = OpenInput(b, second)) return code;
    if (a.Match(b, true) != 0) return kToolNotCompatible;
    if (a.IsLBR() || b.IsLBR()) return kToolLBRNotSupported;
    if (a.IsSACA() || b.IsSACA()) return kToolSACANotSupported;
    if (const int code = a.FrameOps()) return code;
    if (const int code = b.FrameOps()) return code;
    const auto read = [&] {
        p.a0 = a.GetSSM(false).samples;
        p.a1 = a.GetSSM(true).samples;
        p.b0 = b.GetSSM(false).samples;
        p.b1 = b.GetSSM(true).samples;
    };
    read();
    if (p.a0 == p.b0 && p.a1 == p.b1) return kToolCanceled;
    // The file that starts first (of two with one start, the shorter one) becomes A.
    if (p.a0 == p.b0 ? p.b1 < p.a1 : p.b0 < p.a0) {
        a.Close();
        b.Close();
        if (const int code = OpenInput(a, second)) return code;
        if (const int code = OpenInput(b, first)) return code;
        read();
    }
    if (p.b0 > p.a1) return kToolNoCommonTimecode;
    p.insert = p.b1 < p.a1;
    const uint64_t rate = b.GetSampleRate();
    if (!p.insert && p.a1 + kOverlapSlack < p.b0 + rate) return kToolOverlapTooShort;

    // Entry: the first pair of identical frames from b0 on, A's and B's frames in step.
    const uint64_t fa = a.CalcFrame(p.b0, 0), fb = b.CalcFrame(p.b0, 0);
    const uint64_t ea = a.CalcFrame(p.a1, 0), eb = b.CalcFrame(p.b1, 0);
    bool found = false;
    for (uint64_t i = 0; !found && fa + i < ea && fb + i < eb; ++i) {
        if (a.SameFrame(fa + i, b, fb + i)) {
            p.entryA = fa + i;
            p.entryB = fb + i;
            found = true;
        }
    }
    if (!found) {
        if (!forFit) return kToolOverlapNotIdentical;
        p.entryA = a.CalcFrame(p.b0 + rate / 2, 0);
        p.entryB = b.CalcFrame(p.b0 + rate / 2, 0);
    }
    p.endB = b.CalcFrame(p.b1, 2);
    if (!p.insert) return kToolOK;

    // Exit of an insert: the last pair of identical frames up to b1, searched backwards no
    // further than the entry, so B's stretch never runs backwards.
    const uint64_t sb = std::max<uint64_t>(b.CalcFrame(p.b0, 0), p.entryB);
    const uint64_t ra = a.CalcFrame(p.b1, 0), rb = b.CalcFrame(p.b1, 0);
    found = false;
    for (uint64_t k = 0; !found && rb >= sb + k && ra >= k; ++k) {
        if (a.SameFrame(ra - k, b, rb - k)) {
            p.endB = rb - k;
            p.resumeA = ra - k;
            found = true;
        }
    }
    if (!found) {
        if (!forFit) return kToolOverlapNotIdentical;
        p.resumeA = a.CalcFrame(p.b1 - rate / 2, 0);
        p.endB = b.CalcFrame(p.b1 - rate / 2, 0);
    }
    return kToolOK;
}

int KTLHD_Join::Start() {
    JobOutput target;
    try {
        KTLHDio a(runFlag), b(runFlag);
        Plan p;
        if (const int code = MakePlan(a, b, p, false)) return code;
        if (const int code = target.Create(output, {first, second})) return code;
        {
            kstream o;
            if (!o.open(target.Temp(), "wb")) {
                ToolReport().Say("Open save file error: %s \n", strerror(errno));
                return kToolCannotOpen;
            }
            // A's frames before the entry (none when the entry is A's first frame: an end
            // frame of 0 would mean the whole file), B's, and for an insert A's from the exit.
            a.CheckNaviWidth(a, b);
            a.SaveChunks(o);
            a.OpenHeader("STRMDATA", o);
            if (p.entryA > 0) a.ExportData(0, p.entryA, o);
            b.ExportData(p.entryB, p.endB, o);
            if (p.insert) a.ExportData(p.resumeA, 0, o);
            a.CloseHeader(o);
            a.OpenNaviHeader(o);
            if (p.entryA > 0) a.ExportNavi(0, p.entryA, a, o);
            b.ExportNavi(p.entryB, p.endB, p.entryA > 0 ? a : b, o);
            if (p.insert) a.ExportNavi(p.resumeA, 0, b, o);
            a.CloseNaviHeader(o);
        }
        // A cancelled copy is cut short: nothing more to set.
        if (!Running()) return kToolCanceled;
        // An insert keeps A's counts: the stretch replaced and its replacement cover one time.
        if (!p.insert) {
            KTLHDio fix;
            if (const int code = fix.Open(target.Temp())) return code;
            fix.SetNumFrames(static_cast<uint32_t>(p.entryA + p.endB - p.entryB));
            fix.SetNumSamples(p.b1 - p.a0);
        }
        a.Close();
        b.Close();
        ToolReport().Say("Finished Normally\n");
        if (!Running()) return kToolCanceled;
        return target.Commit();
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

int KTLHD_Join::CheckFit() {
    try {
        KTLHDio a(runFlag), b(runFlag);
        Plan p;
        if (const int code = MakePlan(a, b, p, true)) return code;
        const uint64_t estimate = (p.entryA > 0 ? a.EstimateSize(0, p.entryA) : 0) +
                                  b.EstimateSize(p.entryB, p.endB) +
                                  (p.insert ? a.EstimateSize(p.resumeA, 0) : 0);
        return FreeSpace(StripQuotes(output)) >= estimate ? kToolOK : kToolOutOfSpace;
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}
