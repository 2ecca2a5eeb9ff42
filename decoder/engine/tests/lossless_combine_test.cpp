// Lossless residuals completing a core: frames of the real frame encoder with one channel coded
// as a residual and one as original audio, decoded by the lossless engine, combined with core
// samples that the test places in the decoded buffers as a stand-in for the core decoder. A
// 16-bit channel brings the 24-bit core sample down by 8 bits with rounding: (128 + y) >> 8.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/tests/EngineCoreFrames.h"
#include "lossless/LLFrameEncoder.h"
#include "streamformat/SubStrmConv.h"

namespace {

constexpr unsigned kLen = 512;

// Codes one lossless frame of the set's channels (residualType: bit c set = channel c coded as
// original audio) with the real frame encoder; its words and byte count.
void EncodeFrameOf(const LLChSetInfo& set, std::vector<std::vector<int32_t>>& pcm, uint32_t residualType,
                   std::vector<int>& words, unsigned& bytes) {
    LLEncoderSetup setup;
    setup.sets = {set};
    setup.frameLength = kLen;
    setup.inputWidth = set.bitWidth;
    CLLFrameEncoder enc(setup);
    ASSERT_TRUE(enc.Ok()) << enc.Error();
    std::vector<LLSetFrameInput> in(1);
    in[0].bands.resize(1);
    for (std::vector<int32_t>& ch : pcm)
        in[0].bands[0].push_back(ch.data());
    in[0].residualType = residualType;
    words.assign(enc.MaxFrameWords(), 0);
    const LLPackResult r = enc.EncodeFrame(in, words.data(), unsigned(words.size()));
    ASSERT_TRUE(r.ok) << r.error;
    bytes = unsigned(r.bytes);
}

// The same frame decoded with the engine's lossless engine.
void DecodeFrameOf(CKTLDecEngine& e, const LLChSetInfo& set, std::vector<std::vector<int32_t>>& pcm,
                   uint32_t residualType) {
    std::vector<int> words;
    unsigned bytes = 0;
    ASSERT_NO_FATAL_FAILURE(EncodeFrameOf(set, pcm, residualType, words, bytes));
    e.m_pLossLessEngine->SetNumFrmLossLessBytes(int(bytes));
    ASSERT_TRUE(e.m_pLossLessEngine->DecodeFrame(words.data()));
}

struct Fixture {
    std::vector<std::vector<int32_t>> pcm{2, std::vector<int32_t>(kLen)};
    std::vector<int32_t> core = std::vector<int32_t>(kLen);
    CKTLDecEngine e;

    Fixture() {
        for (unsigned i = 0; i < kLen; ++i) {
            pcm[0][i] = int32_t(i % 97) - 48; // residual: small
            pcm[1][i] = int32_t((i * 37) % 20000) - 10000;
        }
        // Core stand-in at the 24-bit scale, with the extremes and the rounding edges.
        const int32_t edges[] = {8388352, -8388608, 0, 255, -129, 8388607, 127, 128};
        for (unsigned i = 0; i < kLen; ++i)
            core[i] = i < 8 ? edges[i] : int32_t(i * 4099) - 1000000;
        LLChSetInfo set;
        set.numCh = 2;
        set.bitWidth = 16;
        set.sampleRate = 48000;
        set.chMask = KTL_CH_L | KTL_CH_R;
        // Channel 0 a residual over the core, channel 1 original audio.
        DecodeFrameOf(e, set, pcm, 0x2);
    }
    void PlaceCore(unsigned n) {
        for (CBufferAudioCh* b : {&e.m_pLossyEngine->m_DecBuffer[0], &e.m_pLossyEngine->m_DecBuffer[1]}) {
            ASSERT_TRUE(b->ReallocBuffer(kLen));
            std::copy(core.begin(), core.end(), b->pnSamples);
            b->nNumSamples = n;
        }
    }
    std::vector<int32_t> Out(int ch) const {
        const CBufferAudioCh& b = e.m_pLossyEngine->m_DecBuffer[ch];
        return std::vector<int32_t>(b.pnSamples, b.pnSamples + b.nNumSamples);
    }
};

int32_t CoreAt16(int32_t y) {
    return int32_t(std::clamp<int64_t>((int64_t(y) + 128) >> 8, -8388608, 8388607));
}

TEST(LosslessCombination, ResidualCompletesTheCoreAndOriginalChannelsIgnoreIt) {
    EXPECT_EQ(CoreAt16(8388352), 32767); // the worked value: 8388480 >> 8
    struct Case {
        unsigned debugMode;
        bool residualOnly, coreOnly;
    };
    const Case cases[] = {{0, false, false}, {3, true, false}, {2, false, true}};
    for (const Case& c : cases) {
        Fixture f;
        f.e.nDebugMode = c.debugMode;
        f.PlaceCore(kLen);
        ASSERT_TRUE(f.e.CombineLossyResidual(false));
        std::vector<int32_t> e0(kLen), e1(kLen);
        for (unsigned i = 0; i < kLen; ++i) {
            const int32_t core = CoreAt16(f.core[i]);
            e0[i] = c.residualOnly ? f.pcm[0][i] : c.coreOnly ? core : f.pcm[0][i] + core;
            e1[i] = c.residualOnly ? f.pcm[1][i] : c.coreOnly ? core : f.pcm[1][i];
        }
        EXPECT_EQ(f.Out(0), e0) << c.debugMode;
        EXPECT_EQ(f.Out(1), e1) << c.debugMode;
        EXPECT_EQ(f.e.m_pLossyEngine->m_DecBuffer[0].nBitWidth, 16);
    }
}

// A core frame of another length than the lossless frame: nothing is added, the core stays.
TEST(LosslessCombination, SampleCountMismatchLeavesTheCore) {
    Fixture f;
    f.PlaceCore(kLen / 2);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.e.CombineLossyResidual(false));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.Out(0), std::vector<int32_t>(f.core.begin(), f.core.begin() + kLen / 2));
}

// A core frame of 1024 samples under a lossless frame of 512: the residual is not added and the
// frame says so; outside stream-verify mode the core output stands for the frame (as the core
// decodes alone), in stream-verify mode the frame fails.
TEST(LosslessCombination, CoreAndLosslessOfDifferentLengthsFailOnlyWhenVerifying) {
    coretest::HeaderFields h = coretest::Header(2, 16, 13);
    h.amode = 2;
    h.lff = 0;
    h.sfreq = 13; // 48 kHz
    h.nblks = 31; // 1024 samples
    const std::vector<uint32_t> core = enginetest::WriterCoreFrame(h, 71);
    Fixture f;
    LLChSetInfo set;
    set.numCh = 2;
    set.bitWidth = 16;
    set.sampleRate = 48000;
    set.chMask = KTL_CH_L | KTL_CH_R;
    std::vector<int> words;
    unsigned bytes = 0;
    ASSERT_NO_FATAL_FAILURE(EncodeFrameOf(set, f.pcm, 0, words, bytes));
    // The core decoded alone, as the base of a lossless decode.
    CKTLDecEngine alone;
    alone.bHoldsCoreFrame = true;
    alone.m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_LOSSLESS, true);
    alone.m_pLossyEngine->SetCoreFrameWords(core.data(), core.size());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(alone.DecodeCoreFrame());
    testing::internal::GetCapturedStdout();
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify);
        CKTLDecEngine e;
        e.bHoldsCoreFrame = true;
        e.bStreamVerify = verify;
        e.m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_VERIFY_ERRORS, verify);
        e.m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_LOSSLESS, true);
        e.m_pLossyEngine->SetCoreFrameWords(core.data(), core.size());
        e.m_pLossLessEngine->SetNumFrmLossLessBytes(int(bytes));
        e.m_pLossLessEngine->m_pnLLFrame = words.data();
        testing::internal::CaptureStdout();
        EXPECT_EQ(e.DecodeCoreWithLosslessData(true), !verify);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out,
                  std::string("Error: Number of sample mis-match between lossy and residual at Frame#:0\n") +
                      (verify ? "Error found in XLL for frame #0\n" : ""));
        if (verify) continue;
        // The core's output stands for the frame, which is no longer lossless: flagged.
        EXPECT_TRUE(e.bFrameConcealed);
        for (int ch = 0; ch < 2; ++ch) {
            const CBufferAudioCh& a = alone.m_pLossyEngine->m_DecBuffer[ch];
            ASSERT_EQ(a.nNumSamples, 1024u);
            const CBufferAudioCh& b = e.m_pLossyEngine->m_DecBuffer[ch];
            EXPECT_EQ(std::vector<int32_t>(b.pnSamples, b.pnSamples + b.nNumSamples),
                      std::vector<int32_t>(a.pnSamples, a.pnSamples + a.nNumSamples));
        }
    }
}

// The core's channels are pointed at the buffers of the lossless channels of their speakers: for
// 5.1 in speaker order (C L R Ls Rs LFE) the LFE, which a core decode puts in the last buffer,
// goes to buffer 5 and the core's C, L, R, Ls, Rs to buffers 0 to 4; the map's spare entries run
// on from the highest buffer used. Without a decoded core frame nothing can be placed.
TEST(LosslessCombination, CoreChannelsMapToTheLosslessChannelsOfTheirSpeakers) {
    std::vector<std::vector<int32_t>> pcm(6, std::vector<int32_t>(kLen));
    for (unsigned c = 0; c < 6; ++c)
        for (unsigned i = 0; i < kLen; ++i)
            pcm[c][i] = int32_t((i * (c + 3)) % 501) - 250;
    LLChSetInfo set;
    set.numCh = 6;
    set.bitWidth = 24;
    set.sampleRate = 48000;
    set.chMask = KTL_CH_C | KTL_CH_L | KTL_CH_R | KTL_CH_LS | KTL_CH_RS | KTL_CH_LFE1;
    CKTLDecEngine e;
    DecodeFrameOf(e, set, pcm, 0x3F);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(e.MapCoreChBufferToLLChBuffer());
    EXPECT_EQ(e.nLBRLFEChIndex, 5);
    EXPECT_EQ(std::vector<int32_t>(e.nLBRChMap, e.nLBRChMap + 8),
              (std::vector<int32_t>{0, 1, 2, 3, 4, 6, 7, 8}));
    CDecLossyEngine& lossy = *e.m_pLossyEngine;
    EXPECT_FALSE(lossy.PlaceCoreChannels(e.nLBRChMap, e.nLBRLFEChIndex));
    EXPECT_EQ(lossy.m_nLFEChMap, 8);
}

} // namespace
