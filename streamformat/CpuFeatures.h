// Which optional vector forms run: those of the fixed-point arithmetic, which do integer
// arithmetic only, and the codebook search, whose lanes each do the plain loop's single-precision
// operations in its order; so they give the same bits as the portable code, only faster.
#pragma once

#include <atomic>

// True on x86-64 processors with 256-bit integer vectors (AVX2).
bool CpuHasAvx2();
// True on x86-64 processors with 512-bit integer vectors and their 64-bit products
// (AVX-512 F and DQ).
bool CpuHasAvx512();
// True on x86-64 processors with the carry-less 64-bit multiply (PCLMULQDQ).
bool CpuHasCarrylessMultiply();
// True when the carry-less forms (the CRC's folding) run: the processor has them and vector forms
// are allowed. They give the same CRC as the table forms.
bool UseCarrylessForms();
// True when the 512-bit vector forms run: the processor has them and vector forms are allowed.
bool UseAvx512Forms();
// Allows (the default) or forbids the vector forms process-wide, so that both forms can be
// compared on one machine.
void SetVectorFormsAllowed(bool allowed);

namespace cpufeatures {
// Whether the vector forms run, once known: kUnknown until the first query or a change of the
// allow switch has looked at the processor, then kOff or kOn (set again by each switch change).
// Constant-initialised, so it can be read from any static initialiser.
enum : signed char { kUnknown = -1, kOff = 0, kOn = 1 };
extern std::atomic<signed char> g_vectorFormsState;
// Looks at the processor and the allow switch, records the answer and returns it.
bool ResolveVectorForms();
} // namespace cpufeatures

// True when the vector forms run: the processor has them and they are allowed. Called in the
// decoders' inner loops, so the common case is one load of the recorded answer.
inline bool UseVectorForms() {
    const signed char state = cpufeatures::g_vectorFormsState.load(std::memory_order_relaxed);
    if (state >= 0) [[likely]]
        return state != 0;
    return cpufeatures::ResolveVectorForms();
}
