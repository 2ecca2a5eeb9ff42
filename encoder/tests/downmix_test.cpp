// Embedded downmix: coefficient arrays from the codes, the integer mix and its exact removal
// (what a full decoder does), ramps between frames, width shifts, saturation counting, the
// band-history mix and the average scale.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "TestHelpers.h"
#include "lossless/LLChSetDecoder.h"
#include "encoder/internal/Matrix.h"
#include "streamformat/SubStrmHdr.h"

namespace {

using chsettest::ExpectError;
using chsettest::Quiet;

constexpr int kPos = 0x100; // sign bit of a lossless code: positive

// A set of `tags` (left, right, ...) with a downmix matrix of the given outputs and codes.
struct DownmixSet {
    Quiet q;
    CKTLEncChSetObj* set;
    CMatrix matrix{"dmx"};
    DownmixSet(std::vector<std::string> outputs, std::vector<int32_t> codes, int bits = 24, int inputs = 2) {
        static const std::pair<const char*, const char*> kChs[3] = {
            {"Ls", "KTL_CHCFG_SRRD_LEFT"}, {"Rs", "KTL_CHCFG_SRRD_RIGHT"}, {"Cs", "KTL_CHCFG_SRRD_CENTER"}};
        set = &q.AddSet("es", {}, 48000, bits);
        for (int k = 0; k < inputs; ++k)
            set->AddChannel(kChs[k].first, kChs[k].second);
        set->CheckChSetObjs(2);
        set->SetDownMixFlag(true);
        matrix.m_OutputTags = std::move(outputs);
        for (int k = 0; k < inputs; ++k)
            matrix.m_InputTags.push_back(kChs[k].first);
        matrix.m_bScaleColumn = true;
        matrix.m_nCodes = std::move(codes);
        set->m_pMatrix = &matrix;
        q->m_nEncSampleRate = 48000;
    }
};

// The gain of sample i of a ramp from p to g over len samples, written out from the rule.
int64_t RampGain(int64_t p, int64_t g, int i, int len) {
    if (g == p) return g;
    int s = 0;
    while ((1 << s) < len)
        ++s;
    const int64_t r = s > 0 ? int64_t(1) << (s - 1) : 0;
    return p + ((r + int64_t(i) * (g - p)) >> s);
}

TEST(Downmix, ZeroDbRowScale) {
    // Row: scale level 241 (0 dB), Ls at index 216 (-3 dB), Rs at index 120 (-15 dB).
    DownmixSet d({"L"}, {kPos | 241, kPos | 217, kPos | 121});
    ASSERT_TRUE(d.set->CreateLLDownMixCoefArray());
    EXPECT_EQ(d.set->GetScaleCoeffByChIndex(0), 32768);
    EXPECT_EQ(d.set->GetInvDwnMixCoeffByChIndex(0), 65536);
    EXPECT_EQ(d.set->m_DwnMixCoeff, (std::vector<int>{32768, 23170, 5827}));
    EXPECT_EQ(d.set->m_OrigDwnMixCoeff, d.set->m_DwnMixCoeff);
    EXPECT_EQ(d.set->GetScaleCoeffByChIndex(1), 0); // beyond the rows
    EXPECT_EQ(d.set->m_nSatCount.size(), 1u);
}

// With the ES downmix switched off for the frame slot being encoded, a non-primary set's
// coefficient codes read as a positive zero (256) while its row scales stay, so its arrays mix
// nothing; the other slots, and an encode embedding a lossless stereo downmix into a set with
// core primary channels (Ls, Rs), keep the codes.
TEST(Downmix, EsDownMixSwitchedOffForAFrameSlot) {
    const std::vector<int32_t> codes = {kPos | 217, kPos | 201, 150, kPos | 241, 0, kPos | 121};
    DownmixSet d({"L", "R"}, codes);
    d.q->m_nuReadSlot = 3;
    d.q->m_bDynDisableESDmix[3] = true;
    const std::vector<int32_t> off = {kPos | 217, 256, 256, kPos | 241, 256, 256};
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(d.set->GetDwnMixCodeCoeffByIndex(n), off[size_t(n)]) << n;
    ASSERT_TRUE(d.set->CreateLLDownMixCoefArray());
    EXPECT_EQ(d.set->m_DwnMixCoeff, (std::vector<int>{23170, 0, 0, 32768, 0, 0}));
    d.q->SetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO, true);
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(d.set->GetDwnMixCodeCoeffByIndex(n), codes[size_t(n)]) << n;
    d.q->SetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO, false);
    d.q->m_nuReadSlot = 4;
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(d.set->GetDwnMixCodeCoeffByIndex(n), codes[size_t(n)]) << n;
}

// The encoder reads its lossless codes as the decoder does: the same codes give the same
// acceptance, scale, inverse and coefficients in the encoder's arrays and in the decoder's
// look-up. Level 242 lies past the 241-entry table and is a zero gain; as a row scale it is a
// silent row (scale and inverse 0). A row scale below level 41 (-40 dB), a silent level 0
// included, does not decode on either side.
TEST(Downmix, CodesOutOfRange) {
    struct Case {
        const char* what;
        std::vector<int32_t> codes;
        bool lossless, ok;
        std::vector<int> coeffs;
        int inverse = 0;
    };
    const Case cases[] = {
        {"scale level 40 (below -40 dB)", {kPos | 40, kPos | 241, 0}, true, false, {}},
        // A coefficient is stored divided by its row scale: -40 dB over -40 dB, (328 x 6553600) >> 16.
        {"scale level 41 (-40 dB)", {kPos | 41, kPos | 41, 0}, true, true, {328, 32800, 0}, 6553600},
        {"level 242: past the table, zero", {kPos | 241, kPos | 242, 242}, true, true, {32768, 0, 0}, 65536},
        {"level 243", {kPos | 241, kPos | 243, 0}, true, false, {}},
        {"wider than 9 bits", {kPos | 241, 0x200 | kPos | 241, 0}, true, false, {}},
        {"negative coefficient", {kPos | 241, 217, kPos}, true, true, {32768, -23170, 0}, 65536},
        {"negative row scale -3 dB", {217, kPos | 241, 0}, true, true, {-23170, 46341, 0}, -92682},
        {"silent scale level 0", {0, kPos | 241, kPos | 241}, true, false, {}},
        {"silent row: scale level 242", {kPos | 242, kPos | 241, kPos | 241}, true, true, {0, 0, 0}, 0},
        {"lossy scale code 10", {10, 0x40 | 61, 0}, false, false, {}},
        {"lossy scale code 61 (0 dB), -3 dB coefficient",
         {61, 0x40 | 55, 55},
         false,
         true,
         {32768, 23170, -23170}},
        {"lossy level 62", {61, 0x40 | 62, 0}, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DownmixSet d({"L"}, c.codes);
        const bool ok = c.lossless ? d.set->CreateLLDownMixCoefArray() : d.set->CreateLossyDownMixCoefArray();
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(d.set->m_DwnMixCoeff, c.coeffs);
            if (c.lossless) {
                EXPECT_EQ(d.set->GetInvDwnMixCoeffByChIndex(0), c.inverse);
            }
        }
        if (!c.lossless) continue;
        // The decoder reads the same codes, one row over the set's two channels.
        CKTLLLChSetDecoder reader;
        reader.m_bDmixCoeffsEmbedded = true;
        reader.m_nNumChannels = 2;
        reader.m_nDmixRows = 1;
        reader.m_DmixCodes.assign(c.codes.begin(), c.codes.end());
        EXPECT_EQ(reader.LookUpLLESDownMixCoefArray(), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::vector<int>(reader.m_DmixCoeffs.begin(), reader.m_DmixCoeffs.end()), c.coeffs);
            EXPECT_EQ(reader.GetInvDwnMixCoeffByChIndex(0), c.inverse);
        }
    }
    DownmixSet off({"L"}, {kPos | 241, kPos | 241, 0});
    off.set->SetDownMixFlag(false);
    EXPECT_FALSE(off.set->CreateLLDownMixCoefArray());
    EXPECT_EQ(off.set->GetScaleCoeffByChIndex(0), 0);
}

// A 16-bit set mixed into a 24-bit set: its samples move up by 8 bits first.
TEST(Downmix, SixteenBitIntoTwentyFourShiftsByEight) {
    // Coefficient at -6 dB (table index 228) under a 0 dB row scale.
    DownmixSet d({"L"}, {kPos | 241, kPos | 229, 0}, 16);
    ASSERT_TRUE(d.set->CreateLLDownMixCoefArray());
    const int g = d.set->m_DwnMixCoeff[1];
    ASSERT_EQ(g, int(CKTLSubStrmHdr::nDmixCoeffTable[228]));
    std::vector<int> ls = {100, -100, 32767, 0}, rs(4, 0), l = {5, 5, 5, 5};
    int* src[2] = {ls.data(), rs.data()};
    int* dst[1] = {l.data()};
    const int bits[1] = {24};
    ASSERT_TRUE(d.set->LLESDownMixing(src, dst, bits, 1, 4, 0));
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(l[size_t(k)], 5 + int((int64_t(ls[size_t(k)]) * 256 * g + 16384) >> 15)) << k;
    EXPECT_EQ(l[0], 5 + int((int64_t(25600) * g + 16384) >> 15));
}

TEST(Downmix, WidthCombinationsRefused) {
    for (auto [own, target] : {std::pair{24, 16}, {4, 24}}) {
        DownmixSet d({"L"}, {kPos | 241, kPos | 241, 0}, own);
        ASSERT_TRUE(d.set->CreateLLDownMixCoefArray());
        std::vector<int> a(4, 1), b(4, 1), y(4, 0);
        int* src[2] = {a.data(), b.data()};
        int* dst[1] = {y.data()};
        const int bits[1] = {target};
        ExpectError(
            *d.q, [&] { d.set->LLESDownMixing(src, dst, bits, 1, 4, 0); },
            "Invalid conmbination of bit-widths in different channel sets (max allowed difference is 16 "
            "bits)!");
    }
}

// Random frames with coefficients that change between frames: the target channels carry the
// mix, and subtracting the same ramped terms (the full decoder's step) restores them exactly.
TEST(Downmix, MixThenRemoveRestoresTheChannels) {
    DownmixSet d({"L", "R"}, {kPos | 241, kPos | 217, 0, kPos | 233, 0, kPos | 217}, 24);
    ASSERT_TRUE(d.set->CreateLLDownMixCoefArray());
    const int len = 480, frames = 4;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> v(-8388608, 8388607);
    std::vector<std::vector<int>> src(2, std::vector<int>(size_t(len * frames)));
    std::vector<std::vector<int>> orig(2, std::vector<int>(size_t(len * frames)));
    for (auto* ch : {&src, &orig})
        for (auto& c : *ch)
            for (auto& x : c)
                x = v(rng);
    std::vector<std::vector<int>> dst = orig;
    int* s[2] = {src[0].data(), src[1].data()};
    int* t[2] = {dst[0].data(), dst[1].data()};
    const int bits[2] = {24, 24};
    std::vector<std::vector<int>> coeffsPerFrame;
    for (int f = 0; f < frames; ++f) {
        coeffsPerFrame.push_back(d.set->m_DwnMixCoeff);
        ASSERT_TRUE(d.set->LLESDownMixing(s, t, bits, 2, len, f));
        d.set->StorePrevFrameDownMixCoefData();
        // Next frame: every non-zero coefficient a little lower.
        for (size_t k = 0; k < d.set->m_DwnMixCoeff.size(); ++k)
            if (k % 3 != 0 && d.set->m_DwnMixCoeff[k] != 0) d.set->m_DwnMixCoeff[k] -= 1000 * (f + 1);
    }
    bool changed = false;
    for (int f = 0; f < frames; ++f)
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) {
                const int64_t g = coeffsPerFrame[size_t(f)][size_t(i * 3 + 1 + j)];
                const int64_t p = f == 0 ? g : coeffsPerFrame[size_t(f - 1)][size_t(i * 3 + 1 + j)];
                for (int k = 0; k < len; ++k) {
                    const size_t at = size_t(f * len + k);
                    const int64_t term = (int64_t(src[size_t(j)][at]) * RampGain(p, g, k, len) + 16384) >> 15;
                    dst[size_t(i)][at] = int(dst[size_t(i)][at] - term);
                    changed |= term != 0;
                }
            }
    EXPECT_TRUE(changed);
    EXPECT_EQ(dst, orig);
}

TEST(Downmix, RampAndConstantGains) {
    DownmixSet d({"L"}, {kPos | 241, kPos | 241, 0});
    ASSERT_TRUE(d.set->CreateLLDownMixCoefArray());
    std::vector<int> x = {4, 4, 4, 4, 4, 4, 4, 4}, zero(8, 0), y(8, 0);
    int* src[2] = {x.data(), zero.data()};
    int* dst[1] = {y.data()};
    const int bits[1] = {24};
    // Unchanged coefficient (no previous frame): the constant gain 32768.
    ASSERT_TRUE(d.set->LLESDownMixing(src, dst, bits, 1, 4, 0));
    EXPECT_EQ(std::vector<int>(y.begin(), y.begin() + 4), (std::vector<int>{4, 4, 4, 4}));
    // From 0 to 32768 over 4 samples: gains 0, 8192, 16384, 24576.
    d.set->m_DwnMixCoeff[1] = 0;
    d.set->StorePrevFrameDownMixCoefData();
    d.set->m_DwnMixCoeff[1] = 32768;
    ASSERT_TRUE(d.set->LLESDownMixing(src, dst, bits, 1, 4, 1));
    EXPECT_EQ(std::vector<int>(y.begin() + 4, y.end()), (std::vector<int>{0, 1, 2, 3}));
}

TEST(Downmix, OverflowIsReported) {
    DownmixSet d({"L"}, {kPos | 241, kPos | 241, 0});
    ASSERT_TRUE(d.set->CreateLLDownMixCoefArray());
    std::vector<int> x = {8388607}, zero = {0}, y = {INT32_MAX - 10};
    int* src[2] = {x.data(), zero.data()};
    int* dst[1] = {y.data()};
    const int bits[1] = {24};
    EXPECT_FALSE(d.set->LLESDownMixing(src, dst, bits, 1, 1, 0));
    EXPECT_EQ(y[0], INT32_MAX - 10);
}

// Primary-channel scaling of the lossy input: two saturated samples in a row at 48 kHz keep
// the result true, the third makes it false; a sample within range resets the count.
TEST(Downmix, SaturationCounting) {
    DownmixSet d({"L"}, {kPos | 241, 0, 0});
    const float hi = 8388607.0f, big = 8000000.0f; // doubled: saturates
    struct Case {
        std::vector<float> in;
        bool ok;
    };
    const Case cases[] = {
        {{big, big, 1.0f}, true},
        {{big, big, big}, false},
        {{big, big, 1.0f, big, big}, true},
    };
    for (const Case& c : cases) {
        std::vector<float> x = c.in;
        unsigned count = 0;
        EXPECT_EQ(d.set->LLES_ScalePrmCh(d.q.driver(), x.data(), int(x.size()), 65536, 65536, 24, 0, count),
                  c.ok);
        EXPECT_EQ(x[0], hi);
    }
    // The array form counts per row; rows are sized by the matrix, never past them.
    ASSERT_TRUE(d.set->CreateLLDownMixCoefArray());
    std::vector<float> row = {1000.0f, -1000.0f};
    float* ch[3] = {row.data(), nullptr, nullptr};
    EXPECT_TRUE(d.set->LLES_ScalePrmCh(d.q.driver(), ch, 3, 0, 2, 24, 0));
    EXPECT_EQ(row, (std::vector<float>{1000.0f, -1000.0f}));
}

TEST(Downmix, IntegerInverseScaling) {
    // Row scale -6 dB (index 228): inverse Q16 from the table.
    DownmixSet d({"L"}, {kPos | 229, kPos | 241, 0});
    ASSERT_TRUE(d.set->CreateLLDownMixCoefArray());
    const int inv = d.set->GetInvDwnMixCoeffByChIndex(0);
    EXPECT_EQ(inv, int(CKTLSubStrmHdr::nInvDmixCoeffTable[228 - 40]));
    std::vector<int> x = {1000, -1000, 8000000};
    int* ch[1] = {x.data()};
    EXPECT_TRUE(d.set->LLES_InvScalePrmCh(ch, 4, 3, 16, 24, 0));
    EXPECT_EQ(x[0], int((int64_t(1000) * inv + 32768) >> 16));
    EXPECT_EQ(x[1], int((int64_t(-1000) * inv + 32768) >> 16));
    EXPECT_EQ(x[2], 8388607); // clipped to 24 bits
    std::vector<int> same = {7};
    d.set->LLES_ScalePrmCh(same.data(), 1, 65536, 65536, 16, 24, 0); // unity: untouched
    EXPECT_EQ(same[0], 7);
}

TEST(Downmix, NestedRescalingAndAverageScale) {
    DownmixSet d({"L", "R"}, {kPos | 241, kPos | 217, 0, kPos | 241, 0, kPos | 217});
    ASSERT_TRUE(d.set->CreateLLDownMixCoefArray());
    unsigned index = 0;
    EXPECT_TRUE(d.set->GetLLAvgESDownMixScaleCoeff(2, index));
    EXPECT_EQ(index, 240u);
    EXPECT_FALSE(d.set->GetLLAvgESDownMixScaleCoeff(0, index));
    EXPECT_EQ(index, 240u);

    // The next set's rows: L, R (scale 0 dB) then Ls, Rs at -6 dB (16423).
    DownmixSet up({"L", "R", "Ls", "Rs"},
                  {kPos | 241, kPos | 241, 0, kPos | 241, 0, kPos | 241, kPos | 229, 0, 0, kPos | 229, 0, 0});
    ASSERT_TRUE(up.set->CreateLLDownMixCoefArray());
    ASSERT_TRUE(d.set->ScaleEmbedDownMixCoeffs(up.set));
    const int64_t s = CKTLSubStrmHdr::nDmixCoeffTable[228];
    EXPECT_EQ(d.set->m_DwnMixCoeff[1], int((int64_t(23170) * s + 16384) >> 15));
    EXPECT_EQ(d.set->m_DwnMixCoeff[5], int((int64_t(23170) * s + 16384) >> 15));
    EXPECT_EQ(d.set->m_DwnMixCoeff[2], 0);
}

// A later parallel set mixes into the same rows (L, R) and not into this set's channels: the
// coefficients are taken through its inverse row scales only. -3 dB coefficients under 0 dB
// scales (23170) and a later set at -6 dB on L and -3 dB on R (inverse 92682):
// (23170 x inverse + 32768) >> 16. A later set with fewer rows than this one is refused.
TEST(Downmix, ParallelRescalingTakesOnlyTheLaterInverseScales) {
    DownmixSet d({"L", "R"}, {kPos | 241, kPos | 217, 0, kPos | 241, 0, kPos | 217});
    ASSERT_TRUE(d.set->CreateLLDownMixCoefArray());
    DownmixSet later({"L", "R"}, {kPos | 193, kPos | 241, 0, kPos | 217, 0, kPos | 241});
    ASSERT_TRUE(later.set->CreateLLDownMixCoefArray());
    const int64_t invL = CKTLSubStrmHdr::nInvDmixCoeffTable[192 - 40],
                  invR = CKTLSubStrmHdr::nInvDmixCoeffTable[216 - 40];
    ASSERT_EQ(invR, 92682);
    ASSERT_TRUE(d.set->ScaleEmbedDownMixCoeffs(later.set));
    EXPECT_EQ(d.set->m_DwnMixCoeff[1], int((23170 * invL + 32768) >> 16));
    EXPECT_EQ(d.set->m_DwnMixCoeff[5], int((23170 * invR + 32768) >> 16));
    EXPECT_EQ(d.set->m_DwnMixCoeff[2], 0);
    EXPECT_EQ(d.set->m_DwnMixCoeff[0], 32768); // row scales stay

    DownmixSet narrow({"L"}, {kPos | 241, kPos | 241, 0});
    ASSERT_TRUE(narrow.set->CreateLLDownMixCoefArray());
    EXPECT_FALSE(d.set->ScaleEmbedDownMixCoeffs(narrow.set));
}

// The 7-value band histories mix like samples: source = this set's snapshot of the frame.
TEST(Downmix, BandHistoryMix) {
    DownmixSet d({"L"}, {kPos | 241, kPos | 241, kPos | 241});
    ASSERT_TRUE(d.set->CreateLLDownMixCoefArray());
    for (int c = 0; c < 2; ++c) {
        auto* b = new CSampleBin<int>("Not Specified", "Not Specified");
        b->Resize(7, 0, 0);
        for (int k = 0; k < 7; ++k)
            b->m_pStart[k] = (c + 1) * (k + 1);
        d.set->m_vBandHistory.push_back(b);
    }
    std::vector<int> h(7, 100);
    int* hist[1] = {h.data()};
    const int bits[1] = {24};
    ASSERT_TRUE(d.set->LLESDownMixFreqBandHistory(d.q.driver(), hist, bits, 0, 1, 7));
    for (int k = 0; k < 7; ++k)
        EXPECT_EQ(h[size_t(k)], 100 + 3 * (k + 1));
    EXPECT_FALSE(
        d.set->LLESDownMixFreqBandHistory(d.q.driver(), hist, bits, 1, 1, 7)); // no snapshot for frame 1
}

// The float form mixes like the integer form (no width shift) on integer-valued samples.
TEST(Downmix, FloatMixMatchesIntegerMix) {
    DownmixSet d({"L", "R"}, {kPos | 241, kPos | 217, kPos | 200, kPos | 233, 0, kPos | 217});
    ASSERT_TRUE(d.set->CreateLLDownMixCoefArray());
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> v(-8388608, 8388607);
    std::vector<int> is[2], it[2];
    std::vector<float> fs[2], ft[2];
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 64; ++k) {
            is[c].push_back(v(rng));
            it[c].push_back(v(rng));
            fs[c].push_back(float(is[c].back()));
            ft[c].push_back(float(it[c].back()));
        }
    int* isrc[2] = {is[0].data(), is[1].data()};
    int* idst[2] = {it[0].data(), it[1].data()};
    float* fsrc[2] = {fs[0].data(), fs[1].data()};
    float* fdst[2] = {ft[0].data(), ft[1].data()};
    const int bits[2] = {24, 24};
    ASSERT_TRUE(d.set->LLESDownMixing(isrc, idst, bits, 2, 32, 1));
    ASSERT_TRUE(d.set->LLESDownMixing(fsrc, fdst, 2, 32, 1));
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 64; ++k)
            EXPECT_EQ(double(ft[c][size_t(k)]), double(it[c][size_t(k)])) << c << " " << k;
}

// The core's ES mix: sums beyond 32 bits are stored at the limit and, at 48 kHz, the third
// saturated sample in a row clears ok, also when the run crosses into the next frame.
TEST(Downmix, LossyMixSaturation) {
    DownmixSet d({"L"}, {61, 0x40 | 61, 0}); // 0 dB scale, Ls at 0 dB
    const float big = 2.0e9f;
    std::vector<float> ls = {1.0f, big, big, big, 1.0f, 1.0f}, rs(6, 0.0f), l = ls;
    float* src[2] = {ls.data(), rs.data()};
    float* dst[1] = {l.data()};
    bool ok = true;
    ASSERT_TRUE(d.set->LossyESDownMixing(d.q.driver(), src, dst, 1, 3, 0, ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(l[0], 2.0f);
    EXPECT_EQ(l[1], 2147483648.0f);
    ASSERT_TRUE(d.set->LossyESDownMixing(d.q.driver(), src, dst, 1, 3, 1, ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(l[3], 2147483648.0f);
    EXPECT_EQ(l[4], 2.0f);
    DownmixSet bad({"L"}, {10, 0x40 | 61, 0});
    EXPECT_FALSE(bad.set->LossyESDownMixing(bad.q.driver(), src, dst, 1, 3, 0, ok));
}

TEST(Downmix, PrimaryStereoRecordFromEmbeddedStereoSet) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> chs;
        std::vector<int> codes;
    };
    const Case cases[] = {
        {{{"Ls", "KTL_CHCFG_SRRD_LEFT"}, {"Rs", "KTL_CHCFG_SRRD_RIGHT"}}, {10, 256, 11, 12, 256, 20, 21, 22}},
        {{{"C", "KTL_CHCFG_CENTER"}, {"Ls", "KTL_CHCFG_SRRD_LEFT"}}, {11, 10, 256, 12, 21, 256, 20, 22}},
    };
    for (const Case& c : cases) {
        Quiet q;
        CKTLEncChSetObj& prim = q.AddSet("p", {});
        for (const auto& ch : c.chs)
            prim.AddChannel(ch.first, ch.second);
        prim.CheckChSetObjs(0);
        prim.SetPrimaryChSetFlag(true);
        CMatrix m("dm");
        m.m_nCodes = {10, 11, 12, 20, 21, 22};
        prim.m_pMatrix = &m;
        CKTLEncChSetObj& mono = q.AddSet("mono", {{"C", "KTL_CHCFG_CENTER"}});
        EXPECT_FALSE(prim.DerivePrmChDwnMixFromEmbedStereo(q.driver(), &mono));
        CKTLEncChSetObj& st = q.AddSet("st", {{"L", "KTL_CHCFG_LEFT"}, {"R", "KTL_CHCFG_RIGHT"}});
        ASSERT_TRUE(prim.DerivePrmChDwnMixFromEmbedStereo(q.driver(), &st));
        const KTLPrmDwnMixRecord& rec = q.driver().m_PrmDwnMix;
        EXPECT_EQ(rec.nType, 1);
        ASSERT_EQ(rec.nCount, 8);
        EXPECT_EQ(std::vector<int>(rec.nCodes, rec.nCodes + 8), c.codes);
    }
}

} // namespace
