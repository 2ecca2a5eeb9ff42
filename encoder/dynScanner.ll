/* Scanner of the coeff file (dynamic-metadata transitions).
 *
 * Every item fills its line alone: any text up to the end of a line is itself an item (the
 * last rule), which wins over any shorter keyword item, so a keyword with blanks before or
 * after it on its line is reported as not recognised. Between matches of the same length the
 * rule written first wins: the timebase items and BEGIN TRANSITION first, then the items of a
 * transition, then EXIT, line ends, blanks, comments and the unrecognised text.
 *
 * The input is read a line at a time (never beyond the line being matched). The buffer starts
 * at 16384 bytes and doubles whenever an item does not fit; a failure to grow
 * it, like a failing input stream, ends the parse through LexerError, which throws instead of
 * ending the process.
 */
%option c++ prefix="dynBase" yyclass="dynFlexLexer"
%option yylineno noyywrap nodefault
%option warn

%{
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#define KTL_DYN_BASE_LEXER_DECLARED
#include "encoder/EncReport.h"
#include "encoder/internal/dynFlexLexer.h"
#include "encoder/internal/CoeffEvents.h"
#include "encoder/internal/ConfigType.h"

#define EV (m_pConfig->m_DynEvents)
#define ITEM std::string(yytext, yyleng)

namespace {
// The digits after the last '-' or '=' of an item; values beyond the range saturate.
long long ValueDigits(const char* text, long long max)
{
    const char* at = std::strrchr(text, '-');
    if (at == nullptr) at = std::strrchr(text, '=');
    const long long v = std::strtoll(at == nullptr ? text : at + 1, nullptr, 10);
    return v > max ? max : v;
}
}  // namespace
%}

BL      [ \t]+
EQ      [ \t]*=[ \t]*
EOL     \n|\r|\r\n
ID      [A-Za-z0-9_]+
DIGITS  [0-9]+
DEC     [0-9]+\.[0-9]+
TC      [0-2][0-9]:[0-5][0-9]:[0-5][0-9][:;][0-2][0-9]
RATE    23\.976|24|25|29\.97|29\.97{BL}DROP|30|30{BL}DROP
CLOCK   32000|44100|48000|64000|88200|96000|128000|176400|192000|256000|352800|384000

%x TRANS

%%
        /* Runs at every entry: a scanner without its configuration accepts nothing. */
        if (m_pConfig == nullptr) return -1;

  /* ---------------------------------------------------------------- timebase, transitions */
<INITIAL,TRANS>{
TIMECODE_RATE{EQ}({RATE})  { EV.TCRate(std::strchr(yytext, '=') + 1); }
TIMECODE_CLOCK{EQ}({CLOCK})  { EV.TCClock(ITEM); }
TIMECODE_START{EQ}{TC}  { EV.TCStart(ITEM); }
BEGIN{BL}TRANSITION{BL}{ID}  {
        EV.Event(ITEM);
        BEGIN(TRANS);
    }
}

  /* ---------------------------------------------------------------- inside a transition */
<TRANS>{
TIMECODE{EQ}{TC}  {
        if (!EV.CheckTimecode(ITEM)) {
            g_encReport.Say("Invalid timecode %s specifed for tc rate and clock\n", yytext);
            return -1;
        }
        EV.Time(ITEM);
        EV.SetEventType(KTLEVENT_NONE);
    }
FRAME{EQ}{DIGITS}  {
        EV.FrameIndex(static_cast<unsigned int>(ValueDigits(yytext, UINT32_MAX)));
        EV.SetEventType(KTLEVENT_NONE);
    }
ALL_PRIMARY_CH_SCALE{EQ}{DEC}  {
        EV.Gain(ITEM);
        EV.SetMatrixName("*");
        EV.SetOutputName("*");
        EV.SetInputName("*");
        EV.SetCoeffFlag(false);
        EV.SetEventType(KTLEVENT_PRM_SCALE);
    }
MATRIX_NAME{EQ}{ID}  { std::string item = ITEM; EV.SetMatrixName(functions::GetLastString(item)); }
OUTPUT_NAME{EQ}{ID}  { std::string item = ITEM; EV.SetOutputName(functions::GetLastString(item)); }
INPUT_NAME{EQ}{ID}  { std::string item = ITEM; EV.SetInputName(functions::GetLastString(item)); }
PRIMARY_CH_SCALE{EQ}{DEC}  {
        EV.Gain(ITEM);
        EV.SetCoeffFlag(false);
        EV.SetEventType(KTLEVENT_PRM_SCALE);
    }
MIX_COEFF{EQ}{DEC}  {
        EV.Gain(ITEM);
        EV.SetCoeffFlag(true);
        EV.SetEventType(KTLEVENT_MIX_COEFF);
    }
DRC_PROFILE{EQ}DRC_PROFILE_NONE  { EV.SetIntValue(0); EV.SetEventType(KTLEVENT_DRC_PROFILE); }
DRC_PROFILE{EQ}DRC_PROFILE_FILM_LIGHT  { EV.SetIntValue(1); EV.SetEventType(KTLEVENT_DRC_PROFILE); }
DRC_PROFILE{EQ}DRC_PROFILE_FILM_STANDARD  { EV.SetIntValue(2); EV.SetEventType(KTLEVENT_DRC_PROFILE); }
DRC_PROFILE{EQ}DRC_PROFILE_MUSIC_LIGHT  { EV.SetIntValue(3); EV.SetEventType(KTLEVENT_DRC_PROFILE); }
DRC_PROFILE{EQ}DRC_PROFILE_MUSIC_STANDARD  { EV.SetIntValue(4); EV.SetEventType(KTLEVENT_DRC_PROFILE); }
DRC_PROFILE{EQ}DRC_PROFILE_SPEECH  { EV.SetIntValue(5); EV.SetEventType(KTLEVENT_DRC_PROFILE); }
DIALOGNORM{EQ}-{DIGITS}  {
        EV.SetIntValue(static_cast<int>(ValueDigits(yytext, INT32_MAX)));
        EV.SetEventType(KTLEVENT_DIALNORM);
    }
DISABLE_ES_DMIX  { EV.SetIntValue(1); EV.SetEventType(KTLEVENT_DISABLE_ES_DMIX); }
ENABLE_ES_DMIX  { EV.SetIntValue(0); EV.SetEventType(KTLEVENT_DISABLE_ES_DMIX); }
DISABLE_ADPCM  { EV.SetIntValue(1); EV.SetEventType(KTLEVENT_DISABLE_ADPCM); }
ENABLE_ADPCM  { EV.SetIntValue(0); EV.SetEventType(KTLEVENT_DISABLE_ADPCM); }
ENABLE_BRANCH  { EV.SetIntValue(1); EV.SetEventType(KTLEVENT_BRANCH_POINT); }
POSTMIXGAINADJ{EQ}-?{DEC}  {
        EV.Gain(ITEM);
        EV.SetEventType(KTLEVENT_POST_MIX_GAIN);
    }
END{BL}TRANSITION  {
        EV.EventEnd(ITEM);
        BEGIN(INITIAL);
    }
}

  /* ---------------------------------------------------------------- common items */
<INITIAL,TRANS>{
EXIT  { return 0; }
{EOL}  { }
{BL}  { }
;[^\r\n]*  { }
[^\r\n]+  { functions::Error(ITEM.c_str()); }
}

<*><<EOF>>  { return 0; }

%%

int dynFlexLexer::LexerInput(char* buf, int max_size)
{
    // Reads up to the end of the current line (or max_size characters): never past the line of
    // the item being matched, and a long line costs a few refills instead of one per character,
    // each of which makes flex scan the item matched so far again.
    if (yyin.eof() || yyin.fail() || (m_pIn != nullptr && m_pIn->fail())) return 0;
    int n = 0;
    while (n < max_size) {
        const int c = yyin.get();
        if (c == std::char_traits<char>::eof()) break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (yyin.bad()) return -1;
    return n;
}

void dynFlexLexer::LexerError(const char* msg)
{
    throw dynScannerError(msg);
}
