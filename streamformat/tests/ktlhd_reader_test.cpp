// Container reader: round trips through real files, the header search, the chunk walk, and
// damaged or hostile files that must fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "streamformat/KTLHDFile.h"
#include "testsupport/ktlhd_test_util.h"

using ktlhdtest::AppendRawChunk;
using ktlhdtest::Bytes;
using ktlhdtest::TempFileWith;

namespace {

// Reads the bytes through a real file; the file stays open while the model lives.
struct ReadResult {
    CKTLHDFile model;
    FILE* file = nullptr;
    bool ok = false;
    explicit ReadResult(const Bytes& b) {
        file = TempFileWith(b);
        if (file) ok = model.ReadFile(file);
    }
    ~ReadResult() {
        if (file) fclose(file);
    }
};

// A KTLHDHDR with the given flags and presentation count.
Bytes HeaderChunk(uint16_t flags, uint8_t presentations) {
    Bytes b;
    AppendRawChunk(b, "KTLHDHDR", 16,
                   {0, 0, 0, 0, 0x80, 0, 0, 0, 0, 3, static_cast<uint8_t>(flags >> 8),
                    static_cast<uint8_t>(flags), presentations, 0, 0, 0});
    return b;
}

Bytes StreamChunk(uint32_t length) {
    Bytes b;
    AppendRawChunk(b, "STRMDATA", length, Bytes(length, 0xA5));
    return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST(KtlhdReader, EveryChunkKindRoundTrips) {
    CKTLHDFile src;
    ktlhdtest::FillFullModel(src);
    bool ok = false;
    const Bytes bytes = ktlhdtest::WriteContainer(src, 400, &ok);
    ASSERT_TRUE(ok);

    ReadResult r(bytes);
    ASSERT_TRUE(r.ok);
    CKTLHDFile& f = r.model;
    for (unsigned bit : {0x1u, 0x2u, 0x8u, 0x10u, 0x20u, 0x80u, 0x400u, 0x800u, 0x1000u, 0x4000u, 0x8000u,
                         0x10000u, 0x20000u, 0x40000u})
        EXPECT_TRUE(f.GetMode(bit)) << std::hex << bit;
    EXPECT_FALSE(f.GetMode(0x100));
    EXPECT_FALSE(f.GetMode(0x200)); // the reader keeps the VBR flag in the header only

    const CKTLHDMetaHdr* h = f.GetMetaHdr();
    EXPECT_EQ(h->nTCClockCode, 2u);
    EXPECT_EQ(h->nTCStart, 172800000u);
    EXPECT_EQ(h->nFrameRateCode, 3u);
    EXPECT_EQ(h->nMetaDataFlags, 0x1Fu);
    EXPECT_EQ(h->nNumAudioPresentations, 1u);
    EXPECT_EQ(f.GetCoreSSHdr()->nSampleRate, 48000u);
    EXPECT_EQ(f.GetCoreSSHdr()->nBitRate, 1509u);
    EXPECT_EQ(f.GetCoreSSHdr()->nSpkrActChMask, 0x0Fu);
    EXPECT_EQ(f.GetCoreSSHdr()->nFramePayload, 2012u);
    EXPECT_EQ(f.GetExtSSHdr()->nAvgBitRate, 3000u);
    EXPECT_EQ(f.GetExtSSHdr()->nPeakBitRate, 6000u);
    EXPECT_EQ(f.GetExtSSHdr()->nPBRBufSize, 128u);
    const CKTLHDAudioPresMetaHdr* p = f.GetAudioPresHdr(0);
    const CKTLHDAudioPresMetaHdr* q = src.GetAudioPresHdr(0);
    EXPECT_EQ(p->nMetaDataMask, q->nMetaDataMask);
    EXPECT_EQ(p->nMaxSampleRate, q->nMaxSampleRate);
    EXPECT_EQ(p->nNumFrames, q->nNumFrames);
    EXPECT_EQ(p->nSamplesPerFrame, q->nSamplesPerFrame);
    EXPECT_EQ(p->nNumSourceSamples, q->nNumSourceSamples);
    EXPECT_EQ(p->nSpkrActChMask, q->nSpkrActChMask);
    EXPECT_EQ(p->nCodecDelay, q->nCodecDelay);
    EXPECT_EQ(p->nBcCoreSampleRate, q->nBcCoreSampleRate);
    EXPECT_EQ(p->nBcCoreBitRate, q->nBcCoreBitRate);
    EXPECT_EQ(p->nBcCoreSpkrActChMask, q->nBcCoreSpkrActChMask);
    EXPECT_EQ(p->nLSBTrimPercent, 12u);

    int64_t start = 0, end = 0;
    ASSERT_TRUE(f.GetStreamDataStartPos(&start));
    ASSERT_TRUE(f.GetStreamDataEndPos(&end));
    EXPECT_EQ(start, 32 + 28 + 24 + 48 + 16);
    EXPECT_EQ(end, start + 400);
    EXPECT_EQ(f.GetStreamChunk()->nStreamSize, 400u);

    const CKTLHDTimeCodeHdr* tc = f.GetTimeCodeHdr();
    EXPECT_EQ(tc->nClock, 96000u);
    EXPECT_EQ(tc->sRate, "25");
    EXPECT_EQ(tc->sStart, "01:00:00:00");
    EXPECT_EQ(tc->sReference, "00:59:59:00");
    EXPECT_EQ(tc->nStartSamples, 3600ull * 96000);
    EXPECT_EQ(f.GetBuildVerHdr()->sBuildText, src.GetBuildVerHdr()->sBuildText);
    EXPECT_EQ(f.GetFileInfoHdr()->sFileInfo, "Title=Test\nChannels=5.1");
    // The blackout block is read with its fill.
    ASSERT_EQ(f.GetBlackoutHdr()->GetLength(), 8u);
    EXPECT_EQ(std::memcmp(f.GetBlackoutHdr()->GetData(), src.GetBlackoutHdr()->GetData(), 7), 0);
    EXPECT_EQ(f.GetBlackoutHdr()->GetData()[7], 0);

    const CKTLHDBranchTable* br = f.GetBranchTable();
    ASSERT_EQ(br->nEntries, 3u);
    EXPECT_FALSE(br->bDeferred);
    EXPECT_EQ(br->entries.pData[0], 5u);
    EXPECT_EQ(br->entries.pData[1], 17u);
    EXPECT_EQ(br->entries.pData[2], 300u);
    EXPECT_EQ(br->nBytesPerEntry, 2u);

    const CKTLHDAssetTable* a = f.GetAssetTable();
    ASSERT_EQ(a->GetNumNames(), 3u);
    EXPECT_EQ(a->GetName(1), "Commentary");
    ASSERT_EQ(a->GetNumEntries(), 2u);
    EXPECT_EQ(a->GetFrameOffset(1), 700u);
    ASSERT_EQ(a->GetActiveList(0).nCount, 2u);
    EXPECT_EQ(a->GetActiveList(0).nIndex[1], 2u);
    EXPECT_EQ(a->GetActiveList(1).nIndex[0], 1u);

    // Navigation entries stay in the file until asked for; they come back as file positions.
    const CKTLHDNavTable* nav = f.GetNavTable();
    EXPECT_TRUE(nav->bDeferred);
    EXPECT_EQ(nav->nEntries, 3u);
    EXPECT_EQ(nav->nFrameInterval, 10u);
    EXPECT_EQ(nav->nBytesPerEntry, 2u);
    uint64_t pos = 0;
    unsigned first = 0;
    ASSERT_TRUE(f.GetNavTable()->GetSeekPosByFrame(15, pos, first));
    EXPECT_EQ(pos, static_cast<uint64_t>(start) + 1000);
    EXPECT_EQ(first, 11u);

    // Writing the read model again gives the same bytes.
    Bytes again = ktlhdtest::WriteContainer(f, 400, &ok);
    ASSERT_TRUE(ok);
    for (size_t i = static_cast<size_t>(start); i < static_cast<size_t>(end); ++i)
        again[i] = bytes[i];
    EXPECT_EQ(again, bytes);
}

TEST(KtlhdReader, HeaderAndStreamOnlyIsComplete) {
    ReadResult r(Concat({HeaderChunk(0, 0), StreamChunk(8)}));
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.model.GetMode(KTLHD_MODE_READ_COMPLETE));
    int64_t start = 0;
    r.model.GetStreamDataStartPos(&start);
    EXPECT_EQ(start, 48);
}

TEST(KtlhdReader, MissingPresentationFailsAfterWalk) {
    ReadResult r(Concat({HeaderChunk(0, 1), StreamChunk(8)}));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.model.GetMode(KTLHD_MODE_HEADER));
    EXPECT_TRUE(r.model.GetMode(KTLHD_MODE_STRMDATA));
    EXPECT_FALSE(r.model.GetMode(KTLHD_MODE_READ_COMPLETE));
}

TEST(KtlhdReader, BitShaveTableAfterStreamIsNotedAndSkipped) {
    Bytes b = Concat({HeaderChunk(0, 0), StreamChunk(4)});
    AppendRawChunk(b, "BITSHVTB", 6, {1, 2, 3, 4, 5, 6, 0, 0});
    AppendRawChunk(b, "FILEINFO", 4, {'x', 'y', 'z', 'w'});
    ReadResult r(b);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.model.GetMode(KTLHD_MODE_BITSHVTB));
    EXPECT_TRUE(r.model.GetMode(KTLHD_MODE_BITSHVTB_AFTER_STREAM));
    EXPECT_TRUE(r.model.GetMode(KTLHD_MODE_FILEINFO));
    EXPECT_EQ(r.model.GetFileInfoHdr()->sFileInfo, "xyzw");
}

TEST(KtlhdReader, HeaderSearchUsesEightByteGrid) {
    const Bytes body = Concat({HeaderChunk(0, 0), StreamChunk(4)});
    {
        ReadResult r(Concat({Bytes(4, 0), body}));
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.model.GetMode(KTLHD_MODE_HEADER));
    }
    {
        ReadResult r(Concat({Bytes(16, 'j'), body}));
        EXPECT_TRUE(r.ok);
    }
    {
        ReadResult r(Bytes(40, 'j'));
        EXPECT_FALSE(r.ok);
    }
}

TEST(KtlhdReader, UnknownChunkSizeIsRoundedUp) {
    Bytes b = HeaderChunk(0, 0);
    AppendRawChunk(b, "mystery!", 5, {1, 2, 3, 4, 5, 0, 0, 0});
    b = Concat({b, StreamChunk(4)});
    ReadResult r(b);
    EXPECT_TRUE(r.ok);
    int64_t start = 0;
    r.model.GetStreamDataStartPos(&start);
    EXPECT_EQ(start, 32 + 24 + 16);
}

TEST(KtlhdReader, RecognisedButUninterpretedIdsAreSkipped) {
    // "auprinfo", "ALDERSUM" and a second KTLHDHDR are skipped like unknown chunks: a second
    // header counting 5 presentations must not replace the first one's count of 0.
    Bytes b = HeaderChunk(0, 0);
    AppendRawChunk(b, "auprinfo", 5, {1, 2, 3, 4, 5, 0, 0, 0});
    AppendRawChunk(b, "ALDERSUM", 4, {9, 9, 9, 9});
    Bytes second = HeaderChunk(0x1F, 5);
    b = Concat({b, second, StreamChunk(4)});
    ReadResult r(b);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.model.GetMetaHdr()->nNumAudioPresentations, 0u);
    EXPECT_EQ(r.model.GetMetaHdr()->nMetaDataFlags, 0u);
    int64_t start = 0;
    r.model.GetStreamDataStartPos(&start);
    EXPECT_EQ(start, 32 + 24 + 20 + 32 + 16);
}

TEST(KtlhdReader, CheckSumChunkReaderRecordsAndSkips) {
    Bytes b;
    AppendRawChunk(b, "ALDERSUM", 5, {1, 2, 3, 4, 5, 0, 0, 0});
    AppendRawChunk(b, "FILEINFO", 0, {});
    CKTLHDFile f;
    FILE* file = TempFileWith(b);
    ASSERT_NE(file, nullptr);
    ASSERT_FALSE(f.ReadFile(file)); // no header, but the read stream is attached
    rewind(file);
    CKTLHDAlderSumHdr sum;
    sum.m_owner = &f;
    ASSERT_TRUE(sum.ReadFile());
    EXPECT_EQ(sum.m_pos, 0);
    EXPECT_EQ(sum.m_chunkSize, 16u + 8);
    EXPECT_EQ(f.TellRead(), 24);
    EXPECT_FALSE(sum.ReadFile()); // the next chunk is not ALDERSUM
    fclose(file);
}

TEST(KtlhdReader, FileInfoWithoutFillBeforeBlackout) {
    Bytes b = Concat({HeaderChunk(0, 0), StreamChunk(4)});
    AppendRawChunk(b, "FILEINFO", 4, {'A', 'B', 'C', 'D'});
    AppendRawChunk(b, "BLACKOUT", 4, {9, 8, 7, 6});
    ReadResult r(b);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.model.GetFileInfoHdr()->sFileInfo, "ABCD");
    ASSERT_EQ(r.model.GetBlackoutHdr()->GetLength(), 4u);
    EXPECT_EQ(r.model.GetBlackoutHdr()->GetData()[0], 9);
}

TEST(KtlhdReader, MoreThanEightPresentationChunksAreSkipped) {
    CKTLHDFile src;
    src.SetNumAudioPresentations(8);
    for (unsigned i = 0; i < 8; ++i)
        src.GetAudioPresHdr(i)->nIndex = static_cast<uint8_t>(i);
    Bytes header(src.PrepHeader());
    unsigned written = 0;
    ASSERT_TRUE(src.WriteHeaderToBuffer(header.data(), written));
    // Put a ninth AUPR-HDR before the STRMDATA head.
    Bytes b(header.begin(), header.end() - 16);
    AppendRawChunk(b, "AUPR-HDR", 24, Bytes(24, 0x33));
    b.insert(b.end(), header.end() - 16, header.end());
    ReadResult r(b);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.model.GetAudioPresHdr(7)->nIndex, 7u);
}

// Damaged and hostile files: each must give false (or a harmless true) quickly, with no
// exception and no overrun.
TEST(KtlhdReader, HostileSizesAndCountsFailCleanly) {
    const Bytes head = Concat({HeaderChunk(0x1F, 0), StreamChunk(4)});
    struct Case {
        const char* name;
        Bytes file;
        bool expected;
    };
    auto with = [&](const char* id, uint64_t size, const Bytes& payload) {
        Bytes b = head;
        AppendRawChunk(b, id, size, payload);
        return b;
    };
    Bytes hugeStream = HeaderChunk(0, 0);
    AppendRawChunk(hugeStream, "STRMDATA", ~uint64_t{0}, Bytes(8, 0));
    Bytes hugeUnknownFirst = HeaderChunk(0, 0);
    AppendRawChunk(hugeUnknownFirst, "zzzzzzzz", ~uint64_t{0} - 3, Bytes(8, 0));
    hugeUnknownFirst = Concat({hugeUnknownFirst, StreamChunk(4)});
    Bytes ninePresentations = HeaderChunk(0, 9);
    ninePresentations = Concat({ninePresentations, StreamChunk(4)});
    const Case cases[] = {
        // A stream chunk's size is recorded as declared; the walk continues at its end, past
        // the file's end, and the success test decides.
        {"stream size near 2^64", hugeStream, true},
        {"unknown chunk size near 2^64 ends the walk", hugeUnknownFirst, false},
        {"unknown chunk size near 2^64 after the stream", with("zzzzzzzz", ~uint64_t{0}, Bytes(8, 0)), true},
        {"navigation count beyond the chunk",
         with("NAVI-TBL", 12, {0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 8, 0, 0, 0, 0, 0}), false},
        {"navigation width 9", with("NAVI-TBL", 8, {0, 0, 0, 0, 0, 1, 9, 0}), false},
        {"navigation chunk beyond the file", with("NAVI-TBL", 4000, {0, 0, 0, 1, 0, 1, 1, 0}), false},
        {"branch count beyond the chunk", with("BRANCHPT", 8, {0x10, 0, 0, 0, 4, 0, 0, 0}), false},
        {"branch width 5", with("BRANCHPT", 8, {0, 0, 0, 1, 5, 0, 0, 0}), false},
        {"blackout beyond the file", with("BLACKOUT", 0x7FFFFFFFFFFFull, Bytes(8, 1)), false},
        {"file info beyond the file", with("FILEINFO", 1u << 30, Bytes(8, 'a')), false},
        {"timecode rate code 13",
         with("TIMECODE", 32, {0, 0, 0xBB, 0x80, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0, 0, 0,    0,    0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         false},
        {"timecode clock 0 converts to frame 0",
         with("TIMECODE", 32, {0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         true},
        {"asset names beyond the chunk", with("ASSET_MD", 12, {0, 0, 0, 200, 200, 0, 0, 0, 0, 0, 0, 0}),
         false},
        {"asset list width 9", with("ASSET_MD", 12, {0, 0, 0, 0, 0, 1, 1, 9, 1, 0, 0, 0}), false},
        {"asset entries beyond the chunk", with("ASSET_MD", 12, {0, 0, 0, 0, 0, 1, 1, 1, 200, 0, 0, 0}),
         false},
        {"nine presentations in the header", ninePresentations, false},
        {"truncated chunk head", Concat({head, Bytes{'F', 'I', 'L', 'E', 'I', 'N', 'F', 'O', 0, 0}}), false},
    };
    for (const auto& c : cases) {
        ReadResult r(c.file);
        EXPECT_EQ(r.ok, c.expected) << c.name;
    }
}

TEST(KtlhdReader, ExtSubStreamFieldsFollowHeaderVbrFlag) {
    // The same 8 payload bytes read as average, peak and buffer size with the VBR flag, and as
    // average and frame payload (the last byte being fill) without it.
    struct Case {
        uint16_t flags;
        uint32_t peak;
        uint16_t buffer;
        uint32_t payload;
    } cases[] = {{0x11, 0x040506, 0x0708, 0}, {0x10, 0, 0, 0x04050607}};
    for (const auto& c : cases) {
        Bytes b = HeaderChunk(c.flags, 0);
        AppendRawChunk(b, "EXTSS_MD", 8, {1, 2, 3, 4, 5, 6, 7, 8});
        b = Concat({b, StreamChunk(4)});
        ReadResult r(b);
        ASSERT_TRUE(r.ok) << c.flags;
        const CKTLHDExtSSMetaHdr* ext = r.model.GetExtSSHdr();
        EXPECT_TRUE(r.model.GetMode(KTLHD_MODE_EXTSS));
        EXPECT_EQ(ext->nAvgBitRate, 0x010203u);
        EXPECT_EQ(ext->nPeakBitRate, c.peak) << c.flags;
        EXPECT_EQ(ext->nPBRBufSize, c.buffer) << c.flags;
        EXPECT_EQ(ext->nFramePayload, c.payload) << c.flags;
        int64_t start = 0;
        r.model.GetStreamDataStartPos(&start);
        EXPECT_EQ(start, 32 + 24 + 16);
    }
}

TEST(KtlhdReader, TrimByteIsReadOnlyWhenTheChunkHoldsIt) {
    // Presentation payload: index 0, mask 0x0004 (lossless VBR), then the fixed fields.
    const Bytes fixed = {0,    0x00, 0x04, 0x00, 0xBB, 0x80, 0,    0,    0,    10,  0x04,
                         0x00, 0,    0,    0,    0x28, 0x00, 0x00, 0x0F, 0x00, 0x00};
    struct Case {
        uint64_t size;
        Bytes extra;
        unsigned trim;
    } cases[] = {{21, {}, 0}, {22, {9}, 9}, {24, {12, 0, 0}, 12}};
    for (const auto& c : cases) {
        Bytes b = HeaderChunk(0, 1);
        Bytes payload = fixed;
        payload.insert(payload.end(), c.extra.begin(), c.extra.end());
        AppendRawChunk(b, "AUPR-HDR", c.size, payload);
        const size_t streamAt = b.size();
        b = Concat({b, StreamChunk(4)});
        ReadResult r(b);
        ASSERT_TRUE(r.ok) << c.size;
        const CKTLHDAudioPresMetaHdr* p = r.model.GetAudioPresHdr(0);
        EXPECT_EQ(p->nNumFrames, 10u);
        EXPECT_EQ(p->nNumSourceSamples, 0x2800u);
        EXPECT_EQ(p->nSpkrActChMask, 0x0Fu);
        EXPECT_EQ(p->nLSBTrimPercent, c.trim) << c.size;
        int64_t start = 0;
        r.model.GetStreamDataStartPos(&start);
        EXPECT_EQ(start, static_cast<int64_t>(streamAt) + 16) << c.size;
    }
}

TEST(KtlhdReader, TimecodeWithZeroClockFromTheWriterReadsBack) {
    CKTLHDFile src;
    src.SetMode(KTLHD_MODE_TIMECODE, true);
    src.GetTimeCodeHdr()->SetTimeCode(0, "25", "01:00:00:00", "00:00:10:00");
    bool ok = false;
    const Bytes bytes = ktlhdtest::WriteContainer(src, 4, &ok);
    ASSERT_TRUE(ok);
    ReadResult r(bytes);
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(r.model.GetMode(KTLHD_MODE_TIMECODE));
    const CKTLHDTimeCodeHdr* tc = r.model.GetTimeCodeHdr();
    EXPECT_EQ(tc->nClock, 0u);
    EXPECT_EQ(tc->sRate, "25");
    // Without a clock every count is 0 samples, which is frame 0.
    EXPECT_EQ(tc->sStart, "00:00:00:00");
    EXPECT_EQ(tc->sReference, "00:00:00:00");
}

TEST(KtlhdReader, AssetEntriesBreakingTheRulesAreDropped) {
    Bytes b = Concat({HeaderChunk(0, 0), StreamChunk(4)});
    // Two names, F=1, B=1, L=2, four entries: offset 5 with 9 assets (dropped), offset 5 with
    // assets 1 and 0, offset 5 again (dropped), offset 3 (below the previous: dropped).
    AppendRawChunk(b, "ASSET_MD", 32,
                   {0, 0,    0,    2, 1, 'X',  'Y',  1, 1, 2,    4,    5, 9, 0xFF, 0x80, 5,
                    2, 0x80, 0x00, 5, 1, 0x00, 0x00, 3, 1, 0x00, 0x00, 0, 0, 0,    0,    0});
    ReadResult r(b);
    ASSERT_TRUE(r.ok);
    const CKTLHDAssetTable* a = r.model.GetAssetTable();
    ASSERT_EQ(a->GetNumEntries(), 1u);
    EXPECT_EQ(a->nNumEntries, 1u);
    EXPECT_EQ(a->GetFrameOffset(0), 5u);
    ASSERT_EQ(a->GetActiveList(0).nCount, 2u);
    EXPECT_EQ(a->GetActiveList(0).nIndex[0], 1u);
    EXPECT_EQ(a->GetActiveList(0).nIndex[1], 0u);
}

TEST(KtlhdReader, EveryTruncationFailsOrStopsCleanly) {
    CKTLHDFile src;
    ktlhdtest::FillFullModel(src);
    const Bytes bytes = ktlhdtest::WriteContainer(src, 64);
    size_t completes = 0;
    for (size_t n = 0; n <= bytes.size(); ++n) {
        ReadResult r(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)));
        if (r.ok) ++completes;
        // A read model can always be dumped.
        FILE* null = fopen("/dev/null", "w");
        ASSERT_NE(null, nullptr);
        r.model.DumpInfo(null);
        fclose(null);
    }
    // Complete when the cut leaves the header chunks and the STRMDATA id and size whole, and
    // then ends:
    // - inside the stream data (0 to 63 of its 64 bytes): the stream end lies past the file's
    //   end, where the next id read fails: 64 cuts;
    // - on one of the 7 chunk boundaries after the stream (after the stream and after each of
    //   the first 6 appendix chunks) with 0-7 bytes of a next id: 7 x 8 cuts;
    // - inside the TIMECODE payload (29 bytes and 3 of fill) after its id and size: that reader
    //   allocates nothing and only needs its id and size, so it continues past the file's end:
    //   32 cuts;
    // - and the whole file.
    // Every other appendix chunk allocates or reads by its size and fails when it is cut.
    EXPECT_EQ(completes, 64u + 7u * 8 + 32u + 1);
}

// A file cut short inside its stream data (a full disk, an interrupted copy) still opens: the
// stream keeps its declared size and end, so a later check can tell exactly what is missing.
TEST(KtlhdReader, StreamDataCutShortKeepsItsDeclaredEnd) {
    CKTLHDFile src;
    ktlhdtest::FillFullModel(src);
    bool ok = false;
    const Bytes bytes = ktlhdtest::WriteContainer(src, 64, &ok);
    ASSERT_TRUE(ok);
    const char id[] = "STRMDATA";
    const auto at = std::search(bytes.begin(), bytes.end(), id, id + 8);
    ASSERT_NE(at, bytes.end());
    const int64_t streamStart = (at - bytes.begin()) + 16;
    for (const int64_t lost : {int64_t{1}, int64_t{40}, int64_t{64}}) {
        ReadResult r(Bytes(bytes.begin(), bytes.begin() + (streamStart + 64 - lost)));
        EXPECT_TRUE(r.ok) << lost;
        EXPECT_TRUE(r.model.GetMode(KTLHD_MODE_READ_COMPLETE)) << lost;
        EXPECT_TRUE(r.model.GetMode(KTLHD_MODE_STRMDATA)) << lost;
        EXPECT_TRUE(r.model.GetMode(KTLHD_MODE_AUPR)) << lost;
        EXPECT_FALSE(r.model.GetMode(KTLHD_MODE_NAVI)) << lost; // the appendix is gone
        int64_t start = 0, end = 0;
        r.model.GetStreamDataStartPos(&start);
        r.model.GetStreamDataEndPos(&end);
        EXPECT_EQ(start, streamStart) << lost;
        EXPECT_EQ(end, streamStart + 64) << lost;
        EXPECT_EQ(r.model.GetStreamChunk()->nStreamSize, 64u) << lost;
        EXPECT_EQ(r.model.GetReadFileLength(), streamStart + 64 - lost) << lost;
    }
    // A text chunk cut short allocates by its size and fails at once.
    const Bytes info = Concat({HeaderChunk(0, 0), StreamChunk(4)});
    Bytes cutInfo = info;
    AppendRawChunk(cutInfo, "FILEINFO", 12, {'A', 'B', 'C', 'D'});
    ReadResult r(cutInfo);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.model.GetMode(KTLHD_MODE_STRMDATA));
}

TEST(KtlhdReader, NullFileAndTypedReaders) {
    CKTLHDFile f;
    EXPECT_FALSE(f.ReadFile(static_cast<FILE*>(nullptr)));
    uint8_t v8 = 7;
    EXPECT_FALSE(f.ReadFile(v8, 1)); // no read stream
    FILE* file = TempFileWith({0x12, 0x34, 0x56, 0x78, 0x9A});
    ASSERT_NE(file, nullptr);
    ASSERT_FALSE(f.ReadFile(file)); // no header, but the stream is attached
    rewind(file);
    uint32_t v32 = 1;
    EXPECT_FALSE(f.ReadFile(v32, 5));
    EXPECT_TRUE(f.ReadFile(v32, 3));
    EXPECT_EQ(v32, 0x123456u);
    uint16_t v16 = 5;
    EXPECT_TRUE(f.ReadFile(v16, 2));
    EXPECT_EQ(v16, 0x789Au);
    uint64_t v64 = 42;
    EXPECT_FALSE(f.ReadFile(v64, 1)); // end of file: unchanged
    EXPECT_EQ(v64, 42u);
    fclose(file);
}
