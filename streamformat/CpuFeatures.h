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
// Allows (the default) or forbids the vector forms process-wide, so that both forms can be
// compared on one machine.
void SetVectorFormsAllowed(bool allowed);
// Allows (the default) or forbids the 512-bit forms alone, so that a processor with them can also
// run and compare the 256-bit forms they replace.
void SetAvx512FormsAllowed(bool allowed);

namespace cpufeatures {
// Which vector forms run, once known: kUnknown until the first query or a change of an allow
// switch has looked at the processor, then kOff, kOn (the 256-bit forms) or kWide (the 512-bit
// ones too), set again by each switch change. Constant-initialised, so it can be read from any
// static initialiser.
enum : signed char { kUnknown = -1, kOff = 0, kOn = 1, kWide = 2 };
extern std::atomic<signed char> g_vectorFormsState;
// Looks at the processor and the allow switches, records the answer and returns it.
signed char ResolveVectorForms();

inline signed char VectorFormsState() {
    const signed char state = g_vectorFormsState.load(std::memory_order_relaxed);
    if (state >= 0) [[likely]]
        return state;
    return ResolveVectorForms();
}
} // namespace cpufeatures

// True when the vector forms run: the processor has them and they are allowed. Called in the
// decoders' inner loops, so the common case is one load of the recorded answer.
inline bool UseVectorForms() {
    return cpufeatures::VectorFormsState() != cpufeatures::kOff;
}

// True when the 512-bit vector forms run: the processor has them, and vector forms and the
// 512-bit ones are allowed. One load of the recorded answer, as UseVectorForms.
inline bool UseAvx512Forms() {
    return cpufeatures::VectorFormsState() == cpufeatures::kWide;
}
