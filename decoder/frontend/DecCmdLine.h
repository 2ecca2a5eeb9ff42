// The decoder's command line: banner, usage text and the parser that turns decoder options into
// a CKTLDecConfig, for a stand-alone decoder whose first argument is the stream file and whose
// further arguments (at most five) are options.
//
// A bad option value reports its message and throws "DecoderConfigError" (a const char*), as does
// an argument that is no option and a command line of more than seven arguments; the caller
// catches it and ends with a failing status. The speaker-out option takes its mask directly after
// "--SpkrOut" or after "--SpkrOut=", the form the usage text shows.
#pragma once

#include "decoder/engine/DecReport.h"

class CKTLDecConfig;

// Reports the banner through the decoder's report sink (standard output by default); with fewer
// than two arguments reports the usage and ends the process with status 0; parses the third to
// the last argument.
void KTLDecCmdLineInit(int argc, char** argv, CKTLDecConfig* config);
// True when arg is a decoder option (and applies it); false when it is none.
bool KTLDecParseCmdLine(const char* arg, CKTLDecConfig* config);
// The usage text, written to `out` (the decoder's current report sink, standard output by default);
// withHeader adds the synopsis.
void KTLDecDisplayCmdLine(bool withHeader, decreport::Sink& out = decreport::Current());
