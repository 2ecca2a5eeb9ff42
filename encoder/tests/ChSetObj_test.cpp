// Channel sets as the configuration reader builds them: channels, mode bits.
#include <gtest/gtest.h>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncHandle.h"
#include "encoder/internal/KTLEncTimeDProc.h"

// The set holds its configuration by reference, which the address check proves, so the
// configuration is created first and must outlive the set. Numbers start at 0 and texts empty.
TEST(ChSetObj, EmptyWhenCreated) {
    Config_type cfg(nullptr);
    CKTLEncChSetObj s(cfg, "main");
    EXPECT_EQ(s.m_sObjName, "main");
    EXPECT_EQ(&s.m_Config, &cfg);
    EXPECT_TRUE(s.m_Channels.empty());
    EXPECT_EQ(s.m_nNumCh, 0u);
    EXPECT_EQ(s.m_nBitWidth, 0);
    EXPECT_EQ(s.m_nFsChSet, 0);
    EXPECT_TRUE(s.m_sMatrixTag.empty());
    EXPECT_EQ(s.m_nMode, 0u);
}

// AddChannel returns the very pointer the set stores, so a caller may go on filling in the
// channel. Line order becomes index order, m_nNumCh follows the vector's size, and a new channel
// has no sample storage yet.
TEST(ChSetObj, ChannelsAreOwnedInLineOrder) {
    Config_type cfg(nullptr);
    CKTLEncChSetObj s(cfg, "st");
    CSampleBin<int>* l = s.AddChannel("L", "KTL_CHCFG_LEFT");
    CSampleBin<int>* r = s.AddChannel("R", "KTL_CHCFG_RIGHT");
    ASSERT_EQ(s.m_Channels.size(), 2u);
    EXPECT_EQ(s.m_Channels[0], l);
    EXPECT_EQ(s.m_Channels[1], r);
    EXPECT_EQ(s.m_nNumCh, 2u);
    EXPECT_EQ(r->GetName(), "R");
    EXPECT_EQ(r->GetSpeaker(), "KTL_CHCFG_RIGHT");
    EXPECT_EQ(r->GetFrame(), 0u);
    EXPECT_EQ(r->m_pStart, nullptr);
}

TEST(ChSetObj, ModeBitsOneAtATime) {
    Config_type cfg(nullptr);
    CKTLEncChSetObj s(cfg, "x");
    s.SetMode(KTLCHSETOBJ_MODE_CHMASK_ENABLED, true);
    s.SetDownMixFlag(true);
    s.SetDownMixEmbeddedFlag(true);
    EXPECT_TRUE(s.GetChMaskEnabledFlag());
    EXPECT_TRUE(s.GetDownMixFlag());
    EXPECT_TRUE(s.GetMode(KTLCHSETOBJ_MODE_DWNMIX_EMBEDDED));
    // Setting one bit leaves the others alone: 16 + 2 + 4 = 22.
    EXPECT_EQ(s.m_nMode, 16u | 2u | 4u);
    // Accepting 3 would also turn on bit 1 and give 23, so a value with two bits must change
    // nothing.
    s.SetMode(3, true);   // not a single bit
    s.SetMode(256, true); // beyond the mode bits
    EXPECT_EQ(s.m_nMode, 16u | 2u | 4u);
    // Bits 2 and 4 are both on, yet asking for 6 answers false, because a query takes a single bit
    // too.
    EXPECT_FALSE(s.GetMode(6));
    s.SetDownMixFlag(false);
    EXPECT_FALSE(s.GetDownMixFlag());
    EXPECT_EQ(s.m_nMode, 16u | 4u);
}

TEST(EncTimeDProc, CreatedByTheHandleOverItsConfiguration) {
    CEnc h(nullptr);
    ASSERT_NE(h.m_pConfig, nullptr);
    ASSERT_NE(h.m_pEncTimeDProc, nullptr);
    EXPECT_EQ(&h.m_pEncTimeDProc->m_Config, h.m_pConfig);
    EXPECT_EQ(h.m_pEncTimeDProc->m_nuTotalNumCh, 0u);
    EXPECT_FALSE(h.m_pEncTimeDProc->m_bOutputStarted);
    EXPECT_FALSE(h.m_pEncTimeDProc->m_bFlushFinished);
}
