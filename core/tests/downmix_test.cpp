// The core down-mix: the matrix of each rule (built-in table with its level, the LFE mixed in,
// Lt/Rt, dual mono, the AUX block's dynamic coefficients), the table's block look-up against the
// blocks typed in here, the analog-domain levels, the PCM mix with its ramp from the previous
// frame and its limiter, the relabelled buffers, and whole frames down-mixed by the driver
// against the test's own mix of the same frames decoded without a down-mix.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "core/CoreDownMix.h"
#include "core/Frame.h"
#include "streamformat/SubStrmHdr.h"
#include "testsupport/CoreFrameFixtures.h"

using namespace coretest;

namespace {

int64_t Q15(double g) {
    return int64_t(std::floor(32768.0 * g + 0.5));
}
int64_t Scale(int64_t c, int64_t level) {
    return (c * level + 0x4000) >> 15;
}
// One term of the mix as the down-mix defines it: x c / 2^15, rounded.
int64_t Term(int64_t c, int64_t x) {
    return (c * x + 0x4000) >> 15;
}

CoreDownMixConfig Cfg(int target, bool lfeSeparate, int sel, float gain, bool ltrt, bool analog = false) {
    return CoreDownMixConfig{target, lfeSeparate, sel, gain, ltrt, analog};
}

std::unique_ptr<CFrame> Frame(int target, bool lfeSeparate, int sel, float gain, bool ltrt) {
    auto f = std::make_unique<CFrame>();
    EXPECT_TRUE(f->SetDownMixConfig(Cfg(target, lfeSeparate, sel, gain, ltrt, false)));
    return f;
}

void ExpectRow(const CFrame& f, int row, const std::vector<int64_t>& want) {
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(f.m_nDwnMixMtrx[row][i], want[i]) << "row " << row << " input " << i;
}

} // namespace

TEST(CoreDownMix, FivePointOneToStereoWithTheLFESeparate) {
    auto f = Frame(2, true, 2, 0.0f, false);
    ASSERT_EQ(f->InitCoreDwnMixCoeffs(9, 2), 1);
    EXPECT_TRUE(f->m_bDwnMixActive);
    const int64_t level = Q15(0.7078);
    EXPECT_EQ(level, 23193);
    EXPECT_EQ(f->m_nDwnMixLevel, level);
    EXPECT_EQ(f->m_nDwnMixLimiterMode, 1);
    ExpectRow(*f, 0, {16416, 23193, 0, 16416, 0, 0});
    ExpectRow(*f, 1, {Scale(23193, level), 0, Scale(32768, level), 0, Scale(23193, level), 0});
    // The separate LFE's gain: the mean of L->L and R->R.
    EXPECT_EQ(f->m_nDwnMixMtrx[0][7], 23193);
    EXPECT_EQ(f->GetLocalAMODE(false), 2);
    EXPECT_EQ(f->GetLocalAMODE(true), 0); // no header read: the native layout is the header's
    EXPECT_EQ(f->DeriveChMask(false), 6u);
}

TEST(CoreDownMix, LFEMixedInAtItsGain) {
    auto f = Frame(2, false, 2, 3.16f, false);
    ASSERT_EQ(f->InitCoreDwnMixCoeffs(9, 2), 1);
    const int64_t level = 16384; // 0.5 with the LFE mixed in
    EXPECT_EQ(f->m_nDwnMixLevel, level);
    const int64_t u = Q15(3.16);
    const int64_t lfe = Scale((u * 5937457 + (int64_t(1) << 22)) >> 23, level);
    ExpectRow(*f, 0, {Scale(23193, level), Scale(32768, level), 0, Scale(23193, level), 0, lfe});
    ExpectRow(*f, 1, {Scale(23193, level), 0, Scale(32768, level), 0, Scale(23193, level), lfe});
    // Mono takes the LFE at the gain itself, in its one row.
    auto m = Frame(0, false, 2, 3.16f, false);
    ASSERT_EQ(m->InitCoreDwnMixCoeffs(9, 2), 1);
    EXPECT_EQ(m->m_nDwnMixMtrx[0][5], Scale(u, level));
    // A 3/1 target takes it in rows 1 and 2 (L and R after the centre).
    auto c = Frame(7, false, 2, 3.16f, false);
    ASSERT_EQ(c->InitCoreDwnMixCoeffs(9, 2), 1);
    EXPECT_EQ(c->m_nDwnMixMtrx[0][5], 0);
    EXPECT_EQ(c->m_nDwnMixMtrx[1][5], lfe);
    EXPECT_EQ(c->m_nDwnMixMtrx[2][5], lfe);
    EXPECT_EQ(c->m_nDwnMixMtrx[3][5], 0);
}

TEST(CoreDownMix, LtRtPutsTheSurroundsOutOfPhase) {
    auto f = Frame(2, true, 2, 0.0f, true);
    ASSERT_EQ(f->InitCoreDwnMixCoeffs(9, 0), 1);
    const int64_t l = 23193;
    ExpectRow(*f, 0, {Scale(23193, l), Scale(32768, l), 0, Scale(-23193, l), Scale(-23193, l)});
    ExpectRow(*f, 1, {Scale(23193, l), 0, Scale(32768, l), Scale(23193, l), Scale(23193, l)});
    // Without a centre L and R go straight through.
    auto g = Frame(2, true, 2, 0.0f, true);
    ASSERT_EQ(g->InitCoreDwnMixCoeffs(8, 0), 1);
    ExpectRow(*g, 0, {Scale(32768, l), 0, Scale(-23193, l), Scale(-23193, l)});
    ExpectRow(*g, 1, {0, Scale(32768, l), Scale(23193, l), Scale(23193, l)});
    // A layout without surrounds cannot be matrixed: the frame fails, nothing is thrown.
    auto s = Frame(0, true, 2, 0.0f, true);
    EXPECT_EQ(s->InitCoreDwnMixCoeffs(2, 0), 0);
}

TEST(CoreDownMix, DualMonoAndLargerTargets) {
    // Both channels of dual mono into a stereo target are not mixed; into mono at 23193 each.
    auto st = Frame(2, true, 2, 0.0f, false);
    ASSERT_EQ(st->InitCoreDwnMixCoeffs(1, 0), 1);
    EXPECT_FALSE(st->m_bDwnMixActive);
    auto mono = Frame(0, true, 2, 0.0f, false);
    ASSERT_EQ(mono->InitCoreDwnMixCoeffs(1, 0), 1);
    EXPECT_TRUE(mono->m_bDwnMixActive);
    ExpectRow(*mono, 0, {Scale(23193, 23193), Scale(23193, 23193)});
    // Channel B alone into stereo: B at 23193 in both rows.
    auto b = Frame(2, true, 1, 0.0f, false);
    ASSERT_EQ(b->InitCoreDwnMixCoeffs(1, 0), 1);
    ExpectRow(*b, 0, {0, Scale(23193, 23193)});
    ExpectRow(*b, 1, {0, Scale(23193, 23193)});
    // A target with more channels than the source never activates.
    const int larger[][2] = {{6, 7}, {5, 8}, {2, 5}, {0, 2}, {8, 9}, {7, 9}};
    for (const auto& k : larger) {
        auto f = Frame(k[1], true, 2, 0.0f, false);
        ASSERT_EQ(f->InitCoreDwnMixCoeffs(k[0], 0), 1);
        EXPECT_FALSE(f->m_bDwnMixActive) << k[0] << " -> " << k[1];
    }
    // Target 1 is refused when configured; the frame keeps its configuration.
    CFrame f;
    EXPECT_FALSE(f.SetDownMixConfig(Cfg(1, true, 2, 0.0f, false, false)));
    EXPECT_EQ(f.m_DmixCfg.nDwnMixAMODE, 9);
}

// Layouts no matrix takes print their message and fail the frame's down-mix; nothing is thrown.
TEST(CoreDownMix, UnsupportedLayoutsPrintTheirMessageAndFail) {
    const struct {
        int source, target;
        bool ltrt;
        const char* message;
    } cases[] = {
        {10, 2, false, "ERROR: The downmixing is not supported for AMODE=10\n"},
        {15, 0, false, "ERROR: The downmixing is not supported for AMODE=15\n"},
        {12, 2, true, "ERROR: The downmixing is not supported for AMODE=12\n"},
        {2, 0, true, "Lt/Rt down-mix mode is not supported for this channel layout !\n"},
        {4, 0, true, "Lt/Rt down-mix mode is not supported for this channel layout !\n"},
    };
    for (const auto& k : cases) {
        auto f = Frame(k.target, false, 2, 0.0f, k.ltrt);
        testing::internal::CaptureStdout();
        EXPECT_EQ(f->InitCoreDwnMixCoeffs(k.source, 0), 0) << k.source << " -> " << k.target;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), k.message) << k.source << " -> " << k.target;
    }
    // Without a down-mix target a layout above 9 is left as it is.
    auto none = Frame(9, false, 2, 0.0f, false);
    EXPECT_EQ(none->InitCoreDwnMixCoeffs(11, 0), 1);
    EXPECT_FALSE(none->m_bDwnMixActive);
}

// A frame whose saved buffers are fewer than the matrix needs (its layout changed after the
// matrix was built) is left as it is: no buffer the mix would read or write is missing.
TEST(CoreDownMix, MissingBuffersLeaveTheFrameUnmixed) {
    auto f = Frame(2, true, 2, 0.0f, false);
    ASSERT_EQ(f->InitCoreDwnMixCoeffs(9, 2), 1);
    ASSERT_TRUE(f->m_bDwnMixActive);
    constexpr int n = 8;
    std::vector<std::vector<int>> buffers(3, std::vector<int>(n));
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < n; ++j)
            buffers[size_t(c)][size_t(j)] = 1000 * (c + 1) + j;
    const auto before = buffers;
    // A mono frame against the stereo target: the second output is missing.
    int* mono[CFrame::kNumPrmCh + 1] = {buffers[0].data()};
    f->DownMixinPCMDomain(0, 0, n, mono);
    // A 5.1 frame with three of its channels saved, and one with its LFE missing.
    int* three[CFrame::kNumPrmCh + 1] = {buffers[0].data(), buffers[1].data(), buffers[2].data()};
    f->DownMixinPCMDomain(9, 0, n, three);
    f->DownMixinPCMDomain(9, 2, n, three);
    EXPECT_EQ(buffers, before);
}

TEST(CoreDownMix, TheBlockFormulaFindsEveryBlockOfTheTable) {
    struct Block {
        int source, sel;
        std::vector<int> targets;
        int start;
        std::vector<std::vector<int>> rows;
    };
    const Block blocks[] = {
        {1, 0, {0}, 0, {{32768, 0}}},
        {1, 1, {0}, 2, {{0, 32768}}},
        {1, 2, {0}, 4, {{23193, 23193}}},
        {1, 0, {2, 3, 4}, 6, {{23193, 0}, {23193, 0}}},
        {1, 1, {2, 3, 4}, 10, {{0, 23193}, {0, 23193}}},
        {2, 2, {0}, 14, {{23193, 23193}}},
        {3, 2, {0}, 14, {{23193, 23193}}},
        {4, 2, {0}, 14, {{23193, 23193}}},
        {5, 2, {0}, 16, {{32768, 23193, 23193}}},
        {5, 2, {2}, 19, {{23193, 32768, 0}, {23193, 0, 32768}}},
        {5, 2, {6}, 25, {{23193, 32768, 0}, {23193, 0, 32768}, {0, 0, 0}}},
        {6, 2, {0}, 34, {{23193, 23193, 16384}}},
        {6, 2, {2}, 37, {{32768, 0, 16384}, {0, 32768, 16384}}},
        {6, 2, {5}, 43, {{18937, 18937, 0}, {26755, 0, 16384}, {0, 26755, 16384}}},
        {7, 2, {0}, 52, {{32768, 23193, 23193, 16384}}},
        {7, 2, {2}, 56, {{23193, 32768, 0, 16384}, {23193, 0, 32768, 16384}}},
        {7, 2, {5}, 64, {{32768, 0, 0, 0}, {0, 32768, 0, 16384}, {0, 0, 32768, 16384}}},
        {7, 2, {6}, 76, {{23193, 32768, 0, 0}, {23193, 0, 32768, 0}, {0, 0, 0, 32768}}},
        {7, 2, {8}, 88, {{23193, 32768, 0, 0}, {23193, 0, 32768, 0}, {0, 0, 0, 23193}, {0, 0, 0, 23193}}},
        {8, 2, {0}, 104, {{23193, 23193, 16384, 16384}}},
        {8, 2, {2}, 108, {{32768, 0, 23193, 0}, {0, 32768, 0, 23193}}},
        {8, 2, {5}, 116, {{18937, 18937, 0, 0}, {26755, 0, 23193, 0}, {0, 26755, 0, 23193}}},
        {8, 2, {6}, 128, {{32768, 0, 0, 0}, {0, 32768, 0, 0}, {0, 0, 23193, 23193}}},
        {8, 2, {7}, 140, {{18937, 18937, 0, 0}, {26755, 0, 0, 0}, {0, 26755, 0, 0}, {0, 0, 23193, 23193}}},
        {9, 2, {0}, 156, {{32768, 23193, 23193, 16384, 16384}}},
        {9, 2, {2}, 161, {{23193, 32768, 0, 23193, 0}, {23193, 0, 32768, 0, 23193}}},
        {9, 2, {5}, 171, {{32768, 0, 0, 0, 0}, {0, 32768, 0, 23193, 0}, {0, 0, 32768, 0, 23193}}},
        {9, 2, {6}, 186, {{23193, 32768, 0, 0, 0}, {23193, 0, 32768, 0, 0}, {0, 0, 0, 23193, 23193}}},
        {9,
         2,
         {7},
         201,
         {{32768, 0, 0, 0, 0}, {0, 32768, 0, 0, 0}, {0, 0, 32768, 0, 0}, {0, 0, 0, 23193, 23193}}},
        {9,
         2,
         {8},
         221,
         {{23193, 32768, 0, 0, 0}, {23193, 0, 32768, 0, 0}, {0, 0, 0, 32768, 0}, {0, 0, 0, 0, 32768}}},
    };
    int covered = 0;
    for (const Block& b : blocks) {
        const int n = int(b.rows[0].size());
        for (int t : b.targets) {
            ASSERT_EQ(CoreDmixTableBlockStart(b.source, t, b.sel), b.start) << b.source << "->" << t;
            for (size_t r = 0; r < b.rows.size(); ++r)
                for (int i = 0; i < n; ++i)
                    EXPECT_EQ(kCoreDefaultDmixTable[b.start + int(r) * n + i], b.rows[r][size_t(i)])
                        << "block " << b.start << " row " << r;
        }
        covered = std::max(covered, b.start + int(b.rows.size()) * n);
    }
    EXPECT_EQ(covered, kCoreDefaultDmixTableSize);
    // The 3-channel and 4-channel target rows are shared by the targets of that size.
    EXPECT_EQ(CoreDmixTableBlockStart(9, 3, 2), 161);
    EXPECT_EQ(CoreDmixTableBlockStart(9, 9, 2), -1); // target 9 is no down-mix
    EXPECT_EQ(CoreDmixTableBlockStart(10, 2, 2), -1);
    EXPECT_EQ(CoreDmixTableBlockStart(1, 2, 2), -1);
}

TEST(CoreDownMix, AnalogDomainLevels) {
    struct Case {
        unsigned source, target;
        bool found;
        int level;
    };
    const Case cases[] = {{9, 2, true, 13566}, {8, 0, true, 13550}, {5, 5, true, 32768}, {7, 8, true, 19184},
                          {6, 5, true, 24800}, {9, 0, true, 9582},  {6, 6, false, 0},    {9, 9, false, 0},
                          {5, 7, false, 0},    {4, 0, false, 0},    {8, 8, false, 0},    {10, 2, false, 0}};
    for (const Case& k : cases) {
        int level = -1;
        EXPECT_EQ(KTLDecGetDwnMixLevel4AnalogDomain(k.source, k.target, level), k.found)
            << k.source << "->" << k.target;
        EXPECT_EQ(level, k.found ? k.level : -1);
    }
    // With analog compensation the table's level replaces the default one.
    CFrame f;
    ASSERT_TRUE(f.SetDownMixConfig(Cfg(2, true, 2, 0.0f, false, true)));
    ASSERT_EQ(f.InitCoreDwnMixCoeffs(9, 0), 1);
    EXPECT_EQ(f.m_nDwnMixLevel, 13566);
    EXPECT_TRUE(f.m_bAnalogLevelApplied);
    EXPECT_EQ(f.m_nDwnMixMtrx[0][1], Scale(32768, 13566));
}

TEST(CoreDownMix, DynamicCodesConvertAndApplyToTheirLayoutOnly) {
    EXPECT_EQ(DmixCoeffTable[240], 32768);
    EXPECT_EQ(DmixCoeffTable[241], 0);
    EXPECT_EQ(DmixCoeffTable[0], int32_t(CKTLSubStrmHdr::nDmixCoeffTable[0]));
    CFrame f;
    f.m_bDynDmixPresent = true;
    f.m_DmixCodes = {0x100 | 241, 241, 0, 0x100 | 242, 0x100 | 1};
    f.m_nNumDmixCodes = 5;
    ASSERT_TRUE(f.LookUpIntDynDownMixCoefArray());
    EXPECT_EQ(f.GetDynCoreDwnMixCoeffByIndex(0), 32768);
    EXPECT_EQ(f.GetDynCoreDwnMixCoeffByIndex(1), -32768);
    EXPECT_EQ(f.GetDynCoreDwnMixCoeffByIndex(2), 0);
    EXPECT_EQ(f.GetDynCoreDwnMixCoeffByIndex(3), 0);
    EXPECT_EQ(f.GetDynCoreDwnMixCoeffByIndex(4), int32_t(CKTLSubStrmHdr::nDmixCoeffTable[0]));
    EXPECT_EQ(f.GetDynCoreDwnMixCoeffByIndex(5), 0); // beyond the array
    CFrame bad;
    bad.m_bDynDmixPresent = true;
    bad.m_DmixCodes = {0x100 | 241, 0x1F3};
    bad.m_nNumDmixCodes = 2;
    EXPECT_FALSE(bad.LookUpIntDynDownMixCoefArray());

    // 5.1 with an AUX block of type 1 (stereo): 12 codes, row by row over C L R Ls Rs LFE.
    const auto aux = [](CFrame& g) {
        g.m_bDynDmixPresent = true;
        g.m_bDynDmixConverted = false;
        g.m_nAUXDmixType = 1;
        g.m_DmixCodes.clear();
        for (int i = 0; i < 12; ++i)
            g.m_DmixCodes.push_back(uint32_t((i % 2 ? 0x100 : 0) | (230 - i)));
        g.m_nNumDmixCodes = 12;
    };
    CFrame stereo;
    ASSERT_TRUE(stereo.SetDownMixConfig(Cfg(2, true, 2, 0.0f, false, false)));
    aux(stereo);
    ASSERT_EQ(stereo.InitCoreDwnMixCoeffs(9, 2), 1);
    EXPECT_EQ(stereo.m_nDwnMixLimiterMode, 0);
    EXPECT_EQ(stereo.m_nDwnMixLevel, 32768);
    for (int r = 0; r < 2; ++r)
        for (int i = 0; i < 6; ++i) {
            const int k = r * 6 + i;
            const int32_t g = int32_t(CKTLSubStrmHdr::nDmixCoeffTable[230 - k - 1]);
            EXPECT_EQ(stereo.m_nDwnMixMtrx[r][i], k % 2 ? g : -g) << r << "," << i;
        }
    stereo.m_Hdr.nAMODE = 9;
    stereo.m_Hdr.nLFF = 2;
    unsigned source = 0, type = 0, rows[4][8] = {};
    ASSERT_TRUE(stereo.GetCoreDownMixCoeffTable(source, type, rows));
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(int32_t(rows[1][5]), stereo.m_nDwnMixMtrx[1][5]);
    // Into mono the built-in table serves.
    CFrame mono;
    ASSERT_TRUE(mono.SetDownMixConfig(Cfg(0, true, 2, 0.0f, false, false)));
    aux(mono);
    ASSERT_EQ(mono.InitCoreDwnMixCoeffs(9, 2), 1);
    EXPECT_EQ(mono.m_nDwnMixLimiterMode, 1);
    ExpectRow(mono, 0, {Scale(32768, 23193), Scale(23193, 23193), Scale(23193, 23193)});
    // A code that does not convert: the built-in table serves and the codes are dropped.
    CFrame broken;
    ASSERT_TRUE(broken.SetDownMixConfig(Cfg(2, true, 2, 0.0f, false, false)));
    aux(broken);
    broken.m_DmixCodes[3] = 0x1F3;
    ASSERT_EQ(broken.InitCoreDwnMixCoeffs(9, 2), 1);
    EXPECT_FALSE(broken.m_bDynDmixPresent);
    ExpectRow(broken, 0, {16416, 23193, 0, 16416, 0});
}

namespace {

// Saved output buffers of a 5.1 frame with one subframe of n samples per block.
void FillOutputs(CFrame& f, int blocks, int n, const std::function<int(int, int)>& sample) {
    f.m_Hdr.nAMODE = 9;
    f.m_Hdr.nLFF = 2;
    f.m_nOutputChannels = 5;
    f.m_nOutputSamplesPerSubframe = n;
    for (int c = 0; c <= 5; ++c) {
        f.m_OutputPCM[c].resize(size_t(blocks * n));
        for (int j = 0; j < blocks * n; ++j)
            f.m_OutputPCM[c][size_t(j)] = sample(c, j);
        f.m_nOutputChMask[c] = c == 5 ? 32u : (c == 0 ? 1u : 1u << c);
    }
}

} // namespace

TEST(CoreDownMix, PCMRampsFromThePreviousFrameOverOneSubframe) {
    const int n = 16;
    const auto sample = [](int c, int j) { return (c + 1) * 1000 + 37 * j - 300 * (j % 3); };
    CFrame f;
    ASSERT_TRUE(f.SetDownMixConfig(Cfg(2, true, 2, 0.0f, false, false)));
    FillOutputs(f, 2, n, sample);
    ASSERT_EQ(f.InitCoreDwnMixCoeffs(9, 2), 1);
    int64_t first[2][6];
    for (int r = 0; r < 2; ++r)
        for (int i = 0; i < 6; ++i)
            first[r][i] = f.m_nDwnMixMtrx[r][i];
    const int64_t firstLFE = f.m_nDwnMixMtrx[0][7];
    f.ControlDownMix(0);
    // The first frame: no ramp.
    for (int o = 0; o < 2; ++o)
        for (int j = 0; j < n; ++j) {
            int64_t y = 0;
            for (int i = 0; i < 5; ++i)
                y += Term(first[o][i], sample(i, j));
            EXPECT_EQ(f.m_OutputPCM[o][size_t(j)], y) << o << "," << j;
        }
    for (int c = 2; c < 5; ++c)
        EXPECT_EQ(f.m_OutputPCM[c][0], 0);
    EXPECT_EQ(f.m_OutputPCM[5][3], Term(firstLFE, sample(5, 3)));
    EXPECT_EQ(f.m_nOutputChMask[0], 2u);
    EXPECT_EQ(f.m_nOutputChMask[1], 4u);
    EXPECT_EQ(f.m_nOutputChMask[2], 0u);
    EXPECT_EQ(f.m_nOutputChMask[4], 0u);
    EXPECT_EQ(f.m_nOutputChMask[5], 32u);
    EXPECT_EQ(f.m_nDecChMaskB4DMix, 63u);

    // The next frame switches to Lt/Rt: its first subframe ramps, its second does not.
    ASSERT_TRUE(f.SetDownMixConfig(Cfg(2, true, 2, 0.0f, true, false)));
    FillOutputs(f, 2, n, sample);
    ASSERT_EQ(f.InitCoreDwnMixCoeffs(9, 2), 1);
    ASSERT_TRUE(f.m_bPrevDwnMixStored);
    int64_t cur[2][6];
    for (int r = 0; r < 2; ++r)
        for (int i = 0; i < 6; ++i)
            cur[r][i] = f.m_nDwnMixMtrx[r][i];
    f.ControlDownMix(0);
    f.ControlDownMix(1);
    for (int o = 0; o < 2; ++o)
        for (int j = 0; j < n; ++j) {
            int64_t ramped = 0, steady = 0;
            for (int i = 0; i < 5; ++i) {
                // k = 4 for 16 samples.
                const int64_t c = first[o][i] + ((j * (cur[o][i] - first[o][i]) + 8) >> 4);
                ramped += Term(c, sample(i, j));
                steady += Term(cur[o][i], sample(i, n + j));
            }
            EXPECT_EQ(f.m_OutputPCM[o][size_t(j)], ramped) << o << "," << j;
            EXPECT_EQ(f.m_OutputPCM[o][size_t(n + j)], steady) << o << "," << j;
        }
    EXPECT_TRUE(f.m_bOutputLtRt[0]);
    EXPECT_TRUE(f.m_bOutputLtRt[1]);
}

TEST(CoreDownMix, FullScaleIsLimitedNeverWrapped) {
    for (int target : {0, 2}) {
        for (int sign : {1, -1}) {
            CFrame f;
            ASSERT_TRUE(f.SetDownMixConfig(Cfg(target, false, 2, 3.16f, false, false)));
            FillOutputs(f, 1, 8, [sign](int, int) { return sign > 0 ? 8388607 : -8388608; });
            ASSERT_EQ(f.InitCoreDwnMixCoeffs(9, 2), 1);
            f.ControlDownMix(0);
            const int outs = target == 0 ? 1 : 2;
            for (int o = 0; o < outs; ++o)
                for (int j = 0; j < 8; ++j) {
                    const int y = f.m_OutputPCM[o][size_t(j)];
                    EXPECT_GE(y, -8388608);
                    EXPECT_LE(y, 8388607);
                    // Far above full scale before the limiter: the limiter gives full scale.
                    EXPECT_EQ(y, sign > 0 ? 8388607 : -8388608) << target << " " << o;
                }
            // The LFE was mixed in: its buffer is no channel any more.
            EXPECT_EQ(f.m_nOutputChMask[5], 0u);
            EXPECT_EQ(f.m_nOutputChMask[0], target == 0 ? 1u : 2u);
        }
    }
}

TEST(CoreDownMix, DriverMixesDecodedFramesAsTheTestDoes) {
    // Two 5.1 frames of two subframes, decoded plainly and down-mixed to stereo; the second
    // frame switches to Lt/Rt, so its first subframe ramps.
    Lcg g{77};
    HeaderFields h = Header(5, 20, 17);
    h.amode = 9;
    h.lff = 2;
    h.nblks = 8 * 2 - 1;
    std::vector<std::vector<uint32_t>> frames;
    for (int k = 0; k < 2; ++k) {
        std::vector<SubframeFields> subs;
        for (int i = 0; i < 2; ++i) {
            subs.push_back(RandomSubframe(h, g, 0, 6));
            for (int c = 0; c < 5; ++c)
                for (int b = 0; b < 32; ++b)
                    for (int m = 0; m < 2; ++m)
                        subs.back().scale[c][b][m] = std::min(subs.back().scale[c][b][m], 40);
            for (int j = 0; j < 16; ++j)
                subs.back().lfe[j] = g.Next(-50, 50);
            subs.back().lfeScale = 60;
        }
        frames.push_back(BuildFrame(h, subs));
    }
    CFrame plain, mixed;
    ASSERT_TRUE(mixed.SetDownMixConfig(Cfg(2, true, 2, 0.0f, false, false)));
    int64_t prev[2][5] = {};
    for (int k = 0; k < 2; ++k) {
        if (k == 1) {
            ASSERT_TRUE(mixed.SetDownMixConfig(Cfg(2, true, 2, 0.0f, true, false)));
        }
        for (CFrame* f : {&plain, &mixed}) {
            f->SetDecodeMode(DECMODE_FIXED_POINT, true);
            f->m_FrameBuffer.SetFrameWords(frames[size_t(k)].data(), int(frames[size_t(k)].size()) - 1);
            f->m_FrameBuffer.m_bInSync = true;
            ASSERT_EQ(f->DecodeCoreFrame(k), 0);
        }
        const int n = plain.m_nOutputSamplesPerSubframe;
        ASSERT_EQ(n, 256);
        // The matrix the test expects, scaled by the level 23193.
        const std::vector<std::vector<int64_t>> rows =
            k == 0
                ? std::vector<std::vector<int64_t>>{{23193, 32768, 0, 23193, 0}, {23193, 0, 32768, 0, 23193}}
                : std::vector<std::vector<int64_t>>{{23193, 32768, 0, -23193, -23193},
                                                    {23193, 0, 32768, 23193, 23193}};
        for (int s = 0; s < 2; ++s)
            for (int o = 0; o < 2; ++o)
                for (int j = 0; j < n; ++j) {
                    int64_t y = 0;
                    for (int i = 0; i < 5; ++i) {
                        const int64_t cur = Scale(rows[size_t(o)][size_t(i)], 23193);
                        const int64_t c =
                            k == 1 && s == 0 ? prev[o][i] + ((j * (cur - prev[o][i]) + 128) >> 8) : cur;
                        y += Term(c, plain.m_OutputPCM[i][size_t(s * n + j)]);
                    }
                    ASSERT_LT(std::abs(y), 6710886) << "the fixture stays below the limiter's knee";
                    ASSERT_EQ(mixed.m_OutputPCM[o][size_t(s * n + j)], y)
                        << k << " " << s << " " << o << " " << j;
                }
        for (int o = 0; o < 2; ++o)
            for (int i = 0; i < 5; ++i)
                prev[o][i] = Scale(rows[size_t(o)][size_t(i)], 23193);
        // The separate LFE passes at the mean of the L and R gains.
        EXPECT_EQ(mixed.m_OutputPCM[5][10], Term(23193, plain.m_OutputPCM[5][10]));
        EXPECT_EQ(mixed.m_OutputPCM[3][10], 0);
    }
}
