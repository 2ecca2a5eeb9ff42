// Two MD5 digests advanced over the same bytes at once.
#pragma once

#include <md5.h>

#include <cstddef>
#include <cstdint>

namespace md5both {

// The same as MD5Update(&a, data, n) followed by MD5Update(&b, data, n). The two contexts may
// hold different numbers of pending bytes; their whole blocks are worked in one loop, so that
// the processor runs the two digests' chains of dependent steps side by side: the two take
// little more time than one.
void UpdateBoth(MD5_CTX& a, MD5_CTX& b, const uint8_t* data, size_t n);

// n blocks of 64 bytes at pa into the state sa and n blocks at pb into sb, as MD5Transform does
// for each block (the contexts' counts and pending bytes are the caller's).
void TransformBoth(uint32_t sa[4], const uint8_t* pa, uint32_t sb[4], const uint8_t* pb, size_t n);

} // namespace md5both
