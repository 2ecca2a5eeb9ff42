// The two-band split of sets above 96 kHz, checked against a plain joining of the two bands
// written from the decoder's description of its reconstruction: same coefficients, four
// scaling steps undone, then eight delayed lattice stages undone, band 0 delayed by 7.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "encoder/tests/BandJoiner.h"
#include "TestHelpers.h"
#include "lossless/Decimate.h"

namespace {

using chsettest::ExpectError;
using chsettest::Quiet;

// A 192 kHz (or 176.4 kHz) set of two channels with F frames per block of core frame K.
struct SplitSet {
    Quiet q;
    CKTLEncChSetObj* set;
    uint32_t F, K;
    SplitSet(int rate, uint32_t frames, uint32_t core) : F(frames), K(core) {
        q->AmendPlan().m_nFrameSize = int(core);
        q.driver().m_nFrmsPerBlock = frames;
        set = &q.AddSet("hi", {{"L", "KTL_CHCFG_LEFT"}, {"R", "KTL_CHCFG_RIGHT"}}, rate);
        set->CheckChSetObjs(0);
        set->SetFrmSizeInObj(int(core));
        set->ChangeBufferSize(float(frames * 4 * core) / float(rate));
        set->SetProcess(q.driver(), unsigned(rate));
    }
    int L() const { return int(set->m_Channels[0]->GetFrame() / 2 / F); }
    // Writes one block of input through the windows, frame by frame, and splits it.
    void RunBlock(const std::vector<std::vector<int32_t>>& block) {
        const int frameLen = 2 * L();
        for (uint32_t j = 0; j < F; ++j) {
            for (unsigned c = 0; c < 2; ++c) {
                CBuffer<int>* w = set->GetDataIn(q.driver(), c);
                ASSERT_EQ(w->m_nuNumElements, uint32_t(frameLen));
                for (int i = 0; i < frameLen; ++i)
                    w->m_pData[i] = block[c][size_t(int(j) * frameLen + i)];
            }
            EXPECT_EQ(set->FrameAdvance(q.driver()), j + 1 == F);
        }
        set->Decimate(q.driver());
    }
    std::vector<int32_t> Band(int band, unsigned c, uint32_t j) const {
        const int* p = set->m_vBandBins[band][c]->m_pHistoryEnd + int(j) * L();
        return std::vector<int32_t>(p, p + L());
    }
    std::vector<int32_t> History(unsigned c, uint32_t j) const {
        const int* p = set->m_vBandHistory[c * F + j]->m_pStart;
        return std::vector<int32_t>(p, p + 7);
    }
};

std::vector<std::vector<int32_t>> RandomBlock(std::mt19937& rng, size_t n, int bits) {
    std::uniform_int_distribution<int32_t> d(-(1 << (bits - 1)), (1 << (bits - 1)) - 1);
    std::vector<std::vector<int32_t>> block(2, std::vector<int32_t>(n));
    for (auto& ch : block)
        for (auto& v : ch)
            v = d(rng);
    return block;
}

TEST(Decimate, CoefficientsFromTheTable) {
    CDecimate<int> d;
    EXPECT_EQ(d.m_nLiftA[0], 6791313);
    EXPECT_EQ(d.m_nLiftB[0], int32_t(0xFF82CDAD));
    EXPECT_EQ(d.m_nLiftA[7], -20577);
    EXPECT_EQ(d.m_nLiftB[7], 41153);
    EXPECT_EQ(d.m_nScale[0], int32_t(0xFFED413D));
    EXPECT_EQ(d.m_nScale[1], int32_t(0xFFA57D86));
    EXPECT_EQ(d.m_nScale[2], 0x000D413D);
    EXPECT_EQ(d.m_nScale[3], 0x00400000);
    EXPECT_EQ(d.m_pEvenBin->m_sLabel, "Not Specified");
    EXPECT_EQ(d.m_pOddBin->m_sChCfg, "Not Specified");
}

// Random 24-bit input over many blocks: the joined bands give back the input 14 samples late,
// with the lattice state carried across frames and blocks; every frame's published history is
// what the joining of the frames before it left, so a decoder may also start at any frame.
TEST(Decimate, SplitThenJoinRestoresInputOverManyFrames) {
    struct Case {
        int rate;
        uint32_t frames, core;
    };
    for (const Case& c :
         {Case{192000, 2, 512}, Case{176400, 8, 512}, Case{192000, 1, 4096}, Case{192000, 4, 1024}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frames << " x " << c.core);
        SplitSet s(c.rate, c.frames, c.core);
        ASSERT_EQ(s.set->m_nDecimationFactor, 2u);
        ASSERT_EQ(s.set->m_nProcessFactor, -2);
        std::mt19937 rng(c.frames * 7 + c.core);
        const size_t blockLen = size_t(2 * s.L()) * c.frames;
        std::vector<int32_t> input[2], output[2];
        Joiner joiner[2];
        const int blocks = c.frames == 1 ? 12 : 24;
        for (int blk = 0; blk < blocks; ++blk) {
            const auto block = RandomBlock(rng, blockLen, 24);
            s.RunBlock(block);
            for (unsigned ch = 0; ch < 2; ++ch) {
                input[ch].insert(input[ch].end(), block[ch].begin(), block[ch].end());
                for (uint32_t j = 0; j < c.frames; ++j) {
                    ASSERT_EQ(s.History(ch, j), joiner[ch].history) << "block " << blk << " frame " << j;
                    // A decoder that starts here from the published history joins this frame alike.
                    Joiner late;
                    late.history = s.History(ch, j);
                    const auto a = joiner[ch].Join(s.Band(0, ch, j), s.Band(1, ch, j));
                    ASSERT_EQ(late.Join(s.Band(0, ch, j), s.Band(1, ch, j)), a);
                    output[ch].insert(output[ch].end(), a.begin(), a.end());
                }
            }
            s.set->MaintainHistory();
        }
        for (unsigned ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(output[ch].size(), input[ch].size());
            for (size_t t = 0; t < 14; ++t)
                ASSERT_EQ(output[ch][t], 0) << t;
            for (size_t t = 14; t < output[ch].size(); ++t)
                ASSERT_EQ(output[ch][t], input[ch][t - 14]) << "sample " << t;
        }
    }
}

TEST(Decimate, SilenceStaysSilence) {
    SplitSet s(192000, 2, 512);
    const std::vector<std::vector<int32_t>> zero(2, std::vector<int32_t>(size_t(4 * s.L()), 0));
    for (int blk = 0; blk < 3; ++blk) {
        s.RunBlock(zero);
        for (unsigned ch = 0; ch < 2; ++ch)
            for (uint32_t j = 0; j < 2; ++j) {
                for (int band = 0; band < 2; ++band)
                    for (int v : s.Band(band, ch, j))
                        ASSERT_EQ(v, 0);
                for (int v : s.History(ch, j))
                    ASSERT_EQ(v, 0);
            }
        for (int v : std::vector<int>(s.set->m_vDecimatorState[0]->m_pStart,
                                      s.set->m_vDecimatorState[0]->m_pStart + 7))
            ASSERT_EQ(v, 0);
        s.set->MaintainHistory();
    }
}

// Full-scale 24-bit square waves of several periods: no intermediate overflows (the sanitizer
// would stop the test), the bands stay within 26 bits and the join is exact.
TEST(Decimate, FullScaleSquareWaveDoesNotOverflow) {
    for (int period : {2, 3, 14, 64, 1000}) {
        SplitSet s(192000, 2, 512);
        Joiner joiner[2];
        const size_t n = size_t(4 * s.L());
        std::vector<int32_t> input, output;
        for (int blk = 0; blk < 4; ++blk) {
            std::vector<std::vector<int32_t>> block(2, std::vector<int32_t>(n));
            for (size_t i = 0; i < n; ++i) {
                const size_t t = size_t(blk) * n + i;
                block[0][i] = (t / size_t(period)) % 2 ? -8388608 : 8388607;
                block[1][i] = -block[0][i] - 1;
            }
            s.RunBlock(block);
            input.insert(input.end(), block[0].begin(), block[0].end());
            for (uint32_t j = 0; j < 2; ++j) {
                for (int band = 0; band < 2; ++band)
                    for (int v : s.Band(band, 0, j))
                        ASSERT_LT(std::abs(int64_t(v)), int64_t(1) << 26);
                const auto out = joiner[0].Join(s.Band(0, 0, j), s.Band(1, 0, j));
                output.insert(output.end(), out.begin(), out.end());
            }
            s.set->MaintainHistory();
        }
        for (size_t t = 14; t < output.size(); ++t)
            ASSERT_EQ(output[t], input[t - 14]) << "period " << period;
    }
}

TEST(Decimate, OnlyFactorTwoIsCovered) {
    Quiet q;
    CKTLEncChSetObj& s = q.AddSet("x", {{"L", "KTL_CHCFG_LEFT"}, {"R", "KTL_CHCFG_RIGHT"}}, 384000);
    s.CheckChSetObjs(0);
    EXPECT_EQ(s.m_nDecimationFactor, 4u);
    ExpectError(
        *q, [&] { s.SetProcess(q.driver(), 384000); }, "Decimation factor not covered");
}

TEST(Decimate, NinetySixKilohertzIsNeverSplit) {
    Quiet q;
    CKTLEncChSetObj& s = q.AddSet("x", {{"L", "KTL_CHCFG_LEFT"}}, 96000);
    s.CheckChSetObjs(0);
    s.ChangeBufferSize(0.01f);
    s.SetProcess(q.driver(), 96000);
    EXPECT_EQ(s.m_nProcessFactor, 1);
    ASSERT_EQ(s.m_vBandBins[0].size(), 1u);
    EXPECT_EQ(s.m_vBandBins[0][0], s.m_Channels[0]); // shared
    s.m_Channels[0]->m_pStart[0] = 5;
    s.Decimate(q.driver());
    EXPECT_EQ(s.m_Channels[0]->m_pStart[0], 5);
    EXPECT_TRUE(s.m_vDecimatorState.empty());
}

// The snapshot index L - 7 - (D mod L) below 0 (L the band frame), or a core delay of two band
// frames or more, is refused at set-up, not read out of bounds.
TEST(Decimate, SnapshotBeforeTheBandFrameIsRefused) {
    Quiet q;
    q->AmendPlan().m_nFrameSize = 512;
    q.driver().m_nFrmsPerBlock = 2;
    q.driver().m_nCoreDelay = 480 + 512 * 3; // two band frames of 400 and more
    CKTLEncChSetObj& s = q.AddSet("x", {{"L", "KTL_CHCFG_LEFT"}}, 192000);
    s.CheckChSetObjs(0);
    s.ChangeBufferSize(float(2 * 2 * 400) / 192000.0f); // band frames of 400 samples
    ExpectError(
        *q, [&] { s.SetProcess(q.driver(), 192000); }, "Core delay of 2016 samples does not fit");

    // Band frames of 1024 samples (two core frames of 512 at 192 kHz). The bands are held back by
    // D band samples, so a frame's history is the lattice state D samples before its start: the
    // snapshot taken D mod 1024 before the end of a frame is published with the next frame when
    // D is below a band frame (992), and one frame later when it reaches one (1088).
    for (const int D : {480 + 512, 1088}) {
        SCOPED_TRACE(D);
        Quiet q2;
        q2->AmendPlan().m_nFrameSize = 512;
        q2.driver().m_nFrmsPerBlock = 1;
        q2.driver().m_nCoreDelay = D;
        CKTLEncChSetObj& t = q2.AddSet("x", {{"L", "KTL_CHCFG_LEFT"}}, 192000);
        t.CheckChSetObjs(0);
        t.ChangeBufferSize(float(4 * 512) / 192000.0f);
        t.SetProcess(q2.driver(), 192000);
        const int lag = D >= 1024 ? 2 : 1;
        std::mt19937 rng(3);
        std::vector<std::vector<int32_t>> snaps;
        for (int blk = 0; blk < 4; ++blk) {
            const auto block = RandomBlock(rng, 2048, 24);
            std::copy(block[0].begin(), block[0].end(), t.m_Channels[0]->m_pFrame);
            t.Decimate(q2.driver());
            snaps.emplace_back(t.m_vHistorySnapshot[0]->m_pStart, t.m_vHistorySnapshot[0]->m_pStart + 7);
            const std::vector<int32_t> published(t.m_vBandHistory[0]->m_pStart,
                                                 t.m_vBandHistory[0]->m_pStart + 7);
            if (blk >= lag)
                EXPECT_EQ(published, snaps[size_t(blk - lag)]);
            else
                EXPECT_EQ(published, std::vector<int32_t>(7, 0));
            t.MaintainHistory();
        }
    }
}

} // namespace
