// The low-bit-rate decoder's residual: everything of the signal that is not tonal, per coded
// channel 8 << class subbands of 8 samples a sub-frame.
//
// On sub-frame 0 the frame pass reads each pair's chunks (0x30 + p first grid, 0x40 + p profile and
// low grids, 0x50 + p and 0x60 + p time samples with grids 2 and 3), compiles the scale factors and
// saves one read cursor per (channel, subband, quarter of the frame). Every sub-frame then reads the
// 8 samples of each subband from those cursors in one of five quantisation types (noise where no
// bits are left), scales them, undoes mid/side and swap coding, applies partial stereo and derives
// spatial channels from channels 0 and 1.
//
// Nothing a frame says indexes an array before it is bounded: subbands read from a frame lie in
// 6 .. nSub - 1, sequence maps are checked against nSub, table indices are clamped to their tables.
// Reads never fail; short data empties the cursor and the samples it would have given become noise.
#pragma once

#include <array>
#include <cstdint>

#include "lbr/internal/LbrBitStream.h"
#include "lbr/LbrFrame.h"
#include "lbr/internal/LbrHuffman.h"

struct LbrDecInstance;

constexpr int kLbrDecResidualChannels = 10; // 8 stream channels plus the embedded pair
constexpr int kLbrDecResidualPairs = kLbrDecResidualChannels / 2;
constexpr int kLbrDecResidualSubbands = 128;
constexpr int kLbrDecQuarters = 4; // quarters of a frame: 4 sub-frames each
constexpr int kLbrDecGrid1Bands = 15;
constexpr int kLbrDecGrid2Bands = 5;
constexpr int kLbrDecGrid3Entries = 124;  // subbands 4 .. 127
constexpr int kLbrDecStereoGroups = 33;   // 4-subband groups of the stereo and spatial grids
constexpr int kLbrDecChunkPairs = 16;     // pair ids 0x30 + 0 .. 0x30 + 15
constexpr uint8_t kLbrDecNotCoded = 0xFF; // sequence position of a subband not coded
constexpr int kLbrDecResidualScales = 40;

// Decoder tables.
extern const float lbrdec_ResidualQuantizednLevel10[2];
extern const float lbrdec_ResidualQuantizednLevel16[2];
extern const float lbrdec_ResidualLevels3[3];
extern const float lbrdec_ResidualLevels5[5];
// The 5 base-3 digits of v, most significant first, digit i in bits 2i .. 2i + 1.
extern const std::array<uint16_t, 243> lbrdec_ResidualPack5In8_packed;
// The 3 base-5 digits of v, most significant first.
extern const std::array<std::array<uint8_t, 3>, 125> lbrdec_ResidualPack3In7;
extern const std::array<uint8_t, 128> lbrdec_Modulo5; // n mod 5
extern const std::array<uint8_t, 128> lbrdec_Modulo3; // n mod 3
extern const float lbrdec_ResidualScale[kLbrDecResidualScales];

struct LbrDecResidualChannel {
    int16_t grid1[kLbrDecGrid1Bands][8] = {}; // scale factors, one per two sub-frames
    int16_t grid3Average[kLbrDecGrid3Entries] = {};
    int16_t grid3[kLbrDecGrid3Entries][8] = {};
    bool grid3Present[kLbrDecGrid3Entries] = {};
    uint8_t grid2[kLbrDecGrid2Bands][64] = {};      // one per half sub-frame
    int16_t scale[kLbrDecResidualSubbands][8] = {}; // compiled; [6] and [7] carry to the next frame
    uint8_t type[kLbrDecResidualSubbands][kLbrDecQuarters] = {};   // quantisation type 0..5
    uint8_t method[kLbrDecResidualSubbands][kLbrDecQuarters] = {}; // type 2: 1 = one code a sample
    LbrBitCursor cursor[kLbrDecResidualSubbands][kLbrDecQuarters];
    uint32_t group[kLbrDecResidualSubbands] = {}; // current packed group value of types 2 and 3
    float envelope[8] = {};                       // noise shaping of the sub-frame
    uint8_t stereoGrid[kLbrDecStereoGroups][kLbrDecQuarters] = {};
    uint8_t spatialGrid[kLbrDecStereoGroups][kLbrDecQuarters] = {};
    uint8_t previousStereo[kLbrDecStereoGroups] = {}; // gain index of the last quarter
    uint8_t previousSpatial[kLbrDecStereoGroups] = {};
    bool spatial = false; // derived from channel 0 or 1
    bool lpcOn[3] = {};   // prediction of subbands 0..2 this sub-frame
};

struct LbrDecResidualBand {
    uint8_t type = 0;                   // quantisation type of the sequence position with this index
    uint8_t midSide = 0;                // bit n: sub-frames 2n and 2n + 1 are mid/side
    uint8_t swap = 0;                   // bit n: the pair's channels are swapped
    uint8_t joint = 0;                  // both channels coded above the stereo limit
    uint8_t position = kLbrDecNotCoded; // sequence position of the subband
};

struct LbrDecResidualPair {
    LbrDecResidualBand band[kLbrDecResidualSubbands];
    bool partialStereo = false;
    bool grid1Present = false; // the pair's 0x30 chunk is in the frame
};

struct LbrDecResidual {
    LbrDecResidualChannel channel[kLbrDecResidualChannels];
    LbrDecResidualPair pair[kLbrDecResidualPairs];    // by first channel / 2
    const LbrChunk* chunk[4][kLbrDecChunkPairs] = {}; // [kind 0x30, 0x40, 0x50, 0x60][p]
    float amplitude[kLbrDecResidualSubbands] = {};    // noise amplitude by subband
    int16_t seed = 0;                                 // noise generator state
};

// Set-up: noise amplitudes for `scale`, every previous stereo and spatial index 16.
void lbrdec_InitializeResidual(LbrDecInstance& instance, float scale);
// Noise amplitudes: scale x (0, 0, 0.19625, 0.3925, 0.58875, then 0.785).
void lbrdec_SetResidualRandomAmplitude(LbrDecInstance& instance, float scale);

// The frame pass (sub-frame 0).
void lbrdec_DecodeResidual(LbrDecInstance& instance);
// Scale factors of 8 positions, interpolated between coded points; nothing with fewer than 20 bits.
void lbrdec_ReadResidualScalefactors(int16_t out[8], LbrBitCursor& cursor, LbrReadStatus& read);
// Grid 1 of pair (c, d): part 0 (first scale factors, grid-3 averages, partial-stereo and, for the
// first pair, spatial grids) or part 1 (the second channel's values above the stereo limit).
void lbrdec_GetGrid1(LbrDecInstance& instance, LbrBitCursor& cursor, int part, int c, int d);
// Bands from .. to - 1 of grid 2 (part 0, or part 1: the second channel above the stereo limit).
void lbrdec_GetGrid2(LbrDecInstance& instance, LbrBitCursor& cursor, int from, int to, int part, int c,
                     int d);
// Entry g of grid 3 of channel ch.
void lbrdec_GetGrid3(LbrDecInstance& instance, LbrBitCursor& cursor, int ch, int g, int part);
// Sequence positions from .. to - 1: their subbands, masks, grid 3, and one saved cursor per
// (channel, subband, quarter) with the quarter's bits skipped.
void lbrdec_PrepareTimeSamples(LbrDecInstance& instance, LbrBitCursor& cursor, int from, int to, int part,
                               uint8_t* map, int c, int d);
void lbrdec_CompileResidualScalefactors(LbrDecInstance& instance, int c, int d);
void lbrdec_ReplaceSubframeSampleStreams(LbrDecInstance& instance);

// The sub-frame pass of pair (c, d) (d = c for a single channel) into instance.residual.
void lbrdec_DecodeResidualSubFrame(LbrDecInstance& instance, int c, int d);
void lbrdec_ScaleTimeSamples(LbrDecInstance& instance, float* x, int ch, int sb);
void lbrdec_DeMatrixing(LbrDecInstance& instance, int sb, int c, int d);
void lbrdec_ProcessResidualPartialStereo(LbrDecInstance& instance, int c, int d);
// Channel ch (>= 2) from channel `which` (0 or 1) when `flag` is set; the gain index carries on.
void lbrdec_ProcessSpatial(LbrDecInstance& instance, int which, int ch, bool flag);

// The noise generator: one step, the sample of subband sb.
float lbrdec_GetRandomSample(LbrDecInstance& instance, int sb);
// 8 noise samples of subband sb of channel ch, shaped by the envelope above subband 9.
void lbrdec_SetRandomSamples(LbrDecInstance& instance, float* x, int ch, int sb);
