// CSubband's ADPCM reconstruction and noise generator.
#include <algorithm>

#include "core/internal/PrmCh.h"
#include "core/internal/Q23.h"
#include "streamformat/CpuFeatures.h"

#if defined(__x86_64__)
#include "core/internal/Avx2Int64.h"
#endif

void CSubband::InverseADPCM(int samples) {
    for (int k = 0; k < 4; ++k)
        nADPCMCoeff[k] = int(uint32_t(nADPCMCoeff[k]) << 8);
    const int n = std::clamp(samples, 0, 32);
    for (int i = 4; i < 4 + n; ++i) {
        int64_t p = 0;
        for (int k = 0; k < 4; ++k)
            p += int64_t(nADPCMCoeff[k]) * pnSample[i - 1 - k];
        const int pred = ktl_q23::Clamp((p + (int64_t(1) << 20)) >> 21);
        pnSample[i] = ktl_q23::Clamp(int64_t(pnSample[i]) + pred);
    }
}

namespace {

// InverseADPCM of N bands (coefficients already in Q21) with each band's four latest samples
// held in registers rather than read back from the array it has just written, and the N bands'
// steps interleaved, so that the bands' recurrences overlap. Each band's values are formed as the
// single call forms them: the four exact 64-bit products and the rounding summed (in wrapping
// 64-bit arithmetic, where the order of the sums does not matter), shifted and clamped, then
// added to the sample and clamped.
template <int N> void InverseADPCMInRegisters(CSubband* const* b, int n) {
    int64_t c[N][4], s[N][4];
    int* x[N];
    for (int l = 0; l < N; ++l) {
        x[l] = b[l]->pnSample;
        for (int k = 0; k < 4; ++k) {
            c[l][k] = b[l]->nADPCMCoeff[k];
            s[l][k] = x[l][3 - k]; // sample i - 1 - k
        }
    }
    for (int i = 4; i < 4 + n; ++i)
        for (int l = 0; l < N; ++l) {
            const uint64_t older = uint64_t(c[l][1] * s[l][1]) + uint64_t(c[l][2] * s[l][2]) +
                                   uint64_t(c[l][3] * s[l][3]) + (uint64_t(1) << 20);
            const auto p = int64_t(uint64_t(c[l][0] * s[l][0]) + older);
            const int pred = ktl_q23::Clamp(p >> 21);
            const int v = ktl_q23::Clamp(int64_t(x[l][i]) + pred);
            x[l][i] = v;
            s[l][3] = s[l][2];
            s[l][2] = s[l][1];
            s[l][1] = s[l][0];
            s[l][0] = v;
        }
}

#if defined(__x86_64__)
// The four bands' 64-bit lanes of entry i of their sample arrays.
__attribute__((target("avx2"))) inline __m256i Entries(CSubband* const* b, int i) {
    return _mm256_setr_epi64x(b[0]->pnSample[i], b[1]->pnSample[i], b[2]->pnSample[i], b[3]->pnSample[i]);
}

// InverseADPCM of four bands, a lane each: the four products of a lane are exact 64-bit products
// of 32-bit coefficients and 24-bit samples (their sum below 2^58, inside the range of the
// rounding shift), rounded, shifted and clamped as the single call does; the recurrence runs
// sample by sample in every lane.
__attribute__((target("avx2"))) void InverseADPCM4(CSubband* const* b, int n) {
    __m256i c[4];
    for (int k = 0; k < 4; ++k)
        c[k] = _mm256_setr_epi64x(b[0]->nADPCMCoeff[k], b[1]->nADPCMCoeff[k], b[2]->nADPCMCoeff[k],
                                  b[3]->nADPCMCoeff[k]);
    // s[k]: sample i - 1 - k of every lane.
    __m256i s[4] = {Entries(b, 3), Entries(b, 2), Entries(b, 1), Entries(b, 0)};
    alignas(32) int64_t out[4];
    for (int i = 4; i < 4 + n; ++i) {
        __m256i p = _mm256_mul_epi32(c[0], s[0]);
        for (int k = 1; k < 4; ++k)
            p = _mm256_add_epi64(p, _mm256_mul_epi32(c[k], s[k]));
        const __m256i pred =
            ktl_avx2::ClampLanes(ktl_avx2::RoundShift(p, int64_t(1) << 20, 21), -0x800000, 0x7FFFFF);
        const __m256i v = ktl_avx2::ClampLanes(_mm256_add_epi64(Entries(b, i), pred), -0x800000, 0x7FFFFF);
        _mm256_store_si256(reinterpret_cast<__m256i*>(out), v);
        for (int l = 0; l < 4; ++l)
            b[l]->pnSample[i] = int(out[l]);
        s[3] = s[2];
        s[2] = s[1];
        s[1] = s[0];
        s[0] = v;
    }
}
#endif

} // namespace

void CSubband::InverseADPCM(CSubband* const* bands, int count, int samples) {
    int first = 0;
#if defined(__x86_64__)
    if (UseVectorForms()) {
        const int n = std::clamp(samples, 0, 32);
        for (; first + 4 <= count; first += 4) {
            for (int l = 0; l < 4; ++l)
                for (int k = 0; k < 4; ++k)
                    bands[first + l]->nADPCMCoeff[k] = int(uint32_t(bands[first + l]->nADPCMCoeff[k]) << 8);
            InverseADPCM4(bands + first, n);
        }
        // The one to three bands left together, in registers.
        const int left = count - first;
        if (left > 0) {
            for (int l = first; l < count; ++l)
                for (int k = 0; k < 4; ++k)
                    bands[l]->nADPCMCoeff[k] = int(uint32_t(bands[l]->nADPCMCoeff[k]) << 8);
            if (left == 1) InverseADPCMInRegisters<1>(bands + first, n);
            if (left == 2) InverseADPCMInRegisters<2>(bands + first, n);
            if (left == 3) InverseADPCMInRegisters<3>(bands + first, n);
        }
        return;
    }
#endif
    for (int i = first; i < count; ++i)
        bands[i]->InverseADPCM(samples);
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
