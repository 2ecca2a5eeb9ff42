// Helper of the quality benchmarks (encoder/bench): a container decoded by the stream decoder.
// Benchmarks only; not in any library.
#pragma once

#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "encoder/bench/BenchEncode.h"

namespace qualitybench {

// The container's frames decoded by the stream decoder (its lossy engine: core or low bit rate):
// per decoder channel the samples of every frame in order, full scale 1.0 (the decoded buffers
// are at the 24-bit scale).
inline bool DecodeContainer(const std::string& path, unsigned channels,
                            std::vector<std::vector<double>>& out) {
    out.assign(channels, {});
    return encbench::Silenced([&] {
        CKTLDecStream s;
        CKTLDecConfig cfg;
        if (!s.KTLDecodeInit(&cfg, path.c_str())) return false;
        while (s.KTLDecodeFrame()) {
            const CKTLDecEngine* first = s.GetFirstActiveAsset();
            const CDecLossyEngine& lossy = first != nullptr ? *first->m_pLossyEngine : s.LossyEngine();
            for (unsigned c = 0; c < channels; ++c) {
                const CBufferAudioCh& b = lossy.m_DecBuffer[c];
                for (unsigned i = 0; i < b.nNumSamples; ++i)
                    out[c].push_back(b.pnSamples[i] / 8388608.0);
            }
        }
        return !out[0].empty();
    });
}

} // namespace qualitybench
