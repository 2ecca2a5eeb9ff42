// The low-bit-rate encoder instance and its frame loop: one zeroed block holds the whole encoder
// state (input conditioning, masking maps, tonal analysis, subtraction pool, priority list, tonal
// coder, LFE coder, chunk pools, code trees, transform tables, sine table); Allocate builds it,
// Initialize sets it up from the caller's parameter record, EncodeFrame turns one window of PCM
// into one frame of exactly the compressed frame size, Free releases it. Nothing is allocated per
// frame.
//
// The residual coder runs after the tones: subband analysis, scale-factor grids, the profile and
// quantisation, then the four chunks of every pair fitted to what the frame has left. With the
// embedded down-mix, sample groups of the other channels that the down-mix stands in for are
// flagged in its map and not sent.
//
// Statuses: -1 bit rate (or frame size) out of range, no memory, null instance; -2 channel count,
// buffer slots or down-mix table; -3 sample rate; -6 a part of the block could not be built; -9
// rate reduction; -13 pool or frame overflow.
#pragma once

#include <cstdint>

#include "lbr/LBRENC.h"
#include "lbr/internal/LBRENC_2Float.h"
#include "lbr/internal/LBRENC_LfeAdpcm.h"
#include "lbr/internal/LBRENC_Masking.h"
#include "lbr/internal/LBRENC_Priority.h"
#include "lbr/internal/LBRENC_Profile.h"
#include "lbr/internal/LBRENC_Residual.h"
#include "lbr/internal/LBRENC_ResidualChunks.h"
#include "lbr/internal/LBRENC_Scalefactors.h"
#include "lbr/internal/LBRENC_Sound.h"
#include "lbr/internal/LBRENC_Synthesis.h"
#include "lbr/internal/LBRENC_Tonal.h"
#include "lbr/internal/LbrFft.h"
#include "lbr/internal/LbrHuffman.h"
#include "lbr/internal/LbrParameters.h"
#include "lbr/internal/LbrSpectrum.h"

constexpr int kLbrEncMaxPairs = kLbrEncMaxSlots / 2;
constexpr int kLbrEncMaxSubbands = 128; // 8 << 4
constexpr int kLbrEncTonalSlots = 10;
constexpr uint32_t kLbrEncMaxFrameBytes = 65535; // frames of 65536 bytes or more are refused

// The caller's frame buffer: `size` bytes at `data` (at least the compressed frame size).
struct LbrEncOutput {
    uint32_t size = 0;
    uint8_t* data = nullptr;
};

// The caller's ancillary bytes for one frame.
struct LbrEncAncillary {
    int32_t count = 0;
    const uint8_t* data = nullptr;
};

struct LbrEncInstance {
    // Scalars.
    int32_t frameClass = 0;      // 0..4
    int32_t subbands = 8;        // S = 8 << class
    int32_t frameSamples = 1024; // N = 1024 << class
    int32_t codedChannels = 0;   // buffer slots without the LFE slot
    int32_t bufferSlots = 0;     // input channels, + 2 with the embedded down-mix
    int32_t inputChannels = 0;
    int32_t pairs = 0;      // (coded + 1) / 2
    int32_t mode = 0;       // option word
    int32_t codingRate = 0; // r
    int32_t inputRate = 0;  // R
    int32_t bitRate = 0;    // A
    int32_t currentBitRate = 0;
    int32_t frameSize = 0; // F, bytes
    int32_t tonalShift = 0;
    int32_t firstFrame = 1;
    int32_t hasSse = 0;
    LbrStreamParameters stream;
    int32_t slotStart[kLbrEncTonalSlots] = {}; // tonal slot schedule: next position and step
    int32_t slotStep[kLbrEncTonalSlots] = {};
    // Stages.
    float sineTable[kLbrSineTableSize] = {};
    LbrEncInputStage input;
    LbrEncMasking masking;
    LbrEncSound sound;
    LbrEncSynthesis synth;
    LbrEncPrioritySort priority;
    LbrEncTonalCoder tonalCoder;
    LbrEncLfeState lfe;
    // Residual coder: analysis, grids, profile and the pair writers' state.
    LbrEncResidual residual;
    LbrEncGrids grids;
    LbrEncProfile profile;
    LbrEncResidualWriter writer;
    float orderedEnergy[kLbrEncMaxPairs][kLbrEncMaxSubbands] = {}; // per pair, in coding order
    // Read by the embedded-mix chunk and the sample writer: per coded channel c + 2, subband and
    // sample group, bit 0 set when down-mix channel 0 can replace it, bit 1 for channel 1.
    uint8_t replaceFlags[kLbrEncMaxSlots][kLbrEncMaxSubbands][4] = {};
    // Chunk pools and code trees.
    LbrChunkPool grid1[kLbrEncMaxPairs];
    LbrChunkPool highGrids[kLbrEncMaxPairs];
    LbrChunkPool residual1[kLbrEncMaxPairs];
    LbrChunkPool residual2[kLbrEncMaxPairs];
    LbrChunkPool tonalPool;
    LbrChunkPool ancillaryPool;
    LbrChunkPool lfePool;
    LbrChunkPool embeddedPool;
    LbrHuffmanTree trees[kLbrHuffmanTableCount];
    LbrFftTables fft;
};

// Builds a zeroed instance with its code trees into *out. 0, -1 (no memory) or -6 (the trees).
int LBRENC_Allocate(LbrEncInstance** out);

// Sets the instance up from the record and writes its outputs (version, bit rate B, data length,
// frame size, the rate-reduction bits when none were given). 0 or a status above.
int LBRENC_Initialize(LbrEncInstance* instance, LbrEncParams* params);

// Encodes one frame from the window into out (its first frameSize bytes); consumed receives the
// input samples the frame took. The first call runs a warm-up pass first. 0 or a status.
int LBRENC_EncodeFrame(LbrEncInstance* instance, const LbrEncInputWindow& input, const LbrEncOutput& out,
                       const LbrEncAncillary* ancillary, int32_t* consumed);

// The same with the input as one {byte length, pointer} pair per input channel (as many as the
// instance was set up for); -1 for a null instance or input.
int LBRENC_EncodeFrame(LbrEncInstance* instance, const LbrEncChannelWindow* input, const LbrEncOutput& out,
                       const LbrEncAncillary* ancillary, int32_t* consumed);

// Releases the instance and nulls the caller's pointer. 0, or -1 for a null instance.
int LBRENC_Free(LbrEncInstance** instance);

// Installs a down-mix table (null: the default for the channel count) into the instance. 0 or -2.
int LBRENC_ReplaceDownMixTable(LbrEncInstance* instance, const float* table, int dB);

// Helpers equal to steps of the frame loop.
// The sine table sin(2 pi i / 16384).
void lbrenc_InitializeSineTable(float* table);
// The caller's bytes into the ancillary pool as 8-bit values (the pool emptied first). 0 or -13.
int lbrenc_StoreAncillary(LbrChunkPool& pool, const LbrEncAncillary* ancillary);
// Bits of the embedded-mix chunk the replacement flags make: 14, plus 1 or 2 per position.
int32_t lbrenc_GetEmbedBitsUsed(const LbrEncInstance& instance);
// The embedded-mix chunk's payload into its pool. 0 or -13.
int lbrenc_WriteEmbeddedMix(LbrEncInstance& instance);
