// Which sample rates and bit rates a low-bit-rate encode may use for its delivery target.
//
// Three targets have fixed tables (HD DVD, Blu-ray, broadcast); the internal test target passes
// everything. Rows exist for 0 to 6 channels; a channel count beyond six has no admitted rate.
// The check reads the record (channels, sample rate, bit rate A) and changes nothing; the reason
// of a refusal is appended to the caller's text, which the encoder writes to its log.
#pragma once

#include <cstdint>
#include <string>

#include "lbr/LBRENC.h"

// Delivery targets of a low-bit-rate encode.
constexpr int kLbrTargetHDDVD = 1;
constexpr int kLbrTargetBluRay = 2;
constexpr int kLbrTargetBroadcast = 3;
constexpr int kLbrTargetInternal = 999; // no rate check

constexpr int kLbrRateRows = 7; // channel counts 0 .. 6 (row 0 empty)

// Sample rates (Hz) and bit rates (bit/s) per target; spare places hold 0.
extern const uint32_t gHDDVDSampleRates[5];
extern const uint32_t gHDDVDBitRates[kLbrRateRows][5][5]; // [channels][rate index][place]
extern const uint32_t gBluRaySampleRates[1];
extern const uint32_t gBluRayBitRates[kLbrRateRows][6]; // [channels][place], at 48000 Hz
extern const uint32_t gBroadcastSampleRates[1];
extern const uint32_t gBroadcastBitRates[kLbrRateRows][8]; // [channels][place], at 48000 Hz

// 0 when the target admits the record's rates (always for the internal target); -5 for a sample
// rate outside the target's list; -6 for an unknown target, or a bit rate the target does not
// admit for the channel count and sample rate. The reason of a refusal is appended to `text`.
int ValidateRates(const LbrEncParams* params, int target, std::string& text);
