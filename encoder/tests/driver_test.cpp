// The driver's configuration checks and channel lookups over parsed configuration files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestHelpers.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/MixConfig.h"

namespace {

using chsettest::ExpectError;
using chsettest::Quiet;

// Both `channels` and `extra` are pasted in as whole lines, so each non-empty one must end in a
// newline. Without it, BITWIDTH or END CHSETOBJ would run on from the text before it.
std::string Set(const std::string& name, const std::string& channels, int rate = 48000,
                const std::string& extra = "") {
    return "BEGIN CHSETOBJ " + name + "\n" + channels +
           "BITWIDTH = 24\nSAMPLERATE = " + std::to_string(rate) + "\n" + extra + "END CHSETOBJ\n";
}

// With KTL_CHCFG_CENTER added, these labels take the low mask bits the lookups below rely on: C
// 0x1, L 0x2, R 0x4, Ls 0x8, Rs 0x10.
const std::string kStereo = "CHANNEL L KTL_CHCFG_LEFT\nCHANNEL R KTL_CHCFG_RIGHT\n";
const std::string kSurround = "CHANNEL Ls KTL_CHCFG_SRRD_LEFT\nCHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n";

// Runs the checks in the configuration's order, up to and including CrossCheck.
void CheckAll(Quiet& q) {
    CKTLEncTimeDProc& d = q.driver();
    d.CheckPackage();
    d.CheckMatrix();
    d.CheckChSetObjs();
    d.CheckMixConfig();
    d.CheckSpkrRemap();
    d.CheckSpkrConfig();
    d.CrossCheck();
}

// Names are collected in the vector's current order, so one comparison shows both a reordering and
// a dropped set.
std::vector<std::string> SetNames(const Config_type& c) {
    std::vector<std::string> n;
    for (const CKTLEncChSetObj* s : c.m_ChSetObjs)
        n.push_back(s->m_sObjName);
    return n;
}

TEST(DriverChecks, PackageOrdersAndDropsSets) {
    Quiet q;
    // The file order is A, C, B while the package says B A, so a pass needs both a reordering and
    // the removal of C.
    ASSERT_TRUE(q.Parse(Set("A", kSurround) + Set("C", "CHANNEL X KTL_CHCFG_CENTER\n") + Set("B", kStereo) +
                        "BEGIN PACKAGE\nB A\nEND PACKAGE\n"));
    // The package list is filled by parsing alone; the sets themselves are reordered by
    // CheckPackage on the next line.
    ASSERT_EQ(q->m_PackageList, (std::vector<std::string>{"B", "A"}));
    q.driver().CheckPackage();
    EXPECT_EQ(SetNames(*q), (std::vector<std::string>{"B", "A"}));
    // The primary flag follows package order: B gets it although A is declared first in the text.
    EXPECT_TRUE(q->m_ChSetObjs[0]->GetPrimaryChSetFlag());
    EXPECT_FALSE(q->m_ChSetObjs[1]->GetPrimaryChSetFlag());
}

TEST(DriverChecks, PackageRefusals) {
    struct Case {
        std::string text;
        const char* error;
    };
    // Each text parses, and the fault appears when CheckPackage runs: no package at all, a name
    // listed twice, a name with no set behind it.
    const Case cases[] = {
        {Set("A", kStereo), "No PACKAGE defined"},
        {Set("A", kStereo) + "BEGIN PACKAGE\nA A\nEND PACKAGE\n",
         "PACKAGE has multiple chsetobjs with same name!"},
        {Set("A", kStereo) + "BEGIN PACKAGE\nA B\nEND PACKAGE\n",
         "Missing CHSETOBJ definations required by PACKAGE"},
    };
    for (const Case& c : cases) {
        Quiet q;
        ASSERT_TRUE(q.Parse(c.text));
        ExpectError(
            *q, [&] { q.driver().CheckPackage(); }, c.error);
    }
}

TEST(DriverChecks, ChannelSetsTotalsAndRates) {
    Quiet q;
    // B brings two channels and A three, giving the total of 5. The rate may fall from set 0 to a
    // later set, and the maximum is then set 0's 96000.
    ASSERT_TRUE(q.Parse(Set("B", kStereo, 96000) +
                        Set("A", kSurround + "CHANNEL C KTL_CHCFG_CENTER\n", 48000) +
                        "BEGIN PACKAGE\nB A\nEND PACKAGE\n"));
    q.driver().CheckPackage();
    q.driver().CheckChSetObjs();
    EXPECT_EQ(q.driver().m_nuTotalNumCh, 5u);
    EXPECT_EQ(q.driver().m_nMaxFs, 96000);
    // The mask width is shared by the sets. B's own highest bit is R, 0x4, which would need 3
    // bits, yet it also gets 5 because A holds Rs at 0x10.
    for (const CKTLEncChSetObj* s : q->m_ChSetObjs) {
        EXPECT_TRUE(s->GetHierChSetFlag());
        EXPECT_EQ(s->m_nBitsChMask, 5); // highest bit of the union (Rs) + 1
    }

    // The same package order with the rates exchanged: set 0 now runs at 48000 below a later set
    // at 96000, which is refused.
    Quiet low;
    ASSERT_TRUE(low.Parse(Set("B", kStereo, 48000) + Set("A", kSurround, 96000) +
                          "BEGIN PACKAGE\nB A\nEND PACKAGE\n"));
    low.driver().CheckPackage();
    ExpectError(
        *low, [&] { low.driver().CheckChSetObjs(); },
        "Channel Set 0 must have the largest sampling frequency !!!");

    // CheckPackage is skipped because this text has no PACKAGE and would be refused there first,
    // before the duplicate names were looked at.
    Quiet twice;
    ASSERT_TRUE(twice.Parse(Set("A", kStereo) + Set("A", kSurround)));
    ExpectError(
        *twice, [&] { twice.driver().CheckChSetObjs(); },
        "CHSETOBJ(s) with identical names are not allowed!");
    Quiet none;
    ExpectError(
        *none, [&] { none.driver().CheckChSetObjs(); }, "No CHSETOBJ(s) defined");
}

// A surround set mixed into the stereo set before it: linked, arrays built, unused matrices
// dropped, and the scale range enforced.
std::string DownmixConfig(const std::string& scale, bool extraMatrix) {
    // In a matrix row the first number is the row's scale and the rest follow INPUT order, written
    // as positive attenuation in dB. "L = 0.0 3.0 INF" is therefore scale 0 dB, Ls at -3 dB and no
    // Rs.
    std::string text = Set("front", kStereo) + Set("back", kSurround, 48000, "DOWNMIX_MATRIX = dmx\n") +
                       "BEGIN MATRIX dmx\nINPUT Ls Rs\n"
                       "L = " +
                       scale + " 3.0 INF\nR = " + scale + " INF 3.0\nEND MATRIX\n";
    if (extraMatrix) text += "BEGIN MATRIX unused\nINPUT Ls Rs\nL = 0.0 3.0 INF\nEND MATRIX\n";
    return text + "BEGIN PACKAGE\nfront back\nEND PACKAGE\n";
}

TEST(DriverChecks, CrossCheckLinksMatricesAndBuildsArrays) {
    Quiet q;
    q->m_bLossless = true;
    ASSERT_TRUE(q.Parse(DownmixConfig("0.0", true)));
    CheckAll(q);
    const CKTLEncChSetObj& back = *q->m_ChSetObjs[1];
    ASSERT_NE(back.m_pMatrix, nullptr);
    EXPECT_EQ(back.m_pMatrix->m_sName, "dmx");
    EXPECT_EQ(back.m_pDwnMixTarget, q->m_ChSetObjs[0]);
    // Stored row by row, each row's scale before its coefficients, with 32768 as unity. The 3.0 dB
    // entries become 32768 / sqrt(2) = 23170, not the 23198 that 10^(-3/20) would give, and INF
    // becomes 0. L is {32768, 23170, 0} and R is {32768, 0, 23170}.
    EXPECT_EQ(back.m_DwnMixCoeff, (std::vector<int>{32768, 23170, 0, 32768, 0, 23170}));
    EXPECT_EQ(q->FindMatrix("unused"), nullptr);
    EXPECT_TRUE(q.driver().m_bEmbeddedDownMix);
}

TEST(DriverChecks, CrossCheckRefusals) {
    Quiet q;
    q->m_bLossless = true;
    ASSERT_TRUE(q.Parse(DownmixConfig("41.0", false))); // -41 dB: beyond the -40 dB limit
    q.driver().CheckPackage();
    q.driver().CheckMatrix();
    q.driver().CheckChSetObjs();
    // The refusal arrives as a thrown C string, so it is caught by that type. Returning normally
    // reaches ADD_FAILURE, and an exception of another type would escape and fail the test too.
    try {
        q.driver().CrossCheck();
        ADD_FAILURE() << "scale accepted";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Downmix Scale restricted to range 0dB to -40dB");
    }

    // The second set names no DOWNMIX_MATRIX, so CrossCheck has nothing with which to mix it into
    // the set before it.
    Quiet noMatrix;
    ASSERT_TRUE(noMatrix.Parse(Set("front", kStereo) + Set("back", kSurround) +
                               "BEGIN PACKAGE\nfront back\nEND PACKAGE\n"));
    CKTLEncTimeDProc& d = noMatrix.driver();
    d.CheckPackage();
    d.CheckChSetObjs();
    ExpectError(
        *noMatrix, [&] { d.CrossCheck(); }, "MATRIX defination must be provided");

    // Here the set does name a matrix, but none of that name is defined. The parser accepts the
    // dangling name, and CrossCheck reports it.
    Quiet unknown;
    ASSERT_TRUE(unknown.Parse(Set("front", kStereo, 48000, "DOWNMIX_MATRIX = nowhere\n") +
                              "BEGIN PACKAGE\nfront\nEND PACKAGE\n"));
    unknown.driver().CheckPackage();
    ExpectError(
        *unknown, [&] { unknown.driver().CrossCheck(); }, "MATRIX defination required for CHSETOBJ!");
}

const std::string k51Set = Set(
    "s", "CHANNEL L KTL_CHCFG_LEFT\nCHANNEL R KTL_CHCFG_RIGHT\nCHANNEL C KTL_CHCFG_CENTER\n"
         "CHANNEL LFE KTL_CHCFG_LFE_1\nCHANNEL Ls KTL_CHCFG_SRRD_LEFT\nCHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n");

// 5.1 into 7.1 with the surround attenuated (not one to one).
const std::string kMix = "BEGIN MATRIX mix\nINPUT L R C LFE Ls Rs\n"
                         "KTL_CHCFG_LEFT = [0.0] 0.0 INF INF INF INF INF\n"
                         "KTL_CHCFG_RIGHT = [0.0] INF 0.0 INF INF INF INF\n"
                         "KTL_CHCFG_CENTER = [0.0] INF INF 0.0 INF INF INF\n"
                         "KTL_CHCFG_LFE_1 = [0.0] INF INF INF 0.0 INF INF\n"
                         "KTL_CHCFG_SIDE_SRRD_LEFT = [0.0] INF INF INF INF 6.0 INF\n"
                         "KTL_CHCFG_SIDE_SRRD_RIGHT = [0.0] INF INF INF INF INF 0.0\n"
                         "END MATRIX\n";

TEST(DriverChecks, FourMixConfigsPassFiveFail) {
    for (int n : {4, 5}) {
        Quiet q;
        // The mode is set before parsing, so it is already in place when the matrix and the
        // MIXCONFIG blocks are read.
        q->SetEncodeMode(KTLENC_MODE_MIXING_ASSET, true);
        std::string text = k51Set + kMix + "BEGIN PACKAGE\ns\nEND PACKAGE\n";
        // Every block names the same matrix. Sharing one is accepted, so the count of blocks alone
        // decides between the passing run of 4 and the refused run of 5.
        for (int k = 0; k < n; ++k)
            text += "BEGIN MIXCONFIG\nmix\nEND MIXCONFIG\n";
        ASSERT_TRUE(q.Parse(text));
        CKTLEncTimeDProc& d = q.driver();
        d.CheckPackage();
        d.CheckMatrix();
        d.CheckChSetObjs();
        if (n == 4) {
            d.CheckMixConfig();
            // The left side surround's 6.0 is the one entry of mix that is neither 0.0 nor INF,
            // and it is enough to clear the one-to-one flag.
            EXPECT_FALSE(q->m_bOne2OneMixing);
            for (const CKTLEncMixConfig* b : q->m_MixConfigs)
                EXPECT_EQ(b->m_Matrices.size(), 1u);
        } else {
            ExpectError(
                *q, [&] { d.CheckMixConfig(); }, "Number of MIXCONFIG defined exceeds limit of 4!");
        }
    }
    Quiet bad;
    ASSERT_TRUE(bad.Parse(k51Set + "BEGIN MIXCONFIG\nghost\nEND MIXCONFIG\nBEGIN PACKAGE\ns\nEND PACKAGE\n"));
    bad.driver().CheckPackage();
    bad.driver().CheckChSetObjs();
    ExpectError(
        *bad, [&] { bad.driver().CheckMixConfig(); }, "Invalid MATRIX ghost given for MIXCONFIG!");
}

TEST(DriverChecks, SevenRemapsPassEightFail) {
    // The text starts after the BEGIN MATRIX line so that each copy can be given its own name. Its
    // rows hold six numbers for six inputs, with no scale in front.
    const std::string remap = "INPUT L R C LFE Ls Rs\n"
                              "KTL_CHCFG_LEFT = 0.0 INF INF INF INF INF\n"
                              "KTL_CHCFG_RIGHT = INF 0.0 INF INF INF INF\n"
                              "KTL_CHCFG_CENTER = INF INF 0.0 INF INF INF\n"
                              "KTL_CHCFG_LFE_1 = INF INF INF 0.0 INF INF\n"
                              "KTL_CHCFG_SRRD_LEFT = INF INF INF INF 0.0 INF\n"
                              "KTL_CHCFG_SRRD_RIGHT = INF INF INF INF INF 0.0\nEND MATRIX\n";
    for (int n : {7, 8}) {
        Quiet q;
        std::string text = k51Set + "BEGIN PACKAGE\ns\nEND PACKAGE\nBEGIN REMAPSPEAKER\n";
        // These names must match the matrices r0, r1 and so on appended below, since the remap
        // list refers to them by name.
        for (int k = 0; k < n; ++k)
            text.append("r").append(std::to_string(k)).append("\n");
        text += "END REMAPSPEAKER\n";
        for (int k = 0; k < n; ++k)
            text += "BEGIN MATRIX r" + std::to_string(k) + "\n" + remap;
        ASSERT_TRUE(q.Parse(text));
        CKTLEncTimeDProc& d = q.driver();
        d.CheckPackage();
        d.CheckMatrix();
        d.CheckChSetObjs();
        if (n == 7) {
            d.CheckSpkrRemap();
            EXPECT_EQ(q->m_pSpkrRemap->m_Matrices.size(), 7u);
            d.CrossCheck(); // named by the remap list: kept
            EXPECT_NE(q->FindMatrix("r6"), nullptr);
        } else {
            ExpectError(
                *q, [&] { d.CheckSpkrRemap(); }, "Number of Speaker Remaps defined exceeds limit of 7!");
        }
    }
}

TEST(DriverChecks, IdenticalMatrixNames) {
    Quiet q;
    // Parsing succeeds with both matrices of the same name; the duplicate is found by CheckMatrix.
    ASSERT_TRUE(q.Parse(
        "BEGIN MATRIX m\nINPUT a\nb = 0.0\nEND MATRIX\nBEGIN MATRIX m\nINPUT a\nb = 0.0\nEND MATRIX\n"));
    ExpectError(
        *q, [&] { q.driver().CheckMatrix(); }, "MATRICES with identical names are not allowed!");
}

// ---- lookups ----

struct Lookups : testing::Test {
    Quiet q;
    void SetUp() override {
        // The second set's name contains a dot and begins with the first set's name, so a label
        // split at the wrong dot would search the wrong set.
        ASSERT_TRUE(q.Parse(Set("Front", kStereo + "CHANNEL C KTL_CHCFG_CENTER\n") +
                            Set("Front.Sub", kSurround) + "BEGIN PACKAGE\nFront Front.Sub\nEND PACKAGE\n"));
        q.driver().CheckPackage();
        q.driver().CheckChSetObjs();
        // The buffer length is given in seconds: 256 / 48000 s at 48000 Hz makes the 256 elements
        // per channel that Labels checks.
        q.driver().ChangeBufferSize(256.0f / 48000.0f);
    }
};

TEST_F(Lookups, Labels) {
    CKTLEncTimeDProc& d = q.driver();
    std::string front = "Front.L", sub = "Front.Sub.L", subLs = "Front.Sub.Ls";
    CSampleBin<int>* l = d.GetDataIn(front);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l, q->m_ChSetObjs[0]->m_Channels[1]); // C L R after validation
    EXPECT_EQ(l->m_Window.m_nuNumElements, 256u);
    // Front.Sub.L looks for channel L in the set Front.Sub, which has none.
    EXPECT_EQ(d.GetDataIn(sub), nullptr);
    // A well-formed label with no match yields a null pointer and a message on the error stream,
    // unlike the malformed labels below, which raise an error.
    EXPECT_NE(q.err.str().find("Could not find (Front.Sub.L)"), std::string::npos);
    EXPECT_EQ(d.GetDataIn(subLs), q->m_ChSetObjs[1]->m_Channels[0]);
    std::string rear = "Rear.L";
    EXPECT_EQ(d.GetDataIn(rear), nullptr);
    EXPECT_NE(q.err.str().find("Could not find (Rear.L)"), std::string::npos);
    // The three malformed shapes are an empty channel part, an empty set part, and no dot at all.
    for (std::string bad : {"Front.", ".L", ""})
        ExpectError(
            *q, [&] { d.GetDataIn(bad); }, "Label is badly formed");
}

TEST_F(Lookups, MasksAndIndices) {
    CKTLEncTimeDProc& d = q.driver();
    // The 9s are outside the valid indices here, so a lookup that returned true without writing
    // its outputs would be noticed.
    unsigned ch = 9, set = 9, mask = 0;
    EXPECT_TRUE(d.GetChSetChIndexByChMask(0x10, ch, set)); // Rs
    EXPECT_EQ(set, 1u);
    EXPECT_EQ(ch, 1u);
    EXPECT_FALSE(d.GetChSetChIndexByChMask(0x20, ch, set));
    // Channel indices run on across the sets: Front holds 0 to 2, so 3 is the first channel of
    // Front.Sub, Ls, with mask 0x8.
    EXPECT_TRUE(d.GetChMaskForLLCh(3, mask));
    EXPECT_EQ(mask, 0x8u);
    EXPECT_FALSE(d.GetChMaskForLLCh(5, mask)); // equal to the total: not found
    EXPECT_EQ(d.GetDataInByChIndex(4), q->m_ChSetObjs[1]->m_Channels[1]);
    ExpectError(
        *q, [&] { d.GetDataInByChIndex(5); }, "Channel index 5 is not specified in configuration");
    // The unsigned argument selects the lookup by mask rather than by label. R is 0x4 and sits
    // third in the sorted order C L R.
    EXPECT_EQ(d.GetDataIn(0x4u), q->m_ChSetObjs[0]->m_Channels[2]);
    ExpectError(
        *q, [&] { d.GetDataIn(0x20u); }, "Channel is not specified");
    EXPECT_TRUE(d.GetChMaskForChSetChLabel("Ls", mask));
    EXPECT_EQ(mask, 0x8u);
    EXPECT_FALSE(d.GetChMaskForChSetChLabel("Q", mask));
    // A failed lookup clears the output: the 0x8 left by the successful call above does not
    // survive.
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(d.GetNumChInPrevHierChSet(q->m_ChSetObjs[0]), 0);
    EXPECT_EQ(d.GetNumChInPrevHierChSet(q->m_ChSetObjs[1]), 3);
    ExpectError(
        *q, [&] { d.CreateChMask(0, 0, 0, 0); }, "CKTLEncTimeDProc::CreateChMask should not call here");

    unsigned bits = 0, rate = 0;
    EXPECT_TRUE(d.GetChSetBitsPerSampleByChIndex(4, bits));
    EXPECT_EQ(bits, 24u);
    // One channel's mask reaches its whole set. The call names Ls (0x8), and the new rate is then
    // read back through Rs (0x10).
    EXPECT_TRUE(d.ReInitChSetData(0x8, 16, 44100));
    EXPECT_TRUE(d.GetChSetSampleRateByChMask(0x10, rate));
    EXPECT_EQ(rate, 44100u);
    EXPECT_TRUE(d.GetChSetBitsPerSampleByChMask(0x8, bits));
    EXPECT_EQ(bits, 16u);
    ExpectError(
        *q, [&] { d.GetChSetSampleRateByChIndex(7, rate); },
        "Channel index 7 is not specified in configuration");
}

TEST_F(Lookups, NamesOut) {
    // The array ends with a null pointer, which is what stops the loop below. Names come set by
    // set, in the validated channel order.
    const char** names = q.driver().GetNamesOut();
    std::vector<std::string> got;
    for (; *names != nullptr; ++names)
        got.emplace_back(*names);
    EXPECT_EQ(got,
              (std::vector<std::string>{"Front.C", "Front.L", "Front.R", "Front.Sub.Ls", "Front.Sub.Rs"}));
}

TEST(Lookups2, PrimaryIndexFromAmode) {
    Quiet q;
    // No configuration is parsed; the lookup works from these two fields. Mode 8 is laid out L R
    // Ls Rs, so R (4) has index 1 and the LFE (32) follows the four at index 4.
    q->m_nAMODE = 8;
    q->m_nLFE = 2;
    int index = -1;
    EXPECT_TRUE(q.driver().GetPrmChIndexFromAMODE(4, index));
    EXPECT_EQ(index, 1);
    EXPECT_TRUE(q.driver().GetPrmChIndexFromAMODE(32, index));
    EXPECT_EQ(index, 4);
    EXPECT_FALSE(q.driver().GetPrmChIndexFromAMODE(1, index)); // no centre in 2/2
    // With no LFE declared the same mask is refused, although the layout is unchanged.
    q->m_nLFE = 0;
    EXPECT_FALSE(q.driver().GetPrmChIndexFromAMODE(32, index));
    // Mode 9 adds the centre in front, C L R Ls Rs, which moves Rs (16) to index 4.
    q->m_nAMODE = 9;
    EXPECT_TRUE(q.driver().GetPrmChIndexFromAMODE(16, index));
    EXPECT_EQ(index, 4);
}

} // namespace
