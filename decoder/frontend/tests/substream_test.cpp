// The substream decoder: its asset engines, active-asset queries and per-frame decode rules,
// and the stream decoder's lookups over its four substream decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/DecSubStream.h"

namespace {

void Activate(CKTLDecEngine* e) {
    ASSERT_NE(e, nullptr);
    e->bInactive = false;
}

TEST(SubStreamDecoder, EngineIndexesAndReallocation) {
    CKTLDecSubStream d;
    EXPECT_EQ(d.kind, 3);
    EXPECT_EQ(d.level, 3);
    EXPECT_NE(d.GetAssetDecoderByIndex(0), nullptr);
    EXPECT_EQ(d.GetAssetDecoderByIndex(1), nullptr);
    EXPECT_EQ(d.GetAssetDecoderByIndex(-1), nullptr);
    ASSERT_TRUE(d.ReallocNumAssetDecoders(3));
    CKTLDecEngine* third = d.GetAssetDecoderByIndex(3);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(d.GetAssetDecoderByIndex(4), nullptr);
    ASSERT_TRUE(d.ReallocNumAssetDecoders(2)); // never shrinks, keeps the engines
    EXPECT_EQ(d.NumFurtherAssetDecoders(), 3);
    EXPECT_EQ(d.GetAssetDecoderByIndex(3), third);
}

TEST(SubStreamDecoder, SubStreamModeBits) {
    CKTLDecSubStream d;
    d.SetDecSubStreamMode(KTLDEC_SSMODE_CORE, true);
    d.SetDecSubStreamMode(8, true); // not a mode bit: ignored
    EXPECT_TRUE(d.GetDecSubStreamMode(KTLDEC_SSMODE_CORE));
    EXPECT_FALSE(d.GetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM));
    EXPECT_FALSE(d.GetDecSubStreamMode(8));
    EXPECT_FALSE(d.GetDecStreamMode(KTLDEC_SMODE_ROUTE_BY_CORE)); // no parent
    d.ResetDecSubStreamMode();
    EXPECT_FALSE(d.GetDecSubStreamMode(KTLDEC_SSMODE_CORE));
}

TEST(SubStreamDecoder, ActiveAssetsInMixOrder) {
    CKTLDecSubStream d;
    ASSERT_TRUE(d.ReallocNumAssetDecoders(3));
    EXPECT_EQ(d.GetFirstActiveAsset(), nullptr);
    int i = 5;
    EXPECT_FALSE(d.GetFirstActiveAssetIndex(i));
    Activate(d.GetAssetDecoderByIndex(2));
    Activate(d.GetAssetDecoderByIndex(3));
    EXPECT_EQ(d.GetFirstActiveAsset(), d.GetAssetDecoderByIndex(2));
    ASSERT_TRUE(d.GetFirstActiveAssetIndex(i));
    EXPECT_EQ(i, 1); // index into the further engines
    ASSERT_TRUE(d.GetLastActiveAssetIndex(i));
    EXPECT_EQ(i, 2);
    Activate(d.GetAssetDecoderByIndex(0));
    ASSERT_TRUE(d.GetFirstActiveAssetIndex(i));
    EXPECT_EQ(i, -1);
    EXPECT_EQ(d.GetNumActiveAssets(), 3u);
    std::vector<CKTLDecEngine*> v;
    d.GenActiveAssetVector(v);
    EXPECT_EQ(v, (std::vector<CKTLDecEngine*>{d.GetAssetDecoderByIndex(0), d.GetAssetDecoderByIndex(2),
                                              d.GetAssetDecoderByIndex(3)}));
    unsigned k = 0;
    EXPECT_FALSE(d.GetMixAssetIndex(d.GetAssetDecoderByIndex(1), k)); // inactive
    for (CKTLDecEngine* e : v) {
        ASSERT_TRUE(d.GetMixAssetIndex(e, k));
        EXPECT_EQ(d.GetMixAsset(k), e);
    }
    EXPECT_EQ(d.GetMixAsset(3), nullptr);
    d.DeactivateAllAssets();
    EXPECT_EQ(d.GetNumActiveAssets(), 0u);
}

// The mix-order queries answer as the vector GenActiveAssetVector builds, for every pattern of
// active engines among a first engine and four further ones.
TEST(SubStreamDecoder, MixOrderQueriesAgreeWithTheActiveVector) {
    CKTLDecSubStream d;
    ASSERT_TRUE(d.ReallocNumAssetDecoders(4));
    CKTLDecEngine stranger;
    for (unsigned pattern = 0; pattern < 32; ++pattern) {
        SCOPED_TRACE(pattern);
        for (int i = 0; i <= 4; ++i)
            d.GetAssetDecoderByIndex(i)->bInactive = ((pattern >> i) & 1u) == 0;
        std::vector<CKTLDecEngine*> v;
        d.GenActiveAssetVector(v);
        EXPECT_EQ(d.GetNumActiveAssets(), unsigned(v.size()));
        for (unsigned k = 0; k < 7; ++k)
            EXPECT_EQ(d.GetMixAsset(k), k < v.size() ? v[k] : nullptr) << k;
        EXPECT_EQ(d.GetFirstActiveAsset(), v.empty() ? nullptr : v[0]);
        for (int i = 0; i <= 4; ++i) {
            CKTLDecEngine* e = d.GetAssetDecoderByIndex(i);
            const auto at = std::find(v.begin(), v.end(), e);
            unsigned k = 99;
            EXPECT_EQ(d.GetMixAssetIndex(e, k), at != v.end()) << i;
            // Found: its place in the vector; not found: the count of active engines.
            EXPECT_EQ(k, unsigned(at - v.begin())) << i;
        }
        unsigned k = 99;
        EXPECT_FALSE(d.GetMixAssetIndex(&stranger, k));
        EXPECT_EQ(k, unsigned(v.size()));
    }
}

TEST(SubStreamDecoder, AssetByIdAnswersTheCoreForIdZero) {
    CKTLDecSubStream d;
    CKTLSubStrmHdr hdr;
    hdr.SetNumAssets(2, true);
    d.SetHeader(&hdr);
    d.SetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM, true);
    ASSERT_TRUE(d.ReallocNumAssetDecoders(1));
    CKTLAssetHeader a1;
    a1.nuAssetIndex = 1;
    d.GetAssetDecoderByIndex(1)->m_pFrameAsset = &a1;
    EXPECT_EQ(d.GetAssetByAssetID(1), d.GetAssetDecoderByIndex(1));
    EXPECT_EQ(d.GetAssetByAssetID(0), nullptr); // no engine holds asset 0 and there is no core
    d.SetDecSubStreamMode(KTLDEC_SSMODE_CORE, true);
    EXPECT_EQ(d.GetAssetByAssetID(0), d.GetAssetDecoderByIndex(0));
}

// Outside stream-verify mode a substream whose first asset is inactive succeeds even when its
// further assets fail; in stream-verify mode the failures set the stream's frame error flag,
// while the substream's result stays that of its first asset.
TEST(SubStreamDecoder, FurtherAssetFailuresDoNotFailTheSubStream) {
    for (bool verify : {false, true}) {
        CKTLDecStream stream;
        stream.Options().bStreamVerify = verify;
        CKTLDecSubStream* d = stream.GetSubStreamDecoderByIndex(1);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(d->ReallocNumAssetDecoders(2));
        Activate(d->GetAssetDecoderByIndex(1)); // active but given no asset: fails
        Activate(d->GetAssetDecoderByIndex(2));
        testing::internal::CaptureStdout();
        EXPECT_TRUE(d->KTLDecodeFrame()) << verify;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Asset engine was given no asset to decode in this frame."), std::string::npos);
        EXPECT_EQ(stream.bFrameErrorFlag, verify);
        // A failed first asset fails the substream.
        Activate(d->GetAssetDecoderByIndex(0));
        testing::internal::CaptureStdout();
        EXPECT_FALSE(d->KTLDecodeFrame());
        testing::internal::GetCapturedStdout();
    }
}

TEST(StreamDecoder, SubStreamDecodersAndLookups) {
    CKTLDecStream stream;
    EXPECT_EQ(stream.GetSubStreamDecoderByIndex(4), nullptr);
    ASSERT_NE(stream.GetSubStreamDecoderByIndex(3), nullptr);
    EXPECT_EQ(stream.GetSubStreamDecoderByIndex(3)->GetParent(), &stream);
    EXPECT_EQ(stream.GetFirstActiveAsset(), nullptr);
    EXPECT_EQ(stream.GetSubStreamByExtSSIndex(0), nullptr);
    // Only ExtSSID 1 active, in the first extension-substream decoder.
    CKTLSubStrmHdr hdr;
    hdr.nExtSSIndex = 1;
    CKTLDecSubStream* d = stream.GetSubStreamDecoderByIndex(1);
    d->SetHeader(&hdr);
    d->bActive = true;
    d->SetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM, true);
    Activate(d->GetAssetDecoderByIndex(0));
    EXPECT_EQ(stream.GetSubStreamByExtSSIndex(1), d);
    EXPECT_EQ(stream.GetFirstActiveSubStream(), d);
    EXPECT_EQ(stream.GetFirstActiveAsset(), d->GetAssetDecoderByIndex(0));
    EXPECT_EQ(stream.GetMixAsset(0), d->GetAssetDecoderByIndex(0));
    EXPECT_EQ(stream.GetMixAsset(1), nullptr);
    // The core-substream decoder's active asset comes first in mix order.
    Activate(stream.GetSubStreamDecoderByIndex(0)->GetAssetDecoderByIndex(0));
    stream.GetSubStreamDecoderByIndex(0)->bActive = true;
    unsigned k = 9;
    ASSERT_TRUE(stream.GetMixAssetIndex(d->GetAssetDecoderByIndex(0), k));
    EXPECT_EQ(k, 1u);
    EXPECT_EQ(stream.GetFirstActiveAsset(), &stream.Engine());
    stream.SetDecStreamMode(KTLDEC_SMODE_MIX_PASS, true);
    d->nNumAssetsTaken = 1;
    d->GetAssetDecoderByIndex(0)->m_nFrameCounter = 7;
    stream.Reset();
    EXPECT_EQ(stream.GetFirstActiveAsset(), nullptr);
    EXPECT_FALSE(d->bActive);
    EXPECT_EQ(d->nNumAssetsTaken, 0);
    EXPECT_EQ(d->GetAssetDecoderByIndex(0)->m_nFrameCounter, 0u); // the engine was flushed
    EXPECT_FALSE(stream.GetDecStreamMode(KTLDEC_SMODE_MIX_PASS));
}

} // namespace

namespace {

// The stream decoder with its engine walk opened to the test.
class LinkedStream : public CKTLDecStream {
  public:
    using CKTLDecStreamEngine::AllAssetEngines;
    using CKTLDecStreamEngine::LinkAssetEngines;
};

} // namespace

// Linking reaches every engine AllAssetEngines lists, the further engines of each substream
// decoder included, and gives them all the stream's one link.
TEST(StreamDecoder, LinkAssetEnginesReachesEveryEngine) {
    LinkedStream stream;
    for (int n = 0; n < 4; ++n)
        ASSERT_TRUE(stream.GetSubStreamDecoderByIndex(n)->ReallocNumAssetDecoders(n + 1));
    const std::vector<CKTLDecEngine*> all = stream.AllAssetEngines();
    ASSERT_EQ(all.size(), 4u + 1u + 2u + 3u + 4u);
    for (CKTLDecEngine* e : all)
        e->pStreamLink = nullptr;
    stream.LinkAssetEngines();
    ASSERT_NE(all.front()->pStreamLink, nullptr);
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i]->pStreamLink, all.front()->pStreamLink) << i;
}
