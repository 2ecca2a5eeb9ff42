// The down-mix data shared by the core frame decoder and the decoder engine (see CoreDownMix.h).
#include "core/CoreDownMix.h"

#include <algorithm>
#include <cmath>

#include "streamformat/SubStrmHdr.h"

// Rows in core channel order; the block of each source layout starts where
// CoreDmixTableBlockStart says.
const int32_t kCoreDefaultDmixTable[241] = {
    // dual mono (special rows)
    32768, 0, 0, 32768, 23193, 23193, 23193, 0, 23193, 0, 0, 23193, 0, 23193,
    // two-channel sources: the mono row
    23193, 23193,
    // arrangement 5 (C L R)
    32768, 23193, 23193, 23193, 32768, 0, 23193, 0, 32768, 23193, 32768, 0, 23193, 0, 32768, 0, 0, 0,
    // arrangement 6 (L R S)
    23193, 23193, 16384, 32768, 0, 16384, 0, 32768, 16384, 18937, 18937, 0, 26755, 0, 16384, 0, 26755, 16384,
    // arrangement 7 (C L R S)
    32768, 23193, 23193, 16384, 23193, 32768, 0, 16384, 23193, 0, 32768, 16384, 32768, 0, 0, 0, 0, 32768, 0,
    16384, 0, 0, 32768, 16384, 23193, 32768, 0, 0, 23193, 0, 32768, 0, 0, 0, 0, 32768, 23193, 32768, 0, 0,
    23193, 0, 32768, 0, 0, 0, 0, 23193, 0, 0, 0, 23193,
    // arrangement 8 (L R Ls Rs)
    23193, 23193, 16384, 16384, 32768, 0, 23193, 0, 0, 32768, 0, 23193, 18937, 18937, 0, 0, 26755, 0, 23193,
    0, 0, 26755, 0, 23193, 32768, 0, 0, 0, 0, 32768, 0, 0, 0, 0, 23193, 23193, 18937, 18937, 0, 0, 26755, 0,
    0, 0, 0, 26755, 0, 0, 0, 0, 23193, 23193,
    // arrangement 9 (C L R Ls Rs)
    32768, 23193, 23193, 16384, 16384, 23193, 32768, 0, 23193, 0, 23193, 0, 32768, 0, 23193, 32768, 0, 0, 0,
    0, 0, 32768, 0, 23193, 0, 0, 0, 32768, 0, 23193, 23193, 32768, 0, 0, 0, 23193, 0, 32768, 0, 0, 0, 0, 0,
    23193, 23193, 32768, 0, 0, 0, 0, 0, 32768, 0, 0, 0, 0, 0, 32768, 0, 0, 0, 0, 0, 23193, 23193, 23193,
    32768, 0, 0, 0, 23193, 0, 32768, 0, 0, 0, 0, 0, 32768, 0, 0, 0, 0, 0, 32768};

namespace {

// Block base w and largest row offset B per source layout (sources 2..4 share one block); v per
// target layout 0..8. A block starts at w + n min(B, v), n the source's channel count.
constexpr int kBlockBase[10] = {0, 0, 14, 14, 14, 16, 34, 52, 104, 156};
constexpr int kBlockRows[10] = {0, 0, 0, 0, 0, 3, 3, 9, 9, 13};
constexpr int kTargetRow[9] = {0, 1, 1, 1, 1, 3, 6, 9, 13};

// Analog-domain levels, Q15, by source layout 5..9 and target 0..8; 0 where there is no entry.
constexpr int kAnalogLevel[5][9] = {{13566, 19184, 19184, 19184, 19184, 32768, 19184, 0, 0},
                                    {17098, 21825, 21825, 21825, 19184, 24800, 0, 0, 0},
                                    {12091, 14841, 14841, 14841, 13566, 21825, 19184, 32768, 19184},
                                    {13550, 19184, 19184, 19184, 13566, 21426, 23145, 21426, 0},
                                    {9582, 13566, 13566, 13566, 10494, 19184, 19184, 23145, 19184}};

std::array<int32_t, 242> MakeDmixCoeffTable() {
    std::array<int32_t, 242> t{};
    for (unsigned i = 0; i < CKTLSubStrmHdr::nDmixCoeffTableSize && i < t.size(); ++i)
        t[i] = int32_t(CKTLSubStrmHdr::nDmixCoeffTable[i]);
    return t; // entry 241 (code 242) stays 0
}

} // namespace

const std::array<int32_t, 242> DmixCoeffTable = MakeDmixCoeffTable();

int CoreAMODEChannels(int amode) {
    static constexpr int kChannels[16] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 0, 0, 0, 0, 0, 0};
    return amode >= 0 && amode < 16 ? kChannels[amode] : 0;
}

int CoreDmixTableBlockStart(int source, int target, int dualMonoSel) {
    if (source < 1 || source > 9 || target < 0 || target > 8) return -1;
    int start = 0;
    if (source == 1) {
        if (dualMonoSel < 0 || dualMonoSel > 2 || (dualMonoSel == 2 && target != 0)) return -1;
        start = target == 0 ? 2 * dualMonoSel : 2 * (2 * dualMonoSel + 3);
    } else {
        const int n = CoreAMODEChannels(source);
        start = kBlockBase[source] + n * std::min(kBlockRows[source], kTargetRow[target]);
    }
    const int rows = CoreAMODEChannels(target) * CoreAMODEChannels(source);
    return start + rows <= kCoreDefaultDmixTableSize ? start : -1;
}

bool KTLDecGetDwnMixLevel4AnalogDomain(unsigned int source, unsigned int target, int& level) {
    if (source < 5 || source > 9 || target > 8 || kAnalogLevel[source - 5][target] == 0) return false;
    level = kAnalogLevel[source - 5][target];
    return true;
}

void DmixAccumulate(int64_t* acc, const int* x, int n, int32_t cur, int32_t prev, bool ramp) {
    const int32_t from = ramp ? prev : cur;
    if (cur == 0 && from == 0) return;
    int k = 0;
    while ((int64_t(1) << k) < n)
        ++k;
    const int64_t half = k > 0 ? int64_t(1) << (k - 1) : 0;
    const int64_t delta = int64_t(cur) - from;
    for (int j = 0; j < n; ++j) {
        const int64_t c = delta != 0 ? from + ((j * delta + half) >> k) : cur;
        acc[j] += (c * 256 * x[j] + (int64_t(1) << 22)) >> 23;
    }
}

int32_t DmixQ15Level(float gain) {
    return int32_t(std::floor(32768.0f * gain + 0.5f));
}
