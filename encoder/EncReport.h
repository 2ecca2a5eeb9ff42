// The encoder's report channel (report/ReportChannel.h): every message the encoder writes
// outside a configuration's own streams, and every failure it cannot go on from, goes through
// it. A failure throws the same C string as always ("PROGRAM TERMINATED", "EncoderConfigError",
// a matrix's or an interpolator's own text), after the sink has been told.
//
// A configuration (Config_type) writes its information, warnings and errors to its three
// streams, which a caller may point elsewhere; by default they are Out() and Err() here, so
// that they too reach this channel's sink, information as standard output and warnings and
// errors as standard error.
#pragma once

#include <ostream>

#include "report/ReportChannel.h"

extern constinit ktlreport::Channel g_encReport;

namespace encreport {

// Streams whose text is a message on the encoder's channel (unbuffered; a flush flushes the
// sink's stream). Shared by every configuration that does not set its own.
std::ostream& Out();
std::ostream& Err();

} // namespace encreport
