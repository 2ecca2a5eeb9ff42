/*
 * Parses the decoder's command line into a configuration object and prints the usage text.
 * KTLDecCmdLineInit prints the banner, checks the argument count and hands each option in turn to
 * KTLDecParseCmdLine, which chooses the single-dash or double-dash parser by the second character.
 * The parsers write straight into the configuration, so later options override earlier ones and a
 * failure leaves the earlier ones applied. An unknown option is reported by a false result,
 * whereas a known option with a bad value prints a message and leaves through Fail.
 */
#include "decoder/frontend/DecCmdLine.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decoder/engine/DecConfig.h"
#include "decoder/engine/DecReport.h"

namespace {

constexpr const char* kConfigError = "DecoderConfigError";
// Counts the program name and the stream file too, which leaves room for five options.
constexpr int kMaxArguments = 7;

// Being noreturn, it lets the parsers use a value after its range check without an else branch.
[[noreturn]] void Fail() {
    decreport::Fail(kConfigError);
}

// The decimal digit at position pos of arg; -1 when arg ends before it or it is no digit.
int DigitAt(const char* arg, size_t pos) {
    // The length is checked first because callers pass fixed offsets that may lie beyond the end
    // of a short option. The unsigned char step below matters because isdigit is undefined for
    // negative char values.
    if (std::strlen(arg) <= pos) return -1;
    const unsigned char c = static_cast<unsigned char>(arg[pos]);
    return std::isdigit(c) ? c - '0' : -1;
}

// Up to maxDigits leading decimal digits of s as a number (0 for none).
long LeadingNumber(const char* s, size_t maxDigits) {
    long v = 0;
    // The terminating zero is no digit, so the loop cannot run past the string. The callers'
    // limits of 2, 5 and 9 digits keep v within even a 32-bit long, as 999999999 still fits.
    for (size_t i = 0; i < maxDigits && std::isdigit(static_cast<unsigned char>(s[i])); ++i)
        v = v * 10 + (s[i] - '0');
    return v;
}

bool HasPrefix(const char* arg, const char* option) {
    return std::strncmp(arg, option, std::strlen(option)) == 0;
}

// Looks at one letter, in either case, and takes whatever follows as its value, so -B16 equals
// -b16 and extra text after -i or -r is ignored.
bool ParseSingleDash(const char* arg, CKTLDecConfig* c) {
    // For a lone "-" this points just past the terminator; that is harmless because arg[1] is then
    // zero, which takes the default branch without reading value.
    const char* value = arg + 2;
    switch (std::tolower(static_cast<unsigned char>(arg[1]))) {
    case 'b': {
        // atoi yields 0 when no number follows, so a plain -b fails the check below and is
        // reported as depth 0.
        const int depth = std::atoi(value);
        if (depth != 16 && depth != 24) {
            decreport::Say("\n\tInvalid bitdepth %d specified. Use either -b16 or -b24.\n", depth);
            Fail();
        }
        c->nOutBitDepth = depth;
        return true;
    }
    case 'i':
        c->bUpSample = true;
        return true;
    case 'l': {
        // Any nonzero number turns the mix on, and a plain -l counts as 0, which turns it off.
        const bool mix = std::atof(value) != 0.0;
        // A gain of 3.16 is about 10 dB. The attenuation goes from 3 to 6 dB along with it,
        // roughly a factor of 0.5, which leaves headroom for the added LFE signal.
        c->rLFEMixGain = mix ? 3.16f : 0.0f;
        c->rDwnMixAttendB = mix ? 6.0f : 3.0f;
        return true;
    }
    case 'm':
        // Only 1 has an effect: -m0 does not switch mono output back off after an earlier -m1.
        if (std::atoi(value) == 1) c->bMonoOutput = true;
        return true;
    case 'o':
        c->strOutFileName = value;
        return true;
    case 'r':
        c->bProgressReport = false;
        return true;
    default:
        return false;
    }
}

// Special decode modes each exact double-dash option sets, with the ones it clears.
struct ModeOption {
    const char* name;
    unsigned on;
    unsigned off;
};

// Two families exclude each other: bits 2, 4, 64 and 128 choose what is decoded, and bits 8, 16
// and 32 choose a debug output. Each row must clear the other members of its family, so a new
// member has to be added to the off masks of its siblings as well.
constexpr ModeOption kModeOptions[] = {
    {"--DecodeOnly96KFrom192", 1, 0},
    {"--DecodeOnlyCore", 2, 4 | 64 | 128},
    {"--DecodeOnlyCoreSubStream", 4, 2 | 64 | 128},
    {"--DecodeOnlyAnyCore", 64, 2 | 4 | 128},
    {"--DecodeOnlyAnyCoreSubStream", 128, 2 | 4 | 64},
    {"--DebugOutResidual", 8, 16 | 32},
    {"--DebugOutLossy", 16, 8 | 32},
    {"--DebugOutLossLess", 32, 8 | 16},
    {"--Dec512SubFrame", 256, 0},
    {"--AnalogComp", 1024, 0},
    {"--BCastDecode", 8192, 0},
    {"--DecMixAsset512Frame", 0x4000, 0},
};

// Because the siblings are cleared, the last option of a family wins: --DecodeOnlyAnyCore followed
// by --DecodeOnlyCore sets 2 and then clears 4, 64 and 128. The off mask is walked bit by bit so
// that each call passes a single mode, and the loop limit must cover the highest bit used in the
// table.
bool ApplyMode(const ModeOption& m, CKTLDecConfig* c) {
    c->SetSpecialDecodeMode(m.on, true);
    for (unsigned bit = 1; bit <= 0x4000; bit <<= 1)
        if (m.off & bit) c->SetSpecialDecodeMode(bit, false);
    return true;
}

bool ParseAudioPresentIndex(const char* arg, CKTLDecConfig* c) {
    // The option name is 19 characters long, so the ExtSSID digit sits at index 19. A missing
    // digit gives -1 and is refused along with values above 3.
    const int extSS = DigitAt(arg, 19);
    if (extSS < 0 || extSS > 3) {
        decreport::Say("\n\tInvalid ExtSSID index designated =%d.\n", extSS);
        Fail();
    }
    // Stored before the presentation index is checked, so a bad second digit leaves the
    // configuration half changed.
    c->nExtSSIndex = extSS;
    // The slash is optional: --AudioPresentIndex1/2 and --AudioPresentIndex12 both select ExtSSID
    // 1 and presentation 2. The length test guards the read of arg[20].
    const int pres = DigitAt(arg, std::strlen(arg) > 20 && arg[20] == '/' ? 21 : 20);
    if (pres < 0 || pres > 7) {
        decreport::Say("\n\tInvalid audio presentation index designated =%d.\n", pres);
        Fail();
    }
    c->nAudioPresentIndex = pres;
    return true;
}

bool ParseReplaceSet(const char* arg, CKTLDecConfig* c) {
    const int group = DigitAt(arg, 12);
    if (group < 1 || group > 3) {
        decreport::Say("\n\tInvalid replacement group index designated =%d.\n", group);
        Fail();
    }
    const size_t at = std::strlen(arg) > 13 && arg[13] == '/' ? 14 : 13;
    // DigitAt tells a missing number from a real 0, which LeadingNumber alone would not. At most
    // two digits are read: --ReplaceSet2/13 gives group 2 and index 13, and a third digit would be
    // ignored.
    const int index = DigitAt(arg, at) < 0 ? -1 : int(LeadingNumber(arg + at, 2));
    if (index < 0 || index > 15) {
        decreport::Say("\n\tInvalid active replacement chset index designated =%d.\n", index);
        Fail();
    }
    c->SetDesiredActiveReplacementChSetIndex(unsigned(group), index);
    return true;
}

bool ParseDoubleDash(const char* arg, CKTLDecConfig* c) {
    // Mode names are compared whole and before the prefix tests, since --DecodeOnlyCore is also
    // the beginning of --DecodeOnlyCoreSubStream.
    for (const ModeOption& m : kModeOptions)
        if (std::strcmp(arg, m.name) == 0) return ApplyMode(m, c);
    if (HasPrefix(arg, "--AudioPresentIndex")) return ParseAudioPresentIndex(arg, c);
    if (HasPrefix(arg, "--MixOutIndex")) {
        // Nine digits at most always fit an int. With no digits the index becomes 0, and no range
        // is enforced.
        c->nMixOutIndex = int(LeadingNumber(arg + 13, 9));
        return true;
    }
    if (std::strcmp(arg, "--MultipleAssetDecode") == 0) {
        c->bMultipleAssetDecode = true;
        return true;
    }
    if (HasPrefix(arg, "--ReplaceSet")) return ParseReplaceSet(arg, c);
    if (HasPrefix(arg, "--SndFldSpkOutIndex")) {
        const int index = DigitAt(arg, 19);
        if (index < 0 || index > 3) {
            decreport::Say("\n\tInvalid sound field speaker out config index designated =%d.\n", index);
            Fail();
        }
        c->nSndFldSpkrOutIndex = index;
        return true;
    }
    if (HasPrefix(arg, "--UpSampleRate")) {
        // Reads at most five digits, so the check below refuses 96001 to 99999. With no digits the
        // rate passed on is 0.
        const long rate = LeadingNumber(arg + 14, 5);
        if (rate > 96000) {
            decreport::Say("\n\tInvalid upsample rate designated = %ld (max=96000).\n", rate);
            Fail();
        }
        c->SetUpSampleRate(int(rate));
        return true;
    }
    if (std::strcmp(arg, "--ForceFixedPointSynthesis") == 0) {
        c->bForceFixedPointSynthesis = true;
        return true;
    }
    if (HasPrefix(arg, "--SpkrOut")) {
        const char* value = arg + 9;
        // Accepts both --SpkrOut6 and --SpkrOut=6; with no number the mask is 0, listed in the
        // usage text as the encoded native layout.
        if (*value == '=') ++value;
        const unsigned long mask = std::strtoul(value, nullptr, 10);
        // The size test comes first because unsigned long may be 64 bits wide, and the cast would
        // otherwise cut a huge number down to a mask that could look valid. SetSpkrOut has the
        // final say on the layout.
        if (mask > 0xFFFFFFFFul || !c->SetSpkrOut(unsigned(mask))) {
            decreport::Say("SpkrOut=%lu configuration is not supported by decoder\n", mask);
            Fail();
        }
        return true;
    }
    if (std::strcmp(arg, "--NoDecDefaultSpkrRemap") == 0) {
        c->nDefaultSpkrRemap = 0;
        return true;
    }
    return false;
}

// What the options the lines above leave out do, as this decoder builds them.
constexpr const char* kFurtherOptionLines[] = {
    "\n\t-oNAME keeps NAME as the output name for the front end; the decoder opens no file by it.",
    "\n\t--DecodeOnlyAnyCore instructs the decoder to decode only the core, wherever it is carried.",
    "\n\t--DecodeOnlyAnyCoreSubStream instructs the decoder to decode only the substream carrying the core.",
    "\n\t--DebugOutResidual, --DebugOutLossy and --DebugOutLossLess output the lossless residual, the lossy",
    "\t	part or the lossless decode; the residual and the lossy part add up to the lossless decode.",
    "\n\t--Dec512SubFrame hands out each decoded frame 512 samples per call (not when verifying).",
    "\n\t--DecMixAsset512Frame hands out mixed assets one primary frame's worth per call.",
    "\n\t--ForceFixedPointSynthesis synthesises the core with the fixed-point filter bank.",
    "\n\t--BCastDecode reads the broadcast metadata of the core's Rev2 AUX chunk; the audio is unchanged.",
    "\n\t--MixOutIndexN is kept and changes nothing: assets are mixed by the mix-out configuration",
    "\t	that matches the primary asset's layout.",
};

// The text is passed as an argument and not as the format, so a percent sign in a usage line would
// print literally.
void Line(decreport::Sink& out, const char* s) {
    decreport::Print(out, "%s\n", s);
}

} // namespace

bool KTLDecParseCmdLine(const char* arg, CKTLDecConfig* config) {
    // A null argument and one without a leading dash are not options; the file name itself never
    // comes here from KTLDecCmdLineInit.
    if (arg == nullptr || arg[0] != '-') return false;
    if (arg[1] == '-') return ParseDoubleDash(arg, config);
    return ParseSingleDash(arg, config);
}

void KTLDecCmdLineInit(int argc, char** argv, CKTLDecConfig* config) {
    decreport::Say("\n****** KTLHD Decoder Library Version %s.%s %s %s ******\n", "325", "49", __DATE__,
                   __TIME__);
    // Without a stream file the usage is printed and the process ends here with status 0; too many
    // arguments print the same text but go through Fail.
    if (argc < 2) {
        KTLDecDisplayCmdLine(true, decreport::Current());
        std::exit(0);
    }
    if (argc > kMaxArguments) {
        KTLDecDisplayCmdLine(true, decreport::Current());
        Fail();
    }
    // Starts at 2 because argv[0] is the program and argv[1] the stream file.
    for (int i = 2; i < argc; ++i) {
        if (!KTLDecParseCmdLine(argv[i], config)) {
            decreport::Say("%s is not decoder option\n", argv[i]);
            Fail();
        }
    }
}

void KTLDecDisplayCmdLine(bool withHeader, decreport::Sink& out) {
    if (withHeader) {
        decreport::Print(out, "Usage: KTLExecFileName Encoded_Stream_File_Name [-b] [-r] ");
        decreport::Print(out, "[-i] ");
        Line(out, "[--SpkrOut] [-l] [-m]");
        Line(out, "\t[--AudioPresentIndex] [--NoDecDefaultSpkrRemap]");
        Line(out, "\t[--DecodeOnly96KFrom192] [--DecodeOnlyCore] [-DecodeOnlyCoreSubStream]");
        Line(out, "where:");
    }
    Line(out, "\t-bn indicates the n-bit depth for the output PCM samples (default=24)");
    Line(out, "\t\tOnly -b16 or -b24 supported.");
    Line(out, "\t-r disables the screen progress report");
    Line(out, "\t-i invokes the 2x interpolation for the streams without the X96k extension");
    Line(out, "\tCompose speaker output activity mask using following mask values:");
    // The position in this list is the bit number, so the order must not change: entry 0 (C)
    // prints as 1, entry 3 (LFE 1) as 8 and entry 18 (LtRt) as 262144.
    static const char* const kGroups[] = {
        "C",    "L,R",    "Ls,Rs", "LFE 1",  "Cs",  "Lh,Rh",  "Lsr,Rsr", "Ch",     "Oh",   "LcRc",
        "LwRw", "LssRss", "LFE 2", "LhsRhs", "Chr", "LhrRhr", "Clf",     "LlfRlf", "LtRt",
    };
    for (unsigned i = 0; i < sizeof(kGroups) / sizeof(kGroups[0]); ++i)
        decreport::Print(out, "\t\tSpeaker output activity in %s=%d\n", kGroups[i], 1 << i);
    Line(out, "\t--SpkrOutN designates speaker output configuration");
    Line(out, "\t\tusing output ch speaker activity configuration mask.");
    Line(out, "\t\tSpeaker Out configuration instructs the decoder to perform");
    Line(out, "\t\tthe down-mix or speaker remapping (if available) to yield desired");
    Line(out, "\t\toutput speaker configuration.");
    Line(out, "\t\tDesignate one of the following speaker out configurations:");
    Line(out, "\t\t--SpkrOut0\t\t- Use Encoded Native (default)");
    struct Layout {
        int mask;
        const char* text;
    };
    // Each mask is the sum of the group values printed above, for example 15 = 1 + 2 + 4 + 8 for
    // C, L R, Ls Rs and LFE1. The entry 0x40000 starts with one tab instead of two because its
    // six-digit number already reaches the next tab stop, which keeps the column aligned.
    static const Layout kLayouts[] = {
        {1, "\t\t- C "},
        {9, "\t\t- C LFE1"},
        {2, "\t\t- L R "},
        {10, "\t\t- L R LFE1"},
        {0x40000, "\t- Lt Rt (downmix)"},
        {3, "\t\t- C L R "},
        {11, "\t\t- C L R LFE1"},
        {18, "\t\t- L R Cs"},
        {26, "\t\t- L R Cs LFE1"},
        {19, "\t\t- C L R Cs"},
        {27, "\t\t- C L R Cs LFE1"},
        {6, "\t\t- L R Ls Rs"},
        {14, "\t\t- L R Ls Rs LFE1"},
        {15, "\t\t- C L R Ls Rs LFE1"},
        {8207, "\t\t- C L R Ls Rs LFE1 Lhs Rhs"},
        {2123, "\t\t- C L R LFE1 Lsr Rsr Lss Rss"},
        {47, "\t\t- C L R Ls Rs LFE1 Lh Rh"},
        {79, "\t\t- C L R Ls Rs LFE1 Lsr Rsr"},
        {159, "\t\t- C L R Ls Rs LFE1 Cs Ch"},
        {287, "\t\t- C L R Ls Rs LFE1 Cs Oh"},
        {1039, "\t\t- C L R Ls Rs LFE1 Lw Rw"},
        {31, "\t\t- C L R Ls Rs LFE1 Cs"},
    };
    for (const Layout& l : kLayouts)
        decreport::Print(out, "\t\t--SpkrOut=%d%s\n", l.mask, l.text);
    Line(out, "\t-lx defines the mixing of the LFE data into the Front Channels of the Downmix");
    Line(out,
         "\t\twhere x is the flag 0 or 1 st. 0 -> LFE data is ignored; 1 -> LFE is mixed with 10dB boost.");
    Line(out, "\t\tIt has effect only in the cases where --SpkrOutN (<5.0) indicates no LFE output channel:");
    // The formulas below describe the 3.16 gain and the 6 dB attenuation that the -l case in
    // ParseSingleDash stores, so the two places should change together.
    decreport::Print(out, "\t\t- for the case --SpkrOut%d (C) -l0 the Co=Co\n", 1);
    decreport::Print(out, "\t\t- for the case --SpkrOut%d (C) -l1 the Co=0.5*(Co+3.16*LFE)\n", 1);
    decreport::Print(out,
                     "\t\t- for the case --SpkrOut%d (L R) -l1 the Lo=0.5(*Lo+0.7078*3.16*LFE) and "
                     "Ro=0.5*(Ro+0.7078*3.16*LFE)\n",
                     2);
    decreport::Print(out,
                     "\t\t- for the case --SpkrOut%d (C L R) -l1 the Lo=0.5*(Lo+0.7078*3.16*LFE), "
                     "Ro=0.5*(Ro+0.7078*3.16*LFE) and Co=0.5*Co\n",
                     3);
    decreport::Print(out,
                     "\t\t- for the case --SpkrOut%d (L R Ls Rs) -l1 the Lo=0.5*(Lo+0.7078*3.16*LFE), "
                     "Ro=0.5*(Ro+0.7078*3.16*LFE), Lso=0.5*Lso and Rso=0.5*Rso\n",
                     6);
    Line(out, "\t\t- for the case --SpkrOutN without LFE the default value of x=0 (ignore LFE) is assumed");
    Line(out, "\n\t-m instructs the decoder to generate stereo or mono output files.");
    Line(out, "\t\t-m0 (default), generate decoded stereo files.");
    Line(out, "\t\t-m1, generate decoded mono files.");
    Line(out, "\n\t--AudioPresentIndexM/N instructs the decoder to decode audio presentation index=N in "
              "ExtSSID=M.");
    Line(out, "\t\t(default=lowest ExtSSID and audio presentation index=0).");
    Line(out, "\n\t--NoDecDefaultSpkrRemap instructs the decoder to not use default speaker remapping.");
    Line(out, "\n\t\tFor Ambisonic streams, decode out 1st order W, X, Y and Z signals.");
    Line(out,
         "\n\t\tFor non-Ambisonic streams, skip speaker remapping post-processing unless remap coeffs are "
         "embedded.");
    Line(out, "\n\t--DecodeOnly96KFrom192 instructs the decoder to generate 96K from 192K lossless files.");
    Line(out, "\n\t--DecodeOnlyCore instructs the decoder to decore only core in core substream.");
    Line(out, "\n\t--DecodeOnlyCoreSubStream instructs the decoder to decore only core substream.");
    Line(out, "\n\t--MultipleAssetDecode instructs the decoder to decore only multiple assets.");
    Line(out, "\n\t--ReplaceSetN/M instructs the decoder to use M ch set for replace set group N.");
    Line(out,
         "\n\t--SndFldSpkOutIndexM instructs the decoder to use M sound field speaker out configuration.");
    Line(out, "\n\t\tWhen --SpkrOutN is designated, then --SndFldSpkOutIndexM is ignored.");
    Line(out,
         "\n\t--UpSampleRatennnnn instructs the decoder to use nnnnn as the upsample target rate for sub "
         "audio.");
    Line(out, "\t\t- (where nnnnn is expressed in Hz)");
    Line(out,
         "\n\t--AnalogComp instructs the decoder to use analog compensation when performing < 5.1 downmix.");
    // These lines come last and are printed with or without the synopsis.
    for (const char* line : kFurtherOptionLines)
        Line(out, line);
}
