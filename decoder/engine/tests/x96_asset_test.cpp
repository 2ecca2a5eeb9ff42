// X96 through the lossy handle and the asset engine: a 48 kHz core with X96 is reported and
// buffered at 96000 Hz; the handle keeps the loss counter, so an X96 lost after good frames is
// bridged for 99 frames and the 100th fails the decode without throwing; an X96 component of the
// extension substream beside a core component is decoded like X96 at the end of the core frame,
// and with an XBR component beside both the residuals land on the X96 bands as they do when
// the frame decoder is given the same data.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/tests/EngineCoreFrames.h"

using namespace coretest;

namespace {

HeaderFields X96Header() {
    HeaderFields h = Header(2, 16, 13);
    h.nblks = 31; // 1024 samples: 4 subsubframes
    h.extAudio = 1;
    h.extAudioId = 2;
    return h;
}

X96SetFields Set() {
    X96SetFields x;
    x.channels = 2;
    x.start = 0;
    for (int c = 0; c < 8; ++c) {
        x.nsubs[c] = 64;
        x.shuff[c] = 5;
        x.bhuff[c] = 7;
        for (int q = 1; q <= 10; ++q)
            x.sel[c][q - 1] = BooksOfIndex(q);
    }
    return x;
}

X96SubframeFields X96Data(Lcg& g) {
    X96SubframeFields s;
    for (int c = 0; c < 2; ++c)
        for (int b = 0; b < 64; ++b) {
            s.v[c][b] = g.Next(0, 4);
            s.scale[c][b] = g.Next(10, 40);
            s.vq[c][b][0] = g.Next(0, 1023);
            s.vq[c][b][1] = g.Next(0, 1023);
            for (int i = 0; i < 32; ++i)
                s.audio[c][b][i] = s.v[c][b] >= 2 ? g.Next(-1, 1) : 0;
        }
    return s;
}

std::vector<uint32_t> WithoutGuard(std::vector<uint32_t> words) {
    words.pop_back();
    return words;
}

std::vector<unsigned char> Bytes(const std::vector<uint32_t>& words) {
    std::vector<unsigned char> b;
    for (uint32_t w : words)
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<unsigned char>(w >> s));
    return b;
}

// One asset through the engine e: the core frame of h without extension as a core component
// (its sync the extension substream's), then the given components in component order. The
// engine must say nothing, decode X96, and put out the reference's 2048 samples of both channels
// at 96000 Hz.
void ExpectAssetDecodesAs(CKTLDecEngine& e, HeaderFields h, const SubframeFields& core,
                          const std::vector<std::pair<unsigned, std::vector<uint8_t>>>& components,
                          const CFrame& reference) {
    h.extAudio = 0;
    std::vector<unsigned char> bytes = Bytes(WithoutGuard(BuildFrame(h, {core})));
    const size_t coreBytes = bytes.size();
    bytes[0] = 0x02;
    bytes[1] = 0xB0;
    bytes[2] = 0x92;
    bytes[3] = 0x61;
    CKTLAssetHeader a;
    a.nuCodingMode = KTL_CODING_MODE_COMPONENTS;
    a.SetCompFsize(KTL_EXSUBSTREAM_CORE, unsigned(coreBytes));
    for (const auto& [type, part] : components) {
        bytes.insert(bytes.end(), part.begin(), part.end());
        a.SetCompFsize(type, unsigned(part.size()));
    }
    testing::internal::CaptureStdout();
    ASSERT_TRUE(e.DecodeAsset(a, bytes.data(), uint32_t(bytes.size())));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const CDecLossyEngine& lossy = *e.m_pLossyEngine;
    ASSERT_NE(lossy.CoreFrame(), nullptr);
    EXPECT_TRUE(lossy.CoreFrame()->m_bX96Present);
    for (int c = 0; c < 2; ++c) {
        const CBufferAudioCh& b = lossy.m_DecBuffer[c];
        ASSERT_EQ(b.nNumSamples, 2048u);
        EXPECT_EQ(b.nSampleRate, 96000u);
        for (int i = 0; i < 2048; ++i)
            ASSERT_EQ(b.pnSamples[i], reference.m_OutputPCM[c][size_t(i)]) << c << " " << i;
    }
}

} // namespace

TEST(EngineX96, HandleReportsTwiceTheRateAndStopsAfterTheLossCounter) {
    Lcg g{9};
    const HeaderFields h = X96Header();
    const SubframeFields core = RandomSubframe(h, g, 3, 8);
    const std::vector<uint32_t> good =
        WithoutGuard(BuildFrameWithChunks(h, {core}, {X96CoreBytes(h, 7, Set(), {X96Data(g)}, {4})}));
    const std::vector<uint32_t> lost = WithoutGuard(BuildFrame(h, {core}));

    CDecLossyEngine lossy;
    ASSERT_TRUE(lossy.KTLDecodeInit(nullptr));
    lossy.SetCoreFrameWords(good.data(), good.size());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(lossy.KTLDecodeFrame());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    int channels = 0, rate = 0, bits = 0;
    unsigned mask = 0, ms = 0;
    lossy.GetDecodeHeaderData(nullptr, channels, rate, bits, mask, ms);
    EXPECT_EQ(rate, 96000);
    EXPECT_EQ(lossy.m_DecBuffer[0].nSampleRate, 96000u);
    EXPECT_EQ(lossy.m_DecBuffer[0].nNumSamples, 2048u);
    EXPECT_EQ(lossy.X96Retry(), 100);

    for (int k = 0; k < 99; ++k) {
        lossy.SetCoreFrameWords(lost.data(), lost.size());
        testing::internal::CaptureStdout();
        ASSERT_TRUE(lossy.KTLDecodeFrame()) << k;
        ASSERT_EQ(testing::internal::GetCapturedStdout(),
                  "WARNNING: X96kSyncError; The core audio will be interpolated 2x !\n");
        ASSERT_EQ(lossy.m_DecBuffer[1].nNumSamples, 2048u);
    }
    lossy.SetCoreFrameWords(lost.data(), lost.size());
    testing::internal::CaptureStdout();
    bool ok = true;
    EXPECT_NO_THROW(ok = lossy.KTLDecodeFrame());
    EXPECT_FALSE(ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: The decoder could not recover from the X96kSync Error; EXITING !\n");
    // A new decode starts with the counter at 0: a frame without X96 is then just a core.
    ASSERT_TRUE(lossy.KTLDecodeInit(nullptr));
    lossy.SetCoreFrameWords(lost.data(), lost.size());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(lossy.KTLDecodeFrame());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(lossy.m_DecBuffer[0].nSampleRate, 48000u);
}

TEST(EngineX96, ComponentBesideACoreComponentDecodesLikeX96InTheCoreFrame) {
    Lcg g{10};
    const HeaderFields h = X96Header();
    const SubframeFields core = RandomSubframe(h, g, 3, 8);
    const X96SetFields x = Set();
    const X96SubframeFields s = X96Data(g);
    // The reference: X96 at the end of the core frame.
    enginetest::ReferenceCore ref;
    ASSERT_EQ(ref.Decode(WithoutGuard(BuildFrameWithChunks(h, {core}, {X96CoreBytes(h, 7, x, {s}, {4})})), 0),
              0);
    ASSERT_TRUE(ref.frame.m_bX96Present);

    // The asset: a core component without extension, then the X96 component of one set.
    const std::vector<uint8_t> component =
        X96ComponentBytes(7, true, {x}, {X96SetBytes(h, 7, true, x, {s}, {4})});
    CKTLDecEngine e;
    ExpectAssetDecodesAs(e, h, core, {{KTL_EXSUBSTREAM_X96, component}}, ref.frame);
}

TEST(EngineX96, XBRAndX96ComponentsBesideACoreComponentDecodeTogether) {
    Lcg g{11};
    const HeaderFields h = X96Header();
    const SubframeFields core = RandomSubframe(h, g, 3, 8);
    const X96SetFields x = Set();
    const X96SubframeFields s = X96Data(g);
    // XBR residuals for all 64 bands of both channels (no transients: one scale per band).
    XBRFields xbr;
    XBRSetFields set;
    set.channels = 2;
    set.bandWidthCode = 2;
    set.bands[0] = set.bands[1] = 64;
    xbr.sets = {set};
    XBRSubframeFields f;
    for (int c = 0; c < 2; ++c) {
        f.allocWidthCode[c] = 3;
        f.scaleBits[c] = 6;
        for (int b = 0; b < 64; ++b) {
            const int a = g.Next(0, 12);
            f.alloc[c][b] = a;
            f.scale[c][b][0] = g.Next(20, 62);
            const int top = a == 0 ? 0 : a <= 7 ? (kXBRBlockLevels[a - 1] - 1) / 2 : (1 << (a - 4)) - 1;
            for (int i = 0; i < 32; ++i)
                f.codes[c][b][i] = g.Next(-top, top);
        }
    }
    xbr.data = {{f}};
    const std::vector<uint8_t> xbrBytes = XBRBytes(h, {core}, xbr);
    std::vector<uint32_t> xbrWords = WordsOfBytesWithGuard(xbrBytes);

    // The references: X96 at the end of the core frame, with and without the XBR component.
    const std::vector<uint32_t> withX96 =
        WithoutGuard(BuildFrameWithChunks(h, {core}, {X96CoreBytes(h, 7, x, {s}, {4})}));
    enginetest::ReferenceCore alone, ref;
    ASSERT_EQ(alone.Decode(withX96, 0), 0);
    ref.frame.SetExtSubStreamComponent(KTL_STREAM_XBR, xbrWords.data(), int(xbrWords.size()) - 1);
    ASSERT_EQ(ref.Decode(withX96, 0), 0);
    ASSERT_TRUE(ref.frame.m_bX96Present);
    ASSERT_TRUE(ref.frame.m_bXBRPresent);
    ASSERT_EQ(ref.frame.m_nXBRStatus, 0);
    int differ = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 2048; ++i)
            differ += ref.frame.m_OutputPCM[c][size_t(i)] != alone.frame.m_OutputPCM[c][size_t(i)];
    EXPECT_GT(differ, 0); // the residuals change the output

    // The asset: a core component without extension, then the XBR and X96 components.
    const std::vector<uint8_t> component =
        X96ComponentBytes(7, true, {x}, {X96SetBytes(h, 7, true, x, {s}, {4})});
    CKTLDecEngine e;
    ExpectAssetDecodesAs(e, h, core, {{KTL_EXSUBSTREAM_XBR, xbrBytes}, {KTL_EXSUBSTREAM_X96, component}},
                         ref.frame);
    ASSERT_NE(e.m_pLossyEngine->CoreFrame(), nullptr);
    EXPECT_TRUE(e.m_pLossyEngine->CoreFrame()->m_bXBRPresent);
    EXPECT_EQ(e.m_pLossyEngine->CoreFrame()->m_nXBRStatus, 0);
}
