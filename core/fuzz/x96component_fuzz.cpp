// Fuzz target: a core frame with an X96 component of the extension substream. The first byte
// picks the modes (as coreframe_fuzz: bit 1 lossless base, 2 512-sample calls, 4 stream verify,
// 8 fixed point), the next two give the core frame's byte count n (big-endian); then n bytes of
// core frame and the rest as the X96 component, each as big-endian 32-bit words with a guard word
// after them. Frames are decoded twice so that the loss counter runs. Seeds are written by
// testsupport/tools/write_core_seeds.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/Frame.h"
#include "core/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CFrame* frame = new CFrame();
    static int retry = 0;
    fuzzinput::CoreAndComponent in;
    if (!fuzzinput::SplitCoreAndComponent(data, size, in)) return 0;
    const uint8_t modes = in.modes;
    std::vector<uint32_t>& core = in.core;
    std::vector<uint32_t>& x96 = in.component;
    frame->ResetDecodeMode();
    frame->SetDecodeMode(DECMODE_LOSSLESS, (modes & 1) != 0);
    frame->SetDecodeMode(DECMODE_512_SUBFRAME, (modes & 2) != 0);
    frame->SetDecodeMode(DECMODE_STREAM_VERIFY, (modes & 4) != 0);
    frame->SetDecodeMode(DECMODE_FIXED_POINT, (modes & 8) != 0);
    for (int pass = 0; pass < 2; ++pass) {
        frame->m_FrameBuffer.SetFrameWords(core.data(), int(core.size()) - 1);
        frame->m_FrameBuffer.m_bInSync = true;
        frame->SetExtSubStreamComponent(KTL_STREAM_X96K, x96.data(), int(x96.size()) - 1);
        for (int call = 0; call < 16; ++call) {
            frame->DecodeCoreFrame(call, retry);
            frame->HandleStreamVerifyError(call);
            if (!frame->GetDecodeMode(DECMODE_512_SUBFRAME) || frame->m_nRemainingSamples <= 0) break;
        }
        if (frame->m_bX96Fatal) retry = 0;
    }
    frame->SetExtSubStreamComponent(KTL_STREAM_X96K, nullptr, 0);
    if (!in.GuardsIntact()) abort();
    return 0;
}
