// The decoder's C interface: handle checks (null, other levels, freed handles) and the
// forwarders over a stream decoder working on files made here.
#include <gtest/gtest.h>

#include <string>

#include "decoder/engine/DecEngine.h"
#include "decoder/frontend/DecCInterface.h"
#include "decoder/engine/DecConfig.h"
#include "decoder/frontend/DecStream.h"
#include "testsupport/stream_maker.h"

namespace {

using namespace streammaker;

struct HeaderData {
    int channels = -1, rate = -1, bits = -1;
    unsigned mask = 12345, duration = 12345;
};

HeaderData Query(void* handle) {
    HeaderData h;
    KTLDEC_SW_DecodeGetHeaderData(handle, nullptr, h.channels, h.rate, h.bits, h.mask, h.duration);
    return h;
}

TEST(DecoderCInterface, InvalidHandlesGiveNeutralResultsWithoutBeingRead) {
    CKTLDecEngine asset; // level 2: not a stream decoder
    CKTLDecHdl base;     // level 0
    for (void* h : {static_cast<void*>(nullptr), static_cast<void*>(&asset), static_cast<void*>(&base)}) {
        EXPECT_EQ(KTLDEC_SW_GetDecodeMode(h, 8), 0);
        EXPECT_EQ(KTLDEC_SW_KTLHD_DumpInfo(h), 0);
        EXPECT_EQ(KTLDEC_SW_GetCoreFrmBytes(h), 0);
        EXPECT_EQ(KTLDEC_SW_GetEncodedFilePos_C_(h), 0u);
        EXPECT_EQ(KTLDEC_SW_INIT_PBR_C_(h, "x.ktlhd", 0), 0);
        const HeaderData d = Query(h);
        EXPECT_EQ(d.channels, -1); // nothing written
        KTLDEC_SW_FREE_C_(h);      // ignored
    }
    EXPECT_EQ(asset.level, 2);
    // A freed handle is refused by the registry; the pointer is never followed (ASan would see it).
    void* h = KTLDEC_SW_ALLOCATE_C_();
    ASSERT_NE(h, nullptr);
    EXPECT_NE(KTLDecStreamFromHandle(h), nullptr);
    KTLDEC_SW_FREE_C_(h);
    EXPECT_EQ(KTLDecStreamFromHandle(h), nullptr);
    EXPECT_EQ(KTLDEC_SW_GetDecodeMode(h, 8), 0);
    KTLDEC_SW_FREE_C_(h); // a second free is ignored
    EXPECT_EQ(KTLDEC_SW_TEST_C_(), 0);
}

TEST(DecoderCInterface, HandleLevelsAndBaseBehaviour) {
    CKTLDecStream stream;
    CKTLDecEngine engine;
    EXPECT_EQ(stream.kind, 3);
    EXPECT_EQ(stream.level, 4);
    EXPECT_EQ(engine.level, 2);
    EXPECT_EQ(engine.m_pLossyEngine->kind, 1);
    EXPECT_EQ(engine.m_pLossyEngine->level, 1);
    EXPECT_TRUE(engine.m_pLossyEngine->IsSeekable());
    EXPECT_FALSE(engine.IsSeekable());
    int c = 7, r = 7, b = 7;
    unsigned m = 7, d = 7;
    static_cast<CKTLDecHdl&>(engine).GetDecodeHeaderData(nullptr, c, r, b, m, d);
    EXPECT_EQ(c + r + b, 0);
    EXPECT_EQ(m + d, 0u);
}

TEST(DecoderCInterface, ContainerFactsAfterTheFirstFrame) {
    // 48 kHz, 512-sample frames, 9375 frames in the container's presentation: 100000 ms.
    const Bytes stream = Concat({LosslessFrame(900, 1), LosslessFrame(900, 2)});
    TempStream file(Container(stream, 9375, 512, 48000), ".ktlhd");
    void* h = KTLDEC_SW_ALLOCATE_C_();
    CKTLDecConfig options;
    options.bStreamVerify = true;
    ASSERT_TRUE(static_cast<CKTLDecHdl*>(h)->KTLDecodeInit(&options, file.path().c_str()));
    EXPECT_EQ(KTLDEC_SW_GetDecodeMode(h, 8), 1); // VBR container: lossless
    testing::internal::CaptureStdout();
    EXPECT_EQ(KTLDEC_SW_KTLHD_DumpInfo(h), 1);
    EXPECT_FALSE(testing::internal::GetCapturedStdout().empty());
    EXPECT_EQ(Query(h).channels, -1); // no asset yet: nothing written
    testing::internal::CaptureStdout();
    EXPECT_FALSE(static_cast<CKTLDecHdl*>(h)->KTLDecodeFrame()); // filler bytes are no lossless frame
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error found in XLL for frame #1\n"), std::string::npos) << out;
    const HeaderData d = Query(h);
    EXPECT_EQ(d.channels, 6);
    EXPECT_EQ(d.rate, 48000);
    EXPECT_EQ(d.bits, 24);
    EXPECT_EQ(d.mask, 0x3Fu); // speaker bits C, L R, Ls Rs, LFE1: channels 0x1 | 0x6 | 0x18 | 0x20
    EXPECT_EQ(d.duration, 100000u);
    EXPECT_GT(KTLDEC_SW_GetEncodedFilePos_C_(h), 0u);
    EXPECT_TRUE(KTLDecStreamFromHandle(h)->bFrameErrorFlag);
    KTLDEC_SW_FREE_C_(h);
}

TEST(DecoderEngine, ComponentsAreLocatedInOrderAndBoundedByTheAsset) {
    CKTLAssetHeader a;
    a.nuCodingMode = KTL_CODING_MODE_COMPONENTS;
    a.nuCoreExtensionMask = 0x10 | 0x20 | 0x200; // core, XBR, XLL
    a.SetCompFsize(KTL_EXSUBSTREAM_CORE, 100);
    a.SetCompFsize(KTL_EXSUBSTREAM_XBR, 40);
    a.SetCompFsize(KTL_EXSUBSTREAM_XLL, 500);
    KTLDecComponent c;
    ASSERT_TRUE(CKTLDecEngine::LocateComponent(a, KTL_EXSUBSTREAM_XLL, 640, c));
    EXPECT_EQ(c.offset, 140u);
    EXPECT_EQ(c.size, 500u);
    ASSERT_TRUE(CKTLDecEngine::LocateComponent(a, KTL_EXSUBSTREAM_XBR, 640, c));
    EXPECT_EQ(c.offset, 100u);
    EXPECT_FALSE(CKTLDecEngine::LocateComponent(a, KTL_EXSUBSTREAM_XLL, 639, c)); // past the asset
    EXPECT_FALSE(CKTLDecEngine::LocateComponent(a, KTL_EXSUBSTREAM_X96, 640, c)); // not included
    EXPECT_FALSE(CKTLDecEngine::LocateComponent(a, 9, 640, c));
}

} // namespace

namespace {

TEST(DecoderStream, FramesInMemoryOnlyWithInputModeOne) {
    using namespace streammaker;
    const Bytes stream = Concat({LosslessFrame(700, 1), LosslessFrame(760, 2)});
    CKTLDecConfig options;
    options.bStreamVerify = true;
    {
        CKTLDecStream s;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(s.KTLDecodeInit(&options, nullptr));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Encoded stream file not defined.\n");
    }
    options.nuDecInputMode = 1;
    CKTLDecStream s;
    ASSERT_TRUE(s.KTLDecodeInit(&options, nullptr));
    ASSERT_TRUE(s.SetEncFrameBufferPtr(stream.data(), stream.size()));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.KTLDecodeFrame());
    const std::string out = testing::internal::GetCapturedStdout();
    // The asset reached the lossless engine, whose filler bytes are no lossless frame.
    EXPECT_NE(out.find("Error found in XLL for frame #1\n"), std::string::npos) << out;
    EXPECT_TRUE(s.bFrameErrorFlag);
    EXPECT_EQ(s.LastFrame().subStreams.at(0).bytes, Bytes(stream.begin(), stream.begin() + 728));
}

} // namespace
