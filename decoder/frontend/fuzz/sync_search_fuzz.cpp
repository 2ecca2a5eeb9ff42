// Fuzz target for the stream input and the sync search over untrusted bytes: the input reads
// from memory, the search finds and extracts frames until the end or an error. The first byte
// selects stream-verify mode (bit 0), whether the bytes count as a raw stream file (bit 1,
// which measures the frame distance of padded substream frames), and (bit 2) a second reading of
// the same bytes from a raw stream file through the block-read cache, which must give the same
// frames and the same final status as memory. Every frame handed out must respect the bounds of
// a frame.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "decoder/frontend/StreamInput.h"
#include "decoder/frontend/SyncSearch.h"

namespace {

struct Reading {
    std::vector<CKTLDecFrame> frames;
    KTLDecFrameStatus last = KTLDEC_FRAME_END;
};

Reading ReadFrames(CKTLDecLLInput& input, bool verify) {
    CKTLDecSyncSearch search(input);
    Reading r;
    for (int i = 0; i < 64; ++i) {
        CKTLDecFrame frame;
        r.last = search.NextFrame(frame, verify);
        if (r.last != KTLDEC_FRAME_OK) break;
        if (frame.coreWords.size() > KTLDEC_MAX_CORE_BYTES / 4 || frame.subStreams.size() > 4) abort();
        for (const CKTLDecSubStreamFrame& s : frame.subStreams)
            if (s.bytes.size() > (size_t(1) << 20)) abort();
        r.frames.push_back(std::move(frame));
    }
    return r;
}

bool SameFrames(const CKTLDecFrame& a, const CKTLDecFrame& b) {
    if (a.nType != b.nType || a.nLayout != b.nLayout || a.nPos != b.nPos || a.coreWords != b.coreWords ||
        a.nCoreBytes != b.nCoreBytes || a.subStreams.size() != b.subStreams.size())
        return false;
    for (size_t i = 0; i < a.subStreams.size(); ++i)
        if (a.subStreams[i].nIndex != b.subStreams[i].nIndex ||
            a.subStreams[i].nPos != b.subStreams[i].nPos || a.subStreams[i].bytes != b.subStreams[i].bytes)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool verify = (data[0] & 1) != 0;
    const bool raw = (data[0] & 2) != 0 || (data[0] & 4) != 0;
    CKTLDecLLInput input;
    if (!input.OpenMemory(data + 1, size - 1)) abort();
    if (raw) input.m_nStreamMode |= KTLDEC_SMODE_RAW_FILE;
    const Reading fromMemory = ReadFrames(input, verify);
    if ((data[0] & 4) == 0) return 0;
    const char* dir = getenv("TMPDIR");
    std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/ktl_sync_fuzz_XXXXXX.ktl";
    const int fd = mkstemps(path.data(), 4);
    if (fd < 0) return 0;
    const bool written = write(fd, data + 1, size - 1) == ssize_t(size - 1);
    close(fd);
    if (written) {
        CKTLDecLLInput file;
        if (!file.Open(path.c_str(), 0)) abort();
        const Reading fromFile = ReadFrames(file, verify);
        if (fromFile.last != fromMemory.last || fromFile.frames.size() != fromMemory.frames.size()) abort();
        for (size_t i = 0; i < fromFile.frames.size(); ++i)
            if (!SameFrames(fromFile.frames[i], fromMemory.frames[i])) abort();
    }
    unlink(path.c_str());
    return 0;
}
