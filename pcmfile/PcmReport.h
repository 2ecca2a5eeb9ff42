// The one path by which the PCM-file library reports: the output-file writer (CStereo) prints
// nothing itself; each of its messages (a file that does not open, a write that fails, a WAV file
// that would pass its 4 GiB) goes to the sink set here. The default sink writes the text to
// standard output and flushes it, as the writer always did. One sink per process; setting an
// empty function puts the default back.
#pragma once

#include <functional>
#include <string>

namespace pcmreport {

using Sink = std::function<void(const std::string& text)>;

// Returns the sink it replaces (empty for the default).
Sink SetSink(Sink sink);
// One message, byte for byte as it is to be seen.
void Say(const std::string& text);

} // namespace pcmreport
