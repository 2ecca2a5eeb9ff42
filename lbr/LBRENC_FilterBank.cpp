#include "lbr/internal/LBRENC_FilterBank.h"

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "lbr/internal/LbrTables.h"
#include "streamformat/CpuFeatures.h"

namespace {

// Butterfly constants: a = cos^2 t, b = sin^2 t, g = 1/(a^2 + b^2) for t = pi/16 (first pair of
// coefficients) and t = 3 pi/16 (second pair).
constexpr double kA1 = 0.96193976625564;
constexpr double kB1 = 0.03806023374436;
constexpr double kG1 = 1.07900857355927;
constexpr double kA3 = 0.6913417161825399;
constexpr double kB3 = 0.30865828381746;
constexpr double kG3 = 1.74452083820543;

constexpr int kFirstButterfly = 12;

bool validLog2Sub(int log2Sub) {
    return log2Sub >= 3 && log2Sub <= 7;
}

#if defined(__x86_64__)
// The eight-point short inverse (lbr_IMDCT3) as four columns: column k holds the signed factor of
// X[k] in each of y[0 .. 7], read off the inverse of the k-th unit vector (every other term is a
// zero added to it, so each entry is the factor itself).
struct ShortInverseColumns {
    alignas(32) float column[4][8];
};

const ShortInverseColumns& shortInverseColumns() {
    static const ShortInverseColumns columns = [] {
        ShortInverseColumns t{};
        for (int k = 0; k < 4; ++k) {
            float unit[8] = {};
            unit[k] = 1.0f;
            lbr_IMDCT3(unit);
            std::copy(unit, unit + 8, t.column[k]);
        }
        return t;
    }();
    return columns;
}

// The short inverses and their overlap of the nsub subbands of `block`, eight outputs a register:
// y[n] = 0 + f0 X[0] + f1 X[1] + f2 X[2] + f3 X[3] in that order, as lbr_IMDCT3 sums, then the
// short window and the overlap-add lane by lane as the plain loop does.
__attribute__((target("avx2"))) void shortInversesEight(const float* block, float* out, float* overlap,
                                                        int nsub) {
    const ShortInverseColumns& m = shortInverseColumns();
    const __m256 f0 = _mm256_load_ps(m.column[0]), f1 = _mm256_load_ps(m.column[1]);
    const __m256 f2 = _mm256_load_ps(m.column[2]), f3 = _mm256_load_ps(m.column[3]);
    const __m128 rising = _mm_loadu_ps(lbrenc_ShortWin);
    const __m128 falling = _mm_shuffle_ps(rising, rising, _MM_SHUFFLE(0, 1, 2, 3));
    for (int j = 0; j < nsub; ++j) {
        const float* x = block + 4 * j;
        __m256 y = _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(f0, _mm256_broadcast_ss(x)));
        y = _mm256_add_ps(y, _mm256_mul_ps(f1, _mm256_broadcast_ss(x + 1)));
        y = _mm256_add_ps(y, _mm256_mul_ps(f2, _mm256_broadcast_ss(x + 2)));
        y = _mm256_add_ps(y, _mm256_mul_ps(f3, _mm256_broadcast_ss(x + 3)));
        const __m128 first = _mm256_castps256_ps128(y), second = _mm256_extractf128_ps(y, 1);
        _mm_storeu_ps(out + 8 * j, _mm_add_ps(_mm_mul_ps(first, rising), _mm_loadu_ps(overlap + 4 * j)));
        _mm_storeu_ps(overlap + 4 * j, _mm_mul_ps(second, falling));
    }
}
#endif

} // namespace

int lbrenc_FilterbankInit(LbrEncFilterBank& bank, float* history, int frameClass) {
    if (frameClass < 0 || frameClass > 4) {
        return -6;
    }
    if (history != nullptr) {
        std::fill(history, history + kLbrEncFilterChannels * kLbrEncFilterStride, 0.0f);
    }
    return lbr_InitializeMDCT(bank.mdct, bank.fft, frameClass + 6);
}

void lbrenc_FilterbankFree(LbrEncFilterBank& bank) {
    lbr_FreeMDCT(bank.mdct);
}

int lbrenc_Filter128(LbrEncFilterBank& bank, float* out, const float* in, float* history, int log2Sub) {
    if (!validLog2Sub(log2Sub)) {
        return -6;
    }
    const int nsub = 1 << log2Sub;
    const int M = 4 * nsub;
    const int stride = 1 << (7 - log2Sub);
    float block[kLbrEncFilterStride];
    for (int i = 0; i < M; ++i) {
        block[i] = history[i] * lbrenc_LongWin[i * stride];
        block[M + i] = in[i] * lbrenc_LongWin[(M - 1 - i) * stride];
        history[i] = in[i];
    }
    const int status = lbr_MDCT(bank.mdct, bank.fft, block, log2Sub + 3);
    if (status != 0) {
        return status;
    }
    // Decouple the upper subbands from their neighbour: each rotates its two upper coefficients
    // against the next subband's two lower ones.
    for (int j = kFirstButterfly; j <= nsub - 2; ++j) {
        float* x = block + 4 * j;
        const double p = x[2], q = x[3], r = x[4], t = x[5];
        x[2] = static_cast<float>((p * kA1 - t * kB1) * kG1);
        x[5] = static_cast<float>((t * kA1 + p * kB1) * kG1);
        x[3] = static_cast<float>((q * kA3 - r * kB3) * kG3);
        x[4] = static_cast<float>((r * kA3 + q * kB3) * kG3);
    }
    float* overlap = history + M;
#if defined(__x86_64__)
    if (UseVectorForms()) {
        shortInversesEight(block, out, overlap, nsub);
        return 0;
    }
#endif
    for (int j = 0; j < nsub; ++j) {
        float y[8] = {block[4 * j], block[4 * j + 1], block[4 * j + 2], block[4 * j + 3]};
        lbr_IMDCT3(y);
        for (int i = 0; i < 4; ++i) {
            out[8 * j + i] = y[i] * lbrenc_ShortWin[i] + overlap[4 * j + i];
            overlap[4 * j + i] = y[4 + i] * lbrenc_ShortWin[3 - i];
        }
    }
    return 0;
}

int lbrenc_FilterBank(LbrEncFilterBank& bank, float* out, const float* in, float* history, int log2Sub,
                      int channels) {
    if (!validLog2Sub(log2Sub)) {
        return -6;
    }
    const int M = 4 << log2Sub;
    for (int k = 0; k < channels; ++k) {
        const int base = kLbrEncFilterStride * k;
        int status = lbrenc_Filter128(bank, out + base, in + base, history + base, log2Sub);
        if (status == 0) {
            status = lbrenc_Filter128(bank, out + base + 4, in + base + M, history + base, log2Sub);
        }
        if (status != 0) {
            return status;
        }
    }
    return 0;
}
