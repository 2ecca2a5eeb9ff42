// The report path of a server library: every line a library writes to the server's log (a
// client that connects, a request that fails, a file that does not open) goes through its
// Reporter to the sink set there, and a failure it cannot go on from is told to the sink before
// the library throws. Each library keeps one Reporter; the code inside it prints nothing itself.
//
// A Reporter is the report channel every library uses (report/ReportChannel.h), with its sinks
// and its default sink: each message goes to standard output (or standard error where marked)
// and a failure adds nothing, so that a server's log reads byte for byte as it always did. A
// server library tells a failure by its error number (Failure(code)). A sink is set for the
// whole process (the servers report from many threads at once: a sink must take messages from
// any of them) and outlives its setting; SetSink returns the one it replaces so that a caller
// can put it back.
#pragma once

#include "report/ReportChannel.h"

namespace serverreport {

using Stream = ktlreport::Stream;
using Sink = ktlreport::Sink;
using ktlreport::StdioSink;

class Reporter : public ktlreport::Channel {
  public:
    // What perror writes: "<what>: <text of errno>\n" to standard error.
    void SayErrno(const char* what);
};

// The shared server library's own reporter: the sockets' traces of what they send and receive.
Reporter& ServerLibReport();

} // namespace serverreport
