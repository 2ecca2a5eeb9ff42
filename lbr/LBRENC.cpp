// The low-bit-rate encoder library's parameter helpers: coding rate, option word, tonal shift and
// the x-law amplitude index.
#include "lbr/LBRENC.h"

#include <cmath>
#include <cstring>

uint32_t LBRENC_InitBandlimitThreshold(LbrEncParams* params, double ratio) {
    const uint32_t rate = params->sampleRate;
    int32_t coded = params->channels;
    if ((params->flags & kLbrEncFlagLfe) != 0 && coded >= 2) coded -= 1;
    if (coded < 1 || rate == 0) {
        // Nothing to divide by: keep the full rate and let set-up refuse the record.
        params->flags |= kLbrEncRateFull;
        return rate;
    }
    double t = ratio;
    if (t == 0.0) t = (48000.0 / rate) * (static_cast<double>(params->bitRateA) / coded) / 48000.0;
    if (t >= 1.0) {
        params->flags |= kLbrEncRateFull;
        return rate;
    }
    const double third = static_cast<double>(1.0f / 3.0f);
    const double twoThirds = static_cast<double>(2.0f / 3.0f);
    const double d0 = std::fabs(t - 1.0);
    const double d1 = std::fabs(t / third - 1.0);
    const double d2 = std::fabs(2.0 * t - 1.0);
    const double d3 = std::fabs(t / twoThirds - 1.0);
    int pick = 0;
    double distance = d0;
    if (d1 < distance) {
        pick = 1;
        distance = d1;
    }
    if (d2 < distance) {
        pick = 2;
        distance = d2;
    }
    if (d3 < distance || pick == 0) {
        params->flags |= kLbrEncRateFull;
        return rate;
    }
    params->flags |= kLbrEncRate_1_2;
    return rate / 2;
}

int32_t lbrenc_SetMode(uint32_t flags) {
    int32_t mode = 0x13;
    if ((flags & kLbrEncFlagSingleTonalChunk) != 0) mode = 0x12;
    if ((flags & kLbrEncFlagToggleTonalScale) != 0) mode ^= kLbrEncModeTonalScale;
    if ((flags & kLbrEncFlag24Bit) != 0) mode |= kLbrEncMode24Bit;
    if ((flags & kLbrEncFlagLfe) != 0) mode |= kLbrEncModeLfe;
    if ((flags & kLbrEncFlagEmbeddedStereo) != 0) mode |= kLbrEncModeEmbeddedStereo;
    if ((flags & kLbrEncFlagPlanar) != 0) mode |= kLbrEncModePlanar;
    return mode;
}

int32_t lbrenc_InitializeParameters(int32_t rate, int32_t* shift) {
    *shift = rate >= 100000 ? 2 : (rate >= 50000 ? 1 : 0);
    return *shift;
}

int32_t lbrenc_LinearToXLaw(float x) {
    constexpr float kRootTwo = 1.414214f;
    const float b = 256.0f * x;
    if (b < kRootTwo) {
        if (b >= 1.0f) return 4;
        if (b >= 0.70710653f) return 3;
        if (b >= 0.5f) return 2;
        if (b >= 0.25f) return 1;
        return 0;
    }
    // Two level steps per octave: b = m 2^e with 1 <= m < 2 read from its bits, one step more when
    // m reaches root two. Octaves end at 2^32 (67); a NaN takes none (4).
    if (!(b < 4294967296.0f)) return b >= 4294967296.0f ? 67 : 4;
    uint32_t bits;
    std::memcpy(&bits, &b, sizeof bits);
    const int32_t octave = static_cast<int32_t>(bits >> 23) - 127;
    bits = (bits & 0x7FFFFFu) | (127u << 23);
    float m;
    std::memcpy(&m, &bits, sizeof m);
    return 2 * octave + (m >= kRootTwo ? 1 : 0) + 4;
}
