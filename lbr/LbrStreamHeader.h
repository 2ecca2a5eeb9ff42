// The low-bit-rate stream header written in front of every frame, as one field list that packing
// and unpacking both walk.
//
// Full form (header type 2), 16 bytes, every multi-byte field little-endian: sync 0x2119800A,
// header type, sample-rate index, speaker-activity mask, bit-stream version, flags, the two
// bit rates' bits 16-19 (A in the low nibble), bits 0-15 of bit rate A, bits 0-15 of bit rate B.
// Short form (header type 1): sync and type only, 5 bytes.
#pragma once

#include <cstdint>

constexpr uint32_t kLbrSync = 0x2119800A;
constexpr uint32_t kLbrHeaderTypeShort = 1; // sync and type only
constexpr uint32_t kLbrHeaderTypeFull = 2;  // every field
constexpr uint32_t kLbrShortHeaderBytes = 5;
constexpr uint32_t kLbrFullHeaderBytes = 16;

// Flags byte.
constexpr uint32_t kLbrFlag24BitInput = 0x01;
constexpr uint32_t kLbrFlagLfePresent = 0x02;
constexpr uint32_t kLbrFlagRateReductionMask = 0x1C; // bits 2-4: the rate-reduction code
constexpr uint32_t kLbrFlagRateInput = 0x14;         // coded at the input rate
constexpr uint32_t kLbrFlagRateHalf = 0x08;
constexpr uint32_t kLbrFlagRateTwoThirds = 0x04;
constexpr uint32_t kLbrFlagRateOneThird = 0x0C;
constexpr uint32_t kLbrFlagEmbeddedStereo = 0x20;

// Sample rates by the header's index.
extern const uint32_t lbr_SampleRates[16];
// The index of a rate in lbr_SampleRates, or -1 when it has none.
int lbr_SampleRateIndex(uint32_t rate);

struct LbrStreamHeader {
    uint32_t sync = kLbrSync;
    uint32_t headerType = kLbrHeaderTypeFull; // 1 or 2
    uint32_t rateIndex = 0;                   // index of the input rate in lbr_SampleRates: 0..15
    uint32_t speakerMask = 0;                 // speaker-activity mask of the coded channels, 16 bits
    uint32_t version = 0x800;                 // bit-stream version
    uint32_t flags = 0;                       // kLbrFlag* bits, 8 bits
    uint32_t bitRateA = 0;                    // bits per second, 20 bits
    uint32_t bitRateB = 0;                    // bits per second, 20 bits
};

// Packs the header (in its form by headerType) into out[0 .. capacity - 1]. Returns the bytes
// written (5 or 16), or 0 for an unknown header type or too small a buffer. Field values are cut
// to their widths.
uint32_t lbr_PackStreamHeader(const LbrStreamHeader& header, uint8_t* out, uint32_t capacity);

// Unpacks a header from the `available` bytes at `in`. Returns the header's bytes (5 or 16), or 0
// when the bytes hold no header: too few, a wrong sync or an unknown header type.
uint32_t lbr_UnpackStreamHeader(const uint8_t* in, uint32_t available, LbrStreamHeader& header);
