/*
 * Checks how FrameReader cuts a byte stream into frames, each made of four decimal digits giving
 * the payload length and then the payload. feed takes chunks of differing sizes, hands each
 * completed payload to a callback and returns 0, or -1 for a bad header. The chunks of one stream
 * must go to one reader in order, since it keeps an unfinished frame between calls.
 */
#include "jobserver/internal/FrameReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Feed {
    std::vector<std::string> frames;
    int rc = 0;
};

// Feeds the chunks in order, collecting the payloads; stops at the first refused chunk.
Feed run(const std::vector<std::string>& chunks) {
    FrameReader reader;
    Feed f;
    for (const auto& c : chunks) {
        // Payloads delivered before a refusal stay in frames: "0001X" followed by "9999" ends with
        // {"X"} and -1.
        f.rc = reader.feed(c.data(), int(c.size()), [&](char* p, int n) {
            EXPECT_EQ(p[n], '\0');
            f.frames.emplace_back(p, size_t(n));
        });
        if (f.rc != 0) break;
    }
    return f;
}

TEST(FrameReader, FrameSplitAtEveryByteIsDeliveredOnceWhenComplete) {
    const std::string wire = "0008E E test";
    // Cuts 1 to 3 split the digits, 4 falls between header and payload, and 5 to 11 split the
    // payload.
    for (size_t cut = 1; cut < wire.size(); ++cut) {
        FrameReader reader;
        std::vector<std::string> got;
        auto collect = [&](char* p, int n) { got.emplace_back(p, size_t(n)); };
        ASSERT_EQ(reader.feed(wire.data(), int(cut), collect), 0);
        EXPECT_TRUE(got.empty()) << "cut " << cut;
        EXPECT_TRUE(reader.partial());
        ASSERT_EQ(reader.feed(wire.data() + cut, int(wire.size() - cut), collect), 0);
        ASSERT_EQ(got.size(), 1u) << "cut " << cut;
        EXPECT_EQ(got[0], "E E test");
        EXPECT_FALSE(reader.partial());
    }
}

TEST(FrameReader, ChunksAndFramesInEveryArrangement) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> frames;
        int rc;
    };
    // The headers 3579 and 3580 below are literals, so they must change together with MAX_PAYLOAD.
    const std::string longPayload(FrameReader::MAX_PAYLOAD, 'a');
    const std::vector<Case> cases = {
        {"three in one chunk", {"0001X0004R 120005Q C 3"}, {"X", "R 12", "Q C 3"}, 0},
        {"byte by byte", {"0", "0", "0", "1", "X"}, {"X"}, 0},
        {"split in digits then two", {"00", "01X0003U 5"}, {"X", "U 5"}, 0},
        {"second frame partial", {"0001X00", "02ab"}, {"X", "ab"}, 0},
        {"largest payload", {"3579" + longPayload}, {longPayload}, 0},
        {"zero length", {"0000X"}, {}, -1},
        {"too long", {"3580" + longPayload + "a"}, {}, -1},
        {"not digits", {"00a1X"}, {}, -1},
        {"blank in digits", {" 001X"}, {}, -1},
        {"sign in digits", {"-001X"}, {}, -1},
        {"good then bad", {"0001X", "9999"}, {"X"}, -1},
        {"good then bad in one chunk", {"0001Xzzzz"}, {"X"}, -1},
    };
    for (const auto& c : cases) {
        Feed f = run(c.chunks);
        EXPECT_EQ(f.rc, c.rc) << c.name;
        EXPECT_EQ(f.frames, c.frames) << c.name;
    }
}

TEST(FrameReader, PayloadIsTerminatedWithoutTouchingLaterBytes) {
    // The terminator is written after the payload inside the reader's own buffer.
    FrameReader reader;
    std::string chunk = "0002ab0001c";
    std::vector<std::string> got;
    ASSERT_EQ(reader.feed(chunk.data(), int(chunk.size()),
                          [&](char* p, int n) {
                              // Reading p without n relies on the terminator: without it the text
                              // would run on past "ab". Receiving "c" as well shows that writing
                              // it did not damage the header that follows.
                              got.emplace_back(p);
                              (void)n;
                          }),
              0);
    EXPECT_EQ(got, (std::vector<std::string>{"ab", "c"}));
    EXPECT_EQ(chunk, "0002ab0001c");
}

} // namespace
