// Sum/difference on the PCM, as a decoder undoes it after synthesis: the channel pairs a frame
// header announces and the butterfly (s, d) -> (s + d, s - d), wrapping in 32 bits and never
// limited (limiting follows later, or never with a lossless stream). Shared by the core frame
// decoder and the encoder's reconstruction, so that both undo exactly the same pairs.
#pragma once

#include <cstdint>

namespace coresumdiff {

// The first channel of each pair a decoder undoes, -1 where none: the front pair (channels 1 and
// 2 after a centre, AMODE 5, 7 and 9, else 0 and 1) with SUMF or in the sum/difference stereo
// arrangement (AMODE 3); the surround pair two channels after it with SUMS.
struct Pairs {
    int nFront = -1;
    int nSurround = -1;
};

inline Pairs PairsOf(int amode, int sumf, int sums) {
    const int front = amode == 5 || amode == 7 || amode == 9 ? 1 : 0;
    Pairs p;
    if (sumf == 1 || amode == 3) p.nFront = front;
    if (sums == 1) p.nSurround = front + 2;
    return p;
}

// n samples of x and y become their sum and difference.
inline void Undo(int32_t* x, int32_t* y, int n) {
    for (int i = 0; i < n; ++i) {
        const int32_t s = int32_t(uint32_t(x[i]) + uint32_t(y[i]));
        const int32_t d = int32_t(uint32_t(x[i]) - uint32_t(y[i]));
        x[i] = s;
        y[i] = d;
    }
}

} // namespace coresumdiff
