// CKTLPacker: a bit packer whose word buffer grows as it fills, with an output step that turns
// the packed words into big-endian bytes (the authoring tables' writers use it).
//
// It owns a CCmpCh for 32-bit words, the word buffer and the output bytes. Every allocation or
// growth of the word buffer hands the new words and their capacity to the CCmpCh, so the
// packer never writes outside storage it owns. Before each field the buffer grows by 1024
// words once the packer's word index plus 8 reaches the capacity; the words written so far
// stay. Allocation failure makes CreateBuffer and ReallocBuffer (and the growth inside the
// packing calls, which then leave the field to the CCmpCh's own bound check) return false.
#pragma once

#include <cstdint>
#include <vector>

#include "streamformat/CmpCh.h"

class CKTLPacker {
  public:
    static constexpr unsigned kGrowWords = 1024; // words added when the buffer runs short
    static constexpr int kHeadroomWords = 8;     // words kept free ahead of the packer

    CKTLPacker();
    ~CKTLPacker() = default;
    CKTLPacker(const CKTLPacker&) = delete;
    CKTLPacker& operator=(const CKTLPacker&) = delete;

    // Grows the word buffer to nWords when it is smaller; the first allocation is zero-filled,
    // growth keeps every word. False only when memory runs out.
    bool ReallocBuffer(unsigned nWords);
    // A fresh zero-filled word buffer of nWords; the packer restarts at word 0.
    bool CreateBuffer(unsigned nWords);

    // Appends the low nBits (0..32) of value, most significant bit first.
    void Pack1Word(int nBits, unsigned value);
    // Stores the partly filled word; returns the words used (index of the last stored + 1).
    int PackLastWord();
    // The packer restarts at the first word (the words it wrote are cleared).
    void ResetBuffer();

    // Sizes and zero-fills the output buffer for ceil(nBytes / k) whole words of k =
    // nBitsPerWord / 8 bytes, then writes the packed words into it. False for a word width
    // that is not 8, 16, 24 or 32 bits, for more words than were packed into the buffer, or
    // when memory runs out.
    bool CreateEncodedOutBuffer(unsigned nBytes, int nBitsPerWord);
    // Writes ceil(nBytes / k) words of pWords to pOut, each as its low k bytes most
    // significant first (pOut must hold that many whole words).
    static void CreateMotRawData(unsigned char* pOut, const int* pWords, unsigned nBytes, int nBitsPerWord);
    // Makes the output buffer at least nBytes long, then zero-fills it.
    bool ReallocEncodeOutBuffer(unsigned nBytes);
    void ResetEncodeOutBuffer();
    void DeallocEncodeOutBuffer();

    const int* GetWords() const { return m_Words.data(); }
    unsigned GetCapacityWords() const { return static_cast<unsigned>(m_Words.size()); }
    const unsigned char* GetOutBuffer() const { return m_Out.data(); }
    unsigned GetOutBufferSize() const { return static_cast<unsigned>(m_Out.size()); }
    const CCmpCh& Packer() const { return m_Packer; }

  private:
    bool GrowIfShort();
    void HandWordsToPacker();

    CCmpCh m_Packer;
    std::vector<int> m_Words;         // the packed 32-bit words
    std::vector<unsigned char> m_Out; // big-endian bytes made by CreateEncodedOutBuffer
};
