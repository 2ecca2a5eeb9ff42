// CVQ<float>: codebook choice by name, values as stored, the stem-then-group search against a
// plain search done here, ties, inputs that compare with nothing, and misuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "streamformat/CpuFeatures.h"
#include "core/internal/VQ.h"
#include "streamformat/AlignedMem.h"

namespace {

// Plain search: the first stem of least distance, then the first vector of least distance in
// its group, each distance summed in single precision from component 0 up.
int PlainSearch(const CVQ<float>& vq, const float* x, int n, int* exhaustive) {
    auto dist = [&](const float* v) {
        float d = 0.0f;
        for (int k = 0; k < n; ++k)
            d += (x[k] - v[k]) * (x[k] - v[k]);
        return d;
    };
    int s = 0;
    for (int i = 1; i < vq.nStems; ++i)
        if (dist(vq.pStems + i * vq.nDim) < dist(vq.pStems + s * vq.nDim)) s = i;
    const int g = vq.nTableSize / vq.nStems;
    int best = s * g;
    for (int j = s * g + 1; j < (s + 1) * g; ++j)
        if (dist(vq.pCodebook + j * vq.nDim) < dist(vq.pCodebook + best * vq.nDim)) best = j;
    int all = 0;
    for (int j = 1; j < vq.nTableSize; ++j)
        if (dist(vq.pCodebook + j * vq.nDim) < dist(vq.pCodebook + all * vq.nDim)) all = j;
    *exhaustive = all;
    return best;
}

uint32_t Lcg(uint32_t& s) {
    return s = s * 1664525u + 1013904223u;
}
float Uniform(uint32_t& s, float lo, float hi) {
    return lo + (hi - lo) * float(Lcg(s) >> 8) / 16777216.0f;
}

} // namespace

TEST(CVQ, NameChoosesTheCodebook) {
    struct {
        const char* name;
        int size, dim;
    } cases[] = {{"HIF_IB16", 1024, 32},
                 {"HIF_IB16 and more", 1024, 32},
                 {"LPC_VQB", 4096, 4},
                 {"anything", 4096, 4},
                 {"HIF_IB1", 4096, 4}};
    for (const auto& c : cases) {
        CVQ<float> vq(c.name, nullptr);
        EXPECT_EQ(vq.GetTableSize(), c.size) << c.name;
        EXPECT_EQ(vq.nDim, c.dim) << c.name;
        EXPECT_EQ(vq.pStems, nullptr);
        EXPECT_EQ(vq.nReserved, 0);
    }
    EXPECT_EQ(nHIF_IBSize, 1024);
    EXPECT_EQ(nHIF_IBVectDim, 32);
    EXPECT_EQ(nLPC_QBSize, 4096);
    EXPECT_EQ(nLPC_QBVectDim, 4);
}

TEST(CVQ, ValuesAreTheStoredIntegersScaled) {
    CVQ<float> lpc("LPC_VQB", &kLPC_QBStemInit);
    float v[4];
    EXPECT_EQ(lpc.LookUp(0, v, 4), 1);
    const int given[4] = {9928, -2618, -1093, -1263};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(v[k], float(given[k] / 8192.0));
    for (int i = 0; i < 4096 * 4; ++i)
        ASSERT_EQ(lpc.pCodebook[i], float(kLPC_QBCodebook[i] / 8192.0));
    EXPECT_EQ(lpc.nStems, 64);
    for (int i = 0; i < 64 * 4; ++i)
        ASSERT_EQ(lpc.pStems[i], float(kLPC_QBStemInit.pData[i] / 8192.0));

    CVQ<float> hif("HIF_IB16", &kHIF_IBStemInit);
    float w[32];
    EXPECT_EQ(hif.LookUp(1, w, 8), 1);
    const int given1[8] = {-4, -2, 2, 1, -16, -10, 1, 3};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(w[k], given1[k] / 16.0f);
    EXPECT_EQ(hif.nStems, 32);
    for (int i = 0; i < 1024 * 32; i += 2) { // two signed bytes per int, low byte first
        const int word = kHIF_IBCodebook[i / 2];
        const int lo = (word & 0xFF) >= 128 ? (word & 0xFF) - 256 : (word & 0xFF);
        const int hi = ((word >> 8) & 0xFF) >= 128 ? ((word >> 8) & 0xFF) - 256 : ((word >> 8) & 0xFF);
        ASSERT_EQ(hif.pCodebook[i], lo / 16.0f);
        ASSERT_EQ(hif.pCodebook[i + 1], hi / 16.0f);
    }
}

TEST(CVQ, SearchEqualsAPlainSearchOfTheChosenGroup) {
    CVQ<float> lpc("LPC_VQB", &kLPC_QBStemInit);
    CVQ<float> hif("HIF_IB16", &kHIF_IBStemInit);
    uint32_t seed = 12345;
    int sameAsExhaustive = 0, trials = 0;
    for (int t = 0; t < 400; ++t) {
        float x[32];
        // Predictors near and far from the codebook, and vectors both in and past its range.
        for (int k = 0; k < 4; ++k)
            x[k] = Uniform(seed, -2.5f, 2.5f);
        int all = 0;
        ASSERT_EQ(lpc.Search(x, 4), PlainSearch(lpc, x, 4, &all));
        int index = 0;
        lpc.LookUp(lpc.Search(x, 4), x, 4); // a codebook vector is found again
        EXPECT_EQ(lpc.Search(x, 4), PlainSearch(lpc, x, 4, &index));
        for (int n : {8, 16, 24, 32}) {
            for (int k = 0; k < 32; ++k)
                x[k] = Uniform(seed, -3.0f, 3.0f) * ((t % 3) ? 1.0f : 0.1f);
            ASSERT_EQ(hif.Search(x, n), PlainSearch(hif, x, n, &all)) << n;
            sameAsExhaustive += hif.Search(x, n) == all;
            ++trials;
        }
    }
    EXPECT_GT(sameAsExhaustive, 0);
    EXPECT_LE(sameAsExhaustive, trials);
}

TEST(CVQ, TiedStemsSearchTheLowerGroup) {
    // Stems 0 and 1 of a hand-made table lie at the same distance from the origin; every other
    // stem is far away. The origin must be searched in group 0 only.
    std::vector<int> data(64 * 4, 8192 * 100);
    const int s0[4] = {8192, 0, 0, 0}, s1[4] = {-8192, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        data[k] = s0[k];
        data[4 + k] = s1[k];
    }
    const struct_VQStemTableInit stems = {6, 4, 1, 13, data.data()};
    CVQ<float> vq("LPC_VQB", &stems);
    const float origin[4] = {0, 0, 0, 0};
    const int found = vq.Search(origin, 4);
    EXPECT_GE(found, 0);
    EXPECT_LT(found, 64);
    int all = 0;
    EXPECT_EQ(found, PlainSearch(vq, origin, 4, &all));
    // Swapped, the tie still goes to stem 0, now the other vector.
    for (int k = 0; k < 4; ++k) {
        data[k] = s1[k];
        data[4 + k] = s0[k];
    }
    CVQ<float> swapped("LPC_VQB", &stems);
    EXPECT_LT(swapped.Search(origin, 4), 64);
}

TEST(CVQ, InputThatComparesWithNothingGetsIndexZero) {
    CVQ<float> hif("HIF_IB16", &kHIF_IBStemInit);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, inf, -inf, 1e30f}) {
        float x[32];
        for (float& v : x)
            v = bad;
        EXPECT_EQ(hif.Search(x, 32), 0) << bad;
    }
}

// The search's vector form (eight distances side by side, where the processor has it) against
// its plain form on the same inputs: random vectors of every length, codebook vectors, exact ties
// between lanes of a block, and inputs that compare with nothing.
TEST(CVQ, VectorAndPlainSearchFormsGiveTheSameIndex) {
    CVQ<float> lpc("LPC_VQB", &kLPC_QBStemInit);
    CVQ<float> hif("HIF_IB16", &kHIF_IBStemInit);
    ASSERT_NE(lpc.pStemLanes, nullptr);
    ASSERT_NE(hif.pCodebookLanes, nullptr);
    if (!CpuHasAvx2()) GTEST_SKIP() << "no vector form on this processor; the plain form alone runs";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    uint32_t seed = 777;
    std::vector<std::vector<float>> inputs;
    for (int t = 0; t < 600; ++t) {
        std::vector<float> x(32);
        const float spread = t % 4 == 0 ? 0.05f : t % 4 == 1 ? 1.0f : t % 4 == 2 ? 4.0f : 200.0f;
        for (float& v : x)
            v = Uniform(seed, -spread, spread);
        if (t % 50 == 7) x[Lcg(seed) % 32] = (t / 50) % 2 ? nan : inf;
        if (t % 10 == 3) // a codebook vector itself: a distance of exactly 0
            hif.LookUp(int(Lcg(seed) % 1024), x.data(), 32), lpc.LookUp(int(Lcg(seed) % 4096), x.data(), 4);
        inputs.push_back(x);
    }
    inputs.push_back(std::vector<float>(32, 0.0f)); // equidistant from vectors of equal length
    for (const std::vector<float>& x : inputs) {
        int plain[33] = {}, vector[33] = {};
        for (bool vectorForm : {false, true}) {
            SetVectorFormsAllowed(vectorForm);
            int* out = vectorForm ? vector : plain;
            out[0] = lpc.Search(x.data(), 4);
            for (int n = 1; n <= 32; ++n)
                out[n] = hif.Search(x.data(), n);
        }
        SetVectorFormsAllowed(true);
        ASSERT_EQ(vector[0], plain[0]);
        for (int n = 1; n <= 32; ++n)
            ASSERT_EQ(vector[n], plain[n]) << "length " << n;
    }
}

TEST(CVQ, PackedStemsUnpackLowByteFirst) {
    std::vector<int> data(32 * 16, 0);
    data[0] = 0x80FF; // values -1 then -128
    data[1] = 0x7F01; // 1 then 127
    const struct_VQStemTableInit stems = {5, 32, 2, 4, data.data()};
    CVQ<float> vq("HIF_IB16", &stems);
    EXPECT_EQ(vq.pStems[0], -1 / 16.0f);
    EXPECT_EQ(vq.pStems[1], -128 / 16.0f);
    EXPECT_EQ(vq.pStems[2], 1 / 16.0f);
    EXPECT_EQ(vq.pStems[3], 127 / 16.0f);
}

TEST(CVQ, MisuseFails) {
    CVQ<float> noStems("LPC_VQB", nullptr);
    CVQ<float> lpc("LPC_VQB", &kLPC_QBStemInit);
    float x[32] = {};
    testing::internal::CaptureStdout();
    EXPECT_THROW(noStems.Search(x, 4), const char*);
    EXPECT_THROW(lpc.Search(x, 5), const char*);
    EXPECT_THROW(lpc.Search(x, 0), const char*);
    EXPECT_THROW(lpc.LookUp(4096, x, 4), const char*);
    EXPECT_THROW(lpc.LookUp(-1, x, 4), const char*);
    EXPECT_THROW(lpc.LookUp(0, x, 5), const char*);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("CVQ::Search"), std::string::npos);
    EXPECT_NE(said.find("CVQ::LookUp"), std::string::npos);
    EXPECT_EQ(noStems.LookUp(4095, x, 4), 1);
}

TEST(CVQ, InitTablesReturnOwnedCopies) {
    float* a = InitLPC_QBTable();
    float* b = InitHIF_IBTable();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 32, 0u);
    EXPECT_EQ(a[0], float(9928 / 8192.0));
    EXPECT_EQ(b[32 + 4], -1.0f);
    ktl_aligned_free(a);
    ktl_aligned_free(b);
}
