// The lossy handle over the core frame decoder: decoded buffers labelled by the core layout with
// the frame's PCM, header data, stream duration from the size, verify-mode failures, refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tests/CoreFrameFixtures.h"
#include "decoder/engine/DecLossyEngine.h"

using namespace coretest;

namespace {

std::vector<uint32_t> FiveOneFrame(uint32_t seed, uint32_t dsync = 0xFFFF)
{
    Lcg g{seed};
    HeaderFields h = Header(5, 16, 13);
    h.amode = 9;
    h.lff = 2;
    h.nblks = 31;  // one subframe of four subsubframes: 1024 samples
    h.pcmr = 2;  // 20-bit source
    std::vector<SubframeFields> subs = {RandomSubframe(h, g, 3, 10)};
    subs[0].lfeScale = 60;
    for (int j = 0; j < 16; ++j) subs[0].lfe[j] = g.Next(-50, 50);
    subs[0].dsync = dsync;
    std::vector<uint32_t> words = BuildFrame(h, subs);
    words.pop_back();  // the guard word
    return words;
}

}  // namespace

TEST(LossyHandle, FiveOneBuffersCarryTheFramesPCMUnderTheirMasks)
{
    const std::vector<uint32_t> words = FiveOneFrame(5);
    CDecLossyEngine handle;
    handle.SetCoreFrameWords(words.data(), words.size());
    ASSERT_TRUE(handle.KTLDecodeFrame());
    // The same frame through the core decoder alone.
    CFrame reference;
    std::vector<uint32_t> copy = words;
    copy.push_back(0);
    reference.m_FrameBuffer.SetFrameWords(copy.data(), int(words.size()));
    reference.m_FrameBuffer.m_bInSync = true;
    ASSERT_EQ(reference.DecodeCoreFrame(0), 0);
    const unsigned masks[6] = {1, 2, 4, 8, 16, 32};
    const int buffers[6] = {0, 1, 2, 3, 4, 8};
    for (int k = 0; k < 6; ++k) {
        const CBufferAudioCh& b = handle.m_DecBuffer[buffers[k]];
        unsigned mask = 0;
        ASSERT_TRUE(b.GetChMask(mask)) << k;
        EXPECT_EQ(mask, masks[k]);
        ASSERT_EQ(b.nNumSamples, 1024u);
        EXPECT_EQ(b.nSampleRate, 48000);
        for (int i = 0; i < 1024; ++i)
            ASSERT_EQ(b.pnSamples[i], reference.m_OutputPCM[k][size_t(i)]) << k << " " << i;
    }
    int channels = 0, rate = 0, bits = 0;
    unsigned mask = 0, duration = 0;
    handle.GetDecodeHeaderData(nullptr, channels, rate, bits, mask, duration);
    EXPECT_EQ(channels, 6);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(bits, 20);
    EXPECT_EQ(mask, 63u);
}

TEST(LossyHandle, LayoutsDurationsAndRefusals)
{
    const unsigned masks[12] = {1, 6, 6, 6, 6, 7, 70, 71, 30, 31, 0, 0};
    for (int amode = 0; amode < 12; ++amode)
        EXPECT_EQ(CDecLossyEngine::CoreChannelMask(amode), masks[amode]) << amode;
    EXPECT_EQ(CDecLossyEngine::CoreChannelMask(63), 0u);
    // Pair mask of a stereo core: L and R.
    EXPECT_EQ(CDecLossyEngine::CoreChannelMask(2) & 15u, 6u);

    unsigned frames = 0, ms = 0;
    EXPECT_TRUE(CDecLossyEngine::CoreStreamDuration(2048000, 2048, 512, 48000, frames, ms));
    EXPECT_EQ(frames, 1000u);
    EXPECT_EQ(ms, 10666u);
    EXPECT_FALSE(CDecLossyEngine::CoreStreamDuration(2048000, 0, 512, 48000, frames, ms));

    CDecLossyEngine handle;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(handle.KTLDecodeFrame());  // no core frame words
    const std::vector<uint32_t> words = FiveOneFrame(6);
    handle.SetCoreFrameWords(words.data(), words.size());
    handle.SetDecodeMode(KTLDEC_DMODE_LOSSLESS, true);
    EXPECT_FALSE(handle.KTLDecodeFrame());  // the core of a lossless decode
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Core decoder (CDecLossyEngine core frame decode) is not built: core of frame #1 not decoded.\n"
              "Core decoder (CDecLossyEngine core frame decode) is not built: core of frame #2 not decoded.\n");
}

TEST(LossyHandle, VerifyModeFailsADamagedFrameWithTheCoresReport)
{
    CDecLossyEngine handle;
    handle.SetDecodeMode(KTLDEC_DMODE_VERIFY_ERRORS, true);
    const std::vector<uint32_t> good = FiveOneFrame(7), bad = FiveOneFrame(8, 0xFFFE);
    handle.SetCoreFrameWords(good.data(), good.size());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(handle.KTLDecodeFrame());
    handle.SetCoreFrameWords(bad.data(), bad.size());
    EXPECT_FALSE(handle.KTLDecodeFrame());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Wrong DSYNC fffe detected at end of subframe 0 subsubframe 3\n\n"
              "Error found in Core for frame 1.\n");
    // Without verification the damaged frame decodes as silence.
    CDecLossyEngine plain;
    plain.SetCoreFrameWords(bad.data(), bad.size());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(plain.KTLDecodeFrame());
    testing::internal::GetCapturedStdout();
    unsigned mask = 0;
    EXPECT_FALSE(plain.m_DecBuffer[0].GetChMask(mask) && mask != 0);
}
