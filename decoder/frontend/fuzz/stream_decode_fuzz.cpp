// Fuzz target for the stream decoder over untrusted bytes in memory: sync search, frame and
// substream extraction, presentation and asset selection, component location and sync checks,
// and the routing of each asset to its engine. The first byte selects stream-verify mode and
// the audio presentation.
#include <cstddef>
#include <cstdint>

#include "decoder/engine/DecConfig.h"
#include "decoder/frontend/DecStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CKTLDecConfig options;
    options.bStreamVerify = (data[0] & 1) != 0;
    options.nAudioPresentIndex = (data[0] >> 1) & 7;
    options.nuDecInputMode = 1;
    CKTLDecStream stream;
    if (!stream.KTLDecodeInit(&options, nullptr)) return 0;
    if (!stream.SetEncFrameBufferPtr(data + 1, size - 1)) return 0;
    for (int i = 0; i < 64 && stream.KTLDecodeFrame(); ++i) {
    }
    return 0;
}
