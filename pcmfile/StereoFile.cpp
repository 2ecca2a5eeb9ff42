#include "pcmfile/StereoFile.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <unistd.h>

#include "pcmfile/PcmReport.h"
#include "pcmfile/WaveIO.h"

namespace {

static_assert(CStereo::kWavHeaderBytes == WaveIO::kHeaderSize, "one WAV header size");

void PutLE(unsigned char* p, uint32_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void PutBE(unsigned char* p, unsigned long long v, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
}

void PrintWriteFail() {
    pcmreport::Say("ERROR: write fail in CSTereo.");
}

} // namespace

CStereo::CStereo() = default;

CStereo::~CStereo() {
    PadOddWavFile();
    CloseFile();
}

void CStereo::PadOddWavFile() {
    // A RIFF chunk is padded to an even length; the data size itself stays odd.
    if (m_pFile == nullptr || !m_bWavOpen || (m_nDataLength & 1u) == 0) return;
    if (!WriteLE32At(4, 37u + m_nDataLength) || !WriteLE32At(40, m_nDataLength)) return;
    if (fseeko(m_pFile, 0, SEEK_END) != 0) return;
    const unsigned char zero = 0;
    (void)WriteBytes(&zero, 1);
}

bool CStereo::OpenFile(const char* path, int sampleRate, int channels, int bits) {
    CloseFile();
    m_pFile = (path != nullptr) ? std::fopen(path, "w+b") : nullptr;
    if (m_pFile == nullptr) {
        pcmreport::Say("CStereo::OpenFile: Can not open file " + std::string(path != nullptr ? path : "") +
                       ".\n");
        return false;
    }
    UseFileBuffer();
    m_strPath = path;
    const uint32_t bytesPerSample = (static_cast<uint32_t>(std::max(bits, 0)) + 7u) / 8u;
    const uint32_t ch = static_cast<uint32_t>(std::max(channels, 0));
    // The one PCM WAV header of the library, with a width that need not be whole bytes.
    unsigned char h[kWavHeaderBytes];
    WaveIO::packHeader(h, ch, static_cast<uint32_t>(bits), bytesPerSample, static_cast<uint32_t>(sampleRate),
                       0);
    if (!WriteBytes(h, sizeof h)) {
        CloseFile();
        return false;
    }
    std::memcpy(m_WavHeader, h, sizeof h);
    m_nSampleRate = sampleRate;
    m_nBitsPerSample = bits;
    m_nDataLength = 0;
    m_bHeaderWritten = true;
    m_bWavOpen = true;
    return true;
}

bool CStereo::OpenFile(const char* path, int sampleRate, int bits) {
    return OpenFile(path, sampleRate, 2, bits);
}

bool CStereo::OpenFileMot(const char* path) {
    CloseFile();
    m_pFile = (path != nullptr) ? std::fopen(path, "w+b") : nullptr;
    if (m_pFile == nullptr) {
        pcmreport::Say("CStereo::OpenFileMot: Can not open file " + std::string(path != nullptr ? path : "") +
                       ".\n");
        return false;
    }
    UseFileBuffer();
    m_strPath = path;
    m_nDataLength = 0;
    return true;
}

void CStereo::CloseFile() {
    if (m_pFile != nullptr) std::fclose(m_pFile);
    m_pFile = nullptr;
    m_bWavOpen = false;
}

long long CStereo::Tell() const {
    return m_pFile != nullptr ? static_cast<long long>(ftello(m_pFile)) : -1;
}

bool CStereo::SeekTo(long long pos) {
    return m_pFile != nullptr && pos >= 0 && fseeko(m_pFile, static_cast<off_t>(pos), SEEK_SET) == 0;
}

void CStereo::UseFileBuffer() {
    // Every write is flushed at once; a stream buffer that holds a whole interleave piece makes
    // that flush the write's only system call (the default buffer splits a piece in two).
    m_FileBuffer.resize(kFileBufferBytes);
    std::setvbuf(m_pFile, m_FileBuffer.data(), _IOFBF, m_FileBuffer.size());
}

bool CStereo::WriteBytes(const unsigned char* bytes, size_t n) {
    if (n == 0) return true;
    // Flush at once so that a full device shows here, not at close.
    if (std::fwrite(bytes, 1, n, m_pFile) != n || std::fflush(m_pFile) != 0) {
        PrintWriteFail();
        return false;
    }
    return true;
}

bool CStereo::WriteLE32At(long long offset, uint32_t v) {
    unsigned char b[4];
    PutLE(b, v, 4);
    if (fseeko(m_pFile, static_cast<off_t>(offset), SEEK_SET) != 0) {
        PrintWriteFail();
        return false;
    }
    return WriteBytes(b, 4);
}

bool CStereo::UpdateWavSizes() {
    // Header bytes 4 to 43 (the RIFF size, the format as opened and the data size) in one
    // positioned write: the stream's position stays at the end for the next data, and its buffer
    // is empty after every WriteBytes, so the two never disagree.
    PutLE(m_WavHeader + 4, 36u + m_nDataLength, 4);
    PutLE(m_WavHeader + 40, m_nDataLength, 4);
    const size_t n = kWavHeaderBytes - 4;
    if (pwrite(fileno(m_pFile), m_WavHeader + 4, n, 4) != static_cast<ssize_t>(n)) {
        PrintWriteFail();
        return false;
    }
    return true;
}

bool CStereo::WavRoomFor(uint64_t n) const {
    if (!m_bWavOpen || uint64_t(m_nDataLength) + n <= m_nMaxWavData) return true;
    pcmreport::Say("ERROR: WAV file " + m_strPath +
                   " would pass the 4 GiB its size fields can hold; write refused.\n");
    return false;
}

bool CStereo::PcmBookkeeping(int n) {
    m_nLastWriteLen = n;
    m_bWritten = true;
    m_nDataLength += static_cast<uint32_t>(n);
    // Only a WAV file has sizes to keep current; a raw file gets no header fields.
    return m_bWavOpen ? UpdateWavSizes() : true;
}

bool CStereo::WriteFile(int n, const int* left, const int* right, int bits) {
    if (m_pFile == nullptr || n < 0 || (bits != 8 && bits != 16 && bits != 24 && bits != 32)) return false;
    if (n > 0 && (left == nullptr || right == nullptr)) return false;
    const unsigned bps = static_cast<unsigned>(bits) / 8;
    const unsigned pairsPerPiece = kInterleaveBytes / (2 * bps);
    const long long total = static_cast<long long>(n) * 2 * bps;
    if (total > 0x7FFFFFFFLL || !WavRoomFor(uint64_t(total))) return false;
    // The interleave area holds a piece at a time; a long call is written piece by piece. It is
    // made at the first write: most of a decoder's writers never write PCM.
    if (n > 0 && m_Interleave.empty()) m_Interleave.resize(kInterleaveBytes);
    for (int done = 0; done < n;) {
        const int count = std::min<int>(n - done, static_cast<int>(pairsPerPiece));
        unsigned char* out = m_Interleave.data();
        for (int i = 0; i < count; ++i) {
            PutLE(out, static_cast<uint32_t>(left[done + i]), bps);
            PutLE(out + bps, static_cast<uint32_t>(right[done + i]), bps);
            out += 2 * bps;
        }
        if (!WriteBytes(m_Interleave.data(), static_cast<size_t>(count) * 2 * bps)) return false;
        done += count;
    }
    return PcmBookkeeping(static_cast<int>(total));
}

bool CStereo::WriteFile(int n, const unsigned char* bytes) {
    if (m_pFile == nullptr || n < 0 || (n > 0 && bytes == nullptr) || !WavRoomFor(uint64_t(n))) return false;
    if (!WriteBytes(bytes, static_cast<size_t>(n))) return false;
    return PcmBookkeeping(n);
}

bool CStereo::WriteEmptyFrame() {
    if (m_pFile == nullptr || m_nLastWriteLen <= 0) return false;
    const std::vector<unsigned char> zeros(static_cast<size_t>(m_nLastWriteLen), 0);
    if (!WriteFile(m_nLastWriteLen, zeros.data())) return false;
    m_bWritten = true;
    return true;
}

bool CStereo::WriteFileRaw(int n, const unsigned char* bytes) {
    if (m_pFile == nullptr || n < 0 || (n > 0 && bytes == nullptr)) return false;
    return WriteBytes(bytes, static_cast<size_t>(n));
}

bool CStereo::WriteRawValue(unsigned long long v) {
    unsigned char b[8];
    PutBE(b, v, 8);
    return WriteFileRaw(8, b);
}

bool CStereo::WriteRawValue(unsigned int v) {
    unsigned char b[4];
    PutBE(b, v, 4);
    return WriteFileRaw(4, b);
}

bool CStereo::WriteRawValue(unsigned short v) {
    unsigned char b[2];
    PutBE(b, v, 2);
    return WriteFileRaw(2, b);
}

bool CStereo::WriteRawValue(unsigned char v) {
    return WriteFileRaw(1, &v);
}

bool CStereo::WriteLossLessHeader(unsigned long long totalSamples, unsigned int headerSize,
                                  unsigned int codecDelay) {
    unsigned char h[kLossLessHeaderBytes];
    std::memcpy(h, "CPTL HDR", 8);
    PutBE(h + 8, headerSize, 4);
    PutBE(h + 12, totalSamples, 8);
    PutBE(h + 20, codecDelay, 4);
    return WriteFileRaw(static_cast<int>(sizeof h), h);
}

void CStereo::SetChMask(unsigned mask) {
    m_nChType = kChTypeMask;
    m_nChMask = mask;
}

bool CStereo::GetChMask(unsigned& mask) const {
    if (m_nChType != kChTypeMask) return false;
    mask = m_nChMask;
    return true;
}

void CStereo::SetSpeakerCfg(int a, int b, int c) {
    m_nChType = kChTypeSpkCfg;
    m_nSpkrCfg[0] = a;
    m_nSpkrCfg[1] = b;
    m_nSpkrCfg[2] = c;
}

bool CStereo::GetSpeakerCfg(int& a, int& b, int& c) const {
    if (m_nChType != kChTypeSpkCfg) return false;
    a = m_nSpkrCfg[0];
    b = m_nSpkrCfg[1];
    c = m_nSpkrCfg[2];
    return true;
}

void CStereo::SetMixChIndex(unsigned value) {
    SetMixChIndex(0, value);
}

bool CStereo::GetMixChIndex(unsigned& value) const {
    return GetMixChIndex(0, value);
}

void CStereo::SetMixChIndex(unsigned index, unsigned value) {
    if (index > 1) return;
    m_nChType = kChTypeMixCh;
    m_nMixChIndex[index] = value;
}

bool CStereo::GetMixChIndex(unsigned index, unsigned& value) const {
    if (index > 1 || m_nChType != kChTypeMixCh) return false;
    value = m_nMixChIndex[index];
    return true;
}
