// Container writer: sizes, bytes of the fixed chunks, entry widths, header and appendix checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "streamformat/KTLHDFile.h"
#include "testsupport/ktlhd_test_util.h"
#include "streamformat/SfReport.h"
#include "testsupport/report_capture.h"

using ktlhdtest::Bytes;

namespace {

// Core + CBR extension substream + one presentation without optional fields.
void FillBasicModel(CKTLHDFile& f) {
    // Setting these flags is what brings the two substream chunks into the header. Together they
    // give the flag value 0x18 seen in the written bytes.
    f.SetHDHeaderMode(CKTLHDMetaHdr::kCoreSubStream, true);
    f.SetHDHeaderMode(CKTLHDMetaHdr::kExtSubStream, true);
    f.SetNumAudioPresentations(1);
    f.GetMetaHdr()->nTCClockCode = 2;
    f.SetCoreSSMaxSampleRate(48000);
    f.SetCoreSSBitRate(1509);
    f.SetCoreSSChMask(0x0F);
    f.SetCoreSSFramePayload(2012);
    f.SetExtSSAvgBitRate(2000);
    f.SetExtSSFramePayload(4000);
}

// Sizing has to come before writing, because the prepared size both allocates the buffer and is
// what the writer checks itself against. The ok result also demands that the written count equals
// that size.
Bytes WriteAppendixChunk(CKTLHDFile& f, unsigned index, bool* ok = nullptr) {
    Bytes b(f.PrepAppendixByType(index));
    unsigned written = 0;
    const bool good = f.WriteAppendixToBuffer(index, b.data(), written);
    if (ok) *ok = good && written == b.size();
    return b;
}

// Each chunk starts with an 8-byte id followed by an 8-byte big-endian length, so the length is
// read from 8 bytes past the chunk start.
uint64_t SizeField(const Bytes& b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i)
        v = (v << 8) | b.at(at + 8 + i);
    return v;
}

} // namespace

// The total is the sum of the chunks: 32 for KTLHDHDR, 28 for the core, 24 for the extension, 40
// for the presentation and 16 for the STRMDATA head, which makes 140. The stream itself is not
// counted.
TEST(KtlhdWriter, HeaderOfCoreExtAndOnePresentationIs140Bytes) {
    CKTLHDFile f;
    FillBasicModel(f);
    f.GetStreamChunk()->nStreamSize = 1000;
    ASSERT_EQ(f.PrepHeader(), 140u);
    EXPECT_EQ(f.GetMetaHdr()->m_chunkSize, 32u);
    EXPECT_EQ(f.GetCoreSSHdr()->m_chunkSize, 28u);
    EXPECT_EQ(f.GetExtSSHdr()->m_chunkSize, 24u);
    EXPECT_EQ(f.GetAudioPresHdr(0)->m_chunkSize, 40u);

    // The buffer starts as 0xEE so that fill bytes the writer left untouched would differ from the
    // zeros expected below.
    Bytes b(140, 0xEE);
    unsigned written = 0;
    ASSERT_TRUE(f.WriteHeaderToBuffer(b.data(), written));
    EXPECT_EQ(written, 140u);
    // Hand-worked KTLHDHDR: version 0; clock code 2 in bits 39-38 of the 5-byte field; rate 0;
    // flags 0x18 (core, extension); one presentation; 3 fill bytes.
    const Bytes hdr = {'K', 'T', 'L', 'H', 'D',  'H', 'D', 'R', 0, 0, 0,    0,    0, 0, 0, 16,
                       0,   0,   0,   0,   0x80, 0,   0,   0,   0, 0, 0x00, 0x18, 1, 0, 0, 0};
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 32), hdr);
    // CORESSMD: 48000 (3 bytes), 1509, 0x000F, 2012, one fill byte.
    const Bytes core = {'C', 'O', 'R',  'E',  'S',  'S',  'M',  'D',  0,    0,    0,    0,    0,    0,
                        0,   12,  0x00, 0xBB, 0x80, 0x05, 0xE5, 0x00, 0x0F, 0x00, 0x00, 0x07, 0xDC, 0};
    EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 60), core);
    // EXTSS_MD without VBR: 7 payload bytes and one fill byte, size 8.
    const Bytes ext = {'E', 'X', 'T', 'S', 'S',  '_',  'M',  'D',  0,    0,    0,    0,
                       0,   0,   0,   8,   0x00, 0x07, 0xD0, 0x00, 0x00, 0x0F, 0xA0, 0};
    EXPECT_EQ(Bytes(b.begin() + 60, b.begin() + 84), ext);
    EXPECT_EQ(std::string(b.begin() + 84, b.begin() + 92), "AUPR-HDR");
    // A length field leaves out the 16 bytes of id and length, so the 40-byte presentation chunk
    // reports 24.
    EXPECT_EQ(SizeField(b, 84), 24u);
    // Ends with the STRMDATA head: id and the stream length.
    EXPECT_EQ(std::string(b.begin() + 124, b.begin() + 132), "STRMDATA");
    EXPECT_EQ(SizeField(b, 124), 1000u);
}

// A stream of 1001 bytes needs 3 more to reach a multiple of four, and sizing counts them: 140 + 3
// = 143. The header writer puts out only 140 bytes, so its closing size check fails and reports
// the mismatch.
TEST(KtlhdWriter, StreamNotMultipleOfFourFailsHeaderCheck) {
    CKTLHDFile f;
    FillBasicModel(f);
    f.GetStreamChunk()->nStreamSize = 1001;
    const unsigned size = f.PrepHeader();
    EXPECT_EQ(size, 143u);
    Bytes b(size);
    unsigned written = 0;
    // The capture has to be in place before the write, since the message is reported during that
    // call.
    testsupport::ReportCapture reports(g_sfReport);
    const bool ok = f.WriteHeaderToBuffer(b.data(), written);
    const std::string out = reports.out;
    EXPECT_FALSE(ok);
    EXPECT_EQ(written, 140u);
    EXPECT_EQ(out, "Error: Mis-match in meta data header.\n");
}

// With VBR the payload is two 3-byte rates and a 2-byte buffer size, 8 bytes in all. Without it
// the payload is one 3-byte rate and a 4-byte frame payload, 7 bytes and one fill byte. Both come
// to 24 with the chunk head, so only the bytes tell them apart.
TEST(KtlhdWriter, ExtSubStreamLayoutFollowsVbrFlag) {
    for (bool vbr : {false, true}) {
        CKTLHDFile f;
        f.SetHDHeaderMode(CKTLHDMetaHdr::kExtSubStream, true);
        f.SetHDHeaderMode(CKTLHDMetaHdr::kVBR, vbr);
        f.SetExtSSAvgBitRate(0x010203);
        f.SetExtSSPBR(0x040506);
        f.SetExtSSPBRBufSize(128);
        f.SetExtSSFramePayload(0x0708090A);
        EXPECT_EQ(f.GetExtSSHdr()->CalSize(true, true), 24u);
        EXPECT_EQ(f.GetExtSSHdr()->m_fill, vbr ? 0u : 1u);
        // The header flag is mirrored in the file's mode bits.
        EXPECT_EQ(f.GetMode(KTLHD_MODE_VBR), vbr);
        f.GetStreamChunk()->nStreamSize = 0;
        Bytes b(f.PrepHeader());
        unsigned written = 0;
        ASSERT_TRUE(f.WriteHeaderToBuffer(b.data(), written));
        // No core chunk is enabled, so the extension chunk follows directly after the 32-byte
        // KTLHDHDR. Skipping its 16-byte head leaves the 8 payload bytes.
        const Bytes payload(b.begin() + 32 + 16, b.begin() + 32 + 24);
        if (vbr)
            EXPECT_EQ(payload, (Bytes{1, 2, 3, 4, 5, 6, 0, 128}));
        else
            EXPECT_EQ(payload, (Bytes{1, 2, 3, 7, 8, 9, 10, 0}));
    }
}

// Lengths are for the whole chunk, rounded up to a multiple of four, so added fields show only as
// steps from 40 to 44 to 48. A single bit such as 0x1 or 0x4 does not change the length.
TEST(KtlhdWriter, PresentationSizesFollowMask) {
    struct Case {
        unsigned mask;
        uint64_t length;
    } cases[] = {{0, 40}, {0x4, 40}, {0x1 | 0x2, 44}, {0x1 | 0x2 | 0x4, 48}, {0x1, 40}, {0x8, 40}};
    for (const auto& c : cases) {
        CKTLHDAudioPresMetaHdr p;
        p.nMetaDataMask = static_cast<uint16_t>(c.mask);
        EXPECT_EQ(p.CalSize(true, true), c.length) << "mask " << c.mask;
    }
    CKTLHDAudioPresMetaHdr p;
    // A refused bit must leave the mask untouched, which the final check for zero confirms.
    EXPECT_FALSE(p.SetMetaDataMask(0x10, true));
    EXPECT_FALSE(p.GetMetaDataMask(0x3));
    EXPECT_EQ(p.nMetaDataMask, 0u);
}

// The text is 75 characters plus its terminating NUL, 76 bytes. That is already a multiple of
// four, so no fill follows, and the 16-byte head brings it to 92.
TEST(KtlhdWriter, BuildVersionChunkIsExactly92Bytes) {
    CKTLHDFile f;
    f.SetMode(KTLHD_MODE_BUILDVER, true);
    bool ok = false;
    const Bytes b = WriteAppendixChunk(f, KTLHD_CHUNK_BUILDVER, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(b.size(), 92u);
    Bytes expected = {'B', 'U', 'I', 'L', 'D', 'V', 'E', 'R', 0, 0, 0, 0, 0, 0, 0, 76};
    const char text[] = "BUILD DATE = Oct 14 2010\nBUILD TIME = 00:34:09\nVERSION = 325\nREVISION = 49\n";
    expected.insert(expected.end(), text, text + sizeof text); // with its NUL
    EXPECT_EQ(b, expected);
}

TEST(KtlhdWriter, FixedChunkLengths) {
    CKTLHDFile f;
    f.SetMode(KTLHD_MODE_TIMECODE, true);
    // In drop-frame counting the labels ;00 and ;01 are skipped at the start of minute 1, so
    // 00:01:00;02 is the frame right after 00:00:59;29, number 1800 from zero.
    f.GetTimeCodeHdr()->SetTimeCode(48000, "29.97 DROP", "00:01:00;02", "00:00:00;00");
    bool ok = false;
    const Bytes b = WriteAppendixChunk(f, KTLHD_CHUNK_TIMECODE, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(b.size(), 48u);
    EXPECT_EQ(SizeField(b, 0), 32u);
    // Clock 48000, rate code 4, start = 1800 frames at 29.97 and 48000 Hz.
    EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 21), (Bytes{0, 0, 0xBB, 0x80, 4}));
    // The start is an 8-byte big-endian sample count that follows the 4-byte clock and the 1-byte
    // rate code.
    uint64_t start = 0;
    for (int i = 0; i < 8; ++i)
        start = (start << 8) | b[21 + i];
    EXPECT_EQ(start, 2882880u); // 1800 * 1001 * 48000 / 30000
    // The payload is 29 bytes, from 16 up to 45, so three zero bytes round it up to 32.
    EXPECT_EQ(Bytes(b.begin() + 45, b.end()), (Bytes{0, 0, 0}));
}

// SetTimeCode and the sizing call both accept the unknown rate "31". The exception, a plain const
// char*, comes only from the write, so callers have to be ready for it there.
TEST(KtlhdWriter, UnknownTimecodeRateThrowsFromWriter) {
    CKTLHDFile f;
    f.SetMode(KTLHD_MODE_TIMECODE, true);
    f.GetTimeCodeHdr()->SetTimeCode(48000, "31", "00:00:00:00", "00:00:00:00");
    Bytes b(f.PrepAppendixByType(KTLHD_CHUNK_TIMECODE));
    unsigned written = 0;
    EXPECT_THROW(f.WriteAppendixToBuffer(KTLHD_CHUNK_TIMECODE, b.data(), written), const char*);
}

// One width serves all entries and is the smallest number of bytes that holds the last offset: 255
// needs one, 256 needs two. The first entry, 0, is written at the same width.
TEST(KtlhdWriter, NavigationEntryWidthFollowsLastOffset) {
    struct Case {
        uint64_t last;
        unsigned width;
    } cases[] = {{0, 1},
                 {255, 1},
                 {256, 2},
                 {65535, 2},
                 {65536, 3},
                 {0xFFFFFFFFull, 4},
                 {0x100000000ull, 5},
                 {0xFFFFFFFFFFFFFFFFull, 8}};
    for (const auto& c : cases) {
        CKTLHDFile f;
        f.SetMode(KTLHD_MODE_NAVI, true);
        // Interval 1 makes both frames entries. With a larger interval frame 2 would not be
        // stored.
        f.GetNavTable()->nFrameInterval = 1;
        f.AddSeekData(1, 0);
        f.AddSeekData(2, c.last);
        bool ok = false;
        const Bytes b = WriteAppendixChunk(f, KTLHD_CHUNK_NAVI, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(b.at(22), c.width) << c.last;
        // The fixed part before the entries is 7 bytes, its last byte being the width at position
        // 22. Width 3 gives 7 + 6 = 13 payload bytes and 3 fill bytes, 32 in all with the head.
        const uint64_t payload = 7 + 2 * c.width;
        EXPECT_EQ(b.size(), 16 + payload + (4 - payload % 4) % 4);
        uint64_t last = 0;
        // The entries start at 23, so the second one lies one width further on.
        for (unsigned i = 0; i < c.width; ++i)
            last = (last << 8) | b.at(23 + c.width + i);
        EXPECT_EQ(last, c.last);
    }
    // Without entries there is no last offset to measure, and the width falls back to one byte.
    CKTLHDFile empty;
    empty.SetMode(KTLHD_MODE_NAVI, true);
    EXPECT_EQ(empty.PrepAppendixByType(KTLHD_CHUNK_NAVI), 24u); // 7 bytes + 1 fill
    EXPECT_EQ(empty.GetNavTable()->nBytesPerEntry, 1u);
}

// The payload is a 4-byte count, a 1-byte width and the entries: 5 + 2 * 2 = 9, filled up to 12.
// The value 0x1234 sets the width to two, so 3 is written as 00 03.
TEST(KtlhdWriter, BranchTableBytes) {
    CKTLHDFile f;
    f.SetMode(KTLHD_MODE_BRANCHPT, true);
    // Room for one entry only, so the second AddBranchData also has to grow the table.
    f.InitBranchTableSize(1, 0);
    f.AddBranchData(3);
    f.AddBranchData(0x1234);
    bool ok = false;
    const Bytes b = WriteAppendixChunk(f, KTLHD_CHUNK_BRANCHPT, &ok);
    ASSERT_TRUE(ok);
    const Bytes expected = {'B', 'R', 'A', 'N', 'C', 'H', 'P', 'T',  0,    0,    0,    0, 0, 0,
                            0,   12,  0,   0,   0,   2,   2,   0x00, 0x03, 0x12, 0x34, 0, 0, 0};
    EXPECT_EQ(b, expected);
}

// Names are stored at the width of the longest one, so "A" gets two zero bytes to match "BCD".
// Payload: 4 + 1 + 6 for the names, 4 bytes of widths and entry count, 3 for the single entry,
// then 2 fill bytes to reach 20.
TEST(KtlhdWriter, AssetTableHandWorkedBytes) {
    CKTLHDFile f;
    f.SetMode(KTLHD_MODE_ASSET_MD, true);
    CKTLHDAssetTable* a = f.GetAssetTable();
    a->AddAssetName("A");
    a->AddAssetName("BCD");
    ASSERT_TRUE(a->AddFrameOffsetEntry(0, 0));
    ASSERT_TRUE(a->AddFrameOffsetEntry(0, 1));
    bool ok = false;
    const Bytes b = WriteAppendixChunk(f, KTLHD_CHUNK_ASSET_MD, &ok);
    ASSERT_TRUE(ok);
    // These widths are worked out while the chunk is sized, so they can only be checked after the
    // helper has run. Two names need one bit per index, and two indices of one bit fit in one list
    // byte.
    EXPECT_EQ(a->nNameWidth, 3u);
    EXPECT_EQ(a->nActiveIndexBits, 1u);
    EXPECT_EQ(a->nActiveListBytes, 1u);
    EXPECT_EQ(a->nFrmOffsetBytes, 1u);
    const Bytes expected = {'A', 'S', 'S',  'E', 'T', '_', 'M', 'D', 0,   0,   0,   0, 0, 0, 0, 20,
                            0,   0,   0,    2,   3,   'A', 0,   0,   'B', 'C', 'D', 1, 1, 1, 1, // F, B, L, E
                            0,   2,   0x40, // offset 0, two assets, indices 0 and 1
                            0,   0};        // fill
    EXPECT_EQ(b, expected);
}

// The text is stored without a terminating NUL, unlike the build version chunk. A NUL would make
// it 9 bytes and bring in fill.
TEST(KtlhdWriter, FileInfoOfEightCharactersHasNoFill) {
    CKTLHDFile f;
    f.SetMode(KTLHD_MODE_FILEINFO, true);
    f.GetFileInfoHdr()->SetFileInfo("ABCDEFGH");
    bool ok = false;
    const Bytes b = WriteAppendixChunk(f, KTLHD_CHUNK_FILEINFO, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(b.size(), 24u);
    EXPECT_EQ(SizeField(b, 0), 8u);
    EXPECT_EQ(std::string(b.begin() + 16, b.end()), "ABCDEFGH");
}

TEST(KtlhdWriter, AppendixWithoutChunksAndIgnoredIndices) {
    CKTLHDFile f;
    EXPECT_EQ(f.PrepAppendix(), 0u);
    unsigned char buf[4] = {9, 9, 9, 9};
    // The preset 7 shows that the count is set to 0 even when there is nothing to write.
    unsigned written = 7;
    EXPECT_TRUE(f.WriteAppendixToBuffer(buf, written));
    EXPECT_EQ(written, 0u);
    // ALDERSUM and header indices write nothing.
    for (unsigned index : {0u, 3u, 7u, 9u, 15u}) {
        // One real chunk is enabled so that an ignored index which fell through to the whole
        // appendix would write something.
        f.SetMode(KTLHD_MODE_BUILDVER, true);
        EXPECT_EQ(f.PrepAppendixByType(index), 0u);
        EXPECT_TRUE(f.WriteAppendixToBuffer(index, buf, written));
        EXPECT_EQ(written, 0u);
    }
    EXPECT_EQ(buf[0], 9);
}

// The whole appendix is the enabled chunks in ascending index order with nothing between them.
// Code that writes chunks singly has to keep this order to get the same bytes.
TEST(KtlhdWriter, WholeAppendixMatchesChunkByChunk) {
    CKTLHDFile f;
    ktlhdtest::FillFullModel(f);
    Bytes whole(f.PrepAppendix());
    unsigned written = 0;
    ASSERT_TRUE(f.WriteAppendixToBuffer(whole.data(), written));
    EXPECT_EQ(written, whole.size());
    Bytes oneByOne;
    for (unsigned index : {5u, 8u, 10u, 11u, 12u, 13u, 14u}) {
        bool ok = false;
        const Bytes b = WriteAppendixChunk(f, index, &ok);
        EXPECT_TRUE(ok) << index;
        oneByOne.insert(oneByOne.end(), b.begin(), b.end());
    }
    EXPECT_EQ(oneByOne, whole);
}

// The writer is bounded by the size from the last sizing call, not by the model's present size.
// Text that grew afterwards is held back and reported as a mismatch, so any change to the model
// calls for sizing again.
TEST(KtlhdWriter, TooSmallBufferIsNeverOverrun) {
    CKTLHDFile f;
    ktlhdtest::FillFullModel(f);
    const unsigned size = f.PrepAppendixByType(KTLHD_CHUNK_FILEINFO);
    // A model changed after sizing: the buffer holds the old size only.
    f.GetFileInfoHdr()->SetFileInfo(std::string(100, 'x'));
    // The eight bytes past the prepared size are guards. They must still hold 0x55 after the
    // failed write.
    Bytes b(size + 8, 0x55);
    unsigned written = 0;
    testsupport::ReportCapture reports(g_sfReport);
    EXPECT_FALSE(f.WriteAppendixToBuffer(KTLHD_CHUNK_FILEINFO, b.data(), written));
    EXPECT_EQ(reports.out, "Error: Mis-match in meta data appendix.\n");
    for (size_t i = size; i < b.size(); ++i)
        EXPECT_EQ(b[i], 0x55);
}

TEST(KtlhdWriter, TypedWritersRefuseWideFields) {
    CKTLHDFile g;
    g.SetMode(KTLHD_MODE_FILEINFO, true);
    g.GetFileInfoHdr()->SetFileInfo(std::string(16, 'a'));
    // The extra 8 bytes are unknown to the writer: its limit is the prepared 32, 16 of head and 16
    // of text, although the vector is larger.
    Bytes c(g.PrepAppendix() + 8, 0x55);
    unsigned written = 0;
    ASSERT_TRUE(g.WriteAppendixToBuffer(c.data(), written));
    EXPECT_EQ(written, 32u);
    // Widths above the type's size write nothing.
    EXPECT_EQ(g.WriteBuffer(uint64_t{1}, 9), 0u);
    EXPECT_EQ(g.WriteBuffer(uint32_t{1}, 5), 0u);
    EXPECT_EQ(g.WriteBuffer(uint16_t{1}, 3), 0u);
    EXPECT_EQ(g.WriteBuffer(uint8_t{1}, 2), 0u);
    // The buffer is full at its prepared size: nothing more goes in.
    EXPECT_EQ(g.WriteBuffer(uint8_t{1}, 1), 0u);
    for (size_t i = 32; i < c.size(); ++i)
        EXPECT_EQ(c[i], 0x55);
    EXPECT_FALSE(g.WriteFile(uint8_t{1}, 1)); // no write stream
}

// Each chunk's WriteFile goes to the stream set on the file object and must give the same bytes as
// the buffer writer. It uses the widths and fill from the PrepAppendix call above, so sizing comes
// first here too.
TEST(KtlhdWriter, StreamWritersProduceBufferBytes) {
    CKTLHDFile f;
    ktlhdtest::FillFullModel(f);
    Bytes whole(f.PrepAppendix());
    unsigned written = 0;
    ASSERT_TRUE(f.WriteAppendixToBuffer(whole.data(), written));
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    f.SetWriteFile(out);
    // These calls follow the order of the chunks in the appendix. Any other order would give the
    // same length but different bytes.
    EXPECT_TRUE(f.GetNavTable()->WriteFile());
    EXPECT_TRUE(f.GetTimeCodeHdr()->WriteFile());
    EXPECT_TRUE(f.GetBuildVerHdr()->WriteFile());
    EXPECT_TRUE(f.GetFileInfoHdr()->WriteFile());
    EXPECT_TRUE(f.GetBlackoutHdr()->WriteFile());
    EXPECT_TRUE(f.GetBranchTable()->WriteFile());
    EXPECT_TRUE(f.GetAssetTable()->WriteFile());
    int64_t pos = 0;
    ASSERT_TRUE(f.GetWriteFilePos(&pos));
    EXPECT_EQ(static_cast<size_t>(pos), whole.size());
    // C requires a repositioning call between writing to and reading from the same stream, and the
    // comparison has to start at the first byte.
    rewind(out);
    Bytes back(whole.size());
    ASSERT_EQ(fread(back.data(), 1, back.size(), out), back.size());
    EXPECT_EQ(back, whole);
    fclose(out);
}

TEST(KtlhdWriter, ModeBitsAndHeaderFlags) {
    CKTLHDFile f;
    // SetMode refuses 0x3, which has two bits set, and 0x80000. Asking for mode 0 is answered with
    // false.
    EXPECT_FALSE(f.SetMode(0x3, true));
    EXPECT_FALSE(f.SetMode(0x80000, true));
    EXPECT_FALSE(f.GetMode(0));
    // Header flag 4 also switches on the NAVI mode bit, so setting it changes what the appendix
    // contains. Adding flag 2 then gives 4 | 2 = 0x6, while 32 is refused.
    EXPECT_TRUE(f.SetHDHeaderMode(4, true));
    EXPECT_TRUE(f.GetHDHeaderMode(4));
    EXPECT_TRUE(f.GetMode(KTLHD_MODE_NAVI));
    EXPECT_GT(f.PrepAppendix(), 0u); // NAVI-TBL is now written
    EXPECT_TRUE(f.SetHDHeaderMode(2, true));
    EXPECT_EQ(f.GetMetaHdr()->nMetaDataFlags, 0x6u);
    EXPECT_FALSE(f.SetHDHeaderMode(32, true));
    // The reset has to clear the linked mode bits too. Otherwise the appendix would still contain
    // a table that the header no longer announces.
    f.ResetHDHeaderMode();
    EXPECT_EQ(f.GetMetaHdr()->nMetaDataFlags, 0u);
    EXPECT_FALSE(f.GetMode(KTLHD_MODE_NAVI));
}

// A refused count leaves the current one in place, and the return value is the count in force, so
// asking for 9 gives 8.
TEST(KtlhdWriter, PresentationCountAboveEightIsRefused) {
    CKTLHDFile f;
    EXPECT_EQ(f.SetNumAudioPresentations(8), 8u);
    EXPECT_EQ(f.SetNumAudioPresentations(9), 8u);
    EXPECT_EQ(f.GetMetaHdr()->nNumAudioPresentations, 8u);
    EXPECT_EQ(f.GetAudioPresHdr(8), nullptr);
    // A count poked past the limit is still served as 8 presentations.
    f.GetMetaHdr()->nNumAudioPresentations = 200;
    f.GetStreamChunk()->nStreamSize = 0;
    // With neither substream enabled, the header is the 32-byte KTLHDHDR, eight presentations of
    // 40 bytes and the 16-byte STRMDATA head, 368 bytes.
    EXPECT_EQ(f.PrepHeader(), 32u + 8 * 40 + 16);
}

// The mapping is not one to one. Bits 7 and 8 together give the single bit 0x40, and the 25 low
// bits fill just 16 speaker bits. Bit 25 has no counterpart and gives 0.
TEST(KtlhdWriter, SpeakerActivityMaskOfChannelMask) {
    struct Case {
        unsigned ch;
        unsigned spkr;
    } cases[] = {{0x2, 0x2},         {0xA000, 0x20},
                 {1u << 25, 0},      {0x1F, 0x7},
                 {0x3F, 0xF},        {(1u << 7) | (1u << 8), 0x40},
                 {1u << 16, 0x1000}, {(1u << 23) | (1u << 24), 0x8000},
                 {0x1FFFFFF, 0xFFFF}};
    for (const auto& c : cases) {
        // The preset value shows that the result is assigned and not merged into what the caller
        // passed, which matters most where the answer is 0.
        unsigned m = 0xDEAD;
        CKTLHDFile::ConvertChMaskToSpkrActChMask(c.ch, m);
        EXPECT_EQ(m, c.spkr) << std::hex << c.ch;
    }
}

// Rates fall into families: 32000 and its relatives give 0, 44100 gives 1, 48000 gives 2, and
// anything else gives 3. The families do not reach equally far down: 12000 still counts as 48000 /
// 4, but 11025 is not taken as 44100 / 4.
TEST(KtlhdWriter, ClockCodeOfSampleRate) {
    struct Case {
        unsigned rate;
        unsigned code;
    } cases[] = {{8000, 0},   {32000, 0},  {128000, 0}, {44100, 1}, {88200, 1},
                 {176400, 1}, {352800, 1}, {48000, 2},  {96000, 2}, {192000, 2},
                 {384000, 2}, {12000, 2},  {11025, 3},  {0, 3},     {768000, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(CKTLHDFile::ClockCodeForSampleRate(c.rate), c.code) << c.rate;
    CKTLHDFile f;
    // The second argument is a sample rate in Hz, and the header keeps only its clock code, so
    // 44100 is stored as 1.
    f.SetHdrMetaData(1234, 44100, 5, 1);
    EXPECT_EQ(f.GetMetaHdr()->nTCClockCode, 1u);
    EXPECT_EQ(f.GetMetaHdr()->nTCStart, 1234u);
    EXPECT_EQ(f.GetMetaHdr()->nFrameRateCode, 5u);
    EXPECT_EQ(f.GetMetaHdr()->nNumAudioPresentations, 1u);
}

TEST(KtlhdWriter, LimitToCoreSubStream) {
    {
        CKTLHDFile f;
        f.SetHDHeaderMode(CKTLHDMetaHdr::kExtSubStream, true);
        // Without a core substream there is nothing to limit to. The call fails and must leave the
        // extension mode as it was.
        EXPECT_FALSE(f.LimitToCoreSubStream());
        EXPECT_TRUE(f.GetMode(KTLHD_MODE_EXTSS));
    }
    {
        CKTLHDFile f;
        ktlhdtest::FillFullModel(f);
        // A stream of more than 4 GiB: the product must not wrap at 32 bits.
        f.GetAudioPresHdr(0)->nNumFrames = 3000000;
        f.SetCoreSSFramePayload(4096);
        ASSERT_TRUE(f.LimitToCoreSubStream());
        // The new stream size is frames times core payload: 3000000 * 4096 = 12288000000, well
        // above the 4294967296 at which 32 bits wrap.
        EXPECT_EQ(f.GetStreamChunk()->nStreamSize, 3000000ull * 4096);
        EXPECT_FALSE(f.GetMode(KTLHD_MODE_EXTSS));
        EXPECT_FALSE(f.GetMode(KTLHD_MODE_NAVI));
        EXPECT_FALSE(f.GetMode(KTLHD_MODE_VBR));
        // Only the core flag may remain. The navigation table, the VBR flag and the presentation's
        // mask bit 4 go together with the extension.
        EXPECT_EQ(f.GetMetaHdr()->nMetaDataFlags, CKTLHDMetaHdr::kCoreSubStream);
        EXPECT_FALSE(f.GetAudioPresHdr(0)->GetMetaDataMask(4));
        EXPECT_EQ(f.GetAudioPresHdr(0)->nSpkrActChMask, 0x0Fu);
        // The blackout block keeps its first bytes (shorter than the payload: unchanged).
        EXPECT_EQ(f.GetBlackoutHdr()->GetLength(), 7u);
        EXPECT_TRUE(f.GetMode(KTLHD_MODE_BLACKOUT));
    }
    {
        CKTLHDFile f;
        ktlhdtest::FillFullModel(f);
        // The blackout block may not be longer than a core frame, so its 7 bytes are cut to 3.
        f.SetCoreSSFramePayload(3);
        ASSERT_TRUE(f.LimitToCoreSubStream());
        EXPECT_EQ(f.GetBlackoutHdr()->GetLength(), 3u);
        // With a payload of 0 no blackout byte can be kept, so the chunk is switched off instead
        // of being written empty. Calling again on a model that is already limited is allowed,
        // since the core is still there.
        f.SetCoreSSFramePayload(0);
        ASSERT_TRUE(f.LimitToCoreSubStream());
        EXPECT_FALSE(f.GetMode(KTLHD_MODE_BLACKOUT));
    }
}

// One frame is 96000 / 25 = 3840 samples, and 30620 / 3840 is about 7.97. With false the partial
// frame is dropped; with true the end lands on frame 8. The result is added to the start time
// 01:00:00:00.
TEST(KtlhdWriter, EndTimeCode) {
    CKTLHDFile f;
    ktlhdtest::FillFullModel(f);
    // 25 fps at 96000 Hz: 30620 source samples are 7.97 frames -> 7 whole frames.
    EXPECT_EQ(f.GetTimeCodeHdr()->GetEndTimeCode(false), "01:00:00:07");
    EXPECT_EQ(f.GetTimeCodeHdr()->GetEndTimeCode(true), "01:00:00:08");
    // Without a clock: the duration from zero at the header's rate and the presentation's rate.
    f.GetTimeCodeHdr()->nClock = 0;
    // 192000 samples at 96000 Hz are exactly two seconds, so the result shows that counting starts
    // from zero and not from the stored start time.
    f.GetAudioPresHdr(0)->nNumSourceSamples = 96000 * 2;
    EXPECT_EQ(f.GetTimeCodeHdr()->GetEndTimeCode(false), "00:00:02:00");
    // Without a clock and without a presentation rate there is nothing to convert with.
    f.GetAudioPresHdr(0)->nMaxSampleRate = 0;
    EXPECT_EQ(f.GetTimeCodeHdr()->GetEndTimeCode(false), "");
    // A header frame-rate code the timecode arithmetic does not know throws its text.
    f.GetAudioPresHdr(0)->nMaxSampleRate = 96000;
    f.GetMetaHdr()->nFrameRateCode = 13;
    // The failure comes as a thrown const char* and not as an empty string, so callers have two
    // kinds of failure to handle.
    EXPECT_THROW(f.GetTimeCodeHdr()->GetEndTimeCode(false), const char*);
    // No presentation: nothing to add.
    f.SetNumAudioPresentations(0);
    // Frame-rate code 13 is still set here. An empty result instead of an exception shows that a
    // missing presentation is dealt with before the rate is used.
    EXPECT_EQ(f.GetTimeCodeHdr()->GetEndTimeCode(true), "");
}
