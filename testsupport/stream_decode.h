// Test helper: decodes a stream file through the decoder's KTLDEC_SW_* handle, frame by frame.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "decoder/frontend/DecCInterface.h"
#include "decoder/frontend/DecCmdLine.h"
#include "decoder/frontend/DecStream.h"

namespace streammaker {

// Decoder options as the decoder's command line makes them from these words (the progress
// report off); a word that is no option fails the test.
inline CKTLDecConfig OptionsOf(const std::vector<const char*>& words) {
    CKTLDecConfig c;
    c.bProgressReport = false;
    for (const char* w : words)
        EXPECT_TRUE(KTLDecParseCmdLine(w, &c)) << w;
    return c;
}

// Per decoded frame, the first `channels` decoded channel buffers ([frame][channel][sample]);
// the decoder's standard output goes to `out`. `config` gives the decoder options (defaults
// when null); `each`, when given, is called after every decoded frame with the stream decoder;
// `start`, when given, once after the decoder's initialisation, before the first frame.
inline std::vector<std::vector<std::vector<int32_t>>>
DecodeFrames(const std::string& path, unsigned channels, std::string& out,
             const CKTLDecConfig* config = nullptr, const std::function<void(CKTLDecStream&)>& each = {},
             const std::function<void(CKTLDecStream&)>& start = {}) {
    std::vector<std::vector<std::vector<int32_t>>> decoded;
    testing::internal::CaptureStdout();
    void* handle = KTLDEC_SW_ALLOCATE_C_();
    CKTLDecStream* stream = KTLDecStreamFromHandle(handle);
    CKTLDecConfig options;
    if (config != nullptr) options = *config;
    if (stream != nullptr && static_cast<CKTLDecHdl*>(handle)->KTLDecodeInit(&options, path.c_str())) {
        if (start) start(*stream);
        while (static_cast<CKTLDecHdl*>(handle)->KTLDecodeFrame()) {
            decoded.emplace_back();
            // The frame's output: the first active asset's decoded buffers.
            const CKTLDecEngine* first = stream->GetFirstActiveAsset();
            const CDecLossyEngine& lossy = first != nullptr ? *first->m_pLossyEngine : stream->LossyEngine();
            for (unsigned c = 0; c < channels; ++c) {
                const CBufferAudioCh& b = lossy.m_DecBuffer[c];
                decoded.back().emplace_back(b.pnSamples, b.pnSamples + b.nNumSamples);
            }
            if (each) each(*stream);
        }
    }
    KTLDEC_SW_FREE_C_(handle);
    out = testing::internal::GetCapturedStdout();
    return decoded;
}

} // namespace streammaker
