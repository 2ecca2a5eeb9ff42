#include "streamformat/CpuFeatures.h"

#include <atomic>
#include <mutex>

namespace {
std::atomic<bool> g_vectorFormsAllowed{true};
std::atomic<bool> g_avx512FormsAllowed{true};
// Held by the switches while they change: each records the answer for both switches as they
// stand, so two changes at once cannot leave the answer of neither.
std::mutex g_switchMutex;

// The answer for the processor and the switches as they stand now.
signed char CurrentState() {
    if (!g_vectorFormsAllowed.load(std::memory_order_relaxed) || !CpuHasAvx2()) return cpufeatures::kOff;
    return g_avx512FormsAllowed.load(std::memory_order_relaxed) && CpuHasAvx512() ? cpufeatures::kWide
                                                                                  : cpufeatures::kOn;
}
} // namespace

namespace cpufeatures {
constinit std::atomic<signed char> g_vectorFormsState{kUnknown};

signed char ResolveVectorForms() {
    signed char state = CurrentState();
    // A switch change made meanwhile has recorded its own answer: that one stands.
    signed char expected = kUnknown;
    if (!g_vectorFormsState.compare_exchange_strong(expected, state, std::memory_order_relaxed))
        state = expected;
    return state;
}
} // namespace cpufeatures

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

void SetVectorFormsAllowed(bool allowed) {
    const std::lock_guard<std::mutex> lock(g_switchMutex);
    g_vectorFormsAllowed.store(allowed, std::memory_order_relaxed);
    cpufeatures::g_vectorFormsState.store(CurrentState(), std::memory_order_relaxed);
}

void SetAvx512FormsAllowed(bool allowed) {
    const std::lock_guard<std::mutex> lock(g_switchMutex);
    g_avx512FormsAllowed.store(allowed, std::memory_order_relaxed);
    cpufeatures::g_vectorFormsState.store(CurrentState(), std::memory_order_relaxed);
}
