// The core decoder's bit reader: an MSB-first reader over the 32-bit words of one core frame,
// with a saved read position per stream that shares the frame, 14-bit repacking and the
// decode-mode bit set.
//
// The words are not owned: the owner points the reader at a frame (SetFrameWords) with the number
// of valid words. A word holds stream bytes most significant first (a core frame starts with
// 0x7FFE8001). Reads never touch memory past the valid words: bits beyond them read as zeros and
// set the read-past-frame flag, which the frame driver tests (a damaged size field or count
// cannot make the reader leave the frame). A bad stream type prints a line naming the operation
// and changes nothing. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "core/CoreFrameHeader.h"
#include "core/DecodeModes.h"

// The streams whose read positions share one core frame.
enum KTL_StreamTypes {
    KTL_STREAM_CORE = 0,
    KTL_STREAM_XCH = 1,
    KTL_STREAM_X96K = 2,
    KTL_STREAM_XBR = 3,
    KTL_STREAM_XXCH = 4
};

// Repacks, in place, count words each carrying two 16-bit stream words with 14 data bits in
// their low bits (the high half first) into contiguous bits, most significant first; the words
// freed at the end are zeroed. Returns the packed word count, ceil(28 count / 32). The output
// never overtakes the input (28 bits out for every 32 in).
int Pack14BitWords(uint32_t* words, int count);

// Stream bytes as the reader's words: four bytes to a word, most significant first, the last word
// zero-padded, then guardWords zero words (room the reader never reaches).
std::vector<uint32_t> WordsOfBytes(std::span<const uint8_t> bytes, size_t guardWords = 0);

class CFrame;

class CFrameBuffer {
  public:
    static constexpr uint32_t kAUXSync = 0x9A1105A0u;
    static constexpr uint32_t kRev2AUXSync = 0x7004C070u;

    static constexpr int kNumStreamTypes = 5;
    static constexpr uint32_t kCoreSync = kCoreSyncWord;

    CFrameBuffer() = default;

    // Points the reader at words[0 .. count-1] (not owned), bit position 0, saved positions
    // cleared, the read-past-frame flag cleared.
    void SetFrameWords(uint32_t* words, int count);
    uint32_t* FrameWords() const { return m_pnWords; }
    int FrameWordCount() const { return m_nNumWords; }

    // The next n bits (1 to 32) as an unsigned value, most significant first; advances by n.
    // Bits past the frame's valid words read as zeros and set ReadPastFrame(). n outside 1..32
    // reads nothing and returns 0.
    unsigned ExtractBits(int n) {
        // Inside the frame (both words the read may touch are valid words) the bits come from one
        // 64-bit load; everything else takes the checked path.
        const uint64_t p = uint64_t(BitsFromFrameStart());
        const uint64_t word = p >> 5;
        if (n >= 1 && n <= 32 && word + 1 < uint64_t(m_nNumWords)) {
            m_nBitPos += n;
            const uint64_t pair = (uint64_t(m_pnWords[word]) << 32) | m_pnWords[word + 1];
            return unsigned((pair << (p & 31)) >> (64 - n));
        }
        return ExtractBitsChecked(n);
    }
    // n fields of `bits` bits (1 to 32) into v[0..n-1], exactly as n calls of ExtractBits(bits),
    // the read-past-frame flag included. A run inside the frame reads from a local position, so
    // the stores to v cannot make the reader reload its own state.
    void ExtractBitsRun(int n, int bits, int* v) {
        uint64_t p = uint64_t(BitsFromFrameStart());
        if (n > 0 && bits >= 1 && bits <= 32 &&
            ((p + uint64_t(n) * uint64_t(bits) - 1) >> 5) + 1 < uint64_t(m_nNumWords)) {
            const uint32_t* w = m_pnWords;
            for (int i = 0; i < n; ++i, p += uint64_t(bits)) {
                const uint64_t pair = (uint64_t(w[p >> 5]) << 32) | w[(p >> 5) + 1];
                v[i] = int(unsigned((pair << (p & 31)) >> (64 - bits)));
            }
            m_nBitPos += n * bits;
            return;
        }
        for (int i = 0; i < n; ++i)
            v[i] = int(ExtractBits(bits));
    }
    // Advances by n bits (1 to 32) exactly as ExtractBits(n) would, the read-past-frame flag
    // included, without forming the value.
    void SkipBits(int n) {
        const uint64_t p = uint64_t(BitsFromFrameStart());
        if (n >= 1 && n <= 32 && (p >> 5) + 1 < uint64_t(m_nNumWords))
            m_nBitPos += n;
        else
            ExtractBitsChecked(n);
    }
    // Advances by n >= 0 bits that the caller has read from the frame's valid words itself (so
    // nothing is flagged): the same position as the skips of those bits.
    void AdvanceInsideFrame(int64_t n) { m_nBitPos += int32_t(n); }
    // The next n bits (1 to 32) as ExtractBits would return them, without advancing and without
    // touching ReadPastFrame().
    unsigned PeekBits(int n) const {
        const uint64_t p = uint64_t(BitsFromFrameStart());
        const uint64_t word = p >> 5;
        if (n >= 1 && n <= 32 && word + 1 < uint64_t(m_nNumWords)) {
            const uint64_t pair = (uint64_t(m_pnWords[word]) << 32) | m_pnWords[word + 1];
            return unsigned((pair << (p & 31)) >> (64 - n));
        }
        return PeekBitsChecked(n);
    }
    void AdvanceNumBytes(unsigned n);
    // Rounds the bit position up to a multiple of 4 and returns it.
    int Advance2Next4BitPos();
    // Restarts at the frame's first word, bit 0.
    void Rewind();
    // Bits read from the frame's first word to the current position.
    int64_t BitsFromFrameStart() const {
        // Computed on addresses so that a position attached elsewhere gives an index outside the
        // frame rather than undefined pointer arithmetic. Both point at 4-byte aligned words, so
        // the byte distance is a multiple of 4 and the shift divides it exactly.
        const int64_t wordOffset = (int64_t(reinterpret_cast<uintptr_t>(m_pnCurrent)) -
                                    int64_t(reinterpret_cast<uintptr_t>(m_pnWords))) >>
                                   2;
        return wordOffset * 32 + m_nBitPos;
    }
    bool ReadPastFrame() const { return m_bReadPastFrame; }
    void ClearReadPastFrame() { m_bReadPastFrame = false; }

    // Starts reading the given words (the frame's own, or the owner's) at bit 0 and returns 5
    // unless the first 32 bits are the core sync; otherwise skips FTYPE, SHORT, CPF and NBLKS
    // and returns FSIZE + 1, the frame's byte count. The position is left after FSIZE.
    int UnpackCoreFsize(uint32_t* words, int count);
    int UnpackCoreFsize();

    // Saved positions per stream type; a type outside 0..4 prints "CFrameBuffer::<op>():
    // Invalid input string \n!" and changes nothing.
    void SaveStreamPtrs(int type);
    void LoadStreamPtrs(int type);
    void GetSavedStreamPtrs(int type, uint32_t** words, int& bitPos) const;
    void SetSavedStreamPtrs(int type, uint32_t* words, int bitPos);

    // Appends the low 14 bits of v at the current word and bit position (0..31) of a buffer whose
    // words ahead are clear: ORed in below the used bits, the word after overwritten with the
    // bits that do not fit; the position moves on by 14 bits.
    void Pack14Bits(unsigned v);
    // Pack14Bits(v >> 16), then Pack14Bits(v): a word of two 16-bit stream words, high half first.
    void Pack28Bits(unsigned v);
    // Repacks the frame's words in place when the word width is 14; nothing otherwise. The read
    // position restarts at the frame's first word and the valid word count becomes the packed
    // count.
    void Pack14BitStream();
    // Diagnostic: a newline, the frame's valid words (at most the first 4096) each as "%8x ",
    // and a newline, to `out`.
    void DispInputFrameBuffer(FILE* out = stdout) const;
    // Stream words consumed: ceil(bit position / word width).
    static int WordCount(const CFrameBuffer* reader);

    // One decode-mode bit; a value that is not a single bit 0x1 .. 0x8000000 is ignored (and
    // tests false).
    void SetDecodeMode(unsigned bit, bool on);
    // Inline: the decoder asks for its mode bits many times in every frame.
    bool GetDecodeMode(unsigned bit) const { return IsDecodeModeBit(bit) && (m_nDecodeMode & bit) != 0; }
    void ResetDecodeMode() { m_nDecodeMode = 0; }
    uint32_t DecodeModeBits() const { return m_nDecodeMode; }

    // The auxiliary chunks found by their sync words from the frame's end backwards. The reader
    // sits on the candidate word for a verification and is restored afterwards; a search leaves
    // the reader just after a verified sync word, or restores it. Every CRC covers bytes inside
    // the frame's valid words only: a chunk whose CRC would reach past them does not verify.
    // VerifyAUXSync stores the candidate's time stamp in the frame and derives its code count.
    bool VerifyAUXSync(CFrame* frame, unsigned int sync);
    // Searches words (from's index or frameBytes / 4) - 1 down to 1; records the verified word.
    bool SearchAUXSync(CFrame* frame, unsigned int sync, uint32_t* from, int frameBytes);
    bool VerifyRev2AUXSync();
    bool SearchRev2AUXSync(uint32_t* from, int frameBytes);
    // Looks backwards from the last whole word of the core frame for the XCh sync word `key`
    // whose 10-bit size field matches its distance to the frame's end (above 1536000 bit/s
    // also the fixed distances 2013 - 4w and 2048 - 4w of word w). Returns the accepted size
    // with found 1 and the reader after the size field; 0 with found 0 and the reader restored
    // when none is accepted, and at once in core-only decoding.
    int SearchXChSync(unsigned key, int frameBytes, int bitRate, int& found);
    // Looks backwards from the last whole word of the core frame for an extension's sync word
    // (XXCH 0x47004A03, X96 0x1D95F262, XBR 0x655E315E) whose size field gives its distance to
    // the frame's end (an X96 candidate's position is saved as stream type 2). An XXCH sync
    // word met on the way ends the search, whatever sync is sought: its header is checked
    // through the XXCH engine of `frame` (without a frame it is found nothing). Returns the
    // extension's size with found 1 (the reader after the size field; for XXCH on its sync
    // word); 0 with found 0 and the reader restored otherwise, and at once in core-only
    // decoding.
    int SearchXGenericSync(CFrame* frame, unsigned int sync, int frameBytes, int& found);
    // Checks `word` (inside the frame's words) for the sync of stream type 2, 3 or 4; its size
    // with found 1 and the reader after the size field, else 0 with the reader restored.
    int PeekExtInSubStream2(KTL_StreamTypes type, uint32_t* word, int unused, int& found);
    int m_nAUXSyncWord = -1;     // word index of the last verified AUX sync; -1 none
    int m_nRev2AUXSyncWord = -1; // word index of the last verified Rev2 AUX sync; -1 none
    // Places the reader at word `word` of the frame (kept inside 0 .. valid words), bit `bit`.
    void SetPosition(int64_t word, int bit);
    int64_t CurrentWordIndex() const { return BitsFromFrameStart() / 32; }

    int m_nWordWidth = 16;  // bits per stream word: 16, 14 or 24 (14 repacks)
    bool m_bInSync = false; // input in sync: the subframe's output is kept

  private:
    bool ValidType(int type, const char* op) const;
    // The reads of any position, word by word with the frame's bounds checked.
    unsigned ExtractBitsChecked(int n);
    unsigned PeekBitsChecked(int n) const;
    // True when the CRC-16 over frame bytes [first, end) is 0 and they lie inside the frame.
    bool CrcIsZero(int64_t first, int64_t end) const;
    // Backward scan for a verified chunk; records its word index in `found`.
    template <typename Verify>
    bool SearchChunk(uint32_t sync, uint32_t* from, int frameBytes, int& found, Verify verify);
    // The word at index i from the frame start, 0 outside the valid words (flagged).
    uint32_t WordAt(int64_t i);

    uint32_t* m_pnWords = nullptr; // the frame's first word
    int m_nNumWords = 0;           // valid words of the frame
    uint32_t* m_pnCurrent = nullptr;
    int32_t m_nBitPos = 0; // bits from m_pnCurrent, not reduced as it grows
    uint32_t* m_pnSavedWords[kNumStreamTypes] = {};
    int32_t m_nSavedBitPos[kNumStreamTypes] = {};
    bool m_bReadPastFrame = false;
    uint32_t m_nDecodeMode = 0;
};
