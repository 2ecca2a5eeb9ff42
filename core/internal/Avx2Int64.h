// Helpers for the AVX2 forms of the fixed-point arithmetic: four signed 64-bit lanes.
// Included only by code compiled for x86-64; every function carries the avx2 target, so the
// callers must be avx2-target functions run only where CpuHasAvx2() holds.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace ktl_avx2 {

// Four 32-bit entries widened to 64 bits.
__attribute__((target("avx2"))) inline __m256i Load4(const int* p) {
    return _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The same, in reverse order (p[3], p[2], p[1], p[0]).
__attribute__((target("avx2"))) inline __m256i Load4Reversed(const int* p) {
    return _mm256_cvtepi32_epi64(
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), 0x1B));
}

// (v + round) >> bits, arithmetic, for |v + round| < 2^61: the shift is made logical on the
// value plus 2^62, which is non-negative, and 2^62 >> bits taken off again.
__attribute__((target("avx2"))) inline __m256i RoundShift(__m256i v, int64_t round, int bits) {
    const int64_t bias = int64_t{1} << 62;
    const __m128i count = _mm_cvtsi32_si128(bits);
    return _mm256_sub_epi64(_mm256_srl_epi64(_mm256_add_epi64(v, _mm256_set1_epi64x(bias + round)), count),
                            _mm256_set1_epi64x(bias >> bits));
}

// Each lane limited to [lo, hi].
__attribute__((target("avx2"))) inline __m256i ClampLanes(__m256i v, int64_t lo, int64_t hi) {
    const __m256i vlo = _mm256_set1_epi64x(lo);
    const __m256i vhi = _mm256_set1_epi64x(hi);
    v = _mm256_blendv_epi8(v, vlo, _mm256_cmpgt_epi64(vlo, v));
    return _mm256_blendv_epi8(v, vhi, _mm256_cmpgt_epi64(v, vhi));
}

// The low 32 bits of the four lanes.
__attribute__((target("avx2"))) inline __m128i Low32(__m256i v) {
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
}

// The low 32 bits of the four lanes stored at p.
__attribute__((target("avx2"))) inline void StoreLow32(int* p, __m256i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), Low32(v));
}

} // namespace ktl_avx2
