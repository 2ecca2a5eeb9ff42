// The core frame writer of the tests: a plain MSB-first bit writer and the frame header written
// field by field from the header's field list (names and widths written out here, not taken from
// the reader), so that fixtures do not depend on the code they check.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/CoreCodeTables.h"
#include "core/FrameBuffer.h"

namespace coretest {

// Appends values most significant bit first into 32-bit words.
class BitWriter {
  public:
    void Put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (m_nBits % 32 == 0) m_Words.push_back(0);
            if ((value >> i) & 1u) m_Words.back() |= 1u << (31 - m_nBits % 32);
            ++m_nBits;
        }
    }
    // Pads with zero bits up to a whole number of bytes.
    void PadToBytes(int bytes) {
        while (m_nBits < 8 * bytes)
            Put(0, 1);
    }
    int Bits() const { return m_nBits; }
    std::vector<uint32_t>& Words() { return m_Words; }

  private:
    std::vector<uint32_t> m_Words;
    int m_nBits = 0;
};

// The fields of a frame header; the defaults describe a stereo frame of 512 samples at 48 kHz.
struct HeaderFields {
    uint32_t sync = 0x7FFE8001u;
    int ftype = 1, shrt = 31, cpf = 0, nblks = 15, fsize = 1023, amode = 2, sfreq = 13;
    int rate = 15, dmix = 0, dynf = 0, timef = 0, auxf = 0, hdcd = 0;
    int extAudioId = 0, extAudio = 0, aspf = 0, lff = 0, hflag = 1, hcrc = 0;
    int filts = 0, vernum = 7, chist = 0, pcmr = 6, sumf = 0, sums = 0, dialnorm = 0;
    int subfs = 0, pchs = 1;
    int subs[8] = {30, 30, 30, 30, 30, 30, 30, 30};
    int vqsub[8] = {31, 31, 31, 31, 31, 31, 31, 31};
    int joinx[8] = {}, thuff[8] = {}, shuff[8] = {}, bhuff[8] = {};
    int sel[8][10] = {}; // quantiser index 1 .. 10
    int adj[8][10] = {}; // 2-bit adjustment codes, written where SEL selects a Huffman book
    int ahcrc = 0;
};

// Huffman books for quantiser index 1 (1), 2 to 5 (3 each), 6 to 10 (7 each): a SEL below the
// count selects a book, the count itself the group's last member.
inline int BooksOfIndex(int q) {
    return q == 1 ? 1 : q <= 5 ? 3 : 7;
}
inline int SelBits(int q) {
    return q == 1 ? 1 : q <= 5 ? 2 : 3;
}

// The channel fields of an audio coding header for channels first .. n-1, each field for all
// of them before the next, then AHCRC with CPF.
inline void WriteCodingHeader(BitWriter& w, const HeaderFields& h, int first, int n) {
    for (int c = first; c < n; ++c)
        w.Put(h.subs[c], 5);
    for (int c = first; c < n; ++c)
        w.Put(h.vqsub[c], 5);
    for (int c = first; c < n; ++c)
        w.Put(h.joinx[c], 3);
    for (int c = first; c < n; ++c)
        w.Put(h.thuff[c], 2);
    for (int c = first; c < n; ++c)
        w.Put(h.shuff[c], 3);
    for (int c = first; c < n; ++c)
        w.Put(h.bhuff[c], 3);
    for (int q = 1; q <= 10; ++q)
        for (int c = first; c < n; ++c)
            w.Put(h.sel[c][q - 1], SelBits(q));
    for (int q = 1; q <= 10; ++q)
        for (int c = first; c < n; ++c)
            if (h.sel[c][q - 1] < BooksOfIndex(q)) w.Put(h.adj[c][q - 1], 2);
    if (h.cpf == 1) w.Put(h.ahcrc, 16);
}

inline void WriteHeader(BitWriter& w, const HeaderFields& h) {
    w.Put(h.sync, 32);
    w.Put(h.ftype, 1);
    w.Put(h.shrt, 5);
    w.Put(h.cpf, 1);
    w.Put(h.nblks, 7);
    w.Put(h.fsize, 14);
    w.Put(h.amode, 6);
    w.Put(h.sfreq, 4);
    w.Put(h.rate, 5);
    w.Put(h.dmix, 1);
    w.Put(h.dynf, 1);
    w.Put(h.timef, 1);
    w.Put(h.auxf, 1);
    w.Put(h.hdcd, 1);
    w.Put(h.extAudioId, 3);
    w.Put(h.extAudio, 1);
    w.Put(h.aspf, 1);
    w.Put(h.lff, 2);
    w.Put(h.hflag, 1);
    if (h.cpf == 1) w.Put(h.hcrc, 16);
    w.Put(h.filts, 1);
    w.Put(h.vernum, 4);
    w.Put(h.chist, 2);
    w.Put(h.pcmr, 3);
    w.Put(h.sumf, 1);
    w.Put(h.sums, 1);
    w.Put(h.dialnorm, 4);
    w.Put(h.subfs, 4);
    w.Put(h.pchs, 3);
    WriteCodingHeader(w, h, 0, h.pchs + 1);
}

// Books of the shared table (core/CoreCodeTables.h) by the group that selects them: 4 transient-
// mode, 5 bit-allocation, 5 scale-factor books, then the audio books of ABITS 1..10.
inline int TModeBook(int thuff) {
    return thuff;
}
inline int BitAllocBook(int bhuff) {
    return 4 + bhuff;
}
inline int ScaleBook(int shuff) {
    return 9 + shuff;
}
inline int AudioBook(int abits, int sel) {
    int b = 14;
    for (int a = 1; a < abits; ++a)
        b += BooksOfIndex(a);
    return b + sel;
}

// Writes the code of `value` from decoder book `book`.
inline void PutBookValue(BitWriter& w, int book, int value) {
    const int* t = kCoreDecBooks[book].pTriples;
    for (int i = 0; i < t[0]; ++i)
        if (t[1 + 3 * i] == value) {
            w.Put(uint32_t(t[3 + 3 * i]), t[2 + 3 * i]);
            return;
        }
    throw std::runtime_error("value not in book");
}

// The fields of one subframe, indexed by channel and subband; scale indices are table indices
// (the writer codes the differences for the delta-coded books), joint values are the coded
// index (-64 .. 64), audio values the quantised levels.
struct SubframeFields {
    int ssc = 0, psc = 0;
    int pmode[8][32] = {}, pvq[8][32] = {};
    int abits[8][32] = {}, tmode[8][32] = {};
    int scale[8][32][2] = {};
    int joinShuff[8] = {}, joint[8][32] = {};
    int dmix[8][2] = {};
    int dynIndex = 0, sicrc = 0;
    int hfreq[8][32] = {};
    int lfe[16] = {}, lfeScale = 0;
    int audio[8][32][32] = {};
    uint32_t dsync = 0xFFFF;
};

// Scale index i through the channel's SHUFF: books carry the difference from the previous
// index of the channel, linear codes the index itself.
inline void PutScale(BitWriter& w, int shuff, int index, int& previous) {
    if (shuff < 5) {
        PutBookValue(w, ScaleBook(shuff), index - previous);
        previous = index;
    } else {
        w.Put(uint32_t(index), shuff == 5 ? 6 : 7);
    }
}

// ABITS that carry scales and audio: 1..26 (a reader rejects 27 and above and reads nothing).
inline bool Coded(int abits) {
    return abits > 0 && abits <= 26;
}

// The 8 codes of one band and subsubframe for quantiser ABITS a (1..26) with selector sel: a
// selector below the book count picks a Huffman book; the group's last member codes ABITS 1..7
// as two block codes of 4 levels each (first level in the lowest digit), above as linear codes
// of a - 3 bits.
inline void PutBandCodes(BitWriter& w, int a, int sel, const int* v) {
    const bool last = a > 10 || sel == BooksOfIndex(a);
    if (last && a > 7) {
        for (int i = 0; i < 8; ++i)
            w.Put(uint32_t(v[i]) & ((1u << (a - 3)) - 1), a - 3);
    } else if (last) {
        const struct_BlockCodeTableInit& bc = kCoreBlockCodeInit[a - 1];
        const int L = bc.nLevels, half = (L - 1) / 2;
        for (int k = 0; k < 2; ++k) {
            int code = 0;
            for (int i = 3; i >= 0; --i)
                code = code * L + (v[4 * k + i] + half);
            w.Put(uint32_t(code), bc.nCodeBits);
        }
    } else {
        for (int i = 0; i < 8; ++i)
            PutBookValue(w, AudioBook(a, sel), v[i]);
    }
}

// The fields of channels first .. n - 1 after SSC and PSC: a core subframe's (core), or an
// extension's, which has no down-mix codes, range index or LFE codes.
inline void WriteChannelFields(BitWriter& w, const HeaderFields& h, const SubframeFields& s, int first, int n,
                               bool core) {
    for (int c = first; c < n; ++c)
        for (int b = 0; b < h.subs[c] + 2; ++b)
            w.Put(s.pmode[c][b], 1);
    for (int c = first; c < n; ++c)
        for (int b = 0; b < h.subs[c] + 2; ++b)
            if (s.pmode[c][b]) w.Put(s.pvq[c][b], 12);
    for (int c = first; c < n; ++c)
        for (int b = 0; b < h.vqsub[c] + 1; ++b) {
            if (h.bhuff[c] < 5)
                PutBookValue(w, BitAllocBook(h.bhuff[c]), s.abits[c][b]);
            else
                w.Put(s.abits[c][b], h.bhuff[c] == 5 ? 4 : 5);
        }
    if (s.ssc > 0)
        for (int c = first; c < n; ++c)
            for (int b = 0; b < h.vqsub[c] + 1; ++b)
                if (Coded(s.abits[c][b])) PutBookValue(w, TModeBook(h.thuff[c]), s.tmode[c][b]);
    for (int c = first; c < n; ++c) {
        int previous = 0;
        for (int b = 0; b < h.vqsub[c] + 1; ++b) {
            if (!Coded(s.abits[c][b])) continue;
            PutScale(w, h.shuff[c], s.scale[c][b][0], previous);
            if (s.ssc > 0 && s.tmode[c][b] > 0) PutScale(w, h.shuff[c], s.scale[c][b][1], previous);
        }
        for (int b = h.vqsub[c] + 1; b < h.subs[c] + 2; ++b)
            PutScale(w, h.shuff[c], s.scale[c][b][0], previous);
    }
    for (int c = first; c < n; ++c)
        if (h.joinx[c] > 0) w.Put(s.joinShuff[c], 3);
    for (int c = first; c < n; ++c) {
        if (h.joinx[c] == 0) continue;
        const int source = h.joinx[c] - 1;
        for (int b = h.subs[c] + 2; b < h.subs[source] + 2; ++b) {
            if (s.joinShuff[c] < 5)
                PutBookValue(w, ScaleBook(s.joinShuff[c]), s.joint[c][b]);
            else
                w.Put(uint32_t(s.joint[c][b]), s.joinShuff[c] == 5 ? 6 : 7);
        }
    }
    if (core && h.dmix == 1 && n > 2)
        for (int c = first; c < n; ++c) {
            w.Put(s.dmix[c][0], 7);
            w.Put(s.dmix[c][1], 7);
        }
    if (core && h.dynf == 1) w.Put(s.dynIndex, 8);
    if (h.cpf == 1) w.Put(s.sicrc, 16);
    for (int c = first; c < n; ++c)
        for (int b = h.vqsub[c] + 1; b < h.subs[c] + 2; ++b)
            w.Put(s.hfreq[c][b], 10);
    if (core && h.lff > 0) {
        for (int i = 0; i < h.lff * (s.ssc + 1) * 2; ++i)
            w.Put(uint32_t(s.lfe[i]) & 0xFF, 8);
        w.Put(s.lfeScale, 8);
    }
    for (int ss = 0; ss <= s.ssc; ++ss) {
        for (int c = first; c < n; ++c)
            for (int b = 0; b < h.vqsub[c] + 1; ++b) {
                const int a = s.abits[c][b];
                if (!Coded(a)) continue;
                PutBandCodes(w, a, a <= 10 ? h.sel[c][a - 1] : 0, s.audio[c][b] + 8 * ss);
            }
        if (ss == s.ssc || h.aspf == 1) w.Put(s.dsync, 16);
    }
}

inline void WriteSubframe(BitWriter& w, const HeaderFields& h, const SubframeFields& s) {
    w.Put(s.ssc, 2);
    w.Put(s.psc, 3);
    WriteChannelFields(w, h, s, 0, h.pchs + 1, true);
}

// A whole frame holding only the header, padded to FSIZE + 1 bytes.
inline std::vector<uint32_t> HeaderFrame(const HeaderFields& h) {
    BitWriter w;
    WriteHeader(w, h);
    w.PadToBytes(h.fsize + 1);
    return w.Words();
}

// CRC-16 with polynomial 0x1021 and initial value 0xFFFF, most significant bit first, computed
// bit by bit; a chunk followed by its CRC has a CRC of 0.
inline uint16_t Crc16(const std::vector<uint8_t>& bytes, size_t first = 0) {
    uint16_t crc = 0xFFFF;
    for (size_t i = first; i < bytes.size(); ++i)
        for (int b = 7; b >= 0; --b) {
            const bool top = ((crc >> 15) ^ (bytes[i] >> b)) & 1;
            crc = uint16_t(crc << 1);
            if (top) crc ^= 0x1021;
        }
    return crc;
}

// The whole bytes written so far, the last one zero-padded.
inline std::vector<uint8_t> BytesOf(BitWriter& w) {
    while (w.Bits() % 8 != 0)
        w.Put(0, 1);
    std::vector<uint8_t> out;
    for (int i = 0; i < w.Bits() / 8; ++i)
        out.push_back(uint8_t(w.Words()[size_t(i / 4)] >> (24 - 8 * (i % 4))));
    return out;
}

// Appends the CRC of the bytes after the 4-byte sync word.
inline void AppendCrc(std::vector<uint8_t>& bytes) {
    const uint16_t crc = Crc16(bytes, 4);
    bytes.push_back(uint8_t(crc >> 8));
    bytes.push_back(uint8_t(crc));
}

// The AUX block: sync, time-code flag (then, from the next multiple of 4 bits, 8 high bits, 4
// marker bits, 28 low bits, 4 marker bits), down-mix flag (then the 3-bit type and 9-bit codes),
// zero bits to a whole byte, CRC-16.
struct AuxFields {
    bool timeCode = false;
    uint32_t high = 0, low = 0;
    bool dmix = false;
    int type = 0;
    std::vector<int> codes;
};

inline std::vector<uint8_t> AuxChunk(const AuxFields& a) {
    BitWriter w;
    w.Put(0x9A1105A0u, 32);
    w.Put(a.timeCode ? 1 : 0, 1);
    if (a.timeCode) {
        while (w.Bits() % 4 != 0)
            w.Put(0, 1);
        w.Put(a.high, 8);
        w.Put(0xF, 4);
        w.Put(a.low, 28);
        w.Put(0xF, 4);
    }
    w.Put(a.dmix ? 1 : 0, 1);
    if (a.dmix) {
        w.Put(uint32_t(a.type), 3);
        for (int c : a.codes)
            w.Put(uint32_t(c), 9);
    }
    std::vector<uint8_t> bytes = BytesOf(w);
    AppendCrc(bytes);
    return bytes;
}

// The Rev2 AUX chunk: sync, size s (s + 1 bytes follow the sync, CRC included), ES flag and
// scale code, broadcast metadata (present, DRC and dialogue-normalisation flags, 4 reserved bits
// with DRC, zero bits to a byte boundary of the chunk, the DRC codes, 5 bits of dialogue
// normalisation), spare zero bytes, CRC-16. sizeField above 0 replaces the size written.
struct Rev2Fields {
    bool es = false;
    int code = 0;
    bool bcast = false, drc = false, dialnorm = false;
    std::vector<int> drcCodes;
    int dialnormCode = 0;
    int spareBytes = 0;
    int sizeField = 0;
};

inline std::vector<uint8_t> Rev2Chunk(const Rev2Fields& f) {
    BitWriter body; // the bits after the size field
    body.Put(f.es ? 1 : 0, 1);
    if (f.es) body.Put(uint32_t(f.code), 8);
    if (f.bcast) {
        body.Put(1, 1);
        body.Put(f.drc ? 1 : 0, 1);
        body.Put(f.dialnorm ? 1 : 0, 1);
        if (f.drc) body.Put(0, 4);
        while ((7 + body.Bits()) % 8 != 0)
            body.Put(0, 1);
        for (int c : f.drcCodes)
            body.Put(uint32_t(c), 8);
        if (f.dialnorm) body.Put(uint32_t(f.dialnormCode), 5);
    }
    const int bytes = (7 + body.Bits() + 7) / 8 + f.spareBytes;
    const int s = f.sizeField > 0 ? f.sizeField : bytes + 2 - 1;
    BitWriter w;
    w.Put(0x7004C070u, 32);
    w.Put(uint32_t(s), 7);
    for (int i = 0; i < body.Bits(); ++i)
        w.Put((body.Words()[size_t(i / 32)] >> (31 - i % 32)) & 1u, 1);
    while (w.Bits() < 8 * (4 + bytes))
        w.Put(0, 1);
    std::vector<uint8_t> out = BytesOf(w);
    AppendCrc(out);
    return out;
}

// Appends bytes to a writer from its next 32-bit boundary on (chunks are found on words).
inline void PutWordAligned(BitWriter& w, const std::vector<uint8_t>& bytes) {
    while (w.Bits() % 32 != 0)
        w.Put(0, 1);
    for (uint8_t b : bytes)
        w.Put(b, 8);
}

// The XCh extension's header: sync 0x5A5A5A5A, 10-bit size field, 4-bit layout, 3-bit channel
// count - 1, then the coding header of channels 5 .. 5 + count - 1 from h's fields.
inline void WriteXChHeader(BitWriter& w, const HeaderFields& h, int sizeField, int layout, int count) {
    w.Put(0x5A5A5A5Au, 32);
    w.Put(uint32_t(sizeField), 10);
    w.Put(uint32_t(layout), 4);
    w.Put(uint32_t(count - 1), 3);
    WriteCodingHeader(w, h, 5, 5 + count);
}

inline std::vector<uint8_t> XChHeaderBytes(const HeaderFields& h, int sizeField, int layout, int count) {
    BitWriter w;
    WriteXChHeader(w, h, sizeField, layout, count);
    return BytesOf(w);
}

// A whole XCh chunk: the header as above, then per subframe the fields of its channels (the
// subframes' SSC taken from the core), zero bits to a whole byte.
inline std::vector<uint8_t> XChBytes(const HeaderFields& h, const std::vector<SubframeFields>& subs,
                                     int sizeField, int layout, int count) {
    BitWriter w;
    WriteXChHeader(w, h, sizeField, layout, count);
    for (const SubframeFields& s : subs)
        WriteChannelFields(w, h, s, 5, 5 + count, false);
    return BytesOf(w);
}

// The XBR component of the extension substream. Each channel set has its channel count, its
// band-count width code (w = code + 5 bits) and bands per channel; per subframe of a set, per
// channel the allocation width code (b = code + 2 bits), the scale-factor width f (3 bits), and
// per band the allocation, scale indices {first, second} and the codes of every subsubframe.
struct XBRSetFields {
    int channels = 1, bandWidthCode = 0;
    int bands[8] = {};
};
struct XBRSubframeFields {
    int allocWidthCode[8] = {}, scaleBits[8] = {};
    int alloc[8][64] = {};
    int scale[8][64][2] = {};
    int codes[8][64][32] = {};
    uint32_t dsync = 0xFFFF;
};
struct XBRFields {
    bool transient = false;
    std::vector<XBRSetFields> sets;
    std::vector<std::vector<XBRSubframeFields>> data; // [set][subframe]
};

// Block codes of XBR allocations 1..7: levels per sample and code widths (4 samples a code).
constexpr int kXBRBlockLevels[7] = {3, 5, 7, 9, 13, 17, 25};
constexpr int kXBRBlockCodeBits[7] = {7, 10, 12, 13, 15, 17, 19};

// One subframe of a set whose first channel is frame channel `first`; the core's subframe gives
// SSC and TMODE, the core header ASPF. The second scale follows only with the transient flag and
// the band's TMODE above 0.
inline void WriteXBRSubframe(BitWriter& w, const HeaderFields& h, const SubframeFields& core, bool transient,
                             const XBRSetFields& set, int first, const XBRSubframeFields& x) {
    const int n = set.channels;
    for (int c = 0; c < n; ++c)
        w.Put(uint32_t(x.allocWidthCode[c]), 2);
    for (int c = 0; c < n; ++c)
        for (int b = 0; b < set.bands[c]; ++b)
            w.Put(uint32_t(x.alloc[c][b]), x.allocWidthCode[c] + 2);
    for (int c = 0; c < n; ++c)
        w.Put(uint32_t(x.scaleBits[c]), 3);
    for (int c = 0; c < n; ++c)
        for (int b = 0; b < set.bands[c]; ++b) {
            if (x.alloc[c][b] == 0) continue;
            w.Put(uint32_t(x.scale[c][b][0]), x.scaleBits[c]);
            if (transient && b < 32 && core.tmode[first + c][b] > 0)
                w.Put(uint32_t(x.scale[c][b][1]), x.scaleBits[c]);
        }
    for (int ss = 0; ss <= core.ssc; ++ss) {
        for (int c = 0; c < n; ++c)
            for (int b = 0; b < set.bands[c]; ++b) {
                const int a = x.alloc[c][b];
                const int* v = x.codes[c][b] + 8 * ss;
                if (a >= 8) {
                    for (int i = 0; i < 8; ++i)
                        w.Put(uint32_t(v[i]) & ((1u << (a - 3)) - 1), a - 3);
                } else if (a > 0) {
                    const int L = kXBRBlockLevels[a - 1], half = (L - 1) / 2;
                    for (int k = 0; k < 2; ++k) {
                        int code = 0;
                        for (int i = 3; i >= 0; --i)
                            code = code * L + (v[4 * k + i] + half);
                        w.Put(uint32_t(code), kXBRBlockCodeBits[a - 1]);
                    }
                }
            }
        if (ss == core.ssc || h.aspf == 1) w.Put(x.dsync, 16);
    }
}

// The whole component: header (sync, size, set count, set sizes, transient flag, set headers,
// zero bits to a byte, CRC-16), then each set's subframes padded to a whole byte (at least one).
inline std::vector<uint8_t> XBRBytes(const HeaderFields& h, const std::vector<SubframeFields>& core,
                                     const XBRFields& x) {
    std::vector<std::vector<uint8_t>> sets;
    int first = 0;
    for (size_t s = 0; s < x.sets.size(); ++s) {
        BitWriter w;
        for (size_t k = 0; k < x.data[s].size(); ++k)
            WriteXBRSubframe(w, h, core[k], x.transient, x.sets[s], first, x.data[s][k]);
        sets.push_back(BytesOf(w));
        if (sets.back().empty()) sets.back().push_back(0); // a set without subframes still has a byte
        first += x.sets[s].channels;
    }
    const auto header = [&](int sizeField) {
        BitWriter w;
        w.Put(0x655E315Eu, 32);
        w.Put(uint32_t(sizeField), 6);
        w.Put(uint32_t(x.sets.size() - 1), 2);
        for (const std::vector<uint8_t>& b : sets)
            w.Put(uint32_t(b.size() - 1), 14);
        w.Put(x.transient ? 1 : 0, 1);
        for (const XBRSetFields& s : x.sets) {
            w.Put(uint32_t(s.channels - 1), 3);
            w.Put(uint32_t(s.bandWidthCode), 2);
            for (int c = 0; c < s.channels; ++c)
                w.Put(uint32_t(s.bands[c] - 1), s.bandWidthCode + 5);
        }
        std::vector<uint8_t> bytes = BytesOf(w);
        AppendCrc(bytes);
        return bytes;
    };
    std::vector<uint8_t> out = header(int(header(0).size()) - 1);
    for (const std::vector<uint8_t>& b : sets)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

// ---- X96 ----
// The X96 extension as this writer lays it out from the frame format: in the core frame, sync
// 0x1D95F262, 12-bit size (bytes - 1, counted from the sync, reaching to the frame's end), 4-bit
// REVNO, then one channel set; in the extension substream, sync, 6-bit header size (bytes - 1),
// REVNO, the set-header CRC flag, 2-bit set count - 1, the 12-bit size of every set (bytes - 1),
// then the 3-bit channel count - 1 of every set, zero bits to a byte, CRC-16 of the bytes after
// the sync; then the sets, each starting on a byte.
//
// Channel-set header: (extension substream: 7-bit header size, bytes - 1) resolution flag, the
// 5-bit first band when REVNO is 7 or less, per channel 6-bit NSUBS96 - 1, 3-bit JOINX96 as
// written, 3-bit SHUFF96, 3-bit BHUFF96, then the selectors of the first 10 (resolution flag) or
// 6 ABITS, each for all channels; core frame: a 16-bit CRC place with CPF; extension substream:
// zero bits to a byte and, with the CRC flag, a CRC-16 of the set header's bytes.
struct X96SetFields {
    int channels = 2; // channels of the set
    int first = 0;    // its first channel in the frame
    bool highRes = false;
    int start = 0;                                   // first X96 band (written only for REVNO 7 or less)
    int nsubs[8] = {32, 32, 32, 32, 32, 32, 32, 32}; // bands, by channel of the frame
    int joinx[8] = {};                               // the 3-bit values as written
    int shuff[8] = {}, bhuff[8] = {};
    int sel[8][10] = {}; // by ABITS index - 1
    int sizeField = -1;  // set header size as written; -1: the real one
};

// One subframe of X96 data, indexed by channel of the frame and band (0..63): v is the X96
// allocation (0 noise, 1 vectors, 2.. quantiser v - 1), scale the 6-bit table index, joint the
// coded index (-64..64), vq the vector indices, audio the quantised levels.
struct X96SubframeFields {
    int pmode[8][64] = {}, pvq[8][64] = {}, v[8][64] = {}, scale[8][64] = {};
    int joinShuff[8] = {}, joint[8][64] = {};
    int vq[8][64][2] = {};
    int audio[8][64][32] = {};
    uint32_t dsync = 0xFFFF;
};

// X96 allocation v through BHUFF96: the 17-level (standard) or 33-level (resolution flag) books
// of the audio groups of ABITS 6 and 8 carry differences from the channel's previous value;
// BHUFF96 7 is linear in 3 or 4 bits.
inline void PutX96Alloc(BitWriter& w, bool highRes, int bhuff, int v, int& previous) {
    if (bhuff < 7) {
        PutBookValue(w, AudioBook(highRes ? 8 : 6, bhuff), v - previous);
        previous = v;
    } else {
        w.Put(uint32_t(v), highRes ? 4 : 3);
    }
}

inline void WriteX96SetHeader(BitWriter& w, const X96SetFields& x, int revno, bool inCore, int cpf) {
    const int first = x.first, end = x.first + x.channels;
    if (revno <= 7) w.Put(uint32_t(x.start), 5);
    for (int c = first; c < end; ++c)
        w.Put(uint32_t(x.nsubs[c] - 1), 6);
    for (int c = first; c < end; ++c)
        w.Put(uint32_t(x.joinx[c]), 3);
    for (int c = first; c < end; ++c)
        w.Put(uint32_t(x.shuff[c]), 3);
    for (int c = first; c < end; ++c)
        w.Put(uint32_t(x.bhuff[c]), 3);
    for (int q = 1; q <= (x.highRes ? 10 : 6); ++q)
        for (int c = first; c < end; ++c)
            w.Put(uint32_t(x.sel[c][q - 1]), SelBits(q));
    if (inCore && cpf == 1) w.Put(0xFFFF, 16);
}

// One subframe of a set; nssc subsubframes (the core's), h for CPF and ASPF. The joint source of
// channel c is channel joinx - 1 (set 0) or joinx + first - 2 (later sets).
inline void WriteX96Subframe(BitWriter& w, const HeaderFields& h, const X96SetFields& x,
                             const X96SubframeFields& s, int revno, int nssc) {
    const int first = x.first, end = x.first + x.channels;
    const int start = revno <= 7 ? x.start : 32;
    const auto source = [&](int c) { return x.first == 0 ? x.joinx[c] - 1 : x.joinx[c] + x.first - 2; };
    for (int c = first; c < end; ++c)
        for (int b = start; b < x.nsubs[c]; ++b)
            w.Put(uint32_t(s.pmode[c][b]), 1);
    for (int c = first; c < end; ++c)
        for (int b = start; b < x.nsubs[c]; ++b)
            if (s.pmode[c][b]) w.Put(uint32_t(s.pvq[c][b]), 12);
    for (int c = first; c < end; ++c) {
        int previous = 0;
        for (int b = start; b < x.nsubs[c]; ++b)
            PutX96Alloc(w, x.highRes, x.bhuff[c], s.v[c][b], previous);
    }
    for (int c = first; c < end; ++c) {
        int previous = 0;
        for (int b = start; b < x.nsubs[c]; ++b)
            PutScale(w, x.shuff[c], s.scale[c][b], previous);
    }
    for (int c = first; c < end; ++c)
        if (x.joinx[c] > 0) w.Put(uint32_t(s.joinShuff[c]), 3);
    for (int c = first; c < end; ++c) {
        if (x.joinx[c] == 0) continue;
        for (int b = x.nsubs[c]; b < x.nsubs[source(c)]; ++b) {
            if (s.joinShuff[c] < 5)
                PutBookValue(w, ScaleBook(s.joinShuff[c]), s.joint[c][b]);
            else
                w.Put(uint32_t(s.joint[c][b]) & 0x3F, 6);
        }
    }
    if (h.cpf == 1) w.Put(0, 16);
    for (int c = first; c < end; ++c)
        for (int b = start; b < x.nsubs[c]; ++b)
            if (s.v[c][b] == 1)
                for (int k = 0; k < (nssc + 1) / 2; ++k)
                    w.Put(uint32_t(s.vq[c][b][k]), 10);
    for (int ss = 0; ss < nssc; ++ss) {
        for (int c = first; c < end; ++c)
            for (int b = start; b < x.nsubs[c]; ++b) {
                const int v = s.v[c][b];
                if (v < 2) continue;
                PutBandCodes(w, v - 1, v - 1 <= 10 ? x.sel[c][v - 2] : 0, s.audio[c][b] + 8 * ss);
            }
        if (ss == nssc - 1 || h.aspf == 1) w.Put(s.dsync, 16);
    }
}

// X96 of the core frame: its bytes, at least 96, the size field counting them all (the chunk
// ends the frame). subs[k] has the core's subsubframe count nssc[k].
inline std::vector<uint8_t> X96CoreBytes(const HeaderFields& h, int revno, const X96SetFields& x,
                                         const std::vector<X96SubframeFields>& subs,
                                         const std::vector<int>& nssc, int sizeField = -1) {
    BitWriter w;
    w.Put(0x1D95F262u, 32);
    w.Put(0, 12); // size, below
    w.Put(uint32_t(revno), 4);
    w.Put(x.highRes ? 1 : 0, 1);
    WriteX96SetHeader(w, x, revno, true, h.cpf);
    for (size_t k = 0; k < subs.size(); ++k)
        WriteX96Subframe(w, h, x, subs[k], revno, nssc[k]);
    std::vector<uint8_t> bytes = BytesOf(w);
    while (bytes.size() < 96 || bytes.size() % 4 != 0)
        bytes.push_back(0);
    const uint32_t size = sizeField >= 0 ? uint32_t(sizeField) : uint32_t(bytes.size() - 1);
    bytes[4] = uint8_t(size >> 4);
    bytes[5] = uint8_t((size & 0xF) << 4 | (bytes[5] & 0x0F));
    return bytes;
}

// One set of the extension-substream form: header (size, CRC with crcFlag) and subframes, to a
// byte.
inline std::vector<uint8_t> X96SetBytes(const HeaderFields& h, int revno, bool crcFlag, const X96SetFields& x,
                                        const std::vector<X96SubframeFields>& subs,
                                        const std::vector<int>& nssc) {
    BitWriter hw;
    hw.Put(0, 7); // header size, below
    hw.Put(x.highRes ? 1 : 0, 1);
    WriteX96SetHeader(hw, x, revno, false, h.cpf);
    std::vector<uint8_t> header = BytesOf(hw);
    const int headerBytes = int(header.size()) + (crcFlag ? 2 : 0);
    const int field = x.sizeField >= 0 ? x.sizeField : headerBytes - 1;
    header[0] = uint8_t(field << 1 | (header[0] & 1));
    if (crcFlag) {
        const uint16_t crc = Crc16(header);
        header.push_back(uint8_t(crc >> 8));
        header.push_back(uint8_t(crc));
    }
    BitWriter w;
    for (uint8_t b : header)
        w.Put(b, 8);
    for (size_t k = 0; k < subs.size(); ++k)
        WriteX96Subframe(w, h, x, subs[k], revno, nssc[k]);
    return BytesOf(w);
}

// The X96 component of the extension substream: header and the given sets' bytes.
inline std::vector<uint8_t> X96ComponentBytes(int revno, bool crcFlag, const std::vector<X96SetFields>& sets,
                                              const std::vector<std::vector<uint8_t>>& setBytes,
                                              int headerSizeField = -1) {
    BitWriter w;
    w.Put(0x1D95F262u, 32);
    w.Put(0, 6); // header size, below
    w.Put(uint32_t(revno), 4);
    w.Put(crcFlag ? 1 : 0, 1);
    w.Put(uint32_t(sets.size() - 1), 2);
    for (const std::vector<uint8_t>& b : setBytes)
        w.Put(uint32_t(b.size() - 1), 12);
    for (const X96SetFields& x : sets)
        w.Put(uint32_t(x.channels - 1), 3);
    std::vector<uint8_t> bytes = BytesOf(w);
    const int size = int(bytes.size()) + 2;
    const int field = headerSizeField >= 0 ? headerSizeField : size - 1;
    bytes[4] = uint8_t(field << 2 | (bytes[4] & 3));
    AppendCrc(bytes);
    for (const std::vector<uint8_t>& b : setBytes)
        bytes.insert(bytes.end(), b.begin(), b.end());
    return bytes;
}

// The XXCH extension: a header (sync 0x47004A03, 6-bit header size - 1, CRC-present flag, 5-bit
// speaker-mask width m - 1, 2-bit set count - 1, 14-bit set size - 1 per set, the m-bit core
// speaker mask, zero bits to a byte, CRC-16 of the bytes after the sync), then per channel set
// its header (7-bit header size - 1, 3-bit channel count - 1, the (m - 6)-bit channel mask
// shifted down by 6, down-mix flag; with it the embedded flag, the 6-bit ES scale code, per
// channel an m-bit target mask, then per channel and target bit a 7-bit coefficient code; the
// channels' coding header fields as the core writes them, without AHCRC; zero bits to a byte;
// CRC-16 of the set header's bytes when the flag is set) and its channels' fields of every
// subframe, zero bits to a byte.
struct XXChSetFields {
    int channels = 2;
    uint32_t chMask = 0x180; // speaker bits of the channels (bits 6 and up)
    bool dmix = false, embedded = false;
    int esCode = 61;
    uint32_t target[8] = {};  // per channel, m bits
    int coefCode[8][32] = {}; // per channel and target bit: 0x40 sign (set: +), level index
    int first = 5;            // the set's first channel in the HeaderFields / SubframeFields
    bool badCrc = false;      // flips a bit of the set header's CRC
};

struct XXChFields {
    bool crc = true;
    int m = 11;
    uint32_t coreMask = 0x3F; // C L R Ls Rs LFE
    std::vector<XXChSetFields> sets;
    bool badCrc = false; // flips a bit of the header's CRC
};

inline std::vector<uint8_t> XXChSetHeaderBytes(const HeaderFields& h, const XXChFields& x,
                                               const XXChSetFields& s) {
    const auto body = [&](BitWriter& w, int sizeField) {
        w.Put(uint32_t(sizeField), 7);
        w.Put(uint32_t(s.channels - 1), 3);
        w.Put(s.chMask >> 6, x.m - 6);
        w.Put(s.dmix ? 1 : 0, 1);
        if (s.dmix) {
            w.Put(s.embedded ? 1 : 0, 1);
            w.Put(uint32_t(s.esCode), 6);
            for (int c = 0; c < s.channels; ++c)
                w.Put(s.target[c], x.m);
            for (int c = 0; c < s.channels; ++c)
                for (int b = 0; b < x.m; ++b)
                    if ((s.target[c] >> b) & 1u) w.Put(uint32_t(s.coefCode[c][b]), 7);
        }
        HeaderFields noCrc = h;
        noCrc.cpf = 0; // no AHCRC in a set header
        WriteCodingHeader(w, noCrc, s.first, s.first + s.channels);
    };
    BitWriter probe;
    body(probe, 0);
    const int bytes = (probe.Bits() + 7) / 8 + (x.crc ? 2 : 0);
    BitWriter w;
    body(w, bytes - 1);
    std::vector<uint8_t> out = BytesOf(w);
    if (x.crc) {
        const uint16_t crc = uint16_t(Crc16(out) ^ (s.badCrc ? 1 : 0));
        out.push_back(uint8_t(crc >> 8));
        out.push_back(uint8_t(crc));
    }
    return out;
}

// One set: its header and its channels' fields of every subframe.
inline std::vector<uint8_t> XXChSetBytes(const HeaderFields& h, const XXChFields& x, const XXChSetFields& s,
                                         const std::vector<SubframeFields>& subs) {
    std::vector<uint8_t> out = XXChSetHeaderBytes(h, x, s);
    BitWriter w;
    for (const SubframeFields& sf : subs)
        WriteChannelFields(w, h, sf, s.first, s.first + s.channels, false);
    const std::vector<uint8_t> data = BytesOf(w);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The whole XXCH data: header and sets, `subs` giving every subframe's fields of the channels.
inline std::vector<uint8_t> XXChBytes(const HeaderFields& h, const XXChFields& x,
                                      const std::vector<SubframeFields>& subs) {
    std::vector<std::vector<uint8_t>> sets;
    for (const XXChSetFields& s : x.sets)
        sets.push_back(XXChSetBytes(h, x, s, subs));
    const auto header = [&](BitWriter& w, int sizeField) {
        w.Put(0x47004A03u, 32);
        w.Put(uint32_t(sizeField), 6);
        w.Put(x.crc ? 1 : 0, 1);
        w.Put(uint32_t(x.m - 1), 5);
        w.Put(uint32_t(x.sets.size() - 1), 2);
        for (const std::vector<uint8_t>& s : sets)
            w.Put(uint32_t(s.size() - 1), 14);
        w.Put(x.coreMask, x.m);
    };
    BitWriter probe;
    header(probe, 0);
    const int bytes = (probe.Bits() + 7) / 8 + 2;
    BitWriter w;
    header(w, bytes - 1);
    std::vector<uint8_t> out = BytesOf(w);
    const uint16_t crc = uint16_t(Crc16(out, 4) ^ (x.badCrc ? 1 : 0));
    out.push_back(uint8_t(crc >> 8));
    out.push_back(uint8_t(crc));
    for (const std::vector<uint8_t>& s : sets)
        out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Bytes as big-endian words, the last one zero-padded, with a guard word after them.
inline std::vector<uint32_t> WordsOfBytesWithGuard(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> w = WordsOfBytes(bytes);
    w.push_back(0xA5A5A5A5u);
    return w;
}

} // namespace coretest
