// Bit packer for the encoder's packed structures, and the CRC helpers its writers and readers use.
//
// CCmpCh writes bit fields, most significant bit first, into a caller-owned buffer of 32-bit
// items; each item carries one stream word of 32, 24, 16 or 14 bits, in its low nStrmType bits.
// The first bit packed into a word is its bit nStrmType - 1. A word that begins with the spill
// of a value from the previous word holds, above its nStrmType bits, copies of its own first bit
// (so the 16-bit container of a 14-bit word reads as the sign-extended 14-bit value); a word
// begun on an empty pending word or by PackUnaryWord holds zeros there.
//
// Every packer fault reports its message on the library's report channel (SfReport.h: standard
// output unless a sink is set) and throws the C string "RunTimeError" (a const char*). The packer never
// stores past nBufSizeWords.
#pragma once

#include <cstdint>

class CCmpCh {
  public:
    int nStrmType;         // bits per stream word: 32, 24, 16 or 14
    int nWordPtr;          // index of the word being filled
    int nBitsEmpty;        // bits still free in the pending word, 0..nStrmType
    int nBufSizeWords;     // capacity of pnBuffer in words (set by the owner)
    uint32_t nPendingWord; // the word being filled; stored on overflow or by PackLastWord
    int nLastWordPtr;      // index of the word last stored into the buffer
    int* pnBuffer;         // the word buffer, owned by the caller
    int nPadBits;          // zero bits added by the last Align32 or AlignByte
    int nAlignBits;        // alignment unit of Align32 in bits (0 or less counts as 1)
    int nMaxWordPtr;       // highest word index written by PackLastWord since the last reset
    int nHighWordPtr;      // highest word index stored by any write since the last reset; a
                           // recall never lowers it, so ResetBuffer clears an abandoned pass too

    // Sets the word width; the owner then sets pnBuffer and nBufSizeWords and calls
    // ResetBuffer before the first field. The destructor frees nothing.
    explicit CCmpCh(int nStrmType);
    ~CCmpCh() = default;

    // Appends the low nBits bits (0..32) of value.
    void Pack1Word(int nBits, unsigned value);
    // Pack1Word for n (bit count, value) pairs: pairs[2k] bits, pairs[2k+1] value.
    void PackWords(int n, int* pairs);
    // n values of one width.
    void PackWords(int n, int nBits, int* values);
    // Appends n zero bits and a one bit.
    void PackUnaryWord(unsigned n);
    // Stores the pending word at nWordPtr, keeping the buffer's bits below the packed ones.
    void PackLastWord();

    // Bits packed so far.
    int BitsUsed();
    // Pads with zero bits to a byte boundary; returns the bytes used.
    int AlignByte();
    // Rounds the position up to a multiple of nAlignBits, zeroing the skipped words; discards
    // the pending word (store it with PackLastWord first). Returns the bytes used.
    int Align32();

    // Zeroes every word stored since the last reset (up to nHighWordPtr) and starts again at
    // word 0 with an empty pending word.
    void ResetBuffer();
    void ClearRestWords();
    // state: nBitsEmpty, nWordPtr, nLastWordPtr, nPadBits, nPendingWord (five ints). A recall
    // moves the position back but leaves nHighWordPtr: words stored after the save stay
    // marked for the next ResetBuffer.
    void SavePackerState(int* state);
    void RecallPackerState(int* state);

    // Looks for sync words formed by accident in words first+2 .. last-3.
    // 0 none, 1 core sync, 2 the given extension sync, 3 substream sync (with checkSubstream).
    int DetectAliasSync(int first, int last, unsigned extSync, bool checkSubstream);

    void SetWordPtr(int n);
    void AdvanceStreamPntrs(int nBits, unsigned unused);
    int NumWords();
    void ShowBuffer(int n);
};

// The CRC of each nibble value for CRC-16/CCITT-FALSE (polynomial 0x1021).
extern const uint16_t CRC16_Lookup[16];

// CRC-16 (poly 0x1021, init 0xFFFF, MSB first, no final XOR) over count bytes; 0xFFFF for none.
int crc16(const unsigned char* bytes, int count);

// crc16 over bytes startByte..endByte-1 of a finished buffer of 32-bit words read big-endian.
// The flag does not change the result.
int KTLLLcrc16(const int* words, unsigned startByte, unsigned endByte, bool flag);

// crc16 over bytes startByte..endByte-1 of a stream a CCmpCh is still packing: pass the
// packer's pnBuffer, nPendingWord, nLastWordPtr and nStrmType. Each stream word contributes
// wordBits/8 bytes, most significant first; words not yet stored come from pendingWord.
int KTLLLcrc16(const int* words, unsigned pendingWord, unsigned lastStoredWord, unsigned startByte,
               unsigned endByte, unsigned wordBits, bool flag);

// CRC-8 (poly 0x07, init 0xFF, MSB first, no final XOR).
void CRC8_Update(unsigned char byte, unsigned char& crc);
int crc8_atm(const unsigned char* bytes, int count);
// crc8_atm over the nBits low bits of value, taken from the top as whole bytes (0xFF for 0 bits).
int KTLLLcrc8(unsigned value, unsigned nBits);
