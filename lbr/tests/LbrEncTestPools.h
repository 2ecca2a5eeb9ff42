// Helpers of the encoder's chunk-writer tests: a pool's entries as the bytes the frame writer
// would put in its chunk, and a reader of one channel's 128 sample indices written from the field
// list.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lbr/internal/LbrBitStream.h"
#include "lbr/internal/LbrHuffman.h"
#include "lbr/tests/LbrDecTestFrames.h"

namespace lbrenc_test {

// The pool written through the bit writer, with 64 spare zero bytes after it.
inline std::vector<uint8_t> poolBytes(const LbrChunkPool& pool) {
    std::vector<uint8_t> bytes(pool.bits / 8 + 64, 0);
    LbrBitCursor w = lbr_OpenWriter(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(lbrenc_PoolToStream(lbrdectest::codeTrees(), pool, 0, pool.count, w), 0);
    lbr_FlushBitStream(w);
    return bytes;
}

// One channel's 128 sample indices of a type (1..5; none for type 0) after its coding flag: type
// 1 a bit each; type 2 with the flag a prefix code each (0: index 1, 10: 0, 11: 2), without it
// five base-3 digits in 8 bits; type 3 three base-5 digits in 7 bits; type 4 a symbol each; type 5
// four bits each. Digits past the 128th must be 0.
inline std::vector<int> readSamples(LbrBitCursor& r, int type, int flag) {
    std::vector<int> out;
    while (int(out.size()) < 128) {
        switch (type) {
        case 1:
            out.push_back(int(lbr_GetBitStreamValue(r, 1)));
            break;
        case 2:
            if (flag != 0) {
                out.push_back(lbr_GetBitStreamValue(r, 1) == 0 ? 1
                                                               : (lbr_GetBitStreamValue(r, 1) == 0 ? 0 : 2));
            } else {
                int v = int(lbr_GetBitStreamValue(r, 8));
                const int d[5] = {v / 81, v / 27 % 3, v / 9 % 3, v / 3 % 3, v % 3};
                out.insert(out.end(), d, d + 5);
            }
            break;
        case 3: {
            int v = int(lbr_GetBitStreamValue(r, 7));
            const int d[3] = {v / 25, v / 5 % 5, v % 5};
            out.insert(out.end(), d, d + 3);
            break;
        }
        case 4:
            out.push_back(int(lbrdec_GetHuffmanCodeRQ30(r)));
            break;
        case 5:
            out.push_back(int(lbr_GetBitStreamValue(r, 4)));
            break;
        default:
            return out;
        }
    }
    for (size_t t = 128; t < out.size(); ++t)
        EXPECT_EQ(out[t], 0) << "samples past the 128th count as 0";
    out.resize(128);
    return out;
}

} // namespace lbrenc_test
