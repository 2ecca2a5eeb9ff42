#include "core/CoreReport.h"

#include <cstdarg>

namespace corereport {

namespace {

// Constant-initialised, so that a report made while statics are built finds the default sink.
constinit ktlreport::Channel g_channel;

} // namespace

Sink& StdioSink() {
    return ktlreport::StdioSink();
}

Sink* SetSink(Sink* sink) {
    return g_channel.SetSink(sink);
}

void Say(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    g_channel.Put(Stream::Out, ktlreport::FormatV(format, args));
    va_end(args);
}

void Put(std::string_view text) {
    g_channel.Put(Stream::Out, text);
}

char* PutDecimal(char* to, long long v) {
    // Digits of the magnitude from the last, in an unsigned value so that the most negative
    // number has one too.
    unsigned long long m = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
    char digits[kDecimalChars];
    int n = 0;
    do {
        digits[n++] = char('0' + m % 10);
        m /= 10;
    } while (m != 0);
    if (v < 0) *to++ = '-';
    while (n > 0)
        *to++ = digits[--n];
    return to;
}

void SayErr(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    g_channel.Put(Stream::Err, ktlreport::FormatV(format, args));
    va_end(args);
}

void Flush(Stream stream) {
    g_channel.Flush(stream);
}

void Fail(const char* thrown) {
    g_channel.Fail(thrown);
}

} // namespace corereport
