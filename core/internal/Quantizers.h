// The inverse quantisers of the core frame and of its extensions: linear codes (CLinearQ),
// Huffman codes (CHuffmanQ), block codes (CBlockQ), the group a header selector picks from
// (CQGroup) and the integer vector codebooks (CVQ<int>).
//
// Quantisers read from the core bit reader (CFrameBuffer) or from the front end's word buffer
// (CKTLDecFrameBuffer); both give zeros past their frame, so a damaged code ends in a failed
// look-up, never in a read outside the frame. A failed read prints the system's message, leaves
// the value 0 and returns false. A group owns its quantisers; a Huffman quantiser owns its three
// arrays. Only a missing book (a programming error, not stream data) throws "DecoderConfigError".
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/FrameBuffer.h"
#include "core/internal/VQ.h"

class CKTLDecFrameBuffer;

class CHuffmanQ;

// The frame's bits from a read position on, held in a 64-bit register buffer so that the codes of
// many bands share one set-up: most significant first, `avail` bits (at least 32 before each
// read) and `next` the word loaded after them. Used only while every word it loads lies inside
// the frame (Start and Fits check that), so no read can reach past the frame.
struct CTableBits {
    // Starts at the reader's position when `span` more bits and the 64 the buffer loads ahead lie
    // inside the frame's words; false (nothing loaded) otherwise.
    bool Start(const CFrameBuffer& reader, uint64_t span) {
        const int64_t at = reader.BitsFromFrameStart();
        words = uint64_t(reader.FrameWordCount());
        if (at < 0 || ((uint64_t(at) + span + 64) >> 5) >= words) return false;
        start = uint64_t(at);
        w = reader.FrameWords();
        Seek(start);
        return true;
    }
    // True when `span` more bits and the 64 loaded ahead still lie inside the frame's words.
    bool Fits(uint64_t span) const { return ((Position() + span + 64) >> 5) < words; }
    // Bits from the frame's first word to the next unread bit.
    uint64_t Position() const { return 32 * next - uint64_t(avail); }
    // Moves the reader past the bits read since Start (all inside the frame).
    void Finish(CFrameBuffer& reader) const { reader.AdvanceInsideFrame(int64_t(Position() - start)); }
    // At least 32 bits in the buffer.
    void Refill() {
        if (avail < 32) {
            buf |= uint64_t(w[next++]) << (32 - avail);
            avail += 32;
        }
    }
    // The next n bits (1 to 32) as an unsigned value, as the reader's ExtractBits(n) gives them.
    unsigned Field(int n) {
        Refill();
        const auto v = unsigned(buf >> (64 - n));
        buf <<= n;
        avail -= n;
        return v;
    }

    // Eight fields of `width` bits (1 to 32) into out[0..7], each with its top bit copied into
    // every bit above it, as eight Field(width) reads give them with that bit spread; the caller
    // has checked that 8 * width bits fit (see Fits). Each field is taken from the frame's words
    // by its own position, so the eight reads do not wait on one another.
    void SignedFields8(int width, int* out) {
        const uint64_t at = Position();
        for (int k = 0; k < 8; ++k) {
            const uint64_t q = at + uint64_t(k) * uint64_t(width);
            // Words q/32 and q/32 + 1 as one value, the first in the high half (the little-endian
            // load gives them the other way round).
            uint64_t pair;
            std::memcpy(&pair, w + (q >> 5), sizeof pair);
            pair = (pair << 32) | (pair >> 32);
            out[k] = int(int64_t(pair << (q & 31)) >> (64 - width));
        }
        Seek(at + 8 * uint64_t(width));
    }
    // Moves to bit `at` of the frame (inside the words Start and Fits allow).
    void Seek(uint64_t at) {
        next = (at >> 5) + 2;
        buf = ((uint64_t(w[at >> 5]) << 32) | w[(at >> 5) + 1]) << (at & 31);
        avail = 64 - int(at & 31);
    }

    const uint32_t* w = nullptr;
    uint64_t words = 0;
    uint64_t start = 0;
    uint64_t next = 0;
    uint64_t buf = 0;
    int avail = 0;
};

class CLinearQ {
  public:
    CLinearQ() = default;
    // b bits, every code accepted.
    explicit CLinearQ(int bits) { *this = bits; }
    // b bits of which only codes below `levels` are accepted (a 5-bit field with 27 values).
    CLinearQ(int bits, int levels);
    virtual ~CLinearQ() = default;

    CLinearQ& operator=(int bits);
    void SetDeltaMode(int on) { m_nDeltaMode = on; }
    void ClearDeltaSum() { m_nDeltaSum = 0; }
    // True when a read is a plain b-bit field: every code accepted, no delta mode. Never for a
    // Huffman quantiser (its width stays 0).
    bool PlainFields() const {
        return m_nDeltaMode <= 0 && m_nBits > 0 && m_nBits < 31 && m_nLevels == (1 << m_nBits);
    }
    // v with the bits above the code ORed in when its sign bit is set.
    int SignExtension(int v) const { return (v & m_nSignBit) != 0 ? (v | m_nSignMask) : v; }

    // Reads one code into v: the code, or in delta mode the running sum after adding it. A code
    // at or above the level count prints "ERROR: CLinear look-up failure --- code=%d\n", sets v
    // to 0 and returns false.
    virtual bool InverseQ(CFrameBuffer& reader, int& v);
    virtual bool InverseQ(CKTLDecFrameBuffer* reader, int& v);
    // Reads up to n codes into v[0..n-1] as InverseQ does, one call for the run; stops after
    // the first failed read. Returns the index of that failed read (its value 0, its message
    // printed), or n when every read succeeded.
    virtual int InverseQRun(CFrameBuffer& reader, int* v, int n);
    // This quantiser as the Huffman quantiser whose codes InverseQRun reads through its look-up
    // tables (no delta mode); null for any other.
    const CHuffmanQ* TableBook() const;
    // The most bits one code takes: the code width, or a Huffman book's longest code.
    int MaxCodeBits() const;
    // One code from `bits` (the caller has checked that MaxCodeBits() fit, see CTableBits::Fits)
    // with the value, running sum and bits taken of InverseQ. False, with nothing printed and
    // nothing taken, for a code InverseQ must read itself: a failed read, or a Huffman code the
    // look-up tables leave to the search.
    bool ReadCode(CTableBits& bits, int& v);
    // Up to n codes from `bits` into v[0..n-1] as n calls of ReadCode read them (the caller has
    // checked that n * MaxCodeBits() fit): stops at the first code ReadCode leaves, which is not
    // taken, and returns the count read. The quantiser's state is read once for the run.
    int ReadCodes(CTableBits& bits, int* v, int n);

    int m_nLevels = 0;    // accepted codes: 0 .. m_nLevels - 1 (2^b unless limited)
    int m_nBits = 0;      // b, code width in bits
    int m_nDeltaMode = 0; // above 0: values are running sums
    int m_nDeltaSum = 0;
    int m_nSignBit = 0;  // 2^(b-1)
    int m_nSignMask = 0; // ~(2^b - 1)

  protected:
    // A delta-mode value: the running sum after adding x.
    int Accumulate(int x);
    // Up to n codes from `bits` into v[0..n-1], each found by next(buffer, code), which takes a
    // code's bits from the refilled buffer or returns false where it leaves the code; in delta
    // mode each value is the running sum, as Accumulate keeps it. Stops at the first code left,
    // `bits` past the codes read, and returns the count read.
    template <typename Next> int ReadRun(CTableBits& bits, int* v, int n, Next next) {
        const bool delta = m_nDeltaMode > 0;
        auto sum = unsigned(m_nDeltaSum); // Accumulate's wrap-around sum
        CTableBits b = bits;
        int i = 0;
        for (; i < n; ++i) {
            b.Refill();
            int code;
            if (!next(b, code)) break;
            sum += unsigned(code);
            v[i] = delta ? int(sum) : code;
        }
        bits = b;
        if (delta) m_nDeltaSum = int(sum);
        return i;
    }

    bool m_bHuffman = false; // a CHuffmanQ

  private:
    template <typename Reader> bool Read(Reader& reader, int& v);
};

class CHuffmanQ : public CLinearQ {
  public:
    CHuffmanQ() { m_bHuffman = true; }
    // Reads a text book (see ReadQTable); delta mode off.
    explicit CHuffmanQ(const char* path);

    // Takes n {value, length, code} triples ordered by non-decreasing length; null prints
    // "ERROR: Invalid Quantizer" and throws "DecoderConfigError".
    void InitQTable(const int* triples, int n);
    // A text book: the count as "%d,", then "%d, %d, %d," per entry. A file that cannot be opened
    // prints "ERROR: Can not open file %s\n" and throws "DecoderConfigError"; an entry that
    // cannot be read prints "CHuffman: end of file reached." and reading goes on.
    void ReadQTable(const char* path);
    // Compares the entries of `length` from pos on with word; a match gives its value. pos is
    // left at the first entry of another length.
    bool Lookup(int& pos, int length, int word, int& v) const;
    void ShowTable() const;

    // Reads one code bit by bit up to the largest length (from the frame reader, the first
    // bits through the prefix table, with the same result). No match prints "Huffman table look
    // up error: Length=%d, word=%d\n" and the table, sets v to 0 and returns false.
    bool InverseQ(CFrameBuffer& reader, int& v) override;
    bool InverseQ(CKTLDecFrameBuffer* reader, int& v) override;
    int InverseQRun(CFrameBuffer& reader, int* v, int n) override;
    // True when InverseQRun reads the codes through the look-up tables (no delta mode).
    bool TableReads() const {
        EnsureTables();
        return m_nPrefixBits > 0 && m_nDeltaMode <= 0;
    }
    // Whether ReadTableBand() takes the codes ending within one look-up's bits together (a book
    // of short codes whose values all fit a byte).
    bool ReadsCodeRuns() const {
        EnsureTables();
        return m_pRuns != nullptr;
    }
    // One code from `bits` through the look-up tables as InverseQ reads it (its running sum in
    // delta mode); false, `bits` and the sum unchanged, where the tables do not resolve it.
    bool ReadTableCode(CTableBits& bits, int& v) {
        EnsureTables();
        const int k = m_nPrefixBits;
        if (k == 0) return false;
        bits.Refill();
        const PrefixEntry e = EntryAt(m_pPrefix, m_pSecond, k, bits.buf);
        if (e.length == 0) return false;
        bits.buf <<= e.length;
        bits.avail -= e.length;
        v = m_nDeltaMode > 0 ? Accumulate(e.value) : e.value;
        return true;
    }

    // Up to n codes as n calls of ReadTableCode read them; stops at the first it leaves and
    // returns the count read.
    int ReadTableCodeRun(CTableBits& bits, int* v, int n) {
        EnsureTables();
        const int k = m_nPrefixBits;
        if (k == 0) return 0;
        const PrefixEntry* prefix = m_pPrefix;
        const PrefixEntry* second = m_pSecond;
        return ReadRun(bits, v, n, [prefix, second, k](CTableBits& b, int& code) {
            const PrefixEntry e = EntryAt(prefix, second, k, b.buf);
            if (e.length == 0) return false;
            b.buf <<= e.length;
            b.avail -= e.length;
            code = e.value;
            return true;
        });
    }

    // Codes from `bits` into v[i..n-1] through the look-up tables of a book with TableReads()
    // (the caller has checked that (n - i) * m_nMaxLength bits fit, see CTableBits::Fits): stops
    // at a code the tables do not resolve or at n and returns the index reached, `bits` past the
    // codes read.
    int ReadTableCodes(CTableBits& bits, int* v, int i, int n) const {
        const int k = m_nPrefixBits;
        for (; i < n; ++i) {
            bits.Refill();
            const PrefixEntry e = EntryAt(m_pPrefix, m_pSecond, k, bits.buf);
            if (e.length == 0) break;
            v[i] = e.value;
            bits.buf <<= e.length;
            bits.avail -= e.length;
        }
        return i;
    }

    // The 8 codes of one band from `bits` into out[0..7] through the look-up tables of a book
    // with TableReads() (the caller has checked that 8 * m_nMaxLength bits fit, see
    // CTableBits::Fits): the values and the bits taken are those of ReadTableCodes(bits, out, 0,
    // 8). A book of short codes takes every code that ends within the next kRunBits bits in one
    // look-up. False at a code the tables do not resolve; `bits` is then back at the band's
    // start, and out may hold part of the band.
    bool ReadTableBand(CTableBits& bits, int* out) const {
        const uint64_t startBuf = bits.buf, startNext = bits.next;
        const int startAvail = bits.avail;
        const auto leave = [&] {
            bits.buf = startBuf;
            bits.next = startNext;
            bits.avail = startAvail;
            return false;
        };
        if (m_pRuns == nullptr) return ReadTableCodes(bits, out, 0, 8) == 8 || leave();
        const int k = m_nPrefixBits;
        // The band's values one byte each, code j in byte j: the values of a book with runs all
        // fit a byte, and a run's codes past the band's eighth fall off the top.
        uint64_t values = 0;
        int i = 0;
        // Where the last look-up began and its entry: a code read on its own stands as a run of
        // one code whose bits are already taken, so that the band's end is found alike.
        uint64_t runBuf = 0;
        int runAvail = 0;
        RunEntry run{0, 0, 0, 0};
        while (i < 8) {
            bits.Refill();
            const size_t top = size_t(bits.buf >> (64 - kRunBits));
            run = m_pRuns[top];
            if (run.count == 0) {
                // The first code ends past the run's bits: one code as ReadTableCodes reads it.
                const PrefixEntry e = EntryAt(m_pPrefix, m_pSecond, k, bits.buf);
                if (e.length == 0) return leave();
                values |= uint64_t(uint8_t(int8_t(e.value))) << (8 * i);
                ++i;
                bits.buf <<= e.length;
                bits.avail -= e.length;
                runBuf = bits.buf;
                runAvail = bits.avail;
                run = RunEntry{0, 1, 0, 0};
                continue;
            }
            runBuf = bits.buf;
            runAvail = bits.avail;
            values |= m_pRunValues[top] << (8 * i);
            i += run.count;
            bits.buf <<= run.length;
            bits.avail -= run.length;
        }
        // The last look-up's codes up to the band's eighth (all of them, unless it took codes of
        // the next band): the band ends where the last of those ends.
        const int keep = run.count - (i - 8);
        const int length = int(run.ends >> (4 * (keep - 1))) & 15;
        bits.buf = runBuf << length;
        bits.avail = runAvail - length;
        // The eight values sign-extended from bytes: each byte doubled, then doubled again, and
        // the top byte of each 32-bit lane shifted down with its sign.
        const __m128i b = _mm_cvtsi64_si128(int64_t(values));
        const __m128i w = _mm_unpacklo_epi8(b, b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_srai_epi32(_mm_unpacklo_epi16(w, w), 24));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_srai_epi32(_mm_unpackhi_epi16(w, w), 24));
        return true;
    }

    std::vector<int> m_Values;
    std::vector<int> m_Lengths;
    std::vector<int> m_Codes;
    int m_nMaxLength = 0;

  private:
    // What the bit-by-bit search finds within a prefix of m_nPrefixBits bits: a code of
    // `length` bits (1 .. m_nPrefixBits) and its value, or length 0 and the search's entry
    // position after those bits. A prefix without a code whose longer codes are short enough
    // also names its second-level table: `value` its first entry in the second-level tables and `subBits`
    // (1 .. kMaxSecondBits) the bits after the prefix that index it. A second-level entry holds
    // a code's value and whole length (above m_nPrefixBits), or length 0 where the search finds
    // no code within those bits.
    struct PrefixEntry {
        int32_t value;
        int8_t length;
        int8_t subBits; // 0: no second-level table
        int16_t pos;
    };
    // The entry of the code at the top of `buf` through a book's prefix table (k bits) and its
    // second-level table: length 0 where the tables do not resolve it.
    static PrefixEntry EntryAt(const PrefixEntry* prefix, const PrefixEntry* second, int k, uint64_t buf) {
        PrefixEntry e = prefix[buf >> (64 - k)];
        if (e.length == 0 && e.subBits != 0) e = second[e.value + int((buf << k) >> (64 - e.subBits))];
        return e;
    }
    // The codes that end within the first kRunBits bits of a look-up, as look-ups of the prefix
    // table one after the other find them (up to 8): `ends` the bits up to the end of code j in
    // its 4-bit field j; `count` 0 when the first code ends past those bits. Their values are
    // kept apart (one 64-bit word per entry, see LookupTables::runValues) so that each table
    // is indexed by the look-up's bits with one scaled load.
    struct RunEntry {
        uint32_t ends;
        uint8_t count;
        uint8_t length; // of the codes counted
        uint16_t unused;
    };
    static constexpr int kRunBits = 8;
    static constexpr double kRunMeanBits = 4.0;
    static constexpr int kMaxPrefixBits = 10;
    static constexpr int kMaxSecondBits = 10;
    // The look-up tables of one book: 2^prefixBits first-level entries (none: search bit by bit)
    // and the second-level tables one after the other. Immutable once made, and shared by every
    // quantiser of the process whose book has the same entries in the same order.
    struct LookupTables {
        std::vector<PrefixEntry> prefix;
        std::vector<PrefixEntry> second;
        // 2^kRunBits, or none: for a book of long codes, or one with a value outside a byte.
        std::vector<RunEntry> runs;
        // The values of each run entry's codes, one byte each, first code in the lowest byte.
        std::vector<uint64_t> runValues;
        int prefixBits = 0;
    };
    // One book's place in the process-wide register: its tables, made by the first quantiser
    // that reads with them (whichever thread that is), once.
    struct BookSlot;
    // Registers the current book (its slot found or added); its tables are made on first use.
    void InstallLookupTables();
    // Makes the tables of the registered book if no quantiser has yet, and points this one at
    // them. Before that the quantiser reads bit by bit (m_nPrefixBits 0), with the same results.
    // The const accessors call it and so write this quantiser's own members: a quantiser belongs
    // to one frame object and is used by one thread at a time (the shared book tables are built
    // once under std::call_once).
    void EnsureTables() const {
        if (m_pPendingBook != nullptr) UseBookTables();
    }
    void UseBookTables() const;
    void BuildPrefixTable(LookupTables& t) const;
    // The first-level entries as BuildPrefixTable's search finds them, by filling each short
    // code's range of prefixes: for a book ordered by non-decreasing lengths of at least 1 bit
    // (false, nothing made, for any other).
    bool FillPrefixTable(LookupTables& t) const;
    // The second-level tables of the prefixes without a code (their entries are already made).
    void BuildSecondLevel(LookupTables& t) const;
    // The second-level entries of prefix p's table (first entry `first`, `sub` bits) by filling
    // each longer code's range, for a book FillPrefixTable takes.
    void FillSecondLevel(LookupTables& t, size_t p, size_t first, int sub) const;
    // The run entries of a book of short codes (its prefix entries are already made).
    void BuildRuns(LookupTables& t) const;
    // Codes of a run read from a bit buffer held in registers, as many as surely lie inside the
    // frame (near its end fewer than the run, or none), each through one or two look-ups: from
    // v[i] on, stops at a code the tables do not resolve, at that limit or at n. Returns the
    // index reached; the reader has moved past those codes.
    int ReadTableRun(CFrameBuffer& reader, int* v, int i, int n) const;
    // The search from `length` bits read (word, entry position pos) to the largest length.
    template <typename Reader> bool Search(Reader& reader, int length, int word, int pos, int& v);
    template <typename Reader> bool Read(Reader& reader, int& v);
    // A code of at most m_nPrefixBits bits takes one look-up; longer ones go on bit by bit.
    bool ReadByPrefix(CFrameBuffer& reader, int& v) {
        EnsureTables();
        if (m_nPrefixBits == 0) return ReadLongCode(reader, 0, 0, v);
        const unsigned prefix = reader.PeekBits(m_nPrefixBits);
        const PrefixEntry& e = m_pPrefix[prefix];
        if (e.length > 0) {
            reader.SkipBits(e.length); // flags a code reaching past the frame as bit reads do
            v = m_nDeltaMode > 0 ? Accumulate(e.value) : e.value;
            return true;
        }
        return ReadLongCode(reader, prefix, e.pos, v);
    }
    // After a prefix without a code (entry position pos), or bit by bit from the start when the
    // table has no prefix.
    bool ReadLongCode(CFrameBuffer& reader, unsigned prefix, int pos, int& v);

    // The registered book whose tables this quantiser has not taken up yet (null once it has);
    // the slots live as long as the process.
    mutable BookSlot* m_pPendingBook = nullptr;
    mutable const PrefixEntry* m_pPrefix = nullptr; // the book's tables, null without them
    mutable const PrefixEntry* m_pSecond = nullptr;
    mutable const RunEntry* m_pRuns = nullptr;      // null without run entries
    mutable const uint64_t* m_pRunValues = nullptr; // the run entries' values
    mutable int m_nPrefixBits = 0;                  // 0: search bit by bit
};

inline const CHuffmanQ* CLinearQ::TableBook() const {
    if (!m_bHuffman) return nullptr;
    const auto* q = static_cast<const CHuffmanQ*>(this);
    return q->TableReads() ? q : nullptr;
}

inline int CLinearQ::MaxCodeBits() const {
    return m_bHuffman ? static_cast<const CHuffmanQ*>(this)->m_nMaxLength : m_nBits;
}

inline bool CLinearQ::ReadCode(CTableBits& bits, int& v) {
    if (m_bHuffman) return static_cast<CHuffmanQ*>(this)->ReadTableCode(bits, v);
    if (m_nBits < 1 || m_nBits > 32) return false;
    bits.Refill();
    // Codes at or above the level count fail (a 32-bit code with its top bit set among them).
    const auto code = unsigned(bits.buf >> (64 - m_nBits));
    if (m_nLevels <= 0 || code >= unsigned(m_nLevels)) return false;
    bits.buf <<= m_nBits;
    bits.avail -= m_nBits;
    v = m_nDeltaMode > 0 ? Accumulate(int(code)) : int(code);
    return true;
}

inline int CLinearQ::ReadCodes(CTableBits& bits, int* v, int n) {
    if (m_bHuffman) return static_cast<CHuffmanQ*>(this)->ReadTableCodeRun(bits, v, n);
    const int width = m_nBits;
    if (width < 1 || width > 32 || m_nLevels <= 0) return 0;
    const auto levels = unsigned(m_nLevels);
    return ReadRun(bits, v, n, [width, levels](CTableBits& b, int& code) {
        const auto c = unsigned(b.buf >> (64 - width));
        if (c >= levels) return false;
        b.buf <<= width;
        b.avail -= width;
        code = int(c);
        return true;
    });
}

class CBlockQ {
  public:
    static constexpr int kSamplesPerCode = 4;
    explicit CBlockQ(int levels = 3);
    // out[i] = code mod L - (L - 1) / 2, code divided by L after each; returns what is left of
    // the code (0 for a valid one).
    int LookUp(int code, int* out) const;

    int m_nLevels; // L

  private:
    // Codes 0 .. kFastCodes - 1 are divided by L as a multiply by m_nReciprocal and a right shift
    // by kReciprocalShift, exact for every such code and every L of 2 .. kFastLevels - 1 (the
    // error of the rounded-up reciprocal stays below 1 / L over that range); any other code or L
    // takes the plain division.
    static constexpr int kReciprocalShift = 40;
    static constexpr int kFastCodes = 1 << 23;
    static constexpr int kFastLevels = 1 << 16;
    unsigned long long m_nReciprocal = 0; // floor(2^40 / L) + 1; 0 where L takes the division
};

class CQGroup {
  public:
    CQGroup() = default;
    ~CQGroup() { DeAllocQuantizers(); }
    CQGroup(const CQGroup&) = delete;
    CQGroup& operator=(const CQGroup&) = delete;

    void AllocQuantizers(int n);
    void DeAllocQuantizers();
    // Members at index; false (nothing made) when index is outside the group.
    bool InitLinearQuantizer(int index, int bits, int levels = 0);
    bool InitHuffQuantizer(int index, const int* triples, int n);
    // Prints "CQGroup::SetupQuantizers(): Invalid quantizer." and returns 0.
    int InitNonLinearQuantizer(int index, int* table, int n);
    // Text-table set-up: a name containing ".huf" becomes a Huffman quantiser read from that
    // file, a name beginning with a digit a linear one of that many bits, any other prints
    // "CQGroup::SetupQuantizers(): Invalid quantizer." and leaves the member empty.
    void SetupQuantizers(int count, const char* const* names);

    int Count() const { return int(m_Quantizers.size()); }
    // Member i, null when i is outside the group or the member is empty.
    CLinearQ* At(int i) const { return i < 0 || i >= Count() ? nullptr : m_Quantizers[size_t(i)].get(); }

  private:
    std::vector<std::unique_ptr<CLinearQ>> m_Quantizers;
};

template <> class CVQ<int> {
  public:
    // 2^bits vectors of `dimension` values; packing 2: two signed bytes per source int, low
    // byte first; any other packing: one value per source int. The fraction bits are not kept.
    void InitializeTable(int bits, int dimension, int packing, int fractionBits, const int* source);
    // The same codebook read in place from `source`, which must outlive the object (a codebook of
    // the code tables): nothing is copied, and a look-up unpacks its values from there.
    void ViewTable(int bits, int dimension, int packing, const int* source);
    // Copies n (at most the dimension) values of vector index; false for an index or count
    // outside the table.
    bool LookUp(int index, int* out, int n) const;

    int m_nEntries = 0;
    int m_nDim = 0;

  private:
    // ViewTable's source (null for a copied table), two signed bytes per int when m_bPacked.
    const int* m_pSource = nullptr;
    bool m_bPacked = false;
    // The values, as 16-bit integers when every one fits (the decoder's codebooks do, and a
    // look-up then touches half the cache lines), otherwise as ints in m_Table.
    std::vector<int16_t> m_Short;
    std::vector<int> m_Table;
};

// Defined here so that it inlines: a subframe looks up a vector for every high-frequency band.
inline bool CVQ<int>::LookUp(int index, int* out, int n) const {
    if (index < 0 || index >= m_nEntries || n < 0 || n > m_nDim) return false;
    const size_t first = size_t(index) * size_t(m_nDim);
    if (m_pSource != nullptr) {
        if (m_bPacked) {
            int i = 0;
            if ((first & 1) == 0) {
                // Eight values from four ints at a time: the low byte of each int sign-extended
                // gives the even values, the byte above it the odd ones, then interleaved.
                const int* src = m_pSource + first / 2;
                for (; i + 8 <= n; i += 8) {
                    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i / 2));
                    const __m128i even = _mm_srai_epi32(_mm_slli_epi32(w, 24), 24);
                    const __m128i odd = _mm_srai_epi32(_mm_slli_epi32(w, 16), 24);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi32(even, odd));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), _mm_unpackhi_epi32(even, odd));
                }
            }
            for (; i < n; ++i)
                out[i] = UnpackSignedByte(m_pSource, int(first) + i);
        } else {
            for (int i = 0; i < n; ++i)
                out[i] = m_pSource[first + size_t(i)];
        }
        return true;
    }
    if (!m_Short.empty()) {
        const int16_t* v = m_Short.data() + first;
        for (int i = 0; i < n; ++i)
            out[i] = v[i];
        return true;
    }
    for (int i = 0; i < n; ++i)
        out[i] = m_Table[first + size_t(i)];
    return true;
}
