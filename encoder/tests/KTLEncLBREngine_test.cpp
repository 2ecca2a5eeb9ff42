// The low-bit-rate engine on its own: an engine that was never set up refuses every call
// cleanly, a configuration without channels is refused with the library's text, and the
// 16-byte stream header is composed from the record's fields.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncLBREngine.h"
#include "testsupport/ParseHelpers.h"

namespace {

struct Engine {
    Engine() : engine(q.cfg.get(), &q.drv) { q.cfg->m_pInfoStream = &log; }
    cfgtest::QuietConfig q;
    std::ostringstream log;
    CKTLEncLBREngine engine;
};

TEST(LBREngine, CallsBeforeASuccessfulInitializeFailCleanly) {
    Engine e;
    std::vector<int> samples(4096, 1000);
    CAudioPtrs block;
    block.m_pnSamples = samples.data();
    EXPECT_FALSE(e.engine.FillInputBuffer(samples.data(), 0));
    EXPECT_FALSE(e.engine.InitInputBuffer(&block, 1, 4096));
    EXPECT_FALSE(e.engine.EncodeFrame(1));
    EXPECT_TRUE(e.engine.EmbedStereoDownMixCoeffs());
    EXPECT_TRUE(e.engine.GetOutput().empty());
}

TEST(LBREngine, NoChannelsIsRefusedWithTheLibraryText) {
    Engine e;
    e.q.cfg->m_nMediaType = 7;
    cfgtest::Amend(*e.q.cfg, [&](ConfigRequest& r) { r.m_nDiscKind = 1; });
    EXPECT_FALSE(e.engine.Initialize());
    EXPECT_EQ(e.q.cfg->m_nLBRTarget, 2);
    EXPECT_NE(
        e.log.str().find("\nError -2 initializing the encoder instance:\nInvalid number of channels 0\n"),
        std::string::npos)
        << e.log.str();
    EXPECT_FALSE(e.engine.EncodeFrame(1));
}

// The header fields by the stream layout: rate index 12 is 48000 Hz, the flags are the record's
// option bits 8-13 (24-bit 0x100 -> 0x01, LFE 0x200 -> 0x02, full rate 0x1400 -> 0x14).
TEST(LBREngine, StreamHeaderComposition) {
    Engine e;
    LBRSubStreamHeader h;
    EXPECT_EQ(e.engine.ComposeLBRStreamHeader(0x800, 0x000F, 48000, 92624, 92624,
                                              0x1400 | 0x100 | 0x200 | 0x10000, h),
              0);
    EXPECT_EQ(h.headerType, 2u);
    EXPECT_EQ(h.rateIndex, 12u);
    EXPECT_EQ(h.speakerMask, 0x000Fu);
    EXPECT_EQ(h.version, 0x800u);
    EXPECT_EQ(h.flags, 0x17u);
    EXPECT_EQ(h.bitRateA, 92624u);
    EXPECT_EQ(e.engine.ComposeLBRStreamHeader(0x800, 2, 44000, 96000, 96000, 0, h), -5);
    EXPECT_NE(e.log.str().find("sample rate 44000 not found in table\n"), std::string::npos) << e.log.str();
}

} // namespace
