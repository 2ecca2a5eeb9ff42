// The request record: what the configuration file asked stays as asked through the validation
// and the derivation, while the working copies of the settings they amend change.
#include <gtest/gtest.h>

#include "encoder/internal/ConfigType.h"
#include "encoder/tests/LossyEncode.h"

TEST(ConfigRequest, KeepsWhatWasAskedThroughTheDerivation) {
    cfgtest::LossyEncode e(2, cfgtest::kMask51, 9, 24, 48000, 0);
    ASSERT_TRUE(e.q.Parse("BEGIN LOSSY\n"
                          "BITRATE = 1536000\n"
                          "DRC_PROFILE = DRC_PROFILE_FILM_LIGHT\n"
                          "END LOSSY\n"
                          "BEGIN PACKAGE\n"
                          "DIALOGNORM = -20\n"
                          "END PACKAGE\n"));
    const Config_type& c = *e.q.cfg;
    // The dialnorm code and the DRC profile are derived by the set-up alone.
    EXPECT_EQ(c.Plan().m_nDialNormCode, 0);
    EXPECT_EQ(c.Plan().m_nDRCProfile, 0);
    ASSERT_EQ(e.Run(), "");

    const ConfigRequest& asked = c.Request();
    EXPECT_EQ(asked.m_nRequestedBitRate, 1536000);
    EXPECT_EQ(asked.m_nDialNorm, 20);
    EXPECT_TRUE(asked.m_bDialNormEnabled);
    EXPECT_EQ(asked.m_nDRCProfile, 1);
    EXPECT_EQ(asked.m_nuAskedEncodeMode, static_cast<uint32_t>(KTLENC_MODE_LOSSY));

    // Derived: the dialnorm code is 31 - 20; a DRC profile holds on broadcast only; DVD-Video at
    // 48 kHz codes its upper rate for an asked rate above 1000000.
    EXPECT_EQ(c.Plan().m_nDialNormCode, 11);
    EXPECT_EQ(c.Plan().m_nDRCProfile, 0);
    EXPECT_EQ(c.MediaBitRate(), 1509750);
}

// A request adopted whole replaces the asked values but leaves the working copies alone.
TEST(ConfigRequest, AdoptedRequestLeavesWorkingCopies) {
    cfgtest::QuietConfig q;
    Config_type& c = *q.cfg;
    ASSERT_TRUE(q.Parse("BEGIN PACKAGE\nMEDIA_TYPE = BD\nDIALOGNORM = -12\nEND PACKAGE\n"));
    EXPECT_EQ(c.Request().m_nMediaType, 7);
    EXPECT_EQ(c.Request().m_nDiscKind, 1);
    EXPECT_EQ(c.Request().m_sMediaTypeName, "BD");
    ConfigRequest r;
    r.m_nRequestedBitRate = 768000;
    c.AdoptRequest(r);
    EXPECT_EQ(c.Request().m_nRequestedBitRate, 768000);
    EXPECT_EQ(c.Request().m_nMediaType, 0);
    EXPECT_EQ(c.Request().m_sMediaTypeName, "Not Set!");
    EXPECT_EQ(c.m_nMediaType, 7);
    EXPECT_EQ(c.Request().m_nDialNorm, 31); // the adopted request's default
}
