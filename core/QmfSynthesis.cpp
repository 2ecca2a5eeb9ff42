#include "core/QmfSynthesis.h"

#include <cmath>

#include "core/Q23.h"

void BuildFixedPrototype(const double* prototype, int taps, double scale, int* w)
{
    for (int n = 0; n < taps; ++n)
        w[n] = static_cast<int>(std::lround(prototype[n] * scale));
}

void BuildFixedSynthesisWindow(const int* w, int taps, int bands, int* window)
{
    for (int n = 0; n < 2 * taps; ++n) {
        const int v = w[n % taps];
        window[n] = (n % (2 * bands)) >= bands / 2 ? -v : v;
    }
}

namespace {
void NegateFloatWindow(int taps, int bands, float* window)
{
    for (int n = 0; n < taps; ++n)
        window[taps + n] = window[n];
    for (int n = 0; n < 2 * taps; ++n)
        if ((n % (2 * bands)) >= bands / 2)
            window[n] = -window[n];
}
}  // namespace

void BuildFloatSynthesisWindow32(const double* prototype, float* window)
{
    for (int n = 0; n < 512; ++n)
        window[n] = static_cast<float>(prototype[n] * kQmf32FloatScale);
    NegateFloatWindow(512, 32, window);
}

void BuildFloatSynthesisWindow64(const double* prototype, float* window)
{
    for (int n = 0; n < 1024; ++n)
        window[n] = static_cast<float>(prototype[n]) * 512.0f;
    NegateFloatWindow(1024, 64, window);
}

// Ring positions: a = index AND M selects the half of the history pair, f the window phase
// ((N - index) AND the 2M-aligned mask, plus 2a); the overlap uses f' = (f + M) AND (N - 1).
namespace {

template <int M>
void FixedBlock(const int* y, int* history, int* partial, int& index, const int* window, int shift,
                unsigned historyBits, int* out)
{
    const int N = 16 * M;
    const int h = M / 2;
    const int step = 2 * M;
    const int frac = M == 32 ? 21 : 20;  // window fraction bits beyond Q23
    const int e = index;
    const int a = e & M;
    const int f = ((N - e) & (0x1000 - step)) + 2 * a;
    index = (e - M) & (N - 1);
    for (int n = 0; n < h; ++n) {
        history[e + n] = ktl_q23::Clamp(int64_t{y[n]} - y[M - 1 - n], historyBits);
        history[e + h + n] = ktl_q23::Clamp(int64_t{y[n]} + y[M - 1 - n], historyBits);
    }
    const int64_t outRound = int64_t{1} << (frac - 1 + shift);
    for (int j = 0; j < h; ++j) {
        int64_t lo = static_cast<int64_t>(partial[j]) * (int64_t{1} << frac);
        int64_t hi = static_cast<int64_t>(partial[h + j]) * (int64_t{1} << frac);
        for (int m = 0; m < 8 * step; m += step) {
            lo += static_cast<int64_t>(history[a + j + m]) * window[f + j + m];
            hi += static_cast<int64_t>(history[a + h - 1 - j + m]) * window[f + h + j + m];
        }
        out[j] = ktl_q23::Clamp((lo + outRound) >> (frac + shift));
        out[h + j] = ktl_q23::Clamp((hi + outRound) >> (frac + shift));
    }
    const int f2 = (f + M) & (N - 1);
    const int64_t round = int64_t{1} << (frac - 1);
    for (int j = 0; j < h; ++j) {
        int64_t lo = 0;
        int64_t hi = 0;
        for (int m = 0; m < 8 * step; m += step) {
            lo += static_cast<int64_t>(history[a + h + j + m]) * window[f2 + j + m];
            hi += static_cast<int64_t>(history[a + M - 1 - j + m]) * window[f2 + h + j + m];
        }
        partial[j] = static_cast<int32_t>(static_cast<uint32_t>((lo + round) >> frac));
        partial[h + j] = static_cast<int32_t>(static_cast<uint32_t>((hi + round) >> frac));
    }
}

}  // namespace

void SynthesizeFixedBlock(int bands, const int* y, int* history, int* partial, int& index,
                          const int* window, int shift, unsigned historyBits, int* out)
{
    if (bands == 32)
        FixedBlock<32>(y, history, partial, index, window, shift, historyBits, out);
    else
        FixedBlock<64>(y, history, partial, index, window, shift, historyBits, out);
}

void SynthesizeFloatBlock(int bands, const float* y, float* history, float* partial, int& index,
                          const float* window, int* out)
{
    const int M = bands;
    const int N = 16 * M;
    const int h = M / 2;
    const int step = 2 * M;
    const int e = index;
    const int a = e & M;
    const int f = ((N - e) & (0x1000 - step)) + 2 * a;
    index = (e - M) & (N - 1);
    for (int n = 0; n < h; ++n) {
        history[e + n] = y[n] - y[M - 1 - n];
        history[e + h + n] = y[n] + y[M - 1 - n];
    }
    const auto toPcm = [](float v) {
        if (v < -8388608.0f)
            v = -8388608.0f;
        if (v > 8388607.0f)
            v = 8388607.0f;
        return static_cast<int>(std::floor(v + 0.5f));
    };
    for (int j = 0; j < h; ++j) {
        float lo = partial[j];
        float hi = partial[h + j];
        for (int m = 0; m < 8 * step; m += step) {
            lo += window[f + j + m] * history[a + j + m];
            hi += window[f + h + j + m] * history[a + h - 1 - j + m];
        }
        out[j] = toPcm(lo);
        out[h + j] = toPcm(hi);
    }
    const int f2 = (f + M) & (N - 1);
    for (int j = 0; j < h; ++j) {
        float lo = 0.0f;
        float hi = 0.0f;
        for (int m = 0; m < 8 * step; m += step) {
            lo += window[f2 + j + m] * history[a + h + j + m];
            hi += window[f2 + h + j + m] * history[a + M - 1 - j + m];
        }
        partial[j] = lo;
        partial[h + j] = hi;
    }
}
