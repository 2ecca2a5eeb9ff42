// The one path by which the module graph reports what it does not return through a module's
// message callback: a module that could not be allocated, and the fade simulation's progress
// lines. Each report carries the status it comes with (the error number the call returns, 0 for
// a progress line) and its text; the modules print nothing themselves.
//
// The default sink writes the text to standard output and flushes it, as the modules always did.
// One sink per process, for every graph; setting an empty function puts the default back. A
// sink may be called from any thread that runs a module.
#pragma once

#include <cstdint>
#include <functional>

namespace graphreport {

using Sink = std::function<void(int32_t status, const char* text)>;

// Returns the sink it replaces (empty for the default).
Sink SetSink(Sink sink);
// Allocates nothing of its own, so that it can report a failed allocation.
void Report(int32_t status, const char* text);

} // namespace graphreport
