// Fixed data of the down-mix, shared by the core frame decoder and the decoder engine: the
// built-in coefficient table with its block look-up, the analog-domain down-mix levels, the
// conversion table of dynamic down-mix codes, the channel count of each core layout (AMODE), and
// the accumulation step of a PCM-domain down-mix. Each table has this one home; nothing here owns
// state or throws.
#pragma once

#include <array>
#include <cstdint>

// Built-in down-mix coefficients, Q15 (32768 = unity): one block per source layout, within it the
// rows of each target layout, one coefficient per source channel in core channel order.
extern const int32_t kCoreDefaultDmixTable[241];
constexpr int kCoreDefaultDmixTableSize = 241;

// Channels of a core layout: AMODE 0..15 give 1, 2, 2, 2, 2, 3, 3, 4, 4, 5, then 0 (user
// layouts); any other value 0.
int CoreAMODEChannels(int amode);

// Start of the block of kCoreDefaultDmixTable that mixes source layout `source` into `target`
// (dual-mono sources by the selection 0, 1 or 2); -1 when the table has no such block or its
// rows would run past the table.
int CoreDmixTableBlockStart(int source, int target, int dualMonoSel);

// Default level of a down-mix from `source` into `target` (both AMODE) in the analog domain, Q15.
// True with the level set when the table has an entry; false with `level` unchanged otherwise.
bool KTLDecGetDwnMixLevel4AnalogDomain(unsigned int source, unsigned int target, int& level);

// Q15 gains of the dynamic down-mix codes of a core frame's AUX block: code c (1..242) selects
// entry c - 1; code 241 is unity and 242 gives 0. Derived from the substream header's down-mix
// coefficient table, the one home of those gains.
extern const std::array<int32_t, 242> DmixCoeffTable;

// One term of a PCM-domain down-mix: adds x[j] scaled by a Q15 coefficient into acc[j] for j
// below n, rounded per term. With `ramp` the coefficient moves from `prev` at sample 0 towards
// `cur` as prev + ((j (cur - prev) + 2^(k-1)) >> k), k the smallest integer with 2^k >= n;
// otherwise it is `cur` throughout. Nothing is added when both coefficients are 0.
void DmixAccumulate(int64_t* acc, const int* x, int n, int32_t cur, int32_t prev, bool ramp);

// Q15 value of a linear gain in single precision: floor(32768 gain + 0.5).
int32_t DmixQ15Level(float gain);
