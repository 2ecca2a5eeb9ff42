// The compiled forms of the Rice-run reader: the portable one and one for processors with the
// leading-zero count and the flag-free register shifts, where the loop's step from one code to
// the next (count the zeros, shift past them) is shortest. Both run the same loop, so they give
// the same values, position and flags.
#include "lossless/internal/LLBitCursor.h"

#include "streamformat/CpuFeatures.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

#if defined(__x86_64__)
__attribute__((target("lzcnt,bmi,bmi2"))) void ReadRiceRunBitManip(CLLBitCursor& cur, unsigned k,
                                                                   int32_t* out, unsigned n) {
    cur.ReadRiceRunInline(k, out, n);
}

bool CpuHasBitManip() {
    static const bool has = [] {
        // The leading-zero count is an extended feature (leaf 0x80000001, ecx bit 5), which not
        // every compiler's feature test names.
        unsigned a = 0, b = 0, c = 0, d = 0;
        const bool lzcnt = __get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && (c & (1u << 5)) != 0;
        __builtin_cpu_init();
        return lzcnt && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    }();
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
