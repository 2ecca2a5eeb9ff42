#include "graph/KtlEncFileOut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "graph/KtlHDEncoder.h"
#include "pcmfile/WaveIO.h"

namespace {

// The music-disc stream is described as 2 channels of 16-bit PCM at 44100 Hz.
constexpr unsigned short kDiscChannels = 2;
constexpr unsigned short kDiscBits = 16;
constexpr unsigned int kDiscRate = 44100;

} // namespace

KtlEncFileOut::KtlEncFileOut() : KtlBasicModule(KTL_ERRBASE_ENCFILEOUT) {
    setIdentity(KTL_MODULE_ENCFILEOUT, "KTL Encoded File Output Module");
    KtlEncFileOut::uninitialize();
}

KtlEncFileOut::~KtlEncFileOut() {
    KtlEncFileOut::uninitialize();
}

int32_t KtlEncFileOut::uninitialize() {
    stopWriter(true);
    m_nWriterError = 0;
    m_bNoWriter = false;
    m_Gather = std::vector<uint8_t>();
    m_Spare.clear();
    // A file that never became the output is of no use to anyone.
    if (m_pFile != nullptr || (!m_sTempPath.empty() && !m_bRenamed)) closeAndDeleteFile(m_pFile, m_sTempPath);
    m_sPath.clear();
    m_sTempPath.clear();
    m_bRenamed = false;
    m_nMode = 0;
    m_nByteSwap = 0;
    m_nBytesWritten = 0;
    m_nWriteBackFrom = 0;
    m_szMD5[0] = '\0';
    if (m_nState == STATE_INITIALIZED) KtlModule::uninitialize();
    return 0;
}

int32_t KtlEncFileOut::initialize(KtlModuleData* initData) {
    if (m_nState != STATE_OPEN) return ERR_STATE;
    auto* init = dynamic_cast<KtlEncFileOutInit*>(initData);
    if (init == nullptr) return ERR_INIT_OBJECT;

    m_pEncoder = init->encoder;
    m_nMode = init->outputMode;
    const char* ext = nullptr;
    switch (m_nMode) {
    case KtlHDEncoder::MODE_DVD:
        ext = ".cpt";
        break;
    case KtlHDEncoder::MODE_MUSIC_DISC:
        m_nByteSwap = init->byteSwap;
        ext = m_nByteSwap != 0 ? ".wav" : ".ktl";
        break;
    case KtlHDEncoder::MODE_KTLHD:
        ext = ".ktlhd";
        break;
    default:
        uninitialize();
        return ERR_MODE;
    }
    // The container and DVD outputs take their header and appendix from the encoder module.
    if (m_nMode != KtlHDEncoder::MODE_MUSIC_DISC && m_pEncoder == nullptr) {
        uninitialize();
        return ERR_INIT_OBJECT;
    }
    m_sPath = init->outputBase + ext;
    // Only a regular file is replaced: a pipe, device or folder under that name is no output.
    struct stat st {};
    const bool other = stat(m_sPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    if (!other) m_pFile = createFileBeside(m_sPath, m_sTempPath);
    if (m_pFile == nullptr) {
        uninitialize();
        return ERR_OPEN;
    }
    const int32_t rc = writeInitialHeader();
    if (rc != 0) {
        uninitialize();
        return rc;
    }
    return KtlModule::initialize(initData);
}

int32_t KtlEncFileOut::assignBus(uint32_t port, KtlModuleBus* bus) {
    if (bus == nullptr) return ERR_BUS_INVALID;
    if (port != 2) return ERR_BUS_PORT;
    m_outBuses.push_back(bus);
    return 0;
}

int32_t KtlEncFileOut::writeData(const uint8_t* data, uint32_t length) {
    if (length == 0) return 0;
    if (m_pFile == nullptr || data == nullptr) return ERR_WRITE;
    const size_t written = std::fwrite(data, 1, length, m_pFile);
    m_nBytesWritten += written;
    if (m_nBytesWritten >= m_nWriteBackFrom + kWriteBackStep) {
        // Ask the kernel to start writing what is stored so far, so that the sync at the end does
        // not wait for the whole file. The stdio buffer is still ours: its bytes are not included.
        const uint64_t upto = m_nBytesWritten - kWriteBackStep / 2;
        sync_file_range(fileno(m_pFile), off_t(m_nWriteBackFrom), off_t(upto - m_nWriteBackFrom),
                        SYNC_FILE_RANGE_WRITE);
        m_nWriteBackFrom = upto;
    }
    return written == length ? 0 : ERR_WRITE;
}

int32_t KtlEncFileOut::writeBlock(const uint8_t* data, uint32_t length) {
    if (m_bNoWriter) return writeData(data, length);
    if (m_Gather.capacity() == 0) m_Gather.reserve(2 * kChunkBytes);
    m_Gather.insert(m_Gather.end(), data, data + length);
    if (m_Gather.size() >= kChunkBytes) handGathered();
    return writerError();
}

void KtlEncFileOut::handGathered() {
    if (m_Gather.empty()) return;
    if (!m_Writer.joinable() && !m_bNoWriter) {
        try {
            m_Writer = std::thread([this] { runWriter(); });
        } catch (const std::system_error&) {
            m_bNoWriter = true;
        }
    }
    if (m_bNoWriter) {
        // Written here, in order, after whatever the thread wrote before (none was started).
        const int32_t rc = writeData(m_Gather.data(), uint32_t(m_Gather.size()));
        m_Gather.clear();
        std::lock_guard<std::mutex> hold(m_WriterLock);
        if (m_nWriterError == 0) m_nWriterError = rc;
        return;
    }
    std::vector<uint8_t> next;
    {
        std::unique_lock<std::mutex> hold(m_WriterLock);
        m_WriterRoom.wait(hold, [this] { return m_Chunks.size() < kChunksQueued || m_nWriterError != 0; });
        if (m_nWriterError != 0) {
            // Nothing more is written after a failed write.
            m_Gather.clear();
            return;
        }
        m_Chunks.push_back(std::move(m_Gather));
        if (!m_Spare.empty()) {
            next = std::move(m_Spare.back());
            m_Spare.pop_back();
        }
    }
    m_WriterWake.notify_one();
    next.clear();
    // Room for a chunk and the block that passes its edge: the buffer is not moved while it fills.
    next.reserve(2 * kChunkBytes);
    m_Gather = std::move(next);
}

void KtlEncFileOut::runWriter() {
    std::unique_lock<std::mutex> hold(m_WriterLock);
    for (;;) {
        m_WriterWake.wait(hold, [this] { return m_bWriterStop || !m_Chunks.empty(); });
        if (m_bWriterDrop || m_Chunks.empty()) break;
        std::vector<uint8_t> chunk = std::move(m_Chunks.front());
        m_Chunks.pop_front();
        const bool write = m_nWriterError == 0;
        hold.unlock();
        // The file, its counts and its write-back are this thread's while it runs.
        const int32_t rc = write ? writeData(chunk.data(), uint32_t(chunk.size())) : 0;
        hold.lock();
        if (m_nWriterError == 0) m_nWriterError = rc;
        // Chunk buffers go round: fresh pages for every chunk would cost the encode page faults.
        if (m_Spare.size() <= kChunksQueued) m_Spare.push_back(std::move(chunk));
        m_WriterRoom.notify_all();
    }
    m_Chunks.clear();
    m_WriterRoom.notify_all();
}

int32_t KtlEncFileOut::stopWriter(bool drop) {
    if (drop)
        m_Gather.clear();
    else
        handGathered();
    if (m_Writer.joinable()) {
        {
            std::lock_guard<std::mutex> hold(m_WriterLock);
            m_bWriterStop = true;
            m_bWriterDrop = drop;
        }
        m_WriterWake.notify_one();
        m_Writer.join();
        m_bWriterStop = false;
        m_bWriterDrop = false;
    }
    return m_nWriterError;
}

int32_t KtlEncFileOut::writerError() {
    std::lock_guard<std::mutex> hold(m_WriterLock);
    return m_nWriterError;
}

void KtlEncFileOut::warpData(uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i + 1 < length; i += 2) {
        const uint8_t t = data[i];
        data[i] = data[i + 1];
        data[i + 1] = t;
    }
}

int32_t KtlEncFileOut::seek(uint64_t offset) {
    if (m_pFile == nullptr) return ERR_SEEK;
    // Bytes still buffered are written now: a failure is a write failure (a full disk).
    if (std::fflush(m_pFile) != 0) return ERR_WRITE;
    return fseeko(m_pFile, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : ERR_SEEK;
}

int32_t KtlEncFileOut::writeWavHeader(uint32_t dataSize) {
    unsigned char header[64] = {};
    WaveIO::bufWriteHeader(header, kDiscChannels, kDiscBits, kDiscRate, dataSize);
    return writeData(header, kWavHeaderSize);
}

int32_t KtlEncFileOut::writeInitialHeader() {
    if (m_nMode == KtlHDEncoder::MODE_MUSIC_DISC) return writeWavHeader(0);
    KtlDataBuffer header;
    const int32_t rc = m_pEncoder->getHeader(header);
    if (rc != 0) return rc;
    return writeData(header.pData, header.nLength);
}

int32_t KtlEncFileOut::writeFinalHeader() {
    if (m_nMode == KtlHDEncoder::MODE_MUSIC_DISC) {
        const int32_t rc = seek(0);
        if (rc != 0) return rc;
        // The data size field holds 32 bits; a stream past 4 GiB cannot be described by it.
        const uint64_t data = m_nBytesWritten - kWavHeaderSize;
        if (data > 0xFFFFFFFFull - kWavHeaderSize) return ERR_WRITE;
        return writeWavHeader(static_cast<uint32_t>(data));
    }
    KtlDataBuffer appendix;
    int32_t rc = m_pEncoder->getAppendix(appendix);
    if (rc != 0) return rc;
    rc = writeData(appendix.pData, appendix.nLength);
    if (rc != 0) return rc;
    rc = seek(0);
    if (rc != 0) return rc;
    KtlDataBuffer header;
    rc = m_pEncoder->getHeader(header);
    if (rc != 0) return rc;
    return writeData(header.pData, header.nLength);
}

int32_t KtlEncFileOut::closeAndRename() {
    // The last bytes are only stored once the stream is flushed, synced and closed; only then may
    // the file take the output's name.
    const bool flushed = std::fflush(m_pFile) == 0;
    const bool synced = flushed && fsync(fileno(m_pFile)) == 0;
    const bool closed = std::fclose(m_pFile) == 0;
    m_pFile = nullptr;
    if (!(synced && closed)) return ERR_WRITE;
    if (std::rename(m_sTempPath.c_str(), m_sPath.c_str()) != 0) return ERR_WRITE;
    m_bRenamed = true;
    return 0;
}

int32_t KtlEncFileOut::finish() {
    // Every block's bytes are in the file before its closing part.
    int32_t rc = stopWriter(false);
    if (rc == 0) rc = writeFinalHeader();
    if (rc != 0) {
        std::fclose(m_pFile);
        m_pFile = nullptr;
        return rc;
    }
    rc = closeAndRename();
    if (rc != 0) return rc;
    if (m_nMode == KtlHDEncoder::MODE_MUSIC_DISC) {
        std::snprintf(m_szMD5, sizeof m_szMD5, "%s", kMusicDiscMD5);
        return 0;
    }
    return m_pEncoder->getMD5(m_sPath, m_szMD5);
}

void* KtlEncFileOut::operator()(void* in) {
    if (m_pFile == nullptr) return nullptr;
    auto* block = static_cast<KtlAudioData*>(in);
    if (block == nullptr) {
        const int32_t rc = finish();
        if (rc != 0) throw KtlError(rc);
        return nullptr;
    }
    if (block->size == 0) return nullptr;
    if (block->chCnt == 0 || block->chBufs == nullptr) throw KtlError(ERR_WRITE);
    auto* data = static_cast<uint8_t*>(block->chBufs[0].pData);
    const uint32_t length = block->chBufs[0].nValid;
    if (length == 0) return nullptr;
    if (data == nullptr) throw KtlError(ERR_WRITE);
    if (m_nByteSwap != 0) warpData(data, length);
    const int32_t rc = writeBlock(data, length);
    if (rc != 0) throw KtlError(rc);
    return nullptr;
}

int32_t KtlEncFileOut::deleteFile() {
    stopWriter(true);
    return closeAndDeleteFile(m_pFile, m_bRenamed ? m_sPath : m_sTempPath) ? 0 : ERR_DELETE;
}
