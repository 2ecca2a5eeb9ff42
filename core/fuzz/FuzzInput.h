// The fuzz targets' reading of their input: bytes as big-endian 32-bit words (the last one
// zero-padded) with a guard word after them, which a target checks after the decode; and the
// split of a core frame with one extension component: a mode byte, two bytes giving the core
// frame's byte count (big-endian), the core frame, the component.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/FrameBuffer.h"

namespace fuzzinput {

inline std::vector<uint32_t> Words(const uint8_t* data, size_t size, uint32_t guard) {
    std::vector<uint32_t> words = WordsOfBytes({data, size}, 1);
    words.back() = guard;
    return words;
}

constexpr uint32_t kGuard = 0xA5A5A5A5u;

struct CoreAndComponent {
    uint8_t modes = 0;
    std::vector<uint32_t> core, component; // each with the guard word after it
    bool GuardsIntact() const { return core.back() == kGuard && component.back() == kGuard; }
};

// False for an input too short to hold the mode byte and the byte count.
inline bool SplitCoreAndComponent(const uint8_t* data, size_t size, CoreAndComponent& out) {
    if (size < 4) return false;
    out.modes = data[0];
    const size_t coreBytes = std::min<size_t>(size - 3, size_t(data[1]) << 8 | data[2]);
    out.core = Words(data + 3, coreBytes, kGuard);
    out.component = Words(data + 3 + coreBytes, size - 3 - coreBytes, kGuard);
    return true;
}

} // namespace fuzzinput
