// English display strings and their language selection.
#include "jni/encchoices/internal/ChoiceStrings.h"

#include "jni/encchoices/internal/ChoiceCodes.h"

namespace {

// These sizes are the bounds entry() checks, so each must equal the number of strings in its
// table. A table with fewer strings than its size would end in null pointers that entry() could
// hand out.
constexpr int kDestFormatCodes = 6;
constexpr int kStreamTypeCodes = 7;
constexpr int kChLayoutCodes = 32;

// Indexed by destination code, so the order is fixed: 1 is Blu-ray primary, 3 is DVD, 5 is DECE.
const wchar_t* const kDestFormatEnglish[kDestFormatCodes] = {
    L"---",        L"Blu-ray Disc (.ktlhd)", L"Blu-ray Disc Secondary Audio (.ktlhd)",
    L"DVD (.cpt)", L"KTL Music Disc (.wav)", L"DECE",
};

const wchar_t* const kStreamTypeEnglish[kStreamTypeCodes] = {
    L"---",
    L"KTL Lowrate",
    L"Coded Surround",
    L"Coded Surround 96/24",
    L"Coded Surround ES",
    L"Extended Resolution Audio",
    L"Lossless Studio Audio",
};

// Indexed by the code that sampleRateCode() gives, not by Hz. The order has to follow the code
// table, or a rate would show another rate's text.
const wchar_t* const kSampleRateEnglish[encchoices::kSampleRateCodes] = {
    L"---", L"44100", L"48000", L"88200", L"96000", L"192000",
};

const wchar_t* const kBitRateEnglish[encchoices::kBitRateCodes] = {
    L"---",  L"48",   L"64",   L"96",   L"128",  L"192",  L"255",  L"256",  L"318",  L"384",  L"447",
    L"510",  L"639",  L"754",  L"768",  L"960",  L"1152", L"1234", L"1344", L"1509", L"2046", L"2304",
    L"2559", L"2814", L"3018", L"3456", L"3840", L"4224", L"4608", L"4992", L"5376", L"5760",
};

// The positions are the layout codes that the destination rules list and exclude: 1-3 are the
// low-bit-rate layouts, 20-23 the ES ones and 24-31 the 7.x ones. Moving a string would relabel a
// layout without changing what is offered.
const wchar_t* const kChLayoutEnglish[kChLayoutCodes] = {
    L"---",
    L"1.0 - Mono (LBR)",
    L"2.0 - Stereo (LBR)",
    L"5.1 - L, R, C, LFE, Ls, Rs (LBR)",
    L"1.0 - C (Mono)",
    L"1.1 - C, LFE",
    L"2.0 - Lt, Rt",
    L"2.0 - L, R",
    L"2.1 - Lt, Rt, LFE",
    L"2.1 - L, R, LFE",
    L"3.0 - L, R, S",
    L"3.0 - L, C, R",
    L"3.1 - L, R, S, LFE",
    L"3.1 - L, C, R, LFE",
    L"4.0 - L, C, R, S",
    L"4.0 - L, R, Ls, Rs",
    L"4.1 - L, C, R, S, LFE",
    L"4.1 - L, R, Ls, Rs, LFE",
    L"5.0 - L, R, C, Ls, Rs",
    L"5.1 - L, R, C, LFE, Ls, Rs",
    L"6.0 ES Matrix - L, R, C, Ls, Rs, Cs",
    L"6.1 ES Matrix - L, R, C, LFE, Ls, Rs, Cs",
    L"6.0 ES Discrete - L, R, C, Ls, Rs, Cs",
    L"6.1 ES Discrete - L, R, C, LFE, Ls, Rs, Cs",
    L"7.0 - L, R, C, Lss, Rss, Lsr, Rsr",
    L"7.1 - L, R, C, LFE, Ls, Rs, Lw, Rw",
    L"7.1 - L, R, C, LFE, Ls, Rs, Cs, Oh",
    L"7.1 - L, R, C, LFE, Ls, Rs, Cs, Ch",
    L"7.1 - L, R, C, LFE, Ls, Rs, Lsr, Rsr",
    L"7.1 - L, R, C, LFE, Ls, Rs, Lhs, Rhs",
    L"7.1 - L, R, C, LFE, Ls, Rs, Lh, Rh",
    L"7.1 - L, R, C, LFE, Lss, Rss, Lsr, Rsr",
};

constexpr const wchar_t* kLanguageUnspecified = L"Language Unspecified";
constexpr int kEnglish = 1;
constexpr int kLanguageNotSupported = 5;

// The tables in use; null until a language is chosen.
struct StringTables {
    // Borrowed pointers to the constant tables above; nothing here is allocated or freed.
    const wchar_t* const* destFormat;
    const wchar_t* const* streamType;
    const wchar_t* const* chLayout;
    const wchar_t* const* sampleRate;
    const wchar_t* const* bitRate;
};
StringTables gTables = {};
bool gLanguageSet = false;

// Entry nCode of a table of nCodes strings; "---" (entry 0) for a code outside it.
const wchar_t* entry(const wchar_t* const* table, int nCodes, int nCode) {
    // This test has to come before the indexing, because the table pointer is still null until a
    // language has been set.
    if (!gLanguageSet) return kLanguageUnspecified;
    // Layout code 31 gives the last 7.1 string, while 32 or -1 falls back to entry 0.
    return table[nCode >= 0 && nCode < nCodes ? nCode : 0];
}

} // namespace

const wchar_t* const* getStrTblDestFormat_English() {
    return kDestFormatEnglish;
}
const wchar_t* const* getStrTblStreamType_English() {
    return kStreamTypeEnglish;
}
const wchar_t* const* getStrTblChLayout_English() {
    return kChLayoutEnglish;
}
const wchar_t* const* getStrTblSampleRate_English() {
    return kSampleRateEnglish;
}
const wchar_t* const* getStrTblBitRate_English() {
    return kBitRateEnglish;
}

int EncChoicesStr_SetLanguage(int nLanguage) {
    // A refused language changes nothing, so tables chosen by an earlier call stay in use.
    if (nLanguage != kEnglish) return kLanguageNotSupported;
    // The initializers follow the member order of StringTables. All members have the same type, so
    // a swapped pair would compile and show the wrong strings.
    gTables = {getStrTblDestFormat_English(), getStrTblStreamType_English(), getStrTblChLayout_English(),
               getStrTblSampleRate_English(), getStrTblBitRate_English()};
    gLanguageSet = true;
    return 0;
}

const wchar_t* EncChoicesStr_GetDestFormat(int nCode) {
    return entry(gTables.destFormat, kDestFormatCodes, nCode);
}
const wchar_t* EncChoicesStr_GetStreamType(int nCode) {
    return entry(gTables.streamType, kStreamTypeCodes, nCode);
}
const wchar_t* EncChoicesStr_GetChLayout(int nCode) {
    return entry(gTables.chLayout, kChLayoutCodes, nCode);
}
// Takes the plain rate in Hz, unlike the three getters above, which take codes. The conversion to
// a table index happens here, so a caller must not pass a code.
const wchar_t* EncChoicesStr_GetSampleRate(int nHz) {
    return entry(gTables.sampleRate, encchoices::kSampleRateCodes, encchoices::sampleRateCode(nHz));
}
const wchar_t* EncChoicesStr_GetBitRate(int nKbps) {
    return entry(gTables.bitRate, encchoices::kBitRateCodes, encchoices::bitRateCode(nKbps));
}
