// PCMIO: base of the PCM audio file readers and writers (WAV and AIFF).
//
// Samples are int32_t words in per-channel buffers. Readers place a file sample with its most
// significant bit at bit 31 and then shift the word right arithmetically by the caller's shift
// (0..31, larger values act as 31; a shift of 32 - n gives sign-extended n-bit values).
// Writers shift the caller's word left by the shift and store its top 8, 16 or 24 bits.
//
// Result codes: 0 success; -1 end of the sample data (reads); otherwise a positive code (see
// Code) added to the error base given to the subclass constructor. No operation throws.
//
// A file that ends before the sample data its header declares (an interrupted copy, a size
// that claims more than was written) is refused at open with code 14, unless the size is a
// streaming writer's placeholder for a length it could not know; so every frame counted is in
// the file, and a read that comes up short of the count is code 14, never the end of the data.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

class PCMIO {
  public:
    enum FileType { FT_NONE = 0, FT_WAVE = 1, FT_AIFF = 2 };

    enum Code : int32_t {
        PCM_ALLOC = 1,          // "PCMIO memory buffer allocation"
        PCM_OPEN_READ = 2,      // "Unable to open file for reading"
        PCM_OPEN_WRITE = 3,     // "Unable to open file for writing"
        PCM_BITDEPTH = 4,       // "File bitdepth unsupported"
        PCM_SAMPLERATE = 5,     // "File samplerate unsupported"
        PCM_NO_SSM = 6,         // "SSM data unavailable"
        PCM_GET_POS = 7,        // "File get position"
        PCM_SET_POS = 8,        // "File set position"
        PCM_HEADER_ID = 9,      // "Cannot read header Id"
        PCM_HEADER_FORMAT = 10, // "Cannot read header format"
        PCM_HEADER_DATA = 11,   // "Cannot read header data"
        PCM_SEEK = 12,          // "File seek"
        PCM_SEEK_RANGE = 13,    // "File seek out of range"
        PCM_READ = 14,          // "Unable to read file"
        PCM_WRITE = 15,         // "Unable to write file"
    };

    PCMIO();
    virtual ~PCMIO();
    PCMIO(const PCMIO&) = delete;
    PCMIO& operator=(const PCMIO&) = delete;

    // Opens a file for reading (mode "rb"), parses its header and leaves the stream at the first
    // frame with the sample position at 0.
    virtual int32_t openRead(std::string path);
    // The same over a file image held in memory (the bytes must outlive the open object).
    int32_t openReadMemory(const void* data, size_t size);
    // Creates the file (mode "wb") and writes its header through setParameters; a header that
    // cannot be written closes the file again.
    virtual int32_t openWrite(std::string path, uint32_t channels, uint32_t bitDepth, uint32_t sampleRate);
    // Writes the header of a file just opened for writing, with zero sizes, and sets the sample
    // layout; raw code.
    virtual int32_t setParameters(uint32_t channels, uint32_t bits, uint32_t rate) = 0;
    virtual int32_t close() = 0;
    virtual int32_t seekSamples(uint64_t frame);
    virtual int32_t readSamplesMono(int32_t** buffers, uint32_t count, uint32_t* got, uint32_t shift);
    virtual int32_t readSamples(int32_t** buffers, uint32_t count, uint32_t* got, uint32_t shift);
    virtual int32_t writeSamplesMono(int32_t** buffers, uint32_t count, uint32_t* written, uint32_t shift);
    virtual int32_t writeSamples(int32_t** buffers, uint32_t count, uint32_t* written, uint32_t shift);
    virtual uint32_t getChannelCnt() = 0;
    virtual uint32_t getBitDepth() = 0;
    virtual uint32_t getSampleRate() = 0;
    virtual uint64_t getSampleCnt() = 0;
    virtual int32_t getSSM(uint64_t& ssm) = 0;
    virtual bool eod();
    // Where the frames read so far end in the file (bytes from its start).
    uint64_t readEnd() const { return uint64_t(m_nDataPos) + m_nSamplePos * m_nFrameBytes; }
    // 0 while the file still holds its bytes up to `end` (its size is checked now); the read error
    // when it was cut below them since. For samples read ahead of their use.
    int32_t checkStillStored(uint64_t end) const;

    // Replaces the staging buffer with one of `bytes` bytes: 0, or the raw code 1 (no buffer).
    int32_t setBufferSize(size_t bytes);
    int32_t getErrorBase() const { return m_nErrBase; }

    // Sets `type` from the extension after the last '.' of the path (case-insensitive):
    // WAV/WAVE, AIF/AIFF, else FT_NONE. The file is not opened.
    static void getFileType(std::string path, FileType& type);

  protected:
    explicit PCMIO(int32_t errorBase);

    // Parses the header of the stream just opened for reading (m_pFile set) and sets the sample
    // layout (m_nChannels, m_nBits, m_nFrameBytes, m_nSampleCnt). Returns a raw code; on success
    // the stream is at the first frame.
    virtual int32_t parseHeader() = 0;
    // Byte order and 8-bit signedness of the samples.
    virtual bool bigEndian() const = 0;
    virtual bool unsigned8() const = 0;

    int32_t err(int32_t code) const { return code > 0 ? m_nErrBase + code : code; }
    // Sample widths both formats store: 8, 16 or 24 bits.
    static bool supportedBits(uint32_t bits) { return bits == 8 || bits == 16 || bits == 24; }
    static uint32_t clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v); }
    // Finishes an open for reading: records a stream that did not open (m_pFile null) or parses
    // the header; the result code of the open.
    int32_t startRead();
    // Skips a chunk body of `size` bytes and its pad byte when `size` is odd; false when the
    // stream cannot move past it.
    bool skipChunkBody(uint64_t size);
    // Measures the bytes from `pos` (the first sample frame) to the end of the stream and leaves
    // the stream at `pos`, so that no frame count ever exceeds what the file really holds. Raw
    // code: 0, PCM_SEEK, PCM_GET_POS or PCM_SET_POS.
    int32_t bytesToEnd(off_t pos, uint64_t& bytes);
    // Measures the file being written and pads it to an even length: `length` receives the
    // length before the pad byte. Raw code: 0, PCM_SEEK, or PCM_WRITE for a file shorter than
    // `headerSize` or a pad byte that could not be written.
    int32_t padToEvenLength(uint32_t headerSize, uint64_t& length);
    int32_t readFrames(int32_t** buffers, uint32_t channels, uint32_t count, uint32_t* got, uint32_t shift);
    int32_t writeFrames(int32_t** buffers, uint32_t channels, uint32_t count, uint32_t* written,
                        uint32_t shift);
    bool ensureBuffer(uint64_t bytes);
    void closeStream();

    FILE* m_pFile = nullptr;
    off_t m_nDataPos = 0;      // stream position of the first byte of the first frame
    uint64_t m_nDataAvail = 0; // bytes from the first frame to the end of the file
    uint8_t* m_pBuf = nullptr; // staging buffer
    size_t m_nBufSize = 0;
    int32_t m_nErrBase = 0;
    int32_t m_nLastResult = 0; // raw result of the last open
    bool m_bWriting = false;   // open for writing: the header sizes are completed at close
    uint32_t m_nChannels = 0;  // sample layout of the open file
    uint32_t m_nBits = 0;
    uint32_t m_nFrameBytes = 0;
    uint64_t m_nSampleCnt = 0; // sample frames of the open file
    uint64_t m_nSamplePos = 0; // frames consumed since the first frame
    bool m_bPastEnd = false;   // a seek beyond the last frame left the stream at its end
};
