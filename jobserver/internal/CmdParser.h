// The encode command parser: turns the text of one encode command into the settings of one
// encode.
//
// A command is a list of double-quoted input paths followed by one-letter parameters:
//
//   "/in/L.wav" "/in/R.wav" -f"/cfg/x.cfg" -s25 -t10:00:00:00 -o"/out/Mix"
//
// All the work is done by the constructor: it splits the text, applies every parameter,
// pre-reads the encoder configuration file named by -f through the encoder (channel
// sets and their channels, the first set's bit width and sample rate, the package list, the
// media type) and converts the four timecodes (-t, -u, -v, -w) into sample
// positions. The outcome is parseResult (0 or one of the CMDPARSE_* numbers) and the public
// fields below, which the encode transaction, the encode operation, the peak-bit-rate report,
// the folder run and the file-information service read directly.
#pragma once

#include "timecode/TCmath.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Parse results (error numbers of the job server's range).
enum : int {
    CMDPARSE_OK = 0,
    CMDPARSE_NO_INPUT_FILES = 41,       // no input file in the command
    CMDPARSE_NO_CONFIG_FILE = 42,       // -f missing or empty
    CMDPARSE_CONFIG_NOT_READABLE = 43,  // the configuration file cannot be opened for reading
                                        // (or is no regular file)
    CMDPARSE_NO_SAMPLE_RATE = 44,       // the first channel set has no SAMPLERATE (or 0)
    CMDPARSE_MEDIA_TYPE_INVALID = 45,   // MEDIA_TYPE missing or not one of the accepted values
    CMDPARSE_TIMECODE_INVALID = 46,     // a timecode is not valid at the rate
    CMDPARSE_TIMECODE_FAILURE = 47,     // a failure inside the timecode step
    CMDPARSE_NO_SMPTE_RATE = 48,        // -s missing or not a known rate name
    CMDPARSE_ENC_START_INVALID = 49,    // encode start before the file start, or not before the encode end
    CMDPARSE_ENC_END_INVALID = 50,      // encode end after the file end
    CMDPARSE_PARAM_UNCLOSED_QUOTE = 51, // a quoted parameter has no closing quote
    CMDPARSE_INPUT_UNCLOSED_QUOTE = 52, // a quoted input path has no closing quote
    CMDPARSE_CONFIG_SYNTAX = 53,        // the configuration file stops being readable (a syntax
                                        // error) before its sample rate or media type
};

class CmdParser {
  public:
    // Runs the whole parse; the outcome is in parseResult. Never fails otherwise (except by
    // running out of memory).
    explicit CmdParser(std::string command);
    ~CmdParser();
    CmdParser(const CmdParser&) = delete;
    CmdParser& operator=(const CmdParser&) = delete;

    // Replaces chSet0SampleRate and reruns the timecode step; returns its result.
    int setCoreChSampleRate(int rate);
    // tcFileStart becomes the timecode of sample position n + 1; posFileStart that timecode's
    // position (snapped to its frame). 0; 47 when no timecode step has made a calculator yet
    // (as for the two setters below).
    int setSampleStartBWF(unsigned long long n);
    // posFileEnd = posFileStart + n, tcFileEnd the timecode of posFileStart + n + 1. 0.
    int setSampleEnd(unsigned long long n);
    // tcFileStart becomes the timecode of n + 1, posFileStart = n (not snapped). 0.
    int setSampleStart(unsigned long long n);
    // Channel tag i, or an empty string when i is out of range.
    std::string getChLabel(int i) const;

    // The quoted input paths, in command order.
    std::vector<std::string> inputFiles;
    // One tag per CHANNEL line of the configuration, in file order: set name, '.', channel name.
    std::vector<std::string> chTags;
    // The channel-set names of the configuration's PACKAGE block, in order (the first is the
    // primary set).
    std::vector<std::string> packageList;
    // The raw parameters, each starting with its letter.
    std::vector<std::string> params;
    std::string inputDir;           // directory part of the first input path (through its last '/' or '\')
    std::string outputDir;          // directory part of outputBase (set by -o only)
    std::string paramText;          // the command after the input files
    std::string mediaType;          // "BD", "DVDVideo", "CD", "KTLHD_INTERNAL_TEST" or empty
    std::string configFile;         // -f
    std::string outputBase;         // -o: output path without extension
    std::string aafFile;            // -a
    std::string pbrFile;            // -p
    std::string branchPtFile;       // -y
    int branchPtEnable;             // 1 once -y was given
    std::unique_ptr<TCmath> tcCalc; // made by the timecode step
    int smpteRate;                  // timecode rate code 1-7; 0 = none
    std::string smpteRateText;      // the text of the last -s
    std::string tcFileStart, tcFileEnd, tcEncStart, tcEncEnd; // -t, -u, -v, -w
    Position posFileStart, posFileEnd, posEncStart, posEncEnd;
    uint64_t sampleStartOffset; // first sample to encode, from the file start
    uint64_t sampleEndOffset;   // sample at which to stop, from the file start; 0 = to the end
    int chLayout;               // -L
    int roundLastBlock;         // -r
    int useBwfStart;            // -b
    int rawStreamOut;           // -d
    int logEnable;              // -g
    int chSet0Count;            // CHANNEL lines of the first channel set
    int chSet0BitWidth;         // BITWIDTH of the first channel set
    int chSet0SampleRate;       // SAMPLERATE of the first channel set; the timecode clock
    float aafAttenuation;       // -j in dB; negative = not given
    float aafFadeDown;          // -k in seconds
    float aafFadeUp;            // -l in seconds
    int parseResult;
    // With result 53: where the configuration scanner gave up, as "line N: <the line's text>"
    // (the text without its surrounding blanks, cut to 60 characters); empty otherwise.
    std::string configFault;
    uint32_t aafModeFlags; // 1: -AS; 2: other -A letters; 4: -j; 8: -P
    int aafPrmSlots[6];    // -A slots: L, R, C, P, Q, B
    int aafMixSlots[5];    // -P slots: L, R, C, P, Q

    // Bits of aafModeFlags.
    static constexpr uint32_t AAF_MODE_SINGLE_PRIMARY = 1;
    static constexpr uint32_t AAF_MODE_PRIMARY_SLOTS = 2;
    static constexpr uint32_t AAF_MODE_STATIC_ATTEN = 4;
    static constexpr uint32_t AAF_MODE_MIX_SLOTS = 8;

    // The steps of the constructor.
    void initDataMembers();
    int parseInputFiles(const std::string& command);
    int parseParameters();
    int processParameters();
    int processConfigFile();
    int processTimecodes();
    // -s: sets the rate from its name; a drop-frame rate also puts ';' at index 8 of the
    // timecodes given so far.
    int setSmpteFrameRate(std::string name);

    // One handler per letter; each takes the parameter text after its letter.
    int flag_A_process(const std::string& arg);
    int flag_L_process(const std::string& arg);
    int flag_P_process(const std::string& arg);
    int flag_a_process(const std::string& arg);
    int flag_b_process(const std::string& arg);
    int flag_d_process(const std::string& arg);
    int flag_f_process(const std::string& arg);
    int flag_g_process(const std::string& arg);
    int flag_j_process(const std::string& arg);
    int flag_k_process(const std::string& arg);
    int flag_l_process(const std::string& arg);
    int flag_o_process(const std::string& arg);
    int flag_p_process(const std::string& arg);
    int flag_r_process(const std::string& arg);
    int flag_s_process(const std::string& arg);
    int flag_t_process(const std::string& arg);
    int flag_u_process(const std::string& arg);
    int flag_v_process(const std::string& arg);
    int flag_w_process(const std::string& arg);
    int flag_y_process(const std::string& arg);

    // Directory part of a path: through its last '/' or '\'; empty when it has neither.
    static std::string dirPart(const std::string& path);
};
