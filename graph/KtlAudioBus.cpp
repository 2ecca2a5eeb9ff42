/*
 * Carries blocks of channel samples from a writer to a reader. The constructor cuts one pool into
 * slices and describes them twice, by channel and by block, so both views point at the same sample
 * memory. getAudioData() hands blocks out in ring order, using a separate index for each side and
 * the valid flag in the block's metadata to tell full from free. A block stored by setAudioData()
 * is handed out ahead of the ring without moving the ring's index.
 */
#include "graph/KtlAudioBus.h"

#include <cstring>
#include <new>

KtlAudioBus::KtlAudioBus(uint32_t channels, uint32_t dataType, uint32_t samplesPerBuffer, uint32_t blocks)
    : m_nChannels(channels), m_nDataType(dataType), m_nSamples(samplesPerBuffer), m_nBlocks(blocks) {
    m_nElementSize = KtlAudioMetadata::getDataSize(dataType);
    if (m_nElementSize == 0) throw KtlError(ERR_DATA_TYPE);
    if (m_nSamples == 0) throw KtlError(ERR_FRAME_SIZE);
    // Returns before the channel count is checked, so a relay bus may have zero channels; its
    // array pointers stay null, which the getters test for.
    if (m_nBlocks == 0) return; // relay only
    if (m_nChannels == 0) throw KtlError(ERR_CHANNEL_COUNT);

    // Names the allocation phase in progress, so the single catch below can report which one ran
    // out of memory.
    int32_t step = ERR_CHANNEL_ALLOC;
    try {
        m_pChannels = new KtlAudioChannel[m_nChannels];
        step = ERR_BUF_ARRAY_ALLOC;
        for (uint32_t c = 0; c < m_nChannels; ++c)
            m_pChannels[c].bufArrayAlloc(m_nBlocks);

        step = ERR_POOL_ALLOC;
        // Channel c of block b: slice (b * channels + c), each samples * element size bytes.
        const uint64_t sliceBytes = uint64_t(m_nSamples) * m_nElementSize;
        const uint64_t slices = uint64_t(m_nChannels) * m_nBlocks;
        // Keeps the product within half the 64-bit range, so neither it nor the rounding up by 7
        // below can wrap.
        if (sliceBytes != 0 && slices > (UINT64_MAX / 2) / sliceBytes) throw std::bad_alloc();
        const uint64_t poolBytes = sliceBytes * slices;
        if (poolBytes > SIZE_MAX - 8) throw std::bad_alloc();
        // Rounds up to whole 8-byte words: 12 bytes give (12 + 7) / 8 = 2 words. The parentheses
        // in the allocation below zero the samples.
        const size_t words = static_cast<size_t>((poolBytes + 7) / 8);
        m_pPool = new uint64_t[words]();
        uint8_t* base = reinterpret_cast<uint8_t*>(m_pPool);
        for (uint32_t c = 0; c < m_nChannels; ++c) {
            for (uint32_t b = 0; b < m_nBlocks; ++b) {
                KtlChBuf& d = m_pChannels[c].bufs[b];
                // With 2 channels and slices of 4096 bytes, channel 1 of block 1 starts at (1 * 2
                // + 1) * 4096 = 12288.
                d.pData = base + (uint64_t(b) * m_nChannels + c) * sliceBytes;
                d.nValid = 0;
                d.nCapacity = m_nSamples;
            }
        }

        step = ERR_METADATA_ALLOC;
        m_pMetadata = new KtlAudioMetadata[m_nBlocks];
        for (uint32_t b = 0; b < m_nBlocks; ++b) {
            m_pMetadata[b].index = b;
            m_pMetadata[b].dataType = m_nDataType;
        }

        step = ERR_AUDIODATA_ALLOC;
        m_pBlocks = new KtlAudioData[m_nBlocks];
        for (uint32_t b = 0; b < m_nBlocks; ++b)
            m_pBlocks[b].chBufArrayAlloc(m_nChannels);
        for (uint32_t b = 0; b < m_nBlocks; ++b) {
            for (uint32_t c = 0; c < m_nChannels; ++c)
                m_pBlocks[b].chBufs[c] = m_pChannels[c].bufs[b];
            m_pBlocks[b].metadata = &m_pMetadata[b];
        }
    } catch (const std::bad_alloc&) {
        // The destructor does not run for an object whose constructor throws, so the partial
        // allocations are freed here.
        release();
        throw KtlError(step);
    }
}

KtlAudioBus::~KtlAudioBus() {
    release();
}

void KtlAudioBus::release() {
    delete[] m_pBlocks;
    m_pBlocks = nullptr;
    delete[] m_pMetadata;
    m_pMetadata = nullptr;
    delete[] m_pPool;
    m_pPool = nullptr;
    delete[] m_pChannels;
    m_pChannels = nullptr;
}

const KtlAudioChannel* KtlAudioBus::getChannel(uint32_t c) const {
    if (m_pChannels == nullptr || c >= m_nChannels) return nullptr;
    return &m_pChannels[c];
}

int32_t KtlAudioBus::setAudioData(int32_t side, KtlAudioData*& block) {
    switch (side) {
    case SIDE_READ:
        m_pHandedRead = block;
        return 0;
    case SIDE_WRITE:
        m_pHandedWrite = block;
        return 0;
    default:
        return ERR_BUFFER_TYPE;
    }
}

int32_t KtlAudioBus::getAudioData(int32_t side, KtlAudioData*& block) {
    if (side == SIDE_READ) {
        if (m_pHandedRead != nullptr) {
            block = m_pHandedRead;
            m_pHandedRead = nullptr;
            return 0;
        }
        if (m_pBlocks == nullptr) return ERR_READ_UNAVAILABLE;
        KtlAudioData& b = m_pBlocks[m_nReadIndex];
        // An unavailable block leaves the index where it is, so a later call tries the same block
        // again.
        if (b.metadata->valid == 0) return ERR_READ_UNAVAILABLE;
        m_nReadIndex = (m_nReadIndex + 1) % m_nBlocks;
        block = &b;
        return 0;
    }
    if (side == SIDE_WRITE) {
        if (m_pHandedWrite != nullptr) {
            block = m_pHandedWrite;
            m_pHandedWrite = nullptr;
            return 0;
        }
        if (m_pBlocks == nullptr) return ERR_WRITE_UNAVAILABLE;
        KtlAudioData& b = m_pBlocks[m_nWriteIndex];
        if (b.metadata->valid != 0) return ERR_WRITE_UNAVAILABLE;
        m_nWriteIndex = (m_nWriteIndex + 1) % m_nBlocks;
        block = &b;
        return 0;
    }
    return ERR_BUFFER_TYPE;
}
