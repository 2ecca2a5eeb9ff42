// The level-gated diagnostic printer and its one instance ODS.
//
// Messages go to the decoder's report sink (decreport; standard output by default) only when
// their level does not exceed the printer's level, which is 1 from start-up (level-2 messages are
// hidden). The formatted text is reported as it stands, so a percent sign in it (a file name, say)
// is not read as a format. A message longer than 259 characters is cut there; reporting never
// fails the caller. One decoding thread at a time uses the shared text.
#pragma once

#include <cstdint>

class CDebug {
  public:
    char text[260] = {}; // the last message formatted by info1_printf / info2_printf
    int32_t level = 1;   // messages of a level above it are not printed

    void info_printf(int messageLevel, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void info1_printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void info2_printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

extern CDebug ODS;
