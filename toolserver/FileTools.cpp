/*
 * Answers one question about a container, or does one small task on it, per call. Each function
 * opens the file in a KTLHDio of its own and drops it on return, so no open file is kept between
 * calls. Functions that return int pass on the code of a failed open; those that return a string
 * put the failure into the text instead. The variants ending in 2 hand their text back through a
 * reference and leave it untouched when they return an error code.
 */
#include "toolserver/internal/FileTools.h"

#include "toolserver/internal/KTLHDio.h"

namespace {

constexpr size_t kReportLimit = 10000; // characters a report may have for GetProperties2

} // namespace

int CheckForKTLHDHeader(const std::string& file) {
    KTLHDio io;
    return io.Open(file);
}

int GetTimecodeRate(const std::string& file) {
    KTLHDio io;
    const int code = io.Open(file);
    return code != 0 ? code : io.GetTimecodeRate();
}

std::string GetTimecodeRange(const std::string& file, bool flag) {
    KTLHDio io;
    return io.Open(file) != 0 ? "File open failed" : io.GetTimecodeRange(flag);
}

std::string GetTimecodeDuration(const std::string& file) {
    KTLHDio io;
    return io.Open(file) != 0 ? "File open failed" : io.GetTimecodeDuration();
}

std::string GetProperties(const std::string& file) {
    KTLHDio io;
    const int code = io.Open(file);
    return code != 0 ? GetInterfaceMessage(code) : io.GetProperties();
}

int GetProperties2(const std::string& file, std::string& text) {
    KTLHDio io;
    if (const int code = io.Open(file)) return code;
    text = io.GetProperties();
    // A text of exactly 10000 characters still passes; a longer one is replaced whole, and the
    // result stays 0.
    if (text.size() > kReportLimit) text = "STRING BUFFER EXCEEDED\n";
    return 0;
}

int GetTimecodeRange2(const std::string& file, bool flag, std::string& text) {
    KTLHDio io;
    if (const int code = io.Open(file)) return code;
    // HasTimecode gives 0 when the chunk is there, so a file without one leaves here with its
    // code.
    if (const int code = io.HasTimecode()) return code;
    text = io.GetTimecodeRange(flag);
    return 0;
}

int GetTimecodeDuration2(const std::string& file, std::string& text) {
    KTLHDio io;
    if (const int code = io.Open(file)) return code;
    if (const int code = io.HasTimecode()) return code;
    text = io.GetTimecodeDuration();
    return 0;
}

int GetSilenceRangeTime2(const std::string& file, const std::string& lead, const std::string& trail,
                         const std::string& newStart, std::string& text) {
    KTLHDio io;
    if (const int code = io.Open(file)) return code;
    if (const int code = io.HasTimecode()) return code;
    for (const std::string* t : {&lead, &trail, &newStart}) {
        // The first bad time decides the code, before any range is worked out.
        if (const int code = io.TimecodeValid(*t)) return code;
    }
    text = io.GetSilenceRangeTime(lead, trail, newStart, io.GetTimecodeStart(), io.GetTimecodeStop(false));
    return 0;
}

int verifynavi(const std::string& file) {
    KTLHDio io;
    if (const int code = io.Open(file)) return code;
    io.VeriyNavi();
    return 0;
}

int navisum(const std::string& file) {
    KTLHDio io;
    if (const int code = io.Open(file)) return code;
    io.NaviSum();
    return 0;
}

int navidelta(const std::string& file) {
    KTLHDio io;
    if (const int code = io.Open(file)) return code;
    io.NaviDelta();
    return 0;
}

int my_export(const std::string& chunk, const std::string& file, const std::string& output) {
    KTLHDio io;
    if (const int code = io.Open(file)) return code;
    // Writes the data without its 16-byte header. A chunk that is not found is told in the tool
    // report, not in the result.
    io.Export(chunk, output, false);
    return 0;
}

int timecodesetfps(const std::string& file, const std::string& rateName) {
    try {
        KTLHDio io;
        if (const int code = io.Open(file)) return code;
        return io.SetTimecodeRate(rateName);
    } catch (const ErrorCodes& e) {
        // Writes in KTLHDio throw ErrorCodes when they fail; callers of this function get a plain
        // code.
        return e.code;
    }
}
