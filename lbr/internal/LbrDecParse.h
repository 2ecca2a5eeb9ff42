// The low-bit-rate decoder's frame parse and embedded-level maps.
//
// lbrdec_ParseFrame splits the instance's current frame (LbrDecInstance::frame, frameBytes) into
// its chunks and files a reference to each under its kind; every reference points into the
// frame, and every payload length is bounded by the frame chunk (the common chunk-table reader
// cuts a sub-chunk that would reach past it to the bytes that remain).
#pragma once

#include <cstdint>

#include "lbr/LbrDec.h"

// Sub-chunk ids the decoder reads.
constexpr uint8_t kLbrDecChunkUserData = 0x01;
constexpr uint8_t kLbrDecChunkLfe = 0x0A;
constexpr uint8_t kLbrDecChunkEmbeddedLevels = 0x0B;
constexpr uint8_t kLbrDecChunkTonalScaleFactors = 0x0E;
constexpr uint8_t kLbrDecChunkTonalFirst = 0x10; // .. 0x1B
constexpr uint8_t kLbrDecChunkTonalLast = 0x1B;
constexpr uint8_t kLbrDecChunkResidualFirst = 0x30; // .. 0x6F
constexpr uint8_t kLbrDecChunkResidualLast = 0x6F;

// Parses the current frame. With nFrameBitRate 0 the effective bit rate and the random scale are
// worked out from the frame's size first. The frame seed becomes the frame's byte sum. When
// `userData` has a buffer and the frame opens with a user-data chunk, up to userData->count of
// its bytes are copied and the count set to their number; otherwise the count is set to 0.
// Returns 0; -8 when a sub-chunk id is unknown (the frame is still filed); -10 when the checksum
// fails, whether or not an unknown sub-chunk is present (at the first unknown sub-chunk when
// checksum-strict); -5 for bytes that do not begin a frame.
int16_t lbrdec_ParseFrame(LbrDecInstance& instance, LbrDecBuffer* userData);

// Fills the embedded-level maps from the frame's embedded-level chunk, when it has one: a first
// and a last subband (7 bits each; a first above the subband count reads as 0, a last below the
// first or above the count as the first, both flagging strict-mode errors), then for every
// (coded channel, subband in first .. last - 1, quarter) a replace bit and, after a 1, a which bit.
void lbrdec_ReadEmbedLevels(LbrDecInstance& instance);

// Bit `index` of an embedded-level map.
bool lbrdec_EmbedBit(const uint8_t* map, int index);
