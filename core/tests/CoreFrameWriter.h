// The core frame writer of the tests: a plain MSB-first bit writer and the frame header written
// field by field from the header's field list (names and widths written out here, not taken from
// the reader), so that fixtures do not depend on the code they check.
#ifndef KTL_CORE_TESTS_COREFRAMEWRITER_H
#define KTL_CORE_TESTS_COREFRAMEWRITER_H

#include <cstdint>
#include <vector>

namespace coretest {

// Appends values most significant bit first into 32-bit words.
class BitWriter {
public:
    void Put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (m_nBits % 32 == 0)
                m_Words.push_back(0);
            if ((value >> i) & 1u)
                m_Words.back() |= 1u << (31 - m_nBits % 32);
            ++m_nBits;
        }
    }
    // Pads with zero bits up to a whole number of bytes.
    void PadToBytes(int bytes)
    {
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
    int sel[8][10] = {};   // quantiser index 1 .. 10
    int adj[8][10] = {};   // 2-bit adjustment codes, written where SEL selects a Huffman book
    int ahcrc = 0;
};

// Huffman books for quantiser index 1 (1), 2 to 5 (3 each), 6 to 10 (7 each): a SEL below the
// count selects a book, the count itself the group's last member.
inline int BooksOfIndex(int q) { return q == 1 ? 1 : q <= 5 ? 3 : 7; }
inline int SelBits(int q) { return q == 1 ? 1 : q <= 5 ? 2 : 3; }

inline void WriteHeader(BitWriter& w, const HeaderFields& h)
{
    w.Put(h.sync, 32);
    w.Put(h.ftype, 1); w.Put(h.shrt, 5); w.Put(h.cpf, 1); w.Put(h.nblks, 7); w.Put(h.fsize, 14);
    w.Put(h.amode, 6); w.Put(h.sfreq, 4); w.Put(h.rate, 5);
    w.Put(h.dmix, 1); w.Put(h.dynf, 1); w.Put(h.timef, 1); w.Put(h.auxf, 1); w.Put(h.hdcd, 1);
    w.Put(h.extAudioId, 3); w.Put(h.extAudio, 1); w.Put(h.aspf, 1); w.Put(h.lff, 2);
    w.Put(h.hflag, 1);
    if (h.cpf == 1)
        w.Put(h.hcrc, 16);
    w.Put(h.filts, 1); w.Put(h.vernum, 4); w.Put(h.chist, 2); w.Put(h.pcmr, 3);
    w.Put(h.sumf, 1); w.Put(h.sums, 1); w.Put(h.dialnorm, 4);
    w.Put(h.subfs, 4); w.Put(h.pchs, 3);
    const int n = h.pchs + 1;
    for (int c = 0; c < n; ++c) w.Put(h.subs[c], 5);
    for (int c = 0; c < n; ++c) w.Put(h.vqsub[c], 5);
    for (int c = 0; c < n; ++c) w.Put(h.joinx[c], 3);
    for (int c = 0; c < n; ++c) w.Put(h.thuff[c], 2);
    for (int c = 0; c < n; ++c) w.Put(h.shuff[c], 3);
    for (int c = 0; c < n; ++c) w.Put(h.bhuff[c], 3);
    for (int q = 1; q <= 10; ++q)
        for (int c = 0; c < n; ++c) w.Put(h.sel[c][q - 1], SelBits(q));
    for (int q = 1; q <= 10; ++q)
        for (int c = 0; c < n; ++c)
            if (h.sel[c][q - 1] < BooksOfIndex(q))
                w.Put(h.adj[c][q - 1], 2);
    if (h.cpf == 1)
        w.Put(h.ahcrc, 16);
}

// A whole frame holding only the header, padded to FSIZE + 1 bytes.
inline std::vector<uint32_t> HeaderFrame(const HeaderFields& h)
{
    BitWriter w;
    WriteHeader(w, h);
    w.PadToBytes(h.fsize + 1);
    return w.Words();
}

}  // namespace coretest

#endif
