/*
 * Packs bit fields into 32-bit words through a CCmpCh and turns the finished words into bytes. The
 * words live in m_Words, but the CCmpCh writes through a raw pointer to them, so a change of
 * storage has to end in HandWordsToPacker. Fields go in through Pack1Word, PackLastWord stores the
 * last partial word, and only then does CreateEncodedOutBuffer give complete bytes in m_Out.
 */
#include "streamformat/KTLPacker.h"

#include <algorithm>
#include <exception>

CKTLPacker::CKTLPacker() : m_Packer(32) {
    HandWordsToPacker();
}

void CKTLPacker::HandWordsToPacker() {
    m_Packer.pnBuffer = m_Words.empty() ? nullptr : m_Words.data();
    m_Packer.nBufSizeWords = static_cast<int>(m_Words.size());
}

bool CKTLPacker::ReallocBuffer(unsigned nWords) {
    if (nWords <= m_Words.size()) return true;
    try {
        m_Words.resize(nWords, 0);    // new words are zero; the written ones stay
    } catch (const std::exception&) { // out of memory
        return false;
    }
    HandWordsToPacker();
    return true;
}

bool CKTLPacker::CreateBuffer(unsigned nWords) {
    std::vector<int> fresh;
    try {
        // Built aside, so a failed allocation leaves the old words and the packer's pointer to
        // them intact.
        fresh.assign(nWords, 0);
    } catch (const std::exception&) { // out of memory
        return false;
    }
    m_Words.swap(fresh);
    HandWordsToPacker();
    m_Packer.ResetBuffer();
    return true;
}

bool CKTLPacker::GrowIfShort() {
    const unsigned long long need =
        static_cast<unsigned long long>(std::max(m_Packer.nWordPtr, 0)) + kHeadroomWords;
    // With 1024 words, word index 1015 needs 1023 and passes; index 1016 needs 1024 and grows the
    // buffer to 2048.
    if (need < m_Words.size()) return true;
    return ReallocBuffer(static_cast<unsigned>(m_Words.size() + kGrowWords));
}

void CKTLPacker::Pack1Word(int nBits, unsigned value) {
    GrowIfShort();
    m_Packer.Pack1Word(nBits, value);
}

int CKTLPacker::PackLastWord() {
    GrowIfShort();
    m_Packer.PackLastWord();
    return m_Packer.nLastWordPtr + 1;
}

void CKTLPacker::ResetBuffer() {
    m_Packer.ResetBuffer();
}

bool CKTLPacker::CreateEncodedOutBuffer(unsigned nBytes, int nBitsPerWord) {
    if (nBitsPerWord != 8 && nBitsPerWord != 16 && nBitsPerWord != 24 && nBitsPerWord != 32) return false;
    const unsigned k = static_cast<unsigned>(nBitsPerWord) / 8;
    // Rounds up to whole words: 10 bytes at 24 bits give k = 3 and 4 words, so 12 output bytes.
    const unsigned long long words = (static_cast<unsigned long long>(nBytes) + k - 1) / k;
    if (words > m_Words.size()) return false;
    // The output holds whole words, so the last word is never cut short.
    if (!ReallocEncodeOutBuffer(static_cast<unsigned>(words * k))) return false;
    CreateMotRawData(m_Out.data(), m_Words.data(), nBytes, nBitsPerWord);
    return true;
}

void CKTLPacker::CreateMotRawData(unsigned char* pOut, const int* pWords, unsigned nBytes, int nBitsPerWord) {
    const unsigned k = static_cast<unsigned>(nBitsPerWord) / 8;
    if (k == 0 || pOut == nullptr || pWords == nullptr) return;
    const unsigned long long words = (static_cast<unsigned long long>(nBytes) + k - 1) / k;
    for (unsigned long long w = 0; w < words; ++w) {
        // Unsigned, so the shifts bring in zeros; with k = 3 the word 0x00123456 gives 12 34 56.
        const uint32_t v = static_cast<uint32_t>(pWords[w]);
        for (unsigned b = 0; b < k; ++b)
            *pOut++ = static_cast<unsigned char>(v >> (8 * (k - 1 - b)));
    }
}

bool CKTLPacker::ReallocEncodeOutBuffer(unsigned nBytes) {
    try {
        // Never shrinks, so GetOutBufferSize can exceed what the latest encoding wrote.
        if (m_Out.size() < nBytes) m_Out.resize(nBytes);
    } catch (const std::exception&) { // out of memory
        return false;
    }
    ResetEncodeOutBuffer();
    return true;
}

void CKTLPacker::ResetEncodeOutBuffer() {
    std::fill(m_Out.begin(), m_Out.end(), static_cast<unsigned char>(0));
}

void CKTLPacker::DeallocEncodeOutBuffer() {
    // Swapping with an empty vector releases the storage, which clear() would keep.
    std::vector<unsigned char>().swap(m_Out);
}
