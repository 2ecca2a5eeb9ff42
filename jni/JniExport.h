// Export marker of the front end's native libraries.
//
// Both libraries are built with hidden visibility: a symbol reaches the dynamic symbol table
// only when it is declared with KTL_EXPORT (C linkage, default visibility) or is a JNI native
// declared with JNIEXPORT. Everything else stays private to its library.
#pragma once

#ifdef __cplusplus
#define KTL_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define KTL_EXPORT __attribute__((visibility("default")))
#endif
