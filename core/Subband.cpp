// CSubband's ADPCM reconstruction and noise generator.
#include <algorithm>

#include "core/internal/PrmCh.h"
#include "core/internal/Q23.h"

void CSubband::InverseADPCM() {
    for (int k = 0; k < 4; ++k)
        nADPCMCoeff[k] = int(uint32_t(nADPCMCoeff[k]) << 8);
    const int n = std::clamp(nNumSample, 0, 32);
    for (int i = 4; i < 4 + n; ++i) {
        int64_t p = 0;
        for (int k = 0; k < 4; ++k)
            p += int64_t(nADPCMCoeff[k]) * pnSample[i - 1 - k];
        const int pred = ktl_q23::Clamp((p + (int64_t(1) << 20)) >> 21);
        pnSample[i] = ktl_q23::Clamp(int64_t(pnSample[i]) + pred);
    }
}

void CSubband::GenRandomSamples(int n, int scale) {
    const int64_t a = (int64_t(scale) * 29058987 + (int64_t(1) << 22)) >> 23; // 2 sqrt(3), Q23
    n = std::clamp(n, 0, 32);
    for (int i = 0; i < n; ++i) {
        nNoiseState = int32_t(uint32_t(nNoiseState) * 1103515245u + 12345u);
        const int64_t r = int64_t(uint32_t(nNoiseState) & 0x7FFFFFFFu) - (int64_t(1) << 30);
        pnSample[4 + i] = int((a * r + (int64_t(1) << 30)) >> 31);
    }
}
