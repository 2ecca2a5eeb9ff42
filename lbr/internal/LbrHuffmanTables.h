// The 17 Huffman node tables of the low-bit-rate codec, shared by its encoder and decoder.
//
// Designed by lbr/tables/design_huffman.py (method, counts and their file format described there);
// regenerate with: python3 lbr/tables/design_huffman.py > lbr/LbrHuffmanTables.cpp
//
// Node-table format: byte 0 is the bucket flag (1: values go through buckets or are offset by one;
// symbol 0 is the escape, a rare value follows), byte 1 is 0, and from byte 2 on 2-byte nodes,
// node i at bytes 2i and 2i + 1, the root node 1. A node (0xFF, s) is a leaf for symbol s; any
// other (a, b) is an inner node whose bit-0 child is node i + a and bit-1 child node i + b.
// Trailing zero bytes pad a table to its size.
#pragma once

#include <cstdint>

constexpr int kLbrHuffmanTableCount = 17;

enum LbrHuffmanTableId {
    kLbrResidualAmplitude = 0,
    kLbrResidualAmplitudeDifference = 1,
    kLbrResidualApproximation = 2,
    kLbrTonalAmplitude = 3,
    kLbrTonalScalefactor = 4,
    kLbrTonalAmplitudeDifference = 5,
    kLbrTonalPhaseDifference = 6,
    kLbrResidualGrid3Average = 7,
    kLbrResidualQuantization30 = 8,
    kLbrTonalFrequencyDifference0 = 9, // 9 + tone group 0..4
    kLbrResidualGrid2Amplitude = 14,
    kLbrResidualGrid3Amplitude = 15,
    kLbrResidualStereoGrid = 16,
};

extern const uint8_t lbr_ResidualAmplitudeHuffmanTable[96];
extern const uint8_t lbr_ResidualAmplitudeDifferenceHuffmanTable[160];
extern const uint8_t lbr_ResidualApproximationHuffmanTable[48];
extern const uint8_t lbr_TonalAmplitudeHuffmanTable[128];
extern const uint8_t lbr_TonalScalefactorHuffmanTable[96];
extern const uint8_t lbr_TonalAmplitudeDifferenceHuffmanTable[28];
extern const uint8_t lbr_TonalPhaseDifferenceHuffmanTable[36];
extern const uint8_t lbr_ResidualGrid3AverageHuffmanTable[96];
extern const uint8_t lbr_ResidualQuantization30HuffmanTable[64];
extern const uint8_t lbr_TonalFrequencyDifferenceHuffmanTable0[96];
extern const uint8_t lbr_TonalFrequencyDifferenceHuffmanTable1[128];
extern const uint8_t lbr_TonalFrequencyDifferenceHuffmanTable2[128];
extern const uint8_t lbr_TonalFrequencyDifferenceHuffmanTable3[160];
extern const uint8_t lbr_TonalFrequencyDifferenceHuffmanTable4[160];
extern const uint8_t lbr_ResidualGrid2AmplitudeHuffmanTable[80];
extern const uint8_t lbr_ResidualGrid3AmplitudeHuffmanTable[64];
extern const uint8_t lbr_ResidualStereoGridHuffmanTable[96];

// The tables by id, and their sizes in bytes.
extern const uint8_t* const lbrenc_HuffmanTables[kLbrHuffmanTableCount];
extern const uint16_t lbrenc_HuffmanTableBytes[kLbrHuffmanTableCount];
