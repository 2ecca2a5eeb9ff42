// Level and gain codes of the dynamic-range analysis.
#include "core/EncDRCAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace coreenc {

// Measures signal level in two separate ways and turns it into 8-bit codes. One path takes the
// loudest channel's mean square, averages it over a long and a short history and yields a level
// code from 0 to 255. The other smooths each channel's power sample by sample, maps the averaged
// level through a profile curve and packs the gain into a byte. Histories and smoothing persist
// between calls, so audio must arrive in time order, and per-subframe and per-block results go
// into rings.
const DRCProfile KTLEncDRCAnalysis::kProfileTable[kProfiles] = {
    {0, 0, 0, 0, 0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},           // none
    {-53, -41, -21, -11, 0, 2.0f, 0.0f, 2.0f, 20.0f, 6.0f},  // film light
    {-43, -31, -26, -16, 0, 2.0f, 0.0f, 2.0f, 20.0f, 6.0f},  // film standard
    {-65, -41, -21, -21, 0, 2.0f, 0.0f, 0.0f, 2.0f, 12.0f},  // music light
    {-55, -31, -26, -16, 0, 2.0f, 0.0f, 2.0f, 20.0f, 12.0f}, // music standard
    {-50, -31, -26, -16, 0, 5.0f, 0.0f, 2.0f, 20.0f, 15.0f}, // speech
};

// Block length grows with the rate to keep its duration steady: 256 samples at 48000, 512 at 96000
// and 1024 at 192000 each last about 5.33 ms.
int DRCBlockLength(int rate) {
    return rate <= 48000 ? 256 : (rate <= 96000 ? 512 : 1024);
}

KTLEncDRCAnalysis::KTLEncDRCAnalysis() {
    m_nLevel = 0;
    DRCInit();
}

// Returns all running state to its start, so calling it mid-stream discards the level history and
// the smoothing. Level 127 is the neutral point of GetScaledDynamicRange, whose base is then 128 *
// 0.25 - 32 = 0.
void KTLEncDRCAnalysis::DRCInit() {
    m_nLevel = 127;
    std::fill(std::begin(m_rLongHistory), std::end(m_rLongHistory), 0.0f);
    std::fill(std::begin(m_rShortHistory), std::end(m_rShortHistory), 0.0f);
    // Equals 1 / kLongTaps, so the long weights sum to one. The short weights 3/6, 2/6 and 1/6 do
    // too, which lets LevelCode average both results by halving their sum.
    const float w = float(kLongTaps) / float(kLongTaps * kLongTaps);
    std::fill(std::begin(m_rLongWeights), std::end(m_rLongWeights), w);
    m_rShortWeights[0] = 3.0f / 6.0f;
    m_rShortWeights[1] = 2.0f / 6.0f;
    m_rShortWeights[2] = 1.0f / 6.0f;
    m_rSmoothing.assign(8, 0.0f);
    std::fill(std::begin(m_nSubFrameRing), std::end(m_nSubFrameRing), 127);
    std::fill(std::begin(m_nBlockRing), std::end(m_nBlockRing), 0);
    std::fill(std::begin(m_nBlockFlags), std::end(m_nBlockFlags), uint8_t(0));
    m_nSubFrameRead = m_nSubFrameWrite = m_nBlockRead = m_nBlockWrite = 0;
    m_nSubFrameRingSize = kSubFrameRing;
    m_nBlockRingSize = kBlockRing;
}

// Each call shifts one power value into both histories, newest first, so calling it twice for the
// same audio changes later codes. All level entry points share these histories.
int KTLEncDRCAnalysis::LevelCode(float power) {
    std::memmove(m_rLongHistory + 1, m_rLongHistory, sizeof(float) * (kLongTaps - 1));
    m_rLongHistory[0] = power;
    std::memmove(m_rShortHistory + 1, m_rShortHistory, sizeof(float) * (kShortTaps - 1));
    m_rShortHistory[0] = power;
    float sl = 0.0f, ss = 0.0f;
    for (int i = 0; i < kLongTaps; ++i)
        sl += m_rLongWeights[i] * m_rLongHistory[i];
    for (int i = 0; i < kShortTaps; ++i)
        ss += m_rShortWeights[i] * m_rShortHistory[i];
    const float sum = sl + ss;
    // Avoids the logarithm of zero; silence gets 255, the code for the quietest level.
    if (sum == 0.0f) return 255;
    const float A = float(20.0 * std::log10(8388608.0));
    const float level = float(10.0 * std::log10(double(float(sum * 0.5f))));
    // Counts quarter-decibel steps below a full scale of 2^23, rounded to nearest. A level 10 dB
    // down gives 40, and anything beyond 63.75 dB down saturates at 255.
    const double code = std::floor(double(4.0f * (A - level)) + 0.5);
    return int(std::clamp(code, 0.0, 255.0));
}

namespace {
// The largest mean square over the rows (single precision), 0 without samples.
template <typename Row> float LargestPower(Row row, int count, unsigned n) {
    // Without this guard, n = 0 would divide by zero in the reciprocal below.
    if (n == 0 || count <= 0) return 0.0f;
    float largest = 0.0f;
    const float inv = 1.0f / float(n);
    for (int c = 0; c < count; ++c) {
        float sum = 0.0f;
        for (unsigned i = 0; i < n; ++i) {
            const float x = float(row(c, i));
            sum += x * x;
        }
        largest = std::max(largest, sum * inv);
    }
    return largest;
}
} // namespace

// Returns the code and leaves m_nLevel alone, whereas the float overload stores the code there and
// returns 1.
int KTLEncDRCAnalysis::DRCProcessFrame(const int* const* channels, int count, unsigned n) {
    const float p = LargestPower([channels](int c, unsigned i) { return channels[c][i]; }, count, n);
    return LevelCode(p);
}

int KTLEncDRCAnalysis::DRCProcessFrame(const float* rows, int rowLength, int count, unsigned n) {
    const float p = LargestPower(
        [rows, rowLength](int c, unsigned i) { return rows[size_t(c) * size_t(rowLength) + i]; }, count, n);
    m_nLevel = LevelCode(p);
    return 1;
}

// The offsets cancel, leaving m_nLevel - 4 * |g|, rounded and clamped. Level 127 with g = 6 or g =
// -6 gives 103.
int KTLEncDRCAnalysis::GetScaledDynamicRange(float g) const {
    const float base = float(float(m_nLevel + 1) * 0.25f - 32.0f);
    const double code = std::floor(double((base + -std::fabs(g) + 32.0f) * 4.0f - 1.0f) + 0.5);
    return int(std::clamp(code, 0.0, 255.0));
}

int KTLEncDRCAnalysis::DRCProcessSubFrame(const float* plane, int frame, int rate, int subframes,
                                          int subsubframes, int channels, unsigned frameLength,
                                          int rowLength) {
    const unsigned B = unsigned(subsubframes * DRCBlockLength(rate));
    for (int s = 0; s < subframes; ++s) {
        const float* rows = plane + size_t(frame) * frameLength + size_t(s) * B;
        // Wrapping happens before the write, so the index may rest at the ring size between calls.
        if (m_nSubFrameWrite >= m_nSubFrameRingSize) m_nSubFrameWrite = 0;
        const float p = LargestPower(
            [rows, rowLength](int c, unsigned i) { return rows[size_t(c) * size_t(rowLength) + i]; },
            channels, B);
        m_nSubFrameRing[m_nSubFrameWrite++] = LevelCode(p);
    }
    return 1;
}

int KTLEncDRCAnalysis::DRCProcessSubSubFrame(const float* plane, int frame, int rate, int subframes,
                                             int subsubframes, int channels, unsigned frameLength,
                                             int rowLength, unsigned profile, int dialnorm) {
    const float* rows = plane + size_t(frame) * frameLength;
    const int b = DRCBlockLength(rate);
    for (int s = 0; s < subframes; ++s)
        for (int t = 0; t < subsubframes; ++t) {
            if (m_nBlockWrite >= m_nBlockRingSize) m_nBlockWrite = 0;
            // Uncoded blocks still take a slot, which keeps ring positions aligned with blocks.
            // The flag is needed because a coded gain of 0 dB also packs to byte 0.
            const bool coded = profile != 0 && profile < unsigned(kProfiles);
            m_nBlockRing[m_nBlockWrite] = coded ? calculate_block_dynrng(rows, rowLength, channels, s, t,
                                                                         subsubframes, b, profile, dialnorm)
                                                : 0;
            m_nBlockFlags[m_nBlockWrite] = coded ? 1 : 0;
            ++m_nBlockWrite;
        }
    return 1;
}

double KTLEncDRCAnalysis::calculate_rms(const float* rows, int rowLength, int channels, int s, int t,
                                        int subsubframes, int b) {
    // Gives the same floor, about -235.5 dB, that silent channels reach through the final formula.
    if (channels <= 0) return 10.0 * std::log10(1e-10) - 10.0 * std::log10(std::ldexp(1.0, 45));
    if (m_rSmoothing.size() < size_t(channels)) m_rSmoothing.resize(size_t(channels), 0.0f);
    // Decay constants are 96, 2400, 4800 and 24000 samples, or 2, 50, 100 and 500 ms at 48000.
    // They count samples, so the times shrink as the rate rises.
    const float a1 = std::exp(-1.0f / 96.0f), a2 = std::exp(-1.0f / 2400.0f), a3 = std::exp(-1.0f / 4800.0f),
                a4 = std::exp(-1.0f / 24000.0f);
    const size_t first = size_t(s * subsubframes + t) * size_t(b);
    double total = 0.0;
    for (int c = 0; c < channels; ++c) {
        const float* x = rows + size_t(c) * size_t(rowLength) + first;
        double ms = 0.0;
        for (int i = 0; i < b; ++i)
            ms += double(x[i]) * double(x[i]);
        ms /= double(b);
        float p = m_rSmoothing[size_t(c)];
        for (int i = 0; i < b; ++i) {
            float a;
            // The block's mean square selects the speed, while the smoothing itself follows single
            // samples. Since p moves inside the loop, the choice can change mid-block. Rises above
            // four times p use the fastest constant, and falls below a quarter of p the slowest.
            if (ms > 4.0 * double(p))
                a = a1;
            else if (ms > double(p))
                a = a2;
            else if (double(p) / 4.0 > ms)
                a = a4;
            else
                a = a3;
            const float pa = p * a;
            const float xx = x[i] * x[i];
            const float oneMinus = 1.0f - a;
            p = float(double(pa) + double(xx) * double(oneMinus));
        }
        m_rSmoothing[size_t(c)] = p;
        total += double(p);
    }
    // Averages power over the channels, unlike the loudest-channel rule of the level codes. The
    // 1e-10 keeps silence finite, and a mean square of 2^45, that of a sine with peak 2^23, reads
    // as 0 dB.
    return 10.0 * std::log10(total / double(channels) + 1e-10) - 10.0 * std::log10(std::ldexp(1.0, 45));
}

double KTLEncDRCAnalysis::calculate_gain_from_profile(double level, unsigned profile, int dialnorm) {
    if (profile >= unsigned(kProfiles)) return 1.0;
    const DRCProfile& p = kProfileTable[profile];
    // Shifts the level so that the profile thresholds apply at dialnorm -31. With dialnorm -27, a
    // level of -23 is looked up as -27.
    const double x = level - double(dialnorm + 31);
    if (x < p.E0) return std::pow(10.0, double(p.rMaxBoost) / 20.0);
    if (x < p.E1) {
        // Boost grows as the level falls below E1: with E1 = -31 and ratio 2, x = -41 gives 10 - 5
        // = 5 dB.
        const double d = double(p.E1) - x;
        return std::pow(10.0, (d - d / double(p.rBoostRatio)) / 20.0);
    }
    if (x <= p.E2) return std::pow(10.0, double(p.rNullGain) / 20.0);
    if (x <= p.E3) return std::pow(10.0, -((x - double(p.E2)) / double(p.rCutRatio)) / 20.0);
    // K is the cut already reached at E3, so the curve continues without a jump. Profile 3 has E2
    // equal to E3 and therefore no cut to carry over; its own case avoids that quotient.
    const double K = profile == 3 ? 0.0 : double(float(float(p.E3 - p.E2) / p.rCutRatio));
    const double over = x - double(p.E3);
    const double cut = K + over - over / double(p.rHighRatio);
    return std::pow(10.0, -cut / 20.0);
}

// Packs a decibel gain as a signed 3-bit exponent in steps of 6.02 dB and a 5-bit mantissa. The
// clamps hold the exponent within -4 to 3; at or below -24.08 dB the result is -128, which is
// exponent -4 with a zero mantissa.
int8_t KTLEncDRCAnalysis::db_to_dynrng(double g) {
    double k;
    if (g > 23.95) {
        g = 23.95;
        k = 3.978405328219611;
    } else if (g <= -24.08) {
        return int8_t(-128);
    } else {
        k = g / 6.019999980926514;
    }
    const int e = int(std::floor(k));
    const float step = float(double(e + 1) * -6.02);
    // Removing the exponent leaves an amplitude from about 0.5 to 1, and the implied 0.5 is
    // subtracted. The loop then takes weights 1/4 down to 1/64, dropping any remainder. For g = 3,
    // e is 0 and m about 0.206, so 1/8, 1/16 and 1/64 are taken and the byte is 13.
    double m = std::sqrt(std::pow(10.0, (g + double(step)) / 10.0)) - 0.5;
    int bits = 0;
    for (int i = 2; i <= 6; ++i) {
        const double w = std::ldexp(1.0, -i);
        if (m >= w) {
            bits |= 1 << (6 - i);
            m -= w;
        }
    }
    // The mask trims a negative exponent to three bits: e = -1 with mantissa 13 becomes 0xED, or
    // -19 as int8_t.
    return int8_t(uint8_t((unsigned(e) << 5 | unsigned(bits)) & 0xFFu));
}

// Advances the smoothing state of each channel, so it must run once per block, in order. The
// profile test comes first, so a rejected profile leaves that state unchanged.
int8_t KTLEncDRCAnalysis::calculate_block_dynrng(const float* rows, int rowLength, int channels, int s, int t,
                                                 int subsubframes, int b, unsigned profile, int dialnorm) {
    if (profile == 0 || profile >= unsigned(kProfiles)) return 0;
    const double L = calculate_rms(rows, rowLength, channels, s, t, subsubframes, b);
    const double G = calculate_gain_from_profile(L, profile, dialnorm);
    return db_to_dynrng(20.0 * std::log10(G));
}

} // namespace coreenc
