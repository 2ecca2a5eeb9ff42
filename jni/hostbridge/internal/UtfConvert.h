// Conversions between the Unicode encoding forms UTF-8, UTF-16 and UTF-32 (libHostBridge).
//
// Code units are unsigned bytes, unsigned 16-bit and unsigned 32-bit values in native byte order.
// A converter reads from *ppSrc up to pSrcEnd, writes from *ppDst up to pDstEnd and advances
// both pointers past what it consumed and produced. Result: 0 all input converted; 1 the input
// ends inside a multi-unit sequence; 2 the output is full; 3 ill-formed input. On 1, 2 and a
// stopping 3 the source pointer is left at the start of the character not converted, and no part
// of that character is written. Mode 0 is strict, 1 lenient (see the .cpp for what each allows).
#pragma once

#include "jni/JniExport.h"

enum UtfResult { kUtfOk = 0, kUtfSourceExhausted = 1, kUtfTargetExhausted = 2, kUtfSourceIllegal = 3 };
enum UtfMode { kUtfStrict = 0, kUtfLenient = 1 };

KTL_EXPORT int ConvertUTF32toUTF16(const unsigned int** ppSrc, const unsigned int* pSrcEnd,
                                   unsigned short** ppDst, unsigned short* pDstEnd, int nMode);
KTL_EXPORT int ConvertUTF16toUTF32(const unsigned short** ppSrc, const unsigned short* pSrcEnd,
                                   unsigned int** ppDst, unsigned int* pDstEnd, int nMode);
KTL_EXPORT int ConvertUTF16toUTF8(const unsigned short** ppSrc, const unsigned short* pSrcEnd,
                                  unsigned char** ppDst, unsigned char* pDstEnd, int nMode);
KTL_EXPORT int ConvertUTF8toUTF16(const unsigned char** ppSrc, const unsigned char* pSrcEnd,
                                  unsigned short** ppDst, unsigned short* pDstEnd, int nMode);
KTL_EXPORT int ConvertUTF32toUTF8(const unsigned int** ppSrc, const unsigned int* pSrcEnd,
                                  unsigned char** ppDst, unsigned char* pDstEnd, int nMode);
KTL_EXPORT int ConvertUTF8toUTF32(const unsigned char** ppSrc, const unsigned char* pSrcEnd,
                                  unsigned int** ppDst, unsigned int* pDstEnd, int nMode);

// 1 when the nLen bytes at p (nLen 1-4) form one well-formed UTF-8 character, else 0.
KTL_EXPORT int isLegalUTF8(const unsigned char* p, int nLen);
// 1 when the sequence that starts at p, as long as its lead byte says, ends at or before pEnd
// and is well-formed, else 0.
KTL_EXPORT int isLegalUTF8Sequence(const unsigned char* p, const unsigned char* pEnd);

// Lenient conversions of exactly nSrc units into a NUL-terminated buffer of nDst units (the
// text takes at most nDst - 1 of them). On any non-zero result the buffer holds the empty string;
// a buffer of no units returns 2 and is not touched.
KTL_EXPORT int UTF16ToUTF8(const unsigned short* pSrc, int nSrcUnits, char* pDst, int nDstBytes);
KTL_EXPORT int UTF8ToUTF16(const unsigned char* pSrc, int nSrcBytes, unsigned short* pDst, int nDstUnits);
