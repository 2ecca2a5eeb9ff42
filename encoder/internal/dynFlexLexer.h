// The coeff-file scanner: a flex scanner class over one input stream.
#pragma once

#include <iostream>
#include <stdexcept>
#include <string>

// The generated scanner base class dynBaseFlexLexer (buffers, tables); declared once per
// translation unit. The generated scanner source declares it itself before this header.
#ifndef KTL_DYN_BASE_LEXER_DECLARED
#define KTL_DYN_BASE_LEXER_DECLARED
#undef yyFlexLexer
#define yyFlexLexer dynBaseFlexLexer
#include <FlexLexer.h>
#undef yyFlexLexer
#endif

class Config_type;

// A fatal scanner condition (no memory to grow the buffer, a failing input stream). It ends
// the parse it happened in, never the process.
class dynScannerError : public std::runtime_error {
  public:
    explicit dynScannerError(const char* text) : std::runtime_error(text) {}
};

// The scanner of one coeff-file parse: it reads its stream a line at a time into a
// buffer that starts at 16384 bytes and doubles whenever an item does not fit, and appends the
// transitions it reads to the event list of its Config_type.
class dynFlexLexer : public dynBaseFlexLexer {
  public:
    dynFlexLexer(std::istream* in = nullptr, std::ostream* out = nullptr)
        : dynBaseFlexLexer(in, out), m_pIn(in) {}
    ~dynFlexLexer() override = default;

    void SetConfig(Config_type* config) { m_pConfig = config; }

    // Scans the whole input: 0 at its end or at EXIT, -1 at an invalid timecode.
    int yylex() override;

  protected:
    int LexerInput(char* buf, int max_size) override;
    // Throws dynScannerError with the text.
    void LexerError(const char* msg) override;

  private:
    std::istream* m_pIn; // the caller's stream; its failed state ends the input too
    Config_type* m_pConfig = nullptr;
};
