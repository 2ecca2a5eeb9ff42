// The frame filter: frames handed out as their raw bytes, core first, substreams after it on a
// 4-byte boundary, padded to 16 bytes when asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/tests/stream_maker.h"

namespace {

using namespace streammaker;

// Core frames of 1,000 bytes, each followed by a substream frame of 2,000 bytes.
struct FilterStream {
    std::vector<Bytes> cores, subs;
    Bytes stream;
    FilterStream()
    {
        const unsigned header = unsigned(LosslessFrame(400, 0).size()) - 400u;
        for (unsigned k = 0; k < 3; ++k) {
            cores.push_back(CoreFrame(1000, k + 1));
            subs.push_back(LosslessFrame(2000 - header, k + 1));
            stream.insert(stream.end(), cores.back().begin(), cores.back().end());
            stream.insert(stream.end(), subs.back().begin(), subs.back().end());
        }
    }
};

Bytes Held(const CKTLDecRawFrameBuffer& b, size_t n) { return Bytes(b.m_pbBuffer, b.m_pbBuffer + n); }

TEST(FrameFilter, CoreThenSubStreamPaddedToSixteen)
{
    const FilterStream s;
    ASSERT_EQ(s.subs[0].size(), 2000u);
    TempStream file(s.stream, ".ktl");
    struct Case {
        bool pad16, coreOnly;
        unsigned size;
    };
    for (const Case& c : {Case{true, false, 3008}, Case{false, false, 3000}, Case{true, true, 1008},
                          Case{false, true, 1000}}) {
        SCOPED_TRACE(std::to_string(c.pad16) + " " + std::to_string(c.coreOnly));
        CKTLDecStream d;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(d.Input().KTLParseFilterInit(file.path().c_str(), c.coreOnly));
        EXPECT_TRUE(d.Input().KTLParseFilterInit(file.path().c_str(), c.coreOnly));  // already open
        CKTLDecRawFrameBuffer buf;
        buf.m_bOwnBuffer = true;
        for (unsigned k = 0; k < 3; ++k) {
            ASSERT_TRUE(d.Input().KTLParseFrameFilter(&buf, c.pad16)) << k;
            ASSERT_GE(buf.m_nAllocSize, int(c.size));
            EXPECT_EQ(buf.m_nSize, int(c.size));
            Bytes want = s.cores[k];
            if (!c.coreOnly) want.insert(want.end(), s.subs[k].begin(), s.subs[k].end());
            want.resize(c.size, 0);
            EXPECT_EQ(Held(buf, c.size), want) << k;
        }
        EXPECT_FALSE(d.Input().KTLParseFrameFilter(&buf, c.pad16));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(d.Input().m_nFrameCount, 3);
    }
}

TEST(FrameFilter, RefusesBuffersItCannotFill)
{
    const FilterStream s;
    TempStream file(s.stream, ".ktl");
    CKTLDecStream d;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(d.Input().KTLParseFilterInit(file.path().c_str(), false));
    CKTLDecRawFrameBuffer notOwned;
    EXPECT_FALSE(d.Input().KTLParseFrameFilter(&notOwned, false));
    EXPECT_FALSE(d.Input().KTLParseFrameFilter(nullptr, false));
    testing::internal::GetCapturedStdout();
    CKTLDecLLInputApps detached;
    EXPECT_FALSE(detached.KTLParseFilterInit(file.path().c_str(), false));
}

}  // namespace
