// The one path by which the core codec reports: every message its readers, codecs and banks
// write, and every failure it cannot go on from, goes through the sink set here. The library
// itself prints nothing.
//
// The default sink does what the library always did: a message goes to standard output (or to
// standard error where marked), a flush flushes that stream, and a failure adds nothing. Fail
// then throws the C string it was given ("RunTimeError", "DecoderConfigError", ...), which is
// what the callers catch; a sink may throw something of its own from Failure instead.
//
// The sink is one per process (an encode or a decode on any thread reports to it); SetSink
// returns the one it replaces so that a caller can put it back. A sink outlives its setting.
#pragma once

#include <string_view>

#include "report/ReportChannel.h"

namespace corereport {

// The sink and its streams are those of every library's report channel (ReportChannel.h).
using Stream = ktlreport::Stream;
using Sink = ktlreport::Sink;

// Sets the sink (nullptr: the default one) and returns the one set before (never null).
Sink* SetSink(Sink* sink);
// The default sink: standard output and standard error.
Sink& StdioSink();

// A message formatted as printf does, to standard output or to standard error.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A message taken as it is (no formatting), to standard output.
void Put(std::string_view text);
// Writes v in decimal as printf's "%lld" does (a minus sign, no padding) at `to`, which has
// room for kDecimalChars characters, and returns the end of what it wrote (no terminator).
constexpr int kDecimalChars = 20;
char* PutDecimal(char* to, long long v);
void SayErr(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Flush(Stream stream = Stream::Out);
// Flushes standard output, tells the sink, then throws `thrown`.
[[noreturn]] void Fail(const char* thrown);

} // namespace corereport
