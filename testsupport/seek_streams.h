// Streams of the seeking tests: a stereo 48 kHz lossless stream of 945 frames of 512 samples
// coded by the lossless frame encoder, in containers with or without a navigation table, and
// a decoder opened on a file with a check of the frames it decodes against the input.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/SubStrmConv.h"
#include "testsupport/lossless_frames.h"
#include "testsupport/stream_maker.h"

namespace seekstreams {

using namespace streammaker;

using Frame = std::vector<std::vector<int32_t>>; // [channel][sample]
using Pcm = std::vector<Frame>;                  // [frame]

constexpr unsigned kLen = 512; // samples per frame at 48 kHz: 10.667 ms
constexpr unsigned kFrames = 945;
constexpr unsigned kRate = 48000;
// 01:00:00:00 at 48 kHz.
constexpr unsigned long long kStartSamples = 3600ull * 48000ull;

// A different, slowly changing tone per channel and frame, so that every frame differs.
inline const Pcm& Input() {
    static const Pcm pcm = [] {
        Pcm p(kFrames, Frame(2, std::vector<int32_t>(kLen)));
        for (unsigned f = 0; f < kFrames; ++f)
            for (unsigned c = 0; c < 2; ++c)
                for (unsigned i = 0; i < kLen; ++i)
                    p[f][c][i] =
                        int32_t(std::lround(600000.0 * std::sin(0.013 * (c + 1) * double(f * kLen + i)) +
                                            3000.0 * double(f % 17)));
        return p;
    }();
    return pcm;
}

inline Bytes SubStream(const Bytes& xll) {
    return StereoLosslessSubStream(xll, kRate, kLen);
}

// The stream's frames, each a substream frame of one lossless stereo asset.
inline const std::vector<Bytes>& Frames() {
    static const std::vector<Bytes> frames = [] {
        std::vector<Bytes> out;
        for (const Bytes& xll : EncodeLosslessFrames(Input(), KTL_CH_L | KTL_CH_R, kRate))
            out.push_back(SubStream(xll));
        return out;
    }();
    return frames;
}

// A container of the frames: VBR, one stereo presentation, with the chunks `more` adds.
inline Bytes ContainerWith(const Bytes& stream, unsigned frames, unsigned samplesPerFrame, unsigned rate,
                           unsigned codecDelay, const std::function<void(CKTLHDFile&)>& more) {
    Bytes out = Container(stream, frames, samplesPerFrame, rate, codecDelay, {},
                          uint64_t(frames) * samplesPerFrame - codecDelay, 0x02, more);
    EXPECT_FALSE(out.empty());
    return out;
}

// The first `frames` frames of the stream, with the offset of each.
inline Bytes FramesOf(unsigned frames, std::vector<uint64_t>& offsets) {
    Bytes stream;
    for (unsigned k = 0; k < frames; ++k) {
        offsets.push_back(stream.size());
        stream.insert(stream.end(), Frames()[k].begin(), Frames()[k].end());
    }
    return stream;
}

// A TIMECODE chunk from `start` at 25 fps and a navigation table of every interval-th frame
// (none for 0) in a container's model.
inline void TimecodeAndTable(CKTLHDFile& f, unsigned clock, const char* start, unsigned navInterval,
                             const std::vector<uint64_t>& offsets) {
    f.GetTimeCodeHdr()->SetTimeCode(clock, "25", start, start);
    f.SetMode(KTLHD_MODE_TIMECODE, true);
    if (navInterval == 0) return;
    f.InitNavTableSize(unsigned(offsets.size()), 16);
    f.GetNavTable()->nFrameInterval = navInterval;
    f.SetHDHeaderMode(CKTLHDMetaHdr::kVBRNavTable, true);
    f.SetMode(KTLHD_MODE_NAVI, true);
    for (unsigned k = 0; k < offsets.size(); ++k)
        f.AddSeekData(k + 1, offsets[k]);
}

inline Bytes MakeContainer(unsigned navInterval, unsigned codecDelay) {
    std::vector<uint64_t> offsets;
    const Bytes stream = FramesOf(kFrames, offsets);
    return ContainerWith(stream, kFrames, kLen, kRate, codecDelay, [&](CKTLHDFile& f) {
        TimecodeAndTable(f, kRate, "01:00:00:00", navInterval, offsets);
    });
}

// The first `frames` frames in a container with the branch points given (frame numbers from 1),
// a navigation entry every frame and a TIMECODE chunk.
inline Bytes MakeBranchedContainer(unsigned frames, const std::vector<unsigned>& branchPoints) {
    std::vector<uint64_t> offsets;
    const Bytes stream = FramesOf(frames, offsets);
    return Container(stream, frames, kLen, kRate, 0, branchPoints, uint64_t(frames) * kLen, 0x02,
                     [&](CKTLHDFile& f) { TimecodeAndTable(f, kRate, "01:00:00:00", 1, offsets); });
}

// The decoded channels of the frame just decoded.
inline Frame Output(const CKTLDecStream& s) {
    const CKTLDecEngine* first = s.GetFirstActiveAsset();
    const CDecLossyEngine& lossy = first != nullptr ? *first->m_pLossyEngine : s.LossyEngine();
    Frame out;
    for (unsigned c = 0; c < 2; ++c)
        out.emplace_back(lossy.m_DecBuffer[c].pnSamples,
                         lossy.m_DecBuffer[c].pnSamples + lossy.m_DecBuffer[c].nNumSamples);
    return out;
}

struct Opened {
    CKTLDecStream s;
    CKTLDecConfig options;
    // compact: the tests' entry to compact lossless files, which the input otherwise refuses.
    explicit Opened(const std::string& path, bool compact = false) {
        s.Input().m_bAcceptCompactLL = compact;
        testing::internal::CaptureStdout();
        ok = s.KTLDecodeInit(&options, path.c_str());
        testing::internal::GetCapturedStdout();
    }
    // Decodes `count` frames and checks them against the input from frame `first` (from 1).
    void ExpectFramesFrom(unsigned first, unsigned count) {
        for (unsigned k = 0; k < count; ++k) {
            testing::internal::CaptureStdout();
            const bool decoded = s.KTLDecodeFrame();
            testing::internal::GetCapturedStdout();
            ASSERT_TRUE(decoded) << "frame " << first + k;
            ASSERT_EQ(Output(s), Input()[first - 1 + k]) << "frame " << first + k;
        }
    }
    bool ok = false;
};

// Navigation entries of the container file at path: position of the entry of each frame
// 1, 1 + interval, ... (as the container reader gives them).
inline std::vector<uint64_t> NavEntries(const std::string& path, unsigned& interval) {
    std::vector<uint64_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    CKTLHDFile hd;
    if (hd.ReadFile(f) && hd.GetMode(KTLHD_MODE_NAVI)) {
        CKTLHDNavTable& nav = *hd.GetNavTable();
        interval = nav.nFrameInterval;
        for (unsigned k = 0; k < nav.nEntries; ++k) {
            uint64_t pos = 0;
            unsigned first = 0;
            if (!nav.GetSeekPosByFrame(1 + k * interval, pos, first)) break;
            out.push_back(pos);
        }
    }
    std::fclose(f);
    return out;
}

} // namespace seekstreams
