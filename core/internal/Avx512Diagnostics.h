// GCC 12's 512-bit intrinsics pass an undefined vector as the unused merge source of their masked
// builtins, which its own uninitialised-use checks then report at every inlined call; the warning
// is false. Code using those intrinsics goes between these two marks, which turn the checks off
// for it alone.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define KTL_AVX512_CODE_BEGIN                                                                                \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")                     \
        _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define KTL_AVX512_CODE_END _Pragma("GCC diagnostic pop")
#else
#define KTL_AVX512_CODE_BEGIN
#define KTL_AVX512_CODE_END
#endif
