// WAV and AIFF format readers over sox-made files and hand-built hostile ones, and free space.
#include "jni/hostbridge/internal/HostBridge.h"
#include "jni/hostbridge/tests/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Each test gets its own fixture object and so its own folder, which means names such as
// "case.wav" can repeat between tests. Within one test, writing a name again replaces the earlier
// file. The helpers return full paths that go straight to the readers under test.
class AudioFormatTest : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return tmp_.path(name); }

    // Runs sox without an input file (-n) and lets it synthesise 0.01 s of a sine tone. The format
    // options stand before the output name, so they apply to the output. A missing or failing sox
    // is reported with the whole command, and the path is returned all the same.
    std::string sox(const std::string& name, const std::string& format) const {
        const std::string out = path(name);
        const std::string cmd = "sox -n " + format + " '" + out + "' synth 0.01 sine 440";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    }

    // The stream is a temporary that dies at the end of its statement. That flushes and closes the
    // file, so a reader opening the returned path finds all the bytes.
    std::string write(const std::string& name, const Bytes& bytes) const {
        const std::string out = path(name);
        std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return out;
    }

    TempDir tmp_;
};

// Appends exactly four characters with no terminator, so id must have at least four. A shorter
// name needs its padding spelled out, as "fmt " does.
void put(Bytes& b, const char* id) {
    b.insert(b.end(), {uint8_t(id[0]), uint8_t(id[1]), uint8_t(id[2]), uint8_t(id[3])});
}
// Most significant byte first: 18 becomes 00 00 00 12.
void be32(Bytes& b, uint32_t v) {
    b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
void be16(Bytes& b, uint16_t v) {
    b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
}
// Least significant byte first: 44100 is 0xAC44 and becomes 44 AC 00 00.
void le32(Bytes& b, uint32_t v) {
    b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}
void le16(Bytes& b, uint16_t v) {
    b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
}

// The 80-bit IEEE extended form of an integer rate, worked out from its binary exponent.
void extended(Bytes& b, uint32_t hz) {
    // The position of the highest set bit: 15 for 44100, which lies between 32768 and 65536. hz
    // must not be 0, which has no logarithm.
    const int e = static_cast<int>(std::floor(std::log2(static_cast<double>(hz))));
    // The exponent is stored with a bias of 16383, so 44100 gives 16398, the bytes 40 0E.
    be16(b, static_cast<uint16_t>(16383 + e));
    // This format stores the leading 1 bit explicitly, so the value is shifted until that bit is
    // bit 63. For 44100 the shift is 48, and the mantissa starts AC 44 with zeros after it.
    const uint64_t mantissa = uint64_t(hz) << (63 - e);
    be32(b, uint32_t(mantissa >> 32));
    be32(b, uint32_t(mantissa));
}

// A chunk: id, size (big-endian for AIFF, little-endian for WAV), body.
Bytes chunk(const char* id, const Bytes& body, uint32_t size, bool bigEndian = true) {
    // The size field is written as given and not compared with the body, which lets a case declare
    // a false size. No pad byte is added either: a caller with an odd size puts the pad into the
    // body, as {'a', 'b', 'c', 0} with size 3.
    Bytes b;
    put(b, id);
    (bigEndian ? be32 : le32)(b, size);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
// A file of chunks inside one outer chunk with its form type.
Bytes container(const char* outer, const char* form, const std::vector<Bytes>& chunks, bool bigEndian) {
    Bytes body;
    put(body, form);
    for (const Bytes& c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    // The outer size counts the form type and the chunks but not its own 8-byte header. A WAV with
    // one 24-byte fmt chunk declares 4 + 24 = 28 and is 36 bytes long.
    return chunk(outer, body, static_cast<uint32_t>(body.size()), bigEndian);
}
Bytes aiff(const std::vector<Bytes>& chunks) {
    return container("FORM", "AIFF", chunks, true);
}
Bytes wav(const std::vector<Bytes>& chunks) {
    return container("RIFF", "WAVE", chunks, false);
}
Bytes wavChunk(const char* id, const Bytes& body, uint32_t size) {
    return chunk(id, body, size, false);
}
// The body is 18 bytes (2 + 4 + 2 + 10) whatever size says, so passing another size makes only the
// declared length wrong.
Bytes comm(uint16_t channels, uint16_t bits, uint32_t hz, uint32_t size = 18) {
    Bytes b;
    put(b, "COMM");
    be32(b, size);
    be16(b, channels);
    // The frame count is fixed at 100, far more than ssnd() holds. The files accepted below
    // therefore also show that the count is not checked against the samples.
    be32(b, 100);
    be16(b, bits);
    extended(b, hz);
    return b;
}
// The first n bytes of a file.
Bytes cut(Bytes b, size_t n) {
    // n has to be at most the file's length, because resize would otherwise append zero bytes
    // instead of cutting.
    b.resize(n);
    return b;
}
// Eight bytes of offset and block size, all zero, and then four bytes of samples.
Bytes ssnd() {
    return chunk("SSND", Bytes(12, 0), 12);
}

// The count includes "." and ".." and the descriptor that opendir itself holds. These extras are
// the same in each call, so only the difference between two counts means something.
int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

TEST_F(AudioFormatTest, AiffRatesFromSox) {
    for (uint32_t hz : {11025u, 12000u, 22050u, 24000u, 44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        const std::string rate = std::to_string(hz);
        const std::string f = sox("r" + rate + ".aiff", "-r " + rate + " -c 1 -b 8");
        AudioFormatInfo info{};
        ASSERT_EQ(readAifHeader(f.c_str(), &info), 0) << hz;
        EXPECT_EQ(info.sampleRate, hz);
        EXPECT_EQ(info.channels, 1);
        EXPECT_EQ(info.bitsPerSample, 8);
        EXPECT_EQ(info.blockAlign, 1);
    }
    AudioFormatInfo info{};
    // These files are well-formed too. The result 5 comes from the rate alone, which is not among
    // the ten accepted above.
    EXPECT_EQ(readAifHeader(sox("r32000.aiff", "-r 32000 -c 2 -b 16").c_str(), &info), 5);
    EXPECT_EQ(readAifHeader(sox("r44056.aiff", "-r 44056 -c 2 -b 16").c_str(), &info), 5);
}

TEST_F(AudioFormatTest, StereoSixteenBitAiff) {
    AudioFormatInfo info{};
    ASSERT_EQ(readAifHeader(sox("s.aiff", "-r 48000 -c 2 -b 16").c_str(), &info), 0);
    // For AIFF the first and fourth fields stay 0, where a WAV file reports its format tag and
    // byte rate. The block of 4 bytes is 2 channels times 2 bytes.
    const AudioFormatInfo expected{0, 2, 48000, 0, 4, 16};
    EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);
    ASSERT_EQ(readAifHeader(sox("six.aiff", "-r 96000 -c 6 -b 24").c_str(), &info), 0);
    // Six channels of 3 bytes each.
    EXPECT_EQ(info.blockAlign, 18);
}

TEST_F(AudioFormatTest, HandBuiltAiff) {
    // Result 4 is an unsupported sample size, 5 an unsupported rate, 9 a wrong outer id or form
    // type, and 14 a chunk that is missing, too short or cut off. The rate is judged before the
    // sample size, so 32 kHz with 20 bits gives 5. Cutting at 24 bytes leaves 12 of outer header,
    // 8 of chunk header and only 4 of the 18 COMM bytes.
    const struct {
        const char* name;
        Bytes file;
        int result;
    } cases[] = {
        {"plain", aiff({comm(2, 16, 44100), ssnd()}), 0},
        {"odd chunk first", aiff({chunk("ANNO", {'a', 'b', 'c', 0}, 3), comm(2, 16, 44100), ssnd()}), 0},
        {"SSND before COMM", aiff({ssnd(), comm(2, 24, 44100)}), 0},
        {"20 bits", aiff({comm(2, 20, 44100), ssnd()}), 4},
        {"32 bits", aiff({comm(2, 32, 48000), ssnd()}), 4},
        {"32 kHz and 20 bits: rate first", aiff({comm(2, 20, 32000), ssnd()}), 5},
        {"no COMM", aiff({ssnd()}), 14},
        {"no SSND", aiff({comm(2, 16, 44100)}), 14},
        {"COMM shorter than its fields", aiff({comm(2, 16, 44100, 10), ssnd()}), 14},
        {"chunk larger than the file", aiff({chunk("JUNK", {}, 0xFFFFFFFF), comm(2, 16, 44100), ssnd()}), 14},
        {"cut inside COMM", cut(aiff({comm(2, 16, 44100)}), 24), 14},
        {"AIFC",
         [] {
             // Offset 11 is the last letter of the form type, so AIFF turns into AIFC while the
             // chunks stay valid.
             Bytes b = aiff({comm(2, 16, 44100), ssnd()});
             b[11] = 'C';
             return b;
         }(),
         9},
        {"RIFF",
         [] {
             Bytes b = aiff({comm(2, 16, 44100), ssnd()});
             std::memcpy(b.data(), "RIFF", 4);
             return b;
         }(),
         9},
        {"short header", Bytes{'F', 'O', 'R', 'M'}, 14},
    };
    // Counted before the loop and compared after the last call, so an early return that kept its
    // file open would show up whichever case took it.
    const int before = openDescriptors();
    for (const auto& c : cases) {
        AudioFormatInfo info{};
        EXPECT_EQ(readAifHeader(write("case.aiff", c.file).c_str(), &info), c.result) << c.name;
        // The sample size is not compared here because the accepted cases differ in it: one of
        // them has 24 bits.
        if (c.result == 0) {
            EXPECT_EQ(info.channels, 2) << c.name;
            EXPECT_EQ(info.sampleRate, 44100u) << c.name;
        }
    }
    AudioFormatInfo info{};
    EXPECT_EQ(readAifHeader(path("missing.aiff").c_str(), &info), 2);
    EXPECT_EQ(openDescriptors(), before) << "a file left open";
    aiffClose(); // nothing open: harmless
}

// The format of an AIFF file is reported as its header stores it, where a reader of its samples
// would refuse the file: no channel, an SSND offset past the end, a count beyond the samples, a
// chunk of 2 GiB (its size's top bit set) before COMM.
TEST_F(AudioFormatTest, AiffFormatAsStored) {
    // The block sizes follow from channels times bytes per sample: 0 x 2 = 0, 2 x 3 = 6 and 1 x 1
    // = 1. In the last case SSND has 9 bytes, 8 of them offset and block size, so one sample byte
    // stands against a count of 100.
    const struct {
        const char* name;
        Bytes file;
        AudioFormatInfo expected;
    } cases[] = {
        {"no channel", aiff({comm(0, 16, 44100), ssnd()}), {0, 0, 44100, 0, 0, 16}},
        {"offset past the end",
         aiff({comm(2, 24, 48000), chunk("SSND", {0, 0, 0, 100, 0, 0, 0, 0}, 8)}),
         {0, 2, 48000, 0, 6, 24}},
        {"count beyond the samples",
         aiff({comm(1, 8, 22050), chunk("SSND", Bytes(9, 0), 9)}),
         {0, 1, 22050, 0, 1, 8}},
    };
    for (const auto& c : cases) {
        AudioFormatInfo info{};
        ASSERT_EQ(readAifHeader(write("stored.aiff", c.file).c_str(), &info), 0) << c.name;
        EXPECT_EQ(std::memcmp(&info, &c.expected, sizeof info), 0) << c.name;
    }

    // The big chunk's bytes are a hole in a sparse file.
    const Bytes head = [] {
        Bytes b;
        put(b, "FORM");
        be32(b, 0xFFFFFFFF);
        put(b, "AIFF");
        put(b, "JUNK");
        // As a signed 32-bit number this size would be negative, and a walk using one would move
        // backwards instead of reaching COMM.
        be32(b, 0x80000000);
        return b;
    }();
    Bytes tail = comm(2, 16, 96000);
    const Bytes s = ssnd();
    tail.insert(tail.end(), s.begin(), s.end());
    const std::string big = path("big.aiff");
    FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(head.data(), 1, head.size(), f), head.size());
    // Seeks 2 GiB past the 20 header bytes, so COMM lands exactly where the declared chunk size
    // ends. The skipped range need not take up disk space where the file system supports holes.
    ASSERT_EQ(fseeko(f, static_cast<off_t>(head.size()) + 0x80000000LL, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
    // Closing writes out what is still buffered, so it has to succeed before the reader opens the
    // file.
    ASSERT_EQ(std::fclose(f), 0);
    AudioFormatInfo info{};
    ASSERT_EQ(readAifHeader(big.c_str(), &info), 0);
    const AudioFormatInfo expected{0, 2, 96000, 0, 4, 16};
    EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);
    unlink(big.c_str());
}

// The body is the 16 basic bytes whatever size declares. Its values agree with each other: 2
// channels of 16 bits make a block of 4, and 44100 x 4 = 176400 bytes per second. With size 40 the
// file ends before the declared length, yet it is accepted, so only these 16 bytes are needed.
Bytes fmt(uint32_t size = 16) {
    Bytes body;
    le16(body, 1);
    le16(body, 2);
    le32(body, 44100);
    le32(body, 176400);
    le16(body, 4);
    le16(body, 16);
    return wavChunk("fmt ", body, size);
}

TEST_F(AudioFormatTest, WavChunkWalk) {
    // Without the pad byte the walk lands one byte inside the fmt chunk. It reads "mt " and 0x10
    // as an id and 00 00 00 01 as a size of 16777216, which leads past the end and gives 14. A
    // wrong or short outer header and a declared fmt size under 16 give 2, while a file that stops
    // inside the fmt body gives 14.
    const struct {
        const char* name;
        Bytes file;
        int result;
    } cases[] = {
        {"plain", wav({fmt()}), 0},
        {"odd chunk skipped as size + 1", wav({wavChunk("LIST", {1, 2, 3, 0}, 3), fmt()}), 0},
        {"odd chunk without its pad byte", wav({wavChunk("LIST", {1, 2, 3}, 3), fmt()}), 14},
        {"extensible fmt", wav({fmt(40)}), 0},
        {"no fmt", wav({wavChunk("data", {0, 0}, 2)}), 14},
        {"fmt shorter than 16", wav({fmt(14)}), 2},
        {"chunk larger than the file", wav({wavChunk("JUNK", {}, 0xFFFFFFFF), fmt()}), 14},
        {"not WAVE",
         [] {
             Bytes b = wav({fmt()});
             b[8] = 'A';
             return b;
         }(),
         2},
        {"short", Bytes{'R', 'I', 'F', 'F'}, 2},
        {"fmt cut short", cut(wav({fmt()}), 12 + 8 + 12), 14},
    };
    const int before = openDescriptors();
    for (const auto& c : cases) {
        AudioFormatInfo info{};
        EXPECT_EQ(hostbridge::readWavFormat(write("case.wav", c.file).c_str(), &info), c.result) << c.name;
        if (c.result == 0) {
            const AudioFormatInfo expected{1, 2, 44100, 176400, 4, 16};
            EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0) << c.name;
        }
    }
    AudioFormatInfo info{};
    // A file that cannot be opened is 1 here but 2 from readAifHeader, so the codes of the two
    // readers must not be mixed.
    EXPECT_EQ(hostbridge::readWavFormat(path("missing.wav").c_str(), &info), 1);
    EXPECT_EQ(openDescriptors(), before) << "a file left open";
}

TEST_F(AudioFormatTest, ExtensionChoosesTheReader) {
    const std::string wavFile = write("a.wav", wav({fmt()}));
    const std::string aiffFile = write("a.aiff", aiff({comm(2, 16, 44100), ssnd()}));
    // Only the text after the last dot counts, in any letter case. "x.aiff.wav" holds AIFF data
    // but goes to the WAV reader, which refuses it with 2. A name without a known extension gives
    // 1, whatever the content.
    const struct {
        std::string name;
        const std::string* source;
        int result;
    } cases[] = {
        {"x.wav", &wavFile, 0},       {"x.WAV", &wavFile, 0},   {"x.WaVe", &wavFile, 0},
        {".wav", &wavFile, 0},        {"x.aif", &aiffFile, 0},  {"x.AIFF", &aiffFile, 0},
        {"x.txt", &wavFile, 1},       {"x.wavee", &wavFile, 1}, {"noext", &wavFile, 1},
        {"x.aiff.wav", &aiffFile, 2}, {"x.", &wavFile, 1},
    };
    for (const auto& c : cases) {
        std::system(("cp '" + *c.source + "' '" + path(c.name) + "'").c_str());
        AudioFormatInfo info{};
        EXPECT_EQ(hostbridge::readAudioFileFormat(path(c.name).c_str(), &info), c.result) << c.name;
    }
}

TEST_F(AudioFormatTest, FreeSpace) {
    // An arbitrary start value, which shows that a failed call leaves the output untouched.
    unsigned long long bytes = 12345;
    EXPECT_EQ(getAvailableSpace(path("missing/deeper").c_str(), &bytes), -1);
    EXPECT_EQ(bytes, 12345u);
    ASSERT_EQ(getAvailableSpace(tmp_.dir().c_str(), &bytes), 0);
    struct statvfs fs;
    ASSERT_EQ(statvfs(tmp_.dir().c_str(), &fs), 0);
    // f_bavail is the space open to unprivileged users, and it is counted in units of f_frsize,
    // not of f_bsize.
    const long double expected =
        static_cast<long double>(fs.f_bavail) * static_cast<long double>(fs.f_frsize);
    // Other processes may write or delete between the two queries, so a difference of up to 256
    // MiB is accepted.
    EXPECT_NEAR(static_cast<long double>(bytes), expected, 256.0L * 1024 * 1024);
    EXPECT_GT(bytes, 0u);
}

} // namespace
