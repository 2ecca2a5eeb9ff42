// The auxiliary chunks of core frames made by the test writer: the AUX block's time code and
// dynamic down-mix codes through the frame driver (found from the frame's end, verified by
// CRC, applied only to their layout), and the Rev2 AUX chunk's ES scale and broadcast metadata,
// searched once per flush cycle; damaged chunks are passed over and nothing is read outside
// the frame.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/Frame.h"
#include "streamformat/SubStrmHdr.h"
#include "testsupport/CoreFrameFixtures.h"

using namespace coretest;

namespace {

HeaderFields FivePointOne() {
    HeaderFields h = FivePointOneHeader(20, 17, 7);
    h.auxf = 1;
    return h;
}

std::vector<SubframeFields> Subframes(const HeaderFields& h) {
    Lcg g{5};
    std::vector<SubframeFields> subs{RandomSubframe(h, g, 0, 6)};
    subs[0].lfeScale = 60;
    return subs;
}

// Twelve codes of a type-1 block over C L R Ls Rs LFE: alternately negative and positive.
std::vector<int> TwelveCodes() {
    std::vector<int> codes;
    for (int i = 0; i < 12; ++i)
        codes.push_back((i % 2 ? 0x100 : 0) | (229 - 3 * i));
    return codes;
}

struct Decoded {
    CFrame frame;
    std::vector<uint32_t> words;
    int Decode(std::vector<uint32_t> w, int number = 0) {
        words = std::move(w);
        frame.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
        frame.m_FrameBuffer.m_bInSync = true;
        return frame.DecodeCoreFrame(number);
    }
};

int32_t Gain(int code) {
    const int32_t g = code % 256 == 0 ? 0 : int32_t(CKTLSubStrmHdr::nDmixCoeffTable[code % 256 - 1]);
    return code & 0x100 ? g : -g;
}

} // namespace

TEST(CoreAux, TimeCodeAndCodesReadFromTheFrame) {
    const HeaderFields h = FivePointOne();
    AuxFields a;
    a.timeCode = true;
    a.high = 0xAB;
    a.low = 0x1234567;
    a.dmix = true;
    a.type = 1;
    a.codes = TwelveCodes();
    a.codes[0] = 0x100 | 241;
    a.codes[1] = 241;
    Decoded d;
    ASSERT_TRUE(d.frame.SetDownMixConfig({2, true, 2, 0.0f, false, false}));
    ASSERT_EQ(d.Decode(BuildFrameWithChunks(h, Subframes(h), {AuxChunk(a)})), 0);
    const CFrame& f = d.frame;
    EXPECT_TRUE(f.m_bAUXTimeCodePresent);
    EXPECT_EQ(f.m_nAUXTimeCode, (int64_t(0xAB) << 28) | 0x1234567);
    ASSERT_TRUE(f.m_bDynDmixPresent);
    EXPECT_EQ(f.m_nAUXDmixType, 1);
    ASSERT_EQ(f.m_nNumDmixCodes, 12);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(int(f.m_DmixCodes[size_t(i)]), a.codes[size_t(i)]) << i;
    // The stereo target is the type's layout: the codes are the matrix, unscaled.
    EXPECT_EQ(f.m_nDwnMixMtrx[0][0], 32768);
    EXPECT_EQ(f.m_nDwnMixMtrx[0][1], -32768);
    for (int r = 0; r < 2; ++r)
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(f.m_nDwnMixMtrx[r][i], Gain(a.codes[size_t(r * 6 + i)])) << r << "," << i;
    EXPECT_EQ(f.m_nDwnMixLimiterMode, 0);
    // The core read position was kept: the frame decoded cleanly and read its optional data.
    EXPECT_EQ(f.m_nAUXCT, 1);
    // A frame without AUX data keeps the codes of the last block.
    HeaderFields plain = h;
    plain.auxf = 0;
    ASSERT_EQ(d.Decode(BuildFrameWithChunks(plain, Subframes(plain), {}), 1), 0);
    EXPECT_TRUE(d.frame.m_bDynDmixPresent);
    EXPECT_EQ(d.frame.m_nDwnMixMtrx[0][0], 32768);
}

TEST(CoreAux, CodesApplyOnlyToTheirLayoutAndABadCodeLeavesTheTable) {
    const HeaderFields h = FivePointOne();
    AuxFields a;
    a.dmix = true;
    a.type = 1;
    a.codes = TwelveCodes();
    Decoded mono;
    ASSERT_TRUE(mono.frame.SetDownMixConfig({0, true, 2, 0.0f, false, false}));
    ASSERT_EQ(mono.Decode(BuildFrameWithChunks(h, Subframes(h), {AuxChunk(a)})), 0);
    EXPECT_TRUE(mono.frame.m_bDynDmixPresent);
    EXPECT_EQ(mono.frame.m_nDwnMixMtrx[0][0], (32768 * 23193 + 0x4000) >> 15);
    EXPECT_EQ(mono.frame.m_nDwnMixLimiterMode, 1);

    a.codes[4] = 0x1F3;
    Decoded bad;
    ASSERT_TRUE(bad.frame.SetDownMixConfig({2, true, 2, 0.0f, false, false}));
    ASSERT_EQ(bad.Decode(BuildFrameWithChunks(h, Subframes(h), {AuxChunk(a)})), 0);
    EXPECT_FALSE(bad.frame.m_bDynDmixPresent);
    EXPECT_EQ(bad.frame.m_nDwnMixMtrx[0][0], 16416);
    EXPECT_EQ(bad.frame.m_nDwnMixMtrx[0][1], 23193);
}

TEST(CoreAux, CodeCounts) {
    struct Case {
        int amode, lff, type, codes, outputs;
    };
    const Case cases[] = {{9, 2, 1, 12, 2}, {9, 1, 0, 6, 1},  {9, 0, 5, 20, 4},
                          {2, 0, 3, 6, 3},  {0, 0, 6, 4, 4},  {9, 2, 7, 0, 0},
                          {12, 2, 1, 2, 2}, {16, 2, 1, 0, 2}, {63, 0, 6, 0, 4}};
    for (const Case& k : cases) {
        CFrame f;
        f.m_Hdr.nAMODE = k.amode;
        f.m_Hdr.nLFF = k.lff;
        f.m_nAUXDmixType = k.type;
        EXPECT_EQ(f.DeriveNumDwnMixCodeCoeffs(), k.codes) << k.amode << " " << k.type;
        EXPECT_EQ(f.m_nNumDmixOutCh, k.outputs);
    }
}

TEST(CoreAux, FlagsZeroTakeTwoBitsAndABadCRCIsPassedOver) {
    const HeaderFields h = FivePointOne();
    // The CRC covers exactly the bytes the flags occupy: with both flags 0 that is one byte.
    const std::vector<uint8_t> empty = AuxChunk(AuxFields{});
    ASSERT_EQ(empty.size(), 4u + 1u + 2u);
    Decoded d;
    ASSERT_EQ(d.Decode(BuildFrameWithChunks(h, Subframes(h), {empty})), 0);
    EXPECT_GE(d.frame.m_FrameBuffer.m_nAUXSyncWord, 1);
    EXPECT_FALSE(d.frame.m_bAUXTimeCodePresent);
    EXPECT_FALSE(d.frame.m_bDynDmixPresent);

    // A valid chunk, then a later one with a damaged CRC: the search from the end finds the later
    // sync first, rejects it and takes the earlier chunk.
    AuxFields good;
    good.timeCode = true;
    good.high = 0x12;
    good.low = 0x0ABCDEF;
    AuxFields later = good;
    later.high = 0x34;
    std::vector<uint8_t> damaged = AuxChunk(later);
    damaged.back() ^= 0x01;
    Decoded e;
    ASSERT_EQ(e.Decode(BuildFrameWithChunks(h, Subframes(h), {AuxChunk(good), damaged})), 0);
    EXPECT_TRUE(e.frame.m_bAUXTimeCodePresent);
    EXPECT_EQ(e.frame.m_nAUXTimeCode, (int64_t(0x12) << 28) | 0x0ABCDEF);

    // Only the damaged one: no AUX block, the frame decodes all the same.
    Decoded n;
    ASSERT_EQ(n.Decode(BuildFrameWithChunks(h, Subframes(h), {damaged})), 0);
    EXPECT_EQ(n.frame.m_FrameBuffer.m_nAUXSyncWord, -1);
    EXPECT_FALSE(n.frame.m_bAUXTimeCodePresent);
}

TEST(CoreAux, ChunksAtTheFrameEndAreNotReadPastIt) {
    // Words of a frame whose last word is an AUX sync, and one whose Rev2 size reaches past the
    // frame: neither verifies, the guard word after the frame is never read.
    std::vector<uint32_t> words(40, 0);
    words[39] = 0x9A1105A0u;
    words[30] = 0x7004C070u;
    words[31] = 0xFE000000u;      // size 127
    words.push_back(0x9A1105A0u); // guard, outside the frame
    CFrame f;
    f.m_Hdr.nAUXF = 1;
    f.m_Hdr.nFrameBytes = 160;
    f.m_FrameBuffer.SetFrameWords(words.data(), 40);
    EXPECT_FALSE(f.PeekAUXInfo(nullptr));
    EXPECT_FALSE(f.PeekRev2AUXInfo(nullptr));
    // A frame size past the valid words searches the valid words only.
    f.m_Hdr.nFrameBytes = 4000;
    EXPECT_FALSE(f.PeekAUXInfo(nullptr));
    EXPECT_FALSE(f.m_FrameBuffer.ReadPastFrame());
}

namespace {

// A frame of words holding a zero word and then the chunk (word 0 is never searched).
struct ChunkFrame {
    std::vector<uint32_t> words;
    CFrame frame;
    explicit ChunkFrame(const std::vector<uint8_t>& chunk) {
        BitWriter w;
        w.Put(0, 32);
        PutWordAligned(w, chunk);
        while (w.Bits() % 32 != 0)
            w.Put(0, 1);
        words = w.Words();
        const int n = int(words.size());
        words.push_back(0xA5A5A5A5u);
        frame.m_Hdr.nFrameBytes = 4 * n;
        frame.m_Hdr.nNumSubframes = 1;
        frame.m_Sub.nSubSubframes = 1;
        frame.m_FrameBuffer.SetFrameWords(words.data(), n);
    }
};

} // namespace

TEST(CoreRev2Aux, ESScaleOncePerFlushCycle) {
    Rev2Fields r;
    r.es = true;
    r.code = 200;
    ChunkFrame c(Rev2Chunk(r));
    CFrame& f = c.frame;
    unsigned scale = 0;
    // The peek leaves the reader and the saved core position where they were.
    f.m_FrameBuffer.SetPosition(1, 5);
    f.m_FrameBuffer.SaveStreamPtrs(KTL_STREAM_CORE);
    f.m_FrameBuffer.SetPosition(2, 3);
    ASSERT_TRUE(f.PeekRev2AUXInfo(nullptr));
    EXPECT_EQ(f.m_FrameBuffer.BitsFromFrameStart(), 67);
    f.m_FrameBuffer.LoadStreamPtrs(KTL_STREAM_CORE);
    EXPECT_EQ(f.m_FrameBuffer.BitsFromFrameStart(), 37);
    f.flush();
    ASSERT_TRUE(f.GetESPrimaryScaleFromRev2AUX(scale));
    EXPECT_EQ(scale, CKTLSubStrmHdr::nDmixCoeffTable[200]);
    // Searched once: damaging the chunk changes nothing until the next flush.
    c.words[1] = 0;
    EXPECT_TRUE(f.PeekRev2AUXInfo(nullptr));
    ASSERT_TRUE(f.GetESPrimaryScaleFromRev2AUX(scale));
    EXPECT_EQ(scale, CKTLSubStrmHdr::nDmixCoeffTable[200]);
    f.flush();
    EXPECT_FALSE(f.PeekRev2AUXInfo(nullptr));
    EXPECT_TRUE(f.PeekRev2AUXInfo(nullptr)); // peeked already in this cycle
    EXPECT_FALSE(f.GetESPrimaryScaleFromRev2AUX(scale));
    EXPECT_EQ(f.m_nESPrimaryScale, 32768);

    // Decode-mode bits 0x20 and 0x10000 suppress the scale.
    for (unsigned bit : {0x20u, 0x10000u}) {
        ChunkFrame m(Rev2Chunk(r));
        m.frame.SetDecodeMode(bit, true);
        EXPECT_FALSE(m.frame.GetESPrimaryScaleFromRev2AUX(scale)) << bit;
    }
}

TEST(CoreRev2Aux, OutOfRangeCodesAndSizeOne) {
    for (int code : {39, 241}) {
        Rev2Fields r;
        r.es = true;
        r.code = code;
        ChunkFrame c(Rev2Chunk(r));
        c.frame.m_nESPrimaryScale = 12345;
        c.frame.m_FrameBuffer.m_nRev2AUXSyncWord = 1;
        EXPECT_TRUE(c.frame.UnpackRev2AUX()) << code;
        EXPECT_FALSE(c.frame.m_bESMetaDataFlag);
        EXPECT_EQ(c.frame.m_nESPrimaryScale, 12345);
    }
    Rev2Fields one;
    one.es = true;
    one.code = 100;
    one.sizeField = 1;
    ChunkFrame c(Rev2Chunk(one));
    c.frame.m_FrameBuffer.m_nRev2AUXSyncWord = 1;
    EXPECT_FALSE(c.frame.UnpackRev2AUX());
    EXPECT_FALSE(c.frame.m_bESMetaDataFlag);
}

TEST(CoreRev2Aux, BroadcastCodesBeyondFourByFourAreReadNotStored) {
    Rev2Fields r;
    r.es = true;
    r.code = 216;
    r.bcast = r.drc = r.dialnorm = true;
    for (int i = 0; i < 25; ++i)
        r.drcCodes.push_back(10 + i);
    r.dialnormCode = 27;
    ChunkFrame c(Rev2Chunk(r));
    CFrame& f = c.frame;
    f.m_Hdr.nNumSubframes = 5;
    f.m_Sub.nSubSubframes = 5;
    f.m_bBCastMetadataEnabled = true;
    ASSERT_TRUE(f.PeekRev2AUXInfo(nullptr));
    EXPECT_TRUE(f.m_bBCastMetadataPresent);
    EXPECT_TRUE(f.m_bDRCMetadataPresent);
    for (int sf = 0; sf < 4; ++sf)
        for (int ss = 0; ss < 4; ++ss)
            EXPECT_EQ(f.m_nDRCCodes[sf][ss], 10 + 5 * sf + ss);
    EXPECT_TRUE(f.m_bDialNormMetadata);
    EXPECT_EQ(f.m_nDynDialNorm, 27);

    f.m_Hdr.nNumSubframes = 1;
    f.m_Sub.nSubSubframes = 2;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(f.DumpBCastRev2AUX());
    const std::string err = testing::internal::GetCapturedStderr();
    char scale[128];
    snprintf(scale, sizeof scale, "ES Downmix Prm Scale=%d (nuPrmScaleCoeff=%fdB)\n", 23170,
             20.0 * std::log10(23170.0 / 32768.0));
    char db[2][64];
    snprintf(db[0], sizeof db[0], "SubSubFramedB=%g\n", ktl_dynrng_to_db(10));
    snprintf(db[1], sizeof db[1], "SubSubFramedB=%g\n", ktl_dynrng_to_db(11));
    const std::string want = std::string("\nStart Rev2AUX\n\tm_bESMetaDataFlag = true\n") + scale +
                             "\nEnd Rev2AUX\n\nStart BCast Rev2AUX\n\tm_bBCastMetadataPresent = true\n"
                             "\tm_bDRCMetadataPresent = true\n\tm_bDialNormMetadata = true\n" +
                             db[0] + db[1] + "\tm_nDynDialNorm = 27\nEnd BCast Rev2AUX\n\n";
    EXPECT_EQ(err, want);
    // Without broadcast decoding nothing of it is read.
    ChunkFrame plain(Rev2Chunk(r));
    ASSERT_TRUE(plain.frame.PeekRev2AUXInfo(nullptr));
    EXPECT_FALSE(plain.frame.m_bBCastMetadataPresent);
    EXPECT_FALSE(plain.frame.DumpBCastRev2AUX());
}

TEST(CoreRev2Aux, DynamicRangeCodesInDecibels) {
    EXPECT_DOUBLE_EQ(ktl_dynrng_to_db(0), 20.0 * std::log10(0.5) + 6.02);
    EXPECT_DOUBLE_EQ(ktl_dynrng_to_db(0x3F), 20.0 * std::log10(0.5 + 31.0 / 64.0) + 2 * 6.02);
    EXPECT_DOUBLE_EQ(ktl_dynrng_to_db(0x90), 20.0 * std::log10(0.75) + 5 * 6.02);
}
