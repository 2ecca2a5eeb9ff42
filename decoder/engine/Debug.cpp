/*
 * Prints formatted diagnostics through decreport::Say when the object's level is high enough.
 * info_printf allocates a string of the exact length; the two fixed-level methods format into the
 * shared member text, cutting long messages and overwriting it even when nothing is printed.
 */
#include "decoder/engine/internal/Debug.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "decoder/engine/DecReport.h"

CDebug ODS;

void CDebug::info_printf(int messageLevel, const char* fmt, ...) {
    if (level < messageLevel) return;
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // Measuring consumes an argument list, so it runs on a copy and args stays fresh for the
    // second pass.
    va_copy(copy, args);
    const int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n >= 0) {
        std::string out(size_t(n) + 1, '\0');
        vsnprintf(out.data(), out.size(), fmt, args);
        decreport::Say("%s", out.c_str());
    }
    va_end(args);
}

void CDebug::info1_printf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (level >= 1) decreport::Say("%s", text);
}

void CDebug::info2_printf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (level >= 2) decreport::Say("%s", text);
}
