// A report sink for tests: while one lives, what the reporter it is set on (a server library's
// JobReport() or ToolReport()) reports is kept here instead of reaching standard output and
// standard error; its end puts the earlier sink back. A Reporter is a report channel, so this is
// the channels' capturing sink: the error numbers of its failures are in `codes`.
#pragma once

#include "serverlib/ServerReport.h"
#include "testsupport/report_capture.h"

namespace {

using ServerReportCapture = testsupport::ReportCapture;

} // namespace
