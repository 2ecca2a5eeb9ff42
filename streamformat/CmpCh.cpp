#include "streamformat/CmpCh.h"

#include <algorithm>
#include <cstdio>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "streamformat/CpuFeatures.h"
#include "streamformat/SfReport.h"

namespace {

const char* const kRunTimeError = "RunTimeError";

[[noreturn]] void Fail(const char* message) {
    g_sfReport.Say("%s\n", message);
    g_sfReport.Fail(kRunTimeError);
}

// Mask of the low n bits, n in 0..32 (never shifts by 32).
inline uint32_t LowMask(int n) {
    if (n <= 0) return 0u;
    if (n >= 32) return 0xFFFFFFFFu;
    return (1u << n) - 1u;
}

// Places the low n bits (1..32) of v at the top of a word of nStrmType bits; the item's bits
// above nStrmType become copies of the first placed bit (arithmetic right shift).
inline uint32_t PlaceSpill(uint32_t v, int n, int nStrmType) {
    const uint32_t top = (n >= 32) ? v : (v << (32 - n));
    return static_cast<uint32_t>(static_cast<int32_t>(top) >> (32 - nStrmType));
}

inline uint16_t Crc16Nibbles(uint16_t crc, unsigned char byte) {
    crc = static_cast<uint16_t>((crc << 4) ^ CRC16_Lookup[(crc >> 12) ^ (byte >> 4)]);
    crc = static_cast<uint16_t>((crc << 4) ^ CRC16_Lookup[(crc >> 12) ^ (byte & 0x0F)]);
    return crc;
}

// The same CRC a byte at a time and eight bytes at a time. Slice 0 is the byte table: entry i is
// the nibble form applied to a register whose top byte is i, so one look-up replaces two. Slice k
// is slice 0 followed by k zero bytes, so that the register after eight bytes is the exclusive or
// of one look-up per byte (the CRC is linear). Built once from the nibble table, its only source.
struct Crc16ByteTable {
    uint16_t slice[16][256];
    Crc16ByteTable() {
        for (unsigned i = 0; i < 256; ++i)
            slice[0][i] = Crc16Nibbles(static_cast<uint16_t>(i << 8), 0);
        for (unsigned k = 1; k < 16; ++k)
            for (unsigned i = 0; i < 256; ++i) {
                const uint16_t prev = slice[k - 1][i];
                slice[k][i] = static_cast<uint16_t>((prev << 8) ^ slice[0][prev >> 8]);
            }
    }
};

// The nibble table is constant-initialised, so it is ready before this one is built.
const Crc16ByteTable kCrc16Bytes;

inline uint16_t Crc16Byte(uint16_t crc, unsigned char byte) {
    return static_cast<uint16_t>((crc << 8) ^ kCrc16Bytes.slice[0][(crc >> 8) ^ byte]);
}

// Eight stream bytes held most significant first in v.
inline uint16_t Crc16EightBytes(uint16_t crc, uint64_t v) {
    v ^= static_cast<uint64_t>(crc) << 48;
    const auto& t = kCrc16Bytes.slice;
    return static_cast<uint16_t>(t[7][v >> 56] ^ t[6][(v >> 48) & 0xFF] ^ t[5][(v >> 40) & 0xFF] ^
                                 t[4][(v >> 32) & 0xFF] ^ t[3][(v >> 24) & 0xFF] ^ t[2][(v >> 16) & 0xFF] ^
                                 t[1][(v >> 8) & 0xFF] ^ t[0][v & 0xFF]);
}

// Sixteen stream bytes held most significant first in hi, then lo: one step with twice the
// lookups of Crc16EightBytes and the same dependency on the running CRC.
inline uint16_t Crc16SixteenBytes(uint16_t crc, uint64_t hi, uint64_t lo) {
    hi ^= static_cast<uint64_t>(crc) << 48;
    const auto& t = kCrc16Bytes.slice;
    return static_cast<uint16_t>(
        t[15][hi >> 56] ^ t[14][(hi >> 48) & 0xFF] ^ t[13][(hi >> 40) & 0xFF] ^ t[12][(hi >> 32) & 0xFF] ^
        t[11][(hi >> 24) & 0xFF] ^ t[10][(hi >> 16) & 0xFF] ^ t[9][(hi >> 8) & 0xFF] ^ t[8][hi & 0xFF] ^
        t[7][lo >> 56] ^ t[6][(lo >> 48) & 0xFF] ^ t[5][(lo >> 40) & 0xFF] ^ t[4][(lo >> 32) & 0xFF] ^
        t[3][(lo >> 24) & 0xFF] ^ t[2][(lo >> 16) & 0xFF] ^ t[1][(lo >> 8) & 0xFF] ^ t[0][lo & 0xFF]);
}

#if defined(__x86_64__)
// x^n modulo the CRC polynomial x^16 + x^12 + x^5 + 1, as its 16 coefficients.
constexpr uint64_t XPowModCrc16(unsigned n) {
    uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if ((r & 0x10000u) != 0) r ^= 0x11021u;
    }
    return r;
}

// The sixteen stream bytes from words[0] on (whole big-endian words) as one 128-bit polynomial,
// the first byte's bits the highest: the four words in reverse order.
__attribute__((target("pclmul"))) inline __m128i BlockOfWords(const int* words) {
    return _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)), 0x1B);
}

// a * x^n reduced to at most 80 bits, n >= 64, k holding x^n (low half) and x^(n+64) (high half)
// modulo the polynomial: the same remainder, since each residue is congruent to its power.
__attribute__((target("pclmul"))) inline __m128i Fold(__m128i a, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
}

__attribute__((target("pclmul"))) inline __m128i FoldConstants(unsigned n) {
    return _mm_set_epi64x(static_cast<long long>(XPowModCrc16(n + 64)),
                          static_cast<long long>(XPowModCrc16(n)));
}

// The register after `blocks` (>= 4) sixteen-byte blocks of whole words, from register crc. The
// bytes are a polynomial V whose CRC is V * x^16 modulo the polynomial (the register enters as
// the top 16 bits of the first block); four running remainders, one per block position modulo
// four, are each moved 512 bits on per step by carry-less multiplies, so that the four chains run
// side by side; at the end they are joined into one 128-bit remainder, and its sixteen bytes go
// through the byte tables from a zero register. Equal to the table forms byte for byte.
__attribute__((target("pclmul"))) uint16_t Crc16Blocks(uint16_t crc, const int* words, size_t blocks) {
    static const __m128i k512 = FoldConstants(512), k384 = FoldConstants(384), k256 = FoldConstants(256),
                         k128 = FoldConstants(128);
    __m128i a0 =
        _mm_xor_si128(BlockOfWords(words), _mm_set_epi64x(static_cast<long long>(uint64_t(crc) << 48), 0));
    __m128i a1 = BlockOfWords(words + 4);
    __m128i a2 = BlockOfWords(words + 8);
    __m128i a3 = BlockOfWords(words + 12);
    size_t b = 4;
    for (; b + 4 <= blocks; b += 4) {
        const int* w = words + 4 * b;
        a0 = _mm_xor_si128(Fold(a0, k512), BlockOfWords(w));
        a1 = _mm_xor_si128(Fold(a1, k512), BlockOfWords(w + 4));
        a2 = _mm_xor_si128(Fold(a2, k512), BlockOfWords(w + 8));
        a3 = _mm_xor_si128(Fold(a3, k512), BlockOfWords(w + 12));
    }
    __m128i a =
        _mm_xor_si128(_mm_xor_si128(Fold(a0, k384), Fold(a1, k256)), _mm_xor_si128(Fold(a2, k128), a3));
    for (; b < blocks; ++b)
        a = _mm_xor_si128(Fold(a, k128), BlockOfWords(words + 4 * b));
    const uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(a));
    const uint64_t hi = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(a, a)));
    return Crc16SixteenBytes(0, hi, lo);
}
#endif

} // namespace

const uint16_t CRC16_Lookup[16] = {0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
                                   0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF};

CCmpCh::CCmpCh(int strmType)
    : nStrmType(strmType), nWordPtr(0), nBitsEmpty(strmType), nBufSizeWords(0), nPendingWord(0),
      nLastWordPtr(0), pnBuffer(nullptr), nPadBits(0), nAlignBits(strmType), nMaxWordPtr(0), nHighWordPtr(0) {
}

// Stores one whole word; an index outside the buffer is a fault, never a write.
#define KTL_STORE_WORD(func, index, value)                                                                   \
    do {                                                                                                     \
        const int idx_ = (index);                                                                            \
        if (pnBuffer == nullptr || idx_ < 0 || idx_ >= nBufSizeWords)                                        \
            Fail("CCmpCh::" func ": ERROR - Stream exceeds the buffer size !");                              \
        pnBuffer[idx_] = static_cast<int>(value);                                                            \
        nLastWordPtr = idx_;                                                                                 \
        nHighWordPtr = std::max(nHighWordPtr, idx_);                                                         \
    } while (0)

void CCmpCh::Pack1Word(int nBits, unsigned value) {
    if (nBitsEmpty > nStrmType || nBitsEmpty < 0)
        Fail("CCmpCh::Pack1Word: The value of the nBitsEmpty is out of range.");
    if (nBits < 0 || nBits > 32) Fail("CCmpCh::Pack1Word: The number of bits is out of range.");
    if (nBits == 0) return;

    // Refuse a field that would leave bits beyond the buffer, before anything changes.
    const long long usedAfter =
        static_cast<long long>(nStrmType) * (static_cast<long long>(nWordPtr) + 1) - nBitsEmpty + nBits;
    if (usedAfter > static_cast<long long>(nStrmType) * nBufSizeWords || nWordPtr < 0)
        Fail("CCmpCh::Pack1Word: ERROR - Stream exceeds the buffer size !");

    const uint32_t v = static_cast<uint32_t>(value) & LowMask(nBits);
    nBitsEmpty -= nBits;
    if (nBitsEmpty >= 0) {
        nPendingWord |= v << nBitsEmpty;
        return;
    }

    // The value spills: its high part completes the pending word, which is stored.
    int rest = -nBitsEmpty; // bits still to place, 1..32
    const uint32_t high = (rest >= 32) ? 0u : (v >> rest);
    KTL_STORE_WORD("Pack1Word", nWordPtr, nPendingWord | high);
    ++nWordPtr;

    // Whole words of a long value into short words.
    while (rest > nStrmType) {
        const uint32_t whole = (v >> (rest - nStrmType)) & LowMask(nStrmType);
        KTL_STORE_WORD("Pack1Word", nWordPtr, PlaceSpill(whole, nStrmType, nStrmType));
        ++nWordPtr;
        rest -= nStrmType;
    }

    nPendingWord = PlaceSpill(v & LowMask(rest), rest, nStrmType);
    nBitsEmpty = nStrmType - rest;
}

void CCmpCh::PackWords(int n, int* pairs) {
    for (int i = 0; i < n; ++i)
        Pack1Word(pairs[2 * i], static_cast<unsigned>(pairs[2 * i + 1]));
}

void CCmpCh::PackWords(int n, int nBits, int* values) {
    for (int i = 0; i < n; ++i)
        Pack1Word(nBits, static_cast<unsigned>(values[i]));
}

void CCmpCh::PackUnaryWord(unsigned n) {
    if (nBitsEmpty > nStrmType || nBitsEmpty < 0)
        Fail("CCmpCh::Pack1Word: The value of the nBitsEmpty is out of range.");

    const long long bits = static_cast<long long>(n) + 1;
    const long long usedAfter =
        static_cast<long long>(nStrmType) * (static_cast<long long>(nWordPtr) + 1) - nBitsEmpty + bits;
    if (usedAfter > static_cast<long long>(nStrmType) * nBufSizeWords || nWordPtr < 0)
        Fail("CCmpCh::PackUnaryWord: ERROR - Stream exceeds the buffer size !");

    if (bits <= nBitsEmpty) {
        nBitsEmpty -= static_cast<int>(bits);
        nPendingWord |= 1u << nBitsEmpty;
        return;
    }

    KTL_STORE_WORD("PackUnaryWord", nWordPtr, nPendingWord);
    ++nWordPtr;
    long long remaining = bits - nBitsEmpty;
    while (remaining > nStrmType) {
        KTL_STORE_WORD("PackUnaryWord", nWordPtr, 0u);
        ++nWordPtr;
        remaining -= nStrmType;
    }
    nBitsEmpty = nStrmType - static_cast<int>(remaining);
    nPendingWord = 1u << nBitsEmpty;
}

void CCmpCh::PackLastWord() {
    if (nWordPtr >= nBufSizeWords || nWordPtr < 0 || pnBuffer == nullptr)
        Fail("CCmpCh::PackLastWord: ERROR - Stream exceeds the buffer size !");

    const uint32_t wordMask = (nStrmType == 14) ? 0xFFFFu : LowMask(nStrmType);
    const uint32_t keep = LowMask(nBitsEmpty); // bits below the packed ones stay as stored
    const uint32_t old = static_cast<uint32_t>(pnBuffer[nWordPtr]);
    pnBuffer[nWordPtr] = static_cast<int>((nPendingWord & wordMask & ~keep) | (old & keep));
    nLastWordPtr = nWordPtr;
    nMaxWordPtr = std::max(nMaxWordPtr, nWordPtr);
    nHighWordPtr = std::max(nHighWordPtr, nWordPtr);
}

int CCmpCh::BitsUsed() {
    const long long used =
        static_cast<long long>(nStrmType) * (static_cast<long long>(nWordPtr) + 1) - nBitsEmpty;
    const long long size = static_cast<long long>(nStrmType) * nBufSizeWords;
    if (used > size) {
        g_sfReport.Say("\nCCmpCh::BitsUsed(): Buffer limit exceeded !\n");
        g_sfReport.Say("        Bits used   = %d\n", static_cast<int>(used));
        g_sfReport.Say("        Buffer size = %d bits.\n", static_cast<int>(size));
        g_sfReport.Fail(kRunTimeError);
    }
    return static_cast<int>(used);
}

int CCmpCh::AlignByte() {
    const int used = BitsUsed();
    const int pad = (8 - used % 8) % 8;
    nPadBits = pad;
    if (pad > 0) Pack1Word(pad, 0);
    return (used + 7) / 8;
}

int CCmpCh::Align32() {
    const int used = BitsUsed();
    int words = used / nStrmType;
    if (nBitsEmpty > 0 && nBitsEmpty < nStrmType) ++words;
    if (nAlignBits <= 0) nAlignBits = 1;
    const long long unit = nAlignBits;
    const long long wordBits = static_cast<long long>(words) * nStrmType;
    const long long total = unit * ((wordBits + unit - 1) / unit);
    const long long newWordPtr = total / nStrmType;
    if (newWordPtr > nBufSizeWords) Fail("CCmpCh::Align32: ERROR - Stream exceeds the buffer size !");

    nPadBits = static_cast<int>(total - used);
    nWordPtr = static_cast<int>(newWordPtr);
    nBitsEmpty = nStrmType;
    nPendingWord = 0;
    for (int i = std::max(words, 0); i < nWordPtr; ++i)
        pnBuffer[i] = 0;
    return static_cast<int>(total / 8);
}

void CCmpCh::ResetBuffer() {
    // Every word stored since the last reset is zeroed, the last one included, so that
    // PackLastWord never merges bits left over from an earlier frame. The high-water mark
    // covers words stored by a pass that a recall abandoned, which nLastWordPtr forgets.
    if (pnBuffer != nullptr) {
        const int last = std::min(std::max({nMaxWordPtr, nLastWordPtr, nHighWordPtr}), nBufSizeWords - 1);
        for (int i = 0; i <= last; ++i)
            pnBuffer[i] = 0;
    }
    nBitsEmpty = nStrmType;
    nPendingWord = 0;
    nWordPtr = 0;
    nMaxWordPtr = 0;
    nHighWordPtr = 0;
    nLastWordPtr = 0;
    nPadBits = 0;
}

void CCmpCh::ClearRestWords() {
    if (pnBuffer == nullptr) return;
    for (int i = std::max(nMaxWordPtr + 1, 0); i < nBufSizeWords; ++i)
        pnBuffer[i] = 0;
}

void CCmpCh::SavePackerState(int* state) {
    state[0] = nBitsEmpty;
    state[1] = nWordPtr;
    state[2] = nLastWordPtr;
    state[3] = nPadBits;
    state[4] = static_cast<int>(nPendingWord);
}

void CCmpCh::RecallPackerState(int* state) {
    nBitsEmpty = state[0];
    nWordPtr = state[1];
    nLastWordPtr = state[2];
    nPadBits = state[3];
    nPendingWord = static_cast<uint32_t>(state[4]);
}

int CCmpCh::DetectAliasSync(int first, int last, unsigned extSync, bool checkSubstream) {
    if (first + 2 >= last - 2) return 0;
    if (nStrmType != 16 && nStrmType != 24 && nStrmType != 14)
        Fail("CCmpCh::DetectAliasSync: Incorrect value for the nStrmType.");

    const bool knownExt = extSync == 0x47004A03u || extSync == 0x5A5A5A5Au || extSync == 0x1D95F262u;
    // Only words inside the buffer are examined.
    const int lookAhead = (nStrmType == 14) ? 2 : 1;
    const int jFirst = std::max(first + 2, 0);
    const int jLast = std::min(last - 3, nBufSizeWords - 1 - lookAhead);
    if (pnBuffer == nullptr) return 0;

    for (int j = jFirst; j <= jLast; ++j) {
        const uint32_t a = static_cast<uint32_t>(pnBuffer[j]);
        const uint32_t b = static_cast<uint32_t>(pnBuffer[j + 1]);
        if (nStrmType == 14) {
            const uint32_t window = ((a & 0xFFFFu) << 16) | (b & 0xFFFFu);
            const int t = pnBuffer[j + 2] >> 10;
            if (window == 0x1FFFE800u && t == 1) return 1;
            if (extSync == 0x1D95F262u && window == 0x07651F26u && t == 2) return 2;
            if (extSync == 0x5A5A5A5Au && window == 0x1696E5A5u && t == 10) return 2;
            continue;
        }
        uint32_t window;
        if (nStrmType == 16)
            window = ((a & 0xFFFFu) << 16) | (b & 0xFFFFu);
        else
            window = ((a & 0xFFFFFFu) << 8) | ((b >> 16) & 0xFFu);
        if (window == 0x7FFE8001u) return 1;
        if (knownExt && window == extSync) return 2;
        if (checkSubstream && window == 0x64582025u) return 3;
    }
    return 0;
}

void CCmpCh::SetWordPtr(int n) {
    nPendingWord = 0;
    nBitsEmpty = nStrmType;
    nWordPtr = n;
}

void CCmpCh::AdvanceStreamPntrs(int nBits, unsigned /*unused*/) {
    nBitsEmpty -= nBits;
    while (nBitsEmpty < 0) {
        ++nWordPtr;
        nBitsEmpty += nStrmType;
        nPendingWord = 0; // the skipped-to word starts empty: nothing was written
    }
}

int CCmpCh::NumWords() {
    return (nWordPtr + 2 + 1) & ~1;
}

void CCmpCh::ShowBuffer(int n) {
    const int count = (pnBuffer == nullptr) ? 0 : std::min(n, nBufSizeWords);
    for (int i = 0; i < count; ++i)
        g_sfReport.Say("%x ", static_cast<unsigned>(pnBuffer[i]) & 0xFFFFu);
    g_sfReport.Say("\n");
}

#undef KTL_STORE_WORD

int crc16(const unsigned char* bytes, int count) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < count; ++i)
        crc = Crc16Byte(crc, bytes[i]);
    return crc;
}

int KTLLLcrc16(const int* words, unsigned startByte, unsigned endByte, bool /*flag*/) {
    uint16_t crc = 0xFFFF;
    unsigned k = startByte;
    auto byteAt = [words](unsigned b) {
        return static_cast<unsigned char>(static_cast<uint32_t>(words[b / 4]) >> (8 * (3 - b % 4)));
    };
    auto wordAt = [words](unsigned b) { return static_cast<uint64_t>(static_cast<uint32_t>(words[b / 4])); };
    // Single bytes up to a word boundary, then four whole words at a time, then two, then the tail.
    for (; k < endByte && k % 4 != 0; ++k)
        crc = Crc16Byte(crc, byteAt(k));
#if defined(__x86_64__)
    // Long runs (segments of lossless frames) by carry-less folding, where the processor has it.
    if (k < endByte && endByte - k >= 64 && UseCarrylessForms()) {
        const size_t blocks = (endByte - k) / 16;
        crc = Crc16Blocks(crc, words + k / 4, blocks);
        k += static_cast<unsigned>(16 * blocks);
    }
#endif
    for (; k < endByte && endByte - k >= 16; k += 16)
        crc =
            Crc16SixteenBytes(crc, (wordAt(k) << 32) | wordAt(k + 4), (wordAt(k + 8) << 32) | wordAt(k + 12));
    for (; k < endByte && endByte - k >= 8; k += 8) {
        const uint64_t v = (static_cast<uint64_t>(static_cast<uint32_t>(words[k / 4])) << 32) |
                           static_cast<uint32_t>(words[k / 4 + 1]);
        crc = Crc16EightBytes(crc, v);
    }
    for (; k < endByte; ++k)
        crc = Crc16Byte(crc, byteAt(k));
    return crc;
}

int KTLLLcrc16(const int* words, unsigned pendingWord, unsigned lastStoredWord, unsigned startByte,
               unsigned endByte, unsigned wordBits, bool /*flag*/) {
    if (endByte <= startByte || wordBits == 0 || wordBits > 32) return 0xFFFF;
    const unsigned long long lastWord = (8ull * endByte - 1) / wordBits;

    auto wordAt = [&](unsigned long long w) -> uint32_t {
        const bool unstored = (w == lastWord && w >= lastStoredWord) || (w > lastStoredWord && w < lastWord);
        return unstored ? pendingWord : static_cast<uint32_t>(words[w]);
    };

    uint16_t crc = 0xFFFF;
    if (wordBits % 8 == 0) {
        // Whole bytes per word, most significant first.
        const unsigned bytesPerWord = wordBits / 8;
        for (unsigned k = startByte; k < endByte; ++k) {
            const unsigned shift = wordBits - 8 - 8 * (k % bytesPerWord);
            crc = Crc16Byte(crc, static_cast<unsigned char>(wordAt(k / bytesPerWord) >> shift));
        }
        return crc;
    }
    // Other widths: the stream is the concatenation of the wordBits-bit words, MSB first.
    for (unsigned k = startByte; k < endByte; ++k) {
        unsigned byte = 0;
        for (unsigned b = 0; b < 8; ++b) {
            const unsigned long long bit = 8ull * k + b;
            const unsigned pos = wordBits - 1 - static_cast<unsigned>(bit % wordBits);
            byte = (byte << 1) | ((wordAt(bit / wordBits) >> pos) & 1u);
        }
        crc = Crc16Byte(crc, static_cast<unsigned char>(byte));
    }
    return crc;
}

void CRC8_Update(unsigned char byte, unsigned char& crc) {
    for (int bit = 7; bit >= 0; --bit) {
        const unsigned dataBit = (byte >> bit) & 1u;
        const unsigned outBit = (crc >> 7) & 1u;
        crc = static_cast<unsigned char>(crc << 1);
        if (outBit != dataBit) crc ^= 0x07;
    }
}

int crc8_atm(const unsigned char* bytes, int count) {
    unsigned char crc = 0xFF;
    for (int i = 0; i < count; ++i)
        CRC8_Update(bytes[i], crc);
    return crc;
}

int KTLLLcrc8(unsigned value, unsigned nBits) {
    if (nBits == 0) return 0xFF;
    if (nBits > 32) nBits = 32;
    const uint32_t top = (nBits >= 32) ? value : (value << (32 - nBits));
    const unsigned count = std::min((nBits + 7) / 8, 4u);
    unsigned char bytes[4];
    for (unsigned i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>(top >> (24 - 8 * i));
    return crc8_atm(bytes, static_cast<int>(count)) & 0xFF;
}
