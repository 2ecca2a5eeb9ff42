// Helpers of the encoder's chunk-writer tests: a pool's entries as the bytes the frame writer
// would put in its chunk.
#ifndef KTL_LBR_TESTS_LBRENCTESTPOOLS_H
#define KTL_LBR_TESTS_LBRENCTESTPOOLS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lbr/LbrBitStream.h"
#include "lbr/LbrHuffman.h"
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

}  // namespace lbrenc_test

#endif
