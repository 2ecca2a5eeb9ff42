// The tool server's one report path: its container reader and writer, jobs and protocol print
// nothing themselves; every log line goes through ToolReport() to the sink the caller sets
// there (serverlib/ServerReport.h), by default the server's standard output.
#pragma once

#include "serverlib/ServerReport.h"
#include "toolserver/internal/ToolErrors.h"

serverreport::Reporter& ToolReport();

// Tells the sink of the failure (its code), then throws `error`, which the job's Start catches.
[[noreturn]] void ToolFail(ErrorCodes error);
