// Lossless-only encodes of one channel set, from configuration text through the C interface:
// which layouts validate, the speaker masks and core layout codes they derive, and the frame
// the lossless encode runs at. Layouts a core can carry and layouts it cannot (7.1, 7.0, wide
// pairs) validate alike when no lossy core is asked for; a lossy core on a layout
// without a core code is still refused.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncHandle.h"
#include "encoder/tests/ChSetHelpers.h"
#include "testsupport/ParseHelpers.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/EncReport.h"
#include "testsupport/report_capture.h"

namespace {

struct Channel {
    const char* tag;
    const char* position;
};
const Channel kC{"C", "KTL_CHCFG_CENTER"}, kL{"L", "KTL_CHCFG_LEFT"}, kR{"R", "KTL_CHCFG_RIGHT"},
    kLs{"Ls", "KTL_CHCFG_SRRD_LEFT"}, kRs{"Rs", "KTL_CHCFG_SRRD_RIGHT"}, kLFE{"LFE", "KTL_CHCFG_LFE_1"},
    kLsr{"Lsr", "KTL_CHCFG_REAR_SRRD_LEFT"}, kRsr{"Rsr", "KTL_CHCFG_REAR_SRRD_RIGHT"},
    kLss{"Lss", "KTL_CHCFG_SIDE_SRRD_LEFT"}, kRss{"Rss", "KTL_CHCFG_SIDE_SRRD_RIGHT"},
    kLw{"Lw", "KTL_CHCFG_LEFT_WIDE"}, kRw{"Rw", "KTL_CHCFG_RIGHT_WIDE"}, kCs{"Cs", "KTL_CHCFG_SRRD_CENTER"};

// One set at 48 kHz, 24 bits, on Blu-ray; lossless always, a lossy core block when asked.
std::string ConfigText(const std::vector<Channel>& set, bool lossyCore) {
    std::ostringstream o;
    o << "BEGIN CHSETOBJ main\n";
    for (const Channel& c : set)
        o << "    CHANNEL " << c.tag << " " << c.position << "\n";
    o << "    BITWIDTH = 24\n    SAMPLERATE = 48000\n    BEGIN LOSSLESS\n    END LOSSLESS\nEND CHSETOBJ\n";
    if (lossyCore) o << "BEGIN LOSSY\n    BITRATE = 1509000\nEND LOSSY\n";
    o << "BEGIN PACKAGE\n    main\n    MEDIA_TYPE = BD\nEND PACKAGE\n";
    return o.str();
}

// An encoder handle with its messages kept out of the test output.
struct Encoder {
    CEnc* h = KTLEnc_CreateEncoder(nullptr);
    std::ostringstream err, warn, info;
    ~Encoder() { KTLEnc_DestroyEncoder(h); }
    // Parses and validates; 0 when the configuration is accepted.
    int Configure(const std::string& text) {
        Config_type& c = *h->m_pConfig;
        c.m_pErrStream = &err;
        c.m_pWarnStream = &warn;
        c.m_pInfoStream = &info;
        std::istringstream in(text);
        if (KTLEnc_ParseConfigStream(h, &in) != 0) return -2;
        testsupport::ReportCapture reports(g_encReport);
        const int r = KTLEnc_ValidateConfigStream(h);
        info << reports.out;
        return r;
    }
    Config_type& Cfg() { return *h->m_pConfig; }
};

struct Case {
    const char* name;
    std::vector<Channel> set;
    uint32_t mask; // speaker mask: one bit per position, in the order of the position names
    int maskBits;  // one plus the highest bit set
    int amode;     // core layout code; -1 where no core layout matches
    int lfe;       // LFE code: 2 with LFE1, else 0
    int frame;     // core frame: 1024 for more than two channels at 48 kHz, else 2048
};

class LosslessLayout : public ::testing::TestWithParam<Case> {};

TEST_P(LosslessLayout, ValidatesWithTheDerivedMaskAndLayout) {
    const Case& k = GetParam();
    Encoder e;
    ASSERT_EQ(e.Configure(ConfigText(k.set, false)), 0) << e.err.str();
    Config_type& c = e.Cfg();
    ASSERT_EQ(c.m_ChSetObjs.size(), 1u);
    const CKTLEncChSetObj& set = *c.m_ChSetObjs[0];
    EXPECT_EQ(set.m_nNumCh, k.set.size());
    EXPECT_EQ(set.m_nChMask1, k.mask);
    EXPECT_EQ(set.m_nBitsChMask, k.maskBits);
    EXPECT_EQ(set.m_nAMODE, k.amode);
    EXPECT_EQ(c.m_nAMODE, k.amode);
    EXPECT_EQ(c.m_nLFE, k.lfe);
    EXPECT_EQ(c.m_nInputChannels, int(k.set.size()));
    EXPECT_EQ(c.Plan().m_nFrameSize, k.frame);
    EXPECT_TRUE(c.m_bReady);
    // The only warning: no core bit rate was given (none is needed without a core).
    EXPECT_EQ(e.warn.str(), "SetEncodingParameters(): Please Specify Desired Bit-rate i.e., 1536000 b/s\n");
}

// Masks from the position bits: C 0, L 1, R 2, Ls 3, Rs 4, LFE1 5, Cs 6, Lsr 7, Rsr 8, Lss 9,
// Rss 10, Lw 17, Rw 18.
INSTANTIATE_TEST_SUITE_P(
    Table, LosslessLayout,
    ::testing::Values(
        Case{"Mono", {kC}, 0x1, 1, 0, 0, 2048}, Case{"Stereo", {kL, kR}, 0x6, 3, 2, 0, 2048},
        Case{"FiveOne", {kL, kR, kC, kLFE, kLs, kRs}, 0x3F, 6, 9, 2, 1024},
        // 3/2 with the rear pair in place of the surrounds: still the 3/2 core layout.
        Case{"FiveOneRear", {kL, kR, kC, kLFE, kLsr, kRsr}, 0x1A7, 9, 9, 2, 1024},
        Case{"SevenZero", {kC, kL, kR, kLs, kRs, kLsr, kRsr}, 0x19F, 9, -1, 0, 1024},
        Case{"SevenOne", {kL, kR, kC, kLFE, kLs, kRs, kLsr, kRsr}, 0x1BF, 9, -1, 2, 1024},
        Case{"SevenOneSides", {kL, kR, kC, kLFE, kLss, kRss, kLsr, kRsr}, 0x7A7, 11, -1, 2, 1024},
        // Two channels no core layout names: still the two-channel frame.
        Case{"WidePair", {kLw, kRw}, 0x60000, 19, -1, 0, 2048}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A wide lossless set without a core layout: the core set-up, which still runs for the frame
// geometry, sizes its notional core for 3/2 at most. Counted as 13 core channels, the default
// 1234000 b/s (nominal 1152000) would give 88615 b/s per channel, group 88000 lowered to 80000,
// which the core's own floor refuses ("Bit-rate per channel is too low").
TEST(LosslessLayoutWide, ThirteenChannelsDeriveTheLosslessFrame) {
    cfgtest::QuietConfig q;
    Config_type& c = *q.cfg;
    c.SetEncodeMode(KTLENC_MODE_LOSSLESS, true);
    c.m_nMediaType = 7;
    cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_nDiscKind = 1; });
    const uint32_t mask = 0x7F9F; // C L R Ls Rs, Lsr Rsr Lss Rss and four more positions
    cfgtest::AddSet(q.drv, "wide", mask, 24, 48000, -1);
    cfgtest::MarkChecked(c);
    ASSERT_EQ(cfgtest::ValidateAndDerive(q.drv), "");
    EXPECT_EQ(c.m_nAMODE, -1);
    EXPECT_EQ(c.m_nInputChannels, 13);
    EXPECT_EQ(c.Plan().m_nFrameSize, 1024); // more than two channels at 48 kHz
}

// 6.1 with the surround centre in the primary set: the set carries the extended surround, and
// a lossless encode refuses to leave it to matrixing when no further set codes it.
TEST(LosslessLayoutSurroundCentre, SixOneInOneSetIsRefused) {
    Encoder e;
    EXPECT_EQ(e.Configure(ConfigText({kL, kR, kC, kLFE, kLs, kRs, kCs}, false)), -1);
    EXPECT_NE(e.err.str().find("Config. Error: KTL loss-less encoder is not allowed to perform\n"
                               "ES matrixing, unless the extended channels are encoded as well!\n"),
              std::string::npos)
        << e.err.str();
    EXPECT_FALSE(e.Cfg().m_bReady);
}

// With a lossy core asked for, a layout without a core code is refused at validation, before
// any parameter is derived; so is a layout whose LFE is not its last channel (a decoder adds the
// core's LFE, coded after the core channels, to the lossless channel in that place). 5.1 and
// 2.1 with their LFE last are accepted.
TEST(LosslessLayoutLossyCore, RefusedWithoutACoreLayoutOrWithTheLfeBeforeAChannel) {
    struct Case {
        std::vector<Channel> set;
        const char* message; // empty: accepted
    };
    const Case cases[] = {
        {{kL, kR, kC, kLFE, kLs, kRs, kLsr, kRsr}, "Amode for channel set 0 was not recognized\n\n"},
        {{kL, kR, kLFE, kCs},
         "Lossless with a lossy core: the LFE channel must be the last channel of the set\n\n"},
        {{kL, kR, kC, kLFE, kLs, kRs}, ""},
        {{kL, kR, kLFE}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        Encoder e;
        const bool accepted = *k.message == '\0';
        EXPECT_EQ(e.Configure(ConfigText(k.set, true)), accepted ? 0 : -1) << e.err.str();
        if (!accepted) {
            EXPECT_EQ(std::string(KTLEnc_GetLastError(e.h)), k.message);
        }
        EXPECT_EQ(e.Cfg().m_bReady, accepted);
    }
}

// The core set-up itself: no core layout with the lossy flag is the set-up's own refusal.
TEST(LosslessLayoutLossyCore, SetupRefusesALossyCoreWithoutALayout) {
    Encoder e;
    ASSERT_EQ(e.Configure(ConfigText({kL, kR, kC, kLFE, kLs, kRs, kLsr, kRsr}, false)), 0) << e.err.str();
    Config_type& c = e.Cfg();
    c.m_bLossy = true;
    EXPECT_THROW(c.SetEncodingParameters(*e.h->m_pEncTimeDProc), const char*);
    EXPECT_EQ(std::string(KTLEnc_GetLastError(e.h)),
              "When using a LOSSY core, no recognizable AMODE was detected\n\n");
}

} // namespace
