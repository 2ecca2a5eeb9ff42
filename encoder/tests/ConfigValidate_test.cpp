// Validation of a checked configuration: every step's message, the values it derives.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "encoder/internal/ConfigType.h"
#include "encoder/tests/ChSetHelpers.h"
#include "streamformat/KTLHDChunks.h"
#include "streamformat/KTLHDFile.h"
#include "testsupport/ParseHelpers.h"

using cfgtest::AddSet;
using cfgtest::QuietConfig;

namespace {

// Lossy 5.1 at 48 kHz on the given media type and bit rate.
void Lossy51(CKTLEncTimeDProc& d, int media, int rate, int bitRate) {
    Config_type& c = d.m_Config;
    c.SetEncodeMode(KTLENC_MODE_LOSSY, true);
    c.m_nMediaType = media;
    // A rate of 0 means that none was asked. On DVD-Video the validation then picks the rate from
    // the number of channels.
    cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_nRequestedBitRate = bitRate; });
    AddSet(d, "main", cfgtest::kMask51, 24, rate, 9);
}

// Lossless 5.1 at 48 kHz and 24 bits on media type 7 with disc kind 1. Only the lossless bit is
// set, so a case that needs a lossy core as well has to add that mode itself.
void Lossless51(CKTLEncTimeDProc& d) {
    Config_type& c = d.m_Config;
    c.SetEncodeMode(KTLENC_MODE_LOSSLESS, true);
    c.m_nMediaType = 7;
    cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_nDiscKind = 1; });
    AddSet(d, "main", cfgtest::kMask51, 24, 48000, 9);
}

// One configuration and its expected outcome. The table test runs setup on a new driver and then
// either compares the message of the failure or calls check on the validated configuration.
struct Case {
    const char* name;
    std::function<void(CKTLEncTimeDProc&)> setup;
    const char* message; // last message after the failure; null: validation passes
    std::function<void(const Config_type&)> check;
};

// Used where there is nothing to check. A passing case calls its check without testing it first,
// and calling an empty std::function would throw, so the entry must not be left empty.
void NoCheck(const Config_type&) {}

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"seventeen sets",
         [](CKTLEncTimeDProc& d) {
             // Lossless51 adds the first set and the loop sixteen more, i = 1 to 16, which gives
             // 17. The shift wraps at 8, so some masks repeat: i = 1 and i = 9 both give 0x1000.
             Lossless51(d);
             for (int i = 1; i < 17; ++i)
                 AddSet(d, std::string("s").append(std::to_string(i)), 0x800u << (i % 8), 24, 48000, -1);
         },
         "17 channel sets applied. Encoder maximum is 16.\n\n", NoCheck},
        {"sixteen sets pass the count",
         [](CKTLEncTimeDProc& d) {
             // One set from Lossless51 and fifteen from the loop make exactly 16, the last count
             // allowed. The repeated masks and the missing layouts (-1) of the added sets do not
             // make the validation fail.
             Lossless51(d);
             for (int i = 1; i < 16; ++i)
                 AddSet(d, std::string("s").append(std::to_string(i)), 0x800u << (i % 8), 24, 48000, -1);
         },
         nullptr, [](const Config_type& c) { EXPECT_EQ(c.m_nNumChSets, 16); }},
        {"secondary audio off the container media",
         [](CKTLEncTimeDProc& d) {
             // Media type 2 does not carry secondary audio, so the validation refuses the media
             // type rather than dropping the mode.
             Config_type& c = d.m_Config;
             Lossy51(d, 2, 48000, 0);
             c.SetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO, true);
         },
         "MEDIA_TYPE is incorrect\n\n", NoCheck},
        {"secondary audio and primary in the extension substream",
         [](CKTLEncTimeDProc& d) {
             // Each of the two modes is set on a medium that takes secondary audio, so it is their
             // combination that is refused.
             Config_type& c = d.m_Config;
             Lossy51(d, 7, 48000, 1509000);
             c.SetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO, true);
             c.SetEncodeMode(KTLENC_MODE_PRIMARY_IN_EXTSS, true);
         },
         "Conflicting settings to encode Secondary Audio and embed backward compatible core.\n\n\n", NoCheck},
        {"low bit rate with lossless",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             Lossless51(d);
             c.SetEncodeMode(KTLENC_MODE_LBR, true);
         },
         "This version of encoder does not allow LBR with Lossless encoding.\n\n\n", NoCheck},
        {"lossy sets of different rates",
         [](CKTLEncTimeDProc& d) {
             // Both sets have 24 bits and differ only in the sample rate, 48000 against 44100. The
             // next case keeps the rate and changes the width, so each rule is tested alone.
             Lossy51(d, 7, 48000, 1509000);
             AddSet(d, "ext", 0x180, 24, 44100, -1);
         },
         "All channels sets must have the same sample rate\n\n", NoCheck},
        {"lossy sets of different widths",
         [](CKTLEncTimeDProc& d) {
             Lossy51(d, 7, 48000, 1509000);
             AddSet(d, "ext", 0x180, 16, 48000, -1);
         },
         "All channels sets must have the same bitwidth\n\n", NoCheck},
        {"lossy without a layout",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             Lossy51(d, 7, 48000, 1509000);
             // The layout is removed after the set was added, since Lossy51 always gives AMODE 9.
             // The message counts sets from 0.
             c.m_ChSetObjs[0]->m_nAMODE = -1;
         },
         "Amode for channel set 0 was not recognized\n\n", NoCheck},
        {"lossless with phase shift",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             Lossless51(d);
             // The same flag on a lossy encode is refused too, but with another message; see the
             // phase shift case further down.
             c.m_bESPhaseShift = true;
         },
         "Phase shifting of surround channels in loss-less mode is not allowed\n\n", NoCheck},
        {"lossless off the container media",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             Lossless51(d);
             // Lossless51 selects media type 7; changing it to 3 is the only difference from a
             // configuration that passes.
             c.m_nMediaType = 3;
         },
         "MEDIA_TYPE is incorrect\n\n", NoCheck},
        {"lossless core above 1536000",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             Lossless51(d);
             // The limit applies to the lossy core inside a lossless encode, so the lossy mode has
             // to be added first. 1536001 is the smallest rate above the limit.
             c.SetEncodeMode(KTLENC_MODE_LOSSY, true);
             cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_nRequestedBitRate = 1536001; });
         },
         "Maximum encode bitrate for core in loss-less mode is 1536000 bps.\n\n", NoCheck},
        {"lossless navigation interval 0 has no table",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             Lossless51(d);
             // The mode is switched on but the interval is left unset. The validation takes the
             // mode back and passes, so later code must look at the mode after validation, not at
             // what was asked.
             c.SetEncodeMode(KTLENC_MODE_NAV_TABLE, true);
         },
         nullptr, [](const Config_type& c) { EXPECT_FALSE(c.GetEncodeMode(KTLENC_MODE_NAV_TABLE)); }},
        {"Lt/Rt with two sets",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             Lossy51(d, 7, 48000, 1509000);
             // The second set has the same rate and width as the first, so the rules on matching
             // sets are met and the number of sets is what fails.
             AddSet(d, "ext", 0x180, 24, 48000, -1);
             c.SetEncodeMode(KTLENC_MODE_LTRT, true);
         },
         "LtRt only supports one channelset\n\n", NoCheck},
        {"low bit rate at 20 bits",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             Lossy51(d, 7, 48000, 255000);
             // The width is changed on the finished set because Lossy51 always uses 24 bits, which
             // low bit rate accepts.
             c.m_ChSetObjs[0]->m_nBitWidth = 20;
             c.SetEncodeMode(KTLENC_MODE_LBR, true);
         },
         "LBR only supports 16bit or 24bit encodes\n\n", NoCheck},
        {"low bit rate on HD DVD drops its embedded stereo",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             Lossy51(d, 7, 48000, 255000);
             // Media type 7 covers two disc kinds, and 0 selects HD DVD. There the embedded stereo
             // mode is cleared without an error.
             cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_nDiscKind = 0; });
             c.SetEncodeMode(KTLENC_MODE_LBR, true);
             c.SetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO, true);
         },
         nullptr, [](const Config_type& c) { EXPECT_FALSE(c.GetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO)); }},
        {"11025 Hz has no timecode clock", [](CKTLEncTimeDProc& d) { Lossy51(d, 1, 11025, 0); },
         "Timecode clock is undefined\n\n", NoCheck},
        {"drop-frame rate with a non-drop start",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             Lossy51(d, 7, 48000, 1509000);
             // The default timecode rate is 29.97 DROP, whose start needs a semicolon before the
             // frames. Here a colon stands there, and the message repeats the refused text.
             cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_sTCStart = "00:59:58:00"; });
         },
         "Bad timecode : 00:59:58:00\n\n", NoCheck},
        {"empty reference takes the start",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             Lossy51(d, 7, 48000, 1509000);
             // Only the start is set. The reference is empty after construction, so the validation
             // copies the start into it.
             cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_sTCStart = "01:00:00;00"; });
         },
         nullptr,
         [](const Config_type& c) {
             EXPECT_EQ(c.m_sTCRef, "01:00:00;00");
             // The validation also writes the timecode codes into the file header. The clock
             // depends on the sample rate, here 48000, which is why the 11025 Hz case above has no
             // clock to give.
             EXPECT_EQ(c.m_pKTLHDFile->GetMetaHdr()->nTCClockCode, 2);
             EXPECT_EQ(c.m_pKTLHDFile->GetMetaHdr()->nFrameRateCode, 4);
         }},
        {"ES in two sets",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             Lossy51(d, 7, 48000, 1509000);
             c.m_ChSetObjs[0]->m_bExtSurround = true;
             // AddSet returns the set it added, so the flag can be set in the same statement. One
             // set with the flag would be accepted by this rule; the second one breaks it.
             AddSet(d, "ext", 0x40, 24, 48000, -1)->m_bExtSurround = true;
         },
         "ES channels defined in more than one channel set\n\n", NoCheck},
        {"phase shift without discrete ES",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             Lossy51(d, 7, 48000, 1509000);
             // No set has the extended surround flag, so there is nothing for the phase shift to
             // act on, and the option is refused instead of ignored.
             c.m_bESPhaseShift = true;
         },
         "Phase shift option is specific to 6.1ES legacy mode only.\n\n", NoCheck},
        {"autopilot 5", [](CKTLEncTimeDProc& d) { Lossy51(d, 5, 48000, 0); },
         "Autopilot=5 (compacted intel) for CSS format not supported\n\n", NoCheck},
        {"44.1 kHz media type 1 above 1411200", [](CKTLEncTimeDProc& d) { Lossy51(d, 1, 44100, 1500000); },
         "MEDIA_TYPE is incorrect. Bitrate 1500000 exceeds 1411200\n\n", NoCheck},
        {"48 kHz media type 1 below 1536000 passes",
         [](CKTLEncTimeDProc& d) { Lossy51(d, 1, 48000, 1500000); }, nullptr, NoCheck},
        {"48 kHz media type 1 above 1536000", [](CKTLEncTimeDProc& d) { Lossy51(d, 1, 48000, 1536001); },
         "MEDIA_TYPE is incorrect. Bitrate 1536001 exceeds 1536000\n\n", NoCheck},
        {"DVD 48 kHz, rate 0, six channels", [](CKTLEncTimeDProc& d) { Lossy51(d, 2, 48000, 0); }, nullptr,
         [](const Config_type& c) { EXPECT_EQ(c.MediaBitRate(), 1509750); }},
        {"DVD 48 kHz, rate 0, two channels",
         [](CKTLEncTimeDProc& d) {
             // Built by hand because Lossy51 always adds six channels. With no rate asked at 48
             // kHz, more than three channels take 1509750, so two take 754500.
             Config_type& c = d.m_Config;
             c.SetEncodeMode(KTLENC_MODE_LOSSY, true);
             c.m_nMediaType = 2;
             AddSet(d, "st", cfgtest::kMaskLR, 16, 48000, 2);
         },
         nullptr, [](const Config_type& c) { EXPECT_EQ(c.MediaBitRate(), 754500); }},
        {"DVD 48 kHz, 1000000 snaps down", [](CKTLEncTimeDProc& d) { Lossy51(d, 2, 48000, 1000000); },
         nullptr, [](const Config_type& c) { EXPECT_EQ(c.MediaBitRate(), 754500); }},
        {"DVD 48 kHz, 1000001 snaps up", [](CKTLEncTimeDProc& d) { Lossy51(d, 2, 48000, 1000001); }, nullptr,
         [](const Config_type& c) { EXPECT_EQ(c.MediaBitRate(), 1509750); }},
        {"DVD 96 kHz, six channels at 754500", [](CKTLEncTimeDProc& d) { Lossy51(d, 2, 96000, 754500); },
         "At this bitrate 754500, only stereo encodes are allowed\n\n", NoCheck},
        {"CD 88.2 kHz forces stereo", [](CKTLEncTimeDProc& d) { Lossy51(d, 2, 88200, 0); }, nullptr,
         [](const Config_type& c) {
             // The set was added as 5.1 with AMODE 9, but the validation overwrites the
             // configuration's layout with stereo. The rate becomes 1234800 although none was
             // asked.
             EXPECT_EQ(c.m_nAMODE, 2);
             EXPECT_EQ(c.MediaBitRate(), 1234800);
         }},
        {"CD 32 kHz", [](CKTLEncTimeDProc& d) { Lossy51(d, 2, 32000, 0); },
         "Unsupported sampling frequency 32000 Hz for CD/DVDv mode.\n\n", NoCheck},
        {"mixing asset without a name",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             Lossless51(d);
             // A missing asset name does not stop the validation: it leaves a message and passes.
             // The mode also switches on two others, no backward compatible core and extension
             // substream only, which the configuration did not ask for.
             c.SetEncodeMode(KTLENC_MODE_MIXING_ASSET, true);
         },
         nullptr,
         [](const Config_type& c) {
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_NO_BCCORE));
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_EXTSS_ONLY));
             EXPECT_EQ(std::string(c.GetLastMessage()), "MIXING ASSET does NOT have asset name defined\n");
         }},
        {"embedded stereo with three channels in set 0",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             Lossless51(d);
             // Set 0 holds the whole 5.1 mask here. Embedded stereo wants L and R alone in set 0
             // and the other channels in a following set, as the layout test below builds them.
             c.SetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO, true);
         },
         "Primary chsetobj must have only L and R channels!\n\n", NoCheck},
    };
    return cases;
}

} // namespace

TEST(ConfigValidate, TableOfCases) {
    for (const Case& k : Cases()) {
        SCOPED_TRACE(k.name);
        // Each case gets a new configuration, because the validation changes modes, layout and
        // rates, and these would carry over into the next case.
        QuietConfig q;
        Config_type& c = *q.cfg;
        k.setup(q.drv);
        // These configurations are built by hand and have no PACKAGE section. Marking them as
        // checked keeps the driver checks from refusing them before the rule under test is
        // reached.
        cfgtest::MarkChecked(c);
        bool threw = false;
        try {
            c.ValidateConfigStream(q.drv);
        } catch (const char* text) {
            threw = true;
            // The thrown text is the same for each failing case in the table, so it can't tell one
            // rule from another. The last message, compared below, does that.
            EXPECT_STREQ(text, "PROGRAM TERMINATED");
        }
        if (k.message != nullptr) {
            EXPECT_TRUE(threw);
            EXPECT_EQ(std::string(c.GetLastMessage()), k.message);
        } else {
            // If a case fails against expectation, the last message is printed and names the rule
            // that refused it.
            EXPECT_FALSE(threw) << c.GetLastMessage();
            k.check(c);
        }
    }
}

// This refusal differs from those in the table: it throws a text of its own, and the explanation
// goes out as warnings. That is why the test stands apart and searches the warning stream instead
// of comparing the last message.
TEST(ConfigValidate, LosslessESMatrixingThrowsConfigError) {
    QuietConfig q;
    Config_type& c = *q.cfg;
    Lossless51(q.drv);
    c.m_ChSetObjs[0]->m_bExtSurround = true; // ES flag but no extra channels, 7 inputs > 6
    // The driver's channel count is overwritten after the set was added. It now claims one input
    // more than the six of the 5.1 set, as if an extra surround channel were to be mixed in.
    q.drv.m_nuTotalNumCh = 7;
    cfgtest::MarkChecked(c);
    const char* thrown = nullptr;
    try {
        c.ValidateConfigStream(q.drv);
    } catch (const char* t) {
        thrown = t;
    }
    ASSERT_NE(thrown, nullptr);
    EXPECT_STREQ(thrown, "EncoderConfigError");
    EXPECT_NE(q.err.str().find("ES matrixing, unless the extended channels are encoded as well!\n"),
              std::string::npos);
    EXPECT_NE(q.err.str().find("define PRE_MIXED_ES in config file!\n"), std::string::npos);
}

// Each second mask is a sum of channel bits: C is 0x01, the Ls and Rs pair 0x18 and Cs 0x40, so C
// with both surrounds is 0x19 and C with Cs is 0x41.
TEST(ConfigValidate, EmbeddedStereoLayouts) {
    struct Layout {
        uint32_t second;
        int amode;
    };
    // L R in set 0; set 1: C Ls Rs -> 3/2; Ls Rs -> 2/2; C Cs -> 3/1; C alone -> no surround.
    for (const Layout& l : {Layout{0x19, 9}, Layout{0x18, 8}, Layout{0x41, 7}, Layout{0x01, 0}}) {
        SCOPED_TRACE(l.second);
        QuietConfig q;
        AddSet(q.drv, "st", cfgtest::kMaskLR, 24, 48000, 2);
        // The second set is given no layout of its own (-1). The result has to come from the
        // channels of both sets together, and 0 means that they form no surround layout.
        AddSet(q.drv, "mc", l.second, 24, 48000, -1);
        EXPECT_EQ(q.cfg->DeriveEmbedStereoAMODE(q.drv), l.amode);
    }
}

TEST(ConfigValidate, ValidationRunsTheDriverChecksFirst) {
    QuietConfig q;
    try {
        // MarkChecked is left out on purpose here, so the validation has to run the driver checks
        // itself and stops at the first thing missing, the PACKAGE.
        q.cfg->ValidateConfigStream(q.drv);
        FAIL() << "validation passed without a PACKAGE";
    } catch (const char*) {
    }
    EXPECT_EQ(std::string(q.cfg->GetLastMessage()), "No PACKAGE defined\n\n");
    // A failed check must not leave the flag set, or a second validation would skip the checks and
    // accept the same incomplete configuration.
    EXPECT_FALSE(q.cfg->m_bCheckDone);
}
