// Compact stream files (".cpt") that hold no whole frame: empty, only a frame's header, or a
// frame cut short. Opening them fails with a message instead of decoding nothing as a clean end.
#include <gtest/gtest.h>

#include <string>

#include "decoder/frontend/DecStream.h"
#include "testsupport/core_streams.h"
#include "testsupport/stream_maker.h"

namespace {

using namespace streammaker;

struct Opening {
    bool ok = false;
    std::string out;
    unsigned frames = 0;
};

// KTLDecodeInit on the bytes as a file of that extension; when it succeeds, the frames read.
Opening Open(const Bytes& bytes, const std::string& extension) {
    TempStream file(bytes, extension);
    EXPECT_FALSE(file.path().empty());
    Opening r;
    CKTLDecStream s;
    CKTLDecConfig options;
    testing::internal::CaptureStdout();
    r.ok = s.KTLDecodeInit(&options, file.path().c_str());
    if (r.ok)
        while (s.KTLFillSingleFrame(false))
            ++r.frames;
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

TEST(StreamWithoutFrames, IsRefusedWithAMessage) {
    const Bytes frame = CoreFrameOf(1006, 1);
    struct Case {
        const char* what;
        Bytes bytes;
        const char* extension;
    };
    const Case cases[] = {
        {"empty .cpt", {}, ".cpt"},
        {"sync and header only", Bytes(frame.begin(), frame.begin() + 16), ".cpt"},
        {"one frame less its last byte", Bytes(frame.begin(), frame.end() - 1), ".cpt"},
        {"zero bytes only", Bytes(4096, 0), ".cpt"},
    };
    for (const Case& c : cases) {
        const Opening r = Open(c.bytes, c.extension);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_NE(r.out.find("holds no complete frame."), std::string::npos) << c.what << ": " << r.out;
    }
}

TEST(StreamWithoutFrames, WholeFramesStillOpen) {
    const Bytes one = CoreFrameOf(1006, 1);
    const Bytes three = Concat({one, CoreFrameOf(1006, 2), CoreFrameOf(1006, 3)});
    struct Case {
        const char* what;
        Bytes bytes;
        unsigned frames;
    };
    const Case cases[] = {
        {"a single frame", one, 1},
        {"three frames", three, 3},
        {"three frames behind 100 bytes of junk", Concat({Bytes(100, 0x11), three}), 3},
    };
    for (const Case& c : cases) {
        const Opening r = Open(c.bytes, ".cpt");
        EXPECT_TRUE(r.ok) << c.what << ": " << r.out;
        EXPECT_EQ(r.frames, c.frames) << c.what;
        EXPECT_EQ(r.out.find("holds no complete frame."), std::string::npos) << c.what;
    }
}

} // namespace
