// Input conditioning of the low-bit-rate encoder: each frame turns the engine's integer PCM window
// into the float working buffers every later stage reads. One sample buffer per slot (the embedded
// down-mix pair first, then the full-band channels with the centre moved last, then the LFE), and
// two tonal-analysis buffers per coded channel (the one the tones are subtracted from, and an
// untouched copy) at the coding rate divided by 2^tonalShift. Full-band channels lose their DC on
// the way, the LFE is scaled to +-1.0, the rate is converted when coding below the input rate, and
// after the tonal stage the tones' removal is written back into the sample buffers.
//
// The record holds about 12 MB (allocate it on the heap); nothing is allocated per frame. Input
// beyond a channel's bytes reads as silence. Statuses: 0, -2 for a configuration the buffers
// cannot hold, -9 from the 2/3 resampler's block limit.
#pragma once

#include <cstdint>

#include "lbr/internal/LBRENC_DownMix.h"
#include "lbr/internal/LBRENC_DownSample.h"
#include "lbr/internal/LBRENC_Resample.h"

constexpr int32_t kLbrEncSampleBufLength = 212992; // per slot
constexpr int32_t kLbrEncTonalBufLength = 81924;   // per coded channel
constexpr int32_t kLbrEncTonalRefLength = 81920;
constexpr int32_t kLbrEncDiffLength = 16384;
constexpr int32_t kLbrEncRebaseLimit = 131071; // buffer offset beyond which slots are rebased

// Option-word bits read here (the encoder's mode word).
constexpr int32_t kLbrEncInputLfe = 0x200;
constexpr int32_t kLbrEncInput24Bit = 0x400;
constexpr int32_t kLbrEncInputEmbedded = 0x800;
constexpr int32_t kLbrEncInputPlanar = 0x1000;

// The engine's input window: per channel the last five frames, newest last, 16-bit or 24-bit
// little-endian signed samples; planar (a pointer per channel) or interleaved (channel 0's pointer
// holds every channel per time index).
struct LbrEncInputWindow {
    const uint8_t* data[kLbrEncMaxSlots] = {};
    int32_t bytes[kLbrEncMaxSlots] = {}; // bytes behind each pointer
};

// One channel's window as a {byte length, pointer} pair: the per-channel form of the input.
struct LbrEncChannelWindow {
    int32_t bytes = 0;
    const uint8_t* data = nullptr;
};

struct LbrEncInputStage {
    // Configuration (set by lbrenc_InitializeInputStage).
    int32_t frameClass = 0;
    int32_t frameLength = 1024; // L
    int32_t tonalShift = 0;     // 0..2
    int32_t inputChannels = 1;  // nIn
    int32_t bufferSlots = 1;    // nBuf: nIn, + 2 with the embedded down-mix
    int32_t codedChannels = 1;  // nCoded: nBuf, - 1 with an LFE
    int32_t lfeIndex = -1;      // input index of the LFE, -1 without
    int32_t mode = 0;           // option word
    int32_t inputDelay = 0;     // D: end of the consumed part of the window, input samples
    int32_t perFrame = 0;       // P: input samples per frame at the input rate
    // State.
    float sampleBuf[kLbrEncMaxSlots][kLbrEncSampleBufLength] = {};
    float tonalBuf[kLbrEncMaxSlots][kLbrEncTonalBufLength] = {};
    float tonalRefBuf[kLbrEncMaxSlots][kLbrEncTonalRefLength] = {};
    float dcLevel[kLbrEncMaxSlots] = {};
    int32_t bufferOffset = 0;
    int32_t firstCall = 1;
    int32_t inputPos = 0;
    int32_t inputCount = 0;
    LbrEncFirHistory decimState = {};
    int32_t decimPos = 0;
    LbrEncFirHistory interpState = {};
    int32_t interpPos = 0;
    float diffBuf[kLbrEncMaxSlots][kLbrEncDiffLength] = {};
    float diffUpBuf[kLbrEncMaxSlots][kLbrEncDiffLength] = {};
    LbrEncResampler resampler;
    LbrEncDownMix mix;                       // the frame loop's down-mix gains
    float mixRow[2 * kLbrEncMixInputs] = {}; // gains at one position
    float mixInput[kLbrEncMixInputs] = {};   // the channels at one position
};

// Sets the configuration and empties the state: class 0..4, tonal shift 0..2, 1..8 input
// channels, the option word, the resampler mode (1024, 2048, 3072 or 5120) and the input delay.
// -2 for more than eight buffer slots or a shift the class cannot take.
int lbrenc_InitializeInputStage(LbrEncInputStage& stage, int frameClass, int tonalShift, int inputChannels,
                                int32_t mode, int32_t resampleMode, int32_t inputDelay);

// Converts window indices [start + inputOffset, end + inputOffset) into sample-buffer positions
// [start, end) of every slot: decode, DC removal (LFE scaled), embedded down-mix, centre reorder.
void lbrenc_DeinterleavingIntoWindowedBuffer(LbrEncInputStage& stage, const LbrEncInputWindow& window,
                                             int32_t start, int32_t end, int32_t inputOffset);

// One frame of input: the first call primes the buffers from the window's older part; every later
// call advances a frame (rebasing the slots past 131071), converts the newest input and refills
// the tonal buffers. 0, or -9.
int lbrenc_InputSamplesToWindowedBuffer(LbrEncInputStage& stage, const LbrEncInputWindow& window);

// For every coded channel: diff[i] = a[c][17/N + i] - b[c][17/N + i], i < count; the first count/N
// differences interpolated by N (2, else 4) are added to dest[c][0 .. count - 1].
void lbrenc_UpSampleByN(LbrEncInputStage& stage, float* const* a, float* const* b, float* const* dest,
                        int32_t count, int factor);

// For every coded channel: count samples from in[c] + 17 (+ 2 when bit 1 of the tonal shift is
// set) decimated by N (2, else 4) into out[c], then copied into copy[c].
void lbrenc_DownSampleByN(LbrEncInputStage& stage, float* const* in, float* const* out, float* const* copy,
                          int32_t count, int factor);

// Adds the tones' removal over the current frame (tonalBuf - tonalRefBuf, interpolated back to the
// coding rate when the analysis ran decimated) into the sample buffers.
void lbrenc_UpdateWindowedBufferAfterTonal(LbrEncInputStage& stage);
