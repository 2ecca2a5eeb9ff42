/*
 * Checks CStereo by writing small files and comparing the bytes on disk with values worked out by
 * hand. A WAV opened through OpenFile starts with a 44-byte little-endian header whose sizes
 * follow the data, while OpenFileMot starts a bare file to which the raw writers add big-endian
 * values. Where a test wants the effect of destruction, the object lives in an inner block and the
 * file is read after it; elsewhere the file is read while still open. Other tests cover refusals,
 * failed writes, the size limit and the channel description state, which needs no file.
 */
#include "pcmfile/StereoFile.h"
#include "testsupport/pcm_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Files named through Path() live in a fresh folder removed with them when the test ends;
// Bytes() reads a whole file back.
class StereoFileTest : public ::testing::Test {
  protected:
    std::string Path(const std::string& name) const { return tmp.file(name); }
    static std::vector<unsigned char> Bytes(const std::string& path) { return graphtest::readFile(path); }

    graphtest::TempDir tmp;
    // Must stay below tmp: members are initialised in declaration order, and this one calls into
    // tmp.
    const std::string& dir = tmp.path();
    // Reads four bytes, lowest first, so 0x00 0xEE 0x02 0x00 gives 192000. There is no bounds
    // check, so callers assert the file size first. The top byte is cast before the shift because
    // as an int a value of 0x80 or more would move into the sign bit.
    static uint32_t LE32(const std::vector<unsigned char>& b, size_t at) {
        return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
    }
};

// OpenFile without a channel count writes 2 into the header. With no data the RIFF size is 36, the
// 44 header bytes less the 8 of the tag and the size field itself, and the data size is 0.
TEST_F(StereoFileTest, UnwrittenWavFileIsTheFortyFourByteHeader) {
    const std::string p = Path("a.wav");
    {
        CStereo s;
        ASSERT_TRUE(s.OpenFile(p.c_str(), 48000, 16));
    }
    // 2 channels at 48 kHz, 16 bits: byte rate 192000 (0x0002EE00), block align 4.
    const std::vector<unsigned char> expect = {'R', 'I', 'F',  'F',  36,  0,   0,    0,    'W',  'A', 'V',
                                               'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,    1,   0,
                                               2,   0,   0x80, 0xBB, 0,   0,   0x00, 0xEE, 0x02, 0,   4,
                                               0,   16,  0,    'd',  'a', 't', 'a',  0,    0,    0,   0};
    EXPECT_EQ(Bytes(p), expect);
}

// 20 bits need 3 whole bytes, so a frame of 6 channels is 18 bytes and the byte rate is 793800.
// The bits field still says 20, not the 24 that are stored.
TEST_F(StereoFileTest, TwentyBitsRoundUpToThreeBytesPerSample) {
    const std::string p = Path("b.wav");
    CStereo s;
    ASSERT_TRUE(s.OpenFile(p.c_str(), 44100, 6, 20));
    // The object is still open here, so the header has to be on disk as soon as OpenFile returns.
    const auto b = Bytes(p);
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(LE32(b, 28), 6u * 44100u * 3u);
    EXPECT_EQ(b[32], 18);
    EXPECT_EQ(b[34], 20);
    EXPECT_EQ(b[22], 6);
}

TEST_F(StereoFileTest, OddMonoDataIsPaddedOnlyAtDestruction) {
    const std::string p = Path("odd.wav");
    const unsigned char three[] = {1, 2, 3};
    {
        CStereo s;
        ASSERT_TRUE(s.OpenFile(p.c_str(), 48000, 1, 24));
        ASSERT_TRUE(s.WriteFile(3, three));
        // Read before the object goes away: the sizes already count the 3 data bytes (RIFF 36 + 3
        // = 39), so WriteFile itself brings the header up to date.
        const auto open = Bytes(p);
        ASSERT_EQ(open.size(), 47u);
        EXPECT_EQ(LE32(open, 4), 39u);
        EXPECT_EQ(LE32(open, 40), 3u);
    }
    // The destructor has added one zero byte to make the length even. The RIFF size counts it and
    // becomes 40, but the data size stays 3, so a reader does not take the pad for audio.
    const auto closed = Bytes(p);
    ASSERT_EQ(closed.size(), 48u);
    EXPECT_EQ(LE32(closed, 4), 40u);
    EXPECT_EQ(LE32(closed, 40), 3u);
    EXPECT_EQ(closed[44], 1);
    EXPECT_EQ(closed[46], 3);
    EXPECT_EQ(closed[47], 0);
}

TEST_F(StereoFileTest, CloseFileLeavesAnOddFileUnpadded) {
    const std::string p = Path("odd2.wav");
    const unsigned char three[] = {1, 2, 3};
    {
        CStereo s;
        ASSERT_TRUE(s.OpenFile(p.c_str(), 48000, 1, 24));
        ASSERT_TRUE(s.WriteFile(3, three));
        // After this the destructor finds no open file and adds no pad, so the file stays at 47
        // bytes and the RIFF size at 39.
        s.CloseFile();
        EXPECT_FALSE(s.IsOpen());
    }
    const auto b = Bytes(p);
    ASSERT_EQ(b.size(), 47u);
    EXPECT_EQ(LE32(b, 4), 39u);
}

TEST_F(StereoFileTest, InterleavesLeftBeforeRightLowByteFirst) {
    struct Case {
        int bits;
        std::vector<unsigned char> expect;
    };
    const Case cases[] = {
        {16, {0x02, 0x01, 0xFF, 0xFF}},
        {24, {0x02, 0x01, 0x00, 0xFF, 0xFF, 0xFF}},
        {32, {0x02, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        {8, {0x02, 0xFF}},
    };
    for (const Case& c : cases) {
        const std::string p = Path("i" + std::to_string(c.bits) + ".wav");
        {
            CStereo s;
            ASSERT_TRUE(s.OpenFile(p.c_str(), 48000, c.bits));
            // 258 is 0x0102, so its low byte 0x02 comes first and swapped bytes would show. -1
            // fills the right sample with 0xFF at any width, which shows sign extension. At 8 bits
            // just the low byte of 258 is left.
            const int l = 258, r = -1;
            ASSERT_TRUE(s.WriteFile(1, &l, &r, c.bits));
            // The count passed in is one sample pair, but the length reported back is in bytes: 4
            // at 16 bits, 6 at 24.
            EXPECT_EQ(s.GetLastWriteLength(), static_cast<int>(c.expect.size()));
            EXPECT_TRUE(s.GetWrittenFlag());
        }
        const auto b = Bytes(p);
        ASSERT_EQ(b.size(), 44 + c.expect.size()) << c.bits;
        EXPECT_EQ(std::vector<unsigned char>(b.begin() + 44, b.end()), c.expect) << c.bits;
        EXPECT_EQ(LE32(b, 40), c.expect.size());
    }
}

TEST_F(StereoFileTest, LongInterleavingWriteGoesOutInPieces) {
    const std::string p = Path("long.wav");
    const int n = 20000; // 120000 bytes at 24 bits, more than twice the interleave area
    std::vector<int> l(n), r(n);
    for (int i = 0; i < n; ++i) {
        // Left runs from -3000000 to 3019699 and right down to -339983, which fits 24 bits with
        // both signs. No value repeats within a channel, so a piece that is lost, doubled or out
        // of order gives a mismatch.
        l[i] = i * 301 - 3000000;
        r[i] = -i * 17;
    }
    {
        CStereo s;
        ASSERT_TRUE(s.OpenFile(p.c_str(), 96000, 24));
        ASSERT_TRUE(s.WriteFile(n, l.data(), r.data(), 24));
        EXPECT_EQ(s.GetDataLength(), 120000u);
    }
    const auto b = Bytes(p);
    ASSERT_EQ(b.size(), 44u + 120000u);
    EXPECT_EQ(LE32(b, 40), 120000u);
    EXPECT_EQ(LE32(b, 4), 120036u);
    for (int i = 0; i < n; ++i) {
        const size_t at = 44 + static_cast<size_t>(i) * 6;
        // Moving the 24-bit value up by 8 puts its sign bit at bit 31, and shifting back down
        // copies it: the bytes EF FF FF come out as -17.
        const int32_t gotL = static_cast<int32_t>((b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) << 8) >> 8;
        const int32_t gotR =
            static_cast<int32_t>((b[at + 3] | (b[at + 4] << 8) | (b[at + 5] << 16)) << 8) >> 8;
        ASSERT_EQ(gotL, l[i]) << i;
        ASSERT_EQ(gotR, r[i]) << i;
    }
}

TEST_F(StereoFileTest, EmptyFrameRepeatsTheLastLengthInZeros) {
    const std::string p = Path("e.wav");
    {
        CStereo s;
        ASSERT_TRUE(s.OpenFile(p.c_str(), 48000, 16));
        EXPECT_FALSE(s.WriteEmptyFrame()); // nothing written yet
        const unsigned char four[] = {9, 9, 9, 9};
        ASSERT_TRUE(s.WriteFile(4, four));
        // Cleared by hand so that the check after WriteEmptyFrame proves that the empty frame sets
        // the flag again.
        s.ClearWrittenFlag();
        EXPECT_FALSE(s.GetWrittenFlag());
        ASSERT_TRUE(s.WriteEmptyFrame());
        EXPECT_TRUE(s.GetWrittenFlag());
    }
    // The last write was 4 bytes, so the empty frame adds 4 zeros at offset 48: 44 + 4 + 4 = 52
    // bytes, with a data size of 8.
    const auto b = Bytes(p);
    ASSERT_EQ(b.size(), 52u);
    EXPECT_EQ(LE32(b, 40), 8u);
    EXPECT_EQ(LE32(b, 48), 0u);
}

TEST_F(StereoFileTest, RawValueWritersAreBigEndian) {
    const std::string p = Path("raw.bin");
    {
        CStereo s;
        ASSERT_TRUE(s.OpenFileMot(p.c_str()));
        // The argument's type picks the width written: 8, 4, 2 and 1 bytes, 15 in total. The
        // suffixes and casts therefore matter, as a plain 258 would not ask for the 8-byte form.
        EXPECT_TRUE(s.WriteRawValue(258ull));
        EXPECT_TRUE(s.WriteRawValue(0x0A0B0C0Du));
        EXPECT_TRUE(s.WriteRawValue(static_cast<unsigned short>(0x1234)));
        EXPECT_TRUE(s.WriteRawValue(static_cast<unsigned char>(0xFE)));
    }
    const std::vector<unsigned char> expect = {0,    0,    0,    0,    0,    0,    1,   2,
                                               0x0A, 0x0B, 0x0C, 0x0D, 0x12, 0x34, 0xFE};
    EXPECT_EQ(Bytes(p), expect);
}

TEST_F(StereoFileTest, LossLessHeaderPutsHeaderSizeBeforeSampleCount) {
    const std::string p = Path("h.cptl");
    {
        CStereo s;
        ASSERT_TRUE(s.OpenFileMot(p.c_str()));
        // The sample count is the first argument but is stored second: after the 8-character tag
        // comes the header size 80 in 4 bytes, then the count in 8, then 0x0201 in 4.
        ASSERT_TRUE(s.WriteLossLessHeader(0x0000000123456789ull, 56u + 24u, 0x0201u));
    }
    const std::vector<unsigned char> expect = {'C', 'P', 'T', 'L',  ' ',  'H',  'D',  'R',  0, 0, 0,    80,
                                               0,   0,   0,   0x01, 0x23, 0x45, 0x67, 0x89, 0, 0, 0x02, 0x01};
    EXPECT_EQ(Bytes(p), expect);
}

TEST_F(StereoFileTest, PcmWriteToARawFileAddsNoHeaderFields) {
    const std::string p = Path("r2.bin");
    // 60 bytes reach past offsets 4 and 40, where a WAV keeps its sizes. The values 0xC0 to 0xFB
    // are all different, so a size patched into the raw data would show.
    std::vector<unsigned char> data(60);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(0xC0 + i);
    {
        CStereo s;
        ASSERT_TRUE(s.OpenFileMot(p.c_str()));
        ASSERT_TRUE(s.WriteFile(60, data.data()));
    }
    EXPECT_EQ(Bytes(p), data);
}

TEST_F(StereoFileTest, NothingIsWrittenWithoutAFile) {
    CStereo s;
    const unsigned char b[] = {1};
    const int l = 0;
    // The flag starts out true, before anything has been written.
    EXPECT_TRUE(s.GetWrittenFlag());
    EXPECT_FALSE(s.WriteFile(1, b));
    EXPECT_FALSE(s.WriteFile(1, &l, &l, 16));
    EXPECT_FALSE(s.WriteFileRaw(1, b));
    EXPECT_FALSE(s.WriteRawValue(1u));
    EXPECT_FALSE(s.WriteEmptyFrame());
}

TEST_F(StereoFileTest, UncreatableFileIsReportedAndRefused) {
    // The parent folders do not exist and are not created, so both openers fail. No sink is set
    // here, and the messages go to standard output.
    const std::string p = dir + "/no/such/folder/x.wav";
    CStereo s;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.OpenFile(p.c_str(), 48000, 16));
    EXPECT_FALSE(s.OpenFileMot(p.c_str()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "CStereo::OpenFile: Can not open file " + p +
                       ".\nCStereo::OpenFileMot: Can not open file " + p + ".\n");
    EXPECT_FALSE(s.IsOpen());
}

TEST_F(StereoFileTest, ShortWriteIsReportedAndLeavesTheCountersAlone) {
    // On Linux /dev/full can be opened but fails writes for lack of space, which gives a write
    // error without filling a disk. Systems without it skip the test.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    CStereo s;
    ASSERT_TRUE(s.OpenFileMot("/dev/full"));
    const unsigned char b[] = {1, 2, 3, 4};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.WriteFile(4, b));
    EXPECT_FALSE(s.WriteFileRaw(4, b));
    const std::string out = testing::internal::GetCapturedStdout();
    // The text has no newline, so the two reports run together. Both the counted and the raw
    // writer must give it.
    EXPECT_EQ(out, "ERROR: write fail in CSTereo.ERROR: write fail in CSTereo.");
    EXPECT_EQ(s.GetDataLength(), 0u);
    EXPECT_EQ(s.GetLastWriteLength(), 0);
    EXPECT_FALSE(s.GetWrittenFlag());
    testing::internal::CaptureStdout();
    // Unlike OpenFileMot, which succeeded on the same device, OpenFile writes a header at once, so
    // the failure shows up while opening and the object must end up closed.
    EXPECT_FALSE(s.OpenFile("/dev/full", 48000, 16)); // the header cannot be written
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(s.IsOpen());
}

TEST_F(StereoFileTest, DescriptionKindsReplaceEachOther) {
    CStereo s;
    unsigned m = 0, v = 0;
    int a = 0, b = 0, c = 0;
    // A new object starts with the channel type as its description, so the mask getter refuses
    // until a mask is set.
    EXPECT_TRUE(s.GetChTypeEnabled(0));
    EXPECT_FALSE(s.GetChMask(m));
    s.SetChMask(0x6);
    EXPECT_TRUE(s.GetChMaskEnabled());
    ASSERT_TRUE(s.GetChMask(m));
    EXPECT_EQ(m, 0x6u);
    // A setter stores its value and also makes its kind the current one. A getter for another kind
    // then returns false, although the stored value is kept.
    s.SetSpeakerCfg(1, -2, 3);
    EXPECT_FALSE(s.GetChMask(m));
    ASSERT_TRUE(s.GetSpeakerCfg(a, b, c));
    EXPECT_EQ(b, -2);
    s.SetMixChIndex(1, 7);
    EXPECT_TRUE(s.GetMixChEnabled());
    ASSERT_TRUE(s.GetMixChIndex(1, v));
    EXPECT_EQ(v, 7u);
    // The form without an index does not touch the value at index 1, which still reads 7 at the
    // end of the test.
    s.SetMixChIndex(5);
    ASSERT_TRUE(s.GetMixChIndex(v));
    EXPECT_EQ(v, 5u);
    // Switches the kind back without giving a new value.
    s.SetChMaskEnabled();
    ASSERT_TRUE(s.GetChMask(m));
    EXPECT_EQ(m, 0x6u); // the mask stayed in place
    // Index 2 changes nothing and reads false.
    s.SetMixChIndex(2, 9);
    // The refused call does not change the kind either: the mask is still current, so mixing has
    // to be selected before its getters can be tried.
    EXPECT_TRUE(s.GetChMaskEnabled());
    s.SetMixChEnabled();
    EXPECT_FALSE(s.GetMixChIndex(2, v));
    ASSERT_TRUE(s.GetMixChIndex(1, v));
    EXPECT_EQ(v, 7u);
}

} // namespace

namespace {

// The WAV sizes are 32-bit fields: RIFF size 36 + data (37 + data with the pad byte of an odd
// length) must stay below 2^32, so a file holds at most 4,294,967,295 - 37 = 4,294,967,258 data
// bytes. With the limit lowered to 100 bytes: 60 and 40 bytes are taken, a 50-byte write between
// them and an interleaving write past the limit are refused with the text before any byte is
// written, and the header always gives exactly the bytes the file holds.
TEST_F(StereoFileTest, WavWritePastTheSizeLimitIsRefusedBeforeAnyByte) {
    EXPECT_EQ(CStereo::kMaxWavDataBytes, 4294967258ull);
    const std::string p = Path("limit.wav");
    CStereo s;
    EXPECT_EQ(s.GetMaxWavDataBytes(), 4294967258ull);
    s.SetMaxWavDataBytes(100);
    ASSERT_TRUE(s.OpenFile(p.c_str(), 48000, 16));
    const std::vector<unsigned char> bytes(60, 0x5A);
    ASSERT_TRUE(s.WriteFile(60, bytes.data()));
    testing::internal::CaptureStdout();
    // 60 + 50 = 110 would pass 100, so the whole write is refused instead of being cut to the 40
    // bytes that still fit.
    EXPECT_FALSE(s.WriteFile(50, bytes.data()));
    const std::string refused = testing::internal::GetCapturedStdout();
    EXPECT_EQ(refused,
              "ERROR: WAV file " + p + " would pass the 4 GiB its size fields can hold; write refused.\n");
    EXPECT_EQ(s.GetDataLength(), 60u);
    EXPECT_EQ(Bytes(p).size(), 44u + 60u);
    // 11 stereo 16-bit pairs are 44 bytes: 104 would pass 100.
    const int left[11] = {}, right[11] = {};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.WriteFile(11, left, right, 16));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("write refused"), std::string::npos);
    // An interleaving write is measured by its output bytes, not by its sample count, and must be
    // refused before the first piece goes out.
    EXPECT_EQ(Bytes(p).size(), 44u + 60u);
    // The limit itself is allowed: 60 + 40 = 100 passes, which also shows that the two refusals
    // left the object usable. The RIFF size is then 36 + 100 = 136.
    ASSERT_TRUE(s.WriteFile(10, left, right, 16)); // 40 bytes: exactly 100
    const auto b = Bytes(p);
    ASSERT_EQ(b.size(), 144u);
    EXPECT_EQ(LE32(b, 4), 136u);
    EXPECT_EQ(LE32(b, 40), 100u);
    // A raw file has no size fields and no such limit.
    const std::string raw = Path("limit.raw");
    CStereo r;
    // Far below the 60 bytes written next, so the write would fail if raw files were held to the
    // limit.
    r.SetMaxWavDataBytes(10);
    ASSERT_TRUE(r.OpenFileMot(raw.c_str()));
    EXPECT_TRUE(r.WriteFile(60, bytes.data()));
    EXPECT_EQ(Bytes(raw).size(), 60u);
}

} // namespace
