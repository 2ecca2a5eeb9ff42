// Bit writer of the lossless frame.
#include "lossless/internal/LLBitWriter.h"

#include "streamformat/CmpCh.h"

#include <algorithm>

LLBitWriter::LLBitWriter(CCmpCh* packer) : m_pPacker(packer), m_nuBits(0) {}

void LLBitWriter::Put(unsigned nBits, uint64_t value, const char* field) {
    if (nBits > 64 || (nBits < 64 && (value >> nBits) != 0))
        throw LLFieldOverflow(std::string("lossless frame field \"") + field + "\": value " +
                              std::to_string(value) + " does not fit in " + std::to_string(nBits) + " bits");
    if (!m_pPacker) {
        m_nuBits += nBits;
        return;
    }
    if (nBits > 32) {
        m_pPacker->Pack1Word(static_cast<int>(nBits - 32), static_cast<unsigned>(value >> 32));
        nBits = 32;
    }
    m_pPacker->Pack1Word(static_cast<int>(nBits), static_cast<unsigned>(value & 0xFFFFFFFFu));
}

void LLBitWriter::PutUnary(uint64_t n) {
    if (!m_pPacker) {
        m_nuBits += n + 1;
        return;
    }
    while (n > 0xFFFFFFF0u) { // an absurd run: still packed exactly
        m_pPacker->Pack1Word(32, 0);
        n -= 32;
    }
    m_pPacker->PackUnaryWord(static_cast<unsigned>(n));
}

void LLBitWriter::PutRice(uint32_t z, unsigned k) {
    const uint32_t q = z >> k;
    if (!m_pPacker) {
        m_nuBits += static_cast<uint64_t>(q) + 1 + k;
        return;
    }
    const uint32_t low = k > 0 ? z & ((1u << k) - 1) : 0;
    if (q + 1 + k <= 32) {
        // The stop bit and the remainder in one field, after q zero bits.
        m_pPacker->Pack1Word(static_cast<int>(q + 1 + k), (1u << k) | low);
        return;
    }
    PutUnary(q);
    if (k > 0) m_pPacker->Pack1Word(static_cast<int>(k), low);
}

void LLBitWriter::PutRiceRun(const int* x, unsigned count, unsigned k) {
    if (!m_pPacker) {
        for (unsigned j = 0; j < count; ++j)
            m_nuBits += static_cast<uint64_t>(LLZigzag(x[j]) >> k) + 1 + k;
        return;
    }
    const uint32_t lowMask = k > 0 ? (1u << k) - 1 : 0;
    if (PutRiceRunWords(x, count, k)) return;
    uint64_t pending = 0; // codes not yet handed to the packer, right-aligned
    unsigned pendingBits = 0;
    for (unsigned j = 0; j < count; ++j) {
        const uint32_t z = LLZigzag(x[j]);
        const uint32_t q = z >> k;
        const unsigned len = q + 1 + k; // used only when q < 32
        if (q >= 32 || len > 32) {
            if (pendingBits)
                m_pPacker->Pack1Word(static_cast<int>(pendingBits), static_cast<unsigned>(pending));
            pending = 0;
            pendingBits = 0;
            PutRice(z, k);
            continue;
        }
        if (pendingBits + len > 32) {
            m_pPacker->Pack1Word(static_cast<int>(pendingBits), static_cast<unsigned>(pending));
            pending = 0;
            pendingBits = 0;
        }
        pending = (pending << len) | (uint64_t{1} << k) | (z & lowMask);
        pendingBits += len;
    }
    if (pendingBits) m_pPacker->Pack1Word(static_cast<int>(pendingBits), static_cast<unsigned>(pending));
}

bool LLBitWriter::PutRiceRunWords(const int* x, unsigned count, unsigned k) {
    // Straight into a packer of 32-bit words whose pending word holds nothing below its packed
    // bits: the codes gather in a 64-bit register and each word is stored once it is complete
    // and a further code needs room, as the packer itself stores them. A code longer than 32
    // bits, or a word that would reach the buffer's last one, goes back to the packer's own
    // calls (which refuse a stream beyond the buffer), from the code on.
    CCmpCh& p = *m_pPacker;
    const int empty = p.nBitsEmpty;
    if (p.nStrmType != 32 || empty < 0 || empty > 32 || p.pnBuffer == nullptr || p.nWordPtr < 0) return false;
    if (empty == 32 ? p.nPendingWord != 0 : (p.nPendingWord & ((1u << empty) - 1)) != 0) return false;
    const uint32_t lowMask = k > 0 ? (1u << k) - 1 : 0;
    uint64_t acc = empty == 32 ? 0 : p.nPendingWord >> empty; // the pending bits, right-aligned
    unsigned bits = 32u - static_cast<unsigned>(empty);
    int word = p.nWordPtr;
    int stored = -1; // the last word stored here
    int* const buffer = p.pnBuffer;
    const int lastWord = p.nBufSizeWords - 1;
    unsigned j = 0;
    for (; j < count; ++j) {
        const uint32_t z = LLZigzag(x[j]);
        const uint32_t q = z >> k;
        if (q >= 32 || q + 1 + k > 32) break;
        const unsigned len = q + 1 + k;
        if (bits + len > 32) {
            if (word >= lastWord) break;
            // The complete word: the top 32 of the bits before this code and its first ones.
            acc = (acc << len) | (uint64_t{1} << k) | (z & lowMask);
            bits += len;
            buffer[word] = static_cast<int>(static_cast<uint32_t>(acc >> (bits - 32)));
            stored = word;
            ++word;
            bits -= 32;
            continue;
        }
        acc = (acc << len) | (uint64_t{1} << k) | (z & lowMask);
        bits += len;
    }
    p.nWordPtr = word;
    p.nBitsEmpty = 32 - static_cast<int>(bits);
    p.nPendingWord = bits == 0 ? 0u : static_cast<uint32_t>(acc << (32 - bits));
    if (stored >= 0) {
        p.nLastWordPtr = stored;
        p.nHighWordPtr = std::max(p.nHighWordPtr, stored);
    }
    // The rest, from the first code this loop does not take, through the packer's calls.
    for (; j < count; ++j)
        PutRice(LLZigzag(x[j]), k);
    return true;
}

void LLBitWriter::AlignByte() {
    if (!m_pPacker) {
        m_nuBits = (m_nuBits + 7) / 8 * 8;
        return;
    }
    m_pPacker->AlignByte();
}

void LLBitWriter::PutCrc16(uint64_t startByte) {
    AlignByte();
    if (!m_pPacker) {
        m_nuBits += 16;
        return;
    }
    m_pPacker->PackLastWord();
    const unsigned end = static_cast<unsigned>(m_pPacker->BitsUsed() / 8);
    const int crc = KTLLLcrc16(m_pPacker->pnBuffer, static_cast<unsigned>(startByte), end, false);
    m_pPacker->Pack1Word(16, static_cast<unsigned>(crc) & 0xFFFFu);
}

uint64_t LLBitWriter::Bits() const {
    return m_pPacker ? static_cast<uint64_t>(m_pPacker->BitsUsed()) : m_nuBits;
}
