#include "pcmfile/AiffIO.h"

#include <algorithm>
#include <cstring>

#include "pcmfile/internal/ByteOrder.h"
#include "pcmfile/ChunkWalk.h"

namespace {

using pcmfile::be16;
using pcmfile::be32;

void put16(uint8_t* p, uint32_t v) {
    pcmfile::putBE(p, v, 2);
}
void put32(uint8_t* p, uint32_t v) {
    pcmfile::putBE(p, v, 4);
}

} // namespace

const AiffIO::RateEntry AiffIO::sampleRateTbl[10] = {
    {11025, {0x40, 0x0C, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
    {12000, {0x40, 0x0C, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
    {22050, {0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
    {24000, {0x40, 0x0D, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
    {44100, {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
    {48000, {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
    {88200, {0x40, 0x0F, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
    {96000, {0x40, 0x0F, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
    {176400, {0x40, 0x10, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
    {192000, {0x40, 0x10, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
};

AiffIO::AiffIO(int32_t errorBase) : PCMIO(errorBase) {}

AiffIO::~AiffIO() {
    // Complete the lengths of a file that was written but not closed.
    if (m_bWriting && m_pFile != nullptr) writeLength();
    m_bWriting = false;
}

int AiffIO::extendedCmp(const unsigned char* a, const unsigned char* b, unsigned int length) {
    return std::memcmp(a, b, length) == 0 ? 0 : 1;
}

int32_t AiffIO::extended2unsigned(const unsigned char* ext, uint32_t* rate) {
    for (const auto& e : sampleRateTbl) {
        if (extendedCmp(ext, e.ext, 10) == 0) {
            *rate = e.rate;
            return 0;
        }
    }
    return PCM_SAMPLERATE;
}

int32_t AiffIO::unsigned2extended(uint32_t rate, unsigned char (*ext)[10]) {
    for (const auto& e : sampleRateTbl) {
        if (e.rate == rate) {
            std::memcpy(*ext, e.ext, 10);
            return 0;
        }
    }
    return PCM_SAMPLERATE;
}

int32_t AiffIO::parseHeader() {
    int32_t rc = readHeader();
    if (rc == 0) rc = dataAlign();
    if (rc != 0) return rc;
    if (!supportedBits(m_nCommBits)) {
        close();
        return PCM_BITDEPTH;
    }
    m_nChannels = m_nCommChannels;
    m_nBits = m_nCommBits;
    m_nFrameBytes = uint32_t(m_nCommChannels) * (m_nCommBits / 8);
    rc = checkDeclaredSizes();
    if (rc != 0) return rc;
    // The "COMM" frame count decides; a streaming writer's placeholder count stands for the
    // frames the file really holds.
    m_nSampleCnt = std::min<uint64_t>(m_nCommFrames, m_nDataAvail / m_nFrameBytes);
    m_nSamplePos = 0;
    return 0;
}

bool AiffIO::isStreamingFrameCount() const {
    return m_nCommFrames == kStreamingSampleBytes / m_nFrameBytes;
}

bool AiffIO::ssndSizeKnown() const {
    // 0 and 8 (no samples) are what streaming writers leave; a size with the top bit set is
    // negative in this format and no size at all.
    return m_nSsndSize != 0 && m_nSsndSize != 8 && (m_nSsndSize & 0x80000000u) == 0;
}

int32_t AiffIO::checkDeclaredSizes() const {
    if (isStreamingFrameCount()) return 0;
    // Sample bytes the "COMM" count declares; a file that ends before them lost its end.
    const uint64_t declared = uint64_t(m_nCommFrames) * m_nFrameBytes;
    if (declared > m_nDataAvail) return PCM_READ;
    if (!ssndSizeKnown()) return 0;
    // The "SSND" size counts the offset and block-size fields and the offset's bytes before the
    // samples. The chunk must fit in the file and hold every frame the count declares (else the
    // bytes after it would be read as samples).
    const uint64_t before = 8 + uint64_t(m_nSsndOffset);
    if (m_nSsndSize < before) return PCM_READ;
    const uint64_t chunkSamples = m_nSsndSize - before;
    if (chunkSamples > m_nDataAvail || declared > chunkSamples) return PCM_READ;
    return 0;
}

int32_t AiffIO::readFormChunkHdr() {
    pcmfile::ChunkHeader form;
    if (!pcmfile::readFormHeader(m_pFile, pcmfile::ByteOrder::kBig, form, m_formType)) return PCM_READ;
    std::memcpy(m_formId, form.id, 4);
    m_nFormSize = form.size;
    if (!form.is("FORM") || std::memcmp(m_formType, "AIFF", 4) != 0) return PCM_HEADER_ID;
    return 0;
}

int32_t AiffIO::findChunk(const char* id) {
    for (;;) {
        pcmfile::ChunkHeader chunk;
        if (!pcmfile::readChunkHeader(m_pFile, pcmfile::ByteOrder::kBig, chunk)) return PCM_READ;
        std::memcpy(m_chunkId, chunk.id, 4);
        m_nChunkSize = chunk.size;
        // The size of the chunk searched for is its reader's business ("SSND" does not use it).
        if (chunk.is(id)) return 0;
        // Sizes are signed 32-bit in this format; a negative one cannot be skipped. The format
        // query takes the size as unsigned, as it is stored.
        if ((m_nChunkSize & 0x80000000u) && !m_bFormatOnly) return PCM_READ;
        if (!skipChunkBody(m_nChunkSize)) return PCM_SEEK;
    }
}

int32_t AiffIO::readCommonChunk() {
    int32_t rc = findChunk("COMM");
    if (rc != 0) return rc;
    if (m_nChunkSize < 18) return PCM_READ;
    uint8_t c[18];
    if (std::fread(c, 1, 18, m_pFile) != 18) return PCM_READ;
    m_nCommChannels = be16(c);
    m_nCommFrames = be32(c + 2);
    m_nCommBits = be16(c + 6);
    std::memcpy(m_commRate, c + 8, 10);
    // No frame size without a channel; the format query reports the count as stored.
    if (m_nCommChannels == 0 && !m_bFormatOnly) return PCM_READ;
    return extended2unsigned(m_commRate, &m_nSampleRate);
}

int32_t AiffIO::readSoundDataChunk() {
    int32_t rc = findChunk("SSND");
    if (rc != 0) return rc;
    // The chunk size is not consulted: streaming writers leave a placeholder (0 or 8) with every
    // sample present. The samples end where the file ends or at the "COMM" frame count.
    m_nSsndSize = m_nChunkSize;
    uint8_t s[8];
    if (std::fread(s, 1, 8, m_pFile) != 8) return PCM_READ;
    m_nSsndOffset = be32(s);
    m_nSsndBlockSize = be32(s + 4);
    return 0;
}

int32_t AiffIO::readHeader() {
    m_nCommChannels = 0;
    m_nCommFrames = 0;
    m_nCommBits = 0;
    m_nSampleRate = 0;
    m_nSampleCnt = 0;
    m_nDataAvail = 0;
    int32_t rc = readFormChunkHdr();
    if (rc != 0) return rc;
    m_nFormBodyPos = ftello(m_pFile);
    if (m_nFormBodyPos < 0) return PCM_GET_POS;
    rc = readCommonChunk();
    if (rc != 0) return rc;
    // Chunks before "COMM" are searched for "SSND" too.
    if (fseeko(m_pFile, m_nFormBodyPos, SEEK_SET) != 0) return PCM_SET_POS;
    return readSoundDataChunk();
}

int32_t AiffIO::openReadHeader(std::string path) {
    if (m_pFile != nullptr) close();
    m_nSamplePos = 0;
    m_pFile = std::fopen(path.c_str(), "rb");
    if (m_pFile == nullptr) return PCM_OPEN_READ;
    m_bFormatOnly = true;
    const int32_t rc = readHeader();
    m_bFormatOnly = false;
    return rc;
}

int32_t AiffIO::dataAlign() {
    const off_t fields = ftello(m_pFile); // just after the offset and block-size fields
    if (fields < 0) return PCM_GET_POS;
    uint64_t rest = 0;
    int32_t rc = bytesToEnd(fields, rest);
    if (rc != 0) return rc;
    // An offset past the end of the file leaves no first sample frame to point at.
    if (m_nSsndOffset > rest) return PCM_READ;
    if (m_nSsndOffset != 0) {
        std::fflush(m_pFile);
        if (fseeko(m_pFile, static_cast<off_t>(m_nSsndOffset), SEEK_CUR) != 0) return PCM_SEEK;
    }
    m_nDataPos = fields + static_cast<off_t>(m_nSsndOffset);
    m_nDataAvail = rest - m_nSsndOffset;
    return 0;
}

int32_t AiffIO::getSSM(uint64_t&) {
    return m_nErrBase + PCM_NO_SSM;
}

int32_t AiffIO::setParameters(uint32_t channels, uint32_t bits, uint32_t rate) {
    // 0 channels would leave no frame size to count the frames by at close.
    if (!supportedBits(bits) || channels == 0 || channels > 0xFFFF) return PCM_BITDEPTH;
    unsigned char ext[10];
    if (unsigned2extended(rate, &ext) != 0) return PCM_SAMPLERATE;
    m_nCommChannels = static_cast<uint16_t>(channels);
    m_nCommFrames = 0;
    m_nCommBits = static_cast<uint16_t>(bits);
    std::memcpy(m_commRate, ext, 10);
    m_nSampleRate = rate;
    m_nChannels = channels;
    m_nBits = bits;
    m_nFrameBytes = channels * (bits / 8);
    if (writeFormChunkHdr(0) != 0 || writeCommonChunk(0) != 0 || writeSoundDataChunk(0) != 0)
        return PCM_WRITE;
    return 0;
}

int32_t AiffIO::writeFormChunkHdr(uint32_t size) {
    uint8_t h[12];
    std::memcpy(h, "FORM", 4);
    put32(h + 4, size);
    std::memcpy(h + 8, "AIFF", 4);
    return std::fwrite(h, 1, 12, m_pFile) == 12 ? 0 : PCM_WRITE;
}

int32_t AiffIO::writeCommonChunk(uint32_t frames) {
    uint8_t c[26];
    std::memcpy(c, "COMM", 4);
    put32(c + 4, 18);
    put16(c + 8, m_nCommChannels);
    put32(c + 10, frames);
    put16(c + 14, m_nCommBits);
    std::memcpy(c + 16, m_commRate, 10);
    return std::fwrite(c, 1, 26, m_pFile) == 26 ? 0 : PCM_WRITE;
}

int32_t AiffIO::writeSoundDataChunk(uint32_t bytes) {
    uint8_t s[16];
    std::memcpy(s, "SSND", 4);
    put32(s + 4, bytes + 8);
    put32(s + 8, 0);
    put32(s + 12, 0);
    return std::fwrite(s, 1, 16, m_pFile) == 16 ? 0 : PCM_WRITE;
}

int32_t AiffIO::writeLength() {
    uint64_t L = 0;
    const int32_t rc = padToEvenLength(kHeaderSize, L);
    if (rc != 0) return rc;
    const uint64_t formSize = L + (L & 1) - 8;
    const uint64_t sampleBytes = L - kHeaderSize;
    const uint64_t frames = m_nFrameBytes ? sampleBytes / m_nFrameBytes : 0;
    if (fseeko(m_pFile, 0, SEEK_SET) != 0) return PCM_SEEK;
    m_nCommFrames = clamp32(frames);
    if (writeFormChunkHdr(clamp32(formSize)) != 0 || writeCommonChunk(m_nCommFrames) != 0 ||
        writeSoundDataChunk(clamp32(sampleBytes + 8) - 8) != 0)
        return PCM_WRITE;
    std::fflush(m_pFile);
    return 0;
}

int32_t AiffIO::close() {
    if (m_pFile == nullptr) return 0;
    if (m_bWriting) {
        m_bWriting = false;
        writeLength();
    }
    int rc = std::fclose(m_pFile);
    m_pFile = nullptr;
    m_nSamplePos = 0;
    return rc == 0 ? 0 : -1;
}
