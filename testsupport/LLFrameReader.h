// Test reader of lossless frames, written from the frame layout alone (it shares no code with
// the encoder): it checks the structure (sync, header sizes, every CRC, navigation sizes, the
// end of every section, frame size a multiple of 4, zero padding) and decodes every sample.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace llreader {

// Parses one lossless frame from a byte buffer and rebuilds its integer samples. ReadFrame drives
// the work: common header, channel-set headers (with ReadBandHeader for each band), navigation
// table, then the segments through ReadSegment, and last the reconstruction. One Bits cursor is
// passed through all of these, so the order of the reads is the frame layout itself, and a field
// that is not needed must still be read to keep the position right. Reading past the end sets a
// lasting flag and yields zeros. A failed check returns false with a text in err and leaves the
// Frame partly filled.
struct Bits {
    const uint8_t* p;
    uint64_t size;    // bytes
    uint64_t pos = 0; // bit position
    bool over = false;
    // Most significant bit first. Running out drops the bits gathered so far, returns 0 and sets
    // over, which stays set, so a caller may test it once after many reads. Zero bits wanted gives
    // 0.
    uint64_t Get(unsigned n) {
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            if (pos >= size * 8) {
                over = true;
                return 0;
            }
            v = (v << 1) | ((p[pos / 8] >> (7 - pos % 8)) & 1u);
            ++pos;
        }
        return v;
    }
    // Counts the zeros before the next one bit and consumes that one: 0001 gives 3. Testing over
    // ends the loop when the data runs out, since Get then returns 0 forever.
    uint64_t Unary() {
        uint64_t n = 0;
        while (!over && Get(1) == 0)
            ++n;
        return n;
    }
    // Rounds up to a byte boundary: 17 becomes 24, while 16 stays.
    void Align() { pos = (pos + 7) / 8 * 8; }
    // Rounds down, so it names the next unread byte only when the cursor is aligned.
    uint64_t Byte() const { return pos / 8; }
};

// Bitwise CRC over the half-open range [from, to): polynomial 0x1021, start value 0xFFFF, top bit
// first, no final inversion.
inline uint16_t Crc16(const uint8_t* b, uint64_t from, uint64_t to) {
    uint16_t crc = 0xFFFF;
    for (uint64_t i = from; i < to; ++i) {
        crc ^= static_cast<uint16_t>(b[i] << 8);
        for (int k = 0; k < 8; ++k)
            crc =
                (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// Undoes the zigzag mapping of signed values: 0, 1, 2, 3, 4 become 0, -1, 1, -2, 2.
inline int Unzig(uint64_t z) {
    return (z & 1) ? -static_cast<int>((z + 1) / 2) : static_cast<int>(z / 2);
}
// Bits needed to number v different values: 1 gives 0, 5 and 8 both give 3.
inline unsigned CeilLog2(uint64_t v) {
    unsigned n = 0;
    while ((1ull << n) < v)
        ++n;
    return n;
}

// The vectors use different indexes: order, adaptive, fixed and idx go by coded position, joint
// and coef by pair of positions, and lsbCount by output channel, after reordering.
struct BandHeader {
    bool pairing = false;
    std::vector<unsigned> order;
    std::vector<bool> joint;
    std::vector<int> coef;
    std::vector<int> adaptive, fixed;
    std::vector<std::vector<int>> idx;
    // Bytes of the LSB section in each segment, its CRC included; 0 means there is no section.
    uint64_t lsbSize = 0;
    std::vector<unsigned> lsbCount;
    bool bandDmix = false; // bands 1-3 of an embedded downmix: the band carries the mix
};

struct SetHeader {
    unsigned headerBytes = 0, n = 0, pcmRes = 0, storage = 0, rateIndex = 0, interp = 0;
    uint32_t residualType = 0;
    unsigned bands = 1;
    uint32_t chMask = 0;
    // Width in bits of the residual coding parameters in the segments, 3 to 5.
    unsigned A = 0;
    bool primary = false, dmix = false, dmixEmbedded = false;
    unsigned dmixType = 0;
    std::vector<uint32_t> dmixCodes;
    std::vector<BandHeader> band;
    // decoded samples [band][channel]
    std::vector<std::vector<std::vector<int>>> samples;
    // Filled only for bands 1 and 3, with seven values per channel; the reconstruction does not
    // use them.
    std::vector<std::vector<std::vector<int32_t>>> history; // [band][channel]
};

// W, S and M are field widths in bits: for the frame size, for the section sizes and for the
// channel mask.
struct Frame {
    unsigned headerBytes = 0, W = 0, numSets = 0, segCount = 0, segLength = 0, S = 0;
    unsigned crcMode = 0, M = 0, fixedLsb = 0;
    bool scalable = false;
    uint64_t frameSize = 0;
    std::vector<SetHeader> sets;
    // Segment sizes in bytes, ordered by band, then segment, then set.
    std::vector<uint64_t> nav;
    // codings seen, for tests that want every code exercised
    unsigned commonSegments = 0, riceSets = 0, hybridSets = 0, linearSets = 0;
};

// Indexed by the 4-bit rate code, so each possible code has an entry; the order is not ascending.
const int kRates[16] = {8000,   16000,  32000, 64000, 128000, 22050, 44100,  88200,
                        176400, 352800, 12000, 24000, 48000,  96000, 192000, 384000};

// Odd function of the index, with 0 mapped to exactly 0 instead of the formula's value. Index 1
// gives 65536 * tanh(1.5 / 32), rounded to 3070, and -1 gives -3070.
inline int Q16Refl(int i) {
    if (i == 0) return 0;
    const int m = i < 0 ? -i : i;
    const int v = static_cast<int>(std::floor(65536.0 * std::tanh((m + 0.5) / 32) + 0.5));
    return i < 0 ? -v : v;
}

// Direct-form coefficients a[1..Q] from the indices (the same step-up the format fixes).
inline std::vector<int64_t> DirectForm(const std::vector<int>& idx) {
    const size_t Q = idx.size();
    std::vector<int64_t> a(Q + 1, 0);
    for (size_t i = 1; i <= Q; ++i) {
        const int64_t K = Q16Refl(idx[i - 1]);
        // The copy is needed because a[j] and a[i - j] are each computed from the other's previous
        // value. Indices {1, 1} start with a[1] = 3070; the second step adds (3070 * 3070 + 32768)
        // >> 16 = 144, giving a[1] = 3214 and a[2] = 3070.
        std::vector<int64_t> old = a;
        for (size_t j = 1; j <= i / 2; ++j) {
            a[i - j] = old[i - j] + ((K * old[j] + 32768) >> 16);
            a[j] = old[j] + ((K * old[i - j] + 32768) >> 16);
        }
        a[i] = K;
    }
    return a;
}

// Returns false so that a check can record its reason and leave in one statement.
inline bool Fail(std::string& err, const std::string& what) {
    err = what;
    return false;
}

inline bool ReadBandHeader(Bits& b, const Frame& f, const SetHeader& s, unsigned band, BandHeader& h) {
    const unsigned n = s.n;
    h.pairing = b.Get(1);
    // The identity order lets bands without pairing go through the same reordering step later.
    h.order.resize(n);
    for (unsigned p = 0; p < n; ++p)
        h.order[p] = p;
    h.joint.assign(n / 2, false);
    h.coef.assign(n / 2, 0);
    if (h.pairing) {
        for (unsigned p = 0; p < n; ++p)
            h.order[p] = static_cast<unsigned>(b.Get(CeilLog2(n)));
        for (unsigned q = 0; q < n / 2; ++q) {
            h.joint[q] = b.Get(1);
            // Seven zigzag bits give -64 to 63, in eighths of the pair's first channel.
            if (h.joint[q]) h.coef[q] = Unzig(b.Get(7));
        }
    }
    h.adaptive.resize(n);
    h.fixed.assign(n, 0);
    h.idx.assign(n, {});
    // Fields are grouped by kind, not by channel: all adaptive orders, then fixed orders only
    // where the adaptive order is 0, then the reflection indices. The three loops cannot be
    // merged.
    for (unsigned p = 0; p < n; ++p)
        h.adaptive[p] = static_cast<int>(b.Get(4));
    for (unsigned p = 0; p < n; ++p)
        if (h.adaptive[p] == 0) h.fixed[p] = static_cast<int>(b.Get(2));
    for (unsigned p = 0; p < n; ++p)
        for (int i = 0; i < h.adaptive[p]; ++i)
            h.idx[p].push_back(Unzig(b.Get(8)));
    h.lsbCount.assign(n, 0);
    // Band 0 has LSB fields when the frame is scalable; the other bands carry a flag of their own.
    if (band == 0) {
        if (f.scalable) {
            h.lsbSize = b.Get(f.S);
            for (unsigned c = 0; c < n; ++c)
                h.lsbCount[c] = static_cast<unsigned>(b.Get(4));
            // Read only to move the cursor past a second 4-bit value per channel.
            for (unsigned c = 0; c < n; ++c)
                b.Get(4);
        }
    } else {
        if (s.dmixEmbedded) h.bandDmix = b.Get(1) != 0;
        if (b.Get(1)) {
            h.lsbSize = b.Get(f.S);
            for (unsigned c = 0; c < n; ++c)
                h.lsbCount[c] = static_cast<unsigned>(b.Get(4));
        }
        b.Get(1);
    }
    return true;
}

// Result 0 means no CRC in the segment, 1 a CRC after the MSB part, 2 one after the LSB part as
// well. Frame modes 1 and 2 cover band 0 only, while mode 3 gives every band both.
inline unsigned BandCrcMode(const Frame& f, unsigned band) {
    return f.crcMode >= 3 ? 2 : (band == 0 ? f.crcMode : 0);
}

// One set's data of one band and segment; residuals go to res[position].
inline bool ReadSegment(Bits& b, const uint8_t* bytes, Frame& f, SetHeader& s, unsigned band, unsigned seg,
                        std::vector<std::vector<int>>& res, std::string& err) {
    const BandHeader& h = s.band[band];
    const unsigned n = s.n, A = s.A, Ls = f.segLength, Lp = CeilLog2(Ls);
    // The cursor is byte-aligned here, because headers, navigation table and earlier segments all
    // end aligned; the CRC range starts at this byte.
    const uint64_t start = b.Byte();
    // Segment 0 has no such flag. In later ones only a cleared flag is accepted, so each segment
    // brings its own parameters.
    if (seg > 0 && b.Get(1) != 0) return Fail(err, "reuse flag set");
    const bool common = b.Get(1);
    const unsigned sets = common ? 1 : n;
    std::vector<bool> rice(sets);
    std::vector<unsigned> hyb(sets, 0), pa(sets, 0), pb(sets, 0);
    for (unsigned p = 0; p < sets; ++p) {
        rice[p] = b.Get(1);
        // The added 1 keeps 0 free to mean plain Rice. The hybrid flag exists only for a Rice set
        // that is not common, so the tests before the read decide whether a bit is consumed.
        if (!common && rice[p] && b.Get(1)) hyb[p] = static_cast<unsigned>(b.Get(A)) + 1;
    }
    for (unsigned p = 0; p < sets; ++p) {
        // Segment 0 has two parameters, one for the warm-up samples and one for the rest; later
        // segments have only the second.
        if (seg == 0) pa[p] = static_cast<unsigned>(b.Get(A));
        pb[p] = static_cast<unsigned>(b.Get(A));
    }
    f.commonSegments += common ? 1 : 0;
    // These count parameter sets, so a common segment adds one however many channels it has.
    for (unsigned p = 0; p < sets; ++p) {
        f.riceSets += rice[p] && !hyb[p] ? 1 : 0;
        f.hybridSets += hyb[p] ? 1 : 0;
        f.linearSets += rice[p] ? 0 : 1;
    }
    int qmax = 0;
    for (int q : h.adaptive)
        qmax = std::max(qmax, q);
    for (unsigned p = 0; p < n; ++p) {
        const unsigned k = common ? 0 : p;
        // Number of warm-up samples. Adaptive orders 2, 0, 4 give parts of 2, 0 and 4 samples, but
        // 4 for each channel under a common parameter set.
        const unsigned qa = seg == 0 ? static_cast<unsigned>(common ? qmax : h.adaptive[p]) : 0;
        auto readPart = [&](unsigned count, unsigned param, unsigned hw) {
            std::vector<int> out;
            if (!rice[k]) {
                // Linear width is the parameter plus one, except that 0 means no bits and all-zero
                // residuals: 4 gives 5 bits.
                const unsigned w = param == 0 ? 0 : param + 1;
                for (unsigned j = 0; j < count; ++j)
                    out.push_back(Unzig(b.Get(w)));
                return out;
            }
            std::vector<bool> iso(count, false);
            // Hybrid coding first lists the samples stored at fixed width, by position within this
            // part; a position beyond the part is read but ignored.
            if (hw) {
                const uint64_t cnt = b.Get(Lp);
                for (uint64_t i = 0; i < cnt; ++i) {
                    const uint64_t pos = b.Get(Lp);
                    if (pos < count) iso[pos] = true;
                }
            }
            for (unsigned j = 0; j < count; ++j) {
                if (iso[j]) {
                    out.push_back(Unzig(b.Get(hw)));
                } else {
                    // With param 2, bits 00110 give hi = 2 and low bits 2, so z = 10 and the
                    // residual is 5.
                    const uint64_t hi = b.Unary();
                    out.push_back(Unzig((hi << param) | (param ? b.Get(param) : 0)));
                }
            }
            return out;
        };
        // The warm-up part must be read first, and a channel's two parts come before the next
        // channel. The width 0 turns hybrid coding off for the warm-up.
        std::vector<int> partA = readPart(qa, pa[k], 0);
        std::vector<int> partB = readPart(Ls - qa, pb[k], hyb[k]);
        res[p].insert(res[p].end(), partA.begin(), partA.end());
        res[p].insert(res[p].end(), partB.begin(), partB.end());
    }
    if (seg == 0 && (band == 1 || band == 3)) {
        const unsigned w = static_cast<unsigned>(b.Get(5)) + 1;
        s.history[band].assign(n, {});
        for (unsigned c = 0; c < n; ++c)
            for (int i = 0; i < 7; ++i)
                s.history[band][c].push_back(static_cast<int32_t>(static_cast<uint32_t>(b.Get(w))));
    }
    // The CRC also covers the alignment bits, so the cursor is aligned before the end is taken.
    if (BandCrcMode(f, band) >= 1) {
        b.Align();
        const uint64_t end = b.Byte();
        if (b.Get(16) != Crc16(bytes, start, end)) return Fail(err, "MSB part CRC mismatch");
    }
    b.Align();
    return !b.over || Fail(err, "segment runs past the frame");
}

// Expects exactly one whole frame in bytes and a fresh Frame: sets, navigation entries and
// counters are added to, not cleared.
inline bool ReadFrame(const uint8_t* bytes, uint64_t size, Frame& f, std::string& err) {
    Bits b{bytes, size};
    if (b.Get(32) != 0x41A29547) return Fail(err, "no sync word");
    if (b.Get(4) != 0) return Fail(err, "version");
    // Sizes and counts are coded less one, whereas segment count and length are coded as powers of
    // two.
    f.headerBytes = static_cast<unsigned>(b.Get(8)) + 1;
    f.W = static_cast<unsigned>(b.Get(5)) + 1;
    f.frameSize = b.Get(f.W) + 1;
    f.numSets = static_cast<unsigned>(b.Get(4)) + 1;
    f.segCount = 1u << b.Get(4);
    f.segLength = 1u << b.Get(4);
    f.S = static_cast<unsigned>(b.Get(5)) + 1;
    f.crcMode = static_cast<unsigned>(b.Get(2));
    f.scalable = b.Get(1);
    f.M = static_cast<unsigned>(b.Get(5)) + 1;
    if (f.scalable) f.fixedLsb = static_cast<unsigned>(b.Get(4));
    b.Align();
    if (b.Get(16) != Crc16(bytes, 4, b.Byte() - 2)) return Fail(err, "common header CRC mismatch");
    if (b.Byte() != f.headerBytes) return Fail(err, "common header size");
    if (f.frameSize != size || size % 4 != 0)
        return Fail(err, "frame size " + std::to_string(f.frameSize) + " vs " + std::to_string(size));

    for (unsigned i = 0; i < f.numSets; ++i) {
        SetHeader s;
        const uint64_t start = b.Byte();
        s.headerBytes = static_cast<unsigned>(b.Get(10)) + 1;
        s.n = static_cast<unsigned>(b.Get(4)) + 1;
        s.residualType = static_cast<uint32_t>(b.Get(s.n));
        s.pcmRes = static_cast<unsigned>(b.Get(5)) + 1;
        s.storage = static_cast<unsigned>(b.Get(5)) + 1;
        s.rateIndex = static_cast<unsigned>(b.Get(4));
        s.interp = static_cast<unsigned>(b.Get(2));
        // A nonzero 2-bit value is followed by one more bit; both are dropped.
        if (b.Get(2) != 0) b.Get(1);
        // One-to-one mapping: primary, downmix present (then embedded, and a primary set's
        // type), hierarchical, the downmix codes, mask enabled.
        s.primary = b.Get(1) != 0;
        s.dmix = b.Get(1) != 0;
        if (s.dmix) {
            s.dmixEmbedded = b.Get(1) != 0;
            if (s.primary) s.dmixType = static_cast<unsigned>(b.Get(3));
        }
        b.Get(1);
        if (s.dmix) {
            static const unsigned kRows[8] = {1, 2, 2, 3, 3, 4, 4, 0};
            unsigned before = 0;
            for (const SetHeader& p : f.sets)
                before += p.n;
            // A primary set of 6 channels with type 1 has 6 * 2 = 12 codes. A later set of 2
            // channels behind those 6 has (2 + 1) * 6 = 18, which is why finished sets are kept in
            // f.sets as they are read.
            const unsigned count = s.primary ? s.n * kRows[s.dmixType] : (s.n + 1) * before;
            for (unsigned c = 0; c < count; ++c)
                s.dmixCodes.push_back(static_cast<uint32_t>(b.Get(9)));
        }
        // Without a mask, 25 bits per channel are skipped.
        if (b.Get(1))
            s.chMask = static_cast<uint32_t>(b.Get(f.M));
        else
            b.Get(25 * s.n);
        const int rate = kRates[s.rateIndex];
        // The flag is in the stream only above 96000 Hz; reading it at lower rates would shift all
        // later fields.
        s.bands = rate > 96000 ? (b.Get(1) ? 4 : 2) : 1;
        // Storage of 16 bits gives 4, raised to 5 with several sets or a rate above 96000; 5 is
        // the ceiling.
        s.A = s.storage > 16 ? 5 : s.storage < 9 ? 3 : 4;
        if (f.numSets > 1 || rate > 96000) s.A = std::min(s.A + 1, 5u);
        s.band.resize(s.bands);
        for (unsigned band = 0; band < s.bands; ++band)
            ReadBandHeader(b, f, s, band, s.band[band]);
        b.Align();
        const uint64_t end = b.Byte();
        if (b.Get(16) != Crc16(bytes, start, end)) return Fail(err, "channel-set header CRC mismatch");
        if (b.Byte() - start != s.headerBytes) return Fail(err, "channel-set header size");
        s.samples.assign(s.bands, std::vector<std::vector<int>>(s.n));
        s.history.assign(s.bands, {});
        f.sets.push_back(s);
    }

    const uint64_t naviStart = b.Byte();
    // This nesting must match the segment loop below, which takes the entries one by one. A set
    // without the band has no entry.
    for (unsigned band = 0; band < 4; ++band)
        for (unsigned seg = 0; seg < f.segCount; ++seg)
            for (const SetHeader& s : f.sets)
                if (band < s.bands) f.nav.push_back(b.Get(f.S) + 1);
    b.Align();
    if (b.Get(16) != Crc16(bytes, naviStart, b.Byte() - 2)) return Fail(err, "navigation CRC mismatch");
    uint64_t dataBytes = 0;
    for (uint64_t v : f.nav)
        dataBytes += v;
    // At most three bytes of padding may remain. The first test also keeps the subtraction in the
    // second from wrapping below zero.
    if (b.Byte() + dataBytes > size || size - (b.Byte() + dataBytes) >= 4)
        return Fail(err, "navigation sizes do not add up to the frame");

    size_t entry = 0;
    // Residuals of successive segments are appended per coded position, so prediction later runs
    // across segment borders.
    std::vector<std::vector<std::vector<std::vector<int>>>> res(f.numSets); // [set][band][pos]
    for (unsigned i = 0; i < f.numSets; ++i)
        res[i].assign(f.sets[i].bands, std::vector<std::vector<int>>(f.sets[i].n));
    for (unsigned band = 0; band < 4; ++band) {
        for (unsigned seg = 0; seg < f.segCount; ++seg) {
            for (unsigned i = 0; i < f.numSets; ++i) {
                SetHeader& s = f.sets[i];
                if (band >= s.bands) continue;
                const uint64_t start = b.Byte();
                if (!ReadSegment(b, bytes, f, s, band, seg, res[i][band], err)) return false;
                const BandHeader& h = s.band[band];
                if (h.lsbSize) {
                    const uint64_t lsbStart = b.Byte();
                    // The raw low bits are parked in samples until reconstruction merges them; a
                    // channel with count 0 stays empty and consumes nothing.
                    for (unsigned c = 0; c < s.n; ++c)
                        for (unsigned j = 0; h.lsbCount[c] && j < f.segLength; ++j)
                            s.samples[band][c].push_back(static_cast<int>(b.Get(h.lsbCount[c])));
                    if (BandCrcMode(f, band) >= 2) {
                        b.Align();
                        if (b.Get(16) != Crc16(bytes, lsbStart, b.Byte() - 2))
                            return Fail(err, "LSB part CRC mismatch");
                    }
                    b.Align();
                    if (b.Byte() - lsbStart != h.lsbSize) return Fail(err, "LSB section size");
                }
                if (b.Byte() - start != f.nav[entry++])
                    return Fail(err, "segment of set " + std::to_string(i) + " band " + std::to_string(band) +
                                         " ends at the wrong byte");
            }
        }
    }
    for (uint64_t k = b.Byte(); k < size; ++k)
        if (bytes[k] != 0) return Fail(err, "padding is not zero");

    // Reconstruction: prediction, joint channels, channel order, LSB parts.
    for (unsigned i = 0; i < f.numSets; ++i) {
        SetHeader& s = f.sets[i];
        for (unsigned band = 0; band < s.bands; ++band) {
            const BandHeader& h = s.band[band];
            auto& pos = res[i][band];
            for (unsigned p = 0; p < s.n; ++p) {
                std::vector<int>& x = pos[p];
                const int Q = h.adaptive[p];
                if (Q > 0) {
                    const std::vector<int64_t> a = DirectForm(h.idx[p]);
                    // The first Q values are the samples themselves. Working in place, x[j - m] is
                    // already reconstructed when it is used.
                    for (size_t j = Q; j < x.size(); ++j) {
                        // Half of 65536, for rounding. With a[1] = 3070 and a previous sample of
                        // 1000, the prediction is 3102768 >> 16 = 47, and a residual of 50 becomes
                        // 3, since the prediction is subtracted.
                        int64_t acc = 32768;
                        for (int m = 1; m <= Q; ++m)
                            acc += a[m] * x[j - m];
                        int64_t pr = static_cast<int32_t>(static_cast<uint64_t>(acc) >> 16);
                        // Limits the prediction to the signed 24-bit range before use.
                        pr = std::min<int64_t>(std::max<int64_t>(pr, -8388608), 8388607);
                        x[j] = static_cast<int>(x[j] - pr);
                    }
                } else {
                    // Each pass is a running sum from zero: 5, 1, -2 becomes 5, 6, 4, and a second
                    // pass gives 5, 11, 15.
                    for (int pass = 0; pass < h.fixed[p]; ++pass) {
                        int64_t acc = 0;
                        for (int& v : x) {
                            acc += v;
                            v = static_cast<int>(acc);
                        }
                    }
                }
            }
            // Pairs are neighbouring coded positions, so this must come after prediction and
            // before reordering. With coefficient 4 and a first channel value of 10, (40 + 4) >> 3
            // = 5 is added to the second. An odd last channel has no partner.
            for (unsigned q = 0; q < s.n / 2; ++q) {
                if (!h.joint[q]) continue;
                for (size_t j = 0; j < pos[2 * q + 1].size(); ++j)
                    pos[2 * q + 1][j] +=
                        static_cast<int>((static_cast<int64_t>(h.coef[q]) * pos[2 * q][j] + 4) >> 3);
            }
            std::vector<std::vector<int>> out(s.n);
            for (unsigned p = 0; p < s.n; ++p)
                out[h.order[p]] = pos[p];
            for (unsigned c = 0; c < s.n; ++c) {
                const std::vector<int>& lsb = s.samples[band][c];
                const unsigned C = h.lsbCount[c];
                // A value of 5 with 2 low bits equal to 3 becomes (5 << 2) | 3 = 23.
                if (C && h.lsbSize) {
                    // LSB values arrive per segment; they line up with the samples in order.
                    for (size_t j = 0; j < out[c].size(); ++j)
                        out[c][j] = static_cast<int>((static_cast<int64_t>(out[c][j]) << C) | lsb[j]);
                }
            }
            // Replaces the parked low bits with the finished samples, so it has to wait until all
            // channels have merged theirs.
            s.samples[band] = out;
        }
    }
    return true;
}

} // namespace llreader
