// The low-bit-rate encoder library's interface: the caller's parameter record and its option
// flags, the coding-rate choice, the option word the frame coder runs by, the tonal shift of the
// analysis rate and the amplitude index of the x-law levels. Plain functions; nothing is
// allocated. Error codes: -1 bit rate, -2 channels, -3 sample rate, -9 rate reduction, -13
// pool or frame overflow.
#pragma once

#include <cstdint>

// Caller's option flags (LbrEncParams::flags).
constexpr uint32_t kLbrEncFlagSingleTonalChunk = 0x1;
constexpr uint32_t kLbrEncFlagToggleTonalScale = 0x4;
constexpr uint32_t kLbrEncFlag24Bit = 0x100;
constexpr uint32_t kLbrEncFlagLfe = 0x200;
constexpr uint32_t kLbrEncRateMask = 0x1C00; // rate reduction, bits 10-12
constexpr uint32_t kLbrEncRate_2_3 = 0x400;  // coding rate 2R/3
constexpr uint32_t kLbrEncRate_1_2 = 0x800;  // R/2
constexpr uint32_t kLbrEncRate_1_3 = 0xC00;  // R/3
constexpr uint32_t kLbrEncRate_1_4 = 0x1000; // R/4 (refused at set-up)
constexpr uint32_t kLbrEncRateFull = 0x1400; // R
constexpr uint32_t kLbrEncFlagEmbeddedStereo = 0x2000;
constexpr uint32_t kLbrEncFlagPlanar = 0x10000;

// Option word bits (from the flags by lbrenc_SetMode).
constexpr int32_t kLbrEncModeSeveralTonalChunks = 0x1; // one tonal chunk per frequency group
constexpr int32_t kLbrEncModeChecksum = 0x2;           // frame id 4 with checksum, else id 6
constexpr int32_t kLbrEncModeTonalScale = 0x10;        // tonal scale factors
constexpr int32_t kLbrEncModeLfe = 0x200;
constexpr int32_t kLbrEncMode24Bit = 0x400;
constexpr int32_t kLbrEncModeEmbeddedStereo = 0x800;
constexpr int32_t kLbrEncModePlanar = 0x1000;

struct LbrEncParams {
    int16_t version = 0;     // output: bit-stream version 0x800
    uint16_t channels = 0;   // input channels, LFE included: 1..8
    uint32_t sampleRate = 0; // input rate, Hz: 8000..192000
    uint32_t bitRateA = 0;   // bit rate of the frames, bit/s
    uint32_t bitRateB = 0;   // set to bitRateA at set-up
    uint32_t dataLength = 0; // output: input bytes per frame, all channels, at the input rate
    uint32_t frameSize = 0;  // output: compressed frame size, bytes (even)
    uint32_t flags = 0;      // kLbrEncFlag... and one rate reduction
};

// Chooses the coding rate for the band-limit ratio t (0: from the bit rate per coded channel,
// (48000 / R) (A / c) / 48000), ORs the rate-reduction bits into the flags and returns the rate:
// the input rate R, or R / 2 when t lies relatively closer to 1/2 or 1/3 than to 1 and 2/3. A
// record without coded channels or rate keeps the full rate.
uint32_t LBRENC_InitBandlimitThreshold(LbrEncParams* params, double ratio);

// The delay, in input samples, by which a decode lags the input beyond the four frames of
// look-ahead, for the record's rate reduction: the centre of the linear-phase low-pass that the
// reduction runs ahead of decimation (154 at half rate, 308 at a third), 0 at the input rate;
// -1 for the two-thirds reduction, which the decoder does not run.
int32_t LBRENC_GetResampleDelay(const LbrEncParams* params);

// The option word of the caller's flags.
int32_t lbrenc_SetMode(uint32_t flags);

// Tonal shift of the analysis rate for the coding rate: 2 from 100000 Hz, 1 from 50000 Hz, else 0.
// Stored into *shift and returned.
int32_t lbrenc_InitializeParameters(int32_t rate, int32_t* shift);

// Index of the x-law level (3 dB steps) of an amplitude: 0..4 below 1.414214 / 256, then two
// steps per octave. Amplitudes from 2^24 give indices beyond the 56 levels.
int32_t lbrenc_LinearToXLaw(float x);
