// Decoder options: speaker-out layouts and their down-mixes, the down-mix string parser and its
// messages, the tokenizer, the mask conversions and the small setters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "decoder/engine/DecConfig.h"
#include "testsupport/DecReportCapture.h"

namespace {

TEST(DecConfigDownMix, SpeakerOutLayoutsSetTheirDownMix) {
    struct Case {
        unsigned mask;
        bool valid;
        unsigned storedMask, chMask;
        int amode, lfe, noDwnMix;
        bool ltrt;
    };
    const Case cases[] = {
        // C L R Ls Rs LFE1: "-d3/2/.1", arrangement 9 with the LFE kept.
        {15, true, 15, 0x3F, 9, 2, 0, false},
        // Lt Rt: "-d2/t"; the down-mix target's channel mask L R replaces the pair's 0x60.
        {0x40000, true, 0x40000, 0x6, 4, 0, 0, true},
        // C L R Ls Rs LFE1 Cs: valid, no down-mix string: masks stored, down-mix off.
        {31, true, 31, 0x7F, 9, 0, 1, false},
        // C alone: "-d1"; L R Cs with LFE1: "-d2/1/.1" (arrangement 6, L R S).
        {1, true, 1, 0x1, 0, 0, 0, false},
        {26, true, 26, 0x66, 6, 2, 0, false},
        // C L R Cs: "-d3/1" (arrangement 7).
        {19, true, 19, 0x47, 7, 0, 0, false},
        // Native layout; an invalid mask (Ls Rs alone) clears everything.
        {0, true, 0, 0, 9, 0, 1, false},
        {4, false, 0, 0, 9, 0, 1, false},
    };
    for (const Case& c : cases) {
        CKTLDecConfig o;
        o.nuSpkrOutMask = 7; // an earlier choice is always cleared first
        o.nuSpkrOutChMask = 7;
        o.nDwnMixAMODE = 2;
        o.bNoDwnMix = 0;
        EXPECT_EQ(o.SetSpkrOut(c.mask), c.valid) << c.mask;
        EXPECT_EQ(o.nuSpkrOutMask, c.storedMask) << c.mask;
        EXPECT_EQ(o.nuSpkrOutChMask, c.chMask) << c.mask;
        EXPECT_EQ(o.nDwnMixAMODE, c.amode) << c.mask;
        EXPECT_EQ(o.nDwnMixLFE, c.lfe) << c.mask;
        EXPECT_EQ(o.bNoDwnMix, c.noDwnMix) << c.mask;
        EXPECT_EQ(o.bLtRtDwnMix, c.ltrt) << c.mask;
    }
}

TEST(DecConfigDownMix, StringsOfSpeakerOutMasks) {
    struct Case {
        unsigned mask;
        const char* string;
    };
    const Case cases[] = {
        {1, "-d1"},    {9, "-d1/0/.1"},  {2, "-d2"},         {10, "-d2/0/.1"},
        {3, "-d3"},    {11, "-d3/0/.1"}, {6, "-d2/2"},       {14, "-d2/2/.1"},
        {7, "-d3/2"},  {15, "-d3/2/.1"}, {18, "-d2/1"},      {26, "-d2/1/.1"},
        {19, "-d3/1"}, {27, "-d3/1/.1"}, {0x40000, "-d2/t"}, {0x40008, "-d2/t/.1"},
        {31, ""},      {0, ""},          {47, ""},
    };
    for (const Case& c : cases) {
        std::string s = "left over";
        EXPECT_TRUE(KTLDecDeriveDownmixStringFromSpkrOut(c.mask, s));
        EXPECT_EQ(s, c.string) << c.mask;
    }
}

TEST(DecConfigDownMix, TokensAndTheirMessages) {
    struct Case {
        const char* text;
        bool ok;
        int amode, lfe;
        bool ltrt;
        const char* message;
    };
    const Case cases[] = {
        {"-d1/1", false, 9, 0, false, "\n\tInvalid down-mix channel configuration !\n"},
        {"-d0", false, 9, 0, false, "\n\tInvalid down-mix channel configuration !\n"},
        {"-d", false, 9, 0, false, "\n\tInvalid down-mix channel configuration !\n"},
        {"-d2/3", false, 9, 0, false, "\n\tInvalid down-mix channel configuration.\n"},
        {"-d5/3", false, 9, 0, false, "\n\tInvalid channel configuration (AMODE=10).\n"},
        {"-D3/2/.1", true, 9, 2, false, ""},
        {"-d2/T", true, 4, 0, true, ""},
        {"-d2/o", true, 2, 0, false, ""},
        {"-d4", true, 2, 0, false, ""}, // any other front count without surrounds: L R
        {"-d2/2", true, 8, 0, false, ""},
        {"-d3/0/.2", true, 5, 0, false, ""},  // only the digit 1 keeps the LFE
        {"x -d3 y", true, 5, 0, false, ""},   // tokens without '-' are passed over
        {"-d3/2 -d1", true, 0, 0, false, ""}, // the last target holds
        {"-q", false, 9, 0, false, ""},
        {"", true, 9, 0, false, ""},
    };
    for (const Case& c : cases) {
        CKTLDecConfig o;
        DecReportCapture reports;
        EXPECT_EQ(o.initDownMix(c.text), c.ok) << c.text;
        EXPECT_EQ(reports.out, c.message) << c.text;
        EXPECT_EQ(o.nDwnMixAMODE, c.amode) << c.text;
        EXPECT_EQ(o.nDwnMixLFE, c.lfe) << c.text;
        EXPECT_EQ(o.bLtRtDwnMix, c.ltrt) << c.text;

        int amode = -1, lfe = -1;
        bool ltrt = true, none = false;
        const bool parsed = CKTLDecConfig::ParseDownMixStr(c.text, amode, ltrt, none, lfe);
        EXPECT_EQ(parsed, c.ok) << c.text;
        if (c.ok && std::strstr(c.text, "-") != nullptr) {
            EXPECT_EQ(amode, c.amode) << c.text;
            EXPECT_EQ(lfe, c.lfe) << c.text;
            EXPECT_EQ(ltrt, c.ltrt) << c.text;
            EXPECT_FALSE(none) << c.text;
        }
    }
    // A failing token leaves the earlier tokens' settings; the parser changes no option.
    CKTLDecConfig o;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(o.initDownMix("-d2/2 -d2/3"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.nDwnMixAMODE, 8);
    EXPECT_EQ(o.bNoDwnMix, 0);
    EXPECT_EQ(o.nuSpkrOutChMask, 0x1Eu);
    int amode = 0, lfe = 0;
    bool ltrt = false, none = false;
    CKTLDecConfig fresh;
    EXPECT_TRUE(fresh.ParseDownMixStr("-d1", amode, ltrt, none, lfe));
    EXPECT_EQ(fresh.nDwnMixAMODE, 9);
    EXPECT_EQ(fresh.bNoDwnMix, 1);
    // "-l" is an LFE-mixing token of initDownMix only.
    EXPECT_FALSE(CKTLDecConfig::ParseDownMixStr("-l1", amode, ltrt, none, lfe));
}

TEST(DecConfigDownMix, LfeMixingAndTargetChannelMasks) {
    CKTLDecConfig o;
    EXPECT_TRUE(o.initDownMix("-l1"));
    EXPECT_FLOAT_EQ(o.rLFEMixGain, 3.16f);
    EXPECT_FLOAT_EQ(o.rDwnMixAttendB, 6.0f);
    EXPECT_EQ(o.bNoDwnMix, 1); // no target yet
    EXPECT_TRUE(o.initDownMix("-L0"));
    EXPECT_FLOAT_EQ(o.rLFEMixGain, 0.0f);
    EXPECT_FLOAT_EQ(o.rDwnMixAttendB, 3.0f);

    // Arrangement code -> speaker-out channel mask, LFE1 (0x20) added when it is kept.
    const struct {
        int amode, lfe;
        unsigned mask;
    } targets[] = {{0, 0, 0x1},  {1, 0, 0x6},  {4, 2, 0x26}, {5, 0, 0x7},
                   {6, 0, 0x46}, {7, 2, 0x67}, {8, 0, 0x1E}, {9, 2, 0x3F}};
    for (const auto& t : targets) {
        o.nDwnMixAMODE = t.amode;
        o.nDwnMixLFE = t.lfe;
        o.DeriveOutSpkrMaskFromDownMixParams();
        EXPECT_EQ(o.nuSpkrOutChMask, t.mask) << t.amode;
    }
    o.nuSpkrOutMask = 15;
    o.bLtRtDwnMix = true;
    o.ResetDownMixParams(true);
    EXPECT_EQ(o.nuSpkrOutMask, 15u);
    EXPECT_FALSE(o.bLtRtDwnMix);
    EXPECT_EQ(o.nDwnMixParam, 2);
    o.ResetDownMixParams(false);
    EXPECT_EQ(o.nuSpkrOutMask + o.nuSpkrOutChMask, 0u);
}

TEST(DecConfigDownMix, TokenizerSharesItsPosition) {
    char text[] = "  -d2 \"a b\"  -l1";
    EXPECT_STREQ(gettok(text), "-d2");
    EXPECT_STREQ(gettok(nullptr), "a b");
    EXPECT_STREQ(gettok(nullptr), "-l1");
    EXPECT_EQ(gettok(nullptr), nullptr);
    char quoted[] = "'x \\' y' \"open";
    EXPECT_STREQ(gettok(quoted), "x \\"); // a backslash does not protect the quote
    EXPECT_STREQ(gettok(nullptr), "y'");
    EXPECT_STREQ(gettok(nullptr), "open"); // an unclosed quote runs to the end
    EXPECT_EQ(gettok(nullptr), nullptr);
    char lines[] = "\nafter";
    EXPECT_EQ(gettok(lines), nullptr); // a newline ends the text
}

TEST(DecConfigMasks, ConversionsCountsAndSetters) {
    unsigned out = 0;
    // Channels L (0x2) and Lh (0x2000) and LFE2 (0x10000): bits 1, 5 and 12; Lt Rt is never set.
    EXPECT_TRUE(KTLConvertChMaskToSpkrOutChMask(0x2u | 0x2000u | 0x10000u | 0x60u, out));
    EXPECT_EQ(out, (1u << 1) | (1u << 5) | (1u << 12) | (1u << 3) | (1u << 4));
    EXPECT_TRUE(KTLConvertSpkrOutChMaskToChMask(1u << 18, out));
    EXPECT_EQ(out, 0x60u);
    EXPECT_EQ(KTLGetNumSpkrOutFromSpkrOutMask(0), 0u);
    EXPECT_EQ(KTLGetNumSpkrOutFromSpkrOutMask(15), 6u);                      // 5.1
    EXPECT_EQ(KTLGetNumSpkrOutFromSpkrOutMask(0x7FFFF), 30u);                // every bit
    EXPECT_EQ(KTLGetNumSpkrOutFromSpkrOutMask((1u << 18) | (1u << 12)), 3u); // Lt Rt + LFE2

    CKTLDecConfig o;
    o.SetDecInputMode(1, true);
    o.SetDecInputMode(4, true); // ignored
    EXPECT_TRUE(o.GetDecInputMode(1));
    EXPECT_FALSE(o.GetDecInputMode(4));
    EXPECT_EQ(o.nuDecInputMode, 1u);
    o.ResetDecInputMode();
    EXPECT_EQ(o.nuDecInputMode, 0u);
    EXPECT_EQ(o.SetUpSampleRate(96000), 96000);
    EXPECT_TRUE(o.bUpSample);
    EXPECT_EQ(o.SetUpSampleRate(48000), 48000);
    EXPECT_FALSE(o.bUpSample);
    EXPECT_FALSE(o.SetDesiredActiveReplacementChSetIndex(2, 16));
    EXPECT_FALSE(o.SetDesiredActiveReplacementChSetIndex(0, 3));
    int index = 7;
    EXPECT_FALSE(o.GetDesiredActiveReplacementChSetIndex(2, index));
    EXPECT_EQ(index, -1); // not designated

    // Copies carry every field, the output name included.
    o.strOutFileName = "out.wav";
    o.SetSpkrOut(15);
    const CKTLDecConfig copy = o;
    EXPECT_EQ(copy.strOutFileName, "out.wav");
    EXPECT_EQ(copy.nDwnMixAMODE, 9);
    EXPECT_EQ(copy.nuSpkrOutChMask, 0x3Fu);
}

} // namespace
