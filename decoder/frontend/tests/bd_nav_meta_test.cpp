// BD navigation metadata: packed entries worked by hand for core-only streams, extension
// entries for lossless frames read back by a plain bit reader, the text form, and the names.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "testsupport/stream_maker.h"

namespace {

using namespace streammaker;

// Reads the whole file as raw bytes. A file that can't be opened gives an empty result rather than
// an error, so a missing output shows up as a size or content mismatch.
Bytes ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Cuts at the last dot anywhere in the path, so the file name needs an extension; with no dot at
// all the path comes back whole.
std::string Base(const std::string& path) {
    return path.substr(0, path.find_last_of('.'));
}

// Writes the metadata of the stream and returns the file's bytes (empty on failure).
Bytes Generate(const Bytes& stream, const char* ext, bool packed, std::string* text = nullptr) {
    TempStream file(stream, ext);
    CKTLDecStream d;
    testing::internal::CaptureStdout();
    const bool ok = d.Input().KTLGenBDNAVMetaFile(file.path().c_str(), packed);
    testing::internal::GetCapturedStdout();
    // The output is looked for beside the input: the stream's extension is replaced by a suffix
    // that depends on the packed flag.
    const std::string out = Base(file.path()) + (packed ? "_BDMetaData.dat" : "_BDMetaData.txt");
    Bytes b = ReadAll(out);
    // Removed before the result is checked, so a failed run leaves no file behind either.
    std::remove(out.c_str());
    if (!ok) return {};
    if (text != nullptr) *text = std::string(b.begin(), b.end());
    return b;
}

TEST(BDNavMeta, CoreOnlyFramesPackedByHand) {
    const Bytes two = Concat({CoreFrame(2012, 1), CoreFrame(2012, 2)});
    // Each entry is 112 bits, or 14 bytes: type 8, size 32, a zero bit, time 32, a zero bit, time
    // 32, six zero bits. The zero bits shift the times off byte boundaries: 960 is 0x3C0, so the
    // first time shows as 0x1E0 (shifted right by one) and the second as 0xF0 (by two). Three
    // entries make 42 bytes, padded to 44.
    const Bytes want2 = {
        0x00, 0x00, 0x00, 0x07, 0xDC, 0,    0,    0,    0,    0,    0,    0,    0,    0, // frame 0 at time 0
        0x00, 0x00, 0x00, 0x07, 0xDC, 0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x00, 0xF0, 0x00, // at 960
        0xFF, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x01, 0xE0, 0x00, // end at 1920
        0x00, 0x00};                                                                        // to 4 bytes
    EXPECT_EQ(Generate(two, ".ktl", true), want2);

    // Three frames: 4 entries of 14 bytes, no padding; the end entry's time is 2880 (0xB40):
    // bits 0 | 0x00000B40 | 000000 after the zero first time stamp.
    const Bytes three = Concat({CoreFrame(2012, 1), CoreFrame(2012, 2), CoreFrame(2012, 3)});
    const Bytes got = Generate(three, ".ktl", true);
    ASSERT_EQ(got.size(), 56u);
    // A further frame leaves the first two entries unchanged; only the end entry moves.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 28), Bytes(want2.begin(), want2.begin() + 28));
    // Frame 2 at 1920 = 0x780: after the size, 0|0x00000780|0|0x00000780|000000.
    const Bytes frame2 = {0x00, 0x00, 0x00, 0x07, 0xDC, 0x00, 0x00, 0x03, 0xC0, 0x00, 0x00, 0x01, 0xE0, 0x00};
    EXPECT_EQ(Bytes(got.begin() + 28, got.begin() + 42), frame2);
    const Bytes end = {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0xD0, 0x00};
    EXPECT_EQ(Bytes(got.begin() + 42, got.end()), end);
}

// A plain most-significant-bit-first reader.
struct Bits {
    // Held by reference, so the bytes must outlive the reader.
    const Bytes& b;
    size_t pos = 0;
    // Takes up to 64 bits and does not check the end of the data; callers must know the length
    // first. At pos 9 it reads byte 1 shifted right by 6.
    unsigned long long Get(unsigned n) {
        unsigned long long v = 0;
        for (unsigned i = 0; i < n; ++i, ++pos)
            v = (v << 1) | ((b[pos / 8] >> (7 - pos % 8)) & 1u);
        return v;
    }
};

TEST(BDNavMeta, LosslessFramesGiveExtensionEntries) {
    std::vector<Bytes> frames;
    for (unsigned i = 0; i < 5; ++i)
        frames.push_back(LosslessFrame(300 + 40 * i, i + 1));
    const Bytes got = Generate(Container(Concat(frames), 5, 512, 48000), ".ktlhd", true);
    // Must stop the test on a mismatch: the loop below reads exactly 6 x 112 bits = 84 bytes,
    // unchecked.
    ASSERT_EQ(got.size(), 84u); // 6 entries of 14 bytes
    Bits r{got};
    // Runs one past the last frame to reach the end entry, so frames[i] is used only below 5.
    for (unsigned i = 0; i <= 5; ++i) {
        SCOPED_TRACE(i);
        const unsigned long long type = r.Get(8), size = r.Get(32);
        EXPECT_EQ(r.Get(1), 0u);
        const unsigned long long t1 = r.Get(32);
        EXPECT_EQ(r.Get(1), 0u);
        const unsigned long long t2 = r.Get(32);
        EXPECT_EQ(r.Get(6), 0u);
        if (i < 5) {
            EXPECT_EQ(type, 1u);
            EXPECT_EQ(size, frames[i].size());
            // The frames differ in length, so an entry out of order would show here.
            EXPECT_EQ(t1, 960ull * i);
            EXPECT_EQ(t2, 960ull * i);
        } else {
            EXPECT_EQ(type, 255u);
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(t1, 0u);
            // Five frames of 960 ticks, where 960 = 512 x 90000 / 48000.
            EXPECT_EQ(t2, 4800u);
        }
    }
}

TEST(BDNavMeta, TextLines) {
    std::string text;
    ASSERT_FALSE(Generate(Concat({CoreFrame(2012, 1), CoreFrame(1006, 2)}), ".ktl", false, &text).empty());
    // The frame of half the size still advances the time by 960: time follows the frame count, not
    // the bytes.
    EXPECT_EQ(text, "\t1\t2012\t0 (0x0)\t0 (0x0)\n"
                    "\t1\t1006\t960 (0x3c0)\t960 (0x3c0)\n"
                    "\t255\t0\t0 (0x0)\t1920 (0x780)\n");
}

TEST(BDNavMeta, StreamDecoderForwards) {
    TempStream file(Concat({CoreFrame(2012, 1)}), ".ktl");
    CKTLDecStream d;
    testing::internal::CaptureStdout();
    // Calls the stream decoder's own method instead of going through Input() as Generate does, and
    // expects the same output name and text form.
    ASSERT_TRUE(d.KTLGenBDNAVMetaFile(file.path().c_str(), false));
    testing::internal::GetCapturedStdout();
    const std::string out = Base(file.path()) + "_BDMetaData.txt";
    const Bytes text = ReadAll(out);
    std::remove(out.c_str());
    EXPECT_EQ(std::string(text.begin(), text.end()),
              "\t1\t2012\t0 (0x0)\t0 (0x0)\n\t255\t0\t0 (0x0)\t960 (0x3c0)\n");
}

TEST(BDNavMeta, UnopenableStreamLeavesNothing) {
    CKTLDecStream d;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d.Input().KTLGenBDNAVMetaFile("/nonexistent/dir/x.ktl", true));
    testing::internal::GetCapturedStdout();
}

} // namespace
