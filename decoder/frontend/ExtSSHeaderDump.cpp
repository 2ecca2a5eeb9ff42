// Extension-substream header dumps: the headers of one frame, or of every frame, of a stream
// file written to a destination the caller gives (standard output by default) for a person to
// read.
#include <cstdio>

#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/PBRAnalysis.h"
#include "streamformat/SubStrmDump.h"

bool CKTLDecLLInputApps::OpenForHeaderDump(const char* path, std::FILE* out) {
    if (path == nullptr || !KTLParseFilterInit(path, false)) return false;
    m_pDecStream->SetDecodeMode(KTLDEC_DMODE_VERIFY_STOP, true);
    if (IsContainer() && m_pHDFile != nullptr) m_pHDFile->DumpInfo(out);
    return true;
}

bool CKTLDecLLInputApps::KTLGenExtSubStreamHdrInfo(const char* path, unsigned frameNumber, std::FILE* out) {
    // Frames count from 1: there is no frame 0 to show.
    if (frameNumber == 0 || frameNumber > 0x7FFFFFFFu || !OpenForHeaderDump(path, out)) return false;
    unsigned toRead = frameNumber;
    int value = int(frameNumber), ms = 0, reached = 0;
    // A seek by table (or a container's declared frame size) lands on a frame start; a raw
    // stream file's frames may differ in size, so it is read from its start.
    const bool landsOnFrames = HasSeekTable() || IsContainer();
    if (landsOnFrames && KTLSeekDecoder(1, value, ms, reached) && value >= 1 &&
        unsigned(value) <= frameNumber)
        toRead = frameNumber - unsigned(value) + 1;
    for (unsigned k = 0; k < toRead; ++k)
        if (!m_pDecStream->KTLFillSingleFrame(false))
            return true; // the stream ends before the frame: nothing more to show
    const CKTLDecFrame& frame = m_pDecStream->LastFrame();
    if (frame.subStreams.empty()) {
        std::fprintf(out, "No extension substream defined\n");
        return true;
    }
    // The first substream is the core-substream decoder's, the others go to the extension-
    // substream decoders in the order found.
    for (const CKTLDecSubStreamFrame& sub : frame.subStreams)
        KTLDumpSubStrmHdr(m_pDecStream->SubStreamHeader(sub.nIndex), out);
    return true;
}

bool CKTLDecLLInputApps::KTLDumpExtSubStreamHdrInfo(const char* path, std::FILE* out) {
    if (!OpenForHeaderDump(path, out)) return false;
    int index = 0;
    while (m_pDecStream->KTLFillSingleFrame(false)) {
        const CKTLDecFrame& frame = m_pDecStream->LastFrame();
        if (frame.subStreams.empty()) {
            std::fprintf(out, "No extension substream defined\n");
            break;
        }
        std::fprintf(out, "Frame Index = %d\n", ++index);
        KTLDumpSubStrmHdr(m_pDecStream->SubStreamHeader(frame.subStreams.front().nIndex), out);
    }
    return true;
}
