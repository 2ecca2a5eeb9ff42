// The low-bit-rate decoder library: its parameter record, its instance and the set-up calls.
//
// A C-style library: every call returns a 16-bit status (0 success, negative below). The caller
// owns the instance through LBRDEC_Allocate / LBRDEC_Free; the instance owns nothing but its FFT
// tables, and holds every per-channel array at the most channels Initialize admits (8 plus the
// embedded stereo pair). Frames are read in place through frame descriptors; nothing the frame
// says is used as an index before it is checked against the size it indexes.
#pragma once

#include <cstdint>

#include "lbr/internal/LbrDecLfe.h"
#include "lbr/internal/LbrDecLpc.h"
#include "lbr/internal/LbrDecResidual.h"
#include "lbr/internal/LbrDecSynthesis.h"
#include "lbr/internal/LbrDecTonal.h"
#include "lbr/internal/LbrFft.h"
#include "lbr/LbrFrame.h"
#include "lbr/internal/LbrHuffman.h"
#include "lbr/internal/LbrParameters.h"

extern const char gpLBRDEClibString[]; // "LBRDEC version 3.01.02.07"

// Statuses.
constexpr int16_t kLbrDecOk = 0;
constexpr int16_t kLbrDecBadBitRate = -1;
constexpr int16_t kLbrDecBadChannels = -2;
constexpr int16_t kLbrDecBadSampleRate = -3;
constexpr int16_t kLbrDecBadVersion = -4;      // also an unsupported rate ratio
constexpr int16_t kLbrDecBadDataLength = -5;   // frame larger than nMaxFrameBytes
constexpr int16_t kLbrDecOutOfMemory = -6;     // also a frame descriptor without bytes
constexpr int16_t kLbrDecBadFrameSamples = -7; // never produced
constexpr int16_t kLbrDecUnknownChunk = -8;    // parse only; never leaves the library
constexpr int16_t kLbrDecChecksumFailed = -10;
constexpr int16_t kLbrDecOutOfRange = -11; // data out of range in strict mode

// Option bits of LbrDecParams::nOptions.
constexpr uint32_t kLbrDecOpt24Bit = 0x100;      // 3 bytes a sample, else 2
constexpr uint32_t kLbrDecOptLfe = 0x200;        // the stream has an LFE channel
constexpr uint32_t kLbrDecOptRatioMask = 0x1C00; // output rate / coded rate
constexpr uint32_t kLbrDecRatio1 = 0x1400;       // (0 reads as this)
constexpr uint32_t kLbrDecRatio3Over2 = 0x400;   // refused by Initialize
constexpr uint32_t kLbrDecRatio2 = 0x800;
constexpr uint32_t kLbrDecRatio3 = 0xC00; // refused by Initialize
constexpr uint32_t kLbrDecRatio4 = 0x1000;
constexpr uint32_t kLbrDecRatio8 = 0x1800;
constexpr uint32_t kLbrDecOptEmbeddedPair = 0x2000;    // two extra coded channels: a stereo pair
constexpr uint32_t kLbrDecOptStrict = 0x4000;          // out-of-range data reports -11
constexpr uint32_t kLbrDecOptChecksumStrict = 0x8000;  // a checksum failure ends the frame
constexpr uint32_t kLbrDecOptNonInterleaved = 0x10000; // one output buffer per channel
constexpr uint32_t kLbrDecOptStereoOnly = 0x20000;     // only the embedded pair, or channels 0-1

constexpr int kLbrDecMaxChannels = 10;  // 8 stream channels plus the embedded pair
constexpr int kLbrDecMaxSubbands = 128; // residual subbands at class 4
constexpr int kLbrDecSubFrames = 16;
constexpr int kLbrDecMaxSubFrameSamples = 2 * kLbrDecMaxLines; // two halves of Mr samples

struct LbrDecParams {
    uint16_t nVersion = 0;       // in: bit-stream version; high byte 8
    uint16_t nChannels = 0;      // in: stream channels with the LFE; out: channels output
    uint32_t nSampleRate = 0;    // in: output rate, Hz
    uint32_t nBitRate = 0;       // in: stream bit rate, bit/s
    uint32_t nFrameBitRate = 0;  // in: bit rate that sets the frame size; 0 = nBitRate
    uint32_t nMaxFrameBytes = 0; // out: largest compressed frame, bytes (even)
    uint32_t nOutFrameBytes = 0; // out: PCM bytes of one frame over all output channels
    uint32_t nOptions = 0;       // in: kLbrDecOpt* bits
};

// A frame, an output buffer or a user-data buffer.
struct LbrDecBuffer {
    uint32_t count = 0; // bytes
    uint8_t* bytes = nullptr;
};

// Chunk references filed by the frame parse.
struct LbrDecChunks {
    LbrFrameChunks table;                    // the frame's chunk table
    int tonalCount = 0;                      // 0..88
    const LbrChunk* tonal[kLbrMaxSubChunks]; // into `table`
    int residualCount = 0;                   // 0..88
    const LbrChunk* residual[kLbrMaxSubChunks];
    const LbrChunk* lfe = nullptr;
    const LbrChunk* tonalScaleFactors = nullptr;
    const LbrChunk* embeddedLevels = nullptr;
    bool userDataFirst = false; // the frame's first sub-chunk carried user data
};

// Embedded-level maps: bit ((channel * nSub + subband) * 4 + j) of map A marks quarter j of a
// subband whose residual is replaced from the embedded pair, map B which of the two.
constexpr int kLbrDecEmbedBits = kLbrDecMaxChannels * kLbrDecMaxSubbands * 4;
struct LbrDecEmbedLevels {
    uint8_t replace[kLbrDecEmbedBits / 8];
    uint8_t which[kLbrDecEmbedBits / 8];
};

// Limiter settings and state, in single precision.
struct LbrDecLimiter {
    float gain = 0;        // gain offset g: -0.292 .. 0
    float step = 0;        // reduction per sample while counting
    float count = 0;       // samples left to reduce
    float recovery = 0;    // per-sample recovery: 0.011449993 / N
    float hold = 0;        // 70.0
    float largestStep = 0; // 0.013486572
    float threshold = 0;   // 30934.99 (x 256 for 24-bit output)
    float largestReduction = 0;
};

struct LbrDecInstance {
    // Residual subband samples of the sub-frame, [coded channel][subband][8]: the synthesis input.
    float residual[kLbrDecMaxChannels][kLbrDecMaxSubbands][8];
    // Decoded-channel samples of the sub-frame: coded channels, then the LFE.
    float samples[kLbrDecMaxChannels][kLbrDecMaxSubFrameSamples];
    // The frame being decoded.
    const uint8_t* frame = nullptr;
    uint32_t frameBytes = 0;
    uint32_t maxFrameBytes = 0;         // even
    uint32_t codedRate = 0;             // Hz
    bool frameBitRateFromFrame = false; // nFrameBitRate was 0: worked out per frame
    uint32_t bitRate = 0;               // effective bit rate, bit/s
    int frameClass = 0;                 // 0..4
    LbrStreamParameters parameters;     // class, quality and the residual's band limits
    // Channel counts.
    int streamCh = 0;    // stream channels with the LFE (+2 with the embedded pair)
    int outCh = 0;       // channels decoded and output
    int codedCh = 0;     // outCh without the LFE
    int codedChEven = 0; // codedCh rounded up to even
    int mainCh = 0;      // streamCh without the LFE
    bool stereoOnly = false;
    bool skipEmbedded = false; // the embedded pair is coded but not decoded
    bool lfeDecoded = false;
    // Sizes.
    int subFrame = 0;  // 0..15
    int countdown = 0; // 16 .. 0: sub-frames since initialisation
    int ratio = 1;     // output rate / coded rate: 1, 2, 4 or 8
    uint32_t ratioCode = kLbrDecRatio1;
    int frameSamples = 0;    // N = 1024 * 2^class * ratio
    int subFrameSamples = 0; // N / 16
    int subbands = 0;        // residual subbands: 8 * 2^class
    int lines = 0;           // spectrum lines of the synthesis: 4 * subbands * ratio
    int filterBankOrder = 0; // class + log2 ratio
    bool output24Bit = false;
    bool nonInterleaved = false;
    // Chunks of the current frame.
    LbrDecChunks chunks;
    // Residual noise.
    uint16_t frameSeed = 1;
    float randomScale = 1.0f;
    // Embedded levels, limiter, flags.
    LbrDecEmbedLevels embed;
    LbrDecLimiter limiter;
    LbrDecLfe lfe;                // set up when the LFE is decoded
    LbrDecLpc lpc;                // prediction sets and histories of the lowest subbands
    LbrDecResidual residualState; // grids, saved cursors and pair records of the residual
    LbrDecFilterBank bank;        // synthesis state of every coded channel
    LbrDecTonal tonal;            // wave store and slots
    LbrReadStatus read;           // strict mode and its error flag
    bool checksumStrict = false;
    LbrFftTables fft;
};

int16_t LBRDEC_Allocate(LbrDecInstance** instance);
int16_t LBRDEC_Free(LbrDecInstance** instance);
// Checks the parameters and sets the instance up: 0, or -1 .. -4 (nothing is built then; -4 also
// for an output ratio whose synthesis would need more lines than the long window has), -6.
// Rewrites nChannels, nMaxFrameBytes and nOutFrameBytes.
int16_t LBRDEC_Initialize(LbrDecInstance* instance, LbrDecParams* params);
// Asks for output at `rate` before Initialize: 0, or -3 for a rate no ratio reaches.
int16_t LBRDEC_ChangeSampleRate(LbrDecParams* params, uint32_t rate);
// Sets frame->count to the frame's size from its first bytes (frame->count bytes readable):
// 0, -5 (not a frame, or larger than nMaxFrameBytes) or -6 (no bytes).
int16_t LBRDEC_ReadActualFrameSize(const LbrDecInstance* instance, LbrDecBuffer* frame);

// Decodes the next sub-frame of `frame` (parsing it first at sub-frame 0) into `outputs`: one
// descriptor for all channels interleaved, or one per output channel with the non-interleaved
// option; writes never pass a descriptor's count. `userData` (may be null) receives the bytes of a
// user-data chunk that opens the frame. 0; -10 (checksum failure, decoding went on); -11 (strict
// mode and data out of range); -5 (bytes that are not a frame); -6 (no frame bytes or outputs);
// with the checksum-strict option -10 ends the frame at once.
int16_t LBRDEC_DecodeSubFrame(LbrDecInstance* instance, const LbrDecBuffer* frame, LbrDecBuffer* outputs,
                              LbrDecBuffer* userData);
// All 16 sub-frames of a frame into `outputs` (nOutFrameBytes in all; the caller's descriptors are
// left as they were). The first status other than 0, -10 and -11 ends it; else -11 in strict mode
// with an error, else -10 when any sub-frame reported it, else 0.
int16_t LBRDEC_DecodeFrame(LbrDecInstance* instance, const LbrDecBuffer* frame, LbrDecBuffer* outputs,
                           LbrDecBuffer* userData);

// Scale of the residual noise for a bit rate shared by `channels` channels; 1.0 for no channels.
float lbrdec_GetRandomScale(uint32_t bitRate, int channels);

// The decoded-channel buffer of each output channel, in output order: order[o] is the index of
// the buffer (coded channels 0 .. codedCh - 1, the LFE at codedCh) that output o takes.
void lbrdec_OutputOrder(const LbrDecInstance& instance, int order[kLbrDecMaxChannels]);
