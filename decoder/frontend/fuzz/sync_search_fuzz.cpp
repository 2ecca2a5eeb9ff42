// Fuzz target for the stream input and the sync search over untrusted bytes: the input reads
// from memory, the search finds and extracts frames until the end or an error. The first byte
// selects stream-verify mode (bit 0) and whether the bytes count as a raw stream file (bit 1,
// which measures the frame distance of padded substream frames). Every frame handed out must
// respect the bounds of a frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "decoder/frontend/StreamInput.h"
#include "decoder/frontend/SyncSearch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool verify = (data[0] & 1) != 0;
    CKTLDecLLInput input;
    if (!input.OpenMemory(data + 1, size - 1)) abort();
    if ((data[0] & 2) != 0) input.m_nStreamMode |= KTLDEC_SMODE_RAW_FILE;
    CKTLDecSyncSearch search(input);
    for (int i = 0; i < 64; ++i) {
        CKTLDecFrame frame;
        if (search.NextFrame(frame, verify) != KTLDEC_FRAME_OK) break;
        if (frame.coreWords.size() > KTLDEC_MAX_CORE_BYTES / 4 || frame.subStreams.size() > 4) abort();
        for (const CKTLDecSubStreamFrame& s : frame.subStreams)
            if (s.bytes.size() > (size_t(1) << 20)) abort();
    }
    return 0;
}
