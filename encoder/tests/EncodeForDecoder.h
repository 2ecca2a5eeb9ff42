// Encodes of the encoder handed to the decoder's tests: a configuration text through the
// encoder interface, the channels' input given per call, and what came back: the stream (the
// frames alone), the container's header and appendix.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/KTLEnc.h"
#include "testsupport/stream_maker.h"

namespace encfordec {

using streammaker::Bytes;

struct Encoded {
    Bytes stream, header, appendix;
    Bytes Container() const {
        Bytes all = header;
        all.insert(all.end(), stream.begin(), stream.end());
        all.insert(all.end(), appendix.begin(), appendix.end());
        return all;
    }
};

inline Bytes TakeBytes(const CBuffer<char>* b) {
    if (b == nullptr || b->m_nuBytesUsed == 0) return {};
    return Bytes(b->m_pData, b->m_pData + b->m_nuBytesUsed);
}

inline void IgnoreMessage(void*, unsigned, char*) {}

// `samples` per channel through the encoder, sample i of channel c given by `sample(c, i)`.
inline Encoded Encode(const std::string& config, unsigned channels, unsigned samples,
                      const std::function<int32_t(unsigned, unsigned)>& sample) {
    CEnc* h = KTLEnc_CreateEncoder(&IgnoreMessage);
    std::istringstream cfg(config);
    Encoded e;
    testing::internal::CaptureStdout();
    const bool ready = KTLEnc_ParseConfigStream(h, &cfg) == 0 && KTLEnc_ValidateConfigStream(h) == 0;
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ready) << KTLEnc_GetLastError(h);
    for (unsigned pos = 0; ready;) {
        const unsigned frame = KTLEnc_GetDataInByChIndex(h, 0)->m_Window.m_nuNumElements;
        const unsigned n = std::min(frame, samples - pos);
        for (unsigned c = 0; c < channels; ++c) {
            CSampleBin<int>* bin = KTLEnc_GetDataInByChIndex(h, c);
            for (unsigned i = 0; i < n; ++i)
                bin->m_Window.m_pData[i] = sample(c, pos + i);
        }
        const Bytes b = TakeBytes(KTLEnc_EncodeFrame(h, n < frame, n));
        e.stream.insert(e.stream.end(), b.begin(), b.end());
        pos += n;
        if (n < frame) break;
    }
    e.header = TakeBytes(KTLEnc_GetKTLHDHeader(h));
    e.appendix = TakeBytes(KTLEnc_GetKTLHDAppendix(h));
    KTLEnc_DestroyEncoder(h);
    return e;
}

// `samples` per channel of tones at a quarter of full scale of `bits`, channel c at its own
// frequency.
inline Encoded Encode(const std::string& config, unsigned channels, unsigned samples, unsigned bits) {
    const double level = double(1u << (bits - 1)) / 4.0;
    return Encode(config, channels, samples, [level](unsigned c, unsigned i) {
        return int32_t(std::lround(level * std::sin(2.0 * M_PI * (300.0 + 70.0 * c) * double(i) / 48000.0)));
    });
}

// 5.1 at 48 kHz, 24 bits, lossy only on DVD-Video: a bare core stream of 512-sample frames of
// 1509750 x 512 / 48000 / 8 = 2013 bytes.
inline std::string CoreFiveOneConfig() {
    return "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n CHANNEL C "
           "KTL_CHCFG_CENTER\n"
           " CHANNEL LFE KTL_CHCFG_LFE_1\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n"
           " BITWIDTH = 24\n SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = 1509750\n END LOSSY\nEND "
           "CHSETOBJ\n"
           "BEGIN PACKAGE\n main\n MEDIA_TYPE = DVDVideo\nEND PACKAGE\n";
}

// Low bit rate stereo at 48 kHz, 16 bits, 96000 bit/s on BD: frames of 4096 samples, each one
// extension-substream frame of 96000 x 4096 / 48000 / 8 = 1024 bytes.
inline std::string LbrStereoConfig() {
    return "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n BITWIDTH = 16\n"
           " SAMPLERATE = 48000\nEND CHSETOBJ\nBEGIN LBR\n BITRATE = 96000\nEND LBR\nBEGIN PACKAGE\n main\n"
           " MEDIA_TYPE = BD\nEND PACKAGE\n";
}

inline uint32_t BE32At(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The count of frames of `bytes` each in a stream, every one starting with `sync`; 0 when the
// stream is not made of such frames.
inline unsigned FramesOf(const Bytes& stream, unsigned bytes, uint32_t sync) {
    if (stream.empty() || stream.size() % bytes != 0) return 0;
    for (size_t at = 0; at < stream.size(); at += bytes)
        if (BE32At(stream, at) != sync) return 0;
    return unsigned(stream.size() / bytes);
}

} // namespace encfordec
