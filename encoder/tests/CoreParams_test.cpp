// Core encoding parameters for each media type, from a validated configuration.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "encoder/internal/ConfigType.h"
#include "encoder/tests/ChSetHelpers.h"
#include "encoder/tests/LossyEncode.h"
#include "testsupport/ParseHelpers.h"

using cfgtest::AddSet;
using cfgtest::QuietConfig;

namespace {

// A lossy encode of one set, checked and validated as the interface does before the
// parameters are derived; information messages go to info.
using Encode = cfgtest::LossyEncode;

} // namespace

TEST(CoreParams, ChooseBRGroup) {
    QuietConfig q;
    const int table[] = {128000, 160000, 192000};
    EXPECT_EQ(q.cfg->ChooseBRGroup(144000, table, 3), 0); // the midpoint takes the lower entry
    EXPECT_EQ(q.cfg->ChooseBRGroup(144001, table, 3), 1);
    EXPECT_EQ(q.cfg->ChooseBRGroup(200000, table, 3), 2);
    EXPECT_EQ(q.cfg->ChooseBRGroup(128000, table, 1), 0);
    EXPECT_EQ(q.cfg->ChooseBRGroup(100000, table, 3), 0);
    EXPECT_EQ(std::string(q.cfg->GetLastMessage()),
              "ChooseBRGroup(): \n\tIn this mode the bit rate must be at least 128000 bps.\n");
}

TEST(CoreParams, BluRay51At1510000) {
    // 1510000 lies above the midpoint 1504000 of 1472000 and 1536000: nominal 1536000; 307200
    // per channel lies above 304000: group 320000; frame 512; 2048 bytes capped at 2013, then
    // rounded down to 2012.
    Encode e(7, cfgtest::kMask51, 9, 24, 48000, 1510000);
    ASSERT_EQ(e.Run(), "");
    const KTLCoreParams& p = e.q.cfg->Plan().m_Core;
    EXPECT_EQ(e.q.cfg->Plan().m_nFrameSize, 512);
    EXPECT_EQ(p.nTotalBitsPerFrame, 2012 * 8);
    EXPECT_EQ(p.nProjFSIZE, 2012);
    EXPECT_EQ(p.nRATE, 24);  // 1536 kbps
    EXPECT_EQ(p.nSFREQ, 13); // 48000 Hz
    EXPECT_EQ(p.nPCMR, 6);   // 24 bits, no ES
    EXPECT_EQ(e.q.cfg->Plan().m_nCodedBitRate, 2012 * 8 * 48000 / 512);
    EXPECT_EQ(p.nHuffAu, 0);
    EXPECT_EQ(p.nFramesPerBlock, 8);
    EXPECT_EQ(p.nCodecDelayFrames, 2u); // two frames of 512 samples
    EXPECT_EQ(p.nPrimaryChannels, 5);   // PCHS without the LFE
    EXPECT_EQ(e.q.cfg->SetupNewBackwCompAppl(e.q.drv, 1510000), 1536000);
    EXPECT_EQ(e.q.cfg->SetupNewBackwCompAppl(e.q.drv, 1500000), 1472000);
}

TEST(CoreParams, DVDAt1536000SnapsAndPadsEveryFrame) {
    // Validation snaps the file's rate first, so the derivation's own note shows when the
    // derivation meets the file's value itself.
    Encode e(2, cfgtest::kMask51, 9, 24, 48000, 1536000);
    ASSERT_EQ(e.Run(), "");
    EXPECT_EQ(e.q.cfg->Plan().m_nCodedBitRate, 2009 * 8 * 48000 / 512);
    EXPECT_EQ(e.q.cfg->Plan().m_Core.nProjFSIZE, 2013);
    EXPECT_EQ(e.q.cfg->Plan().m_Core.nOutBytesPerFrame, 2013);

    Encode d(2, cfgtest::kMask51, 9, 24, 48000, 1536000);
    Config_type& c = *d.q.cfg;
    c.m_nEncSampleRate = c.m_nMaxSampleRate = 48000;
    c.m_nAMODE = 9;
    c.m_nLFE = 2;
    c.m_nBitsPerSample = 24;
    c.m_nInputChannels = 6;
    ASSERT_EQ(c.SetEncodingParameters(d.q.drv), 0);
    EXPECT_NE(d.info.str().find("CEncoder::CEncoder(): Changing bit rate to 1509750 b/s as the closest "
                                "to one of two valid bit-rates for KTL on DVDv."),
              std::string::npos);
    EXPECT_EQ(c.Plan().m_nCodedBitRate, 2009 * 8 * 48000 / 512);
    EXPECT_EQ(c.Plan().m_Core.nProjFSIZE, 2013);
}

TEST(CoreParams, CDSearchesTheSinglePrecisionRate) {
    // SetupCD's nominal 1411200 is searched as 1411.2f: RATE 22. 7 x 4 x 1024 bits a frame.
    Encode e(2, cfgtest::kMaskLR, 2, 16, 44100, 0);
    ASSERT_EQ(e.Run(), "");
    const KTLCoreParams& p = e.q.cfg->Plan().m_Core;
    EXPECT_EQ(p.nRATE, 22);
    EXPECT_EQ(e.q.cfg->Plan().m_nFrameSize, 1024);
    EXPECT_EQ(p.nWordLength, 14);
    EXPECT_EQ(p.nTotalBitsPerFrame, 28672);
    EXPECT_EQ(e.q.cfg->Plan().m_nCodedBitRate, 1234800);
    EXPECT_EQ(p.nOutBytesPerFrame, 4096); // 16-bit stereo PCM carrying the stream
}

TEST(CoreParams, DialogNormalisationAndPCMResolution) {
    struct Case {
        int dialnorm; // as the file gives it (dB below 0)
        bool preMixed;
        int stored, vernum, pcmr;
    };
    for (const Case& k : {Case{31, false, 0, 7, 6}, Case{10, false, 21, 6, 6}, Case{31, true, 0, 7, 5}}) {
        Encode e(7, cfgtest::kMask51, 9, 24, 48000, 1509000);
        cfgtest::Amend(*e.q.cfg, [&](ConfigRequest& r) { r.m_nDialNorm = k.dialnorm; });
        cfgtest::Amend(*e.q.cfg, [&](ConfigRequest& r) { r.m_bPreMixedES = k.preMixed; });
        ASSERT_EQ(e.Run(), "");
        EXPECT_EQ(e.q.cfg->Plan().m_nDialNormCode, k.stored);
        EXPECT_EQ(e.q.cfg->Plan().m_Core.nVERNUM, k.vernum);
        EXPECT_EQ(e.q.cfg->Plan().m_Core.nPCMR, k.pcmr);
    }
    Encode bad(7, cfgtest::kMask51, 9, 24, 48000, 1509000);
    cfgtest::Amend(*bad.q.cfg, [&](ConfigRequest& r) { r.m_nDialNorm = 32; });
    EXPECT_EQ(bad.Run(), "Dialog normalisation parameter must be between 1-31 !\n\n\n");
}

TEST(CoreParams, Failures) {
    struct Case {
        int media, rate, bitRate;
        const char* message;
    };
    const Case cases[] = {
        {1, 48000, 1509000, "MEDIA_TYPE must be set\n\n"},
        {7, 48000, 200000,
         "SetupNewBackwCompAppl(): For desired channel configuration please use at least 151 kbps / "
         "channel!\n\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        Encode e(k.media, cfgtest::kMask51, 9, 24, k.rate, k.bitRate);
        EXPECT_EQ(e.Run(), k.message);
    }
}

TEST(CoreParams, Broadcast441At1408000) {
    // Group rate 288000 at 44.1 kHz gives 1024-sample frames; above 1344000 the total is 2012
    // bytes per 512 samples.
    Encode e(3, cfgtest::kMask51, 9, 24, 44100, 1408000);
    ASSERT_EQ(e.Run(), "");
    EXPECT_EQ(e.q.cfg->Plan().m_nFrameSize, 1024);
    EXPECT_EQ(e.q.cfg->Plan().m_Core.nTotalBitsPerFrame, 2 * 2012 * 8);

    // Rates the broadcast core cannot carry at 44.1 kHz (validation already refuses them for
    // this media type; the set-up refuses them on its own).
    struct Case {
        int rate;
        const char* message;
    };
    for (const Case& k :
         {Case{1472000, "SetupNewBackwCompAppl(): Max bit-rate for core sub-stream in 44.1/88.2 kHz case is "
                        "1344kbps\n\n"},
          Case{2046000,
               "SetupNewBackwCompAppl(): Maximum allowed bit-rate in Broadcast mode is 1408 kbps !\n\n"}}) {
        EXPECT_THROW(e.q.cfg->SetupNewBackwCompAppl(e.q.drv, k.rate), const char*);
        EXPECT_EQ(std::string(e.q.cfg->GetLastMessage()), k.message);
    }
}

TEST(CoreParams, ChannelCountMismatchThrowsConfigError) {
    Encode e(7, cfgtest::kMask51, 9, 24, 48000, 1509000);
    e.q.cfg->ValidateConfigStream(e.q.drv);
    e.q.cfg->m_nInputChannels = 7;
    const char* thrown = nullptr;
    try {
        e.q.cfg->SetEncodingParameters(e.q.drv);
    } catch (const char* t) {
        thrown = t;
    }
    ASSERT_NE(thrown, nullptr);
    EXPECT_STREQ(thrown, "EncoderConfigError");
    EXPECT_NE(
        e.q.err.str().find(
            "Encoder is configured to expect 6 channels (primary+LFE)Input audio files provide 7 channels"),
        std::string::npos);
}

TEST(CoreParams, OneDiscreteExtendedChannelSubbandLimit) {
    // 5.1 plus one extended channel coded as XCh (lossless core, so not XXCH) at 960000:
    // 160000 per channel, group 160000 lowered by the HD offset to 128000; the first VQ cap is
    // at most 25 there, so the extended channel gets 18 subbands.
    QuietConfig q;
    Config_type& c = *q.cfg;
    c.m_nMediaType = 7;
    c.m_nEncSampleRate = c.m_nMaxSampleRate = 48000;
    c.m_nAMODE = 9;
    c.m_nLFE = 2;
    c.m_nExtendedChannels = 1;
    c.m_bLossless = c.m_bLossy = true;
    c.AmendPlan().m_Core.bNoX96 = true;
    EXPECT_EQ(c.SetupNewBackwCompAppl(q.drv, 960000), 960000);
    EXPECT_EQ(c.Plan().m_Core.nExtChSBLimit, 18);
    EXPECT_LE(c.Plan().m_Core.nVQCap[0], 25);
    EXPECT_EQ(c.Plan().m_nFrameSize, 512);
    EXPECT_EQ(c.Plan().m_Core.nTotalBitsPerFrame, 1280 * 8); // 960000 * 512 / (48000 * 8) bytes
}

// Beneath a lossless stream the core never reaches the capped layout that carries XBR: the
// lossless validation holds the core to 1536000 bps, the nominal rate picked for that is at most
// 1536000 (a table entry itself), and only a nominal rate above 1536000 (above 1386000 at
// 44.1 kHz, which on Blu-ray fails first) caps the core and gives XBR a slot. The lossy-only row
// shows the same layout taking XBR when its rate is capped.
TEST(CoreParams, LosslessCoreNeverTakesAnXbrSlot) {
    struct Row {
        const char* name;
        uint32_t mask;
        int amode, rate, bitRate;
        bool lossless, x96Combo;
        const char* message; // part of the failure's text; null: the derivation succeeds
        bool xbr;            // the derivation gives XBR a slot (core in two parts)
    };
    const Row rows[] = {
        {"5.1 at the lossless limit", cfgtest::kMask51, 9, 48000, 1536000, true, false, nullptr, false},
        {"5.1 just under the limit", cfgtest::kMask51, 9, 48000, 1520000, true, false, nullptr, false},
        // 768000 per channel: well above the 325000 a capped core would give XBR at.
        {"stereo at the lossless limit", cfgtest::kMaskLR, 2, 48000, 1536000, true, false, nullptr, false},
        {"5.1 above the lossless limit", cfgtest::kMask51, 9, 48000, 1536001, true, false,
         "Maximum encode bitrate for core in loss-less mode is 1536000 bps.", false},
        // 1400000 lies above the midpoint 1376000 of 1344000 and 1408000: nominal 1408000.
        {"5.1 at 44.1 kHz above its cap", cfgtest::kMask51, 9, 44100, 1400000, true, false,
         "Max bit-rate for core sub-stream in 44.1/88.2 kHz case is 1344kbps", false},
        {"stereo at 96 kHz with X96 at the limit", cfgtest::kMaskLR, 2, 96000, 1536000, true, true, nullptr,
         false},
        {"5.1 lossy only at 3072000", cfgtest::kMask51, 9, 48000, 3072000, false, false, nullptr, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Encode e(7, r.mask, r.amode, 24, r.rate, r.bitRate);
        Config_type& c = *e.q.cfg;
        c.SetEncodeMode(KTLENC_MODE_LOSSLESS, r.lossless);
        c.SetEncodeMode(KTLENC_MODE_CORE_X96_XLL, r.x96Combo);
        cfgtest::MarkChecked(c);
        const std::string failure = e.Run();
        if (r.message != nullptr) {
            EXPECT_NE(failure.find(r.message), std::string::npos) << failure;
            continue;
        }
        ASSERT_EQ(failure, "");
        EXPECT_EQ(c.Plan().m_Core.nXBRSlot != 0, r.xbr);
        EXPECT_EQ(c.Plan().m_Core.nCoreParts, r.xbr ? 2 : 1);
        if (r.x96Combo) {
            EXPECT_FALSE(c.Plan().m_Core.bNoX96);
        }
    }
}

// Every bit rate of the derivation by its name: the asked rate stays as the file gave it, the
// media rate holds it to the rules of CD and DVD-Video, the set-up rate is the one its table or
// media gives, and the coded rate is the bytes of a frame at the encode rate.
TEST(CoreParams, EachBitRateKeepsItsOwnName) {
    struct Case {
        const char* name;
        int media;
        uint32_t mask;
        int amode, bits, rate, asked;
        bool lbr;
        int32_t mediaRate, target, setup, coded;
    };
    const Case cases[] = {
        // Blu-ray takes the asked rate; the nearest table entry to 1510000 is 1536000 (above the
        // midpoint 1504000 of 1472000 and 1536000); 2012 bytes a frame of 512 at 48 kHz.
        {"BD 5.1", 7, cfgtest::kMask51, 9, 24, 48000, 1510000, false, 1510000, 1510000, 1536000,
         2012 * 8 * 48000 / 512},
        // 3072000 lies below the midpoint 3237000 of the table's 3018000 and 3456000: 3018000,
        // 4024 bytes a frame of 512.
        {"BD 5.1 with XBR", 7, cfgtest::kMask51, 9, 24, 48000, 3072000, false, 3072000, 3072000, 3018000,
         4024 * 8 * 48000 / 512},
        // DVD-Video at 48 kHz: above 1000000 the upper of its two rates, 1509750; the DVD set-up
        // works at the nominal 1536000 and codes 2009 bytes a frame.
        {"DVD 5.1", 2, cfgtest::kMask51, 9, 24, 48000, 1536000, false, 1509750, 1509750, 1536000,
         2009 * 8 * 48000 / 512},
        // CD at 44.1 kHz, no rate asked: 1234800 whatever was asked; the CD set-up's nominal rate
        // is 1411200; 7 x 4 x 1024 bits a frame of 1024 at 44.1 kHz are 28 x 44100 b/s.
        {"CD stereo", 2, cfgtest::kMaskLR, 2, 16, 44100, 0, false, 1234800, 1234800, 1411200, 28 * 44100},
        // Low bit rate codes at exactly the asked rate; nothing derives another.
        {"LBR 5.1", 7, cfgtest::kMask51, 9, 24, 48000, 256000, true, 256000, 256000, 256000, 256000},
    };
    for (const Case& k : cases) {
        Encode e(k.media, k.mask, k.amode, k.bits, k.rate, k.asked);
        if (k.lbr) e.q.cfg->SetEncodeMode(KTLENC_MODE_LBR, true);
        ASSERT_EQ(e.Run(), "") << k.name;
        const Config_type& c = *e.q.cfg;
        EXPECT_TRUE(c.Plan().m_bDerived) << k.name;
        EXPECT_EQ(c.Request().m_nRequestedBitRate, k.asked) << k.name;
        EXPECT_EQ(c.MediaBitRate(), k.mediaRate) << k.name;
        EXPECT_EQ(c.Plan().m_nTargetBitRate, k.target) << k.name;
        EXPECT_EQ(c.Plan().m_nSetupBitRate, k.setup) << k.name;
        EXPECT_EQ(c.Plan().m_nCodedBitRate, k.coded) << k.name;
        EXPECT_EQ(c.CodedOrMediaBitRate(), k.coded) << k.name;
        EXPECT_EQ(c.Request().m_nRequestedBitRate, k.asked) << k.name;
    }
}

// Before the derivation a reader that runs at either time sees the media rate; the validation
// alone fixes it, and without a DVD-Video rate asked the channel count chooses (more than three
// input channels: 1509750).
TEST(CoreParams, MediaRateBeforeTheDerivation) {
    Encode e(2, cfgtest::kMask51, 9, 24, 48000, 0);
    EXPECT_EQ(e.q.cfg->MediaBitRate(), 0);
    Config_type& c = *e.q.cfg;
    ASSERT_NO_THROW(c.ValidateConfigStream(e.q.drv)) << c.GetLastMessage();
    EXPECT_FALSE(c.Plan().m_bDerived);
    EXPECT_EQ(c.Request().m_nRequestedBitRate, 0);
    EXPECT_EQ(c.MediaBitRate(), 1509750);
    EXPECT_EQ(c.CodedOrMediaBitRate(), 1509750);
    EXPECT_EQ(c.Plan().m_nCodedBitRate, 0);
}
