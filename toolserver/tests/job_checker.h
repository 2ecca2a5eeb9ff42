// The checker of edited files, for the file-job and server tests. It reads the source and the
// output with the stream library's container reader (never with KTLHDio) and works out what
// the output must hold from the source's header and the cut's positions:
//   - the output's frames are the source's frames first..end-1, byte for byte, in order, where
//     the output's delay is the in position's offset within its frame of the decoded source
//     plus the source delay's whole frames, and first is the frame that delay places before
//     the in position;
//     end is the frame count that reaches the out position;
//   - its navigation entries are those frames' offsets in the output;
//   - frame count, sample count (out - in) and codec delay of the presentation; the start in
//     "TIMECODE" (in), its copy in the header at the base rate, clock code and REF unchanged;
//   - decoded through the decoder's KTLDEC_SW_* handle, after the delay it is the source
//     encode's input PCM from in for out - in samples;
//   - the verifier passes it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/stream_decode.h"
#include "timecode/TCmath.h"
#include "toolserver/tests/tool_fixture.h"

namespace tooltest {

// The audio of a WAV file written by sox (PCM, 16 or 24 bits): per channel, its samples.
inline std::vector<std::vector<int32_t>> ReadWav(const std::string& path) {
    const Bytes b = ReadBytes(path);
    auto le = [&](size_t at, unsigned n) {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i)
            v |= uint32_t{b.at(at + i)} << (8 * i);
        return v;
    };
    unsigned channels = 0, bits = 0;
    std::vector<std::vector<int32_t>> pcm;
    for (size_t at = 12; at + 8 <= b.size();) {
        const std::string id(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4);
        const size_t size = le(at + 4, 4);
        if (id == "fmt ") {
            channels = le(at + 10, 2);
            bits = le(at + 22, 2);
        } else if (id == "data" && channels > 0 && (bits == 16 || bits == 24)) {
            const unsigned bytes = bits / 8;
            pcm.assign(channels, {});
            for (size_t i = at + 8; i + bytes * channels <= at + 8 + size && i + bytes * channels <= b.size();
                 i += bytes * channels)
                for (unsigned c = 0; c < channels; ++c) {
                    const uint32_t v = le(i + c * bytes, bytes);
                    pcm[c].push_back(static_cast<int32_t>(v << (32 - bits)) >> (32 - bits));
                }
        }
        at += 8 + size + (size & 1);
    }
    return pcm;
}

struct Container {
    CKTLHDFile model;
    int64_t streamStart = 0;
    uint64_t streamSize = 0;
    std::vector<uint64_t> navi; // frame offsets in the stream data
    std::string path;
};

// Bytes from..to of the stream data.
inline Bytes StreamBytes(const Container& c, uint64_t from, uint64_t to) {
    Bytes b(static_cast<size_t>(to - from));
    FILE* f = fopen(c.path.c_str(), "rb");
    if (!f) return {};
    const bool ok = fseeko(f, c.streamStart + static_cast<int64_t>(from), SEEK_SET) == 0 &&
                    fread(b.data(), 1, b.size(), f) == b.size();
    fclose(f);
    return ok ? b : Bytes{};
}

inline bool ReadContainer(const std::string& path, Container& c) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    bool ok = c.model.ReadFile(f);
    if (ok) {
        c.model.GetStreamDataStartPos(&c.streamStart);
        c.streamSize = c.model.GetStreamChunk()->nStreamSize;
        CKTLHDNavTable* t = c.model.GetNavTable();
        for (unsigned i = 0; c.model.GetMode(KTLHD_MODE_NAVI) && i < t->nEntries; ++i) {
            uint64_t pos = 0;
            if (!t->ReadFileEntry(i, pos)) break;
            c.navi.push_back(pos - static_cast<uint64_t>(c.streamStart));
        }
        c.path = path;
    }
    fclose(f);
    return ok;
}

// Divisor from a timecode clock to the header's base rate (48000 or 44100 families).
inline uint64_t BaseRateDivisor(uint64_t clock) {
    const uint64_t base = clock % 48000 == 0 ? 48000 : clock % 44100 == 0 ? 44100 : clock;
    return clock > base ? clock / base : 1;
}

// Position of a timecode text on the file's timecode clock, by the timecode arithmetic.
inline uint64_t TimecodePosition(CKTLHDFile& file, const std::string& timecode) {
    const CKTLHDTimeCodeHdr* t = file.GetTimeCodeHdr();
    TCmath tc;
    tc.SetTimecodeRate(t->sRate);
    tc.SetTimecodeClock(t->nClock);
    return tc.TimecodeToSamples(timecode).samples;
}

struct Cut {
    std::string source;                    // the container that was cut
    std::string output;                    // the cut
    uint64_t in = 0;                       // position of the output's first sample
    uint64_t out = 0;                      // position after its last sample
    std::vector<std::vector<int32_t>> pcm; // the source encode's input, per channel
    uint64_t pcmStart = 0;                 // position of pcm's first sample
    std::string verifier;                  // the verifier program
    // The output's start in "TIMECODE" where it is not `in`: a cut that starts after midnight of
    // a file that crosses it starts at that time of its own day.
    uint64_t start = ~uint64_t{0};
};

// Source frames [first, end) a cut holds, and its delay, from the source's header alone.
struct CutFrames {
    uint64_t first = 0, end = 0, delay = 0;
};

inline CutFrames ExpectedFrames(CKTLHDFile& source, uint64_t in, uint64_t out) {
    const CKTLHDAudioPresMetaHdr* p = source.GetAudioPresHdr(0);
    const uint64_t spf = p->nSamplesPerFrame, d = p->nCodecDelay;
    const uint64_t start = source.GetTimeCodeHdr()->nStartSamples;
    CutFrames f;
    // The in position's offset within its frame of the decoded stream, with the source delay's
    // whole frames kept ahead of it.
    f.delay = (d + in - start) % spf + d / spf * spf;
    f.first = (d + in - start - f.delay) / spf;
    f.end = (out - start + d + spf - 1) / spf;
    return f;
}

inline void CheckCut(const Cut& cut) {
    SCOPED_TRACE(cut.output);
    Container src, dst;
    ASSERT_TRUE(ReadContainer(cut.source, src));
    ASSERT_TRUE(ReadContainer(cut.output, dst));
    const CutFrames f = ExpectedFrames(src.model, cut.in, cut.out);
    ASSERT_LE(f.end, src.navi.size());
    ASSERT_LT(f.first, f.end);
    // Frames, in order, byte for byte; the last source frame carries the stream's padding.
    const uint64_t from = src.navi[f.first], to = f.end < src.navi.size() ? src.navi[f.end] : src.streamSize;
    ASSERT_EQ(dst.streamSize, to - from);
    EXPECT_TRUE(StreamBytes(src, from, to) == StreamBytes(dst, 0, dst.streamSize));
    ASSERT_EQ(dst.navi.size(), f.end - f.first);
    for (uint64_t i = f.first; i < f.end; ++i)
        EXPECT_EQ(dst.navi[i - f.first], src.navi[i] - from) << "frame " << i;
    // Presentation and timecode fields.
    const CKTLHDAudioPresMetaHdr* p = dst.model.GetAudioPresHdr(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nNumFrames, f.end - f.first);
    EXPECT_EQ(p->nNumSourceSamples, cut.out - cut.in);
    EXPECT_EQ(p->nCodecDelay, f.delay);
    const CKTLHDTimeCodeHdr* ts = src.model.GetTimeCodeHdr();
    const CKTLHDTimeCodeHdr* td = dst.model.GetTimeCodeHdr();
    const uint64_t start = cut.start != ~uint64_t{0} ? cut.start : cut.in;
    EXPECT_EQ(td->nStartSamples, start);
    EXPECT_EQ(dst.model.GetMetaHdr()->nTCStart, start / BaseRateDivisor(td->nClock));
    EXPECT_EQ(dst.model.GetMetaHdr()->nTCClockCode, src.model.GetMetaHdr()->nTCClockCode);
    EXPECT_EQ(td->nClock, ts->nClock);
    EXPECT_EQ(td->sRate, ts->sRate);
    EXPECT_EQ(td->sReference, ts->sReference);
    // Decoded: the input from in, after the delay. Each input channel is found among the
    // decoded ones (the decoder's channel order need not be the input's).
    std::string printed;
    const auto frames = streammaker::DecodeFrames(cut.output, static_cast<unsigned>(cut.pcm.size()), printed);
    ASSERT_EQ(frames.size(), f.end - f.first) << printed;
    std::vector<std::vector<int32_t>> decoded(cut.pcm.size());
    for (const auto& frame : frames)
        for (size_t c = 0; c < frame.size(); ++c)
            decoded[c].insert(decoded[c].end(), frame[c].begin(), frame[c].end());
    const uint64_t n = cut.out - cut.in, skip = cut.in - cut.pcmStart;
    for (size_t t = 0; t < cut.pcm.size(); ++t) {
        ASSERT_LE(skip + n, cut.pcm[t].size());
        const std::vector<int32_t> want(cut.pcm[t].begin() + static_cast<long>(skip),
                                        cut.pcm[t].begin() + static_cast<long>(skip + n));
        bool found = false;
        for (const auto& d : decoded) {
            ASSERT_GE(d.size(), f.delay + n);
            found = found || std::equal(want.begin(), want.end(), d.begin() + static_cast<long>(f.delay));
        }
        EXPECT_TRUE(found) << "input channel " << t << " is not decoded from " << cut.in << " for " << n
                           << " samples";
    }
    const std::string cmd = cut.verifier + " \"" + cut.output + "\" > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

} // namespace tooltest
