// Frame packing stage of the lossless encoder: the one description of the lossless frame.
//
// Every section (common header, channel-set headers, navigation table, band data) is written
// by one function over an LLBitWriter; a counting writer gives the section's size, a packing
// writer packs it, so sizes and packed bytes come from the same walk. PackLosslessFrame settles
// the frame-size field, packs the whole frame into the caller's word buffer and checks every
// section against the size it announced. It reports failures (a value that does not fit its
// field, a section of the wrong size, a full buffer) through its result and never throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lossless/LLObjEncEngine.h"

// Common-header values of one frame.
struct LLFrameHeader {
    unsigned numSets = 1;        // channel sets, 1..16
    unsigned segCount = 1;       // segments per frame, a power of two
    unsigned segLength = 512;    // samples per segment in one band, a power of two
    unsigned segSizeWidth = 16;  // S, 1..32
    unsigned bandCrcMode = 0;    // 0..3
    bool scalableLsb = false;    // band 0 carries LSB parts
    unsigned fixedLsb = 0;       // fixed LSB width (0: per-channel counts)
    unsigned chMaskWidth = 1;    // M, 1..32
    unsigned frameSizeWidth = 0; // W, 0..32
    uint64_t frameSize = 0;      // bytes of the whole frame
};

// The engines of one frame: sets[i][b] is set i's engine of band b (band 0 first).
using LLFrameEngines = std::vector<std::vector<CLLObjEncEngine*>>;

void PackCommonHeader(LLBitWriter& out, const LLFrameHeader& h);
// Bytes of the common header with a frame-size field of `width` bits (alignment, CRC included).
uint64_t GetCommonHeaderFsize(const LLFrameHeader& h, unsigned width);

void WriteChSetHeader(LLBitWriter& out, const std::vector<CLLObjEncEngine*>& bands, unsigned headerBytes,
                      const LLFrameHeader& h);
// Bytes of a set's whole channel-set header, every band's part, alignment and CRC included.
uint64_t GetObjectHeaderFsize(const std::vector<CLLObjEncEngine*>& bands, const LLFrameHeader& h);

void PackNavigationTable(LLBitWriter& out, const LLFrameEngines& sets, const LLFrameHeader& h);
uint64_t GetNaviFsize(const LLFrameEngines& sets, const LLFrameHeader& h);

// Bytes after the common header: channel-set headers, navigation table and band data.
uint64_t FrameBodyBytes(const LLFrameEngines& sets, const LLFrameHeader& h);

// The frame size and its field width for body bytes P: W is the smallest width with
// 2^W >= F, F the whole frame rounded up to 4 bytes. False when W would exceed 32.
bool SettleFrameSize(LLFrameHeader& h, uint64_t bodyBytes);

struct LLPackResult {
    bool ok = false;
    uint64_t bytes = 0;    // frame size, a multiple of 4
    uint64_t lsbBytes = 0; // LSB bytes of the frame, CRC words not included
    std::string error;     // why the frame failed
};

// Packs one frame whose engines have finished their segmentation into out (capacity in
// 32-bit words, big-endian when read as bytes). h carries every common-header value but the
// frame size, which is settled here.
LLPackResult PackLosslessFrame(const LLFrameEngines& sets, LLFrameHeader h, int* out, unsigned capacityWords);
