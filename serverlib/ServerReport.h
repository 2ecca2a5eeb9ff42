// The report path of a server library: every line a library writes to the server's log (a
// client that connects, a request that fails, a file that does not open) goes through its
// Reporter to the sink set there, and a failure it cannot go on from is told to the sink before
// the library throws. Each library keeps one Reporter; the code inside it prints nothing itself.
//
// The default sink writes each message to standard output (or standard error where marked) and
// adds nothing for a failure, so that a server's log reads byte for byte as it always did. A
// sink is set for the whole process (the servers report from many threads at once: a sink must
// take messages from any of them) and outlives its setting; SetSink returns the one it replaces
// so that a caller can put it back.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string_view>

namespace serverreport {

enum class Stream { Out, Err };

class Sink {
  public:
    virtual ~Sink() = default;
    // One message, byte for byte as it is to be seen, and the stream it is meant for.
    virtual void Message(Stream stream, std::string_view text) = 0;
    // The messages so far should be seen now.
    virtual void Flush(Stream stream) { (void)stream; }
    // A failure; `code` is the error number the library throws (or carries in what it throws)
    // when this returns. A sink may throw an exception of its own instead.
    virtual void Failure(long code) { (void)code; }
};

// Standard output and standard error.
Sink& StdioSink();

class Reporter {
  public:
    // Sets the sink (nullptr: the default one) and returns the one set before (never null).
    Sink* SetSink(Sink* sink);
    // A message formatted as printf does, to standard output or to standard error.
    void Say(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void SayErr(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // What perror writes: "<what>: <text of errno>\n" to standard error.
    void SayErrno(const char* what);
    // One message already formatted; returns its length.
    int Put(Stream stream, std::string_view text);
    void Flush(Stream stream = Stream::Out);
    // Flushes standard output and tells the sink of the failure; the library then throws.
    void Failure(long code);

  private:
    Sink& Current();
    void Send(Stream stream, const char* format, std::va_list args);

    std::atomic<Sink*> m_pSink{nullptr}; // null: the default sink
};

} // namespace serverreport
