// Bit cursor over one lossless frame held as 32-bit words, most significant bit first (the first
// stream byte is the top byte of word 0).
//
// Every read is bounded by the frame's readable bytes: bits past the end read as zeros and set
// the overrun flag, which the readers test after each header and segment, so a damaged count can
// never move a read outside the frame's words. The words are not owned.
#pragma once

#include <bit>
#include <cstdint>

class CLLBitCursor {
  public:
    const int* m_pnWords = nullptr; // the frame, not owned
    uint64_t m_nBitPos = 0;         // bits from the first bit of the frame
    uint64_t m_nLimitBits = 0;      // readable bits of the frame
    bool m_bOverrun = false;        // a read reached past m_nLimitBits

    void Attach(const int* words, uint64_t readableBytes) {
        m_pnWords = words;
        m_nLimitBits = words != nullptr ? readableBytes * 8 : 0;
        m_nBitPos = 0;
        m_bOverrun = false;
    }
    void SeekByte(uint64_t bytePos) { m_nBitPos = bytePos * 8; }
    uint64_t BytePosCeil() const { return (m_nBitPos + 7) / 8; }
    bool Fits(uint64_t bits) const { return m_nBitPos <= m_nLimitBits && bits <= m_nLimitBits - m_nBitPos; }

    // The next n bits (0..32), right-aligned.
    uint32_t ReadBits(unsigned n) {
        if (n == 0) return 0;
        if (!Fits(n)) {
            m_bOverrun = true;
            m_nBitPos += n;
            return 0;
        }
        const uint64_t w = m_nBitPos >> 5;
        const unsigned off = unsigned(m_nBitPos & 31);
        uint64_t two = uint64_t(uint32_t(m_pnWords[w])) << 32;
        if (off + n > 32) two |= uint32_t(m_pnWords[w + 1]);
        m_nBitPos += n;
        return uint32_t((two << off) >> (64 - n));
    }

    // A run of zero bits ended by a one bit: the run's length. An unterminated run stops at the
    // end of the readable bits with the overrun flag set.
    uint64_t ReadUnary() {
        uint64_t run = 0;
        while (m_nBitPos < m_nLimitBits) {
            const unsigned off = unsigned(m_nBitPos & 31);
            uint32_t bits = uint32_t(m_pnWords[m_nBitPos >> 5]) << off;
            uint64_t avail = 32 - off;
            if (avail > m_nLimitBits - m_nBitPos) avail = m_nLimitBits - m_nBitPos;
            if (bits != 0) {
                const unsigned z = unsigned(__builtin_clz(bits));
                if (z < avail) {
                    m_nBitPos += z + 1;
                    return run + z;
                }
            }
            run += avail;
            m_nBitPos += avail;
        }
        m_bOverrun = true;
        return run;
    }

    // A Rice code with parameter k: run q, then k bits r; q * 2^k + r (wraps in 32 bits).
    uint32_t ReadRice(unsigned k) {
        // Common case: the whole code lies in the 64 bits from the current word on, and those
        // bits are all readable.
        if (m_nBitPos + 64 <= m_nLimitBits) {
            const uint64_t w = m_nBitPos >> 5;
            const unsigned off = unsigned(m_nBitPos & 31);
            const uint64_t window = ((uint64_t(uint32_t(m_pnWords[w])) << 32) | uint32_t(m_pnWords[w + 1]))
                                    << off;
            if (window != 0) {
                const unsigned z = unsigned(__builtin_clzll(window));
                if (z + 1 + k <= 64 - off) {
                    const uint32_t r = k > 0 ? uint32_t((window << z << 1) >> (64 - k)) : 0;
                    m_nBitPos += z + 1 + k;
                    return uint32_t((uint64_t(z) << k) | r);
                }
            }
        }
        const uint64_t q = ReadUnary();
        return uint32_t((q << k) | ReadBits(k));
    }

    // n Rice codes with parameter k, each turned into its signed value (LLSignedFromCode),
    // into out. Same results and flags as n calls of ReadRice. Where the processor has the
    // bit-manipulation instructions (leading-zero count, shifts by a register without flags) and
    // vector forms are allowed, the same loop runs compiled for them.
    void ReadRiceRun(unsigned k, int32_t* out, unsigned n);
    // The loop of ReadRiceRun, inlined into each of its compiled forms.
    [[gnu::always_inline]] inline void ReadRiceRunInline(unsigned k, int32_t* out, unsigned n);
};

// The lossless stream's signed code: even v gives v / 2, odd v gives -(v / 2) - 1.
inline int32_t LLSignedFromCode(uint32_t v) {
    return (v & 1) != 0 ? -int32_t(v >> 1) - 1 : int32_t(v >> 1);
}

[[gnu::always_inline]] inline void CLLBitCursor::ReadRiceRunInline(unsigned k, int32_t* out, unsigned n) {
    const int* words = m_pnWords;
    unsigned i = 0;
    if (n != 0 && k < 32 && (m_nBitPos >> 5) < m_nLimitBits / 32) {
        // The bits ahead are held left-aligned in a 64-bit register, `avail` of them, taken a
        // whole word at a time and only from words that lie entirely inside the readable bits,
        // so a code that fits in the register is readable. A code that does not, or that would
        // need more than the register can hold, is left to ReadRice.
        // Each code is read from the register shifted up to its stop bit, whose k + 1 bits from
        // the top are the stop bit and the remainder (2^k + r); the value is
        // (z - 1) * 2^k + (2^k + r), in 32-bit arithmetic. The register moves past the code by
        // the shift of its k + 1 bits, which does not wait for the zero count, then by the run's
        // z: the next code's count waits on one shift only. An empty register counts 64 zeros,
        // more than it holds, and ends the loop like a code that does not fit.
        const uint64_t lastWord = m_nLimitBits / 32; // words before this one are readable
        uint64_t next = m_nBitPos >> 5;
        const unsigned off = unsigned(m_nBitPos & 31);
        uint64_t cache = (uint64_t(uint32_t(words[next])) << 32) << off;
        unsigned avail = 32 - off;
        ++next;
        const unsigned tail = k + 1, top = 63 - k;
        while (i < n) {
            if (avail <= 32 && next < lastWord) {
                cache |= uint64_t(uint32_t(words[next])) << (32 - avail);
                avail += 32;
                ++next;
            }
            const unsigned z = unsigned(std::countl_zero(cache));
            if (z + tail > avail) break;
            const uint64_t head = cache << z;
            cache = (cache << tail) << z;
            avail -= z + tail;
            out[i++] = LLSignedFromCode((uint32_t(z) - 1u) * (1u << k) + uint32_t(head >> top));
        }
        m_nBitPos = next * 32 - avail;
    }
    for (; i < n; ++i)
        out[i] = LLSignedFromCode(ReadRice(k));
}
