// Test helper: the stereo down-mix of a 3/2 core (C L R Ls Rs, and the LFE) computed from the
// same stream decoded without a down-mix. The built-in stereo rows of a 3/2 source are
// L = C + L + Ls and R = C + R + Rs with 23193 for -3 dB and 32768 for unity (Q15); a mixed-in
// LFE enters both rows at its mixing gain of 1.0 lowered by -3 dB (5937457 / 2^23 in Q15). Each
// coefficient is scaled by the down-mix level in Q15 with rounding; the sums are exact (the
// decoder rounds each of its terms, so a decoded sample may differ by a few units).
#ifndef KTL_DECODER_FRONTEND_TESTS_CORE_DOWNMIX_REFERENCE_H
#define KTL_DECODER_FRONTEND_TESTS_CORE_DOWNMIX_REFERENCE_H

#include <cstdint>
#include <vector>

#include "decoder/frontend/DecConfig.h"

namespace dmixref {

// Decoder options of a stereo down-mix (arrangement 2) with the LFE mixed in: level 0.5.
inline CKTLDecConfig StereoDownMixOptions() {
    CKTLDecConfig cfg;
    cfg.nDwnMixAMODE = 2;
    cfg.bNoDwnMix = 0;
    cfg.nDwnMixLFE = 0;
    return cfg;
}
constexpr int32_t kLevelLFEMixed = 16384;  // floor(32768 x 0.5 + 0.5)

inline int32_t MulQ15(int64_t a, int64_t b) { return int32_t((a * b + (int64_t(1) << 14)) >> 15); }

// frames[f][buffer][sample] of the full decode; source[k] the buffer of C, L, R, Ls, Rs and
// the LFE (-1: the LFE is not mixed in); level the down-mix level in Q15. The two rows, every
// frame's samples one after the other.
inline std::vector<std::vector<double>> StereoOfThreeTwo(const std::vector<std::vector<std::vector<int32_t>>>& frames,
                                                         const int (&source)[6], int32_t level) {
    const int32_t lfe = int32_t((int64_t(32768) * 5937457 + (int64_t(1) << 22)) >> 23);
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

}  // namespace dmixref

#endif
