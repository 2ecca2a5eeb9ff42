// A small lossless frame writer for the decoder, codec and verifier tests, written from the format
// alone (not from the decoder): one-to-one channel sets with a channel mask, fixed or low-order
// adaptive prediction, optional channel pairing, Rice (optionally hybrid) or linear residual
// coding, optional LSB parts, any band CRC mode, one or more segments, one or two bands.
// Fields are packed with the project's bit packer CCmpCh; CRCs are crc16 over the packed bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "streamformat/CmpCh.h"

namespace llw {

using Bytes = std::vector<uint8_t>;

// Fields packed most significant bit first; Take() byte-aligns and returns the bytes.
class Bits {
  public:
    Bits() : m_store(1 << 16, 0), m_p(32) {
        m_p.pnBuffer = m_store.data();
        m_p.nBufSizeWords = int(m_store.size());
        m_p.ResetBuffer();
    }
    void Put(int n, uint32_t v) { m_p.Pack1Word(n, v); }
    void Unary(uint32_t zeros) { m_p.PackUnaryWord(zeros); }
    int Used() { return m_p.BitsUsed(); }
    Bytes Take() {
        const int n = m_p.AlignByte();
        m_p.PackLastWord();
        Bytes out(size_t(n), 0);
        for (int i = 0; i < n; ++i)
            out[size_t(i)] = uint8_t(uint32_t(m_store[size_t(i / 4)]) >> (24 - 8 * (i % 4)));
        return out;
    }

  private:
    std::vector<int> m_store;
    CCmpCh m_p;
};

inline void AppendCrc(Bytes& b, size_t from) {
    const size_t end = b.size();
    const int crc = crc16(b.data() + from, int(end - from));
    b.resize(end + 2);
    b[end] = uint8_t(crc >> 8);
    b[end + 1] = uint8_t(crc);
}

inline uint32_t Zigzag(int32_t v) {
    return v >= 0 ? uint32_t(v) * 2 : uint32_t(-(int64_t(v)) * 2 - 1);
}

inline unsigned CeilLog2(unsigned n) {
    unsigned b = 0;
    while ((1u << b) < n)
        ++b;
    return b;
}

inline unsigned RateIndex(unsigned hz) {
    static const unsigned t[16] = {8000,   16000,  32000, 64000, 128000, 22050, 44100,  88200,
                                   176400, 352800, 12000, 24000, 48000,  96000, 192000, 384000};
    for (unsigned i = 0; i < 16; ++i)
        if (t[i] == hz) return i;
    return 12;
}

enum class Coding { Rice, HybridRice, Linear };

struct Band {
    std::vector<unsigned> fixedOrder; // per coded channel (used where adaptive order is 0)
    std::vector<int> adaptIndex;      // per coded channel: -1000 none, else one order-1 index
    bool pairing = false;
    std::vector<unsigned> order; // coded position -> original channel
    std::vector<int> pairCoeff;  // per pair
    std::vector<unsigned> lsbs;  // per original channel (band 0 only)
};

// A speaker-out configuration of a set not mapped one to one (speaker-mask form).
struct SoundField {
    unsigned activeMask = 0; // channels of the set feeding it
    unsigned speakerMask = 0;
    unsigned speakers = 0;
    std::vector<uint32_t> coeffs; // speakers x active channels, as coded
};

struct Set {
    unsigned rate = 48000;
    unsigned bits = 24; // resolution and storage width
    unsigned chMask = 0x6;
    std::vector<std::vector<int32_t>> pcm;  // band 0: per original channel, the frame's samples
    std::vector<std::vector<int32_t>> pcm1; // band 1 (sets above 96 kHz)
    int32_t history[8][7] = {};             // band 1 decimator history per channel
    Band band[2];
    Coding coding = Coding::Rice;
    unsigned replGroup = 0;  // replacement group 0..3
    bool replActive = false; // the group's active set
    bool primary = true;
    bool hierarchical = true;        // false: a parallel set
    std::vector<uint32_t> dmixCodes; // 9-bit down-mix codes (a down-mix when not empty)
    bool dmixEmbedded = false;
    unsigned dmixType = 0;               // primary sets with a down-mix
    std::vector<SoundField> soundFields; // sets not mapped one to one
    unsigned coeffWidth = 8;             // 6..20, even
    unsigned Channels() const { return unsigned(pcm.size()); }
    unsigned Bands() const { return rate > 96000 ? 2 : 1; }
};

struct Frame {
    std::vector<Set> sets;
    unsigned segments = 1;
    unsigned crcMode = 3;  // common header's band CRC mode
    unsigned segBits = 16; // S
    unsigned maskBits = 8; // M
    bool oneToOne = true;  // the asset maps channels one to one to speakers
    bool Scalable() const {
        for (const Set& s : sets)
            for (unsigned l : s.band[0].lsbs)
                if (l != 0) return true;
        return false;
    }
};

// Q16 reflection coefficient of a non-negative index, the decoder table's first entries
// (index 0 is 0, then 65536 * tanh((2i + 1) / 64) rounded).
inline int32_t Refl(int idx) {
    static const int32_t t[8] = {0, 3070, 5110, 7140, 9156, 11154, 13132, 15085};
    return idx >= 0 ? t[idx] : -t[-idx];
}

// The residuals of one coded channel: order-1 adaptive prediction when idx is given (the
// residual is the sample plus the rounded, clipped prediction), else a
// fixed prediction of the given order (differences with zero start).
inline std::vector<int32_t> Residuals(const std::vector<int32_t>& x, unsigned fixed, int idx) {
    std::vector<int32_t> e(x.size());
    if (idx != -1000) {
        const int64_t c = Refl(idx);
        for (size_t n = 0; n < x.size(); ++n) {
            if (n == 0) {
                e[n] = x[n];
                continue;
            }
            int64_t pred = (32768 + c * x[n - 1]) >> 16;
            pred = std::clamp<int64_t>(pred, -8388608, 8388607);
            e[n] = int32_t(x[n] + pred); // the format adds the prediction
        }
        return e;
    }
    std::vector<int64_t> d(x.begin(), x.end());
    for (unsigned k = 0; k < fixed; ++k)
        for (size_t n = d.size(); n-- > 1;)
            d[n] -= d[n - 1];
    for (size_t n = 0; n < d.size(); ++n)
        e[n] = int32_t(d[n]);
    return e;
}

// The coded channels of a band: LSBs removed, channels ordered and paired, then predicted.
inline std::vector<std::vector<int32_t>> CodedResiduals(const Set& s, unsigned b) {
    const Band& band = s.band[b];
    const auto& pcm = b == 0 ? s.pcm : s.pcm1;
    const unsigned n = s.Channels();
    std::vector<std::vector<int32_t>> msb(n);
    for (unsigned c = 0; c < n; ++c) {
        const unsigned l = band.lsbs.empty() ? 0 : band.lsbs[c];
        msb[c] = pcm[c];
        for (int32_t& v : msb[c])
            v >>= l;
    }
    std::vector<std::vector<int32_t>> coded(n);
    for (unsigned j = 0; j < n; ++j)
        coded[j] = msb[band.pairing ? band.order[j] : j];
    if (band.pairing)
        for (unsigned p = 0; p < n / 2; ++p)
            for (size_t k = 0; k < coded[0].size(); ++k)
                coded[2 * p + 1][k] -= int32_t((int64_t(band.pairCoeff[p]) * coded[2 * p][k] + 4) >> 3);
    for (unsigned j = 0; j < n; ++j)
        coded[j] = Residuals(coded[j], band.fixedOrder[j], band.adaptIndex[j]);
    return coded;
}

// A set of the given samples, every channel with the same fixed prediction order.
inline Set MakeSet(unsigned rate, unsigned bits, unsigned mask, std::vector<std::vector<int32_t>> pcm,
                   unsigned fixedOrder) {
    Set s;
    s.rate = rate;
    s.bits = bits;
    s.chMask = mask;
    const size_t n = pcm.size();
    s.pcm = std::move(pcm);
    for (auto& b : s.band) {
        b.fixedOrder.assign(n, fixedOrder);
        b.adaptIndex.assign(n, -1000);
    }
    return s;
}

inline unsigned ParmWidth(const Frame& f, const Set& s) {
    unsigned a = s.bits <= 8 ? 3 : s.bits <= 16 ? 4 : 5;
    if ((f.sets.size() > 1 || s.rate > 96000) && a < 5) ++a;
    return a;
}

inline unsigned LsbBytes(const Frame& f, const Set& s, unsigned b, unsigned segLen) {
    if (b != 0 || s.band[0].lsbs.empty()) return 0;
    unsigned bits = 0;
    for (unsigned l : s.band[0].lsbs)
        bits += l * segLen;
    if (bits == 0) return 0;
    return (bits + 7) / 8 + (f.crcMode >= 2 ? 2 : 0);
}

inline void PutBandHeader(Bits& h, const Frame& f, const Set& s, unsigned b, unsigned segLen) {
    const Band& band = s.band[b];
    const unsigned n = s.Channels();
    h.Put(1, band.pairing ? 1 : 0);
    if (band.pairing) {
        for (unsigned j = 0; j < n; ++j)
            h.Put(int(CeilLog2(n)), band.order[j]);
        for (unsigned p = 0; p < n / 2; ++p) {
            h.Put(1, band.pairCoeff[p] != 0 ? 1 : 0);
            if (band.pairCoeff[p] != 0) h.Put(7, Zigzag(band.pairCoeff[p]));
        }
    }
    for (unsigned j = 0; j < n; ++j)
        h.Put(4, band.adaptIndex[j] != -1000 ? 1 : 0);
    for (unsigned j = 0; j < n; ++j)
        if (band.adaptIndex[j] == -1000) h.Put(2, band.fixedOrder[j]);
    for (unsigned j = 0; j < n; ++j)
        if (band.adaptIndex[j] != -1000) h.Put(8, Zigzag(band.adaptIndex[j]));
    if (b == 0) {
        if (f.Scalable()) {
            h.Put(int(f.segBits), LsbBytes(f, s, 0, segLen));
            for (unsigned c = 0; c < n; ++c)
                h.Put(4, band.lsbs.empty() ? 0 : band.lsbs[c]);
            for (unsigned c = 0; c < n; ++c)
                h.Put(4, 0);
        }
    } else {
        if (s.dmixEmbedded) h.Put(1, b == 1 ? 1 : 0);
        h.Put(1, 0); // no LSB part
        h.Put(1, 0); // no bit-width adjust
    }
}

inline Bytes SetHeader(const Frame& f, const Set& s, unsigned segLen) {
    unsigned size = 0;
    for (int pass = 0; pass < 2; ++pass) {
        Bits h;
        const unsigned n = s.Channels();
        h.Put(10, size - 1);
        h.Put(4, n - 1);
        h.Put(int(n), (1u << n) - 1); // every channel coded as original audio
        h.Put(5, s.bits - 1);
        h.Put(5, s.bits - 1);
        h.Put(4, RateIndex(s.rate));
        h.Put(2, 0); // interpolation 1
        h.Put(2, s.replGroup);
        if (s.replGroup != 0) h.Put(1, s.replActive ? 1 : 0);
        if (f.oneToOne) {
            h.Put(1, s.primary ? 1 : 0);
            h.Put(1, s.dmixCodes.empty() ? 0 : 1);
            if (!s.dmixCodes.empty()) {
                h.Put(1, s.dmixEmbedded ? 1 : 0);
                if (s.primary) h.Put(3, s.dmixType);
            }
            h.Put(1, s.hierarchical ? 1 : 0);
            for (uint32_t code : s.dmixCodes)
                h.Put(9, code);
            h.Put(1, 1); // channel mask enabled
            h.Put(int(f.maskBits), s.chMask);
        } else {
            h.Put(1, s.soundFields.empty() ? 0 : 1);
            if (!s.soundFields.empty()) {
                h.Put(3, (s.coeffWidth - 6) / 2);
                h.Put(2, unsigned(s.soundFields.size()) - 1);
                for (const SoundField& sf : s.soundFields) {
                    h.Put(int(n), sf.activeMask);
                    h.Put(6, sf.speakers - 1);
                    h.Put(1, 1);
                    h.Put(int(f.maskBits), sf.speakerMask);
                    size_t k = 0;
                    for (unsigned sp = 0; sp < sf.speakers; ++sp)
                        for (unsigned j = 0; j < n; ++j)
                            if ((sf.activeMask >> j) & 1) h.Put(int(s.coeffWidth), sf.coeffs[k++]);
                }
            }
        }
        if (s.rate > 96000) h.Put(1, 0); // two bands
        for (unsigned b = 0; b < s.Bands(); ++b)
            PutBandHeader(h, f, s, b, segLen);
        Bytes out = h.Take();
        AppendCrc(out, 0);
        size = unsigned(out.size());
        if (pass == 1) return out;
    }
    return {};
}

inline unsigned RiceParm(const std::vector<int32_t>& e, size_t from, size_t to) {
    uint64_t sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += Zigzag(e[i]);
    const uint64_t mean = to > from ? sum / (to - from) : 0;
    unsigned k = 0;
    while (k < 23 && (uint64_t(1) << (k + 1)) <= mean)
        ++k;
    return k;
}

inline void PutRice(Bits& d, uint32_t z, unsigned k) {
    d.Unary(z >> k);
    if (k > 0) d.Put(int(k), z & ((1u << k) - 1));
}

// One set's data of one band and segment.
inline Bytes SegmentData(const Frame& f, const Set& s, unsigned b, unsigned seg, unsigned segLen) {
    const auto coded = CodedResiduals(s, b);
    const unsigned n = s.Channels();
    const unsigned a = ParmWidth(f, s);
    const size_t from = size_t(seg) * segLen, to = from + segLen;
    const unsigned bandMode = f.crcMode >= 3 ? 2 : (b == 0 ? f.crcMode : 0);
    Bits d;
    if (seg > 0) d.Put(1, 0); // parameters not reused
    d.Put(1, 0);              // one parameter set per channel
    std::vector<unsigned> k(n), w(n), iso(n, 0);
    for (unsigned c = 0; c < n; ++c) {
        k[c] = RiceParm(coded[c], from, to);
        unsigned maxz = 0;
        for (size_t i = from; i < to; ++i)
            maxz = std::max(maxz, Zigzag(coded[c][i]));
        w[c] = maxz == 0 ? 0 : std::max(2u, 32 - unsigned(__builtin_clz(maxz)));
        if (s.coding == Coding::HybridRice) iso[c] = std::max(w[c], 2u);
    }
    for (unsigned c = 0; c < n; ++c) {
        d.Put(1, s.coding == Coding::Linear ? 0 : 1);
        if (s.coding != Coding::Linear) {
            d.Put(1, s.coding == Coding::HybridRice ? 1 : 0);
            if (s.coding == Coding::HybridRice) d.Put(int(a), iso[c] - 1);
        }
    }
    for (unsigned c = 0; c < n; ++c) {
        const unsigned parm = s.coding == Coding::Linear ? (w[c] == 0 ? 0 : w[c] - 1) : k[c];
        if (seg == 0) d.Put(int(a), parm); // part A (empty with order 0 or adaptive warm-up)
        d.Put(int(a), parm);
    }
    const unsigned lbits = CeilLog2(segLen);
    for (unsigned c = 0; c < n; ++c) {
        // Adaptive channels carry their first sample as part A (warm-up) in segment 0.
        const size_t warm = seg == 0 && s.band[b].adaptIndex[c] != -1000 ? 1 : 0;
        for (size_t i = from; i < from + warm; ++i) {
            if (s.coding == Coding::Linear)
                d.Put(int(w[c]), Zigzag(coded[c][i]));
            else
                PutRice(d, Zigzag(coded[c][i]), k[c]);
        }
        if (s.coding == Coding::Linear) {
            for (size_t i = from + warm; i < to; ++i)
                d.Put(int(w[c]), Zigzag(coded[c][i]));
            continue;
        }
        std::vector<bool> isolated(segLen, false);
        std::vector<unsigned> pos;
        if (s.coding == Coding::HybridRice) {
            for (size_t i = from + warm; i < to; ++i) {
                const uint32_t z = Zigzag(coded[c][i]);
                if ((z >> k[c]) + k[c] + 1 > iso[c] + lbits) {
                    isolated[i - from] = true;
                    pos.push_back(unsigned(i - from - warm));
                }
            }
            d.Put(int(lbits), unsigned(pos.size()));
            for (unsigned p : pos)
                d.Put(int(lbits), p);
        }
        for (size_t i = from + warm; i < to; ++i) {
            const uint32_t z = Zigzag(coded[c][i]);
            if (isolated[i - from])
                d.Put(int(iso[c]), z);
            else
                PutRice(d, z, k[c]);
        }
    }
    if (seg == 0 && b == 1) {
        d.Put(5, 31);
        for (unsigned c = 0; c < n; ++c)
            for (int i = 0; i < 7; ++i)
                d.Put(32, uint32_t(s.history[c][i]));
    }
    Bytes out = d.Take();
    if (bandMode >= 1) AppendCrc(out, 0);
    if (b == 0 && !s.band[0].lsbs.empty() && LsbBytes(f, s, 0, segLen) != 0) {
        Bits l;
        for (unsigned c = 0; c < n; ++c)
            for (size_t i = from; i < to; ++i)
                if (s.band[0].lsbs[c] != 0)
                    l.Put(int(s.band[0].lsbs[c]), uint32_t(s.pcm[c][i]) & ((1u << s.band[0].lsbs[c]) - 1));
        Bytes lb = l.Take();
        if (bandMode >= 2) AppendCrc(lb, 0);
        out.insert(out.end(), lb.begin(), lb.end());
    }
    return out;
}

// The whole frame as bytes (a multiple of 4).
inline Bytes Write(const Frame& f) {
    const unsigned frameLen = unsigned(f.sets[0].pcm[0].size());
    const unsigned segLen = frameLen / f.segments;
    Bytes body;
    for (const Set& s : f.sets) {
        Bytes h = SetHeader(f, s, segLen);
        body.insert(body.end(), h.begin(), h.end());
    }
    std::vector<Bytes> data;
    Bits nav;
    for (unsigned b = 0; b < 2; ++b)
        for (unsigned seg = 0; seg < f.segments; ++seg)
            for (const Set& s : f.sets) {
                if (s.Bands() <= b) continue;
                data.push_back(SegmentData(f, s, b, seg, segLen));
                nav.Put(int(f.segBits), unsigned(data.back().size()) - 1);
            }
    Bytes navBytes = nav.Take();
    AppendCrc(navBytes, 0);
    body.insert(body.end(), navBytes.begin(), navBytes.end());
    for (const Bytes& d : data)
        body.insert(body.end(), d.begin(), d.end());

    const bool scalable = f.Scalable();
    auto header = [&](unsigned w, uint64_t frameSize) {
        Bits h;
        h.Put(32, 0x41A29547);
        h.Put(4, 0);
        // Header size: fields, alignment and CRC.
        const int fieldBits = 32 + 4 + 8 + 5 + int(w) + 4 + 4 + 4 + 5 + 2 + 1 + 5 + (scalable ? 4 : 0);
        const unsigned size = unsigned((fieldBits + 7) / 8 + 2);
        h.Put(8, size - 1);
        h.Put(5, w - 1);
        h.Put(int(w), uint32_t(frameSize - 1));
        h.Put(4, unsigned(f.sets.size()) - 1);
        h.Put(4, CeilLog2(f.segments));
        h.Put(4, CeilLog2(segLen));
        h.Put(5, f.segBits - 1);
        h.Put(2, f.crcMode);
        h.Put(1, scalable ? 1 : 0);
        h.Put(5, f.maskBits - 1);
        if (scalable) h.Put(4, 0);
        Bytes out = h.Take();
        AppendCrc(out, 4);
        return out;
    };
    for (unsigned w = 1; w <= 32; ++w) {
        const uint64_t total = header(w, 1).size() + body.size();
        const uint64_t frameSize = (total + 3) / 4 * 4;
        if ((uint64_t(1) << w) < frameSize) continue;
        Bytes out = header(w, frameSize);
        out.insert(out.end(), body.begin(), body.end());
        out.resize(size_t(frameSize), 0);
        return out;
    }
    return {};
}

// Bytes to the decoder's 32-bit words (first byte on top).
inline std::vector<int> Words(const Bytes& b) {
    std::vector<int> w((b.size() + 3) / 4, 0);
    for (size_t i = 0; i < b.size(); ++i)
        w[i / 4] = int(uint32_t(w[i / 4]) | uint32_t(b[i]) << (24 - 8 * (i % 4)));
    return w;
}

} // namespace llw
