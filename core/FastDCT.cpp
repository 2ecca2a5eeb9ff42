// Float fast DCT-IV: pre-sums that halve the problem level by level, a rotation of every pair,
// and butterflies that rebuild the levels with the secant coefficients. The stages are written
// once for a value type T: a float, or four floats of independent transforms side by side, on
// which every operation acts lane by lane (a coefficient multiplies each lane alike).
#include "core/internal/FastDCT.h"

#include <cmath>

namespace {

// Pre-sum at level N over `total` values. Group 0 (pattern P4): y[i] = x[2i] + x[2i+1],
// y[h] = x[0], y[h+i] = x[2i-1] + x[2i]. Other groups (pattern P2): y[i] = x[2i], y[h] = x[1],
// y[h+i] = x[2i-1] + x[2i+1].
template <int total, int N, typename T = float> void PreSumT(const T* x, T* y) {
    const int h = N / 2;
    for (int i = 0; i < h; ++i)
        y[i] = x[2 * i] + x[2 * i + 1];
    y[h] = x[0];
    for (int i = 1; i < h; ++i)
        y[h + i] = x[2 * i - 1] + x[2 * i];
    for (int g = N; g < total; g += N) {
        const T* xg = x + g;
        T* yg = y + g;
        for (int i = 0; i < h; ++i)
            yg[i] = xg[2 * i];
        yg[h] = xg[1];
        for (int i = 1; i < h; ++i)
            yg[h + i] = xg[2 * i - 1] + xg[2 * i + 1];
    }
}

// Secant coefficients: c_i = scale / (2 cos((2i+1) pi / (4N))) for i < N (pattern T4) and
// d_i = 1 / (2 cos((2i+1) pi / (2N))) for i < N/2 (pattern T2).
double SecantT4(int i, int N, double scale) {
    return scale / (2.0 * std::cos((2 * i + 1) * M_PI / (4.0 * N)));
}
double SecantT2(int i, int N) {
    return 1.0 / (2.0 * std::cos((2 * i + 1) * M_PI / (2.0 * N)));
}

// Coefficient sets of one level, single precision, computed once.
struct LevelCoeffs {
    float c[64];
    float d[32];
    LevelCoeffs(int N, double scale) {
        for (int i = 0; i < N; ++i)
            c[i] = static_cast<float>(SecantT4(i, N, scale));
        for (int i = 0; i < N / 2; ++i)
            d[i] = static_cast<float>(SecantT2(i, N));
    }
};

const LevelCoeffs& Coeffs(int N, int total) {
    static const LevelCoeffs l4(4, 1.0), l8(8, 1.0), l16(16, 1.0), l32(32, 1.0);
    static const LevelCoeffs last32(32, 0.25), last64(64, std::sqrt(2.0) / 8.0);
    if (N == total) return N == 32 ? last32 : last64;
    switch (N) {
    case 4:
        return l4;
    case 8:
        return l8;
    case 16:
        return l16;
    default:
        return l32;
    }
}

// Post-butterfly at level N. Group 0 (T4): y[i] = c_i (x[i] + x[h+i]),
// y[h+i] = c_{h+i} (x[N-1-i] - x[h-1-i]). Other groups (T2): y[i] = x[i] + d_i x[h+i],
// y[N-1-i] = x[i] - d_i x[h+i].
template <int total, int N, typename T = float> void PostButterflyT(const T* x, T* y) {
    const LevelCoeffs& k = Coeffs(N, total);
    const int h = N / 2;
    for (int i = 0; i < h; ++i) {
        y[i] = k.c[i] * (x[i] + x[h + i]);
        y[h + i] = k.c[h + i] * (x[N - 1 - i] - x[h - 1 - i]);
    }
    for (int g = N; g < total; g += N) {
        const T* xg = x + g;
        T* yg = y + g;
        for (int i = 0; i < h; ++i) {
            const T p = k.d[i] * xg[h + i];
            yg[i] = xg[i] + p;
            yg[N - 1 - i] = xg[i] - p;
        }
    }
}

// Pair 0 rotates by pi/8; every other pair becomes (x0 + x1/sqrt2, x0 - x1/sqrt2).
template <int total, typename T = float> void PairStageT(T* x) {
    static const float c1 = static_cast<float>(std::cos(M_PI / 8.0));
    static const float c3 = static_cast<float>(std::cos(3.0 * M_PI / 8.0));
    const T x0 = x[0];
    const T x1 = x[1];
    x[0] = x0 * c1 + x1 * c3;
    x[1] = x0 * c3 - x1 * c1;
    for (int i = 2; i < total; i += 2) {
        const T a = x[i];
        const T b = x[i + 1] * 0.70710677f;
        x[i] = a + b;
        x[i + 1] = a - b;
    }
}

// Runtime-level forms for the named stages.
void PreSum(const float* x, float* y, int total, int N) {
    if (total == 32) {
        switch (N) {
        case 32:
            return PreSumT<32, 32>(x, y);
        case 16:
            return PreSumT<32, 16>(x, y);
        case 8:
            return PreSumT<32, 8>(x, y);
        default:
            return PreSumT<32, 4>(x, y);
        }
    }
    switch (N) {
    case 64:
        return PreSumT<64, 64>(x, y);
    case 32:
        return PreSumT<64, 32>(x, y);
    case 16:
        return PreSumT<64, 16>(x, y);
    case 8:
        return PreSumT<64, 8>(x, y);
    default:
        return PreSumT<64, 4>(x, y);
    }
}

void PostButterfly(const float* x, float* y, int total, int N) {
    if (total == 32) {
        switch (N) {
        case 32:
            return PostButterflyT<32, 32>(x, y);
        case 16:
            return PostButterflyT<32, 16>(x, y);
        case 8:
            return PostButterflyT<32, 8>(x, y);
        default:
            return PostButterflyT<32, 4>(x, y);
        }
    }
    switch (N) {
    case 64:
        return PostButterflyT<64, 64>(x, y);
    case 32:
        return PostButterflyT<64, 32>(x, y);
    case 16:
        return PostButterflyT<64, 16>(x, y);
    case 8:
        return PostButterflyT<64, 8>(x, y);
    default:
        return PostButterflyT<64, 4>(x, y);
    }
}

void PairStage(float* x, int total) {
    if (total == 32)
        PairStageT<32>(x);
    else
        PairStageT<64>(x);
}

// Pre-sums from level `total` down to 4 alternating between two arrays.
template <int total, int N, typename T> void PreSums(T*& a, T*& b) {
    PreSumT<total, N, T>(a, b);
    T* t = a;
    a = b;
    b = t;
    if constexpr (N > 4) PreSums<total, N / 2, T>(a, b);
}

// Post-butterflies from level N up to `total`, the last one into out.
template <int total, int N, typename T> void PostButterflies(T*& a, T*& b, T* out) {
    if constexpr (N == total) {
        PostButterflyT<total, N, T>(a, out);
    } else {
        PostButterflyT<total, N, T>(a, b);
        T* t = a;
        a = b;
        b = t;
        PostButterflies<total, 2 * N, T>(a, b, out);
    }
}

// The whole transform: pre-sums, the pair stage, post-butterflies; `in` and a scratch array
// alternate. Every stage is inlined into the one function, so the stages' short loops run as
// straight-line code (each value still formed by the same operations in the same order).
template <int total, typename T> __attribute__((flatten)) void FastDCT(T* in, T* out) {
    T scratch[total];
    T* a = in;
    T* b = scratch;
    PreSums<total, total, T>(a, b);
    PairStageT<total, T>(a);
    PostButterflies<total, 4, T>(a, b, out);
}

} // namespace

void FastDCT32Bands(float* in, float* out) {
    FastDCT<32, float>(in, out);
}
void FastDCT64Bands(float* in, float* out) {
    FastDCT<64, float>(in, out);
}
void FastDCT32BandsLanes(FloatLanes4* in, FloatLanes4* out) {
    FastDCT<32, FloatLanes4>(in, out);
}
#if defined(__x86_64__)
// The stages flattened into this avx2-target function, so that every eight-lane operation is one
// 256-bit instruction.
__attribute__((target("avx2"), flatten)) void FastDCT32BandsLanes8(FloatLanes8* in, FloatLanes8* out) {
    FastDCT<32, FloatLanes8>(in, out);
}
// Likewise with sixteen lanes, one 512-bit instruction each.
__attribute__((target("avx512f"), flatten)) void FastDCT32BandsLanes16(FloatLanes16* in, FloatLanes16* out) {
    FastDCT<32, FloatLanes16>(in, out);
}
#endif

void mtype432(const float* x, float* y) {
    PreSum(x, y, 32, 32);
}
void mtype416(const float* x, float* y) {
    PreSum(x, y, 32, 16);
}
void mtype48(const float* x, float* y) {
    PreSum(x, y, 32, 8);
}
void mtype44(const float* x, float* y) {
    PreSum(x, y, 32, 4);
}
void mxx2(float* x) {
    PairStage(x, 32);
}
void mtt44(const float* x, float* y) {
    PostButterfly(x, y, 32, 4);
}
void mtt48(const float* x, float* y) {
    PostButterfly(x, y, 32, 8);
}
void mtt416(const float* x, float* y) {
    PostButterfly(x, y, 32, 16);
}
void tt432(const float* x, float* y) {
    PostButterfly(x, y, 32, 32);
}

void mtype464b(const float* x, float* y) {
    PreSum(x, y, 64, 64);
}
void mtype432b(const float* x, float* y) {
    PreSum(x, y, 64, 32);
}
void mtype416b(const float* x, float* y) {
    PreSum(x, y, 64, 16);
}
void mtype48b(const float* x, float* y) {
    PreSum(x, y, 64, 8);
}
void mtype44b(const float* x, float* y) {
    PreSum(x, y, 64, 4);
}
void mxx2b(float* x) {
    PairStage(x, 64);
}
void mtt44b(const float* x, float* y) {
    PostButterfly(x, y, 64, 4);
}
void mtt48b(const float* x, float* y) {
    PostButterfly(x, y, 64, 8);
}
void mtt416b(const float* x, float* y) {
    PostButterfly(x, y, 64, 16);
}
void mtt432b(const float* x, float* y) {
    PostButterfly(x, y, 64, 32);
}
void mtt464b(const float* x, float* y) {
    PostButterfly(x, y, 64, 64);
}
