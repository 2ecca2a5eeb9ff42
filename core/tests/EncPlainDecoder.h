// A plain decoder of core subband codes for the encoder's tests, written from a decoder's rules
// and independent of the encoder's code: the dequantisation of one sample, the rebuild of one
// band over a frame (segments by TMODE, ADPCM from the integer predictor codebook, history from
// the last four samples) and of a high-frequency VQ band.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/CoreCodeTables.h"
#include "core/internal/VQ.h"

namespace plain {

inline int64_t Clip24(int64_t v) {
    return v < -8388608 ? -8388608 : (v > 8388607 ? 8388607 : v);
}

// A decoder's dequantisation of one sample: s' = min(s x ADJ >> 22, 8388607) with ADJ 1.0 in
// Q22, P = s' x step, normalised to 23 bits, then rounded down by the shift.
inline int64_t PlainDequant(int64_t x, int64_t scale, int64_t step) {
    const int64_t adjusted = std::min<int64_t>((scale * 0x400000) >> 22, 8388607);
    const int64_t p = adjusted * step;
    int n = 0;
    while (n < 63 && (int64_t(1) << n) <= p)
        ++n;
    int64_t m = p;
    int shift = 22;
    if (p > 0 && n > 23) {
        m = p >> (n - 23);
        shift = 45 - n;
    }
    const int64_t r = shift >= 1 ? (int64_t(1) << (shift - 1)) : 0;
    return Clip24((x * m + r) >> shift);
}

inline int64_t Step(int abits) {
    return static_cast<int64_t>(kCoreLossyStepSizeInit.dValues[abits]);
}

// A decoder's X96 noise of n samples at scale (RMS) from the band's generator state.
inline void PlainNoise(uint32_t& state, int64_t scale, int64_t* out, int n) {
    const int64_t a = (scale * 29058987 + (int64_t(1) << 22)) >> 23;
    for (int i = 0; i < n; ++i) {
        state = state * 1103515245u + 12345u;
        const int64_t r = int64_t(state & 0x7FFFFFFF) - (int64_t(1) << 30);
        out[i] = (a * r + (int64_t(1) << 30)) >> 31;
    }
}

// A decoder's rebuild of one band of one frame from its codes: segments by TMODE, ADPCM from the
// integer "LPC_VQB" codebook (Q13 shifted to Q21), history from the last four samples. With a
// noise state the band is an X96 band: ABITS 0 is noise (silence below scale 2), 1 the
// high-frequency vectors whose indices lead the subframe's codes (16 values each, no
// prediction), a >= 2 the quantiser a - 1.
inline std::vector<int64_t> PlainDecodeBand(const std::vector<int>& abits, const std::vector<int>& pmode,
                                            const std::vector<int>& pvq, const std::vector<int>& tmode,
                                            const std::vector<float>& scales, const std::vector<int>& indices,
                                            int64_t history[4], int len, uint32_t* x96Noise = nullptr) {
    std::vector<int64_t> out;
    for (size_t s = 0; s < abits.size(); ++s) {
        std::vector<int64_t> v(4 + len, 0);
        for (int k = 0; k < 4; ++k)
            v[k] = history[k];
        const int64_t scale0 = int64_t(scales[2 * s]);
        if (x96Noise != nullptr && abits[s] == 0) {
            if (scale0 >= 2) PlainNoise(*x96Noise, scale0, v.data() + 4, len);
        } else if (x96Noise != nullptr && abits[s] == 1) {
            for (int n = 0; n < len; ++n) {
                const int q = UnpackSignedByte(kHIF_IBCodebook, 32 * indices[s * len + n / 16] + n % 16);
                v[4 + n] = Clip24((q * scale0 + 8) >> 4);
            }
        } else if (abits[s] > 0) {
            const int quantiser = x96Noise != nullptr ? abits[s] - 1 : abits[s];
            const int first = tmode[s] != 0 ? 8 * tmode[s] : len;
            for (int n = 0; n < len; ++n) {
                const int64_t sc = int64_t(scales[2 * s + (n < first ? 0 : 1)]);
                v[4 + n] = PlainDequant(indices[s * len + n], sc, Step(quantiser));
            }
            if (pmode[s] == 1) {
                int64_t c[4];
                for (int k = 0; k < 4; ++k)
                    c[k] = int64_t(kLPC_QBCodebook[4 * pvq[s] + k]) << 8;
                for (int i = 4; i < 4 + len; ++i) {
                    int64_t p = 0;
                    for (int k = 0; k < 4; ++k)
                        p += c[k] * v[i - 1 - k];
                    p = Clip24((p + (1 << 20)) >> 21);
                    v[i] = Clip24(v[i] + p);
                }
            }
        }
        for (int k = 0; k < 4; ++k)
            history[k] = v[len + k];
        out.insert(out.end(), v.begin() + 4, v.end());
    }
    return out;
}

// A decoder's rebuild of a VQ band's subframe: clip24((v x scale + 8) >> 4) per Q4 value.
inline int64_t PlainVQ(int vqIndex, int n, int64_t scale) {
    const int v = UnpackSignedByte(kHIF_IBCodebook, 32 * vqIndex + n);
    return Clip24((v * scale + 8) >> 4);
}

// Sample-code bits of ABITS class a's symbols under the cheapest book of the class (the lower
// book on a tie), which goes to sel.
inline int PlainCheapestBookBits(const std::vector<int>& symbols, int a, int& sel) {
    const CoreHuffSetInit& set = kCoreHuffSets[kHuffSetAbits1 + a - 1];
    int best = -1;
    for (int j = 0; j < set.nTables; ++j) {
        int total = 0;
        for (int sym : symbols)
            total += set.pSet[2 * set.nEntries * j + sym];
        if (best < 0 || total < best) {
            best = total;
            sel = j;
        }
    }
    return best;
}

// Fixed-width sample bits of len samples of ABITS class a: block codes up to 7, else a - 3 bits
// a sample.
inline int PlainFixedBits(int a, int len) {
    return a >= 8 ? (a - 3) * len : kCoreBlockCodeInit[a - 1].nCodeBits * len / 4;
}

// A Huffman book's symbol of a signed index: 2v - 1 above 0, -2v otherwise.
inline int PlainSymbol(int v) {
    return v > 0 ? 2 * v - 1 : -2 * v;
}

// Sample-code bits of coded bands, each given as its ABITS class (1..) and its len indices:
// classes up to huffClasses take the cheapest book of the class over all its bands (nothing when
// empty), the others fixed widths; with adj, 2 ADJ bits for each class up to huffClasses whose
// SEL selects a book.
inline int PlainClassBits(const std::vector<std::pair<int, const int*>>& bands, int huffClasses, int len,
                          bool adj) {
    int bits = 0;
    std::vector<std::vector<int>> symbols(std::size_t(huffClasses) + 1);
    for (const auto& [a, index] : bands) {
        if (a > huffClasses) {
            bits += PlainFixedBits(a, len);
            continue;
        }
        for (int n = 0; n < len; ++n)
            symbols[std::size_t(a)].push_back(PlainSymbol(index[n]));
    }
    for (int a = 1; a <= huffClasses; ++a) {
        int sel = 0;
        if (!symbols[std::size_t(a)].empty()) bits += PlainCheapestBookBits(symbols[std::size_t(a)], a, sel);
        if (adj && sel < kCoreHuffBooksPerAbits[a - 1]) bits += 2;
    }
    return bits;
}

} // namespace plain
