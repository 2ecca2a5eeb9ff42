// The frame filter: a stream read frame by frame without decoding, each frame handed out as
// its raw bytes (the core part, then its extension substreams).
#include <algorithm>
#include <cstring>

#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/PBRAnalysis.h"

// Takes effect once: after a success, later calls return true and ignore both arguments.
bool CKTLDecLLInputApps::KTLParseFilterInit(const char* path, bool coreOnly) {
    if (m_pDecStream == nullptr) return false;
    if (m_bParseFilterInit) return true;
    CKTLDecConfig options;
    if (coreOnly) options.SetSpecialDecodeMode(KTLDEC_SPECIAL_ONLY_CORE_SUBSTREAM, true);
    if (!m_pDecStream->KTLDecodeInit(&options, path)) return false;
    m_pDecStream->SetDecodeMode(KTLDEC_DMODE_KEEP_RAW_FRAME, true);
    m_pDecStream->SetDecodeMode(KTLDEC_DMODE_PARSE_ONLY, true);
    m_bParseFilterCoreOnly = coreOnly;
    m_nFrameCount = 0;
    m_bParseFilterInit = true;
    return true;
}

// The buffer must hold bytes and own its storage, since it is resized to each frame. False also
// means that no frame could be read or that the frame had no bytes.
bool CKTLDecLLInputApps::KTLParseFrameFilter(CKTLDecRawFrameBuffer* buf, bool pad16) {
    if (m_pDecStream == nullptr || buf == nullptr || buf->m_nBufType != KTL_FRAMEBUFFER_BYTES ||
        !buf->m_bOwnBuffer)
        return false;
    buf->m_nReadPos = 0;
    if (!m_pDecStream->KTLFillSingleFrame(false)) return false;
    const CKTLDecFrame& frame = m_pDecStream->LastFrame();
    const bool withSubStreams = !m_bParseFilterCoreOnly && !frame.subStreams.empty();
    // The smaller size keeps the copy below within rawCore.
    const unsigned long long core =
        frame.coreWords.empty() ? 0 : std::min<size_t>(frame.nCoreBytes, frame.rawCore.size());
    unsigned long long subBytes = 0;
    if (withSubStreams)
        for (const CKTLDecSubStreamFrame& sub : frame.subStreams)
            subBytes += sub.bytes.size();
    // Substreams start on a 4-byte boundary: a core of 2013 bytes puts them at 2016. Without
    // substreams the core gets no such padding.
    const unsigned long long subStart = withSubStreams ? (core + 3) & ~3ull : core;
    unsigned long long total = subStart + subBytes;
    if (total == 0) return false;
    // Rounds up to a multiple of 16, so 2116 bytes become 2128.
    if (pad16) total = (total + 15) & ~15ull;
    if (total > 0x7FFFFFFFull || !buf->ReallocBuffer(int(total), true)) return false;
    // Clearing first makes the gap after the core and the tail padding zero.
    std::memset(buf->m_pbBuffer, 0, size_t(total));
    ++m_nFrameCount;
    if (core > 0) std::memcpy(buf->m_pbBuffer, frame.rawCore.data(), size_t(core));
    unsigned long long at = subStart;
    if (withSubStreams)
        for (const CKTLDecSubStreamFrame& sub : frame.subStreams) {
            std::memcpy(buf->m_pbBuffer + at, sub.bytes.data(), sub.bytes.size());
            at += sub.bytes.size();
        }
    return true;
}
