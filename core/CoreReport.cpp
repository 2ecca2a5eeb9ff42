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
