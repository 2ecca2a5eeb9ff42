// The verification program: option parsing by the examples of its command line, bit rates, and
// whole runs over streams made here (raw, WAV-wrapped and container files, damaged and foreign
// files), checked by their printed lines and exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/engine/DecConfig.h"
#include "streamverify/internal/StreamVerify.h"
#include "testsupport/stream_maker.h"
#include "testsupport/verify_run.h"

namespace {

using namespace streammaker;

// Keeps the two output streams apart because the parser uses both: the usage text goes to stderr,
// while the banner and the messages about bad values go to stdout.
struct Parsed {
    KTLVerifyParse result;
    CKTLDecConfig config;
    std::string out;
    std::string err;
};

// Runs parseCmdLine as main would. The arguments are taken by value so that argv can point at
// writable strings that stay alive for the whole call; the program name goes in first because
// inserting it later could move the strings and leave those pointers dangling.
Parsed Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "streamverify");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    Parsed p;
    // Set before parsing, as a starting value. The other fields keep what a new config holds, so
    // the expected values of options that a test does not give are those defaults, such as -1 for
    // nExtSSIndex.
    p.config.bStreamVerify = true;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    p.result = parseCmdLine(int(argv.size()), argv.data(), &p.config);
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// The printed text after the banner line.
std::string AfterBanner(const std::string& out) {
    const std::string end = " ******\n";
    // The first match has to be the banner's own end, since the line "The bit stream is not in KTL
    // format" closes with the same stars. Text without such an end comes back whole.
    const size_t at = out.find(end);
    return at == std::string::npos ? out : out.substr(at + end.size());
}

TEST(StreamVerifyOptions, BannerFirstAndUsageWithoutAFile) {
    Parsed p = Parse({});
    EXPECT_EQ(p.result, KTLVERIFY_USAGE);
    // rfind with position 0 can match only at the very start, so this is a prefix test: the rest
    // of the banner line after the version is left open.
    EXPECT_EQ(p.out.rfind("\n****** KTLHD Verification Tool Version 325.47 ", 0), 0u);
    EXPECT_EQ(
        p.err,
        "Usage: fileName\n"
        "\t--VerifyOnlyCore instructs the verifier to verify only core in core substream.\n"
        "\t--VerifyOnlyCoreSubStream instructs the verifier to verify only core substream.\n"
        "\t--AudioPresentIndexM/N instructs the verifier to verify audio presentation index=N in ExtSSID=M.\n"
        "\t\t(default=lowest ExtSSID and audio presentation index=0).\n"
        "\t--MultipleAssetDecode instructs the verifier to verify only multiple assets.\n"
        "\t--ReplaceSetn/m instructs the verifier to use m ch set for replace set group n.\n"
        "\t--SpkrOutN designates sound field speaker output configuration\n"
        "\t\tusing output ch speaker activity configuration mask.\n"
        "\t--SndFldSpkOutIndexM instructs the verifier to use M sound field speaker out configuration.\n"
        "\t\tWhen --SpkrOutN is designated, then --SndFldSpkOutIndexM is ignored.\n");
}

// Each row gives the expected value of every field compared, not just the one its option sets, so
// an option that disturbs a neighbouring field fails too.
TEST(StreamVerifyOptions, AcceptedValues) {
    struct Case {
        std::vector<std::string> args;
        int extSS, pres, group2, spkrOut, sndFld, mixOut;
        unsigned spkrOutCh, special;
        bool multiple;
    };
    // The slash between two indexes is optional: 2/5 and 25 both read as group 2, set 5. SpkrOut15
    // sets both the number 15 and the channel mask 0x3F. Of two special decode modes the later one
    // wins. Words that do not match exactly, with one dash or an extra letter, are passed over
    // without a message or an error.
    const Case cases[] = {
        {{"f.ktl", "--ReplaceSet2/5"}, -1, 0, 5, 0, -1, 0, 0, 0, false},
        {{"f.ktl", "--ReplaceSet25"}, -1, 0, 5, 0, -1, 0, 0, 0, false},
        {{"f.ktl", "--AudioPresentIndex1/3"}, 1, 3, -1, 0, -1, 0, 0, 0, false},
        {{"f.ktl", "--AudioPresentIndex13"}, 1, 3, -1, 0, -1, 0, 0, 0, false},
        {{"f.ktl", "--AudioPresentIndex"}, 0, 0, -1, 0, -1, 0, 0, 0, false}, // nothing read past the end
        {{"f.ktl", "--SpkrOut0"}, -1, 0, -1, 0, -1, 0, 0, 0, false},
        {{"f.ktl", "--SpkrOut15"}, -1, 0, -1, 15, -1, 0, 0x3F, 0, false},
        {{"f.ktl", "--SndFldSpkOutIndex2"}, -1, 0, -1, 0, 2, 0, 0, 0, false},
        {{"f.ktl", "--MixOutIndex12"}, -1, 0, -1, 0, -1, 12, 0, 0, false},
        {{"f.ktl", "--MultipleAssetDecode"}, -1, 0, -1, 0, -1, 0, 0, 0, true},
        {{"f.ktl", "--VerifyOnlyCore"}, -1, 0, -1, 0, -1, 0, 0, KTLDEC_SPECIAL_ONLY_CORE, false},
        {{"f.ktl", "--VerifyOnlyCore", "--VerifyOnlyCoreSubStream"},
         -1,
         0,
         -1,
         0,
         -1,
         0,
         0,
         KTLDEC_SPECIAL_ONLY_CORE_SUBSTREAM,
         false},
        {{"f.ktl", "--Foo", "-VerifyOnlyCore", "--VerifyOnlyCoreX"}, -1, 0, -1, 0, -1, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Parsed p = Parse(c.args);
        // ASSERT leaves the test at the first row that is not accepted, as its config would say
        // nothing useful; the EXPECT lines below let the remaining fields and rows still be
        // compared.
        ASSERT_EQ(p.result, KTLVERIFY_GO);
        EXPECT_EQ(AfterBanner(p.out), "");
        EXPECT_EQ(p.config.nExtSSIndex, c.extSS);
        EXPECT_EQ(p.config.nAudioPresentIndex, c.pres);
        // Groups are numbered from 1 on the command line and stored from 0, so group 2 is element
        // 1.
        EXPECT_EQ(p.config.nDesiredActiveReplacementChSetIndex[1], c.group2);
        EXPECT_EQ(p.config.nuSpkrOutMask, unsigned(c.spkrOut));
        EXPECT_EQ(p.config.nuSpkrOutChMask, c.spkrOutCh);
        EXPECT_EQ(p.config.nSndFldSpkrOutIndex, c.sndFld);
        EXPECT_EQ(p.config.nMixOutIndex, c.mixOut);
        EXPECT_EQ(p.config.nuSpecialDecodeMode, c.special);
        EXPECT_EQ(p.config.bMultipleAssetDecode, c.multiple);
    }
}

// The valid option after the bad one is a probe: it must stay without effect, which shows that the
// parser returns at the first bad value instead of collecting errors.
TEST(StreamVerifyOptions, ValuesOutOfRangeAreConfigurationErrors) {
    struct Case {
        const char* arg;
        const char* message;
    };
    // Both ends of the group range appear: 0 and 4 are refused. ReplaceSet0 carries no set number
    // at all, yet the message is about the group, so the group is judged first. The texts are
    // compared whole, including their line breaks and punctuation.
    const Case cases[] = {
        {"--ReplaceSet4/1", "\n\tInvalid replacement group index designated =4).\n"},
        {"--ReplaceSet0", "\n\tInvalid replacement group index designated =0).\n"},
        {"--AudioPresentIndex5/1", "\n\tInvalid ExtSSID index designated =5).\n"},
        {"--AudioPresentIndex2/9", "\n\tInvalid audio presentation index designated =9).\n"},
        {"--SndFldSpkOutIndex7", "\n\tInvalid sound field speaker out config index designated =7).\n"},
        {"--SpkrOut4", "SpkrOut=4 configuration is not supported by decoder\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        Parsed p = Parse({"f.ktl", c.arg, "--MultipleAssetDecode"});
        EXPECT_EQ(p.result, KTLVERIFY_CONFIG_ERROR);
        EXPECT_EQ(AfterBanner(p.out), c.message);
        EXPECT_FALSE(p.config.bMultipleAssetDecode); // parsing stopped at the bad value
    }
    // An ExtSSID that passes is stored before the presentation index is tested.
    Parsed p = Parse({"f.ktl", "--AudioPresentIndex2/9"});
    EXPECT_EQ(p.config.nExtSSIndex, 2);
}

// The rate is bytes times 8 over the duration, in thousands: 2012 bytes are 16096 bits, and over
// 512/48000 s that makes 1509000 bit/s, or 1509. The limits matter because converting a double
// outside the range of unsigned is undefined in C++: 4000000000 bytes in one sample period would
// be about 1.5e12 kbps and gives the largest 32-bit value, and a negative duration gives 0.
TEST(StreamVerifyBitRate, TruncatedKbpsAndItsLimits) {
    EXPECT_EQ(KTLVerifyBitRate(2012, 512.0 / 48000.0), 1509u);
    EXPECT_EQ(KTLVerifyBitRate(1000, 512.0 / 48000.0), 750u);
    EXPECT_EQ(KTLVerifyBitRate(1001, 512.0 / 48000.0), 750u); // 750.75 truncated
    EXPECT_EQ(KTLVerifyBitRate(4000000000u, 1.0 / 48000.0), 4294967295u);
    EXPECT_EQ(KTLVerifyBitRate(100, -0.5), 0u);
}

// The run's printed text after the banner.
VerifyRun Verify(const std::string& path, const std::vector<std::string>& extra = {}) {
    VerifyRun r = RunStreamVerify(path, extra);
    r.out = AfterBanner(r.out);
    return r;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Sizes cycle through 800, 864, 928, 992 and 1056, so neighbouring frames differ in length and a
// reader cannot assume a fixed step. Frame 0 has the 800-byte component that the corrupted sync
// test counts back from; change both together.
std::vector<Bytes> LosslessFrames(unsigned n) {
    std::vector<Bytes> frames;
    for (unsigned i = 0; i < n; ++i)
        frames.push_back(LosslessFrame(800 + 64 * (i % 5), i));
    return frames;
}

// Two kinds of failure are told apart. A file that opens but holds no stream is reported as
// failing at frame 0, while a broken container, a missing file or an unknown extension stops the
// verifier at initialization. Both must end with status 1.
TEST(StreamVerifyRun, FilesThatCannotBeVerifiedFailWithAClearMessage) {
    const std::string dir = testing::TempDir();
    const Bytes whole = Container(Concat(LosslessFrames(2)), 2, 512, 48000);
    const Bytes headerCut(whole.begin(), whole.begin() + 20);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* ext;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"empty file",
         Bytes{},
         ".ktl",
         {"\n****** The bit stream is not in KTL format ******\n",
          "\nStream fails verification at frame#: 0.\n"}},
        {"WAV that is not a stream",
         WavWrap(Bytes(6000, 0x21)),
         ".wav",
         {"\n****** The bit stream is not in KTL format ******\n",
          "\nStream fails verification at frame#: 0.\n"}},
        {"container cut inside its header",
         headerCut,
         ".ktlhd",
         {"is not a readable KTLHD container.\n", "Error initializing verifier with encoded file "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempStream file(c.bytes, c.ext);
        const VerifyRun r = Verify(file.path());
        EXPECT_EQ(r.status, 1);
        for (const std::string& line : c.expected)
            EXPECT_TRUE(Has(r.out, line)) << r.out;
        EXPECT_FALSE(Has(r.out, "passes")) << r.out;
    }
    const VerifyRun missing = Verify(dir + "no_such_stream.ktl");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "Can not open bit stream file: " + dir + "no_such_stream.ktl\n" +
                               "Error initializing verifier with encoded file " + dir +
                               "no_such_stream.ktl.\n");
    // No such file is created, and still the message is about the extension, not about opening:
    // the extension is tested first, and this mix of upper and lower case is not recognized.
    const VerifyRun oddCase = Verify("clip.KtlHd");
    EXPECT_EQ(oddCase.status, 1);
    EXPECT_EQ(oddCase.out, "Bit stream clip.KtlHd does not have a recognized KTL file extension.\n"
                           "Error initializing verifier with encoded file clip.KtlHd.\n");
}

// A lossless asset is found, located and checked, and handed to the lossless engine; filler
// bytes after the sync word are no lossless frame: the stream fails at its first frame, in
// every kind of file. (Real lossless frames: lossless_stream_test.cpp.)
TEST(StreamVerifyRun, LosslessAssetsWhoseDataIsNoLosslessFrameFail) {
    const Bytes stream = Concat(LosslessFrames(6));
    struct Case {
        const char* name;
        Bytes bytes;
        const char* ext;
    };
    // The same six frames in four wrappings, so a difference between rows can come only from how
    // the file is read, not from the frames.
    const Case cases[] = {
        {"raw", stream, ".ktl"},
        {"little-endian words", ToLE16(stream), ".ktl"},
        {"WAV-wrapped", WavWrap(stream), ".wav"},
        {"container", Container(stream, 6, 512, 48000), ".ktlhd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempStream file(c.bytes, c.ext);
        const VerifyRun r = Verify(file.path());
        EXPECT_EQ(r.status, 1);
        // The two messages count differently: the lossless report numbers the first frame 1, the
        // verifier's closing line numbers it 0. Both mean the same frame.
        EXPECT_TRUE(Has(r.out, "Error found in XLL for frame #1\n")) << r.out;
        EXPECT_FALSE(Has(r.out, "not built")) << r.out;
        EXPECT_TRUE(Has(r.out, "\nStream fails verification at frame#: 0.\n")) << r.out;
    }
}

TEST(StreamVerifyRun, CorruptedLosslessSyncAndTruncatedContainerFail) {
    std::vector<Bytes> frames = LosslessFrames(4);
    Bytes damaged = frames[0];
    // The XLL component follows the substream header; its first byte is the sync's top byte.
    const size_t xllStart = damaged.size() - 800;
    // Guards the offset worked out above: if the frame layout changes, the test stops here instead
    // of flipping a bit in some other byte.
    ASSERT_EQ(damaged[xllStart], 0x41);
    // 0x41 becomes 0x40, which is why the sync word reported below starts with 40. That line is
    // what ties the failure to the sync check, since filler frames with a good sync word fail as
    // well.
    damaged[xllStart] ^= 0x01;
    frames[0] = damaged;
    TempStream file(Concat(frames), ".ktl");
    const VerifyRun r = Verify(file.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(
        r.out, "CKTLDecLLInput::CheckDecBufferSyncWords sync word of ext sub-stream component = 40a29547\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "Error found in XLL for frame #1\n"));
    EXPECT_TRUE(Has(r.out, "\nStream fails verification at frame#: 0.\n"));

    Bytes container = Container(Concat(LosslessFrames(4)), 4, 512, 48000);
    // The container was made for 4 frames, but only the first half of its bytes remains. Just the
    // status and the absence of a pass are checked, so the test does not depend on where the cut
    // falls.
    container.resize(container.size() / 2);
    TempStream cut(container, ".ktlhd");
    const VerifyRun c = Verify(cut.path());
    EXPECT_EQ(c.status, 1);
    EXPECT_FALSE(Has(c.out, "passes"));
}

// Core frames of filler bytes after their header reach the core decoder, which fails the first
// (its frame header does not read back); writer-made core streams pass (corestream_test.cpp).
TEST(StreamVerifyRun, FilledCoreFramesFailWithTheCoreDecodersReport) {
    TempStream file(Concat({CoreFrame(1008, 1), CoreFrame(1008, 2)}), ".ktl");
    const VerifyRun r = Verify(file.path());
    EXPECT_EQ(r.status, 1);
    // The sync word is found and printed before the failure, so the frame was located and it is
    // the decoding after it that fails.
    EXPECT_TRUE(Has(r.out, "Find sync word: 7ffe8001\n")) << r.out;
    // The core report counts frames from 0, unlike the lossless one, which calls the first frame
    // 1.
    EXPECT_TRUE(Has(r.out, "Error found in Core for frame 0.\n")) << r.out;
    EXPECT_FALSE(Has(r.out, "not built")) << r.out;
    EXPECT_TRUE(Has(r.out, "\nStream fails verification at frame#: 0.\n"));
}

} // namespace
