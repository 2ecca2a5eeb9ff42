// Fixed-point fast DCT-IV: headroom pre-shift, pre-sums down to level 16, the 8-point matrix
// stages, secant butterflies back up to the full level (each product R(x, c) with a pre-shift
// so that the Q23 multiplier stays below 1.0), saturation after every stage.
#include "core/internal/FixPointFastDCT.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "streamformat/CpuFeatures.h"
#include "core/internal/Q23.h"

#if defined(__x86_64__)
#include "core/internal/Avx2Int64.h"
#endif

using ktl_q23::Mul;
using ktl_q23::ScaledCoeff;

namespace {

struct Matrices {
    int32_t m8[64];
    int32_t lcu[56];
    Matrices() {
        for (int i = 0; i < 8; ++i) {
            for (int k = 0; k < 8; ++k)
                m8[8 * i + k] = static_cast<int32_t>(
                    std::lround(8388608.0 * std::cos(M_PI * (2 * i + 1) * (2 * k + 1) / 32.0)));
            for (int k = 1; k < 8; ++k)
                lcu[7 * i + k - 1] =
                    static_cast<int32_t>(std::lround(8388608.0 * std::cos(M_PI * (2 * i + 1) * k / 16.0)));
        }
    }
};
const Matrices kMatrices;

#if defined(__x86_64__)
// The 8-point stages as columns widened to 64 bits for the vector form: column k holds
// matrix[i][k] for the outputs i = 0..7; the stage with the implicit first coefficient gets
// 2^23 as its column 0.
struct MatrixColumns {
    alignas(32) int64_t m8[8][8];
    alignas(32) int64_t lcu[8][8];
    MatrixColumns() {
        for (int i = 0; i < 8; ++i) {
            lcu[0][i] = int64_t{1} << 23;
            for (int k = 0; k < 8; ++k)
                m8[k][i] = kMatrices.m8[8 * i + k];
            for (int k = 1; k < 8; ++k)
                lcu[k][i] = kMatrices.lcu[7 * i + k - 1];
        }
    }
};
const MatrixColumns kColumns;

// One 8-point stage, y[i] = clamp((sum_k column[k][i] x[k] + 2^22) >> 23): every product is a
// signed 32 x 32 -> 64-bit product and the sums stay below 8 * 2^31 * 2^23 = 2^57, so the
// result is the scalar form's bit for bit.
__attribute__((target("avx2"))) void MatrixStageAvx2(const int* x, const int64_t (*column)[8], int* y,
                                                     int64_t lo, int64_t hi) {
    __m256i a0 = _mm256_setzero_si256();
    __m256i a1 = _mm256_setzero_si256();
    for (int k = 0; k < 8; ++k) {
        const __m256i xk = _mm256_set1_epi64x(x[k]);
        a0 = _mm256_add_epi64(
            a0, _mm256_mul_epi32(xk, _mm256_load_si256(reinterpret_cast<const __m256i*>(column[k]))));
        a1 = _mm256_add_epi64(
            a1, _mm256_mul_epi32(xk, _mm256_load_si256(reinterpret_cast<const __m256i*>(column[k] + 4))));
    }
    const int64_t round = int64_t{1} << 22;
    ktl_avx2::StoreLow32(y, ktl_avx2::ClampLanes(ktl_avx2::RoundShift(a0, round, 23), lo, hi));
    ktl_avx2::StoreLow32(y + 4, ktl_avx2::ClampLanes(ktl_avx2::RoundShift(a1, round, 23), lo, hi));
}
#endif

// Butterfly coefficients of one level in the R(x, c) form: T4 (c_i, scaled for the last level)
// and T2 (d_i).
struct LevelCoeffs {
    ScaledCoeff c[64];
    ScaledCoeff d[32];
    LevelCoeffs(int N, double scale) {
        for (int i = 0; i < N; ++i)
            c[i] = ktl_q23::MakeScaledCoeff(scale / (2.0 * std::cos((2 * i + 1) * M_PI / (4.0 * N))));
        for (int i = 0; i < N / 2; ++i)
            d[i] = ktl_q23::MakeScaledCoeff(1.0 / (2.0 * std::cos((2 * i + 1) * M_PI / (2.0 * N))));
    }
};

const LevelCoeffs kLevel16(16, 1.0);
const LevelCoeffs kLevel32(32, 1.0);
const LevelCoeffs kLast32(32, 0.25);
const LevelCoeffs kLast64(64, std::sqrt(2.0) / 8.0);

// The coefficients of level N in a transform of `total` points (the last level carries the
// output scale), chosen at compile time.
template <int total, int N> const LevelCoeffs& Coeffs() {
    if constexpr (N == total)
        return N == 32 ? kLast32 : kLast64;
    else
        return N == 16 ? kLevel16 : kLevel32;
}

#if defined(__x86_64__)
// A level's coefficients as whole multipliers for the vector form: R(x, c) = (x (C 2^k) + 2^22)
// >> 23, the same integer product as (x 2^k) C, with C 2^k below 2^31. `c` holds T4's, `d` T2's.
struct LevelMultipliers {
    alignas(32) int64_t c[64];
    alignas(32) int64_t d[32];
    explicit LevelMultipliers(const LevelCoeffs& k) {
        for (int i = 0; i < 64; ++i)
            c[i] = int64_t{k.c[i].nC} << k.c[i].nShift;
        for (int i = 0; i < 32; ++i)
            d[i] = int64_t{k.d[i].nC} << k.d[i].nShift;
    }
};

const LevelMultipliers kMul16(kLevel16);
const LevelMultipliers kMul32(kLevel32);
const LevelMultipliers kMulLast32(kLast32);
const LevelMultipliers kMulLast64(kLast64);

template <int total, int N> const LevelMultipliers& Multipliers() {
    if constexpr (N == total)
        return N == 32 ? kMulLast32 : kMulLast64;
    else
        return N == 16 ? kMul16 : kMul32;
}
#endif

} // namespace

CFixPointFastDCTBase::CFixPointFastDCTBase(unsigned width)
    : m_nuWidth(width), m_nMax((int64_t{1} << (width - 1)) - 1), m_nMin(-(int64_t{1} << (width - 1))) {
    m_pLCUMatrix = new int[56];
    m_p8x8Matrix = new int[64];
    std::memcpy(m_pLCUMatrix, kMatrices.lcu, sizeof kMatrices.lcu);
    std::memcpy(m_p8x8Matrix, kMatrices.m8, sizeof kMatrices.m8);
    m_bReady = true;
}

CFixPointFastDCTBase::~CFixPointFastDCTBase() {
    delete[] m_pLCUMatrix;
    delete[] m_p8x8Matrix;
    m_pLCUMatrix = nullptr;
    m_p8x8Matrix = nullptr;
    m_bReady = false;
}

int32_t CFixPointFastDCTBase::Sat(int64_t v) const {
    return static_cast<int32_t>(v < m_nMin ? m_nMin : (v > m_nMax ? m_nMax : v));
}

namespace {

// y[i] = sat((sum_k matrix[8i+k] x[k] + 2^22) >> 23), i < n.
template <typename SatFn>
inline void Matrix8(const int* x, const int* matrix, int* y, unsigned n, SatFn sat) {
    for (unsigned i = 0; i < n; ++i) {
        int64_t acc = 0;
        for (unsigned k = 0; k < 8; ++k)
            acc += static_cast<int64_t>(matrix[8 * i + k]) * x[k];
        y[i] = sat((acc + (int64_t{1} << 22)) >> 23);
    }
}

// y[i] = sat(((x[0] << 23) + sum_{k=1..7} matrix[7i+k-1] x[k] + 2^22) >> 23), i < n.
template <typename SatFn>
inline void MatrixLCU(const int* x, const int* matrix, int* y, unsigned n, SatFn sat) {
    for (unsigned i = 0; i < n; ++i) {
        int64_t acc = static_cast<int64_t>(x[0]) * (int64_t{1} << 23);
        for (unsigned k = 1; k < 8; ++k)
            acc += static_cast<int64_t>(matrix[7 * i + k - 1]) * x[k];
        y[i] = sat((acc + (int64_t{1} << 22)) >> 23);
    }
}

} // namespace

void CFixPointFastDCTBase::MatrixMultiply(int* x, int* matrix, int* y, unsigned n) {
    Matrix8(x, matrix, y, n, [this](int64_t v) { return Sat(v); });
}

void CFixPointFastDCTBase::LCU_MatrixMultiply(int* x, int* matrix, int* y, unsigned n) {
    MatrixLCU(x, matrix, y, n, [this](int64_t v) { return Sat(v); });
}

namespace {

// Pre-sum at level N (patterns P4 on group 0, P2 on the others), saturated.
template <int total, int N, typename SatFn> void FixedPreSum(const int* x, int* y, SatFn sat) {
    const int h = N / 2;
    for (int i = 0; i < h; ++i)
        y[i] = sat(int64_t{x[2 * i]} + x[2 * i + 1]);
    y[h] = x[0];
    for (int i = 1; i < h; ++i)
        y[h + i] = sat(int64_t{x[2 * i - 1]} + x[2 * i]);
    for (int g = N; g < total; g += N) {
        const int* xg = x + g;
        int* yg = y + g;
        for (int i = 0; i < h; ++i)
            yg[i] = xg[2 * i];
        yg[h] = xg[1];
        for (int i = 1; i < h; ++i)
            yg[h + i] = sat(int64_t{xg[2 * i - 1]} + xg[2 * i + 1]);
    }
}

// Post-butterfly at level N: T4 on group 0 (sum or difference first, then R), T2 on the others
// (the product rounded first, then added and subtracted); saturated.
template <int total, int N, typename SatFn> void FixedButterfly(int* x, int* y, SatFn sat) {
    const LevelCoeffs& k = Coeffs<total, N>();
    const int h = N / 2;
    for (int i = 0; i < h; ++i) {
        y[i] = sat(Mul(int64_t{x[i]} + x[h + i], k.c[i]));
        y[h + i] = sat(Mul(int64_t{x[N - 1 - i]} - x[h - 1 - i], k.c[h + i]));
    }
    for (int g = N; g < total; g += N) {
        int* xg = x + g;
        int* yg = y + g;
        for (int i = 0; i < h; ++i) {
            xg[h + i] = Mul(xg[h + i], k.d[i]);
            yg[i] = sat(int64_t{xg[i]} + xg[h + i]);
            yg[N - 1 - i] = sat(int64_t{xg[i]} - xg[h + i]);
        }
    }
}

#if defined(__x86_64__)
// R(v, c) of four lanes as Mul forms it, taken as a 32-bit value: v (at most 33 bits) times the
// whole multiplier m (below 2^31) as an exact 64-bit product, from the unsigned low half of v and
// its signed high half; the product stays below 2^33 * 41 * 2^23 < 2^61 in size, inside the range
// of the rounding shift.
__attribute__((target("avx2"))) inline __m128i MulLanes(__m256i v, __m256i m) {
    const __m256i low = _mm256_mul_epu32(v, m);
    const __m256i high = _mm256_slli_epi64(_mm256_mul_epi32(_mm256_srli_epi64(v, 32), m), 32);
    return ktl_avx2::Low32(ktl_avx2::RoundShift(_mm256_add_epi64(low, high), int64_t{1} << 22, 23));
}

// Four 32-bit lanes limited to [lo, hi] (both within the 32-bit range).
__attribute__((target("avx2"))) inline __m128i Clamp32(__m128i v, __m128i lo, __m128i hi) {
    return _mm_min_epi32(_mm_max_epi32(v, lo), hi);
}

__attribute__((target("avx2"))) inline __m128i Reverse32(__m128i v) {
    return _mm_shuffle_epi32(v, 0x1B);
}

__attribute__((target("avx2"))) inline __m256i Load4x64(const int64_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline void Store4(int* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// FixedButterfly four outputs at a time: every lane makes the scalar form's integer operations
// (64-bit sum or difference, the product rounded and cut to 32 bits, then saturated), so the
// results are the same bits.
template <int total, int N>
__attribute__((target("avx2"))) void FixedButterflyAvx2(int* x, int* y, int64_t lo, int64_t hi) {
    using ktl_avx2::Load4;
    using ktl_avx2::Load4Reversed;
    const LevelMultipliers& k = Multipliers<total, N>();
    const int h = N / 2;
    const __m128i vlo = _mm_set1_epi32(static_cast<int32_t>(lo));
    const __m128i vhi = _mm_set1_epi32(static_cast<int32_t>(hi));
    for (int i = 0; i < h; i += 4) {
        const __m256i sum = _mm256_add_epi64(Load4(x + i), Load4(x + h + i));
        Store4(y + i, Clamp32(MulLanes(sum, Load4x64(k.c + i)), vlo, vhi));
        const __m256i dif = _mm256_sub_epi64(Load4Reversed(x + N - 4 - i), Load4Reversed(x + h - 4 - i));
        Store4(y + h + i, Clamp32(MulLanes(dif, Load4x64(k.c + h + i)), vlo, vhi));
    }
    for (int g = N; g < total; g += N) {
        int* xg = x + g;
        int* yg = y + g;
        for (int i = 0; i < h; i += 4) {
            const __m128i p = MulLanes(Load4(xg + h + i), Load4x64(k.d + i));
            Store4(xg + h + i, p);
            const __m256i a = Load4(xg + i);
            const __m256i b = _mm256_cvtepi32_epi64(p);
            Store4(yg + i, ktl_avx2::Low32(ktl_avx2::ClampLanes(_mm256_add_epi64(a, b), lo, hi)));
            Store4(yg + N - 4 - i,
                   Reverse32(ktl_avx2::Low32(ktl_avx2::ClampLanes(_mm256_sub_epi64(a, b), lo, hi))));
        }
    }
}
#endif

} // namespace

namespace {

// Pre-sums from level N down to 16, alternating between two arrays.
template <int total, int N, typename SatFn> void FixedPreSums(int*& a, int*& b, SatFn sat) {
    FixedPreSum<total, N>(a, b, sat);
    int* t = a;
    a = b;
    b = t;
    if constexpr (N > 16) FixedPreSums<total, N / 2>(a, b, sat);
}

// Butterflies from level N up to `total`, the last one into out.
template <int total, int N, typename SatFn> void FixedButterflies(int*& a, int*& b, int* out, SatFn sat) {
    if constexpr (N == total) {
        FixedButterfly<total, N>(a, out, sat);
    } else {
        FixedButterfly<total, N>(a, b, sat);
        int* t = a;
        a = b;
        b = t;
        FixedButterflies<total, 2 * N>(a, b, out, sat);
    }
}

#if defined(__x86_64__)
// FixedPreSum four pairs at a time. Eight entries x[2i..2i+7] give the even entries E (x[2i],
// ..) and the odd ones O (x[2i+1], ..) as 64-bit lanes; the odd entries one pair back (x[2i-1],
// ..) are O moved up a lane with the last odd entry of the previous four in front (zero before
// the first). Sums are 64-bit and saturated as in the scalar form; entry h, which the scalar form
// copies, is written last.
__attribute__((target("avx2"))) void FixedPreSumAvx2(int total, int N, const int* x, int* y, int64_t lo,
                                                     int64_t hi) {
    const int h = N / 2;
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    for (int g = 0; g < total; g += N) {
        const int* xg = x + g;
        int* yg = y + g;
        __m256i before = _mm256_setzero_si256();
        for (int i = 0; i < h; i += 4) {
            const __m256i v = _mm256_permutevar8x32_epi32(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xg + 2 * i)), split);
            const __m256i even = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(v));
            const __m256i odd = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1));
            const __m256i back =
                _mm256_blend_epi32(_mm256_permute4x64_epi64(odd, _MM_SHUFFLE(2, 1, 0, 3)),
                                   _mm256_permute4x64_epi64(before, _MM_SHUFFLE(3, 3, 3, 3)), 0x03);
            before = odd;
            if (g == 0) {
                Store4(yg + i, ktl_avx2::Low32(ktl_avx2::ClampLanes(_mm256_add_epi64(even, odd), lo, hi)));
                Store4(yg + h + i,
                       ktl_avx2::Low32(ktl_avx2::ClampLanes(_mm256_add_epi64(back, even), lo, hi)));
            } else {
                Store4(yg + i, _mm256_castsi256_si128(v));
                Store4(yg + h + i,
                       ktl_avx2::Low32(ktl_avx2::ClampLanes(_mm256_add_epi64(back, odd), lo, hi)));
            }
        }
        yg[h] = g == 0 ? xg[0] : xg[1];
    }
}

// FixedPreSums through the vector form of each level, from `total` points down to 16.
__attribute__((target("avx2"))) void FixedPreSumsAvx2(int total, int*& a, int*& b, int64_t lo, int64_t hi) {
    for (int N = total; N >= 16; N /= 2) {
        FixedPreSumAvx2(total, N, a, b, lo, hi);
        std::swap(a, b);
    }
}

// FixedButterflies through the vector form of each level.
template <int total, int N>
__attribute__((target("avx2"))) void FixedButterfliesAvx2(int* a, int* b, int* out, int64_t lo, int64_t hi) {
    if constexpr (N == total) {
        FixedButterflyAvx2<total, N>(a, out, lo, hi);
    } else {
        FixedButterflyAvx2<total, N>(a, b, lo, hi);
        FixedButterfliesAvx2<total, 2 * N>(b, a, out, lo, hi);
    }
}
#endif

#if defined(__x86_64__)
// Four 32-point transforms at once, a 32-bit lane per transform: v[k] holds entry k of the four.
// Each lane makes the plain form's integer operations on its own values (64-bit sums and
// products, the same rounding shifts, saturation after every stage, its own headroom pre-shift),
// so every lane is bit for bit that transform; no entries are shuffled between lanes.
__attribute__((target("avx2"))) inline __m256i Wide(__m128i v) {
    return _mm256_cvtepi32_epi64(v);
}

__attribute__((target("avx2"))) inline __m128i SatLanes(__m256i v, int64_t lo, int64_t hi) {
    return ktl_avx2::Low32(ktl_avx2::ClampLanes(v, lo, hi));
}

// FixedPreSum at level N on lanes of type V; `sum` is the saturated sum of two entries.
template <typename V, typename SumFn>
__attribute__((target("avx2"))) inline void PreSumLanes(int N, const V* x, V* y, SumFn sum) {
    const int h = N / 2;
    for (int i = 0; i < h; ++i)
        y[i] = sum(x[2 * i], x[2 * i + 1]);
    y[h] = x[0];
    for (int i = 1; i < h; ++i)
        y[h + i] = sum(x[2 * i - 1], x[2 * i]);
    for (int g = N; g < 32; g += N) {
        const V* xg = x + g;
        V* yg = y + g;
        for (int i = 0; i < h; ++i)
            yg[i] = xg[2 * i];
        yg[h] = xg[1];
        for (int i = 1; i < h; ++i)
            yg[h + i] = sum(xg[2 * i - 1], xg[2 * i + 1]);
    }
}

// The saturated sum of four lanes, formed in 64 bits.
struct SatSumLanes {
    int64_t nLo;
    int64_t nHi;
    __attribute__((target("avx2"))) __m128i operator()(__m128i a, __m128i b) const {
        return SatLanes(_mm256_add_epi64(Wide(a), Wide(b)), nLo, nHi);
    }
};

// An 8-point stage on lanes: y[i] = sat((x[0] first + sum_k matrix[8i+k] x[k] + 2^22) >> 23),
// where `first` is 0 for the full 8x8 matrix (its k = 0 column in `matrix`) or 1 for the stage
// whose input 0 has the implicit coefficient 2^23 (`matrix` rows of 7 for k = 1..7).
__attribute__((target("avx2"))) void MatrixLanes(const __m128i* x, const int* matrix, bool implicitFirst,
                                                 __m128i* y, int64_t lo, int64_t hi) {
    __m256i w[8];
    for (int k = 0; k < 8; ++k)
        w[k] = Wide(x[k]);
    for (int i = 0; i < 8; ++i) {
        __m256i acc;
        if (implicitFirst) {
            acc = _mm256_slli_epi64(w[0], 23);
            for (int k = 1; k < 8; ++k)
                acc =
                    _mm256_add_epi64(acc, _mm256_mul_epi32(w[k], _mm256_set1_epi64x(matrix[7 * i + k - 1])));
        } else {
            acc = _mm256_setzero_si256();
            for (int k = 0; k < 8; ++k)
                acc = _mm256_add_epi64(acc, _mm256_mul_epi32(w[k], _mm256_set1_epi64x(matrix[8 * i + k])));
        }
        y[i] = SatLanes(ktl_avx2::RoundShift(acc, int64_t{1} << 22, 23), lo, hi);
    }
}

// FixedButterfly at level N of the 32-point transform on lanes.
template <int N>
__attribute__((target("avx2"))) void ButterflyLanes(__m128i* x, __m128i* y, int64_t lo, int64_t hi) {
    const LevelMultipliers& k = Multipliers<32, N>();
    const int h = N / 2;
    const __m128i vlo = _mm_set1_epi32(static_cast<int32_t>(lo));
    const __m128i vhi = _mm_set1_epi32(static_cast<int32_t>(hi));
    for (int i = 0; i < h; ++i) {
        const __m256i sum = _mm256_add_epi64(Wide(x[i]), Wide(x[h + i]));
        y[i] = Clamp32(MulLanes(sum, _mm256_set1_epi64x(k.c[i])), vlo, vhi);
        const __m256i dif = _mm256_sub_epi64(Wide(x[N - 1 - i]), Wide(x[h - 1 - i]));
        y[h + i] = Clamp32(MulLanes(dif, _mm256_set1_epi64x(k.c[h + i])), vlo, vhi);
    }
    for (int g = N; g < 32; g += N) {
        __m128i* xg = x + g;
        __m128i* yg = y + g;
        for (int i = 0; i < h; ++i) {
            const __m256i p = Wide(MulLanes(Wide(xg[h + i]), _mm256_set1_epi64x(k.d[i])));
            const __m256i a = Wide(xg[i]);
            yg[i] = SatLanes(_mm256_add_epi64(a, p), lo, hi);
            yg[N - 1 - i] = SatLanes(_mm256_sub_epi64(a, p), lo, hi);
        }
    }
}

__attribute__((target("avx2"))) void Transform32Lanes4Avx2(const int* in, int* out, bool headroom, int64_t lo,
                                                           int64_t hi) {
    __m128i a[32];
    __m128i b[32];
    for (int k = 0; k < 32; ++k)
        a[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * k));
    // The headroom test per lane: the sum of |x| over the 32 entries above 2^22 gives the
    // pre-shift s = 2, (x + 2) >> 2 in 32-bit arithmetic as the plain form makes it.
    __m256i shift = _mm256_setzero_si256();
    if (headroom) {
        __m256i sum = _mm256_setzero_si256();
        for (int k = 0; k < 32; ++k) {
            const __m256i v = Wide(a[k]);
            const __m256i sign = _mm256_cmpgt_epi64(_mm256_setzero_si256(), v);
            sum = _mm256_add_epi64(sum, _mm256_sub_epi64(_mm256_xor_si256(v, sign), sign));
        }
        const __m256i big = _mm256_cmpgt_epi64(sum, _mm256_set1_epi64x(0x400000));
        const __m128i select = ktl_avx2::Low32(big);
        shift = _mm256_and_si256(big, _mm256_set1_epi64x(2));
        for (int k = 0; k < 32; ++k)
            a[k] = _mm_blendv_epi8(a[k], _mm_srai_epi32(_mm_add_epi32(a[k], _mm_set1_epi32(2)), 2), select);
    }
    PreSumLanes(32, a, b, SatSumLanes{lo, hi});
    PreSumLanes(16, b, a, SatSumLanes{lo, hi});
    MatrixLanes(a, kMatrices.m8, false, b, lo, hi);
    for (int g = 8; g < 32; g += 8)
        MatrixLanes(a + g, kMatrices.lcu, true, b + g, lo, hi);
    ButterflyLanes<16>(b, a, lo, hi);
    ButterflyLanes<32>(a, b, lo, hi);
    // out = sat(out 2^s); a lane without the pre-shift is unchanged (its last butterfly has
    // already saturated it).
    for (int k = 0; k < 32; ++k)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k),
                         SatLanes(_mm256_sllv_epi64(Wide(b[k]), shift), lo, hi));
}
// Eight 32-point transforms at width 24, a 32-bit lane per transform. With every input within
// +-2^25 and every stage output saturated to 24 bits, all sums and differences the plain form
// makes in 64 bits fit 32 bits, and every rounded product (an exact 64-bit product, 2^22 added,
// shifted by 23) fits 32 bits before it is saturated; so 32-bit lanes give the plain form's bits.
// Products are made as even and odd 64-bit lanes and rejoined.
__attribute__((target("avx2"))) inline __m256i Sat8(__m256i v) {
    return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_set1_epi32(-0x800000)), _mm256_set1_epi32(0x7FFFFF));
}

// The low 32 bits of (p + 2^22) >> 23 of the even products `even` and the odd ones `odd`, in
// lane order: bits 23..54 of each sum, moved to the low half (even) or the high half (odd).
__attribute__((target("avx2"))) inline __m256i Round23Rejoin(__m256i even, __m256i odd) {
    const __m256i round = _mm256_set1_epi64x(int64_t{1} << 22);
    return _mm256_blend_epi32(_mm256_srli_epi64(_mm256_add_epi64(even, round), 23),
                              _mm256_slli_epi64(_mm256_add_epi64(odd, round), 9), 0xAA);
}

// R(v, c) of eight lanes as Mul forms it, with the whole multiplier m (below 2^31).
__attribute__((target("avx2"))) inline __m256i MulLanes8(__m256i v, __m256i m) {
    return Round23Rejoin(_mm256_mul_epi32(v, m), _mm256_mul_epi32(_mm256_srli_epi64(v, 32), m));
}

__attribute__((target("avx2"))) inline __m256i SatSum8(__m256i a, __m256i b) {
    return Sat8(_mm256_add_epi32(a, b));
}

// The saturated sum of eight lanes (a sum the 32-bit lanes hold).
struct SatSumLanes8 {
    __attribute__((target("avx2"))) __m256i operator()(__m256i a, __m256i b) const { return SatSum8(a, b); }
};

// An 8-point stage on eight lanes from the widened columns (kColumns: the implicit first
// coefficient is 2^23 there).
__attribute__((target("avx2"))) void MatrixLanes8(const __m256i* x, const int64_t (*column)[8], __m256i* y) {
    __m256i odd[8];
    for (int k = 0; k < 8; ++k)
        odd[k] = _mm256_srli_epi64(x[k], 32);
    for (int i = 0; i < 8; ++i) {
        __m256i e = _mm256_setzero_si256();
        __m256i o = _mm256_setzero_si256();
        for (int k = 0; k < 8; ++k) {
            const __m256i c = _mm256_set1_epi64x(column[k][i]);
            e = _mm256_add_epi64(e, _mm256_mul_epi32(x[k], c));
            o = _mm256_add_epi64(o, _mm256_mul_epi32(odd[k], c));
        }
        y[i] = Sat8(Round23Rejoin(e, o));
    }
}

// Row 7 - i of the stage with the implicit first coefficient is row i with its odd columns
// negated (L[7-i][k] = (-1)^k L[i][k]), as the cosines give it; checked once on the rounded
// values.
bool LcuRowsMirror() {
    for (int i = 0; i < 8; ++i)
        for (int k = 1; k < 8; ++k)
            if (kMatrices.lcu[7 * (7 - i) + k - 1] != (k % 2 ? -1 : 1) * kMatrices.lcu[7 * i + k - 1])
                return false;
    return true;
}
const bool kLcuRowsMirror = LcuRowsMirror();

// That stage on eight lanes from the mirrored rows: with E the products of input 0 (times 2^23)
// and the even columns and O those of the odd columns, row i sums E + O and row 7 - i E - O, the
// very 64-bit integers the whole rows sum, from half the products.
__attribute__((target("avx2"))) void MirroredMatrixLanes8(const __m256i* x, __m256i* y) {
    __m256i odd[8];
    for (int k = 0; k < 8; ++k)
        odd[k] = _mm256_srli_epi64(x[k], 32);
    for (int i = 0; i < 4; ++i) {
        // Even and odd lanes of E and of O.
        __m256i ee = _mm256_setzero_si256();
        __m256i eo = _mm256_setzero_si256();
        __m256i oe = _mm256_setzero_si256();
        __m256i oo = _mm256_setzero_si256();
        for (int k = 0; k < 8; k += 2) {
            const __m256i ce = _mm256_set1_epi64x(kColumns.lcu[k][i]);
            ee = _mm256_add_epi64(ee, _mm256_mul_epi32(x[k], ce));
            eo = _mm256_add_epi64(eo, _mm256_mul_epi32(odd[k], ce));
            const __m256i co = _mm256_set1_epi64x(kColumns.lcu[k + 1][i]);
            oe = _mm256_add_epi64(oe, _mm256_mul_epi32(x[k + 1], co));
            oo = _mm256_add_epi64(oo, _mm256_mul_epi32(odd[k + 1], co));
        }
        y[i] = Sat8(Round23Rejoin(_mm256_add_epi64(ee, oe), _mm256_add_epi64(eo, oo)));
        y[7 - i] = Sat8(Round23Rejoin(_mm256_sub_epi64(ee, oe), _mm256_sub_epi64(eo, oo)));
    }
}

// FixedButterfly at level N of the 32-point transform on eight lanes.
template <int N> __attribute__((target("avx2"))) void ButterflyLanes8(__m256i* x, __m256i* y) {
    const LevelMultipliers& k = Multipliers<32, N>();
    const int h = N / 2;
    for (int i = 0; i < h; ++i) {
        y[i] = Sat8(MulLanes8(_mm256_add_epi32(x[i], x[h + i]), _mm256_set1_epi64x(k.c[i])));
        y[h + i] =
            Sat8(MulLanes8(_mm256_sub_epi32(x[N - 1 - i], x[h - 1 - i]), _mm256_set1_epi64x(k.c[h + i])));
    }
    for (int g = N; g < 32; g += N) {
        __m256i* xg = x + g;
        __m256i* yg = y + g;
        for (int i = 0; i < h; ++i) {
            const __m256i p = MulLanes8(xg[h + i], _mm256_set1_epi64x(k.d[i]));
            yg[i] = SatSum8(xg[i], p);
            yg[N - 1 - i] = Sat8(_mm256_sub_epi32(xg[i], p));
        }
    }
}

__attribute__((target("avx2"))) bool Transform32Lanes8Avx2(const int* in, int* out) {
    __m256i a[32];
    __m256i b[32];
    // The headroom test per lane as in the four-lane form, the sum of |x| in 32 bits (at most
    // 32 * 2^25); inputs beyond +-2^25 leave to another form.
    const __m256i limit = _mm256_set1_epi32(1 << 25);
    __m256i sum = _mm256_setzero_si256();
    __m256i largest = _mm256_setzero_si256();
    for (int k = 0; k < 32; ++k) {
        a[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8 * k));
        const __m256i magnitude = _mm256_abs_epi32(a[k]);
        largest = _mm256_max_epu32(largest, magnitude);
        sum = _mm256_add_epi32(sum, magnitude);
    }
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_max_epu32(largest, limit), limit)) != -1) return false;
    const __m256i big = _mm256_cmpgt_epi32(sum, _mm256_set1_epi32(0x400000));
    const __m256i shift = _mm256_and_si256(big, _mm256_set1_epi32(2));
    for (int k = 0; k < 32; ++k)
        a[k] =
            _mm256_blendv_epi8(a[k], _mm256_srai_epi32(_mm256_add_epi32(a[k], _mm256_set1_epi32(2)), 2), big);
    PreSumLanes(32, a, b, SatSumLanes8{});
    PreSumLanes(16, b, a, SatSumLanes8{});
    MatrixLanes8(a, kColumns.m8, b);
    for (int g = 8; g < 32; g += 8)
        if (kLcuRowsMirror)
            MirroredMatrixLanes8(a + g, b + g);
        else
            MatrixLanes8(a + g, kColumns.lcu, b + g);
    ButterflyLanes8<16>(b, a);
    ButterflyLanes8<32>(a, b);
    // out = sat(out 2^s): saturated outputs times 4 stay within 32 bits.
    for (int k = 0; k < 32; ++k)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * k), Sat8(_mm256_sllv_epi32(b[k], shift)));
    return true;
}
#endif

} // namespace

bool CFixPointFastDCTBase::Transform32Lanes8(const int* in, int* out) {
#if defined(__x86_64__)
    if (m_nuWidth == 24 && UseVectorForms()) return Transform32Lanes8Avx2(in, out);
#endif
    (void)in;
    (void)out;
    return false;
}

void CFixPointFastDCTBase::Transform32Lanes4(const int* in, int* out) {
#if defined(__x86_64__)
    if (UseVectorForms()) {
        Transform32Lanes4Avx2(in, out, m_nuWidth != 32, m_nMin, m_nMax);
        return;
    }
#endif
    int x[32];
    int y[32];
    for (int lane = 0; lane < 4; ++lane) {
        for (int k = 0; k < 32; ++k)
            x[k] = in[4 * k + lane];
        Transform<32>(x, y);
        for (int k = 0; k < 32; ++k)
            out[4 * k + lane] = y[k];
    }
}

template <int total> void CFixPointFastDCTBase::Transform(int* in, int* out) {
    const int64_t hi = m_nMax;
    const int64_t lo = m_nMin;
    const auto sat = [hi, lo](int64_t v) { return static_cast<int32_t>(std::min(std::max(v, lo), hi)); };
    int t[total];
    int s = 0;
    if (m_nuWidth != 32) {
        int64_t sum = 0;
        for (int i = 0; i < 32; ++i)
            sum += std::llabs(static_cast<long long>(in[i]));
        if (sum > 0x400000) s = 2;
    }
    if (s != 0)
        for (int i = 0; i < total; ++i)
            in[i] = (in[i] + 2) >> 2;
    // Pre-sums down to level 16, alternating between in and t; the 8-point stages (group 0
    // through M8, the others through L); the butterflies back up.
    int* a = in;
    int* b = t;
#if defined(__x86_64__)
    if (UseVectorForms()) {
        FixedPreSumsAvx2(total, a, b, lo, hi);
        MatrixStageAvx2(a, kColumns.m8, b, lo, hi);
        for (int g = 8; g < total; g += 8)
            MatrixStageAvx2(a + g, kColumns.lcu, b + g, lo, hi);
        FixedButterfliesAvx2<total, 16>(b, a, out, lo, hi);
    } else
#endif
    {
        FixedPreSums<total, total>(a, b, sat);
        Matrix8(a, m_p8x8Matrix, b, 8, sat);
        for (int g = 8; g < total; g += 8)
            MatrixLCU(a + g, m_pLCUMatrix, b + g, 8, sat);
        FixedButterflies<total, 16>(b, a, out, sat);
    }
    // Without the pre-shift the last butterfly has already saturated every output.
    if (s != 0)
        for (int i = 0; i < total; ++i)
            out[i] = sat(static_cast<int64_t>(out[i]) * (int64_t{1} << s));
}

int CFixPointFastDCT32Band::FixedPointFastDCT32Bands(int* in, int* out) {
    Transform<32>(in, out);
    return 1;
}

void CFixPointFastDCT32Band::FixedPointFastDCT32BandsLanes4(const int* in, int* out) {
    Transform32Lanes4(in, out);
}

bool CFixPointFastDCT32Band::FixedPointFastDCT32BandsLanes8(const int* in, int* out) {
    return Transform32Lanes8(in, out);
}

int CFixPointFastDCT32Band::CheckSaturation32(int* x) {
    for (int i = 0; i < 32; ++i)
        x[i] = Sat(x[i]);
    return 1;
}

int CFixPointFastDCT64Band::FixedPointFastDCT64Bands(int* in, int* out) {
    Transform<64>(in, out);
    return 1;
}

int CFixPointFastDCT64Band::CheckSaturation(int* x) {
    for (int i = 0; i < 64; ++i)
        x[i] = Sat(x[i]);
    return 1;
}
