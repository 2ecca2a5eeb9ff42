// Sample format of WAV and AIFF files: the "fmt " chunk of a RIFF WAVE file, the COMM chunk of a
// FORM AIFF file that also has its SSND chunk. Every size read from a file is checked before it
// is used; chunk walks move forward by at least their 8-byte header, so they always end.
#include "jni/hostbridge/HostBridge.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

namespace {

uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t le32(const unsigned char* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }

bool readAll(FILE* f, unsigned char* p, size_t n) { return std::fread(p, 1, n, f) == n; }

// Skips a chunk body: its size rounded up to even (an odd chunk has a pad byte).
bool skipChunk(FILE* f, uint32_t size) {
    const uint64_t skip = uint64_t(size) + (size & 1u);
    return fseeko(f, static_cast<off_t>(skip), SEEK_CUR) == 0;
}

// AIFF sample rates as 80-bit IEEE extended values (big-endian), compared byte for byte.
struct AiffRate {
    uint32_t hz;
    unsigned char extended[10];
};
constexpr AiffRate kAiffRates[] = {
    {11025, {0x40, 0x0C, 0xAC, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {12000, {0x40, 0x0C, 0xBB, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {22050, {0x40, 0x0D, 0xAC, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {24000, {0x40, 0x0D, 0xBB, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {44100, {0x40, 0x0E, 0xAC, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {48000, {0x40, 0x0E, 0xBB, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {88200, {0x40, 0x0F, 0xAC, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {96000, {0x40, 0x0F, 0xBB, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {176400, {0x40, 0x10, 0xAC, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {192000, {0x40, 0x10, 0xBB, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
};

// ---- AIFF reader state (process-wide, reset at each readAifHeader) ----

struct AiffReader {
    FILE* file;
    off_t afterForm;        // position after the 12-byte FORM header
    uint16_t channels;      // COMM: channels
    uint32_t frames;        // COMM: sample frames
    uint16_t bitDepth;      // COMM: bits per sample
    unsigned char rate[10]; // COMM: 80-bit sample rate
};
AiffReader gAiff = {};

constexpr size_t kCommBytes = 18;  // channels, frames, bit depth, 80-bit rate

// Reads chunk headers from the current position until the chunk named id; leaves the file at
// its body and its size in *pSize.
int findAiffChunk(FILE* f, const char* id, uint32_t* pSize) {
    for (;;) {
        unsigned char header[8];
        if (!readAll(f, header, sizeof header)) return kAudioFileReadFailed;
        *pSize = be32(header + 4);
        if (std::memcmp(header, id, 4) == 0) return kAudioFileOk;
        if (!skipChunk(f, *pSize)) return kAudioFileSeekFailed;
    }
}

int readAiffFrom(AiffReader& r, AudioFormatInfo* pInfo) {
    unsigned char form[12];
    if (!readAll(r.file, form, sizeof form)) return kAudioFileReadFailed;
    if (std::memcmp(form, "FORM", 4) != 0 || std::memcmp(form + 8, "AIFF", 4) != 0) return kAudioFileNotAiff;
    r.afterForm = ftello(r.file);
    if (r.afterForm < 0) return kAudioFilePositionNotSaved;

    uint32_t size = 0;
    int result = findAiffChunk(r.file, "COMM", &size);
    if (result != kAudioFileOk) return result;
    unsigned char comm[kCommBytes];
    if (size < kCommBytes || !readAll(r.file, comm, sizeof comm)) return kAudioFileReadFailed;
    r.channels = be16(comm);
    r.frames = be32(comm + 2);
    r.bitDepth = be16(comm + 6);
    std::memcpy(r.rate, comm + 8, sizeof r.rate);
    const AiffRate* rate = nullptr;
    for (const AiffRate& candidate : kAiffRates)
        if (std::memcmp(candidate.extended, r.rate, sizeof r.rate) == 0) rate = &candidate;
    if (rate == nullptr) return kAudioFileSampleRate;

    if (fseeko(r.file, r.afterForm, SEEK_SET) != 0) return kAudioFilePositionNotRestored;
    result = findAiffChunk(r.file, "SSND", &size);
    if (result != kAudioFileOk) return result;
    unsigned char offsetAndBlock[8];
    if (!readAll(r.file, offsetAndBlock, sizeof offsetAndBlock)) return kAudioFileReadFailed;

    if (r.bitDepth != 8 && r.bitDepth != 16 && r.bitDepth != 24) return kAudioFileBitDepth;
    *pInfo = AudioFormatInfo{0, r.channels, rate->hz, 0, static_cast<uint16_t>(r.channels * r.bitDepth / 8), r.bitDepth};
    return kAudioFileOk;
}

// Closes a WAV file on every return.
class WavFile {
public:
    explicit WavFile(const char* pPath) : f_(std::fopen(pPath, "rb")) {}
    ~WavFile() {
        if (f_ != nullptr) std::fclose(f_);
    }
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;
    FILE* get() const { return f_; }

private:
    FILE* f_;
};

constexpr uint32_t kFmtBytes = 16;

}  // namespace

void aiffClose() {
    if (gAiff.file != nullptr) std::fclose(gAiff.file);
    gAiff.file = nullptr;
}

int readAifHeader(const char* pPath, AudioFormatInfo* pInfo) {
    aiffClose();
    gAiff = AiffReader{};
    gAiff.file = std::fopen(pPath, "rb");
    if (gAiff.file == nullptr) return kAudioFileNotOpened;
    const int result = readAiffFrom(gAiff, pInfo);
    aiffClose();
    return result;
}

namespace hostbridge {

int readWavFormat(const char* pPath, AudioFormatInfo* pInfo) {
    WavFile wav(pPath);
    FILE* f = wav.get();
    if (f == nullptr) return kAudioFileNotRecognised;
    unsigned char riff[12];
    if (!readAll(f, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        return kAudioFileNotOpened;
    for (;;) {
        unsigned char header[8];
        if (!readAll(f, header, sizeof header)) return kAudioFileReadFailed;
        const uint32_t size = le32(header + 4);
        if (std::memcmp(header, "fmt ", 4) != 0) {
            if (!skipChunk(f, size)) return kAudioFileSeekFailed;
            continue;
        }
        unsigned char fmt[kFmtBytes];
        if (size < kFmtBytes) return kAudioFileNotOpened;
        if (!readAll(f, fmt, sizeof fmt)) return kAudioFileReadFailed;
        *pInfo = AudioFormatInfo{le16(fmt), le16(fmt + 2), le32(fmt + 4), le32(fmt + 8), le16(fmt + 12), le16(fmt + 14)};
        return kAudioFileOk;
    }
}

int readAudioFileFormat(const char* pPath, AudioFormatInfo* pInfo) {
    const char* dot = std::strrchr(pPath, '.');
    if (dot == nullptr) return kAudioFileNotRecognised;
    const char* ext = dot + 1;
    if (std::strlen(ext) > 4) return kAudioFileNotRecognised;
    char upper[5] = {};
    for (int i = 0; ext[i] != 0; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(ext[i])));
    if (std::strcmp(upper, "WAV") == 0 || std::strcmp(upper, "WAVE") == 0) return readWavFormat(pPath, pInfo);
    if (std::strcmp(upper, "AIF") == 0 || std::strcmp(upper, "AIFF") == 0) return readAifHeader(pPath, pInfo);
    return kAudioFileNotRecognised;
}

}  // namespace hostbridge
