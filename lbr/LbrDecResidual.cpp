// The low-bit-rate decoder's residual: frame pass, sub-frame pass and the stereo stages.
#include "lbr/internal/LbrDecResidual.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lbr/LbrDec.h"
#include "lbr/internal/LbrDecParse.h"
#include "lbr/internal/LbrHuffmanTables.h"
#include "lbr/internal/LbrParameters.h"
#include "lbr/internal/LbrTables.h"

namespace {

// Splits each value below 3^5 into five base-3 digits of two bits each, digit i at bit 2 * i, so
// that readPacked needs one shift per sample. For 5 the digits are 0, 0, 0, 1, 2, packed as (2 <<
// 8) | (1 << 6) = 576.
constexpr std::array<uint16_t, 243> makePack5In8() {
    std::array<uint16_t, 243> t{};
    for (int v = 0; v < 243; ++v) {
        int rest = v;
        uint16_t packed = 0;
        for (int i = 4; i >= 0; --i) { // least significant digit is digit 4
            packed = static_cast<uint16_t>(packed | ((rest % 3) << (2 * i)));
            rest /= 3;
        }
        t[static_cast<size_t>(v)] = packed;
    }
    return t;
}

// Splits a value below 5^3 into its base-5 digits, the first sample's digit being the most
// significant: 62 = 2 * 25 + 2 * 5 + 2 gives 2, 2, 2.
constexpr std::array<std::array<uint8_t, 3>, 125> makePack3In7() {
    std::array<std::array<uint8_t, 3>, 125> t{};
    for (int v = 0; v < 125; ++v) {
        t[static_cast<size_t>(v)] = {static_cast<uint8_t>(v / 25), static_cast<uint8_t>(v / 5 % 5),
                                     static_cast<uint8_t>(v % 5)};
    }
    return t;
}

// Remainders for 0 to 127, the range to which readPacked masks its sample number.
template <int M> constexpr std::array<uint8_t, 128> makeModulo() {
    std::array<uint8_t, 128> t{};
    for (int n = 0; n < 128; ++n)
        t[static_cast<size_t>(n)] = static_cast<uint8_t>(n % M);
    return t;
}

// 2^e / 32 in single precision.
float scaleOf(double e) {
    // The 1/32 cancels the weights of ramp, which add up to 32: at e = 0 a steady gain comes out
    // as exactly 1.
    return static_cast<float>(std::exp2(e) / 32.0);
}

} // namespace

const float lbrdec_ResidualQuantizednLevel10[2] = {-0.47f, 0.47f};
const float lbrdec_ResidualQuantizednLevel16[2] = {-0.645f, 0.645f};
// The middle entry is zero, so the fallback group values 121 (five digits of 1) and 62 (three
// digits of 2) decode to silence.
const float lbrdec_ResidualLevels3[3] = {-0.645f, 0.0f, 0.645f};
const float lbrdec_ResidualLevels5[5] = {-0.875f, -0.375f, 0.0f, 0.375f, 0.875f};
// A const object at namespace scope has internal linkage unless declared extern, so the keyword is
// needed for use from other source files.
extern const std::array<uint16_t, 243> lbrdec_ResidualPack5In8_packed = makePack5In8();
extern const std::array<std::array<uint8_t, 3>, 125> lbrdec_ResidualPack3In7 = makePack3In7();
extern const std::array<uint8_t, 128> lbrdec_Modulo5 = makeModulo<5>();
extern const std::array<uint8_t, 128> lbrdec_Modulo3 = makeModulo<3>();
// Gains by index: 9.75 twice, then steps of 1 to 4.25, of 0.5 to 0.25; exactly 1/32 at 16; steps of
// 0.5 from -0.25 to -4.75, of 1 from -5.75 to -10.75; silence at 33 .. 39.
const float lbrdec_ResidualScale[kLbrDecResidualScales] = {
    scaleOf(9.75),  scaleOf(9.75),  scaleOf(8.75),
    scaleOf(7.75),  scaleOf(6.75),  scaleOf(5.75),
    scaleOf(4.75),  scaleOf(4.25),  scaleOf(3.75),
    scaleOf(3.25),  scaleOf(2.75),  scaleOf(2.25),
    scaleOf(1.75),  scaleOf(1.25),  scaleOf(0.75),
    scaleOf(0.25),  scaleOf(0.0),   scaleOf(-0.25),
    scaleOf(-0.75), scaleOf(-1.25), scaleOf(-1.75),
    scaleOf(-2.25), scaleOf(-2.75), scaleOf(-3.25),
    scaleOf(-3.75), scaleOf(-4.25), scaleOf(-4.75),
    scaleOf(-5.75), scaleOf(-6.75), scaleOf(-7.75),
    scaleOf(-8.75), scaleOf(-9.75), scaleOf(-10.75),
    0.0f,           0.0f,           0.0f,
    0.0f,           0.0f,           0.0f,
    0.0f,
};

namespace {

constexpr int32_t kMinimumBits = 20; // bits a grid value needs before it is read
// About 1/32768, which brings a 16-bit seed into the range -1 to 1.
constexpr float kNoiseStep = 3.0517582e-5f;
// These four are the rows of r.chunk and equal the high half of the chunk id less 3, as
// lbrdec_DecodeResidual computes it.
constexpr int kChunkGrid1 = 0;
constexpr int kChunkGrids = 1;
constexpr int kChunkSamples1 = 2;
constexpr int kChunkSamples2 = 3;

// A missing chunk gives a default cursor, so decodePair can run the same steps with or without the
// chunk.
LbrBitCursor openChunk(const LbrChunk* chunk) {
    if (chunk == nullptr) return LbrBitCursor{};
    return lbr_OpenReader(chunk->payload, chunk->length, 8 * int32_t{chunk->length});
}

uint32_t huffman(const uint8_t* table, uint32_t bytes, LbrBitCursor& cursor, LbrReadStatus& read, uint32_t hi,
                 uint32_t fallback) {
    return lbrdec_GetHuffmanCodeByTreeSafe(table, bytes, cursor, read, 0, hi, fallback);
}

// Drops n bits (at most those remaining).
void skipBits(LbrBitCursor& cursor, int32_t n) {
    n = std::min(n, cursor.remaining);
    while (n > 0) {
        // The bits are dropped in portions of at most 16, so 56 go as 16, 16, 16 and 8.
        const int take = static_cast<int>(std::min<int32_t>(n, 16));
        lbr_GetBitStreamValue(cursor, take);
        n -= take;
    }
}

int groupsFrom(int first, int subbands) {
    // Counts groups of four subbands, a partly filled last one included: from 10 to 32 there are
    // 22 subbands and (22 + 3) / 4 = 6 groups. A first at or past the end gives 0.
    return std::clamp((subbands - first + 3) / 4, 0, kLbrDecStereoGroups);
}

// Gain index of a stereo-grid byte: an even byte lifts the gain by byte / 2 steps, an odd one lowers it.
int gainIndex(uint8_t b) {
    // Index 16 is unity gain. Byte 6 gives 16 - 3 = 13, a gain of 2^1.25, and byte 7 gives 19,
    // which is 2^-1.25.
    const int steps = b >> 1;
    return std::clamp((b & 1) != 0 ? 16 + steps : 16 - steps, 0, kLbrDecResidualScales - 1);
}

// Quarter j of subband sb of coded channel ch is taken from the embedded pair.
bool replaced(const LbrDecInstance& d, int ch, int sb, int j) {
    // The embedded pair sits at channels from codedCh up, so its own quarters are not looked up in
    // the map.
    if (!d.skipEmbedded || ch >= d.codedCh) return false;
    return lbrdec_EmbedBit(d.embed.replace, (ch * d.subbands + sb) * 4 + j);
}

// Channels 2k and 2k + 1 share record k. This differs from the chunk's pair number, which is one
// higher for coded pairs when the embedded pair takes number 0.
LbrDecResidualPair& pairOf(LbrDecInstance& d, int ch) {
    return d.residualState.pair[std::clamp(ch / 2, 0, kLbrDecResidualPairs - 1)];
}

// Scale factors of one grid-1 band of a channel; zeroed, with the cursor emptied, when fewer than
// 20 bits are left after them. False when the band was zeroed.
bool readBand(int16_t out[8], LbrBitCursor& cursor, LbrReadStatus& read) {
    lbrdec_ReadResidualScalefactors(out, cursor, read);
    if (cursor.remaining < kMinimumBits) {
        std::fill(out, out + 8, int16_t{0});
        // Emptying the cursor makes the bands that follow fail in the same way instead of reading
        // from a wrong position.
        lbr_EmptyBitStream(cursor);
        return false;
    }
    return true;
}

// The code is at most 31 and the base at most 15, so the sum fits a byte. gainIndex takes
// direction and size from the sum, not from the code alone.
uint8_t stereoCode(LbrBitCursor& cursor, LbrReadStatus& read, uint32_t base) {
    const uint32_t code = huffman(lbr_ResidualStereoGridHuffmanTable,
                                  sizeof lbr_ResidualStereoGridHuffmanTable, cursor, read, 31, 0);
    return static_cast<uint8_t>(code + base);
}

} // namespace

void lbrdec_SetResidualRandomAmplitude(LbrDecInstance& d, float scale) {
    // A quarter, a half and three quarters of the full 0.785 for subbands 2 to 4; subbands 0 and 1
    // get no noise.
    static const float kLow[5] = {0.0f, 0.0f, 0.19625f, 0.3925f, 0.58875f};
    for (int sb = 0; sb < kLbrDecResidualSubbands; ++sb) {
        d.residualState.amplitude[sb] = scale * (sb < 5 ? kLow[sb] : 0.785f);
    }
}

void lbrdec_InitializeResidual(LbrDecInstance& d, float scale) {
    lbrdec_SetResidualRandomAmplitude(d, scale);
    for (LbrDecResidualChannel& ch : d.residualState.channel) {
        // The previous grids hold gain indices, not grid bytes, so 16 starts the first glide from
        // unity gain.
        std::fill(std::begin(ch.previousStereo), std::end(ch.previousStereo), uint8_t{16});
        std::fill(std::begin(ch.previousSpatial), std::end(ch.previousSpatial), uint8_t{16});
    }
}

// Rebuilds eight scale factors from a first value and a chain of spans: a span length, then the
// difference to its end point, with the points between interpolated. When bits run out the entries
// not yet reached keep what out held before, so callers that need zeros must clear it.
void lbrdec_ReadResidualScalefactors(int16_t out[8], LbrBitCursor& cursor, LbrReadStatus& read) {
    if (cursor.remaining < kMinimumBits) {
        lbr_EmptyBitStream(cursor);
        return;
    }
    int first = static_cast<int>(huffman(lbr_ResidualAmplitudeHuffmanTable,
                                         sizeof lbr_ResidualAmplitudeHuffmanTable, cursor, read, 68, 0));
    // Codes up to 68 are accepted but the starting level is held to 56.
    first = std::min(first, 56);
    out[0] = static_cast<int16_t>(first);
    int pos = 0;
    int prev = first;
    while (pos < 7) {
        if (cursor.remaining < kMinimumBits) {
            lbr_EmptyBitStream(cursor);
            return;
        }
        // The code is limited to 6 - pos and then raised by 1, so a span is 1 to 7 - pos long and
        // pos + step stays within out.
        const int step = static_cast<int>(huffman(lbr_ResidualApproximationHuffmanTable,
                                                  sizeof lbr_ResidualApproximationHuffmanTable, cursor, read,
                                                  static_cast<uint32_t>(6 - pos), 0)) +
                         1;
        if (cursor.remaining < kMinimumBits) {
            lbr_EmptyBitStream(cursor);
            return;
        }
        const int code = static_cast<int>(huffman(lbr_ResidualAmplitudeDifferenceHuffmanTable,
                                                  sizeof lbr_ResidualAmplitudeDifferenceHuffmanTable, cursor,
                                                  read, 112, 2));
        // Odd codes are rises and even ones falls: 0, 1, 2, 3, 4 stand for 0, 1, -1, 2, -2. A
        // rejected code falls back to 2, a fall of 1.
        const int delta = (code & 1) != 0 ? (code + 1) / 2 : -code / 2;
        const int next = prev + delta;
        const int sign = delta < 0 ? -1 : 1;
        const int mag = std::abs(delta);
        // The three branches round the offset towards zero alike. From 10 with delta 6 over 4
        // steps the values are 11, 13, 14 and 16; with delta -6 they are 9, 7, 6 and 4.
        if (step == 2) {
            out[pos + 1] = static_cast<int16_t>(prev + sign * (mag >> 1));
        } else if (step == 4) {
            out[pos + 1] = static_cast<int16_t>(prev + sign * (mag >> 2));
            out[pos + 2] = static_cast<int16_t>(prev + sign * (mag >> 1));
            out[pos + 3] = static_cast<int16_t>(prev + sign * ((3 * mag) >> 2));
        } else {
            for (int i = 1; i < step; ++i)
                out[pos + i] = static_cast<int16_t>(prev + delta * i / step);
        }
        out[pos + step] = static_cast<int16_t>(next);
        pos += step;
        prev = next;
    }
}

// Reads the coarse scale factors, the grid-3 averages and the stereo grids of one pair. Part 0
// takes the grid-1 chunk and lets the second channel copy the first above the stereo limit; part
// 1, run later on the second sample chunk, replaces those copies with the channel's own values.
void lbrdec_GetGrid1(LbrDecInstance& d, LbrBitCursor& cursor, int part, int c, int dd) {
    LbrDecResidual& r = d.residualState;
    const int nSub = d.subbands;
    const int limitB = d.parameters.stereoLimit;
    const int n1 = lbr_ScalefactorToGrid1[nSub - 1] + 1;
    // One average for each subband from 4 up, and at least one, so entry i belongs to subband i +
    // 4.
    const int n3 = nSub <= 5 ? 1 : nSub - 4;
    LbrDecResidualChannel& C = r.channel[c];
    LbrDecResidualChannel& D = r.channel[dd];
    // A single channel comes with c equal to dd, so C and D are then the same object.
    const bool pair = c != dd;
    if (part == 1) {
        if (!pair) return;
        // Bands 0 and 1 are not here: decodePair reads them from the grids chunk.
        for (int band = 2; band < n1; ++band) {
            if (lbr_Grid1ToLowRes[band] >= limitB) readBand(D.grid1[band], cursor, d.read);
        }
        for (int i = 0; i < n3; ++i) {
            // Averages below the stereo limit were already read in part 0.
            if (i + 4 < limitB) continue;
            // With too few bits the average copied from the first channel in part 0 stays in
            // place.
            if (cursor.remaining < kMinimumBits) {
                lbr_EmptyBitStream(cursor);
                continue;
            }
            D.grid3Average[i] = static_cast<int16_t>(huffman(lbr_ResidualGrid3AverageHuffmanTable,
                                                             sizeof lbr_ResidualGrid3AverageHuffmanTable,
                                                             cursor, d.read, 72, 16)) -
                                16;
        }
        return;
    }
    for (int band = 2; band < n1; ++band) {
        lbrdec_ReadResidualScalefactors(C.grid1[band], cursor, d.read);
        if (!pair) continue;
        if (lbr_Grid1ToLowRes[band] < limitB) {
            lbrdec_ReadResidualScalefactors(D.grid1[band], cursor, d.read);
        } else {
            // Stands in until part 1 reads the second channel's own band, and stays if that part
            // does not run.
            std::copy(C.grid1[band], C.grid1[band] + 8, D.grid1[band]);
        }
    }
    // Bands 0 and 1 come later from the grids chunk. Clearing them here means that without that
    // chunk they are zero rather than the last frame's.
    for (int band = 0; band < 2; ++band) {
        std::fill(C.grid1[band], C.grid1[band] + 8, int16_t{0});
        std::fill(D.grid1[band], D.grid1[band] + 8, int16_t{0});
    }
    for (int i = 0; i < n3; ++i) {
        auto average = [&] {
            // Codes 0 to 72 become -16 to 56, and the fallback code 16 becomes 0.
            return static_cast<int16_t>(static_cast<int>(huffman(lbr_ResidualGrid3AverageHuffmanTable,
                                                                 sizeof lbr_ResidualGrid3AverageHuffmanTable,
                                                                 cursor, d.read, 72, 16)) -
                                        16);
        };
        C.grid3Average[i] = average();
        // The second channel's average directly follows the first's in the stream, so the two
        // calls must keep this order.
        if (pair) D.grid3Average[i] = i + 4 < limitB ? average() : C.grid3Average[i];
    }
    LbrDecResidualPair& P = pairOf(d, c);
    P.partialStereo = false;
    // The stereo grids are optional and follow the averages. With 7 bits or fewer left they count
    // as absent, and lbrdec_DeMatrixing then ignores the sign bits above the stereo limit.
    if (cursor.remaining > 7) {
        P.partialStereo = true;
        if (pair) {
            const uint32_t baseC = lbrdec_GetBitStreamValueSafe(cursor, 4, d.read, 0, 15, 0);
            const uint32_t baseD = lbrdec_GetBitStreamValueSafe(cursor, 4, d.read, 0, 15, 0);
            for (int g = 0; g < groupsFrom(limitB, nSub); ++g) {
                for (int j = 0; j < kLbrDecQuarters; ++j)
                    C.stereoGrid[g][j] = stereoCode(cursor, d.read, baseC);
                for (int j = 0; j < kLbrDecQuarters; ++j)
                    D.stereoGrid[g][j] = stereoCode(cursor, d.read, baseD);
            }
        }
    }
    // The spatial grids of the channels from 2 up are carried in the first pair's chunk, so later
    // pairs stop here.
    if (c != 0) return;
    for (int ch = 2; ch < std::min(d.codedCh, kLbrDecResidualChannels); ++ch) {
        LbrDecResidualChannel& S = r.channel[ch];
        // decodePair clears this flag again when a later pair brings samples of its own, which
        // works because pair 0 is decoded first.
        S.spatial = false;
        if (cursor.remaining <= 7) continue;
        S.spatial = true;
        const uint32_t base = lbrdec_GetBitStreamValueSafe(cursor, 4, d.read, 0, 15, 0);
        for (int g = 0; g < groupsFrom(0, nSub); ++g) {
            for (int j = 0; j < kLbrDecQuarters; ++j)
                S.spatialGrid[g][j] = stereoCode(cursor, d.read, base);
        }
    }
}

// Reads the fine time grid, 64 values a band. Part 0 reads the first channel and copies it to the
// second above the stereo limit; part 1 then reads the second channel's own values for those
// bands.
void lbrdec_GetGrid2(LbrDecInstance& d, LbrBitCursor& cursor, int from, int to, int part, int c, int dd) {
    const int limitB = d.parameters.stereoLimit;
    const int last = std::min({to, lbr_ScalefactorToGrid2[d.subbands - 1] + 1, kLbrDecGrid2Bands});
    auto readBand2 = [&](uint8_t* out) {
        for (int g = 0; g < 8; ++g) {
            // Running out of bits clears the whole band, including groups already read, so a band
            // is not left half filled.
            if (cursor.remaining <= 0) {
                std::fill(out, out + 64, uint8_t{0});
                return;
            }
            // One bit tells whether the group of eight has codes; without them its values are 0.
            if (lbr_GetBitStreamBit(cursor) == 0) {
                std::fill(out + 8 * g, out + 8 * g + 8, uint8_t{0});
                continue;
            }
            for (int i = 0; i < 8; ++i) {
                if (cursor.remaining < kMinimumBits) {
                    lbr_EmptyBitStream(cursor);
                    std::fill(out, out + 64, uint8_t{0});
                    return;
                }
                const uint32_t v = lbrdec_GetHuffmanCodeByTree_RGr2A(cursor);
                // A value too large for a byte is replaced by 0, which leaves the scale unchanged
                // in lbrdec_ScaleTimeSamples.
                out[8 * g + i] = static_cast<uint8_t>(v > 255 ? 0 : v);
            }
        }
    };
    LbrDecResidualChannel& C = d.residualState.channel[c];
    LbrDecResidualChannel& D = d.residualState.channel[dd];
    for (int band = std::max(from, 0); band < last; ++band) {
        const bool high = lbr_Grid2Mapping[band] >= limitB;
        if (part == 0) {
            readBand2(C.grid2[band]);
            if (c == dd) continue;
            if (!high) {
                readBand2(D.grid2[band]);
            } else {
                std::memcpy(D.grid2[band], C.grid2[band], sizeof D.grid2[band]);
            }
        } else if (c != dd && high) {
            readBand2(D.grid2[band]);
        }
    }
}

// Reads the eight corrections of entry g, which belongs to subband g + 4. A second channel above
// the stereo limit is cleared in part 0 and read in part 1; other channels are read in part 0 and
// ignored in part 1.
void lbrdec_GetGrid3(LbrDecInstance& d, LbrBitCursor& cursor, int ch, int g, int part) {
    if (g < 0 || g >= kLbrDecGrid3Entries || ch < 0 || ch >= kLbrDecResidualChannels) return;
    LbrDecResidualChannel& C = d.residualState.channel[ch];
    const bool high = g + 4 >= d.parameters.stereoLimit;
    const bool second = (ch & 1) != 0;
    // Present is not set here, which is what lets part 1 read the entry later.
    if (part == 0 && second && high) {
        std::fill(C.grid3[g], C.grid3[g] + 8, int16_t{0});
        return;
    }
    if (part == 1 && !(second && high)) return;
    for (int i = 0; i < 8; ++i) {
        // The corrections not reached stay at the zeros written at the start of the frame.
        if (cursor.remaining < kMinimumBits) {
            lbr_EmptyBitStream(cursor);
            break;
        }
        const uint32_t v = lbrdec_GetHuffmanCodeByTree_RGr3A(cursor);
        // Moves the codes to a signed range around 16; a value above 255 counts as 16 and so gives
        // no correction.
        C.grid3[g][i] = static_cast<int16_t>(static_cast<int>(v > 255 ? 16 : v) - 16);
    }
    // Set even after a short read, so positionGrid3 does not try the entry again from another
    // place in the stream.
    C.grid3Present[g] = true;
}

namespace {

// Skips the bits of one quarter of one channel's subband; x carries the samples of the last packed
// group that reach into the next quarter.
void skipQuarter(LbrBitCursor& cursor, int type, int method, int& x) {
    // A quarter holds 32 samples, four sub-frames of 8. Each case must use up the same bits as the
    // matching sample reader, or the cursors saved for later quarters would point to the wrong
    // place.
    switch (type) {
    case 1:
        skipBits(cursor, 32);
        break;
    case 5:
        skipBits(cursor, 128);
        break;
    case 2:
    case 3:
        if (type == 2 && method == 1) {
            // A zero takes one bit and another value two, so the length is known only by walking
            // the codes.
            for (int k = 0; k < 32; ++k) {
                if (cursor.remaining <= 0) {
                    lbr_EmptyBitStream(cursor);
                    break;
                }
                if (lbr_GetBitStreamBit(cursor) != 0) skipBits(cursor, 1);
            }
        } else {
            // The last group of the quarter before may already cover x samples. For type 2 the
            // first quarter needs 7 groups, 56 bits and 35 samples, which leaves x = 3; the next
            // needs 29 more, so 6 groups, and leaves 30 + 3 - 32 = 1.
            const int n = 32 - x;
            const int groupBits = type == 2 ? 8 : 7;
            const int perGroup = type == 2 ? 5 : 3;
            const int32_t bits =
                std::min<int32_t>(groupBits * ((n + perGroup - 1) / perGroup), cursor.remaining);
            skipBits(cursor, bits);
            x = std::max(0, static_cast<int>(bits) * perGroup / groupBits + x - 32);
        }
        break;
    case 4:
        // The codes vary in length, so they have to be decoded to be skipped. The walk gives up
        // when 7 bits or fewer remain.
        for (int k = 0; k < 32; ++k) {
            if (cursor.remaining <= 7) {
                lbr_EmptyBitStream(cursor);
                break;
            }
            lbrdec_GetHuffmanCodeRQ30(cursor);
        }
        break;
    default:
        break;
    }
}

// First subband from 6 not yet coded in the pair record, else 0.
int firstUncoded(const LbrDecResidualPair& pair, int subbands) {
    for (int sb = 6; sb < subbands; ++sb) {
        if (pair.band[sb].position == kLbrDecNotCoded) return sb;
    }
    return 0;
}

} // namespace

namespace {

// Step 1 of a sequence position: its subband. Positions below 6 are their own subbands; later ones
// are read (k + 3 bits) where they are assigned, else taken from the map. -1 for a position the
// map never gave a subband.
int positionSubband(LbrDecInstance& d, const LbrDecResidualPair& pair, LbrBitCursor& cursor, int i,
                    bool assigns, const uint8_t* map) {
    if (i < 6) return i;
    const int nSub = d.subbands;
    if (!assigns) return map[i] < nSub ? map[i] : -1;
    // With too few bits for a position, the lowest subband still without one is used, so that it
    // is not left without a record.
    if (cursor.remaining < 28) {
        lbr_EmptyBitStream(cursor);
        return firstUncoded(pair, nSub);
    }
    return static_cast<int>(lbrdec_GetBitStreamValueSafe(cursor, d.frameClass + 3, d.read, 6,
                                                         static_cast<uint32_t>(nSub - 1), 6));
}

// Step 3: the grid-3 entries a position brings: all up to the grid-3 limit at position 12, else
// the subband's own entry below position 12.
void positionGrid3(LbrDecInstance& d, LbrBitCursor& cursor, int i, int sb, int part, int c, int dd) {
    int first = 0;
    int last = -1;
    if (i == 12) {
        // For position 12 the entries up to the limit are gone through; a limit of 4 or less makes
        // last -1 and the loop empty.
        last = std::max(0, d.parameters.grid3Limit - 4) - 1;
    } else if (sb >= 4 && i < 12) {
        first = last = sb - 4;
    }
    for (int g = first; g <= last; ++g) {
        for (int ch = c; ch <= dd; ++ch) {
            // Entries that arrived with earlier positions are passed over, so their bits are not
            // looked for twice.
            if (!d.residualState.channel[ch].grid3Present[g]) lbrdec_GetGrid3(d, cursor, ch, g, part);
        }
    }
}

// Step 6 for one channel: the method bit, then a saved cursor per quarter that is the channel's
// own, each quarter's bits skipped. A replaced quarter has no packed group reaching into the next,
// whose packing starts afresh (as the sample reader starts its run there).
void saveQuarters(LbrDecInstance& d, LbrBitCursor& cursor, int ch, int sb) {
    LbrDecResidualChannel& C = d.residualState.channel[ch];
    bool methodRead = false;
    int x = 0;
    for (int j = 0; j < kLbrDecQuarters; ++j) {
        if (replaced(d, ch, sb, j)) {
            x = 0;
            continue;
        }
        // The method bit stands once before the channel's first own quarter and holds for the
        // whole subband. If the four quarters are replaced, it is not in the stream.
        if (!methodRead) {
            const uint8_t m = cursor.remaining > 0 ? static_cast<uint8_t>(lbr_GetBitStreamBit(cursor)) : 0;
            std::fill(C.method[sb], C.method[sb] + 4, m);
            methodRead = true;
        }
        if (cursor.remaining < 32 && sb < 12) {
            // Entries 2j and 2j + 1 are the two that cover quarter j. They are cleared before
            // lbrdec_CompileResidualScalefactors subtracts them.
            const int g = std::max(0, sb - 4);
            C.grid3[g][2 * j] = 0;
            C.grid3[g][2 * j + 1] = 0;
        }
        // The copy marks where the quarter's bits begin; readSamples continues from it sub-frame
        // by sub-frame, long after this cursor has moved on.
        C.cursor[sb][j] = cursor;
        skipQuarter(cursor, C.type[sb][j], C.method[sb][j], x);
    }
}

// An 8-bit mask when 20 bits or more remain; else the cursor is emptied and `mask` kept.
void readMask(LbrBitCursor& cursor, uint8_t& mask) {
    if (cursor.remaining < kMinimumBits) {
        lbr_EmptyBitStream(cursor);
        return;
    }
    mask = static_cast<uint8_t>(lbr_GetBitStreamValue(cursor, 8));
}

} // namespace

// Walks the sequence positions and finds where the samples of each subband lie, without decoding
// them. Part 0 covers positions below the high limit and part 1 adds the second channel's samples
// and the positions above. Subband, grid 3, masks and samples must be read in this order, since
// each moves the shared cursor.
void lbrdec_PrepareTimeSamples(LbrDecInstance& d, LbrBitCursor& cursor, int from, int to, int part,
                               uint8_t* map, int c, int dd) {
    LbrDecResidual& r = d.residualState;
    LbrDecResidualPair& P = pairOf(d, c);
    const int limitB = d.parameters.stereoLimit;
    const int limitC = d.parameters.highLimit;
    const bool pair = c != dd;
    for (int i = std::max(from, 0); i < std::min(to, d.subbands); ++i) {
        // decodePair runs part 0 only up to the high limit, so positions from there on get their
        // subband in part 1.
        const bool assigns = part == 0 || i >= limitC;
        // The second pass below the high limit codes a pair's second channel; a single channel has
        // none, and reading its own samples again would replace the ones the first pass placed.
        if (part == 1 && !pair && i < limitC) continue;
        const int sb = positionSubband(d, P, cursor, i, assigns, map);
        if (sb < 0) continue;
        if (assigns) {
            // Part 1 looks the subband up here, so map must be the same array in both passes of a
            // pair.
            map[i] = static_cast<uint8_t>(sb);
            P.band[sb].position = static_cast<uint8_t>(i);
            // The sample type goes with the position, not the subband: if position 7 is given
            // subband 20, that subband takes the type stored at 7.
            for (int ch = c; ch <= dd; ++ch)
                std::fill(r.channel[ch].type[sb], r.channel[ch].type[sb] + 4, P.band[i].type);
        }
        positionGrid3(d, cursor, i, sb, part, c, dd);
        uint8_t swapValue = 0;
        if (pair && (part == 0 || sb >= limitC)) readMask(cursor, P.band[sb].midSide);
        // The swap mask precedes the second channel's samples but is stored only after them, once
        // it is clear that those samples were really there.
        if (pair && part == 1 && sb >= limitB) readMask(cursor, swapValue);
        int first = c;
        int last = dd;
        // Between the stereo limit and the high limit the two channels are split: part 0 saves the
        // first and part 1 the second. Elsewhere both are saved in one go.
        if (sb >= limitB && i < limitC) first = last = part == 0 ? c : dd;
        for (int ch = first; ch <= last; ++ch)
            saveQuarters(d, cursor, ch, sb);
        // With fewer bits left the band is not marked joint, and lbrdec_DeMatrixing then makes the
        // second channel from the first.
        if (pair && part == 1 && sb >= limitB && cursor.remaining > 19) {
            P.band[sb].swap = swapValue;
            P.band[sb].joint = 1;
        }
    }
}

// Combines grid 1, the grid-3 averages and the grid-3 corrections into eight scales per subband.
// It must come after both parts of these grids are read; grid 2 is applied later, in
// lbrdec_ScaleTimeSamples.
void lbrdec_CompileResidualScalefactors(LbrDecInstance& d, int c, int dd) {
    const int limitA = d.parameters.grid3Limit;
    for (int ch = c; ch <= dd; ++ch) {
        LbrDecResidualChannel& C = d.residualState.channel[ch];
        for (int sb = 0; sb < d.subbands; ++sb) {
            const int b = lbr_LowResMapping[sb];
            const int w1 = lbr_Grid1Shapes[b][sb];
            const int w2 = lbr_Grid1Shapes[std::min(b + 1, 14)][sb];
            for (int i = 0; i < 8; ++i) {
                // Blends two neighbouring bands by weights in 128ths: with weights 96 and 32,
                // values 40 and 48 give 5376 >> 7 = 42. Band 14 has no upper neighbour, so its
                // second term is 0.
                int v =
                    static_cast<int16_t>((w1 * C.grid1[b][i] + (b < 14 ? w2 * C.grid1[b + 1][i] : 0)) >> 7);
                if (sb >= 4) {
                    const int g = sb - 4;
                    v -= C.grid3Average[g];
                    // The corrections reach only up to the grid-3 limit, while the average applies
                    // to the subbands from 4 on.
                    if (sb < limitA) v -= C.grid3[g][i];
                }
                C.scale[sb][i] = static_cast<int16_t>(v);
            }
        }
    }
}

// Points the replaced quarters of the coded channels at the embedded pair's bits. Cursor, type and
// method move together because the bits can be read only with their own type and method; the scale
// factors stay those of the coded channel.
void lbrdec_ReplaceSubframeSampleStreams(LbrDecInstance& d) {
    LbrDecResidual& r = d.residualState;
    for (int ch = 0; ch < d.codedCh; ++ch) {
        for (int sb = 0; sb < d.subbands; ++sb) {
            for (int j = 0; j < kLbrDecQuarters; ++j) {
                const int bit = (ch * d.subbands + sb) * 4 + j;
                if (!lbrdec_EmbedBit(d.embed.replace, bit)) continue;
                // The embedded pair is stored right after the coded channels, rounded up to an
                // even number; the which bit picks its second channel.
                const int from = d.codedChEven + (lbrdec_EmbedBit(d.embed.which, bit) ? 1 : 0);
                if (from >= kLbrDecResidualChannels) continue;
                // The cursor is copied, so reading the quarter for one channel does not move the
                // embedded channel's own cursor.
                r.channel[ch].cursor[sb][j] = r.channel[from].cursor[sb][j];
                r.channel[ch].type[sb][j] = r.channel[from].type[sb][j];
                r.channel[ch].method[sb][j] = r.channel[from].method[sb][j];
            }
        }
    }
}

namespace {

// Chunks, grids and time samples of one pair: chunk pair p, channels c .. dd, grid 1 for coded pairs.
void decodePair(LbrDecInstance& d, int p, int c, int dd, bool withGrid1) {
    LbrDecResidual& r = d.residualState;
    // The embedded pair is decoded without grid 1, because only its samples are used.
    const LbrChunk* g1 = withGrid1 ? r.chunk[kChunkGrid1][p] : nullptr;
    const LbrChunk* g2 = r.chunk[kChunkGrids][p];
    const LbrChunk* s1 = r.chunk[kChunkSamples1][p];
    const LbrChunk* s2 = r.chunk[kChunkSamples2][p];
    uint8_t map[kLbrDecResidualSubbands];
    std::fill(std::begin(map), std::end(map), kLbrDecNotCoded);
    // A coded pair needs both grid chunks; if one is missing, its sample chunks are ignored as
    // well.
    const bool full = withGrid1 ? (g1 != nullptr && g2 != nullptr) : true;
    LbrBitCursor grid1 = openChunk(g1);
    // Runs even when the chunk is missing, so that bands 0 and 1 are cleared before the grids
    // chunk may fill them.
    if (withGrid1) lbrdec_GetGrid1(d, grid1, 0, c, dd);
    if (g2 != nullptr) {
        LbrBitCursor cursor = openChunk(g2);
        LbrDecResidualPair& P = pairOf(d, c);
        uint8_t types[kLbrDecResidualSubbands] = {};
        // One byte decides the sample types of the whole pair, listed by sequence position. They
        // must be stored before the first lbrdec_PrepareTimeSamples, which copies them to the
        // subbands.
        const uint8_t code =
            static_cast<uint8_t>(lbrdec_GetBitStreamValueSafe(cursor, 8, d.read, 0, 255, 192));
        lbr_CalculateQuantization(code, types, d.subbands, static_cast<int32_t>(d.codedRate));
        for (int i = 0; i < d.subbands; ++i)
            P.band[i].type = types[i];
        // Within the grids chunk the prediction sets of subbands 0 and 1 come first, then
        // positions 0 and 1, then grid-1 bands 0 and 1; the shared cursor fixes this order.
        lbrdec_ProcessLPCData(d.lpc, cursor, 0, 2, c, dd, d.read);
        lbrdec_PrepareTimeSamples(d, cursor, 0, 2, 0, map, c, dd);
        for (int band = 0; band < 2; ++band) {
            for (int ch = c; ch <= dd; ++ch) {
                if (!readBand(r.channel[ch].grid1[band], cursor, d.read)) break;
            }
        }
    } else {
        // Without this chunk the pair gets no new samples for its lowest subbands, so the old
        // filter memory is dropped.
        lbrdec_ResetLPC(d.lpc, c, dd);
    }
    // A pair that brings samples of its own is no longer marked as derived from the spatial grids.
    if (full && s1 != nullptr) {
        r.channel[c].spatial = false;
        r.channel[dd].spatial = false;
    }
    LbrBitCursor samples1 = full ? openChunk(s1) : LbrBitCursor{};
    // The first sample chunk holds the prediction set of subband 2, positions 2 and 3, band 0 of
    // grid 2, then positions 4 and 5. The steps also run without the chunk, so the positions still
    // get their subbands and types.
    lbrdec_ProcessLPCData(d.lpc, samples1, 2, 3, c, dd, d.read);
    lbrdec_PrepareTimeSamples(d, samples1, 2, 4, 0, map, c, dd);
    lbrdec_GetGrid2(d, samples1, 0, 1, 0, c, dd);
    lbrdec_PrepareTimeSamples(d, samples1, 4, 6, 0, map, c, dd);
    LbrBitCursor samples2 = full ? openChunk(s2) : LbrBitCursor{};
    const bool second = full && s2 != nullptr;
    if (second) lbrdec_GetGrid2(d, samples2, 1, kLbrDecGrid2Bands, 0, c, dd);
    // The second sample chunk brings the remaining grid-2 bands first, since they precede these
    // positions in the stream.
    lbrdec_PrepareTimeSamples(d, samples2, 6, d.parameters.highLimit, 0, map, c, dd);
    if (second) {
        // The second channel's own grids sit between the first channel's samples and its own, so
        // both reads must stay ahead of the part 1 pass.
        if (withGrid1) lbrdec_GetGrid1(d, samples2, 1, c, dd);
        lbrdec_GetGrid2(d, samples2, 0, kLbrDecGrid2Bands, 1, c, dd);
    }
    lbrdec_PrepareTimeSamples(d, samples2, d.parameters.stereoLimit, d.subbands, 1, map, c, dd);
    // Comes last because the grids are complete only now. Without a grid-1 chunk the last frame's
    // scales are kept for lbrdec_ScaleTimeSamples to fade.
    if (withGrid1 && pairOf(d, c).grid1Present) lbrdec_CompileResidualScalefactors(d, c, dd);
}

} // namespace

// Prepares a whole frame: it sorts the chunks by kind and pair, resets the per-frame state and
// decodes the pairs' side information. The samples themselves are read later, one sub-frame at a
// time, by lbrdec_DecodeResidualSubFrame.
void lbrdec_DecodeResidual(LbrDecInstance& d) {
    LbrDecResidual& r = d.residualState;
    std::memset(r.chunk, 0, sizeof r.chunk);
    for (LbrDecResidualPair& P : r.pair)
        P.grid1Present = false;
    // When the embedded pair is in use it takes chunk pair 0, and the coded pairs start at 1.
    const int skip = d.skipEmbedded ? 1 : 0;
    for (int i = 0; i < d.chunks.residualCount; ++i) {
        const LbrChunk* chunk = d.chunks.residual[i];
        // Id 0x52 gives kind 2, the first sample chunk, of pair 2.
        const int kind = (chunk->id >> 4) - 3; // ids 0x30 .. 0x6F
        const int p = chunk->id & 0x0F;
        if (kind < 0 || kind > 3) continue;
        r.chunk[kind][p] = chunk;
        // Recorded under the pair's own number: with an embedded pair, id 0x31 marks record 0.
        if (kind == kChunkGrid1 && p >= skip && (p - skip) * 2 < d.codedCh)
            r.pair[p - skip].grid1Present = true;
    }
    // Includes the two embedded channels, whose cursors and types need the same fresh start.
    const int used = std::min(d.codedChEven + 2 * skip, kLbrDecResidualChannels);
    for (int ch = 0; ch < used; ++ch) {
        LbrDecResidualChannel& C = r.channel[ch];
        std::memset(C.grid3, 0, sizeof C.grid3);
        std::memset(C.grid3Present, 0, sizeof C.grid3Present);
        // Type 1 with a cursor that has no bits makes readSamples turn to noise, so a subband that
        // no position reaches is still filled.
        std::memset(C.type, 1, sizeof C.type);
        for (auto& row : C.cursor)
            std::fill(std::begin(row), std::end(row), LbrBitCursor{});
    }
    for (LbrDecResidualPair& P : r.pair) {
        for (LbrDecResidualBand& b : P.band) {
            b.midSide = 0;
            b.swap = 0;
            b.joint = 0;
            b.position = kLbrDecNotCoded;
        }
    }
    // Must come before the pairs are decoded, because it hands the last frame's prediction sets on
    // and restarts the set counter.
    lbrdec_InitializeLPCData(d.lpc, used);
    for (int c = 0; c < d.codedCh; c += 2) {
        // With an odd channel count the last pair has c equal to dd.
        const int dd = std::min(c + 1, d.codedCh - 1);
        decodePair(d, c / 2 + skip, c, dd, true);
    }
    // The embedded pair comes after the coded ones, and the replacement last, since it copies
    // cursors that this decodePair has just saved.
    if (d.skipEmbedded && d.codedChEven + 1 < kLbrDecResidualChannels) {
        decodePair(d, 0, d.codedChEven, d.codedChEven + 1, false);
        lbrdec_ReplaceSubframeSampleStreams(d);
    }
}

float lbrdec_GetRandomSample(LbrDecInstance& d, int sb) {
    LbrDecResidual& r = d.residualState;
    // The arithmetic runs on unsigned values and the result is cut to 16 bits, so the sequence
    // wraps without signed overflow.
    r.seed = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(r.seed) * 0x244Du + 0x3619u));
    return static_cast<float>(r.seed) * kNoiseStep *
           r.amplitude[std::clamp(sb, 0, kLbrDecResidualSubbands - 1)];
}

void lbrdec_SetRandomSamples(LbrDecInstance& d, float* x, int ch, int sb) {
    const float* envelope = d.residualState.channel[ch].envelope;
    for (int j = 0; j < 8; ++j) {
        x[j] = lbrdec_GetRandomSample(d, sb);
        // From subband 10 up the noise follows the loudness gathered from subbands 2 to 5 of the
        // same channel: an envelope of 2 gives a factor of 1, and 0 gives 0.5. The subbands must
        // therefore be decoded in rising order.
        if (sb > 9) x[j] *= (envelope[j] + 2.0f) * 0.25f;
    }
}

void lbrdec_ScaleTimeSamples(LbrDecInstance& d, float* x, int ch, int sb) {
    LbrDecResidualChannel& C = d.residualState.channel[ch];
    const int s = d.subFrame;
    // The envelope adds up magnitudes before the gain is applied, so it reflects the decoded
    // levels and not the scale factors.
    if (sb >= 2 && sb <= 5) {
        for (int j = 0; j < 8; ++j)
            C.envelope[j] += std::fabs(x[j]);
    }
    // Without new scale factors the last two of the subband are held and lowered by 2 at the start
    // and middle of the frame. From 20 and 16, sub-frame 0 gives 18 and 14, so index 16, and
    // sub-frame 8 gives index 14. Subbands from 25 up are silent.
    if (!pairOf(d, ch).grid1Present) {
        if (s == 0 || s == 8) {
            C.scale[sb][6] = static_cast<int16_t>(std::max(C.scale[sb][6] - 2, 0));
            C.scale[sb][7] = static_cast<int16_t>(std::max(C.scale[sb][7] - 2, 0));
        }
        const int sum = C.scale[sb][6] + C.scale[sb][7];
        const float g = sb < 25 && sum > -2 ? lbr_xLawToLinear[(sum / 2) & 63] : 0.0f;
        for (int j = 0; j < 8; ++j)
            x[j] *= g;
        return;
    }
    for (int j = 0; j < 4; ++j) {
        // One scale spans two sub-frames, while grid 2 refines it for each two samples. Sub-frame
        // 5 with j = 2 uses scale 22 >> 3 = 2 and grid-2 entry 22, for samples 4 and 5.
        const int t = (4 * s + j) >> 3;
        int v = C.scale[sb][t];
        if (sb >= 4) v -= C.grid2[lbr_ScalefactorToGrid2[sb]][4 * s + j];
        // A negative level means silence; the mask keeps the index below 64.
        const float g = v < 0 ? 0.0f : lbr_xLawToLinear[v & 63];
        x[2 * j] *= g;
        x[2 * j + 1] *= g;
    }
}

namespace {

// The packed value of a group of samples (types 2 and 3): `bits` bits, the middle value `fallback`
// when fewer are left or the value lies above `largest`; range errors count only while 24 bits
// or more remain.
uint32_t groupValue(LbrBitCursor& cursor, LbrReadStatus& read, int bits, uint32_t largest,
                    uint32_t fallback) {
    if (cursor.remaining >= 24) return lbrdec_GetBitStreamValueSafe(cursor, bits, read, 0, largest, fallback);
    if (cursor.remaining < bits) return fallback;
    const uint32_t v = lbr_GetBitStreamValue(cursor, bits);
    return v > largest ? fallback : v;
}

// Type 1: one bit a sample, +-0.47. False (noise) with fewer than 8 bits.
bool readType1(LbrBitCursor& cursor, LbrReadStatus& read, float* x) {
    if (cursor.remaining < 8) return false;
    const uint32_t v = lbrdec_GetBitStreamValueSafe(cursor, 8, read, 0, 255, 0x55);
    // The lowest bit is the first sample, and a set bit is the positive level.
    for (int j = 0; j < 8; ++j)
        x[j] = lbrdec_ResidualQuantizednLevel10[(v >> j) & 1];
    return true;
}

// Type 2 with its second method: a 0 bit for a zero, else a 1 bit and the sign's bit.
void readType2Codes(LbrBitCursor& cursor, float* x) {
    for (int j = 0; j < 8; ++j) {
        x[j] = 0.0f;
        // A set sign bit gives the positive level.
        if (lbr_GetBitStreamBit(cursor) != 0)
            x[j] = lbrdec_ResidualQuantizednLevel16[lbr_GetBitStreamBit(cursor)];
    }
}

// Packed groups (types 2 and 3): sample n of the run (n = 8 s - start + j) is digit n mod `size`
// of the group value; a new value is read at each group's first sample and kept in `group` for
// the sub-frames that follow. size 5: 8-bit values of five 3-level digits; size 3: 7-bit values
// of three 5-level digits.
void readPacked(LbrBitCursor& cursor, LbrReadStatus& read, int size, int first, uint32_t& group, float* x) {
    for (int j = 0; j < 8; ++j) {
        // The sample number can run past a sub-frame's end within a group, as 8 is a multiple of
        // neither 5 nor 3. Sub-frame 1 starts at sample 8, digit 3 of the group read at sample 5,
        // so sub-frames must be decoded in order.
        const size_t n = static_cast<size_t>((first + j) & 127);
        if (size == 5) {
            const int digit = lbrdec_Modulo5[n];
            if (digit == 0) group = groupValue(cursor, read, 8, 242, 121);
            // The limit keeps the lookup inside the table even when group still holds a value from
            // before this run.
            const uint32_t packed = lbrdec_ResidualPack5In8_packed[std::min<uint32_t>(group, 242)];
            x[j] = lbrdec_ResidualLevels3[(packed >> (2 * digit)) & 3];
        } else {
            const int digit = lbrdec_Modulo3[n];
            if (digit == 0) group = groupValue(cursor, read, 7, 124, 62);
            x[j] = lbrdec_ResidualLevels5[lbrdec_ResidualPack3In7[std::min<uint32_t>(group, 124)]
                                                                 [static_cast<size_t>(digit)]];
        }
    }
}

// Types 4 and 5: one code a sample while enough bits remain, else one noise sample.
void readPerSample(LbrDecInstance& d, LbrBitCursor& cursor, int type, int sb, float* x) {
    for (int j = 0; j < 8; ++j) {
        if (type == 4) {
            // Type 4 switches to noise below 24 bits, sample by sample, so a sub-frame can begin
            // with decoded values and end with noise.
            if (cursor.remaining < 24) {
                x[j] = lbrdec_GetRandomSample(d, sb);
                continue;
            }
            const uint32_t code = lbrdec_GetHuffmanCodeRQ30(cursor);
            x[j] = lbr_ResidualLevels8[code < 8 ? code : 0];
        } else {
            x[j] = cursor.remaining < 4
                       ? lbrdec_GetRandomSample(d, sb)
                       : lbr_ResidualLevels16[lbrdec_GetBitStreamValueSafe(cursor, 4, d.read, 0, 15, 7)];
        }
    }
}

// Start of the packed-group run of a quarter: after the latest replaced quarter before it, when
// this one is the channel's own.
int runStart(const LbrDecInstance& d, int ch, int sb, int q) {
    if (d.stereoOnly || replaced(d, ch, sb, q)) return 0;
    // With quarter 1 replaced, quarter 3 counts from 64, so sub-frame 12 starts at 96 - 64 = 32,
    // digit 2 of its group. saveQuarters restarts its packing count at the same place, and the two
    // must agree.
    for (int j = q - 1; j >= 0; --j) {
        if (replaced(d, ch, sb, j)) return 32 * (j + 1);
    }
    return 0;
}

// The 8 samples of subband sb of channel ch from the channel's cursor of quarter q, scaled.
void readSamples(LbrDecInstance& d, int ch, int sb, float* x) {
    LbrDecResidualChannel& C = d.residualState.channel[ch];
    const int s = d.subFrame;
    const int q = s >> 2;
    // A reference, so that the position carries over to the quarter's next sub-frame.
    LbrBitCursor& cursor = C.cursor[sb][q];
    bool decoded = true;
    switch (C.type[sb][q]) {
    case 1:
        decoded = readType1(cursor, d.read, x);
        break;
    case 2:
        // When too few bits are left for the type, the whole sub-frame of this subband becomes
        // noise instead.
        decoded = cursor.remaining >= 16;
        if (decoded && C.method[sb][q] == 1) {
            readType2Codes(cursor, x);
        } else if (decoded) {
            readPacked(cursor, d.read, 5, 8 * s - runStart(d, ch, sb, q), C.group[sb], x);
        }
        break;
    case 3:
        decoded = cursor.remaining > 6;
        if (decoded) readPacked(cursor, d.read, 3, 8 * s - runStart(d, ch, sb, q), C.group[sb], x);
        break;
    case 4:
    case 5:
        readPerSample(d, cursor, C.type[sb][q], sb, x);
        break;
    default:
        decoded = false;
        break;
    }
    // Noise passes through the same scaling as decoded samples.
    if (!decoded) lbrdec_SetRandomSamples(d, x, ch, sb);
    lbrdec_ScaleTimeSamples(d, x, ch, sb);
}

} // namespace

// Decodes sub-frame d.subFrame of one pair: samples first, then the stereo step, then prediction
// on the resulting channels. lbrdec_DecodeResidual must have prepared the frame, and sub-frames
// must be taken in order because the saved cursors move forward.
void lbrdec_DecodeResidualSubFrame(LbrDecInstance& d, int c, int dd) {
    LbrDecResidual& r = d.residualState;
    if (c < 0 || dd < c || dd >= kLbrDecResidualChannels) return;
    for (int ch = 0; ch < std::min(d.codedCh, kLbrDecResidualChannels); ++ch) {
        std::fill(std::begin(r.channel[ch].envelope), std::end(r.channel[ch].envelope), 0.0f);
    }
    const LbrDecResidualPair& P = pairOf(d, c);
    const int limitB = d.parameters.stereoLimit;
    for (int sb = 0; sb < d.subbands; ++sb) {
        // Above the stereo limit the second channel is read only where it has samples of its own;
        // elsewhere lbrdec_DeMatrixing fills it.
        const int last = sb < limitB || P.band[sb].joint != 0 ? dd : c;
        for (int ch = c; ch <= last; ++ch) {
            const int spread = d.stereoOnly ? 2 : 8;
            // Reseeding for each subband and channel keeps its noise independent of how many noise
            // samples other subbands have drawn.
            r.seed = static_cast<int16_t>(static_cast<uint16_t>(sb * spread + d.frameSeed + (ch & 1)));
            lbrdec_GetRandomSample(d, sb);
            readSamples(d, ch, sb, d.residual[ch][sb]);
        }
    }
    // Set before the stereo step, which may turn the filter off for subbands that it fills by
    // copying.
    for (int ch = c; ch <= dd; ++ch)
        std::fill(std::begin(r.channel[ch].lpcOn), std::end(r.channel[ch].lpcOn), true);
    if (c != dd) {
        for (int sb = 0; sb < d.subbands; ++sb)
            lbrdec_DeMatrixing(d, sb, c, dd);
    }
    for (int ch = c; ch <= dd; ++ch) {
        for (int sb = 0; sb < std::min(3, d.subbands); ++sb) {
            if (r.channel[ch].lpcOn[sb])
                lbrdec_LPCRestoreSubframeSubband(d.lpc, sb, ch, d.subFrame, d.residual[ch][sb]);
        }
    }
}

// Turns the two decoded signals of a subband into the pair's output channels. Below the stereo
// limit this is mid/side; above it the channels are swapped, left alone, or the second is made
// from the first.
void lbrdec_DeMatrixing(LbrDecInstance& d, int sb, int c, int dd) {
    LbrDecResidual& r = d.residualState;
    const LbrDecResidualPair& P = pairOf(d, c);
    const LbrDecResidualBand& band = P.band[sb];
    // One mask bit covers two sub-frames, so the eight bits span the sixteen of a frame.
    const int n = d.subFrame >> 1;
    const bool midSide = ((band.midSide >> n) & 1) != 0;
    float* x = d.residual[c][sb];
    float* y = d.residual[dd][sb];
    if (sb < d.parameters.stereoLimit) {
        if (midSide) {
            for (int k = 0; k < 8; ++k) {
                // Both inputs are saved first because the results overwrite them. A pair of 6 and
                // 2 becomes 4 and 2.
                const float a = x[k];
                const float b = y[k];
                x[k] = (a + b) * 0.5f;
                y[k] = (a - b) * 0.5f;
            }
        }
        return;
    }
    if (((band.swap >> n) & 1) == 0) {
        // Both channels already hold their own samples and need no change.
        if (band.joint != 0) return;
        if (sb < 3) {
            r.channel[c].lpcOn[sb] = false;
            r.channel[dd].lpcOn[sb] = false;
        }
        // Without stereo grids the copy keeps its sign, whatever the mask says.
        const float sign = P.partialStereo && midSide ? -1.0f : 1.0f;
        for (int k = 0; k < 8; ++k)
            y[k] = sign * x[k];
        return;
    }
    for (int k = 0; k < 8; ++k) {
        const float a = x[k];
        const float b = y[k];
        x[k] = b;
        // The mask bit reverses the sign of the second output: 6 and 2 become 2 and -6 when it is
        // set, 2 and 6 when not.
        y[k] = midSide ? -a : a;
    }
}

namespace {

// Weight of sample k in quarter position u between the previous gain f0 and the new f1.
float ramp(int u, int k, float f0, float f1) {
    // The weights add up to 32, and the gain table's 1/32 takes that out again. At u = 1, k = 4
    // they are 20 and 12.
    return static_cast<float>(32 - 8 * u - k) * f0 + static_cast<float>(8 * u + k) * f1;
}

} // namespace

// Applies the stereo-grid gains above the stereo limit, gliding over the 32 samples of a quarter
// from the last gain to the new one. It multiplies in place, so it must run after
// lbrdec_DeMatrixing has filled the second channel, and once per sub-frame.
void lbrdec_ProcessResidualPartialStereo(LbrDecInstance& d, int c, int dd) {
    LbrDecResidual& r = d.residualState;
    const LbrDecResidualPair& P = pairOf(d, c);
    const int limitB = d.parameters.stereoLimit;
    const int q = d.subFrame >> 2;
    const int u = d.subFrame & 3;
    for (int g = 0; g < groupsFrom(limitB, d.subbands); ++g) {
        for (int ch = c; ch <= dd; ++ch) {
            LbrDecResidualChannel& C = r.channel[ch];
            const int i = gainIndex(C.stereoGrid[g][q]);
            const float f1 = lbrdec_ResidualScale[i];
            const float f0 =
                d.countdown < 13 ? lbrdec_ResidualScale[std::min<int>(C.previousStereo[g], 39)] : f1;
            for (int sb = limitB + 4 * g; sb < std::min(limitB + 4 * g + 4, d.subbands); ++sb) {
                // Subbands with two coded channels already carry their own levels.
                if (P.band[sb].joint != 0) continue;
                for (int k = 0; k < 8; ++k)
                    d.residual[ch][sb][k] *= ramp(u, k, f0, f1);
            }
            // Stored in the quarter's last sub-frame, because the three before it still need the
            // old gain as their starting point.
            if (u == 3) C.previousStereo[g] = static_cast<uint8_t>(i);
        }
    }
}

// Builds a channel from one of the first two by the spatial gains, replacing what the channel
// held. The source's samples for this sub-frame must be finished first. With flag false it just
// keeps the last gain index current, so that a later glide starts from the right level.
void lbrdec_ProcessSpatial(LbrDecInstance& d, int which, int ch, bool flag) {
    const int u = d.subFrame & 3;
    if ((!flag && u != 3) || ch < 2 || ch >= kLbrDecResidualChannels || which < 0 || which > 1) return;
    LbrDecResidualChannel& C = d.residualState.channel[ch];
    const int q = d.subFrame >> 2;
    for (int g = 0; g < groupsFrom(0, d.subbands); ++g) {
        const int i = gainIndex(C.spatialGrid[g][q]);
        if (flag) {
            const float f1 = lbrdec_ResidualScale[i];
            const float f0 = lbrdec_ResidualScale[std::min<int>(C.previousSpatial[g], 39)];
            for (int sb = 4 * g; sb < std::min(4 * g + 4, d.subbands); ++sb) {
                for (int k = 0; k < 8; ++k)
                    d.residual[ch][sb][k] = ramp(u, k, f0, f1) * d.residual[which][sb][k];
            }
        }
        if (u == 3) C.previousSpatial[g] = static_cast<uint8_t>(i);
    }
}
