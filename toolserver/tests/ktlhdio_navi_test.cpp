// KTLHDio navigation: the frame lists against the container reader's navigation table,
// synthesised frames, frame-range copies with the table written for them, joins, entry widths,
// unsound tables, blackout frames and a stream past 4 GiB.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "toolserver/internal/KTLHDio.h"
#include "toolserver/tests/tool_fixture.h"

using ktlhdtest::AppendRawChunk;
using tooltest::BE;
using tooltest::Bytes;
using tooltest::FieldContainer;
using tooltest::FieldModel;
using tooltest::ReadBytes;
using tooltest::ReadModel;
using tooltest::TempDir;
using tooltest::WriteBytes;

namespace {

// 100 frames of 40 to 89 bytes (the file needs ceil((50000 + 1000) / 512) = 100).
FieldModel VbrModel(uint64_t* streamBytes) {
    FieldModel m;
    // Since 37 and 50 share no factor, 50 frames in a row take each size from 40 to 89 once. The
    // starts begin 0, 40, 117, and the frames add up to 6450 bytes, which the rounding to four
    // makes 6452.
    uint64_t at = 0;
    for (unsigned i = 0; i < 100; ++i) {
        m.navi.push_back(at);
        at += 40 + (i * 37) % 50;
    }
    *streamBytes = (at + 3) / 4 * 4;
    return m;
}

// Turns a thrown ErrorCodes into its number so that it can be compared; 0 means nothing was
// thrown. Other exception types pass through and fail the test in gtest.
int Thrown(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ErrorCodes& e) {
        return e.code;
    }
    return 0;
}

// The stream data payload of a container file, read through the container reader's positions.
Bytes StreamOf(const std::string& path) {
    CKTLHDFile model;
    // An unreadable file yields an empty result, which then differs from the expected bytes
    // instead of stopping the test.
    if (!ReadModel(path, model)) return {};
    int64_t start = 0;
    model.GetStreamDataStartPos(&start);
    const Bytes all = ReadBytes(path);
    const uint64_t size = model.GetStreamChunk()->nStreamSize;
    // The length is the size stated in the chunk, so the stream must be present in full; a file
    // cut short would put the end iterator past the buffer.
    return Bytes(all.begin() + start, all.begin() + start + static_cast<int64_t>(size));
}

// Navigation entries of a container file as the container reader reads them, made relative to
// the stream data.
std::vector<uint64_t> NaviOf(const std::string& path) {
    CKTLHDFile model;
    std::vector<uint64_t> v;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return v;
    if (model.ReadFile(f)) {
        int64_t start = 0;
        model.GetStreamDataStartPos(&start);
        CKTLHDNavTable* t = model.GetNavTable();
        for (unsigned i = 0; i < t->nEntries; ++i) {
            uint64_t pos = 0;
            // An entry that cannot be read ends the list early, and the caller sees a shorter
            // vector than it expects.
            if (!t->ReadFileEntry(i, pos)) break;
            // The reader gives positions in the file, while KTLHDio's lists and the model count
            // from the first stream byte, so the start is subtracted before they are compared.
            v.push_back(pos - static_cast<uint64_t>(start));
        }
    }
    fclose(f);
    return v;
}

// A variable rate file on disk, opened and with its navigation read. The constructor uses EXPECT
// because gtest's ASSERT macros return from the function and cannot be used in a constructor. As
// io is declared after dir, it is destroyed first.
struct VbrFile {
    TempDir dir;
    std::string path;
    uint64_t streamBytes = 0;
    FieldModel model;
    KTLHDio io;
    VbrFile() {
        model = VbrModel(&streamBytes);
        path = dir.File("vbr.ktlhd");
        WriteBytes(path, FieldContainer(model, streamBytes));
        EXPECT_EQ(io.SetOpen(path), 0);
        EXPECT_EQ(io.ReadNavigation(), 0);
    }
};

} // namespace

TEST(KtlhdioNavi, ListsAgreeWithTheContainerReader) {
    VbrFile f;
    EXPECT_FALSE(f.io.NoNavi());
    // 0 says that single frames can be addressed; files whose frames have no known position give
    // 30.
    EXPECT_EQ(f.io.FrameOps(), 0);
    EXPECT_EQ(f.io.FrameStarts(), NaviOf(f.path));
    EXPECT_EQ(f.io.FrameStarts(), f.model.navi);
    ASSERT_EQ(f.io.FrameSizes().size(), 100u);
    // The loop leaves out frame 99, whose end has no following entry to come from.
    for (size_t i = 0; i + 1 < 100; ++i) {
        EXPECT_EQ(f.io.FrameSizes()[i], 40 + (i * 37) % 50) << i;
        EXPECT_EQ(f.io.FrameEnds()[i], f.model.navi[i + 1]) << i;
    }
    // Frame 99 starts at 6397 and has 53 bytes of its own. Its end is the end of the stream, 6452,
    // so its size becomes 55.
    EXPECT_EQ(f.io.FrameEnds().back(), f.streamBytes); // the last frame takes the padding
    EXPECT_EQ(f.io.FrameSizes().back(), f.streamBytes - f.model.navi.back());
}

TEST(KtlhdioNavi, RangeCopiesWithTheirTableReadBack) {
    VbrFile f;
    const Bytes stream = StreamOf(f.path);
    ASSERT_EQ(stream.size(), f.streamBytes);
    // The end frame is exclusive and 0 stands for the end of the file, so {99, 0} is the last
    // frame alone and {0, 0} the whole stream.
    const struct {
        uint64_t first, end;
        uint64_t from, to; // frames copied
    } cases[] = {{10, 20, 10, 20}, {5, 0, 5, 100}, {0, 0, 0, 100}, {0, 1, 0, 1}, {99, 0, 99, 100}};
    for (const auto& c : cases) {
        const std::string out = f.dir.File("cut.ktlhd");
        {
            // The inner block closes the output before it is read back below.
            kstream o;
            ASSERT_TRUE(o.open(out, "wb"));
            // The entry width is settled first, then the metadata chunks, the stream data and the
            // table follow. The table comes after the data because its entries describe the frames
            // just exported.
            f.io.CheckNaviWidth(f.io, f.io);
            f.io.SaveChunks(o);
            f.io.OpenHeader("STRMDATA", o);
            testing::internal::CaptureStdout();
            EXPECT_EQ(f.io.ExportData(c.first, c.end, o), 0);
            const std::string said = testing::internal::GetCapturedStdout();
            // The message counts frames from 1: first frame 10 is announced as 11, followed by the
            // number of frames read.
            EXPECT_EQ(said, "DATA: Beginning at " + std::to_string(c.from + 1) + " read " +
                                std::to_string(c.to - c.from) + " frames.\n");
            f.io.CloseHeader(o);
            f.io.OpenNaviHeader(o);
            f.io.ExportNavi(c.first, c.end, f.io, o);
            f.io.CloseNaviHeader(o);
        }
        const uint64_t from = f.model.navi[c.from];
        // Frame 100 has no entry, so a range that reaches the end takes the stream size instead.
        const uint64_t to = c.to < 100 ? f.model.navi[c.to] : f.streamBytes;
        EXPECT_EQ(f.io.EstimateSize(c.first, c.end), to - from);
        // The same object makes all five copies, so its byte count has to start anew with each of
        // them.
        EXPECT_EQ(f.io.ExportedBytes(), to - from);
        Bytes want(stream.begin() + static_cast<int64_t>(from), stream.begin() + static_cast<int64_t>(to));
        // Frames 10 to 19 hold 615 bytes. The stream chunk of the copy is filled with zeros to
        // 616, whereas EstimateSize and ExportedBytes both report the unpadded 615.
        want.resize((want.size() + 3) / 4 * 4, 0);
        EXPECT_EQ(StreamOf(out), want) << c.first;
        std::vector<uint64_t> navi;
        // The entries of a copy count from its own first frame, so the source position of that
        // frame is taken off and the table begins with 0.
        for (uint64_t i = c.from; i < c.to; ++i)
            navi.push_back(f.model.navi[i] - from);
        EXPECT_EQ(NaviOf(out), navi) << c.first;
        // The copy opens and reads its own table back.
        KTLHDio back;
        ASSERT_EQ(back.SetOpen(out), 0);
        ASSERT_EQ(back.ReadNavigation(), 0);
        EXPECT_EQ(back.FrameStarts(), navi);
        // The width follows the source's 6452 stream bytes and not the size of the copy: even the
        // copy of frame 0 alone, 40 bytes, keeps two-byte entries.
        EXPECT_EQ(back.NaviWidth(), f.streamBytes > 255 ? 2 : 1);
    }
    // An end at or before the first frame is an empty range of 0 bytes, except for end 0, which
    // means the end of the file.
    EXPECT_EQ(f.io.EstimateSize(7, 5), 0u);
    EXPECT_EQ(f.io.EstimateSize(7, 7), 0u);
}

TEST(KtlhdioNavi, JoinedTablesContinueAfterTheFirstFile) {
    VbrFile a, b;
    const std::string out = a.dir.File("join.ktlhd");
    {
        kstream o;
        ASSERT_TRUE(o.open(out, "wb"));
        // Both files are passed because one table must hold positions across the two streams
        // together.
        a.io.CheckNaviWidth(a.io, b.io);
        a.io.SaveChunks(o);
        a.io.OpenHeader("STRMDATA", o);
        // Both exports write into the one stream chunk that a opened. Nothing is padded between
        // them; the zeros come after the last frame of b.
        a.io.ExportData(90, 0, o);
        b.io.ExportData(0, 5, o);
        a.io.CloseHeader(o);
        a.io.OpenNaviHeader(o);
        a.io.ExportNavi(90, 0, a.io, o);
        // Passing a.io lets the entries of b continue after the bytes exported from a. Frames 90
        // to 99 with the padding of a take 617 bytes, so b's frames start at 617, 657, 734 and so
        // on.
        b.io.ExportNavi(0, 5, a.io, o);
        a.io.CloseNaviHeader(o);
    }
    const uint64_t firstPart = a.streamBytes - a.model.navi[90];
    std::vector<uint64_t> navi;
    for (unsigned i = 90; i < 100; ++i)
        navi.push_back(a.model.navi[i] - a.model.navi[90]);
    for (unsigned i = 0; i < 5; ++i)
        navi.push_back(firstPart + b.model.navi[i]);
    EXPECT_EQ(NaviOf(out), navi);
    // The count in b now covers both parts: 617 + 320 = 937 bytes, which the padded stream rounds
    // up to 940.
    EXPECT_EQ(b.io.ExportedBytes(), firstPart + b.model.navi[5]);
    const Bytes sa = StreamOf(a.path), sb = StreamOf(b.path);
    Bytes want(sa.begin() + static_cast<int64_t>(a.model.navi[90]), sa.end());
    want.insert(want.end(), sb.begin(), sb.begin() + static_cast<int64_t>(b.model.navi[5]));
    want.resize((want.size() + 3) / 4 * 4, 0);
    EXPECT_EQ(StreamOf(out), want);
}

TEST(KtlhdioNavi, EntryWidthOfTheStreamBytes) {
    // The width is the fewest bytes that can hold the total stream size, and at least 1. 255 fits
    // one byte and 256 needs two; 40000 + 30000 = 70000 exceeds 65535 and needs three; 2^32 needs
    // five.
    const struct {
        uint64_t a, b;
        bool same;
        int width;
    } cases[] = {
        {300, 0, true, 2}, {255, 0, true, 1},        {256, 0, true, 2},   {40000, 30000, false, 3},
        {0, 0, true, 1},   {1ull << 32, 0, true, 5}, {65535, 0, true, 2}, {(1ull << 40) - 1, 0, true, 5}};
    // A table of one entry, then stream data whose size field says the size; the file holds
    // only its first 4 bytes, which the walk accepts as a stream cut short.
    auto file = [](const std::string& path, uint64_t size) {
        Bytes b;
        AppendRawChunk(b, "KTLHDHDR", 16, {0, 0, 0, 0, 0x80, 0, 0, 0, 0, 3, 0, 0x15, 1, 0, 0, 0});
        // The table stands before the stream chunk, since nothing could be found behind a stream
        // whose stated size runs past the end of the file.
        AppendRawChunk(b, "NAVI-TBL", 8, {0, 0, 0, 1, 0, 1, 1, 0});
        AppendRawChunk(b, "STRMDATA", size, Bytes(4, 0));
        WriteBytes(path, b);
    };
    for (const auto& c : cases) {
        TempDir dir;
        file(dir.File("a.ktlhd"), c.a);
        file(dir.File("b.ktlhd"), c.b);
        KTLHDio a, b;
        ASSERT_EQ(a.SetOpen(dir.File("a.ktlhd")), 0);
        ASSERT_EQ(b.SetOpen(dir.File("b.ktlhd")), 0);
        ASSERT_EQ(a.ReadNavigation(), 0);
        // The size is the one stated in the chunk, not the number of bytes present.
        EXPECT_EQ(a.StreamDataSize(), c.a);
        if (c.same) {
            // The same object given twice is counted once. Otherwise 255 would become 510 and need
            // two bytes.
            a.CheckNaviWidth(a, a);
            EXPECT_EQ(a.NaviWidth(), c.width) << c.a;
        } else {
            // Both objects receive the common width, because each writes its own entries into the
            // joined table.
            a.CheckNaviWidth(a, b);
            EXPECT_EQ(a.NaviWidth(), c.width) << c.a;
            EXPECT_EQ(b.NaviWidth(), c.width) << c.a;
        }
    }
}

TEST(KtlhdioNavi, FixedFramesWithoutATable) {
    TempDir dir;
    Bytes b;
    AppendRawChunk(b, "KTLHDHDR", 16, {0, 0, 0, 0, 0x80, 0, 0, 0, 0, 3, 0, 0x18, 1, 0, 0, 0});
    // The payload field 0x07DD = 2013 is the fixed frame size from which the positions are worked
    // out when there is no table.
    AppendRawChunk(b, "CORESSMD", 12,
                   {0, 0xBB, 0x80, 0x05, 0xE5, 0, 0x0F, 0, 0, 0x07, 0xDD, 0}); // payload 2013
    AppendRawChunk(b, "STRMDATA", 20132, Bytes(20132, 0x11));
    WriteBytes(dir.File("cbr.ktlhd"), b);
    KTLHDio io;
    ASSERT_EQ(io.SetOpen(dir.File("cbr.ktlhd")), 0);
    ASSERT_EQ(io.ReadNavigation(), 0);
    EXPECT_TRUE(io.NoNavi());
    EXPECT_EQ(io.FrameOps(), 0);
    ASSERT_EQ(io.FrameStarts().size(), 10u); // 20132 / 2013
    for (unsigned i = 0; i < 10; ++i) {
        EXPECT_EQ(io.FrameStarts()[i], i * 2013u);
        EXPECT_EQ(io.FrameSizes()[i], 2013u);
        // The last end is 20130. The two bytes left of the 20132 make no frame and are not added
        // to the last one, unlike the padding in a file with a table.
        EXPECT_EQ(io.FrameEnds()[i], (i + 1) * 2013u);
    }
    // Its copies get no navigation table.
    kstream o;
    ASSERT_TRUE(o.open(dir.File("nonavi.bin"), "wb"));
    // All three table calls must write nothing for such a file, not even an empty chunk header.
    io.OpenNaviHeader(o);
    io.ExportNavi(0, 0, io, o);
    io.CloseNaviHeader(o);
    o.close();
    EXPECT_TRUE(ReadBytes(dir.File("nonavi.bin")).empty());
    EXPECT_EQ(io.ExportedBytes(), 0u);

    // A stream data size far beyond the file's end: frames only over the bytes that are there.
    for (int i = 0; i < 8; ++i)
        b[32 + 28 + 8 + i] = static_cast<uint8_t>(uint64_t{20132000} >> (8 * (7 - i)));
    // The rewritten size field starts at byte 68: 32 for the header chunk, 28 for the core chunk
    // and 8 for the stream chunk's name. It is stored with the high byte first.
    WriteBytes(dir.File("cut.ktlhd"), b);
    KTLHDio cut;
    ASSERT_EQ(cut.SetOpen(dir.File("cut.ktlhd")), 0);
    EXPECT_EQ(cut.StreamDataSize(), 20132000u);
    // The stated 20132000 bytes would give thousands of frames; the 20132 bytes present give 10.
    EXPECT_EQ(cut.FakeNavigation(), 10);
}

TEST(KtlhdioNavi, VbrWithoutTableOrWithAnIntervalCannotAddressFrames) {
    TempDir dir;
    Bytes b;
    AppendRawChunk(b, "KTLHDHDR", 16, {0, 0, 0, 0, 0x80, 0, 0, 0, 0, 3, 0, 0x11, 1, 0, 0, 0});
    AppendRawChunk(b, "STRMDATA", 400, Bytes(400, 0x11));
    WriteBytes(dir.File("vbr.ktlhd"), b);
    KTLHDio io;
    ASSERT_EQ(io.SetOpen(dir.File("vbr.ktlhd")), 0);
    // A missing table is no error while navigation is read. The list stays empty because varying
    // sizes cannot be worked out, and the refusal comes with the frame operations.
    ASSERT_EQ(io.ReadNavigation(), 0);
    EXPECT_TRUE(io.FrameStarts().empty());
    EXPECT_EQ(io.FrameOps(), 30);
    kstream o;
    ASSERT_TRUE(o.open(dir.File("x.bin"), "wb"));
    EXPECT_EQ(Thrown([&] { io.ExportData(0, 0, o); }), 30);
    EXPECT_EQ(Thrown([&] { io.EstimateSize(0, 0); }), 30);

    FieldModel m;
    // Ten entries at an interval of 10 cover 100 frames, so nine of every ten frames have no
    // position of their own. Even the range 0 to 1, which starts at a listed entry, is refused.
    m.navi = {0, 100, 200, 300, 400, 500, 600, 700, 800, 900};
    m.naviInterval = 10;
    WriteBytes(dir.File("ten.ktlhd"), FieldContainer(m, 1000));
    KTLHDio ten;
    ASSERT_EQ(ten.SetOpen(dir.File("ten.ktlhd")), 0);
    ASSERT_EQ(ten.ReadNavigation(), 0);
    EXPECT_EQ(ten.FrameOps(), 30);
    EXPECT_EQ(Thrown([&] { ten.ExportData(0, 1, o); }), 30);
    EXPECT_EQ(Thrown([&] { ten.ExportNavi(0, 1, ten, o); }), 30);
}

TEST(KtlhdioNavi, UnsoundTablesAreRefused) {
    const Bytes stream(400, 0x22);
    // A table is a four-byte count, a two-byte interval, a one-byte width and the entries. At
    // width 2 the bytes 1, 0x91 are 401, beyond the 400 stream bytes, while 1, 0x8F are 399 and
    // still inside.
    const struct {
        const char* name;
        Bytes navi;
        int code;
    } cases[] = {
        {"width 0", {0, 0, 0, 1, 0, 1, 0, 0}, 5},
        {"width 9", {0, 0, 0, 1, 0, 1, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5},
        {"count past the chunk", {0, 0, 0, 3, 0, 1, 1, 0, 4, 0, 0}, 5},
        {"falling", {0, 0, 0, 3, 0, 1, 1, 0, 100, 50, 0}, 5},
        {"past the stream", {0, 0, 0, 2, 0, 1, 2, 0, 0, 1, 0x91, 0, 0, 0, 0}, 5},
        {"count past the file", {0, 0, 0x10, 0, 0, 1, 1, 0}, 5},
        {"count 0", {0, 0, 0, 0, 0, 1, 1, 0}, 0},
        {"sound", {0, 0, 0, 3, 0, 1, 2, 0, 0, 0, 100, 1, 0x8F, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Bytes b;
        AppendRawChunk(b, "KTLHDHDR", 16, {0, 0, 0, 0, 0x80, 0, 0, 0, 0, 3, 0, 0x15, 1, 0, 0, 0});
        AppendRawChunk(b, "STRMDATA", stream.size(), stream);
        Bytes navi = c.navi;
        // Chunk payloads are filled to a multiple of four, so zeros can follow the last entry
        // without being part of the table.
        navi.resize((navi.size() + 3) / 4 * 4, 0);
        // The table that claims 4096 entries says so in its size too; the file ends earlier.
        AppendRawChunk(b, "NAVI-TBL", navi[2] == 0x10 ? 4104 : navi.size(), navi);
        WriteBytes(dir.File("t.ktlhd"), b);
        KTLHDio io;
        // Opening succeeds for the bad tables as well; they are judged when the navigation is
        // read.
        ASSERT_EQ(io.SetOpen(dir.File("t.ktlhd")), 0) << c.name;
        EXPECT_EQ(io.ReadNavigation(), c.code) << c.name;
        if (c.code == 0) {
            // Two cases return 0, and the low byte of the count tells them apart: count 0 is
            // accepted and gives no frames.
            const std::vector<uint64_t> want =
                navi[3] == 0 ? std::vector<uint64_t>{} : std::vector<uint64_t>{0, 100, 399};
            EXPECT_EQ(io.FrameStarts(), want) << c.name;
        }
    }
}

TEST(KtlhdioNavi, BlackoutFrames) {
    TempDir dir;
    Bytes b;
    AppendRawChunk(b, "KTLHDHDR", 16, Bytes(16, 0));
    Bytes black(512);
    // The bytes vary along the frame, so a copy with shifted or missing bytes would differ from
    // the expected repeats.
    for (size_t i = 0; i < black.size(); ++i)
        black[i] = static_cast<uint8_t>(i * 3);
    AppendRawChunk(b, "BLACKOUT", 512, black);
    AppendRawChunk(b, "STRMDATA", 8, Bytes(8, 0));
    WriteBytes(dir.File("b.ktlhd"), b);
    KTLHDio io;
    ASSERT_EQ(io.SetOpen(dir.File("b.ktlhd")), 0);
    // The argument 3 yields four positions, the last at 3 x 512 = 1536, and the end of that frame
    // is 2048.
    io.FakeNavigationBlackout(3);
    EXPECT_EQ(io.FrameStarts(), (std::vector<uint64_t>{0, 512, 1024, 1536}));
    EXPECT_EQ(io.FrameEnds().back(), 2048u);
    kstream o;
    ASSERT_TRUE(o.open(dir.File("four.bin"), "wb"));
    io.ExportBlackout(4, o);
    // A count of 0 adds nothing, so the file holds just the four repeats written before.
    io.ExportBlackout(0, o);
    o.close();
    Bytes want;
    for (int i = 0; i < 4; ++i)
        want.insert(want.end(), black.begin(), black.end());
    EXPECT_EQ(ReadBytes(dir.File("four.bin")), want);

    Bytes e;
    AppendRawChunk(e, "KTLHDHDR", 16, Bytes(16, 0));
    // The chunk exists but has no bytes to repeat: no positions can be made from it, and exporting
    // throws 31.
    AppendRawChunk(e, "BLACKOUT", 0, {});
    WriteBytes(dir.File("e.ktlhd"), e);
    KTLHDio empty;
    ASSERT_EQ(empty.SetOpen(dir.File("e.ktlhd")), 0);
    empty.FakeNavigationBlackout(3);
    EXPECT_TRUE(empty.FrameStarts().empty());
    ASSERT_TRUE(o.open(dir.File("none.bin"), "wb"));
    EXPECT_EQ(Thrown([&] { empty.ExportBlackout(4, o); }), 31);
}

TEST(KtlhdioNavi, StreamPastFourGibibytesUsesFiveByteEntries) {
    TempDir dir;
    const uint64_t far = (uint64_t{5} << 30); // frame 1 starts 5 GiB into the stream
    FieldModel m;
    // 536 samples plus the delay of 1000 make 1536, exactly three frames of 512, to match the
    // three entries.
    m.samples = 3 * 512 - 1000; // three frames with the delay
    m.frames = 3;
    m.navi = {0, far, far + 64};
    CKTLHDFile model;
    tooltest::FillFieldModel(model, m);
    const uint64_t streamBytes = far + 128;
    // The size must be set before the header is laid out, as the stream bytes are written by hand
    // below and the header carries their length. PrepHeader gives the buffer size that
    // WriteHeaderToBuffer then fills.
    model.GetStreamChunk()->nStreamSize = streamBytes;
    Bytes head(model.PrepHeader());
    unsigned written = 0;
    ASSERT_TRUE(model.WriteHeaderToBuffer(head.data(), written));
    Bytes app(model.PrepAppendix());
    ASSERT_TRUE(model.WriteAppendixToBuffer(app.data(), written));
    // Header, a sparse stream with real frames at its end, appendix.
    const std::string path = dir.File("big.ktlhd");
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(head.data(), 1, head.size(), f), head.size());
        Bytes frame0(64, 0xA0);
        ASSERT_EQ(fwrite(frame0.data(), 1, 64, f), 64u);
        // Seeking past the end and writing there leaves a gap that reads as zeros, so frame 0 gets
        // its 5 GiB length without those bytes being written.
        ASSERT_EQ(fseeko(f, static_cast<off_t>(head.size() + far), SEEK_SET), 0);
        // These 128 bytes are frames 1 and 2, 64 each. Their values 1 to 128 differ from the gap's
        // zeros, so a position cut to 32 bits would read something else.
        Bytes frames(128);
        for (size_t i = 0; i < frames.size(); ++i)
            frames[i] = static_cast<uint8_t>(i + 1);
        ASSERT_EQ(fwrite(frames.data(), 1, frames.size(), f), frames.size());
        ASSERT_EQ(fwrite(app.data(), 1, app.size(), f), app.size());
        fclose(f);
    }
    KTLHDio io;
    ASSERT_EQ(io.SetOpen(path), 0);
    ASSERT_EQ(io.ReadNavigation(), 0);
    EXPECT_EQ(io.NaviWidth(), 5);
    EXPECT_EQ(io.FrameStarts(), NaviOf(path));
    EXPECT_EQ(io.FrameStarts(), m.navi);
    // Frame 0 is only measured. The export below starts at frame 1, which tests a seek beyond 4
    // GiB while copying 128 bytes.
    EXPECT_EQ(io.EstimateSize(0, 1), far);
    EXPECT_EQ(io.EstimateSize(1, 0), 128u);
    kstream o;
    ASSERT_TRUE(o.open(dir.File("tail.bin"), "wb"));
    testing::internal::CaptureStdout();
    io.ExportData(1, 0, o);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DATA: Beginning at 2 read 2 frames.\n");
    o.close();
    Bytes want(128);
    for (size_t i = 0; i < want.size(); ++i)
        want[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(ReadBytes(dir.File("tail.bin")), want);
}

TEST(KtlhdioNavi, TextReports) {
    TempDir dir;
    Bytes b;
    AppendRawChunk(b, "KTLHDHDR", 16, {0, 0, 0, 0, 0x80, 0, 0, 0, 0, 3, 0, 0x15, 1, 0, 0, 0});
    // Three one-byte entries, 0, 8 and 20, then two bytes of padding. The frames are 8, 12 and 4
    // bytes long, the last ending with the 24-byte stream.
    AppendRawChunk(b, "NAVI-TBL", 12, {0, 0, 0, 3, 0, 1, 1, 0, 8, 20, 0, 0});
    AppendRawChunk(b, "STRMDATA", 24, {0x7F, 0xFE, 0x80, 0x01, 1, 2,  3,  4,  0x64, 0x58, 0x20, 0x25,
                                       5,    6,    7,    8,    9, 10, 11, 12, 0x7F, 0xFE, 0x80, 0x01});
    const std::string path = dir.File("r.ktlhd");
    WriteBytes(path, b);
    KTLHDio io;
    ASSERT_EQ(io.SetOpen(path), 0);
    ASSERT_EQ(io.ReadNavigation(), 0);
    const auto text = [](const std::string& p) {
        const Bytes t = ReadBytes(p);
        return std::string(t.begin(), t.end());
    };
    testing::internal::CaptureStdout();
    io.VeriyNavi();
    const std::string said = testing::internal::GetCapturedStdout();
    // Entry 1 points at 64582025, while the other two point at 7ffe8001; it is the one marked as
    // an error, and the scan still goes on to the end.
    EXPECT_NE(said.find("00000000:00000008 64582025 ERROR\n"), std::string::npos);
    EXPECT_NE(said.find("Completed scan of navi data. Check file 'navi.txt'\n"), std::string::npos);
    EXPECT_EQ(text(dir.File("navi.txt")), "FILE: " + path +
                                              "\nnavi_num_frames ACT = 3\nentry_size = 1 bytes\n"
                                              "navi_num_frames VEC = 3\n"
                                              "00000000: 00000000:00000000 7ffe8001\n"
                                              "00000001: 00000000:00000008 64582025 ERROR\n"
                                              "00000002: 00000000:00000014 7ffe8001\n");
    // VeriyNavi puts navi.txt beside the input, but the next two reports go to the current
    // directory. It is switched to the temporary one for them and then restored.
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    io.NaviSum();
    io.NaviDelta();
    std::filesystem::current_path(here);
    // Each line gives the frame number, its start and its end.
    EXPECT_EQ(text(dir.File("navisum.txt")), "0 0 8\n1 8 20\n2 20 24\n");
    // The second column is the frame size and the last its change from the frame before: 12 - 8 =
    // +4, 4 - 12 = -8, with +0 for the first frame.
    EXPECT_EQ(text(dir.File("navidelta.txt")), "0 8 6000 +0\n1 12 9000 +4\n2 4 3000 -8\n");

    // Without a table.
    Bytes c;
    AppendRawChunk(c, "KTLHDHDR", 16, {0, 0, 0, 0, 0x80, 0, 0, 0, 0, 3, 0, 0x10, 1, 0, 0, 0});
    AppendRawChunk(c, "STRMDATA", 8, Bytes(8, 0));
    const std::string cbr = dir.File("c.ktlhd");
    WriteBytes(cbr, c);
    KTLHDio plain;
    ASSERT_EQ(plain.SetOpen(cbr), 0);
    ASSERT_EQ(plain.ReadNavigation(), 0);
    testing::internal::CaptureStdout();
    plain.VeriyNavi();
    std::filesystem::current_path(dir.path());
    plain.NaviSum();
    std::filesystem::current_path(here);
    // The first line comes from VeriyNavi and the second from NaviSum, in the order of the calls.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FLAGS: No navi data is present\nThis is a CBR stream\n");
    // The earlier navi.txt lay in the same folder, so an exact match also shows that the file is
    // replaced and not appended to.
    EXPECT_EQ(text(dir.File("navi.txt")), "FILE: " + cbr + "\nFLAGS: No navi data is present\n");
}

TEST(KtlhdioSave, WholeFileKeepsItsStreamByteForByte) {
    VbrFile f;
    KTLHDio io;
    testing::internal::CaptureStdout();
    // Save is preceded by the full Open here, not by the quiet SetOpen that the fixture used for
    // its own object.
    ASSERT_EQ(io.Open(f.path), 0);
    const std::string out = f.dir.File("whole.ktlhd");
    // The stop timecode lies 80 samples before the real end, but (1000 + 49920) / 512 rounds up to
    // 100, so no frame is lost. The output path is given in quotes, which must be removed.
    ASSERT_EQ(io.Save(io.GetTimecodeStart(), io.GetTimecodeStop(false), "\"" + out + "\""), 0);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("Number of frames 100\n"), std::string::npos);
    // The source stream is already a multiple of four bytes long, so the copy needs no further
    // padding.
    EXPECT_EQ(StreamOf(out), StreamOf(f.path));
    EXPECT_EQ(NaviOf(out), f.model.navi);
    CKTLHDFile model;
    ASSERT_TRUE(ReadModel(out, model));
    const CKTLHDAudioPresMetaHdr* p = model.GetAudioPresHdr(0);
    EXPECT_EQ(p->nNumFrames, 100u);
    // Start to 01:00:01:01 = 172849920: 49920 samples. The copy starts where the file does, so
    // its delay is the file's: 1000 = 488 into frame 1, plus one whole frame.
    EXPECT_EQ(p->nNumSourceSamples, 49920u);
    EXPECT_EQ(p->nCodecDelay, 1000u);
    EXPECT_EQ(model.GetTimeCodeHdr()->sStart, "01:00:00:00");
}

TEST(KtlhdioSave, TrimKeepsTheFramesOfTheRange) {
    VbrFile f;
    KTLHDio io;
    testing::internal::CaptureStdout();
    ASSERT_EQ(io.Open(f.path), 0);
    const std::string out = f.dir.File("trim.ktlhd");
    // In 01:00:00:10 = 19200 samples after the start, decoded sample 1000 + 19200 = 20200, 232
    // into frame 39: delay 232 + one whole frame = 744, first frame (20200 - 744) / 512 = 38.
    // Out 01:00:00:20 = 38400 samples: frame ceil((1000 + 38400) / 512) = 77.
    ASSERT_EQ(io.Save("01:00:00:10", "01:00:00:20", out), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Number of frames 39\n"), std::string::npos);
    const Bytes src = StreamOf(f.path);
    // The range is frames 38 to 76, with 77 exclusive: 77 - 38 = 39 frames, the number printed and
    // the number in the header.
    Bytes want(src.begin() + static_cast<int64_t>(f.model.navi[38]),
               src.begin() + static_cast<int64_t>(f.model.navi[77]));
    want.resize((want.size() + 3) / 4 * 4, 0);
    EXPECT_EQ(StreamOf(out), want);
    std::vector<uint64_t> navi;
    for (unsigned i = 38; i < 77; ++i)
        navi.push_back(f.model.navi[i] - f.model.navi[38]);
    EXPECT_EQ(NaviOf(out), navi);
    CKTLHDFile model;
    ASSERT_TRUE(ReadModel(out, model));
    EXPECT_EQ(model.GetAudioPresHdr(0)->nNumFrames, 39u);
    // The sample count is the distance between the two timecodes, 38400 - 19200. It does not
    // include the extra samples that the copied frames hold around the range.
    EXPECT_EQ(model.GetAudioPresHdr(0)->nNumSourceSamples, 19200u);
    EXPECT_EQ(model.GetAudioPresHdr(0)->nCodecDelay, 744u);
    EXPECT_EQ(model.GetTimeCodeHdr()->sStart, "01:00:00:10");
    // The header start moves with the cut: 172800000 + 19200.
    EXPECT_EQ(model.GetMetaHdr()->nTCStart, 172819200u);
    // An output that cannot be created.
    EXPECT_EQ(io.Save("01:00:00:10", "01:00:00:20", f.dir.File("no/such/folder/x.ktlhd")), 3);
}
