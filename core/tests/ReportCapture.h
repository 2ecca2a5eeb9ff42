// A report sink for tests: while one lives, the core's messages and failures are kept here
// instead of reaching standard output and standard error; its end puts the earlier sink back.
#pragma once

#include "core/CoreReport.h"
#include "testsupport/report_capture.h"

namespace {

class ReportCapture final : public testsupport::ReportCapture {
  public:
    ReportCapture() : testsupport::ReportCapture(&corereport::SetSink) {}
};

} // namespace
