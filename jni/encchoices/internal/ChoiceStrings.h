// English display strings of the five settings' codes (libEncChoices).
//
// Strings are wide (wchar_t: 32-bit UTF-32 in native byte order), NUL-terminated and constant;
// the pointers stay valid while the library is loaded. Until EncChoicesStr_SetLanguage(1) every
// getter returns "Language Unspecified". A code outside its table (destination 0-5, stream type
// 0-6, layout 0-31) or a rate or bit rate without a code gives "---".
#pragma once

#include "jni/JniExport.h"

#include <cwchar>

static_assert(sizeof(wchar_t) == 4, "display strings are 32 bits per character");

// The English tables, indexed by code.
KTL_EXPORT const wchar_t* const* getStrTblDestFormat_English();
KTL_EXPORT const wchar_t* const* getStrTblStreamType_English();
KTL_EXPORT const wchar_t* const* getStrTblChLayout_English();
KTL_EXPORT const wchar_t* const* getStrTblSampleRate_English();
KTL_EXPORT const wchar_t* const* getStrTblBitRate_English();

// 1 (English) selects the English tables and returns 0; any other language returns 5.
KTL_EXPORT int EncChoicesStr_SetLanguage(int nLanguage);

KTL_EXPORT const wchar_t* EncChoicesStr_GetDestFormat(int nCode);
KTL_EXPORT const wchar_t* EncChoicesStr_GetStreamType(int nCode);
KTL_EXPORT const wchar_t* EncChoicesStr_GetChLayout(int nCode);
KTL_EXPORT const wchar_t* EncChoicesStr_GetSampleRate(int nHz);
KTL_EXPORT const wchar_t* EncChoicesStr_GetBitRate(int nKbps);
