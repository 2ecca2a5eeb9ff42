// AiffIO: reader and writer of AIFF files ("FORM"/"AIFF" with "COMM" and "SSND" chunks).
//
// Samples are 8 (signed), 16 or 24 bits, big-endian. Only the sample rates of the rate table
// can be read or written (their exact 80-bit encodings). The frame count is the "COMM" value.
// Malformed headers are refused with code 14: a size with the top bit set on a chunk that must
// be skipped, a "COMM" chunk shorter than 18 bytes, an "SSND" chunk whose offset and block-size
// fields or whose offset run past the end of the file, 0 channels, and a file that ends before
// what its header declares: a "COMM" count beyond the end of the file, an "SSND" size beyond it
// or too small for the count. Streaming writers' placeholders are read: a "COMM" count of
// 0x7F000000 bytes in whole frames counts the frames present (whatever the "SSND" size says),
// and an "SSND" size of 0, 8 or with the top bit set is not consulted.
#pragma once

#include <cstdint>
#include <string>

#include "pcmfile/PCMIO.h"

class AiffIO : public PCMIO {
  public:
    struct RateEntry {
        uint32_t rate;
        unsigned char ext[10];
    };
    static const RateEntry sampleRateTbl[10];
    static constexpr uint32_t kHeaderSize = 54;
    // A streaming writer that cannot know the length declares this many sample bytes, rounded
    // down to whole frames, in its "COMM" count.
    static constexpr uint32_t kStreamingSampleBytes = 0x7F000000;

    explicit AiffIO(int32_t errorBase);
    ~AiffIO() override;

    // Completes the header of a file open for writing and closes the stream: 0, or -1 when
    // closing the stream fails.
    int32_t close() override;
    uint32_t getChannelCnt() override { return m_nCommChannels; }
    uint32_t getBitDepth() override { return m_nCommBits; }
    uint32_t getSampleRate() override { return m_nSampleRate; }
    uint64_t getSampleCnt() override { return m_nSampleCnt; }
    // AIFF files carry no time reference: always error base + 6.
    int32_t getSSM(uint64_t& ssm) override;

    // The format query: opens a file ("rb") and reads its header up to the offset and block-size
    // fields of "SSND" (readHeader), judging no more than the walk needs: the rate must be in the
    // table, but a "COMM" count of 0 channels and chunk sizes with the top bit set (skipped as
    // unsigned sizes) are taken as stored, and the samples are not checked against the file.
    // The "COMM" fields are then read through getChannelCnt, getBitDepth and getSampleRate; the
    // file stays open until close. Raw code: 0, 2 (not opened), 5, 7, 8, 9, 12 or 14. Nothing is
    // read as samples after it.
    int32_t openReadHeader(std::string path);

    // Header parsing steps (raw codes).
    int32_t readHeader();
    int32_t readFormChunkHdr();
    int32_t readCommonChunk();
    int32_t readSoundDataChunk();
    int32_t dataAlign();

    // Rate table look-ups: raw code 0, or 5 when there is no exact entry.
    static int32_t extended2unsigned(const unsigned char* ext, uint32_t* rate);
    static int32_t unsigned2extended(uint32_t rate, unsigned char (*ext)[10]);
    static int extendedCmp(const unsigned char* a, const unsigned char* b, unsigned int length);

    // Writer steps (raw codes).
    int32_t setParameters(uint32_t channels, uint32_t bits, uint32_t rate) override;
    int32_t writeFormChunkHdr(uint32_t size);
    int32_t writeCommonChunk(uint32_t frames);
    int32_t writeSoundDataChunk(uint32_t bytes);
    int32_t writeLength();

    uint32_t getSsndOffset() const { return m_nSsndOffset; }
    uint32_t getSsndBlockSize() const { return m_nSsndBlockSize; }

  protected:
    int32_t parseHeader() override;
    bool bigEndian() const override { return true; }
    bool unsigned8() const override { return false; }

  private:
    // Reads chunk headers from the current position until `id`; skips the others.
    int32_t findChunk(const char* id);
    // The "COMM" count is a streaming writer's placeholder (needs the frame size).
    bool isStreamingFrameCount() const;
    // The "SSND" size states the chunk's length (not a placeholder).
    bool ssndSizeKnown() const;
    // Raw code 14 when the "COMM" count or the "SSND" size declares samples the file does not
    // hold, or the count declares more than the "SSND" chunk holds; else 0.
    int32_t checkDeclaredSizes() const;

    char m_formId[4] = {0, 0, 0, 0};
    uint32_t m_nFormSize = 0;
    char m_formType[4] = {0, 0, 0, 0};
    char m_chunkId[4] = {0, 0, 0, 0};
    uint32_t m_nChunkSize = 0;
    uint16_t m_nCommChannels = 0;
    uint32_t m_nCommFrames = 0;
    uint16_t m_nCommBits = 0;
    unsigned char m_commRate[10] = {};
    uint32_t m_nSsndSize = 0;
    uint32_t m_nSsndOffset = 0;
    uint32_t m_nSsndBlockSize = 0;
    uint32_t m_nSampleRate = 0;
    off_t m_nFormBodyPos = 0;   // position just after the FORM header
    bool m_bFormatOnly = false; // openReadHeader's walk is running (see there)
};
