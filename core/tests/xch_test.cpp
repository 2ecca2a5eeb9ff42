// The XCh extension: the backward search with its size-field distances (both bit-rate rules),
// the header of the extension channels with its limits, the ES removal from the surrounds, the
// ES down-mix matrices, and the frame driver's handling of an announced XCh (missing: reported
// in verify mode; present: its header read, dropped by a down-mix).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Frame.h"
#include "core/tests/CoreFrameFixtures.h"

using namespace coretest;

TEST(CoreXCh, SearchAcceptsTheSizeFieldsOfItsDistance)
{
    // A 2048-byte frame with the key at byte 1948 (word 487), 100 bytes before the end.
    struct Case { int bitRate, size; bool found; };
    const Case cases[] = {
        {1536000, 99, true}, {1536000, 100, true}, {1536000, 98, false}, {1536000, 101, false},
        {1536000, 64, false}, {1536000, 65, false},
        {1536001, 64, true}, {1536001, 65, true}, {1536001, 99, true}, {1536001, 100, true},
        {1536001, 63, false}, {1536001, 98, false}, {1536001, 66, false}};
    for (const Case& k : cases) {
        std::vector<uint32_t> words(512, 0);
        words[487] = 0x5A5A5A5Au;
        words[488] = (uint32_t(k.size) << 22) | (0xAu << 18);  // size, then a layout of 10
        words.push_back(0x5A5A5A5Au);                           // guard
        CFrameBuffer r;
        r.SetFrameWords(words.data(), 512);
        int found = -1;
        const int size = r.SearchXChSync(0x5A5A5A5Au, 2048, k.bitRate, found);
        EXPECT_EQ(found, k.found ? 1 : 0) << k.bitRate << " " << k.size;
        if (k.found) {
            const int distance = k.bitRate <= 1536000 ? 100 : (k.size < 90 ? 65 : 100);
            EXPECT_EQ(size, distance);
            EXPECT_EQ(r.ExtractBits(4), 0xAu);  // the reader is after the size field
        } else {
            EXPECT_EQ(size, 0);
            EXPECT_EQ(r.BitsFromFrameStart(), 0);
        }
    }
    // Core-only decoding never finds it.
    std::vector<uint32_t> words(512, 0);
    words[487] = 0x5A5A5A5Au;
    words[488] = 100u << 22;
    CFrameBuffer r;
    r.SetFrameWords(words.data(), 512);
    r.SetDecodeMode(DECMODE_CORE_ONLY, true);
    int found = -1;
    EXPECT_EQ(r.SearchXChSync(0x5A5A5A5Au, 2048, 1536000, found), 0);
    EXPECT_EQ(found, 0);
}


TEST(CoreXCh, HeaderOfTheExtensionChannels)
{
    HeaderFields h = FivePointOneHeader(20, 17, 7);
    for (int c = 5; c < 7; ++c) {
        h.subs[c] = 12 + c;
        h.vqsub[c] = 9 + c;
        h.bhuff[c] = 2;
        h.sel[c][0] = 0;
        h.adj[c][0] = 3;
    }
    struct Case { int layout, count, subs6, cores, status; };
    const Case cases[] = {{2, 2, 18, 5, 0}, {1, 1, 18, 5, 0}, {2, 2, 31, 5, 5}, {2, 3, 18, 5, 5},
                          {2, 2, 18, 4, 5}};
    for (const Case& k : cases) {
        HeaderFields x = h;
        x.subs[6] = k.subs6;
        std::vector<uint8_t> bytes = XChHeaderBytes(x, 0, k.layout, k.count);
        std::vector<uint32_t> words(2, 0);
        BitWriter w;
        w.Put(0, 32);
        PutWordAligned(w, bytes);
        words = w.Words();
        words.push_back(0);
        CFrame f;
        f.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
        f.m_FrameBuffer.SetPosition(2, 10);  // after the key and the size field
        f.m_Hdr.nHFLAG = 1;
        f.m_nNumPrmCh = k.cores;
        f.m_Hdr.nADJ[0][0] = 12345;
        EXPECT_EQ(f.UnpackXChHeader(0, KTL_STREAM_XCH), k.status) << k.layout << k.count << k.subs6;
        EXPECT_EQ(f.m_Hdr.nFirstCh, 0);
        EXPECT_EQ(f.m_nNumPrmCh, k.cores);
        EXPECT_EQ(f.m_nXChAMODE, k.layout);
        EXPECT_EQ(f.m_Hdr.nADJ[0][0], 12345);  // the core's fields stay
        if (k.status == 0) {
            EXPECT_EQ(f.m_Hdr.nSUBS[5], x.subs[5]);
            EXPECT_EQ(f.m_Hdr.nVQSUB[5], 14);
            EXPECT_EQ(f.m_Hdr.nBHUFF[5], 2);
            if (k.count == 2) {
                EXPECT_EQ(f.m_Hdr.nSUBS[6], 18);
            }
            EXPECT_EQ(f.m_nXChSyncWord, 1);
        }
    }
}

TEST(CoreXCh, ESRemovalAndMatrices)
{
    for (int layout : {1, 2}) {
        CFrame f;
        f.m_bXChPresent = true;
        f.m_Hdr.bES = true;
        f.m_Hdr.nLFF = 2;
        f.m_nXChAMODE = layout;
        f.m_Sub.nSubframeSamples = 4;
        f.m_nPCMSamples = 4;
        for (int j = 0; j < 4; ++j) {
            f.m_PrmCh[3].m_nPCM[j] = 5000;
            f.m_PrmCh[4].m_nPCM[j] = -8388000;
            f.m_PrmCh[5].m_nPCM[j] = 1000;
            f.m_PrmCh[6].m_nPCM[j] = -2000;
        }
        f.DecodeES();
        const int64_t g5 = (1000LL * 5931520 + (1 << 22)) >> 23;    // 707
        const int64_t g6 = (-2000LL * 5931520 + (1 << 22)) >> 23;
        EXPECT_EQ(g5, 707);
        EXPECT_EQ(f.m_PrmCh[3].m_nPCM[0], 4293);
        EXPECT_EQ(f.m_PrmCh[4].m_nPCM[1], layout == 1 ? -8388608 : -8388000 - g6);
        unsigned m[9][9] = {};
        ASSERT_TRUE(f.GetESDownMixMatrix(m));
        for (int r = 1; r <= 5; ++r) {
            EXPECT_EQ(m[r][0], 1u << (r - 1));
            EXPECT_EQ(m[r][1], 32768u);
        }
        EXPECT_EQ(m[6][0], 32u);
        if (layout == 1) {
            EXPECT_EQ(m[0][2], 64u);
            EXPECT_EQ(m[4][2], 23170u);
            EXPECT_EQ(m[5][2], 23170u);
            EXPECT_EQ(m[1][2] + m[2][2] + m[3][2], 0u);
        } else {
            EXPECT_EQ(m[0][2], 128u);
            EXPECT_EQ(m[0][3], 256u);
            EXPECT_EQ(m[4][2], 23170u);
            EXPECT_EQ(m[5][3], 23170u);
            EXPECT_EQ(m[4][3] + m[5][2], 0u);
        }
        EXPECT_EQ(f.GetESPrimaryScale(), 32768u);
        EXPECT_TRUE(f.GetEmbeddedSixChDmixFlag());
        // Core-only decoding and a frame without ES give no matrix.
        f.SetDecodeMode(DECMODE_CORE_ONLY, true);
        EXPECT_FALSE(f.GetESDownMixMatrix(m));
        f.SetDecodeMode(DECMODE_CORE_ONLY, false);
        f.m_Hdr.bES = false;
        EXPECT_FALSE(f.GetESDownMixMatrix(m));
        EXPECT_FALSE(f.GetEmbeddedSixChDmixFlag());
    }
}

TEST(CoreXCh, DriverReportsAMissingXChAndDropsItForAStereoDownMix)
{
    HeaderFields h = FivePointOneHeader(20, 17, 7);
    h.extAudio = 1;
    Lcg g{3};
    const std::vector<SubframeFields> subs{RandomSubframe(h, g, 0, 6)};
    std::vector<uint32_t> missing = BuildFrameWithChunks(h, subs, {});
    CFrame f;
    f.SetDecodeMode(DECMODE_STREAM_VERIFY, true);
    f.m_FrameBuffer.SetFrameWords(missing.data(), int(missing.size()) - 1);
    f.m_FrameBuffer.m_bInSync = true;
    EXPECT_EQ(f.DecodeCoreFrame(4), 0);
    EXPECT_EQ(f.m_nErrorMask, 1);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(f.HandleStreamVerifyError(4));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error found in Core for frame 4.\nError found in XCH extension for frame 4.\n");

    // The XCh header 100 bytes before the end of the frame, its size field 100.
    HeaderFields x = h;
    for (int c = 5; c < 7; ++c) { x.subs[c] = 10; x.vqsub[c] = 8; }
    std::vector<uint8_t> xch = XChHeaderBytes(x, 100, 2, 2);
    xch.resize(100, 0);
    std::vector<uint32_t> words = BuildFrameEndingWith(h, subs, xch);
    for (int target : {9, 2}) {
        CFrame d;
        if (target < 9) {
            ASSERT_TRUE(d.SetDownMixConfig({target, true, 2, 0.0f, false, false}));
        }
        d.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
        d.m_FrameBuffer.m_bInSync = true;
        EXPECT_EQ(d.DecodeCoreFrame(0), 0);
        EXPECT_EQ(d.m_nErrorMask, 0);
        EXPECT_EQ(d.m_nXChAMODE, 2);
        EXPECT_EQ(d.m_nXChStatus, target == 9 ? 0 : 5) << target;
        EXPECT_EQ(d.m_Hdr.nSUBS[6], 10);
    }
}
