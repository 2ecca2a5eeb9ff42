// The one path by which the decoder reports. Neither the engine nor the front end prints: every
// message its readers, decoders, outputs and tools write, and every failure it cannot go on from,
// goes through the sink set here; the front end, which sits above the engine, uses the same one.
//
// The default sink does what the decoder always did: a message goes to standard output (or to
// standard error where marked), a flush flushes that stream, and a failure adds nothing. Fail then
// throws the C string it was given ("DecoderConfigError"), which is what the callers catch; a sink
// may throw something of its own from Failure instead.
//
// The sink is one per process (a decode on any thread reports to it); SetSink returns the one it
// replaces so that a caller can put it back. A sink outlives its setting.
//
// A function whose whole job is to print (a usage text) takes the sink it writes to as an
// argument, the current one by default; Print writes there.
#pragma once

#include <cstdarg>
#include <string_view>

#include "report/ReportChannel.h"

namespace decreport {

// The decoder's channel is a ktlreport::Channel; its sink and streams are the shared ones.
using Stream = ktlreport::Stream;
using Sink = ktlreport::Sink;

// Sets the sink (nullptr: the default one) and returns the one set before (never null).
Sink* SetSink(Sink* sink);
// The sink set now (the default one when none is).
Sink& Current();
// The default sink: standard output and standard error.
Sink& StdioSink();

// A message formatted as printf does, to standard output or to standard error.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A message taken as it is (no formatting), to standard output.
void Put(std::string_view text);
void SayErr(const char* format, ...) __attribute__((format(printf, 1, 2)));
void VSay(Stream stream, const char* format, std::va_list args) __attribute__((format(printf, 2, 0)));
// A text formatted as printf does, to standard output at the sink given.
void Print(Sink& to, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Flush(Stream stream = Stream::Out);
// Flushes standard output, tells the sink, then throws `thrown`.
[[noreturn]] void Fail(const char* thrown);

} // namespace decreport
