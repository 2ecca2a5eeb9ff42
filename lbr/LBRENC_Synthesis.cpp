// Tonal synthesis into short MDCT blocks and their overlap-add into the tonal-analysis buffer.
#include "lbr/internal/LBRENC_Synthesis.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "lbr/internal/LbrSpectrum.h"
#include "lbr/internal/LbrTables.h"
#include "streamformat/CpuFeatures.h"

namespace {

// Phase offsets (1/256 cycle) by (u mod 4, bin mod 2).
constexpr int kPhaseOffset[8] = {-32, 96, -96, 32, 96, -32, 32, -96};
// Signs of the 11 spread coefficients: -s, c, s, -c, ... as (which term, sign).
constexpr int kUsesSine[11] = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
constexpr int kSign[11] = {-1, 1, 1, -1, -1, 1, 1, -1, -1, 1, 1};

int classStep(const LbrEncSynthesis& synth) {
    return synth.frameClass - synth.tonalShift;
}

// block[j] += sign_j term_j row[j] for the eleven coefficients j of a tone whose run lies inside
// the block, with the kSign / kUsesSine pattern (-s, c, s, -c, ...).
void addSpread(float* block, const float* row, float c, float s) {
#if defined(__SSE2__)
    const __m128 terms = _mm_setr_ps(-s, c, s, -c);
    for (int j = 0; j < 8; j += 4) {
        _mm_storeu_ps(block + j,
                      _mm_add_ps(_mm_loadu_ps(block + j), _mm_mul_ps(terms, _mm_loadu_ps(row + j))));
    }
    block[8] += -s * row[8];
    block[9] += c * row[9];
    block[10] += s * row[10];
#else
    for (int j = 0; j < 11; ++j)
        block[j] += static_cast<float>(kSign[j]) * (kUsesSine[j] != 0 ? s : c) * row[j];
#endif
}

constexpr int kMaxWindow = 2 * kLbrEncSynthBlockSize; // samples of a block the work buffer holds

// out[i] += x[i] * w[i] for i < count, four samples a register where it can: every lane rounds the
// product and the sum as the plain statement does.
void windowAdd(const float* x, const float* w, float* out, int32_t count) {
    int32_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= count; i += 4) {
        const __m128 product = _mm_mul_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(w + i));
        _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(out + i), product));
    }
#endif
    for (; i < count; ++i)
        out[i] += x[i] * w[i];
}

#if defined(__x86_64__)
// windowAdd eight samples a register: the same product and sum per sample.
__attribute__((target("avx2"))) void windowAddEight(const float* x, const float* w, float* out,
                                                    int32_t count) {
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 product = _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(w + i));
        _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), product));
    }
    for (; i < count; ++i)
        out[i] += x[i] * w[i];
}
#endif

} // namespace

int lbrenc_InitializeSubtractionPool(LbrEncSynthesis& synth, int frameClass, int tonalShift,
                                     const float* sineTable) {
    const int cs = frameClass - tonalShift;
    if (cs < 0 || cs > 2) return -2;
    synth.frameClass = frameClass;
    synth.tonalShift = tonalShift;
    std::memset(synth.synthPool, 0, sizeof synth.synthPool);
    std::memset(synth.synthFlag, 0, sizeof synth.synthFlag);
    for (int k = 0; k < 5; ++k)
        for (int i = 0; i < (1 << (6 - k)) - 1; ++i)
            synth.toneEnvelope[k][i] = lbr_SineSquared(sineTable, (i + 1) << (k + 8));
    return lbr_InitializeMDCT(synth.mdct, synth.fft, cs + 6) == 0 ? 0 : -6;
}

int lbrenc_AddToTonalMDCT(LbrEncSynthesis& synth, int32_t position, int bin, int group, int channel,
                          int level, int phase) {
    const int g = group;
    const int blocks = (4 << g) - 1;
    const int32_t b0 = position / (32 << synth.frameClass);
    if (g < 0 || g > 4 || bin < 0 || channel < 0 || channel >= kLbrEncMaxSlots || position < 0 ||
        b0 + blocks > kLbrEncSynthBlocks)
        return -2;
    const int cs = classStep(synth);
    const int coefficients = 32 << cs;
    const int u = bin >> (g + 1);
    const int r = (bin & ((2 << g) - 1)) << (4 - g);
    const int step = 256 - 4 * (32 * (u & 1) + r);
    int phi =
        (128 - 32 * phase - (((2 << g) - 1) * step & 255) + kPhaseOffset[2 * (u & 3) + (bin & 1)]) & 255;
    const int index = cs + level - 2;
    const float amplitude = index < 0 ? 0.0f : lbr_xLawToLinear[index & 63];
    const float* row = lbr_SynthCoefficientsMDCT[r];
    const float* envelope = synth.toneEnvelope[4 - g];
    for (int i = 0; i < blocks; ++i, phi = (phi + step) & 255) {
        synth.synthFlag[channel][b0 + i] = 1;
        float* block = synth.synthPool[channel][b0 + i];
        const float a = amplitude * envelope[i];
        const float c = a * lbr_Cosine[phi];
        const float s = a * lbr_Cosine[(phi + 64) & 255];
        if (u >= 5 && u + 5 < coefficients) {
            // All eleven coefficients inside the block and distinct: the terms added in fours. Signed
            // terms -s, c, s, -c repeat every four coefficients; a sign times a term is its exact
            // negation, so each product and sum is the loop's below.
            addSpread(block + u - 5, row, c, s);
            continue;
        }
        for (int j = 0; j < 11; ++j) {
            int k = u - 5 + j;
            if (k < 0) {
                if (u == 0) continue;
                k = -1 - k; // folded onto the lowest coefficients with the same sign
            }
            if (k >= coefficients) continue; // beyond the block's coefficients: never transformed
            block[k] += static_cast<float>(kSign[j]) * (kUsesSine[j] != 0 ? s : c) * row[j];
        }
    }
    return 0;
}

void lbrenc_ApplyMDCTWindow(float* buffer, int log2Size) {
    const int n = 1 << log2Size;
    const int stride = 512 / (n / 2);
    for (int i = 0; i < n / 2; ++i) {
        const float w = lbrenc_LongWin[i * stride];
        buffer[i] *= w;
        buffer[n - 1 - i] *= w;
    }
}

int lbrenc_SubtractTonalFromSampleBuffer(LbrEncSynthesis& synth, float* const* tonalBuf, int channels,
                                         int32_t length) {
    if (channels < 0 || channels > kLbrEncMaxSlots) return -2;
    const int cs = classStep(synth);
    const int order = cs + 6;
    const int n = 1 << order;
    // The block window as lbrenc_ApplyMDCTWindow applies it, laid out sample by sample (made at the
    // first flagged block), so that the windowing and the overlap-add run as one pass: each sample is
    // still the rounded product added to the buffer.
    float window[kMaxWindow];
    bool windowReady = false;
#if defined(__x86_64__)
    const bool wide = UseVectorForms();
#endif
    for (int b = 0; b < kLbrEncSynthBlocks; ++b) {
        for (int c = 0; c < channels; ++c) {
            if (synth.synthFlag[c][b] == 0) continue;
            if (!windowReady) {
                if (n < 4 || n > kMaxWindow) return -6; // no transform of that size is prepared
                const int stride = 512 / (n / 2);
                for (int i = 0; i < n / 2; ++i) {
                    window[i] = lbrenc_LongWin[i * stride];
                    window[n - 1 - i] = window[i];
                }
                windowReady = true;
            }
            float* block = synth.synthPool[c][b];
            std::memcpy(synth.work, block, sizeof(float) * static_cast<size_t>(n / 2));
            if (lbr_IMDCT(synth.mdct, synth.fft, synth.work, order, 1.0f) != 0) return -6;
            const int32_t start = ((b * 32 + 704) << synth.frameClass) >> synth.tonalShift;
            if (start < length) {
                const int32_t count = std::min<int32_t>(n, length - start);
#if defined(__x86_64__)
                if (wide) {
                    windowAddEight(synth.work, window, tonalBuf[c] + start, count);
                } else {
                    windowAdd(synth.work, window, tonalBuf[c] + start, count);
                }
#else
                windowAdd(synth.work, window, tonalBuf[c] + start, count);
#endif
            }
            std::memset(block, 0, sizeof(float) * static_cast<size_t>(n / 2));
            synth.synthFlag[c][b] = 0;
        }
    }
    return 0;
}
