/*
 * Writes quantised residual data into bit pools, in pieces that stop quietly when a bit budget
 * runs out. Running out of room returns 0 with what was written so far, while -13 means the pool
 * or a code refused. For a pair the data comes in two passes: the first leaves out the second
 * channel at and above the stereo limit, and the second supplies it. lbrenc_DropHiGrids,
 * lbrenc_DropTimeSamples1 and lbrenc_DropTimeSamples2 continue one another by subband position and
 * share the writer's record of sent grid-3 rows, which the first of them clears. Two counting
 * functions run the same writers and clear the pool again.
 */
#include "lbr/internal/LBRENC_ResidualChunks.h"

#include <algorithm>

#include "lbr/internal/LbrHuffmanTables.h"
#include "lbr/internal/LbrTables.h"

namespace {

// True while at least margin bits remain: with a budget of 100 and a margin of 24 the pool may
// hold up to 76. A failed test leaves the pool as it is, so later tests with the same margin fail
// too.
bool room(const LbrChunkPool& pool, int budget, int margin) {
    return pool.bits <= budget - margin;
}

// The value is passed on as unsigned, so callers shift, fold or subtract a minimum from signed
// data first.
int symbol(const LbrHuffmanTree* trees, LbrChunkPool& pool, int table, int value) {
    return lbrenc_HuffmanToPool(trees, static_cast<uint32_t>(value), table, kLbrDirect, pool);
}

// v[i] for a < i < e lie on the line from v[a] to v[e] (steps truncated toward zero).
bool onLine(const int8_t* v, int a, int e) {
    for (int i = a + 1; i < e; ++i) {
        // Multiplying before dividing keeps the fraction: from 0 to 5 in three steps the points
        // must be 5 / 3 = 1 and 10 / 3 = 3.
        if (v[i] != (v[e] - v[a]) * (i - a) / (e - a) + v[a]) return false;
    }
    return true;
}

// n zero bits, 16 at a time.
int zeroBits(LbrChunkPool& pool, int n) {
    // A count of zero or less writes nothing, which lbrenc_DropGrid1 relies on. For 20 bits it
    // writes 16 and then 4.
    for (; n > 0; n -= 16) {
        if (lbrenc_FixedToPool(0, std::min(n, 16), pool) != 0) return -13;
    }
    return 0;
}

// Folds signed differences into codes with small sizes first: 0, -1, 1, -2 become 0, 1, 2, 3.
int zigzag(int d) {
    return d >= 0 ? 2 * d : -2 * d - 1;
}

int smallestCode(const int16_t (*codes)[4], int first, int subbands) {
    // Starting at 15 keeps the minimum within its 4-bit field although codes can reach 31, and is
    // also the result for an empty range.
    int m = 15;
    for (int j = first; j < subbands; j += 4) {
        for (int q = 0; q < 4; ++q)
            m = std::min<int>(m, codes[j][q]);
    }
    return m;
}

// The 4-bit minimum, then per group start the quarter codes less it, of one channel; or of a pair
// (both minima, then per group the first channel's and the second's quarters).
int dropCodes(const LbrHuffmanTree* trees, LbrChunkPool& pool, int budget, const int16_t (*a)[4],
              const int16_t (*b)[4], int first, int subbands) {
    // Taking off the minimum keeps the symbols small and non-negative: codes 6, 8, 7, 6 go out as
    // 6 and then 0, 2, 1, 0.
    const int ma = smallestCode(a, first, subbands);
    const int mb = b != nullptr ? smallestCode(b, first, subbands) : 0;
    int status = 0;
    if (room(pool, budget, kLbrEncSymbolMargin))
        status |= lbrenc_FixedToPool(static_cast<uint32_t>(ma), 4, pool);
    if (b != nullptr && room(pool, budget, kLbrEncSymbolMargin)) {
        status |= lbrenc_FixedToPool(static_cast<uint32_t>(mb), 4, pool);
    }
    for (int j = first; j < subbands; j += 4) {
        for (int e = 0; e < (b != nullptr ? 2 : 1); ++e) {
            const int16_t(*codes)[4] = e == 0 ? a : b;
            const int m = e == 0 ? ma : mb;
            for (int q = 0; q < 4; ++q) {
                if (room(pool, budget, kLbrEncSymbolMargin))
                    status |= symbol(trees, pool, kLbrResidualStereoGrid, codes[j][q] - m);
            }
        }
    }
    return status != 0 ? -13 : 0;
}

} // namespace

int lbrenc_PutResidualValues(const LbrHuffmanTree trees[kLbrHuffmanTableCount], int value, int& previous,
                             LbrChunkPool& pool) {
    // The difference is previous minus new, so a rise is negative: going from 10 to 12 gives -2
    // and the symbol 3. previous moves on only after a successful write.
    if (symbol(trees, pool, kLbrResidualAmplitudeDifference, zigzag(previous - value)) != 0) return -13;
    previous = value;
    return 0;
}

int lbrenc_SaveAmplitude(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const int8_t* values, int budget,
                         LbrChunkPool& pool) {
    if (!room(pool, budget, kLbrEncSymbolMargin)) return 0;
    // Sends eight values as straight lines: the first value whole, then per line its length less
    // one and the change to its end. For 0, 2, 4, 6, 6, 6, 6, 6 that is 0, then length 3 as 2 with
    // change symbol 11, then length 4 as 3 with change symbol 0.
    if (symbol(trees, pool, kLbrResidualAmplitude, values[0]) != 0) return -13;
    int a = 0;
    int previous = values[0];
    while (a < 7) {
        int e = a + 1;
        // Extends the line one point at a time and stops at the first end point that breaks it.
        while (e < 7 && onLine(values, a, e + 1))
            ++e;
        if (!room(pool, budget, kLbrEncSymbolMargin)) return 0;
        if (symbol(trees, pool, kLbrResidualApproximation, e - a - 1) != 0) return -13;
        if (!room(pool, budget, kLbrEncSymbolMargin)) return 0;
        if (lbrenc_PutResidualValues(trees, values[e], previous, pool) != 0) return -13;
        a = e;
    }
    return 0;
}

int lbrenc_DropGrid1(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const LbrEncResidual& residual,
                     const LbrEncGrids& grids, LbrChunkPool& pool, int budget, bool secondPass,
                     int firstChannel, int endChannel) {
    const int nsub = residual.subbands, limit = residual.stereoLimit;
    // The number of grid-1 bands in use, taken from the band of the last subband.
    const int bands = lbr_ScalefactorToGrid1[nsub - 1] + 1;
    const int c = firstChannel;
    const bool pair = endChannel - firstChannel >= 2;
    const int d = c + 1;
    // The second pass carries what the first left out for the second channel: envelopes of bands
    // at or above the stereo limit, and averages of those subbands. A single channel has nothing
    // left to send.
    if (secondPass) {
        if (!pair) return 0;
        for (int b = 2; b < bands; ++b) {
            if (lbr_Grid1ToLowRes[b] >= limit &&
                lbrenc_SaveAmplitude(trees, grids.grid1[d][b], budget, pool) != 0)
                return -13;
        }
        // Grid-3 rows start at subband 4, hence the lower bound and the index j - 4.
        for (int j = std::max(4, limit); j < nsub; ++j) {
            // Adding 16 makes signed averages usable as symbols: -3 goes out as 13.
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
        if (pair && lbr_Grid1ToLowRes[b] < limit &&
            lbrenc_SaveAmplitude(trees, grids.grid1[d][b], budget, pool) != 0) {
            return -13;
        }
    }
    const int afterEnvelopes = pool.bits;
    // Grid-3 averages.
    for (int j = 4; j < nsub; ++j) {
        // Below the stereo limit both channels send an average; from the limit on only the first
        // does, and the stereo codes describe the levels.
        for (int e = 0; e < (pair && j < limit ? 2 : 1); ++e) {
            if (room(pool, budget, kLbrEncSymbolMargin) &&
                symbol(trees, pool, kLbrResidualGrid3Average, grids.grid3Average[c + e][j - 4] + 16) != 0) {
                return -13;
            }
        }
    }
    // Stereo codes of a pair, spatial codes of every later channel in pair 0.
    if (pair &&
        dropCodes(trees, pool, budget, residual.stereoCodes[c], residual.stereoCodes[d], limit, nsub) != 0) {
        return -13;
    }
    // Spatial codes cover the channels beyond the first pair but are written with pair 0, so they
    // appear once per frame.
    if (c == 0 && residual.codedChannels > 2) {
        for (int ch = 2; ch < residual.codedChannels; ++ch) {
            if (dropCodes(trees, pool, budget, residual.spatialCodes[ch], nullptr, 0, nsub) != 0) return -13;
        }
    }
    // The reader needs 20 bits after the envelopes before it reads the averages and codes.
    return zeroBits(pool, kLbrEncGrid1Fill - (pool.bits - afterEnvelopes));
}

// Measures the first pass by writing it and clearing the pool, so the pools must not hold wanted
// data. Sizes are rounded up to bytes per pair, 13 bits counting as 16. A negative result is a
// failure.
int lbrenc_GetGrid1BitsUsed(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const LbrEncResidual& residual,
                            const LbrEncGrids& grids, LbrChunkPool* pools, int budget) {
    int total = 0;
    for (int c = 0; c < residual.codedChannels; c += 2) {
        LbrChunkPool& pool = pools[c / 2];
        lbrenc_ClearPool(pool);
        const int status = lbrenc_DropGrid1(trees, residual, grids, pool, budget, false, c,
                                            std::min(c + 2, residual.codedChannels));
        total += (pool.bits + 7) / 8 * 8;
        // Cleared before the status is looked at, so a failure leaves no trial data behind.
        lbrenc_ClearPool(pool);
        if (status != 0) return status;
    }
    return total;
}

namespace {

constexpr int kOctetMargin = 24;
// The tables are indexed by sample type. Five three-level samples have 243 combinations and fit 8
// bits; three five-level samples have 125 and fit 7.
constexpr int kPackedPer[6] = {0, 0, 5, 3, 0, 0};  // samples per packed field (types 2 and 3)
constexpr int kPackedBits[6] = {0, 0, 8, 7, 0, 0}; // bits of a packed field
constexpr int kPackedBase[6] = {0, 0, 3, 5, 0, 0};

bool grid3Allowed(int channel, int subband, int stereoLimit, bool secondPass) {
    const bool second = (channel & 1) != 0, high = subband >= stereoLimit;
    // The two passes are exact complements, so each channel and subband belongs to one of them.
    // The parity test requires pairs to start at an even channel.
    return secondPass ? second && high : !(second && high);
}

// The 128 samples of one channel's subband in groups of 32. False when the pool overflowed.
bool dropChannelSamples(LbrEncResidualWriter& w, int budget, LbrChunkPool& pool, int ch, int sb, int type) {
    const int16_t* q = w.grids->quantised[ch][sb];
    const uint8_t flag = w.grids->codingFlag[ch][sb];
    // Kept across groups because packed fields ignore their borders: with five samples per field
    // the first group ends at sample 35, and the second goes on from there.
    int t = 0; // next sample to code
    bool first = true;
    for (int group = 0; group < 4; ++group) {
        const int end = 32 * (group + 1);
        if (w.replace != nullptr && ch >= 2 && w.replace[ch - 2][sb][group] != 0) {
            t = end; // the down-mix stands in; packing restarts at the next group
            continue;
        }
        // Running out of room is not a failure, so it returns true.
        if (!room(pool, budget, kLbrEncSymbolMargin)) return true;
        // The coding flag goes out once, before the first group that is really coded; if the
        // down-mix replaces all four groups it is not written.
        if (first && lbrenc_FixedToPool(flag, 1, pool) != 0) return false;
        first = false;
        if (type == 2 && flag != 0) {
            for (; t < end; ++t) {
                if (!room(pool, budget, kLbrEncSymbolMargin)) return true;
                int status = 0;
                // Value 1 takes one bit while 0 and 2 take two, which pays when 1 is the frequent
                // value.
                if (q[t] == 1) {
                    status = lbrenc_FixedToPool(0, 1, pool);
                } else {
                    status = lbrenc_FixedToPool(1, 1, pool) | lbrenc_FixedToPool(q[t] == 2 ? 1 : 0, 1, pool);
                }
                if (status != 0) return false;
            }
        } else if (type == 2 || type == 3) {
            while (t < end) {
                if (!room(pool, budget, kLbrEncSymbolMargin)) return true;
                uint32_t v = 0;
                for (int k = 0; k < kPackedPer[type]; ++k, ++t) {
                    // The first sample is the most significant digit: 1, 0, 2, 2, 1 in base 3
                    // gives 81 + 0 + 18 + 6 + 1 = 106. Samples past 127 count as 0, since 26
                    // fields of five reach 130.
                    v = v * kPackedBase[type] + (t < 128 ? static_cast<uint32_t>(q[t]) : 0u);
                }
                if (lbrenc_FixedToPool(v, kPackedBits[type], pool) != 0) return false;
            }
        } else if (type == 1 || type == 4 || type == 5) {
            for (; t < end; ++t) {
                int status;
                if (type == 1) {
                    // One-bit samples need a margin of one bit only, so they can use the budget to
                    // its end.
                    if (!room(pool, budget, 1)) return true;
                    status = lbrenc_FixedToPool(static_cast<uint32_t>(q[t]), 1, pool);
                } else if (!room(pool, budget, kLbrEncSymbolMargin)) {
                    return true;
                } else if (type == 4) {
                    status = symbol(w.trees, pool, kLbrResidualQuantization30, q[t]);
                } else {
                    status = lbrenc_FixedToPool(static_cast<uint32_t>(q[t]), 4, pool);
                }
                if (status != 0) return false;
            }
        }
    }
    return true;
}

int flagOctet(LbrChunkPool& pool, const uint8_t* flags) {
    // Sends entries 0 to 7 of the nine that lbrenc_CheckMidSide fills: the last block of the frame
    // before and seven of this one. Entry 8 goes out with the next frame, as its entry 0.
    for (int k = 0; k < 8; ++k) {
        if (lbrenc_FixedToPool(flags[k], 1, pool) != 0) return -13;
    }
    return 0;
}

} // namespace

int lbrenc_DropGrid3(LbrEncResidualWriter& w, int budget, LbrChunkPool& pool, int channel, int g,
                     bool secondPass) {
    // Rows out of range, already sent or belonging to the other pass are skipped without error, so
    // callers may ask for them freely.
    if (g < 0 || g >= kLbrEncGrid3Subbands || w.grid3Sent[channel][g] != 0 ||
        !grid3Allowed(channel, g + 4, w.residual->stereoLimit, secondPass)) {
        return 0;
    }
    // Marked before writing, so a row cut short by the budget is not started again later.
    w.grid3Sent[channel][g] = 1;
    for (int k = 0; k < 8; ++k) {
        if (!room(pool, budget, kLbrEncSymbolMargin)) return 0;
        // Values below -16 are raised to symbol 0.
        if (symbol(w.trees, pool, kLbrResidualGrid3Amplitude,
                   std::max(0, w.grids->grid3[channel][g][k] + 16)) != 0) {
            return -13;
        }
    }
    return 0;
}

int lbrenc_DropGrid2(LbrEncResidualWriter& w, LbrChunkPool& pool, int budget, int firstGroup, int endGroup,
                     bool secondPass, int firstChannel, int endChannel) {
    const int nsub = w.residual->subbands, limit = w.residual->stereoLimit;
    // Groups beyond the one holding the last subband are not written.
    const int groups = std::min<int>(endGroup, lbr_ScalefactorToGrid2[nsub - 1] + 1);
    for (int g = std::max(firstGroup, 0); g < groups; ++g) {
        const bool high = lbr_Grid2Mapping[g] >= limit;
        for (int ch = firstChannel; ch < endChannel; ++ch) {
            const bool second = ch != firstChannel;
            // The first pass skips the second channel in groups that map at or above the stereo
            // limit, and the second pass sends just those.
            if (secondPass ? !(second && high) : (second && high)) continue;
            for (int k = 0; k < 8; ++k) {
                if (!room(pool, budget, kLbrEncSymbolMargin)) return 0;
                const uint8_t present = w.grids->grid2Present[ch][g][k];
                if (lbrenc_FixedToPool(present, 1, pool) != 0) return -13;
                // A run of eight values that is absent costs its presence bit and nothing more.
                for (int i = 8 * k; present != 0 && i < 8 * k + 8; ++i) {
                    if (!room(pool, budget, kLbrEncSymbolMargin)) return 0;
                    if (symbol(w.trees, pool, kLbrResidualGrid2Amplitude, w.grids->grid2[ch][g][i]) != 0)
                        return -13;
                }
            }
        }
    }
    return 0;
}

int lbrenc_DropTimeSamples(LbrEncResidualWriter& w, int budget, LbrChunkPool& pool, int firstPosition,
                           int endPosition, bool secondPass, int firstChannel, int endChannel) {
    const LbrEncResidual& r = *w.residual;
    const int nsub = r.subbands, sl = r.stereoLimit, hl = w.highLimit, p = firstChannel / 2;
    const bool pair = endChannel - firstChannel >= 2;
    for (int pos = std::max(firstPosition, 0); pos < std::min(endPosition, nsub); ++pos) {
        if (secondPass && !pair && pos < hl) continue; // a single channel was coded whole in the first pass
        // Positions count through the coding order, and the first six are the subband itself. The
        // sample type is looked up by position, not by subband.
        const int sb = pos < 6 ? pos : r.order[p][pos];
        const int type = w.types[p][pos];
        // From position 6 the reader cannot know the subband, so its number is sent. The second
        // pass leaves it out below the high limit, where the first pass has given it.
        if (pos >= 6 && !(secondPass && pos < hl)) {
            if (!room(pool, budget, kLbrEncSymbolMargin)) return 0;
            // Notes the pool's state just before the number, so that lbrenc_DropTimeSamples2 can
            // cut back to this point.
            if (w.numbers < 2 * kLbrEncResidualSubbands) {
                w.numberPosition[w.numbers] = static_cast<int16_t>(pos);
                w.numberBits[w.numbers] = pool.bits;
                w.numberEntries[w.numbers] = pool.count;
                ++w.numbers;
            }
            // frameClass + 3 bits hold any subband number: class 2 has 32 subbands and uses 5
            // bits.
            if (lbrenc_FixedToPool(static_cast<uint32_t>(sb), r.frameClass + 3, pool) != 0) return -13;
        }
        // Grid 3: all up to the grid-3 limit at position 12, else the subband's own before it.
        int g0 = 0, g1 = -1;
        // Rows sent earlier are skipped by lbrenc_DropGrid3, so position 12 supplies just the
        // missing ones. Later positions keep the empty range 0 to -1.
        if (pos == 12) {
            g1 = w.grids->grid3Limit - 4 - 1;
        } else if (pos < 12 && sb >= 4) {
            g0 = g1 = sb - 4;
        }
        for (int g = g0; g <= g1; ++g) {
            for (int ch = firstChannel; ch < endChannel; ++ch) {
                if (lbrenc_DropGrid3(w, budget, pool, ch, g, secondPass) != 0) return -13;
            }
        }
        // The first pass sends these flags for each pair; the second repeats none below the high
        // limit.
        if (pair && (!secondPass || sb >= hl)) {
            if (!room(pool, budget, kOctetMargin)) return 0;
            if (flagOctet(pool, r.midSide[p][sb]) != 0) return -13;
        }
        // Swap flags matter only from the stereo limit up, and travel with the second channel's
        // samples.
        if (pair && secondPass && sb >= sl) {
            if (!room(pool, budget, kOctetMargin)) return 0;
            if (flagOctet(pool, r.swap[p][sb]) != 0) return -13;
        }
        int c0 = firstChannel, c1 = endChannel;
        // In this range the primary channel is coded in the first pass and the other one in the
        // second. Elsewhere the channels of the pair follow one another in the same pass.
        if (sb >= sl && pos < hl) {
            c0 = secondPass ? endChannel - 1 : firstChannel;
            c1 = c0 + 1;
        }
        for (int ch = c0; ch < c1; ++ch) {
            if (!dropChannelSamples(w, budget, pool, ch, sb, type)) return -13;
        }
        // Stops here rather than letting the next position write a number with no samples after
        // it.
        if (pool.bits > budget - kLbrEncSymbolMargin) return 0;
    }
    return 0;
}

int lbrenc_DropHiGrids(LbrEncResidualWriter& w, int budget, LbrChunkPool& pool, int firstChannel,
                       int endChannel) {
    // Starts a new frame for these channels. The later pieces rely on the marks made from here on,
    // so this function must run first.
    for (int ch = firstChannel; ch < endChannel; ++ch)
        std::fill_n(w.grid3Sent[ch], kLbrEncGrid3Subbands, 0);
    const int p = firstChannel / 2;
    if (room(pool, budget, 8) && lbrenc_FixedToPool(w.codes[p], 8, pool) != 0) return -13;
    // Prediction data for subbands 0 and 1 comes before their samples. Grid-1 bands 0 and 1 follow
    // at the end, since lbrenc_DropGrid1 starts at band 2.
    if (lbrenc_DropLPC(*w.prediction, budget, pool, 0, 2, firstChannel, endChannel) != 0) return -13;
    if (lbrenc_DropTimeSamples(w, budget, pool, 0, 2, false, firstChannel, endChannel) != 0) return -13;
    for (int b = 0; b < 2; ++b) {
        for (int ch = firstChannel; ch < endChannel; ++ch) {
            if (lbrenc_SaveAmplitude(w.trees, w.grids->grid1[ch][b], budget, pool) != 0) return -13;
        }
    }
    return room(pool, budget, 20) ? zeroBits(pool, 20) : 0;
}

int lbrenc_DropTimeSamples1(LbrEncResidualWriter& w, int budget, LbrChunkPool& pool, int firstChannel,
                            int endChannel) {
    // Carries on at position 2: prediction data, positions 2 and 3, grid-2 group 0, then positions
    // 4 and 5.
    if (lbrenc_DropLPC(*w.prediction, budget, pool, 2, 3, firstChannel, endChannel) != 0) return -13;
    if (lbrenc_DropTimeSamples(w, budget, pool, 2, 4, false, firstChannel, endChannel) != 0) return -13;
    if (room(pool, budget, kLbrEncSymbolMargin)) {
        if (lbrenc_DropGrid2(w, pool, budget, 0, 1, false, firstChannel, endChannel) != 0) return -13;
    }
    if (room(pool, budget, kLbrEncSymbolMargin)) {
        if (lbrenc_DropTimeSamples(w, budget, pool, 4, 6, false, firstChannel, endChannel) != 0) return -13;
    }
    // The closing 22 zero bits are written only if at least 26 bits are left.
    return room(pool, budget, 26) ? zeroBits(pool, 22) : 0;
}

int lbrenc_DropTimeSamples2(LbrEncResidualWriter& w, int budget, LbrChunkPool& pool, int firstChannel,
                            int endChannel) {
    const LbrEncResidual& r = *w.residual;
    // Restarted so that the cut at the end sees only numbers written into this piece.
    w.numbers = 0;
    // First-pass data goes first, up to the high limit, and the second channel's share comes after
    // it. A tight budget therefore cuts the second channel and the high positions before the
    // primary content.
    if (lbrenc_DropGrid2(w, pool, budget, 1, kLbrEncGrid2Groups, false, firstChannel, endChannel) != 0)
        return -13;
    if (lbrenc_DropTimeSamples(w, budget, pool, 6, w.highLimit, false, firstChannel, endChannel) != 0)
        return -13;
    if (room(pool, budget, kLbrEncSymbolMargin)) {
        if (lbrenc_DropGrid1(w.trees, r, *w.grids, pool, budget, true, firstChannel, endChannel) != 0)
            return -13;
    }
    if (room(pool, budget, kLbrEncSymbolMargin)) {
        if (lbrenc_DropGrid2(w, pool, budget, 0, kLbrEncGrid2Groups, true, firstChannel, endChannel) != 0)
            return -13;
    }
    if (lbrenc_DropTimeSamples(w, budget, pool, r.stereoLimit, r.subbands, true, firstChannel, endChannel) !=
        0) {
        return -13;
    }
    // The chunk's payload is whole bytes; a number the reader would not reach is taken back, which
    // may bring the one before it too close to the end.
    while (w.numbers > 0 &&
           (pool.bits + 7) / 8 * 8 - w.numberBits[w.numbers - 1] < kLbrEncSubbandNumberReach) {
        // Bit count and entry count go back together, which removes the number and everything
        // written after it.
        --w.numbers;
        pool.bits = w.numberBits[w.numbers];
        pool.count = w.numberEntries[w.numbers];
    }
    return 0;
}

int lbrenc_GetHiGridsBitsUsed(LbrEncResidualWriter& w, LbrChunkPool* pools, int budget, int slots) {
    const LbrEncResidual& r = *w.residual;
    const int B = r.stereoLimit, C = w.highLimit, nsub = r.subbands;
    // sizeof serves as the element count here, which holds for one-byte flags.
    std::fill(&w.grid3Sent[0][0], &w.grid3Sent[0][0] + sizeof w.grid3Sent, uint8_t{0});
    int total = 0;
    for (int c = 0; c < r.codedChannels; c += 2) {
        const int end = std::min(c + 2, r.codedChannels), p = c / 2;
        const bool pair = end - c == 2;
        LbrChunkPool& pool = pools[p];
        lbrenc_ClearPool(pool);
        int status = 0;
        // A slot is one channel at one position, so a single channel gets half the slots of a
        // pair.
        for (int s = 0; s < (pair ? slots : slots / 2) && status == 0; ++s) {
            int pos = s, ch = c;
            bool secondPass = false;
            if (pair) {
                // Maps a slot to the order of writing. With B = 4 and C = 8, slots 0 to 7
                // alternate channels over positions 0 to 3, slots 8 to 11 are the first channel at
                // 4 to 7, 12 to 15 the second channel there, and from 16 the channels alternate
                // again from position 8.
                if (s < 2 * B || s >= 2 * C) {
                    pos = s / 2;
                    ch = c + (s & 1);
                } else if (s < B + C) {
                    pos = s - B;
                } else {
                    pos = s - C;
                    ch = c + 1;
                }
                // From slot B + C on the data belongs to the second pass, which decides the grid-3
                // rows that may be counted.
                secondPass = s >= B + C;
            }
            if (pos >= nsub) break;
            const bool first = ch == c;
            // Grid 2 is counted at the positions where the writers place it: group 0 at 4, the
            // rest at 6, and the second channel's share at the stereo limit.
            if (pos == 4 && first) status = lbrenc_DropGrid2(w, pool, budget, 0, 1, false, c, end);
            if (pos == 6 && first && status == 0)
                status = lbrenc_DropGrid2(w, pool, budget, 1, kLbrEncGrid2Groups, false, c, end);
            if (pos == B && !first && status == 0)
                status = lbrenc_DropGrid2(w, pool, budget, 0, kLbrEncGrid2Groups, true, c, end);
            const int sb = pos < 6 ? pos : r.order[p][pos];
            int g0 = 0, g1 = -1;
            // This repeats the row choice of lbrenc_DropTimeSamples and must change with it, or
            // the count will not match what is written.
            if (pos == 12) {
                g1 = w.grids->grid3Limit - 4 - 1;
            } else if (pos < 12 && sb >= 4) {
                g0 = g1 = sb - 4;
            }
            for (int g = g0; g <= g1 && status == 0; ++g)
                status = lbrenc_DropGrid3(w, budget, pool, ch, g, secondPass);
        }
        // Exact bits are added here, without the rounding to bytes that lbrenc_GetGrid1BitsUsed
        // does.
        total += pool.bits;
        lbrenc_ClearPool(pool);
        if (status != 0) return -13;
    }
    // Wipes the marks left by the trial so that the real writing sends its rows.
    std::fill(&w.grid3Sent[0][0], &w.grid3Sent[0][0] + sizeof w.grid3Sent, uint8_t{0});
    return total;
}
