// The configuration-file scanner: a flex scanner class over one input stream.
#pragma once

#include <iostream>
#include <stdexcept>
#include <string>

// The generated scanner base class cfgBaseFlexLexer (buffers, tables); declared once per
// translation unit. The generated scanner source declares it itself before this header.
#ifndef KTL_CFG_BASE_LEXER_DECLARED
#define KTL_CFG_BASE_LEXER_DECLARED
#undef yyFlexLexer
#define yyFlexLexer cfgBaseFlexLexer
#include <FlexLexer.h>
#undef yyFlexLexer
#endif

class Config_type;
class CKTLEncChSetObj;
class CMatrix;
class CKTLEncMixConfig;

// A fatal scanner condition (an item longer than the input buffer, a failing input stream).
// It ends the parse it happened in, never the process.
class cfgScannerError : public std::runtime_error {
  public:
    explicit cfgScannerError(const char* text) : std::runtime_error(text) {}
};

// The scanner of one parse: it reads its stream one character at a time into a 16384-byte
// buffer that never grows, performs the action of every item it matches on its Config_type and
// keeps its parse state (current channel set, matrix and mix configuration) to itself.
class cfgFlexLexer : public cfgBaseFlexLexer {
  public:
    cfgFlexLexer(std::istream* in = nullptr, std::ostream* out = nullptr)
        : cfgBaseFlexLexer(in, out), m_pIn(in) {}
    ~cfgFlexLexer() override = default;

    void SetConfig(Config_type* config) { m_pConfig = config; }

    // Scans the whole input: 0 at its end, -1 at the first character no item accepts.
    int yylex() override;

    // The value word of the current item: the text after its last '=', blank or tab.
    const char* GetLastString();

  protected:
    int LexerInput(char* buf, int max_size) override;
    // Throws cfgScannerError with the text.
    void LexerError(const char* msg) override;

  private:
    std::istream* m_pIn; // the caller's stream; its failed state ends the input too
    Config_type* m_pConfig = nullptr;
    std::string m_sWork;
    CKTLEncChSetObj* pChSetObj = nullptr;
    CMatrix* pMatrix = nullptr;
    CKTLEncMixConfig* pMixConfig = nullptr;
};
