#include "pcmfile/WaveIO.h"

#include <algorithm>
#include <cstring>

#include "pcmfile/internal/ByteOrder.h"
#include "pcmfile/ChunkWalk.h"

namespace {

// Sub-format of an extensible format chunk holding linear PCM, in file byte order.
constexpr uint8_t kSubFormatPcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Bytes of an extensible format chunk: the 16 plain bytes, then the extension size, valid bits,
// channel mask and the sub-format.
constexpr uint32_t kFmtExtensibleSize = 40;

using pcmfile::le16;
using pcmfile::le32;

void put16(uint8_t* p, uint32_t v) {
    pcmfile::putLE(p, v, 2);
}
void put32(uint8_t* p, uint32_t v) {
    pcmfile::putLE(p, v, 4);
}

} // namespace

WaveIO::WaveIO(int32_t errorBase) : PCMIO(errorBase) {}

WaveIO::~WaveIO() {
    if (m_bWriting && m_pFile != nullptr) SetLength();
    m_bWriting = false;
}

int32_t WaveIO::parseHeader() {
    int32_t rc = GetInfo();
    if (rc != 0) return rc;
    if (!supportedBits(m_nFmtBits)) {
        close();
        return PCM_BITDEPTH;
    }
    // Only linear PCM is read; A-law, mu-law, float or compressed samples taken as PCM would be
    // wrong audio.
    if (!isLinearPcm()) return PCM_HEADER_FORMAT;
    // Frames are read as channels x bytes per sample; any other alignment is not a file we can
    // read sample-exact.
    if (m_nFmtBlockAlign != uint32_t(m_nFmtChannels) * (m_nFmtBits / 8)) return PCM_HEADER_FORMAT;
    // A data size of 0 with bytes after the header is either a streaming writer's unfinished
    // size or an empty chunk followed by other chunks; the two cannot be told apart, and reading
    // to the end of the file would turn any later chunk into audio.
    if (m_nDataSize == 0 && m_nDataAvail > 0) return PCM_HEADER_FORMAT;
    // The same holds for the largest size the field can hold when the file goes on past it: a
    // data chunk of more than 4 GiB (its size saturated by the writer) and an exact 4 GiB chunk
    // followed by other chunks cannot be told apart, and reading only the first 4 GiB would encode
    // part of the programme as if it were all of it.
    if (m_nDataSize == 0xFFFFFFFFu && m_nDataAvail > 0xFFFFFFFFull) return PCM_HEADER_FORMAT;
    // A data size the file does not reach is a file that lost its end: encoding the part that is
    // there would pass off a cut programme as the whole one.
    if (m_nDataSize > m_nDataAvail && !isStreamingDataSize()) return PCM_READ;
    m_nChannels = m_nFmtChannels;
    m_nBits = m_nFmtBits;
    m_nFrameBytes = m_nFmtBlockAlign;
    // A streaming writer's size counts only the frames the file really holds.
    m_nSampleCnt = std::min<uint64_t>(m_nDataSize, m_nDataAvail) / m_nFmtBlockAlign;
    m_nSamplePos = 0;
    return 0;
}

bool WaveIO::isStreamingDataSize() const {
    if (m_nDataSize == kDataSizeUnknown) return true;
    return m_nDataSize == kDataSizeUnspecified - kDataSizeUnspecified % m_nFmtBlockAlign;
}

bool WaveIO::isLinearPcm() const {
    if (m_nFmtTag == kTagPcm) return true;
    return m_nFmtTag == kTagExtensible && m_bExtSubFormatRead &&
           std::memcmp(m_extSubFormat, kSubFormatPcm, sizeof kSubFormatPcm) == 0;
}

int32_t WaveIO::GetInfo() {
    m_bBext = false;
    m_bExtSubFormatRead = false;
    m_nDataSize = 0;
    m_nDataAvail = 0;
    m_nSampleCnt = 0;
    m_nFmtTag = m_nFmtChannels = m_nFmtBlockAlign = m_nFmtBits = 0;
    m_nFmtSampleRate = m_nFmtByteRate = 0;

    pcmfile::ChunkHeader riff;
    if (!pcmfile::readFormHeader(m_pFile, pcmfile::ByteOrder::kLittle, riff, m_riffType))
        return PCM_HEADER_ID;
    std::memcpy(m_riffId, riff.id, 4);
    m_nRiffSize = riff.size;
    if (!riff.is("RIFF") || std::memcmp(m_riffType, "WAVE", 4) != 0) return PCM_HEADER_ID;

    bool seenBext = false, seenFmt = false, seenData = false;
    for (;;) {
        pcmfile::ChunkHeader chunk;
        if (!pcmfile::readChunkHeader(m_pFile, pcmfile::ByteOrder::kLittle, chunk)) break; // end
        std::memcpy(m_chunkId, chunk.id, 4);
        m_nChunkSize = chunk.size;
        bool skipped;
        if (std::memcmp(m_chunkId, "bext", 4) == 0) {
            if (m_nChunkSize < kBextFixedSize) return PCM_HEADER_FORMAT;
            uint8_t b[kBextFixedSize];
            if (std::fread(b, 1, kBextFixedSize, m_pFile) != kBextFixedSize) return PCM_HEADER_FORMAT;
            std::memcpy(m_bext.Description, b, 256);
            std::memcpy(m_bext.Originator, b + 256, 32);
            std::memcpy(m_bext.OriginatorReference, b + 288, 32);
            std::memcpy(m_bext.OriginationDate, b + 320, 10);
            std::memcpy(m_bext.OriginationTime, b + 330, 8);
            m_bext.TimeReferenceLow = le32(b + 338);
            m_bext.TimeReferenceHigh = le32(b + 342);
            m_bext.Version = le16(b + 346);
            std::memcpy(m_bext.UMID, b + 348, 64);
            std::memcpy(m_bext.Reserved, b + 412, 190);
            m_bBext = true;
            seenBext = true;
            skipped = skipChunkBody(uint64_t(m_nChunkSize) - kBextFixedSize);
        } else if (std::memcmp(m_chunkId, "fmt ", 4) == 0) {
            if (m_nChunkSize < kFmtFieldBytes) return PCM_HEADER_FORMAT;
            uint8_t f[kFmtFieldBytes];
            if (std::fread(f, 1, kFmtFieldBytes, m_pFile) != kFmtFieldBytes) return PCM_HEADER_FORMAT;
            const FormatFields fields = decodeFormatFields(f);
            m_nFmtTag = fields.tag;
            m_nFmtChannels = fields.channels;
            m_nFmtSampleRate = fields.sampleRate;
            m_nFmtByteRate = fields.byteRate;
            m_nFmtBlockAlign = fields.blockAlign;
            m_nFmtBits = fields.bits;
            if (m_nFmtChannels == 0 || m_nFmtBlockAlign == 0) return PCM_HEADER_FORMAT;
            seenFmt = true;
            uint32_t used = 16;
            m_bExtSubFormatRead = false;
            if (m_nFmtTag == kTagExtensible && m_nChunkSize >= kFmtExtensibleSize) {
                uint8_t x[kFmtExtensibleSize - 16];
                if (std::fread(x, 1, sizeof x, m_pFile) != sizeof x) return PCM_HEADER_FORMAT;
                std::memcpy(m_extSubFormat, x + 8, sizeof m_extSubFormat);
                m_bExtSubFormatRead = true;
                used = kFmtExtensibleSize;
            }
            skipped = skipChunkBody(uint64_t(m_nChunkSize) - used);
        } else if (std::memcmp(m_chunkId, "data", 4) == 0) {
            // The frame count needs the block alignment of a format chunk read before.
            if (!seenFmt) return PCM_HEADER_FORMAT;
            m_nDataSize = m_nChunkSize;
            m_nDataPos = ftello(m_pFile);
            if (m_nDataPos < 0) return PCM_GET_POS;
            seenData = true;
            skipped = skipChunkBody(m_nChunkSize);
        } else {
            skipped = skipChunkBody(m_nChunkSize);
        }
        if (!skipped) break; // cannot move past the chunk: nothing more to walk
        if (seenBext && seenFmt && seenData) break;
    }
    if (!seenFmt || !seenData) return PCM_HEADER_FORMAT;
    return bytesToEnd(m_nDataPos, m_nDataAvail);
}

int32_t WaveIO::getBroadcastExt(BROADCAST_EXTENSION& ext) {
    if (!m_bBext) return m_nErrBase + PCM_NO_SSM;
    ext = m_bext;
    return 0;
}

int32_t WaveIO::getSSM(uint64_t& ssm) {
    if (!m_bBext) return m_nErrBase + PCM_NO_SSM;
    ssm = (uint64_t(m_bext.TimeReferenceHigh) << 32) | m_bext.TimeReferenceLow;
    return 0;
}

int32_t WaveIO::setParameters(uint32_t channels, uint32_t bits, uint32_t rate) {
    if (!supportedBits(bits) || channels == 0 || channels > 0xFFFF) {
        m_nLastResult = PCM_BITDEPTH;
        return PCM_BITDEPTH;
    }
    uint8_t h[kHeaderSize];
    bufWriteHeader(h, static_cast<unsigned short>(channels), static_cast<unsigned short>(bits), rate, 0);
    m_nFmtTag = kTagPcm;
    m_nFmtChannels = static_cast<uint16_t>(channels);
    m_nFmtSampleRate = rate;
    m_nFmtBlockAlign = static_cast<uint16_t>(channels * (bits / 8));
    m_nFmtByteRate = rate * m_nFmtBlockAlign;
    m_nFmtBits = static_cast<uint16_t>(bits);
    m_nChannels = channels;
    m_nBits = bits;
    m_nFrameBytes = m_nFmtBlockAlign;
    if (std::fwrite(h, 1, kHeaderSize, m_pFile) != kHeaderSize) return PCM_WRITE;
    return 0;
}

int32_t WaveIO::SetLength() {
    if (m_pFile == nullptr) return err(PCM_WRITE);
    uint64_t L = 0;
    const int32_t rc = padToEvenLength(kHeaderSize, L);
    if (rc != 0) return err(rc);
    const uint64_t dataSize = L - kHeaderSize;
    const uint64_t riffSize = L + (L & 1) - 8;
    uint8_t b[4];
    put32(b, clamp32(riffSize));
    if (fseeko(m_pFile, 4, SEEK_SET) != 0 || std::fwrite(b, 1, 4, m_pFile) != 4) return err(PCM_WRITE);
    put32(b, clamp32(dataSize));
    if (fseeko(m_pFile, 40, SEEK_SET) != 0 || std::fwrite(b, 1, 4, m_pFile) != 4) return err(PCM_WRITE);
    std::fflush(m_pFile);
    return 0;
}

int32_t WaveIO::close() {
    if (m_pFile != nullptr) {
        if (m_bWriting) {
            m_bWriting = false;
            SetLength();
        }
        closeStream();
    }
    m_nSampleCnt = 0;
    m_nSamplePos = 0;
    return 0;
}

WaveIO::FormatFields WaveIO::decodeFormatFields(const uint8_t* p) {
    return FormatFields{le16(p), le16(p + 2), le32(p + 4), le32(p + 8), le16(p + 12), le16(p + 14)};
}

int32_t WaveIO::bufWriteHeader(unsigned char* buf, unsigned short channels, unsigned short bits,
                               unsigned int rate, unsigned int dataSize) {
    if (bits > 24) return PCM_BITDEPTH;
    packHeader(buf, channels, bits, bits / 8u, rate, dataSize);
    return 0;
}

void WaveIO::packHeader(uint8_t* buf, uint32_t channels, uint32_t bits, uint32_t bytesPerSample,
                        uint32_t rate, uint32_t dataSize) {
    const uint32_t blockAlign = channels * bytesPerSample;
    std::memcpy(buf, "RIFF", 4);
    put32(buf + 4, dataSize + 36);
    std::memcpy(buf + 8, "WAVE", 4);
    std::memcpy(buf + 12, "fmt ", 4);
    put32(buf + 16, 16);
    put16(buf + 20, 1);
    put16(buf + 22, channels);
    put32(buf + 24, rate);
    put32(buf + 28, rate * blockAlign);
    put16(buf + 32, blockAlign);
    put16(buf + 34, bits);
    std::memcpy(buf + 36, "data", 4);
    put32(buf + 40, dataSize);
}
