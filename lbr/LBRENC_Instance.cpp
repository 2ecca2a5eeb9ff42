// The low-bit-rate encoder instance: set-up and the frame loop.
#include "lbr/LBRENC_Instance.h"

#include <algorithm>
#include <new>

#include "lbr/LbrFrame.h"
#include "lbr/internal/LbrFrameWriter.h"

namespace {

// Sets up an encoder instance and turns windows of input into frames of fixed size. Each pass
// loads the input, finds tones, analyses the residual and fills chunk pools, charging their bits
// to one shared budget, and then joins the pools into a frame. Later steps get what earlier ones
// leave, so their order decides what is dropped when bits run short. The first frame is encoded
// twice over the same input, the first time only to warm up the state. Set-up must succeed before
// a frame is accepted, which a positive frameSize signals.
int32_t roundUpToBytes(int32_t bits) {
    return (bits + 7) / 8 * 8;
}

// Coding rate and resampler mode of the rate-reduction bits; false for a reduction the encoder
// does not run (R/4 and unknown codes).
bool rateReduction(uint32_t bits, uint32_t rate, uint32_t& codingRate, int32_t& resampleMode) {
    switch (bits) {
    case kLbrEncRateFull:
        codingRate = rate;
        resampleMode = kLbrEncResampleNone;
        return true;
    case kLbrEncRate_1_2:
        codingRate = rate / 2;
        resampleMode = kLbrEncResample_1_2;
        return true;
    // Multiplying before dividing loses less to truncation: 44100 gives 29400.
    case kLbrEncRate_2_3:
        codingRate = rate * 2 / 3;
        resampleMode = kLbrEncResample_2_3;
        return true;
    case kLbrEncRate_1_3:
        codingRate = rate / 3;
        resampleMode = kLbrEncResample_1_3;
        return true;
    default:
        return false;
    }
}

// Input delay (window samples before the newest 512 the encoder has not reached) per reduction.
int32_t inputDelay(int32_t resampleMode, int32_t n) {
    // The 5 * n part is scaled to the input rate, by 2, 3/2 or 3, and the 512 is not. With n =
    // 1024 the delays are 9728, 7168 and 14848, against 4608 without resampling.
    switch (resampleMode) {
    case kLbrEncResample_1_2:
        return 10 * n - 512;
    case kLbrEncResample_2_3:
        return 15 * n / 2 - 512;
    case kLbrEncResample_1_3:
        return 15 * n - 512;
    default:
        return 5 * n - 512;
    }
}

// The frame writer is handed every pool even when a step was skipped, for example high grids at a
// low rate. Without this clearing, an earlier pass's bits could enter the frame.
void emptyPools(LbrEncInstance& e) {
    for (int p = 0; p < kLbrEncMaxPairs; ++p) {
        lbrenc_ClearPool(e.grid1[p]);
        lbrenc_ClearPool(e.highGrids[p]);
        lbrenc_ClearPool(e.residual1[p]);
        lbrenc_ClearPool(e.residual2[p]);
    }
    lbrenc_ClearPool(e.tonalPool);
    lbrenc_ClearPool(e.ancillaryPool);
    lbrenc_ClearPool(e.lfePool);
    lbrenc_ClearPool(e.embeddedPool);
}

// Masking columns and the ten tonal slots of one frame (step 3).
int analyseTones(LbrEncInstance& e) {
    LbrEncInputStage& in = e.input;
    const int coded = e.codedChannels;
    lbrenc_ClearSound(e.sound);
    LbrEncMaskInput mask;
    mask.channels = coded;
    for (int c = 0; c < coded; ++c)
        mask.samples[c] = in.sampleBuf[c] + in.bufferOffset;
    // The origin scales with the frame: 704 for class 0, 2816 for class 2. It counts from
    // bufferOffset, as the sample pointers above do, so the length is what remains of the buffer
    // after that offset.
    mask.origin = 704 << e.frameClass;
    mask.length = kLbrEncSampleBufLength - in.bufferOffset;
    int status = lbrenc_UpdateMasking(e.masking, e.fft, e.sineTable, mask);
    if (status != 0) return status;
    LbrEncToneInputs tones;
    for (int c = 0; c < coded; ++c)
        tones.tonalBuf[c] = in.tonalBuf[c];
    tones.tonalLength = kLbrEncTonalBufLength;
    tones.masking = &e.masking;
    tones.fft = &e.fft;
    tones.sineTable = e.sineTable;
    tones.synth = &e.synth;
    e.sound.firstFrame = e.firstFrame;
    const int32_t n = e.frameSamples;
    for (int s = 0; s < kLbrEncTonalSlots; ++s) {
        // Each slot runs at its own positions up to n. Slot 0 starts at 2n with step 2n, so it
        // runs in every second pass; slot 9 starts at n / 16 with step n / 8 and runs eight times
        // a pass. Positions skipped in the warm-up still advance, which keeps the schedule in
        // phase.
        for (; e.slotStart[s] <= n; e.slotStart[s] += e.slotStep[s]) {
            if (e.firstFrame != 0 && e.slotStart[s] < n) continue; // the warm-up analyses only at N
            // Two neighbouring slots share a size: in class 0 the argument is 11 for slots 0 and 1
            // and falls to 7 for slots 8 and 9.
            status = lbrenc_TonalProcessing(e.sound, tones, e.frameClass + 11 - s / 2, e.slotStart[s]);
            if (status != 0) return status;
        }
        // Rebases the next position onto the coming frame. A slot left at 3n becomes 2n, is passed
        // over once, and then runs at n.
        e.slotStart[s] -= n;
    }
    return 0;
}

// Builds the tonal chunks' payload within the budget; the tonal bits, or -13.
int32_t fitTones(LbrEncInstance& e, int32_t budget) {
    // This runs twice in a pass, first for an estimate and later for the final choice, so the
    // first result has to be emptied out. The lists are also set again on each call.
    lbrenc_ClearPool(e.tonalPool);
    e.tonalCoder.lists = e.sound.current;
    const int32_t bits = lbrenc_DropTonal(e.tonalCoder, e.tonalPool, budget, e.priority.kept, e.priority.head,
                                          e.priority.nodes, e.priority.entries);
    if (bits < 0) return -13;
    return lbrenc_GetTonalBitsUsed(e.tonalCoder, e.tonalPool);
}

// One past the pair's last channel. With five coded channels the pair starting at 4 ends at 5 and
// holds a single channel.
int pairEnd(const LbrEncInstance& e, int c) {
    return std::min(c + 2, e.codedChannels);
}

// Filter bank, prediction (not in the warm-up pass), stereo analysis and coding order, then the
// scale-factor grids.
int analyseResidual(LbrEncInstance& e) {
    const float* inputs[kLbrEncMaxSlots] = {};
    for (int c = 0; c < e.codedChannels; ++c) {
        // The residual reads the same sample buffer as the masking, but from 192 << frameClass
        // samples past bufferOffset.
        inputs[c] = e.input.sampleBuf[c] + (192 << e.frameClass) + e.input.bufferOffset;
    }
    const int status = lbrenc_PreProcessResidual(e.residual, inputs, e.firstFrame != 0);
    if (status != 0) return status;
    // The grids are computed from the residual that the previous call has just filled, so the two
    // cannot be swapped.
    lbrenc_GetScalefactors(e.grids, e.residual);
    for (int p = 0; p < e.pairs; ++p) {
        // order[p][k] names the subband coded at position k. The profile is given energies by
        // coding position, not by subband number.
        for (int k = 0; k < e.subbands; ++k)
            e.orderedEnergy[p][k] = e.residual.energy[p][e.residual.order[p][k]];
    }
    return 0;
}

// Needs the ordered energies from analyseResidual and the weak masking from analyseTones.
// highGridBits is not set here; encodePass fills it in before the profile estimate.
LbrEncProfileFrame profileFrame(const LbrEncInstance& e, int32_t budget) {
    LbrEncProfileFrame f;
    f.currentBitRate = e.currentBitRate;
    f.codedChannels = e.codedChannels;
    f.embeddedMix = (e.mode & kLbrEncModeEmbeddedStereo) != 0;
    f.budget = budget;
    for (int p = 0; p < e.pairs && p < kLbrEncProfileMaxPairs; ++p) {
        f.energy[p] = e.orderedEnergy[p];
        f.weakMasking[p] = e.sound.weakMask[p];
    }
    return f;
}

// The high-grid chunk of every pair, the budget reduced by each; -13 when it goes below zero.
int dropHighGrids(LbrEncInstance& e, int32_t& budget) {
    for (int c = 0; c < e.codedChannels; c += 2) {
        LbrChunkPool& pool = e.highGrids[c / 2];
        if (lbrenc_DropHiGrids(e.writer, budget, pool, c, pairEnd(e, c)) != 0) return -13;
        // A chunk takes whole bytes, so a pool of 13 bits costs 16. The rounding can push the
        // budget below zero even when the pool itself fitted.
        budget -= roundUpToBytes(pool.bits);
        if (budget < 0) return -13;
    }
    return 0;
}

// Both time-sample chunks of every pair: the first within the whole budget, the second within the
// pair's share of what is left (the last pair takes the rest).
int dropTimeSamples(LbrEncInstance& e, int32_t& budget) {
    for (int c = 0; c < e.codedChannels; c += 2) {
        LbrChunkPool& pool = e.residual1[c / 2];
        if (lbrenc_DropTimeSamples1(e.writer, budget, pool, c, pairEnd(e, c)) != 0) return -13;
        budget -= roundUpToBytes(pool.bits);
        if (budget < 0) return -13;
    }
    int32_t share[kLbrEncMaxPairs] = {};
    // Shares are fixed from the budget left after all the first parts. With 1000 bits and quotas
    // 0.6 and 0.4, the first pair may use 600, and the last gets everything still unspent,
    // including what the first left over.
    for (int p = 0; p < e.pairs; ++p)
        share[p] = static_cast<int32_t>(static_cast<float>(budget) * e.profile.quota[p]);
    for (int c = 0; c < e.codedChannels; c += 2) {
        const int p = c / 2;
        LbrChunkPool& pool = e.residual2[p];
        // The minimum with the budget is needed because byte rounding can make earlier pairs cost
        // more than their share.
        const int32_t limit = p == e.pairs - 1 ? budget : std::min(share[p], budget);
        if (lbrenc_DropTimeSamples2(e.writer, limit, pool, c, pairEnd(e, c)) != 0) return -13;
        budget -= roundUpToBytes(pool.bits);
        if (budget < 0) return -13;
    }
    return 0;
}

// One pass of the frame loop.
int encodePass(LbrEncInstance& e, const LbrEncInputWindow& window, const LbrEncOutput& out,
               const LbrEncAncillary* ancillary) {
    // 1. Frame id, budget, pools.
    const uint8_t frameId = (e.mode & kLbrEncModeChecksum) != 0 ? 4 : 6;
    // All costs below come out of this total. The header's cost depends on it: 256 bytes are 2048
    // bits and pay 16 for id 6 or 32 for id 4, while 258 bytes pay 24 or 40.
    const int32_t total = e.frameSize * 8;
    const int32_t n = e.frameSamples;
    // The rate the frame size really gives: 256 bytes at 48000 Hz with 1024 samples is 96000
    // bit/s. The product needs 64 bits, since 48000 times a frame near 65536 bytes exceeds
    // int32_t. This value, not the requested one, drives the 15000 and 40000 thresholds below.
    e.currentBitRate = static_cast<int32_t>(static_cast<int64_t>(e.codingRate) * (e.frameSize & ~1) / n * 8);
    emptyPools(e);
    // 2. Input.
    int status = lbrenc_InputSamplesToWindowedBuffer(e.input, window);
    if (status != 0) return status;
    // 3. Masking and tonal analysis.
    if (e.codedChannels > 0) {
        status = analyseTones(e);
        if (status != 0) return status;
    }
    // 4. Frame header.
    int32_t budget = total - 8 < 2048 ? total - (frameId == 6 ? 16 : 32) : total - (frameId == 6 ? 24 : 40);
    // 5. Ancillary bytes.
    int32_t chunks = 0;
    if (ancillary != nullptr && ancillary->count > 0) {
        if (lbrenc_StoreAncillary(e.ancillaryPool, ancillary) != 0) return -13;
        // No rounding is needed, because the pool is filled with whole 8-bit values.
        budget -= e.ancillaryPool.bits;
        chunks = 1;
    }
    // 6. LFE.
    if ((e.mode & kLbrEncModeLfe) != 0) {
        // The LFE sits in the slot right after the coded channels, since set-up counts it in the
        // slots but not in codedChannels.
        const float* lfe = e.input.sampleBuf[e.codedChannels] + e.input.bufferOffset + e.lfe.delay;
        status = lbrenc_LfeAdpcm_EncodeFrame(e.lfe, lfe, n, e.lfePool);
        if (status != 0) return status;
        chunks += 1;
        budget -= roundUpToBytes(e.lfePool.bits);
    }
    if (e.codedChannels > 0) {
        // 8. Chunk headers.
        const bool perGroup = (e.mode & kLbrEncModeSeveralTonalChunks) != 0;
        // Each pair has four chunks: first grid, high grids and two of time samples. Tones take
        // one chunk, or five when split by group, or six with scale factors.
        chunks += 4 * e.pairs + (perGroup ? ((e.mode & kLbrEncModeTonalScale) != 0 ? 6 : 5) : 1);
        if ((e.mode & kLbrEncModeEmbeddedStereo) != 0) chunks += 1;
        // A header costs 16 bits, and 8 more for a long chunk; at most one chunk per 2048 bits of
        // budget is counted as long. Thirteen chunks and a budget of 10000 give 4 long ones, so 32
        // + 208 = 240 bits are set aside.
        const int32_t longHeaders = std::min(chunks, budget / 2048);
        budget -= 8 * longHeaders + 16 * chunks;
        // 9. Tonal priority pass.
        status = lbrenc_KillSupflTonals(e.sound.current, e.priority, e.masking, e.sineTable, e.synth, e.input,
                                        e.currentBitRate, e.codingRate);
        if (status != 0) return status;
        // 10. Tones fitted to the budget, residual analysis and scale-factor grids.
        const int32_t firstTonalBits = fitTones(e, budget);
        if (firstTonalBits < 0) return -13;
        status = analyseResidual(e);
        if (status != 0) return status;
        // 11, 12. Estimates of the embedded map and the first grids; the profile.
        const int32_t grid1Bits = lbrenc_GetGrid1BitsUsed(e.trees, e.residual, e.grids, e.grid1, budget);
        if (grid1Bits < 0) return -13;
        // The profile sees what would remain after tones, map and first grids, while the real
        // budget stays as it was. The map's estimate reads the replacement flags of the previous
        // pass, because this pass sets its own only after the profile is known.
        LbrEncProfileFrame frame =
            profileFrame(e, budget - firstTonalBits - lbrenc_GetEmbedBitsUsed(e) - grid1Bits);
        frame.highGridBits = lbrenc_GetHiGridsBitsUsed(e.writer, e.highGrids, frame.budget,
                                                       lbrenc_HighGridSlots(e.profile, frame));
        if (frame.highGridBits < 0) return -13;
        lbrenc_EstimateProfile(e.profile, frame);
        // 13. Grid correction (grid 1 of subbands 0-3 in closed loop, not in the warm-up pass) and
        // quantisation.
        lbrenc_CorrectScalefactors(e.grids, e.residual, e.residual.prediction, e.profile.types,
                                   e.sound.weakMaskPrev, e.firstFrame != 0);
        // Comes after the correction, which may change the grids used here, and after the profile,
        // whose types both calls take.
        lbrenc_QuantizeSubbandSamples(e.grids, e.residual, e.profile.types);
        // 14. Groups the embedded down-mix stands in for, its map, pair quotas.
        if ((e.mode & kLbrEncModeEmbeddedStereo) != 0) {
            // Sets the flags that the map below writes, and the replacement share in the frame
            // that the quota estimate then receives. Both must therefore follow it.
            lbrenc_CanReplaceSBSamples(e.residual, e.profile.types, e.profile.highGridCount, e.replaceFlags,
                                       frame.replacementShare);
            if (lbrenc_WriteEmbeddedMix(e) != 0) return -13;
            budget -= roundUpToBytes(e.embeddedPool.bits);
        }
        lbrenc_EstimateQuotas(e.profile, frame);
        // 15. First grids.
        for (int c = 0; c < e.codedChannels; c += 2) {
            LbrChunkPool& pool = e.grid1[c / 2];
            // Every pair is offered the same budget; the costs are subtracted together after the
            // loop.
            if (lbrenc_DropGrid1(e.trees, e.residual, e.grids, pool, budget, false, c, pairEnd(e, c)) != 0)
                return -13;
        }
        for (int p = 0; p < e.pairs; ++p)
            budget -= roundUpToBytes(e.grid1[p].bits);
        // 16, 17. High grids before the final tonal drop from 40000 bit/s, after it from 15000.
        if (e.currentBitRate >= 40000 && dropHighGrids(e, budget) != 0) return -13;
        // The final tonal choice, made with what the first grids, and from 40000 bit/s the high
        // grids too, have left. Below 40000 the tones go first and the high grids take the
        // remainder. Below 15000 only tones and first grids compete for the coded channels' bits.
        const int32_t tonalBits = fitTones(e, budget);
        if (tonalBits < 0) return -13;
        budget -= tonalBits;
        if (e.currentBitRate >= 15000 && e.currentBitRate < 40000 && dropHighGrids(e, budget) != 0)
            return -13;
        // 18. Time samples: the first part of every pair, then the second within the pair quotas.
        if (e.currentBitRate >= 15000 && dropTimeSamples(e, budget) != 0) return -13;
    }
    // 19. The frame.
    LbrFramePools pools;
    pools.ancillary = &e.ancillaryPool;
    pools.embedded = &e.embeddedPool;
    pools.lfe = &e.lfePool;
    pools.tonal = &e.tonalPool;
    pools.pairs = e.pairs;
    pools.grid1 = e.grid1;
    pools.highGrids = e.highGrids;
    pools.residual1 = e.residual1;
    pools.residual2 = e.residual2;
    // Writes frameSize bytes at most into out.data, whose size LBRENC_EncodeFrame has checked. The
    // tonal chunks are written through the callback, which gets the tonal coder as its context.
    return lbrenc_WriteFrame(e.trees, pools, lbrenc_TonalChunkWriter, &e.tonalCoder, frameId, out.data,
                             static_cast<uint32_t>(e.frameSize));
}

} // namespace

void lbrenc_InitializeSineTable(float* table) {
    lbr_FillSineTable(table);
}

// The pool is cleared first, so a call without data leaves it empty and still succeeds. A full
// pool ends the copy with -13.
int lbrenc_StoreAncillary(LbrChunkPool& pool, const LbrEncAncillary* ancillary) {
    lbrenc_ClearPool(pool);
    if (ancillary == nullptr || ancillary->data == nullptr) return 0;
    for (int32_t i = 0; i < ancillary->count; ++i)
        if (lbrenc_FixedToPool(ancillary->data[i], 8, pool) != 0) return -13;
    return 0;
}

// Must count as lbrenc_WriteEmbeddedMix writes: two 7-bit fields, then two bits for a replaced
// group and one for a kept group. Five coded channels and 8 subbands give 3 * 5 * 4 = 60 groups,
// so 74 bits with no replacement and 84 with ten. The last two coded channels are the down-mix
// itself and have no entries.
int32_t lbrenc_GetEmbedBitsUsed(const LbrEncInstance& e) {
    int32_t bits = 14;
    if ((e.mode & kLbrEncModeEmbeddedStereo) == 0 || e.codedChannels <= 2) return bits;
    for (int c = 0; c < e.codedChannels - 2; ++c)
        for (int k = 3; k < e.subbands; ++k)
            for (int j = 0; j < 4; ++j)
                bits += e.replaceFlags[c][k][j] != 0 ? 2 : 1;
    return bits;
}

int lbrenc_WriteEmbeddedMix(LbrEncInstance& e) {
    LbrChunkPool& pool = e.embeddedPool;
    lbrenc_ClearPool(pool);
    // The two header fields are the 14 bits that lbrenc_GetEmbedBitsUsed starts from. Combining
    // the results keeps a failure of the first write visible after the second.
    int status = lbrenc_FixedToPool(3, 7, pool);
    status |= lbrenc_FixedToPool(static_cast<uint32_t>(e.subbands), 7, pool);
    for (int c = 0; c < e.codedChannels - 2 && status == 0; ++c) {
        for (int k = 3; k < e.subbands && status == 0; ++k) {
            for (int j = 0; j < 4 && status == 0; ++j) {
                const uint8_t flags = e.replaceFlags[c][k][j];
                if (flags == 0) {
                    status = lbrenc_FixedToPool(0, 1, pool);
                    continue;
                }
                // Both possible: the down-mix channel of the same parity wins.
                const int source = flags == 3 ? (c & 1) : (flags == 1 ? 0 : 1);
                // Both codes have their lowest bit set, in contrast to the single 0 of a kept
                // group; the upper bit names the source. Flags 3 on channel 1 choose source 1 and
                // write 3, while flags 1 write 1 on any channel.
                status = lbrenc_FixedToPool(source == 0 ? 1u : 3u, 2, pool);
            }
        }
    }
    return status == 0 ? 0 : -13;
}

// On success the caller owns the instance and gives it back through LBRENC_Free. On failure *out
// is null: -1 means no memory, -6 that the Huffman trees could not be built. The instance still
// needs LBRENC_Initialize before it can encode.
int LBRENC_Allocate(LbrEncInstance** out) {
    if (out == nullptr) return -1;
    *out = nullptr;
    auto* e = new (std::nothrow) LbrEncInstance();
    if (e == nullptr) return -1;
    if (lbrenc_MakeHuffmanTrees(e->trees) != 0) {
        delete e;
        return -6;
    }
    *out = e;
    return 0;
}

int LBRENC_Free(LbrEncInstance** instance) {
    if (instance == nullptr || *instance == nullptr) return -1;
    // The transform tables and the residual's resources are released explicitly while the instance
    // still exists. Clearing the caller's pointer makes a second call return -1 instead of
    // deleting twice.
    lbr_FreeFFT((*instance)->fft);
    lbrenc_FreeResidual((*instance)->residual);
    delete *instance;
    *instance = nullptr;
    return 0;
}

// Needs a completed set-up for the channel count, mode and frame length. Before the first frame
// the new gains apply at once; later they ramp over the next frame, after which LBRENC_EncodeFrame
// clears mixRamp.
int LBRENC_ReplaceDownMixTable(LbrEncInstance* instance, const float* table, int dB) {
    if (instance == nullptr) return -2;
    return LBRENC_ReplaceDownMixTable(instance->input.mix, instance->inputChannels,
                                      (instance->mode & kLbrEncModeLfe) != 0, instance->firstFrame != 0,
                                      instance->frameSamples, table, dB);
}

int LBRENC_Initialize(LbrEncInstance* instance, LbrEncParams* params) {
    if (instance == nullptr || params == nullptr) return -2;
    LbrEncInstance& e = *instance;
    e.frameSize = 0; // no frames until the set-up completes
    e.hasSse = hasSSESupport();
    // 2, 3. Coding rate and the record's limits.
    const uint32_t rate = params->sampleRate;
    const int64_t channels = params->channels;
    // Without a rate choice in the flags, this call gets the record to settle one. The flags are
    // therefore read for the reduction, and copied, only after it.
    if ((params->flags & kLbrEncRateMask) == 0) LBRENC_InitBandlimitThreshold(params, 0.0);
    params->bitRateB = params->bitRateA;
    if (channels < 1 || channels > kLbrEncMaxSlots) return -2;
    const int64_t bitRate = params->bitRateA;
    // The limits grow with the channel count: six channels allow 57600 to 3072000 bit/s. The count
    // is checked first so that it cannot distort them.
    if (bitRate > 512000 * channels || bitRate < 9600 * channels) return -1;
    if (rate < 8000 || rate > 192000) return -3;
    uint32_t codingRate = 0;
    int32_t resampleMode = kLbrEncResampleNone;
    if (!rateReduction(params->flags & kLbrEncRateMask, rate, codingRate, resampleMode)) return -9;
    const uint32_t flags = params->flags;
    const bool embedded = (flags & kLbrEncFlagEmbeddedStereo) != 0;
    const bool lfe = (flags & kLbrEncFlagLfe) != 0;
    // The instance holds eight sample slots and pools for four pairs.
    const int32_t slots = static_cast<int32_t>(channels) + (embedded ? 2 : 0);
    // The embedded stereo mix needs two slots of its own. Six channels with it fill all eight, and
    // seven are refused.
    if (slots > kLbrEncMaxSlots) return -2;
    // 5, 6. Option word, sine table, stream parameters, tonal shift.
    e.mode = lbrenc_SetMode(flags);
    lbrenc_InitializeSineTable(e.sineTable);
    // With six inputs, an LFE and the embedded mix there are 8 slots, 7 coded channels and 4
    // pairs.
    const int32_t coded = lfe ? slots - 1 : slots;
    int status = lbr_InitializeParameters(static_cast<int32_t>(codingRate), static_cast<int32_t>(channels),
                                          static_cast<int32_t>(bitRate), e.stream);
    if (status != 0) return status;
    e.frameClass = e.stream.frameClass;
    // Subbands and samples double with each class: class 0 has 8 and 1024, class 2 has 32 and
    // 4096.
    e.subbands = 8 << e.frameClass;
    e.frameSamples = 1024 << e.frameClass;
    lbrenc_InitializeParameters(static_cast<int32_t>(codingRate), &e.tonalShift);
    e.codingRate = static_cast<int32_t>(codingRate);
    e.inputRate = static_cast<int32_t>(rate);
    e.bitRate = static_cast<int32_t>(bitRate);
    const int32_t n = e.frameSamples;
    // 10. Frame size (64-bit products), kept below 65536 bytes.
    const uint64_t frameBytes =
        (static_cast<uint64_t>(bitRate / 8) * static_cast<uint64_t>(n) / codingRate) & ~uint64_t{1};
    // 96000 bit/s at a coding rate of 48000 with 1024 samples gives 12000 * 1024 / 48000 = 256
    // bytes. Odd results are rounded down to even.
    if (frameBytes > kLbrEncMaxFrameBytes) return -1;
    params->frameSize = static_cast<uint32_t>(frameBytes & 0xFFFF);
    uint32_t dataLength = static_cast<uint32_t>(n) * static_cast<uint32_t>(channels) *
                          ((flags & kLbrEncFlag24Bit) != 0 ? 3 : 2);
    // 11. Input delay and data length by reduction; a 2/3 call above the resampler's block is refused.
    const int32_t delay = inputDelay(resampleMode, n);
    // dataLength so far covers one frame at the coding rate, and the caller supplies input at the
    // higher rate. Stereo 16-bit with 1024 samples is 4096 bytes, which becomes 8192, 6144 or
    // 12288. Halving first in the 2/3 case is exact because n is a multiple of 1024.
    switch (resampleMode) {
    case kLbrEncResample_1_2:
        dataLength *= 2;
        break;
    case kLbrEncResample_2_3:
        dataLength = dataLength / 2 * 3;
        break;
    case kLbrEncResample_1_3:
        dataLength *= 3;
        break;
    default:
        break;
    }
    // The first term is 6 * n - 512, which is the larger one for every frame length used here:
    // 5632 against 1536 at n = 1024.
    if (resampleMode == kLbrEncResample_2_3 &&
        std::max(delay - 3 * n / 2, 3 * n / 2) > kLbrEncResampleMaxBlock)
        return -9;
    params->dataLength = dataLength;
    // 8, 9. Slots, coded channels, pairs; the down-mix table and the LFE coder.
    e.inputChannels = static_cast<int32_t>(channels);
    e.bufferSlots = slots;
    e.codedChannels = coded;
    e.pairs = (coded + 1) / 2;
    // Has to be set before the down-mix table is loaded, because the loader reads it to take the
    // gains without a ramp.
    e.firstFrame = 1;
    status = lbrenc_InitializeInputStage(e.input, e.frameClass, e.tonalShift, e.inputChannels, e.mode,
                                         resampleMode, delay);
    if (status != 0) return status;
    if (embedded) {
        e.input.mix = LbrEncDownMix{};
        // A null table selects the built-in one for the input count without the LFE. Counts that
        // have none, such as two, make set-up fail.
        status = LBRENC_ReplaceDownMixTable(&e, nullptr, 1);
        if (status != 0) return status;
    }
    if (lfe) {
        status = lbrenc_LfeAdpcm_Initialize(e.lfe, e.codingRate, (flags & kLbrEncFlag24Bit) != 0);
        if (status != 0) return status;
    }
    // 12. Version, transform tables, subtraction pool, tonal analysis, masking, schedule.
    params->version = static_cast<int16_t>(kLbrBitStreamVersion);
    // The plans must exist before the first pass, since masking and tonal analysis share e.fft.
    for (int m = 1; m <= 14; ++m)
        if (lbr_InitializeFFT(e.fft, m) != 0) return -6;
    status = lbrenc_InitializeSubtractionPool(e.synth, e.frameClass, e.tonalShift, e.sineTable);
    if (status != 0) return status;
    // An LFE-only stream has no coded channels; encodePass then skips all tonal and residual
    // steps.
    if (coded > 0) {
        status = lbrenc_InitializeSound(e.sound, e.frameClass, e.tonalShift, coded,
                                        (flags & kLbrEncFlag24Bit) != 0, e.codingRate);
        if (status != 0) return status;
    }
    lbrenc_InitializeMasking(e.masking, e.frameClass, e.sineTable);
    // Slots of equal size interleave. Slot 4 runs at n / 2 and n, slot 5 at n / 4 and 3n / 4, so
    // together they cover the frame every quarter. Slots 0 and 1 take alternate frames.
    const int32_t starts[kLbrEncTonalSlots] = {2 * n, n, n, n / 2, n / 2, n / 4, n / 4, n / 8, n / 8, n / 16};
    const int32_t steps[kLbrEncTonalSlots] = {2 * n, 2 * n, n, n, n / 2, n / 2, n / 4, n / 4, n / 8, n / 8};
    std::copy(starts, starts + kLbrEncTonalSlots, e.slotStart);
    std::copy(steps, steps + kLbrEncTonalSlots, e.slotStep);
    e.priority.count = 0;
    e.priority.head = -1;
    e.priority.kept = 0;
    e.tonalCoder = LbrEncTonalCoder{};
    e.tonalCoder.frameClass = e.frameClass;
    e.tonalCoder.codedChannels = std::max(coded, 1);
    e.tonalCoder.perGroup = (e.mode & kLbrEncModeSeveralTonalChunks) != 0;
    e.tonalCoder.scaleFactors = (e.mode & kLbrEncModeTonalScale) != 0;
    e.tonalCoder.trees = e.trees;
    // With all flags zero, the first map estimate counts every group as kept. The size in bytes
    // serves as the element count because the flags are single bytes.
    std::fill(&e.replaceFlags[0][0][0], &e.replaceFlags[0][0][0] + sizeof e.replaceFlags, uint8_t{0});
    // Residual coder.
    const int sl = std::min<int>(e.stream.stereoLimit, e.subbands),
              hl = std::min<int>(e.stream.highLimit, e.subbands);
    if (lbrenc_InitializeResidual(e.residual, e.frameClass, std::max(coded, 0), sl, e.codingRate) != 0)
        return -6;
    e.residual.highLimit = hl;
    lbrenc_InitializeGrids(e.grids, e.stream.grid3Limit, e.stream.quality, e.subbands);
    lbrenc_InitializeProfile(e.profile, e.subbands, e.codingRate, sl, hl);
    // The writer keeps pointers into this instance, so the instance must not be copied or moved
    // once set up. A null replace field tells it that no groups are replaced.
    e.writer = LbrEncResidualWriter{};
    e.writer.trees = e.trees;
    e.writer.residual = &e.residual;
    e.writer.grids = &e.grids;
    e.writer.prediction = &e.residual.prediction;
    e.writer.types = e.profile.types;
    e.writer.replace = (e.mode & kLbrEncModeEmbeddedStereo) != 0 ? e.replaceFlags : nullptr;
    e.writer.codes = e.profile.code;
    e.writer.highLimit = hl;
    e.frameSize = static_cast<int32_t>(frameBytes); // set-up complete: frames may be encoded
    return 0;
}

// Encodes one frame and reports how much input it used. On the first call the warm-up pass writes
// to the same output, and the real pass then overwrites it. Errors before the real pass leave
// consumed at zero.
int LBRENC_EncodeFrame(LbrEncInstance* instance, const LbrEncInputWindow& input, const LbrEncOutput& out,
                       const LbrEncAncillary* ancillary, int32_t* consumed) {
    if (consumed != nullptr) *consumed = 0;
    if (instance == nullptr) return -1;
    LbrEncInstance& e = *instance;
    if (e.frameSize <= 0) return -2; // never set up
    if (out.data == nullptr || out.size < static_cast<uint32_t>(e.frameSize)) return -13;
    const bool embedded = (e.mode & kLbrEncModeEmbeddedStereo) != 0;
    if (e.firstFrame != 0) {
        if (embedded) e.input.mix.mixRamp = 0;
        const int status = encodePass(e, input, out, ancillary);
        // Cleared even when the warm-up fails, so the next call runs as an ordinary frame without
        // another warm-up.
        e.firstFrame = 0;
        if (status != 0) return status;
    }
    const bool resampling = e.input.resampler.resampleMode != kLbrEncResampleNone;
    // Read before the pass, because the pass hands the input stage on for processing. Without
    // resampling a frame uses exactly frameSamples.
    const int32_t taken = resampling ? e.input.inputCount : e.frameSamples;
    const int status = encodePass(e, input, out, ancillary);
    // Set whatever the status of the real pass, so the caller can move on through its input after
    // an error.
    if (consumed != nullptr) *consumed = taken;
    if (embedded) e.input.mix.mixRamp = 0;
    return status;
}

// Gathers per-channel buffers into one window for the other overload. The array must hold an entry
// for each input channel of the set-up.
int LBRENC_EncodeFrame(LbrEncInstance* instance, const LbrEncChannelWindow* input, const LbrEncOutput& out,
                       const LbrEncAncillary* ancillary, int32_t* consumed) {
    if (consumed != nullptr) *consumed = 0;
    if (instance == nullptr || input == nullptr) return -1;
    LbrEncInputWindow window;
    const int channels = std::clamp(instance->input.inputChannels, 0, kLbrEncMaxSlots);
    for (int c = 0; c < channels; ++c) {
        window.data[c] = input[c].data;
        window.bytes[c] = input[c].bytes;
    }
    return LBRENC_EncodeFrame(instance, window, out, ancillary, consumed);
}
