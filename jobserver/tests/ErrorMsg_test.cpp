/*
 * Compares getErrorMsg with a table of numbers and texts built here from literals. expectedTexts
 * joins the job server's two lists, which have no base, with the modules() entries, each of which
 * gets the kCommon texts first and its own after them. One test sweeps a grid of numbers against
 * that map, so gaps are checked as well as hits, and another checks literal pairs that do not
 * depend on how the map is built. The last two use the same map to bound the text lengths and to
 * call getErrorMsg from eight threads at once.
 */
#include "jobserver/internal/ErrorMsg.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// The position is the number: entry i is code i + 1 of each module in modules(). For 3003 the code
// is 3, so the text is entry 2, "Module state invalid". An entry added or removed here moves the
// codes after it, and the 17 in expectedTexts and in the size check must follow.
const char* const kCommon[] = {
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

// Codes 1 to 17 above base take their text from kCommon, the codes from 18 on from own. The base
// itself, code 0, has no text. The pointers refer to string literals, which live as long as the
// program, so nothing here is freed.
struct Module {
    int32_t base;
    const char* prefix;
    std::vector<const char*> own; // codes 18, 19, ...
};

// The list is built on the first call and shared by later ones, so the returned reference stays
// valid. Within own the order matters: entry i is base + 18 + i, so inserting a text in the middle
// renumbers those behind it. For Audio Bus the ten entries cover 2018 to 2027.
const std::vector<Module>& modules() {
    static const std::vector<Module> m = {
        {1000, "Graph: ", {"Encode Canceled"}},
        {2000,
         "Audio Bus: ",
         {"Buffer array allocation", "Channel allocation", "Buffer pool allocation", "Metadata allocation",
          "Audio data allocation", "Channel count invalid", "Frame size invalid", "Buffer type invalid",
          "Read buffer unavailable", "Write buffer unavilable"}},
        {3000,
         "Audio File Input: ",
         {"Sample start/end times invalid",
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
          "Unable to write file"}},
        {8000,
         "Encoder: ",
         {"Initialization - invalid configuration file", "Unititialize", "Get mode", "Encode frame",
          "Get Header", "Get appendix", "Get MD5", "Unable to create encoder object",
          "Unable to open configuration file", "Configuration input stream allocation",
          "Unable to parse configuration file", "Configuration stream invalid",
          "Unable to obtain input buffer", "Unable to obtain encoded frame", "Audio data allocation",
          "Unable to allocate MD5 buffer", "Unable to convert filename to UTF-16",
          "Encoded file failed MD5 validation"}},
        {12000,
         "Encoder File Output: ",
         {"Mode invalid", "Unable to open file for writing", "File seek",
          "Unable to write to file - disk may be full", "Unable to delete encode output file"}},
        {13000,
         "AAF File: ",
         {"Parser allocation",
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
          "Unable to convert AAF file to UTF-16"}},
        {14000,
         "Branch Point: ",
         {"Unable to open file for reading", "Invalid SMPTE timecode or samplerate", "EOF",
          "Error reading CSV file", "No valid entry within encode time frame found",
          "SMPTE timecode object allocation", "Timcode string allocation", "Branch point invalid",
          "Branch point out of time sequence"}},
        {15000,
         "Downmix Saturation File: ",
         {"Unable to open file for writing", "Unable to write to file - disk may be full",
          "Unable to delete output file"}},
    };
    return m;
}

// Every number that has a text, with its full text.
std::map<int32_t, std::string> expectedTexts() {
    std::map<int32_t, std::string> texts;
    // These numbers start at 1 with no base and do not use kCommon: 3 is "Audio bus allocation"
    // here, while 3003 is "Module state invalid".
    const char* const jobServer[] = {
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
    // The bound must equal the number of entries in jobServer: a larger one would read past the
    // array, a smaller one would leave texts out of the map.
    for (int32_t code = 1; code <= 19; ++code)
        texts[code] = std::string("Job Queue: ") + jobServer[code - 1];
    // The encode command parser's results.
    const char* const cmdParser[] = {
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
    // Codes 20 to 40 stay out of the map, so the sweep expects "Unknown error" for them. Code 45
    // takes entry 45 - 41 = 4, the media type text.
    for (int32_t code = 41; code <= 53; ++code)
        texts[code] = std::string("Job Queue: ") + cmdParser[code - 41];
    for (const Module& m : modules()) {
        for (int32_t code = 1; code <= 17; ++code)
            texts[m.base + code] = std::string(m.prefix) + kCommon[code - 1];
        // Example: 3026 is Audio File Input with i = 8, the ninth of its own texts, "Files have
        // different samplerates".
        for (size_t i = 0; i < m.own.size(); ++i)
            texts[m.base + 18 + static_cast<int32_t>(i)] = std::string(m.prefix) + m.own[i];
    }
    return texts;
}

// Every base from -2000 to 17000 and every code from -3 to 60 (plus the extremes): the
// defined numbers give their text, everything else "Unknown error".
TEST(ErrorMsg, EveryBaseAndCode) {
    const std::map<int32_t, std::string> texts = expectedTexts();
    // Ties the map to the lengths of the lists above: 19 and 13 for the job server, 17 for each of
    // eight modules, then the own texts in module order, 262 in total. Two entries that landed on
    // the same number would overwrite each other and leave the map short. A new text needs its
    // term changed here.
    EXPECT_EQ(texts.size(), 19u + 13 + 8 * 17 + 1 + 10 + 26 + 18 + 5 + 22 + 9 + 3);
    size_t found = 0;
    // Bases are 1000 apart and codes span only -3 to 60, so no number is visited twice. Bases with
    // no module, such as 4000 or 9000, and codes past a module's last text check the "Unknown
    // error" side.
    for (int32_t base = -2000; base <= 17000; base += 1000) {
        for (int32_t code = -3; code <= 60; ++code) {
            const int32_t n = base + code;
            const auto it = texts.find(n);
            const std::string expected = it == texts.end() ? "Unknown error" : it->second;
            if (it != texts.end()) ++found;
            EXPECT_EQ(getErrorMsg(n), expected) << n;
        }
    }
    // Shows that the grid reached each entry of the map. An own list long enough to pass code 60
    // would fail here instead of going untested.
    EXPECT_EQ(found, texts.size());
    // Numbers off the grid. INT32_MIN has no positive counterpart in 32 bits, so a lookup that
    // negates its argument would overflow on it; 999 and 13999 sit just below a multiple of 1000,
    // far beyond the last code of their block.
    for (int32_t n : {INT32_MIN, INT32_MAX, INT32_MIN + 1, 999, 1000000, 13999})
        EXPECT_EQ(getErrorMsg(n), "Unknown error") << n;
    EXPECT_STREQ(unknownErr, "Unknown error");
}

TEST(ErrorMsg, NamedCases) {
    // Written out by hand, so a mistake in the arithmetic of expectedTexts cannot hide here.
    // Several cases sit on an edge: 1018 and 1019 are the last Graph text and the number after it,
    // and 19, 20, 40 and 41 bracket the gap between the job server's lists. 1041 shows that the
    // command parser's codes do not repeat under the Graph base.
    const struct {
        int32_t n;
        const char* text;
    } cases[] = {
        {17, "Job Queue: Job conflict - output file in use by another job"},
        {1018, "Graph: Encode Canceled"},
        {1019, "Unknown error"},
        {3003, "Audio File Input: Module state invalid"},
        {13021, "AAF File: Encode frame rate does not match AAF frame rate of 24"},
        {13031, "AAF File: Encode frame rate does not match AAF frame rate of 60"},
        {2027, "Audio Bus: Write buffer unavilable"},
        {14024, "Branch Point: Timcode string allocation"},
        {0, "Unknown error"},
        {-5, "Unknown error"},
        {-1018, "Unknown error"},
        {1000, "Unknown error"},
        {19, "Job Queue: No input samples to encode"},
        {20, "Unknown error"},
        {40, "Unknown error"},
        {41, "Job Queue: Encode command has no input files"},
        {45, "Job Queue: Configuration file media type missing or invalid"},
        {52, "Job Queue: Encode command input file has no closing quote"},
        {53, "Job Queue: Configuration file syntax error before its sample rate or media type"},
        {54, "Unknown error"},
        {1041, "Unknown error"},
        {9018, "Unknown error"},
        {4001, "Unknown error"},
        {15021, "Unknown error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(getErrorMsg(c.n), c.text) << c.n;
}

// The completion message of a failed encode, built the way the encode transaction builds it,
// fits a 128-byte buffer for every number.
TEST(ErrorMsg, CompletionMessagesFitTheCallersBuffer) {
    char line[128];
    // %5d pads the number to five columns, which is why two blanks precede 3026 in the expected
    // line. The temporary string lives until the end of the statement, so its c_str() is valid
    // during the call.
    std::snprintf(line, sizeof line, "Error %5d - %s", 3026, getErrorMsg(3026).c_str());
    EXPECT_STREQ(line, "Error  3026 - Audio File Input: Files have different samplerates");
    for (const auto& [n, text] : expectedTexts())
        EXPECT_LT(text.size(), 128u) << n;
}

TEST(ErrorMsg, ConcurrentCallsGetTheirOwnText) {
    const std::map<int32_t, std::string> texts = expectedTexts();
    std::vector<int32_t> numbers;
    for (const auto& entry : texts)
        numbers.push_back(entry.first);
    // One counter for each thread: a thread writes only its own element and the vector keeps its
    // size while they run, so no lock is needed. Counting also leaves the gtest checks to the main
    // thread.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < mismatches.size(); ++t) {
        // t is captured by value because the loop changes it while threads run. The rest is shared
        // by reference, which holds because the joins below come before these locals end.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // The different starting points make neighbouring threads ask for different
                // numbers, so a buffer shared between calls could show up as another thread's
                // text. Threads 0, 1 and 2 together cover the 262 numbers; thread 0 looks up 88 of
                // them in each round.
                for (size_t i = t; i < numbers.size(); i += 3) {
                    if (getErrorMsg(numbers[i]) != texts.at(numbers[i])) ++mismatches[t];
                }
            }
        });
    }
    // The counters may be read only after the joins, which make the threads' writes visible here.
    for (std::thread& th : threads)
        th.join();
    for (int m : mismatches)
        EXPECT_EQ(m, 0);
}

} // namespace
