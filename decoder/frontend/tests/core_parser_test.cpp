// The core parser and the core-only S/PDIF file on streams of the core test writer: the command
// line, the compact, padded, WAV and container targets byte for byte, burst rates by frame size
// and rate, the IEC preamble and its CD-mode exception, and every refusal; the DVD-Video
// conversion through the same writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/tests/output_folder.h"
#include "streamformat/KTLHDFile.h"
#include "testsupport/core_streams.h"

namespace {

using namespace streammaker;

// Result of one conversion run: the driver's own verdict and the text it printed, kept together so
// that a failed check can show the messages.
struct Outcome {
    bool ok = false;
    std::string out;
};

// The core parser's driver with the given arguments after the input.
Outcome Parse(const std::string& input, std::vector<std::string> options) {
    std::vector<std::string> args = {"coreparser", input};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // The driver takes mutable C strings, so argv points straight into the strings of args. The
    // list has to be complete before this loop, because a later insertion could move the strings,
    // and it has to outlive the call.
    for (std::string& a : args)
        argv.push_back(a.data());
    CKTLDecStream d;
    Outcome r;
    // Stdout is captured around the driver call alone. Google Test allows one capture at a time,
    // so each start needs its matching fetch before the next run.
    testing::internal::CaptureStdout();
    r.ok = d.KTLExtractLossy(int(argv.size()), argv.data());
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

Outcome CoreToSPDIF(const std::string& input, bool iec) {
    CKTLDecStream d;
    Outcome r;
    testing::internal::CaptureStdout();
    r.ok = d.KTLHD_CoreToSPDIF(input.c_str(), iec);
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// The bursts a WAV output must hold: each frame after the preamble (when given), as
// little-endian 16-bit words, zeros to the burst size.
Bytes Bursts(const std::vector<Bytes>& frames, size_t burst, const Bytes& preamble) {
    Bytes out;
    for (const Bytes& f : frames) {
        // The burst size counts the preamble too, so it must be at least preamble plus frame:
        // resize would otherwise cut the frame silently. A 2,013-byte frame without a preamble
        // gets 35 zeros in a 2,048-byte burst.
        Bytes b = preamble;
        b.insert(b.end(), f.begin(), f.end());
        b.resize(burst, 0);
        out.insert(out.end(), b.begin(), b.end());
    }
    // Swapping comes after the padding. A frame of odd length then shares its last word with a
    // padding zero: byte 2012 of a 2,013-byte frame ends up at position 2013. A preamble passed in
    // is swapped as well, so it has to be given in big-endian order.
    return ToLE16(out);
}

// Core frames of 1,000 bytes each followed by a lossless substream, in a container whose header
// names both substreams; the cores alone as they must come back.
struct Movie {
    std::vector<Bytes> cores;
    Bytes container;
};

// With coreInHeader false the core frames are still in the stream and only the header is silent
// about them. A declared count of 0 means the true number of frames; another value makes the
// header disagree with the contents.
Movie MakeMovie(unsigned frames, bool coreInHeader = true, unsigned declared = 0) {
    Movie m;
    std::vector<Bytes> parts;
    for (unsigned k = 0; k < frames; ++k) {
        m.cores.push_back(CoreFrameWith({}, 1000, k + 1));
        parts.push_back(m.cores.back());
        parts.push_back(LosslessFrame(500, k + 1, 0, 0, 1)); // asset id 0 is the core's
    }
    m.container = Container(Concat(parts), declared != 0 ? declared : frames, 512, 48000, 0, {}, 0, 0x0F,
                            [&](CKTLHDFile& f) {
                                if (!coreInHeader) return;
                                // These fields describe the core frames built above, so the
                                // payload of 1000 has to change together with the frame size given
                                // to CoreFrameWith.
                                f.SetHDHeaderMode(CKTLHDMetaHdr::kCoreSubStream, true);
                                f.SetCoreSSFramePayload(1000);
                                f.SetCoreSSMaxSampleRate(48000);
                                f.SetCoreSSChMask(0x0F);
                            });
    return m;
}

TEST(CoreParser, WavTargetOfAContainerWritesPaddedBurstsWithoutPreamble) {
    OutputFolder dir;
    const Movie m = MakeMovie(6);
    const std::string in = dir.Write("movie.ktlhd", m.container);
    const Outcome r = Parse(in, {"-t2"});
    ASSERT_TRUE(r.ok) << r.out;
    const std::string wav = dir.path() + "/movie.wav";
    EXPECT_NE(r.out.find("Parsed core CBR stream saved to " + wav + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Total Frames 6\n "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("****** KTLHD Core Parser Version 325.49 Oct 14 2010 00:57:52 ******"),
              std::string::npos);
    const Bytes file = ReadAll(wav);
    // Six bursts of 2,048 bytes follow the 44-byte WAV header, 12,288 bytes in all. The 500-byte
    // lossless parts add nothing to that, which shows they were left out.
    ASSERT_EQ(file.size(), 44u + 6u * 2048u);
    // In a plain 44-byte WAV header offset 24 holds the sample rate and offset 40 the size of the
    // data chunk.
    EXPECT_EQ(LE32(file, 24), 48000u);
    EXPECT_EQ(LE32(file, 40), 6u * 2048u);
    EXPECT_EQ(Bytes(file.begin() + 44, file.end()), Bursts(m.cores, 2048, {}));
    EXPECT_EQ(Soxi(wav), "2 48000 16 ");
}

TEST(CoreParser, ContainerTargetHoldsOnlyTheCoreSubstream) {
    OutputFolder dir;
    const Movie m = MakeMovie(5);
    const std::string in = dir.Write("movie.ktlhd", m.container);
    // The target letter is given in upper case here and in lower case in the other tests; both
    // select the container target.
    const Outcome r = Parse(in, {"-T3", "-r"});
    ASSERT_TRUE(r.ok) << r.out;
    // movie.ktlhd is the input itself.
    const std::string out = dir.path() + "/movieCore.ktlhd";
    EXPECT_NE(r.out.find("Parsed core CBR stream saved to " + out + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
    CKTLHDFile hd;
    int64_t start = 0;
    ASSERT_TRUE(ReadContainer(out, hd, start));
    EXPECT_TRUE(hd.GetMode(KTLHD_MODE_CORESS));
    EXPECT_FALSE(hd.GetMode(KTLHD_MODE_EXTSS));
    EXPECT_FALSE(hd.GetHDHeaderMode(CKTLHDMetaHdr::kVBR));
    EXPECT_EQ(hd.GetStreamChunk()->nStreamSize, 5u * 1000u);
    const Bytes file = ReadAll(out);
    // The size check comes first because the comparison below builds iterators up to start + 5000.
    // It is a lower bound, as the container may carry other data after the stream.
    ASSERT_GE(file.size(), size_t(start) + 5000u);
    EXPECT_EQ(Bytes(file.begin() + start, file.begin() + start + 5000), Concat(m.cores));
    // The core container decodes as a stream of cores alone.
    CKTLDecStream d;
    testing::internal::CaptureStdout();
    unsigned frames = 0;
    // If the output cannot be opened the loop is skipped and the count stays 0, so the check for 5
    // frames also covers a failed open. An empty subStreams list per frame shows that no lossless
    // part came along.
    if (d.Input().KTLParseFilterInit(out.c_str(), false))
        while (d.KTLFillSingleFrame(false)) {
            EXPECT_TRUE(d.LastFrame().subStreams.empty());
            ++frames;
        }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(frames, 5u);
}

// A container that declares more frames than it holds: the warning, and the stream chunk of the
// output gives the bytes really written.
TEST(CoreParser, ContainerTargetWarnsOfAFrameCountThatDoesNotMatch) {
    OutputFolder dir;
    // Four frames are stored and six are declared. The mismatch only warns: the run still
    // succeeds, and the output's stream chunk must say 4,000 bytes, not 6,000.
    const Movie m = MakeMovie(4, true, 6);
    const std::string in = dir.Write("short.ktlhd", m.container);
    const Outcome r = Parse(in, {"-t3"});
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_NE(r.out.find("Warning: Num of frames defined in " + in +
                         " does not match num of frames found.  Possible re-sync issue.\n"),
              std::string::npos)
        << r.out;
    CKTLHDFile hd;
    int64_t start = 0;
    ASSERT_TRUE(ReadContainer(dir.path() + "/shortCore.ktlhd", hd, start));
    EXPECT_EQ(hd.GetStreamChunk()->nStreamSize, 4u * 1000u);
    const Bytes file = ReadAll(dir.path() + "/shortCore.ktlhd");
    ASSERT_GE(file.size(), size_t(start) + 4000u);
    EXPECT_EQ(Bytes(file.begin() + start, file.begin() + start + 4000), Concat(m.cores));
}

TEST(CoreParser, ContainerTargetRefusals) {
    OutputFolder dir;
    struct Case {
        std::string name;
        Bytes stream;
        std::string message;
    };
    // The first input is refused for not being a container. The second is a container whose stream
    // does hold core frames, so its refusal rests on the header alone.
    const Case cases[] = {
        {"cores.cpt", Concat(Cores({1000, 1000})),
         "Error: Original file must be a .ktlhd file to output extracted core as .ktlhd file\n"},
        {"nocore.ktlhd", MakeMovie(2, false).container,
         "Error: Original .ktlhd file header indicates NO core substream\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = Parse(dir.Write(c.name, c.stream), {"-t3"});
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
    // Both names the first case could have produced are checked: cores.ktlhd is the plain derived
    // name, and the Core suffix is what a target gets when the plain name is the input itself.
    EXPECT_EQ(ReadAll(dir.path() + "/coresCore.ktlhd").size(), 0u);
    EXPECT_FALSE(Exists(dir.path() + "/cores.ktlhd"));
    EXPECT_FALSE(Exists(dir.path() + "/nocoreCore.ktlhd"));
}

TEST(CoreParser, CompactAndPaddedTargetsAndTheirNames) {
    OutputFolder dir;
    // The frames have an odd length, so each is converted to little-endian words by itself below.
    // Converting them joined together would pair the last byte of one frame with the first byte of
    // the next.
    const std::vector<Bytes> cores = Cores({2013, 2013, 2013});
    // Frames stored in little-endian words come out in big-endian words.
    const std::string in =
        dir.Write("take.1.ktl", Concat({ToLE16(cores[0]), ToLE16(cores[1]), ToLE16(cores[2])}));
    struct Case {
        std::vector<std::string> options;
        std::string output;
        Bytes want;
    };
    Bytes padded;
    for (Bytes f : cores) {
        f.resize(2048, 0);
        padded.insert(padded.end(), f.begin(), f.end());
    }
    const Case cases[] = {
        {{}, "take.1.cpt", Concat(cores)},
        {{"-t9"}, "take.1.cpt", Concat(cores)}, // out of range: the default
        {{"-t1"}, "take.1Core.ktl", padded},    // take.1.ktl is the input
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const Outcome r = Parse(in, c.options);
        ASSERT_TRUE(r.ok) << r.out;
        const std::string out = dir.path() + "/" + c.output;
        const Bytes got = ReadAll(out);
        // Equal sizes are required first so that the loop stays in range. Comparing byte by byte
        // then reports the first differing position instead of printing two whole files.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], c.want[i]) << i;
        // The first two cases derive the same name, take.1.cpt, and an existing output is refused
        // rather than replaced. Without this removal the second case would fail.
        std::remove(out.c_str());
    }
}

TEST(CoreToSPDIF, BurstRatesByFrameSizeAndSampleRate) {
    struct Case {
        int sfreq; // core sample-rate code: 13 48 kHz, 8 44.1 kHz, 3 32 kHz
        unsigned bytes;
        bool iec;
        unsigned rate, burst; // 0: refused
    };
    // A burst lasts as long as 512 samples of the core. At 4 bytes per stereo 16-bit sample, 2,048
    // bytes fit at the core's own rate and 4,096 at twice that rate. A 32 kHz core reaches 96 kHz
    // at three times its rate, so its limit is 6,144 bytes. One byte more than the largest burst
    // is refused.
    const Case cases[] = {
        {13, 2013, false, 48000, 2048},
        {13, 2048, false, 48000, 2048},
        {13, 2049, false, 96000, 4096},
        // With the preamble a burst holds 8 bytes more than the frame.
        {13, 2040, true, 48000, 2048},
        {13, 2041, true, 96000, 4096},
        {8, 2000, false, 44100, 2048},
        {8, 4096, false, 88200, 4096},
        {8, 4097, false, 0, 0},
        {3, 6144, false, 96000, 6144},
        {3, 6145, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sfreq) + " " + std::to_string(c.bytes));
        OutputFolder dir;
        coretest::HeaderFields h;
        h.sfreq = c.sfreq;
        const std::vector<Bytes> frames = {CoreFrameWith(h, c.bytes, 1), CoreFrameWith(h, c.bytes, 2)};
        const Outcome r = CoreToSPDIF(dir.Write("s.cpt", Concat(frames)), c.iec);
        const std::string wav = dir.path() + "/s.wav";
        if (c.rate == 0) {
            EXPECT_FALSE(r.ok);
            EXPECT_NE(r.out.find("Error: Bitrate exceeds SPDIF\n"), std::string::npos) << r.out;
            EXPECT_FALSE(Exists(wav));
            continue;
        }
        ASSERT_TRUE(r.ok) << r.out;
        const Bytes file = ReadAll(wav);
        ASSERT_EQ(file.size(), 44u + 2u * c.burst);
        EXPECT_EQ(Soxi(wav), "2 " + std::to_string(c.rate) + " 16 ");
        // With the preamble only size and rate are checked here; the bytes of such bursts are
        // compared in the next test.
        if (!c.iec) {
            EXPECT_EQ(Bytes(file.begin() + 44, file.end()), Bursts(frames, c.burst, {}));
        }
    }
}

TEST(CoreToSPDIF, PreambleThenTheFrameSwappedPerWord) {
    OutputFolder dir;
    const std::vector<Bytes> frames = Cores({2013, 2013, 2013});
    // Only the last extension is replaced, so the inner .ktlhd stays in the output's name.
    const Outcome r = CoreToSPDIF(dir.Write("m.ktlhd.cpt", Concat(frames)), true);
    ASSERT_TRUE(r.ok) << r.out;
    const Bytes file = ReadAll(dir.path() + "/m.ktlhd.wav");
    ASSERT_EQ(file.size(), 44u + 3u * 2048u);
    // Pa Pb, Pc 11 (type 0), Pd 2,013 x 8 = 0x3EE8 bits, as little-endian samples.
    const Bytes preamble = {0x72, 0xF8, 0x1F, 0x4E, 0x0B, 0x00, 0xE8, 0x3E};
    for (size_t k = 0; k < frames.size(); ++k) {
        Bytes want = preamble;
        // The body is built for 2,040 bytes, the burst less the 8-byte preamble, which leaves 27
        // zeros after the frame. It can be swapped apart from the preamble because 8 bytes are a
        // whole number of words.
        const Bytes body = Bursts({frames[k]}, 2040, {});
        want.insert(want.end(), body.begin(), body.end());
        EXPECT_EQ(Bytes(file.begin() + 44 + 2048 * k, file.begin() + 44 + 2048 * (k + 1)), want) << k;
    }
}

TEST(CoreToSPDIF, CDModeStreamGetsNoPreamble) {
    OutputFolder dir;
    const std::vector<Bytes> frames = Cores({1000, 1000});
    // The preamble is asked for, yet the frame has to start right after the WAV header.
    const Outcome r =
        CoreToSPDIF(dir.Write("cd.cpt", Concat({To14Bit(frames[0], true), To14Bit(frames[1], true)})), true);
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_NE(r.out.find("Encoded stream is CD mode.  IEC Header disabled\n"), std::string::npos) << r.out;
    const Bytes file = ReadAll(dir.path() + "/cd.wav");
    ASSERT_EQ(file.size(), 44u + 2u * 2048u);
    // The 14-bit words of the frame come first, swapped: 1F FF E8 00 becomes FF 1F 00 E8.
    EXPECT_EQ(Bytes(file.begin() + 44, file.begin() + 48), (Bytes{0xFF, 0x1F, 0x00, 0xE8}));
    // A frame of 1,000 bytes is 8,000 bits and needs at least 572 words of 14 bits, or 1,144
    // bytes. That leaves at most 904 zeros in the burst, so checking the last 800 keeps clear of
    // the frame's end.
    EXPECT_EQ(Bytes(file.end() - 800, file.end()), Bytes(800, 0));
}

TEST(CoreToSPDIF, RefusalsLeaveNoOutput) {
    OutputFolder dir;
    const Bytes cores = Concat(Cores({2013, 2013}));
    struct Case {
        std::string name;
        Bytes stream;
        std::string message; // the path follows where it ends in ':'
    };
    // The first two inputs are refused by extension, and the upper-case .WAV shows that case does
    // not matter. The third is refused only at its last frame, after the first one has fixed the
    // burst at 2,048 bytes, so output may already have begun.
    const Case cases[] = {
        {"a.ktl", cores, "Expander file generation disabled for .ktl input file:"},
        {"b.WAV", WavWrap(cores), "Expander file generation disabled for .wav input file:"},
        // A later frame larger than the first frame's burst is refused, never cut.
        {"c.cpt", Concat(Cores({2013, 2013, 2100})),
         "Error: Frame of 2100 bytes does not fit the burst of 2048 bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.Write(c.name, c.stream);
        const Outcome r = CoreToSPDIF(in, false);
        EXPECT_FALSE(r.ok);
        const std::string want = c.message.back() == ':' ? c.message + in + "\n" : c.message;
        EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    }
    EXPECT_FALSE(Exists(dir.path() + "/c.wav"));
    EXPECT_FALSE(Exists(dir.path() + "/a.wav"));
}

TEST(CoreParserDeathTest, UsageWithoutAFileName) {
    char prog[] = "coreparser";
    char* argv[] = {prog, nullptr};
    CKTLDecStream d;
    // The call ends the process, so it runs in a child process, where exit code 0 is expected.
    EXPECT_EXIT(d.KTLExtractLossy(1, argv), testing::ExitedWithCode(0), "");
}

// DVD-Video conversion through every target of the core writer: skip 10 of 100 frames.
TEST(DVDCore, EveryTargetWritesTheNinetyConvertedFrames) {
    std::vector<Bytes> frames, converted;
    for (unsigned k = 0; k < 100; ++k) {
        frames.push_back(HDCoreFrame(k));
        Bytes c = frames.back();
        // The field holds the frame's size less one, and its low four bits are the upper half of
        // byte 7. 2011 is 0x7DB and 2012 is 0x7DC, so B becomes C while the lower half, 2, belongs
        // to the next field and stays. The zero appended below makes the frame 2,013 bytes long to
        // match.
        c[7] = 0xC2; // FSIZE 2011 -> 2012
        c.push_back(0);
        // Skipped frames still count as traversed but not as written, hence 100 and 90 in the
        // printed totals.
        if (k >= 10) converted.push_back(c);
    }
    Bytes padded;
    for (Bytes c : converted) {
        c.resize(2048, 0);
        padded.insert(padded.end(), c.begin(), c.end());
    }
    std::vector<Bytes> withSubs;
    for (unsigned k = 0; k < 100; ++k) {
        withSubs.push_back(frames[k]);
        withSubs.push_back(LosslessFrame(500, k + 1, 0, 0, 1)); // asset id 0 is the core's
    }
    const Bytes container = Container(Concat(withSubs), 100, 512, 48000, 0, {}, 0, 0x0F, [](CKTLHDFile& f) {
        f.SetHDHeaderMode(CKTLHDMetaHdr::kCoreSubStream, true);
        // The input header gives the size before conversion, 2,012 bytes; the output header is
        // expected to say 2,013.
        f.SetCoreSSFramePayload(2012);
        f.SetCoreSSMaxSampleRate(48000);
    });
    struct Case {
        unsigned target;
        std::string input, output;
        Bytes stream, want;
    };
    const Case cases[] = {
        {1, "hd.cpt", "hd.ktl", Concat(frames), padded},
        {2, "hd.cpt", "hd.wav", Concat(frames), Bursts(converted, 2048, {})},
        {3, "hd.ktlhd", "hdCore.ktlhd", container, Concat(converted)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        OutputFolder dir;
        const std::string in = dir.Write(c.input, c.stream);
        CKTLDecStream d;
        testing::internal::CaptureStdout();
        const bool ok = d.KTLConvertHDCoreToDVDCore(in.c_str(), c.target, 10);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << out;
        EXPECT_NE(out.find("Total Frames tranversed: 100\nTotal Frames written: 90\n"), std::string::npos)
            << out;
        const Bytes file = ReadAll(dir.path() + "/" + c.output);
        // A lower bound serves all three targets, since the WAV and container files hold more than
        // the frames. Each target is then compared at its own offset: 0, 44 or the start of the
        // stream chunk.
        ASSERT_GE(file.size(), c.want.size());
        if (c.target == 1) {
            EXPECT_EQ(file, c.want);
        } else if (c.target == 2) {
            EXPECT_EQ(Bytes(file.begin() + 44, file.end()), c.want);
        }
        if (c.target != 3) continue;
        CKTLHDFile hd;
        int64_t start = 0;
        ASSERT_TRUE(ReadContainer(dir.path() + "/" + c.output, hd, start));
        // 181,170 bytes of frames and two zero bytes to the next 4-byte boundary.
        EXPECT_EQ(hd.GetStreamChunk()->nStreamSize, 90u * 2013u + 2u);
        // The chunk size includes the two alignment bytes, so they are checked to be zeros and not
        // leftovers of a frame. The 1,000-byte cores of the earlier tests end on a 4-byte boundary
        // and need none.
        EXPECT_EQ(file[start + 90 * 2013], 0);
        EXPECT_EQ(file[start + 90 * 2013 + 1], 0);
        EXPECT_EQ(hd.GetCoreSSHdr()->nFramePayload, 2013u);
        EXPECT_EQ(hd.GetAudioPresHdr(0)->nNumFrames, 90u);
        EXPECT_EQ(Bytes(file.begin() + start, file.begin() + start + 90 * 2013), c.want);
    }
}

} // namespace
