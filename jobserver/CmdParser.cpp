#include "jobserver/internal/CmdParser.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "encoder/KTLEnc.h"
#include "jobserver/JobReport.h"

namespace {

const char* const ZERO_TIMECODE = "00:00:00:00";
const char* const DEFAULT_OUTPUT_BASE = "KTLEnc";

// Timecode rate names of -s and their rate codes.
struct RateName {
    const char* name;
    int code;
    bool drop;
};
const RateName kRateNames[] = {
    {"23.976", 1, false},    {"24", 2, false}, {"25", 3, false},     {"29.97", 5, false},
    {"29.97_Drop", 4, true}, {"30", 7, false}, {"30_Drop", 6, true},
};

// The value of a parameter that may be quoted: the text between the quote after the letter and
// the closing quote at the end, or else everything after the letter.
std::string quotedValue(const std::string& arg) {
    if (!arg.empty() && arg[0] == '"') {
        if (arg.size() >= 2 && arg.back() == '"') return arg.substr(1, arg.size() - 2);
        return arg.substr(1);
    }
    return arg;
}

bool acceptedMediaType(const std::string& t) {
    return t == "BD" || t == "DVDVideo" || t == "CD" || t == "KTLHD_INTERNAL_TEST";
}

// Whether a line names the key, in any letter case.
bool namesKey(std::string line, const char* key) {
    for (char& ch : line)
        ch = char(toupper(static_cast<unsigned char>(ch)));
    return line.find(key) != std::string::npos;
}

// The text of a faulty configuration line as a refusal quotes it: without its surrounding blanks
// and line end, cut to 60 characters (with "..." when cut), so that it fits the job's event.
std::string faultLineText(const std::string& line) {
    const char* blanks = " \t\r\n";
    const size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos) return "(an empty line)";
    std::string text = line.substr(first, line.find_last_not_of(blanks) - first + 1);
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text;
}

// Letter and slot number of a -A or -P parameter; false when there is no letter or the number
// is negative.
bool slotArg(const std::string& arg, char& letter, int& slot) {
    if (arg.empty()) return false;
    letter = arg[0];
    slot = atoi(arg.c_str() + 1);
    return slot >= 0;
}

// A decimal number as atof reads it, in single precision. Infinities and NaN ("inf", "nan",
// or a value beyond the float range) are refused: they would make the attenuation and fade
// lengths meaningless.
bool finiteNumber(const std::string& arg, float& out) {
    out = float(atof(arg.c_str()));
    return std::isfinite(out);
}

} // namespace

CmdParser::CmdParser(std::string command) {
    initDataMembers();
    int rc = parseInputFiles(command);
    if (rc == 0) rc = parseParameters();
    if (rc == 0) rc = processParameters();
    if (rc == 0) rc = processConfigFile();
    if (rc == 0) rc = processTimecodes();
    parseResult = rc;
}

CmdParser::~CmdParser() = default;

void CmdParser::initDataMembers() {
    inputFiles.clear();
    chTags.clear();
    packageList.clear();
    params.clear();
    inputDir.clear();
    outputDir.clear();
    paramText.clear();
    mediaType.clear();
    configFile.clear();
    configFault.clear();
    outputBase = DEFAULT_OUTPUT_BASE;
    aafFile.clear();
    pbrFile.clear();
    branchPtFile.clear();
    branchPtEnable = 0;
    tcCalc.reset();
    smpteRate = 0;
    smpteRateText.clear();
    tcFileStart = tcFileEnd = tcEncStart = tcEncEnd = ZERO_TIMECODE;
    posFileStart = posFileEnd = posEncStart = posEncEnd = Position{};
    sampleStartOffset = 0;
    sampleEndOffset = 0;
    chLayout = 0;
    roundLastBlock = 1;
    useBwfStart = 0;
    rawStreamOut = 0;
    logEnable = 1;
    chSet0Count = 0;
    chSet0BitWidth = 0;
    chSet0SampleRate = 0;
    aafAttenuation = -1.0f;
    aafFadeDown = 0.0f;
    aafFadeUp = 0.0f;
    parseResult = 0;
    aafModeFlags = 0;
    for (int& s : aafPrmSlots)
        s = -1;
    for (int& s : aafMixSlots)
        s = -1;
}

std::string CmdParser::dirPart(const std::string& path) {
    size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

// Input files, then the parameter text after them.
int CmdParser::parseInputFiles(const std::string& command) {
    int rc = 0;
    size_t pos = 0;
    size_t lastClose = std::string::npos;
    for (;;) {
        size_t open = command.find('"', pos);
        if (open == std::string::npos) break;
        // A quote two places after a '-' belongs to a parameter (-f"..."): the inputs end.
        if (open >= 2 && command[open - 2] == '-') break;
        size_t close = command.find('"', open + 1);
        if (close == std::string::npos) {
            rc = CMDPARSE_INPUT_UNCLOSED_QUOTE;
            break;
        }
        inputFiles.push_back(command.substr(open + 1, close - open - 1));
        lastClose = close;
        pos = close + 1;
    }
    // An unclosed quote is reported as such, so that the message names the real fault.
    if (rc != 0) return rc;
    if (inputFiles.empty()) return CMDPARSE_NO_INPUT_FILES;
    inputDir = dirPart(inputFiles.front());

    // One separating character after the last closing quote is skipped.
    size_t start = lastClose + 2;
    if (start < command.size()) paramText = command.substr(start);
    return 0;
}

int CmdParser::parseParameters() {
    const std::string& text = paramText;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t dash = text.find('-', pos);
        if (dash == std::string::npos) break;
        if (dash + 2 < text.size() && text[dash + 2] == '"') {
            // Letter, quote, value, quote: the value may hold '-' and blanks.
            size_t close = text.find('"', dash + 3);
            if (close == std::string::npos) return CMDPARSE_PARAM_UNCLOSED_QUOTE;
            params.push_back(text.substr(dash + 1, close - dash));
            pos = close + 1;
        } else {
            size_t next = text.find('-', dash + 1);
            size_t end = next == std::string::npos ? text.size() : next;
            std::string p = text.substr(dash + 1, end - dash - 1);
            size_t last = p.find_last_not_of(' ');
            p.erase(last == std::string::npos ? 0 : last + 1);
            params.push_back(p);
            pos = end;
        }
    }
    return 0;
}

int CmdParser::processParameters() {
    for (const std::string& p : params) {
        if (p.empty()) continue;
        const std::string arg = p.substr(1);
        switch (p[0]) {
        case 'A':
            flag_A_process(arg);
            break;
        case 'L':
            flag_L_process(arg);
            break;
        case 'P':
            flag_P_process(arg);
            break;
        case 'a':
            flag_a_process(arg);
            break;
        case 'b':
            flag_b_process(arg);
            break;
        case 'd':
            flag_d_process(arg);
            break;
        case 'f':
            flag_f_process(arg);
            break;
        case 'g':
            flag_g_process(arg);
            break;
        case 'j':
            flag_j_process(arg);
            break;
        case 'k':
            flag_k_process(arg);
            break;
        case 'l':
            flag_l_process(arg);
            break;
        case 'o':
            flag_o_process(arg);
            break;
        case 'p':
            flag_p_process(arg);
            break;
        case 'r':
            flag_r_process(arg);
            break;
        case 's':
            flag_s_process(arg);
            break;
        case 't':
            flag_t_process(arg);
            break;
        case 'u':
            flag_u_process(arg);
            break;
        case 'v':
            flag_v_process(arg);
            break;
        case 'w':
            flag_w_process(arg);
            break;
        case 'y':
            flag_y_process(arg);
            break;
        default:
            break;
        }
    }
    return 0;
}

int CmdParser::flag_A_process(const std::string& arg) {
    char letter = 0;
    int slot = 0;
    if (!slotArg(arg, letter, slot)) return 1;
    const char* letters = "LRCPQB";
    const char* at = letter ? strchr(letters, letter) : nullptr;
    if (letter == 'S') {
        aafPrmSlots[0] = slot;
        aafModeFlags |= AAF_MODE_SINGLE_PRIMARY;
    } else if (at != nullptr) {
        aafPrmSlots[at - letters] = slot;
        aafModeFlags |= AAF_MODE_PRIMARY_SLOTS;
    } else {
        return 1;
    }
    return 0;
}

int CmdParser::flag_L_process(const std::string& arg) {
    chLayout = atoi(arg.c_str());
    return 0;
}

int CmdParser::flag_P_process(const std::string& arg) {
    char letter = 0;
    int slot = 0;
    if (!slotArg(arg, letter, slot)) return 1;
    const char* letters = "LRCPQ";
    const char* at = letter ? strchr(letters, letter) : nullptr;
    if (at == nullptr) return 1;
    aafMixSlots[at - letters] = slot;
    aafModeFlags |= AAF_MODE_MIX_SLOTS;
    return 0;
}

int CmdParser::flag_a_process(const std::string& arg) {
    aafFile = quotedValue(arg);
    return 0;
}

int CmdParser::flag_b_process(const std::string& arg) {
    if (arg.empty()) return 1;
    if (arg[0] == '0')
        useBwfStart = 0;
    else if (arg[0] == '1')
        useBwfStart = 1;
    else
        return 1;
    return 0;
}

int CmdParser::flag_d_process(const std::string& arg) {
    if (arg.empty() || arg[0] != '1') return 1;
    rawStreamOut = 1;
    return 0;
}

int CmdParser::flag_f_process(const std::string& arg) {
    configFile = quotedValue(arg);
    return 0;
}

int CmdParser::flag_g_process(const std::string& arg) {
    if (arg.empty() || arg[0] != '0') return 1;
    logEnable = 0;
    return 0;
}

int CmdParser::flag_j_process(const std::string& arg) {
    aafModeFlags |= AAF_MODE_STATIC_ATTEN;
    if (arg == "INF") {
        aafAttenuation = 61.0f;
        return 0;
    }
    float v = 0.0f;
    if (!finiteNumber(arg, v) || v < 0.0f) return 1;
    aafAttenuation = v;
    return 0;
}

int CmdParser::flag_k_process(const std::string& arg) {
    float v = 0.0f;
    if (!finiteNumber(arg, v)) return 1;
    aafFadeDown = v;
    return 0;
}

int CmdParser::flag_l_process(const std::string& arg) {
    float v = 0.0f;
    if (!finiteNumber(arg, v)) return 1;
    aafFadeUp = v;
    return 0;
}

int CmdParser::flag_o_process(const std::string& arg) {
    outputBase = quotedValue(arg);
    outputDir = dirPart(outputBase);
    return 0;
}

int CmdParser::flag_p_process(const std::string& arg) {
    pbrFile = quotedValue(arg);
    return 0;
}

int CmdParser::flag_r_process(const std::string& arg) {
    roundLastBlock = (!arg.empty() && arg[0] == '1') ? 1 : 0;
    return 0;
}

int CmdParser::flag_s_process(const std::string& arg) {
    return setSmpteFrameRate(arg);
}

int CmdParser::flag_t_process(const std::string& arg) {
    tcFileStart = arg;
    return 0;
}

int CmdParser::flag_u_process(const std::string& arg) {
    tcFileEnd = arg;
    return 0;
}

int CmdParser::flag_v_process(const std::string& arg) {
    tcEncStart = arg;
    return 0;
}

int CmdParser::flag_w_process(const std::string& arg) {
    tcEncEnd = arg;
    return 0;
}

int CmdParser::flag_y_process(const std::string& arg) {
    branchPtEnable = 1;
    std::string v = quotedValue(arg);
    if (!v.empty()) branchPtFile = v;
    return 0;
}

int CmdParser::setSmpteFrameRate(std::string name) {
    smpteRateText = name;
    for (const RateName& r : kRateNames) {
        if (name != r.name) continue;
        smpteRate = r.code;
        if (r.drop) {
            // Timecodes given so far take the drop-frame separator; later ones keep theirs.
            for (std::string* tc : {&tcFileStart, &tcFileEnd, &tcEncStart, &tcEncEnd})
                if (tc->size() >= 9) (*tc)[8] = ';';
        }
        return 0;
    }
    return 1;
}

// Pre-reads the configuration through the encoder, which reads the file once with its own
// configuration scanner: channel sets with their channels, the first set's bit width, sample
// rate and channel count, the package list and the media type, exactly as the encode will see
// them. A file the scanner gives up on part-way is used as far as it was read: the encode
// itself reports that error with its line.
int CmdParser::processConfigFile() {
    if (configFile.empty()) return CMDPARSE_NO_CONFIG_FILE;
    KTLEncConfigFacts facts;
    if (KTLEnc_ReadConfigFacts(configFile, &facts) != 0) return CMDPARSE_CONFIG_NOT_READABLE;
    chTags = facts.chTags;
    chSet0Count = facts.chSet0Count;
    chSet0BitWidth = facts.chSet0BitWidth;
    chSet0SampleRate = facts.chSet0SampleRate;
    packageList = facts.packageList;
    // Only the four media types an encode command accepts are kept. Other keys, AUTOPILOT among
    // them, never stand in for it.
    if (acceptedMediaType(facts.mediaType)) mediaType = facts.mediaType;

    // A file the scanner gave up on before its sample rate or media type lacks them because
    // of that fault, not because it leaves them out: the refusal names the fault and its line.
    // When the faulty line is the missing key's own (a media type no encode takes, a key in
    // the wrong letter case), the key's own refusal says it better.
    const bool rateMissing = chSet0SampleRate <= 0, mediaMissing = mediaType.empty();
    if (facts.stoppedAtLine > 0 && (rateMissing || mediaMissing)) {
        const bool ownLine = rateMissing ? namesKey(facts.stoppedLine, "SAMPLERATE")
                                         : namesKey(facts.stoppedLine, "MEDIA_TYPE");
        if (!ownLine) {
            configFault =
                "line " + std::to_string(facts.stoppedAtLine) + ": " + faultLineText(facts.stoppedLine);
            JobReport().Say("Error: configuration file %s has a syntax error at %s\n", configFile.c_str(),
                            configFault.c_str());
            return CMDPARSE_CONFIG_SYNTAX;
        }
    }
    // A negative rate is no more a sample rate than 0 is.
    if (chSet0SampleRate <= 0) return CMDPARSE_NO_SAMPLE_RATE;
    if (mediaType.empty()) return CMDPARSE_MEDIA_TYPE_INVALID;
    return 0;
}

int CmdParser::processTimecodes() {
    if (smpteRate == 0) return CMDPARSE_NO_SMPTE_RATE;
    try {
        tcCalc.reset();
        tcCalc = std::make_unique<TCmath>();
        tcCalc->SetTimecodeRate(smpteRate);
        tcCalc->SetTimecodeClock(uint32_t(chSet0SampleRate));

        for (const std::string* tc : {&tcFileStart, &tcFileEnd, &tcEncStart, &tcEncEnd})
            if (tcCalc->CheckTimecode(*tc) != 0) return CMDPARSE_TIMECODE_INVALID;

        posFileStart = tcCalc->TimecodeToSamples(tcFileStart);
        posFileEnd = tcCalc->TimecodeToSamples(tcFileEnd);
        posEncStart = tcCalc->TimecodeToSamples(tcEncStart);
        posEncEnd = tcCalc->TimecodeToSamples(tcEncEnd);

        // Offsets only when the command gave a file end.
        if (posFileEnd.samples == 0) return 0;
        if (posEncStart.samples < posFileStart.samples) return CMDPARSE_ENC_START_INVALID;
        if (posEncStart.samples >= posEncEnd.samples) return CMDPARSE_ENC_START_INVALID;
        if (posEncEnd.samples > posFileEnd.samples) return CMDPARSE_ENC_END_INVALID;

        sampleStartOffset = posEncStart.samples - posFileStart.samples;
        sampleEndOffset = tcEncEnd == tcFileEnd ? 0 : posEncEnd.samples - posFileStart.samples;
        return 0;
    } catch (...) {
        return CMDPARSE_TIMECODE_FAILURE;
    }
}

int CmdParser::setCoreChSampleRate(int rate) {
    chSet0SampleRate = rate;
    return processTimecodes();
}

int CmdParser::setSampleStartBWF(unsigned long long n) {
    if (!tcCalc) return CMDPARSE_TIMECODE_FAILURE;
    tcFileStart = tcCalc->SamplesToTimecode(uint64_t(n) + 1, false, 0);
    posFileStart = tcCalc->TimecodeToSamples(tcFileStart);
    return 0;
}

int CmdParser::setSampleEnd(unsigned long long n) {
    if (!tcCalc) return CMDPARSE_TIMECODE_FAILURE;
    posFileEnd.samples = posFileStart.samples + n + 1;
    posFileEnd.remainder = 0;
    tcFileEnd = tcCalc->SamplesToTimecode(posFileEnd, false);
    posFileEnd.samples -= 1;
    return 0;
}

int CmdParser::setSampleStart(unsigned long long n) {
    if (!tcCalc) return CMDPARSE_TIMECODE_FAILURE;
    tcFileStart = tcCalc->SamplesToTimecode(uint64_t(n) + 1, false, 0);
    posFileStart.samples = n;
    posFileStart.remainder = 0;
    return 0;
}

std::string CmdParser::getChLabel(int i) const {
    if (i < 0 || size_t(i) >= chTags.size()) return std::string();
    return chTags[size_t(i)];
}
