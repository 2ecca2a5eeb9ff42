// Sync search and frame extraction: word assembly by hand-worked bytes, the same frames in every
// word layout, substream placement after a core, and damaged inputs.
#include <gtest/gtest.h>

#include <string>

#include "decoder/frontend/StreamInput.h"
#include "decoder/frontend/SyncSearch.h"
#include "decoder/frontend/tests/sync_reader.h"
#include "testsupport/stream_maker.h"
#include "testsupport/DecReportCapture.h"

namespace {

using namespace streammaker;

// The same four bytes are read under both layouts. Layout 1 keeps file order. Layout 0 swaps the
// bytes inside each 16-bit half, so 7F FE 80 01 becomes FE7F 0180, not a full 32-bit reversal. For
// three bytes, layout 0 reverses the whole group: 7F FE 80 becomes 80FE7F.
TEST(SyncWordAssembly, FourAndThreeByteWordsByLayout) {
    const unsigned char w[4] = {0x7F, 0xFE, 0x80, 0x01};
    EXPECT_EQ(Create4ByteWord(w, 1), 0x7FFE8001u);
    EXPECT_EQ(Create4ByteWord(w, 0), 0xFE7F0180u);
    EXPECT_EQ(Create3ByteWord(w, 1), 0x7FFE80u);
    EXPECT_EQ(Create3ByteWord(w, 0), 0x80FE7Fu);
}

// Windows are given as they look when assembled under layout 0. A marker that shows in plain order
// leaves the layout at 0; one that shows with swapped byte pairs flips it to 1. A big-endian file
// starting 7F FE 80 01 reads as 0xFE7F0180 under layout 0, so the flip to 1 makes later words come
// out as 0x7FFE8001.
TEST(SyncWordAssembly, PatternTable) {
    struct Case {
        uint32_t window;
        // Matters for the 24-bit marker, whose final 01 lies beyond the four bytes of the window.
        // The other rows are decided by the window alone and pass -1.
        int next;
        bool found;
        unsigned type;
        unsigned word;
        int layout; // layout afterwards, starting from 0
    };
    // The 24-bit rows come from the file bytes 80 FE 7F AB: 0x7FFE80 stored low byte first, then
    // the low byte of the following sample. Pair swapping turns them into 0xFE80AB7F. That window
    // is a marker with 1 as the next value, which completes 7FFE80 01, and is refused with 2.
    const Case cases[] = {
        {0x7FFE8001u, -1, true, 1, 0x7FFE8001u, 0},  {0xFE7F0180u, -1, true, 1, 0x7FFE8001u, 1},
        {0x1FFFE800u, -1, true, 2, 0x1FFFE800u, 0},  {0xFF1F00E8u, -1, true, 2, 0x1FFFE800u, 1},
        {0xFE80AB7Fu, 1, true, 4, 0x7FFE8001u, 0},   {0xFE80AB7Fu, 2, false, 0, 0, 0},
        {0x64582025u, -1, true, 16, 0x64582025u, 0}, {0x58642520u, -1, true, 16, 0x64582025u, 1},
        {0x62CAA245u, -1, false, 0, 0, 0}, // the alternative substream marker is not accepted
        {0x12345678u, -1, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        unsigned word = 0, type = 0;
        // Reset for each row, since a match on a swapped marker changes it and the expected
        // layouts assume a start from 0.
        int layout = 0;
        EXPECT_EQ(FoundSyncWord(c.window, c.next, word, type, layout), c.found) << std::hex << c.window;
        // A refused window has no expected type, word or layout, so the zeros in those rows are
        // not compared.
        if (!c.found) continue;
        EXPECT_EQ(type, c.type) << std::hex << c.window;
        EXPECT_EQ(word, c.word) << std::hex << c.window;
        EXPECT_EQ(layout, c.layout) << std::hex << c.window;
    }
}

TEST(SyncWordAssembly, TwentyFourBitGroupAndFourteenBitRepacking) {
    // Four 24-bit samples hold 96 bits, exactly three 32-bit words. The first word takes 7FFE80
    // and the 01 of the second sample, the next takes FC3C and 4F89, and the last takes 12 and
    // 345678.
    const uint32_t s[4] = {0x7FFE80, 0x01FC3C, 0x4F8912, 0x345678};
    uint32_t w[3];
    Assemble24BitGroup(s, w);
    EXPECT_EQ(w[0], 0x7FFE8001u);
    EXPECT_EQ(w[1], 0xFC3C4F89u);
    EXPECT_EQ(w[2], 0x12345678u);
    // 0x1FFF, 0xE800, 0x07F0, 0x0000: 14-bit groups of 0x7FFE8001 FC00...
    const std::vector<uint32_t> packed = Pack14BitWords({0x1FFFE800u, 0x07F00000u});
    ASSERT_GE(packed.size(), 1u);
    // The low 14 bits of 0x1FFF and 0xE800 join to the 28 bits 7FFE800. The first four bits of the
    // third group, 0001, supply the last digit. Its remaining ten bits, 1111110000, open the next
    // word with 0xFC.
    EXPECT_EQ(packed[0], 0x7FFE8001u);
    EXPECT_EQ(packed[1] >> 24, 0xFCu);
}

TEST(SyncSearch, CoreFramesDecodeIdenticallyInEveryWordLayout) {
    // 1008-byte frames: whole 14-bit groups (1008 * 8 / 14) and whole 24-bit groups of 12 bytes.
    const std::vector<Bytes> frames = {CoreFrame(1008, 1), CoreFrame(1008, 2), CoreFrame(1008, 3)};
    // With 1008 bytes a frame fills 576 groups of 14 bits or 84 groups of 12 bytes, so no group
    // straddles two frames in the repacked layouts.
    const Bytes be = Concat(frames);
    struct Layout {
        const char* name;
        Bytes bytes;
        const char* ext;
        unsigned type;
    };
    // All rows carry the same payload and differ in packing and wrapping. The expected type
    // follows the packing of the samples: a WAV wrapper leaves it unchanged, and so does the byte
    // order within a 14-bit or 16-bit layout.
    const Layout layouts[] = {
        {"big-endian", be, ".ktl", KTLDEC_SYNC_CORE16},
        {"little-endian 16-bit", ToLE16(be), ".ktl", KTLDEC_SYNC_CORE16},
        {"14-bit big-endian", To14Bit(be, true), ".cpt", KTLDEC_SYNC_CORE14},
        {"14-bit little-endian", To14Bit(be, false), ".ktl", KTLDEC_SYNC_CORE14},
        {"24-bit", To24BitLE(be), ".ktl", KTLDEC_SYNC_CORE24},
        {"WAV-wrapped", WavWrap(be), ".wav", KTLDEC_SYNC_CORE16},
        {"WAV-wrapped 24-bit", WavWrap(To24BitLE(be)), ".WAV", KTLDEC_SYNC_CORE24},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        KTLDecFrameStatus st;
        std::vector<CKTLDecFrame> got = FramesOfFile(l.bytes, l.ext, true, st);
        // A file that fails to open also shows up here, because FramesOfFile then leaves the
        // status at KTLDEC_FRAME_ERROR.
        EXPECT_EQ(st, KTLDEC_FRAME_END);
        ASSERT_EQ(got.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(got[i].nType, l.type);
            const std::vector<uint32_t> want = BigEndianWords(frames[i]);
            // The extracted core may hold more words than the frame's own 252 (1008 / 4). The
            // surplus at the end is cut off so that the comparison covers the frame's words alone.
            ASSERT_GE(got[i].coreWords.size(), want.size()) << "frame " << i;
            got[i].coreWords.resize(want.size());
            EXPECT_EQ(got[i].coreWords, want) << "frame " << i;
        }
    }
}

TEST(SyncSearch, LosslessFramesInEveryContainerAndLayout) {
    // The requested sizes 1410 and 822 are even but not multiples of four, so the search cannot
    // rely on frames starting at four-byte steps.
    const std::vector<Bytes> frames = {LosslessFrame(1000, 1), LosslessFrame(1410, 2), LosslessFrame(822, 3),
                                       LosslessFrame(2000, 4)};
    const Bytes be = Concat(frames);
    // Swapping bytes in 16-bit pairs needs an even length; an odd frame would have its last byte
    // exchanged with the first byte of its neighbour.
    for (const Bytes& f : frames)
        ASSERT_EQ(f.size() % 2, 0u);
    struct Layout {
        const char* name;
        Bytes bytes;
        const char* ext;
    };
    const Layout layouts[] = {
        {"raw big-endian", be, ".ktl"},
        {"raw little-endian 16-bit", ToLE16(be), ".ktl"},
        {"WAV-wrapped", WavWrap(be), ".wav"},
        {"container", Container(be, 4, 512, 48000), ".ktlhd"},
        {"compact", be, ".cpt"},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        KTLDecFrameStatus st;
        std::vector<CKTLDecFrame> got = FramesOfFile(l.bytes, l.ext, true, st);
        EXPECT_EQ(st, KTLDEC_FRAME_END);
        ASSERT_EQ(got.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            // With no core in the stream, a frame consists of its substream alone: the type says
            // so and the core words stay empty.
            EXPECT_EQ(got[i].nType, KTLDEC_SYNC_SUBSTREAM);
            EXPECT_TRUE(got[i].coreWords.empty());
            ASSERT_EQ(got[i].subStreams.size(), 1u);
            // Compared with the big-endian original in all rows, so a byte-swapped file has to
            // come back in its unswapped order.
            EXPECT_EQ(got[i].subStreams[0].bytes, frames[i]) << "frame " << i;
        }
    }
}

TEST(SyncSearch, SubStreamAfterACoreStartsAtTheCoreSizeRoundedUpToFourBytes) {
    // FSIZE + 1 = 1006: the substream follows two bytes of padding, at 1008.
    const Bytes core1 = CoreFrame(1006, 1), core2 = CoreFrame(1006, 2);
    // Asset id 1: after a core, id 0 is the core's own asset.
    const Bytes sub1 = LosslessFrame(600, 1, 0, 0, 1), sub2 = LosslessFrame(640, 2, 0, 0, 1);
    const Bytes pad = {0, 0};
    {
        Opened o(Concat({core1, pad, sub1, core2, pad, sub2}), ".ktl");
        ASSERT_TRUE(o.Open());
        std::vector<CKTLDecFrame> got;
        // gtest allows one stdout capture at a time, so this pair must not enclose ReadAllQuietly
        // or FramesOfFile, which start a capture of their own.
        testing::internal::CaptureStdout();
        EXPECT_EQ(ReadAll(o.search, got, true), KTLDEC_FRAME_END);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(got.size(), 2u);
        // The core's size is reported with its padding: 1006 rounded up to a multiple of four is
        // 1008, which is also where the substream is expected.
        EXPECT_EQ(got[0].nCoreBytes, 1008u);
        ASSERT_EQ(got[0].subStreams.size(), 1u);
        EXPECT_EQ(got[0].subStreams[0].nPos, 1008);
        EXPECT_EQ(got[0].subStreams[0].bytes, sub1);
        ASSERT_EQ(got[1].subStreams.size(), 1u);
        EXPECT_EQ(got[1].subStreams[0].bytes, sub2);
    }
    {
        // The other reading (the substream right after the core's 1006 bytes) is refused: no
        // core is ever handed out with it (the search may go on to the substream alone).
        Opened o(Concat({core1, sub1, core2, sub2}), ".ktl");
        ASSERT_TRUE(o.Open());
        std::vector<CKTLDecFrame> got;
        testing::internal::CaptureStdout();
        // With verification on, the misplaced substream must not pass as a normal end of stream,
        // whatever frames were handed out before the search stopped.
        EXPECT_NE(ReadAll(o.search, got, true), KTLDEC_FRAME_END);
        const std::string out = testing::internal::GetCapturedStdout();
        // Both figures are 1006 because the measured distance equals the header's size. What is
        // missing are the two padding bytes that would bring the substream to 1008.
        EXPECT_NE(out.find("1006 bytes found where its header gives 1006"), std::string::npos) << out;
        for (const CKTLDecFrame& f : got)
            EXPECT_TRUE(f.coreWords.empty());
    }
}

// Each row fixes the final status and how many leading frames survive. Whatever is handed out must
// match the original frames byte for byte and in order, so damage may cost frames but never alter
// one.
TEST(SyncSearch, DamagedInputsAreErrorsOrResyncNeverWrongFrames) {
    const Bytes f1 = LosslessFrame(1000, 1), f2 = LosslessFrame(1200, 2), f3 = LosslessFrame(900, 3);
    const Bytes whole = Concat({f1, f2, f3});
    Bytes cut = Concat({f1, f2});
    // Keeps the start of the third frame, its marker included, with half of its bytes, so the
    // search finds a frame that it cannot complete.
    cut.insert(cut.end(), f3.begin(), f3.begin() + long(f3.size() / 2));
    const Bytes garbage = {0x12, 0x34, 0x56, 0x78, 0x9A, 0x11};
    const Bytes gap = Concat({f1, garbage, f2, f3});
    // A container whose stream chunk declares more bytes than the file holds.
    Bytes lying = Container(whole, 3, 512, 48000);
    lying.resize(lying.size() - f3.size() / 2 - 200); // cut inside the third frame
    Bytes headerOnly = Container(whole, 3, 512, 48000);
    // Removes as many bytes as the stream holds and 40 more, so that the header itself is left
    // incomplete.
    headerOnly.resize(headerOnly.size() - whole.size() - 40);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* ext;
        bool verify;
        KTLDecFrameStatus last;
        size_t frames;
    };
    // The two gap rows use the same bytes: verification stops at the garbage after one frame,
    // while decoding skips it and delivers all three. Finding no marker at all is not an error
    // even when verifying, as the empty file and the WAV filled with 0x22 both end with
    // KTLDEC_FRAME_END and no frames.
    const Case cases[] = {
        {"whole", whole, ".ktl", true, KTLDEC_FRAME_END, 3},
        {"frame cut in half", cut, ".ktl", true, KTLDEC_FRAME_ERROR, 2},
        {"garbage between frames, verifying", gap, ".ktl", true, KTLDEC_FRAME_ERROR, 1},
        {"garbage between frames, decoding resyncs", gap, ".ktl", false, KTLDEC_FRAME_END, 3},
        {"container whose size lies", lying, ".ktlhd", true, KTLDEC_FRAME_ERROR, 2},
        {"empty file", Bytes{}, ".ktl", true, KTLDEC_FRAME_END, 0},
        {"WAV that is not a stream", WavWrap(Bytes(4000, 0x22)), ".wav", true, KTLDEC_FRAME_END, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KTLDecFrameStatus st;
        std::vector<CKTLDecFrame> got = FramesOfFile(c.bytes, c.ext, c.verify, st);
        EXPECT_EQ(st, c.last);
        ASSERT_EQ(got.size(), c.frames);
        // The survivors are a prefix of the original order, and no row expects more than three, so
        // the index stays inside this array.
        const Bytes* expect[] = {&f1, &f2, &f3};
        // at(0) throws if a frame came without a substream, which fails the test instead of
        // reading past an empty vector.
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].subStreams.at(0).bytes, *expect[i]);
    }
    // A container cut inside its header does not open.
    TempStream file(headerOnly, ".ktlhd");
    CKTLDecLLInput input;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(input.Open(file.path().c_str(), 0));
    testing::internal::GetCapturedStdout();
}

TEST(SyncSearch, CoreFrameLongerThanTheLargestIsRefused) {
    Bytes big = CoreFrame(16384, 1);
    // Pads with a byte that forms no marker, which puts the second frame at offset 17000.
    big.resize(17000, 0x11); // no sync within the frame's largest size
    const Bytes stream = Concat({big, CoreFrame(1008, 2)});
    Opened o(stream, ".ktl");
    ASSERT_TRUE(o.Open());
    CKTLDecFrame f;
    testing::internal::CaptureStdout();
    // Verification is on, yet a single call reports the oversized frame and still returns the
    // following one. A core that is too long is skipped within the call and does not end the
    // search.
    const KTLDecFrameStatus st = o.search.NextFrame(f, true);
    const std::string out = testing::internal::GetCapturedStdout();
    // The oversized first frame is passed over; the search finds the next one whole.
    EXPECT_EQ(st, KTLDEC_FRAME_OK);
    // The position of the second core frame, which shows that nothing from the oversized one was
    // handed out.
    EXPECT_EQ(f.nPos, 17000);
    EXPECT_NE(out.find("exceeds the largest core frame"), std::string::npos);
}

TEST(StreamInput, FileTypesByExtension) {
    struct Case {
        const char* name;
        bool opens;
        int error;
        uint32_t mode;
    };
    // Letter case counts: .ktl and .KTL both open, the mixed .KtlHd does not, and a.ktl.KTL is
    // refused although a.ktl.ktl opens. The .cptl row has an error code and a message of its own,
    // apart from those for unknown extensions.
    const Case cases[] = {
        {"clip.ktl", true, 0, KTLDEC_SMODE_RAW_FILE},
        {"clip.KTL", true, 0, KTLDEC_SMODE_RAW_FILE},
        {"a.ktl.ktl", true, 0, KTLDEC_SMODE_RAW_FILE},
        {"a.ktl.KTL", false, KTLDEC_INIT_UNKNOWN_EXTENSION, 0},
        {"clip.KtlHd", false, KTLDEC_INIT_UNKNOWN_EXTENSION, 0},
        {"clip.ktl.bak", false, KTLDEC_INIT_UNKNOWN_EXTENSION, 0},
        {"clip.wav", true, 0, KTLDEC_SMODE_RAW_FILE | KTLDEC_SMODE_WAV_WRAPPED},
        {"clip.cpt", true, 0, 0},
        {"clip.cptl", false, KTLDEC_INIT_CANNOT_OPEN, 0},
    };
    const std::string dir = testing::TempDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + c.name;
        // The files are created empty, so the outcome and the stream mode depend on the name
        // alone; clip.wav is marked as WAV-wrapped without any header to read.
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fclose(f);
        CKTLDecLLInput input;
        // Set up before Open so that the messages Open reports are collected for the exact
        // comparisons below.
        DecReportCapture reports;
        EXPECT_EQ(input.Open(path.c_str(), 0), c.opens);
        const std::string out = reports.out;
        EXPECT_EQ(input.m_nInitError, c.error);
        // The mode is compared for files that open; the rows that fail are told apart by error
        // code and message.
        if (c.opens) {
            EXPECT_EQ(input.m_nStreamMode, c.mode);
        } else if (c.error == KTLDEC_INIT_UNKNOWN_EXTENSION) {
            EXPECT_EQ(out, "Bit stream " + path + " does not have a recognized KTL file extension.\n");
        } else {
            EXPECT_EQ(out, "Bit stream file " + path + " (with .cptl extension) is no longer supported.\n");
        }
        remove(path.c_str());
    }
    CKTLDecLLInput missing;
    DecReportCapture reports;
    // The extension is a recognized one, so this reaches the attempt to open the file and gets a
    // different message from the refused names above.
    EXPECT_FALSE(missing.Open("/nonexistent/dir/x.ktl", 0));
    EXPECT_EQ(reports.out, "Can not open bit stream file: /nonexistent/dir/x.ktl\n");
}

TEST(StreamInput, AReadCrossingTheEndGivesWhatRemainsFromAFileAsFromMemory) {
    Bytes ten(10);
    for (size_t i = 0; i < ten.size(); ++i)
        ten[i] = uint8_t(0xA0 + i);
    TempStream file(ten, ".ktl");
    CKTLDecLLInput fromFile, fromMemory;
    ASSERT_TRUE(fromFile.Open(file.path().c_str(), 0));
    ASSERT_TRUE(fromMemory.OpenMemory(ten.data(), ten.size()));
    // Both inputs go through the same steps, so a difference between the cached file path and the
    // memory path shows up as a failure in just one trace.
    for (CKTLDecLLInput* input : {&fromFile, &fromMemory}) {
        SCOPED_TRACE(input == &fromFile ? "file" : "memory");
        unsigned char buf[8] = {};
        EXPECT_EQ(input->KTL_fread(buf, 1, 8), 8u); // the whole file is now held
        ASSERT_TRUE(input->KTL_FileSetPos(4));
        // Ten bytes less the position 4 leaves six, so the count falls short of the eight asked
        // for, as with the standard fread.
        EXPECT_EQ(input->KTL_fread(buf, 1, 8), 6u); // bytes 4 to 9
        EXPECT_EQ(buf[0], 0xA4);
        EXPECT_EQ(buf[5], 0xA9);
        EXPECT_EQ(input->Tell(), 10);
        EXPECT_EQ(input->KTL_fread(buf, 1, 8), 0u);
        // Having read to the end does not block the input: a seek back makes the remaining three
        // bytes readable again.
        ASSERT_TRUE(input->KTL_FileSetPos(7));
        EXPECT_EQ(input->KTL_fread(buf, 2, 2), 1u); // one whole item of two bytes, then one byte
        EXPECT_EQ(buf[0], 0xA7);
    }
}

// A position past the end (or before the start) is refused and the input stays where it was,
// from a file as from memory: whether the cache holds the file's last block or not.
TEST(StreamInput, ARefusedPositionLeavesTheInputWhereItWasFromAFileAsFromMemory) {
    // Ten bytes fit into the first cached read; at 300000 the end of the file lies far from the
    // bytes read at the start. Values wrap after 255, but byte 3 is 0xA3 in both sizes.
    for (size_t size : {size_t(10), size_t(300000)}) {
        SCOPED_TRACE(size);
        Bytes bytes(size);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(0xA0 + i);
        TempStream file(bytes, ".ktl");
        CKTLDecLLInput fromFile, fromMemory;
        ASSERT_TRUE(fromFile.Open(file.path().c_str(), 0));
        ASSERT_TRUE(fromMemory.OpenMemory(bytes.data(), bytes.size()));
        for (CKTLDecLLInput* input : {&fromFile, &fromMemory}) {
            SCOPED_TRACE(input == &fromFile ? "file" : "memory");
            unsigned char b[4] = {};
            EXPECT_EQ(input->KTL_fread(b, 1, 3), 3u);
            // Tries one byte past the end, far past the end and before the start, since each could
            // be caught or missed by a different check.
            EXPECT_FALSE(input->KTL_FileSetPos(static_cast<long long>(size) + 1));
            EXPECT_FALSE(input->KTL_FileSetPos(static_cast<long long>(size) + 100000));
            EXPECT_FALSE(input->KTL_FileSetPos(-1));
            EXPECT_EQ(input->Tell(), 3);
            // Tell alone could report the old position while the data came from elsewhere, so the
            // next byte is read too: index 3 holds 0xA3.
            EXPECT_EQ(input->KTL_fread(b, 1, 1), 1u);
            EXPECT_EQ(b[0], 0xA3);
            EXPECT_TRUE(input->KTL_FileSetPos(static_cast<long long>(size))); // the end itself is a position
            EXPECT_EQ(input->KTL_fread(b, 1, 1), 0u);
            EXPECT_EQ(input->Tell(), static_cast<long long>(size));
        }
    }
}

TEST(StreamInput, ContainerReadsStopAtTheEndOfTheStreamDataAndCheckThePresentation) {
    Bytes stream(1000);
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = uint8_t(i);
    TempStream file(Container(stream, 2, 512, 48000), ".ktlhd");
    CKTLDecLLInput input;
    ASSERT_TRUE(input.Open(file.path().c_str(), 0));
    EXPECT_EQ(input.m_nStreamMode, KTLDEC_SMODE_CONTAINER | KTLDEC_SMODE_VBR);
    EXPECT_EQ(input.m_nStreamDataEnd - input.m_nStreamDataStart, 1000);
    // Places the read 40 bytes before the end of the stream data and asks for 100, so it must be
    // cut at that limit. The first byte has index 1000 - 40 = 960, whose low eight bits are 0xC0.
    ASSERT_TRUE(input.KTL_FileSetPos(input.m_nStreamDataEnd - 40));
    unsigned char buf[100];
    EXPECT_EQ(input.KTL_fread(buf, 1, 100), 40u);
    EXPECT_EQ(buf[0], uint8_t(960 & 0xFF));
    CKTLDecLLInput second;
    testing::internal::CaptureStdout();
    // Presentation indexes count from zero, so in a container with one presentation the index 1 is
    // already out of range.
    EXPECT_FALSE(second.Open(file.path().c_str(), 1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Designated audio presentation index (1) exceeds number of audio presentations (1) encoded in "
              "stream!\n");
    EXPECT_EQ(second.m_nInitError, KTLDEC_INIT_PRESENTATION_RANGE);
}

} // namespace

namespace {

TEST(SyncSearch, FramesBeyondFourGiBAreFoundAndReadAtTheirPositions) {
    using namespace streammaker;
    const Bytes f1 = LosslessFrame(1000, 1), f2 = LosslessFrame(1100, 2);
    const Bytes frames = Concat({f1, f2});
    // A writable array, since mkstemps replaces the six X characters in place. Its second
    // argument, 4, is the length of the .ktl suffix that must stay as it is for the input to
    // accept the file.
    char name[] = "/tmp/ktl_far_XXXXXX.ktl";
    const int fd = mkstemps(name, 4);
    ASSERT_GE(fd, 0);
    // Lies above 2^32, so a position kept in 32 bits would wrap to (1 << 30) + 4096 and miss the
    // frames.
    const long long far = (5LL << 30) + 4096; // sparse: nothing stored before it
    ASSERT_EQ(pwrite(fd, frames.data(), frames.size(), off_t(far)), ssize_t(frames.size()));
    close(fd);
    CKTLDecLLInput input;
    ASSERT_TRUE(input.Open(name, 0));
    // Starts shortly before the frames so the test need not scan five gigabytes of hole. The 64
    // bytes in between read as zeros, and the search has to pass over them to reach the first
    // marker.
    ASSERT_TRUE(input.KTL_FileSetPos(far - 64));
    CKTLDecSyncSearch search(input);
    CKTLDecFrame a, b, c;
    testing::internal::CaptureStdout();
    EXPECT_EQ(search.NextFrame(a, true), KTLDEC_FRAME_OK);
    EXPECT_EQ(search.NextFrame(b, true), KTLDEC_FRAME_OK);
    EXPECT_EQ(search.NextFrame(c, true), KTLDEC_FRAME_END);
    testing::internal::GetCapturedStdout();
    // Positions count from the start of the file, not from where the search began; the second
    // frame follows directly after the first.
    EXPECT_EQ(a.nPos, far);
    EXPECT_EQ(b.nPos, far + static_cast<long long>(f1.size()));
    ASSERT_EQ(b.subStreams.size(), 1u);
    EXPECT_EQ(b.subStreams[0].bytes, f2);
    unlink(name);
}

} // namespace
