// Seeking of the stream input by table: the navigation table or constant frame size of a
// container, and the seek table of a compact lossless stream.
#include <cmath>
#include <cstring>
#include <utility>

#include "decoder/frontend/StreamInput.h"

double CKTLDecLLInput::ContainerFrameDuration() const {
    const CKTLHDAudioPresMetaHdr* pres = m_pHDFile ? std::as_const(*m_pHDFile).GetAudioPresHdr(0) : nullptr;
    if (pres == nullptr || pres->nMaxSampleRate == 0) return 0.0;
    return double(pres->nSamplesPerFrame) / double(pres->nMaxSampleRate);
}

bool CKTLDecLLInput::HasNavTable() const {
    return m_pHDFile && m_pHDFile->GetMode(KTLHD_MODE_NAVI) && m_pHDFile->GetNavTable() != nullptr;
}

bool CKTLDecLLInput::HasSeekTable() const {
    if ((m_nStreamMode & KTLDEC_SMODE_COMPACT_LL) != 0) return m_pSeekTable != nullptr;
    return IsContainer() && HasNavTable();
}

bool CKTLDecLLInput::KTLIndexSeekTable(int mode, int value, long long& pos, int& frame) {
    if ((m_nStreamMode & KTLDEC_SMODE_COMPACT_LL) != 0) return KTLIndexSeekTableCPTL(mode, value, pos, frame);
    if (!IsContainer() || !m_pHDFile) return false;
    long long n = value;
    if (mode == 0) {
        const double d = ContainerFrameDuration();
        if (d <= 0.0) return false;
        n = static_cast<long long>(std::floor(double(value) / (1000.0 * d) + 0.5));
    }
    if (n < 0) n = 0;
    const CKTLHDAudioPresMetaHdr* pres = m_pHDFile->GetAudioPresHdr(0);
    const long long frames = pres != nullptr ? pres->nNumFrames : 0;
    // A frame after the last one is no position in the stream: refused, as is any frame but the
    // first when the container does not say how many frames it holds.
    if (n > 1 && n > frames) return false;
    CKTLHDMetaHdr* header = m_pHDFile->GetMetaHdr();
    if (header != nullptr && header->GetMetaDataMode(CKTLHDMetaHdr::kVBR)) {
        if (!HasNavTable()) return false;
        uint64_t at = 0;
        unsigned first = 0;
        const unsigned wanted = n > 0xFFFFFFFFLL ? 0xFFFFFFFFu : unsigned(n);
        if (!m_pHDFile->GetNavTable()->GetSeekPosByFrame(wanted, at, first)) return false;
        pos = static_cast<long long>(at);
        frame = static_cast<int>(first);
        return true;
    }
    // Constant frame size: every frame is the core payload plus the extension payload; the last
    // frame starts one frame's payload before the end of the stream data.
    if (n <= 1) {
        pos = m_nStreamDataStart;
        frame = 1;
        return true;
    }
    uint64_t payload = 0;
    if (header != nullptr && header->GetMetaDataMode(CKTLHDMetaHdr::kCoreSubStream) &&
        m_pHDFile->GetCoreSSHdr() != nullptr)
        payload += m_pHDFile->GetCoreSSHdr()->nFramePayload;
    if (header != nullptr && header->GetMetaDataMode(CKTLHDMetaHdr::kExtSubStream) &&
        m_pHDFile->GetExtSSHdr() != nullptr)
        payload += m_pHDFile->GetExtSSHdr()->nFramePayload;
    // 64-bit: a stream past 4 GiB keeps its positions.
    pos = m_nStreamDataStart + static_cast<long long>(payload * uint64_t(n - 1));
    frame = static_cast<int>(n);
    return true;
}

bool CKTLDecLLInput::KTLIndexSeekTableCPTL(int mode, int value, long long& pos, int& frame) {
    if (!m_pSeekTable) return false;
    long long n = value;
    if (mode == 0) {
        if (m_dLLFrameDuration <= 0.0) return false;
        double ms = double(value);
        // A table every so many milliseconds: the time is first rounded to its interval (in
        // milliseconds, so that an interval below a second does not round every time to 0).
        const unsigned interval = m_pSeekTable->nInterval;
        if (m_pSeekTable->nFrameInterval == 0 && interval != 0)
            ms = std::floor(double(value) / double(interval) + 0.5) * double(interval);
        n = static_cast<long long>(std::floor(ms / 1000.0 / m_dLLFrameDuration + 0.5));
    }
    if (n > 0x7FFFFFFFLL) n = 0x7FFFFFFFLL;
    long long at = 0;
    int entryFrame = 0;
    if (!m_pSeekTable->GetSeekPosByFrame(static_cast<int>(n), at, entryFrame)) return false;
    pos = at;
    frame = entryFrame;
    return true;
}

bool CKTLDecLLInput::ReadSeekTable(FILE* f) {
    if (f == nullptr) return false;
    const off_t start = ftello(f);
    char key[kSeekTableKeyBytes];
    if (std::fread(key, 1, sizeof key, f) != sizeof key ||
        std::memcmp(key, KTL_SEEKTABLE_KEY, sizeof key) != 0) {
        fseeko(f, start, SEEK_SET);
        return true;
    }
    if (m_pSeekTable)
        m_pSeekTable->empty();
    else
        m_pSeekTable = std::make_unique<CSeekTable>();
    if (!m_pSeekTable->ReadTable(f, false)) {
        fseeko(f, start, SEEK_SET);
        return false;
    }
    return true;
}

bool CKTLDecLLInput::ReadLossLessHeader() {
    if (m_pFile == nullptr) return false;
    const off_t start = ftello(m_pFile);
    char key[8];
    if (std::fread(key, 1, sizeof key, m_pFile) != sizeof key ||
        std::memcmp(key, "CPTL HDR", sizeof key) != 0) {
        fseeko(m_pFile, start, SEEK_SET);
        m_nStreamDataStart = start;
        return true;
    }
    unsigned long long headerSize = 0, samples = 0, delay = 0;
    if (!KTL_ReadBigEndian(m_pFile, 4, headerSize) || !KTL_ReadBigEndian(m_pFile, 8, samples) ||
        !KTL_ReadBigEndian(m_pFile, 4, delay))
        return false;
    // The header's size must lie within the file.
    if (fseeko(m_pFile, 0, SEEK_END) != 0) return false;
    const off_t fileSize = ftello(m_pFile);
    if (fseeko(m_pFile, start + 24, SEEK_SET) != 0 || headerSize < 24 ||
        static_cast<long long>(headerSize) > fileSize - start)
        return false;
    m_nOrigSamples = samples;
    m_nCodecDelay = static_cast<uint32_t>(delay);
    if (!ReadSeekTable(m_pFile)) return false;
    m_nStreamDataStart = ftello(m_pFile);
    return true;
}
