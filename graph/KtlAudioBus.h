// KtlAudioBus: connects a writing module to a reading module.
//
// A bus may own a ring of blocks (block count > 0), handing the next free block to the writer
// and the next full block to the reader, and it relays single blocks that a module hands over
// with setAudioData; a handed-over block takes precedence over the ring and is forgotten after
// one get. The bus never changes a block's valid flag: the writer sets it when it has filled a
// block, the reader clears it when it has consumed it.
#pragma once

#include <cstdint>
#include <string>

#include "graph/internal/KtlModule.h"

class KtlAudioBus : public KtlModuleBus {
  public:
    enum Side : int32_t { SIDE_READ = 1, SIDE_WRITE = 2 };

    // Error numbers.
    static constexpr int32_t ERR_DATA_TYPE = 2011;         // "Data type invalid"
    static constexpr int32_t ERR_BUF_ARRAY_ALLOC = 2018;   // "Buffer array allocation"
    static constexpr int32_t ERR_CHANNEL_ALLOC = 2019;     // "Channel allocation"
    static constexpr int32_t ERR_POOL_ALLOC = 2020;        // "Buffer pool allocation"
    static constexpr int32_t ERR_METADATA_ALLOC = 2021;    // "Metadata allocation"
    static constexpr int32_t ERR_AUDIODATA_ALLOC = 2022;   // "Audio data allocation"
    static constexpr int32_t ERR_CHANNEL_COUNT = 2023;     // "Channel count invalid"
    static constexpr int32_t ERR_FRAME_SIZE = 2024;        // "Frame size invalid"
    static constexpr int32_t ERR_BUFFER_TYPE = 2025;       // "Buffer type invalid"
    static constexpr int32_t ERR_READ_UNAVAILABLE = 2026;  // "Read buffer unavailable"
    static constexpr int32_t ERR_WRITE_UNAVAILABLE = 2027; // "Write buffer unavilable"

    // Channel count, data type, samples per channel buffer, block count (0: relay only, owns
    // nothing). Throws its error number (KtlError) after releasing what it had allocated.
    KtlAudioBus(uint32_t channels, uint32_t dataType, uint32_t samplesPerBuffer, uint32_t blocks);
    ~KtlAudioBus() override;
    KtlAudioBus(const KtlAudioBus&) = delete;
    KtlAudioBus& operator=(const KtlAudioBus&) = delete;

    // Side 1 stores the handed-over read block, side 2 the handed-over write block (null clears).
    // 0, or 2025 for another side.
    int32_t setAudioData(int32_t side, KtlAudioData*& block);
    // Side 1: the handed-over read block (then forgotten), else the next ring block, which must be
    // valid (else 2026). Side 2: the same with the write side; the ring block must be free (else
    // 2027). With no ring and nothing handed over: 2026 (read) or 2027 (write). Other side: 2025.
    int32_t getAudioData(int32_t side, KtlAudioData*& block);

    uint32_t getKind() const { return m_nKind; }
    uint32_t getChannelCnt() const { return m_nChannels; }
    uint32_t getDataType() const { return m_nDataType; }
    uint32_t getSamplesPerBuffer() const { return m_nSamples; }
    uint32_t getBlockCnt() const { return m_nBlocks; }
    uint32_t getElementSize() const { return m_nElementSize; }
    const std::string& getName() const { return m_sName; }
    // Channel c of the bus (c below the channel count of a ring bus), or null.
    const KtlAudioChannel* getChannel(uint32_t c) const;

  private:
    void release();

    uint32_t m_nKind = 1;
    KtlAudioChannel* m_pChannels = nullptr;
    KtlAudioMetadata* m_pMetadata = nullptr;
    KtlAudioData* m_pBlocks = nullptr;
    std::string m_sName;
    uint32_t m_nChannels = 0;
    uint32_t m_nDataType = 0;
    uint32_t m_nSamples = 0;
    uint32_t m_nBlocks = 0;
    uint32_t m_nElementSize = 0;
    uint64_t* m_pPool = nullptr; // 8-byte aligned byte area holding every channel buffer
    uint32_t m_nReadIndex = 0;
    uint32_t m_nWriteIndex = 0;
    KtlAudioData* m_pHandedRead = nullptr;
    KtlAudioData* m_pHandedWrite = nullptr;
};
