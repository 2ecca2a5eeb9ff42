/*
 * Formats the decoder's printf-style messages and passes them, like flushes and failures, to one
 * process-wide channel whose sink can be swapped.
 */
#include "decoder/engine/DecReport.h"

#include <string>

namespace decreport {

namespace {

// Constant initialization is enforced at compile time, so a message sent from another file's
// static constructor already finds a usable channel.
constinit ktlreport::Channel g_channel;

} // namespace

Sink& StdioSink() {
    return ktlreport::StdioSink();
}

Sink& Current() {
    return g_channel.Current();
}

Sink* SetSink(Sink* sink) {
    return g_channel.SetSink(sink);
}

void VSay(Stream stream, const char* format, std::va_list args) {
    g_channel.Put(stream, ktlreport::FormatV(format, args));
}

void Say(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    VSay(Stream::Out, format, args);
    va_end(args);
}

void Put(std::string_view text) {
    g_channel.Put(Stream::Out, text);
}

void SayErr(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    VSay(Stream::Err, format, args);
    va_end(args);
}

void Print(Sink& to, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    // The arguments are consumed before va_end; a text that formats to nothing never reaches the
    // sink.
    const std::string text = ktlreport::FormatV(format, args);
    va_end(args);
    if (!text.empty()) to.Message(Stream::Out, text);
}

void Flush(Stream stream) {
    g_channel.Flush(stream);
}

void Fail(const char* thrown) {
    g_channel.Fail(thrown);
}

} // namespace decreport
