// Frame input and output: calls before and after the encode, channel lookups and the layout
// of the inputs for the engines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/internal/AudioPtrs.h"
#include "encoder/internal/ConfigType.h"
#include "encoder/tests/ChSetHelpers.h"
#include "testsupport/ParseHelpers.h"

using cfgtest::AddSet;
using cfgtest::QuietConfig;

namespace {

constexpr int kStride = 4;
constexpr float kSentinel = -12345.0f;

// Gives channel k of every set, in set order, the samples 100 (k + 1) + 1 and + 2.
void FillBins(Config_type& c) {
    int k = 0;
    for (CKTLEncChSetObj* set : c.m_ChSetObjs)
        for (CSampleBin<int>* bin : set->m_Channels) {
            ++k;
            bin->Resize(2, 0, 0);
            bin->m_Buffer.m_pData[0] = 100 * k + 1;
            bin->m_Buffer.m_pData[1] = 100 * k + 2;
        }
}

// The channel numbers (k above) in the order the integer plane holds them.
std::vector<int> Order(Config_type& c, size_t channels) {
    std::vector<float> f(channels * kStride, kSentinel);
    std::vector<int32_t> n(channels * kStride, 0);
    CAudioPtrs ptrs;
    ptrs.m_prSamples = f.data();
    ptrs.m_pnSamples = n.data();
    EXPECT_EQ(c.CollectInputDataForBand(&ptrs, 0, kStride), static_cast<int>(c.m_ChSetObjs.size()));
    std::vector<int> order;
    for (size_t i = 0; i < channels; ++i) {
        order.push_back(n[i * kStride] / 100);
        EXPECT_EQ(f[i * kStride], static_cast<float>(n[i * kStride]) * 256.0f); // 16-bit input
        EXPECT_EQ(f[i * kStride + 2], kSentinel); // the stride's unused samples stay
    }
    return order;
}

} // namespace

TEST(FrameIO, CallsOutsideTheEncodeGiveEmptyBuffers) {
    QuietConfig q;
    Config_type& c = *q.cfg;
    c.m_EncOutBuf.Alloc(16);
    c.m_EncOutBuf.m_nuBytesUsed = 16;
    EXPECT_EQ(c.EncodeFrame(q.drv, false, 512)->m_nuBytesUsed, 0u); // not ready
    EXPECT_EQ(c.GetKTLHDHeader(q.drv)->m_nuBytesUsed, 0u);
    EXPECT_EQ(c.GetKTLHDAppendix(q.drv)->m_nuBytesUsed, 0u);

    c.m_bReady = true;
    c.SetEncodeMode(KTLENC_MODE_TEST_DMIX_SATURATION, true);
    EXPECT_EQ(c.GetKTLHDHeader(q.drv)->m_nuBytesUsed, 0u); // downmix test: no container

    c.m_bLastCallSeen = true; // after the last call the driver is not called again
    EXPECT_EQ(c.EncodeFrame(q.drv, true, 0)->m_nuBytesUsed, 0u);
    EXPECT_FALSE(c.m_StreamMD5.m_bFinal);
}

TEST(FrameIO, EncodingBeforeTheDriverIsSetUpIsRefused) {
    QuietConfig q;
    q.cfg->m_bReady = true;
    EXPECT_THROW(q.cfg->EncodeFrame(q.drv, false, 512), const char*);
    EXPECT_EQ(std::string(q.cfg->GetLastMessage()),
              "The encode driver is not set up: KTLEncodeFrame before Init\n\n");
}

TEST(FrameIO, LabelsAndNames) {
    QuietConfig q;
    Config_type& c = *q.cfg;
    AddSet(q.drv, "main", 0x7, 16, 48000, 5);
    AddSet(q.drv, "rear", 0x180, 16, 48000, -1);
    EXPECT_EQ(c.GetDataIn(q.drv, std::string("main.L")), c.m_ChSetObjs[0]->m_Channels[1]);
    EXPECT_EQ(c.GetDataIn(q.drv, std::string("rear.Rsr")), c.m_ChSetObjs[1]->m_Channels[1]);
    EXPECT_EQ(c.GetDataIn(q.drv, std::string("main.Rsr")), nullptr);
    EXPECT_EQ(std::string(c.GetLastMessage()), "Could not find (main.Rsr)\n");
    for (const char* bad : {"", "main.", ".L"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(c.GetDataIn(q.drv, std::string(bad)), const char*);
        EXPECT_EQ(std::string(c.GetLastMessage()), "Label is badly formed\n\n");
    }
    // A label without a dot names set and channel alike: no set "mainL", so not found.
    EXPECT_EQ(c.GetDataIn(q.drv, std::string("mainL")), nullptr);
    EXPECT_EQ(std::string(c.GetLastMessage()), "Could not find (mainL)\n");
    EXPECT_EQ(c.GetDataIn(q.drv, 0x100u), c.m_ChSetObjs[1]->m_Channels[1]);
    EXPECT_EQ(c.GetDataInByChIndex(q.drv, 3), c.m_ChSetObjs[1]->m_Channels[0]);
    EXPECT_THROW(c.GetDataInByChIndex(q.drv, 5), const char*);
    EXPECT_EQ(std::string(c.GetLastMessage()), "Channel index 5 is not specified in configuration\n\n");
    EXPECT_EQ(c.GetNumChannels(q.drv), 5u);
    char** names = c.GetNamesOut(q.drv);
    std::vector<std::string> got;
    for (char** p = names; *p != nullptr; ++p)
        got.emplace_back(*p);
    EXPECT_EQ(got, (std::vector<std::string>{"main.C", "main.L", "main.R", "rear.Lsr", "rear.Rsr"}));
}

TEST(FrameIO, PrimarySetLayouts) {
    struct Case {
        uint32_t mask;
        bool preMixed;
        std::vector<int> order; // channel numbers in set order: 1 = first channel of the set
    };
    const Case cases[] = {
        {0x1A7, false, {1, 2, 3, 5, 6, 4}}, // C L R LFE1 Lsr Rsr -> C L R Lsr Rsr LFE1
        {0x67, false, {1, 2, 3, 5, 4}},     // C L R LFE1 Cs -> C L R Cs LFE1
        {0x67, true, {1, 2, 3, 4, 5}},      // pre-mixed ES keeps set order
        {0x3F, false, {1, 2, 3, 4, 5, 6}},  // 5.1 keeps set order
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mask);
        QuietConfig q;
        AddSet(q.drv, "main", k.mask, 16, 48000, 9);
        cfgtest::Amend(*q.cfg, [&](ConfigRequest& r) { r.m_bPreMixedES = k.preMixed; });
        FillBins(*q.cfg);
        EXPECT_EQ(Order(*q.cfg, k.order.size()), k.order);
    }
}

TEST(FrameIO, EmptyBinStillAdvancesBothPlanes) {
    QuietConfig q;
    AddSet(q.drv, "main", 0x7, 16, 48000, 5);
    FillBins(*q.cfg);
    q.cfg->m_ChSetObjs[0]->m_Channels[1]->Resize(0, 0, 0);
    std::vector<float> f(3 * kStride, kSentinel);
    std::vector<int32_t> n(3 * kStride, -1);
    CAudioPtrs ptrs{f.data(), n.data()};
    q.cfg->CollectInputDataForBand(&ptrs, 0, kStride);
    EXPECT_EQ(f[kStride], kSentinel);
    EXPECT_EQ(n[kStride], -1);
    EXPECT_EQ(n[2 * kStride], 301); // R still at its own stride
    EXPECT_THROW(q.cfg->CollectInputDataForBand(&ptrs, 2, kStride), const char*);
    EXPECT_EQ(std::string(q.cfg->GetLastMessage()), "This encoder does not support bands 2 and 3.\n\n");
}

TEST(FrameIO, EmbeddedStereoLayoutWalksEveryBit) {
    // L R in set 0 and C alone in set 1: set 1's highest channel is bit 0, so every bit up to
    // 31 is visited (never bit 32): C L R, then the sets after the second.
    QuietConfig q;
    Config_type& c = *q.cfg;
    c.SetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO, true);
    AddSet(q.drv, "st", cfgtest::kMaskLR, 16, 48000, 2);
    AddSet(q.drv, "c", 0x1, 16, 48000, 0);
    AddSet(q.drv, "rear", 0x180, 16, 48000, -1);
    FillBins(c);
    EXPECT_EQ(Order(c, 5), (std::vector<int>{3, 1, 2, 4, 5}));
}

TEST(FrameIO, ExtensionSubstream) {
    QuietConfig q;
    Config_type& c = *q.cfg;
    EXPECT_FALSE(c.HaveExtSubStream()); // a plain lossy core
    c.m_bLossless = true;
    EXPECT_TRUE(c.HaveExtSubStream());
    c.m_bLossless = false;
    c.AmendPlan().m_Core.nXBRSlot = 2;
    EXPECT_TRUE(c.HaveExtSubStream());
}
