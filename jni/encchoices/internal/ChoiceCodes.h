// Code tables of the sample rates and bit rates, and compile-time builders of ChoiceFilter
// records from plain lists, shared by the rules and their conversions (internal to the library).
#pragma once

#include "jni/encchoices/internal/EncChoices.h"

#include <initializer_list>

namespace encchoices {

// Sample rate in Hz by code 1-5 (entry 0: no code).
inline constexpr int kSampleRateHz[] = {0, 44100, 48000, 88200, 96000, 192000};
inline constexpr int kSampleRateCodes = 6;
// Bit rate in kbps by code 1-31 (entry 0: no code).
inline constexpr int kBitRateKbps[] = {0,    48,   64,   96,   128,  192,  255,  256,  318,  384,  447,
                                       510,  639,  754,  768,  960,  1152, 1234, 1344, 1509, 2046, 2304,
                                       2559, 2814, 3018, 3456, 3840, 4224, 4608, 4992, 5376, 5760};
inline constexpr int kBitRateCodes = 32;

// Code of a value in a table, 0 when it has none.
constexpr int codeOf(const int* table, int nCodes, int value) {
    for (int code = 1; code < nCodes; ++code)
        if (table[code] == value) return code;
    return 0;
}
constexpr int sampleRateCode(int nHz) {
    return codeOf(kSampleRateHz, kSampleRateCodes, nHz);
}
constexpr int bitRateCode(int nKbps) {
    return codeOf(kBitRateKbps, kBitRateCodes, nKbps);
}

// The filter that lists exactly the n given codes: their range minus the codes it skips.
constexpr ChoiceFilter listOf(const int* codes, int n) {
    ChoiceFilter f{};
    f.v[0] = codes[0];
    f.v[1] = codes[0];
    for (int i = 1; i < n; ++i) {
        if (codes[i] < f.v[0]) f.v[0] = codes[i];
        if (codes[i] > f.v[1]) f.v[1] = codes[i];
    }
    for (int c = f.v[0]; c <= f.v[1]; ++c) {
        bool listed = false;
        for (int i = 0; i < n; ++i)
            listed = listed || codes[i] == c;
        if (listed) continue;
        if (f.v[2] == kMaxExcludedCodes) throw "more than 17 excluded codes";
        f.v[3 + f.v[2]++] = c;
    }
    return f;
}

// Which unit the values of a list are given in.
enum class Unit { Code, Hz, Kbps };

// The filter that lists the given codes, sample rates (Hz) or bit rates (kbps); in Hz and kbps
// lists 0 stands for code 0 itself. A value without a code stops the compilation.
constexpr ChoiceFilter choices(Unit unit, std::initializer_list<int> values) {
    int codes[kChoiceListRoom] = {};
    int n = 0;
    for (int value : values) {
        int code = value;
        if (unit == Unit::Hz && value != 0) code = sampleRateCode(value);
        if (unit == Unit::Kbps && value != 0) code = bitRateCode(value);
        if (code == 0 && value != 0) throw "value without a code";
        codes[n++] = code;
    }
    return listOf(codes, n);
}
constexpr ChoiceFilter codes(std::initializer_list<int> values) {
    return choices(Unit::Code, values);
}
constexpr ChoiceFilter rates(std::initializer_list<int> hz) {
    return choices(Unit::Hz, hz);
}
constexpr ChoiceFilter kbps(std::initializer_list<int> values) {
    return choices(Unit::Kbps, values);
}

// The filter of every code from lowest to highest.
constexpr ChoiceFilter codeRange(int lowest, int highest) {
    ChoiceFilter f{};
    f.v[0] = lowest;
    f.v[1] = highest;
    return f;
}

// f with the given codes excluded too (codes outside its range or already excluded are left out).
constexpr ChoiceFilter excluding(ChoiceFilter f, std::initializer_list<int> extra) {
    for (int c : extra) {
        bool present = c >= f.v[0] && c <= f.v[1];
        for (int i = 0; i < f.v[2]; ++i)
            present = present && f.v[3 + i] != c;
        if (!present) continue;
        if (f.v[2] == kMaxExcludedCodes) throw "more than 17 excluded codes";
        f.v[3 + f.v[2]++] = c;
    }
    return f;
}

} // namespace encchoices
