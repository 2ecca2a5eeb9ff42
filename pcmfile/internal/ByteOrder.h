// Byte order of the PCM file formats: little-endian (RIFF WAVE) and big-endian (AIFF, and the
// raw value writers of CStereo) values read from and written to byte arrays. The caller provides
// the bytes; nothing here checks a length.
#pragma once

#include <cstdint>

namespace pcmfile {

inline uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The n lowest bytes of v, least significant first (n <= 8).
inline void putLE(uint8_t* p, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The n lowest bytes of v, most significant first (n <= 8).
inline void putBE(uint8_t* p, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

} // namespace pcmfile
