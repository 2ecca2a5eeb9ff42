// Display strings: language selection, every table entry as UTF-32 text, conversions of rates.
#include "jni/encchoices/internal/ChoiceStrings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The UTF-32 code units of an ASCII text, as the tables must hold them.
std::u32string utf32(const char* ascii) {
    // Makes one unit per byte, so it is right for ASCII only. The step through unsigned char keeps
    // a byte of 0x80 or more from being sign-extended into a huge value where char is signed.
    std::u32string s;
    for (const char* p = ascii; *p != 0; ++p)
        s.push_back(static_cast<char32_t>(static_cast<unsigned char>(*p)));
    return s;
}

// Copies a display string up to its terminator, so that tests compare text rather than pointers.
// The argument must be a NUL-terminated string. wchar_t is 32 bits here, as the header asserts, so
// the cast to char32_t loses nothing.
std::u32string units(const wchar_t* w) {
    std::u32string s;
    for (; *w != 0; ++w)
        s.push_back(static_cast<char32_t>(*w));
    return s;
}

// Runs first in its process: no language has been chosen yet.
TEST(ChoiceStringsTest, LanguageUnspecifiedUntilEnglishIsChosen) {
    // The expected text holds only while no test in the process has selected English, which is why
    // this test must come before the others.
    const std::u32string unspecified = utf32("Language Unspecified");
    EXPECT_EQ(units(EncChoicesStr_GetDestFormat(1)), unspecified);
    EXPECT_EQ(units(EncChoicesStr_GetStreamType(2)), unspecified);
    EXPECT_EQ(units(EncChoicesStr_GetChLayout(19)), unspecified);
    EXPECT_EQ(units(EncChoicesStr_GetSampleRate(48000)), unspecified);
    EXPECT_EQ(units(EncChoicesStr_GetBitRate(1509)), unspecified);
    // An unsupported language is reported with 5 and leaves the selection alone: the layout getter
    // still answers with the unspecified text afterwards.
    EXPECT_EQ(EncChoicesStr_SetLanguage(2), 5);
    EXPECT_EQ(EncChoicesStr_SetLanguage(0), 5);
    EXPECT_EQ(units(EncChoicesStr_GetChLayout(19)), unspecified);
    // From here on English stays selected for the process, and the getter that was just refused
    // looks up its table.
    EXPECT_EQ(EncChoicesStr_SetLanguage(1), 0);
    EXPECT_EQ(units(EncChoicesStr_GetChLayout(19)), utf32("5.1 - L, R, C, LFE, Ls, Rs"));
}

TEST(ChoiceStringsTest, EveryLayoutLabel) {
    // Selects the language itself, so the test also passes when it is run alone.
    ASSERT_EQ(EncChoicesStr_SetLanguage(1), 0);
    // The position in this array is the layout code, so the order matters: index 19 must be the
    // plain 5.1 label. Entry 0 is the placeholder for no code.
    const char* labels[] = {
        "---",
        "1.0 - Mono (LBR)",
        "2.0 - Stereo (LBR)",
        "5.1 - L, R, C, LFE, Ls, Rs (LBR)",
        "1.0 - C (Mono)",
        "1.1 - C, LFE",
        "2.0 - Lt, Rt",
        "2.0 - L, R",
        "2.1 - Lt, Rt, LFE",
        "2.1 - L, R, LFE",
        "3.0 - L, R, S",
        "3.0 - L, C, R",
        "3.1 - L, R, S, LFE",
        "3.1 - L, C, R, LFE",
        "4.0 - L, C, R, S",
        "4.0 - L, R, Ls, Rs",
        "4.1 - L, C, R, S, LFE",
        "4.1 - L, R, Ls, Rs, LFE",
        "5.0 - L, R, C, Ls, Rs",
        "5.1 - L, R, C, LFE, Ls, Rs",
        "6.0 ES Matrix - L, R, C, Ls, Rs, Cs",
        "6.1 ES Matrix - L, R, C, LFE, Ls, Rs, Cs",
        "6.0 ES Discrete - L, R, C, Ls, Rs, Cs",
        "6.1 ES Discrete - L, R, C, LFE, Ls, Rs, Cs",
        "7.0 - L, R, C, Lss, Rss, Lsr, Rsr",
        "7.1 - L, R, C, LFE, Ls, Rs, Lw, Rw",
        "7.1 - L, R, C, LFE, Ls, Rs, Cs, Oh",
        "7.1 - L, R, C, LFE, Ls, Rs, Cs, Ch",
        "7.1 - L, R, C, LFE, Ls, Rs, Lsr, Rsr",
        "7.1 - L, R, C, LFE, Ls, Rs, Lhs, Rhs",
        "7.1 - L, R, C, LFE, Ls, Rs, Lh, Rh",
        "7.1 - L, R, C, LFE, Lss, Rss, Lsr, Rsr",
    };
    // Checks the getter and the exported table side by side, so the two cannot drift apart
    // unnoticed; a failure prints the code.
    for (int code = 0; code < 32; ++code) {
        EXPECT_EQ(units(EncChoicesStr_GetChLayout(code)), utf32(labels[code])) << code;
        EXPECT_EQ(units(getStrTblChLayout_English()[code]), utf32(labels[code])) << code;
    }
}

TEST(ChoiceStringsTest, OtherTables) {
    ASSERT_EQ(EncChoicesStr_SetLanguage(1), 0);
    // Indexed by destination code 0-5, with the placeholder at 0.
    const char* dest[] = {"---",        "Blu-ray Disc (.ktlhd)", "Blu-ray Disc Secondary Audio (.ktlhd)",
                          "DVD (.cpt)", "KTL Music Disc (.wav)", "DECE"};
    for (int c = 0; c < 6; ++c)
        EXPECT_EQ(units(EncChoicesStr_GetDestFormat(c)), utf32(dest[c]));
    const char* types[] = {"---",
                           "KTL Lowrate",
                           "Coded Surround",
                           "Coded Surround 96/24",
                           "Coded Surround ES",
                           "Extended Resolution Audio",
                           "Lossless Studio Audio"};
    for (int c = 0; c < 7; ++c)
        EXPECT_EQ(units(EncChoicesStr_GetStreamType(c)), utf32(types[c]));
    const int hz[] = {44100, 48000, 88200, 96000, 192000};
    for (int c = 1; c <= 5; ++c) {
        // The getter takes the rate in Hz, while the table below is indexed by code. The array has
        // no entry for code 0, hence c - 1: code 2 is hz[1], 48000. The temporary string lives
        // until the end of the statement, long enough for utf32 to copy it.
        EXPECT_EQ(units(EncChoicesStr_GetSampleRate(hz[c - 1])), utf32(std::to_string(hz[c - 1]).c_str()));
        EXPECT_EQ(units(getStrTblSampleRate_English()[c]), utf32(std::to_string(hz[c - 1]).c_str()));
    }
    const int kbps[] = {48,   64,   96,   128,  192,  255,  256,  318,  384,  447,  510,
                        639,  754,  768,  960,  1152, 1234, 1344, 1509, 2046, 2304, 2559,
                        2814, 3018, 3456, 3840, 4224, 4608, 4992, 5376, 5760};
    for (int c = 1; c <= 31; ++c) {
        // Again by value here and by code in the next check: 1509 kbps is entry 19 of the table.
        EXPECT_EQ(units(EncChoicesStr_GetBitRate(kbps[c - 1])), utf32(std::to_string(kbps[c - 1]).c_str()));
        EXPECT_EQ(units(getStrTblBitRate_English()[c]), utf32(std::to_string(kbps[c - 1]).c_str()));
    }
    // These two tables are read directly at their last code, since the loops above went through
    // the getters only.
    EXPECT_EQ(units(getStrTblDestFormat_English()[5]), utf32("DECE"));
    EXPECT_EQ(units(getStrTblStreamType_English()[6]), utf32("Lossless Studio Audio"));
}

TEST(ChoiceStringsTest, ValuesAndCodesWithoutAString) {
    ASSERT_EQ(EncChoicesStr_SetLanguage(1), 0);
    const std::u32string none = utf32("---");
    // Rates without a code end up at the same placeholder as code 0, so callers get a printable
    // string and no null pointer.
    EXPECT_EQ(units(EncChoicesStr_GetSampleRate(32000)), none);
    EXPECT_EQ(units(EncChoicesStr_GetBitRate(100)), none);
    EXPECT_EQ(units(EncChoicesStr_GetBitRate(0)), none);
    // 6, 7 and 32 are the first codes past the end of their tables; together with -1 they check
    // both bounds.
    EXPECT_EQ(units(EncChoicesStr_GetDestFormat(6)), none);
    EXPECT_EQ(units(EncChoicesStr_GetDestFormat(-1)), none);
    EXPECT_EQ(units(EncChoicesStr_GetStreamType(7)), none);
    EXPECT_EQ(units(EncChoicesStr_GetChLayout(32)), none);
    // A code far outside the table has to be caught by the range check before it is used as an
    // index.
    EXPECT_EQ(units(EncChoicesStr_GetChLayout(1 << 30)), none);
}

} // namespace
