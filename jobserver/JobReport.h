// The job server's one report path: its sessions, queue, jobs and parsers print nothing
// themselves; every log line goes through JobReport() to the sink the caller sets there
// (serverlib/ServerReport.h), by default the server's standard output and standard error.
#pragma once

#include "serverlib/ServerReport.h"

serverreport::Reporter& JobReport();

// Tells the sink of the failure, then throws `code`: the long error numbers the job server's
// callers catch.
[[noreturn]] void JobFail(long code);
