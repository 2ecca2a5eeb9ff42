// The core frame reader of the packer's tests, written from the frame's field tables (not from the
// packer or the decoder): a plain MSB-first bit reader over a stream's data bits and a walker of
// one whole core frame that keeps every field it reads. Huffman codes are read with the decoder's
// form of the books (count, then {value, length, code} triples).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/CoreCodeTables.h"
#include "testsupport/CoreFrameWriter.h"

namespace packtest {

// The data bits of packed stream words: the low `width` bits of each word, most significant first
// (a 14-bit word's 16-bit container contributes its 14 data bits).
inline std::vector<uint8_t> DataBits(const int* words, int count, int width) {
    std::vector<uint8_t> bits;
    for (int i = 0; i < count; ++i)
        for (int b = width - 1; b >= 0; --b)
            bits.push_back(uint8_t((uint32_t(words[i]) >> b) & 1u));
    return bits;
}

// Data bits as 32-bit words, most significant first, zero-padded.
inline std::vector<uint32_t> Words32(const std::vector<uint8_t>& bits) {
    std::vector<uint32_t> w((bits.size() + 31) / 32 + 1, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) w[i / 32] |= 1u << (31 - i % 32);
    return w;
}

class BitReader {
  public:
    BitReader(const std::vector<uint8_t>& bits, size_t pos) : m_Bits(bits), m_Pos(pos) {}
    uint32_t Read(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (m_Pos >= m_Bits.size()) throw std::runtime_error("read past the stream");
            v = (v << 1) | m_Bits[m_Pos++];
        }
        return v;
    }
    int ReadSigned(int n) {
        const uint32_t v = Read(n);
        return (v >> (n - 1)) & 1u ? int(v) - (1 << n) : int(v);
    }
    // The value of the next code of decoder book `book`.
    int ReadBook(int book) {
        const int* t = kCoreDecBooks[book].pTriples;
        uint32_t code = 0;
        for (int len = 1; len <= 24; ++len) {
            code = (code << 1) | Read(1);
            for (int i = 0; i < t[0]; ++i)
                if (t[2 + 3 * i] == len && uint32_t(t[3 + 3 * i]) == code) return t[1 + 3 * i];
        }
        throw std::runtime_error("no code of the book");
    }
    size_t Pos() const { return m_Pos; }

  private:
    const std::vector<uint8_t>& m_Bits;
    size_t m_Pos;
};

struct ReadSubframe {
    int ssc = 0, psc = 0;
    int pmode[8][32] = {}, pvq[8][32] = {}, abits[8][32] = {}, tmode[8][32] = {};
    int scale[8][32][2] = {};
    int joinShuff[8] = {}, joint[8][32] = {}, dmix[8][2] = {};
    int dynrng = -1, sicrc = -1;
    int vq[8][32] = {};
    std::vector<int> lfe;
    int lfeScale = -1;
    std::vector<int> audio[8][32];       // the band's codes, subsubframe after subsubframe
    std::vector<size_t> audioPos[8][32]; // bit position of the band's codes in each subsubframe
    size_t pmodePos = 0;                 // bit position of the first PMODE bit
    std::vector<uint32_t> dsync;
};

struct ReadFrame {
    uint32_t sync = 0;
    int ftype = 0, shrt = 0, cpf = 0, nblks = 0, fsize = 0, amode = 0, sfreq = 0, rate = 0;
    int mix = 0, dynf = 0, timef = 0, auxf = 0, hdcd = 0, extId = 0, ext = 0, aspf = 0, lff = 0;
    int hflag = 0, hcrc = -1, filts = 0, vernum = 0, chist = 0, pcmr = 0, sumf = 0, sums = 0;
    int dialnorm = 0, subfs = 0, pchs = 0, ahcrc = -1;
    int subs[8] = {}, vqsub[8] = {}, joinx[8] = {}, thuff[8] = {}, shuff[8] = {}, bhuff[8] = {};
    int sel[8][10] = {}, adj[8][10] = {};
    std::vector<ReadSubframe> sub;
    size_t end = 0; // bit position after the last subframe
};

inline int ReadScaleValue(BitReader& r, int shuff, int& previous) {
    if (shuff >= 5) return int(r.Read(shuff + 1));
    previous += r.ReadBook(coretest::ScaleBook(shuff));
    return previous;
}

inline void ReadSubframes(BitReader& r, ReadFrame& f, int n, bool core, int extSsc);

// SUBS to ADJ of n channels (no AHCRC).
inline void ReadCodingHeader(BitReader& r, ReadFrame& f, int n) {
    using namespace coretest;
    for (int c = 0; c < n; ++c)
        f.subs[c] = int(r.Read(5)) + 2;
    for (int c = 0; c < n; ++c)
        f.vqsub[c] = int(r.Read(5)) + 1;
    for (int c = 0; c < n; ++c)
        f.joinx[c] = int(r.Read(3));
    for (int c = 0; c < n; ++c)
        f.thuff[c] = int(r.Read(2));
    for (int c = 0; c < n; ++c)
        f.shuff[c] = int(r.Read(3));
    for (int c = 0; c < n; ++c)
        f.bhuff[c] = int(r.Read(3));
    for (int a = 1; a <= 10; ++a)
        for (int c = 0; c < n; ++c)
            f.sel[c][a - 1] = int(r.Read(SelBits(a)));
    for (int a = 1; a <= 10; ++a)
        for (int c = 0; c < n; ++c)
            if (f.sel[c][a - 1] < BooksOfIndex(a)) f.adj[c][a - 1] = int(r.Read(2));
}

// Reads a whole core frame from bit `pos`: the header's fields in order, then every subframe.
inline ReadFrame ReadCoreFrame(const std::vector<uint8_t>& bits, size_t pos) {
    using namespace coretest;
    BitReader r(bits, pos);
    ReadFrame f;
    f.sync = r.Read(32);
    f.ftype = int(r.Read(1));
    f.shrt = int(r.Read(5));
    f.cpf = int(r.Read(1));
    f.nblks = int(r.Read(7));
    f.fsize = int(r.Read(14));
    f.amode = int(r.Read(6));
    f.sfreq = int(r.Read(4));
    f.rate = int(r.Read(5));
    f.mix = int(r.Read(1));
    f.dynf = int(r.Read(1));
    f.timef = int(r.Read(1));
    f.auxf = int(r.Read(1));
    f.hdcd = int(r.Read(1));
    f.extId = int(r.Read(3));
    f.ext = int(r.Read(1));
    f.aspf = int(r.Read(1));
    f.lff = int(r.Read(2));
    f.hflag = int(r.Read(1));
    if (f.cpf == 1) f.hcrc = int(r.Read(16));
    f.filts = int(r.Read(1));
    f.vernum = int(r.Read(4));
    f.chist = int(r.Read(2));
    f.pcmr = int(r.Read(3));
    f.sumf = int(r.Read(1));
    f.sums = int(r.Read(1));
    f.dialnorm = int(r.Read(4));
    f.subfs = int(r.Read(4));
    f.pchs = int(r.Read(3));
    const int n = f.pchs + 1;
    ReadCodingHeader(r, f, n);
    if (f.cpf == 1) f.ahcrc = int(r.Read(16));
    ReadSubframes(r, f, n, true, 0);
    return f;
}

// Reads the subframes of the n channels whose coding header f holds: the core form (SSC and
// PSC first, nssc read from SSC), or an extension's form (no SSC, PSC, down-mix codes, DYNRNG or
// LFE; nssc given by the core).
inline void ReadSubframes(BitReader& r, ReadFrame& f, int n, bool core, int extSsc) {
    using namespace coretest;
    for (int s = 0; s <= f.subfs; ++s) {
        ReadSubframe sf;
        if (core) {
            sf.ssc = int(r.Read(2));
            sf.psc = int(r.Read(3));
        } else {
            sf.ssc = extSsc - 1;
        }
        const int nssc = sf.ssc + 1;
        sf.pmodePos = r.Pos();
        for (int c = 0; c < n; ++c)
            for (int k = 0; k < f.subs[c]; ++k)
                sf.pmode[c][k] = int(r.Read(1));
        for (int c = 0; c < n; ++c)
            for (int k = 0; k < f.subs[c]; ++k)
                if (sf.pmode[c][k]) sf.pvq[c][k] = int(r.Read(12));
        for (int c = 0; c < n; ++c)
            for (int k = 0; k < f.vqsub[c]; ++k)
                sf.abits[c][k] = f.bhuff[c] < 5 ? r.ReadBook(BitAllocBook(f.bhuff[c]))
                                                : int(r.Read(f.bhuff[c] == 5 ? 4 : 5));
        if (nssc >= 2)
            for (int c = 0; c < n; ++c)
                for (int k = 0; k < f.vqsub[c]; ++k)
                    if (sf.abits[c][k] > 0)
                        sf.tmode[c][k] = f.thuff[c] == 3 ? int(r.Read(2)) : r.ReadBook(TModeBook(f.thuff[c]));
        for (int c = 0; c < n; ++c) {
            int previous = 0;
            for (int k = 0; k < f.vqsub[c]; ++k) {
                if (sf.abits[c][k] == 0) continue;
                sf.scale[c][k][0] = ReadScaleValue(r, f.shuff[c], previous);
                if (nssc >= 2 && sf.tmode[c][k] > 0)
                    sf.scale[c][k][1] = ReadScaleValue(r, f.shuff[c], previous);
            }
            for (int k = f.vqsub[c]; k < f.subs[c]; ++k)
                sf.scale[c][k][0] = ReadScaleValue(r, f.shuff[c], previous);
        }
        for (int c = 0; c < n; ++c)
            if (f.joinx[c] > 0) sf.joinShuff[c] = int(r.Read(3));
        for (int c = 0; c < n; ++c)
            if (f.joinx[c] > 0)
                for (int k = f.subs[c]; k < f.subs[f.joinx[c] - 1]; ++k)
                    sf.joint[c][k] = r.ReadBook(ScaleBook(sf.joinShuff[c]));
        if (core && f.mix == 1 && n > 2)
            for (int c = 0; c < n; ++c) {
                sf.dmix[c][0] = int(r.Read(7));
                sf.dmix[c][1] = int(r.Read(7));
            }
        if (core && f.dynf == 1) sf.dynrng = int(r.Read(8));
        if (f.cpf == 1) sf.sicrc = int(r.Read(16));
        for (int c = 0; c < n; ++c)
            for (int k = f.vqsub[c]; k < f.subs[c]; ++k)
                sf.vq[c][k] = int(r.Read(10));
        if (core && f.lff > 0) {
            for (int i = 0; i < 2 * f.lff * nssc; ++i)
                sf.lfe.push_back(r.ReadSigned(8));
            sf.lfeScale = int(r.Read(8));
        }
        for (int ss = 0; ss < nssc; ++ss) {
            for (int c = 0; c < n; ++c)
                for (int k = 0; k < f.vqsub[c]; ++k) {
                    const int a = sf.abits[c][k];
                    if (a == 0) continue;
                    std::vector<int>& out = sf.audio[c][k];
                    sf.audioPos[c][k].push_back(r.Pos());
                    const int sel = a <= 10 ? f.sel[c][a - 1] : 0;
                    if (a <= 10 && sel < BooksOfIndex(a)) {
                        for (int i = 0; i < 8; ++i)
                            out.push_back(r.ReadBook(AudioBook(a, sel)));
                    } else if (a >= 8) {
                        for (int i = 0; i < 8; ++i)
                            out.push_back(r.ReadSigned(a - 3));
                    } else {
                        const struct_BlockCodeTableInit& bc = kCoreBlockCodeInit[a - 1];
                        const int half = (bc.nLevels - 1) / 2;
                        for (int b = 0; b < 2; ++b) {
                            uint32_t code = r.Read(bc.nCodeBits);
                            for (int i = 0; i < 4; ++i) {
                                out.push_back(int(code % uint32_t(bc.nLevels)) - half);
                                code /= uint32_t(bc.nLevels);
                            }
                        }
                    }
                }
            if (ss == nssc - 1 || f.aspf == 1) sf.dsync.push_back(r.Read(16));
        }
        f.sub.push_back(std::move(sf));
    }
    f.end = r.Pos();
}

// Plain CRC-16 (polynomial 0x1021, start 0xFFFF, MSB first), bit by bit.
inline int PlainCrc16(const std::vector<uint8_t>& bytes, size_t first, size_t end) {
    uint32_t crc = 0xFFFF;
    for (size_t i = first; i < end; ++i)
        for (int b = 7; b >= 0; --b) {
            const uint32_t in = (bytes[i] >> b) & 1u;
            const uint32_t top = (crc >> 15) & 1u;
            crc = (crc << 1) & 0xFFFFu;
            if (top ^ in) crc ^= 0x1021u;
        }
    return int(crc);
}

} // namespace packtest
