// The low-bit-rate decoder's tonal waves.
#include "lbr/internal/LbrDecTonal.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "lbr/internal/LbrHuffmanTables.h"
#include "lbr/internal/LbrTables.h"

namespace {

// Sine-squared curve that peaks at index 31 and falls to about zero at 63. Since e[i] + e[i + 32]
// is 1, the falling waves of one slot and the rising waves of the next cross-fade at constant
// total weight.
struct EnvelopeTable {
    float e[kLbrDecEnvelope] = {};
    EnvelopeTable() {
        for (int i = 0; i < 64; ++i) {
            const double s = std::sin(std::numbers::pi * (i + 1) / 64);
            e[i] = static_cast<float>(s * s);
        }
    }
};
const EnvelopeTable kEnvelope;

constexpr int kBandLimitMargin = 5; // a wave's bin stays 5 lines below the spectrum's end
constexpr int kLargestScaleFactor = 55;
// In 1/256 turns, indexed by the lowest bit of f plus twice (bin mod 4).
const int kPhaseOffset[8] = {-32, 96, -96, 32, 96, -32, 32, -96};
// Last index used per group. The one after it is always 63, where the envelope has reached zero.
const int kEnvelopeLimit[5] = {47, 55, 59, 61, 62}; // by u = 4 - group

int slotOf(int g, int q) {
    return g * kLbrDecToneSlots + q;
}

// Bits of a channel number for a channel count: the table's up to 8 channels, 4 bits above.
int channelNumberBits(int channels) {
    return channels <= 8 ? lbr_BitsForChNum[channels - 1] : 4;
}

uint32_t readTree(int tableId, LbrBitCursor& cursor, LbrReadStatus& read, uint32_t hi) {
    return lbrdec_GetHuffmanCodeByTreeSafe(lbrenc_HuffmanTables[tableId], lbrenc_HuffmanTableBytes[tableId],
                                           cursor, read, 0, hi, 0);
}

// One frequency step: a bucket and its raw bits. A bucket beyond the base-value table reads as 0.
uint32_t readStep(LbrBitCursor& cursor, int t, LbrReadStatus& read) {
    // The code's upper bits give the raw bit count: code 9 reads two bits and adds 0 to 3 to
    // lbr_HuffmanFirstNum[9], while codes 0 to 3 read none.
    const uint32_t code = readTree(kLbrTonalFrequencyDifference0 + t, cursor, read, kLbrBuckets - 1);
    const int e = static_cast<int>(code >> 2);
    uint32_t d = lbr_HuffmanFirstNum[code];
    if (e > 0) d += lbrdec_GetBitStreamValueSafe(cursor, e, read, 0, (1u << e) - 1, 0);
    return d;
}

// Channel m carries the full amplitude and phase, and the others are coded as differences from it.
// The read order is the bit-stream order and must not change.
void readWave(LbrDecTonal& tonal, const LbrDecToneLayout& layout, LbrBitCursor& cursor, int f, int t,
              LbrReadStatus& read) {
    const int channels = std::clamp(layout.channels, 1, kLbrDecWaveChannels);
    LbrDecWave w;
    int m = 0;
    if (channels >= 2) {
        m = static_cast<int>(lbrdec_GetBitStreamValueSafe(cursor, channelNumberBits(channels), read, 0,
                                                          static_cast<uint32_t>(channels - 1), 0));
    }
    // f >> (t + 3) is the wave's bin divided by 4, so bins from 124 upwards share the last entry.
    const int band = lbr_FrequencyToScalefactor[std::min(f >> (t + 3), 31)];
    const int amp = std::max(0, static_cast<int>(readTree(kLbrTonalScalefactor, cursor, read, 56)) +
                                    tonal.scaleFactors[band]);
    const int phase = static_cast<int>(lbrdec_GetBitStreamValueSafe(cursor, 3, read, 0, 7, 0));
    w.amp[m] = static_cast<uint8_t>(amp);
    for (int c = 0; c < channels; ++c) {
        // The test for m comes first because that channel has no presence bit in the stream.
        if (c == m || lbrdec_GetBitStreamValueSafe(cursor, 1, read, 0, 1, 0) == 0) continue;
        w.amp[c] = static_cast<uint8_t>(
            amp - static_cast<int>(readTree(kLbrTonalAmplitudeDifference, cursor, read, 5)));
        const int diff = static_cast<int>(readTree(kLbrTonalPhaseDifference, cursor, read, 7));
        // Phases are eighths of a turn, stored in 1/256 turns: phase 1 with difference 3 wraps to
        // 6 and is stored as 192.
        w.phase[c] = static_cast<uint8_t>(((phase - diff) & 7) * 32);
    }
    w.phase[m] = static_cast<uint8_t>(phase * 32);
    lbrdec_preRotate(f, t, w, channels, layout.frameClass);
    // When the store is full the wave is dropped, but only after its bits are consumed, so the
    // cursor stays in step.
    if (tonal.count < kLbrDecMaxWaves) tonal.store[tonal.count++] = w;
}

} // namespace

const float* const lbrdec_Envelope = kEnvelope.e;

// Lets the scale factors decay by 3 per call, down to 0, until a scale factor chunk replaces them.
void lbrdec_TonalFrameStart(LbrDecTonal& tonal) {
    for (int16_t& s : tonal.scaleFactors)
        s = static_cast<int16_t>(std::max(0, s - 3));
}

// Moves each group's last slot, 1 << g, to slot 0 so that its waves can fade out with the phases
// they have reached. All other slots become empty, which lbrdec_ReadWaves relies on for positions
// it skips.
void lbrdec_CompactWaves(LbrDecTonal& tonal) {
    int n = 0;
    uint16_t first[kLbrDecToneGroups], last[kLbrDecToneGroups];
    // A separate buffer is needed because the groups' ranges need not lie in the store in group
    // order.
    LbrDecWave moved[kLbrDecMaxWaves];
    for (int g = 0; g < kLbrDecToneGroups; ++g) {
        const int s = slotOf(g, 1 << g);
        first[g] = static_cast<uint16_t>(n);
        for (int i = tonal.start[s]; i < tonal.end[s] && i < tonal.count; ++i)
            moved[n++] = tonal.store[i];
        last[g] = static_cast<uint16_t>(n);
    }
    std::copy(moved, moved + n, tonal.store);
    tonal.count = n;
    for (int g = 0; g < kLbrDecToneGroups; ++g) {
        for (int q = 0; q < kLbrDecToneSlots; ++q) {
            tonal.start[slotOf(g, q)] = q == 0 ? first[g] : 0;
            tonal.end[slotOf(g, q)] = q == 0 ? last[g] : 0;
        }
    }
}

void lbrdec_preRotate(int f, int t, LbrDecWave& wave, int channels, int frameClass) {
    const int bin = f >> (t + 1);
    // Scales the low t + 1 bits to 1/32 bin for every group: t = 2 and f = 29 give bin 3, frac 20
    // and rot 48.
    const int frac = (f & ((1 << (t + 1)) - 1)) << (4 - t);
    const int rot = (256 - 4 * (frac + 32 * (bin & 1))) & 255;
    wave.bin = static_cast<int16_t>(bin);
    wave.frac = static_cast<uint8_t>(frac);
    wave.rot = static_cast<uint8_t>(rot);
    // Winds the phase back by 2^(t + 1) - 1 steps of rot, so that the coded phase is reached at
    // the envelope's peak. With t = 2 and rot 48 that is 7 steps: -336, or 176 modulo 256.
    const int turn = (rot - (rot << (t + 1))) & 255;
    const int offset = kPhaseOffset[(f & 1) + 2 * (bin & 3)];
    for (int c = 0; c < std::min(channels, kLbrDecWaveChannels); ++c) {
        // Zero marks an absent channel and must stay zero, as synthesis tests for it.
        if (wave.amp[c] == 0) continue;
        wave.amp[c] = static_cast<uint8_t>(wave.amp[c] - 2 + frameClass);
        wave.phase[c] = static_cast<uint8_t>((turn - wave.phase[c] + offset + 128) & 255);
    }
}

// Reads one group's 2^g time positions into slots 1 to 2^g. Steps 0 and 1 end a position, moving
// on by 1 or 8; larger steps advance f by d - 2.
void lbrdec_ReadWaves(LbrDecTonal& tonal, const LbrDecToneLayout& layout, LbrBitCursor& cursor, int g,
                      LbrReadStatus& read) {
    const int t = 4 - g;
    const int k = layout.frameClass;
    const int positions = 1 << g;
    int pos = 1;
    tonal.start[slotOf(g, pos)] = static_cast<uint16_t>(tonal.count);
    for (;;) {
        int f = 1;
        uint32_t d;
        for (;;) {
            d = readStep(cursor, t, read);
            if (d <= 1) break;
            f += static_cast<int>(d) - 2;
            // Beyond the band limit no wave fields follow the step, so nothing is read and f is
            // not incremented.
            if ((f >> (t + 1)) + kBandLimitMargin <= (1 << (k + 5))) {
                readWave(tonal, layout, cursor, f, t, read);
                f += 1;
            }
        }
        tonal.end[slotOf(g, pos)] = static_cast<uint16_t>(tonal.count);
        pos += d == 0 ? 1 : 8;
        if (pos > positions) return;
        tonal.start[slotOf(g, pos)] = static_cast<uint16_t>(tonal.count);
    }
}

void lbrdec_DecodeTonal(LbrDecTonal& tonal, const LbrDecToneLayout& layout, const LbrChunk* scaleFactorChunk,
                        const LbrChunk* const* chunks, int count, LbrReadStatus& read) {
    // Must precede reading, which appends to the store and overwrites the slot ranges.
    lbrdec_CompactWaves(tonal);
    if (scaleFactorChunk != nullptr && scaleFactorChunk->length > 0) {
        LbrBitCursor c = lbr_OpenReader(scaleFactorChunk->payload, scaleFactorChunk->length,
                                        8 * int32_t{scaleFactorChunk->length});
        // These must be in place before any wave is read, because readWave adds them to the
        // amplitudes.
        for (int16_t& s : tonal.scaleFactors) {
            s = static_cast<int16_t>(lbrdec_GetBitStreamValueSafe(c, 6, read, 0, kLargestScaleFactor, 0));
        }
    }
    // Id 0x10 holds all five groups in sequence on one cursor; 0x12 and 0x18 both select group 3.
    static const int kGroupOfId[12] = {-1, 4, 3, 2, 1, 0, 0, 4, 3, 2, 1, 0}; // ids 0x10 .. 0x1B
    for (int i = 0; i < count; ++i) {
        const LbrChunk& chunk = *chunks[i];
        if (chunk.length == 0 || chunk.id < 0x10 || chunk.id > 0x1B) continue;
        LbrBitCursor c = lbr_OpenReader(chunk.payload, chunk.length, 8 * int32_t{chunk.length});
        const int g = kGroupOfId[chunk.id - 0x10];
        if (g < 0) {
            for (int group = 0; group < kLbrDecToneGroups; ++group)
                lbrdec_ReadWaves(tonal, layout, c, group, read);
        } else {
            lbrdec_ReadWaves(tonal, layout, c, g, read);
        }
    }
}

// Call once per half and channel, in time order, because each call advances the stored phases.
void lbrdec_AddTonalWavesToMDCT(LbrDecTonal& tonal, int waveCh, float* X, int subFrame, int half,
                                int frameClass) {
    if (waveCh < 0 || waveCh >= kLbrDecWaveChannels) return;
    // The wave grid starts at sub-frame 11, which maps to 0; sub-frame 0 maps to 5.
    const int j = subFrame < 11 ? subFrame + 5 : subFrame - 11;
    const int binLimit = (1 << (frameClass + 5)) - kBandLimitMargin;
    for (int u = 4; u >= 0; --u) {
        const int g = 4 - u;
        const int p = j >> u;
        const int r = j - (p << u);
        for (int d = 0; d <= 1; ++d) {
            // Here d = 0 is the fading slot and d = 1 the rising one. For sub-frame 2, half 1 and
            // u = 2, j is 7, p is 1 and r is 3: slot 2 gets index 31, the peak, and slot 1 gets 63
            // and is skipped.
            const int e = (1 - d) * 32 + (r << (5 - u)) + (half << (4 - u)) + (15 >> u);
            if (e > kEnvelopeLimit[u]) continue;
            const float envelope = lbrdec_Envelope[e];
            const int s = slotOf(g, p + d);
            for (int w = tonal.start[s]; w < tonal.end[s] && w < tonal.count; ++w) {
                LbrDecWave& wave = tonal.store[w];
                // The limit keeps bin + 5, the highest line written, inside the spectrum.
                if (wave.amp[waveCh] == 0 || wave.bin >= binLimit) continue;
                const float a = lbr_xLawToLinear[wave.amp[waveCh] & 63] * envelope;
                const float re = a * lbr_Cosine[wave.phase[waveCh]];
                const float im = a * lbr_Cosine[(wave.phase[waveCh] + 64) & 255];
                const float* c = lbr_SynthCoefficientsMDCT[wave.frac & 31];
                const float term[11] = {-im * c[0], re * c[1],  im * c[2],  -re * c[3], -im * c[4], re * c[5],
                                        im * c[6],  -re * c[7], -im * c[8], re * c[9],  im * c[10]};
                for (int i = 0; i < 11; ++i) {
                    int line = wave.bin - 5 + i;
                    // Lines below zero are mirrored, -1 to 0 and -2 to 1, except for bin 0, whose
                    // mirrored terms are dropped.
                    if (line < 0) {
                        if (wave.bin == 0) continue;
                        line = -1 - line;
                    }
                    X[line] += term[i];
                }
                wave.phase[waveCh] = static_cast<uint8_t>(wave.phase[waveCh] + wave.rot);
            }
        }
    }
}
