// Input conditioning of the low-bit-rate encoder: PCM window to float sample and tonal buffers.
#include "lbr/internal/LBRENC_2Float.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lbr/internal/LbrVector.h"

namespace {

// Samples by which decimation reads ahead of its output: lbrenc_DownSampleByN starts its input
// this much later, and lbrenc_UpSampleByN skips the same stretch counted in reduced samples.
constexpr int32_t kDecimatorDelay = 17;

// Samples first .. first + count - 1 of input channel ch as integers, 0 before index 0 and beyond the
// channel's bytes: the bounds are worked out once, the run inside them read straight.
void readRun(const LbrEncInputStage& stage, const LbrEncInputWindow& window, int ch, int64_t first, int count,
             int32_t* out) {
    // Interleaved input has one buffer in which a channel's samples lie a whole sample frame
    // apart; planar input has a buffer per channel, with samples side by side.
    const bool wide = (stage.mode & kLbrEncInput24Bit) != 0;
    const int64_t width = wide ? 3 : 2;
    const bool planar = (stage.mode & kLbrEncInputPlanar) != 0;
    const int source = planar ? ch : 0;
    const int64_t step = planar ? width : width * stage.inputChannels;
    const int64_t offset = planar ? 0 : width * ch;
    const uint8_t* p = window.data[source];
    // Indices 0 .. last read inside the bytes: index * step + offset + width <= bytes.
    const int64_t room = static_cast<int64_t>(window.bytes[source]) - offset - width;
    // For 16-bit stereo, channel 1 and 4000 bytes: room is 4000 - 2 - 2 = 3996 and last is 3996 /
    // 4 = 999. Negative room needs its own test, because integer division rounds toward zero and
    // -1 / 4 would make index 0 look readable.
    const int64_t last = p == nullptr || room < 0 ? -1 : room / step;
    // Output entries lo to hi - 1 have input behind them: first = -100 with count 256 gives lo =
    // 100. With last = -1 the two meet, and the fills below zero the whole run.
    const int64_t lo = std::clamp<int64_t>(-first, 0, count);
    const int64_t hi = std::clamp<int64_t>(last + 1 - first, lo, count);
    std::fill(out, out + lo, 0);
    std::fill(out + hi, out + count, 0);
    if (hi <= lo) return;
    const uint8_t* q = p + (first + lo) * step + offset;
    if (!wide) {
        for (int64_t i = lo; i < hi; ++i, q += step)
            out[i] = static_cast<int16_t>(static_cast<uint16_t>(q[0] | (q[1] << 8)));
        return;
    }
    for (int64_t i = lo; i < hi; ++i, q += step) {
        const uint32_t v = static_cast<uint32_t>(q[0]) | (static_cast<uint32_t>(q[1]) << 8) |
                           (static_cast<uint32_t>(q[2]) << 16);
        // Moves the sign bit of the 24-bit value to the top and shifts back arithmetically, so
        // 0xFFFFFF becomes -1.
        out[i] = static_cast<int32_t>(v << 8) >> 8;
    }
}

int extraSlots(const LbrEncInputStage& stage) {
    // With embedding this is 2: slots 0 and 1 take the down-mix and the input channels follow.
    // Otherwise it is 0.
    return stage.bufferSlots - stage.inputChannels;
}

// Gains of the down-mix at position t of [start, end) while a ramp runs.
void rampedGains(LbrEncInputStage& stage, int n, int32_t start, int32_t end, int32_t t) {
    const LbrEncDownMix& mix = stage.mix;
    // Where old and new ratio differ, the first half closes in on the old gain and the second on
    // the new one, as the exponent falls. For 0 to 1024 it runs from 512 to 1 over t = 0..511 and
    // again over 512..1023. Where the ratios are equal, the exponent counts down to the end
    // through both halves.
    const int32_t half = (end - start) / 2;
    const int32_t mid = start + half;
    for (int k = 0; k < 2 * n; ++k) {
        const bool moving = mix.mixRatioOld[k] != mix.mixRatio[k];
        if (t < mid) {
            const int32_t e = moving ? mid : end;
            stage.mixRow[k] = mix.mixCoefOld[k] * std::pow(mix.mixRatioOld[k], static_cast<float>(e - t));
        } else {
            const int32_t e = moving ? mid + half : end;
            stage.mixRow[k] = mix.mixCoef[k] * std::pow(mix.mixRatio[k], static_cast<float>(e - t));
        }
    }
}

void downMix(LbrEncInputStage& stage, int32_t start, int32_t end) {
    const int extra = extraSlots(stage);
    const int n = stage.inputChannels - (stage.lfeIndex >= 0 ? 1 : 0);
    LbrEncDownMix& mix = stage.mix;
    // Without a ramp one set of gains serves the whole range. The first n entries mix slot 0, the
    // next n slot 1; the LFE takes no part.
    if (mix.mixRamp == 0) std::memcpy(stage.mixRow, mix.mixCoef, sizeof(float) * static_cast<size_t>(2 * n));
    for (int32_t t = start; t < end; ++t) {
        if (mix.mixRamp != 0) rampedGains(stage, n, start, end, t);
        for (int c = 0; c < n; ++c)
            stage.mixInput[c] = stage.sampleBuf[extra + c][t];
        stage.sampleBuf[0][t] = lbr_VectorDotProduct(stage.mixRow, stage.mixInput, n);
        stage.sampleBuf[1][t] = lbr_VectorDotProduct(stage.mixRow + n, stage.mixInput, n);
    }
    // A gain ramped to zero rests at +-1e-10 until here.
    for (int k = 0; k < 2 * n; ++k)
        if (mix.mixCoef[k] == kLbrEncMixEpsilon || mix.mixCoef[k] == -kLbrEncMixEpsilon)
            mix.mixCoef[k] = 0.0f;
}

void reorderCentre(LbrEncInputStage& stage, int32_t start, int32_t end) {
    const int extra = extraSlots(stage);
    const int last = stage.codedChannels - 1;
    // Moves the third full-band input channel behind the others. Six inputs with LFE and no
    // embedding have five coded slots, so slots 0 1 2 3 4 become 0 1 3 4 2. The rotation is done
    // in place, so a range must pass through here just once.
    const bool reorder = stage.lfeIndex == 3 ||
                         (stage.lfeIndex < 0 && stage.codedChannels % 2 == 1 && stage.codedChannels > 4);
    if (!reorder || extra + 2 >= last) return;
    for (int32_t t = start; t < end; ++t) {
        const float centre = stage.sampleBuf[extra + 2][t];
        for (int s = extra + 2; s < last; ++s)
            stage.sampleBuf[s][t] = stage.sampleBuf[s + 1][t];
        stage.sampleBuf[last][t] = centre;
    }
}

// Resamples every slot in place from frame position `from`; returns the outputs and sets the
// inputs the first L outputs consumed.
int resampleSlots(LbrEncInputStage& stage, int32_t from, int32_t count, int32_t& outputs, int32_t& consumed) {
    for (int s = 0; s < stage.bufferSlots; ++s) {
        // Set again for every slot, because the call takes both by reference and their values
        // afterwards are the results. The caller gets those of the last slot.
        int32_t n = count, wanted = stage.frameLength;
        const int status =
            LBRENC_ResampleFrame(stage.resampler, stage.sampleBuf[s] + stage.bufferOffset + from,
                                 stage.resampler.resampleTail[s], n, wanted, stage.resampler.resampleHist[s],
                                 stage.resampler.resampleHistPos[s], s == stage.bufferSlots - 1 ? 1 : 0);
        if (status != 0) return status;
        outputs = n;
        consumed = wanted;
    }
    return 0;
}

// The tonal buffers' entries [entry, entry + count / N) from sample positions bufferOffset + from.
void fillTonal(LbrEncInputStage& stage, int32_t from, int32_t entry, int32_t count) {
    // Both buffers receive the same samples, so their difference is zero until tonalBuf is
    // changed; lbrenc_UpdateWindowedBufferAfterTonal later adds just that difference to the
    // samples. Entry counts in reduced samples, from and count in full-rate ones.
    if (stage.tonalShift == 0) {
        for (int c = 0; c < stage.codedChannels; ++c) {
            std::memcpy(stage.tonalBuf[c] + entry, stage.sampleBuf[c] + stage.bufferOffset + from,
                        sizeof(float) * static_cast<size_t>(count));
            std::memcpy(stage.tonalRefBuf[c] + entry, stage.sampleBuf[c] + stage.bufferOffset + from,
                        sizeof(float) * static_cast<size_t>(count));
        }
        return;
    }
    float* in[kLbrEncMaxSlots];
    float* out[kLbrEncMaxSlots];
    float* copy[kLbrEncMaxSlots];
    for (int c = 0; c < stage.codedChannels; ++c) {
        in[c] = stage.sampleBuf[c] + stage.bufferOffset + from;
        out[c] = stage.tonalBuf[c] + entry;
        copy[c] = stage.tonalRefBuf[c] + entry;
    }
    lbrenc_DownSampleByN(stage, in, out, copy, count, 1 << stage.tonalShift);
}

} // namespace

int lbrenc_InitializeInputStage(LbrEncInputStage& stage, int frameClass, int tonalShift, int inputChannels,
                                int32_t mode, int32_t resampleMode, int32_t inputDelay) {
    // Must succeed before any other call on the stage, since it sets the slot layout and clears
    // the buffers and filter states that the calls carry forward. The LFE is not counted in
    // codedChannels, so its slot is the one just after the coded ones.
    const bool embedded = (mode & kLbrEncInputEmbedded) != 0;
    const bool lfe = (mode & kLbrEncInputLfe) != 0;
    const int slots = inputChannels + (embedded ? 2 : 0);
    if (frameClass < 0 || frameClass > 4 || tonalShift < 0 || tonalShift > frameClass || inputChannels < 1 ||
        slots > kLbrEncMaxSlots || inputDelay < 0)
        return -2;
    stage.frameClass = frameClass;
    stage.frameLength = 1024 << frameClass;
    stage.tonalShift = tonalShift;
    stage.inputChannels = inputChannels;
    stage.bufferSlots = slots;
    stage.codedChannels = lfe ? slots - 1 : slots;
    stage.lfeIndex = lfe ? (inputChannels >= 5 ? 3 : inputChannels - 1) : -1;
    stage.mode = mode;
    stage.inputDelay = inputDelay;
    const int32_t l = stage.frameLength;
    switch (resampleMode) {
    case kLbrEncResample_2_3:
        // Input samples needed for one frame at the coding rate: 1536 for 1024 at two thirds, 2048
        // at a half, 3072 at a third.
        stage.perFrame = l * 3 / 2;
        break;
    case kLbrEncResample_1_2:
        stage.perFrame = 2 * l;
        break;
    case kLbrEncResample_1_3:
        stage.perFrame = 3 * l;
        break;
    default:
        stage.perFrame = l;
        break;
    }
    // The first call reads inputDelay - perFrame samples, which must not be negative.
    if (inputDelay < stage.perFrame) return -2;
    std::memset(stage.sampleBuf, 0, sizeof stage.sampleBuf);
    std::memset(stage.tonalBuf, 0, sizeof stage.tonalBuf);
    std::memset(stage.tonalRefBuf, 0, sizeof stage.tonalRefBuf);
    std::memset(stage.dcLevel, 0, sizeof stage.dcLevel);
    stage.bufferOffset = 0;
    stage.firstCall = 1;
    stage.inputPos = 0;
    stage.inputCount = 0;
    lbrenc_DownsampleInit(stage.decimState, stage.decimPos);
    lbrenc_InterpolateInit(stage.interpState, stage.interpPos);
    LBRENC_ResamplerInit(stage.resampler, resampleMode, slots);
    return 0;
}

void lbrenc_DeinterleavingIntoWindowedBuffer(LbrEncInputStage& stage, const LbrEncInputWindow& window,
                                             int32_t start, int32_t end, int32_t inputOffset) {
    if (end <= start) return;
    const bool wide = (stage.mode & kLbrEncInput24Bit) != 0;
    // The DC level moves by alpha of the gap to each sample, and the output is the sample minus
    // the updated level. With 1024 samples per frame alpha is 1/256: from level 0, a sample of
    // 1000 sets the level to 3.90625 and gives 996.09375. The level carries over between calls, so
    // ranges must arrive in order and without overlap.
    const float alpha = 4.0f / static_cast<float>(stage.frameLength);
    const float keep = 1.0f - alpha;
    const int extra = extraSlots(stage);
    // Ends the decay over silence, which would otherwise creep toward denormal floats.
    for (float& m : stage.dcLevel)
        if (std::fabs(m) < 1e-10f) m = 0.0f;
    // The full-band channels' input indices and slots; the LFE is only scaled.
    int inputs[kLbrEncMaxSlots];
    float* slots[kLbrEncMaxSlots];
    int full = 0;
    for (int ch = 0; ch < stage.inputChannels; ++ch) {
        if (ch == stage.lfeIndex) continue;
        inputs[full] = ch;
        // Channels after the LFE move down one slot to close its gap: with the LFE at index 3 of
        // six and no embedding, inputs 0 1 2 4 5 go to slots 0..4 and the LFE to slot 5.
        slots[full] = stage.sampleBuf[extra + ch - (stage.lfeIndex >= 0 && ch > stage.lfeIndex ? 1 : 0)];
        ++full;
    }
    // Each full-band channel's DC level follows its samples one by one, a chain of dependent
    // operations; the channels' chains are independent, so they run side by side, a run of
    // samples at a time.
    constexpr int kRun = 256;
    int32_t raw[kLbrEncMaxSlots][kRun];
    for (int32_t at = start; at < end; at += kRun) {
        const int count = static_cast<int>(std::min<int32_t>(kRun, end - at));
        const int64_t first = int64_t{at} + inputOffset;
        if (stage.lfeIndex >= 0 && stage.lfeIndex < stage.inputChannels) {
            float* slot = stage.sampleBuf[stage.codedChannels];
            // The LFE is brought to about -1..1, whereas the full-band channels stay on the 16-bit
            // scale, 24-bit input being divided by 256.
            const float scale = wide ? 8388607.0f : 32767.0f;
            // Borrows raw[0], so its samples must be stored before the full-band reads below
            // overwrite it.
            readRun(stage, window, stage.lfeIndex, first, count, raw[0]);
            for (int i = 0; i < count; ++i)
                slot[at + i] = static_cast<float>(raw[0][i]) / scale;
        }
        for (int f = 0; f < full; ++f)
            readRun(stage, window, inputs[f], first, count, raw[f]);
        int f = 0;
#if defined(__SSE2__)
        // Four channels a register, one lane each, every lane the statements of the plain loop
        // below; spare lanes of the last group carry zeros and are not kept.
        const __m128 alphas = _mm_set1_ps(alpha), keeps = _mm_set1_ps(keep);
        const __m128 shrink = _mm_set1_ps(1.0f / 256.0f);
        // A single remaining channel is left to the plain loop. Five channels make one group of
        // four and one plain pass; three make one group with a spare lane, after which f is 4 and
        // the plain loop does nothing.
        for (; full - f >= 2; f += 4) {
            const int lanes = std::min(4, full - f);
            float level[4] = {};
            const int32_t* r[4];
            for (int l = 0; l < 4; ++l) {
                // A spare lane points at the last real channel's run, so that the loads below read
                // valid memory; its level starts at zero.
                r[l] = raw[f + std::min(l, lanes - 1)];
                if (l < lanes) level[l] = stage.dcLevel[inputs[f + l]];
            }
            __m128 m = _mm_loadu_ps(level);
            for (int i = 0; i < count; ++i) {
                __m128 x = _mm_cvtepi32_ps(_mm_setr_epi32(r[0][i], r[1][i], r[2][i], r[3][i]));
                if (wide) x = _mm_mul_ps(x, shrink);
                m = _mm_add_ps(_mm_mul_ps(keeps, m), _mm_mul_ps(alphas, x));
                float out[4];
                _mm_storeu_ps(out, _mm_sub_ps(x, m));
                for (int l = 0; l < lanes; ++l)
                    slots[f + l][at + i] = out[l];
            }
            _mm_storeu_ps(level, m);
            for (int l = 0; l < lanes; ++l)
                stage.dcLevel[inputs[f + l]] = level[l];
        }
#endif
        for (; f < full; ++f) {
            float m = stage.dcLevel[inputs[f]];
            for (int i = 0; i < count; ++i) {
                float x = static_cast<float>(raw[f][i]);
                if (wide) x *= 1.0f / 256.0f;
                m = keep * m + alpha * x;
                slots[f][at + i] = x - m;
            }
            stage.dcLevel[inputs[f]] = m;
        }
    }
    // The mix gains follow the packed input order, so the down-mix must come before the centre
    // channel is moved.
    if ((stage.mode & kLbrEncInputEmbedded) != 0) downMix(stage, start, end);
    reorderCentre(stage, start, end);
}

int lbrenc_InputSamplesToWindowedBuffer(LbrEncInputStage& stage, const LbrEncInputWindow& window) {
    // Positions in sampleBuf count from bufferOffset, the start of the current frame. The first
    // call puts a frame of zeros ahead of the input. Without resampling, a frame of 1024 and a
    // delay of 5120, it reads input indices 0..4095 and each later call 4096..5119. The second
    // call's window must therefore start at the same input sample as the first one's, and later
    // windows a frame further on each time.
    const int32_t l = stage.frameLength;
    const int32_t d = stage.inputDelay;
    const int32_t p = stage.perFrame;
    const bool resampling = stage.resampler.resampleMode != kLbrEncResampleNone;
    if (stage.firstCall != 0) {
        for (int s = 0; s < stage.bufferSlots; ++s)
            std::memset(stage.sampleBuf[s], 0, sizeof(float) * static_cast<size_t>(l));
        lbrenc_DeinterleavingIntoWindowedBuffer(stage, window, l, d - p + l, -l);
        if (!resampling) {
            stage.inputPos = d - p + l;
            stage.inputCount = l;
        } else {
            int32_t outputs = 0, consumed = 0;
            // The d - p inputs just stored from position l are replaced in place by their outputs,
            // so the valid samples now end at l + outputs.
            const int status = resampleSlots(stage, l, d - p, outputs, consumed);
            if (status != 0) return status;
            stage.inputPos = l + outputs;
            stage.inputCount = p;
        }
        fillTonal(stage, 0, 0, 4 * l);
        stage.firstCall = 0;
        return 0;
    }
    stage.bufferOffset += l;
    if (stage.bufferOffset > kLbrEncRebaseLimit) {
        // inputPos still counts from the previous frame's start, hence the - l. The move must wait
        // until bufferOffset has advanced, so that it carries just what the new frame still needs.
        const size_t kept = sizeof(float) * static_cast<size_t>(stage.inputPos - l);
        for (int s = 0; s < stage.bufferSlots; ++s)
            std::memmove(stage.sampleBuf[s], stage.sampleBuf[s] + stage.bufferOffset, kept);
        stage.bufferOffset = 0;
    }
    if (!resampling) {
        lbrenc_DeinterleavingIntoWindowedBuffer(stage, window, stage.bufferOffset + d - l,
                                                stage.bufferOffset + d, -stage.bufferOffset);
    } else {
        stage.inputPos -= l;
        const int32_t at = stage.bufferOffset + stage.inputPos;
        // The offset makes the run end at window index d - 1 whatever its length. After the second
        // call the window must therefore have moved on by inputCount, or input would be skipped or
        // repeated.
        lbrenc_DeinterleavingIntoWindowedBuffer(stage, window, at, at + stage.inputCount,
                                                d - stage.inputCount - at);
        int32_t outputs = 0, consumed = 0;
        const int status = resampleSlots(stage, stage.inputPos, stage.inputCount, outputs, consumed);
        if (status != 0) return status;
        // Sets the length of the next call's read, so it may change only after this call's inputs
        // have been stored and resampled.
        stage.inputCount = consumed;
        stage.inputPos += outputs;
    }
    const int32_t reduced = l >> stage.tonalShift;
    // Both buffers slide together, which keeps earlier changes to tonalBuf aligned with their
    // reference. At 1024 samples and no reduction 3584 entries move, and the refill then
    // overwrites entries 3072..4095.
    const int32_t kept = (4 * l - 512) >> stage.tonalShift;
    for (int c = 0; c < stage.codedChannels; ++c) {
        std::memmove(stage.tonalBuf[c], stage.tonalBuf[c] + reduced,
                     sizeof(float) * static_cast<size_t>(kept));
        std::memmove(stage.tonalRefBuf[c], stage.tonalRefBuf[c] + reduced,
                     sizeof(float) * static_cast<size_t>(kept));
    }
    fillTonal(stage, 3 * l, (3 * l) >> stage.tonalShift, l);
    return 0;
}

void lbrenc_UpSampleByN(LbrEncInputStage& stage, float* const* a, float* const* b, float* const* dest,
                        int32_t count, int factor) {
    const int n = factor == 2 ? 2 : 4;
    // In reduced samples: 17 / 2 = 8 and 17 / 4 = 4. The interpolator's state lives in the stage,
    // so frames must come in order.
    const int32_t skip = kDecimatorDelay / factor;
    LbrEncChannelTable in, out;
    in.channels = stage.codedChannels;
    in.samples = count / n;
    for (int c = 0; c < stage.codedChannels; ++c) {
        for (int32_t i = 0; i < count; ++i)
            stage.diffBuf[c][i] = a[c][skip + i] - b[c][skip + i];
        in.data[c] = stage.diffBuf[c];
        out.data[c] = stage.diffUpBuf[c];
    }
    if (n == 2)
        lbrenc_InterpolateBy2FIR(in, out, stage.interpState, stage.interpPos);
    else
        lbrenc_InterpolateBy4FIR(in, out, stage.interpState, stage.interpPos);
    for (int c = 0; c < stage.codedChannels; ++c)
        lbr_VectorAdd(stage.diffUpBuf[c], dest[c], out.samples);
}

void lbrenc_DownSampleByN(LbrEncInputStage& stage, float* const* in, float* const* out, float* const* copy,
                          int32_t count, int factor) {
    const int n = factor == 2 ? 2 : 4;
    // At a reduction by four the start is 19 instead of 17. The two extra samples match the
    // remainder that o / 4 drops in lbrenc_UpdateWindowedBufferAfterTonal: for frame class 2, o is
    // 2798 and entry 699 begins at 2796.
    const int32_t skip = kDecimatorDelay + ((stage.tonalShift & 2) != 0 ? 2 : 0);
    LbrEncChannelTable source, result;
    source.channels = stage.codedChannels;
    source.samples = count;
    for (int c = 0; c < stage.codedChannels; ++c) {
        source.data[c] = in[c] + skip;
        result.data[c] = out[c];
    }
    if (n == 2)
        lbrenc_DownSampleBy2FIR(source, result, stage.decimState, stage.decimPos);
    else
        lbrenc_DownSampleBy4FIR(source, result, stage.decimState, stage.decimPos);
    // The copy is the unchanged reference against which changes to the output are measured later.
    for (int c = 0; c < stage.codedChannels; ++c)
        std::memcpy(copy[c], out[c], sizeof(float) * static_cast<size_t>(result.samples));
}

void lbrenc_UpdateWindowedBufferAfterTonal(LbrEncInputStage& stage) {
    const int32_t l = stage.frameLength;
    // Start of the corrected stretch, 686 for frame class 0 and 1390 for class 1. It is one frame
    // long and bufferOffset advances by a frame, so successive stretches join and each sample is
    // corrected once. This must run before the next input call, which slides the tonal buffers.
    const int32_t o = (704 << stage.frameClass) - 18;
    if (stage.tonalShift == 0) {
        for (int c = 0; c < stage.codedChannels; ++c)
            for (int32_t t = 0; t < l; ++t)
                stage.sampleBuf[c][stage.bufferOffset + o + t] +=
                    stage.tonalBuf[c][o + t] - stage.tonalRefBuf[c][o + t];
        return;
    }
    const int n = 1 << stage.tonalShift;
    float* a[kLbrEncMaxSlots];
    float* b[kLbrEncMaxSlots];
    float* dest[kLbrEncMaxSlots];
    for (int c = 0; c < stage.codedChannels; ++c) {
        a[c] = stage.tonalBuf[c] + o / n;
        b[c] = stage.tonalRefBuf[c] + o / n;
        dest[c] = stage.sampleBuf[c] + stage.bufferOffset + o;
    }
    lbrenc_UpSampleByN(stage, a, b, dest, l, n);
}
