// CRC-32 of the authoring tools (polynomial 0x04C11DB7, most significant bit first), the CRC of
// the POSIX cksum utility. The three-argument form is the bare register update: no reflection,
// no final inversion, the caller picks the start value; data followed by its own CRC (start 0,
// written big-endian) gives 0, which is how the PBR database checks itself. The two-argument
// form feeds a length and complements; the pointer-and-length form is the whole cksum value.
// None of them fails; a null pointer counts as no bytes.
#pragma once

#include <cstdint>

// Feeds n bytes into crc: crc = (crc << 8) ^ table[(crc >> 24) ^ byte].
unsigned KTL_crc32(const unsigned char* p, unsigned n, unsigned crc);
// Feeds the bytes of n, least significant first, until the remaining value is 0; returns ~crc.
unsigned KTL_crc32(unsigned n, unsigned crc);
// The cksum checksum of n bytes: KTL_crc32(n, KTL_crc32(p, n, 0)).
unsigned KTL_crc32(const unsigned char* p, unsigned n);
