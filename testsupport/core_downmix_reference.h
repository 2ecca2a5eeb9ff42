// Test helper: the stereo down-mix of a 3/2 core (C L R Ls Rs, and the LFE) computed from the
// same stream decoded without a down-mix. The built-in stereo rows of a 3/2 source are
// L = C + L + Ls and R = C + R + Rs with 23193 for -3 dB and 32768 for unity (Q15); a mixed-in
// LFE enters both rows at its mixing gain (3.16, the options' LFE mixing, floor(32768 x 3.16 +
// 0.5) in Q15) lowered by -3 dB (5937457 / 2^23). Each
// coefficient is scaled by the down-mix level in Q15 with rounding; the sums are exact (the
// decoder rounds each of its terms, so a decoded sample may differ by a few units).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/engine/DecConfig.h"
#include "testsupport/stream_decode.h"

namespace dmixref {

// Decoder options of a stereo down-mix (arrangement 2) with the LFE mixed in (the LFE mixing
// of "-l1": gain 3.16, attenuation 6 dB): level 0.5.
inline CKTLDecConfig StereoDownMixOptions() {
    CKTLDecConfig cfg;
    cfg.nDwnMixAMODE = 2;
    cfg.bNoDwnMix = 0;
    cfg.nDwnMixLFE = 0;
    cfg.rLFEMixGain = 3.16f;
    cfg.rDwnMixAttendB = 6.0f;
    return cfg;
}
constexpr int32_t kLevelLFEMixed = 16384; // floor(32768 x 0.5 + 0.5)

inline int32_t MulQ15(int64_t a, int64_t b) {
    return int32_t((a * b + (int64_t(1) << 14)) >> 15);
}

// frames[f][buffer][sample] of the full decode; source[k] the buffer of C, L, R, Ls, Rs and
// the LFE (-1: the LFE is not mixed in); level the down-mix level in Q15. The two rows, every
// frame's samples one after the other.
inline std::vector<std::vector<double>>
StereoOfThreeTwo(const std::vector<std::vector<std::vector<int32_t>>>& frames, const int (&source)[6],
                 int32_t level) {
    const int64_t gain = int64_t(std::floor(32768.0 * 3.16 + 0.5));
    const int32_t lfe = int32_t((gain * 5937457 + (int64_t(1) << 22)) >> 23);
    const int32_t rows[2][6] = {{23193, 32768, 0, 23193, 0, lfe}, {23193, 0, 32768, 0, 23193, lfe}};
    std::vector<std::vector<double>> mix(2);
    for (const auto& f : frames)
        for (int r = 0; r < 2; ++r)
            for (size_t i = 0; i < f[size_t(source[1])].size(); ++i) {
                double y = 0;
                for (int k = 0; k < 6; ++k) {
                    if (source[k] < 0) continue;
                    const std::vector<int32_t>& x = f[size_t(source[k])];
                    y += double(MulQ15(rows[r][k], level)) * (i < x.size() ? x[i] : 0) / 32768.0;
                }
                mix[size_t(r)].push_back(y);
            }
    return mix;
}

// The stream at path decoded with a stereo down-mix (options: dmix, by default the LFE mixed in
// at level 0.5) against the 3/2 rows at `level` over the same stream decoded in full; the pair
// must carry at least minPeak. A down-mix drops XCh, so the core's surrounds are mixed as coded,
// with what the full decode took out of them: the ES extension channels at -3 dB,
// g(x) = (x 5931520 + 2^22) >> 23, from both surrounds (esLayout 1: the centre surround in
// buffer 5) or one each (esLayout 2: buffers 5 and 6 from Ls and Rs); esLayout 0 for none.
inline void ExpectStereoDownMixOfTheFullDecode(const std::string& path, int esLayout,
                                               const CKTLDecConfig& dmix = StereoDownMixOptions(),
                                               int32_t level = kLevelLFEMixed,
                                               double minPeak = 0.1 * 8388608.0) {
    std::string out;
    auto full = streammaker::DecodeFrames(path, 9, out);
    ASSERT_FALSE(full.empty());
    const auto g = [](int32_t x) { return int32_t((int64_t(x) * 5931520 + (int64_t(1) << 22)) >> 23); };
    for (auto& f : full)
        for (size_t i = 0; esLayout != 0 && i < f[3].size() && i < f[4].size(); ++i) {
            const int32_t left = i < f[5].size() ? f[5][i] : 0;
            const int32_t right = esLayout == 1 ? left : (i < f[6].size() ? f[6][i] : 0);
            f[3][i] += g(left);
            f[4][i] += g(right);
        }
    const std::vector<std::vector<double>> mix = StereoOfThreeTwo(full, {0, 1, 2, 3, 4, 8}, level);
    const auto mixed = streammaker::DecodeFrames(path, 2, out, &dmix);
    ASSERT_EQ(mixed.size(), full.size());
    for (size_t c = 0; c < 2; ++c) {
        std::vector<int32_t> got;
        for (const auto& f : mixed)
            got.insert(got.end(), f[c].begin(), f[c].end());
        ASSERT_EQ(got.size(), mix[c].size()) << "channel " << c;
        double peak = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_NEAR(double(got[i]), mix[c][i], 3.0) << "channel " << c << " sample " << i;
            peak = std::max(peak, std::fabs(mix[c][i]));
        }
        EXPECT_GT(peak, minPeak) << "channel " << c << ": the mix carries the input";
    }
}

} // namespace dmixref
