// Fixtures of core frames for the tests: deterministic values, random side information and
// audio within each quantiser's range, whole frames with a guard word after them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/CoreCodeTables.h"
#include "core/internal/VQ.h"
#include "testsupport/CoreFrameWriter.h"

namespace coretest {

constexpr int kLevels[10] = {3, 5, 7, 9, 13, 17, 25, 33, 65, 129};

inline int64_t Clip24(int64_t x) {
    return std::clamp<int64_t>(x, -8388608, 8388607);
}

// Largest level magnitude of ABITS a: from its level count when a book codes it, from the code
// width (a - 3 bits, two's complement) when linear codes carry it.
inline int MaxLevel(int a, bool linear = true) {
    const int books = a <= 10 ? (kLevels[a - 1] - 1) / 2 : 1 << 30;
    return linear && a > 7 ? std::min(books, (1 << (a - 4)) - 1) : books;
}

// The test's own dequantisation of one sample.
inline int64_t OwnDequantize(int64_t x, int64_t scale, int64_t adj, int64_t step) {
    const int64_t s = std::min<int64_t>(scale * adj / (int64_t(1) << 22), 8388607);
    const int64_t p = s * step;
    const int bits = p > 0 ? 64 - __builtin_clzll(uint64_t(p)) : 0;
    if (bits <= 23) return Clip24((x * p + (int64_t(1) << 21)) >> 22);
    const int64_t m = p >> (bits - 23);
    const int shift = 45 - bits;
    if (shift < 0) return x == 0 ? 0 : (x > 0 ? 8388607 : -8388608);
    return Clip24((x * m + (shift > 0 ? (int64_t(1) << (shift - 1)) : 0)) >> shift);
}

// Deterministic values for fixtures.
struct Lcg {
    uint32_t state;
    int Next(int lo, int hi) {
        state = state * 1664525u + 1013904223u;
        return lo + int((state >> 8) % uint32_t(hi - lo + 1));
    }
};

// A frame of the given header and subframes, FSIZE set to what they need.
inline std::vector<uint32_t> BuildFrame(HeaderFields h, const std::vector<SubframeFields>& subs) {
    h.subfs = int(subs.size()) - 1;
    coretest::BitWriter probe;
    coretest::WriteHeader(probe, h);
    for (const SubframeFields& s : subs)
        coretest::WriteSubframe(probe, h, s);
    h.fsize = std::max(95, (probe.Bits() + 7) / 8 + 3);
    coretest::BitWriter w;
    coretest::WriteHeader(w, h);
    for (const SubframeFields& s : subs)
        coretest::WriteSubframe(w, h, s);
    w.PadToBytes(h.fsize + 1);
    std::vector<uint32_t> words = w.Words();
    words.push_back(0xA5A5A5A5u); // guard word, outside the frame
    return words;
}

// A frame of the given header and subframes followed by the optional information (AUXCT with
// zero bytes when AUXF is 1) and the given chunks, each from a 32-bit boundary; FSIZE set to
// what they need.
inline std::vector<uint32_t> BuildFrameWithChunks(HeaderFields h, const std::vector<SubframeFields>& subs,
                                                  const std::vector<std::vector<uint8_t>>& chunks) {
    h.subfs = int(subs.size()) - 1;
    const auto write = [&](coretest::BitWriter& w) {
        coretest::WriteHeader(w, h);
        for (const SubframeFields& s : subs)
            coretest::WriteSubframe(w, h, s);
        if (h.auxf == 1) {
            w.Put(1, 6); // AUXCT: one byte the decoder skips
            w.Put(0, 8);
        }
        for (const std::vector<uint8_t>& c : chunks)
            coretest::PutWordAligned(w, c);
    };
    coretest::BitWriter probe;
    write(probe);
    h.fsize = std::max(95, (probe.Bits() + 7) / 8 - 1);
    coretest::BitWriter w;
    write(w);
    w.PadToBytes(h.fsize + 1);
    std::vector<uint32_t> words = w.Words();
    words.push_back(0xA5A5A5A5u); // guard word, outside the frame
    return words;
}

// A frame of the given header and subframes whose last bytes are `tail`, starting on a 32-bit
// boundary at least 8 bytes after the subframes (FSIZE set to fit).
inline std::vector<uint32_t> BuildFrameEndingWith(HeaderFields h, const std::vector<SubframeFields>& subs,
                                                  const std::vector<uint8_t>& tail) {
    h.subfs = int(subs.size()) - 1;
    coretest::BitWriter probe;
    coretest::WriteHeader(probe, h);
    for (const SubframeFields& s : subs)
        coretest::WriteSubframe(probe, h, s);
    const int start = std::max(((probe.Bits() + 31) / 32) * 4 + 8, 96 - int(tail.size()) + 3) / 4 * 4;
    h.fsize = start + int(tail.size()) - 1;
    coretest::BitWriter w;
    coretest::WriteHeader(w, h);
    for (const SubframeFields& s : subs)
        coretest::WriteSubframe(w, h, s);
    while (w.Bits() < 8 * start)
        w.Put(0, 1);
    for (uint8_t b : tail)
        w.Put(b, 8);
    std::vector<uint32_t> words = w.Words();
    words.push_back(0xA5A5A5A5u); // guard word, outside the frame
    return words;
}

// Random X96 fields of the set's channels: v of every kind up to the set's largest, scale
// differences within the small books' reach, levels within each quantiser's range.
inline X96SubframeFields RandomX96(const X96SetFields& x, int revno, Lcg& g, int nssc) {
    X96SubframeFields s;
    const int start = revno <= 7 ? x.start : 32;
    const int maxV = x.highRes ? 15 : 7;
    for (int c = x.first; c < x.first + x.channels; ++c) {
        int scale = g.Next(20, 40);
        for (int b = start; b < x.nsubs[c]; ++b) {
            const int v = g.Next(0, maxV);
            s.v[c][b] = v;
            scale = std::clamp(scale + g.Next(-3, 3), 0, 63);
            s.scale[c][b] = scale;
            s.vq[c][b][0] = g.Next(0, 1023);
            s.vq[c][b][1] = g.Next(0, 1023);
            if (v >= 2) {
                const int a = v - 1;
                const bool linear = a > 10 || x.sel[c][a - 1] == BooksOfIndex(a);
                for (int i = 0; i < 8 * nssc; ++i)
                    s.audio[c][b][i] = g.Next(-MaxLevel(a, linear), MaxLevel(a, linear));
            }
        }
    }
    return s;
}

// Random side information and audio for every band of h's channels.
inline SubframeFields RandomSubframe(const HeaderFields& h, Lcg& g, int ssc, int maxAbits) {
    SubframeFields s;
    s.ssc = ssc;
    for (int c = 0; c <= h.pchs; ++c) {
        const int scaleMax = h.shuff[c] == 6 ? 124 : 62;
        int previous = g.Next(10, scaleMax - 10);
        for (int b = 0; b < h.vqsub[c] + 1; ++b) {
            int a = g.Next(0, maxAbits);
            if (h.bhuff[c] < 5) a = std::clamp(a, 1, 12); // the books code ABITS 1..12
            if (h.bhuff[c] == 5) a = std::min(a, 15);
            s.abits[c][b] = a;
            s.tmode[c][b] = ssc > 0 && a > 0 ? g.Next(0, ssc) : 0;
            for (int k = 0; k < 2; ++k) {
                previous = std::clamp(previous + g.Next(-8, 8), 0, scaleMax);
                s.scale[c][b][k] = previous;
            }
            const bool linear = a > 10 || (a > 0 && h.sel[c][a - 1] == coretest::BooksOfIndex(a));
            for (int i = 0; i < 8 * (ssc + 1); ++i)
                s.audio[c][b][i] = a > 0 ? g.Next(-MaxLevel(a, linear), MaxLevel(a, linear)) : 0;
        }
        for (int b = h.vqsub[c] + 1; b < h.subs[c] + 2; ++b) {
            previous = std::clamp(previous + g.Next(-8, 8), 0, scaleMax);
            s.scale[c][b][0] = previous;
            s.hfreq[c][b] = g.Next(0, 1023);
        }
    }
    // Scales as the writer codes them: the second only with a transient.
    for (int c = 0; c <= h.pchs; ++c)
        for (int b = 0; b < 32; ++b)
            if (s.tmode[c][b] == 0) s.scale[c][b][1] = s.scale[c][b][0];
    return s;
}

// Copies channel `from`'s header fields to channel `to`.
inline void CopyChannelHeader(HeaderFields& h, int from, int to) {
    h.subs[to] = h.subs[from];
    h.vqsub[to] = h.vqsub[from];
    h.joinx[to] = h.joinx[from];
    h.thuff[to] = h.thuff[from];
    h.shuff[to] = h.shuff[from];
    h.bhuff[to] = h.bhuff[from];
    for (int q = 0; q < 10; ++q) {
        h.sel[to][q] = h.sel[from][q];
        h.adj[to][q] = h.adj[from][q];
    }
}

// Copies channel `from`'s subframe fields to channel `to`.
inline void CopyChannelFields(SubframeFields& s, int from, int to) {
    for (int b = 0; b < 32; ++b) {
        s.pmode[to][b] = s.pmode[from][b];
        s.pvq[to][b] = s.pvq[from][b];
        s.abits[to][b] = s.abits[from][b];
        s.tmode[to][b] = s.tmode[from][b];
        s.scale[to][b][0] = s.scale[from][b][0];
        s.scale[to][b][1] = s.scale[from][b][1];
        s.joint[to][b] = s.joint[from][b];
        s.hfreq[to][b] = s.hfreq[from][b];
        for (int i = 0; i < 32; ++i)
            s.audio[to][b][i] = s.audio[from][b][i];
    }
}

// A header of linear and block codes: BHUFF and SHUFF 6, every SEL the group's last member.
inline HeaderFields Header(int channels, int subs, int vqsub) {
    HeaderFields h;
    h.pchs = channels - 1;
    for (int c = 0; c < 8; ++c) {
        h.subs[c] = subs;
        h.vqsub[c] = vqsub;
        h.bhuff[c] = 6;
        h.shuff[c] = 6;
        for (int q = 1; q <= 10; ++q)
            h.sel[c][q - 1] = coretest::BooksOfIndex(q); // linear or block codes
    }
    return h;
}

// A 5.1 header (AMODE 9, LFE decimated by 64) of linear and block codes, NBLKS nblks.
inline HeaderFields FivePointOneHeader(int subs, int vqsub, int nblks) {
    HeaderFields h = Header(5, subs, vqsub);
    h.amode = 9;
    h.lff = 2;
    h.nblks = nblks;
    return h;
}

// A 5.1 frame (LFE flag lff) of two subframes of two subsubframes with `extra` more channels
// (slots 5 ..) of Huffman-coded side information and audio, some of their bands predicted: the
// fields of extension channels, which the tests write as XCh or XXCH data.
struct ExtChFixture {
    HeaderFields core;                // the core header; channels 5.. hold the extension fields
    std::vector<SubframeFields> subs; // every channel filled
};

inline ExtChFixture MakeExtChFixture(int extra, uint32_t seed, int lff = 2) {
    ExtChFixture x;
    x.core = FivePointOneHeader(12, 9, 31);
    x.core.lff = lff;
    for (int c = 5; c < 5 + extra; ++c) {
        x.core.subs[c] = 6 + c;
        x.core.vqsub[c] = 4 + c;
        x.core.thuff[c] = 1;
        x.core.shuff[c] = 2;
        x.core.bhuff[c] = 2;
        for (int q = 1; q <= 10; ++q) {
            x.core.sel[c][q - 1] = (q + c) % (BooksOfIndex(q) + 1);
            x.core.adj[c][q - 1] = (q + c) % 4;
        }
    }
    HeaderFields all = x.core;
    all.pchs = 4 + extra;
    Lcg g{seed};
    for (int k = 0; k < 2; ++k) {
        SubframeFields s = RandomSubframe(all, g, 1, 9);
        for (int c = 5; c < 5 + extra; ++c)
            for (int b = 0; b < 6; ++b)
                if (s.abits[c][b] > 0) {
                    s.pmode[c][b] = 1;
                    s.pvq[c][b] = g.Next(0, 4095);
                }
        x.subs.push_back(s);
    }
    return x;
}

// What the decoder must hold in each subband after each subframe, computed from the fields.
struct Expected {
    int64_t x[8][32][32] = {};
    int64_t hist[8][32][4] = {};
};

// The subband samples of the subframe from its fields: the test's own dequantisation, ADPCM
// from the history left by the previous subframe, vectors and joint intensity.
inline void OwnSubbands(const HeaderFields& h, const SubframeFields& s, Expected& e) {
    const int n = 8 * (s.ssc + 1) + s.psc;
    const int chans = h.pchs + 1;
    const int* table[8];
    for (int c = 0; c < chans; ++c)
        table[c] = h.shuff[c] == 6 ? kCoreDecScaleFactor7Bit : kCoreDecScaleFactor6Bit;
    const int adjQ22[4] = {0x400000, 0x480000, 0x500000, 0x5C0000};
    for (int c = 0; c < chans; ++c) {
        for (int b = 0; b < 32; ++b)
            for (int i = 0; i < 32; ++i)
                e.x[c][b][i] = 0;
        for (int b = 0; b < h.vqsub[c] + 1 && b < h.subs[c] + 2; ++b) {
            const int a = s.abits[c][b];
            if (a == 0) continue;
            const struct_ScalarTableInit& steps =
                h.rate == 31 ? kCoreLosslessStepSizeInit : kCoreLossyStepSizeInit;
            const int64_t step = int64_t(steps.dValues[a]);
            const int sel = a <= 10 ? h.sel[c][a - 1] : 0;
            const int64_t adj =
                a <= 10 && sel < coretest::BooksOfIndex(a) ? adjQ22[h.adj[c][a - 1]] : 0x400000;
            for (int i = 0; i < n; ++i) {
                const bool second = s.tmode[c][b] > 0 && i >= 8 * s.tmode[c][b];
                const int64_t scale = table[c][s.scale[c][b][second ? 1 : 0]];
                e.x[c][b][i] = OwnDequantize(s.audio[c][b][i], scale, adj, step);
            }
            if (s.pmode[c][b] == 1) {
                int64_t coeff[4];
                for (int k = 0; k < 4; ++k)
                    coeff[k] = int64_t(kLPC_QBCodebook[s.pvq[c][b] * 4 + k]) * 256;
                for (int i = 0; i < n; ++i) {
                    int64_t p = 0;
                    for (int k = 0; k < 4; ++k) {
                        const int j = i - 1 - k;
                        p += coeff[k] * (j >= 0 ? e.x[c][b][j] : e.hist[c][b][4 + j]);
                    }
                    e.x[c][b][i] = Clip24(e.x[c][b][i] + Clip24((p + (1 << 20)) >> 21));
                }
            }
        }
        for (int b = h.vqsub[c] + 1; b < h.subs[c] + 2; ++b)
            for (int i = 0; i < n; ++i) {
                const int v = UnpackSignedByte(kHIF_IBCodebook, s.hfreq[c][b] * 32 + i);
                e.x[c][b][i] = Clip24((int64_t(v) * table[c][s.scale[c][b][0]] + 8) >> 4);
            }
    }
    for (int c = 0; c < chans; ++c) {
        if (h.joinx[c] == 0) continue;
        const int src = h.joinx[c] - 1;
        for (int b = h.subs[c] + 2; b < h.subs[src] + 2; ++b) {
            const int64_t j = int64_t(kCoreJointScaleInit.dValues[s.joint[c][b] + 64]);
            for (int i = 0; i < n; ++i)
                e.x[c][b][i] = Clip24((e.x[src][b][i] * j + 0x10000) >> 17);
        }
    }
    for (int c = 0; c < chans; ++c)
        for (int b = 0; b < 32; ++b) {
            for (int k = 0; k < 4; ++k)
                e.hist[c][b][k] = e.x[c][b][n - 4 + k];
        }
}

} // namespace coretest
