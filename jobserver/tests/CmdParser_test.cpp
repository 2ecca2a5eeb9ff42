/*
 * Checks what the command parser makes of whole encode commands: each test builds a CmdParser from
 * a command text and reads the result code and the public fields the constructor has filled in.
 * The configuration files those commands name are real files, written on demand into one temporary
 * folder that all tests share, while the audio inputs are plain paths that the tests never create.
 * Large groups of cases are tables run through one loop, with the case name attached to every
 * expectation. The last test goes on to call the sample setters, whose outcome depends on their
 * order, since a sample rate has to be known before positions can be worked out.
 */
#include "jobserver/internal/CmdParser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A folder of small configuration files, removed at the end of the program.
class ConfigDir {
  public:
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a string literal. When it fails, dir stays empty and the destructor skips the
    // rmdir.
    ConfigDir() {
        char tmpl[] = "/tmp/ktl_cmdparser_XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (d != nullptr) dir = d;
    }
    // The files go first because rmdir removes only an empty folder. Anything a test puts there
    // without write() is unknown to this list and has to be removed by that test.
    ~ConfigDir() {
        for (const std::string& f : files)
            unlink(f.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
    // Writes a configuration file and returns its path.
    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before the path reaches a parser. Binary mode keeps the line
        // ends exactly as given.
        std::ofstream(path, std::ios::binary) << text;
        files.push_back(path);
        return path;
    }
    std::string dir;

  private:
    std::vector<std::string> files;
};

// The folder is made at the first call and lives until the program ends, so paths handed out
// earlier stay valid across tests. Names must differ between tests, as writing the same name again
// replaces the content.
ConfigDir& configs() {
    static ConfigDir d;
    return d;
}

// A configuration as the configuration generator writes it: channel sets, coding blocks, then
// the package with its media type. The file information names a media type only as text.
std::string configText(const std::string& mediaLine, const std::string& rateLine = "  SAMPLERATE = 48000\n") {
    // The two channel sets differ on purpose: core has 3 channels at 24 bits and 48000, ext has 2
    // at 16 bits and 96000, so a value taken from the wrong set shows up. The MEDIA_TYPE = CD line
    // in FILEINFO is a decoy in the same way. Both parameters are inserted as whole lines and must
    // bring their own line end; an empty string leaves the setting out.
    return "; encoder configuration\n"
           "BEGIN CHSETOBJ core\n"
           "  BITWIDTH = 24\n" +
           rateLine +
           "  CHANNEL L KTL_CHCFG_LEFT\n"
           "  CHANNEL R KTL_CHCFG_RIGHT\n"
           "  CHANNEL C KTL_CHCFG_CENTER\n"
           "END CHSETOBJ\n"
           "BEGIN CHSETOBJ ext\n"
           "  BITWIDTH = 16\n"
           "  SAMPLERATE = 96000\n"
           "  CHANNEL Ls KTL_CHCFG_LEFT_SURROUND\n"
           "  CHANNEL Rs KTL_CHCFG_RIGHT_SURROUND\n"
           "END CHSETOBJ\n"
           "BEGIN LOSSY\n"
           "  BITRATE = 1509000\n"
           "END LOSSY\n"
           "BEGIN FILEINFO\n"
           "MEDIA_TYPE = CD\n"
           "END FILEINFO\n"
           "BEGIN PACKAGE\n"
           "  core ext\n" +
           mediaLine + "END PACKAGE\n";
}

// The configuration text with the bit rate of its LOSSY block replaced by `value`.
std::string withBitRate(std::string text, const std::string& value) {
    // This must match the line in configText letter for letter. If the two drift apart the text
    // comes back unchanged, and the bit rate rows of the pre-read test would then see a valid
    // configuration.
    const std::string rate = "BITRATE = 1509000";
    const size_t at = text.find(rate);
    if (at != std::string::npos) text.replace(at, rate.size(), "BITRATE = " + value);
    return text;
}

std::string bdConfig() {
    // The static makes the file once, at the first call; later calls return the same path without
    // touching the disk.
    static std::string p = configs().write("bd.cfg", configText("  MEDIA_TYPE = BD\n"));
    return p;
}

// A configuration whose MEDIA_TYPE is no accepted value.
std::string dvdConfig() {
    static std::string p = configs().write("dvd.cfg", configText("  MEDIA_TYPE = DVD\n"));
    return p;
}

// Replaces every "@CFG@" of a command by the BD configuration's path.
std::string withConfig(std::string cmd, const std::string& cfg = bdConfig()) {
    // Each search starts again from the beginning of the command, so the loop ends only as long as
    // the inserted path does not itself contain the marker. The 5 is the marker's length.
    for (size_t p = cmd.find("@CFG@"); p != std::string::npos; p = cmd.find("@CFG@"))
        cmd.replace(p, 5, cfg);
    return cmd;
}

// Rows fill this by position, so the field order is part of the table. A row that stops before the
// last field gets a null fileStart, which switches that check off.
struct Case {
    const char* name;
    std::string command;
    int result;
    std::vector<std::string> inputs;
    std::string inputDir;
    std::string outputBase;
    std::string outputDir;
    int rate;
    uint64_t startOffset;
    uint64_t endOffset;
    // Expected -t text after the parse; not checked when null.
    const char* fileStart = nullptr;
};

TEST(CmdParser, CommandTable) {
    const std::string ab = "\"/in/a.wav\" \"/in/b.wav\" ";
    const std::vector<std::string> twoIn = {"/in/a.wav", "/in/b.wav"};
    // Every timecode but the encode end, which each row appends as -w. The file runs from
    // 00:59:59:00 to 01:10:00:00 and the encode starts one second into it, hence the start offset
    // of 1 x 48000 = 48000 samples.
    const std::string tc = "-s25 -t00:59:59:00 -u01:10:00:00 -v01:00:00:00 ";
    // Offsets are counted from the file start: with -w01:05:00:00 the end lies 301 s in, 301 x
    // 48000 = 14448000, while an encode end equal to the file end gives 0. A malformed timecode is
    // refused (46) even without -u, but the order of the times is checked (49, 50) only when -u is
    // given and not zero. An unclosed quote among the parameters (51) leaves rate and output base
    // at their defaults although -s25 stands before it, so none of them has been applied.
    const std::vector<Case> cases = {
        {"two inputs, config, rate and output", ab + "-f\"@CFG@\" -s25 -t10:00:00:00 -o\"/out/Mix\"", 0,
         twoIn, "/in/", "/out/Mix", "/out/", 3, 0, 0},
        {"no -o keeps the default base", ab + "-f\"@CFG@\" -s25", 0, twoIn, "/in/", "KTLEnc", "", 3, 0, 0},
        {"unquoted config path, blanks around parameters",
         "\"rel.wav\"  -f@CFG@   -s24  ",
         0,
         {"rel.wav"},
         "",
         "KTLEnc",
         "",
         2,
         0,
         0},
        {"backslash directories",
         "\"C:\\in\\a.wav\" -f\"@CFG@\" -s30 -o\"D:\\out\\x\"",
         0,
         {"C:\\in\\a.wav"},
         "C:\\in\\",
         "D:\\out\\x",
         "D:\\out\\",
         7,
         0,
         0},
        {"quoted output with blanks and dashes", ab + "-f\"@CFG@\" -s23.976 -o\"/out/my-mix -v2\"", 0, twoIn,
         "/in/", "/out/my-mix -v2", "/out/", 1, 0, 0},
        {"later parameters override earlier ones", ab + "-s24 -o\"/a/x\" -f\"@CFG@\" -o\"/b/y\" -s30_Drop", 0,
         twoIn, "/in/", "/b/y", "/b/", 6, 0, 0},
        {"offsets: encode end equals file end", ab + "-f\"@CFG@\" " + tc + "-w01:10:00:00", 0, twoIn, "/in/",
         "KTLEnc", "", 3, 48000, 0},
        {"offsets: encode end before file end", ab + "-f\"@CFG@\" " + tc + "-w01:05:00:00", 0, twoIn, "/in/",
         "KTLEnc", "", 3, 48000, 14448000},
        {"no -u: no offsets", ab + "-f\"@CFG@\" -s25 -t00:59:59:00 -v01:00:00:00 -w01:05:00:00", 0, twoIn,
         "/in/", "KTLEnc", "", 3, 0, 0},
        {"drop rate given first leaves later timecodes with ':'",
         ab + "-f\"@CFG@\" -s29.97_Drop -t01:00:00:00", 46, twoIn, "/in/", "KTLEnc", "", 4, 0, 0,
         "01:00:00:00"},
        {"drop rate given after the timecode rewrites it", ab + "-f\"@CFG@\" -t01:00:00:00 -s29.97_Drop", 0,
         twoIn, "/in/", "KTLEnc", "", 4, 0, 0, "01:00:00;00"},
        {"a timecode shorter than 9 characters keeps its text", ab + "-f\"@CFG@\" -t01:00:00 -s29.97_Drop",
         46, twoIn, "/in/", "KTLEnc", "", 4, 0, 0, "01:00:00"},
        {"no -u: encode start after encode end is not checked",
         ab + "-f\"@CFG@\" -s25 -t01:00:00:00 -v01:05:00:00 -w01:00:00:00", 0, twoIn, "/in/", "KTLEnc", "", 3,
         0, 0},
        {"-u of 00:00:00:00 given explicitly: no offsets, no checks",
         ab + "-f\"@CFG@\" -s25 -u00:00:00:00 -t01:00:00:00 -v00:00:00:01 -w01:00:00:00", 0, twoIn, "/in/",
         "KTLEnc", "", 3, 0, 0},
        {"later -t overrides the earlier one", ab + "-f\"@CFG@\" -t02:00:00:00 -s25 -t00:59:59:00", 0, twoIn,
         "/in/", "KTLEnc", "", 3, 0, 0, "00:59:59:00"},
        {"encode start equals encode end", ab + "-f\"@CFG@\" " + tc + "-w01:00:00:00", 49, twoIn, "/in/",
         "KTLEnc", "", 3, 0, 0},
        {"encode end one frame after the file end", ab + "-f\"@CFG@\" " + tc + "-w01:10:00:01", 50, twoIn,
         "/in/", "KTLEnc", "", 3, 0, 0},
        {"encode start before the file start",
         ab + "-f\"@CFG@\" -s25 -t01:00:00:00 -u01:10:00:00 -v00:59:59:24 -w01:05:00:00", 49, twoIn, "/in/",
         "KTLEnc", "", 3, 0, 0},
        {"invalid timecode", ab + "-f\"@CFG@\" -s25 -t01:00:00:25", 46, twoIn, "/in/", "KTLEnc", "", 3, 0, 0},
        {"empty -w", ab + "-f\"@CFG@\" -s25 -w", 46, twoIn, "/in/", "KTLEnc", "", 3, 0, 0},
        {"no quotes", "/in/a.wav -f\"@CFG@\" -s25", 41, {}, "", "KTLEnc", "", 0, 0, 0},
        {"empty command", "", 41, {}, "", "KTLEnc", "", 0, 0, 0},
        {"only parameters, the quote belongs to -f", "-f\"@CFG@\" -s25", 41, {}, "", "KTLEnc", "", 0, 0, 0},
        {"the only quote is unclosed", "\"/in/a.wav -f -s25", 52, {}, "", "KTLEnc", "", 0, 0, 0},
        {"second input unclosed",
         "\"/in/a.wav\" \"/in/b.wav -s25",
         52,
         {"/in/a.wav"},
         "",
         "KTLEnc",
         "",
         0,
         0,
         0},
        {"no -f", ab + "-s25 -o\"/out/x\"", 42, twoIn, "/in/", "/out/x", "/out/", 3, 0, 0},
        {"empty -f", ab + "-f\"\" -s25", 42, twoIn, "/in/", "KTLEnc", "", 3, 0, 0},
        {"config missing", ab + "-f\"/nonexistent/ktl/x.cfg\" -s25", 43, twoIn, "/in/", "KTLEnc", "", 3, 0,
         0},
        {"MEDIA_TYPE = DVD", ab + "-f\"" + dvdConfig() + "\" -s25", 45, twoIn, "/in/", "KTLEnc", "", 3, 0, 0},
        {"no -s", ab + "-f\"@CFG@\" -t10:00:00:00", 48, twoIn, "/in/", "KTLEnc", "", 0, 0, 0},
        {"unknown -s", ab + "-f\"@CFG@\" -s29.97drop", 48, twoIn, "/in/", "KTLEnc", "", 0, 0, 0},
        {"unknown -s keeps an earlier valid one", ab + "-f\"@CFG@\" -s25 -s26", 0, twoIn, "/in/", "KTLEnc",
         "", 3, 0, 0},
        {"unclosed quoted parameter", ab + "-f\"@CFG@\" -s25 -o\"/out/x", 51, twoIn, "/in/", "KTLEnc", "", 0,
         0, 0},
    };
    // The checks are EXPECT and not ASSERT, so one failing row does not hide the rows after it.
    // The fields are compared for refused commands too, which pins down how far the parser gets
    // before each error.
    for (const Case& c : cases) {
        CmdParser p(withConfig(c.command));
        EXPECT_EQ(p.parseResult, c.result) << c.name;
        EXPECT_EQ(p.inputFiles, c.inputs) << c.name;
        EXPECT_EQ(p.inputDir, c.inputDir) << c.name;
        EXPECT_EQ(p.outputBase, c.outputBase) << c.name;
        EXPECT_EQ(p.outputDir, c.outputDir) << c.name;
        EXPECT_EQ(p.smpteRate, c.rate) << c.name;
        EXPECT_EQ(p.sampleStartOffset, c.startOffset) << c.name;
        EXPECT_EQ(p.sampleEndOffset, c.endOffset) << c.name;
        if (c.fileStart != nullptr) {
            EXPECT_EQ(p.tcFileStart, c.fileStart) << c.name;
        }
    }
}

// Covers the absolute positions behind the offsets, and the rewriting of timecodes when a
// drop-frame rate arrives.
TEST(CmdParser, PositionsAndDropFrameRewrite) {
    CmdParser p(withConfig("\"/in/a.wav\" \"/in/b.wav\" -f\"@CFG@\" -s25 -t00:59:59:00 -u01:10:00:00 "
                           "-v01:00:00:00 -w01:05:00:00"));
    ASSERT_EQ(p.parseResult, 0);
    // At 25 fps and 48000 Hz 00:59:59:00 is 3599 s, so 3599 x 48000 = 172752000. The encode end of
    // 01:05:00:00 is 3900 s, giving 187200000.
    EXPECT_EQ(p.posFileStart.samples, 172752000u);
    EXPECT_EQ(p.posFileEnd.samples, 4200ull * 48000);
    EXPECT_EQ(p.posEncStart.samples, 172800000u);
    EXPECT_EQ(p.posEncEnd.samples, 187200000u);
    // Has to be an ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(p.tcCalc, nullptr);
    EXPECT_EQ(p.tcCalc->GetTimecodeClock(), 48000u);

    CmdParser d(withConfig("\"/in/a.wav\" -f\"@CFG@\" -t01:00:00:00 -u01:10:00:00 -s29.97_Drop "
                           "-v01:01:00;02 -w01:05:00;02"));
    // -t and -u stand before -s and get their last ':' turned into ';', while -v and -w follow it
    // and are written with ';' already. Their frame number is 02 because drop-frame counting skips
    // frames 00 and 01 in every minute not divisible by ten; 01:10:00;00 exists because minute 10
    // is.
    EXPECT_EQ(d.parseResult, 0);
    EXPECT_EQ(d.tcFileStart, "01:00:00;00");
    EXPECT_EQ(d.tcFileEnd, "01:10:00;00");
    EXPECT_EQ(d.smpteRateText, "29.97_Drop");
    CmdParser defaults(withConfig("\"/in/a.wav\" -f\"@CFG@\" -t01:00:00:00 -s29.97_Drop"));
    EXPECT_EQ(defaults.parseResult, 0);
    EXPECT_EQ(defaults.tcEncEnd, "00:00:00;00"); // the defaults are rewritten too
    // A timecode given after -s keeps its ':' and fails the check.
    CmdParser bad(withConfig("\"/in/a.wav\" -f\"@CFG@\" -t01:00:00:00 -s29.97_Drop -v01:01:00:02"));
    EXPECT_EQ(bad.parseResult, 46);
}

// Four kinds of commands: no optional flag at all, every flag with a usable value, flags with
// values outside their set, and numbers that are not finite.
TEST(CmdParser, FlagsAndDefaults) {
    CmdParser def(withConfig("\"/in/a.wav\" -f\"@CFG@\" -s25"));
    ASSERT_EQ(def.parseResult, 0);
    EXPECT_EQ(def.roundLastBlock, 1);
    EXPECT_EQ(def.useBwfStart, 0);
    EXPECT_EQ(def.rawStreamOut, 0);
    EXPECT_EQ(def.logEnable, 1);
    EXPECT_EQ(def.branchPtEnable, 0);
    EXPECT_FLOAT_EQ(def.aafAttenuation, -1.0f);
    EXPECT_EQ(def.aafModeFlags, 0u);
    // -1 marks a slot that no flag has filled, so a slot value of 0 stays distinguishable from an
    // unused one.
    for (int s : def.aafPrmSlots)
        EXPECT_EQ(s, -1);
    for (int s : def.aafMixSlots)
        EXPECT_EQ(s, -1);
    EXPECT_EQ(def.tcFileStart, "00:00:00:00");
    EXPECT_EQ(def.paramText, withConfig("-f\"@CFG@\" -s25"));
    // The parameters are kept without their leading dash but with their quotes, in command order.
    EXPECT_EQ(def.params, (std::vector<std::string>{withConfig("f\"@CFG@\""), "s25"}));

    CmdParser p(
        withConfig("\"/in/a.wav\" -f\"@CFG@\" -s25 -AS4 -AL2 -AB7 -AX3 -A -PQ5 -PB1 -P -a\"/aaf/m-1.aaf\" "
                   "-b1 -d1 -g0 -jINF -k1.5 -l2.25 -p\"/out/x.ktlpbr\" -r0 -y -L21"));
    // A zero result also shows that -AX3 and the bare -A and -P do not make the command fail.
    ASSERT_EQ(p.parseResult, 0);
    EXPECT_EQ(p.aafPrmSlots[0], 2); // -AS4 then -AL2 share the first slot
    EXPECT_EQ(p.aafPrmSlots[5], 7);
    EXPECT_EQ(p.aafPrmSlots[1], -1);
    EXPECT_EQ(p.aafMixSlots[4], 5);
    EXPECT_EQ(p.aafMixSlots[3], -1);
    // The 4 belongs to -j: the commands further down that give -j, -k and -l without -A, -P or -a
    // read back exactly 4.
    EXPECT_EQ(p.aafModeFlags, 1u | 2u | 4u | 8u);
    EXPECT_EQ(p.aafFile, "/aaf/m-1.aaf");
    EXPECT_EQ(p.useBwfStart, 1);
    EXPECT_EQ(p.rawStreamOut, 1);
    EXPECT_EQ(p.logEnable, 0);
    // INF in capitals is a word of its own that stores 61; the lower-case inf tried below counts
    // as a number that is not finite and changes nothing.
    EXPECT_FLOAT_EQ(p.aafAttenuation, 61.0f);
    EXPECT_FLOAT_EQ(p.aafFadeDown, 1.5f);
    EXPECT_FLOAT_EQ(p.aafFadeUp, 2.25f);
    EXPECT_EQ(p.pbrFile, "/out/x.ktlpbr");
    EXPECT_EQ(p.roundLastBlock, 0);
    EXPECT_EQ(p.branchPtEnable, 1);
    // A bare -y switches the branch point on and leaves its file name empty, so the flag and the
    // name have to be looked at separately.
    EXPECT_EQ(p.branchPtFile, "");
    EXPECT_EQ(p.chLayout, 21);

    // Values outside each flag's set leave it (or, for -r, give 0); a '-' ends an unquoted value.
    CmdParser q(
        withConfig("\"/in/a.wav\" -f\"@CFG@\" -s25 -b1 -b7 -d1 -d0 -g0 -g1 -r1 -rx -j-3 -k-2 -y\"/bp.csv\""));
    // The '-' in -j-3 and -k-2 ends the value before it begins, so both read as empty and give 0,
    // and the leftover digits do not fail the command.
    ASSERT_EQ(q.parseResult, 0);
    // -b7 leaves the 1 of -b1 in place. Likewise -d0 does not undo -d1 and -g1 does not undo -g0,
    // whereas -rx resets the 1 of -r1 to 0.
    EXPECT_EQ(q.useBwfStart, 1);
    EXPECT_EQ(q.rawStreamOut, 1);
    EXPECT_EQ(q.logEnable, 0);
    EXPECT_EQ(q.roundLastBlock, 0);
    EXPECT_FLOAT_EQ(q.aafAttenuation, 0.0f);
    EXPECT_EQ(q.aafModeFlags, 4u);
    EXPECT_FLOAT_EQ(q.aafFadeDown, 0.0f);
    EXPECT_EQ(q.branchPtFile, "/bp.csv");

    CmdParser j(withConfig("\"/in/a.wav\" -f\"@CFG@\" -s25 -j12.5 -j0 -b0"));
    EXPECT_FLOAT_EQ(j.aafAttenuation, 0.0f);
    EXPECT_EQ(j.useBwfStart, 0);

    // Values that are no finite number leave the fields as they were (the -j bit is still set).
    CmdParser inf(withConfig("\"/in/a.wav\" -f\"@CFG@\" -s25 -j12.5 -jinf -jnan -k1 -knan -l2 -l1e39"));
    // Every flag is given a good value first, so an ignored later value can be told from one that
    // was never set. 1e39 is an ordinary decimal number but exceeds the float range of about
    // 3.4e38, so it too counts as not finite.
    EXPECT_FLOAT_EQ(inf.aafAttenuation, 12.5f);
    EXPECT_FLOAT_EQ(inf.aafFadeDown, 1.0f);
    EXPECT_FLOAT_EQ(inf.aafFadeUp, 2.0f);
    EXPECT_EQ(inf.aafModeFlags, 4u);
}

// The parser reads sample rate, bit width, channel count and media type from the configuration
// before the encode. Each row gives a complete file and what must be known after it.
TEST(CmdParser, ConfigurationPreRead) {
    ConfigDir& d = configs();
    const std::string in = "\"/in/a.wav\" -s25 -f\"";
    struct CfgCase {
        const char* name;
        std::string text;
        int result;
        std::string media;
        int count, width, rate;
    };
    // Two kinds of bad media type behave differently after a good one: HD-DVD empties the stored
    // value (45), while DVD stops the reading there, so the earlier BD stays and the CD behind it
    // is not seen. The bad bit rates stop the reading in LOSSY, after the first channel set and
    // before the package, which is why count, width and rate are filled but the result is 53.
    const std::vector<CfgCase> cases = {
        {"BD", configText("  MEDIA_TYPE = BD\n"), 0, "BD", 3, 24, 48000},
        {"DVDVideo", configText("  MEDIA_TYPE = DVDVideo\n"), 0, "DVDVideo", 3, 24, 48000},
        {"CD", configText("MEDIA_TYPE=CD\n"), 0, "CD", 3, 24, 48000},
        {"internal test", configText("  MEDIA_TYPE = KTLHD_INTERNAL_TEST ; note\n"), 0, "KTLHD_INTERNAL_TEST",
         3, 24, 48000},
        {"DVD is not a media type", configText("  MEDIA_TYPE = DVD\n"), 45, "", 3, 24, 48000},
        {"lower case key", configText("  media_type = BD\n"), 45, "", 3, 24, 48000},
        {"commented key", configText("; MEDIA_TYPE = BD\n"), 45, "", 3, 24, 48000},
        {"later value wins", configText("  MEDIA_TYPE = BD\n  MEDIA_TYPE = CD\n"), 0, "CD", 3, 24, 48000},
        {"a later value outside the four empties it",
         configText("  MEDIA_TYPE = BD\n  MEDIA_TYPE = HD-DVD\n"), 45, "", 3, 24, 48000},
        {"no media type", configText(""), 45, "", 3, 24, 48000},
        {"no sample rate", configText("  MEDIA_TYPE = BD\n", ""), 44, "BD", 3, 24, 0},
        {"commented sample rate", configText("  MEDIA_TYPE = BD\n", " ; SAMPLERATE = 48000\n"), 44, "BD", 3,
         24, 0},
        // The first channel set is the first one of the file, wherever the package stands.
        {"package first",
         "BEGIN PACKAGE\n MEDIA_TYPE = BD\nEND PACKAGE\nBEGIN CHSETOBJ core\n SAMPLERATE = 48000\n"
         "END CHSETOBJ\n",
         0, "BD", 0, 0, 48000},
        {"lossy first",
         "BEGIN LOSSY\nEND LOSSY\nBEGIN CHSETOBJ core\n SAMPLERATE = 44100\n CHANNEL L X\n"
         "END CHSETOBJ\nBEGIN PACKAGE\n MEDIA_TYPE = CD\nEND PACKAGE\n",
         0, "CD", 1, 0, 44100},
        {"empty file", "", 44, "", 0, 0, 0},
        // Files the scanner refuses part-way are used as far as they were read.
        // Files the scanner gives up on before their sample rate or media type are refused as
        // faulty files, not as files without those settings, unless the faulty line is the
        // missing key's own.
        {"PACKAGE without a blank before it opens no block",
         "BEGIN CHSETOBJ core\n SAMPLERATE = 48000\nEND CHSETOBJ\nPACKAGE BEGIN\n MEDIA_TYPE = BD\n"
         "END PACKAGE\n",
         53, "", 0, 0, 48000},
        {"a channel set line without a name opens no set",
         "BEGIN CHSETOBJ\n SAMPLERATE = 48000\n CHANNEL L X\nEND CHSETOBJ\nBEGIN PACKAGE\n MEDIA_TYPE = BD\n"
         "END PACKAGE\n",
         53, "", 0, 0, 0},
        {"a key without a value ends the reading",
         "BEGIN CHSETOBJ core\n BITWIDTH = 24\n CHANNEL L X\n SAMPLERATE\n CHANNEL R Y\nEND CHSETOBJ\n"
         "BEGIN PACKAGE\n MEDIA_TYPE = CD\nEND PACKAGE\n",
         44, "", 1, 24, 0},
        {"a negative bit rate", withBitRate(configText("  MEDIA_TYPE = BD\n"), "-5"), 53, "", 3, 24, 48000},
        {"a bit rate that is no number", withBitRate(configText("  MEDIA_TYPE = BD\n"), "abc"), 53, "", 3, 24,
         48000},
        {"an unaccepted media type word ends the reading",
         configText("  MEDIA_TYPE = BD\n  MEDIA_TYPE = DVD\n  MEDIA_TYPE = CD\n"), 0, "BD", 3, 24, 48000},
        {"keys are case-sensitive", configText("  MEDIA_TYPE = BD\n", "  SampleRate = 48000\n"), 44, "", 0,
         24, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const CfgCase& c = cases[i];
        // The row index in the name gives each row a file of its own, so a failing row never reads
        // the text of another.
        std::string path = d.write("pre" + std::to_string(i) + ".cfg", c.text);
        CmdParser p(in + path + "\"");
        EXPECT_EQ(p.parseResult, c.result) << c.name;
        EXPECT_EQ(p.configFile, path) << c.name;
        // For the 44 rows the media type is not compared, so the media column of those rows
        // carries no promise.
        if (c.result == 0 || c.result == 45 || c.result == 53) {
            EXPECT_EQ(p.mediaType, c.media) << c.name;
        }
        // These hold for failed rows too. In the row whose SAMPLERATE has no value the count is 1:
        // channel L stands before the faulty line and R after it, so R is no longer read.
        EXPECT_EQ(p.chSet0Count, c.count) << c.name;
        EXPECT_EQ(p.chSet0BitWidth, c.width) << c.name;
        EXPECT_EQ(p.chSet0SampleRate, c.rate) << c.name;
    }
}

// Every key the configuration scanner takes, written with a value that could pass for a media
// type, before and after MEDIA_TYPE = BD: the pre-read reads the media type from MEDIA_TYPE alone.
// Keys of the package stand in the package beside the media type line; keys of the other blocks
// stand in a block of their own before or after the package.
TEST(CmdParser, OtherKeysAroundTheMediaTypeNeverStandInForIt) {
    // Many values here are numbers or even the accepted words CD and DVDVideo, so a reader that
    // took a value from the wrong key would change the media type and fail the row.
    const std::vector<std::string> packageKeys = {"AUTOPILOT = 3",
                                                  "AUTOPILOT = 7",
                                                  "TIMECODE RATE = 24",
                                                  "TIMECODE START = 01:00:00:00",
                                                  "TIMECODE REF = 01:00:00:00",
                                                  "ENABLE_FULL_EXT_CRC = 1",
                                                  "DIALOGNORM = -2",
                                                  "MIXING_ASSET",
                                                  "1TO1_MIXING_ASSET",
                                                  "TEST_DOWNMIX_SATURATION",
                                                  "SINGLE_PRM_SCALE",
                                                  "MULTIPLE_PRM_SCALE",
                                                  "MIX_MATRIX_PRM_SCALE = SINGLE_PRM_SCALE",
                                                  "CONTROL_MIXER_DRC = DRC_CUSTOM",
                                                  "LIMIT_DRC_PERCENT = 2",
                                                  "CUSTOM_DRC_DB = -7.0",
                                                  "NUM_FADE_IN_FRAMES = 3",
                                                  "MIX_ASSET_NAME = CD",
                                                  "MIX_ASSET_NAME = DVDVideo"};
    // The first of these is a second channel set with the name CD, 7 bits and a sample rate of 2,
    // which must not replace what the set below has given.
    const std::vector<std::string> blocks = {
        "BEGIN CHSETOBJ CD\n BITWIDTH = 7\n SAMPLERATE = 2\n EMBEDDED_STEREO\n CHANNEL CD BD\n"
        " DOWNMIX_MATRIX = DVDVideo\nEND CHSETOBJ\n",
        "BEGIN LOSSY\n BITRATE = 7\n ATTENUATE_REAR_CH\n ES_PHASE_SHIFT\n PRE_MIXED_ES\n SECONDARY_AUDIO\n"
        " EMBED_PRIMARY_IN_EXTSS\n ENABLE_DRC\n ENABLE_CORE_X96_XLL_COMBO\n DRC_PROFILE = "
        "DRC_PROFILE_SPEECH\n"
        " ENABLE_0DB_DMIX_SCALE\n DISABLE_BCCORE\n LOWBITRATE_CORE\nEND LOSSY\n",
        "BEGIN LOSSLESS\n EMBED_STEREO\n SCALEABLE_LSB\n TIMESTAMP\n NAV_TABLE_FRAME_INTERVAL = 3\n"
        " NAV_TABLE_TIME_INTERVAL = 2\n SPEAKER_CONFIG = CD\nEND LOSSLESS\n",
        "BEGIN LBR\n BITRATE = 3\n SECONDARY_AUDIO\n LBR_EMBED_STEREO\n ENABLE_DRC\n BAND_LIMIT_RATIO = 7.0\n"
        "END LBR\n",
        "BEGIN MIXCONFIG\n POSTMIXGAINADJ = -3.0\n CD\nEND MIXCONFIG\n",
        "BEGIN REMAPSPEAKER\n BD\nEND REMAPSPEAKER\n",
        "BEGIN ASSET\nEND ASSET\n"};
    // Stands at the head of every generated file, ahead of the block under test, so it stays the
    // first channel set. Its single channel is the count of 1 checked at the end.
    const std::string set =
        "BEGIN CHSETOBJ core\n BITWIDTH = 24\n SAMPLERATE = 48000\n CHANNEL L KTL_CHCFG_LEFT\n"
        "END CHSETOBJ\n";
    // Fills the four places around the media type line: before the package, inside it before the
    // line, inside it after the line, and behind the package. Each row uses one place and leaves
    // the other three empty.
    auto config = [&](const std::string& before, const std::string& inPackageBefore,
                      const std::string& inPackageAfter, const std::string& after) {
        return set + before + "BEGIN PACKAGE\n core\n" + inPackageBefore + " MEDIA_TYPE = BD\n" +
               inPackageAfter + "END PACKAGE\n" + after;
    };
    struct Row {
        std::string name, text;
    };
    // The 19 package keys and 7 blocks are each tried on both sides of the media type, which makes
    // 38 + 14 = 52 files.
    std::vector<Row> rows;
    for (const std::string& k : packageKeys) {
        rows.push_back({k + " before", config("", " " + k + "\n", "", "")});
        rows.push_back({k + " after", config("", "", " " + k + "\n", "")});
    }
    for (const std::string& b : blocks) {
        // The block's first line, such as BEGIN LOSSY, serves as the row name.
        rows.push_back({b.substr(0, b.find('\n')) + " before", config(b, "", "", "")});
        rows.push_back({b.substr(0, b.find('\n')) + " after", config("", "", "", b)});
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string path = configs().write("around" + std::to_string(i) + ".cfg", rows[i].text);
        CmdParser p("\"/in/a.wav\" -s25 -f\"" + path + "\"");
        EXPECT_EQ(p.parseResult, 0) << rows[i].name;
        EXPECT_EQ(p.mediaType, "BD") << rows[i].name;
        EXPECT_EQ(p.chSet0SampleRate, 48000) << rows[i].name;
        EXPECT_EQ(p.chSet0Count, 1) << rows[i].name;
    }
}

TEST(CmdParser, OnlyRegularConfigurationFilesAreRead) {
    // A folder, a device and a pipe without a writer: refused at once, never waited on.
    const std::string fifo = configs().dir + "/pipe.cfg";
    // Opening a pipe for reading normally blocks until a writer appears, so a parser that opened
    // this one would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {configs().dir, std::string("/dev/zero"), fifo}) {
        CmdParser p("\"/in/a.wav\" -s25 -f\"" + path + "\"");
        EXPECT_EQ(p.parseResult, 43) << path;
    }
    // The pipe was not made through write(), so the shared folder does not know it; left behind,
    // it would keep the final rmdir from succeeding.
    unlink(fifo.c_str());
}

TEST(CmdParser, ChannelTagsOfEverySetAndFirstSetValuesOnly) {
    CmdParser p(withConfig("\"/in/a.wav\" -f\"@CFG@\" -s25"));
    ASSERT_EQ(p.parseResult, 0);
    // Tags run through both sets in file order, each made of the set name, a dot and the channel's
    // name, while the count, width and rate below describe core alone.
    EXPECT_EQ(p.chTags, (std::vector<std::string>{"core.L", "core.R", "core.C", "ext.Ls", "ext.Rs"}));
    EXPECT_EQ(p.chSet0Count, 3);
    EXPECT_EQ(p.chSet0BitWidth, 24);
    EXPECT_EQ(p.chSet0SampleRate, 48000);
    EXPECT_EQ(p.getChLabel(0), "core.L");
    EXPECT_EQ(p.getChLabel(4), "ext.Rs");
    // An index past the last tag or below zero gives an empty label, so callers need no range
    // check of their own.
    EXPECT_EQ(p.getChLabel(5), "");
    EXPECT_EQ(p.getChLabel(-1), "");
}

TEST(CmdParser, LongLinesAreReadWhole) {
    // A 300-character comment line is one comment: the key at its end is not read.
    std::string longComment = ";" + std::string(254, 'x') + "  MEDIA_TYPE = CD\n";
    // The ';' and the 254 letters make 255 characters, exactly what one fgets call with a 256-byte
    // buffer returns. A reader working in such pieces would take the rest as a new line and find
    // the key. The sample rate is valid, so the missing media type is what gives 45.
    std::string text = "BEGIN CHSETOBJ core\n SAMPLERATE = 48000\nEND CHSETOBJ\nBEGIN PACKAGE\n" +
                       longComment + "END PACKAGE\n";
    CmdParser p("\"/in/a.wav\" -s25 -f\"" + configs().write("long.cfg", text) + "\"");
    EXPECT_EQ(p.parseResult, 45);

    // The key after 300 blanks is read.
    std::string longLine = std::string(300, ' ') + "MEDIA_TYPE = CD\n";
    std::string path2 =
        configs().write("long2.cfg", "BEGIN CHSETOBJ core\n SAMPLERATE = 48000\nEND CHSETOBJ\n"
                                     "BEGIN PACKAGE\n" +
                                         longLine + "END PACKAGE\n");
    // The opposite case: the blanks are longer than such a piece, yet the key behind them still
    // belongs to the package and counts.
    CmdParser q("\"/in/a.wav\" -s25 -f\"" + path2 + "\"");
    EXPECT_EQ(q.parseResult, 0);
    EXPECT_EQ(q.mediaType, "CD");
}

// The calls build on each other: the end is counted from the start set before it, and every
// timecode follows from the current sample rate.
TEST(CmdParser, SampleSetters) {
    CmdParser p(withConfig("\"/in/a.wav\" -f\"@CFG@\" -s25 -t01:00:00:00"));
    ASSERT_EQ(p.parseResult, 0);
    // The file-information service replaces the clock by the input's rate.
    EXPECT_EQ(p.setCoreChSampleRate(96000), 0);
    // The timecode given with -t is kept and its position worked out again: one hour is now 3600 x
    // 96000 samples instead of 3600 x 48000.
    EXPECT_EQ(p.posFileStart.samples, 3600ull * 96000);
    EXPECT_EQ(p.tcCalc->GetTimecodeClock(), 96000u);

    // BWF start: sample 3840 + 1 lies in frame 1 at 25 fps and 96 kHz; the position snaps to it.
    EXPECT_EQ(p.setSampleStartBWF(3840 + 100), 0);
    EXPECT_EQ(p.tcFileStart, "00:00:00:01");
    EXPECT_EQ(p.posFileStart.samples, 3840u);

    EXPECT_EQ(p.setSampleEnd(96000 * 10 - 1), 0);
    // The end is given relative to the file start, so 3840 + 959999 = 963839. The timecode is
    // taken from the sample after it: 963840 / 3840 = 251 frames, which at 25 fps is 10 s and 1
    // frame.
    EXPECT_EQ(p.posFileEnd.samples, 3840u + 96000 * 10 - 1);
    EXPECT_EQ(p.tcFileEnd, "00:00:10:01");

    EXPECT_EQ(p.setSampleStart(3840 + 100), 0);
    EXPECT_EQ(p.tcFileStart, "00:00:00:01");
    // Unlike the BWF setter, this one keeps the exact sample 3940, although the timecode names the
    // frame that begins at 3840.
    EXPECT_EQ(p.posFileStart.samples, 3940u);
    EXPECT_EQ(p.posFileStart.remainder, 0u);

    // Without a configuration (42, as the file-information service accepts) there is no
    // calculator until the input's sample rate is set.
    CmdParser q("\"/in/a.wav\" -s25");
    EXPECT_EQ(q.parseResult, 42);
    // 47 reports the missing calculator. Setting the sample rate creates it, after which the same
    // call works.
    EXPECT_EQ(q.setSampleStartBWF(5), 47); // no calculator yet
    EXPECT_EQ(q.setCoreChSampleRate(48000), 0);
    // At 48000 Hz a frame is 1920 samples; 1919 + 1 just reaches frame 1, so the added sample
    // decides the result here.
    EXPECT_EQ(q.setSampleStartBWF(1919), 0);
    EXPECT_EQ(q.tcFileStart, "00:00:00:01");
}

} // namespace
