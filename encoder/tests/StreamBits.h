// Readers of stream bytes for the encode tests: a big-endian 32-bit word, and fields read most
// significant bit first from any bit position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace streambits {

inline uint32_t BE32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

struct Bits {
    const std::vector<uint8_t>& b;
    size_t bit;
    uint32_t Get(unsigned n) {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i, ++bit)
            v = v << 1 | ((b[bit / 8] >> (7 - bit % 8)) & 1u);
        return v;
    }
};

} // namespace streambits
