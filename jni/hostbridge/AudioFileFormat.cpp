// Sample format of WAV and AIFF files through the PCM-file library: the "fmt " chunk of a RIFF
// WAVE file (the library's chunk walk and field decoding), the COMM chunk of a FORM AIFF file
// that also has its SSND chunk (the AIFF reader's own header walk in its format-query form).
// The result codes are the library's raw codes where the two agree; the WAV walk keeps its own
// (1 not opened, 2 not a RIFF WAVE file or a "fmt " chunk under 16 bytes). Chunk walks move
// forward by at least their 8-byte header, so they always end.
#include "jni/hostbridge/internal/HostBridge.h"

#include <cstdio>
#include <cstring>

#include "pcmfile/AiffIO.h"
#include "pcmfile/ChunkWalk.h"
#include "pcmfile/PCMIO.h"
#include "pcmfile/WaveIO.h"

namespace {

// The AIFF reader's codes are the PCM-file library's raw codes.
constexpr bool sameCode(AudioFileResult ours, PCMIO::Code library) {
    return int(ours) == int(library);
}
static_assert(sameCode(kAudioFileNotOpened, PCMIO::PCM_OPEN_READ) &&
              sameCode(kAudioFileBitDepth, PCMIO::PCM_BITDEPTH) &&
              sameCode(kAudioFileSampleRate, PCMIO::PCM_SAMPLERATE) &&
              sameCode(kAudioFilePositionNotSaved, PCMIO::PCM_GET_POS) &&
              sameCode(kAudioFilePositionNotRestored, PCMIO::PCM_SET_POS) &&
              sameCode(kAudioFileNotAiff, PCMIO::PCM_HEADER_ID) &&
              sameCode(kAudioFileSeekFailed, PCMIO::PCM_SEEK) &&
              sameCode(kAudioFileReadFailed, PCMIO::PCM_READ));

// The process-wide AIFF reader: its file, the position after the FORM header and the COMM
// fields, reset at each readAifHeader.
AiffIO& aiffReader() {
    static AiffIO reader(0);
    return reader;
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

} // namespace

void aiffClose() {
    aiffReader().close();
}

int readAifHeader(const char* pPath, AudioFormatInfo* pInfo) {
    AiffIO& reader = aiffReader();
    reader.close();
    int result = reader.openReadHeader(pPath);
    if (result == kAudioFileOk) {
        const uint32_t bits = reader.getBitDepth();
        const uint32_t channels = reader.getChannelCnt();
        if (bits != 8 && bits != 16 && bits != 24)
            result = kAudioFileBitDepth;
        else
            *pInfo = AudioFormatInfo{0,
                                     static_cast<uint16_t>(channels),
                                     reader.getSampleRate(),
                                     0,
                                     static_cast<uint16_t>(channels * bits / 8),
                                     static_cast<uint16_t>(bits)};
    }
    reader.close();
    return result;
}

namespace hostbridge {

int readWavFormat(const char* pPath, AudioFormatInfo* pInfo) {
    WavFile wav(pPath);
    FILE* f = wav.get();
    if (f == nullptr) return kAudioFileNotRecognised;
    constexpr auto kLittle = pcmfile::ByteOrder::kLittle;
    pcmfile::ChunkHeader riff;
    char formType[4];
    if (!pcmfile::readFormHeader(f, kLittle, riff, formType) || !riff.is("RIFF") ||
        std::memcmp(formType, "WAVE", 4) != 0)
        return kAudioFileNotOpened;
    for (;;) {
        pcmfile::ChunkHeader chunk;
        if (!pcmfile::readChunkHeader(f, kLittle, chunk)) return kAudioFileReadFailed;
        if (!chunk.is("fmt ")) {
            if (!pcmfile::skipChunkBody(f, chunk.size)) return kAudioFileSeekFailed;
            continue;
        }
        unsigned char fmt[WaveIO::kFmtFieldBytes];
        if (chunk.size < sizeof fmt) return kAudioFileNotOpened;
        if (std::fread(fmt, 1, sizeof fmt, f) != sizeof fmt) return kAudioFileReadFailed;
        const WaveIO::FormatFields v = WaveIO::decodeFormatFields(fmt);
        *pInfo = AudioFormatInfo{v.tag, v.channels, v.sampleRate, v.byteRate, v.blockAlign, v.bits};
        return kAudioFileOk;
    }
}

int readAudioFileFormat(const char* pPath, AudioFormatInfo* pInfo) {
    PCMIO::FileType type = PCMIO::FT_NONE;
    PCMIO::getFileType(pPath, type);
    if (type == PCMIO::FT_WAVE) return readWavFormat(pPath, pInfo);
    if (type == PCMIO::FT_AIFF) return readAifHeader(pPath, pInfo);
    return kAudioFileNotRecognised;
}

} // namespace hostbridge
