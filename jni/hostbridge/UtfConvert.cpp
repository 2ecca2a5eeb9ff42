// UTF-8 / UTF-16 / UTF-32 conversions.
//
// Every converter is one loop: decode a character from the source form, decide what its value
// may become in the target form, encode it. Decoding stops on a cut-short sequence (1) or an
// ill-formed one (3). What a decoded value may become:
//   UTF-16 input: an unpaired surrogate is ill-formed; strict stops with 3, lenient carries the
//     surrogate's own value through.
//   UTF-8 input: a surrogate value stops with 3 (strict) or becomes U+FFFD (lenient); a value
//     above U+10FFFF does the same for UTF-16 output, and is written as U+FFFD with 3 recorded
//     (conversion going on) for UTF-32 output.
//   UTF-32 input: a surrogate value stops with 3 (strict); lenient writes U+FFFD for UTF-16
//     output and the value itself (three bytes) for UTF-8 output. A value above U+10FFFF is
//     skipped with 3 recorded (strict, UTF-16 output), else written as U+FFFD (with 3 recorded
//     for UTF-8 output).
#include "jni/hostbridge/internal/UtfConvert.h"

#include <cstdint>

namespace {

constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint32_t kMaxScalar = 0x10FFFF;
constexpr uint32_t kHighFirst = 0xD800, kHighLast = 0xDBFF, kLowFirst = 0xDC00, kLowLast = 0xDFFF;

bool isSurrogate(uint32_t ch) {
    return ch >= kHighFirst && ch <= kLowLast;
}

// Trailing bytes after a lead byte: 0 for 0x00-0xBF, 1 for 0xC0-0xDF, 2 for 0xE0-0xEF,
// 3 for 0xF0-0xF7, 4 for 0xF8-0xFB, 5 for 0xFC-0xFF.
int trailingBytes(unsigned char lead) {
    if (lead < 0xC0) return 0;
    if (lead < 0xE0) return 1;
    if (lead < 0xF0) return 2;
    if (lead < 0xF8) return 3;
    return lead < 0xFC ? 4 : 5;
}
// Subtracted from the sum of a sequence of n + 1 bytes (each step shifted by 6): the lead-byte
// marks and continuation marks of that length.
constexpr uint32_t kOffsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                  0x03C82080u, 0xFA082080u, 0x82082080u};
// Lead-byte mark by sequence length.
constexpr unsigned char kFirstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

// What happens to a decoded value before it is encoded.
enum class Action {
    Write,          // write it
    Replace,        // write U+FFFD
    Stop,           // ill-formed: stop with 3 before it
    Skip,           // ill-formed: record 3, write nothing, go on
    ReplaceAndFlag, // write U+FFFD, record 3, go on
};

// ---- Decoders: read one character, advance src; return 0, 1 or 3 (src then unchanged) ----

int decode(const unsigned char*& src, const unsigned char* end, int, uint32_t& ch) {
    const int extra = trailingBytes(*src);
    if (extra >= end - src) return kUtfSourceExhausted;
    if (!isLegalUTF8(src, extra + 1)) return kUtfSourceIllegal;
    ch = 0;
    for (int i = 0; i <= extra; ++i)
        ch = (ch << (i == 0 ? 0 : 6)) + *src++;
    ch -= kOffsets[extra];
    return kUtfOk;
}

int decode(const unsigned short*& src, const unsigned short* end, int nMode, uint32_t& ch) {
    const uint32_t unit = src[0];
    if (unit >= kHighFirst && unit <= kHighLast) {
        if (src + 1 == end) return kUtfSourceExhausted;
        const uint32_t low = src[1];
        if (low >= kLowFirst && low <= kLowLast) {
            ch = ((unit - kHighFirst) << 10) + (low - kLowFirst) + 0x10000;
            src += 2;
            return kUtfOk;
        }
    }
    if (isSurrogate(unit) && nMode == kUtfStrict) return kUtfSourceIllegal;
    ch = unit;
    ++src;
    return kUtfOk;
}

int decode(const unsigned int*& src, const unsigned int*, int, uint32_t& ch) {
    ch = *src++;
    return kUtfOk;
}

// ---- Encoders: write one character when it fits whole ----

bool encode(uint32_t ch, unsigned char*& dst, unsigned char* end) {
    const int n = ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
    if (end - dst < n) return false;
    for (int i = n - 1; i > 0; --i) {
        dst[i] = static_cast<unsigned char>((ch & 0x3F) | 0x80);
        ch >>= 6;
    }
    dst[0] = static_cast<unsigned char>(ch | kFirstByteMark[n]);
    dst += n;
    return true;
}

bool encode(uint32_t ch, unsigned short*& dst, unsigned short* end) {
    if (ch < 0x10000) {
        if (end - dst < 1) return false;
        *dst++ = static_cast<unsigned short>(ch);
        return true;
    }
    if (end - dst < 2) return false;
    ch -= 0x10000;
    *dst++ = static_cast<unsigned short>(kHighFirst + (ch >> 10));
    *dst++ = static_cast<unsigned short>(kLowFirst + (ch & 0x3FF));
    return true;
}

bool encode(uint32_t ch, unsigned int*& dst, unsigned int* end) {
    if (end - dst < 1) return false;
    *dst++ = ch;
    return true;
}

// ---- What each pair of forms does with a decoded value ----

Action fromUtf8ToUtf16(uint32_t ch, int nMode) {
    if (isSurrogate(ch) || ch > kMaxScalar) return nMode == kUtfStrict ? Action::Stop : Action::Replace;
    return Action::Write;
}
Action fromUtf8ToUtf32(uint32_t ch, int nMode) {
    if (isSurrogate(ch)) return nMode == kUtfStrict ? Action::Stop : Action::Replace;
    return ch > kMaxScalar ? Action::ReplaceAndFlag : Action::Write;
}
Action fromUtf16(uint32_t, int) {
    return Action::Write;
}
Action fromUtf32ToUtf16(uint32_t ch, int nMode) {
    if (isSurrogate(ch)) return nMode == kUtfStrict ? Action::Stop : Action::Replace;
    if (ch > kMaxScalar) return nMode == kUtfStrict ? Action::Skip : Action::Replace;
    return Action::Write;
}
Action fromUtf32ToUtf8(uint32_t ch, int nMode) {
    if (isSurrogate(ch)) return nMode == kUtfStrict ? Action::Stop : Action::Write;
    return ch > kMaxScalar ? Action::ReplaceAndFlag : Action::Write;
}

template <typename Src, typename Dst>
int convert(const Src** ppSrc, const Src* pSrcEnd, Dst** ppDst, Dst* pDstEnd, int nMode,
            Action (*decide)(uint32_t, int)) {
    const Src* src = *ppSrc;
    Dst* dst = *ppDst;
    int result = kUtfOk;
    while (src < pSrcEnd) {
        const Src* start = src;
        uint32_t ch = 0;
        const int decoded = decode(src, pSrcEnd, nMode, ch);
        if (decoded != kUtfOk) {
            result = decoded;
            break;
        }
        const Action action = decide(ch, nMode);
        if (action == Action::Stop) {
            src = start;
            result = kUtfSourceIllegal;
            break;
        }
        if (action == Action::Skip) {
            result = kUtfSourceIllegal;
            continue;
        }
        if (action != Action::Write) ch = kReplacement;
        if (!encode(ch, dst, pDstEnd)) {
            src = start;
            result = kUtfTargetExhausted;
            break;
        }
        if (action == Action::ReplaceAndFlag) result = kUtfSourceIllegal;
    }
    *ppSrc = src;
    *ppDst = dst;
    return result;
}

// A lenient conversion of nSrc units into a NUL-terminated buffer of nDst units.
template <typename Src, typename Dst>
int convertTerminated(int (*converter)(const Src**, const Src*, Dst**, Dst*, int), const Src* pSrc, int nSrc,
                      Dst* pDst, int nDst) {
    if (pDst == nullptr || nDst < 1) return kUtfTargetExhausted;
    const Src* src = pSrc;
    Dst* dst = pDst;
    const int result = pSrc == nullptr || nSrc <= 0
                           ? kUtfOk
                           : converter(&src, pSrc + nSrc, &dst, pDst + nDst - 1, kUtfLenient);
    if (result != kUtfOk) dst = pDst;
    *dst = 0;
    return result;
}

} // namespace

int isLegalUTF8(const unsigned char* p, int nLen) {
    if (nLen < 1 || nLen > 4) return 0;
    // From the last byte back: continuation bytes 0x80-0xBF ...
    for (int i = nLen - 1; i >= 2; --i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    // ... the second byte narrowed by the lead byte (no overlong forms, no surrogates, nothing
    // above U+10FFFF) ...
    if (nLen >= 2) {
        const unsigned char second = p[1];
        if (second > 0xBF) return 0;
        switch (p[0]) {
        case 0xE0:
            if (second < 0xA0) return 0;
            break;
        case 0xED:
            if (second > 0x9F) return 0;
            break;
        case 0xF0:
            if (second < 0x90) return 0;
            break;
        case 0xF4:
            if (second > 0x8F) return 0;
            break;
        default:
            if (second < 0x80) return 0;
            break;
        }
    }
    // ... and a lead byte that can start a sequence.
    return (p[0] >= 0x80 && p[0] < 0xC2) || p[0] > 0xF4 ? 0 : 1;
}

int isLegalUTF8Sequence(const unsigned char* p, const unsigned char* pEnd) {
    if (p >= pEnd) return 0;
    const int length = trailingBytes(*p) + 1;
    if (length > pEnd - p) return 0;
    return isLegalUTF8(p, length);
}

int ConvertUTF32toUTF16(const unsigned int** ppSrc, const unsigned int* pSrcEnd, unsigned short** ppDst,
                        unsigned short* pDstEnd, int nMode) {
    return convert(ppSrc, pSrcEnd, ppDst, pDstEnd, nMode, fromUtf32ToUtf16);
}
int ConvertUTF16toUTF32(const unsigned short** ppSrc, const unsigned short* pSrcEnd, unsigned int** ppDst,
                        unsigned int* pDstEnd, int nMode) {
    return convert(ppSrc, pSrcEnd, ppDst, pDstEnd, nMode, fromUtf16);
}
int ConvertUTF16toUTF8(const unsigned short** ppSrc, const unsigned short* pSrcEnd, unsigned char** ppDst,
                       unsigned char* pDstEnd, int nMode) {
    return convert(ppSrc, pSrcEnd, ppDst, pDstEnd, nMode, fromUtf16);
}
int ConvertUTF8toUTF16(const unsigned char** ppSrc, const unsigned char* pSrcEnd, unsigned short** ppDst,
                       unsigned short* pDstEnd, int nMode) {
    return convert(ppSrc, pSrcEnd, ppDst, pDstEnd, nMode, fromUtf8ToUtf16);
}
int ConvertUTF32toUTF8(const unsigned int** ppSrc, const unsigned int* pSrcEnd, unsigned char** ppDst,
                       unsigned char* pDstEnd, int nMode) {
    return convert(ppSrc, pSrcEnd, ppDst, pDstEnd, nMode, fromUtf32ToUtf8);
}
int ConvertUTF8toUTF32(const unsigned char** ppSrc, const unsigned char* pSrcEnd, unsigned int** ppDst,
                       unsigned int* pDstEnd, int nMode) {
    return convert(ppSrc, pSrcEnd, ppDst, pDstEnd, nMode, fromUtf8ToUtf32);
}

int UTF16ToUTF8(const unsigned short* pSrc, int nSrcUnits, char* pDst, int nDstBytes) {
    return convertTerminated(ConvertUTF16toUTF8, pSrc, nSrcUnits, reinterpret_cast<unsigned char*>(pDst),
                             nDstBytes);
}
int UTF8ToUTF16(const unsigned char* pSrc, int nSrcBytes, unsigned short* pDst, int nDstUnits) {
    return convertTerminated(ConvertUTF8toUTF16, pSrc, nSrcBytes, pDst, nDstUnits);
}
