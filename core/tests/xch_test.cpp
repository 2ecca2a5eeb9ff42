// The XCh extension: the backward search with its size-field distances (both bit-rate rules),
// the header of the extension channels with its limits, the ES removal from the surrounds, the
// ES down-mix matrices, and the frame driver's handling of an announced XCh (missing: reported
// in verify mode; present: its header read, dropped by a down-mix).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Frame.h"
#include "testsupport/CoreFrameFixtures.h"

using namespace coretest;

TEST(CoreXCh, SearchAcceptsTheSizeFieldsOfItsDistance) {
    // A 2048-byte frame with the key at byte 1948 (word 487), 100 bytes before the end.
    struct Case {
        int bitRate, size;
        bool found;
    };
    const Case cases[] = {{1536000, 99, true},   {1536000, 100, true}, {1536000, 98, false},
                          {1536000, 101, false}, {1536000, 64, false}, {1536000, 65, false},
                          {1536001, 64, true},   {1536001, 65, true},  {1536001, 99, true},
                          {1536001, 100, true},  {1536001, 63, false}, {1536001, 98, false},
                          {1536001, 66, false}};
    for (const Case& k : cases) {
        std::vector<uint32_t> words(512, 0);
        words[487] = 0x5A5A5A5Au;
        words[488] = (uint32_t(k.size) << 22) | (0xAu << 18); // size, then a layout of 10
        words.push_back(0x5A5A5A5Au);                         // guard
        CFrameBuffer r;
        r.SetFrameWords(words.data(), 512);
        int found = -1;
        const int size = r.SearchXChSync(0x5A5A5A5Au, 2048, k.bitRate, found);
        EXPECT_EQ(found, k.found ? 1 : 0) << k.bitRate << " " << k.size;
        if (k.found) {
            const int distance = k.bitRate <= 1536000 ? 100 : (k.size < 90 ? 65 : 100);
            EXPECT_EQ(size, distance);
            EXPECT_EQ(r.ExtractBits(4), 0xAu); // the reader is after the size field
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

TEST(CoreXCh, HeaderOfTheExtensionChannels) {
    HeaderFields h = FivePointOneHeader(20, 17, 7);
    for (int c = 5; c < 7; ++c) {
        h.subs[c] = 12 + c;
        h.vqsub[c] = 9 + c;
        h.bhuff[c] = 2;
        h.sel[c][0] = 0;
        h.adj[c][0] = 3;
    }
    struct Case {
        int layout, count, subs6, cores, status;
    };
    const Case cases[] = {
        {2, 2, 18, 5, 0}, {1, 1, 18, 5, 0}, {2, 2, 31, 5, 5}, {2, 3, 18, 5, 5}, {2, 2, 18, 4, 5}};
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
        f.m_FrameBuffer.SetPosition(2, 10); // after the key and the size field
        f.m_Hdr.nHFLAG = 1;
        f.m_nNumPrmCh = k.cores;
        f.m_Hdr.nADJ[0][0] = 12345;
        EXPECT_EQ(f.UnpackXChHeader(0, KTL_STREAM_XCH), k.status) << k.layout << k.count << k.subs6;
        EXPECT_EQ(f.m_Hdr.nFirstCh, 0);
        EXPECT_EQ(f.m_nNumPrmCh, k.cores);
        EXPECT_EQ(f.m_nXChAMODE, k.layout);
        EXPECT_EQ(f.m_Hdr.nADJ[0][0], 12345); // the core's fields stay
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

TEST(CoreXCh, ESRemovalAndMatrices) {
    for (int layout : {1, 2}) {
        CFrame f;
        f.m_bXChPresent = true;
        f.m_Hdr.bES = true;
        f.m_Hdr.nLFF = 2;
        f.m_nXChAMODE = layout;
        f.m_nNumXChCh = layout;
        f.m_Sub.nSubframeSamples = 4;
        f.m_nPCMSamples = 4;
        for (int j = 0; j < 4; ++j) {
            f.m_PrmCh[3].m_nPCM[j] = 5000;
            f.m_PrmCh[4].m_nPCM[j] = -8388000;
            f.m_PrmCh[5].m_nPCM[j] = 1000;
            f.m_PrmCh[6].m_nPCM[j] = -2000;
        }
        f.DecodeES();
        const int64_t g5 = (1000LL * 5931520 + (1 << 22)) >> 23; // 707
        const int64_t g6 = (-2000LL * 5931520 + (1 << 22)) >> 23;
        EXPECT_EQ(g5, 707);
        EXPECT_EQ(f.m_PrmCh[3].m_nPCM[0], 4293);
        EXPECT_EQ(f.m_PrmCh[4].m_nPCM[1], layout == 1 ? -8388608 : -8388000 - g6);
        // Without extension channels in use (an unusable XCh) the surrounds stay.
        f.m_nNumXChCh = 0;
        f.DecodeES();
        EXPECT_EQ(f.m_PrmCh[3].m_nPCM[0], 4293);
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

TEST(CoreXCh, DriverReportsAMissingXChAndDropsItForAStereoDownMix) {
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

    // The XCh chunk 100 bytes before the end of the frame, its size field 99.
    HeaderFields x = h;
    for (int c = 5; c < 7; ++c) {
        x.subs[c] = 10;
        x.vqsub[c] = 8;
    }
    std::vector<uint8_t> xch = XChBytes(x, subs, 99, 2, 2); // silent extension channels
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

namespace {

// Decodes one frame whole; its status.
int DecodeWhole(CFrame& f, std::vector<uint32_t>& words, bool verify = false) {
    f.SetDecodeMode(DECMODE_STREAM_VERIFY, verify);
    f.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
    f.m_FrameBuffer.m_bInSync = true;
    return f.DecodeCoreFrame(0);
}

std::vector<uint8_t> XChTail(const ExtChFixture& x, int layout, int count) {
    std::vector<uint8_t> probe = XChBytes(x.core, x.subs, 0, layout, count);
    const int size = std::max<int>(int(probe.size()), 96);
    EXPECT_LE(size, 1024);
    std::vector<uint8_t> tail = XChBytes(x.core, x.subs, size - 1, layout, count);
    tail.resize(size_t(size), 0);
    return tail;
}

} // namespace

TEST(CoreXCh, ExtensionChannelsDecodeAsTheCoreDecodesTheSameFields) {
    // The XCh channel's output equals that of the same fields coded as the core's channel 4,
    // and the core's channels are what they are without the extension.
    for (int count : {1, 2}) {
        ExtChFixture x = MakeExtChFixture(count, 11u + unsigned(count));
        HeaderFields withXCh = x.core;
        withXCh.extAudio = 1;
        std::vector<uint32_t> a = BuildFrameEndingWith(withXCh, x.subs, XChTail(x, count, count));
        std::vector<uint32_t> plain = BuildFrame(x.core, x.subs);
        CFrame fa, fp;
        // Within 4096 bytes the search measures the plain distance to the frame's end.
        ASSERT_LE(a.size(), 1025u);
        ASSERT_EQ(DecodeWhole(fa, a), 0);
        ASSERT_EQ(DecodeWhole(fp, plain), 0);
        EXPECT_EQ(fa.m_nXChStatus, 0);
        ASSERT_EQ(fa.m_nOutputChannels, 5 + count);
        ASSERT_EQ(fp.m_nOutputChannels, 5);
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(fa.m_OutputPCM[c], fp.m_OutputPCM[c]) << "core channel " << c;
        EXPECT_EQ(fa.m_OutputPCM[5 + count], fp.m_OutputPCM[5]) << "LFE";
        for (int k = 0; k < count; ++k) {
            // The same fields as channel 4 of a plain 5.1 frame.
            HeaderFields h = x.core;
            std::vector<SubframeFields> subs = x.subs;
            CopyChannelHeader(h, 5 + k, 4);
            for (SubframeFields& s : subs)
                CopyChannelFields(s, 5 + k, 4);
            std::vector<uint32_t> b = BuildFrame(h, subs);
            CFrame fb;
            ASSERT_EQ(DecodeWhole(fb, b), 0);
            ASSERT_EQ(fb.m_nOutputSubframes, 2);
            EXPECT_EQ(fa.m_OutputPCM[5 + k], fb.m_OutputPCM[4]) << "XCh channel " << k;
            int64_t energy = 0;
            for (int32_t v : fa.m_OutputPCM[5 + k])
                energy += int64_t(v) * v / 256;
            EXPECT_GT(energy, 0);
        }
        // Labels: the core's five, the extension channels, the LFE last.
        const unsigned expected[2][3] = {{64, 32, 0}, {128, 256, 32}};
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(fa.m_nOutputChMask[c], 1u << c);
        for (int k = 0; k < count + 1; ++k)
            EXPECT_EQ(fa.m_nOutputChMask[5 + k], expected[count - 1][k]) << count << " " << k;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(fa.HandleStreamVerifyError(0));
        testing::internal::GetCapturedStdout();
    }
}

TEST(CoreXCh, ABadExtensionSubframeMutesOnlyItsChannels) {
    ExtChFixture x = MakeExtChFixture(1, 5);
    HeaderFields withXCh = x.core;
    withXCh.extAudio = 1;
    std::vector<SubframeFields> bad = x.subs;
    bad[1].dsync = 0xFFFE; // the XCh writer puts it after the second subframe's audio
    std::vector<uint8_t> tail = XChBytes(x.core, bad, 0, 1, 1);
    const int size = std::max<int>(int(tail.size()), 96);
    tail = XChBytes(x.core, bad, size - 1, 1, 1);
    tail.resize(size_t(size), 0);
    // The core's own DSYNC stays good: the core frame carries the good fields.
    std::vector<uint32_t> words = BuildFrameEndingWith(withXCh, x.subs, tail);
    std::vector<uint32_t> plain = BuildFrame(x.core, x.subs);
    CFrame f, p;
    testing::internal::CaptureStdout();
    const int status = DecodeWhole(f, words, true);
    const std::string quiet = testing::internal::GetCapturedStdout();
    EXPECT_EQ(quiet, ""); // no DSYNC message for the extension
    ASSERT_EQ(status, 0);
    ASSERT_EQ(DecodeWhole(p, plain), 0);
    EXPECT_EQ(f.m_nXChStatus, 5);
    ASSERT_EQ(f.m_nOutputChannels, 6);
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(f.m_OutputPCM[c], p.m_OutputPCM[c]);
    // The first subframe decoded; the second is silent.
    const size_t n = f.m_OutputPCM[5].size() / 2;
    bool first = false, second = false;
    for (size_t i = 0; i < n; ++i) {
        first = first || f.m_OutputPCM[5][i] != 0;
        second = second || f.m_OutputPCM[5][n + i] != 0;
    }
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(f.HandleStreamVerifyError(9));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error found in XCH extension for frame 9.\n");
}

TEST(CoreXCh, SubframeReaderRestoresTheCoreChannelsOnEveryExit) {
    // A core of four channels: nothing is read and the state is kept.
    CFrame f;
    std::vector<uint32_t> words(8, 0xFFFFFFFFu);
    f.m_FrameBuffer.SetFrameWords(words.data(), 7);
    f.m_FrameBuffer.SaveStreamPtrs(KTL_STREAM_XCH);
    f.m_FrameBuffer.SetPosition(3, 4);
    f.m_nNumPrmCh = 4;
    f.m_nXChChannels = 1;
    EXPECT_EQ(f.UnpackXChSubFrame(0, KTL_STREAM_XCH), 5);
    EXPECT_EQ(f.m_nNumPrmCh, 4);
    EXPECT_EQ(f.m_Hdr.nFirstCh, 0);
    EXPECT_EQ(f.m_FrameBuffer.BitsFromFrameStart(), 3 * 32 + 4);
}
