// A library's one report path: every message it writes and every failure it cannot go on from
// goes through its channel, to the sink its caller sets. The library itself prints nothing.
//
// The default sink does what the libraries always did: a message goes to standard output (or to
// standard error where marked), a flush flushes that stream, and a failure adds nothing. Fail
// then throws the C string it was given ("RunTimeError", "PROGRAM TERMINATED", ...), which is
// what the callers catch; FailOutOfMemory throws std::bad_alloc. A sink may throw something of
// its own from Failure instead.
//
// A server library knows its failures by error number: Failure(code) tells the sink and returns,
// and the library throws what its callers catch (serverlib/ServerReport.h).
//
// Each library has one channel (streamformat/SfReport.h, encoder/EncReport.h,
// decoder/engine/DecReport.h, core/CoreReport.h, the servers' JobReport() and ToolReport());
// its sink is one per process (a job on any thread reports to it). SetSink returns the sink it
// replaces so that a caller can put it back. A sink outlives its setting.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>
#include <string_view>

namespace ktlreport {

enum class Stream { Out, Err };

class Sink {
  public:
    virtual ~Sink() = default;
    // One message, byte for byte the text the library reports, and the stream it is meant for.
    virtual void Message(Stream stream, std::string_view text) = 0;
    // The messages so far should be seen now (before a failure unwinds, before a long step).
    virtual void Flush(Stream stream) { (void)stream; }
    // A failure; `thrown` is the C string the channel throws when this returns ("std::bad_alloc"
    // for an allocation failure).
    virtual void Failure(const char* thrown) { (void)thrown; }
    // A failure known by its error number; the library throws (or carries) `code` when this
    // returns.
    virtual void Failure(long code) { (void)code; }
};

// The default sink: standard output and standard error.
Sink& StdioSink();

// The text printf makes of a format and its arguments.
std::string FormatV(const char* format, std::va_list args) __attribute__((format(printf, 1, 0)));

class Channel {
  public:
    // Constant-initialised, so that a report made while statics are built finds the default.
    constexpr Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Sets the sink (nullptr: the default one) and returns the one set before (never null).
    Sink* SetSink(Sink* sink);

    // A message formatted as printf does, to standard output or to standard error.
    void Say(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void SayErr(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A message taken as it is (no formatting), to the given stream; returns its length.
    int Put(Stream stream, std::string_view text);
    void Flush(Stream stream = Stream::Out);
    // Flushes standard output, tells the sink, then throws `thrown`.
    [[noreturn]] void Fail(const char* thrown);
    // Flushes standard output, tells the sink ("std::bad_alloc"), then throws std::bad_alloc.
    [[noreturn]] void FailOutOfMemory();
    // Flushes standard output and tells the sink of the failure `code`; the caller then throws.
    void Failure(long code);
    // The sink set now (the default one when none is).
    Sink& Current() const;

  private:
    std::atomic<Sink*> m_sink{nullptr}; // null: the default sink
};

} // namespace ktlreport
