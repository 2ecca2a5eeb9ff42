// The compiled forms of the Rice-run reader: the portable one and one for processors with the
// leading-zero count and the flag-free register shifts, where the loop's step from one code to
// the next (count the zeros, shift past them) is shortest. Both run the same loop, so they give
// the same values, position and flags.
#include "lossless/internal/LLBitCursor.h"

#include "streamformat/CpuFeatures.h"

namespace {

#if defined(__x86_64__)
__attribute__((target("lzcnt,bmi,bmi2"))) void ReadRiceRunBitManip(CLLBitCursor& cur, unsigned k,
                                                                   int32_t* out, unsigned n) {
    cur.ReadRiceRunInline(k, out, n);
}

bool CpuHasBitManip() {
    static const bool has =
        (__builtin_cpu_init(),
         __builtin_cpu_supports("lzcnt") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"));
    return has;
}
#endif

} // namespace

void CLLBitCursor::ReadRiceRun(unsigned k, int32_t* out, unsigned n) {
#if defined(__x86_64__)
    if (UseVectorForms() && CpuHasBitManip()) {
        ReadRiceRunBitManip(*this, k, out, n);
        return;
    }
#endif
    ReadRiceRunInline(k, out, n);
}
