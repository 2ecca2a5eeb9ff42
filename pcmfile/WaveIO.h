// WaveIO: reader and writer of RIFF WAVE files, including broadcast wave files ("bext").
//
// Reading walks the chunks until "bext", "fmt " and "data" have all been seen (or the file
// ends), so a "bext" chunk after the samples is found too. Samples are linear PCM of 8
// (unsigned), 16 or 24 bits, little-endian, channel 0 first in each frame. A "data" size beyond
// the end of the file is refused with code 14 (the file lost its end), except a streaming
// writer's placeholder (0xFFFFFFFF, or 0x7FFFF000 rounded down to whole frames), which counts
// the frames present. Refused with code 10: a format tag other than PCM (1) or
// extensible (0xFFFE) with the PCM sub-format, a "fmt " chunk shorter than 16 bytes, a "bext"
// chunk shorter than its 602-byte fixed part, a "data" chunk before any "fmt " chunk, a "data"
// size of 0 with bytes after it, 0 channels, a block alignment of 0 or one that differs from
// channels x bytes per sample.
#pragma once

#include <cstdint>
#include <string>

#include "pcmfile/PCMIO.h"

class WaveIO : public PCMIO {
  public:
    // The fixed part of a "bext" chunk (602 bytes in the file).
    struct BROADCAST_EXTENSION {
        char Description[256];
        char Originator[32];
        char OriginatorReference[32];
        char OriginationDate[10];
        char OriginationTime[8];
        uint32_t TimeReferenceLow;
        uint32_t TimeReferenceHigh;
        uint16_t Version;
        uint8_t UMID[64];
        uint8_t Reserved[190];
    };
    // The first 16 bytes of a "fmt " chunk as values (the fields every format code has).
    struct FormatFields {
        uint16_t tag;        // format code: 1 PCM, 0xFFFE extensible, others not read as samples
        uint16_t channels;   // number of channels
        uint32_t sampleRate; // frames per second
        uint32_t byteRate;   // bytes per second
        uint16_t blockAlign; // bytes per frame
        uint16_t bits;       // bits per sample
    };
    static constexpr uint32_t kFmtFieldBytes = 16;
    static constexpr uint32_t kBextFixedSize = 602;
    static constexpr uint32_t kHeaderSize = 44;
    static constexpr uint16_t kTagPcm = 1;
    static constexpr uint16_t kTagExtensible = 0xFFFE;
    // "data" sizes that writers of a stream leave when they cannot know its length: the largest
    // size, and 0x7FFFF000 rounded down to whole frames.
    static constexpr uint32_t kDataSizeUnknown = 0xFFFFFFFF;
    static constexpr uint32_t kDataSizeUnspecified = 0x7FFFF000;

    explicit WaveIO(int32_t errorBase);
    ~WaveIO() override;

    int32_t close() override;
    uint32_t getChannelCnt() override { return m_nFmtChannels; }
    uint32_t getBitDepth() override { return m_nFmtBits; }
    uint32_t getSampleRate() override { return m_nFmtSampleRate; }
    uint64_t getSampleCnt() override { return m_nSampleCnt; }
    int32_t getSSM(uint64_t& ssm) override;

    // Walks the RIFF chunks of the open stream; raw code 0, 9 or 10.
    int32_t GetInfo();
    int32_t getBroadcastExt(BROADCAST_EXTENSION& ext);
    // Raw result code of the last openRead/openWrite.
    int32_t GetLastError() const { return m_nLastResult; }
    // Writes the 44-byte header with zero sizes at the current position; 0 or raw code 4.
    int32_t setParameters(uint32_t channels, uint32_t bits, uint32_t rate) override;
    // Patches the RIFF and data sizes from the file length (adds a pad byte to an odd length).
    int32_t SetLength();

    uint16_t getFormatTag() const { return m_nFmtTag; }
    uint16_t getBlockAlign() const { return m_nFmtBlockAlign; }
    uint32_t getByteRate() const { return m_nFmtByteRate; }
    bool hasBroadcastExt() const { return m_bBext; }

    // Fills 44 bytes of `buf` with a PCM WAV header; 0, or 4 (nothing written) when bits > 24.
    static int32_t bufWriteHeader(unsigned char* buf, unsigned short channels, unsigned short bits,
                                  unsigned int rate, unsigned int dataSize);
    // Fills 44 bytes of `buf` with a PCM WAV header whatever the width: block alignment
    // channels x bytesPerSample and byte rate rate x alignment (both as their fields hold them,
    // modulo 2^16 and 2^32), `bits` stored as given, RIFF size dataSize + 36.
    static void packHeader(uint8_t* buf, uint32_t channels, uint32_t bits, uint32_t bytesPerSample,
                           uint32_t rate, uint32_t dataSize);
    // The values of the first kFmtFieldBytes bytes of a "fmt " chunk body.
    static FormatFields decodeFormatFields(const uint8_t* p);

  protected:
    int32_t parseHeader() override;
    // The format chunk describes linear PCM: tag 1, or tag 0xFFFE with the PCM sub-format.
    bool isLinearPcm() const;
    // The "data" size is a streaming writer's placeholder, not the length of the samples.
    bool isStreamingDataSize() const;
    bool bigEndian() const override { return false; }
    bool unsigned8() const override { return true; }

  private:
    bool m_bBext = false;
    BROADCAST_EXTENSION m_bext{};
    uint16_t m_nFmtTag = 0;
    uint16_t m_nFmtChannels = 0;
    uint32_t m_nFmtSampleRate = 0;
    uint32_t m_nFmtByteRate = 0;
    uint16_t m_nFmtBlockAlign = 0;
    uint16_t m_nFmtBits = 0;
    bool m_bExtSubFormatRead = false; // an extensible format chunk's sub-format was read
    uint8_t m_extSubFormat[16] = {};
    char m_chunkId[4] = {0, 0, 0, 0};
    uint32_t m_nChunkSize = 0;
    uint32_t m_nDataSize = 0; // "data" size from the header, bytes
    char m_riffId[4] = {0, 0, 0, 0};
    uint32_t m_nRiffSize = 0;
    char m_riffType[4] = {0, 0, 0, 0};
};
