// A reader of the encoder's tonal chunks written from their field list (chunk header, scale
// factors, per group slot advances, frequency steps, main channel, amplitude, phase and the other
// channels' differences), shared by the tonal coder's and the frame loop's tests.
#pragma once

#include <cstdint>
#include <vector>

#include "lbr/internal/LbrBitStream.h"
#include "lbr/internal/LbrHuffman.h"
#include "lbr/internal/LbrHuffmanTables.h"

namespace lbrenc_test {

struct ReadTone {
    int group, slot, bin, main;
    int amplitude; // as coded: relative to the band scale factor when those are on
    int phase;
    std::vector<int> others; // per other channel: -1 absent, else amplitude difference * 8 + phase difference
};

struct ReadChunk {
    int id;
    int bytes;
};

struct TonalReader {
    TonalReader(int codedChannels, bool scaleFactorsOn) : coded(codedChannels), scale(scaleFactorsOn) {}
    int coded;
    bool scale;
    std::vector<ReadChunk> chunks;
    std::vector<int> scaleFactors;
    std::vector<ReadTone> tones;
    std::vector<std::vector<int>> advances = std::vector<std::vector<int>>(5); // advance symbols per group
    bool ok = true;

    uint32_t bucketValue(LbrBitCursor& c, int table) {
        const uint32_t b =
            lbrdec_GetHuffmanCodeByTree(lbrenc_HuffmanTables[table], lbrenc_HuffmanTableBytes[table], c);
        if (b >= 43) {
            ok = false;
            return 0;
        }
        return lbr_HuffmanFirstNum[b] + lbr_GetBitStreamValue(c, static_cast<int>(b / 4));
    }
    uint32_t direct(LbrBitCursor& c, int table) {
        return lbrdec_GetHuffmanCodeByTree(lbrenc_HuffmanTables[table], lbrenc_HuffmanTableBytes[table], c);
    }

    void group(LbrBitCursor& c, int g) {
        const int slots = 16 >> g;
        const int table = kLbrTonalFrequencyDifference0 + g;
        int slot = 0, lastBin = 0;
        while (slot < slots && ok) {
            const uint32_t v = bucketValue(c, table);
            if (v <= 1) {
                advances[static_cast<size_t>(g)].push_back(static_cast<int>(v));
                slot += v == 1 ? 8 : 1;
                lastBin = 0;
                continue;
            }
            ReadTone t{g, slot, lastBin + static_cast<int>(v) - 1, 0, 0, 0, {}};
            lastBin = t.bin;
            const int bitsForChannel[8] = {0, 1, 2, 2, 3, 3, 3, 3};
            if (coded > 1) t.main = static_cast<int>(lbr_GetBitStreamValue(c, bitsForChannel[coded - 1]));
            t.amplitude = static_cast<int>(direct(c, scale ? kLbrTonalScalefactor : kLbrTonalAmplitude));
            t.phase = static_cast<int>(lbr_GetBitStreamValue(c, 3));
            for (int ch = 0; ch < coded; ++ch) {
                if (ch == t.main) continue;
                if (lbr_GetBitStreamValue(c, 1) == 0) {
                    t.others.push_back(-1);
                    continue;
                }
                const int a = static_cast<int>(direct(c, kLbrTonalAmplitudeDifference));
                const int p = static_cast<int>(direct(c, kLbrTonalPhaseDifference));
                t.others.push_back(a * 8 + p);
            }
            tones.push_back(t);
        }
        if (slot != slots) ok = false;
    }

    // Reads chunks until the bytes end: 2-byte headers (id, length).
    void read(const std::vector<uint8_t>& bytes) {
        size_t at = 0;
        while (at + 2 <= bytes.size() && ok) {
            const int id = bytes[at], n = bytes[at + 1];
            chunks.push_back({id, n});
            LbrBitCursor c = lbr_OpenReader(bytes.data() + at + 2, static_cast<uint32_t>(n), 8 * n);
            if (id == 0x0E) {
                for (int b = 0; b < 6; ++b)
                    scaleFactors.push_back(static_cast<int>(lbr_GetBitStreamValue(c, 6)));
            } else if (id >= 0x17 && id <= 0x1B) {
                group(c, id - 0x17);
            } else if (id >= 0x11 && id <= 0x15) {
                group(c, id - 0x11);
            } else if (id == 0x10 || id == 0x16) {
                if (id == 0x16)
                    for (int b = 0; b < 6; ++b)
                        scaleFactors.push_back(static_cast<int>(lbr_GetBitStreamValue(c, 6)));
                for (int g = 4; g >= 0; --g)
                    group(c, g);
            } else {
                ok = false;
            }
            at += 2 + static_cast<size_t>(n);
        }
    }
};

} // namespace lbrenc_test
