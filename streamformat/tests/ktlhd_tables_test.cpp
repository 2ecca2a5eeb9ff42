// Navigation, branch-point and asset tables.
#include <gtest/gtest.h>

#include <string>

#include "streamformat/KTLHDFile.h"
#include "testsupport/ktlhd_test_util.h"

using ktlhdtest::Bytes;

namespace {

// A model whose navigation table has interval 10 and entries for frames 1, 11, 21.
void FillNav(CKTLHDFile& f, unsigned frames) {
    // The interval has to be set before any frame is fed in. AddSeekData is called for every frame
    // but keeps one entry per interval, so this value decides that frames 1, 11 and 21 are stored
    // and the rest are passed over.
    f.GetNavTable()->nFrameInterval = 10;
    f.InitNavTableSize(1, 1);
    for (unsigned frame = 1; frame <= frames; ++frame)
        f.AddSeekData(frame, uint64_t{frame} * 100);
    // A lookup beyond the last entry answers with these values: the stream end position 9999, and
    // the frame count of presentation 0 as the first frame.
    f.SetNumAudioPresentations(1);
    f.GetAudioPresHdr(0)->nNumFrames = frames;
    f.GetStreamChunk()->nStreamEndPos = 9999;
}

} // namespace

// A lookup rounds down to the entry whose interval holds the frame. Frame 29 gives (29 - 1) / 10 =
// 2, so entry 2 with position 2100 and first frame 21. Frame 31 gives index 3, which has no entry,
// so the stream end and frame 25 come back. Frame 0 is served like frame 1, and frames 26 to 30
// still resolve although the model has only 25 frames.
TEST(KtlhdTables, NavigationLookupWithIntervalTen) {
    CKTLHDFile f;
    FillNav(f, 25);
    CKTLHDNavTable* nav = f.GetNavTable();
    ASSERT_EQ(nav->nEntries, 3u);
    struct Case {
        unsigned frame;
        uint64_t pos;
        unsigned first;
    } cases[] = {{5, 100, 1},    {0, 100, 1},    {1, 100, 1},    {10, 100, 1},    {11, 1100, 11},
                 {29, 2100, 21}, {30, 2100, 21}, {31, 9999, 25}, {1000, 9999, 25}};
    for (const auto& c : cases) {
        uint64_t pos = 0;
        unsigned first = 0;
        ASSERT_TRUE(nav->GetSeekPosByFrame(c.frame, pos, first)) << c.frame;
        EXPECT_EQ(pos, c.pos) << c.frame;
        EXPECT_EQ(first, c.first) << c.frame;
    }
    // An update, unlike a lookup, needs the exact first frame of an entry. Frame 11 is accepted,
    // while 12 lies inside an interval, 0 comes before the first entry and 31 comes after the
    // last, so those three are refused.
    EXPECT_TRUE(nav->UpdateSeekPosByFrame(11, uint64_t{5555}));
    uint64_t pos = 0;
    unsigned first = 0;
    ASSERT_TRUE(nav->GetSeekPosByFrame(15, pos, first));
    EXPECT_EQ(pos, 5555u);
    EXPECT_FALSE(nav->UpdateSeekPosByFrame(12, uint64_t{1}));
    EXPECT_FALSE(nav->UpdateSeekPosByFrame(0, uint64_t{1}));
    EXPECT_FALSE(nav->UpdateSeekPosByFrame(31, uint64_t{1}));
    // The signed overload reaches the same entries: frame 21 is index (21 - 1) / 10 = 2.
    int64_t signedPos = 77;
    EXPECT_TRUE(nav->UpdateSeekPosByFrame(21, signedPos));
    EXPECT_EQ(nav->entries.pData[2], 77u);
    // The signed offset is added to the stored positions, so 77 becomes 70.
    nav->OffsetSeekPos(-7);
    EXPECT_EQ(nav->entries.pData[2], 70u);
    // A zero interval cannot be divided by, so the lookup has to report failure even though the
    // entries are still there.
    nav->nFrameInterval = 0;
    EXPECT_FALSE(nav->GetSeekPosByFrame(5, pos, first));
}

// The entry count is the frame count divided by the interval, rounded up. With interval 5, 11
// frames store frames 1, 6 and 11, which makes 3 entries, while 10 frames store only 1 and 6.
TEST(KtlhdTables, SeekDataFollowsInterval) {
    struct Case {
        unsigned interval;
        unsigned frames;
        unsigned entries;
    } cases[] = {{1, 50, 50}, {5, 12, 3}, {5, 11, 3}, {5, 10, 2}, {10, 1, 1}};
    for (const auto& c : cases) {
        CKTLHDFile f;
        f.GetNavTable()->nFrameInterval = c.interval;
        f.InitNavTableSize(2, 0); // small capacity: the table must grow without losing entries
        for (unsigned frame = 1; frame <= c.frames; ++frame)
            f.AddSeekData(frame, frame * 10ull);
        const CKTLHDNavTable* nav = f.GetNavTable();
        ASSERT_EQ(nav->nEntries, c.entries) << c.interval << "/" << c.frames;
        // Entry k belongs to frame 1 + k * interval. With interval 5, entry 2 is frame 11 and
        // holds 110.
        for (unsigned k = 0; k < c.entries; ++k)
            EXPECT_EQ(nav->entries.pData[k], (1 + k * c.interval) * 10ull);
        // The next frame to be stored follows from the entry count and not from the last frame
        // seen: 12 frames at interval 5 leave 3 entries, so the next one is 16.
        EXPECT_EQ(f.GetNextNavFrame(), 1 + c.entries * c.interval);
    }
}

// After reading a container the navigation entries stay in the file, and the table only knows how
// to fetch them. Entries are stored relative to the stream start and come back as absolute file
// positions, so each expected value here adds start.
TEST(KtlhdTables, DeferredNavigationEntriesComeFromTheFile) {
    CKTLHDFile src;
    FillNav(src, 25);
    src.SetMode(KTLHD_MODE_NAVI, true);
    // 70000 is above 65535, so this last entry forces a width of three bytes on the whole table.
    src.GetNavTable()->entries.pData[2] = 70000; // 3-byte entries
    const Bytes bytes = ktlhdtest::WriteContainer(src, 8);
    // Each pass reads the container afresh, because ReadTable ends the deferred state that the
    // earlier checks depend on.
    for (bool vbrNav : {false, true}) {
        CKTLHDFile f;
        FILE* file = ktlhdtest::TempFileWith(bytes);
        ASSERT_NE(file, nullptr);
        ASSERT_TRUE(f.ReadFile(file));
        ASSERT_TRUE(f.GetMode(KTLHD_MODE_NAVI_AFTER_STREAM));
        CKTLHDNavTable* nav = f.GetNavTable();
        ASSERT_TRUE(nav->bDeferred);
        EXPECT_EQ(nav->nBytesPerEntry, 3u);
        int64_t start = 0;
        f.GetStreamDataStartPos(&start);
        EXPECT_EQ(nav->nStreamStart, static_cast<uint64_t>(start));
        f.SetHDHeaderMode(CKTLHDMetaHdr::kVBRNavTable, vbrNav);
        // The read position is parked at 5, away from the table, so that a lookup which moved the
        // file and did not put it back would show.
        int64_t before = 5;
        ASSERT_TRUE(f.SetReadFilePos(&before));
        uint64_t pos = 0;
        unsigned first = 0;
        // A lookup in a deferred table goes to the file only when the kVBRNavTable flag is set.
        // Without the flag it fails, so the expected result is the flag itself.
        EXPECT_EQ(nav->GetSeekPosByFrame(21, pos, first), vbrNav);
        if (vbrNav) {
            EXPECT_EQ(pos, 70000u + start);
            EXPECT_EQ(first, 21u);
        }
        int64_t after = 0;
        ASSERT_TRUE(f.GetReadFilePos(&after));
        EXPECT_EQ(after, 5); // the read position is restored
        // ReadFileEntry takes a zero-based entry index, not a frame number, and works with or
        // without the flag. Three entries make 3 the first index out of range, and index 1 is
        // frame 11.
        EXPECT_FALSE(nav->ReadFileEntry(3, pos));
        ASSERT_TRUE(nav->ReadFileEntry(1, pos));
        EXPECT_EQ(pos, 1100u + start);
        // ReadTable loads all entries into memory and clears bDeferred. The loaded values already
        // include the stream start, so it must not be added to them again.
        ASSERT_TRUE(nav->ReadTable());
        EXPECT_FALSE(nav->bDeferred);
        ASSERT_EQ(nav->entries.nCount, 3);
        EXPECT_EQ(nav->entries.pData[0], 100u + start);
        EXPECT_EQ(nav->entries.pData[2], 70000u + start);
        // Rewriting the read table gives the stream offsets again.
        f.SetMode(KTLHD_MODE_NAVI, true);
        Bytes again(f.PrepAppendixByType(KTLHD_CHUNK_NAVI));
        Bytes orig(src.PrepAppendixByType(KTLHD_CHUNK_NAVI));
        unsigned written = 0;
        ASSERT_TRUE(f.WriteAppendixToBuffer(KTLHD_CHUNK_NAVI, again.data(), written));
        ASSERT_TRUE(src.WriteAppendixToBuffer(KTLHD_CHUNK_NAVI, orig.data(), written));
        EXPECT_EQ(again, orig);
        fclose(file);
    }
}

// A copy gets its own entry array and the plain settings, but not the ties to a particular file:
// nEntriesPos goes back to 0 and m_owner is null.
TEST(KtlhdTables, NavigationTableCopiesDeeply) {
    CKTLHDFile f;
    FillNav(f, 25);
    CKTLHDNavTable* nav = f.GetNavTable();
    nav->dFrameDuration = 0.02;
    nav->nEntriesPos = 1234;
    CKTLHDNavTable copy(*nav);
    // The source is changed after the copy was made, so a shared array would show up as 1 instead
    // of 100.
    nav->entries.pData[0] = 1;
    EXPECT_EQ(copy.entries.pData[0], 100u);
    EXPECT_EQ(copy.nEntries, 3u);
    EXPECT_EQ(copy.nFrameInterval, 10u);
    EXPECT_EQ(copy.dFrameDuration, 0.02);
    EXPECT_EQ(copy.nEntriesPos, 0);
    EXPECT_EQ(copy.m_owner, nullptr);
    CKTLHDNavTable assigned;
    assigned = copy;
    EXPECT_EQ(assigned.entries.pData[2], 2100u);
    assigned.empty();
    EXPECT_EQ(assigned.nEntries, 0u);
    EXPECT_EQ(assigned.entries.nCount, 0);
}

// AddBranchData returns the value it was given, and a growth step of 0 at initialisation must not
// stop the table from growing past its first two slots.
TEST(KtlhdTables, BranchTableGrowsOneByOne) {
    CKTLHDFile f;
    f.InitBranchTableSize(2, 0);
    CKTLHDBranchTable* br = f.GetBranchTable();
    EXPECT_EQ(br->entries.nAlloc, 2);
    for (unsigned i = 0; i < 10; ++i)
        EXPECT_EQ(f.AddBranchData(100 + i), 100 + i);
    ASSERT_EQ(br->nEntries, 10u);
    for (unsigned i = 0; i < 10; ++i)
        EXPECT_EQ(br->entries.pData[i], 100 + i);
    // Capacity may run at most two slots ahead of the ten entries. Doubling from 2 would reach 16
    // and fail here.
    EXPECT_LE(br->entries.nAlloc, 12);
    // The width follows the stored values: 109 fits one byte, while 0x10000 needs 17 bits and so
    // three bytes.
    EXPECT_EQ(br->CalBytesPerEntry(), 1u);
    f.AddBranchData(0x10000);
    EXPECT_EQ(br->CalBytesPerEntry(), 3u);
    // The argument is subtracted here, so 100 becomes 0 and 101 becomes 1. This is the opposite
    // sign to OffsetSeekPos, which adds its argument.
    br->OffsetBranchPoint(100);
    EXPECT_EQ(br->entries.pData[0], 0u);
    CKTLHDBranchTable copy(*br);
    br->entries.pData[1] = 77;
    EXPECT_EQ(copy.entries.pData[1], 1u);
    EXPECT_EQ(copy.nEntries, 11u);
}

// Adding an asset at the offset of the last entry extends that entry's active list, and a higher
// offset opens a new entry. Offsets must not go backwards: 50 after 100 is refused and leaves the
// table as it was.
TEST(KtlhdTables, AssetEntries) {
    CKTLHDAssetTable a;
    EXPECT_TRUE(a.AddFrameOffsetEntry(0, 0));
    EXPECT_TRUE(a.AddFrameOffsetEntry(0, 1));
    ASSERT_EQ(a.GetNumEntries(), 1u);
    EXPECT_EQ(a.GetActiveList(0).nCount, 2u);
    EXPECT_EQ(a.GetActiveList(0).nIndex[0], 0u);
    EXPECT_EQ(a.GetActiveList(0).nIndex[1], 1u);
    EXPECT_TRUE(a.AddFrameOffsetEntry(100, 2));
    EXPECT_EQ(a.GetNumEntries(), 2u);
    EXPECT_EQ(a.nNumEntries, 2u);
    EXPECT_FALSE(a.AddFrameOffsetEntry(50, 0));
    EXPECT_EQ(a.GetNumEntries(), 2u);
    // Nine distinct assets: the first eight are kept.
    for (unsigned i = 0; i < 9; ++i)
        a.AddFrameOffsetEntry(200, i + 10);
    // Entry 2 is the one at offset 200. It was offered assets 10 to 18, so the eighth and last one
    // kept is 17.
    const CKTLHDAssetActiveList& list = a.GetActiveList(2);
    ASSERT_EQ(list.nCount, 8u);
    EXPECT_EQ(list.nIndex[7], 17u);
    EXPECT_FALSE(list.HasAssetIndex(18));
    EXPECT_EQ(list.GetMaxActiveIndex(), 17u);
    EXPECT_TRUE(a.CalBytesPerEntry());
    // The maximum is taken over all entries, whose lists hold 2, 1 and 8 assets.
    EXPECT_EQ(a.CalMaxNumActiveAssetsPerEntry(), 8u);
}

TEST(KtlhdTables, AssetNamesAndLimits) {
    CKTLHDAssetTable a;
    std::string name = "Main";
    EXPECT_TRUE(a.UpdateAssetName(0, name));
    EXPECT_EQ(a.GetNumNames(), 1u);
    std::string other = "Other";
    // An index equal to the name count appends, as index 0 did on the empty table. Index 3 would
    // leave a gap after the single name, so it is refused.
    EXPECT_FALSE(a.UpdateAssetName(3, other));
    EXPECT_TRUE(a.UpdateAssetName(0, other));
    EXPECT_EQ(a.GetName(0), "Other");
    EXPECT_TRUE(a.AddAssetName("Other")); // already held: not added again
    EXPECT_EQ(a.GetNumNames(), 1u);
    // The preset 9 shows that a failed search sets the index to 0. Since 0 is also a valid index,
    // callers have to check the return value.
    unsigned n = 9;
    EXPECT_FALSE(a.GetAssetIndexByName("Main", n));
    EXPECT_EQ(n, 0u);
    // A name longer than the one-byte name width is refused.
    EXPECT_FALSE(a.AddAssetName(std::string(256, 'x')));
    EXPECT_TRUE(a.AddAssetName(std::string(255, 'x')));
    // At most 255 names.
    for (unsigned i = a.GetNumNames(); i < 255; ++i) {
        const std::string number = std::to_string(i);
        EXPECT_TRUE(a.AddAssetName("n" + number));
    }
    EXPECT_EQ(a.GetNumNames(), 255u);
    EXPECT_FALSE(a.AddAssetName("one too many"));
    // "Other" and the long name take indices 0 and 1, and the numbered names start at 2, so each
    // number equals its index.
    EXPECT_TRUE(a.GetAssetIndexByName("n100", n));
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(a.CalMaxBitsPerActiveAssets(), 8u);
    // At most 255 entries.
    CKTLHDAssetTable b;
    for (unsigned i = 0; i < 255; ++i)
        EXPECT_TRUE(b.AddFrameOffsetEntry(i, 0));
    // Both ways of adding an entry respect the same limit. The offset 1000 is higher than the last
    // one, so only the count can be the reason for refusal.
    EXPECT_FALSE(b.AddFrameOffsetEntry(1000, 0));
    EXPECT_FALSE(b.AddPackedFrmOffsetEntry(1000, 1, 0));
    EXPECT_EQ(b.GetNumEntries(), 255u);
}

// The width is what the highest index, names - 1, needs, with a minimum of one bit. Five names
// have highest index 4, binary 100, hence 3 bits; nine names have 8, binary 1000, hence 4.
TEST(KtlhdTables, IndexBitsFollowNameCount) {
    const unsigned expected[] = {1, 1, 1, 2, 2, 3, 3, 3, 3, 4, 4};
    for (unsigned names = 0; names <= 10; ++names) {
        CKTLHDAssetTable a;
        for (unsigned i = 0; i < names; ++i)
            a.AddAssetName(std::string(1, static_cast<char>('a' + i)));
        EXPECT_EQ(a.CalMaxBitsPerActiveAssets(), expected[names]) << names;
    }
}

// Indices keep the order in which they were added, are held once each and must fit in one byte.
// Packing puts the first index in the highest bits of a 64-bit word.
TEST(KtlhdTables, ActiveListPacking) {
    CKTLHDAssetActiveList list;
    EXPECT_TRUE(list.AddAssetIndex(5));
    EXPECT_TRUE(list.AddAssetIndex(2));
    EXPECT_TRUE(list.AddAssetIndex(7));
    EXPECT_TRUE(list.AddAssetIndex(5)); // already held
    EXPECT_FALSE(list.AddAssetIndex(256));
    EXPECT_EQ(list.nCount, 3u);
    // 3 bits each: 101 010 111, then zeros -> 0xAB80 in the top 16 bits.
    EXPECT_EQ(list.PackActiveList(3), 0xAB80ull << 48);
    CKTLHDAssetActiveList back;
    // The packed word holds neither the index width nor the count, and its trailing zeros could be
    // read as index 0, so both numbers have to be passed in to unpack it.
    EXPECT_TRUE(back.UnpackActiveList(list.PackActiveList(3), 3, 3));
    ASSERT_EQ(back.nCount, 3u);
    EXPECT_EQ(back.nIndex[0], 5u);
    EXPECT_EQ(back.nIndex[1], 2u);
    EXPECT_EQ(back.nIndex[2], 7u);
    CKTLHDAssetActiveList full;
    // Eight indices of eight bits fill all 64 bits, the case with no spare bits to hide a wrong
    // shift.
    for (unsigned i = 0; i < 8; ++i)
        full.AddAssetIndex(255 - i);
    CKTLHDAssetActiveList again;
    again.UnpackActiveList(full.PackActiveList(8), 8, 8);
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_EQ(again.nIndex[i], 255 - i);
}

TEST(KtlhdTables, AssetTableCopiesDeeply) {
    CKTLHDAssetTable a;
    a.AddAssetName("A");
    a.AddFrameOffsetEntry(4, 0);
    CKTLHDAssetTable b(a);
    a.UpdateAssetName(0, "Z");
    // The same offset 4 extends the existing entry of a, so a copy that shared its list would now
    // report two assets.
    a.AddFrameOffsetEntry(4, 1);
    EXPECT_EQ(b.GetName(0), "A");
    EXPECT_EQ(b.GetActiveList(0).nCount, 1u);
    CKTLHDAssetTable c;
    c = a;
    EXPECT_EQ(c.GetName(0), "Z");
    EXPECT_EQ(c.GetActiveList(0).nCount, 2u);
    c.empty();
    EXPECT_EQ(c.GetNumNames(), 0u);
    EXPECT_EQ(c.GetNumEntries(), 0u);
    // empty() has to reset the separate nNumNames field as well as the stored names.
    EXPECT_EQ(c.nNumNames, 0u);
}
