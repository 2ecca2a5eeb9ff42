// The decoder's command line: each option's effect and messages, arguments that are no option,
// the argument-count rules and the usage text, typed here line by line as the decoder documents
// it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "decoder/frontend/DecCmdLine.h"
#include "decoder/engine/DecConfig.h"
#include "testsupport/DecReportCapture.h"

namespace {

// Outcome of one parser call, gathered so that a test can check the return value, the failure and
// the printed text together. When the parser throws, the assignment to option never completes, so
// option keeps its initial false; a true option therefore always means a normal return.
struct Parsed {
    bool option = false;
    bool failed = false;
    std::string out;
};

// Runs the parser on one argument. The config belongs to the caller and is changed in place, so
// several calls on the same object build on each other, which the exclusive-mode test relies on.
// The capture is not passed to the parser: its being alive during the call is what collects the
// messages, so it has to be constructed before the call, and being local it holds the text of this
// call alone.
Parsed Parse(const char* arg, CKTLDecConfig& c) {
    Parsed p;
    DecReportCapture reports;
    try {
        p.option = KTLDecParseCmdLine(arg, &c);
    } catch (const char* e) {
        // The parser throws a plain C string. It is turned into a std::string because comparing
        // the pointers would compare addresses, not text. A string with other contents leaves
        // failed false, and an exception of another type is not caught here and reaches the test
        // framework.
        p.failed = std::string(e) == "DecoderConfigError";
    }
    // Copied after the try block, not inside it, so that messages reported before a throw are kept
    // as well; the bad-value cases depend on this.
    p.out = reports.out;
    return p;
}

// One argument and a predicate over the config it should produce. std::function gives the lambdas,
// each of which has its own type, a common type so that they fit in one vector.
struct OptionCase {
    const char* arg;
    std::function<bool(const CKTLDecConfig&)> check;
};

} // namespace

// Each predicate reads only the fields its option is expected to set. The mode checks compare the
// whole of nuSpecialDecodeMode, so a stray extra bit fails them too.
TEST(DecCmdLine, OptionsApplyTheirValues) {
    // Several rows pin down lenient number reading. AudioPresentIndex37 has no slash and gives 3
    // and 7, just as 2/5 gives 2 and 5; SpkrOut15abc stops at the letters and gives 15; SpkrOut=31
    // shows that an equals sign may precede the number. For -l, both 1 and 0.5 select the fixed
    // gain 3.16 instead of being used as the gain. For -m, 7 leaves mono off just as 0 does. A
    // rate of 48000 is stored without turning on bUpSample, while 88200 turns it on.
    const std::vector<OptionCase> cases = {
        {"-b16", [](const CKTLDecConfig& c) { return c.nOutBitDepth == 16; }},
        {"-B24", [](const CKTLDecConfig& c) { return c.nOutBitDepth == 24; }},
        {"-i", [](const CKTLDecConfig& c) { return c.bUpSample; }},
        {"-l1", [](const CKTLDecConfig& c) { return c.rLFEMixGain == 3.16f && c.rDwnMixAttendB == 6.0f; }},
        {"-l0.5", [](const CKTLDecConfig& c) { return c.rLFEMixGain == 3.16f; }},
        {"-l0", [](const CKTLDecConfig& c) { return c.rLFEMixGain == 0.0f && c.rDwnMixAttendB == 3.0f; }},
        {"-m1", [](const CKTLDecConfig& c) { return c.bMonoOutput; }},
        {"-m0", [](const CKTLDecConfig& c) { return !c.bMonoOutput; }},
        {"-m7", [](const CKTLDecConfig& c) { return !c.bMonoOutput; }},
        {"-oout/song", [](const CKTLDecConfig& c) { return c.strOutFileName == "out/song"; }},
        {"-R", [](const CKTLDecConfig& c) { return !c.bProgressReport; }},
        {"--DecodeOnly96KFrom192", [](const CKTLDecConfig& c) { return c.nuSpecialDecodeMode == 1; }},
        {"--DecodeOnlyCore", [](const CKTLDecConfig& c) { return c.nuSpecialDecodeMode == 2; }},
        {"--DecodeOnlyCoreSubStream", [](const CKTLDecConfig& c) { return c.nuSpecialDecodeMode == 4; }},
        {"--DecodeOnlyAnyCore", [](const CKTLDecConfig& c) { return c.nuSpecialDecodeMode == 64; }},
        {"--DecodeOnlyAnyCoreSubStream", [](const CKTLDecConfig& c) { return c.nuSpecialDecodeMode == 128; }},
        {"--AudioPresentIndex2/5",
         [](const CKTLDecConfig& c) { return c.nExtSSIndex == 2 && c.nAudioPresentIndex == 5; }},
        {"--AudioPresentIndex37",
         [](const CKTLDecConfig& c) { return c.nExtSSIndex == 3 && c.nAudioPresentIndex == 7; }},
        {"--MixOutIndex12", [](const CKTLDecConfig& c) { return c.nMixOutIndex == 12; }},
        {"--MultipleAssetDecode", [](const CKTLDecConfig& c) { return c.bMultipleAssetDecode; }},
        {"--ReplaceSet2/15",
         [](const CKTLDecConfig& c) {
             // Starts at -1, which differs from the expected index, so a getter that returned true
             // without writing i would fail the check.
             int i = -1;
             // The getter has to run before i is read; && guarantees that order and also skips the
             // comparison when the getter returns false.
             return c.GetDesiredActiveReplacementChSetIndex(2, i) && i == 15;
         }},
        {"--ReplaceSet34",
         [](const CKTLDecConfig& c) {
             // The form without a slash: 34 is read as group 3 and set 4, not as the number 34.
             int i = -1;
             return c.GetDesiredActiveReplacementChSetIndex(3, i) && i == 4;
         }},
        {"--SndFldSpkOutIndex3", [](const CKTLDecConfig& c) { return c.nSndFldSpkrOutIndex == 3; }},
        {"--UpSampleRate48000",
         [](const CKTLDecConfig& c) { return c.nUpSampleRate == 48000 && !c.bUpSample; }},
        {"--UpSampleRate88200",
         [](const CKTLDecConfig& c) { return c.nUpSampleRate == 88200 && c.bUpSample; }},
        {"--DebugOutLossy", [](const CKTLDecConfig& c) { return c.nuSpecialDecodeMode == 16; }},
        {"--Dec512SubFrame", [](const CKTLDecConfig& c) { return c.nuSpecialDecodeMode == 256; }},
        {"--ForceFixedPointSynthesis", [](const CKTLDecConfig& c) { return c.bForceFixedPointSynthesis; }},
        {"--SpkrOut15abc", [](const CKTLDecConfig& c) { return c.nuSpkrOutMask == 15; }},
        {"--SpkrOut=31", [](const CKTLDecConfig& c) { return c.nuSpkrOutMask == 31; }},
        {"--NoDecDefaultSpkrRemap", [](const CKTLDecConfig& c) { return c.nDefaultSpkrRemap == 0; }},
        {"--AnalogComp", [](const CKTLDecConfig& c) { return c.nuSpecialDecodeMode == 1024; }},
        {"--BCastDecode", [](const CKTLDecConfig& c) { return c.nuSpecialDecodeMode == 8192; }},
        {"--DecMixAsset512Frame", [](const CKTLDecConfig& c) { return c.nuSpecialDecodeMode == 0x4000; }},
    };
    for (const OptionCase& oc : cases) {
        // A new config for every row, so that a value left by an earlier option can neither
        // satisfy a later check nor add mode bits to it.
        CKTLDecConfig c;
        const Parsed p = Parse(oc.arg, c);
        // The argument is streamed into each expectation to name the failing row, and since EXPECT
        // does not stop the test, the remaining rows still run.
        EXPECT_TRUE(p.option) << oc.arg;
        EXPECT_FALSE(p.failed) << oc.arg;
        EXPECT_TRUE(oc.check(c)) << oc.arg;
    }
}

// The core-only modes replace one another; the debug outputs likewise.
TEST(DecCmdLine, ExclusiveModesClearEachOther) {
    // One config is shared by all the calls on purpose: the test is about what a later option does
    // to the bits set by earlier ones.
    CKTLDecConfig c;
    Parse("--DecodeOnlyCore", c);
    Parse("--Dec512SubFrame", c);
    Parse("--DecodeOnlyAnyCoreSubStream", c);
    // The first call sets 2 and the second adds 256. The third brings in 128 and drops the 2,
    // while 256 stays because the subframe mode is not in the core-only group: 128 + 256 = 384.
    EXPECT_EQ(c.nuSpecialDecodeMode, 128u | 256u);
    Parse("--DebugOutResidual", c);
    Parse("--DebugOutLossLess", c);
    // The lossless output's 32 replaces the bit of the residual output requested just before it,
    // and the core and subframe bits stay untouched: 384 + 32 = 416. Exact equality is what proves
    // that the residual bit has gone.
    EXPECT_EQ(c.nuSpecialDecodeMode, 128u | 256u | 32u);
}

// Most of the numbers lie just past a limit: the table of valid options accepts replacement set 15
// and sound field index 3, while 16 and 4 are refused here. SpkrOut5 is different: in the usage
// text's mask values it means C (1) plus Ls,Rs (4), a combination that is not among the listed
// configurations.
TEST(DecCmdLine, BadValuesPrintTheirMessageAndFail) {
    const struct {
        const char* arg;
        const char* message;
    } cases[] = {
        {"-b20", "\n\tInvalid bitdepth 20 specified. Use either -b16 or -b24.\n"},
        {"--UpSampleRate96001", "\n\tInvalid upsample rate designated = 96001 (max=96000).\n"},
        {"--AudioPresentIndex4/0", "\n\tInvalid ExtSSID index designated =4.\n"},
        {"--AudioPresentIndex1/8", "\n\tInvalid audio presentation index designated =8.\n"},
        {"--AudioPresentIndex1", "\n\tInvalid audio presentation index designated =-1.\n"}, // ends early
        {"--ReplaceSet4/1", "\n\tInvalid replacement group index designated =4.\n"},
        {"--ReplaceSet1/16", "\n\tInvalid active replacement chset index designated =16.\n"},
        {"--SndFldSpkOutIndex4", "\n\tInvalid sound field speaker out config index designated =4.\n"},
        {"--SpkrOut5", "SpkrOut=5 configuration is not supported by decoder\n"},
    };
    for (const auto& tc : cases) {
        CKTLDecConfig c;
        const Parsed p = Parse(tc.arg, c);
        EXPECT_TRUE(p.failed) << tc.arg;
        // Compares the complete captured text, so an additional message, a missing tab or a lost
        // line break fails as well.
        EXPECT_EQ(p.out, tc.message) << tc.arg;
    }
}

// An argument that is not recognised makes the parser return false without throwing, which leaves
// the caller to decide what to do; KTLDecCmdLineInit turns it into a failure, as the bogus case
// further down shows. DecodeOnlyCoreX shows that a flag without a value must match to its end,
// unlike the numeric options, which tolerate trailing letters. The last two arguments end right
// after the dashes.
TEST(DecCmdLine, ArgumentsThatAreNoOption) {
    for (const char* arg : {"song.ktlhd", "-x", "--DecodeOnlyCoreX", "--Unknown", "-", "--"}) {
        CKTLDecConfig c;
        const Parsed p = Parse(arg, c);
        EXPECT_FALSE(p.option) << arg;
        EXPECT_FALSE(p.failed) << arg;
    }
}

// Here the arguments have the layout of main: the program name at 0, the stream file at 1 and
// options from 2 on.
TEST(DecCmdLine, InitParsesOptionsAfterTheStreamFile) {
    CKTLDecConfig c;
    std::vector<std::string> args = {"prog", "song.ktlhd", "-b16", "-m1", "-oout"};
    // Holds pointers into the buffers of the strings in args, because the function takes writable
    // char pointers. They are valid only as long as args is not changed, so every reassignment of
    // args below is followed by clearing and refilling this vector.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // Output is captured from standard output here, not through DecReportCapture. Each
    // CaptureStdout needs its GetCapturedStdout before the next capture may start.
    testing::internal::CaptureStdout();
    KTLDecCmdLineInit(int(argv.size()), argv.data(), &c);
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with start position 0 can match only at the very beginning, so this tests that the
    // output starts with the banner, and the rest of the line after the version stays open.
    EXPECT_EQ(out.rfind("\n****** KTLHD Decoder Library Version 325.49 ", 0), 0u) << out;
    EXPECT_EQ(c.nOutBitDepth, 16);
    EXPECT_TRUE(c.bMonoOutput);
    EXPECT_EQ(c.strOutFileName, "out");

    // A second config, because the first already holds a depth of 16 and could not show the
    // default.
    CKTLDecConfig only;
    args = {"prog", "song.ktlhd"};
    argv.clear();
    for (std::string& a : args)
        argv.push_back(a.data());
    testing::internal::CaptureStdout();
    KTLDecCmdLineInit(2, argv.data(), &only);
    // The text is dropped, but the call is still needed to end the capture.
    testing::internal::GetCapturedStdout();
    // With no -b argument the depth stays at 24, the default that the usage text states.
    EXPECT_EQ(only.nOutBitDepth, 24);

    // The valid -b24 comes first, so the failure must come from the last argument, showing that
    // parsing continues past the first option.
    args = {"prog", "song.ktlhd", "-b24", "bogus"};
    argv.clear();
    for (std::string& a : args)
        argv.push_back(a.data());
    testing::internal::CaptureStdout();
    EXPECT_THROW(KTLDecCmdLineInit(4, argv.data(), &only), const char*);
    // EXPECT_THROW has already caught the exception, so the capture is still active and can be
    // read here. The message is searched for within the output, which may hold other text too.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("bogus is not decoder option\n"),
              std::string::npos);

    // More than seven arguments: the usage, then a failure.
    args = {"prog", "s", "-r", "-r", "-r", "-r", "-r", "-r"};
    argv.clear();
    for (std::string& a : args)
        argv.push_back(a.data());
    testing::internal::CaptureStdout();
    // The count of 8 includes the program name and the stream file. The six repeats are a
    // documented option, so it is the number of arguments that is refused, not their content.
    EXPECT_THROW(KTLDecCmdLineInit(8, argv.data(), &only), const char*);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Usage: KTLExecFileName"), std::string::npos);
}

// The call ends the process, so EXPECT_EXIT runs it in a child process and checks the exit status
// there. The suite name ends in DeathTest because googletest runs suites named that way before the
// others.
TEST(DecCmdLineDeathTest, OnlyTheProgramNamePrintsUsageAndEndsWithStatusZero) {
    // A writable array, since a string literal does not convert to the char pointer that argv
    // needs.
    char prog[] = "prog";
    char* argv[] = {prog};
    CKTLDecConfig c;
    EXPECT_EXIT(KTLDecCmdLineInit(1, argv, &c), testing::ExitedWithCode(0), "");
}

TEST(DecCmdLine, UsageText) {
    // Adjacent literals are joined by the compiler, so a line of the usage ends only where \n is
    // written; several long lines are split over two or more literals. Any change to the decoder's
    // wording has to be repeated here, as the comparison covers the whole text.
    const std::string expected =
        "Usage: KTLExecFileName Encoded_Stream_File_Name [-b] [-r] [-i] [--SpkrOut] [-l] [-m]\n"
        "\t[--AudioPresentIndex] [--NoDecDefaultSpkrRemap]\n"
        "\t[--DecodeOnly96KFrom192] [--DecodeOnlyCore] [-DecodeOnlyCoreSubStream]\n"
        "where:\n"
        "\t-bn indicates the n-bit depth for the output PCM samples (default=24)\n"
        "\t\tOnly -b16 or -b24 supported.\n"
        "\t-r disables the screen progress report\n"
        "\t-i invokes the 2x interpolation for the streams without the X96k extension\n"
        "\tCompose speaker output activity mask using following mask values:\n"
        "\t\tSpeaker output activity in C=1\n"
        "\t\tSpeaker output activity in L,R=2\n"
        "\t\tSpeaker output activity in Ls,Rs=4\n"
        "\t\tSpeaker output activity in LFE 1=8\n"
        "\t\tSpeaker output activity in Cs=16\n"
        "\t\tSpeaker output activity in Lh,Rh=32\n"
        "\t\tSpeaker output activity in Lsr,Rsr=64\n"
        "\t\tSpeaker output activity in Ch=128\n"
        "\t\tSpeaker output activity in Oh=256\n"
        "\t\tSpeaker output activity in LcRc=512\n"
        "\t\tSpeaker output activity in LwRw=1024\n"
        "\t\tSpeaker output activity in LssRss=2048\n"
        "\t\tSpeaker output activity in LFE 2=4096\n"
        "\t\tSpeaker output activity in LhsRhs=8192\n"
        "\t\tSpeaker output activity in Chr=16384\n"
        "\t\tSpeaker output activity in LhrRhr=32768\n"
        "\t\tSpeaker output activity in Clf=65536\n"
        "\t\tSpeaker output activity in LlfRlf=131072\n"
        "\t\tSpeaker output activity in LtRt=262144\n"
        "\t--SpkrOutN designates speaker output configuration\n"
        "\t\tusing output ch speaker activity configuration mask.\n"
        "\t\tSpeaker Out configuration instructs the decoder to perform\n"
        "\t\tthe down-mix or speaker remapping (if available) to yield desired\n"
        "\t\toutput speaker configuration.\n"
        "\t\tDesignate one of the following speaker out configurations:\n"
        "\t\t--SpkrOut0\t\t- Use Encoded Native (default)\n"
        "\t\t--SpkrOut=1\t\t- C \n"
        "\t\t--SpkrOut=9\t\t- C LFE1\n"
        "\t\t--SpkrOut=2\t\t- L R \n"
        "\t\t--SpkrOut=10\t\t- L R LFE1\n"
        "\t\t--SpkrOut=262144\t- Lt Rt (downmix)\n"
        "\t\t--SpkrOut=3\t\t- C L R \n"
        "\t\t--SpkrOut=11\t\t- C L R LFE1\n"
        "\t\t--SpkrOut=18\t\t- L R Cs\n"
        "\t\t--SpkrOut=26\t\t- L R Cs LFE1\n"
        "\t\t--SpkrOut=19\t\t- C L R Cs\n"
        "\t\t--SpkrOut=27\t\t- C L R Cs LFE1\n"
        "\t\t--SpkrOut=6\t\t- L R Ls Rs\n"
        "\t\t--SpkrOut=14\t\t- L R Ls Rs LFE1\n"
        "\t\t--SpkrOut=15\t\t- C L R Ls Rs LFE1\n"
        "\t\t--SpkrOut=8207\t\t- C L R Ls Rs LFE1 Lhs Rhs\n"
        "\t\t--SpkrOut=2123\t\t- C L R LFE1 Lsr Rsr Lss Rss\n"
        "\t\t--SpkrOut=47\t\t- C L R Ls Rs LFE1 Lh Rh\n"
        "\t\t--SpkrOut=79\t\t- C L R Ls Rs LFE1 Lsr Rsr\n"
        "\t\t--SpkrOut=159\t\t- C L R Ls Rs LFE1 Cs Ch\n"
        "\t\t--SpkrOut=287\t\t- C L R Ls Rs LFE1 Cs Oh\n"
        "\t\t--SpkrOut=1039\t\t- C L R Ls Rs LFE1 Lw Rw\n"
        "\t\t--SpkrOut=31\t\t- C L R Ls Rs LFE1 Cs\n"
        "\t-lx defines the mixing of the LFE data into the Front Channels of the Downmix\n"
        "\t\twhere x is the flag 0 or 1 st. 0 -> LFE data is ignored; 1 -> LFE is mixed with 10dB boost.\n"
        "\t\tIt has effect only in the cases where --SpkrOutN (<5.0) indicates no LFE output channel:\n"
        "\t\t- for the case --SpkrOut1 (C) -l0 the Co=Co\n"
        "\t\t- for the case --SpkrOut1 (C) -l1 the Co=0.5*(Co+3.16*LFE)\n"
        "\t\t- for the case --SpkrOut2 (L R) -l1 the Lo=0.5(*Lo+0.7078*3.16*LFE) and "
        "Ro=0.5*(Ro+0.7078*3.16*LFE)\n"
        "\t\t- for the case --SpkrOut3 (C L R) -l1 the Lo=0.5*(Lo+0.7078*3.16*LFE), "
        "Ro=0.5*(Ro+0.7078*3.16*LFE) "
        "and Co=0.5*Co\n"
        "\t\t- for the case --SpkrOut6 (L R Ls Rs) -l1 the Lo=0.5*(Lo+0.7078*3.16*LFE), "
        "Ro=0.5*(Ro+0.7078*3.16*LFE), Lso=0.5*Lso and Rso=0.5*Rso\n"
        "\t\t- for the case --SpkrOutN without LFE the default value of x=0 (ignore LFE) is assumed\n"
        "\n\t-m instructs the decoder to generate stereo or mono output files.\n"
        "\t\t-m0 (default), generate decoded stereo files.\n"
        "\t\t-m1, generate decoded mono files.\n"
        "\n\t--AudioPresentIndexM/N instructs the decoder to decode audio presentation index=N in "
        "ExtSSID=M.\n"
        "\t\t(default=lowest ExtSSID and audio presentation index=0).\n"
        "\n\t--NoDecDefaultSpkrRemap instructs the decoder to not use default speaker remapping.\n"
        "\n\t\tFor Ambisonic streams, decode out 1st order W, X, Y and Z signals.\n"
        "\n\t\tFor non-Ambisonic streams, skip speaker remapping post-processing unless remap coeffs are "
        "embedded.\n"
        "\n\t--DecodeOnly96KFrom192 instructs the decoder to generate 96K from 192K lossless files.\n"
        "\n\t--DecodeOnlyCore instructs the decoder to decore only core in core substream.\n"
        "\n\t--DecodeOnlyCoreSubStream instructs the decoder to decore only core substream.\n"
        "\n\t--MultipleAssetDecode instructs the decoder to decore only multiple assets.\n"
        "\n\t--ReplaceSetN/M instructs the decoder to use M ch set for replace set group N.\n"
        "\n\t--SndFldSpkOutIndexM instructs the decoder to use M sound field speaker out configuration.\n"
        "\n\t\tWhen --SpkrOutN is designated, then --SndFldSpkOutIndexM is ignored.\n"
        "\n\t--UpSampleRatennnnn instructs the decoder to use nnnnn as the upsample target rate for sub "
        "audio.\n"
        "\t\t- (where nnnnn is expressed in Hz)\n"
        "\n\t--AnalogComp instructs the decoder to use analog compensation when performing < 5.1 downmix.\n"
        // The options the lines above leave out.
        "\n\t-oNAME keeps NAME as the output name for the front end; the decoder opens no file by it.\n"
        "\n\t--DecodeOnlyAnyCore instructs the decoder to decode only the core, wherever it is carried.\n"
        "\n\t--DecodeOnlyAnyCoreSubStream instructs the decoder to decode only the substream carrying the "
        "core.\n"
        "\n\t--DebugOutResidual, --DebugOutLossy and --DebugOutLossLess output the lossless residual, the "
        "lossy\n"
        "\t\tpart or the lossless decode; the residual and the lossy part add up to the lossless decode.\n"
        "\n\t--Dec512SubFrame hands out each decoded frame 512 samples per call (not when verifying).\n"
        "\n\t--DecMixAsset512Frame hands out mixed assets one primary frame's worth per call.\n"
        "\n\t--ForceFixedPointSynthesis synthesises the core with the fixed-point filter bank.\n"
        "\n\t--BCastDecode reads the broadcast metadata of the core's Rev2 AUX chunk; the audio is "
        "unchanged.\n"
        "\n\t--MixOutIndexN is kept and changes nothing: assets are mixed by the mix-out configuration\n"
        "\t\tthat matches the primary asset's layout.\n";
    // Written to the sink given; the default, the current one, writes to standard output.
    {
        // Two sinks, one per call, so that the two versions of the text do not run together. The
        // block ends their lifetime before the default sink is tested below; a capture still alive
        // would take that output instead of standard output.
        DecReportCapture withHeader, withoutHeader;
        KTLDecDisplayCmdLine(true, withHeader);
        EXPECT_EQ(withHeader.out, expected);
        // Finds the first option description. The synopsis above it contains [-b] but not a tab
        // followed by -bn, so the match cannot fall too early.
        const size_t body = expected.find("\t-bn");
        KTLDecDisplayCmdLine(false, withoutHeader);
        // Without the header, the synopsis and the "where:" line are left out and everything from
        // the -bn line on is identical, so the expected text is simply the tail of the full one.
        EXPECT_EQ(withoutHeader.out, expected.substr(body));
    }
    testing::internal::CaptureStdout();
    KTLDecDisplayCmdLine(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}
