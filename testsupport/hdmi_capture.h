// HDMI captures made by the tests from the layouts of the HDMI frame: 8 zero bytes, then per
// frame the 16-byte preamble, the audio chunk holding a whole frame, a command chunk packed by
// the command list and a metadata chunk when given, each chunk padded to 16 bytes, the frame
// padded to a fixed distance or not at all; little-endian captures have their preambles,
// chunk headers and audio payloads as 16-bit little-endian words.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "decoder/frontend/internal/HDMIFrame.h"
#include "testsupport/lossless_frames.h"
#include "testsupport/stream_maker.h"

namespace streammaker {

struct HdmiFrameLayout {
    Bytes audio;
    Bytes command;  // a command chunk payload when not empty
    Bytes metadata; // a metadata chunk payload when not empty
    unsigned firstStreamByte = 1;
};

inline void Put16(Bytes& b, unsigned v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// A chunk: id, size, payload, zeros to a multiple of 16; with swap the id, size and (for the
// audio chunk) the payload as little-endian 16-bit words.
inline Bytes Chunk(unsigned id, const Bytes& payload, bool swapHeader, bool swapPayload) {
    Bytes head;
    Put16(head, id);
    Put16(head, unsigned(payload.size()));
    if (swapHeader) head = ToLE16(head);
    Bytes out = head;
    const Bytes body = swapPayload ? ToLE16(payload) : payload;
    out.insert(out.end(), body.begin(), body.end());
    out.resize((out.size() + 15) / 16 * 16, 0);
    return out;
}

// The capture: 8 zero bytes, then each frame padded to `distance` bytes (0: back to back).
inline Bytes Capture(const std::vector<HdmiFrameLayout>& frames, unsigned distance, bool little) {
    Bytes out(8, 0);
    for (const HdmiFrameLayout& f : frames) {
        Bytes pre = {0xF8, 0x72, 0x4E, 0x1F, 0, 0};
        Put16(pre, unsigned(f.audio.size()));
        const uint8_t bytes[5] = {uint8_t(f.firstStreamByte), uint8_t(f.command.empty() ? 0 : 2),
                                  uint8_t(f.metadata.empty() ? 0 : 3), 0, 0};
        pre.insert(pre.end(), bytes, bytes + 5);
        pre.resize(16, 0);
        Bytes frame = little ? ToLE16(pre) : pre;
        const Bytes audio = Chunk(KTL_HDMI_CHUNK_AUDIO, f.audio, little, little);
        frame.insert(frame.end(), audio.begin(), audio.end());
        if (!f.command.empty()) {
            const Bytes c = Chunk(KTL_HDMI_CHUNK_COMMAND, f.command, little, false);
            frame.insert(frame.end(), c.begin(), c.end());
        }
        if (!f.metadata.empty()) {
            const Bytes m = Chunk(KTL_HDMI_CHUNK_METADATA, f.metadata, little, false);
            frame.insert(frame.end(), m.begin(), m.end());
        }
        if (distance != 0) {
            EXPECT_LE(frame.size() + 8, distance);
            frame.resize(distance, 0);
        }
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

inline Bytes CommandPayload(const std::function<void(CKTLDecHDMICmd&)>& fill) {
    CKTLDecHDMICmd cmd;
    fill(cmd);
    CKTLDecRawFrameBuffer b;
    b.m_bOwnBuffer = true;
    EXPECT_TRUE(cmd.PackCmdChunk(&b));
    return Bytes(b.m_pbBuffer, b.m_pbBuffer + b.m_nSize);
}

// Three frames of 5.1 tones (pcm[frame][channel][sample], 512 samples at 48 kHz) coded by the
// lossless frame encoder, each in a substream frame of index 0.
inline std::vector<Bytes> LosslessToneFrames(std::vector<std::vector<std::vector<int32_t>>>& pcm) {
    pcm.assign(3, std::vector<std::vector<int32_t>>(6, std::vector<int32_t>(512)));
    for (unsigned f = 0; f < 3; ++f)
        for (unsigned c = 0; c < 6; ++c)
            for (unsigned i = 0; i < 512; ++i)
                pcm[f][c][i] =
                    int32_t(std::lround(300000.0 * std::sin(0.01 * (c + 1) * double(f * 512 + i) + c)));
    std::vector<Bytes> frames;
    for (const Bytes& xll : EncodeLosslessFrames(pcm, 0x3F, 48000)) {
        CKTLSubStrmFrm f;
        CKTLAssetHeader* a = OneAssetSubStream(f, 0, 48000, 512);
        Describe51(a);
        a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
        a->SetCompFsize(KTL_EXSUBSTREAM_XLL, unsigned(xll.size()));
        a->SetCompSync(KTL_EXSUBSTREAM_XLL, true, 0, 0, 0);
        frames.push_back(PackSubStream(f, xll));
        EXPECT_FALSE(frames.back().empty());
    }
    return frames;
}

} // namespace streammaker
