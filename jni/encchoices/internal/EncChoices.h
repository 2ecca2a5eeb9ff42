// Encoder-settings choice rules of libEncChoices: which destination format, stream type, sample
// rate, channel layout and bit rate may be combined.
//
// Every list of allowed values is a ChoiceFilter (a range of integer codes minus up to 17
// excluded codes) turned into ascending codes by filter(). A selection is five 32-bit integers:
// destination code, stream type code, sample rate in Hz, layout code, bit rate in kbps.
// The EncChoices_Get* queries return 0 with the list filled, or 1 (destination not 1-5),
// 2 (stream type), 3 (sample rate), 4 (channel layout) with the count left unwritten; they
// rewrite the caller's sample rate and bit rate through their codes, so a value without a code
// comes back as 0. Sample-rate lists are in Hz, bit-rate lists in kbps, the others are codes.
// The caller provides room for kChoiceListRoom values. The only state is the process-wide 7.x
// filter flag; nothing here is reentrant and nothing prints.
#pragma once

#include "jni/JniExport.h"

#include <cstdint>

// Range of codes minus exclusions: v[0] lowest code, v[1] highest code, v[2] number of
// excluded codes (0-17), v[3..19] the excluded codes in any order.
struct ChoiceFilter {
    int32_t v[20];
};

// Largest number of values any list can hold: the codes 0-31 of the widest code table.
constexpr int kChoiceListRoom = 32;
constexpr int kMaxExcludedCodes = 17;

// Lists every code of f's range that is not excluded, ascending, into pValues (room for
// kChoiceListRoom values) and its number into *pCount; an empty range gives 0. The range is
// clamped to the codes 0-31 and the exclusion count to 0-17, so a malformed record never reads
// or writes out of bounds. Returns 0.
KTL_EXPORT int filter(ChoiceFilter f, int* pValues, int* pCount);
// 1 when nCode lies in f's range and is not excluded, else 0.
KTL_EXPORT int inBand(int nCode, ChoiceFilter f);

// Sample-rate codes 1-5 = 44100, 48000, 88200, 96000, 192000 Hz; bit-rate codes 1-31 in kbps.
// *2enum replace the value in place by its code (0 without one) and return the code;
// enum2* replace a code in place by its value (0 for a code out of range).
KTL_EXPORT int sampleRate2enum(int* p);
KTL_EXPORT int bitRate2enum(int* p);
KTL_EXPORT int enum2sampleRate(int* p);
KTL_EXPORT int enum2bitRate(int* p);

KTL_EXPORT int EncChoices_GetDestFormats(int* pSel, int* pValues, int* pCount);
KTL_EXPORT int EncChoices_GetStreamTypes(int* pSel, int* pValues, int* pCount);
KTL_EXPORT int EncChoices_GetSampleRates(int* pSel, int* pValues, int* pCount);
KTL_EXPORT int EncChoices_GetChLayouts(int* pSel, int* pValues, int* pCount);
KTL_EXPORT int EncChoices_GetBitRates(int* pSel, int* pValues, int* pCount);

// The 7.x filter flag (0 at load): while set, stream types 5 and 6 drop layouts 24-27, 29, 30.
KTL_EXPORT void EncChoices_Filter7xChLayouts(int bOn);
KTL_EXPORT int filter7xChLayoutsEnabled();

// Selection record indices.
enum SelectionField { kSelDest = 0, kSelStreamType, kSelSampleRate, kSelChLayout, kSelBitRate, kSelFields };

// Destination format codes.
enum DestFormat { kDestBD = 1, kDestBDSecondary = 2, kDestDVD = 3, kDestMusicDisc = 4, kDestDECE = 5 };
