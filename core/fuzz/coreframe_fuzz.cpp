// Fuzz target: any bytes as a core frame (big-endian 32-bit words, a guard word after them)
// through the header parse and the frame driver on the floating-point path and as the base of a
// lossless decode, in whole-frame and 512-sample calls, with or without a down-mix and broadcast
// metadata; words after the frame that start with the XXCH sync are handed over as an XXCH
// component of the extension substream. The first byte picks the modes. Seeds are
// frames of the test writer (testsupport/tools/write_core_seeds.cpp).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/Frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CFrame* frame = new CFrame(); // one decoder for the run, as a handle keeps one
    if (size < 2) return 0;
    const uint8_t modes = data[0];
    ++data;
    --size;
    std::vector<uint32_t> words((size + 3) / 4 + 1, 0);
    for (size_t i = 0; i < size; ++i)
        words[i / 4] |= uint32_t(data[i]) << (24 - 8 * (i % 4));
    const uint32_t guard = 0xA5A5A5A5u;
    words.back() = guard;
    frame->ResetDecodeMode();
    frame->SetDecodeMode(DECMODE_LOSSLESS, (modes & 1) != 0);
    frame->SetDecodeMode(DECMODE_512_SUBFRAME, (modes & 2) != 0);
    frame->SetDecodeMode(DECMODE_STREAM_VERIFY, (modes & 4) != 0);
    frame->SetDecodeMode(DECMODE_FIXED_POINT, (modes & 8) != 0);
    frame->m_nOutputBits = (modes & 16) != 0 ? 16 : 24;
    // Bit 64: a stereo down-mix with the LFE mixed in; bit 128: broadcast metadata decoded.
    frame->SetDownMixConfig({(modes & 64) != 0 ? 2 : 9, false, 2, 3.16f, false, false});
    frame->m_bBCastMetadataEnabled = (modes & 128) != 0;
    // Words after the core frame that start with the XXCH sync stand for an XXCH component of
    // the extension substream.
    CFrameBuffer probe;
    const int frameBytes = probe.UnpackCoreFsize(words.data(), int(words.size()) - 1);
    const size_t at = (size_t(frameBytes) + 3) / 4;
    const bool component =
        frameBytes > 5 && at + 1 < words.size() - 1 && words[at] == CKTLDecXXChEngine::kSync;
    frame->m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
    frame->m_FrameBuffer.m_bInSync = true;
    for (int call = 0; call < 16; ++call) {
        if (component)
            frame->SetExtSubStreamComponent(KTL_STREAM_XXCH, words.data() + at, int(words.size() - 1 - at));
        frame->DecodeCoreFrame(call);
        frame->SetExtSubStreamComponent(KTL_STREAM_XXCH, nullptr, 0);
        frame->HandleStreamVerifyError(call);
        if (!frame->GetDecodeMode(DECMODE_512_SUBFRAME) || frame->m_nRemainingSamples <= 0) break;
    }
    if (words.back() != guard) abort();
    if ((modes & 32) != 0) frame->flush();
    return 0;
}
