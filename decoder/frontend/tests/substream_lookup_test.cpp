// The stream engine's substream look-ups by position and ExtSSID, and the reset of its
// stream-mode bits. Decoder 0 is the core-substream decoder, 1..3 the extension-substream ones.
#include <gtest/gtest.h>

#include "decoder/frontend/DecStream.h"
#include "streamformat/SubStrmHdr.h"

namespace {

TEST(StreamDecoder, SubStreamPositionsAndIDs) {
    CKTLDecStream stream;
    int n = 9;
    EXPECT_FALSE(stream.GetSubStreamIndexByExtSSIndex(0, n));
    EXPECT_EQ(n, 0);
    n = 9;
    EXPECT_FALSE(stream.GetLastActiveSubStreamIndex(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(stream.GetSubStreamID(0), -1); // neither a core nor a header
    EXPECT_EQ(stream.GetSubStreamID(1), -1);
    EXPECT_EQ(stream.GetSubStreamID(4), -1);

    // A core without extension substream serves ExtSSID 0.
    CKTLDecSubStream* d0 = stream.GetSubStreamDecoderByIndex(0);
    d0->bActive = true;
    d0->SetDecSubStreamMode(KTLDEC_SSMODE_CORE, true);
    EXPECT_EQ(stream.GetSubStreamID(0), 0);
    n = 9;
    ASSERT_TRUE(stream.GetSubStreamIndexByExtSSIndex(0, n));
    EXPECT_EQ(n, 0);

    // Extension decoders: 1 active with ExtSSID 2, 2 inactive with 3, 3 active with 1.
    CKTLSubStrmHdr h1, h2, h3;
    h1.nExtSSIndex = 2;
    h2.nExtSSIndex = 3;
    h3.nExtSSIndex = 1;
    const CKTLSubStrmHdr* headers[3] = {&h1, &h2, &h3};
    for (int k = 1; k <= 3; ++k) {
        CKTLDecSubStream* d = stream.GetSubStreamDecoderByIndex(k);
        d->SetHeader(headers[k - 1]);
        d->SetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM, true);
        d->bActive = k != 2;
    }
    struct Position {
        int id;
        bool found;
        int n;
    };
    const Position positions[] = {{2, true, 1}, {1, true, 2}, {3, false, 0}, {0, true, 0}};
    for (const auto& p : positions) {
        SCOPED_TRACE(p.id);
        n = 9;
        EXPECT_EQ(stream.GetSubStreamIndexByExtSSIndex(p.id, n), p.found);
        EXPECT_EQ(n, p.n);
    }
    EXPECT_EQ(stream.GetSubStreamID(1), 2);
    EXPECT_EQ(stream.GetSubStreamID(2), -1); // inactive
    EXPECT_EQ(stream.GetSubStreamID(3), 1);
    ASSERT_TRUE(stream.GetLastActiveSubStreamIndex(n));
    EXPECT_EQ(n, 1); // decoder 2 is inactive: the run ends at decoder 1
    stream.GetSubStreamDecoderByIndex(2)->bActive = true;
    ASSERT_TRUE(stream.GetLastActiveSubStreamIndex(n));
    EXPECT_EQ(n, 3);

    // A core-substream decoder carrying an extension substream serves its header's ExtSSID.
    CKTLSubStrmHdr h0;
    h0.nExtSSIndex = 3;
    d0->SetHeader(&h0);
    d0->SetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM, true);
    EXPECT_EQ(stream.GetSubStreamID(0), 3);
    ASSERT_TRUE(stream.GetSubStreamIndexByExtSSIndex(3, n));
    EXPECT_EQ(n, 0);
    // ExtSSID 0 is no longer the core's: nobody serves it.
    EXPECT_FALSE(stream.GetSubStreamIndexByExtSSIndex(0, n));
    EXPECT_EQ(n, 0);
    // An inactive core-substream decoder answers nothing.
    d0->bActive = false;
    EXPECT_FALSE(stream.GetSubStreamIndexByExtSSIndex(2, n));
    EXPECT_FALSE(stream.GetLastActiveSubStreamIndex(n));
    EXPECT_EQ(n, 0);
    for (int k = 0; k <= 3; ++k)
        stream.GetSubStreamDecoderByIndex(k)->SetHeader(nullptr);
}

TEST(StreamDecoder, ResetDecStreamModeClearsEveryBit) {
    CKTLDecStream stream;
    stream.SetDecStreamMode(KTLDEC_SMODE_CORE_ONLY, true);
    stream.SetDecStreamMode(KTLDEC_SMODE_MIX_ASSET_512, true);
    ASSERT_TRUE(stream.GetDecStreamMode(KTLDEC_SMODE_CORE_ONLY));
    stream.ResetDecStreamMode();
    EXPECT_FALSE(stream.GetDecStreamMode(KTLDEC_SMODE_CORE_ONLY));
    EXPECT_FALSE(stream.GetDecStreamMode(KTLDEC_SMODE_MIX_ASSET_512));
    EXPECT_EQ(stream.m_nDecStreamMode, 0u);
}

} // namespace
