/*
 * Moves PCM frames between a stdio stream and per-channel int32_t buffers, leaving header layout,
 * byte order and 8-bit signedness to subclass overrides. An open hands the stream to parseHeader
 * or setParameters, which set the sample layout that later reads, writes and seeks depend on.
 * Frames pass through one staging buffer: a read fills it with interleaved bytes and unpacks them
 * channel by channel, and a write does the reverse. The sample position, together with the
 * past-end flag left by a seek, decides whether a short read means the end of the data or an
 * error.
 */
#include "pcmfile/PCMIO.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "pcmfile/ChunkWalk.h"

namespace {
// Largest staging buffer a single read or write may ask for. Callers move one block at a time;
// a request beyond this is refused as an allocation failure instead of being attempted.
constexpr uint64_t kMaxStagingBytes = uint64_t(1) << 30;
} // namespace

PCMIO::PCMIO() : m_nErrBase(0) {}

PCMIO::PCMIO(int32_t errorBase) : m_nErrBase(errorBase) {}

// The subclass part is already destroyed here, so its close() can no longer be reached; this only
// frees the buffer and closes the stream.
PCMIO::~PCMIO() {
    delete[] m_pBuf;
    m_pBuf = nullptr;
    closeStream();
}

void PCMIO::closeStream() {
    if (m_pFile != nullptr) {
        std::fclose(m_pFile);
        m_pFile = nullptr;
    }
}

// The old buffer goes first, so its contents are lost even when the new request is refused. A
// request for 0 bytes still allocates one, which keeps m_pBuf non-null while m_nBufSize stays 0.
int32_t PCMIO::setBufferSize(size_t bytes) {
    delete[] m_pBuf;
    m_pBuf = nullptr;
    m_nBufSize = 0;
    if (bytes > kMaxStagingBytes) return PCM_ALLOC;
    m_pBuf = new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes];
    if (m_pBuf == nullptr) return PCM_ALLOC;
    m_nBufSize = bytes;
    return 0;
}

// A buffer that is already large enough is kept, so repeated blocks of one size allocate once.
bool PCMIO::ensureBuffer(uint64_t bytes) {
    if (m_pBuf != nullptr && m_nBufSize >= bytes) return true;
    return setBufferSize(static_cast<size_t>(bytes)) == 0;
}

int32_t PCMIO::openRead(std::string path) {
    if (m_pFile != nullptr) close();
    m_nSamplePos = 0;
    m_pFile = std::fopen(path.c_str(), "rb");
    return startRead();
}

int32_t PCMIO::openReadMemory(const void* data, size_t size) {
    if (m_pFile != nullptr) close();
    m_nSamplePos = 0;
    static char empty[1] = {0};
    // A zero-length image is opened as a stream that is at its end at once.
    m_pFile = (size == 0) ? fmemopen(empty, 1, "rb") : fmemopen(const_cast<void*>(data), size, "rb");
    // Without this read the header parser could take the placeholder for file content.
    if (m_pFile != nullptr && size == 0) std::fgetc(m_pFile); // consume the placeholder byte
    return startRead();
}

// Keeps the raw code in m_nLastResult and returns it with the error base added: with a base of
// 100, a failed open records 2 and returns 102.
int32_t PCMIO::startRead() {
    if (m_pFile == nullptr) {
        m_nLastResult = PCM_OPEN_READ;
        return err(PCM_OPEN_READ);
    }
    m_bPastEnd = false;
    int32_t rc = parseHeader();
    if (rc == 0) m_nSamplePos = 0;
    m_nLastResult = rc;
    return err(rc);
}

int32_t PCMIO::openWrite(std::string path, uint32_t channels, uint32_t bitDepth, uint32_t sampleRate) {
    if (m_pFile != nullptr) close();
    m_pFile = std::fopen(path.c_str(), "wb");
    if (m_pFile == nullptr) {
        m_nLastResult = PCM_OPEN_WRITE;
        return err(PCM_OPEN_WRITE);
    }
    int32_t rc = setParameters(channels, bitDepth, sampleRate);
    if (rc != 0) {
        // close() runs before the result is stored, so the code left in m_nLastResult is the one
        // from the header.
        close();
        m_nLastResult = rc;
        return err(rc);
    }
    m_nLastResult = 0;
    m_bWriting = true;
    return 0;
}

bool PCMIO::skipChunkBody(uint64_t size) {
    return pcmfile::skipChunkBody(m_pFile, size);
}

int32_t PCMIO::bytesToEnd(off_t pos, uint64_t& bytes) {
    bytes = 0;
    std::clearerr(m_pFile);
    std::fflush(m_pFile);
    if (fseeko(m_pFile, 0, SEEK_END) != 0) return PCM_SEEK;
    const off_t end = ftello(m_pFile);
    if (end < 0) return PCM_GET_POS;
    // A position at or past the end leaves the count at 0 instead of wrapping to a huge unsigned
    // value.
    if (end > pos) bytes = static_cast<uint64_t>(end - pos);
    return fseeko(m_pFile, pos, SEEK_SET) == 0 ? 0 : PCM_SET_POS;
}

int32_t PCMIO::padToEvenLength(uint32_t headerSize, uint64_t& length) {
    std::fflush(m_pFile);
    if (fseeko(m_pFile, 0, SEEK_END) != 0) return PCM_SEEK;
    off_t len = ftello(m_pFile);
    // A failed ftello gives -1, which also falls below the header size and reports PCM_WRITE.
    if (len < off_t(headerSize)) return PCM_WRITE;
    length = static_cast<uint64_t>(len);
    // The length is taken before the pad: a 47-byte file grows to 48 while `length` stays 47.
    if ((length & 1) && std::fputc(0, m_pFile) == EOF) return PCM_WRITE;
    return 0;
}

bool PCMIO::eod() {
    return m_nSamplePos >= m_nSampleCnt;
}

int32_t PCMIO::checkStillStored(uint64_t end) const {
    if (m_pFile == nullptr || m_bPastEnd) return 0;
    struct stat st {};
    if (fstat(fileno(m_pFile), &st) != 0) return err(PCM_READ);
    return uint64_t(st.st_size) >= end ? 0 : err(PCM_READ);
}

int32_t PCMIO::seekSamples(uint64_t frame) {
    if (m_pFile == nullptr) return err(PCM_SEEK);
    // The count itself is a valid target, the end of the data: with 100 frames, 100 is accepted
    // and 101 refused. A refused seek moves the stream but leaves m_nSamplePos as it was;
    // m_bPastEnd records that the two no longer agree.
    if (frame > m_nSampleCnt) {
        fseeko(m_pFile, 0, SEEK_END);
        m_bPastEnd = true;
        return err(PCM_SEEK_RANGE);
    }
    m_bPastEnd = false;
    const uint64_t offset = frame * m_nFrameBytes; // bounded by the checked data size
    std::fflush(m_pFile);
    int rc = fseeko(m_pFile, m_nDataPos + static_cast<off_t>(offset), SEEK_SET);
    m_nSamplePos = frame;
    return rc != 0 ? err(PCM_SEEK) : 0;
}

// Delivers the first channel and drops the rest; the position still advances by whole frames.
int32_t PCMIO::readSamplesMono(int32_t** buffers, uint32_t count, uint32_t* got, uint32_t shift) {
    return readFrames(buffers, 1, count, got, shift);
}

int32_t PCMIO::readSamples(int32_t** buffers, uint32_t count, uint32_t* got, uint32_t shift) {
    return readFrames(buffers, m_nChannels, count, got, shift);
}

int32_t PCMIO::writeSamplesMono(int32_t** buffers, uint32_t count, uint32_t* written, uint32_t shift) {
    return writeFrames(buffers, 1, count, written, shift);
}

int32_t PCMIO::writeSamples(int32_t** buffers, uint32_t count, uint32_t* written, uint32_t shift) {
    return writeFrames(buffers, m_nChannels, count, written, shift);
}

// Reads up to `count` frames; delivers the first `outChannels` channels of each frame.
int32_t PCMIO::readFrames(int32_t** buffers, uint32_t outChannels, uint32_t count, uint32_t* got,
                          uint32_t shift) {
    if (got != nullptr) *got = 0;
    if (buffers == nullptr) return err(PCM_READ);
    for (uint32_t c = 0; c < outChannels; ++c)
        if (buffers[c] == nullptr) return err(PCM_READ);
    // Silences the part of the request that the file could not supply, so the buffers hold no
    // stale samples after a short read or a failed allocation.
    auto zeroFrom = [&](uint32_t n) {
        for (uint32_t c = 0; c < outChannels; ++c)
            std::fill(buffers[c] + n, buffers[c] + count, 0);
    };
    if (m_pFile == nullptr || m_nFrameBytes == 0 || outChannels > m_nChannels) {
        zeroFrom(0);
        return err(PCM_READ);
    }
    const uint64_t remaining = m_nSampleCnt > m_nSamplePos ? m_nSampleCnt - m_nSamplePos : 0;
    const uint32_t toRead = static_cast<uint32_t>(std::min<uint64_t>(count, remaining));
    // Frames past the sample data are never read, so the staging buffer need not hold them.
    if (!ensureBuffer(uint64_t(std::max<uint32_t>(toRead, 1)) * m_nFrameBytes)) {
        zeroFrom(0);
        return err(PCM_ALLOC);
    }
    shift = std::min<uint32_t>(shift, 31);
    uint32_t n = 0;
    // One element is a whole frame, so n counts complete frames and a partial last one is not
    // delivered.
    if (toRead > 0) n = static_cast<uint32_t>(std::fread(m_pBuf, m_nFrameBytes, toRead, m_pFile));

    const uint32_t b = m_nBits / 8;
    const bool be = bigEndian();
    const bool u8 = unsigned8();
    for (uint32_t c = 0; c < outChannels; ++c) {
        int32_t* out = buffers[c];
        const uint8_t* p = m_pBuf + size_t(c) * b;
        uint32_t i = 0;
        if (!be && (b == 2 || b == 3)) {
            // Little-endian 16- and 24-bit samples: one 4-byte load each, its low bytes moved to
            // the top of the word (the bytes above the sample shift out). A sample whose load
            // would reach past the frames read is left to the byte-wise loop below.
            const uint32_t up = 32 - 8 * b;
            // In 16-bit stereo a frame is 4 bytes: channel 0 loads bytes 0 to 3 and may take all n
            // frames, but channel 1 would load bytes 2 to 5, so its last frame goes to the loop
            // below.
            const uint32_t whole = size_t(c) * b + 4 <= m_nFrameBytes ? n : (n > 0 ? n - 1 : 0);
            for (; i < whole; ++i, p += m_nFrameBytes) {
                uint32_t v;
                std::memcpy(&v, p, 4);
                // The signed cast makes the right shift carry the sign: 16-bit bytes FE FF become
                // 0xFFFE0000, and a shift of 16 gives -2.
                out[i] = static_cast<int32_t>(v << up) >> shift;
            }
        }
        for (; i < n; ++i, p += m_nFrameBytes) {
            uint32_t w;
            switch (b) {
            case 1:
                // Unsigned 8-bit audio is centred on 128: 0x80 becomes 0, 0xFF becomes 0x7F and
                // 0x00 becomes 0x80, the most negative value.
                w = u8 ? uint32_t(uint8_t(p[0] - 128)) << 24 : uint32_t(p[0]) << 24;
                break;
            case 2:
                w = be ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16)
                       : (uint32_t(p[1]) << 24) | (uint32_t(p[0]) << 16);
                break;
            default:
                w = be ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8)
                       : (uint32_t(p[2]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[0]) << 8);
                break;
            }
            out[i] = static_cast<int32_t>(w) >> shift;
        }
    }
    m_nSamplePos += n;
    zeroFrom(n);
    if (got != nullptr) *got = n;
    // The open found every frame of the count in the file; a frame missing now (the file was
    // cut while open, or the stream failed) is an error, never the end of the data. Only a seek
    // beyond the last frame leaves the stream at its end before the count.
    if (n < toRead && !m_bPastEnd) return err(PCM_READ);
    // The read that reaches the last frame already returns -1, even with samples delivered. With
    // 100 frames and blocks of 60, the first call returns 0 with 60 frames and the second -1 with
    // 40, so callers must use `got` before stopping.
    if (eod()) return -1;
    if (n < count) return std::feof(m_pFile) ? -1 : err(PCM_READ);
    return 0;
}

// The frame width comes from inChannels, not m_nChannels, so a mono call writes one sample per
// frame.
int32_t PCMIO::writeFrames(int32_t** buffers, uint32_t inChannels, uint32_t count, uint32_t* written,
                           uint32_t shift) {
    if (written != nullptr) *written = 0;
    const uint32_t b = m_nBits / 8;
    if (m_pFile == nullptr || b == 0 || inChannels == 0 || buffers == nullptr) return err(PCM_WRITE);
    for (uint32_t c = 0; c < inChannels; ++c)
        if (buffers[c] == nullptr) return err(PCM_WRITE);
    const uint32_t frameBytes = inChannels * b;
    if (!ensureBuffer(uint64_t(count) * frameBytes)) return err(PCM_ALLOC);
    shift = std::min<uint32_t>(shift, 31);
    const bool be = bigEndian();
    const bool u8 = unsigned8();
    for (uint32_t c = 0; c < inChannels; ++c) {
        const int32_t* in = buffers[c];
        uint8_t* p = m_pBuf + size_t(c) * b;
        for (uint32_t i = 0; i < count; ++i, p += frameBytes) {
            // Bits below the stored width are cut off, not rounded. With a shift of 16, 0x1234
            // becomes 0x12340000 and is stored in 16-bit little-endian as 34 12.
            const uint32_t w = static_cast<uint32_t>(in[i]) << shift;
            switch (b) {
            case 1:
                p[0] = u8 ? uint8_t((w >> 24) + 128) : uint8_t(w >> 24);
                break;
            case 2:
                if (be) {
                    p[0] = uint8_t(w >> 24);
                    p[1] = uint8_t(w >> 16);
                } else {
                    p[0] = uint8_t(w >> 16);
                    p[1] = uint8_t(w >> 24);
                }
                break;
            default:
                if (be) {
                    p[0] = uint8_t(w >> 24);
                    p[1] = uint8_t(w >> 16);
                    p[2] = uint8_t(w >> 8);
                } else {
                    p[0] = uint8_t(w >> 8);
                    p[1] = uint8_t(w >> 16);
                    p[2] = uint8_t(w >> 24);
                }
                break;
            }
        }
    }
    // Elements are whole frames, so `written` counts frames, not bytes or single samples.
    size_t n = count == 0 ? 0 : std::fwrite(m_pBuf, frameBytes, count, m_pFile);
    if (written != nullptr) *written = static_cast<uint32_t>(n);
    return n < count ? err(PCM_WRITE) : 0;
}

void PCMIO::getFileType(std::string path, FileType& type) {
    type = FT_NONE;
    // The last dot in the whole path counts: "take.1.wav" is FT_WAVE, while a path with no dot or
    // ending in one stays FT_NONE.
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot + 1 >= path.size()) return;
    std::string ext = path.substr(dot + 1);
    // toupper is undefined for negative values, so a char above 127 has to pass through unsigned
    // char.
    for (char& ch : ext)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (ext == "WAV" || ext == "WAVE")
        type = FT_WAVE;
    else if (ext == "AIF" || ext == "AIFF")
        type = FT_AIFF;
}
