/*
 * Declares crc32(), which takes the byte count separately from the pointer.
 */
#pragma once

unsigned crc32(const unsigned char* bytes, int n);
