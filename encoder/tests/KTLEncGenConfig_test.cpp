// The configuration generator: its text, its checks, and round trips through the
// configuration scanner for every mode and layout it accepts.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncGenConfig.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/MixConfig.h"
#include "testsupport/ParseHelpers.h"
#include "encoder/internal/KTLEncChSetObj.h"

using cfgtest::QuietConfig;

namespace {

using Channels = std::vector<std::pair<std::string, std::string>>; // label, speaker

// The channel layouts as the generator describes them, LFE1 not included.
struct LayoutSets {
    // Channel order matters here: Read returns a set's channels in stored order and the tests
    // compare whole vectors, so a reordered layout fails.
    Channels core;
    // Empty for layouts written as a single set; the round-trip test takes that as its sign to
    // expect one set and a package list of just "core".
    Channels es;
};

// Builds the expected sets independently of the generator. The argument must lie in 1 to 16,
// because any unlisted value falls through to the answer for layout 16.
LayoutSets ExpectedLayout(unsigned layout) {
    // Shared by the layouts whose core is the plain five-channel set. Layouts 8 and 12 spell out
    // their own five, since their labels or speakers differ.
    const Channels five = {{"C", "KTL_CHCFG_CENTER"},
                           {"L", "KTL_CHCFG_LEFT"},
                           {"R", "KTL_CHCFG_RIGHT"},
                           {"Ls", "KTL_CHCFG_SRRD_LEFT"},
                           {"Rs", "KTL_CHCFG_SRRD_RIGHT"}};
    switch (layout) {
    case 1:
        return {{{"C", "KTL_CHCFG_CENTER"}}, {}};
    case 2:
        return {{{"L", "KTL_CHCFG_LEFT"}, {"R", "KTL_CHCFG_RIGHT"}}, {}};
    // Labels match layout 2 and the speakers do not, so comparing labels alone could not tell the
    // two layouts apart.
    case 3:
        return {{{"L", "KTL_CHCFG_LT"}, {"R", "KTL_CHCFG_RT"}}, {}};
    case 4:
        return {{{"L", "KTL_CHCFG_LEFT"},
                 {"R", "KTL_CHCFG_RIGHT"},
                 {"Ls", "KTL_CHCFG_SRRD_LEFT"},
                 {"Rs", "KTL_CHCFG_SRRD_RIGHT"}},
                {}};
    // Layouts 5 and 6 have identical channels. What separates them after parsing is m_bPreMixedES,
    // which the round-trip test expects for layout 6 in the lossy modes.
    case 5:
    case 6:
        return {five, {}};
    // The rear centre sits inside the core set here, giving one set of six channels, while layout
    // 9 puts the same channel in a second set, giving five plus one.
    case 7: {
        Channels seven = five;
        seven.push_back({"Cs", "KTL_CHCFG_SRRD_CENTER"});
        return {seven, {}};
    }
    // The labels are lower case and differ from the other layouts, so the LFE label for this
    // layout is "lfe" too and its downmix matrices go by fixed names.
    case 8:
        return {{{"c", "KTL_CHCFG_CENTER"},
                 {"l", "KTL_CHCFG_LEFT"},
                 {"r", "KTL_CHCFG_RIGHT"},
                 {"sl", "KTL_CHCFG_SRRD_LEFT"},
                 {"sr", "KTL_CHCFG_SRRD_RIGHT"}},
                {{"es", "KTL_CHCFG_SRRD_CENTER"}}};
    case 9:
        return {five, {{"Cs", "KTL_CHCFG_SRRD_CENTER"}}};
    case 10:
        return {five, {{"Lsr", "KTL_CHCFG_REAR_SRRD_LEFT"}, {"Rsr", "KTL_CHCFG_REAR_SRRD_RIGHT"}}};
    case 11:
        return {five, {{"Lhs", "KTL_CHCFG_HIGH_SIDE_LEFT"}, {"Rhs", "KTL_CHCFG_HIGH_SIDE_RIGHT"}}};
    // Differs from layout 10 in the core: Ls and Rs are the side speakers here, which is why the
    // shared five-channel list cannot be used.
    case 12:
        return {{{"C", "KTL_CHCFG_CENTER"},
                 {"L", "KTL_CHCFG_LEFT"},
                 {"R", "KTL_CHCFG_RIGHT"},
                 {"Ls", "KTL_CHCFG_SIDE_SRRD_LEFT"},
                 {"Rs", "KTL_CHCFG_SIDE_SRRD_RIGHT"}},
                {{"Lsr", "KTL_CHCFG_REAR_SRRD_LEFT"}, {"Rsr", "KTL_CHCFG_REAR_SRRD_RIGHT"}}};
    case 13:
        return {five, {{"Lh", "KTL_CHCFG_HIGH_LEFT"}, {"Rh", "KTL_CHCFG_HIGH_RIGHT"}}};
    case 14:
        return {five, {{"Cs", "KTL_CHCFG_SRRD_CENTER"}, {"Ch", "KTL_CHCFG_HIGH_CENTER"}}};
    case 15:
        return {five, {{"Cs", "KTL_CHCFG_SRRD_CENTER"}, {"Oh", "KTL_CHCFG_TOP_CENTER_SRRD"}}};
    // Stands for layout 16, the last one the round-trip loop asks for.
    default:
        return {five, {{"Lw", "KTL_CHCFG_LEFT_WIDE"}, {"Rw", "KTL_CHCFG_RIGHT_WIDE"}}};
    }
}

// Flattens a set into label and speaker pairs so that gtest can compare it with an expected list
// and print both sides on a mismatch.
Channels Read(const CKTLEncChSetObj& set) {
    Channels out;
    for (const CSampleBin<int>* ch : set.m_Channels)
        out.push_back({ch->GetName(), ch->GetSpeaker()});
    return out;
}

// A configuration whose generator is set up for one encode.
struct GenFixture : QuietConfig {
    // The generator belongs to the fixture's configuration, so the reference must not outlive the
    // fixture.
    KTLEncGenConfig& gen() { return *cfg->m_pGenConfig; }
    // Results of the setters are ignored on purpose of use: the refusal tests pass modes, layouts
    // and rates that GenerateConfigStream must reject later. Downmix coefficients are not set
    // here, and they have to follow this call because SetESDwnMixCoeff looks at the layout.
    void Setup(unsigned mode, unsigned layout, bool lfe, unsigned fs, unsigned bitrate = 1509750) {
        gen().SetEncodeMode(mode);
        gen().SetConfigChType(layout);
        gen().SetEnableLFE1(lfe);
        gen().SetSampleRate(fs);
        gen().SetBitWidth(24);
        gen().SetBitrate(bitrate);
    }
    // The warning the last failing check wrote.
    std::string Warning() const { return err.str(); }
};

// Parses generated text into a fresh configuration.
std::unique_ptr<QuietConfig> ParseBack(const std::string& text) {
    // A failed parse is recorded with the text that caused it, and the configuration is still
    // returned, since gtest's ASSERT macros cannot be used in a function that returns a value.
    // Callers keep the result in a local while they use pointers obtained from it.
    auto q = std::make_unique<QuietConfig>();
    EXPECT_TRUE(q->Parse(text)) << text;
    return q;
}

const CMatrix* FindMatrix(const Config_type& cfg, const std::string& name) {
    return cfg.FindMatrix(name);
}

} // namespace

TEST(GenConfig, WorkedExampleTextAndParse) {
    GenFixture g;
    g.Setup(1, 5, true, 48000);
    std::string text;
    ASSERT_TRUE(g.gen().GenerateConfigStream(text));
    // The literal fixes order and spacing as well as values: LFE1 comes last among the channels,
    // and BITWIDTH has spaces around its equals sign where BITRATE has none.
    EXPECT_EQ(text, "BEGIN CHSETOBJ core\n"
                    "\tCHANNEL C KTL_CHCFG_CENTER\n"
                    "\tCHANNEL L KTL_CHCFG_LEFT\n"
                    "\tCHANNEL R KTL_CHCFG_RIGHT\n"
                    "\tCHANNEL Ls KTL_CHCFG_SRRD_LEFT\n"
                    "\tCHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n"
                    "\tCHANNEL LFE1 KTL_CHCFG_LFE_1\n"
                    "\tBITWIDTH = 24\n"
                    "\tSAMPLERATE = 48000\n"
                    "END CHSETOBJ\n"
                    "BEGIN LOSSY\n"
                    "\tBITRATE=1509750\n"
                    "END LOSSY\n"
                    "BEGIN PACKAGE\n"
                    "\tcore\n"
                    "\tMEDIA_TYPE=HD-DVD/BD\n"
                    "\tDIALOGNORM = -31\n"
                    "END PACKAGE\n");

    // The configuration parses its generator's text once.
    ASSERT_TRUE(g.cfg->GenParseConfigStream());
    const Config_type& c = *g.cfg;
    ASSERT_EQ(c.m_ChSetObjs.size(), 1u);
    EXPECT_EQ(c.m_ChSetObjs[0]->m_Channels.size(), 6u);
    EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_LOSSY));
    EXPECT_FALSE(c.GetEncodeMode(KTLENC_MODE_LOSSLESS));
    EXPECT_EQ(c.Request().m_nRequestedBitRate, 1509750);
    EXPECT_EQ(c.m_nMediaType, 7);
    // The sign is dropped on reading, so -31 is stored as 31. This value leaves the enabled flag
    // false, whereas the -27 used in the round-trip test reads as 27 with the flag true.
    EXPECT_EQ(c.Request().m_nDialNorm, 31);
    EXPECT_FALSE(c.Request().m_bDialNormEnabled);
    // A second call returns false even though the first succeeded, so the sets and matrices cannot
    // be added twice.
    EXPECT_FALSE(g.cfg->GenParseConfigStream());
}

// Tries 6 modes by 16 layouts by 2 LFE settings, 192 combinations. A refused one must give a
// warning; an accepted one is parsed into a separate configuration and compared with expectations
// built without the generator.
TEST(GenConfig, EveryAcceptedModeAndLayoutReadsBack) {
    // Holds one mode with a sample rate it accepts and the media type and coding flags expected
    // after parsing.
    struct Mode {
        unsigned mode;
        unsigned fs;
        int mediaType;
        bool lossy;
        bool lbr;
    };
    // The rate has to suit the mode, otherwise the rate check would refuse all its layouts: mode
    // 2, for example, refuses 48000 and therefore runs at 44100.
    const std::vector<Mode> modes = {
        {1, 48000, 7, true, false}, {2, 44100, 2, true, false}, {3, 96000, 2, true, false},
        {4, 48000, 7, false, true}, {5, 44100, 3, true, false}, {6, 48000, 0, false, false},
    };
    // Rows are the outputs C, L, R, Ls, Rs, LFE1; the columns are the row scale and then one
    // attenuation for each of up to two ES channels. A 60 is read back as INF.
    float es[6][3] = {{0, 60, 60}, {0, 3, 60}, {0, 60, 3}, {0, 3, 6}, {0, 6, 3}, {0, 60, 60}};
    int accepted = 0;
    for (const Mode& m : modes) {
        for (unsigned layout = 1; layout <= 16; ++layout) {
            for (bool lfe : {false, true}) {
                SCOPED_TRACE("mode " + std::to_string(m.mode) + " layout " + std::to_string(layout) +
                             (lfe ? " LFE" : ""));
                // A new fixture for each combination keeps the warning stream and the generator's
                // settings free of anything left by the one before.
                GenFixture g;
                g.Setup(m.mode, layout, lfe, m.fs, 640000);
                // Called for all layouts with the result ignored, because layouts without an ES
                // set, such as 5, make the setter return false.
                g.gen().SetESDwnMixCoeff(es);
                g.gen().SetDialNorm(-27);
                std::string text;
                if (!g.gen().GenerateConfigStream(text)) {
                    EXPECT_FALSE(g.Warning().empty()); // every refusal says why
                    continue;
                }
                ++accepted;
                auto q = ParseBack(text);
                const Config_type& c = *q->cfg;

                const LayoutSets want = ExpectedLayout(layout);
                Channels core = want.core;
                // LFE1 joins the end of the core set even when an ES set follows, so layout 10
                // with LFE gives six core channels and two ES channels.
                if (lfe) core.push_back({layout == 8 ? "lfe" : "LFE1", "KTL_CHCFG_LFE_1"});
                // An ASSERT, because the checks below index the sets and would read past the end
                // of the vector if one were absent.
                ASSERT_EQ(c.m_ChSetObjs.size(), want.es.empty() ? 1u : 2u);
                EXPECT_EQ(c.m_ChSetObjs[0]->m_sObjName, "core");
                EXPECT_EQ(Read(*c.m_ChSetObjs[0]), core);
                for (const CKTLEncChSetObj* set : c.m_ChSetObjs) {
                    EXPECT_EQ(set->m_nBitWidth, 24);
                    EXPECT_EQ(set->m_nFsChSet, static_cast<int32_t>(m.fs));
                }
                if (!want.es.empty()) {
                    EXPECT_EQ(c.m_ChSetObjs[1]->m_sObjName, "es");
                    EXPECT_EQ(Read(*c.m_ChSetObjs[1]), want.es);
                    // Layout 8 picks its matrix by whether LFE is on and needs no coefficients
                    // from the caller; the other two-set layouts use the matrix written from the
                    // values given to SetESDwnMixCoeff.
                    const std::string matrix = layout != 8 ? "ESDwnMixMatrix"
                                               : lfe       ? "KTLES_LEGACY_DM_MATRIX"
                                                           : "KTLES_LEGACY_DM_MATRIX_NO_LFE";
                    EXPECT_EQ(c.m_ChSetObjs[1]->m_sMatrixTag, matrix);
                    // The tag checked above is just a name, so the matrix it names must also be
                    // found in the parsed configuration.
                    EXPECT_NE(FindMatrix(c, matrix), nullptr);
                }
                std::vector<std::string> package = {"core"};
                if (!want.es.empty()) package.push_back("es");
                EXPECT_EQ(c.m_PackageList, package);

                EXPECT_EQ(c.m_nMediaType, m.mediaType);
                // The low-bit-rate mode reports the lossy flag as well as its own, while mode 6
                // reports neither.
                EXPECT_EQ(c.GetEncodeMode(KTLENC_MODE_LOSSY), m.lossy || m.lbr);
                EXPECT_EQ(c.GetEncodeMode(KTLENC_MODE_LBR), m.lbr);
                EXPECT_EQ(c.GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO), m.mode == 4);
                EXPECT_FALSE(c.GetEncodeMode(KTLENC_MODE_LOSSLESS));
                // Mode 6 reads back 0 although Setup passed 640000, because its text has no coding
                // block to hold a bit rate.
                EXPECT_EQ(c.Request().m_nRequestedBitRate, m.lossy || m.lbr ? 640000 : 0);
                EXPECT_EQ(c.Request().m_nDialNorm, 27);
                EXPECT_TRUE(c.Request().m_bDialNormEnabled);
                EXPECT_EQ(c.Request().m_bPreMixedES, layout == 6 && m.lossy);
                if (m.mode == 4) {
                    EXPECT_EQ(c.Request().m_nDiscKind, 1);
                    ASSERT_EQ(c.m_MixConfigs.size(), 1u);
                    EXPECT_EQ(c.m_MixConfigs[0]->m_MatrixNames, std::vector<std::string>{"MixMatrix"});
                    const CMatrix* mix = FindMatrix(c, "MixMatrix");
                    ASSERT_NE(mix, nullptr);
                    // The matrix has six output rows whatever the core holds. With one scale per
                    // row, a lone C gives 6 * 2 = 12 coefficients and five channels with LFE1 give
                    // 6 * 7 = 42.
                    EXPECT_EQ(mix->NumOutputs(), 6u);
                    std::vector<std::string> inputs;
                    for (const auto& ch : core)
                        inputs.push_back(ch.first);
                    EXPECT_EQ(mix->m_InputTags, inputs);
                    // Scale plus one value per input in every row.
                    EXPECT_EQ(mix->m_rCoeffs.size(), 6 * (inputs.size() + 1));
                }
                // Every speaker written is a channel-configuration name the system knows.
                for (const CKTLEncChSetObj* set : c.m_ChSetObjs)
                    for (const CSampleBin<int>* ch : set->m_Channels)
                        if (layout != 3) {
                            // Layout 3 is left out by the condition above, so its KTL_CHCFG_LT and
                            // KTL_CHCFG_RT names are not held to this lookup.
                            EXPECT_GE(KTLChCfgBit(ch->GetSpeaker()), 0) << ch->GetSpeaker();
                        }
            }
        }
    }
    // Mode 1: 31 (layout 3 refuses LFE1); 2: layouts 2-6 (10); 3: layouts 1-8 (16);
    // 4: layouts 1, 2 without LFE1 and 4, 5 with and without (6); 5: layouts 1-5 (10); 6: 32.
    EXPECT_EQ(accepted, 31 + 10 + 16 + 6 + 10 + 32);
}

// Shows that coefficients are picked by channel and not by position in the input list. The sign
// given to the setter does not matter: 1 and -7 are both read back as attenuations, -1 and -7, and
// 70 becomes INF, stored as -100.
TEST(GenConfig, PrimaryDownmixTakesEachChannelsOwnCoefficients) {
    // Distinct values per place (C, L, R, Ls, Rs, LFE1) show which place each input takes.
    float coeffs[2][6] = {{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {-7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 70.0f}};
    struct Case {
        unsigned layout;
        bool lfe;
        std::vector<std::string> inputs;
        std::vector<float> lo, ro; // as the scanner stores them: attenuations negative, INF -100
    };
    // Layout 4 has no centre, so the values 1 and -7 are skipped and L takes the second place: -2
    // in the first row and -8 in the second.
    const std::vector<Case> cases = {
        {4, false, {"L", "R", "Ls", "Rs"}, {-2, -3, -4, -5}, {-8, -9, -10, -11}},
        {4, true, {"L", "R", "Ls", "Rs", "LFE1"}, {-2, -3, -4, -5, -6}, {-8, -9, -10, -11, -100}},
        {5,
         true,
         {"C", "L", "R", "Ls", "Rs", "LFE1"},
         {-1, -2, -3, -4, -5, -6},
         {-7, -8, -9, -10, -11, -100}},
        {8, false, {"c", "l", "r", "sl", "sr"}, {-1, -2, -3, -4, -5}, {-7, -8, -9, -10, -11}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.layout);
        GenFixture g;
        g.Setup(1, k.layout, k.lfe, 48000);
        ASSERT_TRUE(g.gen().SetPrmStereoDwnMixCoeff(coeffs));
        std::string text;
        ASSERT_TRUE(g.gen().GenerateConfigStream(text));
        auto q = ParseBack(text);
        const CMatrix* m = FindMatrix(*q->cfg, "PrmDwnMixMatrix");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->m_InputTags, k.inputs);
        EXPECT_EQ(m->m_OutputTags, (std::vector<std::string>{"Lo", "Ro"}));
        // The matrix is stored row after row with no scale column, unlike the ES downmix, so six
        // inputs give 12 values.
        std::vector<float> both = k.lo;
        both.insert(both.end(), k.ro.begin(), k.ro.end());
        EXPECT_EQ(m->m_rCoeffs, both);
        EXPECT_EQ(q->cfg->m_ChSetObjs[0]->m_sMatrixTag, "PrmDwnMixMatrix");
    }
    // Stereo layouts carry no primary downmix.
    GenFixture g;
    // The coefficients are set here as well, so the absence of any matrix in the text comes from
    // the layout and not from missing input.
    g.Setup(1, 2, false, 48000);
    g.gen().SetPrmStereoDwnMixCoeff(coeffs);
    std::string text;
    ASSERT_TRUE(g.gen().GenerateConfigStream(text));
    EXPECT_EQ(text.find("MATRIX"), std::string::npos);
}

TEST(GenConfig, EsDownmixRows) {
    GenFixture g;
    g.Setup(1, 10, true, 48000);
    float es[6][3] = {{0.5f, 1, 2}, {0, 3, 60}, {0, 60, 3}, {0, 4, 5}, {0, 6, 7}, {1.5f, 8, 9}};
    ASSERT_TRUE(g.gen().SetESDwnMixCoeff(es));
    std::string text;
    ASSERT_TRUE(g.gen().GenerateConfigStream(text));
    // The text keeps attenuations positive with six decimals; the scanner turns them negative, as
    // the parsed coefficients below show.
    EXPECT_NE(
        text.find("BEGIN MATRIX ESDwnMixMatrix\nINPUT\t\tLsr\tRsr\nC= \t0.500000\t1.000000\t2.000000\n"),
        std::string::npos);
    auto q = ParseBack(text);
    const CMatrix* m = FindMatrix(*q->cfg, "ESDwnMixMatrix");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->m_OutputTags, (std::vector<std::string>{"C", "L", "R", "Ls", "Rs", "LFE1"}));
    // Three values per row, scale first. The L row {0, 3, 60} becomes 0, -3, -100, and the LFE1
    // row {1.5, 8, 9} becomes -1.5, -8, -9.
    EXPECT_EQ(m->m_rCoeffs, (std::vector<float>{-0.5f, -1, -2, 0, -3, -100, 0, -100, -3, 0, -4, -5, 0, -6, -7,
                                                -1.5f, -8, -9}));
    // One ES input: two values per row.
    GenFixture one;
    // The same array serves a single ES channel: the third column goes unused, and without LFE the
    // sixth row does too, leaving 5 rows of 2 values, 10 in all.
    one.Setup(1, 9, false, 48000);
    ASSERT_TRUE(one.gen().SetESDwnMixCoeff(es));
    ASSERT_TRUE(one.gen().GenerateConfigStream(text));
    auto q1 = ParseBack(text);
    EXPECT_EQ(FindMatrix(*q1->cfg, "ESDwnMixMatrix")->m_rCoeffs.size(), 10u);
}

TEST(GenConfig, LossyAndPackageOptionsReadBack) {
    GenFixture g;
    g.Setup(1, 8, true, 48000);
    g.gen().SetDRCProfile(4);
    g.gen().SetEnableAttenuateRearCh3dB(true);
    g.gen().SetEnableESPhaseShift(true);
    g.gen().SetEnableCoreX96XLLCombo(true);
    g.gen().SetEnableTestDownMixSaturation(true);
    // Adds the lossless type beside the lossy one that mode 1 already gives. Its block has no
    // lines inside, so its mere presence in the text switches the mode on when parsed.
    g.gen().SetLossLessEncodeType();
    std::string start = "01:00:00;00";
    std::string ref = "00:59:50;00";
    ASSERT_TRUE(g.gen().SetHDTimeCode(4, start, ref));
    std::string text;
    ASSERT_TRUE(g.gen().GenerateConfigStream(text));
    EXPECT_NE(text.find("BEGIN LOSSLESS\nEND LOSSLESS\n"), std::string::npos);
    auto q = ParseBack(text);
    const Config_type& c = *q->cfg;
    EXPECT_TRUE(c.Request().m_bDRCEnable);
    EXPECT_EQ(c.Request().m_nDRCProfile, 4);
    EXPECT_TRUE(c.m_bAttenuateRearCh);
    EXPECT_TRUE(c.m_bESPhaseShift);
    EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_CORE_X96_XLL));
    EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_TEST_DMIX_SATURATION));
    EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_LOSSLESS));
    EXPECT_EQ(c.Request().m_sTCStart, "01:00:00;00");
    EXPECT_EQ(c.m_sTCRef, "00:59:50;00");
    // The scanner keeps the space after the equals sign, so expected rate strings start with a
    // blank.
    EXPECT_EQ(c.Request().m_sTCRate, " 29.97 DROP");
}

TEST(GenConfig, TimecodeRatesTheFileAccepts) {
    // A stereo primary encode starting at 00:00:10:00 at a rate code.
    auto generate = [](unsigned code, std::string& text, std::string* warning) {
        // The fixture lives only for this call, so the warning is copied out before returning.
        GenFixture g;
        g.Setup(1, 2, false, 48000);
        std::string start = "00:00:10:00";
        g.gen().SetHDTimeCodeStart(start);
        g.gen().SetHDTimeCodeRate(code);
        const bool ok = g.gen().GenerateConfigStream(text);
        *warning = g.Warning();
        return ok;
    };
    // Codes 0 and 7 both read back as 30 without drop frame, so the code cannot be recovered from
    // the file.
    const std::vector<std::pair<unsigned, std::string>> written = {
        {0, " 30"},         {1, " 23.976"}, {2, " 24"},      {3, " 25"},
        {4, " 29.97 DROP"}, {5, " 29.97"},  {6, " 30 DROP"}, {7, " 30"},
    };
    std::string warning;
    for (const auto& [code, rate] : written) {
        SCOPED_TRACE(code);
        std::string text;
        ASSERT_TRUE(generate(code, text, &warning));
        EXPECT_EQ(ParseBack(text)->cfg->Request().m_sTCRate, rate);
    }
    // Rates the configuration file cannot name are refused, not written.
    for (unsigned code : {8u, 9u, 10u, 11u, 12u, 13u, 24u}) {
        SCOPED_TRACE(code);
        std::string text = "untouched";
        EXPECT_FALSE(generate(code, text, &warning));
        // The output text is replaced only when generation succeeds, so a caller's earlier
        // contents survive a refusal.
        EXPECT_EQ(text, "untouched");
        EXPECT_EQ(warning, "Invalid timecode rate defined for BD Primary Audio encoder configuration.");
    }
    // Without a start timecode no rate is written, whatever the code.
    GenFixture g;
    // Code 9 is refused in the loop above, yet passes here: the rate is examined only when a start
    // timecode is present.
    g.Setup(1, 2, false, 48000);
    g.gen().SetHDTimeCodeRate(9);
    std::string text;
    ASSERT_TRUE(g.gen().GenerateConfigStream(text));
    EXPECT_EQ(text.find("TIMECODE"), std::string::npos);
}

TEST(GenConfig, ChecksAndTheirMessages) {
    // One refusal: the settings for Setup, a further change made after it, and the exact warning.
    // The change is a plain function pointer, so the lambdas in the table must not capture
    // anything.
    struct Case {
        const char* name;
        unsigned mode, layout;
        bool lfe;
        unsigned fs;
        void (*extra)(KTLEncGenConfig&);
        const char* message;
    };
    auto none = [](KTLEncGenConfig&) {};
    // A row should break one rule at a time, because the message compared is that of the check
    // that fired. The two BeyondFile rows use 3000000000, which is above 2147483647, the largest
    // signed 32-bit value.
    const std::vector<Case> cases = {
        {"NoMode", 0, 5, false, 48000, none, "No encode mode defined for encoder configuration."},
        {"ModeSeven", 7, 5, false, 48000, none, "No encode mode defined for encoder configuration."},
        {"Layout17", 1, 17, false, 48000, none,
         "Invalid channel configuration defined for encoder configuration."},
        {"EsWithoutDownmix", 1, 9, false, 48000, none,
         "ES down-mix matrix has not been defined for encoder configuration."},
        {"NoBitrate", 1, 5, false, 48000, [](KTLEncGenConfig& g) { g.SetBitrate(0); },
         "No encode bit-rate defined for encoder configuration."},
        {"NoRate", 1, 5, false, 0, none, "No sample rate defined for encoder configuration."},
        {"Mode1Rate", 1, 5, false, 32000, none,
         "Invalid sample rate defined for BD Primary Audio encoder configuration."},
        {"Mode1LtRtLfe", 1, 3, true, 48000, none,
         "Invalid channel configuration (Lt+Lt+LFE1) defined for BD Primary Audio encoder configuration."},
        {"Mode2Rate", 2, 5, false, 48000, none, "Invalid sample rate defined for CD encoder configuration."},
        {"Mode2Layout", 2, 1, false, 44100, none,
         "Invalid channel configuration defined for CD encoder configuration."},
        {"Mode3Layout", 3, 9, false, 48000,
         [](KTLEncGenConfig& g) {
             // Zero coefficients are enough to define the matrix, so the refusal seen in
             // EsWithoutDownmix cannot be the one reported and the layout check is what fails.
             float es[6][3] = {};
             g.SetESDwnMixCoeff(es);
         },
         "Invalid channel configuration defined for SD DVD encoder configuration."},
        {"Mode4Lfe", 4, 2, true, 48000, none,
         "Invalid channel configuration defined for BD Secondary Audio encoder configuration (LFE not "
         "allowed)."},
        {"Mode4Layout", 4, 3, false, 48000, none,
         "Invalid channel configuration defined for BD Secondary Audio encoder configuration."},
        {"Mode4Rate", 4, 2, false, 96000, none,
         "Invalid sample rate defined for BD Secondary Audio encoder configuration."},
        {"Mode5Layout", 5, 6, false, 48000, none,
         "Invalid channel configuration defined for Broadcast encoder configuration."},
        {"Mode2Lossless", 2, 2, false, 44100, [](KTLEncGenConfig& g) { g.SetLossLessEncodeType(); },
         "Lossless encoding is not allowed for CD encoder configuration."},
        {"Mode5Lossless", 5, 2, false, 48000, [](KTLEncGenConfig& g) { g.SetEncodeType(4, true); },
         "Lossless encoding is not allowed for Broadcast encoder configuration."},
        {"BitrateBeyondFile", 1, 5, false, 48000, [](KTLEncGenConfig& g) { g.SetBitrate(3000000000u); },
         "Invalid encode bit-rate defined for BD Primary Audio encoder configuration."},
        {"RateBeyondFile", 6, 5, false, 3000000000u, none,
         "Invalid sample rate defined for LBR Primary encoder configuration."},
        {"StartTimecodeForm", 1, 5, false, 48000,
         [](KTLEncGenConfig& g) {
             // The first eleven characters form a valid timecode, so a check that stopped there
             // would let the rest start a new block in the configuration text.
             std::string start = "00:00:00:00\nBEGIN LOSSLESS";
             g.SetHDTimeCodeStart(start);
         },
         "Invalid timecode defined for BD Primary Audio encoder configuration."},
        {"RefTimecodeForm", 1, 5, false, 48000,
         [](KTLEncGenConfig& g) {
             std::string start = "00:00:00:00";
             // The start timecode and rate code are valid, so the one-digit hour here is the sole
             // reason for the refusal.
             std::string ref = "0:00:00:00";
             g.SetHDTimeCode(7, start, ref);
         },
         "Invalid timecode defined for BD Primary Audio encoder configuration."},
        {"BandLimitNegative", 4, 2, false, 48000, [](KTLEncGenConfig& g) { g.SetBandLimitRatio(-0.5f); },
         "Invalid band-limit ratio defined for BD Secondary Audio encoder configuration."},
        {"BandLimitNaN", 4, 2, false, 48000, [](KTLEncGenConfig& g) { g.SetBandLimitRatio(NAN); },
         "Invalid band-limit ratio defined for BD Secondary Audio encoder configuration."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        GenFixture g;
        g.Setup(k.mode, k.layout, k.lfe, k.fs);
        k.extra(g.gen());
        std::string text = "untouched";
        EXPECT_FALSE(g.gen().GenerateConfigStream(text));
        EXPECT_EQ(text, "untouched");
        EXPECT_EQ(g.Warning(), k.message);
        // The same text must reach both the warning stream and the configuration's last message.
        EXPECT_EQ(std::string(g.cfg->GetLastMessage()), k.message);
    }
}

// Sets the fields by hand because Setup would supply a width of 24. The layout stays at its
// default of 5, and PreVerifyConfig is called directly, without generating text.
TEST(GenConfig, NoBitWidthIsRefused) {
    GenFixture g;
    g.gen().SetEncodeMode(1);
    g.gen().SetSampleRate(48000);
    g.gen().SetBitrate(1509750);
    EXPECT_FALSE(g.gen().PreVerifyConfig());
    EXPECT_EQ(g.Warning(), "No PCM bit-width defined for encoder configuration.");
}

TEST(GenConfig, Mode6WritesNoMediaTypeAndNoCodingBlock) {
    GenFixture g;
    // A bit rate is still supplied by Setup's default argument, so the missing coding blocks are
    // due to the mode.
    g.Setup(6, 5, false, 48000);
    std::string text;
    ASSERT_TRUE(g.gen().GenerateConfigStream(text));
    EXPECT_EQ(text.find("MEDIA_TYPE"), std::string::npos);
    EXPECT_EQ(text.find("BEGIN LOSSY"), std::string::npos);
    EXPECT_EQ(text.find("BEGIN LBR"), std::string::npos);
    EXPECT_EQ(text.find("BEGIN LOSSLESS"), std::string::npos);
}

TEST(GenConfig, Mode4LowBitRateBlock) {
    GenFixture g;
    g.Setup(4, 5, true, 48000, 255000);
    g.gen().SetBandLimitRatio(0.75f);
    g.gen().SetMixOutPrmScale(-4.5f);
    std::string text;
    ASSERT_TRUE(g.gen().GenerateConfigStream(text));
    EXPECT_NE(
        text.find("BEGIN LBR\n\tBITRATE=255000\n\tSECONDARY_AUDIO\n\tBAND_LIMIT_RATIO=0.750000\nEND LBR\n"),
        std::string::npos);
    // After the scale, 4.5 with its sign dropped, come the inputs C, L, R, Ls, Rs, LFE1. The left
    // output takes its own channel at 0.0 and shuts out the other five with INF.
    EXPECT_NE(text.find("KTL_CHCFG_LEFT= \t4.500000\tINF\t0.0\tINF\tINF\tINF\tINF\n"), std::string::npos);
    auto q = ParseBack(text);
    EXPECT_FLOAT_EQ(q->cfg->Request().m_rBandLimitRatio, 0.75f);
    EXPECT_EQ(q->cfg->Request().m_nRequestedBitRate, 255000);
    EXPECT_EQ(q->cfg->Request().m_sMediaTypeName, "BD");
}

TEST(GenConfig, Setters) {
    GenFixture g;
    KTLEncGenConfig& gen = g.gen();
    EXPECT_FALSE(gen.SetDialNorm(0));
    EXPECT_FALSE(gen.SetDialNorm(-32));
    // Rejected values leave the default in place. The accepted range runs from -31 to -1, so 0 and
    // -32 are the nearest values outside it.
    EXPECT_EQ(gen.m_nDialNorm, -31);
    EXPECT_TRUE(gen.SetDialNorm(-1));
    EXPECT_FALSE(gen.SetBitWidth(32));
    EXPECT_FALSE(gen.SetBitWidth(15));
    EXPECT_EQ(gen.m_nuBitWidth, 0u);
    EXPECT_TRUE(gen.SetBitWidth(16));
    EXPECT_FALSE(gen.SetDRCProfile(6));
    EXPECT_FALSE(gen.m_bDRC);
    // Profile 0 is a valid choice that leaves DRC off, whereas 6 is rejected outright; profile 2
    // turns it on.
    EXPECT_TRUE(gen.SetDRCProfile(0));
    EXPECT_FALSE(gen.m_bDRC);
    EXPECT_TRUE(gen.SetDRCProfile(2));
    EXPECT_TRUE(gen.m_bDRC);

    EXPECT_TRUE(gen.SetEncodeType(3, true)); // not a single type: nothing changes
    // Types are single bits and 3 combines 1 and 2, so neither of the two may appear to be set
    // afterwards.
    EXPECT_FALSE(gen.GetEncodeType(3));
    EXPECT_FALSE(gen.GetEncodeType(1));
    gen.SetEncodeType(2, true);
    EXPECT_TRUE(gen.GetEncodeType(2));
    gen.SetEncodeType(2, false);
    EXPECT_FALSE(gen.GetEncodeType(2));

    float es[6][3] = {};
    EXPECT_FALSE(gen.SetESDwnMixCoeff(es)); // layout 5
    gen.SetConfigChType(9);
    es[2][1] = NAN;
    // One NaN rejects the whole array, and the flag stays false, so generation would still treat
    // the matrix as undefined.
    EXPECT_FALSE(gen.SetESDwnMixCoeff(es));
    EXPECT_FALSE(gen.m_bESDwnMix);
    es[2][1] = -3.0f;
    EXPECT_TRUE(gen.SetESDwnMixCoeff(es));
    // Stored as a magnitude: -3 and 3 mean the same attenuation.
    EXPECT_FLOAT_EQ(gen.m_rESDwnMix[2][1], 3.0f);

    float prm[2][6] = {{-1, -2, -3, -4, -5, -6}, {1, 2, 3, 4, 5, 6}};
    EXPECT_TRUE(gen.SetPrmStereoDwnMixCoeff(prm));
    EXPECT_FLOAT_EQ(gen.m_rPrmStereoDwnMix[0][4], 5.0f);
    EXPECT_TRUE(gen.SetDefaultPrmStereoDownMix());
    // C feeds both rows at 6, L and Ls go to the first at 3 and 6, and R and Rs go to the second
    // likewise. The places holding 100 shut a channel out, LFE1 among them.
    const float defaults[2][6] = {{6, 3, 100, 6, 100, 100}, {6, 100, 3, 100, 6, 100}};
    for (int r = 0; r < 2; ++r)
        for (int i = 0; i < 6; ++i)
            EXPECT_FLOAT_EQ(gen.m_rPrmStereoDwnMix[r][i], defaults[r][i]);
    EXPECT_TRUE(gen.m_bPrmStereoDwnMix);
    EXPECT_FALSE(gen.SetMixOutPrmScale(NAN));
    EXPECT_TRUE(gen.SetMixOutPrmScale(-2.0f));
    EXPECT_FLOAT_EQ(gen.m_rMixOutPrmScale, 2.0f);

    std::string start;
    std::string ref = "00:00:00:00";
    // With an empty start the call returns false but has already stored the rate; the reference is
    // left empty. A failed call can therefore still change the generator.
    EXPECT_FALSE(gen.SetHDTimeCode(5, start, ref));
    EXPECT_EQ(gen.m_nuTCRate, 5u);
    EXPECT_TRUE(gen.m_sTCRef.empty());
    EXPECT_FALSE(gen.CheckCFgForLFE1(5));
}

TEST(GenConfig, BlockWritersAlone) {
    GenFixture g;
    KTLEncGenConfig& gen = g.gen();
    std::string text = "x";
    // No layout has number 0, so the channel-set writer has nothing to describe and refuses.
    gen.SetConfigChType(0);
    EXPECT_FALSE(gen.CreateChSetBlock(text));
    gen.SetConfigChType(5);
    EXPECT_FALSE(gen.CreateLossyBlock(text)); // lossy type not set
    EXPECT_FALSE(gen.CreateLossLessBlock(text));
    // With the low-bit-rate type not set, this writer reports success and writes nothing, while
    // the lossy and lossless writers above return false in the same situation. The initial "x" is
    // gone by the end of these calls.
    EXPECT_TRUE(gen.CreateLBRBlock(text));
    EXPECT_EQ(text, "");
    text = "keep";
    EXPECT_TRUE(gen.Create51MixMatrix(text)); // mode 1: unchanged
    EXPECT_EQ(text, "keep");
    gen.SetEncodeMode(4);
    gen.SetConfigChType(3);
    // In mode 4 a layout that the mode does not accept gives success with an empty text, which
    // differs from the other modes, where the text is left as it was.
    EXPECT_TRUE(gen.Create51MixMatrix(text));
    EXPECT_EQ(text, "");
    gen.SetConfigChType(1);
    gen.SetEnableLFE1(true);
    ASSERT_TRUE(gen.Create51MixMatrix(text));
    // LFE1 is enabled, yet the input row ends after C, so a mono core takes no LFE input into the
    // mix.
    EXPECT_NE(text.find("INPUT\t\tC\n"), std::string::npos);
    gen.SetConfigChType(17);
    EXPECT_FALSE(gen.CreateESDownMixMatrix(text));
}
