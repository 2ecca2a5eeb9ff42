// Stream parameters the low-bit-rate encoder and decoder derive identically from the coding rate,
// channel count and bit rate, the residual quantisation types of a channel pair, and the library's
// version numbers. Plain functions; nothing is allocated.
#pragma once

#include <cstdint>

constexpr uint32_t kLbrLibraryVersion = 0x301;   // common library version
constexpr uint32_t kLbrBitStreamVersion = 0x800; // written into the stream header

extern const char kLbrLibraryIdentification[]; // "LBR version 3.01.02.07"
extern const char kLbrEncoderIdentification[]; // "LBRENC version 3.01.02.07"

uint32_t LBR_GetLibraryVersion();
uint32_t LBR_GetBitStreamVersion();

// Residual profile (kHz), two entries per quality class 0..6: the stereo limit's frequency, then
// the grid-3 limit's.
extern const uint8_t lbr_ResidualProfile[14];

struct LbrStreamParameters {
    uint8_t frameClass = 0;  // frame-length class 0..4: 1024 << class samples per frame
    uint8_t quality = 0;     // quality class 0..6
    uint8_t grid3Limit = 0;  // first subband beyond the grid-3 range: 0..8 << class
    uint8_t stereoLimit = 0; // first subband beyond the stereo range: 0..8 << class
    uint8_t highLimit = 0;   // first subband above 14 kHz: 0..8 << class
};

// Derives the stream parameters from the coding rate (Hz), the coded channel count and the bit
// rate (bits per second). Returns 0, -3 for a rate that is not positive or -2 for a channel count
// below 1 (the record is then left alone).
int lbr_InitializeParameters(int32_t rate, int32_t channels, int32_t bitRate, LbrStreamParameters& out);

// Fills types[0 .. subbands - 1] with the quantisation types (1..5) of an 8-bit quantisation code
// (bits 6-7 and 3-5 shift the curve, bits 0-2 the pivot position the first eight are ordered
// around) at the coding rate. The reordering needs at least eight subbands and is skipped below.
void lbr_CalculateQuantization(uint8_t code, uint8_t* types, int subbands, int32_t rate);
