// The chunk walk both formats share, the "fmt " field decoding, the WAV header packer, and the
// AIFF reader's format query beside its sample reader on the same files.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/pcm_test_util.h"
#include "pcmfile/AiffIO.h"
#include "pcmfile/ChunkWalk.h"
#include "pcmfile/WaveIO.h"

namespace {

constexpr int32_t kBase = 3028;

// A read-only stream over a copy of the bytes, closed at the end of the scope.
class MemoryStream {
  public:
    explicit MemoryStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
        f_ = fmemopen(bytes_.data(), bytes_.size(), "rb");
    }
    ~MemoryStream() {
        if (f_ != nullptr) std::fclose(f_);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    FILE* get() const { return f_; }

  private:
    std::vector<uint8_t> bytes_;
    FILE* f_ = nullptr;
};

std::string id(const pcmfile::ChunkHeader& h) {
    return std::string(h.id, 4);
}

TEST(ChunkWalk, OuterAndChunkHeadersInBothByteOrders) {
    graphtest::Bytes wav;
    wav.str("RIFF").le32(0x01020304).str("WAVE").str("LIST").le32(17).zeros(18).str("fmt ").le32(16);
    MemoryStream w(wav.v);
    ASSERT_NE(w.get(), nullptr);
    pcmfile::ChunkHeader outer, chunk;
    char type[4];
    ASSERT_TRUE(pcmfile::readFormHeader(w.get(), pcmfile::ByteOrder::kLittle, outer, type));
    EXPECT_EQ(id(outer), "RIFF");
    EXPECT_TRUE(outer.is("RIFF"));
    EXPECT_FALSE(outer.is("RIFX"));
    EXPECT_EQ(outer.size, 0x01020304u);
    EXPECT_EQ(std::string(type, 4), "WAVE");
    ASSERT_TRUE(pcmfile::readChunkHeader(w.get(), pcmfile::ByteOrder::kLittle, chunk));
    EXPECT_EQ(id(chunk), "LIST");
    EXPECT_EQ(chunk.size, 17u);
    // An odd body is followed by its pad byte: 17 + 1 bytes to the next header at 12 + 8 + 18.
    ASSERT_TRUE(pcmfile::skipChunkBody(w.get(), chunk.size));
    EXPECT_EQ(ftello(w.get()), 38);
    ASSERT_TRUE(pcmfile::readChunkHeader(w.get(), pcmfile::ByteOrder::kLittle, chunk));
    EXPECT_EQ(id(chunk), "fmt ");
    EXPECT_EQ(chunk.size, 16u);

    graphtest::Bytes aiff;
    aiff.str("FORM").be32(0x01020304).str("AIFF").str("COMM").be32(18);
    MemoryStream a(aiff.v);
    ASSERT_TRUE(pcmfile::readFormHeader(a.get(), pcmfile::ByteOrder::kBig, outer, type));
    EXPECT_EQ(id(outer), "FORM");
    EXPECT_EQ(outer.size, 0x01020304u);
    EXPECT_EQ(std::string(type, 4), "AIFF");
    ASSERT_TRUE(pcmfile::readChunkHeader(a.get(), pcmfile::ByteOrder::kBig, chunk));
    EXPECT_EQ(id(chunk), "COMM");
    EXPECT_EQ(chunk.size, 18u);
    // An empty body moves nothing.
    ASSERT_TRUE(pcmfile::skipChunkBody(a.get(), 0));
    EXPECT_EQ(ftello(a.get()), 20);
}

TEST(ChunkWalk, ShortHeadersAreRefusedAndLeaveTheValues) {
    graphtest::Bytes b;
    b.str("RIFF").le32(8).str("WAV"); // 11 bytes
    MemoryStream s(b.v);
    pcmfile::ChunkHeader outer;
    outer.size = 77;
    char type[4] = {'x', 'x', 'x', 'x'};
    EXPECT_FALSE(pcmfile::readFormHeader(s.get(), pcmfile::ByteOrder::kLittle, outer, type));
    EXPECT_EQ(outer.size, 77u);
    EXPECT_EQ(std::string(type, 4), "xxxx");

    graphtest::Bytes c;
    c.str("data").le16(4).u8(0); // 7 bytes
    MemoryStream t(c.v);
    pcmfile::ChunkHeader chunk;
    chunk.size = 77;
    EXPECT_FALSE(pcmfile::readChunkHeader(t.get(), pcmfile::ByteOrder::kLittle, chunk));
    EXPECT_EQ(chunk.size, 77u);
}

// A size beyond the end of a file is a move that succeeds; the next header read finds the end.
TEST(ChunkWalk, SkipPastTheEndLeavesTheNextReadShort) {
    graphtest::TempDir dir;
    graphtest::Bytes b;
    b.str("JUNK").le32(0xFFFFFFFF).str("fmt ").le32(16);
    const std::string path = dir.file("junk.wav");
    ASSERT_TRUE(graphtest::writeFile(path, b.v));
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    pcmfile::ChunkHeader chunk;
    ASSERT_TRUE(pcmfile::readChunkHeader(f, pcmfile::ByteOrder::kLittle, chunk));
    EXPECT_EQ(chunk.size, 0xFFFFFFFFu);
    EXPECT_TRUE(pcmfile::skipChunkBody(f, chunk.size));
    EXPECT_EQ(ftello(f), off_t(8) + 0x100000000LL);
    EXPECT_FALSE(pcmfile::readChunkHeader(f, pcmfile::ByteOrder::kLittle, chunk));
    std::fclose(f);
}

TEST(WaveIOFields, FormatFieldsDecodeLittleEndian) {
    // 6 channels of 24 bits at 96000 Hz, extensible: 96000 = 0x00017700, 96000 x 18 = 1728000 =
    // 0x001A5E00.
    const uint8_t f[16] = {0xFE, 0xFF, 6, 0, 0x00, 0x77, 0x01, 0x00, 0x00, 0x5E, 0x1A, 0x00, 18, 0, 24, 0};
    const WaveIO::FormatFields v = WaveIO::decodeFormatFields(f);
    EXPECT_EQ(v.tag, 0xFFFE);
    EXPECT_EQ(v.channels, 6);
    EXPECT_EQ(v.sampleRate, 96000u);
    EXPECT_EQ(v.byteRate, 1728000u);
    EXPECT_EQ(v.blockAlign, 18);
    EXPECT_EQ(v.bits, 24);
}

TEST(WaveIOFields, HeaderOfAWidthThatIsNotWholeBytes) {
    // Mono, 20 bits in 3 bytes at 44100 Hz, 6 data bytes: byte rate 132300 = 0x000204CC, RIFF
    // size 42.
    uint8_t h[44];
    WaveIO::packHeader(h, 1, 20, 3, 44100, 6);
    const uint8_t expect[44] = {'R',  'I', 'F', 'F', 42, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                                ' ',  16,  0,   0,   0,  1, 0,   1,   0,   0x44, 0xAC, 0,   0,   0xCC, 0x04,
                                0x02, 0,   3,   0,   20, 0, 'd', 'a', 't', 'a',  6,    0,   0,   0};
    EXPECT_EQ(std::memcmp(h, expect, 44), 0);
}

// A hand-built AIFF file: FORM header, then the chunks.
graphtest::Bytes aiffFile(uint32_t channels, uint32_t frames, uint32_t bits, uint32_t rate,
                          uint32_t ssndOffset, uint32_t sampleBytes) {
    graphtest::Bytes f;
    f.str("FORM").be32(0).str("AIFF");
    f.str("COMM").be32(18).be16(channels).be32(frames).be16(bits);
    graphtest::aiffRate(f, rate);
    f.str("SSND").be32(8 + sampleBytes).be32(ssndOffset).be32(0).zeros(sampleBytes);
    graphtest::patchFormSize(f);
    return f;
}

// The format query reads the header as stored where the sample reader needs more of it: both on
// the same file, the query's raw code, and the COMM fields it reports.
TEST(AiffFormatQuery, TakesAsStoredWhatTheSampleReaderRefuses) {
    graphtest::TempDir dir;
    const struct {
        const char* name;
        graphtest::Bytes file;
        int32_t samples; // openRead
        int32_t query;   // openReadHeader
        uint32_t channels, bits, rate;
    } cases[] = {
        {"stereo 16 bits", aiffFile(2, 3, 16, 48000, 0, 12), 0, 0, 2, 16, 48000},
        {"no channel", aiffFile(0, 3, 16, 44100, 0, 12), kBase + 14, 0, 0, 16, 44100},
        {"32 bits", aiffFile(1, 1, 32, 44100, 0, 4), kBase + 4, 0, 1, 32, 44100},
        {"offset past the end", aiffFile(2, 1, 16, 44100, 100, 4), kBase + 14, 0, 2, 16, 44100},
        {"count past the end", aiffFile(2, 100, 16, 44100, 0, 4), kBase + 14, 0, 2, 16, 44100},
        {"rate not in the table", aiffFile(2, 1, 16, 32000, 0, 4), kBase + 5, 5, 0, 0, 0},
        {"AIFC",
         [] {
             auto f = aiffFile(2, 1, 16, 44100, 0, 4);
             f.v[11] = 'C';
             return f;
         }(),
         kBase + 9, 9, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("q.aiff");
        ASSERT_TRUE(graphtest::writeFile(path, c.file.v));
        AiffIO samples(kBase);
        EXPECT_EQ(samples.openRead(path), c.samples) << c.name;
        samples.close();
        AiffIO query(kBase);
        EXPECT_EQ(query.openReadHeader(path), c.query) << c.name;
        if (c.query == 0) {
            EXPECT_EQ(query.getChannelCnt(), c.channels) << c.name;
            EXPECT_EQ(query.getBitDepth(), c.bits) << c.name;
            EXPECT_EQ(query.getSampleRate(), c.rate) << c.name;
        }
        EXPECT_EQ(query.close(), 0) << c.name;
    }
    AiffIO query(kBase);
    EXPECT_EQ(query.openReadHeader(dir.file("missing.aiff")), 2);
}

// A chunk of 2 GiB before COMM (its size has the top bit set) is skipped by the format query as
// an unsigned size, and refused by the sample reader. The file is sparse.
TEST(AiffFormatQuery, ChunkOfTwoGiBIsSkippedAsStored) {
    graphtest::TempDir dir;
    const std::string path = dir.file("big.aiff");
    graphtest::Bytes head;
    head.str("FORM").be32(0xFFFFFFFF).str("AIFF").str("JUNK").be32(0x80000000);
    const graphtest::Bytes tail = [] {
        graphtest::Bytes t = aiffFile(2, 1, 24, 96000, 0, 6);
        t.v.erase(t.v.begin(), t.v.begin() + 12); // the chunks without the FORM header
        return t;
    }();
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(head.v.data(), 1, head.size(), f), head.size());
    ASSERT_EQ(fseeko(f, off_t(head.size()) + 0x80000000LL, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(tail.v.data(), 1, tail.size(), f), tail.size());
    ASSERT_EQ(std::fclose(f), 0);

    AiffIO samples(kBase);
    EXPECT_EQ(samples.openRead(path), kBase + 14);
    samples.close();
    AiffIO query(kBase);
    ASSERT_EQ(query.openReadHeader(path), 0);
    EXPECT_EQ(query.getChannelCnt(), 2u);
    EXPECT_EQ(query.getBitDepth(), 24u);
    EXPECT_EQ(query.getSampleRate(), 96000u);
    query.close();
    unlink(path.c_str());
}

} // namespace
