// Helpers of the file-job tests on our own encodes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "timecode/TCmath.h"
#include "toolserver/internal/Job.h"
#include "toolserver/tests/job_checker.h"

namespace jobtest {

using tooltest::Bytes;

inline std::string Encode(const std::string& name) {
    return std::string(KTL_TOOL_ENCODES) + "/" + name + ".ktlhd";
}

// The input each encode was made from ("programme": the 30 s the overlapping encodes share).
inline std::vector<std::vector<int32_t>> InputOf(const std::string& name) {
    static const std::map<std::string, std::string> wav = {{"overA", "in2/a.wav"},
                                                           {"overB", "in2/b.wav"},
                                                           {"inside", "in2/c.wav"},
                                                           {"drop44", "in2/st.wav"},
                                                           {"programme", "in2/long.wav"}};
    return tooltest::ReadWav(std::string(KTL_TOOL_ENCODES) + "/" + wav.at(name));
}

// Runs a job quietly (its progress lines kept off the test's output).
template <typename Fn> int Quietly(Fn fn) {
    testing::internal::CaptureStdout();
    const int code = fn();
    testing::internal::GetCapturedStdout();
    return code;
}

// The names in a folder.
inline std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct Model {
    CKTLHDFile file;
    uint64_t start = 0, end = 0;
    explicit Model(const std::string& path) {
        EXPECT_TRUE(tooltest::ReadModel(path, file));
        start = file.GetTimeCodeHdr()->nStartSamples;
        end = start + file.GetAudioPresHdr(0)->nNumSourceSamples;
    }
    uint64_t Pos(const std::string& tc) { return tooltest::TimecodePosition(file, tc); }
    // The out position a trim ends at: a frame later when that lies at or after the end of
    // the audio, and never past the end.
    uint64_t OutPos(const std::string& tc) {
        const CKTLHDTimeCodeHdr* t = file.GetTimeCodeHdr();
        TCmath m;
        m.SetTimecodeRate(t->sRate);
        m.SetTimecodeClock(t->nClock);
        const uint64_t later =
            m.TimecodeToSamples(m.FramesToTimecode(static_cast<long long>(m.TimecodeToFrames(tc)) + 1))
                .samples;
        const uint64_t p = later >= end ? later : Pos(tc);
        return std::min(p, end);
    }
};

// Replaces the free-space query by a fixed number of bytes while it lives.
inline uint64_t freeBytes = 0;
inline uint64_t FixedFreeSpace(const std::string&) {
    return freeBytes;
}
struct FreeSpaceOverride {
    FreeSpaceQuery old = SetFreeSpaceQuery(FixedFreeSpace);
    ~FreeSpaceOverride() { SetFreeSpaceQuery(old); }
};

// Stream data bytes of a written file.
inline uint64_t StreamBytesOf(const std::string& path) {
    tooltest::Container c;
    return tooltest::ReadContainer(path, c) ? c.streamSize : 0;
}

// Offset of the payload of the first chunk of the id in a container's bytes (walking the
// 16-byte chunk headers), with its size; std::string::npos when there is none.
inline size_t ChunkPayload(const Bytes& b, const std::string& id, uint64_t* size = nullptr) {
    for (size_t at = 0; at + 16 <= b.size(); at += 16 + tooltest::BE(b, at + 8, 8)) {
        if (std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 8) == id) {
            if (size) *size = tooltest::BE(b, at + 8, 8);
            return at + 16;
        }
    }
    return std::string::npos;
}

// A file decoded through the decoder's handle: per decoded channel (the first `channels`),
// every frame's samples one after the other; `frames` the number of frames decoded.
inline std::vector<std::vector<int32_t>> DecodedChannels(const std::string& path, unsigned channels,
                                                         size_t& frames, std::string& printed) {
    const auto decoded = streammaker::DecodeFrames(path, channels, printed);
    frames = decoded.size();
    std::vector<std::vector<int32_t>> out(channels);
    for (const auto& f : decoded)
        for (size_t c = 0; c < f.size() && c < channels; ++c)
            out[c].insert(out[c].end(), f[c].begin(), f[c].end());
    return out;
}

// A copy of the file with the header's core flag (8, in the low byte of the KTLHDHDR flags)
// set or cleared.
inline void CopyWithCoreFlag(const std::string& from, const std::string& to, bool on) {
    constexpr size_t kHeaderFlagsLow = 16 + 11;
    constexpr uint8_t kCoreFlag = 8;
    Bytes b = tooltest::ReadBytes(from);
    ASSERT_EQ(std::string(b.begin(), b.begin() + 8), "KTLHDHDR");
    b[kHeaderFlagsLow] =
        static_cast<uint8_t>(on ? b[kHeaderFlagsLow] | kCoreFlag : b[kHeaderFlagsLow] & ~kCoreFlag);
    tooltest::WriteBytes(to, b);
}

// Frames first..end-1 of a source file.
struct FrameRange {
    std::string source;
    uint64_t first = 0, end = 0;
};

// The output holds the ranges' frames byte for byte, one range after the other, and its
// navigation lists each frame's offset in the output.
inline void ExpectRanges(const std::string& output, const std::vector<FrameRange>& ranges) {
    tooltest::Container dst;
    ASSERT_TRUE(tooltest::ReadContainer(output, dst));
    uint64_t at = 0, frame = 0;
    for (const FrameRange& r : ranges) {
        tooltest::Container src;
        ASSERT_TRUE(tooltest::ReadContainer(r.source, src));
        ASSERT_LT(r.first, r.end);
        ASSERT_LE(r.end, src.navi.size());
        const uint64_t from = src.navi[r.first],
                       to = r.end < src.navi.size() ? src.navi[r.end] : src.streamSize;
        ASSERT_LE(at + to - from, dst.streamSize);
        EXPECT_TRUE(tooltest::StreamBytes(src, from, to) == tooltest::StreamBytes(dst, at, at + to - from))
            << r.source;
        ASSERT_LE(frame + r.end - r.first, dst.navi.size());
        for (uint64_t i = r.first; i < r.end; ++i)
            EXPECT_EQ(dst.navi[frame + i - r.first], at + src.navi[i] - from) << "frame " << i;
        at += to - from;
        frame += r.end - r.first;
    }
    EXPECT_EQ(dst.streamSize, at);
    EXPECT_EQ(dst.navi.size(), frame);
}

// Programme position of a piece of silence.
constexpr uint64_t kSilence = ~uint64_t{0};

// Decoded after its delay, the output (copied to `decodable` without its core flag) holds each
// piece in turn: (programme sample, count) pairs, kSilence for zeros; its sample count is the
// pieces' total and the verifier passes it.
inline void ExpectPieces(const std::string& output, const std::string& decodable,
                         const std::vector<std::pair<uint64_t, uint64_t>>& pieces) {
    CopyWithCoreFlag(output, decodable, false);
    CKTLHDFile m;
    ASSERT_TRUE(tooltest::ReadModel(decodable, m));
    const CKTLHDAudioPresMetaHdr* p = m.GetAudioPresHdr(0);
    uint64_t total = 0;
    for (const auto& piece : pieces)
        total += piece.second;
    EXPECT_EQ(p->nNumSourceSamples, total);
    const auto programme = InputOf("programme");
    std::string printed;
    size_t frames = 0;
    const auto decoded = DecodedChannels(decodable, 2, frames, printed);
    ASSERT_EQ(frames, p->nNumFrames) << printed;
    for (unsigned ch = 0; ch < 2; ++ch) {
        const std::vector<int32_t>& d = decoded[ch];
        uint64_t at = p->nCodecDelay;
        for (const auto& piece : pieces) {
            ASSERT_LE(at + piece.second, d.size());
            const auto from = d.begin() + static_cast<long>(at),
                       to = d.begin() + static_cast<long>(at + piece.second);
            if (piece.first == kSilence) {
                EXPECT_TRUE(std::all_of(from, to, [](int32_t v) { return v == 0; }))
                    << "channel " << ch << " silence at " << at;
            } else {
                ASSERT_LE(piece.first + piece.second, programme[ch].size());
                EXPECT_TRUE(std::equal(from, to, programme[ch].begin() + static_cast<long>(piece.first)))
                    << "channel " << ch << " piece from " << piece.first;
            }
            at += piece.second;
        }
    }
    EXPECT_EQ(
        std::system((std::string(KTL_STREAMVERIFY) + " \"" + decodable + "\" > /dev/null 2>&1").c_str()), 0);
}

} // namespace jobtest
