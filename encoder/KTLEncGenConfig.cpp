/*
 * Turns a set of encoder settings into the text of a configuration file. The setters only store
 * values, a few of them refusing bad ones at once; GenerateConfigStream then fits the encode types
 * to the mode, checks the settings against each other and reports the first conflict through the
 * owner. After that the block writers each fill one shared string, which is appended in a fixed
 * order: matrices, channel sets, coding blocks, package. Matrices come first and later blocks
 * refer to them by name, so names and conditions must agree between writers. The caller's string
 * is replaced only when everything has succeeded.
 */
#include "encoder/internal/KTLEncGenConfig.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "encoder/internal/ConfigType.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Tables

struct GenChannel {
    // The name used in CHANNEL lines and in the INPUT line of the ES matrix; both must spell it
    // the same way.
    const char* label;
    const char* speaker; // KTL_CHCFG_ identifier
};

const GenChannel kCore5[] = {{"C", "KTL_CHCFG_CENTER"},
                             {"L", "KTL_CHCFG_LEFT"},
                             {"R", "KTL_CHCFG_RIGHT"},
                             {"Ls", "KTL_CHCFG_SRRD_LEFT"},
                             {"Rs", "KTL_CHCFG_SRRD_RIGHT"}};

// The channels of the core set and of the es set of a layout (1 to 16), LFE1 not included.
struct GenLayout {
    // Written as the "core" channel set, in this order.
    std::vector<GenChannel> core;
    // Filled for layouts 8 to 16 only; an empty list means that no second channel set is written.
    std::vector<GenChannel> es;
};

// The index is not checked, so callers must first rule out anything above 16. The reference points
// into a static table and stays valid.
const GenLayout& Layout(unsigned int layout) {
    static const std::vector<GenChannel> five(std::begin(kCore5), std::end(kCore5));
    // Entry 0 is a filler that lets the layout number serve as the index. Layout 12 has the usual
    // labels but maps Ls and Rs to the side speakers, so it cannot share the common five.
    static const GenLayout kLayouts[17] = {
        {},
        {{{"C", "KTL_CHCFG_CENTER"}}, {}},
        {{{"L", "KTL_CHCFG_LEFT"}, {"R", "KTL_CHCFG_RIGHT"}}, {}},
        {{{"L", "KTL_CHCFG_LT"}, {"R", "KTL_CHCFG_RT"}}, {}},
        {{{"L", "KTL_CHCFG_LEFT"},
          {"R", "KTL_CHCFG_RIGHT"},
          {"Ls", "KTL_CHCFG_SRRD_LEFT"},
          {"Rs", "KTL_CHCFG_SRRD_RIGHT"}},
         {}},
        {five, {}},
        {five, {}},
        {{{"C", "KTL_CHCFG_CENTER"},
          {"L", "KTL_CHCFG_LEFT"},
          {"R", "KTL_CHCFG_RIGHT"},
          {"Ls", "KTL_CHCFG_SRRD_LEFT"},
          {"Rs", "KTL_CHCFG_SRRD_RIGHT"},
          {"Cs", "KTL_CHCFG_SRRD_CENTER"}},
         {}},
        {{{"c", "KTL_CHCFG_CENTER"},
          {"l", "KTL_CHCFG_LEFT"},
          {"r", "KTL_CHCFG_RIGHT"},
          {"sl", "KTL_CHCFG_SRRD_LEFT"},
          {"sr", "KTL_CHCFG_SRRD_RIGHT"}},
         {{"es", "KTL_CHCFG_SRRD_CENTER"}}},
        {five, {{"Cs", "KTL_CHCFG_SRRD_CENTER"}}},
        {five, {{"Lsr", "KTL_CHCFG_REAR_SRRD_LEFT"}, {"Rsr", "KTL_CHCFG_REAR_SRRD_RIGHT"}}},
        {five, {{"Lhs", "KTL_CHCFG_HIGH_SIDE_LEFT"}, {"Rhs", "KTL_CHCFG_HIGH_SIDE_RIGHT"}}},
        {{{"C", "KTL_CHCFG_CENTER"},
          {"L", "KTL_CHCFG_LEFT"},
          {"R", "KTL_CHCFG_RIGHT"},
          {"Ls", "KTL_CHCFG_SIDE_SRRD_LEFT"},
          {"Rs", "KTL_CHCFG_SIDE_SRRD_RIGHT"}},
         {{"Lsr", "KTL_CHCFG_REAR_SRRD_LEFT"}, {"Rsr", "KTL_CHCFG_REAR_SRRD_RIGHT"}}},
        {five, {{"Lh", "KTL_CHCFG_HIGH_LEFT"}, {"Rh", "KTL_CHCFG_HIGH_RIGHT"}}},
        {five, {{"Cs", "KTL_CHCFG_SRRD_CENTER"}, {"Ch", "KTL_CHCFG_HIGH_CENTER"}}},
        {five, {{"Cs", "KTL_CHCFG_SRRD_CENTER"}, {"Oh", "KTL_CHCFG_TOP_CENTER_SRRD"}}},
        {five, {{"Lw", "KTL_CHCFG_LEFT_WIDE"}, {"Rw", "KTL_CHCFG_RIGHT_WIDE"}}},
    };
    return kLayouts[layout];
}

// Attenuations in dB, one row each for Lo and Ro, with columns C, L, R, Ls, Rs, LFE1. The 100
// entries lie above the 60 dB limit and are written as INF: Lo takes C at 6, L at 3 and Ls at 6,
// and nothing from R, Rs or LFE1.
const float kDefaultPrmStereoDwnMix[2][6] = {{6.0f, 3.0f, 100.0f, 6.0f, 100.0f, 100.0f},
                                             {6.0f, 100.0f, 3.0f, 100.0f, 6.0f, 100.0f}};

// Names of the timecode rate codes 1 to 7, the rates the configuration file admits.
// Code 0 (not indicated) stands for 30 frames per second.
const char* const kRateNames[8] = {"30", "23.976", "24", "25", "29.97 DROP", "29.97", "30 DROP", "30"};

constexpr uint32_t kMaxFileInteger = 2147483647; // integer settings of the file are signed 32-bit

// printf-style append.
void Append(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& text, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The return value is the full length wanted, which can exceed the buffer; the minimum keeps
    // the append inside it and leaves out the terminating zero. One call therefore adds at most
    // 511 characters, and a formatting error adds none.
    if (n > 0) text.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

// One matrix value: an attenuation in dB, INF from 60 dB on.
void AppendMatrixValue(std::string& text, float dB) {
    // The value carries its own leading tab, so callers add no separator. 59.5 gives 59.500000,
    // while 60 and 100 both give INF.
    if (dB >= 60.0f)
        text += "\tINF";
    else
        Append(text, "\t%f", static_cast<double>(dB));
}

// The configuration file's timecode form: hh:mm:ss:ff or hh:mm:ss;ff with the first digit of
// hours and frames 0 to 2 and of minutes and seconds 0 to 5.
bool IsFileTimecode(const std::string& t) {
    if (t.size() != 11) return false;
    // A digit in the form is the highest one allowed at that place, and d admits any digit. Only
    // the last separator, at index 8, may also be a semicolon, so 01:59:59;29 passes and
    // 01;59:59:29 does not.
    static const char kForm[] = "2d:5d:5d:2d";
    for (size_t i = 0; i < 11; ++i) {
        const char c = t[i];
        switch (kForm[i]) {
        case ':':
            if (c != ':' && !(i == 8 && c == ';')) return false;
            break;
        case 'd':
            if (c < '0' || c > '9') return false;
            break;
        default:
            if (c < '0' || c > kForm[i]) return false;
            break;
        }
    }
    return true;
}

bool AnyNaN(const float* values, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (std::isnan(values[i])) return true;
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Setters

KTLEncGenConfig::KTLEncGenConfig(Config_type& owner) : m_pOwner(&owner) {
    SetDefaultPrmStereoDownMix();
}

// Mode, layout, bit-rate and sample rate are stored unchecked, because which values are legal
// depends on their combination. PreVerifyConfig judges them together, so the client may set them
// in any order.
bool KTLEncGenConfig::SetEncodeMode(unsigned int mode) {
    m_nuEncodeMode = mode;
    return true;
}

bool KTLEncGenConfig::SetConfigChType(unsigned int layout) {
    m_nuChType = layout;
    return true;
}

bool KTLEncGenConfig::SetBitrate(unsigned int bitsPerSecond) {
    m_nuBitrate = bitsPerSecond;
    return true;
}

bool KTLEncGenConfig::SetSampleRate(unsigned int hz) {
    m_nuSampleRate = hz;
    return true;
}

bool KTLEncGenConfig::SetBitWidth(unsigned int bits) {
    // A refused value leaves the earlier setting in place.
    if (bits < 16 || bits > 24) return false;
    m_nuBitWidth = bits;
    return true;
}

bool KTLEncGenConfig::SetDialNorm(int dB) {
    if (dB < -31 || dB > -1) return false;
    m_nDialNorm = dB;
    return true;
}

bool KTLEncGenConfig::SetEnableDRC() {
    m_bDRC = true;
    return true;
}

bool KTLEncGenConfig::SetDRCProfile(unsigned int profile) {
    if (profile > 5) return false;
    m_nuDRCProfile = profile;
    // Choosing a profile implies DRC. Going back to profile 0 does not switch DRC off again.
    if (profile != 0) m_bDRC = true;
    return true;
}

bool KTLEncGenConfig::SetLossLessEncodeType() {
    m_nuEncodeTypes |= KTLGEN_TYPE_LOSSLESS;
    return true;
}

static bool IsGenEncodeType(unsigned int type) {
    return type == KTLGEN_TYPE_LOSSY || type == KTLGEN_TYPE_LBR || type == KTLGEN_TYPE_LOSSLESS;
}

// Types other than the three known ones are ignored but still reported as success; this includes
// several bits combined in one call. For the valid modes Init later sets the lossy and LBR bits
// itself, so only the lossless choice made here lasts.
bool KTLEncGenConfig::SetEncodeType(unsigned int type, bool on) {
    if (!IsGenEncodeType(type)) return true;
    if (on)
        m_nuEncodeTypes |= type;
    else
        m_nuEncodeTypes &= ~type;
    return true;
}

bool KTLEncGenConfig::GetEncodeType(unsigned int type) const {
    return IsGenEncodeType(type) && (m_nuEncodeTypes & type) != 0;
}

bool KTLEncGenConfig::SetEnableLFE1(bool on) {
    m_bLFE1 = on;
    return true;
}

bool KTLEncGenConfig::SetEnableAttenuateRearCh3dB(bool on) {
    m_bAttenuateRearCh = on;
    return true;
}

bool KTLEncGenConfig::SetEnableCoreX96XLLCombo(bool on) {
    m_bCoreX96XLLCombo = on;
    return true;
}

bool KTLEncGenConfig::SetEnableESPhaseShift(bool on) {
    m_bESPhaseShift = on;
    return true;
}

bool KTLEncGenConfig::SetEnableTestDownMixSaturation(bool on) {
    m_bTestDownMixSaturation = on;
    return true;
}

bool KTLEncGenConfig::SetBandLimitRatio(float ratio) {
    m_rBandLimitRatio = ratio;
    return true;
}

bool KTLEncGenConfig::SetHDTimeCodeRate(unsigned int code) {
    m_nuTCRate = code;
    return true;
}

bool KTLEncGenConfig::SetHDTimeCodeStart(std::string& start) {
    m_sTCStart = start;
    return true;
}

bool KTLEncGenConfig::SetHDTimeCodeRef(std::string& ref) {
    m_sTCRef = ref;
    return true;
}

bool KTLEncGenConfig::SetHDTimeCode(unsigned int code, std::string& start, std::string& ref) {
    m_nuTCRate = code;
    // An empty start is refused here, while SetHDTimeCodeStart accepts it; an empty start is what
    // keeps the timecode lines out of the file.
    if (start.empty()) return false;
    m_sTCStart = start;
    m_sTCRef = ref;
    return true;
}

bool KTLEncGenConfig::SetPrmStereoDwnMixCoeff(float coeffs[2][6]) {
    // All twelve values are tested before the first is stored, so a refused call leaves the old
    // matrix whole.
    if (AnyNaN(&coeffs[0][0], 12)) return false;
    for (int row = 0; row < 2; ++row)
        for (int i = 0; i < 6; ++i)
            m_rPrmStereoDwnMix[row][i] = std::fabs(coeffs[row][i]);
    m_bPrmStereoDwnMix = true;
    return true;
}

bool KTLEncGenConfig::SetESDwnMixCoeff(float coeffs[6][3]) {
    // The layout must be set before this call, since layouts below 9 are refused. Rows are the
    // outputs C, L, R, Ls, Rs, LFE1; the first column belongs to the row itself and the other two
    // to the ES channels.
    if (m_nuChType < 9 || AnyNaN(&coeffs[0][0], 18)) return false;
    for (int row = 0; row < 6; ++row)
        for (int i = 0; i < 3; ++i)
            m_rESDwnMix[row][i] = std::fabs(coeffs[row][i]);
    m_bESDwnMix = true;
    return true;
}

bool KTLEncGenConfig::SetMixOutPrmScale(float dB) {
    if (std::isnan(dB)) return false;
    // This becomes the first value of each row that Create51MixMatrix writes.
    m_rMixOutPrmScale = std::fabs(dB);
    return true;
}

// Fills in the values only. It does not raise the flag that makes the matrix appear in the file;
// SetPrmStereoDwnMixCoeff does that.
bool KTLEncGenConfig::SetDefaultPrmStereoDownMix() {
    for (int row = 0; row < 2; ++row)
        for (int i = 0; i < 6; ++i)
            m_rPrmStereoDwnMix[row][i] = kDefaultPrmStereoDwnMix[row][i];
    return true;
}

bool KTLEncGenConfig::CheckCFgForLFE1(unsigned int /*layout*/) const {
    return false;
}

// ---------------------------------------------------------------------------------------------
// Checks

const char* KTLEncGenConfig::ModeName() const {
    static const char* const kNames[7] = {
        "", "BD Primary Audio", "CD", "SD DVD", "BD Secondary Audio", "Broadcast", "LBR Primary"};
    return m_nuEncodeMode >= 1 && m_nuEncodeMode <= 6 ? kNames[m_nuEncodeMode] : "";
}

bool KTLEncGenConfig::Init() {
    // Both are reset first so that a repeated run after a change of mode starts fresh: going from
    // mode 4 to mode 1 must leave neither the LBR type nor the secondary mark behind.
    m_bSecondaryAudio = false;
    m_nuEncodeTypes &= ~KTLGEN_TYPE_LBR;
    // A lossless request is left as the client made it: the check refuses it for every mode
    // but 1 with a message rather than dropping it.
    switch (m_nuEncodeMode) {
    case 1:
    case 2:
    case 3:
    case 5:
        m_nuEncodeTypes |= KTLGEN_TYPE_LOSSY;
        break;
    case 4:
        // Lossy and LBR exclude each other, so one bit is cleared as the other is set; the
        // lossless bit is kept.
        m_nuEncodeTypes = (m_nuEncodeTypes & ~KTLGEN_TYPE_LOSSY) | KTLGEN_TYPE_LBR;
        m_bSecondaryAudio = true;
        break;
    case 6:
        m_nuEncodeTypes = (m_nuEncodeTypes & ~KTLGEN_TYPE_LOSSY) | KTLGEN_TYPE_LBR;
        break;
    default:
        break;
    }
    // Layouts up to 3 get no stereo down-mix. The flag stays down afterwards, so a client that
    // then moves to a larger layout must set the coefficients again.
    if (m_nuChType <= 3) m_bPrmStereoDwnMix = false;
    return true;
}

// Expects Init to have run, since the lossless check reads the type bits. General checks come
// before those of the mode, and the first failure ends the run with one message.
bool KTLEncGenConfig::PreVerifyConfig() {
    const char* const kRateMsg = "Invalid sample rate defined for %s encoder configuration.";
    const char* const kLayoutMsg = "Invalid channel configuration defined for %s encoder configuration.";
    const char* const mode = ModeName();
    auto fail = [this, mode](const char* message) {
        m_pOwner->kWARN(message, mode);
        return false;
    };
    const uint32_t fs = m_nuSampleRate;
    const uint32_t layout = m_nuChType;

    if (m_nuEncodeMode < 1 || m_nuEncodeMode > 6)
        return fail("No encode mode defined for encoder configuration.");
    if (layout < 1 || layout > 16)
        return fail("Invalid channel configuration defined for encoder configuration.");
    // From layout 9 on the es channel set refers to ESDwnMixMatrix by name, so that matrix has to
    // exist. Layout 8 uses other names and needs none.
    if (layout > 8 && !m_bESDwnMix)
        return fail("ES down-mix matrix has not been defined for encoder configuration.");
    if (m_nuBitrate == 0) return fail("No encode bit-rate defined for encoder configuration.");
    if (fs == 0) return fail("No sample rate defined for encoder configuration.");
    if (m_nuBitWidth == 0) return fail("No PCM bit-width defined for encoder configuration.");

    switch (m_nuEncodeMode) {
    case 1:
        // This mode accepts a range of rates, whereas modes 2 to 5 accept only listed ones.
        if (fs < 44100 || fs > 192000) return fail(kRateMsg);
        if (layout == 3 && m_bLFE1)
            return fail("Invalid channel configuration (Lt+Lt+LFE1) defined for %s encoder configuration.");
        break;
    case 2:
        if (fs != 44100 && fs != 88200) return fail(kRateMsg);
        if (layout < 2 || layout > 6) return fail(kLayoutMsg);
        break;
    case 3:
        if (fs != 48000 && fs != 96000) return fail(kRateMsg);
        if (layout > 8) return fail(kLayoutMsg);
        break;
    case 4:
        if (fs != 48000 && fs != 44100 && fs != 24000 && fs != 22050) return fail(kRateMsg);
        // Mono and stereo are allowed without LFE only; layouts 4 and 5 may have it or not, and
        // all others are refused.
        if (layout == 1 || layout == 2) {
            if (m_bLFE1)
                return fail(
                    "Invalid channel configuration defined for %s encoder configuration (LFE not allowed).");
        } else if (layout != 4 && layout != 5) {
            return fail(kLayoutMsg);
        }
        break;
    case 5:
        if (fs != 48000 && fs != 96000 && fs != 44100) return fail(kRateMsg);
        if (layout > 5) return fail(kLayoutMsg);
        break;
    default:
        break;
    }

    // What the configuration file cannot carry is refused here rather than written.
    if (GetEncodeType(KTLGEN_TYPE_LOSSLESS) && m_nuEncodeMode != 1)
        return fail("Lossless encoding is not allowed for %s encoder configuration.");
    // The number is written through a signed 32-bit cast, so 3000000000 would appear in the file
    // as -1294967296.
    if (m_nuBitrate > kMaxFileInteger)
        return fail("Invalid encode bit-rate defined for %s encoder configuration.");
    if (fs > kMaxFileInteger) return fail(kRateMsg);
    // Reference and rate matter only together with a start, because CreatePackageBlock writes none
    // of them without it.
    if (!m_sTCStart.empty()) {
        if (!IsFileTimecode(m_sTCStart) || (!m_sTCRef.empty() && !IsFileTimecode(m_sTCRef)))
            return fail("Invalid timecode defined for %s encoder configuration.");
        if (m_nuTCRate > 7) return fail("Invalid timecode rate defined for %s encoder configuration.");
    }
    // Only mode 4 writes the ratio. Zero passes and means that the line is left out; the negated
    // form also catches NaN.
    if (m_nuEncodeMode == 4 && !(std::isfinite(m_rBandLimitRatio) && m_rBandLimitRatio >= 0.0f))
        return fail("Invalid band-limit ratio defined for %s encoder configuration.");
    return true;
}

// ---------------------------------------------------------------------------------------------
// Block writers

bool KTLEncGenConfig::CreatePrmDownMixMatrix(std::string& text) const {
    text.clear();
    if (m_nuChType <= 3) return true;
    // Inputs and the places of their coefficients in the rows (C, L, R, Ls, Rs, LFE1).
    std::vector<const char*> inputs;
    // Runs parallel to the inputs and picks each one's column from the coefficient rows, so both
    // lists must grow together. Layout 4 has no C and skips column 0: with the default values its
    // Lo row reads 3, INF, 6, INF.
    std::vector<int> places;
    if (m_nuChType == 8) {
        // Layout 8 uses lower-case labels throughout, and these must match its CHANNEL lines in
        // the core set.
        inputs = {"c", "l", "r", "sl", "sr"};
        places = {0, 1, 2, 3, 4};
    } else if (m_nuChType == 4) {
        inputs = {"L", "R", "Ls", "Rs"};
        places = {1, 2, 3, 4};
    } else {
        inputs = {"C", "L", "R", "Ls", "Rs"};
        places = {0, 1, 2, 3, 4};
    }
    if (m_bLFE1) {
        inputs.push_back(m_nuChType == 8 ? "lfe" : "LFE1");
        places.push_back(5);
    }
    Append(text, "BEGIN MATRIX %s\n", "PrmDwnMixMatrix");
    text += "INPUT";
    for (const char* in : inputs)
        Append(text, "\t%s", in);
    text += "\n";
    static const char* const kRows[2] = {"Lo= ", "Ro= "};
    for (int row = 0; row < 2; ++row) {
        text += kRows[row];
        for (int place : places)
            AppendMatrixValue(text, m_rPrmStereoDwnMix[row][place]);
        text += "\n";
    }
    text += "END MATRIX\n";
    return true;
}

bool KTLEncGenConfig::CreateESDownMixMatrix(std::string& text) const {
    text.clear();
    if (m_nuChType <= 8) return true;
    // Guards the table lookup on the next line.
    if (m_nuChType > 16) return false;
    const std::vector<GenChannel>& es = Layout(m_nuChType).es;
    Append(text, "BEGIN MATRIX %s\n", "ESDwnMixMatrix");
    // The extra tab leaves an unlabelled heading over the first column, which belongs to the row
    // and not to an input.
    text += "INPUT\t";
    for (const GenChannel& ch : es)
        Append(text, "\t%s", ch.label);
    text += "\n";
    static const char* const kOutputs[6] = {"C", "L", "R", "Ls", "Rs", "LFE1"};
    const int rows = m_bLFE1 ? 6 : 5;
    for (int row = 0; row < rows; ++row) {
        Append(text, "%s= ", kOutputs[row]);
        // The loop runs one past the number of ES channels because of that first column: layout 9
        // writes two values per row and layout 10 three, the full width of the table.
        for (size_t i = 0; i <= es.size(); ++i)
            AppendMatrixValue(text, m_rESDwnMix[row][i]);
        text += "\n";
    }
    text += "END MATRIX\n";
    return true;
}

bool KTLEncGenConfig::Create51MixMatrix(std::string& text) const {
    // Outside mode 4 the string is left as it was, not cleared, so a caller that reuses its buffer
    // must test the mode first, as GenerateConfigStream does.
    if (m_nuEncodeMode != 4) return true;
    std::vector<const char*> inputs;
    switch (m_nuChType) {
    case 1:
        inputs = {"C"};
        break;
    case 2:
        inputs = {"L", "R"};
        break;
    case 4:
        inputs = {"L", "R", "Ls", "Rs"};
        break;
    default:
        if (m_nuChType < 4) {
            text.clear();
            return true;
        }
        inputs = {"C", "L", "R", "Ls", "Rs"};
        break;
    }
    // Mono gets no LFE input even if LFE1 is enabled.
    if (m_bLFE1 && m_nuChType != 1) inputs.push_back("LFE1");

    text.clear();
    Append(text, "BEGIN MATRIX %s\n", "MixMatrix");
    text += "INPUT\t";
    for (const char* in : inputs)
        Append(text, "\t%s", in);
    text += "\n";
    // Each output takes its own input at 0 dB and nothing else.
    static const GenChannel kOutputs[6] = {{"C", "KTL_CHCFG_CENTER"},      {"L", "KTL_CHCFG_LEFT"},
                                           {"R", "KTL_CHCFG_RIGHT"},       {"Ls", "KTL_CHCFG_SRRD_LEFT"},
                                           {"Rs", "KTL_CHCFG_SRRD_RIGHT"}, {"LFE1", "KTL_CHCFG_LFE_1"}};
    // All six outputs are written whatever the inputs are. In stereo the L row ends in 0.0 and
    // INF, while the C row ends in INF twice and stays silent.
    for (const GenChannel& out : kOutputs) {
        Append(text, "%s= ", out.speaker);
        AppendMatrixValue(text, m_rMixOutPrmScale);
        // Going through std::string compares the letters; two plain char pointers would compare
        // addresses.
        for (const char* in : inputs)
            text += std::string(in) == out.label ? "\t0.0" : "\tINF";
        text += "\n";
    }
    text += "END MATRIX\n";
    text += "BEGIN MIXCONFIG\n";
    Append(text, "\t%s\n", "MixMatrix");
    text += "END MIXCONFIG\n";
    return true;
}

bool KTLEncGenConfig::CreateChSetBlock(std::string& text) const {
    // Layout 0 has a table entry but no channels, so it is refused along with numbers beyond the
    // table.
    if (m_nuChType == 0 || m_nuChType > 16) return false;
    const GenLayout& layout = Layout(m_nuChType);
    auto channelLine = [&text](const char* label, const char* speaker) {
        Append(text, "\tCHANNEL %s %s\n", label, speaker);
    };
    auto rateLines = [this, &text]() {
        Append(text, "\tBITWIDTH = %d\n", static_cast<int>(m_nuBitWidth));
        Append(text, "\tSAMPLERATE = %d\n", static_cast<int>(m_nuSampleRate));
    };

    text.clear();
    text += "BEGIN CHSETOBJ core\n";
    for (const GenChannel& ch : layout.core)
        channelLine(ch.label, ch.speaker);
    if (m_bLFE1) channelLine(m_nuChType == 8 ? "lfe" : "LFE1", "KTL_CHCFG_LFE_1");
    rateLines();
    // The same condition decides whether the matrix block has any text, so the name never refers
    // to a matrix that was not written.
    if (m_bPrmStereoDwnMix && m_nuChType > 3) Append(text, "\tDOWNMIX_MATRIX = %s\n", "PrmDwnMixMatrix");
    text += "END CHSETOBJ\n";

    if (layout.es.empty()) return true;
    text += "BEGIN CHSETOBJ es\n";
    for (const GenChannel& ch : layout.es)
        channelLine(ch.label, ch.speaker);
    // Layout 8 names one of two legacy matrices, chosen by whether LFE1 is present; their
    // coefficients are not part of the generated text. The other layouts use the matrix from
    // CreateESDownMixMatrix.
    const char* matrix = m_nuChType != 8 ? "ESDwnMixMatrix"
                         : m_bLFE1       ? "KTLES_LEGACY_DM_MATRIX"
                                         : "KTLES_LEGACY_DM_MATRIX_NO_LFE";
    Append(text, "\tDOWNMIX_MATRIX = %s\n", matrix);
    rateLines();
    text += "END CHSETOBJ\n";
    return true;
}

bool KTLEncGenConfig::CreateLossyBlock(std::string& text) const {
    // Being called without the lossy type counts as a failure, unlike in CreateLBRBlock, which
    // answers with an empty block and success.
    if (!GetEncodeType(KTLGEN_TYPE_LOSSY)) return false;
    text.clear();
    if (GetEncodeType(KTLGEN_TYPE_LBR) || m_nuEncodeMode == 4) return true;
    static const char* const kProfiles[6] = {
        nullptr,
        "\tDRC_PROFILE = DRC_PROFILE_FILM_LIGHT\n",
        "\tDRC_PROFILE = DRC_PROFILE_FILM_STANDARD\n",
        "\tDRC_PROFILE = DRC_PROFILE_MUSIC_LIGHT\n",
        "\tDRC_PROFILE = DRC_PROFILE_MUSIC_STANDARD\n",
        "\tDRC_PROFILE = DRC_PROFILE_SPEECH\n",
    };
    text += "BEGIN LOSSY\n";
    Append(text, "\tBITRATE=%d\n", static_cast<int>(m_nuBitrate));
    if (m_bDRC) text += "\tENABLE_DRC\n";
    // Layouts 5 and 6 have identical channels; this line is what tells them apart in the file.
    if (m_nuChType == 6) text += "\tPRE_MIXED_ES\n";
    if (m_bSecondaryAudio) text += "\tSECONDARY_AUDIO\n";
    // Profile 0 has no text, and the range test keeps its null entry from being appended.
    if (m_nuDRCProfile >= 1 && m_nuDRCProfile <= 5) text += kProfiles[m_nuDRCProfile];
    if (m_bAttenuateRearCh) text += "\tATTENUATE_REAR_CH\n";
    if (m_bESPhaseShift) text += "\tES_PHASE_SHIFT\n";
    if (m_bCoreX96XLLCombo) text += "\tENABLE_CORE_X96_XLL_COMBO\n";
    text += "END LOSSY\n";
    return true;
}

bool KTLEncGenConfig::CreateLBRBlock(std::string& text) const {
    text.clear();
    if (!GetEncodeType(KTLGEN_TYPE_LBR) || m_nuEncodeMode != 4) return true;
    text += "BEGIN LBR\n";
    Append(text, "\tBITRATE=%d\n", static_cast<int>(m_nuBitrate));
    if (m_bSecondaryAudio) text += "\tSECONDARY_AUDIO\n";
    if (m_bLBREmbedStereo) text += "\tLBR_EMBED_STEREO\n";
    if (m_rBandLimitRatio != 0.0f)
        Append(text, "\tBAND_LIMIT_RATIO=%f\n", static_cast<double>(m_rBandLimitRatio));
    text += "END LBR\n";
    return true;
}

bool KTLEncGenConfig::CreateLossLessBlock(std::string& text) const {
    // Repeats the mode rule of PreVerifyConfig, so a direct call cannot produce the block for
    // another mode either.
    if (!GetEncodeType(KTLGEN_TYPE_LOSSLESS) || GetEncodeType(KTLGEN_TYPE_LBR) || m_nuEncodeMode != 1)
        return false;
    text = "BEGIN LOSSLESS\nEND LOSSLESS\n";
    return true;
}

bool KTLEncGenConfig::CreatePackageBlock(std::string& text) const {
    static const char* const kMedia[7] = {
        nullptr,
        "\tMEDIA_TYPE=HD-DVD/BD\n",
        "\tMEDIA_TYPE=CD\n",
        "\tMEDIA_TYPE=DVDVideo\n",
        "\tMEDIA_TYPE=BD\n",
        "\tMEDIA_TYPE=BROADCAST\n",
        nullptr,
    };
    text = "BEGIN PACKAGE\n";
    text += "\tcore\n";
    // Must hold for exactly the layouts whose es list is filled, since CreateChSetBlock writes the
    // es set for those. A new layout has to be added in both places.
    if (m_nuChType >= 8 && m_nuChType <= 16) text += "\tes\n";
    // The range test comes first because it protects the table index. Mode 6 has a null entry and
    // gets no media line.
    if (m_nuEncodeMode <= 6 && kMedia[m_nuEncodeMode] != nullptr) text += kMedia[m_nuEncodeMode];
    if (!m_sTCStart.empty()) {
        Append(text, "\tTIMECODE START = %s\n", m_sTCStart.c_str());
        Append(text, "\tTIMECODE RATE = %s\n", m_nuTCRate <= 7 ? kRateNames[m_nuTCRate] : "");
        if (!m_sTCRef.empty()) Append(text, "\tTIMECODE REF = %s\n", m_sTCRef.c_str());
    }
    Append(text, "\tDIALOGNORM = %d\n", m_nDialNorm);
    if (m_bTestDownMixSaturation) text += "\tTEST_DOWNMIX_SATURATION\n";
    text += "END PACKAGE\n";
    return true;
}

// ---------------------------------------------------------------------------------------------
// Generation

bool KTLEncGenConfig::GenerateConfigStream(std::string& text) {
    // Has to precede the check and the writers, which read the type bits it sets.
    Init();
    if (!PreVerifyConfig()) return false;

    std::string result;
    // Shared by all writers. Each one called here clears or overwrites it first, so text from an
    // earlier block is not appended twice.
    std::string block;
    if (m_bPrmStereoDwnMix) {
        CreatePrmDownMixMatrix(block);
        result += block;
    }
    // The flag can still be up from an earlier, larger layout; the writer then returns an empty
    // block and nothing is added.
    if (m_bESDwnMix) {
        CreateESDownMixMatrix(block);
        result += block;
    }
    if (m_nuEncodeMode == 4) {
        Create51MixMatrix(block);
        result += block;
    }
    if (!CreateChSetBlock(block)) return false;
    result += block;
    if (GetEncodeType(KTLGEN_TYPE_LOSSY)) {
        if (!CreateLossyBlock(block)) return false;
        result += block;
    }
    if (GetEncodeType(KTLGEN_TYPE_LBR)) {
        if (!CreateLBRBlock(block)) return false;
        result += block;
    }
    if (GetEncodeType(KTLGEN_TYPE_LOSSLESS)) {
        if (!CreateLossLessBlock(block)) return false;
        result += block;
    }
    CreatePackageBlock(block);
    result += block;
    // Moved over only now, so a failed run leaves the caller's string untouched.
    text = std::move(result);
    return true;
}
