// KTLHDio opening, chunk walk, chunk access, copies, new chunks and free space, on containers
// made by the stream library's writer or built byte by byte, all through real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "toolserver/internal/KTLHDio.h"
#include "toolserver/tests/tool_fixture.h"

using ktlhdtest::AppendRawChunk;
using tooltest::BE;
using tooltest::Bytes;
using tooltest::ReadBytes;
using tooltest::TempDir;
using tooltest::WriteBytes;

namespace {

// A header chunk with the given id bytes, then one TIMECODE-sized chunk.
Bytes HeaderThenChunk(const char* firstId, uint64_t secondSize) {
    // The size argument and the payload of AppendRawChunk are independent. The second payload is
    // 16 bytes whatever secondSize says, so a caller passing 14 gets a header that disagrees with
    // the bytes behind it.
    Bytes b;
    AppendRawChunk(b, firstId, 16, Bytes(16, 0));
    AppendRawChunk(b, "CORESSMD", secondSize, Bytes(16, 0));
    return b;
}

} // namespace

// Each refusal has its own code. The cases for 1 and 2 carry valid bytes, so only the name can
// cause them. An extension in all lower or all upper case passes, but the mixed-case "Ktlhd" gets
// 2 just as "wav" does. A declared size of 14 in the second chunk gives 7.
TEST(KtlhdioOpen, CodesOfTheWalk) {
    TempDir dir;
    Bytes control = HeaderThenChunk("KTLHDHDR", 16);
    // This replaces the H at index 3, so the id is also no longer KTLHDHDR. Expecting 5 and not 6
    // therefore pins that the control-byte check wins over the wrong-id check.
    control[3] = 0x07; // a control byte inside the first id
    const struct {
        const char* name;
        Bytes bytes;
        bool write;
        int code;
    } cases[] = {
        {"noext", HeaderThenChunk("KTLHDHDR", 16), true, 1},
        {"mixed.Ktlhd", HeaderThenChunk("KTLHDHDR", 16), true, 2},
        {"wav.wav", HeaderThenChunk("KTLHDHDR", 16), true, 2},
        {"missing.ktlhd", {}, false, 3},
        {"empty.ktlhd", {}, true, 4},
        {"control.ktlhd", control, true, 5},
        {"other.ktlhd", HeaderThenChunk("KTLHDHDX", 16), true, 6},
        {"pad.ktlhd", HeaderThenChunk("KTLHDHDR", 14), true, 7},
        {"good.ktlhd", HeaderThenChunk("KTLHDHDR", 16), true, 0},
        {"good.KTLHD", HeaderThenChunk("KTLHDHDR", 16), true, 0},
        {"good.CPT", HeaderThenChunk("KTLHDHDR", 16), true, 0},
    };
    for (const auto& c : cases) {
        // The missing.ktlhd case skips the write so that the path really does not exist, while
        // empty.ktlhd is written with zero bytes. That is what separates code 3 from code 4.
        if (c.write) WriteBytes(dir.File(c.name), c.bytes);
        KTLHDio io;
        EXPECT_EQ(io.SetOpen(dir.File(c.name)), c.code) << c.name;
        EXPECT_EQ(io.IsOpen(), c.code == 0) << c.name;
    }
}

TEST(KtlhdioOpen, QuotedPathsAndFilesThatCannotBeWritten) {
    TempDir dir;
    WriteBytes(dir.File("q.ktlhd"), HeaderThenChunk("KTLHDHDR", 16));
    KTLHDio io;
    EXPECT_EQ(io.SetOpen("\"" + dir.File("q.ktlhd") + "\""), 0);
    EXPECT_EQ(io.OpenedPath(), dir.File("q.ktlhd"));
    EXPECT_EQ(io.Chunks().size(), 2u);
    // A folder is never opened.
    std::filesystem::create_directory(dir.File("folder.ktlhd"));
    // The same object still has q.ktlhd open here. A failed SetOpen must not leave the earlier
    // file open, which the IsOpen check below confirms.
    EXPECT_EQ(io.SetOpen(dir.File("folder.ktlhd")), 3);
    EXPECT_FALSE(io.IsOpen());
}

// A read-only file opens for reading (its in-place writes are refused; readonly_enctest.cpp).
TEST(KtlhdioOpen, ReadOnlyFileOpensForReading) {
    TempDir dir;
    KTLHDio io;
    WriteBytes(dir.File("ro.ktlhd"), HeaderThenChunk("KTLHDHDR", 16));
    // The mode changes only after the content is written, since WriteBytes needs write access
    // itself.
    chmod(dir.File("ro.ktlhd").c_str(), 0444);
    EXPECT_EQ(io.SetOpen(dir.File("ro.ktlhd")), 0);
    EXPECT_EQ(io.Chunks().size(), 2u);
}

TEST(KtlhdioOpen, RawCoreStreamOpensWithNoChunks) {
    TempDir dir;
    // The file begins with these four bytes instead of a chunk id. The fourth, 0x01, is a control
    // byte, yet the open must return 0 with an empty chunk list.
    Bytes raw = {0x7F, 0xFE, 0x80, 0x01};
    raw.resize(2048, 0x55);
    WriteBytes(dir.File("raw.cpt"), raw);
    KTLHDio io;
    ASSERT_EQ(io.SetOpen(dir.File("raw.cpt")), 0);
    EXPECT_TRUE(io.Chunks().empty());
    // With no chunks to look in, the answer is 15, where the full container further down gives 0.
    // Zero is the "present" answer, so the result must not be read as a boolean.
    EXPECT_EQ(io.HasTimecode(), 15);
    EXPECT_EQ(io.GetTimecodeRange(false), "File contains no timecode");
    EXPECT_EQ(io.GetNumSamples(), 0u);
    EXPECT_EQ(io.SetDelay(5), 5);
    // The file must be byte for byte what it was, so the SetDelay call just above wrote nothing
    // into it.
    EXPECT_EQ(ReadBytes(dir.File("raw.cpt")), raw);
}

TEST(KtlhdioOpen, ChunkListAgreesWithTheContainerReader) {
    TempDir dir;
    CKTLHDFile model;
    ktlhdtest::FillFullModel(model);
    const Bytes bytes = ktlhdtest::WriteContainer(model, 3000);
    WriteBytes(dir.File("full.ktlhd"), bytes);
    CKTLHDFile reader;
    ASSERT_TRUE(tooltest::ReadModel(dir.File("full.ktlhd"), reader));
    // The stream bounds come from the container reader, a second parser, so the walk is checked
    // against something other than its own arithmetic.
    int64_t streamStart = 0, streamEnd = 0;
    reader.GetStreamDataStartPos(&streamStart);
    reader.GetStreamDataEndPos(&streamEnd);

    KTLHDio io;
    ASSERT_EQ(io.SetOpen(dir.File("full.ktlhd")), 0);
    // Every entry is where the bytes say, and the chunks tile the file.
    uint64_t pos = 0;
    bool sawStream = false;
    for (const CHUNKIDX& c : io.Chunks()) {
        // A chunk header is 16 bytes: an 8-byte id, then an 8-byte big-endian size. The payload of
        // the chunk whose header starts at 0 is therefore at 16.
        EXPECT_EQ(c.chunkDataPos, pos + 16) << c.chunkName;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[pos]), 8), c.chunkName);
        EXPECT_EQ(BE(bytes, pos + 8, 8), c.chunkSize) << c.chunkName;
        if (c.chunkName == "STRMDATA") {
            sawStream = true;
            EXPECT_EQ(static_cast<int64_t>(c.chunkDataPos), streamStart);
            EXPECT_GE(static_cast<int64_t>(c.chunkDataPos + c.chunkSize), streamEnd);
            // The chunk may run up to 3 bytes beyond the end of the stream, which leaves room for
            // padding. Four or more bytes would be an error.
            EXPECT_LT(static_cast<int64_t>(c.chunkDataPos + c.chunkSize), streamEnd + 4);
        }
        // The next header must start exactly where this payload ends. Any gap or overlap makes the
        // id comparison fail on the next turn, and the final check against the file size catches
        // leftover bytes.
        pos = c.chunkDataPos + c.chunkSize;
    }
    EXPECT_TRUE(sawStream);
    EXPECT_EQ(pos, bytes.size());
    EXPECT_EQ(io.Chunks().front().chunkName, "KTLHDHDR");
    EXPECT_EQ(io.HasTimecode(), 0);
    EXPECT_EQ(io.HasBlackout(), 0);
}

TEST(KtlhdioOpen, ChunkPastTheEndEndsTheWalk) {
    TempDir dir;
    Bytes b;
    AppendRawChunk(b, "KTLHDHDR", 16, Bytes(16, 0));
    // The size is chosen to wrap. This payload starts at 48, and 48 + 0xFFFFFFFFFFFFFFF0 is 32 in
    // 64-bit arithmetic, which is the offset of this chunk's own header. A walk that trusted the
    // sum would read the same chunk again and again.
    AppendRawChunk(b, "STRMDATA", 0xFFFFFFFFFFFFFFF0ull, Bytes(40, 1));
    WriteBytes(dir.File("long.ktlhd"), b);
    KTLHDio io;
    ASSERT_EQ(io.SetOpen(dir.File("long.ktlhd")), 0);
    ASSERT_EQ(io.Chunks().size(), 2u);
    // Locate loads only what the file holds.
    ASSERT_NE(io.Locate("STRMDATA", 0), nullptr);
    EXPECT_EQ(io.LoadedBytes(), 40u);
}

TEST(KtlhdioLocate, LoadsAtMostOneHundredThousandBytesAndReadsBits) {
    TempDir dir;
    Bytes b;
    AppendRawChunk(b, "KTLHDHDR", 16, Bytes(16, 0));
    // 150000 bytes is more than one load can hold, so both the cap and an offset beyond the first
    // load can be tested on a single chunk.
    Bytes big(150000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 13 + 5);
    AppendRawChunk(b, "FILEINFO", big.size(), big);
    WriteBytes(dir.File("big.ktlhd"), b);
    KTLHDio io;
    EXPECT_EQ(io.Locate("FILEINFO", 0), nullptr); // nothing open yet
    ASSERT_EQ(io.SetOpen(dir.File("big.ktlhd")), 0);
    EXPECT_EQ(io.Locate("NAVI-TBL", 0), nullptr);
    // An offset past the payload's end is refused with null, the same answer as for an absent
    // chunk or when no file is open.
    EXPECT_EQ(io.Locate("FILEINFO", 150001), nullptr);
    ASSERT_NE(io.Locate("FILEINFO", 0), nullptr);
    EXPECT_EQ(io.LoadedBytes(), 100000u);
    // Bits most significant first, across byte boundaries.
    const uint32_t first32 =
        (uint32_t{big[0]} << 24) | (uint32_t{big[1]} << 16) | (uint32_t{big[2]} << 8) | big[3];
    // Each read continues where the last one stopped. The payload starts 05 12 1F 2C, so the reads
    // of 4, 12 and 16 bits give 0, 0x512 and 0x1F2C.
    EXPECT_EQ(io.ExtractBits(4), first32 >> 28);
    EXPECT_EQ(io.ExtractBits(12), (first32 >> 16) & 0xFFF);
    EXPECT_EQ(io.ExtractBits(16), first32 & 0xFFFF);
    // Near the end of the chunk only the rest is loaded; bits past it read 0.
    ASSERT_NE(io.Locate("FILEINFO", 149998), nullptr);
    EXPECT_EQ(io.LoadedBytes(), 2u);
    // The two remaining bytes are 0x1B and 0x28, so a 32-bit read gives 0x1B280000: real bits on
    // top, zeros below.
    EXPECT_EQ(io.ExtractBits(32), (uint32_t{big[149998]} << 24) | (uint32_t{big[149999]} << 16));
    EXPECT_EQ(io.ExtractBits(32), 0u);
}

TEST(KtlhdioCopy, ExportSaveChunksAndNewChunksRebuildTheContainer) {
    TempDir dir;
    CKTLHDFile model;
    ktlhdtest::FillFullModel(model);
    const Bytes bytes = ktlhdtest::WriteContainer(model, 3000);
    WriteBytes(dir.File("in.ktlhd"), bytes);
    KTLHDio io;
    ASSERT_EQ(io.SetOpen(dir.File("in.ktlhd")), 0);
    kstream out;
    ASSERT_TRUE(out.open(dir.File("out.ktlhd"), "wb"));
    // SaveChunks leaves out the stream data and the navigation table, which is why both are
    // exported separately below. Its result is still the size of the whole chunk list, not the
    // number of chunks written.
    EXPECT_EQ(io.SaveChunks(out), static_cast<int>(io.Chunks().size()));
    // The last argument asks for the 16-byte header as well, and the returned count includes it.
    // With false, only payload bytes are written and counted.
    EXPECT_EQ(io.Export("STRMDATA", out, true), 16u + 3000u);
    EXPECT_EQ(io.Export("NAVI-TBL", out, true), 16u + io.Locate("NAVI-TBL", 0)->chunkSize);
    out.close();
    // Every chunk is in the copy, the navigation table now last.
    CKTLHDFile back;
    ASSERT_TRUE(tooltest::ReadModel(dir.File("out.ktlhd"), back));
    EXPECT_EQ(back.GetStreamChunk()->nStreamSize, 3000u);
    EXPECT_EQ(back.GetAudioPresHdr(0)->nCodecDelay, 2048u);
    EXPECT_EQ(back.GetFileInfoHdr()->sFileInfo, "Title=Test\nChannels=5.1");
    // The chunk order differs from the source, so the bytes cannot be compared directly. Equal
    // length shows that nothing was lost or written twice.
    EXPECT_EQ(ReadBytes(dir.File("out.ktlhd")).size(), bytes.size());

    // Payload only, to a file of its own; a missing chunk writes nothing.
    EXPECT_EQ(io.Export("BLACKOUT", "\"" + dir.File("black.bin") + "\"", false), 8u);
    EXPECT_EQ(ReadBytes(dir.File("black.bin")), (Bytes{0x7f, 0x2e, 1, 2, 3, 4, 5, 0}));
    kstream none;
    ASSERT_TRUE(none.open(dir.File("none.bin"), "wb"));
    EXPECT_EQ(io.Export("JUNKDATA", none, false), 0u);
    none.close();
    EXPECT_TRUE(ReadBytes(dir.File("none.bin")).empty());
}

TEST(KtlhdioCopy, SaveChunksKeepsTwoChunksOfOneIdAndDropsJunk) {
    TempDir dir;
    Bytes b;
    AppendRawChunk(b, "KTLHDHDR", 16, Bytes(16, 1));
    AppendRawChunk(b, "AUPR-HDR", 4, {1, 2, 3, 4});
    AppendRawChunk(b, "JUNKDATA", 4, {9, 9, 9, 9});
    // The second AUPR-HDR differs from the first in size and content. A copy that looked chunks up
    // by id, and so found the first one twice, would fail the comparison.
    AppendRawChunk(b, "AUPR-HDR", 8, {5, 6, 7, 8, 9, 10, 11, 12});
    AppendRawChunk(b, "STRMDATA", 4, {0xAA, 0xBB, 0xCC, 0xDD});
    WriteBytes(dir.File("two.ktlhd"), b);
    KTLHDio io;
    ASSERT_EQ(io.SetOpen(dir.File("two.ktlhd")), 0);
    kstream out;
    ASSERT_TRUE(out.open(dir.File("copy.ktlhd"), "wb"));
    // Five is the number of chunks in the source, although only three reach the copy: JUNKDATA and
    // STRMDATA are counted but not written.
    EXPECT_EQ(io.SaveChunks(out), 5);
    out.close();
    Bytes expected;
    AppendRawChunk(expected, "KTLHDHDR", 16, Bytes(16, 1));
    AppendRawChunk(expected, "AUPR-HDR", 4, {1, 2, 3, 4});
    AppendRawChunk(expected, "AUPR-HDR", 8, {5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_EQ(ReadBytes(dir.File("copy.ktlhd")), expected);
}

// The payload length is unknown when the header is written, so CloseHeader fills the size in
// afterwards. That size includes the padding: a payload of 5 gets 3 zero bytes and a stored size
// of 8, making a 24-byte file.
TEST(KtlhdioCopy, CloseHeaderPadsAndPatchesTheSize) {
    TempDir dir;
    KTLHDio io;
    const struct {
        unsigned payload;
        unsigned pad;
    } cases[] = {{5, 3}, {8, 0}, {0, 0}, {7, 1}, {6, 2}};
    for (const auto& c : cases) {
        kstream out;
        ASSERT_TRUE(out.open(dir.File("chunk.bin"), "wb"));
        EXPECT_EQ(io.OpenHeader("TESTCHNK", out), 16u);
        const Bytes payload(c.payload, 0x77);
        if (c.payload) {
            // The payload goes straight to the underlying FILE, bypassing KTLHDio. CloseHeader has
            // to work out the length from the stream, not from a tally of its own writes.
            ASSERT_EQ(fwrite(payload.data(), 1, payload.size(), out.get()), payload.size());
        }
        io.CloseHeader(out);
        out.close();
        Bytes expected;
        Bytes padded = payload;
        padded.resize(c.payload + c.pad, 0);
        AppendRawChunk(expected, "TESTCHNK", padded.size(), padded);
        EXPECT_EQ(ReadBytes(dir.File("chunk.bin")), expected) << c.payload;
    }
}

TEST(KtlhdioCopy, CopyStopsAfterThePieceWhenCancelledAndNeverWritesUnreadBytes) {
    TempDir dir;
    // Three pieces of 1 MiB plus 100 bytes, so a full copy also has to handle a short last piece.
    Bytes src(3 * 1048576 + 100);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint8_t>(i ^ (i >> 8));
    WriteBytes(dir.File("src.bin"), src);
    std::atomic<bool> run{false};
    KTLHDio io(&run);
    {
        kstream in, out;
        ASSERT_TRUE(in.open(dir.File("src.bin"), "rb"));
        ASSERT_TRUE(out.open(dir.File("dst.bin"), "wb"));
        // The run flag is already false, yet one full piece of 1048576 bytes is still expected.
        // The flag is therefore consulted after a piece is written, not before the first.
        io.CopyData(src.size(), in, out);
    }
    EXPECT_EQ(ReadBytes(dir.File("dst.bin")), Bytes(src.begin(), src.begin() + 1048576));

    KTLHDio whole;
    kstream in, out;
    ASSERT_TRUE(in.open(dir.File("src.bin"), "rb"));
    ASSERT_TRUE(out.open(dir.File("cut.bin"), "wb"));
    int code = 0;
    try {
        // The request exceeds the source by 10 bytes. All the bytes that exist must be written
        // before code 5 is thrown, and the missing 10 must not be filled from old buffer content.
        whole.CopyData(src.size() + 10, in, out);
    } catch (const ErrorCodes& e) {
        code = e.code;
    }
    // The output is closed before it is read back, because bytes still held in the stdio buffer
    // would not be in the file yet.
    out.close();
    EXPECT_EQ(code, 5);
    EXPECT_EQ(ReadBytes(dir.File("cut.bin")), src);
}

TEST(KtlhdioCopy, ShortWriteThrowsOutOfSpace) {
    TempDir dir;
    KTLHDio io;
    kstream full;
    // On Linux, /dev/full opens normally but fails every write with "no space left". A 16-byte
    // header would fit in a stdio buffer, so the test also requires the failure to surface inside
    // OpenHeader and not at a later close.
    ASSERT_TRUE(full.open("/dev/full", "wb"));
    int code = 0;
    try {
        io.OpenHeader("STRMDATA", full);
    } catch (const ErrorCodes& e) {
        code = e.code;
    }
    EXPECT_EQ(code, 38);
}

TEST(KtlhdioSpace, FolderOfThePathOrTheWorkingDirectory) {
    TempDir dir;
    const uint64_t here = std::filesystem::space(".").available;
    const uint64_t there = std::filesystem::space(dir.path()).available;
    // Free space moves while others write; a tolerance of 64 MiB keeps the comparison honest.
    const auto near = [](uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) < (uint64_t{64} << 20); };
    // A bare file name has no folder part, so the working directory's volume is measured. The
    // output file need not exist in either case.
    EXPECT_TRUE(near(KTLHDio::AvailableSize("out.ktlhd"), here));
    EXPECT_TRUE(near(KTLHDio::AvailableSize(dir.File("out.ktlhd")), there));
    // A folder that does not exist yields 0 instead of an exception, so callers cannot tell it
    // from a full volume.
    EXPECT_EQ(KTLHDio::AvailableSize("/no/such/folder/x.ktlhd"), 0u);
}

TEST(KtlhdioSpace, FileSizeOfRealFiles) {
    TempDir dir;
    WriteBytes(dir.File("empty.bin"), Bytes());
    WriteBytes(dir.File("some.bin"), Bytes(70001, 0x5A));
    EXPECT_EQ(KTLHDio::filesize(dir.File("empty.bin")), 0u);
    EXPECT_EQ(KTLHDio::filesize(dir.File("some.bin")), 70001u);
    // A missing file gives 0, the same as an empty one, so the size alone does not prove that a
    // file exists.
    EXPECT_EQ(KTLHDio::filesize(dir.File("missing.bin")), 0u);
}
