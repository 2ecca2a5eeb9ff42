// Alias-sync checks: a stream opened for decoding is read frame by frame and its core part and
// extension-substream frames are searched for sync words that occur by chance inside frame
// data, each reported with its file position.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/PBRAnalysis.h"

namespace {

constexpr uint32_t kExtSubStreamSync = 0x64582025u;

// Scans bytes (as the file stores them, the first at file position pos) from byte 4 on, in
// steps of 4 bytes or of 1, up to the last whole word, for the core sync and (with checkSS) the
// extension-substream sync, assembled in the stream's word layout. One line per hit on standard
// error, naming `where`; true when anything was found.
bool ScanForAliases(const unsigned char* p, size_t n, unsigned layout, long long pos, bool wordStep,
                    bool checkSS, const char* where) {
    bool found = false;
    const size_t step = wordStep ? 4 : 1;
    for (size_t at = 4; at + 4 <= n; at += step) {
        const uint32_t w = Create4ByteWord(p + at, layout);
        const unsigned long long hitPos = (unsigned long long)(pos + (long long)at);
        if (w == KTL_CORE_SYNC) {
            decreport::SayErr("Alias core syncword found in %s at pos = %llu\n", where, hitPos);
            found = true;
        } else if (checkSS && w == kExtSubStreamSync) {
            decreport::SayErr("Alias ext substream syncword found in %s at pos = %llu\n", where, hitPos);
            found = true;
        }
    }
    return found;
}

} // namespace

bool CKTLDecLLInputApps::KTLCheckExtSubStrmFrm4AliasCoreSync(bool& bFound, bool bWordStep, bool bCheckCore,
                                                             bool bCheckSS) {
    bFound = false;
    if (m_pDecStream == nullptr) return false;
    m_pDecStream->SetDecodeMode(KTLDEC_DMODE_KEEP_RAW_FRAME, bCheckCore);
    if (!m_pDecStream->KTLFillSingleFrame(false)) return false;
    const CKTLDecFrame& frame = m_pDecStream->LastFrame();
    const unsigned layout = unsigned(frame.nLayout);
    const bool hasCore = !frame.coreWords.empty();
    if (bCheckCore && hasCore) {
        const size_t n = std::min<size_t>(frame.nCoreBytes, frame.rawCore.size());
        bFound |= ScanForAliases(frame.rawCore.data(), n, layout, frame.nPos, bWordStep, bCheckSS, "core");
    }
    if (frame.subStreams.empty()) return bCheckCore && hasCore;
    // Each substream frame is read again from the file as stored, so that every hit is found in
    // the stream's own word layout at its own file position.
    const long long resume = Tell();
    std::vector<unsigned char> bytes;
    for (const CKTLDecSubStreamFrame& sub : frame.subStreams) {
        const size_t n = sub.bytes.size() & ~size_t(3);
        if (n < 4 || !KTL_FileSetPos(sub.nPos)) continue;
        bytes.assign(n, 0);
        if (KTL_fread(bytes.data(), 1, unsigned(n)) != n) continue;
        bFound |= ScanForAliases(bytes.data(), n, layout, sub.nPos, bWordStep, bCheckSS, "ext");
    }
    KTL_FileSetPos(resume);
    return true;
}

bool CKTLDecLLInputApps::KTLHD_CheckAliasSyncInExtSS(const char*, bool bWordStep, bool bCheckCore,
                                                     bool bCheckSS) {
    if (m_pDecStream == nullptr || !m_bInit || (m_pFile == nullptr && !ReadingFromMemory())) return false;
    bool anyFound = false;
    int count = 0;
    bool found = false;
    while (KTLCheckExtSubStrmFrm4AliasCoreSync(found, bWordStep, bCheckCore, bCheckSS)) {
        ++count;
        if (found) {
            decreport::SayErr("Alias found in frame=%d\n", count);
            anyFound = true;
        }
        decreport::Say("%d frames checked\r", count);
    }
    if (!anyFound) decreport::SayErr("No alias core sync words found in ext substream\n");
    return true;
}
