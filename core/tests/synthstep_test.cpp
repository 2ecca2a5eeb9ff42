// The synthesis steps against a plain rendering of their rules, bit for bit. Fixed point:
// history written as difference and sum pairs and clamped, outputs from the partial sums plus
// eight taps, rounded, shifted and clamped to 24 bits, new partial sums kept as their low 32
// bits. Float: the same sums in single precision in tap order, outputs limited and rounded.
// Runs many blocks so the history index walks the whole ring, with inputs reaching every clamp.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "streamformat/CpuFeatures.h"
#include "core/internal/QmfPrototypes.h"
#include "core/internal/QmfSynthesis.h"

namespace {

int64_t ClampTo(int64_t v, unsigned bits) {
    const int64_t hi = (int64_t{1} << (bits - 1)) - 1;
    const int64_t lo = -(int64_t{1} << (bits - 1));
    return v < lo ? lo : (v > hi ? hi : v);
}

// One block, written index by index as the rules state them.
void ReferenceBlock(int M, const std::vector<int>& y, std::vector<int>& H, std::vector<int>& P, int& i,
                    const std::vector<int>& W, int s, unsigned historyBits, int* out) {
    const int N = 16 * M;
    const int frac = M == 32 ? 21 : 20;
    const int e = i & M;
    const int d = ((N - i) & (M == 32 ? 0xFC0 : 0xF80)) + 2 * e;
    const int half = M / 2;
    for (int k = 0; k < half; ++k) {
        H[i + k] = static_cast<int>(ClampTo(int64_t{y[k]} - y[M - 1 - k], historyBits));
        H[i + half + k] = static_cast<int>(ClampTo(int64_t{y[k]} + y[M - 1 - k], historyBits));
    }
    i = (i - M) & (N - 1);
    for (int k = 0; k < half; ++k) {
        int64_t a = int64_t{P[k]} << frac;
        int64_t b = int64_t{P[half + k]} << frac;
        for (int j = 0; j < 8; ++j) {
            a += int64_t{W[d + k + 2 * M * j]} * H[e + k + 2 * M * j];
            b += int64_t{W[d + half + k + 2 * M * j]} * H[e + half - 1 - k + 2 * M * j];
        }
        out[k] = static_cast<int>(ClampTo((a + (int64_t{1} << (frac - 1 + s))) >> (frac + s), 24));
        out[half + k] = static_cast<int>(ClampTo((b + (int64_t{1} << (frac - 1 + s))) >> (frac + s), 24));
    }
    const int d2 = (d + M) & (N - 1);
    for (int k = 0; k < half; ++k) {
        int64_t a = 0;
        int64_t b = 0;
        for (int j = 0; j < 8; ++j) {
            a += int64_t{W[d2 + k + 2 * M * j]} * H[e + half + k + 2 * M * j];
            b += int64_t{W[d2 + half + k + 2 * M * j]} * H[e + M - 1 - k + 2 * M * j];
        }
        P[k] = static_cast<int32_t>(
            static_cast<uint32_t>(static_cast<uint64_t>((a + (int64_t{1} << (frac - 1))) >> frac)));
        P[half + k] = static_cast<int32_t>(
            static_cast<uint32_t>(static_cast<uint64_t>((b + (int64_t{1} << (frac - 1))) >> frac)));
    }
}

void CompareBlocks(int M, int s, unsigned historyBits, unsigned seed) {
    const int N = 16 * M;
    std::vector<int> w(N);
    BuildFixedPrototype(M == 32 ? kQmfPrototypeP0 : kQmfPrototypeQ, N,
                        M == 32 ? kQmf32FixedScale : kQmf64FixedScale, w.data());
    std::vector<int> window(2 * N);
    BuildFixedSynthesisWindow(w.data(), N, M, window.data());
    std::vector<int> refH(N), refP(M), H(N), P(M);
    int refIndex = 0;
    int index = 0;
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 2e6);
    const int64_t yMax = (int64_t{1} << (historyBits - 1)) - 1;
    std::vector<int> y(M), refOut(M), out(M);
    for (int block = 0; block < 3 * N / M + 5; ++block) {
        for (int k = 0; k < M; ++k)
            y[k] = static_cast<int>(ClampTo(static_cast<int64_t>(g(rng)) << (historyBits - 24), historyBits));
        if (block % 7 == 3) { // loud blocks: history clamps, outputs clamp
            y[0] = static_cast<int>(yMax);
            y[M - 1] = static_cast<int>(-yMax - 1);
            y[1] = static_cast<int>(yMax);
            y[M - 2] = static_cast<int>(yMax);
        }
        ReferenceBlock(M, y, refH, refP, refIndex, window, s, historyBits, refOut.data());
        SynthesizeFixedBlock(M, y.data(), H.data(), P.data(), index, window.data(), s, historyBits,
                             out.data());
        ASSERT_EQ(index, refIndex);
        for (int k = 0; k < M; ++k)
            ASSERT_EQ(out[k], refOut[k]) << "M " << M << " block " << block << " output " << k;
        for (int k = 0; k < M; ++k)
            ASSERT_EQ(P[k], refP[k]) << "M " << M << " block " << block << " partial " << k;
        ASSERT_EQ(H, refH) << "M " << M << " block " << block;
    }
}

// One float block as the rules state it: history pairs in single precision, each output the
// carried partial sum plus the eight taps added in tap order, limited to the 24-bit range and
// rounded as floor(v + 0.5); each new partial sum the eight overlap taps from zero.
void ReferenceFloatBlock(int M, const std::vector<float>& y, std::vector<float>& H, std::vector<float>& P,
                         int& i, const std::vector<float>& W, int* out) {
    const int N = 16 * M;
    const int e = i & M;
    const int d = ((N - i) & (M == 32 ? 0xFC0 : 0xF80)) + 2 * e;
    const int half = M / 2;
    for (int k = 0; k < half; ++k) {
        H[i + k] = y[k] - y[M - 1 - k];
        H[i + half + k] = y[k] + y[M - 1 - k];
    }
    i = (i - M) & (N - 1);
    const auto pcm = [](float v) {
        v = v < -8388608.0f ? -8388608.0f : (v > 8388607.0f ? 8388607.0f : v);
        return static_cast<int>(std::floor(v + 0.5f));
    };
    for (int k = 0; k < half; ++k) {
        float a = P[k];
        float b = P[half + k];
        for (int j = 0; j < 8; ++j) {
            const float ta = W[d + k + 2 * M * j] * H[e + k + 2 * M * j];
            a = a + ta;
            const float tb = W[d + half + k + 2 * M * j] * H[e + half - 1 - k + 2 * M * j];
            b = b + tb;
        }
        out[k] = pcm(a);
        out[half + k] = pcm(b);
    }
    const int d2 = (d + M) & (N - 1);
    for (int k = 0; k < half; ++k) {
        float a = 0.0f;
        float b = 0.0f;
        for (int j = 0; j < 8; ++j) {
            const float ta = W[d2 + k + 2 * M * j] * H[e + half + k + 2 * M * j];
            a = a + ta;
            const float tb = W[d2 + half + k + 2 * M * j] * H[e + M - 1 - k + 2 * M * j];
            b = b + tb;
        }
        P[k] = a;
        P[half + k] = b;
    }
}

void CompareFloatBlocks(int M, unsigned seed) {
    const int N = 16 * M;
    std::vector<float> window(2 * N);
    if (M == 32)
        BuildFloatSynthesisWindow32(kQmfPrototypeP0, window.data());
    else
        BuildFloatSynthesisWindow64(kQmfPrototypeQ, window.data());
    std::vector<float> refH(N), refP(M), H(N), P(M);
    int refIndex = 0;
    int index = 0;
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 4e4);
    std::vector<float> y(M);
    std::vector<int> refOut(M), out(M);
    for (int block = 0; block < 3 * N / M + 5; ++block) {
        for (int k = 0; k < M; ++k)
            y[k] = static_cast<float>(g(rng));
        if (block % 5 == 2) // quiet blocks: outputs near zero, where rounding of halves shows
            for (int k = 0; k < M; ++k)
                y[k] = static_cast<float>(std::ldexp(g(rng), -12));
        if (block % 7 == 3) // loud blocks: outputs reach both limits
            for (int k = 0; k < M; k += 2) {
                y[k] = 3e7f;
                y[k + 1] = -3e7f;
            }
        ReferenceFloatBlock(M, y, refH, refP, refIndex, window, refOut.data());
        SynthesizeFloatBlock(M, y.data(), H.data(), P.data(), index, window.data(), out.data());
        ASSERT_EQ(index, refIndex);
        for (int k = 0; k < M; ++k)
            ASSERT_EQ(out[k], refOut[k]) << "M " << M << " block " << block << " output " << k;
        for (int k = 0; k < M; ++k) // bit patterns, so that a different rounding cannot hide
            ASSERT_EQ(std::bit_cast<uint32_t>(P[k]), std::bit_cast<uint32_t>(refP[k]))
                << "M " << M << " block " << block << " partial " << k;
    }
}

} // namespace

TEST(FloatSynthesisStep, BitExactAgainstThePlainRules) {
    // The 32-band and 64-band banks, in the portable form and, where the processor has them, the
    // 256-bit and 512-bit vector forms.
    for (int form = 0; form < 3; ++form) {
        SetVectorFormsAllowed(form > 0);
        SetAvx512FormsAllowed(form == 2);
        SCOPED_TRACE(UseAvx512Forms() ? "512-bit form" : UseVectorForms() ? "256-bit form" : "portable form");
        for (int bands : {32, 64})
            for (unsigned seed = 1; seed <= 3; ++seed)
                CompareFloatBlocks(bands, seed);
    }
    SetVectorFormsAllowed(true);
    SetAvx512FormsAllowed(true);
}

TEST(FixedSynthesisStep, BitExactAgainstThePlainRules) {
    struct Case {
        int bands, shift;
        unsigned historyBits;
    };
    // Encoder (shift 0, 24-bit history), decoder width 24, decoder width 32 (shift 4 / 5).
    // Both the portable form and, where the processor has it, the vector form of the sums.
    for (bool vector : {false, true}) {
        SetVectorFormsAllowed(vector);
        SCOPED_TRACE(UseVectorForms() ? "vector form" : "portable form");
        for (const Case c : {Case{32, 0, 24}, Case{32, 4, 32}, Case{64, 0, 24}, Case{64, 5, 32}})
            for (unsigned seed = 1; seed <= 3; ++seed)
                CompareBlocks(c.bands, c.shift, c.historyBits, seed);
    }
    SetVectorFormsAllowed(true);
}
