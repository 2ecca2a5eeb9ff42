#include "lbr/LBRENC_ResidualChunks.h"

#include <algorithm>

#include "lbr/LbrHuffmanTables.h"
#include "lbr/LbrTables.h"

namespace {

bool room(const LbrChunkPool& pool, int budget, int margin) { return pool.bits <= budget - margin; }

int symbol(const LbrHuffmanTree* trees, LbrChunkPool& pool, int table, int value) {
  return lbrenc_HuffmanToPool(trees, static_cast<uint32_t>(value), table, kLbrDirect, pool);
}

// v[i] for a < i < e lie on the line from v[a] to v[e] (steps truncated toward zero).
bool onLine(const int8_t* v, int a, int e) {
  for (int i = a + 1; i < e; ++i) {
    if (v[i] != (v[e] - v[a]) * (i - a) / (e - a) + v[a]) return false;
  }
  return true;
}

int zigzag(int d) { return d >= 0 ? 2 * d : -2 * d - 1; }

int smallestCode(const int16_t (*codes)[4], int first, int subbands) {
  int m = 15;
  for (int j = first; j < subbands; j += 4) {
    for (int q = 0; q < 4; ++q) m = std::min<int>(m, codes[j][q]);
  }
  return m;
}

// The 4-bit minimum, then per group start the quarter codes less it, of one channel; or of a pair
// (both minima, then per group the first channel's and the second's quarters).
int dropCodes(const LbrHuffmanTree* trees, LbrChunkPool& pool, int budget, const int16_t (*a)[4],
              const int16_t (*b)[4], int first, int subbands) {
  const int ma = smallestCode(a, first, subbands);
  const int mb = b != nullptr ? smallestCode(b, first, subbands) : 0;
  int status = 0;
  if (room(pool, budget, kLbrEncSymbolMargin)) status |= lbrenc_FixedToPool(static_cast<uint32_t>(ma), 4, pool);
  if (b != nullptr && room(pool, budget, kLbrEncSymbolMargin)) {
    status |= lbrenc_FixedToPool(static_cast<uint32_t>(mb), 4, pool);
  }
  for (int j = first; j < subbands; j += 4) {
    for (int e = 0; e < (b != nullptr ? 2 : 1); ++e) {
      const int16_t (*codes)[4] = e == 0 ? a : b;
      const int m = e == 0 ? ma : mb;
      for (int q = 0; q < 4; ++q) {
        if (room(pool, budget, kLbrEncSymbolMargin)) status |= symbol(trees, pool, kLbrResidualStereoGrid, codes[j][q] - m);
      }
    }
  }
  return status != 0 ? -13 : 0;
}

}  // namespace

int lbrenc_SaveAmplitude(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const int8_t* values, int budget,
                         LbrChunkPool& pool) {
  if (!room(pool, budget, kLbrEncSymbolMargin)) return 0;
  if (symbol(trees, pool, kLbrResidualAmplitude, values[0]) != 0) return -13;
  int a = 0;
  int previous = values[0];
  while (a < 7) {
    int e = a + 1;
    while (e < 7 && onLine(values, a, e + 1)) ++e;
    if (!room(pool, budget, kLbrEncSymbolMargin)) return 0;
    if (symbol(trees, pool, kLbrResidualApproximation, e - a - 1) != 0) return -13;
    if (!room(pool, budget, kLbrEncSymbolMargin)) return 0;
    if (symbol(trees, pool, kLbrResidualAmplitudeDifference, zigzag(previous - values[e])) != 0) return -13;
    previous = values[e];
    a = e;
  }
  return 0;
}

int lbrenc_DropGrid1(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const LbrEncResidual& residual,
                     const LbrEncGrids& grids, LbrChunkPool& pool, int budget, bool secondPass, int firstChannel,
                     int endChannel) {
  const int nsub = residual.subbands, limit = residual.stereoLimit;
  const int bands = lbr_ScalefactorToGrid1[nsub - 1] + 1;
  const int c = firstChannel;
  const bool pair = endChannel - firstChannel >= 2;
  const int d = c + 1;
  if (secondPass) {
    if (!pair) return 0;
    for (int b = 2; b < bands; ++b) {
      if (lbr_Grid1ToLowRes[b] >= limit && lbrenc_SaveAmplitude(trees, grids.grid1[d][b], budget, pool) != 0) return -13;
    }
    for (int j = std::max(4, limit); j < nsub; ++j) {
      if (room(pool, budget, kLbrEncSymbolMargin) &&
          symbol(trees, pool, kLbrResidualGrid3Average, grids.grid3Average[d][j - 4] + 16) != 0) {
        return -13;
      }
    }
    return 0;
  }
  // Envelopes from band 2.
  for (int b = 2; b < bands; ++b) {
    if (lbrenc_SaveAmplitude(trees, grids.grid1[c][b], budget, pool) != 0) return -13;
    if (pair && lbr_Grid1ToLowRes[b] < limit && lbrenc_SaveAmplitude(trees, grids.grid1[d][b], budget, pool) != 0) {
      return -13;
    }
  }
  const int afterEnvelopes = pool.bits;
  // Grid-3 averages.
  for (int j = 4; j < nsub; ++j) {
    for (int e = 0; e < (pair && j < limit ? 2 : 1); ++e) {
      if (room(pool, budget, kLbrEncSymbolMargin) &&
          symbol(trees, pool, kLbrResidualGrid3Average, grids.grid3Average[c + e][j - 4] + 16) != 0) {
        return -13;
      }
    }
  }
  // Stereo codes of a pair, spatial codes of every later channel in pair 0.
  if (pair && dropCodes(trees, pool, budget, residual.stereoCodes[c], residual.stereoCodes[d], limit, nsub) != 0) {
    return -13;
  }
  if (c == 0 && residual.codedChannels > 2) {
    for (int ch = 2; ch < residual.codedChannels; ++ch) {
      if (dropCodes(trees, pool, budget, residual.spatialCodes[ch], nullptr, 0, nsub) != 0) return -13;
    }
  }
  // The reader needs 20 bits after the envelopes before it reads the averages and codes.
  for (int missing = kLbrEncGrid1Fill - (pool.bits - afterEnvelopes); missing > 0; missing -= 16) {
    if (lbrenc_FixedToPool(0, std::min(missing, 16), pool) != 0) return -13;
  }
  return 0;
}

int lbrenc_GetGrid1BitsUsed(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const LbrEncResidual& residual,
                            const LbrEncGrids& grids, LbrChunkPool* pools, int budget) {
  int total = 0;
  for (int c = 0; c < residual.codedChannels; c += 2) {
    LbrChunkPool& pool = pools[c / 2];
    lbrenc_ClearPool(pool);
    const int status =
        lbrenc_DropGrid1(trees, residual, grids, pool, budget, false, c, std::min(c + 2, residual.codedChannels));
    total += (pool.bits + 7) / 8 * 8;
    lbrenc_ClearPool(pool);
    if (status != 0) return status;
  }
  return total;
}
