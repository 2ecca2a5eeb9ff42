// IEC 61937 bursts of the S/PDIF stream files: the 8-byte burst preamble, and the choice of the
// S/PDIF sample rate whose burst (two 16-bit samples per sample period, for the frame's
// duration) holds a frame.
//
// Frame durations are exact fractions, samples / rate, so that a burst size is the truncation
// of the exact product (a 512-sample frame at 48 kHz gives 2,048 bytes at 48,000 Hz, never
// 2,047). Nothing here prints or fails other than by its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Burst data type of a frame: 0, 1, 2 for frames of up to 512, 1,024, 2,048 samples at the
// family's base rate, 3 for the larger type whose preamble carries a frame-size code.
constexpr unsigned kIECPreambleBytes = 8;

// The preamble in stream order, before any word reversal: F8 72 4E 1F, Pc and Pd big-endian.
// Pc: type 0 -> 11, 1 -> 268, 2 -> 525, 3 -> 17 + the frame-size code, another type -> the frame
// size itself; Pd: the payload in bits (low 16 bits).
void KTL_IECPreamble(unsigned char (&out)[kIECPreambleBytes], unsigned payloadBytes, unsigned type,
                     unsigned frameSize);
// Frame-size code of type 3: 1,024 -> 256, 2,048 -> 512, 4,096 -> 768, 8,192 -> 1,024,
// 16,384 -> 1,280, any other size 0.
unsigned KTL_IECFrameSizeCode(unsigned frameSize);

// Frame duration as a fraction of a second.
struct KTLFrameDuration {
    uint64_t samples = 0; // samples per frame (or clock periods)
    uint64_t rate = 0;    // per second
    bool Valid() const { return samples != 0 && rate != 0; }
    double Seconds() const { return Valid() ? double(samples) / double(rate) : 0.0; }
};

// The three S/PDIF rate families: 0 the 32 kHz, 1 the 44.1 kHz, 2 the 48 kHz family.
// The base of a sample rate (quartered from 192,000 Hz, halved above 96,000 Hz) and its family;
// -1 for a base in none of them.
int KTL_BurstFamily(unsigned sampleRate);
// The family's base rate: 32,000, 44,100 or 48,000 Hz (0 for another family).
unsigned KTL_BurstBaseRate(int family);

// Bytes of a burst at S/PDIF rate s: d x s x 4, truncated (at most 4,294,967,295).
uint32_t KTL_BurstCapacity(const KTLFrameDuration& d, unsigned s);

enum KTLBurstChoice { KTL_BURST_OK = 0, KTL_BURST_NO_FAMILY = 1, KTL_BURST_TOO_LARGE = 2 };
// The lowest S/PDIF rate of the family of sampleRate whose burst holds `need` bytes: from
// 32,000, 64,000, 96,000, 192,000 (32 kHz family), 44,100, 88,200, 176,400 (44.1 kHz) or
// 48,000, 96,000, 192,000 (48 kHz), leaving out the last `dropLast` rates of the list.
KTLBurstChoice KTL_ChooseBurstRate(const KTLFrameDuration& d, unsigned sampleRate, uint32_t need,
                                   unsigned dropLast, unsigned& spdifRate, uint32_t& capacity);
// Frame-duration code: 0 .. 3 for a frame of at most 512, 1,024, 2,048, 4,096 samples at the
// family's base rate; -1 for a longer frame or an unknown family.
int KTL_BurstDurationCode(const KTLFrameDuration& d, int family);

// A frame of the 14-bit (CD mode) form: it starts 1F FF E8 00. Its bursts carry no preamble.
inline bool KTL_IsCDModeFrame(const uint8_t* p, size_t n) {
    return p != nullptr && n >= 4 && p[0] == 0x1F && p[1] == 0xFF && p[2] == 0xE8 && p[3] == 0x00;
}

// One burst of `burst` bytes as little-endian 16-bit samples: the frame's `bytes` bytes (in
// big-endian 16-bit words) after the preamble (already as samples; null: none), every word's
// bytes swapped, zeros to the end. The caller makes sure that preamble and frame fit.
void KTL_FillBurst(std::vector<uint8_t>& out, uint32_t burst, const uint8_t* frame, uint32_t bytes,
                   const uint8_t* preamble);
