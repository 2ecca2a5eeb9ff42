// The description kind of the lossy engine's decoded channels: the first active channel's kind,
// and whether every active channel shares one. A channel is active with samples, a bit width,
// a sample rate and a description; a channel-mask description with mask 0 is not active.
#include <gtest/gtest.h>

#include "decoder/engine/DecLossyEngine.h"
#include "streamformat/BufferAudioCh.h"

namespace {

void Fill(CBufferAudioCh& b) {
    ASSERT_TRUE(b.ReallocBuffer(16));
    b.nNumSamples = 16;
    b.nBitWidth = 24;
    b.nSampleRate = 48000;
}

TEST(DecChBufferType, FirstActiveKindAndWhetherAllShareIt) {
    CDecLossyEngine e;
    EXPECT_EQ(e.GetFirstDecChBufferType(), 0u);
    EXPECT_TRUE(e.IsDecChBufferSameType(KTL_CHTYPE_CHMASK));

    // Buffer 0 has mask 0, buffer 1 no rate, buffer 2 no description: none of them counts.
    Fill(e.m_DecBuffer[0]);
    e.m_DecBuffer[0].SetChMask(0);
    Fill(e.m_DecBuffer[1]);
    e.m_DecBuffer[1].SetMixChIndex(4);
    e.m_DecBuffer[1].nSampleRate = 0;
    Fill(e.m_DecBuffer[2]);
    EXPECT_EQ(e.GetFirstDecChBufferType(), 0u);
    EXPECT_TRUE(e.IsDecChBufferSameType(KTL_CHTYPE_SPKCFG));

    Fill(e.m_DecBuffer[3]);
    e.m_DecBuffer[3].SetSpeakerCfg(1, 0, 0);
    Fill(e.m_DecBuffer[5]);
    e.m_DecBuffer[5].SetSpeakerCfg(2, 0, 0);
    EXPECT_EQ(e.GetFirstDecChBufferType(), unsigned(KTL_CHTYPE_SPKCFG));
    EXPECT_TRUE(e.IsDecChBufferSameType(KTL_CHTYPE_SPKCFG));
    EXPECT_FALSE(e.IsDecChBufferSameType(KTL_CHTYPE_MIXCH));

    Fill(e.m_DecBuffer[7]);
    e.m_DecBuffer[7].SetMixChIndex(1);
    EXPECT_EQ(e.GetFirstDecChBufferType(), unsigned(KTL_CHTYPE_SPKCFG));
    EXPECT_FALSE(e.IsDecChBufferSameType(KTL_CHTYPE_SPKCFG));
}

} // namespace
