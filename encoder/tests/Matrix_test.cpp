// Matrices: shape checks, coefficient codes, row and column swaps, remap and speaker lists.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Matrix.h"
#include "testsupport/ParseHelpers.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/EncReport.h"
#include "testsupport/report_capture.h"

using cfgtest::QuietConfig;

namespace {

// Builds a matrix without the parser, so values go in as signed dB, row after row, with the scale
// first in a row when there is one. The codes and flags hold nothing derived until CheckMatrix
// runs.
CMatrix MakeMatrix(std::vector<std::string> in, std::vector<std::string> out, std::vector<float> values) {
    CMatrix m("m");
    m.m_InputTags = std::move(in);
    m.m_OutputTags = std::move(out);
    m.m_rCoeffs = std::move(values);
    return m;
}

// Turns a refusal into a comparable string: the thrown text, or "" when the check passes. The
// matrix comes in by reference, so a caller can still read the flags the check derived.
std::string Thrown(CMatrix& m, bool lossless = false) {
    try {
        m.CheckMatrix(lossless, false);
    } catch (const char* text) {
        return text;
    }
    return "";
}

// Gives every channel of the parsed sets the channel-mask bit of its speaker name.
void AssignMasks(Config_type& c) {
    for (CKTLEncChSetObj* s : c.m_ChSetObjs)
        for (CSampleBin<int>* b : s->m_Channels) {
            // The lookup gives -1 for a name without a mask bit. Such a channel gets mask 0,
            // because shifting by a negative count is undefined in C++.
            const int bit = KTLChCfgBit(b->GetSpeaker());
            b->SetChMask(bit < 0 ? 0 : 1u << bit);
        }
}

} // namespace

// Three values for two inputs make the first one a scale. The text holds attenuations, so 3.0 is
// stored as -3 dB and INF as -100 dB. The same row then gives two code sets: the lossless codes
// are the full codes 241, 217 and 0, each plus 256, while the lossy ones are smaller numbers.
TEST(CMatrix, RowCodesLossyAndLossless) {
    QuietConfig q;
    ASSERT_TRUE(q.Parse("BEGIN MATRIX mx\nINPUT a b\nLo = [0.0] 3.0 INF\nEND MATRIX\n"));
    CMatrix lossy = *q.cfg->m_Matrices.back();
    // Copied before either check runs, so both code sets start from the same unchecked
    // coefficients.
    CMatrix lossless = lossy;
    EXPECT_EQ(lossy.m_rCoeffs, (std::vector<float>{0.0f, -3.0f, -100.0f}));
    EXPECT_FALSE(std::signbit(lossy.m_rCoeffs[0])); // [0.0] is +0.0

    // With one row, 3 is both the row length including the scale and the total number of
    // coefficients.
    EXPECT_EQ(lossy.CheckMatrix(false, false), 3);
    EXPECT_TRUE(lossy.m_bScaleColumn);
    // The two coefficients carry 64 on top of their value (55 + 64 = 119, 0 + 64 = 64); the scale,
    // 61, does not.
    EXPECT_EQ(lossy.m_nCodes, (std::vector<int32_t>{61, 119, 64}));

    lossless.CheckMatrix(true, false);
    EXPECT_EQ(lossless.m_nCodes, (std::vector<int32_t>{497, 473, 256}));
}

// The listed points fall by 8 codes per dB down to -15 dB (241 - 15 * 8 = 121), by 4 per dB down
// to -30 and by 2 per dB down to -60, below which the code is 0. Gain and attenuation of the same
// size share a code. -14.9 dB would be 121.8 on that slope but gives 121, the code of -15.
TEST(CMatrix, CodeTable) {
    struct Case {
        float dB;
        int32_t full;
    } cases[] = {{0.0f, 241},  {-3.0f, 217}, {3.0f, 217}, {-15.0f, 121}, {-14.9f, 121},
                 {-30.0f, 61}, {-45.0f, 31}, {-60.0f, 1}, {-60.5f, 0},   {-100.0f, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(KTLMatrixFullCode(c.dB), c.full) << c.dB;

    // Negative zero written as 0.0 (an attenuation of 0 dB) takes the sign bit like +0.0.
    CMatrix m = MakeMatrix({"a"}, {"x"}, {-0.0f});
    // Without a scale column the full code is used even though the lossless argument is false;
    // 0x100 is the sign bit, so the result is 241 + 256 = 497.
    m.CheckMatrix(false, false);
    EXPECT_EQ(m.m_nCodes, (std::vector<int32_t>{241 | 0x100}));
    // The full code depends on the size of the value, so the missing sign bit is what tells +6 dB
    // from -6 dB.
    CMatrix p = MakeMatrix({"a"}, {"x"}, {6.0f}); // positive gain: no sign bit
    p.CheckMatrix(false, false);
    EXPECT_EQ(p.m_nCodes, (std::vector<int32_t>{KTLMatrixFullCode(6.0f)}));
}

// Two inputs and three outputs need 3 * 2 = 6 values, or 3 * (2 + 1) = 9 with a scale in front of
// each row. The count alone decides m_bScaleColumn, and 7 fits neither shape.
TEST(CMatrix, ShapeChecks) {
    std::vector<float> six(6, -3.0f), seven(7, -3.0f), nine(9, -3.0f);
    CMatrix a = MakeMatrix({"a", "b"}, {"x", "y", "z"}, six);
    EXPECT_EQ(Thrown(a), "");
    EXPECT_FALSE(a.m_bScaleColumn);
    CMatrix b = MakeMatrix({"a", "b"}, {"x", "y", "z"}, nine);
    EXPECT_EQ(Thrown(b), "");
    EXPECT_TRUE(b.m_bScaleColumn);
    CMatrix c = MakeMatrix({"a", "b"}, {"x", "y", "z"}, seven);
    EXPECT_EQ(
        Thrown(c),
        "Insufficient coefficients to complete matrix - Check you have correctly typed floats e.g. 1 is 1.0");

    // No inputs or no outputs make the expected count 0, which an empty coefficient list would
    // satisfy, so these cases need refusals of their own.
    CMatrix noIn = MakeMatrix({}, {"x"}, {});
    EXPECT_EQ(Thrown(noIn), "No Inputs defined");
    CMatrix noOut = MakeMatrix({"a"}, {}, {});
    EXPECT_EQ(Thrown(noOut), "No Outputs defined");
    // Two values fit a 2 by 1 and a 1 by 2 matrix, which leaves the repeated tag as the reason for
    // the refusal.
    CMatrix dupIn = MakeMatrix({"a", "a"}, {"x"}, {0.0f, 0.0f});
    EXPECT_EQ(Thrown(dupIn), "Identical input/column tags are not allowed!");
    CMatrix dupOut = MakeMatrix({"a"}, {"x", "x"}, {0.0f, 0.0f});
    EXPECT_EQ(Thrown(dupOut), "Identical output/row tags are not allowed!");
}

// The bare 1 is dropped while parsing goes on, leaving two values for x and three for y. Five
// values fit neither 2 * 2 = 4 nor 2 * 3 = 6, so the mistake surfaces in CheckMatrix and not in
// the parser.
TEST(CMatrix, MistypedIntegerGivesTheInsufficientMessage) {
    QuietConfig q;
    // Has to exist before Parse, since the scanner writes its echo during the parse.
    testsupport::ReportCapture reports(g_encReport);
    ASSERT_TRUE(q.Parse("BEGIN MATRIX mx\nINPUT a b\nx = 0.0 1 2.0\ny = 0.0 1.0 2.0\n"));
    EXPECT_EQ(reports.out, "1"); // the scanner's echo of the character no item takes
    EXPECT_EQ(
        Thrown(*q.cfg->m_Matrices.back()),
        "Insufficient coefficients to complete matrix - Check you have correctly typed floats e.g. 1 is 1.0");
}

// Each pair is a scale and one coefficient. Silence needs coefficients too low to be heard, as
// -100 and -70 dB are, and scales of 0 dB as well; 0.0 and -0.0 count as the same scale.
TEST(CMatrix, SilentAndConstantScaleFlags) {
    CMatrix silent = MakeMatrix({"a"}, {"x", "y"}, {0.0f, -100.0f, -0.0f, -70.0f});
    silent.CheckMatrix(false, false);
    EXPECT_TRUE(silent.m_bSilent);
    EXPECT_TRUE(silent.m_bConstantScale);

    CMatrix loud = MakeMatrix({"a"}, {"x", "y"}, {0.0f, -100.0f, -6.0f, -70.0f});
    loud.CheckMatrix(false, false);
    EXPECT_FALSE(loud.m_bSilent); // a -6 dB scale is not a 0 dB one
    EXPECT_FALSE(loud.m_bConstantScale);

    CMatrix noScale = MakeMatrix({"a"}, {"x"}, {0.0f});
    noScale.CheckMatrix(false, false);
    EXPECT_FALSE(noScale.m_bSilent); // without scale column a 0 dB value is audible
    EXPECT_FALSE(noScale.m_bConstantScale);
}

// Rows are three values long: scale, a, b. Codes and tags have to move with the coefficients, or a
// later reader would pair a value with the wrong channel.
TEST(CMatrix, SwitchRowsAndColsKeepValuesAndCodesAligned) {
    CMatrix m = MakeMatrix({"a", "b"}, {"x", "y"}, {0.0f, -3.0f, -100.0f, -6.0f, -1.0f, -2.0f});
    m.CheckMatrix(true, false);
    // Kept from before the swaps, so the expected codes below can be written as a reordering of
    // these six.
    const std::vector<int32_t> codes = m.m_nCodes;

    m.SwitchRows(0, 1);
    EXPECT_EQ(m.m_OutputTags, (std::vector<std::string>{"y", "x"}));
    EXPECT_EQ(m.m_rCoeffs, (std::vector<float>{-6.0f, -1.0f, -2.0f, 0.0f, -3.0f, -100.0f}));
    EXPECT_EQ(m.m_nCodes, (std::vector<int32_t>{codes[3], codes[4], codes[5], codes[0], codes[1], codes[2]}));

    // Column numbers count inputs, so 0 and 1 are the second and third value of a row, and the
    // scale stays in front.
    m.SwitchCols(0, 1); // after the scale column
    EXPECT_EQ(m.m_InputTags, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(m.m_rCoeffs, (std::vector<float>{-6.0f, -2.0f, -1.0f, 0.0f, -100.0f, -3.0f}));
    EXPECT_EQ(m.m_nCodes, (std::vector<int32_t>{codes[3], codes[5], codes[4], codes[0], codes[2], codes[1]}));

    // Swapping a row with itself must leave the coefficients as they were.
    CMatrix same = m;
    m.SwitchRows(1, 1);
    EXPECT_EQ(m.m_rCoeffs, same.m_rCoeffs);
}

// The shape is the number of inputs and outputs, not of values: a has one value and b, with its
// scale, has two, yet the copy succeeds. Values and codes are taken over, while a keeps its own
// tags.
TEST(CMatrix, CopyCoeffNeedsTheSameShape) {
    CMatrix a = MakeMatrix({"a"}, {"x"}, {-1.0f});
    CMatrix b = MakeMatrix({"b"}, {"y"}, {0.0f, -2.0f});
    a.CheckMatrix(false, false);
    b.CheckMatrix(false, false);
    EXPECT_TRUE(a.CopyCoeff(b));
    EXPECT_EQ(a.m_rCoeffs, b.m_rCoeffs);
    EXPECT_EQ(a.m_nCodes, b.m_nCodes);
    EXPECT_EQ(a.m_InputTags, (std::vector<std::string>{"a"}));
    // Now a and c hold two values each, but c has two inputs against one, so the copy is refused
    // and a stays unchanged.
    CMatrix c = MakeMatrix({"a", "b"}, {"x"}, {-1.0f, -1.0f});
    EXPECT_FALSE(a.CopyCoeff(c));
    EXPECT_EQ(a.m_rCoeffs, b.m_rCoeffs);

    // A copy is independent of its source.
    CMatrix d(a);
    d.m_rCoeffs[0] = -50.0f;
    EXPECT_NE(a.m_rCoeffs[0], -50.0f);
}

// Rows and columns are both written in the reverse of mask order, so the test sees the two sorts
// and checks that each coefficient follows its row and column. The values -14.9 and -15.1 dB lie
// on either side of the level at which an input counts as feeding an output.
TEST(SpkrRemap, CheckOrdersRowsColumnsAndMarksFeeds) {
    QuietConfig q;
    ASSERT_TRUE(q.Parse(
        "BEGIN CHSETOBJ s\nCHANNEL Rs KTL_CHCFG_SRRD_RIGHT\nCHANNEL Ls KTL_CHCFG_SRRD_LEFT\nEND CHSETOBJ\n"
        "BEGIN MATRIX rm\nINPUT Rs Ls\n"
        "KTL_CHCFG_SIDE_SRRD_RIGHT = 14.9 15.1\n"
        "KTL_CHCFG_SIDE_SRRD_LEFT = 30.0 0.0\n"
        "END MATRIX\n"));
    // The column sort reads the channels' masks, so they have to be set before the remap check.
    AssignMasks(*q.cfg);
    CMatrix* m = q.cfg->FindMatrix("rm");
    m->CheckMatrix(true, false);
    EXPECT_EQ(q.cfg->m_pSpkrRemap->CheckMatrix(q.cfg.get(), m), 1);
    // Rows into channel-mask order (Lss bit 9 before Rss bit 10), columns by mask (Ls before Rs).
    EXPECT_EQ(m->m_OutputTags,
              (std::vector<std::string>{"KTL_CHCFG_SIDE_SRRD_LEFT", "KTL_CHCFG_SIDE_SRRD_RIGHT"}));
    EXPECT_EQ(m->m_InputTags, (std::vector<std::string>{"Ls", "Rs"}));
    EXPECT_EQ(m->m_rCoeffs, (std::vector<float>{-0.0f, -30.0f, -15.1f, -14.9f}));
    // This mask holds speaker positions, while the feed masks below number the input channels,
    // with bit 0 for Ls and bit 1 for Rs.
    EXPECT_EQ(m->m_nuOutChMask, (1u << 9) | (1u << 10));
    // Lss fed by Ls (0 dB) only; Rss fed by Rs (-14.9 dB), not by Ls (-15.1 dB).
    EXPECT_EQ(m->m_nuDecChMasks, (std::vector<uint32_t>{0x1u, 0x2u}));
    // An assertion that stops the test, because the next line indexes the list.
    ASSERT_EQ(m->m_InputChannels.size(), 2u);
    EXPECT_EQ(m->m_InputChannels[0]->GetName(), "Ls");
}

// Each matrix passes its own shape check and is refused by the remap check: one input with two
// values means a scale, Q is in no channel set, and LEFT is not a full position name.
TEST(SpkrRemap, Failures) {
    struct Case {
        const char* matrix;
        const char* message;
    } cases[] = {
        {"BEGIN MATRIX rm\nINPUT L\nKTL_CHCFG_LEFT = 0.0 0.0\n",
         "Speaker Remapping Matrix (rm) contain scaling!\n\n"},
        {"BEGIN MATRIX rm\nINPUT Q\nKTL_CHCFG_LEFT = 0.0\n",
         "CHSETOBJs does not contain inputs referenced by MATRIX (rm)!\n\n"},
        {"BEGIN MATRIX rm\nINPUT L\nLEFT = 0.0\n",
         "Invalid channel mask designated for remap output channel in matrix(rm)!\n\n"},
    };
    for (const Case& c : cases) {
        QuietConfig q;
        ASSERT_TRUE(
            q.Parse(std::string("BEGIN CHSETOBJ s\nCHANNEL L KTL_CHCFG_LEFT\nEND CHSETOBJ\n") + c.matrix));
        CMatrix* m = q.cfg->FindMatrix("rm");
        m->CheckMatrix(true, false);
        // A refusal shows in two places: an exception, and a message naming the matrix, which is
        // read from the configuration.
        EXPECT_THROW(q.cfg->m_pSpkrRemap->CheckMatrix(q.cfg.get(), m), const char*);
        EXPECT_STREQ(q.cfg->GetLastMessage(), c.message);
    }
}

// By mask L (bit 1) would come before R (bit 2), but here columns keep the order of the sets,
// unlike in a remap matrix. C is not in the matrix and still takes number 0, which puts R at 1 and
// L at 2.
TEST(SpkrConfig, KeepsSetOrderAndNumbersAllChannels) {
    QuietConfig q;
    ASSERT_TRUE(
        q.Parse("BEGIN CHSETOBJ a\nCHANNEL C KTL_CHCFG_CENTER\nCHANNEL R KTL_CHCFG_RIGHT\nEND CHSETOBJ\n"
                "BEGIN CHSETOBJ b\nCHANNEL L KTL_CHCFG_LEFT\nEND CHSETOBJ\n"
                "BEGIN MATRIX sc\nINPUT L R\n"
                "KTL_CHCFG_RIGHT = INF 0.0\n"
                "KTL_CHCFG_LEFT = 0.0 INF\n"
                "END MATRIX\n"));
    AssignMasks(*q.cfg);
    CMatrix* m = q.cfg->FindMatrix("sc");
    m->CheckMatrix(true, false);
    EXPECT_EQ(q.cfg->m_pSpkrConfig->CheckMatrix(q.cfg.get(), m), 1);
    // Columns in set order: R (set a, channel 1) before L (set b, channel 2).
    EXPECT_EQ(m->m_InputTags, (std::vector<std::string>{"R", "L"}));
    EXPECT_EQ(m->m_OutputTags, (std::vector<std::string>{"KTL_CHCFG_LEFT", "KTL_CHCFG_RIGHT"}));
    // Bits number all channels of all sets: C 0, R 1, L 2.
    EXPECT_EQ(m->m_nuDecChMasks, (std::vector<uint32_t>{1u << 2, 1u << 1}));

    // Two values for one input and one output read as a scale and a coefficient, which a speaker
    // configuration refuses just as a remap does.
    CMatrix* bad = new CMatrix("scaled");
    bad->m_InputTags = {"L"};
    bad->m_OutputTags = {"KTL_CHCFG_LEFT"};
    bad->m_rCoeffs = {0.0f, 0.0f};
    q.cfg->m_Matrices.push_back(bad);
    bad->CheckMatrix(true, false);
    EXPECT_THROW(q.cfg->m_pSpkrConfig->CheckMatrix(q.cfg.get(), bad), const char*);
    EXPECT_STREQ(q.cfg->GetLastMessage(), "Speaker Config Matrix (scaled) contain scaling!\n\n");
}

// Bits are counted from 0. A name without a bit gives -1, so a caller must test the result before
// shifting by it.
TEST(ChCfgNames, BitsInChannelMaskOrder) {
    EXPECT_EQ(KTLChCfgBit("KTL_CHCFG_CENTER"), 0);
    EXPECT_EQ(KTLChCfgBit("KTL_CHCFG_LFE_1"), 5);
    EXPECT_EQ(KTLChCfgBit("KTL_CHCFG_LEFT_WIDE"), 17);
    EXPECT_EQ(KTLChCfgBit("KTL_CHCFG_LOW_FRONT_RIGHT"), 27);
    EXPECT_EQ(KTLChCfgBit("KTL_CHCFG_LT"), -1);
}
