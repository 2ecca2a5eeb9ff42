/* Scanner of the encoder configuration file.
 *
 * Every state but the INPUT line and the coefficient row accepts the BEGIN lines first, then
 * the block's own items in table order, then the common items (line ends, blanks, comments,
 * and any other character as a syntax error). Flex takes the longest match and, between
 * matches of the same length, the rule written first.
 *
 * The input buffer (16384 bytes) never grows ("reject" keeps flex from enlarging it), so one
 * item is bounded by the buffer; a longer item, like a failing input stream, ends the parse
 * through LexerError, which throws instead of ending the process.
 */
%option c++ prefix="cfgBase" yyclass="cfgFlexLexer"
%option yylineno noyywrap nodefault reject
%option warn

%{
#include <cstdint>
#include <cstdlib>
#include <cstring>

#define KTL_CFG_BASE_LEXER_DECLARED
#include "encoder/EncReport.h"
#include "encoder/internal/cfgFlexLexer.h"
#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/MixConfig.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "streamformat/KTLHDFile.h"

#define CFG (*m_pConfig)
/* What the file asks goes into the request; settings that the validation or the set-up amend
   later get the same value in their working copy. */
#define REQ (m_pConfig->m_Request)

namespace {
// The leading digits of a value word as a 32-bit setting; values beyond its range saturate.
int32_t ValueInt(const char* text)
{
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}
}  // namespace
/* Channel-set items need a channel set begun in this file. */
#define NEED_CHSET if (pChSetObj == nullptr) return -1
%}

BL      [ \t]+
OB      [ \t]*
EQ      [ \t]*=[ \t]*
EOL     \n|\r|\r\n
NAME    [A-Za-z0-9_.]+
DIGITS  [0-9]+
DEC     [0-9]+\.[0-9]+
TC      [0-2][0-9]:[0-5][0-9]:[0-5][0-9][:;][0-2][0-9]
RATEVAL {DIGITS}|{DIGITS}[KM]|{DEC}[KM]
LINE    [^\r\n]*{EOL}

%x CHSET LOSSY LOSSLESS LBR PACKAGE ASSET MIXCFG REMAP MATRIX FILEINFO ASSETINFO INPUTLN COEFROW

%%
        /* Runs at every entry: a scanner without its configuration accepts nothing. */
        if (m_pConfig == nullptr) return -1;

  /* ---------------------------------------------------------------- BEGIN lines */
<INITIAL,CHSET,LOSSY,LOSSLESS,LBR,PACKAGE,ASSET,MIXCFG,REMAP,MATRIX,FILEINFO,ASSETINFO>{
BEGIN{BL}CHSETOBJ{BL}{NAME}  {
        pChSetObj = new CKTLEncChSetObj(CFG, GetLastString());
        CFG.m_ChSetObjs.push_back(pChSetObj);
        BEGIN(CHSET);
    }
BEGIN{BL}LOSSY  {
        CFG.AskEncodeMode(KTLENC_MODE_LOSSY, true);
        BEGIN(LOSSY);
    }
BEGIN{BL}LOSSLESS  {
        CFG.AskEncodeMode(KTLENC_MODE_LOSSLESS, true);
        CFG.AskEncodeMode(KTLENC_MODE_NAV_TABLE, true);
        CFG.AskEncodeMode(KTLENC_MODE_NAV_IN_FRAMES, true);
        REQ.m_nNavTableInterval = 1;
        BEGIN(LOSSLESS);
    }
BEGIN{BL}LBR  {
        CFG.AskEncodeMode(KTLENC_MODE_LOSSY, true);
        CFG.AskEncodeMode(KTLENC_MODE_LBR, true);
        BEGIN(LBR);
    }
BEGIN{BL}FILEINFO{OB}{EOL}  {
        CFG.m_pKTLHDFile->SetMode(KTLHD_MODE_FILEINFO, true);
        BEGIN(FILEINFO);
    }
}
  /* Inside FILEINFO a BEGIN ASSETINFO line is text. */
<INITIAL,CHSET,LOSSY,LOSSLESS,LBR,PACKAGE,ASSET,MIXCFG,REMAP,MATRIX,ASSETINFO>{
BEGIN{BL}ASSETINFO{OB}{EOL}  { BEGIN(ASSETINFO); }
}
<INITIAL,CHSET,LOSSY,LOSSLESS,LBR,PACKAGE,ASSET,MIXCFG,REMAP,MATRIX,FILEINFO,ASSETINFO>{
BEGIN{BL}PACKAGE  { BEGIN(PACKAGE); }
BEGIN{BL}ASSET  { BEGIN(ASSET); }
BEGIN{BL}MIXCONFIG  {
        pMixConfig = new CKTLEncMixConfig("Not Specified");
        CFG.m_MixConfigs.push_back(pMixConfig);
        BEGIN(MIXCFG);
    }
BEGIN{BL}REMAPSPEAKER  { BEGIN(REMAP); }
BEGIN{BL}MATRIX{BL}{NAME}  {
        pMatrix = new CMatrix(GetLastString());
        CFG.m_Matrices.push_back(pMatrix);
        BEGIN(MATRIX);
    }
}

  /* ---------------------------------------------------------------- CHSETOBJ */
<CHSET>{
BITWIDTH{EQ}{DIGITS}  { NEED_CHSET; pChSetObj->m_nBitWidth = ValueInt(GetLastString()); }
SAMPLERATE{EQ}{DIGITS}  { NEED_CHSET; pChSetObj->m_nFsChSet = ValueInt(GetLastString()); }
EMBEDDED_STEREO  { NEED_CHSET; pChSetObj->SetMode(KTLCHSETOBJ_MODE_EMBED_STEREO_SET, true); }
CHANNEL{BL}{NAME}{BL}{NAME}  {
        NEED_CHSET;
        /* Label: drop "CHANNEL" and the blank after it, then leading blanks, then the text
           from the last blank on; the speaker is the last word. */
        std::string text(yytext, yyleng);
        std::string rest = text.substr(text.find_first_of(" \t") + 1);
        rest.erase(0, rest.find_first_not_of(" \t"));
        std::string speaker = GetLastString();
        std::string label = rest.substr(0, rest.find_last_of(" \t"));
        label.erase(label.find_last_not_of(" \t") + 1);
        pChSetObj->AddChannel(label, speaker);
    }
DOWNMIX_MATRIX{EQ}{NAME}  {
        NEED_CHSET;
        pChSetObj->m_sMatrixTag = GetLastString();
        pChSetObj->SetMode(KTLCHSETOBJ_MODE_DWNMIX_ENABLED, true);
        pChSetObj->SetMode(KTLCHSETOBJ_MODE_DWNMIX_EMBEDDED, true);
    }
END{BL}CHSETOBJ  { BEGIN(INITIAL); }
}

  /* ---------------------------------------------------------------- LOSSY */
<LOSSY>{
BITRATE{EQ}{RATEVAL}  { REQ.m_nRequestedBitRate = ValueInt(GetLastString()); }
ATTENUATE_REAR_CH  { REQ.m_bAttenuateRearCh = CFG.m_bAttenuateRearCh = true; }
ES_PHASE_SHIFT  { REQ.m_bESPhaseShift = CFG.m_bESPhaseShift = true; }
PRE_MIXED_ES  { REQ.m_bPreMixedES = true; }
SECONDARY_AUDIO  { CFG.AskEncodeMode(KTLENC_MODE_SECONDARY_AUDIO, true); }
EMBED_PRIMARY_IN_EXTSS  { CFG.AskEncodeMode(KTLENC_MODE_PRIMARY_IN_EXTSS, true); }
ENABLE_DRC  { REQ.m_bDRCEnable = true; }
ENABLE_CORE_X96_XLL_COMBO  { CFG.AskEncodeMode(KTLENC_MODE_CORE_X96_XLL, true); }
DRC_PROFILE{EQ}DRC_PROFILE_NONE  { REQ.m_nDRCProfile = 0; }
DRC_PROFILE{EQ}DRC_PROFILE_FILM_LIGHT  { REQ.m_nDRCProfile = 1; }
DRC_PROFILE{EQ}DRC_PROFILE_FILM_STANDARD  { REQ.m_nDRCProfile = 2; }
DRC_PROFILE{EQ}DRC_PROFILE_MUSIC_LIGHT  { REQ.m_nDRCProfile = 3; }
DRC_PROFILE{EQ}DRC_PROFILE_MUSIC_STANDARD  { REQ.m_nDRCProfile = 4; }
DRC_PROFILE{EQ}DRC_PROFILE_SPEECH  { REQ.m_nDRCProfile = 5; }
ENABLE_0DB_DMIX_SCALE  { REQ.m_b0dBDmixScale = true; }
DISABLE_BCCORE  { CFG.AskEncodeMode(KTLENC_MODE_NO_BCCORE, true); }
LOWBITRATE_CORE  { CFG.AskEncodeMode(KTLENC_MODE_LOWBITRATE_CORE, true); }
END{BL}LOSSY  { BEGIN(CHSET); }
}

  /* ---------------------------------------------------------------- LOSSLESS */
<LOSSLESS>{
EMBED_STEREO  { CFG.AskEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO, true); }
SCALEABLE_LSB  { CFG.AskEncodeMode(KTLENC_MODE_SCALABLE_LSB, true); }
TIMESTAMP  { CFG.AskEncodeMode(KTLENC_MODE_TIMESTAMP, true); }
NAV_TABLE_FRAME_INTERVAL{EQ}{DIGITS}  {
        REQ.m_nNavTableInterval = ValueInt(GetLastString());
        CFG.AskEncodeMode(KTLENC_MODE_NAV_TABLE, true);
        CFG.AskEncodeMode(KTLENC_MODE_NAV_IN_FRAMES, true);
    }
NAV_TABLE_TIME_INTERVAL{EQ}{DIGITS}  {
        REQ.m_nNavTableInterval = ValueInt(GetLastString());
        CFG.AskEncodeMode(KTLENC_MODE_NAV_TABLE, true);
        CFG.AskEncodeMode(KTLENC_MODE_NAV_IN_FRAMES, false);
    }
SPEAKER_CONFIG{EQ}{NAME}  { CFG.m_pSpkrConfig->m_MatrixNames.push_back(GetLastString()); }
END{BL}LOSSLESS  { BEGIN(CHSET); }
}

  /* ---------------------------------------------------------------- LBR */
<LBR>{
BITRATE{EQ}{RATEVAL}  { REQ.m_nRequestedBitRate = ValueInt(GetLastString()); }
SECONDARY_AUDIO  { CFG.AskEncodeMode(KTLENC_MODE_SECONDARY_AUDIO, true); }
LBR_EMBED_STEREO  { CFG.AskEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO, true); }
ENABLE_DRC  { REQ.m_bDRCEnable = true; }
BAND_LIMIT_RATIO{EQ}{DEC}  { REQ.m_rBandLimitRatio = static_cast<float>(std::atof(GetLastString())); }
END{BL}LBR  { BEGIN(INITIAL); }
}

  /* ---------------------------------------------------------------- PACKAGE */
<PACKAGE>{
TIMECODE{BL}RATE{EQ}(23\.976|24|25|29\.97|29\.97{BL}DROP|30|30{BL}DROP)  {
        REQ.m_sTCRate = std::strchr(yytext, '=') + 1;
    }
TIMECODE{BL}START{EQ}{TC}  { REQ.m_sTCStart = GetLastString(); }
TIMECODE{BL}REF{EQ}{TC}  { REQ.m_sTCRef = CFG.m_sTCRef = GetLastString(); }
AUTOPILOT{EQ}{DIGITS}  {
        REQ.m_nMediaType = CFG.m_nMediaType = ValueInt(GetLastString());
        REQ.m_sMediaTypeName = GetLastString();
        g_encReport.Say("******************************************\n"
                        "* WARNING AUTOPILOT MODE WILL BE REMOVED *\n"
                        "******************************************\n");
        g_encReport.Flush();
    }
MEDIA_TYPE{EQ}CD  { REQ.m_nMediaType = CFG.m_nMediaType = 2; REQ.m_sMediaTypeKeyValue = REQ.m_sMediaTypeName = GetLastString(); }
MEDIA_TYPE{EQ}DVDVideo  { REQ.m_nMediaType = CFG.m_nMediaType = 2; REQ.m_sMediaTypeKeyValue = REQ.m_sMediaTypeName = GetLastString(); }
MEDIA_TYPE{EQ}DVDVideo\/CD  { REQ.m_nMediaType = CFG.m_nMediaType = 2; REQ.m_sMediaTypeKeyValue = REQ.m_sMediaTypeName = GetLastString(); }
MEDIA_TYPE{EQ}HD-DVD\/BD  { REQ.m_nMediaType = CFG.m_nMediaType = 7; REQ.m_sMediaTypeKeyValue = REQ.m_sMediaTypeName = GetLastString(); }
MEDIA_TYPE{EQ}HD-DVD  { REQ.m_nMediaType = CFG.m_nMediaType = 7; REQ.m_nDiscKind = 0; REQ.m_sMediaTypeKeyValue = REQ.m_sMediaTypeName = GetLastString(); }
MEDIA_TYPE{EQ}BD  { REQ.m_nMediaType = CFG.m_nMediaType = 7; REQ.m_nDiscKind = 1; REQ.m_sMediaTypeKeyValue = REQ.m_sMediaTypeName = GetLastString(); }
MEDIA_TYPE{EQ}KTLHD_INTERNAL_TEST  { REQ.m_nMediaType = CFG.m_nMediaType = 7; REQ.m_nDiscKind = 2; REQ.m_sMediaTypeKeyValue = REQ.m_sMediaTypeName = GetLastString(); }
MEDIA_TYPE{EQ}BROADCAST  { REQ.m_nMediaType = CFG.m_nMediaType = 3; REQ.m_sMediaTypeKeyValue = REQ.m_sMediaTypeName = GetLastString(); }
ENABLE_FULL_EXT_CRC{EQ}{DIGITS}  { REQ.m_bFullExtCRC = ValueInt(GetLastString()) == 1; }
DIALOGNORM{EQ}-{DIGITS}  {
        const char* digits = std::strrchr(yytext, '-') + 1;
        REQ.m_nDialNorm = ValueInt(digits);
        REQ.m_bDialNormEnabled = REQ.m_nDialNorm != 31;
    }
MIXING_ASSET  { CFG.AskEncodeMode(KTLENC_MODE_MIXING_ASSET, true); }
1TO1_MIXING_ASSET  { CFG.AskEncodeMode(KTLENC_MODE_1TO1_MIXING_ASSET, true); }
TEST_DOWNMIX_SATURATION  { CFG.AskEncodeMode(KTLENC_MODE_TEST_DMIX_SATURATION, true); }
SINGLE_PRM_SCALE  { REQ.m_nPrmScaleMode = 1; }
MULTIPLE_PRM_SCALE  { REQ.m_nPrmScaleMode = 2; }
MIX_MATRIX_PRM_SCALE{EQ}SINGLE_PRM_SCALE  { REQ.m_nPrmScaleMode = 1; }
MIX_MATRIX_PRM_SCALE{EQ}MULTIPLE_PRM_SCALE  { REQ.m_nPrmScaleMode = 2; }
CONTROL_MIXER_DRC{EQ}DRC_PRM_LIMIT  { REQ.m_nCtrlMixerDRC = 0; }
CONTROL_MIXER_DRC{EQ}DRC_SEC_LIMIT  { REQ.m_nCtrlMixerDRC = 1; }
CONTROL_MIXER_DRC{EQ}DRC_PRM_SEC_LIMIT  { REQ.m_nCtrlMixerDRC = 2; }
CONTROL_MIXER_DRC{EQ}DRC_CUSTOM  { REQ.m_nCtrlMixerDRC = 3; }
LIMIT_DRC_PERCENT{EQ}{DIGITS}  { REQ.m_nLimitDRCPercent = ValueInt(GetLastString()); }
CUSTOM_DRC_DB{EQ}-?{DEC}  { REQ.m_rCustomDRCdB = static_cast<float>(std::atof(GetLastString())); }
NUM_FADE_IN_FRAMES{EQ}{DIGITS}  { REQ.m_nNumFadeInFrames = CFG.m_nNumFadeInFrames = ValueInt(GetLastString()); }
MIX_ASSET_NAME{EQ}{NAME}  { REQ.m_sMixAssetName = GetLastString(); REQ.m_bMixAssetNameSet = CFG.m_bMixAssetNameSet = true; }
END{BL}PACKAGE  { BEGIN(INITIAL); }
{NAME}  { CFG.m_PackageList.emplace_back(yytext, yyleng); }
}

  /* ---------------------------------------------------------------- ASSET */
<ASSET>{
END{BL}ASSET  { BEGIN(INITIAL); }
}

  /* ---------------------------------------------------------------- MIXCONFIG */
<MIXCFG>{
POSTMIXGAINADJ{EQ}-?{DEC}  { REQ.m_rPostMixGainAdj = static_cast<float>(std::atof(GetLastString())); }
{NAME}  { pMixConfig->m_MatrixNames.emplace_back(yytext, yyleng); }
END{BL}MIXCONFIG  { BEGIN(INITIAL); }
}

  /* ---------------------------------------------------------------- REMAPSPEAKER */
<REMAP>{
{NAME}  { CFG.m_pSpkrRemap->m_MatrixNames.emplace_back(yytext, yyleng); }
END{BL}REMAPSPEAKER  { BEGIN(INITIAL); }
}

  /* ---------------------------------------------------------------- MATRIX */
<MATRIX>{
INPUT  { BEGIN(INPUTLN); }
{NAME}{EQ}  {
        pMatrix->m_OutputTags.emplace_back(yytext, std::strcspn(yytext, " \t="));
        BEGIN(COEFROW);
    }
END{BL}MATRIX  { BEGIN(INITIAL); }
}

<INPUTLN>{
{NAME}  { pMatrix->m_InputTags.emplace_back(yytext, yyleng); }
{BL}  { }
{EOL}  { BEGIN(MATRIX); }
.  { ECHO; }
}

<COEFROW>{
INF  { pMatrix->m_rCoeffs.push_back(-100.0f); }
{DEC}  { pMatrix->m_rCoeffs.push_back(-static_cast<float>(std::atof(yytext))); }
"["{DEC}"]"  { pMatrix->m_rCoeffs.push_back(static_cast<float>(std::atof(yytext + 1))); }
{BL}  { }
{EOL}  { BEGIN(MATRIX); }
.  { ECHO; }
}

  /* ---------------------------------------------------------------- FILEINFO */
  /* A text line ends at its first line end, a carriage return included: in a file with
     carriage-return line ends the END line still closes the block. The END line may be
     indented like every other END line; it matches as long as the text line it also is and,
     written first, wins. */
<FILEINFO>{
{OB}END{BL}FILEINFO{OB}{EOL}  { BEGIN(INITIAL); }
{LINE}  { REQ.m_sFileInfo.append(yytext, yyleng); }
}

  /* ---------------------------------------------------------------- ASSETINFO */
<ASSETINFO>{
{OB}END{BL}ASSETINFO{OB}{EOL}  { BEGIN(INITIAL); }
{LINE}  {
        std::string text(yytext, yyleng);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        REQ.m_sAssetInfo = text;
        if (!text.empty()) REQ.m_bAssetInfoPresent = true;
    }
}

  /* ---------------------------------------------------------------- common items */
  /* A comment runs to the next line end of any kind, so a file with carriage-return line
     ends keeps everything after its first comment. */
<INITIAL,CHSET,LOSSY,LOSSLESS,LBR,PACKAGE,ASSET,MIXCFG,REMAP,MATRIX,FILEINFO,ASSETINFO>{
{EOL}  { }
{BL}  { }
;[^\r\n]*  { }
.  { return -1; }
}

<*><<EOF>>  { return 0; }

%%

const char* cfgFlexLexer::GetLastString()
{
    m_sWork.assign(yytext, yyleng);
    const size_t at = m_sWork.find_last_of("= \t");
    return at == std::string::npos ? m_sWork.c_str() : m_sWork.c_str() + at + 1;
}

int cfgFlexLexer::LexerInput(char* buf, int /*max_size*/)
{
    // A bad stream is an input failure even before the first character: reading it as an
    // empty file would report an empty configuration as parsed.
    if (yyin.bad() || (m_pIn != nullptr && m_pIn->bad())) return -1;
    if (yyin.eof() || yyin.fail() || (m_pIn != nullptr && m_pIn->fail())) return 0;
    yyin.get(buf[0]);
    if (yyin.eof()) return 0;
    if (yyin.bad()) return -1;
    return 1;
}

void cfgFlexLexer::LexerError(const char* msg)
{
    throw cfgScannerError(msg);
}
