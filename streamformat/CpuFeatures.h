// Which optional vector forms run: those of the fixed-point arithmetic, which do integer
// arithmetic only, and the codebook search, whose lanes each do the plain loop's single-precision
// operations in its order; so they give the same bits as the portable code, only faster.
#pragma once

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
// True when the vector forms run: the processor has them and they are allowed.
bool UseVectorForms();
// True when the 512-bit vector forms run: the processor has them, and vector forms and the
// 512-bit ones are allowed.
bool UseAvx512Forms();
// Allows (the default) or forbids the vector forms process-wide, so that both forms can be
// compared on one machine.
void SetVectorFormsAllowed(bool allowed);
// Allows (the default) or forbids the 512-bit forms alone, so that a processor with them can also
// run and compare the 256-bit forms they replace.
void SetAvx512FormsAllowed(bool allowed);
