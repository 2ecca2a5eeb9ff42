/*
 * Turns a numeric result code into a readable message. A code is a module base in thousands plus a
 * number from 1 to 999 within it; base 0 belongs to the job server itself. For the other bases,
 * numbers 1 to 17 share one table of common texts and higher numbers index the table of the
 * module, whose entry 0 is the prefix put before either kind. The position of a text in its table
 * is its code, so new texts go at the end of a table.
 */
#include "jobserver/internal/ErrorMsg.h"

#include <cstddef>
#include <iterator>

// Given back alone, without a module prefix, when a code has no text.
const char* const unknownErr = "Unknown error";

namespace {

// Job server texts, entry 0 the prefix and entry i the text of code i.
const char* const errorMsgTblAppSpecific[] = {
    "Job Queue: ",
    "Job canceled",
    "Insufficient input channels provided",
    "Audio bus allocation",
    "Queue command invalid",
    "Queue allocation",
    "Encode transaction allocation",
    "Module Id invalid",
    "Module allocation",
    "Encode duration is too short to implement the specified static primary audio attenuation",
    "Unable to delete specified log file",
    "Unable to open PBR output file",
    "PBR initialization unable to allocate timecode object",
    "PBR unknown library error",
    "PBR unable to delete PBR output file",
    "Input file bitdepth does not match config file",
    "Input file samplerate does not match config file",
    "Job conflict - output file in use by another job",
    "Transaction - Unknown Exception",
    "No input samples to encode",
};

// Job server texts of the encode command parser's results: entry i is the text of code
// CMD_PARSER_FIRST_CODE + i. They share the job server's prefix.
constexpr int32_t CMD_PARSER_FIRST_CODE = 41;
// The 13 entries cover codes 41 to 53. The job server's own table ends at 19, so codes 20 to 40
// have no text; were that table to grow past 40, this one would hide its entries, because it is
// searched first.
const char* const errorMsgTblCmdParser[] = {
    "Encode command has no input files",
    "Encode command has no configuration file",
    "Unable to open configuration file for reading",
    "Configuration file has no sample rate for the first channel set",
    "Configuration file media type missing or invalid",
    "SMPTE timecode invalid at the specified frame rate",
    "SMPTE timecode conversion failed",
    "SMPTE frame rate missing or invalid",
    "Encode start time before file start time or not before encode end time",
    "Encode end time after file end time",
    "Encode command parameter has no closing quote",
    "Encode command input file has no closing quote",
    "Configuration file syntax error before its sample rate or media type",
};

// Codes 1 to 17 of every module base; entry i - 1 is the text of code i.
const char* const errorMsgTblCommon[] = {
    "Function not implemented",
    "Module invalid",
    "Module state invalid",
    "Module open object invalid",
    "Module initialization object invalid",
    "Parameter invalid",
    "Parameter object invalid",
    "Input object invalid",
    "Output object invalid",
    "Data object invalid",
    "Data type invalid",
    "Data type unsupported",
    "Bus port unsupported",
    "Bus invalid",
    "Bus unassigned",
    "Bus channel count insufficient",
    "Metadata invalid",
};

// Module tables: entry 0 the prefix, entry i the text of code 17 + i.
const char* const errorMsgTblGraph[] = {
    "Graph: ",
    "Encode Canceled",
};

// Codes 2018 to 2027: 2023 is 17 + 6 and gives "Channel count invalid".
const char* const errorMsgTblAudioBus[] = {
    "Audio Bus: ",         "Buffer array allocation", "Channel allocation",      "Buffer pool allocation",
    "Metadata allocation", "Audio data allocation",   "Channel count invalid",   "Frame size invalid",
    "Buffer type invalid", "Read buffer unavailable", "Write buffer unavilable",
};

// Codes 3018 to 3043. An entry inserted in the middle would shift the text of each code after it;
// 3030, for instance, is entry 13, the failed open for reading.
const char* const errorMsgTblAudioFileIn[] = {
    "Audio File Input: ",
    "Sample start/end times invalid",
    "No files specified",
    "Wave IO object allocation",
    "AIFF IO object allocation",
    "Extra channel buffer allocation",
    "File type unsupported",
    "Data audio allocation",
    "Files have different bitdepths",
    "Files have different samplerates",
    "Data routing table allocation",
    "PCMIO error base",
    "PCMIO memory buffer allocation",
    "Unable to open file for reading",
    "Unable to open file for writing",
    "File bitdepth unsupported",
    "File samplerate unsupported",
    "SSM data unavailable",
    "File get position",
    "File set position",
    "Cannot read header Id",
    "Cannot read header format",
    "Cannot read header data",
    "File seek",
    "File seek out of range",
    "Unable to read file",
    "Unable to write file",
};

// Codes 8018 to 8035, the last being the failed MD5 validation.
const char* const errorMsgTblEncoder[] = {
    "Encoder: ",
    "Initialization - invalid configuration file",
    "Unititialize",
    "Get mode",
    "Encode frame",
    "Get Header",
    "Get appendix",
    "Get MD5",
    "Unable to create encoder object",
    "Unable to open configuration file",
    "Configuration input stream allocation",
    "Unable to parse configuration file",
    "Configuration stream invalid",
    "Unable to obtain input buffer",
    "Unable to obtain encoded frame",
    "Audio data allocation",
    "Unable to allocate MD5 buffer",
    "Unable to convert filename to UTF-16",
    "Encoded file failed MD5 validation",
};

// Codes 12018 to 12022; a failed write is entry 4, so 12021.
const char* const errorMsgTblEncFileOut[] = {
    "Encoder File Output: ",
    "Mode invalid",
    "Unable to open file for writing",
    "File seek",
    "Unable to write to file - disk may be full",
    "Unable to delete encode output file",
};

// Codes 13018 to 13039. The frame rate mismatches take one entry per rate, 13020 for 23.976 up to
// 13031 for 60, with 13032 for an unknown rate.
const char* const errorMsgTblAAFFile[] = {
    "AAF File: ",
    "Parser allocation",
    "Unable to parse specified file",
    "Encode frame rate does not match AAF frame rate of 23.976",
    "Encode frame rate does not match AAF frame rate of 24",
    "Encode frame rate does not match AAF frame rate of 25",
    "Encode frame rate does not match AAF frame rate of 29.97 Drop",
    "Encode frame rate does not match AAF frame rate of 29.97",
    "Encode frame rate does not match AAF frame rate of 30 Drop",
    "Encode frame rate does not match AAF frame rate of 30",
    "Encode frame rate does not match AAF frame rate of 50",
    "Encode frame rate does not match AAF frame rate of 59.94 Drop",
    "Encode frame rate does not match AAF frame rate of 59.94",
    "Encode frame rate does not match AAF frame rate of 60 Drop",
    "Encode frame rate does not match AAF frame rate of 60",
    "Encode frame rate does not match AAF frame rate (unknown)",
    "More than one primary scaling mode was defined",
    "Insufficient number of primary scaling indices were specified",
    "Invalid primary scaling slot index specified",
    "Insufficient number of panning indices were specified",
    "Invalid panning slot index specified",
    "Unable to allocate UTF-16 file buffer",
    "Unable to convert AAF file to UTF-16",
};

// Codes 14018 to 14026; "EOF" is entry 3 and so has a code of its own, 14020.
const char* const errorMsgTblBranchPt[] = {
    "Branch Point: ",
    "Unable to open file for reading",
    "Invalid SMPTE timecode or samplerate",
    "EOF",
    "Error reading CSV file",
    "No valid entry within encode time frame found",
    "SMPTE timecode object allocation",
    "Timcode string allocation",
    "Branch point invalid",
    "Branch point out of time sequence",
};

// Codes 15018 to 15020.
const char* const errorMsgTblDownmixSatFile[] = {
    "Downmix Saturation File: ",
    "Unable to open file for writing",
    "Unable to write to file - disk may be full",
    "Unable to delete output file",
};

// Ties a base to its table. The length travels with the pointer because a plain pointer no longer
// knows the size of the array.
struct ModuleTable {
    int32_t base;
    const char* const* table;
    size_t length; // entries including the prefix
};

// Takes the array by reference so that N is deduced from it; a table that gains an entry needs no
// count changed by hand.
template <size_t N> constexpr ModuleTable module(int32_t base, const char* const (&table)[N]) {
    return ModuleTable{base, table, N};
}

// Bases are multiples of 1000 and need not be contiguous. A table that is not listed here is never
// reached, and codes under an unlisted base such as 4000 come out as unknown.
const ModuleTable kModules[] = {
    module(1000, errorMsgTblGraph),       module(2000, errorMsgTblAudioBus),
    module(3000, errorMsgTblAudioFileIn), module(8000, errorMsgTblEncoder),
    module(12000, errorMsgTblEncFileOut), module(13000, errorMsgTblAAFFile),
    module(14000, errorMsgTblBranchPt),   module(15000, errorMsgTblDownmixSatFile),
};

// The common table's size, 17, is also the offset of the module texts: adding a common text would
// move every module code up by one.
constexpr int32_t kCommonCodes = static_cast<int32_t>(std::size(errorMsgTblCommon));

} // namespace

// Looks a code up by its base and its remainder. For example, 8006 gives base 8000 and code 6,
// which is "Encoder: Parameter invalid", while 8026 gives code 26, entry 9, "Encoder: Unable to
// open configuration file".
std::string getErrorMsg(int32_t n) {
    const int32_t code = n % 1000;
    // The remainder takes the sign of n, so negative numbers end here together with 0 and exact
    // multiples such as 3000, and no table is indexed below entry 1.
    if (code <= 0) return unknownErr;
    const int32_t base = (n / 1000) * 1000;
    if (base == 0) {
        // Code 43 gives entry 2; codes below 41 turn negative and fall through to the job server's
        // own table.
        const int32_t parserEntry = code - CMD_PARSER_FIRST_CODE;
        if (parserEntry >= 0 && parserEntry < static_cast<int32_t>(std::size(errorMsgTblCmdParser)))
            return std::string(errorMsgTblAppSpecific[0]) + errorMsgTblCmdParser[parserEntry];
        if (code >= static_cast<int32_t>(std::size(errorMsgTblAppSpecific))) return unknownErr;
        return std::string(errorMsgTblAppSpecific[0]) + errorMsgTblAppSpecific[code];
    }
    for (const ModuleTable& m : kModules) {
        if (m.base != base) continue;
        if (code <= kCommonCodes) return std::string(m.table[0]) + errorMsgTblCommon[code - 1];
        // Code 18 gives entry 1, so entry 0, the prefix, is never taken for a message text.
        const size_t entry = static_cast<size_t>(code - kCommonCodes);
        if (entry >= m.length) return unknownErr;
        return std::string(m.table[0]) + m.table[entry];
    }
    return unknownErr;
}
