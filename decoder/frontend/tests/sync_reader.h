// Test helper: a stream file read frame by frame through the stream input and the sync search.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decoder/frontend/StreamInput.h"
#include "decoder/frontend/SyncSearch.h"
#include "testsupport/stream_maker.h"

namespace streammaker {

// The 32-bit big-endian words of b (a last partial word is dropped).
inline std::vector<uint32_t> BigEndianWords(const Bytes& b) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 3 < b.size(); i += 4)
        out.push_back(Create4ByteWord(b.data() + i, 1));
    return out;
}

struct Opened {
    TempStream file;
    CKTLDecLLInput input;
    CKTLDecSyncSearch search{input};
    Opened(const Bytes& bytes, const std::string& ext) : file(bytes, ext) {}
    bool Open() { return input.Open(file.path().c_str(), 0); }
};

// Frames as the search hands them out, up to the end (or an error), with the last status.
inline KTLDecFrameStatus ReadAll(CKTLDecSyncSearch& search, std::vector<CKTLDecFrame>& frames, bool verify) {
    for (int guard = 0; guard < 100; ++guard) {
        CKTLDecFrame f;
        const KTLDecFrameStatus st = search.NextFrame(f, verify);
        if (st != KTLDEC_FRAME_OK) return st;
        frames.push_back(std::move(f));
    }
    return KTLDEC_FRAME_ERROR;
}

// Every frame of an opened search, read quietly: the last status; `out`, when given, receives
// what the search printed.
inline KTLDecFrameStatus ReadAllQuietly(CKTLDecSyncSearch& search, std::vector<CKTLDecFrame>& frames,
                                        bool verify, std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    const KTLDecFrameStatus st = ReadAll(search, frames, verify);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = printed;
    return st;
}

// Every frame of a file of the given type, read quietly; `last` is the status that ended it and
// `out`, when given, receives what the search printed.
inline std::vector<CKTLDecFrame> FramesOfFile(const Bytes& bytes, const char* ext, bool verify,
                                              KTLDecFrameStatus& last, std::string* out = nullptr) {
    Opened o(bytes, ext);
    std::vector<CKTLDecFrame> got;
    last = KTLDEC_FRAME_ERROR;
    if (!o.Open()) return got;
    last = ReadAllQuietly(o.search, got, verify, out);
    return got;
}

} // namespace streammaker
