// Fuzz target: a core frame with an XBR component of the extension substream through the frame
// driver. Input: a mode byte (bit 1 stream-verify, bit 2 512-sample calls, bit 4 DECMODE_X96,
// bit 8 fixed point), two bytes giving the core frame's byte count (big-endian), the core frame,
// then the XBR component. Core and component words each have a guard word after them. Seeds are
// frames of the test writer (core/fuzz/write_core_seeds.cpp).
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/Frame.h"

namespace {

std::vector<uint32_t> Words(const uint8_t* data, size_t size, uint32_t guard)
{
    std::vector<uint32_t> words((size + 3) / 4 + 1, 0);
    for (size_t i = 0; i < size; ++i)
        words[i / 4] |= uint32_t(data[i]) << (24 - 8 * (i % 4));
    words.back() = guard;
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CFrame* frame = new CFrame();  // one decoder for the run, as a handle keeps one
    if (size < 4)
        return 0;
    const uint8_t modes = data[0];
    const size_t coreBytes = std::min<size_t>(size - 3, size_t(data[1]) << 8 | data[2]);
    const uint32_t guard = 0xA5A5A5A5u;
    std::vector<uint32_t> core = Words(data + 3, coreBytes, guard);
    std::vector<uint32_t> xbr = Words(data + 3 + coreBytes, size - 3 - coreBytes, guard);
    frame->ResetDecodeMode();
    frame->SetDecodeMode(DECMODE_STREAM_VERIFY, (modes & 1) != 0);
    frame->SetDecodeMode(DECMODE_512_SUBFRAME, (modes & 2) != 0);
    frame->SetDecodeMode(DECMODE_X96, (modes & 4) != 0);
    frame->SetDecodeMode(DECMODE_FIXED_POINT, (modes & 8) != 0);
    frame->m_FrameBuffer.SetFrameWords(core.data(), int(core.size()) - 1);
    frame->m_FrameBuffer.m_bInSync = true;
    frame->SetExtSubStreamComponent(KTL_STREAM_XBR, xbr.data(), int(xbr.size()) - 1);
    for (int call = 0; call < 16; ++call) {
        frame->DecodeCoreFrame(call);
        frame->HandleStreamVerifyError(call);
        if (!frame->GetDecodeMode(DECMODE_512_SUBFRAME) || frame->m_nRemainingSamples <= 0)
            break;
    }
    if (core.back() != guard || xbr.back() != guard)
        abort();
    return 0;
}
