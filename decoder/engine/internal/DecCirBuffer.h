// The ring buffer that emulates the encoder's peak-bit-rate smoothing buffer of lossless data.
//
// Word mode (0) holds 32-bit words; byte mode (1) holds bytes; the mode is fixed at construction.
// The owner appends each frame's lossless words and pulls one lossless frame at a time after the
// initial decoder delay. Every operation refuses (false or 0) rather than overrun: writes stop at
// a full ring, reads at an empty one. The ring owns its storage.
#pragma once

#include <cstdint>

class CKTLDecCirBuffer {
  public:
    CKTLDecCirBuffer(long n, int mode);
    ~CKTLDecCirBuffer();
    CKTLDecCirBuffer(const CKTLDecCirBuffer&) = delete;
    CKTLDecCirBuffer& operator=(const CKTLDecCirBuffer&) = delete;

    void Delete();
    void flush();
    bool ReallocBuffer(long kB);    // capacity kB x 1024 bytes (word mode: kB x 256 words)
    bool ReallocRawBuffer(long kB); // byte mode only

    bool IsEmpty() const { return m_nCount == 0; }
    int GetNumEmptyWords() const;
    int GetNumWords() const { return m_nCount; }
    long GetReadPos() const { return m_nReadPos; }
    int GetWritePos() const { return m_nWritePos; }
    int GetLength() const { return m_nLength; }
    bool IsPrimed() const { return m_bPrimed; }
    void SetPrimed(bool primed) { m_bPrimed = primed; }
    int GetFrameDelay() const { return m_nFrameDelay; }
    void SetFrameDelay(int frames) { m_nFrameDelay = frames; }

    bool WriteWord(unsigned w);
    bool WriteWords(const unsigned* p, int n);
    bool WriteWords(const unsigned char* p, int n); // byte mode
    bool ReadWord(unsigned& w);
    bool ReadWords(unsigned* p, int n);
    int ReadRawBuffer(void* p, unsigned n); // byte mode; bytes copied, 0 on refusal
    int PeekRawBuffer(void* p, unsigned n);
    bool PeekWord(unsigned& w, long& pos) const;
    int PeekWords(unsigned* p, int n, long& pos) const;
    bool AdvanceReadPos(long n);
    bool SetReadPos(long pos);
    int DecrementFrmDelay();

  private:
    int32_t m_nReadPos = 0;    // index of the oldest unit
    int32_t m_nWritePos = 0;   // index where the next unit goes
    int32_t m_nLength = 0;     // capacity in units (words or bytes)
    int32_t m_nCount = 0;      // units stored
    int32_t m_nFrameDelay = 0; // frames still to wait before lossless frames are pulled
    uint32_t* m_pnWords = nullptr;
    unsigned char* m_pbBytes = nullptr;
    bool m_bPrimed = false;
    int32_t m_nMode; // 0 words, 1 bytes

    bool Full() const { return m_nWritePos == m_nReadPos && m_nCount == m_nLength; }
    int CopyRaw(void* p, unsigned n, bool advance);
};
