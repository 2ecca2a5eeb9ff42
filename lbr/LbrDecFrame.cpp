// The low-bit-rate decoder's frame and sub-frame calls: the stages of a sub-frame in order, the
// output order and the PCM forms.
#include <algorithm>
#include <cstring>

#include "lbr/LbrDec.h"
#include "lbr/internal/LbrDecOutput.h"
#include "lbr/internal/LbrDecParse.h"
#include "lbr/internal/LbrDecSubFrame.h"

namespace {

// Decodes a frame as 16 sub-frame steps that share the instance. Step 0 parses the frame and files
// its chunks; later steps go on reading through them, so the frame's bytes must stay in place and
// unchanged until the last step. Each step decodes the channels in pairs, runs the synthesis and
// writes limited PCM, and only then moves the sub-frame counter on. The whole-frame call loops
// over these steps, hands each its slice of the output and merges their statuses.
constexpr int kTonalSubFrame = 11;
constexpr uint16_t kSeedStep = 0x1003;

LbrBitCursor openChunk(const LbrChunk& chunk) {
    return lbr_OpenReader(chunk.payload, chunk.length, 8 * int32_t{chunk.length});
}

// Sub-frame 0: the parse and every frame-level stage. Returns the parse's status for the caller
// (0 or -10), or a status that ends the sub-frame.
int16_t startFrame(LbrDecInstance& d, LbrDecBuffer* userData) {
    // Cleared once per frame, so in strict mode an error in one sub-frame is reported by the rest
    // of the frame too.
    d.read.error = false;
    int16_t status = lbrdec_ParseFrame(d, userData);
    if (status == kLbrDecUnknownChunk) status = kLbrDecOk;
    // Leaves before the frame-level stages, with subFrame still 0, so the next call parses afresh.
    if (status == kLbrDecChecksumFailed && d.checksumStrict) return status;
    if (status != kLbrDecOk && status != kLbrDecChecksumFailed) return status;
    if (d.frameBitRateFromFrame) lbrdec_SetResidualRandomAmplitude(d, d.randomScale);
    if (d.skipEmbedded) lbrdec_ReadEmbedLevels(d);
    if (d.chunks.lfe != nullptr) lbrdec_LfeAdpcm_DecodeFrameInitial(d.lfe, openChunk(*d.chunks.lfe), d.read);
    lbrdec_TonalFrameStart(d.tonal);
    lbrdec_DecodeResidual(d);
    return status;
}

void decodeChannels(LbrDecInstance& d) {
    LbrDecResidual& r = d.residualState;
    for (int c = 0; c < d.codedCh; c += 2) {
        // With an odd count the last channel pairs with itself: five channels run as (0,1), (2,3),
        // (4,4). The dd != c tests keep it from being processed twice.
        const int dd = std::min(c + 1, d.codedCh - 1);
        lbrdec_DecodeResidualSubFrame(d, c, dd);
        if (dd != c && r.pair[c / 2].partialStereo) lbrdec_ProcessResidualPartialStereo(d, c, dd);
        if (c >= 2) {
            lbrdec_ProcessSpatial(d, 0, c, r.channel[c].spatial);
            if (dd != c) lbrdec_ProcessSpatial(d, 1, dd, r.channel[dd].spatial);
        }
    }
}

void writePcm(LbrDecInstance& d, LbrDecBuffer* outputs) {
    // Only pointers are reordered, the samples stay put. All output channels go to one call
    // because they share one limiter state.
    int order[kLbrDecMaxChannels] = {};
    lbrdec_OutputOrder(d, order);
    const float* channels[kLbrDecMaxChannels] = {};
    for (int o = 0; o < d.outCh; ++o)
        channels[o] = d.samples[order[o]];
    if (d.output24Bit) {
        (d.nonInterleaved ? lbrdec_LimitRange24Bit_NI : lbrdec_LimitRange24Bit)(channels, outputs, d.limiter,
                                                                                d.subFrameSamples, d.outCh);
    } else {
        (d.nonInterleaved ? lbrdec_LimitRange16Bit_NI : lbrdec_LimitRange16Bit)(channels, outputs, d.limiter,
                                                                                d.subFrameSamples, d.outCh);
    }
}

} // namespace

int16_t LBRDEC_DecodeSubFrame(LbrDecInstance* instance, const LbrDecBuffer* frame, LbrDecBuffer* outputs,
                              LbrDecBuffer* userData) {
    if (instance == nullptr || frame == nullptr || frame->bytes == nullptr || outputs == nullptr ||
        instance->outCh == 0) {
        return kLbrDecOutOfMemory;
    }
    LbrDecInstance& d = *instance;
    const int s = d.subFrame;
    // Only sub-frame 0 can deliver user data; clearing the count keeps a caller from reading the
    // same bytes again.
    if (s != 0 && userData != nullptr) userData->count = 0;
    d.frame = frame->bytes;
    d.frameBytes = frame->count;
    // The synthesis reads this array, so nothing of the previous sub-frame may be left in it.
    for (int ch = 0; ch < d.codedCh; ++ch)
        std::memset(d.residual[ch], 0, sizeof d.residual[ch]);

    int16_t parsed = kLbrDecOk;
    if (s == 0) {
        parsed = startFrame(d, userData);
        if (parsed != kLbrDecOk && parsed != kLbrDecChecksumFailed) return parsed;
        if (parsed == kLbrDecChecksumFailed && d.checksumStrict) return parsed;
    }
    // Uses the tonal chunks filed at sub-frame 0, eleven steps earlier.
    if (s == kTonalSubFrame) {
        lbrdec_DecodeTonal(d.tonal, lbrdec_ToneLayout(d), d.chunks.tonalScaleFactors, d.chunks.tonal,
                           d.chunks.tonalCount, d.read);
    }
    // The LFE goes in the row after the coded channels, the index lbrdec_OutputOrder gives for it.
    if (d.chunks.lfe != nullptr) {
        float values[kLbrDecLfeValues];
        lbrdec_LfeAdpcm_DecodeSubFrame(d.lfe, d.read, d.samples[d.codedCh], values);
    }
    decodeChannels(d);
    const int16_t synthesised = lbrdec_SynthResidual(d);
    // Returns before the counter moves, so no PCM is written and the same sub-frame number comes
    // next.
    if (synthesised != kLbrDecOk) return synthesised;
    writePcm(d, outputs);

    d.subFrame = (s + 1) % kLbrDecSubFrames;
    // Wraps at 16 bits: sixteen steps of 0x1003 add 0x10030, so a seed of 1 stands at 0x31 after
    // the first frame.
    d.frameSeed = static_cast<uint16_t>(d.frameSeed + kSeedStep);
    if (d.countdown > 0) --d.countdown;
    // By now the PCM is written and the counters have moved, so this status reports on a finished
    // sub-frame. It takes precedence over a checksum failure.
    if (d.read.strict && d.read.error) return kLbrDecOutOfRange;
    return parsed;
}

int16_t LBRDEC_DecodeFrame(LbrDecInstance* instance, const LbrDecBuffer* frame, LbrDecBuffer* outputs,
                           LbrDecBuffer* userData) {
    if (instance == nullptr || outputs == nullptr) return kLbrDecOutOfMemory;
    LbrDecInstance& d = *instance;
    const int copies = d.nonInterleaved ? d.outCh : 1;
    if (copies <= 0) return kLbrDecOutOfMemory;
    const uint32_t bytesPerSample = d.output24Bit ? 3u : 2u;
    const uint32_t step = static_cast<uint32_t>(d.subFrameSamples) * static_cast<uint32_t>(d.outCh) *
                          bytesPerSample / static_cast<uint32_t>(copies);
    LbrDecBuffer parts[kLbrDecMaxChannels];
    int16_t last = kLbrDecOk;
    bool checksumFailed = false;
    for (int s = 0; s < kLbrDecSubFrames; ++s) {
        // Each copy covers one sub-frame of its descriptor, within what the descriptor holds.
        for (int k = 0; k < copies; ++k) {
            // A short buffer is filled as far as it goes: with 700 bytes and a step of 512, the
            // slices are 512, 188 and then 0 bytes.
            const uint32_t offset = std::min(outputs[k].count, step * static_cast<uint32_t>(s));
            parts[k].bytes = outputs[k].bytes == nullptr ? nullptr : outputs[k].bytes + offset;
            parts[k].count = std::min(step, outputs[k].count - offset);
        }
        // User data goes to the first step only, as a later one would set its count back to 0.
        last = LBRDEC_DecodeSubFrame(instance, frame, parts, s == 0 ? userData : nullptr);
        if (last == kLbrDecChecksumFailed) {
            if (d.checksumStrict) return last;
            // Remembered here because later sub-frames return 0 and overwrite last.
            checksumFailed = true;
        } else if (last != kLbrDecOk && last != kLbrDecOutOfRange) {
            return last;
        }
    }
    if (d.read.strict && d.read.error) return kLbrDecOutOfRange;
    if (checksumFailed) return kLbrDecChecksumFailed;
    return last;
}
