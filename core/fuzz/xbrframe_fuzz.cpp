// Fuzz target: a core frame with an XBR component of the extension substream through the frame
// driver. Input: a mode byte (bit 1 stream-verify, bit 2 512-sample calls, bit 4 unused: the
// frame decides DECMODE_X96 from the X96 it carries, bit 8 fixed point), two bytes giving the
// core frame's byte count (big-endian), the core frame, then the XBR component. Core and
// component words each have a guard word after them. Seeds are frames of the test writer
// (testsupport/tools/write_core_seeds.cpp); one carries X96, so the residuals land on the X96 bands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/Frame.h"
#include "core/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CFrame* frame = new CFrame(); // one decoder for the run, as a handle keeps one
    fuzzinput::CoreAndComponent in;
    if (!fuzzinput::SplitCoreAndComponent(data, size, in)) return 0;
    const uint8_t modes = in.modes;
    std::vector<uint32_t>& core = in.core;
    std::vector<uint32_t>& xbr = in.component;
    frame->ResetDecodeMode();
    frame->SetDecodeMode(DECMODE_STREAM_VERIFY, (modes & 1) != 0);
    frame->SetDecodeMode(DECMODE_512_SUBFRAME, (modes & 2) != 0);
    frame->SetDecodeMode(DECMODE_FIXED_POINT, (modes & 8) != 0);
    frame->m_FrameBuffer.SetFrameWords(core.data(), int(core.size()) - 1);
    frame->m_FrameBuffer.m_bInSync = true;
    frame->SetExtSubStreamComponent(KTL_STREAM_XBR, xbr.data(), int(xbr.size()) - 1);
    for (int call = 0; call < 16; ++call) {
        frame->DecodeCoreFrame(call);
        frame->HandleStreamVerifyError(call);
        if (!frame->GetDecodeMode(DECMODE_512_SUBFRAME) || frame->m_nRemainingSamples <= 0) break;
    }
    if (!in.GuardsIntact()) abort();
    return 0;
}
