#include "lbr/internal/LbrParameters.h"

#include <algorithm>

#include "lbr/LbrFrame.h"

const char kLbrLibraryIdentification[] = "LBR version 3.01.02.07";
const char kLbrEncoderIdentification[] = "LBRENC version 3.01.02.07";

const uint8_t lbr_ResidualProfile[14] = {2, 16, 2, 16, 2, 18, 2, 18, 2, 24, 2, 24, 2, 24};

uint32_t LBR_GetLibraryVersion() {
    return kLbrLibraryVersion;
}
uint32_t LBR_GetBitStreamVersion() {
    return kLbrBitStreamVersion;
}

namespace {

// Quality class from the bit rate against multiples of the per-channel reference rate.
uint8_t qualityClass(int32_t bitRate, int32_t channels) {
    const int64_t e = 250 * int64_t{channels} + 500;
    static const int kSteps[6] = {320, 224, 176, 144, 100, 88};
    for (int i = 0; i < 6; ++i) {
        if (bitRate >= kSteps[i] * e) {
            return static_cast<uint8_t>(6 - i);
        }
    }
    return 0;
}

// The first subband above frequency `kHz` in a frame of `subbands` subbands at `rate`.
uint8_t subbandLimit(uint32_t kHz, uint32_t subbands, int32_t rate) {
    const uint32_t half = static_cast<uint32_t>(rate) / 2;
    const uint32_t limit = half == 0 ? subbands : (kHz * 1000u * subbands) / half;
    return static_cast<uint8_t>(std::min(limit, subbands));
}

int quantizationType(int value) {
    if (value <= 95) return 1;
    if (value <= 140) return 2;
    if (value <= 180) return 3;
    if (value <= 230) return 4;
    return 5;
}

// Places the first eight types around the pivot p: the first value at p, then the next ones at
// p - 1, p + 1, p - 2, p + 2, ... within the bounds; a pivot above 2 keeps two values at 0 and 1.
void reorderAroundPivot(uint8_t* types, int p) {
    uint8_t s[8];
    std::copy(types, types + 8, s);
    types[p] = s[0];
    int next = 1;
    int lower = 0;
    if (p > 2) {
        types[0] = s[1];
        types[1] = s[2];
        next = 3;
        lower = 2;
    }
    int position = p;
    for (int step = 1; next <= 6 && step <= 16; ++step) {
        position += (step & 1) ? -step : step;
        if (position >= lower && position <= 7) {
            types[position] = s[next++];
        }
    }
    if (p == 7) {
        std::swap(types[6], types[7]);
    }
}

} // namespace

int lbr_InitializeParameters(int32_t rate, int32_t channels, int32_t bitRate, LbrStreamParameters& out) {
    if (rate <= 0) {
        return -3;
    }
    if (channels < 1) {
        return -2;
    }
    out.frameClass = static_cast<uint8_t>(lbr_FrameLengthClass(rate));
    out.quality = qualityClass(bitRate, channels);
    const uint32_t subbands = 8u << out.frameClass;
    out.grid3Limit = subbandLimit(lbr_ResidualProfile[2 * out.quality + 1], subbands, rate);
    out.stereoLimit = subbandLimit(lbr_ResidualProfile[2 * out.quality], subbands, rate);
    out.highLimit = subbandLimit(14, subbands, rate);
    return 0;
}

void lbr_CalculateQuantization(uint8_t code, uint8_t* types, int subbands, int32_t rate) {
    if (types == nullptr || subbands <= 0) {
        return;
    }
    rate = std::max<int32_t>(rate, 0); // keeps every divisor below positive
    const int a = (code >> 6) * 40;
    const int b = ((code >> 3) & 7) * 20;
    for (int i = 0; i < subbands; ++i) {
        const int64_t f = (int64_t{i} * rate / subbands) * 12;
        const int64_t g = f / 1000;
        const int64_t v = 18000 / (g + a + 100) + b;
        types[i] = static_cast<uint8_t>(quantizationType(static_cast<int>(v)));
    }
    if (subbands >= 8) {
        reorderAroundPivot(types, code & 7);
    }
}
