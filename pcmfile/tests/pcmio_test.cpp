/*
 * Checks the WAV and AIFF readers and writers against three references: files made or decoded by
 * sox, byte images built by hand, and fixed header bytes. A test gets its WaveIO or AiffIO
 * directly or through makeReader, opens a file or memory image, drains it with readAll or single
 * read calls, and compares the result with genSample or listed values. Reads return 0 while frames
 * remain, -1 once the last frame has been delivered, and the constructor's base plus a small code
 * on an error. Samples travel as 32-bit words with a shift: 0 leaves them left-justified, 32 minus
 * the bit depth gives plain integer values. The tables of malformed and of unusual but readable
 * images mark the border between what open must refuse and what it must accept, so a change to the
 * header checks has to satisfy both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pcmfile/AiffIO.h"
#include "pcmfile/PCMIO.h"
#include "pcmfile/WaveIO.h"
#include "testsupport/pcm_test_util.h"

using namespace graphtest;

namespace {

// Base handed to every reader and writer here, so an error n comes back from their methods as 3028
// + n, for instance 3042 for a short read. The end of the data stays a bare -1, and the static
// helpers and GetLastError give n without the base.
constexpr int32_t kBase = 3028;

// Reads the whole open file in chunks of `chunk` frames with the given shift.
std::vector<std::vector<int32_t>> readAll(PCMIO& io, uint32_t chunk, uint32_t shift,
                                          int32_t* lastRc = nullptr) {
    // The channel count is known only after a successful open, so callers open the file first.
    const uint32_t ch = io.getChannelCnt();
    std::vector<std::vector<int32_t>> out(ch);
    std::vector<std::vector<int32_t>> bufs(ch, std::vector<int32_t>(chunk));
    std::vector<int32_t*> ptrs(ch);
    // The pointers stay valid for the whole loop because the chunk buffers are never resized; each
    // read overwrites them in place.
    for (uint32_t c = 0; c < ch; ++c)
        ptrs[c] = bufs[c].data();
    // The bound keeps a reader that never reports an end from hanging the test. If it is ever
    // reached, lastRc is left as the caller set it.
    for (int guard = 0; guard < 100000; ++guard) {
        uint32_t got = 0;
        // Mono goes through its own entry point, so the one-channel cases cover readSamplesMono
        // and all the others readSamples.
        int32_t rc = ch == 1 ? io.readSamplesMono(ptrs.data(), chunk, &got, shift)
                             : io.readSamples(ptrs.data(), chunk, &got, shift);
        // The frames are appended before rc is looked at, because the call that returns -1 can
        // still carry the last frames. With 3001 frames and chunks of 777, the fourth call returns
        // -1 together with 670 frames. Only got frames are taken, as the rest of the buffer is
        // zero fill.
        for (uint32_t c = 0; c < ch; ++c)
            out[c].insert(out[c].end(), bufs[c].begin(), bufs[c].begin() + got);
        if (rc != 0) {
            if (lastRc) *lastRc = rc;
            break;
        }
    }
    return out;
}

// Chooses the class from the extension alone; the file need not exist yet, so the write tests use
// this too. A name that is neither WAV nor AIFF gives a null pointer.
std::unique_ptr<PCMIO> makeReader(const std::string& path) {
    PCMIO::FileType t;
    PCMIO::getFileType(path, t);
    if (t == PCMIO::FT_WAVE) return std::make_unique<WaveIO>(kBase);
    if (t == PCMIO::FT_AIFF) return std::make_unique<AiffIO>(kBase);
    return nullptr;
}

TEST(PcmFileType, ExtensionDecidesTheType) {
    struct Case {
        const char* path;
        PCMIO::FileType type;
    };
    // The cases pin three rules: letter case is ignored, only the text after the last dot counts,
    // and a dot in a directory name does not. So x.wav.bak and dir.wav/take both have no type.
    const Case cases[] = {
        {"take.WAV", PCMIO::FT_WAVE},     {"take.wave", PCMIO::FT_WAVE}, {"mix.Aif", PCMIO::FT_AIFF},
        {"/a/b.aiff", PCMIO::FT_AIFF},    {"take.", PCMIO::FT_NONE},     {"take", PCMIO::FT_NONE},
        {"dir.wav/take", PCMIO::FT_NONE}, {"take.mp3", PCMIO::FT_NONE},  {"x.wav.bak", PCMIO::FT_NONE},
    };
    for (const auto& c : cases) {
        // Starts at a real type so that the FT_NONE cases pass only if getFileType writes its
        // result for unknown extensions as well.
        PCMIO::FileType t = PCMIO::FT_WAVE;
        PCMIO::getFileType(c.path, t);
        EXPECT_EQ(t, c.type) << c.path;
    }
}

// Files made by sox from known samples read back sample-exact.
struct SoxCase {
    // The extension selects both the format sox writes and the reader makeReader returns.
    const char* ext;
    uint32_t bits, rate, channels;
    uint64_t frames;
};

// GoogleTest finds this function by argument-dependent lookup and prints the case in readable form
// when a test fails.
void PrintTo(const SoxCase& c, std::ostream* os) {
    *os << c.ext << " " << c.bits << " bits " << c.rate << " Hz " << c.channels << " ch";
}

// The fixture holds no state; it only carries the parameter from the list below into the test.
class SoxReadBack : public ::testing::TestWithParam<SoxCase> {};

// Takes one open reader through three passes: the whole file in left-justified words, the whole
// file again as plain values, and the second half. The later passes depend on seekSamples also
// clearing the end-of-data state left by the pass before.
TEST_P(SoxReadBack, SampleExact) {
    const SoxCase& p = GetParam();
    TempDir dir;
    std::string name = std::string("in.") + p.ext;
    ASSERT_TRUE(makeSoxFile(dir, name, p.rate, p.bits, p.channels, p.frames));
    auto io = makeReader(dir.file(name));
    ASSERT_TRUE(io);
    ASSERT_EQ(io->openRead(dir.file(name)), 0);
    EXPECT_EQ(io->getChannelCnt(), p.channels);
    EXPECT_EQ(io->getBitDepth(), p.bits);
    EXPECT_EQ(io->getSampleRate(), p.rate);
    EXPECT_EQ(io->getSampleCnt(), p.frames);

    // Left-justified words (shift 0), read in uneven chunks.
    int32_t rc = 0;
    // No frame count in the list is a multiple of 777, so the last chunk is a partial one in each
    // case.
    auto words = readAll(*io, 777, 0, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(io->eod());
    for (uint32_t c = 0; c < p.channels; ++c) {
        ASSERT_EQ(words[c].size(), p.frames);
        for (uint64_t i = 0; i < p.frames; ++i) {
            // The sample is made unsigned before the shift because shifting a negative value left
            // is not portable. A 16-bit sample of -2 becomes 0xFFFE0000: the sample sits in the
            // top bits and the low 16 bits are zero.
            const int32_t expect = static_cast<int32_t>(uint32_t(genSample(c, i, p.bits)) << (32 - p.bits));
            ASSERT_EQ(words[c][i], expect) << "channel " << c << " frame " << i;
        }
    }
    // Right-justified values after a seek back to the start.
    ASSERT_EQ(io->seekSamples(0), 0);
    // A shift of 32 minus the depth moves the left-justified word back down with its sign kept, so
    // 16-bit samples use 16 and 24-bit ones 8. The chunk of 4096 exceeds every frame count in the
    // list, so a single call returns all frames together with -1.
    auto values = readAll(*io, 4096, 32 - p.bits);
    for (uint32_t c = 0; c < p.channels; ++c)
        for (uint64_t i = 0; i < p.frames; ++i)
            ASSERT_EQ(values[c][i], genSample(c, i, p.bits));
    // A seek into the middle.
    ASSERT_EQ(io->seekSamples(p.frames / 2), 0);
    // For an odd count the tail is the larger half: 3001 frames seek to 1500 and leave 1501.
    auto tail = readAll(*io, 500, 32 - p.bits);
    ASSERT_EQ(tail[0].size(), p.frames - p.frames / 2);
    // Looking at the last channel of the first frame shows that the seek landed on a frame
    // boundary and not inside a frame.
    EXPECT_EQ(tail[p.channels - 1][0], genSample(p.channels - 1, p.frames / 2, p.bits));
    EXPECT_EQ(io->close(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SoxReadBack,
    ::testing::Values(SoxCase{"wav", 16, 44100, 1, 3001}, SoxCase{"wav", 16, 48000, 2, 2048},
                      SoxCase{"wav", 24, 96000, 6, 1500}, SoxCase{"wav", 24, 192000, 8, 1200},
                      SoxCase{"wav", 16, 192000, 3, 999}, SoxCase{"wav", 24, 44100, 2, 1000},
                      SoxCase{"wav", 8, 48000, 2, 700}, SoxCase{"wav", 16, 48000, 4, 1000},
                      SoxCase{"wav", 24, 48000, 5, 900}, SoxCase{"wav", 16, 96000, 7, 1100},
                      SoxCase{"aiff", 16, 44100, 2, 3001}, SoxCase{"aiff", 24, 48000, 1, 2000},
                      SoxCase{"aif", 24, 96000, 8, 1100}, SoxCase{"aiff", 16, 192000, 6, 1300},
                      SoxCase{"aiff", 24, 192000, 4, 800}, SoxCase{"aiff", 8, 44100, 1, 600},
                      SoxCase{"aiff", 24, 44100, 3, 1000}, SoxCase{"aiff", 16, 96000, 5, 900},
                      SoxCase{"aiff", 24, 48000, 7, 1025}, SoxCase{"wav", 24, 48000, 1, 1001}),
    [](const ::testing::TestParamInfo<SoxCase>& i) {
        // GoogleTest needs unique names made of letters, digits and underscores, such as
        // wav_16b_44100_1ch. The frame count is not part of the name, so a new case must differ
        // from the others in extension, depth, rate or channels.
        return std::string(i.param.ext) + "_" + std::to_string(i.param.bits) + "b_" +
               std::to_string(i.param.rate) + "_" + std::to_string(i.param.channels) + "ch";
    });

// Our writers' files read back by sox give the same samples.
TEST(PcmWriters, SoxReadsWhatWeWrite) {
    struct Case {
        const char* name;
        uint32_t bits, channels, rate;
    };
    // The w24.wav case has 1001 * 3 * 3 = 9009 sample bytes, an odd number, so it also shows that
    // a pad byte after the samples does not reach sox as data.
    const Case cases[] = {{"w16.wav", 16, 2, 48000},
                          {"w24.wav", 24, 3, 96000},
                          {"a16.aiff", 16, 2, 44100},
                          {"a24.aiff", 24, 6, 192000}};
    for (const auto& cs : cases) {
        TempDir dir;
        const uint32_t frames = 1001;
        std::vector<std::vector<int32_t>> bufs(cs.channels, std::vector<int32_t>(frames));
        std::vector<int32_t*> ptrs;
        for (uint32_t c = 0; c < cs.channels; ++c) {
            for (uint32_t i = 0; i < frames; ++i)
                bufs[c][i] = genSample(c, i, cs.bits);
            ptrs.push_back(bufs[c].data());
        }
        // The same classes write as well as read, so the reader factory supplies the writer here.
        auto io = makeReader(cs.name);
        ASSERT_EQ(io->openWrite(dir.file(cs.name), cs.channels, cs.bits, cs.rate), 0) << cs.name;
        uint32_t written = 0;
        // Right-justified values written with the matching left shift, in two calls.
        ASSERT_EQ(io->writeSamples(ptrs.data(), 600, &written, 32 - cs.bits), 0);
        EXPECT_EQ(written, 600u);
        // The writer takes plain channel pointers and does not advance the caller's copies, so the
        // test moves them on to frame 600 itself.
        for (auto& p : ptrs)
            p += 600;
        ASSERT_EQ(io->writeSamples(ptrs.data(), frames - 600, &written, 32 - cs.bits), 0);
        // The file is closed before sox opens it, because the sizes in the header are complete
        // only after close.
        ASSERT_EQ(io->close(), 0);
        ASSERT_TRUE(soxToRaw(dir.file(cs.name), dir.file("out.raw"), cs.bits)) << cs.name;
        EXPECT_EQ(readFile(dir.file("out.raw")), genRaw(cs.channels, frames, cs.bits)) << cs.name;
    }
}

// Broadcast wave: the "bext" time reference, before or after the samples.
TEST(WaveIOTest, BroadcastExtensionTimeReference) {
    for (bool bextAfterData : {false, true}) {
        TempDir dir;
        Bytes bext;
        // The chunk size counts the 602 fixed bytes and the 11 bytes of coding history, 613 in
        // all. As that is odd, a pad byte follows that the size does not include.
        bext.str("bext").le32(602 + 11);
        Bytes fixed;
        // The zeros fill each text field to its fixed width: 13 characters plus 243 zeros make the
        // 256-byte description, 10 plus 22 the 32-byte originator, and 32 zeros an empty
        // originator reference.
        fixed.str("A description").zeros(256 - 13).str("Originator").zeros(22).zeros(32);
        fixed.str("2010-12-02").str("13:37:26");
        // The time reference is stored as two 32-bit halves, low half first. The low half has its
        // top bit set, so joining the halves through a signed type would spoil the upper one.
        fixed.le32(0x89ABCDEF).le32(0x00000002).le16(1).zeros(64).zeros(190);
        ASSERT_EQ(fixed.size(), 602u);
        bext.raw(fixed.v).str("A=PCM,F=48k").u8(0); // 11 bytes of coding history + pad byte
        Bytes f;
        f.str("RIFF").le32(0).str("WAVE");
        if (!bextAfterData) f.raw(bext.v);
        wavFmt(f, 1, 48000, 16);
        f.str("data").le32(6).le16(1).le16(0x8000).le16(0x7FFF);
        if (bextAfterData) f.raw(bext.v);
        f.str("LIST").le32(4).str("INFO");
        // The RIFF size is filled in last, since it depends on every chunk appended before.
        patchRiffSize(f);
        ASSERT_TRUE(writeFile(dir.file("b.wav"), f.v));
        WaveIO io(kBase);
        ASSERT_EQ(io.openRead(dir.file("b.wav")), 0);
        uint64_t ssm = 0;
        ASSERT_EQ(io.getSSM(ssm), 0);
        // The high half 2 shifted up by 32 bits, joined with 0x89ABCDEF.
        EXPECT_EQ(ssm, 0x289ABCDEFull);
        WaveIO::BROADCAST_EXTENSION ext;
        ASSERT_EQ(io.getBroadcastExt(ext), 0);
        EXPECT_EQ(std::string(ext.Description, 13), "A description");
        EXPECT_EQ(std::string(ext.OriginationDate, 10), "2010-12-02");
        EXPECT_EQ(ext.Version, 1);
        EXPECT_EQ(io.getSampleCnt(), 3u);
        // The array has one entry more than the file has frames and is filled with 9, so the zero
        // expected in a[3] must come from the reader.
        int32_t a[4] = {9, 9, 9, 9};
        int32_t* p[1] = {a};
        uint32_t got = 0;
        EXPECT_EQ(io.readSamplesMono(p, 4, &got, 16), -1);
        EXPECT_EQ(got, 3u);
        EXPECT_EQ(a[0], 1);
        EXPECT_EQ(a[1], -32768);
        EXPECT_EQ(a[2], 32767);
        EXPECT_EQ(a[3], 0);
    }
    // Without "bext": code 6.
    TempDir dir;
    Bytes f;
    f.str("RIFF").le32(0).str("WAVE");
    wavFmt(f, 1, 48000, 16);
    f.str("data").le32(2).le16(5);
    patchRiffSize(f);
    ASSERT_TRUE(writeFile(dir.file("n.wav"), f.v));
    WaveIO io(kBase);
    ASSERT_EQ(io.openRead(dir.file("n.wav")), 0);
    uint64_t ssm = 7;
    // A missing chunk is an ordinary result with its own code: the file opened without error and
    // only the query reports 6.
    EXPECT_EQ(io.getSSM(ssm), kBase + 6);
    WaveIO::BROADCAST_EXTENSION ext;
    EXPECT_EQ(io.getBroadcastExt(ext), kBase + 6);
    AiffIO aiff(kBase);
    // AIFF has no such time reference in this interface, so the same code comes back even from an
    // object on which nothing was opened.
    EXPECT_EQ(aiff.getSSM(ssm), kBase + 6);
}

// Chunk walk: odd-sized chunks, extensible format, data size not a multiple of the frame.
TEST(WaveIOTest, ChunkWalkLayouts) {
    TempDir dir;
    Bytes f;
    f.str("RIFF").le32(0).str("WAVE");
    f.str("junk").le32(3).u8(1).u8(2).u8(3).u8(0); // odd size + pad byte
    // Extensible format chunk of 40 bytes, 24 bits, stereo.
    f.str("fmt ").le32(40).le16(0xFFFE).le16(2).le32(96000).le32(96000 * 6).le16(6).le16(24);
    f.le16(22).le16(24).le32(3);
    wavSubFormat(f, 1);
    f.str("data").le32(6 * 2 + 4); // two frames and 4 stray bytes
    // Each value goes out as three bytes, lowest first, so 0x123456 is stored as 56 34 12. The
    // negative values check that bit 23 is carried into the upper byte of the 32-bit result.
    for (int32_t v : {0x123456, -0x123456, 0x7FFFFF, -0x800000})
        f.u8(v).u8(v >> 8).u8(v >> 16);
    f.u8(0xAA).u8(0xBB).u8(0xCC).u8(0xDD);
    patchRiffSize(f);
    ASSERT_TRUE(writeFile(dir.file("x.wav"), f.v));
    WaveIO io(kBase);
    ASSERT_EQ(io.openRead(dir.file("x.wav")), 0);
    EXPECT_EQ(io.getFormatTag(), 0xFFFE);
    // The size of 16 bytes holds 16 / 6 = 2 whole frames; the 4 bytes left over must not be
    // counted as a frame.
    EXPECT_EQ(io.getSampleCnt(), 2u);
    int32_t l[3], r[3];
    int32_t* p[2] = {l, r};
    uint32_t got = 0;
    EXPECT_EQ(io.readSamples(p, 3, &got, 8), -1);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(l[0], 0x123456);
    EXPECT_EQ(r[0], -0x123456);
    EXPECT_EQ(l[1], 0x7FFFFF);
    EXPECT_EQ(r[1], -0x800000);
    EXPECT_EQ(l[2], 0);
    EXPECT_EQ(r[2], 0);
}

TEST(WaveIOTest, ReadEndAndShortReads) {
    TempDir dir;
    // Stereo 16-bit, data size 16 bytes: 4 frames.
    Bytes f;
    f.str("RIFF").le32(0).str("WAVE");
    wavFmt(f, 2, 44100, 16);
    f.str("data").le32(16);
    // The values 1 to 8 are interleaved, so frame n holds 2n + 1 on the left and 2n + 2 on the
    // right. The last frame, number 3, is therefore 7 and 8.
    for (int i = 0; i < 8; ++i)
        f.le16(uint32_t(i + 1));
    patchRiffSize(f);
    ASSERT_TRUE(writeFile(dir.file("s.wav"), f.v));
    WaveIO io(kBase);
    ASSERT_EQ(io.openRead(dir.file("s.wav")), 0);
    int32_t l[5] = {9, 9, 9, 9, 9}, r[5] = {9, 9, 9, 9, 9};
    int32_t* p[2] = {l, r};
    uint32_t got = 0;
    // Asking for 5 of 4 frames gives -1 together with 4 valid frames, so a caller has to use got
    // even when the result is not 0.
    EXPECT_EQ(io.readSamples(p, 5, &got, 16), -1);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(l[3], 7);
    EXPECT_EQ(r[3], 8);
    EXPECT_EQ(l[4], 0);
    EXPECT_EQ(r[4], 0);
    // After the end: -1 with nothing read and zeroed buffers.
    EXPECT_EQ(io.readSamples(p, 5, &got, 16), -1);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(l[0], 0);
    // Exactly the remaining frames: -1 with all frames valid.
    ASSERT_EQ(io.seekSamples(2), 0);
    // The end is reported with the last frame and not by an extra empty read. A caller that treats
    // -1 as nothing delivered would lose these two frames.
    EXPECT_EQ(io.readSamples(p, 2, &got, 16), -1);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(l[0], 5);
    // Seek to the frame count is valid; one more is out of range and reading gives -1.
    EXPECT_EQ(io.seekSamples(4), 0);
    EXPECT_EQ(io.readSamples(p, 1, &got, 16), -1);
    EXPECT_EQ(io.seekSamples(5), kBase + 13);
    // The refused seek does not open up any frames: the position was already at the end, and the
    // read still finds nothing.
    EXPECT_EQ(io.readSamples(p, 1, &got, 16), -1);
    EXPECT_EQ(got, 0u);
    // Seek back and read less than what remains: 0.
    EXPECT_EQ(io.seekSamples(0), 0);
    // One of the four frames remains, which is what the 0 says.
    EXPECT_EQ(io.readSamples(p, 3, &got, 16), 0);
    EXPECT_EQ(got, 3u);
}

TEST(WaveIOTest, ReadingPartOfTheRemainingFrames) {
    // 1000 frames requested when 600 remain: 600 filled, 400 zeroed, -1.
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "m.wav", 48000, 16, 1, 1600));
    WaveIO io(kBase);
    ASSERT_EQ(io.openRead(dir.file("m.wav")), 0);
    std::vector<int32_t> buf(1000, 77);
    int32_t* p[1] = {buf.data()};
    uint32_t got = 0;
    EXPECT_EQ(io.readSamplesMono(p, 1000, &got, 16), 0);
    EXPECT_EQ(got, 1000u);
    // The buffer is marked again because the first read overwrote all of it; without this the zero
    // check below could not tell old samples from cleared ones.
    std::fill(buf.begin(), buf.end(), 77);
    EXPECT_EQ(io.readSamplesMono(p, 1000, &got, 16), -1);
    EXPECT_EQ(got, 600u);
    // Index 599 of the second read is frame 1000 + 599 = 1599, the last of the 1600.
    EXPECT_EQ(buf[599], genSample(0, 1599, 16));
    for (int i = 600; i < 1000; ++i)
        ASSERT_EQ(buf[i], 0);
}

// Replaces an open stream with a write-only one on the same file, so that every further read
// fails: an I/O error in the middle of the sample data.
bool reopenWriteOnly(FILE*& stream, const std::string& path) {
    std::fclose(stream);
    // Append mode leaves the file's content and length alone, where mode w would empty it. Reading
    // such a stream sets its error flag and not its end-of-file flag, which is the difference the
    // reader has to notice. Bytes buffered by the old stream are gone with it.
    stream = std::fopen(path.c_str(), "ab");
    return stream != nullptr;
}

// A reader whose stream can be swapped for one that fails every read.
template <class IO> class FailingReader : public IO {
  public:
    // The members of IO are reached through the this pointer below because the base class depends
    // on the template parameter. The new stream takes the place of the old one in m_pFile and so
    // becomes the reader's to close.
    FailingReader() : IO(kBase) {}
    bool breakStream(const std::string& path) { return reopenWriteOnly(this->m_pFile, path); }
};

TEST(PcmReadErrors, ShortReadBeforeTheEndIsCode14) {
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "e.wav", 48000, 16, 2, 500));
    ASSERT_TRUE(makeSoxFile(dir, "e.aiff", 48000, 24, 1, 500));
    std::vector<int32_t> l(100, 5), r(100, 5);
    int32_t* p[2] = {l.data(), r.data()};
    // Neither 0 nor a count that a read here could return, so an untouched value would be noticed.
    uint32_t got = 9;
    FailingReader<WaveIO> wav;
    ASSERT_EQ(wav.openRead(dir.file("e.wav")), 0);
    // One good read comes first, so the failure strikes in the middle of the data with 400 of the
    // 500 frames still to come.
    ASSERT_EQ(wav.readSamples(p, 100, &got, 16), 0);
    EXPECT_EQ(r[99], genSample(1, 99, 16));
    ASSERT_TRUE(wav.breakStream(dir.file("e.wav")));
    // Data remains and the stream is not at its end: an error, not the end of the data.
    EXPECT_EQ(wav.readSamples(p, 100, &got, 16), kBase + 14);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(l[0], 0);
    EXPECT_EQ(r[99], 0);
    // A caller that loops until eod would otherwise take a damaged file for a complete one.
    EXPECT_FALSE(wav.eod());
    FailingReader<AiffIO> aiff;
    ASSERT_EQ(aiff.openRead(dir.file("e.aiff")), 0);
    // Here the stream is swapped before the first read, so the error also has to show when no
    // frame was ever delivered.
    ASSERT_TRUE(aiff.breakStream(dir.file("e.aiff")));
    EXPECT_EQ(aiff.readSamplesMono(p, 100, &got, 8), kBase + 14);
    EXPECT_EQ(got, 0u);
}

TEST(PcmWriteErrors, ShortWriteIsCode15) {
    // /dev/full refuses every byte once the stream's buffer has to go out.
    for (bool aiff : {false, true}) {
        std::unique_ptr<PCMIO> io = makeReader(aiff ? "x.aiff" : "x.wav");
        // The device does not exist on every system, so a failed open skips the test and does not
        // count as an error.
        if (io->openWrite("/dev/full", 2, 16, 48000) != 0) GTEST_SKIP() << "/dev/full not writable";
        // 65536 stereo frames of 16 bits are 262144 bytes, enough to overflow an ordinary stream
        // buffer, so the refusal reaches writeSamples and does not wait for close.
        std::vector<int32_t> l(1 << 16, 1), r(1 << 16, 2);
        int32_t* p[2] = {l.data(), r.data()};
        uint32_t written = 0;
        EXPECT_EQ(io->writeSamples(p, 1 << 16, &written, 16), kBase + 15) << aiff;
        // On an error the count still tells how many frames went out, and it has to stay below the
        // number asked for.
        EXPECT_LT(written, 1u << 16);
        io->close();
    }
}

TEST(PcmSampleWords, EightBitAndShiftConversions) {
    TempDir dir;
    // 8-bit WAV bytes are unsigned (0x80 is zero); 8-bit AIFF bytes are signed.
    Bytes w;
    w.str("RIFF").le32(0).str("WAVE");
    wavFmt(w, 1, 8000, 8);
    // The three samples are followed by a pad byte that the size of 3 leaves out.
    w.str("data").le32(3).u8(0x80).u8(0xFF).u8(0x00).u8(0);
    patchRiffSize(w);
    ASSERT_TRUE(writeFile(dir.file("e.wav"), w.v));
    WaveIO wio(kBase);
    ASSERT_EQ(wio.openRead(dir.file("e.wav")), 0);
    int32_t a[3];
    int32_t* p[1] = {a};
    uint32_t got = 0;
    EXPECT_EQ(wio.readSamplesMono(p, 3, &got, 0), -1);
    EXPECT_EQ(a[0], 0);
    // Byte 0xFF is 255 - 128 = 127, placed in the top byte of the word. The expected values are
    // written as products because shifting the negative -128 left is not portable.
    EXPECT_EQ(a[1], 127 * (1 << 24));
    EXPECT_EQ(a[2], -128 * (1 << 24));

    Bytes f;
    f.str("FORM").be32(0).str("AIFF");
    // The 18 bytes are the channel count (2), the frame count (4), the bit depth (2) and the
    // sample rate as a 10-byte extended float.
    f.str("COMM").be32(18).be16(1).be32(3).be16(8);
    aiffRate(f, 44100);
    // The chunk size includes the two 4-byte fields, offset and block size, that stand before the
    // samples, hence 8 + 3.
    f.str("SSND").be32(8 + 3).be32(0).be32(0).u8(0x80).u8(0x7F).u8(0x00).u8(0);
    patchFormSize(f);
    ASSERT_TRUE(writeFile(dir.file("e.aiff"), f.v));
    AiffIO aio(kBase);
    ASSERT_EQ(aio.openRead(dir.file("e.aiff")), 0);
    EXPECT_EQ(aio.readSamplesMono(p, 3, &got, 0), -1);
    // The byte 0x80 that meant silence in the WAV file is the most negative value here, so the two
    // formats cannot share one 8-bit conversion.
    EXPECT_EQ(a[0], -128 * (1 << 24));
    EXPECT_EQ(a[1], 127 * (1 << 24));
    EXPECT_EQ(a[2], 0);

    // Shift 8: 16-bit -32768 becomes -8388608; 24-bit 8388607 stays 8388607.
    Bytes s;
    s.str("RIFF").le32(0).str("WAVE");
    wavFmt(s, 1, 48000, 16);
    s.str("data").le32(2).le16(0x8000);
    patchRiffSize(s);
    ASSERT_TRUE(writeFile(dir.file("s16.wav"), s.v));
    WaveIO s16(kBase);
    ASSERT_EQ(s16.openRead(dir.file("s16.wav")), 0);
    // The shift applies to the left-justified word whatever the file's depth: 0x8000 becomes
    // 0x80000000, and shifting that down by 8 with its sign gives -8388608. A fixed shift of 8
    // thus puts both depths on a 24-bit scale.
    EXPECT_EQ(s16.readSamplesMono(p, 1, &got, 8), -1);
    EXPECT_EQ(a[0], -8388608);
    Bytes t;
    t.str("RIFF").le32(0).str("WAVE");
    wavFmt(t, 1, 48000, 24);
    t.str("data").le32(3).u8(0xFF).u8(0xFF).u8(0x7F).u8(0);
    patchRiffSize(t);
    ASSERT_TRUE(writeFile(dir.file("s24.wav"), t.v));
    WaveIO s24(kBase);
    ASSERT_EQ(s24.openRead(dir.file("s24.wav")), 0);
    EXPECT_EQ(s24.readSamplesMono(p, 1, &got, 8), -1);
    EXPECT_EQ(a[0], 8388607);
}

TEST(WaveIOTest, BufWriteHeaderBytes) {
    unsigned char h[44];
    // The arguments are channels, bit depth, sample rate and the size of the sample data in bytes.
    // The function is static and fills a caller's buffer of 44 bytes without any file.
    ASSERT_EQ(WaveIO::bufWriteHeader(h, 2, 16, 44100, 0), 0);
    // Multi-byte fields are little-endian: 44100 is 0xAC44 and the byte rate 44100 * 4 = 176400 is
    // 0x0002B110. With no samples the RIFF size is 36, the 44 header bytes less the 8 of the RIFF
    // id and size.
    const unsigned char expect[44] = {'R',  'I',  'F', 'F', 36,   0,    0,    0,   'W', 'A', 'V', 'E',
                                      'f',  'm',  't', ' ', 16,   0,    0,    0,   1,   0,   2,   0,
                                      0x44, 0xAC, 0,   0,   0x10, 0xB1, 0x02, 0, // 44100, 176400
                                      4,    0,    16,  0,   'd',  'a',  't',  'a', 0,   0,   0,   0};
    EXPECT_EQ(std::memcmp(h, expect, 44), 0);
    ASSERT_EQ(WaveIO::bufWriteHeader(h, 2, 16, 44100, 1000), 0);
    // The RIFF size grows with the data, 36 + 1000. Two bytes are enough to check both fields at
    // this size.
    EXPECT_EQ(h[4] | (h[5] << 8), 1036);
    EXPECT_EQ(h[40] | (h[41] << 8), 1000);
    unsigned char untouched[44];
    std::memset(untouched, 0x5A, 44);
    // Being static, the function has no base to add and returns the plain code 4. The check must
    // come before the first byte is written, as the loop below expects the buffer unchanged.
    EXPECT_EQ(WaveIO::bufWriteHeader(untouched, 2, 32, 44100, 0), 4);
    for (unsigned char c : untouched)
        ASSERT_EQ(c, 0x5A);
}

TEST(WaveIOTest, WriterSizesAndPad) {
    TempDir dir;
    {
        WaveIO io(kBase);
        ASSERT_EQ(io.openWrite(dir.file("o.wav"), 1, 8, 8000), 0);
        // With shift 0 the top byte of each word is the sample: 0, 1 and -1. Adding 128 for
        // unsigned WAV bytes gives 0x80, 0x81 and 0x7F.
        int32_t a[3] = {0, 1 << 24, -(1 << 24)};
        int32_t* p[1] = {a};
        uint32_t n = 0;
        ASSERT_EQ(io.writeSamplesMono(p, 3, &n, 0), 0);
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(io.close(), 0);
    }
    auto b = readFile(dir.file("o.wav"));
    ASSERT_EQ(b.size(), 48u); // 47 + pad
    // The pad byte counts towards the RIFF size but not towards the data size, which stays 3.
    EXPECT_EQ(b[4], 40);      // RIFF size 48 - 8
    EXPECT_EQ(b[40], 3);      // data size
    EXPECT_EQ(b[44], 0x80);
    EXPECT_EQ(b[45], 0x81);
    EXPECT_EQ(b[46], 0x7F);
    // The destructor completes the header of a file that was not closed.
    {
        // The inner scope ends without a call to close, so the file is complete only if the
        // destructor writes the sizes. It has to end before the file is opened for reading.
        WaveIO io(kBase);
        ASSERT_EQ(io.openWrite(dir.file("d.wav"), 2, 16, 48000), 0);
        int32_t l[2] = {1, 2}, r[2] = {3, 4};
        int32_t* p[2] = {l, r};
        uint32_t n = 0;
        ASSERT_EQ(io.writeSamples(p, 2, &n, 16), 0);
    }
    WaveIO back(kBase);
    ASSERT_EQ(back.openRead(dir.file("d.wav")), 0);
    EXPECT_EQ(back.getSampleCnt(), 2u);
    // 48000 frames of 4 bytes each.
    EXPECT_EQ(back.getByteRate(), 192000u);
    // Bit depth 32 refused; unwritable path refused.
    WaveIO bad(kBase);
    // One object takes all three failing calls in turn, so a failed open must leave it ready for
    // the next one and replace the code kept for GetLastError.
    EXPECT_EQ(bad.openWrite(dir.file("f.wav"), 2, 32, 48000), kBase + 4);
    EXPECT_EQ(bad.GetLastError(), 4);
    EXPECT_EQ(bad.openWrite(dir.file("missing/f.wav"), 2, 16, 48000), kBase + 3);
    EXPECT_EQ(bad.GetLastError(), 3);
    EXPECT_EQ(bad.openRead(dir.file("missing.wav")), kBase + 2);
    EXPECT_EQ(bad.GetLastError(), 2);
}

TEST(AiffIOTest, WriterHeaderBytes) {
    TempDir dir;
    {
        AiffIO io(kBase);
        ASSERT_EQ(io.openWrite(dir.file("s.aiff"), 2, 16, 48000), 0);
        std::vector<int32_t> l(1000), r(1000);
        for (int i = 0; i < 1000; ++i) {
            l[i] = genSample(0, i, 16);
            r[i] = genSample(1, i, 16);
        }
        int32_t* p[2] = {l.data(), r.data()};
        uint32_t n = 0;
        ASSERT_EQ(io.writeSamples(p, 1000, &n, 16), 0);
        ASSERT_EQ(io.close(), 0);
    }
    auto b = readFile(dir.file("s.aiff"));
    // 12 bytes of FORM header, 26 of COMM, 16 of SSND and its two fields, then 1000 * 4 bytes of
    // samples. The FORM size is 8 less, 4046 or 0x0FCE.
    ASSERT_EQ(b.size(), 4054u);
    const unsigned char prefix[16] = {0x46, 0x4F, 0x52, 0x4D, 0x00, 0x00, 0x0F, 0xCE,
                                      0x41, 0x49, 0x46, 0x46, 0x43, 0x4F, 0x4D, 0x4D};
    EXPECT_EQ(std::memcmp(b.data(), prefix, 16), 0);
    // The frame count 1000 is 0x03E8. The rate is an extended float: 0x400E is 16383 + 15, and the
    // mantissa starts with 0xBB80, which is 48000, so its top bit stands for 2 to the power 15.
    const unsigned char comm[26] = {'C',  'O', 'M', 'M',  0,    0,    0,    18, 0, 2, 0, 0, 0x03,
                                    0xE8, 0,   16,  0x40, 0x0E, 0xBB, 0x80, 0,  0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(b.data() + 12, comm, 26), 0);
    // 0x0FA8 is 4008: 4000 sample bytes plus the offset and block size fields, both zero.
    const unsigned char ssnd[16] = {'S', 'S', 'N', 'D', 0, 0, 0x0F, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(b.data() + 38, ssnd, 16), 0); // 4008
    // Mono 8-bit, 3 frames: 57 bytes plus the pad, FORM size 50.
    {
        AiffIO io(kBase);
        ASSERT_EQ(io.openWrite(dir.file("m.aif"), 1, 8, 11025), 0);
        // Shift 24 lifts these plain 8-bit values to the top byte. AIFF keeps the sign, so -1 is
        // stored as 0xFF with no 128 added.
        int32_t a[3] = {1, -1, 127};
        int32_t* p[1] = {a};
        uint32_t n = 0;
        ASSERT_EQ(io.writeSamplesMono(p, 3, &n, 24), 0);
        ASSERT_EQ(io.close(), 0);
    }
    auto m = readFile(dir.file("m.aif"));
    ASSERT_EQ(m.size(), 58u);
    // 58 bytes less the 8 of the FORM id and size; as in WAV, the outer size includes the pad
    // byte.
    EXPECT_EQ(m[7], 50);
    EXPECT_EQ(m[25], 3); // COMM frame count
    EXPECT_EQ(m[54], 0x01);
    EXPECT_EQ(m[55], 0xFF);
    EXPECT_EQ(m[56], 0x7F);
    AiffIO back(kBase);
    ASSERT_EQ(back.openRead(dir.file("m.aif")), 0);
    EXPECT_EQ(back.getSampleCnt(), 3u);
    EXPECT_EQ(back.getSampleRate(), 11025u);
    // The destructor completes the lengths of a file that was not closed.
    {
        // As for WAV, leaving the scope without close has to complete the file. Here that means
        // the FORM and SSND sizes and also the frame count in COMM, from which the reader takes
        // its length.
        AiffIO io(kBase);
        ASSERT_EQ(io.openWrite(dir.file("d.aiff"), 1, 24, 96000), 0);
        int32_t a[2] = {0x123456, -0x123456};
        int32_t* p[1] = {a};
        uint32_t n = 0;
        ASSERT_EQ(io.writeSamplesMono(p, 2, &n, 8), 0);
    }
    AiffIO d(kBase);
    ASSERT_EQ(d.openRead(dir.file("d.aiff")), 0);
    EXPECT_EQ(d.getSampleCnt(), 2u);
    int32_t a[2];
    int32_t* pa[1] = {a};
    uint32_t got = 0;
    EXPECT_EQ(d.readSamplesMono(pa, 2, &got, 8), -1);
    EXPECT_EQ(a[1], -0x123456);
    // Rates outside the table, bit depths and 0 channels are refused.
    AiffIO bad(kBase);
    // The base is added to the same code 5 that the static rate conversion returns for a rate it
    // does not have.
    EXPECT_EQ(bad.openWrite(dir.file("r.aiff"), 2, 16, 32000), kBase + 5);
    EXPECT_EQ(bad.openWrite(dir.file("r.aiff"), 2, 20, 48000), kBase + 4);
    EXPECT_EQ(bad.openWrite(dir.file("r.aiff"), 0, 16, 48000), kBase + 4);
}

TEST(AiffIOTest, RateTableEncodings) {
    // Compares three things for each table entry: the encoding computed by the test helper, the
    // ten bytes stored in the table, and both conversion functions. A new entry is covered without
    // touching this test.
    for (const auto& e : AiffIO::sampleRateTbl) {
        Bytes b;
        aiffRate(b, e.rate);
        ASSERT_EQ(b.size(), 10u);
        EXPECT_EQ(std::memcmp(b.v.data(), e.ext, 10), 0) << e.rate;
        uint32_t rate = 0;
        EXPECT_EQ(AiffIO::extended2unsigned(b.v.data(), &rate), 0);
        EXPECT_EQ(rate, e.rate);
        unsigned char ext[10];
        EXPECT_EQ(AiffIO::unsigned2extended(e.rate, &ext), 0);
        EXPECT_EQ(std::memcmp(ext, e.ext, 10), 0);
    }
    unsigned char ext[10];
    EXPECT_EQ(AiffIO::unsigned2extended(32000, &ext), 5);
    EXPECT_EQ(AiffIO::unsigned2extended(8000, &ext), 5);
    // 44100 with an unnormalised mantissa is not an exact table entry.
    const unsigned char odd[10] = {0x40, 0x0F, 0x56, 0x22, 0, 0, 0, 0, 0, 0};
    uint32_t rate = 0;
    EXPECT_EQ(AiffIO::extended2unsigned(odd, &rate), 5);
}

TEST(AiffIOTest, ChunkOrderAndOffset) {
    TempDir dir;
    // "SSND" before "COMM", with offset 4.
    Bytes f;
    f.str("FORM").be32(0).str("AIFF");
    // The size of 16 covers the two fields (8), the 4 bytes skipped by the offset and two 16-bit
    // samples. If the offset were ignored, 0xDEADBEEF would be read as the samples.
    f.str("SSND").be32(8 + 4 + 4).be32(4).be32(0).be32(0xDEADBEEF).be16(0x1234).be16(0x8000);
    f.str("ANNO").be32(3).str("abc").u8(0);
    // The frame count and depth become known only here, after the samples have been passed. The
    // reader therefore has to remember where SSND was and finish its checks after the whole chunk
    // walk.
    f.str("COMM").be32(18).be16(1).be32(2).be16(16);
    aiffRate(f, 48000);
    patchFormSize(f);
    ASSERT_TRUE(writeFile(dir.file("o.aiff"), f.v));
    AiffIO io(kBase);
    ASSERT_EQ(io.openRead(dir.file("o.aiff")), 0);
    EXPECT_EQ(io.getSsndOffset(), 4u);
    int32_t a[2];
    int32_t* p[1] = {a};
    uint32_t got = 0;
    EXPECT_EQ(io.readSamplesMono(p, 2, &got, 16), -1);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(a[0], 0x1234);
    EXPECT_EQ(a[1], -32768);
}

// Malformed headers are refused with the reader's own code, from a file and from memory.
struct BadCase {
    const char* name;
    // Selects the file name in the test, and through it the reader class.
    bool aiff;
    std::vector<uint8_t> bytes;
    // The code without the base; the test adds kBase.
    int32_t code;
};

// A WAV image: the RIFF header, the chunks `body` writes, and the RIFF size of the image or
// the one given.
template <class Body>
std::vector<uint8_t> wavImage(Body body, std::optional<uint32_t> riffSize = std::nullopt) {
    Bytes f;
    // A size given by the caller is kept as it is, which allows placeholders such as 0xFFFFFFFF.
    // Otherwise the field holds 0 until it is computed after the body has run.
    f.str("RIFF").le32(riffSize.value_or(0)).str("WAVE");
    body(f);
    if (!riffSize) patchRiffSize(f);
    return f.v;
}

// An AIFF image: the FORM header and the chunks `body` writes.
template <class Body> std::vector<uint8_t> aiffImage(Body body) {
    Bytes f;
    f.str("FORM").be32(0).str("AIFF");
    body(f);
    // Runs after the body, so the FORM size matches the bytes really present even when a chunk
    // inside declares more. A refusal is then due to the chunk and not to the outer size.
    patchFormSize(f);
    return f.v;
}

// Writes the 18-byte COMM chunk. Nothing is checked here, so cases can ask for 0 channels or
// impossible frame counts.
void aiffComm(Bytes& f, uint32_t ch, uint32_t frames, uint32_t bits, uint32_t rate) {
    f.str("COMM").be32(18).be16(ch).be32(frames).be16(bits);
    aiffRate(f, rate);
}

std::vector<BadCase> badCases() {
    std::vector<BadCase> cases;
    // The generic lambda lets each case pass its own body and always has the RIFF size computed.
    auto wav = [](auto body) { return wavImage(body); };
    auto aiff = [](auto body) { return aiffImage(body); };
    auto comm = aiffComm;
    // The chunk is complete in itself, but 100 bytes cannot hold the 602 fixed ones.
    cases.push_back({"short bext", false, wav([](Bytes& f) {
                         f.str("bext").le32(100).zeros(100);
                         wavFmt(f, 1, 48000, 16);
                         f.str("data").le32(2).le16(0);
                     }),
                     10});
    // The samples come before the damaged chunk and are intact, yet the file is refused: the walk
    // goes on past data and checks what follows.
    cases.push_back({"bext cut by end of file", false, wav([](Bytes& f) {
                         wavFmt(f, 1, 48000, 16);
                         f.str("data").le32(2).le16(0);
                         f.str("bext").le32(602).zeros(50);
                     }),
                     10});
    // 14 bytes end just before the bit depth, the last field of the basic 16-byte format.
    cases.push_back({"short fmt", false, wav([](Bytes& f) {
                         f.str("fmt ").le32(14).le16(1).le16(1).le32(48000).le32(96000).le16(2);
                         f.str("data").le32(2).le16(0);
                     }),
                     10});
    cases.push_back({"data before fmt", false, wav([](Bytes& f) {
                         f.str("data").le32(2).le16(0);
                         wavFmt(f, 1, 48000, 16);
                     }),
                     10});
    cases.push_back({"block align 0", false, wav([](Bytes& f) {
                         wavFmt(f, 1, 48000, 16, 0);
                         f.str("data").le32(2).le16(0);
                     }),
                     10});
    // Two channels of 16 bits need 4 bytes a frame and the header claims 2.
    cases.push_back({"block align too small", false, wav([](Bytes& f) {
                         wavFmt(f, 2, 48000, 16, 2);
                         f.str("data").le32(4).le32(0);
                     }),
                     10});
    cases.push_back({"0 channels", false, wav([](Bytes& f) {
                         wavFmt(f, 0, 48000, 16, 2);
                         f.str("data").le32(2).le16(0);
                     }),
                     10});
    cases.push_back({"no data", false, wav([](Bytes& f) { wavFmt(f, 1, 48000, 16); }), 10});
    cases.push_back({"no fmt", false, wav([](Bytes& f) { f.str("LIST").le32(0); }), 10});
    // This gives 4 although the tag is not PCM either; the 24-bit float case further down gives
    // 10. So the bit depth is checked before the format tag, and swapping the two checks would
    // change this code.
    cases.push_back({"float 32", false, wav([](Bytes& f) {
                         wavFmt(f, 1, 48000, 32, 4, 3);
                         f.str("data").le32(4).le32(0);
                     }),
                     4});
    cases.push_back({"not WAVE", false,
                     [] {
                         Bytes f;
                         f.str("RIFF").le32(4).str("AVI ");
                         return f.v;
                     }(),
                     9});
    // A cut RIFF header is reported as 9, not a WAV file, while the cut FORM header at the end of
    // this list is reported as 14.
    cases.push_back({"short RIFF header", false, {'R', 'I', 'F', 'F', 0}, 9});
    // Size 0, and data() of an empty vector may be a null pointer, so the memory open meets both.
    cases.push_back({"empty wav", false, {}, 9});
    // Only linear PCM is read: other format tags (A-law 6, mu-law 7, ADPCM 2, float 3 at a
    // depth that passes the bit-depth check, 0) and extensible chunks without the PCM sub-format.
    const struct {
        uint32_t tag;
        const char* name;
    } tags[] = {{6, "A-law tag"}, {7, "mu-law tag"},
                {2, "ADPCM tag"}, {3, "float tag, 24 bits"},
                {0, "tag 0"},     {0xFFFE, "extensible tag without a sub-format"}};
    for (const auto& [tag, name] : tags) {
        // The tag is copied into a capture of its own because a structured binding cannot be
        // captured directly before C++20.
        cases.push_back({name, false, wav([tag = tag](Bytes& f) {
                             wavFmt(f, 1, 8000, tag == 3 ? 24 : 8, 0xFFFFFFFF, tag);
                             // 6 bytes are whole frames at 8 bits (6) and at 24 bits (2), so the
                             // sizes are in order and the tag is the only reason for the refusal.
                             f.str("data").le32(6).zeros(6);
                         }),
                         10});
    }
    // Everything agrees with a valid extensible header except the sub-format, 7 where PCM has 1.
    // The outer tag 0xFFFE alone must not decide.
    cases.push_back({"extensible mu-law", false, wav([](Bytes& f) {
                         f.str("fmt ").le32(40).le16(0xFFFE).le16(1).le32(8000).le32(8000).le16(1);
                         f.le16(8).le16(22).le16(8).le32(4);
                         wavSubFormat(f, 7);
                         f.str("data").le32(2).le16(0);
                     }),
                     10});
    // Data size 0 followed by samples: a size never filled in or an empty chunk before others.
    cases.push_back({"data size 0 with bytes after it", false, wav([](Bytes& f) {
                         wavFmt(f, 2, 48000, 16);
                         f.str("data").le32(0).le16(1).le16(2).le16(3).le16(4);
                     }),
                     10});
    cases.push_back({"data size 0 before another chunk", false, wav([](Bytes& f) {
                         wavFmt(f, 2, 48000, 16);
                         f.str("data").le32(0).str("LIST").le32(4).str("INFO");
                     }),
                     10});
    // Adding the 8 header bytes or a pad byte to this size in 32 bits would wrap to a small number
    // and send the chunk walk backwards or in circles.
    cases.push_back({"huge chunk size", false, wav([](Bytes& f) {
                         wavFmt(f, 1, 48000, 16);
                         f.str("junk").le32(0xFFFFFFFF);
                     }),
                     10});
    // Files that end before the samples their header declares: code 14, as a short read.
    const std::vector<int32_t> three = {1, -1, 0x1234, -0x1234, 32767, -32768}; // 3 stereo frames
    auto le = [three](Bytes& f) {
        for (int32_t x : three)
            f.le16(uint32_t(x));
    };
    auto be = [three](Bytes& f) {
        for (int32_t x : three)
            f.be16(uint32_t(x));
    };
    cases.push_back({"WAV data size far beyond the file", false, wav([&](Bytes& f) {
                         wavFmt(f, 2, 48000, 16);
                         f.str("data").le32(2000);
                         le(f);
                     }),
                     14});
    // 16 bytes declared and 12 present: exactly one frame is missing, so the rest still looks like
    // a well-formed file.
    cases.push_back({"WAV data 4 bytes short", false, wav([&](Bytes& f) {
                         wavFmt(f, 2, 48000, 16);
                         f.str("data").le32(16);
                         le(f);
                     }),
                     14});
    // The body removes the byte before the RIFF size is computed, so the RIFF size fits the cut
    // file and only the data size tells of the lost byte.
    cases.push_back({"WAV data 1 byte short", false, wav([&](Bytes& f) {
                         wavFmt(f, 2, 48000, 16);
                         f.str("data").le32(12);
                         le(f);
                         f.v.pop_back();
                     }),
                     14});
    cases.push_back({"AIFF COMM frames beyond the file", true, aiff([&](Bytes& f) {
                         comm(f, 2, 5, 16, 48000);
                         f.str("SSND").be32(8 + 20).be32(0).be32(0);
                         be(f);
                     }),
                     14});
    // The SSND size is right for the 12 bytes present, but 9 frames of 4 bytes need 36. The count
    // in COMM is not reduced to fit.
    cases.push_back({"AIFF COMM frames three times the data", true, aiff([&](Bytes& f) {
                         comm(f, 2, 9, 16, 48000);
                         f.str("SSND").be32(8 + 12).be32(0).be32(0);
                         be(f);
                     }),
                     14});
    cases.push_back({"AIFF COMM frames 0xFFFFFFFF", true, aiff([&](Bytes& f) {
                         comm(f, 2, 0xFFFFFFFF, 16, 48000);
                         f.str("SSND").be32(8 + 12).be32(0).be32(0);
                         be(f);
                     }),
                     14});
    // A frame is 65535 * 3 = 196605 bytes, and that times 0xFFFFFFFF does not fit in 32 bits. The
    // needed length has to be computed in 64 bits before it is compared with the file.
    cases.push_back({"AIFF COMM frames overflow", true, aiff([&](Bytes& f) {
                         comm(f, 0xFFFF, 0xFFFFFFFF, 24, 48000);
                         f.str("SSND").be32(8 + 6).be32(0).be32(0).zeros(6);
                     }),
                     14});
    // COMM matches the 3 frames present, but SSND declares 92 sample bytes where 12 exist. A
    // correct frame count does not excuse the size.
    cases.push_back({"AIFF SSND size beyond the file", true, aiff([&](Bytes& f) {
                         comm(f, 2, 3, 16, 48000);
                         f.str("SSND").be32(100).be32(0).be32(0);
                         be(f);
                     }),
                     14});
    // 16 less 8 leaves room for 2 frames where COMM declares 3. The bytes of the third are in the
    // file, yet a size that is neither a placeholder nor large enough is refused.
    cases.push_back({"AIFF SSND size short of the COMM count", true, aiff([&](Bytes& f) {
                         comm(f, 2, 3, 16, 48000);
                         f.str("SSND").be32(8 + 8).be32(0).be32(0);
                         be(f);
                     }),
                     14});
    // The size 10 is less than the 8 bytes of fields plus the offset of 4, even though no frames
    // are declared.
    cases.push_back({"AIFF SSND size below its fields and offset", true, aiff([&](Bytes& f) {
                         comm(f, 2, 0, 16, 48000);
                         f.str("SSND").be32(10).be32(4).be32(0).be32(0);
                     }),
                     14});
    // This SSND size is accepted together with the frame count that belongs to it, in the last
    // case of readBackCases. With an ordinary count of 3 it is taken as a real size, and the file
    // is far too short for it.
    cases.push_back({"AIFF streaming SSND size with a real COMM count", true, aiff([&](Bytes& f) {
                         comm(f, 2, 3, 16, 48000);
                         f.str("SSND").be32(0x7F000008).be32(0).be32(0);
                         be(f);
                     }),
                     14});

    // The lower bits of the size, 0x10, match the 16 bytes present. A reader that dropped the top
    // bit would walk on to a valid COMM and SSND and accept the file.
    cases.push_back({"AIFF chunk size with top bit", true, aiff([&](Bytes& f) {
                         f.str("JUNK").be32(0x80000010).zeros(16);
                         comm(f, 1, 1, 16, 48000);
                         f.str("SSND").be32(10).be32(0).be32(0).be16(0);
                     }),
                     14});
    cases.push_back({"AIFF 0 channels", true, aiff([&](Bytes& f) {
                         comm(f, 0, 0, 16, 48000);
                         f.str("SSND").be32(8).be32(0).be32(0);
                     }),
                     14});
    cases.push_back({"short COMM", true, aiff([&](Bytes& f) {
                         f.str("COMM").be32(8).be16(1).be32(1).be16(16);
                         f.str("SSND").be32(10).be32(0).be32(0).be16(0);
                     }),
                     14});
    cases.push_back({"short SSND", true, aiff([&](Bytes& f) {
                         comm(f, 1, 0, 16, 48000);
                         f.str("SSND").be32(4).be32(0);
                     }),
                     14});
    // 8 bytes are to be skipped and only 4 follow the fields. The offset is checked although there
    // are 0 frames to read.
    cases.push_back({"SSND offset beyond the end of the file", true, aiff([&](Bytes& f) {
                         comm(f, 1, 0, 16, 48000);
                         f.str("SSND").be32(12).be32(8).be32(0).be32(0);
                     }),
                     14});
    cases.push_back({"no SSND", true, aiff([&](Bytes& f) { comm(f, 1, 0, 16, 48000); }), 14});
    cases.push_back({"no COMM", true, aiff([&](Bytes& f) { f.str("SSND").be32(8).be32(0).be32(0); }), 14});
    cases.push_back({"AIFF 32 kHz", true, aiff([&](Bytes& f) {
                         f.str("COMM").be32(18).be16(1).be32(0).be16(16);
                         // The mantissa starts with 0xFA00, which is 64000, and the exponent 14
                         // halves it to 32000. The encoding is proper; the rate is just not in the
                         // table, hence 5 and not 14.
                         f.be16(16383 + 14).be32(0xFA000000).be32(0);
                         f.str("SSND").be32(8).be32(0).be32(0);
                     }),
                     5});
    cases.push_back({"AIFF 32 bits", true, aiff([&](Bytes& f) {
                         comm(f, 1, 1, 32, 48000);
                         f.str("SSND").be32(12).be32(0).be32(0).be32(0);
                     }),
                     4});
    cases.push_back({"AIFC", true,
                     [] {
                         Bytes f;
                         f.str("FORM").be32(4).str("AIFC");
                         return f.v;
                     }(),
                     9});
    cases.push_back({"short FORM header", true, {'F', 'O', 'R', 'M'}, 14});
    return cases;
}

TEST(PcmReaderFaults, MalformedHeadersGetTheirCode) {
    TempDir dir;
    for (const auto& c : badCases()) {
        // Each case overwrites the same file, and the readers are new each time, so no state
        // passes from one case to the next.
        std::string path = dir.file(c.aiff ? "bad.aiff" : "bad.wav");
        ASSERT_TRUE(writeFile(path, c.bytes));
        std::unique_ptr<PCMIO> io = makeReader(path);
        EXPECT_EQ(io->openRead(path), kBase + c.code) << c.name;
        std::unique_ptr<PCMIO> mem = makeReader(path);
        // Both ways of opening must give the same code, so the header checks may not depend on how
        // the bytes are supplied.
        EXPECT_EQ(mem->openReadMemory(c.bytes.data(), c.bytes.size()), kBase + c.code) << c.name;
        // A failed open leaves the object usable and reading delivers nothing.
        int32_t a[4] = {1, 2, 3, 4};
        int32_t* p[1] = {a};
        uint32_t got = 9;
        // The count is preset to 9, so the 0 expected below must be written by the call even
        // though nothing was opened.
        int32_t rc = io->readSamplesMono(p, 4, &got, 0);
        EXPECT_NE(rc, 0) << c.name;
        EXPECT_EQ(got, 0u) << c.name;
        io->close();
    }
}

TEST(PcmReaderFaults, MemoryImageReadsLikeTheFile) {
    TempDir dir;
    ASSERT_TRUE(makeSoxFile(dir, "m.aiff", 48000, 24, 2, 300));
    auto bytes = readFile(dir.file("m.aiff"));
    AiffIO io(kBase);
    ASSERT_EQ(io.openReadMemory(bytes.data(), bytes.size()), 0);
    // The 300 frames come in chunks of 128, 128 and 44, so reading from memory also has to keep
    // its position between calls and stop at the end of the image.
    auto v = readAll(io, 128, 8);
    ASSERT_EQ(v[1].size(), 300u);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(v[1][i], genSample(1, i, 24));
}

// Sizes that streaming writers leave behind: the frame count never exceeds what the file holds,
// every sample present reads back, and the read ends cleanly with -1. For AIFF the "COMM" count
// decides; an "SSND" placeholder size is not consulted.
struct ReadBackCase {
    const char* name;
    bool aiff;
    std::vector<uint8_t> bytes;
    uint32_t channels;
    uint32_t bits;
    // Its length divided by channels is the frame count expected from the reader.
    std::vector<int32_t> samples; // expected, interleaved, right-justified
};

std::vector<ReadBackCase> readBackCases() {
    const std::vector<int32_t> s16 = {1, -1, 0x1234, -0x1234, 32767, -32768}; // 3 stereo frames
    auto le = [](Bytes& f, const std::vector<int32_t>& v) {
        for (int32_t x : v)
            f.le16(uint32_t(x));
    };
    auto be = [](Bytes& f, const std::vector<int32_t>& v) {
        for (int32_t x : v)
            f.be16(uint32_t(x));
    };
    auto wav = [](std::optional<uint32_t> riffSize, auto body) { return wavImage(body, riffSize); };
    auto aiff = [](auto body) { return aiffImage(body); };
    auto comm = [](Bytes& f, uint32_t ch, uint32_t frames, uint32_t bits) {
        aiffComm(f, ch, frames, bits, 48000);
    };
    std::vector<ReadBackCase> cases;
    // The declared size is ignored and the 12 bytes up to the end of the file give 12 / 4 = 3
    // frames.
    cases.push_back({"WAV data and RIFF sizes 0xFFFFFFFF", false,
                     wav(0xFFFFFFFF,
                         [&](Bytes& f) {
                             wavFmt(f, 2, 48000, 16);
                             f.str("data").le32(0xFFFFFFFF);
                             le(f, s16);
                         }),
                     2, 16, s16});
    // 14 bytes remain; 14 / 4 gives 3 frames and the last 2 bytes are dropped.
    cases.push_back({"WAV size 0xFFFFFFFF, a part frame at the end", false,
                     wav(0xFFFFFFFF,
                         [&](Bytes& f) {
                             wavFmt(f, 2, 48000, 16);
                             f.str("data").le32(0xFFFFFFFF);
                             le(f, s16);
                             f.le16(0x5555);
                         }),
                     2, 16, s16});
    // No RIFF size given, so wavImage computes the true one.
    const auto patched = std::nullopt;
    // 0x7FFFF000 rounded down to whole frames of 6 bytes: the length a streaming writer leaves.
    cases.push_back({"WAV streaming size 0x7FFFF000 in whole frames", false,
                     wav(0xFFFFFFFF,
                         [&](Bytes& f) {
                             wavFmt(f, 3, 48000, 16);
                             // 0x7FFFF000 leaves a remainder of 4 when divided by 6, so the field
                             // holds 0x7FFFEFFC. The placeholder thus differs with the frame size
                             // and cannot be matched against one constant. The six values make 2
                             // frames of 3 channels.
                             f.str("data").le32(0x7FFFF000u - 0x7FFFF000u % 6);
                             le(f, s16);
                         }),
                     3, 16, s16});
    // The one accepted form of size 0: the header is the whole file (44 - 8 = 36), so it holds 0
    // frames and the first read returns -1.
    cases.push_back({"WAV data size 0 at the end of the file",
                     false,
                     wav(36,
                         [&](Bytes& f) {
                             wavFmt(f, 2, 48000, 16);
                             f.str("data").le32(0);
                         }),
                     2,
                     16,
                     {}});
    cases.push_back({"WAV extensible PCM, chunk after the data", false,
                     wav(patched,
                         [&](Bytes& f) {
                             f.str("fmt ").le32(40).le16(0xFFFE).le16(2).le32(48000).le32(192000);
                             f.le16(4).le16(16).le16(22).le16(16).le32(3);
                             wavSubFormat(f, 1);
                             f.str("data").le32(12);
                             le(f, s16);
                             f.str("LIST").le32(4).str("INFO");
                         }),
                     2, 16, s16});
    // Size 8 covers only the two fields. It counts as a size never filled in, and the 3 frames
    // come from COMM.
    cases.push_back({"AIFF SSND size 8 placeholder", true, aiff([&](Bytes& f) {
                         comm(f, 2, 3, 16);
                         f.str("SSND").be32(8).be32(0).be32(0);
                         be(f, s16);
                     }),
                     2, 16, s16});
    cases.push_back({"AIFF SSND size 0 placeholder", true, aiff([&](Bytes& f) {
                         comm(f, 2, 3, 16);
                         f.str("SSND").be32(0).be32(0).be32(0);
                         be(f, s16);
                     }),
                     2, 16, s16});
    // The offset still applies when the size is 0. The count of 2 frames in COMM is what keeps the
    // ANNO chunk behind the samples from being read as sound.
    cases.push_back({"AIFF SSND size 0, offset 4, chunk after the samples",
                     true,
                     aiff([&](Bytes& f) {
                         comm(f, 2, 2, 16);
                         f.str("SSND").be32(0).be32(4).be32(0).be32(0xDEADBEEF);
                         be(f, {1, -1, 0x1234, -0x1234});
                         f.str("ANNO").be32(4).str("note");
                     }),
                     2,
                     16,
                     {1, -1, 0x1234, -0x1234}});
    // In SSND a size with the top bit set is passed over as a placeholder, while the same in an
    // unknown chunk is refused in badCases. The sample 0x8001 is -32767.
    cases.push_back({"AIFF SSND size with top bit",
                     true,
                     aiff([&](Bytes& f) {
                         comm(f, 1, 1, 16);
                         f.str("SSND").be32(0xFFFFFFF0).be32(0).be32(0).be16(0x8001);
                     }),
                     1,
                     16,
                     {-32767}});
    cases.push_back({"AIFF SSND size exact, a chunk after the samples", true, aiff([&](Bytes& f) {
                         comm(f, 2, 3, 16);
                         f.str("SSND").be32(8 + 12).be32(0).be32(0);
                         be(f, s16);
                         f.str("ANNO").be32(4).str("note");
                     }),
                     2, 16, s16});
    // The two placeholders belong together: 0x7F000008 less 8 is 0x7F000000, and divided by 4
    // bytes a frame that is 0x1FC00000. The true length, 3 frames, comes from the bytes in the
    // file.
    cases.push_back({"AIFF streaming placeholder COMM count", true, aiff([&](Bytes& f) {
                         comm(f, 2, 0x1FC00000, 16);
                         f.str("SSND").be32(0x7F000008).be32(0).be32(0);
                         be(f, s16);
                     }),
                     2, 16, s16});
    return cases;
}

TEST(PcmReaderSizes, FramesNeverExceedTheFile) {
    TempDir dir;
    for (const auto& c : readBackCases()) {
        const std::string path = dir.file(c.aiff ? "r.aiff" : "r.wav");
        ASSERT_TRUE(writeFile(path, c.bytes));
        std::unique_ptr<PCMIO> io = makeReader(path);
        const int32_t openRc = io->openRead(path);
        EXPECT_EQ(openRc, 0) << c.name;
        // The remaining checks need an open file; skipping them lets the other cases still run.
        if (openRc != 0) continue;
        const uint64_t frames = c.samples.size() / c.channels;
        EXPECT_EQ(io->getChannelCnt(), c.channels) << c.name;
        EXPECT_EQ(io->getSampleCnt(), frames) << c.name;
        int32_t rc = 0;
        // No case has more than 3 frames, so the first read of 5 meets the end and must already
        // return -1, in the case of 0 frames as well.
        auto v = readAll(*io, 5, 32 - c.bits, &rc);
        EXPECT_EQ(rc, -1) << c.name;
        EXPECT_TRUE(io->eod()) << c.name;
        ASSERT_EQ(v[0].size(), frames) << c.name;
        for (uint64_t i = 0; i < frames; ++i)
            for (uint32_t ch = 0; ch < c.channels; ++ch)
                EXPECT_EQ(v[ch][i], c.samples[i * c.channels + ch]) << c.name << " frame " << i;
        // The last frame is a valid seek target; one beyond it is out of range.
        EXPECT_EQ(io->seekSamples(frames), 0) << c.name;
        EXPECT_EQ(io->seekSamples(frames + 1), kBase + 13) << c.name;
    }
}

// A WAV file of more than 4 GiB of samples carries a saturated data size (0xFFFFFFFF, as our own
// writer leaves it): the reader refuses it instead of delivering only the first 4 GiB. A
// saturated size with no more than 4 GiB after it still reads what the file holds. The files
// are sparse: their samples take no disk space.
TEST(PcmReaderSizes, SaturatedWavDataSizeBeyondFourGiBIsRefused) {
    TempDir dir;
    // A frame is 4 bytes. Exactly 4 GiB, 0xFFFFFFFF + 1, is refused already; 0xFFFFFFFC is the
    // largest whole number of frames whose size still fits in the 32-bit field, and it opens with
    // 1073741823 frames.
    const struct {
        uint64_t sampleBytes;
        int32_t code;
    } cases[] = {
        {0x100000000ull + 4, kBase + 10}, {0xFFFFFFFFull + 1, kBase + 10}, {0xFFFFFFFCull, 0}, {4096, 0}};
    for (const auto& c : cases) {
        graphtest::Bytes f;
        f.str("RIFF").le32(0xFFFFFFFF).str("WAVE");
        graphtest::wavFmt(f, 2, 48000, 16);
        f.str("data").le32(0xFFFFFFFF);
        const std::string path = dir.file("big.wav");
        ASSERT_TRUE(writeFile(path, f.v));
        // Extending the file with truncate adds zero bytes that are never written. The length
        // passes 4 GiB, so off_t has to be 64 bits wide.
        ASSERT_EQ(truncate(path.c_str(), off_t(f.size() + c.sampleBytes)), 0);
        WaveIO io(kBase);
        EXPECT_EQ(io.openRead(path), c.code) << c.sampleBytes;
        if (c.code == 0) {
            EXPECT_EQ(io.getSampleCnt(), c.sampleBytes / 4) << c.sampleBytes;
        }
        io.close();
        unlink(path.c_str());
    }
}

// Files sox wrote whole, then cut as by an interrupted copy: their headers still declare every
// frame. Cut to half the file plus one byte, 4 bytes short, or by one byte, they are refused as
// a short read (3042); the whole file opens with all its frames.
TEST(PcmReaderSizes, SoxFilesCutShortOfTheirHeaderAreRefused) {
    struct Case {
        const char* name;
        uint32_t bits, channels;
    };
    // Both files have an even number of sample bytes, 4000 and 9000, and so no pad byte. With an
    // odd number, cutting one byte would remove only the pad and no sample would be missing.
    const Case cases[] = {{"cut.wav", 16, 2}, {"cut.aiff", 24, 3}};
    for (const auto& c : cases) {
        TempDir dir;
        ASSERT_TRUE(makeSoxFile(dir, c.name, 48000, c.bits, c.channels, 1000)) << c.name;
        const auto whole = readFile(dir.file(c.name));
        auto io = makeReader(c.name);
        ASSERT_EQ(io->openRead(dir.file(c.name)), 0) << c.name;
        EXPECT_EQ(io->getSampleCnt(), 1000u) << c.name;
        io->close();
        for (size_t size : {whole.size() / 2 + 1, whole.size() - 4, whole.size() - 1}) {
            const std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(size));
            const std::string path = dir.file(std::string("short_") + c.name);
            ASSERT_TRUE(writeFile(path, cut));
            // The same object opens the whole file and then each cut one, so neither a success nor
            // a refusal may leave anything behind that affects the next open.
            EXPECT_EQ(io->openRead(path), kBase + 14) << c.name << " cut to " << size;
            auto mem = makeReader(c.name);
            EXPECT_EQ(mem->openReadMemory(cut.data(), cut.size()), kBase + 14) << c.name << " " << size;
            io->close();
        }
    }
}

// A file cut while it is open (another program rewriting it): the frames counted at open are
// no longer there, and the read that comes up short of them is an error, not the end of the
// data. The frames still there are delivered, the rest zero-filled.
TEST(PcmReaderSizes, FileCutWhileOpenFailsTheRead) {
    struct Case {
        const char* name;
        uint32_t bits, channels;
    };
    const Case cases[] = {{"open.wav", 16, 2}, {"open.aiff", 24, 1}};
    for (const auto& c : cases) {
        TempDir dir;
        const uint64_t frames = 48000;
        ASSERT_TRUE(makeSoxFile(dir, c.name, 48000, c.bits, c.channels, frames)) << c.name;
        const std::string path = dir.file(c.name);
        // 4 bytes for the WAV case and 3 for the AIFF case; with 48000 frames both sample sizes
        // are even, so no pad byte disturbs the header length worked out below.
        const uint64_t frameBytes = c.channels * (c.bits / 8);
        // sox writes the samples last: the header is what comes before them.
        const uint64_t header = readFile(path).size() - frames * frameBytes;
        auto io = makeReader(c.name);
        ASSERT_EQ(io->openRead(path), 0) << c.name;
        std::vector<std::vector<int32_t>> bufs(c.channels, std::vector<int32_t>(20000, 7));
        std::vector<int32_t*> ptrs;
        for (auto& b : bufs)
            ptrs.push_back(b.data());
        uint32_t got = 0;
        const uint32_t shift = 32 - c.bits;
        // 300 frames are taken first, so the failing read starts inside the data and its count
        // must be relative to frame 300.
        ASSERT_EQ(io->readSamples(ptrs.data(), 300, &got, shift), 0) << c.name;
        ASSERT_EQ(truncate(path.c_str(), off_t(header + 10000 * frameBytes)), 0);
        // 47700 frames should remain by the count made at open, more than the 20000 asked for, so
        // this is not an end of data. The file now stops at frame 10000, which leaves 10000 - 300
        // = 9700 to deliver.
        EXPECT_EQ(io->readSamples(ptrs.data(), 20000, &got, shift), kBase + 14) << c.name;
        EXPECT_EQ(got, 9700u) << c.name;
        for (uint32_t ch = 0; ch < c.channels; ++ch) {
            EXPECT_EQ(bufs[ch][0], genSample(ch, 300, c.bits)) << c.name;
            // Index 9699 is frame 300 + 9699 = 9999, the last one still in the file; the next
            // index must be cleared from its preset 7.
            EXPECT_EQ(bufs[ch][9699], genSample(ch, 9999, c.bits)) << c.name;
            EXPECT_EQ(bufs[ch][9700], 0) << c.name;
        }
    }
}

// Files sox writes into a pipe keep its placeholder sizes (WAV data size 0x7FFFF000 or near,
// AIFF "COMM" count 0x1FC00000 or near); they read back sample-exact with their true length,
// exactly as sox decodes them. (An odd number of WAV sample bytes is followed by sox's pad byte,
// which no reader can tell from a sample once the size is a placeholder: sox and we both
// deliver it as one more 8-bit frame.)
TEST(PcmReaderSizes, SoxStreamedFilesReadBack) {
    struct Case {
        const char* name;
        uint32_t bits, channels;
    };
    const Case cases[] = {{"s16.wav", 16, 2},  {"s24.wav", 24, 3},  {"s8.wav", 8, 1},
                          {"s16.aiff", 16, 2}, {"s24.aiff", 24, 6}, {"s8.aiff", 8, 1}};
    for (const auto& c : cases) {
        TempDir dir;
        const uint64_t frames = 1001;
        ASSERT_TRUE(makeSoxStreamedFile(dir, c.name, 48000, c.bits, c.channels, frames)) << c.name;
        ASSERT_TRUE(soxToRaw(dir.file(c.name), dir.file("back.raw"), c.bits)) << c.name;
        const auto soxRaw = readFile(dir.file("back.raw"));
        const uint32_t frameBytes = c.channels * (c.bits / 8);
        // The length sox decodes is the reference and not the 1001 frames written, since the 8-bit
        // WAV case gains a frame from its pad byte. The division would drop a part frame.
        const uint64_t soxFrames = soxRaw.size() / frameBytes;
        ASSERT_GE(soxFrames, frames) << c.name;
        auto io = makeReader(c.name);
        ASSERT_EQ(io->openRead(dir.file(c.name)), 0) << c.name;
        EXPECT_EQ(io->getSampleCnt(), soxFrames) << c.name;
        int32_t rc = 0;
        auto v = readAll(*io, 300, 32 - c.bits, &rc);
        EXPECT_EQ(rc, -1) << c.name;
        std::vector<uint8_t> ours;
        for (uint64_t i = 0; i < v[0].size(); ++i)
            for (uint32_t ch = 0; ch < c.channels; ++ch) {
                // Only the frames that were generated can be compared with genSample; an extra one
                // from the pad byte is checked through the comparison with sox's bytes.
                if (i < frames) {
                    ASSERT_EQ(v[ch][i], genSample(ch, i, c.bits)) << c.name << " " << i;
                }
                // Takes the samples apart into bytes, lowest first and interleaved by channel, to
                // match the raw layout sox writes. A 24-bit value gives its three low bytes.
                for (uint32_t k = 0; k < c.bits / 8; ++k)
                    ours.push_back(uint8_t(v[ch][i] >> (8 * k)));
            }
        EXPECT_EQ(ours, soxRaw) << c.name;
        // The header really holds a placeholder: its size is not the true one.
        const auto bytes = readFile(dir.file(c.name));
        const bool aiff = std::string(c.name).find(".aiff") != std::string::npos;
        const char* id = aiff ? "COMM" : "data";
        auto at = std::search(bytes.begin(), bytes.end(), id, id + 4);
        ASSERT_NE(at, bytes.end()) << c.name;
        // In AIFF the frame count lies 10 bytes after the start of COMM, behind the id (4), the
        // size (4) and the channel count (2). In WAV the data size follows the 4-byte id directly.
        const size_t p = size_t(at - bytes.begin()) + (aiff ? 10 : 4);
        uint32_t field = 0;
        // Joins the four bytes in the format's own order, high byte first for AIFF and low byte
        // first for WAV.
        for (int k = 0; k < 4; ++k)
            field |= uint32_t(bytes[p + k]) << (aiff ? 8 * (3 - k) : 8 * k);
        // The AIFF field counts frames and the WAV field counts bytes, so the true value is worked
        // out in the matching unit. Should sox ever write the real size into a pipe, this check
        // fails and shows that the test no longer covers placeholders.
        const uint64_t truth = aiff ? frames : frames * c.channels * (c.bits / 8);
        EXPECT_GT(field, truth) << c.name;
    }
}

} // namespace
