// Tonal priority pass of the low-bit-rate encoder.
#include "lbr/internal/LBRENC_Priority.h"

#include <algorithm>

#include "lbr/internal/LbrTables.h"

namespace {

uint32_t priorityKey(float level) {
    // Keeps steps of 1/512 in the integer key, so a level of 1.5 becomes 768 and levels below
    // 1/512 share key 0.
    const float scaled = level * 512.0f;
    if (!(scaled < 2147483647.0f)) return 0x7FFFFFFFu; // too loud (or undefined): the highest rank
    return scaled > 0.0f ? static_cast<uint32_t>(scaled) : 0u;
}

// Takes channel c out of a tone; a removed main channel passes to the loudest remaining channel.
void removeChannel(LbrEncTone& tone, int c) {
    tone.channel[c].state = 0;
    // Cleared before the search below so that the removed channel cannot be chosen again. Equal
    // amplitudes go to the lower channel, and with no channel left mainChannel keeps its old
    // value.
    tone.channelMask &= ~(1u << c);
    if (tone.mainChannel != c) return;
    int best = -1;
    for (int k = 0; k < kLbrEncToneChannels; ++k)
        if (((tone.channelMask >> k) & 1u) != 0 &&
            (best < 0 || tone.channel[k].amplitude > tone.channel[best].amplitude))
            best = k;
    if (best >= 0) tone.mainChannel = static_cast<int16_t>(best);
}

} // namespace

int lbrenc_MoveToNoise(LbrEncToneLists& lists, int group, LbrEncSynthesis& synth) {
    if (group < 0 || group >= kLbrEncToneGroups) return -2;
    for (int32_t t = 0; t < lists.count[group]; ++t) {
        LbrEncTone& tone = lists.tones[group][t];
        for (int c = 0; c < kLbrEncToneChannels; ++c) {
            if (tone.channel[c].channelState() != kLbrEncToneDropped) continue;
            // Must come before removeChannel, which zeroes the state that also carries the phase.
            // On an error the channels already handled stay removed.
            const int status = lbrenc_AddToTonalMDCT(synth, tone.position, tone.bin, group, c,
                                                     tone.channel[c].amplitude, tone.channel[c].phase());
            if (status != 0) return status;
            removeChannel(tone, c);
        }
    }
    return 0;
}

// Outside 24000 .. 47999 bit/s the count is one of two constants; inside, it follows from the bits
// available per frame. For 36000 bit/s, coding rate 48000, frame length 1024 and two channels:
// 48000 / 1024 = 46, 18000 / 46 = 391, and 391 / 19 = 20.
int32_t lbrenc_KeptToneCount(int32_t bitRate, int32_t codingRate, int32_t frameLength,
                             int32_t codedChannels) {
    if (bitRate < 24000 || bitRate >= 48000 || frameLength <= 0) {
        const bool fewer = codedChannels > 2 || (codedChannels == 2 && bitRate / 2 < 80000);
        return fewer ? kLbrEncSeveralChannelsKeptTones : kLbrEncDefaultKeptTones;
    }
    const int32_t perSample = std::max(codingRate / frameLength, 1);
    return ((bitRate - 18000) / perSample) / (5 * codedChannels + 9);
}

bool lbrenc_CompareFrequencies(const LbrEncTone& a, const LbrEncTone& b) {
    return a.bin + a.position < b.bin + b.position;
}

// Keeps the highest-ranked tone channels and hands the others to the synthesis pool, which is then
// subtracted from the tonal buffers. The limit counts channels of tones, so a tone can lose one
// channel and keep another.
int lbrenc_KillSupflTonals(LbrEncToneLists& lists, LbrEncPrioritySort& sort, const LbrEncMasking& masking,
                           const float* sineTable, LbrEncSynthesis& synth, LbrEncInputStage& stage,
                           int32_t bitRate, int32_t codingRate) {
    const int coded = stage.codedChannels;
    if (coded < 1 || coded > kLbrEncToneChannels) return -2;
    // 1. Each group in bin + position order.
    for (int g = 0; g < kLbrEncToneGroups; ++g)
        std::stable_sort(lists.tones[g], lists.tones[g] + lists.count[g], lbrenc_CompareFrequencies);
    // 2. One entry per live channel of every tone, keyed by its masking level.
    sort.count = 0;
    // Entries refer to tones by index, so the lists must already be in their final order; sorting
    // them later would make the entries point at other tones.
    for (int g = 0; g < kLbrEncToneGroups; ++g) {
        for (int32_t t = 0; t < lists.count[g]; ++t) {
            const LbrEncTone& tone = lists.tones[g][t];
            for (int c = 0; c < coded; ++c) {
                if (tone.channel[c].channelState() != kLbrEncTonePresent) continue;
                if (sort.count == kLbrEncPriorityEntries) return -2;
                // The last argument makes lbrenc_GetHarmonicMaskingLevel recover exactly g as its
                // size step.
                const float level = lbrenc_GetHarmonicMaskingLevel(
                    masking, sineTable, tone.bin, c, lbr_xLawToLinear[tone.channel[c].amplitude & 63],
                    tone.position, g + 7 + masking.frameClass);
                const int32_t e = sort.count++;
                sort.entries[e] = {static_cast<int16_t>(g), static_cast<int16_t>(t), static_cast<int16_t>(c)};
                // Links each node to the following one; the last link is set to -1 once the count
                // is known.
                sort.nodes[e] = {e + 1, priorityKey(level)};
            }
        }
    }
    // 3. Highest key first.
    sort.head = -1;
    if (sort.count > 0) {
        sort.nodes[sort.count - 1].next = -1;
        sort.head = digital_sort(sort.nodes, 4);
    }
    // 4, 5. Keep K; mark the rest dropped.
    const int32_t kept =
        std::min(lbrenc_KeptToneCount(bitRate, codingRate, stage.frameLength, coded), sort.count);
    int32_t node = sort.head;
    for (int32_t rank = 0; node >= 0; ++rank, node = sort.nodes[node].next) {
        if (rank < kept) continue;
        const LbrEncPriorityEntry& e = sort.entries[node];
        LbrEncToneChannel& ch = lists.tones[e.group][e.tone].channel[e.channel];
        // The high four bits take the dropped mark while the phase stays in the low ones, because
        // lbrenc_MoveToNoise still needs it.
        ch.state = static_cast<uint8_t>((kLbrEncToneDropped << 4) | ch.phase());
    }
    // 6. Put the dropped channels back and take them out of their tones.
    for (int g = 0; g < kLbrEncToneGroups; ++g) {
        // Runs only after all marks are set, as removing channels changes the tones the entries
        // refer to.
        const int status = lbrenc_MoveToNoise(lists, g, synth);
        if (status != 0) return status;
    }
    // 7. Apply the pool to the analysis signal and write the tones' removal back.
    float* tonal[kLbrEncMaxSlots];
    for (int c = 0; c < coded; ++c)
        tonal[c] = stage.tonalBuf[c];
    // Needs the pool complete, so it follows the loop over all groups.
    const int status = lbrenc_SubtractTonalFromSampleBuffer(synth, tonal, coded, kLbrEncTonalBufLength);
    if (status != 0) return status;
    lbrenc_UpdateWindowedBufferAfterTonal(stage);
    sort.kept = kept;
    return 0;
}
