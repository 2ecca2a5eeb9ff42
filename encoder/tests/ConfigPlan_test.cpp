// The bit rates of the plan as a function of the request and the validated layout alone, worked
// by hand from the media rules: DVD-Video codes 754500 or 1509750 b/s at 48 and 96 kHz, CD
// 1234800 at 44.1 and 88.2 kHz; other media take the asked rate.
#include <gtest/gtest.h>

#include <optional>

#include "encoder/internal/ConfigType.h"
#include "encoder/tests/ChSetHelpers.h"
#include "encoder/tests/LossyEncode.h"

namespace {

struct Case {
    const char* name;
    int32_t media, asked, sampleRate, amode, inputs;
    int32_t mediaRate, target;
};

ConfigRequest Asking(int32_t media, int32_t rate) {
    ConfigRequest r;
    r.m_nMediaType = media;
    r.m_nRequestedBitRate = rate;
    return r;
}

} // namespace

TEST(ConfigPlan, BitRatesFromRequestAndLayout) {
    const Case cases[] = {
        // Blu-ray 5.1 takes the asked rate as it is.
        {"BD 5.1 at 1510000", 7, 1510000, 48000, 9, 6, 1510000, 1510000},
        // DVD-Video at 48 kHz: an asked rate above 1000000 takes the upper rate, one at or below
        // it the lower.
        {"DVD 48k asked 1536000", 2, 1536000, 48000, 9, 6, 1509750, 1509750},
        {"DVD 48k asked 1000000", 2, 1000000, 48000, 9, 6, 754500, 754500},
        // Without an asked rate the input channels choose: more than three, the upper rate.
        {"DVD 48k 5.1 none asked", 2, 0, 48000, 9, 6, 1509750, 1509750},
        {"DVD 48k 3.0 none asked", 2, 0, 48000, 5, 3, 754500, 754500},
        // At 96 kHz more than two input channels take the upper rate.
        {"DVD 96k stereo none asked", 2, 0, 96000, 2, 2, 754500, 754500},
        {"DVD 96k 3.0 none asked", 2, 0, 96000, 5, 3, 1509750, 1509750},
        // CD: 1234800 whatever was asked, at 44.1 and at 88.2 kHz.
        {"CD 44.1k none asked", 2, 0, 44100, 2, 2, 1234800, 1234800},
        {"CD 44.1k asked 768000", 2, 768000, 44100, 2, 2, 1234800, 1234800},
        {"CD 88.2k", 2, 1500000, 88200, 2, 2, 1234800, 1234800},
        // Broadcast without an asked rate: nothing to start from (the set-up warns).
        {"Broadcast none asked", 3, 0, 48000, 9, 6, 0, 0},
        {"Broadcast 5.1 at 768000", 3, 768000, 48000, 9, 6, 768000, 768000},
        // A CD or DVD-Video rate the media rule cannot give (a sample rate the validation
        // refuses): the target falls back on the layout, 754500 for core layouts of up to three
        // channels (AMODE below 7), else 1509750.
        {"DVD 32k stereo", 2, 0, 32000, 2, 2, 0, 754500},
        {"DVD 32k 5.0", 2, 0, 32000, 9, 5, 0, 1509750},
    };
    for (const Case& k : cases) {
        const ConfigRequest request = Asking(k.media, k.asked);
        // The validation fixes the media rate of CD and DVD-Video; the derivation starts from it.
        PlanFacts facts{k.media, k.sampleRate, k.amode, k.inputs, std::nullopt};
        if (k.media == 2) facts.m_ValidatedMediaBitRate = PlanMediaBitRate(request, facts);
        const ConfigPlan plan = DeriveBitRatePlan(request, facts);
        EXPECT_EQ(plan.m_nMediaBitRate, k.mediaRate) << k.name;
        EXPECT_EQ(plan.m_nTargetBitRate, k.target) << k.name;
        // The set-up's rates are not the function's: the core set-up adds them.
        EXPECT_FALSE(plan.m_bDerived) << k.name;
        EXPECT_EQ(plan.m_nSetupBitRate, 0) << k.name;
        EXPECT_EQ(plan.m_nCodedBitRate, 0) << k.name;
    }
}

// A low-bit-rate request: the plan starts from the asked rate (the set-up keeps it). The facts
// the validation settled (the working media type) choose the media rule, not the request.
// Without a validated media rate the derivation starts from the asked rate, on any medium (the
// DVD-Video set-up then snaps it itself).
TEST(ConfigPlan, LowBitRateWorkingMediaAndNoValidation) {
    ConfigRequest lbr = Asking(7, 256000);
    lbr.m_nuAskedEncodeMode = KTLENC_MODE_LOSSY | KTLENC_MODE_LBR;
    const ConfigPlan plan = DeriveBitRatePlan(lbr, PlanFacts{7, 48000, 9, 6, std::nullopt});
    EXPECT_EQ(plan.m_nMediaBitRate, 256000);
    EXPECT_EQ(plan.m_nTargetBitRate, 256000);

    EXPECT_EQ(PlanMediaBitRate(Asking(7, 1536000), PlanFacts{2, 48000, 9, 6, std::nullopt}), 1509750);
    EXPECT_EQ(PlanMediaBitRate(Asking(2, 1536000), PlanFacts{7, 48000, 9, 6, std::nullopt}), 1536000);

    const ConfigPlan unvalidated =
        DeriveBitRatePlan(Asking(2, 1536000), PlanFacts{2, 48000, 9, 6, std::nullopt});
    EXPECT_EQ(unvalidated.m_nMediaBitRate, 1536000);
    EXPECT_EQ(unvalidated.m_nTargetBitRate, 1536000);
    const ConfigPlan validated = DeriveBitRatePlan(Asking(2, 1536000), PlanFacts{2, 48000, 9, 6, 1509750});
    EXPECT_EQ(validated.m_nMediaBitRate, 1509750);
    EXPECT_EQ(validated.m_nTargetBitRate, 1509750);
}

// The frame sizes and budgets the core set-up writes into the plan, worked by hand from the
// media rules. DVD-Video at 48 kHz, 5.1 asked 754500: the lower rate, frames of 512 samples and
// 1006 bytes (8048 bits), 16-bit words; 8048 x 48000 / 512 = 754500 b/s coded. CD at 44.1 kHz,
// 5.1: frames of 1024 samples, 7 x 4 x 1024 = 28672 bits (3584 bytes) in 14-bit words, carried
// as 16-bit stereo PCM, 2 x 2 x 1024 = 4096 bytes a frame; 28672 x 44100 / 1024 = 1234800 b/s.
TEST(ConfigPlan, FrameSizesAndBudgetsOfTheMedia) {
    struct FrameCase {
        const char* name;
        int sampleRate, bitRate;
        int32_t frame, frameAtInput, totalBits, coreBits, projBytes, outBytes, wordLength, coded;
    };
    const FrameCase cases[] = {
        {"DVD 48k 5.1 at 754500", 48000, 754500, 512, 512, 8048, 8048, 1006, 1006, 16, 754500},
        {"CD 44.1k 5.1", 44100, 0, 1024, 1024, 28672, 28672, 3584, 4096, 14, 1234800},
    };
    for (const FrameCase& k : cases) {
        cfgtest::LossyEncode e(2, cfgtest::kMask51, 9, 24, k.sampleRate, k.bitRate);
        // Nothing is derived before the set-up runs.
        EXPECT_EQ(e.q.cfg->Plan().m_nFrameSize, 0) << k.name;
        ASSERT_EQ(e.Run(), "") << k.name;
        const ConfigPlan& plan = e.q.cfg->Plan();
        EXPECT_TRUE(plan.m_bDerived) << k.name;
        EXPECT_EQ(plan.m_nFrameSize, k.frame) << k.name;
        EXPECT_EQ(plan.m_nFrameSizeAtInputRate, k.frameAtInput) << k.name;
        EXPECT_EQ(plan.m_Core.nTotalBitsPerFrame, k.totalBits) << k.name;
        EXPECT_EQ(plan.m_Core.nCoreBitsPerFrame, k.coreBits) << k.name;
        EXPECT_EQ(plan.m_Core.nProjFSIZE, k.projBytes) << k.name;
        EXPECT_EQ(plan.m_Core.nOutBytesPerFrame, k.outBytes) << k.name;
        EXPECT_EQ(plan.m_Core.nWordLength, k.wordLength) << k.name;
        EXPECT_EQ(plan.m_nCodedBitRate, k.coded) << k.name;
        EXPECT_EQ(plan.m_Core.nFramesPerBlock, 4096 / k.frame) << k.name;
    }
}

// The dialnorm code and the DRC profile are the plan's; the request keeps what was asked. On
// broadcast the asked profile holds; DIALOGNORM -27 codes 31 - 27 = 4.
TEST(ConfigPlan, DialNormCodeAndDRCProfileOfBroadcast) {
    cfgtest::LossyEncode e(3, cfgtest::kMask51, 9, 24, 48000, 768000);
    cfgtest::Amend(*e.q.cfg, [](ConfigRequest& r) {
        r.m_nDialNorm = 27;
        r.m_nDRCProfile = 4;
    });
    ASSERT_EQ(e.Run(), "");
    const Config_type& c = *e.q.cfg;
    EXPECT_EQ(c.Plan().m_nDialNormCode, 4);
    EXPECT_EQ(c.Plan().m_nDRCProfile, 4);
    EXPECT_EQ(c.Plan().m_Core.nVERNUM, 7); // a code of 15 or less
    EXPECT_EQ(c.Request().m_nDialNorm, 27);
    EXPECT_EQ(c.Request().m_nDRCProfile, 4);
    EXPECT_EQ(c.m_pDynArrays[Config_type::kDynDialNorm]->pData[0], 4u);
    EXPECT_EQ(c.m_pDynArrays[Config_type::kDynDRCProfile]->pData[0], 4u);
}
