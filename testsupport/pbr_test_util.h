// Helpers shared by the peak-bit-rate buffer tests: filling a buffer with frame records.
#pragma once

#include <cstddef>
#include <vector>

#include "streamformat/PBRBuffer.h"

namespace pbrtest {

// The duration of one frame of 1024 samples at 48 kHz, in seconds.
const double kDur = 1024.0 / 48000.0;

// Appends one record a frame (frames numbered from 0) with the given bits and duration.
inline void Fill(CPBRBuffer& b, const std::vector<int>& bits, double dur = kDur) {
    for (size_t i = 0; i < bits.size(); i++) {
        CPBRData r(bits[i], dur);
        r.nFrame = (int)i;
        b.AddPBRData(r);
    }
    b.rFrameDuration = dur;
}

} // namespace pbrtest
