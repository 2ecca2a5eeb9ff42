// S/PDIF stream files and the compactor on core streams of the core test writer: bursts byte
// for byte, rates by frame size, the S/PDIF-only limit, frames that would not fit, every input
// refusal, and padded files turned back into compact ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "decoder/frontend/DecStream.h"
#include "testsupport/core_streams.h"

namespace {

using namespace streammaker;

// The field exists is kept apart from file because an empty file and a missing one would both
// leave file empty.
struct Conversion {
    bool ok = false;
    std::string out;
    Bytes file;
    bool exists = false;
};

// Runs the S/PDIF file conversion on the stream written with `extension`.
Conversion Spdif(const Bytes& stream, const std::string& extension, bool iec, bool legacy, bool spdifOnly) {
    TempStream in(stream, extension);
    // The expected output name is the input's with its extension replaced, so extension must be
    // the one the temporary file was created with.
    const std::string wav = in.path().substr(0, in.path().size() - extension.size()) + ".wav";
    CKTLDecStream d;
    Conversion c;
    testing::internal::CaptureStdout();
    c.ok = d.Input().KTLGenKTLHD_SPDIF(in.path().c_str(), iec, legacy, spdifOnly);
    c.out = testing::internal::GetCapturedStdout();
    c.exists = Exists(wav);
    if (c.exists) {
        c.file = ReadAll(wav);
        // An independent reader of WAV files must see 16-bit stereo at the burst rate.
        if (extension == ".cpt") c.out += "soxi: " + Soxi(wav);
        // The output is read into memory and then deleted, so the tests work on the copy alone.
        std::remove(wav.c_str());
    }
    return c;
}

// A frame of 2,013 bytes and its 8-byte preamble take 2,021 of the 2,048 bytes in a burst. At four
// bytes per stereo pair of 16-bit samples, a burst is 512 pairs.
TEST(SPDIFFile, BurstsWithPreambleByteForByte) {
    const std::vector<Bytes> frames = Cores({2013, 2013, 2013, 2013, 2013});
    const Conversion c = Spdif(Concat(frames), ".cpt", true, false, false);
    ASSERT_TRUE(c.ok) << c.out;
    ASSERT_EQ(c.file.size(), 44u + 5u * 2048u);
    EXPECT_EQ(LE32(c.file, 24), 48000u);     // sample rate
    EXPECT_EQ(c.file[22], 2);                // channels
    EXPECT_EQ(c.file[34], 16);               // bits per sample
    EXPECT_EQ(LE32(c.file, 40), 5u * 2048u); // data bytes
    EXPECT_NE(c.out.find("soxi: 2 48000 16 "), std::string::npos) << c.out;
    for (size_t k = 0; k < frames.size(); ++k) {
        // The preamble is four 16-bit words, low byte first. The last is the frame's length in
        // bits: 2,013 x 8 = 16,104 = 0x3EE8, stored as E8 3E.
        Bytes want = {0x72, 0xF8, 0x1F, 0x4E, 0x0B, 0x00, 0xE8, 0x3E};
        const Bytes body = ToLE16(frames[k]);
        want.insert(want.end(), body.begin(), body.end());
        // The zeros after the frame bring each burst to the same length, so burst k starts at 44 +
        // 2,048 x k.
        want.resize(2048, 0);
        EXPECT_EQ(Bytes(c.file.begin() + 44 + 2048 * k, c.file.begin() + 44 + 2048 * (k + 1)), want) << k;
    }
    // The progress text ends in a carriage return, not a line feed, so the search string has to
    // contain it.
    EXPECT_NE(c.out.find("Frame=5 parsed\r"), std::string::npos);
}

TEST(SPDIFFile, RatesByFrameSizeAndTheSpdifOnlyLimit) {
    // For a refused case rate and burst are not read, and for an accepted one message is not read,
    // hence the zeros and null pointers.
    struct Case {
        unsigned bytes;
        bool iec, spdifOnly, ok;
        unsigned rate, burst;
        const char* message;
    };
    // The smallest burst that holds the frame sets the rate. Exactly 2,048 bytes still fit at 48
    // kHz without a preamble; 2,100 need 4,096 bytes at 96 kHz, which the S/PDIF-only flag
    // forbids; 9,000 are beyond what the expander accepts.
    for (const Case& c : {Case{1800, false, false, true, 48000, 2048, nullptr},
                          Case{2100, false, false, true, 96000, 4096, nullptr},
                          Case{2048, false, true, true, 48000, 2048, nullptr},
                          // The preamble and the frame share the burst: 2,045 + 8 needs 96 kHz.
                          Case{2045, true, false, true, 96000, 4096, nullptr},
                          Case{2100, false, true, false, 0, 0, "Error: Bitrate exceeds SPDIF\n"},
                          Case{9000, false, false, false, 0, 0, "Error: Bitrate exceeds CBR Expander\n"}}) {
        SCOPED_TRACE(c.bytes);
        const Conversion r =
            Spdif(Concat(Cores({c.bytes, c.bytes, c.bytes})), ".cpt", c.iec, false, c.spdifOnly);
        EXPECT_EQ(r.ok, c.ok) << r.out;
        // A refused conversion must leave no WAV file behind.
        EXPECT_EQ(r.exists, c.ok);
        if (c.ok) {
            ASSERT_EQ(r.file.size(), 44u + 3u * c.burst);
            EXPECT_EQ(LE32(r.file, 24), c.rate);
            const std::string soxi = "soxi: 2 " + std::to_string(c.rate) + " 16 ";
            EXPECT_NE(r.out.find(soxi), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        }
    }
}

// The first frame fixes the burst for the whole file. A stream of 2,100-byte frames would get
// 4,096-byte bursts, but here 2,013 has already chosen 2,048, so the third frame stops the
// conversion and no file remains.
TEST(SPDIFFile, LaterFrameLargerThanTheBurstIsRefusedNotCut) {
    const Conversion r = Spdif(Concat(Cores({2013, 2013, 2100})), ".cpt", false, false, false);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.exists);
    EXPECT_NE(r.out.find("Error: Frame of 2100 bytes does not fit the burst of 2048 bytes"),
              std::string::npos)
        << r.out;
}

TEST(StreamConversions, EveryInputRefusal) {
    // Most rows use this same stream, so their refusals come from the extension and not from the
    // content: as .cpt it is valid input for the S/PDIF conversion. The upper-case rows show that
    // case is ignored.
    const Bytes cores = Concat(Cores({2013, 2013}));
    struct Case {
        bool compactor;
        Bytes stream;
        std::string extension, message;
    };
    const Bytes vbr = Container(Concat({LosslessFrame(500, 1), LosslessFrame(500, 2)}), 2, 512, 48000);
    const Case cases[] = {
        {false, cores, ".ktl", "Expander file generation disabled for .ktl input file:"},
        {false, cores, ".KTL", "Expander file generation disabled for .ktl input file:"},
        {false, WavWrap(cores), ".wav", "Expander file generation disabled for .wav input file:"},
        {false, vbr, ".ktlhd", "Expander file generation disabled for VBR input file:"},
        {true, vbr, ".ktlhd", "Compacter file generation disabled for .ktlhd input file:"},
        {true, cores, ".cpt", "Compacter file generation disabled for .cpt input file:"},
        {true, cores, ".CPT", "Compacter file generation disabled for .cpt input file:"},
        {true, cores, ".bin", "Compacter file generation disabled for non KTL input file:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        TempStream in(c.stream, c.extension);
        CKTLDecStream d;
        testing::internal::CaptureStdout();
        const bool ok = c.compactor ? d.Input().KTLPaddedFileToCPT(in.path().c_str())
                                    : d.Input().KTLGenKTLHD_SPDIF(in.path().c_str(), true, false, false);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ok);
        // The message ends with the path as it was given, so .KTL and .CPT keep their capitals
        // there even though the text before it names the lower-case extension.
        EXPECT_NE(out.find(c.message + in.path() + "\n"), std::string::npos) << out;
    }
}

struct Compacted {
    bool ok = false;
    std::string out;
    Bytes file;
};

// When no .cpt file appears, file stays empty; the refusal tests rely on that to show that nothing
// was left.
Compacted Compact(const Bytes& stream, const std::string& extension) {
    TempStream in(stream, extension);
    const std::string cpt = in.path().substr(0, in.path().size() - extension.size()) + ".cpt";
    CKTLDecStream d;
    Compacted c;
    testing::internal::CaptureStdout();
    c.ok = d.Input().KTLPaddedFileToCPT(in.path().c_str());
    c.out = testing::internal::GetCapturedStdout();
    if (Exists(cpt)) {
        c.file = ReadAll(cpt);
        std::remove(cpt.c_str());
    }
    return c;
}

// Each frame zero-padded to a 2,048-byte burst.
Bytes Padded(const std::vector<Bytes>& frames, bool little) {
    Bytes out;
    // The frame is taken by copy because it is resized and swapped. Padding comes before the swap:
    // a frame of 2,013 bytes has an odd last byte, which needs a zero as its partner in the 16-bit
    // word. Frames longer than 2,048 bytes would be cut by the resize.
    for (Bytes f : frames) {
        f.resize(2048, 0);
        if (little) f = ToLE16(f);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

TEST(Compactor, PaddedBurstsBecomeCompactBigEndianFrames) {
    const std::vector<Bytes> frames = Cores({2013, 2013, 2013, 2013});
    const Compacted little = Compact(WavWrap(Padded(frames, true)), ".wav");
    ASSERT_TRUE(little.ok) << little.out;
    EXPECT_EQ(little.file, Concat(frames));
    const Compacted big = Compact(Padded(frames, false), ".ktl");
    ASSERT_TRUE(big.ok) << big.out;
    EXPECT_EQ(big.file, Concat(frames));
}

TEST(Compactor, RefusesWhatItCannotCompact) {
    // Frame sizes must stay equal through the stream. The two good frames before the change don't
    // leave a partial file.
    const Compacted changed = Compact(Padded(Cores({2013, 2013, 2001}), false), ".ktl");
    EXPECT_FALSE(changed.ok);
    EXPECT_TRUE(changed.file.empty());
    EXPECT_NE(changed.out.find("Error: FSIZE in core has changed from 2013 to 2001\n"), std::string::npos)
        << changed.out;
    // Cores each followed by a substream of an asset of its own (id 1: under the core's id 0 it
    // would conflict with the core, and the compactor stops at such a frame).
    Bytes withSub = CoreFrame(1000, 1);
    // This substream lacks the separate asset id and is used without a core below; ownAsset is the
    // one that follows a core.
    const Bytes sub = LosslessFrame(500, 1);
    const Bytes ownAsset = LosslessFrame(500, 1, 0, 0, 1);
    withSub.insert(withSub.end(), ownAsset.begin(), ownAsset.end());
    const Compacted ss = Compact(Concat({withSub, withSub}), ".ktl");
    EXPECT_FALSE(ss.ok);
    EXPECT_NE(ss.out.find("Error: Compactor does not support streams w/ ext substream\n"), std::string::npos)
        << ss.out;
    // A stream of substreams alone is refused for its substreams.
    const Compacted noCore = Compact(Concat({sub, sub}), ".ktl");
    EXPECT_FALSE(noCore.ok);
    EXPECT_NE(noCore.out.find("Error: Compactor does not support streams w/ ext substream\n"),
              std::string::npos);
}

struct Added {
    bool ok = false;
    std::string out;
    Bytes file;
};

Added AddIEC(const Bytes& stream, const std::string& extension, bool pause) {
    TempStream in(stream, extension);
    // The input is itself a .wav file, so the output gets IEC added to its name and cannot
    // overwrite it.
    const std::string wav = in.path().substr(0, in.path().size() - extension.size()) + "IEC.wav";
    CKTLDecStream d;
    Added a;
    testing::internal::CaptureStdout();
    a.ok = d.Input().KTLAddIEC2TransCodeFile(in.path().c_str(), pause);
    a.out = testing::internal::GetCapturedStdout();
    if (Exists(wav)) {
        a.file = ReadAll(wav);
        std::remove(wav.c_str());
    }
    return a;
}

// The preamble takes its 8 bytes from the padding, so bursts keep their length: 8 + 2,031 = 2,039
// of 2,048 bytes. The input is the little-endian padded form the adder requires.
TEST(IECAdder, TwentyFiveTranscodedFramesGetTheirPreamblesAndAPause) {
    // Parentheses matter here: they make 25 elements of 2,031, where braces would make a list of
    // two numbers.
    std::vector<unsigned> sizes(25, 2031);
    const std::vector<Bytes> frames = Cores(sizes);
    for (bool pause : {true, false}) {
        SCOPED_TRACE(pause);
        const Added a = AddIEC(WavWrap(Padded(frames, true)), ".wav", pause);
        ASSERT_TRUE(a.ok) << a.out;
        // The pause is 8 bytes once at the end of the file, not per burst: 25 x 2,048 = 51,200
        // data bytes become 51,208. The data size in the WAV header has to include it.
        ASSERT_EQ(a.file.size(), 44u + 25u * 2048u + (pause ? 8u : 0u));
        EXPECT_EQ(LE32(a.file, 24), 48000u);
        EXPECT_EQ(LE32(a.file, 40), 25u * 2048u + (pause ? 8u : 0u));
        for (size_t k = 0; k < frames.size(); ++k) {
            // Pd = 2,031 x 8 = 0x3F78.
            Bytes want = {0x72, 0xF8, 0x1F, 0x4E, 0x0B, 0x00, 0x78, 0x3F};
            const Bytes body = ToLE16(frames[k]);
            want.insert(want.end(), body.begin(), body.end());
            want.resize(2048, 0);
            EXPECT_EQ(Bytes(a.file.begin() + 44 + 2048 * k, a.file.begin() + 44 + 2048 * (k + 1)), want) << k;
        }
        if (pause) {
            // The pause consists of zeros alone, with no preamble words in it.
            EXPECT_EQ(Bytes(a.file.end() - 8, a.file.end()), Bytes(8, 0));
        }
    }
}

TEST(IECAdder, RefusesWhatIsNotATranscodedPaddedFile) {
    struct Case {
        Bytes stream;
        std::string extension, message;
    };
    const std::vector<Bytes> ok = Cores({2031, 2031, 2031});
    // The first three rows each break one condition on the content: the frame size, the byte
    // order, and the padding between frames. The last four hold well-formed padded frames and are
    // refused for their extension.
    const Case cases[] = {
        {WavWrap(Padded(Cores({2013, 2013}), true)), ".wav", "Error: Non transcoder FSIZE (2013) detected\n"},
        {WavWrap(Padded(ok, false)), ".wav", "Error: File is not padded little endian"},
        {WavWrap(Concat({ToLE16(ok[0]), ToLE16(ok[1]), ToLE16(ok[2])})), ".wav",
         "Error: Exceeds SPDIF pack size\n"},
        {Padded(ok, true), ".ktl", "Adding IEC header to transcoded file disabled for .ktl input file:"},
        {Padded(ok, true), ".cpt", "Adding IEC header to transcoded file disabled for .cpt input file:"},
        {Padded(ok, true), ".ktlhd", "Adding IEC header to transcoded file disabled for .ktlhd input file:"},
        {Padded(ok, true), ".raw", "Adding IEC header to transcoded file disabled for non KTL input file:"},
    };
    for (const Case& c : cases) {
        const Added a = AddIEC(c.stream, c.extension, true);
        EXPECT_FALSE(a.ok) << c.message;
        // No output may remain, also where the fault lies in the frames and not in the name.
        EXPECT_TRUE(a.file.empty()) << c.message;
        EXPECT_NE(a.out.find(c.message), std::string::npos) << a.out;
    }
}

} // namespace

namespace {

using namespace streammaker;

// The conversion lengthens each 2,012-byte frame by one zero byte and raises the size field in its
// header to match. The skip count drops frames from the start of the output.
TEST(DVDCore, SkipTenOfAHundredFramesWritesNinetyOf2013Bytes) {
    std::vector<Bytes> frames;
    for (unsigned k = 0; k < 100; ++k)
        frames.push_back(HDCoreFrame(k));
    // The size field spans these bytes and holds the length less one: the last bits of 0x3C, then
    // 0x7D and the high half of 0xB2 give 0x7DB = 2,011. The check pins the input that the edit of
    // byte 7 below relies on.
    ASSERT_EQ(Bytes(frames[0].begin() + 4, frames[0].begin() + 8), (Bytes{0xFC, 0x3C, 0x7D, 0xB2}));
    TempStream in(Concat(frames), ".ktl");
    const std::string cpt = in.path().substr(0, in.path().size() - 4) + ".cpt";
    CKTLDecStream d;
    testing::internal::CaptureStdout();
    const bool ok = d.Input().KTLConvertHDCoreToDVDCore(in.path().c_str(), 0, 10);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << out;
    // Skipped frames count as traversed, so the totals differ by the 10 skipped.
    EXPECT_NE(out.find("Total Frames tranversed: 100\nTotal Frames written: 90\n"), std::string::npos) << out;
    const Bytes file = ReadAll(cpt);
    std::remove(cpt.c_str());
    ASSERT_EQ(file.size(), 90u * 2013u);
    for (size_t k = 0; k < 90; ++k) {
        // Output frame k is input frame k + 10. Raising 0x7DB to 0x7DC changes only the high half
        // of byte 7, so B2 becomes C2 and the low half stays.
        Bytes want = frames[k + 10];
        want[7] = 0xC2; // FSIZE 2011 -> 2012
        want.push_back(0);
        EXPECT_EQ(Bytes(file.begin() + 2013 * k, file.begin() + 2013 * (k + 1)), want) << k;
    }
}

TEST(DVDCore, RefusesOtherSizesAndCheckWords) {
    struct Case {
        Bytes stream;
        unsigned target;
        std::string message;
    };
    // Cores that already have 2,013 bytes are refused like the variant frames of the second row:
    // the conversion accepts one particular input form, not whatever already has the target size.
    const Case cases[] = {
        {Concat(Cores({2013, 2013})), 0, "KTLHD core can not be coverted to DVD-Video format\n"},
        {Concat({HDCoreFrame(1, 1), HDCoreFrame(2, 1)}), 0,
         "KTLHD core can not be coverted to DVD-Video format\n"},
    };
    for (const Case& c : cases) {
        TempStream in(c.stream, ".ktl");
        const std::string cpt = in.path().substr(0, in.path().size() - 4) + ".cpt";
        CKTLDecStream d;
        testing::internal::CaptureStdout();
        const bool ok = d.Input().KTLConvertHDCoreToDVDCore(in.path().c_str(), c.target, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ok);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // The refusal must come without a .cpt file being left behind.
        EXPECT_FALSE(Exists(cpt));
    }
}

// The output names cut the extension of the last path component only: a '.' in a folder's name
// is not an extension.
TEST(StreamConversions, NamesCutTheExtensionOfTheLastPathComponentOnly) {
    // The dots in the folder's name are the point of the test, and mkdtemp replaces the X
    // characters in this array.
    char folder[] = "/tmp/ktl.names.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    // A failed ASSERT returns from the lambda only, not from the test, and it requires a function
    // that returns void.
    const auto write = [](const std::string& path, const Bytes& bytes) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    };
    // The file name has a dot of its own as well: only the last extension goes, so the output is
    // take.2.wav and not take.wav.
    const std::string cores = dir + "/take.2.cpt";
    write(cores, Concat(Cores({2013, 2013})));
    {
        CKTLDecStream d;
        testing::internal::CaptureStdout();
        const bool ok = d.Input().KTLGenKTLHD_SPDIF(cores.c_str(), true, false, false);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok) << out;
    }
    EXPECT_TRUE(Exists(dir + "/take.2.wav"));
    // This is the name that would result from cutting the path at its first dot, the one inside
    // the folder's name.
    EXPECT_FALSE(Exists("/tmp/ktl.wav"));
    const std::string hd = dir + "/movie.ktl";
    write(hd, Concat({HDCoreFrame(1), HDCoreFrame(2)}));
    {
        CKTLDecStream d;
        testing::internal::CaptureStdout();
        const bool ok = d.Input().KTLConvertHDCoreToDVDCore(hd.c_str(), 0, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok) << out;
    }
    // Two frames of 2,013 bytes show that the file under the expected name holds the complete
    // conversion.
    EXPECT_EQ(ReadAll(dir + "/movie.cpt").size(), 2u * 2013u);
    EXPECT_FALSE(Exists("/tmp/ktl.cpt"));
    for (const char* name : {"/take.2.cpt", "/take.2.wav", "/movie.ktl", "/movie.cpt"})
        std::remove((dir + name).c_str());
    // rmdir succeeds only on an empty directory, so it fails if a conversion left a file under
    // another name in the folder.
    EXPECT_EQ(rmdir(folder), 0); // nothing else was written into it
}

} // namespace
