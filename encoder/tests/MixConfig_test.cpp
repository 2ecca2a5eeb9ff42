// Mix-out configurations: matrix check, one-to-one test, embedded down-mix recognition, copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/MixConfig.h"
#include "testsupport/ParseHelpers.h"
#include "encoder/internal/KTLEncChSetObj.h"

using cfgtest::QuietConfig;

namespace {

// Sets each channel's mask to the bit of its speaker name, which the mix check needs to put the
// columns in order. A name without a bit gets 0, as a shift by -1 would be undefined.
void AssignMasks(Config_type& c) {
    for (CKTLEncChSetObj* s : c.m_ChSetObjs)
        for (CSampleBin<int>* b : s->m_Channels) {
            const int bit = KTLChCfgBit(b->GetSpeaker());
            b->SetChMask(bit < 0 ? 0 : 1u << bit);
        }
}

// The channels are listed in another order than their mask bits (C, L, R, Ls, Rs, LFE), so a test
// can tell sorted columns from unsorted ones.
const char* k51Set =
    "BEGIN CHSETOBJ s\n"
    "CHANNEL L KTL_CHCFG_LEFT\nCHANNEL R KTL_CHCFG_RIGHT\nCHANNEL C KTL_CHCFG_CENTER\n"
    "CHANNEL LFE KTL_CHCFG_LFE_1\nCHANNEL Ls KTL_CHCFG_SRRD_LEFT\nCHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n"
    "END CHSETOBJ\n";

// 5.1 into 7.1: every channel at 0 dB into its own speaker, Ls and Rs into the side surrounds.
std::string Mix51To71(const char* lsToLss) {
    // Each row holds seven values: the bracketed scale, then one per input. The argument is the
    // attenuation of Ls into the left side surround, so "0.0" means 0 dB and "3.0" means -3 dB.
    // The two rear rows take no input at all.
    return std::string("BEGIN MATRIX mix\nINPUT L R C LFE Ls Rs\n") +
           "KTL_CHCFG_LEFT = [0.0] 0.0 INF INF INF INF INF\n"
           "KTL_CHCFG_RIGHT = [0.0] INF 0.0 INF INF INF INF\n"
           "KTL_CHCFG_CENTER = [0.0] INF INF 0.0 INF INF INF\n"
           "KTL_CHCFG_LFE_1 = [0.0] INF INF INF 0.0 INF INF\n"
           "KTL_CHCFG_SIDE_SRRD_LEFT = [0.0] INF INF INF INF " +
           lsToLss +
           " INF\n"
           "KTL_CHCFG_SIDE_SRRD_RIGHT = [0.0] INF INF INF INF INF 0.0\n"
           "KTL_CHCFG_REAR_SRRD_LEFT = [0.0] INF INF INF INF INF INF\n"
           "KTL_CHCFG_REAR_SRRD_RIGHT = [0.0] INF INF INF INF INF INF\n"
           "END MATRIX\n";
}

// Brings a matrix to the point where a mix check can run: parsed, channel masks set, codes and
// scale flag derived. The returned pointer comes from q's configuration, so q must outlive its
// use. The parse uses EXPECT because ASSERT would need a function returning void.
CMatrix* Prepare(QuietConfig& q, const std::string& text, const char* name) {
    EXPECT_TRUE(q.Parse(text));
    AssignMasks(*q.cfg);
    CMatrix* m = q.cfg->FindMatrix(name);
    m->CheckMatrix(false, false);
    return m;
}

} // namespace

// Ls and Rs go to speakers with other mask bits than their own (3 and 4 into 9 and 10) and still
// count as one-to-one, and so does a matrix with two outputs that nothing feeds.
TEST(MixConfig, FiveOneToSevenOneIsOneToOne) {
    QuietConfig q;
    CMatrix* m = Prepare(q, std::string(k51Set) + Mix51To71("0.0"), "mix");
    CKTLEncMixConfig mc("Not Specified");
    EXPECT_EQ(mc.CheckMatrix(q.cfg.get(), m), 1);
    EXPECT_TRUE(m->m_bOne2One);
    // Rows into channel-mask order, columns by the channels' mask bits (C L R Ls Rs LFE).
    EXPECT_EQ(m->m_OutputTags.front(), "KTL_CHCFG_CENTER");
    EXPECT_EQ(m->m_InputTags, (std::vector<std::string>{"C", "L", "R", "Ls", "Rs", "LFE"}));
    // Bits 0, 1, 2, 5, 7, 8, 9 and 10, the speaker positions of the eight rows.
    EXPECT_EQ(m->m_nuOutChMask, 0x7A7u);
    // Output rows: C0 L1 R2 Ls... the rows are C, L, R, LFE1, Lsr, Rsr, Lss, Rss.
    EXPECT_EQ(m->m_OutputTags[3], "KTL_CHCFG_LFE_1");
    // Here bits number the sorted rows and not the speakers, so LFE1 is bit 3, its row, although
    // its speaker bit is 5. The mix maps below count the same way, with one mask per input column.
    EXPECT_EQ(m->m_nuNonLFEOutMask, 0xFFu & ~(1u << 3));
    // Mix maps: C feeds row 0, Ls feeds row 6 (Lss), LFE feeds row 3.
    EXPECT_EQ(m->m_nuMixMapMasks, (std::vector<uint32_t>{1u, 2u, 4u, 1u << 6, 1u << 7, 1u << 3}));
    ASSERT_EQ(m->m_InputChannels.size(), 6u);
    EXPECT_EQ(m->m_InputChannels[0]->GetName(), "C");
}

// Feeding the right speaker is not enough: at -3 dB instead of 0 dB, one coefficient takes the
// flag away from the whole matrix.
TEST(MixConfig, AttenuatedSurroundIsNotOneToOne) {
    QuietConfig q;
    CMatrix* m = Prepare(q, std::string(k51Set) + Mix51To71("3.0"), "mix");
    CKTLEncMixConfig mc("Not Specified");
    mc.CheckMatrix(q.cfg.get(), m);
    EXPECT_FALSE(m->m_bOne2One);
    // The re-derivation agrees, and follows a coefficient change.
    EXPECT_EQ(mc.ReDeriveMixMapMask(q.cfg.get(), m, false), 1);
    EXPECT_FALSE(m->m_bOne2One);
    // Positions after the check has sorted the matrix, not those in the text. With a row length of
    // 7 the coefficient is at 6 * 7 + 1 + 3 = 46, where the 1 steps over the scale.
    const size_t lssRow = 6, lsCol = 3;
    m->m_rCoeffs[lssRow * m->RowLength() + 1 + lsCol] = 0.0f;
    // The flag is derived and does not follow an edit by itself, so the derivation has to run
    // again after a coefficient changes.
    mc.ReDeriveMixMapMask(q.cfg.get(), m, false);
    EXPECT_TRUE(m->m_bOne2One);
}

// These matrices pass their own check inside Prepare, and the mix check then refuses them. A mix
// matrix must have a scale, its inputs must be channels of a set, its rows must name known
// positions, and at least one input must reach an output; INF and 70.0 (-70 dB) both count as not
// mixed.
TEST(MixConfig, Failures) {
    struct Case {
        std::string matrix;
        const char* message;
    } cases[] = {
        {"BEGIN MATRIX mix\nINPUT L\nKTL_CHCFG_LEFT = 0.0\n",
         "Mixing Matrix (mix) does not contain scaling!\n\n"},
        {"BEGIN MATRIX mix\nINPUT X\nKTL_CHCFG_LEFT = [0.0] 0.0\n",
         "CHSETOBJs does not contain inputs referenced by MATRIX (mix)!\n\n"},
        {"BEGIN MATRIX mix\nINPUT L\nKTL_CHCFG_LEFT = [0.0] 0.0\nKTL_CHCFG_NOWHERE = [0.0] 0.0\n",
         "Invalid channel mask designated for mixout channel in matrix(mix)!\n\n"},
        {"BEGIN MATRIX mix\nINPUT L R\nKTL_CHCFG_LEFT = [0.0] INF 70.0\n",
         "Matrix (mix) does not mix any input channels to any mixout channels!\n\n"},
    };
    for (const Case& c : cases) {
        QuietConfig q;
        CMatrix* m = Prepare(q, std::string(k51Set) + c.matrix, "mix");
        CKTLEncMixConfig mc("Not Specified");
        EXPECT_THROW(mc.CheckMatrix(q.cfg.get(), m), const char*);
        EXPECT_STREQ(q.cfg->GetLastMessage(), c.message);
    }
}

// Undefined speakers offer no mask order to sort by, so the columns take the order of the set. The
// rows name real positions and are still sorted by them.
TEST(MixConfig, UndefinedChannelConfiguration) {
    QuietConfig q;
    CMatrix* m = Prepare(
        q,
        "BEGIN CHSETOBJ s\nCHANNEL b KTL_CHCFG_UNDEFINED\nCHANNEL a KTL_CHCFG_UNDEFINED\nEND CHSETOBJ\n"
        "BEGIN MATRIX mix\nINPUT a b\n"
        "KTL_CHCFG_RIGHT = [0.0] 0.0 INF\n"
        "KTL_CHCFG_LFE_1 = [0.0] INF 0.0\n"
        "KTL_CHCFG_LEFT = [0.0] 70.0 0.0\n",
        "mix");
    // Set before the mix check, which treats the inputs differently in this mode.
    q.cfg->SetEncodeMode(KTLENC_MODE_UNDEFINED_CHCFG, true);
    CKTLEncMixConfig mc("Not Specified");
    mc.CheckMatrix(q.cfg.get(), m);
    EXPECT_FALSE(m->m_bOne2One);
    // Columns follow the set's channel order (b then a); rows L, R, LFE1.
    EXPECT_EQ(m->m_InputTags, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(m->m_OutputTags,
              (std::vector<std::string>{"KTL_CHCFG_LEFT", "KTL_CHCFG_RIGHT", "KTL_CHCFG_LFE_1"}));
    // Input b reaches row 0 (L) and row 2 (LFE1), which gives 0x5. Input a reaches row 1 (R)
    // alone, because its -70 dB into L does not count.
    EXPECT_EQ(m->m_nuMixMapMasks, (std::vector<uint32_t>{0x1u | 0x4u, 0x2u}));
    // Panning adds every output but LFE1.
    mc.ReDeriveMixMapMask(q.cfg.get(), m, true);
    // L and R are rows 0 and 1, so panning adds 0x3 to each mask: 0x5 becomes 0x7 and 0x2 becomes
    // 0x3.
    EXPECT_EQ(m->m_nuMixMapMasks, (std::vector<uint32_t>{0x7u, 0x3u}));

    // One channel set: a matrix must take all the inputs found.
    QuietConfig q2;
    // Both channels are called a, so INPUT names each name in the set and yet has one column for
    // two channels. That is refused as missing inputs.
    CMatrix* m2 = Prepare(
        q2,
        "BEGIN CHSETOBJ s\nCHANNEL a KTL_CHCFG_UNDEFINED\nCHANNEL a KTL_CHCFG_UNDEFINED\nEND CHSETOBJ\n"
        "BEGIN MATRIX mix\nINPUT a\nKTL_CHCFG_LEFT = [0.0] 0.0\n",
        "mix");
    q2.cfg->SetEncodeMode(KTLENC_MODE_UNDEFINED_CHCFG, true);
    CKTLEncMixConfig mc2("Not Specified");
    EXPECT_THROW(mc2.CheckMatrix(q2.cfg.get(), m2), const char*);
    EXPECT_STREQ(q2.cfg->GetLastMessage(), "Matrix (mix) is missing input channels defined in CHSETOBJ!\n\n");
}

TEST(MixConfig, EmbeddedDownmixRecognition) {
    QuietConfig q;
    ASSERT_TRUE(q.Parse(std::string(k51Set) + "BEGIN MATRIX st\nINPUT L R\nKTL_CHCFG_LEFT = [0.0] 0.0 "
                                              "INF\nKTL_CHCFG_RIGHT = [0.0] INF 0.0\nEND MATRIX\n"
                                              "BEGIN MATRIX six\nINPUT L R C LFE Ls Rs\nKTL_CHCFG_CENTER = "
                                              "[0.0] INF INF 0.0 INF INF INF\nEND MATRIX\n"));
    AssignMasks(*q.cfg);
    CKTLEncMixConfig mc("Not Specified");
    mc.m_Matrices = {q.cfg->FindMatrix("st"), q.cfg->FindMatrix("six")};
    EXPECT_EQ(mc.Check4EmbedDMixMatrix(q.cfg.get()), 1);
    EXPECT_EQ(mc.m_Matrices[0]->m_sName, "six");
    EXPECT_TRUE(mc.GetMixConfigMode(KTLMIXCFG_MODE_STEREO_DMIX));
    EXPECT_FALSE(mc.GetMixConfigMode(KTLMIXCFG_MODE_6CH_DMIX));
    // 3 and 4 are not accepted as modes: asking for one gives false, and setting one leaves
    // m_nuMode as it was.
    EXPECT_FALSE(mc.GetMixConfigMode(3));
    mc.SetMixConfigMode(4, true);
    EXPECT_EQ(mc.m_nuMode, KTLMIXCFG_MODE_STEREO_DMIX);

    // A six-input matrix after the first marks the six-channel down-mix.
    CKTLEncMixConfig mc2("Not Specified");
    // The same matrix twice: the first is taken as the main mix, so the mode comes from the
    // second.
    mc2.m_Matrices = {q.cfg->FindMatrix("six"), q.cfg->FindMatrix("six")};
    mc2.Check4EmbedDMixMatrix(q.cfg.get());
    EXPECT_TRUE(mc2.GetMixConfigMode(KTLMIXCFG_MODE_6CH_DMIX));
}

// Two outputs and one input with four values give each row a scale, brackets or not. The scales
// are 0 and -50 dB in a, -3 and -3 in b, -45 and -60 in c.
TEST(MixConfig, ConstantScaleFactor) {
    QuietConfig q;
    ASSERT_TRUE(q.Parse("BEGIN MATRIX a\nINPUT x\no1 = [0.0] 0.0\no2 = 50.0 0.0\nEND MATRIX\n"
                        "BEGIN MATRIX b\nINPUT x\no1 = 3.0 0.0\no2 = 3.0 0.0\nEND MATRIX\n"
                        "BEGIN MATRIX c\nINPUT x\no1 = 45.0 0.0\no2 = 60.0 0.0\nEND MATRIX\n"));
    // The scale flag and codes have to be derived before scales can be compared.
    for (const char* n : {"a", "b", "c"})
        q.cfg->FindMatrix(n)->CheckMatrix(false, false);

    CKTLEncMixConfig none("Not Specified");
    bool constant = false;
    // A configuration without matrices has nothing to derive from and returns false.
    EXPECT_FALSE(none.DeriveMatrixConstantScaleFactor(constant));

    CKTLEncMixConfig mc("Not Specified");
    mc.m_Matrices = {q.cfg->FindMatrix("a"), q.cfg->FindMatrix("b")};
    // The return value says that the derivation ran; whether the scale is constant comes back
    // through the argument. Each matrix also gets a flag of its own.
    EXPECT_TRUE(mc.DeriveMatrixConstantScaleFactor(constant));
    EXPECT_FALSE(q.cfg->FindMatrix("a")->m_bConstantScale);
    EXPECT_TRUE(q.cfg->FindMatrix("b")->m_bConstantScale);
    EXPECT_TRUE(constant); // the last matrix decides

    // Scales below -40 dB are limited to -40 dB first, so -45 and -60 give the same code.
    mc.m_Matrices = {q.cfg->FindMatrix("b"), q.cfg->FindMatrix("c")};
    mc.DeriveMatrixConstantScaleFactor(constant);
    EXPECT_TRUE(constant);
    // The limit brings -50 dB in a to -40, which still differs from its 0 dB, and a is last, so
    // the result is false.
    mc.m_Matrices = {q.cfg->FindMatrix("c"), q.cfg->FindMatrix("a")};
    mc.DeriveMatrixConstantScaleFactor(constant);
    EXPECT_FALSE(constant);
}

// A configuration filled by hand borrows matrices that belong to q. Copying one must make new
// matrices and mark them as owned, or two holders would share the same coefficients.
TEST(MixConfig, CopiesAreIndependentAndCopyMatrixCoeff) {
    QuietConfig q;
    ASSERT_TRUE(q.Parse("BEGIN MATRIX a\nINPUT x\no1 = [0.0] 3.0\nEND MATRIX\n"
                        "BEGIN MATRIX b\nINPUT y\no2 = [0.0] 6.0\nEND MATRIX\n"));
    CMatrix* a = q.cfg->FindMatrix("a");
    CMatrix* b = q.cfg->FindMatrix("b");
    a->CheckMatrix(false, false);
    b->CheckMatrix(false, false);

    CKTLEncMixConfig file("Not Specified");
    file.m_MatrixNames = {"a"};
    file.m_Matrices = {a};
    file.m_bOne2One = true;
    file.m_nuMode = 2;

    CKTLEncMixConfig copy(file);
    EXPECT_TRUE(copy.m_bOwnsMatrices);
    EXPECT_FALSE(file.m_bOwnsMatrices);
    ASSERT_EQ(copy.m_Matrices.size(), 1u);
    EXPECT_NE(copy.m_Matrices[0], a);
    EXPECT_EQ(copy.m_MatrixNames, file.m_MatrixNames);
    EXPECT_TRUE(copy.m_bOne2One);
    EXPECT_EQ(copy.m_nuMode, 2u);
    // Index 0 is the scale, so index 1 is the coefficient, -3 dB in the source.
    copy.m_Matrices[0]->m_rCoeffs[1] = -9.0f;
    EXPECT_FLOAT_EQ(a->m_rCoeffs[1], -3.0f);

    // Copy the coefficients of another configuration of the same shape.
    CKTLEncMixConfig other("Not Specified");
    // The matrix b has other tags but also one input and one output, which is all that copying
    // coefficients asks for.
    other.m_Matrices = {b};
    EXPECT_TRUE(copy.CopyMatrixCoeff(other));
    EXPECT_EQ(copy.m_Matrices[0]->m_rCoeffs, b->m_rCoeffs);
    EXPECT_EQ(copy.m_Matrices[0]->m_nCodes, b->m_nCodes);

    // Different matrix counts: false, nothing changes.
    CKTLEncMixConfig two("Not Specified");
    // Two matrices against one in the copy. The refusal has to come before anything is written, so
    // the coefficients are compared with those saved next.
    two.m_Matrices = {a, b};
    const std::vector<float> before = copy.m_Matrices[0]->m_rCoeffs;
    EXPECT_FALSE(copy.CopyMatrixCoeff(two));
    EXPECT_EQ(copy.m_Matrices[0]->m_rCoeffs, before);

    // Assignment replaces the owned copies.
    CKTLEncMixConfig assigned("x");
    assigned = copy;
    // The second assignment meets a target that already owns matrices. By now copy holds -6 dB
    // from b, so -3 dB shows that the contents come from file.
    assigned = file;
    EXPECT_TRUE(assigned.m_bOwnsMatrices);
    EXPECT_FLOAT_EQ(assigned.m_Matrices[0]->m_rCoeffs[1], -3.0f);
}

// One input feeds two rows, written with the higher position first. The output mask uses speaker
// bits (17 and 1), while the mix map uses row numbers, so L reaching rows 0 and 1 gives 0x3. The
// -6 dB row still counts as mixed.
TEST(MixConfig, WideOutputBit) {
    QuietConfig q;
    CMatrix* m = Prepare(
        q,
        std::string(k51Set) +
            "BEGIN MATRIX mix\nINPUT L\nKTL_CHCFG_LEFT_WIDE = [0.0] 0.0\nKTL_CHCFG_LEFT = [0.0] 6.0\n",
        "mix");
    CKTLEncMixConfig mc("Not Specified");
    mc.CheckMatrix(q.cfg.get(), m);
    EXPECT_EQ(m->m_nuOutChMask, 0x20000u | 0x2u);
    EXPECT_EQ(m->m_OutputTags, (std::vector<std::string>{"KTL_CHCFG_LEFT", "KTL_CHCFG_LEFT_WIDE"}));
    EXPECT_FALSE(m->m_bOne2One); // L into Lw at 0 dB is not its own channel
    EXPECT_EQ(m->m_nuMixMapMasks, (std::vector<uint32_t>{0x3u}));
}
