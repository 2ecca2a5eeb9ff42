// Extraction of the backward-compatible core of a presentation: the core frames that a player
// of the core alone would decode, copied into a compact core stream file.
#include <algorithm>
#include <cstdio>
#include <string>

#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/PBRAnalysis.h"

namespace {

// The raw bytes of the core that the frame's headers designate for pres; null (with the
// message on standard error) when there is none the frame carries.
const CKTLDecFrame* DesignatedCore(const CKTLDecStream& stream, const CKTLDecFrame& frame, unsigned pres)
{
    if (frame.subStreams.empty()) {
        // A stream of core frames alone: every core is the backward-compatible one.
        if (frame.coreWords.empty()) {
            std::fprintf(stderr, "Unable to locate backward compatible core\n");
            return nullptr;
        }
        return &frame;
    }
    const CKTLSubStrmHdr& hdr = stream.SubStreamHeader(frame.subStreams.back().nIndex);
    if (pres >= hdr.nuNumAudioPresent) {
        std::fprintf(stderr, "Invalid audio presentation index = %d\n", int(pres));
        return nullptr;
    }
    unsigned ss = 0, asset = 0;
    if (!hdr.GetBackwardCompatCoreIndex(pres, ss, asset)) {
        std::fprintf(stderr, "No backward compatible core designated for audio presentation index = %d\n", int(pres));
        return nullptr;
    }
    const bool present = std::any_of(frame.subStreams.begin(), frame.subStreams.end(),
                                     [&](const CKTLDecSubStreamFrame& s) { return s.nIndex == ss; });
    if (!present) {
        std::fprintf(stderr, "Unable to located designated backward compatible core\n");
        return nullptr;
    }
    // The core part ahead of the substreams counts as asset 0 of the first substream.
    if (!frame.coreWords.empty() && ss == frame.subStreams.front().nIndex && asset == 0)
        return &frame;
    std::fprintf(stderr, "Extraction of a core carried inside an extension substream asset is not built.\n");
    return nullptr;
}

}  // namespace

bool CKTLDecLLInputApps::KTLGetBackwardCompCore(const char* path, unsigned pres)
{
    if (path == nullptr || !KTLParseFilterInit(path, false))
        return false;
    const std::string output = KTL_PathWithoutExtension(path) + "BCCore.cpt";
    if (output == m_strFileName)
        return false;
    bool ok = true;
    while (ok && m_pDecStream->KTLFillSingleFrame(false)) {
        ++m_nFrameCount;
        const CKTLDecFrame* core = DesignatedCore(*m_pDecStream, m_pDecStream->LastFrame(), pres);
        if (core == nullptr) {
            ok = false;
            break;
        }
        std::fprintf(stderr, "Extracted Frame Num:%d\r", m_nFrameCount);
        if (!m_Stereo.IsOpen() && !m_Stereo.OpenFileMot(output.c_str())) {
            ok = false;
            break;
        }
        const size_t bytes = std::min<size_t>(core->nCoreBytes, core->rawCore.size());
        ok = m_Stereo.WriteFileRaw(int(bytes), core->rawCore.data());
    }
    const bool opened = m_Stereo.IsOpen();
    m_Stereo.CloseFile();
    ok = ok && !m_pDecStream->bFrameErrorFlag;
    // A failed extraction leaves no partial core file behind.
    if (!ok && opened)
        std::remove(output.c_str());
    return ok;
}
