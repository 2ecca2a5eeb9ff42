#include "streamformat/CpuFeatures.h"

#include <atomic>

namespace {
std::atomic<bool> g_vectorFormsAllowed{true};
std::atomic<bool> g_avx512FormsAllowed{true};
} // namespace

bool CpuHasAvx2() {
#if defined(__x86_64__)
    // cpu_init first: this may run from another file's static initialiser.
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return has;
#else
    return false;
#endif
}

bool CpuHasAvx512() {
#if defined(__x86_64__)
    static const bool has =
        (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq"));
    return has;
#else
    return false;
#endif
}

bool CpuHasCarrylessMultiply() {
#if defined(__x86_64__)
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("pclmul"));
    return has;
#else
    return false;
#endif
}

bool UseCarrylessForms() {
    return CpuHasCarrylessMultiply() && g_vectorFormsAllowed.load(std::memory_order_relaxed);
}

bool UseAvx512Forms() {
    return CpuHasAvx512() && g_vectorFormsAllowed.load(std::memory_order_relaxed) &&
           g_avx512FormsAllowed.load(std::memory_order_relaxed);
}

bool UseVectorForms() {
    return CpuHasAvx2() && g_vectorFormsAllowed.load(std::memory_order_relaxed);
}

void SetVectorFormsAllowed(bool allowed) {
    g_vectorFormsAllowed.store(allowed, std::memory_order_relaxed);
}

void SetAvx512FormsAllowed(bool allowed) {
    g_avx512FormsAllowed.store(allowed, std::memory_order_relaxed);
}
