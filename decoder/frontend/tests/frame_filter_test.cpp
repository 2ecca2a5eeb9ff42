// The frame filter: frames handed out as their raw bytes, core first, substreams after it on a
// 4-byte boundary, padded to 16 bytes when asked; and the extraction of the backward-compatible
// core the substream headers designate.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "testsupport/stream_maker.h"

namespace {

using namespace streammaker;

// Core frames of 1,000 bytes, each followed by a substream frame of 2,000 bytes.
struct FilterStream {
    // The pieces are kept beside the joined stream so that a test can rebuild the exact bytes
    // expected for frame k.
    std::vector<Bytes> cores, subs;
    Bytes stream;
    FilterStream() {
        // The header's length is measured from a sample frame with a 400-byte payload, then taken
        // off 2000 so that header and payload together make 2000 bytes. This holds only while the
        // header's length doesn't depend on the payload size.
        const unsigned header = unsigned(LosslessFrame(400, 0).size()) - 400u;
        for (unsigned k = 0; k < 3; ++k) {
            cores.push_back(CoreFrame(1000, k + 1));
            subs.push_back(LosslessFrame(2000 - header, k + 1, 0, 0, 1)); // asset id 0 is the core's
            stream.insert(stream.end(), cores.back().begin(), cores.back().end());
            stream.insert(stream.end(), subs.back().begin(), subs.back().end());
        }
    }
};

Bytes Held(const CKTLDecRawFrameBuffer& b, size_t n) {
    return Bytes(b.m_pbBuffer, b.m_pbBuffer + n);
}

TEST(FrameFilter, CoreThenSubStreamPaddedToSixteen) {
    const FilterStream s;
    // The sizes expected below rest on this total.
    ASSERT_EQ(s.subs[0].size(), 2000u);
    TempStream file(s.stream, ".ktl");
    struct Case {
        bool pad16, coreOnly;
        unsigned size;
    };
    // Core and substream give 1000 + 2000 = 3000 bytes, which rounds up to 188 * 16 = 3008; the
    // core alone rounds from 1000 up to 63 * 16 = 1008. As 1000 is a multiple of 4, no gap appears
    // between core and substream.
    for (const Case& c : {Case{true, false, 3008}, Case{false, false, 3000}, Case{true, true, 1008},
                          Case{false, true, 1000}}) {
        SCOPED_TRACE(std::to_string(c.pad16) + " " + std::to_string(c.coreOnly));
        CKTLDecStream d;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(d.Input().KTLParseFilterInit(file.path().c_str(), c.coreOnly));
        // The repeated call must also leave the position alone, since the loop below still expects
        // the first frame first.
        EXPECT_TRUE(d.Input().KTLParseFilterInit(file.path().c_str(), c.coreOnly)); // already open
        CKTLDecRawFrameBuffer buf;
        // The filter refuses a buffer without this flag, as RefusesBuffersItCannotFill shows.
        buf.m_bOwnBuffer = true;
        for (unsigned k = 0; k < 3; ++k) {
            ASSERT_TRUE(d.Input().KTLParseFrameFilter(&buf, c.pad16)) << k;
            // This check has to stop the test, because Held reads c.size bytes from the buffer
            // whatever was allocated.
            ASSERT_GE(buf.m_nAllocSize, int(c.size));
            EXPECT_EQ(buf.m_nSize, int(c.size));
            Bytes want = s.cores[k];
            if (!c.coreOnly) want.insert(want.end(), s.subs[k].begin(), s.subs[k].end());
            // Growing the vector appends zeros, so the 8 padding bytes must be zero too; without
            // padding the size already matches.
            want.resize(c.size, 0);
            EXPECT_EQ(Held(buf, c.size), want) << k;
        }
        // A fourth call finds no frame and must not raise the frame count checked below.
        EXPECT_FALSE(d.Input().KTLParseFrameFilter(&buf, c.pad16));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(d.Input().m_nFrameCount, 3);
    }
}

TEST(FrameFilter, RefusesBuffersItCannotFill) {
    const FilterStream s;
    TempStream file(s.stream, ".ktl");
    CKTLDecStream d;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(d.Input().KTLParseFilterInit(file.path().c_str(), false));
    CKTLDecRawFrameBuffer notOwned;
    EXPECT_FALSE(d.Input().KTLParseFrameFilter(&notOwned, false));
    EXPECT_FALSE(d.Input().KTLParseFrameFilter(nullptr, false));
    testing::internal::GetCapturedStdout();
    // This input is built on its own instead of being reached through a stream's Input(), and the
    // same file is refused.
    CKTLDecLLInputApps detached;
    EXPECT_FALSE(detached.KTLParseFilterInit(file.path().c_str(), false));
}

} // namespace

namespace {

// Frames of a 1,000-byte core and a substream whose header designates, for presentation 0, the
// core of ExtSSID 0 asset 0 (the core part ahead of it), or nothing.
Bytes BcStream(bool designated, std::vector<Bytes>& cores) {
    Bytes out;
    for (unsigned k = 0; k < 3; ++k) {
        CKTLSubStrmFrm f;
        // The asset's fields are set through this pointer, which has to happen before
        // PackWithFiller turns f into bytes.
        CKTLAssetHeader* a = OneAssetSubStream(f, 0, 48000, 512);
        Describe51(a);
        a->nuAssetIndex = 1; // beside a core, asset id 0 is the core's own asset
        a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
        a->SetCompFsize(KTL_EXSUBSTREAM_XLL, 300);
        if (designated) {
            // EXPECT is used because a fatal ASSERT can't appear in a function that returns a
            // value.
            EXPECT_TRUE(f.SetBackwardCompatCoreIndex(0, 0, 0, true));
        }
        cores.push_back(CoreFrame(1000, k + 1));
        const Bytes sub = PackWithFiller(f, k);
        EXPECT_FALSE(sub.empty());
        out.insert(out.end(), cores.back().begin(), cores.back().end());
        out.insert(out.end(), sub.begin(), sub.end());
    }
    return out;
}

TEST(BcCore, WritesExactlyTheDesignatedCores) {
    std::vector<Bytes> cores;
    TempStream file(BcStream(true, cores), ".ktl");
    // The output lands beside the input, with the 4 characters of ".ktl" replaced: "x.ktl" gives
    // "xBCCore.cpt".
    const std::string out = file.path().substr(0, file.path().size() - 4) + "BCCore.cpt";
    CKTLDecStream d;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(d.KTLExtractBCCore(file.path().c_str(), 0)); // the stream decoder's forwarder
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "Extracted Frame Num:1\rExtracted Frame Num:2\rExtracted Frame Num:3\r");
    std::ifstream f(out, std::ios::binary);
    // The empty braces make the end-of-stream iterator, so the whole file is read and a stray
    // substream byte would break the comparison.
    const Bytes got((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(got, Concat(cores));
    // The extraction created this second file, so the test deletes it itself.
    std::remove(out.c_str());
}

TEST(BcCore, RefusalsNameTheReasonAndLeaveNoFile) {
    struct Case {
        bool designated;
        unsigned pres;
        const char* text;
    };
    // The first case asks for an index beyond the one presentation designated; the second asks for
    // a valid index whose header designates nothing.
    const Case cases[] = {
        {true, 1, "Invalid audio presentation index = 1\n"},
        {false, 0, "No backward compatible core designated for audio presentation index = 0\n"},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> cores;
        TempStream file(BcStream(c.designated, cores), ".ktl");
        const std::string out = file.path().substr(0, file.path().size() - 4) + "BCCore.cpt";
        CKTLDecStream d;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(d.Input().KTLGetBackwardCompCore(file.path().c_str(), c.pres));
        // An exact match also shows that no progress text was printed before the refusal.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
        testing::internal::GetCapturedStdout();
        struct stat info {};
        // A nonzero result from stat means that no file is found at the path a successful
        // extraction would have written.
        EXPECT_NE(stat(out.c_str(), &info), 0);
    }
}

} // namespace
