// Fuzz target: a core frame with an X96 component of the extension substream. The first byte
// picks the modes (as coreframe_fuzz: bit 1 lossless base, 2 512-sample calls, 4 stream verify,
// 8 fixed point), the next two give the core frame's byte count n (big-endian); then n bytes of
// core frame and the rest as the X96 component, each as big-endian 32-bit words with a guard word
// after them. Frames are decoded twice so that the loss counter runs. Seeds are written by
// core/fuzz/write_core_seeds.cpp.
#include <cstddef>
#include <cstdint>
#include <algorithm>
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
    static CFrame* frame = new CFrame();
    static int retry = 0;
    if (size < 4)
        return 0;
    const uint8_t modes = data[0];
    const size_t coreBytes = std::min<size_t>(size - 3, size_t(data[1]) << 8 | data[2]);
    const uint32_t guard = 0xA5A5A5A5u;
    std::vector<uint32_t> core = Words(data + 3, coreBytes, guard);
    std::vector<uint32_t> x96 = Words(data + 3 + coreBytes, size - 3 - coreBytes, guard);
    frame->ResetDecodeMode();
    frame->SetDecodeMode(DECMODE_LOSSLESS, (modes & 1) != 0);
    frame->SetDecodeMode(DECMODE_512_SUBFRAME, (modes & 2) != 0);
    frame->SetDecodeMode(DECMODE_STREAM_VERIFY, (modes & 4) != 0);
    frame->SetDecodeMode(DECMODE_FIXED_POINT, (modes & 8) != 0);
    for (int pass = 0; pass < 2; ++pass) {
        frame->m_FrameBuffer.SetFrameWords(core.data(), int(core.size()) - 1);
        frame->m_FrameBuffer.m_bInSync = true;
        frame->SetX96ComponentWords(x96.data(), int(x96.size()) - 1);
        for (int call = 0; call < 16; ++call) {
            frame->DecodeCoreFrame(call, retry);
            frame->HandleStreamVerifyError(call);
            if (!frame->GetDecodeMode(DECMODE_512_SUBFRAME) || frame->m_nRemainingSamples <= 0)
                break;
        }
        if (frame->m_bX96Fatal)
            retry = 0;
    }
    frame->SetX96ComponentWords(nullptr, 0);
    if (core.back() != guard || x96.back() != guard)
        abort();
    return 0;
}
