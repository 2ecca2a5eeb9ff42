// Helpers of the file-job tests on our own encodes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "timecode/TCmath.h"
#include "toolserver/Job.h"
#include "toolserver/tests/job_checker.h"

namespace jobtest {

using tooltest::Bytes;

inline std::string Encode(const std::string& name) { return std::string(KTL_TOOL_ENCODES) + "/" + name + ".ktlhd"; }

// The input each encode was made from ("programme": the 30 s the overlapping encodes share).
inline std::vector<std::vector<int32_t>> InputOf(const std::string& name) {
    static const std::map<std::string, std::string> wav = {
        {"overA", "in2/a.wav"}, {"overB", "in2/b.wav"}, {"inside", "in2/c.wav"}, {"drop44", "in2/st.wav"}, {"programme", "in2/long.wav"}};
    return tooltest::ReadWav(std::string(KTL_TOOL_ENCODES) + "/" + wav.at(name));
}

// Runs a job quietly (its progress lines kept off the test's output).
template <typename Fn>
int Quietly(Fn fn) {
    testing::internal::CaptureStdout();
    const int code = fn();
    testing::internal::GetCapturedStdout();
    return code;
}

// The names in a folder.
inline std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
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
        const uint64_t later = m.TimecodeToSamples(m.FramesToTimecode(static_cast<long long>(m.TimecodeToFrames(tc)) + 1)).samples;
        const uint64_t p = later >= end ? later : Pos(tc);
        return std::min(p, end);
    }
};

// Replaces the free-space query by a fixed number of bytes while it lives.
inline uint64_t freeBytes = 0;
inline uint64_t FixedFreeSpace(const std::string&) { return freeBytes; }
struct FreeSpaceOverride {
    FreeSpaceQuery old = SetFreeSpaceQuery(FixedFreeSpace);
    ~FreeSpaceOverride() { SetFreeSpaceQuery(old); }
};

// Stream data bytes of a written file.
inline uint64_t StreamBytesOf(const std::string& path) {
    tooltest::Container c;
    return tooltest::ReadContainer(path, c) ? c.streamSize : 0;
}

}  // namespace jobtest
