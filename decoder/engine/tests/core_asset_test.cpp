// Core frames through the asset engine without lossless data: a core component of the extension
// substream decodes like a core of the core substream; every decoded buffer gets the frame's
// width, rate and sample count; the stream-consistency check (rate and channel changes, in and
// out of stream-verify mode) and the relabelling of alternative surrounds for a 5.1 output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/tests/EngineCoreFrames.h"

using namespace coretest;

namespace {

std::vector<uint32_t> Frame(int amode, int channels, int lff, int sfreq, uint32_t seed) {
    HeaderFields h = Header(channels, 16, 13);
    h.amode = amode;
    h.lff = lff;
    h.sfreq = sfreq;
    h.nblks = 31; // 1024 samples
    return enginetest::WriterCoreFrame(h, seed);
}

std::vector<unsigned char> Bytes(const std::vector<uint32_t>& words) {
    std::vector<unsigned char> b;
    for (uint32_t w : words)
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<unsigned char>(w >> s));
    return b;
}

struct CoreRun {
    bool ok;
    std::string text;
};

// The core frame handed to the engine as the frame's core part.
CoreRun DecodeCore(CKTLDecEngine& e, const std::vector<uint32_t>& words) {
    e.bHoldsCoreFrame = true;
    e.m_pLossyEngine->SetCoreFrameWords(words.data(), words.size());
    testing::internal::CaptureStdout();
    const bool ok = e.KTLDecodeFrame();
    return {ok, testing::internal::GetCapturedStdout()};
}

} // namespace

TEST(EngineCoreAsset, CoreComponentOfTheExtensionSubstreamDecodes) {
    const std::vector<uint32_t> words = Frame(9, 5, 2, 13, 41);
    std::vector<unsigned char> bytes = Bytes(words);
    const size_t coreBytes = bytes.size();
    // The extension substream's core sync stands for the frame's.
    bytes[0] = 0x02;
    bytes[1] = 0xB0;
    bytes[2] = 0x92;
    bytes[3] = 0x61;
    bytes.insert(bytes.end(), 12, 0xA5); // an auxiliary component after the core
    CKTLAssetHeader a;
    a.nuCodingMode = KTL_CODING_MODE_COMPONENTS;
    a.SetCompFsize(KTL_EXSUBSTREAM_CORE, unsigned(coreBytes));
    a.SetCompFsize(KTL_EXSUBSTREAM_AUX, 12);
    CKTLDecEngine e;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(e.DecodeAsset(a, bytes.data(), uint32_t(bytes.size())));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // The same frame through the core decoder alone.
    enginetest::ReferenceCore ref;
    ASSERT_EQ(ref.Decode(words, 0), 0);
    const CFrame& reference = ref.frame;
    const CDecLossyEngine& lossy = *e.m_pLossyEngine;
    const int buffers[6] = {0, 1, 2, 3, 4, 8};
    for (int k = 0; k < 6; ++k) {
        const CBufferAudioCh& b = lossy.m_DecBuffer[buffers[k]];
        for (int i = 0; i < 1024; ++i)
            ASSERT_EQ(b.pnSamples[i], reference.m_OutputPCM[k][size_t(i)]) << k << " " << i;
    }
    for (const CBufferAudioCh& b : lossy.m_DecBuffer) {
        EXPECT_EQ(b.nNumSamples, 1024u);
        EXPECT_GE(b.nMaxSamples, 1024);
        EXPECT_EQ(b.nSampleRate, 48000);
        EXPECT_EQ(b.nBitWidth, 24);
    }
    EXPECT_EQ(lossy.m_nDecodedSamples, 1024u);
    EXPECT_EQ(e.nCurNumCh, 6);
    EXPECT_EQ(e.nCurSampleRate, 48000);
    EXPECT_TRUE(e.bRefCaptured);

    // An X96 component beside the core goes to the core decoder: twelve bytes without its sync
    // word are no X96 data. Outside stream-verify mode the core alone is the output, silently and
    // at the core's rate; in stream-verify mode the frame fails, naming X96.
    CKTLAssetHeader withX96 = a;
    withX96.SetCompFsize(KTL_EXSUBSTREAM_AUX, 0);
    withX96.SetCompFsize(KTL_EXSUBSTREAM_X96, 12);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(e.DecodeAsset(withX96, bytes.data(), uint32_t(bytes.size())));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(lossy.m_DecBuffer[0].nSampleRate, 48000);
    EXPECT_EQ(lossy.m_nDecodedSamples, 1024u);
    // The second frame continues the synthesis of the first, in both decoders.
    ASSERT_EQ(ref.Decode(words, 1), 0);
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(lossy.m_DecBuffer[0].pnSamples[i], reference.m_OutputPCM[0][size_t(i)]) << i;
    e.m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_VERIFY_ERRORS, true);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(e.DecodeAsset(withX96, bytes.data(), uint32_t(bytes.size())));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error found in X96 extension for frame 2.\n");
    // An XBR component goes to the core decoder: twelve bytes without its sync word are no XBR
    // data, which fails the frame in stream-verify mode.
    CKTLAssetHeader withXBR = a;
    withXBR.SetCompFsize(KTL_EXSUBSTREAM_AUX, 0);
    withXBR.SetCompFsize(KTL_EXSUBSTREAM_XBR, 12);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(e.DecodeAsset(withXBR, bytes.data(), uint32_t(bytes.size())));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error found in XBR extension for frame "),
              std::string::npos);
    e.m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_VERIFY_ERRORS, false);

    // A core component with lossless data beside it in the asset: the core is decoded as the
    // base of the lossless decode; twelve bytes are no lossless frame yet, so the core alone is
    // the frame's output. The next asset without lossless data decodes again.
    CKTLAssetHeader withXLL = a;
    withXLL.SetCompFsize(KTL_EXSUBSTREAM_AUX, 0);
    withXLL.SetCompFsize(KTL_EXSUBSTREAM_XLL, 12);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(e.DecodeAsset(withXLL, bytes.data(), uint32_t(bytes.size())));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(lossy.GetDecodeMode(KTLDEC_DMODE_LOSSLESS));
    EXPECT_EQ(lossy.m_nDecodedSamples, 1024u);
    EXPECT_NE(lossy.m_DecBuffer[0].pnSamples[100], 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(e.DecodeAsset(a, bytes.data(), uint32_t(bytes.size())));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // An asset of components without a core: refused by name.
    CKTLAssetHeader noCore;
    noCore.nuCodingMode = KTL_CODING_MODE_COMPONENTS;
    noCore.SetCompFsize(KTL_EXSUBSTREAM_AUX, 12);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(e.DecodeAsset(noCore, bytes.data() + coreBytes, 12));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Asset of frame #7 has no core component within its 12 bytes.\n");
    // A core size beyond the asset's bytes is not read.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(e.DecodeAsset(a, bytes.data(), uint32_t(coreBytes - 4)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Asset of frame #8 has no core component within its " +
                                                          std::to_string(coreBytes - 4) + " bytes.\n");
}

TEST(EngineCoreAsset, RateAndChannelChangesAgainstTheFirstFrame) {
    const std::vector<uint32_t> five48 = Frame(9, 5, 2, 13, 51), stereo48 = Frame(2, 2, 0, 13, 52),
                                five44 = Frame(9, 5, 2, 8, 53);
    struct Case {
        bool verify;
        const std::vector<uint32_t>* second;
        bool ok;
        const char* text;
    };
    const Case cases[] = {
        {false, &five44, true, "WARNING: Sampling rate changes!\n"},
        {true, &five44, false, "ERROR: Sampling rate changes!\n"},
        {false, &stereo48, true, ""},
        {true, &stereo48, false, "ERROR: Total num of channels decoded changed from 6 to 2!\n"},
        {true, &five48, true, ""},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        CKTLDecEngine e;
        e.m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_VERIFY_ERRORS, cases[k].verify);
        const CoreRun first = DecodeCore(e, five48);
        ASSERT_TRUE(first.ok) << k;
        EXPECT_EQ(e.nRefSampleRate, 48000) << k;
        EXPECT_EQ(e.nRefNumCh, 6) << k;
        const CoreRun second = DecodeCore(e, *cases[k].second);
        EXPECT_EQ(second.ok, cases[k].ok) << k;
        EXPECT_EQ(second.text, cases[k].text) << k;
        // The reference stays the first frame's until a flush; the frame after a flush is the
        // new reference.
        EXPECT_EQ(e.nRefSampleRate, 48000) << k;
        e.Flush();
        EXPECT_FALSE(e.m_pLossyEngine->CoreFrame()->m_bQMFInitialized) << k; // the core decoder starts again
        EXPECT_TRUE(DecodeCore(e, *cases[k].second).ok) << k;
        EXPECT_EQ(e.nRefNumCh, cases[k].second == &stereo48 ? 2 : 6) << k;
    }
}

TEST(EngineCoreAsset, AlternativeSurroundsBecomeLsRsForAFiveOneOutput) {
    struct Case {
        unsigned spkrOut;
        std::vector<unsigned> masks, expected;
    };
    const Case cases[] = {
        {63, {1, 2, 4, 0x200, 0x400, 0, 0, 0, 32}, {1, 2, 4, 8, 16, 0, 0, 0, 32}},
        {63, {1, 2, 4, 0x80, 0x100, 0, 0, 0, 32}, {1, 2, 4, 8, 16, 0, 0, 0, 32}},
        {63, {1, 2, 4, 8, 16, 0x200, 0x400, 0, 32}, {1, 2, 4, 8, 16, 0x200, 0x400, 0, 32}}, // Ls Rs present
        {0, {1, 2, 4, 0x200, 0x400, 0, 0, 0, 32}, {1, 2, 4, 0x200, 0x400, 0, 0, 0, 32}}, // no speaker output
        {7, {1, 2, 4, 0x200, 0x400, 0, 0, 0, 0}, {1, 2, 4, 0x200, 0x400, 0, 0, 0, 0}},   // not 5.1
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        CKTLDecEngine e;
        e.nSpkrOutChMask = cases[k].spkrOut;
        for (int i = 0; i < 9; ++i)
            e.m_pLossyEngine->m_DecBuffer[i].SetChMask(cases[k].masks[size_t(i)]);
        e.Remap51AltSrrdToStandard51();
        for (int i = 0; i < 9; ++i) {
            unsigned m = 0;
            ASSERT_TRUE(e.m_pLossyEngine->m_DecBuffer[i].GetChMask(m));
            EXPECT_EQ(m, cases[k].expected[size_t(i)]) << k << " " << i;
        }
    }
}
