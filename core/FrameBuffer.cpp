/*
 * Reads and repacks one core frame held as 32-bit words that belong to the caller. SetFrameWords
 * must come first: it sets the bounds and the read position that the extract, advance, save and
 * load methods share. That position is a word pointer plus a bit count that keeps growing across
 * words, so the two are stored and restored as a pair. Reads at or beyond the frame's last word go
 * through the checked paths here, while Pack14BitStream uses the same position as its write
 * cursor.
 */
#include "core/FrameBuffer.h"

#include <algorithm>
#include <cstdio>

#include "core/CoreReport.h"

std::vector<uint32_t> WordsOfBytes(std::span<const uint8_t> bytes, size_t guardWords) {
    std::vector<uint32_t> words((bytes.size() + 3) / 4 + guardWords, 0);
    // Byte i lands in bits 31-24, 23-16, 15-8 or 7-0 as i % 4 runs from 0 to 3, so the bytes 7F FE
    // 80 01 become 0x7FFE8001 whatever the host's byte order.
    for (size_t i = 0; i < bytes.size(); ++i)
        words[i / 4] |= uint32_t(bytes[i]) << (24 - 8 * (i % 4));
    return words;
}

int Pack14BitWords(uint32_t* words, int count) {
    if (words == nullptr || count <= 0) return 0;
    CFrameBuffer packer;
    packer.SetFrameWords(words, count);
    packer.m_nWordWidth = 14;
    packer.Pack14BitStream();
    return packer.FrameWordCount();
}

void CFrameBuffer::SetFrameWords(uint32_t* words, int count) {
    m_pnWords = words;
    m_nNumWords = words != nullptr && count > 0 ? count : 0;
    m_pnCurrent = words;
    m_nBitPos = 0;
    for (int t = 0; t < kNumStreamTypes; ++t) {
        m_pnSavedWords[t] = words;
        m_nSavedBitPos[t] = 0;
    }
    m_bReadPastFrame = false;
}

uint32_t CFrameBuffer::WordAt(int64_t i) {
    if (m_pnWords == nullptr || i < 0 || i >= m_nNumWords) {
        m_bReadPastFrame = true;
        return 0;
    }
    return m_pnWords[i];
}

unsigned CFrameBuffer::PeekBitsChecked(int n) const {
    if (n < 1 || n > 32) return 0;
    const int64_t p = BitsFromFrameStart();
    // A position before the frame maps to word -1, which reads as zero. Its shift of 0 also means
    // that no n up to 32 reaches on to word 0.
    const int64_t word = p >= 0 ? p / 32 : -1;
    const int shift = p >= 0 ? int(p % 32) : 0;
    auto at = [this](int64_t i) -> uint64_t {
        return m_pnWords == nullptr || i < 0 || i >= m_nNumWords ? 0u : m_pnWords[i];
    };
    uint64_t pair = at(word) << 32;
    if (shift + n > 32) pair |= at(word + 1);
    return unsigned((pair << shift) >> (64 - n));
}

unsigned CFrameBuffer::ExtractBitsChecked(int n) {
    if (n < 1 || n > 32) return 0;
    const int64_t p = BitsFromFrameStart();
    const int64_t word = p >= 0 ? p / 32 : -1;
    const int shift = p >= 0 ? int(p % 32) : 0;
    uint64_t pair = uint64_t(WordAt(word)) << 32;
    // The second word is touched only when the field crosses into it, so reading the last valid
    // word to its final bit does not set the flag. With shift 30 and n 4, two bits come from each
    // word.
    if (shift + n > 32) pair |= WordAt(word + 1);
    m_nBitPos += n;
    return unsigned((pair << shift) >> (64 - n));
}

void CFrameBuffer::AdvanceNumBytes(unsigned n) {
    m_nBitPos += int32_t(8 * n);
}

int CFrameBuffer::Advance2Next4BitPos() {
    m_nBitPos = (m_nBitPos + 3) & ~3;
    return m_nBitPos;
}

void CFrameBuffer::Rewind() {
    m_pnCurrent = m_pnWords;
    m_nBitPos = 0;
}

int CFrameBuffer::UnpackCoreFsize(uint32_t* words, int count) {
    SetFrameWords(words, count);
    return UnpackCoreFsize();
}

int CFrameBuffer::UnpackCoreFsize() {
    Rewind();
    if (ExtractBits(32) != kCoreSync) return 5;
    ExtractBits(14); // FTYPE, SHORT, CPF, NBLKS
    return int(ExtractBits(14)) + 1;
}

bool CFrameBuffer::ValidType(int type, const char* op) const {
    if (type >= 0 && type < kNumStreamTypes) return true;
    corereport::Say("CFrameBuffer::%s(): Invalid input string \n!", op);
    return false;
}

void CFrameBuffer::SaveStreamPtrs(int type) {
    if (!ValidType(type, "SaveStreamPtrs")) return;
    m_pnSavedWords[type] = m_pnCurrent;
    m_nSavedBitPos[type] = m_nBitPos;
}

void CFrameBuffer::LoadStreamPtrs(int type) {
    if (!ValidType(type, "LoadStreamPtrs")) return;
    m_pnCurrent = m_pnSavedWords[type];
    m_nBitPos = m_nSavedBitPos[type];
}

void CFrameBuffer::GetSavedStreamPtrs(int type, uint32_t** words, int& bitPos) const {
    if (!ValidType(type, "GetSavedStreamPtrs")) return;
    if (words != nullptr) *words = m_pnSavedWords[type];
    bitPos = m_nSavedBitPos[type];
}

void CFrameBuffer::SetSavedStreamPtrs(int type, uint32_t* words, int bitPos) {
    if (!ValidType(type, "SetSavedStreamPtrs")) return;
    m_pnSavedWords[type] = words;
    m_nSavedBitPos[type] = bitPos;
}

void CFrameBuffer::Pack14Bits(unsigned v) {
    v &= 0x3FFFu;
    // Up to position 18 the 14 bits still fit, and 18 itself fills the word and moves on to the
    // next. From position 28, the top 4 bits go into this word and the low 10 open the next one,
    // leaving position 10.
    if (m_nBitPos <= 18) {
        *m_pnCurrent |= v << (18 - m_nBitPos);
        m_nBitPos += 14;
        if (m_nBitPos == 32) {
            m_nBitPos = 0;
            ++m_pnCurrent;
        }
        return;
    }
    *m_pnCurrent |= v >> (m_nBitPos - 18);
    ++m_pnCurrent;
    *m_pnCurrent = v << (50 - m_nBitPos);
    m_nBitPos -= 18;
}

void CFrameBuffer::Pack28Bits(unsigned v) {
    Pack14Bits(v >> 16);
    Pack14Bits(v);
}

void CFrameBuffer::Pack14BitStream() {
    if (m_nWordWidth != 14 || m_pnWords == nullptr) return;
    // The output never overtakes the input (28 bits out for every 32 in): a word is read and
    // cleared before any packed bit reaches it.
    Rewind();
    for (int i = 0; i < m_nNumWords; ++i) {
        const uint32_t w = m_pnWords[i];
        m_pnWords[i] = 0;
        Pack28Bits(w);
    }
    // Eight words carry 224 bits and shrink to 7, while three carry 84 bits and still need 3. The
    // product is formed in 64 bits because 28 times a large count would overflow int.
    m_nNumWords = int((int64_t(28) * m_nNumWords + 31) / 32);
    Rewind();
}

void CFrameBuffer::DispInputFrameBuffer(FILE* out) const {
    if (out == nullptr) return;
    std::fputc('\n', out);
    const int count = m_pnWords != nullptr ? std::min(m_nNumWords, 4096) : 0;
    for (int i = 0; i < count; ++i)
        std::fprintf(out, "%8x ", unsigned(m_pnWords[i]));
    std::fputc('\n', out);
}

int CFrameBuffer::WordCount(const CFrameBuffer* reader) {
    if (reader == nullptr || reader->m_nWordWidth <= 0) return 0;
    return (reader->m_nBitPos + reader->m_nWordWidth - 1) / reader->m_nWordWidth;
}

void CFrameBuffer::SetDecodeMode(unsigned bit, bool on) {
    if (!IsDecodeModeBit(bit)) return;
    if (on)
        m_nDecodeMode |= bit;
    else
        m_nDecodeMode &= ~bit;
}
