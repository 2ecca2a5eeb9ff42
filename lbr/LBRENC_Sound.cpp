// Tonal analysis of the low-bit-rate encoder: finding the tones of one window and keeping them.
#include "lbr/internal/LBRENC_Sound.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lbr/LBRENC.h"
#include "lbr/internal/LbrSpectrum.h"

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// Offsets of group g's records in a storage set.
int32_t groupOffset(int g) {
    int32_t offset = 0;
    for (int k = 0; k < g; ++k)
        offset += 4096 >> k;
    return offset;
}

void assignSets(LbrEncSound& sound) {
    for (int g = 0; g < kLbrEncToneGroups; ++g) {
        sound.current.tones[g] = sound.store[sound.currentSet] + groupOffset(g);
        sound.next.tones[g] = sound.store[1 - sound.currentSet] + groupOffset(g);
    }
}

// Neighbourhood [lo, hi) of bin k within nb bins.
void neighbourhood(int k, int nb, int& lo, int& hi) {
    lo = std::max(1, k - k / 6 - 2);
    hi = std::min(nb - 1, k + 2 + k / 6);
}

float phaseDistance(float a, float b) {
    float d = std::fabs(a - b);
    if (d > std::numbers::pi_v<float>) d = kTwoPi - d;
    return d;
}

} // namespace

int lbrenc_InitializeSound(LbrEncSound& sound, int frameClass, int tonalShift, int codedChannels,
                           bool input24, int32_t codingRate) {
    if (frameClass < 0 || frameClass > 4 || tonalShift < 0 || tonalShift > 2 || codedChannels < 1 ||
        codedChannels > kLbrEncToneChannels || codingRate <= 0)
        return -2;
    sound.frameClass = frameClass;
    sound.tonalShift = tonalShift;
    sound.codedChannels = codedChannels;
    sound.input24 = input24;
    const float analysisRate = static_cast<float>(codingRate >> tonalShift);
    sound.bandTop = std::min(1.0f, 48000.0f / analysisRate);
    sound.bandMid = std::min(1.0f, 32000.0f / analysisRate);
    sound.firstFrame = 1;
    for (int w = 0; w < kLbrEncReciprocals; ++w)
        sound.reciprocal[w] = 1.0f / static_cast<float>(std::max(w, 7));
    sound.currentSet = 0;
    assignSets(sound);
    std::fill(std::begin(sound.current.count), std::end(sound.current.count), 0);
    std::fill(std::begin(sound.next.count), std::end(sound.next.count), 0);
    std::fill(std::begin(sound.weakMask), std::end(sound.weakMask), 0);
    std::fill(std::begin(sound.weakMaskPrev), std::end(sound.weakMaskPrev), 0);
    sound.candidateCount = 0;
    sound.cursor = -1;
    sound.noiseBin = -1;
    return 0;
}

void lbrenc_ClearSound(LbrEncSound& sound) {
    int32_t counts[kLbrEncToneGroups];
    std::copy(std::begin(sound.next.count), std::end(sound.next.count), counts);
    sound.currentSet = 1 - sound.currentSet;
    assignSets(sound);
    std::copy(counts, counts + kLbrEncToneGroups, sound.current.count);
    std::fill(std::begin(sound.next.count), std::end(sound.next.count), 0);
}

float lbrenc_CalculateFrameAttacks(const LbrEncSound& sound, const LbrEncMasking& masking, int32_t position) {
    const int32_t k = masking.bins;
    const int32_t t0 = position / k;
    const int pairs = (2 << sound.group) - 1;
    float sum = 0.0f;
    int32_t terms = 0;
    for (int c = 0; c < sound.codedChannels; ++c) {
        for (int32_t j = 8; j < k; j += 16) {
            for (int i = 0; i < pairs; ++i) {
                const int32_t t = t0 + i;
                if (t < 0 || t + 1 >= kLbrEncMaskColumns) continue;
                const float here = masking.maskAvgMap[c][t][j];
                const float ahead = masking.maskAvgMap[c][t + 1][j];
                sum += here > 0.0f ? std::max(1.0f, ahead / here) : 1.0f;
                ++terms;
            }
        }
    }
    return terms > 0 ? sum / static_cast<float>(terms) : 1.0f;
}

namespace {

// Bin k as the next candidate, for its loudest passing channel `best` (none: -1) while there
// is room: its node keyed by the magnitude in 24 bits.
void addCandidate(LbrEncSound& sound, int32_t& count, int best, float bestMag, int k) {
    if (best < 0 || count == kLbrEncCandidates) return;
    sound.candidates[count] = {static_cast<int16_t>(best), static_cast<int16_t>(k)};
    const float key = std::min(bestMag * 128.0f, 16777215.0f);
    sound.nodes[count] = {count + 1, static_cast<uint32_t>(key) & 0xFFFFFFu};
    ++count;
}

// 1 / max(w, 7) for the width w of every bin's neighbourhood, for spectra of 2^l bins (l 1..12)
// one after another from offset 2^l - 2: what the reciprocal table gives, looked up once.
const float* neighbourhoodWeights(int nb) {
    static const std::vector<float> table = [] {
        std::vector<float> t;
        for (int l = 1; (1 << l) <= kLbrEncToneMaxBins; ++l) {
            const int bins = 1 << l;
            for (int k = 0; k < bins; ++k) {
                int lo, hi;
                neighbourhood(k, bins, lo, hi);
                const int w = std::clamp(hi - lo, 0, kLbrEncReciprocals - 1);
                t.push_back(1.0f / static_cast<float>(std::max(w, 7)));
            }
        }
        return t;
    }();
    return table.data() + (nb - 2);
}

#if defined(__SSE2__)
// The candidates of lbrenc_CalculateNLevels from bin 4 to `high`: the eight slots' neighbourhood
// sums in two registers (Both false: the first only, for up to four coded channels), each lane
// added and dropped in bin order as the plain sums are; the test m >= 1/512 and m > sum * factor
// lane by lane, and the channels that pass it compared in channel order as the plain loop does.
template <bool Both> int32_t candidatesOf(LbrEncSound& sound, int high, int midBin) {
    const int nb = sound.bins;
    const int coded = sound.codedChannels;
    int sumLo = 0, sumHi = 0;
    int32_t count = 0;
    __m128 sum0 = _mm_setzero_ps(), sum1 = _mm_setzero_ps();
    const __m128 audible = _mm_set1_ps(1.0f / 512.0f);
    const int codedLanes = (1 << coded) - 1;
    for (int k = 4; k < high; ++k) {
        int lo, hi;
        neighbourhood(k, nb, lo, hi);
        if (k == 4) sumLo = sumHi = lo;
        const float factor = k >= midBin ? 8.0f * sound.toneThreshold[k] : sound.toneThreshold[k];
        int best = -1;
        float bestMag = 0.0f;
        // The neighbourhood only moves up as k grows: add at its top, drop at its bottom.
        for (; sumHi < hi; ++sumHi) {
            sum0 = _mm_add_ps(sum0, _mm_load_ps(&sound.magByBin[sumHi][0]));
            if constexpr (Both) sum1 = _mm_add_ps(sum1, _mm_load_ps(&sound.magByBin[sumHi][4]));
        }
        for (; sumLo < lo; ++sumLo) {
            sum0 = _mm_sub_ps(sum0, _mm_load_ps(&sound.magByBin[sumLo][0]));
            if constexpr (Both) sum1 = _mm_sub_ps(sum1, _mm_load_ps(&sound.magByBin[sumLo][4]));
        }
        const __m128 f = _mm_set1_ps(factor);
        const __m128 m0 = _mm_load_ps(&sound.magByBin[k][0]);
        const __m128 pass0 = _mm_and_ps(_mm_cmpge_ps(m0, audible), _mm_cmpgt_ps(m0, _mm_mul_ps(sum0, f)));
        int passed = _mm_movemask_ps(pass0);
        if constexpr (Both) {
            const __m128 m1 = _mm_load_ps(&sound.magByBin[k][4]);
            const __m128 pass1 = _mm_and_ps(_mm_cmpge_ps(m1, audible), _mm_cmpgt_ps(m1, _mm_mul_ps(sum1, f)));
            passed |= _mm_movemask_ps(pass1) << 4;
        }
        passed &= codedLanes;
        if (passed == 0) continue;
        for (int c = 0; c < coded; ++c) {
            const float m = sound.toneMag[c][k];
            if (((passed >> c) & 1) != 0 && (best < 0 || m > bestMag)) {
                best = c;
                bestMag = m;
            }
        }
        addCandidate(sound, count, best, bestMag, k);
    }
    return count;
}
#endif

} // namespace

void lbrenc_InitializeNoiseTest(LbrEncSound& sound) {
    const int nb = sound.bins;
    const int g = sound.group;
    const float g32 = static_cast<float>(g);
    const float low = g32 + 0.8f;
    const float high = g32 * (1.2f + 0.2f * sound.attack) + 0.8f;
#if defined(__SSE2__)
    // A spectrum of 2^l bins, as every window has: four bins at a time from the weight table,
    // each lane the operations of the plain loop below (the division by 64, a power of two, as
    // the multiplication by 1/64, which rounds alike).
    if (nb >= 4 && nb <= kLbrEncToneMaxBins && (nb & (nb - 1)) == 0) {
        const float* weight = neighbourhoodWeights(nb);
        const __m128 slopeLow = _mm_set1_ps(low), slopeHigh = _mm_set1_ps(high);
        const __m128 sixtyFourth = _mm_set1_ps(1.0f / 64.0f), half3 = _mm_set1_ps(1.5f);
        const __m128i sixteen = _mm_set1_epi32(16), four = _mm_set1_epi32(4);
        const __m128i shift = _mm_cvtsi32_si128(g + 1);
        __m128i k = _mm_setr_epi32(0, 1, 2, 3);
        for (int at = 0; at < nb; at += 4, k = _mm_add_epi32(k, four)) {
            const __m128i u = _mm_srl_epi32(k, shift);
            const __m128 steep = _mm_castsi128_ps(_mm_cmpgt_epi32(u, sixteen));
            const __m128 slope = _mm_or_ps(_mm_and_ps(steep, slopeHigh), _mm_andnot_ps(steep, slopeLow));
            const __m128 rise = _mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(u), slope), sixtyFourth);
            _mm_storeu_ps(&sound.toneThreshold[at],
                          _mm_mul_ps(_mm_loadu_ps(weight + at), _mm_add_ps(rise, half3)));
        }
        return;
    }
#endif
    for (int k = 0; k < nb; ++k) {
        int lo, hi;
        neighbourhood(k, nb, lo, hi);
        const int u = k >> (g + 1);
        const float w = sound.reciprocal[std::clamp(hi - lo, 0, kLbrEncReciprocals - 1)];
        const float slope = u <= 16 ? low : high;
        sound.toneThreshold[k] = w * (static_cast<float>(u) * slope / 64.0f + 1.5f);
    }
}

int32_t lbrenc_CalculateNLevels(LbrEncSound& sound) {
    const int nb = sound.bins;
    const int g = sound.group;
    const int coded = sound.codedChannels;
    for (int c = 0; c < coded; ++c) {
        const float* x = sound.spectrum[c];
        float* mag = sound.toneMag[c];
        mag[0] = 0.0f;
        lbrenc_Magnitudes(x, mag, 1, nb - 1, false);
        mag[nb - 1] = 0.0f;
    }
    int first = 0;
#if defined(__SSE2__)
    // Four bins of four channels a step, transposed: the same values moved, zero in the lanes of
    // channels not coded (stored as such where no channel of the four is coded).
    for (; first + 4 <= nb; first += 4) {
        for (int half = 0; half < kLbrEncMaxSlots; half += 4) {
            if (half >= coded) {
                for (int j = 0; j < 4; ++j)
                    _mm_store_ps(&sound.magByBin[first + j][half], _mm_setzero_ps());
                continue;
            }
            __m128 r[4];
            for (int l = 0; l < 4; ++l)
                r[l] = half + l < coded ? _mm_loadu_ps(&sound.toneMag[half + l][first]) : _mm_setzero_ps();
            _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
            for (int j = 0; j < 4; ++j)
                _mm_store_ps(&sound.magByBin[first + j][half], r[j]);
        }
    }
#endif
    for (int k = first; k < nb; ++k) {
        for (int c = 0; c < kLbrEncMaxSlots; ++c)
            sound.magByBin[k][c] = c < coded ? sound.toneMag[c][k] : 0.0f;
    }
    int high = std::min(static_cast<int>(static_cast<float>(nb - 2) * sound.bandTop) + 1, nb - (10 << g));
    if (g <= 1) high = std::min(high, 48 << (2 * g));
    const int midBin = static_cast<int>(static_cast<float>(nb - 2) * sound.bandMid) + 1;
#if defined(__SSE2__)
    // Up to four coded channels fill the first register alone: the second's lanes stay out.
    const int32_t count =
        coded <= 4 ? candidatesOf<false>(sound, high, midBin) : candidatesOf<true>(sound, high, midBin);
#else
    int sumLo = 0, sumHi = 0;
    int32_t count = 0;
    float sums[kLbrEncMaxSlots] = {};
    for (int k = 4; k < high; ++k) {
        int lo, hi;
        neighbourhood(k, nb, lo, hi);
        if (k == 4) sumLo = sumHi = lo;
        const float factor = k >= midBin ? 8.0f * sound.toneThreshold[k] : sound.toneThreshold[k];
        int best = -1;
        float bestMag = 0.0f;
        // The neighbourhood only moves up as k grows: add at its top, drop at its bottom.
        for (; sumHi < hi; ++sumHi)
            for (int c = 0; c < kLbrEncMaxSlots; ++c)
                sums[c] += sound.magByBin[sumHi][c];
        for (; sumLo < lo; ++sumLo)
            for (int c = 0; c < kLbrEncMaxSlots; ++c)
                sums[c] -= sound.magByBin[sumLo][c];
        for (int c = 0; c < coded; ++c) {
            const float m = sound.toneMag[c][k];
            if (m >= 1.0f / 512.0f && m > sums[c] * factor && (best < 0 || m > bestMag)) {
                best = c;
                bestMag = m;
            }
        }
        addCandidate(sound, count, best, bestMag, k);
    }
#endif
    sound.candidateCount = count;
    sound.noiseBin = -1; // the magnitudes changed: no noise ratios measured ahead
    return count;
}

float lbrenc_NoiseTest(const LbrEncSound& sound, int channel, int bin) {
    int lo, hi;
    neighbourhood(bin, sound.bins, lo, hi);
    const float* mag = sound.toneMag[channel];
    float mean = 0.0f;
    for (int k = lo; k < hi; ++k)
        mean += mag[k];
    mean /= static_cast<float>(std::max(hi - lo, 1));
    float floor = 0.0f;
    int n = 0;
    for (int k = lo; k < hi; ++k) {
        if (mag[k] <= 2.0f * mean) {
            floor += mag[k];
            ++n;
        }
    }
    if (n == 0 || floor <= 0.0f) return 3.0e38f; // nothing beside the peak: no noise at all
    floor /= static_cast<float>(n);
    return mag[bin] * lbrenc_MaskingWeightLookup[sound.group] / floor;
}

int lbrenc_AnalyzeHarmonicDistribution(const LbrEncSound& sound, const LbrEncMasking& masking,
                                       const float* sineTable, int channel, int bin, float magnitude,
                                       int32_t position, int log2Size) {
    const int g = log2Size - sound.frameClass - 7;
    if (g < 0 || g > 4 || channel < 0 || channel >= kLbrEncMaxSlots || position < 0) return 1;
    const int b = 2 << g;
    const int f = bin >> g;
    const int32_t t0 = position / masking.bins;
    if (f < 0 || f >= masking.bins || t0 + b > kLbrEncMaskColumns) return 1;
    const auto& a = masking.maskAvgMap[channel];
    const auto& m = masking.maskMap[channel];
    for (int i = 1; i < b; ++i)
        if (a[t0 + i][f] > 4.0f * a[t0 + i - 1][f]) return 1;
    for (int i = 0; i < b; ++i) {
        const float* column = m[t0 + i];
        // A column never computed holds zero: nothing shows the tone is steady there.
        if (!(column[f] > 0.0f)) return 1;
        float x = lbr_SineSquared(sineTable, (2 * i + 1) << (12 - g)) * magnitude / column[f];
        const bool neighbourLouder =
            (f + 1 < masking.bins && column[f + 1] > column[f]) || (f > 0 && column[f - 1] > column[f]);
        if (neighbourLouder) x *= 2.0f;
        if (x > static_cast<float>(2 * b - 2)) return 1;
    }
    return 0;
}

namespace {

// lbrenc_TonalCheck with the noise ratio of the channel at the bin already measured.
int tonalCheck(const LbrEncSound& sound, const LbrEncToneInputs& in, int bin, int channel, float noiseRatio,
               int* rejected, float* ratio, int32_t position, int log2Size) {
    *rejected = 0;
    *ratio = 0.0f;
    if (sound.taken[bin] != 0) return 0;
    const float p = sound.toneMag[channel][bin];
    if (p < (sound.input24 ? 1.0f / 512.0f : 0.5f)) return 0;
    *ratio = noiseRatio;
    const float limit = sound.firstFrame != 0 ? kLbrEncFirstFrameTonalityLimit : kLbrEncTonalityLimit;
    if (*ratio < limit || lbrenc_AnalyzeHarmonicDistribution(sound, *in.masking, in.sineTable, channel, bin,
                                                             p, position, log2Size) != 0) {
        *rejected = 1;
        return 0;
    }
    return 1;
}

// The ratios of every coded channel from its floor sum and count, as lbrenc_NoiseTest ends.
void noiseRatios(const LbrEncSound& sound, int bin, const float* floor, const int* n, float* ratio) {
    for (int c = 0; c < sound.codedChannels; ++c) {
        if (n[c] == 0 || floor[c] <= 0.0f) {
            ratio[c] = 3.0e38f; // nothing beside the peak: no noise at all
            continue;
        }
        const float level = floor[c] / static_cast<float>(n[c]);
        ratio[c] = sound.toneMag[c][bin] * lbrenc_MaskingWeightLookup[sound.group] / level;
    }
}

#if defined(__SSE2__)
// The running sums of one bin's noise test, its eight channels in two registers.
struct NoiseSums {
    int lo = 0, hi = 0;
    __m128 sum0 = _mm_setzero_ps(), sum1 = _mm_setzero_ps();
    __m128 twice0 = _mm_setzero_ps(), twice1 = _mm_setzero_ps();
    __m128 floor0 = _mm_setzero_ps(), floor1 = _mm_setzero_ps();
    __m128i n0 = _mm_setzero_si128(), n1 = _mm_setzero_si128();
};

// Both false: the first register's four channels alone (up to four coded channels).
template <bool Both> inline void addBin(const LbrEncSound& sound, int k, NoiseSums& s) {
    s.sum0 = _mm_add_ps(s.sum0, _mm_load_ps(&sound.magByBin[k][0]));
    if constexpr (Both) s.sum1 = _mm_add_ps(s.sum1, _mm_load_ps(&sound.magByBin[k][4]));
}

// A bin outside the floor adds 0 to its lane and 1 (the comparison's all-ones, subtracted) to the
// count of none.
template <bool Both> inline void addFloorBin(const LbrEncSound& sound, int k, NoiseSums& s) {
    const __m128 m0 = _mm_load_ps(&sound.magByBin[k][0]);
    const __m128 quiet0 = _mm_cmple_ps(m0, s.twice0);
    s.floor0 = _mm_add_ps(s.floor0, _mm_and_ps(quiet0, m0));
    s.n0 = _mm_sub_epi32(s.n0, _mm_castps_si128(quiet0));
    if constexpr (Both) {
        const __m128 m1 = _mm_load_ps(&sound.magByBin[k][4]);
        const __m128 quiet1 = _mm_cmple_ps(m1, s.twice1);
        s.floor1 = _mm_add_ps(s.floor1, _mm_and_ps(quiet1, m1));
        s.n1 = _mm_sub_epi32(s.n1, _mm_castps_si128(quiet1));
    }
}

// Bins lo .. lo + shared - 1 of two neighbourhoods side by side, each in its own order.
template <class Add> void sumPair(const LbrEncSound& sound, int shared, NoiseSums& a, NoiseSums& b, Add add) {
    NoiseSums x = a, y = b;
    for (int i = 0; i < shared; ++i) {
        add(sound, x.lo + i, x);
        add(sound, y.lo + i, y);
    }
    a = x;
    b = y;
}

// The mean sums' remaining bins from lo + shared, and twice the mean.
template <bool Both> NoiseSums finishSums(const LbrEncSound& sound, int shared, NoiseSums s) {
    for (int k = s.lo + shared; k < s.hi; ++k)
        addBin<Both>(sound, k, s);
    const __m128 scale = _mm_set1_ps(static_cast<float>(std::max(s.hi - s.lo, 1)));
    const __m128 two = _mm_set1_ps(2.0f);
    s.twice0 = _mm_mul_ps(two, _mm_div_ps(s.sum0, scale));
    s.twice1 = _mm_mul_ps(two, _mm_div_ps(s.sum1, scale));
    return s;
}

// The floor sums' remaining bins from lo + shared.
template <bool Both> NoiseSums finishFloor(const LbrEncSound& sound, int shared, NoiseSums s) {
    for (int k = s.lo + shared; k < s.hi; ++k)
        addFloorBin<Both>(sound, k, s);
    return s;
}

void ratiosOf(const LbrEncSound& sound, int bin, const NoiseSums& s, float* ratio) {
    float floor[kLbrEncMaxSlots];
    int n[kLbrEncMaxSlots];
    _mm_storeu_ps(floor, s.floor0);
    _mm_storeu_ps(floor + 4, s.floor1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(n), s.n0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(n + 4), s.n1);
    noiseRatios(sound, bin, floor, n, ratio);
}
// lbrenc_NoiseTests below with the sums in registers (Both false: the first register alone).
template <bool Both>
void noiseTestsOf(const LbrEncSound& sound, const int* bins, int count, float (*ratio)[kLbrEncMaxSlots]) {
    NoiseSums first, second;
    neighbourhood(bins[0], sound.bins, first.lo, first.hi);
    if (count == 2) neighbourhood(bins[1], sound.bins, second.lo, second.hi);
    const int shared = count == 2 ? std::min(first.hi - first.lo, second.hi - second.lo) : 0;
    // The sums live in registers only when the loops work on plain locals.
    sumPair(sound, shared, first, second, addBin<Both>);
    first = finishSums<Both>(sound, shared, first);
    if (count == 2) second = finishSums<Both>(sound, shared, second);
    sumPair(sound, shared, first, second, addFloorBin<Both>);
    first = finishFloor<Both>(sound, shared, first);
    ratiosOf(sound, bins[0], first, ratio[0]);
    if (count == 2) {
        second = finishFloor<Both>(sound, shared, second);
        ratiosOf(sound, bins[1], second, ratio[1]);
    }
}
#endif

} // namespace

// lbrenc_NoiseTest of every coded channel at `count` (1 or 2) bins into ratio[j][c]. The channels
// share the neighbourhood, so their sums run side by side, each in bin order as the single test
// adds; a bin outside the floor adds 0, which leaves a sum of magnitudes as it was. Two bins' sums
// run in one loop over the length their neighbourhoods share, then each finishes alone: every
// sum still takes its own bins in order, and the two independent chains of additions overlap.
void lbrenc_NoiseTests(const LbrEncSound& sound, const int* bins, int count,
                       float (*ratio)[kLbrEncMaxSlots]) {
#if defined(__SSE2__)
    if (sound.codedChannels <= 4)
        noiseTestsOf<false>(sound, bins, count, ratio);
    else
        noiseTestsOf<true>(sound, bins, count, ratio);
#else
    const int coded = sound.codedChannels;
    for (int j = 0; j < count; ++j) {
        int lo, hi;
        neighbourhood(bins[j], sound.bins, lo, hi);
        const float scale = static_cast<float>(std::max(hi - lo, 1));
        float mean[kLbrEncMaxSlots] = {};
        for (int k = lo; k < hi; ++k) {
            for (int c = 0; c < coded; ++c)
                mean[c] += sound.magByBin[k][c];
        }
        float twice[kLbrEncMaxSlots];
        for (int c = 0; c < coded; ++c)
            twice[c] = 2.0f * (mean[c] / scale);
        float floor[kLbrEncMaxSlots] = {};
        int n[kLbrEncMaxSlots] = {};
        for (int k = lo; k < hi; ++k) {
            for (int c = 0; c < coded; ++c) {
                const float m = sound.magByBin[k][c];
                const bool quiet = m <= twice[c];
                floor[c] += quiet ? m : 0.0f;
                n[c] += quiet ? 1 : 0;
            }
        }
        noiseRatios(sound, bins[j], floor, n, ratio[j]);
    }
#endif
}

namespace {

// The next candidate from the cursor on that is examined unless the tone about to be found takes
// its bin or ends the window: the first of at most four not taken now. -1 when there is none.
int binAhead(const LbrEncSound& sound) {
    int32_t node = sound.cursor;
    for (int step = 0; step < 4 && node >= 0; ++step, node = sound.nodes[node].next) {
        const int bin = sound.candidates[node].bin;
        if (sound.taken[bin] == 0) return bin;
    }
    return -1;
}

} // namespace

int lbrenc_TonalCheck(const LbrEncSound& sound, const LbrEncToneInputs& in, int bin, int channel,
                      int* rejected, float* ratio, int32_t position, int log2Size) {
    const float noise = sound.taken[bin] != 0 ? 0.0f : lbrenc_NoiseTest(sound, channel, bin);
    return tonalCheck(sound, in, bin, channel, noise, rejected, ratio, position, log2Size);
}

int lbrenc_QuantizePhase(float angle) {
    if (angle < 0.0f) angle += kTwoPi;
    return static_cast<int>(std::floor(angle * 8.0f / kTwoPi + 0.5f)) & 7;
}

int lbrenc_FindMax(LbrEncSound& sound, const LbrEncToneInputs& in, int32_t position, int log2Size) {
    const int coded = sound.codedChannels;
    const int nb = sound.bins;
    while (sound.cursor >= 0) {
        const LbrEncCandidate candidate = sound.candidates[sound.cursor];
        sound.cursor = sound.nodes[sound.cursor].next;
        const int bin = candidate.bin;
        bool tonal[kLbrEncMaxSlots] = {};
        float magnitude[kLbrEncMaxSlots] = {};
        float phase[kLbrEncMaxSlots] = {};
        int main = -1;
        if (sound.taken[bin] != 0) continue; // no channel's check passes
        // The noise ratios depend on the bin alone within a window: those of the next candidate
        // are measured with this one's (see lbrenc_NoiseTests) and kept until it comes.
        float noise[2][kLbrEncMaxSlots] = {};
        if (bin == sound.noiseBin) {
            std::copy(std::begin(sound.noiseAhead), std::end(sound.noiseAhead), noise[0]);
            sound.noiseBin = -1;
        } else {
            const int bins[2] = {bin, binAhead(sound)};
            const int count = bins[1] >= 0 ? 2 : 1;
            lbrenc_NoiseTests(sound, bins, count, noise);
            if (count == 2) {
                std::copy(std::begin(noise[1]), std::end(noise[1]), sound.noiseAhead);
                sound.noiseBin = bins[1];
            }
        }
        for (int c = 0; c < coded; ++c) {
            int rejected = 0;
            float ratio = 0.0f;
            if (tonalCheck(sound, in, bin, c, noise[0][c], &rejected, &ratio, position, log2Size) == 0)
                continue;
            tonal[c] = true;
            magnitude[c] = sound.toneMag[c][bin];
            phase[c] = std::atan2(sound.spectrum[c][2 * bin + 1], sound.spectrum[c][2 * bin]);
            if (main < 0 || magnitude[c] > magnitude[main]) main = c;
        }
        if (main < 0) continue;
        // Channels close to the main one in level or phase take its value.
        for (int c = 0; c < coded; ++c) {
            if (!tonal[c] || c == main) continue;
            if (magnitude[main] < std::numbers::sqrt2_v<float> * magnitude[c]) magnitude[c] = magnitude[main];
            if (phaseDistance(phase[c], phase[main]) < std::numbers::pi_v<float> / 4.0f)
                phase[c] = phase[main];
        }
        LbrEncTone& tone = sound.found;
        tone = LbrEncTone{};
        tone.bin = static_cast<int16_t>(bin);
        int level[kLbrEncMaxSlots] = {};
        const float shift =
            (std::numbers::pi_v<float> / 2.0f) * static_cast<float>(bin) / static_cast<float>(nb);
        main = -1;
        for (int c = 0; c < coded; ++c) {
            if (!tonal[c]) continue;
            level[c] = std::min(lbrenc_LinearToXLaw(magnitude[c]), 63);
            tone.channel[c].state = static_cast<uint8_t>(lbrenc_QuantizePhase(phase[c] - shift));
            if (main < 0 || magnitude[c] > magnitude[main]) main = c;
        }
        tone.mainChannel = static_cast<int16_t>(main);
        for (int c = 0; c < coded; ++c) {
            if (!tonal[c] || level[c] < level[main] - 5) {
                tone.channel[c] = LbrEncToneChannel{};
                continue;
            }
            tone.channelMask |= 1u << c;
            tone.channel[c].amplitude = static_cast<uint8_t>(level[c]);
            tone.channel[c].state = static_cast<uint8_t>((kLbrEncTonePresent << 4) | tone.channel[c].phase());
        }
        return 1;
    }
    return 0;
}

int lbrenc_AddWaveToTonalPool(const LbrEncSound& sound, LbrEncSynthesis& synth, int32_t position, int channel,
                              int level, int phase) {
    return lbrenc_AddToTonalMDCT(synth, position, sound.found.bin, sound.group, channel, level,
                                 (phase + 4) & 7);
}

int lbrenc_ExtractTonalComponent(LbrEncSound& sound, const LbrEncToneInputs& in, int32_t position,
                                 int log2Size) {
    const int g = sound.group;
    const int32_t frameLength = 1024 << sound.frameClass;
    const int32_t count = sound.candidateCount;
    std::memset(sound.taken, 0, sizeof sound.taken);
    if (count > 0) {
        sound.nodes[count - 1].next = -1;
        sound.cursor = digital_sort(sound.nodes, 3);
        const bool next = position >= frameLength;
        LbrEncToneLists& lists = next ? sound.next : sound.current;
        const int32_t capacity = 4096 >> g;
        for (int found = 0; found < kLbrEncTonesPerWindow && lists.count[g] < capacity; ++found) {
            if (lbrenc_FindMax(sound, in, position, log2Size) == 0) break;
            LbrEncTone& tone = lists.tones[g][lists.count[g]++];
            tone = sound.found;
            tone.position = static_cast<uint16_t>(position % frameLength);
            const int bin = tone.bin;
            for (int d : {-2, -1, 1, 2})
                sound.taken[bin + d] = 1;
            for (int c = 0; c < sound.codedChannels; ++c) {
                if (((tone.channelMask >> c) & 1u) == 0) continue;
                const int status = lbrenc_AddWaveToTonalPool(
                    sound, *in.synth, position, c, tone.channel[c].amplitude, tone.channel[c].phase());
                if (status != 0) return status;
            }
        }
    }
    return 0;
}

int lbrenc_TonalProcessing(LbrEncSound& sound, const LbrEncToneInputs& in, int log2Size, int32_t position) {
    const int g = log2Size - sound.frameClass - 7;
    const int m = log2Size - sound.tonalShift;
    const int32_t frameLength = 1024 << sound.frameClass;
    if (g < 0 || g > 4 || m < 2 || (1 << m) > 2 * kLbrEncToneMaxBins || position < 0 ||
        position > frameLength || in.masking == nullptr || in.fft == nullptr || in.sineTable == nullptr ||
        in.synth == nullptr)
        return -2;
    const int32_t n = 1 << m;
    const int32_t start = ((704 << sound.frameClass) + position) >> sound.tonalShift;
    if (int64_t{start} + n > in.tonalLength) return -2;
    sound.group = g;
    sound.bins = n / 2;
    const float* windows[kLbrEncMaxSlots];
    float* spectra[kLbrEncMaxSlots];
    for (int c = 0; c < sound.codedChannels; ++c) {
        windows[c] = in.tonalBuf[c] + start;
        spectra[c] = sound.spectrum[c];
    }
    const int status = lbrenc_MakeFFTs(*in.fft, in.sineTable, windows, spectra, sound.codedChannels, m);
    if (status != 0) return status;
    sound.attack = lbrenc_CalculateFrameAttacks(sound, *in.masking, position);
    lbrenc_InitializeNoiseTest(sound);
    lbrenc_CalculateNLevels(sound);
    if (g == 3 && position == frameLength) {
        for (int c = 0; c < sound.codedChannels; ++c) {
            const int p = c / 2;
            if (c % 2 == 0) {
                sound.weakMaskPrev[p] = sound.weakMask[p];
                sound.weakMask[p] = 0;
            }
            sound.weakMask[p] |= static_cast<uint8_t>(lbrenc_VerifyWeakMasking(sound.toneMag[c], 4, 16, 160));
        }
    }
    const int extracted = lbrenc_ExtractTonalComponent(sound, in, position, log2Size);
    if (extracted != 0) return extracted;
    return lbrenc_SubtractTonalFromSampleBuffer(*in.synth, in.tonalBuf, sound.codedChannels, in.tonalLength);
}
