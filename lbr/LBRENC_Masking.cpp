// Masking maps of the low-bit-rate encoder and the measures read from them.
#include "lbr/internal/LBRENC_Masking.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lbr/internal/LbrSpectrum.h"

// Indexed by how many doublings a tone's transform is longer than the map's, from 0 to 4.
const float lbrenc_MaskingWeightLookup[5] = {0.6f, 0.7f, 0.8f, 0.9f, 1.0f};

// Fills 2K window values, K = 64 << frameClass: zeros, a sine-squared rise, a flat top, the
// mirrored fall and zeros. For frameClass 0 the rise covers 16 .. 47, the top 48 .. 79 and the
// fall 80 .. 111 of 128 values.
void lbrenc_InitializeMaskingWindow(float* window, int frameClass, const float* sineTable) {
    const int k = 64 << frameClass;
    std::fill(window, window + 2 * k, 0.0f);
    for (int i = 0; i < k / 2; ++i) {
        // The shift makes the K / 2 steps span table positions from 0 to just below 8192 in each
        // frame class; it needs a frameClass of at most 8.
        const float rising = lbr_SineSquared(sineTable, i << (8 - frameClass));
        window[k / 4 + i] = rising;
        window[7 * k / 4 - 1 - i] = rising;
    }
    std::fill(window + 3 * k / 4, window + 5 * k / 4, 1.0f);
}

void lbrenc_InitializeMasking(LbrEncMasking& masking, int frameClass, const float* sineTable) {
    masking.frameClass = frameClass;
    masking.bins = 64 << frameClass;
    masking.nextPosition = 0;
    lbrenc_InitializeMaskingWindow(masking.maskWindow, frameClass, sineTable);
    // Clearing whole maps matters beyond the first K bins: lbrenc_UpdateMaskPositions moves only
    // those and relies on the others being zero.
    std::memset(masking.maskMap, 0, sizeof masking.maskMap);
    std::memset(masking.maskAvgMap, 0, sizeof masking.maskAvgMap);
    std::fill(std::begin(masking.columnsInUse), std::end(masking.columnsInUse), 0);
}

void lbrenc_UpdateMaskPositions(LbrEncMasking& masking, int channels) {
    // A column only ever receives its first K bins; the rest stay zero from set-up in every column,
    // so moving the first K of each column moves the whole map. Columns from the channel's
    // columnsInUse on hold zero: a column that would take one of them is zeroed (when it is not
    // zero already) instead of copied.
    const int32_t bins = std::clamp(masking.bins, 0, kLbrEncMaskMaxBins);
    const size_t moved = sizeof(float) * static_cast<size_t>(bins);
    constexpr int32_t kKept = kLbrEncMaskColumns - kLbrEncMaskScroll; // columns that take another
    for (int c = 0; c < channels && c < kLbrEncMaxSlots; ++c) {
        // When more than kKept columns are in use, the tail still holds data after the move, so
        // the count stays as it was; otherwise it falls to the number of columns copied.
        const int32_t used = std::clamp(masking.columnsInUse[c], 0, kLbrEncMaskColumns);
        const int32_t copied = std::clamp(used - kLbrEncMaskScroll, 0, kKept);
        // Ascending order is required: column t + kLbrEncMaskScroll must be read before its own
        // turn to be overwritten.
        for (int t = 0; t < copied; ++t) {
            std::memcpy(masking.maskMap[c][t], masking.maskMap[c][t + kLbrEncMaskScroll], moved);
            std::memcpy(masking.maskAvgMap[c][t], masking.maskAvgMap[c][t + kLbrEncMaskScroll], moved);
        }
        // These columns held data, but their source lies at or past the used count and is zero, so
        // clearing replaces the copy.
        for (int t = copied; t < std::min(used, kKept); ++t) {
            std::memset(masking.maskMap[c][t], 0, moved);
            std::memset(masking.maskAvgMap[c][t], 0, moved);
        }
        // Columns from kKept on are left as they are.
        masking.columnsInUse[c] = used > kKept ? used : copied;
    }
}

// Computes one map column for every input channel: windowed block, spectrum, magnitudes, then
// smoothed magnitudes. It returns -2 when the position falls outside the map or the channel count
// is out of range.
int lbrenc_CalculateMaskValues(LbrEncMasking& masking, LbrFftTables& tables, const float* sineTable,
                               const LbrEncMaskInput& input, int32_t position) {
    const int32_t k = masking.bins;
    const int32_t n = 2 * k;
    if (position < 0 || position / k >= kLbrEncMaskColumns || input.channels < 0 ||
        input.channels > kLbrEncMaxSlots)
        return -2;
    if (input.channels == 0) return 0;
    const int32_t column = position / k;
    // The window of 2K samples starts K / 2 early, so its centre matches that of the column's K
    // samples. With K = 64 and position 128 it covers offsets 96 .. 223 from origin, centred on
    // column 2, which spans 128 .. 191.
    const int32_t first = input.origin + position - n / 4;
    // Samples i in [begin, end) lie inside the buffer; the others read as 0.
    const int32_t begin = static_cast<int32_t>(std::clamp<int64_t>(-int64_t{first}, 0, n));
    // The lower bound begin makes the three loops below cover exactly n samples even when the
    // buffer misses the window. For first = -20, length = 50 and n = 128, samples 20 .. 69 are
    // real and the rest zero.
    const int32_t end = static_cast<int32_t>(std::clamp<int64_t>(int64_t{input.length} - first, begin, n));
    const float* in[kLbrEncMaxSlots];
    float* spectra[kLbrEncMaxSlots];
    float* magnitudes[kLbrEncMaxSlots];
    float* smoothed[kLbrEncMaxSlots];
    for (int c = 0; c < input.channels; ++c) {
        float* block = masking.block[c];
        const float* x = input.samples[c];
        for (int32_t i = 0; i < begin; ++i)
            block[i] = 0.0f * masking.maskWindow[i];
        for (int32_t i = begin; i < end; ++i)
            block[i] = x[first + i] * masking.maskWindow[i];
        for (int32_t i = end; i < n; ++i)
            block[i] = 0.0f * masking.maskWindow[i];
        in[c] = block;
        spectra[c] = masking.spectrum[c];
        magnitudes[c] = masking.maskMap[c][column];
        smoothed[c] = masking.maskAvgMap[c][column];
    }
    // The channels' spectra in one call, which runs their means side by side.
    const int status =
        lbrenc_MakeFFTs(tables, sineTable, in, spectra, input.channels, masking.frameClass + 7);
    // A failed transform returns before the map column or columnsInUse changes.
    if (status != 0) return status;
    for (int c = 0; c < input.channels; ++c) {
        const float* spectrum = spectra[c];
        // Bin 0 is the DC term alone; bins 1 .. K - 1 are (re, im) pairs from index 2.
        magnitudes[c][0] = std::sqrt(std::max(0.01f, spectrum[0] * spectrum[0]));
        lbrenc_Magnitudes(spectrum, magnitudes[c], 1, k, true);
        // Stays one past the highest column written, which lets the scroll skip columns known to
        // be zero.
        masking.columnsInUse[c] = std::max(masking.columnsInUse[c], column + 1);
    }
    lbrenc_CalculateAvgPowerSpectra(magnitudes, smoothed, input.channels, k);
    return 0;
}

// Scrolls the maps by one frame, then fills the columns that became due. The first call after
// set-up computes positions 0 .. 3 * frame; later ones start at 2 * frame + bins and add
// kLbrEncMaskScroll columns.
int lbrenc_UpdateMasking(LbrEncMasking& masking, LbrFftTables& tables, const float* sineTable,
                         const LbrEncMaskInput& input) {
    const int32_t frame = kLbrEncMaskScroll * masking.bins;
    lbrenc_UpdateMaskPositions(masking, input.channels);
    for (; masking.nextPosition <= 3 * frame; masking.nextPosition += masking.bins) {
        const int status =
            lbrenc_CalculateMaskValues(masking, tables, sineTable, input, masking.nextPosition);
        if (status != 0) return status;
    }
    // Positions are relative to the current frame, so the next one moves back by the same distance
    // as the columns will at the next scroll.
    masking.nextPosition -= frame;
    return 0;
}

// Averages a window around each bin that widens with frequency, using a running sum over [lo, hi).
// Both bounds only move up, so each input is added once and dropped at most once.
void lbrenc_CalculateAvgPowerSpecra(const float* in, float* out, int count) {
    float sum = 0.0f;
    int lo = 0, hi = 0;
    for (; hi < std::min(3, count); ++hi)
        sum += in[hi];
    for (int k = 0; k < count; ++k) {
        const int newLo = std::max(0, k - k / 4);
        const int newHi = k < 12 ? std::min(count, k + 3) : std::min(count, k + k / 4);
        for (; lo < newLo; ++lo)
            sum -= in[lo];
        for (; hi < newHi; ++hi)
            sum += in[hi];
        // Bin 0 is divided by a further 3 and bins 1 .. 13 by a further 2. Bin 4 sums bins 3 .. 6
        // and divides by 4 * 2 = 8; bin 20 sums bins 15 .. 24 and divides by 10.
        const int divisor = lo == 0 ? 3 : (lo <= 10 ? 2 : 1);
        out[k] = sum / static_cast<float>((hi - lo) * divisor);
    }
}

#if defined(__SSE2__)
namespace {

// Bin i of four spectra, one a lane.
inline __m128 gatherBin(const float* const* p, int i) {
    return _mm_setr_ps(p[0][i], p[1][i], p[2][i], p[3][i]);
}

inline void scatterBin(float* const* p, int i, __m128 v) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    for (int l = 0; l < 4; ++l)
        p[l][i] = lanes[l];
}

// The smoothing of four spectra a register, one or two registers (kTwo) side by side: each lane
// adds, drops and divides as lbrenc_CalculateAvgPowerSpecra does.
template <bool kTwo> void smoothLanes(const float* const* in, float* const* out, int count) {
    __m128 sum0 = _mm_setzero_ps(), sum1 = _mm_setzero_ps();
    int lo = 0, hi = 0;
    for (; hi < std::min(3, count); ++hi) {
        sum0 = _mm_add_ps(sum0, gatherBin(in, hi));
        if (kTwo) sum1 = _mm_add_ps(sum1, gatherBin(in + 4, hi));
    }
    for (int k = 0; k < count; ++k) {
        // Bounds, divisor and order of additions must match the scalar version, or rounding would
        // make the result depend on the number of channels.
        const int newLo = std::max(0, k - k / 4);
        const int newHi = k < 12 ? std::min(count, k + 3) : std::min(count, k + k / 4);
        for (; lo < newLo; ++lo) {
            sum0 = _mm_sub_ps(sum0, gatherBin(in, lo));
            if (kTwo) sum1 = _mm_sub_ps(sum1, gatherBin(in + 4, lo));
        }
        for (; hi < newHi; ++hi) {
            sum0 = _mm_add_ps(sum0, gatherBin(in, hi));
            if (kTwo) sum1 = _mm_add_ps(sum1, gatherBin(in + 4, hi));
        }
        const int divisor = lo == 0 ? 3 : (lo <= 10 ? 2 : 1);
        const __m128 width = _mm_set1_ps(static_cast<float>((hi - lo) * divisor));
        scatterBin(out, k, _mm_div_ps(sum0, width));
        if (kTwo) scatterBin(out + 4, k, _mm_div_ps(sum1, width));
    }
}

} // namespace
#endif

void lbrenc_CalculateAvgPowerSpectra(const float* const* in, float* const* out, int channels, int count) {
    channels = std::clamp(channels, 0, kLbrEncMaxSlots);
#if defined(__SSE2__)
    if (channels >= 2) {
        // Spare lanes repeat the last spectrum: they compute its values again and store them to it.
        const float* from[kLbrEncMaxSlots];
        float* to[kLbrEncMaxSlots];
        // All kLbrEncMaxSlots pointers are filled because smoothLanes reads four or eight of them.
        // Three channels give lanes 0, 1, 2, 2.
        for (int l = 0; l < kLbrEncMaxSlots; ++l) {
            from[l] = in[std::min(l, channels - 1)];
            to[l] = out[std::min(l, channels - 1)];
        }
        if (channels > 4)
            smoothLanes<true>(from, to, count);
        else
            smoothLanes<false>(from, to, count);
        return;
    }
#endif
    for (int c = 0; c < channels; ++c)
        lbrenc_CalculateAvgPowerSpecra(in[c], out[c], count);
}

// Compares the peak over [a, c) with the mean over [a, b) and returns 0, 1 or 3, since a ratio
// above 200 also exceeds 4. With a mean of 1, a peak of 10 gives 1 and a peak of 500 gives 3.
int lbrenc_VerifyWeakMasking(const float* values, int a, int b, int c) {
    if (b <= a) return 0;
    // The tiny start value keeps the mean above zero for silent input.
    float total = 1e-20f;
    for (int i = a; i < b; ++i)
        total += values[i];
    const float mean = total / static_cast<float>(b - a);
    float peak = 1e-20f;
    for (int i = a; i < c; ++i)
        peak = std::max(peak, values[i]);
    const float ratio = peak / mean;
    return (ratio > 4.0f ? 1 : 0) | (ratio > 200.0f ? 2 : 0);
}

// Rates how far a tone stands out: its amplitude times a sum that shrinks as the smoothed map
// around it grows. Arguments outside the map give 0, the lowest rank in the priority sort.
float lbrenc_GetHarmonicMaskingLevel(const LbrEncMasking& masking, const float* sineTable, int bin,
                                     int channel, float amplitude, int32_t position, int log2Size) {
    const int g = log2Size - masking.frameClass - 7;
    if (g < 0 || g > 4 || bin < 0 || position < 0 || channel < 0 || channel >= kLbrEncMaxSlots) return 0.0f;
    // The tone's transform is 2^g times as long as the map's, so it spans more columns and its
    // bins are finer. For g = 2, bin 37 reads map bin 9 in 8 columns and the weight is 0.8.
    const int b = 2 << g;
    const int f = bin >> g;
    const int32_t t0 = position / masking.bins;
    if (f >= masking.bins || t0 + b > kLbrEncMaskColumns) return 0.0f;
    float sum = 0.0f;
    for (int i = 0; i < b; ++i) {
        // The arguments are the midpoints of b equal parts of 0 .. 16384, whatever g is; for g = 2
        // they run from 1024 to 15360 in steps of 2048.
        const float w = lbr_SineSquared(sineTable, (2 * i + 1) << (12 - g));
        sum += w / std::pow(masking.maskAvgMap[channel][t0 + i][f], 0.75f);
    }
    return lbrenc_MaskingWeightLookup[g] * amplitude * sum;
}
