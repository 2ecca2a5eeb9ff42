/*
 * Writes a text log of the moments at which blocks were marked as saturated. initialize() opens
 * the log and writes the heading, each block call advances a block count from which times are
 * worked out, and a null block finishes and closes the file. The path outlives that close, so
 * deleteFile() still works until uninitialize() clears it.
 */
#include "graph/KtlDownmixSatFile.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

const char* const kHeading = "\nDOWNMIX SATURATION CHECK (NO ENCODING GENERATED)\n"
                             "----------------------------------------------------\n";
const char* const kNoSaturation = "No saturation was encountered within the analyzed downmixes.\n";

} // namespace

KtlDownmixSatFile::KtlDownmixSatFile() : KtlBasicModule(KTL_ERRBASE_DMIXSATFILE) {
    setIdentity(KTL_MODULE_DMIXSATFILE, "KTL Downmix Saturation File Module");
    KtlDownmixSatFile::uninitialize();
}

KtlDownmixSatFile::~KtlDownmixSatFile() {
    KtlDownmixSatFile::uninitialize();
}

int32_t KtlDownmixSatFile::uninitialize() {
    if (m_pFile != nullptr) {
        std::fclose(m_pFile);
        m_pFile = nullptr;
    }
    m_sPath.clear();
    m_nBlockLength = 0;
    m_nSampleRate = 0;
    m_nBlocksSeen = 0;
    m_nSaturatedBlocks = 0;
    // Differs from second 0, so saturation in the first second of the encode is reported.
    m_nLastSecond = UINT64_MAX;
    m_szLine[0] = '\0';
    if (m_nState == STATE_INITIALIZED) KtlModule::uninitialize();
    return 0;
}

int32_t KtlDownmixSatFile::initialize(KtlModuleData* initData) {
    if (m_nState != STATE_OPEN) return ERR_STATE;
    auto* init = dynamic_cast<KtlDownmixSatFileInit*>(initData);
    // Report times are divided by the sample rate: a rate of 0 makes the record invalid.
    if (init == nullptr || init->sampleRate == 0) return ERR_INIT_OBJECT;

    m_sPath = init->outputBase + kReportSuffix;
    // Appended to, created when missing; only a regular file is written.
    m_pFile = openRegularFile(m_sPath, O_WRONLY | O_APPEND | O_CREAT, "a");
    if (m_pFile == nullptr) {
        uninitialize();
        return ERR_OPEN;
    }
    m_nBlockLength = init->blockLength;
    m_nSampleRate = init->sampleRate;
    if (!write(kHeading)) {
        uninitialize();
        return ERR_WRITE;
    }
    return KtlModule::initialize(initData);
}

bool KtlDownmixSatFile::write(const char* text) {
    return m_pFile != nullptr && std::fputs(text, m_pFile) != EOF && !std::ferror(m_pFile);
}

// For example, 176448000 samples at 48000 Hz are 3676 seconds: 1 hour leaves 76, 1 minute leaves
// 16, and the line ends in 01:01:16.000.
std::string KtlDownmixSatFile::formatLine(uint64_t samples, uint32_t sampleRate) {
    // The start time in seconds, split in single precision as the report has always shown it.
    const float t = sampleRate == 0 ? 0.0f : float(samples) / float(sampleRate);
    const unsigned hours = unsigned(t / 3600.0f);
    const float r = t - float(hours) * 3600.0f;
    const unsigned minutes = unsigned(r / 60.0f);
    const float seconds = r - float(minutes) * 60.0f;
    char line[128];
    std::snprintf(line, sizeof line, "Down-mix saturation at %02u:%02u:%06.3f", hours, minutes,
                  double(seconds));
    return line;
}

void* KtlDownmixSatFile::operator()(void* in) {
    auto* block = static_cast<KtlAudioData*>(in);
    if (block == nullptr) {
        if (m_pFile != nullptr) {
            bool ok = m_nSaturatedBlocks != 0 || write(kNoSaturation);
            // The call stands before "&& ok" so that it runs even after a failed write; the close
            // below is built the same way, and the stream is released in either case.
            ok = std::fflush(m_pFile) == 0 && ok;
            // A report whose last bytes could not be stored is not a successful check.
            ok = std::fclose(m_pFile) == 0 && ok;
            // Cleared before the throw, so that neither a second null block nor uninitialize()
            // closes the stream again.
            m_pFile = nullptr;
            if (!ok) throw KtlError(ERR_WRITE);
        }
        return nullptr;
    }
    if (block->metadata == nullptr) throw KtlError(ERR_METADATA);

    if (block->metadata->dmixSaturation != 0) {
        // The count does not yet include this block, so the product is its first sample. With
        // 1024-sample blocks at 48000 Hz, block 46 starts at 47104, in second 0, and block 47 at
        // 48128, in second 1.
        const uint64_t samples = m_nBlocksSeen * m_nBlockLength;
        const uint64_t second = samples / m_nSampleRate;
        if (second != m_nLastSecond) {
            std::snprintf(m_szLine, sizeof m_szLine, "%s", formatLine(samples, m_nSampleRate).c_str());
            if (m_pFile == nullptr || std::fprintf(m_pFile, "%s\n", m_szLine) <= 0 || std::ferror(m_pFile))
                throw KtlError(ERR_WRITE);
            // Set only after the line was accepted; further marked blocks in this second add no
            // line but still count as saturated.
            m_nLastSecond = second;
        }
        ++m_nSaturatedBlocks;
    }
    // Unmarked blocks count too, since the times depend on every block that has passed.
    ++m_nBlocksSeen;
    return block;
}

// With no path, as before initialize() or after uninitialize(), this returns ERR_DELETE.
int32_t KtlDownmixSatFile::deleteFile() {
    return closeAndDeleteFile(m_pFile, m_sPath) ? 0 : ERR_DELETE;
}
